// Group operations, target choice, exclusion checks and final actions against a sandbox
// world of four servers (this one is sb) whose peers never answer: node states come from
// a real node-manager segment, group states from the resource-management segment.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "api.h"
#include "gmint.h"
#include "gmthrd.h"
#include "moxreg.h"
#include "rc.h"
#include "rc_testworld.h"
#include "rc_util.h"
#include "shmnm.h"
#include "shmrm.h"
#include "testfile.h"

namespace {

using rctest::kInst;

const std::string kAgentLog = kInst + "/work/agent.log";

#define GRP(name, excl, policy, rscs)                                \
    "<group name=\"" name                                            \
    "\"><type>failover</type><start>1</start><failover>1</failover>" \
    "<exclusive>" excl "</exclusive><failback>0</failback>" policy rscs "</group>"
#define POL(s, n) "<policy name=\"" s "\"><order>" n "</order></policy>"
#define ALL3 POL("sa", "0") POL("sb", "1") POL("sc", "2")
#define TIMES "<act><timeout>9</timeout></act><deact><timeout>9</timeout></deact>"

const char* kConf =
    "<root><cluster><name>c1</name></cluster>"
    "<server name=\"sa\"><priority>0</priority></server>"
    "<server name=\"sb\"><priority>1</priority></server>"
    "<server name=\"sc\"><priority>2</priority></server>"
    "<server name=\"sd\"><priority>3</priority></server>"  //
    GRP("gm", "0", ALL3, "")                               //
    GRP("gq", "0", POL("sa", "0") POL("sc", "1"), "")      //
    GRP("gx", "2", ALL3, "")                               //
    GRP("gy", "2", ALL3, "")                               //
    GRP("gn", "1", ALL3, "")                               //
    GRP("gd", "0", ALL3,
        "<depend><act><depend name=\"gm\"/><depend name=\"gq\"><sameserver>1</sameserver>"
        "</depend><timeout>0</timeout></act></depend>")  //
    GRP("gw", "0", ALL3,
        "<depend><act><depend name=\"gm\"/><timeout>60</timeout><cancelaction>0</cancelaction>"
        "</act><deact><depend name=\"gm\"/><timeout>0</timeout></deact></depend>")  //
    GRP("gf", "0", ALL3,
        "<resource name=\"exec@f1\"/><resource name=\"exec@f2\"/><resource name=\"exec@f3\"/>")
    "<resource><types name=\"exec\"/>"
    "<exec name=\"f1\">" TIMES "</exec>"
    "<exec name=\"f2\"><act><timeout>9</timeout><action>1</action><fo>0</fo></act>"
    "<deact><timeout>9</timeout></deact></exec>"
    "<exec name=\"f3\"><act><timeout>9</timeout><action>2</action><fo>0</fo>"
    "<preaction><use>1</use><path>preact.sh</path></preaction></act>"
    "<deact><timeout>9</timeout></deact></exec>"
    "</resource></root>\n";

class Gmops : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        rctest::make_world(kConf, 4);
        std::snprintf(g_envblk_ex.moxinstpath, sizeof g_envblk_ex.moxinstpath, "%s", kInst.c_str());
        g_envblk_ex.maxnode = 4;
        rc_tckconf = static_cast<int>(sysconf(_SC_CLK_TCK));
        std::snprintf(rc_localsrvname, sizeof rc_localsrvname, "sb");
        ASSERT_EQ(shmnm_create(), 0);
        ASSERT_EQ(shmnm_attach(), 0);
        const char* servers[] = {"sa", "sb", "sc", "sd"};
        for (int i = 0; i < 4; ++i) ASSERT_EQ(shmnm_addnode(servers[i], i), 0);
        testfile::write_file(
            kInst + "/etc/policy/exec.pol",
            "<root><exec><path>bin/agent.sh</path></exec>"
            "<resource><exec><dependtype>disk</dependtype></exec></resource></root>\n");
        ASSERT_EQ(xmllib_load_policy("exec"), 0);
        const char* src = std::getenv("MOX_SOURCE_DIR");
        ASSERT_NE(src, nullptr);
        std::filesystem::copy_file(std::string(src) + "/etc/policy/reg.pol",
                                   kInst + "/etc/policy/reg.pol",
                                   std::filesystem::copy_options::overwrite_existing);
        ASSERT_EQ(xmllib_load_policy("reg"), 0);
        ASSERT_EQ(reg_init("rc"), 0);
        // f2 and f3 fail to activate; every run is logged.
        testfile::write_file(kInst + "/bin/agent.sh",
                             "#!/bin/sh\necho \"$1 $3\" >> " + kAgentLog +
                                 "\ncase \"$1$3\" in --activef[23]) exit 1;; esac\nexit 0\n",
                             0755);
        testfile::write_file(kInst + "/scripts/gf/f3/preact.sh",
                             "#!/bin/sh\necho \"preact $MOX_EVENT\" >> " + kAgentLog + "\n", 0755);
    }
    static void TearDownTestSuite() {
        shmnm_detach();
        shmnm_delete();
        rctest::end_world();
    }
    void SetUp() override {
        for (const char* s : {"sa", "sb", "sc", "sd"}) shmnm_setnodestat(s, 1);
        for (const char* g : {"gm", "gq", "gx", "gy", "gn", "gf", "gd", "gw"}) {
            shmrm_setgrpsv(g, "");
            shmrm_setgrpstat(g, MOX_STATUS_OFFLINE);
            shmrm_setgrpflag(g, -1);
        }
        std::filesystem::remove(kAgentLog);
    }
    // A final action may have started a stop no caller waits for: joined as the daemon's end
    // joins it, so that it neither runs into the next case nor outlives the world.
    void TearDown() override { rc_gmint_owned_join(); }
};

