// Network-partition resolution resources: their list (callback code 40), one resource's
// settings (42), a ping resource's address groups (43) and its state on every server with a
// colour (45, 64).
// Each server holds the state for its own id; peers are asked over talk.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "api.h"
#include "api_frame.h"
#include "api_status.h"
#include "gmint.h"
#include "rc.h"
#include "rc_dat_status.h"
#include "shmnm.h"

using rcapi::TraceBlock;

namespace rcapi {

uint32_t np_color(const std::vector<uint32_t>& stats, int local, bool over_all) {
    if (!over_all) {
        // This server's own view: normal, unused, or abnormal for anything else.
        if (local < 0 || static_cast<size_t>(local) >= stats.size()) return 4;
        return stats[local] == 1 ? 0 : stats[local] == 15 ? 15 : 4;
    }
    bool all_off = true, all_unused = true, some_on = false, some_off = false;
    for (uint32_t st : stats) {
        if (st != 2 && st != 9 && st != 15) all_off = false;
        if (st != 15) all_unused = false;
        if (st == 1) some_on = true;
        if (st == 2 || st == 9) some_off = true;
    }
    if (all_unused) return 15;
    if (all_off) return 4;
    if (some_on && some_off) return 3;
    if (some_on) return 0;
    return 9;
}

}  // namespace rcapi

namespace {

constexpr int kMaxList = 16;

int np_frame(const char* func, void* in, int insize, void** out, int* outsize, bool reload,
             const std::function<int(const char* name, const char* type, TraceBlock*)>& body) {
    TraceBlock tb(__FILE__, func);
    char name[256];
    bool ok = rcapi::request_name(in, insize, name);
    tb.in("  [i] name: %.255s", name);
    if (!ok) return tb.done(RC_ERROR_PARAM);
    if (reload) rcapi::reload_config();
    char type[32] = "";
    if (int r = rc_gmint_chgnptype(name, type); r != 0) return tb.done(r);
    int ret = body(name, type, &tb);
    return tb.done(ret != 0 ? rcapi::fail_reply(ret, out, outsize) : 0);
}

// Names of a list with the limit of the record; RC_ERROR_XML when missing or too many.
int bounded_list(const std::string& path, std::vector<std::string>* names) {
    int r = rc_enum_names(path.c_str(), names);
    if (r != 0) {
        if (r == 4) RCTR(1, "xmllib_enum_value(%s) failed(%#x).", path.c_str(), 4u);
        return r == RC_ERROR_ALLOC ? r : RC_ERROR_XML;
    }
    if (names->size() > kMaxList) {
        RCTR(1, "list(%s) is too many. (%d)", path.c_str(), static_cast<int>(names->size()));
        return RC_ERROR_XML;
    }
    return 0;
}

uint32_t np_state(const std::string& srv, int id, const char* name) {
    if (srv == rc_localsrvname) {
        int st = 0;
        if (int r = shmnm_getnprscsvstat(nullptr, name, id, &st); r != 0) {
            RCTR(1, "shmnm_getrscsvstat() failed(%#x).", static_cast<unsigned>(r));
            return 9;
        }
        return static_cast<uint32_t>(st);
    }
    int nodestat = 0;
    if (int r = shmnm_getnodestat(srv.c_str(), &nodestat); r != 0) {
        RCTR(1, "shmnm_getnodestat() failed(%#x).", static_cast<unsigned>(r));
        return 9;
    }
    if (nodestat == MOX_STATUS_OFFLINE) return 9;
    RC_TALKDAT_GET_NPRSCSVSTAT_IN req{};
    req.cmn.code = RC_TALK_GET_NPRSCSVSTAT;
    rcapi::set_text(req.npname, name);
    req.svid = id;
    int32_t answer = 0;
    int size = sizeof answer;
    if (rc_apiclw_rc_talk(srv.c_str(), &req, sizeof req, &answer, &size) != 0) return 9;
    return static_cast<uint32_t>(answer);
}

int np_stat(const char* func, void* in, int insize, void** out, int* outsize, bool old) {
    return np_frame(func, in, insize, out, outsize, false,
                    [&](const char* name, const char* type, TraceBlock* tb) {
                        constexpr size_t head = offsetof(RC_DAT_GET_NPSTAT_OUT, stats);
                        int n = 0;
                        int ret = rcapi::server_table(
                            head, sizeof(RC_DAT_SRVSTAT),
                            [&](const std::string& s, int id, char* e) {
                                auto* entry = reinterpret_cast<RC_DAT_SRVSTAT*>(e);
                                entry->stat = np_state(s, id, name);
                            },
                            out, outsize, &n);
                        if (ret != 0) return ret;
                        auto* rep = static_cast<RC_DAT_GET_NPSTAT_OUT*>(*out);
                        std::string path = std::string("/root/networkpartition/") + type;
                        if (int r = rc_xmllib_getmoxname(path.c_str(), name, &rep->name); r != 0)
                            return r;
                        rep->num = static_cast<uint32_t>(n);
                        std::vector<uint32_t> stats;
                        int local = -1;
                        for (int i = 0; i < n; ++i) {
                            stats.push_back(rep->stats[i].stat);
                            if (std::strcmp(rep->stats[i].srvname.name, rc_localsrvname) == 0)
                                local = i;
                        }
                        rep->color = rcapi::np_color(stats, old ? -1 : local, old);
                        tb->out("  [o] name.name: %s", rep->name.name);
                        tb->out("  [o] color: %d", rep->color);
                        for (int i = 0; i < n; ++i)
                            tb->out("  [o] stats[%d]: %s %d", i, rep->stats[i].srvname.name,
                                    rep->stats[i].stat);
                        return 0;
                    });
}

}  // namespace

