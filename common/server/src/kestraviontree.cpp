// The cluster tree: one answer with the cluster, its servers (with the interconnect and
// partition states each server sees and the groups running there), the groups with their
// resources, and the monitors. Each list has a builder that fills nodes from the local API
// server; the writer then walks the lists in answer order. The change check beside it takes
// a snapshot of every name and state for the polling thread.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>

#include "answer.h"
#include "apicl.h"
#include "cs_text.h"
#include "pages.h"

namespace {

constexpr int kLongestLine = 605;  // names of 255 and 31 characters, numbers of 11

// One node of the tree, used by the builders and by the snapshot of the change check.
// check_tree_stat compares these with memcmp, so the struct has to stay plain data with zeroed
// spare bytes; a pointer or string member would make equal states look different. title, rsc_class
// and plugin_type count only for type 100.
struct MOX_TREE_STAT {
    char name[256];
    char title[256];
    uint32_t stat;
    int type;
    int rsc_class;
    char plugin_type[32];
};

using Nodes = std::vector<MOX_TREE_STAT>;

void set_text(char* dst, size_t n, const std::string& s) {
    if (!cs::copy_field(dst, n, s)) WLOG(2, "text too long, cut.(%s)", s.c_str());
}

// Title and plugin type start empty and rsc_class at -1; groups_node and monitors_node fill in
// what they know for type 100 nodes.
MOX_TREE_STAT node(const std::string& name, uint32_t stat, int type) {
    MOX_TREE_STAT n{};
    set_text(n.name, sizeof n.name, name);
    n.stat = stat;
    n.type = type;
    n.rsc_class = -1;
    return n;
}

// `names` and `numbers` are parallel arrays of n entries. Unknown text gives 0 rather than an
// error, so the node still appears.
int type_of(const char* text, const char* const* names, const int* numbers, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (std::strcmp(text, names[i]) == 0) return numbers[i];
    return 0;
}

int ic_type(const std::string& t) {
    static const char* const names[] = {"lanhb", "comhb", "diskhb", "lankhb", "bmchb"};
    // Same order as `names`: diskhb is third and gives 21. A new type needs an entry in both
    // arrays and a higher count in the call.
    static const int numbers[] = {20, 22, 21, 23, 28};
    return type_of(t.c_str(), names, numbers, 5);
}

int np_type(const std::string& t) {
    static const char* const names[] = {"disknp", "comnp", "pingnp", "majonp"};
    static const int numbers[] = {24, 25, 26, 27};
    return type_of(t.c_str(), names, numbers, 4);
}

// The exchange sort of the client: equal keys need not keep their order.
template <typename T>
void exchange_sort(std::vector<T>& items, std::vector<uint32_t>& keys) {
    // keys[i] belongs to items[i], so both vectors must be equally long and are swapped together.
    // Keys 3, 1, 2 become 1, 3, 2 in the first round and 1, 2, 3 in the second. Writing i + 1 <
    // size() avoids a subtraction that would wrap on an empty list.
    for (size_t i = 0; i + 1 < items.size(); ++i)
        for (size_t j = i; j < items.size(); ++j)
            if (keys[j] < keys[i]) {
                std::swap(items[i], items[j]);
                std::swap(keys[i], keys[j]);
            }
}

std::vector<MOX_NAME> enumerate(void* h, int max, int (*fn)(void*, const char*, MOX_NAME*, int*),
                                int* rc) {
    std::vector<MOX_NAME> names(static_cast<size_t>(std::max(max, 1)));
    int size = max * kNameSize;
    *rc = fn(h, nullptr, names.data(), &size);
    if (*rc != 0) return {};
    // The reported bytes decide how many names are kept, never more than `max`. An empty result is
    // a failure only if *rc is non-zero.
    names.resize(static_cast<size_t>(std::clamp(size / kNameSize, 0, std::max(max, 0))));
    return names;
}

// The buffer holds a 28-byte head and rows of 544 bytes. Nodes are collected aside and appended
// after the last read, so on failure `out` stays as it was; on success it gets the head node, then
// the servers by index.
int servers_node(void* h, Nodes& out) {
    int max = std::max(g_conf.srvmaxnum, 0);
    std::vector<char> buf(28 + static_cast<size_t>(max) * 544);
    int size = static_cast<int>(buf.size());
    int rc = apicl_srvstat_all_get_ex(h, reinterpret_cast<MOX_ALLSRV_STAT_EX*>(buf.data()), &size);
    if (rc != 0) {
        WLOG(1, "apicl_srvstat_all_get(%#x, buf, size) failed(%#x).", 0u, rc);
        return rc;
    }
    MOX_ALLSRV_STAT_EX head;
    std::memcpy(&head, buf.data(), sizeof head);
    // 28 + 2 * 544 = 1116 reported bytes give two rows. A size below 28 gives none, and the clamp
    // keeps a larger claim inside the buffer.
    int n = std::clamp((std::min(size, static_cast<int>(buf.size())) - 28) / 544, 0, max);
    Nodes servers;
    std::vector<uint32_t> keys;
    for (int i = 0; i < n; ++i) {
        MOX_SRV_STAT_EX row;
        std::memcpy(&row, buf.data() + 28 + 544 * i, sizeof row);
        std::string name = fld(row.name);
        int isize = 0;
        rc = apicl_srvinfo_get_ex(h, name.c_str(), nullptr, &isize);
        // A size query may return 0 or 0x1000006, but must name a size. One server without it
        // gives up the whole list, unlike a failed read of the record below, which leaves index 0
        // and type 11.
        if ((rc != 0 && rc != 0x1000006) || isize <= 0) {
            WLOG(1, "apicl_srvinfo_get_ex(%#x, %s, info, size) failed(%#x).", 0u, name.c_str(), rc);
            return -1;
        }
        // Never smaller than the fixed record, so index and vmflag can be read even if the
        // reported size is shorter.
        std::vector<char> info(
            std::max<size_t>(static_cast<size_t>(isize), sizeof(MOX_SRV_INFO_EX)));
        uint32_t index = 0;
        int vmflag = 0;
        if (apicl_srvinfo_get_ex(h, name.c_str(), reinterpret_cast<MOX_SRV_INFO_EX*>(info.data()),
                                 &isize) == 0) {
            auto* rec = reinterpret_cast<MOX_SRV_INFO_EX*>(info.data());
            index = rec->index;
            vmflag = rec->vmflag;
        }
        WLOG(16, "srvinfo-- name:[%s] index:[%d]", name.c_str(), static_cast<int>(index));
        servers.push_back(node(name, row.stat2, vmflag != 0 ? 12 : 11));
        keys.push_back(index);
    }
    exchange_sort(servers, keys);
    out.push_back(node("Servers", head.color, 10));
    out.insert(out.end(), servers.begin(), servers.end());
    return 0;
}

int ics_node(void* h, Nodes& out) {
    int rc = 0;
    auto names = enumerate(h, g_conf.hbrmaxnum, apicl_ic_enum, &rc);
    if (rc != 0) {
        WLOG(1, "apicl_ic_enum(%#x, NULL, picnames, &size) failed(%#x)", 0u, rc);
        return rc;
    }
    Nodes ics;
    std::vector<uint32_t> keys;
    for (const MOX_NAME& n : names) {
        std::string name = fld(n.name);
        MOX_IC_INFO info{};
        int size = sizeof info;
        rc = apicl_icinfo_get(h, name.c_str(), &info, &size);
        if (rc != 0) {
            WLOG(1, "apicl_icinfo_get(%#x, %s, info, size) failed(%#x).", 0u, name.c_str(), rc);
            // A resource without readable information stays in the list and sorts to the front
            // with priority 0.
            info.priority = 0;
        }
        // The 9 is a filler: per_server in tree_answer copies the node and sets the state seen by
        // each server.
        ics.push_back(node(name, 9, ic_type(fld(n.type))));
        keys.push_back(info.priority);
    }
    exchange_sort(ics, keys);
    out = std::move(ics);
    return rc;
}

// Partition resources keep the order of the enumeration. As in ics_node there is no head node, so
// the size of the list is the number of lines written per server.
int nps_node(void* h, Nodes& out) {
    int rc = 0;
    auto names = enumerate(h, g_conf.nprmaxnum, apicl_np_enum, &rc);
    if (rc != 0) {
        WLOG(1, "apicl_np_enum(%#x, NULL, pnpnames, &size) failed(%#x)", 0u, rc);
        return rc;
    }
    for (const MOX_NAME& n : names) {
        std::string name = fld(n.name);
        MOX_NP_INFO info{};
        int size = sizeof info;
        rc = apicl_npinfo_get(h, name.c_str(), &info, &size);
        if (rc != 0)
            WLOG(1, "apicl_npinfo_get(%#x, %s, info, size) failed(%#x).", 0u, name.c_str(), rc);
        out.push_back(node(name, 9, np_type(fld(n.type))));
    }
    return rc;
}

// The list is flat: the head, then each group directly followed by its resources, told apart by
// the types 30, 31 and 100. Only a failed first read leaves it empty. A group whose resources
// can't be read keeps its own node, and a resource without common data is left out; both make the
// result -1 and the loop goes on.
int groups_node(void* h, Nodes& out) {
    int gmax = std::max(g_conf.grpmaxnum, 0), rmax = std::max(g_conf.rscmaxnum, 0);
    std::vector<char> buf(20 + static_cast<size_t>(gmax) * 532);
    int size = static_cast<int>(buf.size());
    int rc = apicl_grpstat_all_get(h, reinterpret_cast<MOX_ALLGRP_STAT*>(buf.data()), &size);
    if (rc != 0) {
        WLOG(1, "apicl_grpstat_all_get(%#x, buf, size) failed(%#x).", 0u, rc);
        return -1;
    }
    MOX_ALLGRP_STAT head;
    std::memcpy(&head, buf.data(), sizeof head);
    int n = std::clamp((std::min(size, static_cast<int>(buf.size())) - 20) / 532, 0, gmax);
    int result = 0;
    out.push_back(node("Groups", head.color, 30));
    std::vector<char> rsc(532 + static_cast<size_t>(rmax) * 532);
    for (int i = 0; i < n; ++i) {
        MOX_GRP_STAT row;
        std::memcpy(&row, buf.data() + 20 + 532 * i, sizeof row);
        std::string gname = fld(row.name);
        out.push_back(node(gname, row.stat, 31));
        std::fill(rsc.begin(), rsc.end(), 0);
        int rsize = static_cast<int>(rsc.size());
        rc = apicl_grpstat_rsc_get(h, gname.c_str(), reinterpret_cast<MOX_GRPRSC_STAT*>(rsc.data()),
                                   &rsize);
        if (rc != 0) {
            WLOG(1, "apicl_grpstat_rsc_get(%#x, %s, stat, size) failed(%#x). ", 0u, gname.c_str(),
                 rc);
            result = -1;
            continue;
        }
        // The first 532 bytes come before the rows: 532 + 3 * 532 = 2128 reported bytes are three
        // resources.
        int nr = std::clamp((std::min(rsize, static_cast<int>(rsc.size())) - 532) / 532, 0, rmax);
        for (int k = 0; k < nr; ++k) {
            MOX_RSC_STAT rrow;
            std::memcpy(&rrow, rsc.data() + 532 + 532 * k, sizeof rrow);
            std::string rname = fld(rrow.name);
            int csize = 0;
            rc = apicl_rsccom_get(h, rname.c_str(), nullptr, nullptr, nullptr, &csize);
            if (rc != 0 && rc != 0x1000006) {
                WLOG(1, "apicl_rsccom_get(%#x, %s)failed(%#x).", 0u, rname.c_str(), rc);
                result = -1;
                continue;
            }
            if (csize <= 0) {
                WLOG(1, "apicl_rsccom_get() bug. iSize(%d) should greate than 0", csize);
                result = -1;
                continue;
            }
            std::vector<char> com(
                std::max<size_t>(static_cast<size_t>(csize), sizeof(MOX_RSC_COMMON)));
            rc = apicl_rsccom_get(h, rname.c_str(), nullptr, nullptr, com.data(), &csize);
            if (rc != 0) {
                WLOG(1, "apicl_rsccom_get(%#x, %s)failed(%#x).", 0u, rname.c_str(), rc);
                result = -1;
                continue;
            }
            auto* c = reinterpret_cast<MOX_RSC_COMMON*>(com.data());
            MOX_TREE_STAT r = node(fld(c->name), rrow.stat, 100);
            set_text(r.title, sizeof r.title, fld(c->title));
            set_text(r.plugin_type, sizeof r.plugin_type, fld(c->type));
            r.rsc_class = static_cast<int>(c->icon);
            out.push_back(r);
        }
    }
    return result;
}

// Works like groups_node with one level less. A monitor whose common record is unreadable or too
// short is left out and turns the result to -1, so the tree is sent marked as incomplete.
int monitors_node(void* h, Nodes& out) {
    int max = std::max(g_conf.monmaxnum, 0);
    std::vector<char> buf(20 + static_cast<size_t>(max) * 532);
    int size = static_cast<int>(buf.size());
    int rc = apicl_monstat_all_get_ex(h, reinterpret_cast<MOX_ALLMON_STAT*>(buf.data()), &size);
    if (rc != 0) {
        WLOG(1, "apicl_monstat_all_get_ex(%#x, buf, size) failed(%#x).", 0u, rc);
        return rc;
    }
    MOX_ALLMON_STAT head;
    std::memcpy(&head, buf.data(), sizeof head);
    int n = std::clamp((std::min(size, static_cast<int>(buf.size())) - 20) / 532, 0, max);
    int result = 0;
    out.push_back(node("Monitors", head.color, 50));
    for (int i = 0; i < n; ++i) {
        MOX_MON_STAT row;
        std::memcpy(&row, buf.data() + 20 + 532 * i, sizeof row);
        std::string mname = fld(row.name);
        std::vector<char> com;
        rc = read_sized(com, [&](void* b, int* s) {
            return apicl_moncom_get(h, mname.c_str(), nullptr, static_cast<MOX_MON_COMMON*>(b), s);
        });
        if (rc != 0 || com.size() < sizeof(MOX_MON_COMMON)) {
            if (rc == -1) WLOG(1, "apicl_moncom_get() bug. iSize(%d) should greate than 0", 0);
            result = -1;
            continue;
        }
        auto* c = reinterpret_cast<MOX_MON_COMMON*>(com.data());
        MOX_TREE_STAT m = node(fld(c->name), row.stat, 100);
        set_text(m.title, sizeof m.title, fld(c->title));
        set_text(m.plugin_type, sizeof m.plugin_type, fld(c->type));
        out.push_back(m);
    }
    return result;
}

// `cursrv` runs parallel to `groups`, with blanks for the head and the resources, so one index
// serves both. A return of 1 from get_csrv counts as neither found nor failed. Results of 0, 1 and
// 5 for three groups give *found = 1, one failure and the return value 1; with no success beside
// the failure it would be -1.
int get_grp_cursrv_list(const Nodes& groups, std::vector<std::string>& cursrv, int* found) {
    int ok = 0, failed = 0;
    cursrv.assign(groups.size(), std::string());
    for (size_t i = 0; i < groups.size(); ++i) {
        if (groups[i].type != 31) continue;
        char buf[256] = {};
        int rc = get_csrv(groups[i].name, buf);
        if (rc == 0) {
            cursrv[i] = fld(buf);
            ++ok;
        } else if (rc != 1) {
            WLOG(1, "get_csrv for %s failed.", groups[i].name);
            ++failed;
        }
    }
    *found = ok;
    if (failed == 0) {
        WLOG(32, "get current server for group success.");
        return 0;
    }
    if (ok == 0) {
        WLOG(2, "get current server for group error.");
        return -1;
    }
    WLOG(2, "get current server for group not complete. success count:%d, failed count %d", ok,
         failed);
    return 1;
}

// `line` is the running index of the whole answer, so a node must go through here or advance it
// itself, as the cluster line does. The temporaries from fld live until the end of the call, which
// keeps their c_str() pointers valid.
void node_line(Answer& a, int& line, int level, const MOX_TREE_STAT& n) {
    bool item = n.type == 100;
    a.add("TreeNodeList[%d]=%d,%d,\"%s\",%d,\"%s\",%d,\"%s\"\n", line++, level, n.type,
          fld(n.name).c_str(), static_cast<int>(n.stat), item ? fld(n.title).c_str() : "",
          item ? n.rsc_class : -1, item ? fld(n.plugin_type).c_str() : "");
}

// The tree proper; the answer's error code is left in *code for the menu flags.
int tree_answer(request* r, char* args, int len, char* out, int room, int* code) {
    *code = -1;
    if (!args) {
        WLOG(1, "parameter error .cmdparam is NULL.");
        return -1;
    }
    char* dt = getparameter(args, len, "DataType");
    if (!dt) {
        WLOG(1, "getparameter error .cmdparam:%s; ncmdparamlen:%d.", args, len);
        return -2;
    }
    // Value 1 asks for interconnect and partition states under each server, value 2 for the groups
    // under their current server. 3 gives both; text that is not a number gives 0 and so neither.
    int flags = std::atoi(dt);
    char host[256] = {};
    ApiConnection c;
    if (get_hostname(host, sizeof host) < 0) {
        WLOG(1, "get_hostname() failed.");
        Answer a(r, out, room);
        a.add("ErrorCode=-1\n");
        return a.finish();
    }
    int rc = apicl_connect(host, &c.h);
    if (rc != 0) {
        c.h = nullptr;
        WLOG(1, "apicl_connect(%s) failed. retcode=0x%x", host, rc);
        MOX_CLS_STAT st{};
        int size = sizeof st;
        // Without a connection the state of the cluster picks the code: colour 2 gives 3, colour
        // 10 gives 4, all else -1.
        int e = -1;
        if (apicl_clsstat_get(nullptr, &st, &size) == 0)
            e = st.color == 2 ? 3 : (st.color == 10 ? 4 : -1);
        *code = e;
        Answer a(r, out, room);
        a.add("ErrorCode=%d\n", e);
        return a.finish();
    }
    MOX_CLS_STAT cst{};
    int size = sizeof cst;
    rc = apicl_clsstat_get(c.h, &cst, &size);
    if (rc != 0) {
        WLOG(1, "failed to call apicl_clsstat_get(%p, %p, %d) retcode=0x%x", c.h,
             static_cast<void*>(&cst), size, rc);
        // A failed state read costs only the cluster's colour; the cluster information read next
        // is required, and without it the answer is ErrorCode=-1.
        cst.color = 9;
    }
    MOX_CLS_INFO_EX cls{};
    size = sizeof cls;
    if (apicl_clsinfo_get_ex(c.h, &cls, &size) != 0) {
        c.close();
        Answer a(r, out, room);
        a.add("ErrorCode=-1\n");
        return a.finish();
    }
    bool incomplete = false;
    Nodes servers, ics, nps, groups, monitors;
    if ((rc = servers_node(c.h, servers)) != 0) {
        WLOG(2, "servers_node() find some error. (0x%X)", rc);
        incomplete = true;
    }
    // The list starts with its head node, so more than one entry means at least one server.
    // Without a server there is nowhere to write these states.
    if (servers.size() > 1) {
        if ((rc = ics_node(c.h, ics)) != 0) {
            WLOG(2, "ic_node() find some error. (0x%X)", rc);
            incomplete = true;
        }
        if ((rc = nps_node(c.h, nps)) != 0) {
            WLOG(2, "nps_node() find some error. (0x%X)", rc);
            incomplete = true;
        }
    }
    if ((rc = groups_node(c.h, groups)) != 0) {
        WLOG(2, "groups_node() find some error. (0x%X)", rc);
        incomplete = true;
    }
    std::vector<std::string> cursrv;
    int found = 0;
    if (flags & 2) {
        rc = get_grp_cursrv_list(groups, cursrv, &found);
        if (rc != 0) {
            WLOG(1, "get_grp_cursrv_list error.error:%d", rc);
            incomplete = true;
        }
    }
    if ((rc = monitors_node(c.h, monitors)) != 0) {
        WLOG(2, "monitors_node() find some error. (0x%X)", rc);
        incomplete = true;
    }
    c.close();

    int nsrv = static_cast<int>(servers.size());
    // Both status buffers exist before the count is taken, so the count is what follows.
    std::vector<char> icbuf(static_cast<size_t>(nsrv) * 4 + 528 + 4);
    std::vector<char> npbuf(static_cast<size_t>(nsrv) * 4 + 536 + 4);
    // The length line goes out before the nodes, so this has to match the lines written below. Two
    // servers, lists of 6 group and 5 monitor nodes and the cluster line make 3 + 6 + 5 + 1 = 15.
    // With flag 1, two interconnects and one partition resource add 2 * 3 = 6; with flag 2, two
    // located groups add 2, in all 23.
    long count = nsrv + static_cast<long>(groups.size()) + static_cast<long>(monitors.size()) + 1;
    if ((flags & 1) && nsrv > 0)
        count += static_cast<long>(nsrv - 1) * static_cast<long>(ics.size() + nps.size());
    if (flags & 2) count += found;
    WLOG(4, "objectnum = (%d),maxobjectsize = (%d),outputbufsize = (%d)", static_cast<int>(count),
         g_conf.maxobjectsize, room);

    // Room: every line fits in its share, whatever maxobjectsize says.
    pool* p = r->cn->output;
    long per = std::max(g_conf.maxobjectsize, kLongestLine);
    // For 23 nodes at 605 bytes this is 24 * 605 + 3072 = 17592. The cap on the next line keeps
    // the cast to int in range.
    long need = (count + 1) * per + 2048 + 1024;
    if (need > INT32_MAX / 2) need = INT32_MAX / 2;
    if (p->ceiling - p->floor < need) {
        if (renew_pool(p, static_cast<int>(need)) != 0) {
            WLOG(1, "failed to malloc the new pool.");
            Answer a(r, out, room);
            a.add("ErrorCode=-1\n");
            return a.finish();
        }
        WLOG(4, "new outputbufsize = (%d)", static_cast<int>(need));
        // The pool has new memory, so the pointer and room passed in no longer hold. This works
        // only because nothing has been written yet. The 2048 bytes left out are the same margin
        // kestravion_tree keeps free when it adds its tail.
        out = p->end;
        room = static_cast<int>(p->ceiling - p->end) - 2048;
    }
    Answer a(r, out, room);
    *code = incomplete ? 1 : 0;
    a.add("ErrorCode=%d\n", *code);
    a.add("TreeNodeList.Length=%ld\n", count);
    int line = 0;
    a.add("TreeNodeList[%d]=%d,%d,\"%s\",%d,\"%s\",%d,\"%s\"\n", line++, 0, 0,
          fld(cls.name).c_str(), static_cast<int>(cst.color), "", -1, "");
    int unwritten = found;
    for (const MOX_TREE_STAT& s : servers) {
        node_line(a, line, s.type == 10 ? 1 : 2, s);
        if (s.type == 10) continue;
        if (flags & 1) {
            ApiConnection sc;
            bool down = false;
            int crc = apicl_connect(s.name, &sc.h);
            if (crc != 0) {
                sc.h = nullptr;
                WLOG(1, "apicl_connect(%s) failed. retcode=0x%x", s.name, crc);
                down = crc == 0x1000009 || crc == 0x1000011;
            }
            // Writes a line for each node whether or not the query works, because `count` has
            // included it; an unknown state goes out as 0xffffffff, printed as -1. `down` is
            // shared by both calls, so once a server is found down the remaining queries, those
            // for partitions included, are skipped.
            auto per_server = [&](const Nodes& list, std::vector<char>& b, bool ic) {
                for (const MOX_TREE_STAT& n : list) {
                    MOX_TREE_STAT x = n;
                    x.stat = 0xffffffffu;
                    std::fill(b.begin(), b.end(), 0);
                    int bs = static_cast<int>(b.size());
                    if (down) {
                        WLOG(2, "target server is down. fRunning=0");
                    } else {
                        int src =
                            ic ? apicl_icstat_get(sc.h, n.name,
                                                  reinterpret_cast<MOX_IC_STAT*>(b.data()), &bs)
                               : apicl_npstat_get(sc.h, n.name,
                                                  reinterpret_cast<MOX_NP_STAT*>(b.data()), &bs);
                        if (src == 0) {
                            x.stat = ic ? reinterpret_cast<MOX_IC_STAT*>(b.data())->color
                                        : reinterpret_cast<MOX_NP_STAT*>(b.data())->color;
                        } else {
                            if (ic)
                                WLOG(2,
                                     "apicl_icstat_get(%p, %s, ...) call failed. errorcode=0x%X.",
                                     sc.h, n.name, src);
                            else
                                WLOG(2,
                                     "apicl_npstat_get(%p, %s, ...) call failed. errorcode=0x%X.",
                                     sc.h, n.name, src);
                            if (src == 0x1000009 || src == 0x1000011) down = true;
                        }
                    }
                    node_line(a, line, 3, x);
                }
            };
            per_server(ics, icbuf, true);
            per_server(nps, npbuf, false);
        }
        // Without flag 2 `cursrv` is empty, and `unwritten` at 0 is what keeps the loop from
        // indexing it. Counting down also ends the search once all located groups are placed.
        for (size_t g = 0; unwritten > 0 && g < groups.size(); ++g) {
            if (groups[g].type == 31 && !cursrv[g].empty() && cursrv[g] == fld(s.name)) {
                node_line(a, line, 3, groups[g]);
                --unwritten;
            }
        }
    }
    // Groups are listed here again in full, at level 2 with their resources at 3, even if they
    // stood under a server above.
    for (const MOX_TREE_STAT& g : groups)
        node_line(a, line, g.type == 30 ? 1 : (g.type == 31 ? 2 : 3), g);
    for (const MOX_TREE_STAT& m : monitors) node_line(a, line, m.type == 50 ? 1 : 2, m);
    a.add("ConnectServer=\"%s\"\n", host);
    return a.finish();
}

}  // namespace

