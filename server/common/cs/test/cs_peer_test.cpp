// Owners of local sockets: connections and datagrams from root and from another user, over
// loopback (IPv4, IPv6, IPv4-mapped) and over an address of this host, and a peer that
// shut or closed its end.
// The sandbox gives the test a network namespace of its own.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "cs_fd.h"
#include "cs_peer.h"

namespace {

constexpr uid_t kNobody = 65534;

sockaddr_storage address(const char* text, uint16_t port) {
    sockaddr_storage ss{};
    if (std::strchr(text, ':') != nullptr) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        inet_pton(AF_INET6, text, &a->sin6_addr);
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        inet_pton(AF_INET, text, &a->sin_addr);
    }
    return ss;
}

socklen_t length(const sockaddr_storage& ss) {
    return ss.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

// How a peer leaves its end before the test looks: open, its sending side shut (the
// socket kept, closing), or closed.
enum class End { open, shut, closed };

// A child of the given uid that opens a socket (TCP: connected to `to`; UDP: one datagram
// sent to `to`), reports when done and then holds it until told to go, leaving its end as
// `end` says.
class PeerProcess {
  public:
    PeerProcess(int type, const sockaddr_storage& to, uid_t uid, End end) {
        EXPECT_EQ(pipe(ready_), 0);
        EXPECT_EQ(pipe(go_), 0);
        pid_ = fork();
        if (pid_ == 0) {
            // Only the parent's ends stay open in the parent: the child must see "go" end.
            close(go_[1]);
            close(ready_[0]);
            char ok = 'n';
            if (setresgid(uid, uid, uid) == 0 && setresuid(uid, uid, uid) == 0) {
                int fd = socket(to.ss_family, type, 0);
                const auto* sa = reinterpret_cast<const sockaddr*>(&to);
                bool sent = type == SOCK_STREAM ? connect(fd, sa, length(to)) == 0
                                                : sendto(fd, "x", 1, 0, sa, length(to)) == 1;
                if (sent) ok = 'y';
                if (end == End::shut) shutdown(fd, SHUT_WR);
                if (end == End::closed) {
                    // Kept whole past the time-wait length: the closed socket stays in
                    // FIN-WAIT with its owner instead of becoming an ownerless entry.
                    int linger = 120;
                    setsockopt(fd, IPPROTO_TCP, TCP_LINGER2, &linger, sizeof linger);
                    close(fd);
                }
            }
            (void)!write(ready_[1], &ok, 1);
            char c;
            (void)!read(go_[0], &c, 1);
            _exit(0);
        }
        close(ready_[1]);
        close(go_[0]);
        char ok = 'n';
        EXPECT_EQ(read(ready_[0], &ok, 1), 1);
        EXPECT_EQ(ok, 'y') << "peer of uid " << uid << " could not reach the test socket";
    }
    ~PeerProcess() {
        close(go_[1]);
        close(ready_[0]);
        waitpid(pid_, nullptr, 0);
    }

  private:
    int ready_[2];
    int go_[2];
    pid_t pid_ = -1;
};

cs::UniqueFd bound(int type, const sockaddr_storage& at) {
    cs::UniqueFd fd(socket(at.ss_family, type | SOCK_CLOEXEC, 0));
    int on = 1;
    setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    EXPECT_EQ(bind(fd.get(), reinterpret_cast<const sockaddr*>(&at), length(at)), 0);
    if (type == SOCK_STREAM) {
        EXPECT_EQ(listen(fd.get(), 4), 0);
    }
    return fd;
}

class Peer : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        ASSERT_EQ(std::system("ip link set lo up && ip addr add 198.18.3.1/32 dev lo 2>/dev/null;"
                              "ip addr show dev lo | grep -q 198.18.3.1"),
                  0);
    }
};

