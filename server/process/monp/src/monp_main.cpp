// moxmonp: start checks in the launcher, the fork into a keeper, and the keeping loop.
#include <signal.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cs_daemon.h"
#include "cs_launch.h"
#include "cs_logdirect.h"
#include "cs_procstr.h"
#include "cs_text.h"
#include "monp.h"
#include "moxxml.h"

monp_globals g_monp;
volatile sig_atomic_t gbmonpterm = 0;
bool gmdfilemaked = false;
pid_t gmonpppid = 0;
int gmonplaststat = 0;

namespace {

// The launcher waits for the keeper's word on its daemon's start.
cs::Launch launch;

// Tells the administrator who started the keeper (standard error, "moxmonp: " first); while
// the event daemon does not run, none of the keeper's log lines reaches a file, so the same
// line goes into the keeper's log file directly.
void tell(const std::string& text) {
    std::fprintf(stderr, "moxmonp: %s\n", text.c_str());
    if (cs_getprocid("moxevent", nullptr) != 0 || g_monp.all.instpath[0] == '\0') return;
    if (xmllib_init("monp") != MOX_XMLERR_SUCCESS) return;
    const std::string dir = cs::event_log_dir(g_monp.all.instpath);
    xmllib_term();
    cs::log_direct(dir, "monp", "moxmonp", text.c_str());
}

// The launcher's side: the keeper's word, or the time-out (the daemon is still starting
// under its keeper, as before). Ends with the start command's exit code.
[[noreturn]] void wait_for_keeper(int initto, const std::string& daemon) {
    bool ended = false;
    const std::optional<cs::LaunchWord> word = launch.wait(std::chrono::seconds(initto), &ended);
    // A keeper stopped on request before its daemon was ready ended as asked.
    if (!word ? !ended : word->kind == 'R' || word->code == 0) _exit(0);
    if (word) {
        char text[1024];
        std::snprintf(text, sizeof text,
                      "--%s: %s did not start (its last end: status %d); the keeper ended with "
                      "%d, see log/monp.log.cur and the daemon's log",
                      g_monp.param.type, daemon.c_str(), word->status, word->code);
        tell(text);
        _exit(word->code);
    }
    std::fprintf(stderr, "moxmonp: --%s: the keeper ended before %s was ready\n", g_monp.param.type,
                 daemon.c_str());
    _exit(1);
}

char lockfile[1100] = {};

struct Suffix {
    const char* type;
    const char* suffix;
};
constexpr Suffix lock_suffixes[] = {{"event", "_evt"},
                                    {"trnsv", "_trn"},
                                    {"mdagent", "_md"},
                                    {"vuvadi", "_vuvadi"},
                                    {"webalert", "_alertsync"}};

void settle_lockfile() {
    lockfile[0] = '\0';
    if (g_monp.my.lkfpath[0] == '\0') return;
    for (const Suffix& s : lock_suffixes) {
        if (std::strcmp(g_monp.param.type, s.type) == 0) {
            std::snprintf(lockfile, sizeof lockfile, "%s%s", g_monp.my.lkfpath, s.suffix);
        }
    }
}

// The end of every run, as the steps registered at start-up run it: the launcher released
// (keeper), the lock file removed, the end line, the log ended.
[[noreturn]] void monp_end(int code) {
    cs::finish(code);
}

void end_log_at_finish() {
    cs::at_finish([](int&) { monp_log_end(); });
}

void end_line_at_finish() {
    cs::at_finish([](int& code) {
        if (lockfile[0] != '\0') {
            if (access(lockfile, F_OK) != 0) {
                if (errno != ENOENT) {
                    MONPLOG(2, "access() failed. (type=%s path=%s err=%d)", g_monp.param.type,
                            lockfile, errno);
                }
            } else if (unlink(lockfile) != 0) {
                MONPLOG(1, "unlink() failed. (type=%s path=%s err=%d)", g_monp.param.type, lockfile,
                        errno);
            }
        }
        MONPLOG(4, "end - (type=%s ret=%d)", g_monp.param.type, code);
    });
}

// A keeper that ends before its daemon was ready tells the waiting launcher why.
void release_launcher_at_finish() {
    cs::at_finish([](int& code) {
        if (gbmonpterm == 0) {
            if (code != 0)
                MONPLOG(1, "%s was not started. (type=%s ret=%d stat=%d)", g_monp.kept.path,
                        g_monp.param.type, code, gmonplaststat);
            monp_tell_launcher_failed(code);
        }
    });
}

[[noreturn]] void fail_before_fork(int code, const char* what, int ret, int line) {
    std::fprintf(stderr, "%s : %s (ret=%d line=%d)\n", "monp", what, ret, line);
    cs::finish(code);
}

void become_keeper() {
    const int initto = g_monp.my.initto;
    // The daemon's readiness (SIGUSR1) is taken by the keeper's signal thread.
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    if (initto > 0) {
        sigprocmask(SIG_BLOCK, &usr1, nullptr);
    } else {
        signal(SIGUSR1, SIG_IGN);
    }
    const bool waits = initto > 0 && launch.open();
    if (initto > 0 && !waits)
        MONPLOG(1, "pipe2() failed. (type=%s errno=%d)", g_monp.param.type, errno);
    pid_t pid = fork();
    if (pid < 0) {
        MONPLOG(1, "fork() failed. (type=%s errno=%d)", g_monp.param.type, errno);
        monp_end(1);
    }
    if (pid > 0) {
        // The launcher returns once the kept daemon is ready, the keeper has ended, or the
        // time-out has passed.
        if (!waits) _exit(0);
        wait_for_keeper(initto, cs::program_name(g_monp.kept.path));
    }
    launch.become_daemon();

    setsid();
    // The launcher's caller may read its output to the end: the keeper and its daemon
    // must not hold the caller's standard streams open.
    cs::detach_standard_streams();
    for (int sig = 1; sig <= 30; ++sig) {
        switch (sig) {
            case SIGABRT:
            case SIGKILL:
            case SIGUSR1:
            case SIGSEGV:
            case SIGTERM:
            case SIGCHLD:
                break;
            default:
                signal(sig, SIG_IGN);
        }
    }
    // Before any thread of the keeper starts, so each inherits the block.
    int ret = monp_take_signals();
    if (ret != 0) {
        MONPLOG(1, "monp_take_signals() failed. (type=%s ret=%d)", g_monp.param.type, ret);
        monp_end(1);
    }

    if (g_monp.all.core == 1) {
        struct rlimit limit = {RLIM_INFINITY, RLIM_INFINITY};
        if (setrlimit(RLIMIT_CORE, &limit) != 0) {
            MONPLOG(1, "setrlimit(core) failed. (type=%s errno=%d)", g_monp.param.type, errno);
        }
    }
    if (g_monp.all.stacksize > 0) {
        struct rlimit limit {};
        getrlimit(RLIMIT_STACK, &limit);
        MONPLOG(4, "getrlimit(stacksize:cur=%d,max=%d)", static_cast<int>(limit.rlim_cur),
                static_cast<int>(limit.rlim_max));
        limit.rlim_cur = static_cast<rlim_t>(g_monp.all.stacksize);
        limit.rlim_max = RLIM_INFINITY;
        if (setrlimit(RLIMIT_STACK, &limit) != 0) {
            MONPLOG(1, "setrlimit(stacksize=%d) failed. (type=%s errno=%d)", g_monp.all.stacksize,
                    g_monp.param.type, errno);
        } else {
            MONPLOG(4, "setrlimit(stacksize=%d) OK.", g_monp.all.stacksize);
        }
    }
    std::string bindir = std::string(g_monp.all.instpath) + "bin/";
    if (chdir(bindir.c_str()) != 0)
        MONPLOG(2, "chdir(%s) failed. (errno=%d)", bindir.c_str(), errno);
    // Root daemons must not create world-writable files.
    umask(022);
    gmonpppid = getppid();
    release_launcher_at_finish();
}

void set_environment() {
    const char* type = g_monp.param.type;
    auto set = [type](const char* name, const char* value) {
        if (setenv(name, value, 1) != 0) {
            MONPLOG(1, "setenv(%s) failed. (type=%s errno=%d)", name, type, errno);
        } else {
            MONPLOG(4, "set %s -> %s (type=%s)", name, value, type);
        }
    };
    set("MALLOC_CHECK_", g_monp.all.env_malchk);
    if (g_monp.all.env_path[0] != '\0') set("PATH", g_monp.all.env_path);
    if (g_monp.all.env_lang[0] != '\0') set("LANG", g_monp.all.env_lang);
}

int recover(int action, pid_t old_pid, int& restarts, bool& again) {
    const char* type = g_monp.kept.type;
    again = false;
    switch (action) {
        case MONP_ACT_NONE:
            MONPLOG(4, "recovery is none. (type=%s pact=%d fact=%d)", type, action, action);
            return 0;
        case MONP_ACT_RESTART:
            if (g_monp.param.restime > 0 && ++restarts > g_monp.param.restime) {
                MONPLOG(1, "recovery reached maximum. (type=%s time=%d max=%d)", type, restarts,
                        g_monp.param.restime);
                return 0;
            }
            while (old_pid > 0 && (kill(old_pid, 0) == 0 || errno == EPERM)) {
                monp_pause(std::chrono::seconds(1));
            }
            again = true;
            return 0;
        default: {
            int (*function)() = action == MONP_ACT_STOP   ? monp_stop_cluster
                                : action == MONP_ACT_HALT ? monp_os_halt
                                                          : monp_os_reboot;
            int ret = function();
            if (ret != 0) {
                MONPLOG(1, "recovery failed. (type=%s act=%d ret=%d)", type, action, ret);
                return 4;
            }
            return 0;
        }
    }
}

[[noreturn]] void keep(const std::string& path, const std::vector<std::string>& argv) {
    const char* type = g_monp.kept.type;
    const int action = g_monp.param.action;
    int retries = 0;
    int restarts = 0;
    while (true) {
        // A stop requested between two runs (during a retry pause or the wait for the old
        // process) would be lost if the next start cleared it.
        if (gbmonpend != 0) {
            MONPLOG(4, "monitor term. (type=%s stat=%d path=%s act=%d)", type, -1, path.c_str(),
                    action);
            monp_end(0);
        }
        gbmonpinited = 0;
        gmdfilemaked = false;
        monp_run run;
        int ret = monp_create_process(path, argv, g_monp.param.wait, SIGUSR1, run);
        if (ret != 0) {
            MONPLOG(1, "start of processing failed. (type=%s ret=%d path=%s)", type, ret,
                    path.c_str());
            monp_event_str_int(monp_ev::ended_abnormally, type, run.status);
            monp_end(4);
        }
        if (gbmonpend != 0 && run.stop_signal) {
            // Stopped on request and ended by the stop signal: a clean end, nothing to recover.
            MONPLOG(4, "monitor term. (type=%s stat=%d path=%s act=%d)", type, run.status,
                    path.c_str(), action);
            monp_end(0);
        }
        gmonplaststat = run.status;
        if (gbmonpinited == 0) {
            if (++retries <= 3) {
                MONPLOG(2, "initialize error, retry. (type=%s stat=%d retry=%d)", type, run.status,
                        retries);
                monp_pause(std::chrono::seconds(1));
                continue;
            }
            MONPLOG(1, "initialize error. (type=%s stat=%d path=%s)", type, run.status,
                    path.c_str());
            monp_event_str_int(monp_ev::start_failed, type, run.status);
            monp_end(4);
        }
        retries = 0;
        if (gbmonpend != 0) {
            if (run.status == -1) {
                MONPLOG(1, "process %s killed. recover is %d. (stat=%d path=%s)", type, action,
                        run.status, path.c_str());
            } else {
                MONPLOG(4, "monitor term. (type=%s stat=%d path=%s act=%d)", type, run.status,
                        path.c_str(), action);
                if (run.status == 0 || action == MONP_ACT_NONE || action == MONP_ACT_RESTART) {
                    monp_end(0);
                }
            }
        } else {
            MONPLOG(1, "process %s exited. recover is %d. (stat=%d path=%s)", type, action,
                    run.status, path.c_str());
            monp_event_str_int(monp_ev::ended_abnormally, type, run.status);
            monp_start_elog();
        }
        bool again = false;
        int code = recover(action, run.pid, restarts, again);
        if (!again) monp_end(code);
        monp_event_str_int(monp_ev::restarted, type, run.status);
    }
}

}  // namespace

