// Configuration and monitor-record helpers of the JVM monitor's libraries. The codes are
// this module's own (4 configuration, 30/31 segment attach/detach, 28/29/33/34 record
// fields, 23 allocation, 99 a size of 0).
#pragma once

#include "mox_export.h"

// What xml_init did: 1 library initialised, 2 policy "all" loaded, 16 configuration loaded.
#define JRA_XML_INIT 1
#define JRA_XML_ALL 2
#define JRA_XML_CONF 16

MOX_API int xml_init(const char* type);
MOX_API int xml_term(void);
MOX_API int xml_getval(const char* path, int type, void* buf, int* size);
MOX_API int xml_getenumsz(const char* path, int* size, int* count);
// *buf is allocated with malloc (none when *count is 0); the caller frees it.
MOX_API int xml_getenumval(const char* path, char** buf, int* size, int* count);
MOX_API int shmrm_init(void);
MOX_API int shmrm_term(void);
MOX_API int get_descript(const char* name, char* buf, int size);
MOX_API int get_monret(const char* name, int* ret);
MOX_API int set_monret(const char* name, int ret);
MOX_API int set_monpid(const char* name);

// The monitor type the record helpers address; empty unless the module's user sets it.
extern "C" char g_type[32];
