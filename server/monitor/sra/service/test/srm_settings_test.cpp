// The analysis settings file as tables: value forms and their fallbacks, comments,
// unknown keys, durations in samples, the script commands' plain-name rule, and the
// "sraw" monitor's keys over the file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "srm.h"
#include "srm_ana_conf.h"
#include "testfile.h"
#include "testtree.h"

namespace fs = std::filesystem;

namespace {

using testfile::read_file;
using testfile::write_file;

const std::string dir = "/tmp/srmconf/";

class SrmSettings : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::remove_all(dir);
        fs::create_directories(dir + "log");
        lcom_log_init((dir + "log/").c_str(), "dovuze");
        srm_mon_monitor_interval = 60;
    }
    int read(const std::string& text) {
        write_file(dir + "vudod_analyze.conf", text);
        return srm_ana_read_configfile_at(dir + "vudod_analyze.conf");
    }
    std::string trace() const { return read_file(dir + "log/srm_trace.log"); }
};

TEST_F(SrmSettings, Rates) {
    struct Case {
        const char* value;
        double want;
    } cases[] = {{"95", 0.95}, {"150", 1.0}, {"-5", 0.01}, {"word", 0.9}, {"0", 0.0}};
    for (const Case& c : cases) {
        ASSERT_EQ(read(std::string("SYS_CPU_CHECK_RATE ") + c.value + "\n"), 0);
        EXPECT_DOUBLE_EQ(srm_analyze_conf.system.cpu_rate, c.want) << c.value;
    }
    ASSERT_EQ(read("MEMORY_LEAK_CHECK_RATE 500\n"), 0);
    EXPECT_DOUBLE_EQ(srm_analyze_conf.proc.memleak_rate, 5.0);
}

TEST_F(SrmSettings, CountsSwitchesAndLines) {
    struct Case {
        const char* file;
        int32_t process_setting::*field;
        int32_t want;
    } cases[] = {
        {"CPU_LOAD_CHECK_COUNT -3\n", &process_setting::cpu_count, 1},
        {"CPU_LOAD_CHECK_COUNT 0\n", &process_setting::cpu_count, 0},
        {"CPU_LOAD_CHECK_COUNT 200000\n", &process_setting::cpu_count, 129600},
        {"CPU_LOAD_CHECK_COUNT\n", &process_setting::cpu_count, 1440},
        {"FILE_LEAK_CHECK_COUNT 3\n", &process_setting::fileleak_count, 3},
        {"\tDEFUNCT_CHECK_COUNT   2  \n", &process_setting::defunct_count, 2},
        {"/DEFUNCT_CHECK_COUNT 2\n#x\n;y\n*z\n:w\n\n", &process_setting::defunct_count, 1440},
        {"PROC_COUNT_LIMITED_CHECK ENABLE\n", &process_setting::procnum_valid, 1},
        {"CPU_LOAD_CHECK DISABLE\n", &process_setting::cpu_valid, 0},
        // An invalid switch keeps what an earlier line set.
        {"CPU_LOAD_CHECK DISABLE\nCPU_LOAD_CHECK on\n", &process_setting::cpu_valid, 0},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(read(c.file), 0);
        EXPECT_EQ(srm_analyze_conf.proc.*c.field, c.want) << c.file;
    }
    EXPECT_NE(trace().find("CPU_LOAD_CHECK had an invalid value(on), so it was changed to the "
                           "default value(DISABLE)."),
              std::string::npos);
    ASSERT_EQ(read("NO_SUCH_KEY 1   \nDISKCAPACITY_MOUNT_POINT /x\n"), 0);
    EXPECT_NE(trace().find("An SG file parameter is invalid (NO_SUCH_KEY 1 filename = " + dir +
                           "vudod_analyze.conf)."),
              std::string::npos);
    EXPECT_EQ(trace().find("DISKCAPACITY_MOUNT_POINT"), std::string::npos);
    // A missing file leaves the defaults.
    EXPECT_EQ(srm_ana_read_configfile_at(dir + "none"), -1);
    EXPECT_EQ(srm_analyze_conf.proc.fileleak_count, 1000);
    EXPECT_NE(trace().find("Opening an SG file failed. file name = " + dir + "none, errno = 2."),
              std::string::npos);
}

