// The exchange of one request and its reply on a connection. A request that fits one
// send is exchanged by the calling thread itself, with every wait bounded by the reply
// time-out: a status command makes one exchange per step and server, and a thread for each
// cost more than the exchange. A larger request (a file piece) goes through a joinable
// communication thread instead, whose caller waits for it against the time-out: when the
// time is up it sets the slot's stop flag and shuts the socket down, which ends the
// thread's send or receive at once, and joins it; a thread told to stop ends without
// logging the failure it was made to have. The thread says it has ended through a
// completion flag (a signal 0 to an ended but unjoined thread still succeeds); the waiter
// sleeps on that flag in 10-ms steps and wakes as soon as it is set. Either way a time-out
// closes the connection: a late reply must never answer the next request.
#include <linux/futex.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "cs_io.h"
#include "trncl_int.h"

namespace {

constexpr long kPollNanos = 10 * 1000 * 1000;
constexpr int kSelectMillis = 1000;

void futex_wait(const int* addr, int expected, long nanos) {
    struct timespec ts {
        0, nanos
    };
    syscall(SYS_futex, addr, FUTEX_WAIT_PRIVATE, expected, &ts, nullptr, 0);
}

void futex_wake(int* addr) {
    syscall(SYS_futex, addr, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

// The stop flag of the exchange the calling communication thread runs; null elsewhere.
thread_local const int* tl_stop = nullptr;

// The deadline of the exchange the calling thread makes itself; null elsewhere. A wait
// that reaches it sets tl_timed_out and fails without a line: the time-out is logged once,
// by the exchange.
thread_local const cs::IoLimits* tl_limits = nullptr;
thread_local bool tl_timed_out = false;

// Requests up to this size are exchanged by the caller: one send that fits the socket's
// buffer never waits on the peer's reading.
constexpr int kInlineRequest = 16 * 1024;

// False once the waiter gave up on this thread: its failures are then the waiter's doing.
bool reporting() {
    return tl_stop == nullptr || __atomic_load_n(tl_stop, __ATOMIC_ACQUIRE) == 0;
}

// Reads exactly len bytes; false on end of stream or error.
bool recv_all(int sock, unsigned char* buf, size_t len, const char* what, size_t wrp) {
    const cs::IoOutcome in =
        cs::read_exact(sock, buf, len, tl_limits ? *tl_limits : cs::IoLimits{});
    if (in.result == cs::IoResult::TimedOut && tl_limits != nullptr) {
        tl_timed_out = true;
        return false;
    }
    if (!in.ok()) {
        if (reporting())
            TRNCLLOG(1, "recv() failed. (sock=%d wrp=%zu rdspsz=%zu rdsz=%zu errno=%d)", sock,
                     wrp + in.done, len - in.done, len, in.error);
        return false;
    }
    if (what != nullptr)
        TRNCLLOG(8, "recv() success. (sock=%d wrp=%zu rdspsz=%zu rdsz=%zu rvpktsz=%d)", sock,
                 wrp + len, static_cast<size_t>(0), len, gtrnclpol.recv_packet_size);
    return true;
}

// Takes the socket out of the record before closing it, under the lock trncl_cancel reads
// it with: a cancel never shuts down a descriptor number that was closed and reused.
void drop_socket(PTRNCL_CONNECTION_INFO pcn) {
    pthread_mutex_lock(&pcn->tdinfo.procctlmutex);
    const int sock = pcn->sock;
    pcn->sock = -1;
    pthread_mutex_unlock(&pcn->tdinfo.procctlmutex);
    if (sock >= 0) trncl_close_socket(sock);
}

}  // namespace

int trncl_create_thread(LPTRNCL_WORKER pworker, pthread_attr_t* pthattr, void* pparam,
                        pthread_t* ptid) {
    *ptid = 0;
    int rc = pthread_create(ptid, pthattr, pworker, pparam);
    if (rc != 0) {
        *ptid = 0;
        TRNCLLOG(1, "pthread_create() failed. (errno=%d)", rc);
        return TRNCL_RET_FAIL_UNKOWN;
    }
    return 0;
}

void trncl_thread_done(int* pdone) {
    __atomic_store_n(pdone, 1, __ATOMIC_RELEASE);
    futex_wake(pdone);
}

int trncl_wait_thread(pthread_t ntid, const int* pdone, int ntimeout) {
    if (gtrnclclktk <= 0) {
        long tk = sysconf(_SC_CLK_TCK);
        gtrnclclktk = tk > 0 ? static_cast<int>(tk) : 100;
    }
    const long limit = static_cast<long>(ntimeout) * gtrnclclktk;
    struct tms tbuf;
    clock_t prev = xmllib_times(&tbuf);
    long elapsed = 0;
    for (;;) {
        if (__atomic_load_n(pdone, __ATOMIC_ACQUIRE) != 0) return 0;
        futex_wait(pdone, 0, kPollNanos);
        if (__atomic_load_n(pdone, __ATOMIC_ACQUIRE) != 0) return 0;
        clock_t now = xmllib_times(&tbuf);
        elapsed += static_cast<long>(now - prev);
        prev = now;
        if (limit > 0 && elapsed > limit) {
            TRNCLLOG(1, "thread timeout. (tid=%#lx timeout=%ld acttk=%ld clktk=%d)",
                     static_cast<unsigned long>(ntid), limit, elapsed, gtrnclclktk);
            return TRNCL_RET_FAIL_TIMEOUT;
        }
    }
}

void* trncl_communication(void* arg) {
    auto* pcn = static_cast<PTRNCL_CONNECTION_INFO>(arg);
    TRNCL_COMM_THREAD_INFO* comm = &pcn->tdinfo.comm;
    intptr_t ret = 0;
    comm->pres = nullptr;
    tl_stop = &comm->stop;
    if (int rc = trncl_request(pcn->sock, comm->preq, comm->reqsize); rc != 0) {
        if (reporting()) TRNCLLOG(1, "trncl_request() failed. (ret=%d)", rc);
        ret = TRNCL_RET_FAIL_COMUNICATION;
    } else {
        if (int rc2 = trncl_response(pcn->sock, &comm->pres); rc2 != 0) {
            if (reporting()) TRNCLLOG(1, "trncl_response() failed. (ret=%d)", rc2);
            ret = TRNCL_RET_FAIL_COMUNICATION;
        }
    }
    tl_stop = nullptr;
    trncl_thread_done(&comm->done);
    return reinterpret_cast<void*>(ret);
}

int trncl_request(int sock, void* preq, int nsize) {
    trncl_conv_byteorder(preq, TRNCL_CONV_REQ_HEAD);
    trncl_prove(sock, preq, nsize);
    auto* p = static_cast<const unsigned char*>(preq);
    const int piece_max = gtrnclpol.send_packet_size > 0 ? gtrnclpol.send_packet_size : nsize;
    int sent = 0;
    while (sent < nsize) {
        const int piece = nsize - sent < piece_max ? nsize - sent : piece_max;
        const cs::IoOutcome out = cs::write_all(sock, p + sent, static_cast<size_t>(piece),
                                                tl_limits ? *tl_limits : cs::IoLimits{});
        if (out.result == cs::IoResult::TimedOut && tl_limits != nullptr) {
            tl_timed_out = true;
            return TRNCL_RET_FAIL_TIMEOUT;
        }
        if (!out.ok()) {
            if (reporting())
                TRNCLLOG(1, "send() failed. (sock=%d err=%d send=%d sent=%d/%d)", sock, out.error,
                         out.error != 0 ? -1 : 0, sent + static_cast<int>(out.done), nsize);
            return TRNCL_RET_FAIL_UNKOWN;
        }
        sent += piece;
        TRNCLLOG(8, "send OK. (sock=%d sent=%d/%d)", sock, sent, nsize);
    }
    return 0;
}

int trncl_select(int sock) {
    // poll rather than select: a descriptor above FD_SETSIZE must not overrun an fd_set.
    struct pollfd pfd {
        sock, POLLIN, 0
    };
    int wait = kSelectMillis;
    if (tl_limits != nullptr && tl_limits->deadline) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                              *tl_limits->deadline - std::chrono::steady_clock::now())
                              .count();
        wait = static_cast<int>(std::clamp<long long>(left, 0, kSelectMillis));
    }
    int n = poll(&pfd, 1, wait);
    if (n < 0) {
        if (errno == EINTR) return TRNCL_RET_FAIL_TIMEOUT;
        if (reporting()) TRNCLLOG(1, "select() failed. (sock=%d errno=%d)", sock, errno);
        return TRNCL_RET_FAIL_UNKOWN;
    }
    if (n != 1) {
        TRNCLLOG(16, "select() timeout. (sock=%d ret=%d)", sock, n);
        return TRNCL_RET_FAIL_TIMEOUT;
    }
    if ((pfd.revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
        if (reporting()) TRNCLLOG(1, "FALSE to FD_ISSET(). (sock=%d)", sock);
        return TRNCL_RET_FAIL_UNKOWN;
    }
    return 0;
}

int trncl_recv(int sock, void** pres) {
    *pres = nullptr;
    TRANS_PACKET_HEADER_INFO head;
    if (!recv_all(sock, reinterpret_cast<unsigned char*>(&head), sizeof head, nullptr, 0))
        return TRNCL_RET_FAIL_UNKOWN;
    char now[32];
    trncl_get_time(now, sizeof now);
    TRNCLLOG(8, "header completed. (sock=%d time=%s)", sock, now);
    trncl_conv_byteorder(&head, TRNCL_CONV_RES_HEAD);
    if (trncl_chk_packet(&head) != 0) {
        if (reporting()) TRNCLLOG(1, "trncl_chk_packet() failed. (sock=%d)", sock);
        return TRNCL_RET_FAIL_INVALIDPACKET;
    }
    auto* block = static_cast<unsigned char*>(std::calloc(1, sizeof head + head.size));
    if (block == nullptr) {
        TRNCLLOG(1, "calloc() failed. (sock=%d errno=%d)", sock, errno);
        return TRNCL_RET_FAIL_MALLOC;
    }
    std::memcpy(block, &head, sizeof head);
    *pres = block;
    if (head.size == 0) {
        TRNCLLOG(8, "variable has no data. (sock=%d vsz=%u)", sock, head.size);
        return 0;
    }
    const size_t piece_max = static_cast<size_t>(
        gtrnclpol.recv_packet_size > 0 ? gtrnclpol.recv_packet_size : TRANS_MAX_PAYLOAD);
    size_t got = 0;
    while (got < head.size) {
        size_t piece = head.size - got < piece_max ? head.size - got : piece_max;
        if (!recv_all(sock, block + sizeof head + got, piece, "payload", got)) {
            std::free(block);
            *pres = nullptr;
            return TRNCL_RET_FAIL_COMUNICATION;
        }
        got += piece;
    }
    trncl_get_time(now, sizeof now);
    TRNCLLOG(8, "variable completed. (sock=%d time=%s)", sock, now);
    return 0;
}

int trncl_response(int sock, void** pres) {
    for (;;) {
        int rc = trncl_select(sock);
        if (rc == 0) break;
        if (rc == TRNCL_RET_FAIL_TIMEOUT) {
            if (tl_limits != nullptr && tl_limits->deadline &&
                std::chrono::steady_clock::now() >= *tl_limits->deadline) {
                tl_timed_out = true;
                return TRNCL_RET_FAIL_TIMEOUT;
            }
            continue;
        }
        if (reporting()) TRNCLLOG(1, "trncl_select() failed. (sock=%d ret=%d)", sock, rc);
        return TRNCL_RET_FAIL_UNKOWN;
    }
    int rc = trncl_recv(sock, pres);
    if (rc == TRNCL_RET_FAIL_COMUNICATION) {
        if (reporting()) TRNCLLOG(1, "trncl_recv(refuse) failed. (sock=%d ret=%d)", sock, rc);
        return TRNCL_RET_FAIL_COMUNICATION;
    }
    if (rc != 0) {
        if (reporting()) TRNCLLOG(1, "trncl_recv() failed. (sock=%d ret=%d)", sock, rc);
        return TRNCL_RET_FAIL_UNKOWN;
    }
    TRNCLLOG(8, "trncl_recv() success. (sock=%d ret=%d)", sock, rc);
    return 0;
}

void trncl_set_nodestat(PTRNCL_NODE_INFO pnd, int nstatus) {
    if (pnd != nullptr) pnd->nstatus = nstatus;
}

namespace {

// How a caller's exchange ended: the socket is closed after a time-out or a failure.
TrnclExchange finish_here(PTRNCL_CONNECTION_INFO pcn, int rc, int ntimeout, TrnclPending& pending) {
    TRNCL_COMM_THREAD_INFO* comm = &pcn->tdinfo.comm;
    pending.done = true;
    if (tl_timed_out) {
        TRNCLLOG(1, "reply timeout. (sock=%d timeout=%d)", pcn->sock, ntimeout);
        std::free(comm->pres);
        comm->pres = nullptr;
        drop_socket(pcn);
        return pending.outcome = TRNCL_XCHG_TIMEOUT;
    }
    if (rc != 0) {
        pending.thret = TRNCL_RET_FAIL_COMUNICATION;
        drop_socket(pcn);
        return pending.outcome = TRNCL_XCHG_COMM;
    }
    return pending.outcome = TRNCL_XCHG_OK;
}

// Held over a caller's own exchange: its polls and reads are cancellation points, and an
// exchange cancelled half way would leave its reply and socket to no one. The wait on a
// communication thread was never one.
class NoCancel {
  public:
    NoCancel() { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old_); }
    ~NoCancel() {
        int ignored = 0;
        pthread_setcancelstate(old_, &ignored);
    }
    NoCancel(const NoCancel&) = delete;
    NoCancel& operator=(const NoCancel&) = delete;

