// Log module "monp": trace lines and the events of the module's catalogue. The lock makes
// ending the log and writing to it one step apart: the error-log collection thread may
// still be writing when the keeper ends, and must then write nothing rather than through a
// freed handle.
#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "monp.h"
#include "moxlog_event.h"

namespace {
std::mutex log_lock;
}  // namespace

void monp_log_end() {
    std::lock_guard guard(log_lock);
    if (g_monp.log == nullptr) return;
    log_term(g_monp.log);
    g_monp.log = nullptr;
}

void monplog(int level, const char* file, int line, const char* func, const char* fmt, ...) {
    std::lock_guard guard(log_lock);
    if (g_monp.log == nullptr) return;
    va_list args;
    va_start(args, fmt);
    log_vtrace(g_monp.log, level, file, line, func, fmt, args);
    va_end(args);
}

void monp_event(int id, const char* text) {
    std::lock_guard guard(log_lock);
    if (g_monp.log == nullptr) return;
    moxlog::event(g_monp.log, id, __FILE__, __LINE__, __func__, text);
}

void monp_event_int(int id, int value) {
    std::lock_guard guard(log_lock);
    if (g_monp.log == nullptr) return;
    moxlog::event(g_monp.log, id, __FILE__, __LINE__, __func__, value);
}

void monp_event_str_int(int id, const char* text, int value) {
    std::lock_guard guard(log_lock);
    if (g_monp.log == nullptr) return;
    moxlog::event(g_monp.log, id, __FILE__, __LINE__, __func__, text, value);
}
