// Additional server and cluster information (callback codes 51, 56, 66), the server groups
// (54, 55, 62) and the final action ordered on this server (52).
//
// A server's additional record lists its mirror-connect, nwl, lock-out and BMC devices in
// four runs behind the fixed part, each run found by its offset from the reply's start.
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "actctrl.h"
#include "api.h"
#include "api_frame.h"
#include "gmint.h"
#include "rc.h"
#include "shmnm.h"

using rcapi::TraceBlock;
using rcapi::ValueList;

namespace {

// The device runs of the additional server record, in reply order.
struct DevRun {
    uint32_t first, last;
};
constexpr DevRun kRuns[] = {{400, 499}, {20000, 20099}, {21000, 21999}, {20500, 20599}};

int info_frame(const char* func, void** out, int* outsize,
               const std::function<int(TraceBlock*)>& body) {
    TraceBlock tb(__FILE__, func);
    rcapi::reload_config();
    int ret = body(&tb);
    return tb.done(ret != 0 ? rcapi::fail_reply(ret, out, outsize) : 0);
}

int srvadd(const char* name, void** out, int* outsize, TraceBlock* tb) {
    if (int r = rc_gmint_chgsrvtype(name, nullptr); r != 0) return r;
    int stat = 0;
    if (int r = shmnm_getnodestat(name, &stat); r != 0) {
        RCTR(1, "shmnm_getnodestat() failed(%#x).", static_cast<unsigned>(r));
        return RC_ERROR_SHM;
    }
    RC_TALKDAT_GET_CPUFREQ_OUT freq{};
    if (stat != MOX_STATUS_OFFLINE) {
        RC_TALKDAT req{RC_TALK_GET_CPUFREQ};
        int size = sizeof freq;
        if (rc_apiclw_rc_talk(name, &req, sizeof req, &freq, &size) != 0) freq = {};
    }
    const std::string path = std::string("/root/server@") + name + "/device";
    std::vector<std::string> devs;
    int ret = rc_enum_names(path.c_str(), &devs);
    if (ret == 4) return 0;  // no devices: an empty reply
    if (ret != 0) return ret == RC_ERROR_ALLOC ? ret : RC_ERROR_XML;
    std::vector<uint32_t> ids;
    for (const std::string& d : devs) {
        uint32_t id = 0;
        if (!rcapi::parse_devid(d, &id)) {
            RCTR(1, "devid(%s) failed.", d.c_str());
            return RC_ERROR_OTHER;
        }
        ids.push_back(id);
    }
    int32_t count[4] = {};
    for (uint32_t id : ids)
        for (int k = 0; k < 4; ++k)
            if (id >= kRuns[k].first && id <= kRuns[k].last) ++count[k];
    const int32_t total = count[0] + count[1] + count[2] + count[3];
    constexpr int32_t head = sizeof(MOX_SRVADD_INFO);
    if (int r = rcapi::alloc_reply(head + static_cast<size_t>(total) * sizeof(MOX_DEV_INFO), out,
                                   outsize);
        r != 0)
        return r;
    auto* base = static_cast<char*>(*out);
    size_t at = head;
    for (const DevRun& run : kRuns)
        for (uint32_t id : ids) {
            if (id < run.first || id > run.last) continue;
            MOX_DEV_INFO dev{};
            const std::string dp = path + "@" + std::to_string(id);
            ValueList v;
            v.text(dp + "/type", dev.type, nullptr);
            v.text(dp + "/info", dev.info, nullptr);
            if (int r = v.read(); r != 0) return r;
            dev.devid = id;
            std::memcpy(base + at, &dev, sizeof dev);
            at += sizeof dev;
            tb->out("  [o] dev: %s %u %s", dev.type, dev.devid, dev.info);
        }
    auto* rec = static_cast<MOX_SRVADD_INFO*>(*out);
    const int32_t dev = sizeof(MOX_DEV_INFO);
    rec->mdcnum = count[0];
    rec->nwnum = count[1];
    rec->ronum = count[2];
    rec->ipminum = count[3];
    rec->mdcoffset = count[0] != 0 ? head : 0;
    rec->nwoffset = count[1] != 0 ? head + dev * count[0] : 0;
    rec->rooffset = count[2] != 0 ? head + dev * (count[0] + count[1]) : 0;
    rec->ipmioffset = count[3] != 0 ? head + dev * (count[0] + count[1] + count[2]) : 0;
    rcapi::set_text(rec->cpufreqstat, std::string(freq.cpufreqstat, strnlen(freq.cpufreqstat, 32)));
    ValueList v;
    v.text(std::string("/root/server@") + name + "/vm/type", rec->vmtype, "");
    v.num(std::string("/root/server@") + name + "/survive", &rec->shtdwnctrl, "0");
    if (int r = v.read(); r != 0) return r;
    tb->out("  [o] mdcnum: %d, nwnum: %d, ronum: %d, ipminum: %d", rec->mdcnum, rec->nwnum,
            rec->ronum, rec->ipminum);
    tb->out("  [o] cpufreqstat: %s, vmtype: %s, shtdwnctrl: %d", rec->cpufreqstat, rec->vmtype,
            rec->shtdwnctrl);
    return 0;
}

// Appends MOX_NAME records to a {num, names} reply.
int names_reply(const std::vector<MOX_NAME>& names, void** out, int* outsize, TraceBlock* tb) {
    if (int r = rcapi::alloc_reply(4 + names.size() * sizeof(MOX_NAME), out, outsize); r != 0)
        return r;
    auto* rep = static_cast<RC_DAT_ENUM_OUT*>(*out);
    rep->num = static_cast<uint32_t>(names.size());
    for (size_t i = 0; i < names.size(); ++i) {
        rep->names[i] = names[i];
        tb->out("  [o] names[%d]: %s %d", static_cast<int>(i), names[i].name, names[i].priority);
    }
    return 0;
}

// A list that may be absent: 0 with no names for "not present".
int optional_list(const std::string& path, std::vector<std::string>* names) {
    int r = rc_enum_names(path.c_str(), names);
    if (r == 4) {
        names->clear();
        return 0;
    }
    return r == 0 || r == RC_ERROR_ALLOC ? r : RC_ERROR_XML;
}

}  // namespace

