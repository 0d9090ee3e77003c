// Worker threads: asked to stop, joined by their owner, started with the stack asked for;
// sets of them joined as they end and stopped together; the background reapers of
// children nobody waits for; a call run against a deadline.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "cs_child.h"
#include "cs_reaper.h"
#include "cs_worker.h"
#include "testwait.h"

namespace {
using namespace std::chrono_literals;

TEST(CsWorker, StopRequestsAreSeenAndEveryStartedThreadIsJoined) {
    struct Seen {
        std::atomic<bool> began{false};
        std::atomic<bool> returned{false};
        std::atomic<bool> woke_by_stop{false};
        std::atomic<size_t> stack{0};
    };
    using Body = std::function<void(cs::Worker&, Seen&)>;
    struct Case {
        const char* name;
        cs::WorkerOptions options;
        Body body;
        bool stop_by_owner;  // the owner's end asks it to stop (else it ends by itself)
        int start_result;
        size_t min_stack;
    };
    const Body until_stopped = [](cs::Worker& w, Seen& s) {
        s.began = true;
        // An hour-long sleep ended by the request, not by the time.
        s.woke_by_stop = w.wait_stop(1h);
    };
    const Body read_stack = [](cs::Worker&, Seen& s) {
        s.began = true;
        pthread_attr_t attr;
        size_t size = 0;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            pthread_attr_getstacksize(&attr, &size);
            pthread_attr_destroy(&attr);
        }
        s.stack = size;
    };
    auto stack = [](std::size_t size) {
        cs::WorkerOptions options;
        options.stack_size = size;
        return options;
    };
    const Case cases[] = {
        {"stops when asked", {}, until_stopped, true, 0, 0},
        {"ends by itself", {}, read_stack, false, 0, 0},
        {"stack size as asked", stack(4 << 20), read_stack, false, 0, 4 << 20},
        {"refused stack size", stack(1), read_stack, false, EINVAL, 0},
    };
    for (const auto& c : cases) {
        Seen seen;
        {
            cs::Worker worker;
            Body body = c.body;
            ASSERT_EQ(worker.start(
                          [&seen, body](cs::Worker& w) {
                              body(w, seen);
                              seen.returned = true;
                          },
                          c.options),
                      c.start_result)
                << c.name;
            if (c.start_result != 0) {
                EXPECT_FALSE(worker.joinable()) << c.name;
                continue;
            }
            EXPECT_TRUE(worker.joinable()) << c.name;
            // One owner, one thread.
            EXPECT_EQ(worker.start([](cs::Worker&) {}), EINVAL) << c.name;
            ASSERT_TRUE(testwait::eventually([&] { return seen.began.load(); })) << c.name;
            if (c.stop_by_owner) {
                EXPECT_FALSE(worker.wait_stop(10ms)) << c.name;
                EXPECT_FALSE(seen.returned.load()) << c.name;
            } else {
                worker.join();
                EXPECT_FALSE(worker.joinable()) << c.name;
            }
        }  // the owner's end joins whatever still runs
        EXPECT_EQ(seen.returned.load(), c.start_result == 0) << c.name;
        EXPECT_EQ(seen.woke_by_stop.load(), c.stop_by_owner) << c.name;
        EXPECT_GE(seen.stack.load(), c.min_stack) << c.name;
    }
}

TEST(CsWorkerSet, EndedThreadsAreJoinedAtTheNextStartAndTheRestStoppedTogether) {
    std::atomic<int> returned{0};
    std::atomic<int> woke_by_stop{0};
    {
        cs::WorkerSet set;
        EXPECT_FALSE(set.running());
        // One that ends by itself, then two that wait for the set's end.
        ASSERT_EQ(set.start([&](cs::Worker&) { ++returned; }), 0);
        ASSERT_TRUE(testwait::eventually([&] { return returned.load() == 1; }));
        ASSERT_TRUE(testwait::eventually([&] { return !set.running(); }));
        for (int i = 0; i < 2; ++i) {
            ASSERT_EQ(set.start([&](cs::Worker& w) {
                if (w.wait_stop(1h)) ++woke_by_stop;
                ++returned;
            }),
                      0);
        }
        EXPECT_TRUE(set.running());
        set.join_ended();  // returns at once: the two still wait for the stop
        EXPECT_TRUE(set.running());
        cs::WorkerOptions refused;
        refused.stack_size = 1;
        EXPECT_EQ(set.start([&](cs::Worker&) { ++returned; }, refused), EINVAL);
        set.stop_and_join();
        EXPECT_EQ(woke_by_stop.load(), 2);
        EXPECT_EQ(returned.load(), 3);
        EXPECT_FALSE(set.running());
        // Still usable after a stop; its end joins the last one.
        ASSERT_EQ(set.start([&](cs::Worker& w) {
            w.wait_stop(1h);
            ++returned;
        }),
                  0);
    }
    EXPECT_EQ(returned.load(), 4);
}

