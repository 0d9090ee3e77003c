// The resident monitor thread: starts a monitor program once, keeps it running and judges
// what it reports through its monitor row (`monpid`, `monret`, `checkcnt`, `descript`).
//
// A failure result ends the process (or has it dump core) and the next cycle starts it
// again; a process that vanished is started again silently. With stop way 1 the program
// runs from a copy (made under grmcpbinmtx), which may outlive a cluster suspend. A
// message-receive monitor's thread runs no program: libmoxmm in this daemon serves it.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "cs.h"
#include "cs_child.h"
#include "moxipc.h"
#include "rm.h"
#include "rm_resident.h"
#include "shmrm.h"

namespace rmres {

namespace {

// Gives a pointer into the string's own buffer, so it holds only while that string lives
// unchanged. "/a/b/c" gives "c", a path without a slash gives the whole path, and one that ends in
// a slash gives an empty name.
const char* last_component(const std::string& path) {
    const std::string::size_type slash = path.rfind('/');
    return slash == std::string::npos ? path.c_str() : path.c_str() + slash + 1;
}

// Result 99 lies in the range 1 to 99 that rm_monitor_async judges as failure, so a value that
// could not be read leads to failure handling, not to silence.
void unknown(State& s) {
    s.last = 99;
    rm_strcopy(s.msg, sizeof s.msg, "monitor was unknown");
}

}  // namespace

// The argument vector holds raw pointers into arg0 and into the monitor's own name. The Program
// must therefore stay where it is once set, since a copy's vector would still point into the old
// object, and pmon must outlive it. The closing null pointer marks the end of the arguments.
void Program::set(RM_MON_INFO* pmon, const std::string& file) {
    path = file;
    arg0 = last_component(file);
    argv = {arg0.data(), const_cast<char*>("--monitor"), const_cast<char*>("-n"), pmon->rsc.szname,
            nullptr};
}

// The size counts the closing null, so 257 leaves room for 256 characters. The text is cut at its
// first null, and on an error the caller's string is left as it was.
int read_path(RM_MON_INFO* pmon, int size, std::string* rel) {
    char key[128];
    std::snprintf(key, sizeof key, "/root/%s/path", pmon->rsc.sztype);
    std::string buf(static_cast<std::size_t>(size), '\0');
    int ret = rm_get_text(key, buf.data(), size);
    if (ret != 0) {
        RMLOG(1, "xmllib_get_value() failed. (ret=%#x key=%s size=%d)", ret, key, size);
        return ret;
    }
    *rel = buf.c_str();
    return 0;
}

// A failed write is logged and nothing more. Code that has to react to the failure calls
// shmrm_setmonpid itself, as check_and_start does before a start.
void set_monpid0(RM_MON_INFO* pmon) {
    int ret = shmrm_setmonpid(pmon->rsc.sztype, pmon->rsc.szname, 0);
    if (ret != 0)
        RMLOG(1, "shmrm_setmonpid() failed. (%s/%s/%d)", pmon->rsc.sztype, pmon->rsc.szname, ret);
}

void first_start(RM_MON_INFO* pmon, int start_inst, const std::string& killpath) {
    RM_MONRSC_INFO& r = pmon->rsc;
    // A resume returns before the row is looked at, so a process kept across the suspend is not
    // ended here and the first-call flag keeps its value.
    if (start_inst == RM_INST_RESUME) {
        RMEVENT(rm_ev::monitor_resumed, r.szname);
        return;
    }
    // Instruction 273 raises no start event and does not clear the first-call flag, so a leftover
    // process is still dealt with by a later ordinary start.
    if (start_inst == 273 || r.bfstcall != 1) {
        if (start_inst != 273) RMEVENT(rm_ev::monitor_start, r.szname);
        return;
    }
    // Cleared before the row is read, so the search for a leftover process is made once, whatever
    // comes of it.
    r.bfstcall = 0;
    pid_t pid = 0;
    int ret = shmrm_getmonpid(r.sztype, r.szname, &pid);
    if (ret != 0) {
        RMLOG(1, "shmrm_getmonpid() failed. (ret=%d %s/%s)", ret, r.sztype, r.szname);
        return;
    }
    pmon->prc.npid = pid;
    if (pid > 0) {
        // Signal 0 delivers nothing and just tests whether the pid can be signalled.
        if (kill(pid, 0) == 0) {
            RMLOG(4, "exit daemon. (%s/%s/%d)", r.sztype, r.szname, pid);
            if (rm_killproc_ex(pid, pmon->prc.nsig, killpath.c_str()) != 0)
                RMLOG(1, "daemon not monitor(pid=%d, %s/%s).", pid, r.sztype, r.szname);
        }
        // The pid is forgotten whether or not the process could be ended. With 0 in the row,
        // check_and_start starts a new process instead of adopting the old one.
        pmon->prc.npid = 0;
        set_monpid0(pmon);
    }
    RMEVENT(rm_ev::monitor_start, r.szname);
}

// Takes the pid from the row, tests it, and starts the program when no process is left. On any
// step but go_on and next_cycle, s.last and s.msg already hold what the failure handling reports.
Step check_and_start(RM_MON_INFO* pmon, const Program& prog, State& s, bool always_alive) {
    RM_MONRSC_INFO& r = pmon->rsc;
    pid_t pid = 0;
    int ret = shmrm_getmonpid(r.sztype, r.szname, &pid);
    if (ret != 0) {
        unknown(s);
        // No code here sets this flag back to true. After one unreadable pid the thread starts no
        // process again, and rm_monitor_async no longer calls rm_enter_error.
        s.may_start = false;
        RMLOG(1, "shmrm_getmonpid() failed. (ret=%d %s/%s)", ret, r.sztype, r.szname);
        return Step::skip_or_fail;
    }
    pmon->prc.npid = pid;
    // EPERM means that the process exists but may not be signalled, so it counts as running. Any
    // other error clears the pid, which lets the code below start a new process in the same cycle.
    if (pid > 0 && kill(pid, 0) != 0 && errno != EPERM) {
        RMLOG(1, "daemon down, will be restart. (%s/%s/%d)", r.sztype, r.szname, pid);
        pmon->prc.npid = 0;
        if ((ret = shmrm_setmonpid(r.sztype, r.szname, 0)) != 0)
            RMLOG(1, "shmrm_setmonpid() failed. (ret=%d %s/%s)", ret, r.sztype, r.szname);
    }
    // With starts switched off this returns go_on even when no process runs, and the caller then
    // judges the result still in the row.
    if (!s.may_start || pmon->prc.npid > 0) return Step::go_on;
    if ((ret = shmrm_setmonpid(r.sztype, r.szname, 0)) != 0) {
        unknown(s);
        RMLOG(1, "shmrm_setmonpid() failed. (ret=%d %s/%s)", ret, r.sztype, r.szname);
        return Step::skip_or_fail;
    }
    // The row must read 100, which the caller treats as not ready, before the program runs.
    // Otherwise a failure left by the last process would be judged as the new one's and would end
    // it.
    if ((ret = shmrm_setmonret(r.sztype, r.szname, 100)) != 0) {
        s.last = 99;
        s.msg[0] = '\0';
        RMLOG(2, "shmrm_setmonret() failed. (type=%s name=%s ret=%d)", r.sztype, r.szname, ret);
        return Step::fail;
    }
    int status = s.last;
    ret = rm_execmd(prog.path.c_str(), prog.argv.data(), 3, &status, pmon, 0, 0, nullptr);
    pmon->prc.nsig = SIGUSR1;
    // The state is left untouched here, so the caller judges nothing and goes back to its wait,
    // where the thread can be told to end.
    if (ret == 11) {
        RMLOG(4, "cluster shutdown. (type=%s rsc=%s flg=%d)", r.sztype, r.szname,
              pmon->mon.fend.load());
        return Step::next_cycle;
    }
    if (ret != 0) {
        unknown(s);
        RMLOG(1, "rm_execmd(%s/%s) NG. (ret=%d result=%d actual-tick=%lu)", r.sztype, r.szname, ret,
              status, pmon->prc.nactualtick);
        return Step::skip_or_fail;
    }
    // The program was run but reported a failed start. Its own code becomes the result, so a
    // status of 5 is handled as failure 5 and not as 99.
    if (status != 0) {
        s.last = status;
        rm_strcopy(s.msg, sizeof s.msg, "initialize error");
        RMLOG(1, "daemon(%s/%s) NG in starting. (ret=%#x)", r.sztype, r.szname, status);
        return Step::skip_or_fail;
    }
    // The pid is read back from the row. As the row was set to 0 before the start, a positive
    // value here must have been written since then, and 0 means that no process announced itself.
    if ((ret = shmrm_getmonpid(r.sztype, r.szname, &pid)) != 0) {
        unknown(s);
        RMLOG(1, "shmrm_getmonpid() failed. (ret=%d %s/%s)", ret, r.sztype, r.szname);
        return Step::skip_or_fail;
    }
    pmon->prc.npid = pid;
    if (pid <= 0) {
        unknown(s);
        RMLOG(1, "pid NG. (pid=%d %s/%s)", pid, r.sztype, r.szname);
        return Step::skip_or_fail;
    }
    // Row and state get the same tick, so until the program updates the row the time limit in
    // liveness_failed runs from this start.
    if (r.healthchkflag == 1 || always_alive) {
        s.alive = rm_ticks();
        if ((ret = shmrm_setmonalive(r.sztype, r.szname, static_cast<clock_t>(s.alive))) != 0) {
            unknown(s);
            RMLOG(1, "shmrm_setmonalive() failed. (ret=%d %s/%s)", ret, r.sztype, r.szname);
            return Step::fail;
        }
    }
    return Step::go_on;
}

// Compares the row's counter with the value seen last. A change is a sign of life and is saved. An
// unchanged counter is read as the tick of the last sign of life, so its writer must use the clock
// of rm_ticks.
bool liveness_failed(RM_MON_INFO* pmon, State& s) {
    RM_MONRSC_INFO& r = pmon->rsc;
    const int ratio = rm_timeout_ratio(pmon);
    // The sum is turned into ticks. With a time-out of 60, ratio 1, interval 30, margin 5 and 100
    // ticks a second, the limit is (60 + 30 + 5) * 100 = 9500.
    const uint32_t limit = (r.ntmot * static_cast<unsigned>(ratio) + r.nintv +
                            static_cast<unsigned>(rm_policy()->chkmargin)) *
                           static_cast<uint32_t>(gtckconf);
    clock_t cnt = 0;
    int ret = 0;
    // A counter that cannot be read is no proof of a hang, so the check passes and the result
    // already read stands.
    if ((ret = shmrm_getmonalive(r.sztype, r.szname, &cnt)) != 0) {
        RMLOG(1, "shmrm_getmonalive() failed. (type=%s name=%s ret=%d)", r.sztype, r.szname, ret);
        return false;
    }
    const auto value = static_cast<uint32_t>(cnt);
    if (value != s.alive) {
        s.alive = value;
        return false;
    }
    RMLOG(8, "shm_cnt is not update. (type=%s name=%s cnt=%u)", r.sztype, r.szname, value);
    const uint32_t now = rm_ticks();
    // Unsigned subtraction stays right when the 32-bit tick count wraps: with a last value of
    // 4294967246 and a current one of 50, the elapsed time is 100.
    const uint32_t elapsed = now - s.alive;
    if (elapsed < limit) {
        RMLOG(8, "progtime %lu/%lu. (name=%s cur:%u pre:%u)", static_cast<unsigned long>(elapsed),
              static_cast<unsigned long>(limit), r.szname, now, s.alive);
        return false;
    }
    RMLOG(1, "not pass health check. (name=%s ct=%u pt=%u diff:%lu/%lu)", r.szname, now, s.alive,
          static_cast<unsigned long>(elapsed), static_cast<unsigned long>(limit));
    s.last = 202;
    rm_strcopy(s.msg, sizeof s.msg, "couldn't receive reply from monitor resource in time.");
    // Keeps the next call from reporting the same silence at once: if the row still holds the old
    // counter, that call sees a difference, saves the old value again and passes.
    s.alive = now;
    return true;
}

// Result and message are cleared first, so nothing from the last cycle survives. The caller may
// ignore the return value, because a failed read leaves 99 in s.last.
bool read_result(RM_MON_INFO* pmon, State& s) {
    s.last = 0;
    s.msg[0] = '\0';
    int ret = shmrm_getmonret(pmon->rsc.sztype, pmon->rsc.szname, &s.last);
    if (ret == 0) return true;
    unknown(s);
    RMLOG(1, "shmrm_getmonret() failed. (type=%s name=%s ret=%d)", pmon->rsc.sztype,
          pmon->rsc.szname, ret);
    return false;
}

// Status 1 is what a good result sets. Falling back to it means that an unreadable status raises
// no "back to normal" event and does not hold back the report of a failure.
void read_status(RM_MON_INFO* pmon, State& s) {
    s.lstat = 1;
    int ret = shmrm_getmonstat(pmon->rsc.sztype, pmon->rsc.szname, &s.lstat);
    if (ret != 0) {
        RMLOG(1, "shmrm_getmonstat() failed. (ret=%d type=%s rsc=%s stat=%#x)", ret,
              pmon->rsc.sztype, pmon->rsc.szname, s.lstat);
        s.lstat = 1;
    }
}

}  // namespace rmres

