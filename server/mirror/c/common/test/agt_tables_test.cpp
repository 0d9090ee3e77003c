/*
 * Checks the protocol tables from the outside, through the functions that agt_proto.h declares.
 * One test walks every record for sound field offsets; the others compare hand-written bytes,
 * names and rules with what conversion, lookup and widening give. Expected values are written out
 * rather than derived from the tables, so a changed offset or id shows up as a failure. The tests
 * share no state and can run in any order.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "agt_proto.h"

namespace {

// Overlap matters because convert would swap the shared bytes twice and leave them wrong.
TEST(AgtTables, FieldsLieInsideTheirRecordWithoutOverlap) {
    for (const agt::RecordSpec& r : agt::records()) {
        SCOPED_TRACE(r.name);
        // One flag per byte of the record, set when a field claims it.
        std::vector<bool> used(r.size);
        for (const agt::FieldSpec& f : r.fields) {
            // These two are ASSERTs because the loop below indexes `used` by offset and width; a
            // field past the end must stop the test before that.
            ASSERT_TRUE(f.width == 4 || f.width == 8);
            ASSERT_LE(f.offset + f.width, r.size);
            EXPECT_EQ(f.offset % 4, 0);
            for (unsigned i = f.offset; i < f.offset + f.width; ++i) {
                EXPECT_FALSE(used[i]) << "byte " << i;
                used[i] = true;
            }
        }
    }
}

// Golden bytes written by hand: nested records at their offsets, the 64-bit sizes most
// significant byte first, texts and `inpara` left alone.
TEST(AgtTables, GoldenBytes) {
    {
        std::vector<uint8_t> b(sizeof(AGENT_RESULT_NMP_FLAG_INFO));
        // Two integers, most significant byte first: 168 as the data size, which is also the full
        // length of this record, and 0x00200000, which has to equal AGT_OK.
        const uint8_t head[] = {0, 0, 0, 168, 0, 0x20, 0, 0};
        std::memcpy(b.data(), head, sizeof head);
        // The nested record starts at 8 and the integer at its offset 8, so its lowest byte is the
        // one at 11.
        b[8 + 11] = 1;       // cpInfo.isActive
        b[8 + 32] = 'P';     // cpInfo.magicWord
        b[8 + 104 + 3] = 7;  // cpInfo.isIsolate
        // The third of four bytes counts 256s, so a 1 here reads as 256; a value left unswapped on
        // a little-endian host would not.
        b[116 + 4 + 2] = 1;  // timeInfo.lastupdateTime = 256
        b[128 + 31] = 9;     // recoveryinfo.total_iteration
        // Only the top bit is set, which must come out as the most negative 32-bit integer.
        b[164] = 0x80;       // driverstatus
        agt::convert(*agt::find_record("AGENT_RESULT_NMP_FLAG_INFO"), b, agt::Dir::ntoh);
        AGENT_RESULT_NMP_FLAG_INFO r;
        std::memcpy(&r, b.data(), sizeof r);
        EXPECT_EQ(r.header.iDataSize, 168);
        EXPECT_EQ(r.header.iStatus, AGT_OK);
        EXPECT_EQ(r.cpInfo.isActive, 1);
        EXPECT_EQ(r.cpInfo.magicWord[0], 'P');
        EXPECT_EQ(r.cpInfo.isIsolate, 7);
        EXPECT_EQ(r.timeInfo.lastupdateTime, 256u);
        EXPECT_EQ(r.recoveryinfo.total_iteration, 9);
        EXPECT_EQ(r.driverstatus, INT32_MIN);
    }
    {
        std::vector<uint8_t> b(sizeof(AGENT_RESULT_GET_NMP_DETAIL));
        // The first size needs both halves: swapping each 32-bit half on its own would give
        // 0x200000001 on a little-endian host instead of 0x100000002. The second has its top bit
        // set, so it also shows that the value is unsigned.
        const uint8_t sizes[] = {0, 0, 0, 1, 0, 0, 0, 2, 0x80, 0, 0, 0, 0, 0, 0, 3};
        std::memcpy(b.data() + 16, sizes, sizeof sizes);
        agt::convert(*agt::find_record("AGENT_RESULT_GET_NMP_DETAIL"), b, agt::Dir::ntoh);
        AGENT_RESULT_GET_NMP_DETAIL r;
        std::memcpy(&r, b.data(), sizeof r);
        EXPECT_EQ(r.nmp_detail_info.devices_size, 0x100000002ull);
        EXPECT_EQ(r.nmp_detail_info.nmp_size, 0x8000000000000003ull);
    }
    {
        AGENT_REQUEST_AGT_STOP s{};
        s.inpara = 1;
        s.header.iRequest = 5;
        // Copies the 17 letters without a terminator; the zero initialisation of `s` supplies it
        // for the string comparison below.
        std::memcpy(s.header.LocalFuncName, "agentCmdAgentStop", 17);
        std::vector<uint8_t> b(sizeof s);
        std::memcpy(b.data(), &s, sizeof s);
        agt::convert(*agt::find_record("AGENT_REQUEST_AGT_STOP"), b, agt::Dir::hton);
        AGENT_REQUEST_AGT_STOP w;
        std::memcpy(&w, b.data(), sizeof w);
        // Still 1 in host order, since the record's list holds only the header fields.
        EXPECT_EQ(w.inpara, 1);
        EXPECT_EQ(w.header.iRequest, static_cast<int32_t>(htonl(5)));
        EXPECT_STREQ(w.header.LocalFuncName, "agentCmdAgentStop");
    }
}

TEST(AgtTables, ShortBufferConvertsOnlyWholeFields) {
    // 14 bytes hold both head integers, but only 6 of the 8 bytes of the size at offset 8.
    std::vector<uint8_t> b(14, 0);
    b[3] = 12;
    b[11] = 1;
    b[13] = 0x55;
    agt::convert(*agt::find_record("AGENT_RESULT_GET_DEVICE_SIZE"), b, agt::Dir::ntoh);
    // The 12 moves from byte 3 to byte 0, which is what a little-endian host shows.
    EXPECT_EQ(b[0], 12);  // iDataSize converted
    EXPECT_EQ(b[11], 1);  // devsize reaches past the buffer: untouched
    EXPECT_EQ(b[13], 0x55);
}

TEST(AgtTables, RequestNamesAndRules) {
    struct Case {
        int id;
        const char* name;
        agt::Gate gate;
        int alias_offset;
        bool verify, size_limit, empty;
    };
    // Picks ids where the layers of the rules meet: 24 and 61 share a gate but differ in their
    // flags, 54 and 55 have no size limit, 52 and 68 have no name, and 74 and -1 lie outside the
    // table.
    const Case cases[] = {
        {0, "agentCmdAgentStop", agt::Gate::none, 0, true, true, false},
        {1, "agentCmdGetMirrorStatusInfo", agt::Gate::index_cur, 0, true, true, false},
        {2, "agentCmdSetPid", agt::Gate::none, 0, false, false, true},
        {15, "agentCmdGetNmpCnt", agt::Gate::none, 0, false, false, true},
        {24, "agentCmdRecoveryWeb", agt::Gate::alias_ok, 100, true, true, false},
        {30, "agentCmdGetNmpDetailWeb", agt::Gate::alias_ok, 92, true, true, false},
        {38, "agentCmdSetNMPSize", agt::Gate::index_cur, 0, false, false, false},
        {49, "agentCmdSingleForceRecovery", agt::Gate::alias_cur, 100, true, true, false},
        {50, "agentCmdGetNMPDetail ", agt::Gate::index_cur, 0, false, false, false},
        {52, "", agt::Gate::none, 0, false, false, true},
        {53, "agentCmdGetBmpMaxNum ", agt::Gate::index_cur, 0, false, false, false},
        {54, "agentCmdIsolateMirrorWeb", agt::Gate::alias_ok, 96, true, false, false},
        {55, "agentCmdIsolateMirror", agt::Gate::alias_cur, 96, true, false, false},
        {61, "agentCmdRecoveryHdWeb", agt::Gate::alias_ok, 100, false, false, false},
        {62, "agentCmdHdGetCurSrv", agt::Gate::index, 0, false, false, false},
        {68, "", agt::Gate::none, 0, false, false, true},
        {69, "agentCmdGetNmpOkStatus", agt::Gate::none, 0, false, false, false},
        {73, "agentCmdGetBlkCount", agt::Gate::none, 0, false, false, false},
        {74, "", agt::Gate::none, 0, false, false, false},
        {-1, "", agt::Gate::none, 0, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(agt::request_name(c.id), c.name);
        const agt::RequestRule& r = agt::request_rule(c.id);
        EXPECT_EQ(r.gate, c.gate);
        // Zero means the case has no alias gate, so its offset is not compared.
        if (c.alias_offset) {
            EXPECT_EQ(r.alias_offset, c.alias_offset);
        }
        EXPECT_EQ(r.verify, c.verify);
        EXPECT_EQ(r.size_limit, c.size_limit);
        EXPECT_EQ(r.empty, c.empty);
    }
    // A name may fill AGT_NAME_SIZE exactly, so the limit leaves no promise of room for a
    // terminator.
    for (int id = 0; id < AGT_REQUEST_COUNT; ++id)
        EXPECT_LE(agt::request_name(id).size(), size_t{AGT_NAME_SIZE}) << id;
}

// Older answers: sizes written by hand at their old places, read back at the new ones.
TEST(AgtTables, OlderSizeLayoutsWidened) {
    // Writes one 32-bit value in network order, as an older agent sends it.
    auto put = [](std::vector<uint8_t>& b, size_t at, uint32_t v) {
        const uint32_t n = htonl(v);
        std::memcpy(b.data() + at, &n, 4);
    };
    // In the case of request 57 the new places cover old ones: the size from 168 takes bytes 168
    // to 175, over the old 172, and the next takes 176 to 183, over the old 176, whose 1234 moves
    // to 184. Correct results therefore need the old values saved before the first write.
    const struct {
        int request;
        uint32_t data_size;
        size_t buffer;
        std::vector<std::pair<size_t, uint32_t>> old_fields;
        bool widened;
        std::vector<std::pair<size_t, uint64_t>> sizes;  // offset: 64-bit size after
        std::vector<std::pair<size_t, uint32_t>> ints;   // offset: 32-bit value after
    } cases[] = {
        {50,
         24,
         32,
         {{8, 1}, {12, 2}, {16, 7000}, {20, 6000}},
         true,
         {{16, 7000}, {24, 6000}},
         {{8, 1}, {12, 2}}},
        {37, 12, 16, {{8, 1000}}, true, {{8, 1000}}, {}},
        {57,
         180,
         188,
         {{168, 70}, {172, 60}, {176, 1234}},
         true,
         {{168, 70}, {176, 60}},
         {{184, 1234}}},
        {50, 32, 32, {{20, 5}}, false, {}, {{20, 5}}},  // current layout: untouched
        {50, 24, 24, {{16, 5}}, false, {}, {{16, 5}}},  // no room for the current record
        {38, 12, 16, {{8, 9}}, false, {}, {{8, 9}}},    // an id without an older layout
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(n++);
        std::vector<uint8_t> b(c.buffer, 0);
        put(b, 0, c.data_size);
        // Only the listed places are filled; the rest of the buffer is zero.
        for (auto [at, v] : c.old_fields) put(b, at, v);
        // The span refers to the vector's own bytes, so the checks below read the result from `b`
        // itself.
        EXPECT_EQ(agt::widen_old_result(c.request, b), c.widened);
        for (auto [at, v] : c.sizes) EXPECT_EQ(agt::read_size(b.data() + at), v) << at;
        // For the refused cases this shows that the bytes were left as they came.
        for (auto [at, v] : c.ints) {
            uint32_t got = 0;
            std::memcpy(&got, b.data() + at, 4);
            EXPECT_EQ(ntohl(got), v) << at;
        }
        // The size field keeps the older value, 24 for request 50, even though the record is now
        // 32 bytes long, so it cannot serve as the length of the widened record.
        uint32_t ds = 0;
        std::memcpy(&ds, b.data(), 4);
        EXPECT_EQ(ntohl(ds), c.data_size);  // stays as received
    }
}

}  // namespace
