// Environment of agents and scripts and the script runners, against a sandbox world: the
// MOX_ variables by environment word, and scripts run by relative and absolute path, with
// failures and time-outs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>

#include "common.h"
#include "gmthrd.h"
#include "rc.h"
#include "rc_testworld.h"
#include "testfile.h"

namespace {

using rctest::kInst;

// g1 (r1) may run on s-a then s-b; g2 (r2) only on s-b.
const char* kConf =
    "<root><cluster><name>c1</name></cluster>"
    "<server name=\"s-a\"><priority>0</priority></server>"
    "<server name=\"s-b\"><priority>1</priority></server>"
    "<group name=\"g1\"><type>failover</type><resource name=\"exec@r1\"/></group>"
    "<group name=\"g2\"><type>failover</type><resource name=\"exec@r2\"/>"
    "<policy name=\"s-b\"><order>0</order></policy></group>"
    "<resource><types name=\"exec\"/><exec name=\"r1\">"
    "<preact><use>1</use><path>start.sh</path></preact>"
    "<postact><use>1</use><path>/bin/sh -c 'exit 3'</path></postact>"
    "<predeact><use>1</use><path></path></predeact>"
    "<postdeact><use>1</use><path>slow.sh</path><timeout>0</timeout></postdeact>"
    "<act><preaction><use>1</use><path>start.sh</path></preaction></act>"
    "</exec><exec name=\"r2\"/></resource></root>\n";

std::map<std::string, std::string> mox_vars(const char* block) {
    std::map<std::string, std::string> out;
    for (const char* p = block; *p != '\0'; p += std::strlen(p) + 1) {
        std::string s = p;
        std::string name = s.substr(0, s.find('='));
        // Only what the daemon adds, not the MOX_ variables the test runner itself has.
        if (s.rfind("MOX_", 0) == 0 && std::getenv(name.c_str()) == nullptr)
            out[name] = s.substr(s.find('=') + 1);
    }
    return out;
}

std::map<std::string, std::string> mox_vars_of_file(const std::string& path) {
    std::string text = testfile::read_file(path);
    for (char& c : text)
        if (c == '\n') c = '\0';
    text.push_back('\0');
    return mox_vars(text.c_str());
}

class Gmthrd : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        rctest::make_world(kConf);
        std::snprintf(g_envblk_ex.moxinstpath, sizeof g_envblk_ex.moxinstpath, "%s", kInst.c_str());
        std::snprintf(g_envblk_ex.moxverfl, sizeof g_envblk_ex.moxverfl, "4.2");
        std::snprintf(g_envblk_ex.moxvermj, sizeof g_envblk_ex.moxvermj, "4");
        rc_tckconf = static_cast<int>(sysconf(_SC_CLK_TCK));
        const std::string dir = kInst + "/scripts/g1/r1/";
        testfile::write_file(dir + "start.sh", "#!/bin/sh\nenv > " + dir + "env.out\n", 0755);
        testfile::write_file(dir + "slow.sh", "#!/bin/sh\nsleep 30\n", 0755);
    }
    static void TearDownTestSuite() { rctest::end_world(); }
    void SetUp() override { std::snprintf(rc_localsrvname, sizeof rc_localsrvname, "s-a"); }
};

