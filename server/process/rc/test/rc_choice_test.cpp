// Autonomic and site choices, the autonomic list, the previous-server list and the survive
// decision against a sandbox world of four servers (this one is sb) whose peers never answer:
// node states come from a real node-manager segment, group states from the resource-
// management segment, server groups from the configuration.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "gmint.h"
#include "gmint_api.h"
#include "rc.h"
#include "rc_side.h"
#include "rc_testworld.h"
#include "shmnm.h"
#include "shmrm.h"
#include "testfile.h"
#include "testtree.h"
#include "testwait.h"

namespace {

#define POL(s, n) "<policy name=\"" s "\"><order>" n "</order></policy>"
#define ALL4 POL("sa", "0") POL("sb", "1") POL("sc", "2") POL("sd", "3")
#define GRP(name, fo, excl, body)                                                 \
    "<group name=\"" name "\"><type>failover</type><start>1</start><failover>" fo \
    "</failover>"                                                                 \
    "<exclusive>" excl "</exclusive><failback>0</failback>" ALL4 body "</group>"
#define FT(name, prio) "<" name "><priority>" prio "</priority></" name ">"
#define SVG(name, n) \
    "<svgpolicy name=\"" name "\"><order>" n "</order><svgname>" name "</svgname></svgpolicy>"

const char* kConf =
    "<root><cluster><name>c1</name><event><method>0</method></event></cluster>"
    "<server name=\"sa\"><priority>0</priority><survive>1</survive>"
    "<device id=\"0\"><type>lan</type><info>127.0.0.1/8</info></device></server>"
    "<server name=\"sb\"><priority>1</priority></server>"
    // Nothing routes 198.18.200.1 inside the sandbox; device 300 is no ping target.
    "<server name=\"sc\"><priority>2</priority>"
    "<device id=\"300\"><type>x</type><info>127.0.0.1</info></device>"
    "<device id=\"500\"><type>lan</type><info>198.18.200.1/24</info></device></server>"
    "<server name=\"sd\"><priority>3</priority></server>"
    "<servergroup name=\"east\">" POL("sa", "0") POL("sb", "1") "</servergroup>"
    "<servergroup name=\"west\">" POL("sc", "0") POL("sd", "1") "</servergroup>"
    // Fewest active groups decides; forcefo and srvgrp failover read back.
    GRP("ga", "100", "0",
        "<autonomic><functypelist>monstat,grpstat</functypelist><functype>" FT("monstat", "1")
            FT("grpstat", "0") "</functype><forcefo><use>1</use></forcefo></autonomic>")
    // Priorities outside the slots: no function at all.
    GRP("gb", "100", "0",
        "<autonomic><functypelist>grpstat,monstat</functypelist><functype>" FT("grpstat", "-1")
            FT("monstat", "5") "</functype></autonomic>")
    // srvgrp listed without its use flag, then grpstat; black list without a target.
    GRP("gc", "100", "0",
        "<autonomic><functypelist>srvgrp,grpstat,blacklist</functypelist><functype>"
        "<srvgrp><priority>0</priority><use>0</use><failover>0</failover></srvgrp>" FT(
            "grpstat", "1") FT("blacklist", "2") "</functype></autonomic>")
    // A high-exclusive and a normal-exclusive autonomic group (grpstat only); gh checks a
    // server before an operation acts.
    GRP("gh", "100", "2",
        "<autonomic><precheck>1</precheck><functypelist>grpstat</functypelist><functype>" FT(
            "grpstat", "0") "</functype></autonomic>")
    GRP("gn", "100", "1",
        "<autonomic><functypelist>grpstat</functypelist><functype>" FT("grpstat", "0")
            "</functype></autonomic>")
    // Server group check first: stays in the current server's site, else all come back.
    GRP("gs", "100", "2",
        "<autonomic><functypelist>srvgrp</functypelist><functype>"
        "<srvgrp><priority>0</priority><use>1</use></srvgrp></functype></autonomic>" SVG("east", "0")
            SVG("west", "1"))
    GRP("g200", "200", "1", SVG("east", "0") SVG("west", "1"))
    GRP("g201", "201", "0", SVG("east", "0") SVG("west", "1"))
    GRP("gp", "1", "0", "")
    // Busy groups: a cluster-type group is never counted.
    "<group name=\"gk\"><type>cluster</type><start>1</start><failover>1</failover>"
    "<exclusive>0</exclusive><failback>0</failback>" ALL4 "</group>"
    // The group check compares gr's current server with its resource's.
    "<group name=\"gr\"><type>failover</type><start>0</start><failover>1</failover>"
    "<exclusive>0</exclusive><failback>0</failback>" ALL4 "<resource name=\"exec@rr\"/></group>"
    // Compared after gr: its resource's server id names nobody, which is traced and passed,
    // so the line shows a comparison that found gr in agreement.
    "<group name=\"gz\"><type>failover</type><start>0</start><failover>1</failover>"
    "<exclusive>0</exclusive><failback>0</failback>" ALL4 "<resource name=\"exec@rz\"/></group>"
    "<resource><types name=\"exec\"/><exec name=\"rr\"/><exec name=\"rz\"/></resource>"
    "<rc><checkgroup><interval>1</interval><alert><threshold>2</threshold></alert></checkgroup>"
    "</rc></root>\n";

const char* kGroups[] = {"ga",   "gb",   "gc", "gh", "gn", "gs",
                         "g200", "g201", "gp", "gk", "gr", "gz"};

class Choice : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        testtree::install_policies(rctest::kInst);
        rctest::make_world(kConf, 4, 12);
        g_envblk_ex.maxnode = 4;
        std::snprintf(rc_localsrvname, sizeof rc_localsrvname, "sb");
        ASSERT_EQ(shmnm_create(), 0);
        ASSERT_EQ(shmnm_attach(), 0);
        const char* servers[] = {"sa", "sb", "sc", "sd"};
        for (int i = 0; i < 4; ++i) ASSERT_EQ(shmnm_addnode(servers[i], i), 0);
        ASSERT_EQ(rc_make_autonomiclist(), 0);
        sink = rctest::open_trace();
    }
    static void TearDownTestSuite() {
        rctest::close_trace(sink);
        rc_free_autonomiclist();
        rc_free_grpprevsrvlist();
        shmnm_detach();
        shmnm_delete();
        rctest::end_world();
    }
    void SetUp() override {
        for (const char* s : {"sa", "sb", "sc", "sd"}) shmnm_setnodestat(s, 1);
        for (const char* g : kGroups) {
            shmrm_setgrpsv(g, "");
            shmrm_setgrpstat(g, MOX_STATUS_OFFLINE);
            shmrm_setgrpflag(g, -1);
        }
    }
    static inline testlogsink::LogSink* sink = nullptr;
    static RcGrpInfo info(const char* grp) {
        RcGrpInfo g;
        EXPECT_EQ(rc_grp_info_read(grp, &g), 0);
        return g;
    }
};

