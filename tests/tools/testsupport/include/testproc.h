// Child processes of unit tests: programs run to their end or owned while they run in the
// background, and test code run in a forked child.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testproc {

// True while the process exists and is not a zombie (a process not of ours included).
inline bool lives(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    const size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// Reaps pid within deadline, killing it at the deadline: its exit code, or -1 when it had
// to be killed or died by a signal.
inline int reap_within(pid_t pid, std::chrono::seconds deadline) {
    auto until = std::chrono::steady_clock::now() + deadline;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > until) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs a program (looked up in PATH) with arguments; its exit status, or -1.
inline int run(const std::vector<std::string>& argv) {
    const pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// What a program printed on its standard output and its exit status (-1 after a signal).
struct Output {
    std::string out;
    int exit = -1;
};

// Runs argv[0] (a path, no PATH search) with its argument vector, as `uid` when not 0.
inline Output run_output(const std::vector<std::string>& argv, uid_t uid = 0) {
    int fds[2];
    if (argv.empty() || pipe(fds) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        if (uid != 0 && setuid(uid) != 0) _exit(99);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(98);
    }
    close(fds[1]);
    Output r;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status))
        r.exit = WEXITSTATUS(status);
    return r;
}

// Runs dir/name with args (see run_output).
inline Output run_in(const std::string& dir, const std::string& name,
                     const std::vector<std::string>& args, uid_t uid = 0) {
    std::vector<std::string> argv{dir + "/" + name};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_output(argv, uid);
}

// The words of a command line, for failure messages.
inline std::string words(const std::vector<std::string>& args) {
    std::string s;
    for (const auto& a : args) s += (s.empty() ? "" : " ") + a;
    return s;
}

namespace detail {

inline std::string read_to_end(int fd) {
    std::string all;
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) all.append(buf, static_cast<size_t>(n));
    return all;
}

inline int exit_code(pid_t pid) {
    int status = 0;
    if (pid <= 0 || waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace detail

// A program started in the background (argv[0] a path, no PATH search), optionally with
// its standard output (fd 1) or error (fd 2) on a pipe; killed and reaped when the owner
// goes, so a failed assertion never leaves it running.
class Spawned {
  public:
    explicit Spawned(const std::vector<std::string>& argv, int capture_fd = -1) {
        int fds[2] = {-1, -1};
        if (argv.empty() || (capture_fd >= 0 && pipe2(fds, O_CLOEXEC) != 0)) return;
        pid_ = fork();
        if (pid_ == 0) {
            if (capture_fd >= 0) dup2(fds[1], capture_fd);
            std::vector<char*> args;
            for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
        if (capture_fd >= 0) {
            close(fds[1]);
            out_ = fds[0];
        }
    }
    ~Spawned() {
        if (out_ >= 0) close(out_);
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    Spawned(const Spawned&) = delete;
    Spawned& operator=(const Spawned&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    // The read end of the captured stream; -1 when nothing is captured.
    int output() const { return out_; }
    // The captured stream up to its end (the program's exit, or its closing the stream).
    std::string read_all() { return out_ >= 0 ? detail::read_to_end(out_) : std::string(); }
    // Waits for the end: the exit code, or -1 after a signal.
    int wait() { return detail::exit_code(std::exchange(pid_, -1)); }
    // Sends `sig`, then waits.
    int stop(int sig = SIGTERM) {
        if (pid_ > 0) kill(pid_, sig);
        return wait();
    }

  private:
    pid_t pid_ = -1;
    int out_ = -1;
};

// What test code run in a child printed on its standard output, the int it returned (any
// value, passed back through a pipe of its own) and the child's exit code (-1 after a
// signal; `value` stays -1 when the child ended before returning).
struct ChildResult {
    std::string out;
    int value = -1;
    int exit = -1;
};

// Runs fn in a forked child: for state that must last only one process (identities,
// process-wide flags) or output the test reads back.
inline ChildResult in_child(const std::function<int()>& fn) {
    int out[2];
    int val[2];
    if (pipe2(out, O_CLOEXEC) != 0) return {};
    if (pipe2(val, O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        return {};
    }
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        const int v = fn();
        std::fflush(stdout);
        (void)!write(val[1], &v, sizeof v);
        _exit(0);
    }
    close(out[1]);
    close(val[1]);
    ChildResult r;
    r.out = detail::read_to_end(out[0]);
    const std::string v = detail::read_to_end(val[0]);
    if (v.size() == sizeof r.value) std::memcpy(&r.value, v.data(), sizeof r.value);
    close(out[0]);
    close(val[0]);
    r.exit = detail::exit_code(pid);
    return r;
}

}  // namespace testproc
