// Internals of the ping network-partition plug-in: the main table, the resource records,
// the two worker threads of a resource and the settings readers.
//
// `gCritical` guards the resource list and the records in the entry points. The workers
// never take it (removal joins them while holding it); the status words they share with
// the entry points are atomics. A worker is ended cooperatively: its stop flag and a
// wake-up, tested only while it waits, never in the middle of a segment write or callback.
#pragma once

#include <time.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "expng.h"
#include "nplog.h"
#include "npplugin.h"

namespace pingnp {

inline constexpr int kGreen = 1;
inline constexpr int kRed = 2;
inline constexpr int kMaxGroups = 16;
inline constexpr int kMaxList = 16;
inline constexpr int kMaxAddrs = 16;

struct PingMgr {  // PINGNP_PING_MGR
    std::atomic<int> Status{kRed};
    std::atomic<clock_t> dwTickCount{0};
    std::atomic<unsigned> dwFailCount{0};
};

struct Resource {  // PINGNP_MGR_T
    char ResourceName[32] = {};
    int Startflg = 0;
    std::atomic<int> Status{kRed};
    int PollingTime = 0;
    int Timeout = 0;
    int Count = 0;
    int GroupNum = 0;
    std::atomic<int> GroupStatus[kMaxGroups];
    std::atomic<int> Errflg{0};
    std::atomic<clock_t> ErrTick{0};
    int hExpng = 0;
    int PingIndex = 0;
    int IpaddrNum = 0;
    char IpAddr[kMaxAddrs][EXPNG_IPADDR_LEN] = {};
    unsigned GroupNo[kMaxGroups] = {};
    PingMgr PingMgrs[kMaxAddrs];

    // The engine's handles; written by start and stop, read by the manager thread.
    std::mutex handles_mutex;
    char* szIpIndex[kMaxAddrs] = {};

    // Stopping the workers: NppngMgrThreadExitFlag and ShmerrsetThreadFlag in one.
    std::mutex wait_mutex;
    std::condition_variable wake;
    bool stop = false;
    std::thread hNppngMgrThread;
    std::thread hShmerrsetThread;

    Resource() {
        for (auto& g : GroupStatus) g = kRed;
    }
    void set_all(int status);
    // Sleeps up to a second; false when the workers are to end.
    bool pause();
};

struct MainTable {  // PINGNP_MAIN_TABLE and what lies beside it
    int init = 0;
    long clock = 100;
    char ServerName[256] = {};
    int Priority = 0;
    int HbTimeout = 0;
    int CurIndex = 0;
    std::vector<std::unique_ptr<Resource>> resources;
    NM_CALLBACK_TABLE Func{};
    std::mutex gCritical;
    PolicyLog log;
};

MainTable& table();

#define PINGNP_LOG(level, ...) \
    ::pingnp::table().log.write(level, __FILE__, __LINE__, __func__, __VA_ARGS__)

int ConfigLoad(MainTable& t);
int ConfigLoadResource(MainTable& t, Resource& r);
// 1 resume, 2 suspend, 0 neither.
int action_kind();
void store_status(const Resource& r, int value, bool control_call = false);
int read_status(const Resource& r, int& value);
void start_workers(Resource& r);
void stop_workers(Resource& r);

}  // namespace pingnp
