// Exact reads and whole writes with a deadline: move what is ready, else wait with poll in
// slices of at most a second (so a stop flag is seen), repeat.
#include "cs_io.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace cs {

namespace {

using Clock = IoLimits::Clock;

enum class Wait { Ready, TimedOut, Stopped, Failed };

Wait wait_for(int fd, short events, const IoLimits& limits, int* error) {
    for (;;) {
        int slice_ms = 1000;
        if (limits.deadline) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  *limits.deadline - Clock::now())
                                  .count();
            if (left <= 0) return Wait::TimedOut;
            slice_ms = static_cast<int>(std::min<long long>(left, 1000));
        }
        // A set flag ends the waiting, not the move of what is ready: a stream that never
        // pauses for a whole slice must not keep a stopping thread reading.
        const bool stopping = limits.stop != nullptr && limits.stop->load();
        pollfd pfd{fd, events, 0};
        const int r = poll(&pfd, 1, stopping ? 0 : slice_ms);
        if (r > 0) return Wait::Ready;  // hang-up and errors too: the transfer call tells
        if (r < 0 && errno != EINTR) {
            *error = errno;
            return Wait::Failed;
        }
        if (limits.stop != nullptr && limits.stop->load()) return Wait::Stopped;
    }
}

size_t chunk(size_t left, const IoLimits& limits) {
    return limits.piece > 0 ? std::min(left, limits.piece) : left;
}

IoOutcome end_of_wait(Wait w, size_t done, int error) {
    switch (w) {
        case Wait::TimedOut:
            return {IoResult::TimedOut, done, 0};
        case Wait::Stopped:
            return {IoResult::Stopped, done, 0};
        default:
            return {IoResult::Failed, done, error};
    }
}

}  // namespace

// A socket is first asked without waiting: what the caller reads has mostly arrived
// already (it waited for the reply, or the reply's head told the length of what follows), and
// a poll before each call doubled the calls of every exchange. Anything else is read only
// once a poll says it is ready: a blocking pipe would wait in the read.
IoOutcome read_exact(int fd, void* buf, size_t len, const IoLimits& limits) {
    auto* p = static_cast<unsigned char*>(buf);
    size_t got = 0;
    bool socket = true;
    bool wait = false;
    while (got < len) {
        ssize_t n;
        if (socket && !wait) {
            n = recv(fd, p + got, chunk(len - got, limits), MSG_DONTWAIT);
            if (n < 0 && errno == ENOTSOCK) socket = false;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOTSOCK)) {
                wait = true;
                continue;
            }
        } else {
            int error = 0;
            if (Wait w = wait_for(fd, POLLIN, limits, &error); w != Wait::Ready)
                return end_of_wait(w, got, error);
            n = read(fd, p + got, chunk(len - got, limits));
            wait = false;
        }
        if (n == 0) return {IoResult::Closed, got, 0};
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            if (errno == ECONNRESET) return {IoResult::Closed, got, errno};
            return {IoResult::Failed, got, errno};
        }
        got += static_cast<size_t>(n);
    }
    return {IoResult::Done, got, 0};
}

// As a read: a socket with room (nearly always) takes the bytes without a poll first.
IoOutcome write_all(int fd, const void* buf, size_t len, const IoLimits& limits) {
    const auto* p = static_cast<const unsigned char*>(buf);
    size_t sent = 0;
    bool socket = true;
    bool wait = false;
    while (sent < len) {
        if (!socket || wait) {
            int error = 0;
            if (Wait w = wait_for(fd, POLLOUT, limits, &error); w != Wait::Ready)
                return end_of_wait(w, sent, error);
        }
        const size_t n_ask = chunk(len - sent, limits);
        ssize_t n = socket ? send(fd, p + sent, n_ask, MSG_NOSIGNAL | (wait ? 0 : MSG_DONTWAIT))
                           : write(fd, p + sent, n_ask);
        wait = false;
        if (n < 0 && socket && errno == ENOTSOCK) {
            socket = false;
            continue;
        }
        if (n < 0 && socket && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            wait = true;
            continue;
        }
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            if (errno == EPIPE || errno == ECONNRESET) return {IoResult::Closed, sent, errno};
            return {IoResult::Failed, sent, errno};
        }
        if (n == 0) return {IoResult::Failed, sent, 0};
        sent += static_cast<size_t>(n);
    }
    return {IoResult::Done, sent, 0};
}

ConnectOutcome connect_within(int fd, const sockaddr* addr, socklen_t len,
                              const ConnectLimits& limits) {
    ConnectOutcome out;
    auto fail = [&out](IoResult result, int error, ConnectStep step) {
        out.result = result;
        out.error = error;
        out.failed_at = step;
    };
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0) {
        fail(IoResult::Failed, errno, ConnectStep::connect);
        return out;
    }
    const bool was_blocking = (flags & O_NONBLOCK) == 0;
    if (was_blocking && fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        fail(IoResult::Failed, errno, ConnectStep::connect);
        return out;
    }
    if (connect(fd, addr, len) != 0) {
        if (errno != EINPROGRESS) {
            fail(IoResult::Failed, errno, ConnectStep::connect);
        } else {
            out.waited = true;
            for (;;) {
                if (limits.stopped && limits.stopped()) {
                    fail(IoResult::Stopped, 0, ConnectStep::wait);
                    break;
                }
                long long slice = limits.slice.count();
                bool last = false;
                if (limits.deadline) {
                    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                                          *limits.deadline - ConnectLimits::Clock::now())
                                          .count();
                    // A caller that ran late (a loaded machine) still takes a handshake
                    // that completed meanwhile: one look without waiting decides.
                    last = left <= 0;
                    slice = std::clamp<long long>(left, 0, slice);
                }
                pollfd pfd[2] = {{fd, POLLOUT, 0}, {limits.wake_fd, POLLIN, 0}};
                const int r = poll(pfd, 2, static_cast<int>(slice));
                if (r < 0 && errno == EINTR) continue;
                if (r < 0) {
                    fail(IoResult::Failed, errno, ConnectStep::wait);
                    break;
                }
                if (r > 0 && (pfd[1].revents & POLLIN) != 0 && pfd[0].revents == 0) {
                    fail(IoResult::Stopped, 0, ConnectStep::wait);
                    break;
                }
                if (r == 0 && last) {
                    fail(IoResult::TimedOut, ETIMEDOUT, ConnectStep::wait);
                    break;
                }
                if (r == 0) continue;
                int err = 0;
                socklen_t elen = sizeof err;
                if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen) != 0) err = errno;
                if (err != 0) fail(IoResult::Failed, err, ConnectStep::status);
                break;
            }
        }
    }
    const int saved = errno;
    if (was_blocking && fcntl(fd, F_SETFL, flags) != 0 && out.ok())
        fail(IoResult::Failed, errno, ConnectStep::status);
    errno = saved;
    return out;
}

}  // namespace cs
