// Request 57, the whole local state of a hybrid disk in one answer, and the handlers of
// the hybrid-disk current-server election (requests 62-67): the server
// sides of asking who is current, recording the other group's change, and taking or
// handing over the current right. Changes of one mirror are serialised on its command
// semaphore; those that ask peers open the interconnect connector for the request.
#include <arpa/inet.h>

#include <endian.h>

#include <cstring>
#include <ctime>
#include <iterator>
#include <utility>

#include "agt_conn.h"
#include "agt_handlers.h"
#include "ic_api.h"
#include "mdadmn.h"
#include "mdfunc_ioctl.h"

namespace agt {
namespace {

constexpr int32_t kLockFailed = 0x270030;
constexpr int32_t kFlagFailed = 0x27007b;
constexpr int32_t kGetCurFailed = 0x270079;
constexpr int32_t kMakeFailed = 0x270073;
constexpr int32_t kReleaseFailed = 0x400001;

int32_t hd_index(const Request& req) {
    return req.body_int(offsetof(AGENT_REQUEST_GET_CUR_SRV, indexOfNMP));
}

void log_pid(const Request& req, size_t pid_offset) {
    AGT_LOG(MOXLOG_LEVEL_INFO, "Enter. REQUEST pid is %d", req.body_int(pid_offset));
}

// The mirror's command semaphore for the handler's scope.
class CommandLock {
  public:
    explicit CommandLock(int index) {
        int code = 0;
        id_ = JupLockSem(MDADMN_CMD_SEM_KEY + index, 1, 0666, &code);
    }
    ~CommandLock() { JupUnLockSem(id_); }
    CommandLock(const CommandLock&) = delete;
    CommandLock& operator=(const CommandLock&) = delete;
    bool held() const { return id_ != -1; }

