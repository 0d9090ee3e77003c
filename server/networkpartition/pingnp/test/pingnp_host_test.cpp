// A host in the place of the network-partition process: it opens libmoxpingnp by path,
// fetches the entry points by name, calls them in the node manager's order and records the
// status callbacks, with the common and node-manager segments and a scripted ping command.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "fake_ping.h"
#include "moxipc.h"
#include "npplugin.h"
#include "shmnm.h"

namespace {

using namespace fakeping;

const char* kMe = "mox-sandbox";  // the sandbox's host name

// One status callback as it arrived; the name is copied into a string, so a notice stays valid
// after the caller's buffer is gone.
struct Notice {
    int module;
    std::string name;
    int status;
};
// Guards notices, because the library's own threads may report a status while the test thread is
// counting.
std::mutex notices_mutex;
std::vector<Notice> notices;

void record_notice(int module, char* name, int status) {
    std::lock_guard lock(notices_mutex);
    notices.push_back({module, name, status});
}
// Records a test failure without stopping the process, so the test still reaches TearDown.
void never_fatal(int, char*, char*) {
    ADD_FAILURE() << "FatalServer called";
}

// Counts the matching notices reported under module 4; each comparison adds 0 or 1. The tests
// compare running totals, since notices is cleared only in SetUp.
int count_notices(const std::string& name, int status) {
    std::lock_guard lock(notices_mutex);
    int n = 0;
    for (auto& x : notices) n += x.module == 4 && x.name == name && x.status == status;
    return n;
}

std::string addresses(int from, int n) {
    std::string xml;
    for (int j = 0; j < n; ++j)
        xml += "<list name=\"" + std::to_string(j) + "\"><ip>10.9.0." + std::to_string(from + j) +
               "</ip></list>";
    return xml;
}

// A resource whose name fills its whole field: one character more must not reach it.
const std::string kLongest(31, 'p');

// ping1: group 0 {10.1.0.1, 10.1.0.2, 10.1.0.3 twice}, group 1 {10.1.0.3}; "unused" has an
// empty info on this server; "many" lists 17 distinct addresses over two groups.
const std::string kConfig =
    "<root><cluster><heartbeat><timeout>3000</timeout></heartbeat></cluster>"
    "<server name=\"mox-sandbox\"><priority>0</priority>"
    "<device name=\"300\"><info>on</info></device><device name=\"301\"><info></info></device>"
    "<device name=\"302\"><info>on</info></device></server>"
    "<server name=\"peer\"><priority>1</priority></server>"
    "<networkpartition>"
    "<pingnp name=\"ping1\"><device>300</device><interval>1</interval><timeout>1</timeout>"
    "<count>2</count>"
    "<grp name=\"0\"><list name=\"0\"><ip>10.1.0.1</ip></list><list name=\"1\"><ip>10.1.0.2</ip>"
    "</list><list name=\"2\"><ip>10.1.0.3</ip></list></grp>"
    "<grp name=\"1\"><list name=\"0\"><ip>10.1.0.3</ip></list></grp></pingnp>"
    "<pingnp name=\"unused\"><device>301</device><grp name=\"0\"><list name=\"0\"><ip>10.1.0.9"
    "</ip></list></grp></pingnp>"
    "<pingnp name=\"many\"><device>302</device><interval>1</interval><timeout>1</timeout>"
    "<count>2</count><grp name=\"0\">" +
    addresses(1, 10) + "</grp><grp name=\"1\">" + addresses(11, 7) +
    "</grp></pingnp>"
    "<pingnp name=\"" +
    kLongest +
    "\"><device>300</device><grp name=\"0\"><list name=\"0\"><ip>10.1.0.8</ip></list></grp>"
    "</pingnp>"
    "</networkpartition></root>\n";

// The library is loaded once for the suite, while every test runs its own DllInit and DllTerm pair
// around a fresh set of looked-up entry points.
class PingnpHost : public ::testing::Test {
  protected:
    // An ASSERT here leaves only this function, so after a failure lib is still null; SetUp checks
    // for that.
    static void SetUpTestSuite() {
        install_tree();
        write(kInstall + "/etc/mox.conf", kConfig);
        fs::create_directories(kInstall + "/work");
        ASSERT_EQ(shmcm_create(), 0);
        ASSERT_EQ(shmnm_create(), 0);
        ASSERT_EQ(shmnm_attach(), 0);
        ASSERT_EQ(shmnm_addnode(kMe, 0), 0);
        ASSERT_EQ(shmnm_addnode("peer", 1), 0);
        // The resource named kLongest is in the configuration but is not added here, since no test
        // initialises it under its exact name.
        for (const char* r : {"ping1", "unused", "many"})
            ASSERT_EQ(shmnm_addnprsc("pingnp", r, 0), 0);
        ASSERT_EQ(shmcm_attach(), 0);
        const char* build = std::getenv("MOX_BUILD_DIR");
        // A std::string cannot be built from a null pointer, so an unset variable has to end the
        // set-up before the path is put together.
        ASSERT_NE(build, nullptr);
        // RTLD_NOW binds all symbols at load time, so an unresolved one shows up here with
        // dlerror's text and not in the middle of a test.
        lib = dlopen((std::string(build) + "/lib/libmoxpingnp.so").c_str(), RTLD_NOW);
        ASSERT_NE(lib, nullptr) << dlerror();
    }

