// The process frame: command line, single instance and pid file, readiness signal to the
// keeper, stop signals, the select() loop that drives the slots, and the helpers every
// part of the server uses (logging, host name, directory paths, API binding, ratio).
#include <fcntl.h>
#include <getopt.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "apicl.h"
#include "log_collect.h"
#include "moxipc.h"
#include "moxxml.h"
#include "pages.h"
#include "realtime.h"
#include "registry.h"
#include "search.h"
#include "webmc.h"

std::atomic<int> isService{0};
std::atomic<clock_t> current_clock_ticks{0};
time_t cur_time = 0;
std::atomic<int> g_max_connect_timeout_ms{0};
int g_alert_init_flag = -1;
LOGLIB_OBJ* g_weblog = nullptr;
int g_root = 1, final_g_root = 1;
std::mutex init_mutex;

namespace {

int g_apicl_init_flg = 0;
int shmcmflag = 0;
int pidReviv = -1;
std::atomic<int> g_stop_signal{0};

void ShutdownServer(int sig) {
    isService = 0;
    g_stop_signal = sig;
}

void usage() {
    std::printf(
        "Usage: moxwebmc [option]\n       moxwebmc -start\n   or  moxwebmc -stop\n"
        "   or  moxwebmc -info\n   or  moxwebmc -restart\n");
}

int get_running_cmd_pid(const std::string& pidfile) {
    FILE* f = std::fopen(pidfile.c_str(), "re");
    if (!f) return -1;
    int pid = -1;
    if (std::fscanf(f, "%d", &pid) != 1) pid = -1;
    std::fclose(f);
    if (pid <= 0 || pid == getpid()) return -1;
    if (kill(pid, 0) != 0 && errno == ESRCH) return -1;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/cmdline", pid);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    char buf[1025] = {};
    ssize_t n = read(fd, buf, 1024);
    close(fd);
    if (n <= 0) return -1;
    const char* slash = std::strrchr(buf, '/');
    const char* name = slash ? slash + 1 : buf;
    return std::strcmp(name, "moxwebmc") == 0 || std::strcmp(name, "moxvuvadi") == 0 ? pid : -1;
}

[[noreturn]] void clean_exit(int status) {
    WLOG(4, "Exiting from pid %d [%d]", getpid(), status);
    if (g_weblog) log_term(g_weblog);
    g_weblog = nullptr;
    if (pidReviv == getpid() && get_running_cmd_pid(g_conf.pid_filename) == -1) {
        FILE* f = std::fopen(g_conf.pid_filename.c_str(), "re");
        int pid = -1;
        if (f) {
            if (std::fscanf(f, "%d", &pid) != 1) pid = -1;
            std::fclose(f);
        }
        if (pid == getpid()) unlink(g_conf.pid_filename.c_str());
    }
    std::exit(status);
}

void set_signal(int sig, void (*handler)(int)) {
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
}

bool any_head_pending() {
    for (connection* cn = connections; cn; cn = cn->next)
        if (cn->state == HC_BUSY &&
            (cn->head_clock_ticks || (cn->action == HC_READING && !cn->logged)))
            return true;  // a head under way, or a new connection yet to speak
    return false;
}

bool socket_listening(int fd) {
    int v = 0;
    socklen_t l = sizeof v;
    return getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &v, &l) == 0 && v;
}

