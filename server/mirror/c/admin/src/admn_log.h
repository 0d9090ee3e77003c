// The library's own log: opened by the library's start and closed by its stop; lines
// written before then are dropped.
#pragma once

#include "moxlog.h"
#include "moxlog_event.h"

namespace mdadmn {

extern LOGLIB_OBJ* g_log;
// The file-system check's own log ("md_fsck" or "hd_fsck"), open while a check runs.
extern LOGLIB_OBJ* g_fsck_log;

// The NMP index of a mirror alias; on failure the alias or index code, logged.
bool index_of(const char* alias, int* index, int* lpErrCode);

// A forked process that is to open the library afresh (its inherited log is gone).
void forget_initial();

// Writes a result code through an optional out-argument.
inline void set_code(int* code, int value) {
    if (code != nullptr) *code = value;
}

}  // namespace mdadmn

#define ADMN_LOG(level, ...) \
    ::log_trace(::mdadmn::g_log, level, __FILE__, __LINE__, __func__, __VA_ARGS__)
// For lines written from a lambda, under the name of the function it serves.
#define ADMN_LOG_AS(func, level, ...) \
    ::log_trace(::mdadmn::g_log, level, __FILE__, __LINE__, (func), __VA_ARGS__)

// An event of the catalogue, its text filled with the arguments (kinds checked by moxlog).
#define ADMN_EVENT(id, ...) \
    ::moxlog::event(::mdadmn::g_log, id, __FILE__, __LINE__, __func__, __VA_ARGS__)
