// Operator actions: start or resume the cluster, start one server, start or stop the
// mirror agents, control monitors, start or stop one resource, restart the management
// services. Each makes its API calls and answers one "ErrorCode" line.
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "answer.h"
#include "apicl.h"
#include "pages.h"

namespace {

int answer(request* r, char* out, int room, const char* name, const char* comment, int code) {
    Answer a(r, out, room);
    if (comment) a.add("%s", comment);
    a.add("ErrorCode=%d\n", code);
    int rv = a.finish();
    if (rv > 0) trace_answer(name, out, rv);
    WLOG(4, "Leave <= %s", name);
    return rv;
}

void enter(const char* name, const char* args) {
    if (args)
        WLOG(4, "Enter => %s(%.80s)", name, args);
    else
        WLOG(4, "Enter => %s(null)", name);
}

bool fits(const char* value, size_t max) {
    return std::strlen(value) <= max;
}

// A name the cluster command gets on its command line: only one the server enumeration
// returns, so no text of the request can become an option of the command.
bool known_server(const char* host, const char* name) {
    int max = std::max(g_conf.srvmaxnum, 1);
    std::vector<MOX_NAME> names(static_cast<size_t>(max));
    int size = max * static_cast<int>(sizeof(MOX_NAME));
    if (apiclw_srv_enum(host, names.data(), &size) != 0) return false;
    int n = std::clamp(size / static_cast<int>(sizeof(MOX_NAME)), 0, max);
    for (int i = 0; i < n; ++i)
        if (fld(names[i].name) == name) return true;
    return false;
}

}  // namespace

int cluster_up_action(request* r, char* args, int, char* out, int room, uint32_t opt) {
    enter(__func__, args);
    if (opt == 2) WLOG(4, "opt=0x%x(%s)", opt, "MOX_UPOPT_RESUME");
    char host[256] = {};
    if (get_hostname(host, sizeof host) < 0) {
        WLOG(1, "get_hostname() failed.");
        return answer(r, out, room, __func__, nullptr, -1);
    }
    WLOG(4, "get host name : %s", host);
    int rc = apiclw_allsrv_start(host, opt);
    int code;
    if (rc == 0) {
        WLOG(4, "apiclw_allsrv_start(%s, %d) called OK. errorcode=0x%0x", host,
             static_cast<int>(opt), rc);
        code = 0;
    } else if (rc == 0x1000023) {
        WLOG(1, "apiclw_allsrv_start(%s, %d) called PART_OK. errorcode=0x%0x", host,
             static_cast<int>(opt), rc);
        code = 1;
    } else {
        WLOG(1, "apiclw_allsrv_start(%s, %d) called failed. errorcode=0x%0x", host,
             static_cast<int>(opt), rc);
        code = -1;
    }
    return answer(r, out, room, __func__, nullptr, code);
}

int server_up_action(request* r, char* args, int len, char* out, int room, uint32_t opt) {
    enter(__func__, args);
    WLOG(4, "opt=%d", static_cast<int>(opt));
    if (!args) {
        WLOG(1, "input parameter cmdparam is null.");
        return -1;
    }
    char* server = getparameter(args, len, "ServerName");
    if (!server) {
        WLOG(1, "not find host parameter.");
        return -2;
    }
    char host[256] = {};
    if (get_hostname(host, sizeof host) < 0) {
        WLOG(1, "get_hostname() failed.");
        return answer(r, out, room, __func__, nullptr, -1);
    }
    WLOG(4, "get all parameter host name:%s server_name:%s", host, server);
    if (!known_server(host, server)) {
        WLOG(1, "not a server of the cluster: %.80s", server);
        return answer(r, out, room, __func__, nullptr, 0x1000002);
    }
    int rc = apiclw_srv_start(host, server, opt);
    if (rc == 0)
        WLOG(4, "call apiclw_srv_start(%s, %s, %d) OK errorcode=0x%0x", host, server,
             static_cast<int>(opt), rc);
    else
        WLOG(1, "failed to call apiclw_srv_start(%s, %s, %d) errorcode=0x%0x", host, server,
             static_cast<int>(opt), rc);
    return answer(r, out, room, __func__, nullptr, rc);
}

