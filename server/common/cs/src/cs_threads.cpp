// Thread registry: records in a list guarded by one mutex; the record fields are single
// words each written by one side (atomics), so the operations on a record take no lock.
#include "cs_threads.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <new>

#include "cs_trace.h"
#include "moxxml.h"

// Keeps a linked list of thread records through which a controlling thread and a running one talk:
// a thread enters its record, others ask it to stop or set its event, and it leaves by setting tid
// back to 0. Cancelling is cooperative; the thread must look for the request with
// cs_thread_testcancel and end itself. Waits are polls of the record's atomics. g_mutex guards the
// list and its count but not a record in use, so callers must not delete a record that another
// thread may still touch.
struct __cs_thread_info__ {
    std::atomic<pthread_t> tid{0};
    std::atomic<int> bevent{0};
    std::atomic<int> bcancel{0};
    // 0, the value of a new record, holds requests back; cs_thread_testcancel acts on them once
    // this is nonzero.
    std::atomic<int> cancelstatus{0};
    // Touched only by the thread that owns the record.
    struct {
        CS_THREAD_CANCELSTACK func = nullptr;
        void* argv = nullptr;
    } cancelstack;
    pthread_cond_t termcond = PTHREAD_COND_INITIALIZER;
    pthread_mutex_t termmtx = PTHREAD_MUTEX_INITIALIZER;
    __cs_thread_info__* next = nullptr;
};

namespace {

std::mutex g_mutex;
__cs_thread_info__* g_head = nullptr;
int g_count = 0;
std::atomic<LOGLIB_OBJ*> g_log{nullptr};
std::atomic<long> g_ticks{0};

// The arguments are evaluated only when a log handle is set, so they must have no side effects the
// code relies on.
#define TLOG(level, ...) CS_TRACE(g_log.load(), level, __VA_ARGS__)

unsigned long hexid(pthread_t tid) {
    return static_cast<unsigned long>(tid);
}

long ticks_per_second() {
    long tck = g_ticks.load();
    if (tck == 0) {
        tck = sysconf(_SC_CLK_TCK);
        if (tck <= 0) tck = 100;
        g_ticks.store(tck);
    }
    return tck;
}

uint32_t now_ticks() {
    // Cut to 32 bits, the count wraps; timed_wait allows for that.
    return static_cast<uint32_t>(xmllib_times(nullptr));
}

// The caller holds g_mutex. Addresses are compared without following ref, so it may point to a
// record already deleted.
bool in_list(const __cs_thread_info__* ref) {
    for (auto* r = g_head; r != nullptr; r = r->next) {
        if (r == ref) return true;
    }
    return false;
}

// The caller holds g_mutex. link points at the pointer that leads to the record, so removing the
// head needs no case of its own.
void unlink_free(__cs_thread_info__* ref) {
    for (auto** link = &g_head; *link != nullptr; link = &(*link)->next) {
        if (*link == ref) {
            *link = ref->next;
            --g_count;
            TLOG(8, "remove->%#lx/%p %d", hexid(ref->tid.load()), static_cast<void*>(ref), g_count);
            delete ref;
            return;
        }
    }
}

// Polls `done` every 10 ms; a limit below one tick waits without limit.
template <typename Done>
int timed_wait(PCS_THREAD_INFO pref, int timeout, const char* what, Done done) {
    const long tck = ticks_per_second();
    // Microseconds to ticks, rounded down: at 100 ticks a second, 1500000 gives 100 + 50 = 150,
    // and 5000 gives 0, which means no limit.
    const long long limit = static_cast<long long>(timeout) / 1000000 * tck +
                            (static_cast<long long>(timeout) % 1000000) * tck / 1000000;
    TLOG(8, ">>>%s %lld/%ld (ref=%p)", what, limit, tck, static_cast<void*>(pref));
    uint32_t last = now_ticks();
    long long waited = 0;
    int ret = 0;
    while (!done()) {
        uint32_t now = now_ticks();
        // Unsigned subtraction survives the wrap of the tick count: from 0xFFFFFFFE to 3 it gives
        // 5.
        waited += static_cast<uint32_t>(now - last);
        last = now;
        if (limit > 0 && waited >= limit) {
            TLOG(8, "timeout. (ref=%p/%#lx timeout=%dusec)", static_cast<void*>(pref),
                 hexid(pref->tid.load()), timeout);
            ret = CS_THREAD_ERR_TIMEOUT;
            break;
        }
        usleep(10000);
    }
    TLOG(8, "<<<%s %lld/%lld (ref=%p)", what, waited, limit, static_cast<void*>(pref));
    return ret;
}

}  // namespace

