// The header gate as every receiver applies it: one table of headers, each judged by the
// server's rule and by the clients' rule.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "trans_wire.h"

namespace {

const char kOwn[TRANS_VERSION_LEN] = "1.0";

struct Case {
    const char* name;
    std::string magic;    // the 8 bytes of the field (shorter: zero-padded)
    std::string version;  // the 16 bytes of the field (shorter: zero-padded)
    uint32_t size;
    TransMagic server_magic;
    bool server_accepts;
    bool server_warns;
    TransMagic client_magic;
    bool client_accepts;
    bool client_warns;
};

using M = TransMagic;
const std::string v1 = "1.0";
const std::string v1_tail = std::string("1.0\0x", 5);  // same text, other bytes behind it

const Case kCases[] = {
    {"plain", "trnsv", v1, 0, M::Plain, true, false, M::Plain, true, false},
    {"extended", "l_trnsv", v1, 10, M::Extended, true, false, M::Extended, true, false},
    {"windows_skips_version", "w_trnsv", "9.9", 0, M::Windows, true, false, M::Windows, true,
     false},
    {"size_at_cap", "trnsv", v1, TRANS_MAX_PAYLOAD, M::Plain, true, false, M::Plain, true, false},
    {"size_over_cap", "trnsv", v1, TRANS_MAX_PAYLOAD + 1, M::Plain, false, false, M::Plain, false,
     false},
    {"size_huge", "l_trnsv", v1, 0xffffffffu, M::Extended, false, false, M::Extended, false, false},
    {"other_version_warns", "trnsv", "2.0", 0, M::Plain, true, true, M::Plain, true, true},
    {"version_bytes_behind_text", "trnsv", v1_tail, 0, M::Plain, true, true, M::Plain, true, false},
    {"unknown_word", "abc", v1, 0, M::Unknown, false, false, M::Unknown, false, false},
    {"empty_field", "", v1, 0, M::Unknown, false, false, M::Unknown, false, false},
    {"eight_bytes_from_trnsv", "trnsvXYZ", v1, 0, M::Unknown, false, false, M::Unknown, false,
     false},
    // The server reads seven characters: an eighth byte behind a seven-letter word is
    // its terminator there, a different word for the clients.
    {"eighth_byte_behind_extended", "l_trnsvX", v1, 0, M::Extended, true, false, M::Unknown, false,
     false},
    {"eighth_byte_behind_windows", "w_trnsv!", v1, 0, M::Windows, true, false, M::Unknown, false,
     false},
    {"bytes_behind_nul", std::string("trnsv\0zz", 8), v1, 0, M::Plain, true, false, M::Plain, true,
     false},
    {"prefix_of_a_word", "trns", v1, 0, M::Unknown, false, false, M::Unknown, false, false},
    {"case_differs", "TRNSV", v1, 0, M::Unknown, false, false, M::Unknown, false, false},
};

TRANS_PACKET_HEADER_INFO header_of(const Case& c) {
    TRANS_PACKET_HEADER_INFO h{};
    std::memcpy(h.magicwd, c.magic.data(), std::min(c.magic.size(), sizeof h.magicwd));
    std::memcpy(h.version, c.version.data(), std::min(c.version.size(), sizeof h.version));
    h.size = c.size;
    return h;
}

TEST(TransWire, HeaderGateByServerAndClientRule) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const TRANS_PACKET_HEADER_INFO h = header_of(c);
        const TransHeaderVerdict s = trans_check_header(h, kOwn, kTransServerRule);
        EXPECT_EQ(s.magic, c.server_magic);
        EXPECT_EQ(s.accepted(), c.server_accepts);
        EXPECT_EQ(s.version_differs, c.server_warns);
        const TransHeaderVerdict k = trans_check_header(h, kOwn, kTransClientRule);
        EXPECT_EQ(k.magic, c.client_magic);
        EXPECT_EQ(k.accepted(), c.client_accepts);
        EXPECT_EQ(k.version_differs, c.client_warns);
        // The word the log lines print: seven characters for the server, eight for a client.
        EXPECT_EQ(std::string(s.word), c.magic.substr(0, 7).c_str());
        EXPECT_EQ(std::string(k.word), c.magic.substr(0, 8).c_str());
    }
}

}  // namespace
