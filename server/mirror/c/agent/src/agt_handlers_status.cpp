// Handlers of the local mirror status and the agent status.
#include <arpa/inet.h>

#include "agt_handlers.h"
#include "mdfunc_shm.h"

namespace agt {
namespace {

constexpr int32_t kOkStatusUnreadable = 0x27007c;

int32_t net(int32_t v) {
    return static_cast<int32_t>(htonl(static_cast<uint32_t>(v)));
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

}  // namespace agt
