// The one way programs of the cluster start another program.
//
// A child is started with every signal reset to its default and unblocked, the working
// directory "/" (or the one it is given), only the standard descriptors it is given, and
// then replaced by the program through execve with an argument vector (never a shell unless
// the caller names one). Until the exec it shares the caller's memory (no copy of a large,
// threaded process) and makes only async-signal-safe calls; the starting thread waits for the
// exec and learns whether it worked, so "could not start" is never confused with "started
// and exited with some status". The owner kills the child on an optional time-out, and maps
// a wait status to a `cs::ChildResult` in one place.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace cs {

// Status a child ends with when its exec fails (the parent also learns the errno).
inline constexpr int child_exec_failed_status = 4;

struct ChildSpec {
    std::string path;               // program to run (no PATH search)
    std::vector<std::string> argv;  // argv[0] included; empty means { path }
    // Environment as "NAME=value"; unset means the caller's environment.
    std::optional<std::vector<std::string>> env;
    // Descriptors of the caller to place on the child's stdin, stdout and stderr; -1 keeps
    // the caller's own standard descriptor.
    int stdio[3] = {-1, -1, -1};
    // Status the child ends with when exec fails.
    int exec_failed_status = child_exec_failed_status;
    // Put the child in a process group of its own, so a time-out kills its descendants too.
    bool own_process_group = false;
    // Scheduling priority increment (nice) applied in the child before the exec; 0 keeps
    // the caller's priority.
    int nice_increment = 0;
    // Working directory of the program; empty means "/". One that cannot be entered is a
    // failed start (its errno, `exec_failed`).
    std::string cwd;
    // The program starts with the starting thread's blocked signals instead of none: for a
    // daemon whose blocked stop signals are meant to reach every program it runs.
    bool keep_blocked_signals = false;
};

enum class ChildEnd {
    exited,       // `value` is the exit status
    signalled,    // `value` is the signal number; `core_dumped` says whether a core was written
    stopped,      // `value` is the stop signal; the child still exists (only `poll(true)`)
    timed_out,    // killed by the owner after its time-out
    not_started,  // `value` is the errno of the process creation or the exec
    wait_failed,  // `value` is the errno of the wait
};

struct ChildResult {
    ChildEnd end = ChildEnd::wait_failed;
    int value = 0;
    bool core_dumped = false;
    // The wait status itself, for a caller that must show or hand it on as it came
    // (exited or signalled only; -1 otherwise).
    int wait_status = -1;

    bool ok() const { return end == ChildEnd::exited && value == 0; }
};

// Maps a status of waitpid() to a result; the only place that reads a wait status.
ChildResult child_result_from_status(int wait_status);

// A descriptor that becomes readable when the process ends; -1 where the kernel has none.
// Open it before the child is reaped, or the pid may already name another process.
int open_pidfd(pid_t pid);

// Owner of one running child. Destroying an owner whose child still runs kills and reaps
// it; `detach()` hands the child over to a SIGCHLD reaper of the caller instead.
class Child {
  public:
    Child() = default;
    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    // Starts the program; on failure returns nothing and sets `error` to the errno of the
    // step that failed (the process creation, or the exec inside the child); `exec_failed` says
    // whether it was the exec, for callers that report that case apart.
    // `nice_error` receives the errno of a refused priority change (0 when none), after
    // which the program still started.
    static std::optional<Child> start(const ChildSpec& spec, int* error = nullptr,
                                      bool* exec_failed = nullptr, int* nice_error = nullptr);

    pid_t pid() const { return pid_; }
    bool running() const { return pid_ > 0; }

    // Waits for the end; with a time-out the child (and its group, when it has its own)
    // is killed with SIGKILL once the time has passed, and the result says timed_out.
    ChildResult wait(std::optional<std::chrono::milliseconds> timeout = std::nullopt);

    // Result when the child has ended, else nothing; never blocks. With `report_stop`, a
    // child that was stopped by a signal is reported once as `stopped` and stays owned.
    std::optional<ChildResult> poll(bool report_stop = false);

    // Like poll(), but first waits up to `max_wait` for the end (never kills): for callers
    // that watch something else between looks.
    std::optional<ChildResult> poll_for(std::chrono::milliseconds max_wait);

    // Sends a signal to the child (or its group); false when it is gone or on failure.
    bool kill(int signal);

