// The child's two queues (the wait queue of outside messages and the trap queue) and the
// rules by which an event changes a monitor's status in the resource-management segment
// and starts its recovery. The trap queue has a bound (its datagrams come from the network);
// the wait queue's messages come from the local outside library, which holds the backlog
// itself. A queue's lock is held only while the list changes, never while an event is
// handled.
#include <pthread.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

#include "apicl.h"
#include "cs_worker.h"
#include "mm.h"
#include "moxreg.h"
#include "shmrm.h"

namespace {

constexpr const char* kStatType = "mrw";

// Statuses that an event must not overwrite: 2, 10, 15 and any value with bit 0x10000 set.
// 0x10101, for example, counts as not active although its low part is 257.
bool not_active(int stat) {
    return stat == 2 || stat == 10 || stat == 15 || (stat & 0x10000) != 0;
}

// A failure is only logged and the caller goes on. The pthread functions return their error
// instead of setting errno, so `ret` is the value to read in the log.
void lock(pthread_mutex_t* m) {
    const int ret = pthread_mutex_lock(m);
    if (ret != 0) MMLOG(1, "pthread_mutex_lock() failed(ret=%d,errno=%d)", ret, errno);
}

void unlock(pthread_mutex_t* m) {
    const int ret = pthread_mutex_unlock(m);
    if (ret != 0) MMLOG(1, "pthread_mutex_unlock() failed(ret=%d,errno=%d)", ret, errno);
}

}  // namespace

// ---- trap queue ----

int mm_queue_create(MM_QUEUE* q) {
    // The fields are filled without a lock, as the mutex comes last. No other thread may touch the
    // queue before this function has returned 0.
    q->head = nullptr;
    q->tail = nullptr;
    q->count = 0;
    q->dropped = 0;
    q->dropping = false;
    const int ret = pthread_mutex_init(&q->mutex, nullptr);
    if (ret != 0) {
        MMLOG(1, "pthread_mutex_init() failed.(ret=%d,errno=%d)", ret, errno);
        return MM_ERR_MUTEX;
    }
    return 0;
}

// Allocates and copies before taking the lock, so that the listener's threads hold up the reader
// as little as possible. `data` stays the caller's. On a full queue or failed memory nothing is
// linked in and both blocks are freed.
int mm_queueing(MM_QUEUE* q, const void* data, int size) {
    auto* e = static_cast<MM_QELEM*>(std::malloc(sizeof(MM_QELEM)));
    if (e == nullptr) {
        MMLOG(1, "malloc() failed.(errno=%d)", errno);
        return MM_ERR_NOMEM;
    }
    // malloc(0) may return null, which would look like a lack of memory here and like an empty
    // queue to the reader. One byte avoids both.
    void* buf = std::malloc(size > 0 ? static_cast<std::size_t>(size) : 1);
    if (buf == nullptr) {
        MMLOG(1, "malloc() failed.(size=%d errno=%d)", size, errno);
        std::free(e);
        return MM_ERR_NOMEM;
    }
    if (size > 0) std::memcpy(buf, data, static_cast<std::size_t>(size));
    e->next = nullptr;
    e->size = size;
    e->data = buf;
    lock(&q->mutex);
    if (q->count >= MM_TRAPQ_LIMIT) {
        ++q->dropped;
        // Only the first drop of a full spell is logged. The flag stays set until the queue has
        // run empty, so a queue that hovers just below its limit does not log again with every
        // further drop.
        const bool first = !q->dropping;
        q->dropping = true;
        // Copied under the lock because the log line is written after it is released, when other
        // threads may already count further drops.
        const unsigned long dropped = q->dropped;
        unlock(&q->mutex);
        std::free(buf);
        std::free(e);
        if (first)
            MMLOG(2, "trap queue full(%d): traps are dropped until it empties(dropped=%lu).",
                  MM_TRAPQ_LIMIT, dropped);
        return MM_QUEUE_FULL;
    }
    // The tail is null exactly when the queue is empty; mm_dequeueing keeps this true.
    if (q->tail == nullptr) {
        q->head = e;
    } else {
        q->tail->next = e;
    }
    q->tail = e;
    ++q->count;
    MMLOG(8, "queueing msg(fst=%#p,lst=%#p,dat=%#p,size=%d)", static_cast<void*>(q->head),
          static_cast<void*>(q->tail), buf, size);
    unlock(&q->mutex);
    return 0;
}