// Bodies run on the thread that the last one left, when it asks for the same stack; what a
// body holds is let go when it returns, not when the thread ends.
TEST(CsWorkerSet, AKeptThreadTakesTheNextBodyUntilItsTimeIsUp) {
    static thread_local int bodies_here = 0;
    std::atomic<int> seen{-1};
    auto body = [&](cs::Worker&) { seen = ++bodies_here; };
    auto run = [&](cs::WorkerSet& set, const cs::WorkerOptions& options = {}) {
        seen = -1;
        EXPECT_EQ(set.start(body, options), 0);
        EXPECT_TRUE(testwait::eventually([&] { return seen.load() != -1 && !set.running(); }));
        return seen.load();
    };
    {
        cs::WorkerSet set(1h);
        EXPECT_EQ(run(set), 1);
        EXPECT_EQ(run(set), 2) << "the kept thread";
        cs::WorkerOptions other;
        other.stack_size = 1 << 20;
        EXPECT_EQ(run(set, other), 1) << "another stack size: a thread of its own";
        EXPECT_EQ(run(set), 3);
        set.end_idle();
        EXPECT_EQ(run(set), 1) << "ended while waiting";

        auto held = std::make_shared<int>(0);
        ASSERT_EQ(set.start([held](cs::Worker&) {}), 0);
        EXPECT_TRUE(testwait::eventually([&] { return held.use_count() == 1; }));
    }  // the kept threads wait an hour: the end of the set must not

    cs::WorkerSet brief(50ms);
    EXPECT_EQ(run(brief), 1);
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(run(brief), 1) << "the kept thread ended when its time was up";
}

}  // namespace

namespace {

// 'Z' for a zombie, '\0' once the process is gone.
char process_state(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t paren = text.rfind(')');
    return paren == std::string::npos || paren + 2 >= text.size() ? '\0' : text[paren + 2];
}

std::optional<cs::Child> sleeper(const char* seconds) {
    cs::ChildSpec spec;
    spec.path = "/bin/sleep";
    spec.argv = {"sleep", seconds};
    return cs::Child::start(spec);
}

TEST(CsReaper, EndedChildIsReapedAndRunningOneIsLeftAtTheStop) {
    std::optional<cs::Child> quick = sleeper("0.1");
    ASSERT_TRUE(quick);
    const pid_t quick_pid = quick->pid();
    ASSERT_EQ(cs::reap_in_background(std::move(*quick)), 0);
    EXPECT_TRUE(testwait::eventually([&] { return process_state(quick_pid) == '\0'; }, 10s))
        << "left as " << process_state(quick_pid);

    std::optional<cs::Child> slow = sleeper("60");
    ASSERT_TRUE(slow);
    const pid_t slow_pid = slow->pid();
    ASSERT_EQ(cs::reap_in_background(std::move(*slow)), 0);
    cs::stop_background_reapers();
    // The stop neither killed it nor waited for it.
    EXPECT_NE(process_state(slow_pid), '\0');
    EXPECT_NE(process_state(slow_pid), 'Z');
    ASSERT_EQ(kill(slow_pid, SIGKILL), 0);
    cs::wait_pid(slow_pid);
}

std::size_t thread_count() {
    const std::filesystem::directory_iterator tasks("/proc/self/task");
    return static_cast<std::size_t>(std::distance(begin(tasks), end(tasks)));
}

// A call that ends in time has ended wholly on return (what it held is released, its thread
// joined); one past its deadline is given up at the deadline, keeps its state to itself, and
// is gone once its call returns.
TEST(CsRunWithDeadline, EndedCallsAreJoinedAndLateOnesGivenUpAtTheDeadline) {
    const std::size_t before = thread_count();
    // Releasing what the call holds takes a while, as closing a descriptor or a library may.
    struct SlowRelease {
        explicit SlowRelease(std::atomic<int>* count) : released(count) {}
        SlowRelease(const SlowRelease&) = delete;
        SlowRelease& operator=(const SlowRelease&) = delete;
        std::atomic<int>* released;
        ~SlowRelease() {
            std::this_thread::sleep_for(20ms);
            ++*released;
        }
    };
    std::atomic<int> released{0};
    int value = 0;
    for (int i = 0; i < 5; ++i) {
        auto held = std::make_shared<SlowRelease>(&released);
        ASSERT_EQ(cs::run_with_deadline([&value, held = std::move(held)] { ++value; }, 10s),
                  cs::DeadlineEnd::done);
        ASSERT_EQ(released.load(), i + 1) << "call " << i;
    }
    EXPECT_EQ(value, 5);
    EXPECT_EQ(thread_count(), before);

    struct Gate {
        std::mutex m;
        std::condition_variable cv;
        bool open = false, finished = false;
    };
    auto gate = std::make_shared<Gate>();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(cs::run_with_deadline(
                  [gate] {
                      std::unique_lock<std::mutex> lock(gate->m);
                      gate->cv.wait(lock, [&] { return gate->open; });
                      gate->finished = true;
                  },
                  200ms),
              cs::DeadlineEnd::timed_out);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
    EXPECT_EQ(thread_count(), before + 1);
    {
        std::lock_guard<std::mutex> lock(gate->m);
        gate->open = true;
    }
    gate->cv.notify_all();
    EXPECT_TRUE(testwait::eventually([&] { return thread_count() == before; }));
    std::lock_guard<std::mutex> lock(gate->m);
    EXPECT_TRUE(gate->finished);
}

}  // namespace