std::vector<std::string> agent_runs() {
    std::vector<std::string> out;
    std::string text = testfile::read_file(kAgentLog);
    for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
        out.push_back(text.substr(at, nl - at));
    return out;
}

TEST_F(Gmops, MoveDestinationByPolicyOrder) {
    struct Case {
        const char* name;
        const char* grp;
        const char* requested;
        std::vector<const char*> down;
        const char* skip;     // string block
        const char* high_on;  // server running the other high-exclusive group gy
        int want;
        const char* dest;
    } cases[] = {
        {"next after this server", "gm", "", {}, nullptr, nullptr, 0, "sc"},
        {"wraps to the start", "gm", "", {"sc"}, nullptr, nullptr, 0, "sa"},
        {"skip list", "gm", "", {}, "sc\0", nullptr, 0, "sa"},
        {"nobody left", "gm", "", {"sa", "sc"}, nullptr, nullptr, RC_ERROR_DEST, ""},
        {"this server not in the policy", "gq", "", {}, nullptr, nullptr, 0, "sa"},
        {"requested this server", "gm", "sb", {}, nullptr, nullptr, RC_ERROR_DEST, "sb"},
        {"requested outside the policy", "gm", "sd", {}, nullptr, nullptr, RC_ERROR_DEST, "sd"},
        {"requested and offline", "gm", "sc", {"sc"}, nullptr, nullptr, 0, "sc"},
        {"high exclusion skips", "gx", "", {}, nullptr, "sc", 0, "sa"},
        {"high exclusion refuses", "gx", "sc", {}, nullptr, "sc", RC_ERROR_DEST, "sc"},
    };
    for (const Case& c : cases) {
        SetUp();
        for (const char* s : c.down) shmnm_setnodestat(s, 2);
        if (c.high_on != nullptr) shmrm_setgrpsv("gy", c.high_on);
        char dest[256] = "";
        std::snprintf(dest, sizeof dest, "%s", c.requested);
        std::string skip =
            c.skip != nullptr ? std::string(c.skip, std::strlen(c.skip) + 1) + '\0' : std::string();
        EXPECT_EQ(rc_gmint_getmvnode(c.grp, dest, c.skip != nullptr ? skip.c_str() : nullptr),
                  c.want)
            << c.name;
        EXPECT_STREQ(dest, c.dest) << c.name;
    }
}

TEST_F(Gmops, FailoverChoiceStopsAtTheThresholdOrWithoutPeers) {
    char dest[256] = "x";
    // f2 has act/fo 0: no peer is asked.
    EXPECT_EQ(rc_gmint_getrscfonode("gf", "f2", dest), RC_ERROR_DEST);
    EXPECT_STREQ(dest, "");
    // f1 (threshold 1, count 0 here): the peers are asked, none answers.
    EXPECT_EQ(rc_gmint_getrscfonode("gf", "f1", dest), RC_ERROR_DEST);
    ASSERT_EQ(shmrm_setrscfocnt("gf", "exec", "f1", 1), 0);
    EXPECT_EQ(rc_gmint_getrscfonode("gf", "f1", dest), RC_ERROR_DEST);
    ASSERT_EQ(shmrm_setrscfocnt("gf", "exec", "f1", 0), 0);
    EXPECT_EQ(rc_gmint_getmonfonode("gf", nullptr, dest, 0), RC_ERROR_NAME);
}

