// One cycle's check: a joinable thread per registered group looks at the group's recorded
// process (signal 0, then "/proc/<pid>/exe" against the recorded path); the cycle waits for
// them in 100-ms steps up to the time-out, tells the late ones to stop, joins every thread
// and merges the group results. A late thread stops at its next step and leaves its slot's
// result as preset: nothing it does blocks, so the join is never held up for long.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "cs_run.h"
#include "cs_text.h"
#include "moxipc.h"
#include "osmw.h"

namespace osmw {

namespace {

using resmon::MonRes;
using resmon::set_res;

// The literal in fmt is joined to the group prefix at compile time, so fmt must be a string
// literal; the ## before __VA_ARGS__ drops the comma when a message has no arguments.
#define GLOG(level, slot, fmt, ...) RESLOG(level, "gid:%2d | " fmt, (slot).gid, ##__VA_ARGS__)

// The program the process runs, at most 1023 bytes; 0, or -1 with errno set (0 when the path
// was too long).
int get_pidlinkpath(pid_t pid, char* out) {
    std::memset(out, 0, kPnameLen);
    const std::string exe = cs::process_exe(pid);
    if (exe.empty()) return -1;
    // Cut, the path could match another program's.
    if (!cs::copy_field(out, kPnameLen, exe)) {
        RESLOG(1, "process path too long. (%s)", exe.c_str());
        out[0] = '\0';
        // Cleared only after the log call, which could itself change errno. The caller takes 0 to
        // mean that the process was found but its path did not fit, and so does not look whether
        // it is gone.
        errno = 0;
        return -1;
    }
    return 0;
}

// The caller presets `res` to success, so a return without set_res counts as a healthy group. The
// slot's pid, pname and reported bits outlive the cycle: they are what this cycle's values are
// compared with.
void check_group(Slot& slot, MonRes& res) {
    int pid = 0;
    if (int rc = shmosm_getpid(static_cast<int>(slot.gid), &pid); rc != 0) {
        GLOG(1, slot, "shmosm_getpid() failed. (ret=%d )", rc);
        set_res(res, kShmError, "Internal error. (status=%d)", kShmError);
        return;
    }
    // A new process id starts a new episode: with the bits cleared, the first failure of the new
    // process is logged at the prominent level again instead of the level for repeats.
    if (pid != slot.pid) {
        GLOG(4, slot, "pid changed. (prev=%d -> cur=%d)", static_cast<int>(slot.pid), pid);
        slot.reported = 0;
    }
    // Stored before the test for an unset id, so going from 100 to 0 and back to 100 counts as two
    // changes and clears the reported bits each time.
    slot.pid = pid;
    // This must come before kill(): an id of 0 or below addresses a process group or many
    // processes, so the call could succeed without telling anything about a recorded process.
    if (pid <= 0) {
        GLOG(8, slot, "pid is initial value. skipped. (pid=%d)", pid);
        return;
    }
    if (slot.timeout.load()) return;
    char pname[kPnameLen] = {};
    if (int rc = shmosm_getpname(static_cast<int>(slot.gid), pname); rc != 0) {
        GLOG(1, slot, "shmosm_getpname() failed. (ret=%d)", rc);
        set_res(res, kShmError, "Internal error. (status=%d)", kShmError);
        return;
    }
    pname[kPnameLen - 1] = '\0';
    if (std::strcmp(pname, slot.pname) != 0) {
        GLOG(4, slot, "pname changed. (prev=%s -> cur=%s)", slot.pname, pname);
        slot.reported = 0;
    }
    if (pname[0] == '\0') {
        GLOG(8, slot, "process name is initial value. skipped. (pid=%d)", pid);
        // Forgetting the old path makes a later registration count as a change, even when it
        // brings the same path back.
        slot.pname[0] = '\0';
        return;
    }
    std::memcpy(slot.pname, pname, sizeof slot.pname);
    GLOG(8, slot, "monitor starting... (pid=%d pname=%s)", pid, slot.pname);
    if (slot.timeout.load()) return;
    // Shared by the two places that find the process missing. The first finding is logged at level
    // 1 and repeats at level 8, while the result is 32 every time.
    auto gone = [&] {
        const bool first = (slot.reported & kReportedGone) == 0;
        slot.reported |= kReportedGone;
        GLOG(first ? 1 : 8, slot, "process does not exist. (ret=%d pid=%d pname=%s)", -1, pid,
             slot.pname);
        set_res(res, kGone, "%s", table_descr(kGone));
    };
    // Signal 0 delivers nothing and only tests whether the process can be signalled. ESRCH alone
    // proves that it is missing; another errno, such as EPERM, gives 64 with that errno as the
    // status.
    if (kill(pid, 0) != 0) {
        const int err = errno;
        if (err == ESRCH) {
            gone();
        } else {
            GLOG(1, slot, "kill() failed. (pid=%d err=%d)", pid, err);
            set_res(res, kInternal, "Internal error. (status=%d)", err);
        }
        return;
    }
    if (slot.timeout.load()) return;
    char lname[kPnameLen];
    if (get_pidlinkpath(pid, lname) != 0) {
        // Saved at once, because process_gone() and the log calls below may overwrite errno.
        const int err = errno;
        // A process that ended after the signal, or had ended before it and is not reaped
        // yet, has no program link any more: it is gone, not a look that failed.
        if (err != 0 && cs::process_gone(pid)) {
            gone();
            return;
        }
        if (err != 0) RESLOG(1, "readlink(/proc/%d/exe) failed. (err=%d)", pid, err);
        GLOG(1, slot, "get_pidlinkpath() failed. (ret=%d pid=%d)", -1, pid);
        set_res(res, kInternal, "Internal error. (status=%d)", 9);
        return;
    }
    // The id exists but runs another program, as when the system has given the number of an ended
    // process to a new one. For the group this is the same as gone, so the result is 32 too; it
    // has its own reported bit because the message differs.
    if (std::strcmp(lname, slot.pname) != 0) {
        const bool first = (slot.reported & kReportedExe) == 0;
        slot.reported |= kReportedExe;
        GLOG(first ? 1 : 8, slot, "process does not exist. (ret=%d pid=%d pname=%s lname=%s)", 0,
             pid, slot.pname, lname);
        set_res(res, kGone, "%s", table_descr(kGone));
    }
}

// Works on a local result and copies it to the slot only at the end, so a thread told to stop
// leaves no half-made result there. The copy comes before done is set: whoever sees done also sees
// the complete result.
void* do_monitor(void* arg) {
    Slot& slot = *static_cast<Slot*>(arg);
    if (slot.timeout.load()) return nullptr;
    MonRes res;
    set_res(res, kSuccess, "Success.");
    check_group(slot, res);
    // The flag may still be raised just after this test; the thread then delivers all the same,
    // which does no harm because the cycle reads the results only after the join.
    if (!slot.timeout.load()) {
        GLOG(8, slot, "monitor completion. (result=%d descr=%s)", res.result, res.descr);
        slot.res = res;
        slot.done.store(true);
    }
    return nullptr;
}

// 0 when every thread delivered, 200 when the time-out passed first.
int wait_monthread_done(std::vector<Slot>& slots, int n, uint32_t start, uint32_t tout) {
    // Needs all n threads to be running, since a slot without a thread never sets done and would
    // use up the whole time-out. The count comes before the clock, so threads that finish during
    // the last sleep still count as in time.
    for (;;) {
        int done = 0;
        for (int i = 0; i < n; ++i)
            if (slots[static_cast<size_t>(i)].done.load()) ++done;
        if (done == n) return 0;
        // Unsigned subtraction stays right when the tick counter wraps: from 4294967290 to 10 the
        // lap is 16.
        const uint32_t lap = resmon::ticks() - start;
        if (lap >= tout) {
            RESLOG(8, "detected timeout. (start=%d, lap=%d, tout=%d)", static_cast<int>(start),
                   static_cast<int>(lap), static_cast<int>(tout));
            for (int i = 0; i < n; ++i) {
                Slot& s = slots[static_cast<size_t>(i)];
                if (s.created && !s.done.load()) s.timeout.store(true);
            }
            return kTimeout;
        }
        usleep(100 * 1000);
    }
}

}  // namespace

// Gone outranks everything, then come the groups' other failures, then the cycle's own result.
// Groups {32, 25} give 32; {0, 25, 25} give 25; {0, 25, 64} disagree and give 64 with status 16;
// {0, 0} with an own result of 200 give 200. An own time-out is thus visible only when no group
// failed.
MonRes merge_monres(const std::vector<const MonRes*>& groups, const MonRes& own) {
    MonRes out;
    bool gone = false;
    for (const MonRes* g : groups) gone = gone || g->result == kGone;
    if (gone) {
        set_res(out, kGone, "%s", table_descr(kGone));
    } else {
        const MonRes* candidate = nullptr;
        bool differ = false;
        for (const MonRes* g : groups) {
            if (g->result == 0) continue;
            if (candidate == nullptr)
                candidate = g;
            else if (g->result != candidate->result)
                differ = true;
        }
        if (differ)
            set_res(out, kInternal, "Internal error. (status=%d)", 16);
        else if (candidate != nullptr)
            set_res(out, candidate->result, "%s", candidate->descr);
        else if (own.result != 0)
            set_res(out, own.result, "%s", own.descr);
        else
            set_res(out, kSuccess, "Success.");
    }
    RESLOG(32, "merged result=%d descr=%s", out.result, out.descr);
    return out;
}

void monitor_once(std::vector<Slot>& slots, int n, int ratio, MonRes& res) {
    const resmon::Config& c = resmon::config();
    MonRes own;
    set_res(own, kSuccess, "Success.");
    const uint32_t start = resmon::ticks();
    // With n set to 0 no thread starts and no slot is merged, so the own error set here becomes
    // the cycle's result.
    if (n > static_cast<int>(slots.size())) {
        RESLOG(1, "invalid number of thread. (grpnum=%d)", n);
        set_res(own, kInternal, "Internal error. (status=%d)", 10);
        n = 0;
    }
    // After a failed start the waiting is skipped: the threads already running are told to stop
    // and joined at once, and the cycle reports its own 64 unless a group delivered a failure
    // first.
    bool all_started = true;
    for (int i = 0; i < n; ++i) {
        Slot& s = slots[static_cast<size_t>(i)];
        if (int rc = pthread_create(&s.th, resmon::thread_attr(), do_monitor, &s); rc != 0) {
            RESLOG(1, "pthread_create(%d) failed. (ret=%d)", i, rc);
            set_res(own, kInternal, "Internal error. (status=%d)", 7);
            all_started = false;
            break;
        }
        s.created = true;
    }
    if (all_started && n > 0) {
        // The limit is in clock ticks: a timeout of 30 at 100 ticks a second with a ratio of 2
        // gives 6000.
        const uint32_t tout = static_cast<uint32_t>(c.timeout) *
                              static_cast<uint32_t>(resmon::clocktick()) *
                              static_cast<uint32_t>(ratio);
        if (wait_monthread_done(slots, n, start, tout) == kTimeout) {
            RESLOG(1, "monitor timeout. (tout=%d ratio=%d)", c.timeout, ratio);
            set_res(own, kTimeout, "Timeout.");
        }
    }
    for (int i = 0; i < n; ++i) {
        Slot& s = slots[static_cast<size_t>(i)];
        if (s.created && !s.done.load()) {
            s.timeout.store(true);
            RESLOG(16, "stop requested. (gid=%d)", i);
        }
    }
    // Every started thread must be joined before the slots are read or reset, as it writes into
    // its slot until it ends. A slot without a thread holds no valid thread handle and is passed
    // over.
    for (int i = 0; i < n; ++i) {
        Slot& s = slots[static_cast<size_t>(i)];
        if (!s.created) continue;
        if (int rc = pthread_join(s.th, nullptr); rc != 0) {
            RESLOG(1, "pthread_join(%d) failed. (ret=%d)", i, rc);
            set_res(own, kInternal, "Internal error. (status=%d)", 7);
        }
    }
    const uint32_t end = resmon::ticks();
    std::vector<const MonRes*> groups;
    for (int i = 0; i < n; ++i) groups.push_back(&slots[static_cast<size_t>(i)].res);
    res = merge_monres(groups, own);
    // The merge returns a fresh result that replaces `res` as a whole, so the times can only be
    // filled in afterwards.
    res.start_tick = static_cast<clock_t>(start);
    res.end_tick = static_cast<clock_t>(end);
}

}  // namespace osmw
