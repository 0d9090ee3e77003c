// Alert records between the servers and the status of the peers: a received record is
// stored once and acknowledged only when it is in the log; periodic status requests find
// the peers that stop answering, which then get new-server announcements (carrying each
// side's server/max-id table) until they answer; and this server's id counter is raised to
// the largest id any peer holds of it before local alerts are numbered again.
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "alert_internal.h"
#include "alert_msg_internal.h"
#include "moxalertmsg.h"
#include "moxipc.h"

int max_alertid_localserver = 0;

using namespace alertlog;

namespace {

bool not_replying(const char* name) {
    for (ty_svrlist* s = servers_not_reply; s != nullptr; s = s->next)
        if (std::strcmp(s->svr_name, name) == 0) return true;
    return false;
}

// Sends a copy of len bytes of data (or none) as one request of `type` to every address of
// svr under one sequence number. -1 when the copy or a message cannot be made.
int request_to_server(ty_svrlist* svr, uint32_t type, const char* data, size_t len,
                      const char* copy_fail) {
    char* copy = nullptr;
    if (len > 0) {
        copy = static_cast<char*>(std::malloc(len));
        if (copy == nullptr) {
            ALT_LOG(kError, "%s", copy_fail);
            return -1;
        }
        std::memcpy(copy, data, len);
    }
    const uint32_t seq = sequencenum;
    int rc = 0;
    for (int i = 0; i < svr->ip_num; ++i) {
        al_msg* m = al_msg_new();
        if (m == nullptr) {
            ALT_LOG(kError, "create new message failed");
            rc = -1;
            break;
        }
        m->msg_head.msg_type = type;
        m->msg_head.sequence = seq;
        m->msg_head.data_len = static_cast<uint32_t>(len);
        m->msg_head.reserve2 = static_cast<uint32_t>(svr->ip_addr[i].device_id);
        copy_text(m->msg_head.dst_addr, sizeof m->msg_head.dst_addr, svr->ip_addr[i].ip);
        m->msg_data = copy;
        ALT_LOG(kTrace, "the message type is: %#x", type);
        send_request_msg(m);
    }
    // Without a filed request the copy is still ours.
    if (copy != nullptr && find_seq(static_cast<int32_t>(seq)) != 0) std::free(copy);
    advance_sequence();
    return rc;
}

// Sends a record to every other server; with `skip_not_replying` not to those that are out
// of touch (they catch up through resynchronisation).
int forward_record(const char* rec, bool skip_not_replying) {
    for (ty_svrlist* s = server_list_head; s != nullptr; s = s->next) {
        if (std::strcmp(s->svr_name, local_name()) == 0) continue;
        if (skip_not_replying && not_replying(s->svr_name)) continue;
        if (request_to_server(s, AL_MSGTYPE_SYNC_SEND_ALERT, rec, sizeof(ALERT_RECORD_INFO),
                              "malloc failed") != 0)
            return -1;
    }
    return 0;
}

// The table text of a payload: at most data_len bytes, cut at the first NUL.
std::string table_text(const al_msg* msg, const char* buf) {
    const size_t len = payload_len(msg);
    const char* p = buf + AL_MSG_HEADER_LEN;
    return std::string(p, strnlen(p, len));
}

// Raises max_alertid_localserver to the sender's view of this server's largest id.
void take_remote_view(const std::string& table) {
    if (table.empty()) return;
    const int id = get_local_maxid_from_remote(table.c_str());
    StateLock lock;
    if (id > max_alertid_localserver) {
        max_alertid_localserver = id;
        get_maxalertid_localserver_now = 1;
    }
}

}  // namespace

int get_local_server(char* buf) {
    if (buf == nullptr) {
        ALT_LOG(kError, "parameter error");
        return -1;
    }
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) != 0) {
        ALT_LOG(kError, "gethostname failed");
        return -1;
    }
    const char* dot = std::strchr(host, '.');
    const size_t n = dot != nullptr ? static_cast<size_t>(dot - host) : std::strlen(host);
    std::memset(buf, 0, 256);
    std::memcpy(buf, host, n);
    return 0;
}

int send_alert_to_other(const char* record) {
    if (record == nullptr) return -1;
    return forward_record(record, true);
}

