// The heads between two drivers in their wire form, the log texts of numbers, and the
// readers of a peer's bytes: what they take, and what ends a connection.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "mirkern_recovery.h"
#include "mirkern_user.h"
#include "mirkern_wire.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The encoder writes through a bare pointer, so the vector has its full MIRKERN_HEAD_PART_SIZE
// before the call.
Bytes encoded(const head_part& h) {
    Bytes out(MIRKERN_HEAD_PART_SIZE);
    mirkern_head_encode(&h, out.data());
    return out;
}

// Most significant byte first, whatever the host's order: 0x05000007 goes out as 05 00 00 07.
void put32(Bytes& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

// Built without the driver's own encoder, so a test can hold that encoder's output against it.
Bytes short_bytes(uint32_t magic, uint32_t cmd) {
    Bytes out;
    put32(out, magic);
    put32(out, cmd);
    return out;
}

// A write from sector 64 with the sector count rounded down: 4096 bytes give 8 sectors, while the
// malformed 500 bytes give 0. Tests that need other sectors, commands or ids change the returned
// head.
head_part sync_head(uint32_t data_size, uint16_t vec_cnt, uint16_t vec_idx) {
    head_part h;
    mirkern_head_sync(&h, 64, data_size / 512, 0x05000007, data_size, vec_cnt, vec_idx);
    return h;
}

// The head is taken by value, so the caller's copy keeps its command.
head_part with_cmd(head_part h, uint32_t cmd) {
    h.cmd = cmd;
    return h;
}

// A command 14 write: head, all sizes, all offsets, then `carried` bytes of data.
Bytes sync_write(const head_part& h, const std::vector<uint32_t>& sizes,
                 const std::vector<uint32_t>& offsets, size_t carried) {
    // The lists and `carried` are not checked against the head. The malformed cases depend on this
    // to send sizes that disagree with data_size, too few offsets or too little data.
    Bytes out = encoded(h);
    for (uint32_t s : sizes) put32(out, s);
    for (uint32_t o : offsets) put32(out, o);
    // The pattern repeats only after 256 bytes, because 7 is odd, so data that lands a few bytes
    // off is noticed.
    for (size_t i = 0; i < carried; i++) out.push_back(static_cast<uint8_t>(i * 7 + 1));
    return out;
}

// The log is shared by the whole process and the tests count exact numbers of lines, so it is
// emptied on both sides of each test.
class Wire : public ::testing::Test {
  protected:
    void SetUp() override { mkuser::log_clear(); }
    void TearDown() override { mkuser::log_clear(); }
};

// Compares the heads with literal bytes and not only with their own decoding, since an encoder and
// a decoder sharing one mistake would still agree with each other.
TEST_F(Wire, HeadsHaveTheirExactBytes) {
    head_part sync = sync_head(4096, 1, 0);
    sync.start_sector = 0x100000010ull;  // a high word shows the 64-bit order
    sync.end_sector = 0x100000017ull;
    head_part ack1, ack2, stop;
    // ACK1 takes the start sector and id of the write it answers but leaves the end sector zero.
    // Its third argument, 1 here, appears as the word at byte 32.
    mirkern_head_ack1(&ack1, &sync, 1);
    mirkern_head_ack2(&ack2, 0x05000001);
    // The order matters: ACK1 was built before this change and keeps id 0x05000007, while
    // stop-sending is built after it and carries 0x05000001.
    sync.request_id = 0x05000001;
    mirkern_head_stop_sending(&stop, &sync, 0);
    const uint8_t magic[] = {0x25, 0x60, 0x95, 0x13};
    struct Case {
        const char* name;
        head_part head;
        Bytes bytes;
    } cases[] = {
        {"sync", sync, {0x25, 0x60, 0x95, 0x13, 0, 0, 0, 14, 0,    0, 0, 1, 0, 0, 0,
                        0x10, 0,    0,    0,    1, 0, 0, 0,  0x17, 0, 0, 0, 0, 5, 0,
                        0,    1,    0,    0,    0, 0, 0, 0,  0x10, 0, 0, 1, 0, 0}},
        {"ack1", ack1, {0x25, 0x60, 0x95, 0x13, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0,
                        0x10, 0,    0,    0,    0, 0, 0, 0, 0, 0, 0, 0, 0, 5, 0,
                        0,    7,    0,    0,    0, 1, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"ack2", ack2, {}},
        {"stop sending", stop, {}},
    };
    // ACK2 and stop-sending: nothing but magic, command and the id's low word.
    for (auto* c : {&cases[2], &cases[3]}) {
        // The two tables left empty above are filled here: zeros, then the magic, the command's
        // low byte at 7 (2 for ACK2, 7 for stop-sending) and the id at 28.
        c->bytes.assign(MIRKERN_HEAD_PART_SIZE, 0);
        std::memcpy(c->bytes.data(), magic, 4);
        c->bytes[7] = c == &cases[2] ? 2 : 7;
        const uint8_t id[] = {5, 0, 0, 1};
        std::memcpy(c->bytes.data() + 28, id, 4);
    }
    for (const auto& c : cases) {
        EXPECT_EQ(encoded(c.head), c.bytes) << c.name;
        head_part back;
        // Decoding the literal bytes and encoding them again must give the same bytes, which shows
        // that no field on the wire is lost. The id is also compared directly as a number.
        mirkern_head_decode(c.bytes.data(), &back);
        EXPECT_EQ(encoded(back), c.bytes) << c.name;
        EXPECT_EQ(back.request_id, c.head.request_id) << c.name;
    }
    short_head hb{MIRKERN_MAGIC, MK_CMD_HB_REQUEST};
    Bytes hb_bytes(MIRKERN_SHORT_HEAD_SIZE);
    mirkern_short_head_encode(&hb, hb_bytes.data());
    EXPECT_EQ(hb_bytes, short_bytes(MIRKERN_MAGIC, 200));
}

// A command is recognised in either byte order: 0x0e000000 is 14 with its bytes swapped and
// 0xc9000000 is 201. Error 62 has the same text with either sign. INT_MIN is included because it
// has no positive counterpart in an int.
TEST_F(Wire, NumbersBecomeTheirTexts) {
    struct {
        uint32_t cmd;
        const char* text;
    } cmds[] = {{14, ": Write sync data"},
                {0x0e000000, ": Write sync data"},
                {0, ": Write sync data (old version)"},
                {0xc9000000, ": HB response"},
                {300, "Unknown"},
                {5, "Unknown"}};
    for (const auto& c : cmds) EXPECT_STREQ(mirkern_cmd(c.cmd), c.text) << c.cmd;
    struct {
        int err;
        const char* text;
    } errs[] = {{-62, ": MDC connection timed out"},
                {62, ": MDC connection timed out"},
                {-5, ""},
                {0, ": Disconnected normally by remote server"},
                {-512, ": Signal received normally"},
                {INT_MIN, ""}};
    for (const auto& e : errs) EXPECT_STREQ(mirkern_err(e.err), e.text) << e.err;
    // Exactly enough for seven characters and the terminating zero.
    char buf[8];
    EXPECT_STREQ(mirkern_disp_sync_flag(0, buf, sizeof buf), "<----S>");
    EXPECT_STREQ(mirkern_disp_sync_flag(0x10b, buf, sizeof buf), "<Rbi-n>");
    // With a size of 7 the text does not fit: an empty string is returned and the buffer is left
    // alone, which the x still in its first byte shows.
    std::memset(buf, 'x', sizeof buf);
    EXPECT_STREQ(mirkern_disp_sync_flag(1, buf, 7), "");
    EXPECT_EQ(buf[0], 'x');
}

// What a data reader does with one message: the head, then a write's checks and payload.
struct DataRead {
    bool ok = false;
    // Pages received into this belong to the caller, who releases them with
    // mirkern_recv_write_free.
    mirkern_recv_write write{};
    // Bytes of the source not consumed; 0 after a good message means the next head would be read
    // from the right place.
    size_t left = 0;
};

// `end` is what the source reports once its bytes run out: 0 for a peer that closed, a negative
// error otherwise.
DataRead read_data(const Bytes& bytes, int end = 0) {
    DataRead d;
    mkuser::ByteRx source(bytes, end);
    mirkern_rx rx = source.rx();
    if (mirkern_read_data_head(5, &rx, &d.write.head, d.write.raw)) {
        const uint32_t cmd = d.write.head.cmd;
        // For a command that is not a write, the head alone decides. For the three write commands
        // the order counts: the head's limits are checked first, and the payload is read only if
        // they hold, because its counts steer that reading.
        d.ok = (cmd != MK_CMD_SYNC && cmd != MK_CMD_SYNC_Z && cmd != MK_CMD_SYNC_OLD) ||
               (mirkern_sync_head_ok(5, &d.write.head) &&
                mirkern_recv_write_payload(5, &rx, &d.write));
    }
    d.left = source.left();
    return d;
}

// Five vectors are described but the index is 3, so only the last two are carried: 1024 + 512 =
// 1536, the head's data_size. The three before them get no page.
TEST_F(Wire, WriteCarriesOnlyTheVectorsFromItsIndex) {
    const std::vector<uint32_t> sizes{512, 512, 512, 1024, 512}, offsets{0, 0, 0, 512, 3584};
    DataRead d = read_data(sync_write(sync_head(1536, 5, 3), sizes, offsets, 1536));
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.left, 0u);
    for (int i = 0; i < 3; i++) EXPECT_EQ(d.write.page[i], nullptr) << i;
    ASSERT_NE(d.write.page[3], nullptr);
    ASSERT_NE(d.write.page[4], nullptr);
    EXPECT_EQ(d.write.vec_size[3], 1024u);
    EXPECT_EQ(d.write.vec_offset[4], 3584u);
    // the stream's bytes land in the carried vectors' pages, in order
    EXPECT_EQ(d.write.page[3][0], 1);
    // Vector 3 has offset 512, yet its data fills its page from byte 0: the offset is recorded for
    // later and not applied on receipt. Vector 4 continues the stream at byte 1024.
    EXPECT_EQ(d.write.page[3][1023], static_cast<uint8_t>(1023 * 7 + 1));
    EXPECT_EQ(d.write.page[4][0], static_cast<uint8_t>(1024 * 7 + 1));
    // The byte just after the vector's 1024 is still zero, so nothing of vector 4 ran over into
    // this page.
    EXPECT_EQ(d.write.page[3][1024], 0);
    mirkern_recv_write_free(&d.write);

    // The old command has no vector tables: its data follows the head directly, and 4096 bytes
    // land in page 0 although vec_cnt is 0.
    head_part old = with_cmd(sync_head(0, 0, 0), MK_CMD_SYNC_OLD);
    old.data_size = 4096;
    Bytes bytes = encoded(old);
    bytes.resize(bytes.size() + 4096, 0xab);
    d = read_data(bytes);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.left, 0u);
    EXPECT_EQ(d.write.page[0][4095], 0xab);
    mirkern_recv_write_free(&d.write);
    // Accepted writes leave no line in the log.
    EXPECT_EQ(mkuser::log_lines().size(), 0u);
}

