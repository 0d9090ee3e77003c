// The library's control calls through the test build that talks to mirkern-sim: the
// simulator of this sandbox (its socket in the install path's work directory, as in a
// simulated server) judges each call with the real driver core, and its fault table makes
// it refuse what it would otherwise accept.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "mdfunc_ioctl.h"
#include "mdfunc_shm.h"
#include "mdfunc_status.h"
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

// The simulator accepts on its socket. The file alone proves nothing: the previous suite's
// simulator, killed, left its socket behind, and calls made before the new one has bound
// in its place are refused.
bool sim_listening() {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, kSocket.c_str(), kSocket.size());
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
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
        ASSERT_TRUE(testwait::eventually(sim_listening)) << "mirkern-sim did not come up";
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

// Each wrapper's call reaches the driver under its own number: an answer the simulator is
// told to give to that number alone comes back as the wrapper's own code.
TEST_F(SimTest, EachWrapperMapsItsCallsRefusal) {
    const std::string node = kNodes + "/NMP1";
    const char* n = node.c_str();
    int out = 0;
    unsigned char bitmap[1024];
    PG_DRIVER_CONF conf{};
    PG_NETCARD_STATUS nets{};
    nets.netcardnum = 1;
    PG_NMP_FS_TO_BITMAP fs{};
    PG_NMP_BLOCK_DATA blocks{};
    NMP_PERF_CONF perf_conf{};
    PG_PERF_INFO perf{};
    // Call 10 goes through a descriptor the caller keeps open.
    const int fd = open(n, O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const struct {
        const char* name;
        unsigned cmd;
        std::function<BOOL(int*)> call;
        int refused;
    } wrappers[] = {
        {"OpenPort", 5, [&](int* c) { return TarvosOpenPort(n, 2, c); }, 0x320012},
        {"ClosePort", 6, [&](int* c) { return TarvosClosePort(n, 5, c); }, 0x320025},
        {"GetBlkSize", 14, [&](int* c) { return TarvosGetBlkSize(n, &out, c); }, 0x320015},
        {"SetBlkSize", 15, [&](int* c) { return TarvosSetBlkSize(n, 4096, c); }, 0x320016},
        {"GetDiffNum", 32, [&](int* c) { return TarvosGetDiffNum(n, &out, c); }, 0x320017},
        {"BitMapMaxNum", 33, [&](int* c) { return TarvosBitMapMaxNum(n, &out, c); }, 0x320018},
        {"ReadBitmap", 30, [&](int* c) { return TarvosReadBitmap(n, 0, 1, bitmap, c); }, 0x320019},
        {"ClearBitmap", 3, [&](int* c) { return TarvosClearBitmap(n, c); }, 0x32001A},
        {"SetBitmap", 68, [&](int* c) { return TarvosSetBitmap(n, c); }, 0x32001A},
        {"WaitBitmapQueue", 60, [&](int* c) { return TarvosWaitBitmapQueue(n, c); }, 0x320027},
        {"SetReqCount", 51, [&](int* c) { return TarvosSetReqCount(n, 10, c); }, 0x320028},
        {"GetReqCount", 50, [&](int* c) { return TarvosGetReqCount(n, &out, c); }, 0x320029},
        {"InitReqCount", 52, [&](int* c) { return TarvosInitReqCount(n, 100, 1, 10, c); },
         0x32002A},
        {"SetDiskErrAction", 21, [&](int* c) { return TarvosSetDiskErrAction(n, &conf, c); },
         0x32002B},
        {"GetBmpBlkSize", 17, [&](int* c) { return TarvosGetBmpBlkSize(n, &out, c); }, 0x320034},
        {"GetDriverNMPSyncModeFlag", 70,
         [&](int* c) { return TarvosGetDriverNMPSyncModeFlag(n, &out, c); }, 0x320046},
        {"SetDrvTORatio", 61, [&](int* c) { return TarvosSetDrvTORatio(n, 2, c); }, 0x32002F},
        {"RecoveryCancel", 80, [&](int* c) { return TarvosRecoveryCancel(n, c); }, 0x390006},
        {"GetDriverNMPSyncFlag", 66,
         [&](int* c) { return TarvosGetDriverNMPSyncFlag(7, 0, &out, c); }, 0x320041},
        {"HdThreadInit", 74, [&](int* c) { return TarvosHdThreadInit(n, c); }, 0x390003},
        {"HdUpdate", 73, [&](int* c) { return TarvosHdUpdate(n, &nets, c); }, 0x390004},
        {"GetNetworkStatus", 9, [&](int* c) { return TarvosGetNetworkStatus(n, &nets, c); },
         0x32001D},
        {"HdRelease", 72, [&](int* c) { return TarvosHdRelease(n, c); }, 0x800001},
        {"SetNmpSizeToDriver", 16,
         [&](int* c) { return TarvosSetNmpSizeToDriver(n, 1 << 20, 8, c); }, 0x320031},
        {"SetNmpCompressFlag", 75, [&](int* c) { return TarvosSetNmpCompressFlag(n, 1, 0, c); },
         0x32004B},
        {"GetNmpCompressFlag", 76,
         [&](int* c) { return TarvosGetNmpCompressFlag(n, &out, &out, c); }, 0x32004C},
        {"NmpFsToBitmap", 77, [&](int* c) { return TarvosNmpFsToBitmap(n, &fs, c); }, 0x32004D},
        {"NmpGetBlockData", 78, [&](int* c) { return TarvosNmpGetBlockData(n, &blocks, c); },
         0x32004E},
        // The counters' calls give the driver's own answer.
        {"SetPerfInfo", 81, [&](int* c) { return TarvosSetPerfInfo(n, &perf_conf, c); }, 0x800001},
        {"GetPerfInfo", 82, [&](int* c) { return TarvosGetPerfInfo(n, &perf, c); }, 0x800001},
        {"TransData", 10, [&](int* c) { return TarvosTransData(fd, 0, 7, c); }, 0x32001B},
    };
    mdsegments::publish_mirrors({{"md1", MD_TYPE, node}});
    for (const auto& w : wrappers) {
        clear_answers();
        answer(w.cmd, 0x800001);
        int code = 0;
        EXPECT_EQ(w.call(&code), FALSE) << w.name;
        EXPECT_EQ(code, w.refused) << w.name;
        answer(w.cmd, 0x800000);
        EXPECT_EQ(w.call(&code), TRUE) << w.name;
        EXPECT_EQ(code, MDFUNC_OK) << w.name;
    }
    // The queue wait succeeds whatever the driver says.
    answer(53, 0x800001);
    int code = 0;
    EXPECT_EQ(TarvosWaitNmpSendQueueEmpty(n, &code), TRUE);
    EXPECT_EQ(code, MDFUNC_OK);
    // No node: no call, whatever the simulator would answer.
    EXPECT_EQ(TarvosGetBlkSize((kNodes + "/gone/NMP1").c_str(), &out, &code), FALSE);
    EXPECT_EQ(code, MDFUNC_ERR_DEV_OPEN);
    close(fd);
}

// The caller's buffer gets the record's whole window on success, whatever KBNum asked for
// (here the record as the library sent it: zeros); a refusal leaves it alone.
TEST_F(SimTest, BitmapWindowCopiedWhole) {
    const std::string node = kNodes + "/NMP1";
    unsigned char buffer[1024];
    std::memset(buffer, 0x5A, sizeof buffer);
    int code = 0;
    answer(30, 0x800001);
    EXPECT_EQ(TarvosReadBitmap(node.c_str(), 0, 0, buffer, &code), FALSE);
    EXPECT_EQ(std::count(buffer, buffer + sizeof buffer, 0x5A), 1024);
    answer(30, 0x800000);
    EXPECT_EQ(TarvosReadBitmap(node.c_str(), 0, 0, buffer, &code), TRUE);
    EXPECT_EQ(std::count(buffer, buffer + sizeof buffer, 0), 1024);
}

TEST_F(SimTest, SyncBits) {
    const std::string node = kNodes + "/NMP1";
    mdsegments::publish_mirrors({{"md1", MD_TYPE, node}});
    // An accepted call 66 whose word is 0: synchronisation on (bit 0 clear), no bit set.
    for (const auto& [iBit, want] : {std::pair{0, 1}, {1, 0}, {8, 0}, {7, 0}}) {
        clear_answers();
        answer(66, 0x800000);
        int code = 0, out = -1;
        EXPECT_EQ(TarvosGetDriverNMPSyncFlag(iBit, 0, &out, &code), TRUE) << iBit;
        EXPECT_EQ(out, want) << iBit;
    }
    int code = 0, out = -1;
    // iBit 3 is read-only; a recovering mirror is refused before the driver is asked.
    EXPECT_EQ(TarvosSetDriverNMPSyncFlag(3, 0, 1, 0, &code), FALSE);
    EXPECT_EQ(code, 0x330001);
    PG_SHM_RECOVERY_INFO recovering{};
    recovering.recovery_status = 2;
    ASSERT_EQ(TarvosSetShmRecoveryInfo(0, 0x01, &recovering, &code), TRUE);
    clear_answers();
    answer(66, 0x800001);
    EXPECT_EQ(TarvosSetDriverNMPSyncFlag(0, 0, 1, 1, &code), FALSE);
    EXPECT_EQ(code, 0x320044) << "refused before call 66, whose answer would say otherwise";
    EXPECT_EQ(TarvosGetDriverNMPSyncFlag(0, 0, &out, &code), FALSE);
    EXPECT_EQ(code, 0x320041);
    EXPECT_EQ(out, 0);
}

TEST_F(SimTest, ColourKeptInTheTraceSegment) {
    const std::string node = kNodes + "/NMP2";
    mdsegments::publish_mirrors({{"md1", MD_TYPE, kNodes + "/NMP1"}, {"md2", MD_TYPE, node}});
    int code = 0x4711;
    ASSERT_EQ(TarvosSetColor(node.c_str(), 0x0102, 0x0304, &code), TRUE);
    EXPECT_EQ(code, 0x4711) << "success leaves the code as it was";
    const int shmid = shmget(SHMID_TRACE, 0, 0);
    ASSERT_GE(shmid, 0);
    auto* traces = static_cast<PG_SHM_NMP_TRACE*>(shmat(shmid, nullptr, SHM_RDONLY));
    ASSERT_NE(traces, reinterpret_cast<PG_SHM_NMP_TRACE*>(-1));
    EXPECT_EQ(traces->trace[1].status.status, 0x0102);
    EXPECT_EQ(traces->trace[1].status.color, 0x0304);
    EXPECT_EQ(traces->trace[0].status.color, 0);
    shmdt(traces);
    EXPECT_EQ(TarvosSetColor("/dev/NMP9", 1, 1, &code), FALSE);
    EXPECT_EQ(code, 0x330006);
}

TEST_F(SimTest, HolderCheck) {
    const std::string node = kNodes + "/NMP1";
    PG_NMP_HOLDERS_CONF conf{};
    conf.check = 1;
    conf.retry = 2;
    conf.max = 4;
    const struct {
        const char* name;
        int check;
        int32_t forced;  // the answer to call 83
        BOOL result;
        int holders;
        int code;
    } cases[] = {
        {"not checked: no call", 0, 0x800001, TRUE, -1, MDFUNC_OK},
        {"a count in range", 1, 0x800000, TRUE, 0, MDFUNC_OK},
        {"refused: the driver's own value", 1, 0x800001, FALSE, -1, 0x800001},
    };
    for (const auto& c : cases) {
        clear_answers();
        answer(83, c.forced);
        conf.check = c.check;
        int holders = 99, code = 0;
        EXPECT_EQ(TarvosCheckNmpHolders(node.c_str(), "stop", 1, &conf, 3, &holders, &code),
                  c.result)
            << c.name;
        EXPECT_EQ(holders, c.holders) << c.name;
        EXPECT_EQ(code, c.code) << c.name;
    }
}

TEST_F(SimTest, InterconnectSwitchAnswers) {
    const std::string node = kNodes + "/NMP1";
    const struct {
        int32_t answer;
        int code;
    } cases[] = {
        {0x800007, MDFUNC_ERR_PARAM}, {0x800018, 0x329997}, {0x800019, 0x329996},
        {0x80001A, 0x329995},         {0x800001, 0x329998},
    };
    for (const auto& c : cases) {
        clear_answers();
        answer(79, c.answer);
        int priority = 2, code = 0;
        EXPECT_EQ(TarvosNmpMdcSwitch(node.c_str(), &priority, &code), FALSE) << c.answer;
        EXPECT_EQ(code, c.code) << c.answer;
        EXPECT_EQ(priority, 2) << "unchanged on a refusal";
    }
}

// The driver-wide settings go through the first local mirror's node: calls 101, 52 and 21.
TEST_F(SimTest, NetworkInitialisation) {
    mdsegments::publish_mirrors({{"md1", MD_TYPE, kNodes + "/NMP1"}});
    const struct {
        unsigned refused;  // the call the simulator refuses; 0: none
        int code;
    } cases[] = {{0, MDFUNC_OK}, {101, 0x320011}, {52, 0x32002A}, {21, 0x32002B}};
    for (const auto& c : cases) {
        clear_answers();
        for (unsigned cmd : {101u, 52u, 21u}) answer(cmd, cmd == c.refused ? 0x800001 : 0x800000);
        int code = 0;
        EXPECT_EQ(TarvosNetworkInitialize(&code), c.code == MDFUNC_OK ? TRUE : FALSE) << c.refused;
        EXPECT_EQ(code, c.code) << c.refused;
    }
    mdsegments::publish_mirrors({{"hd1", HD_TYPE, kNodes + "/NMP1", 0}});
    int code = 0;
    EXPECT_EQ(TarvosNetworkInitialize(&code), FALSE);
    EXPECT_EQ(code, MDFUNC_ERR_INCONSISTENT) << "no mirror defined here";
    // Hybrid disks only: no mirror disk to bring up, so no call (which would be refused).
    mdsegments::publish_mirrors({{"hd1", HD_TYPE, kNodes + "/NMP1", 1}});
    answer(102, 0x800001);
    code = 0;
    EXPECT_EQ(TarvosNmpInitialize(&code), TRUE);
    EXPECT_EQ(code, MDFUNC_OK);
}

// The bring-up the mirror agent makes after loading the driver, against the driver core:
// the driver-wide settings, then each local mirror disk whose partitions passed (calls 102
// and 16), in list order; the driver then lists the NMP in its status file, which the
// status reader finds. A mirror whose run status is 0 is skipped; the first failure (a
// partition whose leading piece cannot be read) ends the loop, what came before stays up.
TEST_F(SimTest, LocalMirrorsBroughtUp) {
    testloop::LoopDevice dp("/tmp/dp-up.img", 16L << 20, 512);
    testloop::LoopDevice cp("/tmp/cp-up.img", 4L << 20, 512);
    testloop::LoopDevice odd_cp("/tmp/cp-odd.img", 4L << 20, 2048);
    ASSERT_FALSE(dp.device().empty() || cp.device().empty() || odd_cp.device().empty());
    ASSERT_EQ(
        testproc::run_output({bin("mdcp-write"), "--sector", "512", "--size", "16384", cp.device()})
            .exit,
        0);
    const std::string nmp1 = kNodes + "/NMP1", nmp2 = kNodes + "/NMP2";
    mdsegments::publish_mirrors({
        {"md1", MD_TYPE, nmp1, 1, {"node1"}, {"node2"}, cp.device(), dp.device()},
        {"md3", MD_TYPE, kNodes + "/NMP3", 1, {"node1"}, {"node2"}, "/dev/none", "/dev/none", 0},
        {"md2", MD_TYPE, nmp2, 1, {"node1"}, {"node2"}, odd_cp.device(), dp.device()},
    });
    int code = 0;
    PROC_NMP_STATUS status{};
    EXPECT_EQ(TarvosGetProcInfo(nmp1.c_str(), &status, &code), FALSE) << "not up yet";
    ASSERT_EQ(TarvosNetworkInitialize(&code), TRUE) << std::hex << code;
    EXPECT_EQ(TarvosNmpInitialize(&code), FALSE);
    EXPECT_EQ(code, 0x320035);
    EXPECT_EQ(TarvosGetProcInfo(nmp1.c_str(), &status, &code), TRUE) << std::hex << code;
    EXPECT_EQ(TarvosGetProcInfo(nmp2.c_str(), &status, &code), FALSE);
    int blocks = 0;
    EXPECT_EQ(TarvosGetBmpBlkSize(nmp1.c_str(), &blocks, &code), TRUE);
    EXPECT_EQ(blocks, 8) << "16 MiB with a 1 MiB bitmap: the smallest block";

    // A hybrid disk on a reserve server: brought up with this server's record alone.
    testloop::LoopDevice hd_dp("/tmp/dp-hd.img", 8L << 20, 512);
    testloop::LoopDevice hd_cp("/tmp/cp-hd.img", 4L << 20, 512);
    ASSERT_FALSE(hd_dp.device().empty() || hd_cp.device().empty());
    ASSERT_EQ(testproc::run_output(
                  {bin("mdcp-write"), "--sector", "512", "--size", "8192", hd_cp.device()})
                  .exit,
              0);
    mdsegments::publish_mirrors(
        {{"hd1", HD_TYPE, nmp2, 1, {"node1"}, {"node2"}, hd_cp.device(), hd_dp.device()}});
    // beside md1, which the driver still holds, on ports of its own: shared ones are refused
    std::string own_ports = mdworld::conf();
    const std::string hd1 = "<hd name=\"hd1\"><parameters>";
    own_ports.insert(own_ports.find(hd1) + hd1.size(),
                     "<mddriver><port>29052</port><hbport>29032</hbport><ack2port>29072</ack2port>"
                     "</mddriver>");
    mdworld::use_conf(own_ports);
    EXPECT_EQ(TarvosHdInitialize(0, FALSE, &code), TRUE) << std::hex << code;
    EXPECT_EQ(TarvosGetProcInfo(nmp2.c_str(), &status, &code), TRUE) << std::hex << code;
    mdworld::use_conf(mdworld::conf());
}

// What the driver core answers for a mirror it has brought up: NMP1 over a 16 MiB data
// partition and a cluster partition with a last-update stamp, set up once for the suite.
class UpTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        make_world();
        std::filesystem::create_directories(kNodes);
        testfile::write_file(node_, "");
        std::filesystem::remove(kLog);
        sim_ = new testproc::Spawned(
            {bin("mirkern-sim"), "--socket", kSocket, "--log", kLog, "nmp_minor=1"});
        ASSERT_TRUE(testwait::eventually(sim_listening)) << "mirkern-sim did not come up";
        dp_ = new testloop::LoopDevice("/tmp/dp-upw.img", 16L << 20, 512);
        cp_ = new testloop::LoopDevice("/tmp/cp-upw.img", 4L << 20, 512);
        ASSERT_FALSE(dp_->device().empty() || cp_->device().empty());
        ASSERT_EQ(testproc::run_output({bin("mdcp-write"), "--sector", "512", "--size", "16384",
                                        "--lastupdate", "22", cp_->device()})
                      .exit,
                  0);
        mdsegments::publish_mirrors(
            {{"md1", MD_TYPE, node_, 1, {"node1"}, {"node2"}, cp_->device(), dp_->device()}});
        int code = 0;
        ASSERT_EQ(TarvosNetworkInitialize(&code), TRUE) << std::hex << code;
        ASSERT_EQ(TarvosNmpInitialize(&code), TRUE) << std::hex << code;
    }
    static void TearDownTestSuite() {
        delete sim_;
        delete cp_;
        delete dp_;
    }
    // Lines of the simulator's log that contain `text`.
    static int logged(const std::string& text) {
        std::ifstream in(kLog);
        int n = 0;
        for (std::string line; std::getline(in, line);) n += line.find(text) != std::string::npos;
        return n;
    }

    static inline const std::string kLog = "/tmp/mirkern-up.log";
    static inline const std::string node_ = kNodes + "/NMP1";
    static inline testproc::Spawned* sim_ = nullptr;
    static inline testloop::LoopDevice* dp_ = nullptr;
    static inline testloop::LoopDevice* cp_ = nullptr;
};

