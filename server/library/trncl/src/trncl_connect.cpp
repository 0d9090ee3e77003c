// Connections: one TCP connection per server of a node list, opened by an initialise
// request and closed by a terminate request. Each connect attempt is a non-blocking
// connect bounded by the connect time-out, in the caller's thread (a cancelled thread's
// forced unwind aborts a program with the C++ runtime linked in); a server is tried on
// each of its addresses in priority order, then (usedns) by its name.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>

#include "cs.h"
#include "cs_io.h"
#include "cs_text.h"
#include "trncl_int.h"
#include "trncl_op.h"

namespace {

// The end of one connect attempt on the monotonic clock; none for 0 seconds.
class Deadline {
  public:
    explicit Deadline(int seconds)
        : limited_(seconds > 0),
          end_(std::chrono::steady_clock::now() + std::chrono::seconds(seconds)) {}
    bool passed() const { return limited_ && std::chrono::steady_clock::now() >= end_; }
    std::optional<std::chrono::steady_clock::time_point> point() const {
        if (!limited_) return std::nullopt;
        return end_;
    }

  private:
    bool limited_;
    std::chrono::steady_clock::time_point end_;
};

// Connects s without blocking past the deadline: a peer that never answers (a server
// that went down with its address still in the neighbour cache) ends the attempt in
// time, in this thread, and s is blocking again. 0 or the errno.
int connect_until(int s, const struct addrinfo* ai, const Deadline& deadline) {
    cs::ConnectLimits limits;
    limits.deadline = deadline.point();
    limits.from_reserved_port = !trncl_keyed();
    return cs::connect_within(s, ai->ai_addr, ai->ai_addrlen, limits).error;
}

// The list getaddrinfo gives for no host name, in the order its default rules sort it: the
// loopback addresses, IPv6 first. The local server is always reached this way, and the
// look-up cost more than the connect itself (gai.conf read, a routing dump over netlink and
// a probe socket per address, on every command run). An address the host lacks (no IPv6)
// fails its connect at once and the next is tried.
struct Loopback {
    sockaddr_in6 v6{};
    sockaddr_in v4{};
    addrinfo list[2]{};

    explicit Loopback(uint16_t port) {
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(port);
        v6.sin6_addr = in6addr_loopback;
        v4.sin_family = AF_INET;
        v4.sin_port = htons(port);
        v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        list[0] = addrinfo{0,           AF_INET6,  SOCK_STREAM,
                           IPPROTO_TCP, sizeof v6, reinterpret_cast<sockaddr*>(&v6),
                           nullptr,     &list[1]};
        list[1] = addrinfo{0,           AF_INET,   SOCK_STREAM,
                           IPPROTO_TCP, sizeof v4, reinterpret_cast<sockaddr*>(&v4),
                           nullptr,     nullptr};
    }
    Loopback(const Loopback&) = delete;
    Loopback& operator=(const Loopback&) = delete;
};

// Keeps the caller's cancellation state across a function that must not be interrupted.
class CancelGuard {
  public:
    CancelGuard() {
        pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, &type_);
        pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &state_);
    }
    ~CancelGuard() {
        int old = 0;
        pthread_setcancelstate(state_, &old);
        pthread_setcanceltype(type_, &old);
    }
    CancelGuard(const CancelGuard&) = delete;
    CancelGuard& operator=(const CancelGuard&) = delete;

  private:
    int type_ = 0;
    int state_ = 0;
};

// What a status connect asked ahead of a handle's calls: the result of taking the servers'
// actions, until trncl_multi_getsvraction returns it, and per connection the terminate
// request sent behind them, until the disconnect takes its answer.
struct AskedAhead {
    std::optional<int> svret;
    std::map<PTRNCL_CONNECTION_INFO, TrnclPending> terminate;
};
std::mutex& answered_mutex() {
    static std::mutex m;
    return m;
}
std::map<void*, AskedAhead>& answered() {
    static auto* m = new std::map<void*, AskedAhead>;
    return *m;
}

const TRANS_PACKET_HEADER_INFO* reply_of(PTRNCL_CONNECTION_INFO pcn) {
    return static_cast<const TRANS_PACKET_HEADER_INFO*>(pcn->tdinfo.comm.pres);
}

