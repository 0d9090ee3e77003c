// Network-partition resolution against the real segments and a plug-in stand-in whose
// answer each case sets: outcomes, the actions posted to the process manager, the hold and
// ping statuses, the wait limit, and the combination of group results.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "moxipc.h"
#include "npres.h"
#include "shmnm.h"
#include "testtree.h"

namespace {

using namespace npres;
namespace fs = std::filesystem;

const std::string kInstall = "/opt/vek/kestravion";
// Must stay equal to the first server name in the mox.conf that SetUpTestSuite writes, where it is
// spelled out again.
const char* kMe = "mox-sandbox";

// Atomic: a resolution given up may still be in the plug-in while the next case sets them.
std::atomic<int> plugin_answer{0};
// Zero makes the plug-in answer at once. A test that raises it sets it back to zero, because the
// value carries over to later calls in the process and to children forked from it.
std::atomic<int> plugin_sleep_ms{0};
std::atomic<int> plugin_calls{0};
// Counts only calls that accepted the server map and finished their sleep; one still sleeping, or
// one that returned 999, is not in it.
std::atomic<int> plugin_returned{0};

int fake_resolve(char*, int servers, NM_QUERY_SERVER* map, int, unsigned, unsigned, unsigned,
                 unsigned, unsigned) {
    ++plugin_calls;
    // The count is tested first, so the second entry is read only when there are two. An
    // unexpected map gives 999, a number no case sets, so it cannot pass for the 0 or 47 a case
    // relies on.
    if (servers != 2 || std::strcmp(map[1].Servername, "peer") != 0 || map[1].Alive != 0 ||
        map[1].ServerIndex != 1)
        return 999;
    if (plugin_sleep_ms)
        std::this_thread::sleep_for(std::chrono::milliseconds(plugin_sleep_ms.load()));
    ++plugin_returned;
    return plugin_answer;
}

TEST(NpresTables, WaitLimit) {
    struct {
        int hbto, hbint, disk, want;
    } cases[] = {
        {90000, 3000, 0, 62},  // defaults
        {5500, 400, 0, 2},     // W is negative: twice (interval + B) holds
        {90000, 3000, 200000, 203},
    };
    // The second argument is a whole-number quotient: (3000 + 90000) / 6000 gives 15 and (400 +
    // 5500) / 6000 gives 0, so the second row runs with a zero interval. In the third row the disk
    // value of 200000 lifts the limit from 62 to 203.
    for (auto& c : cases)
        EXPECT_EQ(npres_wait_limit(c.hbto, (c.hbint + c.hbto) / 6000, 3, c.disk), c.want)
            << c.hbto << "/" << c.hbint;
}

// The mode settles 0 against 1: together they give 1 in mode 0 and 0 in mode 1, in either order. A
// 2 wins over 0 in both modes, and a 3 over 0 and 1. An empty list or a lone 7 gives -1, while a 9
// beside 0 and 4 is passed over and 4 is the result.
TEST(NpresTables, Combination) {
    struct {
        int mode;
        std::vector<int> results;
        int want;
    } cases[] = {
        {0, {0, 1}, 1}, {1, {0, 1}, 0}, {0, {1, 0}, 1},    {1, {1, 0}, 0},
        {0, {2, 0}, 2}, {1, {2, 0}, 2}, {0, {0, 3, 1}, 3}, {1, {1, 3, 0}, 3},
        {1, {4, 1}, 1}, {1, {3, 2}, 3}, {1, {5, 3}, 5},    {1, {3, 5, 0}, 5},
        {0, {}, -1},    {0, {7}, -1},   {0, {0, 9, 4}, 4}, {1, {2, 1}, 2},
    };
    for (auto& c : cases)
        EXPECT_EQ(npres_combine(c.mode, c.results.data(), static_cast<int>(c.results.size())),
                  c.want)
            << "mode " << c.mode << " case " << &c - cases;
}

class Resolution : public ::testing::Test {
  protected:
    // Runs once, before any test forks, so every child inherits the attached segments and works on
    // the same memory as the parent.
    static void SetUpTestSuite() {
        testtree::install_policies(kInstall);
        fs::create_directories(kInstall + "/work");
        std::ofstream(kInstall + "/etc/mox.conf")
            << "<root><server name=\"mox-sandbox\"/><server name=\"peer\"/></root>\n";
        ASSERT_EQ(sem_create(), 0);
        ASSERT_EQ(sem_attach(), 0);
        ASSERT_EQ(shmcm_create(), 0);
        ASSERT_EQ(shmcm_attach(), 0);
        ASSERT_EQ(shmnm_create(), 0);
        ASSERT_EQ(shmnm_attach(), 0);
        ASSERT_EQ(shmnm_addnode(kMe, 0), 0);
        ASSERT_EQ(shmnm_addnode("peer", 1), 0);
    }

