// The message layer over a socket pair: framing, magic check, disconnects, the receive cap
// and time-out, SIGPIPE, and code names.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "apicom.h"

namespace {

constexpr int B = AS_ERROR_BASE;

struct Pair {
    int a = -1, b = -1;
    Pair() {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        a = fds[0];
        b = fds[1];
    }
    ~Pair() {
        if (a >= 0) close(a);
        if (b >= 0) close(b);
    }
    void close_b() {
        close(b);
        b = -1;
    }
};

std::vector<uint8_t> message(int32_t code, uint32_t payload, const char* magic = "mox") {
    std::vector<uint8_t> m(MOXAPI_HDR_SIZE + payload, 0xab);
    auto* h = reinterpret_cast<MOXAPI_HDR*>(m.data());
    std::memset(h, 0, sizeof(*h));
    std::memcpy(h->magicwd, magic, std::strlen(magic));
    h->code = static_cast<int32_t>(htonl(static_cast<uint32_t>(code)));
    h->size = h->allsize = htonl(payload);
    return m;
}

TEST(ApiCom, WholeMessagesRoundTrip) {
    Pair p;
    for (uint32_t payload : {0u, 1u, 4096u}) {
        auto m = message(0x10000002, payload);
        ASSERT_EQ(send_data(p.a, m.data(), m.size(), B), 0);
        void* got = nullptr;
        size_t size = 0;
        ASSERT_EQ(recv_data(p.b, &got, &size, B), 0);
        ASSERT_EQ(size, m.size());
        EXPECT_EQ(std::memcmp(got, m.data(), size), 0);
        std::free(got);
    }
}

TEST(ApiCom, SendRefusesShortMessagesAndBadSockets) {
    Pair p;
    auto m = message(0x10000002, 0);
    EXPECT_EQ(send_data(p.a, m.data(), 75, B), B + APICOM_OTHER);
    EXPECT_EQ(send_data(p.a, nullptr, 76, B), B + APICOM_OTHER);
    EXPECT_EQ(send_data(-1, m.data(), 76, B), B + APICOM_SOCK);
    EXPECT_EQ(send_data(p.a, m.data(), 76, B), 0);
}

TEST(ApiCom, ReceiveFailures) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        bool close_after;
        APICOM_RECV_LIMITS limits;
        int expect;
    };
    auto good = message(0x10000002, 8);
    auto badmagic = message(0x10000002, 0, "moy");
    auto longmagic = message(0x10000002, 0, "moxXYZ");
    Case cases[] = {
        {"third magic byte differs", badmagic, false, {1u << 20, 0}, B + APICOM_PARAM},
        {"magic followed by anything", longmagic, false, {1u << 20, 0}, 0},
        {"peer closes inside the header",
         {good.begin(), good.begin() + 40},
         true,
         {1u << 20, 0},
         B + APICOM_DISCON},
        {"peer closes inside the payload",
         {good.begin(), good.end() - 3},
         true,
         {1u << 20, 0},
         B + APICOM_DISCON},
        {"payload above the cap",
         message(0x10000002, 5u << 20),
         false,
         {4u << 20, 0},
         B + APICOM_RANGE},
        {"lying size never arrives",
         {good.begin(), good.end() - 3},
         false,
         {1u << 20, 200},
         B + APICOM_TIMEOUT},
        {"header never completes",
         {good.begin(), good.begin() + 10},
         false,
         {1u << 20, 200},
         B + APICOM_TIMEOUT},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pair p;
        // The oversized case only sends its header: the receiver must not wait for the rest.
        size_t n = c.expect == B + APICOM_RANGE ? MOXAPI_HDR_SIZE : c.bytes.size();
        ASSERT_EQ(tcp_send(p.b, c.bytes.data(), n, B), 0);
        if (c.close_after) p.close_b();
        void* got = reinterpret_cast<void*>(1);
        size_t size = 99;
        EXPECT_EQ(recv_data(p.a, &got, &size, B, &c.limits), c.expect);
        if (c.expect != 0) {
            EXPECT_EQ(got, nullptr);
            EXPECT_EQ(size, 0u);
        }
        std::free(got);
    }
}

TEST(ApiCom, SendToAClosedPeerDoesNotRaiseSigpipe) {
    Pair p;
    p.close_b();
    auto m = message(0x20000002, 0);
    // With the default SIGPIPE disposition a plain send() would end this process here.
    EXPECT_EQ(send_data(p.a, m.data(), m.size(), B), B + APICOM_SOCK);
}

TEST(ApiCom, CodeNames) {
    struct {
        int32_t code;
        const char* name;
    } cases[] = {
        {0x10000002, "GRP_START"},
        {0x20000002, "RES_GRP_START"},
        {0x10000031, "RSC_START"},
        {0x2000003a, "RES_RSC_START"},
        {0x20000031, "unknown CMD=0x20000031"},
        {0x1000004d, "unknown CMD=0x1000004d"},
        {0x10000024, "unknown CMD=0x10000024"},
        {0x1000005d, "OCWMINFO_SET"},
        {0x1000005e, "unknown CMD=0x1000005e"},
        {0x2000005c, "RES_FAST_TIMEOUT"},
        {0x30000001, "unknown CMD=0x30000001"},
    };
    char buf[APICOM_SZCODE_LEN];
    for (auto& c : cases) EXPECT_STREQ(make_szcode(c.code, buf), c.name);
}

TEST(ApiCom, ShortHostName) {
    ASSERT_EQ(sethostname("node1.example.test", 18), 0) << "runs in its own UTS namespace";
    char name[256];
    ASSERT_EQ(get_hostname(name, B), 0);
    EXPECT_STREQ(name, "node1");
    ASSERT_EQ(sethostname("node2", 5), 0);
    ASSERT_EQ(get_hostname(name, B), 0);
    EXPECT_STREQ(name, "node2");
}

}  // namespace
