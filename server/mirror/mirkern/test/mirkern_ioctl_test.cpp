// Control calls: record layouts, checks and answers.
#include "mirkern_world.h"

using namespace mkworld;

namespace {

// Copies the object representation, padding included, so a compare of sizes and bytes also shows a
// gap between fields. Only a trivially copyable record may be passed.
template <class T>
std::vector<uint8_t> raw(const T& r) {
    const auto* p = reinterpret_cast<const uint8_t*>(&r);
    return {p, p + sizeof r};
}

}  // namespace

// Golden bytes, written by hand: what the function library and the driver must agree on.
TEST(MirkernRecords, GoldenBytes) {
    PG_DRIVER_NMP_SIZE size{};
    size.error = 0x800000;
    // nmp_size follows the 32-bit error at byte 4 with no gap. An ordinarily aligned struct would
    // put it at 8 and come to 24 bytes; the expected list has 16.
    size.nmp_size = 0x0102030405060708ull;
    size.bmp_blksize = 64;
    EXPECT_EQ(raw(size), (std::vector<uint8_t>{0x00, 0x00, 0x80, 0x00, 0x08, 0x07, 0x06, 0x05, 0x04,
                                               0x03, 0x02, 0x01, 0x40, 0x00, 0x00, 0x00}));
    PG_DRIVE_PORT_OPERATE port{0, 7, {1, 0, 1}};
    EXPECT_EQ(raw(port),
              (std::vector<uint8_t>{0, 0, 0, 0, 7, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0}));
    PG_CP_TIME_OPERATE times{0, 15, {0x11223344, 2, 3}};
    EXPECT_EQ(raw(times), (std::vector<uint8_t>{0,    0,    0, 0, 15, 0, 0, 0, 0x44, 0x33,
                                                0x22, 0x11, 2, 0, 0,  0, 3, 0, 0,    0}));
    PG_DRIVER_NETWORK_INFO net = network_info(100, 256);
    const auto n = raw(net);
    ASSERT_EQ(n.size(), 40u);
    // Bytes 4 to 7 hold the text and a zero byte, 8 to 11 the first argument, 100, and 12 to 15
    // the second: 256 is 0x0100, so its low byte is 0 and the next one 1.
    EXPECT_EQ((std::vector<uint8_t>(n.begin() + 4, n.begin() + 16)),
              (std::vector<uint8_t>{'m', 'o', 'x', 0, 100, 0, 0, 0, 0, 1, 0, 0}));
    EXPECT_EQ(n[32], 1) << "queue_limits_method";
    PG_DRIVER_NMP_INIT init{};
    init.major = 0x0102;
    init.cp_minor = 0x0304;
    init.hb_port = 0x0506;
    init.ssd_cp = 9;
    init.mdc_list[0].status = 2;
    const auto i = raw(init);
    ASSERT_EQ(i.size(), 1204u);
    // The 16-bit fields get two different bytes, so their order shows too: 0x0102 in major is 02
    // at byte 8 and 01 at byte 9.
    EXPECT_EQ(i[8], 0x02);
    EXPECT_EQ(i[9], 0x01);
    EXPECT_EQ(i[14], 0x04);
    EXPECT_EQ(i[1076], 0x06);
    EXPECT_EQ(i[1160], 9);
    // The status of the first mdc_list entry is the last word of the 1204 bytes, so further MDCs
    // have to follow behind the record.
    EXPECT_EQ(i[1200], 2);
    PG_NMP_CHECK_HOLDERS holders{};
    std::memcpy(holders.timing, "umount", 6);
    EXPECT_EQ(raw(holders)[16], 'u');
    PG_BITMAP_OPERATE op{};
    op.buffer[0] = 0xAB;
    EXPECT_EQ(raw(op)[12], 0xAB);
}

