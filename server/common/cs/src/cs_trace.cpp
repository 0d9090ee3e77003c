#include "cs_trace.h"

#include <cstdarg>
#include <cstdio>

#include "moxlog.h"

void cs_trace(LOGLIB_OBJ* hdl, int level, const char* file, int line, const char* func,
              const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    // The text is already formatted: hand it on as a plain string, never as a format.
    log_write(hdl, level, 0, file, line, func, "%s", text);
}
