// The disk heartbeat's settings as the configuration gives them, and its judgement of a
// group's slots by tables: who counts as alive, dead, still dead or not yet decided.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "mdadmn.h"
#include "mdfunc_world.h"

namespace {

TEST(DiskHeartbeat, SettingsOutOfRangeAreReplaced) {
    const struct {
        const char* name;
        const char* interval_ms;
        const char* wait_s;
        const char* timeout_ms;
        PG_HD_CONFIG want;
    } cases[] = {
        {"in range", "1000", "300", "300000", {1, 300, 300}},
        {"milliseconds round up", "2500", "1", "1001", {3, 1, 2}},
        {"zero", "0", "0", "0", {3, 20, 90}},
        {"above the ranges", "181000", "301", "301000", {3, 20, 90}},
        {"at the upper ends", "180000", "300", "300000", {180, 300, 300}},
    };
    mdworld::make_world();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mdworld::use_conf(mdworld::conf(
            std::string("<mdagent><diskhb><timeout>") + c.wait_s + "</timeout></diskhb></mdagent>",
            "",
            std::string("<heartbeat><interval>") + c.interval_ms + "</interval><timeout>" +
                c.timeout_ms + "</timeout></heartbeat>"));
        PG_HD_CONFIG conf{};
        int code = 0;
        ASSERT_TRUE(TarvosGetHdDiskHBConf(&conf, &code)) << std::hex << code;
        mdadmn_hb_check_conf(&conf);
        EXPECT_EQ(conf.interval, c.want.interval);
        EXPECT_EQ(conf.wait, c.want.wait);
        EXPECT_EQ(conf.timeout, c.want.timeout);
    }
}

TEST(DiskHeartbeat, SlotGeometryBySectorSize) {
    MDADMN_HB_GEOMETRY g{};
    ASSERT_TRUE(mdadmn_hb_geometry(512, &g));
    EXPECT_EQ(g.start_offset, 0x105000);
    EXPECT_EQ(g.struct_size, 1024);
    EXPECT_EQ(g.alloc_size, 512);
    ASSERT_TRUE(mdadmn_hb_geometry(4096, &g));
    EXPECT_EQ(g.start_offset, 0x10a000);
    EXPECT_EQ(g.struct_size, 8192);
    EXPECT_EQ(g.alloc_size, 4096);
    for (const int other : {0, 1024, 2048, 8192}) EXPECT_FALSE(mdadmn_hb_geometry(other, &g));
}

TEST(DiskHeartbeat, ValidStatusWords) {
    for (const int s : {1, 2, 9, 0x10001, 0x10002, 0x20001, 0x30001})
        EXPECT_TRUE(DiskHBIsValidSatus(s)) << s;
    for (const int s : {0, 3, 0x10000, 0x20002, 0x30002, -1})
        EXPECT_FALSE(DiskHBIsValidSatus(s)) << s;
}

struct Slot {
    int32_t status, counter;
};

std::vector<unsigned char> reading(const MDADMN_HB_GEOMETRY& g, const std::vector<Slot>& slots) {
    std::vector<unsigned char> r(slots.size() * static_cast<size_t>(g.struct_size), 0);
    for (size_t i = 0; i < slots.size(); ++i) {
        std::memcpy(&r[i * g.struct_size], &slots[i].status, 4);
        std::memcpy(&r[i * g.struct_size + g.alloc_size], &slots[i].counter, 4);
    }
    return r;
}

TEST(DiskHeartbeat, Judgement) {
    // Slot 0 is a member whose counter always moves; slot 1 is the member under test.
    const struct {
        const char* name;
        Slot ref, cur;
        int32_t before;     // slot 1's result before the judgement
        int32_t published;  // slot 1's last published result
        bool within;
        int32_t want;
        bool complete;
    } cases[] = {
        {"counter moved", {9, 4}, {DISKHB_CURRENT_HOLD, 5}, 9, 9, true, DISKHB_CURRENT_HOLD, true},
        {"counter moved after being dead", {2, 4}, {1, 5}, 2, 2, true, 1, true},
        {"stopped, window passed", {9, 4}, {9, 4}, 9, 9, false, DISKHB_OFFLINE, true},
        {"stopped, within the window", {9, 4}, {9, 4}, 9, 9, true, 9, false},
        {"stopped, new word taken over", {9, 4}, {0x10002, 4}, 9, 9, true, 0x10002, false},
        {"dead stays dead in the window", {9, 4}, {9, 4}, 2, 2, true, DISKHB_OFFLINE, true},
        {"dead ignores a word without beats", {2, 4}, {1, 4}, 2, 2, true, DISKHB_OFFLINE, true},
        // Slot 0's result 0: nothing was published yet, so a 2 there is no verdict.
        {"nothing published yet", {9, 4}, {9, 4}, 2, 2, true, 2, false},
    };
    MDADMN_HB_GEOMETRY g{};
    ASSERT_TRUE(mdadmn_hb_geometry(512, &g));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto ref = reading(g, {{1, 10}, c.ref});
        const auto cur = reading(g, {{1, 11}, c.cur});
        int32_t result[2] = {1, c.before};
        const bool none_yet = std::string(c.name) == "nothing published yet";
        const int32_t previous[2] = {none_yet ? 0 : 1, c.published};
        const BOOL complete =
            mdadmn_hb_judge("hd1", &g, 2, ref.data(), cur.data(), result, previous, c.within);
        EXPECT_EQ(result[0], 1);
        EXPECT_EQ(result[1], c.want);
        EXPECT_EQ(complete == TRUE, c.complete);
    }
}

}  // namespace
