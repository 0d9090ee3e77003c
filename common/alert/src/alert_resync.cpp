// Resynchronisation between servers: the queue `new_server_list` is worked through one
// server at a time (its names, then per name its largest id, then the missing records four
// at a time), the handlers that answer those three requests for the peers, and the
// one-second tick `ding` that drives every wait and periodic action of the daemon.
#include <arpa/inet.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "alert_internal.h"
#include "alert_msg_internal.h"
#include "moxalertmsg.h"
#include "moxipc.h"

pthread_mutex_t timeout_variable_mutex = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
int g_sync_step = RESYN_END;
clock_t g_last_resync_time = 0;
al_sync_data sync_single_data{};
char single_svrname_list[ALERT_SERVER_LIST_MAX][ALERT_SERVER_NAME_LEN]{};
char sync_single_svrname_list[ALERT_SERVER_LIST_MAX][ALERT_SERVER_NAME_LEN]{};
char local_svrname_list[ALERT_SERVER_LIST_MAX][ALERT_SERVER_NAME_LEN]{};

int g_get_altid_timeout = 10;
int g_get_srvname_timeout = 10;
int g_resend_timeout = 5;
int g_hb_timeout = 30;
int g_sendtonewsvr_interval = 60;
int g_tmpfile_read_interval = 10000;
int g_tmpfile_read_count = 20;
int g_alert_retry_count = 3;
int g_alert_chksrvlist_interval = 300;
int g_alert_cheknewsvr_interval = 30;
int g_alert_getradio_interval = 10;

int write_alert_now = 0;
int resend_now = 0;
int drop_now = 0;
int check_svrlist_now = 0;
int start_heartbeat_now = 0;
int start_send_new_server_now = 0;
int check_newsvr_now = 0;
int check_newsvr_flag = 0;
int sync_single_svrname_now = 0;
int sync_single_svrname_flag = 0;
int sync_single_altid_now = 0;
int sync_single_altid_flag = 0;

using namespace alertlog;

namespace {

// Countdowns of the tick, in seconds.
struct Countdowns {
    bool first = true;
    int check_get_maxaltid_localserver_time = 0;
    int get_ratio_time = 0;
    int write_time = 2;
    int sync_heartbeat_time = 0;
    int sync_new_server_time = 15;
    int resend_time = 0;
    int drop_time = 0;
    int check_svrlist_time = 300;
    int check_newsvr_time = 30;
    int sync_single_svrname_time = 0;
    int sync_single_altid_time = 0;
};
Countdowns cd;

using NameList = char[ALERT_SERVER_LIST_MAX][ALERT_SERVER_NAME_LEN];

void clear_names(NameList& l) {
    std::memset(l, 0, sizeof l);
}

bool has_name(const NameList& l, const char* name) {
    for (const auto& n : l) {
        if (n[0] == '\0') return false;
        if (std::strncmp(n, name, ALERT_SERVER_NAME_LEN - 1) == 0) return true;
    }
    return false;
}

// Adds at the first free entry unless present; false when the list is full.
bool add_name(NameList& l, const char* name) {
    if (name[0] == '\0' || has_name(l, name)) return true;
    for (auto& n : l) {
        if (n[0] == '\0') {
            copy_text(n, ALERT_SERVER_NAME_LEN, name);
            return true;
        }
    }
    return false;
}

void trace_names(int level, const NameList& l) {
    for (const auto& n : l) {
        if (n[0] == '\0') break;
        ALT_LOG(level, "%s", n);
    }
}

ty_svrlist* current_server() {
    return new_server_list;
}

bool from_current(const char* addr) {
    ty_svrlist* cur = current_server();
    if (cur == nullptr) return false;
    for (int i = 0; i < cur->ip_num; ++i)
        if (ip_compare(cur->ip_addr[i].ip, addr) == 0) return true;
    return false;
}

void delete_node_of(al_msg* msg) {
    if (msg != nullptr && find_seq(static_cast<int32_t>(msg->msg_head.sequence)) == 0)
        del_from_send_hist(msg);
}

void arm_altid_wait() {
    StateLock lock;
    sync_single_altid_flag = 1;
    cd.sync_single_altid_time = ratio_wait(g_get_altid_timeout);
}

// Asks every address of `svr`, under one sequence, for `type` about data's server from its
// alert id on (only those two fields travel); the number of addresses that failed.
int request_all_addresses(ty_svrlist* svr, const al_sync_data& data, uint32_t type,
                          const char* fail_text) {
    auto* req = static_cast<al_sync_data*>(std::malloc(sizeof(al_sync_data)));
    if (req == nullptr) {
        ALT_LOG(kError, "malloc failed");
        return svr->ip_num;
    }
    *req = al_sync_data{};
    req->alert_id = data.alert_id;
    copy_text(req->sync_svr, sizeof req->sync_svr, data.sync_svr);
    int failed = 0;
    const uint32_t seq = sequencenum;
    for (int i = 0; i < svr->ip_num; ++i) {
        if (send_request_alert_id_msg(reinterpret_cast<char*>(req), svr->ip_addr[i].ip, type,
                                      svr->ip_addr[i].device_id) != 0) {
            ALT_LOG(kWarn, fail_text, req->sync_svr, svr->svr_name, svr->ip_addr[i].ip);
            ++failed;
        }
    }
    if (find_seq(static_cast<int32_t>(seq)) != 0) std::free(req);
    advance_sequence();
    return failed;
}

}  // namespace

