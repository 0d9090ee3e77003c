// Per call: moxfunc_thread running /bin/true (capture on, as every volume-manager command
// runs) against posix_spawn + waitpid of /bin/true. Capture: moxfunc_thread running
// "cat FILE" of 1 MiB (keeps 14999 characters, logs and drops the rest) against the same
// cat read to its end through a plain pipe. Prints the mean and the median of each; one
// run, as the measure asks.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "volmgr_func.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

void report(const char* what, std::vector<double> v) {
    std::sort(v.begin(), v.end());
    double sum = 0;
    for (double x : v) sum += x;
    std::printf("%-36s mean %8.3f ms  median %8.3f ms  (%zu runs)\n", what, sum / v.size(),
                v[v.size() / 2], v.size());
}

double runner(const std::vector<std::string>& argv) {
    MOXFUNC_CMD cmd;
    moxfunc_cmd_reset(&cmd, MOXFUNC_EXEC_POPEN);
    for (const std::string& a : argv) moxfunc_cmd_arg(&cmd, a.c_str());
    int exitval = 0;
    const auto t = Clock::now();
    if (moxfunc_thread(30, &cmd, &exitval) != 0 || exitval != 0 || cmd.ret != 0) std::abort();
    return ms_since(t);
}

double spawned(const std::vector<std::string>& argv, bool drain) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int fds[2];
    if (pipe(fds) != 0) std::abort();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    const auto t = Clock::now();
    pid_t pid = 0;
    if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) std::abort();
    close(fds[1]);
    char buf[65536];
    while (drain && read(fds[0], buf, sizeof buf) > 0) {
    }
    int status = 0;
    waitpid(pid, &status, 0);
    const double ms = ms_since(t);
    close(fds[0]);
    posix_spawn_file_actions_destroy(&fa);
    return ms;
}

}  // namespace

int main(int argc, char** argv) {
    const int calls = argc > 1 ? std::atoi(argv[1]) : 200;
    char file[] = "/tmp/volmgr-bench-XXXXXX";
    const int fd = mkstemp(file);
    const std::string mib(1 << 20, 'a');
    if (fd < 0 || write(fd, mib.data(), mib.size()) != static_cast<ssize_t>(mib.size())) return 1;
    close(fd);
    const std::vector<std::string> truecmd = {"/bin/true"};
    const std::vector<std::string> cat = {"/bin/cat", file};
    std::vector<double> a, b, c, d;
    for (int i = 0; i < calls; ++i) {
        a.push_back(runner(truecmd));
        b.push_back(spawned(truecmd, false));
    }
    for (int i = 0; i < std::max(calls / 10, 5); ++i) {
        c.push_back(runner(cat));
        d.push_back(spawned(cat, true));
    }
    unlink(file);
    report("runner /bin/true", a);
    report("posix_spawn /bin/true", b);
    report("runner cat 1 MiB (capture)", c);
    report("posix_spawn cat 1 MiB into a pipe", d);
    return 0;
}
