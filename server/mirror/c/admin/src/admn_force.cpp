// The forced activation: a constructed mirror whose local side does not hold the latest
// data (RED) is made usable here anyway. Both drivers learn that this side is forced
// active, the peer is marked dirty when it may hold newer data, the local CP is marked
// dirty, and the file system is mounted (read-only for option 5) or not at all (6).
#include <cstring>

#include "admn_active.h"
#include "admn_log.h"

namespace mdadmn {
namespace {

enum class ForceUndo { flags, force_flag, port };

struct ForceActivation {
    int type;
    int index;
    PG_NMPINFO& nmp;
    int error = MDADMN_OK;
    bool force_flag = false;
    bool mounted = false;
    PG_SERVERS_NAMES names{};

    const char* alias() const { return nmp.mdalias; }
    const char* cppath() const { return nmp.nmp_sever_info.cppath; }

    bool fail(int code, const char* reason) {
        error = code;
        ADMN_EVENT(kEventForce, reason, alias());
        return false;
    }

    // F1 to F3 from the step named.
    bool undo(ForceUndo from) {
        int code = 0;
        if (from == ForceUndo::port) {
            ADMN_LOG(MOXLOG_LEVEL_INFO, "ErrExitClosePort");
            // The port closes under the file system: it must not stay mounted.
            if (mounted && !JupUmountAction(&nmp, &code))
                ADMN_LOG(MOXLOG_LEVEL_ERROR, "umount error <0x%0x>", code);
            if (!TarvosClosePort(nmp.mdname, kIoPort, &code))
                ADMN_LOG(MOXLOG_LEVEL_ERROR, "close local driver port error! errno<0x%x>", code);
        }
        if (from != ForceUndo::flags && force_flag) {
            PG_SERVERS_NAMES clear{};
            if (!DmSetNMPSyncFlag(kForceActiveBit, alias(), 0, &clear, &code))
                ADMN_LOG(MOXLOG_LEVEL_WARNING,
                         "DmSetNMPForceActiveFlag(%s, BIT_CLR, ...) errno. errno<0x%0x>", alias(),
                         code);
        }
        ADMN_LOG(MOXLOG_LEVEL_INFO, "ErrExitRestoreFlag");
        PG_CP_FLAG_INFO cp{};
        set_local_flags(cppath(), PG_CP_ACTIVE_FLAG | PG_CP_SHUTDOWN_FLAG | PG_CP_MOUNT_FLAG, cp);
        return false;
    }

    static constexpr const char* kSemGet = "command sem get error. errno<%d>,msg <%s>";
    static constexpr const char* kSemOp = "semop error. errno<%d>,msg <%s>";
    // The semaphore set missing is this operation's failure; a failed take is reported
    // like a failed activation.
    void lock_failed(bool get) {
        if (get) {
            fail(MDADMN_ERR_SEM, "");
        } else {
            error = MDADMN_ERR_SEM;
            ADMN_EVENT(kEventActive, "", alias());
        }
    }

