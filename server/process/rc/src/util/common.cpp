// Utilities of the control daemon: string blocks, trimming, shell children, threads with
// retries and the error-log collection. Children start through cs::Child, which resets
// every signal, closes inherited descriptors and uses only async-signal-safe calls
// between fork and exec; the traces that used to come from the child come from here.
#include "cs_daemon.h"
#include "cs_text.h"
#include "rc_util.h"

#include <errno.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cs_child.h"
#include "cs_start.h"
#include "cs_worker.h"
#include "moxxml.h"
#include "rc_workers.h"

// Gives the daemon its helpers for processes, threads and text. Children go from the prcfork
// functions through start_child to cs::start_retrying and come back as a bare pid, which prckill
// can end together with its group. rc_cmdelog starts a worker that runs the log collector; the two
// meet through elog_started under amutex and acond, and rc_elog_clock spaces the collections. The
// blk functions share one layout, strings laid end to end and closed by an empty one. Traces go to
// the hook set by rc_util_set_trace and are dropped until there is one.
extern char** environ;

// Counts the tries after the first one: in rc_pthread_create the default of 10 allows 11 calls in
// all, rc_nomem_interval milliseconds apart.
int rc_nomem_retry = 10;
int rc_nomem_interval = 1000;
int rc_thread_stacksz = 0;
char rc_elog_path[1024] = "";
char rc_elog_arcpath[1024] = "";
int rc_elog_rotate = 5;
// A bit mask read by collect: 1 adds -l, 2 adds -d and 4 adds -c, so 5 passes -l and -c.
int rc_elog_pattern = 1;
// The shortest gap between two collections. rc_cmdelog multiplies it by rc_tckconf to get ticks,
// by default 1800 * 100 = 180000; 0 turns the limit off.
int rc_elog_reset = 1800;
// Tick count taken at the last collection; 0 stands for none so far, which lets the first request
// through.
std::atomic<unsigned int> rc_elog_clock{0};
int rc_tckconf = 100;

namespace {

std::atomic<RcUtilTrace> util_trace{nullptr};

__attribute__((format(printf, 5, 6))) void trace(int level, const char* file, int line,
                                                 const char* func, const char* fmt, ...) {
    // Loaded once, so that the null test and the call use the same pointer even if another thread
    // changes the hook in between.
    RcUtilTrace to = util_trace.load(std::memory_order_relaxed);
    if (to == nullptr) return;
    va_list args;
    va_start(args, fmt);
    to(level, file, line, func, fmt, args);
    va_end(args);
}

}  // namespace

#define RCUTR(level, ...) trace((level), __FILE__, __LINE__, __func__, __VA_ARGS__)
// For a stop ladder's hook: the line names the function whose ladder it is.
#define RCUTR_AS(func, level, ...) trace((level), __FILE__, __LINE__, (func), __VA_ARGS__)

void rc_util_set_trace(RcUtilTrace to) {
    util_trace.store(to, std::memory_order_relaxed);
}

namespace {

std::mutex amutex;
std::condition_variable acond;
bool elog_started = false;

// Error-log collections not joined yet (after amutex and acond, so that at exit they are
// joined before those go).
RcWorkers collections;

}  // namespace

// The unsigned subtraction stays right when the tick counter wraps: since 0xfffffff0 and now 0x10
// give 0x20, so 32 ticks have passed.
bool rc_ticks_passed(unsigned int now, unsigned int since, unsigned int ticks) {
    return now - since >= ticks;
}

