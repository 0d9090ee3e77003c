// Forced stops, lamp requests and final actions through BMC tools, inside the test sandbox.
// The tools are stand-ins at the configured paths that record their argument vector and
// the password they were handed by environment, and exit as the test scripts them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "actctrl.h"
#include "moxlog.h"
#include "moxmci.h"
#include "moxxml.h"
#include "testfile.h"
#include "testlogsink.h"
#include "testproc.h"
#include "testtree.h"
#include "testwait.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const std::string inst = "/opt/vek/kestravion";
const std::string tools = "/tmp/bmc-tools";
const std::string calls = tools + "/calls.log";

// Records "<name> <args...> |pw=<IPMI_PASSWORD>"; exits with the number in "exit", hangs
// while "hang" exists (deaf to SIGTERM with "deaf" too), kills itself when "die" exists.
const char* standin =
    "#!/bin/sh\n"
    "line=${0##*/}\n"
    "for a in \"$@\"; do line=\"$line $a\"; done\n"
    "printf '%s |pw=%s\\n' \"$line\" \"${IPMI_PASSWORD-unset}\" >> /tmp/bmc-tools/calls.log\n"
    "[ -e /tmp/bmc-tools/deaf ] && trap '' TERM\n"
    "[ -e /tmp/bmc-tools/hang ] && exec sleep 60\n"
    "[ -e /tmp/bmc-tools/die ] && kill -9 $$\n"
    "[ -e /tmp/bmc-tools/exit ] && exit $(cat /tmp/bmc-tools/exit)\n"
    "exit 0\n";

std::string packed(const char* clear) {
    char buf[1024];
    uint32_t size = sizeof buf;
    int32_t len = 0;
    EXPECT_EQ(mci_pack_pwd(clear, buf, &size, &len), 0);
    return buf;
}

struct Conf {
    std::string fstop_list = "ireset,ipmitool";
    std::string fstop_cmd = "ipmitool";
    std::string action = "reset";
    int timeout = 1;
    std::string extra_cluster;   // more elements inside <cluster>
    std::string extra_root;      // more elements inside <root>
    std::string ipmitool_extra;  // more option elements of the forced-stop ipmitool
};

std::string conf_text(const Conf& c) {
    const std::string pw = packed("secret");
    auto tool = [&](const char* name, const std::string& extra = "") {
        return std::string("<") + name + "><path>" + tools + "/" + name + "</path>" + extra + "</" +
               name + ">";
    };
    return "<root><cluster><event><method>0</method></event>"
           "<forcestop><commandlist>" +
           c.fstop_list + "</commandlist><command>" + c.fstop_cmd + "</command><action>" +
           c.action + "</action><timeout>" + std::to_string(c.timeout) +
           "</timeout><retrynum>1</retrynum><bmc name=\"b0\"><device>2</device></bmc></forcestop>"
           "<cialert><commandlist>hwreset</commandlist><command>hwreset</command><timeout>40</"
           "timeout></cialert>"
           "<finalaction><commandlist>ipmitool</commandlist><command>ipmitool</command>"
           "</finalaction>" +
           c.extra_cluster +
           "</cluster><ipmi>"
           "<forcestop>" +
           tool("ipmitool", c.ipmitool_extra) + tool("ireset") + tool("hwreset") +
           "</forcestop><cialert>" + tool("hwreset") + "</cialert><finalaction>" +
           tool("ipmitool") +
           "</finalaction></ipmi>"
           "<server name=\"sa\"><device id=\"2\"><info>198.18.9.1</info><user>admin</user>"
           "<password>" +
           pw +
           "</password></device></server>"
           "<server name=\"sb\"><device id=\"2\"><info>198.18.9.2</info><user>admin</user>"
           "<password>" +
           pw +
           "</password></device></server>"
           "<server name=\"sc\"><device id=\"2\"><info>198.18.9.3</info></device></server>"
           "<server name=\"sd\"/>" +
           c.extra_root + "</root>";
}

class BmcTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        fs::create_directories(inst + "/tmp");
        fs::create_directories(inst + "/work");
        testtree::install_policies(inst);
        testfile::write_file(inst + "/etc/mox.conf", conf_text(Conf{}));
        sink = new testlogsink::LogSink(inst);
        ASSERT_EQ(xmllib_init("actctrl_test"), 0);
        ASSERT_EQ(xmllib_load_config(), 0);  // as in the daemons calling the final action
        log_init("actctrl", &handle, 8, 0, nullptr);
    }
    static void TearDownTestSuite() {
        log_term(handle);
        delete sink;
    }
    void SetUp() override {
        ASSERT_TRUE(sink->ok());
        ASSERT_NE(handle, nullptr);
        fs::remove_all(tools);
        fs::create_directories(tools);
        for (const char* name : {"ipmitool", "ireset", "hwreset"})
            testfile::write_file(tools + "/" + name, standin, 0755);
        sink->clear();
    }
    void TearDown() override { actctrl_bmc_term("rc"); }

    void use(const Conf& c) { testfile::write_file(inst + "/etc/mox.conf", conf_text(c)); }
    void scripted(const char* flag, const std::string& text = "") {
        testfile::write_file(tools + "/" + flag, text);
    }

    static inline LOGLIB_OBJ* handle = nullptr;
    static inline testlogsink::LogSink* sink = nullptr;
};

