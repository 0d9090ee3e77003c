// Reading one request off a non-blocking connection. The agent only ever peeks at what has
// arrived, finds the protocol mark (skipping noise before it), checks the sizes the header
// announces, and only then consumes exactly one request. Nothing the peer sends can make it
// read more than 10240 bytes, wait past the time-out, or use a header integer that did not
// arrive.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "agt_conn.h"
#include "cs_io.h"

namespace agt {
namespace {

constexpr size_t kHeaderInts = offsetof(AGENT_REQUEST, LocalFuncName);  // 24
constexpr size_t kMarkLen = sizeof(AGT_MARK_OLD) - 1;                   // "Agt1.0"

int32_t int_at(const uint8_t* p, size_t offset) {
    uint32_t v;
    std::memcpy(&v, p + offset, sizeof v);
    return static_cast<int32_t>(ntohl(v));
}

bool consume(int fd, size_t n) {
    uint8_t sink[256];
    while (n > 0) {
        const ssize_t got = recv(fd, sink, std::min(n, sizeof sink), 0);
        if (got <= 0) return false;
        n -= static_cast<size_t>(got);
    }
    return true;
}

}  // namespace

bool read_request(int fd, int timeout_s, Request& req) {
    const auto deadline = cs::deadline_in(std::chrono::seconds(timeout_s));
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, timeout_s * 1000);
    if (ready == 0) {
        AGT_LOG(MOXLOG_LEVEL_ERROR, "select error 0 : select timeout ,socket descriptor <%d>", fd);
        return false;
    }
    if (ready < 0) return false;

    std::array<uint8_t, AGT_MAX_DATA> peek;
    ssize_t got = recv(fd, peek.data(), peek.size(), MSG_PEEK);
    if (got <= 0) return false;
    size_t from = 0;
    for (;;) {
        // A peer that keeps feeding near-marks is cut off by the time-out, not served forever.
        if (std::chrono::steady_clock::now() >= deadline) return false;
        const size_t n = static_cast<size_t>(got);
        const auto* a = static_cast<const uint8_t*>(std::memchr(peek.data() + from, 'A', n - from));
        if (a == nullptr) return false;
        const size_t at = static_cast<size_t>(a - peek.data());
        if (at > 0) {
            if (!consume(fd, at)) return false;
            got = recv(fd, peek.data(), peek.size(), MSG_PEEK);
            if (got <= 0) return false;
            from = 0;
            continue;
        }
        // The header integers are taken only from bytes that arrived.
        if (n < kHeaderInts) {
            AGT_LOG(MOXLOG_LEVEL_TRACE, "recv startoffset<header+sizelen, return wait new data");
            return false;
        }
        if (std::memcmp(peek.data(), AGT_MARK_OLD, kMarkLen) != 0) {
            AGT_LOG(MOXLOG_LEVEL_TRACE, "invalid header, find next A");
            from = 1;
            continue;
        }
        break;
    }
    req.old_peer = std::memcmp(peek.data(), AGT_MARK, sizeof(AGT_MARK) - 1) != 0;
    AGT_LOG(MOXLOG_LEVEL_TRACE, "%s",
            req.old_peer ? "the remote is kestravion old version"
                         : "the remote kestravion is new version");
    const int32_t data_size = int_at(peek.data(), offsetof(AGENT_REQUEST, iDataSize));
    const int32_t result_size = int_at(peek.data(), offsetof(AGENT_REQUEST, iResultSize));
    if (data_size > AGT_MAX_DATA) {
        AGT_LOG(MOXLOG_LEVEL_ERROR,
                "request lenth<%d> is too long! refuse to recv!!! close and free it", data_size);
        return false;
    }
    // A request shorter than its header, or an answer that cannot hold the result header
    // or does not fit the result buffer, cannot be served.
    if (data_size < static_cast<int32_t>(sizeof(AGENT_REQUEST)) ||
        result_size < static_cast<int32_t>(sizeof(AGENT_RESULT)) || result_size > AGT_MAX_DATA) {
        AGT_LOG(MOXLOG_LEVEL_ERROR, "request size<%d> or result size<%d> invalid, close it",
                data_size, result_size);
        return false;
    }

    req.bytes.fill(0);
    if (!cs::read_exact(fd, req.bytes.data(), static_cast<size_t>(data_size), {deadline}).ok())
        return false;
    AGENT_REQUEST& h = req.header();
    h.iDataSize = static_cast<int32_t>(ntohl(static_cast<uint32_t>(h.iDataSize)));
    h.iResultSize = static_cast<int32_t>(ntohl(static_cast<uint32_t>(h.iResultSize)));
    h.iRequest = static_cast<int32_t>(ntohl(static_cast<uint32_t>(h.iRequest)));
    if (h.iRequest < 0 || h.iRequest >= AGT_REQUEST_COUNT) {
        AGT_LOG(MOXLOG_LEVEL_ERROR, "request id<%d> is out of range, close and free it",
                h.iRequest);
        return false;
    }
    return true;
}

int32_t Request::body_int(size_t offset) const {
    if (offset + 4 > static_cast<size_t>(header().iDataSize)) return 0;
    return int_at(bytes.data(), offset);
}

uint64_t Request::body_size(size_t offset) const {
    if (offset + 8 > static_cast<size_t>(header().iDataSize)) return 0;
    return read_size(bytes.data() + offset);
}

std::string Request::body_text(size_t offset, size_t field) const {
    const size_t end = std::min(offset + field, static_cast<size_t>(header().iDataSize));
    if (offset >= end) return {};
    const auto* p = reinterpret_cast<const char*>(bytes.data() + offset);
    return std::string(p, strnlen(p, end - offset));
}

int read_timeout(int server_timeout_s, int ratio) {
    const long long t = static_cast<long long>(server_timeout_s) * ratio;
    if (t > 600) {
        AGT_LOG(MOXLOG_LEVEL_WARNING,
                "Server timeout exceed MAX_SERVER_TIMEOUT. MAX_SERVER_TIMEOUT will be used. "
                "timeout = <%d>",
                600);
        return 600;
    }
    if (t < 1) {
        AGT_LOG(MOXLOG_LEVEL_WARNING,
                "Server timeout exceed MIN_SERVER_TIMEOUT. MIN_SERVER_TIMEOUT will be used.. "
                "timeout = <%d>",
                1);
        return 1;
    }
    return static_cast<int>(t);
}

}  // namespace agt
