// Isolating a mirror at an administrator's request: the local CP marked isolated (its
// abnormal-shutdown mark cleared) and the isolate bit of the sync flag set, on both servers
// while the peer is in order, in the local driver alone while its state is unknown.
#include <arpa/inet.h>

#include <cstring>

#include "admn_log.h"
#include "mdadmn.h"
#include "mdfunc_ioctl.h"
#include "moxlog_event.h"

namespace mdadmn {
namespace {

// Bit number handed to both the two-server and the driver-only sync flag call, so either path sets
// the same bit.
constexpr int kIsolateBit = 1;
constexpr int kEventIsolated = 34;
constexpr int kEventIsolateFailed = 31;
constexpr int kSetCpFlag = 3;
// The one library code that find_index reports as MDADMN_ERR_ALIAS_UNKNOWN; any other lookup
// failure becomes MDADMN_ERR_INDEX.
constexpr int kAliasUnknownInLibrary = 0x360008;

// The verdict of rule(): DmIsolateMirror picks the isolating function from it, and
// CheckIsolateCondition turns it into 0, 1 or -1.
enum class Isolation { normal, forced, refused };

// MIRROR_STATUS packs both colours in one int: the local server in bits 0 to 7, the remote one in
// bits 8 to 15.
int local_colour(const MIRROR_STATUS& s) {
    return s.color & 0xff;
}
int remote_colour(const MIRROR_STATUS& s) {
    return (s.color >> 8) & 0xff;
}

// The local side is tested first: it must be GREEN and not active, or ORANGE. Then the remote
// colour decides. Local ORANGE with remote ORANGE is normal, but local GREEN with remote ORANGE is
// refused, as is any remote colour not named here.
Isolation rule(const MIRROR_STATUS& s) {
    const int local = local_colour(s), remote = remote_colour(s);
    const bool local_ok =
        (local == MDADMN_GREEN && s.localcp.isActive == 0) || local == MDADMN_ORANGE;
    if (!local_ok) return Isolation::refused;
    if (remote == MDADMN_GREEN || (local == MDADMN_ORANGE && remote == MDADMN_ORANGE))
        return Isolation::normal;
    // RED and GRAY share this verdict, but JupForceIsolateMirror treats them differently: only
    // GRAY limits the work to the local driver.
    if (remote == MDADMN_RED || remote == MDADMN_GRAY) return Isolation::forced;
    return Isolation::refused;
}

// A null alias never reaches the library: code stays 0, so the caller gets MDADMN_ERR_INDEX. On
// success lpErrCode is left unwritten.
bool find_index(const char* alias, int* index, int* lpErrCode) {
    int code = 0;
    if (alias != nullptr && TarvosGetNmpindexFromNmpalias(alias, index, &code)) return true;
    set_code(lpErrCode,
             code == kAliasUnknownInLibrary ? MDADMN_ERR_ALIAS_UNKNOWN : MDADMN_ERR_INDEX);
    return false;
}

// The mirror's configuration and status; false with the failing step's code.
bool status_of(int index, PG_NMPINFO& info, MIRROR_STATUS& status, int* lpErrCode) {
    int code = 0;
    if (!JupGetNmpInfo(index, &info, &code)) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "JupGetNmpInfo(%d,...) error<0x%0x>", index, code);
        set_code(lpErrCode, code);
        return false;
    }
    status = MIRROR_STATUS{};
    // This call hands back its error code as the return value, with 0 for success, unlike the BOOL
    // calls around it.
    if (const int r = JupCommGetMirrorStatus(index, &info, &status); r != 0) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "JupCommGetMirrorStatus(%d,...) error(0x%x)", index, r);
        set_code(lpErrCode, r);
        return false;
    }
    return true;
}

// Both marks go in one call: the isolate mark set and the abnormal-shutdown mark cleared.
bool mark_isolated(const char* cppath, int* code) {
    PG_CP_FLAG_INFO cp{};
    cp.isIsolate = 1;
    cp.isAbnormalShutdown = 0;
    return TarvosSetFlagToCP(cppath, PG_CP_NMP_ISOLATE_FLAG | PG_CP_ABNORMAL_SHUTDOWN_FLAG, &cp,
                             code) != FALSE;
}

