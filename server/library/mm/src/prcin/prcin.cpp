// The monitor scripts' settings, environment blocks, start and forced end.
//
// The settings are read once, by prcin_init in the resource monitor; the child process
// inherits them. A script runs as "/bin/sh -c LINE" through cs::Child: signals back to
// their defaults, only descriptors 0-2 passed on (a script must keep no trap port, API
// socket or outside-library handle), a process group of its own, and only async-signal-safe
// calls between the fork and the exec of a threaded process.
#include "prcin.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cs_child.h"
#include "cs_run.h"
#include "cs_start.h"
#include "cs_text.h"
#include "moxipc.h"
#include "moxxml.h"
#include "shmrm.h"

extern char** environ;

PRCIN_POLICY_INFO gprcinpol;
LOGLIB_OBJ* gpprcinlog = nullptr;

#define PRCLOG(level, ...) \
    log_write(gpprcinlog, (level), 0, __FILE__, __LINE__, __func__, __VA_ARGS__)
// For lines written from a lambda, under the name of the function it serves.
#define PRCLOG_AS(func, level, ...) \
    log_write(gpprcinlog, (level), 0, __FILE__, __LINE__, (func), __VA_ARGS__)

namespace {

// First line of a command's output without its line end, at most `room` - 1 characters;
// false when the command could not start or gave no line. Its end is logged by the caller.
bool first_line(const char* cmdline, bool merged, char* out, std::size_t room,
                cs::ChildResult* result) {
    cs::RunIo io;
    io.merged = merged;
    io.max_output = 511;
    cs::CapturedRun run = cs::run_captured(cs::shell_spec(cmdline), std::chrono::seconds(30), io);
    cs::for_each_line(run.error, [&](std::string_view line) {
        PRCLOG(4, "%s said: %.*s", cmdline, static_cast<int>(line.size()), line.data());
    });
    *result = run.result;
    if (run.result.end == cs::ChildEnd::not_started) return false;
    std::string line = run.output.substr(0, run.output.find('\n'));
    if (run.output.empty()) return false;
    if (!cs::copy_field(out, room, line)) PRCLOG(8, "line cut to %zu.(%s)", room - 1, line.c_str());
    return true;
}

}  // namespace

int prcin_init(LOGLIB_OBJ* log) {
    gpprcinlog = log;
    std::memset(&gprcinpol, 0, sizeof gprcinpol);
    if (prcin_getpolicy() != 0) {
        gpprcinlog = nullptr;
        return 1;
    }
    return 0;
}

int prcin_term(void) {
    gpprcinlog = nullptr;
    return 0;
}

int prcin_getpolicy(void) {
    PRCLOG(8, "start - ()");
    int ret = xmllib_load_config();
    if (ret != 0) {
        PRCLOG(1, "xmllib_load_config() failed.(ret=%#x)", ret);
        PRCLOG(1, "end - (ret=%d)", 1);
        return 1;
    }
    ret = xmllib_load_policy("all");
    if (ret != 0) {
        PRCLOG(1, "xmllib_load_policy() failed.(ret=%#x type=%s)", ret, "all");
        if ((ret = xmllib_unload_config()) != 0)
            PRCLOG(1, "xmllib_unload_config() failed(ret:%d)", ret);
        PRCLOG(1, "end - (ret=%d)", 1);
        return 1;
    }
    int result = 0;
    char path[1024] = {};
    int size = sizeof path;
    ret = xmllib_get_value("/root/all/path", MOXXML_VALUE_STRING, path, &size);
    if (ret != 0) {
        PRCLOG(1, "xmllib_get_value() failed. (ret=%#x key=%s size=%d)", ret, "/root/all/path",
               size);
        result = 1;
    } else {
        std::snprintf(gprcinpol.instpath, sizeof gprcinpol.instpath, "%.1022s/", path);
        size = sizeof gprcinpol.szversion;
        ret =
            xmllib_get_value("/root/all/version", MOXXML_VALUE_STRING, gprcinpol.szversion, &size);
        if (ret != 0) {
            PRCLOG(1, "xmllib_get_value() failed. (ret=%#x key=%s size=%d)", ret,
                   "/root/all/version", size);
            result = 1;
        }
    }
    if (result == 0) {
        gprcinpol.szversion[sizeof gprcinpol.szversion - 1] = '\0';
        if (const char* dot = std::strchr(gprcinpol.szversion, '.')) {
            std::memcpy(gprcinpol.szmajorver, gprcinpol.szversion,
                        static_cast<std::size_t>(dot - gprcinpol.szversion));
        }
        cs::ChildResult end;
        if (!first_line("lsb_release -d -s 2>&1", true, gprcinpol.osname, sizeof gprcinpol.osname,
                        &end)) {
            if (end.end == cs::ChildEnd::not_started) {
                PRCLOG(2, "popen(OS name) failed(errno:%d)->use(Linux)", end.value);
            } else {
                PRCLOG(2, "fgets(OS name) failed(errno:%d)->use(Linux)", 0);
            }
            cs::copy_field(gprcinpol.osname, "Linux");
        }
        if (end.end == cs::ChildEnd::signalled || end.end == cs::ChildEnd::timed_out) {
            PRCLOG(2, "Command(OS name) failed. (ret=%d)", end.wait_status);
        } else if (end.end == cs::ChildEnd::exited && end.value != 0) {
            PRCLOG(2, "Command(OS name) error. (ret=%d)", end.wait_status);
        }
        if (!first_line("lsb_release -sr", false, gprcinpol.osversion, sizeof gprcinpol.osversion,
                        &end)) {
            if (end.end == cs::ChildEnd::not_started) {
                PRCLOG(2, "popen(OS ver) failed. (errno:%d)", end.value);
            } else {
                PRCLOG(2, "fgets(OS ver) failed. (errno=%d)", 0);
            }
            gprcinpol.osversion[0] = '\0';
        }
        if (end.end == cs::ChildEnd::signalled || end.end == cs::ChildEnd::timed_out ||
            (end.end == cs::ChildEnd::exited && end.value != 0)) {
            PRCLOG(2, "Command(OS ver) failed. (ret=%d)", end.wait_status);
        }
        PRCLOG(8, "instpath  -> %s", gprcinpol.instpath);
        PRCLOG(8, "version   -> %s", gprcinpol.szversion);
        PRCLOG(8, "ver-major -> %s", gprcinpol.szmajorver);
        PRCLOG(8, "OS name   -> %s", gprcinpol.osname);
        PRCLOG(8, "OS ver    -> %s", gprcinpol.osversion);
    }
    if ((ret = xmllib_unload_policy("all")) != 0)
        PRCLOG(1, "xmllib_unload_policy(all) failed(ret:%d)", ret);
    if ((ret = xmllib_unload_config()) != 0)
        PRCLOG(1, "xmllib_unload_config() failed(ret:%d)", ret);
    PRCLOG(result == 0 ? 8 : 1, "end - (ret=%d)", result);
    return result;
}

