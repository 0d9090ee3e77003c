// The executing steps of an action run: a guarded stop of a failing process, and the
// scripts, started as children and collected at the end of the run with a time-out.
//
// A stop is sent only after the process was found to be the one analysed (same command
// line, not a zombie); the signal goes through a pidfd opened before that check, so a pid
// reused in between cannot receive it.
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <list>
#include <thread>

#include "cs_child.h"
#include "cs_run.h"
#include "sra_event_ids.h"
#include "srm.h"
#include "srm_action.h"
#include "srm_diskcap.h"
#include "srm_mon.h"

namespace {

// One started script. The entry stays in the list after the script ends; pid set to 0 is the mark
// that tells the wait loop to pass over it. act_type is the index into act_conf, from which the
// script name is read again for each message, and timout_flg turns 1 when the first deadline has
// passed and the kill was tried.
struct action_child_process {
    cs::Child child;
    pid_t pid = 0;  // 0 once finished
    time_t exec_time = 0;
    int timout_flg = 0;
    int act_type = 0;
};

// Filled by srm_act_script_exec, walked by srm_act_wait_process and emptied by
// srm_act_free_children.
std::list<action_child_process> act_childproc_top;

// Owns one descriptor and closes it on destruction; copying is barred because two owners would
// close the same number twice. A pid of 0 or below opens nothing and leaves fd_ at -1.
class Pidfd {
  public:
    explicit Pidfd(pid_t pid) : fd_(pid > 0 ? cs::open_pidfd(pid) : -1) {}
    ~Pidfd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Pidfd(const Pidfd&) = delete;
    Pidfd& operator=(const Pidfd&) = delete;
    // kill(2) on the process the descriptor was opened for, by pid where the kernel has no
    // pidfd.
    int send(pid_t pid, int sig) const {
        // Both ways return 0 or -1 with errno set, so a caller can test for ESRCH without knowing
        // which one was taken.
        if (fd_ >= 0)
            return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd_, sig, nullptr, 0));
        return ::kill(pid, sig);
    }

  private:
    int fd_;
};

void act_pause_ms(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Repeats the check without a pause and returns the last result. Only a 0 ends the loop early: the
// results -4, 0 give 0 after two looks, while -4, -4, -1 give -1.
int check_three_times(pid_t pid, const std::string& pname) {
    int r = -4;
    for (int i = 0; i < 3; ++i) {
        r = srm_act_proc_check_stat(pid, pname);
        if (r == 0) break;
    }
    return r;
}

}  // namespace

