// The daemon's utilities: string blocks, trimming, shell children (environment limit,
// inherited descriptors, the stop of a child that ignores SIGTERM), and tick differences
// across the wrap of the counter.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "rc_util.h"

namespace {

std::string block_text(const char* b) {
    return std::string(b, static_cast<size_t>(blksize(b)));
}

TEST(StringBlock, BuildsAndWalks) {
    char b[64] = {};
    EXPECT_EQ(blkstrhead(b), nullptr);
    EXPECT_EQ(blkstrnum(b), 0);
    EXPECT_EQ(blksize(b), 2);
    blkstrcat(b, "ab");
    blkstrcat(b, "");  // an empty string would end the block: ignored
    blkstrcat(b, "c");
    EXPECT_EQ(block_text(b), std::string("ab\0c\0\0", 6));
    EXPECT_EQ(blkstrnum(b), 2);
    EXPECT_STREQ(blkstrhead(b), "ab");
    EXPECT_STREQ(blkstrnext(blkstrhead(b)), "c");
    EXPECT_EQ(blkstrnext(blkstrnext(blkstrhead(b))), nullptr);
    EXPECT_EQ(blkstrcmp(b, "c"), b + 3);
    EXPECT_EQ(blkstrcmp(b, "a"), nullptr);  // whole strings only
    char copy[64];
    std::memset(copy, 'x', sizeof copy);
    blkcpy(copy, b);
    EXPECT_EQ(block_text(copy), block_text(b));
    EXPECT_EQ(copy[6], 'x');
}

TEST(CutSpace, Table) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"  name \t", "name"}, {"name", "name"},
        {" \t\n ", ""},        {"", ""},
        {"a b", "a b"},        {std::string(2000, 'y'), std::string(1023, 'y')},
    };
    for (const Case& c : cases) {
        std::vector<char> buf(c.in.begin(), c.in.end());
        buf.push_back('\0');
        EXPECT_EQ(rc_cutspace(buf.data()), 0);
        EXPECT_EQ(std::string(buf.data()), c.out) << "input of " << c.in.size() << " chars";
    }
}

TEST(Ticks, PassedAcrossTheWrap) {
    struct Case {
        unsigned now, since, ticks;
        bool passed;
    } cases[] = {
        {6000, 0, 6000, true},
        {5999, 0, 6000, false},
        {100, 0xFFFFFF00u, 6000, false},  // 356 ticks after the wrap
        {5800, 0xFFFFFF00u, 6000, true},  // 6056 ticks after the wrap
    };
    for (const Case& c : cases)
        EXPECT_EQ(rc_ticks_passed(c.now, c.since, c.ticks), c.passed)
            << c.now << " since " << c.since;
}

std::string env_block(int n) {
    std::string b;
    for (int i = 0; i < n; ++i) b += "V" + std::to_string(i) + "=1" + '\0';
    return b + '\0' + '\0';
}

int wait_exit(pid_t pid) {
    int status = 0;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > until) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        usleep(10000);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ShellChild, EnvironmentOf255StringsStarts256AreRefused) {
    pid_t pid = 0;
    std::string ok = env_block(255);
    ASSERT_EQ(prcfork("[ \"$V254\" = 1 ] && [ -z \"$HOME\" ]", ok.data(), &pid), 0);
    EXPECT_EQ(wait_exit(pid), 0);
    std::string too_many = env_block(256);
    errno = 0;
    EXPECT_EQ(prcfork("true", too_many.data(), &pid), -1);
    EXPECT_EQ(errno, ENOMEM);
}

// Names that a shell would split, expand or run reach the program as they are.
TEST(ShellChild, ArgumentVectorPassesEachArgumentUnchangedInItsOwnGroup) {
    const std::string out = "/tmp/rc_util_argv";
    const std::string pwn = "/tmp/rc_util_pwn";
    std::remove(pwn.c_str());
    const std::string script = "{ printf '%s|' \"$@\"; echo; } > " + out +
                               "; echo \"$$ $(cut -d' ' -f5 /proc/$$/stat)\" >> " + out +
                               "; printf %s \"$AGENTVAR\" >> " + out;
    const char* argv[] = {"/bin/sh", "-c", script.c_str(), "sh", "$(touch /tmp/rc_util_pwn)",
                          "a\"b c",  "",   nullptr};
    std::string env = std::string("AGENTVAR=x y") + '\0' + '\0';
    pid_t pid = 0;
    ASSERT_EQ(prcfork_argv(argv, env.data(), &pid), 0);
    EXPECT_EQ(wait_exit(pid), 0);
    std::ifstream in(out);
    std::string args, ids, var;
    std::getline(in, args);
    std::getline(in, ids);
    std::getline(in, var);
    EXPECT_EQ(args, "$(touch /tmp/rc_util_pwn)|a\"b c||");
    std::istringstream pids(ids);
    pid_t self = 0, group = 0;
    pids >> self >> group;
    EXPECT_EQ(self, group) << ids;
    EXPECT_EQ(var, "x y");
    EXPECT_FALSE(std::ifstream(pwn).good());

    const char* missing[] = {"/nonexistent/agent", nullptr};
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(prcfork_argv(missing, nullptr, &pid), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1)) << "no retries";
}

TEST(ShellChild, GetsNoDescriptorAboveStderrAndDefaultSignals) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);  // inherited by fork unless something closes it
    signal(SIGPIPE, SIG_IGN);
    pid_t pid = 0;
    const std::string out = "/tmp/rc_util_fds";
    ASSERT_EQ(
        prcfork_siginit(("exec >" + out + "; ls /proc/$$/fd; grep SigIgn /proc/$$/status").c_str(),
                        nullptr, &pid),
        0);
    EXPECT_EQ(wait_exit(pid), 0);
    signal(SIGPIPE, SIG_DFL);
    close(p[0]);
    close(p[1]);
    std::ifstream in(out);
    std::string line;
    std::vector<std::string> fds;
    std::string sigign;
    while (std::getline(in, line)) {
        if (line.rfind("SigIgn:", 0) == 0)
            sigign = line;
        else
            fds.push_back(line);
    }
    EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"}));
    EXPECT_NE(sigign.find("0000000000000000"), std::string::npos) << sigign;
}

TEST(ShellChild, KillReapsAChildThatIgnoresTerm) {
    pid_t pid = 0;
    ASSERT_EQ(prcfork("trap '' TERM; exec sleep 30", nullptr, &pid), 0);
    usleep(300000);  // the trap is set before SIGTERM arrives
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(prckill(pid), 0);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(3500));  // SIGKILL only after the four polls
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);     // reaped

    ASSERT_EQ(prcfork("exec sleep 30", nullptr, &pid), 0);
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(prckill(pid), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
    EXPECT_EQ(prckill(pid), -1);  // gone
}

}  // namespace
