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
Answer agentCmdGetHdDetailInfo(const Request& req, Result& res);
Answer agentCmdHdGetCurSrv(const Request& req, Result& res);
Answer agentCmdHdOtherChangeCurSrv(const Request& req, Result& res);
Answer agentCmdHdOtherReleaseCurSrv(const Request& req, Result& res);
Answer agentCmdHdMakeCurSrv(const Request& req, Result& res);
Answer agentCmdHdReleaseCurSrv(const Request& req, Result& res);
Answer agentCmdHdSetCurSrv(const Request& req, Result& res);

}  // namespace agt
