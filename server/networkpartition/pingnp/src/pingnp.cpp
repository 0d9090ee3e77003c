// The plug-in's entry points: library start and end, resource registration and removal,
// start and stop of the pings, and the resolution query.
#include "pingnp.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "moxipc.h"
#include "moxxml.h"
#include "pingnp_int.h"
#include "shmnm.h"

#include "cs_text.h"
using namespace pingnp;

namespace {

Resource* find(MainTable& t, const char* name) {
    for (auto& r : t.resources)
        if (std::strcmp(r->ResourceName, name) == 0) return r.get();
    return nullptr;
}

void unlink(MainTable& t, Resource* r) {
    std::erase_if(t.resources, [r](auto& p) { return p.get() == r; });
}

const char* ctrl_name(int id) {
    switch (id) {
        case NM_CTRL_ONLINE:
            return "ONLINE";
        case NM_CTRL_HB_START:
            return "HB START";
        case NM_CTRL_OFFLINE:
            return "OFFLINE";
        case NM_CTRL_FORCE_OFFLINE:
            return "FORCE OFFLINE";
        case NM_CTRL_MYNODE_DOWN:
            return "MYNODE DOWN";
        default:
            return "INVALID!";
    }
}

// Undoes a registration whose thread, semaphore or engine step failed.
int abandon(MainTable& t, Resource* r, int code) {
    stop_workers(*r);
    if (r->hExpng != 0 && sem_priv_delete(r->hExpng) != 0)
        PINGNP_LOG(1, "sem_priv_delete() failed.");
    unlink(t, r);
    return code;
}

int start(Resource& r, std::unique_lock<std::mutex>& lock) {
    if (r.Startflg) {
        lock.unlock();
        PINGNP_LOG(2, "Already started.");
        return 0;
    }
    int stored = 2;
    if (action_kind() == 1 && read_status(r, stored) != 0) stored = 2;
    int chosen = stored == 1 ? kGreen : kRed;
    r.set_all(chosen);
    r.Errflg = 0;
    store_status(r, chosen, true);
    int ret;
    {
        std::lock_guard hl(r.handles_mutex);
        char* addrs[kMaxAddrs];
        for (int i = 0; i < kMaxAddrs; ++i) addrs[i] = r.IpAddr[i];
        ret = ExpngStartPing(0, r.PingIndex, r.hExpng, &r.IpaddrNum, addrs, r.PollingTime, r.Count,
                             r.Timeout, r.szIpIndex);
    }
    if (ret != 0) {
        store_status(r, 2, true);
        r.Status = kRed;
        lock.unlock();
        PINGNP_LOG(1, "ExpngStartPing() failed.ret=%d", ret);
        return 44;
    }
    r.Startflg = 1;
    lock.unlock();
    PINGNP_LOG(4, "Return success.");
    return 0;
}

int stop(Resource& r, std::unique_lock<std::mutex>& lock) {
    if (!r.Startflg) {
        lock.unlock();
        PINGNP_LOG(2, "Already offline.");
        return 0;
    }
    int ret;
    {
        std::lock_guard hl(r.handles_mutex);
        ret = ExpngStopPing(0, r.PingIndex, r.IpaddrNum, r.szIpIndex);
    }
    if (ret != 0) {
        store_status(r, 2, true);
        r.Status = kRed;
        lock.unlock();
        PINGNP_LOG(1, "ExpngStopPing() failed.ret=%d", ret);
        return 45;
    }
    if (action_kind() != 2) {
        store_status(r, 2, true);
        r.Status = kRed;
    }
    r.Errflg = 0;
    r.Startflg = 0;
    lock.unlock();
    PINGNP_LOG(4, "Return success.");
    return 0;
}

}  // namespace

