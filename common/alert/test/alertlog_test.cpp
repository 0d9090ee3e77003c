// The alert log library on real files in the sandbox's tmpfs (and an ext4 image on a loop
// device), with real fcntl locks and System V semaphores between real processes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/mount.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "moxalertlog.h"
#include "moxlog.h"
#include "moxxml.h"
#include "testfile.h"
#include "testlogsink.h"
#include "testloop.h"
#include "testproc.h"
#include "testtree.h"
#include "testwait.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const std::string inst = "/opt/vek/kestravion";
const std::string logdir = inst + "/alert/log/";
const std::string logfile = logdir + "alertlog.alt";
const std::string stopfile = "/tmp/alertlog-stop";

// MOX_BUILD_DIR must be set in the environment, because the string is built straight from what
// getenv returns.
std::string tooldir() {
    return std::string(std::getenv("MOX_BUILD_DIR")) + "/test-bin";
}

// mox.conf: the event transport of the log sink and optional webalert settings.
void configure(const std::string& webalert = "", const std::string& extra = "") {
    // The whole file is rewritten on each call, so settings from an earlier call are gone. A
    // non-empty extra takes the place of the dummyconf element rather than joining it, and it
    // lands directly under root, beside webalert.
    testfile::write_file(inst + "/etc/mox.conf",
                         "<root><cluster><event><method>0</method></event></cluster>"
                         "<webalert>" +
                             webalert + "</webalert>" +
                             (extra.empty() ? "<dummyconf>0</dummyconf>" : extra) + "</root>");
}

// Goes in as configure()'s first argument, which puts the limit under webalert. Processes started
// afterwards pick it up; the test process itself goes by alt_max_count.
std::string ring(int n) {
    return "<main><alertlog><maxrecordcount>" + std::to_string(n) +
           "</maxrecordcount></alertlog></main>";
}

// Each call is a separate process, so whatever two calls share has to pass through the log files,
// the configuration or the semaphores.
testproc::Output tool(const std::vector<std::string>& args) {
    return testproc::run_in(tooldir(), "alertlog-tool", args);
}

// Builds a record with a fixed write time, so records differ in the arguments alone. snprintf cuts
// a text that is too long for its field and terminates it.
ALERT_RECORD_INFO rec(const char* server, const char* time, const char* module, const char* event,
                      const char* level, uint32_t id, const char* msg = "m") {
    ALERT_RECORD_INFO r{};
    r.alert_id = id;
    std::snprintf(r.szServer, sizeof r.szServer, "%s", server);
    std::snprintf(r.szServerTime, sizeof r.szServerTime, "%s", time);
    std::snprintf(r.szModType, sizeof r.szModType, "%s", module);
    std::snprintf(r.szEventID, sizeof r.szEventID, "%s", event);
    std::snprintf(r.szLevel, sizeof r.szLevel, "%s", level);
    std::snprintf(r.szAlertMessage, sizeof r.szAlertMessage, "%s", msg);
    std::snprintf(r.szWriteTime, sizeof r.szWriteTime, "2026/01/01 00:00:00.000");
    return r;
}

// Hands over the record as raw bytes with its exact size. The length matters:
// RefusedRecordsAndInputLines passes 679 and gets -1.
int store(const ALERT_RECORD_INFO& r, int islocal = 0) {
    return udp_write_disk(reinterpret_cast<const char*>(&r), sizeof r, islocal);
}

// A missing file gives -1 instead of an error, so a wait that polls for a size can start before
// the log exists. The sizes expected in the tests follow one formula: 332 bytes of header plus 684
// for each record, which is 683 characters and a newline.
long file_size(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

// The log handle and the sink are made once for the suite and shared by its tests, while the log
// directory, the configuration and the ring limit are put back before each test.
class AlertLog : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        fs::create_directories(inst + "/tmp");  // the sink's socket
        fs::create_directories(inst + "/work");
        testtree::install_policies(inst);
        // The configuration must be on disk before xmllib_load_config reads it below, and the log
        // handle must exist before alert_log_lib_init receives it.
        configure();
        sink = new testlogsink::LogSink(inst);
        ASSERT_EQ(xmllib_init("alertlog_test"), 0);
        ASSERT_EQ(xmllib_load_config(), 0);  // the event method of the sink
        log_init("webalert", &handle, 32, 0, nullptr);
        tckconf = 100;
        ASSERT_EQ(alert_log_lib_init(handle), 0);
    }
    static void TearDownTestSuite() {
        log_term(handle);
        delete sink;
    }
    void SetUp() override {
        ASSERT_TRUE(sink->ok());
        ASSERT_NE(handle, nullptr);
        // Takes away the log, its indexes, the input file and the semaphore marker files together,
        // so a test starts with no log at all.
        fs::remove_all(inst + "/alert");
        // A stop file left by an earlier test would end the tool's loops as soon as they start.
        fs::remove(stopfile);
        configure();
        // The limit this process uses for its own stores. FullRingOverwritesTheOldestServerTime
        // lowers it to 4, which would otherwise carry over into later tests.
        alt_max_count = 10000;
        // wait_line and count look at what the sink has gathered, so lines from an earlier test
        // could satisfy them by mistake.
        sink->clear();
    }
    // The ids of the records, in the order given.
    static std::vector<uint32_t> ids(const ALERT_RECORD_INFO* r, int n) {
        std::vector<uint32_t> out;
        for (int i = 0; i < n; ++i) out.push_back(r[i].alert_id);
        return out;
    }

    static inline LOGLIB_OBJ* handle = nullptr;
    static inline testlogsink::LogSink* sink = nullptr;
};