// A descriptor closed under the loop makes every select() fail: bad slots are closed and,
// when a listening socket is gone, all are opened again so the server keeps answering.
void check_socket(server* s) {
    for (connection* cn = connections; cn; cn = cn->next) {
        int v = 0;
        socklen_t l = sizeof v;
        if (cn->state == HC_BUSY && getsockopt(cn->fd, SOL_SOCKET, SO_ACCEPTCONN, &v, &l) != 0) {
            WLOG(2, "connection %d is invalid.(errorno: %d)", cn->no, errno);
            cn->action = HC_CLOSING;
        }
    }
    cleanup_connections();
    bool rebuild = false;
    if (s->mastersockcount == 0) {
        WLOG(1, "It is impossible for s->mastersockcount = 0.");
        rebuild = true;
    }
    for (int i = 0; i < s->mastersockcount; ++i) {
        if (socket_listening(s->mastersock[i])) continue;
        if (!rebuild) WLOG(2, "listenning socket invalid.(errorno: %d)", errno);
        rebuild = true;
        // The number may already belong to another file of this process: never close it.
        s->mastersock[i] = -1;
    }
    if (!rebuild) return;
    ServerClose(s);
    ServerInit(s);
}

// A reply the peer stopped taking ends at the idle limit even on an otherwise idle server.
bool any_reply_stalled() {
    for (connection* cn = connections; cn; cn = cn->next)
        if (cn->state == HC_BUSY && cn->action == HC_WRITING) return true;
    return false;
}

int HttpMain() {
    server s;
    s.port = g_conf.selfport;
    if (ConnectionConfig() == -1) {
        WLOG(2, "ConnectionConfig() == -1, cannot get enough memory for web serevr, exit.");
        return -1;
    }
    if (ServerInit(&s) == -1) {
        WLOG(2, "Serverinit(s)==-1, Web manager server can not be initialzed!");
        return -1;
    }
    last_activity_ticks = current_clock_ticks.load();
    if (g_conf.server_interval > 0 && AlertTimeArrive() != 0) {
        ServerClose(&s);
        return -1;
    }
    if (wm_cltsvr_init() != 0) {
        WLOG(1, "wm_cltsvr_init() failed.");
        ServerClose(&s);
        return -1;
    }
    if (g_conf.dummy != 1) {
        wm_cltsvr_start();
        if (realtime_start() != 0) {
            isService = 0;
            wm_cltsvr_exit();
            ServerClose(&s);
            return -1;
        }
    }
    int ratio = 1, period = 0;
    if (vuvadi_shmcm_getratio(&ratio, &period) != 0) WLOG(2, "get timeout ratio  failed");
    g_max_connect_timeout_ms =
        (g_conf.networkratio * ratio + g_conf.cluster_object_num) * g_conf.timeoutratio;
    if (g_max_connect_timeout_ms < g_conf.client_min_timeout_s * 1000)
        g_max_connect_timeout_ms = g_conf.client_min_timeout_s * 1000;

    while (isService == 1) {
        fd_set rfds, wfds;
        FD_ZERO(&rfds);
        FD_ZERO(&wfds);
        int maxfd = -1;
        if (s.mastersockcount == 0) WLOG(1, "It is impossible for s->mastersockcount = 0.");
        for (int i = 0; i < s.mastersockcount; ++i) {
            FD_SET(s.mastersock[i], &rfds);
            maxfd = std::max(maxfd, s.mastersock[i]);
        }
        for (connection* cn = connections; cn; cn = cn->next) {
            if (cn->state != HC_BUSY) continue;
            if (cn->action == HC_READING || cn->action == HC_IDLE)
                FD_SET(cn->fd, &rfds);
            else if (cn->action == HC_WRITING)
                FD_SET(cn->fd, &wfds);
            maxfd = std::max(maxfd, cn->fd);
        }
        if (maxfd < 0) {
            WLOG(1, "no more sockets to select from.");
            break;
        }
        // A pending head is watched more closely than the idle wait.
        timeval tv{any_head_pending() ? 1 : 5, 0};
        int rv = select(maxfd + 1, &rfds, &wfds, nullptr, &tv);
        int err = errno;
        if (isService == 0) break;
        cur_time = time(nullptr);
        current_clock_ticks = mox_times();
        if (rv != 0) last_activity_ticks = current_clock_ticks.load();
        if (rv == 0) {
            WLOG(32, "select timeout!");
            if (any_head_pending() || any_reply_stalled()) cleanup_connections();
            continue;
        }
        if (rv < 0) {
            if (err == EINTR) {
                cleanup_logc_queue();
                continue;
            }
            if (err == EBADF) {
                WLOG(2, "refuse: == whoops!!! select(%d, ...) = -1", maxfd + 1);
                check_socket(&s);
                continue;
            }
            WLOG(1, "whoops!!!!!!!!!!! errno=%d", err);
            break;
        }
        accept_connection(&s, &rfds);
        for (connection* cn = connections; cn; cn = cn->next) {
            if (cn->state != HC_BUSY || cn->fd < 0) continue;
            if (FD_ISSET(cn->fd, &rfds))
                read_connection(cn);
            else if (FD_ISSET(cn->fd, &wfds))
                write_connection(cn);
        }
        cleanup_connections();
        cleanup_logc_queue();
    }
    if (g_stop_signal)
        WLOG(4, "ShutdownServer: isService = %d,Catch stopping signal %d", isService.load(),
             g_stop_signal.load());
    isService = 0;
    cancelAllClusterSearch();
    polling_join();
    wm_cltsvr_exit();
    realtime_stop();
    ServerClose(&s);
    delete_tmp_logc_directory();
    return 0;
}

}  // namespace

