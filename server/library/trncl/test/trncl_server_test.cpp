// The library against the real transaction server moxtrnsv in the sandbox, where the
// stand-in's cases do not depend on its scripted faults: connections in both header forms,
// re-connection, the node list in parts, configured commands on one and on several servers,
// many prompt requests on one connection, and a collection and a delivery through the
// server's scripts.
#include <cstring>

#include "trncl_fixture.h"

using namespace trncltest;

namespace {

constexpr int kPort = 29106;
const std::string kScripts = kInstPath + "/test";
const char* const kCommands =
    "<execcmd>"
    "<cmd1><id>exit3</id><cmdline>tcmd1</cmdline><timeout><exec>0</exec><comm>5</comm>"
    "</timeout><retry>0</retry><exclusive>0</exclusive></cmd1>"
    "</execcmd><transfile><scr1><id>conf</id><arname>conf.tar.gz</arname>"
    "<collect><cmdline>test/collect</cmdline><wkdir>c/</wkdir><exclusive>1</exclusive></collect>"
    "<delivery><cmdline>test/deliver</cmdline><wkdir>d/</wkdir><extractdir>work/x</extractdir>"
    "<exclusive>1</exclusive></delivery>"
    "<timeout><exec>20</exec><comm>30</comm></timeout><retry>0</retry></scr1></transfile>";
const std::string kOps = "/tmp/srvops";

class TrnclServer : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        for (const char* a : {"198.18.0.1", "198.18.0.2"}) add_loopback_address(a);
    }
    // The node-list tests need a small send packet; the others run with the shipped one.
    void start(int send = 65536) {
        while (trncl_terminate() == 0) {
        }
        Settings s;
        s.port = kPort;
        // Only servers with addresses: the local list skips one without.
        std::string servers = kServers;
        servers.erase(servers.find("<server name=\"n4\""));
        s.servers = servers + kLanHeartbeats;
        s.trnsv_inner = kCommands;
        write_tree(s);
        write_file(kScripts + "/exit3", "#!/bin/sh\nexit 3\n");
        std::filesystem::permissions(kScripts + "/exit3", std::filesystem::perms(0755));
        write_file("etc/policy/tcmd1.pol", "<root><tcmd1><path>test/exit3</path></tcmd1></root>\n");
        // Collection packs the source file; delivery unpacks what came where the test looks.
        write_file(kScripts + "/collect",
                   "#!/bin/sh\nwhile [ $# -gt 0 ]; do case $1 in -f) f=$2;; -o) o=$2;; esac; "
                   "shift; done\ncp " +
                       kOps + "/source.bin \"$o$f\"\n");
        write_file(kScripts + "/deliver",
                   "#!/bin/sh\nwhile [ $# -gt 0 ]; do case $1 in -f) f=$2;; -i) i=$2;; -o) o=$2;; "
                   "esac; shift; done\nmkdir -p " +
                       kOps + "/delivered && tar -xzf \"$i$f\" -C " + kOps + "/delivered\n");
        for (const char* f : {"/collect", "/deliver"})
            std::filesystem::permissions(kScripts + f, std::filesystem::perms(0755));
        server_ = std::make_unique<RealServer>(kPort, kCommands, send);
        ASSERT_TRUE(server_->ready());
        ASSERT_EQ(trncl_initialize(), 0);
    }
    void TearDown() override {
        while (trncl_terminate() == 0) {
        }
        server_.reset();
    }

    std::unique_ptr<RealServer> server_;
};

std::vector<int> statuses(NodeList& l) {
    std::vector<int> out;
    for (auto* nd : l.nodes()) out.push_back(nd->nstatus);
    return out;
}

}  // namespace

