// How every operation on an open handle runs: one request on one connection and what each
// outcome leaves in the connection's status and the result; the test point where a
// cancellation of the operation's thread is acted on; the background start; and the
// forms over every connection, one thread each, joined in list order.
#include "trncl_op.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

unsigned long tid_of(pthread_t tid) {
    return static_cast<unsigned long>(tid);
}

std::vector<PTRNCL_CONNECTION_INFO> list_of(void* phdl) {
    std::vector<PTRNCL_CONNECTION_INFO> out;
    for (auto* cn = static_cast<PTRNCL_CONNECTION_INFO>(phdl); cn != nullptr; cn = cn->next)
        out.push_back(cn);
    return out;
}

class ProcLock {
  public:
    explicit ProcLock(PTRNCL_CONNECTION_INFO pcn) : m_(&pcn->tdinfo.procctlmutex) {
        pthread_mutex_lock(m_);
    }
    ~ProcLock() { pthread_mutex_unlock(m_); }
    ProcLock(const ProcLock&) = delete;
    ProcLock& operator=(const ProcLock&) = delete;

  private:
    pthread_mutex_t* m_;
};

// The background workers, joinable and owned here with the connection they run on: an
// ended one is joined at the next background start, and a connection's at its cancel and
// its release, so no worker outlives the record it writes.
struct Background {
    PTRNCL_CONNECTION_INFO pcn;
    pthread_t tid;
};
std::mutex g_background_lock;
std::vector<Background> g_background;

void keep_background(PTRNCL_CONNECTION_INFO pcn, pthread_t tid) {
    std::lock_guard lock(g_background_lock);
    g_background.push_back({pcn, tid});
}

void join_ended_background() {
    std::lock_guard lock(g_background_lock);
    std::erase_if(g_background,
                  [](const Background& b) { return pthread_tryjoin_np(b.tid, nullptr) == 0; });
}

// Starts thread on pcn with its id stored in tdinfo.tid before the thread can clear it.
int start_op_thread(PTRNCL_CONNECTION_INFO pcn, pthread_attr_t* attr, LPTRNCL_WORKER thread,
                    pthread_t* pout) {
    ProcLock lock(pcn);
    pthread_t tid = 0;
    int rc = trncl_create_thread(thread, attr, pcn, &tid);
    pcn->tdinfo.tid = rc == 0 ? tid : 0;
    if (pout != nullptr) *pout = rc == 0 ? tid : 0;
    return rc;
}

}  // namespace

void trncl_join_background(PTRNCL_CONNECTION_INFO pcn) {
    std::vector<pthread_t> mine;
    {
        std::lock_guard lock(g_background_lock);
        std::erase_if(g_background, [&](const Background& b) {
            if (b.pcn != pcn) return false;
            mine.push_back(b.tid);
            return true;
        });
    }
    for (pthread_t tid : mine) pthread_join(tid, nullptr);
}

int trncl_op_check(void* phdl, const char* func) {
    if (!trncl_initialized()) return TRNCL_RET_FAIL_NOTINITIALIZED;
    if (phdl == nullptr) {
        trncllog(1, __FILE__, __LINE__, func, "invalid parameter. (hdl=%p)", phdl);
        return TRNCL_RET_FAIL_PARAMETER;
    }
    return 0;
}

void trncl_op_nocancel() {
    int old = 0;
    pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, &old);
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old);
}

void trncl_op_testcancel() {
    int old = 0;
    pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, &old);
    pthread_testcancel();
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old);
}

void trncl_set_progress(PTRNCL_CONNECTION_INFO pcn, double value) {
    __atomic_store(&pcn->tdinfo.progress, &value, __ATOMIC_RELEASE);
}

double trncl_get_progress(PTRNCL_CONNECTION_INFO pcn) {
    double value = 0.0;
    __atomic_load(&pcn->tdinfo.progress, &value, __ATOMIC_ACQUIRE);
    return value;
}

void trncl_add_progress(PTRNCL_CONNECTION_INFO pcn, double percent) {
    trncl_set_progress(pcn, std::min(90.0, trncl_get_progress(pcn) + percent));
}

void trncl_clear_optid(PTRNCL_CONNECTION_INFO pcn) {
    ProcLock lock(pcn);
    pcn->tdinfo.tid = 0;
}

void trncl_release_optid(PTRNCL_CONNECTION_INFO pcn) {
    ProcLock lock(pcn);
    if (pthread_equal(pcn->tdinfo.tid, pthread_self())) pcn->tdinfo.tid = 0;
}

