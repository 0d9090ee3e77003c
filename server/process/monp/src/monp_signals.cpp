// The keeper's signals: SIGUSR1 (the kept daemon is ready) and SIGUSR2 (stop) are blocked
// in every thread and taken by one signal thread, which sets the flags and wakes the
// keeper's pauses, so a stop or a readiness is seen at once rather than after the pause.
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "cs_daemon.h"
#include "cs_signals.h"
#include "monp.h"

std::atomic<int> gbmonpinited{0};
std::atomic<int> gbmonpend{0};

namespace {

// Never destroyed: the signal thread may take a signal while the process exits.
struct Wake {
    std::mutex mutex;
    std::condition_variable changed;
    std::uint64_t taken = 0;  // wakes so far: signals taken, or monp_wake
};

Wake& wake() {
    static auto* w = new Wake;
    return *w;
}

void taken(int sig) {
    if (sig == SIGUSR1) gbmonpinited = 1;
    if (sig == SIGUSR2) gbmonpend = 1;
    monp_wake();
}

}  // namespace

void monp_wake() {
    Wake& w = wake();
    {
        std::lock_guard<std::mutex> lock(w.mutex);
        ++w.taken;
    }
    w.changed.notify_all();
}

int monp_take_signals() {
    int ret = cs::take_signals_in_one_thread({SIGUSR1, SIGUSR2});
    if (ret != 0) return ret;
    cs::on_signal(SIGUSR1, taken);
    cs::on_signal(SIGUSR2, taken);
    cs::at_finish([](int&) { cs::stop_signal_thread(); });
    return 0;
}

void monp_pause(std::chrono::milliseconds limit) {
    // What this thread has seen: a signal taken since its last pause ends this one at once,
    // so none arriving between a look at the flags and the pause is slept through.
    thread_local std::uint64_t seen = 0;
    Wake& w = wake();
    std::unique_lock<std::mutex> lock(w.mutex);
    w.changed.wait_for(lock, limit, [&] { return w.taken != seen; });
    seen = w.taken;
}
