// One connection of the mirror agent: the request is read and resynchronised on the
// protocol mark (agt_read.cpp), passed through the gate (agt_gate.cpp), handed to the
// handler of its id (agt_dispatch.cpp) and answered with exactly the bytes the requester
// asked for (agt_serve.cpp). Everything here runs in the connection's own process.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <ctime>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "agt_proto.h"
#include "cs_proof.h"
#include "moxlog.h"

namespace agt {

// The agent's log; null until the daemon opens it (lines are then dropped).
extern LOGLIB_OBJ* g_log;

#define AGT_LOG(level, ...) \
    ::log_trace(::agt::g_log, level, __FILE__, __LINE__, __func__, __VA_ARGS__)

// A request as received: the header integers in host order, the body as sent.
struct Request {
    std::array<uint8_t, AGT_MAX_DATA> bytes{};
    bool old_peer = false;

    AGENT_REQUEST& header() { return *reinterpret_cast<AGENT_REQUEST*>(bytes.data()); }
    const AGENT_REQUEST& header() const {
        return *reinterpret_cast<const AGENT_REQUEST*>(bytes.data());
    }
    int32_t id() const { return header().iRequest; }
    // A network-order int of the body, zero beyond what was received.
    int32_t body_int(size_t offset) const;
    // A 64-bit size of the body (most significant byte first), zero beyond what was received.
    uint64_t body_size(size_t offset) const;
    // A text of the body within its field and within what was received.
    std::string body_text(size_t offset, size_t field) const;
};

// The answer: the result header in host order while the handler runs.
struct Result {
    std::array<uint8_t, AGT_MAX_DATA> bytes{};
    AGENT_RESULT& header() { return *reinterpret_cast<AGENT_RESULT*>(bytes.data()); }
    template <typename T>
    T& as() {
        static_assert(sizeof(T) <= AGT_MAX_DATA);
        return *reinterpret_cast<T*>(bytes.data());
    }
};

// Reads one request (framing and resynchronisation); false: the connection is to be closed
// unanswered. `timeout_s` bounds the first wait and the whole read.
bool read_request(int fd, int timeout_s, Request& req);

// 0 to pass, else the refusal status.
int32_t gate(const Request& req);

// What a handler leaves for the connection.
enum class Answer { send, none };
using Handler = Answer (*)(const Request&, Result&);

// The handler of an id, its header check included.
Answer dispatch(const Request& req, Result& res);

struct ServeSettings {
    int server_timeout_s = 5;  // scaled by the cluster's time-out ratio per connection
    int req_deal_time_s = 20;  // a request that takes this long is logged as delayed
    time_t accept_time = 0;
    // The cluster key file (read again when it changes; null without one, and named but
    // unusable no request of a server proves anything), the nonces taken, kept in a file
    // that the connections' processes and the agent's next run share, and whether this
    // connection is one whose request proves root with the key.
    std::shared_ptr<cs::KeyFile> key;
    cs::ProofChecker* checker = nullptr;
    bool must_prove = false;
};

// Serves one accepted connection and closes it.
void serve_connection(int fd, const ServeSettings& settings);

// The read time-out from the configured server time-out and the cluster's ratio.
int read_timeout(int server_timeout_s, int ratio);

// The allowed clients: interconnect addresses of every server, as text.
struct ClientList {
    std::vector<std::string> v4;
    std::vector<std::string> v6;
};
// The peer as text (an IPv4-mapped IPv6 peer as dotted IPv4); empty for other families.
std::string peer_text(const sockaddr_storage& peer, bool& is_v6);
bool client_allowed(const sockaddr_storage& peer, const ClientList& allowed);
// The configured interconnect addresses as the filter compares them.
ClientList client_list(const AGENT_ENABLE_IP_LIST* list);

}  // namespace agt
