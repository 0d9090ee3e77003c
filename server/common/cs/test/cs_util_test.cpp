// The small utilities as a caller sees them: results, texts, directories, trace lines.
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cs.h"

namespace {
struct Line {
    int level;
    std::string text;
};
std::vector<Line> traced;
}  // namespace

void cs_rmdir_test_record(int level, const char* text);

// Takes the place of the log client's log_write (a program's definition comes first):
// records what the utilities write through a handle.
extern "C" int log_write(LOGLIB_OBJ*, int level, int, const char*, int, const char*,
                         const char* format, ...) {
    char text[600];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    traced.push_back({level, text});
    cs_rmdir_test_record(level, text);
    return 0;
}

namespace {
LOGLIB_OBJ* const handle = reinterpret_cast<LOGLIB_OBJ*>(0x1000);

bool is_dir(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

TEST(CsItoasc, Table) {
    struct Case {
        int src;
        int len;
        int ret;
        const char* text;
    } cases[] = {
        {0, 2, CS_OK, "0"},
        {12345, 5, CS_NG, ""},
        {12345, 6, CS_OK, "12345"},
        {-1, 3, CS_OK, "-1"},
        {-45, 4, CS_OK, "-45"},
        {-45, 3, CS_NG, ""},
        {INT_MAX, 11, CS_OK, "2147483647"},
        {INT_MIN + 1, 12, CS_OK, "-2147483647"},
        {INT_MIN, 30, CS_NG, ""},
        {7, 1, CS_NG, ""},
    };
    for (const auto& c : cases) {
        char buf[32];
        std::memset(buf, 'x', sizeof buf);
        EXPECT_EQ(cs_itoasc(c.src, c.len, buf, nullptr), c.ret) << c.src << " len " << c.len;
        EXPECT_STREQ(buf, c.text) << c.src << " len " << c.len;
        // Nothing is written past the given length.
        EXPECT_EQ(buf[c.len], 'x') << c.src << " len " << c.len;
    }
}

TEST(CsItoasc, TracesThroughHandleOnly) {
    char buf[8];
    traced.clear();
    ASSERT_EQ(cs_itoasc(12345, 3, buf, nullptr), CS_NG);
    EXPECT_TRUE(traced.empty());
    ASSERT_EQ(cs_itoasc(12345, 3, buf, handle), CS_NG);
    ASSERT_EQ(traced.size(), 3u);
    EXPECT_EQ(traced[0].level, 16);
    EXPECT_EQ(traced[1].level, 1);
    EXPECT_EQ(traced[1].text, "small buffer. (figure=5 wrpos=0 len=3)");
    EXPECT_EQ(traced[2].level, 1);
}

TEST(CsMkdir, CreatesParentsThenReportsExisting) {
    const std::string root = "/tmp/cs_mkdir";
    traced.clear();
    EXPECT_EQ(cs_mkdir((root + "/a/b/c").c_str(), handle), CS_OK);
    EXPECT_TRUE(is_dir(root + "/a/b/c"));
    struct stat st {};
    ASSERT_EQ(::stat((root + "/a").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0700, 0700u);
    EXPECT_EQ(st.st_mode & 0022, 0u);
    // Every level writes its own start and end lines.
    int starts = 0;
    for (const auto& line : traced) starts += line.text.rfind("start - (path=", 0) == 0;
    EXPECT_EQ(starts, 4);
    EXPECT_EQ(traced.back().text, "end - (ret=0 path=" + root + "/a/b/c)");
    EXPECT_EQ(cs_mkdir((root + "/a/b/c").c_str(), nullptr), CS_EXIST);
}

TEST(CsMkdir, Refusals) {
    ASSERT_EQ(::mkdir("/tmp/cs_refuse", 0755), 0);
    FILE* file = std::fopen("/tmp/cs_refuse/file", "w");
    ASSERT_NE(file, nullptr);
    std::fclose(file);
    std::string too_long = "/tmp/" + std::string(1019, 'n');  // 1024 characters
    struct Case {
        const char* name;
        const char* path;
        int ret;
    } cases[] = {
        {"null", nullptr, CS_NG},
        {"empty", "", CS_NG},
        {"file as parent", "/tmp/cs_refuse/file/sub", CS_NG},
        {"file of that name", "/tmp/cs_refuse/file", CS_EXIST},
        {"over 1023 characters", too_long.c_str(), CS_NG},
    };
    for (const auto& c : cases) EXPECT_EQ(cs_mkdir(c.path, nullptr), c.ret) << c.name;
    EXPECT_FALSE(is_dir("/tmp/" + std::string(1019, 'n')));
}

TEST(CsGethostname, SuffixAndBounds) {
    // The sandbox gives this test a host name of its own.
    struct Case {
        const char* hostname;
        int len;
        int suffix;
        int ret;
        const char* text;
    } cases[] = {
        {"node1.example.test", 64, 1, CS_OK, "node1"},
        {"node1.example.test", 64, 0, CS_OK, "node1.example.test"},
        {".hidden.test", 64, 1, CS_OK, ".hidden.test"},
        {"node1", 64, 1, CS_OK, "node1"},
        {"node1", 6, 0, CS_OK, "node1"},
        {"node1", 5, 0, CS_NG, ""},  // no room for the terminator
        {"node1", 64, 2, CS_NG, nullptr},
        {"node1", 0, 0, CS_NG, nullptr},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(::sethostname(c.hostname, std::strlen(c.hostname)), 0);
        char buf[64];
        std::memset(buf, 'x', sizeof buf);
        EXPECT_EQ(cs_gethostname(buf, c.len, c.suffix, nullptr), c.ret) << c.hostname;
        if (c.text) {
            EXPECT_STREQ(buf, c.text) << c.hostname << " len " << c.len;
        }
        if (c.len > 0 && c.len < 64) {
            EXPECT_EQ(buf[c.len], 'x');
        }
    }
    EXPECT_EQ(cs_gethostname(nullptr, 10, 0, nullptr), CS_NG);
}

}  // namespace