int connect_nodes(PTRNCL_NODE_INFO pnd, int nport, void** phdl, bool ex, bool svraction = false) {
    TRNCLLOG(4, "start - (node=%p port=%d hdl=%p ex=%d)", static_cast<void*>(pnd), nport,
             static_cast<void*>(phdl), ex ? 1 : 0);
    if (phdl != nullptr) *phdl = nullptr;
    if (!trncl_initialized()) {
        TRNCLLOG(2, "not initialized. ()");
        return TRNCL_RET_FAIL_NOTINITIALIZED;
    }
    if (pnd == nullptr) {
        TRNCLLOG(1, "invalid parameter. (node=%p)", static_cast<void*>(pnd));
        return TRNCL_RET_FAIL_PARAMETER;
    }
    int nodenum = 0;
    for (PTRNCL_NODE_INFO nd = pnd; nd != nullptr; nd = nd->next) {
        nd->nstatus = 0;
        if (nd->szhost[0] == '\0' && nd->nipnum <= 0) {
            TRNCLLOG(1, "invalid parameter. (host=%s ipnum=%d)", nd->szhost, nd->nipnum);
            return TRNCL_RET_FAIL_PARAMETER;
        }
        ++nodenum;
    }
    if (nodenum == 0) {
        TRNCLLOG(1, "invalid parameter. (nodenum=%d)", nodenum);
        return TRNCL_RET_FAIL_PARAMETER;
    }
    const int port = nport != 0 ? nport : gtrnclconf.port;
    if (phdl == nullptr) {
        TRNCLLOG(1, "invalid parameter. (phdl=%p)", static_cast<void*>(phdl));
        return TRNCL_RET_FAIL_PARAMETER;
    }
    auto* hdr =
        static_cast<TRANS_PACKET_HEADER_INFO*>(std::calloc(1, sizeof(TRANS_PACKET_HEADER_INFO)));
    if (hdr == nullptr) {
        TRNCLLOG(1, "calloc() failed. (errno=%d)", errno);
        return TRNCL_RET_FAIL_MALLOC;
    }
    int ret = 0;
    bool failed = false;
    PTRNCL_CONNECTION_INFO head = nullptr;
    PTRNCL_CONNECTION_INFO tail = nullptr;
    // Every server is connected and asked before the first answer is awaited; the answers
    // are then taken in list order, as they were when each server was asked in turn.
    struct Asked {
        TRNCL_CONNECTION_INFO work{};
        char connstr[TRNCL_HOST_LEN] = {};
        int sock = -1;
        bool made = false;
        TrnclPending pending;
        TrnclSvrAsk svr;         // the action request sent behind the hello
        TrnclPending terminate;  // and the terminate request behind that
        PTRNCL_CONNECTION_INFO rec = nullptr;
    };
    std::vector<Asked> asked(static_cast<size_t>(nodenum));
    size_t index = 0;
    for (PTRNCL_NODE_INFO nd = pnd; nd != nullptr; nd = nd->next, ++index) {
        Asked& a = asked[index];
        TRNCL_CONNECTION_INFO& work = a.work;
        work.sock = -1;
        cs::copy_field(work.cnhost, nd->szhost);
        if (int rc = trncl_make_connection(nd, port, &a.sock, a.connstr, sizeof a.connstr);
            rc != 0) {
            ret = TRNCL_RET_FAIL_COMUNICATION;
            nd->nstatus = TRANS_RES_STAT_FAIL_COMUNICATION;
            failed = true;
            TRNCLLOG(1, "trncl_make_connection() failed. (ret=%d host=%s port=%d)", rc, nd->szhost,
                     port);
            continue;
        }
        a.made = true;
        work.sock = a.sock;
        if (ex)
            trncl_make_packet_ex(hdr, TRANS_REQ_INITIALIZE, 1, 0, 0, 0);
        else
            trncl_make_packet(hdr, TRANS_REQ_INITIALIZE, 1, 0, 0, 0);
        work.tdinfo.comm.preq = hdr;
        work.tdinfo.comm.reqsize = sizeof *hdr;
        trncl_exchange_send(&work, gtrnclpol.restimeout, a.pending);
        work.tdinfo.comm.preq = nullptr;
        if (svraction) {
            // The server answers a connection's requests in turn: this one's answer comes
            // after the hello's, and only a server that took the hello serves it.
            a.svr.pcn = &work;
            trncl_svraction_ask(a.svr, true);
            std::free(work.tdinfo.comm.preq);
            work.tdinfo.comm.preq = nullptr;
            trncl_make_packet(hdr, TRANS_REQ_TERMINATE, 1, 0, 0, 0);
            work.tdinfo.comm.preq = hdr;
            work.tdinfo.comm.reqsize = sizeof *hdr;
            trncl_exchange_send(&work, gtrnclpol.restimeout, a.terminate);
            work.tdinfo.comm.preq = nullptr;
        }
    }
    index = 0;
    for (PTRNCL_NODE_INFO nd = pnd; nd != nullptr; nd = nd->next, ++index) {
        Asked& a = asked[index];
        if (!a.made) continue;
        TRNCL_CONNECTION_INFO& work = a.work;
        const int sock = a.sock;
        const char* connstr = a.connstr;
        int thret = 0;
        TrnclExchange xr = trncl_exchange_reply(&work, a.pending, &thret);
        const unsigned long tid = static_cast<unsigned long>(work.tdinfo.comm.tid);
        bool connected = false;
        switch (xr) {
            case TRNCL_XCHG_THREAD:
                ret = TRNCL_RET_FAIL_COMUNICATION;
                nd->nstatus = TRANS_RES_STAT_FAIL_COMUNICATION;
                TRNCLLOG(1, "trncl_create_thread() failed. (ret=%d sock=%d host=%s)",
                         TRNCL_RET_FAIL_UNKOWN, sock, nd->szhost);
                break;
            case TRNCL_XCHG_TIMEOUT:
                ret = TRNCL_RET_FAIL_COMUNICATION;
                nd->nstatus = TRANS_RES_STAT_FAIL_CMDTIMEOUT;
                TRNCLLOG(1, "timeout. (tid=%#lx ret=%d sock=%d host=%s timeout=%d)", tid,
                         TRNCL_RET_FAIL_TIMEOUT, sock, nd->szhost, gtrnclpol.restimeout);
                break;
            case TRNCL_XCHG_JOIN:
                ret = TRNCL_RET_FAIL_UNKOWN;
                nd->nstatus = TRANS_RES_STAT_FAIL_UNKOWN;
                TRNCLLOG(1, "pthread_join() failed. (tid=%#lx sock=%d host=%s ret=%d)", tid, sock,
                         nd->szhost, thret);
                break;
            case TRNCL_XCHG_COMM:
                ret = TRNCL_RET_FAIL_COMUNICATION;
                nd->nstatus = TRANS_RES_STAT_FAIL_COMUNICATION;
                TRNCLLOG(1, "comm NG. (tid=%#lx ret=%d)", tid, thret);
                break;
            case TRNCL_XCHG_OK: {
                const TRANS_PACKET_HEADER_INFO* res = reply_of(&work);
                if (res->ncode != TRANS_RES_INITIALIZE) {
                    ret = TRNCL_RET_FAIL_UNKOWN;
                    nd->nstatus = TRANS_RES_STAT_FAIL_UNKOWN;
                    TRNCLLOG(1, "invalid code. (host=%s res=%d sock=%d)", nd->szhost, res->ncode,
                             sock);
                    break;
                }
                nd->nstatus = res->status;
                if (res->status != 0) {
                    ret = TRNCL_RET_FAIL_UNKOWN;
                    TRNCLLOG(1, "invalid status. (host=%s stat=%d sock=%d)", nd->szhost,
                             res->status, sock);
                    break;
                }
                connected = true;
                break;
            }
        }
        std::free(work.tdinfo.comm.pres);
        work.tdinfo.comm.pres = nullptr;
        PTRNCL_CONNECTION_INFO rec = nullptr;
        if (connected) {
            rec =
                static_cast<PTRNCL_CONNECTION_INFO>(std::calloc(1, sizeof(TRNCL_CONNECTION_INFO)));
            if (rec == nullptr) {
                ret = TRNCL_RET_FAIL_MALLOC;
                nd->nstatus = TRANS_RES_STAT_FAIL_MEMALLOC;
                TRNCLLOG(1, "calloc() failed. (host=%s sock=%d errno=%d)", nd->szhost, sock, errno);
            }
        }
        if (rec == nullptr) {
            failed = true;
            if (work.sock >= 0) trncl_close_socket(work.sock);
            continue;
        }
        cs::copy_field(rec->connstr, connstr);
        cs::copy_field(rec->cnhost, nd->szhost);
        rec->sock = work.sock;
        rec->port = port;
        rec->nodeinfo = *nd;
        rec->nodeinfo.nipnum = 0;
        rec->nodeinfo.plan = nullptr;
        rec->nodeinfo.next = nullptr;
        if (nd->nipnum > 0 && nd->plan != nullptr) {
            auto* plan = static_cast<PTRNCL_NODE_LAN_INFO>(
                std::calloc(static_cast<size_t>(nd->nipnum), sizeof(TRNCL_NODE_LAN_INFO)));
            if (plan == nullptr) {
                TRNCLLOG(1, "calloc() failed. (host=%s sock=%d errno=%d)", nd->szhost, sock, errno);
            } else {
                std::memcpy(plan, nd->plan,
                            sizeof(TRNCL_NODE_LAN_INFO) * static_cast<size_t>(nd->nipnum));
                rec->nodeinfo.plan = plan;
                rec->nodeinfo.nipnum = nd->nipnum;
            }
        }
        pthread_mutex_init(&rec->tdinfo.procctlmutex, nullptr);
        a.rec = rec;
        if (tail == nullptr)
            head = rec;
        else
            tail->next = rec;
        tail = rec;
    }
    if (failed && head != nullptr) ret = TRNCL_RET_FAIL_SERVER;
    if (svraction && head != nullptr) {
        int svret = TRNCL_RET_SUCCESS;
        AskedAhead ahead;
        for (Asked& a : asked) {
            if (a.rec == nullptr) continue;
            ahead.terminate[a.rec] = a.terminate;
            a.svr.pcn = a.rec;
            a.rec->datainfo.svract.res.action = -1;
            trncl_set_optid(a.rec, pthread_self());
            if (trncl_svraction_take(a.svr) != 0) svret = TRNCL_RET_FAIL_SERVER;
        }
        ahead.svret = svret;
        std::lock_guard lock(answered_mutex());
        answered()[head] = std::move(ahead);
    } else if (head != nullptr) {
        // A handle left undisconnected may have had this address: nothing of it holds here.
        std::lock_guard lock(answered_mutex());
        answered().erase(head);
    }
    *phdl = head;
    std::free(hdr);
    TRNCLLOG(4, "end - (ret=%d conn_ft=%p)", ret, static_cast<void*>(head));
    return ret;
}