// Takes back the isolate mark only; the abnormal-shutdown mark stays as mark_isolated left it. A
// failure here is logged and not returned, so the caller still reports the error that made it undo
// the mark.
void unmark_isolated(const char* cppath) {
    PG_CP_FLAG_INFO cp{};
    int code = 0;
    if (!TarvosSetFlagToCP(cppath, PG_CP_NMP_ISOLATE_FLAG, &cp, &code))
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "TarvosSetFlagToCP(%s) isolate reset error<0x%0x>", cppath,
                 code);
}

// Request 3 to the peer: its abnormal-shutdown mark cleared. Only logged when it fails.
void clear_remote_abnormal(const char* server, int index) {
    AGENT_REQUEST_SET_CPFLAG req{};
    // The request's integers travel in network byte order.
    req.indexOfNmp = static_cast<int32_t>(htonl(static_cast<uint32_t>(index)));
    req.flagOption = static_cast<int32_t>(htonl(PG_CP_ABNORMAL_SHUTDOWN_FLAG));
    AGENT_RESULT res{};
    if (!JupCallAgent(server, kSetCpFlag, &req, &res, sizeof req, sizeof res) ||
        res.iStatus != MDADMN_OK)
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "JupCallAgent(%s,%d...) error(0x%x)", server, kSetCpFlag,
                 static_cast<unsigned>(res.iStatus));
}

}  // namespace
}  // namespace mdadmn

using namespace mdadmn;

extern "C" {

// Marks the local CP first, then sets the isolate bit through the call that works on both servers.
// It takes no lock and does not judge the mirror's state: DmIsolateMirror does both before calling
// it.
BOOL JupNormalIsoateMirror(int index, int* lpErrCode) {
    PG_NMPINFO info{};
    int code = 0;
    if (!JupGetNmpInfo(index, &info, &code)) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "JupGetNmpInfo(%d,...) error. error<0x%0x>", index, code);
        set_code(lpErrCode, code);
        return FALSE;
    }
    const char* cppath = info.nmp_sever_info.cppath;
    if (!mark_isolated(cppath, &code)) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "TarvosSetFlagToCP(%s).error<0x%0x>", cppath, code);
        set_code(lpErrCode, 0x27006E);
        return FALSE;
    }
    PG_SERVERS_NAMES names{};
    // The call goes by alias, which comes from the configuration read above, not by index.
    if (!DmSetNMPSyncFlag(kIsolateBit, info.mdalias, 1, &names, &code)) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "DmSetNMPIsolateFlag(%s, BIT_SET, ...) error. error(0x%x)!",
                 info.mdalias, code);
        // Without the bit set the CP must not go on saying isolated, so the mark is withdrawn
        // before the error is returned.
        unmark_isolated(cppath);
        set_code(lpErrCode, 0x27006F);
        return FALSE;
    }
    set_code(lpErrCode, MDADMN_OK);
    return TRUE;
}

// Works on the status the caller has already read and does not ask again, so the colour tested
// here is the one rule() judged.
BOOL JupForceIsolateMirror(int index, MIRROR_STATUS status, int* lpErrCode) {
    PG_NMPINFO info{};
    int code = 0;
    if (!JupGetNmpInfo(index, &info, &code)) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "JupGetNmpInfo(%d,...) error. error(0x%x)!", index, code);
        set_code(lpErrCode, code);
        return FALSE;
    }
    // A remote side that is RED rather than GRAY has a known state, so the two-server path is used
    // even though the verdict was forced.
    if (remote_colour(status) != MDADMN_GRAY) return JupNormalIsoateMirror(index, lpErrCode);
    const char* cppath = info.nmp_sever_info.cppath;
    if (!mark_isolated(cppath, &code)) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR,
                 "TarvosSetFlagToCP(%s,PG_CP_NMP_ISOLATE_FLAG|PG_CP_ABNORMAL_SHUTDOWN_FLAG,...)"
                 "error. error<0x%x>!",
                 cppath, code);
        set_code(lpErrCode, 0x270012);
        return FALSE;
    }
    // Only the driver of this server is told; the peer is not contacted on this path.
    if (!TarvosSetDriverNMPSyncFlag(kIsolateBit, index, 1, 0, &code)) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR,
                 "TarvosSetDriverNMPIsolateFlag(%d, BIT_SET,...) error, errorcode<0x%0x>", index,
                 code);
        unmark_isolated(cppath);
        set_code(lpErrCode, 0x27005A);
        return FALSE;
    }
    set_code(lpErrCode, MDADMN_OK);
    return TRUE;
}

