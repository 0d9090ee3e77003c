// moxgenw's script handling: the command line and environment the script gets, its start,
// finding it below a shell or the rotation command, and ending processes with bounded
// waits.
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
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
#include "moxxml.h"

namespace {

bool is_number(const std::string& s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

// The text of /proc/PID/stat, or nothing.
bool read_stat(pid_t pid, std::string* text) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        GTRACE(1, "open(%s) failed(err:%d).", path, errno);
        return false;
    }
    char buf[1024];
    ssize_t n = read(fd, buf, sizeof buf - 1);
    const int err = errno;
    close(fd);
    if (n <= 0) {
        GTRACE(1, "read(%s) failed(err:%d).", path, err);
        return false;
    }
    text->assign(buf, static_cast<size_t>(n));
    return true;
}

// The parent id field: after the last ")" of the name, since a name may hold blanks.
bool parent_of(const std::string& stat, pid_t* ppid) {
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return false;
    char state = 0;
    int parent = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) != 2) return false;
    *ppid = parent;
    return true;
}

bool is_file_ok(const std::string& file, const char* whole) {
    struct stat st {};
    if (stat(file.c_str(), &st) != 0) {
        GTRACE(1, "stat(%s) failed(err:%d).", file.c_str(), errno);
        return false;
    }
    if (S_ISDIR(st.st_mode)) {
        GTRACE(1, "path(%s) is not file.", whole);
        return false;
    }
    return true;
}

// One look without waiting: 0 while pid runs, pid once reaped, -1 when it is no child of ours.
pid_t look(pid_t pid) {
    std::optional<cs::ChildResult> end = cs::wait_pid(pid, std::chrono::milliseconds(0));
    if (!end) return 0;
    if (end->end != cs::ChildEnd::wait_failed) return pid;
    errno = end->value;
    return -1;
}

// As look(pid); for a pid that is no child of ours, the look at its parent instead.
pid_t prcchk(pid_t pid) {
    if (pid <= 0) return -1;
    if (pid_t rc = look(pid); rc >= 0) return rc;
    pid_t parent = 0;
    if (genw_getprcppid(pid, &parent) != 0 || parent <= 1) return -1;
    return look(parent);
}

// The stop ladder of the script runner: each step's signal (none when `first` is 0), then
// up to g_stopto one-second waits; `first_wait` picks the line an end in the first step
// gets. `shown` is what the signal lines name (the negated group when the group is signalled).
// A pid that is not our child ends the ladder once its second has passed: the signal already
// sent is all we do. The lines keep the function fields they have always carried.
void stop_script(pid_t pid, pid_t shown, int first, bool first_wait) {
    cs::PidStop stop;
    stop.pid = pid;
    stop.group = shown != pid;
    stop.look_before_steps = false;
    stop.failed_look_waits = true;
    stop.steps = {{first, g_stopto, std::chrono::seconds(1)},
                  {SIGKILL, g_stopto, std::chrono::seconds(1)}};
    cs::stop_pid(stop, [&](const cs::StopReport& r) {
        const char* name = r.signal == SIGTERM ? "SIGTERM" : "SIGKILL";
        switch (r.event) {
            case cs::StopEvent::signal_sent:
                GTRACE_AS("send", 4, "kill(%d, %s) success.", static_cast<int>(shown), name);
                break;
            case cs::StopEvent::signal_failed:
                GTRACE_AS("send", 1, "kill(%d, %s) failed(err:%d).", static_cast<int>(shown), name,
                          r.error);
                break;
            case cs::StopEvent::look_failed:
                GTRACE_AS("reap_within", 1, "waitpid(pid=%d) failed(err:%d).",
                          static_cast<int>(pid), r.error);
                break;
            case cs::StopEvent::ended:
                if (r.step == 0 && first_wait)
                    GTRACE_AS("reap_within", 4, "waitpid(pid=%d) success.", static_cast<int>(pid));
                else
                    GTRACE_AS("reap_within", 4, "exit wait child process(pid=%d).",
                              static_cast<int>(pid));
                break;
            case cs::StopEvent::step_passed:
                if (r.step == 0 && first == SIGTERM)
                    GTRACE_AS("prckill", 1, "kill(%d, SIGTERM) timeout!", static_cast<int>(pid));
                else if (r.step == 0)
                    GTRACE_AS("prckill_noterm", 1, "wait(pid=%d) timeout!", static_cast<int>(pid));
                break;
            default:
                break;
        }
        return true;
    });
}

}  // namespace

