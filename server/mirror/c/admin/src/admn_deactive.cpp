// The deactivation: the file system is unmounted, the I/O port closed, queued writes are
// let drain to the peer, the DP becomes read-only and the ownership is cleared from both
// CPs. A failure after the unmount puts the mirror back into use (redo).
#include <cstring>
#include <ctime>

#include "admn_active.h"
#include "admn_log.h"

namespace mdadmn {
namespace {

struct Deactivation {
    int index;
    PG_NMPINFO& nmp;
    int error = MDADMN_OK;
    bool unmounted = false;

    const char* alias() const { return nmp.mdalias; }
    const char* cppath() const { return nmp.nmp_sever_info.cppath; }

    bool fail(int code, const char* reason) {
        error = code;
        ADMN_EVENT(kEventDeactive, reason, alias());
        return false;
    }

    // Back into use as far as it goes; the failure stays the result. The port opens and
    // the DP becomes writable first: the check and the mount read through the port.
    bool redo() {
        int code = 0;
        TarvosOpenPort(nmp.mdname, kIoPort, &code);
        PG_DP_INFO dp = dp_of(nmp);
        JupRoset(&dp, 0, &code);
        // Only what this deactivation took away is put back: a mirror activated without
        // a mount is not mounted now.
        if (unmounted) JupMountAction(&nmp, &code);
        return false;
    }

    static constexpr const char* kSemGet = "command sem get error. errno<%d>, msg<%s>";
    static constexpr const char* kSemOp = "semop error. errno<%d>, msg<%s>.";
    void lock_failed(bool) { fail(MDADMN_ERR_SEM, ""); }

