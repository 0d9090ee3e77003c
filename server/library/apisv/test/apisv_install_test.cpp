// The server library as the control daemon starts it: apisv_init reading an installed tree
// (the shipped policies, the shipped "apisv" catalogue and a cluster configuration), a
// client over TCP, and the operation records judged as they reach the event daemon's socket.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "apisv.h"
#include "event_transport.h"
#include "moxapi.h"
#include "testfile.h"
#include "testtree.h"

namespace {

namespace fs = std::filesystem;

const std::string kInst = "/opt/vek/kestravion/";
constexpr uint16_t kPort = 29111;
constexpr int kXmlError = 0x2000010;
constexpr int32_t kRefused = 0x8000010;  // the control daemon's failure, passed through

void write_file(const std::string& rel, const std::string& text) {
    testfile::write_file(kInst + rel, text);
}

// mox.conf of a one-server cluster; api is the <api> element of <cluster>, server the
// name of its one server (this host unless a test wants otherwise).
void write_config(const std::string& api = "<api><port>29111</port><timeout>60</timeout></api>",
                  const std::string& server = "mox-sandbox") {
    write_file("etc/mox.conf",
               "<?xml version=\"1.0\" encoding=\"ASCII\"?>\n<root>\n"
               "  <cluster><name>cluster1</name>" +
                   api +
                   "</cluster>\n"
                   "  <server name=\"" +
                   server +
                   "\"><priority>0</priority>"
                   "<device id=\"0\"><info>127.0.0.1</info></device></server>\n"
                   "</root>\n");
}

// The control daemon's part: one server, and a group start that fails for "bad".
int callback(int code, void* in, int insize, void** out, int* outsize) {
    if (code == 11) {  // server enumeration
        auto* list = static_cast<uint8_t*>(std::calloc(1, 4 + sizeof(MOX_NAME)));
        int32_t count = 1;
        std::memcpy(list, &count, 4);
        std::strcpy(reinterpret_cast<MOX_NAME*>(list + 4)->name, "mox-sandbox");
        *out = list;
        *outsize = 4 + static_cast<int>(sizeof(MOX_NAME));
        return 0;
    }
    if (code == 3)  // group start
        return insize > 0 && std::strcmp(static_cast<const char*>(in), "bad") == 0 ? kRefused : 0;
    return kRefused;
}

class Installed : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        const std::string src = std::getenv("MOX_SOURCE_DIR");
        testtree::copy_source_policies(kInst);
        fs::create_directories(kInst + "messages");
        fs::copy_file(src + "/server/library/apisv/messages/apisv.msg.us",
                      kInst + "messages/apisv.msg.us", fs::copy_options::overwrite_existing);
        for (const char* dir : {"tmp", "work", "log"}) fs::create_directories(kInst + dir);
    }

    void SetUp() override {
        write_config();
        // The event daemon's end of the installed transport (UNIX socket, method 0).
        EVENT_CONFIG_INFO conf{0, 0, 10, 0666, 1, 0};
        event_set_config(&conf, kInst.c_str());
        ASSERT_EQ(event_createsocket(&events_, 0), 0);
    }

    void TearDown() override {
        if (events_ >= 0) event_closesocket(events_);
    }

    // The next event record (dest ALERT or SYSLOG) with this id; its text, or "" at the deadline.
    std::string next_event(int id, int dest = EVENTC_REQ_SYSLOG) {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < until) {
            EVENTC_LOG_INFO rec{};
            if (event_request(events_, &rec, sizeof rec) != 0 ||
                event_conv_byteorder(&rec, 0) != 0 || event_chkrequest(&rec) != 0 ||
                event_conv_byteorder(&rec, 1) != 0)
                continue;
            if (rec.dest == dest && std::strcmp(rec.type, "apisv") == 0 &&
                rec.destinfo.alert.eventid == id)
                return rec.destinfo.alert.msg;
        }
        return "";
    }

    int events_ = -1;
};

struct Client {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ~Client() { close(fd); }

    bool connect_server() {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(kPort);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    }

    // Sends GRP_START for a group as the group command would; the reply's status, or -1.
    int32_t group_start(const char* group) {
        APIREQ_GRP_START req{};
        std::memcpy(req.hdr.magicwd, MOXAPI_MAGIC, sizeof(MOXAPI_MAGIC));
        std::memcpy(req.hdr.version, MOXAPI_VERSION, sizeof(MOXAPI_VERSION));
        std::strcpy(req.hdr.clsinfo.type, "grp");
        req.hdr.code = static_cast<int32_t>(htonl(MOXAPI_GRP_START));
        uint32_t payload = sizeof req - sizeof req.hdr;
        req.hdr.allsize = htonl(payload);
        req.hdr.size = htonl(payload);
        std::strcpy(req.name, group);
        if (send(fd, &req, sizeof req, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof req)) return -1;
        MOXAPI_HDR reply{};
        size_t got = 0;
        while (got < sizeof reply) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 5000) != 1) return -1;
            ssize_t n = recv(fd, reinterpret_cast<char*>(&reply) + got, sizeof reply - got, 0);
            if (n <= 0) return -1;
            got += static_cast<size_t>(n);
        }
        return static_cast<int32_t>(ntohl(static_cast<uint32_t>(reply.status)));
    }
};

TEST_F(Installed, StartsFromTheInstalledTreeAndRecordsOperations) {
    ASSERT_EQ(apisv_init(callback), 0);
    {
        Client c;
        ASSERT_TRUE(c.connect_server());
        EXPECT_EQ(c.group_start("failover1"), 0);
        EXPECT_EQ(next_event(30),
                  "[I] <type: apisv><event: 30> Start of group failover1 requested by "
                  "moxgrp command (::ffff:127.0.0.1).");

        EXPECT_EQ(c.group_start("bad"), kRefused);
        EXPECT_EQ(next_event(30),
                  "[I] <type: apisv><event: 30> Start of group bad requested by moxgrp "
                  "command (::ffff:127.0.0.1).");
        EXPECT_EQ(next_event(130),
                  "[E] <type: apisv><event: 130> Start of group bad failed (0x8000010).");
        EXPECT_EQ(next_event(130, EVENTC_REQ_ALERT), "Start of group bad failed (0x8000010).");

        EXPECT_EQ(c.group_start(""), 0);
        EXPECT_EQ(next_event(31),
                  "[I] <type: apisv><event: 31> Start of groups requested by moxgrp command "
                  "(::ffff:127.0.0.1).");
    }
    EXPECT_EQ(apisv_term(), 0);
}

TEST_F(Installed, MissingSettingsRefuseTheStart) {
    const struct {
        const char* what;
        std::string api;
        std::string server;
    } cases[] = {
        {"no API port", "<api><timeout>60</timeout></api>", "mox-sandbox"},
        {"no API time-out", "<api><port>29111</port></api>", "mox-sandbox"},
        {"this host not a server", "<api><port>29111</port><timeout>60</timeout></api>", "other"},
    };
    for (const auto& c : cases) {
        write_config(c.api, c.server);
        EXPECT_EQ(apisv_init(callback), kXmlError) << c.what;
    }
    write_config();
    ASSERT_EQ(apisv_init(callback), 0);  // nothing of a refused start stays behind
    EXPECT_EQ(apisv_term(), 0);
}

}  // namespace
