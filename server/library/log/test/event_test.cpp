// Events resolved from a catalogue file (and per-event configuration) into their
// destinations, and the library trace helpers, observed as the records that arrive.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "log_fixture.h"
#include "moxlog_event.h"
#include "moxtrace.h"

using namespace moxtest;

namespace {

// Each entry probes one rule. 12 has spaces around its separators, 13 has lower-case keys and a
// decoy "id=13" above it, 14 names ten destinations, 15 names none, 16 has two commands, 17 uses
// the placeholder twice, and 18 asks for a conversion that is refused. This is no printf format,
// so "%%MSG%%" stands in the file exactly as written here.
const char* kCatalogue = R"(; test catalogue
# another comment
  ID = 12
SEND = syslog ,  alert
LVL = ERR
MSG = group %s failed (%d)

ID = 11
id=13
SEND=mail
ID = 13
send=syslog
lvl = warning
MSG = warned %s

ID = 14
SEND = a1,a2,a3,a4,a5,a6,a7,a8,a9,a10
MSG = many

ID = 15
MSG = nowhere

ID = 16
SEND = altexec, uptime
LVL = INFO
MSG = %s
ALTEXEC = logger %%MSG%% done
ALTEXEC = %%MSG%%

ID = 17
SEND = altexec
MSG = %s
ALTEXEC = echo %%MSG%% %%MSG%%

ID = 18
SEND = alert
MSG = wrote %n here
)";

// Tests call open() themselves instead of relying on SetUp, because some of them need extra
// configuration in the tree before the handle exists.
class Events : public ::testing::Test {
  protected:
    void open(const std::string& cluster_extra = "", const std::string& root_extra = "") {
        // Drops configuration still loaded from an earlier test; otherwise the files written next
        // might not be the ones read.
        term_xml();
        write_tree(EVENTC_METHOD_UNIX, "<altexec><use>1</use></altexec>" + cluster_extra,
                   root_extra);
        // Entry 19: a command longer than a command line.
        write_file("messages/rc.msg.us",
                   std::string(kCatalogue) +
                       "\nID = 19\nSEND = altexec\nMSG = %s\nALTEXEC = echo " +
                       std::string(600, 'a') + "\n");
        // Must exist before log_init, which fails with MOXLOG_ERR_SEND when nothing listens on the
        // socket.
        rx_ = std::make_unique<Receiver>(EVENTC_METHOD_UNIX);
        ASSERT_EQ(log_init("rc", &h_, 4, 0, nullptr), 0);
        EVENTC_LOG_INFO rec;
        // Opening sends two records, the module's own and the one for "uptime". Both are taken off
        // here so that a test's first next() yields its own event.
        ASSERT_TRUE(rx_->next(rec));
        ASSERT_TRUE(rx_->next(rec));
    }
    void TearDown() override {
        // The handle is null when open() stopped at a failed assertion. It is closed while the
        // receiver still exists, so its termination record has somewhere to go.
        if (h_) log_term(h_);
        rx_.reset();
        term_xml();
    }
    // Raises an event through log_write, which is told nothing about the argument kinds. The
    // format is null because the text comes from the catalogue entry with this id.
    template <typename... Args>
    int event(int id, Args... args) {
        return log_write(h_, MOXLOG_LEVEL_EVENT, id, __FILE__, __LINE__, __func__, nullptr,
                         args...);
    }
    std::unique_ptr<Receiver> rx_;
    LOGLIB_OBJ* h_ = nullptr;
};