  private:
    int old_ = 0;
};

// Two clock ticks more than the time-out: the thread's waiter counts more ticks than the
// time-out holds, and two ticks of real time always show as at least one more.
void set_deadline(TrnclPending& pending) {
    if (pending.timeout > 0)
        pending.limits.deadline =
            cs::deadline_in(std::chrono::seconds(pending.timeout) + std::chrono::milliseconds(20));
}

// The preparation every exchange shares; false when there is no connection to use.
bool prepare(PTRNCL_CONNECTION_INFO pcn, TrnclPending& pending) {
    TRNCL_COMM_THREAD_INFO* comm = &pcn->tdinfo.comm;
    pending = TrnclPending{};
    comm->tid = 0;
    comm->pres = nullptr;
    comm->done = 0;
    comm->stop = 0;
    if (pcn->sock >= 0) return true;
    TRNCLLOG(1, "no connection. (host=%s)", pcn->cnhost);
    pending.thret = TRNCL_RET_FAIL_COMUNICATION;
    pending.outcome = TRNCL_XCHG_COMM;
    pending.done = true;
    return false;
}

// The exchange through a communication thread (see the top of the file).
TrnclExchange exchange_by_thread(PTRNCL_CONNECTION_INFO pcn, int ntimeout, int* pthret) {
    TRNCL_COMM_THREAD_INFO* comm = &pcn->tdinfo.comm;
    if (trncl_create_thread(trncl_communication, &gtrncltdattr_join, pcn, &comm->tid) != 0)
        return TRNCL_XCHG_THREAD;
    TRNCLLOG(8, "start communication thread. (sock=%d tid=%#lx)", pcn->sock,
             static_cast<unsigned long>(comm->tid));
    const pthread_t tid = comm->tid;
    if (trncl_wait_thread(tid, &comm->done, ntimeout) != 0) {
        __atomic_store_n(&comm->stop, 1, __ATOMIC_RELEASE);
        shutdown(pcn->sock, SHUT_RDWR);
        pthread_join(tid, nullptr);
        comm->tid = 0;
        std::free(comm->pres);
        comm->pres = nullptr;
        drop_socket(pcn);
        return TRNCL_XCHG_TIMEOUT;
    }
    void* result = nullptr;
    if (int rc = pthread_join(tid, &result); rc != 0) {
        *pthret = rc;
        return TRNCL_XCHG_JOIN;
    }
    comm->tid = 0;
    *pthret = static_cast<int>(reinterpret_cast<intptr_t>(result));
    if (*pthret != 0) {
        drop_socket(pcn);
        return TRNCL_XCHG_COMM;
    }
    return TRNCL_XCHG_OK;
}

}  // namespace

