// Network core: the listening socket, the accept loop (bounds per peer address and in
// total, the peer check, transient shortages waited out), one worker and one reader per
// served connection, the dispatch table, the connection list and the cooperative end of
// every connection at termination.
//
// The reader reads each request whole (bounded by the receive time-out once data came)
// and hands it to the worker; while the worker runs a handler the reader keeps watching
// the socket, so a peer that goes away sets bcancel and a running command is killed. The
// worker reads the first request itself, before the reader starts.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <list>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cs.h"
#include "cs_text.h"
#include "cs_worker.h"
#include "trnsv.h"

std::atomic<bool> gtrnsvstop{false};

namespace {

struct TRNSV_PROCFUNC_INFO {
    int req;
    int res;
    const char* name;
    int (*reqfunc)(TRNSV_CONNECT_INFO&);
    int (*resfunc)(TRNSV_CONNECT_INFO&);
};

const TRNSV_PROCFUNC_INFO gtrnsvprocfunc[] = {
    {0, 1, "initialize", trnsv_req_init, trnsv_res_init},
    {2, 3, "getnodenum", trnsv_req_getnodenum, trnsv_res_getnodenum},
    {4, 5, "getnodelist", trnsv_req_getnodelist, trnsv_res_getnodelist},
    {6, 7, "getnodelist_next", trnsv_req_getnodelist_next, trnsv_res_getnodelist_next},
    {8, 9, "getlogarsize", trnsv_req_getarchivesize_log, trnsv_res_getarchivesize_log},
    {10, 11, "getarsize", trnsv_req_getarchivesize, trnsv_res_getarchivesize},
    {12, 13, "collect", trnsv_req_collect, trnsv_res_collect},
    {14, 15, "collect_next", trnsv_req_collect_next, trnsv_res_collect_next},
    {16, 17, "delivery", trnsv_req_delivery, trnsv_res_delivery},
    {18, 19, "delivery_next", trnsv_req_delivery_next, trnsv_res_delivery_next},
    {20, 21, "putallow", trnsv_req_putallow, trnsv_res_putallow},
    {22, 23, "putdeny", trnsv_req_putdeny, trnsv_res_putdeny},
    {24, 25, "cancel", trnsv_req_cancel, trnsv_res_cancel},
    {26, 27, "exec", trnsv_req_exec, trnsv_res_exec},
    {30, 31, "getsvraction", trnsv_req_getsvraction, trnsv_res_getsvraction},
    {32, 33, "getparam", trnsv_req_getparam, trnsv_res_getparam},
    {34, 35, "execparam", trnsv_req_execparam, trnsv_res_execparam},
    {36, 37, "initialize_chk", trnsv_req_init_chk, trnsv_res_init_chk},
    {38, 39, "rscstart", trnsv_req_grpmgr_rsc_start, trnsv_res_grpmgr_rsc_start},
    {40, 41, "rscstop", trnsv_req_grpmgr_rsc_stop, trnsv_res_grpmgr_rsc_stop},
    {42, 43, "preputallow", trnsv_req_preputallow, trnsv_res_preputallow},
    {28, 29, "term", trnsv_req_term, trnsv_res_term},
    {-1, -1, nullptr, nullptr, nullptr},
};

std::mutex gtrnsvcnmtx;
std::list<TRNSV_CONN> gtrnsvconns;
// The connections' workers and readers: those that ended are joined by the accept loop
// between two connections and at the stop. A thread whose connection ended waits a while
// for the next one, as most connections are a command's few requests. Never destroyed: a
// worker left in a handler at the stop's deadline still runs when the process exits.
constexpr std::chrono::seconds kKeepIdle{30};
cs::WorkerSet& conn_workers() {
    static cs::WorkerSet* set = new cs::WorkerSet(kKeepIdle);
    return *set;
}
cs::WorkerSet& conn_readers() {
    static cs::WorkerSet* set = new cs::WorkerSet(kKeepIdle);
    return *set;
}

void set_cancel(TRNSV_CONNECT_INFO& cn) {
    std::lock_guard lock(cn.mutex);
    cn.bcancel = true;
    cn.cond.notify_all();
}

// Between requests, while the worker waits for the next one.
bool idle_too_long(TRNSV_CONNECT_INFO& cn) {
    std::lock_guard lock(cn.mutex);
    return !cn.pending && !cn.serving &&
           std::chrono::steady_clock::now() - cn.quiet_since >
               std::chrono::seconds(trnsv_settings()->pol.idle_timeout);
}

// One whole request: false once the peer goes, a read fails or times out, the peer stays
// silent between requests beyond the idle bound, or the connection is to end.
bool read_request(TRNSV_CONNECT_INFO& cn, std::vector<unsigned char>* packet) {
    while (!cn.bcancel) {
        pollfd pfd{cn.sock, POLLIN, 0};
        int r = poll(&pfd, 1, 1000);
        if (r == 0) {
            if (idle_too_long(cn)) {
                TRNSVLOG(2, "idle connection closed. (sock=%d host=%s idle=%d)", cn.sock, cn.szhost,
                         trnsv_settings()->pol.idle_timeout);
                return false;
            }
            continue;
        }
        if (r < 0) {
            if (errno == EINTR) continue;
            TRNSVLOG(1, "*** trnsv_select() failed. (ret=%d sock=%d host=%s)", errno, cn.sock,
                     cn.szhost);
            return false;
        }
        int rc = trnsv_request(cn, packet);
        if (rc == TRNSV_TIMEOUT) {
            TRNSVLOG(1, "recv timeout. (ret=%d sock=%d host=%s)", rc, cn.sock, cn.szhost);
            return false;
        }
        if (rc != 0) {
            TRNSVLOG(rc == TRNSV_CLOSED ? 8 : 1, "recv failed. (ret=%d sock=%d host=%s)", rc,
                     cn.sock, cn.szhost);
            return false;
        }
        return true;
    }
    return false;
}

// Reader: whole requests to the worker until read_request ends.
void reader_loop(TRNSV_CONNECT_INFO& cn) {
    std::vector<unsigned char> packet;
    while (read_request(cn, &packet)) {
        std::unique_lock lock(cn.mutex);
        cn.cond.wait(lock, [&] { return !cn.pending || cn.bcancel; });
        if (cn.bcancel) break;
        cn.next = std::move(packet);
        cn.pending = true;
        cn.cond.notify_all();
    }
    set_cancel(cn);
}

void serve(TRNSV_CONNECT_INFO& cn) {
    for (;;) {
        {
            std::unique_lock lock(cn.mutex);
            cn.cond.wait(lock, [&] { return cn.pending || cn.bcancel; });
            if (cn.bcancel) {
                TRNSVLOG(8, "client disconnected or recv failed. (sock=%d host=%s cancel=%d)",
                         cn.sock, cn.szhost, 1);
                return;
            }
            cn.preq = std::move(cn.next);
            cn.pending = false;
            cn.serving = true;
            cn.cond.notify_all();
        }
        const bool go_on = trnsv_serve_request(cn);
        {
            std::lock_guard lock(cn.mutex);
            cn.serving = false;
            cn.quiet_since = std::chrono::steady_clock::now();
        }
        if (!go_on) return;
    }
}

}  // namespace

