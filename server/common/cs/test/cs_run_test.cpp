// Running to the end: captured output, shell command lines, processes found by program,
// and the small text helpers every program uses.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "cs_fd.h"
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

TEST(CsRun, CapturedErrorNeverReachesTheCallersOwnStandardError) {
    // What a helper complains about is the caller's to log: on the caller's standard error
    // it would land on an administrator's terminal among the command's own messages.
    char path[] = "/tmp/cs_run_stderr_XXXXXX";
    cs::UniqueFd seen(::mkstemp(path));
    ASSERT_TRUE(seen);
    ::unlink(path);
    cs::UniqueFd own(::dup(2));
    ::dup2(seen.get(), 2);
    auto run = cs::run_captured(shell("echo listed; echo 'Error: complaint' >&2; exit 1"), 30s);
    auto merged = cs::run_captured_merged(shell("echo listed; echo complaint >&2"), 30s);
    ::dup2(own.get(), 2);
    EXPECT_EQ(::lseek(seen.get(), 0, SEEK_END), 0) << "the helper wrote to our stderr";
    EXPECT_EQ(run.result.value, 1);
    EXPECT_EQ(run.output, "listed\n");
    EXPECT_EQ(run.error, "Error: complaint\n");
    EXPECT_EQ(merged.output, "listed\ncomplaint\n");
    EXPECT_EQ(merged.error, "");

    struct Case {
        const char* text;
        std::vector<std::string> lines;
    } cases[] = {
        {"", {}},
        {"one\n", {"one"}},
        {"one\n\n  \ntwo", {"one", "two"}},
        {"a\r\nb\n", {"a\r", "b"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> lines;
        cs::for_each_line(c.text, [&](std::string_view line) { lines.emplace_back(line); });
        EXPECT_EQ(lines, c.lines) << c.text;
    }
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

TEST(CsRun, CapturedToEndOfFileReadsWhatDescendantsWrite) {
    // The program ends at once each time; its background child writes after it.
    struct Case {
        const char* cmdline;
        std::chrono::milliseconds timeout;
        cs::ChildEnd end;
        const char* output;
    } cases[] = {
        {"(sleep 1; echo late) & echo done", 30s, cs::ChildEnd::exited, "done\nlate\n"},
        {"(sleep 1; echo late >&2) & echo done", 30s, cs::ChildEnd::exited, "done\nlate\n"},
        // The pipe still open at the time-out: the group goes, the run timed out.
        {"sleep 60 & echo done", 500ms, cs::ChildEnd::timed_out, "done\n"},
    };
    cs::RunIo io;
    io.to_end_of_file = true;
    io.merged = true;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cmdline);
        const auto start = std::chrono::steady_clock::now();
        cs::ChildSpec spec = shell(c.cmdline);
        spec.own_process_group = true;  // the sleeper goes with the program at the time-out
        auto run = cs::run_captured(spec, c.timeout, io);
        EXPECT_EQ(run.result.end, c.end);
        EXPECT_EQ(run.output, c.output);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 20s) << "never waits for the sleeper";
    }
}

