// Requests that go round the servers one after another over talk: the recorded times of
// servers, groups, resources and monitors (codes 69-71), clearing them and telling the
// watchers (72, 73), the servers' clocks (76) and the membership record of an outside
// clusterware's group (78).
//
// Each server answers for itself; an offline server, or one that does not answer, gets
// entries with the time "-" built here from the local lists, so a reply always holds
// every server's entries in the same order.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "api.h"
#include "api_frame.h"
#include "gmint.h"
#include "rc.h"
#include "rc_dat_info.h"
#include "shmnm.h"

namespace {

using rcapi::TraceBlock;

// The codes a talk gives when the peer cannot be reached; expected, never traced.
bool unreachable(int ret) {
    return ret == 0x1000009 || ret == 0x1000011;
}

void trace_talk(const char* srv, const char* what, int ret) {
    if (ret != 0 && !unreachable(ret))
        RCTR(1, "rc_apiclw_rc_talk(%s %s) failed(%#x).", srv, what, static_cast<unsigned>(ret));
}

// The request's server, or every configured server in id order.
int servers_of(const char* srvname, std::vector<std::string>* servers) {
    if (srvname[0] != '\0') {
        servers->assign(1, srvname);
        return 0;
    }
    int ret = rc_enum_list_names(rc_api_enum_srv, servers);
    if (ret != 0) RCTR(1, "rc_api_enum_srv() failed(%#x).", static_cast<unsigned>(ret));
    return ret;
}

int node_stat(const std::string& srv, int* stat) {
    if (int r = shmnm_getnodestat(srv.c_str(), stat); r != 0) {
        RCTR(1, "shmnm_getnodestat(%s) failed(%#x).", srv.c_str(), static_cast<unsigned>(r));
        return RC_ERROR_SHM;
    }
    return 0;
}

// Sends `rec` to every live server of the list; offline servers are passed over and a
// talk failure only traced. RC_ERROR_SHM when a server's state cannot be read.
int to_live_servers(const std::vector<std::string>& servers, const void* rec, int size,
                    const char* what) {
    for (const std::string& s : servers) {
        int stat = 0;
        if (int r = node_stat(s, &stat); r != 0) return r;
        if (stat == MOX_STATUS_OFFLINE) {
            RCTR(8, "server(%s) status(%#x).", s.c_str(), static_cast<unsigned>(stat));
            continue;
        }
        // The sender turns its record to network order in place: each server gets a copy.
        std::vector<char> copy(static_cast<const char*>(rec), static_cast<const char*>(rec) + size);
        trace_talk(s.c_str(), what,
                   rc_apiclw_rc_talk(s.c_str(), copy.data(), size, nullptr, nullptr));
    }
    return 0;
}

// One entry a server gives: what the fallback writes when the server cannot answer.
struct Entry {
    std::string target;
    int32_t timetype;
    int32_t type;
};

// Asks one server for its entries; 0 with `got` filled, or the talk's code.
using Ask = std::function<int(const std::string& srv, std::vector<MOX_TIME_INFO>* got)>;

// The gathering frame of codes 69-71: `entries` per server, asked through `ask`.
int gather(const std::vector<std::string>& servers, const std::vector<Entry>& entries,
           const char* what, const Ask& ask, void** out, int* outsize, TraceBlock* tb) {
    const size_t n = servers.size() * entries.size();
    if (int r = rcapi::alloc_reply(4 + n * sizeof(MOX_TIME_INFO), out, outsize); r != 0) return r;
    auto* rep = static_cast<RC_DAT_GET_TIMEINFO_OUT*>(*out);
    size_t at = 0;
    for (const std::string& s : servers) {
        int stat = 0;
        if (int r = node_stat(s, &stat); r != 0) return r;
        std::vector<MOX_TIME_INFO> got;
        int ret = stat == MOX_STATUS_OFFLINE ? -1 : ask(s, &got);
        if (ret > 0) trace_talk(s.c_str(), what, ret);
        if (ret == 0 && got.size() == entries.size()) {
            for (MOX_TIME_INFO& e : got) {
                rcapi::set_text(e.srvname, s);
                rep->info[at++] = e;
            }
            continue;
        }
        for (const Entry& e : entries) {
            MOX_TIME_INFO& t = rep->info[at++];
            rcapi::set_text(t.srvname, s);
            rcapi::set_text(t.target, e.target.empty() ? s : e.target);
            rcapi::set_text(t.time, "-");
            t.timetype = e.timetype;
            t.type = e.type;
        }
    }
    rep->num = static_cast<uint32_t>(n);
    for (size_t i = 0; i < n; ++i)
        tb->out("  [o] info[%d]: %s %s %d/%d %s", static_cast<int>(i), rep->info[i].srvname,
                rep->info[i].target, rep->info[i].timetype, rep->info[i].type, rep->info[i].time);
    return 0;
}

int32_t entry_type(const RC_TALKDAT_TIMEINFO_GRP_ENTRY& e) {
    return e.type;
}
int32_t entry_type(const RC_TALKDAT_TIMEINFO_MON_ENTRY&) {
    return 3;  // monitors
}

// Sends a growing time-information request for `n` entries and takes its answer; the
// peer refuses any other count, and so does this side.
template <class TalkEntry, class TalkIn>
int ask_growing(const std::string& srv, TalkIn talk, size_t n, std::vector<MOX_TIME_INFO>* got) {
    std::vector<char> ans(4 + n * sizeof(TalkEntry), '\0');
    int size = static_cast<int>(ans.size());
    int ret = rc_apiclw_rc_talk(srv.c_str(), &talk, sizeof talk, ans.data(), &size);
    if (ret != 0) return ret;
    int32_t num = 0;
    std::memcpy(&num, ans.data(), 4);
    if (num != static_cast<int32_t>(n)) return RC_ERROR_PARAM;
    const auto* e = reinterpret_cast<const TalkEntry*>(ans.data() + 4);
    for (int32_t i = 0; i < num; ++i) {
        MOX_TIME_INFO ti{};
        rcapi::set_text(ti.target, std::string(e[i].name, strnlen(e[i].name, 32)));
        rcapi::set_text(ti.time, std::string(e[i].time, strnlen(e[i].time, 64)));
        ti.timetype = e[i].timetype;
        ti.type = entry_type(e[i]);
        got->push_back(ti);
    }
    return 0;
}

int timeinfo_srv(const RC_DAT_GET_TIMEINFO_IN& req, void** out, int* outsize, TraceBlock* tb) {
    std::vector<Entry> entries;  // an empty target stands for the server itself
    if (req.type == 1 || req.type == 8) entries.push_back({"", 1, 0});
    if (req.type == 2 || req.type == 8) entries.push_back({"", 2, 0});
    if (entries.empty()) {
        RCTR(1, "invalid type(%d).", req.type);
        return RC_ERROR_PARAM;
    }
    std::vector<std::string> servers;
    if (int r = servers_of(req.srvname, &servers); r != 0) return r;
    Ask ask = [&](const std::string& s, std::vector<MOX_TIME_INFO>* got) {
        RC_TALKDAT_GET_TIMEINFO_SRV_IN talk{{RC_TALK_GET_TIMEINFO_SRV}, req.type};
        RC_TALKDAT_GET_TIMEINFO_SRV_OUT ans{};
        int size = sizeof ans;
        int ret = rc_apiclw_rc_talk(s.c_str(), &talk, sizeof talk, &ans, &size);
        if (ret != 0) return ret;
        for (const Entry& e : entries) {
            MOX_TIME_INFO ti{};
            rcapi::set_text(ti.target, s);
            const char* time = e.timetype == 1 ? ans.starttime : ans.stoptime;
            rcapi::set_text(ti.time, std::string(time, strnlen(time, 64)));
            ti.timetype = e.timetype;
            got->push_back(ti);
        }
        return 0;
    };
    return gather(servers, entries, "timeinfo_srv", ask, out, outsize, tb);
}

int timeinfo_grp(const RC_DAT_GET_TIMEINFO_IN& req, void** out, int* outsize, TraceBlock* tb) {
    std::vector<std::string> servers;
    if (int r = servers_of(req.srvname, &servers); r != 0) return r;
    std::vector<std::string> groups;
    if (req.name[0] != '\0') {
        groups.assign(1, req.name);
    } else if (int r = rc_enum_list_names(rc_api_enum_grp, &groups); r != 0) {
        RCTR(1, "rc_api_enum_grp() failed(%#x).", static_cast<unsigned>(r));
        return r;
    }
    const int t = req.type;
    const bool gs = t == 1 || t == 6 || t == 8, gp = t == 2 || t == 6 || t == 8;
    const bool rs = t == 3 || t == 7 || t == 8, rp = t == 4 || t == 7 || t == 8;
    if (!gs && !gp && !rs && !rp) {
        RCTR(1, "invalid type(%d).", t);
        return RC_ERROR_PARAM;
    }
    std::vector<Entry> entries;
    for (const std::string& g : groups) {
        if (gs) entries.push_back({g, 1, 1});
        if (gp) entries.push_back({g, 2, 1});
        if (!rs && !rp) continue;
        std::vector<std::string> rscs;
        if (int r = rc_enum_rsc_names(g.c_str(), &rscs); r != 0) return r;
        for (const std::string& n : rscs) {
            if (rs) entries.push_back({n, 3, 2});
            if (rp) entries.push_back({n, 4, 2});
        }
    }
    Ask ask = [&](const std::string& s, std::vector<MOX_TIME_INFO>* got) {
        RC_TALKDAT_GET_TIMEINFO_GRP_IN talk{};
        talk.cmn.code = RC_TALK_GET_TIMEINFO_GRP;
        talk.type = t;
        talk.num = static_cast<int32_t>(entries.size());
        rcapi::set_text(talk.grpname, req.name);
        return ask_growing<RC_TALKDAT_TIMEINFO_GRP_ENTRY>(s, talk, entries.size(), got);
    };
    return gather(servers, entries, "timeinfo_grp", ask, out, outsize, tb);
}

int timeinfo_mon(const RC_DAT_GET_TIMEINFO_IN& req, void** out, int* outsize, TraceBlock* tb) {
    std::vector<std::string> servers;
    if (int r = servers_of(req.srvname, &servers); r != 0) return r;
    std::vector<std::string> mons;
    if (req.name[0] != '\0') {
        mons.assign(1, req.name);
    } else if (int r = rc_enum_list_names(rc_api_enum_mon, &mons); r != 0) {
        RCTR(1, "rc_api_enum_mon() failed(%#x).", static_cast<unsigned>(r));
        return r;
    }
    if (req.type != 5) {
        RCTR(1, "invalid type(%d).", req.type);
        return RC_ERROR_PARAM;
    }
    std::vector<Entry> entries;
    for (const std::string& m : mons) entries.push_back({m, 5, 3});
    Ask ask = [&](const std::string& s, std::vector<MOX_TIME_INFO>* got) {
        RC_TALKDAT_GET_TIMEINFO_MON_IN talk{};
        talk.cmn.code = RC_TALK_GET_TIMEINFO_MON;
        talk.type = req.type;
        talk.num = static_cast<int32_t>(entries.size());
        rcapi::set_text(talk.monname, req.name);
        return ask_growing<RC_TALKDAT_TIMEINFO_MON_ENTRY>(s, talk, entries.size(), got);
    };
    return gather(servers, entries, "timeinfo_mon", ask, out, outsize, tb);
}

using Member = int (*)(const RC_DAT_GET_TIMEINFO_IN&, void**, int*, TraceBlock*);

int timeinfo_request(const char* func, void* in, int insize, void** out, int* outsize,
                     Member member) {
    TraceBlock tb(__FILE__, func);
    auto req = rcapi::request_copy<RC_DAT_GET_TIMEINFO_IN>(in, insize);
    tb.in("  [i] type: %d", req.type);
    tb.in("  [i] srvname: %.255s", req.srvname);
    tb.in("  [i] name: %.255s", req.name);
    // Names travel to the peers in 32-byte fields: a longer one names no object.
    if (!rcapi::text_ok(req.srvname) || !rcapi::text_ok(req.name) || strnlen(req.name, 256) >= 32)
        return tb.done(rcapi::fail_reply(RC_ERROR_PARAM, out, outsize));
    int ret = member(req, out, outsize, &tb);
    return tb.done(ret != 0 ? rcapi::fail_reply(ret, out, outsize) : 0);
}

}  // namespace

