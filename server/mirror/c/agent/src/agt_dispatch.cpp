// The handler table: one entry per request id. Ids whose handlers have not landed yet are
// answered as the empty handlers are (the zero-filled result), which every requester reads
// as a failure, so nothing acts on a request the agent does not yet understand.
#include <arpa/inet.h>

#include <cstring>

#include "agt_conn.h"
#include "agt_handlers.h"

namespace agt {
namespace {

Answer empty_handler(const Request&, Result&) {
    return Answer::send;
}

// Request 0 answers only: the connection process is a grandchild of the daemon, so it has
// nothing to stop, and the daemon keeper is not its parent either.
Answer agentCmdAgentStop(const Request& req, Result& res) {
    int32_t inpara;
    std::memcpy(&inpara, req.bytes.data() + offsetof(AGENT_REQUEST_AGT_STOP, inpara),
                sizeof inpara);
    if (inpara == 1 || inpara == 2) {
        AGT_LOG(
            MOXLOG_LEVEL_INFO, "%s",
            inpara == 1 ? "call JupTerminate success. will stop agent service " : "will reboot");
        res.header().iStatus = AGT_STOP_OK;
    } else {
        AGT_LOG(MOXLOG_LEVEL_ERROR, "invalid request parameter<%d>", inpara);
        res.header().iStatus = AGT_STOP_BAD_PARAM;
    }
    return Answer::send;
}

constexpr std::array<Handler, AGT_REQUEST_COUNT> make_table() {
    std::array<Handler, AGT_REQUEST_COUNT> t{};
    t.fill(empty_handler);
    t[0] = agentCmdAgentStop;
    t[1] = agentCmdGetMirrorStatusInfo;
    t[3] = agentCmdSetMirrorCpInfo;
    t[4] = agentCmdCheckActive;
    t[5] = agentCmdActiveMirror;
    t[6] = agentCmdRecoveryInfo;
    t[7] = agentCmdRecoveryMirror;
    t[8] = agentCmdRecoveryCancel;
    t[9] = agentCmdRecoveryShm;
    t[10] = agentCmdPortAction;
    t[11] = agentCmdGetDiffNum;
    t[12] = agentCmdReadBitmapData;
    t[13] = agentCmdGetBlkSize;
    t[14] = agentCmdSetBlkSize;
    t[16] = agentCmdRecovery;
    t[18] = agentCmdClearBitmap;
    t[19] = agentCmdSetNmpTime;
    t[20] = agentCmdGetMirrorActiveStatus;
    t[21] = agentCmdSetAgentStatus;
    t[22] = agentCmdGetDriverStatus;
    t[23] = agentCmdGetDeviceSize;
    t[24] = agentCmdRecoveryWeb;
    t[26] = agentCmdGetInitFlag;
    t[29] = agentCmdGetNmpListWeb;
    t[30] = agentCmdGetNmpDetailWeb;
    t[32] = agentCmdGetDiffPercnetWeb;
    t[36] = agentCmdGetMirrorStatusWeb;
    t[37] = agentCmdGetNmpSize;
    t[38] = agentCmdSetNmpSize;
    t[42] = agentCmdGetScheduleFlag;
    t[43] = agentCmdSetScheduleFlag;
    t[45] = agentCmdGetIterationInfo;
    t[46] = agentCmdGetNMPSyncFlag;
    t[47] = agentCmdSetNMPSyncFlag;
    t[48] = agentCmdGetSyncmodeDiffcopyWeb;
    t[49] = agentCmdSingleForceRecovery;
    t[50] = agentCmdGetNMPDetail;
    t[51] = agentCmdGetNMPNetinfo;
    t[53] = agentCmdGetBmpMaxNum;
    t[54] = agentCmdIsolateMirrorWeb;
    t[55] = agentCmdIsolateMirror;
    t[56] = agentCmdActiveWeb;
    t[57] = agentCmdGetHdDetailInfo;
    t[58] = agentCmdGetHdNmpListWeb;
    t[59] = agentCmdGetHdGrpInfoWeb;
    t[60] = agentCmdGetHdCurrentInfoWeb;
    t[61] = agentCmdRecoveryHdWeb;
    t[62] = agentCmdHdGetCurSrv;
    t[63] = agentCmdHdOtherChangeCurSrv;
    t[64] = agentCmdHdOtherReleaseCurSrv;
    t[65] = agentCmdHdMakeCurSrv;
    t[66] = agentCmdHdReleaseCurSrv;
    t[67] = agentCmdHdSetCurSrv;
    t[69] = agentCmdGetNmpOkStatus;
    t[70] = agentCmdMdcSwitch;
    t[71] = agentCmdSetCompressFlag;
    t[72] = agentCmdGetCompressFlag;
    t[73] = agentCmdGetBlkCount;
    return t;
}

}  // namespace

const std::array<Handler, AGT_REQUEST_COUNT> DispatchTable = make_table();

// The validating handlers answer only a header that names them, and (most of them) a
// requester that asks for less than the whole result buffer.
bool header_is_own(const Request& req) {
    const RequestRule& rule = request_rule(req.id());
    if (!rule.verify) return true;
    const AGENT_REQUEST& h = req.header();
    const std::string_view own = request_name(req.id());
    const std::string_view sent(h.LocalFuncName, strnlen(h.LocalFuncName, sizeof h.LocalFuncName));
    if (sent != own) {
        AGT_LOG(MOXLOG_LEVEL_ERROR, "request name<%.*s> is not <%.*s>, close it",
                static_cast<int>(sent.size()), sent.data(), static_cast<int>(own.size()),
                own.data());
        return false;
    }
    if (rule.size_limit && h.iResultSize >= AGT_MAX_DATA) return false;
    return true;
}

Answer dispatch(const Request& req, Result& res) {
    if (!header_is_own(req)) return Answer::none;
    return DispatchTable[static_cast<size_t>(req.id())](req, res);
}

}  // namespace agt
