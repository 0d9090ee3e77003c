// Module registration, log lines, banners and rotation, driven through the handlers with
// records as the daemon dispatches them.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "event_modlist.h"
#include "event_test_util.h"

using namespace evtest;

namespace {

// Feeds registration, line and deregistration records to the event handlers and reads the
// resulting files back from disk. SetUp empties the tree below kInst and resets the global
// g_event; a test then registers a module, writes lines to it and checks names, sizes and text of
// the files. send() stands in for the dispatch, choosing the handler by request and by
// g_event.opcl. Registered modules are global state too, so event_free_modules has to run before
// the next files are prepared.
class EventFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        // Deletes everything below kInst, so nothing worth keeping may live there when these tests
        // run.
        std::filesystem::remove_all(kInst);
        std::filesystem::create_directories(kInst + "log");
        std::filesystem::create_directories(kInst + "perf");  // as installed
        g_event = event_settings{};
        g_event.instpath = kInst;
        std::strcpy(g_event.policy.logpath, "log/");
        g_event.policy.rotate = 3;
    }
    // A module left registered would carry its reference count into the next test, where the first
    // banner is expected to say ref=1.
    void TearDown() override { event_free_modules(); }

    // With the default expect of -1 the handler's return value goes unchecked; 0 or more demands
    // exactly that value. The record is passed by value, so a handler that changes it does not
    // touch the caller's copy.
    static void send(EVENTC_LOG_INFO rec, int expect = -1) {
        int (*handler)(EVENTC_LOG_INFO*) = nullptr;
        const bool opcl = g_event.opcl;
        switch (rec.dest) {
            case EVENTC_REQ_INITIALIZE:
                handler = opcl ? event_req_init_opcl : event_req_init;
                break;
            case EVENTC_REQ_TERMINATE:
                handler = opcl ? event_req_term_opcl : event_req_term;
                break;
            case EVENTC_REQ_LOCAL:
                handler = opcl ? event_req_local_opcl : event_req_local;
                break;
            case EVENTC_REQ_RELOGLVL:
                handler = event_req_reloglvl;
                break;
        }
        // A dest without a case above leaves the handler null. The ASSERT leaves only send(), so
        // the calling test runs on after the failure.
        ASSERT_NE(handler, nullptr);
        int ret = handler(&rec);
        if (expect >= 0) {
            EXPECT_EQ(ret, expect);
        }
    }
};

