// Requests 38 and 40: start or stop a resource that a configuration change added while the
// cluster runs. The request handler takes the "dpush" and "resume" locks and reads the
// type's agent path and time-outs; the reply handler runs one worker thread and waits for
// it. The worker enters or removes the resource in the resource-management segment and,
// when this server runs the group, runs the agent with "--dactive" or "--ddeactive" by an
// argument vector (names from the network never meet a shell), waits for it within the
// resource's time-out and records the outcome.
#include <arpa/inet.h>
#include <signal.h>
#include <sys/times.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cs_child.h"
#include "moxxml.h"
#include "rc_util.h"
#include "shmnm.h"
#include "shmrm.h"
#include "trnsv.h"

namespace {

constexpr int kRecordSize = sizeof(TRANS_REQ_RSCCTRL_INFO);
constexpr int kStatusOffline = 2;
constexpr int kStatusOnline = 1;
constexpr int kStatusOnlineFailure = 0x101;
constexpr int kAgentFailed = 19;

void copy_text(char* dst, size_t cap, const std::string& s) {
    std::memset(dst, 0, cap);
    std::memcpy(dst, s.data(), std::min(s.size(), cap - 1));
}

// A type names the policy file that is loaded: a plain name only.
bool plain_name(const std::string& s) {
    if (s.empty() || s == "." || s == "..") return false;
    for (char c : s)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-')) return false;
    return true;
}

// A peer starts or stops only what the configuration being applied (else the current one)
// describes: a listed resource type, a resource of that type, in that group. Any other
// policy names a program (the cluster or group command) that must not run as an agent.
bool configured_resource(const std::string& type, const std::string& rsc, const std::string& grp) {
    if (trnsv_xml_init() != 0) return false;
    const std::string conf = std::string(trnsv_settings()->allpol.inspath) + gtrnsvrscctrl.chkconf;
    MOXXML_XMLDOC* doc = nullptr;
    bool default_loaded = false;
    if (xmllib_load_pathconfig(conf.c_str(), &doc) != 0) {
        doc = nullptr;
        default_loaded = trnsv_xml_loadconfig() == 0;
    }
    auto listed = [](const std::string& path, const std::string& name) {
        std::vector<std::string> names;
        return trnsv_enum_names(path.c_str(), &names) == 0 &&
               std::find(names.begin(), names.end(), name) != names.end();
    };
    // The group's name goes into a look-up path only once it is known to be a group's.
    const bool found = listed("/root/resource/types", type) &&
                       listed("/root/resource/" + type, rsc) && listed("/root/group", grp) &&
                       listed("/root/group@" + grp + "/resource", type + "@" + rsc);
    if (doc != nullptr) {
        xmllib_unload_pathconfig(doc);
        xmllib_change_config(nullptr);
    }
    if (default_loaded) trnsv_xml_unloadconfig();
    trnsv_xml_term();
    return found;
}

int xml_int(const char* key, int fallback) {
    int v = 0;
    return trnsv_get_int(key, &v) == 0 ? v : fallback;
}

}  // namespace

