// Disk capacity: the settings' conversions and the mount tables as tables, the analysis of
// sample sequences against their records, and real passes of the sampling thread over the
// test's own file systems with both reports read back by xmllint.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "srm.h"
#include "srm_action.h"
#include "srm_ana_conf.h"
#include "srm_diskcap.h"
#include "testfile.h"

namespace fs = std::filesystem;

namespace {

using testfile::read_file;
using testfile::write_file;

// The process id keeps runs at the same time apart. The trailing slash is also part of the mount
// point that the passes watch, so the mount table and the watch list must both spell it that way.
const std::string dir = "/tmp/srmdisk." + std::to_string(::getpid()) + "/";

// Points the table paths at files in the test's own directory, so the result does not depend on
// the machine's real fstab and mtab.
class SrmDisk : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::remove_all(dir);
        fs::create_directories(dir + "log");
        fs::create_directories(dir + "data");
        lcom_log_init((dir + "log/").c_str(), "dovuze");
        // The interval that the cycle counts are reckoned from; one test changes it, so it is set
        // anew for each.
        srm_diskcapacity_monitor_interval = 300;
        srm_fstab_path = dir + "fstab";
        srm_mtab_path = dir + "mtab";
    }
    void TearDown() override {
        // Shut-down comes first because it may still write a stored pass to a report below the
        // directory that is removed next.
        srm_diskcap_quit();
        fs::remove_all(dir);
    }
    std::string trace() const { return read_file(dir + "log/srm_trace.log"); }
    // Returns 0 for a well-formed document. SIGCHLD must be at its default, or system() could not
    // collect the exit status.
    static int lint(const std::string& path) {
        signal(SIGCHLD, SIG_DFL);
        return system(("/usr/bin/xmllint --noout '" + path + "' 2>/dev/null").c_str());
    }
    // A watch entry with nothing but its mount point; levels, flags and status keep their defaults
    // until a test sets them.
    static std::unique_ptr<diskcapacity_analyze_conf_t> entry(const std::string& mp) {
        auto e = std::make_unique<diskcapacity_analyze_conf_t>();
        e->mount_point = mp;
        return e;
    }
};

// Seconds are rounded up to whole cycles with a minimum of one: at 300 seconds a cycle, 301 gives
// 2 and 0 gives 1. An interval of 0 must not be divided by; 600 seconds then give 2, as they would
// at 300.
TEST_F(SrmDisk, SecondsToCycles) {
    const struct {
        int32_t interval;
        uint32_t seconds, want;
    } cases[] = {{300, 3000, 10}, {300, 0, 1}, {300, 1, 1}, {300, 300, 1},
                 {300, 301, 2},   {0, 600, 2}, {60, 61, 2}};
    for (const auto& c : cases) {
        srm_diskcapacity_monitor_interval = c.interval;
        EXPECT_EQ(srm_diskcap_time2cycles(c.seconds), c.want) << c.interval << " " << c.seconds;
    }
}

TEST_F(SrmDisk, MountTables) {
    // The mount points looked for are left out of this table, so what the entries receive below
    // comes from the mtab lines.
    write_file(dir + "fstab", "/dev/sda1 / ext4 defaults 0 1\n");
    write_file(dir + "mtab",
               "# comment\n"
               "srv:/x /mnt/n nfs rw 0 0\n"
               "srv:/y /mnt/n4 nfs4 rw 0 0\n"
               "/dev/a /mnt/twice ext4 rw 0 0\n"
               "/dev/b /mnt/twice xfs rw 0 0\n"
               "tmpfs /mnt/t tmpfs rw 0 0\n");
    diskcap_watch_list list;
    for (const char* mp : {"/mnt/n", "/mnt/n4", "/mnt/twice", "/mnt/t", "/mnt/gone"})
        list.push_back(entry(mp));
    // Of the two marks set here, only status 1 survives the table check; status 2 is put back to
    // 0.
    list[3]->status = 1;  // a hung query keeps its mark
    list[0]->status = 2;
    ASSERT_EQ(srm_check_fstab(1, list), 0);
    // Type nfs gets the flag 2, which sets it apart, while nfs4 counts as an ordinary mount with
    // 1. For a mount point listed twice the first line wins. One that is not listed gets 0 with an
    // empty type and device.
    const struct {
        int valid;
        const char *type, *dev;
        int status;
    } want[] = {{2, "nfs", "srv:/x", 0},
                {1, "nfs4", "srv:/y", 0},
                {1, "ext4", "/dev/a", 0},
                {1, "tmpfs", "tmpfs", 1},
                {0, "", "", 0}};
    for (size_t i = 0; i < list.size(); ++i) {
        EXPECT_EQ(list[i]->valid_flag, want[i].valid) << list[i]->mount_point;
        EXPECT_EQ(list[i]->mnt_type, want[i].type) << list[i]->mount_point;
        EXPECT_EQ(list[i]->devname, want[i].dev) << list[i]->mount_point;
        EXPECT_EQ(list[i]->status, want[i].status) << list[i]->mount_point;
    }
    EXPECT_EQ(srm_mount_check("/mnt/t", 1025), 0);
    EXPECT_EQ(srm_mount_check("/mnt/gone", 1025), -1);
    // The second argument bounds the comparison. "/mnt/twice" is 10 characters long, so the two
    // extra characters do not prevent the match.
    EXPECT_EQ(srm_mount_check("/mnt/twiceXX", 10), 0);

    fs::remove(dir + "mtab");
    // The table has to be found before any entry is changed, or a passing failure to read it would
    // wipe the flags and types of the whole list.
    EXPECT_EQ(srm_check_fstab(1, list), -1);
    EXPECT_EQ(list[0]->valid_flag, 2) << "a missing table leaves the list untouched";
    EXPECT_NE(trace().find(dir + "mtab not found"), std::string::npos);
    EXPECT_EQ(srm_mount_check("/mnt/t", 1025), -1);
}

