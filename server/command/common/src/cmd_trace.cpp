// The command's trace log: one log-library handle per process, plain lines and tracers
// that log one library call's outcome with the symbolic name of its code.
#include <cstdarg>
#include <cstdio>

#include "cmdcommon.h"

namespace {

// Null means that tracing is off. The tracers test for it and return silently, so a command may
// trace before traceopen and after traceclose.
LOGLIB_OBJ* loghandle = nullptr;

// Text of at most 1023 characters; longer text is cut.
struct Text {
    char buf[1024];
};

void vformat(Text& t, const char* fmt, va_list ap) {
    std::vsnprintf(t.buf, sizeof t.buf, fmt, ap);
}

// The formatted text, handed to the log library as plain text.
void vtrace(int level, const char* file, int line, const char* func, const char* prefix,
            const char* fmt, va_list ap) {
    if (loghandle == nullptr || fmt == nullptr) return;
    Text t;
    vformat(t, fmt, ap);
    // Used as a format itself, a traced path with a percent sign would be read as a conversion; as
    // an argument of %s it is copied as it is.
    log_trace(loghandle, level, file, line, func, "%s%s", prefix, t.buf);
}

// "  %s success." at level 8, or the failure line built by fail() at level 1.
template <typename Fail>
void outcome(int ret, const char* file, int line, const char* func, const char* fmt, va_list ap,
             Fail fail) {
    if (loghandle == nullptr || fmt == nullptr) return;
    Text t;
    vformat(t, fmt, ap);
    // Zero alone is success here. A call that signals success by another value needs it translated
    // first, as cksv does for its size query.
    if (ret == 0) {
        log_trace(loghandle, 8, file, line, func, "  %s success.", t.buf);
        return;
    }
    // The text lives in this stack frame, so fail must be done with it when it returns.
    fail(t.buf);
}

// The name lookup sits inside the lambda, so it runs on failure only and with the log open. namer
// must fit its text into 128 bytes.
void library_outcome(void (*namer)(int, char*), int ret, const char* file, int line,
                     const char* func, const char* fmt, va_list ap) {
    outcome(ret, file, line, func, fmt, ap, [&](const char* call) {
        char name[128];
        namer(ret, name);
        log_trace(loghandle, 1, file, line, func, "  %s failed. (%#x %s)", call,
                  static_cast<unsigned>(ret), name);
    });
}

}  // namespace

void traceopen(const char* type, int level, int size, const char* path) {
    // A second open keeps the first handle and ignores the new arguments.
    if (loghandle != nullptr) return;
    // log_init writes into a local, so whatever it leaves there on failure, tracing stays off.
    LOGLIB_OBJ* h = nullptr;
    if (log_init(type, &h, level, size, path) == 0) loghandle = h;
}

void traceclose() {
    if (loghandle == nullptr) return;
    log_term(loghandle);
    // Clearing the handle lets traceopen start again and keeps a second traceclose from ending the
    // same handle twice.
    loghandle = nullptr;
}

// Lends the handle: traceclose still ends it, and the borrowed pointer must not be used after
// that. With no log open the result is 1 and *phlog is not written.
int tracehandle(LOGLIB_OBJ** phlog) {
    if (loghandle == nullptr) return 1;
    *phlog = loghandle;
    return 0;
}

void trace(int level, const char* file, int line, const char* func, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vtrace(level, file, line, func, "", fmt, ap);
    va_end(ap);
}

void trace2(int level, const char* file, int line, const char* func, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vtrace(level, file, line, func, "  ", fmt, ap);
    va_end(ap);
}

void tracefunc(int ret, const char* file, int line, const char* func, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    outcome(ret, file, line, func, fmt, ap, [&](const char* call) {
        log_trace(loghandle, 1, file, line, func, "  %s failed. (%#x)", call,
                  static_cast<unsigned>(ret));
    });
    va_end(ap);
}

// The caller passes errno as err, because the variable itself could change before the line is
// written.
void tracesys(int ret, int err, const char* file, int line, const char* func, const char* fmt,
              ...) {
    va_list ap;
    va_start(ap, fmt);
    outcome(ret, file, line, func, fmt, ap, [&](const char* call) {
        log_trace(loghandle, 1, file, line, func, "  %s failed. (ret=%d,errno=%d)", call, ret, err);
    });
    va_end(ap);
}

// va_start works only on the variadic parameters of the function it stands in, so the macro writes
// out whole functions that differ just in name and namer.
#define CMD_DEFINE_TRACER(name, namer)                                                       \
    void name(int ret, const char* file, int line, const char* func, const char* fmt, ...) { \
        va_list ap;                                                                          \
        va_start(ap, fmt);                                                                   \
        library_outcome(namer, ret, file, line, func, fmt, ap);                              \
        va_end(ap);                                                                          \
    }
CMD_DEFINE_TRACER(tracexml, makeerrstr_xml)
CMD_DEFINE_TRACER(tracetrncl, makeerrstr_trncl)
CMD_DEFINE_TRACER(traceapicl, makeerrstr_apicl)
CMD_DEFINE_TRACER(traceshmcm, makeerrstr_shmcm)
CMD_DEFINE_TRACER(traceshmnm, makeerrstr_shmnm)
CMD_DEFINE_TRACER(traceshmrm, makeerrstr_shmrm)
CMD_DEFINE_TRACER(traceshmevt, makeerrstr_shmevt)
CMD_DEFINE_TRACER(tracesem, makeerrstr_sem)