// Every record: distinct values set by field name are found at the offsets user space and
// the driver agree on (32-bit little-endian words, 16-bit where the record has them).
TEST(MirkernRecords, EveryFieldAtItsOffset) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        size_t size;
        std::vector<std::pair<size_t, uint32_t>> words;  // offset, value
    };
    // Records filled by position get each field's place as its value. Where every field before it
    // is a 32-bit word, value n is therefore expected at offset 4 * (n - 1), such as 10 at offset
    // 36 of PG_DRIVER_NMP_PARAM.
    PG_BITMAP_CLEAR clear{1, 2};
    PG_NETCARD_DETAIL card{};
    // The word read at offset 12 covers own_ip[12] to own_ip[15]. The last byte is its highest
    // one, hence 9 << 24 in the table; other_ip[0] is the lowest byte of the word at 16 and reads
    // as plain 8.
    card.own_ip[15] = 9;
    card.other_ip[0] = 8;
    card.status = 3;
    PG_NMP_NETSTATUS net{1, 2, 3};
    PG_BLOCK_SIZE_OPERATE block{1, 2};
    PG_DRIVER_BMP_BLKSIZE bmp{1, 2};
    PG_DISK_ERROR_ACTION action{1, 2, 3, 4};
    PG_BITMAP_GET_DIFF_SIZE diff{1, 2};
    PG_BITMAP_GET_VALID_NUM valid{1, 2};
    PG_DRIVER_INFO info{1, 2, 3, 4, 5};
    PG_REQ_COUNT_SET count{1, 2};
    PG_REQ_COUNT_INIT counts{1, 2, 3, 4};
    PG_SEND_QUEUE_SIZE queue{1, 2};
    PG_DRIVER_RATIO ratio{1, 2};
    PG_DRIVER_NMP_SYNC_FLAG sync{1, 2};
    PG_NMP_CHECK_HOLDERS holders{1, 2, 3, 4, {}};
    PG_DRIVER_NMP_PARAM param{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, {}};
    PG_NETCARD_STATUS status{1, 2, 3};
    PG_DRIVER_NMP_INIT init{};
    init.cp_fd = 1;
    init.dp_fd = 2;
    init.sync_mode = 3;
    init.send_queue_size = 4;
    init.lastupdate_delay = 5;
    init.ack_timeout = 6;
    init.receive_normal_timeout = 7;
    init.mdc_cnt = 8;
    init.compress_flag = 9;
    init.band_limit_mode = 10;
    init.ssd_dp = 11;
    init.port = 12;
    init.bmp_blksize = 13;
    const std::vector<Case> cases = {
        {"PG_BITMAP_CLEAR", raw(clear), 8, {{0, 1}, {4, 2}}},
        {"PG_NETCARD_DETAIL", raw(card), 36, {{12, 9u << 24}, {16, 8}, {32, 3}}},
        {"PG_NMP_NETSTATUS", raw(net), 12, {{4, 2}, {8, 3}}},
        {"PG_BLOCK_SIZE_OPERATE", raw(block), 8, {{4, 2}}},
        {"PG_DRIVER_BMP_BLKSIZE", raw(bmp), 8, {{4, 2}}},
        {"PG_DISK_ERROR_ACTION", raw(action), 16, {{4, 2}, {8, 3}, {12, 4}}},
        {"PG_BITMAP_GET_DIFF_SIZE", raw(diff), 8, {{4, 2}}},
        {"PG_BITMAP_GET_VALID_NUM", raw(valid), 8, {{4, 2}}},
        {"PG_DRIVER_INFO", raw(info), 20, {{4, 2}, {8, 3}, {12, 4}, {16, 5}}},
        {"PG_REQ_COUNT_SET", raw(count), 8, {{4, 2}}},
        {"PG_REQ_COUNT_INIT", raw(counts), 16, {{4, 2}, {8, 3}, {12, 4}}},
        {"PG_SEND_QUEUE_SIZE", raw(queue), 8, {{4, 2}}},
        {"PG_DRIVER_RATIO", raw(ratio), 8, {{4, 2}}},
        {"PG_DRIVER_NMP_SYNC_FLAG", raw(sync), 8, {{4, 2}}},
        {"PG_NMP_CHECK_HOLDERS", raw(holders), 48, {{4, 2}, {8, 3}, {12, 4}}},
        {"PG_DRIVER_NMP_PARAM", raw(param), 76, {{4, 2}, {36, 10}, {40, 11}, {48, 13}, {56, 15}}},
        {"PG_NETCARD_STATUS", raw(status), 12, {{4, 2}, {8, 3}}},
        {"PG_DRIVER_NMP_INIT",
         raw(init),
         1204,
         {{16, 12},
          {20, 13},
          {1048, 1},
          {1052, 2},
          {1056, 3},
          {1060, 4},
          {1100, 5},
          {1104, 6},
          {1108, 7},
          {1116, 8},
          {1124, 9},
          {1132, 10},
          {1156, 11}}},
    };
    for (const auto& k : cases) {
        // The size has to hold before any word is read: the assertion leaves the test on a
        // mismatch, so the four-byte copies below stay inside the vector.
        ASSERT_EQ(k.bytes.size(), k.size) << k.name;
        for (const auto& [offset, value] : k.words) {
            uint32_t w = 0;
            // Copied rather than read through a cast pointer, as the byte vector gives no promise
            // of alignment for a uint32_t.
            std::memcpy(&w, k.bytes.data() + offset, 4);
            EXPECT_EQ(w, value) << k.name << " at " << offset;
        }
    }
}

class Control : public World {};

