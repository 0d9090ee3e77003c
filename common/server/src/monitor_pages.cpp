// The monitor pages: the list of monitors with the servers on which they can be suspended,
// resumed or are in failure simulation, and one monitor's properties through the property
// machinery of the resource page (fixed rows of its extended common record, its values,
// its values of its own per server, its state on every server).
#include <cstdio>

#include "answer.h"
#include "apicl.h"
#include "pages.h"
#include "property_lines.h"

namespace {

enum { kSuspendFlag = 1, kSimulateFlag = 2 };
constexpr uint32_t kSimulating = 0x100000;

bool suspendable(uint32_t s) {
    return s == 1 || s == 3 || s == 0x101 || s == 0x10001;
}

int read_mon_common(void* h, const char* mon, std::vector<char>& buf) {
    int rc = read_sized(buf, [&](void* b, int* s) {
        return apicl_moncom_get_ex(h, mon, nullptr, static_cast<MOX_MON_COMMON_EX*>(b), s);
    });
    if (rc == 0 && buf.size() < sizeof(MOX_MON_COMMON_EX)) rc = -1;
    if (rc != 0) WLOG(1, "apicl_moncom_get_ex(%p, %.80s) failed. retcode=0x%x", h, mon, rc);
    return rc;
}

int get_mon_flag(void* h, const char* mon, int* flag, int which) {
    if (which != kSuspendFlag && which != kSimulateFlag) return -1;
    std::vector<char> buf;
    if (read_mon_common(h, mon, buf) != 0) return -1;
    MOX_MON_COMMON_EX com;
    std::memcpy(&com, buf.data(), sizeof com);
    *flag = which == kSuspendFlag ? static_cast<int>(com.ctlcmd) : com.simuflag;
    return 0;
}

// A server list of the monitor list: names in the order they were added, no repeats.
struct ServerSet {
    std::vector<std::string> names;
    bool has(const std::string& n) const {
        return std::find(names.begin(), names.end(), n) != names.end();
    }
    void add(const std::string& n) {
        if (!has(n)) names.push_back(n);
    }
    void write(std::string& out, const char* key) const {
        appendf(out, "%s.Length=%d\n", key, static_cast<int>(names.size()));
        for (size_t i = 0; i < names.size(); ++i)
            appendf(out, "%s[%d]=\"%s\"\n", key, static_cast<int>(i), names[i].c_str());
    }
};

// The all-monitors status reply: (name, stat) rows, or nothing when the read failed.
bool read_all_monitors(void* h, uint32_t* color, std::vector<MOX_MON_STAT>& rows) {
    int max = std::max(g_conf.monmaxnum, 0);
    std::vector<char> buf(sizeof(MOX_ALLMON_STAT) +
                          static_cast<size_t>(max) * sizeof(MOX_MON_STAT));
    int size = static_cast<int>(buf.size());
    int rc = apicl_monstat_all_get_ex(h, reinterpret_cast<MOX_ALLMON_STAT*>(buf.data()), &size);
    if (rc != 0) {
        WLOG(1, "apicl_monstat_all_get_ex(%p) failed. retcode=0x%x", h, rc);
        return false;
    }
    std::memcpy(color, buf.data() + offsetof(MOX_ALLMON_STAT, color), 4);
    int n = std::clamp(
        (std::min(size, static_cast<int>(buf.size())) - static_cast<int>(sizeof(MOX_ALLMON_STAT))) /
            static_cast<int>(sizeof(MOX_MON_STAT)),
        0, max);
    rows.resize(static_cast<size_t>(n));
    if (n > 0)
        std::memcpy(rows.data(), buf.data() + sizeof(MOX_ALLMON_STAT),
                    static_cast<size_t>(n) * sizeof(MOX_MON_STAT));
    return true;
}

// The monitor's per-server status words; empty when the read failed.
std::vector<uint32_t> monitor_words(void* h, const char* mon, size_t words) {
    std::vector<char> buf(sizeof(MOX_MONSRV_STAT) + 4 * words);
    int size = static_cast<int>(buf.size());
    int rc =
        apicl_monstat_srv_get_ex(h, mon, reinterpret_cast<MOX_MONSRV_STAT*>(buf.data()), &size);
    if (rc != 0) {
        WLOG(1, "apicl_monstat_srv_get_ex(%p, %.80s) failed. retcode=0x%x", h, mon, rc);
        return {};
    }
    size_t n = std::min(
        words, static_cast<size_t>(std::max(0, (std::min(size, static_cast<int>(buf.size())) -
                                                static_cast<int>(sizeof(MOX_MONSRV_STAT))) /
                                                   4)));
    std::vector<uint32_t> out(n);
    if (n > 0) std::memcpy(out.data(), buf.data() + sizeof(MOX_MONSRV_STAT), 4 * n);
    return out;
}

void scan_monitor(void* h, const std::string& mon, const std::vector<std::string>& servers,
                  ServerSet& suspend, ServerSet& resume, ServerSet& simulate) {
    int flag = 0;
    if (get_mon_flag(h, mon.c_str(), &flag, kSimulateFlag) != 0) {
        WLOG(1, "get_mon_flag(SIMULATE_FLAG) failed.");
        return;
    }
    if (flag == 1) {
        std::vector<uint32_t> w =
            monitor_words(h, mon.c_str(), static_cast<size_t>(std::max(g_conf.srvmaxnum, 0)));
        for (size_t i = 0; i < servers.size() && i < w.size(); ++i)
            if (w[i] & kSimulating) simulate.add(servers[i]);
    }
    if (get_mon_flag(h, mon.c_str(), &flag, kSuspendFlag) != 0) {
        WLOG(1, "get_mon_flag(SUSPEND_FLAG) failed.");
        return;
    }
    if (flag == 0) return;
    for (const std::string& s : servers) {
        if (suspend.names.size() >= servers.size() && resume.names.size() >= servers.size()) break;
        if (suspend.has(s) && resume.has(s)) continue;
        MOX_MON_STAT st{};
        int size = sizeof st;
        int rc = apiclw_monstat_mon_get(s.c_str(), mon.c_str(), &st, &size);
        if (rc != 0) {
            WLOG(1, "apiclw_monstat_mon_get(%.80s, %.80s) failed. retcode=0x%x", s.c_str(),
                 mon.c_str(), rc);
            continue;
        }
        if (st.stat == 10)
            resume.add(s);
        else if (suspendable(st.stat))
            suspend.add(s);
    }
}

}  // namespace

