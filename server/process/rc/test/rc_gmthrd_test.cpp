// Environment of agents and scripts and the script runners, against a sandbox world: the
// MOX_ variables by environment word, and scripts run by relative and absolute path, with
// failures and time-outs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <signal.h>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "gmthrd.h"
#include "rc.h"
#include "rc_testworld.h"
#include "rc_util.h"
#include "testfile.h"
#include "testwait.h"

namespace {

using rctest::kInst;

// Every run of the test agent appends one line here: first, third and fifth argument, MOX_EVENT
// and the agent's own pid, joined by bars. Tests delete the file before a step whose runs they
// count.
const std::string kAgentLog = kInst + "/work/agent.log";
// Written only by agents whose resource name begins with w: "B name ns" when they begin and "E
// name ns" when they end, so that overlap and order can be read from the times.
const std::string kWaves = kInst + "/work/waves.log";

// Returns the log split into lines. Text after the last newline is dropped, so a line still being
// written does not count as a run.
std::vector<std::string> agent_runs() {
    std::vector<std::string> out;
    std::string text = testfile::read_file(kAgentLog);
    for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
        out.push_back(text.substr(at, nl - at));
    return out;
}

// Both macros are string literals that the compiler joins with their neighbours in kConf, so they
// take no comma or semicolon where they are used.
#define GROUP_SETTINGS \
    "<start>1</start><failover>1</failover><exclusive>0</exclusive><failback>0</failback>"
// Nine seconds is far above what a normal agent run here takes. r4 and r5 spell out their own
// values because they need a retry and a short time-out.
#define RSC_TIMES "<act><timeout>9</timeout></act><deact><timeout>9</timeout></deact>"

// g1 (r1) may run on s-a then s-b; g2 (r2) only on s-b; g3's resources run the test agent.
const char* kConf =
    "<root><cluster><name>c1</name></cluster>"
    "<server name=\"s-a\"><priority>0</priority></server>"
    "<server name=\"s-b\"><priority>1</priority></server>"
    "<group name=\"g1\"><type>failover</type>" GROUP_SETTINGS
    "<resource name=\"exec@r1\"/></group>"
    "<group name=\"g2\"><type>failover</type>" GROUP_SETTINGS
    "<resource name=\"exec@r2\"/>"
    "<policy name=\"s-b\"><order>0</order></policy></group>"
    "<group name=\"g3\"><type>failover</type>" GROUP_SETTINGS
    "<resource name=\"exec@r3\"/>"
    "<resource name=\"exec@r4\"/><resource name=\"exec@r5\"/>"
    "<resource name=\"exec@a'b$(touch $MOX_PATH.x)\"/></group>"
    "<group name=\"g4\"><type>failover</type>" GROUP_SETTINGS
    "<resource name=\"exec@w3\"/>"
    "<resource name=\"exec@w2\"/><resource name=\"exec@w1\"/><resource name=\"exec@w4\"/>"
    "</group>"
    "<group name=\"g5\"><type>failover</type>" GROUP_SETTINGS
    "<resource name=\"exec@c1\"/>"
    "<resource name=\"exec@c2\"/></group>"
    "<resource><types name=\"exec\"/><exec name=\"r1\">"
    "<preact><use>1</use><path>start.sh</path></preact>"
    "<postact><use>1</use><path>/bin/sh -c 'exit 3'</path></postact>"
    "<predeact><use>1</use><path></path></predeact>"
    "<postdeact><use>1</use><path>slow.sh</path><timeout>0</timeout></postdeact>"
    "<act><preaction><use>1</use><path>start.sh</path></preaction></act>"
    "</exec><exec name=\"r2\"/>"
    "<exec name=\"r3\">" RSC_TIMES
    "</exec>"
    "<exec name=\"r4\"><act><timeout>9</timeout><retry>1</retry><interval>1</interval></act>"
    "<deact><timeout>9</timeout></deact></exec>"
    "<exec name=\"r5\"><act><timeout>2</timeout></act><deact><timeout>9</timeout></deact></exec>"
    "<exec name=\"a'b$(touch $MOX_PATH.x)\">" RSC_TIMES
    "</exec>"
    "<exec name=\"w1\">" RSC_TIMES
    "</exec>"
    "<exec name=\"w2\">" RSC_TIMES
    "<depend name=\"w1\"/></exec>"
    "<exec name=\"w3\">" RSC_TIMES
    "<depend name=\"w2\"/></exec>"
    "<exec name=\"w4\">" RSC_TIMES
    "</exec>"
    "<exec name=\"c1\">" RSC_TIMES
    "<depend name=\"c2\"/></exec>"
    "<exec name=\"c2\">" RSC_TIMES
    "<depend name=\"c1\"/></exec>"
    "</resource></root>\n";

// Reads an environment block: strings of the form NAME=value, each ended by a NUL, with an empty
// string closing the block. For "MOX_A=1\0MOX_B=\0\0" the result is A with "1" and B with an empty
// value, so a variable set to nothing still counts in the size of the map.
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

// Reads the output of env as saved by start.sh. Turning each newline into a NUL gives the layout
// mox_vars expects; a value that itself held a newline would be split in two.
std::map<std::string, std::string> mox_vars_of_file(const std::string& path) {
    std::string text = testfile::read_file(path);
    for (char& c : text)
        if (c == '\n') c = '\0';
    // The last newline has become the NUL of the last string; this one adds the empty string that
    // ends the block. For an empty file it is the whole block, and the map comes out empty.
    text.push_back('\0');
    return mox_vars(text.c_str());
}

// Whether the process runs (gone or a zombie are not running: orphans of the sandbox come
// to this test process, which does not reap them).
bool alive(const std::string& pid) {
    // The stat line has the form "123 (agent.sh) S 1 ...". The state letter is two characters
    // after the closing parenthesis: here that is at index 13 and the state at 15.
    std::string stat = testfile::read_file("/proc/" + pid + "/stat");
    // Searched from the end, because the command name between the parentheses may itself contain a
    // parenthesis.
    size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

// The world, the scripts and the agent are made once for the suite, and environment words and
// states in shared memory carry over from one test to the next. So each test sets the environment
// word of its group before it relies on it.
class Gmthrd : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        rctest::make_world(kConf);
        std::snprintf(g_envblk_ex.moxinstpath, sizeof g_envblk_ex.moxinstpath, "%s", kInst.c_str());
        std::snprintf(g_envblk_ex.moxverfl, sizeof g_envblk_ex.moxverfl, "4.2");
        std::snprintf(g_envblk_ex.moxvermj, sizeof g_envblk_ex.moxvermj, "4");
        rc_tckconf = static_cast<int>(sysconf(_SC_CLK_TCK));
        // A script given by a relative path is looked up in the directory of its group and
        // resource, so these two must lie under g1/r1. start.sh overwrites env.out on each run,
        // which leaves the environment of the last run only.
        const std::string dir = kInst + "/scripts/g1/r1/";
        testfile::write_file(dir + "start.sh", "#!/bin/sh\nenv > " + dir + "env.out\n", 0755);
        testfile::write_file(dir + "slow.sh", "#!/bin/sh\nsleep 30\n", 0755);
        // The test agent logs its arguments and exits or hangs by resource name.
        testfile::write_file(
            kInst + "/etc/policy/exec.pol",
            "<root><exec><path>bin/agent.sh</path></exec>"
            "<resource><exec><dependtype>disk</dependtype></exec></resource></root>\n");
        // The policy file has to be written before this load; the agent path in it is the one that
        // later shows up as strtpath.
        ASSERT_EQ(xmllib_load_policy("exec"), 0);
        // What the agent does depends on the resource name, not on start or stop. r4 exits 5. r5
        // starts a sleep of its own, stores that pid and waits, so a test can see whether the
        // child dies with the agent. The w names take 0.3 s between their two log lines, long
        // enough for agents of one wave to overlap. All others exit 0 at once.
        testfile::write_file(kInst + "/bin/agent.sh",
                             "#!/bin/sh\necho \"$1|$3|$5|$MOX_EVENT|$$\" >> " + kAgentLog +
                                 "\ncase \"$3\" in r4) exit 5;; r5) sleep 60 & echo $! > " + kInst +
                                 "/work/r5.child; wait;; w*) echo \"B $3 $(date +%s%N)\" >> " +
                                 kWaves + "; sleep 0.3; echo \"E $3 $(date +%s%N)\" >> " + kWaves +
                                 ";; esac\nexit 0\n",
                             0755);
    }
    static void TearDownTestSuite() { rctest::end_world(); }
    // Needed before each test because the environment test switches the local server to s-b in
    // between.
    void SetUp() override { std::snprintf(rc_localsrvname, sizeof rc_localsrvname, "s-a"); }
};

