// The frame's shared pieces as tables: argument splitting, the value parsers and their
// fallback lines, the command runner's results, compression and size rotation.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "srm.h"
#include "srm_ana_conf.h"
#include "srm_diskcap.h"
#include "srm_mon.h"
#include "testfile.h"

namespace fs = std::filesystem;

namespace {

using testfile::read_file;
using testfile::write_file;

const std::string dir = "/tmp/srm/";

class SrmFrame : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::remove_all(dir);
        fs::create_directories(dir + "log");
        lcom_log_init((dir + "log/").c_str(), "dovuze");
        srm_util_cmd_timeout = 60;
    }
    std::string trace() const { return read_file(dir + "log/srm_trace.log"); }
};

TEST_F(SrmFrame, ArgumentFields) {
    struct Case {
        const char* text;
        std::vector<std::string> fields;
    } cases[] = {
        {"6:/tmp/l/:/tmp/d/:2:0:60:300", {"6", "/tmp/l/", "/tmp/d/", "2", "0", "60", "300"}},
        {"3:a::b", {"3", "a", "", "b"}},
        {"2:a:", {"2", "a"}},
        {"::", {"", ""}},
        {"", {}},
    };
    for (const Case& c : cases) {
        char** argv = str2argv(c.text);
        ASSERT_NE(argv, nullptr);
        EXPECT_STREQ(argv[0], c.text);
        std::vector<std::string> got;
        for (size_t i = 1; argv[i]; ++i) got.emplace_back(argv[i]);
        EXPECT_EQ(got, c.fields) << c.text;
        freeargv(argv);
    }
}

TEST_F(SrmFrame, IntegerValues) {
    struct Case {
        const char* text;
        int32_t min, max, def, want;
        int flag;
        const char* line;
    } cases[] = {
        {"10", 2, 60480, 60, 10, 0, nullptr},
        {"1", 2, 60480, 60, 2, 0,
         "MONITOR_INTERVAL was smaller than 2, so it was changed to the minimum value (2)."},
        {"word", 2, 60480, 60, 60, 1,
         "MONITOR_INTERVAL had an invalid value, so it was changed to the default value (60)."},
        {"70000", 2, 60480, 60, 60480, 0,
         "MONITOR_INTERVAL exceeded the maximum value, so it was changed to the maximum value "
         "(60480)."},
        {"5x", 2, 60480, 60, 60, 1, "invalid value"},
        {"", 2, 60480, 60, 60, 1, "invalid value"},
        {nullptr, 2, 60480, 60, 60, 1, "invalid value"},
        {"99999999999", 2, 60480, 60, 60, 1, "invalid value"},
        {"-7", 2, 60480, 60, 2, 0, "smaller than 2"},
    };
    for (const Case& c : cases) {
        const size_t mark = trace().size();
        int32_t v = -1;
        int flag = 0;
        EXPECT_EQ(srm_util_set_value(&v, c.text, c.min, c.max, c.def, &flag, "MONITOR_INTERVAL"),
                  c.want);
        EXPECT_EQ(v, c.want) << (c.text ? c.text : "(null)");
        EXPECT_EQ(flag, c.flag) << (c.text ? c.text : "(null)");
        const std::string added = trace().substr(mark);
        if (c.line)
            EXPECT_NE(added.find(c.line), std::string::npos) << added;
        else
            EXPECT_EQ(added, "");
    }
    // Without a key name nothing is traced.
    const size_t mark = trace().size();
    int32_t v = 0;
    srm_util_set_value(&v, "word", 1, 5, 3, nullptr, nullptr);
    EXPECT_EQ(v, 3);
    EXPECT_EQ(trace().size(), mark);
}

