// Log handle of module "lanhb", its line writer and the delay-warning events.
#include <cstdarg>
#include <cstdio>
#include <ctime>

#include "lanhb.h"
#include "moxlog_event.h"
#include "moxxml.h"

// Keeps the one log handle of the process and sends trace lines and numbered events through it.
// The handle doubles as the open flag: the writers return at once while it is null, so callers
// need no check of their own before lanhb_loginit or after lanhb_logterm. The event functions
// differ in the event id and the arguments they pass on.
LOGLIB_OBJ* phlanhblog = nullptr;

int lanhb_loginit() {
    if (phlanhblog != nullptr) return 0;
    hb::LogSettings log;
    // The policy is loaded only while the log settings are read; if that fails, the log opens with
    // the defaults of LogSettings.
    if (xmllib_load_policy("lanhb") == 0) {
        log = hb::log_settings("lanhb");
        xmllib_unload_policy("lanhb");
    }
    return log_init("lanhb", &phlanhblog, log.level, log.size, nullptr);
}

int lanhb_logterm() {
    if (phlanhblog != nullptr) log_term(phlanhblog);
    // Clearing the handle silences later writers and lets lanhb_loginit open the log again.
    phlanhblog = nullptr;
    return 0;
}

void lanhblog(int level, const char* pname, int line, const char* pfunc, const char* fmt, ...) {
    if (phlanhblog == nullptr || fmt == nullptr) return;
    va_list ap;
    va_start(ap, fmt);
    log_vtrace(phlanhblog, level, pname, line, pfunc, fmt, ap);
    va_end(ap);
}

void lanhb_event(int id, const char* rsc, const char* node, int sec, int tck, uint32_t elapsed,
                 int rate) {
    if (phlanhblog == nullptr) return;
    log_write(phlanhblog, MOXLOG_LEVEL_EVENT, id, "src/lanhb", __LINE__, __func__, nullptr, rsc,
              node, sec, tck, static_cast<int>(elapsed), rate);
}

// The refusal events below pass these ids as plain numbers, so a renumbered event list has to stop
// the build here.
static_assert(moxlog::id_of<lanhb_ev::key_check_failed, const char*, const char*, const char*> ==
              LANHB_EVT_KEY);
static_assert(
    moxlog::id_of<lanhb_ev::clock_check_failed, const char*, const char*, const char*, int> ==
    LANHB_EVT_CLOCK);

void lanhb_port_refused_event(const char* node, const char* ip, const char* rsc, int port) {
    if (phlanhblog == nullptr) return;
    moxlog::event(phlanhblog, lanhb_ev::port_check_failed, "src/lanhb", __LINE__, __func__, node,
                  ip, rsc, port);
}

void lanhb_refused_event(const char* node, const char* ip, const char* rsc) {
    if (phlanhblog == nullptr) return;
    log_write(phlanhblog, MOXLOG_LEVEL_EVENT, LANHB_EVT_KEY, "src/lanhb", __LINE__, __func__,
              nullptr, node, ip, rsc);
}

void lanhb_refused_event(const char* node, const char* ip, const char* rsc, int seconds) {
    if (phlanhblog == nullptr) return;
    log_write(phlanhblog, MOXLOG_LEVEL_EVENT, LANHB_EVT_CLOCK, "src/lanhb", __LINE__, __func__,
              nullptr, node, ip, rsc, seconds);
}

uint32_t lanhb_now() {
    // The cut to 32 bits wraps, so take differences unsigned: 5 - 0xFFFFFFFE gives 7.
    return static_cast<uint32_t>(xmllib_times(nullptr));
}
