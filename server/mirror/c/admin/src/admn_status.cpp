// The status of one mirror on both servers: each server's agent is asked for its CP flags,
// driver times and recovery state (the remote first), an unreachable or failing agent
// becomes a GRAY side, and the words come from the recovery state or the judgement.
#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <span>

#include "admn_log.h"
#include "mdadmn.h"

namespace mdadmn {
namespace {

// The fields of a side that could not be asked.
void blank_side(PG_SRV_STATUS_NMP_INFO* s) {
    PG_CP_FLAG_INFO& cp = s->info.cpInfo;
    cp.isInit = cp.isDirty = cp.isActive = cp.isAbnormalShutdown = -1;
    cp.isDiffEnable = cp.isDiskError = cp.shutdownFlag = cp.randomFlag = -1;
    cp.mountFlag = cp.isIsolate = -1;
    std::memset(cp.magicWord, 0, sizeof(cp.magicWord));
    s->info.timeInfo = PG_NMP_TIME_INFO{};
    s->info.recoveryinfo = PG_SHM_RECOVERY_INFO{};
    s->info.recoveryinfo.current_iteration = -1;
    s->info.recoveryinfo.total_iteration = -1;
}

// Asks one server's agent; false only for the codes that end the whole status call.
bool ask(const char* server, int index, PG_SRV_STATUS_NMP_INFO* side, int* driver) {
    AGENT_REQUEST_NMP_FLAG_INFO req{};
    req.indexOfNMP = static_cast<int32_t>(htonl(static_cast<uint32_t>(index)));
    AGENT_RESULT_NMP_FLAG_INFO res{};
    *driver = -1;
    if (!JupCallAgent(server, AGT_REQ_GET_MIRROR_STATUS_INFO, &req, &res, sizeof(req),
                      sizeof(res))) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "Communication to server<%s> error", server);
        side->iSrvStatus = MDADMN_SRV_DOWN;
        blank_side(side);
        return true;
    }
    if (res.header.iStatus != MDADMN_OK) {
        const int32_t st = res.header.iStatus;
        if (st == 0x270079 || st == AGT_ERR_NOT_CUR_SRV || st == AGT_ERR_CUR_SRV_CHANGING)
            return false;
        side->iSrvStatus = MDADMN_SRV_UNKNOWN;
        blank_side(side);
        return true;
    }
    // The header is in host order already; the body is converted by its field table.
    const AGENT_RESULT head = res.header;
    agt::convert(*agt::find_record("AGENT_RESULT_NMP_FLAG_INFO"),
                 std::span<uint8_t>(reinterpret_cast<uint8_t*>(&res), sizeof(res)), agt::Dir::ntoh);
    res.header = head;
    side->iSrvStatus = MDADMN_SRV_OK;
    side->info.cpInfo = res.cpInfo;
    side->info.cpInfo.magicWord[sizeof(side->info.cpInfo.magicWord) - 1] = '\0';
    side->info.timeInfo = res.timeInfo;
    side->info.recoveryinfo = res.recoveryinfo;
    side->info.currenttime = res.currenttime;
    *driver = res.driverstatus;
    return true;
}

void copy_sides(const PG_SRV_STATUS_NMP_INFO& l, const PG_SRV_STATUS_NMP_INFO& r,
                MIRROR_STATUS* ms) {
    ms->localcp = l.info.cpInfo;
    ms->localtime = l.info.timeInfo;
    ms->remotecp = r.info.cpInfo;
    ms->remotetime = r.info.timeInfo;
}

// The words during a recovery; false for states that make no sense together.
bool recovery_words(const PG_SRV_STATUS_NMP_INFO& l, const PG_SRV_STATUS_NMP_INFO& r,
                    MIRROR_STATUS* ms) {
    const int ls = l.info.recoveryinfo.recovery_status;
    const int rs = r.info.recoveryinfo.recovery_status;
    const int c = ls | rs;
    if (c < 1 || c > 3) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "Oops! Recovery Status = %d,remote status = %d", ls, rs);
        return false;
    }
    ms->status = ms->color = 0x0202;
    ms->directory = ls == c ? 1 : 2;
    const PG_SINGLE_SERVER_NMP_INFO& from = ls == c ? l.info : r.info;
    const PG_SHM_RECOVERY_INFO& rec = from.recoveryinfo;
    ms->current_iteration = rec.current_iteration;
    ms->total_iteration = rec.total_iteration;
    if (c == 1) {
        ms->others = -1;
    } else if (c == 3) {
        ms->others = -100;
    } else {
        ms->others = JupCommCalculatePercent(rec.recovery_current, rec.recovery_total);
        const int32_t t = std::max(from.currenttime, rec.starttime);
        ms->completed = t - rec.starttime;
        if (ms->others == 0) {
            ms->remaining = -1;
        } else {
            const long double done = ms->completed;
            ms->remaining = static_cast<int32_t>(done * (100.0L / ms->others) - done);
        }
    }
    return true;
}

