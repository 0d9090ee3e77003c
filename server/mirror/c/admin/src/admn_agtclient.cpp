// The agent client: one request to a server's mirror agent per connection. The header is
// filled here, the connection made by the interconnect connector, the answer read whole
// with a time-out per wait, and answers of older agents widened to the current records.
// One call at a time per process: the connection socket is the library's.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "admn_active.h"
#include "admn_log.h"
#include "agt_proto.h"
#include "cs_io.h"
#include "cs_proof.h"
#include "ic_api.h"
#include "mdadmn.h"
#include "shmnm.h"

namespace mdadmn {
namespace {

// The one connection of the process, or -1 when there is none. Nothing here locks it, so two
// threads calling at once would mix their exchanges.
int g_req_socket = -1;
// Kept per thread, so a SkipDownPeers object affects only the requests of the thread it lives on.
thread_local bool g_skip_down_peers = false;
constexpr int kNodeDown = 2;

// The status-only mode of the process (DmAskPeersForStatusOnly) and the servers it found
// unreachable.
bool g_status_only = false;
// Grows only in status-only mode, after a failed connect, and is not emptied. A server that comes
// back later stays skipped until the process ends.
std::vector<std::string> g_unreached;
constexpr int kStatusPingTimeout = 1;

bool unreached(const char* server) {
    return std::find(g_unreached.begin(), g_unreached.end(), server) != g_unreached.end();
}

constexpr int default_client_timeout = 180;
constexpr int default_ping_timeout = 3;
constexpr int max_request_time = 600;
constexpr int min_request_time = 1;

// Converts the three integers only; the mark and the function name are bytes and have no byte
// order. The conversion must be undone once with header_to_host before the caller's request is
// readable again.
void header_to_net(AGENT_REQUEST* h) {
    h->iDataSize = static_cast<int32_t>(htonl(static_cast<uint32_t>(h->iDataSize)));
    h->iResultSize = static_cast<int32_t>(htonl(static_cast<uint32_t>(h->iResultSize)));
    h->iRequest = static_cast<int32_t>(htonl(static_cast<uint32_t>(h->iRequest)));
}

void header_to_host(AGENT_REQUEST* h) {
    h->iDataSize = static_cast<int32_t>(ntohl(static_cast<uint32_t>(h->iDataSize)));
    h->iResultSize = static_cast<int32_t>(ntohl(static_cast<uint32_t>(h->iResultSize)));
    h->iRequest = static_cast<int32_t>(ntohl(static_cast<uint32_t>(h->iRequest)));
}

void drop_socket() {
    // Through the connector, which forgets its record of the connection with it.
    if (g_req_socket >= 0) ic_api_close(g_req_socket);
    // Resetting the value makes a second call harmless. JupCallAgent relies on this, as it drops
    // the socket at its end even when JupProcessCom has already done so.
    g_req_socket = -1;
}

// Gives the seconds allowed for each wait: the configured time multiplied by the ratio, then held
// between 1 and 600. For example, 180 with ratio 2 gives 360, while ratio 4 gives 720 and is cut
// to 600. A value that cannot be read, or a ratio of 0 or less, falls back to its default.
int request_timeout() {
    int timeout = default_client_timeout;
    int code = 0;
    if (!TarvosGetClientTimeout(&timeout, &code)) timeout = default_client_timeout;
    int ratio = 1;
    if (!TarvosGetShmRatio(&ratio, &code) || ratio <= 0) ratio = 1;
    long t = static_cast<long>(timeout) * ratio;
    if (t > max_request_time) {
        ADMN_LOG(MOXLOG_LEVEL_INFO,
                 "Request deal timeout exceed MAX_REQUEST_DEAL_TIME. MAX_REQUEST_DEAL_TIME will "
                 "be used. timeout = <%d>",
                 max_request_time);
        t = max_request_time;
    } else if (t < min_request_time) {
        ADMN_LOG(MOXLOG_LEVEL_INFO,
                 "Request deal timeout exceed MIN_REQUEST_DEAL_TIME. MIN_REQUEST_DEAL_TIME will "
                 "be used. timeout = <%d>",
                 min_request_time);
        t = min_request_time;
    }
    return static_cast<int>(t);
}

// The exchange once more after the agent closed the first connection.
BOOL exchange(const char* server, int timeout, void* request, void* result, int resultSize,
              int* code) {
    if (JupProcessCom(timeout, request, result, resultSize, code)) return TRUE;
    ADMN_LOG(MOXLOG_LEVEL_ERROR, "process comunication(%s) error,errorcode<%0x>! ", server, *code);
    // Only a connection closed by the other side is tried again. After a time-out the agent may
    // still be working on the request, and repeating it would double the wait.
    if (*code != MDADMN_ERR_RESET) return FALSE;
    ADMN_LOG(MOXLOG_LEVEL_INFO, "init socket again");
    // The request header is in network order now; the connector does not read it.
    if (!JupInitSocket(server, timeout, code)) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "out,init socket(%s) error, errorcode<%0x>!", server, *code);
        return FALSE;
    }
    // The second attempt fills the result from its first byte, so a partial answer of the first
    // one is overwritten.
    if (JupProcessCom(timeout, request, result, resultSize, code)) return TRUE;
    ADMN_LOG(MOXLOG_LEVEL_ERROR, "process comunication(%s) error,errorcode<%0x>! ", server, *code);
    // Leaves the reset code in the result in host order, although FALSE is returned. JupCallAgent
    // converts the result header only on success and so does not swap this value.
    if (*code == MDADMN_ERR_RESET)
        reinterpret_cast<AGENT_RESULT*>(result)->iStatus = MDADMN_ERR_RESET;
    return FALSE;
}

}  // namespace

