// Running to the end: captured output, shell command lines, processes found by program,
// and the small text helpers every program uses.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "cs_run.h"
#include "cs_text.h"
#include "testwait.h"

namespace {
using namespace std::chrono_literals;

cs::ChildSpec shell(const std::string& cmdline) {
    return cs::shell_spec(cmdline);
}

TEST(CsRun, CapturedOutputIsReadWhileTheProgramRuns) {
    // Far more than a pipe holds: a runner reading only after the end would stall until
    // the time-out killed the program.
    auto big = cs::run_captured(shell("head -c 1048576 /dev/zero | tr '\\0' x"), 30s);
    EXPECT_EQ(big.result.end, cs::ChildEnd::exited);
    EXPECT_EQ(big.result.value, 0);
    EXPECT_EQ(big.output, std::string(1048576, 'x'));
    EXPECT_GT(big.pid, 0);

    auto capped = cs::run_captured(shell("printf 0123456789"), 30s, 4);
    EXPECT_EQ(capped.output, "0123");
    EXPECT_TRUE(capped.result.ok());

    auto failing = cs::run_captured(shell("echo partial; exit 3"), 30s);
    EXPECT_EQ(failing.result.end, cs::ChildEnd::exited);
    EXPECT_EQ(failing.result.value, 3);
    EXPECT_EQ(failing.output, "partial\n");
}

TEST(CsRun, CapturedRunEndsAtTheTimeOutOrWhenOnlyADescendantHoldsThePipe) {
    auto slow = cs::run_captured(shell("echo started; exec sleep 60"), 300ms);
    EXPECT_EQ(slow.result.end, cs::ChildEnd::timed_out);
    EXPECT_EQ(slow.output, "started\n");

    // The program ends at once; the background sleeper keeps the pipe open for a minute.
    auto start = std::chrono::steady_clock::now();
    auto left_behind = cs::run_captured(shell("sleep 60 & echo done"), 30s);
    EXPECT_TRUE(left_behind.result.ok());
    EXPECT_EQ(left_behind.output, "done\n");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);

    cs::ChildSpec missing;
    missing.path = "/nonexistent/tool";
    auto not_started = cs::run_captured(missing, 1s);
    EXPECT_EQ(not_started.result.end, cs::ChildEnd::not_started);
    EXPECT_EQ(not_started.result.value, ENOENT);
}

TEST(CsRun, ShellResultCarriesTheWaitStatusAsItCame) {
    struct Case {
        const char* name;
        const char* cmdline;
        cs::ChildEnd end;
        int value;
        int wait_status;
    };
    const Case cases[] = {
        {"success", "exit 0", cs::ChildEnd::exited, 0, 0},
        {"exit status", "exit 2", cs::ChildEnd::exited, 2, 2 << 8},
        {"signal", "kill -9 $$", cs::ChildEnd::signalled, 9, 9},
    };
    for (const Case& c : cases) {
        auto result = cs::run_shell(c.cmdline, 30s);
        EXPECT_EQ(result.end, c.end) << c.name;
        EXPECT_EQ(result.value, c.value) << c.name;
        EXPECT_EQ(result.wait_status, c.wait_status) << c.name;
    }
    EXPECT_EQ(cs::run_shell("sleep 60", 100ms).end, cs::ChildEnd::timed_out);
}

TEST(CsRun, ProcessesAreFoundByTheProgramTheyRun) {
    auto child = cs::Child::start(shell("exec sleep 60"));
    ASSERT_TRUE(child);
    // Until the shell's exec, the child runs the shell.
    std::string sleeper;
    ASSERT_TRUE(testwait::eventually([&] {
        sleeper = cs::process_exe(child->pid());
        return cs::program_name(sleeper) == "sleep";
    }));
    auto found = cs::pids_running(sleeper);
    ASSERT_TRUE(found);
    EXPECT_NE(std::find(found->begin(), found->end(), child->pid()), found->end());
    auto excepted = cs::pids_running(sleeper, {child->pid()});
    ASSERT_TRUE(excepted);
    EXPECT_EQ(std::find(excepted->begin(), excepted->end(), child->pid()), excepted->end());

    // This process is never reported, so a daemon does not find itself as "another".
    auto self = cs::pids_running(cs::process_exe(getpid()));
    ASSERT_TRUE(self);
    EXPECT_EQ(std::find(self->begin(), self->end(), getpid()), self->end());
}

TEST(CsText, ProgramNameAndIntegers) {
    EXPECT_EQ(cs::program_name("/opt/bin/moxpm"), "moxpm");
    EXPECT_EQ(cs::program_name("moxpm"), "moxpm");
    EXPECT_EQ(cs::program_name("/opt/bin/"), "");

    struct Case {
        const char* text;
        std::optional<int> value;
    };
    const Case cases[] = {
        {"42", 42},
        {"+7", 7},
        {"-15", -15},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"+-3", std::nullopt},
        {" 1", std::nullopt},
        {"12x", std::nullopt},
        {"2147483648", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(cs::parse_int(c.text), c.value) << '"' << c.text << '"';
    EXPECT_EQ(cs::parse_int<long>("2147483648"), 2147483648L);
    EXPECT_EQ(cs::parse_int<unsigned>("ff", 16), 255u);
}

}  // namespace
