// The driver's status of an NMP through the test build of the library, whose status file is
// one the test writes: the right block's values and MDC state over a table of files, a file
// missing, and a driver that never answers (a FIFO nobody writes), which must cost the
// caller no more than the time-out and leave its output alone.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "mdfunc_status.h"
#include "mdfunc_world.h"
#include "testfile.h"
#include "testwait.h"

using namespace mdworld;

namespace {

// The setup of the suite hands this directory to the library through MDFUNC_STATUS_DIR, so the
// tests drive the readers just by what they put at kFile.
const std::string kDir = "/tmp/mdstatus";
const std::string kFile = kDir + "/mirkerninner";

// One NMP block: its path, its MDC lines' states and its status line.
std::string block(const std::string& path, std::initializer_list<int> mdc_states,
                  const std::string& status) {
    // The count line comes from the list's size, so a block made here can't disagree with its own
    // number of MDC lines; cases that need a wrong shape spell out the text by hand.
    std::string out = path + "\n" + std::to_string(mdc_states.size()) + "\n";
    // Only the first of the ten items varies. The two large items are above 2147483647, so they
    // don't fit a signed 32-bit integer.
    for (int s : mdc_states) out += std::to_string(s) + " 4 3323068417 0 0 0 3323068418 0 0 0\n";
    return out + status + "\n";
}

// Linux keeps one directory per thread under /proc/self/task, so counting the entries other than
// "." and ".." gives the live threads of this process. Returns 0 if the directory can't be opened.
int thread_count() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

class StatusTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        make_world();
        // The one-second time-out is what DriverThatNeverAnswers waits out. It holds for the whole
        // suite, so a test that changes it has to put it back.
        use_conf(conf("<mdagent><proctimeout>1</proctimeout></mdagent>"));
        std::filesystem::create_directories(kDir);
        setenv("MDFUNC_STATUS_DIR", kDir.c_str(), 1);
    }
    // Removes a FIFO as well as a plain file, and does nothing if the path is absent.
    // MissingFileAndArguments relies on no file being left by an earlier test.
    void TearDown() override { std::filesystem::remove(kFile); }
};

