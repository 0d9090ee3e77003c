// Interconnect status from the node-manager segment, the 5-second status thread that cuts
// connections whose interconnect went down, and the choice of connection candidates.
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "acl_layer.h"
#include "shmnm.h"

namespace {

constexpr int status_interval_sec = 5;
using Clock = std::chrono::steady_clock;

bool nm_attached = false;  // under the information lock

// The status thread is started when its first pass falls due, by the first library call or
// wait that comes then: a process done with the library within the interval (every short
// command) never pays for creating and joining a thread that would only have slept. Until
// then nothing can tell it is missing: statuses are read only by library calls, which look
// here first, and a listed connection is always inside a wait that looks every second.
std::atomic<int64_t> due_ns{0};  // steady time of the first pass, 0 when none is pending

pthread_t status_thread{};
bool have_thread = false;
bool armed = false;    // between acl_icstat_start and acl_icstat_stop
std::mutex thread_mu;  // the thread-start lock; also guards the end flag
std::condition_variable thread_cv;
bool end_flag = false;
bool cut_offline_links = true;

int load_status(const MOXAC_DEV& d) {
    return __atomic_load_n(&d.status, __ATOMIC_RELAXED);
}

int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

void pass() {
    read_icstat();
    if (cut_offline_links) acl_disconnect_check();
}

// Every pass after the one that the starter made.
void* status_main(void*) {
    std::unique_lock<std::mutex> lk(thread_mu);
    while (!thread_cv.wait_for(lk, std::chrono::seconds(status_interval_sec),
                               [] { return end_flag; })) {
        lk.unlock();
        pass();
        lk.lock();
    }
    ACL_TR(1, "icstat loop exit!");
    return nullptr;
}

}  // namespace

void read_icstat() {
    std::lock_guard<std::mutex> lk(acl_info_mutex());
    const AclInfo info = get_info();
    if (info == nullptr || info->phosts == nullptr) return;
    bool attached_here = false;
    bool readable = nm_attached;
    if (!nm_attached) {
        int rc = shmnm_attach();
        if (rc != 0) {
            ACL_TR(8, "shmnm_attach failed(%d). ignore.", rc);
        } else {
            attached_here = true;
            readable = true;
        }
    }
    bool changed = false;
    for (int sv = 0; sv < info->svnum; ++sv) {
        MOXAC_HOST& h = info->phosts[sv];
        for (int i = 0; i < h.devnum; ++i) {
            MOXAC_DEV& d = h.pdevs[i];
            if (d.name[0] == '\0') continue;
            // Without the segment the node manager is not running: every interconnect counts.
            int stat = 1;
            if (readable && shmnm_getrscsvstat(d.type, d.name, sv, &stat) != 0) stat = 9;
            if (stat != d.status) {
                ACL_TR(4, "sv(%d,%d) stat(%d->%d)", sv, d.priority, d.status, stat);
                __atomic_store_n(&d.status, stat, __ATOMIC_RELAXED);
                changed = true;
            }
        }
    }
    if (attached_here) {
        int rc = shmnm_detach();
        if (rc != 0) {
            ACL_TR(1, "shmnm_detach failed(%d). ignore.", rc);
            nm_attached = true;
        }
    }
    if (changed) ACL_TR(4, "stat change");
}

void acl_nm_detach() {
    std::lock_guard<std::mutex> lk(acl_info_mutex());
    if (nm_attached) {
        if (int rc = shmnm_detach(); rc != 0) ACL_TR(1, "shmnm_detach failed(%d). ignore.", rc);
        nm_attached = false;
    }
}

bool acl_nm_attached() {
    std::lock_guard<std::mutex> lk(acl_info_mutex());
    return nm_attached;
}

bool acl_ic_online(int svid, int devno) {
    const AclInfo info = get_info();
    if (info == nullptr || info->phosts == nullptr || svid < 0 || svid >= info->svnum) return false;
    const MOXAC_HOST& h = info->phosts[svid];
    return devno >= 0 && devno < h.devnum && load_status(h.pdevs[devno]) == 1;
}

