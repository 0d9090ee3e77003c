// All-or-none attach: which steps end up attached when one of them fails.
#include <gtest/gtest.h>

#include <string>

#include "cs_attach.h"

namespace {

// Every attach<N> appends "aN" and every detach<N> "dN", so this one string shows which steps ran
// and in what order; it is cleared before each run.
std::string calls;
int fail_at = 0;  // the step whose attach fails (from 1), 0 for none

template <int N>
int attach() {
    // Recorded before the outcome is known, so a failing attach is in the trace too. The code 10 +
    // N names the failing step: 12 is step two.
    calls += "a" + std::to_string(N);
    return N == fail_at ? 10 + N : 0;
}
template <int N>
int detach() {
    calls += "d" + std::to_string(N);
    return 0;
}

constexpr cs::AttachStep steps[] = {
    {"one", attach<1>, detach<1>}, {"two", attach<2>, detach<2>}, {"three", attach<3>, detach<3>}};

TEST(CsAttach, AFailureDetachesWhatWasAttachedLatestFirst) {
    struct Case {
        int fail_at;
        int result, ret;
        const char* calls;
    } cases[] = {
        {0, 0, 0, "a1a2a3"},
        {1, 1, 11, "a1"},
        {2, 2, 12, "a1a2d1"},
        {3, 3, 13, "a1a2a3d2d1"},
    };
    for (const Case& c : cases) {
        calls.clear();
        fail_at = c.fail_at;
        // Starts at a value no row expects, so success has to store its 0.
        int ret = -1;
        EXPECT_EQ(cs::attach_all(steps, &ret), c.result) << c.fail_at;
        EXPECT_EQ(ret, c.ret) << c.fail_at;
        EXPECT_EQ(calls, c.calls) << c.fail_at;
    }
    calls.clear();
    cs::detach_all(steps);
    EXPECT_EQ(calls, "d3d2d1");
}

}  // namespace