TEST_F(SrmFrame, CountsAndRates) {
    // A negative count becomes 1; 0 stays (the check switched off).
    struct CountCase {
        const char* text;
        int32_t want;
    } counts[] = {{"-3", 1}, {"0", 0}, {"4", 4}, {"word", 5}};
    for (const CountCase& c : counts) {
        int32_t v = -1;
        srm_util_set_value_negative2one(&v, c.text, 1, 100, 5, nullptr, "CPU_LOAD_CHECK_COUNT");
        EXPECT_EQ(v, c.want) << c.text;
    }
    struct RateCase {
        const char* text;
        double want;
    } rates[] = {{"95", 0.95}, {"150", 1.0}, {"-5", 0.01}, {"word", 0.9}, {"12.5", 0.125}};
    for (const RateCase& c : rates) {
        double v = -1;
        srm_util_convert_str2rate(&v, c.text, 0, 100, 90, nullptr, "SYS_CPU_CHECK_RATE");
        EXPECT_DOUBLE_EQ(v, c.want) << c.text;
    }
    struct UnsignedCase {
        const char* text;
        uint32_t want;
        int result;
    } unsigneds[] = {{"12", 12, 0}, {"12x", 0, 1}, {"", 0, 1}, {"4294967296", 0, 1}, {"-1", 0, 1}};
    for (const UnsignedCase& c : unsigneds) {
        uint32_t v = 7;
        int flag = 0;
        EXPECT_EQ(srm_util_strtoul(&v, c.text, &flag, "K"), c.result) << c.text;
        EXPECT_EQ(v, c.want) << c.text;
        EXPECT_EQ(flag, c.result) << c.text;
    }
    uint64_t big = 0;
    EXPECT_EQ(srm_util_strtoull(&big, "18446744073709551615", nullptr, nullptr), 0);
    EXPECT_EQ(big, UINT64_MAX);
    EXPECT_EQ(srm_util_check_digit("0123"), 0);
    EXPECT_EQ(srm_util_check_digit(""), 0);
    EXPECT_EQ(srm_util_check_digit("1a"), -1);
    EXPECT_EQ(srm_util_check_digit(nullptr), -1);
}

TEST_F(SrmFrame, PathsFallBack) {
    write_file(dir + "plain", "x");
    struct Case {
        std::string path;
        std::string want;
        int result;
        const char* line;
    } cases[] = {
        {dir + "log", dir + "log/", 0, nullptr},
        {dir + "log/", dir + "log/", 0, nullptr},
        {dir + "none", "/d/", 1, "was not found. so it was changed to the default value(/d)"},
        {dir + "plain", "/d/", 1, "is not directory"},
        {"", "/d/", 1, "is too long"},
        {std::string(600, 'a'), "/d/", 1, "is too long"},
    };
    for (const Case& c : cases) {
        const size_t mark = trace().size();
        char out[1024];
        int flag = 0;
        EXPECT_EQ(srm_util_set_path(c.path.c_str(), out, "/d", &flag, "OUTPUT_DATA_FILE_PATH"),
                  c.result);
        EXPECT_EQ(std::string(out), c.want) << c.path;
        EXPECT_EQ(flag, c.result);
        if (c.line) {
            EXPECT_NE(trace().substr(mark).find(c.line), std::string::npos) << c.path;
        }
    }
}

TEST_F(SrmFrame, TraceLevels) {
    write_file(dir + "log/srm_syslog.log", "");
    lcom_putlog(SRM_DEBUG, "hidden");
    lcom_putlog(SRM_TRACE, "trace only");
    lcom_putlog(SRM_NOTICE, "both\n");
    lcom_putlog(0, "never");
    lcom_log_debug();
    lcom_putlog(SRM_DEBUG, "debug now");
    srm_com_debug = 0;
    const std::string t = trace();
    EXPECT_EQ(t.find("hidden"), std::string::npos);
    EXPECT_EQ(t.find("never"), std::string::npos);
    EXPECT_NE(t.find(" dovuze: trace only\n"), std::string::npos);
    EXPECT_NE(t.find(" dovuze: both\n"), std::string::npos);
    EXPECT_EQ(t.find("both\n\n"), std::string::npos);
    EXPECT_NE(t.find(" dovuze: debug now\n"), std::string::npos);
    EXPECT_NE(t.find("**** TRACE START (dovuze) ****"), std::string::npos);
    const std::string s = read_file(dir + "log/srm_syslog.log");
    EXPECT_EQ(s.find("trace only"), std::string::npos);
    EXPECT_NE(s.find("both"), std::string::npos);
}

