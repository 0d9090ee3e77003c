// The write path and the bitmap it feeds, with the I/O port open and the N/W port closed:
// every write lands on the DP and marks its blocks dirty on the CP.
#include <linux/fs.h>
#include <sys/ioctl.h>

#include <chrono>
#include <thread>

#include "mirkern_world.h"

using namespace mkworld;

// Each test brings the driver up through open_for_writes, which leaves NMP5 with a fresh DP and CP
// and its I/O port open. DP contents are compared as soon as a write returns, but bitmap bytes are
// polled with cp_byte_becomes because another thread writes them. Log counts are exact, so they
// depend on the log being cleared in TearDown.
class WritePath : public World {};

TEST_F(WritePath, ALocalWriteLandsOnTheDpAndMarksTheBitmapAndTheStamps) {
    for (int cp_sector : {512, 4096}) {
        open_for_writes(cp_sector);
        std::vector<uint8_t> data(4096);
        // 7 is odd, so any 256 consecutive bytes all differ and data landing a few bytes off would
        // not compare equal.
        for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 7);
        // Taken before the write and in whole seconds, so a stamp made by this write cannot be
        // smaller.
        const auto before = static_cast<uint32_t>(time(nullptr));
        ASSERT_EQ(write(0, data), 0);
        EXPECT_EQ(dp->read(0, 4096), data);
        // The CP items start on sector boundaries of the CP's own sector size: last update, mirror
        // break and bitmap are at sectors 17, 18 and 20 with 512-byte sectors (20 * 512 = 10240),
        // and at 3, 4 and 5 with 4096-byte sectors (5 * 4096 = 20480).
        const uint64_t bitmap = cp_sector == 4096 ? 20480 : 10240;
        EXPECT_TRUE(cp_byte_becomes(bitmap, 0x80)) << cp_sector;
        const uint64_t lastupdate = cp_sector == 4096 ? 12288 : 8704;
        const uint64_t mirrorbreak = cp_sector == 4096 ? 16384 : 9216;
        // Read without polling: both stamps have to be on the CP by the time the bitmap byte has
        // been seen there.
        EXPECT_GE(cp->word(lastupdate), before) << cp_sector;
        EXPECT_GE(cp->word(mirrorbreak), before) << cp_sector;
        EXPECT_EQ(mkuser::log_count("<event: 150> NMP5 mirror break, writing mirror_break_time"),
                  1u);
        EXPECT_EQ(mkuser::log_count("<event: 191> NMP5 sync switch flag is set to OFF. <-B--s>"),
                  1u);
        // Ends this pass by hand so that the next one loads the driver anew and its log counts
        // start from zero. The framework calls TearDown once more after the last pass, so it has
        // to bear being repeated.
        TearDown();
    }
}

// The agent sets the DP read-only for its own users; the driver's writes pass below that
// flag, the peer's blocks and the local ones alike.
TEST_F(WritePath, ADpSetReadOnlyStillTakesTheDriversWrites) {
    open_for_writes();
    int ro = 1;
    ASSERT_EQ(ioctl(dp->fd, BLKROSET, &ro), 0);
    std::vector<uint8_t> data(8192);
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 13 + 1);
    EXPECT_EQ(write(8, data), 0);
    EXPECT_EQ(dp->read(8 * 512, data.size()), data);
    // The read-only flag belongs to the block device, not to this descriptor, so it is cleared
    // before the loop device is given up. The checks above are EXPECTs, so a mismatch there still
    // reaches this reset.
    ro = 0;
    ASSERT_EQ(ioctl(dp->fd, BLKROSET, &ro), 0);
}

