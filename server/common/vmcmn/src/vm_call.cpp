#include "vm_call.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

namespace vmcmn {
namespace {

struct Completion {
    std::mutex mutex;
    std::condition_variable cond;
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
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(seconds > 0 ? seconds : 0);
    std::thread worker;
    try {
        // The completion is marked under the lock before the signal, so a call that ends
        // before the wait begins is not missed.
        worker = std::thread([c, owner = std::move(owner), fn, args] {
            const intptr_t v = fn(args);
            std::lock_guard lock(c->mutex);
            c->value = v;
            c->done = true;
            if (c->abandoned) --g_left_running;
            c->cond.notify_one();
        });
    } catch (const std::system_error& e) {
        out.error = e.code().value();
        return out;
    }
    std::unique_lock lock(c->mutex);
    if (!c->cond.wait_until(lock, deadline, [&] { return c->done; })) {
        c->abandoned = true;
        ++g_left_running;
        lock.unlock();
        g_abandoned = true;
        worker.detach();
        out.end = CallEnd::timed_out;
        return out;
    }
    out.value = c->value;
    lock.unlock();
    worker.join();
    out.end = CallEnd::done;
    return out;
}

}  // namespace vmcmn
