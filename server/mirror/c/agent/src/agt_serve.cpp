// One connection from the first byte to the close: read, gate, handler, answer.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agt_conn.h"
#include "cs_fd.h"
#include "cs_io.h"
#include "mdfunc_shm.h"

namespace agt {

// Takes one connected socket through to its close. serve_connection() scales the time-out by the
// shared-memory ratio, then passes the request through read_request(), the optional
// request_proven(), gate() and dispatch(), and send_answer() writes the result. The request header
// stays in host order throughout, while the result header is swapped in place as it is sent.
// client_allowed() and client_list() decide by address text, so both sides of the comparison come
// from inet_ntop().
LOGLIB_OBJ* g_log = nullptr;

namespace {

constexpr int kRecoveryMirror = 7;

// Sends exactly `iResultSize` bytes of the result buffer with its header in network order.
bool send_answer(int fd, Result& res, int32_t result_size, int timeout_s) {
    // The swap is done in place: after this call the header no longer reads correctly in host
    // order, and a second call on the same Result would swap it back.
    AGENT_RESULT& h = res.header();
    h.iDataSize = static_cast<int32_t>(htonl(static_cast<uint32_t>(h.iDataSize)));
    h.iStatus = static_cast<int32_t>(htonl(static_cast<uint32_t>(h.iStatus)));
    // `result_size` is the peer's own iResultSize, which read_request() has already bounded by
    // sizeof(AGENT_RESULT) and AGT_MAX_DATA. The deadline starts afresh here, so time spent in the
    // handler does not shorten it.
    const cs::IoOutcome out = cs::write_all(fd, res.bytes.data(), static_cast<size_t>(result_size),
                                            {cs::deadline_in(std::chrono::seconds(timeout_s))});
    if (!out.ok()) {
        AGT_LOG(MOXLOG_LEVEL_ERROR, "send=-1, close and free it, errno:%d, msg:%s", out.error,
                strerror(out.error));
        return false;
    }
    return true;
}

// The proof of root in a server's request, over the bytes as they came (the header's
// integers back in network order).
bool request_proven(int fd, const ServeSettings& settings, const Request& req) {
    const auto size = static_cast<size_t>(req.header().iDataSize);
    // A copy, because gate() and dispatch() still need the request in host order. It holds just
    // the iDataSize bytes that were announced, not the zero-filled rest of the buffer.
    std::vector<uint8_t> wire(req.bytes.begin(), req.bytes.begin() + static_cast<long>(size));
    auto* h = reinterpret_cast<AGENT_REQUEST*>(wire.data());
    h->iDataSize = static_cast<int32_t>(htonl(static_cast<uint32_t>(h->iDataSize)));
    h->iResultSize = static_cast<int32_t>(htonl(static_cast<uint32_t>(h->iResultSize)));
    h->iRequest = static_cast<int32_t>(htonl(static_cast<uint32_t>(h->iRequest)));
    sockaddr_storage self{}, peer{};
    socklen_t len = sizeof self, plen = sizeof peer;
    const bool ends = getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len) == 0 &&
                      getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen) == 0;
    std::string why;
    std::optional<std::vector<uint8_t>> key;
    if (settings.key != nullptr) key = settings.key->key(&why);
    if (!key)
        AGT_LOG(MOXLOG_LEVEL_ERROR, "cluster key file(%s) %s",
                settings.key != nullptr ? settings.key->path().c_str() : "", why.c_str());
    // Starts as a refusal, so a missing key or an end whose address cannot be read leaves the
    // request refused without the checker being asked.
    cs::ProofVerdict v = cs::ProofVerdict::forged;
    if (settings.checker == nullptr)
        v = cs::ProofVerdict::unrecorded;
    else if (key && ends)
        v = settings.checker->check(*key, {AGT_PROOF_PROTOCOL, AGT_PROOF_HEAD_AT, AGT_PROOF_TAG_AT},
                                    reinterpret_cast<sockaddr*>(&peer),
                                    reinterpret_cast<sockaddr*>(&self), wire);
    if (v == cs::ProofVerdict::proven) return true;
    bool v6 = false;
    const std::string text = ends ? peer_text(peer, v6) : "";
    AGT_LOG(MOXLOG_LEVEL_ERROR, "remote ip<%s> refused: %s!", text.c_str(),
            cs::proof_verdict_text(v));
    return false;
}

}  // namespace

