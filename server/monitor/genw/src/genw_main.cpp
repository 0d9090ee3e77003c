// moxgenw: runs an administrator's script as a monitor of the resource monitor. Command
// mode runs the script once and reports its judged exit code; resident mode becomes a
// background process that starts the script once and reports, every interval, that it
// still runs. Results and descriptions go to the monitor's record in the
// resource-management segment. A stop signal only raises g_stopflag; the main flow sees
// it within 100 ms, ends the script's processes and exits 0.
#include <fcntl.h>
#include <sched.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cs_child.h"
#include "cs_text.h"
#include "genw.h"
#include "monframe.h"
#include "moxxml.h"
#include "shmrm.h"

namespace {

// Which signal asked for the stop. It is apart from g_stopflag so that genw_sigh can tell a normal
// end from an abnormal one.
volatile std::sig_atomic_t g_stopsig = 0;
// Tells release whether there is something to detach, and notice_rm whether the record can be
// written at all.
bool g_attached = false;
char g_monname[32] = "";

void tick() {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

int shmrm_init() {
    int rc = shmrm_attach();
    if (rc != 0) {
        GTRACE(1, "shmrm_attach() failed(%d).", rc);
        return GENW_ERR_ATTACH;
    }
    GTRACE(8, "shmrm_attach() success.");
    g_attached = true;
    return 0;
}

void shmrm_term() {
    if (!g_attached) return;
    if (int rc = shmrm_detach(); rc != 0)
        GTRACE(1, "shmrm_detach() failed(%d).", rc);
    else
        GTRACE(8, "shmrm_detach() success.");
    g_attached = false;
}

// The trace is closed last because both other steps still log. main and the stop path both end
// through here.
void release() {
    xml_term();
    shmrm_term();
    traceclose();
}

// The stop path: what the handler asked for, run by the main flow.
[[noreturn]] void genw_sigh() {
    const int sig = g_stopsig;
    GTRACE(8, "get signal(%d)!", sig);
    // The script's processes are ended while the trace is still open and the segment still
    // attached. The exit status is 0 for any stop signal; the signal only changes the level and
    // text of the last trace line.
    genw_kill();
    if (sig == SIGUSR1 || sig == SIGTERM)
        GTRACE(4, "normal exit.");
    else
        GTRACE(1, "abnormal exit.");
    release();
    std::exit(0);
}

// Does nothing but store two sig_atomic_t values, which is allowed in a signal handler. The number
// is stored before the flag, so a main flow that sees the flag also finds the signal.
void on_stop(int sig) {
    g_stopsig = sig;
    g_stopflag = 1;
}

void check_stop() {
    if (g_stopflag != 0) genw_sigh();
}

// Sleeps the given seconds in short steps, ending the run when a stop arrives.
void nap(int seconds) {
    // Ten steps of 100 ms make a second. The check after the loop catches a stop that came during
    // the last step, and with 0 seconds it is the only thing done.
    for (int i = 0; i < seconds * 10; ++i) {
        check_stop();
        tick();
    }
    check_stop();
}

// The stop signal is configurable under the resource monitor's own policy, and 15 is used when the
// policy or the value cannot be read. Since the handlers are inherited over fork, setting them
// before genw_daemon covers the background process too.
void genw_signal() {
    int stopsig = 15;
    if (int rc = xmllib_load_policy("rm"); rc != 0) {
        GTRACE(1, "xmllib_load_policy(%s) failed(%d).", "rm", rc);
    } else {
        int size = sizeof stopsig;
        if (xmllib_get_value("/root/rm/polling/kill", MOXXML_VALUE_INT, &stopsig, &size) != 0)
            stopsig = 15;
        if (int un = xmllib_unload_policy("rm"); un != 0)
            GTRACE(1, "xmllib_unload_policy(%s) failed(%d), ignore.", "rm", un);
    }
    for (int sig = 1; sig <= 30; ++sig) {
        struct sigaction sa {};
        sigemptyset(&sa.sa_mask);
        // This test comes first so that a stop signal of 15 gets the handler although 15 is in the
        // list below. With another stop signal configured, 15 keeps its present action.
        if (sig == stopsig || sig == SIGUSR1) {
            sa.sa_handler = on_stop;
        } else if (sig == 4 || sig == 6 || sig == 8 || sig == 9 || sig == 11 || sig == 15 ||
                   sig == 17 || sig == 19) {
            // Left as they are: 9 and 19 cannot be caught, and 4, 6, 8 and 11 report a crash or
            // abort. 17 is SIGCHLD; if it were ignored, Linux would discard the exit status of
            // children and the waits for the script would fail.
            continue;
        } else {
            sa.sa_handler = SIG_IGN;
        }
        sigaction(sig, &sa, nullptr);
    }
}

int genw_ckopt(int argc, char** argv, char* pmonname) {
    // Exactly the program name, "--monitor", "-n" and the name. The order of the two options is
    // free and their case does not matter.
    if (argc != 4) {
        GTRACE(1, "invalid option(argc=%d).", argc);
        return GENW_ERR_OPTION;
    }
    bool monitor = false;
    bool named = false;
    for (int i = 1; i < argc; ++i) {
        if (strcasecmp(argv[i], "--monitor") == 0) {
            monitor = true;
            GTRACE(8, "option    : --monitor");
        } else if (strcasecmp(argv[i], "-n") == 0) {
            if (i + 1 >= argc || argv[i + 1][0] == '-') {
                GTRACE(1, "invalid option. must be specified monname.");
                return GENW_ERR_OPTION;
            }
            // 31 characters and the NUL fill the 32 bytes that pmonname must offer and that
            // GENW_INFO::monname has.
            if (std::strlen(argv[i + 1]) > 31) {
                GTRACE(1, "invalid option. specified monname is too long.");
                return GENW_ERR_OPTION;
            }
            cs::copy_field(pmonname, 32, argv[++i]);
            named = true;
            GTRACE(8, "option    : -n %s", pmonname);
        } else {
            GTRACE(1, "invalid option.");
            return GENW_ERR_OPTION;
        }
    }
    if (!monitor) {
        GTRACE(1, "invalid option. must be specified --monitor.");
        return GENW_ERR_OPTION;
    }
    // The argument count alone does not prove that a name was given: three times "--monitor" also
    // makes four arguments.
    if (!named) {
        GTRACE(1, "invalid option. must be specified -n monname.");
        return GENW_ERR_OPTION;
    }
    return 0;
}

// result chooses the text and status is the number shown in it. The two differ when notice_rm has
// folded a status into 1: status 4 then reads "Initialize error. (status=4)". Codes without a text
// of their own share the internal error line. g_pid and g_exitcode must still hold the values of
// the failure when this is called.
std::string report_text(int result, int status, const char* monname) {
    char text[128];
    switch (result) {
        case 0:
            std::snprintf(text, sizeof text, "Success.");
            break;
        case 1:
            std::snprintf(text, sizeof text, "Initialize error. (status=%d)", status);
            break;
        case 2:
            std::snprintf(text, sizeof text, "Termination code %d was returned.", g_exitcode);
            break;
        case 3:
            std::snprintf(text, sizeof text, "User was not superuser.");
            break;
        case 4:
            std::snprintf(text, sizeof text, "Getting of config was failed.");
            break;
        case 5:
            std::snprintf(text, sizeof text, "Parameter was invalid.");
            break;
        case 6:
            std::snprintf(text, sizeof text, "Option was invalid.");
            break;
        case 7:
            std::snprintf(text, sizeof text, "Monitor Resource %s was not found.", monname);
            break;
        case 8:
            std::snprintf(text, sizeof text, "Create process failed.");
            break;
        case 9:
            std::snprintf(text, sizeof text, "Process does not exist. (pid=%d)",
                          static_cast<int>(g_pid));
            break;
        case 10:
            std::snprintf(text, sizeof text, "Process aborted. (pid=%d)", static_cast<int>(g_pid));
            break;
        case 11:
            std::snprintf(text, sizeof text, "Asynchronous process does not exist. (pid=%d)",
                          static_cast<int>(g_pid));
            break;
        case 12:
            std::snprintf(text, sizeof text, "Asynchronous process aborted. (pid=%d)",
                          static_cast<int>(g_pid));
            break;
        case 13:
            std::snprintf(text, sizeof text, "Monitor path was invalid.");
            break;
        default:
            std::snprintf(text, sizeof text, "Internal error. (status=%d)", status);
            break;
    }
    return text;
}

void notice_rm(const GENW_INFO* pinfo, int status) {
    // For a resident monitor, statuses 3 to 7 are reported as 1; main applies the same rule to the
    // exit status, so the two must be changed together. startway is 0 until the settings are read,
    // so an unknown monitor name is still reported as 7.
    const int result = pinfo->startway == 1 && status >= 3 && status <= 7 ? 1 : status;
    // The whole field, NUL-filled, as the other monitors with a fixed width store it.
    const std::string descript = monframe::description_bytes(
        report_text(result, status, pinfo->monname).c_str(), monframe::kRecordWidth);
    // When attaching failed there is no record to write to, and the outcome is left in the trace
    // alone. Failures to store are logged and do not alter the status.
    if (g_attached) {
        if (int rc = shmrm_setdescript(nullptr, g_type, pinfo->monname, descript.data(),
                                       static_cast<int>(descript.size()));
            rc != 0)
            GTRACE(1, "shmrm_setdescript() failed(%d).", rc);
        if (int rc = shmrm_setmonret(g_type, pinfo->monname, result); rc != 0)
            GTRACE(1, "shmrm_setmonret() failed(%d).", rc);
    }
    if (result == 0) {
        GTRACE(4, "monitor %s success!", pinfo->monname);
    } else {
        GTRACE(1, "monitor %s failed!(%d)", pinfo->monname[0] != '\0' ? pinfo->monname : "-",
               result);
        GTRACE(1, "msg : %s", descript.c_str());
    }
}

// The policy is loaded again here because genw_getprop has already unloaded it. Every failure is
// logged and passed over: the monitor then runs with its present scheduling.
void genw_setscheduler(const GENW_INFO* pinfo) {
    if (int rc = xmllib_load_policy(g_type); rc != 0) {
        GTRACE(1, "xmllib_load_policy(%s) failed(%d), ignore.", g_type, rc);
        return;
    }
    const std::string key =
        std::string("/root/monitor/") + g_type + "@" + pinfo->monname + "/parameters/schedpriority";
    int prio = 1;
    int size = sizeof prio;
    if (xmllib_get_value(key.c_str(), MOXXML_VALUE_INT, &prio, &size) != 0) prio = 1;
    GTRACE(8, "priority  : %d", prio);
    sched_param sp{};
    sp.sched_priority = prio;
    // Pid 0 means the calling process, which is why run calls this after genw_daemon: in resident
    // mode it must act on the background process.
    if (sched_setscheduler(0, pinfo->schedpol, &sp) != 0)
        GTRACE(1, "sched_setscheduler() failed(err:%d), ignore.", errno);
    if (int rc = xmllib_unload_policy(g_type); rc != 0)
        GTRACE(1, "xmllib_unload_policy(%s) failed(%d), ignore.", g_type, rc);
}

// The watched process once the script runs: 0, or 29 (rotation without a script pid).
int decide_watched(const GENW_INFO* pinfo, pid_t started, bool resident, int* result) {
    *result = 0;
    // With rotation the pid to watch is posted in the monitor's record and has to be polled, once
    // a second for up to timeout tries. start_script has set it to 0, so 0 means that nothing was
    // posted yet.
    if (g_logrotate != 0) {
        for (int i = 0; i < pinfo->timeout; ++i) {
            pid_t target = 0;
            int rc = shmrm_gettargetpid(g_type, pinfo->monname, &target);
            if (rc != 0) {
                GTRACE(1, "shmrm_gettargetpid() failed(ret:%d).", rc);
                break;
            }
            if (target > 0) {
                GTRACE(4, "Get target PID(%d).", static_cast<int>(target));
                g_pid = target;
                return 0;
            }
            // The script has already ended. In command mode that is no failure: result stays 0 and
            // genw_waitsync goes on to judge the exit code. A resident script is expected to stay,
            // so there it is an abort.
            if (target == -1) {
                GTRACE(resident ? 1 : 4, "script process exit.");
                g_pid = 0;
                if (resident) {
                    *result = GENW_ERR_ASYNC_ABORT;
                    prckill_noterm(g_cpid);
                    g_cpid = 0;
                }
                return 0;
            }
            nap(1);
        }
        // Reached when the tries run out and also when the record could not be read. The pids are
        // cleared after the kill so that no later step acts on them.
        GTRACE(1, "no pid(to:%d).", pinfo->timeout);
        prckill(g_cpid);
        g_pid = g_cpid = 0;
        *result = GENW_ERR_GETTARGET;
        return GENW_ERR_GETTARGET;
    }
    if (pinfo->userlog[0] != '\0') {
        pid_t child = 0;
        // With a user log and no rotation, the process to watch is the child of the started one:
        // g_pid gets the child and g_cpid the started process. When no child is found, command
        // mode still returns 0 and waits for the started process, while resident mode gives up.
        if (genw_getprccpid(started, &child) == 0) {
            GTRACE(4, "pid:%d, cpid:%d", static_cast<int>(child), static_cast<int>(started));
            g_pid = child;
            g_cpid = started;
        } else if (resident) {
            prckill(started);
            g_pid = g_cpid = 0;
            *result = GENW_ERR_ASYNC_GONE;
        }
        return 0;
    }
    GTRACE(4, "Get script PID(%d).", static_cast<int>(started));
    g_pid = started;
    g_cpid = 0;
    return 0;
}

// Waits for the started process, which is not always g_pid, and turns its end into a status. The
// first nap means that even a very short script takes about a second.
int genw_waitsync(const GENW_INFO* pinfo, pid_t pid) {
    nap(1);
    std::optional<cs::ChildResult> end;
    // A wait of zero milliseconds returns empty while the process still runs. Polling in this way,
    // and not blocking, is what lets a stop signal through. The loop itself sets no limit on the
    // script's run time.
    while (!(end = cs::wait_pid(pid, std::chrono::milliseconds(0)))) {
        check_stop();
        tick();
    }
    int status = 0;
    if (end->end == cs::ChildEnd::wait_failed) {
        GTRACE(1, "waitpid(%s,pid=%d) failed(err:%d).", pinfo->monname, static_cast<int>(pid),
               end->value);
        status = GENW_ERR_WAIT;
    } else if (end->end == cs::ChildEnd::signalled) {
        GTRACE(1, "process(%s,pid=%d) abnormal exit(err:%d).", pinfo->monname,
               static_cast<int>(pid), end->value);
        // The process that died was only the parent of the watched one, which may still be running
        // and is ended here. g_pid then takes the dead process's pid, because report_text prints
        // it.
        if (g_pid != pid) {
            prckill(g_pid);
            g_pid = pid;
        }
        status = GENW_ERR_ABORT;
    } else {
        const int code = end->value;
        GTRACE(4, "process(%s,pid=%d) exit(%d).", pinfo->monname, static_cast<int>(pid), code);
        // Gives 0 for a normal code, GENW_ERR_EXITCODE for any other, or GENW_ERR_NUMBER when the
        // list cannot be converted.
        status = genw_judge(code, pinfo->normalval);
        if (status == GENW_ERR_EXITCODE)
            GTRACE(1, "process(%s,pid=%d) failed(%d).", pinfo->monname, static_cast<int>(pid),
                   code);
        else if (status == 0)
            GTRACE(8, "process(%s,pid=%d) success(%d).", pinfo->monname, static_cast<int>(pid),
                   code);
    }
    // The started process has been waited for, so its pid must not be signalled later; the system
    // may give it to another process.
    g_cpid = 0;
    return status;
}

// Builds the command line and environment and starts the script: 0 and the started pid.
int start_script(GENW_INFO* pinfo, pid_t* started) {
    char cmdline[2048];
    if (int rc = genw_mkcmd(pinfo, cmdline); rc != 0) return rc;
    // Must come before the fork. Otherwise decide_watched could take a pid left from an earlier
    // run for the one of this script.
    if (int rc = shmrm_settargetpid(g_type, pinfo->monname, 0); rc != 0) {
        GTRACE(1, "shmrm_settargetpid() failed(ret:%d).", rc);
        return GENW_ERR_SETTARGET;
    }
    std::vector<std::string> env;
    if (!genw_mkenvblk(pinfo, &env)) {
        GTRACE(1, "make env block failed.");
        return GENW_ERR_ENVBLOCK;
    }
    GTRACE(4, "fork(%s)...", pinfo->cmdpath);
    int rc = prcfork(pinfo, cmdline, env, started);
    // A stop that arrived while the script was being started is acted on at once, whether or not
    // the start worked.
    check_stop();
    return rc;
}

int genw_monsync(GENW_INFO* pinfo) {
    pid_t started = 0;
    if (int rc = start_script(pinfo, &started); rc != 0) return rc;
    int result = 0;
    // Non-zero only when rotation brought no script pid. In every other case the started process
    // is waited for.
    if (decide_watched(pinfo, started, false, &result) != 0) return result;
    return genw_waitsync(pinfo, started);
}

// A resident monitor that has failed reports once and then stays alive without restarting the
// script. The only way out is a stop signal, through genw_sigh, with exit status 0.
[[noreturn]] void wait_for_stop(const GENW_INFO* pinfo, int result) {
    GTRACE(4, "waiting term request.");
    notice_rm(pinfo, result);
    for (;;) {
        check_stop();
        tick();
    }
}

int genw_monasync(GENW_INFO* pinfo) {
    GTRACE(4, "****** monitor start! (%s) ******", pinfo->monname);
    pid_t started = 0;
    if (int rc = start_script(pinfo, &started); rc != 0) {
        // A failed fork or environment keeps the process resident with the error on record. Other
        // start errors go back to main, which reports them and ends the process.
        if (rc == GENW_ERR_FORK || rc == GENW_ERR_ENVS) wait_for_stop(pinfo, rc);
        return rc;
    }
    int result = 0;
    // The return value is not needed, as each failure also sets result.
    decide_watched(pinfo, started, true, &result);
    if (result != 0) wait_for_stop(pinfo, result);
    for (;;) {
        // Each round renews the time of the last sign of life, sleeps for the interval and then
        // looks at the script. An end is therefore noticed up to one interval late.
        tms t{};
        if (int rc = shmrm_setmonalive(g_type, pinfo->monname, xmllib_times(&t)); rc != 0)
            GTRACE(1, "shmrm_setmonalive() failed(ret:%d).", rc);
        nap(pinfo->interval);
        // Without rotation the started process is waited for directly, which also tells how it
        // ended. With rotation the watched pid came from the record, so genw_pidw can only tell
        // whether it is still there.
        if (g_logrotate == 0) {
            std::optional<cs::ChildResult> end =
                cs::wait_pid(started, std::chrono::milliseconds(0));
            if (!end) {
                shmrm_setmonret(g_type, pinfo->monname, 0);
                continue;
            }
            if (end->end == cs::ChildEnd::wait_failed) {
                GTRACE(1, "waitpid(%s,pid=%d) failed(err:%d).", pinfo->monname,
                       static_cast<int>(started), end->value);
                result = GENW_ERR_ASYNC_ABORT;
            } else if (end->end == cs::ChildEnd::signalled) {
                GTRACE(1, "process(%s,pid=%d) abnormal exit(err:%d).", pinfo->monname,
                       static_cast<int>(started), end->value);
                // As in genw_waitsync, the child still being watched is ended and the report names
                // the process that died.
                if (g_pid != started) {
                    prckill(g_pid);
                    g_pid = started;
                }
                result = GENW_ERR_ASYNC_ABORT;
            } else {
                GTRACE(1, "process(%s,pid=%d) exit(%d).", pinfo->monname, static_cast<int>(started),
                       end->value);
                // Any exit is a failure for a script that should stay, even with code 0. The list
                // of normal codes is not consulted here.
                result = GENW_ERR_ASYNC_GONE;
            }
        } else if (genw_pidw(g_pid) == 0) {
            shmrm_setmonret(g_type, pinfo->monname, 0);
            continue;
        } else {
            result = GENW_ERR_ASYNC_ABORT;
            prckill_noterm(g_cpid);
            g_cpid = 0;
        }
        wait_for_stop(pinfo, result);
    }
}

// The first process waits for the background process's registration and exits.
int genw_daemon(const GENW_INFO* pinfo) {
    // Returns 0 in the background process only. The first process leaves through _Exit below, or
    // returns GENW_ERR_FORK when there is no second one.
    const pid_t child = fork();
    if (child < 0) {
        GTRACE(1, "fork() failed(err:%d).", errno);
        return GENW_ERR_FORK;
    }
    if (child > 0) {
        GTRACE(4, "child PID(%d).", static_cast<int>(child));
        // Up to 25 looks, a second apart. The starter gets exit status 0 as soon as a pid is
        // registered; without one the child is ended and the status is 1.
        for (int i = 0; i < 25; ++i) {
            pid_t registered = 0;
            int rc = shmrm_getmonpid(nullptr, pinfo->monname, &registered);
            if (rc != 0) {
                GTRACE(1, "shmrm_getmonpid() failed(ret:%d).", rc);
            } else if (registered > 0) {
                GTRACE(4, "Get child PID(%d).", static_cast<int>(registered));
                // _Exit skips destructors and exit handlers, so the first process leaves the
                // cleaning up to its child.
                std::_Exit(0);
            }
            sleep(1);
        }
        GTRACE(1, "shmrm_getmonpid() timeout(%d).", 25);
        prckill(child);
        std::_Exit(1);
    }
    // Puts the monitor into a session of its own, away from the starter's terminal. It cannot fail
    // for being a group leader, since the process has just been forked.
    setsid();
    // The starter's pipes must not stay open for as long as the monitor runs.
    if (int null = open("/dev/null", O_RDWR | O_CLOEXEC); null >= 0) {
        // dup2 does not pass on the close-on-exec flag, so descriptors 0 to 2 stay open on
        // /dev/null in programs started later.
        for (int fd = 0; fd <= 2; ++fd) dup2(null, fd);
        close(null);
    }
    // This is what the first process is waiting for. Errors after this point may come when the
    // starter has already seen success, so they show up in the monitor's record and not in the
    // starter's exit status.
    if (int rc = shmrm_setmonpid(g_type, pinfo->monname, getpid()); rc != 0) {
        GTRACE(1, "shmrm_setmonpid() failed(%d).", rc);
        return GENW_ERR_MONPID;
    }
    GTRACE(8, "shmrm_setmonpid() success.");
    char inst[1024] = {};
    if (xml_getval("/root/all/path", MOXXML_VALUE_STRING, inst, sizeof inst) != 0)
        return GENW_ERR_CONFIG;
    inst[sizeof inst - 1] = '\0';
    const std::string bin = std::string(inst) + "/bin";
    GTRACE(8, "binpath   : %s", bin.c_str());
    if (chdir(bin.c_str()) != 0) {
        GTRACE(1, "chdir() failed(err:%d).", errno);
        return GENW_ERR_CHDIR;
    }
    return 0;
}

// The order matters: the segment comes first so that later errors can reach the record, the name
// is needed for the lookup, and the lookup finds the type under which the settings are read. The
// first failing step's status is returned as it is, and main does the reporting and release.
int run(int argc, char** argv, GENW_INFO* info) {
    if (int rc = shmrm_init(); rc != 0) return rc;
    if (int rc = genw_ckopt(argc, argv, info->monname); rc != 0) return rc;
    cs::copy_field(g_monname, info->monname);
    if (int rc = xml_init(); rc != 0) return rc;
    if (int rc = genw_monexist(info->monname); rc != 0) return rc;
    if (geteuid() != 0) {
        GTRACE(1, "not super user(uid=%d).", static_cast<int>(geteuid()));
        return GENW_ERR_USER;
    }
    genw_signal();
    if (int rc = genw_getprop(info); rc != 0) return rc;
    if (int rc = genw_cknum(info->normalval); rc != 0) return rc;
    check_stop();
    // Start way 1 means resident and accepts asynchronous scripts only; any other start way is
    // command mode and needs sync to be exactly 1. After this block sync is therefore either 0 or
    // 1.
    if (info->startway == 1) {
        if (info->sync != 0) {
            GTRACE(1, "daemon mode not support sync type.");
            return GENW_ERR_PARAM;
        }
        if (int rc = genw_daemon(info); rc != 0) return rc;
    } else if (info->sync != 1) {
        GTRACE(1, "command mode not support async type.");
        return GENW_ERR_PARAM;
    }
    if (info->schedpol != 0) genw_setscheduler(info);
    return info->sync != 0 ? genw_monsync(info) : genw_monasync(info);
}

}  // namespace

int main(int argc, char** argv) {
    traceopen("genw");
    // Zeroed because a failure can be reported before the name or any setting has been filled in.
    GENW_INFO info{};
    int status = run(argc, argv, &info);
    // The report has to come before release, which detaches the segment and closes the trace. It
    // gets the raw status because notice_rm folds it by itself and shows the original number in
    // the text.
    notice_rm(&info, status);
    if (info.startway == 1 && status >= 3 && status <= 7) status = 1;
    release();
    return status;
}
