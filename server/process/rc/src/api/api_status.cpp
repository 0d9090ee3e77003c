// Status requests: how a server, group, resource, monitor or interconnect stands right now
// on every server (callback codes 23-28, 44, 61, 63, 65, 74).
//
// Each table has one entry per configured server at the server's id. A status kept in a
// server's own segment is asked of that server over talk (this server through the
// short-cut, like any other); a server the node manager reports down is not asked and
// one that does not answer is shown as unknown (9), so a hung peer costs its time-out but
// never fails the table.
#include <cerrno>
#include <cstdio>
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
#include "shmrm.h"

namespace rcapi {

int server_table(size_t head, size_t stride, const FillEntry& fill, void** out, int* outsize,
                 int* n_out) {
    std::vector<std::string> servers;
    if (int r = rc_enum_names("/root/server", &servers); r != 0) {
        if (r == 4) RCTR(1, "xmllib_enum_value(%s) failed(%#x).", "/root/server", 4u);
        return r == RC_ERROR_ALLOC ? r : RC_ERROR_XML;
    }
    const size_t n = servers.size();
    if (int r = alloc_reply(head + n * stride, out, outsize); r != 0) return r;
    auto* base = static_cast<char*>(*out);
    for (const std::string& s : servers) {
        int id = 0;
        if (int r = rc_gmint_chgsrvid(s.c_str(), &id); r != 0) return r;
        if (id < 0 || static_cast<size_t>(id) >= n) {
            RCTR(1, "id too huge(srvname=[%s], id=[%d]).", s.c_str(), id);
            return RC_ERROR_XML;
        }
        auto* entry = reinterpret_cast<MOX_NAME*>(base + head + static_cast<size_t>(id) * stride);
        if (entry->name[0] != '\0') {
            RCTR(1, "id dup(%d).", id);
            return RC_ERROR_XML;
        }
        if (int r = rc_xmllib_getmoxname("/root/server", s.c_str(), entry); r != 0) return r;
        fill(s, id, reinterpret_cast<char*>(entry));
    }
    *n_out = static_cast<int>(n);
    return 0;
}

Asked ask_state(const std::string& srv, int subcode, const char* name, const char* type) {
    Asked a;
    if (int r = shmnm_getnodestat(srv.c_str(), &a.nodestat); r != 0) {
        RCTR(1, "shmnm_getnodestat() failed(%#x).", static_cast<unsigned>(r));
        a.nodestat = 9;
        return a;
    }
    if (a.nodestat == MOX_STATUS_OFFLINE) return a;
    RC_TALKDAT_GET_MON_STAT_EX_IN req{};
    req.cmn.code = subcode;
    set_text(req.name, name);
    int size = sizeof(RC_TALKDAT_NAME_IN);
    if (type != nullptr) {
        set_text(req.type, type);
        size = sizeof req;
    }
    int32_t answer = 0;
    int asize = sizeof answer;
    a.answered = rc_apiclw_rc_talk(srv.c_str(), &req, size, &answer, &asize) == 0;
    a.value = static_cast<uint32_t>(answer);
    return a;
}

}  // namespace rcapi