TEST_F(Gmops, ExclusionCountsAndHighExclusiveCheck) {
    int lsize = 0;
    int fsize = 0;
    ASSERT_EQ(rc_gmint_querygrp_exc(nullptr, &lsize, nullptr, nullptr, &fsize), 0);
    EXPECT_EQ(lsize, 4 + 288 * 8);
    EXPECT_EQ(fsize, 4 * 4);
    // gn (normal) runs on sb and is reserved for sc; gy (high) runs on sd, outside its policy.
    shmrm_setgrpsv("gn", "sb");
    shmrm_setgrpflag("gn", 2);
    shmrm_setgrpsv("gy", "sd");
    std::vector<char> list(static_cast<size_t>(lsize));
    auto* l = reinterpret_cast<RC_QUERYGRPEXC*>(list.data());
    std::vector<int> en(4, 7), eh(4, 7);
    int short_size = lsize - 1;
    EXPECT_EQ(rc_gmint_querygrp_exc(l, &short_size, en.data(), eh.data(), &fsize), RC_ERROR_OTHER);
    ASSERT_EQ(rc_gmint_querygrp_exc(l, &lsize, en.data(), eh.data(), &fsize), 0);
    EXPECT_EQ(l->num, 8);
    std::string gn_srv = "missing";
    for (int i = 0; i < l->num; ++i)
        if (std::strcmp(rc_querygrpexc_entry(l, i)->grpname, "gn") == 0)
            gn_srv = rc_querygrpexc_entry(l, i)->srvname;
    EXPECT_EQ(gn_srv, "sb");
    EXPECT_EQ(en, (std::vector<int>{0, 1, 1, 0}));
    EXPECT_EQ(eh, (std::vector<int>{0, 0, 0, 0}));

    // After a server went down, a flag of a group whose server is down is cleared.
    shmrm_setgrpsv("gn", "sa");
    shmnm_setnodestat("sa", 2);
    ASSERT_EQ(rc_gmint_querygrp_exc_srvdown(nullptr, nullptr, en.data(), eh.data(), &fsize), 0);
    EXPECT_EQ(en, (std::vector<int>{1, 0, 0, 0}));
    int flag = 0;
    ASSERT_EQ(shmrm_getgrpflag("gn", &flag), 0);
    EXPECT_EQ(flag, -1);
    shmrm_setgrpsv("gn", "...");
    shmrm_setgrpflag("gn", 2);
    EXPECT_EQ(rc_gmint_querygrp_exc_srvdown(nullptr, nullptr, en.data(), eh.data(), &fsize),
              RC_ERROR_SHM);

    // High exclusion here: another high-exclusive group, or the group itself in error.
    EXPECT_EQ(rc_gmint_checkgrp_exc("gx"), 0);
    shmrm_setgrpstat("gy", MOX_STATUS_ERROR);
    EXPECT_EQ(rc_gmint_checkgrp_exc("gx"), RC_ERROR_OTHER);
    shmrm_setgrpstat("gy", MOX_STATUS_OFFLINE);
    shmrm_setgrpstat("gx", MOX_STATUS_ERROR);
    EXPECT_EQ(rc_gmint_checkgrp_exc("gx"), RC_ERROR_OTHER);
    EXPECT_EQ(rc_gmint_checkgrp_exc("gm"), 0);
    EXPECT_EQ(rc_gmint_checkgrp_exc("nosuch"), 0);
}

