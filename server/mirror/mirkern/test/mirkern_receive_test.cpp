// Writes received from a peer on the data connection, from a socket of the test's own
// network namespace on 127.0.0.2 (the NMP's other_ip) to the driver's data port on
// 127.0.0.1. Nothing but the NMP's teardown waits for the DP writes of received writes,
// whose ends still use the NMP.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

#include "cs_fd.h"
#include "cs_io.h"
#include "mirkern_wire.h"
#include "mirkern_world.h"

using namespace mkworld;

namespace {

constexpr uint16_t kDataPort = 29051;

void put_word(std::vector<uint8_t>& out, uint32_t w) {
    const uint32_t be = htonl(w);
    const auto* p = reinterpret_cast<const uint8_t*>(&be);
    out.insert(out.end(), p, p + 4);
}

// The negotiation and one command 14 write of `data` (one vector) at `sector`.
std::vector<uint8_t> negotiated_write(uint64_t sector, uint32_t id,
                                      const std::vector<uint8_t>& data) {
    std::vector<uint8_t> out;
    put_word(out, MIRKERN_MAGIC);
    put_word(out, MK_CMD_NEGOTIATE);
    head_part h{};
    mirkern_head_sync(&h, sector, static_cast<uint32_t>(data.size() / 512), id,
                      static_cast<uint32_t>(data.size()), 1, 0);
    uint8_t raw[MIRKERN_HEAD_PART_SIZE];
    mirkern_head_encode(&h, raw);
    out.insert(out.end(), raw, raw + sizeof raw);
    put_word(out, static_cast<uint32_t>(data.size()));  // the vector's size
    put_word(out, 0);                                   // and its offset in its page
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

// A connection to the driver's data port from the peer's address and, as the peer driver's,
// from a free port below 1024 (the driver admits no other).
cs::UniqueFd connect_as_peer() {
    cs::UniqueFd s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(0x7F000002u);
    if (!s) return {};
    bool bound = false;
    for (uint16_t port = 1023; !bound && port >= 512; port--) {
        a.sin_port = htons(port);
        bound = bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    if (!bound) return {};
    a.sin_port = htons(kDataPort);
    a.sin_addr.s_addr = htonl(0x7F000001u);
    if (connect(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return {};
    return s;
}

}  // namespace

class ReceivedWrite : public World {
  protected:
    // NMP5 current, sized, its N/W port open, its MDC from 127.0.0.1 to 127.0.0.2.
    void open_for_peer() { open_to_loopback_peer(kDataPort); }
};

TEST_F(ReceivedWrite, StoppingTheNmpWaitsForAReceivedWriteStillOnItsWayToTheDp) {
    open_for_peer();
    std::vector<uint8_t> data(4096);
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 13 + 1);
    // The write's DP bio ends 5 s after its transfer: still in flight when the threads stop.
    mkuser::delay_completions(5000, 1);
    const uint64_t writes = mkuser::write_count(dp->rdev);
    cs::UniqueFd peer;
    ASSERT_TRUE(testwait::eventually([&] { return bool(peer = connect_as_peer()); }));
    const auto bytes = negotiated_write(40, 0x05000009, data);
    ASSERT_TRUE(cs::write_all(peer.get(), bytes.data(), bytes.size()).ok());
    ASSERT_TRUE(testwait::eventually([&] { return mkuser::write_count(dp->rdev) > writes; }));

    PG_DRIVER_NMP_FREE r{};
    ASSERT_EQ(call(5, MIRKERN_SET_NMP_TO_RESERVE, r), 0);
    EXPECT_EQ(r.error, PG_DRV_OK);
    // Returned only once the bio had ended: freed now, the NMP would be used by its end.
    EXPECT_EQ(mkuser::completions_pending(), 0u);
    EXPECT_EQ(mkuser::log_count("<event: 137> NMP5 killing thread, but 1 I/O request still exist."),
              1u);
    EXPECT_EQ(dp->read(40 * 512, data.size()), data);
}