TEST_F(Choice, AutonomicListTakesTheConfiguredSequences) {
    ASSERT_NE(g_autonomiclist, nullptr);
    EXPECT_EQ(g_autonomiclist->grpnum, 6);  // the groups with attribute 100, in order
    EXPECT_EQ(rc_anm_entry("gp"), nullptr);
    EXPECT_EQ(rc_anm_entry("g200"), nullptr);

    const AUTONOMIC_FUNC* a = rc_anm_entry("ga");
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(a->funcnum, 2);
    EXPECT_EQ(a->funclist[0].func, &rc_gmint_check_grpstat);
    EXPECT_EQ(a->funclist[1].func, &rc_gmint_check_monstat);
    EXPECT_EQ(a->forcefo, 1);
    EXPECT_EQ(a->srvgrpfo, 1);

    const AUTONOMIC_FUNC* b = rc_anm_entry("gb");
    ASSERT_NE(b, nullptr);  // kept in the list without functions
    EXPECT_EQ(b->funcnum, 0);

    const AUTONOMIC_FUNC* c = rc_anm_entry("gc");
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(c->funcnum, 3);
    EXPECT_EQ(c->funclist[0].func, nullptr);  // srvgrp without its use flag
    EXPECT_EQ(c->funclist[1].func, &rc_gmint_check_grpstat);
    EXPECT_EQ(c->funclist[2].func, &rc_gmint_check_blacklist);
    EXPECT_EQ(c->blacklist_use, 0);  // no black-list target configured
    EXPECT_EQ(c->srvgrpfo, 0);
}