clock_t mox_times() {
    return xmllib_times(nullptr);
}

void web_log(LOGLIB_OBJ* handle, int level, int eventid, const char* file, int line,
             const char* func, const char* format, ...) {
    if (!handle) return;
    char buf[2048];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    if (std::strlen(buf) > 512) buf[511] = '\0';
    log_write(handle, level, eventid, file, line, func, "%s", buf);
}

int get_hostname(char* buf, int size) {
    if (gethostname(buf, size) != 0) return -1;
    buf[size - 1] = '\0';
    if (char* dot = std::strchr(buf, '.')) *dot = '\0';
    return static_cast<int>(std::strlen(buf));
}

int mkdir_path(const char* path) {
    if (!path || !*path) {
        WLOG(1, "mkdir failed: path is empty");
        return -1;
    }
    if (access(path, F_OK) == 0) return 0;
    std::string p = path;
    auto last = p.rfind('/');
    if (last == std::string::npos) return 0;
    p.resize(last + 1);
    if (p.size() >= 1024) return -1;
    for (size_t i = 1; i <= p.size(); ++i) {
        if (i < p.size() && p[i] != '/') continue;
        std::string part = p.substr(0, i);
        if (part.empty() || part.back() == '/') continue;
        if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
            WLOG(1, "mkdir(%s) failed", part.c_str());
            return -1;
        }
    }
    return 0;
}

const char* change_fake_ipv4(const char* text) {
    return std::strncmp(text, "::ffff:", 7) == 0 ? text + 7 : text;
}

int api_client_init(const char* type) {
    std::lock_guard lock(init_mutex);
    if (g_apicl_init_flg == 0 && apicl_init(type) != 0) {
        WLOG(1, "apicl_init failed.");
        return -1;
    }
    ++g_apicl_init_flg;
    return 0;
}

int api_client_term(const char* type) {
    std::lock_guard lock(init_mutex);
    if (g_apicl_init_flg > 0 && --g_apicl_init_flg == 0 && apicl_term(type) != 0) {
        WLOG(1, "apicl_term failed.");
        return -1;
    }
    return 0;
}

int vuvadi_shmcm_getratio(int* ratio, int* period) {
    std::lock_guard lock(init_mutex);
    *ratio = 1;
    if (shmcmflag == 0) {
        int rc = shmcm_attach();
        if (rc != 0) {
            WLOG(2, "shmcm_attach() failed. (ret=%d)", rc);
            return -1;
        }
        ++shmcmflag;
    }
    int rv = 0;
    int rc = shmcm_getratio(ratio, period);
    if (rc != 0) {
        WLOG(2, "shmcm_getratio() failed. (ret=%d)", rc);
        *ratio = 1;
        rv = -1;
    }
    if (*ratio <= 0) *ratio = 1;
    rc = shmcm_detach();
    if (rc != 0) {
        WLOG(2, "shmcm_detach() failed. (ret=%d)", rc);
        return -1;
    }
    --shmcmflag;
    return rv;
}

