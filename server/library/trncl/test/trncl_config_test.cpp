// Initialisation, local node lists and the configuration look-ups.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "moxxml.h"
#include "trncl_fixture.h"

using namespace trncltest;

namespace {

// What expect_list() compares one node with. The addresses are paired with their priorities and
// listed in the order the library must return them.
struct Expected {
    std::string host;
    int priority;
    std::vector<std::pair<std::string, int>> ips;
};

// Runs the two-step call: a null buffer asks for the size, then a buffer of that size is filled.
// If the first call fails, the list comes back without a buffer and *rc holds the error, so
// callers check rc before using the list.
NodeList local_list(const char* path, int* rc) {
    NodeList l;
    *rc = trncl_getlocalnodelist(path, nullptr, &l.num, &l.size);
    if (*rc != 0) return l;
    // Kept aside because the second call writes l.size again.
    int probe_size = l.size;
    l.buf.assign(static_cast<size_t>(l.size), 0);
    *rc = trncl_getlocalnodelist(path, l.head(), &l.num, &l.size);
    EXPECT_EQ(l.size, probe_size) << "the filled list must use the size asked for";
    return l;
}

// Nodes and addresses are compared by position, so their order is part of the check. The counts
// are asserted before anything is indexed. A failed ASSERT leaves this helper but not the test
// that called it.
void expect_list(NodeList& l, const std::vector<Expected>& want) {
    auto nodes = l.nodes();
    ASSERT_EQ(nodes.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(want[i].host);
        EXPECT_EQ(nodes[i]->szhost, want[i].host);
        EXPECT_EQ(nodes[i]->npriority, want[i].priority);
        EXPECT_EQ(nodes[i]->nstatus, 0);
        ASSERT_EQ(nodes[i]->nipnum, static_cast<int>(want[i].ips.size()));
        // The addresses must begin directly behind their node, inside the same buffer.
        EXPECT_EQ(reinterpret_cast<char*>(nodes[i]->plan), reinterpret_cast<char*>(nodes[i] + 1));
        for (size_t k = 0; k < want[i].ips.size(); ++k) {
            EXPECT_EQ(nodes[i]->plan[k].szip, want[i].ips[k].first) << k;
            EXPECT_EQ(nodes[i]->plan[k].npriority, want[i].ips[k].second) << k;
        }
    }
}

}  // namespace

TEST(TrnclInit, CountedAndSettingsChecked) {
    write_tree();
    EXPECT_EQ(trncl_terminate(), TRNCL_RET_FAIL_NOTINITIALIZED);
    ASSERT_EQ(trncl_initialize(), 0);
    // Initialisation is counted: after two successful calls the first terminate leaves the library
    // usable and the second shuts it down.
    ASSERT_EQ(trncl_initialize(), 0);
    EXPECT_EQ(trncl_terminate(), 0);
    // Still initialised: a connect gets past the initialisation check to the argument check.
    void* hdl = nullptr;
    // A null address makes a probe that needs no server. The initialisation check comes before the
    // argument check, so the same call reports a bad parameter now and "not initialised" after the
    // last terminate.
    EXPECT_EQ(trncl_connect(nullptr, 0, &hdl), TRNCL_RET_FAIL_PARAMETER);
    EXPECT_EQ(trncl_terminate(), 0);
    EXPECT_EQ(trncl_connect(nullptr, 0, &hdl), TRNCL_RET_FAIL_NOTINITIALIZED);
    EXPECT_EQ(trncl_terminate(), TRNCL_RET_FAIL_NOTINITIALIZED);

    Settings no_usedns;
    no_usedns.usedns = -1;
    write_tree(no_usedns);
    // trncl_xml_get_mypolicy() puts 1 in place of the missing value instead of failing.
    EXPECT_EQ(trncl_initialize(), 0) << "usedns may be missing";
    EXPECT_EQ(trncl_terminate(), 0);

    Settings no_port;
    no_port.port = -1;
    write_tree(no_port);
    // The port has no default, so its absence fails the initialisation. The terminate that follows
    // shows that the failed attempt was not counted.
    EXPECT_EQ(trncl_initialize(), TRNCL_RET_FAIL_UNKOWN);
    EXPECT_EQ(trncl_terminate(), TRNCL_RET_FAIL_NOTINITIALIZED);

    write_tree();
    // "trncl" is the last of the three policies to load, so this failure comes when "all" and
    // "trnsv" are already loaded and have to be unloaded again.
    std::filesystem::remove(kInstPath + "/etc/policy/trncl.pol");
    EXPECT_EQ(trncl_initialize(), TRNCL_RET_FAIL_UNKOWN);
    write_tree();
    EXPECT_EQ(trncl_initialize(), 0) << "a failed initialisation leaves nothing behind";
    EXPECT_EQ(trncl_terminate(), 0);
}

