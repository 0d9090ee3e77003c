// The receive loop of moxaltd: up to four UDP sockets, one gate per datagram (length,
// sender, re-admission of a silent peer, replies to nothing), a table from message type to
// handler, and between waits the periodic actions whose flags the timer thread raises.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "altd.h"
#include "cs_lowport.h"
#include "cs_text.h"
#include "moxipc.h"
#include "moxlog_event.h"
#include "webalert_event_ids.h"
// Nonzero while the daemon should run. The receive loop and the timer thread both poll it, so
// setting it to 0 ends both, and daemon_main then joins the timer. It is atomic because two
// threads read it without the state lock.
std::atomic<int> is_service{1};
std::atomic<int> stop_signal_number{0};

namespace {

constexpr int kMaxSockets = 4;
// Only the first g_mastersockcount entries hold open descriptors; the rest must not be used.
std::array<int, kMaxSockets> g_sock_fd{};
int g_mastersockcount = 0;

// One row of the dispatch table. A handler reports failure with a negative result. fail_text is
// then logged at the given level and must hold exactly one %s, for the sender's address; nullptr
// means the failure is not logged.
struct Route {
    uint32_t type;
    std::function<int(al_msg*, char*, const char*)> handler;
    const char* fail_text;
    int level;
};

const std::array<Route, 13>& routes() {
    // The array size must match the number of rows. A size larger than the list would leave rows
    // with type 0 and an empty handler, and a message of type 0 would then call that empty
    // std::function, which throws. A request row passes its reply type to the handler, so the two
    // constants have to be kept as a pair.
    static const std::array<Route, 13> table = {{
        {AL_MSGTYPE_SYNC_SEND_ALERT, recv_send_alert_msg,
         "deal with send alert message from %s failed", 2},
        {AL_MSGTYPE_SYNC_REPLY_ALERT,
         [](al_msg* m, char*, const char*) {
             del_from_send_hist(m);
             return 0;
         },
         nullptr, 0},
        {AL_MSGTYPE_SYNC_REQUEST_SGLSVR,
         [](al_msg* m, char*, const char* a) {
             return recv_request_server_name_msg(m, a, AL_MSGTYPE_SYNC_REPLY_SGLSVR);
         },
         "deal with request server name message from %s failed", 2},
        {AL_MSGTYPE_SYNC_REPLY_SGLSVR, recv_reply_single_server_name_msg,
         "deal with reply single server name message from %s failed", 1},
        {AL_MSGTYPE_SYNC_REQUEST_SGLID,
         [](al_msg* m, char* b, const char* a) {
             return recv_request_alert_id_msg(m, b, a, AL_MSGTYPE_SYNC_REPLY_SGLID);
         },
         "deal with request single alert id message from %s failed", 1},
        {AL_MSGTYPE_SYNC_REPLY_SGLID, recv_reply_single_alert_id_msg,
         "deal with reply single alert id message from %s failed", 1},
        {AL_MSGTYPE_SYNC_REQUEST_SGLDATA,
         [](al_msg* m, char* b, const char* a) {
             return recv_request_data_msg(m, b, a, AL_MSGTYPE_SYNC_REPLY_SGLDATA);
         },
         "deal with request data message from %s failed", 1},
        {AL_MSGTYPE_SYNC_REPLY_SGLDATA, recv_reply_single_data_msg,
         "deal with reply data message from %s failed", 1},
        {AL_MSGTYPE_GET_REQUEST_MAXALTIDOFLOCALSERVER,
         [](al_msg* m, char* b, const char* a) {
             return recv_request_alert_id_msg(m, b, a, AL_MSGTYPE_GET_REPLY_MAXALTIDOFLOCALSERVER);
         },
         "deal with AL_MSGTYPE_GET_REQUEST_MAXALTIDOFLOCALSERVER message from %s failed", 1},
        {AL_MSGTYPE_GET_REPLY_MAXALTIDOFLOCALSERVER, recv_reply_maxalertid_localserver_msg,
         "deal with AL_MSGTYPE_GET_REPLY_MAXALTIDOFLOCALSERVER message from %s failed", 1},
        {AL_MSGTYPE_SYNC_SEND_SERVER_STATUS,
         [](al_msg* m, char*, const char* a) {
             return recv_send_heartbeat_msg(m, a, AL_MSGTYPE_SYNC_REPLY_SERVER_STATUS);
         },
         "deal with send alert message from %s failed", 2},
        {AL_MSGTYPE_SYNC_REPLY_SERVER_STATUS,
         [](al_msg* m, char*, const char*) {
             del_from_send_hist(m);
             return 0;
         },
         nullptr, 0},
        {AL_MSGTYPE_SYNC_SEND_NEW_SERVER,
         [](al_msg* m, char* b, const char* a) {
             return recv_send_new_server_msg(m, b, a, AL_MSGTYPE_SYNC_REPLY_NEW_SERVER);
         },
         "deal with send alert message from %s failed", 2},
    }};
    return table;
}

// The reply to a new-server message has no row in routes(); message_handle calls this function
// before it searches the table.
int route_new_server_reply(al_msg* m, char* b, const char* a) {
    const int rc = recv_reply_new_server_msg(m, b, a);
    if (rc < 0) ALTD_LOG(2, "deal with send alert message from %s failed", a);
    return rc;
}

// A silent peer that is heard from again gets new records again and is resynchronised.
void readmit(const char* addr) {
    pthread_mutex_lock(&timeout_variable_mutex);
    ty_svrlist* node = find_server_by_addr(servers_not_reply, addr);
    bool queued = false;
    // The search starts behind the head, so a server that stands only at the head does not count
    // as queued and is appended once more. Names are compared, not pointers, because the two lists
    // hold separate nodes.
    if (node != nullptr && new_server_list != nullptr)
        for (ty_svrlist* n = new_server_list->next; n != nullptr; n = n->next)
            if (std::strcmp(n->svr_name, node->svr_name) == 0) queued = true;
    if (node != nullptr && !queued) {
        // An empty queue means that no server is being resynchronised, so the step is set back to
        // RESYN_END before the first entry goes in.
        if (new_server_list == nullptr) g_sync_step = RESYN_END;
        ALTD_LOG(4, "add server(%s) to new server list.", node->svr_name);
        // The node leaves servers_not_reply only after it was queued. If queueing fails it stays
        // there, and the next accepted datagram from this address tries again. Since the node is
        // freed here, the queue must not keep a pointer to it.
        if (add_to_server_list(&new_server_list, node) == 0) {
            unlink_one_svr(&servers_not_reply, node);
            free_svr_node(node);
        } else {
            ALTD_LOG(1, "add server(%s) to new server list failed", node->svr_name);
        }
    }
    pthread_mutex_unlock(&timeout_variable_mutex);
}

// Without a key a port any user binds proves nothing: such a datagram is a local user's
// of that server, or anyone's who can send from its address. Counted, logged at most once
// a minute and alerted once per server.
struct PortDrops {
    uint32_t count = 0;
    std::chrono::steady_clock::time_point logged{};
    bool reported = false;
};

// The first refusal from a server is logged at once and raises the event; later ones are only
// counted until a minute has passed since the last log line. For example, the first datagram logs
// 1 dropped, 40 more within the minute log nothing, and the next one after the minute logs 41. The
// map is keyed by names from the server list, so unknown senders cannot make it grow.
void port_refused(const char* server, const char* addr, int port) {
    static std::map<std::string, PortDrops> drops;
    PortDrops& d = drops[server];
    ++d.count;
    const auto now = std::chrono::steady_clock::now();
    if (!d.reported || now - d.logged >= std::chrono::minutes(1)) {
        ALTD_LOG(2,
                 "alert datagrams from %s (%s) come from port %d, which any user binds: dropped "
                 "(%u dropped)",
                 server, addr, port, d.count);
        d.count = 0;
        d.logged = now;
    }
    if (!d.reported) {
        moxlog::event(alt_log_handle, webalert_ev::port_check_failed, __FILE__, __LINE__, __func__,
                      server, addr, port);
        d.reported = true;
    }
}

// On entry *len is the room in buf, on success the number of bytes received. An empty datagram
// counts as a failure, like an error from recvfrom. For an address family other than IPv4 and
// IPv6, addr becomes empty and *port keeps the caller's value.
int receive_data(int sock, char* buf, int* len, char* addr, int* port) {
    sockaddr_storage from{};
    socklen_t fromlen = sizeof from;
    const ssize_t n = recvfrom(sock, buf, static_cast<size_t>(*len), 0,
                               reinterpret_cast<sockaddr*>(&from), &fromlen);
    if (n <= 0) {
        ALTD_LOG(1, "recvfrom failed: %d, sock_fd = %d, rcv = %d", errno, sock,
                 static_cast<int>(n));
        return -1;
    }
    *len = static_cast<int>(n);
    char text[INET6_ADDRSTRLEN] = {};
    if (from.ss_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&from);
        inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
        *port = ntohs(v4->sin_port);
    } else if (from.ss_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&from);
        inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
        *port = ntohs(v6->sin6_port);
    }
    const char* shown = std::strncmp(text, "::ffff:", 7) == 0 ? text + 7 : text;
    cs::copy_field(addr, 64, shown);
    ALTD_LOG(16, "source address is: %s", addr);
    return 0;
}

