// The server pages: the list of servers with the heartbeat and network-partition matrix
// (each server asked over its own connection) and the server groups, one server's
// properties with its additional devices and public addresses, and the two operations on
// one server (stopping its cluster services, its CPU frequency value).
#include <cstdio>

#include "answer.h"
#include "apicl.h"
#include "pages.h"
#include "property_lines.h"

namespace {

struct MOX_ICNP_STAT {
    std::string name;
    std::string type;
    std::vector<int> stat;  // one word per listed server, -1 where it could not be asked
};

// The resources of an enumeration, or none when it fails.
std::vector<MOX_NAME> resources(void* h, bool heartbeats, int room) {
    std::vector<MOX_NAME> names(static_cast<size_t>(std::max(room, 1)));
    int size = room * kNameSize;
    int rc = heartbeats ? apicl_ic_enum(h, nullptr, names.data(), &size)
                        : apicl_np_enum(h, nullptr, names.data(), &size);
    if (rc != 0) {
        WLOG(1,
             heartbeats ? "apicl_ic_enum(%#x..) failed.errorcode=0x%0x"
                        : "apicl_np_enum(%#x..) failed.errorcode=0x%0x",
             0u, static_cast<unsigned>(rc));
        return {};
    }
    names.resize(static_cast<size_t>(std::clamp(size / kNameSize, 0, room)));
    return names;
}

// The color of one status record as the server behind `h` reports it, or -1.
template <typename Record, typename Query>
int color_of(void* h, Query query) {
    if (!h) return -1;
    std::vector<char> buf(sizeof(Record) + 4 * static_cast<size_t>(std::max(g_conf.srvmaxnum, 0)));
    int size = static_cast<int>(buf.size());
    if (query(h, reinterpret_cast<Record*>(buf.data()), &size) != 0) return -1;
    return static_cast<int>(reinterpret_cast<Record*>(buf.data())->color);
}

int GetICNPStatus(const std::vector<std::string>& servers, std::vector<MOX_ICNP_STAT>& hb,
                  std::vector<MOX_ICNP_STAT>& np) {
    hb.clear();
    np.clear();
    char host[256] = {};
    if (get_hostname(host, sizeof host) < 0) {
        WLOG(1, "get_hostname() failed.");
        return -1;
    }
    ApiConnection c;
    if (int rc = connect_api(c, host); rc != 0) {
        return -1;
    }
    int room = std::max({g_conf.hbrmaxnum, g_conf.nprmaxnum, 0});
    std::vector<MOX_NAME> ics = resources(c.h, true, room);
    std::vector<uint32_t> priority(ics.size());
    for (size_t k = 0; k < ics.size(); ++k) {
        MOX_IC_INFO info{};
        int size = sizeof info;
        std::string name = fld(ics[k].name);
        if (int rc = apicl_icinfo_get(c.h, name.c_str(), &info, &size); rc != 0)
            WLOG(1, "apicl_icinfo_get(%#x, %s, info, size) failed(%#x).", 0u, name.c_str(),
                 static_cast<unsigned>(rc));
        else
            priority[k] = info.priority;
    }
    // Lowest priority first; equal ones keep the order the exchanges leave them in.
    for (size_t k = 0; k + 1 < ics.size(); ++k)
        for (size_t j = k + 1; j < ics.size(); ++j)
            if (priority[j] < priority[k]) {
                std::swap(priority[j], priority[k]);
                std::swap(ics[j], ics[k]);
            }
    for (const MOX_NAME& n : ics) hb.push_back({fld(n.name), fld(n.type), {}});
    for (const MOX_NAME& n : resources(c.h, false, room))
        np.push_back({fld(n.name), fld(n.type), {}});
    c.close();

    for (const std::string& server : servers) {
        ApiConnection s;
        connect_api(s, server.c_str());  // unreachable: its column reads -1
        for (MOX_ICNP_STAT& e : hb)
            e.stat.push_back(color_of<MOX_IC_STAT>(s.h, [&](void* h, MOX_IC_STAT* b, int* sz) {
                return apicl_icstat_get(h, e.name.c_str(), b, sz);
            }));
        for (MOX_ICNP_STAT& e : np)
            e.stat.push_back(color_of<MOX_NP_STAT>(s.h, [&](void* h, MOX_NP_STAT* b, int* sz) {
                return apicl_npstat_get(h, e.name.c_str(), b, sz);
            }));
    }
    return 0;
}

void matrix_lines(std::string& text, const char* key, const std::vector<MOX_ICNP_STAT>& list,
                  const char* sep) {
    appendf(text, "%s.Length=%d\n", key, static_cast<int>(list.size()));
    for (size_t k = 0; k < list.size(); ++k) {
        appendf(text, "%s[%d]=\"%s\"", key, static_cast<int>(k), list[k].name.c_str());
        for (int v : list[k].stat) appendf(text, "%s%d", sep, v);
        text += "\n";
    }
}

// Entries of one device list of the additional record, or nothing when they do not lie
// inside the reply.
bool device_list(const std::vector<char>& rec, int32_t num, int32_t offset,
                 std::vector<MOX_DEV_INFO>& out) {
    out.clear();
    if (num < 0 || offset < 0) return false;
    uint64_t end =
        static_cast<uint64_t>(offset) + static_cast<uint64_t>(num) * sizeof(MOX_DEV_INFO);
    if (num > 0 && end > rec.size()) return false;
    out.resize(static_cast<size_t>(num));
    if (num > 0)
        std::memcpy(out.data(), rec.data() + offset,
                    static_cast<size_t>(num) * sizeof(MOX_DEV_INFO));
    return true;
}

}  // namespace