    bool run();
};

bool ForceActivation::run() {
    int code = 0;
    MIRROR_STATUS ms{};
    if (const int rc = JupCommGetMirrorStatus(index, &nmp, &ms); rc != 0) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "get mirror status failed!, errno: %0x", rc);
        return fail(MDADMN_ERR_STATUS, "");
    }
    if (!(ms.color & MDADMN_RED) || ms.localcp.isInit != 1 || ms.localcp.isActive != 0) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "Failed to active mirror disk.%s",
                 "The local server is not in a state to be activated by force.");
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "color<0x%x> init<%d> active<%d>", ms.color, ms.localcp.isInit,
                 ms.localcp.isActive);
        return fail(MDADMN_ERR_FORCE_REFUSED, "");
    }
    PG_CP_FLAG_INFO local{};
    local.isActive = MDADMN_ACTIVATING;
    local.shutdownFlag = 1;
    if (!set_local_flags(cppath(), PG_CP_ACTIVE_FLAG | PG_CP_SHUTDOWN_FLAG, local)) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "set flag to cp error!");
        return fail(MDADMN_ERR_CP_FLAG_WRITE, "");
    }

    if (DmSetNMPSyncFlag(kForceActiveBit, alias(), 1, &names, &code)) {
        force_flag = true;
    } else if (code == 0x27004A || code == 0x27004D) {
        fail(code, "");
        return undo(ForceUndo::flags);
    } else {
        error = code;
        ADMN_LOG(MOXLOG_LEVEL_WARNING, "the force-active flag is not set on both servers<0x%x>",
                 code);
    }
    if (names.svname[1][0] == '\0' && !TarvosGetShmServerName(index, &names, &code))
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "TarvosGetShmServerName (%d) error, errno<0x%x>", index, code);

    if (!TarvosOpenPort(nmp.mdname, kIoPort, &code)) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "%s open port  error! errno<%0x>", nmp.mdname, code);
        fail(MDADMN_ERR_PORT, "Failed to open I/O port.");
        return undo(ForceUndo::force_flag);
    }

    if (type == MDADMN_ACT_FORCE_RO &&
        !mdadmn_force_ro_options(nmp.option, static_cast<int>(sizeof nmp.option))) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "mount option too long for ro <%s>", nmp.option);
        fail(MDADMN_ERR_NULL, "Mount operation failed.");
        return undo(ForceUndo::port);
    }

    if (type == MDADMN_ACT_FORCE || type == MDADMN_ACT_FORCE_RO) {
        const char* remote = names.svname[1];
        ADMN_LOG(MOXLOG_LEVEL_INFO, "server name<%s>", remote);
        if ((ms.color & MDADMN_RED << 8) && ms.localtime.lastupdateTime != 0 &&
            ms.remotecp.isInit == 1 && ms.remotecp.isDirty != 1) {
            PeerFlags peer(index, remote);
            peer.cp.isDirty = 1;
            peer.cp.isAbnormalShutdown = 0;
            int status = 0;
            switch (peer.send(PG_CP_DIRTY_FLAG | PG_CP_ABNORMAL_SHUTDOWN_FLAG, false, &status)) {
                case Reply::unreachable:
                    ADMN_LOG(MOXLOG_LEVEL_ERROR,
                             "set server<%s>'s dirty flag to 1  communication error! errno<%0x>",
                             remote, MDADMN_ERR_NO_COMM);
                    fail(MDADMN_ERR_NO_COMM, "");
                    return undo(ForceUndo::port);
                case Reply::failing:
                    ADMN_LOG(MOXLOG_LEVEL_ERROR,
                             "set server <%s>'s dirtyflag to 1  error! errno<%0x>", remote, status);
                    fail(status, "");
                    return undo(ForceUndo::port);
                case Reply::ok:
                    break;
            }
        }
        ADMN_LOG(MOXLOG_LEVEL_INFO, "force active type: mount");
        PG_CP_FLAG_INFO dirty{};
        dirty.isDirty = 1;
        if (!set_local_flags(cppath(), PG_CP_DIRTY_FLAG, dirty)) {
            ADMN_LOG(MOXLOG_LEVEL_ERROR, "set dirty flag to cp error!");
            fail(MDADMN_ERR_CP_FLAG_WRITE, "");
            return undo(ForceUndo::port);
        }
        if (!JupMountAction(&nmp, &code)) {
            ADMN_LOG(MOXLOG_LEVEL_ERROR, "mount error! errno<%0x>", code);
            fail(code, "Mount operation failed.");
            return undo(ForceUndo::port);
        }
        mounted = true;
        PG_CP_FLAG_INFO m{};
        m.isDirty = 1;
        m.mountFlag = 1;
        if (!set_local_flags(
                cppath(), PG_CP_DIRTY_FLAG | PG_CP_ABNORMAL_SHUTDOWN_FLAG | PG_CP_MOUNT_FLAG, m)) {
            ADMN_LOG(MOXLOG_LEVEL_ERROR, "set mount flag to cp error!");
            fail(MDADMN_ERR_CP_FLAG_WRITE, "");
            return undo(ForceUndo::port);
        }
    } else {
        PG_CP_FLAG_INFO m{};
        if (!set_local_flags(cppath(), PG_CP_MOUNT_FLAG, m)) {
            ADMN_LOG(MOXLOG_LEVEL_ERROR, "set mount flag to cp error!");
            fail(MDADMN_ERR_CP_FLAG_WRITE, "");
            return undo(ForceUndo::port);
        }
    }

    PG_CP_FLAG_INFO active{};
    active.isActive = MDADMN_FORCE_ACTIVE;
    if (!set_local_flags(cppath(), PG_CP_ACTIVE_FLAG, active)) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "force active success!, but set active flag to 1 error");
        fail(MDADMN_ERR_CP_FLAG_WRITE, "");
        return undo(ForceUndo::port);
    }
    ADMN_LOG(MOXLOG_LEVEL_INFO, "Force Active mirror disk success : <%s>", alias());
    ADMN_EVENT(kEventForced, alias());
    error = MDADMN_OK;
    return true;
}

}  // namespace
}  // namespace mdadmn

using namespace mdadmn;

extern "C" BOOL JupForceActiveMirrorOperation(int activeType, int indexOfNmp, PG_NMPINFO* pgNmpInfo,
                                              int* lpErrorno) {
    ADMN_LOG(MOXLOG_LEVEL_TRACE, "Enter");
    if (pgNmpInfo == nullptr) {
        set_code(lpErrorno, MDADMN_ERR_NULL);
        return FALSE;
    }
    ForceActivation act{activeType, indexOfNmp, *pgNmpInfo};
    const SkipDownPeers skip;
    return run_locked(indexOfNmp, act, true, lpErrorno);
}