// An LZSS stream of n bytes v: a literal, then references to where it was written (each
// copy overlaps what it makes), with literals for a rest too short for a reference.
Bytes run_stream(uint8_t v, size_t n) {
    // n must be at least 1, since the first literal is written before `left` is looked at. 512
    // bytes become one literal, 28 references of 18 and one of 7, which with 4 flag bytes makes 63
    // bytes.
    Bytes out;
    // `items` starts at 8 so that the first item opens a flag byte. 4078 is the window position
    // where decoding starts writing (4096 - 18), and so the place of the first literal.
    size_t flag_at = 0, items = 8, left = n, r = 4078;
    auto item = [&](bool literal) {
        if (items == 8) {
            flag_at = out.size();
            out.push_back(0);
            items = 0;
        }
        // Flag bits are used from the lowest up; a set bit marks a literal, a clear one a two-byte
        // reference.
        if (literal) out[flag_at] |= static_cast<uint8_t>(1u << items);
        items++;
    };
    item(true);
    out.push_back(v);
    left--;
    while (left > 0) {
        if (left >= 3) {
            const size_t len = std::min<size_t>(18, left);
            item(false);
            // A reference holds the position's low 8 bits, then its high 4 bits beside the length
            // less 3. Position 4078 (0xFEE) with length 18 gives EE FF.
            out.push_back(static_cast<uint8_t>(r & 0xFF));
            out.push_back(static_cast<uint8_t>((r >> 4 & 0xF0) | (len - 3)));
            left -= len;
        } else {
            item(true);
            out.push_back(v);
            left--;
        }
    }
    return out;
}

