// A joinable thread owned by an object: a daemon's worker that is asked to stop and joined,
// never detached, so nothing it touches is torn down under it at exit.
//
// The body gets the owner and looks at `stop_requested()` (or sleeps in `wait_stop`, which
// wakes at once on a stop request). Starting retries while the system is short of threads
// or memory (EAGAIN), as a daemon under load must; the stack size is the caller's.
// Destroying a running owner requests the stop and joins.
#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <utility>

namespace cs {

struct WorkerOptions {
    std::size_t stack_size = 0;  // bytes; 0 keeps the default
    int retries = 0;             // further attempts after EAGAIN
    std::chrono::milliseconds retry_interval{1000};
    // Told of each refused attempt that is retried (attempt counts from 1).
    std::function<void(int attempt, int error)> on_retry;
};

class Worker {
  public:
    Worker() = default;
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;
    ~Worker();

    // Starts `body` on a new thread; 0, or the error of the last refused attempt (EINVAL for
    // an owner that already runs a thread or a stack size the system refuses).
    int start(std::function<void(Worker&)> body, const WorkerOptions& options = {});

    void request_stop();
    bool stop_requested() const { return stop_.load(std::memory_order_acquire); }
    // Sleeps up to `limit`; true when a stop was requested (at once or meanwhile).
    bool wait_stop(std::chrono::milliseconds limit);

    // Waits for the body to return; nothing when no thread was started.
    void join();
    bool joinable() const { return started_; }

  private:
    static void* run(void* self);

    pthread_t thread_{};
    bool started_ = false;
    std::function<void(Worker&)> body_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable wake_;
};

// Threads of one kind that outlive the call starting them, each on its own Worker: those
// that have ended are joined at the next start, and `stop_and_join` asks the rest to stop
// and joins them, so nothing they use is torn down under them.
//
// A set made with a `keep_idle` time keeps a thread whose body returned for that long, and
// gives it the next body started with the same stack size: a server that starts threads
// for short connections does not create and join one for each (on a virtual machine,
// creating a thread and waking a new one cost more than many a request). A kept thread
// ends when its time is up, at `end_idle` and at `stop_and_join`.
class WorkerSet {
  public:
    WorkerSet() = default;
    explicit WorkerSet(std::chrono::milliseconds keep_idle) : keep_idle_(keep_idle) {}
    WorkerSet(const WorkerSet&) = delete;
    WorkerSet& operator=(const WorkerSet&) = delete;
    ~WorkerSet() { stop_and_join(); }

    // 0, or the error of the refused start (see Worker::start).
    int start(std::function<void(Worker&)> body, const WorkerOptions& options);
    int start(std::function<void(Worker&)> body) { return start(std::move(body), {}); }
    // The lock is not held while joining, so a body may still call start or running.
    void stop_and_join();
    // Joins the threads that have ended, leaving the others to run.
    void join_ended();
    // Ends and joins the kept threads that wait for a body.
    void end_idle();
    // Whether a body has not returned yet.
    bool running();

  private:
    struct Entry {
        Worker worker;
        std::atomic<bool> ended{false};
        // Under the set's lock: a kept thread waits for `next`.
        bool idle = false;
        std::size_t stack_size = 0;
        std::function<void(Worker&)> next;
        std::condition_variable wake;
    };
    void run_kept(Entry& entry, std::function<void(Worker&)>& body, Worker& self);
    template <class Pick>
    void end_and_join(Pick pick);

    std::chrono::milliseconds keep_idle_{0};
    std::mutex mutex_;
    std::list<Entry> entries_;
};

enum class DeadlineEnd { done, timed_out, no_thread };

// Runs `body` on a thread of its own and waits up to `limit` from the moment it starts (its
// start is waited for without limit). A body that ends in time is joined. One that does not
// is left to end with its call or with the process: the calls this serves (a /proc read of
// a hung process, a device that stopped answering) block in the kernel, where nothing can
// wake them, and the caller must not wait on them. So `body` owns everything it touches.
// `error`, when given, receives the thread library's error for no_thread.
DeadlineEnd run_with_deadline(std::function<void()> body, std::chrono::milliseconds limit,
                              int* error = nullptr);

}  // namespace cs