bool trnsv_serve_request(TRNSV_CONNECT_INFO& cn) {
    const int code = cn.req_header().ncode;
    if (cn.must_prove) {
        if (const cs::ProofVerdict v = trnsv_request_proof(cn); v != cs::ProofVerdict::proven) {
            // Served as a local user's request would be: refused, and the connection ends.
            TRNSVLOG(2, "request of a server refused: %s. (host=%s req=%d)",
                     cs::proof_verdict_text(v), cn.szhost, code);
            trnsv_refusal_alert(cn.szhost, false, cs::proof_verdict_text(v));
            trnsv_reply(cn, trnsv_reply_code(code), 1, TRANS_RES_STAT_FAIL_NOTPERMIT, nullptr, 0);
            return false;
        }
    }
    const TRNSV_PROCFUNC_INFO* row = gtrnsvprocfunc;
    while (row->req != -1 && row->req != code) ++row;
    if (row->req == -1) {
        TRNSVLOG(1, "unknown request. (sock=%d req=%d)", cn.sock, code);
        return trnsv_reply(cn, code, 1, TRANS_RES_STAT_FAIL_UNKOWN_REQUEST, nullptr, 0) == 0;
    }
    cn.procinx = static_cast<int>(row - gtrnsvprocfunc);
    cn.nstatus = 0;
    int ret = row->reqfunc(cn);
    if (ret != 0) {
        TRNSVLOG(ret == TRNSV_NODATA ? 8 : 1, "request(%s) failed. (sock=%d ret=%d req=%d)",
                 row->name, cn.sock, ret, code);
        trnsv_reply(cn, row->res, 1, cn.nstatus, nullptr, 0);
        return !(ret == TRNSV_CLOSED || ret == TRNSV_NOMEM || ret == TRNSV_SYSTEM);
    }
    ret = row->resfunc(cn);
    if (ret != 0 && ret != TRNSV_NODATA) {
        TRNSVLOG(1, "response(%s) failed. (sock=%d ret=%d res=%d ninx=%d)", row->name, cn.sock, ret,
                 row->res, cn.procinx);
        if (ret == TRNSV_BUSY || ret == TRNSV_NOMEM || ret == TRNSV_SYSTEM || ret == TRNSV_CLOSED)
            return false;
    }
    if (code == TRANS_REQ_TERMINATE) {
        TRNSVLOG(8, "*** term *** (host=%s sock=%d)", cn.szhost, cn.sock);
        return false;
    }
    return true;
}

