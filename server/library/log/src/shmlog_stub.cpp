// Temporary: the segment is never there until the module lands.
#include "shmlog.h"

// Reports a segment that can be neither created nor attached, so the remaining calls answer "not
// attached" and leave their output arguments unwritten.
int shmlog_create(LOGLIB_OBJ*, const char*) { return SHMLOG_ERR_SHMGET; }
int shmlog_attach(LOGLIB_OBJ*, const char*, void*) { return SHMLOG_ERR_SHMGET; }
int shmlog_detach(void) { return SHMLOG_ERR_NOTATTACHED; }
int shmlog_delete(void) { return SHMLOG_ERR_NOTATTACHED; }
int shmlog_setloginfo(const char*, int, int, int) { return SHMLOG_ERR_NOTATTACHED; }
int shmlog_getloginfo(const char*, int*, int*, int*) { return SHMLOG_ERR_NOTATTACHED; }
int shmlog_enumtype(char*, int*) { return SHMLOG_ERR_NOTATTACHED; }