int message_deal(int sock) {
    // Room for the trailer of a keyed datagram, and a spare byte that catches overlength.
    char buf[AL_MSG_MAX_DATAGRAM + AL_MSG_TRAILER_LEN + 1] = {};
    char addr[64] = {};
    // The length given to recvfrom is one less than the buffer, so the last byte of the zeroed
    // buffer stays zero whatever arrives.
    int len = AL_MSG_MAX_DATAGRAM + AL_MSG_TRAILER_LEN;
    int port = 0;
    if (receive_data(sock, buf, &len, addr, &port) != 0) {
        ALTD_LOG(1, "receive data failed");
        return -1;
    }
    return message_handle(buf, len, addr, port);
}

// Opens wildcard UDP sockets on alt_udp_port, IPv6 first and then IPv4. Failures are logged and
// passed over, and one bound socket is enough for success. On hosts where the IPv6 socket also
// takes IPv4 traffic, the IPv4 bind can fail because the port is already in use, and the daemon
// still runs.
int make_server_socket() {
    const std::string port = std::to_string(alt_udp_port);
    for (const int family : {AF_INET6, AF_INET}) {
        addrinfo hints{};
        hints.ai_family = family;
        hints.ai_socktype = SOCK_DGRAM;
        hints.ai_flags = AI_PASSIVE;
        addrinfo* res = nullptr;
        if (getaddrinfo(nullptr, port.c_str(), &hints, &res) != 0 || res == nullptr) {
            ALTD_LOG(1, "getaddrinfo failed. errno = %d", errno);
            continue;
        }
        for (addrinfo* a = res; a != nullptr && g_mastersockcount < kMaxSockets; a = a->ai_next) {
            const int s = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
            if (s < 0) {
                ALTD_LOG(1, "call socket (INET) failed,errno = %d", errno);
                continue;
            }
            if (bind(s, a->ai_addr, a->ai_addrlen) != 0) {
                ALTD_LOG(1, "bind failed,errno = %d", errno);
                shutdown(s, SHUT_RDWR);
                close(s);
                continue;
            }
            ALTD_LOG(4, "create socket success.");
            // Programs started by the daemon with exec must not inherit the port.
            if (fcntl(s, F_SETFD, FD_CLOEXEC) != 0) ALTD_LOG(1, "call fcntl failed");
            g_sock_fd[static_cast<size_t>(g_mastersockcount++)] = s;
        }
        freeaddrinfo(res);
    }
    if (g_mastersockcount == 0) {
        ALTD_LOG(1, "create socket failed.");
        return -1;
    }
    return 0;
}

