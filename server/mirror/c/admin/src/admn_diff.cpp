// How much of a mirror differs: the share of set bits of each server's difference bitmap
// when the next recovery copies differences, or the share of used blocks of each server's
// file system when it copies the file system; plus the local bitmap count and pieces the
// agent answers its peers with. Each server's figure comes from its own agent.
#include <arpa/inet.h>
#include <endian.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "admn_log.h"
#include "admn_recover.h"

#include "cs_text.h"
namespace mdadmn {
namespace {

// Works out percentages per server, with slot 0 for the local server and slot 1 for its peer, and
// -1 for a figure that is not known. The entry point for any mode takes one status snapshot,
// settles which kind of copy the next recovery would make and passes that snapshot on to the
// bitmap or the file system calculation, which ask the agents for counts. The bitmap count and
// bitmap read functions at the top work on the local device instead, without asking an agent.
// Success can therefore come with figures still at -1.
constexpr int kReqDiffNum = 11;
constexpr int kReqBmpMaxNum = 53;
constexpr int kReqBlkCount = 73;
// A server in unknown state is treated like one that is down, so it is not asked for figures.
constexpr int kDownBits = MDADMN_ST_DOWN | MDADMN_ST_UNKNOWN;

bool local_down(const MIRROR_STATUS& ms) {
    return (ms.status & kDownBits) != 0;
}
// The peer's status bits sit one byte above the local ones: MDADMN_ST_DOWN << 8 marks the peer as
// down and leaves local_down false.
bool peer_down(const MIRROR_STATUS& ms) {
    return ((ms.status >> 8) & kDownBits) != 0;
}

// Resolves the alias to an index and the index to both server names, and copies the names into the
// result. The callers must have checked out for null. If it fails, the names in out are left as
// they were.
bool names_of(const char* alias, int* index, PG_SERVERS_NAMES* names, DM_MIRROR_DIFF_PERCENT* out,
              int* lpErrorno) {
    if (!index_of(alias, index, lpErrorno)) return false;
    int code = 0;
    if (!TarvosGetShmServerName(*index, names, &code)) {
        set_code(lpErrorno, MDADMN_ERR_SERVER_NAMES);
        return false;
    }
    for (int i = 0; i < 2; ++i)
        cs::copy_field(out->pgNmpDiffPercent[i].serverName, names->svname[i]);
    return true;
}

// The count of set bits one agent answers; -1 when it cannot say.
int diff_count(const char* server, int index, int bits) {
    int count = -1;
    int32_t status = 0;
    if (peer_diff_num(server, index, &count, status) != Reply::ok) return -1;
    // More set bits than the bitmap has cannot be turned into a share: with 1000 bits, a count of
    // 1000 is accepted and 1001 becomes -1.
    if (count > bits) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "server<%s> diffnum<%d> biger bmpmaxnum", server, count);
        return -1;
    }
    return count;
}

}  // namespace
}  // namespace mdadmn

using namespace mdadmn;

extern "C" {

// Reads the count from the local driver through the path found in shared memory. A negative index
// and a null pointer give the same code.
BOOL DmGetDiffNum(int nmpIndex, int* diffNum, int* lpErrorno) {
    if (nmpIndex < 0 || diffNum == nullptr) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "parameter nmpindex  < 0");
        set_code(lpErrorno, MDADMN_ERR_NULL);
        return FALSE;
    }
    char path[16] = {};
    int code = 0;
    if (!TarvosGetShmNmpPath(0, nmpIndex, path, &code)) {
        set_code(lpErrorno, 0x280011);
        return FALSE;
    }
    // A failed read leaves -1 in the result, so it cannot pass for a count of zero. The failures
    // above this point do not touch *diffNum.
    if (!TarvosGetDiffNum(path, diffNum, &code)) {
        *diffNum = -1;
        set_code(lpErrorno, 0x230015);
        return FALSE;
    }
    set_code(lpErrorno, MDADMN_OK);
    return TRUE;
}

