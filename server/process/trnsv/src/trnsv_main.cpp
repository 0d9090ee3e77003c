// moxtrnsv: the transaction server daemon, started and kept by its daemon keeper. Start-up
// (root, settings, single instance, work directory, registries, listening socket, readiness
// to the keeper), the accept loop until SIGUSR1, then the termination sequence: the steps
// registered with cs::at_finish as each part was acquired, newest first.
#include <fcntl.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "apicl.h"
#include "cs.h"
#include "cs_child.h"
#include "cs_daemon.h"
#include "cs_run.h"
#include "cs_text.h"
#include "trnsv.h"
#include "trnsv_cialert.h"

int gtrnsvclktk = 100;

namespace {

constexpr const char* kName = "trnsv";

void on_stop(int) {
    gtrnsvstop = true;
}

// Set once the accept loop runs: only a run that served ends with the closing lines.
bool gaccepting = false;

[[noreturn]] void fail(const char* text, int ret) {
    std::fprintf(stderr, "%s : %s (ret=%d)\n", kName, text, ret);
    cs::finish(1);
}

void close_log() {
    if (gtrnsvloghdl == nullptr) return;
    log_term(gtrnsvloghdl);
    gtrnsvloghdl = nullptr;
}

// 2 when another process runs the program at path, 16 when /proc cannot be read.
int trnsv_chk_previnst(const std::string& path) {
    auto others = cs::pids_running(path);
    if (!others) return TRNSV_SYSTEM;
    if (others->empty()) return 0;
    TRNSVLOG(4, "instance find!!! (linkpath=%s)", path.c_str());
    return 2;
}

// Lines of "uname -a" in the log, with "%" made harmless.
void trnsv_arch_log() {
    std::string out;
    int status = 0;
    if (!trnsv_run_output({"/bin/uname", "-a"}, false, 10, &out, &status)) {
        TRNSVLOG(2, "uname -a could not be run.");
        return;
    }
    size_t pos = 0;
    while (pos < out.size()) {
        size_t nl = out.find('\n', pos);
        std::string line = out.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        for (size_t i = 0; i + 1 < line.size(); ++i)
            if (line[i] == '%') line[i] = '#';
        TRNSVLOG(4, "%s", line.c_str());
        if (nl == std::string::npos) break;
        pos = nl + 1;
    }
}

bool create_registries() {
    const std::shared_ptr<const TRNSV_SETTINGS> settings = trnsv_settings();
    for (const auto& c : settings->pol.cmdinfo) {
        if (c.exclusive != 0 && trnsv_ref_execmutex_addtail(c.id) != 0) return false;
    }
    if (trnsv_ref_execmutex_addtail("dpush") != 0) return false;
    for (const auto& s : settings->pol.scrinfo) {
        if (s.exclusive[0] != 0 && trnsv_ref_c_scrmutex_addtail(s.id) != 0) return false;
        if (s.exclusive[1] != 0 && trnsv_ref_d_scrmutex_addtail(s.id) != 0) return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (int rc = log_init(kName, &gtrnsvloghdl, 0, 5000000, nullptr); rc != 0)
        fail("Failed to log initialization.", rc);
    cs::at_finish([](int&) { close_log(); });
    cs::at_finish([](int&) {
        if (!gaccepting) return;
        // A notice's time-information delivery runs on a library worker that must not
        // outlive the process.
        if (int rc = apicl_wait_async(10); rc != 0)
            TRNSVLOG(1, "apicl_wait_async() failed. (ret=%#x)", static_cast<unsigned>(rc));
        TRNSVLOG(4, "Terminate Transaction Server.");
    });
    TRNSVLOG(4, "Start Transaction Server.");
    const char* malloc_check = std::getenv("MALLOC_CHECK_");
    if (malloc_check != nullptr)
        TRNSVLOG(4, "env : MALLOC_CHECK_=%s", malloc_check);
    else
        TRNSVLOG(4, "env : MALLOC_CHECK_=NULL");
    const char* path_env = std::getenv("PATH");
    TRNSVLOG(4, "env : PATH=%s", path_env != nullptr ? path_env : "");
    if (!cs::running_as_root()) {
        std::fprintf(stderr, "%s : permission denied. (uid=%d)\n", kName,
                     static_cast<int>(getuid()));
        cs::finish(1);
    }
    bool debug = false;
    for (int i = 1; i < argc; ++i)
        if (strcasecmp(argv[i], "--GDB") == 0) debug = true;

    long ticks = cs::tick_rate();
    gtrnsvclktk = ticks > 0 ? static_cast<int>(ticks) : 100;
    if (int rc = trnsv_get_config(); rc != 0) {
        TRNSVLOG(1, "trnsv_get_config() failed. (ret=%d)", rc);
        fail("invalid config.", rc);
    }
    if (int rc = trnsv_cialert_getconf(); rc != 0) {
        TRNSVLOG(1, "trnsv_cialert_getconf() failed. (ret=%d)", rc);
        fail("invalid config.", rc);
    }
    close_log();
    const std::shared_ptr<const TRNSV_SETTINGS> settings = trnsv_settings();
    if (int rc =
            log_init(kName, &gtrnsvloghdl, settings->pol.loglevel, settings->pol.logsize, nullptr);
        rc != 0)
        fail("Failed to log initialization.", rc);

    const std::string self = std::string(settings->allpol.instpath) + settings->pol.path;
    if (int rc = trnsv_chk_previnst(self); rc != 0) {
        TRNSVLOG(1, "process has already started. (ret=%d)", rc);
        if (rc == 2) fail("Process has already started.", rc);
        fail("failed to check the process.", rc);
    }
    std::string work = std::string(settings->allpol.instpath) + "work/" + settings->pol.type;
    if (cs_rmdir(work.c_str(), gtrnsvloghdl) != 0)
        TRNSVLOG(2, "cs_rmdir() failed. (path=%s)", work.c_str());

    const pid_t parent = getppid();
    if (cs_gethostname(gtrnsvrscctrl.hostname, sizeof gtrnsvrscctrl.hostname, 1, gtrnsvloghdl) !=
        0) {
        TRNSVLOG(1, "gethostname() failed. (errno=%d)", errno);
        fail("failed to get the host name.", TRNSV_SYSTEM);
    }
    if (!create_registries()) {
        TRNSVLOG(1, "trnsv_ref_execmutex_addtail() failed. (ret=%d)", TRNSV_NOMEM);
        fail("failed to create the registries.", TRNSV_NOMEM);
    }
    const int apicl_rc = apicl_init(kName);
    const bool apicl = apicl_rc == 0;
    if (apicl)
        cs::at_finish([](int&) { apicl_term(kName); });
    else
        TRNSVLOG(1, "apicl_init() failed. (ret=%d)", apicl_rc);

    struct sigaction sa {};
    sa.sa_handler = on_stop;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no restart: the accept loop's wait ends at the signal
    sigaction(SIGUSR1, &sa, nullptr);

    int sock = -1;
    if (int rc = trnsv_create_socket(settings->conf.port, &sock); rc != 0) {
        TRNSVLOG(1, "trnsv_create_socket() failed. (ret=%d)", rc);
        fail("failed to create the socket.", rc);
    }
    trnsv_arch_log();
    trnsv_erract_start(apicl);
    cs::at_finish([](int&) { trnsv_erract_stop(); });
    trnsv_cialert_start();
    cs::at_finish([](int&) { trnsv_cialert_stop(); });
    cs::at_finish([sock](int& code) {
        shutdown(sock, SHUT_RDWR);
        close(sock);
        if (!trnsv_stop_connections()) {
            // A worker still runs: the log, the registries and the library it uses are
            // left to the process exit, which must not run destructors under it.
            std::_Exit(code);
        }
    });
    if (!debug && parent > 0) {
        kill(parent, SIGUSR1);
        TRNSVLOG(4, "initialization was completed. (ppid=%d)", static_cast<int>(parent));
    }
    TRNSVLOG(4, "accept client was started. (sock=%d)", sock);
    gaccepting = true;
    cs::release_start_up_pages();
    const int exitcode = trnsv_accept_loop(sock);
    TRNSVLOG(4, "start term processing.");
    cs::finish(exitcode);
}
