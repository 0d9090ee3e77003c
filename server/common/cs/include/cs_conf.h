// Checks of the current cluster configuration that several programs make alike: the control
// daemon refuses what they find, the start command and the upload tell it first.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cs_enum.h"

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

// A setting that an object of the configuration must have and that neither the
// configuration nor the policy of its type gives: the object ("resource exec@app1"), the
// key below it ("act/timeout") and the policy that could give it, as its path below
// etc/policy without ".pol" ("exec", "monitor/httpw").
struct MissingSetting {
    std::string object;
    std::string key;
    std::string type;
};

// The first resource of the current configuration without a setting that every start and
// stop of it reads (the activation and deactivation time-outs, a dependency list or the
// default of its type), else, where the process manager's policy starts the resource
// monitor (runs_resource_monitor), the first monitor without one that the resource monitor
// needs to run it (its polling, relation, recovery thresholds and target); none when each
// has them. Types without a policy file are left to the policy check. The
// configuration library must be initialised and a configuration current.
std::optional<MissingSetting> missing_setting();

// Whether one of the process manager's daemon slots (etc/policy/pm.pol) is the resource
// monitor; true when the policy cannot be read, as the installed one has it.
bool runs_resource_monitor();

// Two mirror resources ("md@NAME", "hd@NAME") with one port among their data, heartbeat
// and ACK2 ports, or one (`first` and `second` alike) that gives two of its own three the
// same number: the mirror driver refuses it when it is brought up.
struct SharedMirrorPort {
    int port = 0;
    std::string first;
    std::string second;
};

// The first mirror disk or hybrid disk resource of the current configuration whose own
// ports are not all different, or pair that shares a port, a port left out being the
// policy's; none when each has its own. The configuration library must be initialised
// and a configuration current.
std::optional<SharedMirrorPort> shared_mirror_port();

// What the administrator is told of it, without a final stop.
std::string mirror_port_text(const SharedMirrorPort& shared);

// A group whose policy names a server that the configuration has no entry for: the
// control daemon refuses the whole configuration at that group's start.
struct UnknownServer {
    std::string group;
    std::string server;
};
std::optional<UnknownServer> group_on_unknown_server();

// One reason not to run the current configuration, as the start command and the upload
// tell it (without a program prefix or final stop), with the start command's exit status.
struct ConfMistake {
    int status;
    std::string text;
};

// Every mistake of the current configuration that keeps a server out of the cluster or a
// group, monitor or mirror from ever starting: a resource, monitor, heartbeat or partition
// type without its policy file below `install` (16), an object without a setting it needs
// (31), a floating address or a mirror port given twice (30), a group on a server the
// configuration does not name (32). The host name check belongs to the start alone. The
// configuration library must be initialised and a configuration current.
std::vector<ConfMistake> configuration_mistakes(const std::string& install);

// The first attributes of the elements a path names (server names, type names, ...) in the
// current configuration; none when the path names nothing or cannot be read.
std::vector<std::string> names_of(const char* path);

}  // namespace cs