TEST_F(Gmthrd, EnvironmentByEnvironmentWord) {
    struct Case {
        const char* name;
        int env;
        int shutdown_mode;
        // Only the variables the case is about; the rest are covered by the count and the fixed
        // checks in the loop.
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
        // The shutdown mode shows only together with a shutdown word: 0x61 with mode 2 gives HALT,
        // while 0x11 with the same mode leaves MOX_LASTACTION empty.
        rc_shutdown_mode = c.shutdown_mode;
        char* block = nullptr;
        ASSERT_EQ(rc_gmthrd_alloc_envblk("r1", "g1", &block), 0) << c.name;
        // The map holds copies, so the block can be released before the checks.
        auto vars = mox_vars(block);
        rc_gmthrd_free_envblk(block);
        // Must come before the lookups below: operator[] inserts an empty entry for a missing
        // name, which would change the size and make a missing variable look like an empty one.
        EXPECT_EQ(vars.size(), 16u) << c.name;
        for (const auto& [k, v] : c.want) EXPECT_EQ(vars[k], v) << c.name << " " << k;
        // g1 names no policy, so its server list follows the server priorities. s-a is first
        // there, and MOX_PRIORITY counts from 1 although the configured priority is 0.
        EXPECT_EQ(vars["MOX_SERVER"], "HOME");
        EXPECT_EQ(vars["MOX_PRIORITY"], "1");
        EXPECT_EQ(vars["MOX_RESOURCENAME"], "r1");
        EXPECT_EQ(vars["MOX_GROUPNAME"], "g1");
        EXPECT_EQ(vars["MOX_VERSION_MAJOR"], "4");
        EXPECT_EQ(vars["MOX_PATH"], kInst);
    }
    // The mode is a global and would otherwise stay at the value of the last case for the tests
    // that follow.
    rc_shutdown_mode = 0;

    // Scripts get the timing and the resource status as well.
    char* block = nullptr;
    // 18 variables are the 16 from above plus MOX_TIMING and MOX_RESOURCESTATUS.
    ASSERT_EQ(rc_gmthrd_alloc_envblk_rsc("r1", "g1", &block, 4, MOX_STATUS_OFFLINE_FAILURE), 0);
    auto vars = mox_vars(block);
    std::free(block);
    EXPECT_EQ(vars.size(), 18u);
    EXPECT_EQ(vars["MOX_TIMING"], "POSTSTOP");
    EXPECT_EQ(vars["MOX_RESOURCESTATUS"], "FAILURE");
    // The same timing number has another name here: 1 is START for the preaction, but PRESTART for
    // the scripts run by rc_gmthrd_execfile_rsc.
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
    // A non-null start value, so that the null checked below must have been written by the refused
    // call. g2's policy holds s-b only, and this server is s-a again.
    block = reinterpret_cast<char*>(1);
    EXPECT_EQ(rc_gmthrd_alloc_envblk("r2", "g2", &block), RC_ERROR_OTHER);
    EXPECT_EQ(block, nullptr);
}

