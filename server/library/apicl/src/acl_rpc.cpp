// One API connection: opening it over the first reachable interconnect candidate, with the
// socket bound to this server's own address on the same interconnect, exchanging one request
// for one reply within the time-out, and closing it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "acl_internal.h"
#include "acl_locks.h"
#include "apicom.h"
#include "cs_fd.h"
#include "cs_io.h"

namespace {

std::atomic<bool> rpc_inited{false};

// The calling thread's deadline (apicom_now_ms), 0 for none.
thread_local int64_t t_deadline_ms = 0;

// What of `tout` seconds the thread's deadline leaves, in milliseconds.
int64_t bounded_ms(uint32_t tout) {
    int64_t ms = static_cast<int64_t>(tout) * 1000;
    if (t_deadline_ms != 0)
        ms = std::min(ms, std::max<int64_t>(t_deadline_ms - apicom_now_ms(), 0));
    return ms;
}

// Well under the send buffer a TCP socket starts with (16 KiB by default).
constexpr int send_fits = 4096;

struct AddrInfoFree {
    void operator()(addrinfo* a) const { freeaddrinfo(a); }
};
using AddrInfo = std::unique_ptr<addrinfo, AddrInfoFree>;

struct SocketsFree {
    void operator()(MOXAC_SOCKETS* s) const { std::free(s); }
};
using SocketsPtr = std::unique_ptr<MOXAC_SOCKETS, SocketsFree>;

int resolve(const char* host, const char* service, AddrInfo* out, int* gai) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* res = nullptr;
    *gai = getaddrinfo(host, service, &hints, &res);
    if (*gai != 0 || res == nullptr) return -1;
    out->reset(res);
    return 0;
}

// Connects the listed socket within tout seconds (from `source` when given, a port below
// 1024 when one is free): 0 when connected, else AC_ERROR_NOTCONN.
// The status thread may cut the socket while it connects; that is looked for every second
// while waiting, and once more when it turned ready (a cut socket may report no error).
int connect_listed(MOXAC_SOCKETS* s, int fd, const addrinfo* peer, uint32_t tout,
                   const addrinfo* source) {
    cs::ConnectLimits limits;
    if (source != nullptr) {
        limits.from_reserved_port = true;
        limits.source = source->ai_addr;
        limits.source_len = source->ai_addrlen;
    }
    limits.deadline = cs::ConnectLimits::Clock::now() + std::chrono::milliseconds(bounded_ms(tout));
    int shut = 0;
    limits.stopped = [s, &shut] {
        acl_icstat_due();
        return (shut = get_sockets_fshutdown(s)) != 0;
    };
    const cs::ConnectOutcome out = cs::connect_within(fd, peer->ai_addr, peer->ai_addrlen, limits);
    if (!out.waited && out.ok()) {
        ACL_TR(4, "%s,%d", s->addr, fd);
        return 0;
    }
    if (!out.waited) {
        ACL_TR(1, "connect failed. fd=%d target=%s errno=%d", fd, s->addr, out.error);
        return AC_ERROR_NOTCONN;
    }
    switch (out.result) {
        case cs::IoResult::TimedOut:
            ACL_TR(1, "connect timeout. fd=%d target=%s timeout=%u", s->sock, s->addr, tout);
            return AC_ERROR_NOTCONN;
        case cs::IoResult::Stopped:
            ACL_TR(1, "found socket shutdown(%d). target=%s shutdown=%d", s->sock, s->addr, shut);
            return AC_ERROR_NOTCONN;
        default:
            break;
    }
    if (out.result == cs::IoResult::Failed && out.failed_at == cs::ConnectStep::wait) {
        ACL_TR(1, "select() failed. fd=%d target=%s errno=%d", s->sock, s->addr, out.error);
        return AC_ERROR_NOTCONN;
    }
    if (s->sock == -1 || !rpc_inited) {
        ACL_TR(1, "close(%d) or terminate(%d).", s->sock, rpc_inited ? 1 : 0);
        return AC_ERROR_NOTCONN;
    }
    if (shut = get_sockets_fshutdown(s); shut != 0) {
        ACL_TR(1, "found socket shutdown(%d). target=%s shutdown=%d", s->sock, s->addr, shut);
        return AC_ERROR_NOTCONN;
    }
    if (!out.ok()) {
        ACL_TR(1, "connect failed. fd=%d target=%s errno=%d", s->sock, s->addr, out.error);
        return AC_ERROR_NOTCONN;
    }
    return 0;
}

}  // namespace

