// Boot wait: holds the cluster service back on a starting server until every server is
// seen, a running cluster is found, or the wait time runs out.
//
// The heartbeat programs only listen until the wait lets them send (SIGUSR2). Each round
// reads the servers' status from the segment into a private copy, asks online peers
// through their control daemons whether their own wait is over, and stops at the first
// end. A found cluster is then compared with this server's view; the own status is
// confirmed, a network-partition request made when not every server was seen, and only
// then do the control daemon and the resource monitor get their notices.
//
// A server whose heartbeats this server refuses (a cluster key that differs, a clock that
// is off) is there, though not online: while one is heard that way the wait does not time
// out, so that this server does not start the groups beside it as if it were alone. It
// goes on until the server is heard online, stops being heard, or the wait is cancelled.
#include <signal.h>
#include <unistd.h>

#include <time.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "actctrl.h"
#include "apicl.h"
#include "cs_daemon.h"
#include "moxapi.h"
#include "moxipc.h"
#include "moxreg.h"
#include "moxxml.h"
#include "nm.h"
#include "shmnm.h"

// Ends the boot wait early when non-zero. ending() reads it beside g_nm.bexitth, so a wait asleep
// in nap() sees it within about 100 ms.
std::atomic<int> bstopbwait{0};

namespace {

constexpr int kDefaultWboot = 300;
// Stored as the status of a server whose segment read failed. read_statuses() counts it as not
// online, so a failed read cannot pass for "every server seen".
constexpr int kUnreadable = 9;
constexpr int kApiOnline = 3;  // the API server's "online" while some colour is off

struct Peer {
    std::string name;
    int priority = 0;
    int status = NM_OFFLINE;
    int nuseapi = 0;
};

// Cut to 32 bits on purpose: callers use only unsigned differences, which stay right across a
// wrap. With start 0xFFFFFFF0 and now 0x10, now - start is 0x20, that is 32 ticks.
uint32_t ticks() {
    return static_cast<uint32_t>(xmllib_times(nullptr));
}

const char* yes(bool v) {
    return v ? "TRUE" : "FALSE";
}

// One API call of the boot wait ends by what is left of the wait's limit: the API time-out
// (minutes) would hold the wait on a peer that no longer answers long after it.
class CallBound {
  public:
    // The deadline lasts as long as the object, so the destructor clears it on a continue or
    // return too, and it does not reach later API calls.
    explicit CallBound(uint32_t ms) { apicl_setdeadline(ms); }
    ~CallBound() { apicl_cleardeadline(); }
    CallBound(const CallBound&) = delete;
    CallBound& operator=(const CallBound&) = delete;
};

// State of a single wait, used for one run() on the boot wait thread. The round loop leaves
// timedout_, cancelled_ or found_ set, or none of them after a normal end, and the steps after the
// loop branch on these.
class BootWait {
  public:
    // The list is kept by pointer and read when run() fills copy_, so it must stay valid until
    // then. Holding the policy pointer keeps one policy in use for the whole wait.
    explicit BootWait(const nm_nodestat* list) : list_(list), pol_(nm_pol()) {}
    void run();

  private:
    bool ending() const { return g_nm.bexitth != 0 || bstopbwait != 0; }
    // Sleeps in short steps so that the end of the node manager is seen promptly.
    bool nap(int ms) {
        // A nap of 250 ms sleeps 100, 100 and 50 ms, testing ending() before each step. A false
        // result means the wait is being ended and the caller must leave.
        for (int left = ms; left > 0; left -= 100) {
            if (ending()) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(left < 100 ? left : 100));
        }
        return !ending();
    }
    void send_usr2(const char* reason);
    bool held_by_refused_peer();
    void read_statuses(bool* some_online, bool* some_not_online);
    bool all_seen_by_api();
    uint32_t left_ms(uint32_t start, uint32_t limit) const;
    void ask_peers_wait_state(uint32_t bound_ms);
    void compare_nodemaps();
    bool peer_view_differs(const char* peer, const std::vector<char>& reply, int size);
    void check_own_status();
    void confirm_online();
    void stop_service();
    void notices(bool test_stop);
    void finish_early(const char* why, const char* reason, bool error);
    void thread_end();