TEST_F(Gmthrd, ScriptsAroundActivationAndDeactivation) {
    ASSERT_EQ(shmrm_setgrpenv("g1", 0x1), 0);
    const std::string out = kInst + "/scripts/g1/r1/env.out";
    // Relative path: scripts/<group>/<resource>/start.sh, with the script environment.
    EXPECT_EQ(rc_gmthrd_execfile_rsc("exec", "r1", "g1", 1, -1), 0);
    // Status -1 stands for no status yet: MOX_RESOURCESTATUS is still present, which keeps the
    // count at 18, but it is empty.
    auto vars = mox_vars_of_file(out);
    EXPECT_EQ(vars["MOX_TIMING"], "PRESTART");
    EXPECT_EQ(vars["MOX_RESOURCESTATUS"], "");
    EXPECT_EQ(vars.size(), 18u);
    // Without this the next check could read what the previous run left behind.
    std::filesystem::remove(out);
    // Takes its path from act/preaction instead of preact; both name start.sh in the same
    // directory, so the output lands in the same file.
    EXPECT_EQ(rc_gmthrd_execfile_preact("exec", "r1", "g1", 1, MOX_STATUS_ONLINE_FAILURE), 0);
    EXPECT_EQ(mox_vars_of_file(out)["MOX_TIMING"], "START");

    // The timings 1 to 4 pick preact, postact, predeact and postdeact of r1. The postact command
    // exits with 3, yet the caller gets RC_ERROR_ONLINE and not the script's own code.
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
    rctest::set_settings([](RcSettings& s) { s.waitpid_short = 1; });
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(rc_gmthrd_execfile_rsc("exec", "r1", "g1", 4, MOX_STATUS_OFFLINE), RC_ERROR_ONLINE);
    auto took = std::chrono::steady_clock::now() - t0;
    // The lower bound leaves 0.1 s of tolerance below the 5 s limit. The upper one stays well
    // under the script's 30 s, so passing it means the script was cut short and did not finish.
    EXPECT_GE(took, std::chrono::milliseconds(4900));
    EXPECT_LT(took, std::chrono::seconds(20));
}

