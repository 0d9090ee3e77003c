// The analysis of held samples built by hand: the system figures' thresholds and counts,
// error times that last from run to run, each process check with its edge, the users'
// process limit, the ignore list and the removal of ended processes, the report, the
// clear command after a clean run.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <functional>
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

// The trailing slash is needed because paths below it are made by plain concatenation, as in dir +
// "log/" or dir + "cleared".
const std::string dir = "/tmp/srmana/";
constexpr uint32_t cpus = 4;
// Base of the samples' times. add() counts up before it stamps, so the first sample of a test lies
// at t0 + 1 and sample index i at t0 + 1 + i.
constexpr int32_t t0 = 1700000000;

// Builds a process as a sample holds it. The short name ends at the first blank and the long name
// is set only if there is one: "/usr/bin/first --x" gives "/usr/bin/first" plus the whole line,
// while "/bin/p" leaves pname_long empty. The count of one same-named process is what lets a limit
// of 1 put such a process in error.
psmon_procinfo proc(pid_t pid, const std::string& name) {
    psmon_procinfo p;
    p.pid = pid;
    p.pname = name.substr(0, name.find(' '));
    if (name.find(' ') != std::string::npos) p.pname_long = name;
    p.status = "S";
    p.virtual_memsize = 1000;
    p.nfile = 3;
    p.nthread = 1;
    p.proc_count = 1;
    return p;
}

// Counts occurrences by searching again one character after each hit, so overlapping ones would
// count too. The tags it is used for cannot overlap themselves.
size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// The analysis works on global state: the held samples in res_data_p, the records in
// srm_analyze_info, the settings in srm_analyze_conf and the result flags. The fixture puts that
// state back to a known start, and add() then feeds samples whose figures and times can be worked
// out by hand.
class SrmAna : public ::testing::Test {
  protected:
    // Also called by hand at the start of each case in the table tests, with no TearDown between,
    // so it has to undo whatever the case before left in the globals, the files and the fixture's
    // own counters.
    void SetUp() override {
        fs::remove_all(dir);
        fs::create_directories(dir + "log");
        lcom_log_init((dir + "log/").c_str(), "dovuze");
        srm_mon_ofile = dir + "vudod_monitor_list.xml";
        srm_ana_ofile = dir + "vudod_analyze_list.xml";
        nodename = "host";
        osversion = "os";
        time_zone = "+00:00";
        srm_ana_init_configuration();
        srm_ana_init_resource();
        srm_ignore_names.clear();
        res_data_p.clear();
        // The earlier CPU counters and the running totals below must go to zero together. The
        // first sample then differs from them by exactly its own 100 ticks per CPU, so its rate is
        // already the `busy` value it was added with.
        old_cpuinfo = {};
        samples = 0;
        user = idle = 0;
        g_srm_action_type = g_analyze_result = 0;
        // Background mode keeps the clear command from being run; the clear command test switches
        // it off for itself.
        g_background_mode = 1;
        g_execcmd[0] = '\0';
        // With SIGCHLD ignored, system() cannot collect its child's exit status and returns -1, so
        // a setting left over from an earlier test has to be undone.
        signal(SIGCHLD, SIG_DFL);
    }
    void TearDown() override {
        res_data_p.clear();
        srm_ana_fini_free_resource();
        g_background_mode = 1;
        g_execcmd[0] = '\0';
    }