int recv_send_alert_msg(al_msg* msg, char* buf, const char* addr) {
    if (msg == nullptr || buf == nullptr || addr == nullptr) {
        ALT_LOG(kError, "parameter error");
        return -1;
    }
    const bool local = msg->msg_head.sequence == 0;
    if (!local && find_server_by_addr(server_list_head, addr) == nullptr) {
        ALT_LOG(kWarn, "received message from unknown server: %s", addr);
        return -1;
    }
    if (msg->msg_head.data_len != sizeof(ALERT_RECORD_INFO)) {
        ALT_LOG(kError, "the message data length is wrong, data length = %d",
                msg->msg_head.data_len);
        return -1;
    }
    ALERT_RECORD_INFO rec;
    std::memcpy(&rec, buf + AL_MSG_HEADER_LEN, sizeof rec);
    if (!record_storable(&rec, local)) return -1;
    const char* raw = reinterpret_cast<const char*>(&rec);
    bool stored = false;
    const int dup = check_dup_alert(raw);
    if (dup == 0) {
        ALT_LOG(kInfo, "alert record from %s send message ", addr);
        ALT_LOG(kInfo, "alert_id = %d,szServer = %s,szServerTime = %s", rec.alert_id, rec.szServer,
                rec.szServerTime);
        if (udp_write_disk(raw, sizeof rec, local ? 1 : 0) != 0) {
            ALT_LOG(kWarn, "write to disk failed");
        } else {
            stored = true;
            if (const int e = semevt_set_alert(); e != 0)
                ALT_LOG(kWarn, "semevt_set_alert failed(0x%0x).", e);
        }
    } else if (dup == 1) {
        ALT_LOG(kTrace, "the alert log has already been written here, DUPLICATED! ");
        stored = true;
    }
    if (!local) {
        // No acknowledgement for a record not stored: the sender sends it again.
        if (stored) send_reply_msg(msg, addr, AL_MSGTYPE_SYNC_REPLY_ALERT);
        return 0;
    }
    ALT_LOG(kInfo, "recveive alert from local: %.24s,%.32s,%.8s,%.8s,%.100s ", rec.szServerTime,
            rec.szModType, rec.szEventID, rec.szLevel, rec.szAlertMessage);
    return forward_record(raw, false);
}

int send_request_heartbeat_msg(void) {
    for (ty_svrlist* s = server_list_head; s != nullptr; s = s->next) {
        if (std::strcmp(s->svr_name, local_name()) == 0) continue;
        ALT_LOG(kTrace, "the message type is: AL_MSGTYPE_SYNC_SEND_SERVER_STATUS, to: %s",
                s->svr_name);
        if (request_to_server(s, AL_MSGTYPE_SYNC_SEND_SERVER_STATUS, nullptr, 0,
                              "create message failed") != 0)
            return -1;
    }
    return 0;
}

int recv_send_heartbeat_msg(al_msg* msg, const char* addr, uint32_t type) {
    if (msg == nullptr || addr == nullptr) {
        ALT_LOG(kError, "parameter error");
        return -1;
    }
    if (find_server_by_addr(server_list_head, addr) == nullptr) {
        ALT_LOG(kWarn, "received message from unknown server: %s", addr);
        return -1;
    }
    if (send_reply_msg(msg, addr, type) != 0) {
        ALT_LOG(kError, "send reply server status message failed");
        return -1;
    }
    return 0;
}

servername_altid* get_all_svrname_maxid_from_local(int* count) {
    if (count == nullptr) return nullptr;
    *count = 0;
    std::memset(local_svrname_list, 0, sizeof local_svrname_list);
    const int rc = get_server_name(local_svrname_list);
    if (rc < 0) {
        ALT_LOG(kError, "get server name in the alert log file failed");
        return nullptr;
    }
    if (rc == 1) {
        ALT_LOG(kInfo, "there is no alert log now");
        return nullptr;
    }
    int n = 0;
    while (n < ALERT_SERVER_LIST_MAX && local_svrname_list[n][0] != '\0') ++n;
    if (n == 0) return nullptr;
    auto* out = static_cast<servername_altid*>(
        std::calloc(static_cast<size_t>(n), sizeof(servername_altid)));
    if (out == nullptr) {
        ALT_LOG(kError, "malloc failed");
        return nullptr;
    }
    for (int i = 0; i < n; ++i) {
        copy_text(out[i].servername, sizeof out[i].servername, local_svrname_list[i]);
        uint32_t id = 0;
        if (get_alert_id(local_svrname_list[i], 0, &id, 0) != 0) id = 0;
        out[i].maxaltid = static_cast<int32_t>(id);
    }
    *count = n;
    return out;
}

