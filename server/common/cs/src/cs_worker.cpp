// Joinable worker threads with a stop request (see cs_worker.h).
#include "cs_worker.h"

#include <cerrno>
#include <thread>

namespace cs {

Worker::~Worker() {
    request_stop();
    join();
}

void* Worker::run(void* self) {
    auto* worker = static_cast<Worker*>(self);
    worker->body_(*worker);
    return nullptr;
}

int Worker::start(std::function<void(Worker&)> body, const WorkerOptions& options) {
    if (started_ || !body) return EINVAL;
    pthread_attr_t attr;
    if (int err = pthread_attr_init(&attr); err != 0) return err;
    if (options.stack_size > 0) {
        if (int err = pthread_attr_setstacksize(&attr, options.stack_size); err != 0) {
            pthread_attr_destroy(&attr);
            return err;
        }
    }
    stop_.store(false, std::memory_order_release);
    body_ = std::move(body);
    int err = 0;
    for (int attempt = 1;; ++attempt) {
        err = pthread_create(&thread_, &attr, &Worker::run, this);
        if (err == 0 || err != EAGAIN || attempt > options.retries) break;
        if (options.on_retry) options.on_retry(attempt, err);
        std::this_thread::sleep_for(options.retry_interval);
    }
    pthread_attr_destroy(&attr);
    if (err != 0) {
        body_ = nullptr;
        return err;
    }
    started_ = true;
    return 0;
}

void Worker::request_stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_.store(true, std::memory_order_release);
    }
    wake_.notify_all();
}

bool Worker::wait_stop(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return wake_.wait_for(lock, limit, [this] { return stop_requested(); });
}

void Worker::join() {
    if (!started_) return;
    pthread_join(thread_, nullptr);
    started_ = false;
    body_ = nullptr;
}

namespace {

template <class Entries>
void join_ended_locked(Entries& entries) {
    for (auto it = entries.begin(); it != entries.end();) {
        if (it->ended.load(std::memory_order_acquire)) {
            it->worker.join();
            it = entries.erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace

void WorkerSet::join_ended() {
    std::lock_guard<std::mutex> lock(mutex_);
    join_ended_locked(entries_);
}

int WorkerSet::start(std::function<void(Worker&)> body, const WorkerOptions& options) {
    std::lock_guard<std::mutex> lock(mutex_);
    join_ended_locked(entries_);
    Entry& entry = entries_.emplace_back();
    const int err = entry.worker.start(
        [&entry, body = std::move(body)](Worker& self) {
            body(self);
            entry.ended.store(true, std::memory_order_release);
        },
        options);
    if (err != 0) entries_.pop_back();
    return err;
}

void WorkerSet::stop_and_join() {
    std::list<Entry> entries;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        entries.swap(entries_);
    }
    for (Entry& e : entries) e.worker.request_stop();
    for (Entry& e : entries) e.worker.join();
}

bool WorkerSet::running() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Entry& e : entries_)
        if (!e.ended.load(std::memory_order_acquire)) return true;
    return false;
}

}  // namespace cs