MOX_API int apicl_setdeadline(uint32_t ms) {
    t_deadline_ms = apicom_now_ms() + static_cast<int64_t>(ms);
    // 0 means none: a deadline that lands on it is one millisecond later.
    if (t_deadline_ms == 0) t_deadline_ms = 1;
    return 0;
}

MOX_API void apicl_cleardeadline(void) {
    t_deadline_ms = 0;
}

int aclrpc_init() {
    if (rpc_inited) return 0;
    if (get_info() == nullptr) {
        ACL_TR(1, "there isn't api client information.");
        return AC_ERROR_NOTINIT;
    }
    rpc_inited = true;
    ACL_TR(4, "initialize success");
    return 0;
}

int aclrpc_term() {
    if (rpc_inited.exchange(false)) ACL_TR(4, "term of rpc func was success.");
    return 0;
}

int hdr_init(int32_t code, int size, MOXAPI_HDR* hdr) {
    const AclInfo info = get_info();
    if (!rpc_inited || info == nullptr) {
        ACL_TR(1, "not initialized.");
        return AC_ERROR_NOTINIT;
    }
    if (hdr == nullptr) {
        ACL_TR(1, "invalid parameter.");
        return AC_ERROR_PARAM;
    }
    if (size < MOXAPI_HDR_SIZE) {
        ACL_TR(1, "datasize %d is illegal.", size - MOXAPI_HDR_SIZE);
        return AC_ERROR_OTHER;
    }
    std::memset(hdr, 0, sizeof(*hdr));
    std::memcpy(hdr->magicwd, MOXAPI_MAGIC, sizeof(MOXAPI_MAGIC));
    std::memcpy(hdr->version, MOXAPI_VERSION, sizeof(MOXAPI_VERSION));
    std::memcpy(hdr->clsinfo.type, info->type, strnlen(info->type, sizeof(hdr->clsinfo.type) - 1));
    auto payload = static_cast<uint32_t>(size - MOXAPI_HDR_SIZE);
    hdr->code = static_cast<int32_t>(htonl(static_cast<uint32_t>(code)));
    hdr->allsize = htonl(payload);
    hdr->size = htonl(payload);
    return 0;
}

int aclrpc_connect_sock(const MOXAC_CONINFO* con, MOXAC_SOCKETS** handle) {
    *handle = nullptr;
    SocketsPtr s(static_cast<MOXAC_SOCKETS*>(std::calloc(1, sizeof(MOXAC_SOCKETS))));
    if (s == nullptr) {
        ACL_TR(1, "calloc(1 %zu) failed(%d).", sizeof(MOXAC_SOCKETS), errno);
        return AC_ERROR_ALLOC;
    }
    s->sock = -1;
    char port[16];
    acl_port_text(port);
    AddrInfo peer, own;
    int gai = 0;
    if (resolve(con->dev, port, &peer, &gai) != 0) {
        ACL_TR(1, "getaddinfo(%s %s) failed(%d %d).", con->dev, port, gai, errno);
        return AC_ERROR_SOCK;
    }
    if (resolve(con->mydev, nullptr, &own, &gai) != 0) {
        ACL_TR(1, "getaddinfo(%s NULL) failed(%d).", con->mydev, gai);
        return AC_ERROR_SOCK;
    }
    cs::UniqueFd sock(socket(peer->ai_family, peer->ai_socktype | SOCK_CLOEXEC, peer->ai_protocol));
    if (!sock) {
        ACL_TR(1, "socket() failed(%d).", errno);
        return AC_ERROR_SOCK;
    }
    // Root connects from a port below 1024 at its own address: the proof of root between
    // servers of a cluster without a key. The connect binds it.
    const bool reserved = geteuid() == 0 && !acl_keyed();
    if (!reserved && bind(sock.get(), own->ai_addr, own->ai_addrlen) != 0) {
        ACL_TR(2, "bind(%d %s) failed(%d)", sock.get(), con->mydev, errno);
        return AC_ERROR_SOCK;
    }
    // From here the status thread may cut the connection: it is closed its own way.
    const int fd = sock.release();
    s->index = fd;
    s->sock = fd;
    s->svid = con->svid;
    s->devno = con->devno;
    std::memcpy(s->addr, con->dev, sizeof(s->addr));
    s->addr[sizeof(s->addr) - 1] = '\0';
    listin_sockets(s.get());

    int rc = connect_listed(s.get(), fd, peer.get(), acl_tout(), reserved ? own.get() : nullptr);
    listout_sockets(s.get());
    // The status thread may have cut it between the wait and the list removal.
    if (rc == 0 && s->fshutdown != 0) rc = AC_ERROR_NOTCONN;
    if (rc != 0) {
        aclrpc_close_sock(fd);
        return rc;
    }
    *handle = s.release();
    return 0;
}

