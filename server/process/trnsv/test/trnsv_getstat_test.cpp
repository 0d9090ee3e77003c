// The status plug-ins as a peer sees them: requests and replies in network byte order,
// answered from real node-manager and resource-management segments and the process table.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "moxipc.h"
#include "shmnm.h"
#include "shmrm.h"
#include "stop_failed_mark.h"
#include "testfile.h"
#include "testproc.h"
#include "testtree.h"
#include "trans_getstat.h"
#include "trnsv_getstat.h"

namespace {

// The tests write below this absolute path and change the host name, so they need the rights for
// both.
const std::string kInst = "/opt/vek/kestravion";
std::string g_inspath = kInst;

}  // namespace

LOGLIB_OBJ* trngetloghdl() {
    return nullptr;
}
// The path is read anew at each call, so a test can move the install path between two requests.
// The pointer holds only until g_inspath changes.
const char* trngetinspath() {
    return g_inspath.c_str();
}

namespace {

class StatusPlugins : public ::testing::Test {
  protected:
    // Runs once for the whole suite: the segments, the files and the host name are shared by all
    // tests here, so a test that changes one of them affects those after it.
    static void SetUpTestSuite() {
        testtree::install_policies(kInst);
        std::filesystem::create_directories(kInst + "/work");
        std::filesystem::create_directories(kInst + "/bin");
        testfile::write_file(
            kInst + "/etc/mox.conf",
            "<?xml version=\"1.0\"?>\n<root><cluster><name>t</name></cluster></root>\n");
        // The length 10 counts "node1.test" without its terminator. The host name carries a domain
        // while the node is registered as plain "node1". Nothing here sets the old name back.
        ASSERT_EQ(sethostname("node1.test", 10), 0);
        // One attach more than the plug-ins' own, so that their detach leaves ours.
        ASSERT_EQ(shmnm_create(), 0);
        ASSERT_EQ(shmnm_attach(), 0);
        ASSERT_EQ(shmnm_addnode("node1", 0), 0);
        ASSERT_EQ(shmrm_create(), 0);
        ASSERT_EQ(shmrm_attach(), 0);
        ASSERT_EQ(shmrm_addgrp("g1"), 0);
        ASSERT_EQ(shmrm_setgrpstat("g1", 1), 0);
        ASSERT_EQ(shmrm_setgrpsv("g1", "node1"), 0);
        // g2 has a status wider than one byte and "..." for its server; the group test expects
        // both back unchanged.
        ASSERT_EQ(shmrm_addgrp("g2"), 0);
        ASSERT_EQ(shmrm_setgrpstat("g2", 0x102), 0);
        ASSERT_EQ(shmrm_setgrpsv("g2", "..."), 0);
        ASSERT_EQ(shmrm_addrsc("g1", "fip", "ip1"), 0);
        ASSERT_EQ(shmrm_setrscstat("g1", "fip", "ip1", 1), 0);
        ASSERT_EQ(shmrm_addmon("ipw", "ipw1"), 0);
        ASSERT_EQ(shmrm_setmonstat("ipw", "ipw1", 3), 0);
    }

    // Calls a plug-in entry the way the server does, copies the reply and frees it, since the
    // reply belongs to the caller. A null reply comes back as an empty vector. The input is taken
    // by value because the entries want a non-const pointer.
    static std::vector<char> call(int (*fn)(void*, int, void**, int*), std::vector<char> in,
                                  int* rc) {
        void* out = nullptr;
        int size = -1;
        *rc = fn(in.data(), static_cast<int>(in.size()), &out, &size);
        std::vector<char> reply;
        if (out != nullptr) reply.assign(static_cast<char*>(out), static_cast<char*>(out) + size);
        std::free(out);
        return reply;
    }

    static std::vector<char> words(std::initializer_list<uint32_t> ws) {
        std::vector<char> v(ws.size() * 4);
        size_t at = 0;
        for (uint32_t w : ws) {
            const uint32_t n = htonl(w);
            std::memcpy(v.data() + at, &n, 4);
            at += 4;
        }
        return v;
    }

    // Copies the bytes, so any offset works whatever its alignment. There is no bounds check: the
    // caller must know that the reply holds at + 4 bytes.
    static uint32_t word(const std::vector<char>& v, size_t at) {
        uint32_t n = 0;
        std::memcpy(&n, v.data() + at, 4);
        return ntohl(n);
    }

