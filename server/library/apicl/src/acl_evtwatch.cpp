// The event watch: one watcher thread per process copies new records of this server's event
// ring into a bounded private queue and posts "event memory changed" once per batch; the
// caller waits for that (or "alert log changed") and takes the records one by one.
#include <pthread.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "acl_request.h"
#include "moxipc.h"

namespace {

static_assert(sizeof(MOX_EVT_INFO) == sizeof(shm_evt_info));

// Stop request and sleeps of one watcher; shared with it, so that a stopped watcher ends on
// its own without being waited for.
struct Watch {
    std::mutex mu;
    std::condition_variable cv;
    bool stop = false;
    bool ended = false;
    uint64_t gen = 0;
    int interval = 1;
    int errinterval = 5;

    // Sleeps sec seconds; false when the watch was stopped meanwhile.
    bool sleep(int sec) {
        std::unique_lock<std::mutex> lk(mu);
        return !cv.wait_for(lk, std::chrono::seconds(sec < 0 ? 0 : sec), [this] { return stop; });
    }
    bool stopped() {
        std::lock_guard<std::mutex> lk(mu);
        return stop;
    }
};

// The event-watch lock (_psockets_event): start, stop and the existence check of take.
std::mutex watch_mutex;
std::shared_ptr<Watch> watch;  // null: no watch
pthread_t watch_handle{};
// A watcher that had not ended when its watch was stopped: joined before the next one
// starts. Stopped, it touches only its own watch record and ends at its next step.
std::optional<pthread_t> late_watcher;
uint64_t watch_gen = 0;
bool semevt_attached = false;

// The queue (_evqmutex): a ring of maxsize - 1 slots, one always free.
std::mutex evq_mutex;
std::vector<MOX_EVT_INFO> evtq;
size_t head_slot = 0;
size_t write_slot = 0;
bool fevtinit = false;
uint64_t queue_gen = 0;

bool queue_full() {
    return (write_slot + 1) % evtq.size() == head_slot;
}

int init_eventq(int maxsize, uint64_t gen) {
    std::lock_guard<std::mutex> lk(evq_mutex);
    // Two slots are the least a ring that keeps one free can work with.
    const size_t slots = static_cast<size_t>(maxsize < 3 ? 3 : maxsize) - 1;
    try {
        evtq.assign(slots, MOX_EVT_INFO{});
    } catch (const std::bad_alloc&) {
        ACL_TR(1, "malloc(%d) failed(err:%d).", static_cast<int>(slots * sizeof(MOX_EVT_INFO)),
               ENOMEM);
        return AC_ERROR_ALLOC;
    }
    head_slot = write_slot = 0;
    fevtinit = true;
    queue_gen = gen;
    return 0;
}

void del_eventq() {
    std::lock_guard<std::mutex> lk(evq_mutex);
    std::vector<MOX_EVT_INFO>().swap(evtq);
    head_slot = write_slot = 0;
    fevtinit = false;
}

int get_eventq(MOX_EVT_INFO* info) {
    std::lock_guard<std::mutex> lk(evq_mutex);
    if (!fevtinit || evtq.empty() || head_slot == write_slot) return AC_ERROR_NOTEVT;
    std::memcpy(info, &evtq[head_slot], sizeof(*info));
    evtq[head_slot] = MOX_EVT_INFO{};
    head_slot = (head_slot + 1) % evtq.size();
    ACL_TR(16, "[o]info->event   :%d", static_cast<int>(info->event));
    ACL_TR(16, "[o]info->seqno   :%d", static_cast<int>(info->seqno));
    ACL_TR(16, "[o]info->srcname :%.255s", info->srcname);
    ACL_TR(16, "[o]info->srcsrv  :%.255s", info->srcsrv);
    ACL_TR(16, "[o]info->dstsrv  :%.255s", info->dstsrv);
    return 0;
}

int drain(int id) {
    int n = 0;
    while (semevt_check(id) == 0) ++n;
    return n;
}

// The event segment, read under critical section 36 of the cluster semaphore set: both
// are attached together and given back together.
struct Segment {
    bool attached = false;
    int attach() {
        int rc = sem_attach();
        if (rc != 0) return rc;
        if ((rc = shmevt_attach()) != 0) {
            sem_detach();
            return rc;
        }
        attached = true;
        return 0;
    }
    bool detach() {
        if (!attached) return false;
        if (int rc = shmevt_detach(); rc != 0) ACL_TR(1, "shmevt_detach failed(%d). ignore.", rc);
        sem_detach();
        attached = false;
        return true;
    }
};

// Copies events evtcnt..count-1 into the queue; false when the queue belongs to another
// watch (this watcher has been stopped).
bool copy_batch(uint64_t gen, uint32_t* evtcnt, uint32_t count, bool* posting) {
    std::lock_guard<std::mutex> lk(evq_mutex);
    if (!fevtinit || queue_gen != gen) return false;
    *posting = true;
    ACL_TR(8, "eventinfo count is %d.", static_cast<int>(count - *evtcnt));
    for (uint32_t s = *evtcnt; s != count; ++s) {
        if (queue_full()) {
            ACL_TR(1, "The queue is max. ignore.");
            *posting = false;
            break;
        }
        shm_evt_info rec{};
        int size = static_cast<int>(sizeof(rec));
        if (int rc = shmevt_getevtinfo(&s, &rec, &size); rc != 0) {
            ACL_TR(1, "shmevt_getevtinfo failed(%d). ignore.", rc);
            *posting = false;
            break;
        }
        std::memcpy(&evtq[write_slot], &rec, sizeof(rec));
        write_slot = (write_slot + 1) % evtq.size();
        *evtcnt = s + 1;
    }
    // Events a stopped batch skipped are not delivered later.
    *evtcnt = count;
    return true;
}

void* set_eventq(void* arg) {
    std::shared_ptr<Watch> w(*static_cast<std::shared_ptr<Watch>*>(arg));
    delete static_cast<std::shared_ptr<Watch>*>(arg);
    ACL_TR(16, "=> %s() start", __func__);
    {
        std::lock_guard<std::mutex> lk(evq_mutex);
        if (fevtinit && queue_gen == w->gen && queue_full()) ACL_TR(1, "The queue is max. ignore.");
    }
    ACL_TR(1, "event_sem clear.(%d)", drain(MEMORY_CHANGE));
    ACL_TR(1, "alert_sem clear.(%d)", drain(ALERT_CHANGE));
    bool first = true;
    uint32_t evtcnt = 0;
    bool attached_before = false;
    Segment seg;
    for (;;) {
        if (seg.detach()) attached_before = true;
        if (w->stopped()) break;
        if (int rc = seg.attach(); rc != 0) {
            ACL_TR(8, "shmevt_attach failed(%d). ignore.", rc);
            if (attached_before) {
                ACL_TR(1, "reset evtcnt.");
                semevt_set_evtcnt();
                attached_before = false;
                first = true;
            }
            if (!w->sleep(w->errinterval)) break;
            continue;
        }
        uint32_t count = 0;
        if (int rc = shmevt_getcurevtcnt(&count); rc != 0) {
            ACL_TR(1, "shmevt_getcurevtcnt failed(%d). ignore.", rc);
            if (!w->sleep(w->interval)) break;
            continue;
        }
        if (first) {
            // The newest event already in the ring is delivered once; older ones are not.
            evtcnt = count > 0 ? count - 1 : 0;
            first = false;
        }
        ACL_TR(16, "evtcnt:%d shmevtcnt:%d", static_cast<int>(evtcnt), static_cast<int>(count));
        if (evtcnt != count) {
            bool posting = false;
            if (!copy_batch(w->gen, &evtcnt, count, &posting)) break;
            if (posting) semevt_set_evtcnt();
        } else {
            ACL_TR(16, "sleep(%d)", w->interval);
        }
        if (!w->sleep(w->interval)) break;
    }
    seg.detach();
    ACL_TR(16, "<= %s() end", __func__);
    {
        std::lock_guard<std::mutex> lk(w->mu);
        w->ended = true;
    }
    w->cv.notify_all();
    return nullptr;
}

}  // namespace