namespace {

using rcapi::TraceBlock;

constexpr size_t kObjHead = offsetof(RC_DAT_GET_OBJSTAT_OUT, stats);

void trace_table(TraceBlock* tb, const char* field, const void* table, size_t at, size_t n,
                 size_t stride = sizeof(RC_DAT_SRVSTAT)) {
    const auto* base = static_cast<const char*>(table) + at;
    for (size_t i = 0; i < n; ++i) {
        const auto* e = reinterpret_cast<const RC_DAT_SRVSTAT*>(base + i * stride);
        tb->out("  [o] stats[%d].srvname.name: %s", static_cast<int>(i), e->srvname.name);
        tb->out("  [o] stats[%d].%s: %#x", static_cast<int>(i), field, e->stat);
    }
}

// The frame of a status request naming one object: its name checked and looked up, the
// table built by `build`, the block traced.
int object_request(const char* func, void* in, int insize, void** out, int* outsize,
                   const std::function<int(const char* name, TraceBlock*)>& build) {
    TraceBlock tb(__FILE__, func);
    char name[256];
    bool ok = rcapi::request_name(in, insize, name);
    tb.in("  [i] name: %.255s", name);
    if (!ok) return tb.done(RC_ERROR_PARAM);
    int ret = build(name, &tb);
    return tb.done(ret != 0 ? rcapi::fail_reply(ret, out, outsize) : 0);
}

// Groups, resources and monitors: the object's name record, then one talk per server.
int object_table(const char* name, const char* path, const char* type, int subcode, bool with_type,
                 size_t head, const char* field, void** out, int* outsize, TraceBlock* tb) {
    int n = 0;
    int ret = rcapi::server_table(
        head, sizeof(RC_DAT_SRVSTAT),
        [&](const std::string& s, int, char* e) {
            reinterpret_cast<RC_DAT_SRVSTAT*>(e)->stat =
                rcapi::ask_state(s, subcode, name, with_type ? type : nullptr).state();
        },
        out, outsize, &n);
    if (ret != 0) return ret;
    auto* rep = static_cast<MOX_NAME*>(*out);
    if (int r = rc_xmllib_getmoxname(path, name, rep); r != 0) return r;
    std::memcpy(static_cast<char*>(*out) + sizeof(MOX_NAME), &n, 4);
    tb->out("  [o] name.name: %s", rep->name);
    trace_table(tb, field, *out, head, static_cast<size_t>(n));
    return 0;
}

}  // namespace

int rc_api_get_grp_stat(void* in, int insize, void** out, int* outsize) {
    return object_request(
        __func__, in, insize, out, outsize, [&](const char* name, TraceBlock* tb) {
            if (int r = rc_gmint_chggrptype(name, nullptr); r != 0) return r;
            return object_table(name, "/root/group", nullptr, RC_TALK_GET_GRP_STAT, false, kObjHead,
                                "grpstat", out, outsize, tb);
        });
}

int rc_api_get_rsc_stat(void* in, int insize, void** out, int* outsize) {
    return object_request(__func__, in, insize, out, outsize,
                          [&](const char* name, TraceBlock* tb) {
                              char type[32] = "";
                              if (int r = rc_gmint_chgrsctype(name, type, nullptr); r != 0)
                                  return r;
                              std::string path = std::string("/root/resource/") + type;
                              return object_table(name, path.c_str(), type, RC_TALK_GET_RSC_STAT,
                                                  false, kObjHead, "rscstat", out, outsize, tb);
                          });
}

int rc_api_get_mon_stat(void* in, int insize, void** out, int* outsize) {
    return object_request(__func__, in, insize, out, outsize,
                          [&](const char* name, TraceBlock* tb) {
                              char type[32] = "";
                              if (int r = rc_gmint_chgmontype(name, type); r != 0) return r;
                              std::string path = std::string("/root/monitor/") + type;
                              return object_table(name, path.c_str(), type, RC_TALK_GET_MON_STAT,
                                                  false, kObjHead, "monstat", out, outsize, tb);
                          });
}

int rc_api_get_mon_stat_ex(void* in, int insize, void** out, int* outsize) {
    return object_request(
        __func__, in, insize, out, outsize, [&](const char* name, TraceBlock* tb) {
            char type[32] = "";
            if (int r = rc_gmint_chgmontype(name, type); r != 0) return r;
            int norecovery = 0;
            if (int r = rc_get_int("/root/rm/errordetect/norecovery", &norecovery); r != 0) {
                RCTR(1, "xmllib_get_value(%s) failed(%#x).", "/root/rm/errordetect/norecovery",
                     static_cast<unsigned>(r));
                return RC_ERROR_XML;
            }
            constexpr size_t head = offsetof(RC_DAT_GET_MONSTAT_EX_OUT, stats);
            std::string path = std::string("/root/monitor/") + type;
            int r = object_table(name, path.c_str(), type, RC_TALK_GET_MON_STAT_EX, true, head,
                                 "monstat", out, outsize, tb);
            if (r != 0) return r;
            static_cast<RC_DAT_GET_MONSTAT_EX_OUT*>(*out)->norecovery =
                static_cast<uint32_t>(norecovery);
            tb->out("  [o] norecovery: %d", norecovery);
            return 0;
        });
}