    // Returns the status and the error word of one service. It expects exactly 8 bytes, so a reply
    // that also names resources must be fetched through call() directly.
    static std::pair<uint32_t, uint32_t> service(uint32_t id) {
        int rc = -1;
        auto r = call(moxgetsvcstat, words({id}), &rc);
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(r.size(), 8u);
        // EXPECT does not stop the function, so this return keeps word() from reading past a short
        // reply.
        if (r.size() != 8) return {0, 0};
        return {word(r, 0), word(r, 4)};
    }
};

// The steps build on each other: node state 1 is online and 2 offline, and each check relies on
// the state and the mark file left by the lines before it.
TEST_F(StatusPlugins, ServiceStatusByProcessTableAndNodeState) {
    // The process manager does not run: online node -> suspended, offline -> stopped.
    ASSERT_EQ(shmnm_setnodestat("node1", 1), 0);
    EXPECT_EQ(service(1), std::make_pair(10u, 0u));
    ASSERT_EQ(shmnm_setnodestat("node1", 2), 0);
    EXPECT_EQ(service(1), std::make_pair(2u, 0u));
    // A manager that ended on a failed stop says so beside "stopped", and only there.
    testfile::write_file(mox::stop_failed_mark(kInst), "0x01000001\n");
    EXPECT_EQ(service(1), std::make_pair(2u, MOXGETSVCST_ERR_STOPFAILED));
    // The resources whose stop failed follow the record.
    testfile::write_file(mox::stop_failed_mark(kInst), "0x01000001\ng1 ip1\n");
    int rc = -1;
    const std::vector<char> named = call(moxgetsvcstat, words({1}), &rc);
    // 8 bytes for the two words plus the 7 characters of "g1 ip1\n"; the text has no terminator.
    ASSERT_EQ(named.size(), 15u);
    EXPECT_EQ(word(named, 4), MOXGETSVCST_ERR_STOPFAILED);
    EXPECT_EQ(std::string(named.begin() + 8, named.end()), "g1 ip1\n");
    // The mark file is still there, yet an online node gives error 0: the mark counts only beside
    // "stopped".
    ASSERT_EQ(shmnm_setnodestat("node1", 1), 0);
    EXPECT_EQ(service(1), std::make_pair(10u, 0u));
    ASSERT_EQ(shmnm_setnodestat("node1", 2), 0);
    // The mark would otherwise stay in the shared install path and change later answers.
    std::filesystem::remove(mox::stop_failed_mark(kInst));
    EXPECT_EQ(service(1), std::make_pair(2u, 0u));
    // Unknown and combined ids.
    EXPECT_EQ(service(3), std::make_pair(9u, 0x103u));
    // 5 is 1 + 4, two ids that are valid alone, yet it is answered like an unknown one: ids are
    // not bit flags.
    EXPECT_EQ(service(5), std::make_pair(9u, 0x103u));

    // A program running under the install path is found; under another install path not.
    const std::string prog = kInst + "/bin/moxevent";
    // A copy of sleep under the manager's file name gives a harmless process whose program lies
    // below the install path. Overwriting lets a repeated run replace the older copy.
    std::filesystem::copy_file("/bin/sleep", prog,
                               std::filesystem::copy_options::overwrite_existing);
    testproc::Spawned child({prog, "30"});
    ASSERT_TRUE(child.started());
    const pid_t pid = child.pid();
    bool seen = false;
    // Polls for up to 200 times 10 ms, about 2 seconds, because the child may not have started its
    // program yet. Its 30 seconds of sleep outlast this.
    for (int i = 0; i < 200 && !seen; ++i) {
        seen = trngetsvcstat_getpid(kInst.c_str(), "bin/moxevent") == pid;
        if (!seen) usleep(10000);
    }
    EXPECT_TRUE(seen);
    EXPECT_EQ(service(4), std::make_pair(1u, 0u));
    // The process still runs, but the service counts as stopped once the install path differs, so
    // the file name alone does not identify it.
    g_inspath = "/opt/other";
    EXPECT_EQ(service(4), std::make_pair(2u, 0u));
    g_inspath = kInst;
    child.stop(SIGKILL);
    EXPECT_EQ(service(4), std::make_pair(2u, 0u));
}

TEST_F(StatusPlugins, GroupsResourcesAndMonitorsInRequestOrder) {
    // The request is a count word followed by one 32-byte name field per group.
    std::vector<char> in = words({3});
    for (const char* g : {"g1", "nosuch", "g2"}) {
        char name[32] = {};
        std::strncpy(name, g, sizeof name - 1);
        in.insert(in.end(), name, name + 32);
    }
    int rc = -1;
    auto r = call(moxgetgrpstat, in, &rc);
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(r.size(), 4u + 3 * sizeof(MOXGETGRPST));
    EXPECT_EQ(word(r, 0), 3u);
    struct Want {
        const char* name;
        const char* current;
        uint32_t status;
        uint32_t err;
    };
    // An unknown group does not fail the request: it gets status 9 and error 258 in its own entry,
    // and the entries around it keep their places.
    const Want want[] = {{"g1", "node1", 1, 0}, {"nosuch", "", 9, 258}, {"g2", "...", 0x102, 0}};
    for (size_t i = 0; i < 3; ++i) {
        // Entries follow the 4-byte count. Within one, the server name is at 32, the status at 288
        // (32 + 256) and the error at 292; writing the offsets as numbers pins the layout a peer
        // sees.
        const size_t at = 4 + i * sizeof(MOXGETGRPST);
        EXPECT_STREQ(r.data() + at, want[i].name);
        EXPECT_STREQ(r.data() + at + 32, want[i].current) << i;
        EXPECT_EQ(word(r, at + 288), want[i].status) << i;
        EXPECT_EQ(word(r, at + 292), want[i].err) << i;
    }

    // A 32-character name without terminator is looked up by its first 31.
    std::vector<char> longname = words({1});
    // All 32 bytes of the field are letters, so a reader that trusted a terminator would run past
    // the input.
    std::string n32(32, 'x');
    longname.insert(longname.end(), n32.begin(), n32.end());
    r = call(moxgetgrpstat, longname, &rc);
    ASSERT_EQ(rc, 0);
    // 31 letters followed by a zero byte show that the name in the reply is terminated.
    EXPECT_EQ(std::strlen(r.data() + 4), 31u);
    EXPECT_EQ(word(r, 4 + 292), 258u);

    // Resources: all three names must match; an empty type matches only an empty type.
    auto rsc = [&](const char* g, const char* t, const char* n) {
        std::vector<char> v = words({1});
        MOXGETRSCST_IN_INFO e{};
        // The structure starts zeroed, and copying at most 31 characters leaves the last byte of
        // each 32-byte name as its terminator.
        std::strncpy(e.grpname, g, 31);
        std::strncpy(e.rsctype, t, 31);
        std::strncpy(e.rscname, n, 31);
        v.insert(v.end(), reinterpret_cast<char*>(&e), reinterpret_cast<char*>(&e) + sizeof e);
        int c = -1;
        auto out = call(moxgetrscstat, v, &c);
        EXPECT_EQ(c, 0);
        EXPECT_EQ(out.size(), 4u + sizeof(MOXGETRSCST));
        return std::make_pair(word(out, 4 + 352), word(out, 4 + 356));
    };
    EXPECT_EQ(rsc("g1", "fip", "ip1"), std::make_pair(1u, 0u));
    EXPECT_EQ(rsc("g1", "", "ip1"), std::make_pair(9u, 258u));

    std::vector<char> mon = words({1});
    MOXGETMONST_IN_INFO m{};
    std::strcpy(m.montype, "ipw");
    std::strcpy(m.monname, "ipw1");
    mon.insert(mon.end(), reinterpret_cast<char*>(&m), reinterpret_cast<char*>(&m) + sizeof m);
    r = call(moxgetmonstat, mon, &rc);
    ASSERT_EQ(rc, 0);
    // The status 3 from the suite set-up is 64 bytes into the entry, with the error word right
    // behind it.
    EXPECT_EQ(word(r, 4 + 64), 3u);
    EXPECT_EQ(word(r, 4 + 68), 0u);
}

TEST_F(StatusPlugins, BadInputsAreRefusedWithoutReply) {
    struct Case {
        const char* what;
        std::vector<char> in;
    };
    std::vector<char> short_names = words({2});
    // 67 bytes, one short of the 68 that a count of 2 asks for, so the second name is incomplete.
    short_names.resize(4 + 32 + 31);
    // The last count is the largest 32-bit value and would be -1 if read as signed, which tests
    // that the size check does not go wrong on extreme numbers.
    const Case cases[] = {
        {"count 0", words({0})},
        {"count beyond the input", short_names},
        {"shorter than the count", {1, 2}},
        {"huge count", words({0xffffffffu})},
    };
    for (const Case& c : cases) {
        int rc = -1;
        auto r = call(moxgetgrpstat, c.in, &rc);
        EXPECT_EQ(rc, 1) << c.what;
        EXPECT_TRUE(r.empty()) << c.what;
    }
    int rc = -1;
    auto r = call(moxgetsvcstat, {1, 2}, &rc);
    EXPECT_EQ(rc, 1);
    void* out = nullptr;
    auto in = words({1});
    // The request itself is valid, so the refusal can come only from the null size pointer.
    EXPECT_EQ(moxgetsvcstat(in.data(), 4, &out, nullptr), 1);
}

}  // namespace
