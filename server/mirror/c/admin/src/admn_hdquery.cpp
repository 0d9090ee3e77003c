// Which servers a command on a hybrid disk must talk to: the current server of each of its
// groups, confirmed (and elected where a group has none) through the election; and making
// the local server current for a command that acts here; and one server's whole view of
// a hybrid disk (request 57).
#include <arpa/inet.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "admn_list.h"
#include "admn_log.h"
#include "mdadmn.h"

#include "cs_text.h"
using mdadmn::set_code;

extern "C" {

// A TRUE result lets the command go on. A disk of MD_TYPE passes at once and names stays as the
// caller gave it, so it must not be read in that case; for other types names is cleared first and
// then filled by the confirmation.
BOOL DmNormalConfirmCurrent(int actionFlag, const char* alias, PG_SERVERS_NAMES* names,
                            int* lpErrCode) {
    int type = 0, code = 0;
    if (alias == nullptr || names == nullptr ||
        !TarvosGetShmNmpTypeFromAlias(alias, &type, &code)) {
        set_code(lpErrCode, code == MDFUNC_ERR_ALIAS_UNKNOWN ? MDADMN_ERR_ALIAS_UNKNOWN : 0x23000e);
        return FALSE;
    }
    if (type == MD_TYPE) {
        set_code(lpErrCode, MDADMN_OK);
        return TRUE;
    }
    std::memset(names, 0, sizeof *names);
    if (!HdConfirmBothCurSrv(alias, names, &code)) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "HdConfirmBothCurSrv(%s).error(0x%0x).", alias, code);
        // These four codes are answers about the state of the disk and are merged into
        // MDADMN_HD_NOT_CURRENT; whatever else failed becomes MDADMN_ERR_HD_INTERNAL.
        // DmSetLocalToCurSrv hands the same four codes on unchanged.
        const bool refused = code == MDADMN_HD_RECOVERING || code == MDADMN_HD_ACTIVE_HERE ||
                             code == MDADMN_HD_ACTIVE_THERE || code == MDADMN_HD_FORCED;
        set_code(lpErrCode, refused ? MDADMN_HD_NOT_CURRENT : MDADMN_ERR_HD_INTERNAL);
        return FALSE;
    }
    // The confirmation can return TRUE and still report a change under way through code, so its
    // return value alone is not enough to let the command pass.
    if (code == MDADMN_HD_CHANGING) {
        set_code(lpErrCode, MDADMN_HD_CHANGING);
        return FALSE;
    }
    // One named group is enough to go on; the command is refused here when both names are empty.
    if (names->svname[0][0] == '\0' && names->svname[1][0] == '\0') {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "both group down!hdalias<%s>", alias);
        set_code(lpErrCode, 0x270072);
        return FALSE;
    }
    // With actionFlag 1 this host itself must be a current server, and an empty name for the other
    // group is accepted. With other values a missing name is looked up by alias instead: names of
    // "a" and "" trigger the lookup, "a" and "b" skip it.
    if (actionFlag == 1) {
        int index = -1;
        if (!TarvosGetNmpindexFromNmpalias(alias, &index, &code)) {
            set_code(lpErrCode, 0x23000e);
            return FALSE;
        }
        if (!HdIsMySrvCurSrv(index, &code)) {
            ADMN_LOG(MOXLOG_LEVEL_ERROR, "The localhost is not %s's current server.errno(0x%0x)",
                     alias, code);
            set_code(lpErrCode, MDADMN_HD_NOT_CURRENT);
            return FALSE;
        }
    } else if ((names->svname[0][0] == '\0' || names->svname[1][0] == '\0') &&
               !TarvosGetShmSrvNameFromAlias(alias, names, &code)) {
        set_code(lpErrCode, 0x23000e);
        return FALSE;
    }
    set_code(lpErrCode, MDADMN_OK);
    return TRUE;
}

