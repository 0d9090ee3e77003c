// The status readers the cluster pages share, against a real API server that plays the
// control daemon (moxapisv_host with a script): the server a group runs on, and the server,
// group and monitor lists with one state word per server.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "apicl.h"
#include "pages.h"
#include "testfile.h"
#include "testproc.h"
#include "testtree.h"
#include "webmc.h"

namespace {

const std::string kInstall = "/opt/vek/kestravion";
const std::string kScript = "/tmp/readers.script";
constexpr int kPort = 29411;

// s1 and s2 on one API interconnect of loopback addresses; this sandbox is s1.
void write_world() {
    testtree::install_policies(kInstall);
    std::filesystem::create_directories(kInstall + "/work");
    std::filesystem::create_directories(kInstall + "/log");
    testfile::write_file(
        kInstall + "/etc/mox.conf",
        "<?xml version=\"1.0\"?>\n<root><all><edition>X</edition><version>1.0.0</version></all>"
        "<cluster><api><port>" +
            std::to_string(kPort) +
            "</port><timeout>5</timeout></api><trns><port>29412</port></trns>"
            "<heartbeat><timeout>30000</timeout></heartbeat></cluster>"
            "<heartbeat><types name=\"lanhb\"/><lanhb name=\"lanhb1\"><priority>0</priority>"
            "<device>0</device></lanhb></heartbeat>"
            "<server name=\"s1\"><priority>0</priority><device id=\"0\"><info>127.0.1.1/8</info>"
            "</device></server><server name=\"s2\"><priority>1</priority><device id=\"0\">"
            "<info>127.0.1.2/8</info></device></server></root>\n");
    ASSERT_EQ(sethostname("s1", 2), 0);
}

// The servers s1 and s2 at the state-word indexes given, and the group, monitor and
// server status rules of `rules`.
std::string script(int s1_index, int s2_index, const std::string& rules) {
    return "11 0 names s1 s2\n"
           "35 0 name=s1 rec MOX_SRV_INFO_EX size=2108 name=s1 index=" +
           std::to_string(s1_index) +
           "\n"
           "35 0 name=s2 rec MOX_SRV_INFO_EX size=2108 name=s2 vmflag=1 index=" +
           std::to_string(s2_index) + "\n" + rules;
}

std::string read_line(int fd) {
    std::string line;
    char c = 0;
    pollfd p{fd, POLLIN, 0};
    while (poll(&p, 1, 10000) == 1 && read(fd, &c, 1) == 1 && c != '\n') line += c;
    return line;
}

class WebmcReaders : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NE(std::getenv("MOX_IN_SANDBOX"), nullptr) << "run inside mox-sandbox";
        write_world();
        g_conf.srvmaxnum = 4;
        g_conf.grpmaxnum = 8;
        g_conf.monmaxnum = 8;
        g_conf.hbrmaxnum = 2;
        g_conf.nprmaxnum = 0;
        ASSERT_EQ(apicl_init("webmc"), 0);
    }
    void TearDown() override {
        if (host_) host_->stop(SIGTERM);
        while (apicl_term("webmc") == 0) {
        }
    }
    // Serves `text`: the first call starts the API server, later ones reload its script.
    void serve(const std::string& text) {
        testfile::write_file(kScript, text);
        if (!host_) {
            const std::string bin =
                std::string(std::getenv("MOX_BUILD_DIR")) + "/test-bin/moxapisv_host";
            host_ = std::make_unique<testproc::Spawned>(
                std::vector<std::string>{bin, "--script", kScript, "--port", std::to_string(kPort),
                                         "--maxsv", "2", "--myindex", "0", "--allow",
                                         "127.0.0.0/8"},
                1);
            ASSERT_EQ(read_line(host_->output()), "ready");
        } else {
            kill(host_->pid(), SIGHUP);
            ASSERT_EQ(read_line(host_->output()), "reloaded");
        }
    }
    std::unique_ptr<testproc::Spawned> host_;
};

