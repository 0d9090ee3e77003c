// Cluster-partition flags read from loop devices of 512- and 4096-byte sectors laid out by
// mdcp-write: the selected members at their offsets, the trace segment's copy kept current
// with each change logged once, and the partitions and lookups that are refused.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "cs_fd.h"
#include "mdfunc_shm.h"
#include "mdfunc_world.h"
#include "testlogsink.h"
#include "testloop.h"
#include "testproc.h"

using namespace mdworld;
using mdsegments::publish_mirrors;

namespace {

// The tests change shared segments, semaphores and configuration that outlive a single test, so
// the world is built once before the first test and again after each one. A test may therefore
// leave its segments unloaded or its mirrors republished.
class CpTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { make_world(); }
    void TearDown() override { make_world(); }

    static std::string tool() {
        // With the variable unset the path becomes relative to the working directory, since a
        // std::string must not be built from a null pointer.
        const char* build = std::getenv("MOX_BUILD_DIR");
        return std::string(build ? build : ".") + "/test-bin/mdcp-write";
    }
};

// The disk-error state comes from the driver and not from the partition. No driver answers in
// these tests, so a request that includes that bit is refused as a whole, and the reads that
// should succeed leave it out.
constexpr int kAllButDiskError = PG_CP_ALL_FLAG & ~PG_CP_DISK_ERROR_FLAG;

TEST_F(CpTest, FlagsOnBothSectorSizes) {
    for (int sector : {512, 4096}) {
        SCOPED_TRACE(sector);
        testloop::LoopDevice loop("/tmp/cp-" + std::to_string(sector) + ".img", 4L << 20, sector);
        ASSERT_FALSE(loop.device().empty());
        const testproc::Output laid =
            testproc::run_output({tool(),      "--sector",   std::to_string(sector),
                                  "--dirty",   "1",          "--active",
                                  "1",         "--abnormal", "2",
                                  "--diff",    "1",          "--shutdown",
                                  "1",         "--random",   "7",
                                  "--mounted", "1",          "--isolated",
                                  "1",         loop.device()});
        ASSERT_EQ(laid.exit, 0) << laid.out;
        int code = 0;
        // Removes the segments first, so the reads below run without a trace copy to compare with
        // or to update.
        TarvosUnload(&code);

        // Without the segments (as during their creation) the partition is only read.
        PG_CP_FLAG_INFO f{};
        // A marker value in the one member that is not asked for; it must still be there after the
        // call.
        f.isDiskError = 55;
        ASSERT_EQ(TarvosGetFlagFromCP(loop.device().c_str(), kAllButDiskError, &f, &code), TRUE);
        EXPECT_EQ(code, MDFUNC_OK);
        EXPECT_STREQ(f.magicWord, "Kestravion_tovi");
        // Same order as the members in got. isInit is 1 although the command has no option for it,
        // and the 2 and the 7 differ from the other values so that a mix-up of those members would
        // show.
        const int32_t want[] = {1, 1, 1, 2, 1, 1, 7, 1, 1};
        const int32_t got[] = {f.isInit,       f.isDirty,      f.isActive,   f.isAbnormalShutdown,
                               f.isDiffEnable, f.shutdownFlag, f.randomFlag, f.mountFlag,
                               f.isIsolate};
        for (int i = 0; i < 9; ++i) EXPECT_EQ(got[i], want[i]) << i;
        EXPECT_EQ(f.isDiskError, 55) << "not selected, so untouched";
        PG_CP_FLAG_INFO only{};
        // The marker is 77 while the partition holds 1 for this member, so a reader that filled
        // more than the dirty flag would be caught.
        only.isActive = 77;
        ASSERT_EQ(TarvosGetFlagFromCP(loop.device().c_str(), PG_CP_DIRTY_FLAG, &only, &code), TRUE);
        EXPECT_EQ(only.isDirty, 1);
        EXPECT_EQ(only.isActive, 77);
        // The magic word alone, as a command's partition check reads it.
        PG_CP_FLAG_INFO magic{};
        magic.randomFlag = 77;
        ASSERT_EQ(TarvosGetFlagFromCP(loop.device().c_str(), PG_CP_MAGIC_WORD, &magic, &code),
                  TRUE);
        EXPECT_STREQ(magic.magicWord, "Kestravion_tovi");
        EXPECT_EQ(magic.randomFlag, 77);
    }
}

