// Preconditions on real devices and configuration: the bitmap-size check on loop devices
// of both sector sizes (including sizes whose byte count exceeds 32 bits), the magic word
// of partitions laid out by mdcp-write, the driver check against an lsmod stand-in, and
// setcore in a child process.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "mdcmdcommon.h"
#include "mdfunc_world.h"
#include "testfile.h"
#include "testloop.h"
#include "testproc.h"

namespace {

constexpr long kKiB = 1024;
constexpr long kMiB = 1024 * kKiB;

// A bitmap of 1 MB needs its 1024 KB plus an overhead of 10 KB with 512-byte sectors or 20 KB with
// 4096-byte ones, hence 1034 and 1044 KB. The refused 4096 row has 1040 KB, exactly one sector
// less.
TEST(MdCmdCp, BitmapSizeAtItsBoundary) {
    const struct {
        const char* name;
        int sector;
        long bytes;
        // 4096 MB is 2^32 bytes, which 32-bit arithmetic would wrap to 0, and the 4 MiB device
        // would then look large enough.
        int bmpMB;
        BOOL ok;
        int code;  // when not ok
    } cases[] = {
        {"512: 1 MB needs 1034 KB", 512, 1034 * kKiB, 1, TRUE, 0},
        {"512: 1 KB short", 512, 1033 * kKiB, 1, FALSE, MDCMD_ERR_CP_SMALL},
        {"4096: 1 MB needs 1044 KB", 4096, 1044 * kKiB, 1, TRUE, 0},
        {"4096: one sector short", 4096, 1040 * kKiB, 1, FALSE, MDCMD_ERR_CP_SMALL},
        {"512: 64 MB", 512, 64 * kMiB + 10 * kKiB, 64, TRUE, 0},
        // From 2048 MB on the byte count no longer fits 32 bits.
        {"512: 2048 MB exact", 512, 2048 * kMiB + 10 * kKiB, 2048, TRUE, 0},
        {"512: 2048 MB on 2 GiB", 512, 2048 * kMiB, 2048, FALSE, MDCMD_ERR_CP_SMALL},
        {"4096: 2048 MB on 2 GiB + 16 KB", 4096, 2048 * kMiB + 16 * kKiB, 2048, FALSE,
         MDCMD_ERR_CP_SMALL},
        {"512: 4096 MB on 4 MiB", 512, 4 * kMiB, 4096, FALSE, MDCMD_ERR_CP_SMALL},
        {"512: largest size on 4 MiB", 512, 4 * kMiB, INT_MAX, FALSE, MDCMD_ERR_CP_SMALL},
        {"512: empty partition", 512, 0, 1, FALSE, MDCMD_ERR_CP_SIZE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testloop::LoopDevice cp("/tmp/cp-bmp.img", c.bytes, c.sector);
        ASSERT_FALSE(cp.device().empty());
        int code = 0;
        EXPECT_EQ(chkBMPSize(cp.device().c_str(), c.bmpMB, &code), c.ok);
        // The code is compared only for refusals; the table makes no promise about it on success.
        if (!c.ok) {
            EXPECT_EQ(code, c.code);
        }
    }
    int code = 0;
    // A size that cannot be read gives MDCMD_ERR_CP_SIZE, while MDCMD_ERR_CP_SMALL means the size
    // was read and fell short.
    EXPECT_EQ(chkBMPSize("/dev/no-such-cp", 1, &code), FALSE);
    EXPECT_EQ(code, MDCMD_ERR_CP_SIZE);
    // At 4 MiB the file would hold a 1 MB bitmap with room to spare, so the refusal cannot come
    // from its length.
    testfile::write_file("/tmp/cp-file.img", std::string(4 * kMiB, '\0'));
    code = 0;
    EXPECT_EQ(chkBMPSize("/tmp/cp-file.img", 1, &code), FALSE) << "not a block device";
    EXPECT_EQ(code, MDCMD_ERR_CP_SIZE);
}

std::string mdcp_write() {
    const char* build = std::getenv("MOX_BUILD_DIR");
    // Without MOX_BUILD_DIR the tool is looked for below the current directory.
    return std::string(build ? build : ".") + "/test-bin/mdcp-write";
}

// A readable partition with another word gives 0 and leaves code at 0; -1 is kept for a partition
// that could not be examined.
TEST(MdCmdCp, MagicWord) {
    const struct {
        int sector;
        const char* magic;  // null: mdcp-write's own
        int result;
    } cases[] = {
        {512, nullptr, 1},
        {4096, nullptr, 1},
        {512, "Kestravion_tovi2", 1},  // the first 15 characters count
        {512, "Kestravion_tov", 0},
        {4096, "kestravion_tovi", 0},
        {512, "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.sector) + " " + (c.magic ? c.magic : "(own)"));
        testloop::LoopDevice cp("/tmp/cp-magic.img", 4 * kMiB, c.sector);
        ASSERT_FALSE(cp.device().empty());
        std::vector<std::string> args{mdcp_write(), "--sector", std::to_string(c.sector)};
        // A null magic leaves the option out, so the tool writes its own word.
        if (c.magic != nullptr) args.insert(args.end(), {"--magic", c.magic});
        args.push_back(cp.device());
        const testproc::Output laid = testproc::run_output(args);
        ASSERT_EQ(laid.exit, 0) << laid.out;
        // Starting from -5 shows that the call itself sets code to 0, even when the word does not
        // match.
        int code = -5;
        EXPECT_EQ(CheckCPMagicWord(cp.device().c_str(), &code), c.result);
        EXPECT_EQ(code, 0);
    }
    int code = 0;
    EXPECT_EQ(CheckCPMagicWord("/dev/no-such-cp", &code), -1);
    EXPECT_EQ(code, MDCMD_ERR_CP_OPEN);
    code = 0;
    EXPECT_EQ(CheckCPMagicWord(nullptr, &code), -1);
    // A partition whose flags cannot be read (an unsupported sector size here).
    testloop::LoopDevice odd("/tmp/cp-odd.img", 4 * kMiB, 1024);
    ASSERT_FALSE(odd.device().empty());
    code = 0;
    EXPECT_EQ(CheckCPMagicWord(odd.device().c_str(), &code), -1);
    // Only a non-zero code is required here, not a particular one.
    EXPECT_NE(code, 0);
}

// lsmod is found along PATH: a stand-in prints the listing of each case.
class MdCmdDriver : public ::testing::Test {
  protected:
    void SetUp() override {
        mdworld::make_world();
        std::filesystem::create_directories(kBin);
        saved_ = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin";
        setenv("PATH", (kBin + ":" + saved_).c_str(), 1);
    }
    // Tests edit the policy files, so the world is built afresh for whatever runs next.
    void TearDown() override {
        setenv("PATH", saved_.c_str(), 1);
        mdworld::make_world();
    }
    // The text lands inside a single-quoted printf format in the script. Callers therefore write
    // \\n, which printf turns into a line break, and must avoid single quotes and percent signs.
    static void listing(const std::string& modules) {
        testfile::write_file(kBin + "/lsmod",
                             "#!/bin/sh\nprintf 'Module Size Used by\\n" + modules + "'\n", 0755);
    }
    static void policy_action(int action) {
        const std::string path = mdworld::kPolicy + "/mddriver.pol";
        std::string text = testfile::read_file(path);
        // The search expects action 0, so a second call after setting another action finds
        // nothing. The assertion then leaves only this helper, and the calling test runs on.
        const std::string from = "<diskerror><action>0</action>";
        const size_t at = text.find(from);
        ASSERT_NE(at, std::string::npos);
        text.replace(at, from.size(), "<diskerror><action>" + std::to_string(action) + "</action>");
        testfile::write_file(path, text);
    }

    inline static const std::string kBin = "/tmp/mdcmd-bin";
    std::string saved_;
};

TEST_F(MdCmdDriver, LoadedModuleAndDiskErrorAction) {
    policy_action(2);
    listing("loop 1 0\\nmirkern 1000 0\\n");
    // -1 is not the configured action, so a value ChkDrv failed to set would show.
    g_abnormal_action = -1;
    int code = 0;
    EXPECT_EQ(ChkDrv(&code), TRUE);
    EXPECT_EQ(g_abnormal_action, 2);

    // The name begins with the module's own, so a mere prefix or substring match would wrongly
    // accept it.
    listing("loop 1 0\\nmirkern_x 1000 0\\n");
    g_abnormal_action = -1;
    EXPECT_EQ(ChkDrv(&code), FALSE);
    EXPECT_EQ(code, MDCMD_ERR_DRIVER);
    EXPECT_EQ(g_abnormal_action, 2) << "the settings were read";
}

TEST_F(MdCmdDriver, UnreadableSettings) {
    // The module is listed as loaded, so the failure can come only from the missing path setting.
    listing("mirkern 1000 0\\n");
    mdworld::cut_from_policy("mddriver.pol", "<path>drivers/mirkern.ko</path>");
    int code = 0;
    EXPECT_EQ(ChkDrv(&code), FALSE);
    EXPECT_EQ(code, MDCMD_ERR_CONFIG);
}

TEST_F(MdCmdDriver, SetcoreMovesToBinAndOpensCoreFiles) {
    std::filesystem::create_directories(mdworld::kInst + "/bin");
    for (int core : {0, 1}) {
        const std::string path = mdworld::kPolicy + "/all.pol";
        std::string text = testfile::read_file(path);
        const size_t at = text.find("<core>");
        ASSERT_NE(at, std::string::npos) << "all.pol has a core setting";
        // Everything between the tags is replaced, so the second pass works on the value the first
        // one wrote.
        text.replace(at, text.find("</core>") - at, "<core>" + std::to_string(core));
        testfile::write_file(path, text);
        // Working directory and core limit belong to the whole process, so setcore runs in a child
        // and later tests keep theirs.
        const testproc::ChildResult r = testproc::in_child([] {
            rlimit before{};
            getrlimit(RLIMIT_CORE, &before);
            // With the soft limit at 0 beforehand, an unlimited one afterwards must be setcore's
            // doing.
            before.rlim_cur = 0;
            setrlimit(RLIMIT_CORE, &before);
            if (chdir("/") != 0) return -1;
            setcore();
            rlimit now{};
            getrlimit(RLIMIT_CORE, &now);
            char cwd[4096] = {};
            if (getcwd(cwd, sizeof cwd) == nullptr) return -2;
            if (std::string(cwd) != mdworld::kInst + "/bin") return -3;
            // 1 and 0 line up with the core setting that the parent compares against; the negative
            // values mark a failed step and match neither setting.
            return now.rlim_cur == RLIM_INFINITY && now.rlim_max == RLIM_INFINITY ? 1 : 0;
        });
        EXPECT_EQ(r.value, core) << "core setting " << core;
    }
}

}  // namespace
