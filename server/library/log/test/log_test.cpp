#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdarg>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cs_run.h"
#include "event_spool.h"
#include "log_fixture.h"
#include "shmlog.h"

using namespace moxtest;

namespace {

// '#' stands for one digit; every other character must match itself.
bool like(const char* text, const std::string& pattern) {
    size_t i = 0;
    for (; text[i] && i < pattern.size(); ++i) {
        if (pattern[i] == '#' ? !std::isdigit(static_cast<unsigned char>(text[i]))
                              : text[i] != pattern[i])
            return false;
    }
    return !text[i] && i == pattern.size();
}

class LogTransport : public ::testing::TestWithParam<int> {
  protected:
    void SetUp() override {
        term_xml();
        write_tree(GetParam());
    }
};

// One record per transport, decoded byte for byte as the daemon does.
TEST_P(LogTransport, TraceLineTravelsAsOneRecord) {
    Receiver rx(GetParam());
    LOGLIB_OBJ* h = nullptr;
    ASSERT_EQ(log_init("rc", &h, 4, 0, nullptr), 0);
    ASSERT_NE(h, nullptr);
    EVENTC_LOG_INFO raw, rec;
    ASSERT_TRUE(rx.next(raw, rec));
    EXPECT_EQ(rec.dest, EVENTC_REQ_INITIALIZE);
    EXPECT_STREQ(rec.type, "rc");
    EXPECT_EQ(rec.pid, getpid());
    EXPECT_EQ(rec.destinfo.init.loglevel, 4);
    EXPECT_EQ(rec.destinfo.init.logsize, 1000000);
    EXPECT_EQ(rec.destinfo.init.startendmsgflag, 1);
    EXPECT_EQ(raw.destinfo.init.logsize, int32_t(htonl(1000000)));  // network order on the wire
    EXPECT_EQ(raw.destinfo.init.startendmsgflag, 1);                // host order on the wire
    ASSERT_TRUE(rx.next(rec));
    EXPECT_STREQ(rec.type, "uptime");
    EXPECT_EQ(rec.destinfo.init.logsize, 500000);
    EXPECT_EQ(rec.destinfo.init.startendmsgflag, 0);

    EXPECT_EQ(log_write(h, 8, 0, "src/file.cpp", 1, "f", "dropped"), MOXLOG_ERR_LEVEL);
    EXPECT_EQ(log_write(h, 3, 0, "x/abcdefghijklmn.cpp", 7, "handler", "odd %d", 3), 0);
    EXPECT_EQ(log_write(h, 4, 0, "dir/main.c", 123, "a_function_name_longer", "ready %s", "ok"), 0);
    ASSERT_TRUE(rx.next(raw, rec));
    EXPECT_EQ(std::memcmp(&raw.dest, "\0\0\0\3", 4), 0);
    EXPECT_EQ(rec.dest, EVENTC_REQ_LOCAL);
    EXPECT_EQ(rec.destinfo.local.loglevel, 3);
    EXPECT_TRUE(like(rec.destinfo.local.msg,
                     "- ##/##/## ##:##:##.###[#####:     ]abcdefghij:0007 handler         odd 3\n"))
        << rec.destinfo.local.msg;
    ASSERT_TRUE(rx.next(rec));
    EXPECT_TRUE(
        like(rec.destinfo.local.msg,
             "I ##/##/## ##:##:##.###[#####:     ]main.c:0123     a_function_name ready ok\n"))
        << rec.destinfo.local.msg;
    EXPECT_EQ(log_term(h), 0);
    ASSERT_TRUE(rx.next(rec));
    EXPECT_EQ(rec.dest, EVENTC_REQ_TERMINATE);
    EXPECT_TRUE(rx.quiet());
}

std::string method_name(const ::testing::TestParamInfo<int>& info) {
    static const char* const names[] = {"Unix", "Udp", "MessageQueue"};
    return names[info.param];
}
INSTANTIATE_TEST_SUITE_P(Methods, LogTransport, ::testing::Values(0, 1, 2), method_name);

class LogUnix : public ::testing::Test {
  protected:
    void SetUp() override {
        term_xml();
        write_tree(EVENTC_METHOD_UNIX);
    }
    LOGLIB_OBJ* open(Receiver& rx, const char* type = "rc", int level = 4) {
        LOGLIB_OBJ* h = nullptr;
        EXPECT_EQ(log_init(type, &h, level, 0, nullptr), 0);
        EVENTC_LOG_INFO rec;
        EXPECT_TRUE(rx.next(rec));  // the module
        EXPECT_TRUE(rx.next(rec));  // "uptime"
        return h;
    }
};

TEST_F(LogUnix, OpenArgumentsAndAbsentDaemon) {
    LOGLIB_OBJ* h = reinterpret_cast<LOGLIB_OBJ*>(0x1);
    EXPECT_EQ(log_init("rc", &h, -2, 0, nullptr), 0);  // logs nothing, handle untouched
    EXPECT_EQ(h, reinterpret_cast<LOGLIB_OBJ*>(0x1));
    EXPECT_EQ(log_init(nullptr, &h, 4, 0, nullptr), MOXLOG_ERR_PARAM);
    EXPECT_EQ(log_init("", &h, 4, 0, nullptr), MOXLOG_ERR_PARAM);
    EXPECT_EQ(log_init("rc", nullptr, 4, 0, nullptr), MOXLOG_ERR_HANDLEPTR);
    h = nullptr;
    EXPECT_EQ(log_init("rc", &h, 4, 0, nullptr), MOXLOG_ERR_SEND);  // no daemon
    EXPECT_EQ(h, nullptr);
    // A type longer than the record's field would share the entry of its first 31 characters.
    EXPECT_EQ(log_init(std::string(31, 't').c_str(), &h, 4, 0, nullptr), MOXLOG_ERR_SEND);
    EXPECT_EQ(log_init(std::string(32, 't').c_str(), &h, 4, 0, nullptr), MOXLOG_ERR_PARAM);
    EXPECT_EQ(log_write(nullptr, 1, 0, "f", 1, "f", "x"), MOXLOG_ERR_PARAM);
    EXPECT_EQ(log_term(nullptr), MOXLOG_ERR_PARAM);
}

TEST_F(LogUnix, LevelMinusOneWritesNothing) {
    Receiver rx(0);
    LOGLIB_OBJ* h = open(rx, "rc", -1);
    EXPECT_EQ(log_write(h, 1, 0, "f", 1, "f", "x"), 0);
    EXPECT_EQ(log_write(h, MOXLOG_LEVEL_EVENT, 1, "f", 1, "f", nullptr), 0);
    EXPECT_TRUE(rx.quiet());
    log_term(h);
}

TEST_F(LogUnix, LevelChangeInSegmentReachesRunningWriter) {
    ASSERT_EQ(shmlog_create(nullptr, kInstPath.c_str()), 0);  // the daemon's own copy
    ASSERT_EQ(shmlog_setloginfo("rc", 4, 1000000, 0), 0);
    Receiver rx(0);
    LOGLIB_OBJ* h = open(rx);
    EXPECT_EQ(log_write(h, 8, 0, "f.c", 1, "f", "hidden"), MOXLOG_ERR_LEVEL);
    ASSERT_EQ(shmlog_setloginfo("rc", 16, 0, 0), 0);
    EXPECT_EQ(log_write(h, 8, 0, "f.c", 1, "f", "shown"), 0);
    EVENTC_LOG_INFO rec;
    ASSERT_TRUE(rx.next(rec));
    EXPECT_NE(std::strstr(rec.destinfo.local.msg, "shown"), nullptr);
    ASSERT_EQ(shmlog_setloginfo("rc", -1, 0, 0), 0);
    EXPECT_EQ(log_write(h, 1, 0, "f.c", 1, "f", "silenced"), 0);
    EXPECT_TRUE(rx.quiet());
    log_term(h);
    shmlog_delete();
}

// The daemon names a new entry before it gives it a level: a writer that reads the entry
// in between must go on with its own level, not take the 0 as a level that drops every line.
TEST_F(LogUnix, EntryNamedButNotYetLevelledLeavesTheWriterItsOwnLevel) {
    ASSERT_EQ(shmlog_create(nullptr, kInstPath.c_str()), 0);
    ASSERT_EQ(shmlog_setloginfo("rc", 0, 0, 0), 0);  // the name alone
    Receiver rx(0);
    LOGLIB_OBJ* h = open(rx, "rc", 8);
    EXPECT_EQ(log_write(h, 4, 0, "f.c", 1, "f", "first line"), 0);
    EVENTC_LOG_INFO rec;
    ASSERT_TRUE(rx.next(rec));
    EXPECT_NE(std::strstr(rec.destinfo.local.msg, "first line"), nullptr);
    log_term(h);
    shmlog_delete();
}

TEST_F(LogUnix, LongLinesAreCutWithNewline) {
    Receiver rx(0);
    LOGLIB_OBJ* h = open(rx);
    std::string text(2000, 'x');
    EXPECT_EQ(log_write(h, 4, 0, "f.c", 1, "f", "%s %%d", text.c_str()), 0);
    EVENTC_LOG_INFO rec;
    ASSERT_TRUE(rx.next(rec));
    EXPECT_EQ(std::strlen(rec.destinfo.local.msg), 511u);
    EXPECT_EQ(rec.destinfo.local.msg[510], '\n');
    log_term(h);
}

// The line's fields as the format "%.10s:%04d" padded to 15, "%-15.15s", text, gives them.
TEST_F(LogUnix, LineFieldsAreCutAndPaddedAsTheFormatSays) {
    struct Case {
        const char* file;
        int line;
        const char* func;
        std::string text;
    };
    const Case kCases[] = {
        {"dir/sub/main.cpp", 7, "run", "plain"},
        {"averyveryverylongname.cpp", 123456, "a_function_name_much_longer", "cut name"},
        {nullptr, 0, nullptr, "no file, no function"},
        {"noslash.c", 42, "", "100% sure"},
        {"x/", 1, "exactly_fifteen", std::string(600, 'y')},
        {"neg.c", -3, "f", "a line number below zero"},
    };
    Receiver rx(0);
    LOGLIB_OBJ* h = open(rx);
    for (const Case& c : kCases) {
        ASSERT_EQ(log_write(h, 4, 0, c.file, c.line, c.func, "%s", c.text.c_str()), 0);
        EVENTC_LOG_INFO rec;
        ASSERT_TRUE(rx.next(rec)) << c.text;
        const char* base = c.file ? std::strrchr(c.file, '/') : nullptr;
        base = base ? base + 1 : (c.file ? c.file : "");
        char source[64], want[1024];
        std::snprintf(source, sizeof source, "%.10s:%04d", base, c.line);
        std::snprintf(want, sizeof want, "[%05d:     ]%-15s %-15.15s %s\n", int(getpid()), source,
                      c.func ? c.func : "", c.text.c_str());
        std::string expected = std::string("I ##/##/## ##:##:##.###") + want;
        if (expected.size() > 511) expected = expected.substr(0, 510) + "\n";
        EXPECT_TRUE(like(rec.destinfo.local.msg, expected)) << rec.destinfo.local.msg;
    }
    log_term(h);
}

// The ids and the date are worked out once and kept: a thread, a forked child and the next
// second must each still get their own.
TEST_F(LogUnix, RecordsCarryTheirWritersIdsAndTheTimeOfWriting) {
    Receiver rx(0);
    LOGLIB_OBJ* h = open(rx);
    auto stamp = [](time_t t) {
        tm local{};
        localtime_r(&t, &local);
        char text[32];
        std::snprintf(text, sizeof text, "%02d/%02d/%02d %02d:%02d:%02d", local.tm_year % 100,
                      local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
        return std::string(text);
    };
    auto expect_line = [&](const char* word, pid_t pid, pid_t tid, time_t before) {
        EVENTC_LOG_INFO rec;
        ASSERT_TRUE(rx.next(rec)) << word;
        const std::string msg = rec.destinfo.local.msg;
        EXPECT_EQ(rec.pid, pid) << word;
        EXPECT_EQ(rec.tid, tid) << word;
        char ids[32];
        if (tid == pid)
            std::snprintf(ids, sizeof ids, "[%05d:     ]", int(pid));
        else
            std::snprintf(ids, sizeof ids, "[%05d:%05d]", int(pid), int(tid));
        EXPECT_NE(msg.find(ids), std::string::npos) << msg;
        EXPECT_NE(msg.find(word), std::string::npos) << msg;
        // The line's second is the one before or after the write (it may have turned).
        const std::string date = msg.substr(2, 17);
        EXPECT_TRUE(date == stamp(before) || date == stamp(time(nullptr))) << msg;
        EXPECT_TRUE(like(msg.substr(19, 4).c_str(), ".###")) << msg;
    };

    for (int i = 0; i < 2; ++i) {  // the second one from what the first kept
        const time_t before = time(nullptr);
        ASSERT_EQ(log_write(h, 4, 0, "f.c", 1, "f", "main"), 0);
        expect_line("main", getpid(), getpid(), before);
    }
    std::atomic<pid_t> thread_id{0};
    time_t before = time(nullptr);
    std::thread([&] {
        thread_id = gettid();
        log_write(h, 4, 0, "f.c", 1, "f", "thread");
    }).join();
    expect_line("thread", getpid(), thread_id, before);

    before = time(nullptr);
    const pid_t child = fork();
    if (child == 0) _exit(log_write(h, 4, 0, "f.c", 1, "f", "child") == 0 ? 0 : 1);
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    expect_line("child", child, child, before);

    // A later second is dated as such, not from the second kept by the first lines.
    const time_t start = time(nullptr);
    while (time(nullptr) == start) usleep(20 * 1000);
    before = time(nullptr);
    ASSERT_EQ(log_write(h, 4, 0, "f.c", 1, "f", "later"), 0);
    expect_line("later", getpid(), getpid(), before);
    log_term(h);
}

// A writer opened before moxevent ends fails while it is gone and reaches the one started
// after it, on the first line and on every later one.
TEST_F(LogUnix, AWriterReachesARestartedDaemon) {
    auto rx = std::make_unique<Receiver>(0);
    LOGLIB_OBJ* h = open(*rx);
    EVENTC_LOG_INFO rec;
    EXPECT_EQ(log_write(h, 4, 0, "f.c", 1, "f", "first"), 0);
    ASSERT_TRUE(rx->next(rec));
    EXPECT_NE(std::strstr(rec.destinfo.local.msg, "first"), nullptr);
    rx.reset();
    EXPECT_EQ(log_write(h, 4, 0, "f.c", 1, "f", "nobody"), MOXLOG_ERR_SEND);
    rx = std::make_unique<Receiver>(0);
    for (const char* text : {"second", "third"}) {
        EXPECT_EQ(log_write(h, 4, 0, "f.c", 1, "f", "%s", text), 0);
        ASSERT_TRUE(rx->next(rec));
        EXPECT_NE(std::strstr(rec.destinfo.local.msg, text), nullptr);
    }
    log_term(h);
}

// The process's UNIX sockets, by inode, as /proc names them.
std::vector<std::string> own_sockets() {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
        if (!ec && target.rfind("socket:", 0) == 0) found.push_back(target);
    }
    return found;
}

TEST_F(LogUnix, HandlesOfAProcessShareOneSocketUntilTheLastIsClosed) {
    Receiver rx(0);
    const size_t before = own_sockets().size();
    std::vector<LOGLIB_OBJ*> handles;
    for (const char* type : {"rc", "trncl", "shmnm"}) handles.push_back(open(rx, type));
    EXPECT_EQ(own_sockets().size(), before + 1);  // the tests before it closed what they opened
    EVENTC_LOG_INFO rec;
    for (LOGLIB_OBJ* h : handles) {
        log_term(h);
        if (h != handles.back()) {
            // The others still write through the shared socket.
            ASSERT_TRUE(rx.next(rec));  // the termination
            EXPECT_EQ(log_write(handles.back(), 4, 0, "f.c", 1, "f", "still"), 0);
            ASSERT_TRUE(rx.next(rec));
            EXPECT_NE(std::strstr(rec.destinfo.local.msg, "still"), nullptr);
        }
    }
    EXPECT_EQ(own_sockets().size(), before);
}

// The policies an open reads stay loaded while a handle of the process is open, and are
// given back with the last one: a process opened afterwards, or this one once its handles
// are closed, reads a changed policy.
TEST_F(LogUnix, PoliciesReadByAnOpenAreLookedForAgainOnceTheLastHandleCloses) {
    Receiver rx(0);
    auto open_level = [&](const char* type) {
        LOGLIB_OBJ* h = nullptr;
        EXPECT_EQ(log_init(type, &h, 0, 0, nullptr), 0);
        EVENTC_LOG_INFO rec;
        EXPECT_TRUE(rx.next(rec));
        const int level = rec.destinfo.init.loglevel;
        EXPECT_TRUE(rx.next(rec));  // "uptime"
        return std::make_pair(h, level);
    };
    auto close = [&](LOGLIB_OBJ* h) {
        EVENTC_LOG_INFO rec;
        EXPECT_EQ(log_term(h), 0);
        EXPECT_TRUE(rx.next(rec));
    };
    auto [first, level] = open_level("rc");
    EXPECT_EQ(level, 4);
    write_file("etc/policy/log.pol",
               "<root><log><log><level>6</level><size>1000000</size></log></log></root>\n");
    auto [second, held] = open_level("trncl");
    EXPECT_EQ(held, 4) << "read again while the first handle was open";
    close(second);
    close(first);
    auto [third, fresh] = open_level("rc");
    EXPECT_EQ(fresh, 6);
    close(third);
    // A failed open gives its hold back as well.
    LOGLIB_OBJ* none = nullptr;
    EXPECT_EQ(log_util_init("rc", &none, 1, 0, 0, 0, 0, nullptr, nullptr), MOXLOG_ERR_LOGTYPE);
    write_file("etc/policy/log.pol",
               "<root><log><log><level>5</level><size>1000000</size></log></log></root>\n");
    auto [fourth, after_failure] = open_level("rc");
    EXPECT_EQ(after_failure, 5);
    close(fourth);
}

// A daemon that closes every descriptor it holds may get the shared socket's number back
// for a file of its own: a later handle makes a new socket and leaves that file alone.
TEST_F(LogUnix, ASharedSocketsNumberReusedForAFileIsLeftToThatFile) {
    Receiver rx(0);
    const std::vector<std::string> before = own_sockets();
    LOGLIB_OBJ* first = open(rx);
    int number = -1;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
        if (!ec && target.rfind("socket:", 0) == 0 &&
            std::find(before.begin(), before.end(), target) == before.end())
            number = std::stoi(entry.path().filename().string());
    }
    ASSERT_GE(number, 0);
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    ASSERT_EQ(dup2(pipe_fds[1], number), number);  // the socket closed, its number reused
    close(pipe_fds[1]);
    fcntl(pipe_fds[0], F_SETFL, O_NONBLOCK);