    // The world of one resolution: two servers in one ping group with one ping resource.
    struct World {
        nm_maintbl table{};
        nm_nodestat servers[2]{};
        nm_nprsclist rsc[1]{};
        nm_nptypelist types[1]{};
        nm_npmgrlist groups[1]{};
        NpProcess proc;

        // The process record and the type entry point into this same object. A World must
        // therefore outlive the resolution using it, and a copy would still point at the
        // original's arrays.
        World() {
            std::strcpy(table.name, kMe);
            table.nodenum = 2;
            table.npgroupnum = 1;
            table.nptypenum = 1;
            std::strcpy(servers[0].name, kMe);
            std::strcpy(servers[1].name, "peer");
            servers[1].priority = 1;
            std::strcpy(rsc[0].name, "ping1");
            rsc[0].Status = 1;
            std::strcpy(types[0].type, "pingnp");
            types[0].nprscnum = 1;
            types[0].ptr = rsc;
            types[0].func.pNpResolve = fake_resolve;
            groups[0] = {1, 1, kKindPing, 1, {{0, 0}}, 2, {0, 1}};
            proc.gTable = &table;
            proc.pstat = servers;
            proc.npmgrlist = groups;
            proc.nptypelist = types;
        }
    };

    // The defaults describe a server-down request with the ping resource up, the peer offline and
    // the plug-in answering 0, for which no action is expected. A row names only what differs from
    // that.
    struct Case {
        const char* name;
        int answer = 0;
        int reason = 2;
        int rsc_status = 1;
        int nprecover = 0x2000002;
        int pingnpaction = 2;
        int peer_status = 2;
        int want = 0;
        int want_action = 0;  // 0: nothing posted
    };

