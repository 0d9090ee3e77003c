// Checks of the current cluster configuration that several programs make alike: the control
// daemon refuses what they find, the start command and the upload tell it first.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace cs {

// Two floating address resources of one address: the address (without mask or interface)
// and the two resource names, in configuration order.
struct SharedAddress {
    std::string address;
    std::string first;
    std::string second;
};

// The first pair of floating address resources ("/root/resource/fip") of the current
// configuration that share one address; none when each has its own. The configuration
// library must be initialised and a configuration current.
std::optional<SharedAddress> shared_floating_address();

// Two mirror resources ("md@NAME", "hd@NAME") with one port among their data, heartbeat
// and ACK2 ports: the mirror driver refuses the second one when it is brought up.
struct SharedMirrorPort {
    int port = 0;
    std::string first;
    std::string second;
};

// The first pair of mirror disk and hybrid disk resources of the current configuration that
// share a port, a port left out being the policy's; none when each has its own. The
// configuration library must be initialised and a configuration current.
std::optional<SharedMirrorPort> shared_mirror_port();

// The first attributes of the elements a path names (server names, type names, ...) in the
// current configuration; none when the path names nothing or cannot be read.
std::vector<std::string> names_of(const char* path);

}  // namespace cs