int rc_api_get_np_stat(void* in, int insize, void** out, int* outsize) {
    return np_stat(__func__, in, insize, out, outsize, false);
}

int rc_api_get_np_stat_old(void* in, int insize, void** out, int* outsize) {
    return np_stat(__func__, in, insize, out, outsize, true);
}

int rc_api_get_np_info(void* in, int insize, void** out, int* outsize) {
    return np_frame(__func__, in, insize, out, outsize, true,
                    [&](const char* name, const char* type, TraceBlock* tb) {
                        if (int r = rcapi::alloc_reply(sizeof(MOX_NP_INFO), out, outsize); r != 0)
                            return r;
                        auto* rep = static_cast<MOX_NP_INFO*>(*out);
                        rcapi::set_text(rep->name, name);
                        rcapi::set_text(rep->type, type);
                        std::string base =
                            std::string("/root/networkpartition/") + type + "@" + name;
                        rcapi::ValueList v;
                        v.text(base + "/comment", rep->comment, "");
                        v.num(base + "/device", &rep->devid, nullptr);
                        if (int r = v.read(); r != 0) return r;
                        tb->out("  [o] name: %s", rep->name);
                        tb->out("  [o] type: %s", rep->type);
                        tb->out("  [o] comment: %s", rep->comment);
                        tb->out("  [o] devid: %d", rep->devid);
                        return 0;
                    });
}