TEST_F(WritePath, SegmentsOfAnyLengthAreCopiedAsTheyCome) {
    open_for_writes();
    // The lengths add up to 4096 with joins at bytes 512 and 2048, neither on a 4 KiB boundary.
    // The checks below look at both sides of the second join, bytes 2047 and 2048.
    std::vector<uint8_t> a(512, 0x11), b(1536, 0x22), c(2048, 0x33);
    ASSERT_EQ(mkuser::io(5, true, 16, {std::span(a), std::span(b), std::span(c)}), 0);
    auto got = dp->read(16 * 512, 4096);
    // Disk::read returns an empty vector on failure, so the size is settled before indexing.
    ASSERT_EQ(got.size(), 4096u);
    EXPECT_EQ(got[0], 0x11);
    EXPECT_EQ(got[512], 0x22);
    EXPECT_EQ(got[2047], 0x22);
    EXPECT_EQ(got[2048], 0x33);
    std::vector<uint8_t> back(4096);
    ASSERT_EQ(mkuser::io(5, false, 16, {std::span(back)}), 0);
    EXPECT_EQ(back, got);
}

TEST_F(WritePath, RefusedRequests) {
    open_for_writes(512, 8L << 20);
    // 8 MiB / 512 = 16384 sectors, numbered from 0, so the last one is 16383 and a request at
    // 16384 gets -5 (EIO).
    const uint64_t last = (8u << 20) / 512 - 1;
    std::vector<uint8_t> one(512);
    EXPECT_EQ(mkuser::io(5, false, last, {std::span(one)}), 0) << "the last sector is readable";
    EXPECT_EQ(mkuser::io(5, false, last + 1, {std::span(one)}), -5);
    EXPECT_EQ(mkuser::log_count("<event: 165> NMP5 requested sector is out of NMP area."), 1u);
    EXPECT_EQ(mkuser::io(7, true, 0, {std::span(one)}), -5) << "NMP7 was never initialised";
    EXPECT_EQ(mkuser::log_count("<event: 141> NMP7 device does not exist. (mirkern_make_request)"),
              1u);
    ports(MIRKERN_CLOSE_DRV_PORT, PG_PORT_IO);
    EXPECT_EQ(write(0, std::vector<uint8_t>(4096)), -5);
    EXPECT_EQ(mkuser::log_count("<6>[W] <type: mirkern><event: 144> NMP5 I/O port has been closed, "
                                "mount(0), io(0)."),
              1u);
    // A second refusal is needed to show that the explanation does not come again: its count is
    // still 1 after two refused writes.
    EXPECT_EQ(write(0, std::vector<uint8_t>(4096)), -5);
    EXPECT_EQ(mkuser::log_count("- This message can be recorded by fsck command"), 1u)
        << "the explanation is written once";
}

TEST_F(WritePath, BitAddressingOnBothClusterPartitionLayouts) {
    // cp_byte is the bitmap start plus (sector / 64) / 8, and value is 0x80 >> (sector / 64) % 8.
    // Sector 8191 * 64 is bit 8191, that is byte 1023, last bit: 10240 + 1023 = 11263, value 0x01.
    // The next block opens a new 1 KiB unit at 11264. With 4096-byte sectors, bit 32768 is the
    // first one past the first 4 KiB of bitmap.
    struct Case {
        int cp_sector;
        uint64_t sector;
        uint64_t cp_byte;
        uint8_t value;
    };
    // bmp_blksize 64: one bit per 64 sectors, most significant bit first.
    const std::vector<Case> cases = {
        {512, 0, 10240, 0x80},
        {512, 8191ull * 64, 11263, 0x01},
        {512, 8192ull * 64, 11264, 0x80},  // unit 11
        {4096, 32768ull * 64, 20480 + 4096, 0x80},
    };
    for (const auto& k : cases) {
        // The DP is made 1 MiB larger than the offset written, so the request stays inside the NMP
        // area; the last case needs 1 GiB + 1 MiB.
        open_for_writes(k.cp_sector, static_cast<long>(k.sector * 512 + (1 << 20)));
        ASSERT_EQ(write(k.sector, std::vector<uint8_t>(4096, 1)), 0);
        EXPECT_TRUE(cp_byte_becomes(k.cp_byte, k.value)) << k.cp_sector << " " << k.sector;
        TearDown();
    }
}