int aclrpc_connect(const char* host, MOXAC_SOCKETS** handle) {
    if (handle != nullptr) *handle = nullptr;
    const AclInfo info = get_info();
    if (!rpc_inited || info == nullptr) {
        ACL_TR(1, "not initialized.");
        return AC_ERROR_NOTINIT;
    }
    if (host == nullptr || handle == nullptr) {
        ACL_TR(1, "invalid parameter.");
        return AC_ERROR_PARAM;
    }
    // Room for every interconnect a cluster may have is over 250 KB, which the allocator
    // maps for the call and unmaps after it. A server has a few: the first look has room
    // for kFirstRoom, and one that names more is looked at again with room for them all.
    constexpr int kFirstRoom = 8;
    const int most = info->maxic > 0 ? info->maxic : 0;
    int room = std::min(most, kFirstRoom);
    MOXAC_CONINFO* cons = nullptr;
    int size = 0;
    int rc = 0;
    for (;;) {
        size = room * static_cast<int>(sizeof(MOXAC_CONINFO));
        cons = static_cast<MOXAC_CONINFO*>(
            std::calloc(room > 0 ? static_cast<size_t>(room) : 1, sizeof(MOXAC_CONINFO)));
        if (cons == nullptr) {
            ACL_TR(1, "calloc(1 %d) failed(%#x).", size, static_cast<unsigned>(errno));
            return AC_ERROR_ALLOC;
        }
        const int given = size;
        rc = get_coninfo(host, cons, &size);
        if (rc != AC_ERROR_BUFFER || room >= most || size <= given) break;
        std::free(cons);
        room = std::min(most, size / static_cast<int>(sizeof(MOXAC_CONINFO)));
    }
    if (rc != 0) {
        ACL_TR(4, "get_coninfo(%s) failed(%#x).", host, static_cast<unsigned>(rc));
        std::free(cons);
        return rc;
    }
    int count = size / static_cast<int>(sizeof(MOXAC_CONINFO));
    for (int i = 0; i < count; ++i) {
        if (aclrpc_connect_sock(&cons[i], handle) == 0) {
            std::free(cons);
            return 0;
        }
    }
    ACL_TR(4, "all can't conn");
    std::free(cons);
    return AC_ERROR_NOTCONN;
}

