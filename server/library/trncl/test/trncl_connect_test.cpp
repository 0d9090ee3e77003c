// Connections against the stand-in transaction server on addresses of the sandbox's
// loopback: several nodes with per-node status, time-outs, the local server over the
// loopback, re-connection and node lists fetched from a server.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "trncl_fixture.h"

using namespace trncltest;

namespace {

constexpr int kPort = 29102;

class TrnclConnect : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        for (const char* a : {"198.18.0.1", "198.18.0.2", "198.18.0.3", "198.18.0.9"})
            add_loopback_address(a);
    }
    void SetUp() override { init(Settings{}); }
    void TearDown() override {
        while (trncl_terminate() == 0) {
        }
    }
    void init(const Settings& s) {
        while (trncl_terminate() == 0) {
        }
        write_tree(s);
        ASSERT_EQ(trncl_initialize(), 0);
    }
};

// A node list of named servers with address arrays.
NodeList make_list(const std::vector<std::pair<std::string, std::vector<std::string>>>& nodes) {
    NodeList l;
    size_t size = 0;
    for (const auto& n : nodes)
        size += sizeof(TRNCL_NODE_INFO) + n.second.size() * sizeof(TRNCL_NODE_LAN_INFO);
    l.buf.assign(size, 0);
    size_t at = 0;
    PTRNCL_NODE_INFO prev = nullptr;
    for (const auto& n : nodes) {
        auto* nd = reinterpret_cast<PTRNCL_NODE_INFO>(l.buf.data() + at);
        n.first.copy(nd->szhost, sizeof nd->szhost - 1);
        nd->nipnum = static_cast<int>(n.second.size());
        nd->plan = reinterpret_cast<PTRNCL_NODE_LAN_INFO>(nd + 1);
        for (size_t i = 0; i < n.second.size(); ++i)
            n.second[i].copy(nd->plan[i].szip, TRNCL_IP_LEN - 1);
        if (prev != nullptr) prev->next = nd;
        prev = nd;
        at += sizeof(TRNCL_NODE_INFO) + n.second.size() * sizeof(TRNCL_NODE_LAN_INFO);
        ++l.num;
    }
    l.size = static_cast<int>(size);
    return l;
}

size_t count_code(FakeServer& f, int code) {
    auto lines = f.requests();
    const std::string key = "req code=" + std::to_string(code) + " ";
    return static_cast<size_t>(std::count_if(
        lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(key, 0) == 0; }));
}

std::vector<int> statuses(NodeList& l) {
    std::vector<int> out;
    for (auto* nd : l.nodes()) out.push_back(nd->nstatus);
    return out;
}

}  // namespace

TEST_F(TrnclConnect, RefusingNodeGetsStatus7WhileOthersConnect) {
    struct Case {
        bool ex;
        const char* magic;
    } cases[] = {{false, "magic=trnsv "}, {true, "magic=l_trnsv "}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.magic);
        FakeServer a("", {"198.18.0.1"}, kPort);
        FakeServer b("", {"198.18.0.3"}, kPort);
        ASSERT_EQ(a.port(), kPort);
        ASSERT_EQ(b.port(), kPort);
        NodeList l = from_addresses({"198.18.0.1", "198.18.0.2", "198.18.0.3"});
        void* hdl = nullptr;
        EXPECT_EQ(
            c.ex ? trncl_connect_ex(l.head(), kPort, &hdl) : trncl_connect(l.head(), kPort, &hdl),
            TRNCL_RET_FAIL_SERVER);
        EXPECT_EQ(statuses(l), (std::vector<int>{0, TRANS_RES_STAT_FAIL_COMUNICATION, 0}));
        auto conns = connections(hdl);
        ASSERT_EQ(conns.size(), 2u);
        EXPECT_STREQ(conns[0]->connstr, "198.18.0.1");
        EXPECT_STREQ(conns[1]->connstr, "198.18.0.3");
        EXPECT_EQ(conns[1]->port, kPort);
        EXPECT_EQ(conns[1]->nodeinfo.nipnum, 1);
        EXPECT_NE(conns[1]->nodeinfo.plan, l.nodes()[2]->plan) << "the record keeps its own copy";
        EXPECT_EQ(c.ex ? trncl_disconnect_ex(hdl, l.head()) : trncl_disconnect(hdl, l.head()), 0);
        for (auto* f : {&a, &b}) {
            ASSERT_TRUE(f->wait_requests(2));
            auto lines = f->requests();
            ASSERT_EQ(lines.size(), 2u);
            EXPECT_EQ(lines[0].rfind("req code=0 seq=1 status=0 size=0 " + std::string(c.magic), 0),
                      0u)
                << lines[0];
            EXPECT_EQ(
                lines[1].rfind("req code=28 seq=1 status=0 size=0 " + std::string(c.magic), 0), 0u)
                << lines[1];
        }
    }
}