// The count goes back to 0, so a second call closes nothing twice.
void close_sockets() {
    for (int i = 0; i < g_mastersockcount; ++i) {
        shutdown(g_sock_fd[static_cast<size_t>(i)], SHUT_RDWR);
        close(g_sock_fd[static_cast<size_t>(i)]);
    }
    g_mastersockcount = 0;
}

// Call this only when no timer thread is running: on the normal way out it follows the join, and
// the error paths reach it before a thread exists.
void free_lists() {
    pthread_mutex_lock(&timeout_variable_mutex);
    free_svr_node(local_svr);
    local_svr = nullptr;
    release_svrlist(&server_list_head);
    release_svrlist(&new_server_list);
    release_svrlist(&servers_not_reply);
    pthread_mutex_unlock(&timeout_variable_mutex);
}

// Tests and clears a flag under the state lock.
bool take_flag(int& flag) {
    pthread_mutex_lock(&timeout_variable_mutex);
    const bool set = flag != 0;
    flag = 0;
    pthread_mutex_unlock(&timeout_variable_mutex);
    return set;
}

// Moves on after a failed resynchronisation step.
void recover() {
    pthread_mutex_lock(&timeout_variable_mutex);
    if (new_server_list != nullptr && add_to_server_list(&new_server_list, new_server_list) != 0)
        ALTD_LOG(1, "add server to new server list failed");
    if (sync_other_new_server() != 0) {
        ALTD_LOG(1, "synchronize with other new added server failed");
        end_resynchronize(1);
    }
    pthread_mutex_unlock(&timeout_variable_mutex);
}