// The node of pnd a connection was made for: by name, or by the address it went through.
PTRNCL_NODE_INFO find_node(PTRNCL_NODE_INFO pnd, const char* connstr) {
    for (PTRNCL_NODE_INFO nd = pnd; nd != nullptr; nd = nd->next) {
        if (std::strncmp(nd->szhost, connstr, sizeof nd->szhost) == 0) return nd;
        for (int i = 0; i < nd->nipnum && nd->plan != nullptr; ++i) {
            const char* ip = nd->plan[i].szip;
            if (ip[0] != '\0' && std::strncmp(ip, connstr, TRNCL_IP_LEN) == 0) return nd;
        }
    }
    return nullptr;
}

int disconnect_nodes(void* hdl, PTRNCL_NODE_INFO pnd, bool ex) {
    CancelGuard no_cancel;
    TRNCLLOG(8, "start - (hdl=%p node=%p ex=%d)", hdl, static_cast<void*>(pnd), ex ? 1 : 0);
    if (!trncl_initialized()) return TRNCL_RET_FAIL_NOTINITIALIZED;
    if (hdl == nullptr) {
        TRNCLLOG(1, "invalid parameter. (hdl=%p)", hdl);
        return TRNCL_RET_FAIL_PARAMETER;
    }
    if (pnd == nullptr) {
        TRNCLLOG(1, "invalid parameter. (node=%p)", static_cast<void*>(pnd));
        return TRNCL_RET_FAIL_PARAMETER;
    }
    int nodenum = 0;
    int connnum = 0;
    for (PTRNCL_NODE_INFO nd = pnd; nd != nullptr; nd = nd->next) ++nodenum;
    for (auto* cn = static_cast<PTRNCL_CONNECTION_INFO>(hdl); cn != nullptr; cn = cn->next)
        ++connnum;
    if (nodenum < connnum) {
        TRNCLLOG(1, "invalid node. (nodenum=%d connnum=%d)", nodenum, connnum);
        return TRNCL_RET_FAIL_PARAMETER;
    }
    std::map<PTRNCL_CONNECTION_INFO, TrnclPending> terminated;
    {
        std::lock_guard lock(answered_mutex());
        if (auto it = answered().find(hdl); it != answered().end()) {
            terminated = std::move(it->second.terminate);
            answered().erase(it);
        }
    }
    int ret = 0;
    auto fail = [&ret](int code) { ret = ret == 0 ? code : TRNCL_RET_FAIL_SERVER; };
    // Every server is told before the first answer is awaited; the answers are then taken
    // in list order, as they were when each server was told in turn.
    struct Told {
        PTRNCL_NODE_INFO nd = nullptr;
        int calloc_errno = 0;  // the request could not be made
        TrnclPending pending;
    };
    std::vector<Told> told(static_cast<size_t>(connnum));
    size_t index = 0;
    for (auto* c = static_cast<PTRNCL_CONNECTION_INFO>(hdl); c != nullptr; c = c->next, ++index) {
        Told& t = told[index];
        // A transfer still running on the connection owns its exchange slot and socket until
        // it ends: the terminate request goes after it, never beside it.
        trncl_join_background(c);
        t.nd = find_node(pnd, c->connstr);
        if (t.nd == nullptr) TRNCLLOG(2, "unmatch node. (host=%s)", c->connstr);
        TRNCLLOG(4, "disconnect host->%s/%s", c->cnhost, c->connstr);
        trncl_set_nodestat(t.nd, 0);
        if (auto it = terminated.find(c); it != terminated.end()) {
            // Sent by the connect, right behind the request it asked ahead; a connection
            // dropped since (that request timed out) has no answer to wait for.
            t.pending = it->second;
            if (c->sock < 0) {
                TRNCLLOG(1, "no connection. (host=%s)", c->cnhost);
                t.pending.thret = TRNCL_RET_FAIL_COMUNICATION;
                t.pending.outcome = TRNCL_XCHG_COMM;
                t.pending.done = true;
            }
            continue;
        }
        auto* hdr = static_cast<TRANS_PACKET_HEADER_INFO*>(
            std::calloc(1, sizeof(TRANS_PACKET_HEADER_INFO)));
        if (hdr == nullptr) {
            t.calloc_errno = errno != 0 ? errno : ENOMEM;
            continue;
        }
        if (ex)
            trncl_make_packet_ex(hdr, TRANS_REQ_TERMINATE, 1, 0, 0, 0);
        else
            trncl_make_packet(hdr, TRANS_REQ_TERMINATE, 1, 0, 0, 0);
        c->tdinfo.comm.preq = hdr;
        c->tdinfo.comm.reqsize = sizeof *hdr;
        trncl_exchange_send(c, gtrnclpol.restimeout, t.pending);
    }
    auto* cn = static_cast<PTRNCL_CONNECTION_INFO>(hdl);
    index = 0;
    while (cn != nullptr) {
        PTRNCL_CONNECTION_INFO next = cn->next;
        Told& t = told[index++];
        PTRNCL_NODE_INFO nd = t.nd;
        if (t.calloc_errno != 0) {
            fail(TRNCL_RET_FAIL_MALLOC);
            trncl_set_nodestat(nd, TRANS_RES_STAT_FAIL_MEMALLOC);
            TRNCLLOG(1, "calloc() failed. (host=%s errno=%d)", cn->cnhost, t.calloc_errno);
        } else {
            int thret = 0;
            TrnclExchange xr = trncl_exchange_reply(cn, t.pending, &thret);
            const unsigned long tid = static_cast<unsigned long>(cn->tdinfo.comm.tid);
            switch (xr) {
                case TRNCL_XCHG_THREAD:
                    fail(TRNCL_RET_FAIL_UNKOWN);
                    trncl_set_nodestat(nd, TRANS_RES_STAT_FAIL_UNKOWN);
                    TRNCLLOG(1, "trncl_create_thread() failed. (host=%s ret=%d)", cn->cnhost,
                             TRNCL_RET_FAIL_UNKOWN);
                    break;
                case TRNCL_XCHG_TIMEOUT:
                    fail(TRNCL_RET_FAIL_TIMEOUT);
                    trncl_set_nodestat(nd, TRANS_RES_STAT_FAIL_CMDTIMEOUT);
                    TRNCLLOG(1, "timeout. (host=%s tid=%#lx ret=%d timeout=%d)", cn->cnhost, tid,
                             TRNCL_RET_FAIL_TIMEOUT, gtrnclpol.restimeout);
                    break;
                case TRNCL_XCHG_JOIN:
                    fail(TRNCL_RET_FAIL_UNKOWN);
                    trncl_set_nodestat(nd, TRANS_RES_STAT_FAIL_UNKOWN);
                    TRNCLLOG(1, "pthread_join() failed. (host=%s tid=%#lx errno=%d)", cn->cnhost,
                             tid, thret);
                    break;
                case TRNCL_XCHG_COMM:
                    fail(TRNCL_RET_FAIL_COMUNICATION);
                    trncl_set_nodestat(nd, TRANS_RES_STAT_FAIL_COMUNICATION);
                    TRNCLLOG(1, "comm NG. (host=%s tid=%#lx ret=%d)", cn->cnhost, tid, thret);
                    break;
                case TRNCL_XCHG_OK: {
                    const TRANS_PACKET_HEADER_INFO* res = reply_of(cn);
                    if (res->ncode != TRANS_RES_TERMINATE) {
                        fail(TRNCL_RET_FAIL_UNKOWN);
                        trncl_set_nodestat(nd, TRANS_RES_STAT_FAIL_UNKOWN);
                        TRNCLLOG(1, "invalid code. (host=%s res=%d)", cn->cnhost, res->ncode);
                        break;
                    }
                    trncl_set_nodestat(nd, res->status);
                    if (res->status != 0) {
                        fail(TRNCL_RET_FAIL_SERVER);
                        TRNCLLOG(1, "invalid status. (host=%s stat=%d)", cn->cnhost, res->status);
                    }
                    break;
                }
            }
        }
        pthread_mutex_destroy(&cn->tdinfo.procctlmutex);
        if (cn->sock >= 0) trncl_close_socket(cn->sock);
        std::free(cn->nodeinfo.plan);
        trncl_exchange_free(cn);
        std::free(cn);
        cn = next;
    }
    TRNCLLOG(8, "end - (ret=%d)", ret);
    return ret;
}

}  // namespace

