// Operations: the request-name table with each row's rules (O operation, L action line,
// A API client bound, M mirror edition, G mirror agent client prepared first, np no
// password, na no address check), the password and cross-site checks in front of it, and
// the result mapped to a status.
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "answer.h"
#include "log_collect.h"
#include "mdagent_client.h"
#include "mirror_pages.h"
#include "pages.h"
#include "registry.h"
#include "search.h"
#include "selvane.h"
#include "webmc.h"

namespace {

constexpr int kHeadRoom = 2048;  // the longest reply head

enum : unsigned { O = 1, L = 2, A = 4, M = 8, NP = 16, NA = 32, NAV = 64, G = 128 };

using Handler = int (*)(request* r, char* args, int len, char* out, int room);

int login(request* r, char*, int, char* out, int room) {
    Answer a(r, out, room);
    a.add("ErrorCode=0\n");
    return a.finish();
}

// Rows whose handler takes an option of its own.
template <uint32_t Opt>
int cluster_stop_row(request* r, char* a, int l, char* o, int m) {
    return cluster_action(r, a, l, o, m, Opt);
}
template <uint32_t Opt>
int cluster_up_row(request* r, char* a, int l, char* o, int m) {
    return cluster_up_action(r, a, l, o, m, Opt);
}
int server_up_row(request* r, char* a, int l, char* o, int m) {
    return server_up_action(r, a, l, o, m, 1);
}
template <int Opt>
int mirror_agent_row(request* r, char* a, int l, char* o, int m) {
    return mirror_disk_agent_action(r, a, l, o, m, Opt);
}
template <int Action, int All>
int monitor_row(request* r, char* a, int l, char* o, int m) {
    return monitor_action(r, a, l, o, m, Action, All);
}
template <int Opt>
int resource_row(request* r, char* a, int l, char* o, int m) {
    return resource_action(r, a, l, o, m, Opt);
}
template <uint32_t Opt>
int server_stop_row(request* r, char* a, int l, char* o, int m) {
    return server_action(r, a, l, o, m, Opt);
}
int ping_np_row(request* r, char* a, int l, char* o, int m) {
    return getnpproperty(r, a, l, o, m, "pingnp");
}
int service_row(request* r, char* a, int l, char* o, int m) {
    return service_action(r, a, l, o, m, 0);
}

struct Row {
    const char* name;
    unsigned rules;
    Handler handler;
};

// NAV: a navigation a foreign page cannot abuse (its own guard), spared the
// X-Requested-With rule.
const Row kRows[] = {
    {"getclustertree.js", A, kestravion_tree},
    {"GetKestravionInfo.js", A, cluster_property},
    {"clustershutdown.js", O | A, cluster_stop_row<0x1000002>},
    {"clusterstop.js", O | A, cluster_stop_row<0x1000001>},
    {"clustersuspend.js", O | A, cluster_stop_row<0x1000004>},
    {"clusterreboot.js", O | A, cluster_stop_row<0x1000003>},
    {"GetDovovezAraperty.js", L | NP | NA, get_cluster_property_with_version},
    {"ManualSearchCluster.js", L | NP | NA, manual_search_row},
    {"SearchCluster.js", L | NP | NA, search_cluster},
    {"GetSearchResult.js", L | NP | NA, cluster_result},
    {"GetCLMPollingStatus.js", NP | NA, get_clm_polling_status},
    {"UDPResponse.js", NP | NA, udp_response},
    {"ClusterDelete.js", NP | NA, delete_cluster},
    {"GetCLMConfiguration.js", NP | NA, get_clm_conf},
    {"GetPINGNETPProperty.js", A, ping_np_row},
    {"clusterstart.js", O | A, cluster_up_row<0x1001>},
    {"clusterresume.js", O | A, cluster_up_row<2>},
    {"serverstart.js", O | A, server_up_row},
    {"serverstop.js", O | A, server_stop_row<0x1000001>},
    {"servershutdown.js", O | A, server_stop_row<0x1000002>},
    {"serverreboot.js", O | A, server_stop_row<0x1000003>},
    {"ManagerServiceRestart.js", O | A, service_row},
    {"ServiceAction.js", O | A, selvane_autoapply_actionlist},
    {"GroupMigration.js", O | A, group_migration},
    {"AllMonitorResume.js", O | A, monitor_row<2, 1>},
    {"AllMonitorSuspend.js", O | A, monitor_row<1, 1>},
    {"MonitorResume.js", O | A, monitor_row<2, 0>},
    {"MonitorSuspend.js", O | A, monitor_row<1, 0>},
    {"AllMonitorSimulateStop.js", O | A, monitor_row<4, 1>},
    {"MonitorSimulateStart.js", O | A, monitor_row<3, 0>},
    {"MonitorSimulateStop.js", O | A, monitor_row<4, 0>},
    {"ResourceStart.js", O | A, resource_row<1>},
    {"ResourceStop.js", O | A, resource_row<2>},
    {"getserverlist.js", A, server_list},
    {"getserverproperty.js", A, server_property},
    {"getlanhbproperty.js", A, ic_property},
    {"getdisknpproperty.js", A, ic_property},
    {"getcomnpproperty.js", A, ic_property},
    {"GetKERNELHBProperty.js", A, ic_property},
    {"GetBMCHBProperty.js", A, ic_property},
    {"getmonitorproperty.js", A, monitor_list},
    {"getdiskwproperty.js", A, monitor_property},
    {"getipwproperty.js", A, monitor_property},
    {"getpidproperty.js", A, monitor_property},
    {"getusermodeproperty.js", A, monitor_property},
    {"GetMTMonitorProperty.js", A, monitor_property},
    {"getrawmonitorproperty.js", A, monitor_property},
    {"getvxdgmonitorproperty.js", A, monitor_property},
    {"getvxvolmonitorproperty.js", A, monitor_property},
    {"GetNICLinkMonitorProperty.js", A, monitor_property},
    {"GetMonitorResourceProperty.js", A, monitor_property},
    {"groupstart.js", O | A, group_start},
    {"groupstop.js", O | A, group_stop},
    {"groupmove.js", O | A, group_move},
    {"getgrouplist.js", A, group_list},
    {"getgroupproperty.js", A, group_property},
    {"getdiskproperty.js", A, resouce_property},
    {"getnasproperty.js", A, resouce_property},
    {"getrawproperty.js", A, resouce_property},
    {"getscriptproperty.js", A, resouce_property},
    {"getfipproperty.js", A, resouce_property},
    {"resouceproperty.js", A, resouce_property},
    {"getvxdgproperty.js", A, resouce_property},
    {"getvxvolproperty.js", A, resouce_property},
    {"GetGroupResourceProperty.js", A, resouce_property},
    {"getconfiguration.js", NP, get_config_info},
    {"getpollingstatus.js", 0, get_polling_status},
    {"startmirrordiskagent.js", O | A, mirror_agent_row<0>},
    {"stopmirrordiskagent.js", O | A, mirror_agent_row<1>},
    {"ServerCPUFreqSet.js", O | A, adjust_cpu_clock},
    {"GetAlertTimeInfo.js", A, alert_time_info},
    {"AlertFailTimeInfoClear.js", A, alert_time_info_clear},
    {"GetLogCollectServerList.js", O, get_logc_svrlist},
    {"LogCollect.js", O, start_logc_process},
    {"GetLogCollectProgress.js", 0, get_logc_progress},
    {"GetLogCollectResult.js", O | NP | NAV, get_logc_logfile},
    {"CancelLogCollect.js", O, cancel_logc_process},
    {"latestalert.js", 0, get_alertlog},
    {"filteralertbycount.js", 0, FilterAlertbyCount},
    {"filteralertbycondition.js", 0, select_alertlog},
    {"Login.js", 0, login},
    {"DownloadPolicyFileList.js", O, selvane_download_policy_list},
    {"CreateWorkDirectory.js", O, selvane_make_work_directory},
    {"DeleteWorkDirectory.js", O, selvane_remove_work_directory},
    {"DownloadConfigFileList.js", O, selvane_download_config_list},
    {"DownloadFile.js", O, selvane_download_file},
    {"DownloadCLMFile.js", O | NP | NA, selvane_download_file},
    {"UploadFile.js", O, selvane_upload_file},
    {"ApplyConfig.js", O, selvane_apply_config},
    {"GetConfigId.js", O, selvane_get_configid},
    {"GetApiData.js", O | A, selvane_get_apidata},
    {"main.jnlp", O | NP | NAV, create_jnlp_file},
    {"clusterlist.jnlp", O | NP | NAV, create_jnlp_file},
    {"MirrorRecovery.js", O | M | G, mirror_recovery},
    {"GetMirrorDiskList.js", M | G, get_mirror_disk_list},
    {"GetMirrorInfo.js", M | G, get_mirror_info},
    {"GetRecoveryProgress.js", M | G, get_recovery_progress},
    {"CancelMirrorRecovery.js", O | M | G, cancel_mirror_recovery},
    {"MirrorIsolate.js", O | M | G, mirror_isolate},
    {"HDMirrorIsolate.js", O | M | G, mirror_isolate},
    {"MirrorActivate.js", O | M | G, mirror_activate},
    {"HDMirrorActivate.js", O | M | G, mirror_activate},
    {"MirrorDeactivate.js", O | M | G, mirror_deactivate},
    {"HDMirrorDeactivate.js", O | M | G, mirror_deactivate},
    {"GetMirrorDiffInfo.js", M | G, get_mirror_diff_info},
    {"GetHDMirrorDiskList.js", M | G, get_hd_mirror_disk_list},
    {"GetHDMirrorInfo.js", M | G, get_hd_mirror_info},
    {"HDMirrorRecovery.js", O | M | G, hd_mirror_recovery},
    {"GetHDRecoveryProgress.js", M | G, get_hd_recovery_progress},
    {"CancelHDMirrorRecovery.js", O | M | G, cancel_hd_mirror_recovery},
    {"GetHDErrorMirrorList.js", M | A | G, get_hd_error_mirror_list},
    {"GetHDMirrorDiffInfo.js", M | G, get_hd_mirror_diff_info},
    {"GetMirrorDiskProperty.js", A | M, resouce_property},
    {"GetMirrorConnectMonitorProperty.js", A | M, monitor_property},
    {"GetMirrorDiskMonitorProperty.js", A | M, monitor_property},
    {"GetErrorMirrorList.js", M | A | G, get_error_mirror_disk_list},
};

const Row* find_row(const char* name) {
    for (const Row& row : kRows)
        if (strcasecmp(row.name, name) == 0) return &row;
    return nullptr;
}

// Whether the request carries a management client's credentials: a value a foreign
// page cannot make a browser send by itself.
bool management_auth(const request* r) {
    return r->authorization && std::strncmp(r->authorization, "Digest ", 7) != 0 &&
           std::strchr(r->authorization, ':');
}

}  // namespace