int ratio_wait(int seconds) {
    const long v = static_cast<long>(current_ratio) * seconds;
    if (v <= 0) return 1;
    if (v >= 1000) return 999;
    return static_cast<int>(v);
}

void initialize(void) {
    StateLock lock;
    clear_names(single_svrname_list);
    clear_names(sync_single_svrname_list);
    clear_names(local_svrname_list);
    sync_single_data = {};
    cd = Countdowns{};
    g_sync_step = RESYN_END;
}

int get_unsync_svrname(char (*names)[ALERT_SERVER_NAME_LEN], char (*done)[ALERT_SERVER_NAME_LEN],
                       char* name) {
    if (names == nullptr || done == nullptr || name == nullptr) return 1;
    for (int i = 0; i < ALERT_SERVER_LIST_MAX && names[i][0] != '\0'; ++i) {
        bool finished = false;
        for (int j = 0; j < ALERT_SERVER_LIST_MAX && done[j][0] != '\0'; ++j)
            if (std::strncmp(names[i], done[j], ALERT_SERVER_NAME_LEN) == 0) finished = true;
        if (finished) {
            ALT_LOG(kInfo, "server name(%s) has been synchronized", names[i]);
            continue;
        }
        ALT_LOG(kInfo, "server name(%s) is not synchronized", names[i]);
        copy_text(name, ALERT_SERVER_NAME_LEN, names[i]);
        return 0;
    }
    return 1;
}

void start_resynchronize(const char* name) {
    StateLock lock;
    g_sync_step = RESYN_BEGIN;
    check_newsvr_flag = 0;
    check_newsvr_now = 0;
    cd.sync_single_svrname_time = ratio_wait(g_get_srvname_timeout);
    sync_single_svrname_flag = 1;
    sync_single_altid_flag = 0;
    sync_single_altid_now = 0;
    clear_names(single_svrname_list);
    clear_names(sync_single_svrname_list);
    ALT_LOG(kError, "==== Start resynchronize width server %s ====", name);
}

void end_resynchronize(int requeue) {
    StateLock lock;
    cd.check_newsvr_time = g_alert_cheknewsvr_interval;
    check_newsvr_flag = 1;
    check_newsvr_now = 0;
    sync_single_svrname_flag = 0;
    sync_single_svrname_now = 0;
    sync_single_altid_flag = 0;
    sync_single_altid_now = 0;
    g_sync_step = RESYN_END;
    ty_svrlist* cur = current_server();
    if (requeue == 1 && cur != nullptr && check_server_in_list(cur->next, cur) == 0) {
        if (add_to_server_list(&new_server_list, cur) != 0)
            ALT_LOG(kError, "add server(%s) to new server list failed", cur->svr_name);
    }
}

