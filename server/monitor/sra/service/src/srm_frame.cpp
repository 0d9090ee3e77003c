// The frame's start, end and log control around the modules.
#include <cstdio>
#include <cstring>
#include <string>

#include "srm.h"

#include "cs_text.h"
int32_t srm_mon_monitor_interval = 60;
int32_t srm_diskcapacity_monitor_interval = 300;
int32_t g_background_mode = 1;
int32_t g_first_execflg = 0;
char g_execcmd[1025] = "";

namespace {

// Field `pos` (counted from 1, the count) of a split argument, or null past its end.
const char* field(char** argv, int pos) {
    if (!argv) return nullptr;
    for (int i = 1; i <= pos; ++i)
        if (!argv[i]) return nullptr;
    return argv[pos];
}

}  // namespace

int frame_init(const char* arg) {
    LOGLIB_OBJ* handle = nullptr;
    const int iret = log_init("sra", &handle, 0, 0, nullptr);
    if (iret != 0) {
        std::fprintf(stderr, "log_init failed. iret = %d\n", iret);
        return -1;
    }
    phandle = handle;
    const std::string& inst = srm_install_path();
    if (inst.empty()) return -1;
    const std::string data_default = inst + "/ha/sra/data/";
    if (data_default.size() >= 1024) return -1;

    char** argv = str2argv(arg ? arg : "");
    lcom_log_init(field(argv, 2), "dovuze");
    char data_dir[1024];
    srm_util_set_path(field(argv, 3), data_dir, data_default.c_str(), nullptr,
                      "OUTPUT_DATA_FILE_PATH");
    if (!field(argv, 3)) cs::copy_field(data_dir, data_default);
    int flag = 0;
    srm_util_set_value(&srm_mon_monitor_interval, field(argv, 4), 2, 60480, 60, &flag,
                       "MONITOR_INTERVAL");
    if (const char* dbg = field(argv, 5); dbg && dbg[0] == '1') lcom_log_debug();
    srm_util_set_value(&srm_util_cmd_timeout, field(argv, 6), 1, 2147483647, 60, &flag,
                       "UTIL_CMD_TIMEOUT");
    srm_util_set_value(&srm_diskcapacity_monitor_interval, field(argv, 7), 60, 86400, 300, &flag,
                       "DISKCAPACITY_MONITOR_INTERVAL");
    lcom_putlog(SRM_TRACE, "Initialization Start");

    int ret = srmonitor_mon_init(data_dir);
    ret = srmonitor_diskcap_mon_init(data_dir);
    ret = srmonitor_diskcap_ana_init(data_dir);
    ret = srmonitor_ana_init(data_dir);
    if (ret == 0) ret = srmonitor_act_init();
    freeargv(argv);
    lcom_putlog(SRM_TRACE, "Initialization End");
    return ret;
}

namespace {

struct LogctlField {
    int pos;
    int32_t min, max, absent, invalid;
    const char* key;
};

// The rotation fields by position; sizes in megabytes.
constexpr LogctlField logctl_fields[] = {
    {2, 1, 10240, 5, 5, nullptr},
    {3, 1, 1000, 1, 1, nullptr},
    {5, 1, 10240, 30, 30, nullptr},
    {6, 1, 1000, 3, 3, nullptr},
    {8, 1, 10240, 5, 5, "MONITOR_FILE_SIZE"},
    {9, 1, 10000, 1500, 1500, "MONITOR_FILE_NUM"},
    {11, 1, 10240, 5, 20, nullptr},
    {12, 1, 1000, 1500, 3, nullptr},
    {14, 1, 100, 5, 5, nullptr},
    {15, 1, 60, 10, 10, nullptr},
    {16, 1, 100, 1, 1, nullptr},
    {17, 1, 60, 3, 3, nullptr},
    {18, 0, 1, 1, 0, nullptr},
};

}  // namespace

int frame_logctl(const char* arg) {
    lcom_putlog(SRM_TRACE, "Log Control Start");
    char** argv = str2argv(arg ? arg : "");
    int32_t v[19] = {};
    for (const LogctlField& f : logctl_fields) {
        const char* text = field(argv, f.pos);
        if (!text) {
            v[f.pos] = f.absent;
            continue;
        }
        int flag = 0;
        srm_util_set_value(&v[f.pos], text, f.min, f.max, f.invalid, &flag, f.key);
    }
    freeargv(argv);
    constexpr uint64_t mb = 1048576;
    const uint64_t syslog_size = v[2] * mb, trace_size = v[5] * mb, mon_size = v[8] * mb,
                   ana_size = v[11] * mb;
    const uint64_t diskmon_size = v[18] ? v[14] * mb : 0, diskana_size = v[18] ? v[16] * mb : 0;
    lcom_putlog(SRM_TRACE,
                "\nsyslog_size = %llu\nsyslog_num = %d\nsyslog_interval = %d\ntrace_size = "
                "%llu\ntrace_num = %d\ntrace_interval = %d\nmon_data_size = %llu\nmon_data_num "
                "= %d\nmon_data_interval = %d\nana_data_size = %llu\nana_data_num = "
                "%d\nana_data_interval = %d\ndiskmon_data_size = %llu\ndiskmon_data_num = "
                "%d\ndiskana_data_size = %llu\ndiskana_data_num = %d\ndiskcapacity = %d\n",
                static_cast<unsigned long long>(syslog_size), v[3], 0,
                static_cast<unsigned long long>(trace_size), v[6], 0,
                static_cast<unsigned long long>(mon_size), v[9], 0,
                static_cast<unsigned long long>(ana_size), v[12], 0,
                static_cast<unsigned long long>(v[14] * mb), v[15],
                static_cast<unsigned long long>(v[16] * mb), v[17], v[18]);
    srm_com_logctl(srm_local_syslog_path, &local_syslog_movetime, syslog_size, v[3], 0, 0);
    srm_com_logctl(srm_race_log_path, &trace_log_movetime, trace_size, v[6], 0, 0);
    srmonitor_mon_logctl(mon_size, v[9]);
    srmonitor_ana_logctl(ana_size, v[12]);
    srmonitor_diskmon_logctl(diskmon_size, v[15]);
    srmonitor_diskana_logctl(diskana_size, v[17]);
    lcom_putlog(SRM_TRACE, "Log Control End");
    return 0;
}

int frame_quit() {
    lcom_putlog(SRM_TRACE, "Termination Start");
    srmonitor_ana_analyze();
    srmonitor_disk_analyze();
    srmonitor_mon_quit();
    srmonitor_ana_quit();
    srmonitor_act_quit();
    srm_diskcap_quit();
    lcom_putlog(SRM_TRACE, "Termination End");
    if (phandle) log_term(phandle);
    phandle = nullptr;
    return 0;
}
