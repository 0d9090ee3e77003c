// Log lines of module "rm" through the daemon's handle; before the log is open (and in
// unit tests without an event daemon) lines go nowhere.
#include <cstdarg>
#include <cstdio>

#include "rm.h"

void rm_log(int level, const char* file, int line, const char* func, const char* fmt, ...) {
    if (gprmlog == nullptr) return;
    char text[2048];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    // Names from the configuration are data, never a format.
    log_write(gprmlog, level, 0, file, line, func, "%s", text);
}
