// Statuses and parameters read through stand-in transaction servers, and the stop-and-wait
// operations that poll them.
#include <arpa/inet.h>

#include <chrono>
#include <cstring>
#include <memory>

#include "acl_fixture.h"

using namespace acltest;

namespace {

constexpr uint32_t kRunning = 1, kStopped = 2, kSuspended = 10;

// s1, s2 and s3, one API interconnect each, with a short stop wait (3 s + 2 × 1 s).
Conf three_servers(int port) {
    Conf c;
    c.port = port;
    for (int i = 1; i <= 3; ++i)
        c.servers.push_back(
            {"s" + std::to_string(i),
             i - 1,
             {{"0", "127.0.1." + std::to_string(i)}, {"1", "127.0.2." + std::to_string(i)}}});
    return c;
}

void short_stop_wait() {
    write_file("etc/policy/cluster.pol",
               "<root><cluster><api><waittime>3</waittime></api><heartbeat><timeout>1000"
               "</timeout></heartbeat><timeinfo><use>1</use></timeinfo></cluster></root>\n");
}

// A server whose service-status plug-in answers with these words (status, errcode).
std::string svc_script(std::vector<uint32_t> words, int delay_ms = 0) {
    return "on 32 reply data=" + plugin_reply_hex(0, words) +
           (delay_ms > 0 ? " delay=" + std::to_string(delay_ms) : "") + "\n";
}

class Trn : public ::testing::Test {
  protected:
    void SetUp() override {
        write_tree(three_servers(peer.port()));
        short_stop_wait();
    }
    void TearDown() override {
        fakes.clear();
        while (apicl_term("t") == 0) {
        }
    }
    // This server (s1) is reached over the loopback address.
    void serve(int server, const std::string& script, const std::string& net = "127.0.1.") {
        std::vector<std::string> addrs{net + std::to_string(server)};
        if (server == 1) addrs.emplace_back("127.0.0.1");
        fakes.push_back(std::make_unique<FakeTrn>(script, addrs));
        ASSERT_TRUE(fakes.back()->listening());
    }
    struct Merged {
        int rc;
        int32_t color;
        std::vector<int32_t> words;
    };
    static Merged srvstat() {
        struct {
            MOX_SRV_STAT_TRN head;
            int32_t words[3];
        } st{};
        int size = sizeof(st);
        int rc = apiclw_srvstat_get_trn(nullptr, &st.head, &size);
        return {rc, st.head.color, {st.words[0], st.words[1], st.words[2]}};
    }
    Peer peer;
    std::vector<std::unique_ptr<FakeTrn>> fakes;
};

TEST_F(Trn, StatusesOfAllServersMergeIntoOneColour) {
    ASSERT_EQ(apicl_init("t"), 0);
    // s1 slow, s2 down, s3 stopped.
    serve(1, svc_script({kRunning, 0}, 1500));
    serve(3, svc_script({kStopped, 0}));
    Merged m = srvstat();
    EXPECT_EQ(m.rc, 0);
    EXPECT_EQ(m.color, 1);
    EXPECT_EQ(m.words, (std::vector<int32_t>{1, 2, 9})) << "connected servers first, in order";

    MOX_SRV_STAT_TRN only{};
    int size = sizeof(only);
    EXPECT_EQ(apiclw_srvstat_get_trn(nullptr, &only, &size), 0);
    EXPECT_EQ(only.color, 1) << "the colour alone";
    size = 0;
    EXPECT_EQ(apiclw_srvstat_get_trn(nullptr, nullptr, &size), AC_ERROR_BUFFER);
    EXPECT_EQ(size, 20 + 4 * 3);
    fakes.clear();
    EXPECT_EQ(srvstat().rc, AC_ERROR_NOTCONN) << "no server reachable";
}

TEST_F(Trn, MergeTable) {
    ASSERT_EQ(apicl_init("t"), 0);
    struct Case {
        const char* what;
        std::string s1, s2, s3;
        int32_t color;
        std::vector<int32_t> words;
    };
    const std::string none;
    const Case cases[] = {
        {"suspended wins",
         svc_script({2, 0}),
         svc_script({1, 0}),
         svc_script({10, 0}),
         10,
         {2, 1, 10}},
        {"running over stopped", svc_script({2, 0}), svc_script({1, 0}), none, 1, {2, 1, 9}},
        {"stopped over unknown", svc_script({9, 0}), svc_script({2, 0}), none, 2, {9, 2, 9}},
        {"an error code is unknown", svc_script({1, 5}), svc_script({2, 0}), none, 2, {9, 2, 9}},
        {"short output is unknown, never read past",
         svc_script({1}),
         none,
         svc_script({2, 0}),
         2,
         {9, 2, 9}},
        {"plug-in failure is unknown",
         "on 32 reply data=" + plugin_reply_hex(1, {1, 0}) + "\n",
         none,
         none,
         9,
         {9, 9, 9}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fakes.clear();
        const std::string* scripts[] = {&c.s1, &c.s2, &c.s3};
        for (int i = 0; i < 3; ++i)
            if (!scripts[i]->empty()) serve(i + 1, *scripts[i]);
        Merged m = srvstat();
        EXPECT_EQ(m.rc, 0);
        EXPECT_EQ(m.color, c.color);
        EXPECT_EQ(m.words, c.words);
    }
}

TEST_F(Trn, ParameterBlockOfOneServer) {
    ASSERT_EQ(apicl_init("t"), 0);
    serve(2,
          "on 32 reply data=" + plugin_reply_hex(0, {0x01020304, 0x05060708, 0x090a0b0c}) + "\n");
    const char in[] = "question";
    int size = 0;
    EXPECT_EQ(apiclw_param_get(nullptr, "127.0.1.2", "moxplug", sizeof(in), in, &size, nullptr),
              AC_ERROR_BUFFER);
    EXPECT_EQ(size, 12);
    std::vector<uint8_t> out(12);
    size = 11;
    EXPECT_EQ(apiclw_param_get(nullptr, "127.0.1.2", "moxplug", sizeof(in), in, &size, out.data()),
              AC_ERROR_BUFFER);
    EXPECT_EQ(size, 12);
    EXPECT_EQ(apiclw_param_get(nullptr, "127.0.1.2", "moxplug", sizeof(in), in, &size, out.data()),
              0);
    EXPECT_EQ(out, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
    EXPECT_EQ(apiclw_param_get(nullptr, nullptr, "moxplug", 0, nullptr, &size, out.data()),
              AC_ERROR_PARAM);
    EXPECT_EQ(apiclw_param_get(nullptr, "127.0.1.3", "moxplug", 0, nullptr, &size, out.data()),
              AC_ERROR_TRNCL)
        << "nobody there";
}

TEST_F(Trn, ServerStopWaitsForTheStoppedState) {
    ASSERT_EQ(apicl_init("t"), 0);
    peer.script([](const Received&) { return Answer::with(0); });
    // The first interconnect of s2 has no transaction server: the second is used.
    serve(2,
          "on 32 reply count=1 data=" + plugin_reply_hex(0, {kRunning, 0}) + "\n" +
              svc_script({kSuspended, 0}),
          "127.0.2.");
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(apiclw_srv_stop_sync("s2", 4), 0) << "suspend: 10 ends the wait";
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(6))
        << "running at the first read";
    ASSERT_EQ(peer.received().size(), 1u);
    EXPECT_EQ(peer.received()[0].code(), MOXAPI_SRV_STOP);
    EXPECT_EQ(apiclw_srv_stop_sync("s2", 1), 0x1000021) << "stop: 10 is not stopped";

    peer.script([](const Received&) { return Answer::with(0x8000010); });
    EXPECT_EQ(apiclw_srv_stop_sync("s2", 1), 0x8000010) << "a refused stop is not waited for";
}

TEST_F(Trn, AllServerStopCountsAnUnreachableServerAsStopped) {
    ASSERT_EQ(apicl_init("t"), 0);
    peer.script([](const Received&) { return Answer::with(0); });
    serve(1, svc_script({kStopped, 0}));
    serve(3, svc_script({kStopped, 0}));
    EXPECT_EQ(apiclw_allsrv_stop_sync("s1", 1), 0);
    EXPECT_EQ(peer.received().at(0).code(), MOXAPI_ALLSRV_STOP);
}

TEST_F(Trn, MonitorSuspendWaitsAlsoWhenItWasSuspendedAlready) {
    ASSERT_EQ(apicl_init("t"), 0);
    peer.script([](const Received&) { return Answer::with(0x8000062); });
    // monnum, montype[32], monname[32], status, err
    std::vector<uint32_t> out(19, 0);
    out[0] = 1;
    out[17] = kSuspended;
    serve(2, "on 32 reply data=" + plugin_reply_hex(0, out) + "\n");
    EXPECT_EQ(apiclw_mon_ctrlstop_sync("s2", "genw", "genw1", 0), 0);
    APIREQ_MON_CTRL req{};
    const Received r = peer.received().at(0);
    std::memcpy(&req, r.msg.data(), sizeof(req));
    EXPECT_STREQ(req.type, "genw");
    EXPECT_STREQ(req.name, "genw1");
    EXPECT_EQ(ntohl(static_cast<uint32_t>(req.ctrl)), 1u);
    EXPECT_EQ(apiclw_mon_ctrlstop_sync("s2", "genw", "", 0), AC_ERROR_PARAM);
}

}  // namespace