void ResourceDllInitialize(NM_FUNC_TABLE* lpFunc) {
    MainTable& t = table();
    if (t.init) return;
    if (xmllib_init("pingnp") != 0) return;
    t.log.open("pingnp", "/root/pingnp/log");
    PINGNP_LOG(4, "Start.");
    t.ServerName[0] = '\0';
    t.Priority = t.HbTimeout = t.CurIndex = 0;
    t.resources.clear();
    char host[256] = "";
    if (gethostname(host, sizeof host - 1) != 0) {
        PINGNP_LOG(1, "gethostname() failed(errno:%d) -> use localhost", errno);
        std::strcpy(host, "localhost");
    } else if (char* dot = std::strchr(host, '.')) {
        *dot = '\0';
    }
    std::memcpy(t.ServerName, host, sizeof host);
    t.clock = ticks_per_second(t.log);
    int ret = shmcm_attach();
    if (ret != 0) {
        PINGNP_LOG(1, "shmcm_attach() failed. (ret=%d)", ret);
    } else if ((ret = shmnm_attach()) != 0) {
        PINGNP_LOG(1, "shmnm_attach() failed. (ret=%d)", ret);
        shmcm_detach();
    } else if ((ret = ConfigLoad(t)) != 0) {
        PINGNP_LOG(1, "ConfigLoad() failed. (ret=%d)", ret);
        shmnm_detach();
        shmcm_detach();
    } else {
        if (lpFunc) t.Func = lpFunc->Func;
        t.init = 1;
        PINGNP_LOG(4, "Return success.");
        return;
    }
    t.log.close();
    xmllib_term();
}

int ResourceInitialize(char* ResourceName) {
    MainTable& t = table();
    if (!t.init) return 2;
    PINGNP_LOG(4, "Start.RscName=%s", ResourceName ? ResourceName : "");
    if (!ResourceName || !ResourceName[0]) return 0;
    std::lock_guard lock(t.gCritical);
    if (find(t, ResourceName)) {
        // Reading the settings again would add to the addresses the running threads use.
        PINGNP_LOG(1, "Already initialized.RscName=%s", ResourceName);
        return 0;
    }
    // No configured resource has a longer name; cut, it would load another one's settings.
    if (std::strlen(ResourceName) >= sizeof Resource::ResourceName) {
        PINGNP_LOG(2, "Not found resource.name=%s", ResourceName);
        return 4;
    }
    t.resources.push_back(std::make_unique<Resource>());
    Resource* r = t.resources.back().get();
    cs::copy_field(r->ResourceName, ResourceName);
    r->Status = kRed;
    int ret = ConfigLoadResource(t, *r);
    if (ret != 0) {
        PINGNP_LOG(1, "ConfigLoadResource() failed.ret=%d", ret);
        if (ret == 4) {
            store_status(*r, 15);
            PINGNP_LOG(2, "Not found resource.name=%s", ResourceName);
        }
        unlink(t, r);
        return ret;
    }
    if (action_kind() == 1) {
        PINGNP_LOG(4, "RESUME start !");
        int stored = 2;
        if (read_status(*r, stored) != 0) stored = 2;
        r->Status = stored;
    } else {
        PINGNP_LOG(4, "NORMAL start !");
    }
    for (auto& p : r->PingMgrs) p.Status = kRed;
    for (auto& g : r->GroupStatus) g = kRed;
    if ((ret = sem_priv_create(&r->hExpng, 1)) == 0 && r->hExpng == 0) {
        // Identifier 0 means "no event" to the engine: take the next set instead.
        int first = r->hExpng;
        ret = sem_priv_create(&r->hExpng, 1);
        sem_priv_delete(first);
    }
    if (ret != 0) {
        PINGNP_LOG(1, "sem_priv_create() failed.ret=%d", ret);
        return abandon(t, r, 49);
    }
    r->PingIndex = ++t.CurIndex;
    try {
        start_workers(*r);
    } catch (const std::system_error& err) {
        PINGNP_LOG(1, "pthread_create() failed(ret:%d,errno:%d)", err.code().value(), errno);
        return abandon(t, r, 51);
    }
    if ((ret = ExpngInitialize(0, t.CurIndex)) != 0) {
        PINGNP_LOG(1, "ExpngInitialize() failed.ret=%d", ret);
        return abandon(t, r, 999);
    }
    PINGNP_LOG(4, "Return success.");
    return 0;
}

int ResourceControl(char* ResourceName, int CtrlID) {
    MainTable& t = table();
    if (!t.init) return 2;
    PINGNP_LOG(4, "Start.RscName=%s CtrlID=%s", ResourceName ? ResourceName : "",
               ctrl_name(CtrlID));
    if (!ResourceName || !ResourceName[0]) return 0;
    std::unique_lock lock(t.gCritical);
    Resource* r = find(t, ResourceName);
    if (!r) {
        lock.unlock();
        PINGNP_LOG(2, "Not found resource.name=%s", ResourceName);
        return 4;
    }
    switch (CtrlID) {
        case NM_CTRL_ONLINE:
            return start(*r, lock);
        case NM_CTRL_OFFLINE:
        case NM_CTRL_FORCE_OFFLINE:
            return stop(*r, lock);
        default:
            lock.unlock();
            PINGNP_LOG(1, "Invalid control id.Rscname=%s", ResourceName);
            return 42;
    }
}

