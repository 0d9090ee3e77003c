// Child-process owner: start, reset, exec, wait with time-out (see cs_child.h).
//
// The child shares the parent's memory until it execs (clone with CLONE_VM|CLONE_VFORK,
// as posix_spawn does): a plain fork of a threaded daemon copies its page tables and
// makes every later write of every thread fault and flush the other processors' TLBs,
// which serialises agents started together. The calling thread is suspended until the
// exec or the child's end, so the child runs on a stack of its own and reports through
// memory. Everything it needs (argument and environment vectors, descriptor copies, the
// highest descriptor number) is prepared before the clone, and it makes only
// async-signal-safe calls that touch nothing of the parent but the report.
#include "cs_child.h"

#include "cs_fd.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>

extern char** environ;

namespace cs {
namespace {

using Fd = UniqueFd;

// Stack of the child until its exec: its own frames and the system call wrappers only.
constexpr size_t child_stack_size = 64 * 1024;

std::vector<char*> to_vector(const std::vector<std::string>& items) {
    std::vector<char*> out;
    out.reserve(items.size() + 1);
    for (const auto& item : items) out.push_back(const_cast<char*>(item.c_str()));
    out.push_back(nullptr);
    return out;
}

int highest_fd() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        limit.rlim_cur < 1048576)
        return static_cast<int>(limit.rlim_cur);
    return 1048576;
}

// What the child needs, and what it reports back (read once it has exec'd or ended).
struct ChildStart {
    const char* path;
    const char* cwd;
    char* const* argv;
    char* const* envp;
    const int* stdio_copy;
    int max_fd;
    bool own_group;
    int failed_status;
    int nice_increment;
    bool keep_mask;
    uint64_t mask;  // the starting thread's blocked set, restored in the child when kept
    volatile int exec_errno = 0;  // set when a step up to the exec failed
    volatile int nice_errno = 0;  // set when the priority change was refused
};

// The kernel's own form of a signal action (rt_sigaction), enough for SIG_DFL.
struct KernelSigaction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    uint64_t mask;
};

// Runs in the child, on its own stack in the parent's memory: raw system calls only, and
// no instrumentation. A sanitizer's interceptor would act on the parent's state: the
// thread sanitizer's sigaction records the handler in a table of the process, so a child
// resetting its signals through it would silently disarm every handler of the parent.
__attribute__((no_sanitize("address", "undefined", "thread"))) int exec_in_child(void* arg) {
    auto* s = static_cast<ChildStart*>(arg);
    const KernelSigaction dfl{SIG_DFL, 0, nullptr, 0};
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig != SIGKILL && sig != SIGSTOP)
            ::syscall(SYS_rt_sigaction, sig, &dfl, nullptr, sizeof dfl.mask);
    }
    if (s->own_group) ::syscall(SYS_setpgid, 0, 0);
    // A refused priority change is no reason not to run the program; the parent learns of
    // it through the report. Raw system calls: getpriority's kernel form is 20 - nice.
    if (s->nice_increment != 0) {
        long raw = ::syscall(SYS_getpriority, PRIO_PROCESS, 0);
        long ret = raw < 0 ? -1
                           : ::syscall(SYS_setpriority, PRIO_PROCESS, 0,
                                       static_cast<int>(20 - raw) + s->nice_increment);
        if (ret != 0) s->nice_errno = errno != 0 ? errno : EPERM;
    }
    int err = 0;
    for (int i = 0; i < 3 && err == 0; ++i) {
        if (s->stdio_copy[i] >= 0 && ::syscall(SYS_dup2, s->stdio_copy[i], i) < 0) err = errno;
    }
    if (err == 0 && ::syscall(SYS_chdir, s->cwd) != 0) err = errno;
    if (err == 0) {
        // Internal sockets, segments' key files and log streams must not leak into outside
        // programs: every descriptor above stderr closes at exec.
        if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
            for (int fd = 3; fd < s->max_fd; ++fd) ::syscall(SYS_fcntl, fd, F_SETFD, FD_CLOEXEC);
        }
        const uint64_t mask = s->keep_mask ? s->mask : 0;
        ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &mask, nullptr, sizeof mask);
        ::syscall(SYS_execve, s->path, s->argv, s->envp);
        err = errno;
    }
    s->exec_errno = err != 0 ? err : ENOEXEC;
    ::syscall(SYS_exit_group, s->failed_status);
    return s->failed_status;
}

#if defined(__SANITIZE_THREAD__)
#define CS_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define CS_THREAD_SANITIZER 1
#endif
#endif