    const nm_nodestat* list_;
    const std::shared_ptr<const nm_policy> pol_;
    std::vector<Peer> copy_;
    int hbint_s_ = 1;
    int hbto_s_ = 1;
    int wboot_ = kDefaultWboot;
    uint32_t tck_ = 100;
    // True until send_usr2() has run. While it is true the heartbeat programs still only listen,
    // and the cancel flag is not looked at.
    bool sig_pending_ = true;
    // Tells run() that this server's own status still has to be proven by check_own_status()
    // before anything is announced.
    bool own_check_pending_ = true;
    int own_ = NM_OFFLINE;
    bool timedout_ = false;
    bool cancelled_ = false;
    bool found_ = false;
    // Stays true once any comparison round found a difference, even if a later round agrees; run()
    // then pauses before it lets the heartbeats send.
    bool differed_ = false;
    // Set when the start event goes out; the end events are sent only if it is set, so a wait that
    // ends normally in its first round reports neither.
    bool announced_ = false;
    bool online_without_api_ = false;
    bool held_ = false;
    int64_t held_said_ = 0;  // boot-clock seconds of the last hold line
};

// CLOCK_BOOTTIME is not moved when the wall clock is set. The refused-heartbeat marks are
// subtracted from this value, so they must be seconds of the same clock.
int64_t boot_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return ts.tv_sec;
}

// A peer whose refused heartbeats the LAN heartbeat marked within the last time-out.
bool BootWait::held_by_refused_peer() {
    const int64_t now = boot_seconds();
    std::string heard;
    for (const Peer& p : copy_) {
        // The status is the one from the previous round's read_statuses(), because run() calls
        // this before reading again.
        if (p.name == g_nm.myname || p.status == NM_ONLINE) continue;
        int when = 0;
        if (int ret = shmnm_getrefusedhb(p.name.c_str(), &when); ret != 0) {
            NMLOG(1, "shmnm_getrefusedhb(%s) failed(ret:%d)", p.name.c_str(), ret);
            continue;
        }
        // A mark of 0 means none. One heartbeat interval is allowed on top of the time-out: with a
        // time-out of 30 s and an interval of 3 s, a mark 33 s old still holds the wait and one 34
        // s old does not.
        if (when <= 0 || now - when > hbto_s_ + hbint_s_) continue;
        heard += heard.empty() ? p.name : "," + p.name;
    }
    if (heard.empty()) {
        if (held_) NMLOG(4, "boot wait hold over: no refused heartbeats within the time-out");
        held_ = false;
        return false;
    }
    // The line is logged when a hold begins and then at most once a minute, while the event goes
    // out only when a hold begins. A hold that ends and comes back counts as new.
    if (!held_ || now - held_said_ >= 60) {
        NMLOG(4, "boot wait goes on: heartbeats from %s fail this server's key or clock check",
              heard.c_str());
        if (!held_) nm_event(nm_ev::boot_wait_held, heard.c_str());
        held_said_ = now;
    }
    held_ = true;
    return true;
}

void BootWait::send_usr2(const char* reason) {
    for (int i = 0; i < g_nm.typenum; ++i) {
        const nm_typelist& t = g_nm.ptypelist[i];
        int pid = t.pid;
        // A pid of 0 must not reach kill(), which would then signal the whole process group of the
        // node manager.
        if (pid == 0) {
            NMLOG(1, "not start(%s)?", t.type);
            continue;
        }
        if (reason != nullptr)
            NMLOG(4, "send SIGUSR2(%s) -> TYPE:%s,PID:%d", reason, t.type, pid);
        else
            NMLOG(4, "send SIGUSR2 -> TYPE:%s,PID:%d", t.type, pid);
        kill(pid, SIGUSR2);
    }
    // Cleared even if some types had no pid, so the callers that test the flag do not send a
    // second time.
    sig_pending_ = false;
}

void BootWait::read_statuses(bool* some_online, bool* some_not_online) {
    *some_online = false;
    *some_not_online = false;
    // This server's own entry counts as well, so "none is not online" includes the server itself.
    for (Peer& p : copy_) {
        int st = kUnreadable;
        if (int ret = shmnm_getnodestat(p.name.c_str(), &st); ret != 0) {
            NMLOG(1, "shmnm_getnodestat(%s) failed(ret:%d)", p.name.c_str(), ret);
            st = kUnreadable;
        }
        p.status = st;
        if (st == NM_ONLINE)
            *some_online = true;
        else
            *some_not_online = true;
    }
}