TEST_F(UpTest, ValuesTheDriverKeeps) {
    const char* n = node_.c_str();
    int code = 0, got = -1, other = -1;
    ASSERT_EQ(TarvosSetBlkSize(n, 2048, &code), TRUE);
    ASSERT_EQ(TarvosGetBlkSize(n, &got, &code), TRUE);
    EXPECT_EQ(got, 2048);
    EXPECT_EQ(TarvosSetBlkSize(n, 0, &code), FALSE) << "the driver refuses a size of 0";
    EXPECT_EQ(code, 0x320016);

    // The request count is held within the limits last given.
    ASSERT_EQ(TarvosInitReqCount(n, 200, 10, 50, &code), TRUE);
    ASSERT_EQ(TarvosGetReqCount(n, &got, &code), TRUE);
    EXPECT_EQ(got, 50);
    for (const auto& [asked, held] : {std::pair{5, 10}, {100, 100}, {500, 200}}) {
        ASSERT_EQ(TarvosSetReqCount(n, asked, &code), TRUE);
        ASSERT_EQ(TarvosGetReqCount(n, &got, &code), TRUE);
        EXPECT_EQ(got, held) << asked;
    }

    // -1 keeps a compression setting.
    ASSERT_EQ(TarvosSetNmpCompressFlag(n, 3, 1, &code), TRUE);
    ASSERT_EQ(TarvosSetNmpCompressFlag(n, 2, -1, &code), TRUE);
    ASSERT_EQ(TarvosGetNmpCompressFlag(n, &got, &other, &code), TRUE);
    EXPECT_EQ(got, 2);
    EXPECT_EQ(other, 1);

    int mode = 0;
    ASSERT_EQ(TarvosGetDriverNMPSyncModeFlag(n, &mode, &code), TRUE);
    EXPECT_EQ(mode, 0) << "a synchronous mirror";
}