TEST_F(Peer, ConnectionsFromThisHostByOwner) {
    struct Case {
        const char* name;
        const char* addr;
        uid_t uid;
        End end;
        cs::PeerKind kind;
    } cases[] = {
        {"root over IPv4 loopback", "127.0.0.1", 0, End::open, cs::PeerKind::local_root},
        {"root over IPv6 loopback", "::1", 0, End::open, cs::PeerKind::local_root},
        {"root over an own address", "198.18.3.1", 0, End::open, cs::PeerKind::local_root},
        {"nobody over IPv4 loopback", "127.0.0.1", kNobody, End::open, cs::PeerKind::local_user},
        {"nobody over IPv6 loopback", "::1", kNobody, End::open, cs::PeerKind::local_user},
        {"nobody over an own address", "198.18.3.1", kNobody, End::open, cs::PeerKind::local_user},
        // Closing, the socket keeps its owner: root's still counts, nobody's still not.
        {"root who shut its sending side", "127.0.0.1", 0, End::shut, cs::PeerKind::local_root},
        {"root who shut its sending side, IPv6", "::1", 0, End::shut, cs::PeerKind::local_root},
        {"nobody who shut its sending side", "127.0.0.1", kNobody, End::shut,
         cs::PeerKind::local_user},
        {"nobody who closed its end", "127.0.0.1", kNobody, End::closed, cs::PeerKind::local_user},
        {"root who closed its end", "127.0.0.1", 0, End::closed, cs::PeerKind::local_root},
        // Dual-stack sockets on both ends, keyed by the IPv4 pair inside.
        {"root over an IPv4-mapped address", "::ffff:198.18.3.1", 0, End::open,
         cs::PeerKind::local_root},
        {"nobody over an IPv4-mapped address", "::ffff:127.0.0.1", kNobody, End::open,
         cs::PeerKind::local_user},
    };
    for (const Case& c : cases) {
        sockaddr_storage at = address(c.addr, 29131);
        cs::UniqueFd listener = bound(SOCK_STREAM, at);
        PeerProcess peer(SOCK_STREAM, at, c.uid, c.end);
        cs::UniqueFd conn(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        ASSERT_TRUE(conn) << c.name;
        EXPECT_EQ(cs::tcp_peer_kind(conn.get()), c.kind) << c.name;
    }
}

TEST_F(Peer, DatagramSendersByOwner) {
    struct Case {
        const char* name;
        uid_t uid;
        bool close_early;
        bool found;
    } cases[] = {
        {"root", 0, false, true},
        {"nobody", kNobody, false, true},
        {"a sender whose socket is gone", kNobody, true, false},
    };
    for (const Case& c : cases) {
        sockaddr_storage at = address("127.0.0.1", 29132);
        cs::UniqueFd receiver = bound(SOCK_DGRAM, at);
        PeerProcess peer(SOCK_DGRAM, at, c.uid, c.close_early ? End::closed : End::open);
        char byte;
        sockaddr_storage from{};
        socklen_t len = sizeof from;
        ASSERT_EQ(recvfrom(receiver.get(), &byte, 1, 0, reinterpret_cast<sockaddr*>(&from), &len),
                  1)
            << c.name;
        auto owner = cs::udp_sender_uid(reinterpret_cast<sockaddr*>(&from));
        EXPECT_EQ(owner.has_value(), c.found) << c.name;
        if (owner && c.found) {
            EXPECT_EQ(*owner, c.uid) << c.name;
        }
    }
}

TEST_F(Peer, LocalAddresses) {
    struct Case {
        const char* addr;
        bool local;
    } cases[] = {
        {"127.0.0.1", true},   {"127.9.9.9", true},         {"::1", true},
        {"198.18.3.1", true},  {"::ffff:198.18.3.1", true}, {"::ffff:127.0.0.1", true},
        {"198.18.3.2", false}, {"fd00::1", false},
    };
    for (const Case& c : cases) {
        sockaddr_storage ss = address(c.addr, 0);
        EXPECT_EQ(cs::is_local_address(reinterpret_cast<sockaddr*>(&ss)), c.local) << c.addr;
    }
}

}  // namespace