int request_single_svrname(void) {
    StateLock lock;
    ty_svrlist* cur = current_server();
    if (cur == nullptr) {
        end_resynchronize(0);
        return -1;
    }
    start_resynchronize(cur->svr_name);
    int failed = 0;
    for (int i = 0; i < cur->ip_num; ++i) {
        if (send_request_server_name_msg(cur->ip_addr[i].ip, AL_MSGTYPE_SYNC_REQUEST_SGLSVR,
                                         cur->ip_addr[i].device_id) != 0) {
            ALT_LOG(kWarn, "send request single server name message to server: %sIP: %s failed",
                    cur->svr_name, cur->ip_addr[i].ip);
            ++failed;
        }
    }
    advance_sequence();
    if (failed == cur->ip_num) {
        ALT_LOG(kError, "==== End synchronize width server %s ====", cur->svr_name);
        end_resynchronize(1);
        return -1;
    }
    g_sync_step = RESYN_REQ_SVRNAME;
    ALT_LOG(kError, "request server names from %s", cur->svr_name);
    return 0;
}

int recv_request_server_name_msg(al_msg* msg, const char* addr, uint32_t type) {
    if (msg == nullptr || addr == nullptr) {
        ALT_LOG(kError, "parameter error");
        return -1;
    }
    ty_svrlist* sender = find_server_by_addr(server_list_head, addr);
    if (sender == nullptr) {
        ALT_LOG(kWarn, "received message from unknown server: %s", addr);
        return -1;
    }
    int rc = 0;
    clear_names(local_svrname_list);
    const int got = get_server_name(local_svrname_list);
    if (got < 0) {
        ALT_LOG(kError, "get server name in the alert log file failed");
        rc = -1;
    } else {
        if (got == 1) ALT_LOG(kInfo, "there is no alert log now");
        char payload[AL_MSG_MAX_PAYLOAD] = {};
        int n = 0;
        while (n < kMaxNamesPerList && local_svrname_list[n][0] != '\0') {
            std::memcpy(payload + n * ALERT_SERVER_NAME_LEN, local_svrname_list[n],
                        ALERT_SERVER_NAME_LEN);
            ++n;
        }
        if (send_reply_data(msg, addr, type, payload, n * ALERT_SERVER_NAME_LEN + 1, 0) != 0) {
            ALT_LOG(kError, "send reply server name message failed");
            rc = -1;
        }
    }
    // A server that resynchronises from this one is resynchronised from in turn.
    StateLock lock;
    bool queued = false;
    for (ty_svrlist* n = new_server_list; n != nullptr && !queued; n = n->next)
        for (int i = 0; i < n->ip_num && !queued; ++i)
            for (int j = 0; j < sender->ip_num; ++j)
                if (strcasecmp(n->ip_addr[i].ip, sender->ip_addr[j].ip) == 0) queued = true;
    if (queued) {
        ALT_LOG(kTrace, "The server(%s) has been already added to new server list",
                sender->svr_name);
    } else if (add_to_server_list(&new_server_list, sender) != 0) {
        ALT_LOG(kError, "add server(%s) to new server list failed", sender->svr_name);
    }
    return rc;
}

int recv_reply_single_server_name_msg(al_msg* msg, char* buf, const char* addr) {
    if (msg == nullptr || buf == nullptr || addr == nullptr) {
        ALT_LOG(kError, "parameter error");
        return -1;
    }
    StateLock lock;
    g_last_resync_time = MOX_TIMES(nullptr);
    int rc = 0;
    if (g_sync_step != RESYN_REQ_SVRNAME) {
        rc = -1;
    } else if (current_server() == nullptr) {
        ALT_LOG(kInfo, "No server need synchronise.");
        end_resynchronize(0);
        rc = -1;
    } else if (!from_current(addr)) {
        ALT_LOG(kInfo, "server name reply from %s, not from the server synchronised", addr);
    } else {
        clear_names(single_svrname_list);
        clear_names(sync_single_svrname_list);
        const char* p = buf + AL_MSG_HEADER_LEN;
        const size_t len = payload_len(msg);
        for (size_t off = 0; off + 1 <= len && off < len; off += ALERT_SERVER_NAME_LEN) {
            char name[ALERT_SERVER_NAME_LEN] = {};
            const size_t take =
                len - off < ALERT_SERVER_NAME_LEN - 1 ? len - off : ALERT_SERVER_NAME_LEN - 1;
            std::memcpy(name, p + off, take);
            if (name[0] == '\0') break;
            if (!add_name(single_svrname_list, name)) break;
        }
        g_sync_step = RESYN_GOT_SVRNAME;
        ALT_LOG(kError, "receive server names from %s", addr);
        trace_names(kInfo, single_svrname_list);
    }
    delete_node_of(msg);
    return rc;
}

