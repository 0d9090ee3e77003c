// The daemon's two trace logs: "rc" for everything it does and "rc_ex" for the
// configuration summary of the start-up check. Tracing keeps errno, so a caller can
// trace first and report errno afterwards.
#include <errno.h>

#include <cstdarg>
#include <cstdio>

#include "moxxml.h"
#include "rc.h"
#include "rc_util.h"

// Each log is a handle paired with a flag, and the flag decides whether a trace call does
// anything. Opening creates the handle from the configured level and size and then raises the
// flag; closing lowers the flag before the handle is ended. The trace functions return 0 at once
// while their flag is down, so they can be called before opening and after closing. Lines of the
// utilities join the "rc" log through a hook installed during static initialisation.
LOGLIB_OBJ* rc_tracehandle = nullptr;
std::atomic<int> rc_traceflag{0};
LOGLIB_OBJ* rc_tracehandle_ex = nullptr;
std::atomic<int> rc_traceflag_ex{0};

namespace {

// Both logs read the same level and size keys. On any failure it returns -1 with the caller's
// handle and flag untouched, so tracing to that log stays off.
int open_log(const char* name, LOGLIB_OBJ** handle, std::atomic<int>& flag) {
    int level = 0;
    int size = 0;
    int isz = sizeof level;
    if (xmllib_get_value("/root/rc/log/level", 1, &level, &isz) != 0) return -1;
    // The length is passed by address and may have been changed by the first read, so it is set
    // again.
    isz = sizeof size;
    if (xmllib_get_value("/root/rc/log/size", 1, &size, &isz) != 0) return -1;
    LOGLIB_OBJ* h = nullptr;
    if (log_init(name, &h, level, size, nullptr) != 0 || h == nullptr) return -1;
    *handle = h;
    // Raised only after the handle is stored, because the trace functions use the handle as soon
    // as they see the flag.
    flag = 1;
    return 0;
}

void close_log(LOGLIB_OBJ** handle, std::atomic<int>& flag) {
    // The exchange lets only one caller see the raised flag, so a repeated close does not end the
    // same log twice.
    if (flag.exchange(0) != 0 && *handle != nullptr) {
        log_term(*handle);
        *handle = nullptr;
    }
}

// The summary lines carry a mark in front of the caller's text.
__attribute__((format(printf, 5, 0))) int write_marked_line(int level, const char* file, int line,
                                                            const char* func, const char* fmt,
                                                            va_list args) {
    // Longer text is cut to 4095 characters plus the terminator.
    char text[4096];
    std::vsnprintf(text, sizeof text, fmt, args);
    // The finished text goes in as an argument, not as the format, so a percent sign in it is not
    // interpreted again.
    return log_trace(rc_tracehandle_ex, level, file, line, func, "; %s", text);
}

// The utilities' lines go to the "rc" log as the daemon's own do.
__attribute__((format(printf, 5, 0))) void trace_utilities(int level, const char* file, int line,
                                                           const char* func, const char* fmt,
                                                           va_list args) {
    // The hook is in place before any log is open, so lines arriving that early are dropped here.
    if (rc_traceflag == 0) return;
    int saved = errno;
    log_vtrace(rc_tracehandle, level, file, line, func, fmt, args);
    errno = saved;
}

// Set before main, so that every program built on the daemon's code (its tests too) has
// the utilities trace where it does.
[[maybe_unused]] const bool utilities_traced = (rc_util_set_trace(trace_utilities), true);

}  // namespace

int rc_trace_open(void) {
    return open_log("rc", &rc_tracehandle, rc_traceflag);
}

void rc_trace_close(void) {
    close_log(&rc_tracehandle, rc_traceflag);
}

int rc_trace_open_ex(void) {
    return open_log("rc_ex", &rc_tracehandle_ex, rc_traceflag_ex);
}

void rc_trace_close_ex(void) {
    close_log(&rc_tracehandle_ex, rc_traceflag_ex);
}

// The unnamed second argument is ignored; rc_trace0 to rc_trace4 are the ones that hand an eid on
// to log_write.
int rc_trace(int level, int, const char* file, int line, const char* func, const char* fmt, ...) {
    if (rc_traceflag == 0) return 0;
    int saved = errno;
    va_list args;
    va_start(args, fmt);
    int r = log_vtrace(rc_tracehandle, level, file, line, func, fmt, args);
    va_end(args);
    errno = saved;
    return r;
}

int rc_trace_ex(int level, int, const char* file, int line, const char* func, const char* fmt,
                ...) {
    if (rc_traceflag_ex == 0) return 0;
    int saved = errno;
    va_list args;
    va_start(args, fmt);
    int r = write_marked_line(level, file, line, func, fmt, args);
    va_end(args);
    errno = saved;
    return r;
}

// This and the numbered variants below take a fixed argument list instead of a variable one, so
// fmt must match exactly the arguments in the signature, here none.
int rc_trace0(int level, int eid, const char* file, int line, const char* func, const char* fmt) {
    if (rc_traceflag == 0) return 0;
    int saved = errno;
    int r = log_write(rc_tracehandle, level, eid, file, line, func, fmt);
    errno = saved;
    return r;
}

int rc_trace1(int level, int eid, const char* file, int line, const char* func, const char* fmt,
              const char* s1) {
    if (rc_traceflag == 0) return 0;
    int saved = errno;
    int r = log_write(rc_tracehandle, level, eid, file, line, func, fmt, s1);
    errno = saved;
    return r;
}

int rc_trace2(int level, int eid, const char* file, int line, const char* func, const char* fmt,
              const char* s1, const char* s2) {
    if (rc_traceflag == 0) return 0;
    int saved = errno;
    int r = log_write(rc_tracehandle, level, eid, file, line, func, fmt, s1, s2);
    errno = saved;
    return r;
}

int rc_trace3(int level, int eid, const char* file, int line, const char* func, const char* fmt,
              const char* s1, const char* s2, const char* s3) {
    if (rc_traceflag == 0) return 0;
    int saved = errno;
    int r = log_write(rc_tracehandle, level, eid, file, line, func, fmt, s1, s2, s3);
    errno = saved;
    return r;
}

// Unlike the string-only variants, fmt must consume an int first and then a string.
int rc_trace4(int level, int eid, const char* file, int line, const char* func, const char* fmt,
              int n, const char* s1) {
    if (rc_traceflag == 0) return 0;
    int saved = errno;
    int r = log_write(rc_tracehandle, level, eid, file, line, func, fmt, n, s1);
    errno = saved;
    return r;
}
