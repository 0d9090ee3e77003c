// Stopping a program the monitor started (the collection script, tnsping, the resident
// child) only while the process id still names that program: SIGTERM, five seconds, then
// SIGKILL. A "#!" script runs as its interpreter, so its own name is the second word of
// its command line.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "cs_child.h"
#include "cs_run.h"
#include "moxcommon_db.h"

namespace {

std::string base_name(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The script an interpreter runs: the command line's second word, when its first word is
// the program the process runs.
bool runs_script(pid_t pid, const std::string& exe, const char* name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    const std::string cmdline((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
    const std::size_t first_end = cmdline.find('\0');
    if (first_end == std::string::npos || first_end + 1 >= cmdline.size()) return false;
    const std::string first = cmdline.substr(0, first_end);
    const std::string second =
        cmdline.substr(first_end + 1, cmdline.find('\0', first_end + 1) - first_end - 1);
    char resolved[PATH_MAX];
    const bool interpreter = (realpath(first.c_str(), resolved) != nullptr && exe == resolved) ||
                             base_name(first) == base_name(exe);
    return interpreter && !second.empty() && base_name(second) == name;
}

}  // namespace

extern "C" int dba_pidw(pid_t pid) {
    if (kill(pid, 0) != 0) {
        if (errno == ESRCH)
            MONTRACE(2, "process(%d) not found.", static_cast<int>(pid));
        else
            MONTRACE(1, "kill(%d) failed(err:%d).", static_cast<int>(pid), errno);
        return OTHER_ERR;
    }
    MONTRACE(4, "pid %d:alive", static_cast<int>(pid));
    return SUCCESS;
}

extern "C" int check_pid(const char* name, pid_t pid) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/%d/exe", static_cast<int>(pid));
    struct stat st {};
    if (lstat(link, &st) != 0) {
        MONTRACE(1, "stat error cmdline=(%s)", link);
        return -1;
    }
    std::string exe = cs::process_exe(pid);
    if (exe.size() > 1023) exe.resize(1023);
    if (!exe.empty() && exe.back() == '/') {
        MONTRACE(1, "strlen error str:%s", exe.c_str());
        return -1;
    }
    const std::string base = base_name(exe);
    if (base == name || runs_script(pid, exe, name)) {
        MONTRACE(8, "pname:%s str:%s", name, base.c_str());
        return 0;
    }
    MONTRACE(1, "strcmp error pname:%s", name);
    return -1;
}

// For lines written from a lambda, under the name of the function it serves.
#define MONTRACE_AS(func, level, ...) LogTrace((level), __FILE__, __LINE__, (func), __VA_ARGS__)

// SIGTERM, up to five looks a second apart, then SIGKILL without a wait. A child is
// reaped; a pid the monitor cannot wait for has ended once it is gone.
extern "C" void PrcKill(const char* name, pid_t pid) {
    if (pid == 0 || dba_pidw(pid) != 0 || check_pid(name, pid) != 0) return;
    const int ipid = static_cast<int>(pid);
    cs::PidStop stop;
    stop.pid = pid;
    stop.look_before_steps = false;
    stop.ended = [fn = __func__, pid, ipid] {
        const auto end = cs::wait_pid(pid, std::chrono::milliseconds(0));
        if (!end) return false;
        if (end->end != cs::ChildEnd::wait_failed) {
            MONTRACE_AS(fn, 4, "exit wait child process(pid=%d).", ipid);
            return true;
        }
        MONTRACE_AS(fn, 8, "waitpid(pid=%d) failed(err:%d).", ipid, end->value);
        return dba_pidw(pid) != 0;
    };
    stop.steps = {{SIGTERM, 5, std::chrono::seconds(1)}, {SIGKILL, 0, std::chrono::seconds(0)}};
    cs::stop_pid(stop, [fn = __func__, ipid](const cs::StopReport& r) {
        const char* signame = r.signal == SIGTERM ? "SIGTERM" : "SIGKILL";
        if (r.event == cs::StopEvent::signal_sent)
            MONTRACE_AS(fn, 4, "kill(%d, %s) success.", ipid, signame);
        if (r.event == cs::StopEvent::signal_failed)
            MONTRACE_AS(fn, 1, "kill(%d, %s) failed(err:%d).", ipid, signame, r.error);
        if (r.event == cs::StopEvent::step_passed && r.signal == SIGTERM)
            MONTRACE_AS(fn, 1, "kill(%d, SIGTERM) timeout!", ipid);
        return true;
    });
}
