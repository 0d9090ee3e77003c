// The source port as the proof of root for datagrams between the servers of a cluster
// without a key: only root binds a port below 1024, so a daemon sends from one and a
// receiver takes nothing else. The bound is the fixed 1024, not the receiver's own port
// setting: what counts is who may bind the port on the sending server, whose setting the
// receiver cannot see; each server checks its own at start (unprivileged_port_start).
#pragma once

#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

namespace cs {

inline constexpr unsigned kReservedPortEnd = 1024;

// The source port of `from` (IPv4 or IPv6), or 0.
inline uint16_t source_port(const sockaddr* from) {
    if (from == nullptr) return 0;
    if (from->sa_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in*>(from)->sin_port);
    if (from->sa_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6*>(from)->sin6_port);
    return 0;
}

// A datagram whose source port only root binds on a server kept at the default setting.
inline bool from_root_port(const sockaddr* from) {
    const uint16_t port = source_port(from);
    return port != 0 && port < kReservedPortEnd;
}

// Binds the unbound socket `fd` to a free port from 512 to 1023 at the address of `source`
// (its port ignored; the wildcard of `family` when null). The port, or nullopt (not root,
// or none free). Below 512 lie the well-known services' ports.
// The ports are taken in turn from a random first one, so a process takes a port it just
// closed again only after all the others: a connection reset a moment ago may still be
// ending at the peer, which then leaves a new SYN on the same pair unanswered, and that
// connect waits a second for its retransmission. The turn is shared by a process's threads;
// a forked child inherits it and starts elsewhere by its process id, so that children
// connecting at once do not all try the same ports first.
inline std::optional<uint16_t> bind_low_port(int fd, int family, const sockaddr* source) {
    constexpr unsigned kLow = 512, kCount = kReservedPortEnd - kLow;
    if (family != AF_INET && family != AF_INET6) return std::nullopt;
    if (source != nullptr && source->sa_family != family) return std::nullopt;
    static std::atomic<unsigned> turn = [] {
        uint16_t start = 0;
        if (getrandom(&start, sizeof start, GRND_NONBLOCK) != sizeof start) start = 0;
        return static_cast<unsigned>(start);
    }();
    const unsigned own = static_cast<unsigned>(getpid()) * 181u;
    for (unsigned i = 0; i < kCount; ++i) {
        const auto port = static_cast<uint16_t>(kLow + (turn.fetch_add(1) + own) % kCount);
        sockaddr_storage ss{};
        socklen_t len = 0;
        if (family == AF_INET) {
            auto* in = reinterpret_cast<sockaddr_in*>(&ss);
            if (source != nullptr) std::memcpy(in, source, sizeof *in);
            in->sin_family = AF_INET;
            in->sin_port = htons(port);
            len = sizeof *in;
        } else {
            auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
            if (source != nullptr) std::memcpy(in6, source, sizeof *in6);
            in6->sin6_family = AF_INET6;
            in6->sin6_port = htons(port);
            len = sizeof *in6;
        }
        if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0) return port;
        if (errno != EADDRINUSE) return std::nullopt;  // not root, or no such address family
    }
    return std::nullopt;
}

// bind_low_port for a UDP socket. It must not have SO_REUSEADDR: a datagram socket with it
// could share the port of a receiver and take that receiver's datagrams.
inline std::optional<uint16_t> bind_reserved_udp(int fd, int family, const sockaddr* source) {
    return bind_low_port(fd, family, source);
}

// net.ipv4.ip_unprivileged_port_start of this server's network namespace; nullopt when
// it cannot be read.
std::optional<unsigned> unprivileged_port_start();

// What a cluster without a key trusts, for the notices said at start.
std::string unkeyed_trust_text();

// The loud notice of a server whose own port setting lets users bind ports below 1024;
// empty when the setting is at 1024 or above or cannot be read.
std::string low_port_setting_text();

}  // namespace cs
