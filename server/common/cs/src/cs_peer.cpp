// Owners of local sockets, asked of the kernel's socket diagnostics or read from its tables
// in /proc/net (this network namespace's view). Addresses compare as 16 bytes, IPv4 in its
// IPv4-mapped form, so that a peer of a dual-stack socket and an IPv4 table line meet.
#include "cs_peer.h"

#include <ifaddrs.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace cs {
namespace {

using Addr = std::array<uint8_t, 16>;

struct Endpoint {
    Addr addr{};
    uint16_t port = 0;
};

Addr mapped(const in_addr& a) {
    Addr out{};
    out[10] = out[11] = 0xff;
    std::memcpy(out.data() + 12, &a, 4);
    return out;
}

bool endpoint_of(const sockaddr* sa, Endpoint* e) {
    if (sa == nullptr) return false;
    if (sa->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
        e->addr = mapped(in->sin_addr);
        e->port = ntohs(in->sin_port);
        return true;
    }
    if (sa->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
        std::memcpy(e->addr.data(), &in6->sin6_addr, 16);
        e->port = ntohs(in6->sin6_port);
        return true;
    }
    return false;
}

bool is_wildcard(const Addr& a) {
    static const Addr any{};
    static const Addr any_v4 = mapped(in_addr{});
    return a == any || a == any_v4;
}

bool is_loopback(const Addr& a) {
    static const Addr v6_loopback = [] {
        Addr l{};
        l[15] = 1;
        return l;
    }();
    static const Addr prefix = mapped(in_addr{});
    return a == v6_loopback || (std::memcmp(a.data(), prefix.data(), 12) == 0 && a[12] == 127);
}

template <class T>
bool hex(std::string_view text, T* v) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *v, 16);
    return ec == std::errc() && end == text.data() + text.size();
}

// "0100007F:1F90" (IPv4) or 32 hex digits ":" port (IPv6): each 32-bit word is printed as
// the kernel holds it, so it is read back into memory in this host's order.
bool parse_endpoint(std::string_view text, Endpoint* e) {
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos || !hex(text.substr(colon + 1), &e->port)) return false;
    const std::string_view words = text.substr(0, colon);
    if (words.size() == 8) {
        in_addr a{};
        if (!hex(words, &a.s_addr)) return false;
        e->addr = mapped(a);
        return true;
    }
    if (words.size() != 32) return false;
    for (size_t i = 0; i < 4; ++i) {
        uint32_t w = 0;
        if (!hex(words.substr(i * 8, 8), &w)) return false;
        std::memcpy(e->addr.data() + i * 4, &w, 4);
    }
    return true;
}

struct TableLine {
    Endpoint local, remote;
    unsigned state = 0;
    unsigned timer = 0;
    long uid = -1;
};

// Calls `take` for every line of a /proc/net table until it returns true.
template <class Fn>
bool scan(const char* path, Fn take) {
    std::ifstream table(path);
    std::string line;
    std::getline(table, line);  // the column titles
    while (std::getline(table, line)) {
        // "sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid ..."
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits;
        TableLine t;
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >>
              t.uid))
            continue;
        if (!parse_endpoint(local, &t.local) || !parse_endpoint(remote, &t.remote) ||
            !hex(std::string_view(state), &t.state) || timer.size() < 2 ||
            !hex(std::string_view(timer).substr(0, 2), &t.timer))
            continue;
        if (take(t)) return true;
    }
    return false;
}

// Socket states without an owner: a time-wait entry (also one that stands for an orphan in
// FIN-WAIT-2, told by its time-wait timer) keeps no user, a listener or a half-open
// request is no peer.
constexpr unsigned kTcpTimeWait = 6, kTcpClose = 7, kTcpListen = 10, kTcpNewSynRecv = 12;
constexpr unsigned kTimeWaitTimer = 3;

bool has_owner(const TableLine& t) {
    return t.state != kTcpTimeWait && t.state != kTcpClose && t.state != kTcpListen &&
           t.state != kTcpNewSynRecv && t.timer != kTimeWaitTimer;
}

bool is_mapped_v4(const Addr& a) {
    static const Addr prefix = mapped(in_addr{});
    return std::memcmp(a.data(), prefix.data(), 12) == 0;
}

enum class Lookup { found, absent, unavailable };

// The socket whose local end is `local` and remote end `remote`, and no other.
bool same_pair(const TableLine& t, const Endpoint& local, const Endpoint& remote) {
    return t.local.addr == local.addr && t.local.port == local.port &&
           t.remote.addr == remote.addr && t.remote.port == remote.port;
}

