// The resource property page: a resource's common settings and configured values as
// numbered property lines, the values of its own on single servers of its group, its
// state, the server it is started on and the servers its group may start on. The property
// part is built whole before anything is written, so that a failed read answers
// "ErrorCode=-1" alone; the status and group parts only degrade.
#include <cstdio>

#include "answer.h"
#include "apicl.h"
#include "pages.h"
#include "property_lines.h"

namespace {

bool started_state(uint32_t s) {
    return s == 1 || s == 4 || s == 0x10001 || s == 0x10002;
}

int make_rsc_comm_property(void* h, const char* rsc, std::vector<SERVER_AND_INDEX>& servers,
                           std::string& out) {
    std::vector<char> buf;
    int rc = read_sized(
        buf, [&](void* b, int* s) { return apicl_rsccom_get(h, rsc, nullptr, nullptr, b, s); });
    if (rc != 0 || buf.size() < sizeof(MOX_RSC_COMMON)) {
        WLOG(1, "apicl_rsccom_get(%p, %.80s) failed. retcode=0x%x", h, rsc, rc);
        return -1;
    }
    MOX_RSC_COMMON com;
    std::memcpy(&com, buf.data(), sizeof com);
    for (size_t i = 0; i < servers.size(); ++i) {
        size_t at = sizeof com + 4 * i;
        uint32_t word = 0;
        if (at + 4 <= buf.size()) std::memcpy(&word, buf.data() + at, 4);
        servers[i].serseq = word == 1 ? 1 : 0;
    }
    fixed_text(out, 0, "ResourceName", fld(com.name), 2);
    fixed_text(out, 1, "ResourceType", fld(com.type), 2);
    fixed_text(out, 2, "Description", fld(com.comment), 1);
    fixed_int(out, 3, "FailoverThreshold", com.actfo);
    fixed_int(out, 4, "ActRetry", static_cast<int>(com.actretry));
    fixed_int(out, 5, "ActAction", static_cast<int>(com.actaction));
    fixed_int(out, 6, "ActScriptFlag", com.actscriptflag);
    fixed_int(out, 7, "DeactRetry", static_cast<int>(com.deactretry));
    fixed_int(out, 8, "DeactAction", static_cast<int>(com.deactaction));
    fixed_int(out, 9, "DeactScriptFlag", com.deactscriptflag);
    fixed_text(out, 10, "DependenceRelation", fld(com.depends), 2);
    return 11;
}

int make_rsc_com_vals_property(void* h, const char* rsc, std::string& out, int next) {
    std::vector<char> vals;
    int rc = read_values(vals, [&](void* b, int* s) {
        return apicl_rscvals_get(h, rsc, nullptr, nullptr, nullptr, static_cast<MOX_VALUE*>(b), s);
    });
    if (rc != 0) {
        WLOG(1, "apicl_rscvals_get(%p, %.80s) failed. retcode=0x%x", h, rsc, rc);
        return -1;
    }
    if (vals.empty()) return next;
    return make_rsc_proprty_js(vals, "", kCommonPass, out, next);
}

int make_rsc_sep_vals_property(void* h, const char* rsc, std::vector<SERVER_AND_INDEX>& servers,
                               std::string& out) {
    return server_pass(
        servers, kFillRscDiff, [](const SERVER_AND_INDEX& s) { return s.group_on != 0; },
        [&](const char* server, void* b, int* sz) {
            return apicl_rscvals_get(h, rsc, nullptr, nullptr, server, static_cast<MOX_VALUE*>(b),
                                     sz);
        },
        out);
}

// The group's servers in failover order; a place no server holds stays "".
std::vector<std::string> make_group_on_server(const std::vector<SERVER_AND_INDEX>& servers,
                                              int group_count) {
    std::vector<std::string> names(static_cast<size_t>(std::max(group_count, 0)));
    for (const SERVER_AND_INDEX& s : servers)
        if (s.group_on > 0 && s.group_on <= group_count)
            names[static_cast<size_t>(s.group_on - 1)] = s.server_name;
    return names;
}

}  // namespace