TEST_F(StatusTest, BlocksOverOneTable) {
    const std::string two = "2\n" + block("/dev/NMP1", {1, 1}, "100 200 300 1 1 0 0 0") +
                            block("/dev/NMP2", {2}, "5 6 7 1 0 1 1 0");
    struct Case {
        const char* name;
        std::string text;
        const char* path;
        int code;           // of both readers unless net_code says otherwise
        std::string stat;   // the eight values read
        int net;            // MDC state
        int net_code = -1;  // -1: as code
    };
    const int ok = MDFUNC_OK, bad = MDFUNC_ERR_PROC_CONTENT;
    // In these tables state 1 is a good MDC and 2 one in error, so {1, 1} gives ALL_OK, {2, 2}
    // ALL_ERROR and {2, 1} SOME_ERROR. The first seven-item case asks for the second NMP on
    // purpose: a malformed block ahead of the wanted one must fail the read, not be skipped.
    const Case cases[] = {
        {"first of two", two, "/dev/NMP1", ok, "100 200 300 1 1 0 0 0", MDC_NET_ALL_OK},
        {"second of two", two, "/dev/NMP2", ok, "5 6 7 1 0 1 1 0", MDC_NET_ALL_ERROR},
        {"listed twice gives the first block",
         "2\n" + block("/dev/NMP1", {1}, "1 1 1 1 1 1 1 1") +
             block("/dev/NMP1", {2}, "2 2 2 2 2 2 2 2"),
         "/dev/NMP1", ok, "1 1 1 1 1 1 1 1", MDC_NET_ALL_OK},
        {"both MDCs in error", "1\n" + block("/dev/NMP1", {2, 2}, "0 0 0 0 0 0 0 0"), "/dev/NMP1",
         ok, "0 0 0 0 0 0 0 0", MDC_NET_ALL_ERROR},
        {"one MDC of two in error", "1\n" + block("/dev/NMP1", {2, 1}, "0 0 0 0 0 0 0 0"),
         "/dev/NMP1", ok, "0 0 0 0 0 0 0 0", MDC_NET_SOME_ERROR},
        {"a status line of seven items",
         "2\n" + block("/dev/NMP1", {1}, "1 2 3 4 5 6 7") +
             block("/dev/NMP2", {1}, "0 0 0 0 0 0 0 0"),
         "/dev/NMP2", bad, "0 0 0 0 0 0 0 0", MDC_NET_UNKNOWN},
        {"seven items at the end", "1\n" + block("/dev/NMP1", {1}, "1 2 3 4 5 6 7"), "/dev/NMP1",
         bad, "0 0 0 0 0 0 0 0", MDC_NET_UNKNOWN},
        {"an MDC line of nine items", "1\n/dev/NMP1\n1\n1 4 1 0 0 0 2 0 0\n1 2 3 4 5 6 7 8\n",
         "/dev/NMP1", bad, "0 0 0 0 0 0 0 0", MDC_NET_UNKNOWN},
        {"no MDC", "1\n/dev/NMP1\n0\n1 2 3 4 5 6 7 8\n", "/dev/NMP1", bad, "0 0 0 0 0 0 0 0",
         MDC_NET_UNKNOWN},
        {"four MDCs: too many only for the MDC state",
         "1\n" + block("/dev/NMP1", {1, 1, 1, 1}, "9 9 9 9 9 9 9 9"), "/dev/NMP1", ok,
         "9 9 9 9 9 9 9 9", MDC_NET_UNKNOWN, bad},
        {"an unknown NMP", two, "/dev/NMP3", bad, "0 0 0 0 0 0 0 0", MDC_NET_UNKNOWN},
        {"a word for the count", "x\n", "/dev/NMP1", bad, "0 0 0 0 0 0 0 0", MDC_NET_UNKNOWN},
        {"a path past the width",
         "1\n" + block("/dev/" + std::string(1100, 'n'), {1}, "1 1 1 1 1 1 1 1"), "/dev/NMP1", bad,
         "0 0 0 0 0 0 0 0", MDC_NET_UNKNOWN},
        {"empty file", "", "/dev/NMP1", bad, "0 0 0 0 0 0 0 0", MDC_NET_UNKNOWN},
    };
    for (const Case& c : cases) {
        testfile::write_file(kFile, c.text);
        PROC_NMP_STATUS st;
        // Filled with a non-zero pattern so that the zeros expected on bad content prove the
        // reader cleared the struct itself.
        std::memset(&st, 0x55, sizeof st);
        int code = 0;
        EXPECT_EQ(TarvosGetProcInfo(c.path, &st, &code), c.code == ok ? TRUE : FALSE) << c.name;
        EXPECT_EQ(code, c.code) << c.name;
        // The fields are joined in the order of the status line, so one comparison covers all
        // eight and shows a swapped pair.
        const std::string got =
            std::to_string(st.disconnectTime) + " " + std::to_string(st.lastupdateTime) + " " +
            std::to_string(st.mirrorbreakTime) + " " + std::to_string(st.isComPortOpen) + " " +
            std::to_string(st.isIoPortOpen) + " " + std::to_string(st.isMountPortOpen) + " " +
            std::to_string(st.isDiskError) + " " + std::to_string(st.isDiskErrorReset);
        EXPECT_EQ(got, c.stat) << c.name;
        int net = -9;
        // The two readers can differ on the same file: with four MDCs the status is still read,
        // while the MDC state fails.
        const int net_code = c.net_code == -1 ? c.code : c.net_code;
        EXPECT_EQ(TarvosGetProcNetInfo(c.path, &net, &code), net_code == ok ? TRUE : FALSE)
            << c.name;
        EXPECT_EQ(code, net_code) << c.name;
        EXPECT_EQ(net, c.net) << c.name;
    }
}

TEST_F(StatusTest, MissingFileAndArguments) {
    PROC_NMP_STATUS st{};
    int code = 0, net = 0;
    EXPECT_EQ(TarvosGetProcInfo("/dev/NMP1", &st, &code), FALSE);
    EXPECT_EQ(code, MDFUNC_ERR_PROC_OPEN);
    EXPECT_EQ(TarvosGetProcNetInfo("/dev/NMP1", &net, &code), FALSE);
    EXPECT_EQ(code, MDFUNC_ERR_PROC_OPEN);
    // The file is still missing here, so getting the parameter error and not the open error shows
    // that arguments are checked first.
    EXPECT_EQ(TarvosGetProcInfo("", &st, &code), FALSE);
    EXPECT_EQ(code, MDFUNC_ERR_PARAM);
    EXPECT_EQ(TarvosGetProcNetInfo("/dev/NMP1", nullptr, &code), FALSE);
    EXPECT_EQ(code, MDFUNC_ERR_PARAM);
}

