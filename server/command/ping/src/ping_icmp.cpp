// Echo requests and replies over ICMP and ICMPv6.
//
// As root a raw socket is used and the identifier is our process id; otherwise the ICMP
// datagram socket, whose identifier the kernel assigns (read back with getsockname) and
// whose replies it already filters. Either way a reply counts only when its type, its
// identifier, a sequence number we sent and its source (one of our targets) all match:
// a raw socket sees every ICMP packet of the host, including other pings' replies.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>

#include "ping.h"

namespace moxping {
namespace {

using Clock = std::chrono::steady_clock;

struct EchoHeader {
    uint8_t type;
    uint8_t code;
    uint16_t checksum;
    uint16_t id;   // network byte order on the wire
    uint16_t seq;  // network byte order on the wire
};
static_assert(sizeof(EchoHeader) == 8);

constexpr size_t payload_size = 56;

class Socket {
  public:
    explicit Socket(int family) : family_(family) {}
    Socket(Socket&& o) noexcept : family_(o.family_), fd_(o.fd_), raw_(o.raw_), id_(o.id_) {
        o.fd_ = -1;
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket() {
        if (fd_ >= 0) close(fd_);
    }

    bool open() {
        int proto = family_ == AF_INET ? int{IPPROTO_ICMP} : int{IPPROTO_ICMPV6};
        fd_ = socket(family_, SOCK_RAW | SOCK_CLOEXEC, proto);
        if (fd_ >= 0) {
            raw_ = true;
            id_ = static_cast<uint16_t>(getpid());
            return true;
        }
        fd_ = socket(family_, SOCK_DGRAM | SOCK_CLOEXEC, proto);
        if (fd_ < 0) return false;
        sockaddr_storage any{};
        any.ss_family = static_cast<sa_family_t>(family_);
        socklen_t len = family_ == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
        if (bind(fd_, reinterpret_cast<sockaddr*>(&any), len) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&any), &len) != 0)
            return false;
        // The datagram socket's "port" is the echo identifier the kernel puts in.
        id_ = ntohs(family_ == AF_INET ? reinterpret_cast<sockaddr_in*>(&any)->sin_port
                                       : reinterpret_cast<sockaddr_in6*>(&any)->sin6_port);
        return true;
    }

    int family() const { return family_; }
    int fd() const { return fd_; }
    bool raw() const { return raw_; }
    uint16_t id() const { return id_; }

  private:
    int family_;
    int fd_ = -1;
    bool raw_ = false;
    uint16_t id_ = 0;
};

uint16_t checksum(std::span<const uint8_t> bytes) {
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) sum += (bytes[i] << 8) | bytes[i + 1];
    if (bytes.size() % 2) sum += bytes.back() << 8;
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return htons(static_cast<uint16_t>(~sum));
}

void send_echo(const Socket& sock, const Target& target, uint16_t seq) {
    std::array<uint8_t, sizeof(EchoHeader) + payload_size> packet{};
    EchoHeader h{};
    h.type = sock.family() == AF_INET ? ICMP_ECHO : ICMP6_ECHO_REQUEST;
    h.id = htons(sock.id());
    h.seq = htons(seq);
    std::memcpy(packet.data(), &h, sizeof h);
    for (size_t i = sizeof h; i < packet.size(); ++i) packet[i] = static_cast<uint8_t>(i);
    // The kernel sums ICMPv6 itself (it needs the pseudo header); ICMP is ours to sum.
    if (sock.family() == AF_INET) {
        h.checksum = checksum(packet);
        std::memcpy(packet.data(), &h, sizeof h);
    }
    // An unreachable network is only a silent round for this target.
    (void)sendto(sock.fd(), packet.data(), packet.size(), 0,
                 reinterpret_cast<const sockaddr*>(&target.addr), target.addr_len);
}

bool same_source(const Target& target, const sockaddr_storage& from) {
    if (target.addr.ss_family != from.ss_family) return false;
    if (from.ss_family == AF_INET)
        return reinterpret_cast<const sockaddr_in&>(target.addr).sin_addr.s_addr ==
               reinterpret_cast<const sockaddr_in&>(from).sin_addr.s_addr;
    return std::memcmp(&reinterpret_cast<const sockaddr_in6&>(target.addr).sin6_addr,
                       &reinterpret_cast<const sockaddr_in6&>(from).sin6_addr,
                       sizeof(in6_addr)) == 0;
}

