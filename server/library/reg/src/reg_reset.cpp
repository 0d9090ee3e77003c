// Delayed resets: each pending reset is a queue entry served by one owned thread that
// waits out the minutes in 6-second steps and then writes the value. The thread works on its
// own copy of the entry, so a cancel may free the entry at once; a cancel wakes the thread
// through its signal at the next waiting point. After the wait the thread no longer listens:
// it writes the value completely (under the file's flock) and removes its own entry, found by
// its sequence number, if that is still queued. The last term cancels every entry and then
// joins the threads, so none of them is left writing or logging once the library is gone.
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "cs_text.h"
#include "cs_worker.h"
#include "moxxml.h"
#include "reg_state.h"

// A cancel is a stop request to the thread's worker while it waits; the stop of all the
// threads (the last term, the end of the process) wakes the same wait.
struct RegResetSignal {
    std::mutex mutex;
    bool cancelled = false;
    cs::Worker* waiter = nullptr;

    void cancel() {
        std::lock_guard lock(mutex);
        cancelled = true;
        if (waiter != nullptr) waiter->request_stop();
    }
    // The thread's worker for the time of its waits; null when it no longer listens.
    void listen(cs::Worker* worker) {
        std::lock_guard lock(mutex);
        waiter = worker;
        if (cancelled && worker != nullptr) worker->request_stop();
    }
};

namespace {

constexpr auto kStep = std::chrono::seconds(6);
uint64_t next_seq = 1;

// What the thread owns: a copy of its entry.
struct ResetJob {
    REG_RESET_Q entry;
};

REG_RESET_Q* find_resetq(const char* type, const char* rscname, const char* fname) {
    for (REG_RESET_Q* e = prhead.pnext; e != nullptr; e = e->pnext) {
        if (reg::names_match(e->type, e->rscname, e->fname, type, rscname, fname)) return e;
    }
    return nullptr;
}

void unlink_resetq(REG_RESET_Q* target) {
    for (REG_RESET_Q* prev = &prhead; prev->pnext != nullptr; prev = prev->pnext) {
        if (prev->pnext == target) {
            prev->pnext = target->pnext;
            return;
        }
    }
}

void cancel_entry(REG_RESET_Q* e, bool with_object) {
    e->signal->cancel();
    if (with_object) {
        REGLOG_AT("reg_reset_value_cancel", 4, "TIMER-CANCEL(type:%s,rsc:%s,fname:%s)", e->type,
                  e->rscname, e->fname);
    } else {
        REGLOG_AT("reg_rm_resetq", 4, "TIMER-CANCEL(type:%s,fname:%s)", e->type, e->fname);
    }
    delete e;
}

cs::WorkerSet& reset_threads() {
    static cs::WorkerSet threads;
    return threads;
}

void reset_thread(cs::Worker& self, const ResetJob* job) {
    const REG_RESET_Q& e = job->entry;
    const char* fn = "reg_reset_value_th";
    REG_ENTER(fn, 4);
    long tck = sysconf(_SC_CLK_TCK);
    if (tck <= 0) {
        REGLOG_AT(fn, 1, "sysconf(_SC_CLK_TCK) failed(errno:%d) -> use %d", errno, 100);
        tck = 100;
    }
    const uint64_t wait = static_cast<uint64_t>(e.rest) * 60u * static_cast<uint64_t>(tck);
    const uint32_t start = static_cast<uint32_t>(xmllib_times(nullptr));
    e.signal->listen(&self);
    REGLOG_AT(fn, 4, "RESET-TIMER-START(type:%s,fname:%s,time:%d(min),start:0x%08x)", e.type,
              e.fname, e.rest, start);
    bool ended = false;
    uint32_t now = start;
    for (long i = 0; i < static_cast<long>(e.rest) * 10 && !ended; ++i) {
        if (self.wait_stop(kStep)) {
            e.signal->listen(nullptr);
            return;  // cancelled (the entry is gone) or stopped with the library
        }
        now = static_cast<uint32_t>(xmllib_times(nullptr));
        const uint32_t diff = now - start;  // modulo 2^32: a wrap of the counter is harmless
        if (diff > wait) {
            ended = true;
        } else {
            REGLOG_AT(fn, 8, "cur:0x%08x,start:0x%08x,diff:%d,wait:%d(min),tck:%d/sec", now, start,
                      static_cast<int>(diff), e.rest, static_cast<int>(tck));
        }
    }
    e.signal->listen(nullptr);
    if (!ended) now = static_cast<uint32_t>(xmllib_times(nullptr));
    REGLOG_AT(fn, 4, "WAIT-END(cur:0x%08x,start:0x%08x,diff:%d,wait:%d(min),tck:%d/sec)", now,
              start, static_cast<int>(now - start), e.rest, static_cast<int>(tck));

    const char* rsc = e.rscname[0] != '\0' ? e.rscname : nullptr;
    int rc;
    if (e.kind == REG_KIND_INT) {
        REGLOG_AT(fn, 4, "SET(type:%s,rsc:%s,fname:%s,kind:%d,size:%d,value:%d)", e.type, e.rscname,
                  e.fname, e.kind, e.size, e.nvalue);
        rc = reg::set_value_in(e.type, rsc, e.fname, e.kind, 4, &e.nvalue);
    } else {
        REGLOG_AT(fn, 4, "SET(type:%s,rsc:%s,fname:%s,kind:%d,size:%d,value:%s)", e.type, e.rscname,
                  e.fname, e.kind, e.size, e.cvalue);
        rc = reg::set_value_in(e.type, rsc, e.fname, e.kind, REG_VALUE_MAX, e.cvalue);
    }
    if (rc != 0) {
        REGLOG_AT(fn, 1, "reg_set_value_in(type:%s,rsc:%s,fname:%s) failed", e.type, e.rscname,
                  e.fname);
    }
    REGLOG_AT(fn, 4, "RESET-TIMER-END(type:%s,rsc:%s,fname:%s)", e.type, e.rscname, e.fname);

    reg::Lock lock;
    REG_RESET_Q* mine = nullptr;
    for (REG_RESET_Q* q = prhead.pnext; q != nullptr; q = q->pnext) {
        if (q->seq == e.seq) mine = q;
    }
    if (mine != nullptr) {
        unlink_resetq(mine);
        delete mine;
        lock.release();
        REG_EXIT(fn, 4, 0);
        return;
    }
    lock.release();
    REGLOG_AT(fn, 1, "reg_del_resetq(type:%s,rsc:%s,fname:%s) failed", e.type, e.rscname, e.fname);
    REG_EXIT(fn, 4, REG_ERR_NOT_FOUND);
    return;
}

}  // namespace