TEST_F(UpTest, BitmapAsTheDriverHoldsIt) {
    const char* n = node_.c_str();
    int code = 0, bits = 0, diff = -1;
    ASSERT_EQ(TarvosGetBmpBlkSize(n, &bits, &code), TRUE);
    EXPECT_EQ(bits, 8);
    ASSERT_EQ(TarvosBitMapMaxNum(n, &bits, &code), TRUE);
    ASSERT_GT(bits, 0);
    ASSERT_EQ(TarvosSetBitmap(n, &code), TRUE);
    ASSERT_EQ(TarvosGetDiffNum(n, &diff, &code), TRUE);
    EXPECT_EQ(diff, bits) << "every bit set";
    unsigned char window[1024];
    std::memset(window, 0x5A, sizeof window);
    ASSERT_EQ(TarvosReadBitmap(n, 0, 1, window, &code), TRUE);
    const int full = std::min(bits / 8, 1024);
    EXPECT_EQ(std::count(window, window + full, 0xFF), full);
    ASSERT_EQ(TarvosClearBitmap(n, &code), TRUE);
    ASSERT_EQ(TarvosGetDiffNum(n, &diff, &code), TRUE);
    EXPECT_EQ(diff, 0);
    ASSERT_EQ(TarvosReadBitmap(n, 0, 1, window, &code), TRUE);
    EXPECT_EQ(std::count(window, window + 1024, 0), 1024);
    EXPECT_EQ(TarvosReadBitmap(n, 0, 2, window, &code), FALSE) << "the driver reads 1 KB at once";
    EXPECT_EQ(code, 0x320019);
}