    LOGLIB_OBJ* second = open(rx, "trncl");
    EXPECT_EQ(log_write(second, 4, 0, "f.c", 1, "f", "after reuse"), 0);
    EVENTC_LOG_INFO rec;
    ASSERT_TRUE(rx.next(rec));
    EXPECT_NE(std::strstr(rec.destinfo.local.msg, "after reuse"), nullptr);
    log_term(second);
    char byte;
    EXPECT_EQ(read(pipe_fds[0], &byte, 1), -1);  // nothing written into the file
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_NE(fcntl(number, F_GETFD), -1);  // and it is still open
    close(number);
    close(pipe_fds[0]);
    // The handle whose socket went is refused its last record, and nothing worse.
    EXPECT_EQ(log_term(first), MOXLOG_ERR_SEND);
}

// A module's printf-style wrapper handing its arguments on as a va_list.
__attribute__((format(printf, 3, 4))) int module_log(LOGLIB_OBJ* h, int level, const char* fmt,
                                                     ...) {
    va_list ap;
    va_start(ap, fmt);
    int rc = log_vtrace(h, level, "src/module.cpp", 42, "module_fn", fmt, ap);
    va_end(ap);
    return rc;
}

// The line after its time and process columns: what both entries must write alike.
std::string after_ids(const char* msg) {
    const char* close = std::strchr(msg, ']');
    return close ? close : "";
}

