// Threads of the daemon: their owners (creation with retries under a shortage, the stop
// request and the marks the owner waits for), the interruptible wait of monitor threads
// and the boot wait for the node manager.
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <new>

#include "moxipc.h"
#include "moxxml.h"
#include "rm.h"

uint32_t rm_ticks() {
    return static_cast<uint32_t>(xmllib_times(nullptr));
}

namespace {

bool g_nomem_logged = false;

}  // namespace

int RmThread::start(RM_MONFUNC func, void* param) {
    const std::shared_ptr<const RM_MYPOLICY_INFO> policy = rm_policy();
    long pause = static_cast<long>(policy->nomemintv) * gtckconf / 1000;
    if (pause == 0) {
        pause = gtckconf;
        if (!g_nomem_logged) {
            g_nomem_logged = true;
            RMLOG(1, "invalid nomem interval. (%d)", policy->nomemintv);
        }
    }
    cs::WorkerOptions options;
    // A size the system refuses leaves the default, as it always did.
    if (policy->stacksize >= static_cast<int>(PTHREAD_STACK_MIN))
        options.stack_size = static_cast<std::size_t>(policy->stacksize);
    auto body = [this, func, param](cs::Worker&) {
        tid_.store(pthread_self());
        func(param);
        std::lock_guard lock(mutex_);
        left_ = returned_ = true;
        changed_.notify_all();
    };
    const int attempts = policy->nomemretry + 1;
    int err = 0;
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        err = worker_.start(body, options);
        if (err == 0) return RM_OK;
        RMLOG(2, "pthread_create() failed, retry. (times=%d err=%d)", attempt, err);
        uint32_t begin = rm_ticks();
        while (gbrmend.load() == 0 &&
               static_cast<uint32_t>(rm_ticks() - begin) < static_cast<uint32_t>(pause))
            usleep(10000);
    }
    RMLOG(1, "pthread_create() failed. (times=%d err=%d)", attempts, err);
    return RM_NG;
}

void RmThread::set_end_step(void (*step)(void*), void* arg) {
    end_step_ = step;
    end_arg_ = arg;
}

void RmThread::entered() {
    std::lock_guard lock(mutex_);
    entered_ = true;
    changed_.notify_all();
}

bool RmThread::stop_check() {
    if (!stop_requested()) return false;
    run_end_step();
    return true;
}

void RmThread::run_end_step() {
    auto step = end_step_;
    end_step_ = nullptr;
    if (step != nullptr && !abandoned()) step(end_arg_);
}

bool RmThread::abandon() {
    std::lock_guard lock(mutex_);
    if (left_) return false;
    abandoned_.store(true);
    return true;
}

void RmThread::leave() {
    end_step_ = nullptr;
    std::lock_guard lock(mutex_);
    left_ = true;
    changed_.notify_all();
}

void RmThread::wait_entered() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return entered_ || returned_; });
}

int RmThread::wait_left(long long timeout_us) {
    std::unique_lock lock(mutex_);
    if (timeout_us <= 0) {
        changed_.wait(lock, [this] { return left_; });
        return 0;
    }
    return changed_.wait_for(lock, std::chrono::microseconds(timeout_us), [this] { return left_; })
               ? 0
               : 14;
}

bool RmThread::returned() {
    std::lock_guard lock(mutex_);
    return returned_;
}

bool RmThread::join_by(std::chrono::steady_clock::time_point until) {
    {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_until(lock, until, [this] { return returned_; })) return false;
    }
    worker_.join();
    return true;
}

bool rm_thread_add(RM_THREAD_INFO& td) {
    td.pref = new (std::nothrow) RmThread;
    return td.pref != nullptr;
}

void rm_thread_drop(RM_THREAD_INFO& td) {
    if (td.pref == nullptr) return;
    td.pref->join();
    delete td.pref;
    td.pref = nullptr;
}

// Creates the owner, starts the thread and waits until it entered, so that what the
// thread sets up first is in place before its creator goes on.
int rm_start_thread(RM_THREAD_INFO& td, RM_MONFUNC func, void* param, const char* label) {
    if (!rm_thread_add(td)) {
        RMLOG(1, "cs_thread_add() failed. (ret=%d)", 6);
        return 6;
    }
    int ret = td.pref->start(func, param);
    if (ret != RM_OK) {
        RMLOG(1, "rm_createthread(%s) failed. (ret=%d)", label, ret);
        delete td.pref;
        td.pref = nullptr;
        return 6;
    }
    td.pref->wait_entered();
    td.tid = td.pref->tid();
    return 0;
}

int rm_wait_monitor(RM_MON_INFO* pmon, int nintv) {
    if (nintv <= 0) return RM_OK;
    RmThread* ref = pmon->mon.td.pref;
    uint32_t start = rm_ticks();
    for (;;) {
        if (rm_test_cancel(ref) == 0) return RM_CANCELLED;
        if (static_cast<uint32_t>(rm_ticks() - start) >= static_cast<uint32_t>(nintv * gtckconf))
            return RM_OK;
        ref->sleep_or_stop(std::chrono::seconds(1));
    }
}

void rm_wait_nmnotice_cleanup(void*) {
    pthread_mutex_lock(&grmnmmtx);
    grmnmdone = 1;
    pthread_cond_signal(&grmnmcond);
    pthread_mutex_unlock(&grmnmmtx);
}

void* rm_wait_nmnotice(void* bootw) {
    const int wait = *static_cast<int*>(bootw);
    RmThread* ref = grmtd_nm.pref;
    RMLOG(4, "start - (wait=%d tdref=%p)", wait, static_cast<void*>(ref));
    ref->set_end_step(rm_wait_nmnotice_cleanup, nullptr);
    ref->entered();
    RMLOG(4, "*** waiting for action from NM (wait=%dsec) ***", wait);
    int ret = RM_OK;
    int counter = 0;
    bool decided = false;
    for (; counter < wait; ++counter) {
        // An accepted stop ends the boot wait too: main then skips to its end.
        if (ref->stop_check() || gbrmend.load() != 0) {
            // main is released either way (by the end step or here).
            if (gbrmend.load() != 0) rm_wait_nmnotice_cleanup(nullptr);
            ret = RM_CANCELLED;
            RMLOG(4, "interrupted. (ret=%d ref=%p tid=%#lx)", ret, static_cast<void*>(ref),
                  static_cast<unsigned long>(pthread_self()));
            RMLOG(4, "end - (ret=%d)", ret);
            ref->leave();
            return nullptr;
        }
        int sret = sem_wait_nmdecision(1);
        if (sret == 0) {
            RMLOG(4, "NM decision OK! (time=%dsec)", counter);
            decided = true;
            break;
        }
        if (sret != 10) {
            RMLOG(1, "*** sem_wait_nmdecision() failed. (ret=%d) ***", sret);
            ret = RM_NG;
            break;
        }
    }
    if (!decided && ret == RM_OK) RMLOG(2, "NM decision NG! (wait=%dsec)", wait);
    rm_wait_nmnotice_cleanup(nullptr);
    RMLOG(ret != 0 ? 1 : 4, "end - (ret=%d)", ret);
    ref->leave();
    return nullptr;
}
