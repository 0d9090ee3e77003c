// The start-up check of the configuration and the daemon's settings: a summary of the
// installation, servers, groups and resources in the trace logs, refusal of inconsistent
// servers, groups or resources, and every tunable setting with its default and bounds.
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "api.h"
#include "common.h"
#include "cs_text.h"
#include "gmint.h"
#include "moxipc.h"
#include "moxxml.h"
#include "rc.h"
#include "rc_side.h"

int rc_halt_max = 0;
char rc_halt_fname[1024] = "";
int rc_halt_lock = 1;
int rc_halt_rest = 0;
int rc_rscto_opt = 2;
int rc_chkgrp_actonly = 0;
int rc_fo_timeout = 30;
int rc_skip_errchk = 0;
int rc_waitpid_short = 1;
int rc_em_use = 0;
int rc_interval_rscact = 5;
int rc_interval_rscdeact = 5;
int rc_moninst_timeout = 600;
int rc_moninst_srvendto = 0;
int rc_norecovery_rscact = 0;
int rc_norecovery_rscdeact = 0;
int rc_chkanm_grprestart = 1;
int rc_chkanm_rscrestart = 1;
int rc_hb_timeout = 0;
int rc_api_timeout = 86400;
int rc_signal_source = 0;
int rc_hchkuse = 1;
int rc_hchkintv = 60;
int rc_hchkretry = 10;

