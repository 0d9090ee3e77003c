// The ping engine with a scripted ping command (its answer per address read from a file)
// and with moxping itself on the sandbox's loopback: shared ping threads, per-module counts,
// the alternation of time-out and recovery events, a missing command and a stop during a
// ping that never ends.
#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "expng.h"
#include "fake_ping.h"
#include "moxipc.h"

namespace {

using namespace fakeping;

// Arguments in cmdline are separated by NUL, so reading up to the first one gives the command name
// alone. Entries of /proc that are not processes have no such file and yield an empty string. A
// sleep started by anything else visible here would match too.
bool sleeper_running() {
    for (auto& e : fs::directory_iterator("/proc")) {
        std::ifstream f(e.path() / "cmdline");
        std::string cmd;
        std::getline(f, cmd, '\0');
        if (cmd == "sleep") return true;
    }
    return false;
}

// Owns a one-semaphore set for the length of a test. A failed creation is recorded without
// stopping the test, so users check id() before handing it to the engine, where 0 means no event.
class Semaphore {
  public:
    Semaphore() { EXPECT_EQ(sem_priv_create(&id_, 1), 0); }
    ~Semaphore() { sem_priv_delete(id_); }
    int id() const { return id_; }
    // Takes every unit there is; how many.
    int take_all() const {
        int n = 0;
        while (sem_priv_check(id_, 0) == 0) ++n;
        return n;
    }

  private:
    int id_ = 0;
};

class Expng : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { install_tree(); }
    // The engine reads its command at the first registration after the last termination. Each test
    // must therefore end every module it registered, or the next one would run with the old
    // command.
    void SetUp() override {
        clear_answers();
        use_command("bin/fakeping");
    }

    // One registered module with its addresses. start() fills handles, and info() and stop() pass
    // the same array back, so they make sense only after a start.
    struct Module {
        int index;
        std::vector<std::string> addrs;
        std::vector<char*> handles = std::vector<char*>(16);

        int start(int event, int interval, int count) {
            std::vector<char*> a;
            // The engine takes plain char pointers; these point into addrs, which outlives the
            // call.
            for (auto& s : addrs) a.push_back(s.data());
            int n = static_cast<int>(a.size());
            return ExpngStartPing(0, index, event, &n, a.data(), interval, count, 1,
                                  handles.data());
        }
        // Queries all addresses in one call and returns entry i. A failed query is recorded as a
        // test failure, so polling with it before a start would fail the test.
        EXPNG_PING_INFO info(size_t i = 0) {
            EXPNG_PING_INFO out[16] = {};
            EXPECT_EQ(
                ExpngGetPingInfo(0, index, static_cast<int>(addrs.size()), handles.data(), out), 0);
            return out[i];
        }
        int stop() {
            return ExpngStopPing(0, index, static_cast<int>(addrs.size()), handles.data());
        }
    };
};