int trncl_create_socket(PTRNCL_CNTD_PARAM_INFO p, int ntimeout) {
    int ret = TRNCL_RET_FAIL_UNKOWN;
    p->paddrinfo = nullptr;
    p->sock = -1;
    char portstr[16] = {};
    char local[256] = {};
    struct addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = p->ai_flags;
    int rc = 0;
    bool resolved = false;
    std::optional<Loopback> loopback;
    struct addrinfo* first = nullptr;
    if (rc = cs_gethostname(local, sizeof local, 1, nullptr); rc != CS_OK) {
        TRNCLLOG(1, "cs_gethostname() failed. (ret=%d)", rc);
    } else if (rc = cs_itoasc(p->port, sizeof portstr, portstr, nullptr); rc != CS_OK) {
        TRNCLLOG(1, "cs_itoasc() failed. (ret=%d num=%d)", rc, p->port);
    } else if (std::strcmp(p->host, local) == 0) {
        // The local server is always reached over the loopback interface.
        TRNCLLOG(8, "connect to local. (host=%s)", p->host);
        if (p->port < 0 || p->port > 65535) {
            rc = EAI_SERVICE;  // as getaddrinfo refuses such a service
        } else {
            loopback.emplace(uint16_t(p->port));
            first = loopback->list;
        }
        resolved = true;
    } else if (p->ip[0] == '\0') {
        TRNCLLOG(2, "IP was null, skip.");
        ret = 1;
    } else {
        TRNCLLOG(8, "connect to remote. (host=%s)", p->host);
        rc = getaddrinfo(p->ip, portstr, &hints, &p->paddrinfo);
        first = p->paddrinfo;
        resolved = true;
    }
    if (resolved && rc != 0) {
        TRNCLLOG(1, "getaddrinfo(local) failed. (ret=%d host=%s port=%s err=%s)", rc, p->ip,
                 portstr, gai_strerror(rc));
        p->paddrinfo = nullptr;
    } else if (resolved) {
        // The time-out is the connect's: a name looked up slowly does not take it away.
        const Deadline deadline(ntimeout);
        for (struct addrinfo* ai = first; ai != nullptr; ai = ai->ai_next) {
            // The first address is always tried: the connect takes one look even late.
            if (ai != first && deadline.passed()) {
                ret = TRNCL_RET_FAIL_TIMEOUT;
                break;
            }
            int s = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
            if (s < 0) {
                if (errno == EAFNOSUPPORT) {
                    TRNCLLOG(2, "socket() failed. (domain=%d type=%d protocol=%d errno=%d)",
                             ai->ai_family, ai->ai_socktype, ai->ai_protocol, errno);
                    continue;
                }
                TRNCLLOG(1, "socket() failed. (domain=%d type=%d protocol=%d errno=%d)",
                         ai->ai_family, ai->ai_socktype, ai->ai_protocol, errno);
                break;
            }
            p->sock = s;
            char addr[INET6_ADDRSTRLEN] = {};
            if (ai->ai_family == AF_INET) {
                inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr, addr,
                          sizeof addr);
                TRNCLLOG(4, "IPv4 (sock=%d addr=%s)", s, addr);
            } else if (ai->ai_family == AF_INET6) {
                inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr, addr,
                          sizeof addr);
                TRNCLLOG(4, "IPv6 (sock=%d addr=%s)", s, addr);
            } else {
                TRNCLLOG(1, "unknown protocol. (sock=%d)", s);
                close(s);
                p->sock = -1;
                continue;
            }
            const int err = connect_until(s, ai, deadline);
            if (err == 0) {
                TRNCLLOG(8, "connect() success. (sock=%d addr=%s)", s, addr);
                ret = 0;
                break;
            }
            close(s);
            p->sock = -1;
            if (err == ETIMEDOUT && deadline.passed()) {
                TRNCLLOG(2, "connect() timeout. (addr=%s timeout=%d)", addr, ntimeout);
                ret = TRNCL_RET_FAIL_TIMEOUT;
                break;
            }
            TRNCLLOG(2, "connect() failed. (sock=%d errno=%d)", s, err);
        }
    }
    if (p->paddrinfo != nullptr) freeaddrinfo(p->paddrinfo);
    p->paddrinfo = nullptr;
    TRNCLLOG(8, "end - (ret=%d host=%s port=%s sock=%d)", ret, p->host, portstr, p->sock);
    return ret;
}