namespace {

void worker_cleanup(const TRNSV_CONN& cn, bool have_reader) {
    set_cancel(*cn);
    {
        std::lock_guard lock(cn->mutex);
        if (cn->sock >= 0) shutdown(cn->sock, SHUT_RDWR);  // wakes the reader at once
    }
    {
        std::unique_lock lock(cn->mutex);
        if (have_reader) cn->cond.wait(lock, [&] { return cn->reader_ended; });
        close(cn->sock);
        cn->sock = -1;
    }
    for (const char* kind : {"collect", "delivery"}) {
        const std::string path = trnsv_conn_dir(*cn, kind);
        if (int rc = cs_rmdir(path.c_str(), gtrnsvloghdl); rc != 0)
            TRNSVLOG(1, "cs_rmdir() failed. (host=%s ret=%d path=%s)", cn->szhost, rc,
                     path.c_str());
    }
    trnsv_release_all_locks(*cn);
    cn->node = TRNSV_NODEINFO_RESCTL{};
    {
        std::lock_guard lock(gtrnsvcnmtx);
        gtrnsvconns.remove(cn);
        trnsv_conn_release(cn->szhost);
    }
    // The last touch of shared state: once ended is seen, the termination may tear down
    // everything but this connection's own record, which the worker still holds.
    std::lock_guard done(cn->mutex);
    cn->ended = true;
    cn->ended_cond.notify_all();
}

void worker_main(TRNSV_CONN cn) {
    cn->tid = pthread_self();
    trnsv_ref_stat_create(*cn);
    // The first request is read here, and the reader starts while it is served: a client's
    // hello then waits for no thread to wake but this one. Until the reader runs, nothing
    // but this read needs the socket watched.
    std::vector<unsigned char> first;
    if (!read_request(*cn, &first)) {
        set_cancel(*cn);
        serve(*cn);  // sees the cancel and logs the end, as with a reader
        worker_cleanup(cn, false);
        return;
    }
    {
        std::lock_guard lock(cn->mutex);
        cn->next = std::move(first);
        cn->pending = true;
    }
    cs::WorkerOptions options;
    if (const int stack = trnsv_settings()->pol.stacksize; stack > 0)
        options.stack_size = static_cast<size_t>(stack);
    int rc = conn_readers().start(
        [cn](cs::Worker&) {
            reader_loop(*cn);
            std::lock_guard lock(cn->mutex);
            cn->reader_ended = true;
            cn->cond.notify_all();
        },
        options);
    if (rc != 0) {
        TRNSVLOG(1, "pthread_create() failed. (errno=%d)", rc);
    } else {
        serve(*cn);
    }
    worker_cleanup(cn, rc == 0);
}

std::string peer_text(const sockaddr_storage& ss, int* port) {
    char text[INET6_ADDRSTRLEN] = {};
    if (ss.ss_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
        inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
        *port = ntohs(in->sin_port);
    } else {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
        inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
        *port = ntohs(in6->sin6_port);
    }
    return text;
}

}  // namespace