TEST_F(BmcTest, ToolChoiceFallsBackAlongTheListAndNeedsAnInstalledTool) {
    struct Case {
        const char* name;
        const char* list;
        const char* preferred;
        std::vector<const char*> missing;
        const char* extra_root;
        int init;
        const char* tool;  // first word of the recorded call
    };
    const Case cases[] = {
        {"preferred installed", "ireset,ipmitool", "ipmitool", {}, "", 0, "ipmitool"},
        {"preferred missing", " ireset , ipmitool ", "ireset", {"ireset"}, "", 0, "ipmitool"},
        {"preferred unlisted and missing", "hwreset", "ireset", {"ireset"}, "", 0, "hwreset"},
        {"none installed", "ireset,ipmitool", "ireset", {"ireset", "ipmitool"}, "", 99, nullptr},
        {"empty list", ",,", "ipmitool", {}, "", 99, nullptr},
        {"dummy configuration", "ipmitool", "ipmitool", {}, "<dummyconf>1</dummyconf>", 1, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        Conf conf;
        conf.fstop_list = c.list;
        conf.fstop_cmd = c.preferred;
        conf.extra_root = c.extra_root;
        use(conf);
        for (const char* m : c.missing) fs::remove(tools + "/" + m);
        ASSERT_EQ(actctrl_bmc_init(handle, "rc"), c.init);
        if (c.tool != nullptr) {
            EXPECT_EQ(actctrl_bmc_main("sb", 0), 0);
            std::vector<std::string> runs = testfile::read_lines(calls);
            ASSERT_EQ(runs.size(), 1u);
            EXPECT_EQ(runs[0].substr(0, runs[0].find(' ')), c.tool);
        } else {
            EXPECT_EQ(actctrl_bmc_main("sb", 0), 99);
            EXPECT_TRUE(testfile::read_lines(calls).empty());
        }
        actctrl_bmc_term("rc");
    }
    EXPECT_EQ(actctrl_bmc_init(nullptr, "rc"), 3);
}

TEST_F(BmcTest, FailingIpmitoolRetriesOverLanplusWithThePasswordOutOfArgv) {
    Conf conf;
    conf.timeout = 3;
    use(conf);
    ASSERT_EQ(actctrl_bmc_init(handle, "rc"), 0);
    scripted("exit", "1");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(actctrl_bmc_main("sb", 0), 99);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 3s);
    const std::string first = "ipmitool -H 198.18.9.2 -U admin -E power reset |pw=secret";
    const std::string lan = "ipmitool -H 198.18.9.2 -I lanplus -U admin -E power reset |pw=secret";
    EXPECT_EQ(testfile::read_lines(calls), (std::vector<std::string>{first, first, lan, lan}));
    ASSERT_TRUE(sink->wait_line("force stop failed.(" + tools + "/ipmitool)"));
    EXPECT_EQ(sink->count("cmd retry(host=198.18.9.2 num=1)."), 2);
    EXPECT_EQ(sink->count("password:XXX"), 4);  // one per table entry at init
    EXPECT_EQ(sink->count("secret"), 0);
}

TEST_F(BmcTest, SuccessEndsTheAttemptsAndActionChangesArePickedUp) {
    Conf conf;
    use(conf);
    ASSERT_EQ(actctrl_bmc_init(handle, "rc"), 0);
    EXPECT_EQ(actctrl_bmc_main("sb", 0), 0);
    conf.action = "nmi";
    use(conf);
    EXPECT_EQ(actctrl_bmc_main("sb", 0), 0);
    // An unknown word is refused once and then stays stored: the next stop goes ahead
    // with the word loaded before.
    conf.action = "off";
    use(conf);
    EXPECT_EQ(actctrl_bmc_main("sb", 0), 3);
    EXPECT_EQ(actctrl_bmc_main("sb", 0), 0);
    const std::string base = "ipmitool -H 198.18.9.2 -U admin -E power ";
    EXPECT_EQ(testfile::read_lines(calls),
              (std::vector<std::string>{base + "reset |pw=secret", base + "diag |pw=secret",
                                        base + "diag |pw=secret"}));
    // No usable entry: host missing (sd) or no device at all; unknown server.
    for (const char* srv : {"sd", "zz"}) {
        EXPECT_EQ(actctrl_bmc_main(srv, 0), 99) << srv;
        EXPECT_EQ(actctrl_bmc_main(srv, 1), 0) << srv;
    }
}

