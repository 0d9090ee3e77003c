// The request handlers and the table that selects them. A handler reads the body in
// network order, fills the result body in network order and the result header in host
// order; the connection converts the header and sends.
#pragma once

#include "agt_conn.h"

namespace agt {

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
Answer agentCmdIsolateMirror(const Request& req, Result& res);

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