TEST_F(TrnclConnect, ConfiguredPortAndEveryNodeFailing) {
    Settings s;
    s.port = kPort;
    init(s);
    FakeServer a("", {"198.18.0.1"}, kPort);
    NodeList one = from_addresses({"198.18.0.1"});
    void* hdl = nullptr;
    ASSERT_EQ(trncl_connect(one.head(), 0, &hdl), 0) << "port 0 is the configured one";
    EXPECT_EQ(trncl_disconnect(hdl, one.head()), 0);

    NodeList none = from_addresses({"198.18.0.2"});
    EXPECT_EQ(trncl_connect(none.head(), kPort, &hdl), TRNCL_RET_FAIL_COMUNICATION);
    EXPECT_EQ(hdl, nullptr);
    EXPECT_EQ(none.nodes()[0]->nstatus, TRANS_RES_STAT_FAIL_COMUNICATION);
}

TEST_F(TrnclConnect, InitialiseRefusedOrUnanswered) {
    struct Case {
        const char* script;
        int ret;
        int nstatus;
        int at_least;  // seconds the call must have waited, in clock ticks
    } cases[] = {
        {"on 0 reply status=28\n", TRNCL_RET_FAIL_UNKOWN, 28, 0},
        {"on 0 reply code=5\n", TRNCL_RET_FAIL_UNKOWN, TRANS_RES_STAT_FAIL_UNKOWN, 0},
        {"on 0 close\n", TRNCL_RET_FAIL_COMUNICATION, TRANS_RES_STAT_FAIL_COMUNICATION, 0},
        {"on 0 silent\n", TRNCL_RET_FAIL_COMUNICATION, TRANS_RES_STAT_FAIL_CMDTIMEOUT, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        FakeServer f(c.script, {"198.18.0.1"}, kPort);
        NodeList l = from_addresses({"198.18.0.1"});
        void* hdl = nullptr;
        const clock_t t0 = ticks_now();
        EXPECT_EQ(trncl_connect(l.head(), kPort, &hdl), c.ret);
        EXPECT_GE(ticks_now() - t0, c.at_least * ticks_per_second());
        EXPECT_EQ(hdl, nullptr);
        EXPECT_EQ(l.nodes()[0]->nstatus, c.nstatus);
    }
}

TEST_F(TrnclConnect, HangingAddressTimesOutAndTheNextOneUsed) {
    Settings s;
    s.connretry = 1;
    s.conntimeout = 1;
    init(s);
    // A listener whose accept queue is full drops further connection requests, so a
    // connect to it hangs.
    int hang = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(kPort);
    inet_pton(AF_INET, "198.18.0.9", &sa.sin_addr);
    ASSERT_EQ(bind(hang, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(listen(hang, 0), 0);
    std::vector<int> fillers;
    for (int i = 0; i < 3; ++i) {
        int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        fillers.push_back(c);
    }
    FakeServer f("", {"198.18.0.3"}, kPort);
    NodeList l = make_list({{"srv", {"198.18.0.9", "198.18.0.3"}}});
    void* hdl = nullptr;
    const clock_t t0 = ticks_now();
    ASSERT_EQ(trncl_connect(l.head(), kPort, &hdl), 0);
    EXPECT_GE(ticks_now() - t0, 2 * ticks_per_second())
        << "two attempts of one second on the first address";
    auto conns = connections(hdl);
    ASSERT_EQ(conns.size(), 1u);
    EXPECT_STREQ(conns[0]->connstr, "198.18.0.3");
    EXPECT_STREQ(conns[0]->cnhost, "srv");
    EXPECT_EQ(trncl_disconnect(hdl, l.head()), 0);
    for (int c : fillers) close(c);
    close(hang);
}

TEST_F(TrnclConnect, LocalServerOverLoopbackAndHostNameCandidate) {
    char host[256] = {};
    gethostname(host, sizeof host);
    FakeServer lo("", {"127.0.0.1"}, kPort);
    // The list's address has no listener: the local server is reached over the loopback.
    NodeList l = make_list({{host, {"198.18.0.2"}}});
    void* hdl = nullptr;
    ASSERT_EQ(trncl_connect(l.head(), kPort, &hdl), 0);
    EXPECT_STREQ(connections(hdl)[0]->connstr, "198.18.0.2");
    EXPECT_EQ(trncl_disconnect(hdl, l.head()), 0);
    ASSERT_TRUE(lo.wait_requests(2));
    EXPECT_NE(lo.requests()[0].find("peer=127.0.0.1"), std::string::npos);

    // With usedns, a server whose addresses fail is tried by its name.
    Settings s;
    s.usedns = 1;
    init(s);
    FakeServer named("", {"198.18.0.1"}, kPort);
    NodeList by_name = make_list({{"198.18.0.1", {"198.18.0.2"}}});
    ASSERT_EQ(trncl_connect(by_name.head(), kPort, &hdl), 0);
    EXPECT_STREQ(connections(hdl)[0]->connstr, "198.18.0.1");
    EXPECT_EQ(trncl_disconnect(hdl, by_name.head()), 0);
}

TEST_F(TrnclConnect, DisconnectChecksAndAlwaysReleases) {
    FakeServer a("on 28 reply status=11\n", {"198.18.0.1"}, kPort);
    FakeServer b("on 28 silent\n", {"198.18.0.3"}, kPort);
    NodeList l = from_addresses({"198.18.0.1", "198.18.0.3"});
    void* hdl = nullptr;
    ASSERT_EQ(trncl_connect(l.head(), kPort, &hdl), 0);
    NodeList shorter = from_addresses({"198.18.0.1"});
    EXPECT_EQ(trncl_disconnect(hdl, shorter.head()), TRNCL_RET_FAIL_PARAMETER);
    EXPECT_EQ(trncl_disconnect(nullptr, l.head()), TRNCL_RET_FAIL_PARAMETER);
    EXPECT_EQ(trncl_disconnect(hdl, nullptr), TRNCL_RET_FAIL_PARAMETER);
    // First the status failure, then the time-out: the worst outcome is reported.
    EXPECT_EQ(trncl_disconnect(hdl, l.head()), TRNCL_RET_FAIL_SERVER);
    EXPECT_EQ(statuses(l), (std::vector<int>{11, TRANS_RES_STAT_FAIL_CMDTIMEOUT}));
    ASSERT_TRUE(a.wait_requests(2));
    EXPECT_EQ(count_code(a, 28), 1u);
}

// Every server is asked before the first answer is awaited: a silent server ahead in the
// list costs its time-out once, and the prompt answer behind it, which waited meanwhile,
// is still taken, on connect and on disconnect.
TEST_F(TrnclConnect, SilentServerAheadLeavesTheAnswersBehindIt) {
    Settings s;
    s.restimeout = 1;
    init(s);
    struct Case {
        const char* first;  // script of the first server
        bool connect_fails;
    } cases[] = {{"on 0 silent\n", true}, {"on 28 silent\n", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        FakeServer a(c.first, {"198.18.0.1"}, kPort);
        FakeServer b("", {"198.18.0.3"}, kPort);
        NodeList l = from_addresses({"198.18.0.1", "198.18.0.3"});
        void* hdl = nullptr;
        const clock_t t0 = ticks_now();
        if (c.connect_fails) {
            EXPECT_EQ(trncl_connect(l.head(), kPort, &hdl), TRNCL_RET_FAIL_SERVER);
            EXPECT_EQ(statuses(l), (std::vector<int>{TRANS_RES_STAT_FAIL_CMDTIMEOUT, 0}));
            ASSERT_EQ(connections(hdl).size(), 1u);
            EXPECT_STREQ(connections(hdl)[0]->connstr, "198.18.0.3");
            EXPECT_EQ(trncl_disconnect(hdl, l.head()), 0);
        } else {
            ASSERT_EQ(trncl_connect(l.head(), kPort, &hdl), 0);
            EXPECT_EQ(trncl_disconnect(hdl, l.head()), TRNCL_RET_FAIL_TIMEOUT);
            EXPECT_EQ(statuses(l), (std::vector<int>{TRANS_RES_STAT_FAIL_CMDTIMEOUT, 0}));
        }
        EXPECT_GE(ticks_now() - t0, ticks_per_second());
        ASSERT_TRUE(b.wait_requests(2));
        EXPECT_EQ(count_code(b, 28), 1u);
    }
}

// The actions and the terminate requests sent behind the hellos: a node that refuses its
// hello or has no server gets no action, a slow one costs its own time-out, the handle's
// next trncl_multi_getsvraction returns what was taken and the disconnect takes the
// terminate answers, neither asking again.
TEST_F(TrnclConnect, ActionsAskedBehindTheHellos) {
    Settings s;
    s.restimeout = 1;
    init(s);
    FakeServer a("on 30 reply data=00000005\n", {"198.18.0.1"}, kPort);
    FakeServer b("on 0 reply status=28\n", {"198.18.0.2"}, kPort);
    FakeServer c("on 30 reply data=00000004 delay=1500\n", {"198.18.0.3"}, kPort);
    NodeList l = from_addresses({"198.18.0.1", "198.18.0.2", "198.18.0.3", "198.18.0.9"});
    void* hdl = nullptr;
    EXPECT_EQ(trncl_connect_getsvraction(l.head(), kPort, &hdl), TRNCL_RET_FAIL_SERVER);
    EXPECT_EQ(statuses(l), (std::vector<int>{0, 28, 0, TRANS_RES_STAT_FAIL_COMUNICATION}));
    auto conns = connections(hdl);
    ASSERT_EQ(conns.size(), 2u);
    EXPECT_EQ(conns[0]->status, 0);
    EXPECT_EQ(conns[0]->datainfo.svract.res.action, 5);
    EXPECT_EQ(conns[1]->status, TRANS_RES_STAT_FAIL_CMDTIMEOUT);
    EXPECT_EQ(conns[1]->datainfo.svract.res.action, -1);
    for (auto* cn : conns) EXPECT_EQ(cn->tdinfo.tid, pthread_t{});

    EXPECT_EQ(trncl_multi_getsvraction(hdl), TRNCL_RET_FAIL_SERVER);
    EXPECT_EQ(conns[0]->datainfo.svract.res.action, 5);
    EXPECT_EQ(conns[1]->status, TRANS_RES_STAT_FAIL_CMDTIMEOUT);
    EXPECT_EQ(trncl_disconnect(hdl, l.head()), TRNCL_RET_FAIL_COMUNICATION)
        << "the slow node's connection was dropped at its time-out";
    EXPECT_EQ(l.nodes()[0]->nstatus, 0) << "its terminate answered";
    ASSERT_TRUE(a.wait_requests(3));
    EXPECT_EQ(count_code(a, 30), 1u) << "the action taken at the connect";
    EXPECT_EQ(count_code(a, 28), 1u) << "the terminate sent once";
}

TEST_F(TrnclConnect, RemakeConnection) {
    auto f = std::make_unique<FakeServer>("", std::vector<std::string>{"198.18.0.1"}, kPort);
    NodeList l = from_addresses({"198.18.0.1"});
    void* hdl = nullptr;
    ASSERT_EQ(trncl_connect(l.head(), kPort, &hdl), 0);
    auto* cn = connections(hdl)[0];
    ASSERT_EQ(trncl_remake_connection(cn), 0);
    EXPECT_GE(cn->sock, 0);
    EXPECT_STREQ(cn->connstr, "198.18.0.1");
    ASSERT_TRUE(f->wait_requests(2));
    EXPECT_EQ(count_code(*f, 0), 2u);

    f.reset();
    EXPECT_EQ(trncl_remake_connection(cn), TRNCL_RET_FAIL_COMUNICATION);
    EXPECT_EQ(cn->sock, -1);
    EXPECT_STREQ(cn->connstr, "");
    // Still released, though it has no connection to end.
    EXPECT_NE(trncl_disconnect(hdl, l.head()), 0);
}

TEST_F(TrnclConnect, NodeListFetchedInParts) {
    FakeServer f(
        "part 600\n"
        "node alpha 198.18.1.1 fd00::1\n"
        "node beta 198.18.1.2\n"
        "node gamma\n",
        {"198.18.0.1"}, kPort);
    int num = -1, size = -1, status = -1;
    ASSERT_EQ(trncl_getnodelist("198.18.0.1", kPort, nullptr, &num, &size, &status), 0);
    EXPECT_EQ(num, 3);
    EXPECT_EQ(status, 0);
    const int want =
        static_cast<int>(3 * sizeof(TRNCL_NODE_INFO) + 3 * sizeof(TRNCL_NODE_LAN_INFO));
    EXPECT_EQ(size, want);

    NodeList l;
    l.buf.assign(static_cast<size_t>(size), 0);
    ASSERT_EQ(trncl_getnodelist("198.18.0.1", kPort, l.head(), &num, &size, &status), 0);
    EXPECT_EQ(num, 3);
    EXPECT_EQ(size, want);
    auto nodes = l.nodes();
    ASSERT_EQ(nodes.size(), 3u);
    const std::vector<std::pair<std::string, std::vector<std::string>>> expect = {
        {"alpha", {"198.18.1.1", "fd00::1"}}, {"beta", {"198.18.1.2"}}, {"gamma", {}}};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_STREQ(nodes[i]->szhost, expect[i].first.c_str());
        EXPECT_EQ(nodes[i]->npriority, 0);
        ASSERT_EQ(nodes[i]->nipnum, static_cast<int>(expect[i].second.size()));
        for (size_t k = 0; k < expect[i].second.size(); ++k) {
            EXPECT_STREQ(nodes[i]->plan[k].szip, expect[i].second[k].c_str());
            EXPECT_EQ(nodes[i]->plan[k].npriority, 0);
        }
    }
    // Second call: 0, 4, 6 (second part), 6 (end), 28.
    ASSERT_TRUE(f.wait_requests(8));
    EXPECT_EQ(count_code(f, 4), 1u);
    EXPECT_EQ(count_code(f, 6), 2u);

    // A buffer smaller than the list is refused, not overrun.
    NodeList small;
    small.buf.assign(sizeof(TRNCL_NODE_INFO), 0);
    size = static_cast<int>(small.buf.size());
    EXPECT_EQ(trncl_getnodelist("198.18.0.1", kPort, small.head(), &num, &size, &status),
              TRNCL_RET_FAIL_UNKOWN);
    EXPECT_EQ(num, 0);
    EXPECT_EQ(size, 0);
}

// A server that keeps no place answers each part by the request's sequence number; one
// that never ends the list is given up once the list could no longer fit the buffer.
TEST_F(TrnclConnect, NodeListPartsNumberedAndBounded) {
    {
        FakeServer f(
            "part 400\n"
            "on 4 nodelist byseq=1\n"
            "on 6 nodelist byseq=1\n"
            "node alpha 198.18.1.1 fd00::1\n"
            "node beta 198.18.1.2\n"
            "node gamma\n",
            {"198.18.0.1"}, kPort);
        NodeList l;
        l.buf.assign(4096, 0);
        int num = -1, size = 4096, status = -1;
        ASSERT_EQ(trncl_getnodelist("198.18.0.1", kPort, l.head(), &num, &size, &status), 0);
        EXPECT_EQ(num, 3);
        EXPECT_EQ(status, 0);
        auto nodes = l.nodes();
        ASSERT_EQ(nodes.size(), 3u);
        EXPECT_STREQ(nodes[2]->szhost, "gamma");
        ASSERT_EQ(nodes[0]->nipnum, 2);
        EXPECT_STREQ(nodes[0]->plan[1].szip, "fd00::1");
        // 956 bytes in parts of 400: 4 with seq 1, 6 with seq 2, 3 and 4 (the end).
        ASSERT_TRUE(f.wait_requests(6));
        std::vector<std::string> seen;
        for (const auto& r : f.requests()) {
            if (r.find("code=4 ") != std::string::npos || r.find("code=6 ") != std::string::npos)
                seen.push_back(r.substr(0, r.find(" status=")));
        }
        EXPECT_EQ(seen, (std::vector<std::string>{"req code=4 seq=1", "req code=6 seq=2",
                                                  "req code=6 seq=3", "req code=6 seq=4"}));
    }
    FakeServer endless("on 6 reply size=100000\nnode alpha\n", {"198.18.0.1"}, kPort);
    NodeList l;
    l.buf.assign(4096, 0);
    int num = -1, size = 4096, status = -1;
    EXPECT_EQ(trncl_getnodelist("198.18.0.1", kPort, l.head(), &num, &size, &status),
              TRNCL_RET_FAIL_COMUNICATION);
    EXPECT_EQ(status, TRANS_RES_STAT_FAIL_COMUNICATION);
    EXPECT_EQ(num, 0);
    EXPECT_EQ(size, 0);
    EXPECT_LE(count_code(endless, 6), 6u);
}

TEST_F(TrnclConnect, NodeListRefusedEmptyOrMalformed) {
    // A node entry whose address bytes run past the data received.
    std::string bad =
        "00000001"
        "00000000" +
        std::string(512, '0') +
        "00000000"
        "00000034";
    struct Case {
        std::string script;
        int ret;
        int status;
    } cases[] = {
        {"on 4 reply status=1\n", TRNCL_RET_FAIL_NODATA, 0},
        {"on 4 reply status=11\n", TRNCL_RET_FAIL_SERVER, 11},
        {"on 4 reply data=" + bad + " count=1\non 6 reply status=1\n", TRNCL_RET_FAIL_UNKOWN, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        FakeServer f(c.script, {"198.18.0.1"}, kPort);
        NodeList l;
        l.buf.assign(4096, 0);
        int num = -1, size = 4096, status = -1;
        EXPECT_EQ(trncl_getnodelist("198.18.0.1", kPort, l.head(), &num, &size, &status), c.ret);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(num, 0);
        EXPECT_EQ(size, 0);
    }
    int num = 0, size = 0, status = 0;
    EXPECT_EQ(trncl_getnodelist("198.18.0.2", kPort, nullptr, &num, &size, &status),
              TRNCL_RET_FAIL_COMUNICATION);
    EXPECT_EQ(status, TRANS_RES_STAT_FAIL_COMUNICATION);
    EXPECT_EQ(trncl_getnodelist(nullptr, kPort, nullptr, &num, &size, &status),
              TRNCL_RET_FAIL_PARAMETER);
}