// A command 16 write: head, sizes, offsets, then each carried vector's length and bytes.
Bytes compressed_write(const head_part& h, const std::vector<uint32_t>& sizes,
                       const std::vector<Bytes>& vectors) {
    // The offsets are all zero here. Each length word is the vector's real encoded length, so a
    // vector of the wrong length is announced truthfully and the reader has to refuse it.
    Bytes out = encoded(with_cmd(h, MK_CMD_SYNC_Z));
    for (uint32_t s : sizes) put32(out, s);
    for (size_t i = 0; i < sizes.size(); i++) put32(out, 0);
    for (const Bytes& v : vectors) {
        put32(out, static_cast<uint32_t>(v.size()));
        out.insert(out.end(), v.begin(), v.end());
    }
    return out;
}

// A vector shorter than its size is decoded into it; one of its size is the data itself.
TEST_F(Wire, CompressedWriteDecodesEachVector) {
    Bytes plain(1024);
    for (size_t i = 0; i < plain.size(); i++) plain[i] = static_cast<uint8_t>(i * 13 + 5);
    const Bytes zipped = run_stream(0xab, 512);
    ASSERT_LT(zipped.size(), 100u);
    // The head's data_size counts decoded bytes, 512 + 1024 = 1536, although the first vector
    // takes only 63 bytes on the wire.
    DataRead d = read_data(compressed_write(sync_head(1536, 2, 0), {512, 1024}, {zipped, plain}));
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.left, 0u);
    EXPECT_EQ(Bytes(d.write.page[0], d.write.page[0] + 512), Bytes(512, 0xab));
    EXPECT_EQ(Bytes(d.write.page[1], d.write.page[1] + 1024), plain);
    mirkern_recv_write_free(&d.write);
    EXPECT_EQ(mkuser::log_lines().size(), 0u);

    const char* limits = "<event: 224> NMP5 received sync data beyond the receive limits.";
    Bytes cut = compressed_write(sync_head(512, 1, 0), {512}, {});
    // Two of the length word's four bytes, so the stream ends inside the word.
    cut.resize(cut.size() + 2);
    struct Case {
        const char* name;
        Bytes bytes;
        const char* line;
    } cases[] = {
        {"length beyond the vector", compressed_write(sync_head(512, 1, 0), {512}, {Bytes(600)}),
         limits},
        {"decoding short of the vector",
         compressed_write(sync_head(512, 1, 0), {512}, {run_stream(1, 500)}),
         "<event: 227> NMP5 failed to uncompress compressed sync data. (err=0x800001)"},
        {"decoding past the vector",
         compressed_write(sync_head(512, 1, 0), {512}, {run_stream(1, 600)}),
         "<event: 227> NMP5 failed to uncompress compressed sync data. (err=0x800007)"},
        {"length cut short", cut,
         "<event: 224> NMP5 failed to receive compressed sync length part. (err=0"},
        {"encoding cut short",
         [&] {
             // The length word still announces 63 bytes but only 58 follow.
             Bytes b = compressed_write(sync_head(512, 1, 0), {512}, {zipped});
             b.resize(b.size() - 5);
             return b;
         }(),
         "<event: 224> NMP5 failed to receive compressed sync data. (err=0"},
    };
    for (const auto& c : cases) {
        // Encodings of 500 and of 600 bytes are both shorter than 512 on the wire, so they pass
        // the length check and fail only in decoding, each with its own error code.
        DataRead bad = read_data(c.bytes);
        EXPECT_FALSE(bad.ok) << c.name;
        EXPECT_EQ(mkuser::log_count(c.line), 1u) << c.name;
        // Called after a failed read too, however far that read got.
        mirkern_recv_write_free(&bad.write);
        mkuser::log_clear();
    }
}