// Reads a piece of the local bitmap, given by start and length in KB. The length of the buffer is
// not passed in, so the caller must provide enough room for the piece it asks for.
BOOL DmGetBitmapData(int nmpIndex, int startKB, int KBNum, unsigned char* buffer, int* lpErrorno) {
    // Takes the first condition that fails, in this order, and gives its text to the log; the
    // caller sees the same code for all four. A start of 0 is valid, a length of 0 is not.
    const char* refusal = nmpIndex < 0        ? "parameter nmpindex < 0"
                          : startKB < 0       ? "parameter startKB < 0"
                          : KBNum <= 0        ? "parameter KBNum <= 0"
                          : buffer == nullptr ? "parameter buff is NULL"
                                              : nullptr;
    if (refusal != nullptr) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "%s", refusal);
        set_code(lpErrorno, MDADMN_ERR_NULL);
        return FALSE;
    }
    char path[16] = {};
    int code = 0;
    if (!TarvosGetShmNmpPath(0, nmpIndex, path, &code)) {
        set_code(lpErrorno, 0x280011);
        return FALSE;
    }
    if (!TarvosReadBitmap(path, startKB, KBNum, buffer, &code)) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "read bitmap<%s>'s from<%d> to<%d> data failed! errorno:%x",
                 path, startKB, startKB + KBNum, code);
        set_code(lpErrorno, 0x23001a);
        return FALSE;
    }
    set_code(lpErrorno, MDADMN_OK);
    return TRUE;
}

void printbitmap(const unsigned char* bitmap) {
    if (bitmap == nullptr) return;
    for (int line = 0; line < 64; ++line) {
        std::string text;
        for (int i = 0; i < 16; ++i) {
            char cell[8];
            std::snprintf(cell, sizeof cell, "%3X", bitmap[line * 16 + i]);
            text += cell;
        }
        ADMN_LOG(MOXLOG_LEVEL_TRACE, "%s", text.c_str());
    }
    ADMN_LOG(MOXLOG_LEVEL_TRACE, "Leave");
}