void trncl_exchange_send(PTRNCL_CONNECTION_INFO pcn, int ntimeout, TrnclPending& pending) {
    if (!prepare(pcn, pending)) return;
    TRNCL_COMM_THREAD_INFO* comm = &pcn->tdinfo.comm;
    pending.timeout = ntimeout;
    if (comm->reqsize > kInlineRequest) {
        pending.outcome = exchange_by_thread(pcn, ntimeout, &pending.thret);
        pending.done = true;
        return;
    }
    set_deadline(pending);
    NoCancel no_cancel;
    tl_limits = &pending.limits;
    tl_timed_out = false;
    const int rc = trncl_request(pcn->sock, comm->preq, comm->reqsize);
    if (rc != 0) {
        if (!tl_timed_out) TRNCLLOG(1, "trncl_request() failed. (ret=%d)", rc);
        finish_here(pcn, rc, ntimeout, pending);
    }
    tl_limits = nullptr;
}

TrnclExchange trncl_exchange_reply(PTRNCL_CONNECTION_INFO pcn, TrnclPending& pending, int* pthret) {
    if (!pending.done) {
        // The whole time-out from now: a server whose answer waited while the ones before it
        // were read still has it taken, and none waits less than when asked in turn.
        set_deadline(pending);
        NoCancel no_cancel;
        tl_limits = &pending.limits;
        tl_timed_out = false;
        const int rc = trncl_response(pcn->sock, &pcn->tdinfo.comm.pres);
        if (rc != 0 && !tl_timed_out) TRNCLLOG(1, "trncl_response() failed. (ret=%d)", rc);
        finish_here(pcn, rc, pending.timeout, pending);
        tl_limits = nullptr;
    }
    *pthret = pending.thret;
    return pending.outcome;
}

TrnclExchange trncl_exchange(PTRNCL_CONNECTION_INFO pcn, int ntimeout, int* pthret) {
    TrnclPending pending;
    trncl_exchange_send(pcn, ntimeout, pending);
    return trncl_exchange_reply(pcn, pending, pthret);
}

void trncl_exchange_free(PTRNCL_CONNECTION_INFO pcn) {
    std::free(pcn->tdinfo.comm.preq);
    std::free(pcn->tdinfo.comm.pres);
    pcn->tdinfo.comm.preq = nullptr;
    pcn->tdinfo.comm.pres = nullptr;
}
