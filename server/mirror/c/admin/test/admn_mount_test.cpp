// The read-only setting of data partitions, the mount point's directory and the mount
// critical section, inside the unit-test sandbox with a stand-in roset command at the
// configured path.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "admn_mount.h"
#include "cs_child.h"
#include "mdadmn.h"
#include "mdfunc_world.h"
#include "moxipc.h"
#include "moxlog.h"
#include "testfile.h"
#include "testlogsink.h"
#include "testproc.h"
#include "testwait.h"

namespace {

const std::string kCalls = "/tmp/roset-calls";
const std::string kSleeper = "/tmp/roset-sleeper";

class MountWorld : public testing::Test {
  protected:
    // The order matters: the world is made first because the sink, the bin directory and the
    // catalogue all live under its install directory, and the catalogue is in place before the log
    // is opened. A fatal failure here makes gtest skip the test body, but TearDown still runs.
    void SetUp() override {
        mdworld::make_world();
        std::filesystem::remove(kCalls);
        std::filesystem::remove(kSleeper);
        std::filesystem::create_directories(mdworld::kInst + "/bin");
        sink_.emplace(mdworld::kInst);
        ASSERT_TRUE(sink_->ok());
        // The events' texts come from the catalogue of the library's log type.
        int code = 0;
        char* type = nullptr;
        ASSERT_TRUE(TarvosGetModuleType(MDFUNC_MODULE_MDADMN, &type, &code));
        // The catalogue's file name is built from the type string the library returns, so the test
        // doesn't fix that name itself. MOX_SOURCE_DIR must be set, since a std::string can't be
        // built from a null pointer.
        testfile::write_file(mdworld::kInst + "/messages/" + type + ".msg.us",
                             testfile::read_file(std::string(std::getenv("MOX_SOURCE_DIR")) +
                                                 "/server/mirror/messages/mdadmn.msg.us"));
        // The type string belongs to the caller and is released with free, not delete.
        std::free(type);
        ASSERT_TRUE(Juplog_initialize(MDFUNC_MODULE_MDADMN));
    }
    // gtest calls this before it destroys the fixture, so the log is closed while sink_ still
    // exists.
    void TearDown() override { JupLogClose(); }
    testlogsink::LogSink& sink() { return *sink_; }

    // A roset stand-in at "<install>/bin/<name>": records its arguments, prints a line
    // (which must go to /dev/null), then runs `tail` (an exit, a sleep).
    static void stand_in(const std::string& name, const std::string& tail) {
        // The script's exit status is that of its last command, so `tail` alone decides how the
        // run ends. Mode 0755 makes it executable. "$*" joins the arguments with single spaces, so
        // the record doesn't show where one argument ends and the next begins.
        testfile::write_file(
            mdworld::kInst + "/bin/" + name,
            "#!/bin/sh\necho \"$*\" >> " + kCalls + "\necho 50% output\n" + tail + "\n", 0755);
    }
    // The program path is relative. The logged command line of the first case below shows it
    // completed with the install directory, which is where stand_in() puts its scripts.
    static std::string roset_conf(const std::string& program, int timeout) {
        return "<roset><path>bin/" + program + "</path><timeout>" + std::to_string(timeout) +
               "</timeout></roset>";
    }