TEST_F(Events, CatalogueEntryGoesToEachDestination) {
    open();
    ASSERT_EQ(event(12, "grp1", 5), 0);
    EVENTC_LOG_INFO raw, rec;
    ASSERT_TRUE(rx_->next(raw, rec));
    // The records come in the order of the SEND list. The syslog text carries the level letter,
    // type and event number in front, while the alert text below is the bare message.
    EXPECT_EQ(rec.dest, EVENTC_REQ_SYSLOG);
    EXPECT_EQ(rec.destinfo.alert.eventid, 12);
    EXPECT_EQ(rec.destinfo.alert.loglevel, 3);  // "/root/event/syslog/err"
    EXPECT_STREQ(rec.destinfo.alert.msg, "[E] <type: rc><event: 12> group grp1 failed (5)");
    EXPECT_STREQ(rec.destinfo.alert.srcsv, "mox-sandbox");
    EXPECT_EQ(std::strlen(rec.destinfo.alert.date), 23u);
    ASSERT_TRUE(rx_->next(raw, rec));  // the second send converts only dest
    EXPECT_EQ(rec.dest, EVENTC_REQ_ALERT);
    EXPECT_STREQ(rec.destinfo.alert.cmdtype, "alert");
    EXPECT_EQ(rec.destinfo.alert.eventid, 12);
    EXPECT_EQ(rec.destinfo.alert.loglevel, 1);  // priority 3 reaches the command as error
    EXPECT_STREQ(rec.destinfo.alert.msg, "group grp1 failed (5)");

    ASSERT_EQ(event(13, "x"), 0);  // "id=13" is no entry; "send=" and "lvl =" are keys
    ASSERT_TRUE(rx_->next(rec));
    EXPECT_EQ(rec.dest, EVENTC_REQ_SYSLOG);
    EXPECT_EQ(rec.destinfo.alert.loglevel, 4);
    EXPECT_STREQ(rec.destinfo.alert.msg, "[W] <type: rc><event: 13> warned x");
    // Event 13 has a single destination, so a further record would mean that an entry was mixed
    // with its neighbour.
    EXPECT_TRUE(rx_->quiet());
}

// Threads of a daemon share its handle: each event shows its own level, never the level
// of another thread's event written at the same time.
TEST_F(Events, ThreadsSharingAHandleEachShowTheirEventsLevel) {
    open();
    constexpr int kRounds = 150;
    // Each thread writes only its own element and the sums are read after both joins, so no atomic
    // is needed.
    int failed[2] = {};
    std::thread errors([&] {
        for (int i = 0; i < kRounds; ++i) failed[0] += event(12, "grp1", i) != 0;
    });
    std::thread warnings([&] {
        for (int i = 0; i < kRounds; ++i) failed[1] += event(13, "x") != 0;
    });
    int received = 0, wrong = 0;
    EVENTC_LOG_INFO rec;
    // Read as they are written: event 12 goes to syslog and alert, event 13 to syslog.
    while (received < 3 * kRounds && rx_->next(rec)) {
        // The target is 450 records: 150 rounds of event 12 with two destinations plus 150 of
        // event 13 with one. If some are lost, next() gives up after five seconds and the count
        // below reports it.
        ++received;
        // Alert records have no level letter in their text, so only the syslog copies can show a
        // mix-up.
        if (rec.dest != EVENTC_REQ_SYSLOG) continue;
        const char* want = rec.destinfo.alert.eventid == 12 ? "[E] " : "[W] ";
        wrong += std::strncmp(rec.destinfo.alert.msg, want, 4) != 0;
    }
    // Joined only after reading: with nobody taking records off, the socket would fill up while
    // the threads still write.
    errors.join();
    warnings.join();
    EXPECT_EQ(failed[0] + failed[1], 0);
    EXPECT_EQ(received, 3 * kRounds);
    EXPECT_EQ(wrong, 0);
}

