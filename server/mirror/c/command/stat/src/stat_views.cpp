// The tables of moxmdstat: the mirror list, the status and colours of both servers with the
// recovery progress, the interconnects, the active states and the settings.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "cs_format.h"
#include "mdadmn.h"
#include "mdcmdcommon.h"
#include "mdstat.h"

namespace mdstat {

// Asks the mirror library for one alias's state, or for the full list, and prints the answer as
// aligned rows. The per-alias tables first pass through usable(), then fetch, then print, and each
// returns false only after an error message has been printed. g_iReturn is the state they share:
// mirror_status() and active_status() leave a code for both servers in it through add_nibbles(),
// and the other tables do not touch it. Lists that the library hands back through a pointer are
// released here with free() on every path.
int g_iReturn = 0;

namespace {

// Printed by detail_info() in place of the library's own code when the alias has no index.
constexpr int kNoIndex = 0x27000B;
// These two replace MDADMN_ERR_REMOTE_ACTIVE and MDADMN_ERR_LOCAL_ACTIVE in active_status(), which
// also tests them to decide whether the table can still be printed.
constexpr int kActiveRemoteMissing = 0x230111;
constexpr int kActiveLocalMissing = 0x230112;

// n must not be negative: the cast to size_t would turn it into a huge length and the string
// constructor would throw.
void dashes(int n) {
    std::printf("  %s\n", std::string(static_cast<size_t>(n), '-').c_str());
}

// The column count comes first and must match the number of strings that follow. c_str() is needed
// because the row printer takes C strings; the pointers live until the call returns.
void row2(int width, const std::string& a, const std::string& b) {
    PrintSingleRow(2, width, a.c_str(), b.c_str());
}

void row3(int width, const std::string& a, const std::string& b, const std::string& c) {
    PrintSingleRow(3, width, a.c_str(), b.c_str(), c.c_str());
}

void fail(int code) {
    PrintErrMessage(g_rscType, &code);
}

// Both server names of the mirror, local first, for the messages that name them.
struct Names {
    // The accessors return pointers into this array, so a Names object must outlive every use of
    // them.
    PG_SERVERS_NAMES n{};
    explicit Names(const char* alias) {
        int code = 0;
        // A failed lookup resets both names to empty strings, so an error message built afterwards
        // never shows half-filled data.
        if (!TarvosGetShmSrvNameFromAlias(alias, &n, &code)) n = PG_SERVERS_NAMES{};
    }
    const char* local() const { return n.svname[0]; }
    const char* remote() const { return n.svname[1]; }
};

// The usability of the mirror on its servers; false (printed) when neither can use it.
bool usable(const char* alias) {
    int code = 0;
    if (DmGetNmpOkStatus(alias, &code)) return true;
    PrintErrMessage(g_rscType, &code, alias);
    return false;
}

// Both values of a server pair into g_iReturn, the local one in the high nibble.
void add_nibbles(int local, int remote) {
    // Once negative, the value stays negative: a later good pair cannot hide an earlier unknown
    // side.
    if (g_iReturn < 0) return;
    if (local < 0 || remote < 0) {
        g_iReturn = -1;
        return;
    }
    // The pair replaces the previous value and is not combined with it. Local GREEN (1) and remote
    // YELLOW (2) give 1 << 4 | 2 = 0x12, or 18. Each value must fit in four bits to keep the sides
    // apart.
    g_iReturn = local << 4 | remote;
}

struct Colour {
    const char* text;
    // BLACK's 0 is a real value, so "none" has to be negative; add_nibbles() then turns the whole
    // result into -1.
    int nibble;  // -1: none
};

// The numbers follow neither the order of the cases nor the MDADMN_ constants, and they end up in
// g_iReturn, so changing one changes what its readers see.
Colour colour(int code) {
    switch (code) {
        case MDADMN_GREEN:
            return {"GREEN", 1};
        case MDADMN_YELLOW:
            return {"YELLOW", 2};
        case MDADMN_RED:
            return {"RED", 4};
        case MDADMN_BLACK:
            return {"BLACK", 0};
        case MDADMN_GRAY:
            return {"GRAY", 6};
        case MDADMN_BLUE:
            return {"BLUE", 5};
        case MDADMN_ORANGE:
            return {"ORANGE", 3};
        default:
            return {"--", -1};
    }
}

// Zero and negative times count as "not set" and show as "--". The result is in the local time
// zone of the machine running the command, not that of the server the time belongs to.
std::string format_time(int32_t seconds) {
    if (seconds <= 0) return "--";
    const time_t t = seconds;
    struct tm tm {};
    if (localtime_r(&t, &tm) == nullptr) return "--";
    return cs::format("%04d/%02d/%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                      tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Three states: a value other than 0 or 1 is shown as unknown, not as an error.
std::string disk_error(int32_t value) {
    return value == 0 ? "OK" : value == 1 ? "Error" : "--";
}

std::string percent(int32_t value) {
    return value < 0 ? "--" : cs::format("%d%%", value);
}

std::string clock_of(const AGT_TM& t) {
    return cs::format("%02d:%02d:%02d", t.tm_hour, t.tm_min, t.tm_sec);
}

// Called after the status table is printed, with a query of its own, so the recovery may have
// moved on since st was filled. st supplies only the two server names for checking the direction.
bool recovery_block(const char* alias, const DM_MIRROR_STATUSINFO& st) {
    DM_RECOVERY_INFO info{};
    int code = 0;
    if (!DmViewMirror(alias, &info, &code)) {
        fail(code);
        return false;
    }
    row2(20, "Recovery Status", "Value");
    dashes(40);
    // Any status other than preparing or copying is shown as "Completing", including one this code
    // does not know.
    const char* status = info.status == MDADMN_RCV_PREPARING ? "Preparing"
                         : info.status == MDADMN_RCV_COPYING ? "Recovering"
                                                             : "Completing";
    row2(20, "Status:", status);
    if (info.status == MDADMN_RCV_COPYING) {
        const std::string src = info.sourceServer, dst = info.destServer;
        const std::string local = st.pgMirrorStatus[0].serverName;
        const std::string remote = st.pgMirrorStatus[1].serverName;
        // The direction is shown only if source and destination are exactly this mirror's two
        // servers, either way round. A name that is empty or belongs to another server gives "--".
        if ((src == local && dst == remote) || (src == remote && dst == local)) {
            row2(20, "Direction:  src", src);
            row2(20, "            dst", dst);
        } else {
            row2(20, "Direction:", "--");
        }
        row2(20, "Percent:", cs::format("%d%%", info.percent));
        row2(20, "Used Time:", clock_of(info.used_time));
        row2(20, "Remain Time:", clock_of(info.left_time));
        // With current 2 and total 5 this prints "2/5"; a total of 0 means no limit, and a
        // negative one prints "Unknown".
        const std::string iterations =
            info.total_iteration >= 1
                ? cs::format("%d/%d", info.current_iteration, info.total_iteration)
            : info.total_iteration == 0 ? "No Limit"
                                        : "Unknown";
        row2(20, "Iteration Times:", iterations);
    }
    std::printf("\n");
    return true;
}

}  // namespace

bool list_mirrors() {
    DM_NMPLIST_BOTH_SERVERS* list = nullptr;
    int code = 0;
    if (!DmGetNmpList(0, &list, &code)) {
        // The list belongs to this function even after a failure; free() accepts the null it
        // started as.
        std::free(list);
        fail(code);
        return false;
    }
    std::printf("\n");
    if (list->nmpcount > 0) std::printf("[Servers Which Can Be Started] \n");
    for (int i = 0; i < list->nmpcount; ++i) {
        const DM_NMP_LIST& m = list->nmplist[i];
        PrintSingleRow(1, 42, cs::format("%s<%s>", "", m.mdalias).c_str());
        PrintSingleRow(1, 74, cs::format("  %s", m.nmp_sever_info[0].servername).c_str());
        PrintSingleRow(1, 74, cs::format("  %s", m.nmp_sever_info[1].servername).c_str());
        std::printf("\n");
    }
    std::free(list);
    return true;
}

bool list_hybrid_disks() {
    HDLIST_INFO* list = nullptr;
    int code = 0;
    if (!DmGetHdNmpList(&list, &code)) {
        std::free(list);
        fail(code);
        return false;
    }
    std::printf("\n");
    if (list->hd_count > 0) std::printf("[Servers Which Can Be Started] \n");
    for (int i = 0; i < list->hd_count; ++i) {
        const HD_BOTH_SVG_SRVNAME_INFO& hd = list->pg_hd_info[i];
        PrintSingleRow(1, 42, cs::format("%s<%s>", "", hd.hdalias).c_str());
        for (int g = 0; g < 2; ++g) {
            const HD_SIG_SVG_SRVNAME_INFO& grp = hd.pg_group_info[g];
            PrintSingleRow(
                1, 52, cs::format("%s[%s%d : %s]", "  ", "ServerGroup", g, grp.grpname).c_str());
            // The count comes from the library's record, so it is capped before it is used as an
            // index into servername.
            const int count = std::min(grp.servercount, MDFUNC_SVG_MAX_SERVERS);
            for (int s = 0; s < count; ++s) {
                // The asterisk marks the group's current server. If cur_srv_name matches no entry,
                // no line in the group is marked.
                const bool current = std::strcmp(grp.servername[s], grp.cur_srv_name) == 0;
                PrintSingleRow(
                    1, 74, cs::format("    %s%s", current ? "*" : " ", grp.servername[s]).c_str());
            }
        }
        std::printf("\n");
    }
    std::free(list);
    return true;
}

bool mirror_status(const char* alias) {
    if (!usable(alias)) return false;
    DM_MIRROR_STATUSINFO st{};
    int code = 0;
    if (!DmMirrorStatus(alias, &st, &code)) {
        fail(code);
        return false;
    }
    // The low byte holds the local server's bits and the next byte the remote's: 0x0402 gives ls =
    // 0x02, rs = 0x04 and either = 0x06.
    const int ls = st.mirrorstatus & 0xff, rs = (st.mirrorstatus >> 8) & 0xff;
    const int either = ls | rs;
    const Colour lc = colour(st.pgMirrorStatus[0].color);
    const Colour rc = colour(st.pgMirrorStatus[1].color);
    // Set before the difference query below, so the colours are already recorded if that query
    // fails.
    add_nibbles(lc.nibble, rc.nibble);

    const char* text;
    bool details = false, recovering = false;
    // The order of the tests is the priority. One unconstructed side outranks a recovery, one
    // recovering side outranks the rest, and "Normal" needs the bit on both sides.
    if ((either & MDADMN_ST_UNCONSTRUCTED) != 0) {
        text = "No Construction";
    } else if ((either & MDADMN_ST_RECOVERING) != 0) {
        text = "Recovering";
        recovering = true;
    } else if ((ls & MDADMN_ST_NORMAL) != 0 && (rs & MDADMN_ST_NORMAL) != 0) {
        text = "Normal";
    } else {
        text = "Abnormal";
        const bool orange = st.pgMirrorStatus[0].color == MDADMN_ORANGE ||
                            st.pgMirrorStatus[1].color == MDADMN_ORANGE;
        // Both sides active with neither down nor dirty: the abnormal state is then shown without
        // the detail rows, as it is when a side is orange.
        const bool only_both_active = (either & (MDADMN_ST_DOWN | MDADMN_ST_DIRTY)) == 0 &&
                                      (either & MDADMN_ST_BOTH_ACTIVE) != 0;
        details = !orange && !only_both_active;
    }
    DM_MIRROR_DIFF_PERCENT diff{};
    // Fetched before anything is printed, so a failure gives only the error message and not a
    // partial table.
    if (details && !DmGetDiffPercentAnyMode(alias, &diff, 0, &code)) {
        fail(code);
        return false;
    }
    std::printf("\n  Mirror Status: %s\n\n", text);
    row3(20, alias, st.pgMirrorStatus[0].serverName, st.pgMirrorStatus[1].serverName);
    dashes(60);
    row3(20, "Mirror Color", lc.text, rc.text);
    if (details) {
        // A side whose colour is unknown shows nothing of its own.
        auto cell = [&](int side, const std::string& value) {
            return (side == 0 ? lc : rc).nibble < 0 ? std::string("--") : value;
        };
        const PG_MIRROR_STATUSINFO &l = st.pgMirrorStatus[0], &r = st.pgMirrorStatus[1];
        row3(20, "Lastupdate Time", cell(0, format_time(l.lastupdatetm)),
             cell(1, format_time(r.lastupdatetm)));
        row3(20, "Break Time", cell(0, format_time(l.mirrorbrktm)),
             cell(1, format_time(r.mirrorbrktm)));
        row3(20, "Disk Error", cell(0, disk_error(l.mediaerr)), cell(1, disk_error(r.mediaerr)));
        row3(20, "Difference Percent", cell(0, percent(diff.pgNmpDiffPercent[0].diffpercent)),
             cell(1, percent(diff.pgNmpDiffPercent[1].diffpercent)));
    }
    std::printf("\n");
    return recovering ? recovery_block(alias, st) : true;
}

bool connect_info(const char* alias) {
    if (!usable(alias)) return false;
    DM_NETINFO_BOTH_SERVERS* net = nullptr;
    int code = 0;
    if (!DmGetNetInfo(alias, &net, &code)) {
        std::free(net);
        const Names names(alias);
        // The order of the names depends on the code: local, alias, remote here; alias first for
        // the next two codes; no alias for the others.
        if (code == 0x270065)
            PrintErrMessage(g_rscType, &code, names.local(), alias, names.remote());
        else if (code == 0x270066 || code == 0x270067)
            PrintErrMessage(g_rscType, &code, alias, names.local(), names.remote());
        else
            PrintErrMessage(g_rscType, &code, names.local(), names.remote());
        return false;
    }
    std::printf("\n%s Disk Name : %s\n\n", g_rscType == MDCMD_TYPE_HD ? "Hybrid" : "Mirror", alias);
    const Names names(alias);
    for (int side = 0; side < 2; ++side) {
        // The names come from the first interconnect. With none configured there is no entry to
        // read, so the names looked up by alias are used. The pointer may refer into net, which is
        // therefore freed only after the loop.
        const char* server =
            net->netcount > 0 ? net->netinfo[0].pgnetinfo[side].serverName : names.n.svname[side];
        std::printf("[Server : %s]\n", server);
        for (int i = 0; i < net->netcount; ++i) {
            const DM_NETINFO& ic = net->netinfo[i];
            // Sized for the longest IPv6 text, which also holds any IPv4 one. Zero-filled, so a
            // failed conversion prints as an empty address.
            char address[INET6_ADDRSTRLEN] = {};
            const uint8_t* ip = ic.pgnetinfo[side].ip;
            // The library keeps an IPv4 address in the first four bytes, as the mirror
            // settings hold it.
            if (net->ipversion == 6)
                inet_ntop(AF_INET6, ip, address, sizeof address);
            else
                inet_ntop(AF_INET, ip, address, sizeof address);
            // The status belongs to the interconnect and not to a side, so both servers' lists
            // show the same word for it.
            const char* use = ic.status == 0   ? ": Free"
                              : ic.status == 1 ? ": Using"
                              : ic.status == 2 ? ": Error"
                                               : ": --";
            row2(40, address, use);
        }
        std::printf("\n");
    }
    std::free(net);
    return true;
}

bool active_status(const char* alias) {
    if (!usable(alias)) return false;
    DM_NMP_ACTIVESTATUS act{};
    int code = 0;
    const bool got = DmMirrorActiveStatus(alias, &act, &code);
    // The library tells one side missing by its own codes; the operator gets the text of
    // the side's active status.
    if (code == MDADMN_ERR_REMOTE_ACTIVE) code = kActiveRemoteMissing;
    if (code == MDADMN_ERR_LOCAL_ACTIVE) code = kActiveLocalMissing;
    // One side missing is not fatal: the table is still printed with what is known. Any other
    // failure stops here.
    if (!got && code != kActiveRemoteMissing && code != kActiveLocalMissing) {
        const Names names(alias);
        if (code == 0x270068)
            PrintErrMessage(g_rscType, &code, names.local(), alias, names.remote());
        else if (code == 0x270069 || code == 0x27006A)
            PrintErrMessage(g_rscType, &code, alias, names.local(), names.remote());
        else
            PrintErrMessage(g_rscType, &code, names.local(), names.remote());
        return false;
    }
    struct State {
        const char* text;
        int nibble;
    };
    // A forced activation reads "Active" like a normal one; only the nibble, 3 instead of 2, tells
    // them apart.
    auto state = [](int32_t v) -> State {
        switch (v) {
            case MDADMN_INACTIVE:
                return {"Inactive", 1};
            case MDADMN_ACTIVE:
                return {"Active", 2};
            case MDADMN_FORCE_ACTIVE:
                return {"Active", 3};
            default:
                return {"--", -1};
        }
    };
    const State l = state(act.nmpActiveStatus[0].status);
    const State r = state(act.nmpActiveStatus[1].status);
    add_nibbles(l.nibble, r.nibble);
    std::printf("\n");
    row3(20, alias, act.nmpActiveStatus[0].serverName, act.nmpActiveStatus[1].serverName);
    dashes(60);
    row3(20, "Active Status", l.text, r.text);
    std::printf("\n");
    // The missing side's message comes after the table, and the function still returns false
    // although it printed both columns.
    if (!got) fail(code);
    return got;
}

namespace {

// A device size of 0 means nothing is known, whatever nmp_size says. Sizes are divided by 1024 and
// rounded down: 2097152 becomes 2048, and 1023 becomes 0.
std::string size_cell(const PG_NMP_DETAIL& d) {
    const auto mb = [](MR_DEV_SIZE kb) { return static_cast<unsigned long long>(kb / 1024); };
    if (d.devices_size == 0) return ": --/--";
    if (d.nmp_size == 0) return cs::format(": --/%llu", mb(d.devices_size));
    return cs::format(": %llu/%llu", mb(d.nmp_size), mb(d.devices_size));
}

}  // namespace

bool detail_info(const char* alias) {
    if (!usable(alias)) return false;
    DM_NMP_DETAIL detail{};
    int code = 0;
    if (!DmGetNmpInfo(alias, &detail, &code)) {
        const Names names(alias);
        PrintErrMessage(g_rscType, &code, names.local(), names.remote());
        return false;
    }
    int index = -1;
    if (!TarvosGetNmpindexFromNmpalias(alias, &index, &code)) {
        fail(kNoIndex);
        return false;
    }
    // Starting at -1 keeps "not reported" apart from 0, which means both kinds of compression are
    // off. The call's result is not tested; a flag still at -1 shows as "--".
    int flag = -1, type = -1;
    DmGetNmpCompressFlag(index, &flag, &type, &code);

    std::printf("\n%s Disk Name : %s\n", g_rscType == MDCMD_TYPE_HD ? "Hybrid" : "Mirror", alias);
    const int sw = detail.sync_switch, mode = detail.sync_mode, diff = detail.diff_recovery;
    row2(20, "Sync Switch", sw == 0 ? ": Off" : sw == 1 ? ": On" : ": --");
    row2(20, "Sync Mode", mode == 0 ? ": Async" : mode == 1 ? ": Sync" : ": --");
    // 2 is a known value shown as "--", while anything outside 0 to 2 is "Unknown".
    row2(20, "Diff Recovery",
         diff == 1   ? ": Enable"
         : diff == 0 ? ": Disable"
         : diff == 2 ? ": --"
                     : ": Unknown");
    row2(20, "Compress", ":");
    // The flag is two bits: bit 0 for sync data, bit 1 for recovery data. A flag of 2 shows sync
    // Off and recovery On. The range test comes first because -1 has both bits set and would read
    // as On twice.
    const bool known = flag >= 0 && flag <= 3;
    row2(20, "     Sync Data", !known ? ": --" : (flag & 1) != 0 ? ": On" : ": Off");
    row2(20, "     Recovery Data", !known ? ": --" : (flag & 2) != 0 ? ": On" : ": Off");
    for (const PG_NMP_DETAIL& d : detail.pgNMPDetail) {
        std::printf("\n[Server : %s]\n", d.servername);
        row2(20, "NMP/Disk Size(MB)", size_cell(d));
        // The device size also decides whether the paths are shown: with a size of 0 both are
        // replaced by "--", even if the record holds text.
        const bool none = d.devices_size == 0;
        row2(20, "DP Device", none ? ": --" : cs::format(": %s", d.dppath));
        row2(20, "CP Device", none ? ": --" : cs::format(": %s", d.cppath));
    }
    std::printf("\n");
    return true;
}

}  // namespace mdstat