namespace {

// An integer setting with its default; a read failure names the key.
int setting(const char* key, int def, bool trace = true) {
    int v = def;
    int ret = rc_get_int(key, &v);
    if (ret != 0) {
        if (trace) RCTR(1, "xmllib_get_value(%s) failed(ret:%d)", key, ret);
        return def;
    }
    return v;
}

template <typename T>
struct Reply {
    void* data = nullptr;
    int size = 0;
    ~Reply() { std::free(data); }
    const T* get() const { return static_cast<const T*>(data); }
};

std::vector<std::string> names_of(const Reply<uint8_t>& r) {
    std::vector<std::string> out;
    if (r.data == nullptr || r.size < 4) return out;
    uint32_t num = 0;
    std::memcpy(&num, r.data, 4);
    const auto* names = reinterpret_cast<const MOX_NAME*>(static_cast<uint8_t*>(r.data) + 4);
    for (uint32_t i = 0; i < num && 4 + (i + 1) * sizeof(MOX_NAME) <= static_cast<size_t>(r.size);
         ++i)
        out.emplace_back(names[i].name, strnlen(names[i].name, sizeof names[i].name));
    return out;
}

const char* word(int v, std::initializer_list<std::pair<int, const char*>> table) {
    for (const auto& [k, w] : table)
        if (k == v) return w;
    return nullptr;
}

const char* action_word(unsigned v) {
    static const char* const words[] = {
        "ignore", "giveup",  "stopgroup", "stop",     "halt",   "reboot",   nullptr,  nullptr,
        "sysrq",  "kareset", "kapanic",   "bmcreset", "bmcoff", "bmccycle", "bmcnmi", "iofencing"};
    return v < 16 ? words[v] : nullptr;
}

int check_install(char* instpath) {
    std::ifstream version("/proc/version");
    std::string line;
    if (version && std::getline(version, line)) {
        char buf[256];
        cs::copy_field(buf, line.c_str());
        rc_cutspace(buf);
        RCTR(4, "%s", buf);
    } else {
        RCTR(4, "os is unknown");
    }
    int ret = rc_get_str("/root/all/path", instpath, 1024);
    if (ret != 0) {
        RCTR(1, "xmllib_get_value(%s) failed(%#x).", "/root/all/path", static_cast<unsigned>(ret));
        return -1;
    }
    rc_cutspace(instpath);
    struct stat st {};
    std::string self = std::string(instpath) + "/bin/moxrc";
    if (stat(self.c_str(), &st) == 0) {
        char when[64] = "";
        ctime_r(&st.st_mtime, when);
        if (char* nl = std::strchr(when, '\n'); nl != nullptr) *nl = '\0';
        RCTR(4, "modtime  : %s", when);
    } else {
        RCTR(4, "modtime  : unknown");
    }
    char buf[256] = "";
    if (rc_get_str("/root/all/product", buf, sizeof buf) == 0)
        RCTR(4, "product  : %s", buf);
    else
        RCTR(4, "product  : unknown");
    if (rc_get_str("/root/all/edition", buf, sizeof buf) == 0)
        RCTR(8, "edition  : %s", buf);
    else
        RCTR(8, "edition  : unknown");
    if (rc_get_str("/root/all/version", buf, sizeof buf) == 0) {
        RCTR(4, "version  : %s", buf);
        std::snprintf(g_envblk_ex.moxverfl, sizeof g_envblk_ex.moxverfl, "%s", buf);
        if (const char* dot = std::strchr(g_envblk_ex.moxverfl, '.'); dot != nullptr)
            std::snprintf(g_envblk_ex.moxvermj, sizeof g_envblk_ex.moxvermj, "%.*s",
                          static_cast<int>(dot - g_envblk_ex.moxverfl), g_envblk_ex.moxverfl);
    } else {
        RCTR(4, "version  : unknown");
    }
    int maxnode = 0;
    if (rc_get_int("/root/all/num/server", &maxnode) == 0) {
        g_envblk_ex.maxnode = maxnode;
    } else {
        g_envblk_ex.maxnode = 32;
        RCTR(8, "max node : unknown");
    }
    char clname[32] = "";
    if ((ret = rc_get_str("/root/cluster/name", clname, sizeof clname)) != 0) {
        RCTR(1, "xmllib_get_value(%s) failed(%#x).", "/root/cluster/name",
             static_cast<unsigned>(ret));
        return -1;
    }
    RCTR(4, "clname   : %s", clname);
    return 0;
}

int check_servers() {
    Reply<uint8_t> r;
    if (int ret = rc_api_enum_srv(nullptr, 0, &r.data, &r.size); ret != 0) {
        RCTR(1, "rc_api_enum_srv() failed(%#x).", static_cast<unsigned>(ret));
        return -1;
    }
    std::set<std::string> seen;
    bool local = false;
    for (const std::string& s : names_of(r)) {
        if (!seen.insert(s).second) {
            RCTR(1, "server name dup(%s).", s.c_str());
            return -1;
        }
        if (s == rc_localsrvname) {
            local = true;
            RCTR(4, "servers  : %s *", s.c_str());
        } else {
            RCTR(4, "servers  : %s", s.c_str());
        }
    }
    if (!local) {
        RCTR(1, "local server name is not found. (%s)", rc_localsrvname);
        return -1;
    }
    return 0;
}

int check_resource(const std::string& grp, const std::string& rsc,
                   const std::vector<std::string>& members) {
    RCTR_EX(4, "resources: %s", rsc.c_str());
    Reply<MOX_RSC_COMMON> r;
    if (int ret = rc_api_get_rsccom_core(rsc.c_str(), &r.data, &r.size); ret != 0) {
        RCTR(1, "rc_api_get_rsccom(%s) failed(%#x).", rsc.c_str(), static_cast<unsigned>(ret));
        return -1;
    }
    const MOX_RSC_COMMON* c = r.get();
    if (c->actfo < 0) {
        RCTR(1, "actfo invalid(%d).", c->actfo);
        return -1;
    }
    const char* act = action_word(c->actaction);
    if (act == nullptr) {
        RCTR(1, "actaction invalid(%d).", static_cast<int>(c->actaction));
        return -1;
    }
    const char* deact =
        c->deactaction == 2 || c->deactaction == 3 ? nullptr : action_word(c->deactaction);
    if (deact == nullptr) {
        RCTR(1, "deactaction is invalid(%d).", static_cast<int>(c->deactaction));
        return -1;
    }
    RCTR_EX(4, "resources:  type     : %s",
            std::string(c->type, strnlen(c->type, sizeof c->type)).c_str());
    RCTR_EX(4, "resources:  recovery : %d & %d -> %d -> %s & %s", static_cast<int>(c->actretry),
            static_cast<int>(c->deactretry), c->actfo, act, deact);
    RCTR_EX(4, "resources:  preact   : %d & %d", c->actscriptflag, c->deactscriptflag);
    char* depend = nullptr;
    char* depended = nullptr;
    if (int ret = rc_api_get_rsc_dependency(grp.c_str(), rsc.c_str(), &depend, &depended);
        ret != 0) {
        RCTR(1, "rc_api_get_rsc_dependency(%s) failed(%#x).", rsc.c_str(),
             static_cast<unsigned>(ret));
        return -1;
    }
    int result = 0;
    for (char* d = blkstrhead(depend); d != nullptr && result == 0; d = blkstrnext(d))
        if (rsc == d || std::find(members.begin(), members.end(), d) == members.end()) {
            RCTR(1, "depends is invalid(%s).", d);
            result = -1;
        }
    std::free(depend);
    std::free(depended);
    if (result != 0) return result;
    std::string text(c->depends, strnlen(c->depends, sizeof c->depends));
    RCTR_EX(4, "resources:  depends  : %s", text.empty() ? "-" : text.c_str());
    return 0;
}

int check_group(const std::string& grp) {
    RCTR_EX(4, "groups   : %s", grp.c_str());
    Reply<MOX_GRP_INFO> r;
    if (int ret = rc_api_get_grp_info(const_cast<char*>(grp.c_str()),
                                      static_cast<int>(grp.size()) + 1, &r.data, &r.size);
        ret != 0) {
        RCTR(1, "rc_api_get_grp_info(%s) failed(%#x).", grp.c_str(), static_cast<unsigned>(ret));
        return -1;
    }
    const MOX_GRP_INFO* g = r.get();
    std::string type(g->type, strnlen(g->type, sizeof g->type));
    if (type != "failover" && type != "cluster" && type != "virtualmachine") {
        RCTR(1, "type invalid(%s).", type.c_str());
        return -1;
    }
    const char* start = word(static_cast<int>(g->start), {{0, "manual"}, {1, "auto"}});
    if (start == nullptr) {
        RCTR(1, "start invalid(%d).", static_cast<int>(g->start));
        return -1;
    }
    const char* fstart = word(static_cast<int>(g->forcestart), {{0, "manual"}, {1, "auto"}});
    if (fstart == nullptr) {
        RCTR(2, "forcestart invalid(%d). ignore", static_cast<int>(g->forcestart));
        fstart = "manual(invalid)";
    }
    const char* fo = word(
        static_cast<int>(g->failover),
        {{0, "manual"}, {1, "auto"}, {100, "autonomic"}, {200, "site"}, {201, "site (manual)"}});
    if (fo == nullptr) {
        RCTR(1, "failover invalid(%d).", static_cast<int>(g->failover));
        return -1;
    }
    const char* fb = word(static_cast<int>(g->failback), {{0, "manual"}, {1, "auto"}});
    if (fb == nullptr) {
        RCTR(1, "failback invalid(%d).", static_cast<int>(g->failback));
        return -1;
    }
    const char* ex = word(static_cast<int>(g->exclusive), {{0, "off"}, {1, "normal"}, {2, "high"}});
    if (ex == nullptr) {
        RCTR(1, "exclusive invalid(%d).", static_cast<int>(g->exclusive));
        return -1;
    }
    RCTR_EX(4, "groups   :  type     : %s", type.c_str());
    RCTR_EX(4, "groups   :  start    : %s", start);
    RCTR_EX(4, "groups   :  fstart   : %s", fstart);
    RCTR_EX(4, "groups   :  failover : %s", fo);
    RCTR_EX(4, "groups   :  failback : %s", fb);
    RCTR_EX(4, "groups   :  exclusive: %s", ex);
    size_t npol = (static_cast<size_t>(r.size) - sizeof(MOX_GRP_INFO)) / 4;
    for (size_t i = 0; i < npol; ++i) {
        int32_t id = 0;
        std::memcpy(&id, static_cast<uint8_t*>(r.data) + sizeof(MOX_GRP_INFO) + 4 * i, 4);
        if (id < 0) continue;
        char name[256] = "";
        if (rc_gmint_chgsrvname(id, name) != 0) return -1;
        RCTR_EX(4, "groups   :  policy[%d]: %s", static_cast<int>(i), name);
    }
    RC_DAT_ENUM_RSC_IN in{};
    cs::copy_field(in.grpname, grp.c_str());
    Reply<uint8_t> rl;
    if (int ret = rc_api_enum_rsc(&in, sizeof in, &rl.data, &rl.size); ret != 0) {
        RCTR(1, "rc_api_enum_rsc(%s) failed(%#x).", grp.c_str(), static_cast<unsigned>(ret));
        return -1;
    }
    std::vector<std::string> members = names_of(rl);
    for (const std::string& rsc : members)
        if (check_resource(grp, rsc, members) != 0) return -1;
    return 0;
}

int check_groups() {
    char type[32] = "";
    Reply<uint8_t> r;
    if (int ret = rc_api_enum_grp(type, sizeof type, &r.data, &r.size); ret != 0) {
        RCTR(1, "rc_api_enum_grp() failed(%#x).", static_cast<unsigned>(ret));
        return -1;
    }
    std::vector<std::string> groups = names_of(r);
    for (const std::string& g : groups)
        if (check_group(g) != 0) return -1;
    std::set<std::string> seen;
    for (const std::string& g : groups)
        if (!seen.insert(g).second) {
            RCTR(1, "group name dup(%s).", g.c_str());
            return -1;
        }
    RC_DAT_ENUM_RSC_IN in{};
    Reply<uint8_t> all;
    if (int ret = rc_api_enum_rsc(&in, sizeof in, &all.data, &all.size); ret != 0) {
        RCTR(1, "rc_api_enum_rsc() failed(%#x).", static_cast<unsigned>(ret));
        return -1;
    }
    seen.clear();
    for (const std::string& rsc : names_of(all))
        if (!seen.insert(rsc).second) {
            RCTR(1, "resource name dup(%s).", rsc.c_str());
            return -1;
        }
    Reply<uint8_t> mon;
    if (int ret = rc_api_enum_mon(type, sizeof type, &mon.data, &mon.size); ret != 0)
        RCTR(2, "rc_api_enum_mon() failed(ret:%d). ignore.", ret);
    Reply<uint8_t> np;
    if (int ret = rc_api_enum_np(type, sizeof type, &np.data, &np.size); ret != 0)
        RCTR(2, "rc_api_enum_np() failed(ret:%d). ignore.", ret);
    return 0;
}

int read_settings(const char* instpath) {
    int v = 0;
    if (rc_get_int("/root/reg/rc/halt/count", &v) == 0) {
        rc_halt_max = v;
        RCTR(4, "halt max   : %d", v);
    } else {
        rc_halt_max = 0;
        RCTR(4, "halt max   : unknown");
        RCTR(4, "halt limit : UNLIMITED");
    }
    if (rc_get_str("/root/reg/rc/halt/file", rc_halt_fname, sizeof rc_halt_fname) == 0) {
        RCTR(8, "halt fname : %s", rc_halt_fname);
    } else {
        rc_halt_fname[0] = '\0';
        RCTR(4, "halt fname : unknown");
    }
    if (rc_get_int("/root/reg/rc/halt/lock", &v) == 0) {
        rc_halt_lock = v;
        RCTR(8, "halt lock  : %d", v);
    } else {
        rc_halt_lock = 1;
        RCTR(4, "halt lock  : unknown(use:1)");
    }
    if (rc_get_int("/root/reg/rc/halt/reset", &v) == 0) {
        rc_halt_rest = v;
        RCTR(4, "halt reset : %d(min)", v);
    } else {
        rc_halt_rest = 0;
        RCTR(4, "halt reset : unknown");
    }
    if (rc_halt_max == 0 || rc_halt_fname[0] == '\0') {
        rc_halt_max = rc_halt_lock = rc_halt_rest = 0;
        rc_halt_fname[0] = '\0';
        RCTR(4, "halt limit : UNLIMITED");
    }
    if (rc_get_int("/root/cluster/rsctimeout/rsctoaction", &v) == 0) {
        rc_rscto_opt = v;
        RCTR(4, "rscto opt : %d", v);
    } else {
        rc_rscto_opt = 2;
        RCTR(4, "rscto opt : unknown -> use:%d", rc_rscto_opt);
    }
    char buf[1024] = "bin/moxelog.sh";
    if (int ret = rc_get_str("/root/rc/elog/path", buf, sizeof buf); ret != 0) {
        RCTR(1, "xmllib_get_value(/root/rc/elog/path) failed(ret:%d)", ret);
        std::strcpy(buf, "bin/moxelog.sh");
    }
    rc_cutspace(buf);
    std::snprintf(rc_elog_path, sizeof rc_elog_path, "%s/%s", instpath, buf);
    std::strcpy(buf, "log");
    if (int ret = rc_get_str("/root/rc/elog/arcpath", buf, sizeof buf); ret != 0) {
        RCTR(1, "xmllib_get_value(/root/rc/elog/arcpath) failed(ret:%d)", ret);
        std::strcpy(buf, "log");
    }
    rc_cutspace(buf);
    std::snprintf(rc_elog_arcpath, sizeof rc_elog_arcpath, "%s/%s", instpath, buf);
    RCTR(4, "elog:sh=%s", rc_elog_path);
    RCTR(4, "elog:arcpath=%s", rc_elog_arcpath);
    rc_elog_rotate = setting("/root/rc/elog/rotate", 5);
    rc_elog_pattern = setting("/root/rc/elog/pattern", 1);
    rc_elog_reset = setting("/root/rc/elog/reset", 1800);
    RCTR(4, "elog:rotate=%d,pattern=%d,reset=%d sec", rc_elog_rotate, rc_elog_pattern,
         rc_elog_reset);
    rc_nomem_interval = setting("/root/rc/nomem/interval", 1000);
    rc_nomem_retry = setting("/root/rc/nomem/retry", 10);
    RCTR(4, "nomem:int=%d msec,retry=%d", rc_nomem_interval, rc_nomem_retry);
    rc_chkgrp_actonly = setting("/root/rc/checkgroup/activeonly", 0);
    rc_fo_timeout = setting("/root/rc/failover/timeout", 30);
    if (rc_fo_timeout <= 29) {
        RCTR(1, "invalid rc_fo_timeout(%d) -> use %d", rc_fo_timeout, 30);
        rc_fo_timeout = 30;
    }
    rc_skip_errchk = setting("/root/rc/skip/errchk", 0);
    RCTR(4, "chkgrp:actonly=%d,skip:errchk=%d", rc_chkgrp_actonly, rc_skip_errchk);
    rc_thread_stacksz = setting("/root/rc/thread/stacksize", 0);
    if (rc_thread_stacksz < 0)
        rc_thread_stacksz = 0;
    else if (rc_thread_stacksz > 0 && rc_thread_stacksz < 0x4000)
        rc_thread_stacksz = 0x4000;
    RCTR(4, "thread:stacksize=%d", rc_thread_stacksz);
    rc_waitpid_short = setting("/root/rc/wait/waitpid/short", 1);
    RCTR(4, "wait:waitpid short=%d", rc_waitpid_short);
    rc_em_use = setting("/root/rc/em/use", 0);
    RCTR(4, "em:use=%d", rc_em_use);
    rc_interval_rscact = setting("/root/rc/interval/rscact", 5);
    rc_interval_rscdeact = setting("/root/rc/interval/rscdeact", 5);
    RCTR(4, "interval:rscact=%d,rscdeact=%d", rc_interval_rscact, rc_interval_rscdeact);
    rc_moninst_timeout = setting("/root/rc/moninst/timeout", 600);
    rc_moninst_srvendto = setting("/root/rc/moninst/srvendto", 0);
    RCTR(4, "moninst:timeout=%d, srvendto=%d", rc_moninst_timeout, rc_moninst_srvendto);
    rc_norecovery_rscact = setting("/root/rc/errordetect/rscact/norecovery", 0);
    rc_norecovery_rscdeact = setting("/root/rc/errordetect/rscdeact/norecovery", 0);
    RCTR(4, "norecovery:rscact=%d,rscdeact=%d", rc_norecovery_rscact, rc_norecovery_rscdeact);
    rc_chkanm_grprestart = setting("/root/rc/restart/group/checkanm", 1);
    rc_chkanm_rscrestart = setting("/root/rc/restart/resource/checkanm", 1);
    RCTR(4, "checkanm:grprestart=%d,rscrestart=%d", rc_chkanm_grprestart, rc_chkanm_rscrestart);
    if (int ret = rc_get_int("/root/cluster/heartbeat/timeout", &rc_hb_timeout); ret != 0) {
        RCTR(1, "xmllib_get_value(/root/cluster/heartbeat/timeout) failed(ret:%d)", ret);
        return -1;
    }
    rc_api_timeout = setting("/root/cluster/api/internal/timeout/rc", 86400);
    RCTR(4, "heartbeat:timeout=%d(msec),API:timeout=%d(sec)", rc_hb_timeout, rc_api_timeout);
    rc_signal_source = setting("/root/cluster/signal/source/rc", 0);
    RCTR(4, "signal:source=%d", rc_signal_source);
    return 0;
}

void read_healthcheck() {
    rc_hchkuse = setting("/root/cluster/healthcheck/use", 1);
    rc_hchkintv = setting("/root/cluster/healthcheck/interval", 60);
    if (rc_hchkintv < 1) {
        RCTR(4, "rc_hchkintv : invalid(%d) -> use:%d", rc_hchkintv, 60);
        rc_hchkintv = 60;
    }
    rc_hchkretry = setting("/root/cluster/healthcheck/retry", 10);
    if (rc_hchkretry < 0) rc_hchkretry = 10;
    if (rc_hchkuse != 0) {
        unsigned int now = static_cast<unsigned int>(xmllib_times(nullptr));
        if (int ret = shmcm_sethealthcheck("rc", static_cast<int>(now)); ret != 0)
            RCTR(1, "shmcm_sethealthcheck() failed(%d). ignore", ret);
        RCTR(4, "sethealthcheck(0x%lx).", static_cast<unsigned long>(now));
    }
    RCTR(4, "healthcheck:use=%d,intv=%d,retry=%d", rc_hchkuse, rc_hchkintv, rc_hchkretry);
}

}  // namespace

int rc_check_xml(void) {
    char instpath[1024] = "";
    if (check_install(instpath) != 0 || check_servers() != 0 || check_groups() != 0 ||
        read_settings(instpath) != 0)
        return -1;
    std::snprintf(g_envblk_ex.moxinstpath, sizeof g_envblk_ex.moxinstpath, "%s", instpath);
    read_healthcheck();
    if (int ret = rc_make_autonomiclist(); ret != 0) {
        RCTR(1, "rc_make_autonomiclist() failed(%#x).", static_cast<unsigned>(ret));
        RCTR(1, "autonomic failover is disabled.");
    }
    return 0;
}