TEST_F(WritePath, OneSectorSetsOneBitAndABoundaryCrossingSetsTwo) {
    open_for_writes();
    // Sector 197 lies in block 3, giving 0x80 >> 3 = 0x10.
    ASSERT_EQ(write(64 * 3 + 5, std::vector<uint8_t>(512)), 0);
    EXPECT_TRUE(cp_byte_becomes(10240, 0x10));
    // Sectors 383 and 384 are the last of block 5 and the first of block 6, adding 0x04 and 0x02.
    // The earlier 0x10 has to survive, hence 0x16.
    ASSERT_EQ(write(64 * 6 - 1, std::vector<uint8_t>(1024)), 0);
    EXPECT_TRUE(cp_byte_becomes(10240, 0x16)) << "blocks 3, 5 and 6";
}

TEST_F(WritePath, AFailedBitmapWriteKeepsTheBitsForALaterFlush) {
    open_for_writes();
    // The unit write fails once: the bit stays dirty in the cache.
    mkuser::fail_io(cp->rdev, 10240 / 512, 10240 / 512 + 1, -5, true, 1);
    ASSERT_EQ(write(0, std::vector<uint8_t>(4096)), 0);
    EXPECT_TRUE(testwait::eventually(
        [] { return mkuser::log_count("failed to flush bitmap to Cluster Partition.") > 0; }));
    // The failure is logged by now, and the bit must not have reached the CP before another write
    // prompts a flush.
    EXPECT_EQ(cp->byte(10240), 0x00);
    // This write dirties only block 1 (0x40). Seeing 0xC0 afterwards proves that block 0's bit was
    // kept in the cache; had it been dropped, the byte would be 0x40.
    ASSERT_EQ(write(64, std::vector<uint8_t>(4096)), 0);
    EXPECT_TRUE(cp_byte_becomes(10240, 0xC0)) << "both bits reach the CP at the next flush";
}

TEST_F(WritePath, DpRefusalsReachTheCallerAndMarkTheBlocksWithoutADiskError) {
    open_for_writes();
    int shift = 0;
    // These are -EOPNOTSUPP and -EAGAIN, which have to come back to the caller unchanged.
    for (int error : {-95, -11}) {
        const uint64_t sector = 64u * static_cast<uint64_t>(shift);
        mkuser::fail_io(dp->rdev, sector, sector, error, true, 1);
        EXPECT_EQ(write(sector, std::vector<uint8_t>(512)), error);
        // The low byte of 0xFF00 >> (shift + 1) has its top shift + 1 bits set: 0x80 after the
        // first round, 0xC0 after the second, as the marks add up.
        EXPECT_TRUE(cp_byte_becomes(10240, static_cast<uint8_t>(0xFF00 >> (shift + 1))));
        shift++;
    }
    EXPECT_EQ(mkuser::log_count("disk I/O error"), 0u);
}

TEST_F(WritePath, TheRequestLimitMakesTheNextWriteWaitForACompletion) {
    open_for_writes();
    PG_REQ_COUNT_INIT bounds{0, 1, 100, 1};
    ASSERT_EQ(call(5, MIRKERN_INIT_MAKE_REQUEST_COUNT, bounds), 0);
    ASSERT_EQ(bounds.error, PG_DRV_OK);
    mkuser::delay_completions(1500, 1);
    std::thread first([this] { EXPECT_EQ(write(0, std::vector<uint8_t>(4096)), 0); });
    // The second write may start only once the first is counted, or it would not meet the limit.
    // The space after the 1 keeps counts such as 10 from matching.
    ASSERT_TRUE(testwait::eventually([] {
        return mkuser::proc_text("mirkernstat").find("current request count:1 ") !=
               std::string::npos;
    }));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(write(64, std::vector<uint8_t>(4096)), 0);
    const auto waited = std::chrono::steady_clock::now() - start;
    // The first write completes after about 1.5 s, yet the second is not released until its next
    // look at 2 s. The bound of 1900 ms tells the two apart and leaves 100 ms of slack.
    first.join();
    // The waiting write looks again only every 2 seconds.
    EXPECT_GE(waited, std::chrono::milliseconds(1900));
}