// Once the list has been fetched the result is TRUE, even if no disk in it could be confirmed. A
// caller has to look at the current server names in each entry, not at the return value, to see
// which groups are up.
BOOL DmGetHdNmpList(HDLIST_INFO** list, int* lpErrCode) {
    if (!mdadmn::sized_list(list, TarvosGetShmHDNmpList, "TarvosGetShmHDNmpList", lpErrCode))
        return FALSE;
    // A group whose current server cannot be confirmed shows none; the list goes on.
    HDLIST_INFO* hds = *list;
    for (int i = 0; i < hds->hd_count; ++i) {
        HD_BOTH_SVG_SRVNAME_INFO& e = hds->pg_hd_info[i];
        // Declared inside the loop so that both names start empty for each disk; otherwise a group
        // without a current server could show the name found for the disk before it.
        PG_SERVERS_NAMES names{};
        int code = 0;
        if (!HdConfirmBothCurSrv(e.hdalias, &names, &code)) {
            ADMN_LOG(MOXLOG_LEVEL_ERROR, "HdConfirmBothCurSrv(%s).error(0x%0x).", e.hdalias, code);
            // Whatever a failed confirmation left in names is dropped, so the copy below does not
            // show an unconfirmed server.
            names = PG_SERVERS_NAMES{};
        }
        for (int g = 0; g < 2; ++g) {
            char* to = e.pg_group_info[g].cur_srv_name;
            const size_t room = sizeof e.pg_group_info[g].cur_srv_name;
            std::memcpy(to, names.svname[g], strnlen(names.svname[g], room - 1));
        }
        if (names.svname[0][0] == '\0' && names.svname[1][0] == '\0')
            ADMN_LOG(MOXLOG_LEVEL_ERROR, "HdConfirmBothCurSrv error! both group down!hdalias<%s>",
                     e.hdalias);
    }
    set_code(lpErrCode, MDADMN_OK);
    return TRUE;
}

BOOL DmSetLocalToCurSrv(const char* alias, int* lpErrCode) {
    PG_SERVERS_NAMES names{};
    int code = 0;
    // The local host name goes into slot 0 before the confirmation, whereas the two functions
    // above hand over empty names. That filled slot is what tells HdConfirmBothCurSrv which server
    // is wanted, so the order matters. The names that come back are not used.
    if (!JupGetHostName(names.svname[0], &code)) {
        set_code(lpErrCode, code);
        return FALSE;
    }
    if (!HdConfirmBothCurSrv(alias, &names, &code)) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "HdConfirmBothCurSrv(%s).errno<0x%0x>", alias ? alias : "",
                 code);
        // These five codes reach the caller as they are, so it can say why the switch was refused.
        // Other codes are replaced by MDADMN_HD_START_FAILED.
        const bool passed = code == MDADMN_ERR_HD_INTERNAL || code == MDADMN_HD_RECOVERING ||
                            code == MDADMN_HD_ACTIVE_HERE || code == MDADMN_HD_ACTIVE_THERE ||
                            code == MDADMN_HD_FORCED;
        set_code(lpErrCode, passed ? code : MDADMN_HD_START_FAILED);
        return FALSE;
    }
    set_code(lpErrCode, MDADMN_OK);
    return TRUE;
}

}  // extern "C"

namespace {

// Reads one big-endian 32-bit word at a byte offset; the bytes 00 00 00 05 give 5 and ff ff ff ff
// give -1. The memcpy avoids an unaligned read. There is no bounds check, so at + 4 must not
// exceed the length of the buffer.
int32_t word(const uint8_t* res, size_t at) {
    uint32_t w = 0;
    std::memcpy(&w, res + at, sizeof w);
    return static_cast<int32_t>(ntohl(w));
}

// What a server that could not be asked, or answered an error, is shown as.
void unknown_detail(PG_SINGLE_SERVER_NMP_INFO* d) {
    // The flags get -1 rather than 0, because 0 is a value a server could really have answered.
    PG_CP_FLAG_INFO& cp = d->cpInfo;
    for (int32_t* f :
         {&cp.isInit, &cp.isDirty, &cp.isActive, &cp.isAbnormalShutdown, &cp.isDiffEnable,
          &cp.isDiskError, &cp.shutdownFlag, &cp.randomFlag, &cp.mountFlag, &cp.isIsolate})
        *f = -1;
    std::memset(cp.magicWord, 0, sizeof cp.magicWord);
    d->timeInfo = {};
    d->recoveryinfo.recovery_status = 0;
    d->recoveryinfo.current_iteration = d->recoveryinfo.total_iteration = -1;
    d->nmp_detail_info.sync_mode = d->nmp_detail_info.sync_switch = -1;
    // Sizes are marked by all bits set, since a size of 0 could be mistaken for an answer.
    // JupGetHdCurDetail copies these markers straight into its result.
    d->nmp_detail_info.devices_size = d->nmp_detail_info.nmp_size = ~MR_DEV_SIZE{0};
}

}  // namespace

