// Instructions to the resource monitor against a real segment and semaphore set of the
// sandbox: the state checks of the single and batch forms, the word's high half, the
// busy guard under concurrency, and the replies of rcprobe playing the resource monitor.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "cs_child.h"
#include "gmint.h"
#include "moxipc.h"
#include "moxxml.h"
#include "rc.h"
#include "rc_testworld.h"
#include "shmrm.h"
#include "testfile.h"
#include "testwait.h"

namespace {

// Groups g1 (r1) and g2 (r2); monitors m1 and m3 watch r1, m2 watches nothing.
const char* kConf =
    "<root><cluster><name>c1</name></cluster><server name=\"s-a\"><priority>0</priority></server>"
    "<group name=\"g1\"><type>failover</type><resource name=\"exec@r1\"/></group>"
    "<group name=\"g2\"><type>failover</type><resource name=\"exec@r2\"/></group>"
    "<resource><types name=\"exec\"/><exec name=\"r1\"/><exec name=\"r2\"/></resource>"
    "<monitor><types name=\"pidw\"/><pidw name=\"m1\"><target>r1</target></pidw>"
    "<pidw name=\"m2\"/><pidw name=\"m3\"><target>r1</target></pidw></monitor></root>\n";

// Reads the monitor's whole 32-bit word. A failed read records a failure but still returns, with w
// at 0, because a fatal ASSERT cannot be used in a function that returns a value.
int word(const char* mon) {
    int w = 0;
    EXPECT_EQ(shmrm_getmoninst("pidw", mon, &w), 0);
    return w;
}

// The tests share one world, so what one writes to the segment stays for the next. SetUp puts back
// the instruction words, the simulation flags, r1's status and the semaphore, but leaves monitor
// status as it was.
class MonInst : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        rctest::make_world(kConf);
        for (const char* m : {"m1", "m2", "m3"}) ASSERT_EQ(shmrm_addmon("pidw", m), 0);
    }
    static void TearDownTestSuite() { rctest::end_world(); }
    void SetUp() override {
        for (const char* m : {"m1", "m2", "m3"}) {
            // 0x8000 in the low half is the idle word. Any instruction still standing there would
            // turn the next one away with RC_ERROR_BUSY.
            ASSERT_EQ(shmrm_setmoninst("pidw", m, 0x8000), 0);
            ASSERT_EQ(shmrm_setmonsimuflag("pidw", m, 0), 0);
        }
        ASSERT_EQ(shmrm_setrscstat("g1", "exec", "r1", MOX_STATUS_ONLINE), 0);
        // Each successful call takes one pending notice, so the loop ends with the semaphore
        // empty. A notice left over would be mistaken for one posted by the call under test.
        while (sem_wait_rcaction(0) == 0) {
        }
    }

    // rcprobe as the resource monitor, its output in a file.
    cs::Child start_rm(const std::string& out, const char* mode = nullptr) {
        // rcprobe is looked up beside the running test binary, so the working directory does not
        // matter but both must be built into one directory.
        std::string probe =
            (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "rcprobe").string();
        // O_TRUNC empties the file on each start, so lines written by an earlier rcprobe cannot
        // satisfy checks on a later one.
        int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        cs::ChildSpec spec;
        spec.path = probe;
        spec.argv = {probe, "rm-answer", "30"};
        if (mode != nullptr) spec.argv.push_back(mode);
        spec.stdio[1] = fd;
        auto child = cs::Child::start(spec);
        ::close(fd);
        EXPECT_TRUE(child.has_value());
        return std::move(*child);
    }
};

