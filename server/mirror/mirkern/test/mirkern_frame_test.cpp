// Load, bring-up and unload of the driver, and its status files.
#include "mirkern_core.h"
#include "mirkern_world.h"

using namespace mkworld;

// Takes the driver through load, network and NMP set-up, and unload, and judges it by what it
// leaves outside: return values, counted log lines and the text of mirkernstat and mirkerninner.
// Tests of early or refused set-up load the driver themselves and send single requests; the others
// start from bring_up, which leaves NMP5 running. A request made with call can return 0 and still
// be refused, so the verdict is read from the error field of its record. Log counts cover
// everything since the log was last cleared, so a test that repeats a cycle has to clear it in
// between.
class Frame : public World {};

TEST_F(Frame, LoadWithoutMinorsFailsAndLeavesNoStatusFile) {
    EXPECT_EQ(mkuser::load({}), -5);
    EXPECT_EQ(mkuser::log_count("<3>[E] <type: mirkern><event: 120> insmod did not pass "
                                "nmp_minor array to mirkern with module_param_array."),
              1u);
    // Starts as true, so the first check passes only if proc_text itself reports the file as
    // absent.
    bool exists = true;
    mkuser::proc_text("mirkernstat", &exists);
    EXPECT_FALSE(exists);
    mkuser::proc_text("mirkerninner", &exists);
    EXPECT_FALSE(exists);
}

TEST_F(Frame, LoadCreatesOneDiskPerMinorWhateverTheCountSaid) {
    // The last value claims 9 disks while the list holds two minors; the list decides, so
    // g_nmp_count ends as 2.
    ASSERT_EQ(mkuser::load({{5, 7}, 218, 9}), 0);
    EXPECT_EQ(g_nmp_count, 2);
    EXPECT_EQ(mkuser::log_count("<event: 110> Adding disk NMP5  with major=218 minor=5."), 1u);
    EXPECT_EQ(mkuser::log_count("<event: 110> Adding disk NMP7  with major=218 minor=7."), 1u);
    uint64_t size = 0;
    PG_DRIVER_BMP_BLKSIZE none{};
    // No NMP is initialised yet: block-device requests are refused with event 141.
    EXPECT_EQ(mkuser::control(5, 0x80081272u, {reinterpret_cast<uint8_t*>(&size), 8}, admin()),
              -22);
    EXPECT_EQ(mkuser::log_count("NMP5 device does not exist. (mirkern_other_ioctl 0x80081272)"),
              1u);
    // Unlike the block-device request above, the driver's own request returns 0 and reports the
    // missing NMP in the record.
    EXPECT_EQ(call(5, MIRKERN_GET_BMP_BLK_SIZE, none), 0);
    EXPECT_EQ(none.error, PG_DRV_NO_NMP);
    EXPECT_EQ(mkuser::proc_text("mirkerninner"), "0\n");
    const std::string stat = mkuser::proc_text("mirkernstat");
    EXPECT_TRUE(stat.ends_with("\nNMPs' detail:\n\n")) << stat;
}

TEST_F(Frame, NetworkInitTwiceStartsTheGlobalThreadsOnceAndAppliesTheSecondRecord) {
    ASSERT_EQ(mkuser::load({{5, 7}}), 0);
    auto first = network_info(100, 256);
    // Both values are out of range, yet the call succeeds. The two warnings counted below show
    // that the second record was examined and not skipped as a repeat.
    auto second = network_info(0, 513);
    ASSERT_EQ(call(5, MIRKERN_NETWORK_INIT, first), 0);
    ASSERT_EQ(call(5, MIRKERN_NETWORK_INIT, second), 0);
    EXPECT_EQ(first.error, PG_DRV_OK);
    EXPECT_EQ(second.error, PG_DRV_OK);
    // The padding before "(PID=" is part of the text matched. A count of 1 after two calls means
    // the second started no further thread.
    for (const char* name :
         {"timer_disconnection_thread        (PID=", "mirkern_local_bitmap_write_thread  (PID=",
          "mirkern_remote_bitmap_write_thread (PID=", "mirkern_disk_error_operate_thread  (PID="})
        EXPECT_EQ(mkuser::log_count(std::string("<event: 130> New thread: ") + name), 1u) << name;
    EXPECT_EQ(mkuser::log_count("Bitmap refresh interval (0) is invalid. The default setting "
                                "(100) will be used instead."),
              1u);
    EXPECT_EQ(mkuser::log_count("max_cachenum (513) is invalid."), 1u);
    auto bad = network_info();
    bad.magic = 0x786F6E;
    ASSERT_EQ(call(5, MIRKERN_NETWORK_INIT, bad), 0);
    EXPECT_EQ(bad.error, PG_DRV_INVALID);
}