TEST_F(Events, CatalogueTextFillsOnlyArgumentsOfTheKindsPassed) {
    open();
    EVENTC_LOG_INFO rec;
    // Unlike the fixture's event(), this call derives the kinds from its arguments, here "si", and
    // can hold them against the text "group %s failed (%d)".
    ASSERT_EQ(moxlog::event(h_, 12, __FILE__, __LINE__, __func__, "grp1", 5), 0);
    ASSERT_TRUE(rx_->next(rec));
    EXPECT_STREQ(rec.destinfo.alert.msg, "[E] <type: rc><event: 12> group grp1 failed (5)");
    // The alert copy of event 12, taken off so that the next read belongs to event 13.
    ASSERT_TRUE(rx_->next(rec));

    // "warned %s" filled from an integer would read the integer as an address: the text
    // goes as it stands, after one line naming the mismatch.
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(moxlog::event(h_, 13, __FILE__, __LINE__, __func__, 42), 0);
        // The mismatch is reported once: the first round yields the notice and then the event, the
        // second round the event alone.
        if (round == 0) {
            ASSERT_TRUE(rx_->next(rec));
            EXPECT_EQ(rec.dest, EVENTC_REQ_LOCAL);
            EXPECT_NE(std::strstr(rec.destinfo.local.msg,
                                  "event 13: the catalogue text \"warned %s\" does not fit its "
                                  "arguments (i); sent as it stands"),
                      nullptr)
                << rec.destinfo.local.msg;
        }
        ASSERT_TRUE(rx_->next(rec));
        EXPECT_EQ(rec.dest, EVENTC_REQ_SYSLOG);
        // The "%s" arrives literally, which shows that 42 was never used to fill it. The event
        // itself still reaches its destination and the call returns 0.
        EXPECT_STREQ(rec.destinfo.alert.msg, "[W] <type: rc><event: 13> warned %s");
    }
    EXPECT_TRUE(rx_->quiet());

    // Without declared kinds (log_write) a text that writes through an argument is refused.
    ASSERT_EQ(event(18, 1), 0);
    ASSERT_TRUE(rx_->next(rec));
    EXPECT_EQ(rec.dest, EVENTC_REQ_LOCAL);
    EXPECT_NE(std::strstr(rec.destinfo.local.msg, "(unknown); sent as it stands"), nullptr);
    ASSERT_TRUE(rx_->next(rec));
    EXPECT_STREQ(rec.destinfo.alert.msg, "wrote %n here");
    EXPECT_TRUE(rx_->quiet());
}

TEST_F(Events, DestinationLimitsAndMissingEntries) {
    open();
    ASSERT_EQ(event(14), 0);
    int count = 0;
    EVENTC_LOG_INFO rec;
    // Entry 14 lists a1 to a10, but only a1 to a8 arrive, in list order. The loop ends on a second
    // of silence, so a ninth record would be counted.
    while (rx_->next(rec, 1)) {
        ++count;
        EXPECT_EQ(std::string(rec.destinfo.alert.cmdtype), "a" + std::to_string(count));
    }
    EXPECT_EQ(count, 8);
    EXPECT_EQ(event(15), 0);  // no SEND: nothing sent
    // An id without an entry is an error, unlike an entry without destinations just above.
    EXPECT_EQ(event(99), MOXLOG_ERR_MSGID);
    EXPECT_TRUE(rx_->quiet());
    // The handle is still open here: raising an event needs the catalogue file at that moment, not
    // just when the handle was opened.
    std::filesystem::remove(kInstPath + "/messages/rc.msg.us");
    EXPECT_EQ(event(12, "g", 1), MOXLOG_ERR_MSGFILE);
}

TEST_F(Events, AlternativeCommandsQuoteTheEventText) {
    open();
    // Three records follow from one event: one for each of the two ALTEXEC lines in file order,
    // then the "uptime" line.
    ASSERT_EQ(event(16, "disk full"), 0);
    EVENTC_LOG_INFO rec;
    ASSERT_TRUE(rx_->next(rec));
    EXPECT_STREQ(rec.destinfo.alert.cmdtype, "altexec");
    // The placeholder is replaced by the text already in single quotes, so a catalogue command
    // must not put quotes around it itself.
    EXPECT_STREQ(rec.destinfo.alert.msg, "logger 'disk full' done");
    ASSERT_TRUE(rx_->next(rec));
    EXPECT_STREQ(rec.destinfo.alert.msg, "'disk full'");
    ASSERT_TRUE(rx_->next(rec));
    EXPECT_STREQ(rec.type, "uptime");
    // "uptime" is a log module and not a command: the event arrives as an ordinary line record
    // under that type, with the level letter of the event in its text.
    EXPECT_EQ(rec.dest, EVENTC_REQ_LOCAL);
    EXPECT_EQ(rec.destinfo.local.loglevel, 4);
    EXPECT_NE(std::strstr(rec.destinfo.local.msg, "] [I] <type: rc><event: 16> disk full\n"),
              nullptr);

    ASSERT_EQ(event(16, "it's $(reboot); rm -rf /"), 0);
    ASSERT_TRUE(rx_->next(rec));
    // A quote inside the text closes the quoted part, adds an escaped quote and opens it again:
    // it's becomes 'it'\''s. The "$(" and ";" stay inside quotes, so a shell takes them as plain
    // characters.
    EXPECT_STREQ(rec.destinfo.alert.msg, "logger 'it'\\''s $(reboot); rm -rf /' done");
    // The second command and the "uptime" line of the same event, taken off so that quiet() below
    // speaks only for the two refused events.
    rx_->next(rec);
    rx_->next(rec);
    EXPECT_EQ(event(17, "x"), MOXLOG_ERR_SEND);  // two placeholders: refused
    EXPECT_EQ(event(19, "x"), MOXLOG_ERR_SEND);  // refused, never run cut short
    EXPECT_TRUE(rx_->quiet());
}

