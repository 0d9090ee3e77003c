// The ping engine's interface: registration, start, stop, figures, termination and the
// table dump. Every call holds gExpngCritical for its whole run.
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <optional>

#include "cs_text.h"
#include "expngsub.h"
#include "moxxml.h"

using namespace expng;

namespace {

bool bad_module_id(int id) {
    if (id <= 1) return false;
    EXPNG_LOG(1, "Parameter error.ModuleID=%d", id);
    return true;
}

// Marks a module's entry of an address unused; the entry when no module uses it any more.
std::unique_ptr<AddrEntry> drop_use(Engine& g, AddrEntry* e, ModuleEntry* m) {
    {
        std::lock_guard lock(e->mutex);
        m->bUse = 0;
        if (--e->WhoReqCount > 0) return nullptr;
    }
    return g.unlink_and_end(e);
}

// Ends the module's use of each handle; joins the threads that no module needs any more.
void stop_handles(Engine& g, int id, int index, int num, char** handles) {
    std::vector<std::unique_ptr<AddrEntry>> ended;
    for (int i = 0; i < num; ++i) {
        auto* e = reinterpret_cast<AddrEntry*>(handles[i]);
        if (!e) {
            EXPNG_LOG(2, "Index is NULL.order=%d ", i);
            continue;
        }
        if (!g.known(e)) {
            EXPNG_LOG(2, "Index is error.order=%d value=0x%p", i, static_cast<void*>(e));
            continue;
        }
        ModuleEntry* m;
        {
            std::lock_guard lock(e->mutex);
            m = e->in_use(id, index);
        }
        if (!m) {
            EXPNG_LOG(2, "lpIPAddrIndexNo nothing. order=%d pointer=0x%p ", i,
                      static_cast<void*>(e));
            continue;
        }
        if (auto owned = drop_use(g, e, m)) ended.push_back(std::move(owned));
    }
    for (auto& e : ended) g.join_and_free(std::move(e));
}

// The common start of the calls over a module's handles: a result when they end early.
std::optional<int> enter_handles(Engine& g, int id, int index, int num, char** handles) {
    g.reap_ending();
    if (!g.gbInit) return 2;
    if (bad_module_id(id)) return 1;
    if (num == 0) {
        EXPNG_LOG(4, "Exit --- SUCCESS(IPNum=0)");
        return 0;
    }
    EXPNG_LOG(4, "Enter.ModuleID=%d ModuleIndex=%d IPNum=%d", id, index, num);
    for (int i = 0; i < num; ++i)
        EXPNG_LOG(4, " index[%d]=0x%p", i, static_cast<void*>(handles[i]));
    if (!g.module(id, index)) {
        EXPNG_LOG(1, "Not initialize.");
        return 2;
    }
    return std::nullopt;
}

AddrEntry* find_addr(Engine& g, const char* addr) {
    for (auto& e : g.addrs)
        if (std::strcmp(e->IPAddr, addr) == 0) return e.get();
    return nullptr;
}

int start_addresses(Engine& g, ModuleRecord& mod, int num, char** addrs, char** handles) {
    for (int i = 0; i < num; ++i) {
        AddrEntry* e = find_addr(g, addrs[i]);
        bool created = false;
        if (!e) {
            auto fresh = std::make_unique<AddrEntry>();
            cs::copy_field(fresh->IPAddr, addrs[i]);
            e = fresh.get();
            g.addrs.push_back(std::move(fresh));
            created = true;
        }
        {
            std::lock_guard lock(e->mutex);
            if (!e->in_use(mod.ModuleID, mod.ModuleIndex)) {
                auto m = std::make_unique<ModuleEntry>();
                m->ModuleMgr = mod;
                m->FailCount = static_cast<unsigned>(mod.PollingCount) + 1;
                e->WhoReq.push_back(std::move(m));
                e->WhoReqCount++;
            }
        }
        if (created) {
            EXPNG_LOG(4, "Ping exec thread creating... index=%d ipaddr=%s", i, e->IPAddr);
            try {
                e->hThread = std::thread(PingExecThread, e);
                EXPNG_LOG(4, "PingExecThread thread initialized");
            } catch (const std::system_error& err) {
                // The address then never answers and counts as failed.
                EXPNG_LOG(1, "pthread_create(PingExecThread) failed(ret:%d,errno:%d)",
                          err.code().value(), errno);
            }
        }
        handles[i] = reinterpret_cast<char*>(e);
        EXPNG_LOG(8, "lpIPAddrIndexNo[%d] %p", i, static_cast<void*>(e));
    }
    return 0;
}

}  // namespace

