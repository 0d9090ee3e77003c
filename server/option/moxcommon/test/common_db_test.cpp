// The database variant's additions: the check's status and description for the record,
// the time-out ratio, the error-information generations, the stop of started programs,
// and the two stop signals.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "common_world.h"
#include "cs_text.h"
#include "moxcommon_db.h"
#include "moxipc.h"
#include "shmrm.h"
#include "testlogsink.h"

extern "C" {
int ReadConfig(void) {
    return 0;
}
int SetEnv(void) {
    return 0;
}
DLLFUNC DllFunc[] = {{nullptr, ""}};
}

namespace fs = std::filesystem;

namespace {

using commontest::kInstall;

TEST(DbCommandLine, CheckpointIsAMode) {
    std::vector<std::string> words = {"mox_testw", "--checkpoint", "-n", "m1"};
    std::vector<char*> argv = commontest::argv_of(words);
    EXPECT_EQ(CheckArg(4, argv.data()), 0);
    EXPECT_EQ(gcommandflag, CMDFLAG_CHECKPOINT);
}

TEST(DbReport, StatusAndDescriptionPerCode) {
    std::snprintf(gmonname, sizeof gmonname, "m1");
    struct Case {
        int code;
        const char* preset;
        int status;
        const char* text;
    } cases[] = {
        {0, "old", 0, "Success. "},
        {1, "", 1, "Init error. [m1, ret=1] "},
        {2, "old", 1, "Internal error. (status=1) "},
        {3, "", 3, "Internal error. (status=3) "},
        {4, "set by the check ", 1, "set by the check "},
        {4, "", 1, "Detected function exception. [****, ret=4] "},
        {5, "", 5, "Failed to connect to *** server. [ret=5] "},
        {5, "no route ", 5, "no route "},
        {7, "", 7, "Failed to execute SQL statement (****). [ret=7] "},
        {9, "x", 9, "Internal error. (status=9) "},
        {11, "x", 11, "Detected timeout error. "},
        {99, "", 99, "Internal error. (status=99) "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        std::snprintf(gshmbuf, sizeof gshmbuf, "%s", c.preset);
        notice_rm(c.code);
        EXPECT_EQ(gmonstatus, c.status);
        EXPECT_STREQ(gshmbuf, c.text);
    }
    EXPECT_STREQ(GetMsg(11), "TIMEOUT_ERR");
    EXPECT_STREQ(GetMsg(0), "SUCCESS");
    EXPECT_STREQ(GetMsg(12), "INSTALL_PATH_ERR");
    EXPECT_STREQ(GetMsg(13), "other error");
    EXPECT_STREQ(GetMsg(-1), "other error");
}

// The path and the loader's message share the 128-byte description: each keeps its end,
// the library's file name and the reason it did not load.
TEST(DbLibrary, ALongPathKeepsTheFileNameAndTheReasonInTheDescription) {
    const std::string deep =
        "/nonexistent/" + std::string(200, 'd') + "/" + std::string(200, 'e') + "/libkeep.so";
    const struct {
        const char* name;
        std::string path;
        std::string expected;  // regular expression
    } cases[] = {
        {"empty path", "", R"(Can not open library\. \(path=, msg=library file path is empty\))"},
        {"short path whole, the message's head gives way", "/nonexistent/libx.so",
         R"(Can not open library\. \(path=/nonexistent/libx\.so, msg=\.\.\..*/libx\.so: )"
         R"(cannot open shared object file: No such file or directory\))"},
        {"long path", deep,
         R"(Can not open library\. \(path=\.\.\.e+/libkeep\.so, msg=\.\.\..*)"
         R"(No such file or directory\))"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(cs::copy_field(glibpath, c.path));
        gshmbuf[0] = '\0';
        EXPECT_EQ(InitLib(), INIT_ERR);
        EXPECT_TRUE(std::regex_match(std::string(gshmbuf), std::regex(c.expected))) << gshmbuf;
        EXPECT_LT(std::strlen(gshmbuf), sizeof gshmbuf);
    }
    glibpath[0] = '\0';
}

TEST(DbRatio, AttachesTheCommonSegmentAndKeepsAtLeastOne) {
    commontest::write_world();
    ASSERT_EQ(shmcm_create(), 0);
    ASSERT_EQ(shmcm_setratio(0, 0), 0);
    ASSERT_EQ(shmcm_detach(), 0);
    int ratio = -5;
    EXPECT_EQ(GetRatio(&ratio), 0);  // attached on the way
    EXPECT_EQ(ratio, 1);
    ASSERT_EQ(shmcm_setratio(3, 0), 0);
    EXPECT_EQ(GetRatio(&ratio), 0);
    EXPECT_EQ(ratio, 3);
    shmcm_delete();
}

class ErrInfo : public ::testing::Test {
  protected:
    void SetUp() override {
        std::snprintf(ginstallpath, sizeof ginstallpath, "%s", kInstall.c_str());
        fs::remove_all(kInstall + "/work/rm");
        fs::create_directories(kInstall + "/work");
        gconfig.errinfo_gennum = 5;
    }
    static std::string slot(int i) {
        return kInstall + "/work/rm/m1/" +
               (i == 0 ? "errinfo.cur" : "errinfo." + std::to_string(i));
    }
};

TEST_F(ErrInfo, RotationFromNothingAndOfFiveFullGenerations) {
    char dir[MOXCOMMON_PATH_LEN];
    ASSERT_EQ(dba_rotate("m1", dir), 0);
    EXPECT_EQ(dir, slot(0));
    EXPECT_TRUE(fs::is_directory(slot(0)));

    for (int i = 0; i < 5; ++i) {
        fs::create_directories(slot(i));
        std::ofstream(slot(i) + "/gen") << i;
    }
    fs::create_directories(slot(4) + "/deep/er");
    ASSERT_EQ(dba_rotate("m1", dir), 0);
    EXPECT_EQ(dir, slot(0));
    EXPECT_TRUE(fs::is_empty(slot(0)));
    for (int i = 1; i < 5; ++i) {
        std::ifstream in(slot(i) + "/gen");
        int gen = -1;
        in >> gen;
        EXPECT_EQ(gen, i - 1) << slot(i);
    }
    EXPECT_FALSE(fs::exists(slot(5)));

    gconfig.errinfo_gennum = 1;
    std::ofstream(slot(0) + "/left");
    ASSERT_EQ(dba_rotate("m1", dir), 0);
    EXPECT_EQ(dir, slot(0));
    EXPECT_TRUE(fs::is_empty(slot(0)));

    gconfig.errinfo_gennum = 0;
    EXPECT_EQ(dba_rotate("m1", dir), 99);
}

TEST_F(ErrInfo, ADirectoryWhosePathDoesNotFitIsNotUsed) {
    // Existing directories, so only the caller's 1024 bytes stand in the way; cut, the path
    // would name one of the directories above.
    std::string monitor = "m1";
    while (kInstall.size() + monitor.size() < MOXCOMMON_PATH_LEN)
        monitor += "/" + std::string(200, 'd');
    fs::create_directories(kInstall + "/work/rm/" + monitor);
    char dir[MOXCOMMON_PATH_LEN];
    EXPECT_EQ(dba_rotate(monitor.c_str(), dir), 99);
    EXPECT_STREQ(dir, "");
}

TEST_F(ErrInfo, EmptyingSparesWhatALinkPointsTo) {
    const std::string dir = kInstall + "/work/empty-me";
    const std::string outside = kInstall + "/work/outside";
    fs::create_directories(dir + "/sub/subsub");
    fs::create_directories(outside);
    std::ofstream(dir + "/file");
    std::ofstream(dir + "/sub/subsub/file");
    std::ofstream(outside + "/keep");
    fs::create_directory_symlink(outside, dir + "/link");
    EXPECT_EQ(dba_emptydir(dir.c_str()), 0);
    EXPECT_TRUE(fs::is_empty(dir));
    EXPECT_TRUE(fs::exists(outside + "/keep"));
    EXPECT_EQ(dba_emptydir((dir + "/nothing").c_str()), 99);
    EXPECT_EQ(dba_emptydir((outside + "/keep").c_str()), 99);
}

pid_t start(std::vector<std::string> words, bool ignore_term) {
    const pid_t pid = fork();
    if (pid == 0) {
        if (ignore_term) signal(SIGTERM, SIG_IGN);
        std::vector<char*> argv = commontest::argv_of(words);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

// The process has exec'd (its program is the one named), so that a check sees it.
// The kernel switches a process's exe link before it lays out the new program's arguments,
// so both are waited for: a reader in between sees an empty command line.
void wait_exec(pid_t pid, const std::string& exe) {
    const std::string proc = "/proc/" + std::to_string(pid);
    for (int i = 0; i < 200; ++i) {
        std::error_code ec;
        if (fs::read_symlink(proc + "/exe", ec).string() == exe) {
            std::ifstream in(proc + "/cmdline", std::ios::binary);
            if (in.get() != std::char_traits<char>::eof()) return;
        }
        usleep(10000);
    }
}

TEST(Stop, OnlyTheNamedProgramAndAfterFiveSecondsByForce) {
    const pid_t stubborn = start({"/usr/bin/sleep", "100"}, true);
    wait_exec(stubborn, "/usr/bin/sleep");
    PrcKill("other", stubborn);
    EXPECT_EQ(kill(stubborn, 0), 0);
    const auto begin = std::chrono::steady_clock::now();
    PrcKill("sleep", stubborn);
    int status = 0;
    ASSERT_EQ(waitpid(stubborn, &status, 0), stubborn);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::seconds(4));

    const pid_t polite = start({"/usr/bin/sleep", "100"}, false);
    wait_exec(polite, "/usr/bin/sleep");
    PrcKill("sleep", polite);
    EXPECT_NE(kill(polite, 0), 0);  // reaped by PrcKill
}

TEST(Stop, AScriptByItsOwnName) {
    const std::string script = kInstall + "/work/hold.sh";
    fs::create_directories(kInstall + "/work");
    std::ofstream(script) << "#!/bin/sh\nwhile :; do sleep 0.1; done\n";
    fs::permissions(script, fs::perms::owner_all);
    const pid_t pid = start({script}, false);
    wait_exec(pid, fs::canonical("/bin/sh").string());
    EXPECT_EQ(check_pid("hold.sh", pid), 0);
    EXPECT_EQ(check_pid("other.sh", pid), -1);
    PrcKill("hold.sh", pid);
    EXPECT_NE(kill(pid, 0), 0);
}

TEST(Signals, OnlyTheFirstStopSignalActs) {
    SetSignal();
    gsignalflag = 0;
    gsigterm_flg = 0;
    gshmbuf[0] = '\0';
    raise(SIGUSR1);
    EXPECT_EQ(gsigterm_flg, 1);
    EXPECT_EQ(glogdetail, 0);
    CheckSignal();
    EXPECT_STREQ(gshmbuf, "Accept SIGUSR1 signal (10). ");
    raise(SIGTERM);  // after SIGUSR1: ignored
    CheckSignal();
    EXPECT_STREQ(gshmbuf, "Accept SIGUSR1 signal (10). ");
    EXPECT_EQ(glogdetail, 0);
}

}  // namespace

namespace {

// As another user than root: the start-up stops at the user check, and the database
// variant reports every start-up failure as 1. A second exit does nothing.
TEST(DbStart, NotRootIsAnInitErrorAndExitRunsOnce) {
    commontest::write_world();
    // Forked before the sink's thread starts: a child forked while another thread holds a
    // lock of the sanitizer's allocator waits for it forever at its first allocation. It
    // goes on once the sink is there.
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        close(go[1]);
        char ready = 0;
        if (read(go[0], &ready, 1) != 1) _exit(89);
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(90);
        std::vector<std::string> words = {"mox_testw", "--monitor", "-n", "m1"};
        std::vector<char*> argv = commontest::argv_of(words);
        const int ret = InitFunc("testw", 4, argv.data());
        if (std::strcmp(gshmbuf, "User was not superuser. ") != 0) _exit(91);
        if (ExitFunc() != 0 || ExitFunc() != 0) _exit(92);
        _exit(ret);
    }
    close(go[0]);
    testlogsink::LogSink sink(kInstall);
    // The sink's socket, made by root, opened to the run's user.
    chmod((kInstall + "/tmp/sockevent").c_str(), 0666);
    const bool sink_ok = sink.ok();
    const char ready = 1;
    EXPECT_EQ(write(go[1], &ready, 1), 1);
    close(go[1]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(sink_ok);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_TRUE(sink.wait_line("[m1]not root user"));
}

}  // namespace

namespace {

// The resident report into the monitor's record: a time-out as 200, so that the resource
// monitor acts without reconfirmation; nothing without a monitor name.
TEST(DbReport, ResidentResultReachesTheRecord) {
    commontest::write_world();
    ASSERT_EQ(shmrm_create(), 0);
    ASSERT_EQ(shmrm_attach(), 0);
    ASSERT_EQ(shmrm_addmon("testw", "m1"), 0);
    std::snprintf(gmoxmodtype, sizeof gmoxmodtype, "testw");
    std::snprintf(gmonname, sizeof gmonname, "m1");
    gconfig.way_start = 1;
    struct Case {
        int status;
        int written;
        const char* text;
    } cases[] = {{11, 200, "Detected timeout error. "},
                 {0, 0, "Success. "},
                 {2, 1, "Internal error. (status=1) "}};
    for (const Case& c : cases) {
        gmonstatus = c.status;
        gshmbuf[0] = '\0';
        EXPECT_EQ(WriteShmrm(), 0);
        int ret = -1;
        ASSERT_EQ(shmrm_getmonret("testw", "m1", &ret), 0);
        EXPECT_EQ(ret, c.written) << c.status;
        char text[128] = {};
        EXPECT_EQ(get_descript(text), 0);
        EXPECT_STREQ(text, c.text);
    }
    ASSERT_EQ(shmrm_setmonret("testw", "m1", 77), 0);
    gmonname[0] = '\0';
    gmonstatus = 11;
    EXPECT_EQ(WriteShmrmRes(), 0);
    int ret = -1;
    ASSERT_EQ(shmrm_getmonret("testw", "m1", &ret), 0);
    EXPECT_EQ(ret, 77);
    gconfig.way_start = 0;
    while (shmrm_detach() == 0) {
    }
    if (shmrm_create() == 0) shmrm_delete();
}

}  // namespace