// Every server online: true when each is also seen by an API heartbeat resource.
bool BootWait::all_seen_by_api() {
    // The loop does not stop at the first server without a count, because it also refreshes
    // nuseapi for the rest and sets own_ from this server's entry.
    bool missing = false;
    for (Peer& p : copy_) {
        int count = 0;
        int ret = countuseapi(p.name.c_str(), &count);
        if (ret != 0) {
            NMLOG(1, "countuseapi(%s) failed(ret:%d)", p.name.c_str(), ret);
            count = 0;
        }
        p.nuseapi = count;
        if (count == 0) missing = true;
        if (p.name == g_nm.myname) own_ = count > 0 ? NM_ONLINE : NM_OFFLINE;
    }
    return !missing;
}

// Milliseconds from now to `limit` ticks after `start`; 0 once it has passed.
uint32_t BootWait::left_ms(uint32_t start, uint32_t limit) const {
    const uint32_t spent = ticks() - start;
    if (spent >= limit) return 0;
    // The product is taken in 64 bits because more than 4294967 ticks times 1000 would not fit in
    // 32. With 50 ticks left at 100 per second the result is 500 ms.
    return static_cast<uint32_t>(static_cast<uint64_t>(limit - spent) * 1000 / tck_);
}

// The bound is one budget for the whole pass, not per peer: each call gets only what the earlier
// ones left. The caller must have apicl_init() done, and learns the result through found_.
void BootWait::ask_peers_wait_state(uint32_t bound_ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(bound_ms);
    for (const Peer& p : copy_) {
        if (p.status != NM_ONLINE || p.name == g_nm.myname) continue;
        NMLOG(8, "node:%s is ONLINE", p.name.c_str());
        uint32_t state = 0;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        // Out of budget, the peers not yet asked are left for the next round; found_ stays false.
        if (left.count() <= 0) return;
        CallBound bound(static_cast<uint32_t>(left.count()));
        if (int ret = apiclw_waitstat_get(p.name.c_str(), &state); ret != 0) {
            NMLOG(8, "apiclw_waitstat_get(%s) failed(ret:0x%08x)", p.name.c_str(), ret);
            continue;
        }
        // One peer whose wait is over is enough, since it means a cluster is already running.
        if (state == 1) {
            NMLOG(4, "boot wait end(ALREADY)");
            found_ = true;
            return;
        }
    }
}

// The peer's reply holds one entry per server at the index of its priority; an entry is
// read only when it lies inside what was received and its name is terminated.
bool BootWait::peer_view_differs(const char* peer, const std::vector<char>& reply, int size) {
    for (const Peer& p : copy_) {
        if (p.name == g_nm.myname) continue;
        // End offset of this server's entry. For priority 2 the entry starts after the header and
        // two entries, and ends after three.
        const size_t end = sizeof(MOX_ALLSRV_STAT) + sizeof(MOX_SRV_STAT) * (p.priority + 1);
        // Both bounds are needed: size is what the call reported as received, reply.size() is what
        // was allocated. An entry outside either is skipped and does not count as a difference.
        if (p.priority < 0 || size < 0 || end > static_cast<size_t>(size) || end > reply.size())
            continue;
        MOX_SRV_STAT entry;
        // Copied out because the byte buffer is not an object of this type; the copy can be read
        // field by field.
        std::memcpy(&entry, reply.data() + end - sizeof entry, sizeof entry);
        if (std::memchr(entry.name, '\0', sizeof entry.name) == nullptr) continue;
        // Another name at this index means the peer orders its servers differently, so the
        // statuses would belong to two different servers.
        if (p.name != entry.name) continue;
        const int stat = static_cast<int>(entry.stat);
        // The peer's value kApiOnline matches NM_ONLINE here, so a server this one sees online and
        // the peer reports as 3 is no difference.
        if (p.status != stat && !(p.status == NM_ONLINE && stat == kApiOnline)) {
            NMLOG(4, "nodemap differs(peer:%s node:%s mine:%d peer's:%d)", peer, p.name.c_str(),
                  p.status, stat);
            return true;
        }
    }
    return false;
}