bool needs_no_address_check(const char* name) {
    const Row* row = find_row(name);
    return row && (row->rules & NA);
}

int dispatch_name_count() {
    return static_cast<int>(sizeof kRows / sizeof kRows[0]);
}

namespace {

// Rights asked before the arguments are looked at: the name this server goes by, and the
// password unless the row needs none.
int gate_before(request* r, const Row* row, bool mobile) {
    connection* cn = r->cn;
    if (!host_names_this_server(r->host)) {
        WLOG(2, "Access forbidden  for request ip=[%s], host=[%.80s]", cn->ip, r->host);
        return 403;
    }
    if (row && (row->rules & NP)) return 0;
    if (!mobile) {
        int rv = check_passwd(r);
        return rv > 0 ? rv : 0;
    }
    if (!g_conf.permit_mobile) return 403;
    if (!g_lib_flag) {
        WLOG(4, "Forbidden to access for libcrypt init failed");
        return 403;
    }
    return check_mobile_passwd(r) != 0 ? 403 : 0;
}

// An operation's rights: a full-rights client, no foreign page behind it, and, while no
// administrator password is set, a client this server believes without one.
int gate_operation(request* r, const Row* row, bool mobile) {
    if (!(row->rules & O)) return 0;
    connection* cn = r->cn;
    if (r->root == 0) {
        WLOG(1, "No power to do this operation!");
        return 403;
    }
    // A foreign page can fire these as plain GETs: it must neither name another
    // site nor, without the client's own credentials, skip our pages' header.
    if (!same_site(r) || (!(row->rules & NAV) && !management_auth(r) && !r->requested_with)) {
        WLOG(2, "Access forbidden  for request ip=[%s]", cn->ip);
        return 403;
    }
    bool password_set = mobile ? g_passwd.mobile_admin.set : g_passwd.admin.set;
    if (!(row->rules & NP) && !password_set && !trusted_without_password(r)) {
        WLOG(2, "Access forbidden  for request ip=[%s]: no administrator password is set", cn->ip);
        r->refusal = kNoPasswordRefusal;
        return 403;
    }
    return 0;
}

const char* row_name(const request* r, bool* mobile) {
    *mobile = std::strncmp(r->newloc, "/mobile/", 8) == 0;
    return *mobile ? r->newloc + 8 : r->newloc + 1;
}

constexpr long kSmallEntity = 64 * 1024;  // the parameters of any row but an upload

}  // namespace