// The thread functions are called directly on the test's thread, one row at a time, so their
// results and run times can be checked without a join.
TEST_F(Gmthrd, ResourceThreadsRunTheAgent) {
    ASSERT_EQ(shmrm_setgrpenv("g3", 0x1), 0);
    rctest::set_settings([](RcSettings& s) {
        s.waitpid_short = 1;
        s.rscto_opt = 0;
    });
    RC_OPERATE_RSCAREAS* table = nullptr;
    RC_OPERATE_RSCAREA* area = nullptr;
    // Builds the rows for the whole group and also points area at the row of the named resource.
    // That pointer lies inside the table, so only the table is freed at the end.
    ASSERT_EQ(rc_gmthrd_alloc_area("g3", &table, "r4", &area), 0);
    ASSERT_EQ(table->num, 4);
    // The table's order is the group's resource list; the cases find their rows by name.
    auto row = [&](const std::string& name) -> RC_OPERATE_RSCAREA* {
        for (int i = 0; i < table->num; ++i)
            if (name == table->areas[i].rscinfo->name) return &table->areas[i];
        // Marks the test as failed but goes on; returning the first row spares the callers a null
        // pointer.
        ADD_FAILURE() << "no row for " << name;
        return &table->areas[0];
    };
    EXPECT_EQ(area, row("r4"));
    EXPECT_STREQ(row("r3")->strtpath, "bin/agent.sh");
    EXPECT_EQ(row("r3")->strttmo, 9);
    // r4 configures an interval of 1 itself; r3 has none and falls back to the general setting.
    EXPECT_EQ(row("r4")->activl, 1);
    EXPECT_EQ(row("r3")->activl, rc_settings()->interval_rscact);
    RC_OPERATE_RSCAREAS* none = nullptr;
    // r1 belongs to g1. A resource that is not in the group fails the whole call, and no table is
    // left to free.
    EXPECT_EQ(rc_gmthrd_alloc_area("g3", &none, "r1", &area), RC_ERROR_OTHER);
    EXPECT_EQ(none, nullptr);

    struct Case {
        const char* name;
        const char* rsc;
        int result;
        int status;
        size_t runs;  // agent runs logged
    } cases[] = {
        {"agent exits 0", "r3", 0, MOX_STATUS_ONLINE, 1},
        {"failing agent, one retry", "r4", RC_ERROR_ONLINE, MOX_STATUS_ONLINE_FAILURE, 2},
        {"timed out, no-operation action", "r5", RC_ERROR_ONLINE, MOX_STATUS_ONLINE_FAILURE, 1},
        {"quoted name", "a'b$(touch $MOX_PATH.x)", 0, MOX_STATUS_ONLINE, 1},
    };
    for (const Case& c : cases) {
        // Cleared for each case so that the number of lines is that of this case's runs alone.
        std::filesystem::remove(kAgentLog);
        RC_OPERATE_RSCAREA* a = row(c.rsc);
        auto t0 = std::chrono::steady_clock::now();
        void* r = rc_gmthrd_strtrsc_thread(a);
        auto took = std::chrono::steady_clock::now() - t0;
        // The int result travels in the thread function's void pointer, so it is cast back through
        // intptr_t.
        EXPECT_EQ(static_cast<int>(reinterpret_cast<intptr_t>(r)), c.result) << c.name;
        int stat = 0;
        ASSERT_EQ(shmrm_getrscstat("g3", "exec", a->rscinfo->name, &stat), 0);
        EXPECT_EQ(stat, c.status) << c.name;
        // Starts at a value that is no server index, so the 0 below, the index of s-a, must have
        // been stored by the call.
        int sv = -9;
        ASSERT_EQ(shmrm_getrscsv("g3", "exec", a->rscinfo->name, &sv), 0);
        EXPECT_EQ(sv, 0) << c.name;  // this server, also after a failure
        auto runs = agent_runs();
        ASSERT_EQ(runs.size(), c.runs) << c.name;
        // The pid cannot be known beforehand, so it is taken from the line itself. For
        // "--active|r3|g3|START|4711" only the part up to the last bar is really compared.
        EXPECT_EQ(runs[0], "--active|" + std::string(a->rscinfo->name) + "|g3|START|" +
                               runs[0].substr(runs[0].rfind('|') + 1))
            << c.name;
        if (c.runs == 2) {
            // The first run, a pause of one second and the single retry: two runs at least about 1
            // s apart.
            EXPECT_GE(took, std::chrono::milliseconds(900)) << c.name;  // activl
        }
        if (std::string(c.rsc) == "r5") {
            // Killed at its time-out, not left running: SIGKILL takes effect when the
            // process is next scheduled, which a loaded machine may delay.
            EXPECT_GE(took, std::chrono::milliseconds(1900));
            const std::string agent = runs[0].substr(runs[0].rfind('|') + 1);
            EXPECT_TRUE(
                testwait::eventually([&] { return !alive(agent); }, std::chrono::seconds(10)));
            // Killing only the agent's shell would leave its background sleep running for 60 s, so
            // the pid that r5 stored is checked as well.
            std::string child = testfile::read_file(kInst + "/work/r5.child");
            ASSERT_FALSE(child.empty());
            const std::string grandchild = child.substr(0, child.find('\n'));
            EXPECT_TRUE(testwait::eventually([&] { return !alive(grandchild); },
                                             std::chrono::seconds(10)));  // the agent's own child
        }
    }
    // The resource name holds a command substitution that would create this file, as MOX_PATH is
    // kInst. Its absence shows that no shell expanded the name, while the log line above shows
    // that it reached the agent unchanged.
    EXPECT_FALSE(std::filesystem::exists(kInst + ".x"));

    std::filesystem::remove(kAgentLog);
    // With this word MOX_EVENT reads FAILOVER, which the logged line below confirms.
    ASSERT_EQ(shmrm_setgrpenv("g3", 0x10), 0);
    EXPECT_EQ(rc_gmthrd_stoprsc_thread(row("r3")), nullptr);
    int stat = 0;
    ASSERT_EQ(shmrm_getrscstat("g3", "exec", "r3", &stat), 0);
    EXPECT_EQ(stat, MOX_STATUS_OFFLINE);
    auto runs = agent_runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].substr(0, runs[0].rfind('|')), "--deactive|r3|g3|FAILOVER");
    rc_gmthrd_free_area(table);
}

