// The agent's listener and serving loop. Every accepted connection is served by a
// grandchild: the daemon waits only for the short-lived middle process, so it never
// collects workers, needs no SIGCHLD handler, and a stuck request never blocks it.
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>

#include "agt_conn.h"
#include "agt_listen.h"
#include "agt_slots.h"
#include "cs_child.h"
#include "cs_peer.h"
#include "cs_proof.h"

namespace agt {
namespace {

constexpr int kBacklog = 10;
constexpr int kLoopWaitMs = 5000;

int g_conn_fd = -1;

// The daemon's stop reaches a serving process only as SIGTERM: end the connection now.
void on_conn_term(int) {
    if (g_conn_fd >= 0) {
        shutdown(g_conn_fd, SHUT_RDWR);
        close(g_conn_fd);
    }
    _exit(0);
}

// The worker's end of its slot pipe. A process the worker forks (a recovery's copy, which
// outlives the request) must not hold it, or the peer's slot stays taken for the whole copy.
int g_slot_fd = -1;

void hold_slot(int fd) {
    g_slot_fd = fd;
    pthread_atfork(nullptr, nullptr, [] {
        if (g_slot_fd >= 0) close(g_slot_fd);
        g_slot_fd = -1;
    });
}

void arm_conn_term(int fd) {
    g_conn_fd = fd;
    struct sigaction sa {};
    sa.sa_handler = on_conn_term;
    sigaction(SIGTERM, &sa, nullptr);
}

}  // namespace

int agent_port(int configured) {
    if (configured > 65534 || configured <= 1024) {
        AGT_LOG(MOXLOG_LEVEL_WARNING, "g_agent_port invalid, set default value");
        return kDefaultAgentPort;
    }
    return configured;
}

cs::UniqueFd open_listener(int port) {
    const std::string service = std::to_string(port);
    AGT_LOG(MOXLOG_LEVEL_INFO, "agent port<%s>", service.c_str());
    for (const int family : {AF_INET6, AF_INET}) {
        addrinfo hints{};
        hints.ai_family = family;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_protocol = IPPROTO_TCP;
        hints.ai_flags = AI_PASSIVE;
        addrinfo* found = nullptr;
        if (getaddrinfo(nullptr, service.c_str(), &hints, &found) != 0 || found == nullptr) {
            AGT_LOG(MOXLOG_LEVEL_WARNING, "getaddrinfo(family %d) failed", family);
            continue;
        }
        cs::UniqueFd fd;
        const addrinfo* use = nullptr;
        for (const addrinfo* a = found; a != nullptr && !fd; a = a->ai_next) {
            fd.reset(socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                            a->ai_protocol));
            use = a;
        }
        const int one = 1;
        bool ok = static_cast<bool>(fd) &&
                  setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 &&
                  bind(fd.get(), use->ai_addr, use->ai_addrlen) == 0 &&
                  listen(fd.get(), kBacklog) == 0;
        const int err = errno;
        freeaddrinfo(found);
        if (ok) {
            AGT_LOG(MOXLOG_LEVEL_INFO, "bind() and listen() OK. (addrinfo<%s> port<%s>)",
                    family == AF_INET6 ? "IPv6" : "IPv4", service.c_str());
            return fd;
        }
        AGT_LOG(MOXLOG_LEVEL_WARNING, "listen on family %d failed, errno=%d, msg=%s", family, err,
                strerror(err));
    }
    AGT_LOG(MOXLOG_LEVEL_ERROR, "master socket dispriptor is -1");
    return {};
}

void serve_loop(int listen_fd, const ClientList& allowed, ServeSettings settings,
                const volatile sig_atomic_t& service) {
    PeerSlots slots;
    while (service == 1) {
        pollfd p{listen_fd, POLLIN, 0};
        const int ready = poll(&p, 1, kLoopWaitMs);
        if (ready < 0) {
            if (errno == EINTR) {
                AGT_LOG(MOXLOG_LEVEL_INFO, "select = -1, catch stop signal!");
            } else {
                AGT_LOG(MOXLOG_LEVEL_ERROR,
                        "select error!!! errno=%d, msg:%s, not a non blocked signal was caught",
                        errno, strerror(errno));
            }
            continue;
        }
        if (ready == 0) continue;
        sockaddr_storage peer{};
        socklen_t len = sizeof peer;
        const int fd = accept4(listen_fd, reinterpret_cast<sockaddr*>(&peer), &len,
                               SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            // EMFILE and EAGAIN pass: the next round tries again.
            AGT_LOG(MOXLOG_LEVEL_ERROR, "accept failed,accept()=%d, errno=%d, msg=%s", fd, errno,
                    strerror(errno));
            continue;
        }
        cs::UniqueFd conn(fd);
        settings.accept_time = time(nullptr);
        if (!client_allowed(peer, allowed)) {
            shutdown(fd, SHUT_RDWR);
            continue;
        }
        bool v6 = false;
        const std::string text = peer_text(peer, v6);
        // Loopback and this host's own addresses are open to every local user: there only
        // root speaks for a cluster server. Judged before the fork, so a refusal costs no
        // process.
        // A server's address is every one of its users': its request proves root, with the
        // cluster key (checked by the serving process) or, without one, by its source port;
        // so may a request of this host's root whose socket has no owner any longer.
        const bool keyed = settings.key != nullptr;
        const bool reserved = cs::from_reserved_port(reinterpret_cast<sockaddr*>(&peer));
        const cs::PeerKind kind = cs::tcp_peer_kind(fd);
        if (kind != cs::PeerKind::local_root && !keyed && !reserved) {
            AGT_LOG(MOXLOG_LEVEL_ERROR, "remote ip<%s> refused: %s!", text.c_str(),
                    kind == cs::PeerKind::local_user ? "a local user other than root"
                                                     : "a server's port any user binds");
            shutdown(fd, SHUT_RDWR);
            continue;
        }
        settings.must_prove = kind != cs::PeerKind::local_root && keyed;
        cs::UniqueFd slot = slots.take(text);
        if (!slot) {
            AGT_LOG(MOXLOG_LEVEL_ERROR, "remote ip<%s> refused: it holds %zu connections!",
                    text.c_str(), slots.held(text));
            shutdown(fd, SHUT_RDWR);
            continue;
        }
        AGT_LOG(MOXLOG_LEVEL_INFO, "IP:%s", text.c_str());
        const pid_t middle = fork();
        if (middle < 0) {
            AGT_LOG(MOXLOG_LEVEL_ERROR, "fork error ,errno <%d>,msg <%s>", errno, strerror(errno));
            continue;
        }
        if (middle == 0) {
            close(listen_fd);
            slots.forget_in_child();
            // Armed before the serving process exists: it would otherwise inherit the
            // daemon's ignored SIGTERM until it got to arming it, and a stop signalled in
            // that moment would leave it serving.
            arm_conn_term(conn.get());
            const pid_t worker = fork();
            if (worker == 0) {
                // Held to the worker's exit: the daemon's end then hangs up.
                hold_slot(slot.release());
                serve_connection(conn.release(), settings);
                _exit(0);
            }
            _exit(0);
        }
        cs::wait_pid(middle);
    }
}

}  // namespace agt