TEST_F(AlertLog, FirstStoreWritesTheHeaderRecordAndSixIndexes) {
    const auto out = tool({"store", "local", "node1", "1", "1"});
    ASSERT_EQ(out.exit, 0) << out.out;
    // One header and one record: 332 + 684 = 1016 bytes.
    EXPECT_EQ(file_size(logfile), 332 + 684);
    const std::string text = testfile::read_file(logfile);
    // The six header lines take 19 + 23 + 26 + 25 + 20 + 26 = 139 bytes, because each number is
    // padded to eight places. The column titles start right after them, at 139.
    EXPECT_EQ(text.substr(0, 139),
              "Max count:   10000\nCurrent count:       1\nCurrent to write:       1\n"
              "Max record size:     683\nIs changed:     192\nCurrent alert Id:       1\n");
    EXPECT_EQ(text.substr(139, 10), "AlertID   ");
    EXPECT_EQ(text.substr(330, 2), "\n\n");
    EXPECT_EQ(text.substr(332, 10), "1         ");
    EXPECT_EQ(text.back(), '\n');
    for (const char* idx : idx_name) {
        const std::string itext = testfile::read_file(logdir + idx);
        // An index is a header of 148 bytes and one entry for each record. The entries of
        // srv_alt_id.idx are 84 bytes, ten more than the 74 of the others. The count sits at
        // offset 74.
        ASSERT_EQ(itext.size(), std::string(idx) == "srv_alt_id.idx" ? 148u + 84 : 148u + 74)
            << idx;
        EXPECT_EQ(itext.substr(74, 15), "Current count:1") << idx;
    }
    EXPECT_EQ(tool({"check"}).out, "consistent 1\n");
    // The two updates are separate processes and nothing is stored between them, so the mark of a
    // change lives outside the process and the first call uses it up.
    EXPECT_EQ(tool({"update"}).out, "1\n");
    EXPECT_EQ(tool({"update"}).out, "0\n");
}