namespace reg {

bool cancel_resetq(const char* type, const char* rscname, const char* fname) {
    REG_RESET_Q* e = find_resetq(type, rscname, fname);
    if (e == nullptr) return false;
    REGLOG_AT("reg_set_value->", 4, "RESET-TIMER is enable(type:%s,fname:%s)", type, fname);
    unlink_resetq(e);
    cancel_entry(e, true);
    return true;
}

void join_reset_threads() {
    reset_threads().stop_and_join();
}

void rm_resetq() {
    REG_RESET_Q* e = prhead.pnext;
    prhead.pnext = nullptr;
    while (e != nullptr) {
        REG_RESET_Q* next = e->pnext;
        cancel_entry(e, false);
        e = next;
    }
}

}  // namespace reg

MOX_API int reg_reset_value(const char* type, const char* rscname, const char* fname, int kind,
                            int size, const void* value, int rest) {
    REG_ENTER(__func__, 4);
    if (!reg::initialised(__func__)) return REG_ERR_NOT_INIT;
    if (type == nullptr || fname == nullptr || type[0] == '\0' || fname[0] == '\0' ||
        value == nullptr || !reg::valid_type(type) || !reg::valid_object(rscname) ||
        !reg::valid_fname(fname)) {
        REGLOG(1, "invalid arg");
        return REG_ERR_INVALID_ARG;
    }
    if (size < 1 || size > REG_VALUE_MAX) {
        REGLOG(1, "size(%d) is invalid", size);
        return REG_ERR_INVALID_ARG;
    }
    if (kind != REG_KIND_INT && kind != REG_KIND_TEXT) {
        REGLOG(1, "kind(%d) is invalid", kind);
        return REG_ERR_INVALID_ARG;
    }
    if (rest < 1) {
        REGLOG(1, "rest(%d) is invalid", rest);
        return REG_ERR_INVALID_ARG;
    }

    reg::Lock lock;
    if (find_resetq(type, rscname, fname) != nullptr) {
        lock.release();
        REGLOG(1, "already entry(type:%s,rsc:%s,fname:%s)", type, reg::shown(rscname), fname);
        return REG_ERR_RESET_PENDING;
    }
    auto* e = new (std::nothrow) REG_RESET_Q{};
    std::unique_ptr<ResetJob> job(e != nullptr ? new (std::nothrow) ResetJob{} : nullptr);
    std::shared_ptr<RegResetSignal> signal;
    if (job != nullptr) signal = std::shared_ptr<RegResetSignal>(new (std::nothrow) RegResetSignal);
    if (e == nullptr || job == nullptr || signal == nullptr) {
        delete e;
        lock.release();
        REGLOG(1, "reg_add_resetq(type:%s,rsc:%s,fname:%s) failed", type, reg::shown(rscname),
               fname);
        return REG_ERR_RESET_NOMEM;
    }
    e->rest = rest;
    const bool fits =
        cs::copy_field(e->type, type) &&
        (rscname == nullptr || rscname[0] == '\0' || cs::copy_field(e->rscname, rscname)) &&
        cs::copy_field(e->fname, fname);
    if (!fits)
        REGLOG(1, "reg_add_resetq(type:%s,rsc:%s,fname:%s) name too long, cut", type,
               reg::shown(rscname), fname);
    e->kind = kind;
    e->size = size;
    if (kind == REG_KIND_INT) {
        std::memcpy(&e->nvalue, value, sizeof e->nvalue);
        REGLOG(4, "type:%s,rsc:%s,fname:%s,kind:%d,size:%d,value:%d", type, reg::shown(rscname),
               fname, kind, size, e->nvalue);
    } else {
        std::memcpy(e->cvalue, value,
                    strnlen(static_cast<const char*>(value), static_cast<size_t>(size - 1)));
        REGLOG(4, "type:%s,rsc:%s,fname:%s,kind:%d,size:%d,value:%s", type, reg::shown(rscname),
               fname, kind, size, e->cvalue);
    }
    e->seq = next_seq++;
    e->signal = std::move(signal);
    REG_RESET_Q* tail = &prhead;
    while (tail->pnext != nullptr) tail = tail->pnext;
    tail->pnext = e;

    // The thread's own copy, taken while the entry is certainly alive.
    job->entry.rest = e->rest;
    std::memcpy(job->entry.type, e->type, sizeof e->type);
    std::memcpy(job->entry.rscname, e->rscname, sizeof e->rscname);
    std::memcpy(job->entry.fname, e->fname, sizeof e->fname);
    job->entry.kind = e->kind;
    job->entry.size = e->size;
    job->entry.nvalue = e->nvalue;
    std::memcpy(job->entry.cvalue, e->cvalue, sizeof e->cvalue);
    job->entry.seq = e->seq;
    job->entry.signal = e->signal;

    const int rc =
        reset_threads().start([owned = std::shared_ptr<const ResetJob>(std::move(job))](
                                  cs::Worker& self) { reset_thread(self, owned.get()); });
    if (rc != 0) {
        unlink_resetq(e);
        delete e;
        lock.release();
        REGLOG(1, "pthread_create() failed(ret:%d,errno:%d", rc, errno);
        return REG_ERR_THREAD;
    }
    lock.release();
    REG_EXIT(__func__, 4, 0);
    return 0;
}