// Compares the process behind pid with the command line pname, using its entry under
// srm_proc_root. Returns 0 when it is the same, -1 when the status file cannot be opened, -2 for
// another command line, -3 for a zombie and -4 when the status could not be read in full. Callers
// treat -1 and -2 as "gone", so these values must stay distinct.
int srm_act_proc_check_stat(pid_t pid, const std::string& pname) {
    const std::string dir = srm_proc_root + "/" + std::to_string(pid);
    FILE* fp = std::fopen((dir + "/status").c_str(), "r");
    if (!fp) return -1;
    std::string state, name;
    bool collect_error = false, have_state = false, have_name = false;
    char buf[4096];
    while (!(have_state && have_name) && std::fgets(buf, sizeof buf, fp)) {
        const size_t len = std::strlen(buf);
        // fgets puts at most 4095 characters into this buffer, so a line of that length may have
        // been cut and its value cannot be relied on.
        if (len >= 4095) {
            collect_error = true;
            break;
        }
        const char* colon = std::strchr(buf, ':');
        if (!colon) continue;
        const std::string key(buf, static_cast<size_t>(colon - buf));
        const char* v = colon + 1;
        while (*v == ' ' || *v == '\t') ++v;
        // The value ends at the first blank: "State:", a tab and "Z (zombie)" give "Z", which is
        // what the zombie test below compares with.
        const size_t vl = std::strcspn(v, " \t\n");
        if (key == "State") {
            state = std::string(v, vl).substr(0, 15);
            have_state = true;
        } else if (key == "Name") {
            name = std::string(v, vl);
            have_name = true;
        }
    }
    std::fclose(fp);
    if (!have_state || !have_name) collect_error = true;
    if (collect_error) {
        lcom_putlog(SRM_TRACE, "Process resource collect error. (%s   ,pid=%d.)", pname.c_str(),
                    static_cast<int>(pid));
        return -4;
    }
    // The short name stands in when cmdline is missing or empty, as it is for kernel threads.
    std::string cmdline = name;
    if (FILE* cf = std::fopen((dir + "/cmdline").c_str(), "r")) {
        char cbuf[4096];
        const size_t n = std::fread(cbuf, 1, sizeof cbuf - 1, cf);
        std::fclose(cf);
        cbuf[n] = '\0';
        // strlen stops at the first NUL, so this measures the first argument alone. If that
        // argument fills the buffer, the short name is kept.
        if (n > 0 && std::strlen(cbuf) < 4095) {
            // The kernel separates arguments with NUL bytes. "/bin/sh", "-c" and "x" become
            // "/bin/sh -c x"; the blanks left at the end are stripped, so pname has to come
            // without them to match.
            for (size_t i = 0; i < n; ++i)
                if (cbuf[i] == '\0') cbuf[i] = ' ';
            std::string joined(cbuf, n);
            while (!joined.empty() && joined.back() == ' ') joined.pop_back();
            cmdline = joined;
        }
    }
    // Tested before the name, so a zombie gives -3 whatever its command line says.
    if (state == "Z") return -3;
    return cmdline == pname ? 0 : -2;
}

// Looks for a list entry equal to the whole command line, its first word, or the last path
// component of that word. For "/usr/sbin/foo -d" the entries "/usr/sbin/foo -d", "/usr/sbin/foo"
// and "foo" all match. The result points into action_stop_list and holds no longer than that entry
// does; nullptr means no match or an empty name.
const std::string* srm_act_proc_search_stopinfo(const std::string& pname) {
    if (pname.empty()) {
        lcom_putlog(SRM_TRACE, "Input data is NULL. [%s]", "srm_act_proc_search_stopinfo");
        return nullptr;
    }
    const std::string copy = pname.substr(0, 4096);
    const std::string first = copy.substr(0, copy.find(' '));
    const size_t slash = first.rfind('/');
    const std::string last = slash == std::string::npos ? first : first.substr(slash + 1);
    for (std::string& entry : action_stop_list) {
        const size_t nl = entry.find('\n');
        // Cuts the line end in the shared list itself, so later searches find the entry already
        // trimmed.
        if (nl != std::string::npos) entry.resize(nl);
        // The order of the three forms decides just which text is logged; the entry returned is
        // the same.
        const std::string* form = entry == pname   ? &pname
                                  : entry == first ? &first
                                  : entry == last  ? &last
                                                   : nullptr;
        if (!form) continue;
        lcom_putlog(
            SRM_TRACE,
            "It agreed to processname in stopinfo file. (PROCNAME=%s, STOPINFO PROCNAME=%s)",
            form->c_str(), entry.c_str());
        return &entry;
    }
    return nullptr;
}

