// The echo check of a mirror's peer over its mirror connections, shared by the recovery's
// start and the watch over a running recovery's transfers.
#pragma once

#include <optional>

namespace mdadmn {

// Whether the peer answers an echo now over one of the mirror's connections the driver has
// not given up. The driver gives a connection up only after several echo cycles and a
// write's ACK1 wait may end sooner: a peer silent for that long still has its connection
// shown usable, and a recovery over it would hold every write it mirrors until the driver
// gives up. Nothing when it cannot be told (no driver answer, no ping command), or when
// the mirror's settings switch the echo check off: its links may then not carry echoes.
// `path` is the NMP device; the check takes at most a few seconds.
std::optional<bool> peer_answers(const char* alias, int index, const char* path);

}  // namespace mdadmn
