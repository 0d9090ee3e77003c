// The agent configuration and the service file as tables of files: what is accepted, with
// which values, and which trace line a refusal leaves; the count-down's disk rule.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "srad.h"
#include "tamsel.h"
#include "testfile.h"

namespace {

using testfile::read_file;
using testfile::write_file;

const std::string trace_dir = "/tmp/srad";
const std::string trace_file = trace_dir + "/moxsrad.log";
const std::string plugin =
    std::string(std::getenv("MOX_BUILD_DIR") ? std::getenv("MOX_BUILD_DIR") : ".") +
    "/test-bin/lib_bi_test.so";

class SradTables : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        std::filesystem::create_directories(trace_dir);
        g_install_path = "/opt/vek/kestravion";
        ASSERT_EQ(tamsel_init3("moxsrad", trace_dir.c_str(), 1, 0), 0);
        stderr_only_flag = 0;
    }
    void TearDown() override { service_free_all(); }
    // The trace written since the case began.
    std::string trace_since(size_t mark) const {
        const std::string all = read_file(trace_file);
        return all.size() > mark ? all.substr(mark) : std::string{};
    }
    size_t mark() const { return read_file(trace_file).size(); }
};

TEST_F(SradTables, AgentConfiguration) {
    struct Case {
        const char* name;
        std::string text;
        int rc;
        const char* trace;  // expected in the trace, or nullptr
    };
    const Case cases[] = {
        {"empty", "", 0, nullptr},
        {"comments and blanks", "# note\n   \t\n", 0, nullptr},
        {"key alone", "SERVICE_FILE\n", -1,
         "A configuration file error occurred. (2) [line=1, SERVICE_FILE]"},
        {"unknown key", "\nFOO bar\n", -1,
         "A configuration file error occurred. (1) [line = 2, FOO bar]"},
        {"two words", "HEARTBEAT_TIMEOUT 5 6\n", -1, "(2) [line=1"},
        {"key is case-sensitive", "heartbeat_timeout 5\n", -1, "(1) [line = 1"},
        {"too long a path", "TRACELOG_PATH /" + std::string(1100, 'p') + "\n", -1, "(2) [line=1"},
        {"unescaped colon", "SERVICE_FILE /a:b\n", -1, "(2) [line=1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file("/tmp/dovuze.conf", c.text);
        const size_t at = mark();
        EXPECT_EQ(configfile_init("/tmp/dovuze.conf"), c.rc);
        if (c.trace) {
            EXPECT_NE(trace_since(at).find(c.trace), std::string::npos) << trace_since(at);
        }
    }
    write_file("/tmp/dovuze.conf", "");
    ASSERT_EQ(configfile_init("/tmp/dovuze.conf"), 0);
    EXPECT_STREQ(daemon_ctrl.service_file_name,
                 "/opt/vek/kestravion/ha/sra/local/conf/vudod_event.conf");
    EXPECT_STREQ(daemon_ctrl.tracelog_file_path, "/opt/vek/kestravion/log/ha/sra");
    EXPECT_EQ(daemon_ctrl.tracelog_size, 31457280u);
    EXPECT_EQ(daemon_ctrl.heartbeat_timeout, 600);
    EXPECT_EQ(daemon_ctrl.util_cmd_timeout, 60);
    EXPECT_EQ(daemon_ctrl.check_interval, 1u);
    write_file("/tmp/dovuze.conf",
               "SERVICE_FILE /x\\:y\\\\z\nTRACELOG_SIZE 0\nHEARTBEAT_TIMEOUT 0\n"
               "UTIL_CMD_TIMEOUT 1000\nTRACELOG_SIZE 4096\t \n");
    ASSERT_EQ(configfile_init("/tmp/dovuze.conf"), 0);
    EXPECT_STREQ(daemon_ctrl.service_file_name, "/x:y\\z");
    EXPECT_EQ(daemon_ctrl.tracelog_size, 2047u * 1048576u);
    EXPECT_EQ(daemon_ctrl.heartbeat_timeout, 600);
    EXPECT_EQ(daemon_ctrl.util_cmd_timeout, 1000);
    EXPECT_EQ(daemon_ctrl.heartbeat_timeout / daemon_ctrl.util_cmd_timeout * 2 + 1, 1);
    EXPECT_EQ(configfile_init("/tmp/none.conf"), -1);
}

TEST_F(SradTables, ServiceFile) {
    const std::string lib = plugin;
    const std::string nolib = "/tmp/_bi_test.so.1";
    std::filesystem::copy_file(plugin, nolib, std::filesystem::copy_options::overwrite_existing);
    struct Case {
        const char* name;
        std::string text;
        int rc;
        const char* trace;
    };
    const std::string head = "_bi_test {\n";
    const Case cases[] = {
        {"no blocks", "# nothing\nstray text\n", 0, nullptr},
        {"unclosed block", head + "SERVICE_INIT DLL:" + lib + ":init:DIRECT:::0:0\n", 0, nullptr},
        {"keyword then colon", head + "SERVICE_EXEC:AP:/bin/true:x:DIRECT:::0:0\n}\n", -3,
         "due to an invalid event. [SERVICE_EXEC"},
        {"stray line in block", head + "hello\n}\n", -3, "due to an invalid event. [hello]"},
        {"count above arguments", head + "SERVICE_EXEC AP:/bin/true:x:DIRECT:::0:2:a\n", -3,
         "due to argc not matching argv."},
        {"count with trailing separator", head + "SERVICE_EXEC AP:/bin/true:x:DIRECT:::0:2:a:\n", 0,
         nullptr},
        {"escaped colon keeps one argument",
         head + "SERVICE_EXEC AP:/bin/true:x:DIRECT:::0:1:a\\:b\n", 0, nullptr},
        {"empty argument field", head + "SERVICE_EXEC AP:/bin/true:x:DIRECT:::0:\n", 0, nullptr},
        {"no argument field", head + "SERVICE_EXEC AP:/bin/true:x:DIRECT:::0\n", -3, nullptr},
        {"short time-out", head + "SERVICE_EXEC AP:/bin/true:x:FORK:30::0:0\n", 0,
         "due to the timeout value being too short. Use the default value."},
        {"empty fork time-out", head + "SERVICE_EXEC AP:/bin/true:x:FORK:::0:0\n", 0,
         "timeout value is not found. use default value."},
        {"bad kind", head + "SERVICE_EXEC EXE:/bin/true:x:DIRECT:::0:0\n", -3,
         "due to an invalid plugin type."},
        {"no file", head + "SERVICE_EXEC AP\n", -3, "due to an invalid file name."},
        {"long file", head + "SERVICE_EXEC AP:/" + std::string(1100, 'f') + ":x:DIRECT:::0:0\n", -3,
         "due to the file name being too long."},
        {"no entry", head + "SERVICE_EXEC AP:/bin/true\n", -3, "due to an invalid entry name."},
        {"long entry",
         head + "SERVICE_EXEC AP:/bin/true:" + std::string(130, 'e') + ":DIRECT:::0:0\n", -3,
         "due to an invalid entry name."},
        {"no mode", head + "SERVICE_EXEC AP:/bin/true:x\n", -3, "an invalid execution mode. (1)"},
        {"bad mode", head + "SERVICE_EXEC AP:/bin/true:x:SLOW:::0:0\n", -3,
         "an invalid execution mode. (2)"},
        {"no time-out", head + "SERVICE_EXEC AP:/bin/true:x:DIRECT\n", -3,
         "an invalid timeout. (1)"},
        {"bad flag", head + "SERVICE_EXEC AP:/bin/true:x:DIRECT:::2:0\n", -3,
         "due to an invalid action error flag."},
        {"long block name", std::string(130, 'b') + " {\n}\n", -3, "due to an invalid event."},
        {"missing symbol", head + "SERVICE_EXEC DLL:" + lib + ":missing:DIRECT:::0:0\n}\n", -3,
         "DLL address not found. [entry=missing]"},
        {"missing library", head + "SERVICE_QUIT DLL:/tmp/none.so:quit:DIRECT:::0:0\n", -3,
         "dlopen(3) failed. [DLL file=/tmp/none.so]"},
        {"base name without lib", head + "SERVICE_INIT DLL:" + nolib + ":init:DIRECT:::0:0\n", 0,
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service_free_all();
        const size_t at = mark();
        EXPECT_EQ(service_configfile_read_text(c.text), c.rc);
        if (c.trace) {
            EXPECT_NE(trace_since(at).find(c.trace), std::string::npos) << trace_since(at);
        }
    }
    EXPECT_NE(trace_since(0).find("The DLL pointer was not found.[line = 3, }]"),
              std::string::npos);

    service_free_all();
    ASSERT_EQ(service_configfile_read_text("  svc_1{ trailing\n"
                                           "SERVICE_INIT\tDLL:" +
                                           lib +
                                           ":init:DIRECT:-:-:1:2:a:b\n"
                                           "SERVICE_EXEC AP:/bin/echo:e:FORK:90:0:0:1:x\\:y\n"
                                           "SERVICE_EXEC AP:/bin/echo:f:DIRECT:-:text:-:0\n"
                                           "SERVICE_ACTION AP:/bin/true:a:FORK:300:-:1:1:x\n"
                                           "}\n"),
              0);
    service_control* s = daemon_ctrl.service_control_top;
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s->servicename, "svc_1");
    EXPECT_EQ(s->actf, 1);
    ASSERT_NE(s->init_top, nullptr);
    EXPECT_NE(s->init_top->entry, nullptr);
    EXPECT_STREQ(s->init_top->arg, "2:a:b");
    EXPECT_EQ(s->init_top->timeout, 600);
    EXPECT_EQ(s->init_top->interval, 60);
    EXPECT_EQ(s->init_top->error, 1);
    event_control* e = s->exec_top;
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->type, SRAD_TYPE_AP);
    EXPECT_EQ(e->call, SRAD_CALL_FORK);
    EXPECT_EQ(e->timeout, 90);
    EXPECT_EQ(e->interval, 60);
    EXPECT_STREQ(e->arg, "1:x:y");
    ASSERT_NE(e->next, nullptr);
    EXPECT_EQ(e->next->interval, 60);
    EXPECT_STREQ(e->next->arg, "0");
    EXPECT_STREQ(plugin_getentry(s->action_top), "SERVICE_ACTION");
}

