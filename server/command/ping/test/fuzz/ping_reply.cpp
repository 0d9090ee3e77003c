// Datagrams on moxping's sockets as its reply reader takes them: raw ICMP (IP header
// first), ICMP datagram socket and ICMPv6, from a target's address or another one. The
// first byte picks the socket kind and the source, the next two the last sequence sent.
#include <arpa/inet.h>

#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "ping.h"

namespace {

moxping::Target target(int family, const char* text) {
    moxping::Target t;
    t.text = text;
    t.addr.ss_family = static_cast<sa_family_t>(family);
    if (family == AF_INET) {
        inet_pton(AF_INET, text, &reinterpret_cast<sockaddr_in&>(t.addr).sin_addr);
        t.addr_len = sizeof(sockaddr_in);
    } else {
        inet_pton(AF_INET6, text, &reinterpret_cast<sockaddr_in6&>(t.addr).sin6_addr);
        t.addr_len = sizeof(sockaddr_in6);
    }
    return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::vector<moxping::Target> targets = {
        target(AF_INET, "198.18.0.1"), target(AF_INET, "198.18.0.2"), target(AF_INET6, "fd00::1")};
    std::span<const uint8_t> in(data, size);
    const uint8_t pick = fuzz::take_byte(in);
    const int last_seq = fuzz::take_byte(in) << 8 | fuzz::take_byte(in);
    moxping::ReplyFilter filter{};
    switch (pick % 3) {
        case 0:
            filter = {AF_INET, true, 0x1234, last_seq};
            break;
        case 1:
            filter = {AF_INET, false, 0x1234, last_seq};
            break;
        default:
            filter = {AF_INET6, false, 0x1234, last_seq};
            break;
    }
    // The source: one of the targets, or (pick / 3 beyond them) an address of no target.
    sockaddr_storage from{};
    const size_t which = (pick / 3) % (targets.size() + 1);
    if (which < targets.size())
        from = targets[which].addr;
    else
        from.ss_family = static_cast<sa_family_t>(filter.family);
    uint16_t seq = 0;
    ssize_t len = 0;
    moxping::match_reply(in, from, filter, targets, seq, len);
    return 0;
}
