// The monitoring loop: aliveness, request, check, the log of a changed result, the
// reconfirmation rule, the report with its delay warning, the interval. After a terminal
// result has been reported the daemon only keeps its aliveness value fresh until SIGUSR1.
#include <unistd.h>

#include <cstring>

#include "moxipc.h"
#include "moxlog_event.h"
#include "resmon_state.h"
#include "shmrm.h"

namespace resmon {

namespace {

// The starting code -1 makes a first result of 0 count as a change, so the first cycle is logged
// as "-1 -> 0".
struct Logged {
    int result = -1;
    char descr[kDescrLen] = "Initialized.";
};

void set_monalive() {
    State& s = state();
    if (int rc = shmrm_setmonalive(s.m->type(), s.name, static_cast<clock_t>(ticks())); rc != 0)
        RESLOG(s.m->shmrm_fail_level(), "shmrm_setmonalive() failed. (ret=%d)", rc);
}

// The ratio multiplies the timeout, so a failed read or a value below 1 becomes 1; a ratio of 0
// would leave no time at all. The period is read only because the call delivers both.
int read_ratio() {
    int ratio = 1, period = 0;
    if (int rc = shmcm_getratio(&ratio, &period); rc != 0) {
        RESLOG(2, "shmcm_getratio() failed. ratio is default to 1. (ret=%d)", rc);
        return 1;
    }
    return ratio > 0 ? ratio : 1;
}

// Only the code is compared. A new description under an unchanged code is not logged, and the
// stored text stays that of the last change.
void log_monres_if_changed(Logged& prev, const MonRes& res) {
    if (res.result == prev.result) return;
    RESLOG(4, "monres ret: %d -> %d | descr: \"%s\" -> \"%s\"", prev.result, res.result, prev.descr,
           res.descr);
    prev.result = res.result;
    std::memcpy(prev.descr, res.descr, sizeof prev.descr);
}

}  // namespace

// True means the result is to be reported now, false that it is held back. With retry 3, the first
// failure sets the count to 3, the next two lower it to 2 and 1, and the fourth in a row reaches 0
// and is reported. With retry 0 the first failure is reported at once. A result of 0 in between
// clears the count.
bool should_be_retry_monitor(Retry& r, const MonRes& res, bool& error_stop) {
    State& s = state();
    const int retry = s.config.retry;
    if (res.result == 0) {
        if (r.mode) RESLOG(4, "retry=%d/%d | recovered from an error.", r.cnt - 1, retry);
        r = Retry{};
        return true;
    }
    // Asked on each failing cycle, held back or not, so a hook that keeps its own count sees them
    // all.
    const Verdict v = s.m->terminal(res);
    if (r.mode) {
        if (--r.cnt > 0) {
            RESLOG(1, "retry=%d/%d | monitor retrying...", r.cnt, retry);
            return false;
        }
        // Cleared so that a result which does not end monitoring starts a full new round of
        // reconfirmations at the next failure.
        r = Retry{};
    } else if (retry > 0) {
        r.mode = true;
        r.cnt = retry;
        RESLOG(4, "retry=%d/%d | transit to retry mode.", retry, retry);
        return false;
    }
    if (v.terminal) {
        error_stop = true;
        RESLOG(1, "retry=%d/%d | detected an error. waiting term signal...", 0, retry);
    } else {
        RESLOG(v.count_changed ? 1 : 8,
               "retry=%d/%d | detected an error, but not term monitor. (is_skip=%d result=%d)", 0,
               retry, v.skip ? 1 : 0, v.code);
    }
    return true;
}

namespace {

// Warns about a check that was slow but within its limit. With timeout 60, ratio 2, 100 ticks a
// second and a rate of 80, the limit is 12000 ticks and the threshold 9600, so 9600 to 11999
// elapsed ticks raise the event. From 12000 on nothing is sent here.
void alert_delay_warn_if_needed(const MonRes& res, int ratio) {
    State& s = state();
    const int t = s.config.timeout * ratio;
    const uint32_t tt = static_cast<uint32_t>(t) * static_cast<uint32_t>(s.clocktick);
    const auto threshold =
        static_cast<uint32_t>(static_cast<double>(tt) * s.config.delayrate / 100.0);
    const uint32_t elapsed =
        static_cast<uint32_t>(res.end_tick) - static_cast<uint32_t>(res.start_tick);
    if (threshold <= elapsed && elapsed < tt)
        moxlog::event(s.log, 1, __FILE__, __LINE__, __func__, s.name, t, s.clocktick,
                      static_cast<int>(elapsed), s.config.delayrate);
}

// Sleeps in one-second pieces so that a termination request is noticed between them; an interval
// of 0 returns at once.
void wait_interval(int interval) {
    for (int i = 0; i < interval && !term_requested(); ++i) sleep(1);
}

}  // namespace

int monitor_loop() {
    State& s = state();
    Monitor& m = *s.m;
    Retry retry;
    Logged prev;
    bool error_stop = false;
    while (!term_requested() && !error_stop) {
        set_monalive();
        const int ratio = read_ratio();
        MonRes res;
        m.cycle(ratio, res);
        // Logged before the reconfirmation rule, so a failure that is held back from the report
        // still leaves a trace.
        log_monres_if_changed(prev, m.change_log_view(res));
        if (m.single_pass()) return m.single_pass_end(m.report(res));
        // A terminal result sets error_stop but is still reported in this pass; the loop condition
        // ends the checks only after the interval wait.
        if (should_be_retry_monitor(retry, res, error_stop)) {
            m.report(res);
            alert_delay_warn_if_needed(res, ratio);
        }
        wait_interval(s.config.interval);
    }
    while (!term_requested()) {
        set_monalive();
        // At least a second between two writes, also with an interval of 0.
        wait_interval(s.config.interval > 0 ? s.config.interval : 1);
    }
    return 0;
}

}  // namespace resmon