TEST_F(Expng, InterfaceErrors) {
    char* handle = nullptr;
    int num = 0;
    EXPNG_PING_INFO info{};
    EXPECT_EQ(ExpngStartPing(0, 1, 0, &num, nullptr, 1, 1, 1, &handle), 2) << "not initialised";
    EXPECT_EQ(ExpngTerminate(0, 1, 0), 2);
    EXPECT_EQ(ExpngInitialize(2, 1), 1);
    ASSERT_EQ(ExpngInitialize(0, 1), 0);
    EXPECT_EQ(ExpngInitialize(0, 1), 0) << "registered already";
    // The calls run while the array is being built, in the order written; the loop afterwards only
    // compares. Module 1 is registered at this point and module 9 never is.
    struct Case {
        const char* name;
        int got, want;
    } cases[] = {
        {"start id 2", ExpngStartPing(2, 1, 0, &num, nullptr, 1, 1, 1, &handle), 1},
        {"start no count", ExpngStartPing(0, 1, 0, nullptr, nullptr, 1, 1, 1, &handle), 1},
        {"start unregistered", ExpngStartPing(0, 9, 0, &num, nullptr, 1, 1, 1, &handle), 2},
        {"stop id 2", ExpngStopPing(2, 1, 1, &handle), 1},
        {"stop none", ExpngStopPing(0, 9, 0, &handle), 0},
        {"stop unregistered", ExpngStopPing(0, 9, 1, &handle), 2},
        {"info id 2", ExpngGetPingInfo(2, 1, 1, &handle, &info), 1},
        {"info unregistered", ExpngGetPingInfo(0, 9, 1, &handle, &info), 2},
        {"terminate id 2", ExpngTerminate(2, 1, 0), 1},
        {"terminate mode 2", ExpngTerminate(0, 1, 2), 1},
        {"terminate unregistered", ExpngTerminate(0, 9, 0), 2},
    };
    for (auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
    // Handles that are null or foreign are skipped and answered with zeros.
    char* bad[2] = {nullptr, reinterpret_cast<char*>(&info)};
    EXPNG_PING_INFO out[2];
    // A non-zero mark, so that the check below proves the entry was written and not merely left
    // alone.
    out[1].FailCount = 7;
    EXPECT_EQ(ExpngStopPing(0, 1, 2, bad), 0);
    EXPECT_EQ(ExpngGetPingInfo(0, 1, 2, bad, out), 0);
    EXPECT_EQ(out[1].FailCount, 0u);
    EXPECT_EQ(ExpngTerminate(0, 1, 0), 0);
    EXPECT_EQ(ExpngTerminate(0, 1, 0), 2) << "the last termination ends the engine";
}

TEST_F(Expng, TwoModulesShareOneThreadAndKeepTheirOwnCounts) {
    ASSERT_EQ(ExpngInitialize(0, 1), 0);
    ASSERT_EQ(ExpngInitialize(0, 2), 0);
    Module a{1, {"10.0.0.1"}}, b{2, {"10.0.0.1", "10.0.0.2"}};
    ASSERT_EQ(a.start(0, 1, 3), 0);
    // No answer file exists yet, so the scripted command exits with 1 and each ping fails.
    ASSERT_TRUE(wait_until([&] { return a.info().FailCount >= 5; })) << "no failed pings";
    ASSERT_EQ(b.start(0, 1, 10), 0);
    EXPECT_EQ(a.handles[0], b.handles[0]) << "one entry per address";
    EXPNG_PING_INFO ia = a.info(), ib = b.info();
    // With a count of 10 the module starts at 11. It does not inherit the failures already counted
    // for the first module on the same address.
    EXPECT_EQ(ib.FailCount, 11u) << "a new module starts above its own count";
    EXPECT_GE(ia.FailCount, 5u);
    EXPECT_STREQ(ia.IPAddr, "10.0.0.1");

    testing::internal::CaptureStdout();
    DebugPrint();
    std::string dump = testing::internal::GetCapturedStdout();
    // Three requests name only two distinct addresses, which gives two threads; the first address
    // carries both modules.
    EXPECT_NE(dump.find(" - ping thread count=2"), std::string::npos) << dump;
    EXPECT_NE(dump.find(" - WhoReqCount=2 "), std::string::npos) << dump;
    EXPECT_NE(dump.find("  - ID= NP-PPING "), std::string::npos) << dump;

    answer("10.0.0.1", "0");
    ASSERT_TRUE(wait_until([&] { return a.info().FailCount == 0 && b.info().FailCount == 0; }));
    EXPECT_NE(a.info().TickCount, 0);
    // One ping per cycle serves both modules.
    fs::remove("/tmp/fakeping.calls");
    ASSERT_TRUE(wait_until([] { return fs::exists("/tmp/fakeping.calls"); }));
    std::this_thread::sleep_for(2500ms);
    std::ifstream calls("/tmp/fakeping.calls");
    int for_first = 0;
    // The script records its arguments as one line, so an exact match counts the pings of this
    // address and leaves out those of 10.0.0.2.
    for (std::string line; std::getline(calls, line);) for_first += line == "-c 1 10.0.0.1";
    EXPECT_GE(for_first, 2);
    EXPECT_LE(for_first, 4);

    ASSERT_EQ(a.stop(), 0);
    EXPECT_EQ(a.info().IPAddr[0], '\0') << "a stopped address answers zeros";
    EXPECT_STREQ(b.info().IPAddr, "10.0.0.1") << "the other module still pings it";
    // Module 2 is still registered, so this does not end the engine; the next call does.
    EXPECT_EQ(ExpngTerminate(0, 1, 0), 0);
    EXPECT_EQ(ExpngTerminate(0, 2, 1), 0);
    EXPECT_EQ(ExpngInitialize(0, 3), 0) << "joins the threads the last call left";
    EXPECT_EQ(ExpngTerminate(0, 3, 0), 0);
}

TEST_F(Expng, EventsAlternateAfterAStart) {
    Semaphore ev;
    ASSERT_EQ(ExpngInitialize(0, 1), 0);
    Module m{1, {"10.0.0.3"}};
    answer("10.0.0.3", "1");
    // An id of 0 would be taken as no event, and the checks below would then count units that
    // nobody posts.
    ASSERT_NE(ev.id(), 0);
    ASSERT_EQ(m.start(ev.id(), 1, 2), 0);
    // The starting count is above the limit: the first failure is a time-out at once.
    ASSERT_TRUE(wait_until([&] { return m.info().FailCount >= 4; }));
    // With a count of 2 the module starts at 3, so the first failure makes 4 and posts the one
    // time-out. Taking all units also empties the semaphore for the next check.
    EXPECT_EQ(ev.take_all(), 1);
    ASSERT_TRUE(wait_until([&] { return m.info().FailCount >= 5; }));
    EXPECT_EQ(ev.take_all(), 0) << "no second time-out without a recovery";

    answer("10.0.0.3", "0");
    ASSERT_TRUE(wait_until([&] { return m.info().FailCount == 0; }));
    EXPECT_EQ(ev.take_all(), 1) << "recovery";
    answer("10.0.0.3", "1");
    ASSERT_TRUE(wait_until([&] { return m.info().FailCount == 1; }));
    // One failure against a count of 2 is not yet a time-out, so nothing may have been posted.
    EXPECT_EQ(ev.take_all(), 0) << "below the count";
    ASSERT_TRUE(wait_until([&] { return m.info().FailCount == 2; }));
    // Each try takes the units it finds, so this passes only if one look finds exactly one. The
    // polling allows for the event arriving slightly after the count is visible.
    EXPECT_TRUE(wait_until([&] { return ev.take_all() == 1; }, 1s)) << "time-out at the count";

    // A restart puts the flags back: the next reply is a recovery event again.
    ASSERT_EQ(m.start(ev.id(), 1, 2), 0);
    answer("10.0.0.3", "0");
    ASSERT_TRUE(wait_until([&] { return m.info().FailCount == 0; }));
    EXPECT_TRUE(wait_until([&] { return ev.take_all() == 1; }, 1s));
    EXPECT_EQ(ExpngTerminate(0, 1, 0), 0);
}

TEST_F(Expng, MissingCommandFailsEveryCycle) {
    use_command("bin/no-such-ping");
    ASSERT_EQ(ExpngInitialize(0, 1), 0);
    // A working ping would get a reply from this address, so the failures can come only from the
    // missing command.
    Module m{1, {"127.0.0.1"}};
    ASSERT_EQ(m.start(0, 1, 1), 0);
    // The count starts at 2 here, so reaching 4 takes two failed cycles and shows that the thread
    // goes on after the first.
    ASSERT_TRUE(wait_until([&] { return m.info().FailCount >= 4; }));
    EXPECT_EQ(m.info().TickCount, 0);
    EXPECT_EQ(ExpngTerminate(0, 1, 0), 0);
}

TEST_F(Expng, StopDuringALongPingLeavesNoProcess) {
    ASSERT_EQ(ExpngInitialize(0, 1), 0);
    Module m{1, {"10.0.0.4"}};
    // The script replaces itself with sleep 1000, so the engine's child is the very process that
    // sleeper_running() looks for.
    answer("10.0.0.4", "sleep");
    ASSERT_EQ(m.start(0, 1, 1), 0);
    ASSERT_TRUE(wait_until(sleeper_running)) << "the command did not start";
    auto before = std::chrono::steady_clock::now();
    ASSERT_EQ(m.stop(), 0);
    // The ping would last 1000 seconds, so a stop within two shows that it is cut short and not
    // waited for.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
    EXPECT_FALSE(sleeper_running());
    EXPECT_EQ(ExpngTerminate(0, 1, 0), 0);
}

TEST_F(Expng, MoxpingOnLoopback) {
    use_command("bin/moxping");
    ASSERT_EQ(ExpngInitialize(0, 1), 0);
    // Nothing routes 198.18.200.1 inside the sandbox.
    Module m{1, {"127.0.0.1", "::1", "198.18.200.1"}};
    ASSERT_EQ(m.start(0, 1, 2), 0);
    // The counts start at 3, above the limit. Waiting for a non-zero tick makes sure a first reply
    // has arrived before they are expected to be 0.
    ASSERT_TRUE(wait_until([&] { return m.info(0).TickCount != 0 && m.info(1).TickCount != 0; }));
    EXPECT_EQ(m.info(0).FailCount, 0u);
    EXPECT_EQ(m.info(1).FailCount, 0u);
    // From the start value of 3, one failed ping is enough to reach 4; the tick stays 0 because no
    // reply ever came.
    ASSERT_TRUE(wait_until([&] { return m.info(2).FailCount >= 4; }));
    EXPECT_EQ(m.info(2).TickCount, 0);
    EXPECT_EQ(ExpngTerminate(0, 1, 0), 0);
}

}  // namespace