void trncl_op_cleanup(PTRNCL_CONNECTION_INFO pcn, bool transfer) {
    int old = 0;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old);
    TRNCL_COMM_THREAD_INFO* comm = &pcn->tdinfo.comm;
    if (comm->tid != 0) {
        // Ended as the exchange's own time-out ends it: told to stop, its socket shut down.
        __atomic_store_n(&comm->stop, 1, __ATOMIC_RELEASE);
        if (pcn->sock >= 0) shutdown(pcn->sock, SHUT_RDWR);
        pthread_join(comm->tid, nullptr);
    }
    comm->tid = 0;
    trncl_exchange_free(pcn);
    if (transfer) trncl_release_optid(pcn);
}

void trncl_op_plain_cleanup(void* pcn) {
    trncl_op_cleanup(static_cast<PTRNCL_CONNECTION_INFO>(pcn), false);
}
void trncl_op_transfer_cleanup(void* pcn) {
    trncl_op_cleanup(static_cast<PTRNCL_CONNECTION_INFO>(pcn), true);
}

// Both halves log as the request they make up.
#define OPLOG(level, ...) trncllog((level), __FILE__, __LINE__, "trncl_op_request", __VA_ARGS__)

int trncl_op_prepare(PTRNCL_CONNECTION_INFO pcn, const TrnclRequest& rq) {
    TRNCL_COMM_THREAD_INFO* comm = &pcn->tdinfo.comm;
    if (!rq.reuse_packet || comm->preq == nullptr) {
        std::free(comm->preq);
        comm->preq = std::calloc(1, TRANS_HEADER_SIZE + rq.paylen);
        if (comm->preq == nullptr) {
            pcn->status = TRANS_RES_STAT_FAIL_MEMALLOC;
            OPLOG(1, "calloc() failed. (host=%s errno=%d)", pcn->cnhost, errno);
            return TRNCL_RET_FAIL_MALLOC;
        }
    }
    auto* hdr = static_cast<TRANS_PACKET_HEADER_INFO*>(comm->preq);
    if (rq.ex)
        trncl_make_packet_ex(hdr, rq.code, rq.seq, 0, rq.allsize, rq.size);
    else
        trncl_make_packet(hdr, rq.code, rq.seq, 0, rq.allsize, rq.size);
    if (rq.paylen > 0) {
        auto* data = static_cast<unsigned char*>(comm->preq) + TRANS_HEADER_SIZE;
        if (rq.payload != nullptr) std::memcpy(data, rq.payload, rq.paylen);
        trncl_conv_byteorder(data, rq.code);
    }
    comm->reqsize = static_cast<int>(TRANS_HEADER_SIZE + rq.paylen);
    return 0;
}

int trncl_op_finish(PTRNCL_CONNECTION_INFO pcn, const TrnclRequest& rq, TrnclExchange xr,
                    int thret) {
    TRNCL_COMM_THREAD_INFO* comm = &pcn->tdinfo.comm;
    const unsigned long tid = tid_of(comm->tid);
    switch (xr) {
        case TRNCL_XCHG_THREAD:
            pcn->status = rq.thread_fail_status;
            OPLOG(1, "trncl_create_thread() failed. (host=%s ret=%d)", pcn->cnhost,
                  TRNCL_RET_FAIL_UNKOWN);
            return rq.thread_fail_ret;
        case TRNCL_XCHG_TIMEOUT:
            pcn->status = TRANS_RES_STAT_FAIL_CMDTIMEOUT;
            OPLOG(1, "timeout. (host=%s tid=%#lx ret=%d timeout=%d)", pcn->cnhost, tid,
                  TRNCL_RET_FAIL_TIMEOUT, rq.wait);
            return TRNCL_RET_FAIL_TIMEOUT;
        case TRNCL_XCHG_JOIN:
            pcn->status = TRANS_RES_STAT_FAIL_UNKOWN;
            OPLOG(1, "pthread_join() failed. (host=%s tid=%#lx errno=%d)", pcn->cnhost, tid, thret);
            comm->tid = 0;
            return TRNCL_RET_FAIL_UNKOWN;
        case TRNCL_XCHG_COMM:
            pcn->status = TRANS_RES_STAT_FAIL_COMUNICATION;
            OPLOG(1, "comm NG. (host=%s tid=%#lx ret=%d)", pcn->cnhost, tid, thret);
            return TRNCL_RET_FAIL_COMUNICATION;
        case TRNCL_XCHG_OK:
            break;
    }
    if (rq.testcancel) trncl_op_testcancel();
    const TRANS_PACKET_HEADER_INFO* res = trncl_op_reply(pcn);
    if (res->ncode != rq.code + 1) {
        pcn->status = TRANS_RES_STAT_FAIL_UNKOWN;
        OPLOG(1, "invalid code. (host=%s res=%d)", pcn->cnhost, res->ncode);
        return TRNCL_RET_FAIL_UNKOWN;
    }
    pcn->status = res->status;
    if (res->status == TRANS_RES_STAT_SUCCESS_NOTDATA && rq.accept_notdata) return 0;
    if (res->status != 0) {
        OPLOG(1, "invalid status. (host=%s stat=%d)", pcn->cnhost, res->status);
        return TRNCL_RET_FAIL_SERVER;
    }
    if (rq.min_reply > 0) {
        // The reply's fields are read only where its payload actually carries them.
        if (res->size < rq.min_reply) {
            pcn->status = TRANS_RES_STAT_FAIL_UNKOWN;
            OPLOG(1, "invalid size. (host=%s res=%d size=%u need=%zu)", pcn->cnhost, res->ncode,
                  res->size, rq.min_reply);
            return TRNCL_RET_FAIL_UNKOWN;
        }
        trncl_conv_byteorder(static_cast<unsigned char*>(comm->pres) + TRANS_HEADER_SIZE,
                             res->ncode);
    }
    return 0;
}