// Bit 3 is the driver's: set while it holds a last-update time, cleared with it.
TEST_F(UpTest, SyncWordOfTheDriver) {
    int code = 0, got = -1;
    ASSERT_EQ(TarvosSetDriverNMPSyncFlag(7, 0, 0x102, 0, &code), TRUE);
    ASSERT_EQ(TarvosGetDriverNMPSyncFlag(7, 0, &got, &code), TRUE);
    EXPECT_EQ(got, 0x10A) << "the whole word, bit 3 the driver's";
    const struct { int iBit, want; } bits[] = {{0, 1}, {1, 1}, {2, 0}, {3, 1}, {8, 1}};
    for (const auto& b : bits) {
        ASSERT_EQ(TarvosGetDriverNMPSyncFlag(b.iBit, 0, &got, &code), TRUE);
        EXPECT_EQ(got, b.want) << b.iBit;
    }
    // NMP_SYNC_OFF sets bit 0; bit 8 off clears it; the others stay.
    ASSERT_EQ(TarvosSetDriverNMPSyncFlag(0, 0, 0, 1, &code), TRUE);
    ASSERT_EQ(TarvosSetDriverNMPSyncFlag(8, 0, 0, 1, &code), TRUE);
    ASSERT_EQ(TarvosGetDriverNMPSyncFlag(7, 0, &got, &code), TRUE);
    EXPECT_EQ(got, 0x00B);
    ASSERT_EQ(TarvosGetDriverNMPSyncFlag(0, 0, &got, &code), TRUE);
    EXPECT_EQ(got, 0) << "synchronisation off";

    const PG_NMP_TIME_INFO none{};
    ASSERT_EQ(TarvosSetTimeToDriver(node_.c_str(), PG_IOCTL_LASTUPDATE_TIME, &none, &code), TRUE);
    ASSERT_EQ(TarvosGetDriverNMPSyncFlag(3, 0, &got, &code), TRUE);
    EXPECT_EQ(got, 0);
    ASSERT_EQ(TarvosSetDriverNMPSyncFlag(7, 0, 0, 0, &code), TRUE);
}

