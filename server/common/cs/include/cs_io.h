// Exact reads and whole writes on a descriptor (socket or pipe), bounded by a deadline, so
// that every protocol reads "exactly n bytes or tell me why" in one way. The descriptor
// may be blocking or not: the wait is a poll, the transfer one call per readiness. What is
// logged stays with the caller, which knows its protocol's lines; the outcome says how far
// the transfer came and the errno that ended it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>

namespace cs {

enum class IoResult {
    Done,      // every byte moved
    TimedOut,  // the deadline passed first
    Closed,    // the peer ended the stream (read of 0, or EPIPE/ECONNRESET on a write)
    Failed,    // another error; `error` holds its errno
    Stopped,   // the stop flag was seen set while waiting
};

struct IoOutcome {
    IoResult result = IoResult::Done;
    size_t done = 0;  // bytes moved before the end
    int error = 0;    // errno of the call that failed, 0 otherwise
    bool ok() const { return result == IoResult::Done; }
};

struct IoLimits {
    using Clock = std::chrono::steady_clock;
    // No deadline waits as long as the peer keeps the stream open.
    std::optional<Clock::time_point> deadline;
    // Most bytes handed to one recv or send; 0 for no limit.
    size_t piece = 0;
    // Looked at before each wait and once a second while waiting: a set flag ends the
    // transfer (Stopped) at the first moment nothing is ready to move.
    const std::atomic<bool>* stop = nullptr;
};

// The point `span` from now.
inline std::chrono::steady_clock::time_point deadline_in(std::chrono::milliseconds span) {
    return std::chrono::steady_clock::now() + span;
}

IoOutcome read_exact(int fd, void* buf, size_t len, const IoLimits& limits = {});
// Sockets are written with MSG_NOSIGNAL: a peer that went away fails the write instead of
// raising SIGPIPE in a daemon.
IoOutcome write_all(int fd, const void* buf, size_t len, const IoLimits& limits = {});

}  // namespace cs