// One request to the kernel over a netlink socket of `protocol` and its answer, read into
// `buf`: the answer's length, or -1 when none came from the kernel.
ssize_t ask_kernel(int protocol, const void* rq, size_t len, unsigned char* buf, size_t cap) {
    const int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, protocol);
    if (fd < 0) return -1;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t n = -1;
    sockaddr_nl from{};
    socklen_t fromlen = sizeof from;
    if (sendto(fd, rq, len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
        static_cast<ssize_t>(len))
        n = recvfrom(fd, buf, cap, MSG_DONTWAIT,  // answered within the send
                     reinterpret_cast<sockaddr*>(&from), &fromlen);
    close(fd);
    // Any local process may send to our port: only the kernel's answer counts.
    if (fromlen < sizeof from || from.nl_family != AF_NETLINK || from.nl_pid != 0) return -1;
    return n;
}

// The TCP socket whose local end is `local` and remote end `remote`, looked up by the kernel
// in its connection hash: reading /proc/net/tcp walks every bucket of that hash and takes
// milliseconds per connection on a large host. `unavailable` when the kernel gives no
// answer (no socket diagnostics), so that the caller reads the tables instead.
Lookup diag_lookup(const Endpoint& local, const Endpoint& remote, TableLine* out) {
    struct Request {
        nlmsghdr nh;
        inet_diag_req_v2 req;
    } rq{};
    rq.nh.nlmsg_len = sizeof rq;
    rq.nh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    rq.nh.nlmsg_flags = NLM_F_REQUEST;
    rq.nh.nlmsg_seq = 1;
    rq.req.sdiag_protocol = IPPROTO_TCP;
    rq.req.idiag_states = ~0U;
    rq.req.id.idiag_sport = htons(local.port);
    rq.req.id.idiag_dport = htons(remote.port);
    rq.req.id.idiag_cookie[0] = rq.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    // A v4-mapped pair is hashed as IPv4, for IPv4 and dual-stack sockets alike.
    if (is_mapped_v4(local.addr) && is_mapped_v4(remote.addr)) {
        rq.req.sdiag_family = AF_INET;
        std::memcpy(rq.req.id.idiag_src, local.addr.data() + 12, 4);
        std::memcpy(rq.req.id.idiag_dst, remote.addr.data() + 12, 4);
    } else {
        rq.req.sdiag_family = AF_INET6;
        std::memcpy(rq.req.id.idiag_src, local.addr.data(), 16);
        std::memcpy(rq.req.id.idiag_dst, remote.addr.data(), 16);
    }
    alignas(nlmsghdr) unsigned char buf[1024];
    const ssize_t n = ask_kernel(NETLINK_SOCK_DIAG, &rq, sizeof rq, buf, sizeof buf);
    const auto* nh = reinterpret_cast<const nlmsghdr*>(buf);
    if (n < static_cast<ssize_t>(sizeof *nh) || !NLMSG_OK(nh, static_cast<size_t>(n)) ||
        nh->nlmsg_seq != rq.nh.nlmsg_seq || nh->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
        nh->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
        return Lookup::unavailable;  // an error (none found, or no diagnostics) or no answer
    inet_diag_msg msg;
    std::memcpy(&msg, NLMSG_DATA(nh), sizeof msg);
    // The kernel falls back to a listening socket when no connection matches: only the exact
    // pair counts.
    TableLine t;
    t.local.port = ntohs(msg.id.idiag_sport);
    t.remote.port = ntohs(msg.id.idiag_dport);
    if (msg.idiag_family == AF_INET) {
        in_addr a;
        std::memcpy(&a, msg.id.idiag_src, 4);
        t.local.addr = mapped(a);
        std::memcpy(&a, msg.id.idiag_dst, 4);
        t.remote.addr = mapped(a);
    } else {
        std::memcpy(t.local.addr.data(), msg.id.idiag_src, 16);
        std::memcpy(t.remote.addr.data(), msg.id.idiag_dst, 16);
    }
    if (!same_pair(t, local, remote)) return Lookup::absent;
    *out = t;
    out->state = msg.idiag_state;
    out->timer = msg.idiag_timer;
    out->uid = static_cast<long>(msg.idiag_uid);
    return Lookup::found;
}

enum class Route { local, other, unknown };

// How the kernel routes to `a`: local when it is one of this host's addresses (the local
// table holds one route for each). One request and its answer, where the list of every
// interface and address (getifaddrs) took two dumps and cost 60-70 us on each connection
// from another server. IPv6 link-local addresses need their interface to be routed, and
// are left to the list.
Route route_of(const Addr& a) {
    const bool v4 = is_mapped_v4(a);
    if (!v4 && a[0] == 0xfe && (a[1] & 0xc0) == 0x80) return Route::unknown;
    struct Request {
        nlmsghdr nh;
        rtmsg rt;
        rtattr dst;
        unsigned char addr[16];
    } rq{};
    // The kernel reads the attribute where the netlink alignment puts it.
    static_assert(offsetof(Request, dst) == NLMSG_LENGTH(sizeof(rtmsg)) &&
                  offsetof(Request, addr) == offsetof(Request, dst) + RTA_LENGTH(0));
    const size_t addr_len = v4 ? 4 : 16;
    rq.nh.nlmsg_len = uint32_t(NLMSG_LENGTH(sizeof rq.rt) + RTA_LENGTH(addr_len));
    rq.nh.nlmsg_type = RTM_GETROUTE;
    rq.nh.nlmsg_flags = NLM_F_REQUEST;
    rq.nh.nlmsg_seq = 1;
    rq.rt.rtm_family = v4 ? AF_INET : AF_INET6;
    rq.rt.rtm_dst_len = uint8_t(addr_len * 8);
    rq.dst.rta_type = RTA_DST;
    rq.dst.rta_len = uint16_t(RTA_LENGTH(addr_len));
    std::memcpy(rq.addr, a.data() + (v4 ? 12 : 0), addr_len);
    alignas(nlmsghdr) unsigned char buf[2048];
    const ssize_t n = ask_kernel(NETLINK_ROUTE, &rq, rq.nh.nlmsg_len, buf, sizeof buf);
    const auto* nh = reinterpret_cast<const nlmsghdr*>(buf);
    if (n < static_cast<ssize_t>(sizeof *nh) || !NLMSG_OK(nh, static_cast<size_t>(n)) ||
        nh->nlmsg_seq != rq.nh.nlmsg_seq)
        return Route::unknown;
    // No route at all (an error answer) is no local address either.
    if (nh->nlmsg_type == NLMSG_ERROR) return Route::other;
    if (nh->nlmsg_type != RTM_NEWROUTE || nh->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg)))
        return Route::unknown;
    rtmsg answer;
    std::memcpy(&answer, NLMSG_DATA(nh), sizeof answer);
    return answer.rtm_type == RTN_LOCAL ? Route::local : Route::other;
}

}  // namespace