// The port flags and times from the driver's status file; the trace segment's copy of the
// times follows.
TEST_F(UpTest, StatusFromTheDriversFile) {
    const char* n = node_.c_str();
    int code = 0;
    PG_DRIVER_INFO info{};
    ASSERT_EQ(TarvosOpenPort(n, 1, &code), TRUE);
    ASSERT_EQ(TarvosGetDriverStatus(n, &info, &code), TRUE) << std::hex << code;
    EXPECT_EQ(info.error, 0x800000);
    EXPECT_EQ(info.isIoPortOpen, 1);
    EXPECT_EQ(info.isDiskError, 0);
    ASSERT_EQ(TarvosClosePort(n, 1, &code), TRUE);
    ASSERT_EQ(TarvosGetDriverStatus(n, &info, &code), TRUE);
    EXPECT_EQ(info.isIoPortOpen, 0);
    EXPECT_EQ(TarvosGetDriverStatus((kNodes + "/NMP7").c_str(), &info, &code), FALSE);
    EXPECT_EQ(code, 0x32001C);
    EXPECT_EQ(info.error, 0x800001);

    PROC_NMP_STATUS status{};
    ASSERT_EQ(TarvosGetProcInfo(n, &status, &code), TRUE);
    PG_NMP_TIME_INFO times{-1, -1, -1};
    ASSERT_EQ(TarvosGetTimeFromDriver(n, PG_IOCTL_ALL_TIME, &times, &code), TRUE);
    EXPECT_EQ(times.lastupdateTime, status.lastupdateTime);
    EXPECT_EQ(times.disconnectTime, status.disconnectTime);
    const int shmid = shmget(SHMID_TRACE, 0, 0);
    ASSERT_GE(shmid, 0);
    auto* traces = static_cast<PG_SHM_NMP_TRACE*>(shmat(shmid, nullptr, SHM_RDONLY));
    ASSERT_NE(traces, reinterpret_cast<PG_SHM_NMP_TRACE*>(-1));
    EXPECT_EQ(traces->trace[0].cpTime.lastupdateTime, status.lastupdateTime);
    shmdt(traces);
    EXPECT_EQ(TarvosGetTimeFromDriver((kNodes + "/NMP7").c_str(), 0, &times, &code), FALSE);
    EXPECT_EQ(code, 0x330006) << "not in the trace segment";
}

// The interconnects as the driver was given them; the caller names their number.
TEST_F(UpTest, InterconnectsOfTheMirror) {
    PG_NETCARD_STATUS nets{};
    nets.netcardnum = 1;
    int code = 0;
    ASSERT_EQ(TarvosGetNetworkStatus(node_.c_str(), &nets, &code), TRUE) << std::hex << code;
    EXPECT_EQ(nets.netcardnum, 1);
    EXPECT_EQ(nets.ip_version, 4);
    const uint8_t own[4] = {198, 18, 0, 1}, other[4] = {198, 18, 0, 2};
    EXPECT_EQ(std::memcmp(nets.netdetail[0].own_ip + 12, own, 4), 0);
    EXPECT_EQ(std::memcmp(nets.netdetail[0].other_ip + 12, other, 4), 0);
    EXPECT_EQ(std::count(nets.netdetail[1].own_ip, nets.netdetail[1].own_ip + 16, 0), 16);
    nets.netcardnum = 2;
    EXPECT_EQ(TarvosGetNetworkStatus(node_.c_str(), &nets, &code), FALSE);
    EXPECT_EQ(code, 0x32001D) << "a count other than the mirror's";

    // An update from the segment's record (its addresses in their first four bytes) reaches
    // the driver where it reads them.
    PG_NETCARD_STATUS update{};
    ASSERT_EQ(TarvosGetShmNetInfo(0, &update, &code), TRUE);
    ASSERT_EQ(std::memcmp(update.netdetail[0].own_ip, own, 4), 0);
    ASSERT_EQ(TarvosHdUpdate(node_.c_str(), &update, &code), TRUE) << std::hex << code;
    PG_NETCARD_STATUS after{};
    after.netcardnum = 1;
    ASSERT_EQ(TarvosGetNetworkStatus(node_.c_str(), &after, &code), TRUE);
    EXPECT_EQ(std::memcmp(after.netdetail[0].own_ip + 12, own, 4), 0);
    EXPECT_EQ(std::memcmp(after.netdetail[0].other_ip + 12, other, 4), 0);
}

