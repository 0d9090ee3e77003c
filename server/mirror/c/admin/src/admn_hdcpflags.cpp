// The CP flags of a hybrid disk where its current server changes: a new current server
// settles what its predecessor's shutdown left (active, shutdown, abnormal and difference
// flags), and a server that hands the disk over clears its shutdown mark when the disk
// is not active. After every judgement of both current servers the local flags follow
// what the judgement found.
#include "admn_log.h"
#include "mdadmn.h"
#include "mdfunc_ioctl.h"

namespace {

constexpr int kPaths = 0x27000D;
constexpr int kReadFlags = 0x270011;
constexpr int kWriteFlags = 0x270012;

}  // namespace

using mdadmn::set_code;

extern "C" {

BOOL JupCommSetOrangeStatus(int nmpIndex, int* action, int* lpErrCode) {
    PG_PATH_INFO paths{};
    PG_CP_FLAG_INFO cp{};
    PG_NMP_TIME_INFO times{};
    int code = 0;
    if (!TarvosGetShmLocalDevPathInfo(nmpIndex, &paths, &code)) {
        set_code(lpErrCode, kPaths);
        return FALSE;
    }
    if (!TarvosGetFlagFromCP(paths.cppath, PG_CP_ALL_FLAG, &cp, &code)) {
        set_code(lpErrCode, kReadFlags);
        return FALSE;
    }
    if (!TarvosGetTimeFromDriver(paths.nmppath, 15, &times, &code)) {
        set_code(lpErrCode, kPaths);
        return FALSE;
    }
    int option = 1;
    if (!TarvosGetRecoveryDiffOption(&option, &code)) option = 1;
    const int a = cp.isActive, s = cp.shutdownFlag;
    int act = -1;
    if (a == 1 && s == 1) {
        act = times.lastupdateTime != 0 ? 0 : 2;
        ADMN_LOG(MOXLOG_LEVEL_INFO,
                 act == 0 ? "need set to GREEN status of hd(%d), NMPPath(%s)"
                          : "need set to ORANGE status of hd(%d),NMPPath(%s)",
                 nmpIndex, paths.nmppath);
    } else if ((a == 0 || a == 2) && s == 1) {
        act = 1;
        ADMN_LOG(MOXLOG_LEVEL_INFO, "need set to RED status of hd(%d), NMPPath(%s)", nmpIndex,
                 paths.nmppath);
    } else if (a == 3 && s == 1) {
        act = 0;
    } else {
        ADMN_LOG(MOXLOG_LEVEL_INFO, "do nothing of hd(%d), NMPPath(%s)", nmpIndex, paths.nmppath);
    }
    int mask = 0;
    PG_CP_FLAG_INFO out = cp;
    if (cp.isDiffEnable == 1) {
        out.isDiskError = 0;
        mask |= PG_CP_DISK_ERROR_FLAG;
    }
    if (act != -1) {
        out.isActive = 0;
        out.shutdownFlag = 0;
        out.isAbnormalShutdown = act;
        int mode = 0;
        const bool with_mode =
            TarvosGetConfNMPSyncModeFlagFromNmpIndex(nmpIndex, &mode, &code) && mode != 0;
        const bool errors = cp.isDiskError == 1 || times.lastupdateTime != 0;
        if (with_mode) {
            if (option == 1 || (option == 0 && errors))
                out.isDiffEnable = 0;
            else if (option == 0 && cp.isDiffEnable == 1)
                out.isDiffEnable = 2;
        } else if (option == 1 || (option == 0 && (errors || a == 1 || a == 2))) {
            out.isDiffEnable = 0;
        }
        mask |= PG_CP_ACTIVE_FLAG | PG_CP_SHUTDOWN_FLAG | PG_CP_ABNORMAL_SHUTDOWN_FLAG |
                PG_CP_DIFF_ENABLE_FLAG;
    }
    if (action != nullptr) *action = act;
    if (mask != 0 && !TarvosSetFlagToCP(paths.cppath, mask, &out, &code)) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "TarvosSetFlagToCP(%s, %d, .., %x) error", paths.cppath, mask,
                 code);
        set_code(lpErrCode, kWriteFlags);
        return FALSE;
    }
    set_code(lpErrCode, MDADMN_OK);
    return TRUE;
}