// Start choice over the fewest active groups; moves count twice, cluster groups not at all.
TEST_F(Choice, AutonomicStartChoiceByActiveGroups) {
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, const char*>> current;  // group, server
        std::vector<std::pair<const char*, int>> flags;            // group, destination id
        std::vector<const char*> down;
        int want;
        const char* dest;
    } cases[] = {
        {"all idle: first in policy", {}, {}, {}, 0, "sa"},
        {"busy first server", {{"gb", "sa"}}, {}, {}, 0, "sb"},
        {"cluster groups do not count", {{"gk", "sa"}}, {}, {}, 0, "sa"},
        {"a move counts at its destination",
         {{"gb", "sa"}, {"gc", "sc"}},
         {{"gc", 1}},
         {},
         0,
         "sd"},
        {"offline servers are not candidates", {{"gb", "sa"}}, {}, {"sb"}, 0, "sc"},
        {"nobody alive", {}, {}, {"sa", "sb", "sc", "sd"}, 0x8000045, ""},
    };
    for (const Case& k : cases) {
        SetUp();
        for (auto [g, s] : k.current) shmrm_setgrpsv(g, s);
        for (auto [g, f] : k.flags) shmrm_setgrpflag(g, f);
        for (const char* s : k.down) shmnm_setnodestat(s, 2);
        RcGrpInfo g = info("ga");
        char dest[256] = "";
        EXPECT_EQ(rc_gmint_getstrtnode_anm("ga", &g, 4, dest), k.want) << k.name;
        EXPECT_STREQ(dest, k.dest) << k.name;
    }
    // A group whose sequence is empty is not handed to the plain choice.
    RcGrpInfo g = info("gb");
    char dest[256] = "";
    EXPECT_EQ(rc_gmint_getstrtnode_anm("gb", &g, 4, dest), 0x8000045);
}

TEST_F(Choice, AutonomicMoveAndFailoverSkipThisServer) {
    // Move: the next candidate after this server in policy order, else from the start.
    RcGrpInfo g = info("ga");
    char dest[256] = "";
    ASSERT_EQ(rc_gmint_getmvnode_anm("ga", &g, 4, dest), 0);
    EXPECT_STREQ(dest, "sc");
    shmrm_setgrpsv("gb", "sc");
    shmrm_setgrpsv("gc", "sd");
    ASSERT_EQ(rc_gmint_getmvnode_anm("ga", &g, 4, dest), 0);
    EXPECT_STREQ(dest, "sa");
    // The plain entry hands an autonomic group to its choice.
    shmrm_setgrpsv("gb", "");
    shmrm_setgrpsv("gc", "");
    char plain[256] = "";
    ASSERT_EQ(rc_gmint_getmvnode("ga", plain, nullptr), 0);
    EXPECT_STREQ(plain, "sc");
}

TEST_F(Choice, ExclusionIsARuleWhenHighAndAPreferenceWhenNormal) {
    // Only sc is alive and already runs a group of the same kind (gs high, g200 normal):
    // the high-exclusive group finds nobody, the normal one takes sc all the same.
    for (const char* s : {"sa", "sb", "sd"}) shmnm_setnodestat(s, 2);
    shmrm_setgrpsv("gs", "sc");
    shmrm_setgrpsv("g200", "sc");
    shmrm_setgrpsv("gh", "sa");
    shmrm_setgrpsv("gn", "sa");
    RcGrpInfo h = info("gh");
    RcGrpInfo n = info("gn");
    char dest[256] = "";
    EXPECT_EQ(rc_gmint_getstrtnode_anm("gh", &h, 4, dest), 0x8000045);
    EXPECT_EQ(rc_gmint_getstrtnode_anm("gn", &n, 4, dest), 0);
    EXPECT_STREQ(dest, "sc");
}

