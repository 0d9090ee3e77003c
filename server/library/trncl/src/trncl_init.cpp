// Library lifetime: reference-counted initialisation that reads the settings once, the
// process-wide thread attribute and clock rate, and the "trncl" log.
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "trncl_int.h"

// -1 while initialised, otherwise 0. Written under gtrnclinitmutex with atomic stores, because
// trncl_initialized reads it without the lock.
int gtrnclinitflg = 0;
// Successful initialisations not yet undone by trncl_terminate; changed here only under the mutex.
int gtrnclrefcnt = 0;
int gtrnclclktk = 100;
pthread_attr_t gtrncltdattr_join;
LOGLIB_OBJ* gptrncllog = nullptr;
TRNCL_ALLPOL_INFO gtrnclallpol;
TRNCL_POLICY_INFO gtrnclpol;
TRNCL_CONFIG_INFO gtrnclconf;

namespace {
std::mutex gtrnclinitmutex;
// Not reset by trncl_terminate, so a later initialisation keeps the clock rate and thread
// attribute already set.
pthread_once_t gtrnclonce = PTHREAD_ONCE_INIT;

constexpr int kBootLogLevel = 0;
constexpr int kBootLogSize = 5000000;

void set_attr(pthread_attr_t* attr) {
    pthread_attr_init(attr);
    pthread_attr_setdetachstate(attr, PTHREAD_CREATE_JOINABLE);
    pthread_attr_setscope(attr, PTHREAD_SCOPE_PROCESS);
    // Makes new threads take their scheduling from these attributes instead of inheriting it from
    // the creating thread.
    pthread_attr_setinheritsched(attr, PTHREAD_EXPLICIT_SCHED);
}

void trncl_mod_init() {
    long tk = sysconf(_SC_CLK_TCK);
    // sysconf returns -1 on failure, hence the fallback to 100.
    gtrnclclktk = tk > 0 ? static_cast<int>(tk) : 100;
    set_attr(&gtrncltdattr_join);
    // Linux threads compete system-wide; a refused process scope must not leave the
    // attributes unusable.
    int scope = 0;
    if (pthread_attr_getscope(&gtrncltdattr_join, &scope) != 0 || scope != PTHREAD_SCOPE_PROCESS) {
        pthread_attr_setscope(&gtrncltdattr_join, PTHREAD_SCOPE_SYSTEM);
    }
    TRNCLLOG(4, "inited.");
}

// Clearing the handle makes trncllog drop messages until the next log_init.
void close_log() {
    if (gptrncllog != nullptr) log_term(gptrncllog);
    gptrncllog = nullptr;
}
}  // namespace

bool trncl_initialized() {
    return __atomic_load_n(&gtrnclinitflg, __ATOMIC_ACQUIRE) == -1;
}

int trncl_initialize(void) {
    std::lock_guard lock(gtrnclinitmutex);
    if (gtrnclinitflg == -1) {
        TRNCLLOG(8, "initialized. (ref=%d)", gtrnclrefcnt);
        ++gtrnclrefcnt;
        return TRNCL_RET_SUCCESS;
    }
    __atomic_store_n(&gtrnclinitflg, -1, __ATOMIC_RELEASE);
    log_init("trncl", &gptrncllog, kBootLogLevel, kBootLogSize, nullptr);
    int ret = trncl_get_config();
    if (ret != TRNCL_RET_SUCCESS) {
        __atomic_store_n(&gtrnclinitflg, 0, __ATOMIC_RELEASE);
        // Must come before close_log, or the message would be lost. The reference count has not
        // been raised yet, so a failed call needs no trncl_terminate.
        TRNCLLOG(1, "trncl_get_config() failed. (ret=%d)", ret);
        close_log();
        return TRNCL_RET_FAIL_UNKOWN;
    }
    close_log();
    // The level and size come from the settings just read, so the log opened with the boot values
    // is replaced.
    log_init("trncl", &gptrncllog, gtrnclpol.loglevel, gtrnclpol.logsize, nullptr);
    TRNCLLOG(4, "*** CLUSTER %s %s", gtrnclallpol.clsinfo.edition, gtrnclallpol.clsinfo.version);
    TRNCLLOG(8, "*** MODULE %s", gtrnclpol.version);
    pthread_once(&gtrnclonce, trncl_mod_init);
    ++gtrnclrefcnt;
    return TRNCL_RET_SUCCESS;
}

int trncl_terminate(void) {
    std::lock_guard lock(gtrnclinitmutex);
    if (gtrnclinitflg != -1) {
        TRNCLLOG(1, "not inited. (ref=%d)", gtrnclrefcnt);
        return TRNCL_RET_FAIL_NOTINITIALIZED;
    }
    // The last user closes the log and clears the flag; with two references, the first call only
    // lowers the count to 1.
    if (gtrnclrefcnt <= 1) {
        TRNCLLOG(4, "no ref, will be term. (ref=%d)", gtrnclrefcnt);
        close_log();
        __atomic_store_n(&gtrnclinitflg, 0, __ATOMIC_RELEASE);
        gtrnclrefcnt = 0;
    } else {
        --gtrnclrefcnt;
        TRNCLLOG(8, "ref->%d", gtrnclrefcnt);
    }
    return TRNCL_RET_SUCCESS;
}

void trncllog(int level, const char* pname, int line, const char* pfunc, const char* fmt, ...) {
    // The handle is null before the first initialisation and after the last termination; messages
    // are then silently dropped.
    LOGLIB_OBJ* handle = gptrncllog;
    if (handle == nullptr || fmt == nullptr) return;
    va_list ap;
    va_start(ap, fmt);
    log_vtrace(handle, level, pname, line, pfunc, fmt, ap);
    va_end(ap);
}