int trnsv_xml_getrscpolicy(const TRANS_REQ_RSCCTRL_INFO& req) {
    TRNSV_RSCCTRL_INFO& g = gtrnsvrscctrl;
    copy_text(g.rsctype, sizeof g.rsctype, trnsv_field(req.rsctype, sizeof req.rsctype));
    copy_text(g.rscname, sizeof g.rscname, trnsv_field(req.rscname, sizeof req.rscname));
    copy_text(g.grpname, sizeof g.grpname, trnsv_field(req.grpname, sizeof req.grpname));
    std::memset(g.cmdpath, 0, sizeof g.cmdpath);
    g.strttmo = g.stoptmo = 180;
    g.grppriority = 0;
    if (trnsv_xml_init() != 0) return TRNSV_SYSTEM;
    if (int rc = trnsv_xml_loadpolicy(g.rsctype); rc != 0) {
        TRNSVLOG(1, "trnsv_xml_loadpolicy() failed. (ret=%d type=%s)", rc, g.rsctype);
        trnsv_xml_term();
        return TRNSV_SYSTEM;
    }
    const std::string type = g.rsctype, rsc = g.rscname, grp = g.grpname;
    std::string key = "/root/" + type + "/path";
    if (int rc = trnsv_get_str(key.c_str(), g.cmdpath, sizeof g.cmdpath); rc != 0) {
        TRNSVLOG(2, "xmllib_get_value() failed. (ret=%#x key=%s sz=%d)", rc, key.c_str(),
                 static_cast<int>(sizeof g.cmdpath));
        trnsv_xml_unloadpolicy(g.rsctype);
        trnsv_xml_term();
        return TRNSV_SYSTEM;
    }
    // The configuration being applied, else the current one.
    const std::string conf = std::string(trnsv_settings()->allpol.inspath) + g.chkconf;
    MOXXML_XMLDOC* doc = nullptr;
    bool default_loaded = false;
    if (int rc = xmllib_load_pathconfig(conf.c_str(), &doc); rc != 0) {
        TRNSVLOG(2, "xmllib_load_pathconfig() failed. (ret=%d path=%s)", rc, conf.c_str());
        doc = nullptr;
        default_loaded = trnsv_xml_loadconfig() == 0;
    }
    g.strttmo = xml_int(("/root/resource/" + type + "@" + rsc + "/act/timeout").c_str(), 180);
    g.stoptmo = xml_int(("/root/resource/" + type + "@" + rsc + "/deact/timeout").c_str(), 180);
    key = "/root/group@" + grp + "/policy@" + g.hostname + "/order";
    if (int rc = trnsv_get_int(key.c_str(), &g.grppriority); rc != 0) {
        TRNSVLOG(1, "xmllib_get_value() failed. (ret=%#x key=%s)", rc, key.c_str());
        int pri = 0;
        if (shmnm_attach() == 0) {
            if (int r = shmnm_getnodepri(g.hostname, &pri); r == 0)
                g.grppriority = pri;
            else
                TRNSVLOG(1, "shmnm_getnodepri(%s) failed(%d).", g.hostname, r);
            shmnm_detach();
        } else {
            TRNSVLOG(1, "shmnm_attach() failed.");
        }
    }
    if (doc != nullptr) {
        xmllib_unload_pathconfig(doc);
        xmllib_change_config(nullptr);
    }
    if (default_loaded) trnsv_xml_unloadconfig();
    int ret = trnsv_xml_unloadpolicy(g.rsctype);
    trnsv_xml_term();
    return ret;
}

// The agent's environment: ours, then the 13 MOX_ strings. 0, 14 or 15.
int trnsv_gmthrd_alloc_envblk(const char* rscname, const char* grpname, char** block) {
    *block = nullptr;
    int env = 0;
    if (int rc = shmrm_getgrpenv(grpname, &env); rc != 0) {
        TRNSVLOG(1, "shmrm_getgrpenv(grp:%s) failed(%#x).", grpname, static_cast<unsigned>(rc));
        return TRNSV_SHM;
    }
    char* own = blkenvalloc();
    if (own == nullptr) {
        TRNSVLOG(1, "blkenvalloc() failed(%#x).(grp:%s,rsc:%s)", static_cast<unsigned>(errno),
                 grpname, rscname);
        return TRNSV_NOMEM;
    }
    const TRNSV_RSCCTRL_INFO& g = gtrnsvrscctrl;
    const std::string version = trnsv_settings()->allpol.clsinfo.version;
    const size_t dot = version.find('.');
    const std::string major = dot == std::string::npos ? std::string() : version.substr(0, dot);
    copy_text(gtrnsvrscctrl.moxvermj, sizeof gtrnsvrscctrl.moxvermj, major);
    const int priority = g.grppriority + 1;
    const std::vector<std::string> vars = {
        std::string("MOX_EVENT=") + ((env & 3) == 1 ? "START" : "FAILOVER"),
        std::string("MOX_SERVER=") + (priority == 1 ? "HOME" : "OTHER"),
        "MOX_PRIORITY=" + std::to_string(priority),
        std::string("MOX_RESOURCENAME=") + rscname,
        std::string("MOX_GROUPNAME=") + grpname,
        "MOX_FACTOR=",
        "MOX_LASTACTION=",
        std::string("MOX_DISK=") + ((env & 0x8) != 0 ? "FAILURE" : "SUCCESS"),
        "MOX_VERSION_FULL=" + version,
        "MOX_VERSION_MAJOR=" + major,
        std::string("MOX_PATH=") + trnsv_settings()->allpol.inspath,
        std::string("MOX_OSNAME=") + g.osname,
        std::string("MOX_OSVER=") + g.osver,
    };
    size_t size = static_cast<size_t>(blksize(own));
    for (const std::string& v : vars) size += v.size() + 1;
    char* out = static_cast<char*>(std::malloc(size));
    if (out == nullptr) {
        TRNSVLOG(1, "malloc(%d) failed(%d).", static_cast<int>(size), errno);
        blkenvfree(own);
        return TRNSV_NOMEM;
    }
    blkcpy(out, own);
    blkenvfree(own);
    for (const std::string& v : vars) blkstrcat(out, v.c_str());
    *block = out;
    return 0;
}

