// The monitor trace log as its lines arrive in the module log files that the real event
// daemon writes: open once per process, levels from the type's policy or the defaults,
// texts cut at 1023 characters and never read as a format.
#include "montrace.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "cs_child.h"
#include "testfile.h"
#include "testtree.h"
#include "testwait.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const std::string kInst = "/opt/vek/kestravion";

std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string log_of(const std::string& type) {
    return slurp(kInst + "/log/" + type + ".log.cur");
}

bool arrives(const std::string& type, const std::string& text) {
    return testwait::eventually([&] { return log_of(type).find(text) != std::string::npos; }, 20s);
}

class MonTrace : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        testtree::install_policies(kInst);
        for (const char* dir : {"/log", "/perf", "/tmp", "/work", "/bin"})
            fs::create_directories(kInst + dir);
        testfile::write_file(kInst + "/etc/mox.conf",
                             "<root><cluster><name>test</name></cluster></root>\n");
        testfile::write_file(kInst + "/etc/policy/deep.pol",
                             "<root><deep><log><level>8</level><size>200000</size></log>"
                             "</deep></root>\n");
        const std::string daemon = kInst + "/bin/moxevent";
        fs::copy_file(std::string(std::getenv("MOX_BUILD_DIR")) + "/bin/moxevent", daemon,
                      fs::copy_options::overwrite_existing);
        cs::ChildSpec spec;
        spec.path = daemon;
        spec.argv = {daemon};
        int err = 0;
        auto child = cs::Child::start(spec, &err);
        ASSERT_TRUE(child) << "errno " << err;
        daemon_ = new cs::Child(std::move(*child));
        ASSERT_TRUE(testwait::eventually([] { return fs::exists(kInst + "/tmp/sockevent"); }));
    }
    static void TearDownTestSuite() {
        if (daemon_ != nullptr && daemon_->running()) {
            daemon_->kill(SIGUSR1);
            daemon_->wait(20s);
        }
        delete daemon_;
    }
    void TearDown() override { traceclose(); }

    static inline cs::Child* daemon_ = nullptr;
};

TEST_F(MonTrace, ClosedUntilOpenedWithAType) {
    LOGLIB_OBJ* h = reinterpret_cast<LOGLIB_OBJ*>(this);
    EXPECT_EQ(tracehandle(&h), 1);
    EXPECT_EQ(h, reinterpret_cast<LOGLIB_OBJ*>(this));
    EXPECT_EQ(traceopen(""), 1);
    EXPECT_EQ(traceopen(nullptr), 1);
    EXPECT_EQ(tracehandle(&h), 1);
    trace(4, __FILE__, __LINE__, __func__, "nobody reads this");

    ASSERT_EQ(traceopen("genw"), 0);
    ASSERT_EQ(tracehandle(&h), 0);
    EXPECT_NE(h, nullptr);
    traceclose();
    EXPECT_EQ(tracehandle(&h), 1);
}

TEST_F(MonTrace, FirstOpenWinsAndDefaultsHoldWithoutAPolicy) {
    // No policy "genw" in this tree: level 4, so the level-8 line is dropped.
    ASSERT_EQ(traceopen("genw"), 0);
    EXPECT_EQ(traceopen("deep"), 0);
    MONTRACE(8, "hidden line");
    MONTRACE(4, "path %s then %d", "/x/%s/%d", 7);
    MONTRACE(4, "%s", std::string(2000, 'x').c_str());
    MONTRACE(4, "last of genw");
    ASSERT_TRUE(arrives("genw", "last of genw"));
    const std::string log = log_of("genw");
    EXPECT_NE(log.find("path /x/%s/%d then 7"), std::string::npos) << log;
    EXPECT_EQ(log.find("hidden line"), std::string::npos);
    // The log library shortens a line further to its own record; never beyond the cut.
    EXPECT_NE(log.find(std::string(200, 'x')), std::string::npos) << log;
    EXPECT_EQ(log.find(std::string(1024, 'x')), std::string::npos);
    EXPECT_FALSE(fs::exists(kInst + "/log/deep.log.cur"));
}

TEST_F(MonTrace, LevelFromTheTypesPolicyAfterAReopen) {
    ASSERT_EQ(traceopen("genw"), 0);
    traceclose();
    ASSERT_EQ(traceopen("deep"), 0);
    MONTRACE(8, "deep trace line");
    EXPECT_TRUE(arrives("deep", "deep trace line"));
}

}  // namespace
