// The start state of the cluster partitions after a (re)boot, and what the driver is told of
// each mirror at start: its sync flag from both servers and the mirror connection the peer
// uses. Also the opening of a mirror's communication port on both servers and the forced
// clean state of the local CP.
#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "admn_inuse.h"
#include "admn_log.h"
#include "mdadmn.h"
#include "mdfunc_ioctl.h"
#include "mdfunc_status.h"

namespace mdadmn {
namespace {

// Turns the flags a cluster partition kept from its earlier life into a start state, then tells
// the driver how each mirror is to synchronise. The start pass walks the mirrors in shared memory
// and hands each usable one to a common routine that reads the CP, applies the pure rule function
// and writes the result back; a hybrid disk takes the same path alone, when its own entry point is
// called. The sync flag is built from the peer agent's answers plus the local CP, with the
// configured switch as fallback. Integers to and from the peer agent travel in network byte order.
constexpr int kStartReadMask = 0x878;
// The write mask holds every bit of the read mask plus 0x284. What goes out under those extra bits
// was never read from the CP, so it comes from the zeroed structure or from the start rules.
constexpr int kStartWriteMask = 0xAFC;
constexpr int kRecoveryResetMask = 63;
// Covers the three bits 1, 2 and 4 that mdadmn_compose_sync_flag can set, so a bit that is now
// clear is also written to the driver.
constexpr int kAllSyncBits = 7;

#pragma pack(push, 4)
// The request that asks the peer agent to act on a port. The layout is a wire format: packing to 4
// bytes and the size check below pin it at 104 bytes, 12 of them for the three integers, which
// must be filled in network order.
struct PortActionRequest {
    AGENT_REQUEST header;
    int32_t nmpindex;
    int32_t portflag;
    int32_t actionflag;
};
#pragma pack(pop)
static_assert(sizeof(PortActionRequest) == 104);

// The casts through unsigned keep the bit pattern of negative values, so -1 survives the trip to
// the peer and back.
int32_t net(int v) {
    return static_cast<int32_t>(htonl(static_cast<uint32_t>(v)));
}
int host(int32_t v) {
    return static_cast<int>(ntohl(static_cast<uint32_t>(v)));
}

// Marks the recovery record in shared memory as having no process: pid -1, with the other fields
// zero from the initialiser. The mask decides which fields are really stored.
bool reset_recovery(int index, int* code) {
    PG_SHM_RECOVERY_INFO rec{};
    rec.recovery_pid = -1;
    return TarvosSetShmRecoveryInfo(index, kRecoveryResetMask, &rec, code) != FALSE;
}

// The local configured sync switch, 0 or 1 (1 when unreadable or out of range).
int configured_switch(const char* alias, int* code) {
    // Starts at 1, so synchronisation stays on when the setting cannot be used. An unreadable
    // setting also leaves 0x280012 in the code, whereas an out-of-range value such as 2 is just
    // logged and replaced by 1.
    int value = 1;
    if (!TarvosGetConfNMPSyncFlag(alias, &value, code)) {
        set_code(code, 0x280012);
        return 1;
    }
    if (value != 0 && value != 1) {
        ADMN_LOG(MOXLOG_LEVEL_WARNING,
                 "config NMP sync flag <%d> invalid!Set it to default flag <%d>", value, 1);
        return 1;
    }
    return value;
}

}  // namespace
}  // namespace mdadmn

