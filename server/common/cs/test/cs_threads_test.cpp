// Thread registry and the small process and string utilities of moxcs.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "cs_procstr.h"
#include "cs_threads.h"
#include "testproc.h"

namespace {

using Clock = std::chrono::steady_clock;

class Registry : public ::testing::Test {
  protected:
    void SetUp() override { drop_all(); }
    void TearDown() override { drop_all(); }
    // Records left with a pending request are freed once nobody runs in them.
    static void drop_all() {
        for (PCS_THREAD_INFO ref : owned()) {
            cs_thread_enter(ref);
            cs_thread_exit(ref);
        }
        owned().clear();
        cs_thread_delall();
    }
    static std::vector<PCS_THREAD_INFO>& owned() {
        static std::vector<PCS_THREAD_INFO> refs;
        return refs;
    }
    static PCS_THREAD_INFO add() {
        PCS_THREAD_INFO ref = nullptr;
        EXPECT_EQ(cs_thread_add(&ref), 0);
        owned().push_back(ref);
        return ref;
    }
};

TEST_F(Registry, HoldsAtMost1024RecordsAndRefusesUnknownOrBusyRemovals) {
    std::vector<PCS_THREAD_INFO> refs;
    for (int i = 0; i < CS_THREAD_MAX; ++i) refs.push_back(add());
    PCS_THREAD_INFO extra = nullptr;
    EXPECT_EQ(cs_thread_add(&extra), CS_THREAD_ERR_BUSY);
    EXPECT_EQ(extra, nullptr);
    EXPECT_EQ(cs_thread_del(refs[5]), 0);
    EXPECT_EQ(cs_thread_del(refs[5]), CS_THREAD_ERR_NOTFOUND);
    owned().erase(owned().begin() + 5);
    EXPECT_EQ(cs_thread_add(&extra), 0);
    owned().push_back(extra);
    EXPECT_EQ(cs_thread_add(nullptr), CS_THREAD_ERR_REF);
    EXPECT_EQ(cs_thread_ctrl(3, &extra), CS_THREAD_ERR_NOMEM);
}

TEST_F(Registry, RequestBeforeEnterIsDroppedAndDeferredRequestWaitsForPermission) {
    PCS_THREAD_INFO ref = add();
    EXPECT_EQ(cs_thread_cancel(ref), 0);  // no thread in the record yet
    std::atomic<int> cleanups{0};
    std::atomic<bool> cleanup_in_owner{false};
    std::atomic<bool> entered{false}, requested{false};
    std::vector<int> results;
    std::thread worker([&] {
        cs_thread_enter(ref);
        pthread_t self = pthread_self();
        struct Ctx {
            std::atomic<int>* n;
            std::atomic<bool>* owner;
            pthread_t self;
        } ctx{&cleanups, &cleanup_in_owner, self};
        cs_thread_cancelstack_push(
            ref,
            [](void* p) {
                auto* c = static_cast<Ctx*>(p);
                c->n->fetch_add(1);
                c->owner->store(pthread_equal(pthread_self(), c->self) != 0);
            },
            &ctx);
        results.push_back(cs_thread_testcancel(ref));  // dropped request: goes on
        entered = true;
        while (!requested) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        results.push_back(cs_thread_testcancel(ref));  // deferred: goes on, stays pending
        cs_thread_setcancelstat(ref, 1, nullptr);
        results.push_back(cs_thread_testcancel(ref));  // now ends, clean-up runs here
        results.push_back(cs_thread_testcancel(ref));  // request handled once
        cs_thread_cancelstack_pop(ref, 1);             // nothing left to run
        cs_thread_exit(ref);
    });
    while (!entered) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(cs_thread_cancel(ref), 0);
    EXPECT_EQ(cs_thread_del(ref), CS_THREAD_ERR_BUSY);  // pending request
    requested = true;
    worker.join();
    EXPECT_EQ(results, (std::vector<int>{1, 1, 0, 1}));
    EXPECT_EQ(cleanups.load(), 1);
    EXPECT_TRUE(cleanup_in_owner.load());
    EXPECT_EQ(cs_thread_gettid(ref), pthread_t{0});
    EXPECT_EQ(cs_thread_del(ref), 0);
    owned().clear();
}

TEST_F(Registry, CancelsyncEndsACooperatingThread) {
    PCS_THREAD_INFO ref = add();
    std::thread worker([ref] {
        cs_thread_enter(ref);
        cs_thread_setevent(ref);
        cs_thread_setcancelstat(ref, 1, nullptr);
        while (cs_thread_testcancel(ref) != 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        cs_thread_exit(ref);
    });
    ASSERT_EQ(cs_thread_waitevent(ref, 1, 0), 0);
    EXPECT_EQ(cs_thread_cancelsync(ref, 5000000), 0);
    worker.join();
    EXPECT_EQ(cs_thread_del(ref), 0);
    owned().clear();
    EXPECT_EQ(cs_thread_testcancel(nullptr), 0);
}

TEST_F(Registry, TimedWaitsGiveUpAfterTheirTicksOrWaitWithoutLimitBelowOneTick) {
    struct Case {
        const char* name;
        int timeout_us;
        bool released;  // another thread leaves the record after 300 ms
        int want;
    } cases[] = {
        {"300 ms limit", 300000, false, CS_THREAD_ERR_TIMEOUT},
        {"zero is no limit", 0, true, 0},
        {"below one tick is no limit", 5000, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PCS_THREAD_INFO ref = add();
        cs_thread_settid(ref, pthread_self());
        std::thread leaver;
        if (c.released) {
            leaver = std::thread([ref] {
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                cs_thread_exit(ref);
            });
        }
        auto start = Clock::now();
        EXPECT_EQ(cs_thread_wait_thread(ref, c.timeout_us), c.want);
        EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(250));
        if (leaver.joinable()) leaver.join();
        cs_thread_settid(ref, 0);
    }
}

TEST_F(Registry, EventWaitResetsOnlyAfterSuccess) {
    PCS_THREAD_INFO ref = add();
    EXPECT_EQ(cs_thread_waitevent(ref, 1, 100000), CS_THREAD_ERR_TIMEOUT);
    cs_thread_setevent(ref);
    EXPECT_EQ(cs_thread_waitevent(ref, 0, 100000), 0);  // no reset: still set
    EXPECT_EQ(cs_thread_waitevent(ref, 1, 100000), 0);  // reset now
    EXPECT_EQ(cs_thread_waitevent(ref, 1, 100000), CS_THREAD_ERR_TIMEOUT);
}

TEST_F(Registry, DelallKeepsRecordsWithAPendingRequest) {
    PCS_THREAD_INFO pending = add();
    PCS_THREAD_INFO plain = add();
    cs_thread_enter(pending);
    cs_thread_cancel(pending);
    cs_thread_exit(pending);  // ended while the request was pending
    EXPECT_EQ(cs_thread_delall(), 0);
    EXPECT_EQ(cs_thread_del(plain), CS_THREAD_ERR_NOTFOUND);
    EXPECT_EQ(cs_thread_del(pending), CS_THREAD_ERR_BUSY);
    owned() = {pending};
}

TEST(Utilities, RmtokAndBitpos) {
    struct Tok {
        const char* src;
        int len;
        const char* want;
    } toks[] = {{"4.2.1", 32, "421"}, {".4", 32, ""}, {"4..1", 32, "4"},
                {"4.1.", 32, "41"},   {"", 32, ""},   {"1.2.3.4.5", 4, "123"}};
    for (const Tok& t : toks) {
        char dest[32];
        std::memset(dest, 'x', sizeof dest);
        cs_rmtok(t.src, ".", dest, t.len, nullptr);
        EXPECT_STREQ(dest, t.want) << t.src << " len " << t.len;
        EXPECT_EQ(dest[t.len - 1], '\0');
    }
    struct Bit {
        int direction, value, want;
    } bits[] = {{0, 0xff0000, 16},
                {1, 0xff0000, 8},
                {1, 1, 31},
                {0, 1, 0},
                {1, static_cast<int>(0x80000000u), 0},
                {0, 0, 0},
                {2, 1, 0}};
    for (const Bit& b : bits) {
        EXPECT_EQ(cs_getbitpos(b.direction, b.value, nullptr), b.want)
            << b.direction << " " << std::hex << b.value;
    }
}

TEST(Utilities, ProcessNameAndIdOfProcesses) {
    char name[64];
    ASSERT_EQ(cs_getprocnm(getpid(), name, sizeof name, nullptr), 0);
    EXPECT_STREQ(name, "cs_threads_test\n");
    EXPECT_EQ(cs_getprocnm(999999, name, sizeof name, nullptr), 6);
    EXPECT_STREQ(name, "");

    // A process whose name holds shell characters is found by exact name only.
    const char* odd = "a;touch${IFS}/tmp/hit";
    pid_t child = fork();
    if (child == 0) {
        prctl(PR_SET_NAME, odd);
        pause();
        _exit(0);
    }
    ASSERT_GT(child, 0);
    auto until = Clock::now() + std::chrono::seconds(10);
    int found = 0;
    while ((found = cs_getprocid("a;touch${IFS}/t", nullptr)) == 0 && Clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(found, child);  // command names are cut to 15 characters
    EXPECT_EQ(cs_getprocid("a;touch", nullptr), 0);
    struct stat st;
    EXPECT_NE(stat("/tmp/hit", &st), 0);
    // Its name as the listing shows it: the last word of the name, then "<defunct>" once it
    // has ended and is not reaped yet.
    ASSERT_EQ(cs_getprocnm(child, name, sizeof name, nullptr), 0);
    EXPECT_STREQ(name, "a;touch${IFS}/t\n");
    kill(child, SIGKILL);
    until = Clock::now() + std::chrono::seconds(10);
    while (std::strcmp(name, "<defunct>\n") != 0 && Clock::now() < until) {
        ASSERT_EQ(cs_getprocnm(child, name, sizeof name, nullptr), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_STREQ(name, "<defunct>\n");
    char small[5];
    ASSERT_EQ(cs_getprocnm(getpid(), small, sizeof small, nullptr), 0);
    EXPECT_STREQ(small, "cs_");  // cut as the listing's line was, to the room less two
    testproc::reap_within(child, std::chrono::seconds(10));
}

}  // namespace