// Any doubt gives false: no host name, no node manager segment, no state for the server. The
// server is then asked as usual, so a missing node manager costs time but does not hide a peer.
// This host itself is not looked up.
bool declared_down(const char* server) {
    char me[256] = {};
    int code = 0;
    if (!JupGetHostName(me, &code) || std::strcmp(me, server) == 0) return false;
    if (shmnm_attach() != 0) return false;
    int status = 0;
    const bool down = shmnm_getnodestat(server, &status) == 0 && status == kNodeDown;
    shmnm_detach();
    return down;
}

// Remembers the earlier setting instead of assuming false. With two nested objects, the inner one
// restores true and skipping goes on until the outer one ends.
SkipDownPeers::SkipDownPeers() : before_(g_skip_down_peers) {
    g_skip_down_peers = true;
}

SkipDownPeers::~SkipDownPeers() {
    g_skip_down_peers = before_;
}

}  // namespace mdadmn

using namespace mdadmn;

extern "C" {

// There is no way back within the process. From here on pings are shortened and a server that
// failed to connect once is not asked again.
void DmAskPeersForStatusOnly(void) {
    g_status_only = true;
}

// Only marks that no connection is held and closes nothing, so it belongs before the first
// connection; JupCloseSocket is the call that ends one.
BOOL JupInitialSocket(void) {
    g_req_socket = -1;
    return TRUE;
}

BOOL JupCloseSocket(void) {
    drop_socket();
    return TRUE;
}

// Port and both time-outs are handed to the connector before the connect, which takes only the
// server name. On success the new socket replaces the stored one without closing it, so an earlier
// connection must have been dropped first. On failure the stored socket is not changed.
BOOL JupInitSocket(const char* serverName, int timeout, int* lpErrCode) {
    int code = 0;
    int port = 0;
    if (!TarvosGetShmAgentPort(&port, &code)) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "TarvosGetShmAgentPort error!<%x> ", code);
        set_code(lpErrCode, MDADMN_ERR_SHM_AGENT_PORT);
        return FALSE;
    }
    int ping = default_ping_timeout;
    if (!TarvosGetPingTimeout(&ping, &code)) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "TarvosGetPingTimeout error!<%x> ", code);
        ping = default_ping_timeout;
    }
    // Only ever shortens the wait: a configured 3 becomes 1, while 0 stays 0.
    if (g_status_only) ping = std::min(ping, kStatusPingTimeout);
    if (ic_api_setport(port) != 0) {
        set_code(lpErrCode, MDADMN_ERR_IC_PORT);
        return FALSE;
    }
    // The sign is tested before the cast, since a negative number would turn into a huge unsigned
    // time-out.
    if (timeout < 0 || ic_api_settout(static_cast<unsigned>(timeout)) != 0) {
        set_code(lpErrCode, MDADMN_ERR_IC_TOUT);
        return FALSE;
    }
    if (ping < 0 || ic_api_set_ping_tout(static_cast<unsigned>(ping)) != 0) {
        set_code(lpErrCode, MDADMN_ERR_IC_PING_TOUT);
        return FALSE;
    }
    int sock = -1;
    if (int rc = ic_api_connect(serverName, &sock); rc != 0) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "ic_api_connect(%s) error!<%x> ",
                 serverName == nullptr ? "(null)" : serverName, rc);
        set_code(lpErrCode, MDADMN_ERR_CONNECT);
        return FALSE;
    }
    g_req_socket = sock;
    set_code(lpErrCode, MDADMN_OK);
    ADMN_LOG(MOXLOG_LEVEL_TRACE, "out:errorcode<%0x> ,socket <%d>", MDADMN_OK, sock);
    return TRUE;
}