int genw_mkcmd(GENW_INFO* pinfo, char* pcmdline) {
    int size = sizeof g_clsinfo.instpath;
    if (int rc = xmllib_get_value("/root/all/path", MOXXML_VALUE_STRING, g_clsinfo.instpath, &size);
        rc != 0) {
        GTRACE(1, "xml_getval(%s) failed (ret:%d).", "/root/all/path", rc);
        return GENW_ERR_CONFIG;
    }
    g_clsinfo.instpath[sizeof g_clsinfo.instpath - 1] = '\0';
    std::string text = pinfo->path;
    if (!(text[0] == '/' || (text[0] == '"' && text[1] == '/'))) {
        text = std::string("\"") + g_clsinfo.instpath + "/scripts/monitor.s/" + pinfo->monname +
               "/" + pinfo->path + "\"";
        if (text.size() > 1023) {
            GTRACE(1, "script text over 1023 characters(%s).", pinfo->path);
            return GENW_ERR_PARAM;
        }
        cs::copy_field(pinfo->path, text.c_str());
    }
    const bool quoted = text[0] == '"';
    const size_t first = text.find('/');
    if (first == std::string::npos) {
        GTRACE(1, "invalid path(%s).", text.c_str());
        return GENW_ERR_PATH;
    }
    size_t end = first;
    bool closing = false;
    for (; end < text.size(); ++end) {
        if (!quoted && text[end] == ' ') break;
        if (text[end] == '"') {
            closing = true;
            if (quoted) break;
        }
    }
    if (quoted != closing) {
        GTRACE(1, "invalid path(%s).", text.c_str());
        return GENW_ERR_PATH;
    }
    const std::string file = text.substr(first, end - first);
    GTRACE(8, "cmdpath   : %s", file.c_str());
    if (!is_file_ok(file, text.c_str())) return GENW_ERR_PATH;
    cs::copy_field(pinfo->cmdpath, file.c_str());
    std::string cmdline;
    if (g_logrotate != 0) {
        cmdline = std::string(g_clsinfo.instpath) + "/bin/" + pinfo->rotatecmd;
        if (!is_file_ok(cmdline, cmdline.c_str())) return GENW_ERR_PATH;
    } else {
        if (pinfo->params[0] != '\0' && pinfo->ocf == 0) text += pinfo->params;
        if (text.size() > 1023) {
            GTRACE(1, "script text over 1023 characters(%s).", text.c_str());
            return GENW_ERR_PARAM;
        }
        cmdline = text;
        if (pinfo->userlog[0] != '\0')
            cmdline += std::string(" >> \"") + pinfo->userlog + "\" 2>&1";
    }
    if (cmdline.size() > 2047) {
        GTRACE(1, "command line over 2047 characters(%s).", cmdline.c_str());
        return GENW_ERR_PARAM;
    }
    cs::copy_field(pcmdline, 2048, cmdline);
    return 0;
}

bool genw_mkenvblk(const GENW_INFO* pinfo, std::vector<std::string>* env) {
    std::string dir = pinfo->cmdpath;
    const size_t slash = dir.rfind('/');
    dir = slash == 0 ? "/" : dir.substr(0, slash);
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        std::string entry = *e;
        if (strncasecmp(entry.c_str(), "PATH=", 5) == 0)
            entry = "PATH=" + dir + ":" + entry.substr(5);
        env->push_back(entry);
    }
    if (pinfo->ocf != 0) {
        env->push_back(std::string("OCF_ROOT=") + pinfo->ocfroot);
        env->push_back("OCF_CHECK_LEVEL=" + std::to_string(pinfo->ocfchklv));
        for (const std::string& p : pinfo->ocfparams)
            if (p.rfind("OCF_RESKEY_checklevel=", 0) != 0) env->push_back(p);
    }
    env->push_back(std::string("MOX_RESOURCENAME=") + pinfo->monname);
    env->push_back(std::string("MOX_VERSION_FULL=") + g_clsinfo.clsversion);
    env->push_back(std::string("MOX_VERSION_MAJOR=") + g_clsinfo.clsvermajor);
    env->push_back(std::string("MOX_PATH=") + g_clsinfo.instpath);
    env->push_back(std::string("MOX_OSNAME=") + g_clsinfo.osname);
    env->push_back(std::string("MOX_OSVER=") + g_clsinfo.osversion);
    return true;
}