// Wrappers built on the va_list entry write exactly the line log_trace writes, cut alike.
TEST_F(LogUnix, VaListEntryWritesWhatLogTraceWrites) {
    Receiver rx(0);
    LOGLIB_OBJ* h = open(rx);
    const struct {
        const char* name;
        int level;
        std::string text;
        int rc;
    } cases[] = {
        {"plain", 4, "ready", 0},
        {"percent in an argument stays data", 1, "100%d %s", 0},
        {"longer than a record", 4, std::string(2000, 'x'), 0},
        {"above the level in force", 8, "hidden", MOXLOG_ERR_LEVEL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(module_log(h, c.level, "%s|%d", c.text.c_str(), 7), c.rc);
        if (c.rc != 0) continue;
        EVENTC_LOG_INFO via_list, via_trace;
        ASSERT_TRUE(rx.next(via_list));
        ASSERT_EQ(
            log_trace(h, c.level, "src/module.cpp", 42, "module_fn", "%s|%d", c.text.c_str(), 7),
            0);
        ASSERT_TRUE(rx.next(via_trace));
        EXPECT_EQ(via_list.destinfo.local.loglevel, c.level);
        EXPECT_EQ(after_ids(via_list.destinfo.local.msg), after_ids(via_trace.destinfo.local.msg));
        EXPECT_NE(after_ids(via_list.destinfo.local.msg).find("module_fn"), std::string::npos);
        const size_t len = strnlen(via_list.destinfo.local.msg, sizeof via_list.destinfo.local.msg);
        ASSERT_GT(len, 0u);
        EXPECT_LE(len, 511u);
        EXPECT_EQ(via_list.destinfo.local.msg[len - 1], '\n');
    }
    EXPECT_TRUE(rx.quiet());
    va_list none{};
    EXPECT_EQ(log_vtrace(nullptr, 1, "f", 1, "f", "x", none), MOXLOG_ERR_PARAM);
    log_term(h);
}

TEST_F(LogUnix, PerformanceAndPlainLogs) {
    Receiver rx(0);
    LOGLIB_OBJ* h = nullptr;
    EXPECT_EQ(log_util_init("perf", &h, 2, 0, 0, 0, 0, "h", nullptr), MOXLOG_ERR_LOGTYPE);
    EXPECT_EQ(log_util_init("perf", &h, 3, 0, 0, 0, 0, "time,value", "perf/disk"), 0);
    EVENTC_LOG_INFO rec;
    ASSERT_TRUE(rx.next(rec));
    EXPECT_EQ(rec.destinfo.init.logtype, 3);
    EXPECT_EQ(rec.destinfo.init.rotate, 2);
    EXPECT_EQ(rec.destinfo.init.startendmsgflag, 0);
    EXPECT_EQ(rec.destinfo.init.noerr, -1);
    EXPECT_EQ(rec.destinfo.init.nolog, -1);
    EXPECT_EQ(rec.destinfo.init.nocur, 0);
    EXPECT_STREQ(rec.destinfo.init.header, "time,value");
    EXPECT_STREQ(rec.destinfo.init.dirpath, "perf/disk");
    EXPECT_EQ(log_util_write(h, "%d,%d", 1, 2), 0);
    ASSERT_TRUE(rx.next(rec));
    EXPECT_EQ(rec.destinfo.local.loglevel, 0);
    EXPECT_TRUE(like(rec.destinfo.local.msg, "\"####/##/## ##:##:##.###\",1,2\n"))
        << rec.destinfo.local.msg;
    log_util_term(h);
    EXPECT_EQ(log_util_init("plain", &h, 7, 0, 0, 0, 0, nullptr, std::string(1010, 'p').c_str()),
              MOXLOG_ERR_PATHLEN);
}

TEST_F(LogUnix, ChangeParameters) {
    Receiver rx(0);
    EXPECT_EQ(log_chg_param("rc", 0, 0, nullptr), MOXLOG_ERR_PARAM);
    struct {
        int level, size, dest;
    } cases[] = {{8, 2000, EVENTC_REQ_REINITIALIZE},
                 {8, 0, EVENTC_REQ_RELOGLVL},
                 {0, 2000, EVENTC_REQ_RELOGSZ}};
    for (const auto& c : cases) {
        EXPECT_EQ(log_chg_param("rc", c.level, c.size, nullptr), 0);
        EVENTC_LOG_INFO rec;
        ASSERT_TRUE(rx.next(rec));
        EXPECT_EQ(rec.dest, c.dest);
        EXPECT_EQ(rec.destinfo.init.loglevel, c.level);
        EXPECT_EQ(rec.destinfo.init.logsize, c.size);
    }
}

// A record the library would never send is refused on both sides.
// The text a line record carries after its header fields ("line 7"), or "" for others.
std::string line_word(const EVENTC_LOG_INFO& rec) {
    if (rec.dest != EVENTC_REQ_LOCAL) return "";
    std::string msg = rec.destinfo.local.msg;
    for (const char* word : {"line ", "after ", "child "}) {
        size_t at = msg.find(word);
        if (at != std::string::npos) return msg.substr(at, msg.find('\n', at) - at);
    }
    return "";
}

std::vector<std::string> spooled_words(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> words;
    uint32_t lost = 0;
    EXPECT_TRUE(event_spool_parse(
        {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()},
        [&](const EVENTC_LOG_INFO& frame) {
            EVENTC_LOG_INFO rec = frame;
            ASSERT_EQ(event_conv_byteorder(&rec, 2), 0);
            if (!line_word(rec).empty()) words.push_back(line_word(rec));
        },
        lost));
    EXPECT_EQ(lost, 0u);
    return words;
}

TEST_F(LogUnix, AFullSocketSpoolsInOrderAndAForkedChildSpoolsApart) {
    // Nobody reads the socket: its queue fills within the first lines.
    Receiver rx(0);
    const std::string spool = kInstPath + "/work/event/spool";
    std::filesystem::create_directories(spool);
    // In a process of its own: the spool is process-wide state.
    pid_t writer = fork();
    if (writer == 0) {
        LOGLIB_OBJ* h = nullptr;
        if (log_init("spool", &h, 4, 0, nullptr) != 0) _exit(1);
        for (int i = 0; i < 40; ++i) log_write(h, 4, 0, "f", 1, "f", "line %d", i);
        pid_t child = fork();
        if (child == 0) {
            for (int i = 0; i < 5; ++i) log_write(h, 4, 0, "f", 1, "f", "child %d", i);
            _exit(0);
        }
        int status = 0;
        waitpid(child, &status, 0);
        for (int i = 0; i < 5; ++i) log_write(h, 4, 0, "f", 1, "f", "after %d", i);
        log_term(h);
        _exit(WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 2);
    }
    int status = -1;
    ASSERT_EQ(waitpid(writer, &status, 0), writer);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    std::vector<std::string> words;
    for (EVENTC_LOG_INFO rec; rx.next(rec, 1);)
        if (!line_word(rec).empty()) words.push_back(line_word(rec));
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(spool))
        files.push_back(entry.path().filename());
    ASSERT_EQ(files.size(), 2u);
    if (files[1].rfind(std::to_string(writer) + ".", 0) == 0) std::swap(files[0], files[1]);
    ASSERT_EQ(files[0].rfind(std::to_string(writer) + ".", 0), 0u) << files[0];
    // The writer's lines: first on the socket, then in its own file, in order.
    for (const auto& word : spooled_words(spool + "/" + files[0])) words.push_back(word);
    std::vector<std::string> expected;
    for (int i = 0; i < 40; ++i) expected.push_back("line " + std::to_string(i));
    for (int i = 0; i < 5; ++i) expected.push_back("after " + std::to_string(i));
    EXPECT_EQ(words, expected);
    // The child left its parent's file alone and spooled into one of its own.
    EXPECT_EQ(spooled_words(spool + "/" + files[1]),
              (std::vector<std::string>{"child 0", "child 1", "child 2", "child 3", "child 4"}));
    std::filesystem::remove_all(spool);
}

