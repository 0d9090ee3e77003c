// The agent's command-line rules and its deadline on hypervisor calls.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "vm.h"
#include "vm_call.h"

// The deadline test below sets reqtimeout in this object before it calls exec_func_with_timeout.
ST_PARAM stParam;
void LogTrace(int, const char*, int, const char*, const char*, ...) {}

namespace {

// One command line and what CheckParam must leave behind. The action is compared on refused lines
// too, so -1 means the line was refused before an action was stored.
struct Case {
    const char* name;
    std::vector<std::string> words;  // after the program name
    int result;
    int action;
    bool names_known;  // resource and group set, so the message can be written
};

// The two sides of the length limit: 32 characters are accepted, 33 refused.
const std::string k32(32, 'a'), k33(33, 'a');

// The program name counts as a word: "seven words" lists six here and is refused with the action
// still -1, while "migrate in six" lists five and gets as far as storing its action.
const Case kCases[] = {
    {"active", {"--active", "-r", "vm1", "-g", "g1"}, 0, VM_ACT_START, true},
    {"deactive any order", {"-g", "g1", "--deactive", "-r", "vm1"}, 0, VM_ACT_STOP, true},
    {"upper case", {"--ACTIVE", "-R", "vm1", "-G", "g1"}, 0, VM_ACT_START, true},
    {"migrate", {"--migrate", "-r", "vm1", "-g", "g1", "-d", "srv2"}, 0, VM_ACT_MIGRATE, true},
    {"seven words", {"--active", "-r", "vm1", "-g", "g1", "x"}, 7, -1, false},
    {"migrate without -d", {"--migrate", "-r", "vm1", "-g", "g1"}, 7, VM_ACT_MIGRATE, true},
    {"-d before migrate", {"-d", "srv2", "--migrate", "-r", "vm1", "-g", "g1"}, 7, -1, false},
    {"-d with active", {"--active", "-r", "vm1", "-g", "g1", "-d", "srv2"}, 7, VM_ACT_START, true},
    {"name of 32", {"--active", "-r", k32, "-g", k32}, 0, VM_ACT_START, true},
    {"resource of 33", {"--active", "-r", k33, "-g", "g1"}, 7, VM_ACT_START, false},
    {"group of 33", {"--active", "-r", "vm1", "-g", k33}, 7, VM_ACT_START, false},
    {"value is an option", {"--active", "-r", "-g", "g1", "x"}, 7, VM_ACT_START, false},
    {"unknown word", {"--active", "-r", "vm1", "-x", "g1"}, 7, VM_ACT_START, false},
    {"two actions", {"--active", "--deactive", "-r", "vm1", "-g"}, 7, VM_ACT_START, false},
    {"no action", {"-r", "vm1", "-g", "g1", "-r"}, 7, -1, true},
    {"migrate in six", {"--migrate", "-r", "vm1", "-d", "srv2"}, 7, VM_ACT_MIGRATE, false},
};

TEST(VmCheckParam, Table) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> words{"moxvm"};
        words.insert(words.end(), c.words.begin(), c.words.end());
        std::vector<char*> argv;
        // The pointers lead into the strings of words, so words must be complete by now; adding to
        // it later could move them.
        for (auto& w : words) argv.push_back(w.data());
        ST_PARAM p{};
        // Set to something other than -1, so that the check below proves CheckParam wrote the
        // field.
        p.vmtype = 1;
        EXPECT_EQ(CheckParam(static_cast<int>(argv.size()), argv.data(), p), c.result);
        EXPECT_EQ(p.vmtype, -1);
        EXPECT_EQ(p.action, c.action);
        EXPECT_EQ(p.prscname != nullptr && p.pgrpname != nullptr, c.names_known);
        if (c.result == 0 && c.action == VM_ACT_MIGRATE) {
            EXPECT_STREQ(p.targethost, "srv2");
        }
    }
}

// Doubles its argument, 21 to 42, so that a result cannot be mistaken for the argument handed
// back.
intptr_t quick(void* a) {
    return *static_cast<int*>(a) * 2;
}

// Atomic because the test thread sets it while the worker polls it.
std::atomic<bool> release_hung{false};
intptr_t hang(void* a) {
    while (!release_hung) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return *static_cast<int*>(a);
}

TEST(VmTimeout, ValueOrDeadline) {
    stParam.reqtimeout = 1;
    int arg = 21;
    intptr_t v = 0;
    // No owner is passed for arg: the call finishes in time, so the local outlives its use.
    ASSERT_EQ(exec_func_with_timeout(quick, nullptr, &arg, &v), 0);
    EXPECT_EQ(v, 42);
    EXPECT_FALSE(vm_worker_abandoned());

    // The hung worker keeps its own argument: the caller's copy is gone before it ends.
    auto owned = std::make_shared<int>(7);
    // Cleared of the earlier 42, so that the zero checked after the timeout shows the result was
    // left alone.
    v = 0;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(exec_func_with_timeout(hang, owned, owned.get(), &v), VM_ERR_TIMEOUT);
    const auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(waited, std::chrono::milliseconds(900));
    EXPECT_EQ(v, 0);
    EXPECT_TRUE(vm_worker_abandoned());
    EXPECT_EQ(vmcmn::workers_left_running(), 1);
    // Once owned is reset, only the worker's side can keep the integer alive, so expiry of this
    // pointer shows that the worker has let go of it.
    std::weak_ptr<int> alive = owned;
    owned.reset();
    EXPECT_FALSE(alive.expired());
    release_hung = true;
    // Waits at most 500 times 10 ms, about five seconds, and ends sooner once the argument is
    // released.
    for (int i = 0; i < 500 && !alive.expired(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(alive.expired());
    EXPECT_EQ(vmcmn::workers_left_running(), 0);
    EXPECT_TRUE(vm_worker_abandoned());  // what it used may still not be released
}

}  // namespace