TEST(TrnclLocalNodeList, AddressesInHeartbeatPriorityOrder) {
    Settings s;
    s.servers = std::string(kServers) + kLanHeartbeats;
    write_tree(s);
    int rc = -1;
    NodeList l = local_list(nullptr, &rc);
    ASSERT_EQ(rc, 0);
    // The count covers four servers, while the list compared below has three nodes, since the
    // server without addresses gets none.
    EXPECT_EQ(l.num, 4) << "a server without addresses still counts";
    expect_list(l,
                {
                    {"n1",
                     0,
                     {{"198.18.2.1", 0},
                      {"198.18.3.1", 1},
                      {"198.18.1.1", 2},
                      {"198.18.9.1", 0x1000000 | 100}}},
                    {"n2", 1, {{"198.18.9.2", 0x1000000 | 100}, {"198.18.9.12", 0x1000000 | 101}}},
                    {"n3", 2, {{"198.18.2.3", 0}, {"198.18.3.3", 1}, {"198.18.1.3", 2}}},
                });
}

// Without LAN heartbeats the addresses share one priority, and the stable sort leaves them in
// device order. The high-range mark is missing even on the last addresses, because it is added
// only when heartbeats exist.
TEST(TrnclLocalNodeList, DeviceOrderWithoutLanHeartbeat) {
    Settings s;
    s.servers = kServers;
    write_tree(s);
    int rc = -1;
    NodeList l = local_list(nullptr, &rc);
    ASSERT_EQ(rc, 0);
    // Has to equal kNoPriority in trncl_xml.cpp, which is private to that file.
    const int none = 0x7fffffff;
    expect_list(l,
                {
                    {"n1",
                     0,
                     {{"198.18.1.1", none},
                      {"198.18.2.1", none},
                      {"198.18.3.1", none},
                      {"198.18.9.1", none}}},
                    {"n2", 1, {{"198.18.9.2", none}, {"198.18.9.12", none}}},
                    {"n3", 2, {{"198.18.1.3", none}, {"198.18.2.3", none}, {"198.18.3.3", none}}},
                });
}

