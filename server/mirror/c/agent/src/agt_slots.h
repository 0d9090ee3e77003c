// The connections each peer holds at once. A worker is a grandchild the daemon cannot
// wait for, so each one carries the write end of a pipe whose read end the daemon keeps:
// the worker's end (its exit, or a crash) hangs the pipe up, and the slot is free again.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "cs_fd.h"

namespace agt {

// A peer's share: more than all the mirrors' recoveries (each holds its connection for the
// copy) and a status round beside them, far less than a flood of idle connections.
constexpr std::size_t kConnectionsPerPeer = 32;

class PeerSlots {
  public:
    // The worker's end of a new slot for `peer`, or an empty owner when `peer` holds its
    // share (or no pipe can be made).
    cs::UniqueFd take(const std::string& peer);
    // Closes the daemon's ends in a process forked from it: workers need none of them.
    void forget_in_child();
    std::size_t held(const std::string& peer);

  private:
    struct Slot {
        std::string peer;
        cs::UniqueFd done;  // hung up when the worker ends
    };
    void reap();
    std::vector<Slot> slots_;
};

}  // namespace agt