int monitor_list(request* r, char* args, int, char* out, int room) {
    WLOG(4, "Enter => %s(%.80s)", __func__, args ? args : "null");
    char host[256] = {};
    if (get_hostname(host, sizeof host) < 0) return -2;
    ApiConnection c;
    int rc = connect_api(c, host);
    if (rc != 0) {
        char text[40];
        std::snprintf(text, sizeof text, "ErrorCode=%d\n", rc);
        return answer_text(r, out, room, text);
    }
    std::string text;
    int code = -1;
    uint32_t color = 0;
    std::vector<MOX_MON_STAT> mons;
    int smax = std::max(g_conf.srvmaxnum, 0);
    std::vector<MOX_NAME> enumerated(static_cast<size_t>(std::max(smax, 1)));
    int esize = smax * kNameSize;
    if (read_all_monitors(c.h, &color, mons)) {
        text += "//MonitorResources[n]=Name,Status\n";
        appendf(text, "MonitorResources.Length=%d\n", static_cast<int>(mons.size()));
        if ((rc = apicl_srv_enum(c.h, enumerated.data(), &esize)) != 0) {
            WLOG(1, "apicl_srv_enum(%p) failed. retcode=0x%x", c.h, rc);
        } else {
            std::vector<std::string> servers;
            for (int i = 0; i < std::clamp(esize / kNameSize, 0, smax); ++i)
                servers.push_back(fld(enumerated[static_cast<size_t>(i)].name));
            ServerSet suspend, resume, simulate;
            for (size_t i = 0; i < mons.size(); ++i) {
                std::string name = fld(mons[i].name);
                appendf(text, "MonitorResources[%d]=\"%s\",%d\n", static_cast<int>(i), name.c_str(),
                        static_cast<int>(mons[i].stat));
                scan_monitor(c.h, name, servers, suspend, resume, simulate);
            }
            appendf(text, "Status=%d\n", static_cast<int>(color));
            suspend.write(text, "SuspendList");
            resume.write(text, "ResumeList");
            simulate.write(text, "SimulateStopList");
            std::vector<MOX_WM_SRVMAININFO> table(static_cast<size_t>(std::max(smax, 1)));
            int nsrv = 0;
            NameStatTable monitors(g_conf.monmaxnum);
            int nmon = 0;
            if ((rc = get_srvlist_info(c.h, table.data(), &nsrv)) != 0) {
                WLOG(1, "get_srvlist_info failed. retcode=%d", rc);
            } else {
                appendf(text, "Servers.Length=%d\n", nsrv);
                for (int i = 0; i < nsrv; ++i)
                    appendf(text, "Servers[%d]=\"%s\",%d,%d\n", i, table[i].name,
                            static_cast<int>(table[i].stat), table[i].vmserverflag);
                if ((rc = get_monlist_info(c.h, monitors.rows.data(), &nmon)) != 0) {
                    WLOG(1, "get_monlist_info failed. retcode=%d", rc);
                } else {
                    appendf(text, "Monitors.Length=%d\n", nmon);
                    for (int i = 0; i < nmon; ++i) {
                        appendf(text, "Monitors[%d]=\"%s\"", i, monitors.rows[i].name);
                        for (int s = 0; s < nsrv && s < smax; ++s)
                            appendf(text, ",%d", static_cast<int>(monitors.rows[i].lpstatlist[s]));
                        text += "\n";
                    }
                    code = 0;
                }
            }
        }
    }
    appendf(text, "ErrorCode=%d\n", code);
    c.close();
    Answer a(r, out, room);
    a.add_text(text.data(), text.size());
    int rv = a.finish();
    if (rv > 0) {
        WLOG(4, "JS File : %.*s", rv, out);
        trace_answer(__func__, out, rv);
    }
    WLOG(4, "Leave <= %s", __func__);
    return rv;
}