int request_single_alert_id(al_sync_data* data) {
    if (data == nullptr) {
        ALT_LOG(kError, "parameter error");
        return -1;
    }
    StateLock lock;
    ty_svrlist* cur = current_server();
    if (cur == nullptr) {
        ALT_LOG(kInfo, "No server need synchronise.");
        end_resynchronize(0);
        return -1;
    }
    const int failed = request_all_addresses(
        cur, *data, AL_MSGTYPE_SYNC_REQUEST_SGLID,
        "send request for the biggest alert id of server(%s) to server(%s)IP(%s) failed");
    if (failed == cur->ip_num) {
        end_resynchronize(1);
        return -1;
    }
    g_sync_step = RESYN_REQ_ALTID;
    ALT_LOG(kError, "request alertid of %.64s from %s", data->sync_svr, cur->svr_name);
    return 0;
}

int sync_other_single_svrname(void) {
    StateLock lock;
    char name[ALERT_SERVER_NAME_LEN] = {};
    if (get_unsync_svrname(single_svrname_list, sync_single_svrname_list, name) != 0) {
        ALT_LOG(kInfo, "there is no unsynchronized server name");
        return 1;
    }
    sync_single_data = {};
    copy_text(sync_single_data.sync_svr, sizeof sync_single_data.sync_svr, name);
    if (request_single_alert_id(&sync_single_data) != 0) {
        ALT_LOG(kError, "send request single alert id message failed");
        return -1;
    }
    arm_altid_wait();
    return 0;
}

int recv_request_alert_id_msg(al_msg* msg, char* buf, const char* addr, uint32_t type) {
    if (msg == nullptr || buf == nullptr || addr == nullptr) {
        ALT_LOG(kError, "parameter error");
        return -1;
    }
    al_sync_data d = take_sync_data(msg, buf);
    uint32_t id = 0;
    const int rc = get_alert_id(d.sync_svr, d.alert_id, &id, 0);
    if (rc < 0) {
        ALT_LOG(kError, "get alert id of server: %s failed", d.sync_svr);
        return -1;
    }
    if (rc == 1) {
        ALT_LOG(kInfo, "there is no alert log of server %s now", d.sync_svr);
        id = 0;
    }
    d.alert_id = id;
    copy_text(d.reply_svr, sizeof d.reply_svr, local_name());
    if (send_reply_data(msg, addr, type, reinterpret_cast<const char*>(&d), sizeof d, 0) != 0) {
        ALT_LOG(kError, "send reply alert id message failed");
        return -1;
    }
    return 0;
}

int recv_reply_single_alert_id_msg(al_msg* msg, char* buf, const char* addr) {
    StateLock lock;
    g_last_resync_time = MOX_TIMES(nullptr);
    if (msg == nullptr || buf == nullptr || addr == nullptr) {
        ALT_LOG(kError, "parameter error");
        return -1;
    }
    int rc = 0;
    if (g_sync_step != RESYN_REQ_ALTID) {
        rc = -1;
    } else if (current_server() == nullptr) {
        ALT_LOG(kInfo, "No server need synchronise.");
        end_resynchronize(0);
        rc = -1;
    } else if (!from_current(addr)) {
        ALT_LOG(kInfo, "alert id reply from %s, not from the server synchronised", addr);
    } else {
        const al_sync_data d = take_sync_data(msg, buf);
        if (std::strncmp(d.sync_svr, sync_single_data.sync_svr, sizeof d.sync_svr) != 0) {
            // Left in the history: the reply to the request of this name may still come.
            ALT_LOG(kError, "error occured when getting all alert id");
            return -1;
        }
        if (d.alert_id > sync_single_data.alert_id) {
            sync_single_data.alert_id = d.alert_id;
            copy_text(sync_single_data.reply_svr, sizeof sync_single_data.reply_svr, d.reply_svr);
            ALT_LOG(kInfo, "server(%s) has the newest alert of server(%s), max alert id: %d",
                    d.reply_svr, d.sync_svr, d.alert_id);
        }
        g_sync_step = RESYN_GOT_ALTID;
        ALT_LOG(kError, "receive server %s's alertid from %s", d.sync_svr, addr);
    }
    delete_node_of(msg);
    return rc;
}