int rc_api_get_timeinfo_srv(void* in, int insize, void** out, int* outsize) {
    return timeinfo_request(__func__, in, std::min(insize, 260), out, outsize, timeinfo_srv);
}

int rc_api_get_timeinfo_grp(void* in, int insize, void** out, int* outsize) {
    return timeinfo_request(__func__, in, insize, out, outsize, timeinfo_grp);
}

int rc_api_get_timeinfo_mon(void* in, int insize, void** out, int* outsize) {
    return timeinfo_request(__func__, in, insize, out, outsize, timeinfo_mon);
}

int rc_api_delivery_timeinfo(void* in, int insize, void** out, int* outsize) {
    TraceBlock tb(__FILE__, __func__);
    auto req = rcapi::request_copy<RC_DAT_TIMEINFO_DELIVER_IN>(in, insize);
    tb.in("  [i] opt: %u", req.opt);
    *out = nullptr;
    *outsize = 0;
    std::vector<std::string> servers;
    if (int r = servers_of("", &servers); r != 0) return tb.done(r);
    RC_TALKDAT_DELIVER_TIMEINFO_IN talk{{RC_TALK_DELIVER_TIMEINFO}, static_cast<int32_t>(req.opt)};
    return tb.done(to_live_servers(servers, &talk, sizeof talk, "timeinfo_deliver"));
}

