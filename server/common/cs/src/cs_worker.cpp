// Joinable worker threads with a stop request (see cs_worker.h).
#include "cs_worker.h"

#include <cerrno>
#include <memory>
#include <new>
#include <system_error>
#include <thread>

namespace cs {

// Runs threads that end by agreement: a stop request sets a flag and wakes wait_stop, and the body
// has to look and return. Worker owns one thread, and destroying it requests the stop and joins,
// so it can block as long as the body runs. WorkerSet keeps several, each in a list entry guarded
// by mutex_, hands new bodies to idle threads and joins those that have ended. run_with_deadline
// instead abandons a body that takes too long.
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
    // Flag and body are set before pthread_create because the new thread reads them at once; a
    // stop requested earlier is forgotten.
    stop_.store(false, std::memory_order_release);
    body_ = std::move(body);
    int err = 0;
    for (int attempt = 1;; ++attempt) {
        err = pthread_create(&thread_, &attr, &Worker::run, this);
        // Only EAGAIN is retried; retries = 2 allows three creates, with on_retry told 1 and 2.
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
        // Without the lock, the flag could be set between a waiter's look and its sleep, and the
        // wake would be lost.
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
        // run_kept sets ended as its last act, after letting go of mutex_, so joining with that
        // lock held is brief.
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

// The body, and then each body handed over while the thread is kept. A set without a keep
// time ends the thread after the first, and what the body holds goes at the join, as it
// always did; a kept thread lets it go at once, not when the next body comes.
void WorkerSet::run_kept(Entry& entry, std::function<void(Worker&)>& body, Worker& self) {
    for (;;) {
        body(self);
        if (keep_idle_.count() <= 0) break;
        body = nullptr;
        std::unique_lock<std::mutex> lock(mutex_);
        // A stop may have come while the body ran, before there was a wait to wake.
        if (self.stop_requested()) break;
        entry.idle = true;
        entry.wake.wait_for(lock, keep_idle_,
                            [&] { return entry.next != nullptr || self.stop_requested(); });
        entry.idle = false;
        // Judged by next, not by the wait's result: a body handed over just as the keep time ran
        // out still runs. A stop wins over it, and the body is then dropped unrun.
        if (entry.next == nullptr || self.stop_requested()) break;
        body = std::move(entry.next);
        entry.next = nullptr;
    }
    entry.ended.store(true, std::memory_order_release);
}

int WorkerSet::start(std::function<void(Worker&)> body, const WorkerOptions& options) {
    if (!body) return EINVAL;
    std::lock_guard<std::mutex> lock(mutex_);
    join_ended_locked(entries_);
    for (Entry& e : entries_) {
        if (!e.idle || e.next != nullptr || e.stack_size != options.stack_size) continue;
        e.next = std::move(body);
        e.wake.notify_one();
        return 0;
    }
    // The thread keeps a reference to its entry, which list nodes allow because they do not move.
    // mutex_ stays held through the retries, so on_retry must not call this set.
    Entry& entry = entries_.emplace_back();
    entry.stack_size = options.stack_size;
    const int err = entry.worker.start([this, &entry, body = std::move(body)](
                                           Worker& self) mutable { run_kept(entry, body, self); },
                                       options);
    if (err != 0) entries_.pop_back();
    return err;
}

template <class Pick>
void WorkerSet::end_and_join(Pick pick) {
    std::list<Entry> picked;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = entries_.begin(); it != entries_.end();) {
            auto next = std::next(it);
            if (pick(*it)) {
                it->worker.request_stop();
                it->wake.notify_all();
                picked.splice(picked.end(), entries_, it);
            }
            it = next;
        }
    }
    // Joined without mutex_, which an ending thread may need in run_kept; splicing moved the nodes
    // without changing their addresses.
    for (Entry& e : picked) e.worker.join();
}

void WorkerSet::stop_and_join() {
    end_and_join([](const Entry&) { return true; });
}

void WorkerSet::end_idle() {
    // An entry with a body waiting in next is spared, or that body would be lost.
    end_and_join([](const Entry& e) { return e.idle && e.next == nullptr; });
}

bool WorkerSet::running() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Entry& e : entries_)
        if (!e.ended.load(std::memory_order_acquire) && !(e.idle && e.next == nullptr)) return true;
    return false;
}

DeadlineEnd run_with_deadline(std::function<void()> body, std::chrono::milliseconds limit,
                              int* error) {
    struct State {
        std::mutex m;
        std::condition_variable cv;
        bool started = false, done = false;
    };
    // Shared with the thread, since after a timeout it can outlive this call; whatever the body
    // refers to must live as long.
    std::shared_ptr<State> st;
    std::thread thread;
    try {
        st = std::make_shared<State>();
        thread = std::thread([st, body = std::move(body)] {
            {
                std::lock_guard<std::mutex> lock(st->m);
                st->started = true;
            }
            st->cv.notify_all();
            body();
            std::lock_guard<std::mutex> lock(st->m);
            st->done = true;
            st->cv.notify_all();
        });
    } catch (const std::system_error& e) {
        if (error != nullptr) *error = e.code().value();
        return DeadlineEnd::no_thread;
    } catch (const std::bad_alloc&) {
        if (error != nullptr) *error = ENOMEM;
        return DeadlineEnd::no_thread;
    }
    std::unique_lock<std::mutex> lock(st->m);
    // Waiting for started first keeps the time spent getting the thread running out of the body's
    // limit.
    st->cv.wait(lock, [&] { return st->started; });
    const bool ended = st->cv.wait_for(lock, limit, [&] { return st->done; });
    lock.unlock();
    if (!ended) {
        thread.detach();
        return DeadlineEnd::timed_out;
    }
    thread.join();
    return DeadlineEnd::done;
}

}  // namespace cs
