// The ports of call 102: an NMP's data, HB and ACK2 servers listen on every address of the
// server, so no port may serve two of them, in one NMP or across two.
#include "mirkern_world.h"

using namespace mkworld;

class NmpPorts : public World {};

TEST_F(NmpPorts, APortAlreadyTakenIsRefusedAndTheNmpNotCreated) {
    struct Case {
        const char* name;
        uint16_t port, hb_port, ack2port;  // NMP7's; NMP5 has 29051, 29031 and 29071
        int32_t result;
        const char* line;
    };
    // The first case has to succeed: it shows that the refusals below come from the ports and not
    // from the rest of NMP7's setup.
    const std::vector<Case> cases = {
        {"ports of its own", 29052, 29032, 29072, PG_DRV_OK, nullptr},
        {"NMP5's data port", 29051, 29032, 29072, PG_DRV_INVALID,
         "<event: 184> The same port (29051) is specified. Specify different ports. (NMP5, NMP7)"},
        {"NMP5's data port as its HB port", 29052, 29051, 29072, PG_DRV_INVALID,
         "<event: 184> The same port (29051) is specified. Specify different ports. (NMP5, NMP7)"},
        {"NMP5's ACK2 port", 29052, 29032, 29071, PG_DRV_INVALID,
         "<event: 184> The same port (29071) is specified. Specify different ports. (NMP5, NMP7)"},
        {"its data port as its HB port", 29052, 29052, 29072, PG_DRV_INVALID,
         "<event: 182> NMP7 port (29052), hb_port (29052) and ack2port (29072) must be "
         "different. (mirkern_nmp_init)"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        ASSERT_EQ(bring_up(), PG_DRV_OK);
        // NMP7 gets disks of its own, so it shares nothing with NMP5 but the ports under test.
        Disk dp7("/tmp/dp7.img", 8L << 20, 512), cp7("/tmp/cp7.img", 4L << 20, 512);
        ASSERT_GE(dp7.fd, 0);
        ASSERT_GE(cp7.fd, 0);
        NmpInit init(dp7, cp7, "/dev/NMP7");
        init.r.port = k.port;
        init.r.hb_port = k.hb_port;
        init.r.ack2port = k.ack2port;
        mkuser::Caller c7;
        // Pairs the descriptor numbers kCpFd and kDpFd with the images opened above.
        c7.fds = {{kCpFd, cp7.fd}, {kDpFd, dp7.fd}};
        // The call returns 0 even when the NMP is refused; the outcome is in init.r.error.
        ASSERT_EQ(call(7, MIRKERN_NMP_INIT, init, c7), 0);
        EXPECT_EQ(init.r.error, k.result);
        if (k.line) {
            EXPECT_EQ(mkuser::log_count(k.line), 1u);
        }
        // The first line of this text is the number of NMPs: 2 once NMP7 exists, 1 if only NMP5
        // does.
        EXPECT_TRUE(mkuser::proc_text("mirkerninner").starts_with(k.line ? "1\n" : "2\n"));
        // Runs before dp7 and cp7 go out of scope, so the driver is gone before its disks are.
        TearDown();
    }
}