extern "C" {

// Works on the two structures alone, without any I/O, so the caller must have read the CP first
// and must write it back afterwards. The order of steps matters: the earlier flags are judged
// before the last lines overwrite them.
void mdadmn_apply_start_rules(PG_CP_FLAG_INFO* cpp, const MDADMN_START_INPUT* inp) {
    PG_CP_FLAG_INFO& cp = *cpp;
    const MDADMN_START_INPUT& in = *inp;
    // Must run before shutdownFlag is rewritten below: a shutdown flag still set becomes the
    // abnormal mark here. A mark that is already non-zero is kept, even when shutdownFlag is 0.
    if (cp.isAbnormalShutdown == 0) cp.isAbnormalShutdown = cp.shutdownFlag;
    if (cp.shutdownFlag == 1) {
        // With option 1 the difference copy is switched off whatever the other flags say; with
        // option 0 it depends on the evidence. In the mode <= 0 branch, which also takes an
        // unreadable mode (-1), having been active (1 or 2) is enough. With a positive mode it
        // takes a disk error or a non-zero last-update time. Other option values leave
        // isDiffEnable alone.
        const bool trouble = cp.isDiskError == 1 || in.lastupdate != 0;
        if (in.sync_mode <= 0) {
            if (in.diff_option == 1 ||
                (in.diff_option == 0 && (trouble || cp.isActive == 1 || cp.isActive == 2)))
                cp.isDiffEnable = 0;
        } else if (in.diff_option == 1 || (in.diff_option == 0 && trouble)) {
            cp.isDiffEnable = 0;
        } else if (in.diff_option == 0 && cp.isDiffEnable == 1) {
            // Example: shutdownFlag 1, sync_mode 1, option 0, no disk error, lastupdate 0 and
            // isDiffEnable 1 give 2. With lastupdate non-zero the branch above would have given 0.
            cp.isDiffEnable = 2;
        }
    }
    if (cp.isIsolate == 1) cp.isIsolate = 2;
    // Computed before isActive and shutdownFlag are cleared, since it needs their old values. A
    // non-hybrid mirror that went down while active keeps shutdownFlag 1 if both_down is 1; in the
    // other cases it becomes 0. In both cases isActive ends at 0.
    const bool keep =
        in.hybrid == 0 && in.both_down == 1 && cp.isActive == 1 && cp.shutdownFlag == 1;
    cp.shutdownFlag = keep ? 1 : 0;
    cp.isActive = 0;
    cp.mountFlag = 0;
    cp.randomFlag = 1;
    cp.isDiskError = 0;
}

// Bit 1 is the inverse of the switch: it is set when synchronisation is not on. Bit 2 stands for
// isolation on either side, bit 4 for a peer whose active flag is 3. Switch 0, peer isolated and
// peer active 3 give 1 + 2 + 4 = 7; switch 1 with nothing else gives 0.
int mdadmn_compose_sync_flag(int sync_switch, int local_isolate, int peer_isolate,
                             int peer_active) {
    int flag = 0;
    if (sync_switch != 1) flag |= 1;
    if (local_isolate != 0 || peer_isolate != 0) flag |= 2;
    if (peer_active == 3) flag |= 4;
    return flag;
}

}  // extern "C"

namespace mdadmn {
namespace {

// Reads, judges and writes back one CP's start state; a failure's code.
int start_one(int index, const char* cppath, const char* nmppath, const char* alias,
              int diff_option, int both_down, bool hybrid) {
    int code = 0;
    // The recovery record is reset before the driver is looked at, so this also happens for a
    // mirror that then keeps its CP state.
    if (!reset_recovery(index, &code)) return 0x27002E;
    PROC_NMP_STATUS driver{};
    if (!TarvosGetProcInfo(nmppath, &driver, &code)) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "TarvosGetProcInfo(%s) error<%x>", nmppath, code);
        return 0x270011;
    }
    // A port open in a driver that this start did not load means the driver outlived the
    // agent that opened it (an agent restart, not a boot): the CP holds the live state of a
    // mirror in use, which the start rules would turn into that of a server that went down
    // (inactive, unmounted, abnormal). After a boot the CP is the earlier life's, and a server
    // that went down while active must not come back claiming to be active.
    if (!driver_loaded_here() &&
        (driver.isIoPortOpen != 0 || driver.isMountPortOpen != 0 || driver.isComPortOpen != 0)) {
        ADMN_LOG(MOXLOG_LEVEL_INFO, "nmp<%s> is in use in the driver, cp<%s> keeps its state",
                 nmppath, cppath);
        // Success, so the caller's loop goes on to the next mirror; the CP has been neither read
        // nor written.
        return MDADMN_OK;
    }
    PG_CP_FLAG_INFO cp{};
    if (!TarvosGetFlagFromCP(cppath, kStartReadMask, &cp, &code)) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "get cp<%s> flag error<%x>", cppath, code);
        return 0x270011;
    }
    ADMN_LOG(MOXLOG_LEVEL_INFO, "get cp<%s> flag success. shutdownflag<%d>", cppath,
             cp.shutdownFlag);
    // The mode starts at -1 and is looked up below only if shutdownFlag is 1, because the rules do
    // not use it otherwise.
    MDADMN_START_INPUT in{driver.lastupdateTime, -1, diff_option, both_down, hybrid ? 1 : 0};
    if (cp.shutdownFlag == 1) {
        int mode = -1;
        // A hybrid disk is looked up by index because its caller passes no alias. A failed lookup
        // does not stop the start: the mode stays -1 and the rules take their stricter branch.
        const BOOL read = hybrid ? TarvosGetConfNMPSyncModeFlagFromNmpIndex(index, &mode, &code)
                                 : TarvosGetConfNMPSyncModeFlag(alias, &mode, &code);
        if (!read) {
            ADMN_LOG(MOXLOG_LEVEL_ERROR, "get sync mode of <%s> error<%x>", alias, code);
            mode = -1;
        }
        in.sync_mode = mode;
    }
    mdadmn_apply_start_rules(&cp, &in);
    if (!TarvosSetFlagToCP(cppath, kStartWriteMask, &cp, &code)) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "set cp<%s> flag error<%x>", cppath, code);
        return 0x270012;
    }
    return MDADMN_OK;
}

