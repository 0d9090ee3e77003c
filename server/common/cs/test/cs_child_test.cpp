// The child-process owner as a caller sees it: what the started program receives, and
// how its end is reported.
#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/sem.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cs_child.h"
#include "cs_signals.h"

namespace {
using namespace std::chrono_literals;

// MOX_BUILD_DIR must be set in the environment: a std::string cannot be built from the null
// pointer getenv returns for a missing name.
std::string probe() {
    return std::string(std::getenv("MOX_BUILD_DIR")) + "/test-bin/mox-argv-probe";
}

// A file that cannot be opened gives an empty string, not an error, so a program that wrote
// nothing shows up as a mismatch in the caller's comparison.
std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Written from a signal handler, hence the one plain integer type the language lets a handler
// store to.
volatile sig_atomic_t usr1_seen = 0;

TEST(CsChild, ProgramGetsArgvCleanSignalsRootCwdAndNoInheritedDescriptors) {
    const std::string out = "/tmp/probe_clean.out";
    // State a daemon typically has when it starts a child: a descriptor that is not
    // close-on-exec, an ignored and a handled signal, a blocked signal, another cwd.
    int leaky = ::open("/dev/null", O_RDONLY);
    // Must lie above the three standard descriptors: those are the child's own stdio, and a leak
    // there could not be told from normal use.
    ASSERT_GT(leaky, 2);
    ::signal(SIGPIPE, SIG_IGN);
    ::signal(
        SIGUSR1, +[](int) { usr1_seen = 1; });
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR2);
    ::pthread_sigmask(SIG_BLOCK, &block, nullptr);
    ASSERT_EQ(::chdir("/tmp"), 0);

    cs::ChildSpec spec;
    spec.path = probe();
    // argv[0] differs from the path, which shows that the path alone picks the program. The double
    // space, the semicolon and the $( ) would be changed or acted on if a shell stood in between.
    spec.argv = {"/some/name", "--event", "-m", "text with  spaces; $(not run)"};
    spec.env = std::vector<std::string>{"MOX_PROBE_OUT=" + out};
    auto result = cs::run_child(spec, 10s);

    // The child resets its own copy only: the starter keeps its handlers, mask and cwd.
    struct sigaction pipe_now = {};
    struct sigaction usr1_now = {};
    ::sigaction(SIGPIPE, nullptr, &pipe_now);
    ::sigaction(SIGUSR1, nullptr, &usr1_now);
    sigset_t mask_now;
    ::pthread_sigmask(SIG_SETMASK, nullptr, &mask_now);
    EXPECT_EQ(pipe_now.sa_handler, SIG_IGN);
    EXPECT_NE(usr1_now.sa_handler, SIG_DFL);
    EXPECT_TRUE(sigismember(&mask_now, SIGUSR2));
    EXPECT_EQ(std::filesystem::current_path(), "/tmp");
    // And the handler still runs when the signal comes (under a sanitizer that keeps its
    // own table of handlers, a child's reset could disarm it while the query looked fine).
    ::raise(SIGUSR1);
    EXPECT_EQ(usr1_seen, 1);

    ::close(leaky);
    ::signal(SIGPIPE, SIG_DFL);
    ::signal(SIGUSR1, SIG_DFL);
    ::pthread_sigmask(SIG_UNBLOCK, &block, nullptr);
    EXPECT_EQ(result.end, cs::ChildEnd::exited);
    EXPECT_EQ(result.value, 0);
    // The whole report is compared, so one extra descriptor or signal fails the test. Nothing
    // after "fds=", "nondefault=" and "blocked=" means none were found, and the cwd is "/"
    // although the starter sits in /tmp.
    EXPECT_EQ(slurp(out),
              "argc=4\nargv[0]=/some/name\nargv[1]=--event\nargv[2]=-m\n"
              "argv[3]=text with  spaces; $(not run)\nfds=\ncwd=/\nnondefault=\nblocked=\nend\n");
}

TEST(CsChild, KeptBlockedSignalsReachTheProgram) {
    const std::string out = "/tmp/probe_mask.out";
    // A blocked mask survives fork and exec, so with keep_blocked_signals set these two signals
    // must still be blocked in the program. The old mask is put back right after the run, before a
    // failing assertion can leave the test.
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &block, &old);
    cs::ChildSpec spec;
    spec.path = probe();
    spec.env = std::vector<std::string>{"MOX_PROBE_OUT=" + out};
    spec.keep_blocked_signals = true;
    auto result = cs::run_child(spec, 10s);
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    EXPECT_EQ(result.end, cs::ChildEnd::exited);
    const std::string text = slurp(out);
    // The leading newline ties the key to the start of a line. The slice ends just before the next
    // newline, which gives "\nblocked=2,15" for SIGINT and SIGTERM on Linux.
    const size_t at = text.find("\nblocked=");
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_EQ(text.substr(at, text.find('\n', at + 1) - at),
              "\nblocked=" + std::to_string(SIGINT) + "," + std::to_string(SIGTERM))
        << text;
}

