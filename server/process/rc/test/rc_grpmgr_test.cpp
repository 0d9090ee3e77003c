// Monitor control of the group manager against a real segment and semaphore set of the
// sandbox: the single-monitor checks, the mixed outcome of the all-monitors form, and its
// one wait budget while nothing takes the instructions.
#include <gtest/gtest.h>

#include <chrono>

#include "grpmgr.h"
#include "rc.h"
#include "rc_testworld.h"

namespace {

const char* kConf =
    "<root><cluster><name>c1</name></cluster><server name=\"s-a\"><priority>0</priority></server>"
    "<monitor><types name=\"pidw\"/><pidw name=\"m1\"/><pidw name=\"m2\"/>"
    "<pidw name=\"m3\"/><pidw name=\"m4\"/></monitor></root>\n";
const char* const kMons[] = {"m1", "m2", "m3", "m4"};

class MonCtrl : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        rctest::make_world(kConf);
        for (const char* m : kMons) ASSERT_EQ(shmrm_addmon("pidw", m), 0);
    }
    static void TearDownTestSuite() { rctest::end_world(); }
    // Every monitor running and idle, no notice pending.
    void SetUp() override {
        for (const char* m : kMons) {
            ASSERT_EQ(shmrm_setmonstat("pidw", m, 1), 0);
            ASSERT_EQ(shmrm_setmoninst("pidw", m, 0x8000), 0);
        }
        while (sem_wait_rcaction(0) == 0) {
        }
    }
    static int low(const char* m) {
        int w = 0;
        EXPECT_EQ(shmrm_getmoninst("pidw", m, &w), 0);
        return w & 0xffff;
    }
};

TEST_F(MonCtrl, OneMonitorAndOneType) {
    EXPECT_EQ(rc_grpmgr_monrsc_suspend("", "nosuch", 0, 0), RC_ERROR_PARAM);
    EXPECT_EQ(rc_grpmgr_monrsc_suspend("none", "m1", 0, 0), RC_ERROR_PARAM);
    EXPECT_EQ(low("m1"), 0x8000);
    EXPECT_EQ(rc_grpmgr_monrsc_suspend("", "m1", 0, 0), 0);
    EXPECT_EQ(low("m1"), 0x21);
    EXPECT_EQ(rc_grpmgr_monrsc_suspend(nullptr, "m1", 0, 0), RC_ERROR_BUSY);
    EXPECT_EQ(rc_grpmgr_monrsc_resume("none", "", 0, 0), RC_ERROR_NOTCORRESPONDING);
    // The type form: m1 busy, the others suspended: mixed.
    EXPECT_EQ(rc_grpmgr_monrsc_suspend("pidw", "", 0, 0), RC_ERROR_SOMEERROR);
    EXPECT_EQ(low("m4"), 0x21);
}

TEST_F(MonCtrl, AllMonitorsCountRefusalsApart) {
    // m1 is stopped and refuses a suspend; the others take it: 0, one notice for all.
    ASSERT_EQ(shmrm_setmonstat("pidw", "m1", 2), 0);
    EXPECT_EQ(rc_grpmgr_monrsc_suspend("", "", 0, 0), 0);
    EXPECT_EQ(low("m1"), 0x8000);
    for (const char* m : {"m2", "m3", "m4"}) EXPECT_EQ(low(m), 0x121) << m;
    EXPECT_EQ(sem_wait_rcaction(0), 0);
    EXPECT_NE(sem_wait_rcaction(0), 0);
    // Only refusals: the state error.
    for (const char* m : kMons) {
        ASSERT_EQ(shmrm_setmonstat("pidw", m, 2), 0);
        ASSERT_EQ(shmrm_setmoninst("pidw", m, 0x8000), 0);
    }
    EXPECT_EQ(rc_grpmgr_monrsc_suspend("", "", 0, 0), RC_ERROR_STATUS);
}

TEST_F(MonCtrl, AllMonitorsWaitOneBudget) {
    // Nothing answers: the wait for four monitors is one budget of 3 s, not 3 s each.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(rc_grpmgr_monrsc_simu_start(nullptr, nullptr, 0, 3), 0);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(2500));
    EXPECT_LT(took, std::chrono::seconds(8));
    for (const char* m : kMons) EXPECT_EQ(low(m), 0x190) << m;
    EXPECT_EQ(sem_wait_rcaction(0), 0);
    EXPECT_NE(sem_wait_rcaction(0), 0);
}

}  // namespace