int mirror_disk_agent_action(request* r, char* args, int, char* out, int room, int opt) {
    enter(__func__, args);
    WLOG(4, opt == 0 ? "start mirror disk agent." : "stop mirror disk agent.");
    char host[256] = {};
    if (get_hostname(host, sizeof host) < 0) {
        WLOG(1, "get_hostname() failed.");
        return answer(r, out, room, __func__, nullptr, -1);
    }
    int rc = opt == 0 ? apiclw_md_start(host, nullptr, 0) : apiclw_md_stop(host, nullptr, 0);
    const char* call = opt == 0 ? "apiclw_md_start" : "apiclw_md_stop";
    if (rc != 0)
        WLOG(1, "%s(%s) called failed. errorcode=0x%0x", call, host, rc);
    else
        WLOG(4, "%s(%s) called OK. errorcode=0x%0x", call, host, rc);
    return answer(r, out, room, __func__, nullptr, rc == 0 ? 0 : -1);
}

int monitor_action(request* r, char* args, int len, char* out, int room, int action, int all) {
    enter(__func__, args);
    if (!args) {
        WLOG(1, "parameter is null");
        return -1;
    }
    char* svrlen = getparameter(args, len, "SvrLen");
    if (!svrlen) {
        WLOG(1, "failed to get SvrLen from js command");
        return -1;
    }
    int n = std::atoi(svrlen);
    char* mon = nullptr;
    char* type = nullptr;
    if (!all) {
        mon = getparameter(args, len, "MonName");
        if (!mon) {
            WLOG(1, "failed to get monitor name from js command");
            return -1;
        }
        type = getparameter(args, len, "MonType");
        if (!type) {
            WLOG(1, "failed to get monitor type for %s from js command", mon);
            return -1;
        }
    }
    static const char* const action_names[] = {"", "MOX_MONCTRL_SUSPEND", "MOX_MONCTRL_RESUME",
                                               "MOX_MONCTRL_SIMU_START", "MOX_MONCTRL_SIMU_STOP"};
    const char* aname = action >= 1 && action <= 4 ? action_names[action] : "";
    int failed = 0;
    bool partial = false;
    for (int i = n; i >= 1; --i) {
        char key[32];
        std::snprintf(key, sizeof key, "Svr%d", i);
        char* server = getparameter(args, len, key);
        if (!server) {
            WLOG(1, "failed to get server name (%s) from js command", key);
            return -1;
        }
        WLOG(4, "operate to %s monitor. action=%d(%s)", all ? "all" : "one", action, aname);
        int rc = apiclw_mon_ctrl(server, type, mon, action, 0);
        if (rc == 0) {
            if (all)
                WLOG(4, "call apiclw_mon_ctrl(%s, NULL, NULL, action=%d) OK retcode=0x%x", server,
                     action, rc);
            else
                WLOG(4, "call apiclw_mon_ctrl(%s, %s, %s, action=%d, wait=0) OK retcode=0x%x",
                     server, type, mon, action, rc);
        } else if (rc == 0x8000014) {
            WLOG(1, "some error to call apiclw_mon_ctrl(%s, %s, %s, action=%d) retcode=0x%x",
                 server, all ? "NULL" : type, all ? "NULL" : mon, action, rc);
            partial = true;
        } else {
            WLOG(1, "failed to call apiclw_mon_ctrl(%s, %s, %s, action=%d) retcode=0x%x", server,
                 all ? "NULL" : type, all ? "NULL" : mon, action, rc);
            ++failed;
        }
    }
    int code;
    if (partial) {
        code = 1;
    } else if (failed == 0) {
        WLOG(4, "all operation OK");
        code = 0;
    } else if (failed == n) {
        WLOG(2, "at least one server operation failed");
        code = -1;
    } else {
        code = 1;
    }
    return answer(r, out, room, __func__, nullptr, code);
}

