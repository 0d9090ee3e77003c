// The start state a CP is given after a (re)boot, and the sync bits the driver is given,
// by tables of what a crash or an orderly stop leaves behind.
#include <gtest/gtest.h>

#include <string>

#include "mdadmn.h"

namespace {

// The six flags are given in this order both before and after the start, so a row reads left to
// right as abnormal, shutdown, active, diff, disk_error, isolate.
struct Flags {
    int abnormal, shutdown, active, diff, disk_error, isolate;
};

// One row feeds the before flags and the input to the rules and names the flags expected
// afterwards. The input's five values are positional, so In{0, 1, 0, 1, 0} is lastupdate 0, sync
// mode 1, no difference option, both-down kept, not hybrid.
struct StartCase {
    const char* name;
    Flags before;
    MDADMN_START_INPUT in;
    Flags after;  // random 1 and mount 0 always
};

// A shutdown flag still at 1 marks the crash: each row that starts with it ends with abnormal 1,
// while the orderly stop, where it is 0, stays at 0. The active and disk error flags end at 0 in
// every row. A difference flag of 1 becomes 2 only after a crash with sync mode 1, lastupdate 0,
// no disk error and no difference option.
TEST(StartState, Rules) {
    using In = MDADMN_START_INPUT;
    // lastupdate, sync mode, difference option, both-down option, hybrid
    const StartCase cases[] = {
        {"orderly stop of an idle mirror",
         {0, 0, 0, 1, 0, 0},
         In{0, 1, 0, 0, 0},
         {0, 0, 0, 1, 0, 0}},
        {"crash while active, both-down kept",
         {0, 1, 1, 0, 0, 0},
         In{0, 1, 0, 1, 0},
         {1, 1, 0, 0, 0, 0}},
        {"crash while active, no both-down",
         {0, 1, 1, 0, 0, 0},
         In{0, 1, 0, 0, 0},
         {1, 0, 0, 0, 0, 0}},
        {"hybrid disk never keeps the shutdown flag",
         {0, 1, 1, 0, 0, 0},
         In{0, 1, 0, 1, 1},
         {1, 0, 0, 0, 0, 0}},
        {"difference kept for the next copy",
         {0, 1, 0, 1, 0, 0},
         In{0, 1, 0, 0, 0},
         {1, 0, 0, 2, 0, 0}},
        {"difference dropped by the option",
         {0, 1, 0, 1, 0, 0},
         In{0, 1, 1, 0, 0},
         {1, 0, 0, 0, 0, 0}},
        {"difference dropped after writes",
         {0, 1, 0, 1, 0, 0},
         In{99, 1, 0, 0, 0},
         {1, 0, 0, 0, 0, 0}},
        {"difference dropped after a disk error",
         {0, 1, 0, 1, 1, 0},
         In{0, 1, 0, 0, 0},
         {1, 0, 0, 0, 0, 0}},
        {"sync mode 0: an active mirror drops it",
         {0, 1, 2, 1, 0, 0},
         In{0, 0, 0, 0, 0},
         {1, 0, 0, 0, 0, 0}},
        {"sync mode 0, idle: kept as it is",
         {0, 1, 0, 1, 0, 0},
         In{0, 0, 0, 0, 0},
         {1, 0, 0, 1, 0, 0}},
        {"sync mode unknown, idle", {0, 1, 0, 1, 0, 0}, In{0, -1, 0, 0, 0}, {1, 0, 0, 1, 0, 0}},
        {"abnormal shutdown stays", {1, 0, 0, 0, 0, 0}, In{0, 1, 0, 0, 0}, {1, 0, 0, 0, 0, 0}},
        {"isolated becomes isolated at start",
         {0, 0, 0, 0, 0, 1},
         In{0, -1, 1, 0, 0},
         {0, 0, 0, 0, 0, 2}},
        {"isolated at start stays", {0, 0, 0, 0, 0, 2}, In{0, -1, 1, 0, 0}, {0, 0, 0, 0, 0, 2}},
    };
    for (const StartCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Zeroing the record first means randomFlag starts at 0, so the 1 expected below can only
        // come from the rules.
        PG_CP_FLAG_INFO cp{};
        cp.isAbnormalShutdown = c.before.abnormal;
        cp.shutdownFlag = c.before.shutdown;
        cp.isActive = c.before.active;
        cp.isDiffEnable = c.before.diff;
        cp.isDiskError = c.before.disk_error;
        cp.isIsolate = c.before.isolate;
        // Mount and init both start at 1 so that the two outcomes differ: the rules must clear the
        // mount flag and must leave the init flag as it was.
        cp.mountFlag = 1;
        cp.isInit = 1;
        mdadmn_apply_start_rules(&cp, &c.in);
        EXPECT_EQ(cp.isAbnormalShutdown, c.after.abnormal);
        EXPECT_EQ(cp.shutdownFlag, c.after.shutdown);
        EXPECT_EQ(cp.isActive, c.after.active);
        EXPECT_EQ(cp.isDiffEnable, c.after.diff);
        EXPECT_EQ(cp.isDiskError, c.after.disk_error);
        EXPECT_EQ(cp.isIsolate, c.after.isolate);
        EXPECT_EQ(cp.randomFlag, 1);
        EXPECT_EQ(cp.mountFlag, 0);
        EXPECT_EQ(cp.isInit, 1) << "the start state never touches the init flag";
    }
}

// Each condition owns one bit: switch not 1 gives 1, isolation on either side gives 2, peer active
// equal to 3 gives 4.
TEST(StartState, SyncBits) {
    struct Case {
        int sync_switch, local_isolate, peer_isolate, peer_active, bits;
    };
    // In the last row the switch is 0 (1), both sides are isolated (2, counted once) and the peer
    // is at 3 (4), which makes 7.
    const Case cases[] = {
        {1, 0, 0, 0, 0},  // synchronising, nothing isolated
        {0, 0, 0, 0, 1},  // switch off: bit 0
        {2, 0, 0, 0, 1},  // anything but 1 is off
        {1, 2, 0, 0, 2},  // isolated here
        {1, 0, 1, 0, 2},  // isolated on the peer
        {1, 0, 0, 3, 4},  // the peer forced active
        {1, 0, 0, 1, 0},  // an ordinary active peer sets nothing
        {0, 1, 1, 3, 7},
    };
    for (const Case& c : cases)
        EXPECT_EQ(
            mdadmn_compose_sync_flag(c.sync_switch, c.local_isolate, c.peer_isolate, c.peer_active),
            c.bits)
            << c.sync_switch << c.local_isolate << c.peer_isolate << c.peer_active;
}

}  // namespace
