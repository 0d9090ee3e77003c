// The recovery record seen from outside the copy: the claim that makes a recovery of a
// mirror exclusive on both servers, the cancel (asked on any server, carried out on the
// source), the progress view and the wait. The copy process is the only writer of progress;
// everything here reads the record of the recovering server through the status judgement.
#include <arpa/inet.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "admn_log.h"
#include "admn_recover.h"
#include "cs_text.h"
#include "mdadmn.h"

namespace mdadmn {
namespace {

constexpr int kReqCancel = 8;
constexpr int kReqRecoveryShm = 9;
constexpr int kEventCancelled = 44;
constexpr int kEventCancelFailed = 45;
constexpr int kCancelPolls = 10;
constexpr unsigned kCancelPollSeconds = 3;
// The status word holds this server's flags in its low byte and the peer's same flags one byte
// higher, so a peer flag is the local one shifted left by 8.
constexpr int kPeerDown = MDADMN_ST_DOWN << 8;

// Replaces whatever code the shared memory call gave with MDADMN_ERR_SERVER_NAMES and keeps the
// original only in the log. On success lpErrorno is left alone, so the caller still has to set it.
bool read_names(int index, PG_SERVERS_NAMES* names, int* lpErrorno) {
    int code = 0;
    if (TarvosGetShmServerName(index, names, &code)) return true;
    ADMN_LOG(MOXLOG_LEVEL_ERROR, "TarvosGetShmServerName(%d) error,<0x%x>", index, code);
    set_code(lpErrorno, MDADMN_ERR_SERVER_NAMES);
    return false;
}

// Used both to raise the cancel request (1) and to withdraw it (0); JupRecoveryCancel then watches
// the same field to learn that the copy has ended.
bool set_cancel_flag(int index, int value) {
    PG_SHM_RECOVERY_INFO rec{};
    rec.cancle_status = value;
    int code = 0;
    return TarvosSetShmRecoveryInfo(index, 0x02, &rec, &code) != 0;
}

// Index, configuration record and the status of both servers.
bool mirror_state(const char* alias, int* index, MIRROR_STATUS* ms, int* lpErrorno) {
    // The steps depend on each other: the alias gives the index, the index gives the configuration
    // record, and both are needed to ask for the status. The first two report through lpErrorno
    // themselves, while the status call has only its return value, so its code is set here.
    if (!index_of(alias, index, lpErrorno)) return false;
    PG_NMPINFO info{};
    if (!JupGetNmpInfo(*index, &info, lpErrorno)) return false;
    if (JupCommGetMirrorStatus(*index, &info, ms) != 0) {
        set_code(lpErrorno, MDADMN_ERR_STATUS);
        return false;
    }
    return true;
}

// Copies by the size of the view's fields, so the fields of dir must be at least as long. The last
// byte is overwritten with a terminator in case a name fills its field. An empty dir ({}) clears
// both names.
void put_direction(DM_RECOVERY_INFO* info, const PG_RECOVERY_DIRECTION& dir) {
    std::memcpy(info->sourceServer, dir.sourceServer, sizeof info->sourceServer);
    std::memcpy(info->destServer, dir.destServer, sizeof info->destServer);
    info->sourceServer[sizeof info->sourceServer - 1] = '\0';
    info->destServer[sizeof info->destServer - 1] = '\0';
}

// The view's times keep the 32-bit peer's struct tm; only the clock fields are written.
void put_time(int32_t seconds, AGT_TM& out) {
    // Zeroed first because JupCaculateTime writes only hours, minutes and seconds.
    struct tm t {};
    JupCaculateTime(seconds, &t);
    out.tm_hour = t.tm_hour;
    out.tm_min = t.tm_min;
    out.tm_sec = t.tm_sec;
}

}  // namespace
}  // namespace mdadmn

using namespace mdadmn;