// A destroyed (empty) log is removed with its indexes, and the caller's descriptor stays
// the caller's: its number is not freed for another open behind the caller's back.
TEST_F(AlertLog, DestroyedLogLeavesTheDescriptorOpen) {
    ASSERT_EQ(tool({"store", "local", "node1", "1", "1"}).exit, 0);
    ASSERT_EQ(truncate(logfile.c_str(), 0), 0);
    const int fd = open(logfile.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ALERT_FILE_HEADER h{};
    // An empty file holds no header, so the read fails with -1. That failure is also what sets off
    // the removal of the log and its indexes checked below.
    EXPECT_EQ(read_alert_header(fd, &h), -1);
    // F_GETFD fails on a closed descriptor, so this shows that the number is still open before
    // close() confirms it.
    EXPECT_NE(fcntl(fd, F_GETFD), -1);
    EXPECT_EQ(close(fd), 0);
    EXPECT_FALSE(fs::exists(logfile));
    EXPECT_FALSE(fs::exists(logdir + idx_name[0]));
}

TEST_F(AlertLog, FullRingOverwritesTheOldestServerTime) {
    configure(ring(5));
    // Seven records in time order: the ring keeps the newest five.
    ASSERT_EQ(tool({"store", "received", "node1", "1", "7"}).exit, 0);
    // Records 6 and 7 take over the slots of 1 and 2, so the file stays at five records: 332 + 5 *
    // 684 = 3752 bytes.
    EXPECT_EQ(file_size(logfile), 332 + 5 * 684);
    const auto last = tool({"last", "3"});
    // The tool prints the number of records first and then the records from the newest down, each
    // beginning with its id and a bar.
    EXPECT_NE(last.out.find("3\n7|"), std::string::npos) << last.out;
    EXPECT_NE(last.out.find("\n6|"), std::string::npos);
    EXPECT_NE(last.out.find("\n5|"), std::string::npos);
    EXPECT_EQ(tool({"check"}).out, "consistent 5\n");

    // In process: out of order times and ties; each write replaces the oldest by server time,
    // equal oldest times going by the time index's order (built by server name, then line).
    fs::remove_all(inst + "/alert");
    // The stores below run in this process, so the limit is set here and not through the
    // configuration file.
    alt_max_count = 4;
    const char* t1 = "2020/01/01 00:00:01.000";
    const char* t2 = "2020/01/01 00:00:02.000";
    ASSERT_EQ(store(rec("b", t2, "m", "1", "1", 1)), 0);
    ASSERT_EQ(store(rec("b", t1, "m", "1", "1", 2)), 0);
    ASSERT_EQ(store(rec("a", t1, "m", "1", "1", 3)), 0);
    ASSERT_EQ(store(rec("c", t2, "m", "1", "1", 4)), 0);
    // Full: "a" at t1 went to position 0 of the time index (equal to the first time, earlier
    // than the last), so the time index reads 3, 2, 1, 4 and the oldest goes first.
    struct Step {
        const char* time;
        uint32_t id;
        uint32_t replaced;  // id of the record that left
    };
    // Starting from the order 3, 2, 1, 4: record 5 pushes out 3 and leaves 2, 1, 4, 5; record 6
    // pushes out 2 and leaves 1, 4, 5, 6; record 7 pushes out 1. Record 7 is older than all the
    // others and is stored all the same, since the slot is chosen among the records already held.
    const Step steps[] = {{"2020/01/01 00:00:03.000", 5, 3},
                          {"2020/01/01 00:00:04.000", 6, 2},
                          {"2020/01/01 00:00:00.500", 7, 1}};
    for (const Step& s : steps) {
        SCOPED_TRACE(s.id);
        ASSERT_EQ(store(rec("d", s.time, "m", "1", "1", s.id)), 0);
        // There is room for eight, so a result of four shows the ring's limit and not the end of
        // the array.
        ALERT_RECORD_INFO all[8];
        const int n = alert_get_last(all, 8);
        ASSERT_EQ(n, 4);
        for (int i = 0; i < n; ++i) EXPECT_NE(all[i].alert_id, s.replaced);
    }
    EXPECT_EQ(tool({"check"}).exit, 0);
}

TEST_F(AlertLog, WideValuesKeepTheHeaderAt332AndTenDigitIdsRoundTrip) {
    configure(ring(123456789));
    ASSERT_EQ(tool({"store", "local", "node1", "4294967294", "1"}).exit, 0);
    const auto last = tool({"last", "1"});
    EXPECT_EQ(last.out.substr(0, 13), "1\n4294967294|") << last.out;
    EXPECT_EQ(file_size(logfile), 332 + 684);
    std::string text = testfile::read_file(logfile);
    EXPECT_EQ(text.substr(0, 20), "Max count:123456789\n");
    EXPECT_NE(text.find("Current alert Id:4294967294\n"), std::string::npos);
    EXPECT_EQ(text.substr(330, 2), "\n\n");
    EXPECT_EQ(text.substr(332, 10), "4294967294");
    // The write time column follows the full id column intact.
    EXPECT_EQ(text.substr(342, 4), text.substr(332 + 684 - 684 + 10, 4));
    // The id fills its ten-byte column completely, so the write time starts at 342 with no space
    // between. The tool must split the record by position, not by blanks.
    EXPECT_EQ(last.out.substr(13, 4), text.substr(342, 4));
    configure(ring(5));
    // The new process reads the limit of 5 and rewrites the header. The first line shrinks back to
    // 19 bytes while the id line stays at 28, so the titles begin at 139 + 2 = 141 and the end of
    // the header is still at 330.
    ASSERT_EQ(tool({"resize"}).exit, 0);
    text = testfile::read_file(logfile);
    EXPECT_EQ(text.substr(0, 19), "Max count:       5\n");
    EXPECT_EQ(text.substr(330, 2), "\n\n");
    EXPECT_EQ(text.substr(141, 10), "AlertID   ");  // after the ten-digit id line
    EXPECT_EQ(file_size(logfile), 332 + 684);
    EXPECT_EQ(tool({"last", "1"}).out.substr(0, 13), "1\n4294967294|");
}

TEST_F(AlertLog, ShrinkingKeepsTheNewestRecordsInTimeOrder) {
    // 400 + 400 records fill this ring exactly, so nothing is overwritten before the limit is
    // lowered.
    configure(ring(800));
    // Stored newest first, so time order differs from slot order.
    ASSERT_EQ(tool({"store", "local", "node1", "1", "400", "1767225600"}).exit, 0);
    ASSERT_EQ(tool({"store", "local", "node2", "1", "400", "1767000000"}).exit, 0);
    // Going from 800 to 500 drops the 300 oldest records. Those are node2's ids 1 to 300, because
    // its times start 225600 seconds before node1's although it was stored second.
    configure(ring(500));
    const auto out = tool({"--daemon", "resize"});
    ASSERT_EQ(out.exit, 0) << out.out;
    EXPECT_TRUE(sink->wait_line("adjust log file succeed !!!!!"));
    EXPECT_EQ(file_size(logfile), 332 + 500 * 684);
    EXPECT_EQ(tool({"check"}).out, "consistent 500\n");
    const std::string text = testfile::read_file(logfile);
    // The count line follows the 19-byte line with the limit and is itself 23 bytes long.
    EXPECT_EQ(text.substr(19, 23), "Current count:     500\n");
    // Slots 0-99 hold node2's newest 100, then node1's 400, all in time order.
    EXPECT_EQ(text.substr(332, 10), "301       ");
    EXPECT_EQ(text.substr(332 + 684 * 100, 10), "1         ");
    const auto last = tool({"last", "1"});
    // The newest record is node1's last one, id 400, which now sits in the final slot.
    EXPECT_EQ(last.out.substr(0, 6), "1\n400|");
}

TEST_F(AlertLog, SearchesByConditionTable) {
    // Record 103 has the earliest time but is stored fourth, so a search that returned storage
    // order would fail. The server names and the event ids are chosen to look alike: node1 and
    // node10, 10 and 010.
    const ALERT_RECORD_INFO data[] = {
        rec("node1", "2010/01/01 00:00:00.123", "modA", "10", "1", 100),
        rec("node10", "2010/01/01 00:00:01.000", "modA", "010", "2", 101),
        rec("node1", "2010/01/01 00:00:02.000", "modB", "5", "3", 102),
        rec("node1", "2009/12/31 23:59:59.000", "modB", "10", "1", 103),
        rec("node10", "2010/01/01 00:00:03.000", "modA", "7", "2", 104),
    };
    for (const auto& r : data) ASSERT_EQ(store(r), 0);
    struct Case {
        const char* name;
        const char *start, *stop, *server, *module, *event, *level;
        std::vector<uint32_t> want;  // newest first
    };
    // Both time bounds are inclusive, and a shorter bound sorts before a longer time that begins
    // with it. A stop of 00:00:00 therefore leaves out the record at 00:00:00.123, while the same
    // text as a start lets it in. Events 010 and 10 find the same records, but node1 does not find
    // node10.
    const Case cases[] = {
        {"no condition", "", "", "", "", "", "", {104, 102, 101, 100, 103}},
        {"bounds equal to a time",
         "2010/01/01 00:00:00.123",
         "2010/01/01 00:00:00.123",
         "",
         "",
         "",
         "",
         {100}},
        {"stop before the milliseconds", "", "2010/01/01 00:00:00", "", "", "", "", {103}},
        {"start before the milliseconds",
         "2010/01/01 00:00:00",
         "",
         "",
         "",
         "",
         "",
         {104, 102, 101, 100}},
        {"bounds before all times", "2000/01/01", "2001/01/01", "", "", "", "", {}},
        {"bounds after all times", "2011/01/01", "2012/01/01", "", "", "", "", {}},
        {"stop before start", "2010/01/01 00:00:02", "2010/01/01 00:00:01", "", "", "", "", {}},
        {"event 010", "", "", "", "", "010", "", {101, 100, 103}},
        {"event 10", "", "", "", "", "10", "", {101, 100, 103}},
        {"server node1", "", "", "node1", "", "", "", {102, 100, 103}},
        {"server node10", "", "", "node10", "", "", "", {104, 101}},
        {"module and level", "", "", "", "modA", "", "2", {104, 101}},
        {"time and server",
         "2010/01/01",
         "2010/01/01 00:00:02.000",
         "node1",
         "",
         "",
         "",
         {102, 100}},
        {"no such module", "", "", "", "modZ", "", "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The structure starts out zeroed, and an empty field puts no condition on the search.
        ALERT_SEARCH_INFO info{};
        std::strcpy(info.startTime, c.start);
        std::strcpy(info.stopTime, c.stop);
        std::strcpy(info.szServer, c.server);
        std::strcpy(info.szModule, c.module);
        std::strcpy(info.szEventId, c.event);
        std::strcpy(info.szLevel, c.level);
        ALERT_RECORD_INFO out[10];
        // Size and page go both ways. They hold the page size and page number asked for, and come
        // back as the number of records delivered and the page they are from, or 0 and -1 when
        // nothing matches. The return value counts the matches over all pages.
        int size = 10;
        int page = 0;
        const int n = alert_search(info, &size, &page, out);
        EXPECT_EQ(n, static_cast<int>(c.want.size()));
        if (c.want.empty()) {
            EXPECT_EQ(size, 0);
            EXPECT_EQ(page, -1);
        } else {
            EXPECT_EQ(ids(out, size), c.want);
        }
    }
}

TEST_F(AlertLog, PagingReusesTheKeptResultUntilARecordIsWritten) {
    // One server in every record (no list for it); 40 of 60 records at level 1.
    char time[32];
    // Each third record has level 2, so ids 3, 6 and so on up to 60 are left out of the search,
    // and 40 records remain, starting with 59, 58, 56, 55 from the newest.
    for (uint32_t i = 0; i < 60; ++i) {
        std::snprintf(time, sizeof time, "2010/01/01 00:%02u:%02u.000", i / 60, i % 60);
        ASSERT_EQ(store(rec("solo", time, "m", "1", i % 3 == 2 ? "2" : "1", i + 1)), 0);
    }
    ALERT_SEARCH_INFO info{};
    std::strcpy(info.szServer, "solo");
    std::strcpy(info.szLevel, "1");
    ALERT_RECORD_INFO out[15];
    struct Case {
        int page, want_size, want_page;
        uint32_t first_id;
    };
    // The matches come in pairs, three ids apart. Match 15 is the second of pair 7, so 58 - 3 * 7
    // = 37, and match 30 is the first of pair 15, so 59 - 3 * 15 = 14. Page 9 does not exist and
    // is answered with the last page, 2, which holds the remaining 10.
    const Case cases[] = {{0, 15, 0, 59}, {1, 15, 1, 37}, {2, 10, 2, 14}, {9, 10, 2, 14}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.page);
        int size = 15;
        int page = c.page;
        EXPECT_EQ(alert_search(info, &size, &page, out), 40);
        EXPECT_EQ(size, c.want_size);
        EXPECT_EQ(page, c.want_page);
        EXPECT_EQ(out[0].alert_id, c.first_id);
    }
    EXPECT_TRUE(sink->wait_line("the specified page number is wrong"));
    // Four searches ran with the same condition and no store between them, so the three after the
    // first can use the kept result.
    EXPECT_TRUE(testwait::eventually([] { return sink->count("alert file  not changed") >= 3; }));
    // This store must make the kept result invalid. Otherwise the search below would still report
    // 40 matches and miss record 61.
    ASSERT_EQ(store(rec("solo", "2010/01/01 01:00:00.000", "m", "1", "1", 61)), 0);
    int size = 15;
    int page = 0;
    EXPECT_EQ(alert_search(info, &size, &page, out), 41);
    EXPECT_EQ(out[0].alert_id, 61u);

    // The newest records, and pages over them.
    ALERT_RECORD_INFO last[70];
    EXPECT_EQ(alert_get_last(last, 0), 0);
    // Asking for more than the log holds returns what there is: the 60 records and the one added
    // above.
    EXPECT_EQ(alert_get_last(last, 70), 61);
    size = 8;
    page = 5;
    ALERT_RECORD_INFO pageout[8];
    // The newest 20 records, ids 61 down to 42, make pages of 8, 8 and 4. Page 5 is past the end
    // and becomes page 2, which starts at 61 - 16 = 45.
    EXPECT_EQ(get_alert_by_count(20, &size, &page, pageout), 20);
    EXPECT_EQ(page, 2);
    EXPECT_EQ(size, 4);
    EXPECT_EQ(ids(pageout, size), (std::vector<uint32_t>{45, 44, 43, 42}));
    size = 8;
    page = 0;
    EXPECT_EQ(get_alert_by_count(0, &size, &page, pageout), 0);
    EXPECT_EQ(page, -1);
}

TEST_F(AlertLog, ServerIdQueries) {
    // Server A lacks 5 and 6. Server B repeats ids 1 and 2 below, so an answer that mixed the
    // servers would show.
    const uint32_t held[] = {1, 2, 3, 4, 7, 8, 9};
    char time[32];
    for (uint32_t id : held) {
        std::snprintf(time, sizeof time, "2010/01/01 00:00:%02u.000", id);
        ASSERT_EQ(store(rec("A", time, "m", "1", "1", id)), 0);
    }
    ASSERT_EQ(store(rec("B", "2010/01/01 00:01:00.000", "m", "1", "1", 1)), 0);
    ASSERT_EQ(store(rec("B", "2010/01/01 00:01:01.000", "m", "1", "1", 2)), 0);
    struct Case {
        const char* server;
        uint32_t from;
        int flag;
        int rc;
        uint32_t id;
    };
    // With flag 0 the answer is the highest id held at or below the given one, and 0 asks for the
    // highest of all: 6 gives 4. With flag 1 it is the nearest missing id going down: 9 gives 6,
    // and 3 gives 1 because nothing is missing below it. An unknown server returns 1, with id 0
    // for flag 0 and the given id for flag 1.
    const Case cases[] = {{"A", 0, 0, 0, 9}, {"A", 9, 1, 0, 6}, {"A", 8, 0, 0, 8},
                          {"A", 6, 0, 0, 4}, {"A", 6, 1, 0, 6}, {"A", 3, 1, 0, 1},
                          {"C", 5, 0, 1, 0}, {"C", 5, 1, 1, 5}, {"B", 0, 0, 0, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.server) + " " + std::to_string(c.from) + " " +
                     std::to_string(c.flag));
        // Starts at a value that no case expects, so an id left unwritten fails the comparison.
        uint32_t id = 77;
        EXPECT_EQ(get_alert_id(c.server, c.from, &id, c.flag), c.rc);
        EXPECT_EQ(id, c.id);
    }
    // The search runs upwards here: the first missing id at or after 1 is 5, after 7 it is 10, and
    // 5 is missing itself.
    const uint32_t back[][2] = {{1, 5}, {7, 10}, {5, 5}};
    for (const auto& b : back) {
        uint32_t id = 0;
        EXPECT_EQ(get_back_notcont_alert_id("A", b[0], &id), 0);
        EXPECT_EQ(id, b[1]) << b[0];
    }
    std::vector<char> buf(4 * ALERT_LOG_BUF_STRIDE);
    // On entry the number of records the buffer can take, on return the number written. From id 5
    // on, server A holds 7, 8 and 9.
    int num = 4;
    ASSERT_EQ(get_alert_log("A", 5, &num, buf.data()), 0);
    ASSERT_EQ(num, 3);
    for (int k = 0; k < 3; ++k) {
        ALERT_RECORD_INFO r;
        // Records lie ALERT_LOG_BUF_STRIDE apart, not sizeof apart, so each is copied out from its
        // own offset instead of treating the buffer as an array.
        std::memcpy(&r, buf.data() + k * ALERT_LOG_BUF_STRIDE, sizeof r);
        EXPECT_EQ(r.alert_id, 7u + static_cast<uint32_t>(k));
    }
    // Zeroed first, so the entry after the last server reads as an empty name.
    char names[ALERT_SERVER_LIST_MAX][ALERT_SERVER_NAME_LEN] = {};
    EXPECT_EQ(get_server_name(names), 0);
    EXPECT_STREQ(names[0], "A");
    EXPECT_STREQ(names[1], "B");
    EXPECT_STREQ(names[2], "");
    // A duplicate is decided by server and id: this record has another time and still counts as
    // one. Id 3 below is held by A but not by B, so for B it is new.
    const ALERT_RECORD_INFO dup = rec("B", "2011/01/01", "m", "1", "1", 2);
    EXPECT_EQ(check_dup_alert(reinterpret_cast<const char*>(&dup)), 1);
    const ALERT_RECORD_INFO fresh = rec("B", "2011/01/01", "m", "1", "1", 3);
    EXPECT_EQ(check_dup_alert(reinterpret_cast<const char*>(&fresh)), 0);
}

