// The LAN heartbeat datagram as the receive thread checks it (size against the expected
// length for a fuzzed number of server slots, magic, fields, the keyed check), and the
// source address rules the thread applies next, with a configured address text taken from
// the input.
#include <netinet/in.h>

#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "lanhb_packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::span<const uint8_t> in(data, size);
    const int maxnode = fuzz::take_byte(in) % 65;
    lanhb_received got{};
    const size_t expect = lanhb_packet_len(maxnode);
    if (lanhb_packet_check(in, expect, &got) == LanhbGate::ok) {
        // The keyed check that follows with a cluster key, against a last sendtime of 0.
        static const uint8_t key[] = {'f', 'u', 'z', 'z'};
        lanhb_sendclock last{true, 0};
        lanhb_packet_authenticate(in.first(expect), key, &last);
    }

    // The configured text is what follows the datagram's header, cut at a zero byte.
    if (in.size() <= sizeof(lanhb_packet) + 16) return 0;
    const auto rest = in.subspan(sizeof(lanhb_packet));
    const std::string configured(
        reinterpret_cast<const char*>(rest.data() + 16),
        strnlen(reinterpret_cast<const char*>(rest.data() + 16), rest.size() - 16));
    in_addr v4{};
    std::memcpy(&v4, rest.data(), sizeof v4);
    in6_addr v6{};
    std::memcpy(&v6, rest.data(), sizeof v6);
    bool family_error = false;
    lanhb_addr_match_v4(configured.c_str(), v4, &family_error);
    lanhb_addr_match_v6(configured.c_str(), v6);
    return 0;
}