// Runs one stage of the resynchronisation under the lock. With an empty queue there is nobody left
// to synchronise with, so the resynchronisation ends with 0 and the step is not called. Only a
// result of exactly -1 leads to recover().
void resync_step(int (*step)()) {
    pthread_mutex_lock(&timeout_variable_mutex);
    if (new_server_list == nullptr) {
        end_resynchronize(0);
    } else if (step() == -1) {
        recover();
    }
    pthread_mutex_unlock(&timeout_variable_mutex);
}

// Flags are served holding the state lock: a tick waits for the action it asked for.
void serve_flags() {
    pthread_mutex_lock(&timeout_variable_mutex);
    if (get_maxalertid_localserver_now) {
        // A log that cannot be opened keeps the flag: the next pass tries again.
        if (raise_current_alert_id() >= 0) {
            ALTD_LOG(16, "it's time to activate to write log from temp file to local file");
            start_write_local_logfile = 1;
            get_maxalertid_localserver_now = 0;
        }
    }
    // Here and in the blocks below the flag is cleared before the action, so a failed action is
    // not repeated until the flag is raised again. The block above does the opposite and clears
    // its flag only on success.
    if (write_alert_now) {
        ALTD_LOG(16, "it's time to write alert to local file");
        write_alert_now = 0;
        write_local_alert();
    }
    if (resend_now) {
        resend_now = 0;
        re_send_msg();
    }
    if (drop_now) {
        drop_now = 0;
        dropmsg_from_list();
    }
    pthread_mutex_unlock(&timeout_variable_mutex);
    if (take_flag(check_svrlist_now)) {
        ALTD_LOG(8, "it's time to check server list");
        create_svrlist();
    }
    pthread_mutex_lock(&timeout_variable_mutex);
    if (start_heartbeat_now) {
        start_heartbeat_now = 0;
        send_request_heartbeat_msg();
    }
    if (start_send_new_server_now) {
        start_send_new_server_now = 0;
        send_new_server_msg();
    }
    pthread_mutex_unlock(&timeout_variable_mutex);
    // The three stages are tested in this order, each with its own flag, so one pass can run more
    // than one of them. The lock is free between them, and an earlier stage may have emptied the
    // queue; resync_step therefore looks at the queue again each time.
    if (take_flag(check_newsvr_now)) {
        ALTD_LOG(8, "it's time to synchronize with new added servers");
        resync_step(request_single_svrname);
    }
    if (take_flag(sync_single_svrname_now)) {
        ALTD_LOG(4, "it's time to check single server names");
        resync_step(sync_single_svrname);
    }
    if (take_flag(sync_single_altid_now)) {
        ALTD_LOG(4, "it's time to check if the new server replied alert id");
        resync_step(sync_single_alert_id);
    }
}

// Body of the timer thread. The resynchronisation time is set before the first ding(), so that no
// tick sees the value left from before the start.
void start_alert_ding() {
    pthread_mutex_lock(&timeout_variable_mutex);
    g_last_resync_time = MOX_TIMES(nullptr);
    pthread_mutex_unlock(&timeout_variable_mutex);
    while (is_service) {
        ding();
        // One-second steps, cut short by a stop.
        for (int i = 0; i < 10 && is_service; ++i) usleep(100000);
    }
}

}  // namespace

