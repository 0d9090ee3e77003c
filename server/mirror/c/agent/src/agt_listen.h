// The agent's listening socket and its serving loop.
#pragma once

#include <signal.h>

#include "agt_conn.h"
#include "cs_fd.h"

namespace agt {

constexpr int kDefaultAgentPort = 29004;

// The configured port, or the default one for a port that is no agent's.
int agent_port(int configured);

// IPv6 first (it takes IPv4 peers too, as mapped addresses), then IPv4; non-blocking and
// close-on-exec. An empty owner when neither family can listen.
cs::UniqueFd open_listener(int port);

// Accepts, filters and hands each connection to a process of its own, until `service`
// is no longer 1 (checked at least every five seconds and after every signal).
void serve_loop(int listen_fd, const ClientList& allowed, ServeSettings settings,
                const volatile sig_atomic_t& service);

}  // namespace agt