extern "C" {

BOOL JupCommGetSingleSrvDetail(int nmpIndex, const char* serverName, int* statusFlag,
                               PG_SINGLE_SERVER_NMP_INFO* info) {
    // With a null argument nothing is written, not even statusFlag. Otherwise statusFlag ends as 0
    // for a good answer, 1 when the agent could not be reached and 2 when it answered with an
    // error; the last two both return FALSE.
    if (serverName == nullptr || statusFlag == nullptr || info == nullptr) return FALSE;
    *statusFlag = 0;
    AGENT_REQUEST_NMP_INDEX req{};
    req.indexOfNMP = static_cast<int32_t>(htonl(static_cast<uint32_t>(nmpIndex)));
    // The answer is taken apart by byte offset, so the length and the offsets below must change
    // together with what the agent sends. The words run without a gap from 108 up to the two sizes
    // at 168 and 176, and currenttime at 184 ends exactly at 188.
    uint8_t res[188] = {};
    if (!JupCallAgent(serverName, 57, &req, res, sizeof req, sizeof res)) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "JupCallAgent communicate error servername<%s>,", serverName);
        *statusFlag = 1;
    } else if (reinterpret_cast<const AGENT_RESULT*>(res)->iStatus != MDADMN_OK) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "JupCallAgent get info error. servername<%s>,", serverName);
        *statusFlag = 2;
    }
    if (*statusFlag != 0) {
        unknown_detail(info);
        return FALSE;
    }
    PG_CP_FLAG_INFO& cp = info->cpInfo;
    int32_t* flags[] = {&cp.isInit,       &cp.isDirty,     &cp.isActive,     &cp.isAbnormalShutdown,
                        &cp.isDiffEnable, &cp.isDiskError, &cp.shutdownFlag, &cp.randomFlag};
    // Eight words in the order of the array, from offset 8 to offset 36; reordering the array
    // would put values into the wrong flags.
    for (size_t i = 0; i < std::size(flags); ++i) *flags[i] = word(res, 8 + 4 * i);
    std::memcpy(cp.magicWord, res + 40, sizeof cp.magicWord);
    // The text comes from another machine and may fill the whole field, so the last byte is forced
    // to zero.
    cp.magicWord[sizeof cp.magicWord - 1] = '\0';
    cp.mountFlag = word(res, 108);
    cp.isIsolate = word(res, 112);
    info->timeInfo = {word(res, 116), word(res, 120), word(res, 124)};
    PG_SHM_RECOVERY_INFO& r = info->recoveryinfo;
    int32_t* rec[] = {&r.recovery_status,   &r.cancle_status,    &r.starttime,
                      &r.recovery_total,    &r.recovery_current, &r.recovery_pid,
                      &r.current_iteration, &r.total_iteration};
    for (size_t i = 0; i < std::size(rec); ++i) *rec[i] = word(res, 128 + 4 * i);
    info->nmp_detail_info.sync_mode = word(res, 160);
    info->nmp_detail_info.sync_switch = word(res, 164);
    info->nmp_detail_info.devices_size = agt::read_size(res + 168);
    info->nmp_detail_info.nmp_size = agt::read_size(res + 176);
    info->currenttime = word(res, 184);
    return TRUE;
}

}  // extern "C"