TEST_F(LogUnix, ARecentSpoolOfAnotherSenderSpoolsAtOnceAnOldOneWaitsForRoom) {
    const std::string spool = kInstPath + "/work/event/spool";
    // Another sender's spool, written to just now (its wait for room went by without the
    // daemon reading) or an hour ago (no sign of a stall now).
    for (const bool recent : {true, false}) {
        SCOPED_TRACE(recent ? "recent spool" : "old spool");
        Receiver rx(0);
        std::filesystem::create_directories(spool);
        const std::string other = spool + "/1.1";
        std::ofstream(other).put('\0');
        if (!recent) {
            const timespec times[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
            ASSERT_EQ(utimensat(AT_FDCWD, other.c_str(), times, 0), 0);
        }
        const auto started = std::chrono::steady_clock::now();
        pid_t writer = fork();
        if (writer == 0) {
            LOGLIB_OBJ* h = nullptr;
            if (log_init("spool", &h, 4, 0, nullptr) != 0) _exit(1);
            for (int i = 0; i < 40; ++i) log_write(h, 4, 0, "f", 1, "f", "line %d", i);
            log_term(h);
            _exit(0);
        }
        const std::string prefix = std::to_string(writer) + ".";
        auto writer_file = [&]() -> std::string {
            for (const auto& entry : std::filesystem::directory_iterator(spool)) {
                std::string name = entry.path().filename();
                if (name.rfind(prefix, 0) == 0) return name;
            }
            return "";
        };
        // The daemon reads again as soon as the writer has either spooled or gone to sleep
        // in a wait for room, well within that wait: a waiting writer gets its room.
        auto asleep = [&] {
            const auto stat = cs::read_proc_stat("/proc/" + std::to_string(writer));
            return stat && stat->state == 'S';
        };
        bool slept = false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline && writer_file().empty() &&
               !(slept = asleep()))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::vector<std::string> words;
        for (EVENTC_LOG_INFO rec; rx.next(rec, 1);)
            if (!line_word(rec).empty()) words.push_back(line_word(rec));
        int status = -1;
        ASSERT_EQ(waitpid(writer, &status, 0), writer);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        const std::string file = writer_file();
        if (recent) {
            EXPECT_FALSE(slept);
            ASSERT_FALSE(file.empty())
                << "the writer waited for room: " << words.size() << " lines on the socket";
        } else {
            // Seen asleep in its wait, or (when this process got no time to look) at least
            // as long on the way as the wait.
            const auto ran = std::chrono::steady_clock::now() - started;
            EXPECT_TRUE(slept || ran >= std::chrono::milliseconds(50))
                << "the writer spooled without waiting for room";
        }
        if (!file.empty())
            for (const auto& word : spooled_words(spool + "/" + file)) words.push_back(word);
        std::vector<std::string> expected;
        for (int i = 0; i < 40; ++i) expected.push_back("line " + std::to_string(i));
        EXPECT_EQ(words, expected);
        std::filesystem::remove_all(spool);
    }
}