// Counting is per process: nothing to read until this one switched it on.
TEST_F(UpTest, CountersOfThisProcess) {
    const char* n = node_.c_str();
    int code = 0;
    PG_PERF_INFO perf;
    std::memset(&perf, 0x5A, sizeof perf);
    EXPECT_EQ(TarvosGetPerfInfo(n, &perf, &code), FALSE);
    EXPECT_EQ(code, 0x800015) << "the driver's own answer";
    EXPECT_EQ(perf.nmp_writ_byte_total, 0x5A5A5A5A5A5A5A5Aull) << "untouched";
    NMP_PERF_CONF conf{};
    conf.enable = 7;
    conf.collect_interval = 60;
    ASSERT_EQ(TarvosSetPerfInfo(n, &conf, &code), TRUE);
    ASSERT_EQ(TarvosGetPerfInfo(n, &perf, &code), TRUE);
    EXPECT_EQ(perf.nmp_writ_byte_total, 0u);
    conf.enable = 0;
    ASSERT_EQ(TarvosSetPerfInfo(n, &conf, &code), TRUE);
    EXPECT_EQ(TarvosGetPerfInfo(n, &perf, &code), FALSE);
}

// A count out of range is asked again at once, up to the retries, and the last one stands.
TEST_F(UpTest, HoldersAskedAgainWhileOutOfRange) {
    PG_NMP_HOLDERS_CONF conf{};
    conf.check = 1;
    conf.retry = 2;
    conf.log = 1;  // the driver logs each call with the timing text
    const struct {
        const char* timing;
        int max;
        int calls;
    } cases[] = {{"t-in-range", 4, 1}, {"t-never", -1, 3}};
    for (const auto& c : cases) {
        conf.max = c.max;
        int holders = 99, code = 0;
        EXPECT_EQ(TarvosCheckNmpHolders(node_.c_str(), c.timing, 1, &conf, 0, &holders, &code),
                  TRUE)
            << c.timing;
        EXPECT_EQ(holders, 0) << c.timing;
        EXPECT_EQ(code, MDFUNC_OK) << c.timing;
        const std::string seen = std::string("(") + c.timing + ")";
        EXPECT_TRUE(testwait::eventually([&] { return logged(seen) >= c.calls; })) << c.timing;
        EXPECT_EQ(logged(seen), c.calls) << c.timing;
    }
}

// Calls 77 and 78 on an ext2 file system made on the data partition: the bitmap the driver
// builds is the one it then holds, and both counts agree with the file system's own.
TEST_F(UpTest, BitmapAndCountsFromTheFileSystem) {
    ASSERT_EQ(testproc::run_output(
                  {"/usr/sbin/mke2fs", "-F", "-q", "-t", "ext2", "-b", "4096", dp_->device()})
                  .exit,
              0);
    const std::string sb = testproc::run_output({"/usr/sbin/dumpe2fs", "-h", dp_->device()}).out;
    auto field = [&](const char* name) -> uint64_t {
        const size_t at = sb.find(name);
        return at == std::string::npos ? 0 : std::stoull(sb.substr(at + std::strlen(name)));
    };
    const uint64_t blocks = field("Block count:");
    const uint64_t used = blocks - field("Free blocks:");
    ASSERT_GT(blocks, 0u) << sb;

    const char* n = node_.c_str();
    int code = 0, diff = -1;
    PG_NMP_FS_TO_BITMAP fs{};
    std::memcpy(fs.fs_type, "ext2", 4);
    ASSERT_EQ(TarvosNmpFsToBitmap(n, &fs, &code), TRUE) << std::hex << code;
    EXPECT_EQ(std::string(fs.fs_type, strnlen(fs.fs_type, sizeof fs.fs_type)), "EXT2");
    EXPECT_EQ(fs.block_size, 2) << "4096 = 1024 << 2";
    EXPECT_EQ(fs.block_count, blocks);
    EXPECT_EQ(fs.used_block_count, used);
    ASSERT_EQ(TarvosGetDiffNum(n, &diff, &code), TRUE);
    EXPECT_GT(fs.set_bitmap_count, 0);
    EXPECT_EQ(diff, fs.set_bitmap_count) << "the bits built are the bits held";

    PG_NMP_BLOCK_DATA counts{};
    counts.error = -1;
    ASSERT_EQ(TarvosNmpGetBlockData(n, &counts, &code), TRUE) << std::hex << code;
    EXPECT_EQ(counts.used_block_count, used);
    EXPECT_GT(counts.block_count, 0);
    EXPECT_LE(static_cast<uint64_t>(counts.block_count), blocks) << "less the metadata";
    ASSERT_EQ(TarvosClearBitmap(n, &code), TRUE);
}

