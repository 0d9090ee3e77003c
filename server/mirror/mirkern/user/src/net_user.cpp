// The driver's TCP sockets in user space: plain non-blocking sockets waited on with poll in
// short slices, so that a thread told to stop leaves a blocking call as a kernel thread
// leaves it on SIGTERM.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "cs_io.h"
#include "mirkern_ksvc.h"
#include "mirkern_user.h"

// A socket's received bytes pass through a buffer of its own: the driver reads a write a
// page at a time (and the heartbeat a byte at a time), and a system call for each, with
// the window update the kernel sends back for each, cost a write most of its time. Only
// the one thread that reads a connection touches the buffer.
struct mk_sock {
    int fd;
    int family;
    uint8_t* rx;  // kRxAhead bytes once the socket is first read; null before
    uint32_t rx_pos, rx_end;
};

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr int kSliceMs = 50;
constexpr uint32_t kRxAhead = 256 * 1024;
std::atomic<bool> echo_dropped{false};

sockaddr_storage address_of(int family, const uint8_t* ip, uint16_t port, socklen_t* len) {
    sockaddr_storage ss{};
    if (family == AF_INET) {
        auto* in = reinterpret_cast<sockaddr_in*>(&ss);
        in->sin_family = AF_INET;
        in->sin_port = htons(port);
        if (ip) std::memcpy(&in->sin_addr, ip + 12, 4);
        *len = sizeof *in;
    } else {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        if (ip) std::memcpy(&in6->sin6_addr, ip, 16);
        *len = sizeof *in6;
    }
    return ss;
}

using Deadline = std::optional<steady_clock::time_point>;

Deadline deadline_in(unsigned ms) {
    return ms ? Deadline(steady_clock::now() + milliseconds(ms)) : std::nullopt;
}

// Waits until fd is ready for `events` or the deadline passed: 0, MK_ETIMEDOUT,
// MK_ERESTARTSYS or -errno.
int wait_until(int fd, short events, const Deadline& until) {
    for (;;) {
        if (mk_stop_pending()) return MK_ERESTARTSYS;
        int slice = kSliceMs;
        if (until) {
            const auto left =
                std::chrono::duration_cast<milliseconds>(*until - steady_clock::now()).count();
            if (left <= 0) return MK_ETIMEDOUT;
            if (left < slice) slice = static_cast<int>(left);
        }
        pollfd p{fd, events, 0};
        const int n = poll(&p, 1, slice);
        if (n > 0) return 0;
        if (n < 0 && errno != EINTR) return -errno;
    }
}

// As wait_until, the limit in ms (0: none) from now (accept, connect).
int wait_ready(int fd, short events, unsigned ms) {
    return wait_until(fd, events, deadline_in(ms));
}

}  // namespace

extern "C" {

int mk_sock_create(int ip_version, struct mk_sock** out) {
    const int family = ip_version == 6 ? AF_INET6 : AF_INET;
    const int fd = socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) return -errno;
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    auto* s = static_cast<mk_sock*>(mk_kmalloc(sizeof(mk_sock), MK_GFP_NOIO, MK_MEM_MISC));
    if (!s) {
        close(fd);
        return -MK_ENOMEM;
    }
    s->fd = fd;
    s->family = family;
    *out = s;
    return 0;
}

void mk_sock_release(struct mk_sock* s) {
    if (!s) return;
    if (s->fd >= 0) close(s->fd);
    std::free(s->rx);
    mk_kfree(s);
}

int mk_sock_bind(struct mk_sock* s, const uint8_t* ip, uint16_t port) {
    socklen_t len;
    const sockaddr_storage ss = address_of(s->family, ip, port, &len);
    return bind(s->fd, reinterpret_cast<const sockaddr*>(&ss), len) == 0 ? 0 : -errno;
}

int mk_sock_listen(struct mk_sock* s, int backlog) {
    return listen(s->fd, backlog) == 0 ? 0 : -errno;
}

