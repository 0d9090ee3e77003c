// The normal activation: the peer is asked whether it owns the mirror, the local side must
// hold the latest data (or the mirror is constructed here for the first time), then the
// ownership goes into both CPs, the N/W ports open on both sides, the I/O port opens, the DP
// becomes writable and the file system is mounted. A failure unwinds what was done, in reverse
// order.
#include <arpa/inet.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "admn_active.h"
#include "admn_log.h"
#include "fstop_mark.h"

namespace mdadmn {
namespace {

enum class ActUndo { none, flags, remote, port };

std::atomic<bool> g_refuse_unstopped{false};

// The control daemon's mark that the forced stop of `server` failed: a silent server may
// then still be running with the mirror active, and activating here would make two
// writers whose data no copy can join again.
bool forced_stop_failed(const char* server) {
    char* inst = nullptr;
    int code = 0;
    if (!TarvosGetMOXInstallPath(&inst, &code) || inst == nullptr) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "TarvosGetMOXInstallPath() failed. error<0x%x>", code);
        return false;
    }
    const std::string mark = mox::fstop_failed_mark(inst, server);
    std::free(inst);
    return access(mark.c_str(), F_OK) == 0;
}

struct Activation {
    int type;
    int index;
    PG_NMPINFO& nmp;
    int error = MDADMN_OK;
    bool mounted = false;

    const char* alias() const { return nmp.mdalias; }
    const char* cppath() const { return nmp.nmp_sever_info.cppath; }

    bool fail(int code, const char* reason) {
        error = code;
        ADMN_EVENT(kEventActive, reason, alias());
        return false;
    }

    // U1 to U3 from the step named.
    void undo(ActUndo from, PeerFlags& peer) {
        int code = 0;
        if (from == ActUndo::port) {
            ADMN_LOG(MOXLOG_LEVEL_INFO, "ErrExitClosePort");
            // Left mounted on a read-only device with its port closed, the file system would
            // lose every later write.
            if (mounted && !JupUmountAction(&nmp, &code))
                ADMN_LOG(MOXLOG_LEVEL_ERROR, "umount error <0x%0x>", code);
            PG_DP_INFO dp = dp_of(nmp);
            JupRoset(&dp, 1, &code);
            if (!TarvosClosePort(nmp.mdname, kIoPort, &code))
                ADMN_LOG(MOXLOG_LEVEL_ERROR, "close local driver port error! errno<0x%x>", code);
        }
        if (from == ActUndo::port || from == ActUndo::remote) {
            ADMN_LOG(MOXLOG_LEVEL_INFO, "ErrExitRemoteFlag");
            peer.cp.shutdownFlag = 0;
            int status = 0;
            peer.send(PG_CP_SHUTDOWN_FLAG, true, &status);
        }
        ADMN_LOG(MOXLOG_LEVEL_INFO, "ErrExitRestoreFlag");
        PG_CP_FLAG_INFO cp{};
        set_local_flags(cppath(), PG_CP_ACTIVE_FLAG | PG_CP_SHUTDOWN_FLAG | PG_CP_MOUNT_FLAG, cp);
    }

    static constexpr const char* kSemGet = "command sem get error. errno<%d>,msg <%s>";
    static constexpr const char* kSemOp = "semop error. errno<%d>,msg <%s>";
    void lock_failed(bool) { fail(MDADMN_ERR_SEM, ""); }

    bool run();
};

