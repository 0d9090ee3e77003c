// The agent client and the interconnect connector under it, against a scripted agent on a
// real socket: the connection goes over the second interconnect when the first address does
// not answer the ping, bound to this server's own address there; answers are read whole,
// turned into host order, widened from older layouts; a closing agent costs one reconnect.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "agt_proto.h"
#include "cs_fd.h"
#include "ic_api.h"
#include "mdadmn.h"
#include "mdfunc_world.h"
#include "testfile.h"
#include "testwait.h"

namespace {

// Runs the client library against agents played by threads of the test itself, on addresses added
// to the loopback device. AgentClient builds the configuration, policy and shared segments, then
// starts the library and the connector; BothAgents repeats the connector start with a reachable
// first address for node2. Each ScriptedAgent plays a list of Turns, one per connection, and
// records who connected and what was sent. Agents share one port and differ by address, so a local
// and a remote one can run side by side, while an address without an agent refuses the connection.
constexpr uint16_t kAgentPort = 29031;  // what the test segments publish
const char* const kOwnFirst = "198.18.5.1";
const char* const kOwnSecond = "198.18.6.1";
const char* const kPeerSecond = "198.18.6.2";  // the first peer address, 198.18.5.2, is nowhere

// Both servers with two interconnects (lanhb1 first); `types` lists the heartbeat types.
// node2's first address is nowhere unless the case names one.
std::string cluster_conf(const std::string& types = "<types name=\"lanhb\"/>",
                         const std::string& remote_first = "198.18.5.2") {
    // The heartbeat entries point at server devices by id: lanhb1 uses device 0, the 198.18.5.x
    // addresses, and lanhb2 device 1, the 198.18.6.x ones. comhb1 points at a serial device, which
    // gives the connector an entry without an IP address.
    return "<?xml version=\"1.0\" encoding=\"ASCII\"?>\n<root><cluster><name>c</name>"
           "<api><port>29001</port><timeout>300</timeout></api></cluster>"
           "<heartbeat>" +
           types +
           "<lanhb name=\"lanhb1\"><priority>1</priority><device>0</device></lanhb>"
           "<lanhb name=\"lanhb2\"><priority>2</priority><device>1</device></lanhb>"
           "<comhb name=\"comhb1\"><priority>0</priority><device>2</device></comhb>"
           "</heartbeat>"
           "<server name=\"node1\"><priority>0</priority>"
           "<device id=\"0\"><info>198.18.5.1/32</info></device>"
           "<device id=\"1\"><info>198.18.6.1/32</info></device>"
           "<device id=\"2\"><info>/dev/ttyS0</info></device></server>"
           "<server name=\"node2\"><priority>1</priority>"
           "<device id=\"0\"><info>" +
           remote_first +
           "/32</info></device>"
           "<device id=\"1\"><info>198.18.6.2/32</info></device>"
           "<device id=\"2\"><info>/dev/ttyS0</info></device></server>"
           "<resource><md name=\"md1\"><parameters></parameters></md></resource>"
           "</root>\n";
}

// What the scripted agent does with one connection.
struct Turn {
    std::vector<unsigned char> answer;  // sent after the whole request arrived
    bool close_at_once = false;         // closes before reading anything
    bool keep_open = false;             // holds the connection after answering
};

// Builds an answer in network order: data size at offset 0, status at 4, and each pair in `words`
// as a 32-bit value at its byte offset. The declared size and the bytes really sent are
// independent, so an answer can lie about its length or stop in the middle.
std::vector<unsigned char> answer(int32_t data_size, int32_t status, size_t total,
                                  std::vector<std::pair<size_t, uint32_t>> words = {}) {
    // At least 8 bytes, so the header fits even when the answer is cut shorter than that at the
    // end. Offsets in `words` must lie within this buffer.
    std::vector<unsigned char> a(std::max<size_t>(total, 8), 0);
    const uint32_t head[2] = {htonl(static_cast<uint32_t>(data_size)),
                              htonl(static_cast<uint32_t>(status))};
    std::memcpy(a.data(), head, sizeof(head));
    for (auto [at, v] : words) {
        const uint32_t n = htonl(v);
        std::memcpy(a.data() + at, &n, 4);
    }
    a.resize(total);
    return a;
}

Turn closing() {
    Turn t;
    t.close_at_once = true;
    return t;
}

// Serves connections one after another on its own thread. When the turns are used up, further
// connections are still accepted and recorded, then closed at once, so an unexpected extra
// connection shows up in peers().
class ScriptedAgent {
  public:
    explicit ScriptedAgent(std::deque<Turn> turns, const char* address = kPeerSecond)
        : turns_(std::move(turns)) {
        fd_ = cs::UniqueFd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const int on = 1;
        // Successive cases bind the same address and port; without this, connections of the
        // previous case still in TIME_WAIT could make the bind fail.
        setsockopt(fd_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(kAgentPort);
        inet_pton(AF_INET, address, &at.sin_addr);
        EXPECT_EQ(bind(fd_.get(), reinterpret_cast<sockaddr*>(&at), sizeof(at)), 0);
        EXPECT_EQ(listen(fd_.get(), 8), 0);
        // Started last, when the socket already listens: a client may connect as soon as the
        // constructor returns.
        thread_ = std::thread([this] { run(); });
    }
    ~ScriptedAgent() {
        // Shutting down the listening socket wakes the blocked accept4 with an error, which ends
        // run(). The descriptor stays open until the thread is joined, so its number cannot be
        // reused under the thread.
        shutdown(fd_.get(), SHUT_RDWR);
        thread_.join();
    }
    std::vector<std::string> peers() {
        std::lock_guard<std::mutex> lk(mu_);
        return peers_;
    }
    // Holds the AGENT_REQUEST header of the latest request that was read, with zeros where fewer
    // bytes arrived.
    std::vector<unsigned char> last_request() {
        std::lock_guard<std::mutex> lk(mu_);
        return request_;
    }

  private:
    void run() {
        for (;;) {
            sockaddr_in peer{};
            socklen_t len = sizeof(peer);
            cs::UniqueFd c(
                accept4(fd_.get(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC));
            if (!c) return;
            char text[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, &peer.sin_addr, text, sizeof(text));
            Turn t;
            {
                std::lock_guard<std::mutex> lk(mu_);
                // Recorded before the turn is chosen, so connections that are closed at once count
                // too.
                peers_.push_back(text);
                // Leaving the loop body destroys `c` and so closes the connection.
                if (turns_.empty()) continue;
                t = turns_.front();
                turns_.pop_front();
            }
            if (t.close_at_once) continue;
            std::vector<unsigned char> req(sizeof(AGENT_REQUEST));
            size_t got = 0;
            while (got < req.size()) {
                // TCP may deliver the header in pieces, so reading goes on until it is complete or
                // the client is gone.
                ssize_t n = recv(c.get(), req.data() + got, req.size() - got, 0);
                if (n <= 0) break;
                got += static_cast<size_t>(n);
            }
            {
                // Stored before the answer goes out: a client that has its answer can rely on
                // last_request() showing the matching request.
                std::lock_guard<std::mutex> lk(mu_);
                request_ = req;
            }
            // MSG_NOSIGNAL turns a client that has already left into an error instead of a SIGPIPE
            // that would end the test program.
            send(c.get(), t.answer.data(), t.answer.size(), MSG_NOSIGNAL);
            // Keeps the connection open until the agent is destroyed, so the client meets silence
            // and not an end of stream.
            if (t.keep_open) held_.push_back(std::move(c));
        }
    }
    cs::UniqueFd fd_;
    // Declared ahead of members the thread uses, which works because it is started in the
    // constructor's body and joined in the destructor's, while all of them exist.
    std::thread thread_;
    std::mutex mu_;
    std::deque<Turn> turns_;
    std::vector<std::string> peers_;
    std::vector<unsigned char> request_;
    std::vector<cs::UniqueFd> held_;
};

class AgentClient : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        ASSERT_EQ(std::system("ip link set lo up && ip addr add 198.18.5.1/32 dev lo 2>/dev/null;"
                              "ip addr add 198.18.6.1/32 dev lo 2>/dev/null;"
                              "ip addr add 198.18.6.2/32 dev lo 2>/dev/null;"
                              "ip addr add 198.18.5.3/32 dev lo 2>/dev/null;"
                              "ip addr show dev lo | grep -q 198.18.6.2"),
                  0);
    }
    // Configuration, policy, mirror segment and the ping program are all in place before DmStart
    // and ic_api_init run.
    void SetUp() override {
        mdworld::make_world();
        mdworld::use_conf(cluster_conf());
        // The unanswered first address costs one ping time-out per connection.
        const std::string pol = mdworld::kPolicy + "/mdagent.pol";
        std::string text = testfile::read_file(pol);
        const std::string from = "<pingtimeout>3</pingtimeout>";
        // Without this check a policy with another default would slip through unchanged and the
        // tests would run on the longer time-out.
        ASSERT_NE(text.find(from), std::string::npos);
        text.replace(text.find(from), from.size(), "<pingtimeout>1</pingtimeout>");
        testfile::write_file(pol, text);
        mdsegments::publish_mirrors({{.alias = "md1", .nmppath = "/dev/NMP1"}});
        const char* build = std::getenv("MOX_BUILD_DIR");
        ASSERT_NE(build, nullptr);
        std::filesystem::create_directories(mdworld::kInst + "/bin");
        std::filesystem::copy_file(std::string(build) + "/bin/moxping",
                                   mdworld::kInst + "/bin/moxping",
                                   std::filesystem::copy_options::overwrite_existing);
        int code = 0;
        ASSERT_TRUE(DmStart(MDADMN_MODULE_INIT, &code));
        ASSERT_EQ(ic_api_init(), 0);
    }
    // Expects exactly one open initialisation, so a test that calls ic_api_term or ic_api_init
    // itself must leave the count at one.
    void TearDown() override {
        EXPECT_EQ(ic_api_term(), 0);
        int code = 0;
        DmStop(&code);
    }
};

// A request with one 32-bit argument behind the header. The argument is in network order from the
// start, whereas JupCallAgent takes the header in host order; sizeof covers both.
struct Request {
    AGENT_REQUEST header{};
    int32_t index = static_cast<int32_t>(htonl(1));
};

TEST_F(AgentClient, AnswersOverTheReachableInterconnect) {
    struct Case {
        const char* name;
        int id;
        std::deque<Turn> turns;
        // Size of the caller's result buffer. The three fields after it are what the caller should
        // find: the return value, then status and data size from the result header; `connections`
        // counts what the agent should have seen.
        int result_size;
        BOOL ok;
        int32_t status;
        int32_t data_size;
        size_t connections;
    };
    std::vector<Case> cases = {
        {"answered", 4, {{answer(12, 0x200000, 12, {{8, 7}})}}, 12, TRUE, 0x200000, 12, 1},
        {"refused partition", 4, {{answer(12, 0x280015, 12)}}, 12, FALSE, 0, 12, 1},
        {"closed once, answered again",
         4,
         {closing(), {answer(12, 0x200000, 12)}},
         12,
         TRUE,
         0x200000,
         12,
         2},
        {"closed twice", 4, {closing(), closing()}, 12, FALSE, 0x220003, 0, 2},
        // An older agent's 12-byte size answer to request 37, widened to 64 bits.
        {"older size layout",
         37,
         {{answer(12, 0x200000, 16, {{8, 1000}})}},
         16,
         TRUE,
         0x200000,
         12,
         1},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedAgent agent(c.turns);
        Request req;
        // Filled with 0xee so that a header the client did not write cannot pass for a valid one.
        std::vector<unsigned char> res(static_cast<size_t>(c.result_size), 0xee);
        EXPECT_EQ(JupCallAgent("node2", c.id, &req, res.data(), sizeof(req), c.result_size), c.ok);
        AGENT_RESULT head{};
        std::memcpy(&head, res.data(), sizeof(head));
        EXPECT_EQ(head.iStatus, c.status);
        // After two closed connections no answer exists, so the data size is not compared there.
        if (c.ok || c.status == 0) {
            EXPECT_EQ(head.iDataSize, c.data_size);
        }
        // The request header is back in host order for the caller.
        EXPECT_EQ(req.header.iRequest, c.id);
        EXPECT_EQ(req.header.iDataSize, static_cast<int32_t>(sizeof(req)));
        // The agent's thread records connections in its own time, so the test waits for the
        // expected number first. The exact comparison below then catches connections beyond it.
        EXPECT_TRUE(testwait::eventually([&] { return agent.peers().size() >= c.connections; }));
        const std::vector<std::string> peers = agent.peers();
        EXPECT_EQ(peers.size(), c.connections);
        // The address the agent sees as the peer is the client's source address, which shows the
        // socket was bound to node1's own address on the second interconnect.
        for (const std::string& p : peers) EXPECT_EQ(p, kOwnSecond);
        if (c.id == 37) {
            // 1000 is 0x3e8. The agent sends it as a 32-bit word at offset 8, bytes 00 00 03 e8
            // followed by zeros; after widening, the same value fills 64 bits in network order,
            // with 03 e8 as the last two bytes.
            const unsigned char want[8] = {0, 0, 0, 0, 0, 0, 0x03, 0xe8};
            EXPECT_EQ(std::memcmp(res.data() + 8, want, 8), 0);
        }
        // The recorded request is compared for the cases with a single, answered connection. The
        // agent got a copy of the turns, so c.turns is still complete here.
        if (c.connections == 1 && !c.turns.front().close_at_once) {
            const std::vector<unsigned char> sent = agent.last_request();
            AGENT_REQUEST h{};
            std::memcpy(&h, sent.data(), sizeof(h));
            EXPECT_STREQ(h.header, "Agt1.02");
            EXPECT_EQ(ntohl(static_cast<uint32_t>(h.iRequest)), static_cast<uint32_t>(c.id));
            EXPECT_EQ(ntohl(static_cast<uint32_t>(h.iResultSize)),
                      static_cast<uint32_t>(c.result_size));
            EXPECT_EQ(std::string(h.LocalFuncName), agt::request_name(c.id));
        }
    }
}

// Sends 5 of 12 bytes, the data size and one byte of the status, and keeps the connection open.
// The client can neither finish the answer nor see a close, so the time-out has to end the wait.
TEST_F(AgentClient, PartialAnswerTimesOut) {
    ScriptedAgent agent({{answer(12, 0x200000, 5), false, true}});
    int code = 0;
    ASSERT_TRUE(JupInitSocket("node2", 1, &code));
    Request req;
    // JupProcessCom is called directly here, so the test does the conversion to network order
    // itself.
    req.header.iDataSize = static_cast<int32_t>(htonl(sizeof(req)));
    req.header.iResultSize = static_cast<int32_t>(htonl(12));
    req.header.iRequest = static_cast<int32_t>(htonl(4));
    unsigned char res[12] = {};
    EXPECT_FALSE(JupProcessCom(1, &req, res, sizeof(res), &code));
    EXPECT_EQ(code, MDADMN_ERR_RECV_TIMEOUT);
    EXPECT_TRUE(JupCloseSocket());
}

// Calls the connector without the agent client above it. The refused settings and failed
// connections come first, while no agent listens; the successful connection follows.
TEST_F(AgentClient, ConnectorSettingsAndCounts) {
    ASSERT_EQ(ic_api_set_ping_tout(1), 0);
    EXPECT_EQ(ic_api_settout(86401), IC_API_ERR_RANGE);
    EXPECT_EQ(ic_api_setport(0), 0);  // ignored
    int sock = -1;
    EXPECT_EQ(ic_api_connect(nullptr, &sock), IC_API_ERR_PARAM);
    EXPECT_EQ(ic_api_connect("node9", &sock), IC_API_ERR_NOTFOUND);
    // Nothing listens yet: the reachable address refuses, the other does not answer.
    EXPECT_EQ(ic_api_connect("node2", &sock), IC_API_ERR_NOTCONN);
    // A failed connect must leave the caller's descriptor at its initial value.
    EXPECT_EQ(sock, -1);

    EXPECT_EQ(ic_api_init(), 0);  // counted: still open after one term
    EXPECT_EQ(ic_api_term(), 0);
    // No turns are needed: the agent accepts and closes, which is enough for a connect.
    ScriptedAgent agent({});
    ASSERT_EQ(ic_api_setport(kAgentPort), 0);
    ASSERT_EQ(ic_api_connect("node2", &sock), 0);
    EXPECT_GE(sock, 0);
    EXPECT_EQ(ic_api_close(sock), 0);
    EXPECT_TRUE(testwait::eventually([&] { return !agent.peers().empty(); }));
    // One entry proves that the earlier attempts did not reach an agent and that a single
    // connection was made.
    EXPECT_EQ(agent.peers(), std::vector<std::string>{kOwnSecond});
}

TEST_F(AgentClient, NoUsableInterconnectAndNoInit) {
    // Only interconnects that may not carry this traffic: failure without a ping.
    ASSERT_EQ(ic_api_term(), 0);
    // SetUp initialised once, so the first term brought the count to zero and a second one must be
    // refused.
    EXPECT_EQ(ic_api_term(), IC_API_ERR_NOTINIT);
    int sock = -1;
    EXPECT_EQ(ic_api_connect("node2", &sock), IC_API_ERR_NOTINIT);
    // With the ping program gone, an attempt to ping could not succeed; the result expected below
    // is that no usable interconnect was found.
    std::filesystem::remove(mdworld::kInst + "/bin/moxping");
    mdworld::use_conf(cluster_conf("<types name=\"comhb\"/>"));
    // Initialised again after the configuration changed, which also restores the count that
    // TearDown expects.
    ASSERT_EQ(ic_api_init(), 0);
    EXPECT_EQ(ic_api_connect("node2", &sock), IC_API_ERR_NOTFOUND);
    // The node manager's segment is absent: the server counts as not up, nothing is sent.
    ScriptedAgent agent({});
    Request req;
    unsigned char res[12] = {};
    // An agent is listening at this point, so the empty peer list below shows that the check
    // stopped the call before any connection.
    EXPECT_FALSE(JupCallAgentAfterNmCheck("node2", 4, &req, res, sizeof(req), sizeof(res)));
    EXPECT_TRUE(agent.peers().empty());
}

// An answer to request 1 from a host-order record.
std::vector<unsigned char> flag_info(AGENT_RESULT_NMP_FLAG_INFO r) {
    // Set before the conversion, which turns the whole record into network order in place. The
    // record came by value, so the caller's copy keeps host order.
    r.header.iDataSize = sizeof(r);
    std::vector<unsigned char> bytes(sizeof(r));
    std::memcpy(bytes.data(), &r, sizeof(r));
    agt::convert(*agt::find_record("AGENT_RESULT_NMP_FLAG_INFO"),
                 std::span<uint8_t>(bytes.data(), bytes.size()), agt::Dir::hton);
    return bytes;
}

// A side in its normal state: magic word present, initialised, driver status 1, everything else
// zero. Tests change single fields of it; the data size is filled in by flag_info.
AGENT_RESULT_NMP_FLAG_INFO side(int32_t status = 0x200000) {
    AGENT_RESULT_NMP_FLAG_INFO r{};
    r.header.iStatus = status;
    std::strcpy(r.cpInfo.magicWord, "Kestravion_tovi");
    r.cpInfo.isInit = 1;
    r.driverstatus = 1;
    return r;
}

// Half done: 50 of 100, with 1100 - 1000 = 100 between start and current time. The status test
// expects 50 in `others` and 100 each for completed and remaining, which fits the second half
// taking as long as the first.
AGENT_RESULT_NMP_FLAG_INFO recovering() {
    AGENT_RESULT_NMP_FLAG_INFO r = side();
    r.recoveryinfo.recovery_status = 2;
    r.recoveryinfo.recovery_current = 50;
    r.recoveryinfo.recovery_total = 100;
    r.recoveryinfo.starttime = 1000;
    r.recoveryinfo.current_iteration = 1;
    r.recoveryinfo.total_iteration = 3;
    r.currenttime = 1100;
    return r;
}

// Both servers' agents over the first interconnect, where both answer the ping.
class BothAgents : public AgentClient {
  protected:
    // One of the loopback addresses added in SetUpTestSuite, so it answers the ping even when no
    // agent listens on it.
    static constexpr const char* kRemote = "198.18.5.3";
    void SetUp() override {
        AgentClient::SetUp();
        // The base class initialised the connector with the unreachable address; it is closed and
        // opened again around the change of configuration.
        ASSERT_EQ(ic_api_term(), 0);
        mdworld::use_conf(cluster_conf("<types name=\"lanhb\"/>", kRemote));
        ASSERT_EQ(ic_api_init(), 0);
    }
};

// The remote side is asked first; a side without an agent is down.
TEST_F(BothAgents, MirrorStatus) {
    struct Case {
        const char* name;
        std::vector<unsigned char> remote, local;
        int rc, status, color, others, directory;
    };
    // The high byte of the colour belongs to the remote side and the low byte to the local one, so
    // 0x1001 differs from 0x0101 in the remote half. An empty answer for the remote side means
    // that no agent is started there.
    const std::vector<Case> cases = {
        {"remote down", {}, flag_info(side()), 0, 0x0401, 0x1001, -1, 0},
        {"remote error answer", flag_info(side(0x23000e)), flag_info(side()), 0, 0x1001, 0x1001, -1,
         0},
        {"remote not the current server", flag_info(side(0x400000)), {}, 0x400005, 0, 0, 0, 0},
        {"both clean", flag_info(side()), flag_info(side()), 0, 0x0101, 0x0101, 0, 0},
        {"remote recovering", flag_info(recovering()), flag_info(side()), 0, 0x0202, 0x0202, 50, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Left unset, nothing listens on the remote address and the connection is refused; the
        // local agent is created in every case.
        std::optional<ScriptedAgent> remote;
        if (!c.remote.empty()) remote.emplace(std::deque<Turn>{{c.remote}}, kRemote);
        std::deque<Turn> local_turns;
        if (!c.local.empty()) local_turns.push_back({c.local});
        ScriptedAgent local(local_turns, kOwnFirst);
        PG_NMPINFO info{};
        MIRROR_STATUS ms{};
        EXPECT_EQ(JupCommGetMirrorStatus(0, &info, &ms), c.rc);
        // With an error code the contents of the status are not checked.
        if (c.rc != 0) continue;
        EXPECT_STREQ(ms.localsever, "node1");
        EXPECT_STREQ(ms.remoteserver, "node2");
        EXPECT_EQ(ms.status, c.status) << std::hex << ms.status;
        EXPECT_EQ(ms.color, c.color) << std::hex << ms.color;
        EXPECT_EQ(ms.others, c.others);
        EXPECT_EQ(ms.directory, c.directory);
        EXPECT_EQ(ms.localDriverStatus, 1);
        // A remote side shown in gray has delivered no usable data, so its driver status, and
        // below its init flag, must read -1 and not a plausible 0.
        EXPECT_EQ(ms.remoteDriverStatus, (c.color >> 8) == MDADMN_GRAY ? -1 : 1);
        if (c.directory == 2) {
            EXPECT_EQ(ms.completed, 100);
            EXPECT_EQ(ms.remaining, 100);
            EXPECT_EQ(ms.total_iteration, 3);
        }
        if ((c.color >> 8) == MDADMN_GRAY) {
            EXPECT_EQ(ms.remotecp.isInit, -1);
        }
    }
    PG_NMPINFO info{};
    EXPECT_EQ(JupCommGetMirrorStatus(-1, &info, nullptr), MDADMN_ERR_NULL);
}

// What one agent does with request 20: answer an active status, an error, or nothing.
std::deque<Turn> active_turns(int kind) {
    // The kinds match the enum of the test below: 0 no turn, 1 a good answer, any other an error
    // status.
    if (kind == 0) return {};
    AGENT_RESULT_GET_MIRRORACTIVESTATUS r{};
    r.header.iDataSize = static_cast<int32_t>(htonl(sizeof(r)));
    r.header.iStatus = static_cast<int32_t>(htonl(kind == 1 ? 0x200000 : 0x270011));
    // Sent with the error status as well; the test then expects -1 for that server, so the value
    // from a failed answer must not be taken over.
    r.mactive_status = static_cast<int32_t>(htonl(1));
    std::vector<unsigned char> bytes(sizeof(r));
    std::memcpy(bytes.data(), &r, sizeof(r));
    return {{bytes}};
}

TEST_F(BothAgents, ActiveStatusOfBothServers) {
    enum { absent = 0, ok = 1, failing = 2 };
    const struct {
        // Who answers, remote side first. The code tells the failures apart: with the local side
        // fine, a silent and a failing remote agent both give 0x230011, while a missing local
        // agent gives 0x230012.
        int remote, local;
        BOOL result;
        int code;
    } cases[] = {
        {ok, ok, TRUE, 0x200000},           {absent, ok, FALSE, 0x230011},
        {failing, ok, FALSE, 0x230011},     {ok, absent, FALSE, 0x230012},
        {absent, failing, FALSE, 0x270069}, {failing, failing, FALSE, 0x27006A},
        {absent, absent, FALSE, 0x270061},  {failing, absent, FALSE, 0x270068},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.remote) + "/" + std::to_string(c.local));
        std::optional<ScriptedAgent> remote, local;
        if (c.remote != absent) remote.emplace(active_turns(c.remote), kRemote);
        if (c.local != absent) local.emplace(active_turns(c.local), kOwnFirst);
        DM_NMP_ACTIVESTATUS st{};
        int code = 0;
        EXPECT_EQ(DmMirrorActiveStatus("md1", &st, &code), c.result);
        EXPECT_EQ(code, c.code) << std::hex << code;
        // Entry 0 is this server and entry 1 the other one, and the names are filled in even when
        // neither agent answers.
        EXPECT_STREQ(st.nmpActiveStatus[0].serverName, "node1");
        EXPECT_STREQ(st.nmpActiveStatus[1].serverName, "node2");
        EXPECT_EQ(st.nmpActiveStatus[0].status, c.local == ok ? 1 : -1);
        EXPECT_EQ(st.nmpActiveStatus[1].status, c.remote == ok ? 1 : -1);
    }
    DM_NMP_ACTIVESTATUS st{};
    int code = 0;
    EXPECT_FALSE(DmMirrorActiveStatus("nosuch", &st, &code));
    EXPECT_EQ(code, MDADMN_ERR_ALIAS_UNKNOWN);
}

