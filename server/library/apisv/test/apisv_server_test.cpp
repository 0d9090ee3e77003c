// The server over real connections: slot limit, unserved codes, bad magic, oversized and
// truncated requests, refused peers, and start/stop results.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "apisv_test_util.h"
#include "script.h"
#include "testproc.h"

namespace {

APIREQ_GRP_START grp_request(const char* name, uint32_t opt) {
    APIREQ_GRP_START r{};
    std::strcpy(r.name, name);
    r.opt = htonl(opt);
    return r;
}

// A client connected from `from` whose request was answered: it holds a slot; null when
// it was not served.
std::unique_ptr<TestClient> slot_holder(const char* from) {
    auto c = std::make_unique<TestClient>();
    std::vector<uint8_t> reply;
    if (!c->connect_to("127.0.0.1", from) || !c->send_request(MOXAPI_WAITSTAT_GET, nullptr, 0) ||
        !c->receive(reply))
        return nullptr;
    return c;
}

TEST(ApiServer, ServesSeveralRequestsInOrderOnOneConnection) {
    TestServer srv("3 0 name=g1\n3 0x8000062 name=g2\n");
    TestClient c;
    ASSERT_TRUE(c.connect_to());
    for (const char* g : {"g1", "g2", "g1"}) {
        APIREQ_GRP_START r = grp_request(g, 0);
        ASSERT_TRUE(c.send_request(MOXAPI_GRP_START, reinterpret_cast<uint8_t*>(&r) + 76, 260));
    }
    int32_t expect[] = {0, 0x8000062, 0};
    for (int32_t status : expect) {
        std::vector<uint8_t> reply;
        ASSERT_TRUE(c.receive(reply));
        EXPECT_EQ(hdr_of(reply).code, 0x20000002);
        EXPECT_EQ(hdr_of(reply).status, status);
        EXPECT_EQ(hdr_of(reply).size, 0u);
    }
}

// The thread that accepted a connection serves it: the next connection must still be
// accepted and answered while the first one's request is in the callback.
TEST(ApiServer, ANewConnectionIsServedWhileAnotherWaitsForItsAnswer) {
    TestServer srv("28 0 delay=2500 int 1\n3 0 name=g1\n");
    TestClient slow;
    ASSERT_TRUE(slow.connect_to());
    ASSERT_TRUE(slow.send_request(MOXAPI_WAITSTAT_GET, nullptr, 0));
    for (int i = 0; i < 3; ++i) {
        TestClient quick;
        ASSERT_TRUE(quick.connect_to()) << i;
        APIREQ_GRP_START r = grp_request("g1", 0);
        ASSERT_TRUE(quick.send_request(MOXAPI_GRP_START, reinterpret_cast<uint8_t*>(&r) + 76, 260));
        std::vector<uint8_t> reply;
        ASSERT_TRUE(quick.receive(reply, 2000)) << i;
        EXPECT_EQ(hdr_of(reply).code, 0x20000002);
    }
    EXPECT_EQ(api_script().calls(28), 1);
    std::vector<uint8_t> reply;
    ASSERT_TRUE(slow.receive(reply, 5000));
    EXPECT_EQ(hdr_of(reply).status, 0);
}

TEST(ApiServer, SixteenthConnectionIsClosedWithoutReply) {
    TestServer srv("28 0 int 1\n", 2);
    std::vector<std::unique_ptr<TestClient>> clients;
    // Two peer addresses, as one address holds only its share of the slots.
    for (int i = 0; i < 15; ++i) {
        clients.push_back(slot_holder(i % 2 == 0 ? "127.0.0.1" : "127.0.0.2"));
        ASSERT_TRUE(clients.back()) << "client " << i;
    }
    TestClient extra;
    ASSERT_TRUE(extra.connect_to("127.0.0.1", "127.0.0.3"));
    EXPECT_TRUE(extra.closed_without_reply());

    // A freed slot takes the next connection.
    clients.pop_back();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool served = false;
    while (!served && std::chrono::steady_clock::now() < deadline) {
        TestClient again;
        ASSERT_TRUE(again.connect_to());
        std::vector<uint8_t> reply;
        served = again.send_request(MOXAPI_WAITSTAT_GET, nullptr, 0) && again.receive(reply, 2000);
    }
    EXPECT_TRUE(served);
}

// 16 slots over the two servers of the script: 8 for one peer address.
TEST(ApiServer, OnePeerAddressHoldsItsShareOfTheSlots) {
    TestServer srv("28 0 int 1\n", 2);
    std::vector<std::unique_ptr<TestClient>> clients;
    for (int i = 0; i < 8; ++i) {
        clients.push_back(slot_holder("127.0.0.1"));
        ASSERT_TRUE(clients.back()) << "client " << i;
    }
    TestClient ninth;
    ASSERT_TRUE(ninth.connect_to("127.0.0.1", "127.0.0.1"));
    EXPECT_TRUE(ninth.closed_without_reply());
    EXPECT_TRUE(slot_holder("127.0.0.2")) << "another peer address";
}

TEST(ApiServer, IdleConnectionGivesItsSlotBack) {
    TestServer srv("28 0 int 1\n", 2, "", {1u << 20, 2000}, 0, 500);
    TestClient used, idle;
    ASSERT_TRUE(used.connect_to());
    ASSERT_TRUE(idle.connect_to());
    ASSERT_TRUE(used.send_request(MOXAPI_WAITSTAT_GET, nullptr, 0));
    std::vector<uint8_t> reply;
    ASSERT_TRUE(used.receive(reply));
    // Closed by the server, well before the client's own 10 s wait runs out.
    EXPECT_TRUE(idle.closed_without_reply(10000));
    EXPECT_TRUE(used.closed_without_reply(10000));
}

TEST(ApiServer, UnservedCodesGetTheInvalidCodeStatus) {
    TestServer srv("");
    TestClient c;
    ASSERT_TRUE(c.connect_to());
    const int32_t codes[] = {0x1000002d, 0x10000040, 0x10000024, 0x1000003a, 0x1000005e, 0x7000001};
    for (int32_t code : codes) {
        ASSERT_TRUE(c.send_request(code, "x", 1));
        std::vector<uint8_t> reply;
        ASSERT_TRUE(c.receive(reply)) << std::hex << code;
        EXPECT_EQ(static_cast<uint32_t>(hdr_of(reply).code),
                  0x20000000u | (static_cast<uint32_t>(code) & 0x0fffffffu));
        EXPECT_EQ(hdr_of(reply).status, AS_ERROR_PARAM);
        EXPECT_EQ(hdr_of(reply).size, 0u);
    }
}

TEST(ApiServer, BadMagicClosesOnlyThatConnection) {
    TestServer srv("28 0 int 7\n");
    TestClient good, bad;
    ASSERT_TRUE(good.connect_to());
    ASSERT_TRUE(bad.connect_to());
    MOXAPI_HDR h{};
    std::memcpy(h.magicwd, "moy", 3);
    h.code = static_cast<int32_t>(htonl(MOXAPI_WAITSTAT_GET));
    ASSERT_TRUE(bad.send_raw(&h, sizeof(h)));
    EXPECT_TRUE(bad.closed_without_reply());
    ASSERT_TRUE(good.send_request(MOXAPI_WAITSTAT_GET, nullptr, 0));
    std::vector<uint8_t> reply;
    ASSERT_TRUE(good.receive(reply));
    ASSERT_EQ(hdr_of(reply).size, 4u);
    EXPECT_EQ(*reinterpret_cast<const uint32_t*>(reply.data() + 76), 7u);
}

TEST(ApiServer, OversizedAndStalledRequestsEndTheirConnectionOnly) {
    TestServer srv("28 0 int 7\n", 2, "", {1024, 300});
    TestClient big, slow, good;
    ASSERT_TRUE(big.connect_to());
    ASSERT_TRUE(slow.connect_to());
    ASSERT_TRUE(good.connect_to());

    // A header announcing more than the cap is answered with the range status, unread.
    MOXAPI_HDR h{};
    std::memcpy(h.magicwd, "mox", 3);
    h.code = static_cast<int32_t>(htonl(MOXAPI_GRP_START));
    h.size = htonl(0x7fffffff);
    ASSERT_TRUE(big.send_raw(&h, sizeof(h)));
    std::vector<uint8_t> reply;
    ASSERT_TRUE(big.receive(reply));
    EXPECT_EQ(hdr_of(reply).code, MOXAPI_RES_NOCODE);
    EXPECT_EQ(hdr_of(reply).status, AS_ERROR_RANGE);
    EXPECT_TRUE(big.closed_without_reply());

    // A request that stops half-way is dropped after the receive time-out.
    h.size = htonl(260);
    ASSERT_TRUE(slow.send_raw(&h, sizeof(h)));
    ASSERT_TRUE(slow.send_raw("g1", 2));
    EXPECT_TRUE(slow.closed_without_reply());
    EXPECT_EQ(api_script().calls(3), 0);

    ASSERT_TRUE(good.send_request(MOXAPI_WAITSTAT_GET, nullptr, 0));
    ASSERT_TRUE(good.receive(reply));
    EXPECT_EQ(hdr_of(reply).status, 0);
}

// The sandbox has a network namespace of its own: two test addresses on its loopback stand
// for a cluster server and a host outside the cluster.
TEST(ApiServer, PeersOutsideTheClusterAreRefused) {
    ASSERT_EQ(std::system("ip addr add 198.18.0.1/32 dev lo 2>/dev/null; ip addr add 198.18.0.2/32 "
                          "dev lo 2>/dev/null;"
                          "ip addr show dev lo | grep -q 198.18.0.2"),
              0);
    TestServer srv("28 0 int 7\n", 2, "198.18.0.1");
    TestClient outsider;
    ASSERT_TRUE(outsider.connect_to("198.18.0.1", "198.18.0.2"));
    ASSERT_TRUE(outsider.send_request(MOXAPI_WAITSTAT_GET, nullptr, 0));
    EXPECT_TRUE(outsider.closed_without_reply());
    EXPECT_EQ(api_script().calls(28), 0);

    TestClient member;
    ASSERT_TRUE(member.connect_to("198.18.0.1", "198.18.0.1"));
    ASSERT_TRUE(member.send_request(MOXAPI_WAITSTAT_GET, nullptr, 0));
    std::vector<uint8_t> reply;
    ASSERT_TRUE(member.receive(reply));
    EXPECT_EQ(api_script().calls(28), 1);
}

TEST(ApiServer, AllowListEntries) {
    AllowList a;
    a.add_loopback();
    EXPECT_EQ(a.add_list("10.1.2.0/24, fd00::5  bogus 10.0.0.1/33"),
              (std::vector<std::string>{"bogus", "10.0.0.1/33"}));
    auto v4 = [](const char* s) {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        inet_pton(AF_INET, s, &sa.sin_addr);
        return sa;
    };
    auto v6 = [](const char* s) {
        sockaddr_in6 sa{};
        sa.sin6_family = AF_INET6;
        inet_pton(AF_INET6, s, &sa.sin6_addr);
        return sa;
    };
    struct {
        const char* addr;
        bool v6;
        bool allowed;
    } cases[] = {
        {"127.0.0.1", false, true},
        {"127.5.5.5", false, true},
        {"10.1.2.77", false, true},
        {"10.1.3.1", false, false},
        {"::1", true, true},
        {"::ffff:10.1.2.9", true, true},
        {"::ffff:192.0.2.1", true, false},
        {"fd00::5", true, true},
        {"fd00::6", true, false},
    };
    for (auto& c : cases) {
        if (c.v6) {
            auto sa = v6(c.addr);
            EXPECT_EQ(a.allows(reinterpret_cast<sockaddr*>(&sa)), c.allowed) << c.addr;
        } else {
            auto sa = v4(c.addr);
            EXPECT_EQ(a.allows(reinterpret_cast<sockaddr*>(&sa)), c.allowed) << c.addr;
        }
    }
}

TEST(ApiServer, StartAndStopResults) {
    EXPECT_EQ(apisv_init(nullptr), AS_ERROR_PARAM);
    EXPECT_EQ(asv_stop(), AS_ERROR_NOTINIT);
    {
        TestServer srv("");
        AsvSettings s;
        s.info.maxcon = 16;
        EXPECT_EQ(asv_start(s, api_script_callback), AS_ERROR_OTHER) << "second start";
    }
    // A failing server enumeration aborts the start.
    ASSERT_EQ(api_script().load("11 0x8000010\n"), "");
    AsvSettings s;
    s.info.lstn = TEST_PORT;
    s.info.maxcon = 16;
    EXPECT_EQ(asv_start(s, api_script_callback), AS_ERROR_OTHER);
    EXPECT_EQ(asv_stop(), AS_ERROR_NOTINIT);
    // An enumeration without a single name (or shorter than one) still starts.
    for (const char* script : {"11 0 int 0\n", "11 0 names\n"}) {
        ASSERT_EQ(api_script().load(script), "") << script;
        EXPECT_EQ(asv_start(s, api_script_callback), 0) << script;
        EXPECT_EQ(asv_stop(), 0) << script;
    }
}

TEST(ApiServer, StopWaitsForAWorkerBusyInTheCallback) {
    auto srv = std::make_unique<TestServer>("28 0 delay=3000 int 1\n");
    TestClient c;
    ASSERT_TRUE(c.connect_to());
    ASSERT_TRUE(c.send_request(MOXAPI_WAITSTAT_GET, nullptr, 0));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (api_script().calls(28) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(api_script().calls(28), 1);
    srv->started = -1;  // stopped here, not by the fixture
    // termtout 5000 is longer than the callback's delay: the worker ends in time.
    EXPECT_EQ(asv_stop(), 0);
}

// A stop while connections keep arriving ends: a thread that accepted one and the thread it
// handed the listening to may leave that role in either order, and whichever leaves last
// must wake the stop. Run in a child, so that a stop that never ends fails the case.
TEST(ApiServer, StopEndsWhileConnectionsKeepArriving) {
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        for (int round = 0; round < 300; ++round) {
            auto srv = std::make_unique<TestServer>("28 0 int 1\n");
            if (srv->started != 0) _exit(1);
            std::atomic<bool> connecting{true};
            std::thread client([&] {
                while (connecting) {
                    TestClient c;
                    c.connect_to();
                }
            });
            std::this_thread::sleep_for(std::chrono::microseconds(200 + (round % 7) * 300));
            srv.reset();
            connecting = false;
            client.join();
        }
        _exit(0);
    }
    ASSERT_GT(pid, 0);
    EXPECT_EQ(testproc::reap_within(pid, std::chrono::seconds(60)), 0)
        << "a stop did not end (killed at the deadline)";
}

}  // namespace

