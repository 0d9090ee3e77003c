// The group pages: the list of groups with their state on every server, one group's
// settings and failover policy, and the four operations, which hand the work to the API
// client's asynchronous calls and answer as soon as it is under way.
#include <algorithm>
#include <cstdio>

#include "answer.h"
#include "apicl.h"
#include "pages.h"

namespace {

// The count line is written with room for its number and completed once the list is out.
const char kPolicyPlaceholder[] = "FailoverPolicy.Length=        \t\t\t\n";

}  // namespace

int group_list(request* r, char* args, int, char* out, int room) {
    WLOG(4, "Enter => %s(%.80s)", __func__, args ? args : "null");
    char host[256] = {};
    if (get_hostname(host, sizeof host) < 0) {
        WLOG(1, "get_hostname() failed.");
        return -2;
    }
    Answer a(r, out, room);
    int code = -1;
    ApiConnection c;
    int rc = apicl_connect(host, &c.h);
    if (rc != 0) {
        c.h = nullptr;
        WLOG(1, "failed to call apicl_connect(%s), retcode=0x%x", host, rc);
    } else {
        std::vector<MOX_WM_SRVMAININFO> servers(static_cast<size_t>(std::max(g_conf.srvmaxnum, 1)));
        int nsrv = 0;
        NameStatTable groups(g_conf.grpmaxnum);
        int ngrp = 0;
        if ((rc = get_srvlist_info(c.h, servers.data(), &nsrv)) != 0) {
            WLOG(1, "get_srv_list_info error.errorNo: %d", rc);
        } else {
            a.add("Servers.Length=%d\n", nsrv);
            for (int i = 0; i < nsrv; ++i)
                a.add("Servers[%d]=\"%s\",%d,%d\n", i, servers[i].name,
                      static_cast<int>(servers[i].stat), servers[i].vmserverflag);
            if ((rc = get_grplist_info(c.h, groups.rows.data(), &ngrp)) != 0) {
                WLOG(1, "get_grplist_info error.erroNo:%d. ", rc);
            } else {
                a.add("Groups.Length=%d\n", ngrp);
                for (int i = 0; i < ngrp; ++i) {
                    a.add("Groups[%d]=\"%s\"", i, groups.rows[i].name);
                    for (int s = 0; s < nsrv && s < g_conf.srvmaxnum; ++s)
                        a.add(",%d", static_cast<int>(groups.rows[i].lpstatlist[s]));
                    a.add("\n");
                }
                std::vector<char> all(20 +
                                      static_cast<size_t>(std::max(g_conf.grpmaxnum, 0)) * 532);
                int size = static_cast<int>(all.size());
                rc = apiclw_grpstat_all_get(host, reinterpret_cast<MOX_ALLGRP_STAT*>(all.data()),
                                            &size);
                if (rc != 0) {
                    a.add("//apiclw_grpstat_all_get() failed.errorcode=0x%0x\n", rc);
                    a.add("Status=-1\n");
                } else {
                    a.add("Status=%d\n",
                          static_cast<int>(reinterpret_cast<MOX_ALLGRP_STAT*>(all.data())->color));
                }
                code = 0;
            }
        }
    }
    a.add("ErrorCode=%d\n", code);
    int rv = a.finish();
    if (rv > 0) trace_answer("getgrouplist", out, rv);
    return rv;
}