// An unreadable setting counts as 1, which makes the start rules switch the difference copy off
// after a shutdown flag was found set.
int diff_option() {
    int option = 1, code = 0;
    if (!TarvosGetRecoveryDiffOption(&option, &code)) option = 1;
    return option;
}

}  // namespace
}  // namespace mdadmn

using namespace mdadmn;

extern "C" {

// Stops at the first mirror that fails and reports its code; mirrors handled before it keep the
// start state already written. Without any mirrors it succeeds.
BOOL JupCpDataInitial(int* lpErrCode) {
    int both_down = 0, standby = 0, code = 0;
    // An unreadable setting is not fatal. With both_down 0 the rules clear shutdownFlag on each
    // mirror they handle.
    if (!TarvosGetUlvaneConf(&both_down, &standby, &code)) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "Get Ulvane flag Error. Error<0x%x>", code);
        both_down = standby = 0;
    }
    int count = 0;
    if (!TarvosGetShmNmpNumber(&count, &code)) {
        set_code(lpErrCode, 0x230005);
        return FALSE;
    }
    const int option = diff_option();
    for (int i = 0; i < count; ++i) {
        int type = 0;
        if (!TarvosGetShmNmpTypeFromIndex(i, &type, &code)) {
            set_code(lpErrCode, MDADMN_ERR_NMP_INFO);
            return FALSE;
        }
        PG_NMPINFO info;
        if (type == HD_TYPE) {
            // The information is needed just for the path in the log, yet a failure here still
            // ends the whole pass. The CP itself is left to JupHdCpDataInitial.
            if (!JupGetNmpInfo(i, &info, &code)) {
                set_code(lpErrCode, MDADMN_ERR_NMP_INFO);
                return FALSE;
            }
            ADMN_LOG(MOXLOG_LEVEL_INFO, "hybrid disk cp<%s> is started with its disk",
                     info.nmp_sever_info.cppath);
            continue;
        }
        int ok = 0;
        if (!TarvosGetShmTraceNmpOkStatusByIndex(i, &ok, &code)) {
            set_code(lpErrCode, MDADMN_ERR_AGT_PARTITION);
            return FALSE;
        }
        // Mirrors whose status is not 1, or which are not defined on this server, are passed over
        // without an error.
        if (ok != 1) continue;
        if (!JupGetNmpInfo(i, &info, &code)) {
            set_code(lpErrCode, MDADMN_ERR_NMP_INFO);
            return FALSE;
        }
        if (info.local_defined != 1) continue;
        const int rc = start_one(i, info.nmp_sever_info.cppath, info.mdname, info.mdalias, option,
                                 both_down, false);
        if (rc != MDADMN_OK) {
            set_code(lpErrCode, rc);
            return FALSE;
        }
    }
    ADMN_LOG(MOXLOG_LEVEL_INFO, "Initial cp data in success");
    set_code(lpErrCode, MDADMN_OK);
    return TRUE;
}

