// File-system creation on data partitions, inside the unit-test sandbox: the mkfs line each
// configured type selects (stand-ins first along PATH record what ran), the ext4 retry,
// the output file per device; each known type made for real on a loop device; and the
// command-type check of an alias.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "mdadmn.h"
#include "mdfunc_world.h"
#include "moxlog.h"
#include "testfile.h"
#include "testlogsink.h"
#include "testloop.h"
#include "testproc.h"

namespace {

const std::string kBin = "/tmp/mkfs-standins";
const std::string kCalls = "/tmp/mkfs-calls";
const std::string kExits = "/tmp/mkfs-exits";  // one exit status a line, used up in order

class Mkfs : public testing::Test {
  protected:
    void SetUp() override {
        mdworld::make_world();
        std::filesystem::create_directories(mdworld::kInst + "/log");
        sink_.emplace(mdworld::kInst);
        ASSERT_TRUE(sink_->ok());
        ASSERT_TRUE(Juplog_initialize(MDFUNC_MODULE_MDADMN));
        path_ = getenv("PATH") != nullptr ? getenv("PATH") : "/usr/sbin:/usr/bin:/sbin:/bin";
    }
    void TearDown() override {
        setenv("PATH", path_.c_str(), 1);
        JupLogClose();
    }
    // "mkfs" and "mke2fs" first along PATH: each records its name, its arguments and the
    // first line of its standard input, writes a line of output and exits with the next
    // status of kExits ("kill" ends it by a signal).
    void use_standins(const std::vector<std::string>& exits) {
        std::filesystem::create_directories(kBin);
        for (const char* name : {"mkfs", "mke2fs"}) {
            testfile::write_file(kBin + "/" + name,
                                 "#!/bin/sh\nread -r answer\n"
                                 "echo \"$(basename \"$0\") $* <$answer>\" >> " +
                                     kCalls +
                                     "\necho \"50% written\"\n"
                                     "code=$(head -n 1 " +
                                     kExits + ")\nsed -i 1d " + kExits +
                                     "\n[ \"$code\" = kill ] && kill -9 $$\nexit ${code:-0}\n",
                                 0755);
        }
        std::string lines;
        for (const std::string& e : exits) lines += e + "\n";
        testfile::write_file(kExits, lines);
        std::filesystem::remove(kCalls);
        setenv("PATH", (kBin + ":" + path_).c_str(), 1);
    }
    testlogsink::LogSink& sink() { return *sink_; }

    std::optional<testlogsink::LogSink> sink_;
    std::string path_;
};

TEST_F(Mkfs, TheTypeSelectsTheLineAndExt4IsRetriedOnce) {
    const struct {
        const char* name;
        const char* type;
        std::vector<std::string> exits;
        std::vector<std::string> calls;
        BOOL result;
    } cases[] = {
        {"ext3", "ext3", {"0"}, {"mke2fs -j /dev/dp <>"}, TRUE},
        {"a prefix selects ext3", "ext", {"0"}, {"mke2fs -j /dev/dp <>"}, TRUE},
        {"ext3 refused: no retry", "ext3", {"1"}, {"mke2fs -j /dev/dp <>"}, FALSE},
        {"xfs", "xfs", {"0"}, {"mkfs -t xfs -f /dev/dp <>"}, TRUE},
        {"jfs", "jfs", {"0"}, {"mkfs -t jfs -f /dev/dp <>"}, TRUE},
        {"reiserfs is answered yes",
         "reiserfs",
         {"0"},
         {"mkfs -t reiserfs -f /dev/dp <yes>"},
         TRUE},
        {"ext4", "ext4", {"0"}, {"mkfs -t ext4 -O -uninit_bg,-64bit /dev/dp <>"}, TRUE},
        {"ext4 retried",
         "ext4",
         {"1", "0"},
         {"mkfs -t ext4 -O -uninit_bg,-64bit /dev/dp <>", "mkfs -t ext4 -O -uninit_bg /dev/dp <>"},
         TRUE},
        {"ext4 retry judged",
         "ext4",
         {"1", "4"},
         {"mkfs -t ext4 -O -uninit_bg,-64bit /dev/dp <>", "mkfs -t ext4 -O -uninit_bg /dev/dp <>"},
         FALSE},
        {"ext4 killed: no retry",
         "ext4",
         {"kill", "0"},
         {"mkfs -t ext4 -O -uninit_bg,-64bit /dev/dp <>"},
         FALSE},
        {"another type as it stands", "ext2", {"0"}, {"mkfs -t ext2 /dev/dp <>"}, TRUE},
        {"no prefix of a known type", "ext4x", {"0"}, {"mkfs -t ext4x /dev/dp <>"}, TRUE},
    };
    const std::string out = mdworld::kInst + "/log/init_md.mkfs.dev.dp.log";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        use_standins(c.exits);
        std::filesystem::remove(out);
        sink().clear();
        int code = 0;
        EXPECT_EQ(MkfsNmpDev(c.type, "/dev/dp", &code), c.result);
        EXPECT_EQ(code, c.result ? MDADMN_OK : MDADMN_ERR_CP_MKFS);
        EXPECT_EQ(testfile::read_lines(kCalls), c.calls);
        // The output goes to the device's file, the last run's only, and never to the log.
        EXPECT_EQ(testfile::read_file(out), "50% written\n");
        EXPECT_EQ(sink().count("cmd output"), 0);
        if (c.calls.size() == 2) {
            EXPECT_TRUE(sink().wait_line("error, exitcode<1>, retry."));
        }
    }
    int code = 0;
    EXPECT_FALSE(MkfsNmpDev(nullptr, "/dev/dp", &code));
    EXPECT_EQ(code, MDADMN_ERR_CP_MKFS);
    EXPECT_FALSE(MkfsNmpDev("ext4", nullptr, &code));
    EXPECT_EQ(code, MDADMN_ERR_CP_MKFS);
}

