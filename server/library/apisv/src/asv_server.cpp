// The API server: the thread that listens accepts a connection, refuses peers outside the
// allow-list and local users other than root (loopback and this host's addresses are open
// to every local user), and gives every accepted connection a slot, at most maxcon divided
// by the number of servers per peer address so that one peer cannot take the slots of the
// others. It then hands the listening to another thread and serves the connection itself:
// the request a command sent with its connect is read at once, and the wake of the next
// listener is not on the way to its answer. A connection's thread receives one request at a
// time, answers it through the worker of its code and sends the reply; every wait is
// bounded to one second so that a stop request or a stale slot is noticed quickly, and a
// connection idle for minutes gives its slot back.
//
// The server object lives as long as its last thread (each holds a reference), so a stop
// that gives up on a connection's thread that will not end leaves nothing dangling behind.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "asv_internal.h"
#include "cs_fd.h"
#include "cs_peer.h"
#include "cs_proof.h"
#include "cs_text.h"
#include "cs_worker.h"

namespace {

// The peer of the connection this worker thread serves; class 0 outside a worker.
thread_local int t_peer_class = 0;
thread_local char t_peer_addr[46] = "";

struct Server {
    AsvSettings s;
    PAPISVCALLBACK callback = nullptr;
    std::mutex mu;  // guards the slots' type, sock, index and ipaddr
    std::vector<MOXAS_SOCKETS> slots;
    std::vector<MOX_NAME> servers;
    bool ipv4 = false;
    int wake = -1;
    // Under mu: threads in the listening role (one, but for a hand-over or a stop), and
    // whether a stop has begun, after which no accepted connection takes a slot.
    int listeners = 0;
    bool stopping = false;
    std::condition_variable listeners_gone;