BOOL JupCommNormalStopClear(int nmpIndex, int* lpErrCode) {
    PG_PATH_INFO paths{};
    PG_CP_FLAG_INFO cp{};
    int code = 0;
    if (!TarvosGetShmLocalDevPathInfo(nmpIndex, &paths, &code)) {
        set_code(lpErrCode, kPaths);
        return FALSE;
    }
    if (!TarvosGetFlagFromCP(paths.cppath, PG_CP_ALL_FLAG & ~PG_CP_DISK_ERROR_FLAG, &cp, &code)) {
        set_code(lpErrCode, kReadFlags);
        return FALSE;
    }
    if (cp.isActive == 0 && cp.shutdownFlag == 1) {
        cp.shutdownFlag = 0;
        if (!TarvosSetFlagToCP(paths.cppath, PG_CP_SHUTDOWN_FLAG, &cp, &code)) {
            set_code(lpErrCode, kWriteFlags);
            return FALSE;
        }
    }
    set_code(lpErrCode, MDADMN_OK);
    return TRUE;
}

BOOL JupCommSetFlagAFStatusJudge(const char* cpPath, const char* nmpPath, const MIRROR_STATUS* ms,
                                 int* lpErrCode) {
    if (cpPath == nullptr || nmpPath == nullptr || ms == nullptr) {
        set_code(lpErrCode, MDADMN_ERR_NULL);
        return FALSE;
    }
    const int lc = ms->color & 0xff, rc = (ms->color >> 8) & 0xff;
    const int la = ms->localcp.isActive, ra = ms->remotecp.isActive;
    const int ls = ms->localcp.shutdownFlag, lab = ms->localcp.isAbnormalShutdown;
    PG_CP_FLAG_INFO out = ms->localcp;
    const char* rule = nullptr;
    int mask = 0;
    auto shutdown = [&](const char* name, int value) {
        rule = name;
        mask = PG_CP_SHUTDOWN_FLAG;
        out.shutdownFlag = value;
    };
    auto abnormal = [&](const char* name, int value) {
        rule = name;
        mask = PG_CP_ABNORMAL_SHUTDOWN_FLAG;
        out.isAbnormalShutdown = value;
    };
    const int G = MDADMN_GREEN, R = MDADMN_RED, O = MDADMN_ORANGE;
    if (lc == G && rc == G && la == 0 && ra == 0 && ls == 1)
        shutdown("G-G", 0);
    else if (la == 0 && ra == 1 && ls == 0)
        shutdown("local inactive, remote active", 1);
    else if (lc == R && rc == G && lab == 2)
        abnormal("R-G", 1);
    else if (lc == O && rc == O && lab != 2)
        abnormal("O-O", 2);
    else if (lc == G && rc == R && lab != 0)
        abnormal("G-R", 0);
    else if (la == 0 && ra == 0 && ls == 1)
        shutdown("both inactive", 0);
    else if (lc == R && rc == R && lab == 2)
        abnormal("R-R", 1);
    if (rule != nullptr)
        ADMN_LOG(MOXLOG_LEVEL_INFO, "hd(%s) after judgement, rule %s: CP flag mask 0x%x", nmpPath,
                 rule, mask);
    int code = 0;
    if (!TarvosSetFlagToCP(cpPath, mask, &out, &code)) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "TarvosSetFlagToCP(%s, %d, .., %x) error", cpPath, mask, code);
        set_code(lpErrCode, kWriteFlags);
        return FALSE;
    }
    set_code(lpErrCode, MDADMN_OK);
    return TRUE;
}

}  // extern "C"