TEST_F(BothAgents, DisplayStatus) {
    {
        // Two local fields differ from the remote record, so mixing up the two sides would show in
        // the results.
        AGENT_RESULT_NMP_FLAG_INFO l = side();
        l.cpInfo.isActive = 1;
        l.timeInfo.mirrorbreakTime = 42;
        ScriptedAgent remote({{flag_info(side())}}, kRemote);
        ScriptedAgent local({{flag_info(l)}}, kOwnFirst);
        DM_MIRROR_STATUSINFO st{};
        int code = 0;
        ASSERT_TRUE(DmMirrorStatus("md1", &st, &code));
        EXPECT_EQ(code, MDADMN_OK);
        EXPECT_EQ(st.mirrorstatus, 0x0101);
        EXPECT_STREQ(st.pgMirrorStatus[0].serverName, "node1");
        EXPECT_EQ(st.pgMirrorStatus[0].color, MDADMN_GREEN);
        EXPECT_EQ(st.pgMirrorStatus[0].activeStatus, 1);
        EXPECT_EQ(st.pgMirrorStatus[0].mirrorbrktm, 42);
        EXPECT_STREQ(st.pgMirrorStatus[1].serverName, "node2");
        EXPECT_EQ(st.pgMirrorStatus[1].activeStatus, 0);
        EXPECT_EQ(st.pgMirrorStatus[1].driverStatus, 1);
    }
    // A current-server change on the remote side passes through; the output stays untouched.
    ScriptedAgent remote({{flag_info(side(0x400005))}}, kRemote);
    DM_MIRROR_STATUSINFO st{};
    // A marker value: it must survive the failed call.
    st.mirrorstatus = 77;
    int code = 0;
    EXPECT_FALSE(DmMirrorStatus("md1", &st, &code));
    EXPECT_EQ(code, 0x400005);
    EXPECT_EQ(st.mirrorstatus, 77);
    EXPECT_FALSE(DmMirrorStatus("nosuch", &st, &code));
    EXPECT_EQ(code, MDADMN_ERR_ALIAS_UNKNOWN);
}