namespace {

// The marks, the defined servers and the 25 fixed rows; the rows go to `rows`, the
// defined servers to `out`.
int make_mon_comm_property(void* h, const char* mon, std::vector<SERVER_AND_INDEX>& servers,
                           std::string& out, std::string& rows) {
    std::vector<char> buf;
    if (read_mon_common(h, mon, buf) != 0) return -1;
    MOX_MON_COMMON_EX m;
    std::memcpy(&m, buf.data(), sizeof m);
    int absent = 0;
    for (size_t i = 0; i < servers.size(); ++i) {
        size_t at = sizeof m + 4 * i;
        uint32_t word = 0;
        if (at + 4 <= buf.size()) std::memcpy(&word, buf.data() + at, 4);
        servers[i].serseq = word == 1 ? 1 : word == 2 ? 2 : 0;
        if (word == 2) ++absent;
    }
    appendf(out, "DefinedStartableSrvs.Length=%d\n", static_cast<int>(servers.size()) - absent);
    int k = 0;
    for (SERVER_AND_INDEX& s : servers) {
        if (s.serseq == 2)
            s.serseq = 0;
        else
            appendf(out, "DefinedStartableSrvs[%d]=\"%s\"\n", k++, s.server_name);
    }
    fixed_text(rows, 0, "ResourceName", fld(m.name), 2);
    fixed_text(rows, 1, "ResourceType", fld(m.type), 2);
    fixed_text(rows, 2, "Description", fld(m.comment), 1);
    fixed_int(rows, 3, "MonitorTiming", static_cast<int>(m.timing));
    fixed_text(rows, 4, "TargetResource", fld(m.target), 2);
    fixed_int(rows, 5, "MonitorInterval", static_cast<int>(m.interval));
    fixed_int(rows, 6, "MonitorTimeOut", static_cast<int>(m.timeout));
    fixed_int(rows, 7, "TononReconfirmationFlag", m.tonoreconfirmationflag);
    fixed_int(rows, 8, "TononRecoveryFlag", m.tonorecoveryflag);
    fixed_int(rows, 9, "RetryCount", static_cast<int>(m.reconfirmation));
    fixed_int(rows, 10, "FinalAct", static_cast<int>(m.action));
    fixed_int(rows, 11, "RstScriptFlag", m.rstscriptflag);
    fixed_int(rows, 12, "FoScriptFlag", m.foscriptflag);
    fixed_int(rows, 13, "MonitorActScriptFlag", m.actscriptflag);
    fixed_text(rows, 14, "RelName", fld(m.relname), 2);
    fixed_text(rows, 15, "RelType", fld(m.reltype), 2);
    fixed_int(rows, 16, "ScrptThreshold", m.scrptthreshold);
    fixed_int(rows, 17, "RetryThreshold", static_cast<int>(m.retry));
    fixed_int(rows, 18, "FailoverThreshold", m.threshold);
    fixed_int(rows, 19, "StartMoniWaitTime", static_cast<int>(m.startmonwait));
    fixed_int(rows, 20, "NICEValue", m.nice);
    fixed_int(rows, 21, "MonitorSuspendFlag", static_cast<int>(m.ctlcmd));
    fixed_int(rows, 22, "MonitorSimulateFlag", m.simuflag);
    fixed_int(rows, 23, "MonitorDumpFlag", static_cast<int>(m.getdumpflag));
    fixed_int(rows, 24, "MonitorMigrationFlag", static_cast<int>(m.actmigflag));
    return 25;
}

int make_mon_com_vals_property(void* h, const char* mon, std::string& out, int next) {
    std::vector<char> vals;
    int rc = read_values(vals, [&](void* b, int* s) {
        return apicl_monvals_get(h, mon, nullptr, nullptr, static_cast<MOX_VALUE*>(b), s);
    });
    if (rc != 0) {
        WLOG(1, "apicl_monvals_get(%p, %.80s) failed. retcode=0x%x", h, mon, rc);
        return -1;
    }
    if (vals.empty()) return next;
    return make_rsc_proprty_js(vals, "", kCommonPass, out, next);
}

int make_com_sep_vals_property(void* h, const char* mon, std::vector<SERVER_AND_INDEX>& servers,
                               std::string& out) {
    return server_pass(
        servers, kFillMonDiff, [](const SERVER_AND_INDEX&) { return true; },
        [&](const char* server, void* b, int* sz) {
            return apicl_monvals_get(h, mon, nullptr, server, static_cast<MOX_VALUE*>(b), sz);
        },
        out);
}

}  // namespace