int rc_api_get_mon_ret(void* in, int insize, void** out, int* outsize) {
    return object_request(
        __func__, in, insize, out, outsize, [&](const char* name, TraceBlock* tb) {
            char type[32] = "";
            if (int r = rc_gmint_chgmontype(name, type); r != 0) return r;
            std::vector<std::string> servers;
            if (int r = rc_enum_names("/root/server", &servers); r != 0)
                return r == RC_ERROR_ALLOC ? r : RC_ERROR_XML;
            const size_t n = servers.size();
            if (int r = rcapi::alloc_reply(4 + n * sizeof(MOX_RESULT), out, outsize); r != 0)
                return r;
            auto* rep = static_cast<RC_DAT_GET_MONRET_OUT*>(*out);
            rep->num = static_cast<uint32_t>(n);
            for (const std::string& s : servers) {
                int id = 0;
                if (int r = rc_gmint_chgsrvid(s.c_str(), &id); r != 0) return r;
                if (id < 0 || static_cast<size_t>(id) >= n) {
                    RCTR(1, "id too huge(srvname=[%s], id=[%d]).", s.c_str(), id);
                    return RC_ERROR_XML;
                }
                MOX_RESULT& e = rep->stats[id];
                rcapi::set_text(e.name, s);
                rcapi::Asked a = rcapi::ask_state(s, RC_TALK_GET_MON_RET, name, nullptr);
                e.status = a.nodestat;
                // 256: no result known (down, unreadable or silent server).
                e.result = a.answered ? static_cast<int32_t>(a.value) : 256;
            }
            for (size_t i = 0; i < n; ++i)
                tb->out("  [o] stats[%d]: %s result %d status %d", static_cast<int>(i),
                        rep->stats[i].name, rep->stats[i].result, rep->stats[i].status);
            return 0;
        });
}

int rc_api_get_mon_ret_ex(void* in, int insize, void** out, int* outsize) {
    return object_request(
        __func__, in, insize, out, outsize, [&](const char* name, TraceBlock* tb) {
            if (int r = rcapi::alloc_reply(4, out, outsize); r != 0) return r;
            int result = 0;
            if (int r = shmrm_getmonret(nullptr, name, &result); r != 0) {
                RCTR(1, "shmrm_getmonret(%s) failed(%#x).", name, static_cast<unsigned>(r));
                return RC_ERROR_SHM;
            }
            static_cast<RC_DAT_GET_MONRET_MON_OUT*>(*out)->result = result;
            tb->out("  [o] result: %d", result);
            return 0;
        });
}

namespace {

// Interconnects: the path's state towards each server from this server's node-manager
// segment; no talk.
int ic_table(const char* func, void* in, int insize, void** out, int* outsize, bool old) {
    return object_request(func, in, insize, out, outsize, [&](const char* name, TraceBlock* tb) {
        char type[32] = "";
        if (int r = rc_gmint_chgictype(name, type); r != 0) return r;
        constexpr size_t head = offsetof(RC_DAT_GET_ICSTAT_OUT, stats);
        int n = 0;
        int ret = rcapi::server_table(
            head, sizeof(RC_DAT_SRVSTAT),
            [&](const std::string&, int id, char* e) {
                auto* entry = reinterpret_cast<RC_DAT_SRVSTAT*>(e);
                int st = 0;
                if (int r = shmnm_gethbrscsvstat(nullptr, name, id, &st); r != 0) {
                    RCTR(1, "shmnm_getrscsvstat() failed(%#x).", static_cast<unsigned>(r));
                    st = 9;
                }
                entry->stat = static_cast<uint32_t>(st);
            },
            out, outsize, &n);
        if (ret != 0) return ret;
        auto* rep = static_cast<RC_DAT_GET_ICSTAT_OUT*>(*out);
        std::string path = std::string("/root/heartbeat/") + type;
        if (int r = rc_xmllib_getmoxname(path.c_str(), name, &rep->name); r != 0) return r;
        rep->num = static_cast<uint32_t>(n);
        if (old) {
            int st = 0;
            if (int r = shmnm_gethbrscstat(nullptr, name, &st); r != 0) {
                RCTR(1, "shm_getrscstat() failed(%#x).", static_cast<unsigned>(r));
                st = 9;
            }
            rep->color = static_cast<uint32_t>(st);
        } else {
            std::vector<rcapi::IcPath> paths;
            for (int i = 0; i < n; ++i) {
                rcapi::IcPath p{};
                p.icstat = rep->stats[i].stat;
                p.nodestat_ok = shmnm_getnodestat(rep->stats[i].srvname.name, &p.nodestat) == 0;
                if (!p.nodestat_ok) RCTR(1, "shmnm_getnodestat() failed(%#x).", 0u);
                paths.push_back(p);
            }
            rep->color = rcapi::ic_color(paths);
        }
        tb->out("  [o] name.name: %s", rep->name.name);
        tb->out("  [o] color: %d", rep->color);
        trace_table(tb, "icstat", *out, head, static_cast<size_t>(n));
        return 0;
    });
}

}  // namespace