int group_property(request* r, char* args, int len, char* out, int room) {
    if (!args) {
        WLOG(1, "the command parameter = NULL!");
        return -1;
    }
    char host[256] = {};
    if (get_hostname(host, sizeof host) < 0) return -2;
    char* group = getparameter(args, len, "GroupName");
    if (!group) {
        WLOG(1, "input command:no group_name!");
        return -2;
    }
    Answer a(r, out, room);
    ApiConnection c;
    if (apicl_connect(host, &c.h) != 0) {
        c.h = nullptr;
        a.add("ErrorCode=-1\n");
        return a.finish();
    }
    int smax = std::max(g_conf.srvmaxnum, 0);
    std::vector<char> gbuf(sizeof(MOX_GRP_INFO) + static_cast<size_t>(smax) * 4);
    int gsize = static_cast<int>(gbuf.size());
    int rc = apicl_grpinfo_get(c.h, group, reinterpret_cast<MOX_GRP_INFO*>(gbuf.data()), &gsize);
    if (rc != 0) {
        a.add(
            "//get info apicl_grpinfo_get(%#x,%.80s...) getinfo failed.ErrorCode=0x%0x\n"
            "ErrorCode=%d\n",
            0u, group, rc, -1);
        return a.finish();
    }
    MOX_GRP_INFO gi;
    std::memcpy(&gi, gbuf.data(), sizeof gi);
    int npolicy = std::clamp((std::min(gsize, static_cast<int>(gbuf.size())) - 572) / 4, 0, smax);
    auto policy = [&](int i) {
        uint32_t v;
        std::memcpy(&v, gbuf.data() + 572 + 4 * i, 4);
        return v;
    };
    a.add("GroupName=\"%s\"\n", fld(gi.name).c_str());
    a.add("GroupType=\"%s\"\n", fld(gi.type).c_str());
    a.add("Description=\"%s\"\n", fld(gi.comment).c_str());
    a.add("StartAttribute=%d\n", static_cast<int>(gi.start));
    a.add("ExclusiveAttribute=%d\n", static_cast<int>(gi.exclusive));
    a.add("FailbackAttribute=%d\n", static_cast<int>(gi.failback));
    a.add("FailoverAttribute=%d\n", static_cast<int>(gi.failover));
    a.add("MigFlg=%d\n", static_cast<int>(gi.migflag));
    a.add("//policy_srv_num=%d\n", npolicy);

    bool incomplete = false;
    std::vector<MOX_NAME> servers(static_cast<size_t>(std::max(smax, 1)));
    int ssize = smax * kNameSize;
    int nsrv = 0;
    rc = apicl_srv_enum(c.h, servers.data(), &ssize);
    if (rc != 0) {
        a.add("//apicl_srv_enum(%#x..) failed.errcode=0x%0x.\n", 0u, rc);
        incomplete = true;
    } else {
        nsrv = std::clamp(ssize / kNameSize, 0, smax);
    }

    // Policy lines are counted into a string first; the count line precedes them.
    std::string lines;
    int nlines = 0;
    int sgsize = 0;
    rc = apicl_grp_srvgrp_enum(c.h, nullptr, group, nullptr, &sgsize);
    const char* has = "HasServerGroup=0\n";
    if (rc != 0 && rc != 0x1000006) {
        WLOG(1, "apicl_grp_srvgrp_enum(%s) failed. errcode=0x%0x", group, rc);
        incomplete = true;
    } else if (sgsize < 1) {
        struct Entry {
            std::string name;
            uint32_t index;
        };
        std::vector<Entry> table;
        for (int i = 0; i < nsrv; ++i) {
            std::string name = fld(servers[i].name);
            std::vector<char> info;
            int isize = 0;
            int q = apicl_srvinfo_get_ex(c.h, name.c_str(), nullptr, &isize);
            if ((q != 0 && q != 0x1000006) || isize <= 0) {
                appendf(lines,
                        "//get server info for apicl_srvinfo_get_ex(%#x, %.80s) "
                        "failed.errcode=0x%0x.\n",
                        0u, name.c_str(), q);
                incomplete = true;
                continue;
            }
            info.assign(std::max<size_t>(static_cast<size_t>(isize), sizeof(MOX_SRV_INFO_EX)), 0);
            q = apicl_srvinfo_get_ex(c.h, name.c_str(),
                                     reinterpret_cast<MOX_SRV_INFO_EX*>(info.data()), &isize);
            if (q != 0) {
                appendf(
                    lines,
                    "//get server info for apicl_srvinfo_get(%#x, %.80s) failed.errcode=0x%0x.\n",
                    0u, name.c_str(), q);
                incomplete = true;
                continue;
            }
            table.push_back({name, reinterpret_cast<MOX_SRV_INFO_EX*>(info.data())->index});
        }
        for (int p = 0; p < npolicy; ++p)
            for (const Entry& e : table)
                if (policy(p) == e.index)
                    appendf(lines, "FailoverPolicy[%d]=\"%s\"\n", nlines++, e.name.c_str());
    } else {
        has = "HasServerGroup=1\n";
        int n = sgsize / kNameSize;
        std::vector<MOX_NAME> sg(static_cast<size_t>(std::max(n, 1)));
        int got = n * kNameSize;
        rc = apicl_grp_srvgrp_enum(c.h, nullptr, group, sg.data(), &got);
        if (rc != 0) {
            incomplete = true;
        } else {
            n = std::clamp(got / kNameSize, 0, n);
            for (int i = 0; i < n; ++i) {
                std::string sgname = fld(sg[i].name);
                appendf(lines, "FailoverPolicy[%d]=\"%s\"", nlines++, sgname.c_str());
                std::vector<MOX_NAME> members(static_cast<size_t>(std::max(smax, 1)));
                int msize = smax * kNameSize;
                if (apicl_srvgrp_srv_enum(c.h, sgname.c_str(), members.data(), &msize) != 0) {
                    WLOG(1, "apicl_srvgrp_srv_enum for servergroup[%s] failed.", sgname.c_str());
                    incomplete = true;
                } else {
                    int m = std::clamp(msize / kNameSize, 0, smax);
                    for (int k = 0; k < m; ++k)
                        appendf(lines, ",\"%s\"", fld(members[k].name).c_str());
                }
                lines += "\n";
            }
        }
    }
    a.add("%s", has);
    char count[sizeof kPolicyPlaceholder];
    std::memcpy(count, kPolicyPlaceholder, sizeof count);
    char num[40];
    int k = std::snprintf(num, sizeof num, "FailoverPolicy.Length=%d", nlines);
    std::memcpy(count, num, static_cast<size_t>(k));
    count[k] = ' ';
    a.add_text(count, sizeof count - 1);
    a.add_text(lines.data(), lines.size());

    char cur[256] = {};
    a.add("StartedServer=\"%s\"\n", get_csrv(group, cur) == 0 ? cur : "");

    int words = nsrv > 0 ? nsrv : std::max(smax, 1);
    std::vector<char> st(532 + static_cast<size_t>(words) * 4);
    int stsize = static_cast<int>(st.size());
    rc = apicl_grpstat_srv_get(c.h, group, reinterpret_cast<MOX_GRPSRV_STAT*>(st.data()), &stsize);
    int gss = 0;
    if (rc != 0) {
        a.add("//apicl_grpstat_srv_get(%#x,%.80s..) getinfo failed.errcode=0x%0x\n", 0u, group, rc);
        a.add("Status=-1\n");
    } else {
        gss = std::clamp((std::min(stsize, static_cast<int>(st.size())) - 532) / 4, 0, words);
        a.add("Status=%d\n",
              static_cast<int>(reinterpret_cast<MOX_GRPSRV_STAT*>(st.data())->color));
    }
    a.add("//gss_num=%d\n", gss);
    a.add("//srv_count=%d\n", nsrv);

    int rmax = std::max(g_conf.rscmaxnum, 0);
    std::vector<char> rs(532 + static_cast<size_t>(rmax) * 532);
    int rsize = static_cast<int>(rs.size());
    rc = apicl_grpstat_rsc_get(c.h, group, reinterpret_cast<MOX_GRPRSC_STAT*>(rs.data()), &rsize);
    if (rc != 0) {
        a.add("//apicl_grpstat_rsc_get(%#x,%.80s...) failed.errcode=0x%0x\n", 0u, group, rc);
        a.add("ResourcesStatus.Length=0\n");
    } else {
        int n = std::clamp((std::min(rsize, static_cast<int>(rs.size())) - 532) / 532, 0, rmax);
        a.add("ResourcesStatus.Length=%d\n", n);
        for (int i = 0; i < n; ++i) {
            MOX_RSC_STAT row;
            std::memcpy(&row, rs.data() + 532 + 532 * i, sizeof row);
            a.add("ResourcesStatus[%d]=\"%s\",%d\n", i, fld(row.name).c_str(),
                  static_cast<int>(row.stat));
        }
    }
    a.add("ErrorCode=%d\n", incomplete ? 1 : 0);
    int rv = a.finish();
    if (rv > 0) trace_answer("getgroupproperty", out, rv);
    return rv;
}

