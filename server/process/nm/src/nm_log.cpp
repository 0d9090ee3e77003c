// Log module "nm": trace lines through nmlog and events of the module's catalogue. The lock
// makes closing the log and writing to it one step apart, so a thread that outlives the
// end of main (an alert command still waiting for its program) writes nothing afterwards.
#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "moxxml.h"
#include "nm.h"

LOGLIB_OBJ* phnmlog = nullptr;

namespace {
constexpr int event_level = 0x8000;
std::mutex log_lock;

bool stopping_now() {
    return checkstop() != 0;
}
}  // namespace

void nm_loginit(LOGLIB_OBJ** handle) {
    std::lock_guard guard(log_lock);
    if (*handle != nullptr) return;
    int level = 4;
    int size = 1000000;
    if (xmllib_load_policy("nm") == 0) {
        if (nm_get_int("/root/nm/log/level", &level) != 0) level = 4;
        if (nm_get_int("/root/nm/log/size", &size) != 0) size = 1000000;
        xmllib_unload_policy("nm");
    }
    LOGLIB_OBJ* opened = nullptr;
    if (log_init("nm", &opened, level, size, nullptr) == 0) *handle = opened;
}

void nm_logterm() {
    std::lock_guard guard(log_lock);
    if (phnmlog == nullptr) return;
    log_term(phnmlog);
    phnmlog = nullptr;
}

void nmlog(int level, const char* file, int line, const char* func, const char* fmt, ...) {
    if (fmt == nullptr) return;
    std::lock_guard guard(log_lock);
    if (phnmlog == nullptr) return;
    va_list args;
    va_start(args, fmt);
    log_vtrace(phnmlog, level, file, line, func, fmt, args);
    va_end(args);
}

void nm_event(int id) {
    std::lock_guard guard(log_lock);
    if (phnmlog != nullptr)
        log_write(phnmlog, event_level, id, __FILE__, __LINE__, __func__, nullptr);
}

void nm_event(int id, const char* a) {
    std::lock_guard guard(log_lock);
    if (phnmlog != nullptr)
        log_write(phnmlog, event_level, id, __FILE__, __LINE__, __func__, nullptr, a);
}

void nm_event(int id, const char* a, const char* b) {
    std::lock_guard guard(log_lock);
    if (phnmlog != nullptr)
        log_write(phnmlog, event_level, id, __FILE__, __LINE__, __func__, nullptr, a, b);
}

void nm_event_unless_stopping(int id, const char* a, const char* b) {
    if (stopping_now()) {
        NMLOG(4, "CANCEL SYSLOG: ID=%d", id);
        return;
    }
    if (b == nullptr)
        nm_event(id, a);
    else
        nm_event(id, a, b);
}
