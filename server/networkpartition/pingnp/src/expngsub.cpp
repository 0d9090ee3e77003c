// The ping thread of one address, the ping command and the engine's command path.
#include "expngsub.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "cs_child.h"
#include "moxipc.h"
#include "moxxml.h"

namespace expng {

// Never destroyed: ping threads may still run while the process exits, and destroying
// their entries (or an unjoined thread) then would crash the exit.
Engine& engine() {
    static Engine* g = new Engine;
    return *g;
}

ModuleEntry* AddrEntry::in_use(int id, int index) {
    for (auto& m : WhoReq)
        if (m->bUse && m->ModuleMgr.ModuleID == id && m->ModuleMgr.ModuleIndex == index)
            return m.get();
    return nullptr;
}

ModuleRecord* Engine::module(int id, int index) {
    for (auto& m : modules)
        if (m->ModuleID == id && m->ModuleIndex == index) return m.get();
    return nullptr;
}

bool Engine::known(const AddrEntry* e) const {
    return std::any_of(addrs.begin(), addrs.end(), [e](auto& a) { return a.get() == e; });
}

std::unique_ptr<AddrEntry> Engine::unlink_and_end(AddrEntry* e) {
    auto it = std::find_if(addrs.begin(), addrs.end(), [e](auto& a) { return a.get() == e; });
    std::unique_ptr<AddrEntry> owned = std::move(*it);
    addrs.erase(it);
    std::lock_guard lock(owned->mutex);
    owned->bEnd = true;
    owned->wake.notify_all();
    return owned;
}

void Engine::join_and_free(std::unique_ptr<AddrEntry> e) {
    if (e->hThread.joinable()) {
        e->hThread.join();
        EXPNG_LOG(8, "pthread_join(%s) done", e->IPAddr);
    }
}

void Engine::reap_ending() {
    for (auto& e : ending) join_and_free(std::move(e));
    ending.clear();
}

const char* module_id_name(int id) {
    return id == 0 ? "NP-PPING" : id == 1 ? "RSP" : "Others!";
}

void ExpngiConfigLoad(Engine& g) {
    g.ExecCommand = std::string(MOXXML_DEFAULT_INSTPATH) + "/bin/moxping";
    int ret = xmllib_init("pingnp");
    if (ret != 0) {
        EXPNG_LOG(1, "xmllib_init() failed.ret=%d ", ret);
        return;
    }
    char command[1024] = "", install[1024] = "";
    int size = sizeof command;
    const char* key = "/root/networkpartition/pingnp/command";
    if ((ret = xmllib_load_policy("pingnp")) != 0) {
        EXPNG_LOG(1, "xmllib_load_policy(pingnp) failed.ret=%d", ret);
    } else if ((ret = xmllib_get_value(key, MOXXML_VALUE_STRING, command, &size)) != 0) {
        EXPNG_LOG(2, "xmllib_get_value(%s) failed. (ret=%d)", key, ret);
        xmllib_unload_policy("pingnp");
    } else {
        EXPNG_LOG(8, "ping command (%s)", command);
        xmllib_unload_policy("pingnp");
        size = sizeof install;
        if ((ret = xmllib_load_policy("all")) != 0) {
            EXPNG_LOG(1, "xmllib_load_policy(all) failed.ret=%d", ret);
        } else if ((ret = xmllib_get_value("/root/all/path", MOXXML_VALUE_STRING, install,
                                           &size)) != 0) {
            EXPNG_LOG(2, "xmllib_get_value(%s) failed. (ret=%d)", "/root/all/path", ret);
            xmllib_unload_policy("all");
        } else {
            xmllib_unload_policy("all");
            g.ExecCommand = std::string(install) + "/" + command;
            EXPNG_LOG(4, "exec ping command (%s)", g.ExecCommand.c_str());
        }
    }
    xmllib_term();
}

int ExpngiExecPingcmd(AddrEntry& e, const char* addr, int timeout) {
    Engine& g = engine();
    EXPNG_LOG(8, "ExpngiExecPingcmd(%s)  ENTRY...", addr);
    struct stat st;
    if (stat(g.ExecCommand.c_str(), &st) != 0) {
        EXPNG_LOG(1, "%s:Command not found.", g.ExecCommand.c_str());
        return 4;
    }
    int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    cs::ChildSpec spec;
    spec.path = g.ExecCommand;
    // The address goes last: the command reads no option after "-c N".
    spec.argv = {g.ExecCommand, "-c", std::to_string(timeout), addr};
    for (int& fd : spec.stdio) fd = null_fd;
    spec.own_process_group = true;
    auto child = cs::Child::start(spec);
    if (null_fd >= 0) close(null_fd);
    if (!child) {
        EXPNG_LOG(1, "ping to %s failed (before system()).", addr);
        return 6;
    }
    EXPNG_LOG(8, "run %s -c %d %s (pid %d)", g.ExecCommand.c_str(), timeout, addr,
              static_cast<int>(child->pid()));
    std::optional<cs::ChildResult> res;
    {
        std::unique_lock lock(e.mutex);
        while (!(res = child->poll())) {
            // Polled rather than waited for, so an end request is seen at once; leaving
            // the scope kills and reaps a command that still runs.
            if (e.wake.wait_for(lock, std::chrono::milliseconds(20), [&] { return e.bEnd; }))
                return -1;
        }
    }
    int result;
    if (res->end != cs::ChildEnd::exited) {
        EXPNG_LOG(1, "ping to %s failed (before system()).", addr);
        result = 6;
    } else if (res->value == 0) {
        result = 0;
    } else if (res->value == 1) {
        result = 5;
    } else {
        EXPNG_LOG(1, "ping to %s failed (after system()).", addr);
        result = 7;
    }
    EXPNG_LOG(8, "return(%d)", result);
    return result;
}

namespace {

// Drops the entries no module uses any more; caller holds the entry's mutex.
void release_unused(AddrEntry& e, bool head_only) {
    auto& list = e.WhoReq;
    for (auto it = list.begin(); it != list.end();) {
        if ((*it)->bUse) {
            if (head_only) return;
            ++it;
            continue;
        }
        EXPNG_LOG(4, "EXPNGI_THREAD_MGR_MODULE free.ModuleID=%d ModuleIndex=%d",
                  (*it)->ModuleMgr.ModuleID, (*it)->ModuleMgr.ModuleIndex);
        it = list.erase(it);
    }
}

void raise_events(AddrEntry& e, bool replied, clock_t now) {
    release_unused(e, false);
    for (auto& m : e.WhoReq) {
        ModuleRecord& mm = m->ModuleMgr;
        if (replied) {
            m->FailCount = 0;
            m->RecvResponse = now;
        } else {
            m->FailCount++;
        }
        if (mm.hEvent == 0) continue;
        if (!replied && static_cast<int>(m->FailCount) >= mm.PollingCount &&
            (!mm.bEventSet || mm.bStart)) {
            int ret = sem_priv_set(mm.hEvent, 0, 1);
            if (ret != 0) {
                EXPNG_LOG(1, "sem_priv_set(timeout) failed.ret=%d", ret);
                continue;
            }
            mm.bEventSet = 1;
            mm.bStart = 0;
            EXPNG_LOG(2, "PING timeout event set. ID=%d Index=%d ipaddr=%s count=%d", mm.ModuleID,
                      mm.ModuleIndex, e.IPAddr, m->FailCount);
        } else if (replied && mm.bEventSet) {
            int ret = sem_priv_set(mm.hEvent, 0, 1);
            if (ret != 0) {
                EXPNG_LOG(1, "sem_priv_set(pThreadMgrModule->ModuleMgr->hEvent) failed.error=%d",
                          ret);
                continue;
            }
            mm.bEventSet = 0;
            mm.bStart = 0;
            EXPNG_LOG(4, "PING recover event set. ID=%d Index=%d ipaddr=%s", mm.ModuleID,
                      mm.ModuleIndex, e.IPAddr);
        }
    }
}

}  // namespace

void PingExecThread(AddrEntry* e) {
    Engine& g = engine();
    char addr[EXPNG_IPADDR_LEN];
    std::copy(std::begin(e->IPAddr), std::end(e->IPAddr), addr);
    EXPNG_LOG(4, "Ping exec thread starting... ptr=0x%p ipaddr=%s", static_cast<void*>(e), addr);
    int interval = 0, timeout = 0;
    clock_t lap_start = xmllib_times(nullptr), slowest = 0;
    std::unique_lock lock(e->mutex);
    while (!e->bEnd) {
        clock_t cycle_start = xmllib_times(nullptr);
        if (e->WhoReqCount > 0) {
            release_unused(*e, true);
            if (!e->WhoReq.empty()) {
                const ModuleRecord& first = e->WhoReq.front()->ModuleMgr;
                if (first.PollingTime != interval) {
                    EXPNG_LOG(4, "Ping polling time changed.old=%d new=%d", interval,
                              first.PollingTime);
                    interval = first.PollingTime;
                }
                if (first.PollingTimeout != timeout) {
                    EXPNG_LOG(4, "Ping timeout changed.old=%d new=%d", timeout,
                              first.PollingTimeout);
                    timeout = first.PollingTimeout;
                }
            }
            lock.unlock();
            int result = ExpngiExecPingcmd(*e, addr, timeout);
            lock.lock();
            if (e->bEnd) break;
            raise_events(*e, result == 0, xmllib_times(nullptr));
        }
        long used =
            static_cast<long>(static_cast<unsigned long>(xmllib_times(nullptr) - cycle_start) /
                              static_cast<unsigned long>(g.myclock));
        long pause = used > interval ? 1 : interval - used;
        // An address no module uses waits for its end or its next user.
        if (e->WhoReqCount == 0 && pause == 0) pause = 1;
        e->wake.wait_for(lock, std::chrono::seconds(pause), [&] { return e->bEnd; });
        clock_t now = xmllib_times(nullptr);
        if (now - lap_start > slowest) {
            slowest = now - lap_start;
            EXPNG_LOG(2, "Mark of SlowestLap(%ld / %ld s).", static_cast<long>(slowest), g.myclock);
        }
        lap_start = now;
    }
    EXPNG_LOG(4, "Catch end flag.");
    EXPNG_LOG(4, "Ping exec thread ended. ptr=0x%p ipaddr=%s", static_cast<void*>(e), addr);
}

}  // namespace expng