int resouce_property(request* r, char* args, int len, char* out, int room) {
    WLOG(4, "Enter => %s(%.80s)", __func__, args ? args : "null");
    if (!args) return -1;
    char host[256] = {};
    if (get_hostname(host, sizeof host) < 0) return answer_text(r, out, room, "ErrorCode=-1\n");
    const char* rsc = getparameter(args, len, "ResourceName");
    if (!rsc) {
        WLOG(1, "input command:no resouce name!");
        return -2;
    }
    const char* group = getparameter(args, len, "GroupName");
    if (!group) {
        WLOG(1, "input command:no group name!");
        return -2;
    }
    ApiConnection c;
    int rc = connect_api(c, host);
    if (rc != 0) {
        return answer_text(r, out, room, "ErrorCode=-1\n");
    }
    std::vector<MOX_NAME> names;
    std::vector<SERVER_AND_INDEX> servers;
    int group_count = 0;
    std::string props;
    int next = -1;
    if (get_srvname_and_sortedindex(c.h, group, names, servers, &group_count) != 0) {
        WLOG(1, "get_srvname_and_sortedindex failed.");
    } else if ((next = make_rsc_comm_property(c.h, rsc, servers, props)) < 0) {
        WLOG(1, "make_rsc_comm_property failed.");
    } else if ((next = make_rsc_com_vals_property(c.h, rsc, props, next)) < 0) {
        WLOG(1, "make_rsc_com_vals_property failed.");
    }
    std::string text;
    if (next >= 0) {
        text = count_line("Properties.Length", next, kFillProperties) + props;
        if (make_rsc_sep_vals_property(c.h, rsc, servers, text) < 0) {
            WLOG(1, "make_rsc_sep_vals_property failed.");
            next = -1;
        }
    }
    if (next < 0) return answer_text(r, out, room, "ErrorCode=-1\n");

    size_t words = servers.size();
    std::vector<char> st(sizeof(MOX_RSCSRV_STAT) + 4 * words);
    int ssize = static_cast<int>(st.size());
    rc = apicl_rscstat_srv_get(c.h, rsc, reinterpret_cast<MOX_RSCSRV_STAT*>(st.data()), &ssize);
    size_t nstate = 0;
    if (rc != 0) {
        WLOG(1, "apicl_rscstat_srv_get(%p, %.80s) failed. retcode=0x%x", c.h, rsc, rc);
        text += "Status=-1\n";
    } else {
        appendf(text, "Status=%d\n",
                static_cast<int>(reinterpret_cast<MOX_RSCSRV_STAT*>(st.data())->color));
        nstate = std::min(words, static_cast<size_t>(std::max(
                                     0, (std::min(ssize, static_cast<int>(st.size())) - 532) / 4)));
    }
    const char* started = "";
    for (size_t p = 0; p < nstate; ++p) {
        uint32_t w;
        std::memcpy(&w, st.data() + 532 + 4 * p, 4);
        if (started_state(w)) {
            started = servers[p].server_name;
            break;
        }
    }
    appendf(text, "StartedServer=\"%s\"\n", started);
    c.close();

    std::vector<std::string> order = make_group_on_server(servers, group_count);
    char online[256] = {};
    if (get_csrv(group, online) == 0) {
        appendf(text, "GroupOnline=1\nStartableSrvNames.Length=1\nStartableSrvNames[0]=\"%s\"\n",
                online);
    } else {
        appendf(text, "StartableSrvNames.Length=%d\n", static_cast<int>(order.size()));
        for (size_t i = 0; i < order.size(); ++i)
            appendf(text, "StartableSrvNames[%d]=\"%s\"\n", static_cast<int>(i), order[i].c_str());
    }
    appendf(text, "DefinedStartableSrvs.Length=%d\n", static_cast<int>(order.size()));
    for (size_t i = 0; i < order.size(); ++i)
        appendf(text, "DefinedStartableSrvs[%d]=\"%s\"\n", static_cast<int>(i), order[i].c_str());
    appendf(text, "ErrorCode=%d\n", order.empty() ? 1 : 0);

    return finish_text_answer(r, out, room, text, __func__);
}