TEST(CsChild, EndsAreMappedToResults) {
    struct Case {
        const char* name;
        cs::ChildSpec spec;
        std::optional<std::chrono::milliseconds> timeout;
        cs::ChildEnd end;
        // What this number means depends on the end: the exit status, the signal that ended the
        // child, or the errno of a start that failed. A time-out reports SIGKILL.
        int value;
    };
    // Adds the probe's output path to whatever environment a row passes, so that a row need only
    // name what is special to it.
    auto with = [](std::string path, std::vector<std::string> argv,
                   std::vector<std::string> env = {}) {
        cs::ChildSpec spec;
        spec.path = std::move(path);
        spec.argv = std::move(argv);
        env.push_back("MOX_PROBE_OUT=/tmp/probe_ends.out");
        spec.env = env;
        return spec;
    };
    Case cases[] = {
        {"exit status", with(probe(), {}, {"MOX_PROBE_EXIT=7"}), std::nullopt, cs::ChildEnd::exited,
         7},
        {"killed by a signal", with("/bin/sh", {"sh", "-c", "kill -TERM $$"}), std::nullopt,
         cs::ChildEnd::signalled, SIGTERM},
        {"time-out", with(probe(), {}, {"MOX_PROBE_EXIT=sleep"}), 200ms, cs::ChildEnd::timed_out,
         SIGKILL},
        {"ends within time-out", with(probe(), {}), 10s, cs::ChildEnd::exited, 0},
        {"no such program", with("/nonexistent/prog", {}), std::nullopt, cs::ChildEnd::not_started,
         ENOENT},
        {"not executable", with("/tmp/cs_not_executable", {}), std::nullopt,
         cs::ChildEnd::not_started, EACCES},
    };
    // The file is created without execute bits, so its exec fails with EACCES, for root as well,
    // where a missing file gives ENOENT. The temporary stream closes the file at the end of this
    // statement, before the loop tries to run it.
    std::ofstream("/tmp/cs_not_executable") << "data\n";
    for (const auto& c : cases) {
        auto result = cs::run_child(c.spec, c.timeout);
        EXPECT_EQ(result.end, c.end) << c.name;
        EXPECT_EQ(result.value, c.value) << c.name;
    }
}

TEST(CsChild, StdioIsPlacedAndTimeOutKillsTheWholeGroup) {
    int pipefd[2];
    // Close-on-exec keeps both original ends out of the program; it gets the write end only as its
    // standard output, through stdio[1] below.
    ASSERT_EQ(::pipe2(pipefd, O_CLOEXEC), 0);
    cs::ChildSpec spec;
    spec.path = "/bin/sh";
    // The grandchild reports its pid, then both would sleep far past the time-out.
    spec.argv = {"sh", "-c", "sleep 300 & echo $!; wait"};
    spec.stdio[1] = pipefd[1];
    spec.own_process_group = true;
    auto child = cs::Child::start(spec);
    ASSERT_TRUE(child);
    ::close(pipefd[1]);
    // Read byte by byte up to the newline, because the background sleep keeps the pipe open and no
    // end of file would come. The starter's own write end is closed first, so a shell that fails
    // before printing does end the loop.
    std::string text;
    char c;
    while (::read(pipefd[0], &c, 1) == 1 && c != '\n') text += c;
    pid_t grandchild = std::atoi(text.c_str());
    // atoi gives 0 for empty or non-numeric text, and 0 passed to waitpid or kill below would mean
    // the test's own process group.
    ASSERT_GT(grandchild, 0);
    auto result = child->wait(300ms);
    EXPECT_EQ(result.end, cs::ChildEnd::timed_out);
    // The grandchild was killed too (it is this test's to reap: the sandbox makes the test
    // process the reaper of orphans).
    int status = 0;
    // Holds 0 while the grandchild still runs, its pid once it is reaped here, and -1 when it is
    // not this process's child.
    pid_t got = -1;
    // The wait above answered for the shell only. The grandchild passes to a new parent and ends
    // in its own time, so it is looked for repeatedly, for 10 s at most.
    for (auto deadline = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < deadline;) {
        got = ::waitpid(grandchild, &status, WNOHANG);
        if (got != 0) break;
        std::this_thread::sleep_for(10ms);
    }
    if (got == grandchild) {
        EXPECT_TRUE(WIFSIGNALED(status));
    } else {
        EXPECT_EQ(::kill(grandchild, 0), -1);  // not ours to reap, but gone
    }
    ::close(pipefd[0]);
}

