// moxmdw (and moxhdw, the same program under the hybrid-disk name): the monitor that the
// resource monitor runs as "--monitor -n NAME" at every interval. It judges the mirror of
// the monitor from both servers' states, leaves its result word and, on a failure, a
// description in the resource monitor's shared memory, starts an automatic recovery when
// the local side is sound and the other is not, and restarts the server when the local side
// is unusable and the driver settings ask for that.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ic_api.h"
#include "mdadmn.h"
#include "mdcmdcommon.h"
#include "shmrm.h"

namespace {

constexpr int kModuleMdw = 6;
constexpr int kModuleHdw = 13;

constexpr int kExitOk = 0;
constexpr int kExitNoAgent = 1;
constexpr int kExitUsage = 2;
constexpr int kExitConfig = 4;
constexpr int kExitNoMirror = 5;
constexpr int kExitNotRoot = 6;
constexpr int kExitNotStored = 7;
constexpr int kExitNoDriver = 9;
constexpr int kExitNotInOrder = 16;
constexpr int kExitInternal = 30;
constexpr int kExitLocalUnusable = 58;
constexpr int kExitLocalGreen = 64;
constexpr int kExitYellow = 100;
constexpr int kExitSmaller = 70;

constexpr int kNotCurrent = 0x400000;
constexpr int kCurrentChanging = 0x400005;
constexpr int kDestinationSmaller = 0x26001C;
constexpr int kNetBroken = 2;     // DmConnectInfo: the mirror connection is down
constexpr int kForcedActive = 3;  // activeStatus of a side activated by force
constexpr int kAlertRemoteForce = 20;
constexpr int kAlertBothActive = 48;
// The result word when no status was read.
constexpr int kWordUnknown = MDADMN_ST_UNKNOWN;

struct Run {
    int type = MDCMD_TYPE_MD;
    std::string mon;  // the third word, whether the line is valid or not
    bool line_ok = false;
    std::string alias;
    int error = 0;
    bool changing = false;  // the current server of the hybrid disk is changing
    bool status_read = false;
    int word = 0;
    bool reset = false;  // the local side is unusable: restart when configured
};

void monitor_log(const std::string& text) {
    JupMonitorLogWirte(text.c_str());
}

bool valid_colour(int c) {
    switch (c) {
        case MDADMN_GREEN:
        case MDADMN_YELLOW:
        case MDADMN_RED:
        case MDADMN_BLUE:
        case MDADMN_ORANGE:
            return true;
        default:
            return false;
    }
}

// Both drivers' states: 0 when both run.
int driver_result(int local, int remote) {
    const bool local_off = local == 0 || local == -1;
    const bool remote_off = remote == 0 || remote == -1;
    if (local == 1 && remote == 1) return 0;
    if (local_off && remote_off) return 54;
    if (local_off && remote == 1) return 53;
    if (local == 1 && remote == -1) return 52;
    if (local == 1 && remote == 0) return 51;
    return 54;
}

int colour_result(int local, int remote) {
    if (local == MDADMN_GREEN && remote == MDADMN_GREEN) return kExitOk;
    if (local == MDADMN_YELLOW || remote == MDADMN_YELLOW) return kExitYellow;
    if (local == MDADMN_BLUE || remote == MDADMN_BLUE) return 66;
    if (local == MDADMN_GREEN) return kExitLocalGreen;
    if (remote == MDADMN_GREEN) return 63;
    if (local == MDADMN_ORANGE && remote == MDADMN_ORANGE) return 13;
    if (local == MDADMN_ORANGE && remote == MDADMN_GRAY) return 15;
    return 65;
}

// The recovery started from here. The start returns as soon as the copy process runs (the
// library detaches that process itself), so the run waits only for the start's checks; the
// run keeps reporting the state it found, or 70 when the destination is too small.
int start_recovery(Run& run, bool forced, const char* local_server, int found) {
    monitor_log("Monitor <" + run.mon + "> excute action DmBuildMirror ");
    int code = 0;
    const BOOL ok = forced ? DmForceBuildMirror(local_server, run.alias.c_str(), 1, 0, &code)
                           : DmBuildMirror(run.alias.c_str(), 1, &code);
    if (ok) return found;
    run.error = code;
    return code == kDestinationSmaller ? kExitSmaller : found;
}

// Steps from the mirror's status on; `word` and `reset` are set on the way.
int judge_status(Run& run) {
    const char* alias = run.alias.c_str();
    DM_MIRROR_STATUSINFO st{};
    int code = 0;
    const BOOL got = DmMirrorStatus(alias, &st, &code);
    if (!got && code == kCurrentChanging) {
        run.changing = true;
        run.error = code;
        return kExitInternal;
    }
    run.status_read = true;
    run.word = got ? st.mirrorstatus & 0xff : 0;
    if (!got) {
        run.error = code;
        return kExitInternal;
    }
    const PG_MIRROR_STATUSINFO& local = st.pgMirrorStatus[0];
    const PG_MIRROR_STATUSINFO& remote = st.pgMirrorStatus[1];
    if (const int d = driver_result(local.driverStatus, remote.driverStatus); d != 0) return d;

    const int result = colour_result(local.color, remote.color);
    if (local.color == MDADMN_GRAY || local.color == MDADMN_BLACK || !valid_colour(local.color)) {
        run.reset = true;
        return kExitLocalUnusable;
    }
    if (local.color != MDADMN_GREEN || remote.color != MDADMN_RED) return result;

    int net = 0;
    if (!DmConnectInfo(alias, &net, &code)) return result;
    const bool wanted = local.activeStatus == 1 && result != kExitYellow &&
                        remote.activeStatus != kForcedActive && remote.isolate == 0 &&
                        net != kNetBroken;
    if (!wanted) return result;
    const bool forced = ((st.mirrorstatus >> 8) & MDADMN_ST_UNCONSTRUCTED) != 0;
    if (!forced) {
        int autorecovery = 0;
        if (!TarvosGetAutoRecoveryConf(&autorecovery, &code)) return kExitConfig;
        if (autorecovery == 0) return result;
        return start_recovery(run, false, local.serverName, result);
    }
    int first = 1;
    if (TarvosGetFirstRecoveryConf(alias, &first, &code) && first == 0) {
        // Without an initial copy the other side is only declared constructed: it does that
        // itself.
        if (JupRemoteForceRecovery(alias, &code)) DmAlertOutput(kAlertRemoteForce, alias);
        return kExitOk;
    }
    return start_recovery(run, true, local.serverName, result);
}

// Steps from the monitor's mirror on.
int checks(Run& run) {
    int code = 0;
    char* found = nullptr;
    const BOOL named = run.type == MDCMD_TYPE_HD
                           ? TarvosGetNMPAliasFromHDW(run.mon.c_str(), &found, &code)
                           : TarvosGetNMPAliasFromMDW(run.mon.c_str(), &found, &code);
    if (!named || found == nullptr) {
        std::free(found);
        return kExitNoMirror;
    }
    run.alias = found;
    std::free(found);
    const char* alias = run.alias.c_str();

    int defined = 0;
    if (!JupNmpLocalDefined(alias, &defined, &code)) return kExitInternal;
    if (defined != 1) return kExitOk;
    int ok = 0;
    if (!TarvosGetShmTraceNmpOkStatusByAlias(alias, &ok, &code)) {
        run.error = 0x200001;
        return kExitInternal;
    }
    if (ok != 1) {
        run.error = 0x280015;
        return kExitNotInOrder;
    }
    PG_SERVERS_NAMES names{};
    if (!DmNormalConfirmCurrent(1, alias, &names, &run.error)) {
        if (run.error == kNotCurrent) return kExitOk;
        if (run.error == kCurrentChanging) run.changing = true;
        return kExitInternal;
    }
    if (!ChkDrv(&code)) {
        if (code == MDCMD_ERR_CONFIG) return kExitConfig;
        if (code == MDCMD_ERR_DRIVER) return kExitNoDriver;
        return kExitInternal;
    }
    return judge_status(run);
}

}  // namespace

