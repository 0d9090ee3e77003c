// moxmd (and moxhd, the same program under the hybrid-disk name): the resource agent that
// the group manager runs to bring a mirror disk online here ("--active") or to take it
// offline ("--deactive"). It checks that the mirror stack is ready, lets the library do
// the work, and turns the result into its exit status; a failure also leaves a message of
// at most 128 bytes for the resource in the resource monitor's shared memory.
#include <signal.h>

#include <array>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "ic_api.h"
#include "mdadmn.h"
#include "mdcmdcommon.h"

namespace {

constexpr int kModuleMd = 5;
constexpr int kModuleHd = 12;

// Exit statuses of the checks.
constexpr int kExitOk = 0;
constexpr int kExitNoAgent = 1;
constexpr int kExitUsage = 2;
constexpr int kExitConfig = 4;
constexpr int kExitNotRoot = 6;
constexpr int kExitNoMessage = 7;
constexpr int kExitNoDriver = 9;
constexpr int kExitNotCurrent = 12;
constexpr int kExitNotInOrder = 16;
constexpr int kExitOther = 30;

constexpr int kNotCurrentServer = 0x240114;
constexpr int kFsckTimeout = 0x240107;
constexpr int kMountTimeout = 0x240108;

std::string g_retstr = "--";

struct Line {
    bool active = false;
    std::string rsc;
    std::string grp;
};

// The six words, or nothing.
bool parse(int argc, char** argv, Line* line) {
    if (argc != 6) return false;
    const std::string_view action = argv[1];
    if (action != "--active" && action != "--deactive") return false;
    if (std::string_view(argv[2]) != "-r" || std::string_view(argv[4]) != "-g") return false;
    if (CheckResourceName(argv[3]) != 1 || CheckResourceName(argv[5]) != 1) return false;
    line->active = action == "--active";
    line->rsc = argv[3];
    line->grp = argv[5];
    return true;
}

std::string local_mount_point(const char* alias) {
    DM_NMP_DETAIL detail{};
    int code = 0;
    if (!DmGetNmpInfo(alias, &detail, &code)) return g_retstr;
    return detail.pgNMPDetail[0].mountpoint;
}

// The exit status of a failed operation, with its detail text.
int GetCmdRet(int error, const char* alias) {
    struct Row {
        int error;
        int status;
        const char* detail;  // null: unchanged
    };
    static constexpr std::array<Row, 11> fixed{{
        {kNotCurrentServer, 90, "Failed to be current server."},
        {kFsckTimeout, 83, "fsck"},
        {kMountTimeout, 83, "mount"},
        {0x240109, 83, "umount"},
        {0x240111, 89, "mount"},
        {0x240112, 89, "umount"},
        {0x240113, 89, "fsck"},
        {0x240103, 4, nullptr},
        {0x240104, 4, nullptr},
        {0x240100, 88, nullptr},
        {0x270011, 79, nullptr},
    }};
    for (const Row& r : fixed) {
        if (r.error != error) continue;
        if (r.detail != nullptr) g_retstr = r.detail;
        return r.status;
    }
    switch (error) {
        case 0x270012:
            return 82;
        case 0x240106:
            g_retstr = local_mount_point(alias);
            return 84;
        case 0x270013:
            g_retstr = local_mount_point(alias);
            return 84;
        case 0x270001:
            g_retstr = local_mount_point(alias);
            return 80;
        case 0x270032:
            g_retstr = local_mount_point(alias);
            return 87;
        case 0x230004:
            g_retstr = alias;
            return 77;
        case 0x270006:
            g_retstr = alias;
            return 81;
        case 0x270007:
            g_retstr = alias;
            return 85;
        case 0x270034:
            g_retstr =
                "NMP size of local server is bigger, cannot active. \nInitial mirror configuration "
                "is not completed. \nExecute mirror recovery from server of smaller NMP size to "
                "that of larger one.";
            return 10;
        default:
            return kExitOther;
    }
}

// The time-out the message names: the check or mount time-out of a timed-out activation,
// the unmount time-out of a failed deactivation; -1 when unknown.
int message_timeout(bool active, int error, const char* alias) {
    if (active && error != kFsckTimeout && error != kMountTimeout) return -1;
    uint32_t size = 0;
    int code = 0;
    if (active) {
        TarvosGetActiveTimeoutValue(alias, nullptr, &size, &code);
        if (size < sizeof(PG_ACTIVE_TIME)) return -1;
        std::vector<uint64_t> buf((size + 7) / 8);
        auto* rec = reinterpret_cast<PG_ACTIVE_TIME*>(buf.data());
        if (!TarvosGetActiveTimeoutValue(alias, rec, &size, &code)) return -1;
        return error == kFsckTimeout ? rec->fsckTimeout : rec->mountTimeout;
    }
    TarvosGetDeactiveTimeoutValue(alias, nullptr, &size, &code);
    if (size < sizeof(PG_DEACTIVE_TIME)) return -1;
    std::vector<uint64_t> buf((size + 7) / 8);
    auto* rec = reinterpret_cast<PG_DEACTIVE_TIME*>(buf.data());
    if (!TarvosGetDeactiveTimeoutValue(alias, rec, &size, &code)) return -1;
    return rec->umountTimeout;
}

bool hd_error_of_current_server(int error) {
    return error == 0x40000C || error == 0x40000D || error == 0x400010 || error == 0x400001 ||
           error == 0x40000E;
}

struct Run {
    int type;
    Line line;
    bool line_ok = false;
    int error = 0;
    int timeout = -1;
};

int checks_and_operation(Run& run) {
    int code = 0;
    const char* alias = run.line.rsc.c_str();
    int defined = 0;
    if (!JupNmpLocalDefined(alias, &defined, &code)) return kExitOther;
    if (defined != 1) return -1;  // not ours: nothing to do, nothing to say
    int ok = 0;
    if (!TarvosGetShmTraceNmpOkStatusByAlias(alias, &ok, &code)) {
        run.error = 0x200001;
        return kExitOther;
    }
    if (ok != 1) {
        run.error = 0x280015;
        return kExitNotInOrder;
    }
    if (!ChkDrv(&code)) {
        if (code == MDCMD_ERR_CONFIG) return kExitConfig;
        if (code == MDCMD_ERR_DRIVER) return kExitNoDriver;
        return kExitOther;
    }
    PG_SHM_NMP_INFO shm{};
    if (!TarvosGetShmNmpInfoFromAlias(alias, &shm, &code)) return kExitOther;

    if (run.line.active) {
        char host[256] = {};
        if (!JupGetHostName(host, &code)) return kExitOther;
        // The cluster starting the resource does not know whether a lost peer was stopped:
        // only an administrator may activate over one whose forced stop failed.
        DmRefuseUnstoppedPeer();
        if (DmActiveMirror(MDADMN_ACT_MOUNT, host, alias, &run.error)) return kExitOk;
        if (hd_error_of_current_server(run.error)) run.error = kNotCurrentServer;
    } else {
        if (run.type == MDCMD_TYPE_HD) {
            PG_SERVERS_NAMES names{};
            if (!DmNormalConfirmCurrent(1, alias, &names, &run.error))
                return run.error == 0x400000 ? kExitNotCurrent : kExitOther;
        }
        if (DmActiveMirror(MDADMN_ACT_DEACTIVE,
                           shm.pg_server_config[0].pg_nmp_server_info.servername, alias,
                           &run.error))
            return kExitOk;
    }
    const int status = GetCmdRet(run.error, alias);
    run.timeout = message_timeout(run.line.active, run.error, alias);
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    JupSetLang();
    const int type = argc > 0 ? CheckCmdType(argv[0]) : MDCMD_TYPE_UNKNOWN;
    if (type == MDCMD_TYPE_UNKNOWN) return kExitOk;
    g_rscType = type;
    int code = 0;
    DmStart(type == MDCMD_TYPE_HD ? kModuleHd : kModuleMd, &code);
    setcore();
    signal(SIGPIPE, SIG_DFL);

    Run run{type, {}};
    run.line_ok = parse(argc, argv, &run.line);
    bool connector = false;
    int status;
    if (isRoot() != 1) {
        status = kExitNotRoot;
    } else if (!run.line_ok) {
        status = kExitUsage;
    } else if (int pid = -1, module = -1;
               !DmIsProcessRun(&pid, &module) || module != MDADMN_MODULE_AGENT) {
        status = kExitNoAgent;
    } else if (!(connector = ic_api_init() == 0)) {
        status = kExitOther;
    } else {
        status = checks_and_operation(run);
    }
    if (status == -1) status = kExitOk;
    if (connector) ic_api_term();
    if (status != kExitOk && run.line_ok) {
        const char* word = type == MDCMD_TYPE_HD ? "hd" : "md";
        if (WriteShrMem(run.timeout, g_retstr.c_str(), run.error, status, run.line.grp.c_str(),
                        word, run.line.rsc.c_str(), type) != 1)
            status = kExitNoMessage;
    }
    DmStop(&code);
    return status;
}
