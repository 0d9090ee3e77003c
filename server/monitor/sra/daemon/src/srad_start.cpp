// Start of moxsrad: its configuration and trace before the fork (failures reach the start
// script as exit status 1), then the background process with its descriptors on "/",
// its stop signals blocked, flag-setting handlers, the service file and locked memory.
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "moxxml.h"
#include "sra_event_ids.h"
#include "srad.h"
#include "tamsel.h"

namespace {

extern "C" void signal_handler(int sig) {
    if (sig == SIGHUP || sig == SIGQUIT) shutdown_flag = 1;
    if (sig == SIGUSR2) reload_flag = 1;
}

bool create_daemon() {
    const char* relative = "ha/sra/bin/moxsrad";
    const std::string program = srad_path(relative);
    if (program.empty()) {
        com_putlog(4, "moxsrad path is too long. len = %zu",
                   g_install_path.size() + 1 + std::strlen(relative));
        return false;
    }
    if (pid_t other = tamsel_ck2execpath(program.c_str()); other > 0) {
        com_putlog(4, "moxsrad (pid: %d) already exists.\n", other);
        srad_event(sra_ev::already_running.id, std::to_string(other).c_str());
        return false;
    }
    if (tamsel_create_daemon() != 0) {
        com_putlog(4, "A daemon process could not be created.\n");
        srad_event(sra_ev::fork_failed.id);
        return false;
    }
    if (tamsel_closeio() != 0) {
        com_putlog(4, "stdio and stderr could not be closed.\n");
        srad_event(sra_ev::stdio_failed.id);
        return false;
    }
    if (tamsel_set_signal() != 0) {
        com_putlog(4, "A signal mask could not be set up.\n");
        srad_event(sra_ev::sigmask_failed.id);
        return false;
    }
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    ::sigaction(SIGCHLD, &ign, nullptr);
    struct sigaction act {};
    act.sa_handler = signal_handler;
    sigemptyset(&act.sa_mask);
    for (int sig : {SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2}) ::sigaction(sig, &act, nullptr);
    return true;
}

}  // namespace

int main() {
    g_process_start_time = std::time(nullptr);
    if (int rc = log_init("sra", &phandle_deamon, 0, 0, nullptr); rc != 0) {
        std::fprintf(stderr, "log_init failed. ret = %d\n", rc);
        return 1;
    }
    stderr_only_flag = 1;
    char install[512] = {};
    xmllib_get_installpath(install, sizeof install);
    g_install_path = install;
    const std::string conf = srad_path("ha/sra/local/conf/dovuze.conf");
    if (install[0] == '\0' || conf.empty()) {
        srad_event(sra_ev::daemon_failed.id);
        return 1;
    }
    if (configfile_init(conf.c_str()) != 0) {
        com_putlog(4, "Reading a configuration file failed.");
        srad_event(sra_ev::config_failed.id);
        return 1;
    }
    if (tamsel_init3("moxsrad", daemon_ctrl.tracelog_file_path, 1,
                     static_cast<int>(daemon_ctrl.tracelog_size)) != 0) {
        com_putlog(4, "Trace log initialization failed.");
        srad_event(sra_ev::trace_init_failed.id);
        return 1;
    }
    stderr_only_flag = 0;
    if (!create_daemon()) {
        com_putlog(4, "Creating a daemon process failed.");
        srad_event(sra_ev::daemon_failed.id);
        return 1;
    }
    if (service_configfile_init(daemon_ctrl.service_file_name) != 0) {
        com_putlog(4, "Reading a service cofiguration file failed.");
        srad_event(sra_ev::service_file_failed.id);
        return 1;
    }
    if (::mlockall(MCL_FUTURE) != 0) {
        com_putlog(4, "mlock() failed.");
        srad_event(sra_ev::mlock_failed.id);
        return 1;
    }
    const int rc = main_loop();
    log_term(phandle_deamon);
    tamsel_exit();
    return rc == 1 ? 0 : 1;
}