int main(int argc, char** argv) {
    JupSetLang();
    const int type = argc > 0 ? CheckCmdType(argv[0]) : MDCMD_TYPE_UNKNOWN;
    // Under any other name there is no monitor type to report under.
    if (type == MDCMD_TYPE_UNKNOWN) return kExitInternal;
    g_rscType = type;
    const bool hd = type == MDCMD_TYPE_HD;
    const char* rsctype = hd ? "hdw" : "mdw";
    int code = 0;
    DmStart(hd ? kModuleHdw : kModuleMdw, &code);
    setcore();

    Run run;
    run.type = type;
    if (argc > 3) run.mon = argv[3];
    run.line_ok = argc == 4 && std::string_view(argv[1]) == "--monitor" &&
                  std::string_view(argv[2]) == "-n" && CheckResourceName(argv[3]) == 1;
    bool connector = false;
    int status;
    if (isRoot() != 1) {
        status = kExitNotRoot;
    } else if (!run.line_ok) {
        status = kExitUsage;
    } else {
        monitor_log("Monitor <" + run.mon + "> Started.");
        if (int pid = -1, module = -1;
            !DmIsProcessRun(&pid, &module) || module != MDADMN_MODULE_AGENT) {
            status = kExitNoAgent;
        } else if (!(connector = ic_api_init() == 0)) {
            status = kExitInternal;
        } else {
            status = checks(run);
        }
    }
    if (connector) ic_api_term();
    if (hd && run.changing) {
        // Keep the last state while the current server moves.
        int marker = MDCMD_CHECK_CURRENT;
        status = CheckResourceCurrentStatus(rsctype, nullptr, run.mon.c_str(), &marker);
    }

    if (status != kExitOk && !run.mon.empty() && !run.changing) {
        const std::string& named = status == kExitNoMirror ? run.mon : run.alias;
        if (WriteShrMem(-1, named.c_str(), run.error, status, nullptr, rsctype, run.mon.c_str(),
                        type) != 1)
            status = kExitNotStored;
    }
    const int word = hd ? status : run.status_read ? run.word : kWordUnknown;
    // Both sides active means both may have taken writes the other lacks: no copy can keep
    // them all, so only the administrator can choose which side's data stays. Said once, on
    // the run that finds it (the previous result word is the local side's last status).
    if (!hd && run.status_read && (word & MDADMN_ST_BOTH_ACTIVE) != 0) {
        int before = 0;
        if (GetCmdRetFromRm(rsctype, run.mon.c_str(), &before) != SHMRM_OK ||
            (before & MDADMN_ST_BOTH_ACTIVE) == 0)
            DmAlertOutput(kAlertBothActive, run.alias.c_str());
    }
    if (GetCmdSetToRm(rsctype, run.mon.c_str(), word) != 0) status = kExitNotStored;
    if (!hd) {
        char line[64];
        std::snprintf(line, sizeof line, "set monret(0x%x).", static_cast<unsigned>(word));
        monitor_log(line);
    }

    if (run.reset && g_abnormal_action != 0) {
        const std::string why =
            "Local mirror disk is unknown or not constructed.(" + run.alias + ")";
        JupRebootSystem(why.c_str());
    }
    monitor_log("Monitor <" + run.mon + "> CMDRet<" + std::to_string(status) + ">  ");
    DmStop(&code);
    return status;
}