  private:
    int id_ = -1;
};

}  // namespace

Answer agentCmdHdGetCurSrv(const Request& req, Result& res) {
    log_pid(req, offsetof(AGENT_REQUEST_GET_CUR_SRV, pid));
    auto& out = res.as<AGENT_RESULT_GET_CUR_SRV>();
    res.header().iDataSize = sizeof out;
    const Connector connector;
    char name[256] = {};
    int code = 0;
    if (HdGetCurSrvPositiveStat(hd_index(req), name, &code)) {
        std::memcpy(out.currentservername, name, sizeof name);
        res.header().iStatus = AGT_OK;
    } else {
        AGT_LOG(MOXLOG_LEVEL_ERROR, "HdGetCurSrvPositiveStat(%d) error<%x>", hd_index(req), code);
        res.header().iStatus = kGetCurFailed;
    }
    return Answer::send;
}

Answer agentCmdHdOtherChangeCurSrv(const Request& req, Result& res) {
    log_pid(req, offsetof(AGENT_REQUEST_OTHER_GHANGE_CUR_SRV, pid));
    res.header().iDataSize = sizeof(AGENT_RESULT);
    const int index = hd_index(req);
    const CommandLock lock(index);
    if (!lock.held()) {
        res.header().iStatus = kLockFailed;
        return Answer::send;
    }
    const std::string name =
        req.body_text(offsetof(AGENT_REQUEST_OTHER_GHANGE_CUR_SRV, curruntservername), 256);
    int code = 0;
    if (!TarvosSetShmCurSrvName(index, REMOTE_GROUP, name.c_str(), &code)) {
        res.header().iStatus = kFlagFailed;
    } else if (!HdUpdateMdc(index, &code)) {
        res.header().iStatus = code;
    } else {
        res.header().iStatus = AGT_OK;
    }
    return Answer::send;
}

Answer agentCmdHdOtherReleaseCurSrv(const Request& req, Result& res) {
    const std::string name =
        req.body_text(offsetof(AGENT_REQUEST_OTHER_RELEASE_CUR_SRV, curruntservername), 256);
    AGT_LOG(MOXLOG_LEVEL_INFO, "NMP(%d) 's current server(%s) already changed to reserve server. ",
            hd_index(req), name.c_str());
    res.header().iDataSize = sizeof(AGENT_RESULT);
    res.header().iStatus = AGT_OK;
    return Answer::send;
}

namespace {

// Requests 65-67: the connector for the peers the change asks, then the mirror's command
// semaphore around the change; `change` gives the status.
template <class Change>
Answer connected_and_locked(const Request& req, Result& res, Change change) {
    res.header().iDataSize = sizeof(AGENT_RESULT);
    const Connector connector;
    if (!connector.ok()) {
        res.header().iStatus = AGT_ERR_CONNECTOR;
        return Answer::send;
    }
    const int index = hd_index(req);
    const CommandLock lock(index);
    res.header().iStatus = lock.held() ? change(index) : kLockFailed;
    return Answer::send;
}

}  // namespace

Answer agentCmdHdMakeCurSrv(const Request& req, Result& res) {
    log_pid(req, offsetof(AGENT_REQUEST_MAKE_CUR_SRV, pid));
    return connected_and_locked(req, res, [](int index) -> int32_t {
        char name[256] = {};
        int code = 0;
        if (!HdFindCurSrvInMySvG(index, name, &code)) return code;
        if (name[0] != '\0') return MDADMN_HD_ALREADY_CURRENT;
        if (!TarvosSetShmCurChangingFlag(index, CUR_CHANGING, &code)) return kFlagFailed;
        const BOOL made = HdChangeToCurSrvFromReserve(index, OTHER_GIVE_NO, &code);
        if (!TarvosSetShmCurChangingFlag(index, CUR_CHANGED, &code)) return kFlagFailed;
        return made ? AGT_OK : kMakeFailed;
    });
}

Answer agentCmdHdReleaseCurSrv(const Request& req, Result& res) {
    log_pid(req, offsetof(AGENT_REQUEST_RELEASE_CUR_SRV, pid));
    const std::string successor =
        req.body_text(offsetof(AGENT_REQUEST_RELEASE_CUR_SRV, curruntservername), 256);
    return connected_and_locked(req, res, [&successor](int index) -> int32_t {
        int code = 0;
        if (!HdCheckChangeToReserve(index, &code)) {
            const bool passed = code == MDADMN_HD_NOT_CURRENT || code == MDADMN_HD_RECOVERING ||
                                code == MDADMN_HD_ACTIVE_HERE || code == MDADMN_HD_ACTIVE_THERE ||
                                code == MDADMN_HD_FORCED || code == MDADMN_HD_CHANGING;
            return passed ? code : kReleaseFailed;
        }
        if (!TarvosSetShmCurChangingFlag(index, CUR_CHANGING, &code)) return kFlagFailed;
        const BOOL released = HdChangeToReserveSrv(index, successor.c_str(), &code);
        if (!TarvosSetShmCurChangingFlag(index, CUR_CHANGED, &code)) return kFlagFailed;
        return released ? AGT_OK : kReleaseFailed;
    });
}

Answer agentCmdHdSetCurSrv(const Request& req, Result& res) {
    log_pid(req, offsetof(AGENT_REQUEST_SET_CUR_SRV, pid));
    return connected_and_locked(req, res, [](int index) -> int32_t {
        int code = 0;
        return HdGetCurSrvPositiveCtrl(index, &code) ? AGT_OK : code;
    });
}

}  // namespace agt