// Each input must be refused with one matching log line. Texts may be just a part of the line, so
// several stop before details that do not matter to the case.
TEST_F(Wire, MalformedInputEndsTheConnectionWithItsEvent) {
    head_part bad_magic = sync_head(512, 1, 0);
    bad_magic.magic = 0x12345678;
    head_part old8k = with_cmd(sync_head(0, 0, 0), MK_CMD_SYNC_OLD);
    old8k.data_size = 8192;
    // Shared by the cases that break a limit. For example, offset 100 plus size 4000 passes the
    // 4096 bytes of a page, and with index 1 of two 512-byte vectors only 512 bytes are carried
    // while the head says 1024.
    const char* limits = "<event: 224> NMP5 received sync data beyond the receive limits.";
    struct Case {
        const char* name;
        Bytes bytes;
        // Reported when the bytes run out. It decides the text: the same kind of cut is a normal
        // disconnection with 0 and a reset with -104.
        int end;
        const char* line;
    } cases[] = {
        {"vec_cnt 300", encoded(sync_head(512, 300, 0)), 0, limits},
        {"vec_cnt 0", encoded(sync_head(512, 0, 0)), 0, limits},
        {"vec_idx past the vectors", encoded(sync_head(512, 2, 2)), 0, limits},
        {"size not of whole sectors", encoded(sync_head(500, 1, 0)), 0, limits},
        {"vector beyond its page", sync_write(sync_head(4096, 2, 0), {4000, 96}, {100, 0}, 4096), 0,
         limits},
        {"sizes not adding up", sync_write(sync_head(512, 2, 0), {512, 512}, {0, 0}, 512), 0,
         limits},
        {"size counted from a vector not carried",
         sync_write(sync_head(1024, 2, 1), {512, 512}, {0, 0}, 512), 0, limits},
        {"command 0 of 8192 bytes", encoded(old8k), 0, limits},
        {"command 13 as a head", encoded(with_cmd(sync_head(512, 1, 0), 13)), 0,
         "<event: 228> NMP5 failed to execute received command. (cmd=13: Sub-header of recovery "
         "data, err=0)"},
        {"command 5 as a head", encoded(with_cmd(sync_head(512, 1, 0), 5)), 0,
         "<event: 226> NMP5 received wrong command (cmd=5)."},
        {"wrong magic", encoded(bad_magic), 0,
         "<event: 225> NMP5 received wrong head part. (magic=0x12345678, cmd=0xe) "
         "(mirkern_recv_data_main)"},
        {"data cut short", sync_write(sync_head(1024, 1, 0), {1024}, {0}, 1000), 0,
         "<event: 224> NMP5 failed to receive sync data part. (err=0: Disconnected normally by "
         "remote server)"},
        {"offsets cut short", sync_write(sync_head(1024, 2, 0), {512, 512}, {0}, 0), -104,
         "failed to receive sync vec_offset part. (err=-104: Connection reset by remote server)"},
        {"head cut short", Bytes(20, 0), -104,
         "<event: 224> NMP5 failed to receive head part. (err=-104: Connection reset"},
        {"closed", {}, 0, "<event: 232> NMP5 disconnected DATA N/W. (mirkern_recv_data_main)"},
        {"stopped", {}, MK_ERESTARTSYS, "<event: 134> NMP5 received signal."},
    };
    for (const auto& c : cases) {
        DataRead d = read_data(c.bytes, c.end);
        EXPECT_FALSE(d.ok) << c.name;
        // One line exactly: a second report of the same failure would also fail the case.
        EXPECT_EQ(mkuser::log_count(c.line), 1u) << c.name;
        mirkern_recv_write_free(&d.write);
        mkuser::log_clear();
    }
}

