// The collector's statistics of one interval: the header of the enabled column groups, the
// CSV line written for them (counter wrap at 2^50 included), the display's cells, the
// elapsed-time helpers, and the end of a collector that is asked to stop.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <thread>

#include "admn_perf.h"
#include "mdadmn.h"
#include "mdfunc_world.h"
#include "moxlog.h"
#include "testlogsink.h"
#include "testwait.h"

namespace {

// Feeds hand-made pairs of counter snapshots to the interval calculation and compares the text
// that comes out. The log variant goes through the PerfLine fixture, which opens one performance
// log per test on the first call of line() and reads the result back from a log sink. The display
// variant needs no log entry and is captured from stdout. The kill test works on real forked sleep
// processes and judges the outcome by the logged lines.
constexpr std::uint64_t kCounterWrap = 1ULL << 50;

class PerfLine : public testing::Test {
  protected:
    void SetUp() override {
        mdworld::make_world();
        sink_.emplace(mdworld::kInst);
        // A failed ASSERT here skips the test body, but TearDown still runs, so it must cope with
        // an entry whose log was never opened.
        ASSERT_TRUE(sink_->ok());
        ASSERT_TRUE(Juplog_initialize(MDFUNC_MODULE_MDPERF));
        std::snprintf(entry_.nmppath, sizeof entry_.nmppath, "/dev/NMP1");
        std::snprintf(entry_.cppath, sizeof entry_.cppath, "/nonexistent/cp");
    }
    void TearDown() override {
        // The handle is null when the test never reached line(). The entry's log is ended before
        // the library's own log is closed.
        if (entry_.ploghandle != nullptr) log_util_term(entry_.ploghandle);
        JupLogClose();
    }
    // The line written for one interval with `flags`.
    std::string line(unsigned flags, const PG_PERF_INFO& prev, const PG_PERF_INFO& cur,
                     unsigned interval) {
        // The flags go into the shared configuration on each call, so one test can ask for
        // different groups. The header is built only when the log is opened, so a later call with
        // other flags keeps the first header.
        mdadmn::perf_conf().collect_flags = flags;
        if (entry_.ploghandle == nullptr) {
            const std::string header = mdadmn::perf_header(flags);
            EXPECT_EQ(log_util_init("nmp1", &entry_.ploghandle, MOXLOG_LOGTYPE_PERF, 0, 100000, 2,
                                    static_cast<int>(header.size()), header.c_str(), nullptr),
                      MOXLOG_SUCCESS);
        }
        // Without this, the wait below could pick up the line of an earlier call in the same test.
        sink_->clear();
        NmpPerfCalcAndOutput(&entry_, prev, cur, interval, 1);
        std::string found;
        // The line reaches the sink with a delay, hence the polling. CSV cells are quoted, which
        // tells the line from other log text; overflow warnings are skipped. The last match wins,
        // and a time-out returns an empty string after a failed expectation.
        EXPECT_TRUE(testwait::eventually([&] {
            for (const std::string& l : sink_->lines())
                if (l.find("\"") != std::string::npos && l.find("overflow") == std::string::npos)
                    found = l;
            return !found.empty();
        }));
        return found;
    }