// Both readers take one key from a shared settings file, skip other lines, let the last of several
// lines win and fall back to a default for a bad value: 300 for the timeout, 0 for the stack.
TEST_F(SrmDisk, DovuzeLines) {
    // The number may be followed by a blank and more text, as in "7 tail", but not by a letter
    // directly, as in "12x". A leading tab is accepted, while a key with another character before
    // it is a different key. Zero is a valid timeout, and a number too large to hold is treated as
    // invalid.
    const struct {
        const char* file;
        int want;
        // Text expected in the trace, or null where the trace is not checked.
        const char* line;
    } cases[] = {
        {"ActionScriptTimeOut 1\n", 1, "ActionScriptTimeOut = 1"},
        {"ActionScriptTimeOut 0\n", 0, nullptr},
        {"ActionScriptTimeOut 20\nActionScriptTimeOut 30\n", 30, nullptr},
        {"ActionScriptTimeOut\n", 300, "Can not get ActionScriptTimeOut"},
        {"ActionScriptTimeOut 12x\n", 300, "ActionScriptTimeOut had an invalid value"},
        {"ActionScriptTimeOut -4\n", 300, "ActionScriptTimeOut was smaller than 0"},
        {"ActionScriptTimeOut 99999999999999999999\n", 300, "had an invalid value"},
        {"/ActionScriptTimeOut 5\n#x\n\tActionScriptTimeOut 7 tail\n", 7, nullptr},
        {"DiskCapacityStackSize 64\n", 300, nullptr},
    };
    for (const auto& c : cases) {
        // Starts each case with no trace, so that a message left by an earlier case cannot satisfy
        // the search.
        fs::remove(dir + "log/srm_trace.log");
        write_file(dir + "dovuze.config", c.file);
        // A bad value still returns 0, because the file itself could be read; -1 is for a missing
        // file.
        ASSERT_EQ(srm_act_read_timeout_at(dir + "dovuze.config"), 0) << c.file;
        EXPECT_EQ(actionForWaitTime, c.want) << c.file;
        if (c.line) {
            EXPECT_NE(trace().find(c.line), std::string::npos) << c.file;
        }
    }
    EXPECT_EQ(srm_act_read_timeout_at(dir + "missing"), -1);
    EXPECT_EQ(actionForWaitTime, 300);

    // The sampling threads' stack, in KiB; 0 is the system's default.
    const struct {
        const char* file;
        // In bytes: 64 KiB become 65536, and the last of two lines, 16 KiB, gives 16384.
        int32_t want;
    } stacks[] = {
        {"DiskCapacityStackSize 64\n", 65536},
        {"DiskCapacityStackSize 64k\n", 0},
        {"DiskCapacityStackSize -1\n", 0},
        {"DiskCapacityStackSize\n", 0},
        {"DiskCapacityStackSize 9999999999\n", 0},
        {"ActionScriptTimeOut 5\nDiskCapacityStackSize 8\nDiskCapacityStackSize 16\n", 16384},
    };
    for (const auto& c : stacks) {
        write_file(dir + "dovuze.config", c.file);
        ASSERT_EQ(srm_diskcap_read_stack_at(dir + "dovuze.config"), 0) << c.file;
        EXPECT_EQ(diskcapacity_stack_size, c.want) << c.file;
    }
    EXPECT_EQ(srm_diskcap_read_stack_at(dir + "missing"), -1);
}