// Expects the request header in network order and leaves the result in network order; JupCallAgent
// converts both. Every failure drops the socket, so a retry has to connect again. After success
// the socket stays open for the caller to drop.
BOOL JupProcessCom(int timeout, void* request, void* result, int resultSize, int* lpErrCode) {
    auto* req = static_cast<AGENT_REQUEST*>(request);
    auto* res = static_cast<unsigned char*>(result);
    const int data_size = static_cast<int32_t>(ntohl(static_cast<uint32_t>(req->iDataSize)));
    const int request_id = static_cast<int32_t>(ntohl(static_cast<uint32_t>(req->iRequest)));
    // The number of bytes sent comes from the request header, so it is checked against the limits
    // before it is used to read the caller's buffer.
    if (g_req_socket < 0 || data_size < static_cast<int>(sizeof(AGENT_REQUEST)) ||
        data_size > AGT_MAX_DATA || resultSize < static_cast<int>(sizeof(AGENT_RESULT)) ||
        resultSize > AGT_MAX_DATA) {
        set_code(lpErrCode, MDADMN_ERR_SEND);
        drop_socket();
        return FALSE;
    }
    // Sent with the proof of root when this process holds the cluster key; on a copy, as a
    // retry after a reset sends the caller's bytes again.
    std::vector<uint8_t> proven(static_cast<const uint8_t*>(request),
                                static_cast<const uint8_t*>(request) + data_size);
    // Points to the caller's bytes unless signing succeeds. A request whose name exceeds the
    // limit, or which cannot be signed, is sent without the proof.
    const auto* out = static_cast<const unsigned char*>(request);
    if (agt::request_name(request_id).size() <= AGT_PROOF_NAME_MAX &&
        cs::proof_sign_to_peer(cs::process_cluster_key(),
                               {AGT_PROOF_PROTOCOL, AGT_PROOF_HEAD_AT, AGT_PROOF_TAG_AT},
                               g_req_socket, proven))
        out = proven.data();
    if (const cs::IoOutcome sent = cs::write_all(g_req_socket, out, static_cast<size_t>(data_size));
        !sent.ok()) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "send request data  error! errno<%x>,message<%s>", sent.error,
                 std::strerror(sent.error));
        set_code(lpErrCode, MDADMN_ERR_SEND);
        drop_socket();
        return FALSE;
    }
    // Reads until the full resultSize has arrived, as a stream may deliver it in pieces: an answer
    // of 200 bytes can come as 120 and then 80. The time-out applies to each wait and not to the
    // whole answer, so a slow sender can keep this loop going longer than the time-out.
    for (int got = 0; got < resultSize;) {
        pollfd p{g_req_socket, POLLIN, 0};
        // The poll call takes milliseconds. The largest value from request_timeout, 600, gives
        // 600000 and fits an int.
        int ready = poll(&p, 1, timeout * 1000);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) {
            ADMN_LOG(MOXLOG_LEVEL_ERROR, "out,select  error! errno<%x>,message<%s>nRetVal<%d>,",
                     errno, std::strerror(errno), ready);
            set_code(lpErrCode, MDADMN_ERR_RECV);
            drop_socket();
            return FALSE;
        }
        if (ready == 0) {
            ADMN_LOG(MOXLOG_LEVEL_ERROR, "out,recieve response  timeout! errno<%x>,message<%s>",
                     errno, std::strerror(errno));
            set_code(lpErrCode, MDADMN_ERR_RECV_TIMEOUT);
            drop_socket();
            return FALSE;
        }
        // Asks for no more than the bytes still missing, so the data cannot run past the end of
        // the result.
        ssize_t n = recv(g_req_socket, res + got, static_cast<size_t>(resultSize - got), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Kept apart from other receive errors because MDADMN_ERR_RESET is the one code that
            // makes exchange connect and send again.
            const bool reset = errno == ECONNRESET || errno == ECONNREFUSED;
            ADMN_LOG(MOXLOG_LEVEL_ERROR,
                     reset ? "recieve response  error(reset)! errno<%x>,message<%s>"
                           : "recieve response  error! errno<%x>,message<%s>",
                     errno, std::strerror(errno));
            set_code(lpErrCode, reset ? MDADMN_ERR_RESET : MDADMN_ERR_RECV);
            drop_socket();
            return FALSE;
        }
        // The other side closed in an orderly way before the answer was complete. This counts as a
        // reset too, so it leads to the same second attempt.
        if (n == 0) {
            ADMN_LOG(MOXLOG_LEVEL_ERROR, "recieve 0byte  error! ");
            set_code(lpErrCode, MDADMN_ERR_RESET);
            drop_socket();
            return FALSE;
        }
        got += static_cast<int>(n);
        ADMN_LOG(MOXLOG_LEVEL_TRACE, "recv size<%d>,current size<%d>,all<%d>", static_cast<int>(n),
                 got, resultSize);
    }
    // Widening needs the complete answer, so it comes after the loop. The two sizes are read only
    // for the trace entry, and only when the answer was in fact widened.
    if (agt::widen_old_result(request_id,
                              std::span<uint8_t>(res, static_cast<size_t>(resultSize))) &&
        request_id == 57)
        ADMN_LOG(MOXLOG_LEVEL_TRACE, "devsize:%llu,nmpsize:%llu",
                 static_cast<unsigned long long>(agt::read_size(res + 168)),
                 static_cast<unsigned long long>(agt::read_size(res + 176)));
    set_code(lpErrCode, MDADMN_OK);
    const auto* head = reinterpret_cast<const AGENT_RESULT*>(res);
    // The values are converted for the log only; the buffer itself keeps network order, and
    // converting it here would make JupCallAgent swap it twice.
    ADMN_LOG(MOXLOG_LEVEL_TRACE, "out:errorcode<%0x>,status<%0x>,datasize<%d>", MDADMN_OK,
             static_cast<int>(ntohl(static_cast<uint32_t>(head->iStatus))),
             static_cast<int>(ntohl(static_cast<uint32_t>(head->iDataSize))));
    return TRUE;
}