TEST(CsChild, OwnerKillsChildItStillOwns) {
    // Declared outside the block so the process can still be looked up after its owner is
    // destroyed.
    pid_t pid;
    {
        cs::ChildSpec spec;
        spec.path = "/bin/sleep";
        spec.argv = {"sleep", "300"};
        auto child = cs::Child::start(spec);
        ASSERT_TRUE(child);
        pid = child->pid();
        EXPECT_FALSE(child->poll().has_value());
    }
    // ESRCH needs the child reaped as well as killed, since a zombie still answers signal 0 with
    // success. So the owner's destructor has to send the kill and also wait for the end.
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

// A core is written to the dumping process's working directory only when the kernel's
// pattern is a plain relative name; a piped or absolute pattern sends it elsewhere.
bool cores_land_in_cwd() {
    // For example "core.%p" counts as landing in the cwd, while "|/bin/handler" and
    // "/var/cores/%p" do not. A pattern that cannot be read gives an empty string and counts as
    // no, which skips the test.
    std::string pattern = slurp("/proc/sys/kernel/core_pattern");
    return !pattern.empty() && pattern[0] != '|' && pattern.find('/') == std::string::npos;
}

TEST(CsChild, SignalEndSaysWhetherACoreWasWritten) {
    if (!cores_land_in_cwd()) GTEST_SKIP() << "core files are not written to the cwd here";
    // Leftovers of an earlier run would satisfy the check at the end, that the directory is not
    // empty.
    std::filesystem::remove_all("/tmp/cs_core");
    std::filesystem::create_directories("/tmp/cs_core");
    // The limit is set by the shell on itself, so the test process keeps its own. The commands are
    // joined by "&&": a refused cd or ulimit ends the shell without the abort, and the row fails
    // on its end.
    struct Case {
        const char* limit;
        bool core;
    } cases[] = {{"unlimited", true}, {"0", false}};
    for (const auto& c : cases) {
        cs::ChildSpec spec;
        spec.path = "/bin/sh";
        // The private /tmp of the test, never the child's default cwd "/".
        spec.argv = {"sh", "-c",
                     std::string("cd /tmp/cs_core && ulimit -c ") + c.limit + " && kill -ABRT $$"};
        auto result = cs::run_child(spec, 20s);
        EXPECT_EQ(result.end, cs::ChildEnd::signalled) << c.limit;
        EXPECT_EQ(result.value, SIGABRT) << c.limit;
        EXPECT_EQ(result.core_dumped, c.core) << c.limit;
    }
    EXPECT_FALSE(std::filesystem::is_empty("/tmp/cs_core"));
}

TEST(CsChild, StopIsReportedOnlyWhenAskedAndTheChildStaysOwned) {
    cs::ChildSpec spec;
    spec.path = "/bin/sh";
    spec.argv = {"sh", "-c", "kill -STOP $$; exit 3"};
    auto child = cs::Child::start(spec);
    ASSERT_TRUE(child);
    std::optional<cs::ChildResult> seen;
    // The stop comes some time after the start, so it is polled for. The loop leaves at the first
    // report or after 10 s, and the assertion below tells the two apart.
    for (auto deadline = std::chrono::steady_clock::now() + 10s;
         !seen && std::chrono::steady_clock::now() < deadline;) {
        seen = child->poll(true);
        if (!seen) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->end, cs::ChildEnd::stopped);
    EXPECT_EQ(seen->value, SIGSTOP);
    // A stop gives up nothing: the object still owns the process and must later wait for it or
    // kill it.
    ASSERT_TRUE(child->running());
    // Other callers never see a stop as an end.
    EXPECT_FALSE(child->poll().has_value());
    // One stop is reported once. It was taken by the poll in the loop above, so asking again finds
    // nothing new although the child is still stopped.
    EXPECT_FALSE(child->poll(true).has_value());
    // The shell resumes after its own kill and goes on to "exit 3", which shows that reporting the
    // stop did not use up the final status.
    ASSERT_TRUE(child->kill(SIGCONT));
    auto result = child->wait(20s);
    EXPECT_EQ(result.end, cs::ChildEnd::exited);
    EXPECT_EQ(result.value, 3);
}

}  // namespace

TEST(CsChild, PriorityIncrementAppliesToTheChildAndExecFailureIsToldApart) {
    const std::string out = "/tmp/probe_nice.out";
    cs::ChildSpec spec;
    spec.path = "/bin/sh";
    // Field 19 of a process's stat line is its nice value. /proc/self is cut itself, which
    // inherits the value from the shell, and its name has no space that would shift the fields.
    spec.argv = {"sh", "-c", "cut -d' ' -f19 /proc/self/stat > " + out};
    spec.nice_increment = 7;
    auto result = cs::run_child(spec, 10s);
    ASSERT_TRUE(result.ok());
    // nice(0) changes nothing and returns the test's own value, so the increment is checked
    // relative to it: 0 gives "7". The sum holds while the test itself runs at 12 or below,
    // because the kernel caps the value at 19.
    EXPECT_EQ(slurp(out), std::to_string(::nice(0) + 7) + "\n");

    int err = 0;
    bool exec_failed = false;
    // The spec is reused with only the path changed, so the shell's arguments and the increment
    // stay in force for both starts below.
    spec.path = "/nonexistent/program";
    EXPECT_FALSE(cs::Child::start(spec, &err, &exec_failed));
    EXPECT_TRUE(exec_failed);
    EXPECT_EQ(err, ENOENT);
    spec.path = "/bin/true";
    // exec_failed is still true from the start before, so the check after this one also shows that
    // a successful start clears it.
    auto child = cs::Child::start(spec, &err, &exec_failed);
    ASSERT_TRUE(child);
    EXPECT_FALSE(exec_failed);
    EXPECT_TRUE(child->wait(10s).ok());
}