// A sample of a file system of `blocks` 4-KiB blocks with `avail` free.
diskcapacity_info_t sample(uint32_t avail, uint32_t blocks = 1000) {
    diskcapacity_info_t s;
    // Marks a sample that was taken but not yet analyzed; the analysis sets it to 2.
    s.proc_stat = 1;
    s.f_frsize = s.f_bsize = 4096;
    s.f_blocks = blocks;
    // Free and available blocks are equal, with none held in reserve, so the used rate is simply
    // (blocks - avail) / blocks: 200 of 1000 left is 80 %.
    s.f_bavail = s.f_bfree = avail;
    s.devname = "/dev/x";
    s.mnt_type = "ext4";
    return s;
}

// Feeds one record a sequence of samples and checks after each step which bits are set and how far
// the notice count has come. The warning needs no row of samples, the notice does.
TEST_F(SrmDisk, UsedRateRecords) {
    // Notice 80 % in 3 samples in a row, warning 90 % at once; each step is one run of
    // one sample of 1000 blocks: the free blocks, the bits and the notice count after it.
    const struct {
        uint32_t avail;
        int err;
        int count;
    } steps[] = {
        {500, 0x00, 0},                  // 50 %
        {200, 0x00, 1},                  // 80 %: equal to the level counts as over
        {50, 0x02, 2},                   // 95 %: the warning at once, the notice not yet
        {300, 0x00, 0},                  // 70 %: one sample below restarts the count
        {150, 0x00, 1},                  // 85 %
        {150, 0x00, 2}, {150, 0x01, 3},  // the third in a row
        {100, 0x03, 4},                  // 90 %
    };
    diskcapacity_analyzed_data_t r;
    // Type 1 checks the used rate in percent; the free size test below uses type 2.
    r.check_type = 1;
    r.disk_used.notice_level = 80;
    r.disk_used.warning_level = 90;
    r.disk_used.notice_level_check_num = 3;
    time_t t = 1000;
    for (size_t i = 0; i < std::size(steps); ++i) {
        // The analysis adds bits to err_flag and compares with old_err_flag to tell a new error
        // from one that goes on. The caller has to move and clear the flag before each run, or old
        // bits would remain set and no episode would end.
        r.old_err_flag = r.err_flag;
        r.err_flag = 0;
        diskcapacity_info_t x = sample(steps[i].avail);
        // The time goes up before the call, so step i is stamped 1001 + i.
        srmonitor_diskcap_analyze_sample(r, x, ++t);
        EXPECT_EQ(r.err_flag, steps[i].err) << "step " << i;
        EXPECT_EQ(r.disk_used.notice_level_over_count, steps[i].count) << "step " << i;
        EXPECT_EQ(x.proc_stat, 2);
    }
    // The highest and the first rate are kept over the whole sequence, whether or not an error was
    // raised at the time.
    EXPECT_DOUBLE_EQ(r.max_disk_rate, 95.0);
    EXPECT_DOUBLE_EQ(r.init_disk_rate, 50.0);
    // Each episode keeps the rate and time it began with.
    EXPECT_DOUBLE_EQ(r.disk_used.notice_rate, 85.0);
    EXPECT_EQ(r.disk_used.notice_ticktime, 1007);
    // The 95 % at step 2 was an episode of its own that ended at step 3. The 90 % at step 7 starts
    // a new one and replaces its rate and time. The notice began at step 6 with 85 % and is not
    // touched by step 7.
    EXPECT_DOUBLE_EQ(r.disk_used.warning_rate, 90.0);
    EXPECT_EQ(r.disk_used.warning_ticktime, 1008);
}