// Stops the process of one failure kind: one try per setting of proc_stop_exec_flg, then the
// identity check, the list check, the signal, and a wait for the end. kind must be a valid index
// of act_conf.
void srm_act_proc_stop_process(int kind, pid_t pid, const std::string& pname) {
    const srm_act_config& c = act_conf[kind];
    if (!(c.action_mode & ACT_MODE_STOP)) return;
    if (proc_stop_exec_flg == 1) {
        lcom_putlog(SRM_TRACE,
                    "PROCESS_KILL was already executed in other resource failure (%s   ,pid=%d)",
                    pname.c_str(), static_cast<int>(pid));
        return;
    }
    // Set before the checks, so a try that ends in "already stopped" or in a refusal also uses up
    // the stop, and a second failing resource does not start another.
    proc_stop_exec_flg = 1;
    const Pidfd fd(pid);
    const int found = check_three_times(pid, pname);
    if (found != 0) {
        // A zombie (-3) or an unreadable status (-4) ends the try as well, but without the event,
        // since neither shows that the process has gone.
        if (found == -1 || found == -2) {
            lcom_putlog(4, "The process already stopped: PID = %d.", static_cast<int>(pid));
            srm_event(sra_ev::already_stopped.id, std::to_string(pid).c_str());
        }
        return;
    }
    const std::string pid_text = std::to_string(pid);
    // The same list has two meanings: with action_stop_mode 1 it names processes that must not be
    // stopped, with 0 it names the ones that may be.
    const bool listed = srm_act_proc_search_stopinfo(pname) != nullptr;
    if (action_stop_mode == 1 && listed) {
        lcom_putlog(4, "A process was not stopped because it is in notstop.conf. (%s, pid = %d)",
                    pname.c_str(), static_cast<int>(pid));
        srm_event(sra_ev::stop_refused.id, pname.c_str(), pid_text.c_str());
        return;
    }
    if (action_stop_mode == 0 && !listed) {
        lcom_putlog(4,
                    "A process was not stopped because it is not in the stop allowing "
                    "configuration file. (%s, pid = %d)",
                    pname.c_str(), static_cast<int>(pid));
        srm_event(sra_ev::stop_not_allowed.id, pname.c_str(), pid_text.c_str());
        return;
    }
    lcom_putlog(4, "A process was stopped. (%s, pid = %d)", pname.c_str(), static_cast<int>(pid));
    srm_event(sra_ev::stopping.id, pname.c_str(), pid_text.c_str());
    const std::string sig_text = std::to_string(c.signal_no);
    bool stopped = false;
    if (pid > 0) {
        fd.send(pid, c.signal_no);
        // Signal 0 delivers nothing and just tests for existence. The loop leaves at the first
        // ESRCH, or after 60 looks a second apart.
        for (int i = 0; i < 60; ++i) {
            if (fd.send(pid, 0) != 0 && errno == ESRCH) break;
            act_pause_ms(1000);
        }
        const int after = check_three_times(pid, pname);
        // The outcome is judged by a new look at the process, not by the signal call. A -1 (no
        // status file) or -2 (the pid now has another command line) counts as stopped; 0, -3 and
        // -4 count as failure.
        stopped = after == -1 || after == -2;
    }
    if (stopped) {
        lcom_putlog(SRM_ERROR, "A process was stopped. (%s, pid = %d) [SIGNAL = %d]", pname.c_str(),
                    static_cast<int>(pid), c.signal_no);
        srm_event(sra_ev::stopped.id, pname.c_str(), pid_text.c_str(), sig_text.c_str());
    } else {
        lcom_putlog(SRM_ERROR, "A process could not be stopped. (%s, pid = %d) [SIGNAL = %d]",
                    pname.c_str(), static_cast<int>(pid), c.signal_no);
        srm_event(sra_ev::stop_failed.id, pname.c_str(), pid_text.c_str(), sig_text.c_str());
    }
}

