// Logging of every part of the daemon through one handle: trace lines go to the log
// library unformatted; events carry up to two text arguments of the catalogue.
#include <cstdarg>

#include "rc_util.h"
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

namespace {

// The process helpers shared with the control daemon trace into the daemon's log.
__attribute__((format(printf, 5, 0))) void trace_utilities(int level, const char* file, int line,
                                                           const char* func, const char* fmt,
                                                           va_list args) {
    if (gtrnsvloghdl == nullptr) return;
    log_vtrace(gtrnsvloghdl, level, file, line, func, fmt, args);
}

[[maybe_unused]] const bool utilities_traced = (rc_util_set_trace(trace_utilities), true);

}  // namespace