// Hands the oldest entry's buffer to the caller, who must free it; the element around it is freed
// here. An empty queue is no error: the return value is 0 and `*data` is null.
int mm_dequeueing(MM_QUEUE* q, void** data, int* size) {
    lock(&q->mutex);
    MM_QELEM* e = q->head;
    if (e != nullptr) {
        q->head = e->next;
        // Otherwise the tail would point at the element freed below, and the next mm_queueing
        // would write into it.
        if (q->head == nullptr) q->tail = nullptr;
        if (--q->count == 0) q->dropping = false;
    }
    unlock(&q->mutex);
    if (e == nullptr) {
        *data = nullptr;
        *size = 0;
        return 0;
    }
    MMLOG(8, "dequeueing msg(%#x)", static_cast<unsigned>(reinterpret_cast<uintptr_t>(e)));
    *data = e->data;
    *size = e->size;
    std::free(e);
    return 0;
}

// No other thread may still use the queue: mm_snmp_term stops the listener first. Entries left
// over are taken out one by one and their buffers freed. A failing mutex destroy is logged and 0
// is returned all the same.
int mm_queue_destroy(MM_QUEUE* q) {
    if (q->dropped > 0) MMLOG(2, "%lu traps were dropped on a full trap queue.", q->dropped);
    for (;;) {
        void* data = nullptr;
        int size = 0;
        mm_dequeueing(q, &data, &size);
        if (data == nullptr) break;
        std::free(data);
    }
    const int ret = pthread_mutex_destroy(&q->mutex);
    if (ret != 0) MMLOG(1, "pthread_mutex_destroy() failed.(ret=%d,errno=%d)", ret, errno);
    return 0;
}

// ---- wait queue ----

int mm_waitq_queueing(const vulo_event_info_t* info) {
    // The braces set both links to null, which the list relies on, and the event is copied whole,
    // so the caller may reuse its record.
    auto* e = new (std::nothrow) MM_INTERNAL_QUEUE{};
    if (e == nullptr) {
        MMLOG(1, "malloc() failed.(errno=%d)", errno);
        return MM_ERR_NOMEM;
    }
    e->evtinfo = *info;
    lock(&gwaitqmutex);
    // Only the head's `last` is kept up to date, and it points at the tail. After A, B and C are
    // queued, A's `last` is C while B's is still null. An append therefore needs no walk through
    // the list.
    if (gpwaitqueue == nullptr) {
        gpwaitqueue = e;
        e->last = e;
    } else {
        gpwaitqueue->last->next = e;
        gpwaitqueue->last = e;
    }
    MMLOG(4, "queueing msg(fst=%#x,lst=%#x)",
          static_cast<unsigned>(reinterpret_cast<uintptr_t>(gpwaitqueue)),
          static_cast<unsigned>(reinterpret_cast<uintptr_t>(gpwaitqueue->last)));
    unlock(&gwaitqmutex);
    return 0;
}

int mm_waitq_dequeueing(MM_INTERNAL_QUEUE** elem) {
    lock(&gwaitqmutex);
    MM_INTERNAL_QUEUE* head = gpwaitqueue;
    if (head != nullptr) {
        gpwaitqueue = head->next;
        // The new head takes over the tail pointer. With A taken from A, B, C, B's `last` becomes
        // C; left null, it would be followed by the next append.
        if (gpwaitqueue != nullptr) gpwaitqueue->last = head->last;
        // The element leaves without links into the list, whose other elements may be freed before
        // it is.
        head->next = nullptr;
        head->last = nullptr;
    }
    unlock(&gwaitqmutex);
    if (head != nullptr)
        MMLOG(8, "dequeueing msg(%#x)", static_cast<unsigned>(reinterpret_cast<uintptr_t>(head)));
    *elem = head;
    return 0;
}

