// Sampling: live test processes read back from /proc (same-name groups, a name with
// blanks, a zombie), the system files and the user table from files of the test's own,
// the CPU figure handed on, and a monitor call with its store into the report.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "srm.h"
#include "srm_ana.h"
#include "srm_ana_conf.h"
#include "srm_mon.h"
#include "testfile.h"

namespace fs = std::filesystem;

namespace {

using testfile::read_file;
using testfile::write_file;

const std::string dir = "/tmp/srmmon/";

pid_t spawn(const std::string& script) {
    const pid_t pid = fork();
    if (pid == 0) {
        execl("/bin/bash", "bash", "-c", script.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    return pid;
}

class SrmMon : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::remove_all(dir);
        fs::create_directories(dir + "log");
        lcom_log_init((dir + "log/").c_str(), "dovuze");
        srm_proc_root = "/proc";
        srm_passwd_path = "/etc/passwd";
        signal(SIGCHLD, SIG_DFL);
    }
    void TearDown() override {
        for (pid_t p : children) kill(p, SIGKILL);
        for (pid_t p : children) waitpid(p, nullptr, 0);
        res_data_p.clear();
    }
    std::vector<pid_t> children;
};

const psmon_procinfo* find(const psmon_resource_data& d, pid_t pid) {
    for (const psmon_procinfo& p : d.procs)
        if (p.pid == pid) return &p;
    return nullptr;
}

TEST_F(SrmMon, LiveProcesses) {
    for (int i = 0; i < 3; ++i) children.push_back(spawn("exec -a 'same one' sleep 300"));
    for (int i = 0; i < 2; ++i) children.push_back(spawn("exec -a 'same two' sleep 300"));
    // A program whose own name holds blanks: its stat line's fields still line up.
    fs::copy_file("/bin/sleep", dir + "x y z");
    children.push_back(spawn("exec '" + dir + "x y z' 300"));
    // A zombie: a child that ended and is not waited for.
    const pid_t zombie = fork();
    if (zombie == 0) _exit(0);
    children.push_back(zombie);
    for (pid_t p : children) {
        for (int i = 0; i < 200; ++i) {
            const std::string cmd = read_file("/proc/" + std::to_string(p) + "/cmdline");
            const std::string st = read_file("/proc/" + std::to_string(p) + "/stat");
            if ((p == zombie && st.find(") Z ") != std::string::npos) ||
                (p != zombie && cmd.find("300") != std::string::npos &&
                 cmd.find("bash") == std::string::npos))
                break;
            usleep(10000);
        }
    }
    auto d = srm_mon_com_collect_resource_data();
    ASSERT_TRUE(std::is_sorted(d->procs.begin(), d->procs.end(),
                               [](auto& a, auto& b) { return a.pid < b.pid; }));
    const uint32_t want_counts[] = {3, 3, 3, 2, 2};
    for (int i = 0; i < 5; ++i) {
        const psmon_procinfo* p = find(*d, children[i]);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->proc_count, want_counts[i]) << i;
        EXPECT_EQ(*p->pname_long, i < 3 ? "same one 300" : "same two 300");
        EXPECT_EQ(p->pname, "sleep");
        EXPECT_EQ(p->analyze_invalid, 0);
        EXPECT_GT(p->nfile, 0u);
        EXPECT_GT(p->nfile_max, 0u);
    }
    const psmon_procinfo* odd = find(*d, children[5]);
    ASSERT_NE(odd, nullptr);
    EXPECT_EQ(odd->pname, "x");
    EXPECT_EQ(odd->analyze_invalid, 0);
    EXPECT_EQ(odd->gpid, getpgid(children[5]));
    EXPECT_LT(odd->utime + odd->stime, 100u);
    const psmon_procinfo* z = find(*d, zombie);
    ASSERT_NE(z, nullptr);
    EXPECT_EQ(z->status, "Z");
    EXPECT_EQ(z->nfile, 0u);
    EXPECT_FALSE(z->pname_long);
    EXPECT_EQ(d->sinfo.procnum, d->procs.size());
    EXPECT_GT(d->sinfo.cpuinfo.time_total, 0u);
    EXPECT_GT(d->sinfo.memsize, 0u);
}

TEST_F(SrmMon, SystemFilesAndUsers) {
    const std::string root = dir + "proc";
    fs::create_directories(root + "/sys/fs");
    fs::create_directories(root + "/sys/kernel");
    write_file(root + "/sys/fs/file-nr", "512\t0\t150\n");
    write_file(root + "/sys/kernel/threads-max", "9000\n");
    write_file(root + "/sys/fs/inode-state", "1000 300 0 0 0 0 0\n");
    write_file(root + "/meminfo",
               "MemTotal: 1000 kB\nMemFree: 100 kB\nBuffers: 10 kB\nCached: 20 kB\n"
               "SwapTotal: 50 kB\n");
    write_file(root + "/stat",
               "cpu  10 1 5 80 2 1 1 0 0 0\ncpu0 5 0 2 40 1 0 0 0\ncpu1 5 1 3 40 1 1 1 0\n");
    write_file(dir + "passwd",
               "root:x:0:0::/root:/bin/sh\n"
               "a&b::1001:1001::/home:/bin/sh\n"
               ":x:5:5\nnoid:x::5\n" +
                   std::string("long:x:7:") + std::string(5000, 'x') + "\nlast:x:9:9\n");
    srm_proc_root = root;
    srm_passwd_path = dir + "passwd";
    auto d = srm_mon_com_collect_resource_data();
    const psmon_sysinfo& s = d->sinfo;
    EXPECT_TRUE(d->procs.empty());
    EXPECT_EQ(s.nfile, 512u);
    EXPECT_EQ(s.nfile_limit, 148u);
    EXPECT_EQ(s.nthread_limit, 9000u);
    EXPECT_EQ(s.maxinode, 1000u);
    EXPECT_EQ(s.ninode, 700u);
    EXPECT_EQ(s.memsize, 1000u);
    EXPECT_EQ(s.swapsize, 50u);
    // No SwapFree: both memory bits, the figures still stored.
    EXPECT_EQ(s.analyze_invalid, SRM_INVALID_MEMORY | SRM_INVALID_SWAP);
    EXPECT_EQ(s.cpuinfo.cpu_number, 2u);
    EXPECT_EQ(s.cpuinfo.time_total, 100u);

    const auto users = srm_mon_read_userlist(dir + "passwd");
    std::vector<std::string> names;
    for (const auto& u : users) names.push_back(u.name + "=" + std::to_string(u.uid));
    EXPECT_EQ(names, (std::vector<std::string>{"root=0", "a&b=1001", "last=9"}));
}