int request_single_data(al_sync_data* data) {
    if (data == nullptr) {
        ALT_LOG(kError, "parameter error");
        return -1;
    }
    StateLock lock;
    ty_svrlist* svr = nullptr;
    for (ty_svrlist* n = server_list_head; n != nullptr; n = n->next)
        if (std::strncmp(n->svr_name, data->reply_svr, sizeof data->reply_svr) == 0) svr = n;
    if (svr == nullptr) {
        ALT_LOG(kInfo, "the server(%s) now is not in the server list", data->reply_svr);
        if (sync_other_new_server() != 0) {
            ALT_LOG(kError, "synchronize with other new added servers failed");
            return -1;
        }
        return 0;
    }
    const int failed = request_all_addresses(
        svr, *data, AL_MSGTYPE_SYNC_REQUEST_SGLDATA,
        "send request for alert log of server(%s) to server(%s)IP(%s) failed");
    if (failed == svr->ip_num) return -1;
    g_sync_step = RESYN_REQ_DATA;
    ALT_LOG(kError, "request alert(ID: %d) of server %.64s from %s", data->alert_id, data->sync_svr,
            svr->svr_name);
    return 0;
}

int recv_request_data_msg(al_msg* msg, char* buf, const char* addr, uint32_t type) {
    if (msg == nullptr || buf == nullptr || addr == nullptr) {
        ALT_LOG(kError, "parameter error");
        return -1;
    }
    const al_sync_data d = take_sync_data(msg, buf);
    char block[AL_MSG_MAX_PAYLOAD] = {};
    char records[AL_RECORD_SLOTS * ALERT_LOG_BUF_STRIDE] = {};
    int n = AL_RECORD_SLOTS;
    const int rc = get_alert_log(d.sync_svr, d.alert_id, &n, records);
    if (rc < 0) {
        ALT_LOG(kError, "get alert log of server(%s) failed", d.sync_svr);
        return -1;
    }
    if (rc == 1 || n <= 0) {
        ALT_LOG(kInfo, "there is no alert log of server(%s) now", d.sync_svr);
        n = 0;
    }
    for (int i = 0; i < n && i < AL_RECORD_SLOTS; ++i)
        std::memcpy(block + i * AL_RECORD_SLOT_LEN, records + i * ALERT_LOG_BUF_STRIDE,
                    sizeof(ALERT_RECORD_INFO));
    if (send_reply_data(msg, addr, type, block, AL_MSG_MAX_PAYLOAD, static_cast<uint32_t>(n)) !=
        0) {
        ALT_LOG(kError, "send reply all alert id message failed");
        return -1;
    }
    return 0;
}