TEST_F(Frame, NmpInitPublishesTheNmpInTheStatusFiles) {
    ASSERT_EQ(bring_up(), PG_DRV_OK);
    const uint32_t own = 0x010112C6, peer = 0x020112C6;  // 198.18.1.x read as a native word
    EXPECT_EQ(mkuser::proc_text("mirkerninner"), "1\n/dev/NMP5\n1\n1 4 0 0 0 " +
                                                     std::to_string(own) + " 0 0 0 " +
                                                     std::to_string(peer) + "\n0 0 0 0 0 0 0 0\n");
    const std::string stat = mkuser::proc_text("mirkernstat");
    // Label, address and padding make up a column: 9 + 10 + 6 = 25 for the own address, 13 + 10 +
    // 6 = 29 for the peer's.
    const std::string six(6, ' ');  // columns 25 and 29
    EXPECT_NE(stat.find("self IP: 198.18.1.1" + six + "opponent IP: 198.18.1.2" + six +
                        "status: using   \n"),
              std::string::npos)
        << stat;
    EXPECT_EQ(stat.find("send request count:"), std::string::npos) << "synchronous mode";
    EXPECT_NE(
        stat.find("driver port:29051    I/O port:close  com port:close  mount port:close  \n"),
        std::string::npos)
        << stat;
}

TEST_F(Frame, AsynchronousNmpShowsItsSendQueueAndTwoIdleMdcsPickTheFirst) {
    ASSERT_EQ(bring_up(512, 64L << 20,
                       [](NmpInit& i) {
                           i.r.sync_mode = 0;
                           i.r.send_queue_size = 2048;
                           i.r.mdc_cnt = 2;
                           i.second = i.r.mdc_list[0];
                           i.second.own_ip[15] = 3;
                       }),
              PG_DRV_OK);
    const std::string stat = mkuser::proc_text("mirkernstat");
    EXPECT_NE(stat.find("\nsend request count:  max:2048        current:0        \n"),
              std::string::npos)
        << stat;
    const auto first = stat.find("status: using"), other = stat.find("status: free");
    // Both searches must be checked before the order is compared: npos is the largest value, so a
    // missing "free" entry would otherwise satisfy EXPECT_LT.
    EXPECT_NE(first, std::string::npos);
    EXPECT_NE(other, std::string::npos);
    EXPECT_LT(first, other);
}

TEST_F(Frame, TheSameClusterPartitionTwiceIsRefusedNamingTheExistingNmpFirst) {
    ASSERT_EQ(bring_up(), PG_DRV_OK);
    Disk other_dp("/tmp/dp7.img", 8L << 20, 512);
    NmpInit init(other_dp, *cp, "/dev/NMP7");
    // Only the data partition's descriptor is replaced, which leaves the cluster partition as the
    // one thing the two NMPs share.
    caller.fds[kDpFd] = other_dp.fd;
    ASSERT_EQ(call(7, MIRKERN_NMP_INIT, init, caller), 0);
    EXPECT_EQ(init.r.error, PG_DRV_INVALID);
    EXPECT_EQ(mkuser::log_count("<3>[E] <type: mirkern><event: 184> The same Cluster Partition is "
                                "specified. Specify different partitions. (NMP5, NMP7)"),
              1u);
    EXPECT_TRUE(mkuser::proc_text("mirkerninner").starts_with("1\n"));
}

