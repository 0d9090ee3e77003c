// moxmdstat --perf: the driver counts the mirror's statistics for this process while the
// display runs; one line per interval, the column header repeated when the terminal's
// height is filled. SIGINT ends it after the current sleep.
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <ctime>

#include "mdadmn.h"
#include "mdcmdcommon.h"
#include "mdstat.h"

namespace mdstat {
namespace {

constexpr int kPerfOn = 0x320050;
constexpr int kPerfRead = 0x320051;

volatile sig_atomic_t g_perf_display_flag = 0;

extern "C" void perf_signal_int(int) {
    g_perf_display_flag = 0;
}

void tell(int code) {
    PrintErrMessage(g_rscType, &code);
}

void header(const char* alias) {
    std::printf("%s\n", alias);
    std::printf(
        "---Write(MB)----  ---Read(MB)----  ---Send(MB)---- --SyncTime(s)-- -SyncDiff(MB)\n");
    std::printf(
        "   Total     Avg    Total     Avg    Total     Avg     Max     Avg    Max    Cur\n");
    std::fflush(stdout);
}

// The terminal's rows on standard input; 0 when it is not a terminal.
int rows() {
    struct winsize ws {};
    if (ioctl(STDIN_FILENO, TIOCGWINSZ, &ws) != 0) return 0;
    return ws.ws_row;
}

// Counting for this process on or off in the driver.
bool counting(const char* nmp, const NMP_PERF_CONF& conf, bool on) {
    NMP_PERF_CONF set = conf;
    set.enable = on ? 1 : 0;
    int code = 0;
    return TarvosSetPerfInfo(nmp, &set, &code) == TRUE;
}

bool collector_runs() {
    int pid = 0, code = 0;
    return NmpPerfRestartCheck(&pid, &code) == 0 && code == MDADMN_PERF_RUNNING;
}

}  // namespace

bool perf(const char* alias, int interval, int count, bool once) {
    if (!collector_runs()) {
        tell(MDADMN_PERF_NOT_RUNNING);
        return false;
    }
    NMP_PERF_INFO entry{};
    int code = 0;
    if (!NmpPerfCreateList(alias, &entry, &code)) {
        tell(MDADMN_ERR_PERF_NO_MIRROR);
        return false;
    }
    NMP_PERF_CONF conf{};
    if (!TarvosGetConfPerfInfo(&conf, &code)) {
        tell(MDCMD_ERR_CONFIG);
        return false;
    }
    if (interval == 0) interval = static_cast<int>(conf.collect_interval);
    // The driver drops a collector that has not read for three of its intervals, at another
    // collector's read: this display reads at its own interval, not the configured one.
    conf.collect_interval = static_cast<uint32_t>(interval);

    for (int sig : {SIGUSR1, SIGALRM, SIGHUP, SIGPIPE, SIGCHLD}) std::signal(sig, SIG_IGN);
    // SIGINT is let in only while the loop sleeps, so that one arriving just before the
    // sleep still ends it at once.
    struct sigaction sa {};
    sa.sa_handler = perf_signal_int;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigset_t interrupt, before, sleeping;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    sigprocmask(SIG_BLOCK, &interrupt, &before);
    sleeping = before;
    sigdelset(&sleeping, SIGINT);
    g_perf_display_flag = 1;

    if (!counting(entry.nmppath, conf, true)) {
        sigprocmask(SIG_SETMASK, &before, nullptr);
        tell(kPerfOn);
        return false;
    }
    header(alias);
    const bool limited = count > 0;
    int printed = 3;
    int samples = 0;
    PG_PERF_INFO prev{}, cur{};
    bool ok = true;
    while (g_perf_display_flag != 0) {
        if (!collector_runs()) {
            tell(MDADMN_PERF_NOT_RUNNING);
            ok = false;
            break;
        }
        if (!once && rows() == printed) {
            header(alias);
            printed = 3;
        }
        if (!TarvosGetPerfInfo(entry.nmppath, &cur, &code)) {
            tell(kPerfRead);
            ok = false;
            break;
        }
        if (samples++ > 0) {
            NmpPerfCalcAndOutput(&entry, prev, cur, static_cast<unsigned>(interval), 0);
            std::fflush(stdout);
            ++printed;
        }
        prev = cur;
        // count lines take count + 1 samples: the first line comes one interval in.
        if (limited && --count < 0) break;
        const struct timespec pause { interval, 0 };
        ppoll(nullptr, 0, &pause, &sleeping);
    }
    counting(entry.nmppath, conf, false);
    sigprocmask(SIG_SETMASK, &before, nullptr);
    return ok;
}

}  // namespace mdstat
