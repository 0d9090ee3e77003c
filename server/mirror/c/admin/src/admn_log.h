// The library's own log: opened by the library's start and closed by its stop; lines
// written before then are dropped.
#pragma once

#include "moxlog.h"

namespace mdadmn {

extern LOGLIB_OBJ* g_log;

// The NMP index of a mirror alias; on failure the alias or index code, logged.
bool index_of(const char* alias, int* index, int* lpErrCode);

// Writes a result code through an optional out-argument.
inline void set_code(int* code, int value) {
    if (code != nullptr) *code = value;
}

}  // namespace mdadmn

#define ADMN_LOG(level, ...) \
    ::log_trace(::mdadmn::g_log, level, __FILE__, __LINE__, __func__, __VA_ARGS__)

#include "moxlog_event.h"

// An event of the module's catalogue, filled with the given texts and numbers.
#define ADMN_EVENT(id, ...) \
    ::moxlog::event(::mdadmn::g_log, id, __FILE__, __LINE__, __func__, __VA_ARGS__)
