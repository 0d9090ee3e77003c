// Handlers of the local mirror status and the agent status.
#include <arpa/inet.h>
#include <endian.h>

#include "agt_handlers.h"
#include "mdadmn.h"
#include "mdfunc_shm.h"

namespace agt {
namespace {

constexpr int32_t kOkStatusUnreadable = 0x27007c;
constexpr int32_t kCpUnreadable = 0x270011;
constexpr int32_t kNmpPathUnreadable = 0x280011;
constexpr int32_t kActiveStatusUnreadable = 0x27002d;

int32_t net(int32_t v) {
    return static_cast<int32_t>(htonl(static_cast<uint32_t>(v)));
}

int32_t index_of(const Request& req) {
    return req.body_int(offsetof(AGENT_REQUEST_NMP_INDEX, indexOfNMP));
}

// One flag word of the local cluster partition of the mirror the request names: the
// status, and the flag when it was read.
int32_t read_cp_flag(const Request& req, int mask, int32_t PG_CP_FLAG_INFO::*flag, int32_t& value) {
    PG_NMPINFO info;
    int code = 0;
    const int index = index_of(req);
    if (!JupGetNmpInfo(index, &info, &code)) {
        AGT_LOG(MOXLOG_LEVEL_ERROR, "JupGetNmpInfo(%d) error<0x%x>", index, code);
        return code;
    }
    PG_CP_FLAG_INFO cp{};
    if (!TarvosGetFlagFromCP(info.nmp_sever_info.cppath, mask, &cp, &code)) {
        AGT_LOG(MOXLOG_LEVEL_ERROR, "TarvosGetFlagFromCP(%s) error<0x%x>",
                info.nmp_sever_info.cppath, code);
        return kCpUnreadable;
    }
    value = cp.*flag;
    return AGT_OK;
}

}  // namespace

// Kept for requesters that still send it: logged, nothing changes, the agent reads as up.
Answer agentCmdSetAgentStatus(const Request& req, Result& res) {
    AGT_LOG(MOXLOG_LEVEL_INFO, "serverIndex<%d> setflag<%d> status<%d>",
            req.body_int(offsetof(AGENT_REQUEST_SET_AGENTSTATUS, serverIndex)),
            req.body_int(offsetof(AGENT_REQUEST_SET_AGENTSTATUS, setflag)),
            req.body_int(offsetof(AGENT_REQUEST_SET_AGENTSTATUS, status)));
    auto& r = res.as<AGENT_RESULT_SET_AGENTSTATUS>();
    r.agentstatus.pg_agent_pid_status[0].agent_status = net(1);
    r.header.iStatus = AGT_OK;
    r.header.iDataSize = sizeof r;
    return Answer::send;
}

Answer agentCmdGetNmpOkStatus(const Request& req, Result& res) {
    auto& r = res.as<AGENT_RESULT_GET_NMP_OK_STATUS>();
    r.header.iDataSize = sizeof r;
    const int index = req.body_int(offsetof(AGENT_REQUEST_NMP_INDEX, indexOfNMP));
    int status = 0, code = 0;
    if (!TarvosGetShmTraceNmpOkStatusByIndex(index, &status, &code)) {
        AGT_LOG(MOXLOG_LEVEL_ERROR, "TarvosGetShmTraceNmpOkStatusByIndex(%d) error<0x%x>", index,
                code);
        r.nmpOkStatus = net(2);
        r.header.iStatus = kOkStatusUnreadable;
        return Answer::send;
    }
    r.nmpOkStatus = net(status);
    r.header.iStatus = AGT_OK;
    return Answer::send;
}

Answer agentCmdCheckActive(const Request& req, Result& res) {
    auto& r = res.as<AGENT_RESULT_CHECK_ACTIVE>();
    int32_t active = 0;
    r.header.iStatus = read_cp_flag(req, PG_CP_ACTIVE_FLAG, &PG_CP_FLAG_INFO::isActive, active);
    r.result = net(r.header.iStatus == AGT_OK ? active : 0);
    r.header.iDataSize = sizeof r;
    return Answer::send;
}

Answer agentCmdGetMirrorActiveStatus(const Request& req, Result& res) {
    auto& r = res.as<AGENT_RESULT_GET_MIRRORACTIVESTATUS>();
    r.header.iDataSize = sizeof r;
    PG_NMPINFO info;
    int code = 0, active = 0;
    const int index = index_of(req);
    if (!JupGetNmpInfo(index, &info, &code)) {
        AGT_LOG(MOXLOG_LEVEL_ERROR, "JupGetNmpInfo(%d) error<0x%x>", index, code);
        r.header.iStatus = code;
    } else if (!JupGetMirrorActiveStatus(info.nmp_sever_info.cppath, &active, &code)) {
        AGT_LOG(MOXLOG_LEVEL_ERROR, "JupGetMirrorActiveStatus(%s) error<0x%x>",
                info.nmp_sever_info.cppath, code);
        r.header.iStatus = kActiveStatusUnreadable;
    } else {
        r.header.iStatus = AGT_OK;
    }
    r.mactive_status = net(r.header.iStatus == AGT_OK ? active : 0);
    return Answer::send;
}

Answer agentCmdGetInitFlag(const Request& req, Result& res) {
    auto& r = res.as<AGENT_RESULT_GET_INITFLAG>();
    int32_t init = 0;
    r.header.iStatus = read_cp_flag(req, PG_CP_INIT_FLAG, &PG_CP_FLAG_INFO::isInit, init);
    // A partition that cannot be read says -1; a mirror that cannot be found says nothing.
    r.initflag = net(r.header.iStatus == AGT_OK          ? init
                     : r.header.iStatus == kCpUnreadable ? -1
                                                         : 0);
    r.header.iDataSize = sizeof r;
    return Answer::send;
}

Answer agentCmdGetDeviceSize(const Request& req, Result& res) {
    auto& r = res.as<AGENT_RESULT_GET_DEVICE_SIZE>();
    r.header.iDataSize = sizeof r;
    const int index = index_of(req);
    char path[1024] = {};
    int code = 0;
    MR_DEV_SIZE size = 0;
    if (!TarvosGetShmNmpPath(0, index, path, &code)) {
        AGT_LOG(MOXLOG_LEVEL_ERROR, "TarvosGetShmNmpPath(%d) error<0x%x>", index, code);
        r.header.iStatus = kNmpPathUnreadable;
    } else if (!JupGetDevSize(path, &size, &code)) {
        AGT_LOG(MOXLOG_LEVEL_ERROR, "JupGetDevSize(%s) error<0x%x>", path, code);
        r.header.iStatus = code;
    } else {
        r.header.iStatus = AGT_OK;
    }
    r.devsize = htobe64(size);
    return Answer::send;
}

}  // namespace agt