TEST_F(MonInst, StateChecksOfSingleAndBatchForms) {
    // The two forms part on the failure codes: 144 on status 0x101, or 160 without the simulation
    // flag, is taken by the single form and refused by the batch form. The pending-target row
    // fixes the order of checks: status 1 alone refuses a start with RC_ERROR_STATUS, but r1 at
    // 0x10002 yields RC_ERROR_BUSY first.
    struct Case {
        const char* name;
        const char* mon;
        int monstat;
        int rscstat;  // of r1, the target of m1
        int instruct;
        int single;  // result of the single form
        int batch;   // result of the batch form
        int simu = 0;
    } cases[] = {
        {"start without target", "m2", 2, MOX_STATUS_ONLINE, 16, 0, 0},
        {"start, target offline", "m1", 2, MOX_STATUS_OFFLINE, 16, RC_ERROR_STATUS,
         RC_ERROR_STATUS},
        {"start, running", "m1", 1, MOX_STATUS_ONLINE, 16, RC_ERROR_STATUS, RC_ERROR_STATUS},
        {"target pending before status", "m1", 1, 0x10002, 16, RC_ERROR_BUSY, RC_ERROR_BUSY},
        {"resume a running one", "m1", 1, MOX_STATUS_ONLINE, 17, RC_ERROR_STATUS, RC_ERROR_STATUS},
        {"resume, target offline", "m1", 10, MOX_STATUS_OFFLINE, 17, RC_ERROR_STATUS,
         RC_ERROR_STATUS},
        {"resume", "m1", 10, MOX_STATUS_ONLINE, 17, 0, 0},
        {"stop a suspended one", "m1", 10, MOX_STATUS_OFFLINE, 32, 0, 0},
        {"stop a stopped one", "m2", 2, MOX_STATUS_ONLINE, 32, RC_ERROR_STATUS, RC_ERROR_STATUS},
        {"suspend a starting one", "m2", 0x10001, MOX_STATUS_ONLINE, 33, 0, 0},
        {"suspend a stopped one", "m2", 2, MOX_STATUS_ONLINE, 33, RC_ERROR_STATUS, RC_ERROR_STATUS},
        {"failure on an online failure", "m2", 0x101, MOX_STATUS_ONLINE, 144, 0, RC_ERROR_STATUS},
        {"failure off, not simulating", "m2", 1, MOX_STATUS_ONLINE, 160, 0, RC_ERROR_STATUS},
        {"failure off, simulating", "m2", 1, MOX_STATUS_ONLINE, 160, 0, 0, 1},
        {"unknown code", "m2", 1, MOX_STATUS_ONLINE, 99, 0, 0},
    };
    for (const Case& c : cases) {
        // The state is written again for each form, since an instruction accepted by the first
        // would leave the word busy for the second.
        for (bool batch : {false, true}) {
            ASSERT_EQ(shmrm_setmonstat("pidw", c.mon, c.monstat), 0);
            ASSERT_EQ(shmrm_setmonsimuflag("pidw", c.mon, c.simu), 0);
            ASSERT_EQ(shmrm_setrscstat("g1", "exec", "r1", c.rscstat), 0);
            ASSERT_EQ(shmrm_setmoninst("pidw", c.mon, 0x12348000), 0);
            int r = batch ? rc_gmint_setallmoninst_noact(c.mon, c.instruct)
                          : rc_gmint_setmoninstruct(c.mon, c.instruct, 0);
            EXPECT_EQ(r, batch ? c.batch : c.single) << c.name << (batch ? " (batch)" : "");
            // A refusal must leave the word untouched. An accepted instruction replaces only the
            // low half, and the batch form adds 0x100: code 16 gives 0x12340010 from the single
            // form and 0x12340110 from the batch form.
            int expect = r != 0 ? 0x12348000 : 0x12340000 | c.instruct | (batch ? 0x100 : 0);
            EXPECT_EQ(word(c.mon), expect) << c.name << (batch ? " (batch)" : "");
            // Only the single form posts the notice.
            EXPECT_EQ(sem_wait_rcaction(0) == 0, !batch && r == 0) << c.name;
        }
    }
    // An unknown monitor name is an error, whereas a resource without monitors is a success with
    // nothing to instruct.
    EXPECT_NE(rc_gmint_setmoninstruct("nothing", 16, 0), 0);
    EXPECT_EQ(rc_gmint_setmoninstruct_of_rsc("r2", 16), 0);  // no monitor watches r2
}