// Free size is judged downwards, so reaching the level or falling below it is the error.
TEST_F(SrmDisk, FreeSizeRecordsAndResets) {
    diskcapacity_analyzed_data_t r;
    r.check_type = 2;
    r.disk_free.notice_level = 2;  // MiB
    r.disk_free.warning_level = 1;
    r.disk_free.notice_level_check_num = 1;
    // Plays the caller's part for one run. The sample is taken by value because the analysis
    // changes its state mark.
    const auto run = [&r](diskcapacity_info_t s) {
        r.old_err_flag = r.err_flag;
        r.err_flag = 0;
        srmonitor_diskcap_analyze_sample(r, s, 5);
        return r.err_flag;
    };
    EXPECT_EQ(run(sample(1000)), 0x00);
    // 512 blocks of 4096 bytes are exactly 2 MiB, and 256 blocks are 1 MiB, so both checks lie
    // right on their levels.
    EXPECT_EQ(run(sample(512)), 0x04) << "2 MiB free equals the notice level";
    EXPECT_EQ(run(sample(256)), 0x0c) << "1 MiB free equals the warning level";
    EXPECT_EQ(r.min_free_size, 256u * 4096);
    // A file system of another size starts its statistics anew.
    EXPECT_EQ(srmonitor_diskcap_reset_anadata(r, sample(2000, 4000)), 1);
    EXPECT_EQ(r.err_flag, 0);
    EXPECT_EQ(r.init_free_size, 2000u * 4096);
    // The size is now the one on record, so a second call has nothing to reset and returns 0.
    EXPECT_EQ(srmonitor_diskcap_reset_anadata(r, sample(2000, 4000)), 0);
    // A record that has gone without samples for long enough starts anew even though the size is
    // unchanged.
    r.lack = 21;
    EXPECT_EQ(srmonitor_diskcap_reset_anadata(r, sample(2000, 4000)), 1);
    // A free-size level above the disk's size is reported once per run.
    r.disk_free.notice_level = 1000;
    r.specified_error = 0;
    run(sample(2000, 4000));
    run(sample(2000, 4000));
    const std::string t = trace();
    const std::string line = "NOTICE_LEVEL was over than Total disk size, MOUNT_POINT(";
    ASSERT_NE(t.find(line), std::string::npos);
    // The search goes on one character after the first hit and must find nothing more, although
    // two samples were analyzed.
    EXPECT_EQ(t.find(line, t.find(line) + 1), std::string::npos);
    // No used and no free blocks would mean a division by zero; the rate is defined as 0 then.
    EXPECT_DOUBLE_EQ(srmonitor_diskcap_usage_rate(0, 0), 0.0);
}

// Two watched file systems of this machine's, one "nfs" line and one missing from the table.
class SrmDiskPasses : public SrmDisk {
  protected:
    // The order matters: the base set-up makes the directories and table paths, the mount table is
    // written before the check that reads it, and the analysis records are built last, from the
    // finished watch list.
    void SetUp() override {
        SrmDisk::SetUp();
        srmonitor_diskcap_mon_init((dir + "data/").c_str());
        srmonitor_diskcap_ana_init((dir + "data/").c_str());
        write_file(dir + "mtab",
                   "rootfs / rootfs rw 0 0\n"
                   "tmpfs " +
                       dir +
                       " tmpfs rw 0 0\n"
                       "srv:/x /mnt/nfs nfs rw 0 0\n");
        auto list = std::make_shared<diskcap_watch_list>();
        for (const std::string& mp : {std::string("/"), dir, std::string("/mnt/nfs")}) {
            auto e = entry(mp);
            e->check_type = 1;
            // At 1 % nearly any file system in use raises the notice with its first sample, while
            // the warning at 100 % stays out of the way.
            e->used.notice = 1;
            e->used.warning = 100;
            e->used.threshold_cnt = 1;
            list->push_back(std::move(e));
        }
        diskcapacity_analyze_conf_top = list;
        diskcapacity_analyze_conf_cnt = 3;
        // Fills in the device, type and validity of each entry, which tell the sampling which
        // mounts it may query.
        srm_check_fstab(1, *list);
        ASSERT_EQ(srmonitor_diskcap_ana_datainit(), 0);
        g_execdiskcap[0] = '\0';
        g_analyze_result = 0;
        g_srm_action_type = 0;
    }
};