TEST_F(Control, OnlyAnAdministratorMayCall) {
    ASSERT_EQ(bring_up(), PG_DRV_OK);
    mkuser::Caller user;
    user.admin = false;
    PG_BITMAP_CLEAR clear{0, 1};
    // The refusal is the return value of the call. The record's error keeps the 0 it was given, so
    // a program that looks only at the record does not see that it was refused.
    EXPECT_EQ(call(5, MIRKERN_BITMAP_CLEAR, clear, user), -1);
    EXPECT_EQ(clear.error, 0) << "the record is not touched";
    auto net = network_info();
    // The call that sets up the whole driver is held to the same check as a call on one NMP, even
    // though the driver is already up.
    EXPECT_EQ(call(5, MIRKERN_NETWORK_INIT, net, user), -1);
    EXPECT_EQ(net.error, 0);
}

// Call 10 refuses before it locks or sends anything; the sector lock stays free.
TEST_F(Control, BlockTransRefusals) {
    open_for_writes();
    // com_open is the state the COM port is put in before the call, and line is text expected once
    // in the log; nullptr leaves the log line unchecked.
    struct Case {
        const char* name;
        int minor;
        int32_t start, end;
        bool com_open;
        int32_t error;
        const char* line;
    } cases[] = {
        {"negative start", 5, -1, 3, true, PG_DRV_INVALID,
         "<event: 182> NMP5 startbit (-1) or endbit (3) is invalid. (mirkern_block_trans)"},
        {"end below start", 5, 4, 3, true, PG_DRV_INVALID, "startbit (4) or endbit (3)"},
        {"no such NMP", 7, 0, 0, true, PG_DRV_NO_NMP,
         "NMP7 device does not exist. (mirkern_block_trans)"},
        {"N/W port closed", 5, 0, 0, false, PG_DRV_RECOVERY_CLOSED,
         "<event: 156> NMP5 failed to send recovery data, because N/W port has been closed."},
        {"start past the bitmap", 5, 1 << 30, 1 << 30, true, PG_DRV_INVALID, nullptr},
    };
    for (const Case& c : cases) {
        // Each count below is for one case only, so earlier lines have to go first.
        mkuser::log_clear();
        // Set in both directions for every case: the case with the closed port would otherwise
        // decide the answer of the one after it.
        ports(c.com_open ? MIRKERN_OPEN_DRV_PORT : MIRKERN_CLOSE_DRV_PORT, PG_PORT_COM);
        PG_BLOCK_OPERATE r{0, c.start, c.end};
        // A refused transfer still returns 0; the reason is found only in r.error.
        ASSERT_EQ(call(c.minor, MIRKERN_BLOCK_TRANS, r), 0) << c.name;
        EXPECT_EQ(r.error, c.error) << c.name;
        if (c.line) {
            EXPECT_EQ(mkuser::log_count(c.line), 1u) << c.name;
        }
        // The text is cut short on purpose of matching a range: it fits events 200 to 209 alike,
        // so none of them may have been logged.
        EXPECT_EQ(mkuser::log_count("<event: 20"), 0u) << c.name << ": locked or unlocked";
    }
    // Flag 1 is the value that logs OFF in SyncFlagLogsOnOrOff. With it the write below needs no
    // peer, so the one thing left that could hold it back is a sector lock kept by a refused call.
    PG_DRIVER_NMP_SYNC_FLAG off{0, 1};  // no peer ever answers: mirroring switched off
    ASSERT_EQ(call(5, MIRKERN_SET_NMP_SYNC_FLAG, off), 0);
    EXPECT_EQ(write(64, std::vector<uint8_t>(4096, 1)), 0) << "a write is not held back";
}

