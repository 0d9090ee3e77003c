// The simulator's side of its socket protocol (sim_wire.h). Everything arriving here is
// outside input: the header is checked whole before anything is read after it.
#pragma once

#include <optional>

#include "mirkern_user.h"
#include "sim_wire.h"

namespace mksim {

// The header, when it is one this simulator serves; nullopt otherwise.
std::optional<Header> parse_header(std::span<const uint8_t> bytes);

struct Reply {
    int32_t result = 0;
    std::vector<uint8_t> data;
    bool stop = false;  // the simulator ends after answering
};

// Serves one checked request. `fds` pairs the caller's numbers with descriptors of this
// process (already received); `payload` holds exactly header.len bytes.
Reply serve(const Header& header, std::span<uint8_t> payload, const mkuser::Caller& caller);

}  // namespace mksim
