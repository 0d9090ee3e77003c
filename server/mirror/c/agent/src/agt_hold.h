// The word the agent gives a driver that holds back synchronous writes its peer never
// confirmed: the driver may let them go on alone only once the peer cannot take over
// without them. One round a second over this server's mirrors (agt_watch.cpp runs it).
#pragma once

#include <string>

namespace agt {

// What this server knows, when its driver holds writes, about the peer and itself.
struct HoldView {
    int peer_status = 0;           // the node manager's: 1 up, 2 down, else not known
    bool going_down = false;       // this server's cluster stops, halts or is not running
    bool np_pending = false;       // a network-partition resolution is under way
    bool reaches_outside = false;  // none of this server's partition resources fails
    bool forced_stop_used = true;  // lost servers are forced off before a takeover
    bool peer_forced_off = false;  // this server forced the peer off in its down period
};

enum class HoldStep {
    keep,       // nobody knows the peer stale: acknowledging would risk the writes
    mark_peer,  // the peer is up: mark its side stale through its agent, then let go
    release,    // the cluster decided this server goes on and the peer cannot take over
};

HoldStep hold_step(const HoldView& v);

// One round: the mirrors whose driver holds writes, each given its word. `me` is this
// server's name.
void hold_round(const std::string& me);

}  // namespace agt