// True while the process exists and is not a zombie.
bool process_lives(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

TEST(CsRunPiped, OutputAndErrorAreDrainedApartWhileTheProgramRuns) {
    // A mebibyte on each, error first: a runner reading one pipe to its end before the
    // other stalls until the time-out.
    const std::string both =
        "head -c 1048576 /dev/zero | tr '\\0' e >&2; head -c 1048576 /dev/zero | tr '\\0' o";
    auto apart = cs::run_piped(shell(both), 60s);
    EXPECT_TRUE(apart.result.ok());
    EXPECT_EQ(apart.out, std::string(1048576, 'o'));
    EXPECT_EQ(apart.err, std::string(1048576, 'e'));

    cs::RunIo merged_io;
    merged_io.merged = true;
    auto merged = cs::run_piped(shell("echo one; echo two >&2; echo three"), 30s, merged_io);
    EXPECT_TRUE(merged.result.ok());
    EXPECT_EQ(merged.out, "one\ntwo\nthree\n");
    EXPECT_EQ(merged.err, "");

    std::vector<std::pair<cs::RunStream, std::string>> lines;
    cs::RunIo by_line;
    by_line.on_line = [&lines](cs::RunStream stream, std::string_view line) {
        lines.emplace_back(stream, line);
    };
    auto called =
        cs::run_piped(shell("printf 'a\\n\\nb\\n'; printf 'c\\n' >&2; printf tail"), 30s, by_line);
    EXPECT_TRUE(called.result.ok());
    EXPECT_EQ(called.out, "");
    using S = cs::RunStream;
    std::vector<std::pair<cs::RunStream, std::string>> outs, errs;
    for (auto& l : lines) (l.first == S::out ? outs : errs).push_back(l);
    EXPECT_EQ(outs, (decltype(outs){{S::out, "a"}, {S::out, ""}, {S::out, "b"}, {S::out, "tail"}}));
    EXPECT_EQ(errs, (decltype(errs){{S::err, "c"}}));
}

TEST(CsRunPiped, FedTextReachesStandardInput) {
    const std::string big(1048576, 'i');
    struct Case {
        const char* name;
        const char* cmdline;
        std::string input;
        std::string out;
    };
    const Case cases[] = {
        {"short text", "cat", "Yes\n", "Yes\n"},
        // More than a pipe holds both ways: feeding all before reading would stall.
        {"both pipes full", "cat", big, big},
        // A program that never reads: the feed ends without a SIGPIPE to the caller.
        {"never read", "exec 0<&-; echo closed", big, "closed\n"},
        {"empty", "cat; echo end", "", "end\n"},
    };
    for (const Case& c : cases) {
        cs::RunIo io;
        io.input = c.input;
        auto run = cs::run_piped(shell(c.cmdline), 60s, io);
        EXPECT_TRUE(run.result.ok()) << c.name;
        EXPECT_EQ(run.out, c.out) << c.name;
    }
}

TEST(CsRunPiped, RepeatedFeedAnswersEveryQuestionAndEndsWithTheReader) {
    cs::RunIo io;
    io.input = "yes\n";
    io.repeat_input = true;
    // Far more answers than one pipe holds, then a reader that stops: no stall, no SIGPIPE.
    auto run = cs::run_piped(shell("head -n 100000 | tail -n 2; sleep 0.2"), 60s, io);
    EXPECT_TRUE(run.result.ok());
    EXPECT_EQ(run.out, "yes\nyes\n");
}

TEST(CsRunPiped, KeptOutputGoesWhereTheSpecPutsIt) {
    const std::string file = "/tmp/cs_kept_output";
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    auto spec = shell("echo out; echo err >&2");
    spec.stdio[1] = fd;
    spec.stdio[2] = fd;
    cs::RunIo io;
    io.keep_output = true;
    io.merged = true;
    auto run = cs::run_piped(spec, 30s, io);
    ::close(fd);
    EXPECT_TRUE(run.result.ok());
    EXPECT_EQ(run.out, "");
    std::ifstream in(file);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "out\nerr\n");
    ::unlink(file.c_str());

    // Nothing to read: the end and the time-out are still seen.
    EXPECT_EQ(cs::run_piped(shell("exec >/dev/null 2>&1; sleep 60"), 300ms, io).result.end,
              cs::ChildEnd::timed_out);
}

TEST(CsRun, ConfiguredTextsSplitAtBlanksOnly) {
    const struct {
        const char* text;
        std::vector<std::string> words;
    } cases[] = {
        {"", {}},
        {"  \t ", {}},
        {"-y", {"-y"}},
        {" -f  -C 0\t-v\n", {"-f", "-C", "0", "-v"}},
        {"-o \"a b\" *", {"-o", "\"a", "b\"", "*"}},  // no quoting, no globbing
    };
    for (const auto& c : cases) EXPECT_EQ(cs::split_blanks(c.text), c.words) << c.text;
}

TEST(CsRunPiped, TheGroupIsEndedAtTheTimeOutAndGoneOnReturn) {
    struct Case {
        const char* name;
        const char* cmdline;
        int last_signal;
    };
    const Case cases[] = {
        {"group ends on TERM", "sleep 60 & echo $!; wait", SIGTERM},
        // Shell and sleeper ignore TERM (the sleeper inherits it): only the KILL after the
        // grace ends them.
        {"group ignores TERM", "trap '' TERM; sleep 60 & echo $!; wait", SIGKILL},
    };
    for (const Case& c : cases) {
        cs::RunIo io;
        io.grace = 500ms;
        auto run = cs::run_piped(shell(c.cmdline), 300ms, io);
        EXPECT_EQ(run.result.end, cs::ChildEnd::timed_out) << c.name;
        EXPECT_EQ(run.result.value, c.last_signal) << c.name;
        auto sleeper = cs::parse_int(std::string_view(run.out).substr(0, run.out.find('\n')));
        ASSERT_TRUE(sleeper) << c.name << ": " << run.out;
        EXPECT_FALSE(process_lives(*sleeper)) << c.name;
        EXPECT_FALSE(process_lives(run.pid)) << c.name;
        EXPECT_NE(waitpid(run.pid, nullptr, WNOHANG), 0) << c.name << ": leader not reaped";
    }
}

