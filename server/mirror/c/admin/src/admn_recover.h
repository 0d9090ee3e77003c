// What the recovery files share inside the library: the peer requests of a copy and the
// per-process choice between the initial and the ordinary recovery events.
#pragma once

#include "admn_reply.h"
#include "agt_recovery.h"
#include "mdadmn.h"

namespace mdadmn {

// 1 when this process is running the mirror's first construction (events 18/19, not 6/5).
extern int g_init_recovery[256];
bool init_recovery(int index);
// Event 19 or 5 with an empty reason and the alias.
void recovery_failed_event(int index, const char* alias, const char* reason = "");

// One request to the peer: the body is in network order, the header of the answer in host
// order. `status` is the peer's answer code (0 when nothing arrived).
template <typename Req, typename Res>
Reply ask(const char* server, int id, Req& req, Res& res, int32_t& status) {
    auto* header = reinterpret_cast<AGENT_RESULT*>(&res);
    const bool arrived = JupCallAgent(server, id, &req, &res, sizeof req, sizeof res);
    status = header->iStatus;
    if (!arrived) return Reply::unreachable;
    return status == MDADMN_OK ? Reply::ok : Reply::failing;
}

int32_t to_net(int32_t v);
int32_t to_host(int32_t v);

// Request 3: writes the fields of `mask` into the peer's CP.
Reply set_peer_cp(const char* server, int index, int mask, const PG_CP_FLAG_INFO& cp,
                  int32_t& status);
// Request 19: the peer's driver times.
Reply set_peer_time(const char* server, int index, int action, const PG_NMP_TIME_INFO& t,
                    int32_t& status);
// Request 10: opens (action 1) or closes (0) a port of the peer's NMP.
Reply peer_port(const char* server, int index, int portflag, int action, int32_t& status);
// Request 11: the peer's difference count.
Reply peer_diff_num(const char* server, int index, int* count, int32_t& status);

}  // namespace mdadmn