namespace {

int one_line(request* r, char* out, int room, const char* comment, int code) {
    Answer a(r, out, room);
    if (comment) a.add("%s", comment);
    a.add("ErrorCode=%d\n", code);
    return a.finish();
}

struct GroupOp {
    char host[256] = {};
    char* group = nullptr;
    char* server = nullptr;
};

// The opening the operations share, logged under the handler's name: 0, or the handler's
// result (-1 no arguments, -2 no host or a missing name). no_server is the log text for a
// missing "ServerName", null where the operation reads none.
int read_group_op(const char* func, char* args, int len, const char* no_server, GroupOp* op) {
    auto log = [func](const char* text) {
        web_log(g_weblog, 1, 0, __FILE__, __LINE__, func, "%s", text);
    };
    if (!args) {
        log("the command parameter = NULL !");
        return -1;
    }
    if (get_hostname(op->host, sizeof op->host) < 0) {
        log("get_hostname() failed.");
        return -2;
    }
    if (!(op->group = getparameter(args, len, "GroupName"))) {
        log("input command:no group_name!");
        return -2;
    }
    if (no_server && !(op->server = getparameter(args, len, "ServerName"))) {
        log(no_server);
        return -2;
    }
    return 0;
}

}  // namespace

// An operation's API call with its outcome logged: OK at level 4, failure at level 1; the
// call's result is the value.
#define LOGGED_GROUP_CALL(rc, call, ok_format, failed_format, ...) \
    do {                                                           \
        (rc) = (call);                                             \
        if ((rc) == 0)                                             \
            WLOG(4, ok_format, __VA_ARGS__, (rc));                 \
        else                                                       \
            WLOG(1, failed_format, __VA_ARGS__, (rc));             \
    } while (0)