TEST_F(BmcTest, OtherToolsDropEmptyUserAndPasswordInTheAlternativeForm) {
    Conf conf;
    conf.fstop_list = "hwreset";
    conf.fstop_cmd = "hwreset";
    use(conf);
    ASSERT_EQ(actctrl_bmc_init(handle, "rc"), 0);
    scripted("exit", "2");
    EXPECT_EQ(actctrl_bmc_main("sc", 0), 99);
    const std::string first = "hwreset -r -N 198.18.9.3 -U  -P  |pw=unset";
    const std::string alt = "hwreset -r -N 198.18.9.3 |pw=unset";
    EXPECT_EQ(testfile::read_lines(calls), (std::vector<std::string>{first, first, alt, alt}));
    // With a password the tool gets it in its vector (no other way), logged as "XXX".
    fs::remove(calls);
    EXPECT_EQ(actctrl_bmc_main("sb", 0), 99);
    EXPECT_EQ(testfile::read_lines(calls).front(),
              "hwreset -r -N 198.18.9.2 -U admin -P secret |pw=unset");
    EXPECT_TRUE(sink->wait_line("cmd=" + tools + "/hwreset -r -N 198.18.9.2 -U admin -P XXX"));
    EXPECT_EQ(sink->count("secret"), 0);
}

TEST_F(BmcTest, ZeroTimeoutStopsTheToolAtOnce) {
    Conf conf;
    conf.timeout = 0;
    use(conf);
    ASSERT_EQ(actctrl_bmc_init(handle, "rc"), 0);
    scripted("hang");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(actctrl_bmc_main("sb", 0), 99);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_TRUE(sink->wait_line("cmd timeout.(host=198.18.9.2 opt=0 time=0)"));
}

