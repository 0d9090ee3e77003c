// Which command this is, from its program name, and the process-wide state every mirror
// command shares.
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "mdcmdcommon.h"

int g_rscType = MDCMD_TYPE_UNKNOWN;
int g_abnormal_action = 0;

namespace {

// The performance collector has no hybrid name.
constexpr std::string_view kMirrorNames[] = {"moxmd",   "moxmdchng", "moxmdinit", "moxmdctrl",
                                             "moxmdnw", "moxmdstat", "moxmdw",    "moxmdperf"};
constexpr std::string_view kHybridNames[] = {"moxhd",   "moxhdchng", "moxhdinit", "moxhdctrl",
                                             "moxhdnw", "moxhdstat", "moxhdw"};

}  // namespace

int CheckCmdType(const char* path) {
    if (path == nullptr) return MDCMD_TYPE_UNKNOWN;
    std::string_view name(path);
    const size_t slash = name.rfind('/');
    if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
    for (std::string_view n : kMirrorNames)
        if (name == n) return MDCMD_TYPE_MD;
    for (std::string_view n : kHybridNames)
        if (name == n) return MDCMD_TYPE_HD;
    return MDCMD_TYPE_UNKNOWN;
}

int isRoot(void) {
    return getuid() == 0 ? 1 : 0;
}

void setcore(void) {
    char* path = nullptr;
    int core = 0;
    int code = 0;
    if (TarvosGetMOXCoreConf(&path, &core, &code) && path != nullptr) {
        const std::string bin = std::string(path) + "/bin";
        // Core files land in the working directory; a missing bin only loses that.
        (void)!chdir(bin.c_str());
        if (core == 1) {
            const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
            setrlimit(RLIMIT_CORE, &unlimited);
        }
    }
    std::free(path);
}

int SetInitStatus(PG_AGENT_PID_STATUS* status, int pid, int agentStatus) {
    if (status != nullptr) {
        status->agent_pid = pid;
        status->agent_status = agentStatus;
    }
    return 1;
}
