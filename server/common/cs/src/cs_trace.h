// Trace lines of the small utilities go through the caller's log handle; a null handle
// writes nothing.
#pragma once

#include "cs.h"

#define CS_TRACE(hdl, level, ...)                                                                  \
    do {                                                                                           \
        if ((hdl) != nullptr) cs_trace((hdl), (level), __FILE__, __LINE__, __func__, __VA_ARGS__); \
    } while (0)

void cs_trace(LOGLIB_OBJ* hdl, int level, const char* file, int line, const char* func,
              const char* format, ...) __attribute__((format(printf, 6, 7)));
