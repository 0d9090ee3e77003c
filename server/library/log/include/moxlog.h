// libmoxlog: the only way programs log. Lines and events travel as 2156-byte records
// (eventc.h) to the event daemon moxevent, which writes the module's log files, syslog
// and runs event destinations. Nothing is written locally and nothing is retried.
//
// How a daemon opens a handle, writes a trace line and an event:
//
//     LOGLIB_OBJ* lg = nullptr;
//     // level/size 0: the defaults of policy "log" (/root/log/log/level, .../size);
//     // usually "/root/<type>/log/level" and ".../size" of the program's own policy.
//     int rc = log_init("rc", &lg, 0, 0, nullptr);
//     // rc 12 (MOXLOG_ERR_SEND): moxevent is not running (UNIX socket transport);
//     // treat as "no logging", never as fatal. lg stays null; writes then return 2.
//     log_write(lg, MOXLOG_LEVEL_INFO, 0, __FILE__, __LINE__, __func__, "started %d", n);
//     // Event: level MOXLOG_LEVEL_EVENT, an id of messages/<type>.msg.<locale>, a null
//     // format; the variable arguments fill the catalogue's MSG text.
//     log_write(lg, MOXLOG_LEVEL_EVENT, 1, __FILE__, __LINE__, __func__, nullptr, "grp1");
//     log_term(lg);
//
// A line is sent when its level is not above the level in force for the module (read from
// the log settings segment before every line, so "moxevent" level changes apply at once).
// log_write may be called by any thread; log_init/log_term are serialised.
// Never pass passwords or authorisation values to a log line.
#pragma once

#include <stdarg.h>
#include <stdint.h>

#include "mox_export.h"

// Levels. A handle level is a threshold; -1 writes nothing.
#define MOXLOG_LEVEL_NONE (-1)
#define MOXLOG_LEVEL_ERROR 1       // "E"; also copied into the module's error file
#define MOXLOG_LEVEL_WARNING 2     // "W"
#define MOXLOG_LEVEL_INFO 4        // "I"
#define MOXLOG_LEVEL_TRACE 8       // "T"
#define MOXLOG_LEVEL_TRACE2 16     // "T"
#define MOXLOG_LEVEL_TRACE3 32     // "T"
#define MOXLOG_LEVEL_EVENT 0x8000  // event from the message catalogue, never filtered

// Log types of log_util_init.
#define MOXLOG_LOGTYPE_MODULE 0  // log_init
#define MOXLOG_LOGTYPE_PERF 3    // header line, then "date",text
#define MOXLOG_LOGTYPE_PLAIN 7   // date[pid] text

// Results (0 success).
#define MOXLOG_SUCCESS 0
#define MOXLOG_ERR_PARAM 2  // null/empty/too long type, null handle, nothing to change
#define MOXLOG_ERR_NOMEM 3
#define MOXLOG_ERR_HANDLEPTR 5    // null handle pointer at open
#define MOXLOG_ERR_LEVEL 8        // line above the level in force, not sent
#define MOXLOG_ERR_INSTPATH 9     // install path not found
#define MOXLOG_ERR_OPEN 11        // transport could not be opened
#define MOXLOG_ERR_SEND 12        // a record could not be sent whole
#define MOXLOG_ERR_MSGFILE 13     // message catalogue cannot be opened
#define MOXLOG_ERR_MSGID 14       // event id not in the catalogue (or bad ALTEXEC line)
#define MOXLOG_ERR_XMLINIT 15     // configuration library could not be initialised
#define MOXLOG_ERR_POLICY 17      // policy "log", "event" or "all" missing, or queue key
#define MOXLOG_ERR_NOSENDCONF 21  // internal: no per-event destination configured
#define MOXLOG_ERR_LOGTYPE 22     // log type outside 3..7
#define MOXLOG_ERR_PATHLEN 24     // path of 1010 characters or more

// Length of one destination name slot (log_cmdwrite) and how many a list holds.
#define MOXLOG_SENDTO_LEN 24
#define MOXLOG_SENDTO_MAX 8

typedef struct LOGLIB_OBJ LOGLIB_OBJ;  // opaque; allocated by log_init, freed by log_term

// path: log directory (or file) for the daemon to use; null for its default.
// level/size 0: the configured defaults. A level below -1 returns 0 and leaves *handle.
MOX_API int log_init(const char* modtype, LOGLIB_OBJ** handle, int level, int size,
                     const char* path);
// format: printf format of a trace line; null for an event (level MOXLOG_LEVEL_EVENT).
// file/line/func: source position shown in the line (__FILE__, __LINE__, __func__).
MOX_API int log_write(LOGLIB_OBJ* handle, int level, int eventid, const char* file, int line,
                      const char* func, const char* format, ...);
// A trace line whose format the compiler checks against its arguments: the entry for
// every printf-style line of our code.
MOX_API int log_trace(LOGLIB_OBJ* handle, int level, const char* file, int line, const char* func,
                      const char* format, ...) __attribute__((format(printf, 6, 7)));
// log_trace for a module's own printf-style wrapper: the wrapper keeps its format attribute
// (archetype printf, first argument 0 here) and hands its arguments on unformatted. The line
// is cut exactly as log_trace cuts it, and nothing is formatted below the level in force.
MOX_API int log_vtrace(LOGLIB_OBJ* handle, int level, const char* file, int line, const char* func,
                       const char* format, va_list args) __attribute__((format(printf, 6, 0)));
// An event of the catalogue whose arguments' kinds are given, one letter each (see
// moxlog_event.h, which derives them from the argument types). The catalogue text is
// filled only when its conversions ask for exactly these kinds; otherwise the text is sent
// as it stands and the mismatch is logged once per event.
MOX_API int log_event_args(LOGLIB_OBJ* handle, int eventid, const char* file, int line,
                           const char* func, const char* kinds, ...);
// Sends text as event eventid to the listed destinations (ended by an empty name),
// without the catalogue. level: a level word such as "ERR", "WARN", "INFO".
MOX_API int log_cmdwrite(LOGLIB_OBJ* handle, char (*sendto)[MOXLOG_SENDTO_LEN], const char* level,
                         int eventid, const char* text);
MOX_API int log_term(LOGLIB_OBJ* handle);

// Separately formatted logs (types 3 to 7), e.g. performance logs.
MOX_API int log_util_init(const char* modtype, LOGLIB_OBJ** handle, int logtype, int level,
                          int size, int rotate, int hsize, const char* header, const char* path);
MOX_API int log_util_write(LOGLIB_OBJ* handle, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
MOX_API int log_util_term(LOGLIB_OBJ* handle);

// Asks the daemon to change a registered module's level and/or size (0 = unchanged).
MOX_API int log_chg_param(const char* modtype, int level, int size, const char* path);

// Short host name (up to the first dot) into buf (at least 256 bytes); 0, or 1.
MOX_API int moxgethostname(char* buf);

// Debugging switches: while dbgprint is non-zero the library prints diagnostics to stdout.
#ifdef __cplusplus
extern "C" {
#endif
extern MOX_EXPORT int dbgprint;
extern MOX_EXPORT int dbgloglvl;
#ifdef __cplusplus
}
#endif