// Runs tree_answer, then adds the menu flags and the server's address behind the text it left in
// the pool. The return value is the length of the whole answer; 0 or less from tree_answer is
// passed on unchanged.
int kestravion_tree(request* r, char* args, int len, char* out, int room) {
    int code = 0;
    int start = 0, stop = 0;
    int rv;
    if (g_conf.dummy == 1) {
        WLOG(4, "Dummy config(g_dummy=%d) ErrorCode=2", g_conf.dummy);
        static const char two[] = "ErrorCode=2\n";
        if (room < static_cast<int>(sizeof two)) return -1;
        std::memcpy(out, two, sizeof two - 1);
        rv = sizeof two - 1;
    } else {
        rv = tree_answer(r, args, len, out, room, &code);
        if (rv <= 0) return rv;  // a file answer never happens: the pool was sized for it
        MakeMDMenu(code, &start, &stop);
        pool* p = r->cn->output;
        // tree_answer may have renewed the pool, so the start of the text is taken from the pool
        // again and not from the old pointer.
        out = p->end;
    }
    trace_answer("getclustertree", out, rv);
    // At most 39 bytes for two 11-character numbers and 58 for a 45-character address, so 160 is
    // enough.
    char tail[160];
    int n = std::snprintf(tail, sizeof tail, "MDStart=%d\nMDStop=%d\n", start, stop);
    char ip[46] = {};
    if (get_server_socket_ip(ip, r->cn->fd) == 0)
        n +=
            std::snprintf(tail + n, sizeof tail - static_cast<size_t>(n), "ConnectIP=\"%s\"\n", ip);
    else
        WLOG(1, "get_server_socket_ip(%d)failed", r->cn->fd);
    pool* p = r->cn->output;
    if (p->ceiling - (out + rv) - 2048 < n) return rv;
    std::memcpy(out + rv, tail, static_cast<size_t>(n));
    return rv + n;
}

