// Reading of one monitor from the configuration and its type's policy: settings, server
// filter, forced no-recovery, the recovery chain by relation and final action, and the
// time-out code list.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "cs_text.h"
#include "rm.h"

namespace {

struct Keys {
    std::string m, t;  // "/root/monitor/TYPE@NAME", "/root/TYPE"
};

bool get_int(const std::string& key, int* v, int level, bool required = false) {
    int ret = rm_get_int(key.c_str(), v);
    if (ret != 0)
        RMLOG(required ? 1 : level, "xmllib_get_value() failed. (ret=%#x key=%s size=%d)", ret,
              key.c_str(), 4);
    return ret == 0;
}

bool get_uint(const std::string& key, unsigned* v) {
    int x = 0;
    if (!get_int(key, &x, 1, true)) return false;
    *v = static_cast<unsigned>(x);
    return true;
}

bool get_text(const std::string& key, char* buf, int size, int level) {
    int ret = rm_get_text(key.c_str(), buf, size);
    if (ret != 0)
        RMLOG(level, "xmllib_get_value() failed. (ret=%#x key=%s size=%d)", ret, key.c_str(), size);
    return ret == 0;
}

int opt(const std::string& key, int dflt, int level = 1) {
    int v = 0;
    return get_int(key, &v, level) ? v : dflt;
}

bool runs_here(const RM_MONSRV_INFO* list, int mypri) {
    if (list == nullptr) return true;
    for (; list != nullptr; list = list->pnext) {
        if (list->nprio == mypri) return true;
    }
    return false;
}

struct ActionRow {
    unsigned configured;
    RM_ACTFUNC final;
    int nsync;
    unsigned stored;
    bool force_one;
};

constexpr ActionRow action_table[] = {
    {1, nullptr, 0, 1, true},
    {2, rm_act_grp_stop, 0, 2, true},
    {3, rm_act_cls_stop, 0, 3, false},
    {4, rm_act_sys_stdn, 0, 4, false},
    {5, rm_act_sys_reboot, 0, 5, false},
    {8, rm_act_other, 1, 0x200000b, false},
    {9, rm_act_other, 1, 0x200000c, false},
    {10, rm_act_other, 1, 0x200000d, false},
    {11, rm_act_other, 1, 0x200000e, false},
    {12, rm_act_other, 1, 0x200000f, false},
    {13, rm_act_other, 1, 0x2000010, false},
    {14, rm_act_other, 1, 0x2000011, false},
    {15, rm_act_other, 1, 0x2000012, false},
    {16, rm_act_rsc_stop, 0, 16, true},
};

// Names, copy directory and the two ways, common to both kinds of monitor. Nothing when the
// type or name does not fit its field: cut, it would be taken for another monitor's.
std::optional<Keys> read_head(const char* type, const char* name, RM_MONRSC_INFO& r, int waystart) {
    Keys k{std::string("/root/monitor/") + type + "@" + name, std::string("/root/") + type};
    if (!cs::copy_field(r.sztype, type) || !cs::copy_field(r.szname, name)) {
        RMLOG(1, "monitor name too long. (type=%s name=%s)", type, name);
        return std::nullopt;
    }
    get_text(k.t + "/cpbin", r.szcpbin, sizeof r.szcpbin, 1);
    r.nwaystart = opt(k.m + "/way/start", waystart);
    r.nwaystop = opt(k.m + "/way/stop", 0);
    return k;
}

}  // namespace