// Frees what is still queued. Elements already handed out by mm_waitq_dequeueing belong to their
// takers and are not touched.
void mm_waitq_free_all(void) {
    lock(&gwaitqmutex);
    MM_INTERNAL_QUEUE* e = gpwaitqueue;
    gpwaitqueue = nullptr;
    while (e != nullptr) {
        MM_INTERNAL_QUEUE* next = e->next;
        delete e;
        e = next;
    }
    MMLOG(8, "free wait queue end");
    unlock(&gwaitqmutex);
}

// ---- status ----

int mm_mrw_reload_actcnt(MM_MRWCONF_INFO* mon) {
    // Pairs a getter of the segment with the monitor's field and the log text, so that the four
    // counts share one loop.
    struct Read {
        int (*get)(const char*, const char*, int*);
        std::atomic<int>* field;
        const char* fmt;
    };
    const Read reads[] = {
        {shmrm_getmonscriptcnt, &mon->act.script_cur,
         "shmrm_getmonscriptcnt() failed.(rsc=%s,cnt=%d,ret=%d)"},
        {shmrm_getmonrestartcnt, &mon->act.restart_cur,
         "shmrm_getmonrestartcnt() failed.(rsc=%s,cnt=%d,ret=%d)"},
        {shmrm_getmonfo, &mon->act.fo_cur, "shmrm_getmonfo() failed.(rsc=%s,cnt=%d,ret=%d)"},
        {shmrm_getmonfinactcnt, &mon->act.final_cur,
         "shmrm_getmonfinactcnt() failed.(rsc=%s,cnt=%d,ret=%d)"},
    };
    for (const Read& r : reads) {
        int v = 0;
        const int ret = r.get(kStatType, mon->name, &v);
        if (ret != 0) {
            // A failed read leaves the count the monitor already had, and that is the value
            // logged; the other counts are still read.
            MMLOG(1, r.fmt, mon->name, r.field->load(), ret);
        } else {
            r.field->store(v);
        }
    }
    return 0;
}

int mm_mrw_reset_actcnt(MM_MRWCONF_INFO* mon) {
    struct Write {
        int (*set)(const char*, const char*, int);
        std::atomic<int>* field;
        const char* fmt;
    };
    const Write writes[] = {
        {shmrm_setmonscriptcnt, &mon->act.script_cur,
         "shmrm_setmonscriptcnt() failed.(rsc=%s,cnt=%d,ret=%d)"},
        {shmrm_setmonrestartcnt, &mon->act.restart_cur,
         "shmrm_setmonrestartcnt() failed.(rsc=%s,cnt=%d,ret=%d)"},
        {shmrm_setmonfo, &mon->act.fo_cur, "shmrm_setmonfo() failed.(rsc=%s,cnt=%d,ret=%d)"},
        {shmrm_setmonfinactcnt, &mon->act.final_cur,
         "shmrm_setmonfinactcnt() failed.(rsc=%s,cnt=%d,ret=%d)"},
    };
    for (const Write& w : writes) {
        // The monitor's own count is cleared whatever the write to the segment returns.
        w.field->store(0);
        const int ret = w.set(kStatType, mon->name, 0);
        if (ret != 0) MMLOG(1, w.fmt, mon->name, 0, ret);
    }
    return 0;
}

