// The library's globals, its log handle (module "reg") and the library lock.
#include <cerrno>
#include <cstdarg>
#include <cstdio>

#include "moxxml.h"
#include "moxxml_read.h"
#include "reg_state.h"

extern "C" {
MOX_EXPORT int regref = 0;
MOX_EXPORT char regroot[1024] = {};
MOX_EXPORT REG_LOCK_Q plhead = {};
MOX_EXPORT REG_RESET_Q prhead = {};
MOX_EXPORT int typenum = 0;
MOX_EXPORT int evttimeflag = 1;
MOX_EXPORT pthread_mutex_t regmutex = PTHREAD_MUTEX_INITIALIZER;
MOX_EXPORT pthread_mutex_t logmutex = PTHREAD_MUTEX_INITIALIZER;

namespace {

// A process that forks without exec (the resource monitor's message-receive child) goes on
// with a copy of every lock: one that another thread held at the fork would never be
// released in the child. Both are taken before the fork (the store's first, as it nests
// the log's) and released after it in both processes.
void fork_prepare() {
    pthread_mutex_lock(&regmutex);
    pthread_mutex_lock(&logmutex);
}
void fork_done() {
    pthread_mutex_unlock(&logmutex);
    pthread_mutex_unlock(&regmutex);
}
[[maybe_unused]] const int g_fork_handlers = pthread_atfork(fork_prepare, fork_done, fork_done);

}  // namespace
MOX_EXPORT LOGLIB_OBJ* phreglog = nullptr;
}

MOX_API void reglog(int level, const char* src, int line, const char* func, const char* fmt, ...) {
    if (fmt == nullptr) return;
    if (pthread_mutex_lock(&logmutex) != 0) return;
    if (phreglog != nullptr) {
        va_list ap;
        va_start(ap, fmt);
        log_vtrace(phreglog, level, src, line, func, fmt, ap);
        va_end(ap);
    }
    pthread_mutex_unlock(&logmutex);
}

MOX_API int reg_lock(void) {
    const int rc = pthread_mutex_lock(&regmutex);
    if (rc != 0) {
        REGLOG(2, "pthread_mutex_lock failed:ret=%d,errno=%d", rc, errno);
        return REG_ERR_MUTEX;
    }
    return 0;
}

MOX_API void reg_unlock(void) {
    const int rc = pthread_mutex_unlock(&regmutex);
    if (rc != 0) REGLOG(2, "pthread_mutex_unlock failed:ret=%d,errno=%d", rc, errno);
}

namespace reg {

namespace {
int read_int(const char* key, int fallback) {
    return moxxml::int_or(key, fallback);
}
}  // namespace

// Called with the configuration access initialised. A log that cannot be opened (no event
// daemon) leaves the library working without its log.
int loginit() {
    REG_ENTER("reg_loginit", 8);
    if (phreglog != nullptr) return 0;
    int level = 4;
    int size = 1000000;
    if (xmllib_load_policy("reg") == 0) {
        level = read_int("/root/reg/log/level", 4);
        size = read_int("/root/reg/log/size", 1000000);
        xmllib_unload_policy("reg");
    }
    LOGLIB_OBJ* handle = nullptr;
    const int rc = log_init("reg", &handle, level, size, nullptr);
    pthread_mutex_lock(&logmutex);
    phreglog = rc == 0 ? handle : nullptr;
    pthread_mutex_unlock(&logmutex);
    REGLOG_AT("reg_loginit", 1, "%s %s", "libmoxreg", "1.0");
    REGLOG_AT("reg_loginit", 1, "MAKE: %s %s", __DATE__, __TIME__);
    return rc;
}

void logterm() {
    if (pthread_mutex_lock(&logmutex) != 0) {
        REGLOG_AT("reg_logterm", 1, "pthread_mutex_lock failed");
        return;
    }
    if (phreglog != nullptr) log_term(phreglog);
    phreglog = nullptr;
    pthread_mutex_unlock(&logmutex);
}

}  // namespace reg