TEST_F(SrmMon, CpuPercent) {
    cpuinformation a, b;
    a.time_user = 10, a.time_idle = 80, a.time_total = 90;
    b = a;
    EXPECT_EQ(srm_mon_cpu_percent(a, b), 0.0);
    b.time_user = 20, b.time_nice = 5, b.time_system = 5, b.time_intr = 3, b.time_sintr = 2;
    b.time_idle = 130, b.time_iowait = 10, b.time_steal = 5;
    b.time_total = a.time_total + 10 + 5 + 5 + 3 + 2 + 50 + 10 + 5;
    EXPECT_DOUBLE_EQ(srm_mon_cpu_percent(a, b), 25.0 * 100 / 90);
}

TEST_F(SrmMon, MonitorAndStore) {
    srmonitor_mon_init(dir.c_str());
    g_background_mode = 0;
    std::snprintf(g_execcmd, sizeof g_execcmd, "exit 32");
    EXPECT_EQ(srmonitor_mon_monitor(), 99);
    EXPECT_NE(read_file(dir + "log/srm_trace.log").find("Internal error occurred."),
              std::string::npos);
    // A failed clear command is tried again at the next call.
    std::snprintf(g_execcmd, sizeof g_execcmd, "exit 3");
    EXPECT_EQ(srmonitor_mon_monitor(), 0);
    EXPECT_EQ(g_first_execflg, 1);
    std::snprintf(g_execcmd, sizeof g_execcmd, "exit 0");
    EXPECT_EQ(srmonitor_mon_monitor(), 0);
    EXPECT_EQ(g_first_execflg, 0);
    EXPECT_EQ(res_data_p.size(), 3u);
    EXPECT_EQ(srmonitor_mon_store_data(), 0);
    EXPECT_TRUE(res_data_p.empty());
    const std::string report = read_file(dir + "vudod_monitor_list.xml");
    size_t monitors = 0;
    for (size_t at = report.find("<Monitor>"); at != std::string::npos;
         at = report.find("<Monitor>", at + 1))
        ++monitors;
    EXPECT_EQ(monitors, 3u);
    signal(SIGCHLD, SIG_DFL);
    EXPECT_EQ(system(("/usr/bin/xmllint --noout " + dir + "vudod_monitor_list.xml").c_str()), 0);
    g_background_mode = 1;
    g_execcmd[0] = '\0';
}

TEST_F(SrmMon, HeldSamplesStayBoundedWhileReportsFail) {
    // A /proc of the test's own keeps 513 calls quick: no processes, memory 90 % in use.
    const std::string root = dir + "proc";
    write_file(root + "/meminfo",
               "MemTotal: 1000 kB\nMemFree: 100 kB\nBuffers: 0 kB\nCached: 0 kB\n"
               "SwapTotal: 0 kB\nSwapFree: 0 kB\n");
    write_file(root + "/stat", "cpu  1 0 1 10 0 0 0 0\ncpu0 1 0 1 10 0 0 0 0\n");
    write_file(dir + "passwd", "");
    srm_proc_root = root;
    srm_passwd_path = dir + "passwd";
    srmonitor_mon_init(dir.c_str());
    // Neither report can be written.
    srm_mon_ofile = dir + "missing/vudod_monitor_list.xml";
    srm_ana_ofile = dir + "missing/vudod_analyze_list.xml";
    srm_analyze_conf = {};
    srm_analyze_conf.system.system_valid = 1;
    srm_analyze_conf.system.mem_rate = 0.5;
    srm_analyze_conf.system.mem_count = 1;
    srm_ana_init_resource();
    const std::string log = dir + "log/srm_trace.log";
    for (int i = 0; i < 512; ++i) ASSERT_EQ(srmonitor_mon_monitor(), 0) << i;
    EXPECT_EQ(res_data_p.size(), 512u);
    EXPECT_EQ(read_file(log).find("Analyze Start"), std::string::npos);
    // The 513th call runs the analysis, whose error is the call's result; the store that
    // fails after it lets the oldest sample go.
    EXPECT_EQ(srmonitor_mon_monitor(), -1);
    EXPECT_EQ(res_data_p.size(), 512u);
    for (const auto& d : res_data_p) EXPECT_EQ(d->analyze_finish, 1);
    const std::string trace = read_file(log);
    EXPECT_NE(trace.find("Analyze End. [return -1]"), std::string::npos);
    EXPECT_NE(trace.find("fopen(3) error. [" + srm_mon_ofile), std::string::npos);
    // Once the report can be written, the store lets all of them go.
    srm_mon_ofile = dir + "vudod_monitor_list.xml";
    EXPECT_EQ(srmonitor_mon_store_data(), 0);
    EXPECT_TRUE(res_data_p.empty());
    srm_ana_fini_free_resource();
}

}  // namespace