int rc_api_clear_timeinfo(void* in, int insize, void** out, int* outsize) {
    TraceBlock tb(__FILE__, __func__);
    auto req = rcapi::request_copy<RC_DAT_CLEAR_TIMEINFO_IN>(in, insize);
    tb.in("  [i] opt: %d", req.opt);
    tb.in("  [i] srvname: %.255s", req.srvname);
    *out = nullptr;
    *outsize = 0;
    if (!rcapi::text_ok(req.srvname)) return tb.done(RC_ERROR_PARAM);
    std::vector<std::string> servers;
    if (int r = servers_of(req.srvname, &servers); r != 0) return tb.done(r);
    RC_TALKDAT_CLEAR_TIMEINFO_IN talk{};
    talk.cmn.code = RC_TALK_CLEAR_TIMEINFO;
    talk.opt = req.opt;
    if (int r = to_live_servers(servers, &talk, sizeof talk, "timeinfo_clear"); r != 0)
        return tb.done(r);
    RC_DAT_TIMEINFO_DELIVER_IN deliver{0};
    void* none = nullptr;
    int nonesize = 0;
    if (int r = rc_api_delivery_timeinfo(&deliver, sizeof deliver, &none, &nonesize); r != 0)
        RCTR(1, "rc_api_delivery_timeinfo failed(%d).", r);
    return tb.done(0);
}