int make_srvaddinfo_js(std::string& text, void* h, const char* server) {
    std::vector<char> rec;
    int size = 0;
    int rc = apicl_srvaddinfo_get(h, server, nullptr, &size);
    bool ok = rc == 0 || rc == 0x1000006;
    if (!ok) WLOG(1, "apicl_srvaddinfo_get() failed.(errorcode: 0x%0x)", static_cast<unsigned>(rc));
    if (ok && size <= 0) {
        WLOG(1, "apicl_srvaddinfo_get() size failed. ");
        ok = false;
    }
    if (ok) {
        rec.assign(std::max(static_cast<size_t>(size), sizeof(MOX_SRVADD_INFO)), 0);
        ok = apicl_srvaddinfo_get(h, server, reinterpret_cast<MOX_SRVADD_INFO*>(rec.data()),
                                  &size) == 0;
    }
    MOX_SRVADD_INFO add{};
    std::vector<MOX_DEV_INFO> nw, mdc, ro, ipmi;
    if (ok) {
        std::memcpy(&add, rec.data(), sizeof add);
        ok = device_list(rec, add.nwnum, add.nwoffset, nw) &&
             device_list(rec, add.mdcnum, add.mdcoffset, mdc) &&
             device_list(rec, add.ronum, add.rooffset, ro) &&
             device_list(rec, add.ipminum, add.ipmioffset, ipmi);
    }
    if (!ok) {
        text +=
            "NetWarningLightAddr.Length=0\nMdcAddr.Length=0\nDiskIOLockoutDevice.Length=0\n"
            "IPMIAddr.Length=0\nCPUFreqStat=\"\"\n";
        return -1;
    }
    appendf(text, "NetWarningLightAddr.Length=%d\n", add.nwnum);
    for (size_t i = 0; i < nw.size(); ++i)
        appendf(text, "NetWarningLightAddr[%d]=\"%s\",\"%s\"\n", static_cast<int>(i),
                fld(nw[i].info).c_str(), fld(nw[i].type).c_str());
    appendf(text, "MdcAddr.Length=%d\n", add.mdcnum);
    for (size_t i = 0; i < mdc.size(); ++i)
        appendf(text, "MdcAddr[%d]=\"%d\",\"%s\"\n", static_cast<int>(i),
                static_cast<int>(mdc[i].devid) - 399, fld(mdc[i].info).c_str());
    appendf(text, "DiskIOLockoutDevice.Length=%d\n", add.ronum);
    for (size_t i = 0; i < ro.size(); ++i)
        appendf(text, "DiskIOLockoutDevice[%d]=\"%s\"\n", static_cast<int>(i),
                fld(ro[i].info).c_str());
    appendf(text, "IPMIAddr.Length=%d\n", add.ipminum);
    for (size_t i = 0; i < ipmi.size(); ++i)
        appendf(text, "IPMIAddr[%d]=\"%s\"\n", static_cast<int>(i), fld(ipmi[i].info).c_str());
    appendf(text, "CPUFreqStat=\"%s\"\n", fld(add.cpufreqstat).c_str());
    return 0;
}

