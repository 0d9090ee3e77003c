// Hypervisor calls that may hang run on a worker with a deadline. The completion record
// is shared by the caller and the worker, and the worker also holds the call's argument,
// so a worker left behind by the deadline touches only memory it owns; its result is
// dropped. It is never cancelled: it ends with its call or with the process.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "vm.h"

namespace {

struct Completion {
    std::mutex mutex;
    std::condition_variable cond;
    bool done = false;
    intptr_t value = 0;
};

std::atomic<bool> g_abandoned{false};

}  // namespace

bool vm_worker_abandoned() {
    return g_abandoned.load();
}

int exec_func_with_timeout(PFUNC_TIMEOUT func, std::shared_ptr<void> owner, void* args,
                           intptr_t* ret) {
    if (func == nullptr) return VM_ERR_THREAD;
    auto c = std::make_shared<Completion>();
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::seconds(stParam.reqtimeout > 0 ? stParam.reqtimeout : 0);
    std::thread worker;
    try {
        worker = std::thread([c, owner = std::move(owner), func, args] {
            const intptr_t v = func(args);
            std::lock_guard lock(c->mutex);
            c->value = v;
            c->done = true;
            c->cond.notify_one();
        });
    } catch (const std::system_error& e) {
        VMTRACE(1, "pthread_create() err %d", e.code().value());
        return VM_ERR_THREAD;
    }
    std::unique_lock lock(c->mutex);
    if (!c->cond.wait_until(lock, deadline, [&] { return c->done; })) {
        lock.unlock();
        VMTRACE(1, "pthread_cond_timedwait() timeout");
        g_abandoned = true;
        worker.detach();
        return VM_ERR_TIMEOUT;
    }
    const intptr_t v = c->value;
    lock.unlock();
    worker.join();
    if (ret != nullptr) *ret = v;
    return VM_OK;
}
