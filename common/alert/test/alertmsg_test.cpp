// The alert synchronisation datagram and the server/max-id table as a peer sends them:
// encoding against bytes written out by hand, decoding of what was really received, and
// the table reader against forged and cut tables.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "moxalertmsg.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Overwrites four bytes in place, so b must already reach to at + 4. Shifting makes the result
// independent of the host's byte order and of the converters under test: 0x01020304 becomes 01 02
// 03 04.
void put32(Bytes& b, size_t at, uint32_t v) {
    b[at] = static_cast<uint8_t>(v >> 24);
    b[at + 1] = static_cast<uint8_t>(v >> 16);
    b[at + 2] = static_cast<uint8_t>(v >> 8);
    b[at + 3] = static_cast<uint8_t>(v);
}

// The 72 header bytes: version 1, type, sequence, length, "10.0.0.2", reserve1, reserve2.
Bytes header_bytes(uint32_t type, uint32_t seq, uint32_t len, uint32_t r1, uint32_t r2) {
    // Starting from zeros supplies the padding: the address takes 8 of the bytes 16 to 63, and the
    // rest of that field must be zero in the encoded message too.
    Bytes b(72, 0);
    put32(b, 0, 1);
    put32(b, 4, type);
    put32(b, 8, seq);
    put32(b, 12, len);
    std::memcpy(&b[16], "10.0.0.2", 8);
    put32(b, 64, r1);
    put32(b, 68, r2);
    return b;
}

struct Encoded {
    const char* name;
    uint32_t type;
    uint32_t reserve1;
    size_t len;
    // Offsets of the payload's 32-bit integers that travel big-endian (value = offset + 1).
    std::vector<size_t> ints;
};

TEST(AlertMsg, EncodesHeaderAndPayloadIntegersBigEndian) {
    // The cases fix which integers are converted. In the block, reserve1 = 2 is the record count,
    // so the ids at 0 and 1000 change while the bytes at 2000 and 3000 stay, although the payload
    // reaches to 4024. Names, tables and unknown types pass through unchanged.
    const Encoded cases[] = {
        {"record", AL_MSGTYPE_SYNC_SEND_ALERT, 0, 680, {0}},
        {"sync request", AL_MSGTYPE_SYNC_REQUEST_SGLID, 0, 144, {0, 136, 140}},
        {"sync reply", AL_MSGTYPE_GET_REPLY_MAXALTIDOFLOCALSERVER, 0, 144, {0, 136, 140}},
        {"block of two", AL_MSGTYPE_SYNC_REPLY_SGLDATA, 2, 4024, {0, 1000}},
        {"names", AL_MSGTYPE_SYNC_REPLY_SGLSVR, 0, 131, {}},
        {"table", AL_MSGTYPE_SYNC_SEND_NEW_SERVER, 0, 12, {}},
        {"unknown type", 6, 0, 8, {}},
    };
    for (const Encoded& c : cases) {
        al_msg* m = al_msg_new();
        ASSERT_NE(m, nullptr);
        m->msg_head.msg_type = c.type;
        m->msg_head.sequence = 0x01020304;
        m->msg_head.data_len = static_cast<uint32_t>(c.len);
        m->msg_head.reserve1 = c.reserve1;
        m->msg_head.reserve2 = 1;
        std::strcpy(m->msg_head.dst_addr, "10.0.0.2");
        m->msg_data = static_cast<char*>(std::calloc(1, c.len));
        // Host-order integers everywhere a converter could wrongly reach, text elsewhere.
        for (size_t off = 0; off + 4 <= c.len; off += 4) {
            // Each word holds its own offset plus 1, so a swapped or misplaced integer shows. In
            // the names case, 131 is no multiple of 4 and the last three bytes stay zero.
            const uint32_t v = static_cast<uint32_t>(off + 1);
            std::memcpy(m->msg_data + off, &v, 4);
        }
        char* out = msg_to_string(m);
        ASSERT_NE(out, nullptr) << c.name;
        Bytes want = header_bytes(c.type, 0x01020304, static_cast<uint32_t>(c.len), c.reserve1, 1);
        want.insert(want.end(), m->msg_data, m->msg_data + c.len);
        for (size_t off : c.ints) put32(want, 72 + off, static_cast<uint32_t>(off + 1));
        // This comparison has to come before string_to_msg, which converts the payload inside the
        // buffer it is given; afterwards out no longer holds the bytes as sent.
        EXPECT_EQ(Bytes(out, out + want.size()), want) << c.name;
        // What a receiver decodes is the sender's message again.
        al_msg* back = string_to_msg(out, static_cast<int>(want.size()));
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(std::memcmp(&back->msg_head, &m->msg_head, sizeof m->msg_head), 0) << c.name;
        EXPECT_EQ(std::memcmp(out + 72, m->msg_data, c.len), 0) << c.name;
        al_msg_del(back);
        std::free(out);
        al_msg_del(m);
    }
}