// The thread sanitizer's clone interceptor takes every clone for a fork and runs its
// after-fork bookkeeping in the child as well; in a child that shares the parent's memory
// that bookkeeping lands twice on the parent's own state, whose interceptors then stay off
// for good, so its signal handlers never run again. The child runs no instrumented code,
// so under that sanitizer libc's own clone is called, past the interceptor.
pid_t clone_child(int (*fn)(void*), void* stack, int flags, void* arg) {
#ifdef CS_THREAD_SANITIZER
    using CloneFn = int (*)(int (*)(void*), void*, int, void*, ...);
    static const CloneFn libc_clone = [] {
        void* libc = ::dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
        return libc != nullptr ? reinterpret_cast<CloneFn>(::dlsym(libc, "clone")) : nullptr;
    }();
    if (libc_clone != nullptr) return libc_clone(fn, stack, flags, arg);
#endif
    return ::clone(fn, stack, flags, arg);
}

pid_t wait_retry(pid_t pid, int* status, int flags) {
    for (;;) {
        pid_t got = ::waitpid(pid, status, flags);
        if (got >= 0 || errno != EINTR) return got;
    }
}

// Sleeps until the process behind pidfd ends or `left` (at most a second) passes; with no
// pidfd on this kernel, 10 ms, after which the caller looks again.
void await_end(int pidfd, std::chrono::milliseconds left) {
    if (pidfd >= 0) {
        pollfd pfd{pidfd, POLLIN, 0};
        ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    } else {
        timespec pause{0, 10'000'000};
        ::nanosleep(&pause, nullptr);
    }
}

}  // namespace

ChildResult child_result_from_status(int wait_status) {
    if (WIFEXITED(wait_status)) {
        return {ChildEnd::exited, WEXITSTATUS(wait_status), false, wait_status};
    }
    if (WIFSIGNALED(wait_status)) {
        return {ChildEnd::signalled, WTERMSIG(wait_status), WCOREDUMP(wait_status) != 0,
                wait_status};
    }
    if (WIFSTOPPED(wait_status))
        return {ChildEnd::stopped, WSTOPSIG(wait_status), false, wait_status};
    return {ChildEnd::wait_failed, 0};
}

Child::Child(Child&& other) noexcept
    : pid_(other.pid_), pidfd_(other.pidfd_), group_(other.group_) {
    other.pid_ = -1;
    other.pidfd_ = -1;
}

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        release();
        pid_ = other.pid_;
        pidfd_ = other.pidfd_;
        group_ = other.group_;
        other.pid_ = -1;
        other.pidfd_ = -1;
    }
    return *this;
}

Child::~Child() {
    release();
}

void Child::release() {
    if (pid_ > 0) {
        kill(SIGKILL);
        int status = 0;
        wait_retry(pid_, &status, 0);
        pid_ = -1;
    }
    if (pidfd_ >= 0) {
        ::close(pidfd_);
        pidfd_ = -1;
    }
}

std::optional<Child> Child::start(const ChildSpec& spec, int* error, bool* exec_failed,
                                  int* nice_error) {
    if (exec_failed) *exec_failed = false;
    if (nice_error) *nice_error = 0;
    auto fail = [error](int err) -> std::optional<Child> {
        if (error) *error = err;
        return std::nullopt;
    };
    if (spec.path.empty()) return fail(EINVAL);
    std::vector<std::string> args =
        spec.argv.empty() ? std::vector<std::string>{spec.path} : spec.argv;
    std::vector<char*> argv = to_vector(args);
    std::vector<char*> envp;
    if (spec.env) envp = to_vector(*spec.env);
    char* const* env = spec.env ? envp.data() : environ;

    // Copies above stderr, so that placing them on 0-2 cannot overwrite another source.
    Fd stdio_copy[3];
    int stdio_fd[3] = {-1, -1, -1};
    for (int i = 0; i < 3; ++i) {
        if (spec.stdio[i] < 0) continue;
        stdio_copy[i].reset(::fcntl(spec.stdio[i], F_DUPFD_CLOEXEC, 3));
        if (stdio_copy[i].get() < 0) return fail(errno);
        stdio_fd[i] = stdio_copy[i].get();
    }
    ChildStart report{spec.path.c_str(),
                      spec.cwd.empty() ? "/" : spec.cwd.c_str(),
                      argv.data(),
                      env,
                      stdio_fd,
                      highest_fd(),
                      spec.own_process_group,
                      spec.exec_failed_status,
                      spec.nice_increment,
                      spec.keep_blocked_signals,
                      0};
    std::unique_ptr<char[]> stack(new (std::nothrow) char[child_stack_size]);
    if (!stack) return fail(ENOMEM);

    // No handler of ours may run in the child before its signals are reset. A SIGCHLD
    // without a handler runs none, and the child has no children to raise one: it stays
    // open when it was, so that the end of another child comes to this thread. Blocked
    // here, the kernel hands it to another thread, whose call it wakes; and though it is
    // then dropped, a timed socket call, a semaphore wait, epoll_wait or sigtimedwait
    // fails with EINTR.
    sigset_t all, old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, nullptr, &old);
    struct sigaction chld {};
    if (::sigismember(&old, SIGCHLD) == 0 && ::sigaction(SIGCHLD, nullptr, &chld) == 0 &&
        (chld.sa_flags & SA_SIGINFO) == 0 &&
        (chld.sa_handler == SIG_DFL || chld.sa_handler == SIG_IGN))
        ::sigdelset(&all, SIGCHLD);
    ::pthread_sigmask(SIG_SETMASK, &all, nullptr);
    // The kernel's signal set is the first 64 bits of the C library's.
    std::memcpy(&report.mask, &old, sizeof report.mask);
    pid_t pid = clone_child(exec_in_child, stack.get() + child_stack_size,
                            CLONE_VM | CLONE_VFORK | SIGCHLD, &report);
    int clone_errno = errno;
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (pid < 0) return fail(clone_errno);
    if (report.nice_errno != 0 && nice_error) *nice_error = report.nice_errno;
    if (report.exec_errno != 0) {
        int status = 0;
        wait_retry(pid, &status, 0);  // a SIGCHLD reaper of the caller may have been first
        if (exec_failed) *exec_failed = true;
        return fail(report.exec_errno);
    }
    if (spec.own_process_group) ::setpgid(pid, pid);  // closes the race with the child's own call
    if (error) *error = 0;
    return Child(pid, open_pidfd(pid), spec.own_process_group);
}

