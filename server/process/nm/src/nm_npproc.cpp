// The network-partition process ("--np"): start-up, the server list, the network-partition
// resources of the configuration (registered anew, or reconciled with the segment at a
// resume), the policy values, and the end after SIGUSR1 once both worker threads are done.
#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "cs_daemon.h"
#include "cs_signals.h"
#include "cs_text.h"
#include "moxipc.h"
#include "moxxml.h"
#include "nm.h"
#include "nm_np.h"
#include "shmnm.h"

// The load functions fill these tables before the worker threads start. Positions in pstat and
// nptypelist are stored as indexes in resources and groups, so the vectors must keep their order
// once loaded.
np_globals g_np;
npres::nm_maintbl gTable{};

namespace {

int get_value(const char* key, int* value) {
    int ret = nm_get_int(key, value);
    if (ret != 0) NMLOG(1, "xmllib_get_value(%s) failed(ret:%d)", key, ret);
    return ret;
}

// Servers whose device entry for `device` has an "info" value, by their list position.
std::vector<int> servers_with_device(const char* device) {
    // pstat must be loaded first. Going through it in order yields ascending positions: a device
    // on the first and third servers gives {0, 2}.
    std::vector<int> out;
    for (size_t i = 0; i < g_np.pstat.size(); ++i) {
        char key[640];
        char info[256] = {};
        std::snprintf(key, sizeof key, "/root/server@%s/device@%s/info", g_np.pstat[i].name,
                      device);
        if (nm_get_str(key, info, sizeof info) == 0 && info[0] != '\0')
            out.push_back(static_cast<int>(i));
    }
    return out;
}

// One resource entry from the configuration (the registration is the caller's).
int load_entry(const char* type, const std::string& name, nm_nprsclist& r, nm_nptypelist& t) {
    // An unreadable device, priority or disk iotimeout returns 11, and a policy that does not load
    // returns 12; either one stops the whole type in load_type.
    cs::copy_field(r.type, type);
    cs::copy_field(r.name, name);
    r.exist = 1;
    r.Status = NM_OFFLINE;
    char key[640];
    char device[256] = {};
    std::snprintf(key, sizeof key, "/root/networkpartition/%s@%s/device", type, name.c_str());
    if (int ret = nm_get_str(key, device, sizeof device); ret != 0) {
        NMLOG(1, "xmllib_get_value(%s) failed(ret:%d)", key, ret);
        return 11;
    }
    char info[256] = {};
    std::snprintf(key, sizeof key, "/root/server@%s/device@%s/info", gTable.name, device);
    // A device without info on this server keeps its entry in the table but takes it out of use
    // here: it is still registered and its servers counted, while loadnpmgrlist passes it over.
    if (nm_get_str(key, info, sizeof info) != 0 || info[0] == '\0') r.exist = 0;
    r.servindex = servers_with_device(device);
    r.servernum = static_cast<int>(r.servindex.size());
    std::snprintf(key, sizeof key, "/root/networkpartition/%s@%s/priority", type, name.c_str());
    if (get_value(key, &r.priority) != 0) return 11;
    if (std::strcmp(type, "disknp") == 0) {
        // The disknp policy is loaded only around the iotimeout read; the read's result is kept in
        // ret so that the policy is unloaded before a failure returns.
        if (int ret = xmllib_load_policy("disknp"); ret != 0) {
            NMLOG(1, "xmllib_load_policy(%s) failed(ret:%d)", "disknp", ret);
            return 12;
        }
        std::snprintf(key, sizeof key, "/root/networkpartition/%s@%s/iotimeout", type,
                      name.c_str());
        int io = 0;
        int ret = get_value(key, &io);
        if (ret == 0) {
            // The configured number is scaled by 1000 to milliseconds, so 80 becomes 80000. The
            // type keeps the largest value of its resources, which np_share_tables passes on to
            // the resolution.
            r.iotimeout = io * 1000;
            if (r.iotimeout > t.maxiotimeout) t.maxiotimeout = r.iotimeout;
            NMLOG(4, "iotimeout(%d msec) rsc(%s)", r.iotimeout, r.name);
        }
        if (int u = xmllib_unload_policy("disknp"); u != 0)
            NMLOG(1, "xmllib_unload_policy(disknp) failed(ret:%d)", u);
        if (ret != 0) return 11;
    }
    return 0;
}

// The configured types; `types` empty and 0 when none is configured.
int configured_types(ConfList* types) {
    *types = conf_enum("/root/networkpartition/types");
    if (types->ret == XML_NOTEXIST) {
        NMLOG(4, "no resource?");
        types->values.clear();
        return 0;
    }
    if (types->ret != 0) return 10;
    NMLOG(4, "curtype:%d", static_cast<int>(types->values.size()));
    for (const auto& t : types->values) NMLOG(4, "type:%s", t.c_str());
    return 0;
}

// The type's configured resources into the type entry; `registered` is called per entry.
int load_type(const std::string& type, const ConfList& rscs, nm_nptypelist& t,
              const std::function<void(nm_nprsclist&)>& registered) {
    NMLOG(4, "currsc(%s):%d", type.c_str(), static_cast<int>(rscs.values.size()));
    t.nprscnum = static_cast<int>(rscs.values.size());
    t.ptr = std::make_unique<nm_nprsclist[]>(rscs.values.size());
    // An entry that fails to load ends the loop with its code; the entries before it have then
    // already been passed to registered.
    for (size_t i = 0; i < rscs.values.size(); ++i) {
        if (int ret = load_entry(type.c_str(), rscs.values[i], t.ptr[i], t); ret != 0) return ret;
        registered(t.ptr[i]);
    }
    return 0;
}

// Binds the type so that segment_enum gets a function taking just a buffer and a size. The type is
// captured by value, so the function does not depend on the caller's string.
std::function<int(char*, int*)> segment_rsc_of(const std::string& type) {
    return [type](char* buf, int* size) { return shmnm_enumnprsc(type.c_str(), buf, size); };
}

// A failure becomes 30, which makes loadnprsc_resume give up; a failed add in add_to_segment is
// only logged.
int remove_from_segment(const std::string& type, const std::string& name) {
    if (int ret = shmnm_rmnprsc(type.c_str(), name.c_str()); ret != 0) {
        NMLOG(1, "shmnm_rmnprsc(type:%s,name:%s) failed(ret:%d)", type.c_str(), name.c_str(), ret);
        return 30;
    }
    NMLOG(4, "Del NP resource(type:%s,name:%s)", type.c_str(), name.c_str());
    return 0;
}

void add_to_segment(const char* type, const char* name, int pri) {
    if (int ret = shmnm_addnprsc(type, name, pri); ret != 0)
        NMLOG(1, "shmnm_addnprsc(type:%s,name:%s) failed(ret:%d)", type, name, ret);
    else
        NMLOG(4, "Add NP resource(type:%s,name:%s,pri:%d)", type, name, pri);
}

bool listed(const std::vector<std::string>& list, const std::string& name) {
    for (const auto& n : list)
        if (n == name) return true;
    return false;
}

// started tells join_worker whether th and attr can be used. The attributes are destroyed in
// start_worker when the thread cannot be created, and otherwise after the join.
struct Worker {
    pthread_t th{};
    pthread_attr_t attr{};
    bool started = false;
};

// Starts a thread and waits up to about three seconds, in three waits of one, for its signal from
// np_thread_started. Without the signal the thread is kept and start-up goes on.
void start_worker(Worker& w, void* (*body)(void*), pthread_mutex_t* mutex, pthread_cond_t* cond,
                  const char* name) {
    int ret = pthread_attr_init(&w.attr);
    if (ret != 0) {
        NMLOG(1, "pthread_attr_init(%s) failed(ret:%d,errno:%d)", name, ret, errno);
        return;
    }
    setstacksz(&w.attr);
    // Held across pthread_create and released only inside the timed wait, so that the new thread
    // cannot signal before this one is waiting; a signal sent earlier would be lost.
    pthread_mutex_lock(mutex);
    ret = pthread_create(&w.th, &w.attr, body, nullptr);
    if (ret != 0) {
        NMLOG(1, "pthread_create(%s) failed(ret:%d,errno:%d)", name, ret, errno);
        pthread_mutex_unlock(mutex);
        pthread_attr_destroy(&w.attr);
        return;
    }
    w.started = true;
    for (int i = 0; i < 3; ++i) {
        // The timed wait takes an absolute time, by default on CLOCK_REALTIME, so the deadline is
        // computed anew for each round.
        timespec until{};
        clock_gettime(CLOCK_REALTIME, &until);
        until.tv_sec += 1;
        if (pthread_cond_timedwait(cond, mutex, &until) == 0) {
            NMLOG(4, "%s thread initialized", name);
            break;
        }
        NMLOG(4, "waiting %s thread initialize", name);
    }
    pthread_mutex_unlock(mutex);
}

void join_worker(Worker& w, const char* name) {
    if (!w.started) return;
    void* result = nullptr;
    if (int ret = pthread_join(w.th, &result); ret != 0)
        NMLOG(1, "pthread_join(%s) failed(ret:%d,errno:%d)", name, ret, errno);
    else if (result == PTHREAD_CANCELED)
        NMLOG(4, "pthread_join(%s) success(canceled)", name);
    else
        NMLOG(4, "pthread_join(%s) success(ret:%d,thret:%d)", name, 0,
              static_cast<int>(reinterpret_cast<intptr_t>(result)));
    pthread_attr_destroy(&w.attr);
}

pthread_mutex_t npstatmutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t npstatcond = PTHREAD_COND_INITIALIZER;
pthread_mutex_t actmutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t actcond = PTHREAD_COND_INITIALIZER;

// dlclose gives up the handle, but RTLD_NODELETE from loaddllproc keeps the code mapped. The
// handle is set to null whether or not the close works, so a second call would pass it over.
void close_plugins() {
    for (auto& t : g_np.nptypelist) {
        if (t.func.hDll == nullptr) continue;
        if (dlclose(t.func.hDll) != 0) NMLOG(1, "dlclose() failed.err=%s", dlerror());
        t.func.hDll = nullptr;
    }
}

}  // namespace

