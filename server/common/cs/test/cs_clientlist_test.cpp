// The client address list: each entry's IPv4 and IPv4-mapped forms against clients.
#include <gtest/gtest.h>

#include "cs_clientlist.h"

namespace {

TEST(ClientList, EntriesAndTheirMappedForms) {
    struct Case {
        const char* entry;
        const char* client;
        bool match;
    };
    const Case cases[] = {
        {"10.0.0.0/8", "10.200.1.1", true},
        {"10.0.0.0/8", "11.0.0.1", false},
        {"10.0.0.0/8", "::ffff:10.9.9.9", true},
        {"192.168.1.0/255.255.255.0", "192.168.1.77", true},
        {"192.168.1.0/255.255.255.0", "::ffff:192.168.1.77", false},
        {"192.168.1.1/32", "192.168.1.2", false},
        {"192.168.1.1/32", "::ffff:192.168.1.1", false},
        {"192.168.1.1/31", "::ffff:192.168.1.0", true},
        {"0.0.0.0", "203.0.113.9", true},
        {"0.0.0.0/0", "::ffff:203.0.113.9", false},
        {"::ffff:192.168.1.5", "192.168.1.5", true},
        {"::ffff:192.168.1.5", "::ffff:192.168.1.5", true},
        {"2001:db8::/32", "2001:db8:1::1", true},
        {"2001:db8::/32", "2001:db9::1", false},
        {"198.18.1.0/24", "198.18.1.110", true},
        {"bogus", "198.18.1.110", false},
    };
    for (const Case& c : cases) {
        // Each list holds one entry, so a match can come from nowhere else. "bogus" has to parse
        // into a list that does not match its client.
        cs::ClientList l = cs::parse_client_list({c.entry});
        EXPECT_EQ(cs::client_list_match_text(l, c.client), c.match)
            << c.entry << " vs " << c.client;
    }
}

TEST(ClientList, Masks) {
    struct Case {
        // The size is in bytes, so the longest prefix is 8 times that: 33 bits for 4 bytes and 129
        // for 16 are refused with -1.
        int prefix, size, rv;
        std::vector<uint8_t> mask;
    };
    // 9 bits are one full byte and the top bit of the next, 0x80; 104 bits are 13 full bytes.
    const Case cases[] = {
        {0, 4, 0, {0, 0, 0, 0}},
        {9, 4, 0, {0xFF, 0x80, 0, 0}},
        {32, 4, 0, {0xFF, 0xFF, 0xFF, 0xFF}},
        {33, 4, -1, {}},
        {104,
         16,
         0,
         {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0}},
        {129, 16, -1, {}},
    };
    for (const Case& c : cases) {
        uint8_t out[16] = {};
        EXPECT_EQ(cs::mask_ntom(c.prefix, out, c.size), c.rv) << c.prefix;
        if (c.rv == 0) {
            EXPECT_EQ(std::vector<uint8_t>(out, out + c.size), c.mask) << c.prefix;
        }
    }
}

}  // namespace
