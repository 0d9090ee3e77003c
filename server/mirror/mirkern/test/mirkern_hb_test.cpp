// The heartbeat client against peers on loopback addresses of the test's own network
// namespace: a peer that cannot be reached, one that takes the connection and drops it at
// once, and one that takes the request and never answers. The echo check is off
// (hb_recv_timeout 0), so the HB connection alone decides, except where a test turns it on
// to lose the link; the peers hold the HB port on their addresses, so the driver's own HB
// server cannot bind it and stays out of the way.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#include <atomic>
#include <cctype>
#include <list>

#include "cs_fd.h"
#include "cs_io.h"
#include "cs_worker.h"
#include "mirkern_world.h"

using namespace mkworld;
using namespace std::chrono_literals;

namespace {

constexpr uint16_t kHbPort = 29031;

// An HB peer on 127.0.0.N:kHbPort. Each connection it takes is dropped at once (Close),
// read and left unanswered (Silent) or answered request by request (Answer).
class HbPeer {
  public:
    enum Mode { Close, Silent, Answer };

    HbPeer(int host, Mode mode) : mode_(mode) {
        listen_.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const int on = 1;
        setsockopt(listen_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(kHbPort);
        a.sin_addr.s_addr = htonl(0x7F000000u | static_cast<uint32_t>(host));
        if (bind(listen_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            listen(listen_.get(), 16) != 0) {
            ADD_FAILURE() << "no HB peer on 127.0.0." << host;
            return;
        }
        worker_.start([this](cs::Worker& w) { run(w); });
    }
    ~HbPeer() {
        worker_.request_stop();
        worker_.join();
    }

    void set_mode(Mode mode) { mode_ = mode; }
    int dropped() const { return dropped_; }
    int requests() const { return requests_; }

  private:
    void run(cs::Worker& w) {
        while (!w.stop_requested()) {
            pollfd p{listen_.get(), POLLIN, 0};
            if (poll(&p, 1, 50) == 1) {
                cs::UniqueFd c(accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC));
                if (!c) continue;
                if (mode_ == Close) {
                    dropped_++;
                    continue;
                }
                open_.push_back({std::move(c), 0});
            }
            for (auto& c : open_) serve(c);
        }
    }

    struct Conn {
        cs::UniqueFd fd;
        size_t have = 0;  // bytes of the request read so far
    };

    // Reads what a connection has sent; answers each complete request in Answer mode.
    void serve(Conn& c) {
        uint8_t req[8];
        if (!c.fd) return;
        const ssize_t n = recv(c.fd.get(), req, sizeof req - c.have, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) c.fd.reset();
        if (n <= 0) return;
        c.have += static_cast<size_t>(n);
        if (c.have < sizeof req) return;
        c.have = 0;
        requests_++;
        if (mode_ != Answer) return;
        const uint8_t answer[8] = {0x25, 0x60, 0x95, 0x13, 0, 0, 0, 201};
        cs::write_all(c.fd.get(), answer, sizeof answer);
    }

    cs::UniqueFd listen_;
    std::atomic<Mode> mode_;
    std::atomic<int> dropped_{0}, requests_{0};
    std::list<Conn> open_;
    cs::Worker worker_;
};

}  // namespace

// The NMP with its echo check off (or, with `echo_seconds`, one echo of that many seconds
// each cycle), a one-second cycle and, unless `peer_hosts` is empty, MDCs from 127.0.0.1 to
// 127.0.0.N for each N. The answer to an HB request is awaited for keepalive_time +
// hb_interval + probes x interval = 60 + 1 + 3 = 64 s.
class HeartbeatClient : public World {
  protected:
    int bring_up_hb(std::vector<int> peer_hosts, int echo_seconds = 0) {
        return bring_up(512, 64L << 20, [&](NmpInit& init) {
            init.r.hb_recv_timeout = echo_seconds;
            init.r.hb_recv_retry = 1;
            init.r.hb_interval = 1;
            init.r.keepalive_time = 60;
            init.r.hb_port = kHbPort;
            PG_NETCARD_DETAIL* mdcs[2] = {&init.r.mdc_list[0], &init.second};
            for (size_t i = 0; i < peer_hosts.size() && i < 2; i++) {
                *mdcs[i] = PG_NETCARD_DETAIL{};
                const uint8_t own[4] = {127, 0, 0, 1};
                const uint8_t other[4] = {127, 0, 0, static_cast<uint8_t>(peer_hosts[i])};
                std::memcpy(mdcs[i]->own_ip + 12, own, 4);
                std::memcpy(mdcs[i]->other_ip + 12, other, 4);
            }
            if (peer_hosts.size() == 2) init.r.mdc_cnt = 2;
        });
    }

