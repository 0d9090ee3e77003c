// The library's control calls through the test build that talks to mirkern-sim: the
// simulator of this sandbox (its socket in the install path's work directory, as in a
// simulated server) judges each call with the real driver core, and its fault table makes
// it refuse what it would otherwise accept.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "mdfunc_ioctl.h"
#include "mdfunc_shm.h"
#include "mdfunc_world.h"
#include "sim_wire.h"
#include "testloop.h"
#include "testproc.h"
#include "testwait.h"

using namespace mdworld;

namespace {

const std::string kSocket = kInst + "/work/mirkern.sock";
const std::string kNodes = "/tmp/nodes";

std::string bin(const std::string& name) {
    const char* build = std::getenv("MOX_BUILD_DIR");
    return std::string(build ? build : ".") + "/test-bin/" + name;
}

// The simulator's next answer to every call `cmd` is `word` (forever; clear_answers ends it).
void answer(unsigned cmd, int32_t word) {
    const mksim::Fault f{static_cast<int64_t>(mksim::FaultKind::answer), cmd, word, 0, 0, 0, 0, 0};
    const mksim::Header h{mksim::kMagic, static_cast<uint32_t>(mksim::Op::fault), 0, 0, 0, 0,
                          sizeof f};
    int32_t result = -1;
    std::vector<uint8_t> data;
    ASSERT_TRUE(
        mksim::ask(kSocket, h, {reinterpret_cast<const uint8_t*>(&f), sizeof f}, result, data));
    ASSERT_EQ(result, 0);
}

void clear_answers() {
    const mksim::Fault f{static_cast<int64_t>(mksim::FaultKind::clear), 0, 0, 0, 0, 0, 0, 0};
    const mksim::Header h{mksim::kMagic, static_cast<uint32_t>(mksim::Op::fault), 0, 0, 0, 0,
                          sizeof f};
    int32_t result = -1;
    std::vector<uint8_t> data;
    mksim::ask(kSocket, h, {reinterpret_cast<const uint8_t*>(&f), sizeof f}, result, data);
}

class SimTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        make_world();
        std::filesystem::create_directories(kNodes);
        // The nodes of minors 1 and 2: the test build reaches the driver through the socket.
        for (const char* n : {"NMP1", "NMP2"}) testfile::write_file(kNodes + "/" + n, "");
        sim_ = new testproc::Spawned({bin("mirkern-sim"), "--socket", kSocket, "--log",
                                      "/tmp/mirkern.log", "nmp_minor=1,2"});
        ASSERT_TRUE(testwait::eventually([] {
            struct stat st {};
            return stat(kSocket.c_str(), &st) == 0;
        })) << "mirkern-sim did not come up";
    }
    static void TearDownTestSuite() {
        delete sim_;
        sim_ = nullptr;
    }
    void TearDown() override { clear_answers(); }

    static testproc::Spawned* sim_;
};
testproc::Spawned* SimTest::sim_ = nullptr;

TEST_F(SimTest, TimeClearingAsTheDriverJudgesIt) {
    const PG_NMP_TIME_INFO times{1, 2, 3};
    const std::string nmp1 = kNodes + "/NMP1";
    const struct {
        const char* name;
        std::string path;
        int flag;
        int32_t forced;  // the simulator's forced answer to call 13; 0: none
        int code;
    } cases[] = {
        {"no such node", kNodes + "/none/NMP1", PG_IOCTL_ALL_TIME, 0, MDFUNC_ERR_DEV_OPEN},
        {"a flag the driver does not know", nmp1, 16, 0, MDFUNC_ERR_DRV_TIME},
        {"accepted", nmp1, PG_IOCTL_DISK_ERROR, 0x800000, MDFUNC_OK},
        {"refused", nmp1, PG_IOCTL_DISK_ERROR, 0x800001, MDFUNC_ERR_DRV_TIME},
    };
    for (const auto& c : cases) {
        clear_answers();
        if (c.forced != 0) answer(13, c.forced);
        int code = 0;
        EXPECT_EQ(TarvosSetTimeToDriver(c.path.c_str(), c.flag, &times, &code),
                  c.code == MDFUNC_OK ? TRUE : FALSE)
            << c.name;
        EXPECT_EQ(code, c.code) << c.name;
    }
}

// Writing the disk-error member clears the state in the driver of the mirror's NMP, found
// through the trace segment by the partition's path; nothing of the partition changes.
TEST_F(SimTest, DiskErrorWrittenThroughTheDriver) {
    testloop::LoopDevice cp("/tmp/cp-sim.img", 4L << 20, 512);
    ASSERT_FALSE(cp.device().empty());
    ASSERT_EQ(testproc::run_output({bin("mdcp-write"), "--sector", "512", cp.device()}).exit, 0);
    mdsegments::publish_mirrors(
        {{"md1", MD_TYPE, kNodes + "/NMP1", 1, {"node1"}, {"node2"}, cp.device()}});
    int code = 0;
    TarvosReleaseCpSem(TARVOS_CP_SEM, &code);
    ASSERT_EQ(TarvosCreateCpSem(TARVOS_CP_SEM, &code), TRUE);
    const std::string before = testfile::read_file(cp.device());
    PG_CP_FLAG_INFO f{};
    f.isDiskError = 1;  // not used: the driver's state is cleared
    answer(13, 0x800001);
    EXPECT_EQ(TarvosSetFlagToCP(cp.device().c_str(), PG_CP_DISK_ERROR_FLAG, &f, &code), FALSE);
    EXPECT_EQ(code, MDFUNC_ERR_DRV_TIME);
    answer(13, 0x800000);
    EXPECT_EQ(TarvosSetFlagToCP(cp.device().c_str(), PG_CP_DISK_ERROR_FLAG, &f, &code), TRUE);
    EXPECT_EQ(code, MDFUNC_OK);
    EXPECT_EQ(testfile::read_file(cp.device()), before);
    TarvosReleaseCpSem(TARVOS_CP_SEM, &code);
}

}  // namespace