TEST_F(Frame, InvalidNmpInitCreatesNothing) {
    struct Case {
        const char* name;
        std::function<void(NmpInit&)> edit;
        int32_t result;
    };
    // Each row spoils one field of an otherwise valid record. Bad field values give
    // PG_DRV_INVALID, descriptors that lead to no block device give PG_DRV_FAILED.
    const std::vector<Case> cases = {
        {"three MDCs", [](NmpInit& i) { i.r.mdc_cnt = 3; }, PG_DRV_INVALID},
        {"IP version 5", [](NmpInit& i) { i.r.ip_version = 5; }, PG_DRV_INVALID},
        {"wrong magic", [](NmpInit& i) { i.r.magic = 0; }, PG_DRV_INVALID},
        {"result word set", [](NmpInit& i) { i.r.error = 1; }, PG_DRV_INVALID},
        {"CP not a block device", [](NmpInit& i) { i.r.cp_fd = 3; }, PG_DRV_FAILED},
        {"DP descriptor unknown", [](NmpInit& i) { i.r.dp_fd = 55; }, PG_DRV_FAILED},
    };
    ASSERT_EQ(mkuser::load({{5, 7}}), 0);
    Disk d("/tmp/dp.img", 8L << 20, 512), c("/tmp/cp.img", 4L << 20, 512);
    // A directory opens normally but is no block device, so descriptor 3 is known to the caller
    // and still unusable, whereas 55 has no entry at all.
    const int not_block = open("/tmp", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    caller.fds = {{kCpFd, c.fd}, {kDpFd, d.fd}, {3, not_block}};
    for (const auto& k : cases) {
        // A new record for each case keeps the previous edit and the error written by the driver
        // out of the next one.
        NmpInit init(d, c, "/dev/NMP5");
        k.edit(init);
        ASSERT_EQ(call(5, MIRKERN_NMP_INIT, init, caller), 0) << k.name;
        EXPECT_EQ(init.r.error, k.result) << k.name;
        EXPECT_EQ(mkuser::proc_text("mirkerninner"), "0\n") << k.name;
    }
    close(not_block);
}

TEST_F(Frame, SyncModeChoosesSevenOrEightThreadsAndUnloadStopsThemAll) {
    for (int mode : {1, 0}) {
        ASSERT_EQ(bring_up(512, 64L << 20, [mode](NmpInit& i) { i.r.sync_mode = mode; }),
                  PG_DRV_OK);
        // Counted before unload, because the total is needed afterwards to work out how many end
        // lines to expect.
        const size_t started = mkuser::log_count("NMP5 new thread: ");
        EXPECT_EQ(started, mode == 1 ? 7u : 8u);
        EXPECT_EQ(mkuser::log_count("NMP5 new thread: mirkern_send_data_thread      (PID="),
                  mode == 1 ? 0u : 1u);
        // The mount port is left open on purpose: unload has to log event 136 for it and still
        // shut the NMP down.
        ports(MIRKERN_OPEN_DRV_PORT, PG_PORT_MOUNT);
        mkuser::unload();
        // the global threads' end lines, and the NMP's in either of their two forms
        EXPECT_EQ(mkuser::log_count("<event: 132> "), started + 4);
        EXPECT_EQ(mkuser::log_count("<event: 136> NMP5 killing thread, but mount port is still "
                                    "opened."),
                  1u);
        EXPECT_EQ(mkuser::log_count("<event: 140> NMP5 mirkern will shutdown, N/W port closed."),
                  1u);
        // Without this the second round would also count the first round's lines, and the exact
        // counts above would fail.
        mkuser::log_clear();
        dp.reset();
        cp.reset();
    }
}

TEST_F(Frame, RatioScalesTheTimeOutsUpToTheirMaximum) {
    ASSERT_EQ(bring_up(), PG_DRV_OK);
    EXPECT_EQ(mkuser::ratio(5), 1);
    EXPECT_EQ(mkuser::ratio(7), -1) << "NMP7 was never set up";
    PG_DRIVER_RATIO r{0, 3};
    ASSERT_EQ(call(5, MIRKERN_SET_TORATIO, r), 0);
    EXPECT_EQ(r.error, PG_DRV_OK);
    EXPECT_EQ(mkuser::ratio(5), 3);
    EXPECT_EQ(mkuser::log_count("ack_timeout"), 0u) << "100 x 3 = 300 is in range";
    // The ratio applies to the base value, not to the last result: 100 x 7 = 700, not 300 x 7.
    // Only the time-out is cut to 600; the ratio itself is kept as 7, as the last check shows.
    r = {0, 7};
    ASSERT_EQ(call(5, MIRKERN_SET_TORATIO, r), 0);
    EXPECT_EQ(mkuser::log_count("<6>[I] <type: mirkern><event: 181> NMP5 ack_timeout (700) is "
                                "invalid. The maximum number (600) will be used instead."),
              1u);
    r = {0, 0};
    ASSERT_EQ(call(5, MIRKERN_SET_TORATIO, r), 0);
    EXPECT_EQ(r.error, PG_DRV_INVALID);
    EXPECT_EQ(mkuser::ratio(5), 7) << "a refused ratio leaves the last one";
}