int ResourceNPResolution(char* ResourceName, int ServerNum, NM_QUERY_SERVER* NodeMap, int, unsigned,
                         unsigned, unsigned, unsigned, unsigned) {
    MainTable& t = table();
    if (!t.init) return 2;
    PINGNP_LOG(4, "Start.RscName=%s", ResourceName ? ResourceName : "");
    PINGNP_LOG(8, "ServerNum=%d", ServerNum);
    bool mine = false;
    for (int i = 0; NodeMap && i < ServerNum; ++i) {
        PINGNP_LOG(8, "ServerName=%.256s Index=%d Alive=%s", NodeMap[i].Servername,
                   NodeMap[i].ServerIndex, NodeMap[i].Alive == 1 ? "TRUE" : "FALSE");
        mine |= strncmp(NodeMap[i].Servername, t.ServerName, sizeof NodeMap[i].Servername) == 0;
    }
    if (!ResourceName || !ResourceName[0]) return 0;
    if (!mine) {
        PINGNP_LOG(1, "Server name not found!");
        return 43;
    }
    std::lock_guard lock(t.gCritical);
    Resource* r = find(t, ResourceName);
    if (!r) {
        PINGNP_LOG(1, "Not initialized.Rscname=%s", ResourceName);
        return 3;
    }
    if (!r->Startflg) {
        PINGNP_LOG(1, "Not online.Rscname=%s", ResourceName);
        return 46;
    }
    if (r->Status != kGreen) {
        PINGNP_LOG(1, "Network partition detected.");
        return 47;
    }
    PINGNP_LOG(4, "Return success.");
    return 0;
}

int ResourceNPDieWriting(char*, int, NM_QUERY_SERVER*, int, int) {
    PINGNP_LOG(4, "Enter.");
    return 0;
}

int ResourceTerminate(char* ResourceName) {
    MainTable& t = table();
    if (!t.init) return 2;
    PINGNP_LOG(4, "Start.RscName=%s", ResourceName ? ResourceName : "");
    if (!ResourceName || !ResourceName[0]) return 0;
    std::unique_lock lock(t.gCritical);
    Resource* r = find(t, ResourceName);
    if (!r) {
        lock.unlock();
        PINGNP_LOG(4, "Return success(not initialized).");
        return 0;
    }
    if (r->Startflg) {
        lock.unlock();
        int ret = ResourceControl(ResourceName, NM_CTRL_OFFLINE);
        if (ret != 0) {
            PINGNP_LOG(1, "ResourceControl() failed.rsc=%s ret=%d", ResourceName, ret);
            return ret;
        }
        lock.lock();
        r = find(t, ResourceName);
        if (!r) return 0;
    }
    stop_workers(*r);
    if (r->hExpng != 0 && sem_priv_delete(r->hExpng) != 0)
        PINGNP_LOG(1, "sem_priv_delete() failed.");
    int ret = ExpngTerminate(0, r->PingIndex, 0);
    if (ret != 0) PINGNP_LOG(1, "ExpngTerminate() failed.ret=%d", ret);
    unlink(t, r);
    lock.unlock();
    PINGNP_LOG(4, "Return success.");
    return 0;
}

void ResourceDllTerminate(void) {
    MainTable& t = table();
    if (!t.init) return;
    PINGNP_LOG(4, "Start.");
    std::vector<std::string> names;
    {
        std::lock_guard lock(t.gCritical);
        for (auto& r : t.resources) names.emplace_back(r->ResourceName);
    }
    for (auto& name : names) {
        int ret = ResourceTerminate(name.data());
        if (ret != 0) PINGNP_LOG(1, "ResourceTerminate() failed.rsc=%s ret=%d", name.c_str(), ret);
    }
    {
        std::lock_guard lock(t.gCritical);
        for (auto& r : t.resources) stop_workers(*r);
        t.resources.clear();
        t.init = 0;
    }
    int ret = shmnm_detach();
    if (ret != 0) PINGNP_LOG(1, "shmnm_detach() failed. (ret=%d)", ret);
    if ((ret = shmcm_detach()) != 0) PINGNP_LOG(1, "shmcm_detach() failed. (ret=%d)", ret);
    PINGNP_LOG(4, "Return success.");
    t.log.close();
    xmllib_term();
}