// The checks run from cheap to costly in meaning: key, length, sender, port, origin of sequence 0.
// Only a datagram that passes them all may re-admit its sender or reach a handler. The result is
// -1 for a dropped datagram or a failed handler, and 0 otherwise, which includes repeated replies
// and unknown types.
int message_handle(char* buf, int len, const char* addr, int port) {
    const int payload_end = alert_verify(buf, len);
    if (payload_end < 0) {
        ALTD_LOG(2, "received an unkeyed or forged message from %s, dropped", addr);
        return -1;
    }
    // From here on len covers the payload alone. The trailer of a keyed datagram is no longer
    // counted, so the limits below are the same with and without a key.
    len = payload_end;
    if (len > AL_MSG_MAX_DATAGRAM) {
        ALTD_LOG(1, "receive_data error, len = %d", len);
        return -1;
    }
    // Must come before string_to_msg, since a shorter buffer does not hold a whole header.
    if (len < AL_MSG_HEADER_LEN) {
        ALTD_LOG(1, "receive_data error, len = %d", len);
        return -1;
    }
    al_msg* msg = string_to_msg(buf, len);
    if (msg == nullptr) {
        ALTD_LOG(1, "create message failed");
        return -1;
    }
    // Deletes the message on every return below. h refers into it and stays valid until then. The
    // unlock object is declared later and so is destroyed first: the mutex is released before the
    // message is deleted.
    struct Owner {
        al_msg* m;
        ~Owner() { al_msg_del(m); }
    } owner{msg};
    const al_msg_header& h = msg->msg_head;
    // The sum is formed in 64 bits, so a huge data_len from the network cannot wrap round to a
    // small number and pass. Bytes beyond the declared length are accepted.
    if (static_cast<uint64_t>(len) < AL_MSG_HEADER_LEN + static_cast<uint64_t>(h.data_len)) {
        ALTD_LOG(1, "length error, there was someting wrong when receiving data");
        return -1;
    }
    const ty_svrlist* sender = find_server_by_addr(server_list_head, addr);
    if (sender == nullptr) {
        ALTD_LOG(2, "received message from unknown server: %s", addr);
        return -1;
    }
    // Applies only when no key is in use. Port 0 is refused too; it is also what message_deal
    // passes on if the address family was not recognised.
    if (alert_keyed() == 0 && (port <= 0 || port >= static_cast<int>(cs::kReservedPortEnd))) {
        port_refused(sender->svr_name, addr, port);
        return -1;
    }
    // A record under sequence 0 is filed as this server's own: only a privileged local
    // submitter may send one.
    if (h.msg_type == AL_MSGTYPE_SYNC_SEND_ALERT && h.sequence == 0 &&
        (port >= 1024 || find_server_by_addr(local_svr, addr) == nullptr)) {
        ALTD_LOG(2, "received message from unknown server: %s", addr);
        return -1;
    }
    ALTD_LOG(8, "received message from server %s(IP: %s, type: %X, sequence: %d)",
             find_server_by_addr(server_list_head, addr)->svr_name, addr, h.msg_type, h.sequence);
    readmit(addr);
    pthread_mutex_lock(&timeout_variable_mutex);
    struct Unlock {
        ~Unlock() { pthread_mutex_unlock(&timeout_variable_mutex); }
    } unlock;
    // A reply whose sequence find_seq already knows is dropped before any handler sees it, and
    // counts as success. Requests are not filtered here.
    if ((h.msg_type & AL_MSGTYPE_REPLY_BIT) != 0 &&
        find_seq(static_cast<int32_t>(h.sequence)) != 0) {
        ALTD_LOG(2, "repeat reply message from server %s(type: %X, sequence: %d)", addr, h.msg_type,
                 h.sequence);
        return 0;
    }
    ALTD_LOG(8, "message type %#x", h.msg_type);
    // From here to the return the handlers run with the state lock held by this thread, as do the
    // actions in serve_flags.
    if (h.msg_type == AL_MSGTYPE_SYNC_REPLY_NEW_SERVER)
        return route_new_server_reply(msg, buf, addr) < 0 ? -1 : 0;
    for (const Route& r : routes()) {
        if (r.type != h.msg_type) continue;
        const int rc = r.handler(msg, buf, addr);
        if (rc < 0) {
            if (r.fail_text != nullptr) ALTD_LOG(r.level, r.fail_text, addr);
            return -1;
        }
        return 0;
    }
    ALTD_LOG(2, "received unknown message from: %s, to: %s, sequence: %d", addr, h.dst_addr,
             h.sequence);
    return 0;
}

