// Server state: the state thread turns the per-resource heartbeat results of the node-manager
// segment into one status per server, raises the events and alerts of servers and heartbeat
// resources coming and going, hands a lost server to the network-partition process and
// tells the control daemon through the node-map change notice. A live server that no API
// heartbeat resource sees any longer for a whole watch time is reported by its
// communication-error thread.
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "moxipc.h"
#include "nm.h"
#include "shmnm.h"

namespace {

constexpr int SEM_TIMEOUT = 10;

struct Results {
    std::vector<int> stat;
    std::vector<std::string> names;
};

// The server's result per heartbeat resource with the resources' names, or nothing.
bool read_results(const char* server, Results* out) {
    int size = 0;
    int ret = shmnm_enumsvrscstat(server, nullptr, &size);
    if (ret != 0) {
        NMLOG(1, "shmnm_enumsvrscstat(%s) failed(ret:%d)", server, ret);
        return false;
    }
    if (size <= 0) {
        NMLOG(8, "shmnm_enumsvrscstat(%s) return invalid size(%d)", server, size);
        return false;
    }
    out->stat.assign(static_cast<size_t>(size) / sizeof(int), 0);
    if ((ret = shmnm_enumsvrscstat(server, out->stat.data(), &size)) != 0) {
        NMLOG(1, "shmnm_enumsvrscstat(%s) failed(ret:%d)", server, ret);
        return false;
    }
    int nsize = 0;
    ret = shmnm_enumrsc(nullptr, nullptr, &nsize);
    if ((ret != 0 && ret != SHMNM_SHORTBUF) || nsize <= 0) {
        NMLOG(1, "shmnm_enumrsc() failed(ret:%d)", ret);
        return false;
    }
    std::vector<char> names(static_cast<size_t>(nsize) + 2, '\0');
    if ((ret = shmnm_enumrsc(nullptr, names.data(), &nsize)) != 0) {
        NMLOG(1, "shmnm_enumrsc() failed(ret:%d)", ret);
        return false;
    }
    out->names.clear();
    for (const char* p = mszfirst(names.data()); p != nullptr; p = msznext(p))
        out->names.emplace_back(p);
    return true;
}

// Logs (and for changes raises) a resource's result for a server.
void report(const std::string& rsc, const char* server, int value, bool first, bool events) {
    const char* r = rsc.c_str();
    switch (value) {
        case NM_ONLINE:
            NMLOG(4, "rsc(%s)/node(%s) -> ONLINE", r, server);
            if (events) nm_event_unless_stopping(nm_ev::resource_up, r, server);
            break;
        case NM_OFFLINE:
            NMLOG(4, "rsc(%s)/node(%s) -> OFFLINE", r, server);
            if (events && !first) nm_event_unless_stopping(nm_ev::resource_down, r, server);
            break;
        case NM_UNUSED:
            NMLOG(4, "rsc(%s)/node(%s) -> UNUSED", r, server);
            break;
        default:
            NMLOG(4, "rsc(%s)/node(%s) -> UNKNOWN(%d)", r, server, value);
            if (events && !first) nm_event(nm_ev::resource_unknown, r, server);
            break;
    }
}

// Reports the results against the previous ones; true when the server had none before.
bool report_results(nm_nodestat& node, Results& res, bool events) {
    const bool first = node.prscstat.empty();
    for (size_t i = 0; i < res.stat.size() && i < res.names.size(); ++i) {
        if (!first && i < node.prscstat.size() && node.prscstat[i] == res.stat[i]) continue;
        report(res.names[i], node.name, res.stat[i], first, events);
    }
    return first;
}

bool any_online(const std::vector<int>& stat) {
    for (int v : stat)
        if (v == NM_ONLINE) return true;
    return false;
}

void write_status(nm_nodestat& node, int status) {
    bool locked = pthread_mutex_lock(&g_nm.npresolvemtx) == 0;
    node.status = status;
    if (status == NM_OFFLINE) node.nuseapi = 1;
    if (int ret = shmnm_setnodestat(node.name, status); ret != 0)
        NMLOG(1, "shmnm_setnodestat(%s) failed(ret:%d)", node.name, ret);
    if (locked) pthread_mutex_unlock(&g_nm.npresolvemtx);
}

void log_table(const nm_nodestat* list) {
    for (int i = 0; i < g_nm.nodenum; ++i) {
        const nm_nodestat& n = list[i];
        if (n.status == NM_ONLINE)
            NMLOG(4, "ONLINE  : %s(%d)", n.name, n.priority);
        else if (n.status == NM_OFFLINE)
            NMLOG(4, "OFFLINE : %s(%d)", n.name, n.priority);
        else
            NMLOG(4, "UNKNOWN : %s(%d)", n.name, n.priority);
    }
}

void* commerrth(void* arg) {
    auto& node = *static_cast<nm_nodestat*>(arg);
    const int hbint = nm_pol()->hbint;
    int wait = (hbint / 1000 < 1 ? 1 : hbint / 1000) * 3;
    if (wait <= 5) {
        NMLOG(4, "wait time: %d -> use %d", wait, 6);
        wait = 6;
    }
    NMLOG(8, "commerrth(sv:%s,wait:%d) enter", node.name, wait);
    bool online = true;
    for (int i = 0; i < wait && online; ++i) {
        if (g_nm.bstopall) {
            online = false;
            break;
        }
        int stat = NM_ONLINE;
        if (int ret = shmnm_getnodestat(node.name, &stat); ret != 0) {
            NMLOG(1, "shmnm_getnodestat(%s) failed(ret:%d)", node.name, ret);
            stat = NM_ONLINE;
        }
        if (stat == NM_OFFLINE) {
            online = false;
        } else if (checkstop() != 0) {
            NMLOG(4, "NOW STOPPING: CANCEL");
            online = false;
        } else {
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
    }
    if (online) {
        int count = 0;
        if (int ret = countuseapi(node.name, &count); ret != 0) {
            NMLOG(1, "countusepai(%s) failed(ret:%d)", node.name, ret);
        } else if (count > 0) {
            NMLOG(4, "recover?(USEAPI: sv=%s,cur=%d)", node.name, count);
        } else {
            node.nuseapi = 0;
            NMLOG(1, "put syslog(USEAPI: sv=%s,cur=%d)", node.name, count);
            nm_event(nm_ev::api_unreachable, node.name);
        }
    } else {
        NMLOG(4, "offline(sv:%s)", node.name);
    }
    NMLOG(8, "commerrth(sv:%s) exit", node.name);
    node.bth = 0;
    NMLOG(8, "commerrth(%s) exit", node.name);
    return nullptr;
}

void start_commerrth(nm_nodestat& node, int count) {
    // A finished thread of this server is joined before the next one starts.
    if (node.pth_joinable) {
        pthread_join(node.pth, nullptr);
        node.pth_joinable = false;
    }
    NMLOG(4, "create commerrth(sv:%s,useapi:%d,prev:%d)", node.name, count, node.nuseapi.load());
    node.bth = 1;
    int ret = pthread_attr_init(&node.pattr);
    if (ret != 0) {
        NMLOG(1, "pthread_attr_init(commerrth) failed(ret:%d,errno:%d)", ret, errno);
        node.bth = 0;
        return;
    }
    setstacksz(&node.pattr);
    ret = pthread_create(&node.pth, &node.pattr, commerrth, &node);
    pthread_attr_destroy(&node.pattr);
    if (ret != 0) {
        NMLOG(1, "pthread_create(commerrth) failed(ret:%d,errno:%d)", ret, errno);
        node.bth = 0;
        return;
    }
    node.pth_joinable = true;
}

void watch_api_heartbeats(nm_nodestat* list) {
    for (int i = 0; i < g_nm.nodenum; ++i) {
        nm_nodestat& node = list[i];
        if (node.status == NM_OFFLINE) continue;
        int count = 0;
        if (int ret = countuseapi(node.name, &count); ret != 0) {
            NMLOG(1, "countusepai() failed(ret:%d)", ret);
            continue;
        }
        if (count >= 1) {
            if (node.nuseapi == 0) {
                NMLOG(4, "USEAPI: sv=%s,cur=%d", node.name, count);
                nm_event(nm_ev::api_reachable, node.name);
            }
            node.nuseapi = count;
        } else if (node.nuseapi != 0 && node.bth == 0) {
            start_commerrth(node, count);
        }
    }
}

// Counts the API heartbeat resources that see a server; with `stop_at_first` the search
// ends at the first one and `last` holds the last result read.
int count_api(const char* server, int* pri_out, bool stop_at_first, int* count, int* last) {
    int pri = 0;
    if (int ret = shmnm_getnodepri(server, &pri); ret != 0) {
        NMLOG(1, "shmnm_getnodepri(%s) failed(ret:%d)", server, ret);
        return 34;
    }
    if (pri_out) *pri_out = pri;
    int size = 0;
    int ret = shmnm_enumrsc(nullptr, nullptr, &size);
    if ((ret != 0 && ret != SHMNM_SHORTBUF) || size <= 2) {
        NMLOG(1, "shmnm_enumrsc() failed(ret:%d)", ret);
        return 28;
    }
    std::vector<char> names(static_cast<size_t>(size) + 2, '\0');
    if ((ret = shmnm_enumrsc(nullptr, names.data(), &size)) != 0) {
        NMLOG(1, "shmnm_enumrsc() failed(ret:%d)", ret);
        return 28;
    }
    int candidates = 0;
    int seen = 0;
    for (const char* rsc = mszfirst(names.data()); rsc != nullptr; rsc = msznext(rsc)) {
        char type[32] = {};
        if ((ret = shmnm_getrscinfo(type, rsc)) != 0) {
            NMLOG(1, "shmnm_getrscinfo(%s) failed(ret:%d)", rsc, ret);
            continue;
        }
        bool api = false;
        for (int t = 0; t < g_nm.typenum; ++t)
            if (std::strcmp(g_nm.ptypelist[t].type, type) == 0 && g_nm.ptypelist[t].useapi != 0)
                api = true;
        if (!api) continue;
        ++candidates;
        int stat = 0;
        if ((ret = shmnm_getrscsvstat(type, rsc, pri, &stat)) != 0) {
            NMLOG(1, "shmnm_getrscsvstat(type:%s,rsc:%s) failed(ret:%d)", type, rsc, ret);
            continue;
        }
        if (last) *last = stat;
        if (stat == NM_ONLINE) {
            ++seen;
            if (stop_at_first) break;
        }
    }
    *count = seen;
    NMLOG(16, "USEAPI: sv=%s,max=%d,cur=%d", server, candidates, seen);
    return 0;
}

}  // namespace

int countuseapi(const char* name, int* count) {
    int seen = 0;
    int ret = count_api(name, nullptr, false, &seen, nullptr);
    if (ret == 0) *count = seen;
    return ret;
}

int checkmystat(int* stat) {
    int seen = 0;
    int last = NM_OFFLINE;
    int ret = count_api(g_nm.myname, &g_nm.mypri, true, &seen, &last);
    if (ret != 0) return ret;
    if (seen > 0) {
        *stat = NM_ONLINE;
        NMLOG(4, "USEAPI: OK");
    } else {
        *stat = last;
        NMLOG(8, "USEAPI: NG");
    }
    return 0;
}

int changestat(nm_nodestat* list) {
    bool changed = false;
    bool partition = false;
    for (int i = 0; i < g_nm.nodenum; ++i) {
        nm_nodestat& node = list[i];
        Results res;
        if (!read_results(node.name, &res)) continue;
        bool first = report_results(node, res, true);
        node.prscstat = res.stat;
        node.nrscstat = static_cast<int>(res.stat.size());
        const bool stopping = checkstop() != 0;
        if (any_online(res.stat)) {
            if (node.status != NM_ONLINE) {
                changed = true;
                if (!stopping) {
                    nm_event(nm_ev::server_started, node.name);
                    actalert(node.name, NM_ONLINE, 0, 0);
                } else {
                    NMLOG(4, "CANCEL SYSLOG: ID=%d", 1);
                }
                NMLOG(4, "node(%s) status change to ONLINE", node.name);
            } else if (first) {
                nm_event_unless_stopping(nm_ev::server_started, node.name);
                NMLOG(4, "node(%s) status change to ONLINE", node.name);
            }
            write_status(node, NM_ONLINE);
        } else {
            if (node.status != NM_OFFLINE) {
                changed = true;
                partition = true;
                if (!stopping) {
                    nm_event(nm_ev::server_stopped, node.name);
                    actalert(node.name, NM_OFFLINE, 0, 0);
                } else {
                    NMLOG(4, "CANCEL SYSLOG: ID=%d", 2);
                }
                NMLOG(4, "node(%s) status change to OFFLINE", node.name);
            }
            write_status(node, NM_OFFLINE);
        }
    }
    if (!g_nm.bwaiting) watch_api_heartbeats(list);
    if (!changed) return 0;
    log_table(list);
    if (checkstop() != 0) return 0;
    if (partition) {
        if (g_nm.npprocpid != 0) {
            if (int ret = actnpresolve(NP_SERVER_DOWN); ret != 0) {
                NMLOG(1, "actnpresolve(SERVER_DOWN) failed(ret:%d)", ret);
                partition = false;
            }
        } else {
            partition = false;
        }
    }
    if (!g_nm.bwaiting && (!partition || g_nm.npprocpid == 0)) {
        NMLOG(4, "set nmchange semaphore(nm -> rc)");
        if (int ret = sem_set_nmchange(); ret != 0)
            NMLOG(1, "sem_set_nmchange() failed(ret:%d)", ret);
    }
    return 0;
}

int getstat_resume(nm_nodestat* list) {
    for (int i = 0; i < g_nm.nodenum; ++i) {
        nm_nodestat& node = list[i];
        Results res;
        if (!read_results(node.name, &res)) continue;
        bool first = report_results(node, res, false);
        node.prscstat = res.stat;
        node.nrscstat = static_cast<int>(res.stat.size());
        if (any_online(res.stat) && node.status == NM_ONLINE && first && !g_nm.brestart)
            nm_event_unless_stopping(nm_ev::server_started, node.name);
    }
    log_table(list);
    return 0;
}

int setoffline(nm_nodestat* list) {
    if (list == nullptr) {
        NMLOG(1, "invalid argument(not change node status)");
        return 0;
    }
    int act = 0;
    char type[32] = {};
    if (int ret = shmcm_getaction(&act, type, nullptr); ret != 0) {
        NMLOG(1, "shmcm_getaction() failed(ret:%d)", ret);
        act = 0;
    }
    if (is_suspend_action(act)) {
        NMLOG(4, "not change node status to OFFLINE(SUSPEND)");
        return 0;
    }
    NMLOG(4, "all node status change to OFFLINE");
    for (int i = 0; i < g_nm.nodenum; ++i) {
        list[i].status = NM_OFFLINE;
        if (int ret = shmnm_setnodestat(list[i].name, NM_OFFLINE); ret != 0)
            NMLOG(1, "shmnm_setnodestat(%s) failed(ret:%d)", list[i].name, ret);
    }
    return 0;
}

void join_commerr_threads(nm_nodestat* list) {
    g_nm.bstopall = 1;
    for (int i = 0; list != nullptr && i < g_nm.nodenum; ++i) {
        if (!list[i].pth_joinable) continue;
        pthread_join(list[i].pth, nullptr);
        list[i].pth_joinable = false;
    }
}

std::atomic<int> bstopstat{0};

void* checkstat(void* arg) {
    auto* list = static_cast<nm_nodestat*>(arg);
    int act = 0;
    getact(&act);
    int ret = 0;
    if (is_resume_action(act) || g_nm.brestart) {
        NMLOG(4, "get first status(RESUME)");
        if ((ret = getstat_resume(list)) != 0) NMLOG(1, "getstat_resume() failed(ret:%d)", ret);
    } else {
        actalert(g_nm.myname, 0, 1, 0);
        if ((ret = changestat(list)) != 0) NMLOG(1, "changestat() failed(ret:%d)", ret);
    }
    pthread_mutex_lock(&g_nm.smutex);
    pthread_cond_signal(&g_nm.scond);
    pthread_mutex_unlock(&g_nm.smutex);
    for (;;) {
        if (g_nm.bexitth || bstopstat) {
            NMLOG(4, "bexitth flag is TRUE");
            break;
        }
        ret = sem_wait_statchange(1);
        if (ret == SEM_TIMEOUT) continue;
        if (ret != 0) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            continue;
        }
        if (g_nm.bexitth || bstopstat) continue;
        NMLOG(16, "recv resource status change semaphore");
        if ((ret = changestat(list)) != 0) NMLOG(1, "changestat() failed(ret:%d)", ret);
    }
    NMLOG(8, "checkstat() exit");
    return const_cast<char*>("0");
}
