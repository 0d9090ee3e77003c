// Log module "monp": trace lines and the events of the module's catalogue.
#include <cstdarg>
#include <cstdio>

#include "monp.h"
#include "moxlog_event.h"

void monplog(int level, const char* file, int line, const char* func, const char* fmt, ...) {
    if (g_monp.log == nullptr) return;
    va_list args;
    va_start(args, fmt);
    log_vtrace(g_monp.log, level, file, line, func, fmt, args);
    va_end(args);
}

void monp_event(int id, const char* text) {
    if (g_monp.log == nullptr) return;
    moxlog::event(g_monp.log, id, __FILE__, __LINE__, __func__, text);
}

void monp_event_int(int id, int value) {
    if (g_monp.log == nullptr) return;
    moxlog::event(g_monp.log, id, __FILE__, __LINE__, __func__, value);
}

void monp_event_str_int(int id, const char* text, int value) {
    if (g_monp.log == nullptr) return;
    moxlog::event(g_monp.log, id, __FILE__, __LINE__, __func__, text, value);
}
