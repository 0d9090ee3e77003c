// The agent's word on writes a driver holds back: they go on alone only when the peer
// cannot take the mirror over without them.
#include "agt_hold.h"

#include <gtest/gtest.h>

namespace {

using agt::HoldStep;
using agt::HoldView;

// Each row pairs one situation with the step hold_step must choose, and many rows differ from a
// neighbour in a single value, which shows what that value decides.
TEST(HeldWrites, GoOnOnlyWhenThePeerCannotTakeOverWithoutThem) {
    // The peer states the rows use; the "no node manager" row passes 0 instead, and must give the
    // same answer as unknown.
    constexpr int up = 1, down = 2, unknown = 9;
    struct Case {
        const char* name;
        // Filled by position. Going by the rows: peer state, this server stopping, resolution
        // under way, network reached, forced stop on, peer forced off, peer active (1 yes, 0
        // standby), peer stopped cleanly. Reordering HoldView's fields would silently change the
        // meaning of rows. Rows may omit the last two: the first and third rows differ only in the
        // seventh value, 0 against omitted, yet expect mark_peer and keep, so its default must not
        // act as 0.
        HoldView view;
        HoldStep step;
    } cases[] = {
        {"peer up and standby: marked stale through its agent first",
         {up, false, false, true, true, false, 0},
         HoldStep::mark_peer},
        {"peer up and active itself: both active, marking it would lose its writes",
         {up, false, false, true, true, false, 1},
         HoldStep::fail},
        {"peer up, its agent silent", {up, false, false, true, true, false}, HoldStep::keep},
        {"peer active, but this server stopping",
         {up, true, false, true, true, false, 1},
         HoldStep::keep},
        {"this server stopping", {up, true, false, true, false, false}, HoldStep::keep},
        {"peer's state not known", {unknown, false, false, true, false, false}, HoldStep::keep},
        {"no node manager", {0, false, false, true, false, false}, HoldStep::keep},
        {"peer down, partition won, no forced stop",
         {down, false, false, true, false, false},
         HoldStep::release},
        {"cut off: this server reaches nothing",
         {down, false, false, false, false, false},
         HoldStep::keep},
        {"resolution under way", {down, false, true, true, false, false}, HoldStep::keep},
        {"forced stop on: the peer may be forcing this server off",
         {down, false, false, true, true, false},
         HoldStep::keep},
        {"this server forced the peer off",
         {down, false, false, true, true, true},
         HoldStep::release},
        {"forced off, but this server stopping",
         {down, true, false, true, true, true},
         HoldStep::keep},
        {"the peer stopped cleanly, marked behind; forced stop on",
         {down, false, false, true, true, false, -1, true},
         HoldStep::release},
        {"the peer stopped cleanly, and now this server stops",
         {down, true, false, true, true, false, -1, true},
         HoldStep::release},
        {"only the peer's agent stopped cleanly, its node manager up",
         {up, false, false, true, true, false, -1, true},
         HoldStep::release},
        {"the peer's word, but it is active itself",
         {up, false, false, true, true, false, 1, true},
         HoldStep::fail},
    };
    // EXPECT_EQ does not stop the loop, so one run reports each failing row by its name.
    for (const Case& c : cases) EXPECT_EQ(agt::hold_step(c.view), c.step) << c.name;
}

}  // namespace
