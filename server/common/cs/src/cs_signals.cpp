// The signal disposition every cluster daemon starts with, and the SIGTERM guard of
// short-lived programs that run tools.
#include "cs_signals.h"

#include <dirent.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace cs {

bool keeps_default_action(int sig) {
    switch (sig) {
        case SIGILL:
        case SIGABRT:
        case SIGFPE:
        case SIGKILL:
        case SIGSEGV:
        case SIGTERM:
        case SIGCHLD:
        case SIGSTOP:
            return true;
        default:
            return false;
    }
}

void ignore_daemon_signals(bool unblock) {
    if (unblock) {
        sigset_t all;
        sigemptyset(&all);
        for (int sig = 1; sig <= 30; ++sig) sigaddset(&all, sig);
        sigprocmask(SIG_UNBLOCK, &all, nullptr);
    }
    for (int sig = 1; sig <= 30; ++sig)
        if (!keeps_default_action(sig)) signal(sig, SIG_IGN);
}

namespace {

// Children of this process: each leads the process group of one tool.
std::vector<pid_t> own_children() {
    std::vector<pid_t> out;
    const pid_t self = getpid();
    DIR* d = opendir("/proc");
    if (d == nullptr) return out;
    while (dirent* e = readdir(d)) {
        pid_t pid = 0;
        const char* end = e->d_name + std::strlen(e->d_name);
        if (std::from_chars(e->d_name, end, pid).ptr != end || pid <= 0) continue;
        char path[64];
        std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
        std::ifstream f(path);
        std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        const size_t paren = stat.rfind(')');
        if (paren == std::string::npos) continue;
        int ppid = 0;
        char state = 0;
        if (std::sscanf(stat.c_str() + paren + 1, " %c %d", &state, &ppid) == 2 && ppid == self)
            out.push_back(pid);
    }
    closedir(d);
    return out;
}

void sigterm_guard() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    for (pid_t child : own_children()) kill(-child, SIGKILL);
    signal(SIGTERM, SIG_DFL);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    raise(SIGTERM);
}

}  // namespace

void end_child_groups_on_sigterm() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread(sigterm_guard).detach();
}

}  // namespace cs
