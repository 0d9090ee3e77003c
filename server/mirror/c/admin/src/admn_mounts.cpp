// The mount table and the users of a mount point. The table is read in-process from
// "/proc/mounts" (in the kernel's own escapes); a mount point that is not listed as it was
// given, say a path through a symbolic link, is looked for once more by its real path.
// The users are found by walking /proc: open files, working directory, program and
// arguments of every process.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "admn_log.h"
#include "cs_fd.h"
#include "cs_mounts.h"
#include "cs_text.h"
#include "mdadmn.h"

namespace mdadmn {
namespace {

constexpr const char* kMounts = "/proc/mounts";

// The whole text of a /proc file, or nothing (errno set).
std::optional<std::string> read_proc_file(const char* path, size_t limit = SIZE_MAX) {
    cs::UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    std::string text;
    char buf[65536];
    while (text.size() < limit) {
        const ssize_t got = ::read(fd.get(), buf, std::min(sizeof buf, limit - text.size()));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::nullopt;
        if (got == 0) break;
        text.append(buf, static_cast<size_t>(got));
    }
    return text;
}

// Lines of the mount table for the mount point; -1 when the table cannot be read.
int mount_entries(const std::string& point) {
    const auto table = read_proc_file(kMounts);
    if (!table) {
        const int err = errno;
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "%s not exist. (errno=%d, msg=%s)", kMounts, err,
                 strerror(err));
        return -1;
    }
    const std::string escaped = cs::mount_escape(point);
    ADMN_LOG(MOXLOG_LEVEL_INFO, "mount point for cmd: %s", escaped.c_str());
    const int count = cs::count_mounts(*table, escaped);
    ADMN_LOG(MOXLOG_LEVEL_INFO, "mount entry num: %d", count);
    return count;
}

// Both queries: the answer of `judge` for the given path, and when that is 0, for its
// real path; `failed` when the table cannot be read.
template <class Judge>
int query(const char* mountPoint, int failed, Judge judge) {
    if (mountPoint == nullptr) return failed;
    ADMN_LOG(MOXLOG_LEVEL_INFO, "mount point: %s", mountPoint);
    int count = mount_entries(mountPoint);
    if (count < 0) return failed;
    const int first = judge(count);
    if (first != 0) return first;
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(mountPoint, nullptr), &std::free);
    if (!real) {
        const int err = errno;
        ADMN_LOG(MOXLOG_LEVEL_INFO, "MountPoint is not exist. (errno=%d, msg=%s)", err,
                 strerror(err));
        return first;
    }
    ADMN_LOG(MOXLOG_LEVEL_INFO, "real mount path is <%s>", real.get());
    count = mount_entries(real.get());
    return count < 0 ? failed : judge(count);
}

// Whether a target is the path or lies below it ("/mnt/database" is not below "/mnt/data").
bool at_or_below(std::string_view target, std::string_view path) {
    return target.substr(0, path.size()) == path &&
           (target.size() == path.size() || target[path.size()] == '/');
}

std::string link_target(const std::string& link) {
    char buf[PATH_MAX];
    const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

std::optional<std::vector<std::string>> sorted_entries(const std::string& dir) {
    std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
    if (!d) return std::nullopt;
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(d.get())) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            names.emplace_back(e->d_name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Whether the process uses the path, logged as found; the first use found is enough.
bool process_uses(pid_t pid, std::string_view path, int iRetry, int nRetry, std::string* exe) {
    const std::string proc = "/proc/" + std::to_string(pid);
    *exe = link_target(proc + "/exe");
    // The start of the command line, its arguments separated by zero bytes.
    std::string cmdline = read_proc_file((proc + "/cmdline").c_str(), 1023).value_or("");
    const auto fds = sorted_entries(proc + "/fd");
    if (!fds) return false;
    const std::string program_arg = cmdline.substr(0, cmdline.find('\0'));
    auto waiting = [&](const std::string& shown) {
        ADMN_LOG(MOXLOG_LEVEL_INFO, "Waiting pid(%d), exe(%s), cmdline(%s). retry(%d/%d)", pid,
                 exe->c_str(), shown.c_str(), iRetry, nRetry);
    };
    for (const std::string& fd : *fds) {
        const std::string target = link_target(proc + "/fd/" + fd);
        if (!at_or_below(target, path)) continue;
        waiting(program_arg);
        ADMN_LOG(MOXLOG_LEVEL_INFO, "        pid(%d), fd(%s)", pid, target.c_str());
        return true;
    }
    const std::string cwd = link_target(proc + "/cwd");
    if (at_or_below(cwd, path)) {
        waiting(program_arg);
        ADMN_LOG(MOXLOG_LEVEL_INFO, "        pid(%d), cwd(%s)", pid, cwd.c_str());
        return true;
    }
    if (at_or_below(*exe, path) || at_or_below(program_arg, path)) {
        waiting(program_arg);
        return true;
    }
    // The later arguments one by one; the log shows the line up to the one that matched.
    for (size_t at = cmdline.find('\0'); at != std::string::npos && at + 1 < cmdline.size();
         at = cmdline.find('\0', at + 1)) {
        if (cmdline[at + 1] == '\0') break;
        cmdline[at] = ' ';
        const size_t end = cmdline.find('\0', at + 1);
        const std::string_view arg = std::string_view(cmdline).substr(at + 1, end - at - 1);
        if (at_or_below(arg, path)) {
            waiting(cmdline.substr(0, end));
            return true;
        }
    }
    return false;
}

}  // namespace
}  // namespace mdadmn

using namespace mdadmn;

extern "C" {

BOOL mountsinfo(const char* mountPoint, int checkFlag) {
    const BOOL answer = query(mountPoint, FALSE, [checkFlag](int count) -> int {
        if (checkFlag == 1) return count > 0 ? TRUE : FALSE;
        if (checkFlag == 2) return count == 1 ? TRUE : FALSE;
        return FALSE;
    });
    ADMN_LOG(MOXLOG_LEVEL_TRACE, "Leave");
    return answer;
}

int mount_point_counts(const char* mountPoint, int checkFlag) {
    const int answer = query(mountPoint, -1, [checkFlag](int count) {
        if (checkFlag == 2) return count;
        if (checkFlag == 1) return count > 0 ? 1 : 0;
        return 0;
    });
    ADMN_LOG(MOXLOG_LEVEL_TRACE, "Leave");
    return answer;
}

int JupChkMntPntAccess(const char* mountPath, BOOL bkill, int iRetry, int nRetry) {
    if (mountPath == nullptr) return 0;
    std::string path = mountPath;
    if (!path.empty() && path.back() == '/') path.pop_back();
    const auto entries = sorted_entries("/proc");
    if (!entries) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "scandir(/proc) failed. (errno=%d)", errno);
        return 0;
    }
    const pid_t self = ::getpid();
    int found = 0;
    for (const std::string& name : *entries) {
        const auto pid = cs::parse_int<pid_t>(name);
        if (!pid || *pid <= 0 || *pid == self || name[0] == '+') continue;
        std::string exe;
        if (!process_uses(*pid, path, iRetry, nRetry, &exe)) continue;
        found = 1;
        if (bkill && ::kill(*pid, SIGKILL) == 0) {
            ADMN_LOG(MOXLOG_LEVEL_INFO, "SIGKILL pid(%d), exe(%s) sent. retry(%d/%d)", *pid,
                     exe.c_str(), iRetry, nRetry);
        }
    }
    return found;
}

}  // extern "C"