int mk_sock_accept(struct mk_sock* s, struct mk_sock** out, uint8_t peer[16], uint16_t* peer_port) {
    for (;;) {
        const int r = wait_ready(s->fd, POLLIN, 0);
        if (r) return r;
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        const int fd =
            accept4(s->fd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) continue;
            return -errno;
        }
        auto* n = static_cast<mk_sock*>(mk_kmalloc(sizeof(mk_sock), MK_GFP_NOIO, MK_MEM_MISC));
        if (!n) {
            close(fd);
            return -MK_ENOMEM;
        }
        n->fd = fd;
        n->family = s->family;
        std::memset(peer, 0, 16);
        if (ss.ss_family == AF_INET) {
            std::memcpy(peer + 12, &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr, 4);
            *peer_port = ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
        } else {
            std::memcpy(peer, &reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr, 16);
            *peer_port = ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
        }
        *out = n;
        return 0;
    }
}

int mk_sock_connect(struct mk_sock* s, const uint8_t ip[16], uint16_t port, unsigned ms) {
    socklen_t len;
    const sockaddr_storage ss = address_of(s->family, ip, port, &len);
    cs::ConnectLimits l;
    if (ms) l.deadline = cs::deadline_in(milliseconds(ms));
    l.stopped = [] { return mk_stop_pending() != 0; };
    l.slice = milliseconds(kSliceMs);
    const cs::ConnectOutcome o =
        cs::connect_within(s->fd, reinterpret_cast<const sockaddr*>(&ss), len, l);
    switch (o.result) {
        case cs::IoResult::Done:
            return 0;
        case cs::IoResult::Stopped:
            return MK_ERESTARTSYS;
        case cs::IoResult::TimedOut:
            return MK_ETIMEDOUT;
        default:
            return -o.error;
    }
}

// Sends and receives try the socket first and wait only when it has no room or no bytes:
// most calls move their bytes at once (a write's head, vectors and data leave in one
// vectored send; the receiver reads them piece by piece), and a poll before each one would
// cost as much again.
int mk_sock_send(struct mk_sock* s, const void* buf, uint32_t len, unsigned ms) {
    const mk_bvec v{const_cast<void*>(buf), len};
    uint32_t sent;
    return mk_sock_sendv(s, &v, 1, ms, &sent);
}

int mk_sock_sendv(struct mk_sock* s, const struct mk_bvec* v, uint32_t cnt, unsigned ms,
                  uint32_t* sent) {
    constexpr uint32_t kBatch = 64;  // well below IOV_MAX
    *sent = 0;
    uint32_t first = 0, skip = 0;  // the next byte to leave: buffer first, skip bytes into it
    while (first < cnt) {
        iovec iov[kBatch];
        uint32_t k = 0;
        for (uint32_t i = first; i < cnt && k < kBatch; i++, k++) {
            const uint32_t off = i == first ? skip : 0;
            iov[k].iov_base = static_cast<uint8_t*>(v[i].data) + off;
            iov[k].iov_len = v[i].len - off;
        }
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = k;
        const ssize_t n = sendmsg(s->fd, &msg, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                return errno == EPIPE || errno == ECONNRESET ? -EPIPE : -errno;
            // each wait for the next bytes gets the whole limit: a moving peer is not timed out
            const int r = wait_ready(s->fd, POLLOUT, ms);
            if (r) return r;
            continue;
        }
        *sent += static_cast<uint32_t>(n);
        for (size_t left = static_cast<size_t>(n); left > 0 && first < cnt;) {
            const size_t here = v[first].len - skip;
            if (left < here) {
                skip += static_cast<uint32_t>(left);
                break;
            }
            left -= here;
            first++;
            skip = 0;
        }
        while (first < cnt && v[first].len == 0) first++;
    }
    return static_cast<int>(*sent);
}

int mk_sock_recv(struct mk_sock* s, void* buf, uint32_t len, unsigned ms) {
    auto* p = static_cast<uint8_t*>(buf);
    const Deadline until = deadline_in(ms);
    // Not through the driver's allocator: a failure armed there is meant for the driver's
    // own allocations, and a socket without a buffer still reads.
    if (!s->rx) s->rx = static_cast<uint8_t*>(std::malloc(kRxAhead));
    uint32_t got = 0;
    for (;;) {
        if (const uint32_t ready = std::min(len - got, s->rx_end - s->rx_pos)) {
            std::memcpy(p + got, s->rx + s->rx_pos, ready);
            s->rx_pos += ready;
            got += ready;
        }
        if (got == len) return static_cast<int>(len);
        // A long read goes straight into the caller's memory; a short one takes what has
        // come, up to the buffer's size.
        const bool ahead = s->rx && len - got < kRxAhead;
        const ssize_t n = ahead ? recv(s->fd, s->rx, kRxAhead, MSG_DONTWAIT)
                                : recv(s->fd, p + got, len - got, MSG_DONTWAIT);
        if (n > 0) {
            if (ahead) {
                s->rx_pos = 0;
                s->rx_end = static_cast<uint32_t>(n);
            } else {
                got += static_cast<uint32_t>(n);
            }
            continue;
        }
        if (n == 0 || (n < 0 && errno == ECONNRESET)) return 0;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return -errno;
        if (const int r = wait_until(s->fd, POLLIN, until)) return r;
    }
}