// lsmod found along PATH: a stand-in printing a listing, or failing.
TEST(DriverLoaded, WholeModuleNameInTheListing) {
    const std::string dir = "/tmp/lsmod-bin";
    std::filesystem::create_directories(dir);
    const char* saved = std::getenv("PATH");
    const std::string path = dir + ":" + (saved != nullptr ? saved : "/usr/bin:/bin");
    setenv("PATH", path.c_str(), 1);
    const struct {
        const char* listing;  // the stand-in's output; null: it exits 1
        const char* driver;
        BOOL loaded;
    } cases[] = {
        {"Module Size Used by\nmirkern 1000 0\n", "mirkern.ko", TRUE},
        {"Module Size Used by\nloop 1 0\nmirkern 1000 0\n", "/opt/x/drivers/mirkern.ko", TRUE},
        {"Module Size Used by\nmirkern_x 1000 0\n", "mirkern.ko", FALSE},
        {"Module Size Used by\nxmirkern 1000 0\n", "mirkern", FALSE},
        {"mirkern 1000 0\n", "mirkern.ko", FALSE},  // the first line is the heading
        {nullptr, "mirkern.ko", FALSE},
    };
    for (const auto& c : cases) {
        testfile::write_file(dir + "/lsmod",
                             c.listing != nullptr
                                 ? std::string("#!/bin/sh\nprintf '") + c.listing + "'\n"
                                 : std::string("#!/bin/sh\nexit 1\n"));
        chmod((dir + "/lsmod").c_str(), 0755);
        EXPECT_EQ(TarvosIsDriverExist(c.driver), c.loaded)
            << (c.listing != nullptr ? c.listing : "(fails)") << c.driver;
    }
    setenv("PATH", saved != nullptr ? saved : "", 1);
}

// The driver's commands are stand-ins found along a PATH of theirs alone, so nothing real
// ever runs: each logs "<name> <args>" and exits as its exit file says; lsmod prints its
// listing file.
class DriverCommands : public ::testing::Test {
  protected:
    const std::string dir_ = "/tmp/stub-bin";
    const std::string log_ = "/tmp/stub.log";
    std::string saved_;
    void SetUp() override {
        make_world();
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        const std::string script = "#!/bin/sh\nn=${0##*/}\necho \"$n $*\" >> " + log_ +
                                   "\n[ \"$n\" = lsmod ] && [ -f " + dir_ +
                                   "/listing ] && while IFS= read -r l; do echo \"$l\"; done < " +
                                   dir_ + "/listing\ncode=0\n[ -f " + dir_ +
                                   "/exit-$n ] && read code < " + dir_ + "/exit-$n\nexit $code\n";
        for (const char* n : {"insmod", "rmmod", "mknod", "rm", "lsmod", "moxrelpath"}) {
            testfile::write_file(dir_ + "/" + n, script);
            chmod((dir_ + "/" + n).c_str(), 0755);
        }
        saved_ = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
        setenv("PATH", dir_.c_str(), 1);
        std::filesystem::remove(log_);
    }
    void TearDown() override { setenv("PATH", saved_.c_str(), 1); }
    void exits(const std::string& name, int code) {
        testfile::write_file(dir_ + "/exit-" + name, std::to_string(code) + "\n");
    }
    void listing(const std::string& text) { testfile::write_file(dir_ + "/listing", text); }
    std::string log() { return std::filesystem::exists(log_) ? testfile::read_file(log_) : ""; }
    static PG_DRIVER_CONF* conf(std::vector<uint64_t>& room) {
        uint32_t size = 0;
        int code = 0;
        TarvosGetDriverConf(nullptr, &size, &code);
        room.assign(size / 8 + 1, 0);
        auto* c = reinterpret_cast<PG_DRIVER_CONF*>(room.data());
        return TarvosGetDriverConf(c, &size, &code) ? c : nullptr;
    }
};

TEST_F(DriverCommands, LoadMakesTheNodesOfTheLocalMirrors) {
    std::vector<uint64_t> room;
    const PG_DRIVER_CONF* c = conf(room);
    ASSERT_NE(c, nullptr);
    mdsegments::publish_mirrors({{"md1", MD_TYPE, "/dev/NMP1"}, {"md2", MD_TYPE, "/dev/NMP2"}});
    const std::string major = std::to_string(c->driver_major);
    int code = 0;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(TarvosLoadDriver(&code), TRUE) << std::hex << code;
    // The driver gets a second before each node.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1900));
    EXPECT_EQ(log(), "insmod -f " + kInst + "/" + c->driverpath + " g_mirkern_major=" + major +
                         " nmp_minor=1,2\nrm -f /dev/NMP1\nmknod -m 0600 /dev/NMP1 b " + major +
                         " 1\nrm -f /dev/NMP2\nmknod -m 0600 /dev/NMP2 b " + major + " 2\n");
    // A node that exists is only warned about.
    std::filesystem::remove(log_);
    exits("mknod", 1);
    EXPECT_EQ(TarvosLoadDriver(&code), TRUE);
    // A node that cannot be made takes the driver out again: the unload's code comes back.
    std::filesystem::remove(log_);
    exits("mknod", 2);
    const std::string file = std::filesystem::path(c->driverpath).filename();
    listing("Module Size Used by\n" + file.substr(0, file.rfind('.')) + " 1 0\n");
    EXPECT_EQ(TarvosLoadDriver(&code), FALSE);
    EXPECT_EQ(code, MDFUNC_OK);
    EXPECT_NE(log().find("\nrmmod " + file + "\n"), std::string::npos) << log();
    // A refused load makes no node.
    std::filesystem::remove(log_);
    exits("insmod", 1);
    EXPECT_EQ(TarvosLoadDriver(&code), FALSE);
    EXPECT_EQ(code, 0x320001);
    EXPECT_EQ(log().find("rm"), std::string::npos);
    // A path with more than the digits runs nothing at all.
    std::filesystem::remove(log_);
    mdsegments::publish_mirrors({{"md1", MD_TYPE, "/dev/NMP1;touch"}});
    EXPECT_EQ(TarvosLoadDriver(&code), FALSE);
    EXPECT_EQ(code, MDFUNC_ERR_PARAM);
    EXPECT_EQ(log(), "");
}