// Each figure is the server's count of set bits against the total number of bits. It touches
// diffpercent but not fspercent, so file system figures stored earlier in the same result survive.
BOOL DmGetDiffpercent(const char* mirroralias, MIRROR_STATUS ms, DM_MIRROR_DIFF_PERCENT* out,
                      int* lpErrorno) {
    if (out == nullptr) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "parameter lpDiffpercent is NULL");
        set_code(lpErrorno, MDADMN_ERR_NULL);
        return FALSE;
    }
    if (mirroralias == nullptr) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "mirroralias is NULL");
        set_code(lpErrorno, MDADMN_ERR_ALIAS_UNKNOWN);
        return FALSE;
    }
    // Reset before the first call that can fail, so an early return leaves -1 and not an old
    // percentage.
    out->diffpercent = -1;
    out->pgNmpDiffPercent[0].diffpercent = out->pgNmpDiffPercent[1].diffpercent = -1;
    int diff = 0, code = 0;
    if (!TarvosGetDiffRvy(&diff, &code)) {
        set_code(lpErrorno, MDADMN_ERR_DIFF_SETTING);
        return FALSE;
    }
    // Without the difference recovery setting there is no bitmap share to give. This counts as
    // success with the figures at -1, and the server names are not filled in on this path.
    if (diff != 1) {
        ADMN_LOG(MOXLOG_LEVEL_INFO,
                 "can't get diff percent bacause recovery mode is not the fast mode! "
                 "mirror-disk: %s",
                 mirroralias);
        set_code(lpErrorno, MDADMN_OK);
        return TRUE;
    }
    int index = -1;
    PG_SERVERS_NAMES names{};
    if (!names_of(mirroralias, &index, &names, out, lpErrorno)) return FALSE;
    AGENT_REQUEST_GET_BMPMAXNUM req{};
    req.indexOfNMP = to_net(index);
    AGENT_RESULT_GET_BMPMAXNUM res{};
    int32_t status = 0;
    Reply r = ask(names.svname[0], kReqBmpMaxNum, req, res, status);
    // Either server can supply the size of the bitmap, so the peer is asked when the local agent
    // fails. The code reported below then reflects the peer's reply, not the local one.
    if (r != Reply::ok) r = ask(names.svname[1], kReqBmpMaxNum, req, res, status);
    if (r != Reply::ok) {
        set_code(lpErrorno, r == Reply::unreachable ? 0x270061 : 0x230016);
        return FALSE;
    }
    const int bits = to_host(res.value);
    // The number is the base of both percentages, so zero or less ends the calculation here.
    if (bits <= 0) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "bitmap bit number is smaller than 0.<BitMapMaxNum: %d>",
                 bits);
        set_code(lpErrorno, 0x230016);
        return FALSE;
    }
    if (ms.localcp.isActive == 1 && ms.remotecp.isActive == 1) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "both active error. mirror-disk: %s", mirroralias);
        set_code(lpErrorno, 0x27006a);
        return FALSE;
    }
    // A server that is down is not asked and keeps -1. With 1000 bits, a local count of 250 and
    // the peer down, slot 0 gets the share of 250 in 1000, slot 1 gets -1 and the total becomes
    // -100. The total is -100 as soon as one count is known: it signals figures per server, not a
    // percentage. With both servers down everything stays -1.
    if (!(local_down(ms) && peer_down(ms))) {
        const int local = local_down(ms) ? -1 : diff_count(names.svname[0], index, bits);
        const int remote = peer_down(ms) ? -1 : diff_count(names.svname[1], index, bits);
        auto pct = [&](int n) { return n < 0 ? -1 : JupCommCalculatePercent(n, bits); };
        out->pgNmpDiffPercent[0].diffpercent = pct(local);
        out->pgNmpDiffPercent[1].diffpercent = pct(remote);
        out->diffpercent = local < 0 && remote < 0 ? -1 : -100;
    }
    ADMN_LOG(MOXLOG_LEVEL_INFO,
             "totalper<%d>, server<%s> per<%d>, server<%s> per<%d>, mirror-disk: %s",
             out->diffpercent, names.svname[0], out->pgNmpDiffPercent[0].diffpercent,
             names.svname[1], out->pgNmpDiffPercent[1].diffpercent, mirroralias);
    set_code(lpErrorno, MDADMN_OK);
    return TRUE;
}