TEST_F(EventFiles, LinesReachLogAndErrorFilesWithBanners) {
    // The log settings segment is not there in this test: registration reports it (4) but
    // the module and its files are still set up.
    send(init_record("rc", 4, 1000000));
    send(line_record("rc", 4, "I info line\n"));
    send(line_record("rc", 1, "E error line\n"));
    send(line_record("rc", 2, "W warning line\n"));
    // The module was registered with level 4: a line of level 4 is still written, one of level 8
    // is dropped.
    send(line_record("rc", 8, "T dropped trace\n"));
    const std::string log = slurp(kInst + "log/rc.log.cur");
    const std::string err = slurp(kInst + "log/rc.err.cur");
    for (const std::string& text : {log, err}) {
        // "\n\n***** START [yyyy/mm/dd hh:mm:ss.mmm] [pid:0xtid] [ref=n]\n"
        ASSERT_EQ(text.rfind("\n\n***** START [", 0), 0u) << text;
        EXPECT_EQ(text[19], '/');
        EXPECT_EQ(text[34], '.');
        // The opening text takes 15 bytes and the time stamp 23, so the rest starts at 38; thread
        // 4243 prints as 0x00001093.
        EXPECT_EQ(text.substr(38, 28), "] [4242:0x00001093] [ref=1]\n") << text;
    }
    EXPECT_NE(log.find("I info line\nE error line\nW warning line\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("dropped"), std::string::npos);
    EXPECT_EQ(err.find("info"), std::string::npos);
    EXPECT_NE(err.find("E error line\n"), std::string::npos);
}

TEST_F(EventFiles, EndBannersFollowEachDeregistration) {
    send(init_record("pm", 4, 1000000));
    send(init_record("pm", 4, 1000000));
    send(line_record("pm", 4, "one\n"));
    // Two registrations need two deregistrations: the first only lowers the count and the module
    // stays, the second removes it.
    send(record(EVENTC_REQ_TERMINATE, "pm", 77, 78), EVENT_STILL_USED);
    ASSERT_NE(event_getmodinfo("pm"), nullptr);
    send(record(EVENTC_REQ_TERMINATE, "pm", 77, 78), EVENT_SUCCESS);
    EXPECT_EQ(event_getmodinfo("pm"), nullptr);
    const std::string log = slurp(kInst + "log/pm.log.cur");
    EXPECT_NE(log.find("[ref=2]\none\n"), std::string::npos) << log;
    EXPECT_EQ(count(log, "***** END ["), 2u) << log;
    // The END banner names the process and thread of the terminate record (78 is 0x4e), not those
    // that registered, and has no ref part.
    EXPECT_NE(log.find("] [77:0x0000004e]\n"), std::string::npos) << log;
    // The error file never got a line, so it gets no END banner either.
    EXPECT_EQ(slurp(kInst + "log/pm.err.cur"), "");
}

TEST_F(EventFiles, RotationKeepsNumberedCopiesAndLosesNoLineInThem) {
    struct Case {
        const char* name;
        uint32_t policy_rotate;
        // The order matters: the files are joined in it, and the line numbers must then rise
        // without a break.
        std::vector<std::string> files;  // oldest first
        std::string absent;
    } cases[] = {
        {"three files", 3, {"log.pre1", "log.pre", "log.cur"}, "log.pre2"},
        {"count below 2 rotates as 2", 0, {"log.pre", "log.cur"}, "log.pre1"},
    };
    for (const auto& c : cases) {
        // The fixture's own SetUp ran once for the whole test, so each case calls it again for an
        // empty directory. It also resets g_event, so the rotate count has to be set after it and
        // before the registration.
        SetUp();
        g_event.policy.rotate = c.policy_rotate;
        // The record itself carries rotate 2, so the third file of the first case shows that the
        // policy's count decides.
        send(init_record("rot", 4, 200));
        // 20-byte lines: a copy holds 11 lines (the limit is passed by the last one).
        for (int i = 0; i < 30; ++i) {
            char text[32];
            std::snprintf(text, sizeof text, "line %03d..........\n", i);
            send(line_record("rot", 4, text));
        }
        std::string all;
        for (const auto& f : c.files) {
            std::string path = kInst + "log/rot." + f;
            ASSERT_TRUE(exists(path)) << c.name << " " << f;
            struct stat st {};
            ::stat(path.c_str(), &st);
            // The bound is 300 bytes: the limit of 200, 20 for the line that passes it, and 80 as
            // room for a banner (the START banner above takes 66).
            EXPECT_LE(st.st_size, 200 + 20 + 80) << c.name << " " << f;
            all += slurp(path);
        }
        EXPECT_FALSE(exists(kInst + "log/rot." + c.absent)) << c.name;
        // The newest copies hold the newest lines, in order, without a gap.
        int previous = -1;
        for (size_t at = all.find("line "); at != std::string::npos;
             at = all.find("line ", at + 1)) {
            int n = std::stoi(all.substr(at + 5, 3));
            // Any first number is accepted, because with two files the oldest lines are gone with
            // their copy; from there on each must be one higher.
            if (previous >= 0) {
                EXPECT_EQ(n, previous + 1) << c.name;
            }
            previous = n;
        }
        // Still -1 if no line was found at all, so empty files fail here too.
        EXPECT_EQ(previous, 29) << c.name;
        event_free_modules();
    }
}

TEST_F(EventFiles, PerformanceLogGoesBelowPerfWithItsHeader) {
    // Log type 3 switches off the banners, so the header is the very first text of the file. SetUp
    // makes perf but not perf/disk, which has to appear by itself.
    send(init_record("nmp1", 0, 120, 3, "", "\"date\",value"));
    send(line_record("nmp1", 0, "\"2024/01/01 00:00:00.000\",1\n"));
    EXPECT_EQ(slurp(kInst + "perf/disk/nmp1.cur").rfind("\"date\",value\n\"2024/01/01", 0), 0u);
    // Rotation starts the new file with the header again.
    for (int i = 0; i < 5; ++i) send(line_record("nmp1", 0, "\"2024/01/01 00:00:00.000\",2\n"));
    // Six lines of 28 bytes make 168, past the limit of 120, so one rotation at least has
    // happened.
    EXPECT_TRUE(exists(kInst + "perf/disk/nmp1.pre"));
    EXPECT_EQ(slurp(kInst + "perf/disk/nmp1.cur").rfind("\"date\",value\n", 0), 0u);
    EXPECT_FALSE(exists(kInst + "perf/disk/nmp1.err.cur"));

    send(init_record("mm", 0, 1000, 7, "", ""));
    send(line_record("mm", 0, "plain\n"));
    // Only the first two bytes are really compared: they must be the newlines that open a START
    // banner, which type 7 keeps. A file shorter than that makes substr throw.
    EXPECT_EQ(slurp(kInst + "log/mm"), "\n\n" + slurp(kInst + "log/mm").substr(2));
    EXPECT_NE(slurp(kInst + "log/mm").find("plain\n"), std::string::npos);
}

TEST_F(EventFiles, DeregistrationFreesTheModuleEvenWithoutStreams) {
    // A root sender's directory that does not exist: no file can be opened.
    send(init_record("lost", 4, 1000, 0, "/nonexistent/dir/"));
    send(line_record("lost", 4, "gone\n"), EVENT_ERROR);
    // The terminate reports an error as no END banner can be written, yet the module must be gone
    // afterwards.
    send(record(EVENTC_REQ_TERMINATE, "lost"), EVENT_ERROR);
    EXPECT_EQ(event_getmodinfo("lost"), nullptr);
}

TEST_F(EventFiles, OpenCloseModeRecreatesRemovedFiles) {
    g_event.opcl = true;
    send(init_record("nm", 4, 1000000));
    send(line_record("nm", 4, "first\n"));
    // Removing the file between two lines shows that the next line opens it by name again; a
    // stream held open would go on writing to the removed file.
    std::filesystem::remove(kInst + "log/nm.log.cur");
    send(line_record("nm", 1, "second\n"));
    EXPECT_NE(slurp(kInst + "log/nm.log.cur").find("second\n"), std::string::npos);
    EXPECT_NE(slurp(kInst + "log/nm.err.cur").find("second\n"), std::string::npos);
    send(record(EVENTC_REQ_TERMINATE, "nm"), EVENT_SUCCESS);
    EXPECT_EQ(count(slurp(kInst + "log/nm.log.cur"), "***** END"), 1u);
    g_event.opcl = false;
}

}  // namespace
