// Finding the processes that run a program, through the "exe" links of /proc, and reading
// their stat lines.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "cs_run.h"
#include "cs_text.h"

namespace cs {

// Reads what /proc tells of a process: its executable from the exe link, and its state, parent and
// start time from the stat line. The liveness test, the start time and the search by program all
// build on these two readers. Any process may end between two steps, so a failed read is an
// ordinary result here, and errno is kept where a caller can use it to tell why.
std::string process_exe(pid_t pid) {
    char target[4096];
    ssize_t len = 0;
    int error = 0;
    {
        const std::string link = "/proc/" + std::to_string(pid) + "/exe";
        len = ::readlink(link.c_str(), target, sizeof target - 1);
        // Taken before link is destroyed, as freeing its memory may change errno.
        error = errno;
    }
    if (len <= 0) {
        errno = error;
        return {};
    }
    return std::string(target, static_cast<size_t>(len));
}

std::optional<ProcStat> parse_proc_stat(std::string_view line) {
    const size_t open = line.find('(');
    // The command name may itself hold blanks and parentheses, so it runs from the first '(' to
    // the last ')': "42 (a) b) S 1" gives "a) b".
    const size_t close = line.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open)
        return std::nullopt;
    ProcStat st;
    std::string_view head = line.substr(0, open);
    while (!head.empty() && head.back() == ' ') head.remove_suffix(1);
    auto pid = parse_int<pid_t>(head);
    if (!pid) return std::nullopt;
    st.pid = *pid;
    st.comm = std::string(line.substr(open + 1, close - open - 1));
    std::string_view rest = line.substr(close + 1);
    // Fields 3 to 22, blank-separated.
    std::string_view fields[20];
    int n = 0;
    while (n < 20) {
        while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\n'))
            rest.remove_prefix(1);
        if (rest.empty()) break;
        size_t end = rest.find_first_of(" \n");
        if (end == std::string_view::npos) end = rest.size();
        fields[n++] = rest.substr(0, end);
        rest.remove_prefix(end);
    }
    // The index is the field number less 3: the parent is field 4 at index 1, the start time field
    // 22 at index 19. A shorter line is refused whole.
    if (n < 20) return std::nullopt;
    auto ppid = parse_int<pid_t>(fields[1]);
    auto start = parse_int<unsigned long long>(fields[19]);
    if (!ppid || !start) return std::nullopt;
    st.state = fields[0].front();
    st.ppid = *ppid;
    st.start_ticks = *start;
    for (int i = 0; i < 20; ++i) st.fields[i] = std::string(fields[i]);
    return st;
}

std::optional<ProcStat> read_proc_stat(const std::string& dir, std::size_t limit) {
    const std::string path = dir + "/stat";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text(limit, '\0');
    // One read only, so limit must reach past field 22 of the line.
    const ssize_t got = ::read(fd, text.data(), text.size());
    ::close(fd);
    if (got <= 0) return std::nullopt;
    text.resize(static_cast<size_t>(got));
    return parse_proc_stat(text);
}

bool process_gone(pid_t pid) {
    // Signal 0 only tests for the process; a failure such as EPERM means it exists.
    if (::kill(pid, 0) != 0) return errno == ESRCH;
    // Reaped since the signal: its directory went with it.
    errno = 0;
    // errno is cleared first because a line that does not parse also gives nullopt without setting
    // it, and an old ENOENT would pass for a vanished process.
    const auto st = read_proc_stat("/proc/" + std::to_string(pid));
    if (!st) return errno == ENOENT;
    // A zombie still answers signal 0 though it no longer runs.
    return st->state == 'Z' || st->state == 'X';
}

std::optional<unsigned long long> process_start_ticks(pid_t pid) {
    auto st = read_proc_stat("/proc/" + std::to_string(pid));
    if (!st) return std::nullopt;
    return st->start_ticks;
}

std::optional<std::vector<pid_t>> pids_running(std::string_view program,
                                               std::initializer_list<pid_t> except) {
    DIR* proc = ::opendir("/proc");
    // nullopt means /proc could not be listed; an empty list means nothing matched.
    if (proc == nullptr) return std::nullopt;
    const pid_t self = ::getpid();
    std::vector<pid_t> found;
    while (dirent* entry = ::readdir(proc)) {
        auto pid = parse_int<pid_t>(entry->d_name);
        if (!pid || *pid <= 0 || entry->d_name[0] == '+' || *pid == self) continue;
        if (std::find(except.begin(), except.end(), *pid) != except.end()) continue;
        // An unreadable link gives an empty string, so program must not be empty. Linux appends "
        // (deleted)" to the link of a removed file, so a process still running a replaced binary
        // does not match.
        if (process_exe(*pid) == program) found.push_back(*pid);
    }
    ::closedir(proc);
    std::sort(found.begin(), found.end());
    return found;
}

}  // namespace cs
