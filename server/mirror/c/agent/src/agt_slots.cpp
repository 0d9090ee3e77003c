// Per-peer connection slots of the serving loop, freed by the hang-up of each worker's pipe.
#include "agt_slots.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>

namespace agt {

// A slot lasts as long as the write end that take() hands out: take() counts through held(), which
// first has reap() poll without waiting and drop the hung-up pipes.
void PeerSlots::reap() {
    std::vector<pollfd> fds;
    fds.reserve(slots_.size());
    for (const Slot& s : slots_) fds.push_back({s.done.get(), POLLIN, 0});
    if (fds.empty() || poll(fds.data(), fds.size(), 0) <= 0) return;
    // Runs backwards so that erasing slot i leaves the lower indices matching `fds`.
    for (std::size_t i = fds.size(); i-- > 0;)
        if (fds[i].revents != 0) slots_.erase(slots_.begin() + static_cast<std::ptrdiff_t>(i));
}

std::size_t PeerSlots::held(const std::string& peer) {
    reap();
    return static_cast<std::size_t>(
        std::count_if(slots_.begin(), slots_.end(), [&](const Slot& s) { return s.peer == peer; }));
}

cs::UniqueFd PeerSlots::take(const std::string& peer) {
    if (held(peer) >= kConnectionsPerPeer) return {};
    int ends[2];
    // Without O_CLOEXEC, a program the worker executes could keep the slot taken.
    if (pipe2(ends, O_CLOEXEC) != 0) return {};
    slots_.push_back({peer, cs::UniqueFd(ends[0])});
    return cs::UniqueFd(ends[1]);
}

void PeerSlots::forget_in_child() {
    slots_.clear();
}

}  // namespace agt
