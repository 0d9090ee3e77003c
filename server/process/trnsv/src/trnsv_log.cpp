// Logging of every part of the daemon through one handle: trace lines are formatted here
// and handed over as text; events carry up to two text arguments of the catalogue.
#include <cstdarg>
#include <cstdio>

#include "rc.h"
#include "trnsv.h"

LOGLIB_OBJ* gtrnsvloghdl = nullptr;

void trnsvlog(int level, const char* file, int line, const char* func, const char* format, ...) {
    if (gtrnsvloghdl == nullptr) return;
    char text[4096];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    log_write(gtrnsvloghdl, level, 0, file, line, func, "%s", text);
}

void trnsvlog_sys0(int level, int eventid, const char* file, int line, const char* func) {
    if (gtrnsvloghdl == nullptr) return;
    log_write(gtrnsvloghdl, level, eventid, file, line, func, nullptr);
}

void trnsvlog_sys1(int level, int eventid, const char* file, int line, const char* func,
                   const char* text) {
    if (gtrnsvloghdl == nullptr) return;
    log_write(gtrnsvloghdl, level, eventid, file, line, func, nullptr, text);
}

void trnsvlog_sys2(int level, int eventid, const char* file, int line, const char* func,
                   const char* text1, const char* text2) {
    if (gtrnsvloghdl == nullptr) return;
    log_write(gtrnsvloghdl, level, eventid, file, line, func, nullptr, text1, text2);
}

// The process helpers shared with the control daemon trace through this entry.
int rc_trace(int level, int, const char* file, int line, const char* func, const char* fmt, ...) {
    if (gtrnsvloghdl == nullptr) return 0;
    char text[4096];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    log_write(gtrnsvloghdl, level, 0, file, line, func, "%s", text);
    return 0;
}