namespace rcapi {

uint32_t ic_color(const std::vector<IcPath>& paths) {
    uint32_t color = 0;
    int active = 0, errors = 0, unused = 0;
    for (const IcPath& p : paths) {
        if (!p.nodestat_ok) {
            color = 3;
            continue;
        }
        if (p.nodestat != MOX_STATUS_ONLINE) continue;
        ++active;
        if (p.icstat == 2 || p.icstat == 9) {
            color = 3;
            ++errors;
        } else if (p.icstat == 15) {
            ++unused;
        }
    }
    if (errors == active) return 4;
    if (unused == active) return 15;
    return color;
}

}  // namespace rcapi

int rc_api_get_ic_stat(void* in, int insize, void** out, int* outsize) {
    return ic_table(__func__, in, insize, out, outsize, false);
}

int rc_api_get_ic_stat_old(void* in, int insize, void** out, int* outsize) {
    return ic_table(__func__, in, insize, out, outsize, true);
}

int rc_api_get_bootwait_stat(void*, int, void** out, int* outsize) {
    TraceBlock tb(__FILE__, __func__);
    if (int r = rcapi::alloc_reply(4, out, outsize); r != 0) return tb.done(r);
    int st = 0;
    if (int r = shmnm_getwaitstat(&st); r != 0) {
        RCTR(1, "shmnm_getwaitstat() failed(%#x).", static_cast<unsigned>(r));
        return tb.done(rcapi::fail_reply(RC_ERROR_SHM, out, outsize));
    }
    static_cast<RC_DAT_GET_BOOTWAIT_STAT_OUT*>(*out)->stat = static_cast<uint32_t>(st);
    tb.out("  [o] stat: %d", st);
    return tb.done(0);
}

namespace {

// srvstat2 of a server that answered its wait state.
uint32_t srvstat2_of(int nodestat, int wstat, int isolated, int hold) {
    if (nodestat == 1 && wstat == 1) return isolated != 0 || hold != 0 ? 9 : 1;
    if (nodestat == 9) return 9;
    if (nodestat == 1 && wstat == 0) return MOX_STATUS_ONLINE_PENDING;
    if (nodestat == 1 && wstat == 2) return MOX_STATUS_OFFLINE_PENDING;
    if (nodestat == 3) return 3;
    return 9;
}

void fill_srvstat_ex(const std::string& s, RC_DAT_SRVSTAT_EX* e) {
    int nodestat = 0;
    if (int r = shmnm_getnodestat(s.c_str(), &nodestat); r != 0) {
        RCTR(1, "shmnm_getnodestat(%s) failed(%#x).", s.c_str(), static_cast<unsigned>(r));
        nodestat = 9;
    } else if (nodestat == MOX_STATUS_OFFLINE) {
        e->srvstat = e->srvstat2 = 2;
        return;
    }
    e->srvstat = static_cast<uint32_t>(nodestat);
    int isolated = 0, wstat = 0, hold = 0;
    int ret = rc_gmint_getsrvflg(s.c_str(), 0, &isolated, &wstat, &hold);
    if (ret != 0) {
        if (rc_all_end == 0 && ret != 0x1000009 && ret != 0x1000011)
            RCTR(1, "rc_gmint_getsrvflg(%s,CMN) failed(%#x).", s.c_str(),
                 static_cast<unsigned>(ret));
        e->srvstat2 = 9;
        return;
    }
    e->srvstat2 = srvstat2_of(nodestat, wstat, isolated, hold);
}

uint32_t node_state(const std::string& s) {
    int st = 0;
    if (int r = shmnm_getnodestat(s.c_str(), &st); r != 0) {
        RCTR(1, "shmnm_getnodestat() failed(%#x).", static_cast<unsigned>(r));
        return 9;
    }
    return static_cast<uint32_t>(st);
}

}  // namespace

