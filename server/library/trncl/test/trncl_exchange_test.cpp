// The exchange of one request on an open connection: reply checks, the time-out and what
// it leaves behind, many prompt exchanges, the thread wait, and the byte-order table.
#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "trncl_fixture.h"
#include "trncl_int.h"

using namespace trncltest;

namespace {

constexpr int kPort = 29103;

class TrnclExchangeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        write_tree();
        ASSERT_EQ(trncl_initialize(), 0);
    }
    void TearDown() override {
        while (trncl_terminate() == 0) {
        }
    }
    // Sends request code with no payload on cn; the outcome, the reply left in pres.
    static TrnclExchange exchange(PTRNCL_CONNECTION_INFO cn, int code, int timeout) {
        auto* hdr = static_cast<TRANS_PACKET_HEADER_INFO*>(
            std::calloc(1, sizeof(TRANS_PACKET_HEADER_INFO)));
        trncl_make_packet(hdr, code, 1, 0, 0, 0);
        trncl_exchange_free(cn);
        cn->tdinfo.comm.preq = hdr;
        cn->tdinfo.comm.reqsize = sizeof *hdr;
        int thret = 0;
        return trncl_exchange(cn, timeout, &thret);
    }
    static const TRANS_PACKET_HEADER_INFO* reply(PTRNCL_CONNECTION_INFO cn) {
        return static_cast<const TRANS_PACKET_HEADER_INFO*>(cn->tdinfo.comm.pres);
    }
};

}  // namespace

TEST_F(TrnclExchangeTest, ReplyChecks) {
    struct Case {
        const char* rule;
        TrnclExchange outcome;
        uint32_t size;
    } cases[] = {
        {"magic=w_trnsv version=9.9", TRNCL_XCHG_OK, 0},
        {"magic=l_trnsv version=9.9", TRNCL_XCHG_OK, 0},
        {"magic=trnsvX", TRNCL_XCHG_COMM, 0},
        {"size=500000", TRNCL_XCHG_OK, 500000},
        {"size=500001", TRNCL_XCHG_COMM, 0},
        {"trickle=1 size=3", TRNCL_XCHG_OK, 3},
        {"status=17 size=4", TRNCL_XCHG_OK, 4},
    };
    std::string script;
    for (const auto& c : cases) script += std::string("on 32 reply count=1 ") + c.rule + "\n";
    FakeServer f(script, {"127.0.0.1"}, kPort);
    NodeList l = from_addresses({"127.0.0.1"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule);
        void* hdl = nullptr;
        ASSERT_EQ(trncl_connect(l.head(), kPort, &hdl), 0);
        auto* cn = connections(hdl)[0];
        EXPECT_EQ(exchange(cn, TRANS_REQ_GET_PARAM, 5), c.outcome);
        if (c.outcome == TRNCL_XCHG_OK) {
            ASSERT_NE(reply(cn), nullptr);
            EXPECT_EQ(reply(cn)->ncode, TRANS_RES_GET_PARAM);
            EXPECT_EQ(reply(cn)->size, c.size);
            if (c.size == 3) {
                EXPECT_EQ(std::memcmp(reply(cn) + 1, "xxx", 3), 0);
            }
        } else {
            EXPECT_EQ(reply(cn), nullptr) << "a refused reply is never kept";
            EXPECT_EQ(cn->sock, -1) << "a broken stream is closed";
        }
        trncl_exchange_free(cn);
        trncl_disconnect(hdl, l.head());
    }
}

TEST_F(TrnclExchangeTest, SilentPeerTimesOutAndTheNextCallFailsAtOnce) {
    FakeServer f("on 30 silent\n", {"127.0.0.1"}, kPort);
    NodeList l = from_addresses({"127.0.0.1"});
    void* hdl = nullptr;
    ASSERT_EQ(trncl_connect(l.head(), kPort, &hdl), 0);
    auto* cn = connections(hdl)[0];
    const clock_t ticks0 = ticks_now();
    EXPECT_EQ(exchange(cn, TRANS_REQ_GET_SVRACTION, 1), TRNCL_XCHG_TIMEOUT);
    EXPECT_GT(ticks_now() - ticks0, ticks_per_second()) << "more than a second of ticks";
    EXPECT_EQ(cn->tdinfo.comm.tid, 0u);
    EXPECT_EQ(cn->tdinfo.comm.pres, nullptr);
    EXPECT_EQ(cn->sock, -1) << "a late reply must not answer the next request";

    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(exchange(cn, TRANS_REQ_GET_SVRACTION, 1), TRNCL_XCHG_COMM);
    EXPECT_LT(seconds_since(t0), 0.5) << "no waiting on a connection already given up";
    trncl_exchange_free(cn);
    EXPECT_NE(trncl_disconnect(hdl, l.head()), 0);
}

TEST_F(TrnclExchangeTest, HundredPromptExchangesNeverReachTheirTimeOut) {
    FakeServer f("on 30 reply data=00000002\n", {"127.0.0.1"}, kPort);
    NodeList l = from_addresses({"127.0.0.1"});
    void* hdl = nullptr;
    ASSERT_EQ(trncl_connect(l.head(), kPort, &hdl), 0);
    auto* cn = connections(hdl)[0];
    int ok = 0;
    for (int i = 0; i < 100; ++i) {
        if (exchange(cn, TRANS_REQ_GET_SVRACTION, 5) != TRNCL_XCHG_OK) break;
        TRANS_RES_SVRACTION_INFO act;
        std::memcpy(&act, reply(cn) + 1, sizeof act);
        trncl_conv_byteorder(&act, TRANS_RES_GET_SVRACTION);
        if (reply(cn)->ncode != TRANS_RES_GET_SVRACTION || act.action != 2) break;
        ++ok;
    }
    EXPECT_EQ(ok, 100);
    trncl_exchange_free(cn);
    EXPECT_EQ(trncl_disconnect(hdl, l.head()), 0);
}

TEST_F(TrnclExchangeTest, WaitWithoutLimitReturnsOnlyWhenTheThreadEnded) {
    struct Arg {
        int done = 0;
    } arg;
    pthread_t tid = 0;
    ASSERT_EQ(trncl_create_thread(
                  [](void* p) -> void* {
                      usleep(300 * 1000);
                      trncl_thread_done(&static_cast<Arg*>(p)->done);
                      return nullptr;
                  },
                  &gtrncltdattr_join, &arg, &tid),
              0);
    EXPECT_EQ(trncl_wait_thread(tid, &arg.done, 0), 0);
    EXPECT_EQ(__atomic_load_n(&arg.done, __ATOMIC_ACQUIRE), 1);
    pthread_join(tid, nullptr);
}

TEST_F(TrnclExchangeTest, ByteOrderTable) {
    struct Case {
        int dispach;
        std::vector<size_t> swapped;  // offsets of the 32-bit fields converted
    } cases[] = {
        {-8, {56, 60, 64, 68, 72}},
        {-7, {56, 60, 64, 68, 72}},
        {-3, {256, 260}},
        {8, {40}},
        {16, {32, 36}},
        {33, {0, 4}},
        {34, {32, 36}},
        {41, {0}},
        {10, {}},
        {36, {}},
        {44, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dispach);
        unsigned char rec[300];
        for (size_t i = 0; i < sizeof rec; ++i) rec[i] = static_cast<unsigned char>(i);
        unsigned char want[300];
        std::memcpy(want, rec, sizeof rec);
        for (size_t off : c.swapped) std::reverse(want + off, want + off + 4);
        trncl_conv_byteorder(rec, c.dispach);
        EXPECT_EQ(std::memcmp(rec, want, sizeof rec), 0);
    }
}