int trnsv_create_socket(int port, int* sock) {
    char service[16];
    if (cs_itoasc(port, sizeof service, service, gtrnsvloghdl) != 0) return TRNSV_SYSTEM;
    int s = -1;
    addrinfo* chosen = nullptr;
    addrinfo* lists[2] = {nullptr, nullptr};
    const int families[2] = {AF_INET6, AF_INET};
    for (int i = 0; i < 2 && s < 0; ++i) {
        addrinfo hints{};
        hints.ai_family = families[i];
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_PASSIVE;
        if (int rc = getaddrinfo(nullptr, service, &hints, &lists[i]); rc != 0) {
            TRNSVLOG(1, "getaddrinfo() failed. (errno=%d err=%s)", errno, gai_strerror(rc));
            continue;
        }
        for (addrinfo* ai = lists[i]; ai != nullptr; ai = ai->ai_next) {
            s = socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
            if (s >= 0) {
                chosen = ai;
                break;
            }
            if (errno == EAFNOSUPPORT)
                TRNSVLOG(2, "socket() failed, ignore. (family=%d type=%d protocol=%d errno=%d)",
                         ai->ai_family, ai->ai_socktype, ai->ai_protocol, errno);
        }
    }
    int ret = 0;
    if (s < 0) {
        TRNSVLOG(1, "socket() failed.");
        ret = TRNSV_SYSTEM;
    } else {
        if (fcntl(s, F_SETFD, FD_CLOEXEC) != 0) TRNSVLOG(2, "fcntl() failed. (errno=%d)", errno);
        int one = 1;
        if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
            TRNSVLOG(1, "setsockopt() failed. (sock=%d errno=%d)", s, errno);
            ret = TRNSV_SYSTEM;
        } else if (bind(s, chosen->ai_addr, chosen->ai_addrlen) != 0) {
            TRNSVLOG(1, "bind() failed. (sock=%d errno=%d)", s, errno);
            ret = TRNSV_SYSTEM;
        } else if (listen(s, 1024) != 0) {
            TRNSVLOG(1, "listen() failed. (sock=%d errno=%d)", s, errno);
            ret = TRNSV_SYSTEM;
        }
        if (ret != 0) close(s);
    }
    for (addrinfo* l : lists)
        if (l != nullptr) freeaddrinfo(l);
    if (ret == 0) *sock = s;
    return ret;
}