TEST(CsRunPiped, AStopRequestEndsTheGroupLongBeforeTheTimeOut) {
    // With output pending and with none, the request is seen within a turn.
    for (const char* cmdline : {"sleep 60 & echo $!; wait", "exec >/dev/null; sleep 60"}) {
        std::atomic<bool> stop{false};
        cs::RunIo io;
        io.stop = [&stop] { return stop.load(); };
        std::thread asker([&stop] {
            std::this_thread::sleep_for(200ms);
            stop = true;
        });
        const auto begin = std::chrono::steady_clock::now();
        auto run = cs::run_piped(shell(cmdline), 60s, io);
        asker.join();
        EXPECT_EQ(run.result.end, cs::ChildEnd::timed_out) << cmdline;
        EXPECT_LT(std::chrono::steady_clock::now() - begin, 20s) << cmdline;
        EXPECT_FALSE(process_lives(run.pid)) << cmdline;
        if (auto sleeper = cs::parse_int(std::string_view(run.out).substr(0, run.out.find('\n')))) {
            EXPECT_FALSE(process_lives(*sleeper)) << cmdline;
        }
    }
}

TEST(CsRunPiped, WorkingDirectoryIsApplied) {
    char dir_template[] = "/tmp/cs_cwd_XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    std::string dir = dir_template;
    auto spec = shell("pwd");
    spec.cwd = dir;
    auto run = cs::run_piped(spec, 30s);
    EXPECT_TRUE(run.result.ok());
    EXPECT_EQ(run.out, dir + "\n");
    EXPECT_EQ(cs::run_piped(shell("pwd"), 30s).out, "/\n");
    ASSERT_EQ(rmdir(dir.c_str()), 0);

    spec.cwd = dir;  // now missing: a failed start, not a program run elsewhere
    auto missing = cs::run_piped(spec, 30s);
    EXPECT_EQ(missing.result.end, cs::ChildEnd::not_started);
    EXPECT_EQ(missing.result.value, ENOENT);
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

    // A process that is gone has no program, and errno says why.
    const pid_t gone = child->pid();
    child->kill(SIGKILL);
    child->wait();
    errno = 0;
    EXPECT_EQ(cs::process_exe(gone), "");
    EXPECT_EQ(errno, ENOENT);
}

TEST(CsRun, StartTicksOfAProcessWhateverItsName) {
    const auto own = cs::process_start_ticks(getpid());
    ASSERT_TRUE(own);
    // A name with ") " shifts the fields for a reader that splits at the first ')'.
    char name[16] = {};
    ASSERT_EQ(prctl(PR_GET_NAME, name), 0);
    ASSERT_EQ(prctl(PR_SET_NAME, "x) 1 2 3"), 0);
    const auto renamed = cs::process_start_ticks(getpid());
    prctl(PR_SET_NAME, name);
    EXPECT_EQ(renamed, own);

    cs::ChildSpec spec;
    spec.path = "/bin/sleep";
    spec.argv = {"sleep", "60"};
    auto child = cs::Child::start(spec);
    ASSERT_TRUE(child);
    const auto started = cs::process_start_ticks(child->pid());
    ASSERT_TRUE(started);
    EXPECT_GE(*started, *own);
    child->kill(SIGKILL);
    child->wait();
    EXPECT_FALSE(cs::process_start_ticks(child->pid()));
}

TEST(CsRun, StatLineTable) {
    // Fields 4 to 24: the parent 1, the start time (field 22) 123456.
    const std::string tail = " 1 1 0 -1 4194560 100 0 0 0 0 0 0 0 0 20 0 1 0 123456 1000 10";
    struct Case {
        const char* name;
        std::string line;
        bool ok;
        const char* comm;
        char state;
    };
    const Case cases[] = {
        {"plain", "42 (sleep) S" + tail, true, "sleep", 'S'},
        {"blanks and parentheses", "42 ((a) b) x) R" + tail, true, "(a) b) x", 'R'},
        {"newline in the name", "42 (a\nb) Z" + tail + "\n", true, "a\nb", 'Z'},
        {"empty name", "42 () I" + tail, true, "", 'I'},
        {"no closing parenthesis", "42 (sleep S" + tail, false, "", 0},
        {"fields cut short", "42 (sleep) S 1 1 0", false, "", 0},
        {"pid not a number", "x (sleep) S" + tail, false, "", 0},
        {"start time not a number", "42 (sleep) S" + tail.substr(0, tail.find("123456")) + "x",
         false, "", 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const auto st = cs::parse_proc_stat(k.line);
        ASSERT_EQ(st.has_value(), k.ok);
        if (!k.ok) continue;
        EXPECT_EQ(st->pid, 42);
        EXPECT_EQ(st->comm, k.comm);
        EXPECT_EQ(st->state, k.state);
        EXPECT_EQ(st->ppid, 1);
        EXPECT_EQ(st->start_ticks, 123456u);
    }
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