    // May run on a worker's thread, as its last hold of the server goes.
    ~Server() {
        if (wake >= 0) close(wake);
    }
};

// The listening and the connections' threads. A thread whose connection ended waits a while
// for the next role (most connections are a command's few requests), and is joined when its
// time is up by the start that follows. Never destroyed: a thread that a stop gave up on
// still runs when the process exits.
cs::WorkerSet& worker_threads() {
    static auto* set = new cs::WorkerSet(std::chrono::seconds(30));
    return *set;
}

std::mutex g_init_mu;
std::shared_ptr<Server> g_server;

void close_socket(int sock) {
    if (shutdown(sock, SHUT_RDWR) != 0)
        ASV_TR4(errno == ENOTCONN ? 8 : 2, "shutdown(%d) failed(%d). ignore.", sock, errno);
    close(sock);
}

void send_error(int sock, int32_t code, int32_t status) {
    MOXAPI_HDR hdr{};
    std::memcpy(hdr.magicwd, MOXAPI_MAGIC, sizeof(MOXAPI_MAGIC));
    std::memcpy(hdr.version, MOXAPI_VERSION, sizeof(MOXAPI_VERSION));
    hdr.code = static_cast<int32_t>(htonl(static_cast<uint32_t>(code)));
    hdr.status = static_cast<int32_t>(htonl(static_cast<uint32_t>(status)));
    if (int rc = send_data(sock, &hdr, sizeof(hdr), AS_ERROR_BASE); rc != 0)
        ASV_TR4(2, "send_data(%d %#x %d) failed(%#x). ignore.", sock, static_cast<unsigned>(code),
                static_cast<int>(sizeof(hdr)), static_cast<unsigned>(rc));
}

int count_workers(Server& srv) {
    int n = 0;
    for (const MOXAS_SOCKETS& s : srv.slots)
        if (s.type == ASV_SLOT_WORKER || s.type == ASV_SLOT_BREAK || s.type == ASV_SLOT_STALE) ++n;
    return n;
}

void free_slot(MOXAS_SOCKETS& slot) {
    if (slot.sock != -1 && slot.type != ASV_SLOT_STALE) close_socket(slot.sock);
    std::free(slot.pdata);
    slot.pdata = nullptr;
    slot.size = 0;
    slot.sock = -1;
    slot.index = 0;
    slot.ipaddr[0] = '\0';
    slot.type = ASV_SLOT_FREE;
}

// Answers one received request (header still in network order).
void send_response(int sock, const MOXAS_SOCKETS& conn, void* msg) {
    if (msg == nullptr) {
        ASV_TR4(1, "no data!");
        send_error(sock, MOXAPI_RES_NOCODE, AS_ERROR_OTHER);
        return;
    }
    auto* hdr = static_cast<MOXAPI_HDR*>(msg);
    auto code = static_cast<int32_t>(ntohl(static_cast<uint32_t>(hdr->code)));
    std::string client = bounded_text(reinterpret_cast<const uint8_t*>(hdr->clsinfo.type),
                                      sizeof(hdr->clsinfo.type), sizeof(hdr->clsinfo.type));
    char szcode[APICOM_SZCODE_LEN];
    make_szcode(code, szcode);
    ASV_TR4(code == MOXAPI_RC_TALK ? 8 : 4, "%s,%-8s:%s", conn.ipaddr, client.c_str(), szcode);

    const AsvWorker* w = find_worker(code);
    if (w == nullptr) {
        ASV_TR4(1, "invalid cmdcode(%#x).", static_cast<unsigned>(code));
        send_error(sock, moxapi_reply_code(code), AS_ERROR_PARAM);
        return;
    }
    void* reply = nullptr;
    int replysize = 0;
    int rc = run_worker(*w, msg, &reply, &replysize, 1, &conn);
    if (rc == 0) {
        rc = send_data(sock, reply, static_cast<size_t>(replysize), AS_ERROR_BASE);
        if (rc != 0)
            ASV_TR4(1, "send_data(%d %#lx %d) failed(%#x).", sock,
                    reinterpret_cast<unsigned long>(reply), replysize, static_cast<unsigned>(rc));
    } else {
        ASV_TR4(1, "%s failed(%#x).", szcode, static_cast<unsigned>(rc));
    }
    if (rc != 0) send_error(sock, moxapi_reply_code(code), rc);
    std::free(reply);
}

// The proof of root in a server's request (the bytes as received); the tag is left zeroed.
bool request_proven(Server& srv, int sock, const MOXAS_SOCKETS& conn, void* msg, size_t size) {
    static const std::unique_ptr<cs::ProofChecker> checker =
        cs::ProofChecker::kept_in(cs::proof_table_path("apisv"));
    constexpr cs::ProofPlace kPlace{MOXAPI_PROOF_PROTOCOL, MOXAPI_PROOF_HEAD_AT,
                                    MOXAPI_PROOF_TAG_AT};
    sockaddr_storage self{}, peer{};
    socklen_t slen = sizeof self, plen = sizeof peer;
    std::string why;
    std::optional<std::vector<uint8_t>> key;
    if (srv.s.key != nullptr) key = srv.s.key->key(&why);
    if (!key)
        ASV_TR4(1, "cluster key file(%s) %s.", srv.s.key ? srv.s.key->path().c_str() : "",
                why.c_str());
    cs::ProofVerdict v = cs::ProofVerdict::forged;
    if (checker == nullptr)
        v = cs::ProofVerdict::unrecorded;
    else if (msg != nullptr && key &&
             getsockname(sock, reinterpret_cast<sockaddr*>(&self), &slen) == 0 &&
             getpeername(sock, reinterpret_cast<sockaddr*>(&peer), &plen) == 0)
        v = checker->check(*key, kPlace, reinterpret_cast<sockaddr*>(&peer),
                           reinterpret_cast<sockaddr*>(&self), {static_cast<uint8_t*>(msg), size});
    if (v == cs::ProofVerdict::proven) return true;
    ASV_TR4(1, "request from %s refused: %s.", conn.ipaddr, cs::proof_verdict_text(v));
    return false;
}

void worker_main(std::shared_ptr<Server> srv, size_t idx) {
    MOXAS_SOCKETS conn{};
    {
        std::lock_guard lk(srv->mu);
        conn = srv->slots[idx];
    }
    ASV_TR(8, "[%d] Start", conn.index);
    t_peer_class = conn.peerclass;
    cs::copy_field(t_peer_addr, conn.ipaddr);
    auto last_request = std::chrono::steady_clock::now();
    for (;;) {
        int sock;
        {
            std::lock_guard lk(srv->mu);
            MOXAS_SOCKETS& slot = srv->slots[idx];
            if (slot.type == ASV_SLOT_BREAK || slot.type == ASV_SLOT_STALE) {
                ASV_TR4(8, "[%d] found terminate flag.", conn.index);
                break;
            }
            sock = slot.sock;
        }
        pollfd pfd{sock, POLLIN, 0};
        int r = poll(&pfd, 1, std::min(1000, std::max(srv->s.idle_ms, 1)));
        if (r == 0 && std::chrono::steady_clock::now() - last_request >=
                          std::chrono::milliseconds(srv->s.idle_ms)) {
            ASV_TR4(4, "[%d] idle for %d ms: slot released.", conn.index, srv->s.idle_ms);
            break;
        }
        if (r == 0 || (r < 0 && errno == EINTR)) continue;
        if (r < 0) {
            ASV_TR4(1, "select() failed(%d). thread exit.", errno);
            break;
        }
        {
            std::lock_guard lk(srv->mu);
            int type = srv->slots[idx].type;
            if (type == ASV_SLOT_BREAK || type == ASV_SLOT_STALE) {
                ASV_TR4(8, "[%d] found terminate flag.", conn.index);
                break;
            }
        }
        void* msg = nullptr;
        size_t size = 0;
        int rc = recv_data(sock, &msg, &size, AS_ERROR_BASE, &srv->s.limits);
        if (rc == AS_ERROR_PARAM || rc == AS_ERROR_DISCON) {
            ASV_TR4(8, "set break flag for [%d].", conn.index);
            ASV_TR4(8, "[%d] receive close signal.", conn.index);
            break;
        }
        if (rc != 0) {
            // The rest of the stream can no longer be framed: tell the peer why when there
            // is a reason it can act on, then end the connection.
            ASV_TR4(1, "recv_data(%d %#lx %#lx) failed(%#x).", sock,
                    reinterpret_cast<unsigned long>(&msg), reinterpret_cast<unsigned long>(&size),
                    static_cast<unsigned>(rc));
            if (rc == AS_ERROR_RANGE || rc == AS_ERROR_ALLOC) {
                send_error(sock, MOXAPI_RES_NOCODE, rc);
                ASV_TR4(2, "[%d] understand status(%#x).", conn.index, static_cast<unsigned>(rc));
            }
            break;
        }
        if (conn.must_prove && !request_proven(*srv, sock, conn, msg, size)) {
            std::free(msg);
            break;  // refused as a local user's connection is: closed without an answer
        }
        send_response(sock, conn, msg);
        std::free(msg);
        last_request = std::chrono::steady_clock::now();
    }
    ASV_TR(8, "[%d] Exit", conn.index);
    t_peer_class = 0;
    t_peer_addr[0] = '\0';
    std::lock_guard lk(srv->mu);
    free_slot(srv->slots[idx]);
}

// Accepts one connection and gives it a slot: the slot's index, or 0 when it was refused
// (and closed).
size_t accept_one(const std::shared_ptr<Server>& srv, int lsock) {
    sockaddr_storage ss{};
    socklen_t len = sizeof(ss);
    int sock = accept4(lsock, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
    if (sock < 0) {
        ASV_TR4(1, "accept(%d) failed(%d).", lsock, errno);
        return 0;
    }
    char addr[INET6_ADDRSTRLEN] = {};
    if (ss.ss_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr, addr, sizeof(addr));
    else if (ss.ss_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr, addr, sizeof(addr));
    ASV_TR4(4, "%s,%d", addr, sock);

    if (!srv->s.allow.allows(reinterpret_cast<sockaddr*>(&ss))) {
        ASV_TR4(1, "connection from %s refused: not a cluster server nor an allowed client.", addr);
        close_socket(sock);
        return 0;
    }
    // A server's address is every one of its users': its requests prove root, with the
    // cluster key or, without one, by their source port. So may a request of this host's
    // root whose socket's owner could no longer be looked up.
    const bool keyed = srv->s.key != nullptr;
    const bool reserved = cs::from_reserved_port(reinterpret_cast<sockaddr*>(&ss));
    bool must_prove = false;
    switch (cs::tcp_peer_kind(sock)) {
        case cs::PeerKind::local_root:
            break;
        case cs::PeerKind::local_user:
            if (!keyed && !reserved) {
                ASV_TR4(1, "connection from %s refused: a local user other than root.", addr);
                close_socket(sock);
                return 0;
            }
            must_prove = keyed;
            break;
        case cs::PeerKind::remote:
            if (!srv->s.servers.allows(reinterpret_cast<sockaddr*>(&ss))) break;
            if (!keyed && !reserved) {
                ASV_TR4(1, "connection from %s refused: a server's port any user binds.", addr);
                close_socket(sock);
                return 0;
            }
            must_prove = keyed;
            break;
    }
    // A peer that stops reading must not hold a worker in send() for ever.
    if (srv->s.limits.timeout_ms > 0) {
        timeval tv{srv->s.limits.timeout_ms / 1000, (srv->s.limits.timeout_ms % 1000) * 1000};
        setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    }

    size_t idx = 0;
    {
        std::unique_lock lk(srv->mu);
        bool same = false;
        for (MOXAS_SOCKETS& s : srv->slots) {
            if (s.type == ASV_SLOT_WORKER && s.sock == sock) {
                ASV_TR4(2, "same sockets(%d) exist!", sock);
                s.type = ASV_SLOT_STALE;
                same = true;
            }
        }
        if (same) {
            lk.unlock();
            std::this_thread::sleep_for(std::chrono::seconds(1));
            lk.lock();
        }
        // The stop has already told the connections to end: this one would not hear it.
        if (srv->stopping) {
            lk.unlock();
            close_socket(sock);
            return 0;
        }
        int from_peer = 0;
        for (size_t i = 1; i < srv->slots.size(); ++i) {
            const MOXAS_SOCKETS& s = srv->slots[i];
            if (s.type == ASV_SLOT_FREE) {
                if (idx == 0) idx = i;
            } else if (s.type == ASV_SLOT_WORKER && std::strcmp(s.ipaddr, addr) == 0) {
                ++from_peer;
            }
        }
        const int per_peer =
            static_cast<int>(srv->s.info.maxcon / std::max<size_t>(srv->servers.size(), 1));
        if (idx != 0 && from_peer >= per_peer) {
            ASV_TR4(2, "connection from %s reached max connection per peer(%d)!", addr, per_peer);
            lk.unlock();
            close_socket(sock);
            return 0;
        }
        if (idx == 0) {
            ASV_TR4(2, "connection reached max connection(%d)!",
                    static_cast<int>(srv->s.info.maxcon));
            lk.unlock();
            close_socket(sock);
            return 0;
        }
        MOXAS_SOCKETS& slot = srv->slots[idx];
        slot.type = ASV_SLOT_WORKER;
        slot.index = sock;
        slot.sock = sock;
        cs::copy_field(slot.ipaddr, addr);
        slot.peerclass = srv->s.servers.allows(reinterpret_cast<sockaddr*>(&ss)) ? 1 : 2;
        slot.must_prove = must_prove;
    }
    return idx;
}

void listen_main(std::shared_ptr<Server> srv);

// Under mu: a thread leaves the listening role. Whichever thread leaves last wakes the stop,
// whether it ends or goes on to serve the connection it accepted.
void leave_listening(Server& srv) {
    if (--srv.listeners == 0) srv.listeners_gone.notify_all();
}

// Hands the listening to another thread, so that this one can serve the connection it
// accepted: false when no thread could take it.
bool hand_over_listening(const std::shared_ptr<Server>& srv) {
    std::lock_guard lk(srv->mu);
    ++srv->listeners;
    if (int rc = worker_threads().start([srv](cs::Worker&) { listen_main(srv); }); rc != 0) {
        leave_listening(*srv);
        ASV_TR4(1, "pthread_create(recv) failed(%d).", rc);
        return false;
    }
    return true;
}

// Without a thread to take the listening, the connection gets a thread of its own.
void start_worker(const std::shared_ptr<Server>& srv, size_t idx) {
    std::unique_lock lk(srv->mu);
    if (int rc = worker_threads().start([srv, idx](cs::Worker&) { worker_main(srv, idx); });
        rc != 0) {
        const int sock = srv->slots[idx].sock;
        lk.unlock();
        ASV_TR4(1, "pthread_create(work) failed(%d).", rc);
        send_error(sock, MOXAPI_RES_NOCODE, AS_ERROR_ALLOC);
        lk.lock();
        free_slot(srv->slots[idx]);
        return;
    }
    ASV_TR4(4, "new worker creation success. client num is %d.", count_workers(*srv));
}

void listen_main(std::shared_ptr<Server> srv) {
    for (;;) {
        std::vector<pollfd> fds;
        {
            std::lock_guard lk(srv->mu);
            for (const MOXAS_SOCKETS& s : srv->slots)
                if (s.type == ASV_SLOT_LISTEN) fds.push_back({s.sock, POLLIN, 0});
        }
        fds.push_back({srv->wake, POLLIN, 0});
        int r = poll(fds.data(), fds.size(), 1000);
        if (r < 0) {
            if (errno != EINTR) ASV_TR4(1, "select() failed(%d).", errno);
            continue;
        }
        if (fds.back().revents != 0) break;
        size_t idx = 0;
        for (size_t i = 0; i + 1 < fds.size(); ++i) {
            if (fds[i].revents & POLLIN) {
                idx = accept_one(srv, fds[i].fd);
                break;
            }
        }
        if (idx == 0) continue;
        if (!hand_over_listening(srv)) {
            start_worker(srv, idx);
            continue;
        }
        {
            std::lock_guard lk(srv->mu);
            leave_listening(*srv);
            ASV_TR4(4, "new worker creation success. client num is %d.", count_workers(*srv));
        }
        worker_main(srv, idx);
        return;
    }
    std::lock_guard lk(srv->mu);
    leave_listening(*srv);
}

int open_listener(Server& srv) {
    uint16_t port = srv.s.info.lstn;
    cs::UniqueFd sock(socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!sock) {
        ASV_TR4(2, "ipv6 socket(lstn) failed(%d).", errno);
        sock.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!sock) {
            ASV_TR4(1, "ipv4 socket(lstn) failed(%d).", errno);
            return AS_ERROR_SOCK;
        }
        srv.ipv4 = true;
    }
    int on = 1;
    if (setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) {
        ASV_TR4(1, "setsockopt(SO_REUSEADDR) failed(%d).", errno);
        return AS_ERROR_SOCK;
    }
    int rc;
    if (srv.ipv4) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        a.sin_port = htons(port);
        rc = bind(sock.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a));
    } else {
        // IPv4 clients reach the IPv6 wildcard as mapped addresses.
        int off = 0;
        setsockopt(sock.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_any;
        a.sin6_port = htons(port);
        rc = bind(sock.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a));
    }
    if (rc != 0) {
        ASV_TR4(1, "bind(waitsock) failed(%d).", errno);
        return AS_ERROR_SOCK;
    }
    if (listen(sock.get(), 1024) != 0) {
        ASV_TR4(1, "listen(lstn) failed(%d).", errno);
        return AS_ERROR_SOCK;
    }
    MOXAS_SOCKETS& slot = srv.slots[0];
    slot.sock = sock.release();
    slot.index = slot.sock;
    slot.type = ASV_SLOT_LISTEN;
    return 0;
}

