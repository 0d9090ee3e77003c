// The agent's three watcher processes: one carries the cluster's time-out ratio into the
// segment and the driver, one resets the server through the keepalive driver when the
// driver reports a disk error it cannot go on with, one gives the driver its word on held
// writes. Each ends on SIGTERM, which the stop sends to every agent process.
#include "agt_watch.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "actctrl.h"
#include "agt_hold.h"
#include "cs_child.h"
#include "ic_api.h"
#include "mdadmn.h"
#include "mdfunc_ioctl.h"
#include "mdfunc_status.h"

namespace agt {
namespace {

constexpr int kAttachFailed = 0x360004;
constexpr int kDiskErrorPeriodS = 30;
constexpr int kKeepaliveReset = 0x200000C;
constexpr int kDiskErrorResetAction = 1;

volatile sig_atomic_t g_watching = 0;

void on_term(int) {
    g_watching = 0;
}

// Sleeps `seconds` unless a signal ends the wait first.
void pause_for(int seconds) {
    timespec t{seconds, 0};
    nanosleep(&t, nullptr);
}

void ratio_watch(int interval_s) {
    int local = 0, code = 0;
    if (!TarvosGetShmLocalNmpNumber(&local, &code)) {
        AGT_LOG(MOXLOG_LEVEL_ERROR,
                "Failed to get local NMP's number! Driver ratio will not be updated "
                "automaticly. errcode<0x%x>",
                code);
        return;
    }
    if (local <= 0) {
        AGT_LOG(MOXLOG_LEVEL_INFO, " no local nmp, number<%d>, error<%x>", local, code);
        return;
    }
    std::vector<std::string> paths;
    for (int i = 0; i < local; ++i) {
        char path[1024] = {};
        if (!TarvosGetShmNmpPath(1, i, path, &code)) {
            AGT_LOG(MOXLOG_LEVEL_ERROR,
                    "Failed to get NMP's path name! Driver ratio will not be updated "
                    "automaticly. errcode<0x%x>",
                    code);
            return;
        }
        paths.emplace_back(path);
    }
    AGT_LOG(MOXLOG_LEVEL_INFO, "watch service started.");
    int old_ratio = 1;
    bool read_once = false;
    bool warned = false;
    while (g_watching == 1) {
        int ratio = 1, period = 0;
        BOOL flag = FALSE;
        bool skip = false;
        if (TarvosGetShmTORatio(&ratio, &period, &flag, &code)) {
            read_once = true;
            warned = false;
        } else if (code == kAttachFailed && !read_once) {
            AGT_LOG(MOXLOG_LEVEL_TRACE,
                    "shmcm_attach() failed. kestravion daemon maybe is not starting! errcode = "
                    "<0x%x>",
                    code);
            skip = true;
        } else {
            ratio = 1;
            if (!warned)
                AGT_LOG(MOXLOG_LEVEL_WARNING,
                        "Failed to get cluster ratio! Default ratio(1) will be used in agent "
                        "module. errcode = <0x%x>",
                        code);
            warned = true;
        }
        if (!skip && ratio != old_ratio) {
            if (!TarvosSetShmRatio(ratio, &code)) {
                AGT_LOG(MOXLOG_LEVEL_ERROR, "TarvosSetShmRatio(%d) errorno<%x>", ratio, code);
            } else {
                size_t set = 0;
                for (const std::string& path : paths) {
                    int index = 0, type = 0;
                    if (!TarvosGetShmNmpIndexFromNmpPath(path.c_str(), &index, &code) ||
                        !TarvosGetShmNmpTypeFromIndex(index, &type, &code)) {
                        AGT_LOG(MOXLOG_LEVEL_ERROR, "NMP <%s> not found, errorno<%x>", path.c_str(),
                                code);
                        continue;
                    }
                    // Only the current server of a hybrid disk drives it.
                    if (type == HD_TYPE && !HdIsMySrvCurSrv(index, &code)) {
                        AGT_LOG(MOXLOG_LEVEL_INFO, "hybrid disk <%s> skipped", path.c_str());
                        continue;
                    }
                    if (!TarvosSetDrvTORatio(path.c_str(), ratio, &code)) {
                        AGT_LOG(MOXLOG_LEVEL_ERROR, "TarvosSetDrvTORatio(%s, %d) errorno<%x>",
                                path.c_str(), ratio, code);
                        continue;
                    }
                    ++set;
                }
                if (set == 0) {
                    AGT_LOG(MOXLOG_LEVEL_ERROR, "set local all nmp ration to driver failed.exit!");
                } else {
                    AGT_LOG(MOXLOG_LEVEL_INFO, "Timeout Ratio changed from %d to %d.", old_ratio,
                            ratio);
                    old_ratio = ratio;
                }
            }
        }
        if (g_watching == 1) pause_for(interval_s);
    }
    AGT_LOG(MOXLOG_LEVEL_INFO, "watch service terminated");
}

// One round over the mirrors of this server: the first one whose disk error asks for a
// reset has the server reset. The library's queries take the configuration segment's
// semaphore themselves, so the round holds no attachment of its own: a second hold by the
// same process would wait on itself for ever, and every other reader of the segment with it.
void disk_error_round() {
    int code = 0;
    PG_ALIAS_INFO aliases{};
    bool listed = false;
    for (const int type : {MD_TYPE, HD_TYPE}) {
        PG_ALIAS_INFO one{};
        if (!TarvosGetShmALLNmpAliasFromType(type, &one, &code)) continue;
        listed = true;
        for (int i = 0; i < one.nmp_count && aliases.nmp_count < MDFUNC_SHM_MAX_NMP; ++i)
            aliases.pg_single_alias[aliases.nmp_count++] = one.pg_single_alias[i];
    }
    if (!listed) {
        AGT_LOG(MOXLOG_LEVEL_ERROR, "attach shm error. semkey<%d> shmkey<%d> error<%x>",
                SHMID_CONFIG, SHMID_CONFIG, code);
        return;
    }
    for (int i = 0; i < aliases.nmp_count; ++i) {
        const PG_SINGLE_ALIAS_INFO& a = aliases.pg_single_alias[i];
        if (a.local_defined != 1) continue;
        char path[1024] = {};
        PROC_NMP_STATUS st{};
        if (!TarvosGetShmNmpPath(0, a.nmp_index, path, &code) ||
            !TarvosGetProcInfo(path, &st, &code)) {
            AGT_LOG(MOXLOG_LEVEL_ERROR, "get mirror info error! errno<%0x>", code);
            break;
        }
        if (st.isDiskErrorReset != 0) {
            AGT_LOG(MOXLOG_LEVEL_ERROR, "diskerror occurred! now execute reset by ka.");
            if (!TarvosInitConfig("mdagent", &code))
                AGT_LOG(MOXLOG_LEVEL_ERROR, "load policy mdagent error<0x%x>", code);
            if (const int rc = actctrl_main(g_log, "mdagent", kKeepaliveReset); rc != 0)
                AGT_LOG(MOXLOG_LEVEL_ERROR, "actctrl_main() failed. ret=<0x%x>", rc);
            break;
        }
    }
}

void disk_error_watch() {
    // The record ends with the driver's path: its size is asked for first.
    uint32_t size = 0;
    int code = 0;
    TarvosGetDriverConf(nullptr, &size, &code);
    std::vector<uint64_t> room((std::max<size_t>(size, sizeof(PG_DRIVER_CONF)) + 7) / 8);
    auto* conf = reinterpret_cast<PG_DRIVER_CONF*>(room.data());
    size = static_cast<uint32_t>(room.size() * sizeof(uint64_t));
    if (!TarvosGetDriverConf(conf, &size, &code)) {
        AGT_LOG(MOXLOG_LEVEL_ERROR, "Get driver info error<0x%x>", code);
        return;
    }
    if (conf->disk_error_action != kDiskErrorResetAction) {
        AGT_LOG(MOXLOG_LEVEL_INFO, "disk error check process end.<flag=%d>",
                conf->disk_error_action);
        return;
    }
    AGT_LOG(MOXLOG_LEVEL_INFO, "disk error watch start.");
    while (g_watching == 1) {
        disk_error_round();
        if (g_watching == 1) pause_for(kDiskErrorPeriodS);
    }
    AGT_LOG(MOXLOG_LEVEL_INFO, "disk error watch end.");
}

constexpr int kHoldPeriodS = 1;

void hold_watch() {
    char host[256] = {};
    int code = 0;
    if (!JupGetHostName(host, &code)) {
        AGT_LOG(MOXLOG_LEVEL_ERROR, "host name not known, held writes not watched. error<0x%x>",
                code);
        return;
    }
    // the peer's agent is asked through the connector, which each process opens for itself
    if (const int rc = ic_api_init(); rc != 0) {
        AGT_LOG(MOXLOG_LEVEL_ERROR, "ic_api_init() failed, held writes not watched. ret=<%0x>", rc);
        return;
    }
    HeldNodes nodes;
    while (g_watching == 1) {
        open_nodes(nodes);
        hold_round(host, nodes);
        if (g_watching == 1) pause_for(kHoldPeriodS);
    }
    ic_api_term();
}

// A process of its own, adopted by init: the daemon waits only for the short-lived one
// between them.
template <typename Body>
void start_detached(int listen_fd, Body body) {
    const pid_t middle = fork();
    if (middle < 0) {
        AGT_LOG(MOXLOG_LEVEL_ERROR, "fork error ,errno <%d>,msg <%s>", errno, strerror(errno));
        return;
    }
    if (middle == 0) {
        if (listen_fd >= 0) close(listen_fd);
        if (fork() == 0) {
            struct sigaction sa {};
            sa.sa_handler = on_term;
            sigaction(SIGTERM, &sa, nullptr);
            g_watching = 1;
            body();
            _exit(0);
        }
        _exit(0);
    }
    cs::wait_pid(middle);
}

}  // namespace

void start_watchers(int listen_fd, int ratio_interval_s) {
    start_detached(listen_fd, [ratio_interval_s] { ratio_watch(ratio_interval_s); });
    start_detached(listen_fd, [] { disk_error_watch(); });
    start_detached(listen_fd, [] { hold_watch(); });
}

}  // namespace agt
