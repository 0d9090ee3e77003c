// Delayed resets in real time (the shortest delay is one minute, so this test runs about a
// minute): a reset fires; a write within the delay cancels another; explicit cancels; and a
// reset pending at the last reg_term of another process never fires, its thread joined by
// that term.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>

#include "moxreg.h"
#include "reg_fixture.h"

using namespace regtest;

namespace {

std::set<std::string> threads_of_this_process() {
    std::set<std::string> ids;
    for (const auto& e : fs::directory_iterator("/proc/self/task")) ids.insert(e.path().filename());
    return ids;
}

int32_t get_int(const char* type, const char* fname) {
    int32_t v = -1;
    EXPECT_EQ(reg_get(type, fname, REG_KIND_INT, 4, &v), 0);
    return v;
}

TEST(RegReset, FiresCancelsAndDiesWithTheLastTerm) {
    install_tree();
    fs::create_directories(kInstall + "/work");

    // Another process queues a reset and drops its last reference; it stays alive past the
    // reset time so a surviving thread would show.
    int release[2];
    int ready[2];
    ASSERT_EQ(pipe(release), 0);
    ASSERT_EQ(pipe(ready), 0);
    const pid_t other = fork();
    ASSERT_GE(other, 0);
    if (other == 0) {
        close(release[1]);
        close(ready[0]);
        const int32_t one = 1, zero = 0;
        int bad = reg_init("other") != 0;
        bad += reg_set("cluster", "isolate", REG_KIND_INT, 4, &one, 0) != 0;
        // A sanitizer starts a helper thread with the first thread of a process: started
        // here, it is not taken for the reset's.
        std::thread([] {}).join();
        const std::set<std::string> before = threads_of_this_process();
        bad += reg_reset("cluster", "isolate", REG_KIND_INT, 4, &zero, 1) != 0;
        std::set<std::string> reset_threads = threads_of_this_process();
        for (const std::string& id : before) reset_threads.erase(id);
        bad += reset_threads.size() != 1;
        bad += reg_term("other") != 0;
        // The last term has joined the reset's thread, not only told it to end.
        for (const std::string& id : threads_of_this_process()) bad += reset_threads.count(id);
        // Its reset was queued before ours, so it would fire before ours.
        if (write(ready[1], "r", 1) != 1) ++bad;
        char c;
        while (read(release[0], &c, 1) > 0) {
        }
        _exit(bad);
    }
    close(release[0]);
    close(ready[1]);
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);

    ASSERT_EQ(reg_init("test"), 0);
    const int32_t zero = 0;
    int32_t v = 5;
    ASSERT_EQ(reg_set("rc", "halt", REG_KIND_INT, 4, &v, 0), 0);
    v = 7;
    ASSERT_EQ(reg_set("rm", "halt", REG_KIND_INT, 4, &v, 0), 0);

    EXPECT_EQ(reg_reset("rc", "halt", REG_KIND_INT, 4, &zero, 0), REG_ERR_INVALID_ARG);
    EXPECT_EQ(reg_reset("rc", "halt", REG_KIND_INT, 4, &zero, -3), REG_ERR_INVALID_ARG);
    ASSERT_EQ(reg_reset("rc", "halt", REG_KIND_INT, 4, &zero, 1), 0);
    const int32_t other_value = 99;
    EXPECT_EQ(reg_reset("rc", "halt", REG_KIND_INT, 4, &other_value, 1), REG_ERR_RESET_PENDING);

    // A write within the delay cancels the reset.
    ASSERT_EQ(reg_reset("rm", "halt", REG_KIND_INT, 4, &zero, 1), 0);
    v = 8;
    ASSERT_EQ(reg_set("rm", "halt", REG_KIND_INT, 4, &v, 0), 0);
    EXPECT_EQ(reg_reset_cancel("rm", "halt"), REG_ERR_NOT_FOUND);

    // A cancel without an object name finds the reset of any object.
    ASSERT_EQ(reg_reset_value("group", "g1", "grpstart_t", REG_KIND_TEXT, 16, "later", 1), 0);
    EXPECT_EQ(reg_reset_cancel("group", "grpstart_t"), 0);
    EXPECT_EQ(reg_reset_cancel("group", "grpstart_t"), REG_ERR_NOT_FOUND);

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(150);
    while (get_int("rc", "halt") != 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    EXPECT_EQ(get_int("rc", "halt"), 0) << "the reset did not fire";
    EXPECT_EQ(get_int("rm", "halt"), 8) << "a cancelled reset fired";
    EXPECT_FALSE(fs::exists(kRegRoot + "/group/g1/grpstart_t"));
    // Queued before the one that fired: it would have fired by now.
    EXPECT_EQ(get_int("cluster", "isolate"), 1) << "a reset survived the last reg_term";
    // The fired reset removed its entry: nothing left to cancel, a new one may be queued.
    EXPECT_EQ(reg_reset_cancel("rc", "halt"), REG_ERR_NOT_FOUND);
    EXPECT_EQ(reg_reset("rc", "halt", REG_KIND_INT, 4, &zero, 1), 0);
    EXPECT_EQ(reg_term("test"), 0);

    close(release[1]);
    int status = 0;
    ASSERT_EQ(waitpid(other, &status, 0), other);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