int trncl_close_socket(int nsock) {
    TRNCLLOG(4, "close->%d", nsock);
    if (shutdown(nsock, SHUT_RDWR) != 0)
        TRNCLLOG(2, "shutdown() failed. (sock=%d errno=%d)", nsock, errno);
    if (close(nsock) != 0) {
        TRNCLLOG(1, "close() failed. (sock=%d errno=%d)", nsock, errno);
        return TRNCL_RET_FAIL_UNKOWN;
    }
    return 0;
}

int trncl_make_connection(PTRNCL_NODE_INFO pnd, int nport, int* psock, char* pcnhost, int nlen) {
    *psock = -1;
    std::memset(pcnhost, 0, static_cast<size_t>(nlen));
    const int nipnum = pnd->plan != nullptr && pnd->nipnum > 0 ? pnd->nipnum : 0;
    int candidates = nipnum + (gtrnclpol.usedns != 0 ? 1 : 0);
    if (nipnum == 0) candidates = 1;
    TRNCLLOG(8, "ipnum=%d", candidates);
    const int attempts = gtrnclpol.connretry > 0 ? gtrnclpol.connretry + 1 : 1;
    for (int c = 0; c < candidates; ++c) {
        TRNCL_CNTD_PARAM_INFO param{};
        cs::copy_field(param.host, pnd->szhost);
        if (c < nipnum) {
            cs::copy_field(param.ip, pnd->plan[c].szip);
            param.ai_flags = AI_NUMERICHOST;
        } else {
            cs::copy_field(param.ip, pnd->szhost);
            param.ai_flags = 0;
        }
        param.port = nport;
        int result = TRNCL_RET_FAIL_TIMEOUT;
        for (int a = 0; a < attempts && result == TRNCL_RET_FAIL_TIMEOUT; ++a) {
            TRNCLLOG(4, "connect->%s/%d", param.ip, nport);
            result = trncl_create_socket(&param, gtrnclpol.conntimeout);
        }
        if (result == TRNCL_RET_FAIL_TIMEOUT) {
            TRNCLLOG(2, "connect retry over. (host=%s retry=%d)", param.ip, gtrnclpol.connretry);
            continue;
        }
        if (result == 0) {
            trncl_copy_text(pcnhost, static_cast<size_t>(nlen), param.ip);
            TRNCLLOG(8, "connect success. (ret=%d host=%s sock=%d)", result, param.ip, param.sock);
            *psock = param.sock;
            return 0;
        }
        TRNCLLOG(2, "connect failed. (ret=%d host=%s)", result, param.ip);
    }
    TRNCLLOG(1, "connect failed. (host=%s)", pnd->szhost);
    return TRNCL_RET_FAIL_COMUNICATION;
}