// The words by the reachability of both sides; the pair judgement when both answered.
void reach_words(int type, const PG_SRV_STATUS_NMP_INFO& l, const PG_SRV_STATUS_NMP_INFO& r,
                 MIRROR_STATUS* ms) {
    int ls = 0, lc = 0, rs = 0, rc = 0;
    if (l.iSrvStatus == MDADMN_SRV_OK)
        JupCommGet1ServerStatus(&l.info.cpInfo, &l.info.timeInfo, &ls, &lc);
    if (r.iSrvStatus == MDADMN_SRV_OK)
        JupCommGet1ServerStatus(&r.info.cpInfo, &r.info.timeInfo, &rs, &rc);
    // Code of a side that is not ok: down 4, unknown 16; its colour GRAY.
    auto gone = [](int reach) {
        return reach == MDADMN_SRV_DOWN ? MDADMN_ST_DOWN : MDADMN_ST_UNKNOWN;
    };
    const char* ln = ms->localsever;
    const char* rn = ms->remoteserver;
    const bool lok = l.iSrvStatus == MDADMN_SRV_OK;
    const bool rok = r.iSrvStatus == MDADMN_SRV_OK;
    if (lok && rok) {
        ADMN_LOG(MOXLOG_LEVEL_TRACE, "server<%s> and server<%s> are both ok!", ln, rn);
        int others = 0;
        JupCommGet2ServerStatus(type, &l.info.cpInfo, &l.info.timeInfo, &r.info.cpInfo,
                                &r.info.timeInfo, &ms->status, &ms->color, &others);
        ms->others = others;
        return;
    }
    const int lstat = lok ? ls : gone(l.iSrvStatus);
    const int lcol = lok ? lc : MDADMN_GRAY;
    const int rstat = rok ? rs : gone(r.iSrvStatus);
    const int rcol = rok ? rc : MDADMN_GRAY;
    ms->status = rstat << 8 | lstat;
    ms->color = rcol << 8 | lcol;
    ADMN_LOG(MOXLOG_LEVEL_TRACE, "server<%s> reach %d, server<%s> reach %d", ln, l.iSrvStatus, rn,
             r.iSrvStatus);
}

}  // namespace
}  // namespace mdadmn

using namespace mdadmn;

extern "C" {

BOOL JupCommJudgeMirrorStatus(int index, PG_SRV_STATUS_NMP_INFO* local,
                              PG_SRV_STATUS_NMP_INFO* remote, MIRROR_STATUS* ms, int* lpErrCode) {
    if (local == nullptr || remote == nullptr || ms == nullptr) {
        set_code(lpErrCode, MDADMN_ERR_NULL);
        return FALSE;
    }
    PG_NMPINFO info{};
    int code = 0;
    if (!JupGetNmpInfo(index, &info, &code)) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "JupGetNmpInfo(%d,...) error<%0x>", index, code);
        set_code(lpErrCode, code);
        return FALSE;
    }
    copy_sides(*local, *remote, ms);
    if ((local->info.recoveryinfo.recovery_status | remote->info.recoveryinfo.recovery_status) !=
        0) {
        if (!recovery_words(*local, *remote, ms)) {
            set_code(lpErrCode, MDADMN_ERR_RECOVERY_STATE);
            return FALSE;
        }
    } else {
        ms->status = ms->color = 0;
        ms->others = 0;
        ms->directory = 0;
        reach_words(HD_TYPE, *local, *remote, ms);
    }
    set_code(lpErrCode, 0);
    return TRUE;
}

int JupCommGetMirrorStatus(int index, PG_NMPINFO* nmpInfo, MIRROR_STATUS* ms) {
    if (index < 0) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "parameter indexOfNMP < 0");
        return MDADMN_ERR_NULL;
    }
    if (nmpInfo == nullptr) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "parameter lpNmpInfo is NULL");
        return MDADMN_ERR_NULL;
    }
    if (ms == nullptr) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "parameter lpMirrorStatus is NULL");
        return MDADMN_ERR_NULL;
    }
    PG_SERVERS_NAMES names{};
    int code = 0;
    if (!TarvosGetShmServerName(index, &names, &code)) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "get nmp<%d> both server name error! errno<%0x>", index, code);
        return MDADMN_ERR_SERVER_NAMES;
    }
    std::snprintf(ms->localsever, sizeof(ms->localsever), "%s", names.svname[0]);
    std::snprintf(ms->remoteserver, sizeof(ms->remoteserver), "%s", names.svname[1]);
    int type = 0;
    if (!TarvosGetShmNmpTypeFromIndex(index, &type, &code)) return MDADMN_ERR_NMP_TYPE;

    PG_SRV_STATUS_NMP_INFO local{}, remote{};
    if (!ask(ms->remoteserver, index, &remote, &ms->remoteDriverStatus) ||
        !ask(ms->localsever, index, &local, &ms->localDriverStatus))
        return MDADMN_ERR_CUR_SRV_CHANGING;

    if (type == HD_TYPE) {
        int err = 0;
        if (!JupCommJudgeMirrorStatus(index, &local, &remote, ms, &err))
            ADMN_LOG(MOXLOG_LEVEL_ERROR, "JupCommJudgeMirrorStatus(%d, .., %x) ", index, err);
        return err;
    }
    // The corrections of the local CP flags after a judgement and the colour store in the
    // trace segment wait for the function library's CP writer and colour store.
    copy_sides(local, remote, ms);
    if ((local.info.recoveryinfo.recovery_status | remote.info.recoveryinfo.recovery_status) != 0)
        return recovery_words(local, remote, ms) ? 0 : MDADMN_ERR_RECOVERY_STATE;
    ms->status = ms->color = 0;
    ms->others = -1;
    ms->directory = 0;
    reach_words(MD_TYPE, local, remote, ms);
    return 0;
}

}  // extern "C"