TEST_F(Gmops, ActivityOnThisServer) {
    for (bool hi : {false, true}) {
        SetUp();
        for (const char* s : {"sa", "sc", "sd"}) shmnm_setnodestat(s, 2);
        int grpstat = -1;
        char srv[256] = "x";
        auto check = hi ? rc_gmint_checkgrp_hi : rc_gmint_checkgrp_lo;
        ASSERT_EQ(check("gm", &grpstat, srv), 0);
        EXPECT_EQ(grpstat, 1);
        EXPECT_STREQ(srv, "");
        shmrm_setgrpstat("gm", MOX_STATUS_ERROR);
        ASSERT_EQ(check("gm", &grpstat, srv), 0);
        EXPECT_EQ(grpstat, 0);
        EXPECT_STREQ(srv, "sb");
    }
    int online = -1;
    ASSERT_EQ(rc_gmint_checkgrp_stat(&online), 0);
    EXPECT_EQ(online, 1);
    char* up = nullptr;
    ASSERT_EQ(rc_gmint_querysrv_up(&up), 0);
    EXPECT_STREQ(up, "sb");
    EXPECT_EQ(up[3], '\0');
    std::free(up);
}

// A registered record makes the group busy until `after` has passed.
class BusyFor {
  public:
    BusyFor(const char* grp, std::chrono::milliseconds after) {
        THINFO* info = nullptr;
        EXPECT_EQ(rc_thinfo_new(&info), 0);
        std::snprintf(info->grpname, sizeof info->grpname, "%s", grp);
        rc_thinfo_add(info);
        th_ = std::thread([grp, after] {
            std::this_thread::sleep_for(after);
            rc_thinfo_del(grp, 1);
        });
    }
    ~BusyFor() { th_.join(); }

  private:
    std::thread th_;
};

TEST_F(Gmops, BusyGroupsWaitOrAreRefused) {
    for (const char* s : {"sa", "sc", "sd"}) shmnm_setnodestat(s, 2);
    using namespace std::chrono;
    {
        // A start waits one second, then gives up.
        BusyFor busy("gm", milliseconds(3000));
        BusyFor busy_f("gf", milliseconds(3000));
        auto t0 = steady_clock::now();
        EXPECT_EQ(rc_gmint_strtgrpmine("gm", 1, 0, 0, nullptr, 1, 0), RC_ERROR_BUSY);
        EXPECT_GE(steady_clock::now() - t0, milliseconds(950));
        // Resource operations and moves are refused at once.
        EXPECT_EQ(rc_gmint_strtrscmine("gf", "f1", 0x1, 0, nullptr), RC_ERROR_BUSY);
        EXPECT_EQ(rc_gmint_stoprscmine("gf", "f1", 0x10, nullptr), RC_ERROR_BUSY);
        EXPECT_EQ(rc_gmint_movegrpmine("gm", 1, nullptr), RC_ERROR_BUSY);
    }
    {
        // A failover start waits out a worker that ends within the failover time-out.
        rctest::set_settings([](RcSettings& s) { s.fo_timeout = 30; });
        BusyFor busy("gm", milliseconds(1500));
        pthread_t th{};
        ASSERT_EQ(rc_gmint_strtgrpmine("gm", 2, 1, 0, &th, 1, 0), 0);
        EXPECT_EQ(rc_gmint_join(th), 0);
        int stat = 0;
        ASSERT_EQ(shmrm_getgrpstat("gm", &stat), 0);
        EXPECT_EQ(stat, MOX_STATUS_ONLINE);
        EXPECT_EQ(rc_gmint_strtgrpmine("gm", 1, 0, 0, nullptr, 1, 0), RC_ERROR_OTHER);  // online
    }
    {
        // In stop mode 1 a stop waits without limit, until the move's destination is gone.
        rc_shutdown_mode = 1;
        BusyFor busy("gm", milliseconds(4000));
        shmrm_setgrpflag("gm", 0);  // reserved for sa, which is down
        EXPECT_EQ(rc_gmint_stopgrpmine("gm", 0x10, nullptr), RC_ERROR_OTHER);
        shmnm_setnodestat("sa", 1);
        pthread_t th{};
        ASSERT_EQ(rc_gmint_stopgrpmine("gm", 0x10, &th), 0);  // after the worker ended
        EXPECT_EQ(rc_gmint_join(th), 0);
        rc_shutdown_mode = 0;
    }
    int stat = 0;
    ASSERT_EQ(shmrm_getgrpstat("gm", &stat), 0);
    EXPECT_EQ(stat, MOX_STATUS_OFFLINE);
}