TEST_F(TrnclServer, ConnectionsInBothFormsAndRemade) {
    start();
    for (bool ex : {false, true}) {
        SCOPED_TRACE(ex ? "l_trnsv" : "trnsv");
        // 198.18.0.77 is no address of this host.
        NodeList l = from_addresses({"198.18.0.1", "198.18.0.77", "198.18.0.2"});
        void* hdl = nullptr;
        EXPECT_EQ(
            ex ? trncl_connect_ex(l.head(), kPort, &hdl) : trncl_connect(l.head(), kPort, &hdl),
            TRNCL_RET_FAIL_SERVER);
        EXPECT_EQ(statuses(l), (std::vector<int>{0, TRANS_RES_STAT_FAIL_COMUNICATION, 0}));
        auto conns = connections(hdl);
        ASSERT_EQ(conns.size(), 2u);
        EXPECT_STREQ(conns[1]->connstr, "198.18.0.2");
        ASSERT_EQ(trncl_remake_connection(conns[0]), 0);
        EXPECT_GE(conns[0]->sock, 0);
        EXPECT_EQ(ex ? trncl_disconnect_ex(hdl, l.head()) : trncl_disconnect(hdl, l.head()), 0);
    }
}

// The list the server sends in 124-byte parts is the one the client reads from the same
// configuration: names and addresses in heartbeat order (a fetched list carries no
// priorities).
TEST_F(TrnclServer, NodeListInPartsMatchesTheLocalOne) {
    start(200);
    NodeList local;
    ASSERT_EQ(trncl_getlocalnodelist(nullptr, nullptr, &local.num, &local.size), 0);
    local.buf.assign(static_cast<size_t>(local.size), 0);
    ASSERT_EQ(trncl_getlocalnodelist(nullptr, local.head(), &local.num, &local.size), 0);

    int num = -1, size = -1, status = -1;
    ASSERT_EQ(trncl_getnodelist("198.18.0.1", kPort, nullptr, &num, &size, &status), 0);
    EXPECT_EQ(num, local.num);
    EXPECT_EQ(size, local.size);
    NodeList fetched;
    fetched.buf.assign(static_cast<size_t>(size), 0);
    ASSERT_EQ(trncl_getnodelist("198.18.0.1", kPort, fetched.head(), &num, &size, &status), 0);
    EXPECT_EQ(status, 0);
    auto want = local.nodes();
    auto got = fetched.nodes();
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(want[i]->szhost);
        EXPECT_STREQ(got[i]->szhost, want[i]->szhost);
        EXPECT_EQ(got[i]->npriority, 0);
        ASSERT_EQ(got[i]->nipnum, want[i]->nipnum);
        for (int k = 0; k < want[i]->nipnum; ++k) {
            EXPECT_STREQ(got[i]->plan[k].szip, want[i]->plan[k].szip) << k;
            EXPECT_EQ(got[i]->plan[k].npriority, 0) << k;
        }
    }
}

TEST_F(TrnclServer, CommandsOnOneAndOnSeveralServers) {
    start();
    NodeList l = from_addresses({"198.18.0.1", "198.18.0.2"});
    void* hdl = nullptr;
    ASSERT_EQ(trncl_connect(l.head(), kPort, &hdl), 0);
    auto conns = connections(hdl);
    ASSERT_EQ(conns.size(), 2u);

    std::memset(&conns[0]->datainfo, 0, sizeof conns[0]->datainfo);
    std::strcpy(conns[0]->datainfo.execcmd.req.id, "exit3");
    EXPECT_EQ(trncl_execcmd(conns[0]), 0);
    EXPECT_EQ(conns[0]->status, 0);
    EXPECT_EQ(conns[0]->datainfo.execcmd.res.stat, 3);

    std::strcpy(conns[0]->datainfo.execcmd.req.id, "nosuch");
    EXPECT_EQ(trncl_execcmd(conns[0]), TRNCL_RET_FAIL_SERVER);
    EXPECT_EQ(conns[0]->status, TRANS_RES_STAT_FAIL_INSTRUCTMSG);

    for (auto* cn : conns) {
        std::memset(&cn->datainfo, 0, sizeof cn->datainfo);
        std::strcpy(cn->datainfo.execcmd.req.id, "exit3");
    }
    EXPECT_EQ(trncl_multi_execcmd(hdl), 0);
    for (auto* cn : conns) {
        EXPECT_EQ(cn->status, 0);
        EXPECT_EQ(cn->datainfo.execcmd.res.stat, 3);
    }
    EXPECT_EQ(trncl_disconnect(hdl, l.head()), 0);
}

