// The monitor programs' trace log: one handle per process on the log library.
#include "montrace.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "moxxml.h"

namespace {

LOGLIB_OBJ* g_hlog = nullptr;

int read_int(const std::string& path, int fallback) {
    int value = 0;
    int size = sizeof value;
    return xmllib_get_value(path.c_str(), MOXXML_VALUE_INT, &value, &size) == 0 ? value : fallback;
}

}  // namespace

int traceopen(const char* type) {
    if (type == nullptr || type[0] == '\0') return 1;
    int level = 4;
    int size = 1000000;
    if (xmllib_init(type) == 0) {
        if (xmllib_load_policy(type) == 0) {
            const std::string base = std::string("/root/") + type + "/log/";
            level = read_int(base + "level", 4);
            size = read_int(base + "size", 1000000);
            xmllib_unload_policy(type);
        }
        xmllib_term();
    }
    if (g_hlog != nullptr) return 0;
    LOGLIB_OBJ* h = nullptr;
    if (log_init(type, &h, level, size, nullptr) != 0 || h == nullptr) return 1;
    g_hlog = h;
    return 0;
}

void traceclose(void) {
    if (g_hlog == nullptr) return;
    log_term(g_hlog);
    g_hlog = nullptr;
}

int tracehandle(LOGLIB_OBJ** phlog) {
    if (g_hlog == nullptr) return 1;
    *phlog = g_hlog;
    return 0;
}

void trace(int level, const char* pname, int line, const char* pfunc, const char* fmt, ...) {
    if (g_hlog == nullptr || fmt == nullptr) return;
    va_list ap;
    va_start(ap, fmt);
    log_vtrace(g_hlog, level, pname, line, pfunc, fmt, ap);
    va_end(ap);
}

int traceopenlocal(const char* type) {
    return traceopen(type);
}

void tracecloselocal(void) {
    traceclose();
}

void tracelocal(int level, const char* pname, int line, const char* pfunc, const char* fmt, ...) {
    if (g_hlog == nullptr || fmt == nullptr) return;
    va_list ap;
    va_start(ap, fmt);
    log_vtrace(g_hlog, level, pname, line, pfunc, fmt, ap);
    va_end(ap);
}