extern "C" {

// Claims the recovery in two checks and one write: the peer's record must be idle, then the local
// one, and only then is the local record marked. The peer's record is read but not written.
// Reading and marking are separate steps, so the caller must hold the mirror's command semaphore,
// as JupRecoveryCreateMirror does. On a FALSE return the caller must not reset the record, since
// it may belong to a recovery already running.
BOOL JupSetRecoveryShm(int indexOfNmp, int* lpErrorno) {
    PG_SERVERS_NAMES names{};
    if (!read_names(indexOfNmp, &names, lpErrorno)) return FALSE;
    AGENT_REQUEST_RECOVERY_SHM req{};
    req.indexOfNMP = to_net(indexOfNmp);
    AGENT_RESULT_RECOVERY_SHM res{};
    if (!JupCallAgent(names.svname[1], kReqRecoveryShm, &req, &res, sizeof req, sizeof res)) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR,
                 " server<%s> recovery mirror  communication error! errno<0x%x>", names.svname[1],
                 res.header.iStatus);
        set_code(lpErrorno, MDADMN_ERR_NO_COMM);
        return FALSE;
    }
    if (res.header.iStatus != MDADMN_OK) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "get shm recovery info from server<%s>error. error<0x%x>",
                 names.svname[1], res.header.iStatus);
        set_code(lpErrorno, res.header.iStatus);
        return FALSE;
    }
    // The peer's record travels in network byte order, unlike the local one read below, which is
    // compared as it is.
    if (ntohl(static_cast<uint32_t>(res.recoveryinfo.recovery_status)) != MDADMN_RCV_NONE) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "recovering in server<%s>.", names.svname[1]);
        set_code(lpErrorno, MDADMN_ERR_RCV_RUNNING);
        return FALSE;
    }
    PG_SHM_RECOVERY_INFO local{};
    int code = 0;
    if (!TarvosGetShmRecoveryInfo(indexOfNmp, &local, &code)) {
        set_code(lpErrorno, MDADMN_ERR_RECOVERY_SHM);
        return FALSE;
    }
    if (local.recovery_status != MDADMN_RCV_NONE) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "recovering in server<%s>.", names.svname[0]);
        set_code(lpErrorno, MDADMN_ERR_RCV_RUNNING);
        return FALSE;
    }
    local.recovery_status = MDADMN_RCV_PREPARING;
    // The starter's own pid stands in until the copy process exists; JupRecoveryCreateMirror then
    // overwrites it with the pid of the process that copies.
    local.recovery_pid = static_cast<int32_t>(getpid());
    if (!TarvosSetShmRecoveryInfo(indexOfNmp, 0x21, &local, &code)) {
        set_code(lpErrorno, MDADMN_ERR_RECOVERY_SHM);
        return FALSE;
    }
    ADMN_LOG(MOXLOG_LEVEL_INFO, "NMP_RECOVERY_STATUS_PREPARING, mirror-disk index: %d", indexOfNmp);
    set_code(lpErrorno, MDADMN_OK);
    return TRUE;
}

BOOL DmCancleBuildMirror(const char* mirroralias, int* lpErrorno) {
    ADMN_LOG(MOXLOG_LEVEL_INFO, "cancel recovery : %s", mirroralias ? mirroralias : "");
    // The body is a lambda so that every way out, early failures included, reaches the single
    // event below, which reports either the cancel or its failure.
    const BOOL ok = [&]() -> BOOL {
        int index = -1;
        MIRROR_STATUS ms{};
        if (!mirror_state(mirroralias, &index, &ms, lpErrorno)) return FALSE;
        // Tested before the recovering flag, so a mirror whose peer is down gets this code even if
        // a recovery is also flagged.
        if (ms.status & kPeerDown) {
            set_code(lpErrorno, MDADMN_ERR_RCV_PEER_DOWN);
            return FALSE;
        }
        if (!(ms.status & MDADMN_ST_RECOVERING)) {
            ADMN_LOG(MOXLOG_LEVEL_ERROR, "mirror status is  <%d>, mirror-disk: %s", ms.status,
                     mirroralias);
            set_code(lpErrorno, MDADMN_ERR_RCV_NONE);
            return FALSE;
        }
        PG_SERVERS_NAMES names{};
        if (!read_names(index, &names, lpErrorno)) return FALSE;
        // Direction 2 means the peer is the source, as in JupChkRecoveryDir; any other value
        // selects this server. The request goes through the agent in both cases, even when the
        // source is local.
        const char* source = ms.directory == 2 ? names.svname[1] : names.svname[0];
        AGENT_REQUEST_RECOVERY_CANCEL req{};
        req.indexOfNMP = to_net(index);
        AGENT_RESULT res{};
        if (!JupCallAgent(source, kReqCancel, &req, &res, sizeof req, sizeof res)) {
            ADMN_LOG(MOXLOG_LEVEL_ERROR,
                     " cancel mirror recovery from server<%s> communication error! "
                     "errno<0x%0x>, mirror-disk: %s",
                     source, res.iStatus, mirroralias);
            set_code(lpErrorno, MDADMN_ERR_NO_COMM);
            return FALSE;
        }
        if (res.iStatus != MDADMN_OK) {
            ADMN_LOG(MOXLOG_LEVEL_ERROR,
                     "cancel mirror recovery from server<%s> error! errno<0x%0x>, mirror-disk: %s",
                     source, res.iStatus, mirroralias);
            set_code(lpErrorno, res.iStatus);
            return FALSE;
        }
        set_code(lpErrorno, MDADMN_OK);
        return TRUE;
    }();
    DmAlertOutput(ok ? kEventCancelled : kEventCancelFailed, mirroralias);
    return ok;
}