TEST(EventGate, DropsBadRecords) {
    EVENTC_LOG_INFO rec{};
    std::memcpy(rec.magicno, "tovi00001XYZ", 12);
    std::memcpy(rec.version, "evt10", 5);
    EXPECT_EQ(event_chkrequest(&rec), 0);
    rec.magicno[8] = '2';
    EXPECT_NE(event_chkrequest(&rec), 0);
    rec.dest = int32_t(htonl(8));
    EXPECT_EQ(event_conv_byteorder(&rec, 2), 1);
    EXPECT_EQ(event_conv_byteorder(&rec, 3), 1);
    struct {
        int32_t priority, level;
    } alert_levels[] = {{3, 1}, {4, 2}, {6, 4}, {0, 1}, {9, 4}};
    for (const auto& c : alert_levels) {
        rec.dest = int32_t(htonl(EVENTC_REQ_ALERT));
        rec.destinfo.alert.loglevel = int32_t(htonl(uint32_t(c.priority)));
        EXPECT_EQ(event_conv_byteorder(&rec, 2), 0);
        EXPECT_EQ(rec.destinfo.alert.loglevel, c.level) << c.priority;
    }
}

TEST(EventGate, DatagramsOfWrongSizeAreDropped) {
    term_xml();
    write_tree(0);
    Receiver rx(0);
    int s = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s/tmp/sockevent", kInstPath.c_str());
    char data[2157] = {};
    std::memcpy(data, "tovi00001", 9);
    std::memcpy(data + 16, "evt10", 5);
    for (size_t len : {size_t(2155), size_t(2157), size_t(2156)})
        ASSERT_EQ(sendto(s, data, len, 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr),
                  ssize_t(len));
    close(s);
    EVENTC_LOG_INFO rec;
    EXPECT_EQ(event_request(rx.fd(), &rec, sizeof rec), 4);
    EXPECT_EQ(event_request(rx.fd(), &rec, sizeof rec), 4);
    EXPECT_EQ(event_request(rx.fd(), &rec, sizeof rec), 0);
}