int rm_xml_getmonrsc(const char* type, const char* name, RM_MON_INFO* pmon) {
    RM_MONRSC_INFO& r = pmon->rsc;
    const std::optional<Keys> head = read_head(type, name, r, 0);
    if (!head) return RM_NG;
    const Keys& k = *head;
    if (!get_uint(k.m + "/polling/timing", &r.ntiming)) return RM_NG;
    r.nintv_r = static_cast<unsigned>(rm_policy()->monintv_r);
    if (!get_uint(k.m + "/polling/interval", &r.nintv) ||
        !get_uint(k.m + "/polling/timeout", &r.ntmot) ||
        !get_uint(k.m + "/polling/reconfirmation", &r.nretry))
        return RM_NG;
    int ret = rm_xml_set_monsrv(type, name, &r.pmonsrv);
    if (ret != RM_OK) {
        RMLOG(1, "rm_xml_set_monsrv() failed. (ret=%d)", ret);
        return RM_NG;
    }
    if (!get_text(k.m + "/relation/type", r.szreltype, sizeof r.szreltype, 1) ||
        !get_text(k.m + "/relation/name", r.szrelname, sizeof r.szrelname, 1) ||
        !get_uint(k.m + "/emergency/action", &r.naction) ||
        !get_uint(k.m + "/emergency/threshold/script", &r.nscript_max) ||
        !get_uint(k.m + "/emergency/threshold/restart", &r.nrestart_max) ||
        !get_uint(k.m + "/emergency/threshold/fo", &r.nfo_max) ||
        !get_text(k.m + "/target", r.sztargetrsc, sizeof r.sztargetrsc, 1))
        return RM_NG;
    r.ndlrate = opt("/root/cluster/delaywarn/monitor", 80);
    get_int(k.m + "/firstmonwait", &r.nfstwait, 1);
    r.nexctrl = opt(k.m + "/exctrl", 1);
    if (!get_int(k.m + "/proctrl/priority", &r.nprio, 1)) {
        r.nprio = opt("/root/cluster/monitors/proctrl/priority", 0);
    }
    r.nfinal_max =
        static_cast<unsigned>(opt("/root/cluster/monitors/emergency/threshold/final", 1));
    r.bmltag = opt(k.m + "/multi", 0, 2);
    r.skipactflag = opt(k.m + "/skipact", 0, 2);
    r.erractflag = opt(k.m + "/erract", 1, 2);
    r.migflag = opt(k.m + "/emergency/prefailover/migration", 0, 2);
    r.dumpflag = opt(k.m + "/emergency/dumpcollect/set", 0, 2) != 0
                     ? opt(k.m + "/emergency/dumpcollect/use", 0, 2)
                     : 0;
    r.errinfo = opt(k.m + "/emergency/infocollect/use", 0, 2);
    r.errinfotiming = opt(k.m + "/emergency/errinfo/timing", 1, 2);
    r.errinfoto = opt(k.m + "/emergency/infocollect/timeout", 90, 2);
    r.errinfonum = opt(k.m + "/emergency/errinfo/gennum", 5, 2);
    if (r.errinfonum < 1) {
        RMLOG(2, "errinfo gennum is small(%d).", r.errinfonum);
        r.errinfonum = 1;
    } else if (r.errinfonum > 99) {
        RMLOG(2, "errinfo gennum is large(%d).", r.errinfonum);
        r.errinfonum = 99;
    }
    int mypri = 0;
    if (!get_int(std::string("/root/server@") + grmhostname + "/priority", &mypri, 2)) return RM_NG;
    r.setsimulation = opt(k.m + "/setsimu", 0);
    r.performflag = opt(k.t + "/agent/type", 0, 2);
    if (r.performflag == 1) {
        char value[1024] = {};
        if (!get_text(k.t + "/agent/script", value, sizeof value, 2)) return RM_NG;
        rm_agent_path(r.targetpath, value);
        r.startto = opt(k.t + "/agent/act/timeout", 15, 2);
        r.stopto = opt(k.t + "/agent/deact/timeout", 5, 2);
        std::memset(value, 0, sizeof value);
        if (!get_text(k.t + "/agent/target/name", value, sizeof value, 2)) return RM_NG;
        rm_agent_path(r.procpath, value);
        r.finalact = opt("/root/rm/agent/action", 1, 2);
    }
    pmon->mon.td.tid = 0;
    if (r.nwaystart == 0) {
        pmon->mon.pmonfunc = rm_monitor;
    } else {
        r.healthchkflag = opt(k.m + "/emergency/lifechk/use", 0, 2);
        if (std::strcmp(type, "vmw") == 0) {
            if (!get_text(k.m + "/parameters/object", r.relrscname, sizeof r.relrscname, 1))
                return RM_NG;
            r.migtimeout = opt(k.m + "/parameters/waittime", 15, 2);
            unsigned floor = static_cast<unsigned>(rm_policy()->intmargin) + r.nintv;
            if (static_cast<unsigned>(r.migtimeout) < floor) {
                RMLOG(4, "change migto.(from=%d to=%d)", r.migtimeout, static_cast<int>(floor));
                r.migtimeout = static_cast<int>(floor);
            }
            pmon->mon.pmonfunc = rm_monitor_vm;
        } else {
            pmon->mon.pmonfunc = rm_monitor_async;
        }
    }
    if (!runs_here(r.pmonsrv, mypri)) pmon->mon.pmonfunc = nullptr;
    if (r.bmltag != 0 || r.erractflag == 0) {
        RMLOG(
            4,
            "multi-target(%d) recovery-flag(%d), recovery set to none. (type=%s rsc=%s mltflg=%d)",
            r.bmltag, r.erractflag, type, name, r.bmltag);
        std::memset(r.szreltype, 0, sizeof r.szreltype);
        std::snprintf(r.szreltype, sizeof r.szreltype, "cls");
        r.naction = 1;
    }
    RM_RECOVERY_INFO& a = pmon->act;
    a.ncuract = 0;
    a.nsync[0] = a.nsync[1] = a.nsync[2] = 0;
    a.pact[0] = rm_act_exec_script;
    const std::string rel = r.szreltype;
    if (rel == "rsc") {
        a.pact[1] = rm_act_rsc_restart;
        a.pact[2] = rm_act_rsc_fo;
    } else if (rel == "grp") {
        a.pact[1] = rm_act_grp_restart;
        a.pact[2] = rm_act_grp_fo;
    } else if (rel == "cls") {
        a.pact[1] = a.pact[2] = nullptr;
    } else {
        RMLOG(1, "invalid relation. (type=%s)", r.szreltype);
        return RM_INVALID;
    }
    const ActionRow* row = nullptr;
    for (const ActionRow& candidate : action_table) {
        if (candidate.configured == r.naction) row = &candidate;
    }
    if (row == nullptr) {
        RMLOG(1, "invalid recovery. (recovery=%d)", static_cast<int>(r.naction));
        return RM_INVALID;
    }
    a.pact[3] = row->final;
    a.nsync[3] = row->nsync;
    r.naction = row->stored;
    if (row->force_one) r.nfinal_max = 1;

    r.tonotreconfirmflag = opt(k.m + "/emergency/timeout/notreconfirmation/use", 0);
    r.tonotrecoveryflag = opt(k.m + "/emergency/timeout/notrecovery/use", 0);
    r.tocodenum = opt(k.m + "/emergency/timeout/codenum", 0);
    if (r.tocodenum > 0) {
        r.tocodeval =
            static_cast<int*>(std::calloc(static_cast<std::size_t>(r.tocodenum), sizeof(int)));
        if (r.tocodeval == nullptr) {
            RMLOG(1, "malloc() failed. (errno=%d)", errno);
            r.tocodenum = 0;
            return RM_NOMEM;
        }
        for (int i = 1; i <= r.tocodenum; ++i) {
            if (!get_int(k.m + "/emergency/timeout/code" + std::to_string(i) + "/code",
                         &r.tocodeval[i - 1], 1)) {
                std::free(r.tocodeval);
                r.tocodeval = nullptr;
                r.tocodenum = 0;
                break;
            }
        }
    } else {
        r.tocodenum = 0;
    }
    if (rm_chk_monrsc(pmon) != RM_OK) {
        RMLOG(1, "rm_chk_monrsc() failed. (mon=%s)", name);
        return RM_INVALID;
    }
    return RM_OK;
}