TEST_F(WritePath, TheLastUpdateTimeIsRefreshedAtMostEveryDelay) {
    open_for_writes();
    ASSERT_EQ(write(0, std::vector<uint8_t>(512)), 0);
    ASSERT_TRUE(testwait::eventually([this] { return cp->word(8704) != 0; }));
    const uint32_t first = cp->word(8704);
    // The delay is the lastupdate_delay of 5 s from NmpInit. Moving the clock by 2 s stays below
    // it, and 4 s more makes 6 s, which exceeds it.
    mkuser::advance_clock(2);
    ASSERT_EQ(write(64, std::vector<uint8_t>(512)), 0);
    EXPECT_EQ(cp->word(8704), first) << "2 s after: not yet";
    mkuser::advance_clock(4);
    ASSERT_EQ(write(128, std::vector<uint8_t>(512)), 0);
    EXPECT_GE(cp->word(8704), first + 6) << "6 s after the first: written again";
    EXPECT_EQ(cp->word(9216), first) << "the mirror-break time is written once";
}

TEST_F(WritePath, AFailedSendBreaksTheMirrorAndAWatchedBreakKeepsItsTime) {
    open_for_writes();
    ports(MIRKERN_OPEN_DRV_PORT, PG_PORT_COM);  // mirroring on, but no peer connection
    PG_WAIT_BITMAP watch{0};
    ASSERT_EQ(call(5, MIRKERN_WAIT_BITMAP_QUEUE, watch), 0);
    ASSERT_EQ(watch.error, PG_DRV_OK) << "the recovery watch is set";
    // The port was open: the write is held until the break is known, then proceeds.
    int written = -1;
    // The write blocks while it is held, so it runs on its own thread and this one polls the flag
    // word and releases it.
    std::thread writer([&] { written = write(0, std::vector<uint8_t>(512)); });
    const bool held = testwait::eventually([&] { return (sync_word() & kHeldBit) != 0; });
    let_go();
    // Joined before the assertions: a fatal one returns from the test, and destroying a thread
    // that is still joinable terminates the process.
    writer.join();
    ASSERT_TRUE(held);
    ASSERT_EQ(written, 0) << "the local write proceeds once the break is known";
    EXPECT_EQ(mkuser::log_count("<event: 212> NMP5 failed to send sync data (sector=0 "
                                "length=512)."),
              1u);
    EXPECT_EQ(mkuser::log_count("<event: 155> NMP5 N/W port closed."), 1u);
    EXPECT_TRUE(cp_byte_becomes(10240, 0x80));
    PG_CP_TIME_OPERATE clear{0, PG_IOCTL_MIRRORBREAK_TIME, {}};
    // The control call itself returns 0; the refusal is reported in the record's error field. The
    // break came after the watch was set, so its time must not be wiped.
    ASSERT_EQ(call(5, MIRKERN_CLEAR_CP_TIME, clear), 0);
    EXPECT_EQ(clear.error, PG_DRV_FAILED);
    EXPECT_EQ(mkuser::log_count("<event: 152> NMP5 mirror break has occurred during recovery"), 1u);
    clear = {0, PG_IOCTL_ALL_TIME, {}};
    ASSERT_EQ(call(5, MIRKERN_CLEAR_CP_TIME, clear), 0);
    EXPECT_EQ(clear.error, PG_DRV_FAILED);
    EXPECT_EQ(cp->word(8704), 0u) << "the other items are still cleared";
    EXPECT_NE(cp->word(9216), 0u);
    PG_CP_TIME_OPERATE times{};
    ASSERT_EQ(call(5, MIRKERN_READ_CP_TIME, times), 0);
    EXPECT_EQ(times.error, PG_DRV_OK);
    EXPECT_EQ(times.cp_time.mirrorbreakTime, cp->word(9216));
    EXPECT_EQ(times.cp_time.lastupdateTime, 0u);
}