// libmoxxml opens its trace through libmoxlog while libmoxlog reads its settings through
// libmoxxml: both started from many threads at once, and forks beside them, whose handlers
// take both libraries' locks, must never wait on each other.
TEST(LockOrder, ConcurrentInitAndTermOfBothLibrariesAndForks) {
    term_xml();
    write_tree(EVENTC_METHOD_UDP, "", "", 1);  // UDP: sends succeed without a daemon
    auto run = std::async(std::launch::async, [] {
        std::vector<std::thread> threads;
        std::atomic<int> failures{0};
        for (int t = 0; t < 18; ++t) {
            threads.emplace_back([t, &failures] {
                for (int i = 0; i < 20; ++i) {
                    if (t >= 16) {
                        pid_t child = fork();
                        if (child == 0) _exit(0);
                        int status = -1;
                        if (child < 0 || waitpid(child, &status, 0) != child || status != 0)
                            ++failures;
                    } else if (t % 2 == 0) {
                        if (xmllib_init("rc") != 0) ++failures;
                        int32_t v;
                        int size = 4;
                        xmllib_get_value("/root/cluster/event/method", 1, &v, &size);
                        xmllib_term();
                    } else {
                        LOGLIB_OBJ* h = nullptr;
                        if (log_init("pm", &h, 4, 0, nullptr) != 0) ++failures;
                        log_write(h, 4, 0, "f.c", 1, "f", "line %d", i);
                        log_term(h);
                    }
                }
            });
        }
        for (auto& th : threads) th.join();
        return failures.load();
    });
    if (run.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
        ADD_FAILURE() << "initialisation deadlocked";
        std::_Exit(1);  // the deadlocked threads cannot be joined
    }
    EXPECT_EQ(run.get(), 0);
    term_xml();
}

TEST(HostName, ShortName) {
    char buf[256];
    ASSERT_EQ(moxgethostname(buf), 0);
    EXPECT_STREQ(buf, "mox-sandbox");
}

}  // namespace