int recv_reply_single_data_msg(al_msg* msg, char* buf, const char* addr) {
    StateLock lock;
    g_last_resync_time = MOX_TIMES(nullptr);
    if (msg == nullptr || buf == nullptr || addr == nullptr) {
        ALT_LOG(kError, "parameter error");
        return -1;
    }
    struct DeleteNode {
        al_msg* m;
        ~DeleteNode() { delete_node_of(m); }
    } deleter{msg};
    if (g_sync_step != RESYN_REQ_DATA) return -1;
    if (current_server() == nullptr) {
        end_resynchronize(1);
        return -1;
    }
    if (!from_current(addr)) return -1;
    const size_t len = payload_len(msg);
    uint32_t n = msg->msg_head.reserve1;
    if (n > AL_RECORD_SLOTS) n = AL_RECORD_SLOTS;
    if (n > len / AL_RECORD_SLOT_LEN) n = static_cast<uint32_t>(len / AL_RECORD_SLOT_LEN);
    ALT_LOG(kError, "receive alert data from %s, alert number is: %d", addr, n);
    if (n == 0) sync_single_data.alert_id = sync_single_data.max_alert_id;
    bool written = false;
    for (uint32_t i = 0; i < n; ++i) {
        ALERT_RECORD_INFO rec;
        std::memcpy(&rec, buf + AL_MSG_HEADER_LEN + i * AL_RECORD_SLOT_LEN, sizeof rec);
        if (record_storable(&rec, false) &&
            check_dup_alert(reinterpret_cast<const char*>(&rec)) == 0) {
            if (udp_write_disk(reinterpret_cast<const char*>(&rec), sizeof rec, 0) != 0) {
                ALT_LOG(kWarn, "write alert log to disk failed");
            } else {
                written = true;
            }
        }
        sync_single_data.alert_id = rec.alert_id;
    }
    if (written) {
        if (const int e = semevt_set_alert(); e != 0)
            ALT_LOG(kWarn, "semevt_set_alert failed(0x%0x).", e);
    }
    if (sync_single_data.alert_id < sync_single_data.max_alert_id) {
        uint32_t id = 0;
        if (get_back_notcont_alert_id(sync_single_data.sync_svr, sync_single_data.alert_id, &id) !=
            0) {
            ALT_LOG(kError, "call get_back_notcont_alert_id() failed");
            id = sync_single_data.alert_id;
        }
        // A block that did not advance would ask for the same records again.
        if (id <= sync_single_data.max_alert_id && (n > 0 || id > sync_single_data.alert_id)) {
            sync_single_data.alert_id = id;
            if (request_single_data(&sync_single_data) != 0) {
                ALT_LOG(kError, "request alert log from the new added server failed");
                end_resynchronize(1);
                return -1;
            }
            return 0;
        }
    }
    ALT_LOG(kInfo, "synchronize the alert log with server(%s) finished", sync_single_data.sync_svr);
    add_name(sync_single_svrname_list, sync_single_data.sync_svr);
    trace_names(kTrace, sync_single_svrname_list);
    const int next = sync_other_single_svrname();
    if (next == 0) return 0;
    if (next < 0) {
        ALT_LOG(kError, "synchronize the alert log with new added server failed");
        end_resynchronize(1);
        return -1;
    }
    if (new_server_list == nullptr) {
        ALT_LOG(kInfo, "no other new added server,synchronize the alert log finished");
        end_resynchronize(0);
        return 0;
    }
    ALT_LOG(kInfo, "synchronize the alert log  with new added server(%s) finished",
            new_server_list->svr_name);
    if (sync_other_new_server() != 0) {
        ALT_LOG(kError, "synchronize with other new added servers failed");
        end_resynchronize(1);
        return -1;
    }
    return 0;
}

int sync_other_new_server(void) {
    StateLock lock;
    g_sync_step = RESYN_END;
    if (new_server_list != nullptr) {
        ty_svrlist* first = new_server_list;
        unlink_one_svr(&new_server_list, first);
        ALT_LOG(kInfo, "release server(%s) from new server list", first->svr_name);
        free_svr_node(first);
    }
    while (new_server_list != nullptr &&
           std::strcmp(new_server_list->svr_name, local_name()) == 0) {
        ty_svrlist* first = new_server_list;
        unlink_one_svr(&new_server_list, first);
        free_svr_node(first);
    }
    if (new_server_list == nullptr) {
        ALT_LOG(kError, "synchronize alert log with new added servers finished");
        end_resynchronize(0);
        return 0;
    }
    if (request_single_svrname() != 0) {
        ALT_LOG(kError, "request server name from new added server(%s) failed",
                new_server_list != nullptr ? new_server_list->svr_name : "");
        return -1;
    }
    return 0;
}