    // One sample `busy` percent busy over its 100 ticks per CPU, one second after the last.
    psmon_resource_data& add(uint64_t busy, std::vector<psmon_procinfo> procs = {}) {
        auto d = std::make_unique<psmon_resource_data>();
        // The number goes on across the runs of a test, so times keep rising from run to run.
        d->timestamp = t0 + ++samples;
        // The counters are running totals, as a kernel reports them, and the analysis works on
        // their differences. A busy value of 95 adds 380 user and 20 idle ticks, together 400, or
        // 100 for each of the 4 CPUs.
        user += busy * cpus;
        idle += (100 - busy) * cpus;
        cpuinformation& c = d->sinfo.cpuinfo;
        c.cpu_number = cpus;
        c.time_user = user;
        c.time_idle = idle;
        c.time_total = user + idle;
        // Half the memory in use and swap all free raise no system error by themselves, so a test
        // changes just the figures it is about.
        d->sinfo.memsize = 1000;
        d->sinfo.memfree = 500;
        d->sinfo.swapsize = 100;
        d->sinfo.swapfree = 100;
        d->sinfo.nfile_limit = 1000;
        d->sinfo.nthread_limit = 1000;
        d->procs = std::move(procs);
        res_data_p.push_back(std::move(d));
        // The sample is held through a pointer, so this reference outlasts later add() calls. It
        // ends with the next analysis, which empties res_data_p.
        return *res_data_p.back();
    }
    // Gives the address of the record inside the global list, or null if the process has none.
    // Look it up again after each run, since a run adds and removes records.
    const analyze_proc_info* record(pid_t pid) const {
        for (const analyze_proc_info& p : srm_analyze_info.procinfo_top)
            if (p.pid == pid) return &p;
        return nullptr;
    }
    std::string report() const { return read_file(srm_ana_ofile); }
    // Maps an error bit to the time kept for it, so that the process table can check both with one
    // value. The default branch serves SRM_PROC_COUNT; a new bit without a case of its own would
    // be compared with that time.
    static time_t err_time(const analyze_proc_info& p, int32_t bit) {
        switch (bit) {
            case SRM_PROC_CPU:
                return p.cpu_err_time;
            case SRM_PROC_MEMLEAK:
                return p.memsize_err_time;
            case SRM_PROC_FILELEAK:
                return p.fileleak_err_time;
            case SRM_PROC_FILEOPEN:
                return p.nfile_err_time;
            case SRM_PROC_THREADLEAK:
                return p.nthread_err_time;
            case SRM_PROC_DEFUNCT:
                return p.defunct_err_time;
            default:
                return p.proc_count_err_time;
        }
    }

    int samples = 0;
    // Ticks of all CPUs together since the start of the test, matching what the earlier counters
    // in old_cpuinfo are measured against.
    uint64_t user = 0, idle = 0;
};

// Each case puts its samples into one run, which walks them in order. The count goes up for a
// sample at or over the rate, returns to zero for one below it, and raises the error when it
// reaches the configured number.
TEST_F(SrmAna, SystemThresholdCountsSamplesInARow) {
    struct Case {
        std::vector<uint64_t> busy;
        // Samples in a row that raise the error.
        int need;
        int raised_at;  // sample index, -1: none
        // The count left after the last sample. It goes on past the needed number: two samples at
        // 100 with a need of 1 end at 2.
        uint32_t count;
    } cases[] = {
        {{95, 95, 95}, 3, 2, 3},
        // Exactly at the rate counts; one sample below starts the count anew.
        {{90, 95, 89, 95, 95}, 3, -1, 2},
        {{95, 95, 89, 95, 95, 95}, 3, 5, 3},
        {{100, 100}, 1, 0, 2},
    };
    for (const Case& c : cases) {
        SetUp();
        // Must come after SetUp(), which loads the configuration again and would overwrite it.
        srm_analyze_conf.system.cpu_count = c.need;
        for (uint64_t b : c.busy) add(b);
        ASSERT_EQ(srmonitor_ana_analyze(), c.raised_at < 0 ? 0 : -1) << c.busy.size();
        const analyze_sys_info& s = srm_analyze_info.sysinfo;
        EXPECT_EQ(s.cpu_count, c.count);
        EXPECT_EQ(s.error_flag, c.raised_at < 0 ? 0 : SRM_SYS_CPU);
        // The time is that of the sample that completed the row, not of the first one over the
        // rate: in the third case index 5 raises the error, so t0 + 6 is kept although the row
        // began at t0 + 4.
        EXPECT_EQ(s.cpu_err_time, c.raised_at < 0 ? 0 : t0 + 1 + c.raised_at);
        // The record keeps the last sample's rate as a share, 0.95, while the monitor report
        // checked below writes it in percent, 95.
        EXPECT_DOUBLE_EQ(s.cpu_utilization, c.busy.back() / 100.0);
        EXPECT_EQ(g_srm_action_type, c.raised_at < 0 ? 0 : SRM_ACT_RESOURCE);
        EXPECT_EQ(g_analyze_result, c.raised_at < 0 ? 0 : SRM_RESULT_ANALYZE);
        // The samples were written with their busy rates and let go.
        EXPECT_TRUE(res_data_p.empty());
        // The closing tag is left out of the search so that the check does not depend on any
        // decimals after the whole number.
        EXPECT_NE(read_file(srm_mon_ofile).find("<Utilization>" + std::to_string(c.busy[0])),
                  std::string::npos);
    }
}

