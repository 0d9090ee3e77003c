// Inside libmoxlogc: the settings of the process, the session slots, the records a session
// hands to its workers, and the trace helpers every line of the library goes through.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstring>

#include "moxlogc.h"
#include "moxtrace.h"
#include "moxtrncl.h"

struct LOGC_LIMIT {
    int prepare;
    int connect;
    int getsize;
    int collect;
};

struct LOGC_INFO {
    int loglevel;
    int logsize;
    int svnum;
    int defsvnum;
    int rotatenum;
    int interval;
    int timeout;
    int sesnum;
    char pattern[32];
    char path[1024];
    char fname[1024];
    char type[32];
    PTRNCL_NODE_INFO ptrnode;
    LOGC_LIMIT limit;
};

struct LOGC_CANCEL_INFO {
    int ret;
    int fcan;  // cancel requested; raised by logc_cancel, read by the worker
};

struct LOGC_CONNECT_INFO {
    int ret;     // the worker's outcome
    int result;  // server result of its last transaction step
    char path[1024];
    TRNCL_NODE_INFO trnode;
    void* ptrncon;
    PLOGC_COLNODE_INFO pcn;
    LOGC_CANCEL_INFO can;
};

struct LOGC_THREAD_INFO {
    int ret;  // 0 when the worker thread was started
    pthread_t pt;
    void* thret;
};

struct LOGC_SESSION_INFO {
    LOGC_CONNECT_INFO* pcon;
    LOGC_ADMIN_INFO admin;
    int svnum;  // the session's own server count
};

extern LOGC_INFO gloginfo;

// Record fields that another thread reads while they change: whole 32-bit values.
inline void logc_set(int& field, int value) {
    std::atomic_ref<int>(field).store(value, std::memory_order_relaxed);
}
inline int logc_get(int& field) {
    return std::atomic_ref<int>(field).load(std::memory_order_relaxed);
}

// Copies a text into a field of cap bytes, cut to fit and terminated.
inline void logc_copy(char* dst, size_t cap, const char* src) {
    const size_t n = src != nullptr ? strnlen(src, cap - 1) : 0;
    std::memcpy(dst, src, n);
    dst[n] = '\0';
}

// A file name is made of the server's name: it must not leave the target directory.
bool logc_valid_host(const char* host);

void* logc_worker(void* arg);
const char* logc_procname(int procstatus);
const char* logc_resultname(int result);

void tracesv(const char* sv, int level, const char* file, int line, const char* func,
             const char* fmt, ...) __attribute__((format(printf, 6, 7)));
void tracesv2(const char* sv, int level, const char* file, int line, const char* func,
              const char* fmt, ...) __attribute__((format(printf, 6, 7)));

#define LOGC_TRACE(level, ...) trace(level, __FILE__, __LINE__, __func__, __VA_ARGS__)
#define LOGC_TRACE2(level, ...) trace2(level, __FILE__, __LINE__, __func__, __VA_ARGS__)
#define LOGC_TRACESV(sv, level, ...) tracesv(sv, level, __FILE__, __LINE__, __func__, __VA_ARGS__)
#define LOGC_TRACESV2(sv, level, ...) tracesv2(sv, level, __FILE__, __LINE__, __func__, __VA_ARGS__)