TEST_F(Control, RecordChecksAndAnswers) {
    // The table runs against this one driver, so a value set by one entry is still there for the
    // next ones.
    open_for_writes(4096);
    // run makes its calls and returns the single number to compare: the record's error, a value
    // read back, or the return value of the call itself.
    struct Case {
        const char* name;
        std::function<int32_t()> run;
        int32_t result;
    };
    const std::vector<Case> cases = {
        {"30: two kilobytes at once",
         [] {
             PG_BITMAP_OPERATE r{};
             r.KBnumber = 2;
             call(5, MIRKERN_BITMAP_READ, r);
             return r.error;
         },
         PG_DRV_INVALID},
        {"30: negative startKB",
         [] {
             PG_BITMAP_OPERATE r{};
             r.startKB = -1;
             r.KBnumber = 1;
             call(5, MIRKERN_BITMAP_READ, r);
             return r.error;
         },
         PG_DRV_INVALID},
        {"30: startKB past this NMP's bitmap",
         [] {
             PG_BITMAP_OPERATE r{};
             r.startKB = 1;  // 64 MiB in 64-sector blocks: 256 bytes of bitmap
             r.KBnumber = 1;
             call(5, MIRKERN_BITMAP_READ, r);
             return r.error;
         },
         PG_DRV_INVALID},
        {"31: checks like 30",
         [] {
             PG_BITMAP_OPERATE r{};
             r.KBnumber = 3;
             call(5, MIRKERN_BITMAP_WRITE, r);
             return r.error;
         },
         PG_DRV_INVALID},
        {"80: an initialised NMP",
         [] {
             PG_NMP_RECOVERY_CANCEL r{};
             // Folds two checks into one number: a return value other than the expected one shows
             // up as -2 in place of the record's error.
             return call(5, MIRKERN_NMP_RECOVERY_CANCEL, r) == 0 ? r.error : -2;
         },
         PG_DRV_OK},
        {"80: an NMP not initialised fails the call",
         [] {
             PG_NMP_RECOVERY_CANCEL r{};
             // Here the call itself fails with -1 and the record is filled in as well, unlike most
             // refusals in this table, which are read from the error field alone.
             return call(7, MIRKERN_NMP_RECOVERY_CANCEL, r) == -1 ? r.error : -2;
         },
         PG_DRV_NO_NMP},
        {"51: below reqmin stores reqmin",
         [] {
             // The set call does not turn 10 down but raises it to the minimum in force, 256,
             // which only the get call shows.
             PG_REQ_COUNT_SET r{0, 10};
             call(5, MIRKERN_SET_MAKE_REQUEST_COUNT, r);
             PG_REQ_COUNT_SET get{};
             call(5, MIRKERN_GET_MAKE_REQUEST_COUNT, get);
             return get.count;
         },
         256},
        {"51: zero means no limit",
         [] {
             // Zero is also below the minimum of 256, yet it must not be raised: it has to be told
             // apart before the lower bound is applied.
             PG_REQ_COUNT_SET r{0, 0};
             call(5, MIRKERN_SET_MAKE_REQUEST_COUNT, r);
             // Starts at 99 so that the 0 returned has to come from the driver and not from the
             // record's own initial value.
             PG_REQ_COUNT_SET get{0, 99};
             call(5, MIRKERN_GET_MAKE_REQUEST_COUNT, get);
             return get.count;
         },
         0},
        {"52: a default outside the bounds keeps the limit",
         [] {
             // The default 10 lies outside the bounds 20 to 30.
             PG_REQ_COUNT_INIT r{0, 10, 20, 30};
             call(5, MIRKERN_INIT_MAKE_REQUEST_COUNT, r);
             return r.error;
         },
         PG_DRV_INVALID},
        {"55: above 999999 stores 65535",
         [] {
             // The first value over the bound. It is not cut to 999999 but replaced by 65535, and
             // the call is not judged by its error here but by what the get call then reports.
             PG_SEND_QUEUE_SIZE r{0, 1000000};
             call(5, MIRKERN_SET_SEND_QUEUE_SIZE, r);
             PG_SEND_QUEUE_SIZE get{};
             call(5, MIRKERN_GET_SEND_QUEUE_SIZE, get);
             return static_cast<int32_t>(get.send_queue_size);
         },
         65535},
        {"9: an MDC count the NMP does not have",
         [] {
             // Nothing follows this record in which details of two MDCs could be stored, so the
             // count has to be checked before any detail is written.
             PG_NMP_NETSTATUS r{0, 2, 0};
             call(5, MIRKERN_GET_ALL_NETCARD, r);
             return r.error;
         },
         PG_DRV_INVALID},
        {"5: port flag 8",
         [] {
             PG_DRIVE_PORT_OPERATE r{0, 8, {}};
             call(5, MIRKERN_OPEN_DRV_PORT, r);
             return r.error;
         },
         PG_DRV_INVALID},
        {"13: flag 16",
         [] {
             PG_CP_TIME_OPERATE r{0, 16, {}};
             call(5, MIRKERN_CLEAR_CP_TIME, r);
             return r.error;
         },
         PG_DRV_INVALID},
        {"21: dp_action 3",
         [] {
             // The last field is dp_action, the word at offset 12 of the record.
             PG_DISK_ERROR_ACTION r{0, 1, 0, 3};
             call(5, MIRKERN_DISK_ERROR_ACTION, r);
             return r.error;
         },
         PG_DRV_INVALID},
        {"3: init_value 2",
         [] {
             PG_BITMAP_CLEAR r{0, 2};
             call(5, MIRKERN_BITMAP_CLEAR, r);
             return r.error;
         },
         PG_DRV_BAD_INIT_VALUE},
        {"67: negative flag",
         [] {
             // Only the sign is wrong here; larger positive flags such as 0x100 are accepted, as
             // SyncFlagLogsOnOrOff shows.
             PG_DRIVER_NMP_SYNC_FLAG r{0, -1};
             call(5, MIRKERN_SET_NMP_SYNC_FLAG, r);
             return r.error;
         },
         PG_DRV_INVALID},
        {"17: an NMP that was never initialised",
         [] {
             PG_DRIVER_BMP_BLKSIZE r{};
             call(7, MIRKERN_GET_BMP_BLK_SIZE, r);
             return r.error;
         },
         PG_DRV_NO_NMP},
        {"33: valid bits of 64 MiB in 64-sector blocks",
         [] {
             PG_BITMAP_GET_VALID_NUM r{};
             // The 64 sectors of a block are 512 bytes each although the disk was opened with
             // 4096: 67108864 / 32768 = 2048 bits. Counting in 4096-byte sectors would give 256.
             call(5, MIRKERN_GET_BITMAP_VALID_NUM, r);
             return r.bitmapnum;
         },
         2048},
        {"unknown number on an existing NMP",
         [] {
             // A number without a record type goes to mkuser::control directly, with a bare word
             // as its buffer.
             int32_t word = 0;
             return static_cast<int32_t>(mkuser::control(
                 5, 0x4242, {reinterpret_cast<uint8_t*>(&word), sizeof word}, admin()));
         },
         -22},
        {"unknown number on a missing NMP",
         [] {
             int32_t word = 0;
             return static_cast<int32_t>(mkuser::control(
                 7, 0x4242, {reinterpret_cast<uint8_t*>(&word), sizeof word}, admin()));
         },
         -22},
        {"a record shorter than its call",
         [] {
             int32_t word = 0;
             // Four bytes have room for the error word alone. The word must still be 0 afterwards:
             // a record that is too short gets no answer written into it.
             mkuser::control(5, MIRKERN_SET_NMP_SIZE, {reinterpret_cast<uint8_t*>(&word), 4},
                             admin());
             return word;
         },
         0},
    };
    for (const auto& k : cases) EXPECT_EQ(k.run(), k.result) << k.name;
    // Both unknown calls return -22, so only the log separates them: the one on NMP7 also reports
    // the missing device. The counts cover the whole table, as nothing clears the log in between.
    EXPECT_EQ(mkuser::log_count("NMP7 device does not exist. (mirkern_other_ioctl 0x4242)"), 1u);
    EXPECT_EQ(mkuser::log_count("NMP5 device does not exist. (mirkern_other_ioctl"), 0u);
}

