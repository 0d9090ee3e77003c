// Disk capacity: the watched mount points, the passes of the sampling thread held in a ring
// until the analysis consumes them, and the analysed records with their error bits.
//
// A file-system query can block for ever, so it never runs on the daemon's thread: a
// sampling thread per control does it and the monitor gives up on a thread that overruns.
// An abandoned thread may return long after its pass, after a new watch list or after the
// plug-in's end, so it and the monitor share what it touches (its control, the pass's sample
// array and the watch list it walks) and whichever lets go last frees it.
#pragma once

#include <pthread.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

struct pssm_diskcap_threshold_t {
    uint32_t notice = 0, warning = 0;
    int32_t threshold_cnt = 0;
};

// Fields the sampling thread and the monitor both write are atomics: a hung query may
// return while the monitor resets its entry's state for the next pass.
struct diskcapacity_analyze_conf_t {
    std::atomic<int> valid_flag{0};  // 0 not mounted, 1 mounted, 2 mounted as "nfs"
    std::atomic<int> timeout{0};     // 1 while a query of it hangs
    std::atomic<int> status{0};      // 0 to be sampled, 1 query under way, 2 done
    int check_type = 0;              // 1 used rate, 2 free size
    std::string mount_point;         // up to 1024 characters
    std::string mnt_type;            // up to 64
    std::string devname;             // up to 1024
    pssm_diskcap_threshold_t used, free;
};

using diskcap_watch_list = std::vector<std::unique_ptr<diskcapacity_analyze_conf_t>>;

struct diskcapacity_info_t {
    int proc_stat = 0;  // 0 not sampled, 1 sampled, 2 analysed, 3 reported, 4 missing
    std::string mount_point, devname, mnt_type;
    uint32_t f_bsize = 0, f_frsize = 0, f_blocks = 0, f_bfree = 0, f_bavail = 0, f_files = 0,
             f_ffree = 0, f_favail = 0, f_fsid = 0, f_flag = 0, f_namemax = 0;
};

using diskcap_samples = std::vector<diskcapacity_info_t>;

struct diskcapacity_monitor_dat_t {
    time_t timestamp = 0;
    std::shared_ptr<diskcap_samples> disk_info_p;
};

constexpr size_t SRM_DISK_PASSES = 640;

struct diskcapacity_thread_ctl_t {
    pthread_t thread_id{};
    bool started = false;
    pthread_mutex_t mutex_dat = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t cond_dat = PTHREAD_COND_INITIALIZER;
    // Under mutex_dat:
    int status = 0;  // 0 prepared, 1 sampling, 2 ended, 3 waiting for the start signal
    int timeout = 0;
    int wait_flag = 0;
    int go = 0;  // the start signal was given (a wake-up without it starts nothing)
    std::string mount_point;
    std::shared_ptr<diskcap_samples> diskcap_info_p;
    std::shared_ptr<diskcap_watch_list> watch;

    diskcapacity_thread_ctl_t() = default;
    diskcapacity_thread_ctl_t(const diskcapacity_thread_ctl_t&) = delete;
    diskcapacity_thread_ctl_t& operator=(const diskcapacity_thread_ctl_t&) = delete;
    ~diskcapacity_thread_ctl_t() {
        pthread_cond_destroy(&cond_dat);
        pthread_mutex_destroy(&mutex_dat);
    }
};

struct diskcapacity_used_rate_level_t {
    int32_t notice_level_over_count = 0;
    uint32_t notice_level = 0, warning_level = 0;
    int32_t notice_level_check_num = 0;
    time_t notice_ticktime = 0, warning_ticktime = 0;
    double notice_rate = 0, warning_rate = 0;
};

struct diskcapacity_free_size_level_t {
    int32_t notice_level_over_count = 0;
    uint32_t notice_level = 0, warning_level = 0;
    int32_t notice_level_check_num = 0;
    time_t notice_ticktime = 0, warning_ticktime = 0;
    uint64_t notice_size = 0, warning_size = 0;
};

struct diskcapacity_analyzed_data_t {
    int valid_flag = 0;
    int lack = 0;
    int specified_error = 0;
    std::string mount_point;
    int err_flag = 0, old_err_flag = 0;
    int check_type = 0;
    double current_disk_rate = 0, max_disk_rate = 0, init_disk_rate = 0;
    uint64_t current_free_size = 0, min_free_size = 0, init_free_size = 0;
    std::string specialfile_name;
    uint64_t disk_capacity = 0, current_disk_used_size = 0;
    std::string mnt_type;
    diskcapacity_used_rate_level_t disk_used;
    diskcapacity_free_size_level_t disk_free;
};

// The watch list in force (never null once the monitor started; empty when nothing is
// watched) and its count.
extern std::shared_ptr<diskcap_watch_list> diskcapacity_analyze_conf_top;
extern int32_t diskcapacity_analyze_conf_cnt;
extern std::vector<diskcapacity_analyzed_data_t> diskcapacity_analyzed_datp;
extern bool diskcapacity_analyzed_present;
extern std::array<diskcapacity_monitor_dat_t, SRM_DISK_PASSES> srm_disk_info;
extern uint32_t diskcapacity_monitor_cnt;
extern int32_t diskcapacity_stack_size;
extern std::string srm_disk_mon_fname, srm_disk_ana_fname;
extern int32_t g_analyze_result;
extern int32_t g_srm_action_type;  // bit 0x04: disk actions are due

// The mount tables; tests point them at files of their own.
extern std::string& srm_fstab_path;  // "/etc/fstab"
extern std::string& srm_mtab_path;   // "/etc/mtab"

// Settings of the "sraw" monitor named `monname`: the watch list, its count in `tnum` and
// the number of entries the settings list in `tsize`. 0, -1 (enumeration failed, the list
// in force stays) or -128 (the records could not be built). Needs the configuration
// library opened with the cluster configuration loaded.
int srm_diskcap_read_builder_xmlfile(int* tsize, int* tnum, const char* monname);
// Seconds to cycles of the disk-capacity interval, at least 1.
uint32_t srm_diskcap_time2cycles(uint32_t seconds);
int srm_check_fstab(int mtab, diskcap_watch_list& list);
int srm_mount_check(const char* mount_point, size_t n);
int srm_diskcap_read_dovuze_file();
// The "DiskCapacityStackSize" of one "dovuze.config" file at `path`: 0 read, -1 not.
int srm_diskcap_read_stack_at(const std::string& path);
// Key and value of a "dovuze.config" line, or false for a line that holds none.
bool srm_dovuze_line(const char* line, std::string& key, std::string& value, bool& has_value);

int srmonitor_diskcap_monitor_xml();
// A pass of the sampling thread over the watch list in force that is not kept in the ring:
// the figures the analysis records start from, queried as every pass is, so that a mount
// that hangs at the start holds no more than a pass would.
std::shared_ptr<diskcap_samples> srm_diskcap_startup_pass();
void srm_diskcap_mon_area_clear();
int srmonitor_diskcap_ana_datainit();
double srmonitor_diskcap_usage_rate(uint32_t f_bavail, uint32_t f_blocks);
int srmonitor_diskcap_reset_anadata(diskcapacity_analyzed_data_t& rec,
                                    const diskcapacity_info_t& sample);
// Judges one sample against its record at the pass time `when` (analysis step 5).
void srmonitor_diskcap_analyze_sample(diskcapacity_analyzed_data_t& rec,
                                      diskcapacity_info_t& sample, time_t when);
int srmonitor_diskcap_analyze_xml();
int srmonitor_diskcap_setshrmem();
int srm_ana_result_check(int32_t kind, int32_t result);
