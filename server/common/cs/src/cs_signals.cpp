// The signal disposition every cluster daemon starts with, the one thread that takes its
// signals, and the SIGTERM guard of short-lived programs that run tools (see cs_signals.h).
#include "cs_signals.h"

#include <dirent.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cs_fd.h"
#include "cs_worker.h"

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

struct SignalTaker {
    std::mutex mutex;
    std::array<std::function<void(int, pid_t)>, NSIG> handlers;
    Worker worker;
    UniqueFd signals;
    UniqueFd wake;  // written to stop the thread
    bool running = false;
};

SignalTaker& taker() {
    // Never destroyed: the thread is joined by stop_signal_thread, not by exit.
    static auto* t = new SignalTaker;
    return *t;
}

void nothing(int) {}

void take(Worker& self, SignalTaker& t) {
    pollfd fds[2] = {{t.signals.get(), POLLIN, 0}, {t.wake.get(), POLLIN, 0}};
    while (!self.stop_requested()) {
        if (poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents != 0) break;
        if (fds[0].revents == 0) continue;
        signalfd_siginfo info{};
        if (read(t.signals.get(), &info, sizeof info) != static_cast<ssize_t>(sizeof info))
            continue;
        const int sig = static_cast<int>(info.ssi_signo);
        std::function<void(int, pid_t)> handler;
        {
            std::lock_guard<std::mutex> lock(t.mutex);
            if (sig > 0 && sig < NSIG) handler = t.handlers[static_cast<size_t>(sig)];
        }
        if (handler) handler(sig, static_cast<pid_t>(info.ssi_pid));
    }
}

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

int take_signals_in_one_thread(std::initializer_list<int> signals) {
    SignalTaker& t = taker();
    std::lock_guard<std::mutex> lock(t.mutex);
    if (t.running) return EINVAL;
    sigset_t set;
    sigemptyset(&set);
    for (int sig : signals) {
        if (sig == SIGKILL || sig == SIGSTOP || sigaddset(&set, sig) != 0) return EINVAL;
    }
    // A handler of our own, not SIG_IGN: an ignored signal may be discarded when it is
    // sent, before the thread could take it; and one that does nothing harms no thread
    // that was started before the block.
    struct sigaction quiet {};
    quiet.sa_handler = nothing;
    quiet.sa_flags = SA_RESTART;
    sigemptyset(&quiet.sa_mask);
    for (int sig : signals) sigaction(sig, &quiet, nullptr);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    t.signals.reset(signalfd(-1, &set, SFD_CLOEXEC));
    t.wake.reset(eventfd(0, EFD_CLOEXEC));
    int err = !t.signals || !t.wake ? errno : 0;
    if (err == 0) err = t.worker.start([&t](Worker& self) { take(self, t); });
    if (err == 0) {
        t.running = true;
        return 0;
    }
    // Without a taker nothing may stay pending: the signals reach the quiet handler and
    // are dropped, as ignored ones were.
    t.signals.reset();
    t.wake.reset();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    return err;
}

void on_signal(int sig, std::function<void(int)> handler) {
    if (!handler) {
        on_signal_from(sig, nullptr);
        return;
    }
    on_signal_from(sig, [handler = std::move(handler)](int s, pid_t) { handler(s); });
}

void on_signal_from(int sig, std::function<void(int, pid_t)> handler) {
    if (sig <= 0 || sig >= NSIG) return;
    SignalTaker& t = taker();
    std::lock_guard<std::mutex> lock(t.mutex);
    t.handlers[static_cast<size_t>(sig)] = std::move(handler);
}

void stop_signal_thread() {
    SignalTaker& t = taker();
    {
        std::lock_guard<std::mutex> lock(t.mutex);
        if (!t.running) return;
        t.running = false;
    }
    t.worker.request_stop();
    const uint64_t one = 1;
    (void)!write(t.wake.get(), &one, sizeof one);
    t.worker.join();
    std::lock_guard<std::mutex> lock(t.mutex);
    t.signals.reset();
    t.wake.reset();
    t.handlers = {};
}

void end_child_groups_on_sigterm() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // Left to the process's end by design: it sleeps in sigwait until the signal comes, and
    // then reads only what the kernel says of the children before the program dies of it.
    std::thread(sigterm_guard).detach();
}

int reap_ended_children() {
    const int saved = errno;
    int reaped = 0;
    for (;;) {
        int status = 0;
        const pid_t got = ::waitpid(-1, &status, WNOHANG);
        if (got > 0) {
            ++reaped;
        } else if (got < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    errno = saved;
    return reaped;
}

int reap_ended_children(const std::function<void(pid_t pid, int wait_status)>& seen, int at_most) {
    int reaped = 0;
    while (reaped < at_most) {
        int status = 0;
        const pid_t got = ::waitpid(-1, &status, WNOHANG);
        if (got > 0) {
            ++reaped;
            seen(got, status);
        } else if (got < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    return reaped;
}

}  // namespace cs
