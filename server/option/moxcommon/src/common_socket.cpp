// Socket waits bounded by the monitor's time-out, and receives into a buffer that grows.
// A wait also watches the signal pipe: a SIGTERM that came just before the wait began ends
// the run as one that interrupted it.
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <chrono>

#include "common_internal.h"
#include "cs_io.h"
#include "moxcommon.h"

extern "C" int ResWait(int sock) {
    CheckSignal();
    struct pollfd fds[2] = {{sock, POLLIN, 0}, {moxcommon::signal_pipe[0], POLLIN, 0}};
    const int n =
        poll(fds, moxcommon::signal_pipe[0] >= 0 ? 2 : 1, gwaittime > 0 ? gwaittime * 1000 : 0);
    const int err = errno;
    if ((n < 0 && err == EINTR) || (n > 0 && (fds[1].revents & POLLIN) != 0)) {
        CheckSignal();
        // A stop accepted: the wait ends, and the description stays the stop's.
        if (gsignalflag) return OTHER_ERR;
    }
    if (n < 0 || (n > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0)) {
        const int code = n < 0 ? err : 0;
        MONTRACE(1, "select internel error(errno=%d)", code);
        std::snprintf(gshmbuf, sizeof gshmbuf, MSG_INTERNAL, code);
        return OTHER_ERR;
    }
    if (n == 0) {
        MONTRACE(1, "select timeout(errno=%d)", err);
        std::snprintf(gshmbuf, sizeof gshmbuf, MSG_TIMEOUT);
        return TIMEOUT_ERR;
    }
    return SUCCESS;
}

extern "C" int ConnectWait(int sock, const struct sockaddr* addr, socklen_t len, int seconds) {
    CheckSignal();
    if (gsignalflag) return EINTR;
    cs::ConnectLimits limits;
    if (seconds > 0) limits.deadline = cs::deadline_in(std::chrono::seconds(seconds));
    limits.stopped = [] { return gsignalflag != 0; };
    limits.wake_fd = moxcommon::signal_pipe[0];
    const cs::ConnectOutcome out = cs::connect_within(sock, addr, len, limits);
    if (out.result == cs::IoResult::Stopped || gsignalflag) {
        CheckSignal();
        return EINTR;
    }
    return out.ok() ? 0 : out.error;
}

extern "C" int SocketWait(int sock, short events, int ms) {
    CheckSignal();
    if (gsignalflag) return EINTR;
    const auto deadline = cs::deadline_in(std::chrono::milliseconds(ms > 0 ? ms : 0));
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        struct pollfd fds[2] = {{sock, events, 0}, {moxcommon::signal_pipe[0], POLLIN, 0}};
        const int n = poll(fds, moxcommon::signal_pipe[0] >= 0 ? 2 : 1,
                           left.count() > 0 ? static_cast<int>(left.count()) : 0);
        const int err = errno;
        if (gsignalflag) {
            CheckSignal();
            return EINTR;
        }
        // Another signal (a child's end) only cut the wait short.
        if (n < 0 && err == EINTR) continue;
        if (n < 0) return err;
        if (n == 0) return ETIMEDOUT;
        if (fds[0].revents != 0) return 0;
    }
}

extern "C" int ReceiveData(int sock, char** buffer, int* size) {
    std::memset(*buffer, 0, static_cast<std::size_t>(*size));
    const std::size_t marklen = gendmark != nullptr ? std::strlen(gendmark) : 0;
    std::size_t total = 0;
    for (;;) {
        if (int r = ResWait(sock); r != 0) {
            MONTRACE(1, "wait response error(ret=%d)", r);
            return r;
        }
        char chunk[512];
        const ssize_t n = recv(sock, chunk, sizeof chunk, 0);
        if (n < 0) {
            const int err = errno;
            if (err == EINTR) CheckSignal();
            MONTRACE(1, "failed to read from socket(errno:%d)", err);
            std::snprintf(gshmbuf, sizeof gshmbuf, MSG_FUNC, "read", err);
            return API_ERR;
        }
        if (n == 0) {
            MONTRACE(2, "connection was disconnected");
            return SUCCESS;
        }
        const std::size_t got = static_cast<std::size_t>(n);
        total += got;
        if (total >= static_cast<std::size_t>(*size)) {
            const std::size_t grown = static_cast<std::size_t>(*size) + total;
            char* bigger = static_cast<char*>(std::realloc(*buffer, grown));
            if (bigger == nullptr) {
                const int err = errno;
                MONTRACE(1, "Memory Allocate error(error:%d)", err);
                std::snprintf(gshmbuf, sizeof gshmbuf, MSG_FUNC, "realloc", err);
                return API_ERR;
            }
            std::memset(bigger + *size, 0, grown - static_cast<std::size_t>(*size));
            *buffer = bigger;
            *size = static_cast<int>(grown);
        }
        std::memcpy(*buffer + total - got, chunk, got);
        if (marklen == 0) return SUCCESS;
        if (got < marklen || std::memcmp(chunk + got - marklen, gendmark, marklen) == 0)
            return SUCCESS;
    }
}
