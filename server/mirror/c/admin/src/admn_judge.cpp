// The judgement of a mirror's state on its two servers: each side alone from its CP flags,
// then the pair, where one side's last-update time (it went on writing while the mirror was
// broken) turns the other side's data stale. Pure computation on copies; the both-down
// option is the one setting it reads.
#include <cmath>
#include <cstring>

#include "admn_log.h"
#include "mdadmn.h"

namespace mdadmn {
namespace {

constexpr char kMagic[] = "Kestravion_tovi";
// The length of kMagic without its terminator, so bytes after the fifteenth in magicWord do not
// matter.
constexpr size_t kMagicCompared = 15;

// One server's half of the verdict; JupCommGet2ServerStatus packs two of them into its status and
// colour results.
struct Side {
    int status;
    int color;
};

// The first matching test wins, so the order is a ranking. Without the magic word no other flag is
// looked at. A CP both dirty and isolated is DIRTY, and one that is isolated with
// isAbnormalShutdown 2 is ORANGE, because the isolate test comes later.
Side single(const PG_CP_FLAG_INFO& cp) {
    if (std::strncmp(cp.magicWord, kMagic, kMagicCompared) != 0)
        return {MDADMN_ST_UNCONSTRUCTED, MDADMN_BLACK};
    if (cp.isInit == 0) return {MDADMN_ST_UNCONSTRUCTED, MDADMN_RED};
    if (cp.isDirty == 1) return {MDADMN_ST_DIRTY, MDADMN_RED};
    if (cp.isAbnormalShutdown == 1) return {MDADMN_ST_ABNORMAL, MDADMN_RED};
    if (cp.isAbnormalShutdown == 2) return {MDADMN_ST_ABNORMAL, MDADMN_ORANGE};
    if (cp.isIsolate != 0) return {MDADMN_ST_ABNORMAL, MDADMN_RED};
    return {MDADMN_ST_NORMAL, MDADMN_GREEN};
}

// These constants replace status and colour together, so a side changed by the pair rules keeps a
// matching pair of values.
constexpr Side kAbnormalRed{MDADMN_ST_ABNORMAL, MDADMN_RED};
constexpr Side kAbnormalOrange{MDADMN_ST_ABNORMAL, MDADMN_ORANGE};
constexpr Side kNormalGreen{MDADMN_ST_NORMAL, MDADMN_GREEN};

// A clean side that went down abnormally (a) against one that stopped cleanly (b).
bool clean_abnormal_pair(const PG_CP_FLAG_INFO& a, const PG_CP_FLAG_INFO& b) {
    auto clean = [](const PG_CP_FLAG_INFO& c) {
        return c.isInit == 1 && c.isDirty == 0 && c.isIsolate == 0 && c.isAbnormalShutdown == 1;
    };
    // Both sides must carry isAbnormalShutdown 1, which single() has already judged RED; only
    // shutdownFlag tells them apart. Swapping the arguments therefore asks the opposite question,
    // and at most one order can be true.
    return clean(a) && a.shutdownFlag == 1 && clean(b) && b.shutdownFlag == 0;
}

// An unreadable setting counts as 0, which leaves a RED/RED pair as it is.
int both_down_option() {
    int both = 0, standby = 0, code = 0;
    if (!TarvosGetUlvaneConf(&both, &standby, &code)) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "TarvosGetUlvaneConf (%d,0x%x)", 0, code);
        return 0;
    }
    return both;
}

// Pairs are ordered local, remote. *others is written only on a match; GREEN/RED and the ORANGE
// pairs without BLACK are left to the caller's later rules.
bool pair_unconstructed(int lc, int rc, int* others) {
    const int R = MDADMN_RED, B = MDADMN_BLACK, G = MDADMN_GREEN, O = MDADMN_ORANGE;
    const int pairs[][2] = {{R, R}, {R, B}, {B, R}, {G, B}, {B, G}, {B, B}, {B, O}, {O, B}};
    for (const auto& p : pairs) {
        if (p[0] == lc && p[1] == rc) {
            *others = (lc == B && rc == B) ? 0x202 : lc == B ? 0x002 : 0x200;
            return true;
        }
    }
    return false;
}