TEST_F(CpTest, TraceCopyFollowsAndChangesAreLoggedOnce) {
    testloop::LoopDevice loop("/tmp/cp-trace.img", 4L << 20, 512);
    ASSERT_FALSE(loop.device().empty());
    ASSERT_EQ(testproc::run_output({tool(), "--sector", "512", "--dirty", "1", "--magic",
                                    "Kestravion_tovi", loop.device()})
                  .exit,
              0);
    // The record has to carry the loop device's own path: the reader looks the partition up by
    // path in the trace segment and refuses one it does not find there.
    publish_mirrors({{"md1", MD_TYPE, "/dev/NMP1", 1, {"node1"}, {"node2"}, loop.device()}});
    // The sink and the log level are in place before TarvosInitialize, so the messages of the very
    // first read are already caught.
    testlogsink::LogSink sink(kInst);
    ASSERT_TRUE(sink.ok());
    use_conf(conf("<mdfunc><log><level>8</level></log></mdfunc>"));
    ASSERT_EQ(TarvosInitialize(MDFUNC_MODULE_MDFUNC), TRUE);
    int code = 0;
    // The first read finds the trace copy at 0 and the partition at 1, logs the change and updates
    // the copy. The second finds them equal and must log nothing, which is why the counts at the
    // end are 1 and not 2.
    for (int reader = 0; reader < 2; ++reader) {
        PG_CP_FLAG_INFO f{};
        ASSERT_EQ(TarvosGetFlagFromCP(loop.device().c_str(), kAllButDiskError, &f, &code), TRUE);
        EXPECT_EQ(f.isDirty, 1);
    }
    // The trace record's copy: isDirty at 4, the magic word at 32.
    const int id = shmget(SHMID_TRACE, 0, 0);
    void* at = shmat(id, nullptr, SHM_RDONLY);
    ASSERT_NE(at, (void*)-1);
    int32_t dirty = 0;
    // The first 4 skips the word ahead of the first record, the second is the member's offset in
    // that record, so the flag is read from byte 8 of the segment and the magic word below from
    // byte 36.
    std::memcpy(&dirty, static_cast<char*>(at) + 4 + 4, sizeof dirty);
    EXPECT_EQ(dirty, 1);
    EXPECT_STREQ(static_cast<char*>(at) + 4 + 32, "Kestravion_tovi");
    shmdt(at);

    // A partition the trace segment does not name, and the driver's disk-error state
    // (no driver here): refused before any member is filled.
    testloop::LoopDevice other("/tmp/cp-other.img", 4L << 20, 512);
    PG_CP_FLAG_INFO f{};
    EXPECT_EQ(TarvosGetFlagFromCP(other.device().c_str(), kAllButDiskError, &f, &code), FALSE);
    EXPECT_EQ(code, MDFUNC_ERR_CP_UNKNOWN);
    // A marker that no partition here holds. It must survive the refused call, which shows that
    // the members are not filled one by one before the error is found.
    f.isDirty = -3;
    EXPECT_EQ(TarvosGetFlagFromCP(loop.device().c_str(), PG_CP_ALL_FLAG, &f, &code), FALSE);
    EXPECT_EQ(code, 0x32002D);
    EXPECT_EQ(f.isDirty, -3);
    // This line belongs to the last failing call, so waiting for it gives the lines of the earlier
    // reads time to arrive before they are counted.
    ASSERT_TRUE(sink.wait_line("(PG_CP_DISK_ERROR_FLAG)read data error"));
    EXPECT_EQ(sink.count("dirty flag changed : old<0> new <1>"), 1);
    EXPECT_EQ(sink.count("magicword changed"), 1);
    TarvosTerminate();
}

TEST_F(CpTest, RefusedPartitions) {
    // A loop device that opens normally but has a sector size other than 512 or 4096. It is
    // reported with the same code as a path that does not exist, while a null path is a parameter
    // error.
    testloop::LoopDevice odd("/tmp/cp-2048.img", 4L << 20, 2048);
    ASSERT_FALSE(odd.device().empty());
    int code = 0;
    PG_CP_FLAG_INFO f{};
    EXPECT_EQ(TarvosGetFlagFromCP(odd.device().c_str(), kAllButDiskError, &f, &code), FALSE);
    EXPECT_EQ(code, MDFUNC_ERR_CP_OPEN);
    EXPECT_EQ(TarvosGetFlagFromCP("/dev/no-such-cp", kAllButDiskError, &f, &code), FALSE);
    EXPECT_EQ(code, MDFUNC_ERR_CP_OPEN);
    EXPECT_EQ(TarvosGetFlagFromCP(nullptr, kAllButDiskError, &f, &code), FALSE);
    EXPECT_EQ(code, MDFUNC_ERR_PARAM);
}

