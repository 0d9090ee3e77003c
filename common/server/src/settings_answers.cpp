// What clients ask before and while they poll: settings, polling status, the launch
// descriptors, the mirror menu flags of the tree answer, and the connect time-out the
// server tells its clients, widened after slow answers and never lowered.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fstream>

#include "answer.h"
#include "apicl.h"
#include "pages.h"

std::atomic<int> g_hb_timeout{90000};

namespace {

const char kVersion[] = "VuvAdi3.3.0_Linux";

// The edition codes reported as they are; any other code is reported as the base one.
const char* const kReportedEditions[] = {"standard", "replicator"};

int ratio_now() {
    int ratio = 1, period = 0;
    if (vuvadi_shmcm_getratio(&ratio, &period) != 0) WLOG(2, "get timeout ratio  failed");
    return ratio > 0 ? ratio : 1;
}

// First rule: the configuration answers widen the time-out to what the object count needs.
void widen_connect_timeout() {
    if (get_dynamic_config() != 0) WLOG(2, "get_dynamic_config() is failed.");
    long candidate =
        (static_cast<long>(g_conf.networkratio) * ratio_now() + g_conf.cluster_object_num) *
        static_cast<long>(g_conf.timeoutratio);
    candidate = std::max(candidate, static_cast<long>(g_conf.client_min_timeout_s) * 1000);
    if (candidate > g_max_connect_timeout_ms)
        g_max_connect_timeout_ms = static_cast<int>(std::min<long>(candidate, INT32_MAX));
}

void read_hb_timeout() {
    char host[256] = {};
    if (api_client_init("vuvadi") != 0) {
        WLOG(1, "api_client_init() failed.");
        g_hb_timeout = 90000;
        return;
    }
    if (get_hostname(host, sizeof host) < 0) {
        WLOG(1, "get_hostname() failed.");
    } else {
        MOX_CLS_INFO info{};
        int size = sizeof info;
        int rc = apiclw_clsinfo_get(host, &info, &size);
        if (rc == 0)
            g_hb_timeout = static_cast<int>(std::min<uint32_t>(info.hbto, INT32_MAX));
        else
            WLOG(1, "apicl_clsinfo_get() called failed. errorcode=0x%0x", rc);
    }
    api_client_term("vuvadi");
}

}  // namespace

std::string charset_list_value(const std::string& configured) {
    std::string out;
    size_t i = 0, n = configured.size();
    bool first = true;
    while (i < n) {
        while (i < n && (configured[i] == ' ' || configured[i] == ',')) ++i;
        if (i >= n) break;
        size_t comma = configured.find(',', i);
        size_t end;
        if (comma == std::string::npos) {
            end = configured.find(' ', i);
            if (end == std::string::npos) end = n;
        } else {
            end = comma;
            while (end > i && configured[end - 1] == ' ') --end;
        }
        if (out.size() + (end - i) + 3 >= 1024) break;
        if (!first) out += ',';
        out += '"' + configured.substr(i, end - i) + '"';
        first = false;
        i = comma == std::string::npos ? n : comma + 1;
    }
    return out;
}

int get_config_info(request* r, char* args, int len, char* out, int room) {
    Answer a(r, out, room);
    if (!getparameter(args, len, "VuvAdiVersion")) {
        WLOG(1, "Invalid Version.");
        a.add("ErrorCode=0\nVuvAdiVersion=\"%s\"\n", kVersion);
        return a.finish();
    }
    read_hb_timeout();
    int ratio = ratio_now();
    bool known = false;
    for (const char* e : kReportedEditions) known = known || g_conf.edition == e;
    if (!known) g_conf.edition = kReportedEditions[0];
    a.add("ErrorCode=0\n");
    a.add("AlertDefaultNum=%d\n", g_conf.num_alertlog);
    a.add("PollingTime=%d\n", g_conf.server_interval);
    a.add("HBTimeout=%d\n", g_hb_timeout.load());
    a.add("CharSet=\"%s\"\n", g_conf.charset.c_str());
    a.add("CharSetList=%s\n", charset_list_value(g_conf.charset_list).c_str());
    a.add("Edition=\"%s\"\n", g_conf.edition.c_str());
    widen_connect_timeout();
    a.add("ConnectTimeout=%ld\n", static_cast<long>(g_max_connect_timeout_ms));
    a.add("Authorization=%d\n", g_root);
    a.add("FinalAuthorization=%d\n", final_g_root);
    // What an operation from this client will meet: without an administrator password only
    // a client this server believes is let through, whatever the address check allows.
    const bool operate = final_g_root != 0 && config_passwd() == 0 &&
                         (g_passwd.admin.set || trusted_without_password(r));
    a.add("OperationAuthorization=%d\n", operate ? 1 : 0);
    a.add("VuvAdiVersion=\"%s\"\n", kVersion);
    a.add("Ratio=%d\n", ratio);
    a.add("RefreshInterval=%d\n", g_conf.refresh_interval);
    a.add("RetryInterval=%d\n", g_conf.retry_interval);
    a.add("UpdateMode=%d\n", g_conf.update_method);
    a.add("ReadTimeoutFlag=%d\n", g_conf.read_timeout_flag);
    bool need = config_passwd() != 0 || (g_passwd.admin.set && !g_passwd.admin.value.empty()) ||
                (g_passwd.user.set && !g_passwd.user.value.empty());
    a.add("NeedPasswdAuth=%d\n", need ? 1 : 0);
    a.add("OptTimeout=%d\n", g_conf.operate_timeout);
    a.add("SupportTimeInfo=%d\n", g_conf.support_timeinfo);
    a.add("Product=\"%s\"\n", g_conf.islite.c_str());
    return a.finish();
}