// Called after a peer reported its wait over. Repeats about once a second until every server is
// online, the asked peers agree, or the time runs out; the last sets timedout_, which makes run()
// send the network-partition request.
void BootWait::compare_nodemaps() {
    NMLOG(4, "CHECK: nodemap");
    const uint32_t start = ticks();
    // The same number serves as round count and as seconds: a time-out of 30 s with a ratio of 2
    // gives 60 rounds and a 60 s limit. API calls lengthen a round, so the clock is tested as
    // well.
    const int rounds = hbto_s_ * pol_->waitratio;
    const uint32_t limit = static_cast<uint32_t>(rounds) * tck_;
    auto time_out = [&] {
        const uint32_t now = ticks();
        NMLOG(4, "Fin TO(C:0x%08x,S:0x%08x,D:%d,W:%d,T:%d/sec)", now, start,
              static_cast<int>(now - start), rounds, static_cast<int>(tck_));
        NMLOG(4, "boot wait end(TIMEOUT(nodemap))");
        timedout_ = true;
    };
    for (int round = 0; round < rounds; ++round) {
        if (ending()) return;
        if (ticks() - start > limit) return time_out();
        bool some_online = false;
        bool some_not_online = false;
        read_statuses(&some_online, &some_not_online);
        if (!some_not_online) {
            NMLOG(4, "boot wait end(NORMAL(nodemap(ONLINE))");
            return;
        }
        if (int ret = apicl_init("nm"); ret != 0) {
            NMLOG(1, "apicl_init() failed(ret:0x%08x)", ret);
            if (!nap(1000)) return;
            continue;
        }
        // Room for one entry per server. The size is handed to the call anew for each peer,
        // because the call can change it to what was received.
        const int bytes =
            static_cast<int>(sizeof(MOX_ALLSRV_STAT) + sizeof(MOX_SRV_STAT) * copy_.size());
        std::vector<char> reply(static_cast<size_t>(bytes));
        bool differs = false;
        // A peer left unasked, or whose call the limit cut, is no map that agrees.
        bool cut = false;
        for (const Peer& p : copy_) {
            if (p.status != NM_ONLINE || p.name == g_nm.myname) continue;
            NMLOG(8, "node:%s is ONLINE", p.name.c_str());
            const uint32_t left = left_ms(start, limit);
            if (left == 0) {
                cut = true;
                break;
            }
            int size = bytes;
            // The buffer is shared by all peers of the round; without clearing it, entries of the
            // previous peer could be read as this one's.
            std::memset(reply.data(), 0, reply.size());
            int ret = 0;
            {
                // The inner block ends the deadline right after the call, before the reply is
                // examined.
                CallBound bound(left);
                ret = apiclw_srvstat_all_get(
                    p.name.c_str(), reinterpret_cast<MOX_ALLSRV_STAT*>(reply.data()), &size);
            }
            if (ret != 0) {
                NMLOG(1, "apiclw_srvstat_all_get(%s) failed(ret:0x%08x)", p.name.c_str(), ret);
                if (left_ms(start, limit) == 0) cut = true;
                continue;
            }
            if (peer_view_differs(p.name.c_str(), reply, size)) differs = true;
        }
        if (int ret = apicl_term("nm"); ret != 0) NMLOG(1, "apicl_term() failed(ret:0x%08x)", ret);
        // Tested before differs: if the limit cut the round short, agreement among the peers that
        // did answer is not enough to end as SAME.
        if (cut) return time_out();
        if (!differs) {
            NMLOG(4, "boot wait end(NORMAL(nodemap(SAME)))");
            return;
        }
        differed_ = true;
        if (!nap(1000)) return;
    }
}

// The callers leave own_ other than NM_ONLINE, so run() goes on to its end without the partition
// request and without the notices.
void BootWait::stop_service() {
    nm_event(nm_ev::cluster_stopped, "Own node was down.");
    actctrl::hand_halt_to_pm(phnmlog, "nm", NM_ACT_STOP, actctrl::HaltStop::never,
                             [](actctrl::HaltStep step, int ret) {
                                 if (step == actctrl::HaltStep::post)
                                     NMLOG(4, "shmcm_setaction(stop) failed(ret:%d)", ret);
                                 else
                                     NMLOG(4, "set_set_pmnotice() failed(ret:%d)", ret);
                             });
}