TEST_F(SrmAna, SystemFiguresAndIncompleteSamples) {
    system_setting& conf = srm_analyze_conf.system;
    // Two samples are given and two are needed, so a figure raises its error only if both samples
    // were judged and both were over.
    conf.cpu_count = conf.mem_count = conf.swap_count = conf.file_count = conf.thread_count = 2;
    auto& a = add(10);
    a.sinfo.memfree = 50;  // 950 of 1000 in use
    a.sinfo.nfile = 900;   // at the limit's share
    a.sinfo.nthread = 10;
    auto& b = add(10);
    b.sinfo.memfree = 50;
    b.sinfo.nfile = 900;
    b.sinfo.nthread = 20;
    // Figures not read are not judged: their counts stay as they were.
    b.sinfo.analyze_invalid = SRM_INVALID_FILE;
    // Memory is judged in both samples and reaches its count. The invalid mark of the second
    // sample takes out the open files alone, not the whole sample.
    ASSERT_EQ(srmonitor_ana_analyze(), -1);
    const analyze_sys_info& s = srm_analyze_info.sysinfo;
    EXPECT_EQ(s.error_flag, SRM_SYS_MEMORY);
    // In use is the total less the free part: 1000 - 50.
    EXPECT_EQ(s.memsize, 950u);
    EXPECT_EQ(s.memsize_total, 1000u);
    EXPECT_EQ(s.memsize_first, 950u);
    // The first sample counted with 900 of 1000. The second was skipped, which neither raises the
    // count to 2 nor sets it back to 0.
    EXPECT_EQ(s.nfile_count, 1u);
    // The first figure stays from the first sample while the maximum follows the later one, 10 and
    // then 20.
    EXPECT_EQ(s.nthread_first, 10u);
    EXPECT_EQ(s.nthread_max, 20u);
    EXPECT_EQ(s.swap_count, 0u);
    EXPECT_NE(read_file(dir + "log/srm_trace.log")
                  .find("System information is not analyzed because it is not complete. (time=" +
                        std::to_string(t0 + 2) + ", flag=0x8)"),
              std::string::npos);
    // A run without samples judges nothing and is clean.
    ASSERT_EQ(srmonitor_ana_analyze(), 0);
    // The flag in the record is still the one from the run before, as no sample came to judge it
    // anew. The run's result is separate and is cleared.
    EXPECT_EQ(srm_analyze_info.sysinfo.error_flag, SRM_SYS_MEMORY);
    EXPECT_EQ(g_analyze_result, 0);
}

// The runs share one state, with no SetUp() between them, so each row of the table depends on the
// rows above it.
TEST_F(SrmAna, ErrorTimeLastsWhileTheErrorLasts) {
    srm_analyze_conf.system.cpu_count = 2;
    // A reference to the global record, so each pass of the loop sees what the run just wrote.
    const analyze_sys_info& s = srm_analyze_info.sysinfo;
    struct Run {
        std::vector<uint64_t> busy;
        // old_flag is the flag the run before ended with; a change between the two marks the
        // beginning or end of an error.
        int32_t flag, old_flag;
        // Samples 1 to 3 raise the error at the second, t0 + 2. Sample 4 continues it and keeps
        // that time. Sample 5 ends it, and the time still stays. Samples 6 and 7 raise a new
        // error, which takes its own time, t0 + 7.
        time_t err_time;
    } runs[] = {
        {{95, 95, 95}, SRM_SYS_CPU, 0, t0 + 2},
        {{95}, SRM_SYS_CPU, SRM_SYS_CPU, t0 + 2},
        {{50}, 0, SRM_SYS_CPU, t0 + 2},
        {{95, 95}, SRM_SYS_CPU, 0, t0 + 7},
    };
    for (const Run& r : runs) {
        for (uint64_t b : r.busy) add(b);
        srmonitor_ana_analyze();
        EXPECT_EQ(s.error_flag, r.flag) << samples;
        EXPECT_EQ(s.old_error_flag, r.old_flag) << samples;
        EXPECT_EQ(s.cpu_err_time, r.err_time) << samples;
    }
}

