// Temporary: accepts every call and sends nothing until the transports land.
#include "moxlog.h"
#include "moxxml.h"
#include "shmlog.h"

// Checks arguments and returns fixed results, so callers link and run without any record being
// sent. Handle-taking calls test the pointer only for null and never read through it. The settings
// segment always reports itself absent.
int dbgprint = 0;
int dbgloglvl = 1;

// The module type is checked before the handle pointer, so when both are bad the caller gets
// MOXLOG_ERR_PARAM. Past the checks, the result is whatever the install path lookup returns; the
// path itself is dropped.
int log_init(const char* modtype, LOGLIB_OBJ** handle, int, int, const char*) {
    if (!modtype || !*modtype) return MOXLOG_ERR_PARAM;
    if (!handle) return MOXLOG_ERR_HANDLEPTR;
    *handle = nullptr;
    char buf[16];
    return xmllib_get_installpath(buf, sizeof buf);
}
int log_write(LOGLIB_OBJ* handle, int, int, const char*, int, const char*, const char*, ...) {
    return handle ? 0 : MOXLOG_ERR_PARAM;
}
int log_cmdwrite(LOGLIB_OBJ* handle, char (*)[MOXLOG_SENDTO_LEN], const char*, int, const char*) {
    return handle ? 0 : MOXLOG_ERR_PARAM;
}
int log_term(LOGLIB_OBJ* handle) { return handle ? 0 : MOXLOG_ERR_PARAM; }
int log_util_init(const char* modtype, LOGLIB_OBJ** handle, int, int, int, int, int, const char*,
                  const char*) {
    if (!modtype || !*modtype) return MOXLOG_ERR_PARAM;
    if (!handle) return MOXLOG_ERR_HANDLEPTR;
    *handle = nullptr;
    return 0;
}
int log_util_write(LOGLIB_OBJ* handle, const char*, ...) { return handle ? 0 : MOXLOG_ERR_PARAM; }
int log_util_term(LOGLIB_OBJ* handle) { return log_term(handle); }
int log_chg_param(const char* modtype, int, int, const char*) {
    return modtype && *modtype ? 0 : MOXLOG_ERR_PARAM;
}
// Gives an empty name and still reports 0; a null buffer is tolerated.
int moxgethostname(char* buf) {
    if (buf) buf[0] = 0;
    return 0;
}
int shmlog_create(LOGLIB_OBJ*, const char*) { return SHMLOG_ERR_SHMGET; }
int shmlog_attach(LOGLIB_OBJ*, const char*, void*) { return SHMLOG_ERR_SHMGET; }
int shmlog_detach(void) { return SHMLOG_ERR_NOTATTACHED; }
int shmlog_delete(void) { return SHMLOG_ERR_NOTATTACHED; }
int shmlog_setloginfo(const char*, int, int, int) { return SHMLOG_ERR_NOTATTACHED; }
// Leaves the three outputs untouched, so callers must test the result before reading them.
int shmlog_getloginfo(const char*, int*, int*, int*) { return SHMLOG_ERR_NOTATTACHED; }
int shmlog_enumtype(char*, int*) { return SHMLOG_ERR_NOTATTACHED; }