// The three readers differ in what they check: the negotiation needs both magic and command, the
// ACK2 and heartbeat request readers look at the command only, and the heartbeat response reader
// tells a wrong head apart from a closed connection.
TEST_F(Wire, NegotiationAckTwoAndHeartbeatReaders) {
    struct Negotiation {
        Bytes bytes;
        const char* line;  // null: accepted
    } negotiations[] = {
        {short_bytes(MIRKERN_MAGIC, 8), nullptr},
        {short_bytes(MIRKERN_MAGIC, 9), "<event: 226> NMP5 received wrong command. (cmd=0x9)"},
        {short_bytes(1, 8), "(magic=0x1, cmd=0x8) (mirkern_accept_thread)"},
        {{}, "<event: 224> NMP5 failed to receive connection data. (err=0: Disconnected"},
    };
    for (const auto& n : negotiations) {
        mkuser::ByteRx source(n.bytes);
        mirkern_rx rx = source.rx();
        EXPECT_EQ(mirkern_read_negotiation(5, &rx), n.line ? 0 : 1) << n.bytes.size();
        if (n.line) {
            EXPECT_EQ(mkuser::log_count(n.line), 1u) << n.line;
        }
    }

    head_part ack2;
    mirkern_head_ack2(&ack2, 0x05000003);
    ack2.magic = 0;  // the ACK2 server does not look at it
    // One stream holds an ACK2 and then an ACK1. The first read takes the ACK2, the second refuses
    // command 1, and the third meets the end, which also shows that each read consumed one whole
    // head.
    Bytes stream = encoded(ack2);
    const Bytes ack1 = encoded(with_cmd(ack2, MK_CMD_ACK1));
    stream.insert(stream.end(), ack1.begin(), ack1.end());
    mkuser::ByteRx source(stream);
    mirkern_rx rx = source.rx();
    uint32_t id = 0;
    EXPECT_EQ(mirkern_read_ack2(5, &rx, &id), 1);
    EXPECT_EQ(id, 0x05000003u);
    EXPECT_EQ(mirkern_read_ack2(5, &rx, &id), 0);
    EXPECT_EQ(mkuser::log_count("(cmd=0x1) instead of ACK2."), 1u);
    EXPECT_EQ(mirkern_read_ack2(5, &rx, &id), 0);
    EXPECT_EQ(mkuser::log_count("<event: 232> NMP5 disconnected ACK2 N/W."), 1u);

    struct Heartbeat {
        Bytes bytes;
        int end;
        // A request gives 1 when accepted, 0 for a wrong command or a close, and otherwise the
        // error itself. A response gives 1 only when both magic and command are right, 2 for a
        // whole head that is wrong, 0 for a close, or the error.
        int request, response;
        const char* request_line;  // why the HB server ends the connection
    } heartbeats[] = {
        {short_bytes(MIRKERN_MAGIC, 200), 0, 1, 2, nullptr},
        {short_bytes(7, 200), 0, 1, 2, nullptr},
        {short_bytes(MIRKERN_MAGIC, 201), 0, 0, 1,
         "<event: 226> NMP5 received wrong command (cmd=0xc9) instead of HB."},
        {short_bytes(7, 201), 0, 0, 2, "(cmd=0xc9) instead of HB."},
        {{}, 0, 0, 0, "<event: 232> NMP5 disconnected HB N/W.   (mirkern_recv_hb_main)"},
        {{}, -104, 0, -104, "<event: 224> NMP5 failed to receive HB request. (err=-104"},
        {{}, MK_ERESTARTSYS, 0, MK_ERESTARTSYS, "<event: 134> NMP5 received signal."},
    };
    for (const auto& h : heartbeats) {
        mkuser::log_clear();
        // Each reader gets its own source, because reading uses the bytes up.
        mkuser::ByteRx req(h.bytes, h.end), resp(h.bytes, h.end);
        mirkern_rx req_rx = req.rx(), resp_rx = resp.rx();
        EXPECT_EQ(mirkern_read_hb_request(5, &req_rx), h.request) << h.bytes.size() << h.end;
        if (h.request_line) {
            EXPECT_EQ(mkuser::log_count(h.request_line), 1u) << h.request_line;
        }
        short_head got{};
        EXPECT_EQ(mirkern_read_hb_response(&resp_rx, &got), h.response) << h.bytes.size() << h.end;
        // On 2 the caller is handed the head as received, so that it can report it.
        if (h.response == 2) {
            EXPECT_EQ(Bytes(short_bytes(got.magic, got.cmd)), h.bytes);
        }
    }
}

}  // namespace

