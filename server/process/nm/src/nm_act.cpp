// The action thread: keeps the node manager's health-check stamp fresh and waits for the
// process manager's ending action of type "all"; then it carries out the stop sequence
// (down alert, boot-wait and state threads ended, network-partition resources stopped,
// heartbeat and network-partition processes told to end).
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "cs_daemon.h"
#include "moxipc.h"
#include "moxxml.h"
#include "nm.h"
#include "shmnm.h"

namespace {

constexpr int SEM_TIMEOUT = 10;

// Use and interval are taken from the policy once, at construction; a policy published later does
// not change a running stamp.
class HealthStamp {
  public:
    HealthStamp() : use_(nm_pol()->hchkuse != 0) {
        if (!use_) return;
        long tck = cs::tick_rate();
        if (tck <= 0) {
            NMLOG(1, "sysconf(_SC_CLK_TCK) failed(errno:%d) -> use %d", errno, 100);
            tck = 100;
        }
        // The interval is kept in clock ticks: 60 seconds at 100 ticks a second make 6000.
        interval_ = static_cast<uint32_t>(nm_pol()->hchkintv) * static_cast<uint32_t>(tck);
        stamp();
    }
    // With a last stamp of 0xFFFFFF00 and a counter now at 0x100, the difference is 512 ticks.
    void refresh() {
        if (!use_) return;
        // Unsigned differences keep working when the tick counter wraps.
        if (static_cast<uint32_t>(xmllib_times(nullptr)) - last_ >= interval_) stamp();
    }

  private:
    void stamp() {
        // The time is kept before the write, so a failed write is tried again only after a full
        // interval.
        last_ = static_cast<uint32_t>(xmllib_times(nullptr));
        if (int ret = shmcm_sethealthcheck("nm", static_cast<int>(last_)); ret != 0)
            NMLOG(2, "shmcm_sethealthcheck() failed(ret:%d). ignore.", ret);
    }
    const bool use_;
    uint32_t interval_ = 0;
    uint32_t last_ = 0;
};

int wait_for_ending_action() {
    HealthStamp health;
    for (;;) {
        // The wait of one second at most also paces the health stamp, which is refreshed on every
        // pass, even after a timeout or an error.
        int ret = sem_wait_nmnotice(1);
        health.refresh();
        if (ret == SEM_TIMEOUT) continue;
        if (ret != 0) {
            // Keeps a wait that fails at once from turning the loop into a busy one.
            std::this_thread::sleep_for(std::chrono::seconds(1));
            continue;
        }
        int act = 0;
        // Starts empty, so a failed read that fills in nothing is dropped by the type test below.
        char type[32] = {};
        char name[32] = {};
        if (int r = shmcm_getaction(&act, type, name); r != 0) {
            NMLOG(1, "shmcm_getaction() failed(ret:%d,errno:%d)", r, errno);
            act = 0;
        }
        if (std::strcmp(type, "all") != 0) {
            NMLOG(8, "action type(%s) -> ignore", type);
            continue;
        }
        if (!is_ending_action(act)) {
            NMLOG(2, "invalid action(0x%08x)", act);
            continue;
        }
        return act;
    }
}

}  // namespace

void* checkact(void* arg) {
    auto* types = static_cast<nm_typelist*>(arg);
    int act = wait_for_ending_action();
    NMLOG(4, "get action(0x%08x)", act);
    if (!is_suspend_action(act)) actalert(g_nm.myname, 0, 1, 10);
    if (g_nm.bbwaitth) {
        NMLOG(4, "stopping bootwait thread...");
        // The boot-wait and state threads are only flagged here; nothing in this function waits
        // for them to end.
        bstopbwait = 1;
    }
    NMLOG(4, "stopping stat thread...");
    bstopstat = 1;
    if (g_nm.npprocpid != 0) {
        NMLOG(4, "stopping np resource...");
        // Asked for before the partition process gets its signal further down. A failure is logged
        // and the stop goes on.
        if (int ret = actnpresolve(NP_STOP_RESOURCE); ret != 0)
            NMLOG(1, "actnpresolve(STOP_RESOURCE) failed(ret:%d)", ret);
    }
    NMLOG(4, "stopping hb resource...");
    for (int i = 0; i < g_nm.typenum; ++i) {
        // One copy serves both the test and the signal, as the atomic may change in between. Zero
        // must be skipped: kill() with pid 0 signals the caller's whole process group.
        int pid = types[i].pid;
        if (pid == 0) continue;
        NMLOG(4, "  send SIGUSR1(%d)", pid);
        kill(pid, SIGUSR1);
    }
    if (int pid = g_nm.npprocpid; pid != 0) {
        NMLOG(4, "stopping npr process...");
        NMLOG(4, "  send SIGUSR1(%d)", pid);
        kill(pid, SIGUSR1);
        g_nm.npprocpid = 0;
        shmnm_setnppid(0);
    }
    // Set once the signals are sent, which does not mean that the processes have ended.
    g_nm.bexitth = 1;
    NMLOG(8, "checkact() exit");
    return const_cast<char*>("0");
}