MOX_API int apiclw_start_event_watch(const char* host, uint32_t /*event*/) {
    AclCall call("w_start_event_watch");
    if (int rc = check_lib_host(host); rc != 0) return rc;
    std::lock_guard<std::mutex> lk(watch_mutex);
    if (watch) {
        ACL_TR(1, "The event watch starts doubly. failed.");
        return AC_ERROR_EVTWATCH;
    }
    if (!semevt_attached) {
        if (int rc = semevt_create_attach(); rc != 0) {
            ACL_TR(1, "semevt_create_attach() failed(%#x).", static_cast<unsigned>(rc));
            return AC_ERROR_SEMINIT;
        }
        semevt_attached = true;
    }
    auto w = std::make_shared<Watch>();
    w->gen = ++watch_gen;
    const AclInfo info = get_info();
    w->interval = info->interval;
    w->errinterval = info->errinterval;
    if (int rc = init_eventq(acl_extra().evq_maxsize, w->gen); rc != 0) return rc;
    pthread_attr_t attr;
    if (int rc = pthread_attr_init(&attr); rc != 0) {
        ACL_TR(1, "pthread_attr_init failed.(ret=%d)", rc);
        del_eventq();
        return AC_ERROR_PTHATTRINIT;
    }
    if (late_watcher) {
        pthread_join(*late_watcher, nullptr);
        late_watcher.reset();
    }
    auto* arg = new std::shared_ptr<Watch>(w);
    int rc = pthread_create(&watch_handle, &attr, set_eventq, arg);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        ACL_TR(1, "pthread_create failed.(ret=%d)", rc);
        delete arg;
        del_eventq();
        watch_handle = pthread_t{};
        return AC_ERROR_PTHCREATE;
    }
    watch = std::move(w);
    return 0;
}