int webmc_main(int argc, char** argv) {
    static const option opts[] = {{"start", no_argument, nullptr, 1},
                                  {"restart", no_argument, nullptr, 2},
                                  {"stop", no_argument, nullptr, 3},
                                  {"info", no_argument, nullptr, 4},
                                  {nullptr, 0, nullptr, 0}};
    int option = 1;
    if (argc > 2) {
        option = 4;
    } else if (argc == 2) {
        int c = getopt_long_only(argc, argv, "", opts, nullptr);
        option = (c >= 1 && c <= 4) ? c : 1;
    }
    if (option == 4) {
        usage();
        return 0;
    }
    tckconf = 100;
    if (config() != 0) {
        std::printf("reviv: Config fail, exit abnormal.\n");
        return 1;
    }
    if (g_conf.pid_filename.empty()) {
        std::printf("reviv: PID file name have not been defined.\n");
        return 1;
    }
    pidReviv = get_running_cmd_pid(g_conf.pid_filename);
    if ((option == 2 || option == 3) && pidReviv > 0) {
        if (kill(pidReviv, SIGTERM) != 0)
            std::printf("reviv: Fail to kill PID process.\n");
        else
            std::printf("Reviv was stopped.\n");
    }
    if (option == 3) return 0;
    if (pidReviv > 0 && option != 2) {
        std::printf("%s: already running [pid %d].\n", argv[0], pidReviv);
        return 1;
    }
    if (log_init("vuvadi", &g_weblog, g_conf.log_level, g_conf.log_size, nullptr) != 0) {
        std::printf("Reviv: log initialization failed.\n");
        return 1;
    }
    if (g_conf.dummy == 1) WLOG(4, "Run with dummy config.");
    if (g_conf.vuvadi_use != 1) {
        WLOG(4, "zezerirido is set to can not be used.<use = %d>", g_conf.vuvadi_use);
        clean_exit(0);
    }
    g_alert_init_flag = alert_log_lib_init(g_weblog);
    if (chdir(g_conf.serverroot.c_str()) != 0)
        WLOG(2, "chdir(%s) failed", g_conf.serverroot.c_str());
    pidReviv = getpid();
    {
        mode_t old = umask(022);
        int fd = open(g_conf.pid_filename.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        umask(old);
        if (fd >= 0) {
            std::string text = std::to_string(getpid()) + "\n";
            if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
                WLOG(1, "write pid file error.<errno = %d>", errno);
            close(fd);
        }
    }
    isService = 1;
    for (int sig : {SIGUSR2, SIGTERM, SIGINT, SIGUSR1}) set_signal(sig, ShutdownServer);
    set_signal(SIGPIPE, SIG_IGN);
    set_signal(SIGALRM, SIG_IGN);
    cur_time = time(nullptr);
    current_clock_ticks = mox_times();
    if (g_conf.core_limit == 1) {
        rlimit rl{RLIM_INFINITY, RLIM_INFINITY};
        if (setrlimit(RLIMIT_CORE, &rl) != 0) WLOG(1, "setrlimit failed. (errno=%d)", errno);
    }
    init_current_edition();
    WLOG(4, "The current edition is %.10s", g_conf.edition.c_str());
    trust_settings();
    log_trust_at_start();
    pid_t parent = getppid();
    if (kill(parent, SIGUSR1) != 0) {
        int e = errno;
        WLOG(1, "Send signal SIGUSR1 error:%d", e);
        std::printf("Send signal SIGUSR1 error:%d", e);
        clean_exit(1);
    }
    // No task survives a restart: its thread and records are gone.
    remove_tmp_vuvadi_directory();
    clean_exit(HttpMain() < 0 ? 1 : 0);
}
