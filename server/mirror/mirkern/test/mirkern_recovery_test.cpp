// A recovery range sent to a peer of the test's own on 127.0.0.2 that takes the data
// connection and reads nothing, as a peer behind a link gone silent: the range's send is
// held once the connection's buffers are full.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <future>

#include "cs_fd.h"
#include "mirkern_world.h"

using namespace mkworld;

namespace {

constexpr uint16_t kPeerPort = 29051;

cs::UniqueFd listen_as_peer() {
    cs::UniqueFd s(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    const int on = 1, small = 4096;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kPeerPort);
    a.sin_addr.s_addr = htonl(0x7F000002u);
    if (!s || setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        setsockopt(s.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small) != 0 ||
        bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s.get(), 1) != 0)
        return {};
    return s;
}

int queued(int fd) {
    int n = -1;
    return ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

}  // namespace

class RecoverySend : public World {
  protected:
    // NMP5 sized, its N/W port open, its MDC from 127.0.0.1 to 127.0.0.2; its threads are
    // not started, so no heartbeat closes the port for want of a peer. The send time-out is
    // the longest the driver takes.
    void open_to_peer() {
        open_to_loopback_peer(kPeerPort, 100);
        ASSERT_EQ(ports(MIRKERN_OPEN_DRV_PORT, PG_PORT_IO), PG_DRV_OK);
    }

    int32_t diff_bits() {
        PG_BITMAP_GET_DIFF_SIZE diff{};
        EXPECT_EQ(call(5, MIRKERN_BITMAP_GET_DIFF_SIZE, diff), 0);
        return diff.diffsize;
    }
};

TEST_F(RecoverySend, ACancelEndsARangeWhoseSendThePeerHoldsAndKeepsItsBits) {
    cs::UniqueFd peer = listen_as_peer();
    ASSERT_TRUE(peer);
    open_to_peer();
    PG_BITMAP_CLEAR all{0, 1};
    ASSERT_EQ(call(5, MIRKERN_SET_NMP_BITMAP, all), 0);
    const int32_t bits = diff_bits();
    ASSERT_GT(bits, 512);
    // 16 MiB in one range, far more than the connection's buffers hold.
    auto range = std::async(std::launch::async, [] {
        PG_BLOCK_OPERATE r{0, 0, 511};
        call(5, MIRKERN_BLOCK_TRANS, r);
        return r.error;
    });
    auto log = [] {
        std::string text;
        for (const auto& line : mkuser::log_lines()) text += line + "\n";
        return text;
    };
    cs::UniqueFd conn;
    ASSERT_TRUE(testwait::eventually([&] {
        return bool(conn = cs::UniqueFd(accept4(peer.get(), nullptr, nullptr, 0)));
    })) << log();
    // Held: bytes arrived and no more come.
    int last = -1;
    ASSERT_TRUE(testwait::eventually(
        [&] {
            const int now = queued(conn.get()), before = last;
            last = now;
            return now > 0 && now == before;
        },
        std::chrono::seconds(20), std::chrono::milliseconds(500)));
    ASSERT_EQ(range.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

    PG_NMP_RECOVERY_CANCEL cancel{};
    ASSERT_EQ(call(5, MIRKERN_NMP_RECOVERY_CANCEL, cancel), 0);
    EXPECT_EQ(cancel.error, PG_DRV_OK);
    // Within a few of the send's steps of a second, far from its 100-s time-out.
    ASSERT_EQ(range.wait_for(std::chrono::seconds(20)), std::future_status::ready)
        << "the cancel did not end the held send";
    EXPECT_EQ(range.get(), PG_DRV_RECOVERY_NO_ACK);
    EXPECT_EQ(mkuser::log_count("<event: 215> NMP5 failed to recover because of HB error detected "
                                "or recovery cancelled."),
              1u);
    EXPECT_EQ(mkuser::log_count("failed to send recovery data part"), 0u);
    EXPECT_EQ(diff_bits(), bits) << "no bit of the range is cleared";
}