namespace {

// An ICMP message as the echo check's raw socket hands it over: IPv4 behind its header
// (IHL words of 4 bytes, options included), IPv6 without one.
TEST(MirkernWire, IcmpParseFindsTheMessageBehindTheIpHeader) {
    // Type 0, code 0, a checksum, id 4e 20 and sequence 7: eight bytes, the least the parser
    // accepts.
    const Bytes echo_reply = {0, 0, 0x12, 0x34, 0x4e, 0x20, 0, 7};
    auto ipv4 = [&](int ihl, size_t keep) {
        Bytes b(ihl * 4, 0);
        // Version 4 in the high half and the header length in words in the low half: 0x45 for a
        // plain 20-byte header, 0x4f for one claiming 60 bytes.
        b[0] = static_cast<uint8_t>(0x40 | ihl);
        b.insert(b.end(), echo_reply.begin(), echo_reply.end());
        // A `keep` of 0 means the whole packet; 27 leaves 7 bytes behind a 20-byte header.
        b.resize(keep ? keep : b.size());
        return b;
    };
    uint16_t id;
    // Copied without byte swapping, because the parser gives the id in the order it had on the
    // wire.
    std::memcpy(&id, &echo_reply[4], 2);
    const struct {
        Bytes packet;
        int ipv6, parsed;
    } cases[] = {
        {ipv4(5, 0), 0, 1},
        {ipv4(6, 0), 0, 1},    // options: the message starts at 24
        {ipv4(5, 27), 0, 0},   // 7 bytes of ICMP
        {ipv4(15, 40), 0, 0},  // a header longer than the packet
        {echo_reply, 1, 1},    // ICMPv6 from its first byte
        {Bytes(echo_reply.begin(), echo_reply.end() - 1), 1, 0},
        {{}, 0, 0},
    };
    for (const auto& c : cases) {
        // Type and code start at -1, so the zeros expected below can only have come from the
        // parser.
        icmp_msg m{-1, -1, 0};
        ASSERT_EQ(
            mirkern_icmp_parse(c.packet.data(), static_cast<int>(c.packet.size()), c.ipv6, &m),
            c.parsed)
            << c.packet.size() << " " << c.ipv6;
        if (!c.parsed) continue;
        EXPECT_EQ(m.type, 0);
        EXPECT_EQ(m.code, 0);
        EXPECT_EQ(m.id, id);
    }
}

// ---- recovery ranges from the peer ----

head_part recovery_head(uint32_t cmd, uint64_t first, uint64_t last, uint32_t data_size,
                        uint16_t vec_cnt = 0) {
    // The meaning of data_size depends on the command: the number of parts for 12, bytes of data
    // for 3 and 13, and decoded bytes for 15, where vec_cnt is the number of chunks.
    head_part h{};
    h.magic = MIRKERN_MAGIC;
    h.cmd = cmd;
    h.start_sector = first;
    h.end_sector = last;
    h.request_id = 0x1234;
    h.data_size = data_size;
    h.vec_cnt = vec_cnt;
    return h;
}

// The value depends on the sector, so data put under a wrong sector number shows. It also repeats
// after 256 bytes within a sector, which lzss_encoding needs for its references.
uint8_t sector_byte(uint64_t sector, size_t i) {
    return static_cast<uint8_t>(sector * 31 + i);
}

// Sectors [first, last] as the disk should end up holding them.
Bytes sectors(uint64_t first, uint64_t last) {
    Bytes out;
    for (uint64_t s = first; s <= last; s++)
        for (size_t i = 0; i < 512; i++) out.push_back(sector_byte(s, i));
    return out;
}

// A command 13 part: header and data.
Bytes plain_part(uint64_t first, uint64_t last) {
    // Both ends are included: sectors 100 to 227 are 128 sectors, or 65536 bytes.
    Bytes out =
        encoded(recovery_head(13, first, last, static_cast<uint32_t>(last - first + 1) * 512));
    const Bytes data = sectors(first, last);
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

// LZSS of sectors(): the second half of each sector repeats its first, so it goes as
// references 256 bytes back; everything else as literals.
Bytes lzss_encoding(const Bytes& data) {
    Bytes out;
    size_t flag_at = 0;
    int item = 8;
    for (size_t p = 0; p < data.size();) {
        if (item == 8) {
            flag_at = out.size();
            out.push_back(0);
            item = 0;
        }
        // Runs stop at the sector's end, since the next sector has other bytes. A half sector of
        // 256 bytes becomes 14 references of 18 and one of 4.
        const size_t run =
            p % 512 >= 256 ? std::min({size_t{18}, 512 - p % 512, data.size() - p}) : 0;
        if (run >= 3) {
            // Output byte p sits at window position (4078 + p) % 4096. At p = 256 the reference
            // points to 4078, where byte 0 of the sector was put.
            const size_t pos = (4078 + p - 256) % 4096;
            out.push_back(static_cast<uint8_t>(pos));
            out.push_back(static_cast<uint8_t>(((pos >> 4) & 0xF0) | (run - 3)));
            p += run;
        } else {
            out[flag_at] |= static_cast<uint8_t>(1 << item);
            out.push_back(data[p++]);
        }
        item++;
    }
    return out;
}

// A command 15 part whose chunks carry `pieces` (each encoded) and announce `announced`
// chunks; `extra` bytes are appended to the last chunk's decoded data.
Bytes compressed_part(uint64_t first, uint64_t last, int pieces, int announced = -1,
                      const Bytes& extra = {}) {
    // The decoded length, which stays the same however the chunks are cut or announced.
    const uint32_t len = static_cast<uint32_t>(last - first + 1) * 512;
    Bytes out = encoded(recovery_head(15, first, last, len,
                                      static_cast<uint16_t>(announced < 0 ? pieces : announced)));
    const Bytes data = sectors(first, last);
    // Must come out as whole sectors, because each chunk is encoded from position 0 and the
    // encoder finds sector halves by that position. 128 sectors in 8 pieces give 16 sectors each.
    const size_t chunk = data.size() / pieces;
    for (int k = 0; k < pieces; k++) {
        Bytes piece(data.begin() + k * chunk,
                    k == pieces - 1 ? data.end() : data.begin() + (k + 1) * chunk);
        // One extra byte here makes the chunks decode to 4097 bytes for a part of 4096.
        if (k == pieces - 1) piece.insert(piece.end(), extra.begin(), extra.end());
        const Bytes enc = lzss_encoding(piece);
        put32(out, static_cast<uint32_t>(enc.size()));
        out.insert(out.end(), enc.begin(), enc.end());
    }
    return out;
}

// The input must not be empty.
Bytes without_last(Bytes b) {
    b.pop_back();
    return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// What the writer was given: every part's sectors and bytes, checked as they come.
struct Written {
    uint64_t count = 0;
    bool fail = false;
    bool wrong = false;
    // Static so that it can be passed as the reader's callback; `ctx` brings the Written back.
    // Wrong bytes are only noted and do not stop the reading, so the test can report them
    // separately from the result.
    static int sink(void* ctx, const mirkern_recovery_part* p) {
        auto* w = static_cast<Written*>(ctx);
        const Bytes want = sectors(p->first, p->last);
        if (p->len != want.size() || std::memcmp(p->data, want.data(), p->len) != 0)
            w->wrong = true;
        // Counted before the outcome is chosen, so a failing writer still counts the part it
        // refused: 128 of 129 sectors in that case.
        w->count += p->last - p->first + 1;
        return w->fail ? MIRKERN_RECOVERY_FAILED : MIRKERN_RECOVERY_OK;
    }
};

// A range head is followed by its parts, which must cover the range in order and without gaps. The
// result is 0 when complete, 1 when refused or failed, and 4 when timed out.
TEST_F(Wire, RecoveryRanges) {
    // The last valid sector is 4095, so a range ending at 4096 is refused.
    constexpr uint64_t kNmp = 4096;  // sectors of the receiving NMP
    const Bytes two_parts = cat({plain_part(100, 227), plain_part(228, 228)});
    struct Case {
        const char* name;
        head_part head;
        Bytes stream;
        int result;
        // Sectors that reached the writer, also on failure: parts before a bad one are already
        // written. With the gap after sector 226, the 127 sectors from 100 have gone out before
        // the second part is refused.
        uint64_t written;
        // Null where only the result and the count are checked. In the case of 2^31 parts the
        // count does match the range, 2^38 sectors of 128 to a part, and is refused all the same.
        const char* line;
        // With the default of 0 the peer closes. Inside a part that is logged as -104, not as a
        // normal disconnection.
        int end = 0;
        bool sink_fails = false;
    } cases[] = {
        {"one part", recovery_head(12, 8, 15, 1), plain_part(8, 15), 0, 8, nullptr},
        {"129 sectors as 128 and 1", recovery_head(12, 100, 228, 2), two_parts, 0, 129, nullptr},
        {"compressed in 2 chunks", recovery_head(12, 0, 127, 1), compressed_part(0, 127, 2), 0, 128,
         nullptr},
        {"compressed, then plain", recovery_head(12, 100, 228, 2),
         cat({compressed_part(100, 227, 8), plain_part(228, 228)}), 0, 129, nullptr},
        {"older form", recovery_head(3, 40, 47, 4096), Bytes(sectors(40, 47)), 0, 8, nullptr},
        {"last sector of the NMP", recovery_head(12, kNmp - 1, kNmp - 1, 1),
         plain_part(kNmp - 1, kNmp - 1), 0, 1, nullptr},
        {"2^31 parts", recovery_head(12, 0, (uint64_t{1} << 38) - 1, 0x80000000u),
         plain_part(0, 127), 1, 0,
         "<event: 224> NMP5 failed to receive recovery head data (err=-22"},
        {"range past the NMP", recovery_head(12, kNmp - 8, kNmp, 1), plain_part(kNmp - 8, kNmp), 1,
         0, "(err=-22: Invalid argument), start(4088) end(4096)."},
        {"parts not as announced", recovery_head(12, 100, 228, 3), two_parts, 1, 0, "(err=-22"},
        {"part outside the range", recovery_head(12, 8, 15, 1), plain_part(8, 16), 1, 0,
         "(err=-22"},
        {"part before the range", recovery_head(12, 8, 15, 1), plain_part(7, 14), 1, 0, "(err=-22"},
        {"a gap between parts", recovery_head(12, 100, 228, 2),
         cat({plain_part(100, 226), plain_part(228, 228)}), 1, 127, "(err=-22"},
        {"part of 129 sectors", recovery_head(12, 0, 128, 2), plain_part(0, 128), 1, 0, "(err=-22"},
        {"part length wrong", recovery_head(12, 8, 15, 1),
         cat({encoded(recovery_head(13, 8, 15, 4095)), sectors(8, 15)}), 1, 0, "(err=-22"},
        {"sync head as a part", recovery_head(12, 8, 15, 1),
         cat({encoded(recovery_head(14, 8, 15, 4096)), sectors(8, 15)}), 1, 0, "(err=-22"},
        {"9 chunks", recovery_head(12, 0, 127, 1), compressed_part(0, 127, 8, 9), 1, 0, nullptr},
        {"no chunk", recovery_head(12, 0, 127, 1), compressed_part(0, 127, 1, 0), 1, 0, "(err=-22"},
        {"chunk past its part", recovery_head(12, 0, 7, 1),
         cat({encoded(recovery_head(15, 0, 7, 4096, 1)), Bytes{0, 0, 0x10, 0x01}}), 1, 0,
         "(err=-22"},
        {"decodes short", recovery_head(12, 0, 7, 1), compressed_part(0, 7, 2, 3), 1, 0, nullptr},
        {"decodes long", recovery_head(12, 0, 7, 1), compressed_part(0, 7, 2, -1, Bytes{1}), 1, 0,
         "<event: 227> NMP5 failed to uncompress recovery data(0x800007), start(0) end(7)."},
        {"older form, length wrong", recovery_head(3, 40, 47, 4097), sectors(40, 47), 1, 0,
         "(err=-22"},
        {"older form past 64 KiB", recovery_head(3, 0, 128, 129 * 512), sectors(0, 128), 1, 0,
         "(err=-22"},
        {"closed inside a part", recovery_head(12, 8, 15, 1), without_last(plain_part(8, 15)), 1, 0,
         "<event: 224> NMP5 failed to receive recovery data (err=-104"},
        {"timed out", recovery_head(12, 8, 15, 1), Bytes{}, 4, 0,
         "failed to receive recovery head data (err=-62", MK_ETIMEDOUT},
        {"writer fails", recovery_head(12, 100, 228, 2), two_parts, 1, 128, nullptr, 0, true},
    };
    for (const Case& c : cases) {
        mkuser::log_clear();
        mkuser::ByteRx source(c.stream, c.end);
        mirkern_rx rx = source.rx();
        Written w;
        w.fail = c.sink_fails;
        EXPECT_EQ(mirkern_read_recovery(5, &rx, &c.head, kNmp, Written::sink, &w), c.result)
            << c.name;
        EXPECT_EQ(w.count, c.written) << c.name;
        EXPECT_FALSE(w.wrong) << c.name;
        if (c.result == 0) {
            // Checked for successes only, since a refused stream is left wherever the reader
            // stopped.
            EXPECT_EQ(source.left(), 0u) << c.name << ": not read in step";
        }
        if (c.line) {
            EXPECT_EQ(mkuser::log_count(c.line), 1u) << c.name << ": " << c.line;
        }
    }
}

}  // namespace