extern "C" {

// detail is both input and output: the caller must have put the current server of each group into
// curservername before the call. Those names decide which agents are asked.
BOOL JupGetHdCurDetail(const char* hdAlias, PG_BOTH_CURRENT_GRP_INFO* detail, int* lpErrCode) {
    constexpr int kLookup = 0x27000d;
    int index = -1, code = 0;
    if (hdAlias == nullptr || detail == nullptr ||
        !TarvosGetNmpindexFromNmpalias(hdAlias, &index, &code)) {
        set_code(lpErrCode, kLookup);
        return FALSE;
    }
    PG_SRV_STATUS_NMP_INFO sides[2] = {};
    for (int g = 0; g < 2; ++g) {
        detail->current_grp_info[g]
            .curservername[sizeof detail->current_grp_info[g].curservername - 1] = '\0';
        // The return value is not needed: a server that fails leaves 1 or 2 in iSrvStatus and the
        // unknown markers in info, and the function goes on with them. One dead server therefore
        // does not hide the other group.
        JupCommGetSingleSrvDetail(index, detail->current_grp_info[g].curservername,
                                  &sides[g].iSrvStatus, &sides[g].info);
    }
    // The settings come from the first group that answered. With statuses 1 and 0 group 1 is used,
    // with 0 and 0 group 0, and with 1 and 2 both settings become -1.
    const PG_SRV_STATUS_NMP_INFO* answered = sides[0].iSrvStatus == 0   ? &sides[0]
                                             : sides[1].iSrvStatus == 0 ? &sides[1]
                                                                        : nullptr;
    detail->sync_mode = answered ? answered->info.nmp_detail_info.sync_mode : -1;
    detail->sync_switch = answered ? answered->info.nmp_detail_info.sync_switch : -1;
    MIRROR_STATUS status{};
    // Here localcp means group 0 and remotecp group 1, whichever host this runs on. The colour
    // bytes read further down follow the same order.
    status.localcp = sides[0].info.cpInfo;
    status.remotecp = sides[1].info.cpInfo;
    status.localtime = sides[0].info.timeInfo;
    status.remotetime = sides[1].info.timeInfo;
    // A failed judgement is logged and the work goes on with status as it then stands.
    if (!JupCommJudgeMirrorStatus(index, &sides[0], &sides[1], &status, &code))
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "JupCommJudgeMirrorStatus(%d) error<%x>", index, code);
    PG_SHM_NMP_INFO shm{};
    HD_BOTH_SVG_SRVNAME_INFO groups{};
    PG_NMPINFO info{};
    // The lookups from here on end the call when they fail. By then sync_mode and sync_switch are
    // already written, but the facts of each group are not, so detail must not be used after
    // FALSE.
    if (!TarvosGetShmNmpInfo(index, &shm, &code)) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "TarvosGetShmNmpInfo(%d). errno(0x%0x). ", index, code);
        set_code(lpErrCode, kLookup);
        return FALSE;
    }
    if (!TarvosGetShmNmpGrpInfoFromIndex(index, &groups, &code)) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "TarvosGetShmNmpGrpInfoFromIndex(%d). errno(0x%0x). ", index,
                 code);
        set_code(lpErrCode, kLookup);
        return FALSE;
    }
    if (!JupGetNmpInfo(index, &info, &code)) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "JupGetNmpInfo(%d).errno<0x%0x>", index, code);
        set_code(lpErrCode, code);
        return FALSE;
    }
    int mode = -1;
    // Not knowing the recovery mode is no reason to fail the whole view, so it is shown as -1.
    if (!JupGetRecoveryMirrorMode(index, &info, status, &mode, &code)) {
        mode = -1;
        ADMN_LOG(MOXLOG_LEVEL_ERROR,
                 "JupGetRecoveryMirrorMode(%d,...) failed!errorno<0x%x>,diff_recovery is set "
                 "default<%d>",
                 index, code, mode);
    }
    detail->diff_recovery = mode;
    for (int g = 0; g < 2; ++g) {
        PG_CURRENT_GRP_INFO& out = detail->current_grp_info[g];
        const PG_SINGLE_SERVER_NMP_INFO& a = sides[g].info;
        out.servercount = groups.pg_group_info[g].servercount;
        // The two name fields may differ in size, so the target is cleared and the smaller size is
        // copied.
        std::memset(out.grpname, 0, sizeof out.grpname);
        std::memcpy(out.grpname, groups.pg_group_info[g].grpname,
                    std::min(sizeof out.grpname, sizeof groups.pg_group_info[g].grpname));
        cs::copy_field(out.dppath, shm.pg_server_config[g].pg_nmp_server_info.dppath);
        out.lastupdatetm = a.timeInfo.lastupdateTime;
        out.mirrorbrktm = a.timeInfo.mirrorbreakTime;
        // Both colours are packed into one number, group 0 in the low byte and group 1 in the
        // next. A color of 0x0201 gives 1 for group 0 and 2 for group 1.
        out.color = g == 0 ? status.color & 0xff : (status.color >> 8) & 0xff;
        out.isolate = a.cpInfo.isIsolate;
        out.dirty = a.cpInfo.isDirty;
        out.activestatus = a.cpInfo.isActive;
        out.mediaerr = a.cpInfo.isDiskError;
        out.dev_size = a.nmp_detail_info.devices_size;
        out.nmp_size = a.nmp_detail_info.nmp_size;
    }
    set_code(lpErrCode, MDADMN_OK);
    return TRUE;
}

}  // extern "C"
