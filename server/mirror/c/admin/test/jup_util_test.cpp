// The library's utilities over real mirror segments, loop devices and semaphores.
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/sem.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "mdadmn.h"
#include "mdfunc_segments.h"
#include "testloop.h"
#include "testproc.h"

namespace {

TEST(MdadmnUtil, MirrorConfigurationView) {
    // The second mirror is published without a CP path, and the lookup by index must still return
    // it, in the order of publication.
    mdsegments::publish_mirrors({{.alias = "md1", .nmppath = "/dev/NMP1", .local_cp = "/dev/cp1"},
                                 {.alias = "md2", .nmppath = "/dev/NMP2"}});
    PG_NMPINFO info;
    int code = 0;
    ASSERT_TRUE(JupGetNmpInfo(0, &info, &code));
    EXPECT_EQ(code, MDADMN_OK);
    EXPECT_STREQ(info.mdalias, "md1");
    EXPECT_STREQ(info.mdname, "/dev/NMP1");
    EXPECT_STREQ(info.nmp_sever_info.servername, "node1");
    EXPECT_STREQ(info.nmp_sever_info.cppath, "/dev/cp1");
    EXPECT_EQ(info.local_defined, 1);
    ASSERT_TRUE(JupGetNmpInfo(1, &info, &code));
    EXPECT_STREQ(info.mdalias, "md2");
    // With two mirrors the valid indexes are 0 and 1, so 2 is the first one past the end; a
    // negative index gets the same code.
    EXPECT_FALSE(JupGetNmpInfo(2, &info, &code));
    EXPECT_EQ(code, MDADMN_ERR_NMP_INFO);
    EXPECT_FALSE(JupGetNmpInfo(-1, &info, &code));
    EXPECT_EQ(code, MDADMN_ERR_NMP_INFO);

    // Starts at -1, so the 1 read afterwards must have been written by the call.
    int defined = -1;
    EXPECT_TRUE(JupNmpLocalDefined("md1", &defined, &code));
    EXPECT_EQ(defined, 1);
    EXPECT_FALSE(JupNmpLocalDefined("nosuch", &defined, &code));
    EXPECT_EQ(code, MDADMN_ERR_ALIAS_UNKNOWN);
}

TEST(MdadmnUtil, DeviceSizes) {
    testloop::LoopDevice loop("/tmp/admn-dev.img", 4L << 20, 512);
    ASSERT_FALSE(loop.device().empty());
    // Sizes are in KB: 4 MiB gives 4096. A null path has its own code, apart from that of a device
    // that cannot be opened.
    const struct {
        const char* path;
        BOOL ok;
        int code;
        MR_DEV_SIZE size;
    } cases[] = {
        {loop.device().c_str(), TRUE, MDADMN_OK, 4096},
        {"/dev/no-such-device", FALSE, MDADMN_ERR_DEV_SIZE, 0},
        {nullptr, FALSE, MDADMN_ERR_NULL, 0},
    };
    for (const auto& c : cases) {
        // The value 77 shows that a failing call sets the size to 0 and does not leave the
        // caller's old value in place.
        MR_DEV_SIZE size = 77;
        int code = 0;
        EXPECT_EQ(JupGetDevSize(c.path, &size, &code), c.ok) << (c.path ? c.path : "null");
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(size, c.size);
    }
    // The probe reports what a program linking the library gets.
    const char* build = getenv("MOX_BUILD_DIR");
    const testproc::Output probe =
        testproc::run_output({std::string(build ? build : ".") + "/test-bin/mdadmn-probe",
                              "JupGetDevSize", loop.device()});
    EXPECT_EQ(probe.out, "devsize=4096\nresult=1 code=0x200000\n");
    int code = 0;
    EXPECT_TRUE(chkNmpDevice(loop.device().c_str(), &code));
    EXPECT_FALSE(chkNmpDevice("/dev/no-such-device", &code));
    EXPECT_EQ(code, MDADMN_ERR_DEVICE);
}

// Locking takes the semaphore from 1 to 0 and unlocking puts it back. The lock call returns the id
// of the set, which the unlock call needs.
TEST(MdadmnUtil, CommandSemaphore) {
    int code = 0;
    EXPECT_EQ(JupLockSem(MDADMN_CMD_SEM_KEY + 9, 1, 0666, &code), -1);  // no such set
    EXPECT_EQ(code, MDADMN_ERR_SEM);
    // The value a failed lock returns may be passed straight to the unlock; the test expects no
    // more than that the call returns.
    JupUnLockSem(-1);
    // The set has to be created here, since the lock call above did not create a missing one.
    const int id = semget(MDADMN_CMD_SEM_KEY + 1, 1, IPC_CREAT | 0666);
    ASSERT_GE(id, 0);
    ASSERT_EQ(semctl(id, 0, SETVAL, 1), 0);
    EXPECT_EQ(JupLockSem(MDADMN_CMD_SEM_KEY + 1, 1, 0666, &code), id);
    EXPECT_EQ(semctl(id, 0, GETVAL), 0);
    JupUnLockSem(id);
    EXPECT_EQ(semctl(id, 0, GETVAL), 1);
    // System V semaphores outlive the process that made them, so the set is removed explicitly.
    semctl(id, 0, IPC_RMID);
}

TEST(MdadmnUtil, LangAndRandom) {
    setenv("LANG", "de_DE.UTF-8", 1);
    EXPECT_TRUE(JupSetLang());
    EXPECT_STREQ(getenv("LANG"), "C");
    // Starts at 0 because the value delivered is expected to be exactly 1.
    int n = 0;
    EXPECT_TRUE(JupCreateRandom(&n));
    EXPECT_EQ(n, 1);
}

// Kept outside the test because the slow routine still reads and sets them after its caller has
// stopped waiting; atomic because two threads share them.
std::atomic<bool> g_release{false};
std::atomic<bool> g_late_done{false};

// Sets status 2 on entry and 3 when the results are complete. The output is the input pointer
// itself, so the test can compare addresses.
void* finishes_at_once(PG_THREAD_INFO* info) {
    info->status = 2;
    info->ret = 0x200123;
    info->output = info->input;
    info->status = 3;
    return nullptr;
}

void* outlives_its_time(PG_THREAD_INFO* info) {
    info->status = 2;
    // The limit of 60 seconds ends the thread even if the test fails before it sets g_release.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!g_release && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    info->ret = 0x200999;  // its own copy: the caller's record is left alone
    info->status = 3;
    g_late_done = true;
    return nullptr;
}

// A routine that ends in time has its results copied back to the caller's record; one that does
// not is left running, and the caller gets a failure and a code of its own.
TEST(MdadmnUtil, RoutineUnderTimeOut) {
    int input = 7;
    PG_THREAD_INFO quick{finishes_at_once, 5, 0, &input, nullptr, 0};
    EXPECT_TRUE(mox_common_thread(&quick));
    EXPECT_EQ(quick.ret, 0x200123);
    EXPECT_EQ(quick.output, &input);
    EXPECT_EQ(quick.status, 3);

    // On the heap so that the record can be destroyed while the routine is running, which a local
    // variable would not allow.
    auto late = std::make_unique<PG_THREAD_INFO>(
        PG_THREAD_INFO{outlives_its_time, 1, 0, nullptr, nullptr, 0});
    EXPECT_FALSE(mox_common_thread(late.get()));
    // The time-out's code, not the 0x200999 that the routine sets later in its copy.
    EXPECT_EQ(late->ret, 0x240101);
    late.reset();  // freed while the routine still runs
    // Must follow the reset: only then does the routine write its results when the caller's record
    // no longer exists.
    g_release = true;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Waits for the routine to finish, so that its last writes fall within this test.
    while (!g_late_done && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(g_late_done);
}

}  // namespace