int get_servers(Server& srv) {
    MOXAPI_HDR req{};
    make_hdr(MOXAPI_SRV_ENUM, 0, 0, &req);
    api_hton(&req);
    const AsvWorker* w = find_worker(MOXAPI_SRV_ENUM);
    void* reply = nullptr;
    int size = 0;
    int rc = run_worker(*w, &req, &reply, &size, 0, nullptr);
    if (rc == 0) {
        auto* hdr = static_cast<MOXAPI_HDR*>(reply);
        if (hdr->status != 0) {
            rc = hdr->status;
        } else {
            // The list is bounded by what the worker really returned, and an empty
            // cluster list copies nothing (memcpy from a null vector is undefined).
            size_t body = size > MOXAPI_HDR_SIZE ? static_cast<size_t>(size) - MOXAPI_HDR_SIZE : 0;
            size_t n = std::min<size_t>(hdr->size, body) / sizeof(MOX_NAME);
            srv.servers.resize(n);
            if (n > 0)
                std::memcpy(srv.servers.data(), static_cast<uint8_t*>(reply) + MOXAPI_HDR_SIZE,
                            n * sizeof(MOX_NAME));
        }
    }
    std::free(reply);
    return rc;
}

}  // namespace

int asv_start(const AsvSettings& settings, PAPISVCALLBACK callback) {
    std::lock_guard init(g_init_mu);
    if (g_server) {
        ASV_TR(1, "already initialized.");
        return AS_ERROR_OTHER;
    }
    auto srv = std::make_shared<Server>();
    srv->s = settings;
    srv->callback = callback;
    init_workers(callback, settings.info.myindex);
    ASV_TR(8, "callback function is %#lx.", reinterpret_cast<unsigned long>(callback));
    ASV_TR(8, "myindex is %d.", static_cast<int>(settings.info.myindex));

    if (int rc = get_servers(*srv); rc != 0) {
        ASV_TR(1, "get_servers() failed(%#x).", static_cast<unsigned>(rc));
        ASV_TR(1, "internal_init() failed(%#x)", static_cast<unsigned>(AS_ERROR_OTHER));
        return AS_ERROR_OTHER;
    }
    srv->slots.assign(settings.info.maxcon, MOXAS_SOCKETS{});
    for (MOXAS_SOCKETS& s : srv->slots) s.sock = -1;
    srv->wake = eventfd(0, EFD_CLOEXEC);
    if (srv->wake < 0) {
        ASV_TR(1, "internal_init() failed(%#x)", static_cast<unsigned>(AS_ERROR_OTHER));
        return AS_ERROR_OTHER;
    }
    if (int rc = open_listener(*srv); rc != 0) {
        ASV_TR(1, "start_recvthread() failed(%#x).", static_cast<unsigned>(rc));
        return rc;
    }
    if (!hand_over_listening(srv)) {
        close(srv->slots[0].sock);
        ASV_TR(1, "start_recvthread() failed(%#x).", static_cast<unsigned>(AS_ERROR_ALLOC));
        return AS_ERROR_ALLOC;
    }
    ASV_TR(4, "listen thread start.");
    g_server = std::move(srv);
    return 0;
}