TEST_F(SrmSettings, DurationsInSamples) {
    struct Case {
        const char* seconds;
        int32_t interval, want;
    } cases[] = {{"3600", 60, 61}, {"0", 60, 1}, {"59", 60, 1},      {"60", 60, 2},
                 {"-5", 60, 1},    {"10", 2, 6}, {"90000", 60, 1441}};
    for (const Case& c : cases) {
        srm_mon_monitor_interval = c.interval;
        ASSERT_EQ(read(std::string("SYS_SWAP_CHECK_TIME ") + c.seconds + "\n"), 0);
        EXPECT_EQ(srm_analyze_conf.system.swap_count, c.want) << c.seconds;
        EXPECT_EQ(srm_analyze_conf.system.cpu_count, 3600 / c.interval + 1);
    }
}

TEST_F(SrmSettings, ScriptNames) {
    struct Case {
        const char* name;
        bool formed;
    } cases[] = {{"ok.sh", true}, {"a+b_c-1.sh", true}, {"../x", false}, {"a;b", false},
                 {"a/b", false},  {".", false},         {"..", false},   {"a b", false},
                 {"", false},     {"$(id)", false}};
    for (const Case& c : cases) {
        EXPECT_EQ(srm_ana_form_script_commands(c.name), c.formed) << c.name;
        if (!c.formed) {
            EXPECT_STREQ(g_execcmd, "") << c.name;
            EXPECT_STREQ(g_moxcmd, "") << c.name;
        }
    }
    EXPECT_FALSE(srm_ana_form_script_commands(std::string(256, 'a').c_str()));
    EXPECT_TRUE(srm_ana_form_script_commands(std::string(255, 'a').c_str()));
    ASSERT_TRUE(srm_ana_form_script_commands("ok.sh"));
    const std::string script = srm_install_path() + "/ha/sra/bin/ok.sh";
    EXPECT_EQ(std::string(g_execcmd), script + " clear system");
    EXPECT_EQ(std::string(g_execdiskcap), script + " clear diskcap");
    EXPECT_EQ(std::string(g_moxcmd), script + " ");
    EXPECT_NE(trace().find("script_exec (../x) is not a plain file name."), std::string::npos);
    g_execcmd[0] = '\0';
}

TEST_F(SrmSettings, IgnoreFiles) {
    srm_ignore_names.clear();
    write_file(dir + "exclude", "/usr/bin/a b\n#c\n;d\n*e\n:f\n\n  g  \n");
    EXPECT_EQ(srm_ana_init_read_ignorefile(dir + "exclude", true), 0);
    EXPECT_EQ(srm_ignore_names, (std::vector<std::string>{"/usr/bin/a b\n", "  g  \n"}));
    // Only the exclude file must exist.
    EXPECT_EQ(srm_ana_init_read_ignorefile(dir + "none", false), 0);
    EXPECT_EQ(srm_ana_init_read_ignorefile(dir + "none", true), -1);
    EXPECT_EQ(srm_ignore_names.size(), 2u);
    srm_ignore_names.clear();
}