// The current server is the first server, in enumeration order, whose state word (at the
// server's own index) is online, error or pending.
TEST_F(WebmcReaders, CurrentServerOfAGroup) {
    const struct {
        const char* name;
        int s1_index, s2_index;
        const char* states;  // of the group's rule, in state-word order
        int result;
        const char* server;  // "-": left as it was
    } cases[] = {
        {"offline everywhere", 0, 1, "s1:2 s2:2", 1, "-"},
        {"online on the second server", 0, 1, "s1:2 s2:1", 0, "s2"},
        {"the first that counts wins over later ones", 0, 1, "s1:4 s2:1", 0, "s1"},
        {"starting counts", 0, 1, "s1:0 s2:65537", 0, "s2"},
        {"stopping counts", 0, 1, "s1:65538 s2:1", 0, "s1"},
        {"a state that is not running", 0, 1, "s1:3 s2:0", 1, "-"},
        {"the word at the server's index, not at its place in the list", 1, 0, "s1:1 s2:2", 0,
         "s2"},
        {"an index past the state words is passed over", 5, 1, "s1:1 s2:1", 0, "s2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        serve(script(c.s1_index, c.s2_index,
                     std::string("24 0 name=g1 objstat g1 ") + c.states + "\n"));
        char server[256] = "-";
        EXPECT_EQ(get_csrv("g1", server), c.result);
        EXPECT_STREQ(server, c.server);
    }
    // A failed call is reported with the API's code.
    serve(script(0, 1, "24 0x55 name=g1\n"));
    char server[256] = "-";
    EXPECT_NE(get_csrv("g1", server), 0);
    EXPECT_NE(get_csrv("g1", server), 1);
    EXPECT_STREQ(server, "-");
}

// A two-server cluster with three groups gives three entries of two state words, the
// words behind them in the caller's block left 0; monitors the same; servers with their
// second state and whether they are virtual machines.
TEST_F(WebmcReaders, ListsWithTheirStateWords) {
    serve(script(0, 1,
                 "12 0 names g1 g2 g3\n"
                 "24 0 name=g1 objstat g1 s1:1 s2:2\n"
                 "24 0 name=g2 objstat g2 s1:2 s2:4\n"
                 "24 0 name=g3 objstat g3 s1:65537 s2:2\n"
                 "14 0 names m1 m2\n"
                 "65 0 name=m1 monstat_ex m1 0 s1:1 s2:3\n"
                 "65 0 name=m2 monstat_ex m2 0 s1:2 s2:1\n"
                 "15 0 names\n40 0 names\n"  // no interconnects or pings to colour them
                 "44 0 srvstat_ex s1:1:1 s2:2:3\n"));
    ApiConnection c;
    ASSERT_EQ(apicl_connect("s1", &c.h), 0);
    void* h = c.h;

    auto words = [](const MOX_WM_NAME_COMMENT_STAT& e) {
        return std::vector<uint32_t>(e.lpstatlist, e.lpstatlist + g_conf.srvmaxnum);
    };
    NameStatTable groups(g_conf.grpmaxnum);
    for (uint32_t& w : groups.words) w = 0xdead;  // stale words of an earlier answer
    int count = -1;
    ASSERT_EQ(get_grplist_info(h, groups.rows.data(), &count), 0);
    ASSERT_EQ(count, 3);
    EXPECT_STREQ(groups.rows[0].name, "g1");
    EXPECT_STREQ(groups.rows[2].name, "g3");
    EXPECT_EQ(words(groups.rows[0]), (std::vector<uint32_t>{1, 2, 0, 0}));
    EXPECT_EQ(words(groups.rows[1]), (std::vector<uint32_t>{2, 4, 0, 0}));
    EXPECT_EQ(words(groups.rows[2]), (std::vector<uint32_t>{0x10001, 2, 0, 0}));

    NameStatTable monitors(g_conf.monmaxnum);
    ASSERT_EQ(get_monlist_info(h, monitors.rows.data(), &count), 0);
    ASSERT_EQ(count, 2);
    EXPECT_STREQ(monitors.rows[1].name, "m2");
    EXPECT_EQ(words(monitors.rows[0]), (std::vector<uint32_t>{1, 3, 0, 0}));
    EXPECT_EQ(words(monitors.rows[1]), (std::vector<uint32_t>{2, 1, 0, 0}));

    std::vector<MOX_WM_SRVMAININFO> servers(static_cast<size_t>(g_conf.srvmaxnum));
    ASSERT_EQ(get_srvlist_info(h, servers.data(), &count), 0);
    ASSERT_EQ(count, 2);
    EXPECT_STREQ(servers[0].name, "s1");
    EXPECT_EQ(servers[0].stat, 1u);
    EXPECT_EQ(servers[0].vmserverflag, 11);
    EXPECT_STREQ(servers[1].name, "s2");
    EXPECT_EQ(servers[1].stat, 3u);
    EXPECT_EQ(servers[1].vmserverflag, 12);
    c.close();

    // The first failed call ends a reader with -1.
    serve(script(0, 1,
                 "12 0 names g1 g2\n24 0 name=g1 objstat g1 s1:1 s2:2\n24 0x55 name=g2\n"
                 "14 0x55\n44 0x55\n"));
    ASSERT_EQ(apicl_connect("s1", &c.h), 0);
    h = c.h;
    EXPECT_EQ(get_grplist_info(h, groups.rows.data(), &count), -1);
    EXPECT_EQ(get_monlist_info(h, monitors.rows.data(), &count), -1);
    EXPECT_EQ(get_srvlist_info(h, servers.data(), &count), -1);
}

}  // namespace