// Without a process manager the server action is unknown (no common segment): each request
// is answered at once and the connection stays usable.
TEST_F(TrnclServer, HundredPromptRequestsOnOneConnection) {
    start();
    NodeList l = from_addresses({"127.0.0.1"});
    void* hdl = nullptr;
    ASSERT_EQ(trncl_connect(l.head(), kPort, &hdl), 0);
    auto* cn = connections(hdl)[0];
    int answered = 0;
    for (int i = 0; i < 100; ++i) {
        std::memset(&cn->datainfo, 0, sizeof cn->datainfo);
        trncl_getsvraction(cn);
        if (cn->status != TRANS_RES_STAT_FAIL_SHMATTACH) break;
        ++answered;
    }
    EXPECT_EQ(answered, 100);
    EXPECT_EQ(trncl_disconnect(hdl, l.head()), 0);
}

// The library's collection and delivery against the server's own chunking and scripts.
TEST_F(TrnclServer, CollectionAndDeliveryThroughTheScripts) {
    namespace fs = std::filesystem;
    fs::remove_all(kOps);
    std::string source(200000, '\0');
    for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<char>(i * 7919 % 251);
    write_file(kOps + "/source.bin", source);
    start();
    NodeList l = from_addresses({"198.18.0.1"});
    void* hdl = nullptr;
    ASSERT_EQ(trncl_connect(l.head(), kPort, &hdl), 0);
    auto* cn = connections(hdl)[0];

    std::memset(&cn->datainfo, 0, sizeof cn->datainfo);
    cn->datainfo.arsize.logcflg = TRANS_FLAG_OFF;
    std::strcpy(cn->datainfo.arsize.req.scrid, "conf");
    std::strcpy(cn->datainfo.arsize.dpath, (kOps + "/got.bin").c_str());
    ASSERT_EQ(trncl_getcollectsize_sync(cn), 0);
    EXPECT_EQ(cn->datainfo.arsize.res.arsize, 200000);
    EXPECT_STREQ(cn->datainfo.arsize.res.arname, "mox-sandbox-conf.tar.gz");
    std::memset(&cn->datainfo, 0, sizeof cn->datainfo);
    std::strcpy(cn->datainfo.collect.req.id, "conf");
    std::strcpy(cn->datainfo.collect.fpath, (kOps + "/got.bin").c_str());
    cn->datainfo.collect.unzipflg = TRANS_FLAG_OFF;
    ASSERT_EQ(trncl_collectfile_sync(cn), 0);
    std::ifstream got(kOps + "/got.bin", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(got), {}), source);

    write_file(kOps + "/src/a.txt", "alpha\n");
    write_file(kOps + "/src/sub/b.bin", source);
    std::string path = kOps + "/src/*";
    char* paths[] = {path.data()};
    std::memset(&cn->datainfo, 0, sizeof cn->datainfo);
    std::strcpy(cn->datainfo.delivery.id, "conf");
    cn->datainfo.delivery.fpath = paths;
    cn->datainfo.delivery.pathnum = 1;
    ASSERT_EQ(trncl_deliveryfile_sync(cn), 0);
    std::memset(&cn->datainfo, 0, sizeof cn->datainfo);
    std::strcpy(cn->datainfo.putallow.req.id, "conf");
    std::strcpy(cn->datainfo.putallow.req.vardir, "v");
    ASSERT_EQ(trncl_putallow(cn), 0);
    EXPECT_EQ(cn->status, 0);
    std::ifstream b(kOps + "/delivered/sub/b.bin", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(b), {}), source);
    EXPECT_EQ(trncl_disconnect(hdl, l.head()), 0);
}
