// One cycle's BMC check: a worker thread sends the capability request while the cycle
// waits on a condition until the deadline (monotonic clock: a step of the wall clock must
// neither fake a time-out nor stretch the wait). The two share a thread block: `term_mtx`
// guards the hand-over of the result, `ti_mtx` is held by the cycle while it uses the
// block, and the worker frees the block only after taking `ti_mtx`. At the deadline the
// cycle reports 200 and wakes the worker through its stop descriptor, which the BMC
// library's wait polls beside the device; then it joins it.
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <memory>

#include "bmcw.h"
#include "moxbmc.h"
#include "moxbmc_device.h"

namespace bmcw {

namespace {

using resmon::MonRes;
using resmon::set_res;

constexpr int kGone = 32;
constexpr int kInternal = 64;

struct ThreadInfo {
    pthread_cond_t term_cond;
    pthread_mutex_t term_mtx;
    pthread_mutex_t ti_mtx;
    MonRes res;
    bool delivered = false;  // under term_mtx: the worker's result is in `res`
    bool abandoned = false;  // under term_mtx: the cycle no longer reads `res`
    std::atomic<bool> stopped{false};
    int stop_fd = -1;
};

ThreadInfo* create_thread_info() {
    std::unique_ptr<ThreadInfo> t(new (std::nothrow) ThreadInfo);
    if (!t) return nullptr;
    pthread_condattr_t ca;
    if (pthread_condattr_init(&ca) != 0) return nullptr;
    const bool cond_ok = pthread_condattr_setclock(&ca, CLOCK_MONOTONIC) == 0 &&
                         pthread_cond_init(&t->term_cond, &ca) == 0;
    pthread_condattr_destroy(&ca);
    if (!cond_ok) return nullptr;
    if (pthread_mutex_init(&t->term_mtx, nullptr) != 0) {
        pthread_cond_destroy(&t->term_cond);
        return nullptr;
    }
    if (pthread_mutex_init(&t->ti_mtx, nullptr) != 0) {
        pthread_mutex_destroy(&t->term_mtx);
        pthread_cond_destroy(&t->term_cond);
        return nullptr;
    }
    t->stop_fd = eventfd(0, EFD_CLOEXEC);
    if (t->stop_fd < 0) {
        pthread_mutex_destroy(&t->ti_mtx);
        pthread_mutex_destroy(&t->term_mtx);
        pthread_cond_destroy(&t->term_cond);
        return nullptr;
    }
    return t.release();
}

void free_thread_info(ThreadInfo* t) {
    pthread_cond_destroy(&t->term_cond);
    pthread_mutex_destroy(&t->term_mtx);
    pthread_mutex_destroy(&t->ti_mtx);
    close(t->stop_fd);
    delete t;
}

// Waits until the cycle has finished with the block, then frees it: the block is freed
// once, by the worker, whether it delivered in time or not.
void cleanup_do_monitor(ThreadInfo* t) {
    pthread_mutex_lock(&t->ti_mtx);
    pthread_mutex_unlock(&t->ti_mtx);
    free_thread_info(t);
}

void check(ThreadInfo* t, MonRes& res) {
    set_res(res, 0, "Success.");
    uint8_t cc = 0, level = 0;
    bmc_set_wait_stop_fd(t->stop_fd);
    const int rc = bmc_GetKestraVionCapability(BMC_SEL_GET_CAPABILITY, &cc, &level);
    bmc_set_wait_stop_fd(-1);
    // A request the cycle gave up on ends quietly: the cycle has reported it already.
    if (t->stopped.load()) return;
    if (rc != 0) {
        RESLOG(1, "bmc_GetKestraVionCapability() failed. (ret=%d)", rc);
        set_res(res, kGone, "BMC access denied.");
        return;
    }
    RESLOG(8,
           "bmc_GetKestraVionCapability() succeeded. (CompletionCode=0x%02X SupportLevel=0x%02X)",
           cc, level);
    if (cc != 0) {
        RESLOG(1, "not Rusa. (code=0x%02X)", cc);
        set_res(res, kGone, "BMC access denied.");
    }
}

void* do_monitor(void* arg) {
    auto* t = static_cast<ThreadInfo*>(arg);
    MonRes res;
    if (!t->stopped.load()) check(t, res);
    pthread_mutex_lock(&t->term_mtx);
    if (!t->abandoned) {
        t->res = res;
        t->delivered = true;
        pthread_cond_signal(&t->term_cond);
    }
    pthread_mutex_unlock(&t->term_mtx);
    cleanup_do_monitor(t);
    return nullptr;
}

void stop_worker(ThreadInfo* t) {
    t->stopped.store(true);
    const uint64_t one = 1;
    if (write(t->stop_fd, &one, sizeof one) == sizeof one)
        RESLOG(8, "worker woken.");
    else
        RESLOG(2, "worker wake-up failed. (err=%d)", errno);
}

// With term_mtx held: starts the worker and waits for its result until the deadline.
bool start_and_wait(ThreadInfo* t, pthread_t& worker, int ratio, const timespec& deadline) {
    const resmon::Config& c = resmon::config();
    if (int rc = pthread_create(&worker, resmon::thread_attr(), do_monitor, t); rc != 0) {
        RESLOG(1, "pthread_create() failed. (ret=%d)", rc);
        set_res(t->res, kInternal, "Internal error. (status=%d)", 6);
        return false;
    }
    while (!t->delivered) {
        const int rc = pthread_cond_timedwait(&t->term_cond, &t->term_mtx, &deadline);
        if (rc == 0) continue;
        if (rc == ETIMEDOUT) {
            RESLOG(1, "monitor timeout. (tout=%d ratio=%d)", c.timeout, ratio);
            set_res(t->res, 200, "Timeout.");
        } else {
            RESLOG(1, "pthread_cond_timedwait() failed. (ret=%d)", rc);
            set_res(t->res, kInternal, "Internal error. (status=%d)", 6);
        }
        t->abandoned = true;
        stop_worker(t);
        break;
    }
    return true;
}

}  // namespace

void monitor_once(int ratio, MonRes& res) {
    const resmon::Config& c = resmon::config();
    const uint32_t start = resmon::ticks();
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += static_cast<time_t>(c.timeout) * ratio;

    ThreadInfo* t = create_thread_info();
    if (t == nullptr) {
        RESLOG(1, "create_thread_info() failed.");
        set_res(res, kInternal, "Internal error. (status=%d)", 6);
        res.start_tick = static_cast<clock_t>(start);
        res.end_tick = static_cast<clock_t>(resmon::ticks());
        return;
    }
    bool started = false;
    bool ti_locked = false;
    pthread_t worker{};
    MonRes out;
    if (int rc = pthread_mutex_lock(&t->ti_mtx); rc != 0) {
        RESLOG(1, "pthread_mutex_lock(ti_mtx) failed. (ret=%d)", rc);
        set_res(out, kInternal, "Internal error. (status=%d)", 5);
    } else {
        ti_locked = true;
        if (rc = pthread_mutex_lock(&t->term_mtx); rc != 0) {
            RESLOG(1, "pthread_mutex_lock() failed. (ret=%d)", rc);
            set_res(out, kInternal, "Internal error. (status=%d)", 5);
        } else {
            started = start_and_wait(t, worker, ratio, deadline);
            out = t->res;
            pthread_mutex_unlock(&t->term_mtx);
        }
    }
    const uint32_t end = resmon::ticks();
    res = out;
    res.start_tick = static_cast<clock_t>(start);
    res.end_tick = static_cast<clock_t>(end);
    if (ti_locked) pthread_mutex_unlock(&t->ti_mtx);
    if (!started) {
        free_thread_info(t);
        return;
    }
    if (int rc = pthread_join(worker, nullptr); rc != 0)
        RESLOG(1, "pthread_join() failed. (ret=%d)", rc);
}

}  // namespace bmcw
