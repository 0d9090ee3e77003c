// Threads of the daemon that outlive the call starting them: each a cs::Worker, joined once
// it has ended (at the next start) and asked to stop and joined at the end of the run,
// before the segments and the log it uses are released. Traces go through the utilities'
// hook (rc_util.h).
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <mutex>

#include "cs_worker.h"

class RcWorkers {
  public:
    RcWorkers() = default;
    RcWorkers(const RcWorkers&) = delete;
    RcWorkers& operator=(const RcWorkers&) = delete;
    ~RcWorkers() { stop_and_join(); }

    // Starts `body` with the daemon's thread stack size and its retries while threads are
    // short, each refusal traced as rc_pthread_create traces it; 0 or the last error.
    int start(std::function<void(cs::Worker&)> body);
    // Starts `body` with `options` as they are, tracing nothing.
    int start(std::function<void(cs::Worker&)> body, const cs::WorkerOptions& options);
    // Asks every running thread to stop and joins them all.
    void stop_and_join();
    // Whether a thread has not returned yet.
    bool running();

  private:
    void reap();  // under mtx_
    struct Entry {
        cs::Worker worker;
        std::atomic<bool> ended{false};
    };
    std::mutex mtx_;
    std::list<Entry> list_;
};
