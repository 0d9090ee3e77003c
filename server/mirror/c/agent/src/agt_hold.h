// The word the agent gives a driver that holds back synchronous writes its peer never
// confirmed: the driver may let them go on alone only once the peer cannot take over
// without them. One round a second over this server's mirrors (agt_watch.cpp runs it).
#pragma once

#include <map>
#include <string>

#include "cs_fd.h"

namespace agt {

// What this server knows, when its driver holds writes, about the peer and itself.
struct HoldView {
    int peer_status = 0;            // the node manager's: 1 up, 2 down, else not known
    bool going_down = false;        // this server's cluster stops, halts or is not running
    bool np_pending = false;        // a network-partition resolution is under way
    bool reaches_outside = false;   // none of this server's partition resources fails
    bool forced_stop_used = true;   // lost servers are forced off before a takeover
    bool peer_forced_off = false;   // this server forced the peer off in its down period
    int peer_active = -1;           // the peer's CP, asked while it is up: 1 active, 0 not
    bool peer_left_behind = false;  // the peer stopped cleanly, its side marked behind
};

enum class HoldStep {
    keep,       // nobody knows the peer stale: acknowledging would risk the writes
    mark_peer,  // the peer is up: mark its side stale through its agent, then let go
    release,    // the cluster decided this server goes on and the peer cannot take over
    fail,       // the peer is active itself, with writes of its own: these were never
                // acknowledged, and marking the peer stale would have a copy from here
                // overwrite the peer's acknowledged writes
};

HoldStep hold_step(const HoldView& v);

// The NMP nodes of this server's mirrors by index, opened once and kept by the watcher: an
// open of a node waits while any sync of the system waits for the node's cached writes, and
// a held write is one of them until the watcher lets it go. Each kept node counts as an
// opener of it (its module cannot be unloaded): the watcher ends before the agent's stop
// unloads the driver.
using HeldNodes = std::map<int, cs::UniqueFd>;

// Opens the nodes of this server's mirrors not open yet.
void open_nodes(HeldNodes& nodes);

// A peer that stops cleanly while this server runs the mirror marks its own side behind
// (its CP's dirty flag: it takes nothing over without a copy from here first) and says
// so; its word is kept as a mark per mirror until its agent answers again. The marks live
// no longer than this agent: the activation after a restart asks the peer afresh.
void set_peer_left(int index, bool left);
void clear_peer_left_marks();

// Whether the driver of mirror `index` held writes (unmirrored ones, or ones waiting for
// the mirror link) at the watcher's last round, for the status: the status handler must
// not open the node itself, as the watcher keeps it open for.
bool writes_held(int index);

// At this agent's clean stop: every mirror of this server whose peer runs it is marked
// behind here and the peer told so, so that its writes go on without this side. A peer
// that does not answer learns nothing and holds its writes as for a lost server.
void leave_behind(const std::string& me);

// One round: the mirrors whose driver holds writes, each given its word through its kept
// node. `me` is this server's name.
void hold_round(const std::string& me, HeldNodes& nodes);

}  // namespace agt