int rc_api_get_srvadd_info(void* in, int insize, void** out, int* outsize) {
    char name[256];
    bool ok = rcapi::request_name(in, insize, name);
    return info_frame(__func__, out, outsize, [&](TraceBlock* tb) {
        tb->in("  [i] name: %.255s", name);
        return ok ? srvadd(name, out, outsize, tb) : RC_ERROR_PARAM;
    });
}

int rc_api_server_action(void* in, int insize, void** out, int* outsize) {
    TraceBlock tb(__FILE__, __func__);
    struct {
        int32_t opt, timer;
    } req = rcapi::request_copy<decltype(req)>(in, insize);
    tb.in("  [i] opt: %d", req.opt);
    *out = nullptr;
    *outsize = 0;
    if (req.opt != 2 && req.opt != 3 && (req.opt < 8 || req.opt > 15))
        return tb.done(RC_ERROR_PARAM);
    // The daemon already ends this server: the action is its to take.
    if (rc_srv_end != 0) return tb.done(0);
    return tb.done(rc_gmint_srv_action(req.opt));
}

int rc_api_enum_srvgrp(void*, int, void** out, int* outsize) {
    TraceBlock tb(__FILE__, __func__);
    std::vector<std::string> groups;
    std::vector<MOX_NAME> names;
    int ret = optional_list("/root/servergroup", &groups);
    for (size_t i = 0; ret == 0 && i < groups.size(); ++i) {
        MOX_NAME n{};
        ret = rc_xmllib_getmoxname("/root/servergroup", groups[i].c_str(), &n);
        if (ret == RC_ERROR_NAME) ret = RC_ERROR_XML;
        n.type[0] = '\0';
        n.priority = 0;
        names.push_back(n);
    }
    if (ret == 0) ret = names_reply(names, out, outsize, &tb);
    return tb.done(ret != 0 ? rcapi::fail_reply(ret, out, outsize) : 0);
}