TEST_F(SrmFrame, CommandResults) {
    struct Case {
        const char* cmd;
        int want;
        const char* line;
    } cases[] = {
        {"exit 0", 0, "An exit 0 event succeeded. (0)"},
        {"exit 3", -1, "exit 3 event is not succeeded. (3)"},
        {"exit 30", 99, "Shared memory access error occurred. (30)"},
        {"exit 32", 99, "Shared memory access error occurred. (32)"},
        {"exit 33", 99, "Shared memory access error occurred. (33)"},
        {"kill -9 $$", -1, "event signal accept end. (9)"},
        {"/nonexistent/x", -1, "event is not succeeded. (127)"},
    };
    for (const Case& c : cases) {
        const size_t mark = trace().size();
        EXPECT_EQ(srm_util_cmd_exec(c.cmd), c.want) << c.cmd;
        EXPECT_NE(trace().substr(mark).find(c.line), std::string::npos) << trace().substr(mark);
        // Children nobody waits for are left to the system afterwards.
        struct sigaction sa {};
        sigaction(SIGCHLD, nullptr, &sa);
        EXPECT_EQ(sa.sa_handler, SIG_IGN);
    }
}

TEST_F(SrmFrame, CommandPastItsTimeOutIsEnded) {
    srm_util_cmd_timeout = 1;
    const std::string pidfile = dir + "sleeper.pid";
    const std::string cmd = "echo $$ > " + pidfile + "; exec sleep 30";
    EXPECT_EQ(srm_util_cmd_exec(cmd.c_str()), -1);
    EXPECT_NE(trace().find("Time out occurred wait for " + cmd + " event."), std::string::npos);
    const pid_t pid = std::stoi(read_file(pidfile));
    EXPECT_EQ(kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

TEST_F(SrmFrame, CompressKeepsOddNames) {
    const std::string file = dir + "a b;c&d.log";
    write_file(file, std::string(4096, 'x'));
    EXPECT_EQ(srm_util_compress(file.c_str()), 0);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(fs::exists(file + ".zip"));
    const std::string test = "/usr/bin/unzip -p '" + file + ".zip' | wc -c | grep -qx 4096";
    // The runner leaves SIGCHLD ignored, under which system() cannot wait.
    signal(SIGCHLD, SIG_DFL);
    EXPECT_EQ(system(test.c_str()), 0);
    EXPECT_EQ(srm_util_compress((dir + "missing").c_str()), -1);
}

TEST_F(SrmFrame, RotationBySize) {
    const std::string file = dir + "f.log";
    write_file(file, std::string(100, 'x'));
    time_t moved = 0;
    // Exactly the limit stays; one byte more is moved and compressed.
    EXPECT_EQ(srm_com_logctl(file.c_str(), &moved, 100, 3, 0, 0), 0);
    EXPECT_NE(moved, 0);
    EXPECT_TRUE(fs::exists(file));
    write_file(file, std::string(101, 'x'));
    EXPECT_EQ(srm_com_logctl(file.c_str(), &moved, 100, 3, 0, 0), 0);
    EXPECT_FALSE(fs::exists(file));
    std::vector<std::string> zips;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().starts_with("f.log."))
            zips.push_back(e.path().filename().string());
    ASSERT_EQ(zips.size(), 1u);
    EXPECT_EQ(zips[0].size(), std::string("f.log").size() + 19);
    EXPECT_TRUE(zips[0].ends_with(".zip"));
    EXPECT_EQ(srm_com_logctl(file.c_str(), &moved, 100, 3, 0, 0), -1);
    EXPECT_NE(trace().find("File is none. file name = " + file), std::string::npos);
    EXPECT_EQ(srm_com_logctl(file.c_str(), &moved, 0, 3, 0, 0), 0);
}

TEST_F(SrmFrame, RotationRemovesOneOldestPerCall) {
    const std::string file = dir + "r.log";
    write_file(file, "small");
    fs::remove_all(dir + "log");
    for (const char* stamp :
         {"20260101000005", "20260101000001", "20260101000003", "20260101000002", "20260101000004"})
        write_file(dir + "r.log." + stamp + ".zip", "z");
    // An uncompressed archive is compressed and counted; a damaged report's is never.
    write_file(dir + "r.log.20260101000000.bad.zip", "z");
    write_file(dir + "r.log.2026010100000.zip", "z");
    time_t moved = 0;
    EXPECT_EQ(srm_com_logctl(file.c_str(), &moved, 1000, 3, 0, 1), 0);
    EXPECT_FALSE(fs::exists(dir + "r.log.20260101000001.zip"));
    EXPECT_TRUE(fs::exists(dir + "r.log.20260101000002.zip"));
    EXPECT_EQ(srm_com_logctl(file.c_str(), &moved, 1000, 3, 0, 1), 0);
    EXPECT_FALSE(fs::exists(dir + "r.log.20260101000002.zip"));
    EXPECT_EQ(srm_com_logctl(file.c_str(), &moved, 1000, 3, 0, 1), 0);
    EXPECT_TRUE(fs::exists(dir + "r.log.20260101000003.zip"));
    EXPECT_TRUE(fs::exists(dir + "r.log.20260101000000.bad.zip"));
    EXPECT_TRUE(fs::exists(dir + "r.log.2026010100000.zip"));
}

TEST_F(SrmFrame, LogControlEntry) {
    srm_mon_ofile = dir + "vudod_monitor_list.xml";
    srm_ana_ofile = dir + "vudod_analyze_list.xml";
    srm_disk_mon_fname = dir + "vudod_diskcapacity_monitor_list.xml";
    srm_disk_ana_fname = dir + "vudod_diskcapacity_analyze_list.xml";
    // The values by position as the entry lists them (sizes in bytes): absent fields, and
    // invalid, too large and too small ones, whose fallbacks differ for 11, 12 and 18.
    struct Case {
        const char* arg;
        std::vector<std::string> values;
    } cases[] = {
        {"0",
         {"syslog_size = 5242880", "syslog_num = 1", "trace_size = 31457280", "trace_num = 3",
          "mon_data_size = 5242880", "mon_data_num = 1500", "ana_data_size = 5242880",
          "ana_data_num = 1500", "diskmon_data_size = 5242880", "diskmon_data_num = 10",
          "diskana_data_size = 1048576", "diskana_data_num = 3", "diskcapacity = 1"}},
        {"17:x:0::20000:2000::y:20000::z:5000::0:99:x:x:z",
         {"syslog_size = 5242880", "syslog_num = 1", "trace_size = 10737418240", "trace_num = 1000",
          "mon_data_size = 5242880", "mon_data_num = 10000", "ana_data_size = 20971520",
          "ana_data_num = 1000", "diskmon_data_size = 1048576", "diskmon_data_num = 60",
          "diskana_data_size = 1048576", "diskana_data_num = 3", "diskcapacity = 0"}},
    };
    for (const Case& c : cases) {
        const size_t mark = trace().size();
        EXPECT_EQ(frame_logctl(c.arg), 0);
        const std::string added = trace().substr(mark);
        for (const std::string& v : c.values)
            EXPECT_NE(added.find("\n" + v + "\n"), std::string::npos) << c.arg << ": " << v;
        EXPECT_NE(added.find("Log Control End"), std::string::npos);
    }

    // Files past 1 MB: the trace and the monitor report are rotated; with position 18 at 0
    // the disk report is left alone.
    const std::string big(1048577, 'x');
    write_file(dir + "log/srm_trace.log", big);
    write_file(srm_mon_ofile, big);
    write_file(srm_ana_ofile, "small");
    write_file(srm_disk_mon_fname, big);
    EXPECT_EQ(frame_logctl("17:1:1:0:1:1:0:1:1:0:1:1:0:1:1:1:1:0"), 0);
    const auto archives = [](const std::string& in, const std::string& base) {
        size_t n = 0;
        for (const auto& e : fs::directory_iterator(in)) {
            const std::string name = e.path().filename().string();
            n += name.starts_with(base + ".") && name.ends_with(".zip") &&
                 name.size() == base.size() + 19;
        }
        return n;
    };
    EXPECT_EQ(archives(dir + "log", "srm_trace.log"), 1u);
    EXPECT_NE(trace().find("Log Control End"), std::string::npos);
    EXPECT_LT(trace().size(), big.size());
    EXPECT_EQ(archives(dir, "vudod_monitor_list.xml"), 1u);
    EXPECT_FALSE(fs::exists(srm_mon_ofile));
    EXPECT_EQ(read_file(srm_ana_ofile), "small");
    EXPECT_EQ(fs::file_size(srm_disk_mon_fname), big.size());
}

}  // namespace