int server_list(request* r, char* args, int, char* out, int room) {
    WLOG(4, "Enter => %s(%.80s)", __func__, args ? args : "null");
    char host[256] = {};
    if (get_hostname(host, sizeof host) < 0) {
        WLOG(1, "get_hostname() failed.");
        return -2;
    }
    ApiConnection c;
    if (int rc = connect_api(c, host); rc != 0) {
        return answer_text(r, out, room, "ErrorCode=-1\n");
    }
    int max = std::max(g_conf.srvmaxnum, 0);
    std::vector<MOX_NAME> names(static_cast<size_t>(std::max(max, 1)));
    int esize = max * kNameSize;
    std::string text;
    if (int rc = apicl_srv_enum(c.h, names.data(), &esize); rc != 0) {
        WLOG(1, "apicl_srv_enum() failed. errorcode=0x%0x", static_cast<unsigned>(rc));
        appendf(text, "//apicl_srv_enum() failed. errorcode=0x%0x\nErrorCode=%d\n",
                static_cast<unsigned>(rc), -1);
        return finish_text_answer(r, out, room, text, __func__);
    }
    std::vector<std::string> servers;
    for (int i = 0; i < std::clamp(esize / kNameSize, 0, max); ++i)
        servers.push_back(fld(names[static_cast<size_t>(i)].name));
    appendf(text, "Servers.Length=%d\n", static_cast<int>(servers.size()));
    for (size_t i = 0; i < servers.size(); ++i) {
        const char* name = servers[i].c_str();
        MOX_SRV_STAT_EX st{};
        int ssize = sizeof st;
        int status = -1;
        if (int rc = apicl_srvstat_get_ex(c.h, name, &st, &ssize); rc != 0) {
            WLOG(1, "apicl_srvstat_get() failed.errorcode=0x%0x", static_cast<unsigned>(rc));
            appendf(text, "//apicl_srvstat_get() failed.errorcode=0x%0x\n",
                    static_cast<unsigned>(rc));
        } else {
            status = static_cast<int>(st.stat2);
        }
        int isize = 0;
        int rc = apicl_srvinfo_get_ex(c.h, name, nullptr, &isize);
        if ((rc != 0 && rc != 0x1000006) || isize < 0) {
            WLOG(1, "get server info for apiclw_srvinfo_get(%#x, %.80s) failed.errcode=0x%0x.", 0u,
                 name, static_cast<unsigned>(rc));
            appendf(text,
                    "//get server info for apicl_srvinfo_get(%#x, %.80s) failed.errcode=0x%0x.\n",
                    0u, name, static_cast<unsigned>(rc));
            appendf(text, "Servers[%d]=\"%s\",%d\n", static_cast<int>(i), name, status);
            continue;
        }
        std::vector<char> info(std::max(static_cast<size_t>(isize), sizeof(MOX_SRV_INFO_EX)), 0);
        rc = apicl_srvinfo_get_ex(c.h, name, reinterpret_cast<MOX_SRV_INFO_EX*>(info.data()),
                                  &isize);
        if (rc != 0) {
            WLOG(1, "get server info for apiclw_srvinfo_get(%#x, %.80s) failed.errcode=0x%0x.", 0u,
                 name, static_cast<unsigned>(rc));
            appendf(text,
                    "//get server info for apicl_srvinfo_get(%#x, %.80s) failed.errcode=0x%0x.\n",
                    0u, name, static_cast<unsigned>(rc));
            std::fill(info.begin(), info.end(), 0);
        }
        int vm = reinterpret_cast<MOX_SRV_INFO_EX*>(info.data())->vmflag != 0 ? 12 : 11;
        appendf(text, "Servers[%d]=\"%s\",%d,%d\n", static_cast<int>(i), name, status, vm);
    }
    std::vector<MOX_ICNP_STAT> hb, np;
    if (GetICNPStatus(servers, hb, np) != 0) hb.clear(), np.clear();
    matrix_lines(text, "HBNodeMap", hb, ", ");
    matrix_lines(text, "NPNodeMap", np, ", ");

    std::vector<char> all(sizeof(MOX_ALLSRV_STAT_EX) + static_cast<size_t>(max) * 544);
    int asize = static_cast<int>(all.size());
    if (int rc = apicl_srvstat_all_get_ex(c.h, reinterpret_cast<MOX_ALLSRV_STAT_EX*>(all.data()),
                                          &asize);
        rc != 0) {
        WLOG(1, "apicl_srvstat_all_get(%#x..) failed.errcode=0x%0x", 0u, static_cast<unsigned>(rc));
        appendf(text, "//apicl_srvstat_all_get(%#x..) failed.errcode=0x%0x\nStatus=-1\n", 0u,
                static_cast<unsigned>(rc));
    } else {
        appendf(text, "Status=%d\n",
                static_cast<int>(reinterpret_cast<MOX_ALLSRV_STAT_EX*>(all.data())->color));
    }

    int code = 0;
    int gsize = 0;
    int rc = apicl_srvgrp_enum(c.h, nullptr, nullptr, &gsize);
    if (rc != 0 && rc != 0x1000006) {
        WLOG(1, "apicl_srvgrp_enum(%#x..) failed.errcode=0x%0x", 0u, static_cast<unsigned>(rc));
        text += "SVGList.Length=0\n";
        code = 1;
    } else if (gsize <= 0) {
        WLOG(32, "No server group.");
        text += "SVGList.Length=0\n";
    } else {
        std::vector<MOX_NAME> groups(static_cast<size_t>(gsize / kNameSize + 1));
        int got = static_cast<int>(groups.size()) * kNameSize;
        if ((rc = apicl_srvgrp_enum(c.h, nullptr, groups.data(), &got)) != 0) {
            WLOG(1, "apicl_srvgrp_enum(%#x..) failed.errcode=0x%0x", 0u, static_cast<unsigned>(rc));
            text += "SVGList.Length=0\n";
            code = 1;
        } else {
            groups.resize(static_cast<size_t>(
                std::clamp(got / kNameSize, 0, static_cast<int>(groups.size()))));
            appendf(text, "SVGList.Length=%d\n", static_cast<int>(groups.size()));
            for (size_t i = 0; i < groups.size(); ++i)
                appendf(text, "SVGList[%d]=\"%s\"\n", static_cast<int>(i),
                        fld(groups[i].name).c_str());
            for (const MOX_NAME& g : groups) {
                std::string gname = fld(g.name);
                std::vector<MOX_NAME> members(static_cast<size_t>(std::max(max, 1)));
                int msize = max * kNameSize;
                if ((rc = apicl_srvgrp_srv_enum(c.h, gname.c_str(), members.data(), &msize)) != 0) {
                    WLOG(1, "apicl_srvgrp_srv_enum(%#x, %s..) failed.errcode=0x%0x", 0u,
                         gname.c_str(), static_cast<unsigned>(rc));
                    appendf(text, "%sServerList.Length=0\n", gname.c_str());
                    code = 1;
                    continue;
                }
                int m = std::clamp(msize / kNameSize, 0, max);
                if (m == 0) WLOG(32, "No server in server group(%s).", gname.c_str());
                appendf(text, "%sServerList.Length=%d\n", gname.c_str(), m);
                for (int k = 0; k < m; ++k)
                    appendf(text, "%sServerList[%d]=\"%s\"\n", gname.c_str(), k,
                            fld(members[static_cast<size_t>(k)].name).c_str());
            }
        }
    }
    c.close();
    appendf(text, "ErrorCode=%d\n", code);
    return finish_text_answer(r, out, room, text, __func__);
}