int rc_api_get_srv_stat(void* in, int insize, void** out, int* outsize) {
    return object_request(
        __func__, in, insize, out, outsize, [&](const char* name, TraceBlock* tb) {
            if (name[0] != '\0') {
                if (int r = rc_gmint_chgsrvtype(name, nullptr); r != 0) return r;
                if (int r = rcapi::alloc_reply(4 + sizeof(RC_DAT_SRVSTAT), out, outsize); r != 0)
                    return r;
                auto* rep = static_cast<RC_DAT_GET_SRVSTAT_OUT*>(*out);
                rep->num = 1;
                if (int r = rc_xmllib_getmoxname("/root/server", name, &rep->stats[0].srvname);
                    r != 0)
                    return r;
                rep->stats[0].stat = node_state(name);
                trace_table(tb, "srvstat", *out, 4, 1);
                return 0;
            }
            int n = 0;
            int ret = rcapi::server_table(
                4, sizeof(RC_DAT_SRVSTAT),
                [](const std::string& s, int, char* e) {
                    reinterpret_cast<RC_DAT_SRVSTAT*>(e)->stat = node_state(s);
                },
                out, outsize, &n);
            if (ret != 0) return ret;
            static_cast<RC_DAT_GET_SRVSTAT_OUT*>(*out)->num = static_cast<uint32_t>(n);
            trace_table(tb, "srvstat", *out, 4, static_cast<size_t>(n));
            return 0;
        });
}

int rc_api_get_srv_stat_ex(void* in, int insize, void** out, int* outsize) {
    return object_request(
        __func__, in, insize, out, outsize, [&](const char* name, TraceBlock* tb) {
            constexpr size_t stride = sizeof(RC_DAT_SRVSTAT_EX);
            int n = 0;
            if (name[0] != '\0') {
                if (int r = rc_gmint_chgsrvtype(name, nullptr); r != 0) {
                    RCTR(1, "rc_gmint_chgsrvtype(%s) failed(%#x).", name, static_cast<unsigned>(r));
                    return r;
                }
                if (int r = rcapi::alloc_reply(4 + stride, out, outsize); r != 0) return r;
                auto* rep = static_cast<RC_DAT_GET_SRVSTAT_EX_OUT*>(*out);
                if (int r = rc_xmllib_getmoxname("/root/server", name, &rep->stats[0].srvname);
                    r != 0)
                    return r;
                fill_srvstat_ex(name, &rep->stats[0]);
                n = 1;
            } else {
                int ret = rcapi::server_table(
                    4, stride,
                    [](const std::string& s, int, char* e) {
                        fill_srvstat_ex(s, reinterpret_cast<RC_DAT_SRVSTAT_EX*>(e));
                    },
                    out, outsize, &n);
                if (ret != 0) return ret;
            }
            auto* rep = static_cast<RC_DAT_GET_SRVSTAT_EX_OUT*>(*out);
            rep->num = static_cast<uint32_t>(n);
            for (int i = 0; i < n; ++i) {
                tb->out("  [o] stats[%d].srvname.name: %s", i, rep->stats[i].srvname.name);
                tb->out("  [o] stats[%d].srvstat: %#x", i, rep->stats[i].srvstat);
                tb->out("  [o] stats[%d].srvstat2: %#x", i, rep->stats[i].srvstat2);
            }
            return 0;
        });
}
