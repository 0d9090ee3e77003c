// Waits of a group operation for other groups: a start waits until the groups it depends
// on are online (here or elsewhere), a stop during a server or cluster stop until the
// groups of its stop list are offline. Both poll once a second up to the group's time-out,
// can be cancelled by a request, and let the group's settings decide whether a time-out,
// a cancel or an error lets the operation go on.
#include <sys/times.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "api.h"
#include "gmint.h"
#include "gmthrd.h"
#include "moxxml.h"
#include "rc.h"
#include "rc_util.h"
#include "shmnm.h"
#include "shmrm.h"

namespace {

constexpr int kNoDepend = 0x8000080;
constexpr int kNoStopWait = 0x8000081;
constexpr int kStartTimeout = 0x8000082;
constexpr int kStopTimeout = 0x8000083;

int setting(const std::string& key, int def) {
    int v = def;
    int ret = rc_get_int(key.c_str(), &v);
    if (ret != 0) {
        if (ret != 4)
            RCTR(1, "xmllib_get_value(%s) failed(%#x), ignore.", key.c_str(),
                 static_cast<unsigned>(ret));
        v = def;
    }
    return v;
}

int timeout_of(const std::string& key) {
    int v = setting(key, 1800);
    if (v < 0) {
        RCTR(1, "invalid depto(%d) -> use %d", v, 1800);
        v = 1800;
    }
    return v;
}

struct Dep {
    std::string name;
    int bsame = 0;
    int bwait = 1;
    std::vector<int32_t> policy;
    bool has_policy = false;
};

// The group's status on every server: 9 when unknown, 2 when the server is down.
std::vector<int> status_everywhere(const char* grp, bool* ok) {
    std::vector<int> out;
    std::vector<std::string> servers;
    int ret = rc_enum_names("/root/server", &servers);
    *ok = ret == 0 || ret == 4;
    if (!*ok) {
        RCTR(1, "rc_api_get_grp_stat(%s) failed(%#x).", grp, static_cast<unsigned>(ret));
        return out;
    }
    for (const std::string& s : servers) {
        int node = 0;
        int stat = MOX_STATUS_UNKNOWN;
        if (shmnm_getnodestat(s.c_str(), &node) != 0)
            stat = MOX_STATUS_UNKNOWN;
        else if (node == 2)
            stat = MOX_STATUS_OFFLINE;
        else if (rc_gmint_talk_int(s.c_str(), RC_TALK_GET_GRP_STAT, grp, &stat) != 0)
            stat = MOX_STATUS_UNKNOWN;
        out.push_back(stat);
    }
    return out;
}

bool is_server_name(const char* s) {
    return s[0] != '\0' && std::strcmp(s, "???") != 0 && std::strcmp(s, "...") != 0;
}

// Status of `dep` on its current server: 0 answered (value in *stat, server in *where),
// 1 go to the general check.
int on_current_server(const char* dep, int* stat, std::string* where) {
    char cur[256] = "";
    if (int ret = shmrm_getgrpsv(dep, cur); ret != 0) {
        RCTR(1, "shmrm_getgrpsv(%s) failed(%#x).", dep, static_cast<unsigned>(ret));
        return 1;
    }
    if (!is_server_name(cur)) return 1;
    *where = cur;
    if (std::strcmp(cur, rc_localsrvname) == 0) {
        if (int ret = shmrm_getgrpstat(dep, stat); ret != 0) {
            RCTR(1, "shmrm_getgrpstat(%s) failed(%#x).", dep, static_cast<unsigned>(ret));
            return 1;
        }
        return 0;
    }
    int node = 0;
    if (int ret = shmnm_getnodestat(cur, &node); ret != 0) {
        RCTR(1, "shmnm_getnodestat() failed(%#x).", static_cast<unsigned>(ret));
        return 1;
    }
    if (node == 2) return 1;
    if (int ret = rc_gmint_talk_int(cur, RC_TALK_GET_GRP_STAT, dep, stat); ret != 0) {
        RCTR(2, "rc_apiclw_rc_talk(%s, GET_GRP_STAT) failed(%#x).", cur,
             static_cast<unsigned>(ret));
        return 1;
    }
    return 0;
}

bool started(const char* grp, const Dep& d, int here) {
    if (d.bsame != 0 && d.has_policy) {
        bool in = false;
        for (int32_t id : d.policy) in = in || id == here;
        if (!in) {
            RCTR(4, "DEP(%s): OK(%s): not in fopol", grp, d.name.c_str());
            return true;
        }
    }
    int stat = 0;
    std::string where;
    if (on_current_server(d.name.c_str(), &stat, &where) == 0) {
        if (stat == MOX_STATUS_ONLINE) {
            RCTR(4, "DEP(%s): OK(%s): ONLINE(%s)", grp, d.name.c_str(), where.c_str());
            return true;
        }
        if (stat == MOX_STATUS_ERROR && d.bsame != 0 && where != rc_localsrvname) {
            RCTR(4, "DEP(%s): OK(%s): on server(%s)", grp, d.name.c_str(), where.c_str());
            return true;
        }
        RCTR(8, "DEP(%s): NG(%s): not ONLINE(%d,%s)", grp, d.name.c_str(), stat, where.c_str());
        return false;
    }
    bool ok = false;
    std::vector<int> all = status_everywhere(d.name.c_str(), &ok);
    bool any = false;
    for (int s : all) any = any || s == MOX_STATUS_ONLINE;
    if (any) RCTR(4, "DEP(%s): OK(%s): ONLINE(%s)", grp, d.name.c_str(), "");
    return any;
}

bool stopped(const char* grp, const Dep& d) {
    if (d.bsame != 0) {
        int stat = 0;
        int ret = shmrm_getgrpstat(d.name.c_str(), &stat);
        if (ret != 0)
            RCTR(1, "shmrm_getgrpstat(%s) failed(%#x).", d.name.c_str(),
                 static_cast<unsigned>(ret));
        else if (stat == MOX_STATUS_OFFLINE) {
            RCTR(4, "DEP(%s): OK(%s): OFFLINE on this server", grp, d.name.c_str());
            return true;
        }
    }
    int stat = 0;
    std::string where;
    if (on_current_server(d.name.c_str(), &stat, &where) == 0) {
        if (where == rc_localsrvname) {
            if (stat == MOX_STATUS_OFFLINE) {
                RCTR(4, "DEP(%s): OK(%s): OFFLINE(%s)", grp, d.name.c_str(), where.c_str());
                return true;
            }
            RCTR(8, "DEP(%s): NG(%s): not OFFLINE(%d,%s)", grp, d.name.c_str(), stat,
                 where.c_str());
            return false;
        }
        if (stat != MOX_STATUS_OFFLINE) {
            RCTR(8, "DEP(%s): NG(%s): not OFFLINE(%s)", grp, d.name.c_str(), where.c_str());
            return false;
        }
        RCTR(8, "DEP(%s): NG(%s): maybe OFFLINE(%d,%s), check retry ", grp, d.name.c_str(), stat,
             where.c_str());
    }
    bool ok = false;
    std::vector<int> all = status_everywhere(d.name.c_str(), &ok);
    if (!ok) return false;
    for (int s : all)
        if (s != MOX_STATUS_OFFLINE) {
            RCTR(8, "DEP(%s): NG(%s): not OFFLINE", grp, d.name.c_str());
            return false;
        }
    RCTR(4, "DEP(%s): OK(%s): OFFLINE", grp, d.name.c_str());
    return true;
}

struct WaitKind {
    bool start;
    int no_wait;  // internal code: nothing to wait for
    int timeout_code;
    int ev_begin, ev_done, ev_to_fail, ev_to_go, ev_err_fail, ev_err_go, ev_cancel_fail,
        ev_cancel_go;
};

using S = const char*;
const WaitKind kStart{true,
                      kNoDepend,
                      kStartTimeout,
                      moxlog::id_of<rc_ev::group_waits_for_dependencies, S>,
                      moxlog::id_of<rc_ev::group_dependencies_started, S>,
                      moxlog::id_of<rc_ev::group_dependencies_timed_out, S, S>,
                      moxlog::id_of<rc_ev::group_dependencies_timed_out_go_on, S, S>,
                      moxlog::id_of<rc_ev::group_dependencies_failed, S, S>,
                      moxlog::id_of<rc_ev::group_dependencies_failed_go_on, S, S>,
                      moxlog::id_of<rc_ev::group_dependencies_cancelled, S>,
                      moxlog::id_of<rc_ev::group_dependencies_cancelled_go_on, S>};
const WaitKind kStop{false,
                     kNoStopWait,
                     kStopTimeout,
                     moxlog::id_of<rc_ev::group_waits_for_dependents, S>,
                     moxlog::id_of<rc_ev::group_dependents_stopped, S>,
                     moxlog::id_of<rc_ev::group_dependents_timed_out, S, S>,
                     moxlog::id_of<rc_ev::group_dependents_timed_out_go_on, S, S>,
                     moxlog::id_of<rc_ev::group_dependents_failed, S, S>,
                     moxlog::id_of<rc_ev::group_dependents_failed_go_on, S, S>,
                     moxlog::id_of<rc_ev::group_dependents_cancelled, S>,
                     moxlog::id_of<rc_ev::group_dependents_cancelled_go_on, S>};

// The polls; the internal code of their end.
int poll(const char* grp, THINFO* info, std::vector<Dep>& deps, int rounds, bool start, int here,
         std::string* text) {
    const clock_t begin = xmllib_times(nullptr);
    const unsigned limit = static_cast<unsigned>(rounds) * static_cast<unsigned>(rc_tckconf);
    for (int i = 0; i < rounds; ++i) {
        // Written by a request thread while this one polls.
        if (std::atomic_ref<int>(info->bcanceldepwait).load() == 1) {
            RCTR(4, "DEP(%s): wait canceled", grp);
            return RC_ERROR_CANCEL;
        }
        bool all = true;
        for (Dep& d : deps) {
            if (d.bwait == 0) continue;
            if (start ? started(grp, d, here) : stopped(grp, d))
                d.bwait = 0;
            else
                all = false;
        }
        if (all) {
            RCTR(4, "DEP(%s): all depend group OK", grp);
            return 0;
        }
        const clock_t now = xmllib_times(nullptr);
        if (rc_ticks_passed(static_cast<unsigned>(now), static_cast<unsigned>(begin), limit)) {
            RCTR(1, "timeout(diff:0x%08x,start:0x%08x,now:0x%08x,to:0x%08x)",
                 static_cast<unsigned>(now - begin), static_cast<unsigned>(begin),
                 static_cast<unsigned>(now), limit);
            break;
        }
        if (i + 1 < rounds) rc_sleep_ms(1000);
    }
    RCTR(1, "DEP(%s): timeout", grp);
    int shown = 0;
    bool more = false;
    for (const Dep& d : deps) {
        if (d.bwait == 0) continue;
        RCTR(4, start ? "DEP(%s): NG(%s): not ONLINE" : "DEP(%s): NG(%s): not OFFLINE", grp,
             d.name.c_str());
        if (shown == 0)
            *text = d.name;
        else if (shown < 7)
            *text += "," + d.name;
        else
            more = true;
        ++shown;
    }
    if (more) *text += ",...";
    return start ? kStartTimeout : kStopTimeout;
}

int finish(const char* grp, const WaitKind& k, int code, const std::string& text, int toaction,
           int cancelaction, int erraction) {
    int result = code;
    if (code == k.no_wait) {
        result = 0;
    } else if (code == k.timeout_code) {
        RCEVT(toaction != 0 ? k.ev_to_go : k.ev_to_fail, grp, text.c_str());
        if (toaction != 0) RCTR(4, "DEP(%s): continue to %s", grp, k.start ? "start" : "stop");
        result = toaction != 0 ? 0 : code;
    } else if (code == RC_ERROR_CANCEL) {
        RCEVT(cancelaction != 0 ? k.ev_cancel_go : k.ev_cancel_fail, grp);
        if (cancelaction != 0) RCTR(4, "DEP(%s): continue to %s", grp, k.start ? "start" : "stop");
        result = cancelaction != 0 ? 0 : code;
    } else if (code != 0) {
        RCEVT(erraction != 0 ? k.ev_err_go : k.ev_err_fail, grp, text.c_str());
        if (erraction != 0) RCTR(4, "DEP(%s): continue to %s", grp, k.start ? "start" : "stop");
        result = erraction != 0 ? 0 : code;
    } else {
        RCEVT(k.ev_done, grp);
    }
    return result;
}

// The dependency list at `path`: the internal no-wait code, 0 with names, or an error.
int dep_list(const char* grp, const std::string& path, const WaitKind& k, std::vector<Dep>* deps) {
    std::vector<std::string> names;
    int ret = rc_enum_names(path.c_str(), &names);
    if (ret == 4) {
        RCTR(4, "DEP(%s): no depend", grp);
        return k.no_wait;
    }
    if (ret != 0) {
        RCTR(1, "xmllib_enum_value(%s) failed(%#x), ignore.", path.c_str(),
             static_cast<unsigned>(ret));
        return k.no_wait;
    }
    RCEVT(k.ev_begin, grp);
    if (names.empty()) RCTR(1, "DEP(%s): no depend?", grp);
    for (const std::string& n : names) {
        Dep d;
        d.name = n;
        deps->push_back(d);
    }
    return 0;
}

}  // namespace