// A forced answer ends each call as the driver's own answer does: the driver's answer for a
// never initialised NMP (7) against the same answer forced on NMP5. The whole-driver calls
// 101 and 102 are left out: they do not refuse a missing NMP.
TEST_F(Control, ForcedRefusalsEndTheCallAsTheDriversOwn) {
    ASSERT_EQ(bring_up(), PG_DRV_OK);
    // Each number has to refuse an NMP that is not initialised, because that refusal is the
    // reference for the forced one. A new call belongs here only if it does so.
    const unsigned calls[] = {3,  5,  6,  7,  8,  9,  10, 12, 13, 14, 15, 16, 17, 21, 30,
                              31, 32, 33, 40, 50, 51, 52, 53, 54, 55, 60, 61, 66, 67, 68,
                              70, 72, 73, 74, 75, 76, 77, 78, 79, 80, 81, 82, 83};
    int failing = 0;
    for (unsigned cmd : calls) {
        // One zeroed buffer serves every number, so the loop needs no record types; it relies on
        // the answer being the first word of each record.
        std::vector<uint8_t> record(4096);
        const int own = mkuser::control(7, cmd, record, admin());
        int32_t answer = 0, forced = 0;
        std::memcpy(&answer, record.data(), 4);
        // The answer is tied to the call number and not to an NMP, which is why NMP7 has to be
        // asked first.
        mkuser::answer_control(cmd, answer);
        // Without this the answer left by NMP7 would still be in the first word and would pass for
        // the forced one.
        std::fill(record.begin(), record.end(), 0);
        EXPECT_EQ(mkuser::control(5, cmd, record, admin()), own) << cmd << " answered " << answer;
        std::memcpy(&forced, record.data(), 4);
        EXPECT_EQ(forced, answer) << cmd;
        // Replaces the forced refusal, and shows that the failing return value comes from the
        // answer: with PG_DRV_OK even 79 and 80 return 0.
        mkuser::answer_control(cmd, PG_DRV_OK);
        EXPECT_EQ(mkuser::control(5, cmd, record, admin()), 0) << cmd;
        failing += own != 0;
    }
    EXPECT_EQ(failing, 2) << "79 and 80 fail the call";
    // The caller is checked before any answer, forced or not.
    mkuser::Caller user;
    user.admin = false;
    mkuser::answer_control(MIRKERN_NMP_MDC_SWITCH, PG_DRV_FAILED);
    PG_NMP_MDC_SWITCH sw{};
    // A failed call 79 returns -1 too, so this value alone does not show which check came first.
    // The untouched error below does: the forced PG_DRV_FAILED would have been written there.
    EXPECT_EQ(call(5, MIRKERN_NMP_MDC_SWITCH, sw, user), -MK_EPERM);
    EXPECT_EQ(sw.error, 0) << "the record is not touched";
}