int trncl_connect(PTRNCL_NODE_INFO pnd, int nport, void** phdl) {
    return connect_nodes(pnd, nport, phdl, false);
}

int trncl_connect_ex(PTRNCL_NODE_INFO pnd, int nport, void** phdl) {
    return connect_nodes(pnd, nport, phdl, true);
}

bool trncl_svraction_answered(void* phdl, int* ret) {
    std::lock_guard lock(answered_mutex());
    auto it = answered().find(phdl);
    if (it == answered().end() || !it->second.svret) return false;
    *ret = *it->second.svret;
    it->second.svret.reset();
    return true;
}

int trncl_connect_getsvraction(PTRNCL_NODE_INFO pnd, int nport, void** phdl) {
    return connect_nodes(pnd, nport, phdl, false, true);
}

int trncl_disconnect(void* hdl, PTRNCL_NODE_INFO pnd) {
    return disconnect_nodes(hdl, pnd, false);
}

int trncl_disconnect_ex(void* hdl, PTRNCL_NODE_INFO pnd) {
    return disconnect_nodes(hdl, pnd, true);
}

int trncl_remake_connection(PTRNCL_CONNECTION_INFO pcn) {
    if (pcn == nullptr) {
        TRNCLLOG(1, "invalid parameter. (conn=%p)", static_cast<void*>(pcn));
        return TRNCL_RET_FAIL_COMUNICATION;
    }
    TRNCLLOG(4, "start - (cnhost=%s port=%d sock=%d connstr=%s)", pcn->cnhost, pcn->port, pcn->sock,
             pcn->connstr);
    if (pcn->sock >= 0) trncl_close_socket(pcn->sock);
    pcn->sock = -1;
    TRNCL_NODE_INFO nd = pcn->nodeinfo;
    nd.next = nullptr;
    void* tmp = nullptr;
    int rc = trncl_connect(&nd, pcn->port, &tmp);
    if (rc != 0 || tmp == nullptr) {
        TRNCLLOG(1, "trncl_connect() failed. (host=%s stat=%d)", pcn->cnhost, nd.nstatus);
        pcn->connstr[0] = '\0';
        pcn->sock = -1;
        for (int i = 0; i < pcn->nodeinfo.nipnum && pcn->nodeinfo.plan != nullptr; ++i)
            TRNCLLOG(4, "ip%d -> %s", i, pcn->nodeinfo.plan[i].szip);
        return TRNCL_RET_FAIL_COMUNICATION;
    }
    auto* fresh = static_cast<PTRNCL_CONNECTION_INFO>(tmp);
    std::memcpy(pcn->connstr, fresh->connstr, sizeof pcn->connstr);
    pcn->sock = fresh->sock;
    pthread_mutex_destroy(&fresh->tdinfo.procctlmutex);
    std::free(fresh->nodeinfo.plan);
    std::free(fresh);
    TRNCLLOG(4, "end - (ret=%d sock=%d connstr=%s)", 0, pcn->sock, pcn->connstr);
    return 0;
}