void trnsv_gmthrd_free_envblk(char* block) {
    std::free(block);
}

namespace {

// Runs the agent and waits for it within timeout seconds: 0, 6 or 19.
int run_agent(bool start, const char* envblk, int timeout) {
    const TRNSV_RSCCTRL_INFO& g = gtrnsvrscctrl;
    const char* sign = start ? "+" : "-";
    const std::string program = std::string(trnsv_settings()->allpol.inspath) + "/" + g.cmdpath;
    const char* argv[] = {
        program.c_str(), start ? "--dactive" : "--ddeactive", "-r", g.rscname, "-g", g.grpname,
        nullptr};
    pid_t pid = 0;
    if (prcfork_argv(argv, envblk, &pid) != 0) {
        TRNSVLOG(1, "prcfork failed(%#x).", static_cast<unsigned>(errno));
        return kAgentFailed;
    }
    tms unused{};
    const clock_t since = xmllib_times(&unused);
    const auto budget = static_cast<clock_t>(g.tckconf) * timeout;
    // Polls within timeout seconds; a prompt agent is seen as soon as it ends.
    using Clock = std::chrono::steady_clock;
    const auto until = Clock::now() + std::chrono::seconds(timeout);
    bool running = timeout > 0;
    while (running) {
        if (std::optional<cs::ChildResult> end = cs::wait_pid(pid, std::chrono::milliseconds(0))) {
            if (end->end == cs::ChildEnd::wait_failed) {
                TRNSVLOG(1, "waitpid(%d) failed(%d).", static_cast<int>(pid), end->value);
                return kAgentFailed;
            }
            if (end->end == cs::ChildEnd::signalled) {
                TRNSVLOG(1, " %s %s(%s) is aborted (exit=%#x)", sign, g.rscname, g.rsctype,
                         static_cast<unsigned>(end->wait_status));
                return kAgentFailed;
            }
            if (end->value != 0) {
                TRNSVLOG(1, " %s %s(%s) NG(exit=%d)", sign, g.rscname, g.rsctype, end->value);
                return kAgentFailed;
            }
            TRNSVLOG(4, " %s %s(%s) OK", sign, g.rscname, g.rsctype);
            return 0;
        }
        const clock_t now = xmllib_times(&unused);
        if (now - since > budget) {
            TRNSVLOG(1, "timeout(diff:0x%08x,start:0x%08x,now:0x%08x,to:0x%08x)",
                     static_cast<unsigned>(now - since), static_cast<unsigned>(since),
                     static_cast<unsigned>(now), static_cast<unsigned>(budget));
            break;
        }
        if (Clock::now() >= until) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    TRNSVLOG(1, "process timeover.(rsc:%s)", g.rscname);
    if (prckill(pid) != 0) TRNSVLOG(1, "prckill(%d) failed.", static_cast<int>(pid));
    TRNSVLOG(4, "timeover action is No operation.");
    return TRNSV_TIMEOUT;
}

struct Segments {
    bool rm = false;
    bool nm = false;
    bool attach() {
        rm = shmrm_attach() == 0;
        nm = rm && shmnm_attach() == 0;
        if (!rm || !nm) TRNSVLOG(1, "shared memory attach failed. (rm=%d nm=%d)", rm, nm);
        return rm && nm;
    }
    // 0, or 15 when a detach failed.
    int detach() {
        int ret = 0;
        if (nm && shmnm_detach() != 0) ret = TRNSV_SHM;
        if (rm && shmrm_detach() != 0) ret = TRNSV_SHM;
        rm = nm = false;
        return ret;
    }
};

// Records a start's outcome in the segment; the result, 15 when a write failed.
int record_start(int result, bool activated, bool added, int status_value, int svpri) {
    const TRNSV_RSCCTRL_INFO& g = gtrnsvrscctrl;
    if (activated)
        TRNSVEVENT1((result == 0 ? moxlog::id_of<trnsv_ev::resource_started, const char*>
                                 : moxlog::id_of<trnsv_ev::resource_start_failed, const char*>),
                    g.rscname);
    if (!added) return result;
    if (result == 0) {
        if (shmrm_setrscstat(nullptr, nullptr, g.rscname, status_value) != 0) {
            TRNSVLOG(1, "shmrm_setrscstat(%s,%#x) failed.", g.rscname,
                     static_cast<unsigned>(status_value));
            result = TRNSV_SHM;
            if (!activated) {
                shmrm_rmrsc(nullptr, nullptr, g.rscname);
                return result;
            }
            TRNSVEVENT1(trnsv_ev::resource_start_failed, g.rscname);
            if (shmrm_setrscstat(nullptr, nullptr, g.rscname, kStatusOnlineFailure) != 0)
                return result;
        }
        if (shmrm_setrscsv(nullptr, nullptr, g.rscname, svpri) != 0) return TRNSV_SHM;
        return result;
    }
    if (!activated) {
        if (shmrm_rmrsc(nullptr, nullptr, g.rscname) != 0)
            TRNSVLOG(1, "shmrm_rmrsc(%s) failed.", g.rscname);
        return result;
    }
    if (shmrm_setrscstat(nullptr, nullptr, g.rscname, kStatusOnlineFailure) != 0) return TRNSV_SHM;
    if (shmrm_setrscsv(nullptr, nullptr, g.rscname, svpri) != 0) return TRNSV_SHM;
    return result;
}

}  // namespace

int trnsv_gmthrd_strtrsc_thread() {
    const TRNSV_RSCCTRL_INFO& g = gtrnsvrscctrl;
    int result = 0;
    int status_value = kStatusOffline;
    int svpri = -1;
    bool activated = false;
    bool added = false;
    char* env = nullptr;
    Segments seg;
    if (!seg.attach()) result = TRNSV_SHM;
    if (result == 0) {
        int stat = 0;
        const int rc = shmrm_getrscstat(g.grpname, g.rsctype, g.rscname, &stat);
        if (rc == SHMRM_NOTFOUND) {
        } else if (rc != 0) {
            result = TRNSV_SHM;
        } else if (stat == 0) {
            status_value = 0;
            if (shmrm_rmrsc(nullptr, nullptr, g.rscname) != 0) result = TRNSV_SHM;
        } else if (stat == kStatusOnline || stat == kStatusOffline) {
            TRNSVLOG(4, "resource exists already. (rsc=%s stat=%d)", g.rscname, stat);
            seg.detach();
            return 0;
        } else {
            TRNSVLOG(1, "invalid resource status. (rsc=%s stat=%#x)", g.rscname,
                     static_cast<unsigned>(stat));
            result = TRNSV_SHM;
        }
    }
    if (result == 0) {
        if (shmrm_addrsc(g.grpname, g.rsctype, g.rscname) != 0) {
            TRNSVLOG(1, "shmrm_addrsc(%s,%s,%s) failed.", g.grpname, g.rsctype, g.rscname);
            result = TRNSV_SHM;
        } else {
            added = true;
        }
    }
    char cur[256] = {};
    if (result == 0 && shmrm_getgrpsv(g.grpname, cur) != 0) result = TRNSV_SHM;
    if (result == 0 && (cur[0] == '\0' || std::strcmp(cur, "...") == 0)) {
        svpri = -1;
    } else if (result == 0 && std::strcmp(cur, "???") == 0) {
        svpri = -2;
    } else if (result == 0) {
        if (int rc = shmnm_getnodepri(cur, &svpri); rc != 0) {
            // Goes on without a priority: the group's state still decides.
            TRNSVLOG(1, "shmnm_getnodepri(%s) failed(%d).", cur, rc);
            svpri = -1;
        }
        int gstat = 0;
        if (shmrm_getgrpstat(g.grpname, &gstat) != 0) {
            result = TRNSV_SHM;
        } else {
            status_value = gstat;
            if (gstat == kStatusOnline) {
                TRNSVEVENT2(trnsv_ev::resource_starting, g.rscname, g.grpname);
                activated = true;
                result = trnsv_gmthrd_alloc_envblk(g.rscname, g.grpname, &env);
                if (result == 0 && shmrm_setdescript(g.grpname, g.rsctype, g.rscname, "", 1) != 0)
                    result = TRNSV_SHM;
                if (result == 0) {
                    TRNSVLOG(4, " + %s(%s) starting...", g.rscname, g.rsctype);
                    result = run_agent(true, env, g.strttmo);
                }
            } else if (gstat != kStatusOffline) {
                result = kAgentFailed;
            }
        }
    }
    result = record_start(result, activated, added, status_value, svpri);
    if (int rc = seg.detach(); rc != 0) result = rc;
    trnsv_gmthrd_free_envblk(env);
    return result;
}

int trnsv_gmthrd_stoprsc_thread() {
    const TRNSV_RSCCTRL_INFO& g = gtrnsvrscctrl;
    Segments seg;
    if (!seg.attach()) {
        seg.detach();
        return TRNSV_SHM;
    }
    int result = 0;
    int stat = 0;
    const int rc = shmrm_getrscstat(g.grpname, g.rsctype, g.rscname, &stat);
    if (rc != 0) {
        // Nothing to stop when the resource is not there.
        result = rc == SHMRM_NOTFOUND ? 0 : TRNSV_SHM;
        if (int d = seg.detach(); d != 0) result = d;
        return result;
    }
    char cur[256] = {};
    if (shmrm_getgrpsv(g.grpname, cur) != 0) {
        seg.detach();
        return TRNSV_SHM;
    }
    char* env = nullptr;
    if (std::strcmp(cur, g.hostname) == 0) {
        TRNSVEVENT2(trnsv_ev::resource_stopping, g.rscname, g.grpname);
        result = trnsv_gmthrd_alloc_envblk(g.rscname, g.grpname, &env);
        if (result == 0) {
            if (shmrm_setdescript(g.grpname, g.rsctype, g.rscname, "", 1) != 0)
                TRNSVLOG(1, "shmrm_setdescript(%s) failed.", g.rscname);
            TRNSVLOG(4, " - %s(%s) is stopping...", g.rscname, g.rsctype);
            result = run_agent(false, env, g.stoptmo);
        }
        TRNSVEVENT1((result == 0 ? moxlog::id_of<trnsv_ev::resource_stopped, const char*>
                                 : moxlog::id_of<trnsv_ev::resource_stop_failed, const char*>),
                    g.rscname);
    }
    if (shmrm_setrscstat(nullptr, nullptr, g.rscname, kStatusOffline) != 0) result = TRNSV_SHM;
    if (shmrm_rmrsc(nullptr, nullptr, g.rscname) != 0) result = TRNSV_SHM;
    if (int d = seg.detach(); d != 0) result = d;
    trnsv_gmthrd_free_envblk(env);
    return result;
}

namespace {

int request(TRNSV_CONNECT_INFO& cn, bool start) {
    cn.nstatus = 0;
    const auto* rec = reinterpret_cast<const TRANS_REQ_RSCCTRL_INFO*>(cn.req_data());
    const bool sized = cn.req_size() == static_cast<uint32_t>(kRecordSize);
    const std::string type = sized ? trnsv_field(rec->rsctype, sizeof rec->rsctype) : "";
    const std::string rsc = sized ? trnsv_field(rec->rscname, sizeof rec->rscname) : "";
    const std::string grp = sized ? trnsv_field(rec->grpname, sizeof rec->grpname) : "";
    TRNSVLOG(4, "%s(rsctype=%s,rscname=%s,grpname=%s)", start ? "rsc_start" : "rsc_stop",
             type.c_str(), rsc.c_str(), grp.c_str());
    if (!sized) {
        TRNSVLOG(1, "invalid data size. (host=%s sock=%d sz=%d)", cn.szhost, cn.sock,
                 static_cast<int>(cn.req_size()));
        cn.nstatus = TRANS_RES_STAT_FAIL_INSTRUCTMSG;
        return TRNSV_INVALID;
    }
    if (type.empty() || rsc.empty() || grp.empty() || !plain_name(type)) {
        TRNSVLOG(1, "invalid data.");
        cn.nstatus = TRANS_RES_STAT_FAIL_INSTRUCTMSG;
        return TRNSV_INVALID;
    }
    if (int rc = trnsv_execmutex_acquire(cn, "dpush"); rc != 0) return rc;
    if (int rc = trnsv_execmutex_acquire(cn, "resume"); rc != 0) {
        trnsv_execmutex_release(cn, "dpush");
        return rc;
    }
    // Read under the locks, like the policy and time-outs below.
    if (!configured_resource(type, rsc, grp)) {
        TRNSVLOG(1, "resource is not in the configuration. (type=%s rsc=%s grp=%s)", type.c_str(),
                 rsc.c_str(), grp.c_str());
        trnsv_execmutex_release(cn, "resume");
        trnsv_execmutex_release(cn, "dpush");
        cn.nstatus = TRANS_RES_STAT_FAIL_INSTRUCTMSG;
        return TRNSV_INVALID;
    }
    trnsv_xml_getrscpolicy(*rec);
    return 0;
}

void* start_main(void*) {
    return reinterpret_cast<void*>(static_cast<intptr_t>(trnsv_gmthrd_strtrsc_thread()));
}

void* stop_main(void*) {
    return reinterpret_cast<void*>(static_cast<intptr_t>(trnsv_gmthrd_stoprsc_thread()));
}

int reply(TRNSV_CONNECT_INFO& cn, bool start) {
    const int code = start ? TRANS_RES_RSC_START : TRANS_RES_RSC_STOP;
    pthread_t th{};
    int status = 0;
    bool have_stat = false;
    int32_t stat = 0;
    if (int rc = pthread_create(&th, nullptr, start ? start_main : stop_main, nullptr); rc != 0) {
        TRNSVLOG(1, "pthread_create() failed. (host=%s sock=%d errno=%d)", cn.szhost, cn.sock, rc);
        status = TRANS_RES_STAT_FAIL_UNKOWN;
    } else {
        void* thret = nullptr;
        if (int jrc = pthread_join(th, &thret); jrc != 0) {
            TRNSVLOG(1, "pthread_join() failed. (host=%s sock=%d errno=%d)", cn.szhost, cn.sock,
                     jrc);
            status = TRANS_RES_STAT_FAIL_UNKOWN;
        } else {
            stat = static_cast<int32_t>(reinterpret_cast<intptr_t>(thret));
            TRNSVLOG(4, " pthread_join(&ptrscctrt, thret=0x%x) succeeded.",
                     static_cast<unsigned>(stat));
            have_stat = true;
        }
    }
    TRANS_RES_RSCCTRL_INFO rec{};
    rec.stat = static_cast<int32_t>(htonl(static_cast<uint32_t>(stat)));
    const uint32_t size = have_stat ? sizeof rec : 0;
    int ret = 0;
    if (trnsv_reply(cn, code, 1, status, &rec, size, size) != 0) {
        TRNSVLOG(1, "trnsv_response() failed. (host=%s sock=%d ret=%d)", cn.szhost, cn.sock, 16);
        ret = TRNSV_SYSTEM;
    }
    trnsv_execmutex_release(cn, "resume");
    trnsv_execmutex_release(cn, "dpush");
    return ret;
}

}  // namespace

int trnsv_req_grpmgr_rsc_start(TRNSV_CONNECT_INFO& cn) {
    return request(cn, true);
}
int trnsv_res_grpmgr_rsc_start(TRNSV_CONNECT_INFO& cn) {
    return reply(cn, true);
}
int trnsv_req_grpmgr_rsc_stop(TRNSV_CONNECT_INFO& cn) {
    return request(cn, false);
}
int trnsv_res_grpmgr_rsc_stop(TRNSV_CONNECT_INFO& cn) {
    return reply(cn, false);
}
