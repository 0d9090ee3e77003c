// The judgement of a mirror's sides and of the pair, and the recovery percentage, by tables
// of CP flags and last-update times as an administrator would meet them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "mdadmn.h"
#include "mdfunc_world.h"

namespace {

// A constructed, clean, inactive CP; the cases change what they name.
PG_CP_FLAG_INFO clean() {
    PG_CP_FLAG_INFO cp{};
    std::strcpy(cp.magicWord, "Kestravion_tovi");
    cp.isInit = 1;
    return cp;
}

PG_CP_FLAG_INFO with(void (*edit)(PG_CP_FLAG_INFO&)) {
    PG_CP_FLAG_INFO cp = clean();
    edit(cp);
    return cp;
}

const PG_CP_FLAG_INFO kClean = clean();
const PG_CP_FLAG_INFO kActive = with([](PG_CP_FLAG_INFO& c) { c.isActive = 1; });
const PG_CP_FLAG_INFO kNoMagic = with([](PG_CP_FLAG_INFO& c) { c.magicWord[0] = 'X'; });
const PG_CP_FLAG_INFO kDirty = with([](PG_CP_FLAG_INFO& c) { c.isDirty = 1; });
const PG_CP_FLAG_INFO kAbnormal = with([](PG_CP_FLAG_INFO& c) { c.isAbnormalShutdown = 1; });
const PG_CP_FLAG_INFO kCurAbnormal = with([](PG_CP_FLAG_INFO& c) { c.isAbnormalShutdown = 2; });
// Went down abnormally, cleanly otherwise: with shutdownFlag 1 and 0.
const PG_CP_FLAG_INFO kDownHard = with([](PG_CP_FLAG_INFO& c) {
    c.isAbnormalShutdown = 1;
    c.shutdownFlag = 1;
});
const PG_CP_FLAG_INFO kDownSoft = kAbnormal;
const PG_NMP_TIME_INFO kNoTimes{};
const PG_NMP_TIME_INFO kUpdated{0, 1700000000, 0};

TEST(MdadmnJudge, SingleSide) {
    const struct {
        const char* name;
        PG_CP_FLAG_INFO cp;
        int status, color;
    } cases[] = {
        {"magic word only compared on 15 characters",
         with([](PG_CP_FLAG_INFO& c) { std::strcpy(c.magicWord, "Kestravion_toviXYZ"); }), 1,
         MDADMN_GREEN},
        {"no magic word", kNoMagic, 8, MDADMN_BLACK},
        {"not initialised", with([](PG_CP_FLAG_INFO& c) { c.isInit = 0; }), 8, MDADMN_RED},
        {"dirty", kDirty, 32, MDADMN_RED},
        {"abnormal shutdown", kAbnormal, 64, MDADMN_RED},
        {"current server down abnormally", kCurAbnormal, 64, MDADMN_ORANGE},
        {"isolated", with([](PG_CP_FLAG_INFO& c) { c.isIsolate = 1; }), 64, MDADMN_RED},
        {"clean", kClean, 1, MDADMN_GREEN},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int status = 0, color = 0;
        ASSERT_TRUE(JupCommGet1ServerStatus(&c.cp, &kNoTimes, &status, &color));
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(color, c.color);
    }
}

TEST(MdadmnJudge, Pair) {
    mdworld::make_world();  // the both-down option as the policies give it
    const struct {
        const char* name;
        int type;
        PG_CP_FLAG_INFO l;
        PG_NMP_TIME_INFO lt;
        PG_CP_FLAG_INFO r;
        PG_NMP_TIME_INFO rt;
        int status, color, others;  // others 77: left as the caller set it
    } cases[] = {
        {"both active, whatever else", MD_TYPE, with([](PG_CP_FLAG_INFO& c) {
             c.isActive = 1;
             c.isDirty = 1;
         }),
         kUpdated, kActive, kNoTimes, 0x8080, 0x2020, 0x001},
        {"both clean", MD_TYPE, kClean, kNoTimes, kClean, kNoTimes, 0x0101, 0x0101, 77},
        {"remote updated alone: local stale", MD_TYPE, kClean, kNoTimes, kClean, kUpdated, 0x0140,
         0x0104, 77},
        {"both updated", MD_TYPE, kClean, kUpdated, kClean, kUpdated, 0x4040, 0x0404, 77},
        {"both unconstructed", MD_TYPE, kNoMagic, kNoTimes, kNoMagic, kNoTimes, 0x0808, 0x0808,
         0x202},
        {"local unconstructed", MD_TYPE, kNoMagic, kNoTimes, kClean, kNoTimes, 0x0108, 0x0108,
         0x002},
        {"both red", MD_TYPE, kDirty, kNoTimes, kDirty, kNoTimes, 0x2020, 0x0404, 0x200},
        {"local orange, remote red", MD_TYPE, kCurAbnormal, kNoTimes, kDirty, kNoTimes, 0x2001,
         0x0401, 77},
        {"remote red updated, not dirty: local stale", MD_TYPE, kClean, kNoTimes, kAbnormal,
         kUpdated, 0x4040, 0x0404, 77},
        {"hybrid: clean stop against abnormal remote", HD_TYPE,
         with([](PG_CP_FLAG_INFO& c) { c.shutdownFlag = 1; }), kNoTimes, kAbnormal, kNoTimes,
         0x4040, 0x4040, 77},
        {"orange against active green", MD_TYPE, kCurAbnormal, kNoTimes, kActive, kNoTimes, 0x0140,
         0x0104, 77},
        {"orange against green, no times", MD_TYPE, kCurAbnormal, kNoTimes, kClean, kNoTimes,
         0x4040, 0x4040, 77},
        {"orange updated against green", MD_TYPE, kCurAbnormal, kUpdated, kClean, kNoTimes, 0x4001,
         0x0401, 77},
        {"both down, option off", MD_TYPE, kDownHard, kNoTimes, kDownSoft, kNoTimes, 0x4040, 0x0404,
         0x200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int status = 0, color = 0, others = 77;
        ASSERT_TRUE(
            JupCommGet2ServerStatus(c.type, &c.l, &c.lt, &c.r, &c.rt, &status, &color, &others));
        EXPECT_EQ(status, c.status) << std::hex << status;
        EXPECT_EQ(color, c.color) << std::hex << color;
        EXPECT_EQ(others, c.others);
    }
}

TEST(MdadmnJudge, BothDownOptionGreensTheCleanlyStoppedSide) {
    mdworld::make_world();
    mdworld::use_conf(mdworld::conf("<mdagent><bothdownoption>1</bothdownoption></mdagent>"));
    int status = 0, color = 0, others = 0;
    ASSERT_TRUE(JupCommGet2ServerStatus(MD_TYPE, &kDownHard, &kNoTimes, &kDownSoft, &kNoTimes,
                                        &status, &color, &others));
    EXPECT_EQ(color, 0x0401);
    ASSERT_TRUE(JupCommGet2ServerStatus(MD_TYPE, &kDownSoft, &kNoTimes, &kDownHard, &kNoTimes,
                                        &status, &color, &others));
    EXPECT_EQ(color, 0x0104);
    EXPECT_EQ(status, 0x4040);
}

TEST(MdadmnJudge, Percent) {
    const struct {
        int32_t current, total;
        int percent;
    } cases[] = {
        {0, 0, 100},     {5, 0, 100},     {-1, 10, -1},    {1, -10, -1},
        {11, 10, 99},    {0, 10, 0},      {10, 10, 100},   {1, 1000, 1},
        {995, 1000, 99}, {994, 1000, 99}, {505, 1000, 51}, {504, 1000, 50},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.current) + "/" + std::to_string(c.total));
        EXPECT_EQ(JupCommCalculatePercent(c.current, c.total), c.percent);
    }
    EXPECT_EQ(JupCommCalculatePercentU64(11, 10), -1);
    EXPECT_EQ(JupCommCalculatePercentU64(1ULL << 40, 1ULL << 41), 50);
    EXPECT_EQ(JupCommCalculatePercentU64(0, 0), 100);
}

TEST(MdadmnJudge, DiffRecoveryByColours) {
    const struct {
        int color, local_diff, remote_diff;
        BOOL ok;
        int mode;
    } cases[] = {
        {0x0101, 0, 0, TRUE, 2}, {0x0202, 0, 0, TRUE, 2},   {0x0401, 1, 1, TRUE, 1},
        {0x0104, 1, 2, TRUE, 1}, {0x0404, 2, 1, TRUE, 1},   {0x4040, 2, 2, TRUE, 0},
        {0x0401, 1, 0, TRUE, 0}, {0x1001, 1, 1, FALSE, -1}, {0x0808, 1, 1, FALSE, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.color);
        MIRROR_STATUS ms{};
        ms.color = c.color;
        ms.localcp.isDiffEnable = c.local_diff;
        ms.remotecp.isDiffEnable = c.remote_diff;
        int mode = 9;
        EXPECT_EQ(JupGetDiffRecoveryFlag(&ms, &mode), c.ok);
        EXPECT_EQ(mode, c.mode);
    }
}

}  // namespace