TEST_F(AlertLog, RefusedRecordsAndInputLines) {
    // A message of nothing but spaces is turned down with 1, which differs from the -1 for a wrong
    // length. Neither adds a record, so the log below holds the single good one.
    ALERT_RECORD_INFO blank = rec("n", "2010/01/01", "m", "1", "1", 1, "   ");
    EXPECT_EQ(store(blank), 1);
    EXPECT_EQ(store(rec("n", "2010/01/01", "m", "1", "1", 1), 0), 0);
    EXPECT_EQ(udp_write_disk(reinterpret_cast<const char*>(&blank), 679, 0), -1);
    EXPECT_TRUE(sink->wait_line("the alert data length is wrong"));
    EXPECT_EQ(file_size(logfile), 332 + 684);

    const std::string input = logdir + "alerttmp.alt";
    struct Case {
        const char* level;
        const char* stored;
    };
    // Levels 1 and 2 are kept as given, while 7, 0 and x are stored as 3.
    const Case levels[] = {{"2", "2"}, {"7", "3"}, {"0", "3"}, {"x", "3"}, {"1", "1"}};
    std::string long_msg(600, 'z');
    for (const Case& c : levels) {
        ALERT_RECORD_INFO r = rec("n", "2010/01/01", "m", "1", c.level, 0);
        // Fills the message field to its last byte and leaves no terminator, so the library must
        // not rely on finding one.
        std::memcpy(r.szAlertMessage, long_msg.data(), sizeof r.szAlertMessage);
        ASSERT_EQ(alert_log_lib_write(&r), 0);
    }
    const auto lines = testfile::read_lines(input);
    ASSERT_EQ(lines.size(), 5u);
    for (size_t i = 0; i < lines.size(); ++i) {
        ASSERT_EQ(lines[i].size(), 683u);
        // The level column is eight bytes at 163 and the message column 512 bytes at 171, which
        // ends the line at 683. The message is cut to 511 characters, and a space keeps the
        // column's width.
        EXPECT_EQ(lines[i].substr(163, 8), std::string(levels[i].stored) + "       ");
        EXPECT_EQ(lines[i].substr(171, 512), std::string(511, 'z') + " ");
    }
    // Over the size limit the producers are refused.
    ASSERT_EQ(truncate(input.c_str(), 4194304), 0);
    ALERT_RECORD_INFO r = rec("n", "2010/01/01", "m", "1", "1", 0);
    EXPECT_EQ(alert_log_lib_write(&r), 0);
    EXPECT_EQ(alert_log_lib_write(&r), -1);
    EXPECT_TRUE(sink->wait_line("temporary file's size is too large,alert can not be wrote"));
}

