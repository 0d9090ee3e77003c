// Internals of the ping engine: its tables, the ping thread and the ping command.
//
// Locking: `critical` (gExpngCritical) guards the tables and is held by every interface
// call, joins included. Each address entry has its own mutex over its module entries,
// taken for short walks only, never across the ping command or the sleep, so the ping
// thread never waits for `critical`. A ping thread is ended cooperatively: `bEnd` under the
// entry's mutex and a wake-up of its condition; a command still running is killed and
// reaped by its owner when the thread leaves.
#pragma once

#include <time.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "expng.h"
#include "nplog.h"

namespace expng {

struct ModuleRecord {  // EXPNGI_MODULE_MGR
    int hEvent = 0;
    int bEventSet = 0;
    int bStart = 0;
    int ModuleID = 0;
    int ModuleIndex = 0;
    int PollingTime = 0;
    int PollingCount = 0;
    int PollingTimeout = 0;
};

struct ModuleEntry {         // EXPNGI_THREAD_MGR_MODULE
    ModuleRecord ModuleMgr;  // this module's own copy for this address
    int bUse = 1;
    unsigned int FailCount = 0;
    clock_t RecvResponse = 0;
};

struct AddrEntry {     // EXPNGI_THREAD_MGR
    std::mutex mutex;  // guards everything below but the thread and the address
    std::condition_variable wake;
    int WhoReqCount = 0;
    std::vector<std::unique_ptr<ModuleEntry>> WhoReq;
    bool bEnd = false;
    std::thread hThread;
    char IPAddr[EXPNG_IPADDR_LEN] = {};

    // The in-use entry of a module, or null; caller holds `mutex`.
    ModuleEntry* in_use(int id, int index);
};

struct Engine {  // EXPNGI_MGR and the values beside it
    std::mutex critical;
    bool gbInit = false;
    std::vector<std::unique_ptr<ModuleRecord>> modules;
    std::vector<std::unique_ptr<AddrEntry>> addrs;
    // Entries of a termination that did not wait; joined at the next call.
    std::vector<std::unique_ptr<AddrEntry>> ending;
    std::string ExecCommand;
    long myclock = 100;
    pingnp::PolicyLog log;

    ModuleRecord* module(int id, int index);
    bool known(const AddrEntry* e) const;
    // Unlinks an entry that no module uses any more and tells its thread to end.
    std::unique_ptr<AddrEntry> unlink_and_end(AddrEntry* e);
    void join_and_free(std::unique_ptr<AddrEntry> e);
    void reap_ending();
};

Engine& engine();

#define EXPNG_LOG(level, ...) \
    ::expng::engine().log.write(level, __FILE__, __LINE__, __func__, __VA_ARGS__)

void ExpngiConfigLoad(Engine& g);
void PingExecThread(AddrEntry* e);

// The ping command's results: 0 reply, 4 missing command, 5 no reply, 6 not started or
// killed, 7 other exit status, -1 the thread was told to end meanwhile.
int ExpngiExecPingcmd(AddrEntry& e, const char* addr, int timeout);

const char* module_id_name(int id);

}  // namespace expng