// TRUE means that an answer arrived, not that the request succeeded; the caller still has to look
// at iStatus. Only the headers are converted here, so the caller puts the request body in network
// order beforehand and converts the result body afterwards.
BOOL JupCallAgent(const char* serverName, int requestId, void* request, void* result,
                  int requestSize, int resultSize) {
    if (serverName == nullptr || request == nullptr || result == nullptr ||
        requestSize < static_cast<int>(sizeof(AGENT_REQUEST)) || requestSize > AGT_MAX_DATA ||
        resultSize < static_cast<int>(sizeof(AGENT_RESULT)) || resultSize > AGT_MAX_DATA) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "invalid parameter(id %d, sizes %d %d)", requestId,
                 requestSize, resultSize);
        return FALSE;
    }
    // Both skips come before the header is filled, so the request is untouched and no connection
    // is tried. To the caller this looks the same as a server that did not answer.
    if (g_skip_down_peers && declared_down(serverName)) {
        ADMN_LOG(MOXLOG_LEVEL_INFO, "ServerName<%s> is down, request<%d> not sent", serverName,
                 requestId);
        return FALSE;
    }
    if (g_status_only && unreached(serverName)) {
        ADMN_LOG(MOXLOG_LEVEL_INFO, "ServerName<%s> did not answer, request<%d> not sent",
                 serverName, requestId);
        return FALSE;
    }
    auto* req = static_cast<AGENT_REQUEST*>(request);
    auto* res = static_cast<AGENT_RESULT*>(result);
    std::memcpy(req->header, AGT_MARK, sizeof(AGT_MARK));
    req->iDataSize = requestSize;
    req->iResultSize = resultSize;
    req->iRequest = requestId;
    // Cleared first and then filled with at most one byte less than the field, so the name ends in
    // a zero even when it had to be cut.
    std::memset(req->LocalFuncName, 0, sizeof(req->LocalFuncName));
    const std::string_view name = agt::request_name(requestId);
    std::memcpy(req->LocalFuncName, name.data(),
                std::min(name.size(), sizeof(req->LocalFuncName) - 1));

    const int timeout = request_timeout();
    int code = 0;
    BOOL ok = FALSE;
    if (!JupInitSocket(serverName, timeout, &code)) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "out,init socket(%s) error, errorcode<%0x>!", serverName,
                 code);
        // Only a failed connect marks the server. Failures to read the port or set a time-out are
        // local and say nothing about it.
        if (g_status_only && code == MDADMN_ERR_CONNECT) g_unreached.emplace_back(serverName);
    } else {
        // The header stays in network order through both attempts of exchange and is turned back
        // whatever the outcome, so the caller can use the same request again.
        header_to_net(req);
        ok = exchange(serverName, timeout, request, result, resultSize, &code);
        header_to_host(req);
        if (ok) {
            res->iDataSize = static_cast<int32_t>(ntohl(static_cast<uint32_t>(res->iDataSize)));
            res->iStatus = static_cast<int32_t>(ntohl(static_cast<uint32_t>(res->iStatus)));
            // This status is reported as if no answer had come: FALSE with a cleared status.
            // PeerFlags::send, for example, then returns unreachable rather than failing.
            if (res->iStatus == MDADMN_ERR_AGT_PARTITION) {
                res->iStatus = 0;
                ok = FALSE;
            }
        }
    }
    drop_socket();
    ADMN_LOG(MOXLOG_LEVEL_TRACE, "out<%d>", ok);
    return ok;
}

// Stricter than declared_down: there an unknown state still lets the request go out, here only
// state 1 does. A state that cannot be read means FALSE without any connection attempt. A request
// that passes is still subject to the skips in JupCallAgent.
BOOL JupCallAgentAfterNmCheck(const char* serverName, int requestId, void* request, void* result,
                              int requestSize, int resultSize) {
    int status = 0;
    const bool attached = shmnm_attach() == 0;
    const int rc = shmnm_getnodestat(serverName, &status);
    // Detaches only if the attach above succeeded, so the calls stay paired.
    if (attached) shmnm_detach();
    if (rc != 0) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "shmnm_getnodestat() failed(%s, %d).",
                 serverName == nullptr ? "(null)" : serverName, rc);
        return FALSE;
    }
    if (status != 1) {
        ADMN_LOG(MOXLOG_LEVEL_INFO, "ServerName<%s> NmStatus<%0x>, Skip JupCallAgent()", serverName,
                 status);
        return FALSE;
    }
    return JupCallAgent(serverName, requestId, request, result, requestSize, resultSize);
}

}  // extern "C"