TEST_F(SrmSettings, DebugListing) {
    srm_com_debug = 1;
    ASSERT_EQ(read("SYS_CPU_CHECK_RATE 95\nSYS_SWAP_CHECK_TIME 60\n"), 0);
    ASSERT_TRUE(srm_ana_form_script_commands("ok.sh"));
    srm_com_debug = 0;
    g_execcmd[0] = '\0';
    const std::string t = trace();
    // Named by the file's keys in the file's order, rates as fractions, times as samples.
    const char* lines[] = {
        "CPU_LOAD_CHECK = 1",
        "CPU_LOAD_CHECK_COUNT = 1440",
        "CPU_LOAD_CHECK_RATE = 0.900000",
        "MEMORY_LEAK_CHECK = 1",
        "MEMORY_LEAK_CHECK_COUNT = 1440",
        "MEMORY_LEAK_CHECK_RATE = 0.100000",
        "FILE_LEAK_CHECK = 1",
        "FILE_LEAK_CHECK_COUNT = 1000",
        "FILE_OPEN_CHECK = 1",
        "FILE_OPEN_CHECK_RATE = 0.900000",
        "THREAD_LEAK_CHECK = 1",
        "THREAD_LEAK_CHECK_COUNT = 1440",
        "PROC_COUNT_LIMITED_CHECK = 0",
        "PROC_COUNT_LIMITED_NUM = 100",
        "DEFUNCT_CHECK = 1",
        "DEFUNCT_CHECK_COUNT = 1440",
        "SYSTEM_LIMIT_CHECK = 1",
        "SYS_CPU_CHECK_RATE = 0.950000",
        "SYS_CPU_CHECK_TIME = 61",
        "SYS_MEMORY_CHECK_RATE = 0.900000",
        "SYS_MEMORY_CHECK_TIME = 61",
        "SYS_SWAP_CHECK_RATE = 0.900000",
        "SYS_SWAP_CHECK_TIME = 2",
        "SYS_FILE_CHECK_RATE = 0.900000",
        "SYS_FILE_CHECK_TIME = 61",
        "SYS_THREAD_CHECK_RATE = 0.900000",
        "SYS_THREAD_CHECK_TIME = 61",
        "SYS_MAXUPROC_CHECK_RATE = 0.900000",
        "SYS_MAXUPROC_CHECK_TIME = 61",
    };
    size_t at = 0;
    for (const char* line : lines) {
        at = t.find(std::string("dovuze: ") + line + "\n", at);
        ASSERT_NE(at, std::string::npos) << line;
    }
    EXPECT_NE(
        t.find("System normal action [" + srm_install_path() + "/ha/sra/bin/ok.sh clear system]"),
        std::string::npos);
}

// The "sraw" monitor of the cluster configuration over the file's settings, with the
// monitor policy's defaults for the keys it leaves out.
class SrmSraw : public SrmSettings {
  protected:
    void SetUp() override {
        SrmSettings::SetUp();
        testtree::install_policies(install);
        // The file's settings, which a found monitor replaces.
        ASSERT_EQ(read("SYS_CPU_CHECK_RATE 50\nSYS_CPU_CHECK_TIME 600\nCPU_LOAD_CHECK DISABLE\n"
                       "FILE_LEAK_CHECK_COUNT 3\n"),
                  0);
    }
    int read_monitors(const std::string& monitor) {
        std::ofstream(install + "/etc/mox.conf") << "<root>" << monitor << "</root>";
        g_execcmd[0] = '\0';
        int ret = srm_ana_init_builder_xmllib();
        EXPECT_EQ(ret, 0);
        if (ret == 0) ret = srm_ana_read_builder_xmlfile();
        EXPECT_EQ(srm_ana_term_builder_xmllib(), 0);
        EXPECT_EQ(g_xmlstep, 0);
        return ret;
    }
    static std::string monitors(const std::vector<std::string>& names, const std::string& params,
                                const char* type = "sraw") {
        std::string body = std::string("<types name=\"genw\"/><types name=\"") + type + "\"/>";
        for (const std::string& n : names)
            body += "<sraw name=\"" + n + "\"><parameters>" + params + "</parameters></sraw>";
        return "<monitor>" + body + "</monitor>";
    }
    const std::string install = "/opt/vek/kestravion";
};

TEST_F(SrmSraw, MonitorNotFoundKeepsTheFile) {
    struct Case {
        std::string conf;
        int want;
    } cases[] = {
        {"", 7},
        {monitors({"m1"}, "", "psw"), 7},
        {monitors({}, ""), 7},
        {monitors({"m1", "m2"}, "<system><cpu><docheck>1</docheck><rate>10</rate></cpu></system>"),
         35},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(read_monitors(c.conf), c.want) << c.conf;
        EXPECT_DOUBLE_EQ(srm_analyze_conf.system.cpu_rate, 0.5) << c.conf;
        EXPECT_EQ(srm_analyze_conf.system.cpu_count, 11) << c.conf;
        EXPECT_EQ(srm_analyze_conf.proc.cpu_valid, 0) << c.conf;
        EXPECT_STREQ(g_execcmd, "");
    }
}