int rc_api_get_srvtime_info(void* in, int insize, void** out, int* outsize) {
    TraceBlock tb(__FILE__, __func__);
    char srvname[256];
    bool named_ok = rcapi::request_name(in, insize, srvname);
    tb.in("  [i] srvname: %.255s", srvname);
    if (!named_ok) return tb.done(RC_ERROR_PARAM);
    std::vector<std::string> servers;
    if (srvname[0] != '\0') {
        servers.assign(1, srvname);
    } else if (int r = rc_enum_names("/root/server", &servers); r != 0 || servers.empty()) {
        return tb.done(RC_ERROR_XML);
    }
    const size_t size = 4 + servers.size() * sizeof(MOX_SRVTIME_INFO);
    if (int r = rcapi::alloc_reply(size, out, outsize); r != 0) return tb.done(r);
    auto* rep = static_cast<RC_DAT_GET_SRVTIME_INFO_OUT*>(*out);
    rep->num = static_cast<uint32_t>(servers.size());
    for (size_t i = 0; i < servers.size(); ++i) {
        const std::string& s = servers[i];
        MOX_SRVTIME_INFO& e = rep->info[i];
        rcapi::set_text(e.srvname, s);
        int stat = 0;
        if (int r = shmnm_getnodestat(s.c_str(), &stat); r != 0) {
            RCTR(1, "shmnm_getnodestat() failed(%#x).", static_cast<unsigned>(r));
            return tb.done(rcapi::fail_reply(RC_ERROR_SHM, out, outsize));
        }
        rcapi::set_text(e.datestr, "-");
        if (stat == MOX_STATUS_OFFLINE) {
            if (srvname[0] != '\0') RCTR(2, "target server(%s) is offline.", s.c_str());
        } else {
            RC_TALKDAT talk{RC_TALK_GET_LOCALTIME};
            RC_TALKDAT_GET_LOCALTIME_OUT ans{};
            int asize = sizeof ans;
            int ret = rc_apiclw_rc_talk(s.c_str(), &talk, sizeof talk, &ans, &asize);
            trace_talk(s.c_str(), "localtime", ret);
            if (ret == 0)
                rcapi::set_text(e.datestr, std::string(ans.datestr, strnlen(ans.datestr, 64)));
        }
        tb.out("  [o] info[%d]: %s %s", static_cast<int>(i), e.srvname, e.datestr);
    }
    return tb.done(0);
}

int rc_api_set_ocwminfo(void* in, int insize, void** out, int* outsize) {
    TraceBlock tb(__FILE__, __func__);
    auto m = rcapi::request_copy<MOX_OCW_MINFO>(in, insize);
    tb.in("  [i] grpname: %.32s", m.grpname);
    tb.in("  [i] svid: %d, mid: %d, pubsize: %d, prisize: %d", m.svid, m.mid, m.pubsize, m.prisize);
    *out = nullptr;
    *outsize = 0;
    // Every server would copy these sizes into its fixed fields: checked before any is asked.
    char srv[256] = "";
    if (!rcapi::text_ok(m.grpname) || m.pubsize < 0 || m.pubsize > 256 || m.prisize < 0 ||
        m.prisize > 96 || m.svid < 0 || rc_gmint_chgsrvname(m.svid, srv) != 0) {
        RCTR(1, "ocwminfo failed(svid:%d,pub:%d,pri:%d).", m.svid, m.pubsize, m.prisize);
        return tb.done(RC_ERROR_PARAM);
    }
    std::vector<std::string> servers;
    if (int r = servers_of("", &servers); r != 0) return tb.done(r);
    RC_TALKDAT_SET_OCWMINFO_IN talk{};
    talk.cmn.code = RC_TALK_SET_OCWMINFO;
    talk.ocwminfo = m;
    return tb.done(to_live_servers(servers, &talk, sizeof talk, "set_ocwminfo()"));
}