int rc_api_get_np_ping_info(void* in, int insize, void** out, int* outsize) {
    return np_frame(__func__, in, insize, out, outsize, true,
                    [&](const char* name, const char* type, TraceBlock* tb) {
                        if (std::strcmp(type, "pingnp") != 0) {
                            RCTR(1, "resolution type is invalid. (%s)", type);
                            return RC_ERROR_PARAM;
                        }
                        if (int r = rcapi::alloc_reply(sizeof(MOX_NP_PING_INFO), out, outsize);
                            r != 0)
                            return r;
                        auto* rep = static_cast<MOX_NP_PING_INFO*>(*out);
                        std::string base = std::string("/root/networkpartition/pingnp@") + name;
                        rcapi::ValueList v;
                        v.num(base + "/timeout", &rep->timeout, nullptr);
                        v.num(base + "/interval", &rep->interval, nullptr);
                        v.num(base + "/count", &rep->errornum, nullptr);
                        if (int r = v.read(); r != 0) return r;
                        std::vector<std::string> groups;
                        if (int r = bounded_list(base + "/grp", &groups); r != 0) return r;
                        rep->ipaddrlistnum = static_cast<int32_t>(groups.size());
                        for (size_t g = 0; g < groups.size(); ++g) {
                            std::string gpath = base + "/grp@" + groups[g] + "/list";
                            std::vector<std::string> entries;
                            if (int r = bounded_list(gpath, &entries); r != 0) return r;
                            MOX_NP_PING_ADDR_LIST& list = rep->list[g];
                            list.ipaddrnum = static_cast<int32_t>(entries.size());
                            rcapi::ValueList ips;
                            for (size_t i = 0; i < entries.size(); ++i)
                                ips.text(gpath + "@" + entries[i] + "/ip", list.ipaddr[i], nullptr);
                            if (int r = ips.read(); r != 0) return r;
                            for (size_t i = 0; i < entries.size(); ++i)
                                tb->out("  [o] ipaddr[%d][%d]: %s", static_cast<int>(g),
                                        static_cast<int>(i), list.ipaddr[i]);
                        }
                        tb->out("  [o] timeout: %d", rep->timeout);
                        tb->out("  [o] interval: %d", rep->interval);
                        tb->out("  [o] errornum: %d", rep->errornum);
                        return 0;
                    });
}

int rc_api_enum_np(void* in, int insize, void** out, int* outsize) {
    TraceBlock tb(__FILE__, __func__);
    char type[32];
    std::memset(type, 0, sizeof type);
    if (in != nullptr && insize > 0)
        std::memcpy(type, in, std::min(static_cast<size_t>(insize), sizeof type));
    if (!rcapi::text_ok(type)) return tb.done(RC_ERROR_PARAM);
    tb.in("  [i] type: %s", type);
    if (int r = rcapi::alloc_reply(4, out, outsize); r != 0) return tb.done(r);
    std::vector<std::string> types;
    int ret = rc_enum_names("/root/networkpartition/types", &types);
    if (ret == 4) return tb.done(0);
    if (ret != 0)
        return tb.done(rcapi::fail_reply(ret == RC_ERROR_ALLOC ? ret : RC_ERROR_XML, out, outsize));
    uint32_t num = 0;
    for (const std::string& t : types) {
        if (type[0] != '\0' && t != type) continue;
        std::string path = "/root/networkpartition/" + t;
        std::vector<std::string> list;
        int r = rc_enum_names(path.c_str(), &list);
        if (r == 4) continue;
        if (r != 0)
            return tb.done(rcapi::fail_reply(r == RC_ERROR_ALLOC ? r : RC_ERROR_XML, out, outsize));
        for (const std::string& n : list) {
            if ((r = rcapi::grow_reply(sizeof(MOX_NAME), out, outsize)) != 0) return tb.done(r);
            auto* rec = reinterpret_cast<MOX_NAME*>(static_cast<char*>(*out) + 4) + num;
            ++num;
            std::memcpy(*out, &num, 4);
            if ((r = rc_xmllib_getmoxname(path.c_str(), n.c_str(), rec)) != 0)
                return tb.done(rcapi::fail_reply(r, out, outsize));
        }
    }
    auto* names = reinterpret_cast<MOX_NAME*>(static_cast<char*>(*out) + 4);
    std::qsort(names, num, sizeof(MOX_NAME), rc_xmllib_sortmoxname);
    tb.out("  [o] num: %u", num);
    for (uint32_t i = 0; i < num; ++i) tb.out("  [o] names[%u]: %s", i, names[i].name);
    return tb.done(0);
}
