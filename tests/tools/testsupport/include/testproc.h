// Child processes of unit tests.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace testproc {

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

}  // namespace testproc
