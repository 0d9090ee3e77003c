// Receiving one record together with what the kernel says about its sender.
//
// UNIX datagrams carry the sender's credentials (SO_PASSCRED); a UDP datagram from this
// server is owned by whoever holds its source port on the loopback side (/proc/net/udp).
// The message queue names no sender.
#include "event_recv.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/select.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "cs_peer.h"
#include "event_transport.h"

namespace {

int g_wake_fd = -1;

// A command logs a record every few microseconds to a few tens. A sender whose record finds
// the daemon asleep on the socket pays for waking it, about half of what its send costs; one
// whose record finds it pausing does not. So after a record the daemon pauses before it
// looks again, and sleeps on the socket only when a pause brought nothing. A sender that
// finds the queue full waits for the pause's end, never for a sleep; and once a look finds
// the queue filled, the next one is made without a pause, so a fast sender is not held at
// the pace. The queue holds ten records (the kernel's default), which a library's start,
// logging a dozen lines a few microseconds apart, fills in some twenty microseconds: a pause
// is no longer than that, and half as long after a look that found kBurstRecords or more.
// Pauses of 100 and 25 us left status commands waiting on a full queue for the rest of the
// pause, once the daemon took each record faster.
constexpr long kPauseNs = 20'000;
constexpr int kBurstRecords = 4;
int g_taken = 0;        // records taken since the last wait
int g_queue_bound = 0;  // what the socket's queue holds; 0 while unknown

// A busy daemon finds the next record already queued: the one-second wait is made only
// when a non-blocking read comes back empty, and the module files are flushed before it.
bool wait_readable(int fd) {
    // Lines of a burst were written without a flush each; they reach the files now.
    event_flush_modules();
    const bool pause = g_taken > 0 && (g_queue_bound == 0 || g_taken < g_queue_bound);
    const int taken = g_taken;
    g_taken = 0;
    if (pause) {
        timespec nap{0, taken >= kBurstRecords ? kPauseNs / 2 : kPauseNs};
        ::nanosleep(&nap, nullptr);
        pollfd queued{fd, POLLIN, 0};
        if (::poll(&queued, 1, 0) > 0 && (queued.revents & POLLIN) != 0) return true;
    }
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(fd, &readable);
    if (g_wake_fd >= 0) FD_SET(g_wake_fd, &readable);
    timeval second{1, 0};
    int ready = ::select(std::max(fd, g_wake_fd) + 1, &readable, nullptr, nullptr, &second);
    if (ready < 0 && errno != EINTR) ::raise(SIGUSR1);  // the transport is gone: stop
    return ready > 0 && FD_ISSET(fd, &readable);
}

int recv_unix(int fd, EVENTC_LOG_INFO* buf, event_sender* sender, bool wait) {
    iovec data{buf, sizeof *buf};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    msghdr msg{};
    msg.msg_iov = &data;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    // One byte more than a record, so that a longer datagram shows as too long.
    char extra;
    iovec both[2] = {data, {&extra, 1}};
    msg.msg_iov = both;
    msg.msg_iovlen = 2;
    ssize_t got = ::recvmsg(fd, &msg, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!wait || !wait_readable(fd)) return EVENT_TP_QUIET;
        msg.msg_controllen = sizeof control;
        got = ::recvmsg(fd, &msg, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
    }
    if (got != static_cast<ssize_t>(sizeof *buf) || (msg.msg_flags & MSG_TRUNC))
        return EVENT_TP_ERROR;
    if (g_taken < (1 << 30)) ++g_taken;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
            ucred cred{};
            std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
            sender->known = true;
            sender->uid = cred.uid;
        }
    }
    return EVENT_TP_SUCCESS;
}

int recv_udp(int fd, EVENTC_LOG_INFO* buf, event_sender* sender) {
    sockaddr_in from{};
    socklen_t fromlen = sizeof from;
    char frame[EVENTC_LOG_INFO_SIZE + 1];
    ssize_t got = ::recvfrom(fd, frame, sizeof frame, MSG_TRUNC | MSG_DONTWAIT,
                             reinterpret_cast<sockaddr*>(&from), &fromlen);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!wait_readable(fd)) return EVENT_TP_QUIET;
        fromlen = sizeof from;
        got = ::recvfrom(fd, frame, sizeof frame, MSG_TRUNC | MSG_DONTWAIT,
                         reinterpret_cast<sockaddr*>(&from), &fromlen);
    }
    if (got != static_cast<ssize_t>(sizeof *buf)) return EVENT_TP_ERROR;
    if (g_taken < (1 << 30)) ++g_taken;
    // Only this server's own programs: the socket is bound to the loopback address.
    if (from.sin_family != AF_INET || ntohl(from.sin_addr.s_addr) >> 24 != 127)
        return EVENT_TP_ERROR;
    std::memcpy(buf, frame, sizeof *buf);
    sender->udp = true;
    sender->udp_from = from;
    return EVENT_TP_SUCCESS;
}

}  // namespace

bool event_sender::privileged() const {
    if (known) return uid == 0;
    if (!udp) return false;
    auto owner = cs::udp_sender_uid(reinterpret_cast<const sockaddr*>(&udp_from));
    return owner && *owner == 0;
}

int event_prepare_receiver(int fd, int method) {
    if (method != EVENTC_METHOD_UNIX) return EVENT_TP_SUCCESS;
    int on = 1;
    return ::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) == 0 ? EVENT_TP_SUCCESS
                                                                          : EVENT_TP_ERROR;
}

int event_receive(int fd, int method, EVENTC_LOG_INFO* buf, event_sender* sender) {
    *sender = event_sender{};
    switch (method) {
        case EVENTC_METHOD_UNIX:
            return recv_unix(fd, buf, sender, true);
        case EVENTC_METHOD_UDP:
            return recv_udp(fd, buf, sender);
        default:
            return event_request(fd, buf, sizeof *buf);
    }
}

void event_set_wake_fd(int fd) {
    g_wake_fd = fd;
}

void event_set_queue_bound(int records) {
    g_queue_bound = records;
}

int event_receive_queued(int fd, int method, EVENTC_LOG_INFO* buf, event_sender* sender) {
    *sender = event_sender{};
    // Spools are written by senders on the UNIX socket only.
    if (method != EVENTC_METHOD_UNIX) return EVENT_TP_QUIET;
    return recv_unix(fd, buf, sender, false);
}