int group_start(request* r, char* args, int len, char* out, int room) {
    GroupOp op;
    if (int rv = read_group_op(__func__, args, len, "input command:no server_name!", &op))
        return rv;
    int rc;
    LOGGED_GROUP_CALL(rc, apiclw_grp_start_async(op.server, op.group, 0),
                      "call apiclw_grp_start(%.80s, %.80s...) OK. errorcode=0x%0x",
                      "failed to call apiclw_grp_start(%.80s, %.80s...). errorcode=0x%0x",
                      op.server, op.group);
    return one_line(r, out, room, nullptr, rc);
}

int group_stop(request* r, char* args, int len, char* out, int room) {
    GroupOp op;
    if (int rv = read_group_op(__func__, args, len, nullptr, &op)) return rv;
    int rc;
    LOGGED_GROUP_CALL(rc, apiclw_grp_stop_async(op.host, op.group, 1),
                      "call apiclw_grp_stop(%.80s, %.80s...) OK. errorcode=0x%0x",
                      "failed to call apiclw_grp_stop(%.80s, %.80s...). errorcode=0x%0x", op.host,
                      op.group);
    return one_line(r, out, room, nullptr, rc);
}

int group_move(request* r, char* args, int len, char* out, int room) {
    GroupOp op;
    if (int rv =
            read_group_op(__func__, args, len, "input command:no group moveto server name!", &op))
        return rv;
    char cur[256] = {};
    int found = get_csrv(op.group, cur);
    if (found != 0) {
        WLOG(1, "find out [%s]'s current online server error", op.group);
        return one_line(r, out, room, "//can't find current online server\n", found);
    }
    int rc;
    LOGGED_GROUP_CALL(rc, apiclw_grp_move_async(cur, op.server, op.group, 0),
                      "call apiclw_grp_move(%.80s, %.80s, %.80s...). OK errorcode=0x%0x",
                      "failed apiclw_grp_move(%.80s, %.80s, %.80s...). errorcode=0x%0x", cur,
                      op.server, op.group);
    return one_line(r, out, room, nullptr, rc);
}

#undef LOGGED_GROUP_CALL

int group_migration(request* r, char* args, int len, char* out, int room) {
    if (!args) {
        WLOG(1, "the command parameter = NULL !");
        return -1;
    }
    char* group = getparameter(args, len, "GroupName");
    if (!group) {
        WLOG(1, "getparameter error. input command:no group_name!");
        return -2;
    }
    char* dest = getparameter(args, len, "ServerName");
    if (!dest) {
        WLOG(1, "getparameter error. input command:no server name!");
        return -2;
    }
    char cur[256] = {};
    if (get_csrv(group, cur) != 0) {
        WLOG(1, "find out [%s]'s current online server error", group);
        return one_line(r, out, room, nullptr, -1);
    }
    int rc = apiclw_grp_migrate_async(cur, dest, group, 0);
    if (rc == 0)
        WLOG(32, "migration group[%s] from %s to %s success!", group, cur, dest);
    else
        WLOG(1, "migration group[%s] from %s to %s error!", group, cur, dest);
    return one_line(r, out, room, nullptr, rc == 0 ? 0 : -1);
}
