// Initialisation, settings and the server table; the choice of interconnect and source
// address; the interconnect watcher.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <chrono>
#include <future>
#include <thread>

#include "acl_fixture.h"
#include "cs_fd.h"
#include "testwait.h"

using namespace acltest;

namespace {

class Core : public TwoServerTest {};

TEST_F(Core, UseCountAndTermination) {
    EXPECT_EQ(apicl_init(nullptr), AC_ERROR_PARAM);
    EXPECT_EQ(apicl_term("t"), AC_ERROR_NOTINIT);
    ASSERT_EQ(apicl_init("t"), 0);
    ASSERT_EQ(apicl_init("u"), 0);
    EXPECT_EQ(apicl_term(nullptr), AC_ERROR_PARAM);
    EXPECT_EQ(apicl_term("t"), 0);
    void* h = nullptr;
    EXPECT_EQ(apicl_connect("s2", &h), 0) << "one use left";
    apicl_close(h);
    EXPECT_EQ(apicl_term("t"), 0);
    EXPECT_EQ(apicl_term("t"), AC_ERROR_NOTINIT);
    EXPECT_EQ(apicl_connect("s2", &h), AC_ERROR_NOTINIT);
    ASSERT_EQ(apicl_init("t"), 0) << "a new cycle reads the configuration again";
}

// Port and time-out given by call stay for the life of the process: checked in a process of
// its own.
TEST_F(Core, SettingsGivenBeforeAndAfterInit) {
    EXPECT_EQ(run_alone("Alone.DISABLED_SettingsGivenBeforeAndAfterInit"), 0);
}

TEST(Alone, DISABLED_SettingsGivenBeforeAndAfterInit) {
    Peer peer, other;
    write_tree(two_servers(peer.port()));
    EXPECT_EQ(apicl_settout(86401), AC_ERROR_RANGE);
    EXPECT_EQ(apicl_settout(86400), 0);
    EXPECT_EQ(apicl_setport(65536, 0), 0) << "low 16 bits 0: ignored";
    EXPECT_EQ(apicl_setport(other.port(), 0), 0);
    ASSERT_EQ(apicl_init("t"), 0);
    EXPECT_EQ(apiclw_grp_start("s2", "g", 0), 0);
    EXPECT_TRUE(eventually([&] { return other.received().size() == 1; }))
        << "the port set beforehand outlives the configuration";
    EXPECT_TRUE(peer.received().empty());
    EXPECT_EQ(apicl_setport(peer.port(), 0), 0);
    EXPECT_EQ(apiclw_grp_start("s2", "g", 0), 0);
    EXPECT_TRUE(eventually([&] { return peer.received().size() == 1; }));
    EXPECT_EQ(apicl_setlog(), 0);
    EXPECT_EQ(apicl_term("t"), 0);
}

TEST_F(Core, BadServerTablesFailInitialisation) {
    struct Case {
        const char* what;
        std::function<void(Conf&)> change;
    };
    const Case cases[] = {
        {"priority equal to the number of servers", [](Conf& c) { c.servers[1].priority = 2; }},
        {"negative priority", [](Conf& c) { c.servers[1].priority = -1; }},
        {"repeated priority", [](Conf& c) { c.servers[1].priority = 0; }},
        {"device id not a number", [](Conf& c) { c.servers[1].devices[0].first = "0x1g"; }},
        {"server without devices", [](Conf& c) { c.servers[1].devices.clear(); }},
    };
    for (const Case& k : cases) {
        Conf c = two_servers(peer.port());
        k.change(c);
        write_tree(c);
        EXPECT_EQ(apicl_init("t"), AC_ERROR_XML) << k.what;
        EXPECT_EQ(apicl_term("t"), AC_ERROR_NOTINIT) << k.what << ": nothing left initialised";
    }
    Conf none = two_servers(peer.port());
    none.servers.clear();
    write_tree(none);
    ASSERT_EQ(apicl_init("t"), 0) << "no servers is a valid configuration";
    void* h = nullptr;
    EXPECT_EQ(apicl_connect("s1", &h), AC_ERROR_PARAM);
    EXPECT_EQ(h, nullptr);
}

TEST_F(Core, WithoutNodeManagerTheFirstApiInterconnectIsUsed) {
    ASSERT_EQ(apicl_init("t"), 0);
    void* h = nullptr;
    EXPECT_EQ(apicl_connect(nullptr, &h), AC_ERROR_PARAM);
    EXPECT_EQ(apicl_connect("s9", &h), AC_ERROR_PARAM);
    EXPECT_EQ(apicl_connect("s2", nullptr), AC_ERROR_PARAM);
    ASSERT_EQ(apicl_connect("s2", &h), 0);
    EXPECT_EQ(apicl_grp_start(h, "g", 0), 0);
    EXPECT_EQ(apicl_close(h), 0);
    ASSERT_EQ(apicl_connect("localhost", &h), 0);
    EXPECT_EQ(apicl_close(h), 0);
    EXPECT_EQ(apicl_close(nullptr), AC_ERROR_PARAM);
    ASSERT_TRUE(eventually([&] { return peer.connections().size() == 2; }));
    // comhb1 (priority 0) is not for the API; lanhb1's "/8" suffix is cut for both ends.
    EXPECT_EQ(peer.connections(),
              (std::vector<std::string>{"127.0.1.1>127.0.1.2", "127.0.1.1>127.0.1.1"}));
}

TEST_F(Core, InterconnectStatusChoosesTheAddress) {
    nm_create();
    ASSERT_EQ(apicl_init("t"), 0);
    EXPECT_EQ(apiclw_grp_start("s2", "g", 0), 0);
    nm_set("lanhb", "lanhb1", 1, 3);
    EXPECT_EQ(apiclw_grp_start("s2", "g", 0), 0) << "connect refreshes the status at once";
    nm_set("lanhb", "lanhb2", 1, 9);
    EXPECT_EQ(apiclw_grp_start("s2", "g", 0), AC_ERROR_DOWN);
    nm_set("lanhb", "lanhb1", 1, 1);
    EXPECT_EQ(apiclw_grp_start("s2", "g", 0), 0);
    EXPECT_EQ(peer.connections(),
              (std::vector<std::string>{"127.0.1.1>127.0.1.2", "127.0.2.1>127.0.2.2",
                                        "127.0.1.1>127.0.1.2"}));
}

TEST_F(Core, NextCandidateWhenTheFirstCannotBeUsed) {
    Conf c = two_servers(peer.port());
    c.servers[0].devices[0].second = "198.51.100.7";  // not an address of this server: bind fails
    write_tree(c);
    ASSERT_EQ(apicl_init("t"), 0);
    EXPECT_EQ(apiclw_grp_start("s2", "g", 0), 0);
    EXPECT_EQ(peer.connections(), (std::vector<std::string>{"127.0.2.1>127.0.2.2"}));

    c.servers[0].devices[0].second = "127.0.1.1";
    c.port = 1;  // nothing listens there
    write_tree(c);
    ASSERT_EQ(apicl_term("t"), 0);
    ASSERT_EQ(apicl_init("t"), 0);
    EXPECT_EQ(apiclw_grp_start("s2", "g", 0), AC_ERROR_NOTCONN) << "every candidate refused";
}

// More API interconnects than the connect's first look has room for: those past it are
// still candidates, in their order.
TEST_F(Core, CandidatesBeyondTheFirstLooksRoom) {
    Conf c = two_servers(peer.port());
    c.hbr = 16;
    c.heartbeat = "<heartbeat><types name=\"lanhb\"/>";
    for (auto& s : c.servers) s.devices.clear();
    for (int i = 0; i < 10; ++i) {
        const std::string id = std::to_string(i);
        c.heartbeat += "<lanhb name=\"lanhb" + std::to_string(i + 1) + "\"><priority>" +
                       std::to_string(i + 1) + "</priority><device>" + id + "</device></lanhb>";
        // Only the last one's source address is this server's: the others' binds fail.
        const bool last = i == 9;
        c.servers[0].devices.push_back({id, last ? "127.0.1.1" : "198.51.100.7"});
        c.servers[1].devices.push_back({id, last ? "127.0.1.2" : "127.0.2.2"});
    }
    c.heartbeat += "</heartbeat>";
    write_tree(c);
    ASSERT_EQ(apicl_init("t"), 0);
    EXPECT_EQ(apiclw_grp_start("s2", "g", 0), 0);
    EXPECT_EQ(peer.connections(), (std::vector<std::string>{"127.0.1.1>127.0.1.2"}));
}

TEST_F(Core, WatcherCutsAWaitOverAnInterconnectThatWentDown) {
    Conf c = two_servers(peer.port());
    c.tout = 60;
    write_tree(c);
    nm_create();
    ASSERT_EQ(apicl_init("t"), 0);
    peer.script([](const Received&) { return Answer::quiet(); });
    void* h = nullptr;
    ASSERT_EQ(apicl_connect("s2", &h), 0);
    auto start = std::chrono::steady_clock::now();
    auto result = std::async(std::launch::async, [h] { return apicl_grp_start(h, "g", 0); });
    ASSERT_TRUE(testwait::eventually([&] { return !peer.received().empty(); }));
    nm_set("lanhb", "lanhb1", 1, 3);
    ASSERT_EQ(result.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(result.get(), AC_ERROR_DISCON);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20))
        << "well before the time-out";
    EXPECT_EQ(apicl_close(h), 0) << "a cut socket is closed without a second shutdown";
}