TEST_F(AlertLog, WrongSizeIsRefusedOutsideTheDaemonAndCutBackInIt) {
    ASSERT_EQ(tool({"store", "received", "n", "1", "3"}).exit, 0);
    // An append cut off before its header rewrite.
    { std::ofstream(logfile, std::ios::app) << std::string(684, 'x'); }
    // Outside the daemon the mismatch is reported and the file is left alone, as the unchanged
    // size on the next line shows. A reader must not cut a file that it does not own.
    EXPECT_EQ(tool({"last", "1"}).exit, 1);
    EXPECT_EQ(file_size(logfile), 332 + 4 * 684);
    // The surplus is exactly one record, so the daemon cuts the file back to the three records
    // that the header counts.
    EXPECT_EQ(tool({"--daemon", "last", "1"}).out.substr(0, 4), "1\n3|");
    EXPECT_EQ(file_size(logfile), 332 + 3 * 684);
    // Anything else is set aside whole, and a new log begins.
    { std::ofstream(logfile, std::ios::app) << "xx"; }
    { std::ofstream(logfile, std::ios::app) << std::string(700, 'x'); }
    EXPECT_NE(tool({"--daemon", "last", "1"}).exit, 0);
    // The two additions make 2 + 700 = 702 bytes, which is not one whole record. The file is
    // renamed with its contents, surplus included, and the command itself still fails.
    EXPECT_EQ(file_size(logdir + "alertlog.alt.bad"), 332 + 3 * 684 + 702);
    EXPECT_EQ(tool({"last", "1"}).out, "0\n");
    // The new log is a header with no records.
    EXPECT_EQ(file_size(logfile), 332);
}

