// Opening and writing the policy-configured logs of the plug-in and the engine.
#include "nplog.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "moxxml.h"

namespace pingnp {

void PolicyLog::open(const char* module, const char* key_prefix) {
    std::lock_guard lock(mutex_);
    if (handle_) return;
    int level = 4, size = 1000000;
    char path[256] = "";
    if (xmllib_load_policy("pingnp") == 0) {
        std::string prefix(key_prefix);
        int v = 0, len = sizeof v;
        if (xmllib_get_value((prefix + "/level").c_str(), MOXXML_VALUE_INT, &v, &len) == 0)
            level = v;
        len = sizeof v;
        if (xmllib_get_value((prefix + "/size").c_str(), MOXXML_VALUE_INT, &v, &len) == 0) size = v;
        len = sizeof path;
        if (xmllib_get_value((prefix + "/path").c_str(), MOXXML_VALUE_STRING, path, &len) != 0)
            path[0] = '\0';
        xmllib_unload_policy("pingnp");
    }
    LOGLIB_OBJ* h = nullptr;
    if (log_init(module, &h, level, size, path[0] ? path : nullptr) == 0) handle_ = h;
}

void PolicyLog::close() {
    std::lock_guard lock(mutex_);
    if (handle_) log_term(handle_);
    handle_ = nullptr;
}

void PolicyLog::write(int level, const char* file, int line, const char* func, const char* fmt,
                      ...) {
    std::lock_guard lock(mutex_);
    if (!handle_) return;
    va_list ap;
    va_start(ap, fmt);
    log_vtrace(handle_, level, file, line, func, fmt, ap);
    va_end(ap);
}

long ticks_per_second(PolicyLog& log) {
    errno = 0;
    long ticks = sysconf(_SC_CLK_TCK);
    if (ticks > 0) {
        log.write(4, __FILE__, __LINE__, __func__, "clock:%ld per sec", ticks);
        return ticks;
    }
    log.write(1, __FILE__, __LINE__, __func__, "sysconf(_SC_CLK_TCK) failed(errno:%d) -> use %d",
              errno, 100);
    return 100;
}

}  // namespace pingnp