MOX_API int reg_reset(const char* type, const char* fname, int kind, int size, const void* value,
                      int rest) {
    return reg_reset_value(type, nullptr, fname, kind, size, value, rest);
}

MOX_API int reg_reset_value_cancel(const char* type, const char* rscname, const char* fname) {
    REG_ENTER(__func__, 4);
    reg::Lock lock;
    if (regref <= 0) {
        lock.release();
        REGLOG(1, "not initialize");
        return REG_ERR_NOT_INIT;
    }
    if (type == nullptr || fname == nullptr || type[0] == '\0' || fname[0] == '\0' ||
        !reg::valid_type(type) || !reg::valid_object(rscname) || !reg::valid_fname(fname)) {
        lock.release();
        REGLOG(1, "invalid arg");
        return REG_ERR_INVALID_ARG;
    }
    REG_RESET_Q* e = find_resetq(type, rscname, fname);
    if (e == nullptr) {
        lock.release();
        REGLOG(1, "reg_del_resetq(type:%s,rsc:%s,fname:%s) failed(not found)", type,
               reg::shown(rscname), fname);
        return REG_ERR_NOT_FOUND;
    }
    unlink_resetq(e);
    cancel_entry(e, true);
    lock.release();
    REG_EXIT(__func__, 4, 0);
    return 0;
}

MOX_API int reg_reset_cancel(const char* type, const char* fname) {
    return reg_reset_value_cancel(type, nullptr, fname);
}