int prcfork(const GENW_INFO* pinfo, const char* cmdline, const std::vector<std::string>& env,
            pid_t* pid) {
    pid_t& slot = g_logrotate != 0 ? g_cpid : g_pid;
    cs::ChildSpec spec;
    if (g_logrotate != 0) {
        spec.path = cmdline;
        spec.argv = {cmdline, "--mon", "genw", pinfo->monname, pinfo->path};
        GTRACE(8, "cmdline=%s %s %s %s %s", cmdline, "--mon", "genw", pinfo->monname, pinfo->path);
    } else {
        spec.path = "/bin/sh";
        spec.argv = {"/bin/sh", "-c", cmdline};
    }
    if (env.size() > 255) {
        GTRACE(1, "too many envs(%d).", static_cast<int>(env.size()));
        return GENW_ERR_ENVS;
    }
    spec.env = env;
    spec.own_process_group = true;
    spec.exec_failed_status = 255;
    if (g_stopflag != 0) return 0;
    int err = 0;
    auto child = cs::Child::start(spec, &err);
    if (!child) {
        GTRACE(1, "fork() failed(err:%d).", err);
        return GENW_ERR_FORK;
    }
    // From here on the process is waited for by its id, as every other process is.
    slot = child->detach();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    *pid = slot;
    return 0;
}

int genw_getprccpid(pid_t pid, pid_t* cpid) {
    dirent** list = nullptr;
    int n = scandir("/proc", &list, nullptr, alphasort);
    if (n < 0) {
        GTRACE(1, "scandir() failed(err:%d).", errno);
        return GENW_ERR_PROCLIST;
    }
    bool found = false;
    for (int i = 0; i < n; ++i) {
        const std::string name = list[i]->d_name;
        if (!found && is_number(name) && std::stol(name) != pid) {
            std::string stat;
            pid_t parent = 0;
            if (read_stat(static_cast<pid_t>(std::stol(name)), &stat) && parent_of(stat, &parent) &&
                parent == pid) {
                *cpid = static_cast<pid_t>(std::stol(name));
                found = true;
            }
        }
        free(list[i]);
    }
    free(list);
    if (found) return 0;
    GTRACE(2, "ppid(%d) not found.", static_cast<int>(pid));
    return GENW_ERR_NOPROCESS;
}

int genw_getprcppid(pid_t pid, pid_t* ppid) {
    std::string stat;
    if (!read_stat(pid, &stat)) return GENW_ERR_PPID;
    if (!parent_of(stat, ppid)) {
        GTRACE(1, "can't get ppid(%s).", stat.c_str());
        return GENW_ERR_PPID;
    }
    return 0;
}

int genw_pidw(pid_t pid) {
    if (kill(pid, 0) == 0) {
        GTRACE(4, "pid %d:alive", static_cast<int>(pid));
        return 0;
    }
    if (errno == ESRCH)
        GTRACE(2, "process(%d) not found.", static_cast<int>(pid));
    else
        GTRACE(1, "kill(%d) failed(err:%d).", static_cast<int>(pid), errno);
    return GENW_ERR_NOPROCESS;
}

void prckill(pid_t pid) {
    if (pid <= 0) return;
    const pid_t chk = prcchk(pid);
    if (chk < 0) {
        GTRACE(1, "invalid pid(%d), not kill.", static_cast<int>(pid));
        return;
    }
    if (chk == pid) {
        GTRACE(4, "pid(%d) is already waited, skipping prckill().", static_cast<int>(pid));
        return;
    }
    // The started child leads its own process group: the script's own children end too.
    const pid_t target = getpgid(pid) == pid ? -pid : pid;
    stop_script(pid, target, SIGTERM, true);
}

void prckill_noterm(pid_t pid) {
    if (pid <= 1 || genw_pidw(pid) != 0) return;
    stop_script(pid, pid, 0, false);
}

void genw_kill() {
    GTRACE(4, "g_pid=%d g_cpid=%d", static_cast<int>(g_pid), static_cast<int>(g_cpid));
    if (g_logrotate != 0) {
        if (g_cpid > 0) {
            GTRACE(4, "kill g_cpid(%d).", static_cast<int>(g_cpid));
            prckill(g_cpid);
        }
        return;
    }
    if (g_pid <= 0) return;
    pid_t parent = 0;
    const bool have_parent = genw_getprcppid(g_pid, &parent) == 0;
    prckill(g_pid);
    if (have_parent && parent != 0 && parent != getpid()) prckill(parent);
}
