// The NFS monitor's RPC client. A call is sent whole and its reply read through
// SocketWait, which watches the monitor's stop beside the socket: a SIGTERM ends the run
// in the middle of any call, and no step outlives the monitor's time-out. Datagrams are
// sent again at the retry interval and answers to other transactions are dropped, as the
// library's datagram client does; replies are read only through nfsw_rpcmsg.
// The RPC headers come first: one of their enums has a member named SUCCESS, a macro
// of the monitor layer.
#include "nfsw_rpc.h"
#include "nfsw_rpcmsg.h"

#include <poll.h>
#include <rpc/pmap_prot.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <string>

#include "moxcommon.h"

namespace {

using Clock = std::chrono::steady_clock;

int ms_left(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

uint32_t next_xid() {
    static uint32_t xid = static_cast<uint32_t>(time(nullptr)) ^ static_cast<uint32_t>(getpid());
    return ++xid;
}

enum clnt_stat wait_failure(int w, struct rpc_err* err) {
    err->re_errno = w;
    return w == ETIMEDOUT ? RPC_TIMEDOUT : w == EINTR ? RPC_INTR : RPC_CANTRECV;
}

enum clnt_stat send_all(int fd, std::string_view bytes, const sockaddr_in* to,
                        Clock::time_point deadline, struct rpc_err* err) {
    while (!bytes.empty()) {
        const ssize_t n = sendto(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                                 reinterpret_cast<const sockaddr*>(to), to ? sizeof *to : 0);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            if (const int w = SocketWait(fd, POLLOUT, ms_left(deadline)); w != 0) {
                const enum clnt_stat stat = wait_failure(w, err);
                return stat == RPC_CANTRECV ? RPC_CANTSEND : stat;
            }
            continue;
        }
        if (n < 0) {
            err->re_errno = errno;
            return RPC_CANTSEND;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return RPC_SUCCESS;
}

enum clnt_stat stream_call(NfsClient* c, const std::string& call, xdrproc_t results, void* resp,
                           Clock::time_point deadline) {
    std::string framed(4, '\0');
    const uint32_t mark = htonl(0x80000000u | static_cast<uint32_t>(call.size()));
    std::memcpy(framed.data(), &mark, sizeof mark);
    framed += call;
    if (const enum clnt_stat s = send_all(c->sock.get(), framed, nullptr, deadline, &c->last);
        s != RPC_SUCCESS)
        return s;
    nfsrpc::RecordReader reader;
    char chunk[8192];
    for (;;) {
        if (const int w = SocketWait(c->sock.get(), POLLIN, ms_left(deadline)); w != 0)
            return wait_failure(w, &c->last);
        const ssize_t n = recv(c->sock.get(), chunk, sizeof chunk, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) {
            c->last.re_errno = n < 0 ? errno : ECONNRESET;
            return RPC_CANTRECV;
        }
        std::span<const char> got(chunk, static_cast<std::size_t>(n));
        while (!got.empty()) {
            std::size_t used = 0;
            const auto state = reader.feed(got, &used);
            got = got.subspan(used);
            if (state == nfsrpc::RecordReader::State::too_long) return RPC_CANTDECODERES;
            if (state == nfsrpc::RecordReader::State::more) break;
            bool mine = false;
            const enum clnt_stat s =
                nfsrpc::decode_reply(reader.record(), c->xid, results, resp, &c->last, &mine);
            if (mine) return s;
            reader = {};
        }
    }
}

enum clnt_stat datagram_call(NfsClient* c, const std::string& call, xdrproc_t results, void* resp,
                             Clock::time_point deadline, int retry) {
    std::string datagram(65536, '\0');
    for (;;) {
        if (const enum clnt_stat s = send_all(c->sock.get(), call, &c->peer, deadline, &c->last);
            s != RPC_SUCCESS)
            return s;
        const auto resend = std::min(deadline, Clock::now() + std::chrono::seconds(retry));
        for (;;) {
            const int w = SocketWait(c->sock.get(), POLLIN, ms_left(resend));
            if (w == ETIMEDOUT && Clock::now() < deadline) break;
            if (w != 0) return wait_failure(w, &c->last);
            const ssize_t n = recv(c->sock.get(), datagram.data(), datagram.size(), MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (n < 0) {
                c->last.re_errno = errno;
                return RPC_CANTRECV;
            }
            bool mine = false;
            const enum clnt_stat s =
                nfsrpc::decode_reply(std::string_view(datagram.data(), static_cast<std::size_t>(n)),
                                     c->xid, results, resp, &c->last, &mine);
            if (mine) return s;
        }
    }
}

void set_create_error(enum clnt_stat stat, int err) {
    rpc_createerr.cf_stat = stat;
    rpc_createerr.cf_error = {};
    rpc_createerr.cf_error.re_errno = err;
}

cs::UniqueFd open_socket(bool stream) {
    cs::UniqueFd fd(socket(AF_INET, (stream ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0));
    // As the library's clients of root do: servers that take requests only from reserved
    // ports then answer. An unbound socket still works with the others.
    if (fd && geteuid() == 0) bindresvport(fd.get(), nullptr);
    return fd;
}

// The port mapper's mapping: program, version, protocol and port.
bool_t xdr_mapping(XDR* x, uint32_t* words) {
    for (int i = 0; i < 4; ++i)
        if (!xdr_u_int(x, &words[i])) return FALSE;
    return TRUE;
}

}  // namespace

NfsClient::~NfsClient() {
    if (auth != nullptr) auth_destroy(auth);
}

int nfs_getport(sockaddr_in addr, uint32_t prog, uint32_t vers, int protocol, int seconds) {
    addr.sin_port = htons(PMAPPORT);
    NfsClient pmap;
    pmap.sock = open_socket(false);
    if (!pmap.sock) {
        set_create_error(RPC_SYSTEMERROR, errno);
        return 0;
    }
    pmap.stream = false;
    pmap.peer = addr;
    pmap.prog = PMAPPROG;
    pmap.vers = PMAPVERS;
    uint32_t args[4] = {prog, vers, static_cast<uint32_t>(protocol), 0};
    u_int port = 0;
    pmap.xid = next_xid();
    std::string call;
    const auto deadline = Clock::now() + std::chrono::seconds(seconds > 0 ? seconds : 0);
    enum clnt_stat stat = RPC_CANTENCODEARGS;
    if (nfsrpc::encode_call(&call, pmap.xid, PMAPPROG, PMAPVERS, PMAPPROC_GETPORT, nullptr,
                            reinterpret_cast<xdrproc_t>(xdr_mapping), args))
        stat =
            datagram_call(&pmap, call, reinterpret_cast<xdrproc_t>(xdr_u_int), &port, deadline, 5);
    if (stat != RPC_SUCCESS) {
        rpc_createerr.cf_stat = RPC_PMAPFAILURE;
        rpc_createerr.cf_error = pmap.last;
        rpc_createerr.cf_error.re_status = stat;
        errno = stat == RPC_TIMEDOUT ? ETIMEDOUT : pmap.last.re_errno;
        return 0;
    }
    if (port == 0 || port > 65535) {
        set_create_error(RPC_PROGNOTREGISTERED, 0);
        return 0;
    }
    return static_cast<int>(port);
}

std::unique_ptr<NfsClient> nfs_client_create(sockaddr_in addr, uint32_t prog, uint32_t vers,
                                             bool stream, int seconds) {
    if (addr.sin_port == 0) {
        const int port = nfs_getport(addr, prog, vers, stream ? IPPROTO_TCP : IPPROTO_UDP, seconds);
        if (port == 0) return nullptr;
        addr.sin_port = htons(static_cast<uint16_t>(port));
    }
    auto c = std::make_unique<NfsClient>();
    c->stream = stream;
    c->prog = prog;
    c->vers = vers;
    c->peer = addr;
    c->sock = open_socket(stream);
    int err = c->sock ? 0 : errno;
    if (err == 0 && stream)
        err = ConnectWait(c->sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr,
                          seconds);
    if (err != 0) {
        set_create_error(RPC_SYSTEMERROR, err);
        return nullptr;
    }
    c->auth = authunix_create_default();
    return c;
}

enum clnt_stat nfs_call(NfsClient* c, uint32_t proc, xdrproc_t args, void* argp, xdrproc_t results,
                        void* resp, int seconds, int retry) {
    c->last = {};
    c->xid = next_xid();
    std::string call;
    if (!nfsrpc::encode_call(&call, c->xid, c->prog, c->vers, proc, c->auth, args, argp))
        return c->last.re_status = RPC_CANTENCODEARGS;
    const auto deadline = Clock::now() + std::chrono::seconds(seconds > 0 ? seconds : 0);
    const enum clnt_stat stat =
        c->stream ? stream_call(c, call, results, resp, deadline)
                  : datagram_call(c, call, results, resp, deadline, retry > 0 ? retry : 1);
    c->last.re_status = stat;
    return stat;
}
