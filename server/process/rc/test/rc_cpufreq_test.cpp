// CPU frequency control against a tree of fake CPUs: the governor files, the CPU
// information file and the driver load command all live in a temporary directory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "cpuctrl.h"
#include "gmint_api.h"
#include "moxlog.h"
#include "rc.h"
#include "rc_side.h"
#include "rc_testworld.h"
#include "shmrm.h"
#include "testfile.h"
#include "testlogsink.h"
#include "testtree.h"
#include "testwait.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using rctest::kInst;
const std::string kCpus = "/tmp/rc-cpufreq";

std::string conf(int use, int driver = 0) {
    return "<root><cluster><name>c1</name><event><method>0</method></event><cpufreq><use>" +
           std::to_string(use) + "</use><driver><use>" + std::to_string(driver) +
           "</use><name>fake_cpufreq</name><load><command>" + kCpus +
           "/load</command><option>-q -v</option></load></driver><file><path>" + kCpus +
           "/cpu%d/cpufreq</path></file><cpuinfo><path>" + kCpus +
           "/cpuinfo</path></cpuinfo><interval>1</interval></cpufreq></cluster>"
           "<rc><cpufreq><timeout>1</timeout><initwait>1</initwait></cpufreq>"
           "<checkgroup><interval>3600</interval></checkgroup></rc>"
           "<server name=\"s-a\"><priority>0</priority></server>"
           "<group name=\"g1\"><type>failover</type><policy name=\"s-a\"><order>0</order>"
           "</policy></group></root>";
}

std::string governor(int cpu) {
    std::string text =
        testfile::read_file(kCpus + "/cpu" + std::to_string(cpu) + "/cpufreq/scaling_governor");
    return text;
}

std::string all_governors() {
    std::string out;
    for (int cpu = 0; cpu < 4; ++cpu) out += governor(cpu) + (cpu < 3 ? "," : "");
    return out;
}

class CpufreqTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        testtree::install_policies(kInst);
        rctest::make_world(conf(1), 1);
        sink = rctest::open_trace();
        ASSERT_NE(rc_tracehandle, nullptr);
    }
    static void TearDownTestSuite() {
        cpuctrl_term("rc");
        rctest::close_trace(sink);
        rctest::end_world();
    }
    void SetUp() override {
        ASSERT_TRUE(sink->ok());
        ASSERT_EQ(shmrm_setgrpstat("g1", MOX_STATUS_OFFLINE), 0);
        fs::remove_all(kCpus);
        std::string info;
        for (int cpu = 0; cpu < 4; ++cpu) {
            testfile::write_file(kCpus + "/cpu" + std::to_string(cpu) + "/cpufreq/scaling_governor",
                                 "ondemand\n");
            info += "processor\t: " + std::to_string(cpu) + "\nmodel name\t: fake\n\n";
        }
        testfile::write_file(kCpus + "/cpuinfo", info);
        testfile::write_file(kCpus + "/load", "#!/bin/sh\necho \"50% of $*\"\nexit 1\n", 0755);
        use(conf(1));
        rc_skip_cpuctrl = 0;
        sink->clear();
    }
    // The next test's initialisation must not run under a change still finishing.
    void TearDown() override { rc_gmint_cpufreq_join(); }
    void use(const std::string& text) { testfile::write_file(kInst + "/etc/mox.conf", text); }
    std::string level() {
        char buf[32] = "";
        EXPECT_EQ(rc_gmint_get_cpufreq(buf), 0);
        return buf;
    }

    static inline testlogsink::LogSink* sink = nullptr;
};

