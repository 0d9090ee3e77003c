// Status rule, tick arithmetic on given clock values, delay-warning and re-open limits,
// and the corrections of the heartbeat settings.
#include <gtest/gtest.h>

#include <poll.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <thread>

#include "hbcore.h"

namespace {

TEST(HbRules, ResourceStatusTakesTheFirstMatchingRule) {
    struct Case {
        const char* name;
        std::vector<std::pair<int, bool>> records;  // status, own record
        int expect;
    } cases[] = {
        {"all online", {{1, true}, {1, false}}, HB_RSC_NORMAL},
        {"peer offline", {{1, true}, {2, false}}, HB_RSC_CAUTION},
        {"peer unknown", {{1, true}, {9, false}}, HB_RSC_CAUTION},
        {"own offline beats peer", {{2, true}, {2, false}}, HB_RSC_ERROR},
        {"own unknown", {{9, true}, {1, false}}, HB_RSC_ERROR},
        {"online and unused", {{15, true}, {1, false}}, HB_RSC_NORMAL},
        {"all unused", {{15, true}, {15, false}}, HB_RSC_UNUSED},
        {"never written", {{0, true}, {0, false}}, HB_RSC_UNKNOWN},
        {"no records", {}, HB_RSC_UNKNOWN},
    };
    for (const Case& c : cases) {
        hb::RscStatus st;
        for (auto [stat, own] : c.records) st.add(stat, own);
        EXPECT_EQ(st.status(), c.expect) << c.name;
    }
}

TEST(HbRules, TimeoutLimitKeepsTheMillisecondsAndSaturates) {
    struct Case {
        int hbto, ratio, tck, sec, ticks;
    } cases[] = {
        {90000, 1, 100, 90, 9000},
        {1500, 1, 100, 2, 150},
        {200, 1, 100, 1, 20},
        {205, 1, 100, 1, 21},  // a part of a tick waits for the whole tick
        {200, 3, 100, 3, 60},
        {90000, 3, 100, 270, 27000},
        {90000, 0, 100, 90, 9000},               // ratio below 1 counts 1
        {1000, INT_MAX, 100, INT_MAX, INT_MAX},  // T saturates
        {INT_MAX, 1, 1000, 2147484, INT_MAX},    // L saturates
    };
    for (const Case& c : cases) {
        hb::Limit l = hb::timeout_limit(c.hbto, c.ratio, c.tck);
        EXPECT_EQ(l.sec, c.sec) << c.hbto << " x" << c.ratio;
        EXPECT_EQ(l.ticks, c.ticks) << c.hbto << " x" << c.ratio;
    }
}

TEST(HbRules, TimeoutOnTheClockIncludingAWrappingCounter) {
    const int32_t limit = hb::timeout_limit(90000, 1, 100).ticks;
    EXPECT_FALSE(hb::timed_out(10000 + 9000, 10000, limit));
    EXPECT_TRUE(hb::timed_out(10000 + 9001, 10000, limit));
    const uint32_t last = 0xFFFFFF00u;  // the counter wraps during the silence
    EXPECT_FALSE(hb::timed_out(last + 9000u, last, limit));
    EXPECT_TRUE(hb::timed_out(last + 9001u, last, limit));
    EXPECT_FALSE(hb::timed_out(last + 10u, last, limit));
}

// A peer is lost the moment its silence passes the time-out, to the nanosecond: neither a
// tick later nor while the silence still equals it.
TEST(HbRules, PeerLostOnceItsSilencePassesTheTimeout) {
    constexpr int64_t ms = 1'000'000;
    struct Case {
        const char* name;
        int hbto, ratio;
        int64_t silence, left;
    } cases[] = {
        {"a millisecond short", 150, 1, 149 * ms, ms + 1},
        {"exactly the time-out", 150, 1, 150 * ms, 1},
        {"a nanosecond past", 150, 1, 150 * ms + 1, 0},
        {"long past", 150, 1, 10'000 * ms, 0},
        {"ratio scales the time-out", 150, 3, 449 * ms, ms + 1},
        {"ratio below 1 counts 1", 150, 0, 150 * ms + 1, 0},
        {"no silence yet", 90000, 1, 0, 90000 * ms + 1},
    };
    const int64_t last = 5'000'000'000'000;
    for (const Case& c : cases) {
        const int64_t limit = hb::timeout_ns(c.hbto, c.ratio);
        EXPECT_EQ(hb::until_lost(last + c.silence, last, limit), c.left) << c.name;
    }
    // A huge time-out saturates instead of wrapping into a silence already passed.
    const int64_t huge = hb::timeout_ns(INT_MAX, INT_MAX);
    EXPECT_GT(huge, int64_t{INT_MAX} * 1'000'000);
    EXPECT_GT(hb::until_lost(last + 10'000 * ms, last, huge), 0);
}

TEST(HbRules, DelayWarningThresholds) {
    const int32_t l = 9000;
    struct Case {
        int rate;
        uint32_t delay;
        bool overrun_reported, expect;
    } cases[] = {
        {80, 7199, false, false},  {80, 7200, false, true},   {80, 9000, false, true},
        {80, 9001, false, false},  {80, 9001, true, true},    {0, 0, false, true},
        {0, 1, false, true},       {100, 8999, false, false}, {100, 9000, false, true},
        {100, 9001, false, false}, {100, 9001, true, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(hb::warn_due(c.delay, l, c.rate, c.overrun_reported), c.expect)
            << "rate " << c.rate << " delay " << c.delay << " overrun " << c.overrun_reported;
}

TEST(HbRules, ReopenThresholdAndRepeatCount) {
    hb::Reopen r = hb::reopen_limits(9000, 50, 3000, 100);
    EXPECT_EQ(r.threshold, 4500u);
    EXPECT_EQ(r.repeat, 2);
    r = hb::reopen_limits(9000, 100, 3000, 100);
    EXPECT_EQ(r.threshold, 9000u);
    r = hb::reopen_limits(9000, 1, 3000, 100);  // never below two intervals plus 3.5 s
    EXPECT_EQ(r.threshold, 950u);
    r = hb::reopen_limits(90000, 100, 1000, 100);
    EXPECT_EQ(r.repeat, 89);
}

TEST(HbRules, SettingCorrections) {
    EXPECT_EQ(hb::fix_hbto(0).value, 90000);
    EXPECT_EQ(hb::fix_hbto(-1).message, "invalid HBTO(-1). set to 90000 msec.");
    EXPECT_EQ(hb::fix_hbto(1).value, 1);
    EXPECT_EQ(hb::fix_hbto(1).message, "");
    EXPECT_EQ(hb::fix_hbint(-1).value, 3000);
    EXPECT_EQ(hb::fix_hbint(-1).message, "invalid HBINT(-1). set to 3000 msec.");
    EXPECT_EQ(hb::fix_hbint(0).value, 100);
    EXPECT_EQ(hb::fix_hbint(0).message, "HBINT(0). set to 100 msec.");
    EXPECT_EQ(hb::fix_hbint(1000).message, "");
    for (auto [in, out] : {std::pair{-5, 0}, {0, 0}, {1, 1}, {99, 99}, {100, 100}, {150, 100}})
        EXPECT_EQ(hb::fix_percent(in), out) << in;
    for (auto [in, out] :
         {std::pair{0, 29002}, {-1, 29002}, {65536, 29002}, {1, 1}, {65535, 65535}})
        EXPECT_EQ(hb::fix_port(in, 29002), out) << in;
    EXPECT_TRUE(hb::mlock_on("yes", false));
    EXPECT_TRUE(hb::mlock_on("YeS", false));
    EXPECT_FALSE(hb::mlock_on("no", true));
    EXPECT_FALSE(hb::mlock_on("yes ", true));
    EXPECT_FALSE(hb::mlock_on(nullptr, false));
    EXPECT_TRUE(hb::mlock_on(nullptr, true));
}

TEST(HbRules, MultiStringWalk) {
    const char list[] = "s1\0server2\0\0";
    EXPECT_EQ(hb::msz_names(list), (std::vector<std::string>{"s1", "server2"}));
    EXPECT_EQ(mszsize(list), 12);
    EXPECT_EQ(mszstrn(list), 2);
    const char empty[] = "\0";
    EXPECT_EQ(mszfirst(empty), nullptr);
    EXPECT_EQ(mszsize(empty), 2);
    EXPECT_EQ(mszstrn(empty), 0);
}

// The watch sleeps until a peer's time-out falls due: not a moment before it, and not at
// all once the deadline has passed or a stop was requested.
TEST(HbStop, SleepUntilTheDeadline) {
    constexpr int64_t ms = 1'000'000;
    hb::Stop stop;
    int64_t start = hb::mono_ns();
    EXPECT_FALSE(stop.sleep_until_ns(start + 30 * ms));
    EXPECT_GE(hb::mono_ns(), start + 30 * ms);
    start = hb::mono_ns();
    EXPECT_FALSE(stop.sleep_until_ns(start - ms));
    EXPECT_LT(hb::mono_ns() - start, 10'000 * ms);  // at once, however loaded the machine
    std::thread waker([&stop] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        stop.request();
    });
    start = hb::mono_ns();
    EXPECT_TRUE(stop.sleep_until_ns(start + 60'000 * ms));
    waker.join();
    EXPECT_LT(hb::mono_ns() - start, 30'000 * ms);
}

// A stop request ends a sleep at once whenever it comes, and the descriptor a thread's
// select waits on stays readable after it; without one the sleep runs its full length.
TEST(HbStop, RequestEndsEveryWaitAtOnceAndStays) {
    using clock = std::chrono::steady_clock;
    using std::chrono::milliseconds;
    enum class When { never, before, during, reset };
    struct Case {
        const char* name;
        When when;
        int sleep_ms;
        bool stopped;
    } cases[] = {
        {"no request: full sleep", When::never, 50, false},
        {"requested before the sleep", When::before, 60000, true},
        {"requested during the sleep", When::during, 60000, true},
        {"zero sleep, no request", When::never, 0, false},
        {"request cleared by a reset", When::reset, 50, false},
    };
    for (const Case& c : cases) {
        hb::Stop stop;
        ASSERT_GE(stop.fd(), 0) << c.name;
        if (c.when == When::before || c.when == When::reset) stop.request();
        if (c.when == When::reset) stop.reset();
        std::thread waker;
        if (c.when == When::during)
            waker = std::thread([&stop] {
                std::this_thread::sleep_for(milliseconds(50));
                stop.request();
                stop.request();  // a second request changes nothing
            });
        const auto start = clock::now();
        EXPECT_EQ(stop.sleep_ms(c.sleep_ms), c.stopped) << c.name;
        const auto took = clock::now() - start;
        if (waker.joinable()) waker.join();
        if (c.stopped) {
            // Well below the 60-s sleep, however loaded the machine is.
            EXPECT_LT(took, std::chrono::seconds(30)) << c.name;
        } else {
            EXPECT_GE(took, milliseconds(c.sleep_ms)) << c.name;
        }
        EXPECT_EQ(stop.requested(), c.stopped) << c.name;
        pollfd p{stop.fd(), POLLIN, 0};
        EXPECT_EQ(poll(&p, 1, 0), c.stopped ? 1 : 0) << c.name;
        // Later waits of the same stop end at once too.
        if (c.stopped) {
            EXPECT_TRUE(stop.sleep_ms(60000)) << c.name;
        }
        // A request after a reset wakes again.
        if (c.when == When::reset) {
            stop.request();
            EXPECT_TRUE(stop.sleep_ms(60000)) << c.name;
            EXPECT_EQ(poll(&p, 1, 0), 1) << c.name;
        }
    }
}

}  // namespace
