// Final actions that are held back and the texts of their events, as the real event daemon
// writes them in the sandbox (the catalogue's events go to its file destination "uptime"
// here instead of syslog): the halt counter and its limit, the survive setting with no
// other server alive, and the names a dependency time-out lists.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cs_child.h"
#include "gmint.h"
#include "gmthrd.h"
#include "moxreg.h"
#include "rc.h"
#include "rc_testworld.h"
#include "rc_util.h"
#include "shmnm.h"
#include "shmrm.h"
#include "testfile.h"
#include "testtree.h"
#include "testwait.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using rctest::kInst;

const std::string kPreactLog = kInst + "/work/preact.log";

#define GRP(name, body)                                              \
    "<group name=\"" name                                            \
    "\"><type>failover</type><start>1</start><failover>1</failover>" \
    "<exclusive>0</exclusive><failback>0</failback>" body "</group>"
#define DEP(n) "<depend name=\"d" #n "\"/>"

// h1's final action halts the server; gd depends on nine groups
// that are never online and gives up at once.
const char* kConf =
    "<root><cluster><name>c1</name><survive><rscact>1</rscact></survive></cluster>"
    "<server name=\"sa\"><priority>0</priority></server>"
    "<server name=\"sb\"><priority>1</priority></server>"  //
    GRP("gh", "<resource name=\"exec@h1\"/>")              //
    GRP("gd", "<depend><act>" DEP(1) DEP(2) DEP(3) DEP(4) DEP(5) DEP(6) DEP(7) DEP(8)
                  DEP(9) "<timeout>0</timeout></act></depend>")  //
    GRP("d1", "") GRP("d2", "") GRP("d3", "") GRP("d4", "") GRP("d5", "") GRP("d6", "")
        GRP("d7", "") GRP("d8", "") GRP("d9", "")  //
    "<resource><types name=\"exec\"/>"
    "<exec name=\"h1\"><act><timeout>9</timeout><action>4</action><fo>0</fo>"
    "<preaction><use>1</use><path>preact.sh</path></preaction></act>"
    "<deact><timeout>9</timeout></deact></exec>"
    "</resource></root>\n";

std::string events() {
    return testfile::read_file(kInst + "/log/uptime.log.cur");
}

bool logged(const std::string& text) {
    return testwait::eventually([&] { return events().find(text) != std::string::npos; }, 20s);
}

class FinactEvents : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        rctest::make_world(kConf, 2, 12);
        // The event daemon reads the real policies; this process keeps the ones loaded above.
        testtree::install_policies(kInst);
        const std::string src = std::getenv("MOX_SOURCE_DIR");
        std::string catalogue = testfile::read_file(src + "/server/process/rc/messages/rc.msg.us");
        for (size_t at = 0; (at = catalogue.find("SEND=", at)) != std::string::npos;) {
            size_t end = catalogue.find('\n', at);
            catalogue.replace(at, end - at, "SEND=uptime");
            at = end;
        }
        testfile::write_file(kInst + "/messages/rc.msg.us", catalogue);
        for (const char* dir : {"/log", "/perf", "/tmp", "/bin"})
            fs::create_directories(kInst + dir);
        const std::string daemon = kInst + "/bin/moxevent";
        fs::copy_file(std::string(std::getenv("MOX_BUILD_DIR")) + "/bin/moxevent", daemon,
                      fs::copy_options::overwrite_existing);
        cs::ChildSpec spec;
        spec.path = daemon;
        spec.argv = {daemon};
        int err = 0;
        auto child = cs::Child::start(spec, &err);
        ASSERT_TRUE(child) << "errno " << err;
        daemon_.emplace(std::move(*child));
        ASSERT_TRUE(testwait::eventually([] { return fs::exists(kInst + "/tmp/sockevent"); }));
        ASSERT_EQ(xmllib_load_policy("rc"), 0);
        ASSERT_EQ(xmllib_load_policy("reg"), 0);
        ASSERT_EQ(rc_trace_open(), 0);
        ASSERT_EQ(reg_init("rc"), 0);

        std::snprintf(g_envblk_ex.moxinstpath, sizeof g_envblk_ex.moxinstpath, "%s", kInst.c_str());
        g_envblk_ex.maxnode = 2;
        rc_tckconf = static_cast<int>(sysconf(_SC_CLK_TCK));
        std::snprintf(rc_localsrvname, sizeof rc_localsrvname, "sb");
        ASSERT_EQ(shmnm_create(), 0);
        ASSERT_EQ(shmnm_attach(), 0);
        ASSERT_EQ(shmnm_addnode("sa", 0), 0);
        ASSERT_EQ(shmnm_addnode("sb", 1), 0);
        testfile::write_file(
            kInst + "/etc/policy/exec.pol",
            "<root><exec><path>bin/agent.sh</path></exec>"
            "<resource><exec><dependtype>disk</dependtype></exec></resource></root>\n");
        ASSERT_EQ(xmllib_load_policy("exec"), 0);
        testfile::write_file(kInst + "/scripts/gh/h1/preact.sh",
                             "#!/bin/sh\necho \"preact $MOX_EVENT\" >> " + kPreactLog + "\n", 0755);
    }
    static void TearDownTestSuite() {
        rc_trace_close();
        if (daemon_ && daemon_->running()) {
            daemon_->kill(SIGUSR1);
            daemon_->wait(20s);
        }
        daemon_.reset();
        shmnm_detach();
        shmnm_delete();
        rctest::end_world();
    }
    void SetUp() override {
        shmnm_setnodestat("sa", 1);
        shmnm_setnodestat("sb", 1);
        fs::remove(kPreactLog);
        rctest::set_settings([](RcSettings& s) {
            s.halt_max = 0;
            s.halt_fname[0] = '\0';
        });
    }

    static inline std::optional<cs::Child> daemon_;
};