TEST_F(Choice, ServerGroupCheckKeepsTheSourceSite) {
    RcGrpInfo g = info("gs");
    char dest[256] = "";
    shmrm_setgrpsv("gs", "sd");  // running in west
    ASSERT_EQ(rc_gmint_getstrtnode_anm("gs", &g, 4, dest), 0);
    EXPECT_STREQ(dest, "sc");
    shmnm_setnodestat("sc", 2);
    shmnm_setnodestat("sd", 2);  // nobody left in west: every candidate comes back
    ASSERT_EQ(rc_gmint_getstrtnode_anm("gs", &g, 4, dest), 0);
    EXPECT_STREQ(dest, "sa");
}

TEST_F(Choice, SiteStartChoiceAfterALoss) {
    struct Case {
        const char* name;
        const char* grp;
        const char* prev;
        std::vector<const char*> down;
        int want;
        const char* dest;
    } cases[] = {
        {"stays in the previous server's site", "g200", "sc", {"sc"}, 0, "sd"},
        {"site lost, 200 leaves it", "g200", "sc", {"sc", "sd"}, 0, "sa"},
        {"site lost, 201 stops", "g201", "sc", {"sc", "sd"}, RC_ERROR_DEST, ""},
        {"previous server unknown: here", "g200", "???", {}, 0, "sb"},
        {"no previous server: here", "g201", "", {}, 0, "sb"},
        {"group without sites: here", "gp", "sc", {"sc"}, 0, "sb"},
    };
    for (const Case& k : cases) {
        SetUp();
        shmrm_setgrpsv(k.grp, k.prev);
        for (const char* s : k.down) shmnm_setnodestat(s, 2);
        RcGrpInfo g = info(k.grp);
        char dest[256] = "";
        EXPECT_EQ(rc_gmint_getstrtnode_site(k.grp, &g, 4, std::strcmp(k.grp, "g201") == 0, dest),
                  k.want)
            << k.name;
        EXPECT_STREQ(dest, k.dest) << k.name;
    }
}

// The check an operation runs before it starts or moves a group onto one server: a refusal
// raises event 66 with its reason.
TEST_F(Choice, AutonomicCheckOfOneServer) {
    struct Case {
        const char* name;
        const char* grp;
        const char* srv;
        int skipattr, skipchk;
        std::vector<const char*> down;
        int want;
        int foattr;          // -1: left untouched
        const char* reason;  // of event 66; null: no event
    } cases[] = {
        {"not an autonomic group", "gp", "sa", 0, 0, {}, 0, 1, nullptr},
        {"pre-check off", "ga", "sa", 0, 0, {}, 0, 100, nullptr},
        {"pre-check on, server fits", "gh", "sc", 0, 0, {}, 0, 100, nullptr},
        {"pre-check on, server down",
         "gh",
         "sc",
         0,
         0,
         {"sc"},
         0x8000045,
         100,
         "there is no server can start group"},
        {"checks forced, attribute skipped",
         "ga",
         "sd",
         1,
         1,
         {"sd"},
         0x8000045,
         -1,
         "there is no server can start group"},
        {"group outside the autonomic list",
         "gp",
         "sa",
         1,
         1,
         {},
         RC_ERROR_NAME,
         -1,
         "internal error occurred"},
    };
    for (const Case& k : cases) {
        SetUp();
        sink->clear();
        for (const char* s : k.down) shmnm_setnodestat(s, 2);
        int fo = -1;
        EXPECT_EQ(rc_gmint_checkgrp_anm(k.grp, k.srv, k.skipattr, k.skipchk, &fo), k.want)
            << k.name;
        EXPECT_EQ(fo, k.foattr) << k.name;
        if (k.reason != nullptr)
            EXPECT_TRUE(sink->wait_line(std::string("Server ") + k.srv +
                                        " is not a suitable server for group " + k.grp + " (" +
                                        k.reason + ")"))
                << k.name;
        else
            EXPECT_EQ(sink->count("is not a suitable server"), 0) << k.name;
    }
}

