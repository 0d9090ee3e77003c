// Pre-action scripts of a failed monitor, the environment block scripts get (the daemon's
// environment plus eleven MOX_ variables), and the script runner and child terminator.
// Scripts start through the shared child owner: own process group, descriptors above
// stderr closed (no daemon socket may reach a user's script), exec failure 127.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "cs_child.h"
#include "cs_start.h"
#include "moxxml.h"
#include "rm.h"
#include "shmrm.h"

extern char** environ;

// ---- environment blocks: strings each ended by NUL, one more NUL after the last ----

int rm_blksize(const char* blk) {
    const char* p = blk;
    while (*p != '\0') p += std::strlen(p) + 1;
    return static_cast<int>(p - blk) + 1 + (p == blk ? 1 : 0);
}

void rm_blkcpy(char* dest, const char* src) {
    std::memcpy(dest, src, static_cast<std::size_t>(rm_blksize(src)));
}

void rm_blkstrcat(char* blk, const char* str) {
    char* end = blk;
    while (*end != '\0') end += std::strlen(end) + 1;
    std::size_t len = std::strlen(str);
    std::memcpy(end, str, len + 1);
    end[len + 1] = '\0';
}

int rm_blkstrnum(const char* blk) {
    int n = 0;
    for (const char* p = blk; *p != '\0'; p += std::strlen(p) + 1) ++n;
    return n;
}

const char* rm_blkstrhead(const char* blk) {
    return blk != nullptr && *blk != '\0' ? blk : nullptr;
}

const char* rm_blkstrnext(const char* str) {
    const char* next = str + std::strlen(str) + 1;
    return *next != '\0' ? next : nullptr;
}

char* rm_blkenvalloc() {
    std::size_t size = 2;
    for (char** e = environ; *e != nullptr; ++e) size += std::strlen(*e) + 1;
    char* blk = static_cast<char*>(std::calloc(size, 1));
    if (blk == nullptr) {
        RMLOG(1, "malloc(%d) failed(%d).", static_cast<int>(size), errno);
        return nullptr;
    }
    for (char** e = environ; *e != nullptr; ++e) rm_blkstrcat(blk, *e);
    return blk;
}

void rm_free_envblk_preact(char* blk) {
    std::free(blk);
}

int rm_alloc_envblk_preact(const char* type, const char* name, char** out, int status, int action) {
    const std::shared_ptr<const RM_SETTINGS> settings = rm_settings();
    *out = nullptr;
    const char* status_text = status == 257 || status == 258 ? "FAILURE"
                              : status == 1 || status == 2   ? "SUCCESS"
                                                             : "";
    const char* action_text = action < 0    ? ""
                              : action == 0 ? "RECOVERY"
                              : action == 1 ? "RESTART"
                              : action == 2 ? "FAILOVER"
                                            : "FINALACTION";
    int counts[3] = {0, 0, 0};
    struct {
        int (*get)(const char*, const char*, int*);
        const char* call;
    } readers[] = {{shmrm_getmonscriptcnt, "shmrm_getmonscriptcnt"},
                   {shmrm_getmonrestartcnt, "shmrm_getmonrestartcnt"},
                   {shmrm_getmonfo, "shmrm_getmonfo"}};
    for (int i = 0; i < 3; ++i) {
        int ret = readers[i].get(type, name, &counts[i]);
        if (ret != 0) {
            RMLOG(1, "%s(%s) failed(%d).", readers[i].call, name, ret);
            counts[i] = 0;
        }
        if (action == i) ++counts[i];
    }
    char* env = rm_blkenvalloc();
    if (env == nullptr) {
        RMLOG(1, "rm_blkenvalloc() failed.(mon:%s)", name);
        return RM_NG;
    }
    const std::string vars[] = {
        std::string("MOX_MONITORNAME=") + name,
        std::string("MOX_MONITORSTATUS=") + status_text,
        std::string("MOX_ACTION=") + action_text,
        "MOX_RECOVERYCOUNT=" + std::to_string(counts[0]),
        "MOX_RESTARTCOUNT=" + std::to_string(counts[1]),
        "MOX_FAILOVERCOUNT=" + std::to_string(counts[2]),
        std::string("MOX_VERSION_FULL=") + settings->allpol.szversion,
        std::string("MOX_VERSION_MAJOR=") + settings->allpol.szmajorver,
        std::string("MOX_PATH=") + settings->allpol.instpath,
        std::string("MOX_OSNAME=") + settings->allpol.osname,
        std::string("MOX_OSVER=") + settings->allpol.osversion,
    };
    std::size_t size = static_cast<std::size_t>(rm_blksize(env)) + 1;
    for (const std::string& v : vars) size += v.size() + 1;
    char* blk = static_cast<char*>(std::calloc(size, 1));
    if (blk == nullptr) {
        RMLOG(1, "malloc(%d) failed(%d).", static_cast<int>(size), errno);
        std::free(env);
        return RM_NOMEM;
    }
    rm_blkcpy(blk, env);
    for (const std::string& v : vars) rm_blkstrcat(blk, v.c_str());
    std::free(env);
    *out = blk;
    return RM_OK;
}