int mk_sock_peer_closed(struct mk_sock* s) {
    uint8_t byte;
    const ssize_t n = recv(s->fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR);
}

int mk_sock_keepalive(struct mk_sock* s, int idle_s, int interval_s, int probes) {
    const int on = 1;
    if (setsockopt(s->fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0 ||
        setsockopt(s->fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle_s, sizeof idle_s) != 0 ||
        setsockopt(s->fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval_s, sizeof interval_s) != 0 ||
        setsockopt(s->fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes) != 0)
        return -errno;
    return 0;
}

int mk_sock_linger0(struct mk_sock* s) {
    const linger l{1, 0};
    return setsockopt(s->fd, SOL_SOCKET, SO_LINGER, &l, sizeof l) == 0 ? 0 : -errno;
}

void mk_sock_shutdown(struct mk_sock* s) {
    shutdown(s->fd, SHUT_RDWR);
}

int mk_icmp_open(int ip_version, const uint8_t own[16], const uint8_t other[16],
                 struct mk_sock** out) {
    const int family = ip_version == 6 ? AF_INET6 : AF_INET;
    if (echo_dropped.load()) {
        auto* s = static_cast<mk_sock*>(mk_kmalloc(sizeof(mk_sock), MK_GFP_NOIO, MK_MEM_MISC));
        if (!s) return -MK_ENOMEM;
        s->fd = -1;
        s->family = family;
        *out = s;
        return 0;
    }
    const int protocol = family == AF_INET6 ? int{IPPROTO_ICMPV6} : int{IPPROTO_ICMP};
    const int fd = socket(family, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
    if (fd < 0) return -errno;
    socklen_t len;
    sockaddr_storage ss = address_of(family, own, 0, &len);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&ss), len) != 0 ||
        (ss = address_of(family, other, 0, &len),
         connect(fd, reinterpret_cast<const sockaddr*>(&ss), len) != 0)) {
        const int err = -errno;
        close(fd);
        return err;
    }
    auto* s = static_cast<mk_sock*>(mk_kmalloc(sizeof(mk_sock), MK_GFP_NOIO, MK_MEM_MISC));
    if (!s) {
        close(fd);
        return -MK_ENOMEM;
    }
    s->fd = fd;
    s->family = family;
    *out = s;
    return 0;
}

int mk_icmp_send(struct mk_sock* s, const void* buf, uint32_t len, unsigned ms) {
    if (s->fd < 0) return static_cast<int>(len);
    for (;;) {
        const ssize_t n = send(s->fd, buf, len, MSG_NOSIGNAL);
        if (n >= 0) return static_cast<int>(n);
        if (errno != EAGAIN && errno != EINTR) return -errno;
        const int r = wait_ready(s->fd, POLLOUT, ms);
        if (r) return r;
    }
}

int mk_icmp_recv(struct mk_sock* s, void* buf, uint32_t len, uint8_t src[16], unsigned ms) {
    if (s->fd < 0) return mk_msleep(ms, 1) ? MK_ERESTARTSYS : MK_ETIMEDOUT;
    for (;;) {
        sockaddr_storage ss{};
        socklen_t slen = sizeof ss;
        const ssize_t n = recvfrom(s->fd, buf, len, 0, reinterpret_cast<sockaddr*>(&ss), &slen);
        if (n >= 0) {
            std::memset(src, 0, 16);
            if (ss.ss_family == AF_INET)
                std::memcpy(src + 12, &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr, 4);
            else
                std::memcpy(src, &reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr, 16);
            return static_cast<int>(n);
        }
        if (errno != EAGAIN && errno != EINTR) return -errno;
        const int r = wait_ready(s->fd, POLLIN, ms);
        if (r) return r;
    }
}

}  // extern "C"

void mkuser::drop_echo(bool on) {
    echo_dropped = on;
}
