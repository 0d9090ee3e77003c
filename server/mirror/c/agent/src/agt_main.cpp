// moxmdagent: the mirror agent daemon. It claims the mirror pid file, brings the mirror
// stack up (segments, semaphores, driver, cluster-partition start state), opens its
// listener, tells the daemon keeper it is up, serves the agent protocol with its two
// watchers beside it until SIGUSR1, and then ends every other agent process and unloads
// the stack.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agt_conn.h"
#include "agt_hold.h"
#include "agt_listen.h"
#include "agt_watch.h"
#include "cs_run.h"
#include "ic_api.h"
#include "mdadmn.h"
#include "moxlog_event.h"
#include "moxxml_session.h"

namespace {

constexpr int kEventStarted = 1;
constexpr int kEventStartFailed = 2;
constexpr int kEventStopped = 3;
constexpr int kEventUnloadFailed = 4;
constexpr int kEventMirrorUnusable = 5;
constexpr int kAgentStopping = 0;
constexpr int kAgentRunning = 2;
constexpr int kFailed = 255;
constexpr const char* kInternalError = "Internal error.";

volatile sig_atomic_t g_agent_serviceid = 0;

void on_stop(int) {
    g_agent_serviceid = 0;
}

void event(int id) {
    moxlog::event(agt::g_log, id, __FILE__, __LINE__, __func__);
}
void event(int id, const char* text) {
    moxlog::event(agt::g_log, id, __FILE__, __LINE__, __func__, text);
}

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};

bool open_log() {
    uint32_t size = 0;
    int code = 0;
    if (!TarvosGetLogConf(MDFUNC_MODULE_MDAGENT, nullptr, &size, &code) &&
        code != MDFUNC_ERR_SIZE) {
        std::fprintf(stderr, "get agent log conf error\n");
        return false;
    }
    if (size == 0) {
        std::fprintf(stderr, "Interior error!\n");
        return false;
    }
    std::vector<unsigned char> buffer(size, 0);
    auto* conf = reinterpret_cast<LPPG_LOG_CONF>(buffer.data());
    char* type = nullptr;
    if (!TarvosGetLogConf(MDFUNC_MODULE_MDAGENT, conf, &size, &code) ||
        !TarvosGetModuleType(MDFUNC_MODULE_MDAGENT, &type, &code)) {
        std::fprintf(stderr, "Get mirror agent log configuration info failed!\n");
        return false;
    }
    std::unique_ptr<char, FreeDeleter> owned(type);
    if (log_init(type, &agt::g_log, conf->level, conf->size, nullptr) != 0) {
        std::fprintf(stderr, "log init failed!\n");
        return false;
    }
    AGT_LOG(MOXLOG_LEVEL_INFO, " - ***** Logging Start () ***** -VER<%s> Date<%s> Time<%s>", "1.0",
            __DATE__, __TIME__);
    return true;
}

// Another holder of the pid file: its refusal, printed and given as the event's reason.
bool refuse_second_instance() {
    int pid = -1, type = -1;
    if (!JupIsProcessRun(&pid, &type)) return false;
    const char* printed = "Failed to start agent!\n";
    const char* reason = kInternalError;
    switch (type) {
        case MDADMN_MODULE_AGENT:
            printed = "Agent is running, can not start another agent daemon!\n";
            reason = "Agent is running.";
            break;
        case MDADMN_MODULE_INIT:
            printed = "Command moxmdinit running, can not start agent!\n ";
            reason = "Command moxmdinit is running.";
            break;
        case MDADMN_MODULE_CHNG:
            printed = "The moxmdchng command is running. Execute after it is completed.\n";
            reason = "Command moxmdchng is running.";
            break;
        default:
            break;
    }
    std::fputs(printed, stdout);
    std::fflush(stdout);
    if (type >= MDADMN_MODULE_AGENT && type <= MDADMN_MODULE_CHNG)
        AGT_LOG(MOXLOG_LEVEL_ERROR, "process id is : %d, %s", pid, reason);
    event(kEventStartFailed, reason);
    return true;
}