// Expects server_list_head and local_svr to be filled already: local_svr is dereferenced below
// without a test. It returns -1 if the start fails and 0 after a stop.
int daemon_main(void) {
    if (make_server_socket() != 0) {
        ALTD_LOG(1, "call make_server_socket failed");
        free_lists();
        return -1;
    }
    check_index_file_status();
    if (check_file_size() == 1) {
        // A record file that cannot be adjusted ends the start, while a failed semevt_set_alert is
        // only logged.
        if (adjust_alert_record(alt_max_count) != 0) {
            ALTD_LOG(1, "adjust alert file failed");
            close_sockets();
            free_lists();
            return -1;
        }
        if (const int e = semevt_set_alert(); e != 0)
            ALTD_LOG(2, "semevt_set_alert failed(0x%0x).", e);
    }
    pthread_mutex_lock(&timeout_variable_mutex);
    for (ty_svrlist* s = server_list_head; s != nullptr; s = s->next) {
        ALTD_LOG(4, "server %s", s->svr_name);
        for (int i = 0; i < s->ip_num; ++i)
            ALTD_LOG(4, "    %s (device %d)", s->ip_addr[i].ip, s->ip_addr[i].device_id);
        // Every other server begins in servers_not_reply. The first datagram accepted from one of
        // them lets readmit() move it to the resynchronisation queue.
        if (std::strcmp(s->svr_name, local_svr->svr_name) == 0) continue;
        if (add_to_server_list(&servers_not_reply, s) != 0)
            ALTD_LOG(1, "add server(%s) to new server list failed", s->svr_name);
    }
    {
        const int fd = open_file(alt_name_only, O_RDWR);
        ALERT_FILE_HEADER h{};
        if (fd < 0) {
            ALTD_LOG(1, "open alert file(%s) failed", alt_name_only);
        } else {
            if (read_alert_header(fd, &h) != 0) {
                ALTD_LOG(1, "read alert file header failed");
                // A failed read may have filled part of the header, so the id is set back to 0 and
                // cannot raise the maximum below.
                h.current_alert_id = 0;
            }
            close(fd);
        }
        // The file can only raise the known maximum. With 100 in memory and 120 in the file the
        // result is 120; with 120 in memory and 100 in the file it stays 120.
        if (max_alertid_localserver < static_cast<int>(h.current_alert_id))
            max_alertid_localserver = static_cast<int>(h.current_alert_id);
    }
    al_sync_data start{};
    cs::copy_field(start.sync_svr, local_svr->svr_name);
    if (request_max_alertid_localserver(&start) != 0)
        ALTD_LOG(1, "send request all alert id message failed");
    start_count_time_for_maxalertid_localserver = 1;
    send_new_server_msg();
    pthread_mutex_unlock(&timeout_variable_mutex);

    // The thread is started last, when the lists and the maximum id are set and the lock is free.
    // If it cannot be created the daemon gives up, because without ticks the periodic flags would
    // not be raised.
    std::thread timer;
    try {
        timer = std::thread(start_alert_ding);
    } catch (const std::system_error& e) {
        ALTD_LOG(1, "pthread_create() failed. ret=%d  errno=%d", e.code().value(), errno);
        close_sockets();
        free_lists();
        return -1;
    }
    while (is_service) {
        // select overwrites both the set and, on some systems, the timeout, so both are built anew
        // for each wait.
        fd_set readable;
        FD_ZERO(&readable);
        int top = -1;
        for (int i = 0; i < g_mastersockcount; ++i) {
            FD_SET(g_sock_fd[static_cast<size_t>(i)], &readable);
            if (g_sock_fd[static_cast<size_t>(i)] > top) top = g_sock_fd[static_cast<size_t>(i)];
        }
        // The wait lasts at most a second, so flags are served and a stop is seen even when no
        // datagram arrives.
        timeval tv{1, 0};
        const int n = select(top + 1, &readable, nullptr, nullptr, &tv);
        if (n < 0) {
            if (errno != EINTR) ALTD_LOG(1, "select failed:%d", errno);
        } else if (n > 0) {
            for (int i = 0; i < g_mastersockcount; ++i) {
                if (!FD_ISSET(g_sock_fd[static_cast<size_t>(i)], &readable)) continue;
                // One datagram is read per ready socket and pass. More waiting data makes the next
                // select return at once, and serve_flags still gets its turn under heavy traffic.
                if (message_deal(g_sock_fd[static_cast<size_t>(i)]) == -1)
                    ALTD_LOG(1, "deal message failed");
            }
        }
        serve_flags();
    }
    ALTD_LOG(4, "Catch stopping signal %d ", stop_signal_number.load());
    // The join has to come before free_lists(), since the timer thread works on the shared state.
    timer.join();
    close_sockets();
    free_lists();
    return 0;
}