TEST_F(WritePath, TheFaultTableMarksARangeDirtyThroughTheBitmapWriter) {
    open_for_writes();
    EXPECT_FALSE(mkuser::set_dirty(7, 0, 0)) << "NMP7 was never initialised";
    // Sectors 512 to 577 touch blocks 8 and 9, the first two bits of the second bitmap byte: 10240
    // + 1, value 0xC0. The difference size below counts those two blocks.
    ASSERT_TRUE(mkuser::set_dirty(5, 64 * 8, 64 * 9 + 1));
    EXPECT_TRUE(cp_byte_becomes(10241, 0xC0));
    PG_BITMAP_GET_DIFF_SIZE diff{};
    ASSERT_EQ(call(5, MIRKERN_BITMAP_GET_DIFF_SIZE, diff), 0);
    EXPECT_EQ(diff.diffsize, 2);
}

// A recovery reads the bitmap once its preparation (call 60) returns: every write that had
// started by then must be on both DPs or on the CP's bitmap, and a write that ends during
// the preparation must not count as a break during the recovery. With nothing in flight
// there is nothing to wait for.
TEST_F(WritePath, ARecoveryPreparationWaitsForTheWritesInFlightAndNoLonger) {
    open_for_writes();
    PG_DRIVER_NMP_SYNC_FLAG off{0, 1};  // mirroring switched off: writes stay local, marked
    ASSERT_EQ(call(5, MIRKERN_SET_NMP_SYNC_FLAG, off), 0);
    ASSERT_EQ(ports(MIRKERN_OPEN_DRV_PORT, PG_PORT_COM), PG_DRV_OK);
    // Returns the call's result together with the time it took, so that the idle and the busy case
    // go through the same steps.
    const auto prepare = [] {
        PG_WAIT_BITMAP r{0};
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(call(5, MIRKERN_WAIT_BITMAP_QUEUE, r), 0);
        return std::make_pair(r.error, std::chrono::steady_clock::now() - start);
    };

    const auto [idle, idle_took] = prepare();
    EXPECT_EQ(idle, PG_DRV_OK);
    EXPECT_LT(idle_took, std::chrono::milliseconds(1000)) << "nothing in flight: no pause";

    mkuser::delay_completions(3000, 1);  // longer than the former two rounds 2 s apart
    int written = -1;
    std::thread writer([&] { written = write(0, std::vector<uint8_t>(4096, 0x5A)); });
    // Preparation must begin while the write is still counted as in flight; otherwise the busy
    // case would be no different from the idle one.
    const bool in_flight = testwait::eventually([] {
        return mkuser::proc_text("mirkernstat").find("current request count:1 ") !=
               std::string::npos;
    });
    const int busy = prepare().first;
    // Read once, without polling and before the join, because the mark has to be on the CP when
    // the call returns. Waiting here would hide a mark that came late.
    const uint8_t bitmap_at_return = cp->byte(10240);
    writer.join();
    ASSERT_TRUE(in_flight);
    EXPECT_EQ(written, 0);
    EXPECT_EQ(busy, PG_DRV_OK);
    EXPECT_EQ(bitmap_at_return, 0x80) << "the write in flight is marked when the call returns";
    // The counterpart of the watched break in
    // AFailedSendBreaksTheMirrorAndAWatchedBreakKeepsItsTime: there the same clear is refused,
    // here it has to succeed.
    PG_CP_TIME_OPERATE clear{0, PG_IOCTL_MIRRORBREAK_TIME, {}};
    ASSERT_EQ(call(5, MIRKERN_CLEAR_CP_TIME, clear), 0);
    EXPECT_EQ(clear.error, PG_DRV_OK) << "its end before the watch is no break in the recovery";
    EXPECT_EQ(mkuser::log_count("mirror break has occurred during recovery"), 0u);
}