// Ends the wait in start_worker for the chosen worker. The lock is granted only once start_worker
// is in its timed wait or has finished waiting, which is why the signal does not come too early.
void np_thread_started(bool status_thread) {
    pthread_mutex_t* m = status_thread ? &npstatmutex : &actmutex;
    pthread_cond_t* c = status_thread ? &npstatcond : &actcond;
    if (int ret = pthread_mutex_lock(m); ret != 0)
        NMLOG(1, "pthread_mutex_lock() failed(ret:%d,errno:%d)", ret, errno);
    if (int ret = pthread_cond_signal(c); ret != 0)
        NMLOG(1, "pthread_cond_signal() failed(ret:%d,errno:%d)", ret, errno);
    if (int ret = pthread_mutex_unlock(m); ret != 0)
        NMLOG(1, "pthread_mutex_unlock() failed(ret:%d,errno:%d)", ret, errno);
}

void npusr1_recv(int) {
    // Only flags here: the thread that sees them writes the trace line.
    g_np.btermsig = 1;
    // np_share_tables gives the resolution the address of this flag, so setting it here can be
    // seen there too.
    g_np.bStopFlag = true;
}

// Fills pstat from the configuration, with each status taken from the segment. The list is built
// aside and moved in at the end, so a failure with 18, 10 or 11 leaves the former pstat in place.
int nploadnode() {
    std::vector<std::string> inseg;
    if (!segment_enum("shmnm_enumnode()", shmnm_enumnode, &inseg)) return 18;
    ConfList servers = conf_enum("/root/server");
    if (servers.ret != 0) {
        if (servers.ret == XML_NOTEXIST) NMLOG(1, "no node?");
        gTable.nodenum = 0;
        return 10;
    }
    NMLOG(4, "curnode:%d", static_cast<int>(servers.values.size()));
    std::vector<npres::nm_nodestat> list(servers.values.size());
    for (size_t i = 0; i < servers.values.size(); ++i) {
        const char* name = servers.values[i].c_str();
        char key[320];
        std::snprintf(key, sizeof key, "/root/server@%s/priority", name);
        int pri = 0;
        if (get_value(key, &pri) != 0) return 11;
        npres::nm_nodestat& n = list[i];
        cs::copy_field(n.name, name);
        n.priority = pri;
        n.status = NM_OFFLINE;
        if (int ret = shmnm_getnodestat(name, &n.status); ret != 0) {
            NMLOG(1, "shmnm_getnodestat(%s) failed(ret:%d)", name, ret);
            n.status = NM_OFFLINE;
        }
        NMLOG(4, "node:%s(pri:%d),stat:%d", name, pri, n.status);
        // This server's own priority is set only when its name is in the list; otherwise
        // gTable.priority keeps its value from the reset in nm_npmain.
        if (std::strcmp(name, gTable.name) == 0) gTable.priority = pri;
    }
    g_np.pstat = std::move(list);
    gTable.nodenum = static_cast<int>(g_np.pstat.size());
    g_nm.nodenum = gTable.nodenum;
    return 0;
}