// Starts the script of one failure kind and returns without waiting for it; srm_act_wait_process
// collects it later. The result is 0 when it was started and also when there was nothing to do, -1
// when it could not be started.
int srm_act_script_exec(int kind) {
    const srm_act_config& c = act_conf[kind];
    if (g_background_mode || !(c.action_mode & ACT_MODE_SCRIPT)) return 0;
    if (c.script_name.empty()) {
        lcom_putlog(SRM_TRACE, "SCRIPT_EXEC was empty.");
        return -1;
    }
    std::string path;
    if (!srm_act_script_path(c.script_name, path, false)) return -1;
    struct stat st {};
    // Checks that the file exists before a shell is spent on it. The shell is then given
    // script_name as configured, not this path.
    if (::stat(path.c_str(), &st) != 0) {
        lcom_putlog(SRM_ERROR, "SCRIPT_EXEC was not found.(%s)", path.c_str());
        srm_event(sra_ev::script_missing.id, path.c_str());
        return -1;
    }
    // While SIGCHLD is ignored the system reaps children itself and their exit status is lost.
    // srm_act_wait_process leaves it ignored, so each start has to restore the default.
    std::signal(SIGCHLD, SIG_DFL);
    lcom_putlog(4, "A script was executed. (%s)", c.script_name.c_str());
    cs::ChildSpec spec = cs::shell_spec(c.script_name);
    spec.exec_failed_status = 255;
    // The shell forks the script: a time-out's kill must reach the group, or the script
    // runs on unwatched and acts after the state it was started for has passed.
    spec.own_process_group = true;
    int err = 0;
    bool exec_failed = false;
    std::optional<cs::Child> child = cs::Child::start(spec, &err, &exec_failed);
    if (!child) {
        const std::string no = std::to_string(err);
        if (exec_failed) {
            lcom_putlog(SRM_ERROR, "[%s] execvp(2) fail (%d)", c.script_name.c_str(), err);
            srm_event(sra_ev::script_exec_failed.id, c.script_name.c_str(), no.c_str());
        } else {
            lcom_putlog(SRM_ERROR, "[%s] fork fail (%d). Suspended.", c.script_name.c_str(), err);
            srm_event(sra_ev::script_fork_failed.id, c.script_name.c_str(), no.c_str());
        }
        return -1;
    }
    action_child_process entry;
    // The pid is copied out before the move on the next line empties the optional's Child.
    entry.pid = child->pid();
    entry.child = std::move(*child);
    // The time-out in look() counts from this moment, so every script has its own deadline.
    entry.exec_time = std::time(nullptr);
    entry.act_type = kind;
    act_childproc_top.push_back(std::move(entry));
    return 0;
}

