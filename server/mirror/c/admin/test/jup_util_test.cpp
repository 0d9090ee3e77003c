// The library's utilities over real mirror segments, loop devices and semaphores.
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/sem.h>

#include <cstdlib>
#include <string>

#include "mdadmn.h"
#include "mdfunc_segments.h"
#include "testloop.h"
#include "testproc.h"

namespace {

TEST(MdadmnUtil, MirrorConfigurationView) {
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
    EXPECT_FALSE(JupGetNmpInfo(2, &info, &code));
    EXPECT_EQ(code, MDADMN_ERR_NMP_INFO);
    EXPECT_FALSE(JupGetNmpInfo(-1, &info, &code));
    EXPECT_EQ(code, MDADMN_ERR_NMP_INFO);

    int defined = -1;
    EXPECT_TRUE(JupNmpLocalDefined("md1", &defined, &code));
    EXPECT_EQ(defined, 1);
    EXPECT_FALSE(JupNmpLocalDefined("nosuch", &defined, &code));
    EXPECT_EQ(code, MDADMN_ERR_ALIAS_UNKNOWN);
}

TEST(MdadmnUtil, DeviceSizes) {
    testloop::LoopDevice loop("/tmp/admn-dev.img", 4L << 20, 512);
    ASSERT_FALSE(loop.device().empty());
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

TEST(MdadmnUtil, CommandSemaphore) {
    int code = 0;
    EXPECT_EQ(JupLockSem(MDADMN_CMD_SEM_KEY + 9, 1, 0666, &code), -1);  // no such set
    EXPECT_EQ(code, MDADMN_ERR_SEM);
    JupUnLockSem(-1);
    const int id = semget(MDADMN_CMD_SEM_KEY + 1, 1, IPC_CREAT | 0666);
    ASSERT_GE(id, 0);
    ASSERT_EQ(semctl(id, 0, SETVAL, 1), 0);
    EXPECT_EQ(JupLockSem(MDADMN_CMD_SEM_KEY + 1, 1, 0666, &code), id);
    EXPECT_EQ(semctl(id, 0, GETVAL), 0);
    JupUnLockSem(id);
    EXPECT_EQ(semctl(id, 0, GETVAL), 1);
    semctl(id, 0, IPC_RMID);
}

TEST(MdadmnUtil, LangAndRandom) {
    setenv("LANG", "de_DE.UTF-8", 1);
    EXPECT_TRUE(JupSetLang());
    EXPECT_STREQ(getenv("LANG"), "C");
    int n = 0;
    EXPECT_TRUE(JupCreateRandom(&n));
    EXPECT_EQ(n, 1);
}

}  // namespace