TEST_F(Events, ConfigurationOverridesDestinations) {
    // The first part goes inside <cluster> and switches the overrides on; the second stands beside
    // <cluster> and holds one element per event, named after the module type "rc".
    open("<messages><use>1</use></messages>",
         "<messages><rc id=\"12\"><syslog>0</syslog><mail>1</mail></rc>"
         "<rc id=\"16\"><syslog>0</syslog></rc>"
         "<rc id=\"13\"><altexec>1</altexec><cmd name=\"c1\"><cmdline>wall %%MSG%%</cmdline></cmd>"
         "</rc></messages>");
    ASSERT_EQ(event(12, "g", 1), 0);
    EVENTC_LOG_INFO rec;
    ASSERT_TRUE(rx_->next(rec));
    // Only mail arrives: with this override in force, neither the syslog nor the alert of the
    // catalogue's SEND list is used.
    EXPECT_STREQ(rec.destinfo.alert.cmdtype, "mail");
    EXPECT_STREQ(rec.destinfo.alert.msg, "group g failed (1)");
    EXPECT_TRUE(rx_->quiet());
    ASSERT_EQ(event(16, "u"), 0);  // syslog off; "uptime" of the catalogue stays
    ASSERT_TRUE(rx_->next(rec));
    EXPECT_STREQ(rec.type, "uptime");
    ASSERT_EQ(event(13, "a b"), 0);
    ASSERT_TRUE(rx_->next(rec));
    // The command comes from the configuration, as entry 13 has no ALTEXEC line, while the text
    // put into it is still the catalogue's. Its syslog destination is not used either.
    EXPECT_STREQ(rec.destinfo.alert.cmdtype, "altexec");
    EXPECT_STREQ(rec.destinfo.alert.msg, "wall 'warned a b'");
    EXPECT_TRUE(rx_->quiet());
}

// An upload while the daemon runs: an event's alternative commands are counted after one
// reload and read after another, and another thread may reload meanwhile. Commands the
// list held longer or shorter at the read are still run, never the event's send failed.
TEST_F(Events, AlternativeCommandsOfAConfigurationUploadedMeanwhile) {
    const std::string one = "<cmd name=\"c1\"><cmdline>wall %%MSG%%</cmdline></cmd>";
    const std::string two = one + "<cmd name=\"c2\"><cmdline>logger %%MSG%%</cmdline></cmd>";
    open("<messages><use>1</use></messages>",
         "<messages><rc id=\"13\"><altexec>1</altexec>" + one + "</rc></messages>");
    // Taken from the file that open() wrote, so both versions differ only in the command list: one
    // command in conf, two in grown.
    const std::string conf = testfile::read_file(kInstPath + "/etc/mox.conf");
    std::string grown = conf;
    // Relies on the command text standing in the file exactly as passed to open();
    // std::string::replace throws if find() returned npos.
    grown.replace(grown.find(one), one.size(), two);
    std::atomic<bool> running{true};
    std::thread uploads([&] {
        // Renamed into place, as an upload installs it: a reload never meets half a file.
        for (int i = 0; running; ++i) {
            write_file("etc/mox.conf.new", i % 2 == 0 ? grown : conf);
            std::filesystem::rename(kInstPath + "/etc/mox.conf.new", kInstPath + "/etc/mox.conf");
        }
    });
    // Keeps taking records off so that the socket does not fill; otherwise a send could fail for
    // want of room and not because of the reload under test.
    std::thread drain([&] {
        EVENTC_LOG_INFO rec;
        while (running) rx_->next(rec, 1);
    });
    int failed = 0;
    const int events = 300;
    for (int i = 0; i < events; ++i)
        if (event(13, "a") != 0) ++failed;
    // Has to come before the joins, as both threads loop until they see it.
    running = false;
    uploads.join();
    drain.join();
    EXPECT_EQ(failed, 0) << "of " << events << " events";
}