// ---- command line of a monitor's script ----

int rm_script_command(const char* name, const char* path, char* cmd, int size) {
    std::string text;
    if (path[0] == '/' || path[0] == '"') {
        text = path;  // the administrator's own command line
    } else {
        // One single-quoted word: the file runs and nothing in its name acts.
        std::string file =
            std::string(rm_settings()->allpol.instpath) + "scripts/monitor.s/" + name + "/" + path;
        text = "'";
        for (char c : file) text += c == '\'' ? std::string("'\\''") : std::string(1, c);
        text += "'";
    }
    if (static_cast<int>(text.size()) >= size) return RM_NG;
    std::memcpy(cmd, text.c_str(), text.size() + 1);
    return RM_OK;
}

// ---- the script runner ----

int rm_prcfork_siginit(const char* command, const char* blk, pid_t* pid, const char* arg0) {
    cs::ChildSpec spec;
    spec.path = "/bin/sh";
    spec.argv = {"/bin/sh", "-c", command};
    if (arg0 != nullptr) spec.argv.emplace_back(arg0);  // the command's $0
    spec.exec_failed_status = 127;
    spec.own_process_group = true;
    if (blk != nullptr) {
        int n = rm_blkstrnum(blk);
        if (n >= 256) {
            RMLOG(1, "too many envs(%d).", n);
            errno = ENOMEM;
            return -1;
        }
        spec.env = cs::env_from_block(blk);
    }
    cs::StartRetry retry;
    const std::shared_ptr<const RM_MYPOLICY_INFO> policy = rm_policy();
    retry.retries = policy->nomemretry > 0 ? policy->nomemretry : 10;
    retry.interval = std::chrono::milliseconds(policy->nomemintv > 0 ? policy->nomemintv : 1000);
    retry.on_failure = [](int attempt, int error, bool) {
        if (attempt == 0) {
            RMLOG(1, "fork(1st) failed(%d).", error);
        } else {
            RMLOG(1, "fork(retry:%d) failed(%d).", attempt, error);
        }
        // Only a shortage is worth waiting for.
        return error == EAGAIN || error == ENOMEM;
    };
    if (std::optional<cs::Child> child = cs::start_retrying(spec, retry)) {
        *pid = child->detach();
        RMLOG(8, "fork(%d,%s) OK", static_cast<int>(*pid), command);
        return 0;
    }
    RMLOG(1, "fork(%s) retry over(%d).", command, retry.retries);
    return -1;
}

int rm_prckill(pid_t pid) {
    auto name = [](int sig) { return sig == SIGTERM ? "SIGTERM" : "SIGKILL"; };
    cs::PidStop stop;
    stop.pid = pid;
    stop.steps = {{SIGTERM, 31, std::chrono::milliseconds(100)},
                  {SIGKILL, 31, std::chrono::milliseconds(100)}};
    const cs::StopResult end =
        cs::stop_pid(stop, [fn = __func__, pid, name](const cs::StopReport& r) {
            switch (r.event) {
                case cs::StopEvent::already_ended:
                    // Before the second step it ended under the first signal.
                    if (r.step == 0)
                        RMLOG_AS(fn, 4, "process(%d) already finished.", pid);
                    else
                        RMLOG_AS(fn, 1, "kill(%d,%s) success.", pid, "SIGTERM");
                    break;
                case cs::StopEvent::signal_failed:
                    RMLOG_AS(fn, 1, "kill(%d,%s) failed(%d).", pid, name(r.signal), r.error);
                    return false;
                case cs::StopEvent::look_failed:
                    RMLOG_AS(fn, 1, "waitpid(%d) failed(%d).", pid, r.error);
                    break;
                case cs::StopEvent::ended:
                    RMLOG_AS(fn, 1, "kill(%d,%s) success.", pid, name(r.signal));
                    break;
                case cs::StopEvent::still_running:
                    if (r.signal == SIGKILL) RMLOG_AS(fn, 8, "process(%d) not stopped.", pid);
                    break;
                default:
                    break;
            }
            return true;
        });
    const bool failed =
        end.end == cs::StopEnd::signal_failed || end.end == cs::StopEnd::wait_failed;
    return failed ? -1 : 0;
}