// While a start blocks the starting thread's signals, a child's end raises a SIGCHLD that
// the kernel hands to another thread; without a handler it is dropped, but the thread's
// call is woken first, and these calls then fail with EINTR. The ends come inside the
// start's window: every second start is of a program that cannot be loaded, whose child
// ends before the start returns; the others end while later starts run.
TEST(CsChild, StartsLeaveOtherThreadsBlockingCallsUninterrupted) {
    // A new System V semaphore is 0 on Linux, so taking 1 from it blocks until the time-out.
    const int sem = semget(IPC_PRIVATE, 1, 0600);
    ASSERT_GE(sem, 0);
    int pair[2], pipe_fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
    // Microseconds here, nanoseconds in the timespec below: both are 100 ms. The slice bounds how
    // long a worker takes to notice the stop flag.
    const timeval slice{0, 100000};
    ASSERT_EQ(setsockopt(pair[0], SOL_SOCKET, SO_RCVTIMEO, &slice, sizeof slice), 0);
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    epoll_event in{EPOLLIN, {}};
    ASSERT_EQ(epoll_ctl(ep, EPOLL_CTL_ADD, pipe_fds[0], &in), 0);
    const timespec wait{0, 100'000'000};
    struct Case {
        const char* name;
        std::function<int()> call;
    };
    // No call here ever gets what it waits for: nobody raises the semaphore, writes to the socket
    // or the pipe, or sends SIGUSR2. Each therefore runs into its time-out, which is not counted;
    // only EINTR is.
    const Case cases[] = {
        {"semtimedop",
         [&] {
             sembuf take{0, -1, 0};
             return semtimedop(sem, &take, 1, &wait);
         }},
        {"recv with SO_RCVTIMEO",
         [&] {
             char c;
             return static_cast<int>(recv(pair[0], &c, 1, 0));
         }},
        {"epoll_wait",
         [&] {
             epoll_event e;
             return epoll_wait(ep, &e, 1, 100);
         }},
        {"sigtimedwait",
         [&] {
             sigset_t set;
             sigemptyset(&set);
             sigaddset(&set, SIGUSR2);
             return sigtimedwait(&set, nullptr, &wait);
         }},
    };
    std::atomic<bool> stop{false};
    // One counter for each call, so that a failure names the call that was interrupted.
    std::atomic<int> interrupted[std::size(cases)] = {};
    std::vector<std::thread> workers;
    // The index is captured by value because it changes while the threads run. All else is
    // captured by reference, so the workers must be joined before these locals go.
    for (std::size_t i = 0; i < std::size(cases); ++i)
        workers.emplace_back([&, i] {
            while (!stop)
                if (cases[i].call() < 0 && errno == EINTR) ++interrupted[i];
        });
    // Lets the workers reach their blocking calls; the first starts would otherwise run with
    // nothing there to interrupt.
    std::this_thread::sleep_for(50ms);
    // The owners are kept until all starts are done. Dropping one at once would kill and reap its
    // child, and the child's end would then not fall into a later start.
    std::vector<cs::Child> started;
    for (int n = 0; n < 200; ++n) {
        cs::ChildSpec spec;
        spec.path = n % 2 == 0 ? "/nonexistent/program" : "/bin/true";
        if (auto child = cs::Child::start(spec)) started.push_back(std::move(*child));
    }
    for (auto& child : started) EXPECT_TRUE(child.wait(10s).ok());
    stop = true;
    for (auto& w : workers) w.join();
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(interrupted[i].load(), 0) << cases[i].name;
    // A System V semaphore outlives the process that made it, so it has to be removed explicitly.
    semctl(sem, 0, IPC_RMID);
    for (int fd : {pair[0], pair[1], pipe_fds[0], pipe_fds[1], ep}) close(fd);
}