TEST_F(CpTest, CurrentServerAndLocalIndex) {
    // hd1's partition names another server current, hd2's this one (node1).
    testloop::LoopDevice hd1("/tmp/cp-hd1.img", 4L << 20, 512);
    // The 4096-byte partition is read by the same call as the 512-byte one, so the name has to be
    // found for both sector sizes.
    testloop::LoopDevice hd2("/tmp/cp-hd2.img", 4L << 20, 4096);
    ASSERT_FALSE(hd1.device().empty() || hd2.device().empty());
    const std::string longest(255, 'n');
    ASSERT_EQ(
        testproc::run_output({tool(), "--sector", "512", "--current", "node2", hd1.device()}).exit,
        0);
    ASSERT_EQ(
        testproc::run_output({tool(), "--sector", "4096", "--current", "node1", hd2.device()}).exit,
        0);
    char name[MOX_HOSTNAME_LEN];
    int code = 0;
    ASSERT_EQ(TarvosGetCurSrvFromCpByCppath(hd1.device().c_str(), name, &code), TRUE);
    EXPECT_STREQ(name, "node2");
    ASSERT_EQ(TarvosGetCurSrvFromCpByCppath(hd2.device().c_str(), name, &code), TRUE);
    EXPECT_STREQ(name, "node1");

    // Local indexes count the mirrors active on node1, in list order: md1 takes 0, md2 is not
    // defined here, hd1 is passed over because its partition names node2, and hd2 takes 1. That
    // makes 2 in all, the index reported for an alias that is not found.
    publish_mirrors(
        {{"md1", MD_TYPE, "/dev/NMP1", 1},
         {"md2", MD_TYPE, "/dev/NMP2", 0, {"node3"}, {"node4"}},
         {"hd1", HD_TYPE, "/dev/NMP3", 1, {"node1"}, {"node2"}, hd1.device()},
         {"hd2", HD_TYPE, "/dev/NMP4", 1, {"node2", "node1"}, {"node3"}, hd2.device()}});
    struct Case {
        const char* alias;
        BOOL result;
        int code;
        int index;  // the local index, or the active mirrors walked
    };
    const Case cases[] = {
        {"md1", TRUE, MDFUNC_OK, 0},
        {"hd2", TRUE, MDFUNC_OK, 1},
        {"hd1", FALSE, MDFUNC_ERR_ALIAS_UNKNOWN, 2},  // another server is current
        {"md2", FALSE, MDFUNC_ERR_ALIAS_UNKNOWN, 2},  // not defined here
    };
    for (const Case& c : cases) {
        // Starting from -1 shows that the alias form also writes the index when it fails, unlike
        // the path form below.
        int index = -1;
        EXPECT_EQ(TarvosGetNmpLIndexFromNmpalias(c.alias, &index, &code), c.result) << c.alias;
        EXPECT_EQ(code, c.code) << c.alias;
        EXPECT_EQ(index, c.index) << c.alias;
    }
    int index = -1;
    EXPECT_EQ(TarvosGetNmpLIndexFromNmppath("/dev/NMP4", &index, &code), TRUE);
    EXPECT_EQ(index, 1);
    // Set back to -1, because the 1 from the lookup before would hide whether the failing call
    // wrote anything.
    index = -1;
    EXPECT_EQ(TarvosGetNmpLIndexFromNmppath("/dev/NMP3", &index, &code), FALSE);
    EXPECT_EQ(code, MDFUNC_ERR_PATH_UNKNOWN);
    EXPECT_EQ(index, -1) << "the path form writes only on success";

    // The longest name a partition can hold comes back whole and terminated.
    ASSERT_EQ(
        testproc::run_output({tool(), "--sector", "512", "--current", longest, hd1.device()}).exit,
        0);
    // Filled with a character that is not in the name: without a terminator after the 255th
    // character the string would run on into the x's and the comparison would fail.
    std::memset(name, 'x', sizeof name);
    ASSERT_EQ(TarvosGetCurSrvFromCpByCppath(hd1.device().c_str(), name, &code), TRUE);
    EXPECT_EQ(std::string(name), longest);
}