// Fills fspercent for servers that have the file system mounted. It also sets the total to -1, so
// a caller that wants its own total must store it after this call.
BOOL DmGetFsDiffPercent(const char* mirroralias, MIRROR_STATUS ms, DM_MIRROR_DIFF_PERCENT* out,
                        int* lpErrorno) {
    if (out == nullptr) {
        set_code(lpErrorno, MDADMN_ERR_NULL);
        return FALSE;
    }
    if (mirroralias == nullptr) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "mirror alias is NULL");
        set_code(lpErrorno, MDADMN_ERR_ALIAS_UNKNOWN);
        return FALSE;
    }
    out->diffpercent = -1;
    out->pgNmpDiffPercent[0].fspercent = out->pgNmpDiffPercent[1].fspercent = -1;
    int index = -1;
    PG_SERVERS_NAMES names{};
    if (!names_of(mirroralias, &index, &names, out, lpErrorno)) return FALSE;
    if (ms.localcp.isActive == 1 && ms.remotecp.isActive == 1) {
        set_code(lpErrorno, 0x27006a);
        return FALSE;
    }
    const PG_CP_FLAG_INFO* cps[2] = {&ms.localcp, &ms.remotecp};
    const bool down[2] = {local_down(ms), peer_down(ms)};
    // A server that is down, not active (1 or 3) or not mounted is skipped, as is one whose agent
    // gives no usable answer. Its figure stays -1 and the function still succeeds.
    for (int i = 0; i < 2 && !(down[0] && down[1]); ++i) {
        const PG_CP_FLAG_INFO& cp = *cps[i];
        if (down[i] || (cp.isActive != 1 && cp.isActive != 3) || cp.mountFlag != 1) continue;
        AGENT_REQUEST_GET_BLKDATA req{};
        req.indexOfNMP = to_net(index);
        AGENT_RESULT_GET_BLKDATA res{};
        int32_t status = 0;
        if (ask(names.svname[i], kReqBlkCount, req, res, status) != Reply::ok) continue;
        const uint64_t blocks = be64toh(res.block_count), used = be64toh(res.used_block_count);
        // The counts arrive in big-endian order and are compared after conversion. Used blocks
        // beyond the total would give a share above 100, so that answer is dropped.
        if (used > blocks) {
            ADMN_LOG(MOXLOG_LEVEL_ERROR,
                     "<%s> used block count<%llu> bigger than block count<%llu>", names.svname[i],
                     static_cast<unsigned long long>(used),
                     static_cast<unsigned long long>(blocks));
            continue;
        }
        out->pgNmpDiffPercent[i].fspercent = JupCommCalculatePercentU64(used, blocks);
    }
    ADMN_LOG(MOXLOG_LEVEL_INFO, "<%s> total diff percent <%d>, %s<%d%%>, %s<%d%%>", mirroralias,
             out->diffpercent, names.svname[0], out->pgNmpDiffPercent[0].fspercent, names.svname[1],
             out->pgNmpDiffPercent[1].fspercent);
    set_code(lpErrorno, MDADMN_OK);
    return TRUE;
}