// This server (sb, east) may take a group only from a server of its own site.
TEST_F(Choice, SiteCheckOfTheCurrentServer) {
    struct Case {
        const char* grp;
        const char* cur;
        int want;
    } cases[] = {
        {"g201", "sa", 0},              // same site
        {"g201", "sd", RC_ERROR_DEST},  // west
        {"g200", "sc", RC_ERROR_DEST},
        {"g201", "elsewhere", 0},  // in no site of the group
        {"gp", "sd", 0},           // the group has no sites
    };
    for (const Case& k : cases)
        EXPECT_EQ(rc_gmint_checkgrp_site(k.grp, k.cur), k.want) << k.grp << " from " << k.cur;
}

TEST_F(Choice, PreviousServerList) {
    char prev[256] = "x";
    rc_free_grpprevsrvlist();
    EXPECT_EQ(rc_get_grpprevsrv("ga", prev), 0);  // before the first map: nothing known
    EXPECT_STREQ(prev, "");
    EXPECT_EQ(rc_set_grpprevsrv("ga", "sa"), 0);
    shmrm_setgrpsv("ga", "sc");
    ASSERT_EQ(rc_make_grpprevsrvlist(), 0);
    ASSERT_EQ(rc_get_grpprevsrv("ga", prev), 0);
    EXPECT_STREQ(prev, "sc");
    EXPECT_EQ(rc_note_grpprevsrv("ga", "???"), 0);  // markers are not recorded
    EXPECT_EQ(rc_note_grpprevsrv("ga", "..."), 0);
    ASSERT_EQ(rc_get_grpprevsrv("ga", prev), 0);
    EXPECT_STREQ(prev, "sc");
    EXPECT_EQ(rc_note_grpprevsrv("ga", "sd"), 0);
    ASSERT_EQ(rc_get_grpprevsrv("ga", prev), 0);
    EXPECT_STREQ(prev, "sd");
    // Built while the cluster does not know where a group runs: no previous server.
    shmrm_setgrpsv("gb", "???");
    ASSERT_EQ(rc_make_grpprevsrvlist(), 0);
    ASSERT_EQ(rc_get_grpprevsrv("gb", prev), 0);
    EXPECT_STREQ(prev, "");
    EXPECT_EQ(rc_set_grpprevsrv("added-later", "sa"), RC_ERROR_OTHER);
    EXPECT_EQ(rc_get_grpprevsrv("added-later", prev), RC_ERROR_OTHER);
    EXPECT_STREQ(prev, "");
}

TEST_F(Choice, SurvivingServerIsTheOnlyOneMarked) {
    int ok = 7;
    ASSERT_EQ(rc_is_able_to_survive(&ok), 0);
    EXPECT_EQ(ok, 0);  // sa is marked, not this server
    std::snprintf(rc_localsrvname, sizeof rc_localsrvname, "sa");
    shmnm_setnodestat("sb", 2);  // down servers make no difference
    ASSERT_EQ(rc_is_able_to_survive(&ok), 0);
    EXPECT_EQ(ok, 1);
    std::snprintf(rc_localsrvname, sizeof rc_localsrvname, "sb");
}

TEST_F(Choice, CurrentServerRepairTakesGroupsActiveHere) {
    for (const char* s : {"sa", "sc", "sd"}) shmnm_setnodestat(s, 2);
    struct Case {
        const char* grp;
        int stat;
        const char* want;
    } cases[] = {{"gp", MOX_STATUS_ONLINE, "sb"},
                 {"ga", MOX_STATUS_ONLINE_PENDING, "sb"},
                 {"gb", MOX_STATUS_OFFLINE_PENDING, "sc"},
                 {"gc", MOX_STATUS_ERROR, "sc"},
                 {"gh", MOX_STATUS_OFFLINE, "sc"}};
    for (const Case& k : cases) {
        shmrm_setgrpstat(k.grp, k.stat);
        shmrm_setgrpsv(k.grp, "sc");
    }
    ASSERT_EQ(rc_gmint_checkgrp_csv(), 0);
    for (const Case& k : cases) {
        char cur[256] = "";
        ASSERT_EQ(shmrm_getgrpsv(k.grp, cur), 0);
        EXPECT_STREQ(cur, k.want) << k.grp;
    }
}