int loadnprsc() {
    ConfList types;
    if (int ret = configured_types(&types); ret != 0) return ret;
    std::vector<nm_nptypelist> list(types.values.size());
    for (size_t i = 0; i < types.values.size(); ++i) {
        const std::string& type = types.values[i];
        nm_nptypelist& t = list[i];
        cs::copy_field(t.type, type);
        t.exist = 1;
        ConfList rscs = conf_enum(("/root/networkpartition/" + type).c_str());
        if (rscs.ret == XML_NOTEXIST) {
            NMLOG(4, "no resource(%s)", type.c_str());
            t.exist = 0;
            continue;
        }
        if (rscs.ret != 0) return 10;
        int ret = load_type(type, rscs, t,
                            [](nm_nprsclist& r) { add_to_segment(r.type, r.name, r.priority); });
        if (ret != 0) return ret;
    }
    g_np.nptypelist = std::move(list);
    gTable.nptypenum = static_cast<int>(g_np.nptypelist.size());
    NMLOG(4, "nptypenum %d", gTable.nptypenum);
    setnptypeexist();
    return 0;
}

// The segment may already hold resources, so it is brought into line with the configuration as the
// table is built. With a and b in the segment and b and c configured, c is added, a is removed,
// and then the priorities of b and c are written.
int loadnprsc_resume() {
    ConfList types;
    if (int ret = configured_types(&types); ret != 0) return ret;
    std::vector<std::string> segtypes;
    if (!segment_enum("shmnm_enumnptype()", shmnm_enumnptype, &segtypes)) return 27;
    for (const auto& type : segtypes) {
        // Types gone from the configuration lose all their resources in the segment. With no type
        // configured, this applies to each type found there.
        if (listed(types.values, type)) continue;
        NMLOG(4, "remove resource type(%s)", type.c_str());
        std::vector<std::string> rscs;
        if (!segment_enum("shmnm_enumnprsc()", segment_rsc_of(type), &rscs)) return 28;
        for (const auto& name : rscs)
            if (int ret = remove_from_segment(type, name); ret != 0) return ret;
    }
    std::vector<nm_nptypelist> list(types.values.size());
    for (size_t i = 0; i < types.values.size(); ++i) {
        const std::string& type = types.values[i];
        nm_nptypelist& t = list[i];
        std::vector<std::string> inseg;
        std::string what = "shmnm_enumnprsc(type:" + type + ")";
        if (!segment_enum(what.c_str(), segment_rsc_of(type), &inseg)) return 28;
        cs::copy_field(t.type, type);
        t.exist = 1;
        ConfList rscs = conf_enum(("/root/networkpartition/" + type).c_str());
        if (rscs.ret == XML_NOTEXIST) {
            NMLOG(4, "no resource(%s)", type.c_str());
            t.exist = 0;
            continue;
        }
        if (rscs.ret != 0) return 10;
        for (const auto& name : rscs.values) {
            if (listed(inseg, name)) continue;
            char key[640];
            std::snprintf(key, sizeof key, "/root/networkpartition/%s@%s/priority", type.c_str(),
                          name.c_str());
            int pri = 0;
            if (get_value(key, &pri) != 0) return 11;
            add_to_segment(type.c_str(), name.c_str(), pri);
        }
        for (const auto& name : inseg) {
            if (listed(rscs.values, name)) continue;
            NMLOG(4, "remove resource(type:%s,name:%s)", type.c_str(), name.c_str());
            if (int ret = remove_from_segment(type, name); ret != 0) return ret;
        }
        // The callback updates instead of adding, since names missing from the segment were dealt
        // with above. A failed update is logged and the load goes on.
        int ret = load_type(type, rscs, t, [](nm_nprsclist& r) {
            NMLOG(4, "rsc:%s(type:%s pri:%d)", r.name, r.type, r.priority);
            if (int m = shmnm_modifynprsc(r.type, r.name, r.priority); m != 0)
                NMLOG(1, "shmnm_modifynprsc(type:%s,name:%s) failed(ret:%d)", r.type, r.name, m);
        });
        if (ret != 0) return ret;
    }
    g_np.nptypelist = std::move(list);
    gTable.nptypenum = static_cast<int>(g_np.nptypelist.size());
    NMLOG(4, "nptypenum %d", gTable.nptypenum);
    setnptypeexist();
    return 0;
}