TEST_F(Gmthrd, EnvironmentByEnvironmentWord) {
    struct Case {
        const char* name;
        int env;
        int shutdown_mode;
        std::map<std::string, std::string> want;
    } cases[] = {
        {"start",
         0x1,
         0,
         {{"MOX_EVENT", "START"},
          {"MOX_FACTOR", ""},
          {"MOX_FACTOR_FO", ""},
          {"MOX_LASTACTION", ""},
          {"MOX_DISK", "SUCCESS"},
          {"MOX_GRPMV_FACTOR", ""}}},
        {"failover after a server went down",
         0x432,
         0,
         {{"MOX_EVENT", "FAILOVER"},
          {"MOX_FACTOR", "GROUPFAILOVER"},
          {"MOX_FACTOR_FO", "SERVERDOWN"}}},
        {"failover otherwise", 0x132, 0, {{"MOX_FACTOR_FO", "NOTSERVERDOWN"}}},
        {"server shutdown in halt mode",
         0x61,
         2,
         {{"MOX_FACTOR", "SERVERSHUTDOWN"}, {"MOX_LASTACTION", "HALT"}}},
        {"cluster shutdown, BMC NMI", 0x71, 14, {{"MOX_LASTACTION", "BMCMNI"}}},
        {"group stop keeps no mode", 0x11, 2, {{"MOX_LASTACTION", ""}}},
        {"migration move, disk failed",
         0x1029,
         0,
         {{"MOX_FACTOR", "GROUPMOVE"}, {"MOX_GRPMV_FACTOR", "MIGRATION"}, {"MOX_DISK", "FAILURE"}}},
        {"plain move", 0x121, 0, {{"MOX_GRPMV_FACTOR", "NORMAL"}}},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(shmrm_setgrpenv("g1", c.env), 0);
        rc_shutdown_mode = c.shutdown_mode;
        char* block = nullptr;
        ASSERT_EQ(rc_gmthrd_alloc_envblk("r1", "g1", &block), 0) << c.name;
        auto vars = mox_vars(block);
        rc_gmthrd_free_envblk(block);
        EXPECT_EQ(vars.size(), 16u) << c.name;
        for (const auto& [k, v] : c.want) EXPECT_EQ(vars[k], v) << c.name << " " << k;
        EXPECT_EQ(vars["MOX_SERVER"], "HOME");
        EXPECT_EQ(vars["MOX_PRIORITY"], "1");
        EXPECT_EQ(vars["MOX_RESOURCENAME"], "r1");
        EXPECT_EQ(vars["MOX_GROUPNAME"], "g1");
        EXPECT_EQ(vars["MOX_VERSION_MAJOR"], "4");
        EXPECT_EQ(vars["MOX_PATH"], kInst);
    }
    rc_shutdown_mode = 0;

    // Scripts get the timing and the resource status as well.
    char* block = nullptr;
    ASSERT_EQ(rc_gmthrd_alloc_envblk_rsc("r1", "g1", &block, 4, MOX_STATUS_OFFLINE_FAILURE), 0);
    auto vars = mox_vars(block);
    std::free(block);
    EXPECT_EQ(vars.size(), 18u);
    EXPECT_EQ(vars["MOX_TIMING"], "POSTSTOP");
    EXPECT_EQ(vars["MOX_RESOURCESTATUS"], "FAILURE");
    ASSERT_EQ(rc_gmthrd_alloc_envblk_preact("r1", "g1", &block, 1, MOX_STATUS_ONLINE), 0);
    vars = mox_vars(block);
    std::free(block);
    EXPECT_EQ(vars["MOX_TIMING"], "START");
    EXPECT_EQ(vars["MOX_RESOURCESTATUS"], "SUCCESS");

    // The second server of the list; a server not in the group's list gets no block.
    std::snprintf(rc_localsrvname, sizeof rc_localsrvname, "s-b");
    ASSERT_EQ(rc_gmthrd_alloc_envblk("r1", "g1", &block), 0);
    vars = mox_vars(block);
    std::free(block);
    EXPECT_EQ(vars["MOX_SERVER"], "OTHER");
    EXPECT_EQ(vars["MOX_PRIORITY"], "2");
    std::snprintf(rc_localsrvname, sizeof rc_localsrvname, "s-a");
    block = reinterpret_cast<char*>(1);
    EXPECT_EQ(rc_gmthrd_alloc_envblk("r2", "g2", &block), RC_ERROR_OTHER);
    EXPECT_EQ(block, nullptr);
}

TEST_F(Gmthrd, ScriptsAroundActivationAndDeactivation) {
    ASSERT_EQ(shmrm_setgrpenv("g1", 0x1), 0);
    const std::string out = kInst + "/scripts/g1/r1/env.out";
    // Relative path: scripts/<group>/<resource>/start.sh, with the script environment.
    EXPECT_EQ(rc_gmthrd_execfile_rsc("exec", "r1", "g1", 1, -1), 0);
    auto vars = mox_vars_of_file(out);
    EXPECT_EQ(vars["MOX_TIMING"], "PRESTART");
    EXPECT_EQ(vars["MOX_RESOURCESTATUS"], "");
    EXPECT_EQ(vars.size(), 18u);
    std::filesystem::remove(out);
    EXPECT_EQ(rc_gmthrd_execfile_preact("exec", "r1", "g1", 1, MOX_STATUS_ONLINE_FAILURE), 0);
    EXPECT_EQ(mox_vars_of_file(out)["MOX_TIMING"], "START");

    struct Case {
        const char* name;
        int timing;
        int result;
    } cases[] = {
        {"absolute command line failing", 2, RC_ERROR_ONLINE},
        {"use with an empty path", 3, 0},
        {"invalid timing", 5, RC_ERROR_OTHER},
    };
    for (const Case& c : cases)
        EXPECT_EQ(rc_gmthrd_execfile_rsc("exec", "r1", "g1", c.timing, -1), c.result) << c.name;
    EXPECT_EQ(rc_gmthrd_execfile_rsc("exec", "r2", "g2", 1, -1), 0);  // no script configured

    // Time-out 0 means 5 s: the 30-s script is killed.
    rc_waitpid_short = 1;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(rc_gmthrd_execfile_rsc("exec", "r1", "g1", 4, MOX_STATUS_OFFLINE), RC_ERROR_ONLINE);
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, std::chrono::milliseconds(4900));
    EXPECT_LT(took, std::chrono::seconds(20));
}

}  // namespace