TEST_F(BmcTest, AToolPastItsTimeIsEndedBySigtermOrAfterThreeSecondsBySigkill) {
    struct Case {
        const char* name;
        bool deaf;
        const char* line;
        std::chrono::seconds at_least;
    };
    const Case cases[] = {
        {"ends on SIGTERM", false, "daemon exit(sig=15).", 0s},
        {"ignores SIGTERM", true, "daemon not exit.(pid=", 3s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sink->clear();
        fs::remove(tools + "/deaf");
        use(Conf{});
        ASSERT_EQ(actctrl_bmc_init(handle, "rc"), 0);
        scripted("hang");
        if (c.deaf) scripted("deaf");
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(actctrl_bmc_main("sb", 0), 99);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_TRUE(sink->wait_line("cmd timeout.(host=198.18.9.2 opt=0"));
        EXPECT_TRUE(sink->wait_line(c.line));
        EXPECT_GE(took, 1s + c.at_least);  // the one-second time-out, then the ladder
        EXPECT_LT(took, 1s + c.at_least + 5s);
        actctrl_bmc_term("rc");
    }
}

TEST_F(BmcTest, LampRequestsRunInTheBackground) {
    ASSERT_EQ(actctrl_bmc_init(handle, "rc"), 0);
    EXPECT_EQ(actctrl_bmc_main("sb", 1), 0);
    ASSERT_TRUE(testwait::eventually([] { return testfile::read_lines(calls).size() == 1; }));
    EXPECT_EQ(actctrl_bmc_main("sb", 2), 0);
    ASSERT_TRUE(testwait::eventually([] { return testfile::read_lines(calls).size() == 2; }));
    EXPECT_EQ(testfile::read_lines(calls),
              (std::vector<std::string>{"hwreset -i40 -N 198.18.9.2 -U admin -P secret |pw=unset",
                                        "hwreset -i0 -N 198.18.9.2 -U admin -P secret |pw=unset"}));
}

TEST_F(BmcTest, FinalActionsRunTheToolOfThisServer) {
    struct Case {
        const char* name;
        int code;
        const char* flag;
        const char* text;
        int result;
        const char* call;
    };
    const Case cases[] = {
        {"reset", 0x200000e, nullptr, "", 0, "ipmitool power reset |pw=unset"},
        {"power off", 0x100000f, nullptr, "", 0, "ipmitool power off |pw=unset"},
        {"cycle", 0x2000010, nullptr, "", 0, "ipmitool power cycle |pw=unset"},
        {"nmi fails", 0x2000011, "exit", "1", 99, "ipmitool power diag |pw=unset"},
        {"ended by a signal counts as done", 0x200000e, "die", "", 0,
         "ipmitool power reset |pw=unset"},
        {"not a BMC code", 0x2000002, nullptr, "", 3, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        if (c.flag != nullptr) scripted(c.flag, c.text);
        EXPECT_EQ(actctrl_exec_ipmicmd(c.code), c.result);
        if (c.call != nullptr) {
            EXPECT_EQ(testfile::read_lines(calls), std::vector<std::string>{c.call});
        } else {
            EXPECT_TRUE(testfile::read_lines(calls).empty());
        }
    }
    fs::remove(tools + "/ipmitool");
    EXPECT_EQ(actctrl_exec_ipmicmd(0x200000e), 1);
}

// The process manager carries final actions out with its configuration unloaded.
TEST_F(BmcTest, FinalActionReadsItsSettingsWithTheConfigurationUnloaded) {
    ASSERT_EQ(xmllib_unload_config(), 0);
    const int result = actctrl_exec_ipmicmd(0x200000e);
    const std::vector<std::string> seen = testfile::read_lines(calls);
    // The caller's own load is left as it was: nothing loaded.
    char buf[64] = "";
    int size = sizeof buf;
    const int after =
        xmllib_get_value("/root/cluster/finalaction/command", MOXXML_VALUE_STRING, buf, &size);
    ASSERT_EQ(xmllib_load_config(), 0);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(seen, std::vector<std::string>{"ipmitool power reset |pw=unset"});
    EXPECT_NE(after, 0);
}

// The simulator plays server sb's BMC on its address; the real ipmitool drives it.
TEST_F(BmcTest, SimulatedBmcIsResetByTheRealTool) {
    const std::string sim = "/tmp/bmc-sim";
    ASSERT_TRUE(fs::exists("/usr/bin/ipmi_sim")) << "scripts/setup installs openipmi";
    ASSERT_TRUE(fs::exists("/usr/bin/ipmitool")) << "scripts/setup installs ipmitool";
    ASSERT_EQ(std::getenv("MOX_IN_SANDBOX") != nullptr, true);
    ASSERT_EQ(std::system("ip addr add 198.18.9.2/32 dev lo 2>/dev/null; true"), 0);
    fs::create_directories(sim + "/state");
    testfile::write_file(sim + "/lan.conf",
                         "name \"bmcsb\"\n"
                         "set_working_mc 0x20\n"
                         "  startlan 1\n"
                         "    addr 198.18.9.2 623\n"
                         "    priv_limit admin\n"
                         "    allowed_auths_callback none md2 md5 straight\n"
                         "    allowed_auths_user none md2 md5 straight\n"
                         "    allowed_auths_operator none md2 md5 straight\n"
                         "    allowed_auths_admin none md2 md5 straight\n"
                         "    guid a123456789abcdefa123456789abcdef\n"
                         "  endlan\n"
                         "  chassis_control \"" +
                             sim +
                             "/chassis 0x20\"\n"
                             "  user 2 true \"admin\" \"secret\" admin 10 none md2 md5 straight\n");
    testfile::write_file(sim + "/cmds.emu",
                         "mc_setbmc 0x20\n"
                         "mc_add 0x20 0 no-device-sdrs 0x23 9 8 0x9f 0x1291 0xf02 persist_sdr\n"
                         "mc_enable 0x20\n");
    testfile::write_file(
        sim + "/chassis",
        "#!/bin/sh\necho \"$*\" >> " + sim +
            "/chassis.log\n"
            "case \"$2\" in get) shift 2; for p in \"$@\"; do echo \"$p:0\"; done;; "
            "esac\nexit 0\n",
        0755);
    testproc::Spawned simulator({"/usr/bin/ipmi_sim", "-c", sim + "/lan.conf", "-f",
                                 sim + "/cmds.emu", "-s", sim + "/state", "-n"});
    ASSERT_TRUE(simulator.started());
    fs::remove(tools + "/ipmitool");
    fs::create_symlink("/usr/bin/ipmitool", tools + "/ipmitool");
    Conf conf;
    conf.timeout = 3;
    // The simulator speaks IPMI 1.5 over the LAN: the alternative form uses "lan".
    conf.ipmitool_extra = "<option><ifname>lan</ifname></option>";
    use(conf);
    ASSERT_EQ(actctrl_bmc_init(handle, "rc"), 0);

    // Meanwhile no process shows the password in its arguments.
    std::atomic<bool> done{false};
    std::atomic<int> exposed{0};
    std::thread watch([&] {
        while (!done) {
            for (const auto& p : fs::directory_iterator("/proc")) {
                std::string args = testfile::read_file(p.path().string() + "/cmdline");
                if (args.find("secret") != std::string::npos) ++exposed;
            }
            std::this_thread::sleep_for(20ms);
        }
    });
    EXPECT_EQ(actctrl_bmc_main("sb", 0), 0);
    done = true;
    watch.join();
    EXPECT_EQ(exposed.load(), 0);
    EXPECT_NE(testfile::read_file(sim + "/chassis.log").find("set reset 1"), std::string::npos);
}

}  // namespace