// Event 5 for every mirror of this server that cannot be used (its CP or DP is in error).
void check_local_mirrors() {
    for (const int type : {MD_TYPE, HD_TYPE}) {
        PG_ALIAS_INFO aliases{};
        int code = 0;
        if (!TarvosGetShmALLNmpAliasFromType(type, &aliases, &code)) return;
        const int count = std::min<int>(aliases.nmp_count, MDFUNC_SHM_MAX_NMP);
        for (int i = 0; i < count; ++i) {
            const PG_SINGLE_ALIAS_INFO& a = aliases.pg_single_alias[i];
            char alias[sizeof a.mdalias + 1] = {};
            std::memcpy(alias, a.mdalias, sizeof a.mdalias);
            if (a.local_defined != 1) continue;
            int ok = 0;
            if (!TarvosGetShmTraceNmpOkStatusByAlias(alias, &ok, &code)) return;
            if (ok != 1) event(kEventMirrorUnusable, alias);
        }
    }
}

// A clean stop: the peers running this server's mirrors go on without it (agt_hold.h).
void leave_mirrors_behind() {
    char host[256] = {};
    int code = 0;
    if (!JupGetHostName(host, &code)) return;
    if (ic_api_init() != 0) return;
    agt::leave_behind(host);
    ic_api_term();
}

// The agent processes other than this one (watchers, serving processes); programs that
// merely name the agent are not ours and are left out.
std::vector<pid_t> other_agent_processes() {
    char self[4096] = {};
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return {};
    const auto pids = cs::pids_running(std::string_view(self, static_cast<size_t>(n)));
    return pids ? *pids : std::vector<pid_t>{};
}

// At the stop the other agent processes end on SIGTERM, and the stack goes down only once
// they are gone or the wait is over: serving processes close their connections first, and
// the watcher of held writes keeps the mirrors' nodes open, which an unload of the driver
// would fail on.
constexpr auto kOthersEndWait = std::chrono::seconds(10);

void end_other_agent_processes() {
    const auto pids = other_agent_processes();
    for (const pid_t pid : pids) kill(pid, SIGTERM);
    AGT_LOG(MOXLOG_LEVEL_INFO, "%zu agent processes signalled", pids.size());
    const auto deadline = std::chrono::steady_clock::now() + kOthersEndWait;
    std::vector<pid_t> left = other_agent_processes();
    while (!left.empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        left = other_agent_processes();
    }
    if (!left.empty())
        AGT_LOG(MOXLOG_LEVEL_WARNING, "%zu agent processes still running, first pid<%d>",
                left.size(), static_cast<int>(left.front()));
}

// With no agent holding the pid file, agent processes still running belong to an agent
// that ended without its stop (killed by its keeper when it was found stopped, say): they
// go before this one starts, so that one agent runs per server. They may be stopped
// themselves, where SIGTERM would wait: SIGKILL.
void end_leftover_agent_processes() {
    const auto pids = other_agent_processes();
    if (pids.empty()) return;
    for (const pid_t pid : pids) kill(pid, SIGKILL);
    AGT_LOG(MOXLOG_LEVEL_WARNING, "%zu processes of an earlier agent ended", pids.size());
}

// What a failed stack start prints and gives as the event's reason.
struct StartText {
    int code;
    const char* printed;
    const char* reason;
};
constexpr StartText kStartTexts[] = {
    {0x24000E, "IP address in config file is wrong\n", "IP address in the config file is invalid."},
    {0x240011, "Cluster Partition or Data Partition in config file is wrong\n",
     "Cluster Partition or Data Partition not exist."},
    {0x24000F, "Server name in config file is wrong\n",
     "Server name in the config file is invalid."},
    {0x240001, "There is an error in configuration file!\n", "Error of configuration file."},
    {0x240010, "There may be no Mirror Disk on cluster or it's count error.\n",
     "There may be no Mirror Disk on cluster or error nmp count."},
    {0x240002, "Insmod mirkern driver errror.\n", "Insmod mirkern driver error."},
    {0x270075, "There is an error when init disk heartbeat.", "Init disk heartbeat failed."},
    {0x270081, "There is an error when the server gets current priority.",
     "The server could not get current right."},
};

const char* start_failure(int code) {
    for (const StartText& t : kStartTexts) {
        if (t.code != code) continue;
        std::fputs(t.printed, stdout);
        std::fflush(stdout);
        return t.reason;
    }
    return kInternalError;
}

