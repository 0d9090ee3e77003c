// The mirror pid file, which keeps the agent and the two commands that bring the mirror
// stack up themselves from running at once, and the library's small logging services.
//
// Whether the holder still runs is looked up on a thread of its own that the caller gives
// up on after the process time-out: reading another process's /proc entry can block. The
// thread owns everything it touches, so a late one writes nothing the caller has freed.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "admn_log.h"
#include "cs_worker.h"
#include "mdadmn.h"
#include "moxlog_event.h"

namespace {

// The one agent status from shared memory that DmIsProcessRun accepts as up and running.
constexpr int kAgentRunning = 2;
// In seconds. JupIsProcessRun falls back on it when no time-out can be read, or when the one read
// is zero or negative.
constexpr int kDefaultProcTimeout = 30;

// Empty when the install path cannot be had, and the callers then return FALSE. An install path of
// /opt/x gives /opt/x/tmp/mirror.pid. The string from TarvosGetMOXInstallPath belongs to this
// function and is freed once copied.
std::optional<std::string> pid_file() {
    char* inst = nullptr;
    int code = 0;
    if (!TarvosGetMOXInstallPath(&inst, &code) || inst == nullptr) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "Get Mirror PID File Error");
        return std::nullopt;
    }
    std::string path = inst;
    std::free(inst);
    ADMN_LOG(MOXLOG_LEVEL_TRACE, "product  install path: %s", path.c_str());
    return path + "/tmp/mirror.pid";
}

// Guards against a reused pid: the live process must carry a name that belongs to the type
// recorded in the file. Each command has two accepted names, the agent one, and an unknown type
// fits nothing.
bool holder_name_fits(int type, const std::string& name) {
    switch (type) {
        case MDADMN_MODULE_AGENT:
            return name == "moxmdagent";
        case MDADMN_MODULE_INIT:
            return name == "moxmdinit" || name == "moxhdinit";
        case MDADMN_MODULE_CHNG:
            return name == "moxmdchng" || name == "moxhdchng";
        default:
            return false;
    }
}

struct Holder {
    int pid = -1;
    int type = -1;
};

// The pid file's holder when it is a live process of the recorded kind.
std::optional<Holder> live_holder(const std::string& file) {
    std::ifstream in(file);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream words(text);
    Holder h;
    // The type comes before the pid, as DmWritePid writes them. Pids of 1 and below are turned
    // down because kill() reads 0 and negative numbers as groups of processes. A process that
    // finds its own pid does not count as another holder.
    if (!(words >> h.type >> h.pid) || h.pid <= 1 || h.pid == getpid()) return std::nullopt;
    // Signal 0 sends nothing and only tests for existence. EPERM still means that the process is
    // there, so ESRCH alone counts as gone.
    if (kill(h.pid, 0) != 0 && errno == ESRCH) return std::nullopt;
    std::ifstream cmdline("/proc/" + std::to_string(h.pid) + "/cmdline");
    std::string first;
    // NUL bytes separate the arguments in cmdline, so this reads argv[0] alone. If it cannot be
    // read, the name stays empty and fits no type.
    std::getline(cmdline, first, '\0');
    const size_t slash = first.rfind('/');
    const std::string name = slash == std::string::npos ? first : first.substr(slash + 1);
    if (!holder_name_fits(h.type, name)) return std::nullopt;
    return h;
}

}  // namespace

extern "C" {

// On TRUE the caller owns the copy and releases it with free().
BOOL JupGetMirrorPidFile(char** path) {
    if (path == nullptr) return FALSE;
    const std::optional<std::string> p = pid_file();
    *path = p ? strdup(p->c_str()) : nullptr;
    return *path != nullptr ? TRUE : FALSE;
}

// Replaces whatever the file held. Whether another holder is alive is not looked at here; that is
// the job of JupIsProcessRun.
BOOL DmWritePid(int moduleType) {
    const std::optional<std::string> file = pid_file();
    if (!file) return FALSE;
    FILE* f = std::fopen(file->c_str(), "w");
    if (f == nullptr) return FALSE;
    const bool written = std::fprintf(f, "%d %d\n", moduleType, getpid()) > 0;
    // fclose stands first so that the file is closed even after a failed write. It also flushes
    // the buffer, so a full disk may show only here.
    const bool ok = std::fclose(f) == 0 && written;
    ADMN_LOG(MOXLOG_LEVEL_INFO, "Moudle Type: %d, pid: %d", moduleType, getpid());
    return ok ? TRUE : FALSE;
}

// A file that is already gone gives FALSE too, because remove then fails with ENOENT.
BOOL DmDeletePid(void) {
    const std::optional<std::string> file = pid_file();
    if (!file) return FALSE;
    if (std::remove(file->c_str()) != 0) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "delete Mirror PID File error, errno <%d>, msg <%s>", errno,
                 strerror(errno));
        return FALSE;
    }
    return TRUE;
}