int ExpngInitialize(int ModuleID, int ModuleIndex) {
    Engine& g = engine();
    std::lock_guard lock(g.critical);
    g.reap_ending();
    if (!g.gbInit && xmllib_init("pingnp") == 0) {
        g.log.open("exping", "/root/networkpartition/pingnp/log");
        xmllib_term();
    }
    EXPNG_LOG(4, "Enter.ModuleID=%d ModuleIndex=%d", ModuleID, ModuleIndex);
    if (bad_module_id(ModuleID)) return 1;
    if (!g.gbInit) {
        g.modules.clear();
        g.addrs.clear();
        ExpngiConfigLoad(g);
        g.myclock = pingnp::ticks_per_second(g.log);
    }
    if (!g.module(ModuleID, ModuleIndex)) {
        auto m = std::make_unique<ModuleRecord>();
        m->ModuleID = ModuleID;
        m->ModuleIndex = ModuleIndex;
        g.modules.push_back(std::move(m));
    }
    g.gbInit = true;
    EXPNG_LOG(4, "Exit --- SUCCESS");
    return 0;
}

int ExpngStartPing(int ModuleID, int ModuleIndex, int hEvent, int* IPNum, char** IPAddr,
                   int PollingTime, int PollingCount, int PingTimeout, char** IPAddrIndexNo) {
    Engine& g = engine();
    std::lock_guard lock(g.critical);
    g.reap_ending();
    if (!g.gbInit) return 2;
    if (bad_module_id(ModuleID)) return 1;
    if (!IPNum) {
        EXPNG_LOG(1, "Parameter error.IPNum is NULL");
        return 1;
    }
    EXPNG_LOG(4,
              "Enter.ModuleID=%d Index=%d IPNum=%d PollingTime=%d PollingCount=%d PingTimeout=%d",
              ModuleID, ModuleIndex, *IPNum, PollingTime, PollingCount, PingTimeout);
    for (int i = 0; i < *IPNum; ++i) EXPNG_LOG(4, " ipaddr[%d]=%s", i, IPAddr[i]);
    ModuleRecord* mod = g.module(ModuleID, ModuleIndex);
    if (!mod) {
        EXPNG_LOG(1, "Not initialize.");
        return 2;
    }
    mod->hEvent = hEvent;
    mod->bEventSet = 1;
    mod->bStart = 1;
    mod->PollingTime = PollingTime;
    mod->PollingCount = PollingCount;
    mod->PollingTimeout = PingTimeout;
    for (auto& e : g.addrs) {
        std::lock_guard elock(e->mutex);
        if (ModuleEntry* m = e->in_use(ModuleID, ModuleIndex)) m->ModuleMgr = *mod;
    }
    int ret = start_addresses(g, *mod, *IPNum, IPAddr, IPAddrIndexNo);
    if (ret != 0) {
        EXPNG_LOG(1, "ExpngiStartPing() failed.ret=%d", ret);
        return 3;
    }
    EXPNG_LOG(4, "Exit --- SUCCESS");
    return 0;
}

int ExpngStopPing(int ModuleID, int ModuleIndex, int IPNum, char** IPAddrIndexNo) {
    Engine& g = engine();
    std::lock_guard lock(g.critical);
    if (auto early = enter_handles(g, ModuleID, ModuleIndex, IPNum, IPAddrIndexNo)) return *early;
    stop_handles(g, ModuleID, ModuleIndex, IPNum, IPAddrIndexNo);
    EXPNG_LOG(4, "Exit --- SUCCESS");
    return 0;
}

