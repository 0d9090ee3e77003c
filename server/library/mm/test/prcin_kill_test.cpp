// The forced end of a monitor script: its process group goes on SIGTERM, or by SIGKILL
// after the four SIGTERM looks when it ignores that.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "prcin.h"
#include "testwait.h"

using namespace std::chrono_literals;

namespace {

bool group_gone(pid_t pid) {
    return kill(-pid, 0) != 0 && errno == ESRCH;
}

// Whether a "sleep" runs in the group: the traps before it are then in place.
bool sleep_in_group(pid_t group) {
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        std::ifstream in(e.path() / "stat");
        std::string stat;
        if (!std::getline(in, stat)) continue;
        const auto paren = stat.rfind(')');
        if (paren == std::string::npos || stat.find("(sleep)") == std::string::npos) continue;
        std::istringstream rest(stat.substr(paren + 2));
        std::string state;
        long ppid = 0, pgrp = 0;
        if (rest >> state >> ppid >> pgrp && pgrp == group) return true;
    }
    return false;
}

TEST(PrcinKill, EndsTheScriptsWholeGroup) {
    struct Case {
        const char* name;
        const char* cmdline;
        std::chrono::seconds at_least;
        std::chrono::seconds below;
    };
    const Case cases[] = {
        {"ends on SIGTERM", "exec sleep 60", 0s, 3s},
        // The script ignores SIGTERM: SIGKILL after the four looks a second apart. (A part
        // left behind by an ended shell is orphaned, and its end shows only once the test
        // world's init has reaped it, which this process cannot wait for.)
        {"ignores SIGTERM", "trap '' TERM; exec sleep 60", 3s, 8s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pid_t pid = -1;
        ASSERT_EQ(prcin_fork_siginit(c.cmdline, nullptr, &pid), 0);
        ASSERT_GT(pid, 1);
        ASSERT_TRUE(testwait::eventually([&] { return sleep_in_group(pid); }, 10s));
        const auto begin = std::chrono::steady_clock::now();
        EXPECT_EQ(prcin_kill(pid), 0);
        const auto took = std::chrono::steady_clock::now() - begin;
        EXPECT_TRUE(group_gone(pid));
        EXPECT_GE(took, c.at_least);
        EXPECT_LT(took, c.below);
    }
}

}  // namespace
