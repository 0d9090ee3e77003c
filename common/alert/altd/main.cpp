// moxaltd: the process around the alert synchronisation loop. Its keeper starts it as a
// child and waits for SIGUSR1 (sent once the server list is built); a stop signal ends it
// with status 0. Run from a shell, -k stops the running instance and -s reports on it.
#include <getopt.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "altd.h"
#include "cs_mac.h"
#include "moxipc.h"
#include "moxxml.h"

namespace {

std::string cmdname = "moxaltd";
int debug = 0;
int kill_daemon = 0;
int rpt_status = 0;
// The pid of another running instance, or -1 for none; once this process has become the daemon,
// its own pid. cleanexit tells by it who owns the pid file.
int running_cmd_pid = -1;
int g_moxmonp_pid = 0;
// Null until log_init has succeeded, which lets cleanexit serve the exits before and after that
// point.
LOGLIB_OBJ* daemon_log = nullptr;
std::string keyfile;  // the cluster key file named by the configuration, or empty

const option long_options[] = {
    {"debug", no_argument, nullptr, 'd'},  {"stop", no_argument, nullptr, 'k'},
    {"status", no_argument, nullptr, 's'}, {"restart", no_argument, nullptr, 'r'},
    {"help", no_argument, nullptr, 'h'},   {nullptr, 0, nullptr, 0}};

void usage() {
    std::printf("\nUsage: %s [OPTION]\n", cmdname.c_str());
    std::printf("KESTRAVION ZezErirido alert log synchronization daemon.\n");
    std::printf(
        "\nMandatory arguments to long options are mandatory for short options too.\n-d, "
        "--debug\tstart as debuging mode\n-k, --stop\tstop the running daemon\n-s, "
        "--status\treport the status of the daemon\n-h, --help\tprint the usage\n");
    std::fflush(stdout);
}

[[noreturn]] void cleanexit(int status) {
    if (daemon_log != nullptr) {
        ALTD_LOG(4, "Exiting from pid %d [%d]", getpid(), status);
        // Detached while the log is still open, since a failure is reported there. The shared
        // handle is cleared before log_term, so that it does not outlive the log.
        if (const int e = semevt_detach(); e != 0)
            ALTD_LOG(2, "semevt_detach() failed, ErrorCode = 0x%0x.", e);
        alt_log_handle = nullptr;
        log_term(daemon_log);
        daemon_log = nullptr;
    }
    // Only the daemon itself removes the file. A call with -k or -s holds the other instance's pid
    // or -1 here, and so leaves the running daemon's file in place.
    if (getpid() == running_cmd_pid && alert_pid_file_name != nullptr) unlink(alert_pid_file_name);
    std::fflush(stdout);
    std::exit(status);
}

// Reads the settings; 0, 1 for a dummy configuration, -1.
int config_alert_daemon() {
    // Each policy is loaded, read and unloaded before the next one. The returns with -1 leave the
    // library open, which is enough only because main then ends the process.
    if (xmllib_init("webalert") != MOX_XMLERR_SUCCESS) {
        std::printf("Can not initialize xml library.\n");
        return -1;
    }
    if (xmllib_load_config() != MOX_XMLERR_SUCCESS) {
        std::printf("Can not load config file.\n");
        return -1;
    }
    auto policy = [](const char* type) {
        if (xmllib_load_policy(type) == MOX_XMLERR_SUCCESS) return true;
        std::printf("Can not load policy file.\n");
        return false;
    };
    if (!policy("all")) return -1;
    // Read first, since the pid file and the paths from config_path are built on this root.
    if (config_string("/root/all/path", &sys_root_path) != 0) return -1;
    // A root of /opt/mox gives /opt/mox/tmp/moxaltd.pid. The copy is kept until the process ends,
    // because cleanexit still needs the name.
    const std::string pid_file = std::string(sys_root_path) + "/tmp/moxaltd.pid";
    alert_pid_file_name = strdup(pid_file.c_str());
    if (alert_pid_file_name == nullptr) {
        std::printf("call malloc() failed.\n");
        return -1;
    }
    if (config_int("/root/all/core", &alt_rlimit_core) != 0) return -1;
    xmllib_unload_policy("all");
    if (!policy("alert")) return -1;
    if (config_path("/root/alert/path", &alt_cmd_path, sys_root_path, 2) != 0) return -1;
    xmllib_unload_policy("alert");
    if (!policy("webalert")) return -1;
    int dummy = 0;
    {
        int32_t v = 0;
        int size = sizeof v;
        // Only a value that can be read and equals 1 selects the dummy mode; a missing entry
        // leaves it off.
        if (xmllib_get_value("/root/dummyconf", MOXXML_VALUE_INT, &v, &size) ==
                MOX_XMLERR_SUCCESS &&
            v == 1)
            dummy = 1;
    }
    // Leaves before the settings below are read and before the library is closed, so with a result
    // of 1 the caller must not count on them. The pid file name is already set, so -k and -s still
    // work.
    if (dummy == 1) return 1;
    struct IntKey {
        const char* key;
        int* value;
    };
    // There are no fallback values: one key that cannot be read makes the whole configuration
    // fail. A new integer setting needs only another line here, but the use flag must stay first,
    // as it is read by index.
    const IntKey ints[] = {
        {"/root/webalert/use", &g_webalert_use},
        {"/root/webalert/main/alertlog/maxrecordcount", &alt_max_count},
        {"/root/webalert/main/log/size", &alt_log_size},
        {"/root/webalert/main/log/level", &alt_log_level},
        {"/root/webalert/daemon/timeout", &alt_timeout},
        {"/root/webalert/daemon/udpport", &alt_udp_port},
        {"/root/webalert/daemon/sync/getaltidto", &g_get_altid_timeout},
        {"/root/webalert/daemon/sync/getsvrnameto", &g_get_srvname_timeout},
        {"/root/webalert/daemon/sync/resendto", &g_resend_timeout},
        {"/root/webalert/daemon/sync/heartbeatto", &g_hb_timeout},
        {"/root/webalert/daemon/sync/sendtonewsrvinterval", &g_sendtonewsvr_interval},
        {"/root/webalert/daemon/alert/tmpfile/readinterval", &g_tmpfile_read_interval},
        {"/root/webalert/daemon/alert/tmpfile/readcount", &g_tmpfile_read_count},
        {"/root/webalert/daemon/alert/retrycount", &g_alert_retry_count},
        {"/root/webalert/daemon/alert/chksrvlistinterval", &g_alert_chksrvlist_interval},
        {"/root/webalert/daemon/alert/cheknewsrvinterval", &g_alert_cheknewsvr_interval},
        {"/root/webalert/daemon/alert/getratiointerval", &g_alert_getradio_interval},
    };
    if (config_int(ints[0].key, ints[0].value) != 0) return -1;
    if (config_path("/root/webalert/main/alertlog/name", &alt_alert_name, sys_root_path, 1) != 0)
        return -1;
    alert_name_path(alt_alert_name, alt_path_only, alt_name_only);
    for (const IntKey& k : ints) {
        // Already read above through ints[0]; it is recognised by its address.
        if (k.value == &g_webalert_use) continue;
        if (config_int(k.key, k.value) != 0) return -1;
    }
    xmllib_unload_policy("webalert");
    {
        // Zeroed, so that a configuration without this entry, which is allowed, gives an empty
        // name. Any other error stops the start, so that a key that was configured is not silently
        // left out.
        char path[1024] = {};
        int size = sizeof path;
        const int rc = xmllib_get_value(cs::kClusterKeyPath, MOXXML_VALUE_STRING, path, &size);
        if (rc != MOX_XMLERR_SUCCESS && rc != MOX_XMLERR_NOTEXIST_PATH) {
            std::printf("Can not read %s.\n", cs::kClusterKeyPath);
            return -1;
        }
        keyfile = path;
    }
    if (xmllib_unload_config() != MOX_XMLERR_SUCCESS) {
        std::printf("Unload config file failed.\n");
        return -1;
    }
    if (xmllib_term() != MOX_XMLERR_SUCCESS) {
        std::printf("Terminate xml library failed.\n");
        return -1;
    }
    return 0;
}

// Returns the pid of a live instance or -1. The file alone proves nothing, since it may outlast
// its process and the number may be in use again; so the process must exist and carry the right
// name.
int get_running_cmd_pid() {
    if (alert_pid_file_name == nullptr) return -1;
    FILE* f = std::fopen(alert_pid_file_name, "r");
    if (f == nullptr) return -1;
    int pid = 0;
    const int got = std::fscanf(f, "%d", &pid);
    std::fclose(f);
    // The own pid can stand in an old file when numbers are reused, and must not count as another
    // instance.
    if (got != 1 || pid <= 0 || pid == getpid()) return -1;
    // Signal 0 delivers nothing and only tests for existence. ESRCH alone means gone: EPERM comes
    // from a live process of another user.
    if (kill(pid, 0) != 0 && errno == ESRCH) return -1;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/cmdline", pid);
    FILE* c = std::fopen(path, "r");
    if (c == nullptr) return -1;
    char cmd[1025] = {};
    const size_t n = std::fread(cmd, 1, sizeof cmd - 1, c);
    std::fclose(c);
    cmd[n] = '\0';
    // The arguments in cmdline are separated by null bytes, so the search sees the program name
    // only: "/opt/mox/bin/moxaltd", null, "-d" gives "moxaltd".
    const char* slash = std::strrchr(cmd, '/');
    const char* name = slash != nullptr ? slash + 1 : cmd;
    if (std::strcmp(name, "moxaltd") == 0 || std::strcmp(name, "moxwebalt") == 0) return pid;
    return -1;
}

[[noreturn]] void kill_running_cmd() {
    if (running_cmd_pid == -1) {
        std::printf("ERROR: %s not currently running.\n", cmdname.c_str());
        cleanexit(1);
    }
    if (kill(running_cmd_pid, SIGTERM) != 0) {
        std::printf("ERROR: Could not stop %s [pid %d].\n", cmdname.c_str(), running_cmd_pid);
        cleanexit(1);
    }
    // Returns only when the process is gone, so a caller can start a new one straight after. It
    // looks once a second and has no time limit, so a daemon that does not end keeps this waiting.
    // A kill refused for another reason than ESRCH counts as still running.
    do {
        sleep(1);
    } while (kill(running_cmd_pid, 0) == 0 || errno != ESRCH);
    std::printf("%s daemon shut down completed.\n", cmdname.c_str());
    cleanexit(0);
}

[[noreturn]] void report_status() {
    if (running_cmd_pid == -1) {
        std::printf("%s is stopped. No process\n", cmdname.c_str());
    } else {
        std::printf("%s OK [pid %d et al] is running...\n", cmdname.c_str(), running_cmd_pid);
    }
    // The status is 0 in both cases, so a script has to read the text to tell them apart.
    cleanexit(0);
}

void stop_alert_daemon(int sig) {
    // The number is stored before the flag, so a thread that sees is_service at 0 also finds the
    // signal that caused it. Nothing but these two lock-free stores belongs here, as the handler
    // may interrupt any code.
    stop_signal_number = sig;
    is_service = 0;
}

void set_signals() {
    // sa_flags stays 0, without SA_RESTART, so a blocking call such as a receive returns with
    // EINTR when a stop signal arrives, instead of being resumed.
    struct sigaction stop {};
    stop.sa_handler = stop_alert_daemon;
    sigemptyset(&stop.sa_mask);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    // Three groups: TERM, USR1 and USR2 stop the daemon, the listed ones keep their default, the
    // rest is ignored, among them HUP, INT and PIPE. KILL and STOP cannot be changed at all. CHLD
    // must not be ignored, since the kernel would then discard the exit status of children that
    // waitpid asks for.
    for (int sig = 1; sig <= 30; ++sig) {
        int rc = 0;
        if (sig == SIGTERM || sig == SIGUSR1 || sig == SIGUSR2) {
            rc = sigaction(sig, &stop, nullptr);
        } else if (sig == SIGABRT || sig == SIGKILL || sig == SIGSEGV || sig == SIGCHLD ||
                   sig == SIGSTOP || sig == SIGBUS || sig == SIGFPE || sig == SIGILL) {
            // A fault ignored would repeat forever: these keep their default too.
            continue;
        } else {
            rc = sigaction(sig, &ignore, nullptr);
        }
        ALTD_LOG(8, "set signal handler with ret <%d>", rc);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 0 && argv[0] != nullptr) {
        const char* slash = std::strrchr(argv[0], '/');
        cmdname = slash != nullptr ? slash + 1 : argv[0];
    }
    int errors = 0;
    bool help = false;
    // Silences getopt's own messages; a wrong option is counted instead and answered with the
    // usage text.
    opterr = 0;
    for (int c; (c = getopt_long(argc, argv, "dksrh", long_options, nullptr)) != -1;) {
        switch (c) {
            case 'd':
                ++debug;
                break;
            case 'k':
                ++kill_daemon;
                break;
            case 's':
                ++rpt_status;
                break;
            case 'h':
                help = true;
                break;
            default:
                ++errors;
                break;
        }
    }
    // Tested before help, so a wrong option next to -h still ends with status 1.
    if (errors > 0) {
        usage();
        cleanexit(1);
    }
    if (help) {
        usage();
        cleanexit(0);
    }
    tckconf = 100;
    // Needed even for -k and -s, because the pid file name comes from the configured root.
    const int conf = config_alert_daemon();
    if (conf == -1) {
        std::printf("%s configuration error, daemon not started.\n", cmdname.c_str());
        cleanexit(1);
    }
    running_cmd_pid = get_running_cmd_pid();
    // Neither of these two calls returns, so with both options given, -k wins.
    if (kill_daemon > 0) kill_running_cmd();
    if (rpt_status > 0) report_status();
    // Looked up again right before the start, so that the decision rests on the present state.
    running_cmd_pid = get_running_cmd_pid();
    if (running_cmd_pid != -1) {
        std::printf("%s: already running [pid %d].\n", cmdname.c_str(), running_cmd_pid);
        std::fflush(stdout);
        std::exit(1);
    }
    if (log_init("webalert", &daemon_log, alt_log_level, alt_log_size, alt_log_path) != 0 ||
        daemon_log == nullptr) {
        std::printf("ERROR: Initialize log failed.\n");
        std::fflush(stdout);
        std::exit(1);
    }
    // ALTD_LOG writes through this handle, so it must be set before the first use of the macro
    // below.
    alt_log_handle = daemon_log;
    if (const int e = semevt_create_attach(); e != 0)
        ALTD_LOG(2, "semevt_creat_attach() failed, ErrorCode = 0x%0x.", e);
    // This exit and the next are regular ones with status 0. They come before the pid file is
    // written and before SIGUSR1 is sent, so the parent sees an ended child and no ready signal.
    if (conf == 1) {
        ALTD_LOG(4, "Run with dummy config.");
        cleanexit(0);
    }
    if (g_webalert_use != 1) {
        ALTD_LOG(4, "webalert  is set to can not be used.<use = %d>", g_webalert_use);
        cleanexit(0);
    }
    // The library reads these again; the copies of the first reading are ours to free.
    for (char** owned : {&sys_root_path, &alt_cmd_path, &alt_alert_name}) {
        std::free(*owned);
        *owned = nullptr;
    }
    if (alert_log_lib_init(daemon_log) < 0) {
        ALTD_LOG(1, "failed to initialize the API library.");
        cleanexit(1);
    }
    // A key named but unusable stops the start: the peers would drop what we send.
    if (alert_key_load(keyfile.c_str()) != 0) cleanexit(1);
    ALTD_LOG(4, "%s configuration OK, daemon started.", cmdname.c_str());
    if (alt_rlimit_core == 1) {
        const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
        // Raising the hard limit needs privileges; without them the daemon logs the error and runs
        // with the old limit.
        if (setrlimit(RLIMIT_CORE, &unlimited) != 0)
            ALTD_LOG(1, "setrlimit failed. (errno=%d)", errno);
    }
    // From here on cleanexit removes the pid file. A file that cannot be written does not stop the
    // start, but -k and -s will then not find this instance.
    running_cmd_pid = getpid();
    if (FILE* f = std::fopen(alert_pid_file_name, "w+"); f != nullptr) {
        std::fprintf(f, "%d\n", running_cmd_pid);
        std::fclose(f);
    }
    if (alt_cmd_path != nullptr && chdir(alt_cmd_path) != 0) ALTD_LOG(8, "chdir failed");
    // Installed before the parent is told, so that a stop sent in answer meets the handler and not
    // the default action, which would skip cleanexit and leave the pid file behind.
    set_signals();
    initialize();
    init_send_hist();
    if (create_svrlist() != 0) {
        ALTD_LOG(1, "Get server list from config file failed.\n");
        cleanexit(1);
    }
    // Sent only after the server list is complete. If an earlier step fails, the parent gets
    // status 1 in place of the signal, and a parent that cannot be signalled ends the daemon as
    // well.
    g_moxmonp_pid = getppid();
    if (kill(g_moxmonp_pid, SIGUSR1) != 0) {
        ALTD_LOG(1, "Send signal SIGUSR1 error:%d", errno);
        cleanexit(1);
    }
    const int rc = daemon_main();
    // A requested stop gives 0; only a loop that could not start gives 1.
    cleanexit(rc < 0 ? 1 : 0);
}
