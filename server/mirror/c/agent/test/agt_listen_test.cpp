// The agent's serving loop as a separate daemon process: peers over TCP on the sandbox's
// own network, served or closed by address and by the local owner, every connection in a
// grandchild (the daemon keeps no child), a share of connections per peer, and SIGUSR1
// ending the loop.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "agt_listen.h"
#include "agt_slots.h"
#include "testwait.h"

namespace {

constexpr int kPort = 29131;
volatile sig_atomic_t g_service = 1;

void on_stop(int) {
    g_service = 0;
}

sockaddr_storage address(const char* text, int port) {
    sockaddr_storage s{};
    if (strchr(text, ':')) {
        auto& a = reinterpret_cast<sockaddr_in6&>(s);
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET6, text, &a.sin6_addr);
    } else {
        auto& a = reinterpret_cast<sockaddr_in&>(s);
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, text, &a.sin_addr);
    }
    return s;
}

socklen_t length(const sockaddr_storage& s) {
    return s.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

// Request 15 from `from` to `to`; the bytes of the answer (none when closed unanswered).
std::vector<uint8_t> ask(const char* from, const char* to) {
    const sockaddr_storage src = address(from, 0);
    const sockaddr_storage dst = address(to, kPort);
    const int fd = socket(src.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&src), length(src)), 0) << from;
    EXPECT_EQ(connect(fd, reinterpret_cast<const sockaddr*>(&dst), length(dst)), 0) << to;
    uint8_t req[92] = {};
    std::memcpy(req, AGT_MARK, 7);
    const uint32_t words[3] = {htonl(92), htonl(12), htonl(15)};
    std::memcpy(req + 12, words, sizeof words);
    send(fd, req, sizeof req, MSG_NOSIGNAL);
    std::vector<uint8_t> got;
    timeval tv{20, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    uint8_t buf[64];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, 0)) > 0) got.insert(got.end(), buf, buf + n);
    close(fd);
    return got;
}

std::string children_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    std::string text;
    std::getline(in, text);
    return text;
}

// The serving loop in a daemon process of its own, 198.18.7.1 listed.
pid_t start_serving(const agt::ServeSettings& settings) {
    EXPECT_EQ(std::system("ip link set lo up && ip addr add 198.18.7.1/32 dev lo 2>/dev/null;"
                          "ip addr add 198.18.7.2/32 dev lo 2>/dev/null;"
                          "ip addr show dev lo | grep -q 198.18.7.2"),
              0);
    cs::UniqueFd listener = agt::open_listener(agt::agent_port(kPort));
    EXPECT_TRUE(listener);
    const pid_t daemon = fork();
    EXPECT_GE(daemon, 0);
    if (daemon == 0) {
        struct sigaction sa {};
        sa.sa_handler = on_stop;
        sigaction(SIGUSR1, &sa, nullptr);
        agt::ClientList allowed{{"198.18.7.1"}, {}};
        agt::serve_loop(listener.get(), allowed, settings, g_service);
        _exit(0);
    }
    return daemon;
}

void stop_serving(pid_t daemon) {
    ASSERT_EQ(kill(daemon, SIGUSR1), 0);
    int status = -1;
    EXPECT_TRUE(testwait::eventually([&] { return waitpid(daemon, &status, WNOHANG) == daemon; },
                                     std::chrono::seconds(20)));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// ask() from a process of `uid`: whether an answer came.
bool answered_as(uid_t uid, const char* from, const char* to) {
    const pid_t child = fork();
    if (child == 0) {
        if (setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0) _exit(2);
        _exit(ask(from, to).empty() ? 1 : 0);
    }
    int status = -1;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 2) << status;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(AgentServing, PeersByAddressGrandchildrenAndStop) {
    const pid_t daemon = start_serving({});
    ASSERT_GT(daemon, 0);
    const struct {
        const char* from;
        const char* to;
        bool served;
    } cases[] = {
        {"198.18.7.1", "198.18.7.2", true},                // listed
        {"198.18.7.2", "198.18.7.1", false},               // an own address, not listed
        {"127.0.0.1", "127.0.0.1", true},                  // loopback
        {"::1", "::1", true},                              // loopback, IPv6
        {"::ffff:198.18.7.1", "::ffff:198.18.7.2", true},  // mapped, checked as IPv4
        {"::ffff:198.18.7.2", "::ffff:198.18.7.1", false},
    };
    for (const auto& c : cases) {
        const std::vector<uint8_t> got = ask(c.from, c.to);
        EXPECT_EQ(got, c.served ? std::vector<uint8_t>(12, 0) : std::vector<uint8_t>{}) << c.from;
        // Every address a local user reaches is root's alone.
        if (c.served) {
            EXPECT_FALSE(answered_as(65534, c.from, c.to)) << c.from;
        }
    }
    // Served by grandchildren: the daemon has no child left to collect.
    EXPECT_TRUE(
        testwait::eventually([&] { return children_of(daemon).empty(); }, std::chrono::seconds(10)))
        << children_of(daemon);
    stop_serving(daemon);
}

// A connection that only connects (no byte is sent).
int idle_connection(const char* from, const char* to) {
    const sockaddr_storage src = address(from, 0);
    const sockaddr_storage dst = address(to, kPort);
    const int fd = socket(src.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&src), length(src)), 0);
    EXPECT_EQ(connect(fd, reinterpret_cast<const sockaddr*>(&dst), length(dst)), 0);
    return fd;
}

TEST(AgentServing, ConnectionsPerPeerCapped) {
    // The idle workers must outlast the test: only their close frees a slot.
    agt::ServeSettings settings;
    settings.server_timeout_s = 120;
    const pid_t daemon = start_serving(settings);
    ASSERT_GT(daemon, 0);
    std::vector<cs::UniqueFd> idle;
    for (size_t i = 0; i < agt::kConnectionsPerPeer; ++i)
        idle.emplace_back(idle_connection("198.18.7.1", "198.18.7.2"));
    // The listen queue is taken in order: the next one from the same peer finds no slot.
    EXPECT_TRUE(ask("198.18.7.1", "198.18.7.2").empty());
    EXPECT_EQ(ask("127.0.0.1", "127.0.0.1"), std::vector<uint8_t>(12, 0)) << "another peer";
    idle.pop_back();
    EXPECT_TRUE(testwait::eventually([] { return !ask("198.18.7.1", "198.18.7.2").empty(); },
                                     std::chrono::seconds(20)))
        << "a slot freed by its worker's end";
    idle.clear();
    stop_serving(daemon);
}

TEST(AgentServing, PortCorrection) {
    for (const auto& [configured, used] : {std::pair{80, 29004},
                                           {1024, 29004},
                                           {1025, 1025},
                                           {65534, 65534},
                                           {65535, 29004},
                                           {29031, 29031}})
        EXPECT_EQ(agt::agent_port(configured), used) << configured;
}

}  // namespace