TEST_F(MonInst, ConcurrentInstructionsToOneMonitor) {
    ASSERT_EQ(shmrm_setmonstat("pidw", "m2", 1), 0);
    // One round may miss the overlap of the two calls, so the race is run 50 times, each from an
    // idle word.
    for (int round = 0; round < 50; ++round) {
        ASSERT_EQ(shmrm_setmoninst("pidw", "m2", 0x7ff08000), 0);
        std::atomic<int> go{0};
        int results[2] = {-1, -1};
        std::thread t[2];
        for (int i = 0; i < 2; ++i)
            t[i] = std::thread([&, i] {
                // Both threads spin here until go is set, which brings their calls close together.
                // Each writes its own slot of results, read only after the joins, so no lock is
                // needed.
                while (go == 0) {
                }
                results[i] = rc_gmint_setmoninstruct("m2", i == 0 ? 33 : 32, 0);
            });
        go = 1;
        for (auto& th : t) th.join();
        // Exactly one call may succeed. This check is fatal because the next two lines pick winner
        // and loser from it: results of 0 and RC_ERROR_BUSY mean suspend won, and the word must be
        // 0x7ff00021.
        ASSERT_TRUE((results[0] == 0) != (results[1] == 0)) << results[0] << " " << results[1];
        EXPECT_EQ(results[0] == 0 ? results[1] : results[0], RC_ERROR_BUSY);
        EXPECT_EQ(word("m2"), 0x7ff00000 | (results[0] == 0 ? 33 : 32));
    }
}

TEST_F(MonInst, RepliesOfTheResourceMonitor) {
    const std::string out = "/tmp/rm-answer.out";
    // No reply: the single form returns after its wait, the next instruction finds it busy.
    {
        // In this mode rcprobe notes the instruction but leaves the word as it is. The block kills
        // and reaps it before the answering one starts, so the two never run together.
        cs::Child rm = start_rm(out, "ignore");
        ASSERT_EQ(shmrm_setmonstat("pidw", "m2", 2), 0);
        auto t0 = std::chrono::steady_clock::now();
        // The last argument is the wait in seconds. Running out of it is no error: the result is
        // still 0, and the instruction stays in the word.
        EXPECT_EQ(rc_gmint_setmoninstruct("m2", 16, 1), 0);
        EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(900));
        EXPECT_EQ(rc_gmint_setmoninstruct("m2", 16, 0), RC_ERROR_BUSY);
        // The line is written by another process, so the file is polled rather than read once.
        EXPECT_TRUE(testwait::eventually(
            [&] { return testfile::read_file(out).find("inst m2 0x10") != std::string::npos; }));
        rm.kill(SIGKILL);
        rm.wait();
    }
    // rcprobe answers: the wait ends early with 0x8000 and the high half kept; the
    // per-resource form reaches both monitors of r1 in turn.
    cs::Child rm = start_rm(out);
    // Clears the unanswered 0x10, which would make the next start busy, and puts 5 in the high
    // half to see it survive the reply.
    ASSERT_EQ(shmrm_setmoninst("pidw", "m2", 0x00058000), 0);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(rc_gmint_setmoninstruct("m2", 16, 20), 0);
    // Far below the 20 s allowed, so the return came from the answer and not from the wait running
    // out.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
    EXPECT_EQ(word("m2"), 0x00058000);
    // The per-resource form takes no wait argument, so the time to wait is given through the
    // settings.
    rctest::set_settings([](RcSettings& s) { s.moninst_timeout = 20; });
    EXPECT_EQ(rc_gmint_setmoninstruct_of_rsc("r1", 32), 0);
    EXPECT_EQ(word("m1") & 0xffff, 0x8000);
    EXPECT_EQ(word("m3") & 0xffff, 0x8000);
    std::string lines = testfile::read_file(out);
    EXPECT_NE(lines.find("inst m1 0x20"), std::string::npos) << lines;
    EXPECT_NE(lines.find("inst m3 0x20"), std::string::npos) << lines;
    // m2 does not watch r1, so the stop must not reach it; its earlier start was logged as 0x10
    // and does not match.
    EXPECT_EQ(lines.find("inst m2 0x20"), std::string::npos) << lines;
    rm.kill(SIGKILL);
    rm.wait();
}

}  // namespace