// Returns 0 for normal, 1 for forced and -1 otherwise. A refusal also sets MDADMN_OK, so -1 with
// MDADMN_OK means the state forbids isolation, while -1 with another code means the state could
// not be read. No lock is held, so the answer may be out of date by the time DmIsolateMirror
// judges again.
int CheckIsolateCondition(const char* mirroralias, int* lpErrCode) {
    int index = 0;
    if (!find_index(mirroralias, &index, lpErrCode)) return -1;
    PG_NMPINFO info{};
    MIRROR_STATUS status{};
    if (!status_of(index, info, status, lpErrCode)) return -1;
    set_code(lpErrCode, MDADMN_OK);
    switch (rule(status)) {
        case Isolation::normal:
            return 0;
        case Isolation::forced:
            return 1;
        default:
            return -1;
    }
}

BOOL DmIsolateMirror(const char* mirroralias, int* lpErrCode) {
    const char* alias = mirroralias != nullptr ? mirroralias : "";
    // Failure exits all pass through here, so each failed request stores its code and raises one
    // event. The event uses alias, which is an empty string for a null argument.
    auto failed = [&](int code) {
        set_code(lpErrCode, code);
        moxlog::event(g_log, kEventIsolateFailed, __FILE__, __LINE__, __func__, "", alias);
        return FALSE;
    };
    int index = 0, code = 0;
    if (!find_index(mirroralias, &index, &code)) return failed(code);
    // One semaphore per mirror, its key being the base plus the index. DmNmpMdcSwitchWithLock
    // takes the same key, so the two commands exclude each other on a mirror. The status is read
    // only after this point, so that the verdict and the change belong to the same locked stretch.
    const int sem = JupLockSem(MDADMN_CMD_SEM_KEY + index, 1, 0666, &code);
    if (sem < 0) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "JupLockSem. errno(0x%0x)", code);
        return failed(MDADMN_ERR_SEM);
    }
    PG_NMPINFO info{};
    MIRROR_STATUS status{};
    BOOL ok = FALSE;
    if (status_of(index, info, status, &code)) {
        switch (rule(status)) {
            case Isolation::normal:
                // The normal path clears the abnormal-shutdown mark in the local CP only, so with
                // both sides ORANGE the peer is asked to clear its own first. Isolation goes on
                // even if that request fails.
                if (local_colour(status) == MDADMN_ORANGE && remote_colour(status) == MDADMN_ORANGE)
                    clear_remote_abnormal(status.remoteserver, index);
                ok = JupNormalIsoateMirror(index, &code);
                break;
            case Isolation::forced:
                ok = JupForceIsolateMirror(index, status, &code);
                break;
            case Isolation::refused:
                code = 0x270055;
                break;
        }
    }
    // Every path after the lock comes through here; a return added inside the switch would leave
    // the semaphore held.
    JupUnLockSem(sem);
    ADMN_LOG(MOXLOG_LEVEL_INFO, "DmIsolateMirror(%s) ret<%d> errorcode<0x%x>", alias, ok, code);
    if (!ok) return failed(code);
    DmAlertOutput(kEventIsolated, alias);
    set_code(lpErrCode, MDADMN_OK);
    return TRUE;
}

}  // extern "C"