// Holds no handle of its own: the trace functions keep theirs out of sight, so TearDown has to
// call traceclose() to keep one test's trace from reaching into the next.
class Trace : public ::testing::Test {
  protected:
    void SetUp() override {
        term_xml();
        write_tree(EVENTC_METHOD_UNIX);
        rx_ = std::make_unique<Receiver>(EVENTC_METHOD_UNIX);
    }
    void TearDown() override {
        traceclose();
        rx_.reset();
        term_xml();
    }
    std::string line() {
        EVENTC_LOG_INFO rec;
        if (!rx_->next(rec)) return "<none>";
        const char* msg = rec.destinfo.local.msg;
        // The text follows the fixed 15-character source and function fields.
        const char* end = std::strchr(msg, ']');
        // Each field is 15 characters and a blank, hence 16 twice, and the 1 steps over the
        // bracket. "t.c:0002" is padded to 15, "f" likewise, and the text starts 32 characters
        // after the bracket.
        return end ? std::string(end + 1 + 16 + 16) : msg;
    }
    std::unique_ptr<Receiver> rx_;
};

TEST_F(Trace, HelpersWriteThroughTheirOwnHandle) {
    // Without an open trace the call is silently dropped, so code may trace before its program has
    // called traceopen().
    trace(1, "t.c", 1, "f", "before open");
    EXPECT_TRUE(rx_->quiet());
    traceopen("tt", 16, 0, nullptr);
    traceopen("tt", 16, 0, nullptr);  // counted, opened once
    EVENTC_LOG_INFO rec;
    // The two calls above give a single registration, followed by its "uptime" record; a second
    // handle would break the quiet() below.
    ASSERT_TRUE(rx_->next(rec));
    EXPECT_STREQ(rec.type, "tt");
    EXPECT_EQ(rec.destinfo.init.loglevel, 16);
    ASSERT_TRUE(rx_->next(rec));  // "uptime"
    EXPECT_TRUE(rx_->quiet());

    trace(8, "t.c", 2, "f", "=> %s() start", "f");
    EXPECT_EQ(line(), "=> f() start\n");
    // trace2 and trace4 put two and four blanks before the text, and otherwise format as trace
    // does.
    trace2(1, "t.c", 3, "f", "abc");
    EXPECT_EQ(line(), "  abc\n");
    trace4(1, "t.c", 3, "f", "abc %d", 7);
    EXPECT_EQ(line(), "    abc 7\n");
    // traceex sends its text unformatted: the conversions survive although no arguments follow.
    traceex(1, "t.c", 4, "f", 0, "keeps %d and %s");
    EXPECT_EQ(line(), "keeps %d and %s\n");
    // Level 32 lies above the 16 given to traceopen(), so nothing is sent.
    trace(32, "t.c", 5, "f", "above the level");
    EXPECT_TRUE(rx_->quiet());

    traceclose();
    ASSERT_TRUE(rx_->next(rec));
    EXPECT_EQ(rec.dest, EVENTC_REQ_TERMINATE);
    trace(1, "t.c", 6, "f", "after close");
    EXPECT_TRUE(rx_->quiet());
}