namespace {

// The plug-in's end after a script reported a shared-memory access error.
int shared_memory_error(int code) {
    srmonitor_mon_quit();
    srmonitor_ana_quit();
    srmonitor_act_quit();
    srm_diskcap_quit();
    lcom_putlog(SRM_NOTICE, "Shared memory access error occurred. (%d)", code);
    lcom_putlog(SRM_FATAL, "Internal error occurred.");
    srm_event(sra_ev::internal_error.id);
    return 99;
}

// Looks at one active script; 99 when it reported a shared-memory access error.
int look(action_child_process& e) {
    const char* script = act_conf[e.act_type].script_name.c_str();
    const std::optional<cs::ChildResult> r = e.child.poll(true);
    if (r && r->end != cs::ChildEnd::wait_failed) {
        switch (r->end) {
            case cs::ChildEnd::exited:
                // These three exit codes are the script's report of a shared-memory access error.
                // The 99 goes up through srm_act_wait_process to its caller.
                if (r->value == 30 || r->value == 32 || r->value == 33)
                    return shared_memory_error(r->value);
                lcom_putlog(4, "Running a script finished. (%s)", script);
                lcom_putlog(SRM_TRACE, "[PID=%d, ACTTYPE=%d] waitpid(2) exit status(%d)", e.pid,
                            e.act_type, r->value);
                break;
            case cs::ChildEnd::signalled:
                lcom_putlog(SRM_NOTICE,
                            "[%s][PID=%d, ACTTYPE=%d] waitpid(2) failed (signal accept) (%d)",
                            script, e.pid, e.act_type, r->value);
                break;
            default:
                lcom_putlog(SRM_NOTICE,
                            "[%s][PID=%d, ACTTYPE=%d] waitpid(2) failed (another error) (%d)",
                            script, e.pid, e.act_type, r->wait_status);
                // A stopped script stays a child; it is left to the system.
                e.child.detach();
                break;
        }
        e.pid = 0;
        return 0;
    }
    // Reached when there is no result yet or the wait itself failed; in both cases the deadline
    // below decides.
    lcom_putlog(SRM_TRACE, "waitpid[PID=%d, ACTTYPE=%d] (ret=%d, errno=%d)", e.pid, e.act_type,
                r ? -1 : 0, r ? r->value : 0);
    if (srm_act_proc_check_stat(e.pid, script) != 0)
        lcom_putlog(SRM_TRACE, "[%s][PID=%d, ACTTYPE=%d] child process stopped.", script, e.pid,
                    e.act_type);
    const time_t now = std::time(nullptr);
    // With actionForWaitTime at 60 and a start at 1000, the kill comes at 1060 and the entry is
    // looked at for the last step from 1090 on, which leaves the killed script 30 seconds to be
    // collected.
    const time_t limit = e.exec_time + actionForWaitTime + (e.timout_flg ? 30 : 0);
    if (now < limit) return 0;
    if (e.timout_flg == 0) {
        e.timout_flg = 1;
        lcom_putlog(SRM_ERROR, "A script timed out. (%s)", script);
        srm_event(sra_ev::script_timed_out.id, script);
        if (e.pid > 0) {
            if (!e.child.kill(SIGKILL))
                lcom_putlog(SRM_NOTICE,
                            "[%s][PID=%d, ACTTYPE=%d] kill failed (ret=%d, errno=%d, SIGKILL)",
                            script, e.pid, e.act_type, -1, errno);
            else
                lcom_putlog(SRM_TRACE, "[%s][PID=%d, ACTTYPE=%d] kill succeeded (ret=%d, SIGKILL)",
                            script, e.pid, e.act_type, 0);
        }
        // Leaves pid set, so the next pass polls again and can collect the killed script.
        return 0;
    }
    lcom_putlog(SRM_NOTICE, "[%s][PID=%d, ACTTYPE=%d] Can not stopped.", script, e.pid, e.act_type);
    if (srm_act_proc_check_stat(e.pid, script) != 0) {
        lcom_putlog(SRM_TRACE, "[%s][PID=%d, ACTTYPE=%d] child process stopped (SIGKILL)", script,
                    e.pid, e.act_type);
        return 0;
    }
    lcom_putlog(SRM_ERROR, "A process could not be stopped. (%s, pid = %d) [SIGNAL = SIGKILL].",
                script, e.pid);
    srm_event(sra_ev::script_not_killed.id, script, std::to_string(e.pid).c_str());
    // Giving up: the child is let go and pid cleared, so the wait loop no longer counts it as
    // active.
    e.child.detach();
    e.pid = 0;
    return 0;
}

}  // namespace

// Polls all started scripts about once a second until none is active. Returns 0, or 99 when a
// script reported a shared-memory access error.
int srm_act_wait_process() {
    act_pause_ms(500);
    // The bound covers the time-out and the 30 seconds after the kill, with some passes to spare,
    // so the loop ends even if an entry stays active.
    for (int pass = 0; pass < actionForWaitTime + 60; ++pass) {
        bool active = false;
        for (action_child_process& e : act_childproc_top) {
            if (e.pid == 0) continue;
            if (look(e) == 99) {
                // This clears the list being walked, so e is gone afterwards and the function must
                // return without touching it.
                srm_act_free_children();
                std::signal(SIGCHLD, SIG_IGN);
                return 99;
            }
            active = active || e.pid != 0;
        }
        if (!active) break;
        act_pause_ms(1000);
    }
    std::signal(SIGCHLD, SIG_IGN);
    return 0;
}

void srm_act_free_children() {
    // Scripts still running are no longer waited for: the ignored SIGCHLD lets the system
    // reap them, where an owner would kill them.
    for (action_child_process& e : act_childproc_top)
        if (e.child.running()) e.child.detach();
    // Destroys the Child objects, so it has to come after the loop that detaches the running ones.
    act_childproc_top.clear();
}