TEST_F(SradTables, DiskAnalyzeWaitsForDiskMonitor) {
    ASSERT_EQ(
        service_configfile_read_text("d {\n"
                                     "SERVICE_EXEC AP:/bin/true:disk_analyze:DIRECT::5:0:0\n"
                                     "SERVICE_EXEC AP:/bin/true:disk_monitor:DIRECT::5:0:0\n"
                                     "SERVICE_EXEC AP:/bin/true:background_off:DIRECT::5:0:0\n"
                                     "SERVICE_EXEC AP:/bin/true:other:DIRECT::5:0:0\n}\n"),
        0);
    event_control* analyze = daemon_ctrl.service_control_top->exec_top;
    event_control* monitor = analyze->next;
    event_control* off = monitor->next;
    event_control* other = off->next;
    const time_t due = analyze->exectime;
    ucall_cntdown(due - 1);
    EXPECT_EQ(analyze->callflag + monitor->callflag + other->callflag, 0);
    ucall_cntdown(due);
    EXPECT_EQ(analyze->callflag, 0);
    EXPECT_EQ(analyze->exectime, due);
    EXPECT_EQ(monitor->callflag, 1);
    EXPECT_EQ(off->callflag, 0);
    EXPECT_EQ(other->callflag, 1);
    EXPECT_EQ(other->exectime, due + 5);
    for (event_control* ev = analyze; ev; ev = ev->next) ev->callflag = 0;
    ucall_cntdown(due + 1);
    EXPECT_EQ(analyze->callflag, 1);
    EXPECT_EQ(analyze->exectime, due + 6);
    EXPECT_EQ(monitor->callflag, 0);
}

}  // namespace