int resource_action(request* r, char* args, int len, char* out, int room, int opt) {
    enter(__func__, args);
    WLOG(4, "opt=0x%x (%s)", opt, opt == 1 ? "RSC_START" : "RSC_STOP");
    char* group = getparameter(args, len, "GroupName");
    if (!group) {
        WLOG(1, "not find groupname parameter.");
        return -1;
    }
    char* rsc = getparameter(args, len, "ResourceName");
    if (!rsc) {
        WLOG(1, "not find resourcename parameter.");
        return -1;
    }
    char* type = getparameter(args, len, "ResourceType");
    if (!type) {
        WLOG(1, "not find resourcetype parameter.");
        return -1;
    }
    char* server = nullptr;
    if (opt == 1) {
        server = getparameter(args, len, "ServerName");
        if (!server) {
            WLOG(1, "not find servername parameter.");
            return -1;
        }
    }
    // The API client copies these into fixed fields; a longer value is refused, not cut.
    if (!fits(type, 31) || !fits(group, 255) || !fits(rsc, 255) || (server && !fits(server, 255))) {
        WLOG(1, "parameter too long for the resource operation.");
        return -2;
    }
    int rc;
    if (opt == 1) {
        WLOG(4,
             "get all parameter group name:%s , resource name:%s, resource type:%s, server "
             "name:%s operation type:resource start async",
             group, rsc, type, server);
        rc = apiclw_rsc_start_async(server, rsc, type, group, 1);
        if (rc == 0)
            WLOG(4,
                 "call apiclw_rsc_start_async(%s, %s, %s, %s, MOX_RSCOPT_FORCE) OKerrorcode=0x%0x",
                 server, rsc, type, group, rc);
        else
            WLOG(1,
                 "failed to call apiclw_rsc_start_async(%s, %s, %s, %s, MOX_RSCOPT_FORCE) "
                 "errorcode=0x%0x",
                 server, rsc, type, group, rc);
        return answer(r, out, room, __func__, nullptr, rc);
    }
    char cur[256] = {};
    int found = get_csrv(group, cur);
    if (found != 0) {
        WLOG(1, "find out [%s]'s current online server error", group);
        return answer(r, out, room, __func__, "//can't find current online server\n", found);
    }
    WLOG(4,
         "get all parameter group name:%s , resource name:%s, resource type:%s, server name:%s "
         "operation type:resource stop async",
         group, rsc, type, cur);
    rc = apiclw_rsc_stop_async(cur, rsc, type, group, 1);
    if (rc == 0)
        WLOG(1, "call apiclw_rsc_stop_async(%s, %s, %s, %s, MOX_RSCOPT_FORCE) OK errorcode=0x%0x",
             cur, rsc, type, group, rc);
    else
        WLOG(1,
             "failed to call apiclw_rsc_stop_async(%s, %s, %s, %s, MOX_RSCOPT_FORCE) "
             "errorcode=0x%0x",
             cur, rsc, type, group, rc);
    return answer(r, out, room, __func__, nullptr, rc);
}

int service_action(request* r, char* args, int, char* out, int room, int opt) {
    enter(__func__, args);
    if (opt == 0) WLOG(4, "opt=0x%x (MOX_BOOTOPT_NONE)", opt);
    char host[256] = {};
    if (get_hostname(host, sizeof host) < 0) {
        WLOG(1, "get_hostname() failed.");
        return answer(r, out, room, __func__, nullptr, -1);
    }
    int rc = apiclw_mgr_alt_restart(host, nullptr, 3, opt);
    if (rc == 0)
        WLOG(4,
             "call apiclw_mgr_alt_restart(%s, NULL, MOX_BOOTOBJ_MGR | MOX_BOOTOBJ_ALT, opt=%d) OK "
             "retcode=0x%0x",
             host, opt, rc);
    else
        WLOG(1,
             "failed to call apiclw_mgr_alt_restart(%s, NULL, MOX_BOOTOBJ_MGR | MOX_BOOTOBJ_ALT, "
             "opt=%d) retcode=0x%0x",
             host, opt, rc);
    return answer(r, out, room, __func__, nullptr, rc);
}
