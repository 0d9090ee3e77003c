// Log lines of module "rm" through the daemon's handle; before the log is open (and in
// unit tests without an event daemon) lines go nowhere.
#include <cstdarg>
#include <cstdio>

#include "rm.h"

void rm_log(int level, const char* file, int line, const char* func, const char* fmt, ...) {
    if (gprmlog == nullptr) return;
    va_list args;
    va_start(args, fmt);
    log_vtrace(gprmlog, level, file, line, func, fmt, args);
    va_end(args);
}