namespace {

// Queries sent ahead and, in the order sent, what each brought: a reply or the failing code.
struct Ahead {
    struct Answer {
        std::vector<uint8_t> req;
        int rc = 0;
        void* reply = nullptr;
        int size = 0;
    };
    std::vector<std::vector<uint8_t>> queued;
    std::deque<Answer> answers;
    ~Ahead() { drop_answers(); }
    void drop_answers() {
        for (Answer& a : answers) std::free(a.reply);
        answers.clear();
    }
};

// One snapshot for the whole exchange: a new time-out or cap applies to the next call.
struct ReplyLimits {
    uint32_t tout;
    uint32_t recv_maxsize;
};
ReplyLimits reply_limits() {
    const AclInfo info = get_info();
    return {info ? info->tout : 0, info ? info.extra().recv_maxsize : APICOM_DEFAULT_RECV_MAXSIZE};
}

Ahead* ahead_of(MOXAC_SOCKETS* s, bool make) {
    if (s->ahead == nullptr && make) s->ahead = new (std::nothrow) Ahead;
    return static_cast<Ahead*>(s->ahead);
}

// Waits for the next reply on the socket within `tout` seconds, as a plain exchange does.
int await_reply(MOXAC_SOCKETS* s, uint32_t tout, uint32_t recv_maxsize, void** reply,
                int* replysize) {
    int rc = AC_ERROR_TIMEOUT;
    const int64_t deadline = apicom_now_ms() + bounded_ms(tout);
    for (uint32_t step = 0;; ++step) {
        const int64_t wait = deadline - apicom_now_ms();
        if (wait <= 0) break;
        if (step > 0) acl_icstat_due();
        if (s->sock == -1 || !rpc_inited) {
            ACL_TR(2, "disconnect(%d) or terminate(%d).", s->sock, rpc_inited ? 1 : 0);
            rc = AC_ERROR_OTHER;
            break;
        }
        pollfd pfd{s->sock, POLLIN, 0};
        int r = poll(&pfd, 1, static_cast<int>(std::min<int64_t>(wait, 1000)));
        if (r < 0) {
            if (errno == EINTR) {
                ACL_TR(2, "select() failed(%d).", errno);
                continue;
            }
            rc = AC_ERROR_SELECT;
            break;
        }
        if (r == 0) continue;
        if (s->sock == -1 || !rpc_inited) {
            ACL_TR(2, "disconnect(%d) or terminate(%d).", s->sock, rpc_inited ? 1 : 0);
            rc = AC_ERROR_OTHER;
            break;
        }
        // A reply that starts must also end within the time-out: a peer that stops in
        // the middle of a message must not hold the caller for ever.
        int64_t left = deadline - apicom_now_ms();
        // A reply that stalls halfway is cut by the interconnect watch like any wait.
        const int64_t floor = t_deadline_ms != 0 ? 1 : 1000;
        APICOM_RECV_LIMITS limits{recv_maxsize, static_cast<int>(left > floor ? left : floor),
                                  [] { acl_icstat_due(); }};
        size_t got = 0;
        rc = recv_data(s->sock, reply, &got, AC_ERROR_BASE, &limits);
        if (rc != 0)
            ACL_TR(1, "recv_data(%d %#lx %#lx) failed(%#x).", s->sock,
                   reinterpret_cast<unsigned long>(reply),
                   reinterpret_cast<unsigned long>(replysize), static_cast<unsigned>(rc));
        else
            *replysize = static_cast<int>(got);
        break;
    }
    if (rc == AC_ERROR_TIMEOUT) ACL_TR(1, "socket %d timeout.", s->sock);
    return rc;
}

// After a time-out a late reply could pass for the next one's: the connection goes.
void close_after_timeout(MOXAC_SOCKETS* s) {
    ACL_TR(4, "thus timeout, close socket(%d).", s->sock);
    if (s->fshutdown == 0) {
        aclrpc_shutdown_sock(s->sock);
        s->fshutdown = 1;
    }
    aclrpc_close_sock(s->sock);
    s->sock = -1;
}

}  // namespace

int aclrpc_exec(MOXAC_SOCKETS* s, void* req, int reqsize, void** reply, int* replysize) {
    if (!rpc_inited) {
        ACL_TR(1, "not initialized.");
        return AC_ERROR_NOTINIT;
    }
    if (s == nullptr || req == nullptr || reqsize <= 0 || reply == nullptr ||
        replysize == nullptr) {
        ACL_TR(1, "invalid parameter.");
        return AC_ERROR_PARAM;
    }
    *reply = nullptr;
    *replysize = 0;
    if (Ahead* a = ahead_of(s, false); a != nullptr && !a->answers.empty()) {
        Ahead::Answer& next = a->answers.front();
        if (next.req.size() == static_cast<size_t>(reqsize) &&
            std::memcmp(next.req.data(), req, next.req.size()) == 0) {
            const int rc = next.rc;
            *reply = std::exchange(next.reply, nullptr);
            *replysize = next.size;
            a->answers.pop_front();
            return rc;
        }
        // The caller went another way: what was asked ahead is not wanted.
        ACL_TR(4, "%zu answers asked ahead not used.", a->answers.size());
        a->drop_answers();
    }
    listin_sockets(s);
    const ReplyLimits limits = reply_limits();
    // A send larger than a fresh socket's buffer may wait inside the call for a peer that
    // went away, where only the status thread can cut it: the thread must run by then.
    acl_icstat_due(reqsize > send_fits);
    int rc = acl_send_request(s->sock, req, static_cast<size_t>(reqsize));
    if (rc != 0) {
        ACL_TR(1, "send_data(%d %#lx %d) failed(%#x).", s->sock,
               reinterpret_cast<unsigned long>(req), reqsize, static_cast<unsigned>(rc));
    } else {
        rc = await_reply(s, limits.tout, limits.recv_maxsize, reply, replysize);
    }
    listout_sockets(s);
    if (rc == AC_ERROR_TIMEOUT) close_after_timeout(s);
    return rc;
}