// A raise of the priority that the system refuses is reported, and the program still runs.
TEST(CsChild, RefusedPriorityChangeIsReportedAndTheProgramStillRuns) {
    // Without CAP_SYS_NICE, in a helper process so the test itself keeps its rights.
    pid_t helper = fork();
    ASSERT_GE(helper, 0);
    // The helper leaves by _exit on every path below, so it never returns into the test runner it
    // was forked from. Its exit code is its whole report: 10 and 11 mean the capability could not
    // be dropped, 12 that nothing was started.
    if (helper == 0) {
        __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2]{};
        if (syscall(SYS_capget, &hdr, data) != 0) _exit(10);
        // Version 3 of this interface spreads the capability bits over two 32-bit words, and
        // CAP_SYS_NICE is bit 23, so it is in the first. It leaves the permitted set too, so that
        // it cannot be made effective again.
        data[0].effective &= ~(1u << CAP_SYS_NICE);
        data[0].permitted &= ~(1u << CAP_SYS_NICE);
        if (syscall(SYS_capset, &hdr, data) != 0) _exit(11);
        cs::ChildSpec spec;
        spec.path = "/bin/true";
        spec.argv = {"true"};
        // A negative increment asks for a higher priority, which is what takes the dropped
        // capability; a positive one would be granted to anybody.
        spec.nice_increment = -5;
        int err = 0, nice_err = 0;
        bool exec_failed = false;
        auto child = cs::Child::start(spec, &err, &exec_failed, &nice_err);
        if (!child) _exit(12);
        // The refusal has two usual codes, EACCES from setpriority and EPERM from nice, and either
        // is accepted. An nice_err still at 0 means no refusal was reported.
        if (nice_err != EACCES && nice_err != EPERM) _exit(13);
        _exit(child->wait(10s).ok() ? 0 : 14);
    }
    int status = 0;
    ASSERT_EQ(waitpid(helper, &status, 0), helper);
    // The exit status below has a meaning only for a normal exit, so a helper killed by a signal
    // has to fail here.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);  // 13: no refusal reported, 14: the program failed
}

TEST(CsChild, PollForReturnsAtTheEndAndNeverKills) {
    cs::ChildSpec spec;
    spec.path = "/bin/sleep";
    spec.argv = {"sleep", "0.2"};
    auto child = cs::Child::start(spec);
    ASSERT_TRUE(child);
    EXPECT_FALSE(child->poll_for(10ms));  // still running, and left running
    const auto t0 = std::chrono::steady_clock::now();
    std::optional<cs::ChildResult> done;
    // An empty result means the limit passed with the child still running, so the call is simply
    // repeated until it brings the end.
    while (!(done = child->poll_for(5s))) {
    }
    EXPECT_TRUE(done->ok());
    // 4 s lies between the two outcomes: the sleep ends after 0.2 s, while a call that sat out its
    // whole limit would need 5 s.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);  // woken by the end, not the wait
}

TEST(CsChild, StopProcessSignalsFirstThenKillsAChildThatHoldsOn) {
    struct Case {
        const char* name;
        const char* script;  // says "ready" once its traps are set
        int first_signal;
        // The 20 s are only an upper bound that no row should use up. The 1500 ms of the row that
        // ignores SIGTERM are waited in full.
        std::chrono::milliseconds grace;
        cs::StopEnd end;
        // The last signal actually sent, 0 when the child had already ended and none was.
        int last_signal;
        cs::ChildEnd child_end;
        int value;
    };
    // "exec" lets the sleep take over the shell's pid, so the signal reaches the sleep itself. The
    // loops sleep only 0.1 s a round because a shell runs its trap after the current foreground
    // command has ended.
    const Case cases[] = {
        {"ends at the first signal", "echo ready; exec sleep 60", SIGTERM, 20s, cs::StopEnd::ended,
         SIGTERM, cs::ChildEnd::signalled, SIGTERM},
        {"handles the first signal its own way",
         "trap 'exit 5' HUP; echo ready; while :; do sleep 0.1; done", SIGHUP, 20s,
         cs::StopEnd::ended, SIGHUP, cs::ChildEnd::exited, 5},
        {"ignores the first signal", "trap '' TERM; echo ready; while :; do sleep 0.1; done",
         SIGTERM, 1500ms, cs::StopEnd::ended, SIGKILL, cs::ChildEnd::signalled, SIGKILL},
        {"had ended already", "echo ready", SIGTERM, 20s, cs::StopEnd::already_ended, 0,
         cs::ChildEnd::exited, 0},
    };
    for (const auto& c : cases) {
        int out[2];
        ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
        cs::ChildSpec spec;
        spec.path = "/bin/sh";
        spec.argv = {"sh", "-c", c.script};
        spec.own_process_group = true;  // no orphaned sleep outlives a kill
        spec.stdio[1] = out[1];
        auto child = cs::Child::start(spec);
        ::close(out[1]);
        ASSERT_TRUE(child) << c.name;
        // Waiting for the line makes sure the traps are set. A signal sent earlier would meet the
        // default action and end the shell with a different result than the row expects.
        std::string said;
        char ch;
        while (::read(out[0], &ch, 1) == 1 && ch != '\n') said += ch;
        ::close(out[0]);
        ASSERT_EQ(said, "ready") << c.name;
        if (c.end == cs::StopEnd::already_ended) {
            // Ended, not yet reaped: the pidfd turns readable.
            int pidfd = cs::open_pidfd(child->pid());
            ASSERT_GE(pidfd, 0);
            pollfd pfd{pidfd, POLLIN, 0};
            // Polling a pidfd does not reap, so the exit status is still there for stop_process to
            // collect. The printed line alone proves nothing about the end, as the shell may still
            // be running just after it.
            ASSERT_EQ(::poll(&pfd, 1, 20000), 1) << c.name;
            ::close(pidfd);
        }
        const auto t0 = std::chrono::steady_clock::now();
        cs::StopResult stop = cs::stop_process(*child, c.first_signal, c.grace);
        const auto took = std::chrono::steady_clock::now() - t0;
        EXPECT_EQ(stop.end, c.end) << c.name;
        EXPECT_EQ(stop.signal, c.last_signal) << c.name;
        EXPECT_EQ(stop.result.end, c.child_end) << c.name;
        EXPECT_EQ(stop.result.value, c.value) << c.name;
        // Whichever way the stop went, the end has been collected and nothing is left for the
        // owner to kill or reap.
        EXPECT_FALSE(child->running()) << c.name;
        // The kill comes only after the whole grace of the first signal.
        if (c.last_signal == SIGKILL) {
            EXPECT_GE(took, c.grace) << c.name;
        }
    }
}