int rm_xml_getumonrsc(const char* type, const char* name, RM_MON_INFO* pmon) {
    RM_MONRSC_INFO& r = pmon->rsc;
    const std::optional<Keys> head = read_head(type, name, r, 1);
    if (!head) return RM_NG;
    const Keys& k = *head;
    if (!get_text(k.m + "/relation/type", r.szreltype, sizeof r.szreltype, 1) ||
        !get_text(k.m + "/relation/name", r.szrelname, sizeof r.szrelname, 1))
        return RM_NG;
    r.ndlrate = opt("/root/cluster/delaywarn/monitor", 80);
    r.nexctrl = opt(k.m + "/exctrl", 1);
    get_int(k.m + "/firstmonwait", &r.nfstwait, 1);
    int ret = rm_xml_set_monsrv(type, name, &r.pmonsrv);
    if (ret != RM_OK) {
        RMLOG(1, "rm_xml_set_monsrv() failed. (ret=%d)", ret);
        return RM_NG;
    }
    int mypri = 0;
    if (!get_int(std::string("/root/server@") + grmhostname + "/priority", &mypri, 2)) return RM_NG;
    pmon->mon.td.tid = 0;
    pmon->mon.pmonfunc = runs_here(r.pmonsrv, mypri) ? rm_monitor_user : nullptr;
    pmon->act.ncuract = 0;
    for (RM_ACTFUNC& f : pmon->act.pact) f = nullptr;
    if (rm_chk_umonrsc(pmon) != RM_OK) {
        RMLOG(1, "rm_chk_umonrsc() failed. (mon=%s)", name);
        return RM_INVALID;
    }
    return RM_OK;
}

void rm_free_monitor(RM_MON_INFO* pmon) {
    if (pmon == nullptr) return;
    rm_free_monsrv(pmon->rsc.pmonsrv);
    std::free(pmon->rsc.grplist);
    std::free(pmon->rsc.tocodeval);
    delete pmon;
}