bool Activation::run() {
    int code = 0;
    PG_CP_FLAG_INFO local{};
    if (!TarvosGetFlagFromCP(cppath(), PG_CP_ACTIVE_FLAG, &local, &code)) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "get mirror info error! errno<%0x>", code);
        return fail(MDADMN_ERR_CP_FLAG_READ, "");
    }
    if (local.isActive != 0) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "local mirror disk is already active! active flag <%d>",
                 local.isActive);
        return fail(MDADMN_ERR_ALREADY_ACTIVE, "The local server is already active.");
    }
    PG_SERVERS_NAMES names{};
    if (!TarvosGetShmServerName(index, &names, &code)) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "get Nmp info shm error! errno<%0x>", code);
        error = MDADMN_ERR_SERVER_NAMES;
        return false;
    }
    const char* remote = names.svname[1];

    int active = 0;
    if (!mdadmn_peer_active(index, remote, &active, &code) && code == MDADMN_ERR_NO_COMM) {
        // The peer is down or its agent unreachable: it cannot be using the mirror, unless
        // it was lost without being stopped.
        error = MDADMN_ERR_NO_COMM;
        ADMN_LOG(MOXLOG_LEVEL_WARNING, "check remote active error! errno<%0x>", error);
        if (g_refuse_unstopped && forced_stop_failed(remote)) {
            ADMN_LOG(MOXLOG_LEVEL_ERROR,
                     "the forced stop of %s failed and its agent does not answer: it may still "
                     "write to %s",
                     remote, alias());
            return fail(MDADMN_ERR_PEER_NOT_STOPPED,
                        "The forced stop of the remote server failed; it may still be active. "
                        "Activate it by command once the remote server is stopped.");
        }
    } else if (code != MDADMN_OK) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, " remote active execute error! errno<%0x>", code);
        return fail(code, "Communication to the remote server failed.");
    } else if (active == MDADMN_ACTIVE || active == MDADMN_ACTIVATING) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "remote mirror disk is already active! errno<%0x>",
                 MDADMN_ERR_ALREADY_ACTIVE);
        return fail(MDADMN_ERR_ALREADY_ACTIVE, "The remote server is active.");
    }

    DM_NMP_SIZE sizes{};
    const int size_cmp = JupGetBothServerNmpSize(index, &sizes, &code);
    if (size_cmp == -1 && code != MDADMN_ERR_REMOTE_SIZE) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "get nmp size of nmp <%d> error, errorcode <%x>", index, code);
        return fail(code, "");
    }

    MIRROR_STATUS ms{};
    if (const int rc = JupCommGetMirrorStatus(index, &nmp, &ms); rc != 0) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "get mirror status failed!, errno: %0x", rc);
        return fail(MDADMN_ERR_STATUS, "");
    }
    const int color = ms.color;
    if (color & (MDADMN_YELLOW | MDADMN_YELLOW << 8)) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "Failed to active mirror disk.%s",
                 "The recovery is in progress.");
        return fail(MDADMN_ERR_RECOVERING, "The recovery is in progress.");
    }
    ADMN_LOG(MOXLOG_LEVEL_INFO, "mirror status word: %0x", ms.status);
    ADMN_LOG(MOXLOG_LEVEL_INFO, "mirror color word: %0x", color);
    ADMN_LOG(MOXLOG_LEVEL_INFO, "mirror others word: %0x", ms.others);

    const bool latest = (color & (MDADMN_GREEN | MDADMN_ORANGE)) != 0;
    bool construct = false;
    if (ms.status & (MDADMN_ST_DOWN << 8)) {
        if ((color & MDADMN_RED) && ms.localcp.isInit == 0) {
            construct = true;
        } else if (!latest) {
            ADMN_LOG(MOXLOG_LEVEL_ERROR, "local mirror status is not green!<0x%0x>", color);
            return fail(MDADMN_ERR_NOT_LATEST, "The local server doesn't have the latest data.");
        }
    } else if (ms.localcp.isInit != 0 || ms.remotecp.isInit != 0) {
        if (!latest) {
            ADMN_LOG(MOXLOG_LEVEL_ERROR, "local mirror status is not green!<%d>, mirror-disk: %s",
                     color, alias());
            return fail(MDADMN_ERR_NOT_LATEST, "The local server doesn't have the latest data.");
        }
    } else if (size_cmp == 2) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "local NMP size is bigger, can not active");
        return fail(MDADMN_ERR_LOCAL_BIGGER,
                    "NMP size of the local server is greater than that of the remote server.");
    } else {
        construct = true;
    }

    if (construct) {
        int first = 1;
        if (!TarvosGetFirstRecoveryConf(alias(), &first, &code)) {
            ADMN_LOG(MOXLOG_LEVEL_WARNING, "get first recovery flag error");
            first = 1;
        }
        if (first == 1)
            ADMN_LOG(MOXLOG_LEVEL_INFO, "making local server to GREEN for first recovery start");
        if (!ForceRecovery(&nmp)) {
            ADMN_LOG(MOXLOG_LEVEL_ERROR, "local disk force recovery error");
            error = MDADMN_ERR_FIRST_CONSTRUCT;
            ADMN_EVENT(kEventConstruct, "", alias());
            return false;
        }
        if (first == 1)
            ADMN_LOG(MOXLOG_LEVEL_INFO,
                     "making local server to GREEN for first recovery was successful");
    }

    PeerFlags peer(index, remote);
    const bool both_green = (color & MDADMN_GREEN) && (color & MDADMN_GREEN << 8);
    const bool both_orange = (color & MDADMN_ORANGE) && (color & MDADMN_ORANGE << 8);
    if (both_green || both_orange) {
        if (size_cmp == 2) {
            ADMN_LOG(MOXLOG_LEVEL_ERROR, "local NMP size is bigger, can not active");
            return fail(MDADMN_ERR_LOCAL_BIGGER,
                        "NMP size of the local server is greater than that of the remote server.");
        }
        if (size_cmp == 1) {
            ADMN_EVENT(kEventSmaller, alias());
            peer.cp.isDirty = 1;
            int status = 0;
            switch (peer.send(PG_CP_DIRTY_FLAG, false, &status)) {
                case Reply::unreachable:
                    ADMN_LOG(MOXLOG_LEVEL_ERROR,
                             "set remote's dirty flag to 1  communication error! errno<%0x>",
                             MDADMN_ERR_NO_COMM);
                    return fail(MDADMN_ERR_NO_COMM, "Communication to the remote server failed.");
                case Reply::failing:
                    ADMN_LOG(MOXLOG_LEVEL_ERROR, "set remote's dirtyflag to 1  error! errno<%0x>",
                             status);
                    return fail(status, "Communication to the remote server failed.");
                case Reply::ok:
                    break;
            }
        }
    }

    int local_mask = 0;
    int peer_mask = 0;
    if (color & MDADMN_ORANGE) {
        local.isAbnormalShutdown = 0;
        local_mask |= PG_CP_ABNORMAL_SHUTDOWN_FLAG;
        if (color & MDADMN_ORANGE << 8) {
            peer_mask |= PG_CP_DIRTY_FLAG | PG_CP_ABNORMAL_SHUTDOWN_FLAG;
            peer.cp.isDirty = 1;
            peer.cp.isAbnormalShutdown = 0;
        }
    }
    local_mask |= PG_CP_ACTIVE_FLAG | PG_CP_SHUTDOWN_FLAG;
    local.isActive = MDADMN_ACTIVATING;
    local.shutdownFlag = 1;
    if (!set_local_flags(cppath(), local_mask, local)) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "set flag to cp error!");
        return fail(MDADMN_ERR_CP_FLAG_WRITE, "");
    }

    peer_mask |= PG_CP_SHUTDOWN_FLAG;
    peer.cp.shutdownFlag = 1;
    int status = 0;
    switch (peer.send(peer_mask, true, &status)) {
        case Reply::unreachable:
            error = MDADMN_ERR_NO_COMM;
            ADMN_LOG(MOXLOG_LEVEL_WARNING,
                     "set remote<%s> shutdown to 1  communication error! errno<%0x>", remote,
                     error);
            break;
        case Reply::failing:
            ADMN_LOG(MOXLOG_LEVEL_ERROR,
                     "set remote's activeflag and abnormalshutdown to 1  error! errno<%0x>",
                     status);
            fail(status, "Communication to the remote server failed.");
            undo(ActUndo::flags, peer);
            return false;
        case Reply::ok:
            break;
    }

    // Both N/W ports open before the first write: the file-system check and the mount write
    // at once, and a write that finds the port still closed (the drivers' heartbeat opens it
    // only in its second round after a start) is written here alone and breaks the mirror,
    // while the standby, which never learns of it, still judges itself up to date. Only a
    // pair that is GREEN on both sides opens them: asking a lost peer's agent once more
    // would only add its connect time-outs to the failover.
    // A peer the node manager has declared down is closed off in the driver before the
    // first write: left open, the driver only learns of the loss when the file-system
    // check's first write has waited out its connection time-out to a server that is gone,
    // and then breaks the mirror just the same, so the writes would end up marked for the
    // recovery in either case.
    if (both_green) {
        ADMN_LOG(MOXLOG_LEVEL_INFO, "JupOpenComPort return: %d", JupOpenComPort(index, &nmp));
    } else if (declared_down(remote)) {
        if (TarvosClosePort(nmp.mdname, MDADMN_PORT_COM, &code))
            ADMN_LOG(MOXLOG_LEVEL_INFO, "remote<%s> is down: local N/W port closed", remote);
        else
            ADMN_LOG(MOXLOG_LEVEL_WARNING, "close local N/W port error! errno<0x%x>", code);
    }

    if (!TarvosOpenPort(nmp.mdname, kIoPort, &code)) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "check local active error! errno<%0x>", code);
        fail(MDADMN_ERR_PORT, "Failed to open I/O port.");
        undo(ActUndo::remote, peer);
        return false;
    }

    PG_DP_INFO dp = dp_of(nmp);
    if (!JupRoset(&dp, 0, &code)) {
        fail(code, "Failed to set writable mode for data partition.");
        undo(ActUndo::port, peer);
        return false;
    }

    PG_CP_FLAG_INFO flags{};
    if (type == MDADMN_ACT_MOUNT) {
        ADMN_LOG(MOXLOG_LEVEL_INFO, "active type: mount");
        if (!JupMountAction(&nmp, &code)) {
            ADMN_LOG(MOXLOG_LEVEL_ERROR, "mount error! errno<%0x>", code);
            fail(code, "Mount operation failed.");
            undo(ActUndo::port, peer);
            return false;
        }
        mounted = true;
        flags.mountFlag = 1;
    } else {
        ADMN_LOG(MOXLOG_LEVEL_INFO, "active type: nomount");
    }
    if (!set_local_flags(cppath(), PG_CP_MOUNT_FLAG, flags)) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "set mount flag to cp error!");
        fail(MDADMN_ERR_CP_FLAG_WRITE, "");
        undo(ActUndo::port, peer);
        return false;
    }

    flags.isActive = MDADMN_ACTIVE;
    if (!set_local_flags(cppath(), PG_CP_ACTIVE_FLAG, flags)) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "active success!, but set active flag to 1 error");
        error = MDADMN_ERR_CP_FLAG_WRITE;
        undo(ActUndo::port, peer);
        return false;
    }
    ADMN_LOG(MOXLOG_LEVEL_INFO, "Active mirror disk success : <%s>", alias());
    error = MDADMN_OK;
    return true;
}

}  // namespace
}  // namespace mdadmn

using namespace mdadmn;

extern "C" void DmRefuseUnstoppedPeer(void) {
    g_refuse_unstopped = true;
}

extern "C" BOOL JupActiveMirrorOperation(int activeType, int indexOfNmp, PG_NMPINFO* pgNmpInfo,
                                         int* lpErrorno) {
    ADMN_LOG(MOXLOG_LEVEL_TRACE, "Enter");
    if (pgNmpInfo == nullptr) {
        set_code(lpErrorno, MDADMN_ERR_NULL);
        return FALSE;
    }
    Activation act{activeType, indexOfNmp, *pgNmpInfo};
    const SkipDownPeers skip;
    return run_locked(indexOfNmp, act, true, lpErrorno);
}