namespace {

using rmres::State;
using rmres::Step;

// Cuts an instruction word down to its code: 0x00010111 gives 0x111, which is 273.
int low16(int word) {
    return word & 0xffff;
}

// Raises the error once, at thread start. The loop later reads status 257 from the row and then
// passes over rm_enter_error, so the same error is not reported again each cycle.
void init_failed(RM_MON_INFO* pmon, State& s, int code, const char* text) {
    s.init_ok = false;
    rm_set_monstat(pmon, 257);
    RMEVENT(rm_ev::monitor_error, pmon->rsc.szname, code, text);
}

// Copies the program when the copy differs from it; false when the copy cannot be made.
bool copy_program(RM_MON_INFO* pmon, const std::string& prog, std::string* copy, State& s) {
    RM_MONRSC_INFO& r = pmon->rsc;
    const std::string dir = std::string(rm_settings()->allpol.instpath) + r.szcpbin;
    int ret = cs_mkdir(dir.c_str(), nullptr);
    // A directory that is already there is the usual case after the first copy, so it is no error.
    if (ret != CS_OK && ret != CS_EXIST) {
        RMLOG(1, "cs_mkdir() NG. (ret=%d path=%s)", ret, dir.c_str());
        init_failed(pmon, s, 10, "Failed to create directory.");
        return false;
    }
    const std::string::size_type slash = prog.rfind('/');
    *copy = dir + "/" + (slash == std::string::npos ? prog : prog.substr(slash + 1));
    // Both start as zeros, so a copy that does not exist yet has time 0 and size 0, differs from
    // the real program and gets made.
    struct stat ps {
    }, cs{};
    if (stat(prog.c_str(), &ps) != 0) RMLOG(1, "stat(%s) NG. (err=%d)", prog.c_str(), errno);
    if (stat(copy->c_str(), &cs) != 0) RMLOG(1, "stat(%s) NG. (err=%d)", copy->c_str(), errno);
    // Whole seconds and size decide. This relies on "cp -a" keeping the modification time: with a
    // plain copy the times would differ at the next thread start, and a running process would be
    // ended for nothing.
    if (ps.st_mtim.tv_sec == cs.st_mtim.tv_sec && ps.st_size == cs.st_size) return true;
    RMLOG(4, "binary changed. (time=%ld/%ld size=%ld/%ld)", static_cast<long>(ps.st_mtim.tv_sec),
          static_cast<long>(cs.st_mtim.tv_sec), static_cast<long>(ps.st_size),
          static_cast<long>(cs.st_size));
    pid_t pid = 0;
    if ((ret = shmrm_getmonpid(r.sztype, r.szname, &pid)) != 0) {
        RMLOG(1, "shmrm_getmonpid() failed. (ret=%d %s/%s)", ret, r.sztype, r.szname);
        return true;
    }
    // The old process must go before the copy, since Linux refuses to open a running program's
    // file for writing. Clearing the row makes check_and_start run the new copy.
    if (pid > 0) {
        RMLOG(4, "running!!! (%d)", pid);
        pmon->prc.nsig = SIGUSR1;
        pmon->prc.npid = pid;
        rm_killproc_nochild(&pmon->prc, pmon, 10);
        pmon->prc.npid = 0;
        rmres::set_monpid0(pmon);
    }
    // This string is used in the log lines only. The child gets its arguments as separate items,
    // so a space in a path does not split it.
    const std::string cmd = "cp -a " + prog + " " + *copy;
    cs::ChildSpec spec;
    spec.path = "/bin/cp";
    spec.argv = {"cp", "-a", prog, *copy};
    cs::ChildResult res = cs::run_child(spec);
    if (res.end == cs::ChildEnd::exited && res.value == 0) return true;
    if (res.end == cs::ChildEnd::exited) {
        RMLOG(1, "command NG. (cmd=%s ret=%d)", cmd.c_str(), res.value);
    } else {
        RMLOG(1, "!WIFEXITED(). (cmd=%s)", cmd.c_str());
    }
    init_failed(pmon, s, 10, "monitor was unknown");
    return false;
}

// Ends the process after a failure result, with a core dump when one is due.
void end_failed(RM_MON_INFO* pmon, const State& s, int* dumps) {
    RM_MONRSC_INFO& r = pmon->rsc;
    // The count belongs to one thread and grows with each dump asked for. With errinfonum 3,
    // counts 0, 1 and 2 allow a dump, and the fourth such failure is ended by the plain signal
    // below.
    if ((s.last == 200 || s.last == 202) && r.dumpflag == 1 && *dumps < r.errinfonum) {
        char dir[1024] = {};
        bool ready = true;
        if (r.errinfo == 1) {
            rm_strcopy(
                dir, sizeof dir,
                (std::string(rm_policy()->eipath) + "/" + r.szname + "/errinfo.cur").c_str());
        } else if (int ret = rm_eidir_rotate(pmon, dir); ret != RM_OK) {
            // Without a directory no dump is taken and the count stays as it is, but the process
            // is still ended by the plain signal below.
            RMEVENT(rm_ev::error_info_failed, r.szname, 10);
            RMLOG(1, "rm_eidir_rotate failed. (ret=%d)", ret);
            ready = false;
        }
        if (ready) {
            rm_sigproc_dump(r.sztype, pmon->prc.npid, 3, dir);
            ++*dumps;
            return;
        }
    }
    rm_sigproc_nochild(r.sztype, pmon->prc.npid, SIGUSR1, 3, 30);
}

// The longer of the first wait and the time-out, compared unsigned as the settings are: a
// negative first wait counts as none.
int first_wait(const RM_MONRSC_INFO& r) {
    // With a time-out of 60, a first wait of 10 gives 60 and one of 90 gives 90. A first wait of
    // -1 is huge as unsigned, so it is returned as -1 and not replaced by the time-out.
    return static_cast<unsigned>(r.nfstwait) < r.ntmot ? static_cast<int>(r.ntmot) : r.nfstwait;
}

// A message-receive monitor has no program of its own: libmoxmm, linked into this daemon,
// takes its notices and writes its status, result and counters, and runs its recovery. Its
// thread marks it starting until the first wait is over and active from then on, and
// leaves the row to libmoxmm until the instruction that ends it: a judgement here would
// overwrite libmoxmm's status with one of a program that does not exist.
int message_receive_cycles(RM_MON_INFO* pmon, int start_inst) {
    RM_MONRSC_INFO& r = pmon->rsc;
    if (start_inst == RM_INST_RESUME) {
        RMEVENT(rm_ev::monitor_resumed, r.szname);
    } else if (start_inst != 273) {
        RMEVENT(rm_ev::monitor_start, r.szname);
    }
    // Cleared on a resume too, unlike in first_start: this kind of monitor has no leftover process
    // to look for.
    r.bfstcall = 0;
    int wait = first_wait(r);
    for (bool first = true;; first = false) {
        if (rm_wait_monitor(pmon, wait) == RM_CANCELLED) {
            RMLOG(4, "interrupted. (ret=%d type=%s name=%s)", RM_CANCELLED, r.sztype, r.szname);
            return RM_CANCELLED;
        }
        if (first) rm_set_monstat(pmon, 1);
        // Read anew in each cycle, so a changed interval counts from the next wait on. An interval
        // of 0 becomes 1, which keeps the loop from spinning.
        wait = std::max(1, static_cast<int>(std::atomic_ref<unsigned>(r.nintv_r).load()));
    }
}

// Leaving the thread's registration comes last, after the end status is set and pmon has been used
// for the last time.
int end_thread(RM_MON_INFO* pmon, RmThread* ref, int result) {
    const int inst = pmon->mon.inst.load();
    rm_set_endstat(pmon, false);
    RMLOG(4, "end - (ret=%d inst=%#x)", result, low16(inst));
    rm_monthread_leave(ref);
    return result;
}

}  // namespace