// Chooses the calculation by the copy mode of the next recovery. actionFlag 1 asks for file system
// figures as well in the modes that would not need them, and makes their failure the failure of
// the whole call.
BOOL DmGetDiffPercentAnyMode(const char* mirroralias, DM_MIRROR_DIFF_PERCENT* out, int actionFlag,
                             int* lpErrorno) {
    if (out == nullptr) {
        set_code(lpErrorno, MDADMN_ERR_NULL);
        return FALSE;
    }
    out->diffpercent = -1;
    for (auto& p : out->pgNmpDiffPercent) p.diffpercent = p.fspercent = -1;
    // The body is a lambda so that each of its returns passes through the closing log line with
    // result and code.
    const BOOL ok = [&]() -> BOOL {
        int index = -1;
        if (!index_of(mirroralias, &index, lpErrorno)) return FALSE;
        PG_NMPINFO info{};
        if (!JupGetNmpInfo(index, &info, lpErrorno)) return FALSE;
        MIRROR_STATUS ms{};
        if (JupCommGetMirrorStatus(index, &info, &ms) != 0) {
            set_code(lpErrorno, MDADMN_ERR_STATUS);
            return FALSE;
        }
        const bool down[2] = {local_down(ms), peer_down(ms)};
        int mode = 0, code = 0;
        // The full mode decision is made only when both servers are up. With one down, the
        // difference recovery setting alone decides between a difference copy and mode 0, which is
        // refined further down.
        if (!down[0] && !down[1]) {
            if (!JupGetRecoveryMirrorMode(index, &info, ms, &mode, &code)) {
                set_code(lpErrorno, MDADMN_ERR_DIFF_SETTING);
                return FALSE;
            }
        } else if (down[0] && down[1]) {
            ADMN_LOG(MOXLOG_LEVEL_INFO, "Both servers down, cannot get diff percent.");
            set_code(lpErrorno, MDADMN_OK);
            return TRUE;
        } else {
            int diff = 0;
            if (!TarvosGetDiffRvy(&diff, &code)) {
                set_code(lpErrorno, MDADMN_ERR_DIFF_SETTING);
                return FALSE;
            }
            mode = diff == 1 ? MDADMN_COPY_DIFF : 0;
        }
        // Mode 0 still leaves open which full copy it is. If the file system check fails or says
        // no, the whole volume is assumed.
        if (mode == 0) {
            int fscopy = 0;
            mode = JupCheckFsCopy(mirroralias, &fscopy, &code) && fscopy ? MDADMN_COPY_FS
                                                                         : MDADMN_COPY_FULL;
        }
        const int lc = ms.color & 0xff, pc = (ms.color >> 8) & 0xff;
        // Settled means the same colour on both sides, both exactly green or both exactly yellow.
        // One green and one yellow does not count.
        const bool settled = (lc == MDADMN_GREEN && pc == MDADMN_GREEN) ||
                             (lc == MDADMN_YELLOW && pc == MDADMN_YELLOW);
        // On failure the code already stored by the called function is left for the caller.
        auto fs = [&]() -> BOOL {
            if (DmGetFsDiffPercent(mirroralias, ms, out, lpErrorno)) return TRUE;
            ADMN_LOG(MOXLOG_LEVEL_ERROR, "DmGetFsDiffPercent(%s,...,0x%0x) error.", mirroralias,
                     lpErrorno ? *lpErrorno : 0);
            return FALSE;
        };
        switch (mode) {
            case MDADMN_COPY_DIFF:
                ADMN_LOG(MOXLOG_LEVEL_TRACE, "recovery mode: FAST");
                // Must come before the bitmap calculation, which sets the total that this call
                // resets to -1.
                if (actionFlag == 1 && !fs()) return FALSE;
                return DmGetDiffpercent(mirroralias, ms, out, lpErrorno);
            case 2:
                ADMN_LOG(MOXLOG_LEVEL_TRACE, "recovery mode: FULL(file system)");
                if (!fs()) return FALSE;
                // In this mode the file system shares are reported in fspercent alone.
                out->pgNmpDiffPercent[0].diffpercent = out->pgNmpDiffPercent[1].diffpercent = -1;
                return TRUE;
            case MDADMN_COPY_FULL:
                ADMN_LOG(MOXLOG_LEVEL_TRACE, "recovery mode: FULL(whole volume)");
                if (actionFlag == 1 && !fs()) return FALSE;
                if (settled) {
                    out->pgNmpDiffPercent[0].diffpercent = out->pgNmpDiffPercent[1].diffpercent =
                        -1;
                } else {
                    // A whole-volume copy counts as 100 for each server that is up; a server that
                    // is down keeps -1. With the peer down and the colours not settled, the result
                    // is 100, -1 and a total of 100.
                    for (int i = 0; i < 2; ++i)
                        if (!down[i]) out->pgNmpDiffPercent[i].diffpercent = 100;
                    if (!down[0] || !down[1]) out->diffpercent = 100;
                }
                set_code(lpErrorno, MDADMN_OK);
                return TRUE;
            case MDADMN_COPY_FS:
                ADMN_LOG(MOXLOG_LEVEL_TRACE, "recovery mode: FULL(file system)");
                if (!fs()) return FALSE;
                // Unless the mirror is settled, the file system share also serves as the
                // difference figure, so a server without one shows -1 in both. The total stays at
                // the -1 set by the file system calculation.
                for (auto& p : out->pgNmpDiffPercent) p.diffpercent = settled ? -1 : p.fspercent;
                return TRUE;
            default:
                ADMN_LOG(MOXLOG_LEVEL_TRACE, "recovery mode: unknown");
                // A mode not handled above is no error: the caller gets success with all figures
                // unknown.
                out->diffpercent = -1;
                for (auto& p : out->pgNmpDiffPercent) p.diffpercent = p.fspercent = -1;
                set_code(lpErrorno, MDADMN_OK);
                return TRUE;
        }
    }();
    ADMN_LOG(MOXLOG_LEVEL_INFO, "Exit<%d>,errorcode<0x%x>", ok, lpErrorno ? *lpErrorno : 0);
    return ok;
}

}  // extern "C"