// FALSE covers a missing file, a dead or foreign process, the caller's own pid and a look-up that
// timed out. In all these cases the outputs stay at -1.
BOOL JupIsProcessRun(int* pid, int* moduleType) {
    if (pid != nullptr) *pid = -1;
    if (moduleType != nullptr) *moduleType = -1;
    const std::optional<std::string> file = pid_file();
    if (!file) return FALSE;
    int timeout = kDefaultProcTimeout, code = 0;
    if (!TarvosGetProcTimeout(&timeout, &code) || timeout <= 0) {
        ADMN_LOG(MOXLOG_LEVEL_WARNING, "TarvosGetProcTimeout(%x).error, set to default %d.", code,
                 kDefaultProcTimeout);
        timeout = kDefaultProcTimeout;
    }
    // The result is the thread's own, so one left behind by the time-out writes nothing the
    // caller has given up.
    auto holder = std::make_shared<std::optional<Holder>>();
    int error = 0;
    // The file name is captured by value as well, since `file` ends with this call. `*holder` may
    // be read only after `done`; in the other cases the thread may still be writing it.
    switch (cs::run_with_deadline([holder, f = *file] { *holder = live_holder(f); },
                                  std::chrono::seconds(timeout), &error)) {
        case cs::DeadlineEnd::done:
            break;
        case cs::DeadlineEnd::timed_out:
            ADMN_LOG(MOXLOG_LEVEL_ERROR, "is_process_run_thread timeout");
            return FALSE;
        case cs::DeadlineEnd::no_thread:
            ADMN_LOG(MOXLOG_LEVEL_ERROR, "create thread error: %d", error);
            return FALSE;
    }
    if (!*holder) {
        ADMN_LOG(MOXLOG_LEVEL_TRACE, "is_process_run_thread error(%x)", 0x200001);
        return FALSE;
    }
    if (pid != nullptr) *pid = (*holder)->pid;
    if (moduleType != nullptr) *moduleType = (*holder)->type;
    return TRUE;
}

// Adds the agent's own status to JupIsProcessRun. When the agent lives but is not in status 2, the
// result is FALSE although pid and type are already filled in, so a caller can tell this from no
// holder at all.
BOOL DmIsProcessRun(int* pid, int* moduleType) {
    int type = -1;
    if (!JupIsProcessRun(pid, &type)) {
        if (moduleType != nullptr) *moduleType = type;
        return FALSE;
    }
    if (moduleType != nullptr) *moduleType = type;
    // For the two commands a live process is enough.
    if (type != MDADMN_MODULE_AGENT) return TRUE;
    int status = 0, code = 0;
    if (!TarvosGetShmAgentStatus(&status, &code)) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "TarvosGetShmAgentStatus.errno(0x%0x)", code);
        return FALSE;
    }
    if (status != kAgentRunning) {
        ADMN_LOG(MOXLOG_LEVEL_INFO, "The agent status is :%d", status);
        return FALSE;
    }
    return TRUE;
}

BOOL JupGetAgentStatus(int* status, int* lpErrCode) {
    int code = 0;
    if (status == nullptr || !TarvosGetShmAgentStatus(status, &code)) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "TarvosGetShmAgentStatus. error<0x%x>", code);
        if (lpErrCode != nullptr) *lpErrCode = MDADMN_ERR_AGENT_STATUS;
        return FALSE;
    }
    if (lpErrCode != nullptr) *lpErrCode = MDADMN_OK;
    return TRUE;
}

// The event carries the position of this function, not that of the caller.
void DmAlertOutput(int eventId, const char* text) {
    moxlog::event(mdadmn::g_log, eventId, __FILE__, __LINE__, __func__, text ? text : "");
}

// The text goes through "%s", so percent signs in it are printed and not taken as a format.
void JupMonitorLogWirte(const char* text) {
    ADMN_LOG(MOXLOG_LEVEL_INFO, "%s", text ? text : "");
}

// `count` leaves out the program name: with 2, argv[1] and argv[2] are logged and 3 is returned.
// An argument of 40 characters is cut to its first 32 and marked with dots.
int JupArgLogWirte(char* const* argv, int count) {
    for (int i = 1; argv != nullptr && i <= count; ++i) {
        const char* a = argv[i] ? argv[i] : "";
        if (std::strlen(a) > 32) {
            ADMN_LOG(MOXLOG_LEVEL_INFO, "arg%.1d : <%.32s ...>", i, a);
        } else {
            ADMN_LOG(MOXLOG_LEVEL_INFO, "arg%.1d : <%.32s>", i, a);
        }
    }
    return count + 1;
}

}  // extern "C"