TEST_F(Control, BlockDeviceAnswers) {
    // The NMP is given 32768 KiB while the second argument is 64 MiB, so the sizes below can only
    // match if they are taken from the NMP's own size.
    open_for_writes(512, 64L << 20, 32768);
    uint64_t bytes = 0;
    unsigned long sectors = 0;
    int lbs = 0;
    EXPECT_EQ(mkuser::control(5, 0x80081272u, {reinterpret_cast<uint8_t*>(&bytes), 8}, admin()), 0);
    EXPECT_EQ(bytes, 32768u * 1024);
    EXPECT_EQ(
        mkuser::control(5, 0x1260, {reinterpret_cast<uint8_t*>(&sectors), sizeof sectors}, admin()),
        0);
    // Counted in units of 512 bytes: 32768 * 1024 / 512 = 65536.
    EXPECT_EQ(sectors, 65536u);
    EXPECT_EQ(mkuser::control(5, 0x1268, {reinterpret_cast<uint8_t*>(&lbs), 4}, admin()), 0);
    EXPECT_EQ(lbs, 512);
    // Just the return value matters here; lbs is only a buffer and is not looked at again.
    EXPECT_EQ(mkuser::control(5, 0x125D, {reinterpret_cast<uint8_t*>(&lbs), 4}, admin()), 0);
}

TEST_F(Control, SyncFlagLogsOnOrOff) {
    ASSERT_EQ(bring_up(), PG_DRV_OK);
    // ON or OFF is not a test for zero, since 0x100 still logs ON. The last letter is N with bit 0
    // set; otherwise it is S for 0 and a small s when other bits are set. Two bits, as in 6, show
    // two letters at once.
    const std::vector<std::pair<int, std::string>> cases = {
        {0, "<event: 190> NMP5 sync switch flag is set to ON.  <----S>"},
        {1, "<event: 191> NMP5 sync switch flag is set to OFF. <----N>"},
        {0x100, "<event: 190> NMP5 sync switch flag is set to ON.  <R---s>"},
        {6, "<event: 191> NMP5 sync switch flag is set to OFF. <--IFs>"},
    };
    for (const auto& [flag, line] : cases) {
        PG_DRIVER_NMP_SYNC_FLAG r{0, flag};
        ASSERT_EQ(call(5, MIRKERN_SET_NMP_SYNC_FLAG, r), 0);
        EXPECT_EQ(r.error, PG_DRV_OK);
        // The log is not cleared between the flags; this holds because the four lines all differ.
        EXPECT_EQ(mkuser::log_count(line), 1u) << line;
    }
}

TEST_F(Control, BitmapKilobytesAndCountsOfAFourKilobyteClusterPartition) {
    // 4 GiB less 2 MiB in 64-sector blocks: 131008 valid bits, 8 bytes short of 4 units.
    open_for_writes(4096, 64L << 20, (4u << 20) - 2048);
    // Fills the bitmap with ones, so that bytes the later steps leave alone can be recognised.
    PG_BITMAP_CLEAR fill{0, 1};
    ASSERT_EQ(call(5, MIRKERN_BITMAP_CLEAR, fill), 0);
    ASSERT_EQ(fill.error, PG_DRV_OK);
    // The valid bits take 131008 / 8 = 16376 bytes, but four units are 16384. This is the last
    // byte of the fourth unit, beyond the valid ones, and it is filled too.
    EXPECT_EQ(cp->byte(20480 + 4 * 4096 - 1), 0xFF) << "whole units are written";
    // Written to the CP image without the driver's knowledge, so the read below has to fetch it
    // from there. The offset is one unit and one kilobyte past the start of the bitmap at 20480.
    ASSERT_TRUE(cp->write(20480 + 4096 + 1024, {0x0F}));
    PG_BITMAP_OPERATE r{};
    // Kilobyte 5 starts at 5 * 1024 = 5120 = 4096 + 1024, the place just written.
    r.startKB = 5;
    r.KBnumber = 1;
    ASSERT_EQ(call(5, MIRKERN_BITMAP_READ, r), 0);
    EXPECT_EQ(r.error, PG_DRV_OK);
    EXPECT_EQ(r.buffer[0], 0x0F) << "second kilobyte of the second unit";
    EXPECT_EQ(r.buffer[1], 0xFF);
    PG_BITMAP_GET_DIFF_SIZE diff{};
    ASSERT_EQ(call(5, MIRKERN_BITMAP_GET_DIFF_SIZE, diff), 0);
    // 0x0F has four bits cleared. Counting whole units would start from 131072 and give 64 too
    // many.
    EXPECT_EQ(diff.diffsize, 131008 - 4) << "only the valid bits count";
    PG_BITMAP_CLEAR clear{0, 0};
    // Unlike the fill above, this call stops at the last valid bit, which the final check on the
    // unit's last byte relies on.
    ASSERT_EQ(call(5, MIRKERN_SET_NMP_BITMAP, clear), 0);
    EXPECT_EQ(clear.error, PG_DRV_OK);
    ASSERT_EQ(call(5, MIRKERN_BITMAP_GET_DIFF_SIZE, diff), 0);
    // diff still held 131004 from the call before, so this 0 is a fresh answer.
    EXPECT_EQ(diff.diffsize, 0);
    EXPECT_EQ(cp->byte(20480 + 4 * 4096 - 1), 0xFF) << "bytes past the valid bits stay";
}

