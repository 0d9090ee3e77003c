// The command runner and the mount table, inside the unit-test sandbox: exit statuses
// judged by kind, output logged line by line with "%" shown as "#", the feed and the
// output file, the time-out that leaves nothing running; the mount table read with the
// kernel's escapes, through a symbolic link and over stacked mounts; the users of a mount
// point found by their open files, working directories and arguments.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "admn_runner.h"
#include "cs_child.h"
#include "cs_text.h"
#include "mdadmn.h"
#include "mdfunc_world.h"
#include "moxlog.h"
#include "testfile.h"
#include "testlogsink.h"
#include "testproc.h"
#include "testwait.h"

namespace {

using namespace std::chrono_literals;
using mdadmn::PG_CMD_INFO;

// The library's log to a sink of this test.
class RunnerLog : public testing::Test {
  protected:
    void SetUp() override {
        mdworld::make_world();
        sink_.emplace(mdworld::kInst);
        ASSERT_TRUE(sink_->ok());
        ASSERT_TRUE(Juplog_initialize(MDFUNC_MODULE_MDADMN));
    }
    void TearDown() override { JupLogClose(); }
    testlogsink::LogSink& sink() { return *sink_; }

    std::optional<testlogsink::LogSink> sink_;
};

PG_CMD_INFO shell(const std::string& script, int cmdid = mdadmn::CMD_KIND_OTHER, int timeout = 60) {
    PG_CMD_INFO cmd;
    cmd.argv = {"sh", "-c", script};
    cmd.cmdid = cmdid;
    cmd.timeout = timeout;
    return cmd;
}

TEST_F(RunnerLog, ExitStatusesAreJudgedByKind) {
    using namespace mdadmn;
    const struct {
        const char* name;
        int cmdid;
        const char* script;
        int ret;
        int cmdret;
    } cases[] = {
        {"fsck 0", CMD_KIND_FSCK, "exit 0", MDADMN_OK, 0},
        {"fsck 1 (corrected)", CMD_KIND_FSCK, "exit 1", MDADMN_OK, 1},
        {"fsck 4", CMD_KIND_FSCK, "exit 4", MDADMN_ERR_CMD_FAILED, 4},
        {"mount 1", CMD_KIND_MOUNT, "exit 1", MDADMN_ERR_CMD_FAILED, 1},
        {"umount 32", CMD_KIND_UMOUNT, "exit 32", MDADMN_ERR_CMD_FAILED, 32},
        {"relpath 1 (nothing to kill)", CMD_KIND_RELPATH, "exit 1", MDADMN_OK, 1},
        {"relpath 2", CMD_KIND_RELPATH, "exit 2", MDADMN_ERR_CMD_FAILED, 2},
        {"roset 1", CMD_KIND_ROSET, "exit 1", MDADMN_ERR_CMD_FAILED, 1},
        {"kind 4, 1", CMD_KIND_OTHER, "exit 1", MDADMN_OK, 1},
        {"mkfs 0", CMD_KIND_MKFS, "exit 0", MDADMN_OK, 0},
        {"mkfs 1", CMD_KIND_MKFS, "exit 1", MDADMN_ERR_CMD_FAILED, 1},
        {"unknown kind, 0", 7, "exit 0", MDADMN_ERR_CMD_FAILED, 0},
        {"killed by a signal", CMD_KIND_FSCK, "kill -9 $$", MDADMN_ERR_CMD_FAILED, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PG_CMD_INFO cmd = shell(c.script, c.cmdid);
        EXPECT_TRUE(mdadmn::moxthread(&cmd));
        EXPECT_EQ(cmd.ret, c.ret);
        EXPECT_EQ(cmd.cmdret, c.cmdret);
    }
    EXPECT_TRUE(sink().wait_line("sh -c \"exit 2\" 2>&1: failed(ret=2)"))
        << testing::PrintToString(sink().lines());

    PG_CMD_INFO missing;
    missing.argv = {"no-such-program-here", "-x"};
    missing.timeout = 5;
    EXPECT_TRUE(mdadmn::moxthread(&missing));
    EXPECT_EQ(missing.ret, MDADMN_ERR_CMD_FAILED);
    EXPECT_TRUE(sink().wait_line("popen(no-such-program-here -x 2>&1, r) failed.(errno=2)"))
        << testing::PrintToString(sink().lines());
}

TEST_F(RunnerLog, OutputIsLoggedLineByLineAndTheCommandTextShown) {
    PG_CMD_INFO cmd = shell("echo '50% done'; echo 'on error' >&2; printf 'no newline'");
    ASSERT_TRUE(mdadmn::moxthread(&cmd));
    EXPECT_EQ(cmd.ret, MDADMN_OK);
    EXPECT_TRUE(testwait::eventually([&] {
        return sink().count("cmd output: 50# done") == 1 &&
               sink().count("cmd output: on error") == 1 &&
               sink().count("cmd output: no newline") == 1;
    })) << testing::PrintToString(sink().lines());
    EXPECT_EQ(sink().count("cmd output: 50% done"), 0);
    // The log shows the command text (its own "%" untouched: it is an argument, not output).
    EXPECT_TRUE(sink().wait_line(
        "sh -c \"echo '50% done'; echo 'on error' >&2; printf 'no newline'\" 2>&1 success"));

    // The feed answers every question; the output file takes both streams, the log none.
    const std::string file = "/tmp/runner-out";
    PG_CMD_INFO fed = shell("for i in 1 2 3; do read a; echo \"$i $a\"; done; echo err >&2");
    fed.feed = "Yes\n";
    fed.outfile = file;
    sink().clear();
    ASSERT_TRUE(mdadmn::moxthread(&fed));
    EXPECT_EQ(fed.ret, MDADMN_OK);
    EXPECT_EQ(testfile::read_file(file), "1 Yes\n2 Yes\n3 Yes\nerr\n");
    EXPECT_TRUE(
        sink().wait_line("yes Yes | sh -c \"for i in 1 2 3; do read a; echo \"$i $a\"; "
                         "done; echo err >&2\" > /tmp/runner-out 2>&1 success"))
        << testing::PrintToString(sink().lines());
    EXPECT_EQ(sink().count("cmd output:"), 0);

    // Without a feed the program reads an empty input, never the caller's.
    PG_CMD_INFO reader = shell("read a; echo \"got<$a>\"");
    ASSERT_TRUE(mdadmn::moxthread(&reader));
    EXPECT_TRUE(sink().wait_line("cmd output: got<>"));

    PG_CMD_INFO unwritable = shell("echo x");
    unwritable.outfile = "/tmp/no-such-dir/out";
    EXPECT_TRUE(mdadmn::moxthread(&unwritable));
    EXPECT_EQ(unwritable.ret, MDADMN_ERR_CMD_FAILED);
}

TEST_F(RunnerLog, ATimedOutCommandIsEndedWithItsWholeGroup) {
    // The sleeper is the shell's child: only ending the group reaches it. The shell ignores
    // TERM, so the KILL after the grace is needed too.
    std::optional<pid_t> sleeper;
    PG_CMD_INFO cmd =
        shell("trap '' TERM; sleep 100 & echo $!; sleep 100", mdadmn::CMD_KIND_MOUNT, 1);
    cmd.on_output = [&](std::string_view line) { sleeper = cs::parse_int<pid_t>(line); };
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(mdadmn::moxthread(&cmd));
    EXPECT_EQ(cmd.ret, MDADMN_ERR_CMD_TIMEOUT);
    EXPECT_EQ(cmd.cmdret, -1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);  // never the command's 100 s
    ASSERT_TRUE(sleeper);
    EXPECT_FALSE(testproc::lives(*sleeper));
    EXPECT_TRUE(sink().wait_line("timeout occur for"));

    PG_CMD_INFO none = shell("touch /tmp/runner-ran", mdadmn::CMD_KIND_MOUNT, 0);
    EXPECT_FALSE(mdadmn::moxthread(&none));
    EXPECT_EQ(none.ret, MDADMN_ERR_CMD_TIMEOUT);
    EXPECT_FALSE(std::filesystem::exists("/tmp/runner-ran"));
}

// A tmpfs mounted for one case (in the sandbox's own mount namespace).
struct TmpMount {
    explicit TmpMount(const std::string& at) : at_(at) {
        ok_ = ::mount("runner-tmp", at.c_str(), "tmpfs", 0, "size=1m") == 0;
    }
    ~TmpMount() {
        if (ok_) ::umount2(at_.c_str(), MNT_DETACH);
    }
    bool ok() const { return ok_; }
    std::string at_;
    bool ok_ = false;
};

TEST_F(RunnerLog, MountTableWithEscapesLinksAndStackedMounts) {
    const std::string base = "/tmp/mnt";
    const std::string spaced = base + "/my data";
    const std::string slashed = base + "/back\\slash";
    const std::string plain = base + "/plain";
    for (const auto& d : {spaced, slashed, plain}) std::filesystem::create_directories(d);
    std::filesystem::remove(base + "/link");
    std::filesystem::create_directory_symlink(spaced, base + "/link");

    TmpMount one(spaced);
    ASSERT_TRUE(one.ok());
    EXPECT_TRUE(mountsinfo(spaced.c_str(), 1));
    EXPECT_TRUE(mountsinfo(spaced.c_str(), 2));
    EXPECT_EQ(mount_point_counts(spaced.c_str(), 2), 1);
    EXPECT_TRUE(sink().wait_line("mount point for cmd: /tmp/mnt/my\\040data"))
        << testing::PrintToString(sink().lines());

    // Found only in the second pass, by the real path.
    sink().clear();
    const std::string link = base + "/link";
    EXPECT_TRUE(mountsinfo(link.c_str(), 1));
    EXPECT_EQ(mount_point_counts(link.c_str(), 2), 1);
    EXPECT_TRUE(sink().wait_line("real mount path is </tmp/mnt/my data>"));

    {
        TmpMount stacked(spaced);
        ASSERT_TRUE(stacked.ok());
        EXPECT_EQ(mount_point_counts(spaced.c_str(), 2), 2);
        EXPECT_EQ(mount_point_counts(spaced.c_str(), 1), 1);
        EXPECT_FALSE(mountsinfo(spaced.c_str(), 2));
        EXPECT_TRUE(mountsinfo(spaced.c_str(), 1));
    }

    TmpMount back(slashed);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(mount_point_counts(slashed.c_str(), 2), 1);

    const struct {
        const char* name;
        const char* path;
        int count;
    } unmounted[] = {
        {"a directory not mounted", "/tmp/mnt/plain", 0},
        {"a missing path", "/tmp/mnt/none", 0},
        {"a prefix of a mount point", "/tmp/mnt/my", 0},
        {"other flags", nullptr, -1},
    };
    for (const auto& u : unmounted) {
        SCOPED_TRACE(u.name);
        EXPECT_EQ(mount_point_counts(u.path, 2), u.count);
        EXPECT_FALSE(mountsinfo(u.path, 1));
    }
    EXPECT_EQ(mount_point_counts(spaced.c_str(), 3), 0);
    EXPECT_FALSE(mountsinfo(spaced.c_str(), 3));
}

// A background program for the users' scan; killed and reaped when the case ends.
cs::Child start(const std::vector<std::string>& argv, const std::string& cwd = "") {
    cs::ChildSpec spec;
    spec.path = "/bin/sh";
    spec.argv = argv;
    spec.cwd = cwd;
    auto child = cs::Child::start(spec);
    EXPECT_TRUE(child);
    return child ? std::move(*child) : cs::Child();
}

TEST_F(RunnerLog, UsersOfAMountPointByFileDirectoryAndArgument) {
    const std::string data = "/tmp/acc/data";
    std::filesystem::create_directories(data + "/sub");
    std::filesystem::create_directories("/tmp/acc/database");
    testfile::write_file(data + "/file", "x");

    {
        cs::Child neighbour = start({"sh", "-c", "sleep 100"}, "/tmp/acc/database");
        EXPECT_EQ(JupChkMntPntAccess(data.c_str(), FALSE, 0, 0), 0);
        EXPECT_EQ(JupChkMntPntAccess("/tmp/acc/database/", FALSE, 0, 0), 1);
    }

    const struct {
        const char* name;
        std::vector<std::string> argv;
        std::string cwd;
        const char* logged;
    } users[] = {
        // One process each (the shell execs its sleeper): a sleeper forked while the shell
        // is being killed would outlive it as a user of its own.
        {"working directory below",
         {"sh", "-c", "exec sleep 100"},
         data + "/sub",
         "cwd(/tmp/acc/data/sub)"},
        {"open file",
         {"sh", "-c", "exec 3</tmp/acc/data/file; exec sleep 100"},
         "",
         "fd(/tmp/acc/data/file)"},
        {"later argument",
         {"sh", "-c", "sleep 100; exit 0", "sh", "/tmp/acc/data"},
         "",
         "cmdline(sh -c sleep 100; exit 0 sh /tmp/acc/data)"},
    };
    for (const auto& u : users) {
        SCOPED_TRACE(u.name);
        sink().clear();
        cs::Child user = start(u.argv, u.cwd);
        EXPECT_TRUE(testwait::eventually(
            [&] { return JupChkMntPntAccess(data.c_str(), FALSE, 1, 3) == 1; }));
        EXPECT_TRUE(sink().wait_line(u.logged)) << testing::PrintToString(sink().lines());
        EXPECT_EQ(sink().count("retry(1/3)") > 0, true);
        ASSERT_TRUE(user.running());

        EXPECT_EQ(JupChkMntPntAccess((data + "/").c_str(), TRUE, 2, 3), 1);
        const cs::ChildResult end = user.wait(30s);
        EXPECT_EQ(end.end, cs::ChildEnd::signalled);
        EXPECT_EQ(end.value, SIGKILL);
        EXPECT_TRUE(sink().wait_line("sent. retry(2/3)"));
        // Every process the kill reached is gone before the next case looks, or that case
        // could find a dying one instead of its own user.
        EXPECT_TRUE(testwait::eventually(
            [&] { return JupChkMntPntAccess(data.c_str(), FALSE, 0, 0) == 0; }));
    }
    EXPECT_EQ(JupChkMntPntAccess(data.c_str(), FALSE, 0, 0), 0);
    EXPECT_EQ(JupChkMntPntAccess(nullptr, FALSE, 0, 0), 0);
}

}  // namespace