void rm_trace_resident_start(RM_MON_INFO* pmon) {
    RM_MONRSC_INFO& r = pmon->rsc;
    RMLOG(4,
          "start - (type=%s rsc=%s first=%d wait=%d intv=%u*%u inst=%08x prio=%d script=%d/%u "
          "restart=%d/%u fo=%d/%u final(%#x)=%d/%u)",
          r.sztype, r.szname, r.bfstcall, r.nfstwait, r.nintv,
          std::atomic_ref<unsigned>(r.nintv_r).load(), pmon->mon.inst.load(), r.nprio,
          r.nscript_cur, r.nscript_max, r.nrestart_cur, r.nrestart_max, r.nfo_cur, r.nfo_max,
          r.naction, r.nfinal_cur, r.nfinal_max);
}

// Handed to rm_monthread_enter by rm_monitor_async, with the same pmon. Recovery is cleaned up in
// every case, before it is decided whether the process lives on.
void rm_monitor_async_cleanup(void* arg) {
    auto* pmon = static_cast<RM_MON_INFO*>(arg);
    RM_MONRSC_INFO& r = pmon->rsc;
    RMLOG(4, "start - (type=%s rsc=%s inst=%08x)", r.sztype, r.szname, pmon->mon.inst.load());
    rm_cleanup_recovery(pmon);
    const int action = rm_requested_action(pmon, 0x1000001);
    // All three conditions must hold for the process to be kept, and the end status is then not
    // set either. The next thread's check_and_start finds the pid alive and takes it over, unless
    // first_start or copy_program has ended it by then.
    if (gbrmend.load() != 0 && rm_suspend_code(action) && r.nwaystop == 1) {
        // Kept across the cluster suspend: its pid stays in the row for the next thread.
        RMLOG(4, "end - ()");
        return;
    }
    // Relies on the pid in pmon, which check_and_start refreshes from the row in each cycle it
    // runs.
    if (pmon->prc.npid > 0) {
        pmon->prc.nsig = SIGUSR1;
        rm_killproc_nochild(&pmon->prc, pmon, 10);
    }
    pmon->prc.npid = 0;
    rmres::set_monpid0(pmon);
    rm_set_endstat(pmon, true);
    RMLOG(4, "end - ()");
}

