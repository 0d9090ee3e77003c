// The status of one mirror on both servers: each server's agent is asked for its CP flags,
// driver times and recovery state (the remote first), an unreachable or failing agent
// becomes a GRAY side, and the words come from the recovery state or the judgement. The
// judgement may correct the local CP flags and is kept in the trace segment.
#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <span>

#include "admn_log.h"
#include "mdadmn.h"
#include "mdfunc_ioctl.h"
#include "mdfunc_shm.h"

#include "cs_text.h"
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
    const int l_down = l.iSrvStatus == MDADMN_SRV_DOWN, r_down = r.iSrvStatus == MDADMN_SRV_DOWN;
    if (!lok && !rok) {
        if (l_down && r_down)
            ADMN_LOG(MOXLOG_LEVEL_TRACE, "server<%s> and server<%s> are both down!", ln, rn);
        else if (l_down)
            ADMN_LOG(MOXLOG_LEVEL_TRACE, " server<%s> is down, server<%s> is unknown!", ln, rn);
        else if (r_down)
            ADMN_LOG(MOXLOG_LEVEL_TRACE, "server<%s> is unknown, server<%s> is down!", ln, rn);
        else
            ADMN_LOG(MOXLOG_LEVEL_TRACE, "server<%s> and server<%s> are both unknown!", ln, rn);
    } else if (!lok) {
        if (l_down)
            ADMN_LOG(MOXLOG_LEVEL_TRACE, "server<%s> is down, server<%s> is ok!", ln, rn);
        else
            ADMN_LOG(MOXLOG_LEVEL_TRACE, "server<%s> is unknown, server<%s> is ok!", ln, rn);
    } else if (r_down) {
        ADMN_LOG(MOXLOG_LEVEL_TRACE, "server<%s> is ok, server<%s> is down!", ln, rn);
    } else {
        ADMN_LOG(MOXLOG_LEVEL_TRACE, "server<%s> is ok, server<%s> is unknown!", ln, rn);
    }
}

// A side whose driver holds writes (the agent's driver status carries bit 2 beside its 1)
// is not in step with its peer, whatever the flags say: its writers wait until the peer
// answers again or is known stale. Shown as the abnormal status; the colours stay the
// flags' judgement, which the activation and the recovery act on.
constexpr int32_t kDriverHolds = 2;

void show_held(MIRROR_STATUS* ms) {
    auto held = [](int32_t driver) { return driver > 0 && (driver & kDriverHolds) != 0; };
    const int shifts[2] = {0, 8};
    const int32_t drivers[2] = {ms->localDriverStatus, ms->remoteDriverStatus};
    for (int side = 0; side < 2; ++side) {
        const int shift = shifts[side];
        if (held(drivers[side]) && ((ms->status >> shift) & 0xff) == MDADMN_ST_NORMAL)
            ms->status = (ms->status & ~(0xff << shift)) | (MDADMN_ST_ABNORMAL << shift);
    }
}

bool defined_here(const char* alias) {
    int defined = 0, code = 0;
    if (!JupNmpLocalDefined(alias, &defined, &code)) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "Check md<%s> localdefined error! errno<%0x>", alias, code);
        return false;
    }
    return defined != 0;
}