// ---- string blocks ----

int prcin_blksize(const char* blk) {
    if (blk[0] == '\0' && blk[1] == '\0') return 2;
    const char* p = blk;
    while (!(p[0] == '\0' && p[1] == '\0')) ++p;
    return static_cast<int>(p - blk) + 2;
}

void prcin_blkcpy(char* to, const char* from) {
    std::memcpy(to, from, static_cast<std::size_t>(prcin_blksize(from)));
}

void prcin_blkstrcat(char* blk, const char* str) {
    char* end = blk + prcin_blksize(blk) - 2;  // where the final NUL pair begins
    if (end != blk) ++end;                     // behind the last string's own NUL
    const std::size_t n = std::strlen(str);
    std::memcpy(end, str, n + 1);
    end[n + 1] = '\0';
}

int prcin_blkstrnum(const char* blk) {
    int n = 0;
    for (const char* s = prcin_blkstrhead(blk); s != nullptr; s = prcin_blkstrnext(s)) ++n;
    return n;
}

const char* prcin_blkstrhead(const char* blk) {
    return blk[0] == '\0' ? nullptr : blk;
}

const char* prcin_blkstrnext(const char* str) {
    const char* next = str + std::strlen(str) + 1;
    return next[0] == '\0' ? nullptr : next;
}

char* prcin_blkenvalloc(void) {
    std::size_t size = 2;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) size += std::strlen(*e) + 1;
    char* blk = static_cast<char*>(std::calloc(size, 1));
    if (blk == nullptr) {
        PRCLOG(1, "malloc(%d) failed(%d).", static_cast<int>(size), errno);
        return nullptr;
    }
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        if (**e != '\0') prcin_blkstrcat(blk, *e);
    }
    return blk;
}

void prcin_free_envblk(char* blk) {
    std::free(blk);
}