// The first pass is the caller's own, on the interconnect status it has just read; the
// next falls due one interval later (acl_icstat_due).
int acl_icstat_start(bool cut_offline) {
    if (cut_offline) acl_disconnect_check();
    std::lock_guard<std::mutex> lk(thread_mu);
    cut_offline_links = cut_offline;
    end_flag = false;
    armed = true;
    due_ns.store(now_ns() + int64_t{status_interval_sec} * 1000000000, std::memory_order_release);
    ACL_TR(1, "icstat(int:%d) start", status_interval_sec);
    return 0;
}

void acl_icstat_due(bool now) {
    int64_t due = due_ns.load(std::memory_order_acquire);
    if (due == 0 || (!now && now_ns() < due)) return;
    if (!due_ns.compare_exchange_strong(due, 0)) return;  // another caller starts it
    // The pass that the thread would make now; the thread makes the next ones.
    pass();
    std::lock_guard<std::mutex> lk(thread_mu);
    if (!armed || have_thread) return;
    int rc = pthread_create(&status_thread, nullptr, status_main, nullptr);
    if (rc != 0) {
        ACL_TR(2, "pthread_create failed(%d) ignore", rc);
        return;
    }
    have_thread = true;
    ACL_TR(4, "icstat thread started.");
}

int acl_icstat_stop() {
    bool running = false;
    {
        std::lock_guard<std::mutex> lk(thread_mu);
        armed = false;
        due_ns.store(0, std::memory_order_release);
        running = end_flag = have_thread;
    }
    if (!running) {
        ACL_TR(1, "_pt is %d. ignore.", 0);
        return 0;
    }
    thread_cv.notify_all();
    int failed = 0;
    if (int rc = pthread_join(status_thread, nullptr); rc != 0) {
        ACL_TR(1, "pthread_join(%d) failed(%d). ignore.", 0, rc);
        ++failed;
    } else {
        ACL_TR(1, "icstat clean exit");
    }
    have_thread = false;
    return failed;
}

int get_coninfo(const char* host, MOXAC_CONINFO* cons, int* size) {
    int svid = 0;
    int myid = 0;
    if (check_hostname(host, &svid) != 0) return AC_ERROR_PARAM;
    const AclInfo info = get_info();
    if (check_hostname(info->myname, &myid) != 0) return AC_ERROR_PARAM;
    const MOXAC_HOST& h = info->phosts[svid];
    const MOXAC_HOST& me = info->phosts[myid];
    int room = *size / static_cast<int>(sizeof(MOXAC_CONINFO));
    int need = 0;
    int filled = 0;
    int rc = 0;
    for (int i = 0; i < h.devnum; ++i) {
        if (i >= me.devnum) {
            ACL_TR(1, "out of range. (i=%d devnum=%d)", i, me.devnum);
            break;
        }
        const MOXAC_DEV& d = h.pdevs[i];
        if (d.useapi == 0) {
            ACL_TR(16, "  %s : can't use api.", d.name);
            continue;
        }
        if (load_status(d) != 1) {
            ACL_TR(16, "  %s : not online.", d.name);
            continue;
        }
        need += static_cast<int>(sizeof(MOXAC_CONINFO));
        if (filled >= room || cons == nullptr) {
            rc = AC_ERROR_BUFFER;
            continue;
        }
        MOXAC_CONINFO& c = cons[filled++];
        std::memset(&c, 0, sizeof(c));
        c.svid = svid;
        c.devno = i;
        make_devinfo(d.type, d.dev, c.dev);
        make_devinfo(me.pdevs[i].type, me.pdevs[i].dev, c.mydev);
        ACL_TR(8, "choice %s.(my:%s)", c.dev, c.mydev);
    }
    *size = need;
    if (filled == 0) return AC_ERROR_DOWN;
    return rc;
}
