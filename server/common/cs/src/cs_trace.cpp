#include "cs_trace.h"

#include <cstdarg>

#include "moxlog.h"

void cs_trace(LOGLIB_OBJ* hdl, int level, const char* file, int line, const char* func,
              const char* format, ...) {
    va_list args;
    va_start(args, format);
    log_vtrace(hdl, level, file, line, func, format, args);
    va_end(args);
}
