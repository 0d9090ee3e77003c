// Finding the processes that run a program, through the "exe" links of /proc.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>

#include "cs_run.h"
#include "cs_text.h"

namespace cs {

std::string process_exe(pid_t pid) {
    char target[4096];
    ssize_t len = 0;
    int error = 0;
    {
        const std::string link = "/proc/" + std::to_string(pid) + "/exe";
        len = ::readlink(link.c_str(), target, sizeof target - 1);
        error = errno;
    }
    if (len <= 0) {
        errno = error;
        return {};
    }
    return std::string(target, static_cast<size_t>(len));
}

std::optional<unsigned long long> process_start_ticks(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(in, text)) return std::nullopt;
    // The command name in parentheses may hold blanks and ')'; fields follow the last ')'.
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(text.substr(close + 1));
    std::string field;
    for (int i = 3; i <= 22; ++i)
        if (!(fields >> field)) return std::nullopt;
    return parse_int<unsigned long long>(field);
}

std::optional<std::vector<pid_t>> pids_running(std::string_view program,
                                               std::initializer_list<pid_t> except) {
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return std::nullopt;
    const pid_t self = ::getpid();
    std::vector<pid_t> found;
    while (dirent* entry = ::readdir(proc)) {
        auto pid = parse_int<pid_t>(entry->d_name);
        if (!pid || *pid <= 0 || entry->d_name[0] == '+' || *pid == self) continue;
        if (std::find(except.begin(), except.end(), *pid) != except.end()) continue;
        if (process_exe(*pid) == program) found.push_back(*pid);
    }
    ::closedir(proc);
    std::sort(found.begin(), found.end());
    return found;
}

}  // namespace cs