namespace {

// Out of descriptors, buffers, memory or threads for a moment: the load passes (connections
// end, refused ones within seconds), so the server waits briefly and listens on.
bool transient_accept_error(int err) {
    return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

constexpr auto kBackOff = std::chrono::milliseconds(100);

bool connection_waiting(int listen_sock) {
    pollfd pfd{listen_sock, POLLIN, 0};
    return poll(&pfd, 1, 0) > 0;
}

// Logs the first failure of a burst only; the burst ends with the next success.
struct Burst {
    bool on = false;
    bool first() { return !std::exchange(on, true); }
    void end() { on = false; }
    // A shortage is over only once the loop has caught up with the connections that
    // waited through it: while it passes, descriptors and threads come back one at a time,
    // so the accepts of the waiting connections succeed and fail in turn.
    void end_when_caught_up(int listen_sock) {
        if (on && !connection_waiting(listen_sock)) on = false;
    }
};

}  // namespace

int trnsv_accept_loop(int sock) {
    int exitcode = 0;
    Burst accept_burst, thread_burst, limit_burst;
    trnsv_refuse_start();
    while (!gtrnsvstop) {
        conn_workers().join_ended();
        conn_readers().join_ended();
        pollfd pfd{sock, POLLIN, 0};
        int r = poll(&pfd, 1, 1000);
        if (r == 0) continue;
        if (r < 0) {
            if (errno != EINTR) TRNSVLOG(1, "select() failed. (sock=%d errno=%d)", sock, errno);
            break;
        }
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        int fd = accept4(sock, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (transient_accept_error(errno)) {
                if (accept_burst.first()) TRNSVLOG(1, "accept() failed. (errno=%d)", errno);
                std::this_thread::sleep_for(kBackOff);
                continue;
            }
            TRNSVLOG(1, "accept() failed. (errno=%d)", errno);
            exitcode = 2;
            break;
        }
        accept_burst.end_when_caught_up(sock);
        if (ss.ss_family != AF_INET && ss.ss_family != AF_INET6) {
            TRNSVLOG(1, "*** protocol unknown *** (sock=%d)", fd);
            shutdown(fd, SHUT_RDWR);
            close(fd);
            continue;
        }
        int port = 0;
        const std::string host = peer_text(ss, &port);
        TRNSVLOG(8, "*** IPv%d(sock=%d,%s/%d) ***", ss.ss_family == AF_INET ? 4 : 6, fd,
                 host.c_str(), port);
        if (!trnsv_conn_admit(host.c_str())) {
            if (limit_burst.first()) {
                const std::shared_ptr<const TRNSV_SETTINGS> settings = trnsv_settings();
                TRNSVLOG(1, "connection limit reached, closed. (sock=%d host=%s max=%d peer=%d)",
                         fd, host.c_str(), settings->pol.max_connections,
                         settings->pol.max_peer_connections);
            }
            shutdown(fd, SHUT_RDWR);
            close(fd);
            continue;
        }
        limit_burst.end();
        bool local_user = false;
        const TrnsvPeer trust = trnsv_peer_permitted(host.c_str(), fd, &local_user);
        if (trust == TrnsvPeer::refuse) {
            trnsv_refuse(fd, host.c_str(), local_user);
            continue;
        }
        auto cn = std::make_shared<TRNSV_CONNECT_INFO>();
        cn->must_prove = trust == TrnsvPeer::prove;
        cs::copy_field(cn->szhost, host);
        cn->sock = fd;
        cn->quiet_since = std::chrono::steady_clock::now();
        {
            std::lock_guard lock(gtrnsvcnmtx);
            gtrnsvconns.push_back(cn);
        }
        cs::WorkerOptions options;
        if (const int stack = trnsv_settings()->pol.stacksize; stack > 0)
            options.stack_size = static_cast<size_t>(stack);
        if (int rc = conn_workers().start([cn](cs::Worker&) { worker_main(cn); }, options);
            rc != 0) {
            const bool transient = rc == EAGAIN;
            if (!transient || thread_burst.first())
                TRNSVLOG(1, "trnsv_create_thread() failed. (ret=%d sock=%d host=%s)", rc, fd,
                         cn->szhost);
            {
                std::lock_guard lock(gtrnsvcnmtx);
                gtrnsvconns.remove(cn);
            }
            trnsv_conn_release(cn->szhost);
            shutdown(fd, SHUT_RDWR);
            close(fd);
            if (transient) {
                std::this_thread::sleep_for(kBackOff);
                continue;
            }
            exitcode = 2;
            break;
        }
        thread_burst.end_when_caught_up(sock);
    }
    gtrnsvstop = true;
    trnsv_refuse_stop();
    return exitcode;
}

namespace {

struct PeerCounts {
    std::mutex mutex;
    int total = 0;
    std::map<std::string, int> by_address;
};

PeerCounts gpeercounts;

}  // namespace

bool trnsv_conn_admit(const char* host) {
    std::lock_guard lock(gpeercounts.mutex);
    int& mine = gpeercounts.by_address[host];
    const std::shared_ptr<const TRNSV_SETTINGS> settings = trnsv_settings();
    if (gpeercounts.total >= settings->pol.max_connections ||
        mine >= settings->pol.max_peer_connections) {
        if (mine == 0) gpeercounts.by_address.erase(host);
        return false;
    }
    ++mine;
    ++gpeercounts.total;
    return true;
}

void trnsv_conn_release(const char* host) {
    std::lock_guard lock(gpeercounts.mutex);
    auto it = gpeercounts.by_address.find(host);
    if (it == gpeercounts.by_address.end()) return;
    if (--it->second == 0) gpeercounts.by_address.erase(it);
    --gpeercounts.total;
}

int trnsv_reply_code(int code) {
    for (const auto* row = gtrnsvprocfunc; row->req != -1; ++row)
        if (row->req == code) return row->res;
    return code;
}

int trnsv_count_connections() {
    std::lock_guard lock(gtrnsvcnmtx);
    return static_cast<int>(gtrnsvconns.size());
}

bool trnsv_stop_connections() {
    std::vector<TRNSV_CONN> conns;
    {
        std::lock_guard lock(gtrnsvcnmtx);
        conns.assign(gtrnsvconns.begin(), gtrnsvconns.end());
    }
    for (const TRNSV_CONN& cn : conns) {
        TRNSVLOG(4, "still active worker. (tid=%#lx)", static_cast<unsigned long>(cn->tid));
        std::unique_lock lock(cn->mutex);
        cn->bcancel = true;
        cn->cond.notify_all();
        if (cn->sock >= 0) shutdown(cn->sock, SHUT_RDWR);
        if (!cn->ended_cond.wait_for(lock, std::chrono::seconds(5), [&] { return cn->ended; })) {
            TRNSVLOG(1, "thread timeout. (tid=%#lx timeout=%d)",
                     static_cast<unsigned long>(cn->tid), 5);
            // A worker still in a handler is left to the process's exit with the others;
            // those that ended are not joined then either, as the exit follows at once.
            return false;
        }
    }
    // Each has left its last step; the set sees it once the body has returned.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while ((conn_workers().running() || conn_readers().running()) &&
           std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    for (cs::WorkerSet* set : {&conn_workers(), &conn_readers()}) {
        set->join_ended();
        set->end_idle();
    }
    return true;
}
