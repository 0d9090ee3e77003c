// Event destinations: syslog entries and the programs of every other destination.
//
// A destination program is started with the event as its argument vector, never through a
// shell, and is not waited for: SIGCHLD reaps it. The starts come from a thread of their
// own, in the order the events came: a start waits for the program's exec (a quarter of a
// millisecond and more), and while the receive loop waited there the socket's queue of
// ten records filled and every sender of the server waited for room. A failover's events
// start several destinations at once, and the control daemon's lines on the way to the
// group's start then waited for each of them.
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>

#include "cs_child.h"
#include "cs_daemon.h"
#include "cs_signals.h"
#include "cs_worker.h"
#include "event_config.h"

namespace {
// The child ends with this status when the program cannot be run.
constexpr int exec_failed_status = 2;
// Starts queued beyond this are made by the receive loop itself, as before, rather than
// held in memory without end.
constexpr size_t max_queued = 64;
// The nice increment of the starts and their programs.
constexpr int kGiveWay = 10;

bool start_now(const cs::ChildSpec& spec) {
    auto child = cs::Child::start(spec);
    if (!child) return false;
    child->detach();
    return true;
}

class Starter {
  public:
    Starter() = default;
    Starter(const Starter&) = delete;
    Starter& operator=(const Starter&) = delete;
    ~Starter() { stop(); }

    // False when the caller is to start the program itself.
    bool submit(cs::ChildSpec spec) {
        std::lock_guard lock(mutex_);
        if (!ready_locked() || queue_.size() >= max_queued) return false;
        queue_.push_back(std::move(spec));
        wake_.notify_one();
        return true;
    }

    // What is queued is started before the thread ends.
    void stop() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            wake_.notify_one();
        }
        worker_.join();
    }

  private:
    bool ready_locked() {
        if (stopping_ || failed_) return false;
        if (worker_.joinable()) return true;
        // The receive loop's thread must be the one that takes the daemon's signals (its
        // blocking receive is what they interrupt): the starter runs with all of them
        // blocked, inherited from this moment, and its children reset them.
        sigset_t all, before;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &before);
        failed_ = worker_.start([this](cs::Worker&) { run(); }) != 0;
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
        if (!failed_) cs::at_finish([this](int&) { stop(); });
        return !failed_;
    }

    void run() {
        // A failover's events start their programs at the moment the cluster's own daemons
        // need the processors most: the starts and the programs they make (which inherit
        // this thread's priority) give way to the receive loop and to the daemons.
        const int now = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
        ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), std::min(now + kGiveWay, 19));
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (queue_.empty()) return;
            cs::ChildSpec spec = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            static_cast<void>(start_now(spec));
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<cs::ChildSpec> queue_;
    bool stopping_ = false;
    bool failed_ = false;
    cs::Worker worker_;
};

Starter g_starter;

}  // namespace

int event_req_syslog(EVENTC_LOG_INFO* rec) {
    const EVENTC_LOG_ALERT& alert = rec->destinfo.alert;
    // The text comes from outside: it is an argument, never the format.
    ::syslog(alert.loglevel & LOG_PRIMASK, "%s", alert.msg);
    return EVENT_SUCCESS;
}

int event_req_alert(EVENTC_LOG_INFO* rec) {
    const EVENTC_LOG_ALERT& alert = rec->destinfo.alert;
    std::string relative;
    if (event_policy_path(alert.cmdtype, relative) != EVENT_SUCCESS) return EVENT_ERROR;

    cs::ChildSpec spec;
    spec.path = g_event.instpath + relative;
    spec.argv = {spec.path, "--event",
                 "-t",      rec->type,
                 "-s",      alert.srcsv,
                 "-i",      std::to_string(alert.eventid),
                 "-l",      std::to_string(alert.loglevel),
                 "-d",      alert.date,
                 "-m",      alert.msg};
    spec.exec_failed_status = exec_failed_status;
    if (g_starter.submit(spec)) return EVENT_SUCCESS;
    // Started here, the program gets the priority the starter would have given it.
    spec.nice_increment = kGiveWay;
    return start_now(spec) ? EVENT_SUCCESS : EVENT_ERROR;
}

void event_reap_children() {
    cs::reap_ended_children();
}
