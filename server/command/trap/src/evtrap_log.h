// Trace and error lines of the trap command's pieces, each under the source name its
// readers of the trap log know it by.
#pragma once

#include "moxlog.h"

extern LOGLIB_OBJ* loghandle;

#define EVTRAP_LOG(source, level, ...) \
    log_trace(loghandle, level, source, __LINE__, __func__, __VA_ARGS__)

inline const char* truth(bool ok) {
    return ok ? "true" : "false";
}