int rm_wait_script(pid_t pid, int timeout, const char* what) {
    std::optional<cs::ChildResult> done = cs::wait_pid(pid, std::chrono::seconds(timeout));
    if (!done) {
        RMLOG(1, " > %s process timeover", what);
        if (rm_prckill(pid) != 0) RMLOG(1, "rm_prckill failed(%#x).", -1);
        return 6;
    }
    switch (done->end) {
        case cs::ChildEnd::exited:
            if (done->value == 0) {
                RMLOG(4, " > %s OK", what);
                return RM_OK;
            }
            RMLOG(1, " > %s NG(exit=%d)", what, done->value);
            return RM_CANCELLED;
        case cs::ChildEnd::signalled:
            RMLOG(1, " > %s is aborted (exit=%#x)", what, done->wait_status);
            return RM_CANCELLED;
        default:
            RMLOG(1, "waitpid(%d) failed(%d).", pid, done->value);
            return RM_CANCELLED;
    }
}

// ---- pre-action ----

int rm_execfile_preact(const char* type, const char* name, int action) {
    int ret = xmllib_reload_config();
    if (ret != 0) RMLOG(1, "xmllib_reload_config() failed(%#x).", ret);
    char inst[1024] = {};
    if ((ret = rm_get_text("/root/all/path", inst, sizeof inst)) != 0) {
        RMLOG(1, "xmllib_get_value(%s) failed(%#x).", "/root/all/path", ret);
        return RM_CANCELLED;
    }
    const char* text = nullptr;
    const char* use = nullptr;
    if (action == 1) {
        text = "RESTART", use = "userestart";
    } else if (action == 2) {
        text = "FAILOVER", use = "usefailover";
    } else if (action >= 3) {
        text = "FINAL", use = "use";
    } else {
        RMLOG(2, "invalid action ID(%d).", action);
    }
    const std::string m =
        std::string("/root/monitor/") + type + "@" + name + "/emergency/preaction/";
    int used = 0;
    if (use != nullptr && rm_get_int((m + use).c_str(), &used) != 0) used = 0;
    if (used == 0) {
        RMLOG(8, "preaction(%d): not use.", action);
        return RM_OK;
    }
    RMEVENT(rm_ev::pre_action_started, text, name);
    int result = RM_OK;
    char path[1024] = {};
    int timeout = 5;
    char cmd[4096];
    char* blk = nullptr;
    pid_t pid = 0;
    if ((ret = rm_get_text((m + "path").c_str(), path, sizeof path)) != 0) {
        RMLOG(1, "xmllib_get_value(%s) failed(%#x).", (m + "path").c_str(), ret);
        result = RM_INVALID;
    } else if (rm_get_int((m + "timeout").c_str(), &timeout) != 0 || timeout <= 0) {
        timeout = 5;
    }
    if (result == RM_OK && path[0] == '\0') {
        RMLOG(4, "preaction: not use(path is NULL).");
    } else if (result == RM_OK) {
        if (rm_script_command(name, path, cmd, sizeof cmd) != RM_OK) {
            result = RM_INVALID;
        } else {
            RMLOG(4, " > path:%s,to:%d", cmd, timeout);
            ret = rm_alloc_envblk_preact(type, name, &blk, 257, action);
            if (ret != RM_OK) {
                RMLOG(1, "rc_gmthrd_alloc_envblk_rsc(%s,%s,%p,%d) failed(%#x).", type, name,
                      static_cast<void*>(&blk), action, ret);
                result = ret;
            }
        }
        if (result == RM_OK) {
            RMLOG(4, " > preaction(%s) starting...", text);
            if (rm_prcfork_siginit(cmd, blk, &pid) != 0) {
                RMLOG(1, "prcfork_siginit() failed(%#x).", errno);
                result = RM_CANCELLED;
            } else {
                const std::string what = std::string("preaction(") + text + ")";
                result = rm_wait_script(pid, timeout, what.c_str());
            }
        }
    }
    rm_free_envblk_preact(blk);
    if (result == RM_OK) {
        RMEVENT(rm_ev::pre_action_ended, text, name);
    } else {
        RMEVENT(rm_ev::pre_action_failed, text, name);
    }
    return result;
}
