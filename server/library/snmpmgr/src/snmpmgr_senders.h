// The senders the listener takes traps from: the BMC addresses of the configuration, each
// with the community its traps must carry where one is configured.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

struct SnmpSender {
    uint32_t addr;  // network byte order
    bool check_community;
    std::string community;
};

// Devices 20600 to 20699 of every server of the loaded configuration whose info is an IPv4
// address; a "community" beside the info asks that traps from it carry that community.
std::vector<SnmpSender> snmpmgr_read_senders();

enum class SnmpRefusal { none, sender, community };

// Whether a datagram from `addr` is taken (none) or why not: the address must be a
// configured sender's (an empty list takes none), and where that sender has a community,
// the datagram's must be the same bytes.
SnmpRefusal snmpmgr_sender_check(const std::vector<SnmpSender>& senders, uint32_t addr,
                                 std::span<const uint8_t> datagram);

// The local addresses (network byte order, each once) the kernel would send from to reach
// the senders: the listener binds to these, not to every address of the server. A sender
// with no route is left out and named in `unreachable`.
std::vector<uint32_t> snmpmgr_local_addresses(const std::vector<SnmpSender>& senders,
                                              std::vector<uint32_t>* unreachable);