void rc_sleep_ms(int ms) {
    if (ms <= 0) return;
    timespec ts{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    // An interrupted nanosleep writes the time left into ts, so the loop sleeps only the rest and
    // signals do not shorten the pause.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// A null block and an empty one both give null, so a loop over blkstrhead and blkstrnext needs no
// test of its own.
char* blkstrhead(char* block) {
    return block != nullptr && block[0] != '\0' ? block : nullptr;
}

// str must be a string inside a closed block, since the byte after its terminator is read to tell
// the next string from the end.
char* blkstrnext(char* str) {
    char* next = str + std::strlen(str) + 1;
    return *next != '\0' ? next : nullptr;
}

// The closing zero is counted: "a" and "bc" take 2 + 3 + 1 = 6 bytes. An empty block counts as two
// bytes.
int blksize(const char* block) {
    if (block[0] == '\0') return 2;
    const char* p = block;
    while (*p != '\0') p += std::strlen(p) + 1;
    return static_cast<int>(p - block) + 1;
}

// The block needs room for the new string, its terminator and a new closing zero. An empty string
// is not added, because it would read as the end of the block.
void blkstrcat(char* block, const char* str) {
    if (str == nullptr || str[0] == '\0') return;
    // The new string starts on the old closing zero. A block holding "a" has size 3, so end is 2;
    // adding "bc" fills bytes 2 to 4 and byte 5 becomes the closing zero.
    int end = block[0] == '\0' ? 0 : blksize(block) - 1;
    size_t len = std::strlen(str);
    std::memcpy(block + end, str, len + 1);
    block[end + static_cast<int>(len) + 1] = '\0';
}

char* blkstrcmp(char* block, const char* str) {
    for (char* p = blkstrhead(block); p != nullptr; p = blkstrnext(p))
        if (std::strcmp(p, str) == 0) return p;
    return nullptr;
}

int blkstrnum(const char* block) {
    int n = 0;
    for (const char* p = block; *p != '\0'; p += std::strlen(p) + 1) ++n;
    return n;
}

// dst needs blksize(src) bytes and must not overlap src. Even an empty src must have two readable
// bytes, as that is the size copied for it.
void blkcpy(char* dst, const char* src) {
    std::memcpy(dst, src, static_cast<size_t>(blksize(src)));
}

// Measures first and fills afterwards, so the environment must not change in between. Empty
// strings are left out of the sum because blkstrcat skips them too, and the initial 2 covers the
// two zeros of an empty block. The caller releases the block with blkenvfree.
char* blkenvalloc(void) {
    size_t size = 2;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e)
        if (**e != '\0') size += std::strlen(*e) + 1;
    char* block = static_cast<char*>(std::malloc(size));
    if (block == nullptr) {
        RCUTR(1, "malloc(%d) failed(%d).", static_cast<int>(size), errno);
        return nullptr;
    }
    block[0] = block[1] = '\0';
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) blkstrcat(block, *e);
    return block;
}

void blkenvfree(char* block) {
    std::free(block);
}

// Trims both ends in place and leaves inner spaces alone: "  a b " becomes "a b". The text passes
// through buf, so the result has at most 1023 characters.
int rc_cutspace(char* str) {
    char buf[1024];
    cs::copy_field(buf, str);
    buf[sizeof buf - 1] = '\0';
    char* begin = buf;
    while (*begin != '\0' && std::isspace(static_cast<unsigned char>(*begin))) ++begin;
    char* end = begin + std::strlen(begin);
    while (end > begin && std::isspace(static_cast<unsigned char>(end[-1]))) --end;
    *end = '\0';
    std::memmove(str, begin, static_cast<size_t>(end - begin) + 1);
    return 0;
}

// Unlike plain realloc, a failure also frees buf. The caller may therefore assign the result
// straight over its old pointer, and must not use or free the old one after a null result.
void* rc_realloc(void* buf, int size) {
    void* p = std::realloc(buf, static_cast<size_t>(size));
    if (p == nullptr) {
        RCUTR(1, "realloc(%d) failed(%d).", size, errno);
        std::free(buf);
    }
    return p;
}

void fdclose(void) {
    // Closing happens in cs::Child, which keeps only the standard descriptors.
}

