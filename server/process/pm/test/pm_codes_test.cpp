// Action codes and the control daemon's stop wait.
#include <gtest/gtest.h>

#include <climits>

#include "pm.h"

namespace {

// Tables of worked cases pin down functions that depend only on their arguments: the stop wait
// computed from heartbeat timeout and ratio, the classification of action codes, and the choice of
// requests that outlive a manager.
TEST(PmCodes, ControlDaemonStopWait) {
    struct Case {
        int hbto;
        int ratio;
        int twait;
    };
    // The timeout in milliseconds is rounded up to seconds, then multiplied by the ratio and by 2:
    // 90000 and 1 give 90 * 1 * 2 = 180. With a ratio of 20000000 the product 1800000000 still
    // fits an int but its double does not, so the result stays at INT_MAX.
    const Case cases[] = {
        {90000, 1, 180},  // defaults
        {1500, 3, 12},    // ceil(1.5) * 3 * 2
        {1000, 0, 2},     // a ratio below 1 counts as 1
        {1000, -4, 2},
        {INT_MAX, 1, 4294968},       // the rounding cannot overflow
        {90000, 20000000, INT_MAX},  // twice the product would overflow
        {90000, INT_MAX, INT_MAX},
        {1, 1, 2},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(compute_twait(c.hbto, c.ratio), c.twait) << c.hbto << " x " << c.ratio;
    }
}

TEST(PmCodes, ValidityFamiliesAndEvents) {
    struct Case {
        int code;
        bool valid;
        bool command;
        bool final_action;
        int start_event;
        int failure_event;
    };
    const Case cases[] = {
        {0x1000001, true, true, false, 31, 0},  {0x2000002, true, false, false, 30, 0},
        {0x2000003, true, false, false, 32, 0}, {0x1000004, true, true, false, 35, 0},
        {0x2000005, true, false, false, 0, 0},  {0x200000b, true, false, true, 36, 66},
        {0x1000012, true, true, true, 43, 73},  {0x2000006, false, false, false, 0, 0},
        {0x2000013, false, false, false, 0, 0}, {0x3000001, false, false, false, 0, 0},
        {0, false, false, false, 0, 0},
    };
    for (const Case& c : cases) {
        // The trace prints the code in decimal: 0x1000001 appears as 16777217.
        SCOPED_TRACE(c.code);
        EXPECT_EQ(pm_valid_action(c.code), c.valid);
        EXPECT_EQ(pm_command_code(c.code), c.command);
        EXPECT_EQ(pm_final_code(c.code), c.final_action);
        // Events are compared for valid codes only, so the zeros in the invalid rows are
        // placeholders.
        if (c.valid) {
            EXPECT_EQ(pm_start_event(c.code), c.start_event);
            EXPECT_EQ(pm_failure_event(c.code), c.failure_event);
        }
    }
}

TEST(PmCodes, RequestsLeftPendingForTheNextManager) {
    struct Case {
        int code;
        const char* type;
        bool pending;
    };
    // Code 0x2000002 appears with three types to show that only "all" leaves it pending and that a
    // null type must be accepted.
    const Case cases[] = {
        {0x2000002, "all", true},    {0x2000001, "all", true},  {0x200000b, "all", true},
        {0x1000001, "all", false},  // the command that asked has given up
        {0x2000004, "all", false},   {0x2000005, "all", false}, {0x1000005, "all", false},
        {0x2000002, "rm", false},    {0x2000006, "all", false}, {0, "", false},
        {0x2000002, nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(pm_left_pending(c.code, c.type), c.pending);
    }
}

}  // namespace
