// Peer allow-list. IPv4 addresses are kept in their IPv4-mapped IPv6 form so that peers of
// an IPv6 listening socket and of an IPv4 one compare alike.
#include "asv_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <charconv>
#include <cstring>

namespace {

void mapped_v4(const in_addr& a, uint8_t out[16]) {
    std::memset(out, 0, 16);
    out[10] = out[11] = 0xff;
    std::memcpy(out + 12, &a, 4);
}

bool matches(const uint8_t* net, int prefix, const uint8_t* addr) {
    int full = prefix / 8;
    if (std::memcmp(net, addr, static_cast<size_t>(full)) != 0) return false;
    int rest = prefix % 8;
    if (rest == 0) return true;
    auto mask = static_cast<uint8_t>(0xff << (8 - rest));
    return (net[full] & mask) == (addr[full] & mask);
}

}  // namespace

void AllowList::add_loopback() {
    add("127.0.0.0/8");
    add("::1");
}

bool AllowList::add(std::string_view text) {
    std::string addr(text);
    int prefix = -1;
    if (auto slash = addr.find('/'); slash != std::string::npos) {
        std::string_view bits = std::string_view(addr).substr(slash + 1);
        int value = 0;
        auto [end, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), value);
        if (ec != std::errc() || end != bits.data() + bits.size() || bits.empty()) return false;
        prefix = value;
        addr.resize(slash);
    }
    Net n{};
    in_addr v4{};
    in6_addr v6{};
    if (inet_pton(AF_INET, addr.c_str(), &v4) == 1) {
        if (prefix > 32) return false;
        mapped_v4(v4, n.addr);
        n.prefix = 96 + (prefix < 0 ? 32 : prefix);
    } else if (inet_pton(AF_INET6, addr.c_str(), &v6) == 1) {
        if (prefix > 128) return false;
        std::memcpy(n.addr, &v6, 16);
        n.prefix = prefix < 0 ? 128 : prefix;
    } else {
        return false;
    }
    nets_.push_back(n);
    return true;
}

std::vector<std::string> AllowList::add_list(std::string_view list) {
    std::vector<std::string> refused;
    size_t i = 0;
    while (i < list.size()) {
        size_t j = list.find_first_of(" \t,", i);
        if (j == std::string_view::npos) j = list.size();
        if (j > i && !add(list.substr(i, j - i))) refused.emplace_back(list.substr(i, j - i));
        i = j + 1;
    }
    return refused;
}

bool AllowList::allows(const sockaddr* sa) const {
    uint8_t addr[16];
    if (sa->sa_family == AF_INET)
        mapped_v4(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, addr);
    else if (sa->sa_family == AF_INET6)
        std::memcpy(addr, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
    else
        return false;
    for (const Net& n : nets_)
        if (matches(n.addr, n.prefix, addr)) return true;
    return false;
}