namespace {

// Starts spec as its own process-group leader with the block's strings as its whole
// environment (none: the parent's), retrying a failed fork `retries` times.
int start_child(cs::ChildSpec spec, const char* what, const char* envblk, pid_t* pid,
                int trace_level, int retries, int interval_ms) {
    spec.own_process_group = true;
    spec.exec_failed_status = 127;
    if (envblk != nullptr) {
        int num = blkstrnum(envblk);
        // 255 strings still pass; from 256 on nothing is started and the caller sees ENOMEM.
        if (num >= 256) {
            RCUTR(1, "too many envs(%d).", num);
            errno = ENOMEM;
            return -1;
        }
        spec.env = cs::env_from_block(envblk);
    }
    // Only a failed fork is worth retrying; a missing program stays missing.
    bool missing = false;
    cs::StartRetry retry;
    retry.retries = retries;
    retry.interval = std::chrono::milliseconds(interval_ms);
    // Attempt 0 is the first try, and retries are logged from 0, so attempt 3 appears as retry:2.
    // The missing flag keeps the "retry over" line from following a program that could not be
    // executed.
    retry.on_failure = [&](int attempt, int error, bool exec_failed) {
        if (attempt == 0 && exec_failed) {
            RCUTR(1, "exec(%s) failed(%d).", what, error);
            missing = true;
            return false;
        }
        if (attempt == 0) {
            RCUTR(1, "fork(1st) failed(%d).", error);
        } else {
            RCUTR(1, "fork(retry:%d) failed(%d).", attempt - 1, error);
        }
        return true;
    };
    int error = 0;
    auto child = cs::start_retrying(spec, retry, &error);
    if (!child) {
        if (!missing) RCUTR(1, "fork(%s) retry over(%d).", what, retries);
        // The traces may have changed errno, so the error of the start is put back for the caller.
        errno = error;
        return -1;
    }
    *pid = child->detach();
    RCUTR(trace_level, "fork(%d,%s) OK", static_cast<int>(*pid), what);
    return 0;
}

int start_shell(const char* cmd, const char* envblk, pid_t* pid, int trace_level) {
    cs::ChildSpec spec;
    spec.path = "/bin/sh";
    spec.argv = {"/bin/sh", "-c", cmd};
    return start_child(std::move(spec), cmd, envblk, pid, trace_level, rc_nomem_retry,
                       rc_nomem_interval);
}

}  // namespace

// cmd is a shell command line, and a null envblk passes on the parent's environment. The result is
// 0 with *pid set, or -1 with errno set and *pid untouched. The call can block for as long as the
// fork retries last.
int prcfork(const char* cmd, const char* envblk, pid_t* pid) {
    return start_shell(cmd, envblk, pid, 8);
}

// Names from outside (resources, groups) reach the program unchanged as single arguments,
// never through a shell. The retries are fixed rather than read from settings.
int prcfork_argv(const char* const* argv, const char* envblk, pid_t* pid) {
    // argv[0] serves as the program path and as the name in the traces, so an empty list cannot be
    // started.
    if (argv == nullptr || argv[0] == nullptr) {
        errno = EINVAL;
        return -1;
    }
    cs::ChildSpec spec;
    spec.path = argv[0];
    for (const char* const* a = argv; *a != nullptr; ++a) spec.argv.emplace_back(*a);
    return start_child(std::move(spec), argv[0], envblk, pid, 8, 10, 1000);
}

// cs::Child resets every signal for every child; agents get the same defaults, since an
// inherited ignored SIGPIPE or SIGALRM breaks ordinary programs.
int prcfork_siginit(const char* cmd, const char* envblk, pid_t* pid) {
    // Differs from prcfork only in the trace level of a successful start, 4 instead of 8.
    return start_shell(cmd, envblk, pid, 4);
}

// The child leads its own process group (prcfork), and the program a shell command line
// starts is the shell's child: the signals go to the whole group, so a killed agent leaves
// no grandchild running.
int prckill(pid_t pid) {
    cs::PidStop stop;
    stop.pid = pid;
    stop.group = true;
    stop.look_before_steps = false;
    // SIGKILL follows only if the process outlasts the SIGTERM step. Each step has its own four
    // seconds, so the caller must be able to block through both.
    stop.steps = {{SIGTERM, 1, std::chrono::seconds(4)}, {SIGKILL, 1, std::chrono::seconds(4)}};
    // Inside the lambda __func__ would name its call operator, so the name of prckill is captured
    // here for the traces.
    const cs::StopResult end = cs::stop_pid(stop, [fn = __func__, pid](const cs::StopReport& r) {
        const char* name = r.signal == SIGTERM ? "SIGTERM" : "SIGKILL";
        switch (r.event) {
            // Returning false gives up the ladder when a signal could not be sent; a failed wait
            // is only traced and the ladder goes on.
            case cs::StopEvent::signal_failed:
                RCUTR_AS(fn, 1, "kill(%d,%s) failed(%d).", static_cast<int>(pid), name, r.error);
                return false;
            case cs::StopEvent::look_failed:
                RCUTR_AS(fn, 1, "waitpid(%d) failed(%d).", static_cast<int>(pid), r.error);
                break;
            case cs::StopEvent::ended:
                RCUTR_AS(fn, 4, "kill(%d,%s) success.", static_cast<int>(pid), name);
                // The negative pid addresses the group, which outlives its leader while any member
                // is left. With none left the call merely fails, and its result is not used.
                if (r.signal == SIGTERM) kill(-pid, SIGKILL);  // a descendant that ignored SIGTERM
                break;
            case cs::StopEvent::step_passed:
                // After SIGTERM there is still a step to come; only a passed SIGKILL step means
                // that the process was not stopped.
                if (r.signal == SIGKILL)
                    RCUTR_AS(fn, 1, "process(%d) not stopped.", static_cast<int>(pid));
                break;
            default:
                break;
        }
        return true;
    });
    return end.end == cs::StopEnd::ended ? 0 : -1;
}