TEST_F(StatusTest, DriverThatNeverAnswers) {
    // Opening a FIFO for reading blocks until someone opens it for writing, which stands in for a
    // driver that hangs.
    ASSERT_EQ(mkfifo(kFile.c_str(), 0600), 0);
    // Taken before the call, as the baseline for telling later that the abandoned thread has
    // ended.
    const int threads = thread_count();
    PROC_NMP_STATUS st;
    std::memset(&st, 0x55, sizeof st);
    int code = 0;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(TarvosGetProcInfo("/dev/NMP1", &st, &code), FALSE);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(code, MDFUNC_ERR_THREAD_TIMEOUT);
    // The configured second and one poll; the margin is for a loaded machine.
    EXPECT_LT(took, std::chrono::seconds(6));
    EXPECT_EQ(st.disconnectTime, 0x55555555) << "output written after the time-out";

    // The abandoned body ends when the driver finally answers, freeing what it shared.
    const int fd = open(kFile.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const std::string text = "1\n" + block("/dev/NMP1", {1}, "1 1 1 1 1 1 1 1");
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    // Closing the only writer gives the reader its end of file, so it can't go on waiting for more
    // text.
    close(fd);
    EXPECT_TRUE(testwait::eventually([&] { return thread_count() <= threads; }));
    // Checked only once the thread count is back to the baseline: the late answer was a valid one,
    // and by now the body has had its chance to write it to the caller's struct.
    EXPECT_EQ(st.disconnectTime, 0x55555555);

    // A configured time-out past 25 seconds is taken as 10.
    use_conf(conf("<mdagent><proctimeout>30</proctimeout></mdagent>"));
    int timeout = 0;
    EXPECT_EQ(TarvosGetProcTimeout(&timeout, &code), TRUE);
    EXPECT_EQ(timeout, 10);
    // Setup runs once per suite, so the one-second time-out is restored for the tests that follow.
    use_conf(conf("<mdagent><proctimeout>1</proctimeout></mdagent>"));
}

// What the judge of a command saw.
int judged_status = -1;
// Takes the raw wait status, not an exit code. WIFEXITED comes first because a command killed by a
// signal could otherwise show an exit status of 0 and pass as a success.
void judge(PG_CMD_INFO* cmd, int wait_status) {
    judged_status = wait_status;
    cmd->ret = WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0 ? 0x200000 : 0x240102;
}

// The state letter follows the command name, which stands in parentheses and may itself hold
// spaces or a ")", hence the search from the end. In "4711 (sleep) Z 1" the last ")" is at 11 and
// the four characters from there are ") Z ", a zombie. An empty read counts as gone.
bool process_gone(pid_t pid) {
    const std::string stat = testfile::read_file("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    return stat.empty() || (close != std::string::npos && stat.compare(close, 4, ") Z ") == 0);
}

TEST_F(StatusTest, CommandsUnderATimeOut) {
    struct Case {
        const char* name;
        const char* cmdline;
        BOOL result;
        int ret;
        int exit_status;  // as the judge saw it; -1: not judged
    };
    // A command that exits with 3 still gives TRUE: the result says that it ran to its end, and
    // ret carries the verdict. The third line succeeds only if both kinds of quotes reach the
    // shell intact.
    const Case cases[] = {
        {"a command that succeeds", "exit 0", TRUE, 0x200000, 0},
        {"a command that fails", "exit 3", TRUE, MDFUNC_ERR_CMD_FAILED, 3},
        {"words of the line reach the shell", "test \"a b\" = 'a b'", TRUE, 0x200000, 0},
    };
    for (const Case& c : cases) {
        PG_CMD_INFO cmd{};
        // The struct is zeroed and the copy stops one byte short, so the line stays terminated at
        // any length.
        std::strncpy(cmd.cmdline, c.cmdline, sizeof cmd.cmdline - 1);
        cmd.start_routine = judge;
        cmd.timeout = 20;
        judged_status = -1;
        EXPECT_EQ(moxthread(&cmd), c.result) << c.name;
        EXPECT_EQ(cmd.ret, c.ret) << c.name;
        // If the judge was not called, the status is still -1, whose exit status reads as 255 and
        // matches no case.
        EXPECT_EQ(WEXITSTATUS(judged_status), c.exit_status) << c.name;
    }

    // At the time-out the command and what it started are killed before the call returns.
    const std::string pidfile = kDir + "/background.pid";
    PG_CMD_INFO cmd{};
    // The shell puts the sleep in the background, records its pid and waits, so both are alive at
    // the time-out. Killing the shell alone would leave the sleep running.
    std::snprintf(cmd.cmdline, sizeof cmd.cmdline, "sleep 60 & echo $! > %s; wait",
                  pidfile.c_str());
    cmd.start_routine = judge;
    cmd.timeout = 1;
    judged_status = -1;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(moxthread(&cmd), FALSE);
    // Far below the 60 seconds of the sleep, so a call that waited for the command to end would
    // fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(cmd.ret, MDFUNC_ERR_THREAD_TIMEOUT);
    // A command that timed out has no exit to judge, so the callback must not have run.
    EXPECT_EQ(judged_status, -1);
    const pid_t background = std::atoi(testfile::read_file(pidfile).c_str());
    // An empty or missing pid file gives 0, and process_gone would take that for a dead process;
    // stopping here keeps the last check meaningful.
    ASSERT_GT(background, 0);
    // The orphan is this sandbox's child now: dead means gone or a zombie.
    EXPECT_TRUE(testwait::eventually([&] { return process_gone(background); }));
}

}  // namespace
