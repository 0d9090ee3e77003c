// One connection of the mirror agent as a requester sees it: bytes in over a real stream
// socket, and either exactly the asked-for answer or a close without one. The mirror
// segments are real (md1 usable, md2 not, hd1 a hybrid disk), so the gate runs as it does
// in the agent.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agt_conn.h"
#include "mdadmn.h"
#include "mdfunc_segments.h"
#include "testloop.h"
#include "testproc.h"
#include "testwait.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The trace segment's run status of a mirror: the word the gate reads as "usable".
void set_run_status(int index, int32_t value) {
    const int id = shmget(SHMID_TRACE, 0, 0);
    void* at = shmat(id, nullptr, 0);
    ASSERT_NE(at, (void*)-1);
    const size_t offset = offsetof(PG_SHM_NMP_TRACE, trace) + sizeof(PG_SHM_TRACE_INFO) * index +
                          offsetof(PG_SHM_TRACE_INFO, nmp_run_status);
    std::memcpy(static_cast<char*>(at) + offset, &value, sizeof value);
    shmdt(at);
}

class AgentConnection : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        mdsegments::publish_mirrors({{.alias = "md1", .nmppath = "/dev/NMP1"},
                                     {.alias = "md2", .nmppath = "/dev/NMP2"},
                                     {.alias = "hd1", .type = HD_TYPE, .nmppath = "/dev/NMP3"}});
        set_run_status(1, 0);
    }
};

void put32(Bytes& b, size_t at, int32_t v) {
    const uint32_t n = htonl(static_cast<uint32_t>(v));
    std::memcpy(b.data() + at, &n, 4);
}

// A request as a requester builds it: mark, sizes, id, name; `body` from offset 92.
Bytes request(int id, int32_t result_size, const Bytes& body = {}, const char* name = nullptr,
              const char* mark = AGT_MARK) {
    Bytes b(sizeof(AGENT_REQUEST) + body.size());
    std::memcpy(b.data(), mark, strlen(mark));
    put32(b, 12, static_cast<int32_t>(b.size()));
    put32(b, 16, result_size);
    put32(b, 20, id);
    const std::string n = name ? name : std::string(agt::request_name(id));
    std::memcpy(b.data() + 24, n.data(), std::min<size_t>(n.size(), 64));
    std::copy(body.begin(), body.end(), b.begin() + 92);
    return b;
}

Bytes index_body(int32_t index) {
    Bytes b(4);
    put32(b, 0, index);
    return b;
}

Bytes text_body(size_t offset, const std::string& text) {
    Bytes b(offset - 92 + text.size() + 1);
    std::memcpy(b.data() + offset - 92, text.data(), text.size());
    return b;
}

Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes head(Bytes b, size_t n) {
    b.resize(n);
    return b;
}

Bytes with(Bytes b, size_t at, int32_t v) {
    put32(b, at, v);
    return b;
}

// Serves one connection on a socket pair; `pieces` are sent in order, and the sending side
// stays open (the requester waits for its answer). Returns the answer, or nullopt when the
// agent closed without a byte.
std::optional<Bytes> exchange(const std::vector<Bytes>& pieces) {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
    agt::ServeSettings settings;
    settings.server_timeout_s = 2;
    std::thread agent([&] { agt::serve_connection(sv[0], settings); });
    for (size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));  // separate segments
        EXPECT_EQ(send(sv[1], pieces[i].data(), pieces[i].size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(pieces[i].size()));
    }
    Bytes got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        pollfd p{sv[1], POLLIN, 0};
        if (std::chrono::steady_clock::now() > deadline || poll(&p, 1, 1000) < 0) {
            ADD_FAILURE() << "no end of the connection";
            break;
        }
        uint8_t buf[4096];
        const ssize_t n = recv(sv[1], buf, sizeof buf, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN)) break;
        if (n > 0) got.insert(got.end(), buf, buf + n);
    }
    agent.join();
    close(sv[1]);
    if (got.empty()) return std::nullopt;
    return got;
}

int32_t word(const Bytes& b, size_t at) {
    uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return static_cast<int32_t>(ntohl(v));
}