    bool run();
};

bool Deactivation::run() {
    ADMN_LOG(MOXLOG_LEVEL_TRACE, "semget success");
    int code = 0;
    MIRROR_STATUS ms{};
    if (const int rc = JupCommGetMirrorStatus(index, &nmp, &ms); rc != 0) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "get mirror status failed!, errno: %0x", rc);
        return fail(MDADMN_ERR_STATUS, "");
    }
    const int color = ms.color;
    const bool blue = !(color & (MDADMN_YELLOW | MDADMN_YELLOW << 8)) &&
                      (color & (MDADMN_BLUE | MDADMN_BLUE << 8));
    PG_SERVERS_NAMES names{};
    if (!TarvosGetShmServerName(index, &names, &code)) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "TarvosGetShmServerName (%d) error, errno<0x%x>", index, code);
        return fail(MDADMN_ERR_SERVER_NAMES, "");
    }
    const int active = ms.localcp.isActive;
    const bool forced = active == MDADMN_FORCE_ACTIVE;
    // Only a finished activation is undone; an interrupted one (2) or an unreadable flag
    // is not.
    if (active != MDADMN_ACTIVE && !forced) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "no mount!");
        return fail(MDADMN_ERR_NOT_ACTIVE, "The mirror disk has already been deactivated.");
    }

    if (ms.localcp.mountFlag == 1) {
        const PG_NMP_TIME_INFO before = ms.localtime;
        const time_t start = time(nullptr);
        if (!JupUmountAction(&nmp, &code)) {
            ADMN_LOG(MOXLOG_LEVEL_ERROR, "umount error <0x%0x>", code);
            return fail(code, "Umount operation failed.");
        }
        unmounted = true;
        const int seconds = static_cast<int>(time(nullptr) - start);
        if (!TarvosSetUmountTimeToCP(cppath(), seconds, &code))
            ADMN_LOG(MOXLOG_LEVEL_WARNING,
                     "TarvosSetUmountTimeToCP() failed, but ignore.(error: %x)", code);
        if (forced) {
            // Writes of a forced activation are not updates the peer missed: the driver's
            // last-update time goes back to what it was.
            PG_NMP_TIME_INFO now{};
            if (!TarvosGetTimeFromDriver(nmp.mdname, PG_IOCTL_LASTUPDATE_TIME, &now, &code) ||
                (before.lastupdateTime == 0 && now.lastupdateTime != 0 &&
                 !TarvosSetTimeToDriver(nmp.mdname, PG_IOCTL_LASTUPDATE_TIME, &before, &code))) {
                ADMN_LOG(MOXLOG_LEVEL_ERROR,
                         "TarvosGetTimeFromDriver(%s,PG_IOCTL_LASTUPDATE_TIME,...) failed. "
                         "error<0x%x>",
                         nmp.mdname, code);
                error = code;
                ADMN_EVENT(kEventForce, "", alias());
                return redo();
            }
        }
        PG_CP_FLAG_INFO m{};
        if (!set_local_flags(cppath(), PG_CP_MOUNT_FLAG, m)) {
            ADMN_LOG(MOXLOG_LEVEL_ERROR, "set mount flag to cp error!errorCode<0x%x>",
                     MDADMN_ERR_CP_FLAG_WRITE);
            fail(MDADMN_ERR_CP_FLAG_WRITE, "");
            return redo();
        }
    }

    if (!TarvosClosePort(nmp.mdname, kIoPort, &code)) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "close local driver port error! errno<0x%x>", code);
        fail(MDADMN_ERR_PORT, "");
        return redo();
    }

    int mode = 0;
    if (!TarvosGetDriverNMPSyncModeFlag(nmp.mdname, &mode, &code)) {
        ADMN_LOG(MOXLOG_LEVEL_WARNING,
                 "TarvosGetDriverNMPSyncModeFlag(%s,%x) failed! sync mode is set to <ASYNC>",
                 nmp.mdname, code);
        mode = 0;
    }
    if (mode == 0) {
        // Writes queued towards a peer the node manager has declared down will never be
        // answered: with the N/W port closed the driver marks them in the bitmap at once
        // instead of holding the stop up for its ACK1 time-out.
        if (declared_down(names.svname[1])) {
            if (TarvosClosePort(nmp.mdname, MDADMN_PORT_COM, &code))
                ADMN_LOG(MOXLOG_LEVEL_INFO, "remote<%s> is down: local N/W port closed",
                         names.svname[1]);
            else
                ADMN_LOG(MOXLOG_LEVEL_WARNING, "close local N/W port error! errno<0x%x>", code);
        }
        ADMN_LOG(MOXLOG_LEVEL_INFO, "Waitting for NMP queue Empty");
        if (!TarvosWaitNmpSendQueueEmpty(nmp.mdname, &code)) {
            ADMN_LOG(MOXLOG_LEVEL_ERROR, "TarvosWaitNmpSendQueueEmpty(%s,...) failed! errno<0x%x>",
                     nmp.mdname, code);
            fail(MDADMN_ERR_SEND_QUEUE, "");
            return redo();
        }
    }

    PG_DP_INFO dp = dp_of(nmp);
    if (!JupRoset(&dp, 1, &code)) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "Roset RO error! errno<0x%0x>", code);
        fail(code, "");
        return redo();
    }

    PG_CP_FLAG_INFO cp{};
    int mask = PG_CP_ACTIVE_FLAG;
    PeerFlags peer(index, names.svname[1]);
    const int peer_active = ms.remotecp.isActive;
    if (blue) {
        // Nothing of the peer changes.
    } else if (!forced) {
        if (peer_active != MDADMN_FORCE_ACTIVE) {
            int status = 0;
            switch (peer.send(PG_CP_SHUTDOWN_FLAG, false, &status)) {
                case Reply::unreachable:
                    error = MDADMN_ERR_NO_COMM;
                    ADMN_LOG(MOXLOG_LEVEL_WARNING,
                             "communication error!failed to set remote's activeflag and "
                             "abnormalshutdown to 0! errno<%0x>",
                             error);
                    break;
                case Reply::failing:
                    error = status;
                    ADMN_LOG(
                        MOXLOG_LEVEL_ERROR,
                        "failed to set remote's activeflag and abnormalshutdown to 0! errno<%0x>",
                        status);
                    ADMN_EVENT(kEventDeactive, "", alias());
                    break;
                case Reply::ok:
                    break;
            }
            mask |= PG_CP_SHUTDOWN_FLAG;
        }
        // The peer forced active keeps the mirror in use: this side's shutdown flag stays.
    } else if (peer_active != MDADMN_ACTIVE) {
        mask |= PG_CP_SHUTDOWN_FLAG;
    }
    if (!set_local_flags(cppath(), mask, cp)) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "set flag to cp error!");
        fail(MDADMN_ERR_CP_FLAG_WRITE, "");
        if (!blue) {
            peer.cp.shutdownFlag = 1;
            int status = 0;
            peer.send(PG_CP_SHUTDOWN_FLAG, false, &status);
        }
        return redo();
    }
    if (forced && !blue) {
        PG_SERVERS_NAMES clear{};
        if (!DmSetNMPSyncFlag(kForceActiveBit, alias(), 0, &clear, &code))
            ADMN_LOG(MOXLOG_LEVEL_WARNING,
                     "DmSetNMPForceActiveFlag(%s, BIT_CLR, ...) errno. errno<0x%0x>", alias(),
                     code);
    }
    ADMN_LOG(MOXLOG_LEVEL_INFO, "Deactive mirror disk success <%s>", alias());
    error = MDADMN_OK;
    return true;
}

}  // namespace
}  // namespace mdadmn

using namespace mdadmn;

extern "C" BOOL JupDeactiveMirrorOperation(int indexOfNmp, PG_NMPINFO* lpPgNmpInfo,
                                           int* lpErrorno) {
    ADMN_LOG(MOXLOG_LEVEL_TRACE, "Enter");
    if (lpPgNmpInfo == nullptr) {
        set_code(lpErrorno, MDADMN_ERR_NULL);
        return FALSE;
    }
    Deactivation d{indexOfNmp, *lpPgNmpInfo};
    // A peer already declared down is not asked: each ask costs the connector's time-out,
    // and its answers are done without as for any lost peer.
    const SkipDownPeers skip;
    return run_locked(indexOfNmp, d, false, lpErrorno);
}
