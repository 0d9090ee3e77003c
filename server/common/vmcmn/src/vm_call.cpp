#include "vm_call.h"

#include <atomic>
#include <chrono>
#include <mutex>

#include "cs_worker.h"

namespace vmcmn {
namespace {

struct Completion {
    std::mutex mutex;
    bool done = false;
    bool abandoned = false;  // the caller's deadline passed before the call ended
    intptr_t value = 0;
};

std::atomic<bool> g_abandoned{false};
std::atomic<int> g_left_running{0};

}  // namespace

bool worker_abandoned() {
    return g_abandoned.load();
}

int workers_left_running() {
    return g_left_running.load();
}

CallResult call_with_deadline(CallFn fn, std::shared_ptr<void> owner, void* args, int seconds) {
    CallResult out;
    if (fn == nullptr) return out;
    auto c = std::make_shared<Completion>();
    const cs::DeadlineEnd end = cs::run_with_deadline(
        [c, owner = std::move(owner), fn, args] {
            const intptr_t v = fn(args);
            std::lock_guard lock(c->mutex);
            c->value = v;
            c->done = true;
            if (c->abandoned) --g_left_running;
        },
        std::chrono::seconds(seconds > 0 ? seconds : 0), &out.error);
    if (end == cs::DeadlineEnd::no_thread) return out;
    if (end == cs::DeadlineEnd::timed_out) {
        // Counted only while it still runs: a call that ended just after the deadline has
        // nothing left to wait for.
        std::lock_guard lock(c->mutex);
        if (!c->done) {
            c->abandoned = true;
            ++g_left_running;
        }
        g_abandoned = true;
        out.end = CallEnd::timed_out;
        return out;
    }
    out.value = c->value;
    out.end = CallEnd::done;
    return out;
}

}  // namespace vmcmn
