// The scan of moxrelpath's child: every process of /proc (in the text order of their ids)
// judged by its open files, working directory, mapped files, executable and arguments,
// and killed at once when one of them lies below the path.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cmdcommon.h"
#include "cs_fd.h"
#include "cs_run.h"
#include "relpath.h"

namespace {

struct DirList {
    dirent** names = nullptr;
    int count = -1;
    explicit DirList(const char* dir) { count = scandir(dir, &names, nullptr, alphasort); }
    ~DirList() {
        for (int i = 0; i < count; ++i) std::free(names[i]);
        std::free(names);
    }
    DirList(const DirList&) = delete;
    DirList& operator=(const DirList&) = delete;
};

std::string link_of(const std::string& path) {
    char buf[1024];
    const ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// The command line's first 1023 bytes up to a newline, zero-padded.
void read_cmdline(const std::string& path, char (&buf)[1024]) {
    std::memset(buf, 0, sizeof buf);
    cs::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return;
    const ssize_t n = read(fd.get(), buf, sizeof buf - 1);
    if (n <= 0) return;
    if (char* nl = static_cast<char*>(std::memchr(buf, '\n', static_cast<size_t>(n))))
        std::memset(nl, 0, static_cast<size_t>(buf + n - nl));
}

bool maps_below(int pid, const std::string& stripped, std::string& hit) {
    std::string pattern = "file=" + stripped;
    if (pattern.back() != '/') pattern += '/';
    const std::string path = "/proc/" + std::to_string(pid) + "/numa_maps";
    FILE* f = std::fopen(path.c_str(), "re");
    if (f == nullptr) return false;
    char line[1158];
    bool found = false;
    while (!found && std::fgets(line, sizeof line, f) != nullptr) {
        if (std::strstr(line, pattern.c_str()) == nullptr) continue;
        size_t len = std::strlen(line);
        while (len > 0 && line[len - 1] == '\n') line[--len] = '\0';
        hit = line;
        found = true;
    }
    std::fclose(f);
    return found;
}

// Whether the process uses the path; logs what decided.
bool uses_path(int pid, const std::string& stripped, const std::string& exe,
               char (&cmdline)[1024]) {
    const std::string base = "/proc/" + std::to_string(pid);
    DirList fds((base + "/fd").c_str());
    if (fds.count < 0) return false;
    for (int i = 0; i < fds.count; ++i) {
        const char* name = fds.names[i]->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        const std::string target = link_of(base + "/fd/" + name);
        if (relpath_prefix(target.c_str(), stripped.c_str())) {
            CMD_TRACE(4, "pid(%d), exe(%s), cmdline(%s)", pid, exe.c_str(), cmdline);
            CMD_TRACE(4, "pid(%d), fd(%s)", pid, target.c_str());
            return true;
        }
    }
    const std::string cwd = link_of(base + "/cwd");
    if (relpath_prefix(cwd.c_str(), stripped.c_str())) {
        CMD_TRACE(4, "pid(%d), exe(%s), cmdline(%s)", pid, exe.c_str(), cmdline);
        CMD_TRACE(4, "pid(%d), cwd(%s)", pid, cwd.c_str());
        return true;
    }
    std::string map;
    if (maps_below(pid, stripped, map)) {
        CMD_TRACE(4, "pid(%d), exe(%s), map(%.256s)", pid, exe.c_str(), map.c_str());
        return true;
    }
    bool hit =
        relpath_prefix(exe.c_str(), stripped.c_str()) || relpath_prefix(cmdline, stripped.c_str());
    for (int i = 0; !hit && i < 1022; ++i) {
        if (cmdline[i] != '\0') continue;
        if (cmdline[i + 1] == '\0') break;
        cmdline[i] = ' ';
        hit = relpath_prefix(cmdline + i + 1, stripped.c_str());
    }
    if (hit) CMD_TRACE(4, "pid(%d), exe(%s), cmdline(%s)", pid, exe.c_str(), cmdline);
    return hit;
}

}  // namespace

bool relpath_prefix(const char* text, const char* stripped) {
    const size_t n = std::strlen(stripped);
    return std::strncmp(text, stripped, n) == 0 && (text[n] == '\0' || text[n] == '/');
}

int relmain(const char* path) {
    CMD_TRACE(4, "path : %s", path);
    std::string stripped(path, strnlen(path, 1023));
    if (!stripped.empty() && stripped.back() == '/') stripped.pop_back();
    DirList procs("/proc");
    if (procs.count < 0) {
        CMD_TRACE(1, "scandir(/proc) failed. (errno=%d)", errno);
        return 255;
    }
    const pid_t self = getpid();
    bool killed = false;
    for (int i = 0; i < procs.count; ++i) {
        const char* name = procs.names[i]->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0 ||
            std::strcmp(name, "self") == 0)
            continue;
        char* end = nullptr;
        const long pid = std::strtol(name, &end, 10);
        if (end == name || *end != '\0' || pid == self) continue;
        const std::string base = "/proc/" + std::string(name);
        const std::string exe = cs::process_exe(static_cast<pid_t>(pid)).substr(0, 1023);
        if (exe.find("moxrelpath") != std::string::npos) continue;
        char cmdline[1024];
        read_cmdline(base + "/cmdline", cmdline);
        if (!uses_path(static_cast<int>(pid), stripped, exe, cmdline)) continue;
        kill(static_cast<pid_t>(pid), SIGKILL);
        CMD_TRACE(4, "kill process(pid:%d, path:%s)", static_cast<int>(pid), exe.c_str());
        killed = true;
    }
    CMD_TRACE(4, "return(%d)", killed ? 1 : 0);
    return killed ? 1 : 0;
}