// With a null attr the thread gets the system defaults and rc_thread_stacksz has no effect;
// otherwise the caller's attr is changed in place. Whatever the error, the start is tried again,
// and the result is the last pthread_create error number rather than -1.
int rc_pthread_create(pthread_t* th, pthread_attr_t* attr, void* (*func)(void*), void* arg) {
    if (attr != nullptr) {
        size_t size = 0;
        if (int r = pthread_attr_getstacksize(attr, &size); r != 0)
            RCUTR(1, "pthread_attr_getstacksize() failed(%d).", r);
        else
            RCUTR(8, "stacksize=%lu", static_cast<unsigned long>(size));
        if (rc_thread_stacksz != 0)
            if (int r = pthread_attr_setstacksize(attr, static_cast<size_t>(rc_thread_stacksz));
                r != 0)
                RCUTR(1, "pthread_attr_setstacksize(%d) failed(%d).", rc_thread_stacksz, r);
    }
    int ret = pthread_create(th, attr, func, arg);
    if (ret == 0) return 0;
    RCUTR(1, "pthread_create(1st) failed(ret:%d,errno:%d)", ret, errno);
    for (int retry = 0; retry < rc_nomem_retry; ++retry) {
        rc_sleep_ms(rc_nomem_interval);
        ret = pthread_create(th, attr, func, arg);
        if (ret == 0) return 0;
        RCUTR(1, "pthread_create(retry:%d) failed(ret:%d,errno:%d)", retry, ret, errno);
    }
    RCUTR(1, "pthread_create() retry over(%d)", rc_nomem_retry);
    return ret;
}

namespace {

// One collection: the collector's start is told to rc_cmdelog; its end is waited for until
// the end of the run, which leaves a collector still running to finish alone.
void collect(cs::Worker& self) {
    cs::ChildSpec spec;
    spec.path = rc_elog_path;
    spec.argv = {cs::program_name(rc_elog_path), "-t", "rc", "-o", rc_elog_arcpath, "-r",
                 std::to_string(rc_elog_rotate)};
    if (rc_elog_pattern & 1) spec.argv.emplace_back("-l");
    if (rc_elog_pattern & 2) spec.argv.emplace_back("-d");
    if (rc_elog_pattern & 4) spec.argv.emplace_back("-c");
    spec.exec_failed_status = 1;
    int error = 0;
    auto child = cs::Child::start(spec, &error);
    // A failed start sets the flag as well: rc_cmdelog waits for the attempt to be over, not for
    // its success, and would otherwise sit out its full three seconds.
    if (!child) {
        RCUTR(1, "fork(%s) failed(errno:%d)", rc_elog_path, error);
        {
            std::lock_guard lk(amutex);
            elog_started = true;
        }
        acond.notify_all();
        return;
    }
    RCUTR(4, "ELOG: fork(%s) OK(pid:%d)", rc_elog_path, static_cast<int>(child->pid()));
    {
        // Set under the mutex, so the change cannot fall between the waiter's test of the flag and
        // its going to sleep, which would lose the wake-up.
        std::lock_guard lk(amutex);
        elog_started = true;
    }
    acond.notify_all();
    pid_t pid = child->pid();
    std::optional<cs::ChildResult> end;
    // Polling a second at a time, rather than waiting for the end in one go, lets a stop request
    // be noticed while the collector is still running.
    while (!(end = child->poll_for(std::chrono::seconds(1)))) {
        if (self.stop_requested()) {
            child->detach();
            return;
        }
    }
    const cs::ChildResult& res = *end;
    // An exit code is moved to where waitpid keeps it, so an exit with 1 is logged as 0x00000100;
    // other endings are logged as they are.
    RCUTR(4, "ELOG: waitpid(pid:%d) OK(stat:0x%08x)", static_cast<int>(pid),
          static_cast<unsigned>(res.end == cs::ChildEnd::exited ? res.value << 8 : res.value));
}

}  // namespace