#undef OPLOG

int trncl_op_request(PTRNCL_CONNECTION_INFO pcn, const TrnclRequest& rq) {
    if (int rc = trncl_op_prepare(pcn, rq); rc != 0) return rc;
    int thret = 0;
    const TrnclExchange xr = trncl_exchange(pcn, rq.wait, &thret);
    return trncl_op_finish(pcn, rq, xr, thret);
}

void trncl_set_optid(PTRNCL_CONNECTION_INFO pcn, pthread_t tid) {
    ProcLock lock(pcn);
    pcn->tdinfo.tid = tid;
}

int trncl_op_run(void* phdl, const char* func, void (*cleanup)(void*),
                 int (*body)(PTRNCL_CONNECTION_INFO)) {
    if (int rc = trncl_op_check(phdl, func); rc != 0) return rc;
    auto* pcn = static_cast<PTRNCL_CONNECTION_INFO>(phdl);
    trncl_op_nocancel();
    int ret = 0;
    pthread_cleanup_push(cleanup, pcn);
    pcn->status = 0;
    std::memset(&pcn->tdinfo.comm, 0, sizeof pcn->tdinfo.comm);
    trncllog(8, __FILE__, __LINE__, func, "start - (host=%s sock=%d)", pcn->cnhost, pcn->sock);
    ret = body(pcn);
    pthread_cleanup_pop(0);
    trncl_exchange_free(pcn);
    pcn->tdinfo.comm.tid = 0;
    trncllog(8, __FILE__, __LINE__, func, "end - (ret=%d host=%s stat=%d)", ret, pcn->cnhost,
             pcn->status);
    return ret;
}

int trncl_op_background(void* phdl, const char* op, LPTRNCL_WORKER thread) {
    if (int rc = trncl_op_check(phdl, op); rc != 0) return rc;
    auto* pcn = static_cast<PTRNCL_CONNECTION_INFO>(phdl);
    trncl_set_progress(pcn, 0.0);
    join_ended_background();
    pthread_t tid = 0;
    if (int rc = start_op_thread(pcn, &gtrncltdattr_join, thread, &tid); rc != 0) {
        pcn->status = TRANS_RES_STAT_FAIL_UNKOWN;
        trncl_set_progress(pcn, -1.0);
        trncllog(1, __FILE__, __LINE__, op, "trncl_create_thread() failed. (host=%s ret=%d)",
                 pcn->cnhost, rc);
        return TRNCL_RET_FAIL_UNKOWN;
    }
    keep_background(pcn, tid);
    return TRNCL_RET_SUCCESS;
}