TEST(CsChild, WaitPidReapsAHandedOverChildOrSaysItStillRuns) {
    struct Case {
        const char* name;
        const char* script;
        std::chrono::milliseconds limit;
        // When this is false, the end and value of the row are fillers that are never compared.
        bool ends;
        cs::ChildEnd end;
        int value;
    };
    const Case cases[] = {
        {"exit status", "exit 3", 20s, true, cs::ChildEnd::exited, 3},
        {"killed by a signal", "kill -TERM $$", 20s, true, cs::ChildEnd::signalled, SIGTERM},
        {"still running at the limit", "exec sleep 60", 200ms, false, cs::ChildEnd::exited, 0},
    };
    for (const auto& c : cases) {
        cs::ChildSpec spec;
        spec.path = "/bin/sh";
        spec.argv = {"sh", "-c", c.script};
        auto child = cs::Child::start(spec);
        ASSERT_TRUE(child) << c.name;
        // From here on the owner object neither kills nor reaps the process, so each path below
        // has to collect it by pid.
        const pid_t pid = child->detach();
        const auto t0 = std::chrono::steady_clock::now();
        auto done = cs::wait_pid(pid, c.limit);
        // Stops the test on a mismatch, because the result is dereferenced below.
        ASSERT_EQ(done.has_value(), c.ends) << c.name;
        if (c.ends) {
            EXPECT_EQ(done->end, c.end) << c.name;
            EXPECT_EQ(done->value, c.value) << c.name;
            // Woken by the end, not by the limit.
            EXPECT_LT(std::chrono::steady_clock::now() - t0, c.limit / 2) << c.name;
            // Without a limit, the same end.
            auto other = cs::Child::start(spec);
            ASSERT_TRUE(other) << c.name;
            const pid_t other_pid = other->detach();
            // Without a limit there is no "still running" answer, so this form returns a plain
            // result and not an optional.
            const cs::ChildResult whole = cs::wait_pid(other_pid);
            EXPECT_EQ(whole.end, c.end) << c.name;
            EXPECT_EQ(whole.value, c.value) << c.name;
            // The end was collected by the call before, and a pid can be reaped only once.
            EXPECT_EQ(cs::wait_pid(other_pid).value, ECHILD) << c.name;
        } else {
            ::kill(pid, SIGKILL);
            ASSERT_TRUE(cs::wait_pid(pid, 20s)) << c.name;
        }
        // Reaped: the pid is no longer this process's child.
        auto again = cs::wait_pid(pid, 0ms);
        ASSERT_TRUE(again) << c.name;
        EXPECT_EQ(again->end, cs::ChildEnd::wait_failed) << c.name;
        EXPECT_EQ(again->value, ECHILD) << c.name;
    }
}