int entity_rights(request* r) {
    if (r->newloc[0] != '/' || std::strlen(r->newloc) < 2) return 400;
    bool mobile;
    const Row* row = find_row(row_name(r, &mobile));
    if (!row || ((row->rules & M) && !is_mirror_edition())) {
        r->entity_dropped = true;  // refused once read: nothing of it is kept
        return 0;
    }
    if (int rv = gate_before(r, row, mobile)) return rv;
    if (int rv = gate_operation(r, row, mobile)) return rv;
    if (row->handler != selvane_upload_file && r->entity_length > kSmallEntity) {
        WLOG(2, "entity of %ld bytes refused for %.30s from %s", r->entity_length, r->newloc,
             r->cn->ip);
        return 400;
    }
    return 0;
}

void process_command(request* r) {
    connection* cn = r->cn;
    r->type_flag = 1;
    cn->rfd = -1;
    if (r->args)
        WLOG(4, "command(%.30s?%.100s),IP=%s,No.=%d,Root=%d", r->newloc, r->args, cn->ip, cn->no,
             r->root);
    else
        WLOG(4, "command(%.30s?),IP=%s,No.=%d,Root=%d", r->newloc, cn->ip, cn->no, r->root);
    if (r->newloc[0] != '/' || std::strlen(r->newloc) < 2) {
        r->status = 400;
        return;
    }
    bool mobile;
    const char* name = row_name(r, &mobile);
    const Row* row = find_row(name);
    r->status = gate_before(r, row, mobile);
    if (r->status != 0) return;
    // Decoded only now: a Digest answer names the URL as the client sent it, and so does
    // the action line.
    int arglen = 0;
    std::string sent;
    if (r->args) {
        sent = r->args;
        arglen = split_arguments(r->args, static_cast<int>(sent.size()));
        // A malformed escape, or a NUL hidden in one, is refused before any handler.
        if (arglen < 0) {
            r->status = 400;
            return;
        }
        r->args_len = arglen;
    }
    if (!row || ((row->rules & M) && !is_mirror_edition())) {
        WLOG(32, "unrecognized command(%.30s): rv(%d)", name, -2);
        r->status = 400;
        return;
    }
    if (row->rules & (O | L)) {
        if (r->args)
            WLOG(1, "(Action:%.30s?%.100s),IP=%s,No.=%d", r->newloc, sent.c_str(), cn->ip, cn->no);
        else
            WLOG(1, "(Action:%.30s?),IP=%s,No.=%d", r->newloc, cn->ip, cn->no);
    }
    r->status = gate_operation(r, row, mobile);
    if (r->status != 0) return;
    pool* out = cn->output;
    // The reply head goes after the body in the same pool: keep its room free.
    int room = std::max(0, static_cast<int>(out->ceiling - out->end) - kHeadRoom);
    int rv;
    if (!row->handler) {
        rv = -1;
    } else if ((row->rules & G) && !g_init_agent && init_agent() != 0) {
        static const char fail[] = "ErrorCode=-2\n";
        std::memcpy(out->end, fail, sizeof fail - 1);
        rv = sizeof fail - 1;
    } else if (row->rules & A) {
        if (api_client_init("vuvadi") != 0) {
            static const char fail[] = "ErrorCode=-1\n";
            std::memcpy(out->end, fail, sizeof fail - 1);
            rv = sizeof fail - 1;
        } else {
            rv = row->handler(r, r->args, arglen, out->end, room);
            api_client_term("vuvadi");
        }
    } else {
        rv = row->handler(r, r->args, arglen, out->end, room);
    }
    WLOG(32, "process_command(%s): rv(%d)", name, rv);
    if (rv > 0) {
        // The tree answer may have renewed the pool: its room is measured again.
        room = std::max(0, static_cast<int>(out->ceiling - out->end) - kHeadRoom);
        if (rv > room) rv = room;
        if (r->status == 0) r->status = 200;
        r->content_length = rv;
        r->last_modified = cur_time;
        out->center = out->end;
        out->end += rv;
        out->start = out->end;
        out->state = 2;
    } else if (rv == 0) {
        if (r->status == 0) r->status = 204;
    } else {
        r->status = (rv == -1 || rv == -3) ? 500 : (rv == -2 ? 400 : 403);
    }
}