int trncl_op_multi_background(void* phdl, const char* op, LPTRNCL_WORKER thread) {
    if (int rc = trncl_op_check(phdl, op); rc != 0) return rc;
    const auto conns = list_of(phdl);
    int ret = TRNCL_RET_SUCCESS;
    join_ended_background();
    for (PTRNCL_CONNECTION_INFO pcn : conns) {
        pcn->status = 0;
        trncl_set_progress(pcn, 0.0);
        pthread_t tid = 0;
        if (int rc = start_op_thread(pcn, &gtrncltdattr_join, thread, &tid); rc != 0) {
            pcn->status = TRANS_RES_STAT_FAIL_UNKOWN;
            trncl_set_progress(pcn, -1.0);
            ret = TRNCL_RET_FAIL_UNKOWN;
            trncllog(1, __FILE__, __LINE__, op, "trncl_create_thread() failed. (host=%s ret=%d)",
                     pcn->cnhost, rc);
            continue;
        }
        keep_background(pcn, tid);
        trncllog(4, __FILE__, __LINE__, op, ">>>%s (host=%s tid=%#lx)", op, pcn->cnhost,
                 tid_of(tid));
    }
    if (ret != TRNCL_RET_SUCCESS) {
        for (PTRNCL_CONNECTION_INFO pcn : conns)
            if (pcn->status == 0) ret = TRNCL_RET_FAIL_SERVER;
    }
    return ret;
}

int trncl_op_multi(void* phdl, const char* op, LPTRNCL_WORKER thread, TrnclMulti kind) {
    if (int rc = trncl_op_check(phdl, op); rc != 0) return rc;
    const auto conns = list_of(phdl);
    const bool table_only = kind == TrnclMulti::cancel;
    std::vector<pthread_t> table(conns.size(), 0);
    int ret = TRNCL_RET_SUCCESS;
    bool start_failed = false;
    for (size_t i = 0; i < conns.size(); ++i) {
        PTRNCL_CONNECTION_INFO pcn = conns[i];
        if (kind == TrnclMulti::cleared) {
            ProcLock lock(pcn);
            pcn->tdinfo.tid = 0;
            pcn->tdinfo.progress = 0.0;
            std::memset(&pcn->tdinfo.comm, 0, sizeof pcn->tdinfo.comm);
        }
        pcn->status = 0;
        int rc = 0;
        if (table_only)
            rc = trncl_create_thread(thread, &gtrncltdattr_join, pcn, &table[i]);
        else
            rc = start_op_thread(pcn, &gtrncltdattr_join, thread, &table[i]);
        if (rc != 0) {
            table[i] = 0;
            pcn->status = TRANS_RES_STAT_FAIL_UNKOWN;
            start_failed = true;
            ret = kind == TrnclMulti::delivery && i > 0 ? TRNCL_RET_FAIL_SERVER
                                                        : TRNCL_RET_FAIL_UNKOWN;
            trncllog(1, __FILE__, __LINE__, op, "trncl_create_thread() failed. (host=%s ret=%d)",
                     pcn->cnhost, rc);
            continue;
        }
        trncllog(4, __FILE__, __LINE__, op, ">>>%s (host=%s tid=%#lx)", op, pcn->cnhost,
                 tid_of(table[i]));
    }
    // When no node got a thread, the start failure is the answer; joins do not change it.
    bool settled = false;
    if (start_failed) {
        settled = true;
        for (PTRNCL_CONNECTION_INFO pcn : conns) {
            if (pcn->status == 0) {
                ret = TRNCL_RET_FAIL_SERVER;
                settled = false;
            }
        }
    }
    for (size_t i = 0; i < conns.size(); ++i) {
        if (table[i] == 0) continue;
        PTRNCL_CONNECTION_INFO pcn = conns[i];
        const unsigned long tid = tid_of(table[i]);
        void* exitval = nullptr;
        int thret = 0;
        if (int rc = pthread_join(table[i], &exitval); rc != 0) {
            if (!settled) ret = TRNCL_RET_FAIL_SERVER;
            pcn->status = TRANS_RES_STAT_FAIL_UNKOWN;
            trncllog(1, __FILE__, __LINE__, op,
                     "pthread_join() failed. (host=%s tid=%#lx errno=%d)", pcn->cnhost, tid, rc);
            thret = TRNCL_RET_FAIL_UNKOWN;
        } else {
            thret = static_cast<int>(reinterpret_cast<intptr_t>(exitval));
            if (thret != 0) {
                if (!settled) ret = TRNCL_RET_FAIL_SERVER;
                if (pcn->status == 0) pcn->status = TRANS_RES_STAT_FAIL_UNKOWN;
                if (kind == TrnclMulti::cleared)
                    trncllog(1, __FILE__, __LINE__, op, "%s failed. (host=%s ret=%d)", op,
                             pcn->cnhost, thret);
            }
        }
        trncllog(4, __FILE__, __LINE__, op, "<<<%s (host=%s ret=%d stat=%d tid=%#lx)", op,
                 pcn->cnhost, thret, pcn->status, tid);
        table[i] = 0;
        if (!table_only) trncl_clear_optid(pcn);
    }
    return ret;
}
