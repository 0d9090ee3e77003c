// Becoming a background process and finding a running program in the process list.
// "/bin/ps" runs by argument vector with the caller's blocked signals kept (the agent's
// stop signals stay blocked in every program it starts); its lines are split into
// fields as a shell would at blanks.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "cs_run.h"
#include "tamsel.h"

namespace {

int root_fds = -1;

std::vector<std::string_view> fields_of(std::string_view line) {
    if (line.size() > 4095) line = line.substr(0, 4095);
    std::vector<std::string_view> out;
    size_t at = 0;
    while (at < line.size() && out.size() < 4095) {
        while (at < line.size() && line[at] == ' ') ++at;
        if (at >= line.size()) break;
        size_t end = line.find(' ', at);
        if (end == std::string_view::npos) end = line.size();
        out.push_back(line.substr(at, end - at));
        at = end;
    }
    return out;
}

pid_t to_pid(std::string_view text) {
    long v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') break;
        v = v * 10 + (c - '0');
        if (v > 0x7fffffff) return 0;
    }
    return static_cast<pid_t>(v);
}

template <class Match>
pid_t scan(const char* output, pid_t self, Match match) {
    if (output == nullptr) return 0;
    std::string_view rest(output);
    while (!rest.empty()) {
        size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        auto f = fields_of(line);
        pid_t pid = match(f);
        if (pid > 0 && pid != self) return pid;
    }
    return 0;
}

std::string ps(const char* option) {
    cs::ChildSpec spec;
    spec.path = "/bin/ps";
    spec.argv = {"/bin/ps", option};
    spec.keep_blocked_signals = true;
    auto run = cs::run_piped(spec, std::chrono::seconds(60));
    return run.out;
}

}  // namespace

namespace tamsel {

pid_t pid_by_path(const char* output, const char* command_path, pid_t self) {
    return scan(output, self, [command_path](const std::vector<std::string_view>& f) -> pid_t {
        for (size_t i = 1; i < f.size(); ++i) {
            if (f[i] == command_path && f[i - 1][0] >= '0' && f[i - 1][0] <= '9' && f.size() > 1)
                return to_pid(f[1]);
        }
        return 0;
    });
}

pid_t pid_by_name(const char* output, const char* command, pid_t self) {
    std::string_view base(command);
    if (size_t slash = base.rfind('/'); slash != std::string_view::npos)
        base = base.substr(slash + 1);
    return scan(output, self, [base](const std::vector<std::string_view>& f) -> pid_t {
        if (f.size() >= 4 && f.back() == base) return to_pid(f[3]);
        return 0;
    });
}

}  // namespace tamsel

extern "C" {

int tamsel_create_daemon(void) {
    pid_t pid = ::fork();
    if (pid < 0) return errno;
    if (pid > 0) ::_exit(0);
    return 0;
}

int tamsel_closeio(void) {
    for (int fd = 0; fd < 3; ++fd) {
        if (::close(fd) != 0) return errno;
    }
    int fd = ::open("/", O_RDONLY);
    if (fd < 0) return errno;
    root_fds = fd;
    for (int i = 0; i < 3; ++i) {
        if (fd != i && ::dup2(fd, i) < 0) return errno;
    }
    if (fd > 2) {
        // The descriptor on "/" stays for __tamsel_daemon_exit, out of the programs' way.
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    if (::setsid() < 0) return errno;
    return 0;
}

int tamsel_set_signal(void) {
    for (int sig : {SIGINT, SIGABRT, SIGTERM}) {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, sig);
        if (::sigprocmask(SIG_BLOCK, &set, nullptr) != 0) return errno;
    }
    return 0;
}

pid_t tamsel_ck2execpath(const char* command_path) {
    if (command_path == nullptr || *command_path == '\0') return 0;
    std::string out = ps("-ef");
    return tamsel::pid_by_path(out.c_str(), command_path, ::getpid());
}

pid_t tamsel_ck2exec(const char* command) {
    if (command == nullptr || *command == '\0') return 0;
    std::string out = ps("-el");
    return tamsel::pid_by_name(out.c_str(), command, ::getpid());
}

int __tamsel_daemon_exit(void) {
    if (root_fds >= 0) ::close(root_fds);
    root_fds = -1;
    return 0;
}
}