// Follows one semaphore through its life: created free at 1, taken to 0 by the lock, given back to
// 1, then removed. The value is read with semctl directly, so the library's own calls are not
// their own witness.
TEST_F(CpTest, PartitionSemaphores) {
    int code = 0;
    const key_t key = TARVOS_NMP_SEM_BASE + 3;
    ASSERT_EQ(TarvosCreateCpSem(key, &code), TRUE);
    semid_ds ds{};
    // semctl takes its fourth argument as a union that the calling program has to define itself;
    // IPC_STAT uses the buf member to fill ds.
    union {
        int val;
        semid_ds* buf;
    } arg{};
    arg.buf = &ds;
    ASSERT_EQ(semctl(semget(key, 1, 0), 0, IPC_STAT, arg), 0);
    // Read and write for the owner alone, so processes of other ordinary users cannot take the
    // lock.
    EXPECT_EQ(ds.sem_perm.mode & 0777, 0600u);
    EXPECT_EQ(semctl(semget(key, 1, 0), 0, GETVAL), 1);
    // A second creation is refused instead of returning the existing semaphore, so a caller can
    // tell whether it made the semaphore itself.
    EXPECT_EQ(TarvosCreateCpSem(key, &code), FALSE);
    EXPECT_EQ(code, MDFUNC_ERR_CPSEM_EXISTS);
    ASSERT_EQ(TarvosSemLock(key, &code), TRUE);
    EXPECT_EQ(semctl(semget(key, 1, 0), 0, GETVAL), 0);
    ASSERT_EQ(TarvosSemUnLock(key, &code), TRUE);
    EXPECT_EQ(semctl(semget(key, 1, 0), 0, GETVAL), 1);
    // Cleared because it still holds a value from earlier calls, and the next check is about the
    // code being left as it was.
    code = 0;
    EXPECT_EQ(TarvosReleaseCpSem(key, &code), TRUE);
    EXPECT_EQ(code, 0) << "a removal that worked leaves the code";
    // Removing an absent semaphore still returns TRUE and reports the absence in the code alone,
    // so a caller that cares must look at both.
    EXPECT_EQ(TarvosReleaseCpSem(key, &code), TRUE);
    EXPECT_EQ(code, MDFUNC_ERR_CPSEM_ABSENT);
    EXPECT_EQ(TarvosSemLock(key, &code), FALSE);
    EXPECT_EQ(code, MDFUNC_ERR_RM_NO_SEM);
}

// Reads the device afresh on each call, so the value is what the last write left there and not
// what a library call returned. The bytes are taken in host order, which equals the partition's
// low-byte-first order on a little-endian machine.
uint32_t disk_word(const std::string& device, size_t at) {
    const std::string bytes = testfile::read_file(device).substr(at, 4);
    uint32_t v = 0;
    std::memcpy(&v, bytes.data(), sizeof v);
    return v;
}

