// Reads no more of a trap than the checks before its hand-over need: a forged datagram is
// refused before any decoder sees it. Lengths in the long form are taken up to four bytes;
// every element must end inside the one that holds it.
#include "snmpmgr_community.h"

#include <cstddef>

namespace {

struct Element {
    uint8_t tag;
    std::span<const uint8_t> body;
    std::span<const uint8_t> rest;  // what follows the element inside its holder
};

std::optional<Element> take(std::span<const uint8_t> in) {
    if (in.size() < 2) return std::nullopt;
    const uint8_t tag = in[0];
    std::size_t at = 2;
    std::size_t len = in[1];
    if ((len & 0x80) != 0) {
        const std::size_t n = len & 0x7f;
        if (n == 0 || n > 4 || in.size() < 2 + n) return std::nullopt;
        len = 0;
        for (std::size_t i = 0; i < n; ++i) len = (len << 8) | in[2 + i];
        at = 2 + n;
    }
    if (len > in.size() - at) return std::nullopt;
    return Element{tag, in.subspan(at, len), in.subspan(at + len)};
}

}  // namespace

std::optional<std::span<const uint8_t>> snmpmgr_community(std::span<const uint8_t> datagram) {
    const auto message = take(datagram);
    if (!message || message->tag != 0x30) return std::nullopt;
    const auto version = take(message->body);
    if (!version || version->tag != 0x02) return std::nullopt;
    const auto community = take(version->rest);
    if (!community || community->tag != 0x04) return std::nullopt;
    return community->body;
}