// Returns 0 only when a new status was written, otherwise -1; the callers start a recovery on 0
// alone. With `retry` 2, three status events of 257 are needed: the first two raise the count to 1
// and 2 and return -1, the third writes the status and leaves 3. Later ones find the status
// unchanged and start nothing.
int mm_setsinglemrwstatus(int kind, int result, MM_MRWCONF_INFO* mon, int next) {
    MMLOG(8, "start - (conf=%p,stat=%#x)", static_cast<void*>(mon), next);
    mm_mrw_reload_actcnt(mon);
    int cur = 1;
    int ret = shmrm_getmonstat(kStatType, mon->name, &cur);
    if (ret != 0) {
        MMLOG(1, "shmrm_getmonstat() failed.(ret=%d,name=%s)", ret, mon->name);
        // Set again because the failed call may have written to `cur`. An unreadable status is
        // taken as 1, so an event of 1 changes nothing and one of 257 goes through the retries.
        cur = 1;
    }
    int changed = -1;
    int applied = next;
    if (not_active(cur)) {
        MMLOG(8, "%s is not active.(stat=%#x)", mon->name, cur);
        // The monitor keeps its status, and the end of the function judges by that one. Retries
        // counted so far are thus dropped while it is not active.
        applied = cur;
    } else if (next == cur) {
        MMLOG(8, "%s status not changed.(%#x)", mon->name, cur);
    } else {
        bool go = true;
        if (next == 257) {
            const int rc = mon->retry_cur.load();
            // Once a retry is counted, messages no longer add to it; only events of another kind
            // do. With `retry` 3, a first message raises the count to 1 and a burst of further
            // messages leaves it there.
            if (rc > 0 && kind == MM_EVTTYPE_GETMESSAGE) {
                MMLOG(2, "%s has started retry, ignore the message event.(retry=%d/%d)", mon->name,
                      rc, mon->retry);
                go = false;
            } else if (rc < mon->retry) {
                MMLOG(4, "%s retry.(retry=%d/%d,evttype=%d)", mon->name, rc, mon->retry, kind);
                mon->retry_cur.store(rc + 1);
                go = false;
            } else if (rc == mon->retry) {
                MMLOG(1, "%s retry over.(retry=%d/%d,evttype=%d)", mon->name, rc, mon->retry, kind);
                // One more than `retry` marks the retries as used up. With `retry` 0 the first
                // event arrives here at once. A count already above `retry` meets none of the
                // branches, and the status is written directly.
                mon->retry_cur.store(rc + 1);
            }
        }
        if (go) {
            // In this order the result is already in the segment when the new status appears
            // there.
            shmrm_setmonret(kStatType, mon->name, result);
            shmrm_setmonstat(kStatType, mon->name, next);
            MMLOG(1, "%s status changed.(%#x->%#x)", mon->name, cur, next);
            if (next == 1) {
                // Back at 1, the recovery counts start from zero, so that the next error has its
                // full number of attempts.
                mm_mrw_reset_actcnt(mon);
                MMEVENT(mm_ev::monitor_normal, static_cast<const char*>(mon->name));
            } else if (next == 257) {
                ret = reg_set_localtime("monitor", mon->name, gmmpol.regfname, gmmpol.regflock);
                if (ret != 0) MMLOG(2, "reg_set_localtime failed.(ret=%d)", ret);
                ret = apiclw_timeinfo_delivery(ghostname, 0);
                // These two return values are passed over without a log line. No failure here
                // undoes the status already written.
                if (ret != 0 && ret != 0x1000009 && ret != 0x1000011)
                    MMLOG(2, "apiclw_timeinfo_delivery failed.(ret=%d)", ret);
                MMEVENT(mm_ev::monitor_error, static_cast<const char*>(mon->name), result);
            } else {
                MMEVENT(mm_ev::monitor_changed, static_cast<const char*>(mon->name));
            }
            changed = 0;
        }
    }
    // Reached for an unchanged status as well: a 1 on a monitor that is at 1 clears the count.
    // Errors therefore only add up to `retry` when no other status comes between them.
    if (applied != 257 && mon->retry_cur.load() > 0) {
        mon->retry_cur.store(0);
        MMLOG(4, "%s reset retry count.", mon->name);
    }
    MMLOG(8, "end - (ret=%d)", changed);
    return changed;
}

// Puts each matching monitor into error and stores those whose status changed in `list`. The
// caller provides the room and fills it with null beforehand, because no end mark is written here
// and mm_ch_cls_erract stops at null. With `info` null the event applies to every monitor.
int mm_setmrwstatus(int kind, const vulo_event_info_t* info, int result, MM_MRWCONF_INFO** list) {
    int listed = 0;
    for (int i = 0; i < gvulotypeinfo.confnum; ++i) {
        MM_MRWCONF_INFO* m = &gvulotypeinfo.pconf[i];
        if (info != nullptr) {
            // An empty target accepts an event from any `vir_name`; the type has to match in
            // either case.
            if (m->target[0] != '\0' && std::strcmp(m->target, info->vir_name) != 0) continue;
            if (static_cast<uint32_t>(m->objtype) != info->v_type) continue;
            // Comparison and store share one lock, so no other holder can put in a newer event
            // between them. With 100 as the last number, 99 is ignored while 100 itself is
            // accepted again. With 65535 as the last, 0 is 65535 below it and counts as wrapped,
            // so it is accepted.
            lock(&grsltqmutex);
            const uint32_t last = m->lastevt.seq_num;
            if (mm_seq_is_older(info->seq_num, last)) {
                unlock(&grsltqmutex);
                MMLOG(2, "ignore prev event.(mon=%s,cur=%lu,last=%lu)", m->name,
                      static_cast<unsigned long>(info->seq_num), static_cast<unsigned long>(last));
                continue;
            }
            m->lastevt = *info;
            unlock(&grsltqmutex);
        }
        // Called with the lock released, as it writes to the segment and sends events. The event
        // has been recorded as the last one even if the status does not change.
        if (mm_setsinglemrwstatus(kind, result, m, 257) == 0) list[listed++] = m;
    }
    return 0;
}