// Each setter is paired with its getter and then compared with the raw words, so a setter and
// getter that agreed on a wrong offset would still fail. The whole sequence runs for both sector
// sizes, with the same offsets.
TEST_F(CpTest, FieldsWrittenUnderTheWritersLock) {
    for (int sector : {512, 4096}) {
        SCOPED_TRACE(sector);
        testloop::LoopDevice loop("/tmp/cp-w" + std::to_string(sector) + ".img", 4L << 20, sector);
        ASSERT_FALSE(loop.device().empty());
        const char* dev = loop.device().c_str();
        ASSERT_EQ(testproc::run_output({tool(), "--sector", std::to_string(sector), "--dirty", "1",
                                        "--current", "node2", loop.device()})
                      .exit,
                  0);
        publish_mirrors({{"hd1", HD_TYPE, "/dev/NMP1", 1, {"node1"}, {"node2"}, loop.device()}});
        int code = 0;
        // The result is not looked at: what matters is that no writers' lock exists afterwards,
        // whether or not there was one before.
        TarvosReleaseCpSem(TARVOS_CP_SEM, &code);
        // Without the writers' lock nothing is written.
        EXPECT_EQ(TarvosSetNmpSizeToCP(dev, 99, &code), FALSE);
        EXPECT_EQ(code, MDFUNC_ERR_RM_NO_SEM);
        ASSERT_EQ(TarvosCreateCpSem(TARVOS_CP_SEM, &code), TRUE);

        // Needs both words: 2^32 + 5 is stored as 5 at 1060 and 1 at 1064, so a size cut to 32
        // bits would read back as 5.
        const MR_DEV_SIZE size = (1ull << 32) + 5;
        ASSERT_EQ(TarvosSetNmpSizeToCP(dev, size, &code), TRUE);
        MR_DEV_SIZE back = 0;
        ASSERT_EQ(TarvosGetNmpSizeFromCP(dev, &back, &code), TRUE);
        EXPECT_EQ(back, size);
        EXPECT_EQ(disk_word(loop.device(), 1060), 5u);
        EXPECT_EQ(disk_word(loop.device(), 1064), 1u);

        // The longest duration is kept until a 0 resets it; the last is always stored.
        const int steps[][3] = {{5, 5, 5}, {3, 5, 3}, {0, 0, 0}, {7, 7, 7}};
        for (const auto& step : steps) {
            int longest = -1, last = -1;
            ASSERT_EQ(TarvosSetUmountTimeToCP(dev, step[0], &code), TRUE);
            ASSERT_EQ(TarvosGetUmountTimeFromCP(dev, &longest, &last, &code), TRUE);
            EXPECT_EQ(longest, step[1]) << step[0];
            EXPECT_EQ(last, step[2]) << step[0];
            // The fsck durations are twice the umount ones, so the two pairs of fields cannot be
            // taken for each other: the final row leaves 7 in one and 14 in the other.
            ASSERT_EQ(TarvosSetFsckTimeToCP(dev, step[0] * 2, &code), TRUE);
            ASSERT_EQ(TarvosGetFsckTimeFromCP(dev, &longest, &last, &code), TRUE);
            EXPECT_EQ(longest, step[1] * 2) << step[0];
            EXPECT_EQ(last, step[2] * 2) << step[0];
        }
        EXPECT_EQ(disk_word(loop.device(), 1072), 7u);
        EXPECT_EQ(disk_word(loop.device(), 1084), 14u);

        // Index 0 stands for the first published mirror, hd1, whose record leads to this loop
        // device. The name replaces the node2 that the partition was laid out with.
        ASSERT_EQ(TarvosSetCurrentFlagToCP(0, "node1", &code), TRUE);
        char name[MOX_HOSTNAME_LEN] = "";
        ASSERT_EQ(TarvosGetCurrentFlagFromCP(0, name, &code), TRUE);
        EXPECT_STREQ(name, "node1");
        // The writes kept every other field.
        EXPECT_EQ(disk_word(loop.device(), 1028), 1u);
        // The size was written first, so finding its low word here shows that the later time and
        // name writes did not put back an older copy of the sectors.
        EXPECT_EQ(disk_word(loop.device(), 1060), 5u);
        ASSERT_EQ(TarvosReleaseCpSem(TARVOS_CP_SEM, &code), TRUE);
    }
}

// The bytes of the leading piece (three 512-byte sectors or one 4096-byte one) that differ.
std::vector<size_t> changed_bytes(const std::string& before, const std::string& after,
                                  size_t length) {
    // Offsets come out in ascending order, so the result can be compared with a fixed list. Both
    // strings must hold at least length bytes, because the indexing is not bounds-checked.
    std::vector<size_t> at;
    for (size_t i = 0; i < length; ++i) {
        if (before[i] != after[i]) at.push_back(i);
    }
    return at;
}

