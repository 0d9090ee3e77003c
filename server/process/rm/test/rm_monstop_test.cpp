// The daemon's stop of a monitor thread (rm_mon_stop with no time-out of its own): a thread
// that leaves is joined; one held past the monitor's time-out and its ladders is given up
// once the bound has passed, keeps its owner, and writes nothing when it wakes late.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "rm.h"
#include "rm_test_tree.h"

using namespace std::chrono_literals;

namespace {

// What a monitor thread did; the gate holds it as a kernel call that never returns would.
struct MonitorRun {
    bool honour_stop = false;
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    std::atomic<bool> end_step_ran{false};
    std::atomic<bool> wrote_after_wake{false};
    std::atomic<bool> returned{false};
};
MonitorRun* g_run = nullptr;

void end_step(void*) {
    g_run->end_step_ran = true;
}

void* monitor_body(void* arg) {
    auto* pmon = static_cast<RM_MON_INFO*>(arg);
    RmThread* ref = rm_monthread_enter(pmon, end_step);
    MonitorRun& run = *g_run;
    if (run.honour_stop) {
        while (!ref->stop_check()) ref->sleep_or_stop(1s);
    } else {
        std::unique_lock lock(run.m);
        run.cv.wait(lock, [&] { return run.open; });
        lock.unlock();
        // Woken late: its stop check ends it, and an abandoned thread writes nothing.
        if (!ref->stop_check() || !ref->abandoned()) run.wrote_after_wake = true;
    }
    rm_monthread_leave(ref);
    run.returned = true;
    return nullptr;
}

class MonitorStop : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        rmtest::install(
            "<cluster><bootwait>0</bootwait></cluster><server name=\"s1\">"
            "<priority>0</priority></server>");
    }
    void SetUp() override {
        rmtest::open_config();
        pmon_ = std::make_unique<RM_MON_INFO>();
        std::snprintf(pmon_->rsc.sztype, sizeof pmon_->rsc.sztype, "genw");
        std::snprintf(pmon_->rsc.szname, sizeof pmon_->rsc.szname, "held");
        pmon_->rsc.ntmot = 1;
        pmon_->rsc.actmonflag = 1;
        pmon_->mon.pmonfunc = monitor_body;
        pthread_mutex_init(&pmon_->mon.prcmutex, nullptr);
    }
    void TearDown() override {
        pthread_mutex_destroy(&pmon_->mon.prcmutex);
        rmtest::close_config();
        g_run = nullptr;
    }
    std::unique_ptr<RM_MON_INFO> pmon_;
};

TEST_F(MonitorStop, AThreadThatLeavesIsJoinedAndRunsItsEndStep) {
    MonitorRun run;
    run.honour_stop = true;
    g_run = &run;
    ASSERT_EQ(rm_mon_start(pmon_.get()), RM_OK);
    EXPECT_EQ(rm_mon_stop(pmon_.get(), 0), RM_OK);
    EXPECT_EQ(pmon_->mon.td.pref, nullptr);
    EXPECT_TRUE(run.end_step_ran);
    EXPECT_TRUE(run.returned);
}

TEST_F(MonitorStop, AHeldThreadIsGivenUpAfterTheMonitorsTimeoutAndMargin) {
    MonitorRun run;
    g_run = &run;
    ASSERT_EQ(rm_mon_start(pmon_.get()), RM_OK);
    const auto limit = rm_mon_stop_limit(pmon_.get());
    EXPECT_GE(limit, 1s + 20s);  // the check's time-out and a resident program's ladder
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(rm_mon_stop(pmon_.get(), 0), RM_NG);
    const auto took = std::chrono::steady_clock::now() - begin;
    // The bound is the behaviour: the stop went on once it had passed.
    EXPECT_GE(took, limit);
    EXPECT_LT(took, limit + 15s);
    RmThread* kept = pmon_->mon.td.pref;
    ASSERT_NE(kept, nullptr);  // still running: its owner object stays
    {
        std::lock_guard lock(run.m);
        run.open = true;
    }
    run.cv.notify_all();
    ASSERT_TRUE(kept->join_by(std::chrono::steady_clock::now() + 20s));
    EXPECT_FALSE(run.end_step_ran);
    EXPECT_FALSE(run.wrote_after_wake);
    EXPECT_TRUE(run.returned);
    rm_thread_drop(pmon_->mon.td);
}

}  // namespace