// Returns 0 once the collection thread was started, even if the collector program then failed to
// start, and 1 if the request came too early or no thread could be made.
int rc_cmdelog(void) {
    unsigned int now = static_cast<unsigned int>(xmllib_times(nullptr));
    const unsigned int prev = rc_elog_clock;
    if (rc_elog_reset != 0 && prev != 0 &&
        !rc_ticks_passed(
            now, prev,
            static_cast<unsigned int>(rc_elog_reset) * static_cast<unsigned int>(rc_tckconf))) {
        RCUTR(4, "ignore:cur=0x%08x,prev=0x%08x,diff=%d,tck:%d", now, prev,
              static_cast<int>(now - prev), rc_tckconf);
        return 1;
    }
    // No thread is started with this attribute object. It only tests the configured stack size: if
    // pthread refuses it, options keeps its default and the collection still runs.
    pthread_attr_t attr;
    if (int r = pthread_attr_init(&attr); r != 0) {
        RCUTR(1, "pthread_attr_init() failed(%d).", r);
        return 1;
    }
    cs::WorkerOptions options;
    if (rc_thread_stacksz != 0) {
        if (int r = pthread_attr_setstacksize(&attr, static_cast<size_t>(rc_thread_stacksz));
            r != 0)
            RCUTR(1, "pthread_attr_setstacksize() failed(%d).", r);
        else
            options.stack_size = static_cast<size_t>(rc_thread_stacksz);
    }
    pthread_attr_destroy(&attr);
    // Held from before the flag is cleared until wait_for lets go of it, so the new thread cannot
    // set the flag before it is cleared or signal before this side waits.
    std::unique_lock lk(amutex);
    elog_started = false;
    const int ret = collections.start(collect, options);
    if (ret != 0) {
        RCUTR(1, "pthread_create(rc_cmdelogth) failed(ret:%d,errno:%d)", ret, errno);
        return 1;
    }
    // Waits three seconds at most; a thread that is slower than that is not treated as an error.
    for (int i = 0; i < 3; ++i) {
        if (acond.wait_for(lk, std::chrono::seconds(1), [] { return elog_started; })) {
            RCUTR(8, "cmdelog thread initialized");
            break;
        }
        RCUTR(4, "waiting cmdelog thread initialize");
    }
    lk.unlock();
    // Stamped only after a thread was started, so a failed attempt does not hold back the next
    // request.
    rc_elog_clock = static_cast<unsigned int>(xmllib_times(nullptr));
    return 0;
}

// A collect still polling sees the stop request, detaches its collector and returns, so this does
// not wait for the collector program itself to finish.
void rc_cmdelog_join(void) {
    collections.stop_and_join();
}

int RcWorkers::start(std::function<void(cs::Worker&)> body) {
    pthread_attr_t attr;
    // This attribute object serves the trace alone; the stack size actually used comes from
    // options below.
    if (pthread_attr_init(&attr) == 0) {
        size_t size = 0;
        if (int r = pthread_attr_getstacksize(&attr, &size); r != 0)
            RCUTR(1, "pthread_attr_getstacksize() failed(%d).", r);
        else
            RCUTR(8, "stacksize=%lu", static_cast<unsigned long>(size));
        pthread_attr_destroy(&attr);
    }
    cs::WorkerOptions options;
    options.stack_size = static_cast<size_t>(rc_thread_stacksz > 0 ? rc_thread_stacksz : 0);
    options.retries = rc_nomem_retry;
    options.retry_interval = std::chrono::milliseconds(rc_nomem_interval);
    options.on_retry = [](int attempt, int error) {
        // Attempts count from 1 here, unlike in start_child: attempt 2 is the first retry and is
        // logged as retry:0.
        if (attempt == 1)
            RCUTR(1, "pthread_create(1st) failed(ret:%d,errno:%d)", error, errno);
        else
            RCUTR(1, "pthread_create(retry:%d) failed(ret:%d,errno:%d)", attempt - 2, error, errno);
    };
    const int ret = start(std::move(body), options);
    if (ret != 0) {
        // The last refusal is not told to on_retry; only a shortage (EAGAIN) is retried.
        if (ret != EAGAIN || rc_nomem_retry == 0)
            RCUTR(1, "pthread_create(1st) failed(ret:%d,errno:%d)", ret, errno);
        else
            RCUTR(1, "pthread_create(retry:%d) failed(ret:%d,errno:%d)", rc_nomem_retry - 1, ret,
                  errno);
        RCUTR(1, "pthread_create() retry over(%d)", rc_nomem_retry);
    }
    return ret;
}