int sync_single_svrname(void) {
    StateLock lock;
    auto ending = [](int rc) {
        ALT_LOG(kInfo, "clear sync_single_svrname_list");
        clear_names(sync_single_svrname_list);
        ALT_LOG(kInfo, "set the g_sync_step to RESYN_END");
        g_sync_step = RESYN_END;
        return rc;
    };
    if (g_sync_step == RESYN_GOT_SVRNAME && single_svrname_list[0][0] == '\0') {
        ALT_LOG(kInfo, "the new added server(%s) have no alert log, no need synchronize",
                current_server() != nullptr ? current_server()->svr_name : "");
        if (sync_other_new_server() == 0) return 0;
        ALT_LOG(kError, "synchronize with other new added servers failed");
        return ending(-1);
    }
    if (g_sync_step != RESYN_GOT_SVRNAME) {
        ALT_LOG(kInfo, "no reply from new single server");
        clear_names(single_svrname_list);
        for (ty_svrlist* n = server_list_head; n != nullptr; n = n->next)
            if (!add_name(single_svrname_list, n->svr_name)) break;
    }
    sync_single_data = {};
    copy_text(sync_single_data.sync_svr, sizeof sync_single_data.sync_svr, single_svrname_list[0]);
    if (request_single_alert_id(&sync_single_data) != 0) {
        ALT_LOG(kError, "send request single alert id message failed");
        return ending(-1);
    }
    ALT_LOG(kInfo, "set the sync_single_altid_flag to 1");
    arm_altid_wait();
    return 0;
}

int sync_single_alert_id(void) {
    StateLock lock;
    auto ending = [](int rc) {
        ALT_LOG(kInfo, "clear sync_single_svrname_list");
        clear_names(sync_single_svrname_list);
        ALT_LOG(kInfo, "set the g_sync_step to RESYN_END");
        g_sync_step = RESYN_END;
        return rc;
    };
    auto name_done = [&]() {
        add_name(sync_single_svrname_list, sync_single_data.sync_svr);
        trace_names(kTrace, sync_single_svrname_list);
        const int next = sync_other_single_svrname();
        if (next == 0) return 0;
        if (next < 0) {
            ALT_LOG(kError, "synchronize the alert log with new added server failed");
            return ending(-1);
        }
        if (new_server_list == nullptr) return ending(0);
        ALT_LOG(kInfo, "synchronize the alert log  with new added server(%s) finished",
                new_server_list->svr_name);
        if (sync_other_new_server() == 0) return 0;
        ALT_LOG(kError, "synchronize with other new added servers failed");
        return ending(-1);
    };
    uint32_t n = sync_single_data.alert_id;
    if (n == 0 && g_sync_step != RESYN_GOT_ALTID) {
        ALT_LOG(kInfo,
                "there is no reply of request alert id, begin synchronize with other new server");
        if (new_server_list == nullptr) return ending(0);
        if (add_to_server_list(&new_server_list, new_server_list) != 0)
            ALT_LOG(kError, "add server to new server list failed");
        if (sync_other_new_server() == 0) return 0;
        ALT_LOG(kError, "synchronize with other new added server failed");
        return ending(-1);
    }
    if (n == 0) {
        ALT_LOG(kInfo, "no need to synchronize the alert log of server(%s)",
                sync_single_data.sync_svr);
        ALT_LOG(kInfo, "begin to synchronize the alert log of other servers");
        return name_done();
    }
    uint32_t local_max = 0;
    const int rc = get_alert_id(sync_single_data.sync_svr, 0, &local_max, 0);
    if (rc < 0) {
        ALT_LOG(kError, "get alert id of server(%s) failed", sync_single_data.sync_svr);
        return ending(-1);
    }
    if (rc == 1) {
        ALT_LOG(kInfo, "there is no alert log of server(%s) now", sync_single_data.sync_svr);
        local_max = 0;
    }
    // The first id from 1 on that the local log lacks: at or above n, nothing is missing
    // up to n; else the fetch runs from there to n (records held already are skipped).
    uint32_t low = 1;
    if (get_back_notcont_alert_id(sync_single_data.sync_svr, 1, &low) != 0) {
        ALT_LOG(kError, "call get_back_notcont_alert_id() failed");
        low = 1;
    }
    if (low == 0) low = 1;
    if (low > n) {
        ALT_LOG(kInfo, "I has the whole alert of server(%s), no need to sync",
                sync_single_data.sync_svr);
        ALT_LOG(kInfo, "synchonize the alert log of server(%s) finished",
                sync_single_data.sync_svr);
        return name_done();
    }
    ALT_LOG(kInfo, "local highest id of server(%s): %u, fetch %u to %u", sync_single_data.sync_svr,
            local_max, low, n);
    sync_single_data.max_alert_id = n;
    sync_single_data.alert_id = low;
    if (request_single_data(&sync_single_data) != 0) {
        ALT_LOG(kError, "call request_single_data() failed");
        return ending(-1);
    }
    return 0;
}

