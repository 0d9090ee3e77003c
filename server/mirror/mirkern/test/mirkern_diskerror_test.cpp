// Disk errors of the DP and the CP and the configured actions.
#include "mirkern_world.h"

using namespace mkworld;

class DiskError : public World {
  protected:
    // One call sets both actions, so a test that wants to change only one still has to pass a
    // value for the other.
    void action(int cp_action, int dp_action) {
        PG_DISK_ERROR_ACTION a{0, 1, cp_action, dp_action};
        ASSERT_EQ(call(5, MIRKERN_DISK_ERROR_ACTION, a), 0);
        ASSERT_EQ(a.error, PG_DRV_OK);
    }
};

TEST_F(DiskError, ResetIsRequestedOnceForTheDp) {
    // No action is configured here, so this shows what a DP error does by default.
    open_for_writes();
    mkuser::fail_io(dp->rdev, 0, 0, -5, true);
    EXPECT_EQ(write(0, std::vector<uint8_t>(512)), -5);
    EXPECT_TRUE(testwait::eventually(
        [] { return mkuser::log_count("<event: 160> NMP5 disk I/O error. System reset.") == 1; }));
    EXPECT_EQ(mkuser::log_count("<3>[E] <type: mirkern><event: 160> NMP5 disk I/O error (-5). "
                                "(bi_rw=1, bi_flags=0, bi_sector=0, bi_size=512, "
                                "__mirkern_end_make_request)"),
              1u);
    // The last figure turns to 1 with the reset request and returns to 0 once
    // MIRKERN_CLEAR_CP_TIME has cleared the disk error below.
    EXPECT_TRUE(inner_status().ends_with(" 0 1")) << inner_status();
    EXPECT_EQ(write(0, std::vector<uint8_t>(512)), -5);
    // 0x80 is the bit of block 0, as bits count from the most significant.
    EXPECT_TRUE(cp_byte_becomes(10240, 0x80)) << "the failed write's block is dirty";
    EXPECT_EQ(mkuser::log_count("System reset."), 1u) << "acted on once";
    EXPECT_EQ(cp->byte(4116), 0) << "a DP error writes no disk-error flag";
    PG_CP_TIME_OPERATE clear{0, PG_IOCTL_DISK_ERROR, {}};
    ASSERT_EQ(call(5, MIRKERN_CLEAR_CP_TIME, clear), 0);
    EXPECT_EQ(clear.error, PG_DRV_OK);
    EXPECT_TRUE(inner_status().ends_with(" 0 0")) << inner_status();
}

TEST_F(DiskError, MirrorBreakActsOnEveryLaterErrorAgain) {
    open_for_writes();
    // DISK_ERROR_ACTION_NONE leaves out the reset only; an error of the DP still breaks the
    // mirror.
    action(0, DISK_ERROR_ACTION_NONE);
    mkuser::fail_io(dp->rdev, 64, 64, -5, true);
    // The count must grow with each failed write, unlike the reset, which is requested once
    // however many errors follow.
    for (size_t n = 1; n <= 2; n++) {
        EXPECT_EQ(write(64, std::vector<uint8_t>(512)), -5);
        EXPECT_TRUE(testwait::eventually([n] {
            return mkuser::log_count("<event: 160> NMP5 disk I/O error. Mirrorbreak.") == n;
        })) << n;
    }
    // Both words are read without waiting, so they must be on the CP by the time the second line
    // is logged.
    EXPECT_NE(cp->word(8704), 0u);
    EXPECT_NE(cp->word(9216), 0u);
    EXPECT_EQ(mkuser::log_count("System reset."), 0u);
    EXPECT_TRUE(inner_status().ends_with(" 0 0")) << inner_status();
}

TEST_F(DiskError, ACpErrorWritesTheDiskErrorFlagFirst) {
    open_for_writes();
    mkuser::fail_io(cp->rdev, 17, 17, -5, true, 1);  // the last-update stamp
    // Only the CP fails, so the writer of the data sees no error.
    EXPECT_EQ(write(0, std::vector<uint8_t>(512)), 0) << "the data itself is written";
    EXPECT_TRUE(testwait::eventually(
        [] { return mkuser::log_count("<event: 160> NMP5 disk I/O error. System reset.") == 1; }));
    // The flag is read as soon as the reset line appears, without waiting: it has to be on the CP
    // before the reset is requested, since a real reset would leave no chance to write it.
    EXPECT_EQ(cp->byte(4116), 1);
    EXPECT_EQ(cp->byte(4117), 0);
    EXPECT_EQ(mkuser::log_count("__mirkern_write_cptime_end_io)"), 1u);
}

TEST_F(DiskError, PanicEndsOnlyTheSimulatedMachine) {
    // In this style the child runs the test binary afresh instead of continuing a fork of a
    // process with threads, so the fixture is set up again inside it. The closing wait never comes
    // true and only keeps the child alive until the panic ends it; without a panic the statement
    // runs out and the test fails.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            open_for_writes();
            action(0, DISK_ERROR_ACTION_PANIC);
            // No loop device may outlive the halted process.
            mkuser::set_panic_handler([this] {
                // Ending the process does not destroy the fixture, so its usual cleanup would not
                // detach the devices.
                dp->loop.detach();
                cp->loop.detach();
            });
            mkuser::fail_io(dp->rdev, 0, 0, -5, true);
            write(0, std::vector<uint8_t>(512));
            testwait::eventually([] { return false; }, std::chrono::seconds(30));
        },
        ::testing::ExitedWithCode(70), "<2>mirkern: kernel panic");
}