// The group check thread: after a comparison in agreement, a group whose resource names
// another server differs at every check; the alert (503) follows the second difference and
// is not repeated within the alert interval (default one day).
TEST_F(Choice, DifferingCurrentServerAlertsOnce) {
    for (const char* s : {"sa", "sc", "sd"}) shmnm_setnodestat(s, 2);
    ASSERT_EQ(shmrm_setgrpsv("gr", "sb"), 0);
    ASSERT_EQ(shmrm_setrscsv("gr", "exec", "rr", 1), 0);
    ASSERT_EQ(shmrm_setgrpsv("gz", "sb"), 0);
    ASSERT_EQ(shmrm_setrscsv("gz", "exec", "rz", 7), 0);
    sink->clear();
    rc_main_end = 0;
    std::thread check([] { rc_sub(nullptr); });
    EXPECT_TRUE(sink->wait_line("rc_gmint_chgsrvname(7) failed"));
    ASSERT_EQ(shmrm_setrscsv("gr", "exec", "rr", 2), 0);
    EXPECT_TRUE(sink->wait_event(503));
    EXPECT_TRUE(sink->wait_line("Servers do not agree on the current server of group gr."));
    EXPECT_TRUE(testwait::eventually(
        [] { return sink->count("gr is mismatched with rr, own:sb, other:sc") >= 6; },
        std::chrono::seconds(30)));
    rc_main_end = 1;
    check.join();
    rc_main_end = 0;
    // One raise reaches each of its destinations (syslog and alert) once.
    EXPECT_EQ(sink->count("<event: 503>"), 1);
    shmrm_setrscsv("gr", "exec", "rr", -1);
    shmrm_setrscsv("gz", "exec", "rz", -1);
}

TEST_F(Choice, PingWaitEndsWhenNoAddressAnswers) {
    const std::string ping = rctest::kInst + "/bin/moxping";
    EXPECT_EQ(rc_gmint_checksrv_byping("sc", 0), RC_ERROR_OTHER);  // no ping program yet
    const char* build = std::getenv("MOX_BUILD_DIR");
    ASSERT_NE(build, nullptr);
    std::filesystem::create_directories(rctest::kInst + "/bin");
    std::filesystem::copy_file(std::string(build) + "/bin/moxping", ping,
                               std::filesystem::copy_options::overwrite_existing);
    EXPECT_EQ(rc_gmint_checksrv_byping("nosuch", 0), RC_ERROR_OTHER);
    EXPECT_EQ(rc_gmint_checksrv_byping("sb", 0), 0);  // no devices: nothing to wait for
    EXPECT_EQ(rc_gmint_checksrv_byping("sc", 0), 0);  // only the unreachable address counts
    // The loopback keeps answering: the limit ends the wait, as does this server's stop.
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(rc_gmint_checksrv_byping("sa", 1), RC_ERROR_OTHER);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
    rc_srv_end = 1;
    EXPECT_EQ(rc_gmint_checksrv_byping("sa", 0), RC_ERROR_OTHER);
    rc_srv_end = 0;
}

TEST_F(Choice, EmptyingADirectoryNeverFollowsLinks) {
    namespace fs = std::filesystem;
    const std::string dir = rctest::kInst + "/work/empty-me";
    const std::string outside = rctest::kInst + "/work/outside";
    fs::create_directories(dir + "/sub/deeper");
    fs::create_directories(outside);
    testfile::write_file(dir + "/a", "x");
    testfile::write_file(dir + "/sub/deeper/b", "x");
    testfile::write_file(outside + "/keep", "x");
    fs::create_directory_symlink(outside, dir + "/link");
    ASSERT_EQ(rc_gmint_emptydir(dir.c_str()), 0);
    EXPECT_TRUE(fs::is_directory(dir));
    EXPECT_TRUE(fs::is_empty(dir));
    EXPECT_TRUE(fs::exists(outside + "/keep"));
    EXPECT_EQ(rc_gmint_emptydir((outside + "/keep").c_str()), RC_ERROR_PARAM);
    EXPECT_EQ(rc_gmint_emptydir((dir + "/none").c_str()), RC_ERROR_PARAM);
    EXPECT_TRUE(fs::exists(outside + "/keep"));
}

}  // namespace