// Order matters here: the flag is raised before the driver is told to cancel, because the copy's
// end is recognised by the flag going back to 0. Raised afterwards, it could miss a copy that had
// already ended and would then stay up with nobody to clear it.
BOOL JupRecoveryCancel(int indexOfNmp, int* lpErrorno) {
    if (!set_cancel_flag(indexOfNmp, 1)) {
        set_code(lpErrorno, MDADMN_ERR_RECOVERY_SHM);
        return FALSE;
    }
    // Takes the request back so that a failed cancel does not leave the flag standing. The
    // caller's code is reported only if that succeeds; otherwise the shared memory error replaces
    // it.
    auto withdraw = [&](int code) {
        set_code(lpErrorno, set_cancel_flag(indexOfNmp, 0) ? code : MDADMN_ERR_RECOVERY_SHM);
        return FALSE;
    };
    char path[16] = {};
    int code = 0;
    if (!TarvosGetShmNmpPath(0, indexOfNmp, path, &code)) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "TarvosGetShmNmpPath(nmp:%d, 0x%0x) error", indexOfNmp, code);
        return withdraw(MDADMN_ERR_RCV_NMP_PATH);
    }
    if (!TarvosRecoveryCancel(path, &code)) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "TarvosRecoveryCancel(nmp:%d, 0x%0x) error", indexOfNmp, code);
        return withdraw(MDADMN_ERR_RCV_CANCEL);
    }
    // The first read comes at once and the tenth after nine sleeps of 3 seconds, so the wait lasts
    // about 27 seconds before giving up. The flag is tested before the count, so a copy that ends
    // just before the tenth read still counts as cancelled.
    for (int poll = 1;; ++poll) {
        PG_SHM_RECOVERY_INFO rec{};
        if (!TarvosGetShmRecoveryInfo(indexOfNmp, &rec, &code)) {
            set_code(lpErrorno, MDADMN_ERR_RECOVERY_SHM);
            return FALSE;
        }
        // The copy clears the flag when it takes its error end (or died and was reset).
        if (rec.cancle_status == 0) break;
        if (poll == kCancelPolls) {
            ADMN_LOG(MOXLOG_LEVEL_ERROR, "cancel error<%0x>", MDADMN_ERR_RCV_CANCEL);
            return withdraw(MDADMN_ERR_RCV_CANCEL);
        }
        sleep(kCancelPollSeconds);
    }
    set_code(lpErrorno, MDADMN_OK);
    return TRUE;
}

// Splits a duration, not a time of day: 3725 seconds give 1:02:05, and 90000 give 25:00:00, since
// hours do not wrap at 24. Negative input counts as zero. The other fields of the struct are not
// touched, so the caller must initialise them.
void JupCaculateTime(time_t nTimeSeconds, struct tm* caculatedTime) {
    if (caculatedTime == nullptr) return;
    const long long s = nTimeSeconds > 0 ? static_cast<long long>(nTimeSeconds) : 0;
    caculatedTime->tm_hour = static_cast<int>(s / 3600);
    caculatedTime->tm_min = static_cast<int>(s % 3600 / 60);
    caculatedTime->tm_sec = static_cast<int>(s % 60);
}

// Server 1 is the source for direction 1 and the destination for direction 2; direction 0 means no
// recovery and empties both names. With an unknown direction the output is left as it was, so a
// caller that uses it regardless must clear it beforehand.
BOOL JupChkRecoveryDir(int directory, const char* serverName1, const char* serverName2,
                       PG_RECOVERY_DIRECTION* pgRecoveryDir, int* lpErrorno) {
    set_code(lpErrorno, MDADMN_OK);
    if (pgRecoveryDir == nullptr) {
        set_code(lpErrorno, MDADMN_ERR_NULL);
        return FALSE;
    }
    // Each name field must hold at least 256 bytes, and a null name is stored as an empty string.
    auto put = [](char* to, const char* from) { cs::copy_field(to, 256, from ? from : ""); };
    switch (directory) {
        case 0:
            put(pgRecoveryDir->sourceServer, "");
            put(pgRecoveryDir->destServer, "");
            return TRUE;
        case 1:
            put(pgRecoveryDir->sourceServer, serverName1);
            put(pgRecoveryDir->destServer, serverName2);
            return TRUE;
        case 2:
            put(pgRecoveryDir->sourceServer, serverName2);
            put(pgRecoveryDir->destServer, serverName1);
            return TRUE;
        default:
            set_code(lpErrorno, MDADMN_ERR_RCV_DIRECTION);
            return FALSE;
    }
}