MOX_API int apiclw_stop_event_watch(const char* host) {
    AclCall call("w_stop_event_watch");
    if (int rc = check_lib_host(host); rc != 0) return rc;
    std::lock_guard<std::mutex> lk(watch_mutex);
    if (!watch) {
        ACL_TR(1, "The event watch not starts. failed.");
        return AC_ERROR_EVTWATCH;
    }
    {
        // The watcher ends at its next step; a short wait for it lets the next watch start
        // with the segment given back.
        std::unique_lock<std::mutex> wl(watch->mu);
        watch->stop = true;
        watch->cv.notify_all();
        if (watch->cv.wait_for(wl, std::chrono::seconds(2), [&] { return watch->ended; })) {
            wl.unlock();
            pthread_join(watch_handle, nullptr);
        } else {
            ACL_TR(2, "watcher still running. ignore.");
            late_watcher = watch_handle;
        }
    }
    watch.reset();
    watch_handle = pthread_t{};
    del_eventq();
    return 0;
}

MOX_API int apiclw_get_event_info(const char* host, MOX_EVT_INFO* info) {
    AclCall call("w_get_event_info", 8);
    if (acl_usecount() == 0 || get_info() == nullptr) {
        ACL_TR(1, "not initialized");
        return AC_ERROR_NOTINIT;
    }
    {
        std::lock_guard<std::mutex> lk(watch_mutex);
        if (!watch) {
            ACL_TR(1, "The event watch not starts. failed.");
            return AC_ERROR_EVTWATCH;
        }
    }
    if (host == nullptr || info == nullptr) {
        ACL_TR(1, "invalid parameter(host or info)");
        return AC_ERROR_PARAM;
    }
    int rc = get_eventq(info);
    if (rc != 0) ACL_TR(8, "get_eventq failed(ret:%d)", rc);
    return rc;
}

MOX_API int apiclw_wait_event_watch(const char* host, int* flag, int* selfto) {
    AclCall call("w_wait_event_watch", 8);
    const bool keep = acl_extra().evtwatch_keep != 0;
    if (int rc = check_lib_host(host); rc != 0) return rc;
    if (flag == nullptr || selfto == nullptr) {
        ACL_TR(1, "invalid parameter(flag or selfto)");
        return AC_ERROR_PARAM;
    }
    *flag = 0;
    ACL_TR(8, "selfto:%d", *selfto);
    // Takes the first token and up to 20 more of semaphore id.
    auto take = [](int id, bool pause) {
        if (semevt_check(id) != 0) return 0;
        int n = 1;
        for (int k = 0; k < 20 && semevt_check(id) == 0; ++k) {
            ++n;
            if (pause) usleep(50 * 1000);
        }
        return n;
    };
    int events = 0;
    int alerts = 0;
    int i = 0;
    for (; i < *selfto; ++i) {
        if (!keep) {
            if ((events = take(MEMORY_CHANGE, true)) > 0) {
                *flag = 1;
                break;
            }
            if ((alerts = take(ALERT_CHANGE, true)) > 0) {
                *flag = 2;
                break;
            }
        } else {
            events += take(MEMORY_CHANGE, false);
            alerts += take(ALERT_CHANGE, false);
        }
        sleep(1);
    }
    if (keep) {
        if (events > 0) *flag = 1;
        if (alerts > 0) *flag = 2;
    }
    if (events > 0) ACL_TR(8, "event count: %d", events);
    if (alerts > 0) ACL_TR(8, "alert count: %d", alerts);
    if (events == 0 && alerts == 0) ACL_TR(8, "timeout occured.");
    ACL_TR(8, "progtime:%d,flag:%d", i, *flag);
    return 0;
}

MOX_API int apiclw_wait_timeinfo_watch(const char* host, int* flag, int* selfto) {
    AclCall call("w_wait_timeinfo_watch", 8);
    if (flag != nullptr) *flag = 0;
    if (int rc = check_lib_host(host); rc != 0) return rc;
    if (flag == nullptr || selfto == nullptr) {
        ACL_TR(1, "invalid parameter(flag or selfto)");
        return AC_ERROR_PARAM;
    }
    if (acl_extra().timeinfo == 0) return 0;
    ACL_TR(8, "selfto:%d", *selfto);
    if (int rc = sem_attach(); rc != 0) {
        if (rc == SEM_ERR_SEMGET) {
            // The cluster is not running: nothing can change, wait the time out.
            ACL_TR(8, "sem_attach failed.(%d)", rc);
            if (*selfto > 0) sleep(static_cast<unsigned>(*selfto));
            return 0;
        }
        ACL_TR(1, "sem_attach failed.(%d)", rc);
        return AC_ERROR_SEMINIT;
    }
    int result = 0;
    for (int i = 0; i < *selfto * 10; ++i) {
        int rc = sem_wait_tinfochange(0);
        if (rc == 0) {
            *flag = 3;
            break;
        }
        if (rc != SEM_ERR_TIMEOUT) {
            ACL_TR(1, "sem_wait_tinfochange failed.(%d)", rc);
            result = AC_ERROR_OTHER;
            break;
        }
        usleep(100 * 1000);
    }
    if (*flag == 3) ACL_TR(8, "timeinfo renew.(%d)", *flag);
    if (int rc = sem_detach(); rc != 0) ACL_TR(1, "sem_detach failed.(%d)", rc);
    return result;
}