int aclrpc_ahead_queue(MOXAC_SOCKETS* s, const void* req, int reqsize) {
    if (!rpc_inited) {
        ACL_TR(1, "not initialized.");
        return AC_ERROR_NOTINIT;
    }
    if (s == nullptr || req == nullptr || reqsize <= 0) {
        ACL_TR(1, "invalid parameter.");
        return AC_ERROR_PARAM;
    }
    Ahead* a = ahead_of(s, true);
    if (a == nullptr) return AC_ERROR_ALLOC;
    const auto* bytes = static_cast<const uint8_t*>(req);
    a->queued.emplace_back(bytes, bytes + reqsize);
    return 0;
}

int aclrpc_ahead_send(MOXAC_SOCKETS* s, void (*meanwhile)(void*), void* arg) {
    // The caller's work is done on every path, once.
    struct Meanwhile {
        void (*work)(void*);
        void* arg;
        void operator()() {
            if (work != nullptr) std::exchange(work, nullptr)(arg);
        }
        ~Meanwhile() { (*this)(); }
    } between{meanwhile, arg};
    if (!rpc_inited) {
        ACL_TR(1, "not initialized.");
        return AC_ERROR_NOTINIT;
    }
    if (s == nullptr) {
        ACL_TR(1, "invalid parameter.");
        return AC_ERROR_PARAM;
    }
    Ahead* a = ahead_of(s, false);
    if (a == nullptr || a->queued.empty()) return 0;
    std::vector<std::vector<uint8_t>> reqs = std::move(a->queued);
    a->queued.clear();
    a->drop_answers();
    listin_sockets(s);
    const ReplyLimits limits = reply_limits();
    size_t total = 0;
    for (const auto& r : reqs) total += r.size();
    acl_icstat_due(total > send_fits);
    // A query asked twice (the size of a list, then the list) would get the same answer a
    // moment later: it goes out once, and each call asking it takes a copy of that answer.
    std::vector<size_t> same_as(reqs.size());
    for (size_t i = 0; i < reqs.size(); ++i) {
        same_as[i] = i;
        for (size_t j = 0; j < i; ++j) {
            if (same_as[j] == j && reqs[j] == reqs[i]) {
                same_as[i] = j;
                break;
            }
        }
    }
    // Every request first, then the replies in turn: the server answers a connection's
    // requests one after the other, so they come back in the order sent. A call finds the
    // outcome its own exchange would have had; none is kept past the first failure, after
    // which a call exchanges (and fails) on its own as it would have.
    int send_rc = 0;
    size_t sent = 0;
    for (; sent < reqs.size(); ++sent) {
        if (same_as[sent] != sent) continue;
        const auto& r = reqs[sent];
        send_rc = acl_send_request(s->sock, r.data(), r.size());
        if (send_rc != 0) {
            ACL_TR(1, "send_data(%d %#lx %zu) failed(%#x).", s->sock,
                   reinterpret_cast<unsigned long>(r.data()), r.size(),
                   static_cast<unsigned>(send_rc));
            break;
        }
    }
    between();
    int rc = 0;
    for (size_t i = 0; i < reqs.size() && i <= sent; ++i) {
        Ahead::Answer answer;
        if (same_as[i] != i) {
            // The first asking holds an answer: a failed one ended the loop before this.
            const Ahead::Answer& first = a->answers[same_as[i]];
            answer.size = first.size;
            if (first.reply != nullptr) {
                answer.reply = std::malloc(first.size > 0 ? static_cast<size_t>(first.size) : 1);
                if (answer.reply == nullptr) {
                    ACL_TR(1, "malloc(%d) failed(%d).", first.size, errno);
                    answer.rc = rc = AC_ERROR_ALLOC;
                } else if (first.size > 0) {
                    std::memcpy(answer.reply, first.reply, static_cast<size_t>(first.size));
                }
            }
        } else {
            rc = i < sent
                     ? await_reply(s, limits.tout, limits.recv_maxsize, &answer.reply, &answer.size)
                     : send_rc;
            answer.rc = rc;
        }
        answer.req = std::move(reqs[i]);
        a->answers.push_back(std::move(answer));
        if (rc != 0) break;
    }
    listout_sockets(s);
    if (rc == AC_ERROR_TIMEOUT) close_after_timeout(s);
    return rc;
}

void aclrpc_close(MOXAC_SOCKETS* s) {
    if (s == nullptr) {
        ACL_TR(2, "invalid parameter. ignore.");
        return;
    }
    if (s->fshutdown == 0) aclrpc_shutdown_sock(s->sock);
    aclrpc_close_sock(s->sock);
    delete static_cast<Ahead*>(s->ahead);
    std::free(s);
}
