// Handlers of the recovery requests: what a copy source asks of this server (CP flags and
// size, the recovery record, ports, difference counts, bitmap pieces, bitmap clear, times,
// iterations, bitmap size, file-system blocks) and the hand-over of a copy whose source is
// this server (request 7).
#include <arpa/inet.h>
#include <endian.h>

#include <cstring>

#include "agt_handlers.h"
#include "agt_recovery.h"
#include "ic_api.h"
#include "mdadmn.h"
#include "mdfunc_ioctl.h"
#include "mdfunc_shm.h"

namespace agt {
namespace {

int32_t wire32(int32_t v) {
    return static_cast<int32_t>(htonl(static_cast<uint32_t>(v)));
}
int32_t host32(int32_t v) {
    return static_cast<int32_t>(ntohl(static_cast<uint32_t>(v)));
}

int index_at(const Request& req) {
    return req.body_int(offsetof(AGENT_REQUEST_NMP_INDEX, indexOfNMP));
}

void ints_to_wire(void* p, size_t bytes) {
    auto* v = static_cast<int32_t*>(p);
    for (size_t i = 0; i < bytes / 4; ++i) v[i] = wire32(v[i]);
}

// Every int of the record from network order, but the two isolate words, which the
// requester sends in its own order, and the texts.
void mirror_status_to_host(MIRROR_STATUS& ms) {
    auto cp = [](PG_CP_FLAG_INFO& c) {
        for (int32_t* f :
             {&c.isInit, &c.isDirty, &c.isActive, &c.isAbnormalShutdown, &c.isDiffEnable,
              &c.isDiskError, &c.shutdownFlag, &c.randomFlag, &c.mountFlag})
            *f = host32(*f);
    };
    auto times = [](PG_NMP_TIME_INFO& t) {
        t = {host32(t.disconnectTime), host32(t.lastupdateTime), host32(t.mirrorbreakTime)};
    };
    for (int32_t* f : {&ms.status, &ms.color, &ms.others, &ms.directory, &ms.localDriverStatus,
                       &ms.remoteDriverStatus, &ms.completed, &ms.remaining, &ms.current_iteration,
                       &ms.total_iteration})
        *f = host32(*f);
    times(ms.localtime);
    times(ms.remotetime);
    cp(ms.localcp);
    cp(ms.remotecp);
}

bool nmp_path(int index, char (&path)[16]) {
    int code = 0;
    if (TarvosGetShmNmpPath(0, index, path, &code)) return true;
    AGT_LOG(MOXLOG_LEVEL_ERROR, "TarvosGetShmNmpPath(%d) error<0x%x>", index, code);
    return false;
}

}  // namespace

Answer agentCmdRecoveryInfo(const Request& req, Result& res) {
    auto& r = res.as<AGENT_RESULT_RECOVERY_INFO>();
    r.header.iDataSize = req.old_peer ? sizeof(AGENT_RESULT_RECOVERY_INFO_OLD) : sizeof r;
    const int index = index_at(req);
    PG_NMPINFO info{};
    PG_CP_FLAG_INFO cp{};
    MR_DEV_SIZE size = 0;
    int code = 0;
    if (!JupGetNmpInfo(index, &info, &code) || !JupGetRecoveryInfo(&info, &cp, &size, &code)) {
        AGT_LOG(MOXLOG_LEVEL_ERROR, "recovery info of nmp<%d> error<0x%x>", index, code);
        r.header.iStatus = code;
        return Answer::send;
    }
    r.cpInfo = cp;
    ints_to_wire(&r.cpInfo, offsetof(PG_CP_FLAG_INFO, magicWord));
    r.cpInfo.mountFlag = wire32(cp.mountFlag);
    r.cpInfo.isIsolate = wire32(cp.isIsolate);
    if (req.old_peer) {
        res.as<AGENT_RESULT_RECOVERY_INFO_OLD>().deviceSize =
            static_cast<int32_t>(htonl(static_cast<uint32_t>(size)));
    } else {
        r.deviceSize = htobe64(size);
    }
    r.header.iStatus = AGT_OK;
    return Answer::send;
}

// Answered before it runs (the connection sends the success first); what happens here
// shows in this server's recovery record and log only.
Answer agentCmdRecoveryMirror(const Request& req, Result&) {
    AGENT_REQUEST_RECOVERY_MIRROR body;
    std::memcpy(&body, req.bytes.data(), sizeof body);
    const int index = host32(body.nmpindex);
    const int build = host32(body.buildFlag);
    mirror_status_to_host(body.mirrorStatus);
    int code = AGT_OK;
    if (const int ic = ic_api_init(); ic != 0) {
        AGT_LOG(MOXLOG_LEVEL_ERROR, "call ic_api_init false. ret=<%0x>", ic);
        code = 0x280003;
    } else {
        PG_NMPINFO info{};
        if (!JupGetNmpInfo(index, &info, &code)) {
            AGT_LOG(MOXLOG_LEVEL_ERROR, "get nmp info error<%0x>", code);
        } else if (!JupRecoveryCreateMirror(index, &info, body.mirrorStatus, build, &code)) {
            AGT_LOG(MOXLOG_LEVEL_ERROR, "JupRecoveryCreateMirror error, errno:%x", code);
        }
        ic_api_term();
    }
    AGT_LOG(MOXLOG_LEVEL_INFO, "Exit,errorCode<%0x>", code);
    return Answer::none;
}

Answer agentCmdRecoveryCancel(const Request& req, Result& res) {
    auto& r = res.as<AGENT_RESULT>();
    r.iDataSize = sizeof r;
    int code = 0;
    if (JupRecoveryCancel(index_at(req), &code)) {
        r.iStatus = AGT_OK;
    } else {
        AGT_LOG(MOXLOG_LEVEL_ERROR, "JupRecoveryCancel error, errno:%x", code);
        r.iStatus = code;
    }
    return Answer::send;
}

Answer agentCmdRecoveryShm(const Request& req, Result& res) {
    auto& r = res.as<AGENT_RESULT_RECOVERY_SHM>();
    r.header.iDataSize = sizeof r;
    int code = 0;
    r.header.iStatus = TarvosGetShmRecoveryInfo(index_at(req), &r.recoveryinfo, &code)
                           ? AGT_OK
                           : static_cast<int32_t>(MDADMN_ERR_RECOVERY_SHM);
    if (r.header.iStatus != AGT_OK) r.recoveryinfo = {};
    ints_to_wire(&r.recoveryinfo, sizeof r.recoveryinfo);
    return Answer::send;
}

Answer agentCmdPortAction(const Request& req, Result& res) {
    auto& r = res.as<AGENT_RESULT>();
    r.iDataSize = sizeof r;
    const int index = req.body_int(offsetof(AGENT_REQUEST_PORT_ACTION, nmpindex));
    const int port = req.body_int(offsetof(AGENT_REQUEST_PORT_ACTION, portflag));
    const int action = req.body_int(offsetof(AGENT_REQUEST_PORT_ACTION, actionflag));
    PG_NMPINFO info{};
    int code = 0;
    if (!JupGetNmpInfo(index, &info, &code)) {
        r.iStatus = code;
        return Answer::send;
    }
    const BOOL ok = action == 1 ? TarvosOpenPort(info.mdname, port, &code)
                                : TarvosClosePort(info.mdname, port, &code);
    if (!ok) AGT_LOG(MOXLOG_LEVEL_ERROR, "Set port error! errno<%0x>", code);
    r.iStatus = ok ? AGT_OK : static_cast<int32_t>(MDADMN_ERR_RCV_PORT);
    return Answer::send;
}

Answer agentCmdGetDiffNum(const Request& req, Result& res) {
    auto& r = res.as<AGENT_RESULT_GET_DIFFBITNUM>();
    r.header.iDataSize = sizeof r;
    int count = 0, code = 0;
    if (DmGetDiffNum(index_at(req), &count, &code)) {
        r.header.iStatus = AGT_OK;
    } else {
        r.header.iStatus = code;
        count = 0;
    }
    r.value = wire32(count);
    return Answer::send;
}

// One piece whatever `count` asks: the result record holds one.
Answer agentCmdReadBitmapData(const Request& req, Result& res) {
    auto& r = res.as<AGENT_RESULT_READ_BITMAPDATA>();
    r.header.iDataSize = sizeof r;
    const int index = req.body_int(offsetof(AGENT_REQUEST_READ_BITMAPDATA, nmpIndex));
    const int start = req.body_int(offsetof(AGENT_REQUEST_READ_BITMAPDATA, startoff));
    int count = req.body_int(offsetof(AGENT_REQUEST_READ_BITMAPDATA, count));
    if (count > 1) count = 1;
    int code = 0;
    r.header.iStatus = DmGetBitmapData(index, start, count, r.buffer, &code) ? AGT_OK : code;
    return Answer::send;
}

// The other server asks this one to be the source of a forced recovery. Not validated.
Answer agentCmdRecovery(const Request& req, Result& res) {
    auto& r = res.as<AGENT_RESULT_RECOVERY>();
    r.header.iDataSize = sizeof r;
    const int build = req.body_int(offsetof(AGENT_REQUEST_RECOVERY, buildFlag));
    const int index = req.body_int(offsetof(AGENT_REQUEST_RECOVERY, nmpIndex));
    char alias[AGT_ALIAS_SIZE] = {};
    char host_name[256] = {};
    int code = 0;
    if (!TarvosGetShmAliasFromNmpIndex(index, alias, &code)) {
        r.header.iStatus = MDADMN_ERR_RCV_NMP_PATH;
    } else if (!JupGetHostName(host_name, &code)) {
        r.header.iStatus = code;
    } else if (!DmForceBuildMirror(host_name, alias, build, 1, &code)) {
        r.header.iStatus = code;
    } else {
        r.header.iStatus = AGT_OK;
    }
    return Answer::send;
}

Answer agentCmdClearBitmap(const Request& req, Result& res) {
    auto& r = res.as<AGENT_RESULT>();
    r.iDataSize = sizeof r;
    int code = 0;
    r.iStatus = JupClearBitmap(index_at(req), &code) ? AGT_OK : code;
    return Answer::send;
}

Answer agentCmdSetNmpTime(const Request& req, Result& res) {
    auto& r = res.as<AGENT_RESULT>();
    r.iDataSize = sizeof r;
    constexpr size_t at = offsetof(AGENT_REQUEST_SET_NMPTIME, nmptimeinfo);
    const int index = req.body_int(offsetof(AGENT_REQUEST_SET_NMPTIME, nmpindex));
    const int action = req.body_int(offsetof(AGENT_REQUEST_SET_NMPTIME, actionflag));
    PG_NMP_TIME_INFO t{req.body_int(at), req.body_int(at + 4), req.body_int(at + 8)};
    int code = 0;
    if (JupSetNmpTime(index, action, &t, &code)) {
        r.iStatus = AGT_OK;
    } else {
        AGT_LOG(MOXLOG_LEVEL_ERROR, "Set nmp<%d> time error, errorno<%x>", index, code);
        r.iStatus = code;
    }
    return Answer::send;
}

Answer agentCmdGetIterationInfo(const Request& req, Result& res) {
    auto& r = res.as<AGENT_RESULT_GET_ITERATIONS>();
    r.header.iDataSize = sizeof r;
    PG_SHM_RECOVERY_INFO rec{};
    int code = 0;
    if (TarvosGetShmRecoveryInfo(index_at(req), &rec, &code)) {
        r.header.iStatus = AGT_OK;
        r.current_iterations = wire32(rec.current_iteration);
        r.total_iterations = wire32(rec.total_iteration);
    } else {
        r.header.iStatus = 0x26001e;
    }
    return Answer::send;
}

Answer agentCmdGetBmpMaxNum(const Request& req, Result& res) {
    auto& r = res.as<AGENT_RESULT_GET_BMPMAXNUM>();
    r.header.iDataSize = sizeof r;
    char path[16] = {};
    int bits = 0, code = 0;
    if (nmp_path(index_at(req), path) && TarvosBitMapMaxNum(path, &bits, &code)) {
        r.header.iStatus = AGT_OK;
        r.value = wire32(bits);
    } else {
        r.header.iStatus = MDADMN_ERR_RCV_NMP_PATH;
    }
    return Answer::send;
}

Answer agentCmdGetBlkCount(const Request& req, Result& res) {
    auto& r = res.as<AGENT_RESULT_GET_BLKDATA>();
    r.header.iDataSize = sizeof r;
    PG_NMPINFO info{};
    int code = 0;
    if (!JupGetNmpInfo(index_at(req), &info, &code)) {
        r.header.iStatus = MDADMN_ERR_RCV_NMP_PATH;
        return Answer::send;
    }
    PG_NMP_BLOCK_DATA blocks{};
    if (!TarvosNmpGetBlockData2(info.nmp_sever_info.mountpoint, &blocks, &code)) {
        r.header.iStatus = 0x270089;
        return Answer::send;
    }
    r.block_count = htobe64(blocks.block_count);
    r.used_block_count = htobe64(blocks.used_block_count);
    r.header.iStatus = AGT_OK;
    return Answer::send;
}

}  // namespace agt