TEST_F(Control, BandLimitIsNotKeptInSynchronousMode) {
    ASSERT_EQ(bring_up(), PG_DRV_OK);
    // The call takes the whole set of parameters at once, so the others get usable values and the
    // band limit is the one under test.
    PG_DRIVER_NMP_PARAM p{};
    p.hb_interval = 10;
    p.hb_recv_timeout = 0;
    p.hb_recv_retry = 8;
    p.connect_timeout = 10;
    p.send_timeout = 30;
    p.keepalive_time = 30;
    p.keepalive_probe = 3;
    p.keepalive_interval = 1;
    p.lastupdate_delay = 5;
    p.ack_timeout = 100;
    p.receive_normal_timeout = 100;
    // A mode and a limit are passed and the call succeeds, yet no QoS line may appear in the log.
    p.band_limit_mode = 1;
    p.band_limit = 100;
    ASSERT_EQ(call(5, MIRKERN_SET_NMP_PARAM, p), 0);
    EXPECT_EQ(p.error, PG_DRV_OK);
    EXPECT_EQ(mkuser::log_count("QoS"), 0u);
    // A zero timeout is accepted with a note in the log; it is the value that turns the echo check
    // off in HbClient.
    EXPECT_EQ(mkuser::log_count("<event: 183> NMP5 hb_recv_timeout is 0."), 1u);
}