// Each case drives a single process, pid 100, through its steps with one run per step, so records
// and counts must carry over from run to run for a bit to be raised at all.
TEST_F(SrmAna, ProcessChecks) {
    using Step = std::function<void(psmon_procinfo&)>;
    // These make the steps of the table. Each captures its value by copy, because the step is
    // called long after the maker has returned.
    auto size = [](uint32_t v) { return Step([v](psmon_procinfo& p) { p.virtual_memsize = v; }); };
    auto files = [](uint32_t v) { return Step([v](psmon_procinfo& p) { p.nfile = v; }); };
    auto threads = [](uint32_t v) { return Step([v](psmon_procinfo& p) { p.nthread = v; }); };
    auto state = [](const char* v) { return Step([v](psmon_procinfo& p) { p.status = v; }); };
    auto same = [](uint32_t v) { return Step([v](psmon_procinfo& p) { p.proc_count = v; }); };
    auto burn = [](uint32_t v) { return Step([v](psmon_procinfo& p) { p.stime = v; }); };
    // The open files check works with the real limit of this process, so the edge has to be
    // computed from it. With a hard limit of 4096 and a rate of 0.5, 2048 files pass and 2049
    // raise the error, unlike the system figures, where reaching the rate is enough.
    struct rlimit rl {};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
    const auto half = static_cast<uint32_t>(rl.rlim_max / 2);
    // An odd limit has no exact half, and the case at the edge would then test a value below it.
    ASSERT_EQ(rl.rlim_max % 2, 0u);
    // Leak counts go up on a new high and survive repeats and drops. Files 3, 4, 4, 5, 6 have
    // their third high at index 4; threads 1, 2, 1, 3 have their second at index 3. Memory must
    // also reach 1.1 times its first size: 1020, 1040 and 1099 are three highs from 1000, but the
    // error waits for 1100. In the second case 1090 is the third high and still too small.
    struct Case {
        const char* name;
        std::function<void(process_setting&)> set;
        std::vector<Step> steps;
        int32_t bit;
        // Index of the step whose run raises the bit, or -1 if no run may raise it.
        int raised_at;
    } cases[] = {
        {"memory leak: three new highs to 1.1 times the first",
         [](process_setting& c) { c.memleak_count = 3; },
         {size(1000), size(1020), size(1040), size(1099), size(1100)},
         SRM_PROC_MEMLEAK,
         4},
        {"memory leak below the rate",
         [](process_setting& c) { c.memleak_count = 3; },
         {size(1000), size(1020), size(1040), size(1090), size(1080)},
         SRM_PROC_MEMLEAK,
         -1},
        {"file leak: new highs whatever their size",
         [](process_setting& c) { c.fileleak_count = 3; },
         {files(3), files(4), files(4), files(5), files(6)},
         SRM_PROC_FILELEAK,
         4},
        {"thread leak",
         [](process_setting& c) { c.threadleak_count = 2; },
         {threads(1), threads(2), threads(1), threads(3)},
         SRM_PROC_THREADLEAK,
         3},
        {"open files at the limit's share are no error",
         [](process_setting& c) { c.fileopen_rate = 0.5; },
         {files(half)},
         SRM_PROC_FILEOPEN,
         -1},
        {"open files above it",
         [](process_setting& c) { c.fileopen_rate = 0.5; },
         {files(half), files(half + 1)},
         SRM_PROC_FILEOPEN,
         1},
        {"defunct in a row",
         [](process_setting& c) { c.defunct_count = 2; },
         {state("Z"), state("Z")},
         SRM_PROC_DEFUNCT,
         1},
        {"defunct interrupted",
         [](process_setting& c) { c.defunct_count = 2; },
         {state("Z"), state("S"), state("Z")},
         SRM_PROC_DEFUNCT,
         -1},
        {"same-name count",
         [](process_setting& c) {
             // The check has to be switched on as well as given a number. Two processes are below
             // 3, and three reach it.
             c.procnum_valid = 1;
             c.procnum_number = 3;
         },
         {same(2), same(3)},
         SRM_PROC_COUNT,
         1},
        {"same-name check off by default",
         [](process_setting&) {},
         {same(500)},
         SRM_PROC_COUNT,
         -1},
        // 400 ticks of one process in a sample of 100 ticks per CPU: four CPUs' worth; the
        // first judgement has no earlier counters and gives 0, whatever the process used.
        {"CPU share of several CPUs",
         [](process_setting& c) {
             // A rate of 1.0 stands for one full CPU. User and system ticks come to 400, 800 and
             // 1200, so the second and third runs each see 400 new ticks over 100, a share of 4.0.
             // Those two complete the count of 2 at index 2.
             c.cpu_count = 2;
             c.cpu_rate = 1.0;
         },
         {burn(390), burn(780), burn(1170)},
         SRM_PROC_CPU,
         2},
        {"leak checks off",
         [](process_setting& c) {
             // With a count of 1 the first new high would raise the error, so a clean result shows
             // that the switch is honoured.
             c.fileleak_valid = 0;
             c.fileleak_count = 1;
         },
         {files(3), files(4), files(5)},
         SRM_PROC_FILELEAK,
         -1},
    };
    for (const Case& c : cases) {
        SetUp();
        c.set(srm_analyze_conf.proc);
        // One sample per run: a bit is raised by the run whose sample reaches it.
        int raised = -1;
        for (size_t i = 0; i < c.steps.size(); ++i) {
            psmon_procinfo p = proc(100, "/bin/p");
            // User time grows by 10 ticks a step so that the process counters rise from sample to
            // sample. The step is applied afterwards and can override any default of proc().
            p.utime = static_cast<uint32_t>(10 * (i + 1));
            c.steps[i](p);
            add(10, {p});
            const int result = srmonitor_ana_analyze();
            const analyze_proc_info* r = record(100);
            ASSERT_NE(r, nullptr) << c.name;
            // Takes the first run that shows the bit; later runs may go on showing it.
            if (raised < 0 && (r->error_flag & c.bit)) {
                raised = static_cast<int>(i);
                EXPECT_EQ(result, -1) << c.name;
                EXPECT_EQ(err_time(*r, c.bit), t0 + 1 + raised) << c.name;
            }
        }
        EXPECT_EQ(raised, c.raised_at) << c.name;
        if (c.bit == SRM_PROC_CPU) {
            EXPECT_DOUBLE_EQ(record(100)->cpu_utilization, 4.0);
        }
    }
}