namespace {

// A shell running `script`, handed over to the caller; -1 when it could not start.
pid_t detached_sh(const char* script) {
    cs::ChildSpec spec;
    spec.path = "/bin/sh";
    spec.argv = {"sh", "-c", script};
    auto child = cs::Child::start(spec);
    // The pid has to be released before the local owner goes out of scope, which would kill the
    // shell. The caller then has to reap it.
    return child ? child->detach() : -1;
}

TEST(CsChild, ReaperTakesEndedHandedOverChildrenOnlyAndKeepsErrno) {
    struct Case {
        const char* script;
        bool ends;
    };
    // The shell that keeps running must stay last: the end of the test picks it with pids.back().
    const Case cases[] = {
        {"exit 0", true},
        {"exit 7", true},
        {"kill -TERM $$", true},
        {"exec sleep 60", false},
    };
    std::vector<pid_t> pids;
    for (const auto& c : cases) {
        pids.push_back(detached_sh(c.script));
        ASSERT_GT(pids.back(), 0) << c.script;
    }
    // Tells a child taken by the reaper from one merely ended: this look would itself reap an
    // ended child and return its real end. That is why the loop below asks with signal 0 and
    // leaves this check for afterwards.
    auto gone = [](pid_t pid) {
        auto look = cs::wait_pid(pid, 0ms);
        return look && look->end == cs::ChildEnd::wait_failed && look->value == ECHILD;
    };
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    for (;;) {
        // A marker set anew before each call. The last reaping call may well fail with ECHILD or
        // find nothing, and the caller's errno must not show it.
        errno = ENOTTY;
        cs::reap_ended_children();
        EXPECT_EQ(errno, ENOTTY);
        // A zombie still answers signal 0, so this stays true only when each child that should end
        // has been reaped, not merely ended.
        bool all = true;
        for (size_t i = 0; i < pids.size(); ++i) {
            if (cases[i].ends && ::kill(pids[i], 0) == 0) {
                // Still there (running or a zombie not yet taken): look again.
                all = false;
            }
        }
        if (all || std::chrono::steady_clock::now() > deadline) break;
        std::this_thread::sleep_for(10ms);
    }
    for (size_t i = 0; i < pids.size(); ++i) {
        if (cases[i].ends) {
            EXPECT_TRUE(gone(pids[i])) << cases[i].script;
        }
    }
    // The running child was left alone and is still this process's to wait for.
    const pid_t running = pids.back();
    ASSERT_EQ(::kill(running, 0), 0);
    // Empty means "still running". Had the reaper taken the child, this would be a failed wait
    // with ECHILD instead.
    EXPECT_FALSE(cs::wait_pid(running, 0ms));
    ::kill(running, SIGKILL);
    auto end = cs::wait_pid(running, 20s);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->end, cs::ChildEnd::signalled);
}

}  // namespace

// A started shell that prints one line (a pid, or "ready") once its traps are set.
struct Started {
    // Empty when the shell could not be started; the line is then empty too.
    std::optional<cs::Child> child;
    std::string line;
};

Started start_printing(const char* script) {
    int out[2];
    // Not an ASSERT, because those return without a value and cannot stand in a function that
    // returns one.
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    cs::ChildSpec spec;
    spec.path = "/bin/sh";
    spec.argv = {"sh", "-c", script};
    spec.own_process_group = true;  // the test's cleanup reaches every process it left
    spec.stdio[1] = out[1];
    Started s{cs::Child::start(spec), {}};
    ::close(out[1]);
    // Blocks until the script has printed its line, so the caller gets a process whose traps are
    // in place.
    char ch;
    while (::read(out[0], &ch, 1) == 1 && ch != '\n') s.line += ch;
    ::close(out[0]);
    return s;
}

std::string event_line(const cs::StopReport& r) {
    // Indexed by the number of the event, so the order must match that of cs::StopEvent, and a new
    // event needs its entry here.
    static const char* const names[] = {"already", "before", "sent",    "failed",
                                        "running", "ended",  "lookerr", "passed"};
    std::string line = names[static_cast<int>(r.event)];
    line += ' ' + std::to_string(r.signal);
    // Only these two events print their look number. KILL seen to work at the first look gives
    // "ended 9 look 1".
    if (r.event == cs::StopEvent::still_running || r.event == cs::StopEvent::ended)
        line += " look " + std::to_string(r.look);
    if (r.error != 0) line += " errno " + std::to_string(r.error);
    return line;
}