// Call 79 over two MDCs (one where `two` is false): the result word and return value, the
// priority answered, the statuses afterwards and the line that explains it.
TEST_F(Control, MdcSwitch) {
    // Free, in use and in error. The values 0, 1 and 2 are written to and compared with the MDC
    // status words, so their order must not change.
    enum { F, U, E };
    // Index 0 of before and after is priority 1. A priority of 0 asks for any other MDC that can
    // be used, and answered is what the record holds afterwards: from {U, F} it becomes 2, while a
    // failed call leaves the number that was asked for.
    struct Case {
        bool two;
        int before[2], priority;
        int error, ret, answered, after[2];
        const char* line;
    } cases[] = {
        {true,
         {U, F},
         0,
         PG_DRV_OK,
         0,
         2,
         {F, U},
         "<event: 263> NMP5 switched N/W from (priority:1) to (priority:2)."},
        {true,
         {F, U},
         0,
         PG_DRV_OK,
         0,
         1,
         {U, F},
         "<event: 263> NMP5 switched N/W from (priority:2) to (priority:1)."},
        {true, {F, F}, 2, PG_DRV_OK, 0, 2, {F, U}, "<event: 262> NMP5 uses N/W (priority:2)."},
        {true, {E, F}, 0, PG_DRV_OK, 0, 2, {E, U}, "<event: 262> NMP5 uses N/W (priority:2)."},
        {true,
         {U, F},
         1,
         PG_DRV_MDC_IN_USE,
         -1,
         1,
         {U, F},
         "<event: 261> NMP5 already switched N/W to (priority:1)."},
        {true,
         {U, E},
         2,
         PG_DRV_MDC_ERROR,
         -1,
         2,
         {U, E},
         "(priority:2). (Specified network has been error)"},
        {true,
         {U, E},
         0,
         PG_DRV_ALL_MDC_ERROR,
         -1,
         0,
         {U, E},
         "(priority:0). (All the other network ERROR)"},
        {false,
         {U, F},
         0,
         PG_DRV_ALL_MDC_ERROR,
         -1,
         0,
         {U, F},
         "(priority:0). (All the other network ERROR)"},
        {true,
         {E, E},
         0,
         PG_DRV_ALL_MDC_ERROR,
         -1,
         0,
         {E, E},
         "(priority:0). (All of the networks ERROR)"},
        {true,
         {U, F},
         3,
         PG_DRV_INVALID,
         -1,
         3,
         {U, F},
         "<event: 182> NMP5 mdc_priority (3) is invalid."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        ASSERT_EQ(bring_up(512, 64L << 20,
                           [&](NmpInit& init) {
                               init.r.mdc_list[0].status = c.before[0];
                               // With one MDC the second entry stays as it was, and before[1] is
                               // then not used for the NMP.
                               if (!c.two) return;
                               // The second entry lies behind the record and counts only once
                               // mdc_cnt says 2.
                               init.r.mdc_cnt = 2;
                               const uint8_t own[4] = {198, 18, 2, 1}, peer[4] = {198, 18, 2, 2};
                               // The address fields are 16 bytes long and an IPv4 address takes
                               // the last four, hence the offset of 12.
                               std::memcpy(init.second.own_ip + 12, own, 4);
                               std::memcpy(init.second.other_ip + 12, peer, 4);
                               init.second.status = c.before[1];
                           }),
                  PG_DRV_OK);
        PG_NMP_MDC_SWITCH sw{0, c.priority};
        EXPECT_EQ(call(5, MIRKERN_NMP_MDC_SWITCH, sw), c.ret);
        EXPECT_EQ(sw.error, c.error);
        EXPECT_EQ(sw.mdc_priority, c.answered);
        EXPECT_EQ(mkuser::log_count(c.line), 1u);
        struct {
            PG_NMP_NETSTATUS h;
            PG_NETCARD_DETAIL d[2];
        } st{};
        // Has to be the NMP's own number of MDCs: call 9 refuses a count the NMP does not have.
        // The details are written straight behind the header, which is why both sit in one struct.
        st.h.mdc_cnt = c.two ? 2 : 1;
        call(5, MIRKERN_GET_ALL_NETCARD, st);
        ASSERT_EQ(st.h.error, PG_DRV_OK);
        for (int i = 0; i < st.h.mdc_cnt; i++) EXPECT_EQ(st.d[i].status, c.after[i]) << i;
        if (c.ret == 0) {
            // the old MDC's line, then the new one's, both without a port
            const bool had_one = c.before[0] == U || c.before[1] == U;
            EXPECT_EQ(mkuser::log_count("NMP5 N/W is FREE  198.18."), had_one ? 1u : 0u);
            EXPECT_EQ(mkuser::log_count(c.answered == 1 ? "N/W is USING 198.18.1.1 - 198.18.1.2"
                                                        : "N/W is USING 198.18.2.1 - 198.18.2.2"),
                      1u);
        }
        // Called by hand so that the next case can bring the driver up again with an empty log;
        // two cases expect the same event 262 line once each. The test framework calls it once
        // more at the end, so it must bear being called twice in a row.
        TearDown();
    }
}

namespace {

class HbClient : public World {
  protected:
    // Reads the status of the single MDC that bring_up configures; mdc_cnt must match that number
    // or the call is refused.
    int status() {
        struct {
            PG_NMP_NETSTATUS h;
            PG_NETCARD_DETAIL d[1];
        } st{};
        st.h.mdc_cnt = 1;
        call(5, MIRKERN_GET_ALL_NETCARD, st);
        // EXPECT and not ASSERT: the latter returns without a value and does not compile in a
        // function that returns int.
        EXPECT_EQ(st.h.error, PG_DRV_OK);
        return st.d[0].status;
    }
};

// Without hb_recv_timeout the echo check is skipped and every MDC counts as answering, so
// an MDC in error comes back; with it, an MDC whose echo goes unanswered stays in error.
TEST_F(HbClient, AnMdcInErrorComesBackOnlyWhenItAnswersOrTheCheckIsOff) {
    for (const int recv_timeout : {0, 1}) {
        SCOPED_TRACE(recv_timeout);
        ASSERT_EQ(bring_up(512, 64L << 20,
                           [&](NmpInit& init) {
                               init.r.hb_recv_timeout = recv_timeout;
                               // One attempt, so that a whole check is over within the wait of
                               // 2500 ms further down.
                               init.r.hb_recv_retry = 1;
                               init.r.mdc_list[0].status = 2;
                           }),
                  PG_DRV_OK);
        if (recv_timeout == 0) {
            // back to free, which the status call then takes into use
            EXPECT_TRUE(testwait::eventually([&] { return status() != 2; }));
        } else {
            // Checked at once as well, to show that the MDC really starts in error.
            EXPECT_EQ(status(), 2);
            // past a whole check: one attempt of one second
            EXPECT_FALSE(testwait::eventually([&] { return status() != 2; },
                                              std::chrono::milliseconds(2500)));
        }
        // The second round needs a driver without NMP5, as bring_up loads and initialises it
        // again.
        mkuser::unload();
    }
}

}  // namespace