// Reads one datagram; the target it answers, with its sequence, or nothing.
const Target* read_reply(const Socket& sock, const std::vector<Target>& targets, int last_seq,
                         uint16_t& seq, ssize_t& icmp_len) {
    std::array<uint8_t, 4096> buf;
    sockaddr_storage from{};
    socklen_t from_len = sizeof from;
    ssize_t n = recvfrom(sock.fd(), buf.data(), buf.size(), MSG_DONTWAIT,
                         reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n <= 0) return nullptr;
    // A raw ICMP (not ICMPv6) socket hands us the IP header too.
    const ReplyFilter filter{sock.family(), sock.raw() && sock.family() == AF_INET, sock.id(),
                             last_seq};
    return match_reply(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)), from, filter,
                       targets, seq, icmp_len);
}

}  // namespace

const Target* match_reply(std::span<const uint8_t> datagram, const sockaddr_storage& from,
                          const ReplyFilter& filter, const std::vector<Target>& targets,
                          uint16_t& seq, ssize_t& icmp_len) {
    std::span<const uint8_t> icmp = datagram;
    if (filter.ip_header) {
        if (icmp.empty()) return nullptr;
        size_t ihl = static_cast<size_t>(icmp[0] & 0x0f) * 4;
        if (ihl < sizeof(iphdr) || ihl > icmp.size()) return nullptr;
        icmp = icmp.subspan(ihl);
    }
    if (icmp.size() < sizeof(EchoHeader)) return nullptr;
    EchoHeader h;
    std::memcpy(&h, icmp.data(), sizeof h);
    uint8_t reply = filter.family == AF_INET ? ICMP_ECHOREPLY : ICMP6_ECHO_REPLY;
    seq = ntohs(h.seq);
    if (h.type != reply || ntohs(h.id) != filter.id || seq < 1 || seq > filter.last_seq)
        return nullptr;
    for (const auto& t : targets)
        if (same_source(t, from)) {
            icmp_len = static_cast<ssize_t>(icmp.size());
            return &t;
        }
    return nullptr;
}

std::optional<Target> resolve_target(const std::string& text) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_RAW;
    addrinfo* found = nullptr;
    if (getaddrinfo(text.c_str(), nullptr, &hints, &found) != 0 || found == nullptr)
        return std::nullopt;
    Target t;
    t.text = text;
    for (addrinfo* ai = found; ai; ai = ai->ai_next) {
        if ((ai->ai_family == AF_INET || ai->ai_family == AF_INET6) &&
            ai->ai_addrlen <= sizeof t.addr) {
            std::memcpy(&t.addr, ai->ai_addr, ai->ai_addrlen);
            t.addr_len = ai->ai_addrlen;
            break;
        }
    }
    freeaddrinfo(found);
    if (t.addr_len == 0) return std::nullopt;
    return t;
}

int ping_targets(const std::vector<Target>& targets, int rounds) {
    std::vector<Socket> sockets;
    for (int family : {AF_INET, AF_INET6}) {
        bool needed = false;
        for (const auto& t : targets) needed |= t.addr.ss_family == family;
        if (!needed) continue;
        Socket s(family);
        if (!s.open()) {
            std::fprintf(stderr, "moxping: cannot open an %s socket: %s\n",
                         family == AF_INET ? "ICMP" : "ICMPv6", std::strerror(errno));
            return exit_no_verdict;
        }
        sockets.push_back(std::move(s));
    }
    std::vector<Clock::time_point> sent(static_cast<size_t>(std::min(rounds, 65535)) + 1);
    for (int round = 1; round <= rounds; ++round) {
        // Sequence numbers are 16 bits wide; a very long run reuses them.
        uint16_t seq = static_cast<uint16_t>((round - 1) % 65535 + 1);
        int last_seq = round > 65535 ? 65535 : round;
        auto start = Clock::now();
        sent[static_cast<size_t>(seq)] = start;
        for (const auto& t : targets)
            for (const auto& s : sockets)
                if (s.family() == t.addr.ss_family) send_echo(s, t, seq);
        auto deadline = start + std::chrono::seconds(1);
        for (auto now = Clock::now(); now < deadline; now = Clock::now()) {
            std::vector<pollfd> fds;
            for (const auto& s : sockets) fds.push_back({s.fd(), POLLIN, 0});
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
            if (poll(fds.data(), fds.size(), static_cast<int>(left)) <= 0) continue;
            for (size_t i = 0; i < fds.size(); ++i) {
                if (!(fds[i].revents & POLLIN)) continue;
                uint16_t got_seq = 0;
                ssize_t len = 0;
                const Target* t = read_reply(sockets[i], targets, last_seq, got_seq, len);
                if (!t) continue;
                std::chrono::duration<double, std::milli> rtt = Clock::now() - sent[got_seq];
                std::printf("%zd bytes from %s: icmp_seq=%u time=%.3f ms\n", len, t->text.c_str(),
                            got_seq, rtt.count());
                return exit_answered;
            }
        }
    }
    return exit_silent;
}

}  // namespace moxping