struct Expect {
    int32_t size;  // bytes on the wire
    int32_t data_size;
    int32_t status;
    size_t extra_at = 0;  // a result word checked beside the header
    int32_t extra = 0;
    bool any_body = false;  // a handler's body of its own, not checked here
};

TEST_F(AgentConnection, FramingGateAndHandlers) {
    const Bytes noise = {'x', 'y', 'z'};
    const Bytes stop1 = [] {
        Bytes b = request(0, 8, Bytes(4));
        const int32_t one = 1;  // in the sender's own order
        std::memcpy(b.data() + 92, &one, 4);
        return b;
    }();
    const Bytes max_size = request(15, 12, Bytes(AGT_MAX_DATA - 92));
    struct Case {
        const char* name;
        std::vector<Bytes> pieces;
        std::optional<Expect> answer;
    };
    const std::vector<Case> cases = {
        {"noise before the header", {cat(noise, request(15, 12))}, Expect{12, 0, 0}},
        {"an A that is no mark", {cat({'A', 'B', 'C'}, request(15, 12))}, Expect{12, 0, 0}},
        {"header and body apart",
         {head(request(15, 12, Bytes(8)), 92), Bytes(8)},
         Expect{12, 0, 0}},
        {"body arriving later",
         {head(request(69, 12, index_body(0)), 92), index_body(0)},
         Expect{12, 12, AGT_OK, 8, 1}},
        {"9 bytes then silence", {head(request(15, 12), 9)}, {}},
        {"20 bytes then silence", {head(request(15, 12), 20)}, {}},
        {"no mark at all", {Bytes(200, 'x')}, {}},
        {"iDataSize 10241", {with(max_size, 12, 10241)}, {}},
        {"iDataSize 91", {with(request(15, 12), 12, 91)}, {}},
        {"iDataSize -1", {with(request(15, 12), 12, -1)}, {}},
        {"iResultSize 7", {request(15, 7)}, {}},
        {"iResultSize 10241", {request(15, 10241)}, {}},
        {"id 74", {request(74, 12, {}, "x")}, {}},
        {"id -1", {request(-1, 12, {}, "x")}, {}},
        {"id 1 misnamed", {request(1, 168, index_body(0), "agentCmdGetMirrorStatus")}, {}},
        {"id 1 asking for the whole buffer", {request(1, AGT_MAX_DATA, index_body(0))}, {}},
        {"iDataSize 10240", {max_size}, Expect{12, 0, 0}},
        {"id 50 with its blank",
         {request(50, 32, index_body(0))},
         Expect{32, 32, AGT_OK, 0, 0, true}},
        {"id 50 without its blank",
         {request(50, 32, index_body(0), "agentCmdGetNMPDetail")},
         Expect{32, 32, AGT_OK, 0, 0, true}},
        {"older peer",
         {request(50, 24, index_body(0), nullptr, "Agt1.0")},
         Expect{24, 24, AGT_OK, 0, 0, true}},
        {"unusable mirror",
         {request(50, 32, index_body(1))},
         Expect{32, AGT_PARTITION_RESULT_SIZE, AGT_ERR_PARTITION}},
        // Past the gate, the handler answers; no connector opens in this world.
        {"alias known", {request(30, 16, text_body(92, "md1"))}, Expect{16, 3624, 0x280003}},
        {"alias unknown",
         {request(30, 16, text_body(92, "nosuch"))},
         Expect{16, 0, AGT_ERR_NMP_UNRESOLVED}},
        {"alias of an unusable mirror",
         {request(54, 16, text_body(96, "md2"))},
         Expect{16, 12, AGT_ERR_PARTITION}},
        {"hybrid disk, current-server test",
         {request(1, 168, index_body(2))},
         Expect{168, 0, AGT_ERR_NOT_CUR_SRV}},
        {"recovery answered at once", {request(7, 8, index_body(0))}, Expect{8, 8, AGT_OK}},
        {"stop", {stop1}, Expect{8, 0, AGT_STOP_OK}},
        {"stop with another parameter", {with(stop1, 92, 3)}, Expect{8, 0, AGT_STOP_BAD_PARAM}},
        {"ok status", {request(69, 12, index_body(0))}, Expect{12, 12, AGT_OK, 8, 1}},
        {"ok status unreadable", {request(69, 12, index_body(9))}, Expect{12, 12, 0x27007c, 8, 2}},
        {"agent status", {request(21, 28, Bytes(12))}, Expect{28, 28, AGT_OK, 16, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<Bytes> got = exchange(c.pieces);
        if (!c.answer) {
            EXPECT_FALSE(got) << "answered " << got->size() << " bytes";
            continue;
        }
        ASSERT_TRUE(got);
        ASSERT_EQ(got->size(), static_cast<size_t>(c.answer->size));
        EXPECT_EQ(word(*got, 0), c.answer->data_size);
        EXPECT_EQ(word(*got, 4), c.answer->status);
        if (c.answer->extra_at) {
            EXPECT_EQ(word(*got, c.answer->extra_at), c.answer->extra);
        }
        for (size_t i = 8; !c.answer->any_body && i < got->size(); ++i) {
            if (c.answer->extra_at && i >= c.answer->extra_at && i < c.answer->extra_at + 4)
                continue;
            ASSERT_EQ((*got)[i], 0) << "byte " << i;
        }
    }
}

TEST_F(AgentConnection, HybridDiskWhileItsCurrentServerChanges) {
    int code = 0;
    ASSERT_TRUE(TarvosSetShmCurChangingFlag(2, 1, &code));
    const std::optional<Bytes> got = exchange({request(62, 12, index_body(2))});
    ASSERT_TRUE(got);
    EXPECT_EQ(word(*got, 4), AGT_ERR_CUR_SRV_CHANGING);
    ASSERT_TRUE(TarvosSetShmCurChangingFlag(2, 0, &code));
    // Past the gate the handler runs: this world has no CP to name a current server.
    const std::optional<Bytes> after = exchange({request(62, 12, index_body(2))});
    ASSERT_TRUE(after);
    EXPECT_EQ(word(*after, 4), 0x270079);
}

// The mirror list holds what one result buffer takes and the requester reads: 9 of 12
// names, 8 for a requester that reads 8; the count and iDataSize say what was sent.
TEST(AgentHandlers, WebListsCutToWhatIsSent) {
    std::vector<mdsegments::ShmMirror> mirrors;
    for (int i = 1; i <= 12; ++i)
        mirrors.push_back(
            {.alias = "md" + std::to_string(i), .nmppath = "/dev/NMP" + std::to_string(i)});
    mdsegments::publish_mirrors(mirrors);
    for (const auto& [asked, count] : {std::pair{10000, 9}, std::pair{8332, 8}}) {
        SCOPED_TRACE(asked);
        const std::optional<Bytes> got = exchange({request(29, asked)});
        ASSERT_TRUE(got);
        ASSERT_EQ(got->size(), static_cast<size_t>(asked));
        EXPECT_EQ(word(*got, 0), 12 + 1040 * count);
        EXPECT_EQ(word(*got, 4), AGT_OK);
        EXPECT_EQ(word(*got, 8), count);
        for (int i = 0; i < count; ++i)
            EXPECT_STREQ(reinterpret_cast<const char*>(got->data() + 12 + 1040 * i),
                         ("md" + std::to_string(i + 1)).c_str());
    }
}

// The handlers that read the local cluster partition and the device, against a loop
// device laid out as one (md1) and a mirror whose partition and device are missing (md2).
TEST(AgentHandlers, PartitionFlagsAndDeviceSize) {
    testloop::LoopDevice loop("/tmp/agt-cp.img", 4L << 20, 512);
    ASSERT_FALSE(loop.device().empty());
    const char* build = getenv("MOX_BUILD_DIR");
    const testproc::Output laid =
        testproc::run_output({std::string(build ? build : ".") + "/test-bin/mdcp-write", "--sector",
                              "512", "--active", "3", "--init", "0", loop.device()});
    ASSERT_EQ(laid.exit, 0) << laid.out;
    mdsegments::publish_mirrors(
        {{.alias = "md1", .nmppath = loop.device(), .local_cp = loop.device()},
         {.alias = "md2", .nmppath = "/dev/NMP2"}});
    const struct {
        int id;
        int index;
        int32_t result_size, status, value;
        bool wide;
    } cases[] = {
        {4, 0, 12, AGT_OK, 3, false},    {4, 1, 12, 0x270011, 0, false},
        {26, 0, 12, AGT_OK, 0, false},   {26, 1, 12, 0x270011, -1, false},
        {23, 0, 16, AGT_OK, 4096, true}, {23, 1, 16, 0x230022, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.id) + "/" + std::to_string(c.index));
        const std::optional<Bytes> got =
            exchange({request(c.id, c.result_size, index_body(c.index))});
        ASSERT_TRUE(got);
        ASSERT_EQ(got->size(), static_cast<size_t>(c.result_size));
        EXPECT_EQ(word(*got, 0), c.result_size);
        EXPECT_EQ(word(*got, 4), c.status);
        if (c.wide) {
            EXPECT_EQ(word(*got, 8), 0);
            EXPECT_EQ(word(*got, 12), c.value);
        } else {
            EXPECT_EQ(word(*got, 8), c.value);
        }
    }
}

// Request 6 in both peer forms: 124 bytes, or 120 for older peers (the size's low half),
// the failures too (here: no driver to give the disk-error state); request 12 answers one
// piece whatever count it asks.
TEST(AgentHandlers, RecoveryInfoSizesForBothPeerForms) {
    mdsegments::publish_mirrors({{.alias = "md1", .nmppath = "/dev/NMP1"}});
    for (const auto& [mark, size] : {std::pair{AGT_MARK, 124}, std::pair{"Agt1.0", 120}}) {
        const std::optional<Bytes> got = exchange({request(6, size, index_body(0), nullptr, mark)});
        ASSERT_TRUE(got) << mark;
        ASSERT_EQ(got->size(), static_cast<size_t>(size));
        EXPECT_EQ(word(*got, 0), size) << mark;
        EXPECT_EQ(word(*got, 4), 0x270011) << mark;
    }
    Bytes body = index_body(0);
    for (int32_t v : {0, 3}) {
        body.resize(body.size() + 4);
        put32(body, body.size() - 4, v);
    }
    const std::optional<Bytes> got = exchange({request(12, 1032, body)});
    ASSERT_TRUE(got);
    EXPECT_EQ(word(*got, 0), 1032);
    EXPECT_EQ(word(*got, 4), 0x23001a);
}

// The CP flags written by request 3 and read back by request 4; the status of a side
// whose CP cannot be read; the driver state and detail where no driver is loaded.
TEST(AgentHandlers, CpWriteStatusAndDriverState) {
    testloop::LoopDevice loop("/tmp/agt-cp3.img", 4L << 20, 512);
    ASSERT_FALSE(loop.device().empty());
    const char* build = getenv("MOX_BUILD_DIR");
    ASSERT_EQ(testproc::run_output({std::string(build ? build : ".") + "/test-bin/mdcp-write",
                                    "--sector", "512", loop.device()})
                  .exit,
              0);
    mdsegments::publish_mirrors(
        {{.alias = "md1", .nmppath = loop.device(), .local_cp = loop.device()},
         {.alias = "md2", .nmppath = "/dev/NMP2"}});
    // CP writes take the CP semaphore, which the stack start creates.
    int code = 0;
    TarvosCreateCpSem(5500, &code);
    auto set_active = [](int index, int32_t value) {
        Bytes body(sizeof(AGENT_REQUEST_SET_CPFLAG) - 92);
        put32(body, 0, index);
        put32(body, 4, PG_CP_ACTIVE_FLAG);
        put32(body, 8 + offsetof(PG_CP_FLAG_INFO, isActive), value);
        return exchange({request(3, 8, body)});
    };
    std::optional<Bytes> got = set_active(0, 2);
    ASSERT_TRUE(got && got->size() == 8);
    EXPECT_EQ(word(*got, 0), 8);
    EXPECT_EQ(word(*got, 4), AGT_OK);
    got = exchange({request(4, 12, index_body(0))});
    ASSERT_TRUE(got);
    EXPECT_EQ(word(*got, 8), 2) << "the flag request 3 wrote";
    got = set_active(1, 2);
    ASSERT_TRUE(got);
    EXPECT_EQ(word(*got, 4), 0x270012);

    // A side whose CP cannot be read: the library's code, the whole record still sent.
    got = exchange({request(1, 168, index_body(1))});
    ASSERT_TRUE(got && got->size() == 168);
    EXPECT_EQ(word(*got, 0), 168);
    EXPECT_NE(word(*got, 4), AGT_OK);
    EXPECT_NE(word(*got, 4), 0);

    got = exchange({request(22, 12)});
    ASSERT_TRUE(got);
    EXPECT_EQ(word(*got, 4), -1) << "no mirror driver is loaded here";
    EXPECT_EQ(word(*got, 8), -1);

    // Detail without a driver: the sync words unknown, the request still a success.
    got = exchange({request(50, 32, index_body(0))});
    ASSERT_TRUE(got && got->size() == 32);
    EXPECT_EQ(word(*got, 4), AGT_OK);
    EXPECT_EQ(word(*got, 8), -1);
    EXPECT_EQ(word(*got, 12), -1);
    TarvosReleaseCpSem(5500, &code);
}

// The settings handlers where no driver is loaded: what the shared memory and the local CP
// hold is served, every driver call answers its own failure status, and the command
// semaphore of request 47 is given back on every path.
TEST(AgentHandlers, SettingsWithoutADriver) {
    testloop::LoopDevice loop("/tmp/agt-cp-set.img", 4L << 20, 512);
    ASSERT_FALSE(loop.device().empty());
    const char* build = getenv("MOX_BUILD_DIR");
    ASSERT_EQ(testproc::run_output({std::string(build ? build : ".") + "/test-bin/mdcp-write",
                                    "--sector", "512", "--size", "4294967301", loop.device()})
                  .exit,
              0);
    // md2's partition is missing, yet the mirror counts as usable, so its requests pass
    // the gate and reach the handler.
    mdsegments::publish_mirrors(
        {{.alias = "md1", .nmppath = "/dev/NMP1", .local_cp = loop.device()},
         {.alias = "md2", .nmppath = "/dev/NMP2"}});
    int code = 0;
    TarvosCreateCpSem(MDADMN_CP_SEM_KEY, &code);  // CP writes take it
    auto body = [](std::initializer_list<int32_t> ints) {
        Bytes b(4 * ints.size());
        size_t at = 0;
        for (int32_t v : ints) put32(b, (at++) * 4, v);
        return b;
    };
    auto size_body = [](int32_t index, uint64_t size, int32_t block) {
        Bytes b(16);
        put32(b, 0, index);
        put32(b, 4, static_cast<int32_t>(size >> 32));
        put32(b, 8, static_cast<int32_t>(size));
        put32(b, 12, block);
        return b;
    };
    const int sem_key = MDADMN_CMD_SEM_KEY;
    struct Case {
        const char* name;
        Bytes req;
        int32_t size, data_size, status;
        size_t at = 0;  // a result word beside the header
        int32_t value = 0;
    };
    const auto run = [](const std::vector<Case>& cases) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            const std::optional<Bytes> got = exchange({c.req});
            ASSERT_TRUE(got);
            ASSERT_EQ(got->size(), static_cast<size_t>(c.size));
            EXPECT_EQ(word(*got, 0), c.data_size);
            EXPECT_EQ(word(*got, 4), c.status);
            if (c.at) {
                EXPECT_EQ(word(*got, c.at), c.value);
            }
        }
    };
    run({
        {"13 block size, no driver", request(13, 12, index_body(0)), 12, 12, 0x27002a, 8, 0},
        {"13 outside the configuration", request(13, 12, index_body(9)), 12, 12, 0x280011, 8, 0},
        {"14 block size 0", request(14, 12, body({0, 0})), 12, 12, 0x23002d, 8, 0},
        {"14 no driver", request(14, 12, body({0, 4096})), 12, 12, 0x27002a, 8, 0},
        {"37 the CP's size", request(37, 16, index_body(0)), 16, 16, AGT_OK, 8, 1},
        {"37 low half", request(37, 16, index_body(0)), 16, 16, AGT_OK, 12, 5},
        {"37 older peer: low 32 bits", request(37, 12, index_body(0), nullptr, AGT_MARK_OLD), 12,
         12, AGT_OK, 8, 5},
        {"37 CP missing", request(37, 16, index_body(1)), 16, 16, 0x270036, 12, 0},
        {"37 older peer, CP missing", request(37, 12, index_body(1), nullptr, AGT_MARK_OLD), 12, 12,
         0x270036, 8, 0},
        {"42 schedule flag", request(42, 12, index_body(0)), 12, 4, AGT_OK, 8, 0},
        {"43 schedule flag set", request(43, 8, body({0, 1})), 8, 4, AGT_OK},
        {"42 schedule flag as set", request(42, 12, index_body(0)), 12, 4, AGT_OK, 8, 1},
        {"42 outside the configuration", request(42, 12, index_body(9)), 12, 4, 0x230101, 8, 0},
        {"43 outside the configuration", request(43, 8, body({9, 1})), 8, 4, 0x230106},
        {"46 no driver", request(46, 12, body({0, 0})), 12, 12, 0x270044, 8, 0},
        {"47 no command semaphore", request(47, 8, body({0, 1, 0})), 8, 8, 0x270030},
        {"47 unusable mirror", request(47, 8, body({9, 1, 0})), 8, 12, AGT_ERR_PARTITION},
        {"70 outside the configuration", request(70, 12, body({9, 1})), 12, 12, 0x23000e},
        {"70 no driver", request(70, 12, body({0, 1})), 12, 12, 0x200001, 8, 0},
        {"71 outside the configuration", request(71, 8, body({9, 2, -1})), 8, 8, 0x280011},
        {"71 no driver", request(71, 8, body({0, 2, -1})), 8, 8, 0x270085},
        {"72 outside the configuration", request(72, 16, index_body(9)), 16, 16, 0x280011},
        {"72 no driver", request(72, 16, index_body(0)), 16, 16, 0x270087},
    });

    // Request 38 records the size in the CP before the driver refuses it, and the CP keeps
    // it; an older peer's 32-bit size is an unsigned count.
    run({
        {"38 no driver", request(38, 8, size_body(0, 0x100000007ull, 1024)), 8, 8, 0x270037},
        {"37 after 38", request(37, 16, index_body(0)), 16, 16, AGT_OK, 12, 7},
        {"38 older peer",
         request(38, 8, body({0, static_cast<int32_t>(0x80000001u), 1024}), nullptr, AGT_MARK_OLD),
         8, 8, 0x270037},
        {"37 after the older 38, high half", request(37, 16, index_body(0)), 16, 16, AGT_OK, 8, 0},
        {"37 after the older 38, low half", request(37, 16, index_body(0)), 16, 16, AGT_OK, 12,
         static_cast<int32_t>(0x80000001u)},
        {"38 CP missing", request(38, 8, size_body(1, 1, 1024)), 8, 8, 0x270037},
    });

    // Request 47 under the mirror's command semaphore: refused while a recovery runs,
    // else the driver's own refusal; the semaphore is free afterwards either way.
    ASSERT_TRUE(TarvosCreateCpSem(sem_key, &code));
    // A recovery counts while its copy process lives.
    const pid_t copier = fork();
    if (copier == 0) {
        execl("/bin/sleep", "moxmdagent", "60", nullptr);
        _exit(127);
    }
    ASSERT_GT(copier, 0);
    ASSERT_TRUE(testwait::eventually([&] {
        std::ifstream cmdline("/proc/" + std::to_string(copier) + "/cmdline");
        std::string first;
        std::getline(cmdline, first, '\0');
        return first == "moxmdagent";
    }));
    PG_SHM_RECOVERY_INFO rec{};
    rec.recovery_status = 2;
    rec.recovery_pid = copier;
    ASSERT_TRUE(TarvosSetShmRecoveryInfo(0, 0x21, &rec, &code));
    run({{"47 while recovering", request(47, 8, body({0, 1, 0})), 8, 8, 0x27004b}});
    rec.recovery_status = 0;
    ASSERT_TRUE(TarvosSetShmRecoveryInfo(0, 0x01, &rec, &code));
    run({{"47 no driver", request(47, 8, body({0, 1, 0})), 8, 8, 0x27004f}});
    kill(copier, SIGKILL);
    testproc::reap_within(copier, std::chrono::seconds(10));
    const int sem = semget(sem_key, 1, 0);
    ASSERT_GE(sem, 0);
    EXPECT_EQ(semctl(sem, 0, GETVAL), 1) << "the command semaphore was not given back";
    TarvosReleaseCpSem(sem_key, &code);
    TarvosReleaseCpSem(MDADMN_CP_SEM_KEY, &code);
}