namespace {

// The host program other tests start: it serves its script and stops cleanly on SIGTERM.
TEST(ApiServerHost, ServesItsScriptAndStopsOnSigterm) {
    const char* build = std::getenv("MOX_BUILD_DIR");
    ASSERT_NE(build, nullptr);
    std::string host = std::string(build) + "/test-bin/moxapisv_host";
    std::string script = "/tmp/apisv_host_test.script";
    FILE* f = std::fopen(script.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("11 0 names node1\n28 0 delay=10 int 5\n", f);
    std::fclose(f);

    testproc::Spawned server({host, "--script", script, "--port", std::to_string(TEST_PORT)}, 1);
    ASSERT_TRUE(server.started());
    char line[16] = {};
    pollfd p{server.output(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 10000), 1);
    ASSERT_GT(read(server.output(), line, sizeof(line) - 1), 0);
    EXPECT_STREQ(line, "ready\n");

    TestClient c;
    ASSERT_TRUE(c.connect_to());
    ASSERT_TRUE(c.send_request(MOXAPI_WAITSTAT_GET, nullptr, 0));
    std::vector<uint8_t> reply;
    ASSERT_TRUE(c.receive(reply));
    EXPECT_EQ(*reinterpret_cast<const uint32_t*>(reply.data() + 76), 5u);

    EXPECT_EQ(server.stop(SIGTERM), 0);
}

}  // namespace