// An answer carrying one 64-bit size at offset 8 (request 37) or a detail (request 50).
std::vector<unsigned char> size_answer(uint64_t size) {
    // 16 bytes: the 8-byte header and the size, highest byte first. For 1000 the last two bytes
    // are 03 and e8.
    std::vector<unsigned char> a = answer(16, 0x200000, 16);
    for (int i = 0; i < 8; ++i) a[8 + i] = static_cast<unsigned char>(size >> (56 - 8 * i));
    return a;
}

std::vector<unsigned char> detail_answer(uint32_t mode, uint64_t dev, uint64_t nmp) {
    // 32 bytes: the mode at offset 8, a second word set to 1 at 12, the device size at 16 and the
    // NMP size at 24, both 64 bits in network order.
    std::vector<unsigned char> a = answer(32, 0x200000, 32, {{8, mode}, {12, 1}});
    for (int i = 0; i < 8; ++i) {
        a[16 + i] = static_cast<unsigned char>(dev >> (56 - 8 * i));
        a[24 + i] = static_cast<unsigned char>(nmp >> (56 - 8 * i));
    }
    return a;
}

TEST_F(BothAgents, NmpSizesOfBothServers) {
    const struct {
        const char* name;
        std::deque<Turn> local, remote;
        // The result is 0 for equal sizes, 1 when the local one is smaller, 2 when it is bigger
        // and -1 on failure. A remote agent that closes both connections counts as equal: its size
        // is reported as the local 1000 and the result is 0, with 0x220003 kept in the code. A
        // missing local agent leaves both sizes at 0, although the remote one could have answered.
        int result, code;
        uint64_t local_size, remote_size;
    } cases[] = {
        {"equal", {{size_answer(1000)}}, {{size_answer(1000)}}, 0, 0, 1000, 1000},
        {"local smaller", {{size_answer(1000)}}, {{size_answer(2000)}}, 1, 0, 1000, 2000},
        {"local bigger", {{size_answer(3000)}}, {{size_answer(2000)}}, 2, 0, 3000, 2000},
        {"both zero", {{size_answer(0)}}, {{size_answer(0)}}, -1, 0x270020, 0, 0},
        {"older remote agent",
         {{size_answer(1000)}},
         {closing(), closing()},
         0,
         0x220003,
         1000,
         1000},
        {"local agent gone", {}, {{size_answer(1000)}}, -1, 0x270035, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<ScriptedAgent> local;
        if (!c.local.empty()) local.emplace(c.local, kOwnFirst);
        ScriptedAgent remote(c.remote, kRemote);
        DM_NMP_SIZE sizes{};
        int code = 0;
        EXPECT_EQ(JupGetBothServerNmpSize(0, &sizes, &code), c.result);
        EXPECT_EQ(code, c.code) << std::hex << code;
        EXPECT_STREQ(sizes.nmpSize[0].serverName, "node1");
        EXPECT_STREQ(sizes.nmpSize[1].serverName, "node2");
        EXPECT_EQ(sizes.nmpSize[0].nmpSize, c.local_size);
        EXPECT_EQ(sizes.nmpSize[1].nmpSize, c.remote_size);
    }
}

TEST_F(BothAgents, DetailWithASilentRemote) {
    // The local agent answers the detail, the status and the size request in that order.
    std::optional<ScriptedAgent> local;
    local.emplace(
        std::deque<Turn>{{detail_answer(1, 5000, 4000)}, {flag_info(side())}, {size_answer(4000)}},
        kOwnFirst);
    DM_NMP_DETAIL d{};
    int code = 0;
    ASSERT_TRUE(DmGetNmpInfo("md1", &d, &code));
    EXPECT_EQ(code, MDADMN_OK);
    // Both words come from the local answer, the one side that replied.
    EXPECT_EQ(d.sync_mode, 1);
    EXPECT_EQ(d.sync_switch, 1);
    EXPECT_EQ(d.diff_recovery, -1);  // the remote size is unknown
    EXPECT_STREQ(d.pgNMPDetail[0].servername, "node1");
    EXPECT_EQ(d.pgNMPDetail[0].devices_size, 5000u);
    EXPECT_EQ(d.pgNMPDetail[0].nmp_size, 4000u);
    EXPECT_STREQ(d.pgNMPDetail[1].servername, "node2");
    // A size that could not be asked for stays 0, while the name and the path of that server are
    // still filled in.
    EXPECT_EQ(d.pgNMPDetail[1].nmp_size, 0u);
    EXPECT_NE(std::string(d.pgNMPDetail[1].cppath).find("node2"), std::string::npos);

    local.reset();  // neither agent is there now
    EXPECT_FALSE(DmGetNmpInfo("md1", &d, &code));
    // The same code as for two missing agents in the active-status test.
    EXPECT_EQ(code, 0x270061);
    EXPECT_FALSE(DmGetNmpInfo("nosuch", &d, &code));
    EXPECT_EQ(code, MDADMN_ERR_ALIAS_UNKNOWN);
}

}  // namespace