    std::optional<testlogsink::LogSink> sink_;
    // Value-initialised so that ploghandle starts null; line() and TearDown both decide by that.
    NMP_PERF_INFO entry_{};
};

TEST(PerfHeader, EnabledGroupsInTheirFixedOrder) {
    // The columns do not follow the bit values: the 0x8 group (compress ratio) comes before the
    // 0x2 group (request queue).
    const struct {
        unsigned flags;
        std::string header;
    } cases[] = {
        {0x4, "\"Date\",\"Send, Toatal\",\"Send, Avg\""},
        {0x0, "\"Date\""},
        {0x80, "\"Date\""},  // no group of its own
        {0x2 | 0x8, "\"Date\",\"Compress Ratio\",\"Request Queue, Max\",\"Request Queue, Cur\""},
        {0x800 | 0x10,
         "\"Date\",\"SyncDiff, Max\",\"SyncDiff, Cur\",\"Fsck Time, Max\",\"Fsck "
         "Time, Last\""},
    };
    for (const auto& c : cases) EXPECT_EQ(mdadmn::perf_header(c.flags), c.header) << c.flags;
}

TEST_F(PerfLine, ValuesPerIntervalWithTheWrapOfADriverCounter) {
    PG_PERF_INFO prev{}, cur{};
    // The counter went from 2^50 - 10 to 5, so the step is 10 up to the wrap plus 5 after it, 15
    // in all.
    prev.nmp_writ_byte_total = kCounterWrap - 10;
    cur.nmp_writ_byte_total = 5;
    prev.tcp_send_byte_total = 1000;
    cur.tcp_send_byte_total = 1000 + 3 * 1001;
    // After the date, 0x1 gives the first eight cells and 0x4 the last two.
    const std::string l = line(0x1 | 0x4, prev, cur, 3);
    // Write 15 bytes in 3 s, nothing read, nothing on the disk; 3003 bytes sent, 1001 a second.
    EXPECT_NE(l.find("\"15\",\"5.00\",\"0\",\"0.00\",\"0\",\"0.00\",\"0\",\"0.00\",\"3003\","
                     "\"1001.00\""),
              std::string::npos)
        << l;
    // Only the counter that ran backwards is reported, once and with the entry's nmppath; the send
    // counter simply grew.
    EXPECT_EQ(sink_->count("nmp_writ_byte_total overflow.</dev/NMP1>"), 1);
    EXPECT_EQ(sink_->count("tcp_send_byte_total overflow"), 0);
}

TEST_F(PerfLine, RatioTimesAndQueuesAreRoundedDown) {
    PG_PERF_INFO prev{}, cur{};
    prev.org_sync_byte_total = 300;
    cur.org_sync_byte_total = 600;  // 300 before compression
    cur.cmp_sync_byte_total = 100;  // 100 after: 33.333...
    prev.ack1_msec_total = 1000;
    cur.ack1_msec_total = 3000;  // 2 s over 3 writes: 0.666...
    prev.ack1_cnt_total = 7;
    // 3000 - 1000 = 2000 ms over 10 - 7 = 3 writes is 666 ms, written as 0.66 where rounding to
    // nearest would give 0.67. The peaks of 1999 and 1239 ms become 1.99 and 1.23 the same way.
    cur.ack1_cnt_total = 10;
    cur.ack1_msec_delta_peak = 1999;
    cur.ack1_msec_peak = 12;
    cur.ack1_msec = 4;
    cur.writ_req_cnt_peak = 9;
    cur.writ_req_cnt = 2;
    cur.icmp_reply_msec_peak = 1239;
    EXPECT_NE(line(0x8 | 0x40 | 0x2 | 0x100, prev, cur, 60)
                  .find("\"33.33\",\"1.99\",\"0.66\",\"12\",\"4\",\"0\",\"0\",\"9\",\"2\",\"1.23\","
                        "\"0.00\""),
              std::string::npos);
    // With identical snapshots the bytes before compression differ by 0, which would be the
    // divisor of the ratio; the cell must then read 0.00.
    PG_PERF_INFO same = cur;
    EXPECT_NE(line(0x8, same, same, 60).find("\"0.00\""), std::string::npos);  // nothing synced
}

TEST(PerfDisplay, CellsShowNoneWhenACounterDidNotMove) {
    PG_PERF_INFO prev{}, cur{};
    prev.nmp_writ_byte_total = cur.nmp_writ_byte_total = 4 << 20;  // unchanged
    cur.nmp_read_byte_total = 3 << 20;                             // 3 MB in 2 s
    cur.send_req_byte = 1 << 20;
    testing::internal::CaptureStdout();
    // A null entry goes with a last argument of 0, which prints to stdout; line() passes 1 to get
    // the log line. The comparison is exact, so cell widths and the newline count too.
    NmpPerfCalcAndOutput(nullptr, prev, cur, 2, 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "    None    None     3.00    1.50     None    None    None    None   None   1.00\n");
}

TEST(PerfTimer, SecondsSinceTheStart) {
    struct timeval start {};
    NmpTimerStart(&start);
    // Moving the start back gives two elapsed seconds without sleeping. The upper bound is wide so
    // that a slow machine does not fail the test.
    start.tv_sec -= 2;
    const double elapsed = NmpTimerStop(&start);
    EXPECT_GE(elapsed, 2.0);
    EXPECT_LT(elapsed, 60.0);
}

// A collector stand-in reaped at once by its own thread, as the collector's real parent
// would: the kill sees it gone only then.
class Collector {
  public:
    explicit Collector(bool deaf) {
        pid_ = fork();
        if (pid_ == 0) {
            // An ignored signal stays ignored across exec, so sleep itself will not react to
            // SIGTERM and only SIGKILL ends it.
            if (deaf) signal(SIGTERM, SIG_IGN);
            execl("/bin/sleep", "sleep", "60", nullptr);
            _exit(127);
        }
        // An unreaped child stays a zombie, which kill still finds, so the errno=3 expected below
        // would not appear. The pid is captured by value, so the thread does not touch this
        // object.
        reaper_ = std::thread([pid = pid_] { waitpid(pid, nullptr, 0); });
        // Started: the signal disposition is in place once sleep has replaced the child.
        testwait::eventually([&] {
            char exe[64] = {};
            const std::string link = "/proc/" + std::to_string(pid_) + "/exe";
            // readlink adds no terminator; the zeroed buffer and the size less one provide it.
            return readlink(link.c_str(), exe, sizeof exe - 1) > 0 &&
                   std::string(exe).find("sleep") != std::string::npos;
        });
    }
    ~Collector() {
        // If the child is still alive, the join would otherwise wait for the sleep of 60 seconds
        // to run out.
        kill(pid_, SIGKILL);
        reaper_.join();
    }
    int pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
    std::thread reaper_;
};

TEST(PerfKill, TheSignalThenSigkillWithALineForEach) {
    mdworld::make_world();
    testlogsink::LogSink sink(mdworld::kInst);
    ASSERT_TRUE(sink.ok());
    ASSERT_TRUE(Juplog_initialize(MDFUNC_MODULE_MDPERF));
    struct Case {
        const char* name;
        bool deaf;
        const char* still;  // the line before SIGKILL, or null
        const char* exit;   // the end's line after "process(PID) "
    };
    // Errno 3 is ESRCH: the process is gone. The try count starts again with the second signal, so
    // the deaf child also ends at try=1.
    const Case cases[] = {
        {"ends on SIGTERM", false, nullptr, "exit. (sig=15 try=1 errno=3)"},
        {"ignores SIGTERM", true, "is still existing, try 9 signal.",
         "exit. (sig=9 try=1 errno=3)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sink.clear();
        Collector collector(c.deaf);
        const std::string who = "process(" + std::to_string(collector.pid()) + ") ";
        NmpPerfKillProc(collector.pid(), SIGTERM);
        EXPECT_TRUE(sink.wait_line(who + c.exit));
        EXPECT_EQ(sink.count(who + "is still existing"), c.still != nullptr ? 1 : 0);
        if (c.still != nullptr) {
            EXPECT_TRUE(sink.wait_line(who + c.still));
        }
    }
    NmpPerfKillProc(1, SIGTERM);  // never init: "not started"
    EXPECT_TRUE(sink.wait_line("process(1) not started."));
    JupLogClose();
}

}  // namespace