TEST_F(Mkfs, OutputFileNamedByDeviceInTheLogDirectory) {
    char name[MDADMN_TEMP_FILE_SIZE] = {};
    createTempFile(name, "/dev/disk/by-id/x");
    EXPECT_STREQ(name, (mdworld::kInst + "/log/init_md.mkfs.dev.disk.by-id.x.log").c_str());

    // A long device path is cut so that the name keeps its ending.
    const std::string dir = mdworld::kInst + "/log";
    createTempFile(name, ("/" + std::string(2000, 'd')).c_str());
    EXPECT_EQ(std::string(name),
              dir + "/init_md.mkfs." + std::string(1004 - dir.size() - 1, 'd') + ".log");

    // Without a log directory the file goes to the working directory.
    std::filesystem::remove_all(dir);
    createTempFile(name, "/dev/sdb1");
    EXPECT_STREQ(name, "./init_md.mkfs.dev.sdb1.log");
}

TEST_F(Mkfs, EveryKnownTypeIsMadeForRealOnALoopDevice) {
    const struct {
        const char* type;
        long mib;  // at least the type's minimum
    } cases[] = {{"ext3", 32}, {"ext4", 32}, {"xfs", 300}, {"jfs", 32}, {"reiserfs", 64}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        testloop::LoopDevice dp("/tmp/mkfs-dp.img", c.mib << 20, 512);
        ASSERT_FALSE(dp.device().empty());
        int code = 0;
        EXPECT_TRUE(MkfsNmpDev(c.type, dp.device().c_str(), &code));
        EXPECT_EQ(code, MDADMN_OK);
        // Probed (-p), not taken from blkid's host-wide cache, which may hold another
        // run's file system for the same loop device number.
        const testproc::Output o = testproc::run_output(
            {"/usr/sbin/blkid", "-p", "-o", "value", "-s", "TYPE", dp.device()});
        EXPECT_EQ(o.out, std::string(c.type) + "\n");
    }
}

TEST(CmdAlias, TheAliasMustBeOfTheCommandsType) {
    mdworld::make_world();  // md1 a mirror disk, hd1 a hybrid disk
    const struct {
        int type;
        const char* alias;
        BOOL result;
        int code;
    } cases[] = {
        {MDADMN_CMD_TYPE_MD, "md1", TRUE, MDADMN_OK},
        {MDADMN_CMD_TYPE_HD, "hd1", TRUE, MDADMN_OK},
        {MDADMN_CMD_TYPE_HD, "md1", FALSE, MDADMN_ERR_CMD_TYPE},
        {MDADMN_CMD_TYPE_MD, "hd1", FALSE, MDADMN_ERR_CMD_TYPE},
        {MDADMN_CMD_TYPE_MD, "md9", FALSE, MDADMN_ERR_ALIAS_UNKNOWN},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.alias) + " " + std::to_string(c.type));
        int code = 0;
        EXPECT_EQ(JupJudgeCmdAndAlias(c.type, c.alias, &code), c.result);
        EXPECT_EQ(code, c.code);
    }
}

}  // namespace
