// Finding processes by the program they run, through the "exe" links of /proc.
#include "cs_run.h"
#include "pm.h"

std::string read_exe(pid_t pid) {
    return cs::process_exe(pid);
}

bool checkpid(pid_t pid, const char* path) {
    return pid > 0 && read_exe(pid) == path;
}

pid_t getmonpm(const char* path, int* result) {
    *result = 0;
    auto pids = cs::pids_running(path);
    if (!pids) {
        *result = 6;
        return 0;
    }
    return pids->empty() ? 0 : pids->front();
}