    // Gives up ownership without waiting: the caller reaps the child (SIGCHLD handler).
    pid_t detach();

  private:
    explicit Child(pid_t pid, int pidfd, bool group) : pid_(pid), pidfd_(pidfd), group_(group) {}
    void release();

    pid_t pid_ = -1;
    int pidfd_ = -1;
    bool group_ = false;
};

// Waits up to `limit` for the end of a child of the caller that no `Child` owns (one
// handed over by `detach()`) and reaps it; nothing while it still runs.
std::optional<ChildResult> wait_pid(pid_t pid, std::chrono::milliseconds limit);
// The same without a limit: returns once the child has ended (or the wait failed).
ChildResult wait_pid(pid_t pid);

// How `stop_process` ended a child.
enum class StopEnd {
    already_ended,  // it had ended before the first signal
    ended,          // it ended within the grace after `signal`
    not_stopped,    // still there after SIGKILL and a second grace; the owner keeps it
    signal_failed,  // `signal` could not be sent; `error` is the errno
    wait_failed,    // a look for the end failed; `error` is the errno
};

struct StopResult {
    StopEnd end = StopEnd::not_stopped;
    int signal = 0;  // the last signal sent (0 when none)
    int error = 0;
    ChildResult result;  // the child's end when it ended
};

// Ends a child the polite way: `first_signal`, up to `grace` for it to end, then SIGKILL
// and up to `grace` again.
StopResult stop_process(Child& child, int first_signal, std::chrono::milliseconds grace);

// The stop ladder every program uses: each step sends its signal, then looks for the end
// up to `looks` times, each look waiting up to `every` (an end is seen as soon as it comes).
// A step's signal of 0 sends nothing, for a site that signalled before or only waits.
struct StopStep {
    int signal = 0;
    int looks = 1;
    std::chrono::milliseconds every{0};
};

// How the ladder sees the end of a process it does not own through a `Child`.
enum class StopWatch {
    reap,    // a child of the caller: the end is reaped and its status reported
    exists,  // any process: it has ended once kill(pid, 0) finds no such process
};

// What the ladder reports to its hook, so each site keeps its own log lines.
enum class StopEvent {
    already_ended,  // a look before the step found it gone (`result` when reaped)
    before_step,    // about to send the step's signal; false from the hook abandons here
    signal_sent,    // the step's signal went out
    signal_failed,  // it could not be sent (`error`); true from the hook looks all the same
    still_running,  // look number `look` (from 1) found it still there
    ended,          // look number `look` saw the end (`result` when reaped)
    look_failed,    // the wait failed (`error`): the ladder ends
    step_passed,    // the step's looks all found it running; false from the hook ends here
};

struct StopReport {
    StopEvent event;
    std::size_t step = 0;  // index into the steps
    int signal = 0;        // the step's signal
    int look = 0;
    int error = 0;
    ChildResult result;
};

// The hook answers whether the ladder goes on (only where an event above says so).
using StopHook = std::function<bool(const StopReport&)>;

struct PidStop {
    pid_t pid = -1;
    StopWatch watch = StopWatch::reap;
    // Signals go to the process group the pid leads, or to the pid alone when it leads none.
    bool group = false;
    // Look once before each step, so a process that has already ended gets no signal.
    bool look_before_steps = true;
    // A look whose wait fails still takes its interval before the ladder ends, so a
    // process the caller cannot wait for keeps the time the step grants it.
    bool failed_look_waits = false;
    // Replaces the watch's own look (true once ended), for a site whose end is a record.
    std::function<bool()> ended;
    std::vector<StopStep> steps;
};

// Runs the ladder on a pid: `not_stopped` once every step has passed (or the hook ended
// it), `ended`/`already_ended` with the step's signal, `signal_failed` with its errno,
// `wait_failed` when a look failed.
StopResult stop_pid(const PidStop& stop, const StopHook& hook = {});
// The same on an owned child (its group when it has one); `look_before_steps` as above.
StopResult stop_child(Child& child, const std::vector<StopStep>& steps, const StopHook& hook = {},
                      bool look_before_steps = true);

// Starts a program and waits for it: the common case of running a command to its end.
ChildResult run_child(const ChildSpec& spec,
                      std::optional<std::chrono::milliseconds> timeout = std::nullopt);

}  // namespace cs