// Passes both_down as 0 and hybrid as true, so the start rules clear shutdownFlag here in every
// case where they run.
BOOL JupHdCpDataInitial(int index, int* lpErrCode) {
    PG_PATH_INFO paths{};
    int code = 0;
    if (!TarvosGetShmLocalDevPathInfo(index, &paths, &code)) {
        set_code(lpErrCode, MDADMN_ERR_NMP_INFO);
        return FALSE;
    }
    const int rc =
        start_one(index, paths.cppath, paths.nmppath, "", diff_option(), 0, /*hybrid=*/true);
    set_code(lpErrCode, rc);
    return rc == MDADMN_OK ? TRUE : FALSE;
}

// Fails only on a null pointer, on missing mirror or server information, or when the local CP
// cannot be read. Trouble with the peer is bridged by defaults, and codes stored on the way are
// replaced by MDADMN_OK at the end.
BOOL JupGetNMPSyncFlag(int index, int* syncFlag, int* lpErrCode) {
    if (syncFlag == nullptr) {
        set_code(lpErrCode, MDADMN_ERR_NULL);
        return FALSE;
    }
    PG_NMPINFO info;
    int code = 0;
    if (!JupGetNmpInfo(index, &info, &code)) {
        set_code(lpErrCode, MDADMN_ERR_NMP_INFO);
        return FALSE;
    }
    PG_SERVERS_NAMES names{};
    if (!TarvosGetShmServerName(index, &names, &code)) {
        set_code(lpErrCode, MDADMN_ERR_NMP_INFO);
        return FALSE;
    }
    const char* peer = names.svname[1];
    bool peer_present = true;
    // -1 means that the peer gave no switch. It stays so after a communication error or an error
    // status, and a negative answer counts the same; the local configuration then decides.
    int sync_switch = -1;
    AGENT_REQUEST_GET_NMPSYNCFLAG req{};
    req.nmpIndex = net(index);
    AGENT_RESULT_GET_NMPSYNCFLAG res{};
    if (!JupCallAgent(peer, AGT_REQ_GET_NMP_SYNC_FLAG, &req, &res, sizeof req, sizeof res)) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "communication error, for get remote NMP sync flag error");
        set_code(lpErrCode, MDADMN_ERR_NO_COMM);
        peer_present = false;
    } else if (res.header.iStatus != MDADMN_OK) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "get remote NMP sync flag error, errCode<%x>",
                 res.header.iStatus);
        set_code(lpErrCode, 0x270044);
    } else {
        sync_switch = host(res.syncFlag);
    }
    if (sync_switch < 0) sync_switch = configured_switch(info.mdalias, lpErrCode);
    int peer_isolate = 0, peer_active = 0;
    // A peer that answered with an error status is still asked for its CP flags; one that could
    // not be reached is not asked a second time. Without an answer both values stay 0, so the peer
    // counts as neither isolated nor active.
    if (peer_present) {
        AGENT_REQUEST_NMP_INDEX freq{};
        freq.indexOfNMP = net(index);
        AGENT_RESULT_NMP_FLAG_INFO fres{};
        if (JupCallAgent(peer, AGT_REQ_GET_MIRROR_STATUS_INFO, &freq, &fres, sizeof freq,
                         sizeof fres) &&
            fres.header.iStatus == MDADMN_OK) {
            peer_isolate = host(fres.cpInfo.isIsolate);
            peer_active = host(fres.cpInfo.isActive);
        }
    }
    PG_CP_FLAG_INFO local{};
    if (!TarvosGetFlagFromCP(info.nmp_sever_info.cppath, PG_CP_ISOLATE_FLAG | PG_CP_ACTIVE_FLAG,
                             &local, &code)) {
        set_code(lpErrCode, 0x270011);
        return FALSE;
    }
    *syncFlag = mdadmn_compose_sync_flag(sync_switch, local.isIsolate, peer_isolate, peer_active);
    set_code(lpErrCode, MDADMN_OK);
    return TRUE;
}