TEST_F(AlertLog, ProducersAppendWholeLines) {
    // Both producers append to the same input file at the same time, 1000 lines each.
    testproc::Spawned a(
        {tooldir() + "/alertlog-tool", "put", "a", "m", "1", "1", "t", "from a", "1000"});
    testproc::Spawned b(
        {tooldir() + "/alertlog-tool", "put", "b", "m", "1", "2", "t", "from b", "1000"});
    ASSERT_EQ(a.wait(), 0);
    ASSERT_EQ(b.wait(), 0);
    const std::string text = testfile::read_file(logdir + "alerttmp.alt");
    ASSERT_EQ(text.size(), 2000u * 684);
    int from_a = 0;
    for (size_t at = 0; at < text.size(); at += 684) {
        // Lines have a fixed length, so a single torn or mixed write would shift the rest and put
        // the newline in the wrong place. The server column, 65 bytes at offset 58, shows that no
        // line blends both producers.
        ASSERT_EQ(text[at + 683], '\n') << at;
        const std::string server = text.substr(at + 58, 65);
        ASSERT_TRUE(server == std::string("a") + std::string(64, ' ') ||
                    server == std::string("b") + std::string(64, ' '));
        from_a += server[0] == 'a' ? 1 : 0;
    }
    EXPECT_EQ(from_a, 1000);
}

// One writer with --check while readers poll, search and remove and rebuild index files.
void concurrent_store(bool threads, int records) {
    const std::string tool_path = tooldir() + "/alertlog-tool";
    const std::string count = std::to_string(records);
    // In this form the writer and both loops are threads of one process, which cannot end before
    // the stop file exists. The writer's progress therefore has to be watched through the file
    // size before the loops are told to stop.
    if (threads) {
        testproc::Spawned all({tool_path, "threads",
                               "store local w 1 " + count + " 1767225600 --check",
                               "loop update-search " + stopfile, "loop reopen " + stopfile});
        ASSERT_TRUE(
            testwait::eventually([&] { return file_size(logfile) == 332 + records * 684L; }, 240s));
        testfile::write_file(stopfile, "");
        EXPECT_EQ(all.wait(), 0);
    } else {
        testproc::Spawned poll({tool_path, "loop", "update-search", stopfile});
        testproc::Spawned reopen({tool_path, "loop", "reopen", stopfile});
        testproc::Spawned writer(
            {tool_path, "store", "local", "w", "1", count, "1767225600", "--check"}, 1);
        // Reads until the writer closes its output, which means it is done. The stop file comes
        // after that, so the loops run for the whole time the writer does.
        const std::string out = writer.read_all();
        EXPECT_EQ(writer.wait(), 0) << out;
        testfile::write_file(stopfile, "");
        EXPECT_EQ(poll.wait(), 0);
        EXPECT_EQ(reopen.wait(), 0);
    }
    // The ring limit is 10000 here and more than the callers store, so each record adds 684 bytes
    // and none is overwritten.
    EXPECT_EQ(file_size(logfile), 332 + records * 684L);
    EXPECT_EQ(tool({"check"}).out, "consistent " + count + "\n");
}

// Every search that meets the writer between its header rewrite and its index updates
// removes the flagged indexes, and the next open builds them again from the whole log, so
// the cost grows with the square of the records; CI runs the short form.
TEST_F(AlertLog, ConcurrentProcessesKeepCountsAndIndexes) {
    concurrent_store(false, 400);
    // Brings in the producers' side as well, so the semaphore sets counted below include what it
    // uses.
    ASSERT_EQ(tool({"put", "a", "m", "1", "1", "t", "input"}).exit, 0);
    // The three semaphore sets exist, private to root.
    const auto sems = testfile::read_lines("/proc/sysvipc/sem");
    int sets = 0;
    // The first line of /proc/sysvipc/sem holds the column titles. The loop counts all sets in the
    // IPC namespace, so a set made by another program would make the test fail.
    for (size_t i = 1; i < sems.size(); ++i) {
        std::istringstream words(sems[i]);
        std::string key, id, perms;
        words >> key >> id >> perms;
        EXPECT_EQ(perms, "600") << sems[i];
        ++sets;
    }
    EXPECT_EQ(sets, 3);
}

TEST_F(AlertLog, ConcurrentThreadsKeepCountsAndIndexes) {
    // fcntl record locks belong to the process, so they do not keep two of its threads apart. This
    // run shows that counts and indexes hold without that help.
    concurrent_store(true, 300);
}

// The web manager's views while the daemon appends: a reader never meets a record half
// stored (the log's count ahead of the indexes, an index header ahead of its entries, the
// writer's flags that would have a search remove the indexes), so no read is refused.
TEST_F(AlertLog, ReadersNeverFailWhileRecordsAreAppended) {
    const std::string tool_path = tooldir() + "/alertlog-tool";
    // Gives the readers something to find from their first pass on.
    ASSERT_EQ(tool({"store", "local", "w", "1", "30"}).exit, 0);
    // One reader is a process of its own and the other runs two reading loops as threads, so both
    // kinds of sharing meet the writer.
    testproc::Spawned reader1({tool_path, "loop", "read", stopfile}, 1);
    testproc::Spawned reader2(
        {tool_path, "threads", "loop read " + stopfile, "loop read " + stopfile}, 1);
    // Continues at id 31 with times 7200 seconds later than the other tests' usual start, so the
    // total is 30 + 400 = 430.
    testproc::Spawned writer({tool_path, "store", "local", "w", "31", "400", "1767232800"}, 1);
    const std::string out = writer.read_all();
    EXPECT_EQ(writer.wait(), 0) << out;
    testfile::write_file(stopfile, "");
    const std::string seen1 = reader1.read_all();
    const std::string seen2 = reader2.read_all();
    EXPECT_EQ(reader1.wait(), 0) << seen1;
    EXPECT_EQ(reader2.wait(), 0) << seen2;
    EXPECT_EQ(tool({"check"}).out, "consistent 430\n");
}