    // Undoes what an earlier test left behind: scripted answers, recorded notices, the action and
    // ping1's stored status. DllInit comes last, when all of that is in place.
    void SetUp() override {
        ASSERT_NE(lib, nullptr);
        clear_answers();
        use_command("bin/fakeping");
        {
            std::lock_guard lock(notices_mutex);
            notices.clear();
        }
        // The default for a test; the resume test replaces this action before it initialises its
        // resource.
        ASSERT_EQ(shmcm_setaction(0x1000001, "all", "test"), 0);
        // Starts from 0, so a 1 or 2 read back later was written during the test.
        ASSERT_EQ(shmnm_setnprscsvstat("pingnp", "ping1", 0, 0), 0);
        DllInit = fn<PFN_RESOURCE_DLL_INITIALIZE>("ResourceDllInitialize");
        DllTerm = fn<PFN_RESOURCE_DLL_TERMINATE>("ResourceDllTerminate");
        Init = fn<PFN_RESOURCE_INITIALIZE>("ResourceInitialize");
        Term = fn<PFN_RESOURCE_TERMINATE>("ResourceTerminate");
        Control = fn<PFN_RESOURCE_CONTROL>("ResourceControl");
        Resolve = fn<PFN_RESOURCE_NP_RESOLUTION>("ResourceNPResolution");
        DieWriting = fn<PFN_RESOURCE_NP_DIE_WRITING>("ResourceNPDieWriting");
        // Stops before DllInit is called through a pointer that dlsym could not fill.
        ASSERT_TRUE(DllInit && DllTerm && Init && Term && Control && Resolve && DieWriting);
        NM_FUNC_TABLE table{0, sizeof(NM_FUNC_TABLE), {record_notice, never_fatal}};
        DllInit(&table);
    }
    void TearDown() override {
        // Null when set-up failed early, or when a test has already terminated the library itself
        // and cleared the pointer.
        if (DllTerm) DllTerm();
    }

    template <typename F>
    F fn(const char* name) {
        // A missing symbol gives null, so callers test the result before the first call.
        return reinterpret_cast<F>(dlsym(lib, name));
    }

    // Asks for a resolution with a map in which the listed servers are alive and numbered by
    // position. Leaving kMe out of the list imitates a host that is missing from the map.
    int resolve(const char* rsc, std::vector<std::string> servers = {kMe, "peer"}) {
        std::vector<NM_QUERY_SERVER> map(servers.size());
        for (size_t i = 0; i < servers.size(); ++i) {
            std::snprintf(map[i].Servername, sizeof map[i].Servername, "%s", servers[i].c_str());
            map[i].ServerIndex = static_cast<int>(i);
            map[i].Alive = 1;
        }
        return Resolve(const_cast<char*>(rsc), static_cast<int>(map.size()), map.data(), 2, 0, 0, 0,
                       0, 0);
    }
    static int stored(const char* rsc) {
        // Starts at a value that no test expects, so a failed read cannot pass for a stored
        // status.
        int v = -1;
        EXPECT_EQ(shmnm_getnprscsvstat("pingnp", rsc, 0, &v), 0);
        return v;
    }
    static int threads() {
        int n = 0;
        // /proc/self/task has one entry per thread of the process, the calling one included, so
        // tests compare differences and not absolute counts.
        for ([[maybe_unused]] auto& e : fs::directory_iterator("/proc/self/task")) ++n;
        return n;
    }
    void answer_all(const std::string& what) {
        // Covers ping1's three addresses only; those of "many" get no scripted answer.
        for (const char* a : {"10.1.0.1", "10.1.0.2", "10.1.0.3"}) answer(a, what);
    }