int server_property(request* r, char* args, int len, char* out, int room) {
    WLOG(4, "Enter => %s(%.80s)", __func__, args ? args : "null");
    if (!args) {
        WLOG(1, "input parameter (cmdparam) is null.");
        return -2;
    }
    const char* server = getparameter(args, len, "ServerName");
    if (!server) {
        WLOG(1, "not find servername parameter.");
        return -1;
    }
    char host[256] = {};
    if (get_hostname(host, sizeof host) < 0) {
        WLOG(1, "get_hostname() failed.");
        return answer_text(r, out, room, "ConnectServer=\"\"\nErrorCode=-1\n");
    }
    std::string text;
    appendf(text, "ServerName=\"%s\"\nConnectServer=\"%s\"\n", server, host);
    ApiConnection c;
    if (int rc = connect_api(c, host); rc != 0) {
        appendf(text, "ErrorCode=%d\n", rc);
        return finish_text_answer(r, out, room, text, __func__);
    }
    std::vector<char> info;
    int rc = read_sized(info, [&](void* b, int* s) {
        return apicl_srvinfo_get_ex(c.h, server, static_cast<MOX_SRV_INFO_EX*>(b), s);
    });
    if (rc != 0 || info.size() < sizeof(MOX_SRV_INFO_EX)) {
        appendf(text, "//apicl_srvinfo_get(%#x, %.80s..) failed. errorcode=0x%0x\nErrorCode=%d\n",
                0u, server, static_cast<unsigned>(rc), -1);
        return finish_text_answer(r, out, room, text, __func__);
    }
    MOX_SRV_INFO_EX si;
    std::memcpy(&si, info.data(), sizeof si);
    appendf(text, "VMServerFlag=%d\n", si.vmflag);
    std::vector<char> add;
    rc = read_sized(add, [&](void* b, int* s) {
        return apicl_srvaddinfo_get(c.h, server, static_cast<MOX_SRVADD_INFO*>(b), s);
    });
    if (rc != 0 || add.size() < sizeof(MOX_SRVADD_INFO)) {
        appendf(text,
                "//apicl_srvaddinfo_get(%#x, %.80s..) failed. errorcode=0x%0x\nErrorCode=%d\n", 0u,
                server, static_cast<unsigned>(rc), -1);
        return finish_text_answer(r, out, room, text, __func__);
    }
    MOX_SRVADD_INFO ai;
    std::memcpy(&ai, add.data(), sizeof ai);
    appendf(text, "VMServerType=\"%s\"\nSurvive=%d\n", si.vmflag == 1 ? fld(ai.vmtype).c_str() : "",
            ai.shtdwnctrl);
    appendf(text,
            "Description=\"%s\"\nVersion=\"%s\"\nEdition=\"%s\"\nProduct=\"%s\"\nPlatform=\"%s\"\n",
            fld(si.comment).c_str(), fld(si.version).c_str(), fld(si.edition).c_str(),
            fld(si.product).c_str(), fld(si.ostype).c_str());
    int code = 0;
    if (make_srvaddinfo_js(text, c.h, server) != 0) {
        WLOG(1, "make_srvaddinfo_js() failed.");
        code = 1;
    }
    MOX_CLSADD_INFO_EX cls{};
    int csize = sizeof cls;
    if ((rc = apicl_clsaddinfo_get_ex(c.h, &cls, &csize)) != 0) {
        WLOG(1, "apicl_clsaddinfo_get_ex failed. result=0x%0x", static_cast<unsigned>(rc));
        text += "ErrorCode=-1\n";
        return finish_text_answer(r, out, room, text, __func__);
    }
    appendf(text, "CPUFreqFlag=%d\n", cls.cpufreqflag);
    std::vector<MOX_ICNP_STAT> hb, np;
    if (GetICNPStatus({server}, hb, np) != 0) hb.clear(), np.clear();
    for (auto [key, list] : {std::pair{"HBNodeMap", &hb}, std::pair{"NPNodeMap", &np}}) {
        appendf(text, "%s.Length=%d\n", key, static_cast<int>(list->size()));
        for (size_t k = 0; k < list->size(); ++k)
            appendf(text, "%s[%d]=\"%s\", %d\n", key, static_cast<int>(k), (*list)[k].name.c_str(),
                    (*list)[k].stat.empty() ? -1 : (*list)[k].stat[0]);
    }
    MOX_SRV_STAT_EX st{};
    int ssize = sizeof st;
    int status = -1;
    if ((rc = apicl_srvstat_get_ex(c.h, server, &st, &ssize)) != 0)
        WLOG(1, "failed to call apicl_srvstat_get_ex(%p,%s,%p,%d) retcode=0x%x", c.h, server,
             static_cast<void*>(&st), ssize, static_cast<unsigned>(rc));
    else
        status = static_cast<int>(st.stat2);
    WLOG(4, "get server stat : %d", status);
    appendf(text, "Status=%d\n", status);
    std::string addrs;
    int npublic = 0;
    size_t ndev = (info.size() - sizeof(MOX_SRV_INFO_EX)) / sizeof(MOX_DEV_INFO);
    for (size_t i = 0; i < ndev; ++i) {
        MOX_DEV_INFO d;
        std::memcpy(&d, info.data() + sizeof(MOX_SRV_INFO_EX) + i * sizeof d, sizeof d);
        WLOG(16, "IPAddr[%d]=\"%s\"", static_cast<int>(i), fld(d.info).c_str());
        if (fld(d.type) == "public")
            appendf(addrs, "IPAddr[%d]=\"%s\"\n", npublic++, fld(d.info).c_str());
    }
    text += count_line("IPAddr.Length", npublic, kFillRscDiff) + addrs;
    c.close();
    appendf(text, "ErrorCode=%d\n", code);
    return finish_text_answer(r, out, room, text, __func__);
}