TEST_F(CpTest, FlagWriterChangesOnlyTheSelectedMembers) {
    for (int sector : {512, 4096}) {
        SCOPED_TRACE(sector);
        testloop::LoopDevice loop("/tmp/cp-f" + std::to_string(sector) + ".img", 4L << 20, sector);
        ASSERT_FALSE(loop.device().empty());
        const char* dev = loop.device().c_str();
        ASSERT_EQ(testproc::run_output({tool(), "--sector", std::to_string(sector), "--dirty", "1",
                                        "--random", "7", loop.device()})
                      .exit,
                  0);
        // The magic word at 0 and the flags from 1024 on both lie inside this piece for either
        // sector size; everything behind it is compared separately.
        const size_t piece = sector == 512 ? 1536 : 4096;
        int code = 0;
        TarvosReleaseCpSem(TARVOS_CP_SEM, &code);
        PG_CP_FLAG_INFO f{};
        f.isAbnormalShutdown = 3;
        // Four different non-zero bytes over a stored 0 make each byte of the field show up as
        // changed, 1048 to 1051. The 3 above changes just the low byte of its field, 1036, which
        // gives the five offsets expected below.
        f.shutdownFlag = 0x01020304;
        f.isDirty = 9;  // not selected
        const std::string before = testfile::read_file(loop.device());
        EXPECT_EQ(
            TarvosSetFlagToCP(dev, PG_CP_ABNORMAL_SHUTDOWN_FLAG | PG_CP_SHUTDOWN_FLAG, &f, &code),
            FALSE);
        EXPECT_EQ(code, MDFUNC_ERR_RM_NO_SEM);
        // The bytes are compared as well as the code, since a writer that stored first and looked
        // for the lock afterwards would return the same error.
        EXPECT_EQ(testfile::read_file(loop.device()), before) << "nothing written unlocked";

        ASSERT_EQ(TarvosCreateCpSem(TARVOS_CP_SEM, &code), TRUE);
        ASSERT_EQ(
            TarvosSetFlagToCP(dev, PG_CP_ABNORMAL_SHUTDOWN_FLAG | PG_CP_SHUTDOWN_FLAG, &f, &code),
            TRUE);
        EXPECT_EQ(code, MDFUNC_OK);
        const std::string after = testfile::read_file(loop.device());
        const std::vector<size_t> want = {1036, 1048, 1049, 1050, 1051};
        EXPECT_EQ(changed_bytes(before, after, piece), want);
        EXPECT_EQ(disk_word(loop.device(), 1036), 3u);
        EXPECT_EQ(disk_word(loop.device(), 1048), 0x01020304u);
        EXPECT_EQ(after.substr(piece), before.substr(piece)) << "past the piece";

        // The magic word alone: the version behind it stays.
        std::strcpy(f.magicWord, "Another_magic");
        ASSERT_EQ(TarvosSetFlagToCP(dev, PG_CP_MAGIC_WORD, &f, &code), TRUE);
        const std::string magic = testfile::read_file(loop.device());
        EXPECT_EQ(magic.substr(0, 14), std::string("Another_magic\0", 14));
        // Compared with the image after the flag write, so the abnormal-shutdown and shutdown
        // values stored a moment ago must also survive the change of the magic word.
        EXPECT_EQ(magic.substr(64, piece - 64), after.substr(64, piece - 64));
        // The semaphore was given back: the value is 1 again.
        EXPECT_EQ(semctl(semget(TARVOS_CP_SEM, 1, 0), 0, GETVAL), 1);
        ASSERT_EQ(TarvosReleaseCpSem(TARVOS_CP_SEM, &code), TRUE);
    }
    // A refused sector size is reported before the (absent) lock is looked for.
    testloop::LoopDevice odd("/tmp/cp-f2048.img", 4L << 20, 2048);
    ASSERT_FALSE(odd.device().empty());
    int code = 0;
    PG_CP_FLAG_INFO f{};
    // The semaphore was removed at the end of the loop, so a writer that looked for the lock first
    // would answer MDFUNC_ERR_RM_NO_SEM here.
    EXPECT_EQ(TarvosSetFlagToCP(odd.device().c_str(), PG_CP_INIT_FLAG, &f, &code), FALSE);
    EXPECT_EQ(code, MDFUNC_ERR_CP_OPEN);
}