// A listener of the test's own on the servers' API port, for peers the scripted one cannot
// play (one that never reads, one that stops halfway), and the library started over it
// with a time-out well beyond the tests' waits.
void listen_as_the_peer(cs::UniqueFd* listener) {
    listener->reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(*listener);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    socklen_t len = sizeof(any);
    ASSERT_EQ(bind(listener->get(), reinterpret_cast<sockaddr*>(&any), sizeof(any)), 0);
    ASSERT_EQ(listen(listener->get(), 4), 0);
    ASSERT_EQ(getsockname(listener->get(), reinterpret_cast<sockaddr*>(&any), &len), 0);
    Conf c = two_servers(ntohs(any.sin_port));
    c.tout = 60;
    write_tree(c);
    nm_create();
    ASSERT_EQ(apicl_init("t"), 0);
}

// The connection the library makes to the listener.
void accept_from(const cs::UniqueFd& listener, cs::UniqueFd* conn) {
    pollfd pending{listener.get(), POLLIN, 0};
    ASSERT_EQ(poll(&pending, 1, 20000), 1);
    conn->reset(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(*conn);
}

// Both API interconnects to s2 go down, then the call must end well before its time-out;
// if it does not, the connection is closed so that the call ends either way.
void cut_links_and_expect_the_end(std::future<int>& result, cs::UniqueFd& conn) {
    nm_set("lanhb", "lanhb1", 1, 3);
    nm_set("lanhb", "lanhb2", 1, 3);
    const bool ended = result.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    if (!ended) conn.reset();
    EXPECT_TRUE(ended) << "cut by the status pass, well before the time-out";
    EXPECT_NE(result.get(), 0);
}

// A request too large for the socket's buffers waits inside the send for a peer that reads
// nothing; only the status passes can end it when the interconnect goes down, and a short
// process has not started them yet when its send begins.
TEST_F(Core, WatcherCutsASendThatThePeerNeverTakes) {
    cs::UniqueFd listener, conn;
    ASSERT_NO_FATAL_FAILURE(listen_as_the_peer(&listener));
    const std::vector<uint8_t> block(32 << 20, 0x5a);
    auto result = std::async(std::launch::async, [&block] {
        int size = 0;
        return apiclw_rc_talk("s2", block.data(), static_cast<int>(block.size()), nullptr, &size);
    });
    ASSERT_NO_FATAL_FAILURE(accept_from(listener, &conn));
    ASSERT_TRUE(testwait::eventually([&] {
        int queued = 0;
        return ioctl(conn.get(), FIONREAD, &queued) == 0 && queued >= (64 << 10);
    })) << "the request is on its way, and the rest waits in the send";
    cut_links_and_expect_the_end(result, conn);
}

// A reply that begins and then stops (its interconnect went down) is cut by the status
// pass as well, not left to the exchange's time-out.
TEST_F(Core, WatcherCutsAReplyThatStopsHalfway) {
    cs::UniqueFd listener, conn;
    ASSERT_NO_FATAL_FAILURE(listen_as_the_peer(&listener));
    auto result = std::async(std::launch::async, [] {
        const uint8_t in[] = {1, 2, 3};
        int size = 0;
        return apiclw_rc_talk("s2", in, sizeof(in), nullptr, &size);
    });
    ASSERT_NO_FATAL_FAILURE(accept_from(listener, &conn));
    pollfd request{conn.get(), POLLIN, 0};
    ASSERT_EQ(poll(&request, 1, 20000), 1);
    char buf[4096];
    ASSERT_GT(recv(conn.get(), buf, sizeof(buf), 0), 0);
    ASSERT_EQ(send(conn.get(), MOXAPI_MAGIC, 3, MSG_NOSIGNAL), 3) << "the first bytes of a head";
    cut_links_and_expect_the_end(result, conn);
}

TEST_F(Core, SilentPeerTimesOutAndTheHandleIsDeadAfterwards) {
    Conf c = two_servers(peer.port());
    c.tout = 1;
    write_tree(c);
    ASSERT_EQ(apicl_init("t"), 0);
    peer.script([](const Received&) { return Answer::quiet(); });
    void* h = nullptr;
    ASSERT_EQ(apicl_connect("s2", &h), 0);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(apicl_grp_start(h, "g", 0), AC_ERROR_TIMEOUT);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(900));
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(apicl_grp_start(h, "g", 0), AC_ERROR_SOCK);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500))
        << "fails at once";
    EXPECT_EQ(peer.received().size(), 1u);
    EXPECT_EQ(apicl_close(h), 0);

    // The cluster status answers locally instead.
    MOX_CLS_STAT st{};
    int size = sizeof(st);
    ASSERT_EQ(apicl_connect("s2", &h), 0);
    EXPECT_EQ(apicl_clsstat_get(h, &st, &size), 0);
    EXPECT_EQ(st.color, 2u);
    apicl_close(h);
}

