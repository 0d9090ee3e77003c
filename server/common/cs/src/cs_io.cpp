// Exact reads and whole writes with a deadline: move what is ready, else wait with poll in
// slices of at most a second (so a stop flag is seen), repeat.
#include "cs_io.h"

#include "cs_proof.h"

#include <fcntl.h>
#include <netinet/in.h>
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

namespace {

// A fresh TCP socket of fd's kind in fd's place, with its descriptor flags: a socket that
// was bound cannot be bound again.
bool renew_socket(int fd, int fl) {
    int family = 0, type = 0, protocol = 0;
    socklen_t n = sizeof family;
    if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &family, &n) != 0) return false;
    n = sizeof type;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &n) != 0) return false;
    n = sizeof protocol;
    if (getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &n) != 0) return false;
    const int fresh = socket(family, type | SOCK_CLOEXEC, protocol);
    if (fresh < 0) return false;
    const int fdflags = fcntl(fd, F_GETFD);
    const bool ok = fcntl(fresh, F_SETFL, fl) == 0 &&
                    dup3(fresh, fd, (fdflags & FD_CLOEXEC) != 0 ? O_CLOEXEC : 0) == fd;
    close(fresh);
    return ok;
}

bool bound(int fd) {
    sockaddr_storage self{};
    socklen_t slen = sizeof self;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&self), &slen) != 0) return false;
    if (self.ss_family == AF_INET) return reinterpret_cast<sockaddr_in*>(&self)->sin_port != 0;
    if (self.ss_family == AF_INET6) return reinterpret_cast<sockaddr_in6*>(&self)->sin6_port != 0;
    return false;
}

// connect, from the source address when one is given, and for root from a port below 1024
// when asked; from any port when this process may bind none or every one is taken. A port
// whose connection to this same peer is still in time-wait fails the connect at once (the
// pair is taken): another port is tried.
int connect_from(int fd, const sockaddr* addr, socklen_t len, const ConnectLimits& limits) {
    if (limits.from_reserved_port && geteuid() == 0) {
        const int fl = fcntl(fd, F_GETFL);
        for (int attempt = 0; attempt < 16; ++attempt) {
            if (!bind_reserved_port(fd, addr->sa_family, limits.source)) break;
            if (connect(fd, addr, len) == 0) return 0;
            if (errno != EADDRNOTAVAIL) return -1;
            if (!renew_socket(fd, fl)) return -1;
        }
        // A socket left bound by a failed port keeps it: the connect needs a fresh one.
        if (bound(fd) && !renew_socket(fd, fl)) return -1;
    }
    if (limits.source != nullptr && bind(fd, limits.source, limits.source_len) != 0) return -1;
    return connect(fd, addr, len);
}

}  // namespace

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
    if (connect_from(fd, addr, len, limits) != 0) {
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
