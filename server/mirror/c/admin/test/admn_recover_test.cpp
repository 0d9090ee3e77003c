// The copy's arithmetic that the cluster tests cannot pin down bit by bit: runs of a bitmap
// piece, the count of the OR of two pieces, the transfer unit, the time split and the
// recovery direction.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <utility>
#include <vector>

#include "mdadmn.h"

namespace {

using Runs = std::vector<std::pair<int, int>>;
using Piece = std::array<unsigned char, 1024>;

// Builds bitmap pieces of 1024 bytes (8192 bits) from inclusive bit ranges and compares what the
// copy's helpers make of them. Bits are numbered from the top of each byte, so the range 3 to 4
// sets 0x18 in byte 0. runs_of() collects the runs reported through a callback, so that whole
// lists can be compared. The transfer unit, time split and direction are checked with plain values
// and need no bitmap.
Piece bits(std::initializer_list<std::pair<int, int>> ranges) {
    Piece p{};
    for (auto [first, last] : ranges)
        for (int b = first; b <= last; ++b) p[b / 8] |= static_cast<unsigned char>(0x80 >> (b % 8));
    return p;
}

Runs runs_of(int piece, const Piece& local, const Piece& remote, int valid, int unit,
             int stop_after = -1) {
    // The callback captures nothing, so the list and the limit travel through its void pointer.
    struct Ctx {
        Runs runs;
        int stop_after;
    } ctx{{}, stop_after};
    mdadmn_piece_runs(
        piece, local.data(), remote.data(), valid, unit,
        [](int s, int e, void* c) -> BOOL {
            auto* x = static_cast<Ctx*>(c);
            x->runs.emplace_back(s, e);
            // The run is stored before the answer is given, so a refused run is still in the list.
            // With stop_after 1, the range 0 to 40 yields only 0 to 15. A negative limit never
            // refuses.
            return x->stop_after < 0 || static_cast<int>(x->runs.size()) < x->stop_after;
        },
        &ctx);
    return ctx.runs;
}

TEST(RecoveryRuns, PieceTable) {
    struct Case {
        const char* name;
        Piece local, remote;
        int piece, valid, unit;
        Runs want;
    };
    // Reported numbers are absolute: the piece index times 8192 plus the bit within the piece, so
    // bit 0 of piece 2 is 16384. Both ends of a run are inclusive, and a unit of 16 cuts 0 to 40
    // into 16, 16 and 9 bits.
    const Case cases[] = {
        {"ten valid bits, the rest of the byte ignored", bits({{0, 15}}), {}, 0, 10, 16, {{0, 9}}},
        {"runs longer than the unit split, the last shorter",
         bits({{0, 40}}),
         {},
         0,
         8192,
         16,
         {{0, 15}, {16, 31}, {32, 40}}},
        {"either side's bits",
         bits({{3, 4}}),
         bits({{5, 6}, {100, 100}}),
         0,
         8192,
         16,
         {{3, 6}, {100, 100}}},
        {"a run ends at the piece's last bit",
         bits({{8190, 8191}}),
         {},
         0,
         8192,
         16,
         {{8190, 8191}}},
        {"absolute numbers in a later piece", bits({{0, 1}}), {}, 2, 8192, 64, {{16384, 16385}}},
        {"an empty piece sends nothing", {}, {}, 0, 8192, 16, {}},
        {"a run exactly one unit long", bits({{16, 31}}), {}, 0, 8192, 16, {{16, 31}}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(runs_of(c.piece, c.local, c.remote, c.valid, c.unit), c.want) << c.name;
    // A run across bit 8192 is sent as two: the end of piece 0, the start of piece 1.
    Runs across = runs_of(0, bits({{8190, 8191}}), {}, 8192, 16);
    // The helper sees one piece at a time and cannot join runs over the border, so the two results
    // are simply put one after the other.
    for (auto run : runs_of(1, bits({{0, 1}}), {}, 8192, 16)) across.push_back(run);
    EXPECT_EQ(across, (Runs{{8190, 8191}, {8192, 8193}}));
    // A refused transfer stops the piece.
    EXPECT_EQ(runs_of(0, bits({{0, 40}}), {}, 8192, 16, 1), (Runs{{0, 15}}));
}

TEST(RecoveryRuns, CountOfTheOr) {
    EXPECT_EQ(mdadmn_piece_count(bits({{0, 15}}).data(), Piece{}.data(), 10), 10);
    // Bits 0 to 3 and 2 to 5 overlap in two places; these count once, so 4 + 4 - 2 = 6.
    EXPECT_EQ(mdadmn_piece_count(bits({{0, 3}}).data(), bits({{2, 5}}).data(), 8192), 6);
    EXPECT_EQ(mdadmn_piece_count(bits({{0, 8191}}).data(), Piece{}.data(), 8192), 8192);
    // Seven valid bits are 0 to 6, so bit 7 is just outside.
    EXPECT_EQ(mdadmn_piece_count(bits({{7, 7}}).data(), Piece{}.data(), 7), 0);
}

TEST(RecoveryRuns, TransferUnit) {
    struct Case {
        BOOL max_ok;
        int max;
        BOOL blk_ok;
        int blk;
        int want;
    };
    // With blk 64 the results fit 2 * max / blk: 64 gives 2 and 32768 gives 1024. A FALSE flag, a
    // max outside 64 to 32768, a blk of 0, or a blk too large for the max (64 and 1000) falls back
    // to 16. For 1024 and 3 the quotient is 682, but 1024 is expected.
    const Case cases[] = {
        {TRUE, 63, TRUE, 64, 16},    {TRUE, 64, TRUE, 64, 2},     {TRUE, 32768, TRUE, 64, 1024},
        {TRUE, 32769, TRUE, 64, 16}, {FALSE, 1024, TRUE, 64, 16}, {TRUE, 1024, FALSE, 64, 16},
        {TRUE, 1024, TRUE, 0, 16},   {TRUE, 64, TRUE, 1000, 16},  {TRUE, 1024, TRUE, 3, 1024},
    };
    for (const Case& c : cases)
        EXPECT_EQ(mdadmn_bit_transnum(c.max_ok, c.max, c.blk_ok, c.blk), c.want)
            << c.max << " " << c.blk;
}

TEST(RecoveryView, TimeSplitAndDirection) {
    struct Case {
        time_t s;
        int h, m, sec;
    };
    // 3725 is 3600 + 2 * 60 + 5. Hours run past 24 and do not turn into days, and a negative time
    // counts as zero.
    for (const Case& c :
         {Case{3725, 1, 2, 5}, Case{90000, 25, 0, 0}, Case{-1, 0, 0, 0}, Case{0, 0, 0, 0}}) {
        struct tm t;
        // A known pattern in every byte shows which fields the call writes; an untouched int reads
        // 0x55555555.
        std::memset(&t, 0x55, sizeof t);
        JupCaculateTime(c.s, &t);
        EXPECT_EQ((std::array{t.tm_hour, t.tm_min, t.tm_sec}), (std::array{c.h, c.m, c.sec}))
            << c.s;
        EXPECT_EQ(t.tm_mday, 0x55555555) << "other fields are left alone";
    }
    PG_RECOVERY_DIRECTION d{};
    int code = 0;
    // Direction 2 copies from the second server to the first, and 1 the other way round.
    ASSERT_TRUE(JupChkRecoveryDir(2, "s1", "s2", &d, &code));
    EXPECT_STREQ(d.sourceServer, "s2");
    EXPECT_STREQ(d.destServer, "s1");
    ASSERT_TRUE(JupChkRecoveryDir(1, "s1", "s2", &d, &code));
    EXPECT_STREQ(d.sourceServer, "s1");
    // The struct still holds "s1" from the call before, so the empty name shows that direction 0
    // clears it.
    ASSERT_TRUE(JupChkRecoveryDir(0, "s1", "s2", &d, &code));
    EXPECT_STREQ(d.sourceServer, "");
    // A direction above 2 is refused, and the reason comes back in code.
    EXPECT_FALSE(JupChkRecoveryDir(3, "s1", "s2", &d, &code));
    EXPECT_EQ(code, 0x260020);
}

}  // namespace