int get_svr_altid_msgdata(char* buf, const char* first) {
    if (buf == nullptr) return 0;
    int n = 0;
    servername_altid* all = get_all_svrname_maxid_from_local(&n);
    std::vector<std::string> lines;
    for (int pass = 0; pass < 2; ++pass) {
        for (int i = 0; i < n; ++i) {
            const bool is_first = first != nullptr && std::strcmp(all[i].servername, first) == 0;
            if (is_first != (pass == 0)) continue;
            // A name that would break the line format (a peer's record may carry any
            // bytes) is left out rather than let it forge other entries.
            if (std::strpbrk(all[i].servername, " \t\r\n") != nullptr) continue;
            char line[96];
            std::snprintf(line, sizeof line, "%s %d\n", all[i].servername, all[i].maxaltid);
            lines.emplace_back(line);
        }
    }
    std::free(all);
    // Whole entries only, the count line sized for the largest count, and the NUL.
    size_t room = AL_MSG_MAX_PAYLOAD - 1 - 4;
    size_t kept = 0;
    while (kept < lines.size() && lines[kept].size() <= room) room -= lines[kept++].size();
    std::string text = std::to_string(kept) + "\n";
    for (size_t i = 0; i < kept; ++i) text += lines[i];
    std::memcpy(buf, text.c_str(), text.size() + 1);
    return static_cast<int>(text.size() + 1);
}

servername_altid* get_all_svrname_maxid_from_remote(const char* table, int* count) {
    if (count == nullptr) return nullptr;
    *count = 0;
    if (table == nullptr) return nullptr;
    std::string_view t(table);
    const size_t nl = t.find('\n');
    int declared = 0;
    const std::string_view head = t.substr(0, nl);
    if (std::from_chars(head.data(), head.data() + head.size(), declared).ec != std::errc() ||
        declared <= 0)
        return nullptr;
    if (declared > ALERT_SERVER_LIST_MAX) declared = ALERT_SERVER_LIST_MAX;
    std::vector<servername_altid> out;
    size_t pos = nl == std::string_view::npos ? t.size() : nl + 1;
    while (static_cast<int>(out.size()) < declared && pos < t.size()) {
        size_t end = t.find('\n', pos);
        if (end == std::string_view::npos) end = t.size();
        const std::string_view line = t.substr(pos, end - pos);
        pos = end + 1;
        const size_t sp = line.find(' ');
        if (sp == std::string_view::npos || sp == 0 || sp >= ALERT_SERVER_NAME_LEN) continue;
        int id = 0;
        const std::string_view num = line.substr(sp + 1);
        const auto [stop, ec] = std::from_chars(num.data(), num.data() + num.size(), id);
        if (ec != std::errc() || stop != num.data() + num.size()) continue;
        servername_altid e{};
        copy_text(e.servername, sizeof e.servername, line.substr(0, sp));
        e.maxaltid = id;
        out.push_back(e);
    }
    if (out.empty()) return nullptr;
    auto* arr = static_cast<servername_altid*>(std::calloc(out.size(), sizeof(servername_altid)));
    if (arr == nullptr) return nullptr;
    std::memcpy(arr, out.data(), out.size() * sizeof(servername_altid));
    *count = static_cast<int>(out.size());
    return arr;
}

int get_local_maxid_from_remote(const char* table) {
    char host[256];
    if (get_local_server(host) != 0) return 0;
    int n = 0;
    servername_altid* all = get_all_svrname_maxid_from_remote(table, &n);
    int id = 0;
    for (int i = 0; i < n; ++i) {
        // Exact name: a peer's entry for "s1" must not count as this server "s10"'s.
        if (std::strcmp(all[i].servername, host) == 0) {
            id = all[i].maxaltid;
            break;
        }
    }
    std::free(all);
    return id;
}

int send_new_server_msg(void) {
    if (servers_not_reply == nullptr) return 0;
    for (ty_svrlist* s = servers_not_reply; s != nullptr; s = s->next) {
        if (std::strcmp(s->svr_name, local_name()) == 0) continue;
        std::vector<char> table(AL_SVRTABLE_BUF_LEN, '\0');
        const int len = get_svr_altid_msgdata(table.data(), s->svr_name);
        if (request_to_server(s, AL_MSGTYPE_SYNC_SEND_NEW_SERVER, table.data(),
                              static_cast<size_t>(len), "create message data failed") != 0)
            return -1;
    }
    return 0;
}

