// Exact reads and whole writes on a descriptor (socket or pipe), bounded by a deadline, so
// that every protocol reads "exactly n bytes or tell me why" in one way. The descriptor
// may be blocking or not: a socket is tried without waiting first, the wait is a poll, the
// transfer one call per readiness. What is logged stays with the caller, which knows its
// protocol's lines; the outcome says how far the transfer came and the errno that ended it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>

#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>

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

// Positioned whole reads and writes on a file or a device, which answers or fails without a
// wait: no deadline, no stop flag, a signal only repeats the call. The file position is left
// as it was. A read that meets the end of the file ends Closed with what was there; a write
// that moves nothing ends Failed with error 0 (a device's end), for the caller to name.
// Defined here so the libraries that sit below moxcs (and link none of it) share them.
inline IoOutcome pread_exact(int fd, void* buf, size_t len, off_t at) {
    auto* p = static_cast<unsigned char*>(buf);
    size_t got = 0;
    while (got < len) {
        const ssize_t n = pread(fd, p + got, len - got, at + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) return {IoResult::Closed, got, 0};
        if (n < 0) return {IoResult::Failed, got, errno};
        got += static_cast<size_t>(n);
    }
    return {IoResult::Done, got, 0};
}

inline IoOutcome pwrite_all(int fd, const void* buf, size_t len, off_t at) {
    const auto* p = static_cast<const unsigned char*>(buf);
    size_t sent = 0;
    while (sent < len) {
        const ssize_t n = pwrite(fd, p + sent, len - sent, at + static_cast<off_t>(sent));
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) return {IoResult::Failed, sent, 0};
        if (n < 0) return {IoResult::Failed, sent, errno};
        sent += static_cast<size_t>(n);
    }
    return {IoResult::Done, sent, 0};
}

// A connect that never waits past its deadline: the one way a program reaches a peer that
// may not answer (a server gone down with its address still in the neighbour cache).
enum class ConnectStep {
    connect,  // the connect call itself failed at once
    wait,     // the wait for its end failed
    status,   // the connection ended in an error (`error`: refused, unreachable, ...)
};

struct ConnectOutcome {
    IoResult result = IoResult::Done;  // Done, TimedOut, Stopped or Failed
    int error = 0;                     // errno when Failed; ETIMEDOUT when TimedOut
    ConnectStep failed_at = ConnectStep::connect;
    bool waited = false;  // the connect was in progress and its end was waited for
    bool ok() const { return result == IoResult::Done; }
};

struct ConnectLimits {
    using Clock = std::chrono::steady_clock;
    std::optional<Clock::time_point> deadline;  // none waits as long as the kernel tries
    // Asked before each wait of at most `slice`: true ends the attempt (Stopped).
    std::function<bool()> stopped;
    std::chrono::milliseconds slice{1000};
    // Root connects from a port below 1024: between servers of a cluster without a key,
    // the proof that root sent the requests (cs_proof.h). Options set on the socket
    // before the connect may be lost with a port that was tried and taken.
    bool from_reserved_port = false;
    // The local address to connect from (its port is not used), bound before the connect.
    const sockaddr* source = nullptr;
    socklen_t source_len = 0;
    // Watched beside the socket: readable ends the attempt at once (Stopped). For a stop
    // that a signal handler raises through a pipe, where `stopped` alone would be seen only
    // at the next slice.
    int wake_fd = -1;
};

// Connects `fd` to `addr`; the descriptor's blocking mode is as it was on return.
ConnectOutcome connect_within(int fd, const sockaddr* addr, socklen_t len,
                              const ConnectLimits& limits = {});

}  // namespace cs