// What no caller waits for, a kicked start behind a busy group or a stop started without a
// handle, has done its work once the end of the run has joined the group manager's threads.
TEST_F(Gmops, WorkersNoCallerWaitsForAreJoinedAtTheEnd) {
    for (const char* s : {"sa", "sc", "sd"}) shmnm_setnodestat(s, 2);
    rctest::set_settings([](RcSettings& s) { s.fo_timeout = 30; });
    {
        BusyFor busy("gm", std::chrono::milliseconds(1500));
        ASSERT_EQ(rc_gmint_strtgrpmine_kick("gm", 2, 1, 0), 0);
        rc_gmint_owned_join();
        int stat = 0;
        ASSERT_EQ(shmrm_getgrpstat("gm", &stat), 0);
        EXPECT_EQ(stat, MOX_STATUS_ONLINE);
    }
    ASSERT_EQ(rc_gmint_stopgrpmine("gm", 0x10, nullptr), 0);
    rc_gmint_owned_join();
    int stat = 0;
    ASSERT_EQ(shmrm_getgrpstat("gm", &stat), 0);
    EXPECT_EQ(stat, MOX_STATUS_OFFLINE);
    EXPECT_EQ(rc_thinfo_get("gm"), nullptr);
}

TEST_F(Gmops, FinalActionsAfterAFailedStart) {
    for (const char* s : {"sa", "sc", "sd"}) shmnm_setnodestat(s, 2);
    // f2 (code 1) and f3 (code 2) fail and no server can take the group: f2 does nothing
    // and hands on to f3, which stops the group.
    pthread_t th{};
    ASSERT_EQ(rc_gmint_strtgrpmine("gf", 1, 0, 1, &th, 1, 0), 0);
    EXPECT_EQ(rc_gmint_join(th), RC_ERROR_ONLINE);
    auto done = [] {
        int stat = 0;
        return shmrm_getgrpstat("gf", &stat) == 0 && stat == MOX_STATUS_OFFLINE &&
               rc_thinfo_get("gf") == nullptr;
    };
    for (int i = 0; i < 300 && !done(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(done());
    std::vector<std::string> runs = agent_runs();
    ASSERT_GE(runs.size(), 5u);
    EXPECT_EQ(std::count(runs.begin(), runs.end(), "preact START"), 1);
    EXPECT_EQ(runs.back(), "--deactive f1");
    EXPECT_EQ(rc_srv_end.load(), 0);

    // Other normal states are refused; a stopping server runs no final action.
    SetUp();
    EXPECT_EQ(rc_gmthrd_rscerract("gf", 3, 0, 0), RC_ERROR_OTHER);
    EXPECT_EQ(rc_gmthrd_reghalt(), 0);  // counting off
    rc_srv_end = 1;
    EXPECT_EQ(rc_gmthrd_rscerract("gf", 1, 0, 0), 0);  // a stopping server runs nothing
    rc_srv_end = 0;
    EXPECT_TRUE(agent_runs().empty());
}

int start_and_join(const char* grp) {
    pthread_t th{};
    int ret = rc_gmint_strtgrpmine(grp, 1, 0, 0, &th, 1, 0);
    return ret != 0 ? ret : rc_gmint_join(th);
}

int grpstat(const char* grp) {
    int stat = 0;
    EXPECT_EQ(shmrm_getgrpstat(grp, &stat), 0);
    return stat;
}

TEST_F(Gmops, DependencyWaits) {
    for (const char* s : {"sa", "sc", "sd"}) shmnm_setnodestat(s, 2);
    // Time-out 0: one poll; gm is online nowhere, so the start is abandoned at once.
    EXPECT_EQ(start_and_join("gd"), RC_ERROR_ONLINE);
    EXPECT_EQ(grpstat("gd"), MOX_STATUS_OFFLINE);
    // gq counts only on this server, which its policy does not hold: satisfied at once;
    // gm online here satisfies the other.
    shmrm_setgrpsv("gm", "sb");
    shmrm_setgrpstat("gm", MOX_STATUS_ONLINE);
    EXPECT_EQ(start_and_join("gd"), 0);
    EXPECT_EQ(grpstat("gd"), MOX_STATUS_ONLINE);

    // A cancel ends a long wait; with cancelaction 0 the start is abandoned.
    SetUp();
    for (const char* s : {"sa", "sc", "sd"}) shmnm_setnodestat(s, 2);
    EXPECT_EQ(rc_gmint_cancel_grpwait("gw", 0), 0);  // nothing waits: no effect
    pthread_t th{};
    ASSERT_EQ(rc_gmint_strtgrpmine("gw", 1, 0, 0, &th, 1, 0), 0);
    auto waiting = [] {
        std::lock_guard<std::mutex> lock(rc_grpint_grp_th_mutex);
        THINFO* p = rc_grpint_thinfo_head->next;
        for (; p != nullptr && std::strcmp(p->grpname, "gw") != 0; p = p->next) {
        }
        return p != nullptr && std::atomic_ref<int>(p->bdepwait).load() == 1;
    };
    for (int i = 0; i < 300 && !waiting(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(waiting());
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(rc_gmint_cancel_grpwait("gw", 0), 0);
    EXPECT_EQ(rc_gmint_join(th), RC_ERROR_ONLINE);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
    EXPECT_EQ(grpstat("gw"), MOX_STATUS_OFFLINE);

    // A stop waits only during a server stop: then gm online here holds it back.
    shmrm_setgrpsv("gw", "sb");
    shmrm_setgrpstat("gw", MOX_STATUS_ONLINE);
    shmrm_setgrpsv("gm", "sb");
    shmrm_setgrpstat("gm", MOX_STATUS_ONLINE);
    THINFO info{};
    EXPECT_EQ(rc_gmint_grpdepend_stopwait("gw", &info), 0);
    rc_all_end = 1;
    EXPECT_EQ(rc_gmint_grpdepend_stopwait("gw", &info), 0);  // toaction 1: goes on
    shmrm_setgrpstat("gm", MOX_STATUS_OFFLINE);
    EXPECT_EQ(rc_gmint_grpdepend_stopwait("gw", &info), 0);
    rc_all_end = 0;
    EXPECT_EQ(info.bdepwait, 0);
}

TEST_F(Gmops, TimeInformation) {
    for (const char* s : {"sa", "sc", "sd"}) shmnm_setnodestat(s, 2);
    ASSERT_EQ(start_and_join("gm"), 0);
    struct Reply {
        void* data = nullptr;
        int size = 0;
        ~Reply() { std::free(data); }
        int32_t num() const { return *static_cast<const int32_t*>(data); }
        const RC_TALKDAT_TIMEINFO_GRP_ENTRY& at(int i) const {
            return reinterpret_cast<const RC_TALKDAT_TIMEINFO_GRP_ENTRY*>(
                static_cast<const char*>(data) + 4)[i];
        }
    };
    {
        Reply r;
        ASSERT_EQ(rc_gmint_getevttime_grp(6, "gm", &r.data, &r.size), 0);
        ASSERT_EQ(r.num(), 2);
        EXPECT_EQ(r.size, 4 + 2 * 104);
        EXPECT_EQ(r.at(0).timetype, 1);
        EXPECT_EQ(r.at(1).timetype, 2);
        EXPECT_EQ(r.at(0).type, 1);
        EXPECT_STRNE(r.at(0).time, "");  // just started
    }
    {
        Reply r;  // never started or stopped here
        ASSERT_EQ(rc_gmint_getevttime_grp(6, "gq", &r.data, &r.size), 0);
        ASSERT_EQ(r.num(), 2);
        EXPECT_STREQ(r.at(0).time, "");
        EXPECT_STREQ(r.at(1).time, "");
    }
    {
        Reply r;
        ASSERT_EQ(rc_gmint_getevttime_grp(8, "gf", &r.data, &r.size), 0);
        ASSERT_EQ(r.num(), 8);
        std::vector<std::pair<int, std::string>> got;
        for (int i = 0; i < r.num(); ++i) got.emplace_back(r.at(i).timetype, r.at(i).name);
        EXPECT_EQ(got, (std::vector<std::pair<int, std::string>>{{1, "gf"},
                                                                 {2, "gf"},
                                                                 {3, "f1"},
                                                                 {4, "f1"},
                                                                 {3, "f2"},
                                                                 {4, "f2"},
                                                                 {3, "f3"},
                                                                 {4, "f3"}}));
    }
    Reply r;
    EXPECT_EQ(rc_gmint_getevttime_grp(5, "gm", &r.data, &r.size), RC_ERROR_PARAM);
    EXPECT_EQ(rc_gmint_getevttime_mon(1, "m1", &r.data, &r.size), RC_ERROR_PARAM);
}

}  // namespace
