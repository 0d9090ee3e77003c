// The community of an SNMP message (v1 or v2c): the second element of its outer SEQUENCE.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

// The community bytes, inside `datagram`; nothing for a datagram that does not begin with
// a SEQUENCE holding an INTEGER version and an OCTET STRING, all within its bounds.
std::optional<std::span<const uint8_t>> snmpmgr_community(std::span<const uint8_t> datagram);