// ---- recovery start ----

namespace {

// The recovery actions of the monitoring threads. Never destroyed: one left running at the
// child's end goes with the process.
cs::WorkerSet& erract_threads() {
    static auto* set = new cs::WorkerSet;
    return *set;
}

}  // namespace

bool mm_erract_join(void) {
    cs::WorkerSet& set = erract_threads();
    // The steady clock keeps the ten seconds right when the system time is set meanwhile.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (set.running()) {
        if (std::chrono::steady_clock::now() >= until) {
            MMLOG(1, "recovery action still running, left to the process end.");
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Reached only when no action runs any more, so the join does not wait for a recovery. After a
    // false return the set is left as it is.
    set.stop_and_join();
    return true;
}

// `attr` null: the action runs on a thread of the owned set; else on one the caller joins.
int mm_inter_ch_cls_single_erract(MM_MRWCONF_INFO* mon, pthread_attr_t* attr) {
    MM_ACTION_INFO& a = mon->act;
    // Zero means "nothing to join" to mm_multimon_action. An id left from an earlier action would
    // be joined a second time.
    std::memset(&a.tid, 0, sizeof a.tid);
    if (a.script <= 0 && a.restart <= 0 && a.fo <= 0 && a.final <= 0) {
        MMLOG(4, "not execute action.(name=%s,rel=%s,act=%d,sc=%d,rs=%d,fo=%d,pt=%#x)", mon->name,
              a.relname, a.action, a.script, a.restart, a.fo,
              static_cast<unsigned>(reinterpret_cast<uintptr_t>(mon)));
        return 0;
    }
    // Only -1 lets the action start. Any other answer is reported as a skipped recovery and still
    // returns 0, so the caller does not see it as a failure.
    if (mm_isrecovery(mon) == -1) {
        MMLOG(4, "execute action.(name=%s,rel=%s,act=%d,sc=%d,rs=%d,fo=%d,pt=%#x)", mon->name,
              a.relname, a.action, a.script, a.restart, a.fo,
              static_cast<unsigned>(reinterpret_cast<uintptr_t>(mon)));
        int ret = 0;
        if (attr != nullptr) {
            // The id stays in the monitor for the caller to join. The thread works on `mon`
            // itself, so the entry has to outlive it.
            ret = pthread_create(&a.tid, attr, mm_action_thread, mon);
        } else {
            cs::WorkerOptions options;
            // A size below the system's minimum for a thread is not passed on; the default of the
            // set then applies.
            if (gmmpol.th_stacksize >= static_cast<int>(PTHREAD_STACK_MIN))
                options.stack_size = static_cast<std::size_t>(gmmpol.th_stacksize);
            // The thread id stays zero on this path, so these actions are awaited only through
            // mm_erract_join.
            ret = erract_threads().start([mon](cs::Worker&) { mm_action_thread(mon); }, options);
        }
        if (ret != 0) {
            // After a failed pthread_create the content of the id is undefined, so it is cleared
            // again.
            std::memset(&a.tid, 0, sizeof a.tid);
            MMEVENT(mm_ev::recovery_invalid, "Failed to create thread.");
            MMLOG(1, "pthread_create() failed.(errno=%d)", ret);
            return MM_ERR_THREAD;
        }
        return 0;
    }
    MMLOG(4, "not execute action.(name=%s,rel=%s,act=%d,sc=%d,rs=%d,fo=%d,pt=%#x)", mon->name,
          a.relname, a.action, a.script, a.restart, a.fo,
          static_cast<unsigned>(reinterpret_cast<uintptr_t>(mon)));
    MMEVENT(mm_ev::recovery_skipped,
            static_cast<const char*>(a.relname[0] != '\0' ? a.relname : "All Groups"));
    return 0;
}

int mm_ch_cls_single_erract(MM_MRWCONF_INFO* mon) {
    return mm_inter_ch_cls_single_erract(mon, nullptr);
}

int mm_ch_cls_erract(MM_MRWCONF_INFO** list) {
    int result = 0;
    // The null test comes before the bound, so a list with all monitors in it needs one entry
    // more, set to null. The loop also ends when the child is told to stop. A failed start does
    // not keep the others from starting; the last error is returned.
    for (int i = 0; list[i] != nullptr && i < gvulotypeinfo.confnum && gchldendflag.load() == -1;
         ++i) {
        const int ret = mm_ch_cls_single_erract(list[i]);
        MMLOG(8, "%s recovery action.(type=%d, ret=%d)", list[i]->name,
              static_cast<int>(list[i]->lastevt.action), ret);
        if (ret != 0) result = ret;
    }
    return result;
}

// Starts nothing: the value is only logged, and an unknown one returns 0 too.
int mm_ch_vulo_erract(const vulo_event_info_t* info) {
    switch (info->final_action) {
        case 0:
            MMLOG(4, "restart.(target=%s)", info->target_name);
            break;
        case 1:
            MMLOG(4, "failover.(target=%s)", info->target_name);
            break;
        case 2:
            MMLOG(4, "final action.(target=%s)", info->target_name);
            break;
        default:
            MMLOG(1, "final action invalid.(value=%d)", static_cast<int>(info->final_action));
            break;
    }
    return 0;
}

// Works in two passes: the first starts all recoveries, the second waits for them. They run side
// by side, and the call lasts about as long as the slowest one.
int mm_multimon_action(const MM_MRWERR_INFO* trap, MM_MRWCONF_INFO* table, int count) {
    for (int i = 0; i < count; ++i) {
        MM_MRWCONF_INFO& m = table[i];
        int next = 0;
        if (m.invalidflag.load() != 0) {
            // Needs no trap, so each round counts as one error event until the retries are used up
            // and the recovery starts.
            next = 257;
        } else {
            if (trap->type == nullptr || std::strcmp(trap->type->object, m.object) != 0) continue;
            if (gmmpol.machinemodel == 3) {
                // A monitor with only `predict` set takes kinds 17 and 18 but not 16; one with
                // only `performdeg` set takes 16 and 18. With neither set it takes none.
                const bool ok = (m.predict != 0 && trap->traptype == 17) ||
                                (m.performdeg != 0 && trap->traptype == 16) ||
                                ((m.predict != 0 || m.performdeg != 0) && trap->traptype == 18);
                if (!ok) continue;
            }
            next = trap->nextstat;
        }
        // The kind given here is not a message, so each trap or invalid round counts toward the
        // retries.
        if (mm_setsinglemrwstatus(MM_EVTTYPE_GETSTATUS, 1, &m, next) == 0) {
            const int ret = mm_inter_ch_cls_single_erract(&m, &gmmsyncerractattr);
            MMLOG(8, "%s recovery action started.(tid=%#p,type=%d,ret=%d)", m.name,
                  reinterpret_cast<void*>(m.act.tid), next, ret);
        }
    }
    for (int i = 0; i < count; ++i) {
        MM_MRWCONF_INFO& m = table[i];
        if (m.act.tid == 0) continue;
        void* tret = nullptr;
        const int ret = pthread_join(m.act.tid, &tret);
        MMLOG(8, "pthread_join(tid=%#p,tret=%d) executed.(ret=%d)",
              reinterpret_cast<void*>(m.act.tid),
              static_cast<int>(reinterpret_cast<intptr_t>(tret)), ret);
        // Cleared so that the next round does not join the same thread again.
        if (ret == 0) m.act.tid = 0;
    }
    return 0;
}