// A mirror that is down or not recovering is still a successful view, with status 0 and empty
// server names. The percentage and the iterations are written only during a recovery, and the
// times only while it is copying, so callers should read them only in those states.
BOOL DmViewMirror(const char* mirroralias, DM_RECOVERY_INFO* info, int* lpErrorno) {
    ADMN_LOG(MOXLOG_LEVEL_INFO, "view recovery status: %s", mirroralias ? mirroralias : "");
    if (info == nullptr) {
        set_code(lpErrorno, MDADMN_ERR_NULL);
        return FALSE;
    }
    int index = -1;
    MIRROR_STATUS ms{};
    if (!mirror_state(mirroralias, &index, &ms, lpErrorno)) return FALSE;
    // Matches a recovery flagged by either server, so the progress can be viewed from both.
    const int recovering = MDADMN_ST_RECOVERING | MDADMN_ST_RECOVERING << 8;
    // Down on either side takes precedence over a recovering flag. If both sides are down, the log
    // names the peer.
    if (ms.status & (kPeerDown | MDADMN_ST_DOWN)) {
        ADMN_LOG(MOXLOG_LEVEL_INFO, "server<%s> mirror is down <%0x>, mirror-disk: %s",
                 (ms.status & kPeerDown) ? ms.remoteserver : ms.localsever, ms.status, mirroralias);
        info->status = 0;
        put_direction(info, {});
    } else if (ms.status & recovering) {
        // The others field doubles as a phase marker: -1 is preparing and -100 is finishing, both
        // shown with percent -1 because no figure exists yet or any more. Any other value is the
        // percentage itself, so 42 gives status copying and percent 42.
        if (ms.others == -1) {
            info->status = MDADMN_RCV_PREPARING;
            info->percent = -1;
        } else if (ms.others == -100) {
            info->status = MDADMN_RCV_FINISHING;
            info->percent = -1;
        } else {
            info->status = MDADMN_RCV_COPYING;
            info->percent = ms.others;
            put_time(ms.completed, info->used_time);
            put_time(ms.remaining, info->left_time);
        }
        PG_RECOVERY_DIRECTION dir{};
        const BOOL known =
            JupChkRecoveryDir(ms.directory, ms.localsever, ms.remoteserver, &dir, lpErrorno);
        // Done before the result is checked: with an unknown direction dir is still empty, so the
        // view gets blank names rather than leftovers from the caller.
        put_direction(info, dir);
        if (!known) {
            ADMN_LOG(MOXLOG_LEVEL_ERROR, "check recovery direction error<%0x>",
                     lpErrorno ? *lpErrorno : 0);
            return FALSE;
        }
        info->current_iteration = ms.current_iteration;
        info->total_iteration = ms.total_iteration;
    } else {
        ADMN_LOG(MOXLOG_LEVEL_INFO, "mirror status is  <%0x>, mirror-disk: %s", ms.status,
                 mirroralias);
        info->status = 0;
        put_direction(info, {});
    }
    ADMN_LOG(MOXLOG_LEVEL_INFO,
             "recovery status is <%0x>, sourceServer is <%s>,destServer is <%s>, mirror percent "
             "is <%d>, current iteration is <%d>, total iteration is <%d>, mirror-disk: %s",
             info->status, info->sourceServer, info->destServer, info->percent,
             info->current_iteration, info->total_iteration, mirroralias);
    set_code(lpErrorno, MDADMN_OK);
    return TRUE;
}