int halt_count() {
    int count = -1;
    EXPECT_EQ(reg_get("rc", "halt", REG_KIND_INT, sizeof count, &count), 0);
    return count;
}

// The final actions of gh after its h1 failed to start.
void h1_failed() {
    ASSERT_EQ(shmrm_setgrpenv("gh", 0x1), 0);
    ASSERT_EQ(shmrm_setrscstat("gh", "exec", "h1", MOX_STATUS_ONLINE_FAILURE), 0);
    EXPECT_EQ(rc_gmthrd_rscerract("gh", 1, 0, 1), 0);
}

TEST_F(FinactEvents, HaltCounterIsRaisedUpToItsLimit) {
    rctest::set_settings([](RcSettings& s) {
        s.halt_max = 2;
        s.halt_lock = 0;  // with the lock the count rises once per daemon life
        std::snprintf(s.halt_fname, sizeof s.halt_fname, "halt");
    });
    int zero = 0;
    ASSERT_EQ(reg_set("rc", "halt", REG_KIND_INT, sizeof zero, &zero, 0), 0);
    EXPECT_EQ(rc_gmthrd_reghalt(), 0);
    EXPECT_EQ(halt_count(), 1);

    // Under the limit: counted, the pre-final-action script runs, the server is ended (the
    // request to the process manager fails here: no cluster segment in the sandbox).
    h1_failed();
    EXPECT_EQ(halt_count(), 2);
    EXPECT_EQ(testfile::read_file(kPreactLog), "preact START\n");
    EXPECT_EQ(rc_srv_end.exchange(0), 1);
    rc_grp_end = 0;
    fs::remove(kPreactLog);

    // At the limit a failed start neither halts nor runs the pre-final-action script.
    h1_failed();
    EXPECT_TRUE(
        logged("<event: 100> Final action not carried out: the limit of 2 was reached "
               "(resource h1)."))
        << events();
    EXPECT_EQ(rc_srv_end.load(), 0);
    EXPECT_EQ(halt_count(), 2);
    EXPECT_FALSE(fs::exists(kPreactLog));
}

TEST_F(FinactEvents, SurviveCancelsTheHaltWhenNoOtherServerIsAlive) {
    shmnm_setnodestat("sa", 2);
    h1_failed();
    EXPECT_TRUE(
        logged("<event: 500> Final action at start of resource h1 cancelled: no other "
               "server is alive."))
        << events();
    EXPECT_EQ(rc_srv_end.load(), 0);
    EXPECT_FALSE(fs::exists(kPreactLog));
}

TEST_F(FinactEvents, DependencyTimeOutNamesSevenGroupsThenDots) {
    shmnm_setnodestat("sa", 2);
    pthread_t th{};
    ASSERT_EQ(rc_gmint_strtgrpmine("gd", 1, 0, 0, &th, 1, 0), 0);
    EXPECT_EQ(rc_gmint_join(th), RC_ERROR_ONLINE);
    EXPECT_TRUE(
        logged("Group gd: waiting for the groups it depends on timed out "
               "(d1,d2,d3,d4,d5,d6,d7,...)"))
        << events();
}

}  // namespace