extern "C" {

LOGLIB_OBJ* cs_thread_set_loghdl(LOGLIB_OBJ* hdl) {
    g_log.store(hdl);
    return hdl;
}

LOGLIB_OBJ* cs_thread_get_loghdl(void) {
    return g_log.load();
}

int cs_thread_ctrl(int ctrl, PCS_THREAD_INFO* ptdinfo) {
    TLOG(32, "start-(ctrl=%#x ref=%p)", ctrl, static_cast<void*>(ptdinfo));
    if (ptdinfo == nullptr && ctrl != CS_THREAD_CTRL_DELALL) {
        TLOG(1, "invalid ref. (ref=%p)", static_cast<void*>(ptdinfo));
        return CS_THREAD_ERR_REF;
    }
    std::lock_guard lock(g_mutex);
    int ret = 0;
    switch (ctrl) {
        case CS_THREAD_CTRL_ADD: {
            // The list holds at most CS_THREAD_MAX records; on a refusal *ptdinfo is left as it
            // was.
            if (g_count + 1 > CS_THREAD_MAX) {
                TLOG(1, "reached max. (num=%d)", g_count);
                ret = CS_THREAD_ERR_BUSY;
                break;
            }
            auto* rec = new (std::nothrow) __cs_thread_info__;
            if (rec == nullptr) {
                TLOG(1, "calloc() failed. (err=%d)", ENOMEM);
                ret = CS_THREAD_ERR_NOMEM;
                break;
            }
            auto** link = &g_head;
            while (*link != nullptr) link = &(*link)->next;
            *link = rec;
            ++g_count;
            *ptdinfo = rec;
            TLOG(8, "added->%#lx/%p %d", 0UL, static_cast<void*>(rec), g_count);
            break;
        }
        case CS_THREAD_CTRL_DEL: {
            PCS_THREAD_INFO ref = *ptdinfo;
            if (!in_list(ref)) {
                TLOG(1, "not found. (ctrl=%#x ref=%p)", ctrl, static_cast<void*>(ref));
                ret = CS_THREAD_ERR_NOTFOUND;
            } else if (ref->bcancel.load() != 0) {
                // The request has not been taken yet. cs_thread_testcancel or the next
                // cs_thread_enter clears it, and the record can be deleted after that.
                TLOG(1, "busy. (ctrl=%#x tid=%#lx)", ctrl, hexid(ref->tid.load()));
                ret = CS_THREAD_ERR_BUSY;
            } else {
                unlink_free(ref);
            }
            break;
        }
        case CS_THREAD_CTRL_DELALL: {
            auto* r = g_head;
            while (r != nullptr) {
                // next is read first because unlink_free deletes r. Records with a pending request
                // stay in the list, and the call still returns 0.
                auto* next = r->next;
                if (r->bcancel.load() == 0) unlink_free(r);
                r = next;
            }
            break;
        }
        default:
            TLOG(1, "unknown control. (ctrl=%#x)", ctrl);
            ret = CS_THREAD_ERR_NOMEM;
    }
    TLOG(32, "end-(ret=%d)", ret);
    return ret;
}

int cs_thread_add(PCS_THREAD_INFO* pref) {
    if (pref == nullptr) {
        TLOG(8, "no refer.");
        return CS_THREAD_ERR_REF;
    }
    return cs_thread_ctrl(CS_THREAD_CTRL_ADD, pref);
}

int cs_thread_del(PCS_THREAD_INFO pref) {
    if (pref == nullptr) {
        TLOG(8, "no refer.");
        return 0;
    }
    return cs_thread_ctrl(CS_THREAD_CTRL_DEL, &pref);
}

int cs_thread_delall(void) {
    return cs_thread_ctrl(CS_THREAD_CTRL_DELALL, nullptr);
}

pthread_t cs_thread_gettid(PCS_THREAD_INFO pref) {
    if (pref == nullptr) {
        TLOG(8, "no refer.");
        return 0;
    }
    return pref->tid.load();
}

void cs_thread_settid(PCS_THREAD_INFO pref, pthread_t tid) {
    if (pref == nullptr) {
        TLOG(8, "no refer.");
        return;
    }
    TLOG(8, "tid->%#lx/%#lx", hexid(pref->tid.load()), hexid(tid));
    pref->tid.store(tid);
}

void cs_thread_enter(PCS_THREAD_INFO pref) {
    if (pref == nullptr) {
        TLOG(8, "no refer.");
        return;
    }
    // A request left from an earlier user of the record is not meant for this thread.
    pref->bcancel.store(0);
    // The tid is stored after the request is cleared: while it is 0, request_cancel drops what it
    // is asked, so on a record that was free no accepted request can be wiped by the clearing.
    pref->tid.store(pthread_self());
    TLOG(8, "enter %#lx", hexid(pthread_self()));
}

void cs_thread_exit(PCS_THREAD_INFO pref) {
    if (pref == nullptr) {
        TLOG(8, "no refer.");
        return;
    }
    TLOG(8, "exit %#lx", hexid(pref->tid.load()));
    // This is what cs_thread_wait_thread waits for, so it must come after the thread's last use of
    // anything the waiter may free, the record included.
    pref->tid.store(0);
}

int cs_thread_setcancelstat(PCS_THREAD_INFO pref, int status, int* old_status) {
    if (pref == nullptr) {
        TLOG(8, "no refer.");
        return CS_THREAD_ERR_REF;
    }
    int old = pref->cancelstatus.exchange(status);
    if (old_status != nullptr) *old_status = old;
    TLOG(16, "%#x->%#x. (ref=%p)", old, status, static_cast<void*>(pref));
    return 0;
}

int cs_thread_cancelstack_push(PCS_THREAD_INFO pref, CS_THREAD_CANCELSTACK cancelstack,
                               void* argv) {
    if (pref == nullptr) {
        TLOG(8, "no refer.");
        return CS_THREAD_ERR_REF;
    }
    TLOG(8, "push %p(%p). (ref=%p)", reinterpret_cast<void*>(cancelstack), argv,
         static_cast<void*>(pref));
    // There is one slot, not a stack: a second push replaces the first entry without running it.
    pref->cancelstack.func = cancelstack;
    pref->cancelstack.argv = argv;
    return 0;
}

int cs_thread_cancelstack_pop(PCS_THREAD_INFO pref, int execute) {
    if (pref == nullptr) {
        TLOG(8, "no refer.");
        return CS_THREAD_ERR_REF;
    }
    auto func = pref->cancelstack.func;
    void* argv = pref->cancelstack.argv;
    TLOG(8, "pop %p(%p). (ref=%p execute=%#x)", reinterpret_cast<void*>(func), argv,
         static_cast<void*>(pref), execute);
    // Emptied before the call, so the function cannot run a second time from inside itself through
    // a pop or cs_thread_testcancel.
    pref->cancelstack.func = nullptr;
    pref->cancelstack.argv = nullptr;
    if (execute != 0 && func != nullptr) func(argv);
    return 0;
}

// Sets the request when the record shows a running thread; its id, or 0 (request dropped).
static pthread_t request_cancel(PCS_THREAD_INFO pref, const char* kind) {
    pthread_t tid = pref->tid.load();
    if (tid == 0) {
        TLOG(8, "not found. (%#lx/%p)", hexid(tid), static_cast<void*>(pref));
        return 0;
    }
    pref->bcancel.store(1);
    TLOG(4, "%s %#lx (ref=%p)", kind, hexid(tid), static_cast<void*>(pref));
    return tid;
}

int cs_thread_cancel(PCS_THREAD_INFO pref) {
    if (pref == nullptr) {
        TLOG(8, "no refer.");
        return 0;
    }
    request_cancel(pref, "async cancel");
    return 0;
}

int cs_thread_cancelsync(PCS_THREAD_INFO pref, int timeout) {
    if (pref == nullptr) {
        TLOG(8, "no refer.");
        return 0;
    }
    pthread_t tid = request_cancel(pref, ">>>sync cancel");
    if (tid == 0) return 0;
    // Waits for the tid to become 0. After a timeout the request stays set, so the thread may
    // still end later.
    int ret = cs_thread_wait_thread(pref, timeout);
    if (ret != 0) {
        TLOG(1, "cs_thread_wait_thread() failed. (ret=%d %#lx/%p)", ret, hexid(tid),
             static_cast<void*>(pref));
        return ret;
    }
    TLOG(4, "<<<sync cancel %#lx (ref=%p)", hexid(tid), static_cast<void*>(pref));
    return 0;
}

// Called by the thread that owns the record. 0 means stop: the request was accepted and a pushed
// function has run; 1 means go on. Nothing here ends the thread, so the caller has to return and
// call cs_thread_exit.
int cs_thread_testcancel(PCS_THREAD_INFO pref) {
    if (pref == nullptr) {
        TLOG(8, "no refer.");
        return 0;
    }
    pthread_t tid = pref->tid.load();
    if (tid == 0) {
        TLOG(8, "not found. (%#lx/%p)", hexid(tid), static_cast<void*>(pref));
        return 1;
    }
    if (pref->bcancel.load() == 0) return 1;
    // The request stays set while cancelling is off, so a later call accepts it once
    // cs_thread_setcancelstat turns it on.
    if (pref->cancelstatus.load() == 0) {
        TLOG(2, "disable %#lx (ref=%p)", hexid(tid), static_cast<void*>(pref));
        return 1;
    }
    if (pref->cancelstack.func != nullptr) {
        TLOG(8, ">>>pop %p(%p) (ref=%p)", reinterpret_cast<void*>(pref->cancelstack.func),
             pref->cancelstack.argv, static_cast<void*>(pref));
        auto func = pref->cancelstack.func;
        void* argv = pref->cancelstack.argv;
        pref->cancelstack.func = nullptr;
        pref->cancelstack.argv = nullptr;
        func(argv);
        TLOG(8, "<<<pop (ref=%p)", static_cast<void*>(pref));
    }
    // Cleared after the function has run, so CS_THREAD_CTRL_DEL answers busy until then.
    pref->bcancel.store(0);
    return 0;
}

int cs_thread_wait_thread(PCS_THREAD_INFO pref, int timeout) {
    if (pref == nullptr) {
        TLOG(8, "no refer.");
        return 0;
    }
    // A record whose tid has not been set yet returns 0 at once, just as one whose thread has
    // ended does.
    return timed_wait(pref, timeout, "wait", [pref] { return pref->tid.load() == 0; });
}

void cs_thread_setevent(PCS_THREAD_INFO pref) {
    if (pref == nullptr) {
        TLOG(8, "no refer.");
        return;
    }
    // A flag, not a count: two sets before a wait satisfy one resetting wait.
    int old = pref->bevent.exchange(1);
    TLOG(8, "<<<set %d->1 (ref=%p)", old, static_cast<void*>(pref));
}

void cs_thread_resetevent(PCS_THREAD_INFO pref) {
    if (pref == nullptr) {
        TLOG(8, "no refer.");
        return;
    }
    int old = pref->bevent.exchange(0);
    TLOG(8, "<<<reset %d->0 (ref=%p)", old, static_cast<void*>(pref));
}

int cs_thread_waitevent(PCS_THREAD_INFO pref, int breset, int timeout) {
    if (pref == nullptr) {
        TLOG(8, "no refer.");
        return 0;
    }
    int ret = timed_wait(pref, timeout, "event wait", [pref] { return pref->bevent.load() != 0; });
    // A timeout leaves the event alone. Looking and resetting are separate steps, so a set that
    // falls between them is absorbed.
    if (ret == 0 && breset != 0) cs_thread_resetevent(pref);
    return ret;
}

}  // extern "C"
