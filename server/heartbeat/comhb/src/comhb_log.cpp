// Log handle of module "comhb", its line writer, events, clock and cancellation switches.
#include <cstdarg>
#include <cstdio>

#include "comhb.h"
#include "moxxml.h"

// Null until comhb_log_init has run and again after comhb_log_term; comhblog and comhb_event then
// do nothing.
LOGLIB_OBJ* ploghandle = nullptr;
static int loginiflag = 0;

// The policy is loaded only while the log settings are read from it. Returns 11 when it cannot be
// loaded, and the log then stays closed.
int comhb_log_init() {
    if (xmllib_load_policy("comhb") != 0) return 11;
    const hb::LogSettings log = hb::log_settings("comhb");
    xmllib_unload_policy("comhb");
    log_init("comhb", &ploghandle, log.level, log.size, nullptr);
    CHLOG(8, "log_init(%p) succeeded.", static_cast<void*>(ploghandle));
    ++loginiflag;
    return 0;
}

// The last line is logged before the handle goes. A call without a matching comhb_log_init changes
// nothing.
int comhb_log_term() {
    if (loginiflag > 0) {
        CHLOG(8, "log_term(%p)", static_cast<void*>(ploghandle));
        if (ploghandle != nullptr) log_term(ploghandle);
        ploghandle = nullptr;
        --loginiflag;
    }
    return 0;
}

void comhblog(int level, int line, const char* func, const char* fmt, ...) {
    if (ploghandle == nullptr || fmt == nullptr) return;
    va_list ap;
    va_start(ap, fmt);
    log_vtrace(ploghandle, level, "src/comhb", line, func, fmt, ap);
    va_end(ap);
}

void comhb_event(int id, const char* a, const char* b, int c, int d, int e, int f) {
    if (ploghandle == nullptr) return;
    log_write(ploghandle, MOXLOG_LEVEL_EVENT, id, "src/comhb", __LINE__, __func__, nullptr, a, b, c,
              d, e, f);
}

// Cut to 32 bits, so the count can wrap; compare two values through hb::elapsed, not directly.
uint32_t comhb_now() {
    return static_cast<uint32_t>(xmllib_times(nullptr));
}