TEST_F(DriverCommands, UnloadOnlyWhatIsLoaded) {
    std::vector<uint64_t> room;
    const PG_DRIVER_CONF* c = conf(room);
    ASSERT_NE(c, nullptr);
    mdsegments::publish_mirrors({{"md1", MD_TYPE, "/dev/NMP1"}});
    const std::string file = std::filesystem::path(c->driverpath).filename();
    const std::string module = file.substr(0, file.rfind('.'));
    int code = 0;
    for (const std::string& other : {std::string(""), module + "_x"}) {
        std::filesystem::remove(log_);
        listing("Module Size Used by\n" + (other.empty() ? "" : other + " 1 0\n"));
        EXPECT_EQ(TarvosUnLoadDriver(&code), TRUE) << other;
        EXPECT_EQ(code, 0x32002C) << other;
        EXPECT_EQ(log(), "lsmod \n") << "no node removed";
    }
    std::filesystem::remove(log_);
    listing("Module Size Used by\n" + module + " 1 0\n");
    EXPECT_EQ(TarvosUnLoadDriver(&code), TRUE);
    EXPECT_EQ(code, MDFUNC_OK);
    EXPECT_EQ(log(), "lsmod \nrmmod " + file + "\nrm -f /dev/NMP1\n");
}

TEST_F(DriverCommands, ConfiguredDriverCheckedAndNodeNumbersRead) {
    std::vector<uint64_t> room;
    const PG_DRIVER_CONF* c = conf(room);
    ASSERT_NE(c, nullptr);
    const std::string file = std::filesystem::path(c->driverpath).filename();
    int code = 0;
    listing("Module Size Used by\n" + file.substr(0, file.rfind('.')) + " 1 0\n");
    EXPECT_EQ(TarvosChkDrv(&code), TRUE);
    EXPECT_EQ(code, MDFUNC_OK);
    listing("Module Size Used by\n");
    EXPECT_EQ(TarvosChkDrv(&code), FALSE);
    EXPECT_EQ(code, 0x380002);

    int major = -1, minor = -1;
    EXPECT_EQ(TarvosGetMajorAndMinor("/dev/null", &major, &minor), TRUE);
    EXPECT_EQ(major, 1);
    EXPECT_EQ(minor, 3);
    EXPECT_EQ(TarvosGetMajorAndMinor("/dev/null", &major, nullptr), FALSE);
    EXPECT_EQ(TarvosGetMajorAndMinor("/tmp/no-such-node", &major, &minor), FALSE);
}

TEST(BitmapSize, SectorsPerBitInWholeBlocks) {
    const struct {
        MR_DEV_SIZE size;  // 1024-byte units
        int bitmap_mib;
        int want;
    } cases[] = {
        {4ull << 20, 1, 8},   {10ull << 20, 1, 8}, {100ull << 20, 1, 32},
        {1ull << 30, 1, 256}, {0, 1, 0},           {(1ull << 30) + 1, 1, 264},
    };
    for (const auto& c : cases) {
        int got = -1, code = 0;
        EXPECT_EQ(TarvosCalculateBitmapSize("md1", c.size, c.bitmap_mib, &got, &code), TRUE);
        EXPECT_EQ(got, c.want) << c.size;
    }
    int got = -1, code = 0;
    EXPECT_EQ(TarvosCalculateBitmapSize("md1", 4ull << 20, 0, &got, &code), FALSE);
    EXPECT_EQ(code, MDFUNC_ERR_BITMAP_SIZE);
}

// Counts from the mounted file system's own statistics, for ext file systems only.
TEST(BlockCounts, FromTheMountedFileSystem) {
    testloop::LoopDevice disk("/tmp/blocks-ext4.img", 16L << 20, 512);
    ASSERT_FALSE(disk.device().empty());
    ASSERT_EQ(testproc::run({"mkfs.ext4", "-q", "-F", "-b", "1024", disk.device()}), 0);
    std::filesystem::create_directories("/tmp/blocks");
    ASSERT_EQ(mount(disk.device().c_str(), "/tmp/blocks", "ext4", 0, nullptr), 0);
    PG_NMP_BLOCK_DATA before{}, after{};
    int code = 0;
    EXPECT_EQ(TarvosNmpGetBlockData2("/tmp/blocks", &before, &code), TRUE);
    EXPECT_EQ(code, MDFUNC_OK);
    EXPECT_GT(before.block_count, 12000u) << "1 KB blocks of 16 MiB, less the metadata";
    EXPECT_LE(before.block_count, 16384u);
    testfile::write_file("/tmp/blocks/f", std::string(1 << 20, 'x'));
    // This file system alone: a sync of the system waits for every other test's disks.
    const int fs = open("/tmp/blocks", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fs, 0);
    EXPECT_EQ(syncfs(fs), 0);
    close(fs);
    EXPECT_EQ(TarvosNmpGetBlockData2("/tmp/blocks", &after, &code), TRUE);
    EXPECT_GE(after.used_block_count, before.used_block_count + 1024);
    EXPECT_EQ(umount("/tmp/blocks"), 0);

    const struct {
        const char* where;
        int code;
    } refused[] = {{"/proc", 0x330008}, {"/tmp/blocks/none", MDFUNC_ERR_SYSCALL}};
    for (const auto& r : refused) {
        PG_NMP_BLOCK_DATA kept{7, 8, 9};
        EXPECT_EQ(TarvosNmpGetBlockData2(r.where, &kept, &code), FALSE) << r.where;
        EXPECT_EQ(code, r.code) << r.where;
        EXPECT_TRUE(kept.error == 7 && kept.block_count == 8 && kept.used_block_count == 9)
            << r.where;
    }
}

TEST(MinorFromPath, OnlyTheNmpPrefixWithDigits) {
    const struct {
        const char* path;
        BOOL ok;
        int minor_or_code;
    } cases[] = {
        {"/dev/NMP12", TRUE, 12},
        {"/dev/NMP3x", TRUE, 3},
        {"/dev/NMP", FALSE, 0x390002},
        {"/dev/nmp1", FALSE, MDFUNC_ERR_PARAM},
        {"/dev/NMPa1", FALSE, MDFUNC_ERR_PARAM},
        {"1", FALSE, 0x390002},
    };
    for (const auto& c : cases) {
        int minor = -1, code = 0;
        EXPECT_EQ(TarvosGetNMPMinorFromPath(c.path, &minor, &code), c.ok) << c.path;
        EXPECT_EQ(c.ok ? minor : code, c.minor_or_code) << c.path;
    }
}

}  // namespace