int prcin_alloc_mon_envblk(const char* type, const char* name, const char* action, int status,
                           char** out) {
    *out = nullptr;
    const char* status_text = "";
    if (status == 1 || status == 2) status_text = "SUCCESS";
    if (status == 257 || status == 258) status_text = "FAILURE";
    int counts[3] = {0, 0, 0};
    int ret;
    if ((ret = shmrm_getmonscriptcnt(type, name, &counts[0])) != 0) {
        PRCLOG(1, "shmrm_getmonscriptcnt(%s) failed(%d).", name, ret);
        counts[0] = 0;
    }
    if ((ret = shmrm_getmonrestartcnt(type, name, &counts[1])) != 0) {
        PRCLOG(1, "shmrm_getmonrestartcnt(%s) failed(%d).", name, ret);
        counts[1] = 0;
    }
    if ((ret = shmrm_getmonfo(type, name, &counts[2])) != 0) {
        PRCLOG(1, "shmrm_getmonfo(%s) failed(%d).", name, ret);
        counts[2] = 0;
    }
    if (std::strcmp(action, "RECOVERY") == 0) ++counts[0];
    if (std::strcmp(action, "RESTART") == 0) ++counts[1];
    if (std::strcmp(action, "FAILOVER") == 0) ++counts[2];
    char* env = prcin_blkenvalloc();
    if (env == nullptr) {
        PRCLOG(1, "prcin_blkenvalloc() failed.(mon:%s)", name);
        return 1;
    }
    const std::string vars[] = {
        std::string("MOX_MONITORNAME=") + name,
        std::string("MOX_MONITORSTATUS=") + status_text,
        std::string("MOX_ACTION=") + action,
        "MOX_RECOVERYCOUNT=" + std::to_string(counts[0]),
        "MOX_RESTARTCOUNT=" + std::to_string(counts[1]),
        "MOX_FAILOVERCOUNT=" + std::to_string(counts[2]),
        std::string("MOX_VERSION_FULL=") + gprcinpol.szversion,
        std::string("MOX_VERSION_MAJOR=") + gprcinpol.szmajorver,
        std::string("MOX_PATH=") + gprcinpol.instpath,
        std::string("MOX_OSNAME=") + gprcinpol.osname,
        std::string("MOX_OSVER=") + gprcinpol.osversion,
    };
    std::size_t size = static_cast<std::size_t>(prcin_blksize(env)) + 1;
    for (const std::string& v : vars) size += v.size() + 1;
    char* blk = static_cast<char*>(std::calloc(size, 1));
    if (blk == nullptr) {
        PRCLOG(1, "malloc(%d) failed(%d).", static_cast<int>(size), errno);
        std::free(env);
        return 2;
    }
    prcin_blkcpy(blk, env);
    for (const std::string& v : vars) prcin_blkstrcat(blk, v.c_str());
    std::free(env);
    *out = blk;
    return 0;
}

// ---- start and end ----

int prcin_fork_siginit(const char* cmdline, const char* blk, pid_t* pid) {
    cs::ChildSpec spec;
    spec.path = "/bin/sh";
    spec.argv = {"/bin/sh", "-c", cmdline};
    spec.exec_failed_status = 127;
    spec.own_process_group = true;
    if (blk != nullptr) {
        const int n = prcin_blkstrnum(blk);
        if (n >= 256) {
            PRCLOG(1, "too many envs(%d).", n);
            errno = ENOMEM;
            return -1;
        }
        spec.env = cs::env_from_block(blk);
    }
    int error = 0;
    // A shell that cannot be executed is a failed start here, as a failed fork is: the
    // caller reports both the same way.
    std::optional<cs::Child> child = cs::Child::start(spec, &error);
    if (!child) {
        PRCLOG(1, "fork(%s) failed(%d).", cmdline, error);
        errno = error;
        return -1;
    }
    *pid = child->detach();
    PRCLOG(4, "fork(%d,%s) OK", static_cast<int>(*pid), cmdline);
    return 0;
}

namespace {

// Whether the script has ended: its shell reaped (once) and nothing of its process group
// left. "/bin/sh -c" runs the script file as a child of its own, so the shell alone may
// end while the script it started goes on.
bool script_gone(pid_t pid, bool* reaped, bool* failed) {
    if (!*reaped) {
        int status = 0;
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r < 0) {
            PRCLOG(1, "waitpid(%d) failed(%d).", static_cast<int>(pid), errno);
            *failed = true;
            return false;
        }
        if (r == pid) *reaped = true;
    }
    return *reaped && kill(-pid, 0) != 0 && errno == ESRCH;
}

}  // namespace

int prcin_kill(pid_t pid) {
    // The script runs in a process group of its own: the signals go to all of it, and it
    // has ended only once nothing of the group is left.
    bool reaped = false;
    bool failed = false;
    cs::PidStop stop;
    stop.pid = pid;
    stop.group = true;
    stop.look_before_steps = false;
    // A failed wait ends the ladder as an end would; `failed` tells the two apart.
    stop.ended = [&] { return script_gone(pid, &reaped, &failed) || failed; };
    // A killed process ends at once, but its exit can take a moment to show.
    stop.steps = {{SIGTERM, 4, std::chrono::seconds(1)},
                  {SIGKILL, 100, std::chrono::milliseconds(10)}};
    const cs::StopResult end = cs::stop_pid(stop, [fn = __func__, pid,
                                                   &failed](const cs::StopReport& r) {
        const char* name = r.signal == SIGTERM ? "SIGTERM" : "SIGKILL";
        switch (r.event) {
            case cs::StopEvent::signal_failed:
                if (r.signal == SIGKILL && r.error == ESRCH) return true;
                PRCLOG_AS(fn, 1, "kill(%d,%s) failed(%d).", static_cast<int>(pid), name, r.error);
                return false;
            case cs::StopEvent::ended:
                if (!failed) PRCLOG_AS(fn, 1, "kill(%d,%s) success.", static_cast<int>(pid), name);
                break;
            default:
                break;
        }
        return true;
    });
    if (end.end == cs::StopEnd::ended) return failed ? -1 : 0;
    if (end.end == cs::StopEnd::not_stopped)
        PRCLOG(1, "process(%d) not stopped.", static_cast<int>(pid));
    return -1;
}
