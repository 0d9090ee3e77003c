// The watch over a running copy's driver transfers. A transfer waits in the driver for the
// peer's acknowledgement for the ACK time-out, twice, and the driver gives a silent peer up
// only after its echo cycles: over a mirror link cut while the copy runs, the copy hung for
// tens of seconds and both servers showed the recovery running. The watch sees a transfer
// whose recovery record shows no progress for a few seconds, asks the peer for an echo over
// the mirror connections, and cancels the driver's waiting transfers only when none answers:
// a slow link's peer answers and its copy goes on. A cancelled transfer keeps its bits.
#pragma once

#include <atomic>
#include <chrono>
#include <string>

#include "cs_worker.h"

namespace mdadmn {

class TransferWatch {
  public:
    TransferWatch() = default;
    TransferWatch(const TransferWatch&) = delete;
    TransferWatch& operator=(const TransferWatch&) = delete;
    ~TransferWatch() { stop(); }

    // Watches the copy of NMP `index`; without a thread the copy runs unwatched, as before.
    void start(int index, const char* alias, const char* path);
    void stop();

    // Around each driver transfer: only a transfer's wait is judged, not the bitmap reads
    // and the peer's requests between them, which have time-outs of their own.
    void transfer_begins() { transferring_.store(true, std::memory_order_release); }
    void transfer_ends() { transferring_.store(false, std::memory_order_release); }

  private:
    void run(cs::Worker& self);
    void cancel();

    int index_ = -1;
    std::string alias_, path_;
    std::chrono::seconds bound_{3};
    std::atomic<bool> transferring_{false};
    cs::Worker worker_;
};

}  // namespace mdadmn
