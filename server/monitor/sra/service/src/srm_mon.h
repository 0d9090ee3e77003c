// The samples of the analysis plug-in: one record per monitor call with the system's
// figures, its processes in ascending id and the per-user counts, held oldest first until
// the analysis and the monitor report have used them.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct cpuinformation {
    uint32_t cpu_number = 0;
    uint64_t time_user = 0, time_nice = 0, time_system = 0, time_idle = 0, time_iowait = 0,
             time_intr = 0, time_sintr = 0, time_steal = 0;
    uint64_t time_total = 0;
    double utilization = 0;
};

struct monitor_userinfo {
    uint32_t uid = 0;
    uint32_t uproc = 0;
    std::string user;
};

// Bits of psmon_sysinfo::analyze_invalid.
enum : int32_t {
    SRM_INVALID_CPU = 1,
    SRM_INVALID_MEMORY = 2,
    SRM_INVALID_SWAP = 4,
    SRM_INVALID_FILE = 8,
    SRM_INVALID_THREAD = 0x10
};

struct psmon_sysinfo {
    int32_t analyze_invalid = 0;
    uint32_t memsize = 0, memfree = 0, bufsize = 0, cachesize = 0;
    uint32_t nfile = 0, nfile_limit = 0, nthread = 0, nthread_limit = 0;
    uint32_t swapsize = 0, swapfree = 0, maxinode = 0, ninode = 0, procnum = 0;
    cpuinformation cpuinfo;
    std::vector<monitor_userinfo> usr;  // in order of first appearance
};

struct psmon_procinfo {
    pid_t pid = 0, ppid = 0, gpid = 0;
    int32_t priority = 0;
    uint32_t uid = 0;
    std::string user_name;
    std::string pname;
    std::optional<std::string> pname_long;  // absent for an empty command line
    int32_t analyze_invalid = 0;
    uint32_t utime = 0, stime = 0;
    double utilization = 0;
    uint32_t virtual_memsize = 0, physical_memsize = 0, mempeak = 0;
    uint32_t nthread = 0, nfile = 0, nfile_max = 0, majflt = 0, minflt = 0;
    uint32_t proc_count = 0;
    std::string status;

    const std::string& name() const { return pname_long ? *pname_long : pname; }
};

struct psmon_resource_data {
    int32_t timestamp = 0;
    int32_t analyze_finish = 0;
    std::vector<psmon_procinfo> procs;  // ascending pid
    psmon_sysinfo sinfo;
};

struct srm_user {
    uint32_t uid;
    std::string name;
};

constexpr size_t SRM_HELD_SAMPLES = 513;

extern std::vector<std::unique_ptr<psmon_resource_data>> res_data_p;  // oldest first
extern cpuinformation old_cpuinfo;
extern std::string nodename, osversion, time_zone, srm_mon_ofile;

// Where the figures come from; tests point them at files of their own.
extern std::string srm_proc_root;    // "/proc"
extern std::string srm_passwd_path;  // "/etc/passwd"

std::unique_ptr<psmon_resource_data> srm_mon_com_collect_resource_data();
std::vector<srm_user> srm_mon_read_userlist(const std::string& path);
void srm_mon_proc_count_samename(std::vector<psmon_procinfo>& procs);
int srm_mon_sys_collect_cpu(cpuinformation& cpu, const std::string& path);
// The busy percentage between two samples' counters (0 when no tick passed).
double srm_mon_cpu_percent(const cpuinformation& older, const cpuinformation& newer);
int srm_mon_fini_store_resource_data();