// One row of the GREEN/RED table seen from the side `g` that is GREEN against `r`.
void green_red(int type, const PG_CP_FLAG_INFO& g, const PG_NMP_TIME_INFO& gt,
               const PG_CP_FLAG_INFO& r, const PG_NMP_TIME_INFO& rt, Side* gs, Side* rs) {
    // The RED side was written to after the break and is not dirty, so the GREEN side lacks those
    // updates. A dirty RED side does not make the GREEN one stale.
    if (rt.lastupdateTime != 0 && r.isDirty != 1) *gs = kAbnormalRed;
    // Runs after the test above and overrides it: when both hold, both sides end ORANGE, not RED.
    if (type == HD_TYPE && r.isAbnormalShutdown == 1 && r.isDirty == 0 && r.isIsolate == 0 &&
        r.isInit == 1 && g.shutdownFlag == 1 && g.isActive == 0 && gt.lastupdateTime == 0) {
        *gs = kAbnormalOrange;
        *rs = kAbnormalOrange;
    }
}

// ORANGE side `o` against GREEN side `g`.
void orange_green(const PG_CP_FLAG_INFO& g, const PG_NMP_TIME_INFO& ot, const PG_NMP_TIME_INFO& gt,
                  Side* os, Side* gs) {
    // An active GREEN side outdates the ORANGE one whatever the times say. Otherwise the times
    // decide: neither set gives ORANGE on both, only the ORANGE side's set makes that side GREEN
    // and the other RED, and a time on the GREEN side turns both RED.
    if (g.isActive == 1) {
        *os = kAbnormalRed;
    } else if (ot.lastupdateTime == 0 && gt.lastupdateTime == 0) {
        *gs = kAbnormalOrange;
    } else if (gt.lastupdateTime == 0) {
        *os = kNormalGreen;
        *gs = kAbnormalRed;
    } else {
        *os = kAbnormalRed;
        *gs = kAbnormalRed;
    }
}

}  // namespace
}  // namespace mdadmn

using namespace mdadmn;