int recv_send_new_server_msg(al_msg* msg, char* buf, const char* addr, uint32_t type) {
    if (msg == nullptr || buf == nullptr || addr == nullptr) {
        ALT_LOG(kError, "parameter error");
        return -1;
    }
    ty_svrlist* sender = find_server_by_addr(server_list_head, addr);
    if (sender == nullptr) {
        ALT_LOG(kWarn, "received message from unknown server: %s", addr);
        return -1;
    }
    take_remote_view(table_text(msg, buf));
    int rc = 0;
    {
        StateLock lock;
        bool queued = false;
        for (ty_svrlist* n = new_server_list; n != nullptr; n = n->next)
            if (std::strcmp(n->svr_name, sender->svr_name) == 0) queued = true;
        if (!queued && add_to_server_list(&new_server_list, sender) != 0) {
            ALT_LOG(kError, "add server(%s) to new server list failed", sender->svr_name);
            rc = -1;
        }
    }
    std::vector<char> table(AL_SVRTABLE_BUF_LEN, '\0');
    const int len = get_svr_altid_msgdata(table.data(), sender->svr_name);
    if (send_reply_data(msg, addr, type, table.data(), len, 0) != 0)
        ALT_LOG(kError, "send reply server name message failed");
    return rc;
}

int recv_reply_new_server_msg(al_msg* msg, char* buf, const char* addr) {
    if (msg == nullptr || buf == nullptr || addr == nullptr) {
        ALT_LOG(kError, "parameter error");
        return -1;
    }
    if (ty_svrlist* s = find_server_by_addr(servers_not_reply, addr); s != nullptr) {
        unlink_one_svr(&servers_not_reply, s);
        free_svr_node(s);
    } else {
        ALT_LOG(kWarn, "addr is not found in the servers_not_reply: %s", addr);
    }
    take_remote_view(table_text(msg, buf));
    del_from_send_hist(msg);
    return 0;
}

int request_max_alertid_localserver(al_sync_data* data) {
    if (data == nullptr) {
        ALT_LOG(kError, "parameter error");
        return -1;
    }
    al_sync_data req{};
    req.alert_id = data->alert_id;
    copy_text(req.sync_svr, sizeof req.sync_svr, data->sync_svr);
    for (ty_svrlist* s = server_list_head; s != nullptr; s = s->next) {
        if (std::strcmp(s->svr_name, local_name()) == 0) continue;
        auto* copy = static_cast<al_sync_data*>(std::malloc(sizeof(al_sync_data)));
        if (copy == nullptr) {
            ALT_LOG(kError, "malloc failed");
            return -1;
        }
        *copy = req;
        const uint32_t seq = sequencenum;
        for (int i = 0; i < s->ip_num; ++i) {
            if (send_request_alert_id_msg(reinterpret_cast<char*>(copy), s->ip_addr[i].ip,
                                          AL_MSGTYPE_GET_REQUEST_MAXALTIDOFLOCALSERVER,
                                          s->ip_addr[i].device_id) != 0)
                ALT_LOG(kWarn,
                        "send request for the biggest alert id of server %s to server: %sIP: %s "
                        "failed",
                        req.sync_svr, s->svr_name, s->ip_addr[i].ip);
        }
        if (find_seq(static_cast<int32_t>(seq)) != 0) std::free(copy);
        advance_sequence();
    }
    return 0;
}

int recv_reply_maxalertid_localserver_msg(al_msg* msg, char* buf, const char* addr) {
    if (msg == nullptr || buf == nullptr || addr == nullptr) {
        ALT_LOG(kError, "parameter error");
        return -1;
    }
    if (find_server_by_addr(server_list_head, addr) == nullptr) {
        ALT_LOG(kWarn, "received message from unknown server: %s", addr);
        return -1;
    }
    const al_sync_data d = take_sync_data(msg, buf);
    ALT_LOG(kInfo, "get reply from others max alert id: %d", d.alert_id);
    if (std::strcmp(d.sync_svr, local_name()) != 0) {
        ALT_LOG(kError, "error occured when getting all alert id");
        return -1;
    }
    {
        StateLock lock;
        if (d.alert_id > static_cast<uint32_t>(max_alertid_localserver)) {
            max_alertid_localserver = static_cast<int>(d.alert_id);
            ALT_LOG(kTrace, "server %s has the newest alert of server %s, max alert id: %d",
                    d.reply_svr, d.sync_svr, d.alert_id);
        }
    }
    ALT_LOG(kInfo, "get reply from others max alert id2: %d", max_alertid_localserver);
    del_from_send_hist(msg);
    return 0;
}