TEST_F(SrmSraw, MonitorKeysOverTheFile) {
    const std::string params =
        "<system><cpu><docheck>1</docheck><rate>95</rate><time>120</time></cpu>"
        "<memory><docheck>2</docheck><rate>10</rate><time>-10</time></memory>"
        "<swap><docheck>1</docheck><rate>word</rate></swap>"
        "<action><script_exec>ok.sh</script_exec></action></system>"
        "<process><cpu><docheck>1</docheck></cpu><defunct><docheck>yes</docheck></defunct>"
        "<proccount><docheck>1</docheck></proccount></process>";
    ASSERT_EQ(read_monitors(monitors({"m1"}, params)), 0);
    const system_setting& s = srm_analyze_conf.system;
    const process_setting& p = srm_analyze_conf.proc;
    EXPECT_DOUBLE_EQ(s.cpu_rate, 0.95);
    EXPECT_EQ(s.cpu_count, 3);
    EXPECT_DOUBLE_EQ(s.mem_rate, 0.0);  // "docheck" other than 1: off, no message
    EXPECT_EQ(s.mem_count, 1);          // the time is read all the same
    EXPECT_DOUBLE_EQ(s.swap_rate, 0.9);
    EXPECT_DOUBLE_EQ(s.file_rate, 0.9);  // the policy's
    EXPECT_EQ(s.file_count, 61);
    EXPECT_EQ(p.cpu_valid, 1);
    EXPECT_EQ(p.defunct_valid, 0);
    EXPECT_EQ(p.procnum_valid, 1);
    EXPECT_EQ(p.memleak_valid, 1);   // the policy's
    EXPECT_EQ(p.fileleak_count, 3);  // counts stay the file's
    EXPECT_EQ(std::string(g_execcmd), install + "/ha/sra/bin/ok.sh clear system");
    const std::string t = trace();
    EXPECT_NE(t.find("DEFUNCT_CHECK had an invalid value(yes), so it was changed to 0."),
              std::string::npos);
    EXPECT_NE(t.find("SYS_SWAP_CHECK_RATE had an invalid value, so it was changed to the default "
                     "value (90)."),
              std::string::npos);
    EXPECT_EQ(t.find("SYS_MEM_CHECK_RATE"), std::string::npos);

    // A name longer than 31 characters is read cut to 31 in every path, so its own
    // element is not found and the policy answers.
    const std::string name(40, 'n');
    ASSERT_EQ(read_monitors(monitors({name}, params)), 0);
    EXPECT_DOUBLE_EQ(s.cpu_rate, 0.9);
    EXPECT_NE(trace().find("/root/monitor/sraw@" + name.substr(0, 31) + "/parameters/"),
              std::string::npos);

    // A script name that is not a plain file name forms no command.
    ASSERT_EQ(read_monitors(monitors(
                  {"m1"}, "<system><action><script_exec>../x</script_exec></action></system>")),
              0);
    EXPECT_STREQ(g_execcmd, "");
    EXPECT_STREQ(g_moxcmd, "");
}

TEST_F(SrmSraw, SwitchMissingFromConfigurationAndPolicyIsOff) {
    std::ofstream(install + "/etc/policy/sraw.pol") << "<root><monitor><sraw><parameters>"
                                                    << "</parameters></sraw></monitor></root>";
    ASSERT_EQ(read("CPU_LOAD_CHECK ENABLE\n"), 0);
    ASSERT_EQ(read_monitors(monitors({"m1"}, "")), 0);
    EXPECT_EQ(srm_analyze_conf.proc.cpu_valid, 0);
    EXPECT_DOUBLE_EQ(srm_analyze_conf.system.cpu_rate, 0.0);
    EXPECT_EQ(srm_analyze_conf.system.cpu_count, 61);  // an unreadable time: 3600 s
}

}  // namespace