TEST(AgentClients, PeerFilter) {
    agt::ClientList allowed{{"198.18.1.1", "198.18.2.1"}, {"fd00::1"}};
    auto v4 = [](const char* text) {
        sockaddr_storage s{};
        auto& a = reinterpret_cast<sockaddr_in&>(s);
        a.sin_family = AF_INET;
        inet_pton(AF_INET, text, &a.sin_addr);
        return s;
    };
    auto v6 = [](const char* text) {
        sockaddr_storage s{};
        auto& a = reinterpret_cast<sockaddr_in6&>(s);
        a.sin6_family = AF_INET6;
        inet_pton(AF_INET6, text, &a.sin6_addr);
        return s;
    };
    sockaddr_storage unix_peer{};
    unix_peer.ss_family = AF_UNIX;
    const struct {
        const char* name;
        sockaddr_storage peer;
        bool allowed;
    } cases[] = {
        {"listed IPv4", v4("198.18.2.1"), true},
        {"IPv4 outside the lists", v4("198.18.3.1"), false},
        {"IPv4-mapped, listed", v6("::ffff:198.18.1.1"), true},
        {"IPv4-mapped, outside", v6("::ffff:198.18.3.1"), false},
        {"listed IPv6", v6("fd00::1"), true},
        {"IPv6 text of a listed IPv4", v6("::198.18.1.1"), false},
        {"loopback IPv4", v4("127.0.0.1"), true},
        {"other loopback", v4("127.0.0.2"), false},
        {"any", v4("0.0.0.0"), true},
        {"loopback IPv6", v6("::1"), true},
        {"other family", unix_peer, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(agt::client_allowed(c.peer, allowed), c.allowed) << c.name;
}

TEST(AgentClients, ListFromConfiguredAddresses) {
    std::vector<unsigned char> buf(sizeof(AGENT_ENABLE_IP_LIST) + 2 * sizeof(PG_IC_NET_INFO), 0);
    auto* list = reinterpret_cast<AGENT_ENABLE_IP_LIST*>(buf.data());
    list->ipCount = 3;
    list->pgNetInfo[0].ipversion = 4;
    inet_pton(AF_INET, "198.18.0.1", list->pgNetInfo[0].ip_address);
    list->pgNetInfo[1].ipversion = 6;
    inet_pton(AF_INET6, "2001:db8::1", list->pgNetInfo[1].ip_address);
    list->pgNetInfo[2].ipversion = 4;
    inet_pton(AF_INET, "198.18.0.2", list->pgNetInfo[2].ip_address);
    const agt::ClientList got = agt::client_list(list);
    EXPECT_EQ(got.v4, (std::vector<std::string>{"198.18.0.1", "198.18.0.2"}));
    EXPECT_EQ(got.v6, (std::vector<std::string>{"2001:db8::1"}));
    EXPECT_TRUE(agt::client_list(nullptr).v4.empty());
}

TEST(AgentClients, ReadTimeoutClamped) {
    EXPECT_EQ(agt::read_timeout(5, 1), 5);
    EXPECT_EQ(agt::read_timeout(5, 3), 15);
    EXPECT_EQ(agt::read_timeout(300, 3), 600);
    EXPECT_EQ(agt::read_timeout(0, 1), 1);
}

}  // namespace
