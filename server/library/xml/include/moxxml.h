// libmoxxml: read the cluster configuration ("<install path>/etc/mox.conf") and the
// policy files ("<name>.pol" below etc/policy*) by "/root/..." path.
//
// How a daemon reads a value:
//
//     if (xmllib_init("rc") != MOX_XMLERR_SUCCESS) ...;   // once per user, counted
//     xmllib_load_config();                               // "mox.conf" (may fail: 6)
//     xmllib_load_policy("rc");                           // the program's own policy
//     int32_t port = 0;
//     int size = sizeof(port);
//     xmllib_get_value("/root/cluster/api/port", MOXXML_VALUE_INT, &port, &size);
//     char name[256];
//     size = sizeof(name);
//     xmllib_get_value("/root/server@node1/device@0/info", MOXXML_VALUE_STRING, name, &size);
//     ...
//     xmllib_unload_policy("rc");
//     xmllib_unload_config();
//     xmllib_term();
//
// A lookup reads the current configuration first, then the loaded policies in slot order
// (policies ignore the "@value" part of a step). Strings come back terminated; integers
// as int32_t in host order (decimal, "0x.." hex, "0.." octal). Pass a null buffer to get
// MOX_XMLERR_NOTENOUGH_SIZE and the size needed in *size. Call xmllib_reload_config()
// to see a changed "mox.conf". All functions are thread-safe.
#pragma once

#include <stdint.h>
#include <sys/times.h>
#include <time.h>

#include "mox_export.h"

// Result codes of every function below.
#define MOX_XMLERR_SUCCESS 0
#define MOX_XMLERR_NOT_INIT 1          // xmllib_init was not called
#define MOX_XMLERR_NOT_LOAD 2          // the document meant is not loaded
#define MOX_XMLERR_NOTENOUGH_SIZE 3    // buffer too small; *size holds the size needed
#define MOX_XMLERR_NOTEXIST_PATH 4     // path in no document, or no policy file of that type
#define MOX_XMLERR_NOTEXIST_VALUE 5    // defined for callers; never returned
#define MOX_XMLERR_INVALID_PATH 6      // bad path (or over 1023 chars), unparsable config file
#define MOX_XMLERR_INVALID_XML 7       // policy file unparsable, or an empty document
#define MOX_XMLERR_INVALID_HANDLE 8    // no handle given
#define MOX_XMLERR_INVALID_CONTENTS 9  // the text is not an integer
#define MOX_XMLERR_OTHER 10            // bad argument, table full, bad value type
#define MOX_XMLERR_TOOLONG_ELEMENT 11  // a step name over 31 or a value over 255 chars

// Value types of xmllib_get_value.
#define MOXXML_VALUE_STRING 0
#define MOXXML_VALUE_INT 1

// Limits of a path step and of an enumeration entry.
#define MOXXML_ELEMENT_NAME_LEN 32
#define MOXXML_ELEMENT_ATTR_LEN 256
#define MOXXML_ENUM_ENTRY_LEN 256

// The default install path, used when "/usr/lib/libmoxxml.so.1.0" is not a link into it.
#define MOXXML_DEFAULT_INSTPATH "/opt/vek/kestravion"

// Handle of a configuration loaded by path (one slot of the document table).
typedef struct MOXXML_XMLDOC MOXXML_XMLDOC;

// Counted initialisation; the first one loads the policies "all" and "cluster".
// type: the caller's program or library type ("rc", "ipc", ...).
MOX_API int xmllib_init(const char* type);
MOX_API int xmllib_term(void);

MOX_API int xmllib_load_policy(const char* type);
MOX_API int xmllib_unload_policy(const char* type);

// The default configuration "<install path>/etc/mox.conf"; loading it makes it current.
MOX_API int xmllib_load_config(void);
MOX_API int xmllib_unload_config(void);
MOX_API int xmllib_reload_config(void);

// Another configuration file; it becomes current at once, for the calling thread only:
// the process's other threads go on reading the default configuration, or the file each
// of them selected. handle may be null.
MOX_API int xmllib_load_pathconfig(const char* path, MOXXML_XMLDOC** handle);
MOX_API int xmllib_unload_pathconfig(MOXXML_XMLDOC* handle);
// Makes handle's configuration current for the calling thread; a null handle (or the
// default's) returns the calling thread to the default one.
MOX_API int xmllib_change_config(MOXXML_XMLDOC* handle);

// size: in, the capacity of value in bytes (at least 4 for integers); out, the size needed.
MOX_API int xmllib_get_value(const char* path, int type, void* value, int* size);
// Fills 256-byte entries with the first attribute of the element the path names and of
// its following siblings of the same name ("/root/server" lists every server name).
MOX_API int xmllib_enum_value(const char* path, char* buf, int* size);
// Like xmllib_get_value, but first tries "<object>/server@<server>/parameters/..." for a
// path containing "parameters"; falls back to the general path on codes 4 and 6.
MOX_API int xmllib_get_srvsep_value(const char* server, const char* path, int type, void* value,
                                    int* size);

// Loads the document parser now rather than at the first parse, for a program that runs
// on: a later parse then needs no file but the document. 0, or MOX_XMLERR_OTHER when the
// parser cannot be loaded. Needs no initialisation.
MOX_API int xmllib_load_parser(void);

// Needs no initialisation. A buffer shorter than the path gets it cut and terminated.
MOX_API int xmllib_get_installpath(char* buf, int size);
// Clock ticks since an arbitrary point, safe across the wrap of times(); buf is not used.
MOX_API clock_t xmllib_times(struct tms* buf);
// The parser's first message about the last document it refused ("FILE:LINE: parser
// error : ..."), for a program that tells its user where a configuration is broken. 0, or
// MOX_XMLERR_NOTEXIST_PATH (buf empty) when the last parse failed without one or none failed.
MOX_API int xmllib_last_parse_error(char* buf, int size);
// Kept for old callers; does nothing.
MOX_API int xmllib_setlog(const char* path);
