// The stop ladder: signal, look for the end for a while, the next signal (see cs_child.h).
//
// One loop serves the owned child, a child the caller reaps by pid, and a process that is
// not the caller's child at all; they differ only in how a signal is sent and how a look
// sees the end. Sites keep their own log lines through the hook, which hears every step.
#include "cs_child.h"
#include "cs_run.h"

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <thread>

namespace cs {
namespace {

using std::chrono::milliseconds;
using clock = std::chrono::steady_clock;

struct Look {
    enum State { running, ended, failed } state = running;
    ChildResult result;
};

struct Target {
    std::function<bool(int)> signal;  // false with errno set
    std::function<Look(milliseconds)> look;
};

Look from_wait(std::optional<ChildResult> done) {
    if (!done) return {};
    if (done->end == ChildEnd::wait_failed) return {Look::failed, *done};
    return {Look::ended, *done};
}

StopResult run_ladder(const Target& target, const std::vector<StopStep>& steps,
                      const StopHook& hook, bool look_before_steps, bool failed_look_waits) {
    // Without a hook the ladder goes on everywhere but past a signal that failed.
    auto tell = [&hook](const StopReport& report) {
        return hook ? hook(report) : report.event != StopEvent::signal_failed;
    };
    StopResult stop;
    auto failed = [&](const StopReport& base, const Look& look) {
        StopReport r = base;
        r.event = StopEvent::look_failed;
        r.error = look.result.value;
        tell(r);
        stop.end = StopEnd::wait_failed;
        stop.error = look.result.value;
        return stop;
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const StopStep& step = steps[i];
        StopReport base{StopEvent::before_step, i, step.signal, 0, 0, {}};
        if (look_before_steps) {
            Look look = target.look(milliseconds(0));
            if (look.state == Look::failed) return failed(base, look);
            if (look.state == Look::ended) {
                StopReport r = base;
                r.event = StopEvent::already_ended;
                r.result = look.result;
                tell(r);
                stop.end = i == 0 ? StopEnd::already_ended : StopEnd::ended;
                stop.result = look.result;
                return stop;
            }
        }
        if (!tell(base)) break;
        if (step.signal != 0) {
            StopReport r = base;
            if (!target.signal(step.signal)) {
                r.event = StopEvent::signal_failed;
                r.error = errno;
                stop.signal = step.signal;
                stop.error = r.error;
                if (!tell(r)) {
                    stop.end = StopEnd::signal_failed;
                    return stop;
                }
            } else {
                stop.signal = step.signal;
                r.event = StopEvent::signal_sent;
                tell(r);
            }
        }
        for (int n = 1; n <= step.looks; ++n) {
            const auto look_end = clock::now() + step.every;
            Look look = target.look(step.every);
            StopReport r = base;
            r.look = n;
            if (look.state == Look::failed) {
                if (failed_look_waits) std::this_thread::sleep_until(look_end);
                return failed(r, look);
            }
            if (look.state == Look::ended) {
                r.event = StopEvent::ended;
                r.result = look.result;
                tell(r);
                stop.end = StopEnd::ended;
                stop.result = look.result;
                return stop;
            }
            r.event = StopEvent::still_running;
            tell(r);
        }
        StopReport passed = base;
        passed.event = StopEvent::step_passed;
        passed.look = step.looks;
        if (!tell(passed)) break;
    }
    stop.end = StopEnd::not_stopped;
    return stop;
}

// Waits out `every` and then looks, for processes whose end no wait reports.
Look look_after(milliseconds every, const std::function<bool()>& gone) {
    if (every.count() > 0) std::this_thread::sleep_for(every);
    return gone() ? Look{Look::ended, {}} : Look{};
}

}  // namespace

StopResult stop_pid(const PidStop& stop, const StopHook& hook) {
    const pid_t pid = stop.pid;
    Target target;
    target.signal = [pid, group = stop.group](int sig) {
        if (!group) return ::kill(pid, sig) == 0;
        return ::kill(-pid, sig) == 0 || (errno == ESRCH && ::kill(pid, sig) == 0);
    };
    if (stop.ended) {
        target.look = [&stop](milliseconds every) { return look_after(every, stop.ended); };
    } else if (stop.watch == StopWatch::exists) {
        target.look = [pid](milliseconds every) {
            return look_after(every, [pid] { return process_gone(pid); });
        };
    } else {
        target.look = [pid](milliseconds every) { return from_wait(wait_pid(pid, every)); };
    }
    return run_ladder(target, stop.steps, hook, stop.look_before_steps, stop.failed_look_waits);
}

StopResult stop_child(Child& child, const std::vector<StopStep>& steps, const StopHook& hook,
                      bool look_before_steps) {
    Target target;
    target.signal = [&child](int sig) { return child.kill(sig); };
    target.look = [&child](milliseconds every) {
        const auto deadline = clock::now() + every;
        for (;;) {
            // Rounded up: a truncated remainder would signal up to a millisecond early.
            auto left = std::chrono::ceil<milliseconds>(deadline - clock::now());
            if (auto done = child.poll_for(std::max(left, milliseconds(0)))) return from_wait(done);
            if (left.count() <= 0) return Look{};
        }
    };
    return run_ladder(target, steps, hook, look_before_steps, false);
}

StopResult stop_process(Child& child, int first_signal, std::chrono::milliseconds grace) {
    return stop_child(child, {{first_signal, 1, grace}, {SIGKILL, 1, grace}});
}

}  // namespace cs