void ding(void) {
    StateLock lock;
    if (cd.first) {
        cd.first = false;
        cd.check_get_maxaltid_localserver_time = ratio_wait(g_get_altid_timeout);
        cd.sync_heartbeat_time = ratio_wait(g_hb_timeout);
        cd.resend_time = ratio_wait(g_resend_timeout);
        cd.drop_time = current_ratio * g_resend_timeout * g_alert_retry_count + 1;
        cd.sync_single_svrname_time = ratio_wait(g_get_srvname_timeout);
        cd.sync_single_altid_time = ratio_wait(g_get_altid_timeout);
        cd.get_ratio_time = g_alert_getradio_interval;
    }
    if (start_count_time_for_maxalertid_localserver) {
        if (--cd.check_get_maxaltid_localserver_time <= 0) {
            cd.check_get_maxaltid_localserver_time = ratio_wait(g_get_altid_timeout);
            get_maxalertid_localserver_now = 1;
            start_count_time_for_maxalertid_localserver = 0;
        }
    }
    const clock_t now = MOX_TIMES(nullptr);
    if (g_sync_step != RESYN_END &&
        static_cast<unsigned long>(now) - static_cast<unsigned long>(g_last_resync_time) >
            static_cast<unsigned long>(g_resync_time_interval)) {
        ALT_LOG(kWarn, "resync abnormally stoped. resync again.");
        end_resynchronize(1);
    }
    if (--cd.get_ratio_time <= 0) {
        cd.get_ratio_time = 10;
        int ratio = 1;
        alert_shmcm_getratio(&ratio, nullptr);
        current_ratio = ratio;
    }
    if (--cd.write_time <= 0 && start_write_local_logfile) {
        cd.write_time = 2;
        write_alert_now = 1;
    }
    if (--cd.sync_heartbeat_time <= 0) {
        cd.sync_heartbeat_time = current_ratio * g_hb_timeout;
        start_heartbeat_now = 1;
    }
    if (--cd.sync_new_server_time <= 0) {
        cd.sync_new_server_time = g_sendtonewsvr_interval;
        start_send_new_server_now = 1;
    }
    if (--cd.resend_time <= 0) {
        cd.resend_time = current_ratio * g_resend_timeout;
        resend_now = 1;
    }
    if (--cd.drop_time <= 0) {
        cd.drop_time = current_ratio * g_resend_timeout * g_alert_retry_count + 1;
        drop_now = 1;
    }
    if (--cd.check_svrlist_time <= 0) {
        cd.check_svrlist_time = g_alert_chksrvlist_interval;
        check_svrlist_now = 1;
    }
    ALT_LOG(kDump, "g_sync_step = %d", g_sync_step);
    if (--cd.check_newsvr_time <= 0 && check_newsvr_flag) {
        cd.check_newsvr_time = g_alert_cheknewsvr_interval;
        check_newsvr_flag = 0;
        check_newsvr_now = 1;
        g_last_resync_time = now;
    }
    if (--cd.sync_single_svrname_time <= 0 && sync_single_svrname_flag) {
        cd.sync_single_svrname_time = ratio_wait(g_get_srvname_timeout);
        sync_single_svrname_flag = 0;
        sync_single_svrname_now = 1;
        g_last_resync_time = now;
    }
    if (--cd.sync_single_altid_time <= 0 && sync_single_altid_flag) {
        cd.sync_single_altid_time = ratio_wait(g_get_altid_timeout);
        sync_single_altid_flag = 0;
        sync_single_altid_now = 1;
        g_last_resync_time = now;
    }
}