TEST(TrnclLocalNodeList, NamedConfigurationAndBadArguments) {
    write_tree();  // the installed configuration has no servers
    // The servers exist in this file only, so a list of four proves that the path was used and not
    // the installed configuration.
    write_file("/tmp/other.conf", std::string("<root>") + kServers + kLanHeartbeats + "</root>\n");
    int rc = -1;
    NodeList l = local_list("/tmp/other.conf", &rc);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(l.num, 4);
    ASSERT_EQ(l.nodes().size(), 3u);

    // A configuration without servers is a success with nothing in it: trncl_xml_enum_node()
    // treats the missing path as zero servers.
    NodeList empty = local_list(nullptr, &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(empty.num, 0);
    EXPECT_EQ(empty.size, 0);

    // Non-zero start values show that the failing call itself resets both outputs to 0.
    int num = 5, size = 5;
    write_file("/tmp/broken.conf", "<root><server name=");
    EXPECT_EQ(trncl_getlocalnodelist("/tmp/broken.conf", nullptr, &num, &size),
              TRNCL_RET_FAIL_UNKOWN);
    EXPECT_EQ(num, 0);
    EXPECT_EQ(size, 0);
    // An empty path is refused, whereas a null path stands for the installed configuration.
    EXPECT_EQ(trncl_getlocalnodelist("", nullptr, &num, &size), TRNCL_RET_FAIL_PARAMETER);
    EXPECT_EQ(trncl_getlocalnodelist(nullptr, nullptr, nullptr, &size), TRNCL_RET_FAIL_PARAMETER);
    EXPECT_EQ(trncl_getlocalnodelist(nullptr, nullptr, &num, nullptr), TRNCL_RET_FAIL_PARAMETER);
}

// A daemon's upload on another thread may grow the server list between the size the
// library asks and the names it reads: the local node list still comes whole.
TEST(TrnclLocalNodeList, ReadWhileAnotherThreadReloadsAGrownConfiguration) {
    Settings s;
    s.servers = std::string(kServers) + kLanHeartbeats;
    write_tree(s);
    Settings grown = s;
    grown.servers += "<server name=\"n5\"><priority>4</priority></server>";
    // The test keeps its own start and load for the whole run, so the other thread has a loaded
    // configuration to reload while the list calls come and go.
    ASSERT_EQ(xmllib_init("trncl"), 0);
    ASSERT_EQ(xmllib_load_config(), 0);
    std::atomic<bool> reloading{true};
    std::thread uploads([&] {
        for (int i = 0; i < 2000; ++i) {
            // Alternates between five servers and four, so the list both grows and shrinks under
            // the reader.
            write_tree(i % 2 == 0 ? grown : s);
            xmllib_reload_config();
        }
        reloading = false;
    });
    int reads = 0, failed = 0;
    while (reloading) {
        int num = 0, size = 0;
        // Either four or five servers is a correct answer, depending on which configuration was
        // loaded at that moment. Fewer than four, or an error, means a read was disturbed by a
        // reload.
        if (trncl_getlocalnodelist(nullptr, nullptr, &num, &size) != 0 || num < 4) ++failed;
        ++reads;
    }
    // The thread must be finished before the configuration is unloaded, since it still calls the
    // reload.
    uploads.join();
    xmllib_unload_config();
    xmllib_term();
    EXPECT_EQ(failed, 0) << "of " << reads << " reads";
}

// The web manager lists the nodes of an uploaded configuration on one thread while its
// other threads read the installed one: neither list takes the other's servers.
TEST(TrnclLocalNodeList, NamedConfigurationBesideAReaderOfTheInstalledOne) {
    Settings s;
    s.servers = std::string(kServers) + kLanHeartbeats;
    write_tree(s);
    write_file("/tmp/uploaded.conf",
               "<root><server name=\"up1\"><priority>0</priority>"
               "<device id=\"0\"><info>198.18.7.1</info>"
               "</device></server></root>\n");
    ASSERT_EQ(xmllib_init("trncl"), 0);
    ASSERT_EQ(xmllib_load_config(), 0);
    std::atomic<bool> listing{true};
    // A plain int is enough: the upload thread alone changes it, and this thread reads it after
    // the join.
    int uploaded_wrong = 0;
    std::thread upload([&] {
        for (int i = 0; i < 300; ++i) {
            int num = 0, size = 0;
            // The uploaded file has one server and the installed configuration four, so a count
            // taken from the wrong one shows up on either side.
            if (trncl_getlocalnodelist("/tmp/uploaded.conf", nullptr, &num, &size) != 0 || num != 1)
                ++uploaded_wrong;
        }
        listing = false;
    });
    int reads = 0, installed_wrong = 0;
    while (listing) {
        int num = 0, size = 0;
        if (trncl_getlocalnodelist(nullptr, nullptr, &num, &size) != 0 || num != 4)
            ++installed_wrong;
        ++reads;
    }
    upload.join();
    xmllib_unload_config();
    xmllib_term();
    EXPECT_EQ(uploaded_wrong, 0) << "of 300 lists of the uploaded configuration";
    EXPECT_EQ(installed_wrong, 0) << "of " << reads << " lists of the installed one";
}

TEST(TrnclCreateNodeList, OneNodePerAddress) {
    NodeList l = from_addresses({"198.18.0.1", "fd00::5", "198.18.0.3"});
    // Each node carries exactly one address, so the size is three times a node plus an address
    // entry, with nothing in between.
    EXPECT_EQ(l.size,
              static_cast<int>(3 * (sizeof(TRNCL_NODE_INFO) + sizeof(TRNCL_NODE_LAN_INFO))));
    // The address text also serves as the host name, and node and address both have priority 0.
    // The nodes keep the order in which the addresses were given.
    expect_list(l, {{"198.18.0.1", 0, {{"198.18.0.1", 0}}},
                    {"fd00::5", 0, {{"fd00::5", 0}}},
                    {"198.18.0.3", 0, {{"198.18.0.3", 0}}}});
    EXPECT_EQ(trncl_createnodelist(1, nullptr, nullptr, nullptr), TRNCL_RET_FAIL_PARAMETER);
}

TEST(TrnclConfigLookups, ReplyWaitAndArchiveName) {
    Settings s;
    // The data leaves gaps on purpose: "conf" has neither archive name nor timeout, and "grpstart"
    // is the second command, so it is found only if the scan goes past cmd1.
    s.trnsv_inner =
        "<transfile><scr1><id>logs</id><arname>logs.tar.gz</arname><timeout><comm>30</comm>"
        "</timeout></scr1><scr2><id>conf</id></scr2></transfile>"
        "<execcmd><cmd1><id>other</id><timeout><comm>5</comm></timeout></cmd1>"
        "<cmd2><id>grpstart</id><timeout><comm>45</comm></timeout></cmd2></execcmd>";
    write_tree(s);
    // The waits of 600 are the default, reached in different ways: "conf" exists without a
    // timeout, "nope" has no entry, and "logs" is a script id that must not be found among the
    // commands.
    struct Case {
        const char* type;
        const char* id;
        int wait;
    } cases[] = {
        {"scr", "logs", 30},  {"scr", "conf", 600}, {"cmd", "grpstart", 45},
        {"cmd", "logs", 600}, {"scr", "nope", 600},
    };
    for (const auto& c : cases) {
        int wait = -1;
        // The return value is 0 for the defaults too, so a caller cannot tell from it whether the
        // wait was configured.
        EXPECT_EQ(trncl_xml_get_reswait(c.type, c.id, &wait), 0) << c.type << "/" << c.id;
        EXPECT_EQ(wait, c.wait) << c.type << "/" << c.id;
    }
    // 256 bytes, the most that trncl_xml_get_rmarname() may copy.
    char name[256] = {};
    EXPECT_EQ(trncl_xml_get_rmarname("logs", name), 0);
    EXPECT_STREQ(name, "logs.tar.gz");
    // An entry without an archive name fails just like the unknown id below it, in contrast to the
    // reply wait, where both get a default.
    EXPECT_EQ(trncl_xml_get_rmarname("conf", name), TRNCL_RET_FAIL_UNKOWN);
    EXPECT_EQ(trncl_xml_get_rmarname("nope", name), TRNCL_RET_FAIL_UNKOWN);
}