// The cluster key file, and the nonces the connections' processes share: a request of
// another server proves root with it.
void read_cluster_key(agt::ServeSettings& settings) {
    moxxml::Session cfg("mdagent");
    std::string why = "the configuration cannot be loaded";
    if (cfg.load_config() == 0) {
        settings.key = cs::configured_key_file(&why);
        if (settings.key == nullptr) return;
    } else {
        settings.key = std::make_shared<cs::KeyFile>(std::string());
    }
    if (settings.key->path().empty() || !settings.key->key(&why))
        AGT_LOG(MOXLOG_LEVEL_ERROR,
                "cluster key file(%s) %s: requests of other servers are refused.",
                settings.key->path().c_str(), why.c_str());
    static const std::unique_ptr<cs::ProofChecker> checker =
        cs::ProofChecker::kept_in(cs::proof_table_path("mdagent"));
    if (!checker)
        AGT_LOG(MOXLOG_LEVEL_ERROR, "no table of nonces: requests of other servers are refused.");
    settings.checker = checker.get();
}

struct Started {
    cs::UniqueFd listener;
    agt::ClientList allowed;
    agt::ServeSettings settings;
};

}  // namespace

int main(int argc, char** argv) {
    (void)argv;
    JupSetLang();
    if (argc > 1) {
        std::printf("Agent should run without any parameter!\n");
        return kFailed;
    }
    if (!open_log()) return kFailed;
    int code = 0;
    if (!DmStart(MDFUNC_MODULE_MDADMN, &code)) {
        AGT_LOG(MOXLOG_LEVEL_ERROR, "call DmStart() false.");
        event(kEventStartFailed, kInternalError);
        return kFailed;
    }
    // Start-up talks to the peer agents through the connector; the connection processes
    // open their own.
    if (int rc = ic_api_init(); rc != 0) {
        AGT_LOG(MOXLOG_LEVEL_ERROR, "call ic_api_init false. ret=<%0x>", rc);
        event(kEventStartFailed, kInternalError);
        DmStop(&code);
        log_term(agt::g_log);
        return kFailed;
    }
    bool connector_open = true;
    auto close_connector = [&] {
        if (connector_open) ic_api_term();
        connector_open = false;
    };
    // reason: the start failure's event text; null when it was written already.
    auto fail = [&](const char* reason, bool pid_written) {
        if (reason != nullptr) event(kEventStartFailed, reason);
        close_connector();
        if (pid_written) DmDeletePid();
        DmStop(&code);
        log_term(agt::g_log);
        return kFailed;
    };
    if (refuse_second_instance()) return fail(nullptr, false);
    end_leftover_agent_processes();
    AGT_LOG(MOXLOG_LEVEL_INFO, "Begin to start Agent.");
    if (!DmWritePid(MDADMN_MODULE_AGENT)) {
        AGT_LOG(MOXLOG_LEVEL_ERROR, "Fail to set process pid file");
        return fail(kInternalError, false);
    }

    if (!JupStart(MDADMN_STACK_AGENT, &code)) {
        AGT_LOG(MOXLOG_LEVEL_ERROR, "JupStart() false, errorno(%x)", code);
        return fail(start_failure(code), true);
    }
    if (code == MDADMN_NO_LOCAL_NMP)
        AGT_LOG(MOXLOG_LEVEL_INFO, "no nmp on localhost, driver resource not load!");
    AGT_LOG(MOXLOG_LEVEL_INFO, "Mirror resource loading finished.");
    // From here a failed start takes the stack down again.
    bool stack_up = true;
    auto fail_loaded = [&](const char* reason) {
        AGT_LOG(MOXLOG_LEVEL_ERROR, "exit main");
        int stop_code = 0;
        if (stack_up && !JupTerminate(MDADMN_STACK_AGENT, &stop_code))
            AGT_LOG(MOXLOG_LEVEL_ERROR, "call JupTerminate failed, errorno:%x", stop_code);
        stack_up = false;
        return fail(reason, true);
    };
    if (!JupCpDataInitial(&code)) {
        AGT_LOG(MOXLOG_LEVEL_ERROR, "JupCpDataInitial() false, errorno:%x", code);
        return fail_loaded(kInternalError);
    }
    AGT_LOG(MOXLOG_LEVEL_INFO, "CP data initialize success.");
    // No data partition is writable until its mirror is activated here.
    if (!JupRosetAllDp(1, &code))
        AGT_LOG(MOXLOG_LEVEL_ERROR, "JupRosetAllDp() false,ignore, errorno:%x", code);
    AGT_LOG(MOXLOG_LEVEL_INFO, "DP roset finish.");

    PG_AGENT_CONF conf{};
    if (!TarvosGetAgentConf(&conf, &code))
        AGT_LOG(MOXLOG_LEVEL_ERROR, "Get agent server conf failed, errorno:%x", code);
    const int server_timeout = conf.serverTimeout > 0 ? conf.serverTimeout : 5;
    const int req_deal_time = conf.reqDealTime > 0 ? conf.reqDealTime : 20;
    const int ratio_interval = conf.ratioInterval > 0 ? conf.ratioInterval : 5;
    AGT_LOG(MOXLOG_LEVEL_INFO, "Agent server time out <%d>,  request deal time interval<%d>",
            server_timeout, req_deal_time);
    close_connector();

    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sa.sa_handler = on_stop;
    sigaction(SIGUSR1, &sa, nullptr);

    Started s;
    int port = 0;
    LPAGENT_ENABLE_IP_LIST list = nullptr;
    if (!JupGetAgtPort(&port, &list, &code)) {
        AGT_LOG(MOXLOG_LEVEL_ERROR, "JupGetAgtPort failed, errorcode:0x%x", code);
    } else {
        s.allowed = agt::client_list(list);
        std::free(list);
        s.listener = agt::open_listener(agt::agent_port(port));
    }
    if (!s.listener) {
        std::printf("Initialize socket server failed.\n");
        return fail_loaded("Initialize socket server failed.");
    }
    AGT_LOG(MOXLOG_LEVEL_INFO, "Server initialize success.");
    if (!TarvosSetShmAgentStatus(kAgentRunning, &code)) {
        AGT_LOG(MOXLOG_LEVEL_ERROR, "TarvosSetShmAgentStatus(%d)", kAgentRunning);
        return fail_loaded(kInternalError);
    }
    if (kill(getppid(), SIGUSR1) != 0) {
        AGT_LOG(MOXLOG_LEVEL_ERROR, "kill(parent, SIGUSR1) failed, errno<%d>", errno);
        s.listener.reset();
        return fail_loaded(kInternalError);
    }
    check_local_mirrors();
    agt::clear_peer_left_marks();
    event(kEventStarted);
    AGT_LOG(MOXLOG_LEVEL_INFO, "Agent start success. Parent PID<%d>", getppid());

    read_cluster_key(s.settings);
    s.settings.server_timeout_s = server_timeout;
    s.settings.req_deal_time_s = req_deal_time;
    g_agent_serviceid = 1;
    agt::start_watchers(s.listener.get(), ratio_interval);
    agt::serve_loop(s.listener.get(), s.allowed, s.settings, g_agent_serviceid);

    AGT_LOG(MOXLOG_LEVEL_INFO, "Begin to stop Agent.");
    end_other_agent_processes();
    leave_mirrors_behind();
    AGT_LOG(MOXLOG_LEVEL_INFO, "Agent service will be terminated.");
    int ret = 0;
    if (!TarvosSetShmAgentStatus(kAgentStopping, &code)) {
        AGT_LOG(MOXLOG_LEVEL_ERROR, "TarvosSetShmAgentStatus(%d)", kAgentStopping);
        event(kEventStartFailed, kInternalError);
        ret = kFailed;
        if (!JupTerminate(MDADMN_STACK_AGENT, &code))
            AGT_LOG(MOXLOG_LEVEL_ERROR, "call JupTerminate failed, errorno:%x", code);
    } else if (!JupTerminate(MDADMN_STACK_AGENT, &code)) {
        AGT_LOG(MOXLOG_LEVEL_ERROR, "call JupTerminate failed. errno <%0x>", code);
        event(kEventUnloadFailed);
        ret = kFailed;
    } else {
        AGT_LOG(MOXLOG_LEVEL_INFO, "Agent stop success.");
        event(kEventStopped);
    }
    s.listener.reset();
    if (!DmDeletePid()) AGT_LOG(MOXLOG_LEVEL_ERROR, "call DmDeletePid failed");
    if (!DmStop(&code)) AGT_LOG(MOXLOG_LEVEL_ERROR, "call DmStop failed");
    AGT_LOG(MOXLOG_LEVEL_INFO, "Agent exit with ret <%d>", ret);
    log_term(agt::g_log);
    return ret;
}