int ExpngGetPingInfo(int ModuleID, int ModuleIndex, int IPNum, char** IPAddrIndexNo,
                     EXPNG_PING_INFO* PingInfo) {
    Engine& g = engine();
    std::lock_guard lock(g.critical);
    if (auto early = enter_handles(g, ModuleID, ModuleIndex, IPNum, IPAddrIndexNo)) return *early;
    for (int i = 0; i < IPNum; ++i) {
        PingInfo[i] = EXPNG_PING_INFO{};
        auto* e = reinterpret_cast<AddrEntry*>(IPAddrIndexNo[i]);
        if (!e) {
            EXPNG_LOG(2, "Index is NULL.order=%d ", i);
            continue;
        }
        if (!g.known(e)) {
            EXPNG_LOG(2, "Index is error.order=%d pointer=0x%p", i, static_cast<void*>(e));
            continue;
        }
        std::lock_guard elock(e->mutex);
        ModuleEntry* m = e->in_use(ModuleID, ModuleIndex);
        if (!m) {
            EXPNG_LOG(2, "Ping is not executing.order=%d pointer=0x%p", i, static_cast<void*>(e));
            continue;
        }
        PingInfo[i].FailCount = m->FailCount;
        PingInfo[i].TickCount = m->RecvResponse;
        std::memcpy(PingInfo[i].IPAddr, e->IPAddr, sizeof e->IPAddr);
    }
    EXPNG_LOG(4, "Exit --- SUCCESS");
    return 0;
}

int ExpngTerminate(int ModuleID, int ModuleIndex, int TermMode) {
    Engine& g = engine();
    std::lock_guard lock(g.critical);
    g.reap_ending();
    if (!g.gbInit) return 2;
    if (bad_module_id(ModuleID)) return 1;
    if (TermMode > 1) {
        EXPNG_LOG(1, "Parameter error.TermMode=%d", TermMode);
        return 1;
    }
    EXPNG_LOG(4, "Enter.ModuleID=%d ModuleIndex=%d TermMode=%d", ModuleID, ModuleIndex, TermMode);
    ModuleRecord* mod = g.module(ModuleID, ModuleIndex);
    if (!mod) {
        EXPNG_LOG(1, "Not initialize.");
        return 2;
    }
    std::vector<std::unique_ptr<AddrEntry>> ended;
    for (size_t i = 0; i < g.addrs.size();) {
        AddrEntry* e = g.addrs[i].get();
        ModuleEntry* m;
        {
            std::lock_guard elock(e->mutex);
            m = e->in_use(ModuleID, ModuleIndex);
        }
        auto owned = m ? drop_use(g, e, m) : nullptr;
        if (owned)
            ended.push_back(std::move(owned));
        else
            ++i;
    }
    for (auto& e : ended) {
        if (TermMode == 0)
            g.join_and_free(std::move(e));
        else
            g.ending.push_back(std::move(e));
    }
    std::erase_if(g.modules, [mod](auto& m) { return m.get() == mod; });
    if (g.modules.empty()) {
        g.gbInit = false;
        g.log.close();
    }
    return 0;
}

namespace {

// One line of the table dump: on standard output and in the log.
__attribute__((format(printf, 2, 3))) void debug_line(Engine& g, const char* fmt, ...) {
    char line[512];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(line, sizeof line, fmt, args);
    va_end(args);
    std::printf("%s\n", line);
    g.log.write(4, __FILE__, __LINE__, "DebugPrint", "%s", line);
}

}  // namespace

void DebugPrint(void) {
    Engine& g = engine();
    std::lock_guard lock(g.critical);
    debug_line(g, "***** main table ***** ");
    debug_line(g, " - module info count=%d", static_cast<int>(g.modules.size()));
    debug_line(g, " - ping thread count=%d", static_cast<int>(g.addrs.size()));
    for (auto& e : g.addrs) {
        std::lock_guard elock(e->mutex);
        debug_line(g, "***** ping thread table *****");
        debug_line(g, " - pointer=0x%p ", static_cast<void*>(e.get()));
        debug_line(g, " - ipaddr=%s ", e->IPAddr);
        debug_line(g, " - WhoReqCount=%d ", e->WhoReqCount);
        for (auto& m : e->WhoReq) {
            debug_line(g, "  * ping thread -> module *****");
            debug_line(g, "  - pointer=0x%p ", static_cast<void*>(m.get()));
            debug_line(g, "  - bUse=%d ", m->bUse);
            debug_line(g, "  - ID= %s ", module_id_name(m->ModuleMgr.ModuleID));
            debug_line(g, "  - Index=%d ", m->ModuleMgr.ModuleIndex);
        }
    }
    for (auto& m : g.modules) {
        debug_line(g, "***** module table *****");
        debug_line(g, " - pointer=0x%p ", static_cast<void*>(m.get()));
        debug_line(g, " - ID= %s ", module_id_name(m->ModuleID));
        debug_line(g, " - Index=%d ", m->ModuleIndex);
    }
    std::fflush(stdout);
}
