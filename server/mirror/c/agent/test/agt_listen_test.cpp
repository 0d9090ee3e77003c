// The agent's serving loop as a separate daemon process: peers over TCP on the sandbox's
// own network, served or closed by address, every connection in a grandchild (the daemon
// keeps no child), and SIGUSR1 ending the loop.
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

TEST(AgentServing, PeersByAddressGrandchildrenAndStop) {
    ASSERT_EQ(std::system("ip link set lo up && ip addr add 198.18.7.1/32 dev lo 2>/dev/null;"
                          "ip addr add 198.18.7.2/32 dev lo 2>/dev/null;"
                          "ip addr show dev lo | grep -q 198.18.7.2"),
              0);
    cs::UniqueFd listener = agt::open_listener(agt::agent_port(kPort));
    ASSERT_TRUE(listener);
    const pid_t daemon = fork();
    ASSERT_GE(daemon, 0);
    if (daemon == 0) {
        struct sigaction sa {};
        sa.sa_handler = on_stop;
        sigaction(SIGUSR1, &sa, nullptr);
        agt::ClientList allowed{{"198.18.7.1"}, {}};
        agt::serve_loop(listener.get(), allowed, {}, g_service);
        _exit(0);
    }
    listener.reset();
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
    }
    // Served by grandchildren: the daemon has no child left to collect.
    EXPECT_TRUE(
        testwait::eventually([&] { return children_of(daemon).empty(); }, std::chrono::seconds(10)))
        << children_of(daemon);
    ASSERT_EQ(kill(daemon, SIGUSR1), 0);
    int status = -1;
    EXPECT_TRUE(testwait::eventually([&] { return waitpid(daemon, &status, WNOHANG) == daemon; },
                                     std::chrono::seconds(20)));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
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