// Covers both ways a record leaves: by the ignore list within the run that judged it, and by the
// process having ended, after that run's report.
TEST_F(SrmAna, IgnoredAndEndedProcessesLeave) {
    // An entry drops a process by its whole command line (pid 10), by its program path without
    // arguments (pid 20) or by the program's base name (pid 30), and a newline at its end does no
    // harm. For pid 40 "base" is merely an argument, so that process stays.
    for (const char* line : {"/opt/exact name\n", "/usr/bin/first", "base\n", "#not read"})
        srm_ignore_names.emplace_back(line);
    srm_analyze_conf.proc.procnum_valid = 1;
    srm_analyze_conf.proc.procnum_number = 1;  // every process is in error
    // A process whose figures could not all be read gets no record, just the trace line checked
    // below.
    psmon_procinfo incomplete = proc(60, "/bin/incomplete");
    incomplete.analyze_invalid = 1;
    add(10, {proc(10, "/opt/exact name"), proc(20, "/usr/bin/first --x"),
             proc(30, "/opt/x/base -y"), proc(40, "other base"), proc(50, "keep"), incomplete});
    // Judged like the others, then dropped: the run's result still shows their errors.
    ASSERT_EQ(srmonitor_ana_analyze(), -1);
    std::vector<std::string> held;
    // A record is named by the long name where there is one: pid 40 has the short name "other" but
    // is held as "other base".
    for (const analyze_proc_info& p : srm_analyze_info.procinfo_top) held.push_back(p.pname);
    EXPECT_EQ(held, (std::vector<std::string>{"other base", "keep"}));
    const std::string trace = read_file(dir + "log/srm_trace.log");
    EXPECT_NE(trace.find("Process information is not analyzed because it is not complete. "
                         "(pid=60, time=" +
                         std::to_string(t0 + 1) + ", name=/bin/incomplete)"),
              std::string::npos);
    EXPECT_EQ(count(report(), "<Process>"), 2u);

    // pid 50 is gone from the newest sample, pid 40 runs another program now: the old
    // records stay for the run's report and leave after it; a new one is in pid order.
    add(10, {proc(40, "other base")});
    add(10, {proc(5, "first"), proc(40, "renamed")});
    srmonitor_ana_analyze();
    // Reports are appended to one document: the first entry for pid 50 is from the run before, the
    // second from the run that found it gone.
    EXPECT_EQ(count(report(), "<PID>50</PID>"), 2u);
    held.clear();
    for (const analyze_proc_info& p : srm_analyze_info.procinfo_top)
        held.push_back(std::to_string(p.pid) + " " + p.pname);
    EXPECT_EQ(held, (std::vector<std::string>{"5 first", "40 renamed"}));
}