    // Static, because gtest builds a new fixture object for each test; the entry points below are
    // looked up again each time.
    static inline void* lib = nullptr;
    PFN_RESOURCE_DLL_INITIALIZE DllInit = nullptr;
    PFN_RESOURCE_DLL_TERMINATE DllTerm = nullptr;
    PFN_RESOURCE_INITIALIZE Init = nullptr;
    PFN_RESOURCE_TERMINATE Term = nullptr;
    PFN_RESOURCE_CONTROL Control = nullptr;
    PFN_RESOURCE_NP_RESOLUTION Resolve = nullptr;
    PFN_RESOURCE_NP_DIE_WRITING DieWriting = nullptr;
};

char* name(const char* n) {
    // The entry points take char*, but literals are passed through here, so the library must not
    // write to a name.
    return const_cast<char*>(n);
}

// The rows of the case table are also a script: a braced list is evaluated from top to bottom, so
// all calls run in that order before the loop compares the first result.
TEST_F(PingnpHost, RegistrationControlAndQueries) {
    // Device 301 has an empty info under mox-sandbox; the refused initialise still leaves status
    // 15 in the segment.
    EXPECT_EQ(Init(name("unused")), 4) << "empty info on this server";
    EXPECT_EQ(stored("unused"), 15);
    EXPECT_EQ(Init(name("ping1")), 0);
    // Taken after the first initialise, so threads started by that one are not held against the
    // repeated call.
    int before = threads();
    EXPECT_EQ(Init(name("ping1")), 0) << "a repeated initialise is only a warning";
    EXPECT_EQ(threads(), before) << "and starts no threads";
    struct Case {
        const char* what;
        int got, want;
    } cases[] = {
        {"control unregistered", Control(name("nope"), 2), 4},
        {"control unused", Control(name("unused"), 1), 4},
        {"hb start", Control(name("ping1"), 2), 42},
        {"mynode down", Control(name("ping1"), 5), 42},
        {"invalid id", Control(name("ping1"), 9), 42},
        {"stop while offline", Control(name("ping1"), 3), 0},
        {"empty name", Control(name(""), 1), 0},
        {"resolve offline", resolve("ping1"), 46},
        {"resolve unregistered", resolve("nope"), 3},
        {"resolve without me", resolve("ping1", {"peer"}), 43},
        {"resolve empty name", resolve(""), 0},
        {"die writing", DieWriting(name("ping1"), 0, nullptr, 0, 0), 0},
        {"terminate unregistered", Term(name("nope")), 0},
        {"name over its field", Init(name((kLongest + "x").c_str())), 4},
        {"and not registered", Control(name((kLongest + "x").c_str()), 1), 4},
    };
    // EXPECT and not ASSERT, so one wrong row does not hide the ones after it.
    for (auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

TEST_F(PingnpHost, GroupsTurnRedOnlyWithAllAddressesAndRedIsReportedAfterTheHeartbeatTimeout) {
    // The answers are scripted before the start, so the first pings already succeed.
    answer_all("0");
    ASSERT_EQ(Init(name("ping1")), 0);
    ASSERT_EQ(Control(name("ping1"), 1), 0);
    EXPECT_EQ(stored("ping1"), 2) << "a normal start stores offline";
    EXPECT_EQ(resolve("ping1"), 47) << "Red until the first replies";
    ASSERT_TRUE(wait_until([&] { return count_notices("ping1", 1) == 1; }));
    EXPECT_EQ(resolve("ping1"), 0);
    EXPECT_EQ(stored("ping1"), 1);
    EXPECT_EQ(Control(name("ping1"), 1), 0) << "already started";

    // Two of group 0's addresses fail: its third still answers.
    answer("10.1.0.1", "1");
    answer("10.1.0.2", "1");
    // With an interval of 1 s and a count of 2, this is long enough for the two failing addresses
    // to be noticed, so a group judged by a single address would show 47 by now.
    std::this_thread::sleep_for(3500ms);
    EXPECT_EQ(resolve("ping1"), 0);

    // Group 1 has only 10.1.0.3: the resource turns Red, reported after 3 s.
    answer("10.1.0.3", "1");
    ASSERT_TRUE(wait_until([&] { return resolve("ping1") == 47; }));
    // Taken once polling has seen Red, so slightly after the change itself; the bound below is
    // therefore 2500 ms and not the full 3000 ms.
    auto red = std::chrono::steady_clock::now();
    // These two checks hold only inside the 3 s window: resolution already answers Red while the
    // stored status and the notices still say online.
    EXPECT_EQ(stored("ping1"), 1);
    EXPECT_EQ(count_notices("ping1", 2), 0);
    ASSERT_TRUE(wait_until([&] { return count_notices("ping1", 2) == 1; }));
    EXPECT_GE(std::chrono::steady_clock::now() - red, 2500ms);
    EXPECT_EQ(stored("ping1"), 2);

    answer("10.1.0.3", "0");
    // The second online notice; the first one came after the start.
    ASSERT_TRUE(wait_until([&] { return count_notices("ping1", 1) == 2; }));
    EXPECT_EQ(stored("ping1"), 1);
    EXPECT_EQ(resolve("ping1"), 0);

    // Red shorter than the heartbeat time-out is never reported.
    answer("10.1.0.3", "1");
    ASSERT_TRUE(wait_until([&] { return resolve("ping1") == 47; }));
    answer("10.1.0.3", "0");
    // The recovery is reported as a third online notice although no offline notice came before it,
    // so the count of status 2 stays at 1.
    ASSERT_TRUE(wait_until([&] { return count_notices("ping1", 1) == 3; }));
    EXPECT_EQ(count_notices("ping1", 2), 1);
    EXPECT_EQ(stored("ping1"), 1);

    ASSERT_EQ(Control(name("ping1"), 4), 0);
    EXPECT_EQ(stored("ping1"), 2);
    EXPECT_EQ(resolve("ping1"), 46);
}

TEST_F(PingnpHost, ResumeWithStoredOnlineIsGreenAtOnceAndSuspendKeepsTheStatus) {
    ASSERT_EQ(shmcm_setaction(0x2000005, "all", "test"), 0);
    // Both the action and the stored online status have to be there before the initialise and the
    // start that take them up.
    ASSERT_EQ(shmnm_setnprscsvstat("pingnp", "ping1", 0, 1), 0);
    ASSERT_EQ(Init(name("ping1")), 0);
    answer_all("sleep");  // no ping ends during this test
    ASSERT_EQ(Control(name("ping1"), 1), 0);
    // No reply can have arrived, so the 0 comes from the stored status alone; after a normal start
    // the same call gives 47.
    EXPECT_EQ(resolve("ping1"), 0);
    EXPECT_EQ(stored("ping1"), 1);
    // Changed before the stop, which is what makes the stop count as a suspend.
    ASSERT_EQ(shmcm_setaction(0x2000004, "all", "test"), 0);
    ASSERT_EQ(Control(name("ping1"), 3), 0);
    EXPECT_EQ(stored("ping1"), 1) << "a suspend leaves the stored status";
}

TEST_F(PingnpHost, SeventeenAddressesKeepSixteen) {
    ASSERT_EQ(Init(name("many")), 0);
    ASSERT_EQ(Control(name("many"), 1), 0);
    auto dump = fn<void (*)()>("DebugPrint");
    ASSERT_NE(dump, nullptr);
    // The dump goes to standard output, so it has to be captured around the call.
    testing::internal::CaptureStdout();
    dump();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(" - ping thread count=16"), std::string::npos) << out;
    EXPECT_EQ(out.find("10.9.0.17"), std::string::npos);
}

TEST_F(PingnpHost, TerminationEndsEveryThread) {
    // Counted with the library initialised but no resource yet, which is also the state expected
    // after termination.
    int before = threads();
    answer_all("0");
    ASSERT_EQ(Init(name("ping1")), 0);
    ASSERT_EQ(Control(name("ping1"), 1), 0);
    EXPECT_EQ(threads(), before + 2 + 3) << "two workers and one ping thread per address";
    DllTerm();  // the shortened order: stop and removal of what is still online
    // Keeps TearDown from terminating a second time.
    DllTerm = nullptr;
    EXPECT_EQ(threads(), before);
    EXPECT_EQ(stored("ping1"), 2);
    EXPECT_EQ(Init(name("ping1")), 2) << "uninitialised";
}

// Runs in a child process, since the exit itself is under test. A failed set-up leaves through
// _exit(3), which can be told apart from a crash.
TEST_F(PingnpHost, ExitWithoutTerminationIsClean) {
    answer_all("sleep");
    pid_t pid = fork();
    if (pid == 0) {
        // Hosts may exit with resources online; their threads must not crash the exit.
        if (Init(name("ping1")) != 0 || Control(name("ping1"), 1) != 0) _exit(3);
        // Gives the ping threads time to get into their hanging commands before the exit.
        std::this_thread::sleep_for(300ms);
        // std::exit runs static destructors and exit handlers while those threads are alive; _exit
        // would skip the very part being tested.
        std::exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A child killed by a signal fails WIFEXITED, and WEXITSTATUS has a meaning only after that
    // check.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
