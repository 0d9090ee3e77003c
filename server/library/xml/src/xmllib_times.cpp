// Clock ticks that survive the wrap of times(): past the range the system library reports
// as an error, times() returns -1 and the real value is the negated errno.
#include <sys/times.h>

#include <cerrno>
#include <mutex>

#include "moxtrace.h"
#include "moxxml.h"

namespace {

std::mutex g_flagmutex;  // only try-locked: a contended reading simply logs nothing
bool g_wrapped = false;

// Each line goes through a log handle of type "times" opened for that line alone.
void times_line(int level, const char* func, int line, const char* text) {
    const TRACE_LOGAPI* api = trace_logapi();
    if (!api) return;
    LOGLIB_OBJ* handle = nullptr;
    if (api->init("times", &handle, 4, 100000, nullptr) != 0 || !handle) return;
    api->write(handle, level, 0, __FILE__, line, func, "%s", text);
    api->term(handle);
}

}  // namespace

clock_t xmllib_times(struct tms*) {
    errno = 0;
    clock_t ticks = times(nullptr);
    const int err = errno;
    const bool error_range = ticks == clock_t(-1);
    if (error_range) ticks = -clock_t(err);
    char text[128];
    if (g_flagmutex.try_lock()) {
        std::lock_guard unlock(g_flagmutex, std::adopt_lock);
        if (error_range && !g_wrapped) {
            g_wrapped = true;
            std::snprintf(text, sizeof text,
                          "starting to change return value of times().(errno=%d)", err);
            times_line(2, __func__, __LINE__, text);
        } else if (!error_range && g_wrapped) {
            g_wrapped = false;
            times_line(4, __func__, __LINE__, "stopping to change return value of times().");
        }
    }
    if (ticks == clock_t(-1)) {
        std::snprintf(text, sizeof text, "invalid return value(-1). errno=%d", err);
        times_line(2, __func__, __LINE__, text);
        return 0;
    }
    return ticks;
}
