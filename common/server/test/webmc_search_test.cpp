// The cluster search's connect to a server it probes: a refusal is a failure at once, never
// a socket handed on as connected.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "search.h"

namespace {

TEST(WebmcSearch, ConnectToAServerIsRefusedOrConnected) {
    struct Case {
        const char* name;
        bool listening;
        bool connected;
    };
    const Case cases[] = {
        {"a listening server", true, true},
        {"a port nobody listens on", false, false},
    };
    for (const Case& c : cases) {
        const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(listener, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), len), 0);
        ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
        if (c.listening) {
            ASSERT_EQ(listen(listener, 4), 0);
        } else {
            close(listener);  // the port is free again: a connect to it is refused
        }
        const std::string port = std::to_string(ntohs(addr.sin_port));
        const int fd = connect_cluster_server("127.0.0.1", port.c_str(), nullptr);
        EXPECT_EQ(fd >= 0, c.connected) << c.name;
        if (fd >= 0) close(fd);
        if (c.listening) close(listener);
    }
}

}  // namespace