// A sync flag that cannot be worked out is no reason to fail: the configured switch alone is used,
// giving flag 0 for switch 1 and flag 1 for switch 0. Only the driver call decides the result.
BOOL JupSetLocalDriverHdNMPSyncFlag(int index, int* lpErrCode) {
    int flag = 0, code = 0;
    if (!JupGetNMPSyncFlag(index, &flag, &code)) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "JupGetNMPSyncFlag(%d,%d), error<0x%x>", index, flag, code);
        char alias[1024] = {};
        TarvosGetShmAliasFromNmpIndex(index, alias, &code);
        flag = mdadmn_compose_sync_flag(configured_switch(alias, &code), 0, 0, 0);
    }
    if (!TarvosSetDriverNMPSyncFlag(kAllSyncBits, index, flag, 0, &code)) {
        set_code(lpErrCode, 0x27004E);
        return FALSE;
    }
    set_code(lpErrCode, MDADMN_OK);
    return TRUE;
}

BOOL JupSetLocalDriverNmpMdc(int index, int* lpErrCode) {
    int states[2] = {0, 0};
    int code = 0;
    if (!JupGetRemoteNetInfo(index, states, &code)) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "JupGetRemoteNetInfo(%d,..,0x%0x) error.", index, code);
        set_code(lpErrCode, code);
        return FALSE;
    }
    int priority = 0;
    // Turns the position of the first state equal to 1 into a priority counted from 1: {0, 1}
    // gives 2 and {1, 1} gives 1. With no such state the priority stays 0, which is still passed
    // to the switch call.
    for (int i = 0; i < 2 && priority == 0; ++i)
        if (states[i] == 1) priority = i + 1;
    char path[1024] = {};
    if (!TarvosGetShmNmpPath(0, index, path, &code)) {
        set_code(lpErrCode, 0x280011);
        return FALSE;
    }
    if (priority != 0)
        ADMN_LOG(MOXLOG_LEVEL_INFO, "Remote mdc priority %d is USING for %s. Setting it to local.",
                 priority, path);
    else
        ADMN_LOG(MOXLOG_LEVEL_INFO, "Remote USING mdc for %s is not found.", path);
    if (!TarvosNmpMdcSwitch(path, &priority, &code)) {
        set_code(lpErrCode, 0x280017);
        return FALSE;
    }
    set_code(lpErrCode, MDADMN_OK);
    return TRUE;
}

// Unlike the CP start pass, this one treats a count of zero as an error. For each mirror the sync
// flag goes to the driver first, then the mirror connection.
BOOL JupSetLocalDriverNMPMdcAndSyncFlag(int* lpErrCode) {
    int count = 0, code = 0;
    if (!TarvosGetShmNmpNumber(&count, &code) || count == 0) {
        set_code(lpErrCode, 0x230005);
        return FALSE;
    }
    for (int i = 0; i < count; ++i) {
        int type = 0;
        if (!TarvosGetShmNmpTypeFromIndex(i, &type, &code)) {
            set_code(lpErrCode, MDADMN_ERR_NMP_INFO);
            return FALSE;
        }
        if (type == HD_TYPE) continue;
        PG_NMPINFO info;
        if (!JupGetNmpInfo(i, &info, &code)) {
            set_code(lpErrCode, MDADMN_ERR_NMP_INFO);
            return FALSE;
        }
        if (info.local_defined != 1) continue;
        int ok = 0;
        if (!TarvosGetShmTraceNmpOkStatusByIndex(i, &ok, &code)) {
            set_code(lpErrCode, MDADMN_ERR_AGT_PARTITION);
            return FALSE;
        }
        if (ok != 1) continue;
        int flag = 0;
        if (!JupGetNMPSyncFlag(i, &flag, &code)) {
            // Nothing of the peer or of the local CP is known: the configured switch alone
            // (synchronisation on when even that is unreadable).
            ADMN_LOG(MOXLOG_LEVEL_ERROR, "JupGetNMPSyncFlag(%d,%d), error<0x%x>", i, flag, code);
            flag = mdadmn_compose_sync_flag(configured_switch(info.mdalias, &code), 0, 0, 0);
        }
        if (!TarvosSetDriverNMPSyncFlag(kAllSyncBits, i, flag, 0, &code)) {
            ADMN_LOG(MOXLOG_LEVEL_ERROR, "TarvosSetDriverNMPSyncFlag(%d, 0x%x) error<0x%x>", i,
                     flag, code);
            set_code(lpErrCode, 0x27004E);
            return FALSE;
        }
        // Choosing the connection needs an answer about the peer's side, so a failure here is a
        // warning and the loop continues, while a sync flag the driver refuses ends the pass.
        if (!JupSetLocalDriverNmpMdc(i, &code))
            ADMN_LOG(MOXLOG_LEVEL_WARNING, "JupSetLocalDriverNmpMdc(%d, 0x%0x)error.", i, code);
    }
    set_code(lpErrCode, MDADMN_OK);
    return TRUE;
}