int asv_stop() {
    std::lock_guard init(g_init_mu);
    if (!g_server) {
        ASV_TR(1, "not initialized.");
        return AS_ERROR_NOTINIT;
    }
    std::shared_ptr<Server> srv = std::move(g_server);
    std::unique_lock lk(srv->mu);
    // The wake stays readable, so a listener handed the role after this still sees it.
    srv->stopping = true;
    uint64_t one = 1;
    if (write(srv->wake, &one, sizeof(one)) != sizeof(one))
        ASV_TR4(2, "pthread_cancel(recv) failed(%d). ignore.", errno);
    for (MOXAS_SOCKETS& s : srv->slots)
        if (s.type == ASV_SLOT_WORKER) s.type = ASV_SLOT_BREAK;
    srv->listeners_gone.wait(lk, [&] { return srv->listeners == 0; });
    ASV_TR4(4, "receive thread clean exit.");
    for (MOXAS_SOCKETS& s : srv->slots) {
        if (s.type == ASV_SLOT_LISTEN) {
            close(s.sock);
            s.sock = -1;
            s.type = ASV_SLOT_FREE;
        }
    }
    // Workers notice the break state within a second; wait for them as long as the
    // heartbeat time-out allows, in whole seconds.
    auto limit =
        std::chrono::steady_clock::now() + std::chrono::seconds(srv->s.info.termtout / 1000);
    int left;
    while ((left = count_workers(*srv)) != 0 && std::chrono::steady_clock::now() < limit) {
        lk.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        lk.lock();
    }
    if (left != 0) {
        ASV_TR4(1, "couldn't wait worker end.");
        ASV_TR(1, "stop_workthread() failed(%#x).", static_cast<unsigned>(AS_ERROR_TIMEOUT));
        return AS_ERROR_TIMEOUT;
    }
    // Every worker has left its slot: the threads kept for a next connection end here.
    worker_threads().join_ended();
    worker_threads().end_idle();
    ASV_TR4(4, "all worker thread exit.");
    return 0;
}