TEST(AlertMsg, DecodingConvertsOnlyWhatWasReceived) {
    // A block that claims four records but whose datagram holds one whole slot and a part
    // of the next: the part keeps its bytes.
    Bytes d = header_bytes(AL_MSGTYPE_SYNC_REPLY_SGLDATA, 5, 4024, 4, 0);
    // Of the 4024 bytes claimed, 1002 are there: one slot of 1000 bytes and two bytes of the next.
    d.resize(72 + 1002, 0);
    put32(d, 72, 7);
    d[72 + 1000] = 0xab;
    d[72 + 1001] = 0xcd;
    std::vector<char> buf(d.begin(), d.end());
    // The buffer is larger than the datagram, but only the received length, 1074, is passed on. A
    // converter going by the claimed count would then turn ab cd 00 00 at offset 1000 into 00 00
    // cd ab on a little-endian host, and the checks below would see it.
    buf.resize(AL_MSG_MAX_DATAGRAM + 1, 0);
    al_msg* m = string_to_msg(buf.data(), static_cast<int>(d.size()));
    ASSERT_NE(m, nullptr);
    uint32_t first;
    std::memcpy(&first, &buf[72], 4);
    EXPECT_EQ(first, 7u);
    EXPECT_EQ(static_cast<uint8_t>(buf[72 + 1000]), 0xab);
    // The header keeps the sender's claim of four records; it is not lowered to what arrived.
    EXPECT_EQ(m->msg_head.reserve1, 4u);
    al_msg_del(m);
}

struct Table {
    const char* name;
    std::string text;
    std::vector<std::pair<std::string, int>> entries;
};

TEST(AlertMsg, ReadsServerTablesOfPeers) {
    // The count is an upper limit, and the text may end before it is reached. A malformed line is
    // skipped without ending the read: "s1 4 7" is dropped and "s2 9" still follows. A name of 65
    // characters is dropped, not cut.
    const Table cases[] = {
        {"two entries", "2\ns1 4\ns2 9\n", {{"s1", 4}, {"s2", 9}}},
        {"count above the lines", "5\ns1 4\n", {{"s1", 4}}},
        {"count below the lines", "1\ns1 4\ns2 9\n", {{"s1", 4}}},
        {"none", "0\n", {}},
        {"no count", "s1 4\n", {}},
        {"number with trailing text", "2\ns1 4 7\ns2 9\n", {{"s2", 9}}},
        {"name over 64", "1\n" + std::string(65, 'n') + " 3\n", {}},
        {"no newline at the end", "1\ns3 12", {{"s3", 12}}},
    };
    for (const Table& c : cases) {
        int n = -1;
        servername_altid* got = get_all_svrname_maxid_from_remote(c.text.c_str(), &n);
        std::vector<std::pair<std::string, int>> seen;
        // With n at 0 the result is not touched, and free accepts a null pointer, so the empty
        // cases need no branch of their own.
        for (int i = 0; i < n; ++i) seen.emplace_back(got[i].servername, got[i].maxaltid);
        EXPECT_EQ(seen, c.entries) << c.name;
        std::free(got);
    }
}

TEST(AlertMsg, TakesOnlyThisServersOwnEntry) {
    // The tables are built around the real host name, since the function under test is given only
    // the text and has to find out by itself which entry is its own.
    char host[256] = {};
    ASSERT_EQ(get_local_server(host), 0);
    const std::string me = host;
    const struct {
        const char* name;
        std::string text;
        int want;
    } cases[] = {
        {"own entry", "2\nother 5\n" + me + " 41\n", 41},
        {"a longer name beginning with it", "1\n" + me + "x 77\n", 0},
        {"a leading part of it", "1\n" + me.substr(0, me.size() - 1) + " 66\n", 0},
        {"absent", "1\nother 5\n", 0},
    };
    // A comparison by prefix in either direction would return 77 or 66 here. 0 is the answer when
    // no entry matches the full name.
    for (const auto& c : cases)
        EXPECT_EQ(get_local_maxid_from_remote(c.text.c_str()), c.want) << c.name;
}

}  // namespace
