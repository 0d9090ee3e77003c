// Datagrams of the alert synchronisation as moxaltd takes them from a peer: the receive
// gate, the dispatch table and every handler down to the alert log, in a world of three
// servers on loopback addresses (s1 is this server). The first byte picks the sender
// (s1 from a privileged or an unprivileged port, s2 on either interconnect, s3, a stranger);
// the second an action run first (a resynchronisation step, the sweeps, an intake pass)
// and, with bit 0x80, gives the datagram the sequence of the last request sent, so that
// replies reach their handlers. Replies and requests go to loopback addresses only.
#include <arpa/inet.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <span>
#include <string>

#include "altd.h"

namespace {

struct Sender {
    const char* addr;
    int port;
};

constexpr Sender kSenders[] = {{"127.0.0.1", 1023},  {"127.0.0.1", 40000}, {"127.0.0.2", 29113},
                               {"127.0.1.2", 29113}, {"127.0.0.3", 29113}, {"10.0.0.9", 29113}};

ty_svrlist* node(const char* name, std::initializer_list<std::pair<const char*, int>> addrs) {
    ty_svrlist* n = new_svr_node(name, static_cast<int>(addrs.size()));
    int i = 0;
    for (const auto& [ip, dev] : addrs) {
        std::strcpy(n->ip_addr[i].ip, ip);
        n->ip_addr[i].device_id = dev;
        ++i;
    }
    return n;
}

char g_dir[1024];
std::string g_keyfile;
bool g_keyed = false;

// Loaded only when the world changes: the file is read at each load.
void keyed_world(bool keyed) {
    if (keyed == g_keyed) return;
    g_keyed = keyed;
    alert_key_load(keyed ? g_keyfile.c_str() : nullptr);
}

void setup() {
    static bool done = false;
    if (done) return;
    done = true;
    init_global_var();
    const std::string dir = std::filesystem::temp_directory_path() /
                            ("alert-datagram-" + std::to_string(getpid()) + "/");
    std::filesystem::create_directories(dir);
    std::snprintf(g_dir, sizeof g_dir, "%s", dir.c_str());
    g_keyfile = dir + "hb.key";
    if (FILE* f = std::fopen(g_keyfile.c_str(), "w")) {
        std::fputs("fuzz cluster key\n", f);
        std::fclose(f);
    }
    std::snprintf(alt_path_only, sizeof alt_path_only, "%s", g_dir);
    std::snprintf(alt_name_only, sizeof alt_name_only, "alertlog.alt");
    alt_cmd_path = g_dir;
    alt_max_count = 40;
    alt_udp_port = 29113;
    tckconf = 100;
    g_tmpfile_read_interval = 0;
    initialize();
    init_send_hist();
    local_svr = node("s1", {{"127.0.0.1", 0}, {"127.0.1.1", 1}});
    ty_svrlist* s3 = node("s3", {{"127.0.0.3", 0}});
    ty_svrlist* s2 = node("s2", {{"127.0.0.2", 0}, {"127.0.1.2", 1}});
    ty_svrlist* s1 = node("s1", {{"127.0.0.1", 0}, {"127.0.1.1", 1}});
    s1->next = s2;
    s2->next = s3;
    server_list_head = s1;
}

void act(int action) {
    switch (action & 0x0f) {
        case 1:
            if (new_server_list == nullptr)
                add_to_server_list(&new_server_list, server_list_head->next);
            request_single_svrname();
            break;
        case 2:
            sync_single_svrname();
            break;
        case 3:
            sync_single_alert_id();
            break;
        case 4:
            re_send_msg();
            break;
        case 5:
            send_request_heartbeat_msg();
            break;
        case 6:
            send_new_server_msg();
            break;
        case 7:
            write_local_alert();
            break;
        case 8:
            raise_current_alert_id();
            break;
        default:
            break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    setup();
    if (size < 2) return 0;
    const Sender& from = kSenders[(data[0] & 0x3f) % std::size(kSenders)];
    keyed_world((data[0] & 0x80) != 0);
    const bool sign = g_keyed && (data[0] & 0x40) != 0;
    const int action = data[1];
    std::span<const uint8_t> rest(data + 2, size - 2);
    const size_t room = sign ? AL_MSG_MAX_DATAGRAM : AL_MSG_MAX_DATAGRAM + AL_MSG_TRAILER_LEN;
    if (rest.size() > room) rest = rest.first(room);
    act(action);
    char buf[AL_MSG_MAX_DATAGRAM + AL_MSG_TRAILER_LEN + 1] = {};
    std::memcpy(buf, rest.data(), rest.size());
    if ((action & 0x80) != 0 && rest.size() >= 12) {
        const uint32_t seq = htonl(sequencenum - 1);
        std::memcpy(buf + 8, &seq, 4);
    }
    int len = static_cast<int>(rest.size());
    // A keyed datagram's payload ends where its header says: the length is set to match.
    if (sign && rest.size() >= AL_MSG_HEADER_LEN) {
        const uint32_t data_len = htonl(static_cast<uint32_t>(rest.size() - AL_MSG_HEADER_LEN));
        std::memcpy(buf + 12, &data_len, 4);
        len = alert_sign(buf, len);
    }
    message_handle(buf, len, from.addr, from.port);
    // The history only grows by what this world sends; keep it small between inputs.
    if (send_hist_count() > 64) init_send_hist();
    // s2 in and out of touch, so that both ways of distribution are taken.
    if (action == 0x7f) {
        if (servers_not_reply == nullptr) {
            add_to_server_list(&servers_not_reply, server_list_head->next);
        } else {
            release_svrlist(&servers_not_reply);
        }
    }
    return 0;
}
