// The request handlers and the table that selects them. A handler reads the body in
// network order, fills the result body in network order and the result header in host
// order; the connection converts the header and sends.
#pragma once

#include <arpa/inet.h>

#include <algorithm>
#include <cstddef>

#include "agt_conn.h"
#include "ic_api.h"

namespace agt {

// A result int in network order.
inline int32_t net(int32_t v) {
    return static_cast<int32_t>(htonl(static_cast<uint32_t>(v)));
}

// The NMP index most requests carry at 92.
inline int32_t index_of(const Request& req) {
    return req.body_int(offsetof(AGENT_REQUEST_NMP_INDEX, indexOfNMP));
}

// How many entries of `entry` bytes behind `head` bytes a list answer carries: at most
// `most`, and no more than the requester reads (the answer is cut at its iResultSize), so
// that the count and iDataSize tell what is sent.
inline int entries_sent(const Request& req, size_t head, size_t entry, int most) {
    const int32_t asked = req.header().iResultSize;
    if (asked <= static_cast<int32_t>(head)) return 0;
    const size_t fit = (static_cast<size_t>(asked) - head) / entry;
    return static_cast<int>(std::min(fit, static_cast<size_t>(most)));
}

// The answer of a handler whose connector could not be opened.
constexpr int32_t AGT_ERR_CONNECTOR = 0x280003;
// A mirror or its record that this server's segments cannot give.
constexpr int32_t AGT_ERR_LOOKUP = 0x23000E;
// The current servers of a hybrid disk could not be confirmed (not for a change under way).
constexpr int32_t AGT_ERR_CUR_UNCONFIRMED = 0x40000B;

// The interconnect connector of this connection process, for the handlers whose library
// calls ask another server's agent; closed again at the end of the handler.
class Connector {
  public:
    Connector() : rc_(ic_api_init()) {
        if (rc_ != 0) AGT_LOG(MOXLOG_LEVEL_ERROR, "call ic_api_init false. ret=<%0x>", rc_);
    }
    ~Connector() {
        if (rc_ == 0) ic_api_term();
    }
    Connector(const Connector&) = delete;
    Connector& operator=(const Connector&) = delete;
    bool ok() const { return rc_ == 0; }

  private:
    int rc_;
};

extern const std::array<Handler, AGT_REQUEST_COUNT> DispatchTable;

bool header_is_own(const Request& req);

Answer agentCmdSetAgentStatus(const Request& req, Result& res);
Answer agentCmdGetNmpOkStatus(const Request& req, Result& res);
Answer agentCmdCheckActive(const Request& req, Result& res);
Answer agentCmdGetMirrorActiveStatus(const Request& req, Result& res);
Answer agentCmdGetInitFlag(const Request& req, Result& res);
Answer agentCmdGetDeviceSize(const Request& req, Result& res);
Answer agentCmdGetMirrorStatusInfo(const Request& req, Result& res);
Answer agentCmdSetMirrorCpInfo(const Request& req, Result& res);
Answer agentCmdGetDriverStatus(const Request& req, Result& res);
Answer agentCmdGetNMPDetail(const Request& req, Result& res);
Answer agentCmdGetNMPNetinfo(const Request& req, Result& res);
Answer agentCmdGetHdDetailInfo(const Request& req, Result& res);
Answer agentCmdHdGetCurSrv(const Request& req, Result& res);
Answer agentCmdHdOtherChangeCurSrv(const Request& req, Result& res);
Answer agentCmdHdOtherReleaseCurSrv(const Request& req, Result& res);
Answer agentCmdHdMakeCurSrv(const Request& req, Result& res);
Answer agentCmdHdReleaseCurSrv(const Request& req, Result& res);
Answer agentCmdHdSetCurSrv(const Request& req, Result& res);

// Mirror settings (agt_handlers_settings.cpp).
Answer agentCmdGetBlkSize(const Request& req, Result& res);
Answer agentCmdSetBlkSize(const Request& req, Result& res);
Answer agentCmdGetNmpSize(const Request& req, Result& res);
Answer agentCmdSetNmpSize(const Request& req, Result& res);
Answer agentCmdGetScheduleFlag(const Request& req, Result& res);
Answer agentCmdSetScheduleFlag(const Request& req, Result& res);
Answer agentCmdGetNMPSyncFlag(const Request& req, Result& res);
Answer agentCmdSetNMPSyncFlag(const Request& req, Result& res);
Answer agentCmdMdcSwitch(const Request& req, Result& res);
Answer agentCmdSetCompressFlag(const Request& req, Result& res);
Answer agentCmdGetCompressFlag(const Request& req, Result& res);
// The web manager's queries and the isolation passed on to the isolating server.
Answer agentCmdGetNmpListWeb(const Request& req, Result& res);
Answer agentCmdGetNmpDetailWeb(const Request& req, Result& res);
Answer agentCmdGetMirrorStatusWeb(const Request& req, Result& res);
Answer agentCmdGetSyncmodeDiffcopyWeb(const Request& req, Result& res);
Answer agentCmdGetHdNmpListWeb(const Request& req, Result& res);
Answer agentCmdGetHdGrpInfoWeb(const Request& req, Result& res);
Answer agentCmdGetHdCurrentInfoWeb(const Request& req, Result& res);
Answer agentCmdIsolateMirror(const Request& req, Result& res);
// The web manager's actions and the activation asked by the other server.
Answer agentCmdActiveMirror(const Request& req, Result& res);
Answer agentCmdRecoveryWeb(const Request& req, Result& res);
Answer agentCmdSingleForceRecovery(const Request& req, Result& res);
Answer agentCmdIsolateMirrorWeb(const Request& req, Result& res);
Answer agentCmdActiveWeb(const Request& req, Result& res);
Answer agentCmdRecoveryHdWeb(const Request& req, Result& res);
Answer agentCmdGetDiffPercnetWeb(const Request& req, Result& res);

// Recovery and difference bitmap (agt_handlers_recovery.cpp).
Answer agentCmdRecoveryInfo(const Request& req, Result& res);
Answer agentCmdRecoveryMirror(const Request& req, Result& res);
Answer agentCmdRecoveryCancel(const Request& req, Result& res);
Answer agentCmdRecoveryShm(const Request& req, Result& res);
Answer agentCmdPortAction(const Request& req, Result& res);
Answer agentCmdGetDiffNum(const Request& req, Result& res);
Answer agentCmdReadBitmapData(const Request& req, Result& res);
Answer agentCmdRecovery(const Request& req, Result& res);
Answer agentCmdClearBitmap(const Request& req, Result& res);
Answer agentCmdSetNmpTime(const Request& req, Result& res);
Answer agentCmdGetIterationInfo(const Request& req, Result& res);
Answer agentCmdGetBmpMaxNum(const Request& req, Result& res);
Answer agentCmdGetBlkCount(const Request& req, Result& res);

}  // namespace agt
