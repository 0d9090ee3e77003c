// The main loop: once a second the marker files, the due calls, the heartbeat file and a
// pass that collects ended children.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "cs_signals.h"
#include "sra_event_ids.h"
#include "srad.h"

volatile sig_atomic_t shutdown_flag = 0;
volatile sig_atomic_t reload_flag = 0;
int admin_suspend_flag = 0;
int admin_flush_flag = 0;
int g_first_execflg = 1;
time_t g_process_start_time = 0;

namespace {

constexpr const char* start_marker = "ha/sra/local/.srmadmin_start";
constexpr const char* stop_marker = "ha/sra/local/.srmadmin_stop";
constexpr const char* flush_marker = "ha/sra/local/.srmadmin_flush";

bool marker_present(const char* relative, const char* which) {
    const std::string path = srad_path(relative);
    if (path.empty()) {
        com_putlog(4, "Admin %s file path is too long. len = %zu", which,
                   g_install_path.size() + 1 + std::strlen(relative));
        return false;
    }
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

void reap_pass(int count) {
    cs::reap_ended_children(
        [](pid_t pid, int status) {
            if (WIFEXITED(status))
                com_putlog(2, "waitpid(2) exit status(%d), pid=%d.", status, pid);
            else if (WIFSIGNALED(status))
                com_putlog(2, "waitpid(2) signal accept(%d), pid=%d.", WTERMSIG(status), pid);
            else
                com_putlog(2, "waitpid(2) another error(%d), pid=%d.", status, pid);
        },
        count);
}

}  // namespace

std::string srad_path(const char* relative) {
    std::string path = g_install_path + "/" + relative;
    return path.size() >= 1024 ? std::string{} : path;
}

void heartbeat_file_update() {
    const char* relative = "ha/sra/local/log/.dovuze_heartbeat";
    const std::string path = srad_path(relative);
    if (path.empty()) {
        com_putlog(4, "heartbeat file path is too long. len = %zu",
                   g_install_path.size() + 1 + std::strlen(relative));
        return;
    }
    if (::access(path.c_str(), R_OK | W_OK) != 0) {
        int fd = ::creat(path.c_str(), 0700);
        if (fd < 0) {
            com_putlog(4, "creat(2) failed. filename=%s, errno=%d", path.c_str(), errno);
            return;
        }
        ::close(fd);
        return;
    }
    ::utimensat(AT_FDCWD, path.c_str(), nullptr, 0);
}

int delete_all_admin_file() {
    int rc = 0;
    for (const char* relative : {start_marker, stop_marker, flush_marker}) {
        const std::string path = srad_path(relative);
        if (path.empty()) {
            rc = -1;
            continue;
        }
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
            com_putlog(4, "Can not remove %s (%d)", path.c_str(), errno);
            rc = -1;
        }
    }
    admin_flush_flag = 0;
    return rc;
}

int check_admin_file() {
    int found = 0;
    int rc = 0;
    if (marker_present(start_marker, "start")) {
        ++found;
        if (g_first_execflg != 1) {
            for (service_control* s = daemon_ctrl_p->service_control_top; s; s = s->next) {
                for (event_control* ev = s->exec_top; ev; ev = ev->next)
                    ev->exectime = static_cast<int32_t>(g_process_start_time);
            }
        }
        g_first_execflg = 0;
        ucall_call_background_off();
        com_putlog(2, "Start monitoring.");
        admin_suspend_flag = 0;
    }
    if (marker_present(stop_marker, "stop")) {
        ++found;
        admin_suspend_flag = 1;
    }
    if (marker_present(flush_marker, "flush")) {
        ++found;
        admin_flush_flag = 1;
    }
    if (found > 1) {
        com_putlog(4, "Multiple execute check failed.\n");
        admin_suspend_flag = 0;
        admin_flush_flag = 0;
        rc = -1;
    }
    if (admin_flush_flag) ucall_call_flush();
    if (found > 0 && delete_all_admin_file() != 0) rc = -1;
    return rc;
}

int main_loop() {
    heartbeat_file_update();
    if (delete_all_admin_file() != 0) return 2;
    com_putlog(2, "SERVCE INIT start.");
    if (ucall_init() != 0) {
        com_putlog(4, "Creating a daemon process failed.");
        srad_event(sra_ev::daemon_failed.id);
    } else {
        com_putlog(2, "SERVCE INIT end.");
        const int reap_count =
            daemon_ctrl_p->heartbeat_timeout / daemon_ctrl_p->util_cmd_timeout * 2 + 1;
        com_putlog(2, "SERVCE EXEC loop start.");
        while (!shutdown_flag) {
            if (reload_flag) return 1;
            if (check_admin_file() != 0) {
                ::sleep(daemon_ctrl_p->check_interval);
                continue;
            }
            if (!admin_suspend_flag) ucall_interval();
            heartbeat_file_update();
            ::sleep(daemon_ctrl_p->check_interval);
            reap_pass(reap_count);
        }
    }
    com_putlog(2, "SERVCE QUIT start.");
    ucall_quit();
    com_putlog(2, "SERVCE QUIT end.");
    return 1;
}
