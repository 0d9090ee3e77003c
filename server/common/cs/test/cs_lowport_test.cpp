// Reserved source ports of datagrams between servers, over loopback.
#include "cs_lowport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "cs_fd.h"

namespace {

// Sends one-byte datagrams between loopback UDP sockets and checks the source port the receiver
// sees. Two sockets bound through bind_reserved_udp must show distinct ports in 512-1023 that
// from_root_port accepts, while a socket never bound must be refused. The receiver has to be bound
// first, since its address is the target of each send.
sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// The source port the receiver sees of one datagram from `out`.
sockaddr_in sent_from(int out, int in, const sockaddr_in& to) {
    char byte = 1;
    EXPECT_EQ(sendto(out, &byte, 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to), 1);
    sockaddr_in from{};
    socklen_t len = sizeof from;
    // Blocks until the datagram arrives; `len` goes in as the buffer's size and comes back as the
    // address's length.
    EXPECT_EQ(recvfrom(in, &byte, 1, 0, reinterpret_cast<sockaddr*>(&from), &len), 1);
    return from;
}

TEST(LowPort, ReservedSourcesAreRootsAndAnEphemeralOneIsNot) {
    cs::UniqueFd in(socket(AF_INET, SOCK_DGRAM, 0));
    sockaddr_in at = loopback(0);
    ASSERT_EQ(bind(in.get(), reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    socklen_t len = sizeof at;
    // Binding to port 0 let the kernel pick a free port; reading it back gives `at` a port that
    // can be sent to.
    ASSERT_EQ(getsockname(in.get(), reinterpret_cast<sockaddr*>(&at), &len), 0);

    const sockaddr_in src = loopback(0);
    cs::UniqueFd a(socket(AF_INET, SOCK_DGRAM, 0)), b(socket(AF_INET, SOCK_DGRAM, 0));
    const auto pa =
        cs::bind_reserved_udp(a.get(), AF_INET, reinterpret_cast<const sockaddr*>(&src));
    const auto pb =
        cs::bind_reserved_udp(b.get(), AF_INET, reinterpret_cast<const sockaddr*>(&src));
    ASSERT_TRUE(pa && pb);
    EXPECT_NE(*pa, *pb);  // never a shared port
    for (const auto& [fd, port] : {std::pair{a.get(), *pa}, std::pair{b.get(), *pb}}) {
        EXPECT_GE(port, 512);
        EXPECT_LT(port, 1024);
        const sockaddr_in from = sent_from(fd, in.get(), at);
        EXPECT_EQ(ntohs(from.sin_port), port);
        EXPECT_TRUE(cs::from_root_port(reinterpret_cast<const sockaddr*>(&from)));
    }
    // Left unbound, so the kernel assigns an ephemeral source port at the first sendto.
    cs::UniqueFd any(socket(AF_INET, SOCK_DGRAM, 0));
    const sockaddr_in from = sent_from(any.get(), in.get(), at);
    EXPECT_FALSE(cs::from_root_port(reinterpret_cast<const sockaddr*>(&from)));
    // Another family than the socket's binds nothing.
    cs::UniqueFd c(socket(AF_INET, SOCK_DGRAM, 0));
    EXPECT_FALSE(cs::bind_reserved_udp(c.get(), AF_INET6, nullptr));
}

}  // namespace
