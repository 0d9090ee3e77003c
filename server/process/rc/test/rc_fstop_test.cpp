// Forced stop of a down server and its script, against a sandbox world: the BMC tool is a
// stand-in recording its calls, the VM control library a test library recording its
// calls, and the daemon's trace and events are taken by a stand-in for the event daemon.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "actctrl.h"
#include "gmint.h"
#include "moxlog.h"
#include "moxmci.h"
#include "rc.h"
#include "rc_testworld.h"
#include "shmnm.h"
#include "testfile.h"
#include "testlogsink.h"
#include "testtree.h"
#include "testwait.h"

namespace fs = std::filesystem;

namespace {

using rctest::kInst;

// A test library by its path below the build directory.
std::string built(const char* relative) {
    const char* dir = std::getenv("MOX_BUILD_DIR");
    return std::string(dir != nullptr ? dir : ".") + "/" + relative;
}

const std::string kTools = "/tmp/rc-fstop-tools";
const std::string kCalls = kTools + "/calls.log";
const std::string kVmLog = kInst + "/work/vm.log";
const std::string kScriptEnv = kInst + "/work/fstop-env.log";
// The mark a failed forced stop leaves for the mirror's activation.
const std::string kMarkB = kInst + "/work/fstop/s-b.failed";
const std::string kMarkC = kInst + "/work/fstop/s-c.failed";

const char* kStandin =
    "#!/bin/sh\n"
    "line=${0##*/}\n"
    "for a in \"$@\"; do line=\"$line $a\"; done\n"
    "printf '%s\\n' \"$line\" >> /tmp/rc-fstop-tools/calls.log\n"
    "[ -e /tmp/rc-fstop-tools/exit ] && exit $(cat /tmp/rc-fstop-tools/exit)\n"
    "exit 0\n";

struct Settings {
    int use = 1;
    int trigger = 2;
    std::string action = "reset";
    int script_use = 0;
    int script_trigger = 2;
    std::string script_path;
    int script_timeout = 10;
};

std::string conf(const Settings& s) {
    char pw[256];
    uint32_t size = sizeof pw;
    int32_t len = 0;
    EXPECT_EQ(mci_pack_pwd("secret", pw, &size, &len), 0);
    auto server = [&](const char* name, int pri, const char* extra) {
        return std::string("<server name=\"") + name + "\"><priority>" + std::to_string(pri) +
               "</priority>" + extra + "</server>";
    };
    const std::string dev = std::string(
                                "<device id=\"0\"><info>198.18.9.2</info><user>u</user>"
                                "<password>") +
                            pw + "</password></device>";
    return "<root><cluster><name>c1</name><event><method>0</method></event>"
           "<forcestop><use>" +
           std::to_string(s.use) + "</use><trigger>" + std::to_string(s.trigger) +
           "</trigger><action>" + s.action +
           "</action><timeout>1</timeout><retrynum>0</retrynum>"
           "<commandlist>ipmitool</commandlist><command>ipmitool</command>"
           "<bmc name=\"b\"><device>0</device></bmc></forcestop>"
           "<cialert><commandlist>ipmitool</commandlist><command>ipmitool</command></cialert>"
           "<npscript><use>" +
           std::to_string(s.script_use) + "</use><trigger>" + std::to_string(s.script_trigger) +
           "</trigger><path>" + s.script_path + "</path><timeout>" +
           std::to_string(s.script_timeout) +
           "</timeout></npscript></cluster>"
           "<ipmi><forcestop><ipmitool><path>" +
           kTools + "/ipmitool</path></ipmitool></forcestop><cialert><ipmitool><path>" + kTools +
           "/ipmitool</path></ipmitool></cialert></ipmi>" + server("s-a", 0, "") +
           server("s-b", 1, dev.c_str()) + server("s-c", 2, "<virtual>1</virtual>") + "</root>";
}

class FstopTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        fs::create_directories(kInst + "/scripts/cluster.s");
        fs::create_directories(kTools);
        testfile::write_file(kTools + "/ipmitool", kStandin, 0755);
        fs::create_directories(kInst + "/lib");
        fs::copy_file(built(RC_TESTVM), kInst + "/lib/vm.so", fs::copy_options::overwrite_existing);
        testtree::install_policies(kInst);
        // After the installed policies, whose vmctrl.pol names the real library.
        testfile::write_file(kInst + "/etc/policy/vmctrl.pol",
                             "<root><vmctrl><path>lib/vm.so</path></vmctrl></root>\n");
        rctest::make_world(conf(Settings{}), 3);
        sink = rctest::open_trace();
        ASSERT_NE(rc_tracehandle, nullptr);
        std::snprintf(rc_localsrvname, sizeof rc_localsrvname, "%s", "s-a");
        ASSERT_EQ(actctrl_bmc_init(rc_tracehandle, "rc"), 0);
        ASSERT_EQ(actctrl_vm_init("rc"), 0);
        ASSERT_EQ(rc_alloc_srvmap(&rc_srv_map), 0);
        ASSERT_EQ(shmnm_create(), 0);
        ASSERT_EQ(shmnm_attach(), 0);
        for (int i = 0; i < rc_srv_map->num; ++i)
            ASSERT_EQ(shmnm_addnode(rc_srv_map->stats[i].srvname, i), 0);
    }
    static void TearDownTestSuite() {
        shmnm_detach();
        shmnm_delete();
        actctrl_vm_term("rc");
        actctrl_bmc_term("rc");
        rctest::close_trace(sink);
        rctest::end_world();
    }
    void SetUp() override {
        ASSERT_TRUE(sink->ok());
        use(Settings{});
        for (int i = 0; i < rc_srv_map->num; ++i) {
            rc_srv_map->stats[i].fstopflag = 0;
            rc_srv_map->stats[i].fstopsend = 0;
            rc_srv_map->stats[i].fstopscriptexec = 0;
        }
        fs::remove(kCalls);
        fs::remove(kTools + "/exit");
        fs::remove(kVmLog);
        fs::remove(kInst + "/work/vm-result");
        fs::remove(kScriptEnv);
        fs::remove_all(kInst + "/work/fstop");
        // Events of the previous case may still be on their way (a failed stop's event is
        // raised by its worker): let them land before clearing.
        for (size_t n = sink->events().size();;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            size_t now = sink->events().size();
            if (now == n) break;
            n = now;
        }
        sink->clear();
    }
    void use(const Settings& s) { testfile::write_file(kInst + "/etc/mox.conf", conf(s)); }
    // s-b announces its clean end (flag 1) in its present life; `lives_since` lives follow,
    // each ended before the forced stop.
    static void announce(int flag, int lives_since) {
        int stat = 0;
        int life = 0;
        ASSERT_EQ(shmnm_getnodelife("s-b", &stat, &life), 0);
        rc_srv_map->stats[1].fstoplife = life;
        rc_srv_map->stats[1].fstopflag = flag;
        for (int i = 0; i < lives_since; ++i) {
            ASSERT_EQ(shmnm_setnodestat("s-b", MOX_STATUS_ONLINE), 0);
            ASSERT_EQ(shmnm_setnodestat("s-b", MOX_STATUS_OFFLINE), 0);
        }
    }
    // Events raised so far, once each (an event travels once per destination).
    std::vector<int> events() {
        std::vector<int> out;
        for (int e : sink->events())
            if (out.empty() || out.back() != e) out.push_back(e);
        return out;
    }
    bool settle(const std::vector<int>& expected) {
        return testwait::eventually([&] { return events() == expected; }, std::chrono::seconds(5));
    }

    static inline testlogsink::LogSink* sink = nullptr;
};