int server_action(request* r, char* args, int len, char* out, int room, uint32_t opt) {
    WLOG(4, "Enter => %s(%.80s)", __func__, args ? args : "null");
    static const char* const kinds[] = {"STOP", "HALT", "REBOOT"};
    uint32_t kind = opt & 0xff;
    if (kind >= 1 && kind <= 3)
        WLOG(4, "opt=%d(MOX_DWNOPT_%s | MOX_DWNOPT_STOPCHK)", static_cast<int>(opt),
             kinds[kind - 1]);
    if (!args) {
        WLOG(1, "input parameter (cmdparam=%s) is null.", "null");
        return -1;
    }
    const char* server = getparameter(args, len, "ServerName");
    if (!server) {
        WLOG(1, "not find host parameter.");
        return -2;
    }
    int rc = apiclw_srv_stop(server, opt);
    if (rc != 0)
        WLOG(1, "apiclw_srv_stop(%s, %d) failed. errorcode=0x%0x", server, static_cast<int>(opt),
             static_cast<unsigned>(rc));
    else
        WLOG(4, "apiclw_srv_stop(%s, %d) OK. errorcode=0x%0x", server, static_cast<int>(opt), 0u);
    char t[40];
    std::snprintf(t, sizeof t, "ErrorCode=%d\n", rc);
    return finish_text_answer(r, out, room, t, __func__);
}