// Users are judged against the process limit that this test process itself runs under, so the
// limit is lowered for the length of the run.
TEST_F(SrmAna, UsersAgainstTheProcessLimit) {
    struct rlimit saved {};
    ASSERT_EQ(getrlimit(RLIMIT_NPROC, &saved), 0);
    const struct rlimit low = {10, 10};
    ASSERT_EQ(setrlimit(RLIMIT_NPROC, &low), 0);
    // Half of 10 gives 5 as the edge: 5 and 6 processes count, 4 do not. With two needed in a row,
    // the second sample raises the error, hence t0 + 2 below.
    srm_analyze_conf.system.uproc_rate = 0.5;
    srm_analyze_conf.system.uproc_count = 2;
    // Adds a sample and gives it the user table. Root's 200 processes would be far over the limit
    // if root were judged.
    auto users = [&](std::vector<monitor_userinfo> u) { add(10).sinfo.usr = std::move(u); };
    users({{0, 200, "root"}, {1001, 5, "a&b"}, {1002, 4, "four"}});
    users({{0, 200, "root"}, {1001, 6, "a&b"}, {1002, 4, "four"}});
    users({{0, 200, "root"}, {1001, 5, "a&b"}});
    const int result = srmonitor_ana_analyze();
    // Restored before the first assertion after the run, because a failing ASSERT leaves the test
    // at once and later tests would keep the low limit.
    setrlimit(RLIMIT_NPROC, &saved);
    ASSERT_EQ(result, -1);
    const analyze_sys_info& s = srm_analyze_info.sysinfo;
    EXPECT_EQ(s.error_flag, SRM_SYS_UPROC);
    ASSERT_EQ(s.user.size(), 2u);  // never root
    EXPECT_EQ(s.user[0].user, "a&b");
    EXPECT_EQ(s.user[0].error, 1u);
    EXPECT_EQ(s.user[0].uproc_count, 3u);
    EXPECT_EQ(s.user[0].time, t0 + 2);
    EXPECT_EQ(s.user[0].uproc_limitl, 10u);
    EXPECT_EQ(s.user[1].user, "four");
    // The second user is missing from the last sample, so its figure is 0, but the record stays
    // for this run's report.
    EXPECT_EQ(s.user[1].error, 0u);
    EXPECT_EQ(s.user[1].uproc, 0u);  // without processes in the last sample
    EXPECT_NE(report().find("<Name>a&amp;b</Name><CurrentCount>5</CurrentCount>"
                            "<LimitCount>10</LimitCount><UpdateCount>3</UpdateCount>"),
              std::string::npos);
    // The user without processes leaves at the next run's start.
    add(10);
    srmonitor_ana_analyze();
    ASSERT_EQ(s.user.size(), 1u);
    // The error of the run before is carried over as the old one, as with the system flags.
    EXPECT_EQ(s.user[0].old_error, 1u);
}