TEST_F(FstopTest, TriggersMarkersAndIgnoredNamesDecideWhetherTheBmcIsDriven) {
    struct Call {
        const char* srv;
        const char* grp;
        int result;
        int tool_runs;  // total so far
    };
    struct Case {
        const char* name;
        int trigger;
        int fstopflag;
        std::vector<Call> calls;
        std::vector<int> events;
        int lives_since = 0;
    };
    const Case cases[] = {
        {"trigger 0: group failovers only",
         0,
         0,
         {{"s-b", nullptr, 0, 0}, {"s-b", "g1", 0, 1}, {"s-b", "g2", 0, 1}},
         {402}},
        {"trigger 1: server down only", 1, 0, {{"s-b", "g1", 0, 0}, {"s-b", nullptr, 0, 1}}, {402}},
        {"trigger 2: both, once", 2, 0, {{"s-b", "g1", 0, 1}, {"s-b", nullptr, 0, 1}}, {402}},
        {"own name and placeholders",
         2,
         0,
         {{"s-a", nullptr, 0, 0}, {"???", nullptr, 0, 0}, {"", "g1", 0, 0}},
         {}},
        {"unknown server", 2, 0, {{"s-x", nullptr, static_cast<int>(RC_ERROR_SHM), 0}}, {}},
        {"normal stop of an earlier life", 2, 1, {{"s-b", nullptr, 0, 1}}, {402}, 1},
        {"peer announced its normal stop", 2, 1, {{"s-b", nullptr, 0, 0}}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        Settings s;
        s.trigger = c.trigger;
        use(s);
        announce(c.fstopflag, c.lives_since);
        for (const Call& call : c.calls) {
            EXPECT_EQ(rc_gmint_srv_forcestop(call.srv, call.grp), call.result);
            EXPECT_EQ(static_cast<int>(testfile::read_lines(kCalls).size()), call.tool_runs);
        }
        EXPECT_TRUE(settle(c.events));
        EXPECT_EQ(events(), c.events);
        EXPECT_EQ(rc_srv_map->stats[1].fstopsend, c.events.empty() ? 0 : 2);
    }
    EXPECT_TRUE(sink->wait_line("send(s-b): deny."));

    // Forced off, then online and down again: the mark was of the former life, so this
    // loss is forced anew.
    SetUp();
    EXPECT_EQ(rc_gmint_srv_forcestop("s-b", nullptr), 0);
    EXPECT_EQ(rc_gmint_srv_forcestop("s-b", nullptr), 0);
    EXPECT_EQ(testfile::read_lines(kCalls).size(), 1u);
    announce(0, 1);
    EXPECT_EQ(rc_gmint_srv_forcestop("s-b", nullptr), 0);
    EXPECT_EQ(testfile::read_lines(kCalls).size(), 2u);
}

TEST_F(FstopTest, OutcomeAndActionWordChooseTheEvent) {
    Settings s;
    s.action = "RESET";  // compared without regard to case
    use(s);
    EXPECT_EQ(rc_gmint_srv_forcestop("s-b", nullptr), 0);
    ASSERT_TRUE(sink->wait_line("FORCESTOP: sv=s-b,act=RESET,to=1 OK."));
    EXPECT_EQ(testfile::read_lines(kCalls),
              std::vector<std::string>{"ipmitool -H 198.18.9.2 -U u -E power reset"});

    // A stop that failed every attempt raises the failure event, leaves the marker clear
    // and is tried again by the next call.
    SetUp();
    s.action = "powercycle";
    use(s);
    testfile::write_file(kTools + "/exit", "1");
    EXPECT_EQ(rc_gmint_srv_forcestop("s-b", "g1"), static_cast<int>(RC_ERROR_OTHER));
    EXPECT_EQ(rc_srv_map->stats[1].fstopsend, 0);
    EXPECT_EQ(rc_gmint_srv_forcestop("s-b", "g2"), static_cast<int>(RC_ERROR_OTHER));
    EXPECT_EQ(testfile::read_lines(kCalls).size(), 4u);  // two forms, one attempt each, twice
    EXPECT_TRUE(settle({421}));
    EXPECT_TRUE(sink->wait_line("actctrl_bmc_main(s-b,powercycle,1) failed(0x63)."));
    // The failure is marked for the mirror's activation; a stop that works takes the mark
    // away, and so does the server seen again after another failure.
    EXPECT_TRUE(fs::exists(kMarkB));
    fs::remove(kTools + "/exit");
    EXPECT_EQ(rc_gmint_srv_forcestop("s-b", "g3"), 0);
    EXPECT_FALSE(fs::exists(kMarkB));
    rc_srv_map->stats[1].fstopsend = 0;
    testfile::write_file(kTools + "/exit", "1");
    EXPECT_EQ(rc_gmint_srv_forcestop("s-b", "g1"), static_cast<int>(RC_ERROR_OTHER));
    EXPECT_TRUE(fs::exists(kMarkB));
    rc_gmint_fstop_seen_again("s-b");
    EXPECT_FALSE(fs::exists(kMarkB));
}

// A group of the lost server starts here only once that server is known to be off in this
// life: its own call forced it off, or the server-down call did (trigger 1). The failover's
// failure (62) is raised for a group held.
TEST_F(FstopTest, LostServersGroupStartsOnlyOnceTheServerIsForcedOff) {
    struct Case {
        const char* name;
        int use;
        int trigger;
        bool tool_fails;
        int server_down_call;  // -1 none before the group's call, else the tool's exit
        int fstopflag;
        const char* srv;
        bool starts;
        int lives_since = 0;
    };
    const Case cases[] = {
        {"forced stop off", 0, 2, true, -1, 0, "s-b", true},
        {"own call forced it off", 1, 2, false, -1, 0, "s-b", true},
        {"own call failed", 1, 2, true, -1, 0, "s-b", false},
        {"server-down call forced it off", 1, 1, false, 0, 0, "s-b", true},
        {"server-down call failed", 1, 1, false, 1, 0, "s-b", false},
        {"server-down call not over", 1, 1, false, -1, 0, "s-b", false},
        {"peer announced its normal stop", 1, 1, true, -1, 1, "s-b", true},
        {"normal stop of an earlier life", 1, 1, true, -1, 1, "s-b", false, 1},
        {"forced off in an earlier life", 1, 1, false, 0, 0, "s-b", false, 1},
        {"this server's own name", 1, 2, true, -1, 0, "s-a", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        Settings s;
        s.use = c.use;
        s.trigger = c.trigger;
        use(s);
        announce(c.fstopflag, 0);
        if (c.server_down_call >= 0) {
            if (c.server_down_call != 0) testfile::write_file(kTools + "/exit", "1");
            rc_gmint_srv_forcestop(c.srv, nullptr);
        }
        announce(c.fstopflag, c.lives_since);
        if (c.tool_fails)
            testfile::write_file(kTools + "/exit", "1");
        else
            fs::remove(kTools + "/exit");
        EXPECT_EQ(rc_gmint_srv_forcestop_lets_start(c.srv, "g1"), c.starts);
        const std::string held =
            std::string("g1 is not started: ") + c.srv + " has not been forced off.";
        if (!c.starts) {
            EXPECT_TRUE(sink->wait_line(held.c_str()));
            EXPECT_TRUE(testwait::eventually(
                [&] {
                    const std::vector<int> e = events();
                    return std::find(e.begin(), e.end(), 62) != e.end();
                },
                std::chrono::seconds(5)));
        } else {
            const std::vector<int> e = events();
            EXPECT_EQ(std::find(e.begin(), e.end(), 62), e.end());
        }
    }
}

TEST_F(FstopTest, VirtualServersGoThroughTheVmLibrary) {
    EXPECT_EQ(rc_gmint_srv_forcestop("s-c", nullptr), 0);
    EXPECT_EQ(testfile::read_lines(kVmLog), std::vector<std::string>{"forcestop s-c"});
    EXPECT_TRUE(settle({410})) << ::testing::PrintToString(events());
    EXPECT_EQ(rc_srv_map->stats[2].fstopsend, 2);

    SetUp();
    testfile::write_file(kInst + "/work/vm-result", "9");
    EXPECT_EQ(rc_gmint_srv_forcestop("s-c", nullptr), static_cast<int>(RC_ERROR_OTHER));
    EXPECT_TRUE(settle({430}));
    EXPECT_TRUE(fs::exists(kMarkC));
    EXPECT_FALSE(fs::exists(kMarkB));

    // Library not initialised: reported as a failure, the marker stays clear.
    SetUp();
    actctrl_vm_term("rc");
    EXPECT_EQ(rc_gmint_srv_forcestop("s-c", nullptr), static_cast<int>(RC_ERROR_OTHER));
    EXPECT_TRUE(settle({430}));
    EXPECT_EQ(rc_srv_map->stats[2].fstopsend, 0);
    EXPECT_EQ(testfile::read_lines(kVmLog), std::vector<std::string>{"term rc"});

    // A library without the forced-stop entry is refused and closed again.
    fs::copy_file(built(RC_TESTVM_NOFSTOP), kInst + "/lib/vm.so",
                  fs::copy_options::overwrite_existing);
    EXPECT_EQ(actctrl_vm_init("rc"), 1);
    EXPECT_TRUE(sink->wait_line("dlsym(vmctrl_forcestop) failed."));
    fs::copy_file(built(RC_TESTVM), kInst + "/lib/vm.so", fs::copy_options::overwrite_existing);
    EXPECT_EQ(actctrl_vm_init("rc"), 0);
    EXPECT_EQ(actctrl_vm_init("rc"), 0);
}

TEST_F(FstopTest, ScriptGetsItsEnvironmentAndItsOutcomeIsRaised) {
    testfile::write_file(
        kInst + "/scripts/cluster.s/fstop.sh",
        "#!/bin/sh\nenv | grep '^MOX_' | sort > " + kScriptEnv + "\nexit ${MOX_SCRIPT_EXIT:-0}\n",
        0755);
    struct Case {
        const char* name;
        const char* path;
        int timeout;
        std::vector<int> events;
        const char* line;
    };
    const Case cases[] = {
        {"relative path", "fstop.sh", 10, {411, 412}, "script for forced stop("},
        {"absolute command",
         "/bin/sh -c 'exit 3'",
         10,
         {411, 431},
         "Termination code 3 was returned."},
        {"empty path", "", 10, {411, 412}, "not use(path is NULL)."},
        {"time-out", "/bin/sh -c 'sleep 30'", 1, {411, 432}, "timeout."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        Settings s;
        s.use = 0;
        s.script_use = 1;
        s.script_path = c.path;
        s.script_timeout = c.timeout;
        use(s);
        EXPECT_EQ(rc_gmint_srv_forcestop("s-b", nullptr), 0);  // the script never changes it
        EXPECT_TRUE(settle(c.events));
        EXPECT_TRUE(sink->wait_line(c.line));
        EXPECT_EQ(rc_srv_map->stats[1].fstopscriptexec, 3);
        // Started at most once per down period.
        EXPECT_EQ(rc_gmint_fstop_script("s-b", "g1"), 0);
        EXPECT_TRUE(sink->wait_line("send(s-b): already."));
    }
    SetUp();
    Settings s;
    s.use = 0;
    s.script_use = 1;
    s.script_path = "fstop.sh";
    use(s);
    std::snprintf(g_envblk_ex.moxverfl, sizeof g_envblk_ex.moxverfl, "%s", "4.2.1");
    ASSERT_EQ(rc_gmint_fstop_script("s-b", nullptr), 0);
    std::string env = testfile::read_file(kScriptEnv);
    for (const char* var :
         {"MOX_SERVER_LOCAL=s-a\n", "MOX_SERVER_DOWN=s-b\n", "MOX_VERSION_FULL=4.2.1\n",
          "MOX_VERSION_MAJOR=", "MOX_PATH=", "MOX_OSNAME=", "MOX_OSVER="}) {
        EXPECT_NE(env.find(var), std::string::npos) << var;
    }
}

TEST_F(FstopTest, ServerActionRejectsUnknownOptions) {
    EXPECT_EQ(rc_gmint_srv_action(4), static_cast<int>(RC_ERROR_PARAM));
    EXPECT_TRUE(sink->wait_line("Invalid param.(opt:4)"));
}

}  // namespace