int open_pidfd(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

bool Child::kill(int signal) {
    if (pid_ <= 0) return false;
    if (group_ && ::kill(-pid_, signal) == 0) return true;
    return ::kill(pid_, signal) == 0;
}

pid_t Child::detach() {
    pid_t pid = pid_;
    pid_ = -1;
    release();
    return pid;
}

std::optional<ChildResult> Child::poll(bool report_stop) {
    if (pid_ <= 0) return ChildResult{ChildEnd::wait_failed, ECHILD};
    int status = 0;
    pid_t got = wait_retry(pid_, &status, report_stop ? WNOHANG | WUNTRACED : WNOHANG);
    if (got == 0) return std::nullopt;
    if (got > 0 && WIFSTOPPED(status)) return child_result_from_status(status);
    pid_ = -1;
    if (got < 0) return ChildResult{ChildEnd::wait_failed, errno};
    return child_result_from_status(status);
}

std::optional<ChildResult> Child::poll_for(std::chrono::milliseconds max_wait) {
    if (auto done = poll()) return done;
    if (pidfd_ >= 0) {
        pollfd pfd{pidfd_, POLLIN, 0};
        ::poll(&pfd, 1, static_cast<int>(max_wait.count()));
    } else {
        timespec pause{static_cast<time_t>(max_wait.count() / 1000),
                       static_cast<long>(max_wait.count() % 1000) * 1'000'000};
        ::nanosleep(&pause, nullptr);
    }
    return poll();
}

ChildResult Child::wait(std::optional<std::chrono::milliseconds> timeout) {
    if (pid_ <= 0) return {ChildEnd::wait_failed, ECHILD};
    if (timeout) {
        using clock = std::chrono::steady_clock;
        const auto deadline = clock::now() + *timeout;
        for (;;) {
            if (auto done = poll()) return *done;
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now());
            if (left.count() <= 0) break;
            await_end(pidfd_, left);
        }
        kill(SIGKILL);
        int status = 0;
        wait_retry(pid_, &status, 0);
        pid_ = -1;
        return {ChildEnd::timed_out, SIGKILL, false, status};
    }
    int status = 0;
    pid_t got = wait_retry(pid_, &status, 0);
    pid_ = -1;
    if (got < 0) return {ChildEnd::wait_failed, errno};
    return child_result_from_status(status);
}

std::optional<ChildResult> wait_pid(pid_t pid, std::chrono::milliseconds limit) {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + limit;
    Fd pidfd(open_pidfd(pid));
    for (;;) {
        int status = 0;
        pid_t got = wait_retry(pid, &status, WNOHANG);
        if (got < 0) return ChildResult{ChildEnd::wait_failed, errno};
        if (got > 0) return child_result_from_status(status);
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
        if (left.count() <= 0) return std::nullopt;
        await_end(pidfd.get(), left);
    }
}

ChildResult wait_pid(pid_t pid) {
    int status = 0;
    if (wait_retry(pid, &status, 0) < 0) return {ChildEnd::wait_failed, errno};
    return child_result_from_status(status);
}

ChildResult run_child(const ChildSpec& spec, std::optional<std::chrono::milliseconds> timeout) {
    int err = 0;
    auto child = Child::start(spec, &err);
    if (!child) return {ChildEnd::not_started, err};
    return child->wait(timeout);
}

}  // namespace cs