int rc_gmint_grpdepend_startwait(const char* grpname, THINFO* pthinfo) {
    std::atomic_ref<int>(pthinfo->bdepwait).store(1);
    std::string text = "Internal error.";
    const std::string base = std::string("/root/group@") + grpname + "/depend/act";
    if (int ret = xmllib_reload_config(); ret != 0)
        RCTR(1, "xmllib_reload_config() failed(%#x).", static_cast<unsigned>(ret));
    const int erraction = setting(base + "/erraction", 0);
    const int cancelaction = setting(base + "/cancelaction", 1);
    int toaction = 0;
    int here = -1;
    int code = 0;
    std::vector<Dep> deps;
    if (int ret = rc_gmint_chgsrvid(rc_localsrvname, &here); ret != 0) {
        RCTR(1, "rc_gmint_chgsrvid(%s) failed(%#x).", rc_localsrvname, static_cast<unsigned>(ret));
        code = RC_ERROR_SHM;
    } else if ((code = dep_list(grpname, base + "/depend", kStart, &deps)) == 0 && !deps.empty()) {
        const int rounds = timeout_of(base + "/timeout") + 1;
        toaction = setting(base + "/toaction", 0);
        RCTR(4, "DEP(%s): to(%d),toaction(%d)", grpname, rounds, toaction);
        for (Dep& d : deps) {
            d.bsame = setting(base + "/depend@" + d.name + "/sameserver", 0);
            RCTR(4, "DEP(%s): %s,same(%d)", grpname, d.name.c_str(), d.bsame);
            RcGrpInfo info;
            if (int rret = rc_grp_info_read(d.name.c_str(), &info); rret != 0) {
                RCTR(1, "rc_api_get_grp_info(%s) failed(%#x).", d.name.c_str(),
                     static_cast<unsigned>(rret));
            } else {
                d.policy = info.policy;
                d.has_policy = true;
            }
        }
        code = poll(grpname, pthinfo, deps, rounds, true, here, &text);
    }
    int result = finish(grpname, kStart, code, text, toaction, cancelaction, erraction);
    std::atomic_ref<int>(pthinfo->bdepwait).store(0);
    return result;
}

