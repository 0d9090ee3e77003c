// The analysis of the held samples: one record for the system with its users and one per
// process, kept from run to run, whose error bits tell the actions what to act on and
// whose figures go into the analysis report.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "srm_mon.h"

// Bits of analyze_sys_info::error_flag.
enum : int32_t {
    SRM_SYS_CPU = 0x01,
    SRM_SYS_MEMORY = 0x02,
    SRM_SYS_SWAP = 0x04,
    SRM_SYS_FILE = 0x08,
    SRM_SYS_THREAD = 0x10,
    SRM_SYS_UPROC = 0x20
};

// Bits of analyze_proc_info::error_flag.
enum : int32_t {
    SRM_PROC_CPU = 0x01,
    SRM_PROC_MEMLEAK = 0x02,
    SRM_PROC_FILELEAK = 0x04,
    SRM_PROC_FILEOPEN = 0x08,
    SRM_PROC_THREADLEAK = 0x10,
    SRM_PROC_DEFUNCT = 0x20,
    SRM_PROC_COUNT = 0x40
};

// Bits of g_srm_action_type and g_analyze_result.
enum : int32_t { SRM_ACT_RESOURCE = 0x2, SRM_ACT_DISKCAP = 0x4 };
enum : int32_t { SRM_RESULT_ANALYZE = 0x1, SRM_RESULT_DISKCAP = 0x4 };

struct analyze_userinfo {
    uint32_t error = 0;
    uint32_t old_error = 0;
    uint32_t mon_exist_flg = 0;
    uint64_t uid = 0;
    time_t time = 0;
    uint32_t uproc = 0;
    uint32_t uproc_count = 0;
    uint64_t uproc_limitl = 0;  // the hard process limit, which may be "unlimited"
    std::string user;           // at most 31 characters
};

struct analyze_sys_info {
    int32_t error_flag = 0;
    int32_t old_error_flag = 0;
    time_t cpu_err_time = 0;
    double cpu_utilization = 0;
    double cpu_utilization_max = 0;
    uint32_t cpu_count = 0;
    time_t memsize_err_time = 0;
    uint32_t memsize = 0, memsize_first = 0, memsize_max = 0, memsize_total = 0, memsize_count = 0;
    time_t nthread_err_time = 0;
    uint32_t nthread = 0, nthread_limit = 0, nthread_first = 0, nthread_max = 0, nthread_count = 0;
    time_t nfile_err_time = 0;
    uint32_t nfile = 0, nfile_limit = 0, nfile_first = 0, nfile_max = 0, nfile_count = 0;
    time_t swap_err_time = 0;
    uint32_t swap = 0, swap_first = 0, swap_max = 0, swap_total = 0, swap_count = 0;
    std::vector<analyze_userinfo> user;  // in order of first appearance
};

struct analyze_proc_info {
    int32_t error_flag = 0;
    int32_t old_error_flag = 0;
    pid_t pid = 0;
    std::string pname;
    time_t cpu_err_time = 0;
    double cpu_utilization = 0;
    double cpu_utilization_max = 0;
    uint32_t cpu_count = 0;
    uint64_t cpu_old_utime = 0, cpu_old_stime = 0;
    uint64_t cpu_old_time_total = 0;  // 0: not judged yet
    time_t memsize_err_time = 0;
    uint32_t memsize = 0, memsize_first = 0, memsize_max = 0, memsize_count = 0;
    time_t nthread_err_time = 0;
    uint32_t nthread = 0, nthread_first = 0, nthread_max = 0, nthread_count = 0;
    time_t nfile_err_time = 0;
    time_t fileleak_err_time = 0;
    uint32_t nfile = 0, nfile_first = 0, nfile_max = 0, nfile_count = 0;
    time_t defunct_err_time = 0;
    uint32_t defunct_count = 0;
    time_t proc_count_err_time = 0;
    uint32_t proc_count = 0;
};

struct analyze_info {
    time_t timestamp = 0;
    std::vector<analyze_proc_info> procinfo_top;  // ascending pid
    analyze_sys_info sysinfo;
};

extern analyze_info srm_analyze_info;
// The run's result: 0, or -1 once any error bit was set in it.
extern int32_t srm_ana_act;
extern int32_t g_srm_action_type;
extern int32_t g_analyze_result;

void srm_ana_init_resource();
int srm_ana_com_analyze();
int srm_ana_sys_analyze();
int srm_ana_sys_analyze_uproc(const psmon_resource_data& resource);
int srm_ana_proc_analyze();
analyze_userinfo* srm_ana_sys_search_userinfo(uint64_t uid, const char* user);
analyze_proc_info* srm_ana_proc_search_procinfo_ana(pid_t pid, const char* cmd);
const psmon_procinfo* srm_ana_proc_search_procinfo_mon(const std::vector<psmon_procinfo>& list,
                                                       pid_t pid, const char* cmd);
// The ignore entry matching the process name, or null.
const std::string* srm_ana_proc_search_ignorefile(const char* cmd);
void srm_ana_free_ignore_proc();
void srm_ana_fini_free_proc();
void srm_ana_sys_free_user();
void srm_ana_fini_free_resource();
int srm_ana_fini_store_data();
int srm_ana_result_check(int32_t kind, int32_t result);