void serve_connection(int fd, const ServeSettings& settings) {
    // Owns the descriptor from here on. The returns inside the lambda below leave only the lambda,
    // so each outcome still reaches the shutdown and close.
    cs::UniqueFd conn(fd);
    // Both buffers are 10 KiB: off the stack of a process that may run deep library calls.
    auto req = std::make_unique<Request>();
    auto res = std::make_unique<Result>();
    int32_t status = 0;
    // The ratio follows the cluster's load: read for every connection.
    int ratio = 1, code = 0;
    if (!TarvosGetShmRatio(&ratio, &code)) {
        AGT_LOG(MOXLOG_LEVEL_WARNING, "TarvosGetShmRatio! errno<%0x>", code);
        ratio = 1;
    }
    // The product is clamped to 1..600 seconds: a server time-out of 90 with ratio 8 gives 720,
    // hence 600.
    const int timeout_s = read_timeout(settings.server_timeout_s, ratio);
    const bool served = [&] {
        if (!read_request(fd, timeout_s, *req)) return false;
        // Refused as a local user's connection is: closed without an answer.
        if (settings.must_prove && !request_proven(fd, settings, *req)) return false;
        const int32_t result_size = req->header().iResultSize;
        if (const int32_t refusal = gate(*req); refusal != 0) {
            res->header().iStatus = status = refusal;
            // A refusal still sends the full `result_size` bytes; iDataSize tells the peer how
            // much of them is meaningful.
            res->header().iDataSize = refusal == AGT_ERR_PARTITION ? AGT_PARTITION_RESULT_SIZE : 0;
            return send_answer(fd, *res, result_size, timeout_s);
        }
        if (req->id() == kRecoveryMirror) {
            // The requester is told at once; the recovery runs on while the connection stays.
            auto early = std::make_unique<Result>();
            // A separate Result, since sending swaps its header and the handler must get `res`
            // untouched. If this send fails, the recovery is not started; once it succeeds, the
            // handler's outcome is neither sent nor logged.
            early->header() = {static_cast<int32_t>(sizeof(AGENT_RESULT)), AGT_OK};
            if (!send_answer(fd, *early, result_size, timeout_s)) return false;
            dispatch(*req, *res);
            return true;
        }
        if (dispatch(*req, *res) == Answer::none) return false;
        // Copied before send_answer() turns iStatus into network order, or the delay report below
        // would print swapped bytes.
        status = res->header().iStatus;
        return send_answer(fd, *res, result_size, timeout_s);
    }();
    // shutdown() ends the connection itself, even if another process holds a copy of the
    // descriptor; close alone would only drop this one.
    shutdown(fd, SHUT_RDWR);
    conn.reset();
    const time_t now = time(nullptr);
    // An accept time of 0 turns the report off. Accepted at 1000 with a limit of 5, a request
    // finished at 1005 is reported.
    if (served && settings.accept_time != 0 &&
        now - settings.accept_time >= settings.req_deal_time_s) {
        const std::string_view name = request_name(req->id());
        AGT_LOG(MOXLOG_LEVEL_INFO,
                "dealing with request <%.*s> delayed, \t\t\t\t\t\t\tresult status<0x%x>, used "
                "time<%d>, accept time<%d>, send time <%d>",
                static_cast<int>(name.size()), name.data(), status,
                static_cast<int>(now - settings.accept_time),
                static_cast<int>(settings.accept_time), static_cast<int>(now));
    }
}

bool client_allowed(const sockaddr_storage& peer, const ClientList& allowed) {
    bool v6 = false;
    const std::string text = peer_text(peer, v6);
    // Empty text means a family other than IPv4 or IPv6, and it is refused.
    if (text.empty()) return false;
    if (text == "127.0.0.1" || text == "0.0.0.0" || text == "::1") return true;
    const auto& list = v6 ? allowed.v6 : allowed.v4;
    for (const std::string& a : list) {
        if (a == text) {
            AGT_LOG(MOXLOG_LEVEL_TRACE, "connect ip:<%s> is %s !", text.c_str(), "valid");
            return true;
        }
    }
    AGT_LOG(MOXLOG_LEVEL_TRACE, "connect ip:<%s> is %s !", text.c_str(), "invalid");
    AGT_LOG(MOXLOG_LEVEL_ERROR, "remote ip<%s> invalid!", text.c_str());
    return false;
}

ClientList client_list(const AGENT_ENABLE_IP_LIST* list) {
    ClientList out;
    // A null list gives two empty lists, which leave only the local addresses above allowed.
    for (int i = 0; list != nullptr && i < list->ipCount; ++i) {
        const PG_IC_NET_INFO& e = list->pgNetInfo[i];
        char buf[INET6_ADDRSTRLEN] = {};
        const int af = e.ipversion == 6 ? AF_INET6 : AF_INET;
        if (inet_ntop(af, e.ip_address, buf, sizeof buf) == nullptr) continue;
        (af == AF_INET6 ? out.v6 : out.v4).emplace_back(buf);
    }
    return out;
}

std::string peer_text(const sockaddr_storage& peer, bool& is_v6) {
    char buf[INET6_ADDRSTRLEN] = {};
    is_v6 = false;
    if (peer.ss_family == AF_INET) {
        const auto& a = reinterpret_cast<const sockaddr_in&>(peer);
        inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
        return buf;
    }
    if (peer.ss_family != AF_INET6) return {};
    const auto& a = reinterpret_cast<const sockaddr_in6&>(peer);
    if (IN6_IS_ADDR_V4MAPPED(&a.sin6_addr)) {
        inet_ntop(AF_INET, a.sin6_addr.s6_addr + 12, buf, sizeof buf);
        AGT_LOG(MOXLOG_LEVEL_TRACE, "remoteaddr is ipv4 mapped address, ip = %s", buf);
        return buf;
    }
    is_v6 = true;
    inet_ntop(AF_INET6, &a.sin6_addr, buf, sizeof buf);
    return buf;
}

}  // namespace agt
