// Request workers called as the dispatch calls them: in-place conversion of exactly the
// fields inside the payload, reply shapes, and requests of every length under the sanitizers.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "apisv_test_util.h"
#include "script.h"

namespace {

// What capture was last called with. The code starts at -1, which no callback code in these tests
// equals.
struct Seen {
    int code = -1;
    std::vector<uint8_t> in;
    bool null_in = false;
};
Seen g_seen;
// Bytes that capture answers with; while this is empty it leaves out and outsize as the worker set
// them.
std::vector<uint8_t> g_out;
int g_result = 0;

int capture(int code, void* in, int insize, void** out, int* outsize) {
    g_seen.code = code;
    g_seen.null_in = in == nullptr;
    // A null input counts as length 0 whatever insize says, which gives an empty range instead of
    // arithmetic on a null pointer.
    g_seen.in.assign(static_cast<uint8_t*>(in), static_cast<uint8_t*>(in) + (in ? insize : 0));
    if (!g_out.empty()) {
        *out = std::malloc(g_out.size());
        // Each call hands out a fresh heap copy, so g_out stays intact for the next request.
        std::memcpy(*out, g_out.data(), g_out.size());
        *outsize = static_cast<int>(g_out.size());
    }
    return g_result;
}

// The globals outlive a single test, so each one starts with the capturing callback, no recorded
// call, no output and result 0.
struct WorkerTest : ::testing::Test {
    void SetUp() override {
        init_workers(capture, 0);
        g_seen = {};
        g_out.clear();
        g_result = 0;
    }
};

// Reads four bytes at any offset without changing their order, so a caller can tell converted from
// unconverted fields.
uint32_t at32(const std::vector<uint8_t>& b, size_t off) {
    uint32_t v;
    std::memcpy(&v, b.data() + off, 4);
    return v;
}

TEST_F(WorkerTest, ConvertsOnlyTheNamedFieldsInsideThePayload) {
    struct Case {
        const char* name;
        int32_t code;
        size_t payload;
        size_t field;  // payload offset of the converted field
        // Callback code the worker must call, which differs from the request code.
        int cb;
        bool converted;
    } cases[] = {
        {"GRP_START opt", MOXAPI_GRP_START, 260, 256, 3, true},
        {"GRP_START cut before opt", MOXAPI_GRP_START, 258, 256, 3, false},
        {"GRP_MOVE opt", MOXAPI_GRP_MOVE, 516, 512, 5, true},
        {"RSC_START opt", MOXAPI_RSC_START, 548, 544, 37, true},
        {"MON_CTRL wait", MOXAPI_MON_CTRL, 296, 292, 39, true},
        {"SRV_ACTION timer at 4", MOXAPI_SRV_ACTION, 40, 4, 52, true},
        {"TIMEINFO_SRV_GET type", MOXAPI_TIMEINFO_SRV_GET, 260, 0, 69, true},
        {"RC_TALK untouched", MOXAPI_RC_TALK, 8, 0, 0, false},
        {"OCWMINFO_SET untouched", MOXAPI_OCWMINFO_SET, 432, 32, 78, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> payload(c.payload, 0);
        std::memcpy(payload.data(), "target", 6);
        // The field is filled when it lies wholly inside the payload. For the cut GRP_START, 256 +
        // 4 = 260 exceeds 258, so nothing is written there.
        if (c.field + 4 <= c.payload) {
            uint32_t wire = htonl(0x01020304);
            std::memcpy(payload.data() + c.field, &wire, 4);
        }
        std::vector<uint8_t> reply;
        ASSERT_EQ(run_request(c.code, payload.data(), payload.size(), reply), 0);
        EXPECT_EQ(g_seen.code, c.cb);
        ASSERT_EQ(g_seen.in.size(), c.payload) << "the callback sees the true size";
        // "target" takes bytes 0 to 5, so fields at 0 and 4 overwrite part of it and the text
        // cannot be compared there.
        if (c.field >= 6) {
            EXPECT_EQ(std::memcmp(g_seen.in.data(), "target", 6), 0) << "texts are never touched";
        }
        if (c.field + 4 <= c.payload) {
            EXPECT_EQ(at32(g_seen.in, c.field), c.converted ? 0x01020304u : htonl(0x01020304));
        } else {
            // In the cut case the two bytes at 256 and 257 are a part of the field, and they must
            // arrive unchanged.
            EXPECT_EQ(0,
                      std::memcmp(g_seen.in.data() + 256, payload.data() + 256, c.payload - 256));
        }
    }
}

TEST_F(WorkerTest, ReplyShapes) {
    // Names: the count is dropped; a failed enumeration answers a bare header.
    g_out.assign(4 + 2 * sizeof(MOX_NAME), 0);
    uint32_t two = 2;
    std::memcpy(g_out.data(), &two, 4);
    std::vector<uint8_t> reply;
    ASSERT_EQ(run_request(MOXAPI_GRP_ENUM, nullptr, 0, reply), 0);
    // Two names and no room for the 4-byte count that preceded them in the callback's output.
    EXPECT_EQ(hdr_of(reply).size, 2 * sizeof(MOX_NAME));
    g_out.clear();
    g_result = 0x8000010;
    // The failed callback does not fail the worker: it returns 0 and passes the callback's result
    // on in the status.
    ASSERT_EQ(run_request(MOXAPI_GRP_ENUM, nullptr, 0, reply), 0);
    EXPECT_EQ(reply.size(), 76u);
    EXPECT_EQ(hdr_of(reply).status, 0x8000010);
    g_result = 0;

    // Counted list: a count beyond the output is cut to the entries present.
    g_out.assign(4 + 2 * sizeof(MOX_TIME_INFO), 0);
    uint32_t five = 5;
    std::memcpy(g_out.data(), &five, 4);
    APIREQ_TIMEINFO_SRV_GET t{};
    // The payload starts at type because run_request builds its own header in front of it.
    ASSERT_EQ(run_request(MOXAPI_TIMEINFO_SRV_GET, &t.type, 260, reply), 0);
    EXPECT_EQ(hdr_of(reply).size, 2 * sizeof(MOX_TIME_INFO));

    // No input for the information requests, whatever the request carries.
    g_out.assign(sizeof(MOX_CLS_INFO), 0);
    ASSERT_EQ(run_request(MOXAPI_CLSINFO_GET, "junk", 4, reply), 0);
    EXPECT_TRUE(g_seen.null_in);
    EXPECT_EQ(hdr_of(reply).size, sizeof(MOX_CLS_INFO));

    // RSC_START answers with the reply code of the exception.
    g_out.clear();
    APIREQ_RSC_START rs{};
    ASSERT_EQ(run_request(MOXAPI_RSC_START, rs.name, 548, reply), 0);
    EXPECT_EQ(hdr_of(reply).code, 0x2000003a);
}

TEST_F(WorkerTest, ParameterValueConvertedOnlyForIntegers) {
    for (uint32_t type : {1u, 2u}) {
        APIREQ_RSCPARAM_GET r{};
        // The request's type travels in wire order, like any integer a client sends.
        r.type = htonl(type);
        // On a little-endian host these bytes are 42. With type 1 the reply holds 00 00 00 2a,
        // with type 2 the bytes stay as they are.
        g_out = {0x2a, 0, 0, 0};
        std::vector<uint8_t> reply;
        ASSERT_EQ(run_request(MOXAPI_RSCPARAM_GET, r.name, 388, reply, true), 0);
        EXPECT_EQ(at32(reply, 76), type == 1 ? htonl(42) : 42u) << type;
    }
}

TEST_F(WorkerTest, EnumerationPriorityStaysInSenderOrderOnTheWire) {
    g_out.assign(4 + sizeof(MOX_NAME), 0);
    uint32_t one = 1;
    int32_t prio = 3;
    std::memcpy(g_out.data(), &one, 4);
    // The callback's output begins with the count, so the priority lies 4 bytes further in than in
    // the reply, where it is at 76 + 512.
    std::memcpy(g_out.data() + 4 + offsetof(MOX_NAME, priority), &prio, 4);
    std::vector<uint8_t> reply;
    ASSERT_EQ(run_request(MOXAPI_SRV_ENUM, nullptr, 0, reply, true), 0);
    // With convert on, this request still sends the priority as the host stores it, while the
    // server group enumeration below sends it in network order. Making the two alike would change
    // what clients receive.
    EXPECT_EQ(at32(reply, 76 + 512), 3u);
    ASSERT_EQ(run_request(MOXAPI_SRVGRP_SRV_ENUM, "x", 1, reply, true), 0);
    EXPECT_EQ(at32(reply, 76 + 512), htonl(3));
}

// Every served code with requests of every length, each in a buffer of exactly that length,
// and a callback whose output is random-sized garbage: the sanitizers watch every access.
TEST(WorkerBounds, RequestsOfEveryLengthWithGarbageOutput) {
    std::string script = std::string(BASE_SCRIPT);
    // The base rule for code 11 comes before these, so the server names are still answered
    // properly while the other codes get the echo rule.
    for (int cb = 0; cb <= 78; ++cb) script += std::to_string(cb) + " 0 echo\n";
    ASSERT_EQ(api_script().load(script), "");
    init_workers(api_script_callback, 5);
    for (int32_t code = MOXAPI_REQ_FIRST; code <= MOXAPI_REQ_LAST; ++code) {
        if (find_worker(code) == nullptr) continue;
        // Many lengths sit around the end of a field: 259 and 260 for the option of GRP_START, 515
        // and 516 for GRP_MOVE, 547 and 548 for RSC_START.
        for (size_t n :
             {0, 1, 3, 4, 7, 255, 256, 257, 259, 260, 300, 515, 516, 547, 548, 600, 1200, 3000}) {
            std::vector<uint8_t> payload(n);
            // A fixed pattern, 11, 48, 85 and so on modulo 256, so a failing length can be
            // repeated with the same bytes.
            for (size_t i = 0; i < n; ++i) payload[i] = static_cast<uint8_t>(i * 37 + 11);
            std::vector<uint8_t> reply;
            int rc = run_request(code, payload.data(), n, reply, true);
            EXPECT_TRUE(rc == 0 || rc == AS_ERROR_OTHER || rc == AS_ERROR_ALLOC)
                << std::hex << code << " n=" << n;
            if (rc == 0) {
                // The reply was converted, so its size field is in wire order and must be turned
                // back before it is compared with the real length.
                EXPECT_EQ(reply.size(), 76 + ntohl(hdr_of(reply).size));
            }
        }
    }
}

}  // namespace
