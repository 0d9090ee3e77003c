// What the analysis plug-in's disk capacity and actions read from files and settings outside
// its control. The first byte picks the reader: a mount table (then the mount check), a
// "dovuze.config" file, a process's status and command line under a proc root of our own,
// an action setting line, or a stop-permission list searched with the rest of the input.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "srm.h"
#include "srm_action.h"
#include "srm_ana_conf.h"
#include "srm_diskcap.h"
#include "srm_mon.h"

namespace {

const std::string dir = "/tmp/srm_files_fuzz." + std::to_string(::getpid()) + "/";

void write(const std::string& path, const uint8_t* data, size_t size) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = [] {
        std::system(("mkdir -p " + dir + "proc/7").c_str());
        // Trace and report lines go nowhere.
        std::snprintf(srm_race_log_path, sizeof srm_race_log_path, "/dev/null");
        std::snprintf(srm_local_syslog_path, sizeof srm_local_syslog_path, "/dev/null");
        return true;
    }();
    (void)ready;
    if (size < 1) return 0;
    const uint8_t selector = data[0] % 5;
    ++data;
    --size;
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (selector == 0) {
        write(dir + "mtab", data, size);
        srm_mtab_path = dir + "mtab";
        diskcap_watch_list list;
        for (const char* mp : {"/", "/mnt/a", "", "/mnt/a/"}) {
            list.push_back(std::make_unique<diskcapacity_analyze_conf_t>());
            list.back()->mount_point = mp;
        }
        if (srm_check_fstab(1, list) != 0) std::abort();
        for (const auto& e : list) {
            if (e->mnt_type.size() > 64 || e->devname.size() > 1024) std::abort();
            if (e->valid_flag < 0 || e->valid_flag > 2) std::abort();
            if (e->valid_flag == 0 && (!e->mnt_type.empty() || !e->devname.empty())) std::abort();
        }
        srm_mount_check("/mnt/a", 1025);
        srm_mount_check(text.c_str(), text.size() % 40);
    } else if (selector == 1) {
        write(dir + "dovuze.config", data, size);
        if (srm_act_read_timeout_at(dir + "dovuze.config") != 0) std::abort();
        if (actionForWaitTime < 0) std::abort();
        if (srm_diskcap_read_stack_at(dir + "dovuze.config") != 0) std::abort();
        if (diskcapacity_stack_size < 0 || diskcapacity_stack_size % 1024 != 0) std::abort();
    } else if (selector == 2) {
        // The status file, then the command line, split at the first NUL of the input.
        const size_t cut = text.find('\0');
        write(dir + "proc/7/status", data, cut == std::string::npos ? size : cut);
        if (cut != std::string::npos)
            write(dir + "proc/7/cmdline", data + cut + 1, size - cut - 1);
        else
            std::remove((dir + "proc/7/cmdline").c_str());
        srm_proc_root = dir + "proc";
        const int r = srm_act_proc_check_stat(7, "x y");
        if (r > 0 || r < -4) std::abort();
    } else if (selector == 3) {
        srm_act_init_configuration();
        const int kind = size ? data[0] % ACT_KINDS : 0;
        srm_act_init_set_config(text.c_str() + (size ? 1 : 0), kind);
        for (const srm_act_config& c : act_conf) {
            if (c.script_name.size() > 1024) std::abort();
            if (c.signal_no != 0 && c.signal_no != 6 && c.signal_no != 9 && c.signal_no != 15)
                std::abort();
        }
    } else {
        const size_t cut = text.find('\0');
        write(dir + "list", data, cut == std::string::npos ? size : cut);
        action_stop_list.clear();
        srm_act_init_read_allow_notstop_file(dir + "list");
        const std::string cmd =
            cut == std::string::npos ? std::string("burn") : text.substr(cut + 1);
        if (const std::string* m = srm_act_proc_search_stopinfo(cmd)) {
            if (m->find('\n') != std::string::npos) std::abort();
        }
    }
    return 0;
}