namespace agt {
namespace {

void put32(Result& res, size_t at, int32_t v, bool to_net) {
    const uint32_t w = to_net ? htonl(static_cast<uint32_t>(v)) : static_cast<uint32_t>(v);
    std::memcpy(res.bytes.data() + at, &w, sizeof w);
}

// The record at byte 8 of the answer, field by field as the requester reads it; a failed
// step leaves what it gathered in host order.
void put_detail(Result& res, const PG_SINGLE_SERVER_NMP_INFO& d, bool old_peer, bool to_net) {
    const PG_CP_FLAG_INFO& cp = d.cpInfo;
    const int32_t flags[] = {
        cp.isInit,       cp.isDirty,     cp.isActive,     cp.isAbnormalShutdown,
        cp.isDiffEnable, cp.isDiskError, cp.shutdownFlag, cp.randomFlag};
    for (size_t i = 0; i < std::size(flags); ++i) put32(res, 8 + 4 * i, flags[i], to_net);
    std::memcpy(res.bytes.data() + 40, cp.magicWord, sizeof cp.magicWord);
    put32(res, 108, cp.mountFlag, to_net);
    put32(res, 112, cp.isIsolate, to_net);
    put32(res, 116, d.timeInfo.disconnectTime, to_net);
    put32(res, 120, d.timeInfo.lastupdateTime, to_net);
    put32(res, 124, d.timeInfo.mirrorbreakTime, to_net);
    const PG_SHM_RECOVERY_INFO& r = d.recoveryinfo;
    const int32_t rec[] = {r.recovery_status,   r.cancle_status,    r.starttime,
                           r.recovery_total,    r.recovery_current, r.recovery_pid,
                           r.current_iteration, r.total_iteration};
    for (size_t i = 0; i < std::size(rec); ++i) put32(res, 128 + 4 * i, rec[i], to_net);
    put32(res, 160, d.nmp_detail_info.sync_mode, to_net);
    put32(res, 164, d.nmp_detail_info.sync_switch, to_net);
    if (old_peer) {
        put32(res, 168, static_cast<int32_t>(d.nmp_detail_info.devices_size), to_net);
        put32(res, 172, static_cast<int32_t>(d.nmp_detail_info.nmp_size), to_net);
        put32(res, 176, d.currenttime, to_net);
        return;
    }
    for (const auto& [at, v] : {std::pair<size_t, uint64_t>{168, d.nmp_detail_info.devices_size},
                                {176, d.nmp_detail_info.nmp_size}}) {
        const uint64_t w = to_net ? htobe64(v) : v;
        std::memcpy(res.bytes.data() + at, &w, sizeof w);
    }
    put32(res, 184, d.currenttime, to_net);
}

}  // namespace

Answer agentCmdGetHdDetailInfo(const Request& req, Result& res) {
    const int index = hd_index(req);
    res.header().iDataSize = req.old_peer ? 180 : 188;
    PG_SINGLE_SERVER_NMP_INFO d{};
    PG_NMPINFO info{};
    int code = 0, v = 0;
    const char* failed = nullptr;
    if (!JupGetNmpInfo(index, &info, &code)) {
        failed = "JupGetNmpInfo";
    } else if (!JupGetDevSize(info.nmp_sever_info.dppath, &d.nmp_detail_info.devices_size, &code)) {
        failed = "JupGetDevSize";
    } else if (!TarvosGetNmpSizeFromCP(info.nmp_sever_info.cppath, &d.nmp_detail_info.nmp_size,
                                       &code)) {
        failed = "TarvosGetNmpSizeFromCP";
    } else if (!TarvosGetDriverNMPSyncFlag(0, index, &v, &code)) {
        failed = "TarvosGetDriverNMPSyncFlag";
    } else if (d.nmp_detail_info.sync_switch = v;
               !TarvosGetDriverNMPSyncModeFlag(info.mdname, &v, &code)) {
        failed = "TarvosGetDriverNMPSyncModeFlag";
    } else if (d.nmp_detail_info.sync_mode = v;
               !TarvosGetFlagFromCP(info.nmp_sever_info.cppath, PG_CP_ALL_FLAG, &d.cpInfo, &code)) {
        failed = "TarvosGetFlagFromCP";
    } else if (!TarvosGetTimeFromDriver(info.mdname, 15, &d.timeInfo, &code)) {
        failed = "TarvosGetTimeFromDriver";
    } else if (!TarvosGetShmRecoveryInfo(index, &d.recoveryinfo, &code)) {
        failed = "TarvosGetShmRecoveryInfo";
    }
    if (failed != nullptr) {
        AGT_LOG(MOXLOG_LEVEL_ERROR, "%s(%d) error<0x%x>", failed, index, code);
        put_detail(res, d, req.old_peer, false);
        res.header().iStatus = AGT_ERR_NMP_UNRESOLVED;
        return Answer::send;
    }
    d.currenttime = static_cast<int32_t>(time(nullptr));
    put_detail(res, d, req.old_peer, true);
    res.header().iStatus = AGT_OK;
    return Answer::send;
}

}  // namespace agt
