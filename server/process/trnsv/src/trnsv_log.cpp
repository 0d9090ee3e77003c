// Logging of every part of the daemon through one handle: trace lines go to the log
// library unformatted; events carry up to two text arguments of the catalogue.
#include <cstdarg>

#include "rc.h"
#include "trnsv.h"

LOGLIB_OBJ* gtrnsvloghdl = nullptr;

void trnsvlog(int level, const char* file, int line, const char* func, const char* format, ...) {
    if (gtrnsvloghdl == nullptr) return;
    va_list ap;
    va_start(ap, format);
    log_vtrace(gtrnsvloghdl, level, file, line, func, format, ap);
    va_end(ap);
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
    va_list ap;
    va_start(ap, fmt);
    log_vtrace(gtrnsvloghdl, level, file, line, func, fmt, ap);
    va_end(ap);
    return 0;
}
