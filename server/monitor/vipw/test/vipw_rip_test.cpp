// The route messages byte for byte as a router reads them, and the settings' lists.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "vipw_rip.h"

namespace {

std::vector<uint8_t> built(const char* protocol, int command, const char* vip, const char* nexthop,
                           int metric) {
    uint8_t buf[kRipBufSize];
    std::memset(buf, 0xee, sizeof buf);
    const int len =
        vipw_build_msg(buf, vipw_find_protocol(protocol), command, vip, nexthop, metric);
    EXPECT_EQ(len, 24) << protocol;
    for (size_t i = kRipMsgLen; i < sizeof buf; ++i) EXPECT_EQ(buf[i], 0) << protocol << " " << i;
    return {buf, buf + kRipMsgLen};
}

TEST(VipwRip, MessagesCarryTheHostRouteInNetworkOrder) {
    const struct {
        const char* name;
        const char* protocol;
        const char* vip;
        const char* nexthop;
        int metric;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"version 2: host mask and next hop",
         "RIPver2",
         "198.18.1.105/24",
         "198.18.1.1",
         1,
         {2, 2, 0, 0, 0, 2, 0, 0, 198, 18, 1, 105, 255, 255, 255, 255, 198, 18, 1, 1, 0, 0, 0, 1}},
        {"version 1: no mask, no next hop",
         "RIPver1",
         "198.18.1.105",
         "198.18.1.1",
         3,
         {2, 1, 0, 0, 0, 2, 0, 0, 198, 18, 1, 105, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3}},
        {"withdrawal", "RIPver2", "198.18.1.105", "0.0.0.0", 16, {2,   2,   0,   0,   0, 2,
                                                                  0,   0,   198, 18,  1, 105,
                                                                  255, 255, 255, 255, 0, 0,
                                                                  0,   0,   0,   0,   0, 16}},
        {"unparsable texts leave zeros", "RIPver2", "vip", "next", 1, {2,   2,   0,   0,   0, 2,
                                                                       0,   0,   0,   0,   0, 0,
                                                                       255, 255, 255, 255, 0, 0,
                                                                       0,   0,   0,   0,   0, 1}},
        {"RIPng: prefix 128, one-byte metric",
         "RIPngver1",
         "2001:db8::5/64",
         "",
         0x102,
         {2, 1, 0, 0, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 128, 2}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(built(c.protocol, 2, c.vip, c.nexthop, c.metric), c.bytes) << c.name;
}

TEST(VipwRip, ProtocolNamesMatchExactly) {
    EXPECT_EQ(vipw_find_protocol("RIPver1"), 0);
    EXPECT_EQ(vipw_find_protocol("RIPngver3"), 4);
    for (const char* name :
         {"ripver2", "RIPver2 ", " RIPver2", "RIP", "", "RIPver2RIPver2RIPver2RIPver2RIPver2"})
        EXPECT_EQ(vipw_find_protocol(name), -1) << name;
}

TEST(VipwRip, ListsEndAtTheirFirstEmptyItem) {
    const struct {
        const char* value;
        std::vector<std::string> items;
    } cases[] = {
        {"520", {"520"}},
        {"520,521", {"520", "521"}},
        {"520,,521", {"520"}},
        {",520", {}},
        {"", {}},
        {"RIPver2, RIPngver1", {"RIPver2", " RIPngver1"}},
        {"RIPver2,", {"RIPver2"}},
    };
    for (const auto& c : cases) EXPECT_EQ(vipw_split_list(c.value), c.items) << c.value;
}

}  // namespace