    // Optional because the sink can only be built once SetUp has made the install directory it is
    // given.
    std::optional<testlogsink::LogSink> sink_;
};

TEST_F(MountWorld, RosetRunsTheConfiguredCommandAndJudgesItsEnd) {
    stand_in("roset-ok", "exit 0");
    stand_in("roset-refuses", "exit 3");
    // The sleep runs in the background as the shell's child and `wait` keeps the shell alive, so
    // the 1 s time-out strikes both. Its pid is stored to show later that not just the shell was
    // ended.
    stand_in("roset-hangs", "sleep 100 & echo $! > " + kSleeper + "; wait");
    // roflag 0 gives -w and 1 gives -o; 2 is refused before anything runs. A command that ran and
    // exited with 3 still counts as success with a logged warning, while a program that can't be
    // run or that times out makes the call fail.
    const struct {
        const char* name;
        std::string md1;
        int roflag;
        BOOL result;
        int code;
        const char* args;  // the recorded call, or null when nothing may run
        const char* log;
    } cases[] = {
        {"writable", roset_conf("roset-ok", 10), 0, TRUE, MDADMN_OK, "-w -d /dev/dp 1\n",
         "command line: /opt/vek/kestravion/bin/roset-ok -w -d \"/dev/dp 1\" > /dev/null 2>&1"},
        {"read-only", roset_conf("roset-ok", 10), 1, TRUE, MDADMN_OK, "-o -d /dev/dp 1\n", nullptr},
        {"refused: a warning only", roset_conf("roset-refuses", 10), 1, TRUE, MDADMN_OK,
         "-o -d /dev/dp 1\n", "roset command error"},
        {"another roflag", roset_conf("roset-ok", 10), 2, FALSE, MDADMN_ERR_NULL, nullptr,
         "roflag invalid"},
        {"missing program", roset_conf("no-such-roset", 10), 1, FALSE, MDADMN_ERR_CMD_FAILED,
         nullptr, "roset error: 240102"},
        {"time-out", roset_conf("roset-hangs", 1), 1, FALSE, MDADMN_ERR_ROSET_TIMEOUT,
         "-o -d /dev/dp 1\n", "roset timeout"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mdworld::use_conf(mdworld::conf("", c.md1));
        std::filesystem::remove(kCalls);
        sink().clear();
        PG_DP_INFO dp{};
        // The space in the path tests the quoting. Since "$*" would record split and unsplit
        // arguments alike, it is the logged command line, with the path in quotes, that shows the
        // path stays one argument.
        std::strcpy(dp.dppath, "/dev/dp 1");
        std::strcpy(dp.mdalias, "md1");
        int code = 0;
        EXPECT_EQ(JupRoset(&dp, c.roflag, &code), c.result);
        EXPECT_EQ(code, c.code);
        if (c.args != nullptr) {
            EXPECT_EQ(testfile::read_file(kCalls), c.args);
        } else {
            EXPECT_FALSE(std::filesystem::exists(kCalls));
        }
        if (c.log != nullptr) {
            EXPECT_TRUE(sink().wait_line(c.log)) << testing::PrintToString(sink().lines());
        }
        EXPECT_EQ(sink().count("cmd output"), 0);
    }
    // The timed-out command's own children were ended with it.
    const std::string sleeper = testfile::read_file(kSleeper);
    ASSERT_FALSE(sleeper.empty());
    EXPECT_FALSE(testproc::lives(std::stoi(sleeper)));

    // Settings that cannot be read run nothing.
    PG_DP_INFO unknown{};
    std::strcpy(unknown.mdalias, "md9");
    int code = 0;
    std::filesystem::remove(kCalls);
    EXPECT_FALSE(JupRoset(&unknown, 1, &code));
    EXPECT_NE(code, MDADMN_OK);
    EXPECT_FALSE(std::filesystem::exists(kCalls));
    EXPECT_FALSE(JupRoset(nullptr, 1, &code));
    EXPECT_EQ(code, MDADMN_ERR_NULL);
}

TEST_F(MountWorld, RosetAllDpSetsEveryLocalPartitionAndReportsAFailure) {
    stand_in("roset-ok", "exit 0");
    // JupRosetAllDp gets its partitions from these published mirrors, while the command for each
    // comes from the configuration under the same alias. The expected calls below follow the order
    // of this list, md1 before hd1.
    mdsegments::publish_mirrors(
        {{.alias = "md1", .type = MD_TYPE, .nmppath = "/dev/NMP1", .local_dp = "/dev/md1-dp"},
         {.alias = "hd1", .type = HD_TYPE, .nmppath = "/dev/NMP2", .local_dp = "/dev/hd1-dp"}});
    const std::string ok = roset_conf("roset-ok", 10);
    const std::string hd_ok =
        "<resource><hd name=\"hd1\"><parameters>" + ok + "</parameters></hd></resource>";
    mdworld::use_conf(mdworld::conf("", ok));
    // hd1's own settings come from the policy ("bin/moxroset", not installed here) unless
    // given: first both set, then hd1 failing.
    std::string both = mdworld::conf("", ok);
    // 27 is the length of the searched text, 15 for the hd tag and 12 for the parameters tag, so
    // the settings land just inside hd1's parameters. Changing the text means changing the number.
    both.replace(both.find("<hd name=\"hd1\"><parameters>") + 27, 0, ok);
    mdworld::use_conf(both);
    int code = 0;
    EXPECT_TRUE(JupRosetAllDp(1, &code));
    EXPECT_EQ(code, MDADMN_OK);
    EXPECT_EQ(testfile::read_file(kCalls), "-o -d /dev/md1-dp\n-o -d /dev/hd1-dp\n");

    mdworld::use_conf(mdworld::conf("", ok));
    std::filesystem::remove(kCalls);
    // md1 is set and recorded, then hd1 fails because its policy program isn't installed. One
    // failed partition makes the whole call fail, but what was already set stays set.
    EXPECT_FALSE(JupRosetAllDp(0, &code));
    EXPECT_EQ(code, MDADMN_ERR_CMD_FAILED);
    EXPECT_EQ(testfile::read_file(kCalls), "-w -d /dev/md1-dp\n");
    EXPECT_TRUE(sink().wait_line("roset hd nmp<hd1> dp</dev/hd1-dp> error<0x240102>"))
        << testing::PrintToString(sink().lines());
}

TEST_F(MountWorld, MountDirectoryIsMadeWithItsParents) {
    std::filesystem::remove_all("/tmp/mnt-made");
    char path[1024] = "/tmp/mnt-made/a b/c///";
    // The trailing slashes are cut in the caller's own buffer, so "c///" becomes "c" there. The
    // buffer must therefore be writable, and the caller goes on with the shortened path.
    EXPECT_TRUE(createMountDir(path));
    EXPECT_STREQ(path, "/tmp/mnt-made/a b/c");
    EXPECT_TRUE(std::filesystem::is_directory(path));
    struct stat st {};
    ASSERT_EQ(stat(path, &st), 0);
    // The mask drops the file-type bits of st_mode and leaves the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0755);
    // A directory that already exists is a success, so a repeated mount can call this again
    // without harm.
    EXPECT_TRUE(createMountDir(path));
    EXPECT_TRUE(sink().wait_line("directory exist,not need to create!"));

    char root[8] = "/";
    // Cutting trailing slashes has to stop at the root, or "/" would become an empty path.
    EXPECT_TRUE(createMountDir(root));
    EXPECT_STREQ(root, "/");

    // A file in the way is no mount point.
    testfile::write_file("/tmp/mnt-made/file", "x");
    char under[1024] = "/tmp/mnt-made/file/d";
    EXPECT_FALSE(createMountDir(under));
    // The mode is logged in decimal: 0755 is 7*64 + 5*8 + 5 = 493. The failure is reported for the
    // parent in the way, not for the full path.
    EXPECT_TRUE(sink().wait_line("mkdir(/tmp/mnt-made/file, 493) failed."));
    char blocked[1024] = "/tmp/mnt-made/file";
    EXPECT_FALSE(createMountDir(blocked));
}

TEST_F(MountWorld, MountSectionSerialisesAndNeverStopsWithoutTheSet) {
    // Without the cluster set the section is simply not held.
    sem_delete();
    { mdadmn::MountSection none(true); }
    // Entering the section without a semaphore set only logs the failure. The constructor returns
    // normally, so a mount can go on unserialised.
    EXPECT_TRUE(sink().wait_line("sem_attach() failed."));

    std::filesystem::create_directories(mdworld::kInst + "/work/ipc");
    ASSERT_EQ(sem_create(), 0);
    std::optional<mdadmn::MountSection> held;
    // Kept in an optional so that the section can be left at a chosen point with reset() and not
    // only at the end of a scope.
    held.emplace(true);
    // Another process waits for the section until this one leaves it.
    const pid_t child = fork();
    // The child leaves with _exit so that it runs none of the parent's exit handlers or
    // destructors, gtest's included. Its status tells the cases apart: 2 for no attach, 3 for a
    // refused section, 0 for entered and left.
    if (child == 0) {
        if (sem_attach() != 0) _exit(2);
        const int r = sem_entercrit_mount();
        sem_leavecrit_mount();
        _exit(r == 0 ? 0 : 3);
    }
    int status = 0;
    // Proves that the child is blocked: it must not have ended within 500 ms. A passing run
    // therefore spends that whole time here.
    EXPECT_FALSE(testwait::eventually([&] { return waitpid(child, &status, WNOHANG) == child; },
                                      std::chrono::milliseconds(500)));
    // Leaving the section is the only thing that changes between the two waits, so the child's end
    // below is due to it.
    held.reset();
    EXPECT_TRUE(testwait::eventually([&] { return waitpid(child, &status, WNOHANG) == child; }));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Off: nothing taken, so the set is free for others at once.
    { mdadmn::MountSection off(false); }
    sem_delete();
}

// Mounting md1 with stand-ins at the configured mount and fsck paths; the stand-in mount
// mounts a tmpfs at its last argument when told to.
class MountAction : public MountWorld {
  protected:
    // Mounts can be stacked on the point, so it is unmounted until umount2 fails because none is
    // left. MNT_DETACH detaches a busy mount too, which keeps a failed test from leaking its mount
    // into the next one.
    void TearDown() override {
        while (::umount2(kPoint.c_str(), MNT_DETACH) == 0) {
        }
        MountWorld::TearDown();
    }
    static void use(const std::string& mount_tail, int timeout, int retry,
                    const std::string& fsck = "<timing>0</timing>",
                    const std::string& fsck_tail = "exit 8", const std::string& mount = "") {
        stand_in("mount-standin", mount_tail);
        stand_in("fsck-standin", fsck_tail);
        mdworld::use_conf(mdworld::conf(
            "", "<mount><path>" + mdworld::kInst + "/bin/mount-standin</path><timeout>" +
                    std::to_string(timeout) + "</timeout><retry>" + std::to_string(retry) +
                    "</retry><action>0</action>" + mount + "</mount><fsck><path>" + mdworld::kInst +
                    "/bin/fsck-standin</path>" + fsck +
                    "</fsck><holder><check>0</check></holder>"));
        std::filesystem::remove(kCalls);
    }
    // The mount point carries a trailing "/" on purpose: the recorded mount command has it without
    // the slash, while the unmount tests expect it as configured.
    static PG_NMPINFO nmp() {
        PG_NMPINFO n{};
        std::strcpy(n.mdalias, "md1");
        std::strcpy(n.mdname, "/dev/NMP1");
        std::strcpy(n.fstype, "ext4");
        std::strcpy(n.option, "rw");
        std::strcpy(n.nmp_sever_info.mountpoint, (kPoint + "/").c_str());
        return n;
    }
    static int calls() { return static_cast<int>(testfile::read_lines(kCalls).size()); }
    inline static const std::string kPoint = "/tmp/mnt-md1";
    // The empty loop leaves `last` at the final argument: for "-t ext4 -o rw /dev/NMP1
    // /tmp/mnt-md1" that is /tmp/mnt-md1. The real mount is called by its full path.
    inline static const std::string kMountsTmpfs =
        "for last; do :; done; /bin/mount -t tmpfs -o size=1m standin \"$last\"";
};

TEST_F(MountAction, MountsOnceAndCountsAReportedFailureThatMountedAsSuccess) {
    // With the point gone, the first mount succeeds only if JupMountAction creates the directory
    // itself.
    std::filesystem::remove_all(kPoint);
    use(kMountsTmpfs, 10, 2);
    PG_NMPINFO n = nmp();
    int code = 0;
    ASSERT_TRUE(JupMountAction(&n, &code));
    EXPECT_EQ(code, MDADMN_OK);
    EXPECT_TRUE(mountsinfo(kPoint.c_str(), 1));
    EXPECT_EQ(testfile::read_file(kCalls), "-t ext4 -o rw /dev/NMP1 " + kPoint + "\n");
    EXPECT_TRUE(sink().wait_line("Mount success  <" + kPoint + ">"));

    n = nmp();
    // The tmpfs from the first call is still there, so a second mount on the same point is refused
    // with a code of its own.
    EXPECT_FALSE(JupMountAction(&n, &code));
    EXPECT_EQ(code, 0x270001);
    ASSERT_EQ(::umount2(kPoint.c_str(), 0), 0);

    use(kMountsTmpfs + "; exit 1", 10, 2);
    n = nmp();
    EXPECT_TRUE(JupMountAction(&n, &code));
    EXPECT_EQ(code, MDADMN_OK);
    EXPECT_EQ(calls(), 1);
    EXPECT_TRUE(sink().wait_line("actually mount success: " + kPoint));
}

TEST_F(MountAction, RetriesAreUsedUpAndJudgedByTheLastAttempt) {
    PG_NMPINFO n = nmp();
    int code = 0;
    use("exit 32", 10, 2);
    EXPECT_FALSE(JupMountAction(&n, &code));
    // With retries configured, using them up gives this code. Without any, as in the next block, a
    // refused mount gives MDADMN_ERR_CMD_FAILED.
    EXPECT_EQ(code, 0x240111);
    EXPECT_EQ(calls(), 3);  // the first attempt and two retries

    use("exit 32", 10, 0);
    n = nmp();
    EXPECT_FALSE(JupMountAction(&n, &code));
    EXPECT_EQ(code, MDADMN_ERR_CMD_FAILED);
    EXPECT_EQ(calls(), 1);

    // A mount that hangs is ended with what it started, each time.
    use("sleep 100 & echo $! >> " + kSleeper + "; wait", 1, 1);
    std::filesystem::remove(kSleeper);
    n = nmp();
    EXPECT_FALSE(JupMountAction(&n, &code));
    // The hang has its own code, distinct from the one for refused attempts. A time-out of 1 s and
    // one retry give two attempts and two sleeps.
    EXPECT_EQ(code, 0x240108);
    EXPECT_EQ(calls(), 2);
    const auto sleepers = testfile::read_lines(kSleeper);
    ASSERT_EQ(sleepers.size(), 2u);
    for (const std::string& pid : sleepers) EXPECT_FALSE(testproc::lives(std::stoi(pid)));
}

TEST_F(MountAction, AFailedCheckBeforeTheMountStopsIt) {
    use(kMountsTmpfs, 10, 1, "<timing>1</timing>");
    PG_NMPINFO n = nmp();
    int code = 0;
    EXPECT_FALSE(JupMountAction(&n, &code));
    EXPECT_EQ(code, MDADMN_ERR_CMD_FAILED);
    EXPECT_EQ(testfile::read_file(kCalls), "-t ext4 -y /dev/NMP1\n");  // the check only
    EXPECT_FALSE(mountsinfo(kPoint.c_str(), 1));
    EXPECT_TRUE(sink().wait_line("fsck error: 240102"));

    // xfs is never checked before its mount.
    std::strcpy(n.fstype, "xfs");
    std::filesystem::remove(kCalls);
    // The settings are unchanged and the check would still fail, so success shows that it was
    // skipped for xfs.
    EXPECT_TRUE(JupMountAction(&n, &code));
    EXPECT_EQ(testfile::read_file(kCalls), "-t xfs -o rw /dev/NMP1 " + kPoint + "\n");
}

TEST_F(MountAction, EveryNthMountIsCheckedByTheStoredCounter) {
    use(kMountsTmpfs, 10, 0, "<timing>2</timing><interval>2</interval>", "exit 0");
    // Mount by mount: the counter before it, and whether the check ran.
    const struct {
        // With an interval of 2 the check runs when the counter has reached 2. The mount that was
        // checked leaves it at 1, not 0, so one unchecked mount follows before the next check is
        // due.
        int before;
        bool checked;
    } rounds[] = {{0, false}, {1, false}, {2, true}, {1, false}};
    for (const auto& r : rounds) {
        SCOPED_TRACE(r.before);
        int count = -1, code = 0;
        // The rounds depend on each other: each reads the value the previous mount stored, so they
        // can't be reordered or run alone.
        ASSERT_TRUE(TarvosGetRegFsckInterval("md1", &count, &code)) << std::hex << code;
        EXPECT_EQ(count, r.before);
        std::filesystem::remove(kCalls);
        PG_NMPINFO n = nmp();
        ASSERT_TRUE(JupMountAction(&n, &code));
        EXPECT_EQ(calls(), r.checked ? 2 : 1);
        // A point left mounted would make the next round's mount be refused, so a failure here
        // ends the test.
        ASSERT_EQ(::umount2(kPoint.c_str(), 0), 0);
    }
}

// A check stand-in: records the first line of its input (the feed) and its arguments,
// prints a line with "%", and exits with `first`, or with `repeat` when run with a
// reiserfs repair option.
void check_standin(int first, int repeat) {
    // `answer` is emptied first so that a check that is fed nothing records "|-t ext4 -y
    // /dev/NMP1", while a fed one records "Yes|-y /dev/NMP1". The case on the arguments tells a
    // repair run from the first run, as the script keeps no state.
    testfile::write_file(mdworld::kInst + "/bin/check-standin",
                         "#!/bin/sh\nanswer=\nread answer\necho \"$answer|$*\" >> " + kCalls +
                             "\necho '50% done'\ncase \"$*\" in *--rebuild-tree*|*--fix-fixable*) "
                             "exit " +
                             std::to_string(repeat) + ";; esac\nexit " + std::to_string(first) +
                             "\n",
                         0755);
}

TEST_F(MountAction, ChecksAreJudgedByTypeAndRaiseTheirEventsWithTheirOwnLog) {
    const std::string program = mdworld::kInst + "/bin/check-standin";
    const auto fsck = [&](int rebuildopt, int fixopt) {
        return "<fsck><path>" + program + "</path><reiserfs>" + program +
               "</reiserfs><option>-y</option><timeout>10</timeout><rebuildopt>" +
               std::to_string(rebuildopt) + "</rebuildopt><fixopt>" + std::to_string(fixopt) +
               "</fixopt></fsck>";
    };
    const std::string started = "File system check of /dev/NMP1 started.";
    const std::string ended = "File system check of /dev/NMP1 ended.";
    const struct {
        const char* name;
        const char* fstype;
        // `first` is the status of the plain check and `repeat` that of a repair run. For
        // reiserfs, 4 leads to --rebuild-tree if rebuildopt is 1 and 6 to --fix-fixable if fixopt
        // is 1. For ext4, 4 is simply a failure, even with both options on.
        int first, repeat, rebuildopt, fixopt;
        BOOL ok;
        std::vector<std::string> calls;
        std::vector<std::string> events;  // texts, in the catalogue's wording
    } cases[] = {
        {"ext4 passes", "ext4", 0, 0, 0, 0, TRUE, {"|-t ext4 -y /dev/NMP1"}, {started, ended}},
        {"ext4 fails",
         "ext4",
         4,
         0,
         1,
         1,
         FALSE,
         {"|-t ext4 -y /dev/NMP1"},
         {started, program + " on /dev/NMP1 ended with exit status 4."}},
        {"reiserfs 2 counts as success",
         "reiserfs",
         2,
         0,
         0,
         0,
         TRUE,
         {"Yes|-y /dev/NMP1"},
         {started, program + " on /dev/NMP1 ended with exit status 2."}},
        {"reiserfs asks to rebuild, not enabled",
         "reiserfs",
         4,
         0,
         0,
         1,
         FALSE,
         {"Yes|-y /dev/NMP1"},
         {program + " on /dev/NMP1 asks for the option --rebuild-tree, which is not enabled for "
                    "automatic use."}},
        {"reiserfs rebuilt",
         "reiserfs",
         4,
         0,
         1,
         0,
         TRUE,
         {"Yes|-y /dev/NMP1", "Yes|--rebuild-tree /dev/NMP1"},
         {program + " is run again on /dev/NMP1 with the option --rebuild-tree.", ended}},
        {"reiserfs repair judged like the first run",
         "reiserfs",
         6,
         8,
         0,
         1,
         FALSE,
         {"Yes|-y /dev/NMP1", "Yes|--fix-fixable /dev/NMP1"},
         {program + " is run again on /dev/NMP1 with the option --fix-fixable.",
          program + " on /dev/NMP1 ended with exit status 8."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        check_standin(c.first, c.repeat);
        mdworld::use_conf(mdworld::conf("", fsck(c.rebuildopt, c.fixopt)));
        std::filesystem::remove(kCalls);
        sink().clear();
        PG_NMPINFO n = nmp();
        std::strcpy(n.fstype, c.fstype);
        int code = 0;
        EXPECT_EQ(JupStartFsck(&n, &code), c.ok);
        EXPECT_EQ(code, c.ok ? MDADMN_OK : MDADMN_ERR_CMD_FAILED);
        EXPECT_EQ(testfile::read_lines(kCalls), c.calls);
        for (const std::string& text : c.events) {
            EXPECT_TRUE(sink().wait_line(text)) << testing::PrintToString(sink().lines());
        }
        // The output went to the check's own log, once per run.
        EXPECT_EQ(sink().count_in("md_fsck", "cmd output: 50# done"),
                  static_cast<int>(c.calls.size()));
        // Counting over all logs gives the same number, so the output isn't written to a second
        // log as well.
        EXPECT_EQ(sink().count("cmd output: 50# done"), static_cast<int>(c.calls.size()));
    }

    // A hybrid disk's check writes the hybrid check log.
    check_standin(0, 0);
    std::string both = mdworld::conf("", fsck(0, 0));
    // hd1 gets its own check settings, placed just inside its parameters by the same offset of 27
    // as in the roset test.
    both.replace(both.find("<hd name=\"hd1\"><parameters>") + 27, 0, fsck(0, 0));
    mdworld::use_conf(both);
    sink().clear();
    PG_NMPINFO hd = nmp();
    std::strcpy(hd.mdalias, "hd1");
    std::strcpy(hd.mdname, "/dev/NMP2");
    int code = 0;
    EXPECT_TRUE(JupStartFsck(&hd, &code));
    EXPECT_TRUE(sink().wait_line("File system check of /dev/NMP2 ended."));
    EXPECT_EQ(sink().count_in("hd_fsck", "cmd output: 50# done"), 1);

    // The mount of a file system whose check asks for a disabled repair fails before it.
    stand_in("mount-standin", kMountsTmpfs);
    // Status 4 asks for --rebuild-tree, which fsck(0, 0) leaves disabled, so the check fails after
    // a single run.
    check_standin(4, 0);
    // Each fsck(0, 0) call returns a new string with the same text, so the position found in one
    // fits the other. The timing element goes in just before the closing tag.
    mdworld::use_conf(mdworld::conf(
        "", "<mount><path>" + mdworld::kInst + "/bin/mount-standin</path><retry>1</retry></mount>" +
                fsck(0, 0).replace(fsck(0, 0).find("</fsck>"), 0, "<timing>1</timing>")));
    std::filesystem::remove(kCalls);
    sink().clear();
    PG_NMPINFO n = nmp();
    std::strcpy(n.fstype, "reiserfs");
    EXPECT_FALSE(JupMountAction(&n, &code));
    EXPECT_EQ(code, MDADMN_ERR_CMD_FAILED);
    EXPECT_EQ(testfile::read_lines(kCalls), std::vector<std::string>{"Yes|-y /dev/NMP1"});
    EXPECT_FALSE(mountsinfo(kPoint.c_str(), 1));
    EXPECT_TRUE(sink().wait_event(38));
    EXPECT_TRUE(sink().wait_line("Failed to activate the mirror disk.  (md1)"))
        << testing::PrintToString(sink().lines());
}

TEST_F(MountAction, XfsIsRepairedOnlyAfterAFailedMount) {
    // The first mount fails, the second mounts.
    const std::string once = "/tmp/mount-failed-once";
    // A marker left by an earlier run would let the first mount succeed, and the repair would
    // never be asked for.
    std::filesystem::remove(once);
    stand_in("xfs-standin", "exit 0");
    // Each attempt is a new process, so the marker file carries the state: the first run creates
    // it and exits with 32, the second finds it and mounts. Timing 1 causes no check ahead of an
    // xfs mount, so the repair between the two mounts comes from xfsaction.
    use("[ -e " + once + " ] || { touch " + once + "; exit 32; }; " + kMountsTmpfs, 10, 1,
        "<timing>1</timing><xfs>" + mdworld::kInst +
            "/bin/xfs-standin</xfs><xfsoption>-L</xfsoption><xfstimeout>10</xfstimeout>",
        "exit 0", "<xfsaction>1</xfsaction>");
    PG_NMPINFO n = nmp();
    std::strcpy(n.fstype, "xfs");
    int code = 0;
    EXPECT_TRUE(JupMountAction(&n, &code));
    EXPECT_EQ(code, MDADMN_OK);
    const std::string mount = "-t xfs -o rw /dev/NMP1 " + kPoint;
    EXPECT_EQ(testfile::read_lines(kCalls),
              (std::vector<std::string>{mount, "-L /dev/NMP1", mount}));
    EXPECT_TRUE(sink().wait_line("<" + std::string("/dev/NMP1") + "> fsck success."));
    EXPECT_TRUE(mountsinfo(kPoint.c_str(), 1));
}

// Unmounting md1's tmpfs with stand-ins at the configured unmount and release-path paths.
class UmountAction : public MountAction {
  protected:
    static void use_umount(const std::string& umount_tail, int retry, int timeout = 10,
                           const std::string& relpath = "bin/relpath-standin") {
        stand_in("umount-standin", umount_tail);
        stand_in("relpath-standin", "rm -f " + kBusy);
        mdworld::use_conf(mdworld::conf(
            "", "<umount><path>" + mdworld::kInst + "/bin/umount-standin</path><timeout>" +
                    std::to_string(timeout) + "</timeout><retry>" + std::to_string(retry) +
                    "</retry><action>kill</action><interval>0</interval></umount><relpath><path>" +
                    relpath +
                    "</path><timeout>10</timeout></relpath><holder><check>0"
                    "</check></holder>"));
        std::filesystem::remove(kCalls);
    }
    static void mount_tmpfs() {
        std::filesystem::create_directories(kPoint);
        ASSERT_EQ(::mount("standin", kPoint.c_str(), "tmpfs", 0, "size=1m"), 0);
    }
    inline static const std::string kBusy = "/tmp/umount-busy";
    // While the busy file exists the test in brackets fails and becomes the script's exit status,
    // so the unmount is refused without being tried.
    inline static const std::string kUnmounts =
        "for last; do :; done; [ ! -e " + kBusy + " ] && /bin/umount \"$last\"";
};

TEST_F(UmountAction, UnmountsStackedMountsAndReleasesUsersBeforeARetry) {
    PG_NMPINFO n = nmp();
    int code = 0;
    use_umount(kUnmounts, 1);
    // With nothing mounted the call fails with its own code before any command is started.
    EXPECT_FALSE(JupUmountAction(&n, &code));
    EXPECT_EQ(code, 0x240106);
    EXPECT_FALSE(std::filesystem::exists(kCalls));

    mount_tmpfs();
    mount_tmpfs();
    ASSERT_EQ(mount_point_counts(kPoint.c_str(), 2), 2);
    EXPECT_TRUE(JupUmountAction(&n, &code));
    EXPECT_EQ(code, MDADMN_OK);
    EXPECT_EQ(mount_point_counts(kPoint.c_str(), 2), 0);
    EXPECT_EQ(calls(), 2);  // the unmount, and once more for the stacked mount

    // Busy until the release path has run on the mount point: it runs before the retry.
    mount_tmpfs();
    testfile::write_file(kBusy, "");
    use_umount(kUnmounts, 1);
    EXPECT_TRUE(JupUmountAction(&n, &code));
    const std::string mp = n.nmp_sever_info.mountpoint;  // as configured, with its "/"
    // The three lines are the refused unmount, the release path and the second unmount. They look
    // alike because each program gets just the mount point, so the log lines below tell the steps
    // apart.
    EXPECT_EQ(testfile::read_file(kCalls), mp + "\n" + mp + "\n" + mp + "\n");
    EXPECT_TRUE(sink().wait_line("moxrelpath success: " + mp));
    EXPECT_TRUE(sink().wait_line("umount " + mp + " success (retry: 1)"));
    EXPECT_EQ(mount_point_counts(kPoint.c_str(), 2), 0);

    // Refused every time: the retries are used up and the file system stays.
    mount_tmpfs();
    use_umount("exit 32", 2);
    EXPECT_FALSE(JupUmountAction(&n, &code));
    // Refusals that use up the retries have a code of their own, different from the time-out's in
    // a later test. TearDown removes the mount that stays.
    EXPECT_EQ(code, 0x240112);
    EXPECT_EQ(mount_point_counts(kPoint.c_str(), 2), 1);
}

TEST_F(UmountAction, TheRealReleasePathEndsAShellWorkingInsideBeforeTheRetry) {
    const char* build = std::getenv("MOX_BUILD_DIR");
    ASSERT_NE(build, nullptr);
    std::filesystem::copy_file(std::string(build) + "/bin/moxrelpath",
                               mdworld::kInst + "/bin/moxrelpath",
                               std::filesystem::copy_options::overwrite_existing);
    mount_tmpfs();
    // The real unmount, refused while the shell works inside.
    use_umount("for last; do :; done; exec /bin/umount \"$last\"", 1, 10, "bin/moxrelpath");
    // The shell's working directory keeps the mount busy. The command after the sleep makes the
    // shell stay as its parent instead of being replaced by it.
    cs::ChildSpec spec;
    spec.path = "/bin/sh";
    spec.argv = {"sh", "-c", "sleep 100; exit 0"};
    spec.cwd = kPoint;
    auto shell = cs::Child::start(spec);
    ASSERT_TRUE(shell);
    // The shell has to be seen inside the mount first. Otherwise the first unmount could succeed
    // and neither the release path nor the retry would be tested.
    ASSERT_TRUE(
        testwait::eventually([&] { return JupChkMntPntAccess(kPoint.c_str(), FALSE, 0, 0) == 1; }));

    PG_NMPINFO n = nmp();
    int code = 0;
    EXPECT_TRUE(JupUmountAction(&n, &code));
    EXPECT_EQ(code, MDADMN_OK);
    const std::string mp = n.nmp_sever_info.mountpoint;
    EXPECT_TRUE(sink().wait_line("umount " + mp + " command error"));
    EXPECT_TRUE(sink().wait_line("moxrelpath success: " + mp));
    EXPECT_TRUE(sink().wait_line("umount " + mp + " success (retry: 1)"));
    // The limit of 30 s is shorter than the shell's 100 s sleep, so the shell can't reach its own
    // exit within it. Together with the signalled end, this shows that it was killed.
    const cs::ChildResult end = shell->wait(std::chrono::seconds(30));
    EXPECT_EQ(end.end, cs::ChildEnd::signalled);
    EXPECT_EQ(mount_point_counts(kPoint.c_str(), 2), 0);
}

TEST_F(UmountAction, AnUnmountThatHangsIsEndedEachTimeAndReportedAsATimeOut) {
    mount_tmpfs();
    // use_umount() doesn't clear this file, and each hanging unmount appends its pid, so it must
    // start out absent for the count of 2 below.
    std::filesystem::remove(kSleeper);
    use_umount("sleep 100 & echo $! >> " + kSleeper + "; wait", 1, 1);
    PG_NMPINFO n = nmp();
    int code = 0;
    EXPECT_FALSE(JupUmountAction(&n, &code));
    EXPECT_EQ(code, 0x240109);
    const std::string mp = n.nmp_sever_info.mountpoint;
    // The unmount, the release path, the unmount again.
    EXPECT_EQ(testfile::read_lines(kCalls), (std::vector<std::string>{mp, mp, mp}));
    // This is the retry's message. The first attempt's line, awaited next, ends right after
    // "timeout", which is why that text includes the newline.
    EXPECT_TRUE(sink().wait_line("umount " + mp + " timeout (retry: 1)"));
    // Each time-out raised the event, its text from the catalogue.
    EXPECT_TRUE(sink().wait_line("umount " + mp + " timeout\n"));
    EXPECT_TRUE(sink().wait_line("Unmounting mirror disk md1 timed out."))
        << testing::PrintToString(sink().lines());
    const auto sleepers = testfile::read_lines(kSleeper);
    ASSERT_EQ(sleepers.size(), 2u);
    for (const std::string& pid : sleepers) EXPECT_FALSE(testproc::lives(std::stoi(pid)));
    EXPECT_EQ(mount_point_counts(kPoint.c_str(), 2), 1);
}

TEST(UmountWaits, DerivedFromWhatIsLeftOfTheTimeout) {
    // check, retry, wait, max, log, check_interval, check_busy, check_log
    const PG_NMP_HOLDERS_CONF conf{1, 3, 1, 2, 1, 10, 1, 0};
    // Each row takes 4 from the timeout. For 60 that leaves 56, and with an interval of 10 this
    // holds 5 whole rounds: the first plus 4 retries, with the remaining 6 s dropped. For 13 it
    // leaves 9, less than one interval, so the single round is shortened to 9.
    const struct {
        int timeout, interval, retry, wait;
    } cases[] = {
        {60, 10, 4, 10},  // 56 left: 5 rounds of 10 less the first
        {14, 10, 0, 10},  // 10 left: exactly one round
        {13, 10, 0, 9},   // 9 left: one shorter round
        {4, 10, 0, 1},    // nothing left: still a round of 1 s
        {2, 10, 0, 1},    // less than nothing
        {60, 0, 0, 56},   // no interval: one round of what is left
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.timeout);
        // A copy, so that each row starts from the same settings with only the interval changed.
        // The input's own retry of 3 and wait of 1 don't appear in the results.
        PG_NMP_HOLDERS_CONF in = conf;
        in.check_interval = c.interval;
        const PG_NMP_HOLDERS_CONF w = mdadmn::umount_wait_settings(in, c.timeout);
        EXPECT_EQ(w.retry, c.retry);
        EXPECT_EQ(w.wait, c.wait);
        // Logging is on in the input and off in the result, while check_busy and max come through
        // as they were.
        EXPECT_EQ(w.log, 0);
        EXPECT_EQ(w.check_busy, 1);
        EXPECT_EQ(w.max, 2);
    }
}

}  // namespace