TEST_F(SrmDiskPasses, PassesAnalysisAndReports) {
    ASSERT_EQ(srmonitor_disk_monitor(), 0);
    ASSERT_EQ(srmonitor_disk_monitor(), 0);
    ASSERT_EQ(diskcapacity_monitor_cnt, 2u);
    // Must be looked at before the analysis, which lets the stored passes go. Samples stand in the
    // order of the watch list: 0 is "/", 2 is the nfs mount.
    const diskcap_samples& first = *srm_disk_info[0].disk_info_p;
    EXPECT_EQ(first[0].proc_stat, 1);
    EXPECT_GT(first[0].f_blocks, 0u);
    EXPECT_EQ(first[2].proc_stat, 0) << "an nfs mount is never queried";
    // A used rate at or over 1 % sets the notice bit at once.
    EXPECT_EQ(srmonitor_disk_analyze(), -128);
    EXPECT_EQ(g_srm_action_type & 0x04, 0x04);
    EXPECT_EQ(diskcapacity_monitor_cnt, 0u) << "the written passes are let go";
    // The nfs mount had no sample in either of the two passes, and each one counts as a lack.
    EXPECT_EQ(diskcapacity_analyzed_datp[2].lack, 2);
    EXPECT_EQ(diskcapacity_analyzed_datp[0].valid_flag, 1);
    const std::string mon = dir + "data/vudod_diskcapacity_monitor_list.xml";
    const std::string ana = dir + "data/vudod_diskcapacity_analyze_list.xml";
    EXPECT_EQ(lint(mon), 0);
    EXPECT_EQ(lint(ana), 0);
    const std::string m = read_file(mon);
    // A mount without a sample is still listed, with empty elements in place of figures.
    EXPECT_NE(m.find("<MountPoint>/mnt/nfs</MountPoint><BlockSize/>"), std::string::npos) << m;
    // The blank before the bracket belongs to the report's format; XML allows it there, so the
    // document still passes the check.
    EXPECT_NE(m.find("<FreeInode >"), std::string::npos);
    EXPECT_NE(read_file(ana).find("<ErrorFlag>1</ErrorFlag>"), std::string::npos);

    // Both disk reports rotate under the plug-in's shared time record; the analysis
    // report's own record belongs to the process analysis report alone.
    srm_mon_movetime = 0;
    srm_ana_movetime = 0;
    ASSERT_EQ(srmonitor_diskana_logctl(1, 1), 0);
    EXPECT_NE(srm_mon_movetime, 0);
    EXPECT_EQ(srm_ana_movetime, 0);

    // A damaged monitor report is set aside and a new one started.
    write_file(mon, "<?xml version=\"1.0\"?><vudod_diskcapacity_monitor_list><Monitor>");
    // Gives the report something to write, as the earlier passes were let go by the analysis.
    ASSERT_EQ(srmonitor_disk_monitor(), 0);
    ASSERT_EQ(srmonitor_diskcap_monitor_xml(), 0);
    EXPECT_EQ(lint(mon), 0);
    bool set_aside = false;
    for (const auto& f : fs::directory_iterator(dir + "data"))
        set_aside = set_aside || f.path().string().find(".bad") != std::string::npos;
    EXPECT_TRUE(set_aside);
    // Shut-down writes the stored pass once; a second shut-down writes nothing.
    srm_diskcap_quit();
    const std::string once = read_file(mon);
    EXPECT_EQ(lint(mon), 0);
    srm_diskcap_quit();
    EXPECT_EQ(read_file(mon), once);
}

// Id of the thread that ran the handler, 0 for none yet. It is atomic because the handler may run
// on another thread than the one that reads it.
std::atomic<pid_t> signal_taker{0};

// A signal for the process that the daemon's thread holds back (as it does while it starts a
// command) must wait for that thread, never wake the sampling thread: there it would break
// off a query that hangs.
TEST_F(SrmDiskPasses, SamplingThreadTakesNoSignal) {
    // The first pass makes sure the sampling thread exists before the signal is sent.
    ASSERT_EQ(srmonitor_disk_monitor(), 0);
    struct sigaction act {
    }, old{};
    // The kernel's thread id is needed here, because getpid() is the same for all threads of the
    // process.
    act.sa_handler = [](int) { signal_taker = static_cast<pid_t>(::syscall(SYS_gettid)); };
    sigemptyset(&act.sa_mask);
    ::sigaction(SIGUSR2, &act, &old);
    sigset_t usr2, prev;
    sigemptyset(&usr2);
    sigaddset(&usr2, SIGUSR2);
    ::pthread_sigmask(SIG_BLOCK, &usr2, &prev);
    signal_taker = 0;
    ::kill(::getpid(), SIGUSR2);
    // Gives another thread up to half a second, 50 times 10 ms, to take the signal, and stops
    // early if one does.
    for (int i = 0; i < 50 && signal_taker == 0; ++i) ::usleep(10000);
    EXPECT_EQ(signal_taker, 0) << "taken by another thread";
    ::pthread_sigmask(SIG_SETMASK, &prev, nullptr);
    // A sanitizer may run the handler a moment later.
    for (int i = 0; i < 50 && signal_taker == 0; ++i) ::usleep(10000);
    // Once unblocked, the waiting signal is delivered here, which shows that it was held back and
    // not lost.
    EXPECT_EQ(signal_taker, static_cast<pid_t>(::syscall(SYS_gettid)));
    ::sigaction(SIGUSR2, &old, nullptr);
    // The pass after the signal is sampled as before.
    ASSERT_EQ(srmonitor_disk_monitor(), 0);
    EXPECT_EQ((*srm_disk_info[1].disk_info_p)[0].proc_stat, 1);
}