TEST_F(SrmAna, ReportDocument) {
    srm_analyze_conf.proc.defunct_count = 1;
    psmon_procinfo z = proc(7, "a<b&c");
    z.status = "Z";
    // The name holds one valid UTF-8 sequence and one lone byte that is not valid UTF-8. The
    // report must stay well-formed: the first is written as &#xE9; and the lone byte, 0xE9, as the
    // decimal reference &#233;.
    add(10, {z, proc(9, "\xC3\xA9t\xE9")});
    ASSERT_EQ(srmonitor_ana_analyze(), -1);
    const auto xmllint = [](const std::string& path) {
        signal(SIGCHLD, SIG_DFL);  // the compression leaves it ignored, as in the agent
        return system(("/usr/bin/xmllint --noout '" + path + "' 2>/dev/null").c_str());
    };
    EXPECT_EQ(xmllint(srm_ana_ofile), 0);
    const std::string doc = report();
    EXPECT_TRUE(
        doc.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?><vudod_analyze_list>"
                        "<Analyze><Header><Version>1</Version><HostName>host</HostName>"));
    // The document has to end exactly with the closing tag, since the next run appends in front of
    // it.
    EXPECT_TRUE(doc.ends_with("</Analyze></vudod_analyze_list>"));
    EXPECT_NE(doc.find("<Process><PID>7</PID><CreationDate/><CPU><ErrorFlag>False</ErrorFlag>"
                       "<OldErrorFlag>False</OldErrorFlag><ErrorTime></ErrorTime>"
                       "<Utilization>0</Utilization>"),
              std::string::npos);
    EXPECT_NE(doc.find("<Defunct><ErrorFlag>True</ErrorFlag><OldErrorFlag>False</OldErrorFlag>"
                       "<ErrorTime>"),
              std::string::npos);
    EXPECT_NE(doc.find("<PName>a&lt;b&amp;c</PName>"), std::string::npos);
    EXPECT_NE(doc.find("<PName>&#xE9;t&#233;</PName>"), std::string::npos);

    // A newline after the closing tag: the document is set aside, a new one begun.
    write_file(srm_ana_ofile, doc + "\n");
    add(10);
    srmonitor_ana_analyze();
    // Reports normally pile up in one document, so a single <Analyze> shows that the old one was
    // moved away and not extended.
    EXPECT_EQ(count(report(), "<Analyze>"), 1u);
    EXPECT_EQ(xmllint(srm_ana_ofile), 0);
    size_t bad = 0;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().ends_with(".bad.zip")) ++bad;
    EXPECT_EQ(bad, 1u);
}

// The clear command needs a clean run, no error pending from the disk analysis, and foreground
// mode. The test takes these away one at a time.
TEST_F(SrmAna, ClearCommandAfterACleanRun) {
    g_background_mode = 0;
    // The command appends a line each time it runs, so the file's content also tells how often
    // that was.
    const std::string mark = dir + "cleared";
    std::snprintf(g_execcmd, sizeof g_execcmd, "echo x >> %s", mark.c_str());
    // No samples: a clean run.
    EXPECT_EQ(srmonitor_ana_analyze(), 0);
    EXPECT_EQ(read_file(mark), "x\n");
    // A run with errors, and the run after it while the last disk analysis found some.
    srm_analyze_conf.system.cpu_count = 1;
    add(95);
    EXPECT_EQ(srmonitor_ana_analyze(), -1);
    // Stands in for a disk analysis that found errors; the call with 0 further down takes that
    // result back.
    srm_ana_result_check(SRM_RESULT_DISKCAP, -1);
    EXPECT_EQ(srmonitor_ana_analyze(), 0);
    EXPECT_EQ(read_file(mark), "x\n");
    srm_ana_result_check(SRM_RESULT_DISKCAP, 0);
    // Background mode clears nothing.
    g_background_mode = 1;
    // The run is clean and the disk result is gone, so background mode is the one thing left that
    // holds the command back.
    EXPECT_EQ(srmonitor_ana_analyze(), 0);
    EXPECT_EQ(read_file(mark), "x\n");
    g_background_mode = 0;
    // A status of 30 from the command makes the run itself fail with 99 and give up its records.
    // The process added next makes that visible, as the list would otherwise be empty anyway.
    std::snprintf(g_execcmd, sizeof g_execcmd, "exit 30");
    add(10, {proc(3, "p")});
    EXPECT_EQ(srmonitor_ana_analyze(), 99);
    EXPECT_TRUE(srm_analyze_info.procinfo_top.empty());
    EXPECT_NE(read_file(dir + "log/srm_trace.log").find("Internal error occurred."),
              std::string::npos);
    // Without a command the run still ends clean, and the trace notes the lack of one.
    g_execcmd[0] = '\0';
    EXPECT_EQ(srmonitor_ana_analyze(), 0);
    EXPECT_NE(read_file(dir + "log/srm_trace.log").find("Analyze g_execcmd is NULL"),
              std::string::npos);
}

}  // namespace
