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
    // The receiver's clock, a few seconds either side of the datagram's sendtime, from the
    // input's last byte (the seeds' layout stays as it was).
    const int skew = in.empty() ? 0 : static_cast<int8_t>(in.back()) / 16;
    lanhb_received got{};
    const size_t expect = lanhb_packet_len(maxnode);
    if (lanhb_packet_check(in, expect, &got) == LanhbGate::ok) {
        // The keyed check that follows with a cluster key, after a heartbeat or before one.
        static const uint8_t key[] = {'f', 'u', 'z', 'z'};
        lanhb_sendclock last{(skew & 1) != 0, 0};
        const int32_t now = static_cast<int32_t>(static_cast<uint32_t>(got.sendtime) + skew);
        lanhb_packet_authenticate(in.first(expect), key, now, lanhb_time_window(6000), &last);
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