// What a mirror disk's judgement leaves in the local CP: a side that is not active beside
// an active peer is marked as not shut down cleanly, so that it never comes back as the
// side with the latest data; under the both-down option the side judged to hold the
// latest data loses its abnormal-shutdown marks. Best effort: a failed write is logged.
void correct_local_cp(const PG_NMPINFO& nmp, MIRROR_STATUS* ms) {
    const char* cppath = nmp.nmp_sever_info.cppath;
    PG_CP_FLAG_INFO& l = ms->localcp;
    int code = 0;
    if (l.isActive == 0 && ms->remotecp.isActive == 1) {
        if (l.shutdownFlag != 0) return;
        PG_CP_FLAG_INFO out = l;
        out.shutdownFlag = 1;
        if (!TarvosSetFlagToCP(cppath, PG_CP_SHUTDOWN_FLAG, &out, &code))
            ADMN_LOG(MOXLOG_LEVEL_ERROR, "TarvosSetFlagToCP(%s, 0x%x) error<0x%x>", cppath,
                     PG_CP_SHUTDOWN_FLAG, code);
        return;
    }
    if ((ms->color & 0xff) != MDADMN_GREEN || ((ms->color >> 8) & 0xff) != MDADMN_RED) return;
    int both_down = 0, standby = 0;
    if (!TarvosGetUlvaneConf(&both_down, &standby, &code)) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "TarvosGetUlvaneConf (%d,0x%x)", 0, code);
        return;
    }
    if (both_down != 1 || l.shutdownFlag != 1 || l.isAbnormalShutdown != 1) return;
    l.shutdownFlag = 0;
    l.isAbnormalShutdown = 0;
    const int mask = PG_CP_SHUTDOWN_FLAG | PG_CP_ABNORMAL_SHUTDOWN_FLAG;
    if (!TarvosSetFlagToCP(cppath, mask, &l, &code))
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "TarvosSetFlagToCP(%s, 0x%x) error<0x%x>", cppath, mask, code);
}

// The words of the last judgement in the trace segment, where readers of the mirror's
// state on this server find them without asking the agents.
void store_colour(const PG_NMPINFO& nmp, const MIRROR_STATUS& ms) {
    if (!defined_here(nmp.mdalias)) return;
    int code = 0;
    const BOOL ok = TarvosSetColor(nmp.mdname, ms.status, ms.color, &code);
    ADMN_LOG(ok ? MOXLOG_LEVEL_TRACE : MOXLOG_LEVEL_ERROR,
             "TarvosSetColor(%s, 0x%x, 0x%x) result<%d> errno<0x%x>", nmp.mdname, ms.status,
             ms.color, ok, code);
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
        if (local->iSrvStatus == MDADMN_SRV_OK && remote->iSrvStatus == MDADMN_SRV_OK &&
            defined_here(info.mdalias)) {
            int err = 0;  // best effort: logged by the correction itself
            JupCommSetFlagAFStatusJudge(info.nmp_sever_info.cppath, info.mdname, ms, &err);
        }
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
    cs::copy_field(ms->localsever, names.svname[0]);
    cs::copy_field(ms->remoteserver, names.svname[1]);
    int type = 0;
    if (!TarvosGetShmNmpTypeFromIndex(index, &type, &code)) return MDADMN_ERR_NMP_TYPE;

    PG_SRV_STATUS_NMP_INFO local{}, remote{};
    if (!ask(ms->remoteserver, index, &remote, &ms->remoteDriverStatus) ||
        !ask(ms->localsever, index, &local, &ms->localDriverStatus))
        return MDADMN_ERR_CUR_SRV_CHANGING;

    if (type == HD_TYPE) {
        int err = 0;
        if (!JupCommJudgeMirrorStatus(index, &local, &remote, ms, &err)) {
            ADMN_LOG(MOXLOG_LEVEL_ERROR, "JupCommJudgeMirrorStatus(%d, .., %x) ", index, err);
            return err;
        }
        store_colour(*nmpInfo, *ms);
        return err;
    }
    copy_sides(local, remote, ms);
    if ((local.info.recoveryinfo.recovery_status | remote.info.recoveryinfo.recovery_status) != 0) {
        if (!recovery_words(local, remote, ms)) return MDADMN_ERR_RECOVERY_STATE;
    } else {
        ms->status = ms->color = 0;
        ms->others = -1;
        ms->directory = 0;
        reach_words(MD_TYPE, local, remote, ms);
        if (defined_here(nmpInfo->mdalias)) correct_local_cp(*nmpInfo, ms);
        show_held(ms);
    }
    store_colour(*nmpInfo, *ms);
    return 0;
}

}  // extern "C"