extern "C" {

// Judges one server from its flags alone; without a peer to compare with, the last-update time
// cannot make it stale.
BOOL JupCommGet1ServerStatus(const PG_CP_FLAG_INFO* cp, const PG_NMP_TIME_INFO* times, int* status,
                             int* color) {
    (void)times;
    if (cp == nullptr || status == nullptr || color == nullptr) return FALSE;
    const Side s = single(*cp);
    *status = s.status;
    *color = s.color;
    return TRUE;
}

// Judges each side alone, then lets the first matching pair rule adjust the results. Local values
// go in the low byte and remote ones in the next. A pair that no rule names, such as
// ORANGE/ORANGE, keeps its single verdicts. *others is written only for two active sides or a pair
// from the unconstructed table.
BOOL JupCommGet2ServerStatus(int type, const PG_CP_FLAG_INFO* L, const PG_NMP_TIME_INFO* LT,
                             const PG_CP_FLAG_INFO* R, const PG_NMP_TIME_INFO* RT, int* status,
                             int* color, int* others) {
    if (L == nullptr || LT == nullptr || R == nullptr || RT == nullptr || status == nullptr ||
        color == nullptr || others == nullptr)
        return FALSE;
    // Tested before any other flag, so two active sides are reported as such even if one is dirty.
    // *others tells who has a last-update time: 0x001 local, 0x100 remote, 0x101 both.
    if (L->isActive == 1 && R->isActive == 1) {
        *status = MDADMN_ST_BOTH_ACTIVE << 8 | MDADMN_ST_BOTH_ACTIVE;
        *color = MDADMN_BLUE << 8 | MDADMN_BLUE;
        *others = (LT->lastupdateTime != 0 ? 0x001 : 0) | (RT->lastupdateTime != 0 ? 0x100 : 0);
        return TRUE;
    }
    Side l = single(*L);
    Side r = single(*R);
    if (pair_unconstructed(l.color, r.color, others)) {
        // The option is read last, so the configuration is consulted only for a RED/RED pair of
        // this type.
        if (type == MD_TYPE && l.color == MDADMN_RED && r.color == MDADMN_RED &&
            both_down_option() == 1) {
            if (clean_abnormal_pair(*L, *R)) {
                // Only the colour changes; the status stays MDADMN_ST_ABNORMAL.
                l.color = MDADMN_GREEN;
            } else if (clean_abnormal_pair(*R, *L)) {
                r.color = MDADMN_GREEN;
            }
        }
    } else if (l.color == MDADMN_GREEN && r.color == MDADMN_GREEN) {
        // Each side that has a last-update time makes the other stale, so two such sides are both
        // RED and neither can serve as the source.
        if (LT->lastupdateTime != 0 && RT->lastupdateTime != 0) {
            l = r = kAbnormalRed;
        } else if (LT->lastupdateTime != 0) {
            r = kAbnormalRed;
        } else if (RT->lastupdateTime != 0) {
            l = kAbnormalRed;
        }
    } else if (l.color == MDADMN_GREEN && r.color == MDADMN_RED) {
        green_red(type, *L, *LT, *R, *RT, &l, &r);
    } else if (l.color == MDADMN_RED && r.color == MDADMN_GREEN) {
        // The same rule seen from the remote side: flags, times and results are all swapped, and
        // must stay swapped together.
        green_red(type, *R, *RT, *L, *LT, &r, &l);
    } else if (l.color == MDADMN_ORANGE && r.color == MDADMN_GREEN) {
        orange_green(*R, *LT, *RT, &l, &r);
    } else if (l.color == MDADMN_GREEN && r.color == MDADMN_ORANGE) {
        orange_green(*L, *RT, *LT, &r, &l);
    } else if (l.color == MDADMN_ORANGE && r.color == MDADMN_RED) {
        // Against a RED peer the ORANGE side is taken as the good copy.
        l = kNormalGreen;
    } else if (l.color == MDADMN_RED && r.color == MDADMN_ORANGE) {
        r = kNormalGreen;
    }
    *status = r.status << 8 | l.status;
    *color = r.color << 8 | l.color;
    return TRUE;
}

// 0 and 100 are kept for exactly nothing and exactly all: 1 of 1000 gives 1, and 999 of 1000
// rounds to 100 but is reported as 99. A zero total is tested first and gives 100, even with a
// negative current.
int JupCommCalculatePercent(int32_t current, int32_t total) {
    if (total == 0) {
        ADMN_LOG(MOXLOG_LEVEL_TRACE, " nTotal == 0 ??? ");
        return 100;
    }
    if (current < 0 || total < 0) return -1;
    // A current beyond the total gives 99 here, whereas the 64-bit variant returns -1.
    if (current > total) return 99;
    if (current == 0) return 0;
    if (current == total) return 100;
    // Multiplying as double avoids overflow: 30000000 * 100 no longer fits in an int32_t.
    const double p = static_cast<double>(current) * 100.0 / static_cast<double>(total);
    if (p < 1.0) return 1;
    const int rounded = static_cast<int>(std::floor(p + 0.5));
    return rounded >= 100 ? 99 : rounded;
}

int JupCommCalculatePercentU64(uint64_t current, uint64_t total) {
    if (total == 0) {
        ADMN_LOG(MOXLOG_LEVEL_TRACE, " nTotal == 0 ??? ");
        return 100;
    }
    if (current > total) return -1;
    if (current == 0) return 0;
    if (current == total) return 100;
    // The product is formed in floating point because current * 100 can exceed 64 bits.
    const long double p =
        static_cast<long double>(current) * 100.0L / static_cast<long double>(total);
    if (p < 1.0L) return 1;
    const int rounded = static_cast<int>(std::floor(p + 0.5L));
    return rounded >= 100 ? 99 : rounded;
}

}  // extern "C"