int get_clm_conf(request* r, char*, int, char* out, int room) {
    Answer a(r, out, room);
    int ratio = ratio_now();
    a.add("ErrorCode=0\n");
    a.add("CLMVersion=%s\n", kClmVersion);
    a.add("PollingTime=%d\n", g_conf.server_interval);
    a.add("HBTimeout=%d\n", g_hb_timeout.load());
    a.add("ConnectTimeout=%ld\n", static_cast<long>(g_max_connect_timeout_ms));
    a.add("Ratio=%d\n", ratio);
    a.add("RefreshInterval=%d\n", g_conf.refresh_interval);
    a.add("RetryInterval=%d\n", g_conf.retry_interval);
    a.add("RefreshNum=%d\n", g_conf.refreshnum);
    a.add("CharSet=\"%s\"\n", g_conf.charset.c_str());
    a.add("CharSetList=%s\n", charset_list_value(g_conf.charset_list).c_str());
    return a.finish();
}

int get_polling_status(request* r, char*, int, char* out, int room) {
    Answer a(r, out, room);
    char host[256] = {};
    if (get_hostname(host, sizeof host) < 0) host[0] = '\0';
    int ratio = ratio_now();
    a.add("ErrorCode=%d\n", g_conf.update_method == 1 ? 1 : 0);
    a.add("PollingStatus=%d\n", g_treestat_flag.load());
    a.add("ServerName=\"%.255s\"\n", host);
    a.add("Ratio=%d\n", ratio);
    a.add("PollingTime=%d\n", g_conf.server_interval);
    a.add("CharSet=\"%s\"\n", g_conf.charset.c_str());
    a.add("SupportTimeInfo=%d\n", g_conf.support_timeinfo);
    widen_connect_timeout();
    a.add("ConnectTimeout=%ld\n", static_cast<long>(g_max_connect_timeout_ms));
    a.add("OptTimeout=%d\n", g_conf.operate_timeout);
    return a.finish();
}

void MakeMDMenu(int tree_error_code, int* start, int* stop) {
    *start = *stop = 0;
    if (tree_error_code == -1) {
        WLOG(1, "ErrorCode=-1.");
        return;
    }
    if (g_conf.md_menu_check == 0) {
        if (tree_error_code == 4) return;
        WLOG(4, "md menu check flag is false, ErrorCode = %d.", tree_error_code);
        *start = *stop = 1;
        return;
    }
    char host[256] = {};
    if (get_hostname(host, sizeof host) < 0) {
        WLOG(1, "get_hostname() failed.");
        return;
    }
    MOX_MD_STAT_TRN md{};
    int size = sizeof md;
    if (apiclw_mdstat_get_trn(host, &md, &size) != 0) {
        WLOG(1, "apiclw_mdstat_get_trn() failed.");
        return;
    }
    MOX_SRV_STAT_TRN srv{};
    size = sizeof srv;
    if (apiclw_srvstat_get_trn(host, &srv, &size) != 0) {
        WLOG(1, "apiclw_srvstat_get_trn() failed.");
        return;
    }
    if (srv.color == 2 || srv.color == 9) {
        if (md.color == 2) *start = 1;
        if (md.color == 1) *stop = 1;
    }
}

int create_jnlp_file(request* r, char*, int, char* out, int room) {
    // The Host header only when it is a plain host[:port], else our side of the connection.
    std::string codebase = "http://" + reply_host(r);
    const char* name = std::strrchr(r->newloc, '/');
    name = name ? name + 1 : r->newloc;
    std::string path = g_conf.htmldir + name;
    std::ifstream in(path);
    if (!in) {
        WLOG(1, "call fopen(%s) failed, errno = %d", path.c_str(), errno);
        return -3;
    }
    Answer a(r, out, room);
    std::string line;
    while (std::getline(in, line)) {
        if (line.size() > 1022) line.resize(1022);
        size_t at = line.find("%s");
        // The template's one "%s" is replaced as text: the line is never a format.
        if (line.find("codebase") != std::string::npos && at != std::string::npos)
            line = line.substr(0, at) + codebase + line.substr(at + 2);
        line += '\n';
        a.add_text(line.data(), line.size());
    }
    return a.finish();
}

int get_connect_timeout_adjustment() {
    return 0;
}

// Second rule: after a slow answer the time-out grows to cover it.
void adjust_client_timeout(clock_t elapsed_ticks) {
    long ticks_per_s = 100;
    long elapsed = static_cast<long>(elapsed_ticks) / ticks_per_s;
    int ratio = 1, period = 0;
    if (vuvadi_shmcm_getratio(&ratio, &period) != 0 || ratio <= 0) ratio = 1;
    long candidate =
        (elapsed * 1000 + static_cast<long>(g_conf.networkratio) * g_conf.timeoutratio * ratio) *
        g_conf.adjustratio;
    long value = g_max_connect_timeout_ms;
    if (candidate >= value) {
        value = candidate;
    } else {
        value -= get_connect_timeout_adjustment();
        value = std::max(value, static_cast<long>(g_conf.client_min_timeout_s) * 1000);
    }
    g_max_connect_timeout_ms = static_cast<int>(std::min<long>(value, INT32_MAX));
    WLOG(4, "After adjust timeout is %ld.", value);
}