int adjust_cpu_clock(request* r, char* args, int len, char* out, int room) {
    WLOG(4, "Enter => %s(%.80s)", __func__, args ? args : "null");
    if (!args) {
        WLOG(1, "input parameter (cmdparam=%s) is null.", "null");
        return -1;
    }
    const char* server = getparameter(args, len, "ServerName");
    if (!server) {
        WLOG(1, "not find %s parameter.", "ServerName");
        return -2;
    }
    const char* value = getparameter(args, len, "Value");
    if (!value) {
        WLOG(1, "not find %s parameter.", "Value");
        return -2;
    }
    // The API carries the value in a 32-byte field: a longer one is refused, not cut.
    if (std::strlen(value) > 31) {
        WLOG(1, "the value for %s is too long.", server);
        return -2;
    }
    int rc = apiclw_cpufreq_set(server, "ZezErirido", value);
    if (rc != 0)
        WLOG(1, "apiclw_cpufreq_set() failed. host [%s], value [%s], return [%d].", server, value,
             rc);
    else
        WLOG(4, "apiclw_cpufreq_set() OK. host [%s], value [%s], return [%d].", server, value, rc);
    char t[40];
    std::snprintf(t, sizeof t, "ErrorCode=%d\n", rc);
    return finish_text_answer(r, out, room, t, __func__);
}