int apisv_peer_class(char* addr, int size) {
    if (t_peer_class == 2 && addr != nullptr && size > 0) {
        // An IPv4 peer of the dual-stack socket is shown as the IPv4 address it is.
        const char* shown = t_peer_addr;
        if (std::strncmp(shown, "::ffff:", 7) == 0 && std::strchr(shown + 7, '.') != nullptr)
            shown += 7;
        cs::copy_field(addr, static_cast<size_t>(size), shown);
    }
    return t_peer_class;
}

int apisv_init(PAPISVCALLBACK callback) {
    ASV_TR(8, "=> %s() start", __func__);
    if (callback == nullptr) {
        ASV_TR(1, "callback function is null.");
        return AS_ERROR_PARAM;
    }
    {
        std::lock_guard init(g_init_mu);
        if (g_server) {
            ASV_TR(1, "already initialized.");
            return AS_ERROR_OTHER;
        }
    }
    AsvSettings s;
    if (int rc = asv_read_settings(s); rc != 0) return rc;
    traceopen("apisv", s.info.loglevel, s.info.logsize, nullptr);
    int rc = asv_start(s, callback);
    if (rc != 0) traceclose();
    ASV_TR(8, "<= %s() end", __func__);
    return rc;
}

int apisv_term(void) {
    ASV_TR(8, "=> %s() start", __func__);
    int rc = asv_stop();
    if (rc != AS_ERROR_NOTINIT) {
        ASV_TR(8, "<= %s() end", __func__);
        traceclose();
    }
    return rc;
}
