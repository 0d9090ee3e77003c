// Owned threads of the daemon (see rc_workers.h).
#include "rc_workers.h"

#include <errno.h>
#include <pthread.h>

#include <chrono>
#include <cstddef>
#include <utility>

#include "rc.h"
#include "rc_util.h"

// Keeps every started thread in a list entry with an ended flag. Both start() overloads lead to
// one path that takes mtx_, lets reap() join the finished entries, then adds and launches a new
// one. reap() takes no lock itself, so its caller must hold mtx_.
void RcWorkers::reap() {
    for (auto it = list_.begin(); it != list_.end();) {
        if (!it->ended.load()) {
            ++it;
            continue;
        }
        it->worker.join();
        it = list_.erase(it);
    }
}

int RcWorkers::start(std::function<void(cs::Worker&)> body, const cs::WorkerOptions& options) {
    std::lock_guard lock(mtx_);
    reap();
    // The new thread holds a reference to this entry, so the entry must stay at the same address
    // until the thread is joined.
    Entry& entry = list_.emplace_back();
    const int ret = entry.worker.start(
        [&entry, body = std::move(body)](cs::Worker& self) {
            body(self);
            // Set after the body returns, so reap() never waits under the lock for a body still
            // running.
            entry.ended = true;
        },
        options);
    if (ret != 0) list_.pop_back();
    return ret;
}

int RcWorkers::start(std::function<void(cs::Worker&)> body) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) == 0) {
        size_t size = 0;
        if (int r = pthread_attr_getstacksize(&attr, &size); r != 0)
            RCTR(1, "pthread_attr_getstacksize() failed(%d).", r);
        else
            RCTR(8, "stacksize=%lu", static_cast<unsigned long>(size));
        pthread_attr_destroy(&attr);
    }
    cs::WorkerOptions options;
    // A negative setting becomes 0 before the cast, which would otherwise turn it into a huge
    // size.
    options.stack_size = static_cast<size_t>(rc_thread_stacksz > 0 ? rc_thread_stacksz : 0);
    options.retries = rc_nomem_retry;
    options.retry_interval = std::chrono::milliseconds(rc_nomem_interval);
    // Attempt 2 is traced as retry:0, so with rc_nomem_retry at 3 the final line below says
    // retry:2.
    options.on_retry = [](int attempt, int error) {
        if (attempt == 1)
            RCTR(1, "pthread_create(1st) failed(ret:%d,errno:%d)", error, errno);
        else
            RCTR(1, "pthread_create(retry:%d) failed(ret:%d,errno:%d)", attempt - 2, error, errno);
    };
    const int ret = start(std::move(body), options);
    if (ret != 0) {
        // The last refusal is not told to on_retry; only a shortage (EAGAIN) is retried.
        if (ret != EAGAIN || rc_nomem_retry == 0)
            RCTR(1, "pthread_create(1st) failed(ret:%d,errno:%d)", ret, errno);
        else
            RCTR(1, "pthread_create(retry:%d) failed(ret:%d,errno:%d)", rc_nomem_retry - 1, ret,
                 errno);
        RCTR(1, "pthread_create() retry over(%d)", rc_nomem_retry);
    }
    return ret;
}

void RcWorkers::stop_and_join() {
    std::lock_guard lock(mtx_);
    // All threads are asked before the first join, so they can wind down side by side.
    for (Entry& e : list_) e.worker.request_stop();
    for (Entry& e : list_) e.worker.join();
    list_.clear();
}