bool is_local_address(const sockaddr* sa) {
    Endpoint e;
    if (!endpoint_of(sa, &e)) return false;
    if (is_loopback(e.addr)) return true;
    if (const Route r = route_of(e.addr); r != Route::unknown) return r == Route::local;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return false;
    bool found = false;
    for (ifaddrs* i = list; i != nullptr && !found; i = i->ifa_next) {
        Endpoint own;
        if (i->ifa_addr != nullptr && endpoint_of(i->ifa_addr, &own)) found = own.addr == e.addr;
    }
    freeifaddrs(list);
    return found;
}

PeerKind tcp_peer_kind(int fd) {
    sockaddr_storage peer{}, self{};
    socklen_t plen = sizeof peer, slen = sizeof self;
    Endpoint p, s;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&self), &slen) != 0 ||
        !endpoint_of(reinterpret_cast<sockaddr*>(&peer), &p) ||
        !endpoint_of(reinterpret_cast<sockaddr*>(&self), &s))
        return PeerKind::local_user;  // nothing to go by: never trusted
    // A peer at our own end's address is on this host without listing its interfaces.
    if (p.addr != s.addr && !is_local_address(reinterpret_cast<sockaddr*>(&peer)))
        return PeerKind::remote;
    // The peer's socket is the one whose local end is our remote end and the other way
    // round. A peer that has sent and closed its end is judged by its owner as long as the
    // kernel keeps one; a time-wait entry keeps none and shows uid 0, so it never counts.
    auto kind_of = [](const TableLine& t) {
        return has_owner(t) && t.uid == 0 ? PeerKind::local_root : PeerKind::local_user;
    };
    // A socket moving to its closing form leaves one table entry for another: a lookup that
    // finds none is made once more before the peer is refused.
    for (int attempt = 0; attempt < 2; ++attempt) {
        TableLine found;
        Lookup diag = diag_lookup(p, s, &found);
        if (diag == Lookup::found) return kind_of(found);
        if (diag == Lookup::absent) continue;
        PeerKind kind = PeerKind::local_user;
        bool seen = false;
        auto take = [&](const TableLine& t) {
            if (!same_pair(t, p, s)) return false;
            kind = kind_of(t);
            return seen = true;
        };
        if (!scan("/proc/net/tcp", take)) scan("/proc/net/tcp6", take);
        if (seen) return kind;
    }
    return PeerKind::local_user;
}

std::optional<uid_t> udp_sender_uid(const sockaddr* from) {
    Endpoint f;
    if (!endpoint_of(from, &f)) return std::nullopt;
    // Several sockets may share the port (other addresses, SO_REUSEPORT): any owner but
    // root among them decides, so that a root socket cannot vouch for another user's.
    std::optional<uid_t> owner;
    auto take = [&](const TableLine& t) {
        if (t.local.port != f.port || (t.local.addr != f.addr && !is_wildcard(t.local.addr)))
            return false;
        if (!owner || *owner == 0) owner = static_cast<uid_t>(t.uid);
        return false;
    };
    scan("/proc/net/udp", take);
    scan("/proc/net/udp6", take);
    return owner;
}

}  // namespace cs