void BootWait::check_own_status() {
    NMLOG(4, "start: check my stat");
    // Tries at 100 ms steps: an interval of 3 s and a ratio of 10 give 300 tries, about 30 s. The
    // loop is skipped when all_seen_by_api() has already set own_ online.
    const int attempts = hbint_s_ * pol_->minhbratio * 10;
    for (int i = 0; i < attempts && own_ != NM_ONLINE; ++i) {
        int st = NM_OFFLINE;
        if (int ret = checkmystat(&st); ret != 0) NMLOG(1, "checkmystat() failed(ret:%d)", ret);
        if (st == NM_ONLINE) {
            own_ = NM_ONLINE;
            // Keeps the private copy in step, since the closing lines of run() judge this server
            // by its entry there.
            for (Peer& p : copy_)
                if (p.name == g_nm.myname) p.status = NM_ONLINE;
            NMLOG(4, "my status is ONLINE");
            break;
        }
        // Leaves without stopping the service: a wait that is being ended says nothing about this
        // server's status.
        if (!nap(100)) return;
    }
    if (own_ != NM_ONLINE) {
        NMLOG(1, "invalid mystat: stop service");
        stop_service();
    }
}

// The state thread writes this server's status once a heartbeat resource sees it.
void BootWait::confirm_online() {
    NMLOG(4, "WAITING: server(%s) OFFLINE -> ONLINE ", g_nm.myname);
    // Forgets the earlier result, so that what follows rests on the status in the segment and not
    // on checkmystat().
    own_ = NM_OFFLINE;
    for (int i = 0; i < 100; ++i) {
        int st = NM_OFFLINE;
        if (int ret = shmnm_getnodestat(g_nm.myname, &st); ret != 0) {
            NMLOG(1, "shmnm_getnodestat(%s) failed(ret:%d)", g_nm.myname, ret);
            continue;
        }
        if (st == NM_ONLINE) {
            own_ = NM_ONLINE;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (own_ != NM_ONLINE) {
        NMLOG(1, "TIMEOUT: shmnm_getnodestat(%s) -> stop service", g_nm.myname);
        stop_service();
    }
    NMLOG(4, "WAITING END: server(%s,%d)", g_nm.myname, own_);
}

// With test_stop set, a non-zero checkstop() holds back both notices. The early ends pass false
// and notify without that test.
void BootWait::notices(bool test_stop) {
    if (test_stop && checkstop() != 0) return;
    NMLOG(4, "set nmchange semaphore(nm -> rc)");
    if (int ret = sem_set_nmchange(); ret != 0) NMLOG(1, "sem_set_nmchange() failed(ret:%d)", ret);
    NMLOG(4, "set nmdecision semaphore(nm -> rm)");
    if (int ret = sem_set_nmdecision(); ret != 0)
        NMLOG(1, "sem_set_nmdecision() failed(ret:%d)", ret);
}

// Every way out of run() passes here, so bbwaitth is back to 0 whichever end was taken. A new
// return in run() must do the same.
void BootWait::thread_end() {
    g_nm.bbwaitth = 0;
    NMLOG(8, "bootwait() exit");
}

// The error and resume ends: nothing is waited for beyond the error end's sleeps.
void BootWait::finish_early(const char* why, const char* reason, bool error) {
    if (error) {
        NMLOG(4, "sleep boot wait time(%d)", wboot_);
        if (!nap(wboot_ * 1000)) return thread_end();
    }
    NMLOG(4, "boot wait end(%s)", why);
    if (sig_pending_ || !error) send_usr2(reason);
    if (error && !nap(2 * hbint_s_ * 1000)) return thread_end();
    g_nm.bwaiting = 0;
    if (int ret = shmnm_setwaitstat(1); ret != 0)
        NMLOG(1, "shmnm_setwaitstat() failed(ret:%d)", ret);
    notices(false);
    setbwendtime();
    thread_end();
}

void BootWait::run() {
    // Milliseconds to whole seconds, at least 1: 3500 becomes 3 and 500 becomes 1. A 0 would turn
    // the limits built from these values into nothing.
    hbint_s_ = pol_->hbint / 1000 > 0 ? pol_->hbint / 1000 : 1;
    hbto_s_ = pol_->hbto / 1000 > 0 ? pol_->hbto / 1000 : 1;
    wboot_ = pol_->wboot;
    if (wboot_ < 1) {
        NMLOG(1, "invalid boot wait time(%d,use %d)", wboot_, kDefaultWboot);
        wboot_ = kDefaultWboot;
    }
    // Clears a cancel request left from earlier, which would otherwise end this wait as soon as
    // the flag is first read.
    if (int ret = shmnm_setbwflag(0); ret != 0)
        NMLOG(1, "shmnm_setbwflag(NOP) failed(%d). ignore", ret);
    // pthread_cond_signal() wakes only a thread already waiting, and the pause gives a waiter on
    // bcond 100 ms to get there.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    pthread_mutex_lock(&g_nm.bmutex);
    pthread_cond_signal(&g_nm.bcond);
    pthread_mutex_unlock(&g_nm.bmutex);

    int act = 0;
    char acttype[32] = {};
    if (int ret = shmcm_getaction(&act, acttype, nullptr); ret != 0) {
        NMLOG(1, "shmcm_getaction() failed(ret:%d)", ret);
        return finish_early("ERROR", "ERROR", true);
    }
    if (is_resume_action(act)) return finish_early("RESUME", "RESUME", false);

    copy_.reserve(static_cast<size_t>(g_nm.nodenum));
    for (int i = 0; i < g_nm.nodenum; ++i)
        copy_.push_back({list_[i].name, list_[i].priority, list_[i].status, 0});
    long tck = cs::tick_rate();
    if (tck <= 0) {
        NMLOG(1, "sysconf(_SC_CLK_TCK) failed(errno:%d) -> use %d", errno, 100);
        tck = 100;
    } else {
        NMLOG(4, "sysconf(_SC_CLK_TCK) : %d", static_cast<int>(tck));
    }
    tck_ = static_cast<uint32_t>(tck);
    // With a single server there is no peer to listen for, so its heartbeats may send at once.
    if (g_nm.nodenum == 1) send_usr2("nodenum=1");

    const uint32_t start = ticks();
    // Limits are kept in ticks: 300 s at 100 ticks per second are 30000. first_limit is the
    // shorter time after which the heartbeats may send if no server is online.
    const uint32_t limit = static_cast<uint32_t>(wboot_) * tck_;
    const uint32_t first_limit = static_cast<uint32_t>(hbint_s_ * pol_->sigratio) * tck_;
    int round = 0;
    for (;; ++round) {
        if (ending()) {
            NMLOG(4, "bexitth flag is TRUE");
            return thread_end();
        }
        // A cancel is taken only once the heartbeats may send; one that arrives earlier stays in
        // the flag until then. It is reset when used, so it counts once.
        if (!sig_pending_) {
            int flag = 0;
            if (int ret = shmnm_getbwflag(&flag); ret != 0)
                NMLOG(1, "shmnm_getbwflag() failed(ret:%d) ignore", ret);
            if (flag == 1) {
                NMLOG(4, "boot wait end(CANCEL)");
                cancelled_ = true;
                shmnm_setbwflag(0);
                break;
            }
            if (flag != 0) {
                NMLOG(1, "invalid bwflag(%d)", flag);
                shmnm_setbwflag(0);
            }
        }
        const uint32_t now = ticks();
        // Elapsed time or the round count can end the wait; each round naps a second, so the count
        // cannot run out early. The refused-peer test comes last and is therefore made only past
        // the limit, again in each round while it holds.
        if ((now - start > limit || round >= wboot_) && !held_by_refused_peer()) {
            if (round >= wboot_) {
                NMLOG(4, "btimeout flag is TRUE");
            } else {
                NMLOG(4, "2nd TO(C:0x%08x,S:0x%08x,D:%d,W:%d,T:%d/sec)", now, start,
                      static_cast<int>(now - start), wboot_, static_cast<int>(tck_));
                NMLOG(4, "boot wait end(TIMEOUT)");
            }
            // The heartbeats must be sending before check_own_status() is called, or this server
            // could not be seen online.
            if (sig_pending_) send_usr2("TIMEOUT");
            timedout_ = true;
            break;
        }
        bool some_online = false;
        bool some_not_online = false;
        read_statuses(&some_online, &some_not_online);
        if (!some_not_online && all_seen_by_api()) {
            own_check_pending_ = false;
            NMLOG(4, "boot wait end(NORMAL)");
            break;
        }
        if (!announced_) {
            nm_event(nm_ev::boot_wait_started);
            announced_ = true;
        }
        // Servers that start together would all listen and hear nobody. After the first limit this
        // one begins to send, so that the others can see it.
        if (!some_online && sig_pending_ && now - start > first_limit) {
            NMLOG(4, "1st TO(C:0x%08x,S:0x%08x,D:%d,W:%d,T:%d/sec)", now, start,
                  static_cast<int>(now - start), hbint_s_ * pol_->sigratio, static_cast<int>(tck_));
            send_usr2("NO_ONLINE");
        }
        // A failed init costs this round its questions to the peers, not the wait itself.
        if (int ret = apicl_init("nm"); ret != 0) {
            NMLOG(1, "apicl_init() failed(ret:0x%08x)", ret);
        } else {
            // Past the limit only while a refused peer holds the wait: each round's calls
            // then get one heartbeat time-out.
            const uint32_t left = left_ms(start, limit);
            ask_peers_wait_state(left > 0 ? left : static_cast<uint32_t>(hbto_s_) * 1000);
            if (int r = apicl_term("nm"); r != 0) NMLOG(1, "apicl_term() failed(ret:0x%08x)", r);
            // Leaves before the signal below, so with a cluster found the nodemaps are compared
            // while the heartbeats may still be only listening.
            if (found_) break;
        }
        // Peers are online but none reported its wait over, so there is no running cluster to
        // compare with first and sending can begin.
        if (some_online && sig_pending_) send_usr2("NOTWAITEND");
        if (!nap(1000)) {
            NMLOG(4, "bexitth flag is TRUE");
            return thread_end();
        }
    }
    if (timedout_ || cancelled_) {
        if (sig_pending_) send_usr2("TIMEOUT");
        check_own_status();
        own_check_pending_ = false;
    }
    if (found_) compare_nodemaps();
    if (ending()) return thread_end();
    // Holds this server's first heartbeats back for notifyint seconds after the views were seen to
    // differ.
    if (differed_ && sig_pending_) {
        NMLOG(4, "SLEEP: before SIGUSR2(wait:%d)", pol_->notifyint);
        if (!nap(pol_->notifyint * 1000)) return thread_end();
    }
    if (sig_pending_) {
        send_usr2(nullptr);
        // The heartbeats begin to send only now, so the own status has to be proven again.
        own_check_pending_ = true;
    }
    if (own_check_pending_) check_own_status();
    if (ending()) return thread_end();
    if (own_ == NM_ONLINE) confirm_online();
    g_nm.bwaiting = 0;
    if ((timedout_ || cancelled_) && own_ == NM_ONLINE) {
        if (int ret = actnpresolve(NP_START_CLUSTER); ret != 0) {
            NMLOG(1, "actnpresolve(START_CLUSTER) failed(ret:%d)", ret);
            // A failed request is treated like an offline server: the notices below are withheld,
            // while the wait itself is still marked as over.
            own_ = NM_OFFLINE;
        }
    }
    if (ending()) return thread_end();
    if (int ret = shmnm_setwaitstat(1); ret != 0)
        NMLOG(1, "shmnm_setwaitstat() failed(ret:%d)", ret);
    if (own_ == NM_ONLINE) notices(true);
    for (Peer& p : copy_) {
        int count = 0;
        if (int ret = countuseapi(p.name.c_str(), &count); ret != 0) {
            NMLOG(1, "countuseapi(%s) failed(ret:%d)", p.name.c_str(), ret);
            count = 0;
        }
        NMLOG(4, "NODE(%s): stat=%d,nuseapi=%d", p.name.c_str(), p.status, count);
        // An online server with no API count is noted here, and changes the time-out event below
        // to the one for that case.
        if (p.status == NM_ONLINE && count == 0) online_without_api_ = true;
    }
    if (announced_) {
        // Time-out is tested first, so a wait that found a cluster but ran out of time comparing
        // nodemaps is reported as timed out.
        if (timedout_ && online_without_api_)
            nm_event(nm_ev::boot_wait_timed_out_no_api);
        else if (timedout_)
            nm_event(nm_ev::boot_wait_timed_out);
        else if (cancelled_)
            nm_event(nm_ev::boot_wait_cancelled);
        else
            nm_event(nm_ev::boot_wait_ended);
    }
    NMLOG(8, "bootwait end(timeout:%s cancel:%s found:%s)", yes(timedout_), yes(cancelled_),
          yes(found_));
    copy_.clear();
    sem_set_statchange();
    setbwendtime();
    thread_end();
}

// Registry time of this server under one of the "reg" policy's server values, then the
// time information delivered to the control daemon.
int record_time(const char* value) {
    if (int ret = xmllib_load_policy("reg"); ret != 0) {
        NMLOG(1, "xmllib_load_policy(reg) failed(ret:%d)", ret);
        return 12;
    }
    const std::string base = std::string("/root/reg/server/") + value;
    char fname[1024] = {};
    const std::string file_key = base + "/file";
    if (int ret = nm_get_str(file_key.c_str(), fname, sizeof fname); ret != 0) {
        NMLOG(1, "xmllib_get_value(%s) failed(ret:%d)", file_key.c_str(), ret);
        xmllib_unload_policy("reg");
        return 11;
    }
    NMLOG(8, "svtime fname : %s", fname);
    int lock = 0;
    const std::string lock_key = base + "/lock";
    if (int ret = nm_get_int(lock_key.c_str(), &lock); ret != 0) {
        NMLOG(1, "xmllib_get_value(%s) failed(ret:%d)", lock_key.c_str(), ret);
        // Unlike the file name, the lock value is optional and falls back to 0.
        lock = 0;
        NMLOG(4, "svtime lock  : unknown(use:0)");
    } else {
        NMLOG(8, "svtime lock  : %d", lock);
    }
    if (int ret = reg_init("nm"); ret != 0) {
        NMLOG(1, "reg_init(nm) failed(ret:%d)", ret);
        xmllib_unload_policy("reg");
        return 3;
    }
    // A failure does not return, so that reg_term() and the unload still pair with their opening
    // calls.
    if (int ret = reg_set_localtime("server", g_nm.myname, fname, lock); ret != 0)
        NMLOG(1, "reg_set_localtime(%s,%s) failed(%#x).", g_nm.myname, fname, ret);
    if (int ret = reg_term("nm"); ret != 0) NMLOG(1, "reg_term(nm) failed(ret:%d)", ret);
    if (int ret = xmllib_unload_policy("reg"); ret != 0)
        NMLOG(1, "xmllib_unload_policy(reg) failed(ret:%d)", ret);
    if (int ret = apicl_init("nm"); ret != 0) {
        NMLOG(1, "apicl_init() failed(ret:0x%08x)", ret);
        return 0;
    }
    int ret = apiclw_timeinfo_delivery(g_nm.myname, 0);
    // These two results are passed over without a log line; other non-zero ones are logged, and
    // none of them changes the return value.
    if (ret != 0 && ret != 0x1000009 && ret != 0x1000011)
        NMLOG(1, "apiclw_timeinfo_delivery(%s) failed(ret:0x%08x)", g_nm.myname, ret);
    if ((ret = apicl_term("nm")) != 0) NMLOG(1, "apicl_term() failed(ret:0x%08x)", ret);
    return 0;
}

}  // namespace

int setbwendtime() {
    return record_time("srvstart_t");
}

int setnmendtime() {
    return record_time("srvstop_t");
}

// Thread entry point. The argument must point to at least g_nm.nodenum entries. The result is a
// string literal with its const cast away, so whoever joins the thread must neither write to it
// nor free it.
void* bootwait(void* list) {
    BootWait(static_cast<const nm_nodestat*>(list)).run();
    return const_cast<char*>("0");
}