// Derives each type's flag from its resources: one usable resource is enough, and a type with none
// gets 0. It has to be called again whenever resource flags change.
void setnptypeexist() {
    for (auto& t : g_np.nptypelist) {
        t.exist = 0;
        for (int i = 0; i < t.nprscnum; ++i)
            if (t.ptr[i].exist) t.exist = 1;
    }
}

// Reads the nm and cluster policies into g_np and gTable. Heartbeat timeout, interval and the np
// mode are required and give 11 when unreadable; the other values have fallbacks. nm_npmain logs a
// failure and carries on.
int nploadmypol() {
    if (int ret = xmllib_load_policy("nm"); ret != 0) {
        NMLOG(1, "xmllib_load_policy(nm) failed(ret:%d)", ret);
        return 12;
    }
    if (int ret = xmllib_load_policy("cluster"); ret != 0) {
        NMLOG(1, "xmllib_load_policy(cluster) failed(ret:%d)", ret);
        xmllib_unload_policy("nm");
        return 12;
    }
    auto unload = [] {
        if (int r = xmllib_unload_policy("cluster"); r != 0)
            NMLOG(1, "xmllib_unload_policy(cluster) failed(ret:%d)", r);
        if (int r = xmllib_unload_policy("nm"); r != 0)
            NMLOG(1, "xmllib_unload_policy(nm) failed(ret:%d)", r);
    };
    int mismatch = 0;
    if (get_value("/root/cluster/heartbeat/mismatch", &mismatch) != 0) mismatch = 0;
    if (get_value("/root/cluster/heartbeat/timeout", &g_np.hbto) != 0 ||
        get_value("/root/cluster/heartbeat/interval", &g_np.hbint) != 0 ||
        get_value("/root/nm/np", &gTable.npmode) != 0) {
        unload();
        return 11;
    }
    g_np.diskretrycnt = 3;
    // Integer division of two millisecond values: an interval of 3000 and a timeout of 90000 give
    // 93000 / 6000 = 15, the rest being dropped. A sum below 6000 gives 0.
    g_np.diskretryint = (g_np.hbint + g_np.hbto) / 6000;
    int recover = 2;
    if (get_value("/root/nm/watch/nprecover", &recover) != 0) recover = 2;
    static constexpr int recover_codes[] = {0, 0x2000001, 0x2000002, 0x2000003};
    // A value of 3 selects 0x2000003; one outside 0 to 3, such as 7, becomes 0x2000002, the same
    // code as the default 2.
    g_np.recover = recover >= 0 && recover <= 3 ? recover_codes[recover] : 0x2000002;
    // nprecover starts as the general setting and is replaced only by an npaction from 1 to 11, so
    // an unreadable or invalid npaction leaves it. For example, 4 selects actions[3], 0x200000b.
    g_np.nprecover = g_np.recover;
    int npaction = 0;
    const char* key = "/root/cluster/networkpartition/npaction";
    if (int ret = nm_get_int(key, &npaction); ret != 0) {
        NMLOG(1, "xmllib_get_value(%s) failed(ret:%d) ignore", key, ret);
    } else if (npaction >= 1 && npaction <= 11) {
        static constexpr int actions[] = {0x2000001, 0x2000002, 0x2000003, 0x200000b,
                                          0x200000c, 0x200000d, 0x200000e, 0x200000f,
                                          0x2000010, 0x2000011, 0x2000012};
        g_np.nprecover = actions[npaction - 1];
    } else {
        NMLOG(1, "value(%s) invalid(%d).", key, npaction);
    }
    key = "/root/nm/pingnpaction";
    // An unreadable setting becomes 2, but one that is zero or negative becomes 1.
    if (int ret = nm_get_int(key, &g_np.pingnpaction); ret != 0) {
        NMLOG(1, "xmllib_get_value(%s) failed(ret:%d) ignore", key, ret);
        g_np.pingnpaction = 2;
    } else if (g_np.pingnpaction <= 0) {
        NMLOG(1, "invalid pingnpaction (%d) -> use %d", g_np.pingnpaction, 1);
        g_np.pingnpaction = 1;
    }
    key = "/root/nm/useactctrl";
    if (int ret = nm_get_int(key, &g_np.useactctrl); ret != 0) {
        NMLOG(1, "xmllib_get_value(%s) failed(ret:%d) ignore", key, ret);
        g_np.useactctrl = 1;
    }
    if (get_value("/root/cluster/healthcheck/use", &g_np.nphchkuse) != 0) g_np.nphchkuse = 1;
    // With the health check in use, a time stamp goes into the segment already here, before the
    // worker threads run. The tick count is cut to int for the call.
    if (g_np.nphchkuse != 0) {
        const clock_t now = xmllib_times(nullptr);
        if (int ret = shmnm_sethealthcheck("nm", static_cast<int>(now)); ret != 0)
            NMLOG(1, "shmnm_sethealthcheck() failed(ret:%d). ignore.", ret);
        NMLOG(4, "sethealthcheck(0x%lx).", static_cast<unsigned long>(now));
    }
    if (get_value("/root/cluster/healthcheck/interval", &g_np.nphchkintv) != 0)
        g_np.nphchkintv = 60;
    // Zero is refused for the interval but accepted for the retry count below, where only negative
    // values are replaced.
    if (g_np.nphchkintv <= 0) {
        NMLOG(1, "invalid nphchkintv(%d):change to %d", g_np.nphchkintv, 60);
        g_np.nphchkintv = 60;
    }
    if (get_value("/root/cluster/healthcheck/retry", &g_np.nphchkretry) != 0) g_np.nphchkretry = 10;
    if (g_np.nphchkretry < 0) {
        NMLOG(1, "invalid nphchkretry(%d):change to %d", g_np.nphchkretry, 10);
        g_np.nphchkretry = 10;
    }
    unload();
    NMLOG(4, "diskretrycnt:%d diskretryint:%d", g_np.diskretrycnt, g_np.diskretryint);
    NMLOG(4, "hbto:%d msec,hbint:%d msec,mismatch:%d", g_np.hbto, g_np.hbint, mismatch);
    NMLOG(4, "recover:0x%x nprecover:0x%x npaction:%d useactctrl:%d", g_np.recover, g_np.nprecover,
          g_np.pingnpaction, g_np.useactctrl);
    NMLOG(4, "nphchkuse:%d,nphchkintv:%d,nphchkretry:%d", g_np.nphchkuse, g_np.nphchkintv,
          g_np.nphchkretry);
    return 0;
}