// Returns 0 when the mirror ended healthy, -1 on an error, -2 when the recovery did not complete
// (a side down, not both green, or cancelled here), and -3 when the time ran out without a cancel.
// The code in lpErrorno does not decide the outcome: -2 and -3 can come with MDADMN_OK, and 0 can
// come with a non-zero code.
int DmRecoveryWait(const char* mirroralias, const char* timeout, const char* rcancel,
                   int* lpErrorno) {
    ADMN_LOG(MOXLOG_LEVEL_INFO, " Started to wait for recovery:%s", mirroralias ? mirroralias : "");
    const int result = [&]() -> int {
        int index = -1;
        PG_NMPINFO info{};
        int code = 0;
        if (!index_of(mirroralias, &index, &code) || !JupGetNmpInfo(index, &info, &code)) {
            // The lookup's own code is dropped, so an unknown alias and an unreadable
            // configuration give the same error.
            set_code(lpErrorno, 0x27000D);
            return -1;
        }
        const time_t start = time(nullptr);
        bool ended_once = false;
        for (;;) {
            MIRROR_STATUS ms{};
            if (JupCommGetMirrorStatus(index, &info, &ms) != 0) {
                ADMN_LOG(MOXLOG_LEVEL_ERROR, "JupCommGetMirrorStatus(%d..) failed.", index);
                set_code(lpErrorno, MDADMN_ERR_STATUS);
                return -1;
            }
            // The colour word is packed like the status: this server in the low byte, the peer in
            // the next. For example, 0x0201 gives local 1 and peer 2.
            const int local = ms.color & 0xff, peer = (ms.color >> 8) & 0xff;
            if (ms.color == 0) {
                ADMN_LOG(MOXLOG_LEVEL_ERROR, "NMP%d both have no magic world.", index);
                set_code(lpErrorno, 0x260017);
                return -1;
            }
            if (local == MDADMN_BLACK) {
                ADMN_LOG(MOXLOG_LEVEL_ERROR, "NMP%d local has no magic world.", index);
                set_code(lpErrorno, 0x260018);
                return -1;
            }
            if (peer == MDADMN_BLACK) {
                ADMN_LOG(MOXLOG_LEVEL_ERROR, "NMP%d remote has no magic world.", index);
                set_code(lpErrorno, 0x260019);
                return -1;
            }
            if (peer == MDADMN_GRAY) {
                ADMN_LOG(MOXLOG_LEVEL_ERROR, "server<%s> mirror is down <%0x>, mirror-disk: %s",
                         ms.remoteserver, ms.status, mirroralias);
                set_code(lpErrorno, 0x260023);
                // With the peer down, a green local side still counts as success, although the
                // code above is set; otherwise the result is -2.
                return local == MDADMN_GREEN ? 0 : -2;
            }
            if (local == MDADMN_GRAY) {
                ADMN_LOG(MOXLOG_LEVEL_ERROR, "server<%s> mirror is down <%0x>, mirror-disk: %s",
                         ms.localsever, ms.status, mirroralias);
                set_code(lpErrorno, 0x260024);
                return -2;
            }
            if (!(ms.status & (MDADMN_ST_RECOVERING | MDADMN_ST_RECOVERING << 8))) {
                // The sides are read one after the other, the peer's first: its flags may be
                // from before the copy's last step while this side already shows the copy
                // ended. Only a read made wholly after the end is judged.
                if (!ended_once && ms.color != (MDADMN_GREEN | MDADMN_GREEN << 8)) {
                    ended_once = true;
                    continue;
                }
                ADMN_LOG(MOXLOG_LEVEL_INFO, "mirror status is  <%0x>, mirror-disk: %s", ms.status,
                         mirroralias);
                set_code(lpErrorno, MDADMN_OK);
                return ms.color == (MDADMN_GREEN | MDADMN_GREEN << 8) ? 0 : -2;
            }
            // The two ended reads must be consecutive, so seeing the recovery flag again starts
            // the count afresh.
            ended_once = false;
            // Reached only while the recovery is still running, so one that finishes right at the
            // deadline is judged by its result and not as a timeout. A null timeout waits without
            // limit. Text that is not a number converts to 0 and expires on this first check,
            // while "60" expires on the first read at least 60 seconds after the start.
            if (timeout != nullptr && time(nullptr) >= start + std::atoi(timeout)) {
                set_code(lpErrorno, MDADMN_OK);
                // Only the presence of rcancel matters; its text is not read. Without it the
                // recovery keeps running after this returns.
                if (rcancel == nullptr) return -3;
                // This call replaces the MDADMN_OK set above with its own outcome, so a failed
                // cancel returns -1 together with the reason for it.
                if (DmCancleBuildMirror(mirroralias, lpErrorno)) {
                    ADMN_LOG(MOXLOG_LEVEL_INFO, "DmCancleBuildMirror(%s..) ok.", mirroralias);
                    return -2;
                }
                ADMN_LOG(MOXLOG_LEVEL_ERROR, "DmCancleBuildMirror(%s..) failed.", mirroralias);
                return -1;
            }
            sleep(1);
        }
    }();
    ADMN_LOG(MOXLOG_LEVEL_INFO, "Exit<%d>,errorCode<0x%0x> ", result, lpErrorno ? *lpErrorno : 0);
    return result;
}

}  // extern "C"