// Needs a valid nmpInfo, whose mdname names the local device. Callers get no error code, just
// FALSE with a log line for most failures.
BOOL JupOpenComPort(int index, PG_NMPINFO* nmpInfo) {
    MIRROR_STATUS ms{};
    if (const int rc = JupCommGetMirrorStatus(index, nmpInfo, &ms); rc != 0) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "get mirror status failed!, errno: %0x", rc);
        return FALSE;
    }
    // The low byte of the colour is this server's and the next byte the peer's; both must have the
    // green bit.
    if ((ms.color & MDADMN_GREEN) == 0 || (ms.color & (MDADMN_GREEN << 8)) == 0) return FALSE;
    PG_SERVERS_NAMES names{};
    int code = 0;
    if (!TarvosGetShmServerName(index, &names, &code)) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "get the both server name error ");
        return FALSE;
    }
    PortActionRequest req{};
    req.nmpindex = net(index);
    req.portflag = net(MDADMN_PORT_COM);
    req.actionflag = net(1);
    AGENT_RESULT res{};
    // The peer is asked first, so the local port is opened only after the peer's agent has
    // reported success.
    if (!JupCallAgent(names.svname[1], AGT_REQ_PORT_ACTION, &req, &res, sizeof req, sizeof res)) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, " communication error! ");
        return FALSE;
    }
    if (res.iStatus != MDADMN_OK) return FALSE;
    if (!TarvosOpenPort(nmpInfo->mdname, MDADMN_PORT_COM, &code)) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "check local active error! errno<%0x>", code);
        return FALSE;
    }
    return TRUE;
}

// Reads the evidence, sets the bitmap if needed and resets the CP last. If a step before that
// fails, the CP is untouched and still holds its abnormal mark for another try.
BOOL ForceRecovery(PG_NMPINFO* nmpInfo) {
    if (nmpInfo == nullptr) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "cppath is NULL");
        return FALSE;
    }
    const char* cppath = nmpInfo->nmp_sever_info.cppath;
    PG_CP_FLAG_INFO cp{};
    int code = 0;
    if (!TarvosGetFlagFromCP(cppath, PG_CP_ABNORMAL_SHUTDOWN_FLAG, &cp, &code)) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "get Cp<%s> flag error. error<%x>", cppath, code);
        return FALSE;
    }
    PG_NMP_TIME_INFO times{};
    if (!TarvosGetTimeFromDriver(nmpInfo->mdname, 15, &times, &code)) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "get driver time of <%s> error. error<%x>", nmpInfo->mdname,
                 code);
        return FALSE;
    }
    // Writes may have reached only this side: the next recovery copies the whole volume.
    if (cp.isAbnormalShutdown == 1 && times.lastupdateTime != 0 &&
        !TarvosSetBitmap(nmpInfo->mdname, &code)) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "set bitmap error. error<%x>", code);
        return FALSE;
    }
    // Drops everything read above. The fields selected by the mask are therefore written as zero,
    // apart from isInit where the mask covers it.
    cp = PG_CP_FLAG_INFO{};
    cp.isInit = 1;
    if (!TarvosSetFlagToCP(cppath, 0x86b, &cp, &code)) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "set Cp<%s> flag error. error<%x>", cppath, code);
        return FALSE;
    }
    return TRUE;
}

}  // extern "C"