TEST_F(Core, ThreadDeadlineBoundsItsOwnCallsOnly) {
    Conf c = two_servers(peer.port());
    c.tout = 2;
    write_tree(c);
    ASSERT_EQ(apicl_init("t"), 0);
    peer.script([](const Received&) { return Answer::quiet(); });
    auto timed = [] {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(apiclw_grp_start("s2", "g", 0), AC_ERROR_TIMEOUT);
        return std::chrono::steady_clock::now() - start;
    };
    ASSERT_EQ(apicl_setdeadline(300), 0);
    EXPECT_LT(timed(), std::chrono::milliseconds(1000)) << "cut at the deadline";
    // Another thread's call keeps the API time-out.
    auto other = std::async(std::launch::async, timed).get();
    EXPECT_GE(other, std::chrono::milliseconds(1900));
    apicl_cleardeadline();
    EXPECT_GE(timed(), std::chrono::milliseconds(1900)) << "the time-out once cleared";
}

TEST_F(Core, UnreachableHostAndUninitialisedCalls) {
    MOX_CLS_STAT st{};
    int size = 0;
    EXPECT_EQ(apicl_clsstat_get(nullptr, &st, &size), 0) << "answered locally before init";
    EXPECT_EQ(st.color, 2u);
    EXPECT_EQ(apicl_clsstat_get(nullptr, nullptr, &size), AC_ERROR_BUFFER);
    EXPECT_EQ(size, 12);
    EXPECT_EQ(apicl_grp_start(reinterpret_cast<void*>(1), "g", 0), AC_ERROR_NOTINIT);
    EXPECT_EQ(apiclw_grp_start("s2", "g", 0), AC_ERROR_NOTINIT);

    Conf c = two_servers(1);  // nothing listens on port 1
    write_tree(c);
    ASSERT_EQ(apicl_init("t"), 0);
    EXPECT_EQ(apiclw_grp_start("s2", "g", 0), AC_ERROR_NOTCONN);
    EXPECT_EQ(apiclw_clsstat_get("s2", &st, &size), AC_ERROR_NOTCONN)
        << "the local answer is the handle form's";
    int conic = 5;
    EXPECT_EQ(apiclw_ic_infoget("nowhere", "x", &conic), 0);
    EXPECT_EQ(conic, 0);
}

}  // namespace