TEST_F(CpTest, MirrorFoundByItsPartitionInTheTraceSegment) {
    // The test creates no devices under these partition paths; the searches compare text in the
    // trace records.
    publish_mirrors({{"md1", MD_TYPE, "/dev/NMP1", 1, {"node1"}, {"node2"}, "/dev/cp-one"},
                     {"md2", MD_TYPE, "/dev/NMP2", 1, {"node1"}, {"node2"}, "/dev/cp-two"}});
    char nmp[1024] = "";
    int code = 0;
    ASSERT_EQ(TarvosSearchNmpFromCp("/dev/cp-two", nmp, &code), TRUE);
    EXPECT_STREQ(nmp, "/dev/NMP2");
    EXPECT_EQ(TarvosSearchNmpFromCp("/dev/cp-none", nmp, &code), FALSE);
    EXPECT_EQ(code, MDFUNC_ERR_CP_UNKNOWN);

    const int shmid = shmget(SHMID_TRACE, 0, 0);
    ASSERT_GE(shmid, 0);
    auto* traces = static_cast<PG_SHM_NMP_TRACE*>(shmat(shmid, nullptr, SHM_RDONLY));
    ASSERT_NE(traces, reinterpret_cast<PG_SHM_NMP_TRACE*>(-1));
    // Flag 0 compares the path with the partition of each record, 1 with the NMP node, and 2
    // matches neither. /dev/NMP2 is thus found at index 1 with flag 1 and not at all with flag 0,
    // and a failed search leaves the index at -1.
    const struct {
        const char* path;
        int flag;
        BOOL found;
        int index;
    } cases[] = {
        {"/dev/cp-one", 0, TRUE, 0}, {"/dev/cp-two", 0, TRUE, 1},   {"/dev/NMP2", 1, TRUE, 1},
        {"/dev/NMP2", 0, FALSE, -1}, {"/dev/cp-one", 1, FALSE, -1}, {"/dev/cp-one", 2, FALSE, -1},
    };
    for (const auto& c : cases) {
        int index = -1;
        EXPECT_EQ(TarvosSearchCp(traces, c.path, c.flag, &index), c.found) << c.path << c.flag;
        EXPECT_EQ(index, c.index) << c.path << c.flag;
    }
    // Detached before the unload, because System V keeps a removed segment alive for as long as a
    // process is attached to it.
    shmdt(traces);

    TarvosUnload(&code);
    EXPECT_EQ(TarvosSearchNmpFromCp("/dev/cp-one", nmp, &code), FALSE);
    EXPECT_EQ(code, MDFUNC_ERR_SHM_EXISTS) << "without the segment, not a success code";
}

TEST_F(CpTest, HeartbeatSlotsMoveWholeSlots) {
    const std::string file = "/tmp/hb-slots";
    // Room for one whole 4096-byte block ahead of the slot and more behind it, so that the slot at
    // 4096 lies well inside the file.
    testfile::write_file(file, std::string(8192, '\0'));
    const cs::UniqueFd rw(open(file.c_str(), O_RDWR | O_CLOEXEC));
    const cs::UniqueFd ro(open(file.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(rw && ro);
    const std::string slot(512, 'h');
    char back[512] = {};
    int code = 0;
    ASSERT_EQ(TarvosLSeekHBInfo(rw.get(), 4096, &code), TRUE);
    ASSERT_EQ(TarvosWriteHBInfo(rw.get(), 512, slot.data(), &code), TRUE);
    // The write moved the descriptor's offset to 4608; reading from there would return the zeros
    // behind the slot.
    ASSERT_EQ(TarvosLSeekHBInfo(rw.get(), 4096, &code), TRUE);
    ASSERT_EQ(TarvosReadHBInfo(rw.get(), 512, back, &code), TRUE);
    EXPECT_EQ(std::string(back, 512), slot);
    // Looks at the file itself, since a write and a read that were both misplaced by the same
    // amount would still agree with each other.
    EXPECT_EQ(testfile::read_file(file).substr(4096, 512), slot);

    const struct {
        const char* name;
        std::function<BOOL(int*)> call;
        int code;
    } refused[] = {
        {"seek on a closed descriptor", [](int* c) { return TarvosLSeekHBInfo(-1, 0, c); },
         MDFUNC_ERR_CP_SEEK},
        {"short read at the end",
         [&](int* c) {
             // Leaves 100 bytes before the end of the file, so the system call succeeds with fewer
             // than 512 bytes; that has to count as a failed read and not as a slot.
             lseek(rw.get(), 8192 - 100, SEEK_SET);
             return TarvosReadHBInfo(rw.get(), 512, back, c);
         },
         MDFUNC_ERR_CP_READ},
        {"write on a read-only descriptor",
         [&](int* c) { return TarvosWriteHBInfo(ro.get(), 512, slot.data(), c); },
         MDFUNC_ERR_CP_WRITE},
    };
    for (const auto& r : refused) {
        // Reset for each row, so that an error code left by the row before cannot pass for the one
        // expected here.
        code = MDFUNC_OK;
        EXPECT_EQ(r.call(&code), FALSE) << r.name;
        EXPECT_EQ(code, r.code) << r.name;
    }
}

}  // namespace
