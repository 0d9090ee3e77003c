// Log module "pm": trace lines through pmlog and events of the module's catalogue.
#include <cstdarg>
#include <cstdio>

#include "moxlog_event.h"
#include "pm.h"
#include "pm_xml.h"

// A single handle in g_pm switches the module on: before pm_loginit stores it and after pm_logterm
// clears it, trace lines and events are dropped silently.
void pm_loginit() {
    if (g_pm.phpmlog != nullptr) return;
    // Level 4 and size 1000000 stand when the policy cannot be loaded.
    int level = 4;
    int size = 1000000;
    if (xmllib_load_policy("pm") == 0) {
        pm_get_int("/root/pm/log/level", &level);
        pm_get_int("/root/pm/log/size", &size);
        xmllib_unload_policy("pm");
    }
    LOGLIB_OBJ* handle = nullptr;
    // Stored only on success, so after a failure a later call tries again.
    if (log_init("pm", &handle, level, size, nullptr) == 0) g_pm.phpmlog = handle;
}

void pm_logterm() {
    if (g_pm.phpmlog == nullptr) return;
    log_term(g_pm.phpmlog);
    // Without this reset, later trace lines would use the ended handle.
    g_pm.phpmlog = nullptr;
}

void pmlog(int level, const char* file, int line, const char* func, const char* fmt, ...) {
    if (g_pm.phpmlog == nullptr) return;
    va_list args;
    va_start(args, fmt);
    log_vtrace(g_pm.phpmlog, level, file, line, func, fmt, args);
    va_end(args);
}

void pm_event(int id) {
    if (g_pm.phpmlog == nullptr) return;
    // The position recorded is this line, not the caller's, unlike in pmlog.
    moxlog::event(g_pm.phpmlog, id, __FILE__, __LINE__, __func__);
}

void pm_event_str(int id, const char* text) {
    if (g_pm.phpmlog == nullptr) return;
    moxlog::event(g_pm.phpmlog, id, __FILE__, __LINE__, __func__, text);
}

void pm_event_str_int(int id, const char* text, int value) {
    if (g_pm.phpmlog == nullptr) return;
    moxlog::event(g_pm.phpmlog, id, __FILE__, __LINE__, __func__, text, value);
}
