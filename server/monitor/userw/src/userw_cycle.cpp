// The monitoring cycle every method runs in monitor mode, and the wait of halt mode. A
// cycle is measured in clock ticks of the process-time counter, so a process that was not
// scheduled (stopped, paged out, waiting on its disk) sees the gap as a long cycle.
#include <poll.h>
#include <signal.h>
#include <sys/times.h>
#include <time.h>

#include <cstdint>
#include <cstring>

#include "moxlog_event.h"
#include "moxxml.h"
#include "userw.h"
#include "userw_event_ids.h"

namespace {

uint32_t ticks() {
    struct tms t {};
    return static_cast<uint32_t>(xmllib_times(&t));
}

void sleep_step() {
    timespec ts{0, 100 * 1000 * 1000};
    nanosleep(&ts, nullptr);
}

// The threshold in signed 32-bit arithmetic, wrapping as the watchdog's own sums do.
int32_t slow_threshold(int te, long tck, int timedelay) {
    const int32_t product = static_cast<int32_t>(
        static_cast<uint32_t>(te) * static_cast<uint32_t>(tck) * static_cast<uint32_t>(timedelay));
    return product / 100;
}

}  // namespace

int userw_cycle(const USERW_INFO* p, UserwMethod& m) {
    int result = 0;
    int count = 0;
    int scheduled = 0;
    for (;;) {
        const uint32_t before = ticks();
        if (int r = userw_exec_option(p); r != 0) {
            UTR(1, "userw_exec_option() failed. (ret=%d)", r);
            optionflag = 1;
            result = r;
        } else {
            if (optionflag != 0) {
                UTR(4, "userw_exec_option() success.");
                optionflag = 0;
            }
            result = m.keepalive();
        }
        // An interval of 0 still looks at the stop flag once a cycle; without a step the
        // loop could never be stopped and would spin at real-time priority.
        const int steps = p->interval > 0 ? p->interval * 10 : 1;
        for (int i = 0; i < steps; ++i) {
            if (m.ended) return m.end_status;
            if (usrwsigflag != 0) {
                UTR(4, "Receive signal.");
                return result;
            }
            int ratio = 0;
            int period = 0;
            userw_shmcm_getratio(&ratio, &period);
            if (ratio != m.ratio) m.ratio_step(ratio);
            sleep_step();
        }
        if (++count == p->logintnum) {
            UTR(4, "Scheduled log(count=%d).", ++scheduled);
            count = 0;
        }
        const uint32_t after = ticks();
        const uint32_t length = after - before;
        if (m.log_times) {
            UTR(8, "Before time %d", static_cast<int>(before));
            UTR(8, "Current time %d", static_cast<int>(after));
        }
        const int seconds = static_cast<int>(length / static_cast<uint32_t>(tckconf));
        if (static_cast<int64_t>(length) > slow_threshold(m.te, tckconf, p->timedelay)) {
            UTR(1, "Reached %d percent of the timeout.", p->timedelay);
            UTR(1, "timeout: %d, Progress time: %d", m.te, seconds);
            if (m.raise_event)
                moxlog::event(userw_loghandle(), userw_ev::cycle_delayed, __FILE__, __LINE__,
                              __func__, p->rscname, m.te, static_cast<int>(tckconf),
                              static_cast<int>(length), p->timedelay);
        } else {
            UTR(8, "timeout: %d, Progress time: %d", m.te, seconds);
        }
        if (seconds > maxprogtime) {
            maxprogtime = seconds;
            UTR(1, "Maxprogress time: %d(%s)", seconds, m.word);
        }
    }
}

void userw_halt_wait(const USERW_INFO* p) {
    if (p->term == 1) {
        struct sigaction sa {};
        sa.sa_handler = userw_chk_signal;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGTERM, &sa, nullptr);
        UTR(4, "signal(SIGTERM)");
    } else {
        signal(SIGTERM, SIG_IGN);
        UTR(4, "ignore signal(SIGTERM)");
    }
    // The stop signals stay blocked outside the sleep, which lets them in atomically: one
    // that comes between the look at the flag and the sleep still ends the sleep.
    sigset_t stop;
    sigset_t open_mask;
    sigemptyset(&stop);
    sigaddset(&stop, SIGUSR1);
    sigaddset(&stop, SIGTERM);
    sigprocmask(SIG_BLOCK, &stop, &open_mask);
    sigdelset(&open_mask, SIGUSR1);
    sigdelset(&open_mask, SIGTERM);
    while (usrwsigflag == 0) {
        timespec period{1000000, 0};
        ppoll(nullptr, 0, &period, &open_mask);
    }
    sigprocmask(SIG_UNBLOCK, &stop, nullptr);
    UTR(4, "Receive signal.");
}