int monitor_property(request* r, char* args, int len, char* out, int room) {
    WLOG(4, "Enter => %s(%.80s)", __func__, args ? args : "null");
    if (!args) return -1;
    char host[256] = {};
    if (get_hostname(host, sizeof host) < 0) return -2;
    const char* mon = getparameter(args, len, "ResourceName");
    if (!mon) {
        WLOG(1, "not find monitor name parameter.");
        return -2;
    }
    ApiConnection c;
    int rc = connect_api(c, host);
    if (rc != 0) {
        return answer_text(r, out, room, "ErrorCode=-1\n");
    }
    std::vector<MOX_NAME> names;
    std::vector<SERVER_AND_INDEX> servers;
    std::string text;
    std::string rows;
    int next = -1;
    if (get_srvname_and_sortedindex(c.h, nullptr, names, servers, nullptr) != 0) {
        WLOG(1, "get_srvname_and_sortedindex failed.");
    } else if ((next = make_mon_comm_property(c.h, mon, servers, text, rows)) < 0) {
        WLOG(1, "make_mon_comm_property failed.");
    } else if ((next = make_mon_com_vals_property(c.h, mon, rows, next)) < 0) {
        WLOG(1, "make_mon_com_vals_property failed.");
    } else {
        text += count_line("Properties.Length", next, kFillProperties) + rows;
        if (make_com_sep_vals_property(c.h, mon, servers, text) < 0) {
            WLOG(1, "make_com_sep_vals_property failed.");
            next = -1;
        }
    }
    if (next < 0) return answer_text(r, out, room, "ErrorCode=-1\n");

    uint32_t color = 0;
    std::vector<MOX_MON_STAT> all;
    int status = -1;
    if (read_all_monitors(c.h, &color, all))
        for (const MOX_MON_STAT& row : all)
            if (fld(row.name) == mon) {
                status = static_cast<int>(row.stat);
                break;
            }
    appendf(text, "Status=%d\n", status);

    size_t words =
        servers.empty() ? static_cast<size_t>(std::max(g_conf.srvmaxnum, 0)) : servers.size();
    std::vector<uint32_t> state = monitor_words(c.h, mon, words);
    text += count_line("ServerStatus.Length", static_cast<int>(names.size()), kFillRscDiff);
    for (size_t i = 0; i < names.size(); ++i) {
        std::string name = fld(names[i].name);
        std::vector<char> info;
        int q = read_sized(info, [&](void* b, int* s) {
            return apicl_srvinfo_get_ex(c.h, name.c_str(), static_cast<MOX_SRV_INFO_EX*>(b), s);
        });
        int value = -1;
        if (q != 0 || info.size() < sizeof(MOX_SRV_INFO_EX)) {
            appendf(text, "//apicl_srvinfo_get(%#x, %.80s) failed.errcode=0x%0x.\n", 0u,
                    name.c_str(), static_cast<unsigned>(q));
        } else {
            MOX_SRV_INFO_EX si;
            std::memcpy(&si, info.data(), sizeof si);
            if (si.index < state.size())
                value = static_cast<int>(state[si.index]);
            else
                WLOG(2, "server=%s illegal index [psrv_info>index , count]=[%d, %d]", name.c_str(),
                     static_cast<int>(si.index), static_cast<int>(state.size()));
        }
        appendf(text, "ServerStatus[%d]=\"%s\",%d\n", static_cast<int>(i), name.c_str(), value);
    }
    text += "ErrorCode=0\n";
    c.close();
    return finish_text_answer(r, out, room, text, __func__);
}