// Gives the local address of a connected socket. `out` must hold 46 bytes, enough for any IPv6
// text with its closing zero, and is cleared first, so it is an empty string on failure.
int get_server_socket_ip(char* out, int sock) {
    std::memset(out, 0, 46);
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getsockname(sock, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
        WLOG(1, "getsockname(%d) failed.errno=%d", sock, errno);
        return -1;
    }
    char text[46] = {};
    if (ss.ss_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr, text, sizeof text);
    else
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr, text, sizeof text);
    cs::copy_field(out, 46, change_fake_ipv4(text));
    return 0;
}

// ---- change check for the polling thread ----

namespace {

struct Snapshot {
    std::vector<MOX_TREE_STAT> entries;
    // Tells the first run from an earlier snapshot that happened to be empty.
    bool taken = false;
};
Snapshot g_snapshot;  // touched by the polling thread alone

// Ties the API client to a scope. check_tree_stat declares it ahead of its connection, so it is
// destroyed after it, and a failed init is not followed by a term.
struct ClientBinding {
    bool ok;
    ClientBinding() : ok(api_client_init("vuvadi") == 0) {}
    ~ClientBinding() {
        if (ok) api_client_term("vuvadi");
    }
};

// The number of names an enumeration would return, from its size query; 0 on failure.
template <typename Query>
int count_of(Query query, const char* what) {
    int size = 0;
    int rc = query(&size);
    if (rc != 0 && rc != 0x1000006) {
        WLOG(1, "%s(%#x, NULL, size) failed(%#x).", what, 0u, rc);
        return 0;
    }
    return std::max(size, 0) / kNameSize;
}

}  // namespace

