// Threshold actions: the action settings and the stop-permission match as tables, the
// guarded stop of real processes, and scripts run to their end, killed at their time-out
// or ending the plug-in with a shared-memory access error.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "cs_child.h"
#include "srm.h"
#include "srm_action.h"
#include "srm_ana_conf.h"
#include "srm_diskcap.h"
#include "srm_mon.h"
#include "srm_test_target.h"
#include "testfile.h"

namespace fs = std::filesystem;

namespace {

using testfile::read_file;
using testfile::write_file;

// Drives the action code through its global settings and judges it mostly by what it leaves
// behind: log lines, argument files written by small shell scripts, and the state of real child
// processes. Everything lives in one directory named after the pid, so parallel runs do not meet.
// The globals outlive a test, so the fixture resets the shared ones, and a test that alters others
// has to mind their order and restoration.
const std::string dir = "/tmp/srmact." + std::to_string(::getpid()) + "/";

class SrmAction : public ::testing::Test {
  protected:
    // The old directory goes first, so log lines from an earlier test cannot satisfy a search in
    // this one. Logging is directed to the new directory before any action code runs.
    void SetUp() override {
        fs::remove_all(dir);
        fs::create_directories(dir + "log");
        lcom_log_init((dir + "log/").c_str(), "dovuze");
        srm_act_init_configuration();
        action_stop_list.clear();
        // Mode 1 reads the list as processes to keep, mode 0 as the only ones that may be stopped.
        // With an empty list, mode 1 therefore holds nothing back.
        action_stop_mode = 1;
        g_background_mode = 0;
        proc_stop_exec_flg = 0;
        actionForWaitTime = 300;
    }
    void TearDown() override { fs::remove_all(dir); }
    // Read afresh at each call and holding everything since SetUp, so a search also finds lines
    // from earlier steps of the same test.
    std::string syslog() const { return read_file(dir + "log/srm_syslog.log"); }
    std::string trace() const { return read_file(dir + "log/srm_trace.log"); }
};

// Each row is a setting line applied to one kind, with the state it must leave. An invalid report
// level falls back to 5 and an invalid signal to 6, both still returning 0 with the action on. A
// relative, empty or overlong script is refused with -1 and leaves the mode at 0, while an
// absolute script that does not exist is kept and only traced.
TEST_F(SrmAction, Settings) {
    write_file(dir + "s.sh", "#!/bin/sh\n", 0755);
    write_file(dir + "a b/s.sh", "#!/bin/sh\n", 0755);
    // The quotes hold together a path with a blank in it; they must survive in the stored script
    // name, along with the argument.
    const std::string q = "\"" + dir + "a b/s.sh\" x";
    const struct {
        int kind;
        std::string value;
        int ret, mode, level, signal;
        std::string script;
        const char* line;
    } cases[] = {
        {0, "SYSLOG_REPORT:INFO", 0, 1, 4, 0, "", nullptr},
        {0, "SYSLOG_REPORT:ERROR", 0, 1, 6, 0, "", nullptr},
        {0, "SYSLOG_REPORT:warning", 0, 1, 5, 0, "", "SYSLOG_REPORT had an invalid value"},
        {1, "PROCESS_KILL:15", 0, 2, 0, 15, "", nullptr},
        {1, "PROCESS_KILL:", 0, 2, 0, 6, "", "PROCESS_KILL had an invalid value"},
        {5, "PROCESS_KILL:9", 0, 0, 0, 0, "", "PROCESS_KILL:9 is ignored."},
        {7, "SCRIPT_EXEC:" + dir + "s.sh error", 0, 4, 0, 0, dir + "s.sh error", nullptr},
        {7, "SCRIPT_EXEC:" + q, 0, 4, 0, 0, q, nullptr},
        {7, "SCRIPT_EXEC:/no/such arg", 0, 4, 0, 0, "/no/such arg", "SCRIPT_EXEC was not found."},
        {8, "SCRIPT_EXEC:s.sh", -1, 0, 0, 0, "", "SCRIPT_EXEC had an invalid value.(s.sh)"},
        {8, "SCRIPT_EXEC:", -1, 0, 0, 0, "", "SCRIPT_EXEC was empty."},
        {8, "SCRIPT_EXEC:/" + std::string(1024, 'x'), -1, 0, 0, 0, "", "is too long."},
        {0, "SYSLOG_REPORT", 0, 1, 5, 0, "", "SYSLOG_REPORT had an invalid value"},
        {1, "PROCESS_KILL", 0, 2, 0, 6, "", "PROCESS_KILL had an invalid value"},
        {8, "SCRIPT_EXEC", -1, 0, 0, 0, "", "SCRIPT_EXEC was empty."},
        {8, ":x", -1, 0, 0, 0, "", "An SG file parameter is invalid"},
        {8, "NOKEY", -1, 0, 0, 0, "", "An SG file parameter is invalid"},
        {8, "OTHER:1", -1, 0, 0, 0, "", "An SG file parameter is invalid (OTHER:1 filename="},
    };
    for (const auto& c : cases) {
        // Back to the defaults, so fields that a row expects as 0 or empty are not left over from
        // the row before.
        srm_act_init_configuration();
        // Without this, a message traced for an earlier row could pass for this one's.
        fs::remove(dir + "log/srm_trace.log");
        EXPECT_EQ(srm_act_init_set_config(c.value.c_str(), c.kind), c.ret) << c.value;
        const srm_act_config& a = act_conf[c.kind];
        EXPECT_EQ(a.action_mode, c.mode) << c.value;
        EXPECT_EQ(a.log_level, c.level) << c.value;
        EXPECT_EQ(a.signal_no, c.signal) << c.value;
        EXPECT_EQ(a.script_name, c.script) << c.value;
        // A null line means that the trace is not looked at, not that it must be empty.
        if (c.line) {
            EXPECT_NE(trace().find(c.line), std::string::npos) << c.value;
        }
    }
}

// An entry without a slash matches the last path part of the command's first word, so "burn"
// covers "/opt/x/burn -x" but not "burner". An entry with a slash needs the same full path:
// "/other/full" and plain "full" both miss "/usr/bin/full".
TEST_F(SrmAction, StopListMatch) {
    write_file(dir + "list", "burn\n#x\n/usr/bin/full\n  spaced\n");
    ASSERT_EQ(srm_act_init_read_allow_notstop_file(dir + "list"), 0);
    // Four lines give three entries: "#x" is skipped, and the blanks before "spaced" are kept as
    // part of the name.
    ASSERT_EQ(action_stop_list.size(), 3u);
    const struct {
        const char* cmd;
        const char* match;
    } cases[] = {
        {"burn", "burn"},
        {"burn -x 1", "burn"},
        {"/opt/x/burn -x", "burn"},
        {"burner", nullptr},
        {"/usr/bin/full a", "/usr/bin/full"},
        {"full", nullptr},
        {"/other/full", nullptr},
        {"  spaced", "  spaced"},
    };
    for (const auto& c : cases) {
        const std::string* m = srm_act_proc_search_stopinfo(c.cmd);
        if (c.match) {
            ASSERT_NE(m, nullptr) << c.cmd;
            EXPECT_EQ(*m, c.match) << c.cmd;
        } else {
            EXPECT_EQ(m, nullptr) << c.cmd;
        }
    }
    EXPECT_EQ(srm_act_init_read_allow_notstop_file(dir + "missing"), -1);
}

// The results told apart are 0 for the same process, -1 for no status file, -2 for another command
// line, -3 for a zombie and -4 for a status without a state line.
TEST_F(SrmAction, IdentityCheckOfProcFiles) {
    const std::string root = dir + "proc";
    const std::string status = "Name:\tburn\nUmask:\t0022\nState:\tS (sleeping)\n";
    // The command lines are built with explicit lengths, because a plain literal would end at its
    // first NUL. "burn", NUL, "-x" and two NULs make 9 bytes, which must compare equal to "burn
    // -x".
    const struct {
        const char* name;
        const char* status;   // null: no status file
        std::string cmdline;  // "-": no cmdline file
        std::string pname;
        int result;
    } cases[] = {
        {"arguments joined by blanks", status.c_str(), std::string("burn\0-x\0\0", 9), "burn -x",
         0},
        {"another command line", status.c_str(), std::string("burn\0-y\0", 8), "burn -x", -2},
        {"no command line: the name", status.c_str(), "-", "burn", 0},
        {"a first argument too long: the name", status.c_str(), std::string(5000, 'a'), "burn", 0},
        {"zombie", "Name:\tburn\nState:\tZ (zombie)\n", "-", "burn", -3},
        {"no state", "Name:\tburn\n", "-", "burn", -4},
        {"gone", nullptr, "-", "burn", -1},
    };
    // The root is a global, so it is put back at the end for the tests that look at real
    // processes. The checks in between are EXPECTs, which do not leave the function early.
    const std::string old_root = srm_proc_root;
    srm_proc_root = root;
    for (const auto& c : cases) {
        // Clears the previous case's files; a row with "-" must not find an old cmdline file.
        fs::remove_all(root);
        fs::create_directories(root + "/7");
        if (c.status) write_file(root + "/7/status", c.status);
        if (c.cmdline != "-") write_file(root + "/7/cmdline", c.cmdline);
        EXPECT_EQ(srm_act_proc_check_stat(7, c.pname), c.result) << c.name;
    }
    srm_proc_root = old_root;
}

// One sequence on two live processes: refused by the allow list, refused for a wrong command line,
// stopped, skipped as already done, and refused by the not-stop list. The steps share
// proc_stop_exec_flg, so clearing it or leaving it set before a call is part of each case.
TEST_F(SrmAction, GuardedStop) {
    srm_act_init_set_config("PROCESS_KILL:15", 0);
    write_file(dir + "allow", "burn\n");
    ASSERT_EQ(srm_act_init_read_allow_notstop_file(dir + "allow"), 0);
    action_stop_mode = 0;

    Target other("other", dir + "other.pid");
    // Makes sure that the target is up under the expected command line; otherwise the refusal
    // below could have another cause.
    ASSERT_EQ(srm_act_proc_check_stat(other.pid(), "other 1000"), 0);
    srm_act_proc_stop_process(0, other.pid(), "other 1000");
    EXPECT_NE(syslog().find("not in the stop allowing configuration file. (other 1000"),
              std::string::npos);
    EXPECT_EQ(srm_act_proc_check_stat(other.pid(), "other 1000"), 0) << "it stays";
    EXPECT_EQ(srm_act_proc_check_stat(other.pid(), "else"), -2);

    Target burn("burn", dir + "burn.pid");
    proc_stop_exec_flg = 0;
    // Another command line at the pid: not the process analysed, not signalled.
    srm_act_proc_stop_process(0, burn.pid(), "burn 999");
    EXPECT_NE(syslog().find("The process already stopped: PID = " + std::to_string(burn.pid())),
              std::string::npos);
    // Cleared so that the real stop is not skipped as a repeat. It is left alone after this stop,
    // which is what makes the later call for "other" do nothing.
    proc_stop_exec_flg = 0;
    g_background_mode = 1;  // stops happen in background mode too
    srm_act_proc_stop_process(0, burn.pid(), "burn 1000");
    g_background_mode = 0;
    const std::string stopped =
        "A process was stopped. (burn 1000, pid = " + std::to_string(burn.pid()) +
        ") [SIGNAL = 15]";
    EXPECT_NE(syslog().find(stopped), std::string::npos) << syslog();
    // The result is -1, not -3: the process has gone altogether and is not left as a zombie.
    EXPECT_EQ(srm_act_proc_check_stat(burn.pid(), "burn 1000"), -1);
    // A second kind of the same process entry in the same run stops nothing.
    srm_act_proc_stop_process(0, other.pid(), "other 1000");
    EXPECT_NE(trace().find("PROCESS_KILL was already executed in other resource failure"),
              std::string::npos);

    // The not-stop list keeps a listed process.
    action_stop_mode = 1;
    proc_stop_exec_flg = 0;
    write_file(dir + "notstop", "other\n");
    // Drops the earlier "burn" entry, so that the new file alone decides.
    action_stop_list.clear();
    ASSERT_EQ(srm_act_init_read_allow_notstop_file(dir + "notstop"), 0);
    srm_act_proc_stop_process(0, other.pid(), "other 1000");
    EXPECT_NE(syslog().find("in notstop.conf. (other 1000"), std::string::npos);
}

TEST_F(SrmAction, ProcessAndSystemRuns) {
    // Appends its arguments as one line per run, so counting lines counts the scripts started.
    write_file(dir + "rec.sh", "#!/bin/sh\necho \"$@\" >> " + dir + "args\n", 0755);
    for (int kind : {ACT_KIND_CPU, ACT_KIND_MEMLEAK, ACT_KIND_PROCCOUNT})
        srm_act_conf_script((dir + "rec.sh process " + std::to_string(kind)).c_str(), kind);
    // CPU and memory leak now have both a script and a kill. The first process below fails on
    // both, so its second kill request has to be skipped.
    srm_act_init_set_config("PROCESS_KILL:15", ACT_KIND_CPU);
    srm_act_init_set_config("PROCESS_KILL:15", ACT_KIND_MEMLEAK);
    Target burn("burn", dir + "burn.pid");
    const std::string pid = std::to_string(burn.pid());
    // One process failing on CPU and memory, two more (already gone) on CPU, and two of
    // one name over their count.
    std::vector<srm_act_proc_entry> procs = {
        {0x03, 0, burn.pid(), "burn 1000"}, {0x01, 0x01, 999999, "gone a"},
        {0x01, 0, 999998, "gone b"},        {0x40, 0, 999997, "same"},
        {0x40, 0, 999996, "same"},
    };
    // The flag bits select the kinds: 0x01 is kind 0, 0x02 kind 1 and 0x40 kind 6. So 0x03 gives
    // the first process a CPU run and a memory run, three entries make three CPU runs, and the two
    // called "same" share a single run for kind 6.
    srm_act_proc_action(procs);
    // The scripts are separate processes; their output is complete only after this wait.
    EXPECT_EQ(srm_act_wait_process(), 0);
    srm_act_free_children();
    const std::string args = read_file(dir + "args");
    const auto count = [](const std::string& text, const std::string& what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    };
    EXPECT_EQ(count(args, "process 0\n"), 3u) << args;
    EXPECT_EQ(count(args, "process 1\n"), 1u) << args;
    EXPECT_EQ(count(args, "process 6\n"), 1u) << args;
    const std::string log = syslog();
    // Once, although two kinds asked for the kill.
    EXPECT_EQ(count(log, "A process was stopped. (burn 1000, pid = " + pid + ") [SIGNAL = 15]"),
              1u);
    EXPECT_EQ(count(log, "(type = cpu, "), 3u);
    EXPECT_EQ(count(log, "(type = memory leak, burn 1000, pid = " + pid + ")"), 1u);
    EXPECT_EQ(count(log, "(type = same name process, same, "), 1u);
    EXPECT_NE(log.find("The process already stopped: PID = 999999."), std::string::npos);
    EXPECT_NE(trace().find("PROCESS_KILL was already executed in other resource failure"),
              std::string::npos);

    // The system: "error" while a value is still over its threshold, a user already reported
    // is not reported again.
    std::snprintf(g_moxcmd, sizeof g_moxcmd, "%srec.sh ", dir.c_str());
    srm_analyze_conf.system.cpu_rate = 0.9;
    srm_analyze_conf.system.uproc_rate = 0.9;
    srm_act_sys_entry sys;
    // 0x21 combines 0x01 for CPU with 0x20 for the processes of a user. The second value in each
    // user row tells bob, already reported, from alice, who is new.
    sys.error_flag = 0x21;
    sys.cpu_utilization = 0.95;
    sys.user = {{1, 0, 1000, 95, 100, "alice"}, {1, 1, 1001, 99, 100, "bob"}};
    srm_act_sys_action(sys);
    EXPECT_EQ(srm_act_wait_process(), 0);  // the two scripts one after the other
    srm_act_free_children();
    // The same bit in both flags marks a failure known from the last run. The rate of 0.5 is now
    // below 0.9, so the log says "no longer over" with value 50, and the script gets "warning"
    // instead of "error".
    sys.error_flag = 0x01;
    sys.old_error_flag = 0x01;
    sys.cpu_utilization = 0.5;
    srm_act_sys_action(sys);
    EXPECT_EQ(srm_act_wait_process(), 0);
    // The file only grows, so cutting off its earlier length leaves the lines of the two system
    // runs.
    const std::string after = read_file(dir + "args").substr(args.size());
    EXPECT_EQ(after, "error system\nwarning system\n");
    const std::string sl = syslog();
    EXPECT_NE(sl.find("now over the threshold (type = cpu, value = 95, maxvalue = 100)"),
              std::string::npos);
    EXPECT_NE(sl.find("uname = alice[1000]"), std::string::npos);
    EXPECT_EQ(sl.find("uname = bob"), std::string::npos);
    EXPECT_NE(sl.find("no longer over the threshold (type = cpu, value = 50, maxvalue = 100)"),
              std::string::npos);
}

// The steps build on each other: a normal end, background mode, a time-out, and an exit code that
// breaks off the wait. Finished children are released between the steps, so a wait sees only the
// scripts of its own step.
TEST_F(SrmAction, ScriptsEndTimeOutAndSharedMemoryError) {
    write_file(dir + "rec.sh", "#!/bin/sh\necho \"$@\" >> " + dir + "args\nexit ${CODE:-0}\n",
               0755);
    // exec keeps the shell's pid, so the number in the file is that of the sleep itself, and a
    // signal to it reaches the process that is really waiting.
    write_file(dir + "slow.sh", "#!/bin/sh\necho $$ > " + dir + "slow.pid\nexec sleep 100\n", 0755);
    std::snprintf(g_moxcmd, sizeof g_moxcmd, "%srec.sh ", dir.c_str());
    // The disk script's word: "error" only for the used-rate notice and free-size warning.
    srm_act_mox_script("warning", ACT_KIND_DISKCAP, g_moxcmd);
    // Two blanks, one from the end of g_moxcmd and one from the joining. The shell splits on both
    // alike, so the script still receives two arguments.
    EXPECT_EQ(act_conf[ACT_KIND_DISKCAP].script_name, dir + "rec.sh  warning diskcap");
    ASSERT_EQ(srm_act_script_exec(ACT_KIND_DISKCAP), 0);
    EXPECT_EQ(srm_act_wait_process(), 0);
    EXPECT_EQ(read_file(dir + "args"), "warning diskcap\n");
    EXPECT_NE(syslog().find("Running a script finished. (" + dir + "rec.sh  warning diskcap)"),
              std::string::npos);
    srm_act_free_children();

    // Background mode runs no script.
    g_background_mode = 1;
    EXPECT_EQ(srm_act_script_exec(ACT_KIND_DISKCAP), 0);
    EXPECT_EQ(srm_act_wait_process(), 0);
    // The return values are 0 either way; the unchanged file is what shows that no script ran.
    EXPECT_EQ(read_file(dir + "args"), "warning diskcap\n");
    g_background_mode = 0;

    actionForWaitTime = 1;
    srm_act_conf_script((dir + "slow.sh").c_str(), ACT_KIND_SYSTEM);
    ASSERT_EQ(srm_act_script_exec(ACT_KIND_SYSTEM), 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(srm_act_wait_process(), 0);
    // Far below the 100 seconds of the sleep, so the wait ended by the kill and not by the script.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_NE(syslog().find("A script timed out. (" + dir + "slow.sh)"), std::string::npos);
    // 9 is the number of SIGKILL, which ended the child.
    EXPECT_NE(syslog().find("waitpid(2) failed (signal accept) (9)"), std::string::npos);
    srm_act_free_children();

    // Exit 32 ends the wait at once, with the plug-in's state let go; the script still
    // running is not waited for.
    write_file(dir + "exit32.sh", "#!/bin/sh\nexit 32\n", 0755);
    actionForWaitTime = 300;
    // The loop at the end would otherwise read the old pid before the new script has written its
    // own.
    fs::remove(dir + "slow.pid");  // the killed one's
    srm_act_conf_script((dir + "slow.sh").c_str(), ACT_KIND_MEMLEAK);
    srm_act_conf_script((dir + "exit32.sh").c_str(), ACT_KIND_CPU);
    // The slow script is started first, so it is running or about to run when the other one exits
    // with 32.
    ASSERT_EQ(srm_act_script_exec(ACT_KIND_MEMLEAK), 0);
    ASSERT_EQ(srm_act_script_exec(ACT_KIND_CPU), 0);
    const auto again = std::chrono::steady_clock::now();
    EXPECT_EQ(srm_act_wait_process(), 99);
    // Less than both the sleep of 100 and the allowed wait of 300, so neither can explain the
    // return.
    EXPECT_LT(std::chrono::steady_clock::now() - again, std::chrono::seconds(60));
    EXPECT_NE(syslog().find("Shared memory access error occurred. (32)"), std::string::npos);
    EXPECT_NE(syslog().find("Internal error occurred."), std::string::npos);
    // The slow script may not have begun yet when the wait ended.
    std::string slow;
    // Waits up to 1000 times 10 ms, about 10 seconds, for the closing newline; without that check
    // a partly written number could be taken for the pid.
    for (int i = 0; i < 1000 && (slow.empty() || slow.back() != '\n'); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        slow = read_file(dir + "slow.pid");
    }
    // An empty text would make std::stoi throw.
    ASSERT_FALSE(slow.empty());
    // Signal 0 sends nothing and only tests that the pid exists. The SIGKILL after it keeps the
    // sleep from outliving the test.
    EXPECT_EQ(::kill(std::stoi(slow), 0), 0) << "still running, not waited for";
    ::kill(std::stoi(slow), SIGKILL);
}

}  // namespace