// The order of start-up matters: servers before resources, since resources store server positions;
// paths before plug-ins; groups, plug-ins and policy before np_share_tables; and that before the
// workers. Early failures unwind through leave, or through release once the segment is attached.
int nm_npmain() {
    NMLOG(8, "nm_npmain starting");
    cs::on_signal(SIGUSR1, npusr1_recv);
    gTable = {};
    if (int ret = xmllib_init("nm"); ret != 0) {
        NMLOG(1, "xmllib_init(NM) failed.ret=%d", ret);
        return 7;
    }
    if (int ret = xmllib_load_config(); ret != 0) {
        NMLOG(1, "xmllib_load_config() failed.ret=%d", ret);
        xmllib_term();
        return 9;
    }
    auto leave = [](int status) {
        xmllib_unload_config();
        xmllib_term();
        return status;
    };
    // Only 56 ends the process here; other failures of this check are logged and start-up
    // continues.
    if (int ret = checkexec_np(); ret == 56) {
        NMLOG(1, "parent is not nm");
        return leave(56);
    } else if (ret != 0) {
        NMLOG(1, "checkexec_np() failed(ret:%d)", ret);
    }
    if (int ret = attachipc(); ret != 0) {
        NMLOG(1, "attachipc() failed(ret:%d)", ret);
        return leave(ret);
    }
    int act = NM_ACT_UNKNOWN;
    char acttype[32] = {};
    if (int ret = shmcm_getaction(&act, acttype, nullptr); ret != 0) {
        NMLOG(1, "shmcm_getaction() failed(ret:%d)", ret);
        act = NM_ACT_UNKNOWN;
    }
    const bool resume = is_resume_action(act);
    NMLOG(4, resume ? "Resume start!" : "Normal start!");
    char host[256] = {};
    if (!cs::short_host_name(host)) {
        NMLOG(1, "gethostname() failed(errno:%d) -> use localhost", errno);
        std::strcpy(host, "localhost");
    }
    // Needed before nploadnode, which looks for this name in the server list, and before
    // load_entry, which puts it in the key for the local device.
    std::memcpy(gTable.name, host, sizeof gTable.name);
    std::memcpy(g_nm.myname, host, sizeof g_nm.myname);
    auto release = [&](int status) {
        detachipc();
        g_np.nptypelist.clear();
        g_np.pstat.clear();
        return leave(status);
    };
    if (int ret = nploadnode(); ret != 0) {
        NMLOG(1, "nploadnode() failed(ret:%d)", ret);
        return release(ret);
    }
    NMLOG(4, "My node : %s", gTable.name);
    if (int ret = resume ? loadnprsc_resume() : loadnprsc(); ret != 0) {
        NMLOG(1, "%s() failed(ret:%d)", resume ? "loadnprsc_resume" : "loadnprsc", ret);
        NMLOG(4, "nm_npmain shutting down");
        return release(ret);
    }
    for (auto& t : g_np.nptypelist) {
        if (int ret = loadpath(t.type, t.path); ret != 0) {
            NMLOG(1, "loadpath(%s) failed(ret:%d)", t.type, ret);
            NMLOG(4, "nm_npmain shutting down");
            return release(ret);
        }
    }
    // From here on failures are logged but no longer end the process.
    if (int ret = loadnpmgrlist(); ret != 0) NMLOG(1, "loadnpmgrlist failed.(ret:%d)", ret);
    if (int ret = loaddllproc(); ret != 0) NMLOG(1, "loaddllproc failed.(ret:%d)", ret);
    if (int ret = nploadmypol(); ret != 0) NMLOG(1, "nploadmypol() failed(ret:%d)", ret);
    // The normal path unloads the configuration here, which is why the end of the function calls
    // xmllib_term alone and not leave.
    if (int ret = xmllib_unload_config(); ret != 0)
        NMLOG(1, "xmllib_unload_config() failed(ret:%d)", ret);
    np_share_tables();
    NMLOG(4, "nm_npmain initialized");

    Worker status_thread;
    Worker request_thread;
    start_worker(status_thread, checknpstat, &npstatmutex, &npstatcond, "checknpstat");
    start_worker(request_thread, checknpact, &actmutex, &actcond, "checknpact");
    if (int ret = resourcecontrol(resume ? NP_RC_RESUME : NP_RC_START); ret != 0)
        NMLOG(1, "resourcecontrol(START) failed(ret:%d)", ret);
    join_worker(status_thread, "checknpstat");
    join_worker(request_thread, "checknpact");
    // Threads must be finished before the segment is detached and the plug-ins are closed, since
    // they may still use both.
    npres::npres_join_abandoned();

    detachipc();
    close_plugins();
    // The plug-ins are closed: nothing may reach their callbacks' tables any more.
    NMLOG(8, "nm_npmain shutting down");
    xmllib_term();
    return 0;
}