// Returns 1 for a change and also when the client or the connection can't be set up; in that case
// the old snapshot stays for the next comparison. 0 means the same entries in the same order as
// last time.
int check_tree_stat(const char* host) {
    ClientBinding bind;
    if (!bind.ok) {
        WLOG(1, "apicl_init(%s) failed.", "vuvadi");
        return 1;
    }
    ApiConnection c;
    int rc = apicl_connect(host, &c.h);
    if (rc != 0) {
        c.h = nullptr;
        WLOG(1, "apicl_connect(%s) failed. retcode=0x%x", host, rc);
        return 1;
    }
    // The counts size the buffers below, so they are taken first. Objects that appear between
    // count and read are cut off by the clamps and can show up in a later run.
    int nsrv = count_of([&](int* s) { return apicl_srv_enum(c.h, nullptr, s); }, "apicl_srv_enum");
    int nic =
        count_of([&](int* s) { return apicl_ic_enum(c.h, nullptr, nullptr, s); }, "apicl_ic_enum");
    int nnp =
        count_of([&](int* s) { return apicl_np_enum(c.h, nullptr, nullptr, s); }, "apicl_np_enum");
    int ngrp = count_of([&](int* s) { return apicl_grp_enum(c.h, nullptr, nullptr, s); },
                        "apicl_grp_enum");
    int nrsc = count_of([&](int* s) { return apicl_rsc_enum(c.h, nullptr, nullptr, nullptr, s); },
                        "apicl_rsc_enum");
    int nmon = count_of([&](int* s) { return apicl_mon_enum(c.h, nullptr, nullptr, s); },
                        "apicl_mon_enum");
    std::vector<MOX_TREE_STAT> snap;
    auto add = [&](const std::string& name, uint32_t stat) {
        MOX_TREE_STAT e{};
        set_text(e.name, sizeof e.name, name);
        e.stat = stat;
        snap.push_back(e);
    };
    {  // servers
        std::vector<char> b(28 + static_cast<size_t>(nsrv) * 544);
        int size = static_cast<int>(b.size());
        int r2 =
            apicl_srvstat_all_get_ex(c.h, reinterpret_cast<MOX_ALLSRV_STAT_EX*>(b.data()), &size);
        if (r2 == 0) {
            add("servers", reinterpret_cast<MOX_ALLSRV_STAT_EX*>(b.data())->color);
            int n = std::clamp((std::min(size, static_cast<int>(b.size())) - 28) / 544, 0, nsrv);
            for (int i = 0; i < n; ++i) {
                MOX_SRV_STAT_EX row;
                std::memcpy(&row, b.data() + 28 + 544 * i, sizeof row);
                add(fld(row.name), row.stat2);
            }
        } else {
            WLOG(1, "apicl_srvstat_all_get_ex(%#x, buf, size) failed(%#x). size=%d", 0u, r2, size);
        }
    }
    auto per_object = [&](int n, int (*en)(void*, const char*, MOX_NAME*, int*), size_t head,
                          bool ic) {
        if (n <= 0) return;
        std::vector<MOX_NAME> names(static_cast<size_t>(n));
        int size = n * kNameSize;
        if (en(c.h, nullptr, names.data(), &size) != 0) {
            WLOG(1, "%s failed.", ic ? "apicl_ic_enum" : "apicl_np_enum");
            return;
        }
        int got = std::clamp(size / kNameSize, 0, n);
        std::vector<char> b(static_cast<size_t>(nsrv) * 4 + head);
        for (int i = 0; i < got; ++i) {
            std::string name = fld(names[i].name);
            std::fill(b.begin(), b.end(), 0);
            int bs = static_cast<int>(b.size());
            // Recorded when the query fails, so the object stays in the snapshot and losing its
            // state counts as a change.
            uint32_t color = 0xffffffffu;
            if (ic) {
                if (apicl_icstat_get(c.h, name.c_str(), reinterpret_cast<MOX_IC_STAT*>(b.data()),
                                     &bs) == 0)
                    color = reinterpret_cast<MOX_IC_STAT*>(b.data())->color;
            } else if (apicl_npstat_get(c.h, name.c_str(), reinterpret_cast<MOX_NP_STAT*>(b.data()),
                                        &bs) == 0) {
                color = reinterpret_cast<MOX_NP_STAT*>(b.data())->color;
            }
            add(name, color);
        }
    };
    per_object(nic, apicl_ic_enum, 532, true);
    per_object(nnp, apicl_np_enum, 540, false);
    // Shared by groups, resources and monitors, and reads their rows as MOX_SRV_STAT, relying on
    // name and state lying at the same place in all. `at` is the length of the head: 20 + 2 * 532
    // = 1084 bytes give two rows at 20; resources come without a head, from 0. A failed read adds
    // no entries, which can itself show as a change.
    auto stat_rows = [&](const char* head, int n, int rc2, std::vector<char>& b, int size, int at) {
        if (rc2 != 0) {
            WLOG(1, "status read for %s failed(%#x). size=%d", head ? head : "resources", rc2,
                 size);
            return;
        }
        if (head) add(head, reinterpret_cast<MOX_ALLSRV_STAT*>(b.data())->color);
        int rows = std::clamp((std::min(size, static_cast<int>(b.size())) - at) / 532, 0, n);
        for (int i = 0; i < rows; ++i) {
            MOX_SRV_STAT row;
            std::memcpy(&row, b.data() + at + 532 * i, sizeof row);
            add(fld(row.name), row.stat);
        }
    };
    {
        std::vector<char> b(20 + static_cast<size_t>(ngrp) * 532);
        int size = static_cast<int>(b.size());
        int r2 = apicl_grpstat_all_get(c.h, reinterpret_cast<MOX_ALLGRP_STAT*>(b.data()), &size);
        stat_rows("groups", ngrp, r2, b, size, 20);
    }
    if (nrsc > 0) {
        std::vector<char> b(static_cast<size_t>(nrsc) * 532);
        int size = static_cast<int>(b.size());
        int r2 =
            apicl_rscstat_rsc_get(c.h, nullptr, reinterpret_cast<MOX_RSC_STAT*>(b.data()), &size);
        stat_rows(nullptr, nrsc, r2, b, size, 0);
    }
    {
        std::vector<char> b(20 + static_cast<size_t>(nmon) * 532);
        int size = static_cast<int>(b.size());
        int r2 = apicl_monstat_all_get_ex(c.h, reinterpret_cast<MOX_ALLMON_STAT*>(b.data()), &size);
        stat_rows("monitors", nmon, r2, b, size, 20);
    }
    int old_num = static_cast<int>(g_snapshot.entries.size());
    int cur_num = static_cast<int>(snap.size());
    bool changed = !g_snapshot.taken;
    // Lengths are compared first because memcmp needs both arrays equally long. Entries are
    // compared by position, so a new order is a change as well.
    if (!changed && old_num != cur_num) {
        WLOG(4, "node num is changed.(old_num=%d, cur_num=%d)", old_num, cur_num);
        changed = true;
    } else if (!changed && !snap.empty() &&
               std::memcmp(g_snapshot.entries.data(), snap.data(),
                           snap.size() * sizeof(MOX_TREE_STAT)) != 0) {
        WLOG(4, "node stat is changed.(old_num=%d, cur_num=%d)", old_num, cur_num);
        changed = true;
    }
    // Replaced on each full run, changed or not, so the next one compares with the latest state.
    g_snapshot.entries = std::move(snap);
    g_snapshot.taken = true;
    if (apicl_close(c.h) != 0) WLOG(1, "apicl_close() failed!");
    c.h = nullptr;
    return changed ? 1 : 0;
}