TEST_F(CpufreqTest, AutomaticAndManualLevels) {
    ASSERT_EQ(cpuctrl_init(rc_tracehandle), 0);
    // The start-up check switched every CPU and returned to the governor found.
    EXPECT_EQ(all_governors(), "ondemand,ondemand,ondemand,ondemand");
    EXPECT_TRUE(sink->wait_line("CPU NUM : 4"));
    EXPECT_EQ(rc_gmint_cpufreq("high"), 0);
    EXPECT_EQ(all_governors(), "performance,performance,performance,performance");
    EXPECT_EQ(rc_gmint_cpufreq("high"), 6);
    // One CPU differing makes every CPU written again.
    testfile::write_file(kCpus + "/cpu2/cpufreq/scaling_governor", "ondemand\n");
    EXPECT_EQ(cpuctrl_changelevel("high"), 0);
    EXPECT_EQ(governor(2), "performance");

    rc_gmint_cpufreq_check();  // every group offline
    EXPECT_EQ(all_governors(), "powersave,powersave,powersave,powersave");
    EXPECT_TRUE(sink->wait_event(122));

    EXPECT_EQ(rc_gmint_set_cpufreq("performance"), 0);
    EXPECT_EQ(level(), "performance (manual)");
    rc_gmint_cpufreq_check();  // manual mode: left alone
    EXPECT_EQ(governor(0), "performance");
    EXPECT_EQ(rc_gmint_set_cpufreq("userspace"), 0);
    EXPECT_EQ(all_governors(), "userspace,userspace,userspace,userspace");
    EXPECT_TRUE(sink->wait_line("CPU frequency changed to userspace."));

    EXPECT_EQ(rc_gmint_set_cpufreq("reset"), 0);
    EXPECT_EQ(level(), "userspace");
    rc_gmint_cpufreq_grpstart();
    EXPECT_EQ(governor(3), "performance");

    // Use flag off: no change, no level, and the manual mode cannot be left.
    EXPECT_EQ(rc_gmint_set_cpufreq("low"), 0);
    use(conf(0));
    EXPECT_EQ(cpuctrl_changelevel("high"), 5);
    EXPECT_EQ(level(), "-");
    EXPECT_EQ(rc_gmint_set_cpufreq("reset"), static_cast<int>(RC_ERROR_SOMEERROR));
    EXPECT_EQ(rc_skip_cpuctrl.load(), 1);
    EXPECT_EQ(rc_gmint_set_cpufreq(nullptr), static_cast<int>(RC_ERROR_PARAM));
}

TEST_F(CpufreqTest, InitialisationFailures) {
    // A failing driver load: its output is logged with "%" shown as "#".
    use(conf(1, 1));
    EXPECT_EQ(cpuctrl_init(rc_tracehandle), 4);
    EXPECT_TRUE(sink->wait_line("STDOUT<50# of -q -v fake_cpufreq>"));
    use(conf(0, 1));
    EXPECT_EQ(cpuctrl_init(rc_tracehandle), 0);  // driver only loaded when in use
    EXPECT_EQ(cpuctrl_changelevel("high"), 5);
    // A CPU without its governor file (no cpufreq support).
    fs::remove(kCpus + "/cpu3/cpufreq/scaling_governor");
    EXPECT_EQ(cpuctrl_init(rc_tracehandle), 2);
    use(conf(1));
    EXPECT_EQ(cpuctrl_init(rc_tracehandle), 4);
    EXPECT_EQ(cpuctrl_init(nullptr), 7);
}

TEST_F(CpufreqTest, HangingChangeTimesOutAndFinishesAlone) {
    ASSERT_EQ(cpuctrl_init(rc_tracehandle), 0);
    // CPU 0's governor file becomes a pipe nobody writes: the change blocks on it.
    const std::string pipe = kCpus + "/cpu0/cpufreq/scaling_governor";
    fs::remove(pipe);
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(rc_gmint_cpufreq("high"), 4);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_TRUE(sink->wait_line("cpufreq thread timeout."));
    // Unblocked, the abandoned change finishes on its own.
    int fd = open(pipe.c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "ondemand\n", 9), 9);
    // Joining waits for the abandoned change to end: every CPU has its level by then.
    rc_gmint_cpufreq_join();
    EXPECT_EQ(governor(3), "performance");
    EXPECT_TRUE(testwait::eventually([] { return governor(3) == "performance"; }));
    close(fd);
}

// The group check thread keeps the level in step with the groups of this server: high
// while one is not offline, low once all are, silent when the level is already right.
TEST_F(CpufreqTest, GroupCheckThreadFollowsTheGroups) {
    ASSERT_EQ(cpuctrl_init(rc_tracehandle), 0);
    ASSERT_EQ(shmrm_setgrpstat("g1", MOX_STATUS_ONLINE_PENDING), 0);
    rc_main_end = 0;
    std::thread check([] { rc_sub(nullptr); });
    EXPECT_TRUE(sink->wait_line("cpucheck start(int:1)"));
    EXPECT_TRUE(testwait::eventually(
        [] { return all_governors() == "performance,performance,performance,performance"; }));
    EXPECT_TRUE(sink->wait_line("CPUFREQ: change to high (some grp not offline)"));
    EXPECT_TRUE(sink->wait_event(121));
    EXPECT_TRUE(sink->wait_line("CPUFREQ: already changed(high)"));

    ASSERT_EQ(shmrm_setgrpstat("g1", MOX_STATUS_OFFLINE), 0);
    EXPECT_TRUE(testwait::eventually(
        [] { return all_governors() == "powersave,powersave,powersave,powersave"; }));
    EXPECT_TRUE(sink->wait_event(122));
    rc_main_end = 1;
    check.join();
    rc_main_end = 0;
    EXPECT_TRUE(sink->wait_line("group check thread is stopped"));
}

}  // namespace