// Body of the monitor thread. After setup, each cycle waits, reads the status, checks or starts
// the process, judges its result and then, on failure, reports and recovers. A stop is noticed in
// the wait, just before the judgement or inside recovery.
void* rm_monitor_async(void* arg) {
    auto* pmon = static_cast<RM_MON_INFO*>(arg);
    RM_MONRSC_INFO& r = pmon->rsc;
    RmThread* ref = rm_monthread_enter(pmon, rm_monitor_async_cleanup);
    rm_trace_resident_start(pmon);
    const int start_inst = low16(pmon->mon.inst.load());
    pmon->prc = RM_PROC_INFO{};
    pmon->prc.nsig = SIGUSR1;
    const bool mrw = std::strcmp(r.sztype, "mrw") == 0;
    rm_set_monstat(pmon, mrw ? 65537 : 1);
    int survive = 0;
    if (r.skipactflag == 1) rm_reset_counts(pmon, &survive);
    if (mrw) {
        const int result = end_thread(pmon, ref, message_receive_cycles(pmon, start_inst));
        return reinterpret_cast<void*>(static_cast<intptr_t>(result));
    }

    State s;
    int result = RM_OK;
    rmres::Program prog;
    std::string rel;
    if (rmres::read_path(pmon, 257, &rel) != 0) {
        result = RM_NG;
        init_failed(pmon, s, 10, "Failed to get policy.");
    } else {
        // The parts are joined without a separator, so the slash between them has to come from the
        // settings or the policy text.
        const std::string file = std::string(rm_settings()->allpol.instpath) + rel;
        const std::string::size_type slash = file.rfind('/');
        // Must be built just as copy_program builds it. first_start needs this name before the
        // copy is made, because a leftover process was started from it.
        const std::string copy = std::string(rm_settings()->allpol.instpath) + r.szcpbin + "/" +
                                 (slash == std::string::npos ? file : file.substr(slash + 1));
        // Comes before the access check, so a leftover process is dealt with even when the program
        // file is gone, and before the copy, which may replace the file that process runs from.
        rmres::first_start(pmon, start_inst, r.nwaystop == 1 ? copy : file);
        if (access(file.c_str(), X_OK) != 0) {
            result = 4;
            RMLOG(1, "access() failed. (path=%s err=%d)", file.c_str(), errno);
            init_failed(pmon, s, 4, "Not exist monitor command.");
        } else if (r.nwaystop == 0) {
            prog.set(pmon, file);
        } else if (r.nwaystop == 1) {
            // Monitors of one type read the same program path and can share one copy. The lock is
            // held while an old process is ended and the file is copied, so other threads wait
            // here for that long.
            pthread_mutex_lock(&grmcpbinmtx);
            std::string made;
            if (copy_program(pmon, file, &made, s)) {
                prog.set(pmon, made);
            } else {
                result = RM_NG;
            }
            pthread_mutex_unlock(&grmcpbinmtx);
        } else {
            result = RM_NG;
            RMLOG(1, "unknown way to stop. (way=%d %s/%s)", r.nwaystop, r.sztype, r.szname);
            init_failed(pmon, s, 10, "monitor was unknown");
        }
    }
    if (s.init_ok) result = RM_OK;

    bool first = true;
    bool err_mark = false, warn_mark = false;
    bool shutdown = false;
    int dumps = 0;
    char target[32] = {};
    pmon->prc.npid = 0;
    auto failed_result = [](int v) {
        return (v >= 1 && v <= 99) || v == 200 || v == 201 || v == 202;
    };
    for (;;) {
        bool skipped = false;
        int wait = 0;
        if (first) {
            wait = first_wait(r);
        } else {
            const unsigned ratio = std::atomic_ref<unsigned>(r.nintv_r).load();
            // With nintv 30 and nintv_r 2, the wait is 60 after a failure and 2 otherwise.
            wait = static_cast<int>(failed_result(s.last) ? r.nintv * ratio : ratio);
            if (wait <= 0) wait = 1;  // never a back-to-back loop on ratio 0
        }
        if (rm_wait_monitor(pmon, wait) == RM_CANCELLED) {
            result = RM_CANCELLED;
            RMLOG(4, "interrupted. (ret=%d type=%s name=%s)", result, r.sztype, r.szname);
            break;
        }
        first = false;
        s.msg[0] = '\0';
        // Read before this cycle changes the status. The branches below compare it with the new
        // state to raise an event on a change and not on every cycle.
        rmres::read_status(pmon, s);
        bool simulate = false;
        bool to_failure = false;
        // A failed setup does not end the thread: each cycle goes straight to failure handling,
        // without a start, so recovery can still run. In skip-action mode just 99 is noted, which
        // gives the longer wait.
        if (!s.init_ok) {
            if (r.skipactflag == 1) {
                s.last = 99;
                s.may_start = false;
                continue;
            }
            to_failure = true;
        }
        if (!to_failure) {
            // Read once a cycle, so that every branch below sees the same value even if the flag
            // changes meanwhile.
            simulate = std::atomic_ref<int>(r.simulateflag).load() == 1;
            Step step = rmres::check_and_start(pmon, prog, s, false);
            if (step == Step::next_cycle) continue;
            if (step == Step::skip_or_fail && r.skipactflag == 1) continue;
            to_failure = step != Step::go_on;
        }
        if (!to_failure) {
            // In skip-action mode the process is still checked and started, but its result is not
            // judged.
            if (r.skipactflag == 1) continue;
            // A start may take a while, so a stop that came in meanwhile is caught here, before a
            // result is judged or a recovery begun.
            if (rm_test_cancel(ref) == 0) {
                result = RM_CANCELLED;
                RMLOG(4, "interrupted. (ret=%d type=%s name=%s)", result, r.sztype, r.szname);
                break;
            }
            rmres::read_result(pmon, s);
            if (simulate) {
                s.last = 201;
                rm_strcopy(s.msg, sizeof s.msg, "Monitor failed for failure verification.");
            }
            // Must follow read_result, which resets s.last. The return value is not needed, since
            // a hang replaces the result with 202 and the next line picks it up.
            if (r.healthchkflag == 1 && s.may_recover) rmres::liveness_failed(pmon, s);
            const int v = s.last;
            if (!simulate && v == 0) {
                RMLOG(8, "monitor %s successed. (type=%s result=%d actual-tick=%lu)", r.szname,
                      r.sztype, v, pmon->prc.nactualtick);
                err_mark = warn_mark = false;
                rm_reset_counts(pmon, &survive);
                rm_set_monstat(pmon, 1);
                if (s.lstat != 1) {
                    RMLOG(4, "changed normally. (type=%s rsc=%s lstat=%#x)", r.sztype, r.szname,
                          s.lstat);
                    RMEVENT(rm_normal_event(s.lstat), r.szname);
                }
            } else if (!simulate && v >= 100 && v <= 199) {
                RMLOG(8, "monitor %s warned. (type=%s result=%d lstat=%d)", r.szname, r.sztype, v,
                      s.lstat);
                // 100 is what check_and_start writes before a start. Status, events and marks stay
                // as they are until the program reports a result of its own.
                if (v == 100) {
                    RMLOG(8, "monitor %s is not ready. (type=%s result=%d)", r.szname, r.sztype, v);
                } else if (!warn_mark) {
                    rm_set_monstat(pmon, 3);
                    if (s.lstat != 3) {
                        // Must match the size of State::msg, and the next to last step below
                        // closes the text at its last byte, 127.
                        int size = 128;
                        int ret = shmrm_getdescript(nullptr, r.sztype, r.szname, s.msg, &size);
                        s.msg[127] = '\0';
                        if (ret != 0)
                            RMLOG(1, "shmrm_getdescript() failed. (type=%s rsc=%s ret=%d)",
                                  r.sztype, r.szname, ret);
                        RMLOG(2, "changed warning. (type=%s rsc=%s lstat=%#x lstat=%#x err=%s)",
                              r.sztype, r.szname, s.lstat, v, s.msg);
                        RMEVENT(rm_ev::monitor_warning, r.szname, v, s.msg);
                    }
                    // Set even when the status was already 3, so a lasting warning is handled
                    // once. A good result or a failure clears the mark and arms it again.
                    warn_mark = true;
                    err_mark = false;
                }
            } else if (simulate || (v >= 1 && v <= 99) || v == 200 || v == 202) {
                // The error mark affects just the log level here: the first failure is logged at
                // 1, repeats at 8.
                warn_mark = false;
                RMLOG(err_mark ? 8 : 1, "monitor %s failed. (type=%s result=%d actual-tick=%lu)",
                      r.szname, r.sztype, v, pmon->prc.nactualtick);
                // Needs the pid, so it must run before the pid is cleared in pmon and in the row.
                // The cleared row makes the next cycle start the program again.
                end_failed(pmon, s, &dumps);
                if (r.tonotreconfirmflag != 0 && (v == 200 || rm_listed_code(r, v))) {
                    skipped = true;
                    RMLOG(1, "monitor %s no reconfirmation.", r.szname);
                }
                pmon->prc.npid = 0;
                if (int ret = shmrm_setmonpid(r.sztype, r.szname, 0); ret != 0) {
                    s.last = 99;
                    rm_strcopy(s.msg, sizeof s.msg, "monitor was unknown");
                    RMLOG(1, "shmrm_setmonpid() failed. (ret=%d %s/%s)", ret, r.sztype, r.szname);
                    to_failure = true;
                }
            } else {
                rm_strcopy(s.msg, sizeof s.msg, "monitor was unknown");
                RMLOG(1, "monitor %s unknown. (type=%s ret=%d result=%d actual-tick=%lu)", r.szname,
                      r.sztype, 0, v, pmon->prc.nactualtick);
                // Results outside the known ranges, such as 250 or a negative value, become 99 and
                // so count as a failure below, though the process is not ended.
                s.last = 99;
            }
            if (!to_failure) {
                // Once a shutdown is seen it stays noted, and failures are no longer reported or
                // recovered. The check stands after the judgement, so a failed process has still
                // been ended.
                if (!shutdown && rm_watch_shutdown(pmon)) shutdown = true;
                if (shutdown) continue;
                const int w = s.last;
                to_failure = simulate || (w >= 1 && w <= 99) || w == 200 || w == 202;
            }
        }
        if (!to_failure) continue;
        // Failure handling.
        if (s.lstat != 257 && s.may_start) {
            rm_enter_error(pmon, pmon->act.ncuract, s.lstat, s.last, simulate, s.msg, skipped,
                           s.last == 1 ? 3 : 257, true);
            err_mark = true;
        }
        // Result 1 ends starts and recovery for the rest of this thread. It must come after the
        // report above, which needs may_start. In later cycles no process is started, and a 1
        // still in the row leads to neither a report nor a recovery.
        if (s.last == 1) s.may_start = s.may_recover = false;
        if (!s.may_recover) continue;
        if (rm_norecovery() != 0) {
            RMLOG(8, "no recovery mode.");
        } else if (skipped && r.tonotrecoveryflag != 0 && r.tonotreconfirmflag != 0) {
            // The counters and target passed to the recovery step live outside the loop, so a
            // recovery can carry on over several cycles.
            RMLOG(8, "no recover at the time of timeout. (type=%s name=%s)", r.sztype, r.szname);
        } else if (rm_recovery_step(pmon, s.lstat, &survive, target, ref) == RM_CANCELLED) {
            result = RM_CANCELLED;
            break;
        }
    }
    return reinterpret_cast<void*>(static_cast<intptr_t>(end_thread(pmon, ref, result)));
}