int rc_api_enum_srvgrp_srv(void* in, int insize, void** out, int* outsize) {
    TraceBlock tb(__FILE__, __func__);
    char name[256];
    bool ok = rcapi::request_name(in, insize, name);
    tb.in("  [i] srvgrpname: %.255s", name);
    if (!ok) return tb.done(RC_ERROR_PARAM);
    std::vector<std::string> entries;
    int ret = optional_list(std::string("/root/servergroup@") + name + "/policy", &entries);
    std::vector<MOX_NAME> names(entries.size());
    for (const std::string& e : entries) {
        if (ret != 0) break;
        int order = 0;
        ret = rc_gmint_chgsrvgrp_srvid(e.c_str(), name, &order);
        if (ret != 0) break;
        if (names[static_cast<size_t>(order)].name[0] != '\0') {
            RCTR(1, "id dup(%d).", order);
            ret = RC_ERROR_XML;
            break;
        }
        rcapi::set_text(names[static_cast<size_t>(order)].name, e);
        names[static_cast<size_t>(order)].priority = order;
    }
    if (ret == 0) ret = names_reply(names, out, outsize, &tb);
    return tb.done(ret != 0 ? rcapi::fail_reply(ret, out, outsize) : 0);
}

int rc_api_enum_grp_srvgrp(void* in, int insize, void** out, int* outsize) {
    TraceBlock tb(__FILE__, __func__);
    struct {
        char type[32];
        char grpname[256];
    } req = rcapi::request_copy<decltype(req)>(in, insize);
    tb.in("  [i] grpname: %.255s", req.grpname);
    if (!rcapi::text_ok(req.grpname)) return tb.done(RC_ERROR_PARAM);
    const std::string base = std::string("/root/group@") + req.grpname + "/svgpolicy";
    std::vector<std::string> entries;
    int ret = optional_list(base, &entries);
    if (ret == 0 && entries.empty()) RCTR(2, "server group not found.");
    std::vector<MOX_NAME> names(entries.size());
    ValueList v;
    for (size_t i = 0; i < entries.size(); ++i) {
        v.num(base + "@" + entries[i] + "/order", &names[i].priority, nullptr);
        v.text(base + "@" + entries[i] + "/svgname", names[i].name, nullptr);
    }
    if (ret == 0 && !entries.empty()) ret = v.read();
    if (ret == 0) ret = names_reply(names, out, outsize, &tb);
    return tb.done(ret != 0 ? rcapi::fail_reply(ret, out, outsize) : 0);
}

int rc_api_get_moxadd_info_ex(void*, int, void** out, int* outsize) {
    return info_frame(__func__, out, outsize, [&](TraceBlock* tb) {
        if (int r = rcapi::alloc_reply(sizeof(MOX_CLSADD_INFO_EX), out, outsize); r != 0) return r;
        auto* rec = static_cast<MOX_CLSADD_INFO_EX*>(*out);
        char action[32] = "";
        ValueList v;
        v.num("/root/cluster/cialert/use", &rec->cialertflag, "0");
        v.num("/root/cluster/cialert/objitem/group/use", &rec->cialertgrp, "0");
        v.num("/root/cluster/cialert/objitem/monitor/use", &rec->cialertmon, "0");
        v.num("/root/cluster/cialert/objitem/server/use", &rec->cialertsrv, "1");
        v.num("/root/cluster/forcestop/use", &rec->fstopflag, "0");
        v.text("/root/cluster/forcestop/action", action, "");
        v.num("/root/cluster/forcestop/timeout", &rec->fstopto, "3");
        v.num("/root/cluster/messages/use", &rec->enalertflag, "0");
        v.num("/root/cluster/cpufreq/use", &rec->cpufreqflag, "0");
        v.num("/root/cluster/isolate", &rec->autoactflag, "0");
        v.num("/root/cluster/survive/rscact", &rec->rscactctrl, "0");
        v.num("/root/cluster/survive/rscdeact", &rec->rscdeactctrl, "0");
        v.num("/root/cluster/survive/monitor", &rec->monactctrl, "0");
        v.num("/root/cluster/networkpartition/npaction", &rec->nprecoveryact, "2");
        v.num("/root/pm/exec0/recover", &rec->procrecoveryact, "2");
        v.num("/root/rm/agent/retrynum", &rec->harecoveryretry, "3");
        v.num("/root/rm/agent/action", &rec->harecoveryact, "1");
        v.num("/root/rm/errordetect/norecovery", &rec->notrecoveryact, "0");
        v.num("/root/cluster/rsctimeout/rsctoaction", &rec->rscrecoveryact, "2");
        v.num("/root/cluster/npscript/use", &rec->fstopscriptflag, "0");
        if (int r = v.read(); r != 0) return r;
        if (action[0] != '\0') {
            const std::string p =
                std::string("/root/cluster/forcestop/actionitem/") + action + "/name";
            if (int r = rc_get_str(p.c_str(), rec->fstopact, sizeof rec->fstopact); r != 0) {
                RCTR(2, "xmllib_get_value(%s) failed(%#x).", p.c_str(), static_cast<unsigned>(r));
                rec->fstopact[0] = '\0';
            }
        }
        tb->out("  [o] fstopflag: %d, fstopact: %s, fstopto: %d", rec->fstopflag, rec->fstopact,
                rec->fstopto);
        return 0;
    });
}

