// Trace helpers of the resource agents and monitors: one program log per process behind
// a process-wide handle, every line prefixed with the resource being handled, shorthand
// lines for the outcome of a library or system call, and a second handle for an extra
// log of another type. A program links these or libmoxlog's `moxtrace`, never both.
#pragma once

#include "moxlog.h"

#define TRACERSC_LINE_LEN 1024
#define TRACERSC_ERRSTR_LEN 128
#define TRACERSC_PREFIX_LEN 8

#ifdef __cplusplus
extern "C" {
#endif

void traceopen(const char* type, int level, int size, const char* path);
void traceclose(void);
void tracetell(const char* name);
void trace(int level, const char* file, int line, const char* func, const char* fmt, ...)
    __attribute__((format(printf, 5, 6)));
void trace2(int level, const char* file, int line, const char* func, const char* fmt, ...)
    __attribute__((format(printf, 5, 6)));
void tracemess(int level, int eventid, const char* file, int line, const char* func,
               const char* fmt, const char* s1);
void tracemess2(int level, int eventid, const char* file, int line, const char* func,
                const char* fmt, const char* s1, const char* s2);
void tracemess3(int level, int eventid, const char* file, int line, const char* func,
                const char* fmt, const char* s1, const char* s2, const char* s3);
void tracemess4(int level, int eventid, const char* file, int line, const char* func,
                const char* fmt, const char* s1, const char* s2, int n);
void tracefunc(int result, const char* file, int line, const char* func, const char* fmt, ...)
    __attribute__((format(printf, 5, 6)));
void tracesys(int result, int err, const char* file, int line, const char* func, const char* fmt,
              ...) __attribute__((format(printf, 6, 7)));
void tracexml(int result, const char* file, int line, const char* func, const char* fmt, ...)
    __attribute__((format(printf, 5, 6)));
void traceshmrm(int result, const char* file, int line, const char* func, const char* fmt, ...)
    __attribute__((format(printf, 5, 6)));
void traceopen_ex(const char* type, int level, int size, const char* path);
void traceclose_ex(void);
void trace_ex(int level, const char* file, int line, const char* func, const char* fmt, ...)
    __attribute__((format(printf, 5, 6)));
// Names of result codes into a buffer of TRACERSC_ERRSTR_LEN bytes ("??" when unknown).
void makeerrstr_shmrm(int code, char* buf);
void makeerrstr_xml(int code, char* buf);

// The line a trace call hands to the log library: the prefix rule applied to an already
// formatted text (indent: the forms of trace2 and the outcome lines).
void tracersc_line(char* out, int size, int indent, const char* text);

#ifdef __cplusplus
}

#include <string_view>

#include "moxlog_event.h"

// Raises a named event of the agent's catalogue (its generated constants) through the
// tracemess form that fits its arguments, which are checked against the text when compiled.
template <class E, class... A>
void traceevent(E, const char* file, int line, const char* func, A... args) {
    constexpr int id = moxlog::checked_id<E, A...>();
    constexpr std::string_view kinds = moxlog::arg_kinds<A...>;
    if constexpr (kinds == "s")
        tracemess(MOXLOG_LEVEL_EVENT, id, file, line, func, nullptr, args...);
    else if constexpr (kinds == "ss")
        tracemess2(MOXLOG_LEVEL_EVENT, id, file, line, func, nullptr, args...);
    else if constexpr (kinds == "sss")
        tracemess3(MOXLOG_LEVEL_EVENT, id, file, line, func, nullptr, args...);
    else if constexpr (kinds == "ssi")
        tracemess4(MOXLOG_LEVEL_EVENT, id, file, line, func, nullptr, args...);
    else
        static_assert(kinds == "s", "no tracemess form takes these arguments");
}
#endif

// Shorthands with the caller's position.
#define TR(level, ...) trace((level), __FILE__, __LINE__, __func__, __VA_ARGS__)
#define TR2(level, ...) trace2((level), __FILE__, __LINE__, __func__, __VA_ARGS__)