int rc_gmint_grpdepend_stopwait(const char* grpname, THINFO* pthinfo) {
    std::atomic_ref<int>(pthinfo->bdepwait).store(1);
    std::string text = "Internal error.";
    const std::string base = std::string("/root/group@") + grpname + "/depend/deact";
    int code = 0;
    int toaction = 1;
    int erraction = 1;
    int cancelaction = 1;
    std::vector<Dep> deps;
    if (rc_all_end == 0 && rc_srv_end == 0) {
        RCTR(8, "DEP(%s): not wait(not rc_[all|srv]_end)", grpname);
        code = kNoStopWait;
    } else {
        if (int ret = xmllib_reload_config(); ret != 0)
            RCTR(1, "xmllib_reload_config() failed(%#x).", static_cast<unsigned>(ret));
        erraction = setting(base + "/erraction", 1);
        cancelaction = setting(base + "/cancelaction", 1);
        const int cluse = setting(base + "/cluster/use", 1);
        const int clsame = setting(base + "/cluster/sameserver", 0);
        const int svuse = setting(base + "/server/use", 1);
        const int svsame = setting(base + "/server/sameserver", 1);
        RCTR(8, "cluse=%d,clsame=%d,svuse=%d,svsame=%d", cluse, clsame, svuse, svsame);
        const bool all = rc_all_end != 0;
        if (cluse == 0 && svuse == 0) {
            RCTR(8, "DEP(%s): not wait(cluster/server use is 0)", grpname);
            code = kNoStopWait;
        } else if (all && cluse == 0) {
            RCTR(4, "DEP(%s): not wait(all, use is 0)", grpname);
            code = kNoStopWait;
        } else if (!all && svuse == 0) {
            RCTR(4, "DEP(%s): not wait(srv, use is 0)", grpname);
            code = kNoStopWait;
        } else if ((code = dep_list(grpname, base + "/depend", kStop, &deps)) == 0 &&
                   !deps.empty()) {
            const int rounds = timeout_of(base + "/timeout") + 1;
            toaction = setting(base + "/toaction", 1);
            const int same = all ? clsame : svsame;
            RCTR(4,
                 all ? "DEP(%s): to(%d),toaction(%d),same(%d),clstop"
                     : "DEP(%s): to(%d),toaction(%d),same(%d),svstop",
                 grpname, rounds, toaction, same);
            for (Dep& d : deps) {
                d.bsame = same;
                RCTR(4, "DEP(%s): %s", grpname, d.name.c_str());
            }
            code = poll(grpname, pthinfo, deps, rounds, false, -1, &text);
        }
    }
    int result = finish(grpname, kStop, code, text, toaction, cancelaction, erraction);
    std::atomic_ref<int>(pthinfo->bdepwait).store(0);
    return result;
}

int rc_gmint_cancel_grpwait(const char* grpname, int) {
    std::lock_guard<std::mutex> lock(rc_grpint_grp_th_mutex);
    for (THINFO* p = rc_grpint_thinfo_head->next; p != nullptr; p = p->next)
        if (std::strncmp(p->grpname, grpname, sizeof p->grpname) == 0 &&
            std::atomic_ref<int>(p->bdepwait).load() == 1) {
            std::atomic_ref<int>(p->bcanceldepwait).store(1);
            return 0;
        }
    RCTR(4, "not depend waiting(%s)", grpname);
    return 0;
}