TEST_F(Trace, OperationRecordsCarryDisplayNames) {
    write_file("messages/tt.msg.us",
               "ID=5\nSEND=alert\nLVL=INFO\nMSG=%s asked by %s from %s\n"
               "ID=6\nSEND=alert\nMSG=failed %d\n");
    traceopen("tt", 4, 0, nullptr);
    EVENTC_LOG_INFO rec;
    // The registration and the "uptime" record of traceopen().
    rx_->next(rec);
    rx_->next(rec);
    // The requester is passed as the short type "cl" and appears as "moxcl command"; the other two
    // strings go into the text unchanged.
    tracesys6(5, MOXLOG_LEVEL_EVENT, "t.c", 1, "f", nullptr, "grp1", "cl", "10.0.0.1");
    ASSERT_TRUE(rx_->next(rec));
    EXPECT_STREQ(rec.destinfo.alert.msg, "grp1 asked by moxcl command from 10.0.0.1");
    tracesys3(6, MOXLOG_LEVEL_EVENT, "t.c", 1, "f", nullptr, 42);
    ASSERT_TRUE(rx_->next(rec));
    EXPECT_STREQ(rec.destinfo.alert.msg, "failed 42");

    // Types without a display name come back as they are. "gr" shows that the whole name has to
    // match: it is the beginning of "grp" and still gets no name.
    struct {
        const char* type;
        const char* name;
    } names[] = {{"grp", "moxgrp command"},
                 {"vuvadi", "Web Manager"},
                 {"apicl", "apicl"},
                 {"gr", "gr"},
                 {"init", "init script"}};
    for (const auto& n : names) {
        char buf[TRACE_REQNAME_LEN];
        tracechg(n.type, buf);
        EXPECT_STREQ(buf, n.name);
    }
}

// With "/root/cluster/log/xml/init" set, libmoxxml traces its calls as module "xml".
TEST(XmlTrace, ConfigurationLibraryTracesThroughLog) {
    term_xml();
    write_tree(EVENTC_METHOD_UNIX, "", "", 1);
    // Created before xmllib_init so that the registration sent from within that call finds a
    // listener.
    Receiver rx(EVENTC_METHOD_UNIX);
    ASSERT_EQ(xmllib_init("rc"), 0);
    EVENTC_LOG_INFO rec;
    ASSERT_TRUE(rx.next(rec));
    EXPECT_STREQ(rec.type, "xml");
    EXPECT_EQ(rec.dest, EVENTC_REQ_INITIALIZE);
    // Lines at levels 4 and 1 pass whatever level MOXXML_ENV_LOGLEVEL gave this process.
    bool seen_init = false;
    // Reads on until a second passes without a record even after the line was found, so the next
    // loop sees only what the next call causes.
    while (rx.next(rec, 1))
        if (rec.dest == EVENTC_REQ_LOCAL && std::strstr(rec.destinfo.local.msg, "  init(rc)"))
            seen_init = true;
    EXPECT_TRUE(seen_init);
    int32_t v;
    int size = 4;
    // The path lacks its leading slash. The call is made for the error line it should trace.
    EXPECT_EQ(xmllib_get_value("root/bad", 1, &v, &size), MOX_XMLERR_INVALID_PATH);
    bool seen_error = false;
    // The first character of a line is its level letter, so this asks for an error line and not
    // just for the words.
    while (rx.next(rec, 1))
        if (std::strstr(rec.destinfo.local.msg, "check_path() failed.") &&
            rec.destinfo.local.msg[0] == 'E')
            seen_error = true;
    EXPECT_TRUE(seen_error);
    EXPECT_EQ(xmllib_term(), 0);
    bool terminated = false;
    while (rx.next(rec, 1))
        if (rec.dest == EVENTC_REQ_TERMINATE && std::strcmp(rec.type, "xml") == 0)
            terminated = true;
    EXPECT_TRUE(terminated);
}

// The "log" and "event" callers never open the library trace.
TEST(XmlTrace, LogCallersNeverTrace) {
    term_xml();
    write_tree(EVENTC_METHOD_UNIX, "", "", 1);
    Receiver rx(EVENTC_METHOD_UNIX);
    // The trace switch is set exactly as in the test above; only the name passed here differs.
    ASSERT_EQ(xmllib_init("log"), 0);
    EXPECT_TRUE(rx.quiet());
    term_xml();
}

}  // namespace
