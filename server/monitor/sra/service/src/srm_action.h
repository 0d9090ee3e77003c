// Threshold actions: per kind a report level, a stop signal and a script; the list of
// processes that may (or may never) be stopped; one action run per call of the action
// entry, which reports, stops, starts the scripts and waits for them.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

enum : int {
    ACT_KIND_CPU = 0,
    ACT_KIND_MEMLEAK = 1,
    ACT_KIND_FILELEAK = 2,
    ACT_KIND_FILEOPEN = 3,
    ACT_KIND_THREADLEAK = 4,
    ACT_KIND_DEFUNCT = 5,
    ACT_KIND_PROCCOUNT = 6,
    ACT_KIND_SYSTEM = 7,
    ACT_KIND_DISKCAP = 8,
    ACT_KINDS = 9
};

// Bits of srm_act_config::action_mode.
enum : int { ACT_MODE_REPORT = 0x01, ACT_MODE_STOP = 0x02, ACT_MODE_SCRIPT = 0x04 };

struct srm_act_config {
    int action_mode = 0;
    int log_level = 0;
    int signal_no = 0;
    std::string script_name;  // at most 1024 characters
};

extern srm_act_config act_conf[ACT_KINDS];
extern int action_stop_mode;  // 0 allow list, 1 not-stop list
extern std::vector<std::string> action_stop_list;
extern int actionForWaitTime;
extern int proc_stop_exec_flg;
extern int g_srm_msg_level;

// What an action run needs of the system and process analysis.
struct srm_act_proc_entry {
    int error_flag = 0, old_error_flag = 0;
    pid_t pid = 0;
    std::string pname;
};
struct srm_act_user_entry {
    int error = 0, old_error = 0;
    uint64_t uid = 0;
    uint32_t uproc = 0;
    uint64_t uproc_limitl = 0;  // the hard limit, which may be "unlimited"
    std::string user;
};
struct srm_act_sys_entry {
    int error_flag = 0, old_error_flag = 0;
    double cpu_utilization = 0;
    uint32_t memsize = 0, memsize_total = 0, swap = 0, swap_total = 0, nfile = 0, nfile_limit = 0,
             nthread = 0, nthread_limit = 0;
    std::vector<srm_act_user_entry> user;
};
// Filled from the system and process analysis at the start of every action run.
void srm_act_collect(std::vector<srm_act_proc_entry>& procs, srm_act_sys_entry& sys);

// The three parts of an action run, before the wait for the scripts.
void srm_act_proc_action(const std::vector<srm_act_proc_entry>& procs);
void srm_act_sys_action(const srm_act_sys_entry& sys);
void srm_act_diskcap_action();

int srm_act_init_read_allow_notstop_file(const std::string& path);
int srm_act_init_read_dovuze_file();
// The "ActionScriptTimeOut" of one "dovuze.config" file at `path`: 0 read, -1 not.
int srm_act_read_timeout_at(const std::string& path);
// The script path of a SCRIPT_EXEC argument, its quotes removed; false when none.
bool srm_act_script_path(const std::string& arg, std::string& path, bool config_time);
void srm_act_mox_script(const char* word, int kind, const char* prefix);

// Process stop and scripts.
void srm_act_proc_stop_process(int kind, pid_t pid, const std::string& pname);
int srm_act_proc_check_stat(pid_t pid, const std::string& pname);
const std::string* srm_act_proc_search_stopinfo(const std::string& pname);
int srm_act_script_exec(int kind);
int srm_act_wait_process();
void srm_act_free_children();