    // Runs one resolution in a child process (gDown lasts for a process); its outcome.
    static int run(const Case& c, World& w, bool twice = false) {
        // The segments outlast each child, so what the previous case left is cleared here. Hold
        // and ping status start at 1 because outcome 0 is expected to turn them into 0 and 2;
        // starting there would hide a missing update.
        shmcm_setaction(0, "none", "test");
        shmnm_setnodestat("peer", c.peer_status);
        shmnm_setholdstat(kMe, 1);
        shmnm_setpingstat("peer", 1);
        // What the child posts to the shared segments is visible to the parent, while its changes
        // to the World and the plug-in settings stay in its own copy.
        pid_t pid = fork();
        if (pid == 0) {
            plugin_answer = c.answer;
            w.rsc[0].Status = c.rsc_status;
            w.proc.nprecover = c.nprecover;
            w.proc.pingnpaction = c.pingnpaction;
            w.proc.useactctrl = 0;  // final actions never run here: posted instead
            npres_setup(w.proc);
            int out = npresolutionstart(c.reason, 0, nullptr, 0);
            // Once the first outcome has taken the server down, the second request must return 0.
            // No case wants 99, so it marks a second request that was acted on.
            if (twice && npresolutionstart(c.reason, 0, nullptr, 0) != 0) out = 99;
            // Leaves without the exit handlers inherited from the parent and without going on to
            // the remaining tests. Only eight bits of the status reach waitpid, enough for
            // outcomes 0 to 5 and for 99.
            _exit(out);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    static int posted() {
        int action = 0;
        char type[32], name[32];
        EXPECT_EQ(shmcm_getaction(&action, type, name), 0);
        // run() resets the action under the name "test", so finding "nm" shows that the resolution
        // wrote this one.
        if (action != 0) {
            EXPECT_STREQ(name, "nm");
        }
        return action;
    }
    static int stat(int (*get)(const char*, int*), const char* who) {
        int v = -1;
        EXPECT_EQ(get(who, &v), 0);
        return v;
    }
};

TEST_F(Resolution, OutcomesAndActions) {
    // Answer 47 gives outcome 1 and posts nprecover, except that the invalid 0x2000005 is replaced
    // by 0x2000002. Answer 54 gives 4; 48 and 12 both give 3. With the ping resource offline the
    // plug-in's answer does not decide: reason 2 gives 3, while reason 1 follows pingnpaction, 1
    // giving 5 with 0x2000001 and 2 giving 0. An online peer gives 0 even with answer 47.
    Case cases[] = {
        {.name = "alive", .answer = 0},
        {.name = "partition", .answer = 47, .want = 1, .want_action = 0x2000002},
        {.name = "reboot",
         .answer = 47,
         .nprecover = 0x2000003,
         .want = 1,
         .want_action = 0x2000003},
        {.name = "invalid action",
         .answer = 47,
         .nprecover = 0x2000005,
         .want = 1,
         .want_action = 0x2000002},
        {.name = "final action posted",
         .answer = 47,
         .nprecover = 0x200000b,
         .want = 1,
         .want_action = 0x200000b},
        {.name = "fatal server", .answer = 54, .want = 4, .want_action = 0x2000002},
        {.name = "cannot resolve", .answer = 48, .want = 3, .want_action = 0x2000002},
        {.name = "other error", .answer = 12, .want = 3, .want_action = 0x2000002},
        {.name = "offline at server down", .rsc_status = 2, .want = 3, .want_action = 0x2000002},
        {.name = "offline at start, stop",
         .reason = 1,
         .rsc_status = 2,
         .pingnpaction = 1,
         .want = 5,
         .want_action = 0x2000001},
        {.name = "offline at start, go on", .reason = 1, .rsc_status = 2, .want = 0},
        {.name = "peer online", .answer = 47, .peer_status = 1, .want = 0},
    };
    for (auto& c : cases) {
        World w;
        EXPECT_EQ(run(c, w), c.want) << c.name;
        EXPECT_EQ(posted(), c.want_action) << c.name;
        // Only outcome 0 may release the hold; after any other the 1 set by run() must still be
        // there.
        if (c.want == 0) {
            EXPECT_EQ(stat(shmnm_getholdstat, kMe), 0) << c.name << ": hold status cleared";
            if (c.peer_status == 2) {
                EXPECT_EQ(stat(shmnm_getpingstat, "peer"), 2) << c.name;
            }
        } else {
            EXPECT_EQ(stat(shmnm_getholdstat, kMe), 1) << c.name;
        }
    }
}

TEST_F(Resolution, LaterRequestsAfterGoingDownAreIgnored) {
    World w;
    Case c{.name = "service stop", .reason = 1, .rsc_status = 2, .pingnpaction = 1, .want = 5};
    // The first request ends in 5 and posts 0x2000001. A second one that returned anything but 0
    // would turn the exit status into 99.
    EXPECT_EQ(run(c, w, true), 5);
    EXPECT_EQ(posted(), 0x2000001);
}

TEST_F(Resolution, PluginPastTheLimitOrdersTheAction) {
    World w;
    w.proc.hbto = 5500;
    // 5900 / 6000 is 0, the same input as the second WaitLimit row, so the limit is 2 seconds
    // against a plug-in that sleeps for 4.
    w.proc.diskretryint = (400 + 5500) / 6000;
    plugin_sleep_ms = 4000;  // the child inherits it
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(run({.name = "slow", .answer = 0}, w), 3);
    plugin_sleep_ms = 0;
    auto took = std::chrono::steady_clock::now() - start;
    // The lower bound leaves 100 ms of slack under the 2 second limit; the upper one stays below
    // the 4 second sleep, so a run that sat out the plug-in fails.
    EXPECT_GE(took, std::chrono::milliseconds(1900));
    EXPECT_LT(took, std::chrono::milliseconds(3900)) << "waited for the plug-in";
    EXPECT_EQ(posted(), 0x2000002);
}

// The resolution given up is still in its plug-in; the end of the process waits for it
// before the plug-ins are closed, and a later resolution runs beside it on its own results.
TEST_F(Resolution, AGivenUpResolutionIsJoinedBeforeThePluginsClose) {
    World w;
    w.proc.hbto = 5500;
    w.proc.diskretryint = (400 + 5500) / 6000;
    shmcm_setaction(0, "none", "test");
    shmnm_setnodestat("peer", 2);
    pid_t pid = fork();
    // Both requests and the join have to happen in one process, so run() is not used. Exit codes
    // 1, 2 and 3 tell which step failed.
    if (pid == 0) {
        npres_setup(w.proc);
        plugin_sleep_ms = 3000;
        plugin_answer = 47;
        // The limit of 2 seconds passes before the 3 second sleep ends, so the outcome is 3 while
        // no call has returned yet.
        if (npresolutionstart(2, 0, nullptr, 0) != 3 || plugin_returned != 0) _exit(1);
        plugin_sleep_ms = 0;
        plugin_answer = 0;
        // The second run's own group result, not the first run's late one, decides.
        if (npresolutionstart(2, 0, nullptr, 0) != 0) _exit(2);
        npres_join_abandoned();
        // Two returns prove that the join waited for the first call and that the second request
        // really reached the plug-in, since an ignored request would also have returned 0.
        _exit(plugin_returned == 2 ? 0 : 3);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(Resolution, FatalServerOrdersOnce) {
    World w;
    shmcm_setaction(0, "none", "test");
    pid_t pid = fork();
    if (pid == 0) {
        w.proc.nprecover = 0x2000003;
        npres_setup(w.proc);
        char rsc[] = "ping1", msg[] = "disk gone";
        // Both threads get pointers to the arrays above, so they are joined before those go out of
        // scope.
        std::thread a(FatalServer, 4, rsc, msg), b(FatalServer, 4, rsc, msg);
        a.join();
        b.join();
        // After the fatal reports a server-down request must be ignored with 0, and npres_down()
        // must say that the process is going down.
        _exit(npresolutionstart(2, 0, nullptr, 0) == 0 && npres_down() ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(posted(), 0x2000003);
}

}  // namespace
