// The application variant's layer: the command line, the memory log's lines, the muting of
// repeated alerts, how alerts are cut and split, and the receive's end marks.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common_world.h"
#include "cs_text.h"
#include "moxcommon.h"
#include "testlogsink.h"
#include "testwait.h"

extern "C" {
// Stub of a hook that a monitor program must define for the common layer to link. Like SetEnv
// below, it reports success with 0 and changes nothing.
int ReadConfig(void) {
    return 0;
}
int SetEnv(void) {
    return 0;
}
// The null first entry ends the table, so this program names no library function to look up.
DLLFUNC DllFunc[] = {{nullptr, ""}};
}

namespace {

using commontest::argv_of;
using commontest::kInstall;

// The parsed words and the description are globals that outlive a case, so they are emptied before
// each one. The -1 is outside the modes 0 to 3, which lets a case tell that a refused line left
// the flag untouched.
void clear_args() {
    gcommandflag = -1;
    gmonname[0] = glogdir[0] = gmonpid[0] = gshmbuf[0] = '\0';
}

// Each row gives the words after the program name and the state they must leave behind. Accepted
// lines return 0 with the mode: 0 for monitor, 1 for createtable, 2 for deletetable, 3 for
// collect. Refused ones return 3 and leave the cleared globals as they were. A final -d without a
// value is accepted with an empty directory, and a surplus word is ignored.
TEST(CommandLine, ModesNamesAndCollectArguments) {
    // The longest name accepted: 31 characters pass, and the row that appends one more is refused.
    const std::string n31(31, 'a');
    struct Case {
        std::vector<std::string> args;
        int result, flag;
        std::string name, logdir, pid;
    } cases[] = {
        {{"--monitor", "-n"}, 3, -1, "", "", ""},
        {{"--monitor", "-x", "m"}, 3, -1, "", "", ""},
        {{"--monitor", "-n", n31}, 0, 0, n31, "", ""},
        {{"--monitor", "-n", n31 + "b"}, 3, -1, "", "", ""},
        {{"--monitor", "-n", "a"}, 0, 0, "a", "", ""},
        {{"--monitor", "-n", "a b_c-d"}, 0, 0, "a b_c-d", "", ""},
        {{"--monitor", "-n", "-a"}, 3, -1, "", "", ""},
        {{"--monitor", "-n", "a "}, 3, -1, "", "", ""},
        {{"--monitor", "-n", "a/b"}, 3, -1, "", "", ""},
        {{"--collect", "-n", "m", "-d", "/var/x", "-p", "123"}, 0, 3, "m", "/var/x", "123"},
        {{"--collect", "-n", "m", "-p", "5", "-d"}, 0, 3, "m", "", "5"},
        {{"--collect", "-n", "m", "-d", "/" + std::string(1023, 'd')}, 3, -1, "", "", ""},
        {{"--collect", "-n", "m", "-d", "/x", "-p", std::string(32, '1')}, 3, -1, "", "", ""},
        {{"--createtable", "-n", "m"}, 0, 1, "m", "", ""},
        {{"--deletetable", "-n", "m", "extra"}, 0, 2, "m", "", ""},
        {{"--checkpoint", "-n", "m"}, 3, -1, "", "", ""},
        {{"--moni", "-n", "m"}, 3, -1, "", "", ""},
    };
    for (Case& c : cases) {
        std::vector<std::string> words = {"mox_testw"};
        words.insert(words.end(), c.args.begin(), c.args.end());
        std::vector<char*> argv = argv_of(words);
        clear_args();
        // The shortest rows make only three words, so the fourth is read for the label only when
        // it exists.
        SCOPED_TRACE(words.size() > 3 ? words[1] + " " + words[3] : words[1]);
        EXPECT_EQ(CheckArg(static_cast<int>(words.size()), argv.data()), c.result);
        EXPECT_EQ(gcommandflag, c.flag);
        EXPECT_EQ(gmonname, c.name);
        EXPECT_EQ(glogdir, c.logdir);
        EXPECT_EQ(gmonpid, c.pid);
        EXPECT_STREQ(gshmbuf, c.result == 0 ? "" : "Invalid parameter. ");
    }
}

// Walks the queue itself instead of a written file, so the test depends on the node links and on
// pcontent holding one finished line per entry.
TEST(MemoryLog, LinesKeepTheirTextAndFormat) {
    std::snprintf(gmonname, sizeof gmonname, "m1");
    ASSERT_EQ(init_memlog_queue(&glogqueue), 0);
    // Chosen to overrun the fixed columns: the file name loses its directory and is cut to ten
    // characters, the function to fifteen. The argument holds a percent sign to show that
    // formatted text is not taken as a format again: the result is "100% 50%d".
    LogTrace(2, "src/dir/averyverylongname.cpp", 7, "a_function_longer_than_15", "100%% %s",
             "50%d");
    LogTrace(64, "x.cpp", 12345, "f", "other");
    std::vector<std::string> lines;
    // Two traces give three entries, because a START line stands ahead of them in the queue.
    for (LOGMSG* e = glogqueue.front; e != nullptr; e = e->next) lines.push_back(e->pcontent);
    ASSERT_EQ(lines.size(), 3u);
    // Five decimal digits and eight hexadecimal ones, matched by shape since their values differ
    // between runs.
    const std::string stamp = R"(\[\d{5}:[0-9a-f]{8}\])";
    EXPECT_TRUE(std::regex_match(
        lines[0], std::regex(R"(\*\*\*\*\* START \[\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{3}\] )" +
                             stamp + "\n")))
        << lines[0];
    EXPECT_TRUE(
        std::regex_match(lines[1], std::regex(R"(W \d\d/\d\d \d\d:\d\d:\d\d\.\d{3})" + stamp +
                                              R"(averyveryl:0007 a_function_long )"
                                              R"(\[m1\]100% 50%d\n)")))
        << lines[1];
    EXPECT_TRUE(lines[2].rfind("- ", 0) == 0) << lines[2];
    // File and line share a column of fifteen, then a blank: "x.cpp:12345" is eleven characters,
    // so five blanks follow. The line number has at least four digits, hence 0007 above, and a
    // longer one is kept whole.
    EXPECT_NE(lines[2].find("x.cpp:12345     f               [m1]other\n"), std::string::npos)
        << lines[2];

    // A line is cut at 511 characters and still ends with its newline.
    LogTrace(4, "x.cpp", 1, "f", "%s", std::string(900, 'y').c_str());
    EXPECT_EQ(std::string(glogqueue.rear->pcontent).size(), 511u);
    EXPECT_EQ(std::string(glogqueue.rear->pcontent).back(), '\n');
    // Leaves the global queue empty, so that entries of this test do not reach a later one.
    memlog_term(&glogqueue);
    EXPECT_EQ(glogqueue.front, nullptr);
}

// A library that does not load is told in the 128-byte description with its errno, also
// when its path is longer than the description: the path's head gives way.
TEST(Library, ALongPathKeepsItsFileNameAndTheErrnoInTheDescription) {
    // 425 characters in all, several times the size of the description, so the path has to be
    // shortened.
    const std::string deep =
        "/nonexistent/" + std::string(200, 'd') + "/" + std::string(200, 'e') + "/libkeep.so";
    const struct {
        const char* name;
        std::string path;
        std::string head;
    } cases[] = {
        {"short path whole", "/nonexistent/libx.so",
         "Can not found library.  (libpath=/nonexistent/libx.so, errno="},
        {"long path", deep, "Can not found library.  (libpath=...eeee"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(cs::copy_field(glibpath, c.path));
        gshmbuf[0] = '\0';
        // The description is the result under test; it is emptied first so that text from an
        // earlier case cannot satisfy the match.
        EXPECT_EQ(InitLib(), INIT_ERR);
        const std::string d = gshmbuf;
        EXPECT_EQ(d.rfind(c.head, 0), 0u) << d;
        // Anchored at the end: the file name, the errno and the closing bracket must all have
        // survived the cut.
        EXPECT_TRUE(std::regex_search(d, std::regex(R"(/lib(x|keep)\.so, errno=\d+\)$)"))) << d;
        EXPECT_LT(d.size(), sizeof gshmbuf);
    }
    // The library path is global, and the tests after this one start without it.
    glibpath[0] = '\0';
}

// The file holds "message|number". IsOldError returns 1 when the message equals the stored one and
// 0 when it is new, and a new message replaces the old one while the number stays: "old|7 tail"
// becomes "new|7".
TEST(LastError, RepeatedMessagesAreOldAndTheSecondFieldIsCarried) {
    commontest::write_world();
    std::snprintf(ginstallpath, sizeof ginstallpath, "%s", kInstall.c_str());
    const std::string file = kInstall + "/log/mox_testw.m1.err";
    auto content = [&] {
        std::ifstream in(file);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    std::filesystem::remove(file);
    // Starts from a file that exists but is empty: the first message counts as new and the number
    // begins at 0.
    std::ofstream(file).close();
    EXPECT_EQ(IsOldError("testw", "m1", "first"), 0);
    EXPECT_EQ(content(), "first|0");
    EXPECT_EQ(IsOldError("testw", "m1", "first"), 1);
    EXPECT_EQ(content(), "first|0");
    EXPECT_EQ(IsOldError("testw", "m1", "second"), 0);
    EXPECT_EQ(content(), "second|0");
    std::ofstream(file) << "old|7 tail\n";
    EXPECT_EQ(IsOldError("testw", "m1", "new"), 0);
    EXPECT_EQ(content(), "new|7");
    // An empty message counts as old, so a caller that alerts on 0 stays silent.
    EXPECT_EQ(IsOldError("testw", "m1", ""), 1);
    std::filesystem::remove(file);
    EXPECT_EQ(IsOldError("testw", "m1", "fresh"), 0);  // a missing file is made
    EXPECT_EQ(content(), "fresh|0");
    DelTempFile("testw", "m1");
    EXPECT_FALSE(std::filesystem::exists(file));
}

// Alerts travel as events of the module's catalogue: four slots, the monitor name in the
// one after the text's fields.
class Alerts : public ::testing::Test {
  protected:
    // The order matters: the configuration must be on disk and the sink listening before InitFunc
    // runs, or its start-up would find neither.
    void SetUp() override {
        commontest::write_world();
        sink_ = std::make_unique<testlogsink::LogSink>(kInstall);
        ASSERT_TRUE(sink_->ok());
        std::vector<std::string> words = {"mox_testw", "--monitor", "-n", "m1"};
        std::vector<char*> argv = argv_of(words);
        ASSERT_EQ(InitFunc("testw", 4, argv.data()), 0) << gshmbuf;
    }
    // Runs while the sink still exists, since the fixture's members are destroyed after TearDown.
    void TearDown() override { ExitFunc(); }

    // Waits for at least n events numbered 1, then returns the lines that carry the monitor name
    // as a field. Lines with "altid=" are left out, so each alert is counted once.
    std::vector<std::string> alerts(std::size_t n) {
        // Delivery is asynchronous, so the count is polled for up to twenty seconds; a time-out is
        // recorded as a failure and the lines found so far are still returned.
        EXPECT_TRUE(testwait::eventually(
            [&] {
                const std::vector<int> ev = sink_->events();
                return static_cast<std::size_t>(std::count(ev.begin(), ev.end(), 1)) >= n;
            },
            std::chrono::seconds(20)));
        std::vector<std::string> out;
        for (const std::string& l : sink_->lines())
            if ((l.find("|m1") != std::string::npos || l.rfind("m1|", 0) == 0) &&
                l.find("altid=") == std::string::npos)
                out.push_back(l);
        return out;
    }
    std::unique_ptr<testlogsink::LogSink> sink_;
};

TEST_F(Alerts, TabsSplitTheTextAroundTheMonitorName) {
    AlertOutY2(__FILE__, __LINE__, __func__, 1, "plain");
    AlertOutY2(__FILE__, __LINE__, __func__, 1, "a\tb");
    AlertOutY2(__FILE__, __LINE__, __func__, 1, "a\tb\tc\td\te");
    AlertOutY2(__FILE__, __LINE__, __func__, 1, "");
    // The catalogue's message is four fields joined by bars. At most three come from the text and
    // the monitor name takes the next one, so of "a", "b", "c", "d", "e" the last two are dropped.
    // Empty text leaves the name in the first field.
    EXPECT_EQ(alerts(4), (std::vector<std::string>{"plain|m1||", "a|b|m1|", "a|b|c|m1", "m1|||"}));
}

TEST_F(Alerts, LongTextsAreCutInto400BytePiecesSparingADoubleByteCharacter) {
    AlertOutX1(__FILE__, __LINE__, __func__, std::string(1000, 'x').c_str(), nullptr, nullptr);
    // The 400th byte leads a Shift_JIS character: the piece ends before it.
    std::string sjis = std::string(399, 'y') + "\x82\xa0" + "z";
    // 402 bytes: 399 letters, a two-byte character and a "z". A cut at 400 would split the
    // character, so the pieces are 399 and 3 bytes.
    AlertOutX1(__FILE__, __LINE__, __func__, sjis.c_str(), nullptr, nullptr);
    const std::vector<std::string> got = alerts(5);
    ASSERT_EQ(got.size(), 5u);
    // A one-field alert ends in these five characters; taking them off leaves the length of the
    // piece itself.
    const std::size_t tail = std::string("|m1||").size();
    std::vector<std::size_t> sizes;
    for (const std::string& g : got) sizes.push_back(g.size() - tail);
    EXPECT_EQ(sizes, (std::vector<std::size_t>{400, 400, 200, 399, 3}));
    EXPECT_EQ(got[4].substr(0, 3), "\x82\xa0z");
}

// ReceiveData over a socket pair, the peer writing its pieces apart in time.
struct Peer {
    Peer() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0); }
    // The thread is joined before the descriptors are closed, because it still writes to one of
    // them. The join also makes its -1 visible here, which prevents a second close of the same
    // descriptor.
    ~Peer() {
        if (writer.joinable()) writer.join();
        close(fds[0]);
        if (fds[1] >= 0) close(fds[1]);
    }
    // The pieces are captured by value, so the thread does not depend on the caller's vector. Call
    // it once per object: assigning over a joinable thread ends the program.
    void play(std::vector<std::string> pieces, bool close_after) {
        writer = std::thread([this, pieces, close_after] {
            for (const std::string& p : pieces) {
                EXPECT_EQ(write(fds[1], p.data(), p.size()), static_cast<ssize_t>(p.size()));
                // The pause keeps the pieces apart, so that the receiver reads them as separate
                // chunks instead of one joined one.
                std::this_thread::sleep_for(std::chrono::milliseconds(150));
            }
            if (close_after) {
                close(fds[1]);
                fds[1] = -1;
            }
        });
    }
    int fds[2] = {-1, -1};
    std::thread writer;
};

// The mark counts when the data received so far ends with it. "+OK a\r" followed by "\nb" contains
// the mark but ends in "b", so the receive runs into its time-out and returns 11 with the data
// kept. A peer that closes early gives 0 with what had arrived.
TEST(Receive, EndMarksChunksAndGrowth) {
    // Kept short because the row that ends in a time-out waits it out in full.
    gwaittime = 1;
    struct Case {
        const char* name;
        const char* mark;
        std::vector<std::string> pieces;
        bool close_after;
        int result;
        std::string data;
    } cases[] = {
        {"mark at a chunk's end", "\r\n", {"+OK a", "b\r\n", "late"}, false, 0, "+OK ab\r\n"},
        {"mark split over two chunks", "\r\n", {"+OK a\r", "\nb"}, false, 11, "+OK a\r\nb"},
        {"chunk shorter than the mark", "\r\n", {"+OK a\r", "\n"}, false, 0, "+OK a\r\n"},
        {"no mark: the first chunk", nullptr, {"220 a", "more"}, false, 0, "220 a"},
        {"closed before the mark", "\r\n", {"+OK"}, true, 0, "+OK"},
        {"longer than the buffer",
         "\r\n",
         {std::string(600, 'q') + "\r\n"},
         false,
         0,
         std::string(600, 'q') + "\r\n"},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        gendmark = c.mark;
        Peer peer;
        peer.play(c.pieces, c.close_after);
        // Far smaller than the 602 bytes of the last row, which forces the buffer to grow. Pointer
        // and size go by address, and the pointer that comes back is the one to free.
        int size = 16;
        char* buf = static_cast<char*>(std::malloc(size));
        EXPECT_EQ(ReceiveData(peer.fds[0], &buf, &size), c.result);
        EXPECT_EQ(std::string(buf), c.data);
        // Strictly greater: the reported size must leave room for the terminating null.
        EXPECT_GT(size, static_cast<int>(std::strlen(buf)));
        std::free(buf);
    }
    // A null mark is the state in which the first chunk ends a receive; it is put back for later
    // tests.
    gendmark = nullptr;
}

}  // namespace