TEST(CsChild, StopLadderSignalsStepByStepAndTellsTheHookEveryStep) {
    // How the ladder gets at its target: through the owning object, by pid with a wait that reaps,
    // or by pid only watching whether it still exists.
    enum class Form { child, reap, exists };
    struct Case {
        const char* name;
        Form form;
        const char* script;  // prints "ready", or the pid the ladder is to stop
        std::vector<cs::StopStep> steps;
        bool look_before;
        cs::StopEnd end;
        int last_signal;
        std::vector<std::string> events;
        // A lower bound for the whole stop, which shows that the intervals between looks were
        // really waited.
        std::chrono::milliseconds at_least;
    };
    const char* ignore_term = "trap '' TERM; echo ready; while :; do sleep 0.1; done";
    // A process that is not the caller's child: the shell that started it has gone.
    const char* orphan = "sh -c 'trap \"\" TERM; echo $$; while :; do sleep 0.1; done' &";
    // A grandchild whose parent still waits for it: no wait of the caller can see it.
    const char* grandchild = "sleep 30 & echo $!; wait";
    // Each step is a signal, a number of looks and the interval before each look. An ignored
    // SIGTERM thus takes 3 x 100 ms before SIGKILL goes out, which is the 300 ms in the rows
    // below.
    const std::vector<cs::StopStep> term_then_kill = {{SIGTERM, 3, 100ms}, {SIGKILL, 3, 100ms}};
    const Case cases[] = {
        {"owned child ignoring TERM gets KILL after the wait",
         Form::child,
         ignore_term,
         term_then_kill,
         true,
         cs::StopEnd::ended,
         SIGKILL,
         {"before 15", "sent 15", "running 15 look 1", "running 15 look 2", "running 15 look 3",
          "passed 15", "before 9", "sent 9", "ended 9 look 1"},
         300ms},
        {"reaped by pid, ends on TERM",
         Form::reap,
         "echo ready; exec sleep 30",
         term_then_kill,
         true,
         cs::StopEnd::ended,
         SIGTERM,
         {"before 15", "sent 15", "ended 15 look 1"},
         0ms},
        {"not a child, ignoring TERM: seen gone after KILL",
         Form::exists,
         orphan,
         term_then_kill,
         true,
         cs::StopEnd::ended,
         SIGKILL,
         {"before 15", "sent 15", "running 15 look 1", "running 15 look 2", "running 15 look 3",
          "passed 15", "before 9", "sent 9", "ended 9 look 1"},
         300ms},
        {"had ended before the first step",
         Form::reap,
         "echo ready",
         term_then_kill,
         true,
         cs::StopEnd::already_ended,
         0,
         {"already 15"},
         0ms},
        {"a look that cannot wait ends the ladder after its interval",
         Form::reap,
         grandchild,
         term_then_kill,
         false,
         cs::StopEnd::wait_failed,
         SIGTERM,
         {"before 15", "sent 15", "lookerr 15 errno " + std::to_string(ECHILD)},
         100ms},
    };
    for (const auto& c : cases) {
        Started s = start_printing(c.script);
        ASSERT_TRUE(s.child) << c.name;
        // A line of "ready" means the shell itself is the target; otherwise the line is the pid of
        // the process behind it. An owned child never has its line parsed.
        const pid_t pid =
            c.form == Form::child || s.line == "ready" ? s.child->pid() : std::stoi(s.line);
        // The end has to come before the ladder's first look. Otherwise SIGTERM might still be
        // sent and the events would start with "before 15".
        if (c.end == cs::StopEnd::already_ended) {
            int pidfd = cs::open_pidfd(pid);
            ASSERT_GE(pidfd, 0);
            pollfd pfd{pidfd, POLLIN, 0};
            ASSERT_EQ(::poll(&pfd, 1, 20000), 1) << c.name;
            ::close(pidfd);
        }
        if (c.form == Form::exists) s.child->wait();  // the orphan's parent has ended
        std::vector<std::string> events;
        // Collects each report in order as text, and returns false only for a signal that could
        // not be sent, which no row expects.
        auto hook = [&events](const cs::StopReport& r) {
            events.push_back(event_line(r));
            return r.event != cs::StopEvent::signal_failed;
        };
        const auto t0 = std::chrono::steady_clock::now();
        cs::StopResult stop;
        if (c.form == Form::child) {
            stop = cs::stop_child(*s.child, c.steps, hook, c.look_before);
        } else {
            cs::PidStop ps;
            ps.pid = pid;
            ps.watch = c.form == Form::exists ? cs::StopWatch::exists : cs::StopWatch::reap;
            ps.look_before_steps = c.look_before;
            // With this set, a look that fails still costs its interval: the grandchild's row ends
            // in ECHILD but must take at least 100 ms.
            ps.failed_look_waits = true;
            ps.steps = c.steps;
            // The shell is handed over only when it is the target itself, so that two owners never
            // wait for one pid. In the grandchild's row it stays owned and is cleaned up below.
            if (c.form == Form::reap && s.line == "ready") s.child->detach();
            stop = cs::stop_pid(ps, hook);
        }
        const auto took = std::chrono::steady_clock::now() - t0;
        EXPECT_EQ(stop.end, c.end) << c.name;
        EXPECT_EQ(stop.signal, c.last_signal) << c.name;
        EXPECT_EQ(events, c.events) << c.name;
        EXPECT_GE(took, c.at_least) << c.name;
        // Whatever is left (the waiting shell and its sleep) goes with its group.
        if (s.child && s.child->running()) {
            ::kill(-s.child->pid(), SIGKILL);
            s.child->wait();
        }
        // Collects orphans that were passed on to this process, so that no zombie of one row is
        // left for the next. It stops at 0, when the children left still run, and at -1, when
        // there are none.
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
    }
}
