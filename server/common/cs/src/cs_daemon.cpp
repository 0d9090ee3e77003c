// What every cluster daemon does around its own work (see cs_daemon.h).
#include "cs_daemon.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

namespace cs {

void detach_standard_streams() {
    // Reopening keeps the three FILE objects usable, so later stdio calls still have a stream to
    // work on.
    std::freopen("/dev/null", "r", stdin);
    std::freopen("/dev/null", "w", stdout);
    std::freopen("/dev/null", "w", stderr);
}

bool running_as_root() {
    // Tests the real user ID, so a set-user-ID root program started by an ordinary user gets
    // false.
    return getuid() == 0;
}

long tick_rate() {
    struct Rate {
        long ticks;
        int error;
    };
    // Computed once. The error is stored with the value because later calls do not run sysconf
    // again, yet still have to set errno.
    static const Rate rate = [] {
        errno = 0;
        long ticks = sysconf(_SC_CLK_TCK);
        return Rate{ticks, errno};
    }();
    if (rate.ticks <= 0) errno = rate.error;
    return rate.ticks;
}

bool short_host_name(std::span<char> out) {
    if (out.empty()) {
        errno = EINVAL;
        return false;
    }
    std::memset(out.data(), 0, out.size());
    // The last byte is held back and stays zero, so the strchr below finds a terminated string
    // even if the name was cut.
    if (gethostname(out.data(), out.size() - 1) != 0) {
        const int error = errno;
        out[0] = '\0';
        errno = error;
        return false;
    }
    if (char* dot = std::strchr(out.data(), '.')) *dot = '\0';
    return true;
}

const char* program_name(const char* path) {
    const char* slash = std::strrchr(path, '/');
    // Points into `path` without copying, so the result lives only as long as the argument.
    return slash != nullptr ? slash + 1 : path;
}

namespace {

struct FinishSteps {
    std::mutex mutex;
    std::vector<std::pair<std::size_t, FinishStep>> steps;
    // Counting from 1 means 0 is never handed out as an id.
    std::size_t next_id = 1;
};

FinishSteps& finish_steps() {
    // Never destroyed: a step may run from an exit path after static destruction began.
    static auto* steps = new FinishSteps;
    return *steps;
}

}  // namespace

std::size_t at_finish(FinishStep step) {
    FinishSteps& f = finish_steps();
    std::lock_guard<std::mutex> lock(f.mutex);
    const std::size_t id = f.next_id++;
    f.steps.emplace_back(id, std::move(step));
    return id;
}

void cancel_finish(std::size_t id) {
    FinishSteps& f = finish_steps();
    std::lock_guard<std::mutex> lock(f.mutex);
    // An unknown id, or one whose step was already taken out to run, changes nothing.
    std::erase_if(f.steps, [id](const auto& s) { return s.first == id; });
}

// Runs the newest step first. Steps added meanwhile also run before this returns.
int run_finish_steps(int code) {
    FinishSteps& f = finish_steps();
    for (;;) {
        FinishStep step;
        {
            // Taken out one at a time, so that a step may register or cancel others.
            std::lock_guard<std::mutex> lock(f.mutex);
            if (f.steps.empty()) return code;
            step = std::move(f.steps.back().second);
            f.steps.pop_back();
        }
        // Called without the lock, since at_finish or cancel_finish inside a step would otherwise
        // deadlock.
        if (step) step(code);
    }
}

void finish(int code) {
    // The steps finish before std::exit starts destroying static objects, so they can still use
    // them.
    std::exit(run_finish_steps(code));
}

}  // namespace cs