int rc_api_get_moxjra_info(void*, int, void** out, int* outsize) {
    return info_frame(__func__, out, outsize, [&](TraceBlock* tb) {
        if (int r = rcapi::alloc_reply(sizeof(MOX_CLSJRA_INFO), out, outsize); r != 0) return r;
        auto* r = static_cast<MOX_CLSJRA_INFO*>(*out);
        const std::string j = "/root/jra/";
        ValueList v;
        v.text(j + "path/java", r->instpath, "");
        v.num(j + "javaopt/xmx", &r->heapsize, "0");
        v.text(j + "log/level", r->loglevel, "");
        v.num(j + "log/count", &r->loggennum, "0");
        v.num(j + "log/rotation/common", &r->logrotatemethod, "0");
        v.num(j + "log/maxsize", &r->logsize, "0");
        v.text(j + "log/timerotation/point", r->logstarttime, "");
        v.num(j + "log/timerotation/interval", &r->logrotateint, "0");
        v.num(j + "measure/retry", &r->mearetry, "0");
        v.num(j + "change/count", &r->changecnt, "0");
        v.num(j + "measure/interval/value", &r->meaint, "0");
        v.num(j + "measure/interval/gc", &r->gcmeaint, "0");
        v.num(j + "wl/queue/retry", &r->wlmearetry, "0");
        v.num(j + "wl/queue/change/count", &r->wlchangecnt, "0");
        v.num(j + "wl/queue/measure/interval", &r->wlmeaint, "0");
        v.num(j + "wl/queue/average/interval", &r->wlavemeaint, "0");
        v.num(j + "admin/port", &r->adminport, "0");
        v.num(j + "connect/retry", &r->conretry, "0");
        v.num(j + "connect/wait", &r->conwait, "0");
        v.num(j + "lb/admin/port", &r->lbadminport, "0");
        v.num(j + "lb/healthcheck/html/check", &r->healthchk, "0");
        v.text(j + "lb/healthcheck/html/dir", r->htmldir, "");
        v.text(j + "lb/healthcheck/html/up", r->htmlfile, "");
        v.text(j + "lb/healthcheck/html/down", r->htmlrefile, "");
        v.num(j + "lb/healthcheck/html/retry", &r->htmlretry, "0");
        v.num(j + "lb/healthcheck/html/interval", &r->htmlwait, "0");
        v.num(j + "lb/lbtype", &r->lbtype, "0");
        v.num(j + "lb/bigip/port", &r->port, "0");
        v.text(j + "lb/bigip/mgmtip", r->mgmtip, "");
        if (int e = v.read(); e != 0) return e;
        tb->out("  [o] instpath: %s, adminport: %d", r->instpath, r->adminport);
        return 0;
    });
}