void monp_tell_launcher_ready() {
    cs::LaunchWord word;
    word.kind = 'R';
    launch.tell(word);
}

void monp_tell_launcher_failed(int code) {
    cs::LaunchWord word;
    word.kind = 'F';
    word.code = code;
    word.status = gmonplaststat;
    launch.tell(word);
}

// "--help" alone would otherwise be taken for a kept type named "help".
static bool print_usage(int argc, char** argv) {
    if (argc != 2 || strcasecmp(argv[1], "--help") != 0) return false;
    std::printf(
        "Usage: moxmonp --TYPE -a ACTION -r RESTARTS -w SECONDS [-o \"ARGUMENTS\"]\n"
        "  --TYPE  the daemon kept: --event, --trnsv, --mdagent, --vuvadi or --webalert\n"
        "  -a      what is done when the daemon ends (2: start it again)\n"
        "  -r      how often it is started again (0: without limit)\n"
        "  -w      seconds it gets to stop before it is killed (0: no limit)\n"
        "  -o      the daemon's own arguments\n");
    return true;
}

int main(int argc, char** argv) {
    if (print_usage(argc, argv)) return 0;
    log_init("monp", &g_monp.log, 0, 5000000, nullptr);
    end_log_at_finish();
    MONPLOG(4, "****** Start Process Monitor ******");
    if (!cs::running_as_root()) {
        int uid = static_cast<int>(getuid());
        MONPLOG(1, "permission denied. (ret=%d)", uid);
        fail_before_fork(1, "permission denied.", uid, __LINE__);
    }
    char cwd[1024] = {};
    if (getcwd(cwd, sizeof cwd) != nullptr) MONPLOG(4, "curdir -> %s", cwd);

    int ret = monp_getopt(argc, argv, g_monp.param);
    if (ret != 0) {
        MONPLOG(1, "monp_getopt() failed. (ret=%d)", ret);
        fail_before_fork(2, "invalid parameter.", ret, __LINE__);
    }
    if (int other = monp_other_keeper(g_monp.param.type); other != 0) {
        MONPLOG(1, "%s is already kept. (pid=%d)", g_monp.param.type, other);
        std::fprintf(stderr, "moxmonp: --%s is already running (keeper pid %d)\n",
                     g_monp.param.type, other);
        cs::finish(4);
    }
    ret = monp_getconfig();
    if (ret != 0) {
        MONPLOG(1, "monp_getconfig() failed. (type=%s ret=%d)", g_monp.param.type, ret);
        fail_before_fork(1, "monp_getconfig() failed.", ret, __LINE__);
    }
    settle_lockfile();
    end_line_at_finish();
    if (g_monp.config_unreadable) {
        // Its daemon would end at each start on the configuration, with no one told.
        MONPLOG(1, "mox.conf cannot be read: %s is not started. (type=%s)", g_monp.kept.path,
                g_monp.param.type);
        tell(g_monp.config_why);
        tell(std::string("--") + g_monp.param.type + " is not started: mend mox.conf first");
        monp_end(15);
    }

    const char* type = g_monp.param.type;
    if (g_monp.all.dummyconf != 0 && std::strcmp(type, "webalert") == 0) {
        MONPLOG(4, "dummyconf detected. monp exiting gracefully.");
        monp_end(0);
    }
    if ((std::strcmp(type, "vuvadi") == 0 || std::strcmp(type, "webalert") == 0) &&
        g_monp.kept.useflag == 0) {
        MONPLOG(4, "%s service is disabled.", type);
        monp_end(0);
    }

    std::string bindir = std::string(g_monp.all.instpath) + "bin";
    if (chdir(bindir.c_str()) != 0)
        MONPLOG(2, "chdir(%s) failed. (errno=%d)", bindir.c_str(), errno);
    monp_log_end();
    log_init("monp", &g_monp.log, g_monp.my.loglevel, g_monp.my.logsize, nullptr);

    become_keeper();
    set_environment();
    std::string path = std::string(g_monp.all.instpath) + g_monp.kept.path;
    std::vector<std::string> daemon_argv = {std::string(cs::program_name(path))};
    for (std::string& token : monp_split_param(g_monp.param.param, type)) {
        daemon_argv.push_back(std::move(token));
    }
    MONPLOG(4, "path=%s bin=%s", path.c_str(), daemon_argv[0].c_str());
    monp_md_delete();
    cs::release_start_up_pages();
    keep(path, daemon_argv);
}