// What a search's build from an older log leaves when it is put in place after the writer
// moved on: an index short of more than the record being written. Topping it up by one
// would keep it short for good.
TEST_F(AlertLog, IndexBehindTheLogIsBuiltAgainNotToppedUp) {
    ASSERT_EQ(tool({"store", "local", "node1", "1", "3"}).exit, 0);
    const std::string idx = logdir + "server.idx";
    // A copy of the index with three entries. It is put back once the log holds five records, so
    // it is two short before the next store and three short after it.
    const std::string older = testfile::read_file(idx);
    ASSERT_EQ(tool({"store", "local", "node1", "4", "2", "1767229200"}).exit, 0);
    ASSERT_EQ(tool({"check"}).out, "consistent 5\n");
    fs::remove(idx);
    testfile::write_file(idx, older);
    // An index that is up to date lacks just the record being written. This one lacks more, so the
    // store has to build it from the whole log to reach six.
    ASSERT_EQ(tool({"store", "local", "node1", "6", "1", "1767232800"}).exit, 0);
    EXPECT_EQ(tool({"check"}).out, "consistent 6\n");
}

// A reader that builds an index while a new log is put in place (with its indexes
// removed, as the creation of a log does) must not place an index of the old log beside it:
// nothing would ever mark that index for rebuilding.
TEST_F(AlertLog, IndexOfAReplacedLogIsNotPutInPlace) {
    // Makes a valid log of one record and keeps its bytes, to be swapped in later for a log of
    // three records.
    ASSERT_EQ(tool({"store", "local", "other", "1", "1"}).exit, 0);
    const std::string newer = testfile::read_file(logfile);
    fs::remove_all(inst + "/alert");
    ASSERT_EQ(tool({"store", "local", "node1", "1", "3"}).exit, 0);
    // With this index missing, the reader started below has to build one from the three-record
    // log.
    fs::remove(logdir + "time.idx");
    // This must be the same path that the tool uses. A different marker file would give a
    // different semaphore, and the reader would not be held up.
    std::string marker = alt_cmd_path;
    if (marker.back() != '/') marker += '/';
    const int sem = get_semaphore((marker + "semcreate").c_str());
    ASSERT_GE(sem, 0);
    ASSERT_EQ(lock_semaphore(sem), 0);
    testproc::Spawned reader({tooldir() + "/alertlog-tool", "last", "1"}, 1);
    // GETNCNT is the number of processes waiting for the semaphore to rise, so a value above zero
    // means the reader has reached the lock. The result is kept and not asserted at once, since
    // leaving the test here would keep the semaphore locked and the reader stuck.
    const bool waiting = testwait::eventually([&] { return semctl(sem, 0, GETNCNT) > 0; }, 30s);
    if (waiting) {
        // Written under another name and then renamed, so the path changes from the old log to the
        // new one in a single step. A descriptor the reader already holds still refers to the old
        // log.
        testfile::write_file(logfile + ".new", newer);
        EXPECT_EQ(rename((logfile + ".new").c_str(), logfile.c_str()), 0);
        for (const char* idx : idx_name) fs::remove(logdir + idx);
    }
    ASSERT_EQ(unlock_semaphore(sem), 0);
    const std::string out = reader.read_all();
    EXPECT_EQ(reader.wait(), 0) << out;
    ASSERT_TRUE(waiting) << "the reader never waited to place its index";
    // The new log has one record. An index built from the old one would have three entries and
    // fail this check.
    EXPECT_EQ(tool({"check"}).out, "consistent 1\n");
}

TEST_F(AlertLog, LongConcurrentProcessesKeepCountsAndIndexes) {
    concurrent_store(false, 5000);
}

void killed_writer(int runs) {
    // A fixed seed repeats the same sequence of waits on each run, although the exact point of the
    // kill still depends on timing.
    std::mt19937 random(20260101);
    const std::string tool_path = tooldir() + "/alertlog-tool";
    long before = 0;
    for (int run = 0; run < runs; ++run) {
        SCOPED_TRACE(run);
        testproc::Spawned writer({tool_path, "--daemon", "store", "local", "node1",
                                  std::to_string(run * 1000 + 1), "1000",
                                  std::to_string(1767225600 + run * 1000)});
        // Waits for 1 to 30 new records and then up to 20 milliseconds more, so that the kills
        // land at different steps of a store.
        const long grow = 1 + static_cast<long>(random() % 30);
        ASSERT_TRUE(testwait::eventually(
            [&] { return file_size(logfile) >= 332 + (before + grow) * 684; }, 60s));
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
        kill(writer.pid(), SIGKILL);
        // The writer must be gone before the check opens the log, or the check would meet a
        // running store instead of what a dead one left behind.
        writer.wait();
        // Run as the daemon, since that is the mode that may cut a surplus record off the log.
        const auto check = tool({"--daemon", "check"});
        ASSERT_EQ(check.exit, 0) << check.out;
        // The word consistent and its space are 11 characters, so the number of records starts
        // there.
        const long now = std::atol(check.out.substr(11).c_str());
        // The file grows before the header counts the record. A kill between the two loses that
        // last record, so one less than the growth seen is allowed, but no more.
        EXPECT_GE(now, before + grow - 1);
        before = now;
    }
}

// A writer killed at random points: the next open recovers through the size check and the
// change flags, and the indexes agree with the log again.
TEST_F(AlertLog, KilledWriterNeverLosesTheLog) {
    killed_writer(10);
}

TEST_F(AlertLog, LongKilledWriterNeverLosesTheLog) {
    killed_writer(100);
}