    static double cpu_seconds() {
        timespec t{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
    }

    // The counts in the lines that close a period of failed HB exchanges ("failed to send
    // HB request N more times", "failed to receive HB response N more times").
    static int counted_failures() {
        int sum = 0;
        for (const auto& line : mkuser::log_lines()) {
            const auto end = line.find(" more times");
            if (end == std::string::npos || line.find("NMP5 failed to") == std::string::npos)
                continue;
            auto begin = end;
            while (begin > 0 && std::isdigit(static_cast<unsigned char>(line[begin - 1]))) begin--;
            if (begin < end) sum += std::stoi(line.substr(begin, end - begin));
        }
        return sum;
    }
};

// A peer that cannot be reached (its own address is not on this host, so the connect
// fails at once): the client waits a second between attempts instead of spinning.
TEST_F(HeartbeatClient, AnUnreachablePeerIsTriedOnceASecondWithoutAnEchoCheck) {
    ASSERT_EQ(bring_up_hb({}), PG_DRV_OK);
    std::this_thread::sleep_for(1500ms);  // past the first cycle, which sends no request
    const double before = cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(3s);
    const double used = cpu_seconds() - before;
    const double waited =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // a few connect attempts a second cost milliseconds; a loop of them a whole core
    EXPECT_LT(used, waited * 0.15) << used << " s of CPU in " << waited << " s";
}

// A peer that takes each connection and drops it: after the first failure the client
// reconnects no faster than once a second, and the log gets one line for the failure,
// one for the connection's MDC, and when answers come again one line with the count of
// the failures it did not write singly.
TEST_F(HeartbeatClient, APeerThatDropsEveryConnectionIsPacedAndLoggedOncePerChange) {
    HbPeer peer(2, HbPeer::Close);
    ASSERT_EQ(bring_up_hb({2}), PG_DRV_OK);
    ASSERT_TRUE(testwait::eventually([&] { return peer.dropped() >= 1; }));
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(4s);
    const int dropped = peer.dropped();
    const double waited =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LE(dropped, static_cast<int>(waited) + 3) << "connections in " << waited << " s";
    EXPECT_GE(dropped, 3) << "the client goes on trying";
    const size_t single = mkuser::log_count("<event: 224> NMP5 failed to receive HB response. (") +
                          mkuser::log_count("<event: 212> NMP5 failed to send HB request. (");
    EXPECT_EQ(single, 1u);
    EXPECT_EQ(mkuser::log_count("N/W is USING 127.0.0.1 - 127.0.0.2 :29031(HB)"), 1u);
    peer.set_mode(HbPeer::Answer);
    ASSERT_TRUE(testwait::eventually([&] { return counted_failures() > 0; }));
    // every dropped connection failed one exchange: logged singly, or counted
    EXPECT_EQ(static_cast<int>(single) + counted_failures(), peer.dropped());
    EXPECT_TRUE(testwait::eventually([&] { return peer.requests() >= 2; }, 5s))
        << "answered requests keep coming";
}

// The MDC switch takes the HB connection away from the client; it must not wait for the
// client's whole answer time on a connection whose peer stays silent.
TEST_F(HeartbeatClient, AnMdcSwitchDoesNotWaitForASilentPeersAnswer) {
    HbPeer silent(2, HbPeer::Silent), other(3, HbPeer::Answer);
    ASSERT_EQ(bring_up_hb({2, 3}), PG_DRV_OK);
    ASSERT_TRUE(testwait::eventually([&] { return silent.requests() >= 1; }));
    std::this_thread::sleep_for(500ms);  // the client is well inside its wait
    PG_NMP_MDC_SWITCH sw{0, 2};
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(call(5, MIRKERN_NMP_MDC_SWITCH, sw), 0);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(sw.error, PG_DRV_OK);
    // the bound is the behaviour: far below the 64 s the client would wait for the answer
    EXPECT_LT(took, 15s);
    EXPECT_TRUE(testwait::eventually([&] { return other.requests() >= 1; }))
        << "the heartbeat goes on over the second MDC";
    EXPECT_EQ(mkuser::log_count("<event: 224>"), 0u) << "a connection given up is no failure";
}

// A link lost while the answer to a request is awaited: the request is never answered, and
// the wait for it (64 s here, about twelve minutes with the shipped keep-alive settings)
// must not hold off the echo check that finds the loss, closes the port and lets the
// writes waiting for ACK1 go on.
TEST_F(HeartbeatClient, ALinkLostWhileAnAnswerIsAwaitedIsFoundWithinACycle) {
    HbPeer silent(2, HbPeer::Silent);
    ASSERT_EQ(bring_up_hb({2}, 1), PG_DRV_OK);
    mkuser::drop_echo(false);  // the loopback peer answers echoes
    ASSERT_TRUE(testwait::eventually([&] { return silent.requests() >= 1; }));
    std::this_thread::sleep_for(2500ms);  // checks inside the wait find the link up
    EXPECT_EQ(mkuser::log_count("<event: 242>"), 0u);
    mkuser::drop_echo(true);  // echoes go unanswered from now on
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(testwait::eventually(
        [] { return mkuser::log_count("<event: 242> NMP5 all of the networks are ERROR.") > 0; },
        30s))
        << "the loss is found only when the 64-s wait ends";
    // the bound is the behaviour: a cycle and an echo, far below the wait for the answer
    EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
    EXPECT_EQ(silent.requests(), 1) << "no second request while the first is awaited";
}
