// The senders the listener takes traps from: the BMC addresses of the configuration.
#pragma once

#include <cstdint>
#include <vector>

// The addresses (network byte order) of devices 20600 to 20699 of every server of the
// loaded configuration; empty when there are none.
std::vector<uint32_t> snmpmgr_read_senders();
// True for a sender in the list, and for any sender when the list is empty.
bool snmpmgr_sender_allowed(const std::vector<uint32_t>& senders, uint32_t addr);