TEST_F(AlertLog, SemaphoreOfAKilledHolderIsFree) {
    const std::string marker = inst + "/alert/bin/semcreate";
    fs::create_directories(inst + "/alert/bin");
    testproc::Spawned holder({"/bin/sh", "-c", "exec sleep 60"});
    // The child takes the semaphore, creates a file to say so and waits to be killed, without
    // unlocking. It leaves through _exit so that it does not run the test program's own cleanup.
    const pid_t child = fork();
    if (child == 0) {
        const int sem = get_semaphore(marker.c_str());
        if (sem < 0 || lock_semaphore(sem) != 0) _exit(1);
        testfile::write_file("/tmp/sem-held", "");
        pause();
        _exit(0);
    }
    ASSERT_TRUE(testwait::eventually([] { return fs::exists("/tmp/sem-held"); }));
    // SIGKILL cannot be caught, so the child has no chance to release the lock. The release has to
    // come from the kernel undoing a dead process's semaphore operations.
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    const int sem = get_semaphore(marker.c_str());
    ASSERT_GE(sem, 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(lock_semaphore(sem), 0);
    EXPECT_EQ(unlock_semaphore(sem), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    struct stat st {};
    ASSERT_EQ(stat(marker.c_str(), &st), 0);
    // The test creates just the directory. The marker file comes from get_semaphore, and its mode
    // must be 0644.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(AlertLog, SetUpResults) {
    struct Case {
        const char* name;
        std::string webalert;
        bool with_handle;
        int result;
        const char* printed;
    };
    const Case cases[] = {
        {"dummy configuration", "", true, 1, ""},
        {"service off, own log", "<use>0</use>", false, -2, ""},
        {"service off, caller's log", "<use>0</use>", true, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        configure(c.webalert,
                  std::string(c.name) == "dummy configuration" ? "<dummyconf>1</dummyconf>" : "");
        // Runs in a child process, so the changed configuration and the repeated set-up do not
        // reach the library state that the other tests share.
        const auto r = testproc::in_child([&] {
            xmllib_reload_config();
            return alert_log_lib_init(c.with_handle ? handle : nullptr);
        });
        EXPECT_EQ(r.value, c.result) << r.out;
    }
    EXPECT_TRUE(sink->wait_line("webalert is set to can not be used.<use = 0>"));
    // A key missing from the configuration and the policy.
    configure();
    const std::string pol = inst + "/etc/policy/webalert.pol";
    const std::string saved = testfile::read_file(pol);
    std::string cut = saved;
    // Cuts from the opening tag through the closing one; the 6 is the length of the closing tag.
    cut.erase(cut.find("<log>"), cut.find("</log>") + 6 - cut.find("<log>"));
    testfile::write_file(pol, cut);
    const auto r = testproc::in_child([&] {
        xmllib_reload_config();
        return alert_log_lib_init(handle);
    });
    // Put back before the results are examined. The policies are installed once for the whole
    // suite, so later tests need this file intact.
    testfile::write_file(pol, saved);
    EXPECT_EQ(r.value, -1);
    EXPECT_EQ(r.out, "read [/root/webalert/main/log/size] failed.\n");
}

TEST_F(AlertLog, PathPlacing) {
    struct Case {
        const char* value;
        const char* root;
        int isfile;
        const char* want;
    };
    // Kind 1 is a file: root and value are joined with one slash, whichever of them brings it.
    // Kind 0 is a directory and gets a closing slash. Kind 2 is the directory that holds the
    // value: a closing slash is ignored first, so alert/bin/ gives /inst/alert/. Without a root
    // the path starts at /.
    const Case cases[] = {
        {"/alert/log/alertlog.alt", "/inst/", 1, "/inst/alert/log/alertlog.alt"},
        {"alert/log/alertlog.alt", "/inst", 1, "/inst/alert/log/alertlog.alt"},
        {"alert/bin/moxaltd", "/inst", 2, "/inst/alert/bin/"},
        {"alert/bin/moxaltd/", "/inst", 2, "/inst/alert/bin/"},
        {"alert/bin/", "/inst", 2, "/inst/alert/"},
        {"alert/bin", "/inst", 0, "/inst/alert/bin/"},
        {"alert/x", nullptr, 1, "/alert/x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        // Passed as the second argument, so the element sits directly under root and is read as
        // /root/probe.
        configure("", std::string("<probe>") + c.value + "</probe>");
        const auto r = testproc::in_child([&] {
            char* out = nullptr;
            xmllib_reload_config();
            const int rc = config_path("/root/probe", &out, c.root, c.isfile);
            // The path is in the child's memory, so it travels back to the parent as captured
            // output.
            std::printf("%s", rc == 0 ? out : "failed");
            return rc;
        });
        EXPECT_EQ(r.out, c.want);
    }
    char dir[1024];
    char name[256];
    alert_name_path("/inst/alert/log/alertlog.alt", dir, name);
    EXPECT_STREQ(dir, "/inst/alert/log/");
    EXPECT_STREQ(name, "alertlog.alt");
    // The closing slash is dropped before splitting, so log becomes the name and not part of the
    // directory.
    alert_name_path("/inst/alert/log/", dir, name);
    EXPECT_STREQ(dir, "/inst/alert/");
    EXPECT_STREQ(name, "log");
}

TEST_F(AlertLog, RingOnExt4) {
    // An image of 64 MiB, attached to a loop device that mkfs formats below. Mounting it over the
    // alert directory puts the log and its indexes on ext4.
    testloop::LoopDevice dev("/tmp/alert-ext4.img", 64L << 20);
    ASSERT_FALSE(dev.device().empty());
    ASSERT_EQ(testproc::run({"/sbin/mkfs.ext4", "-q", "-F", dev.device()}), 0);
    fs::create_directories(inst + "/alert");
    ASSERT_EQ(mount(dev.device().c_str(), (inst + "/alert").c_str(), "ext4", 0, nullptr), 0);
    configure(ring(50));
    // 80 records into 50 slots, so the last 30 overwrite older ones in place, and the newest
    // record is 80.
    const auto out = tool({"store", "local", "node1", "1", "80", "1767225600", "--check"});
    EXPECT_EQ(out.exit, 0) << out.out;
    EXPECT_EQ(file_size(logfile), 332 + 50 * 684);
    EXPECT_EQ(tool({"check"}).out, "consistent 50\n");
    EXPECT_EQ(tool({"last", "1"}).out.substr(0, 5), "1\n80|");
    // Detaches the mount even if something still has it in use. Left mounted, the directory could
    // not be removed by the next test's SetUp.
    umount2((inst + "/alert").c_str(), MNT_DETACH);
}

}  // namespace