// Begin and end times of each wave agent, in nanoseconds.
std::map<std::string, std::pair<long long, long long>> wave_times() {
    // A name with only one of its two lines keeps 0 for the other time.
    std::map<std::string, std::pair<long long, long long>> out;
    std::string text = testfile::read_file(kWaves);
    for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
        std::string line = text.substr(at, nl - at);
        size_t sp = line.rfind(' ');
        // In "B w1 1700" the last space is at index 4, so the name is the two characters from
        // index 2.
        std::string name = line.substr(2, sp - 2);
        long long t = std::stoll(line.substr(sp + 1));
        (line[0] == 'B' ? out[name].first : out[name].second) = t;
    }
    return out;
}

TEST_F(Gmthrd, GroupStartAndStopInDependencyWaves) {
    // Does what a caller of the group thread does: registers a record for the group, stores the
    // environment word in the record and in shared memory, then runs the function in place. The
    // function removes the registration before it returns, so info is neither used nor freed here
    // afterwards.
    auto run = [](void* (*fn)(void*), const char* grp, int env) {
        THINFO* info = nullptr;
        EXPECT_EQ(rc_thinfo_new(&info), 0);
        std::snprintf(info->grpname, sizeof info->grpname, "%s", grp);
        info->grpenv = env;
        rc_thinfo_add(info);
        EXPECT_EQ(shmrm_setgrpenv(grp, env), 0);
        int r = static_cast<int>(reinterpret_cast<intptr_t>(fn(info)));
        EXPECT_EQ(rc_thinfo_get(grp), nullptr) << grp;  // registration released
        return r;
    };
    auto grpstat = [](const char* grp) {
        int s = 0;
        EXPECT_EQ(shmrm_getgrpstat(grp, &s), 0);
        return s;
    };
    std::filesystem::remove(kWaves);
    // g4: w1 <- w2 <- w3, and w4 on its own (listed w3, w2, w1, w4).
    ASSERT_EQ(run(rc_gmthrd_strtgrp_thread, "g4", 0x1), 0);
    EXPECT_EQ(grpstat("g4"), MOX_STATUS_ONLINE);
    auto t = wave_times();
    // Asserted first, because looking up a missing name below would insert zeros and compare
    // those.
    ASSERT_EQ(t.size(), 4u);
    // Two spans overlap when each begins before the other ends, hence the pair of checks.
    EXPECT_LT(t["w1"].first, t["w4"].second);  // w1 and w4 overlap: one wave
    EXPECT_LT(t["w4"].first, t["w1"].second);
    // w2 depends on w1 only, but a wave starts once the whole one before it has ended, so it has
    // to wait for w4 too.
    EXPECT_GT(t["w2"].first, std::max(t["w1"].second, t["w4"].second));  // wave joined
    EXPECT_GT(t["w3"].first, t["w2"].second);
    for (const char* r : {"w1", "w2", "w3", "w4"}) {
        int stat = 0;
        ASSERT_EQ(shmrm_getrscstat("g4", "exec", r, &stat), 0);
        EXPECT_EQ(stat, MOX_STATUS_ONLINE) << r;
    }

    // The stop in reverse: w3 and w4 first, then w2, then w1.
    std::filesystem::remove(kWaves);
    ASSERT_EQ(run(rc_gmthrd_stopgrp_thread, "g4", 0x10), 0);
    EXPECT_EQ(grpstat("g4"), MOX_STATUS_OFFLINE);
    t = wave_times();
    ASSERT_EQ(t.size(), 4u);
    EXPECT_LT(t["w3"].first, t["w4"].second);
    EXPECT_LT(t["w4"].first, t["w3"].second);
    // w4 has no tie to w2, yet it belongs to the first stop wave, and w2 waits for that wave as a
    // whole.
    EXPECT_GT(t["w2"].first, std::max(t["w3"].second, t["w4"].second));
    EXPECT_GT(t["w1"].first, t["w2"].second);

    // A cycle ends without hanging; nothing of it runs.
    std::filesystem::remove(kAgentLog);
    // c1 and c2 each wait for the other, so neither can ever be in a first wave. The start has to
    // notice that nothing can run and give up.
    EXPECT_EQ(run(rc_gmthrd_strtgrp_thread, "g5", 0x1), RC_ERROR_ONLINE);
    EXPECT_EQ(grpstat("g5"), MOX_STATUS_OFFLINE);
    EXPECT_TRUE(agent_runs().empty());

    // While the server stops, a whole-group start is cancelled at once.
    rc_srv_end = 1;
    // g4 was started without trouble above, so the different result comes from rc_srv_end alone.
    // The group was offline after the stop and has to stay so.
    EXPECT_EQ(run(rc_gmthrd_strtgrp_thread, "g4", 0x1), 0x8000017);
    // A global as well: left set, it would cancel every later whole-group start in this process.
    rc_srv_end = 0;
    EXPECT_EQ(grpstat("g4"), MOX_STATUS_OFFLINE);
}

}  // namespace
