// Per-server trace lines of libmoxlogc: the server's name in a column of its own ahead of
// the text, so the lines of parallel workers can be told apart.
#include <cstdarg>
#include <cstdio>

#include "logc_int.h"

namespace {

void vtracesv(const char* sv, int level, const char* file, int line, const char* func, bool indent,
              const char* fmt, va_list ap) {
    if (fmt == nullptr) return;
    char text[TRACE_LINE_LEN];
    std::vsnprintf(text, sizeof text, fmt, ap);
    char out[TRACE_LINE_LEN];
    if (sv != nullptr && sv[0] != '\0')
        std::snprintf(out, sizeof out, indent ? "%-8s:   %s" : "%-8s: %s", sv, text);
    else
        std::snprintf(out, sizeof out, indent ? "  %s" : "%s", text);
    traceex(level, file, line, func, 0, out);
}

}  // namespace

void tracesv(const char* sv, int level, const char* file, int line, const char* func,
             const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vtracesv(sv, level, file, line, func, false, fmt, ap);
    va_end(ap);
}

void tracesv2(const char* sv, int level, const char* file, int line, const char* func,
              const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vtracesv(sv, level, file, line, func, true, fmt, ap);
    va_end(ap);
}