// Fills the ring by hand with more passes than it has slots and checks which ones the report
// writes, and in what order.
TEST_F(SrmDiskPasses, RingKeepsTheLast640) {
    for (uint32_t i = 0; i < 700; ++i) {
        auto s = std::make_shared<diskcap_samples>(1);
        (*s)[0].mount_point = "/p" + std::to_string(i);
        // Pass i goes to slot i % 640, so passes 640 to 699 overwrite slots 0 to 59, and the
        // oldest one left is pass 60.
        srm_disk_info[i % SRM_DISK_PASSES] = {static_cast<time_t>(i), s};
    }
    // The counter runs on past the size of the ring; the report needs that to tell that the ring
    // has wrapped and where its oldest pass lies.
    diskcapacity_monitor_cnt = 700;
    ASSERT_EQ(srmonitor_diskcap_monitor_xml(), 0);
    const std::string m = read_file(dir + "data/vudod_diskcapacity_monitor_list.xml");
    // The bracket after the number is part of the search, otherwise "/p59" would also match
    // "/p590".
    EXPECT_EQ(m.find("<MountPoint>/p59<"), std::string::npos);
    const size_t oldest = m.find("<MountPoint>/p60<"), newest = m.find("<MountPoint>/p699<");
    ASSERT_NE(oldest, std::string::npos);
    ASSERT_NE(newest, std::string::npos);
    // Slot 59 holds the newest pass and slot 60 the oldest, so writing the slots from 0 upwards
    // would give the wrong order.
    EXPECT_LT(oldest, newest);
    EXPECT_EQ(m.find("<MountPoint>/p0<"), std::string::npos);
}

TEST_F(SrmDiskPasses, ClearCommandOnceNormal) {
    // Raises both levels out of reach of ordinary use. The records have taken over the old levels
    // already, so they must be built again afterwards.
    for (auto& e : *diskcapacity_analyze_conf_top) e->used.notice = e->used.warning = 100;
    ASSERT_EQ(srmonitor_diskcap_ana_datainit(), 0);
    // The script logs its arguments and ends with the status given in CODE, so one script serves
    // for both a successful and a failing clear.
    write_file(dir + "clear.sh", "#!/bin/sh\necho \"$@\" >> " + dir + "clear.log\nexit $CODE\n",
               0755);
    std::snprintf(g_execdiskcap, sizeof g_execdiskcap, "CODE=0 %sclear.sh clear diskcap",
                  dir.c_str());
    EXPECT_EQ(srmonitor_disk_analyze(), 0) << "no sample: no clear command";
    EXPECT_EQ(read_file(dir + "clear.log"), "");
    ASSERT_EQ(srmonitor_disk_monitor(), 0);
    // An error bit left by another analysis; the disk analysis itself is clean, yet the command
    // must wait.
    g_analyze_result = 0x01;
    EXPECT_EQ(srmonitor_disk_analyze(), 0) << "other errors pending: no clear command";
    EXPECT_EQ(read_file(dir + "clear.log"), "");
    g_analyze_result = 0;
    // A new pass is needed each time, because the analysis before has used up the stored one and
    // without a sample the command is not run.
    ASSERT_EQ(srmonitor_disk_monitor(), 0);
    EXPECT_EQ(srmonitor_disk_analyze(), 0);
    EXPECT_EQ(read_file(dir + "clear.log"), "clear diskcap\n");
    std::snprintf(g_execdiskcap, sizeof g_execdiskcap, "CODE=32 %sclear.sh clear diskcap",
                  dir.c_str());
    ASSERT_EQ(srmonitor_disk_monitor(), 0);
    // A status of 32 from the command is an internal error: the analysis returns 99, writes the
    // message to the system log and gives up the watch list.
    EXPECT_EQ(srmonitor_disk_analyze(), 99);
    EXPECT_NE(read_file(dir + "log/srm_syslog.log").find("Internal error occurred."),
              std::string::npos);
    EXPECT_EQ(diskcapacity_analyze_conf_cnt, 0) << "the plug-in let its state go";
}

}  // namespace
