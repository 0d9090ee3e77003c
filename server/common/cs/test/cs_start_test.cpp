// Retried starts and environment blocks: how often a start is tried, when it stops, and
// what the caller learns of the last try.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cs_start.h"

namespace {
using namespace std::chrono_literals;

// Checks how an environment block is split into strings, and how start_retrying repeats a failing
// start. The retry test points the spec at a path that is missing or a link to /bin/true, and its
// failure callback does three jobs: it counts the failures, puts the program in place at a chosen
// one, and answers whether to go on.
TEST(CsStart, EnvironmentBlockGivesItsStringsInOrder) {
    struct Case {
        const char* name;
        std::string block;  // with its closing empty string
        std::vector<std::string> env;
    };
    // The lengths are given because a plain literal would stop at its first NUL. The last block is
    // 4 + 3 + 6 bytes for three strings with their ends, plus 1 for the closing empty string: 14.
    const Case cases[] = {
        {"empty block", std::string("\0", 1), {}},
        {"one string", std::string("A=1\0\0", 5), {"A=1"}},
        {"empty value and blanks kept",
         std::string("A=1\0B=\0C=x y\0\0", 14),
         {"A=1", "B=", "C=x y"}},
    };
    for (const auto& c : cases) EXPECT_EQ(cs::env_from_block(c.block.data()), c.env) << c.name;
    EXPECT_TRUE(cs::env_from_block(nullptr).empty());
}

TEST(CsStart, RetriesUntilStartedToldToStopOrOutOfTries) {
    struct Case {
        const char* name;
        bool exists_at_first;
        int retries;
        // Counted from 0. With 1, tries 0 and 1 fail, the second callback creates the link and the
        // third try starts: 2 failures.
        int appears_at;  // failure after which the program is put in place (-1: never)
        bool go_on;      // the failure callback's answer
        bool started;
        int failures;  // callbacks made
    };
    // retries counts the tries after the first, and the last failure is reported too: 2 retries
    // give 3 tries and 3 callbacks.
    const Case cases[] = {
        {"first try starts", true, 3, -1, true, true, 0},
        {"started once it appears", false, 3, 1, true, true, 2},
        {"gives up after the retries", false, 2, -1, true, false, 3},
        {"no retries", false, 0, -1, true, false, 1},
        {"callback ends the tries", false, 5, -1, false, false, 1},
    };
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("cs_start_test." + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    for (const auto& c : cases) {
        const std::filesystem::path program = dir / "prog";
        // Removes the link left by the case before, not /bin/true itself.
        std::filesystem::remove(program);
        if (c.exists_at_first) std::filesystem::create_symlink("/bin/true", program);
        cs::ChildSpec spec;
        spec.path = program.string();
        int failures = 0;
        cs::StartRetry retry;
        retry.retries = c.retries;
        retry.interval = 20ms;
        retry.on_failure = [&](int attempt, int error, bool exec_failed) {
            EXPECT_EQ(attempt, failures) << c.name;
            EXPECT_EQ(error, ENOENT) << c.name;
            EXPECT_TRUE(exec_failed) << c.name;
            if (attempt == c.appears_at) std::filesystem::create_symlink("/bin/true", program);
            ++failures;
            return c.go_on;
        };
        // Both start with values a successful start must overwrite, so the checks below show that
        // the call sets them.
        int error = -1;
        bool exec_failed = true;
        const auto t0 = std::chrono::steady_clock::now();
        auto child = cs::start_retrying(spec, retry, &error, &exec_failed);
        const auto took = std::chrono::steady_clock::now() - t0;
        EXPECT_EQ(child.has_value(), c.started) << c.name;
        EXPECT_EQ(failures, c.failures) << c.name;
        if (child) {
            EXPECT_EQ(error, 0) << c.name;
            EXPECT_FALSE(exec_failed) << c.name;
            EXPECT_TRUE(child->wait().ok()) << c.name;
        } else {
            EXPECT_EQ(error, ENOENT) << c.name;
            EXPECT_TRUE(exec_failed) << c.name;
        }
        // A pause before each further try, none after the last.
        const int pauses = c.go_on ? std::min(c.failures, c.retries) : 0;
        // A lower bound, since a busy machine may take longer. With 2 retries and 3 failures,
        // min(3, 2) gives 2 pauses, so at least 40 ms.
        EXPECT_GE(took, pauses * 20ms) << c.name;
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
