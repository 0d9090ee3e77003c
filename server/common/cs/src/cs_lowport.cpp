// Reserved source ports for the datagrams of a cluster without a key.
#include "cs_lowport.h"

#include <netinet/in.h>
#include <sys/random.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>

namespace cs {

std::optional<uint16_t> bind_reserved_udp(int fd, int family, const sockaddr* source) {
    // Below 512 lie the well-known services' ports.
    constexpr unsigned kLow = 512, kCount = kReservedPortEnd - kLow;
    if (family != AF_INET && family != AF_INET6) return std::nullopt;
    if (source != nullptr && source->sa_family != family) return std::nullopt;
    uint16_t start = 0;
    if (getrandom(&start, sizeof start, GRND_NONBLOCK) != sizeof start) start = 0;
    for (unsigned i = 0; i < kCount; ++i) {
        const auto port = static_cast<uint16_t>(kLow + (start + i) % kCount);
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
        if (errno != EADDRINUSE) return std::nullopt;
    }
    return std::nullopt;
}

std::optional<unsigned> unprivileged_port_start() {
    std::ifstream f("/proc/sys/net/ipv4/ip_unprivileged_port_start");
    std::string text;
    if (!(f >> text)) return std::nullopt;
    unsigned v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return v;
}

std::string unkeyed_trust_text() {
    return "the cluster runs without a key (no cluster/heartbeat/keyfile): every server takes "
           "heartbeats, alerts and requests from any program that holds a port below 1024 on a "
           "server's address, and from any host that can send from such an address; name a "
           "cluster key file on every server to have them proven";
}

std::string low_port_setting_text() {
    const std::optional<unsigned> start = unprivileged_port_start();
    if (!start || *start >= kReservedPortEnd) return {};
    return "net.ipv4.ip_unprivileged_port_start is " + std::to_string(*start) +
           " on this server: any user here can bind ports " + std::to_string(*start) +
           " to 1023 and so speak for this server to the others of a cluster without a key; "
           "set it to 1024 or name a cluster key file";
}

}  // namespace cs
