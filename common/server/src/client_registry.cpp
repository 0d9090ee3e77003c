// Client registry and change notices. Management clients from version 2.1.1 on register
// with their UDP port through the cluster property request and the polling request; a
// notice thread watches the cluster event counter and, when the local cluster's answer has
// changed since the last one seen, raises the change counter and sends each registered
// client one datagram. Clients leave when they do not come back after a notice, when they
// say so, or all at once when the local cluster cannot be read. The registry is bounded: any
// host may register, so a flood of addresses must not grow it without limit.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>

#include "answer.h"
#include "apicl.h"
#include "pages.h"
#include "registry.h"
#include "search.h"

namespace {

constexpr int kNewClientCode = 131328;  // 2.1.0: above it a client registers
constexpr size_t kMaxClients = 1024;

struct wm_cltsvr_client_t {
    std::string ipaddr;
    int port = 0;
    time_t refresh_time = 0;
    int init_flag = 0;
};

struct wm_cltsvr_global_t {
    int socket_array[2] = {-1, -1};  // IPv4, IPv6
    std::mutex event_lock;
    int event = 0;
    std::atomic<int> clm_status{0};
    std::mutex client_list_lock;
    std::list<wm_cltsvr_client_t> client_list;  // newest first
    std::mutex jsbuf_lock;
    std::string jsbuf_prev;
    std::thread cltsvr_thread_id;
};

wm_cltsvr_global_t g_cltsvr;

std::string host_name() {
    char host[256] = {};
    get_hostname(host, sizeof host);
    return host;
}

void status_lines(std::string& text) {
    appendf(text, "ServerVersion=%s\n", kClmVersion);
    appendf(text, "CLMPollingStatus=%s_%d\n", host_name().c_str(), g_cltsvr.clm_status.load());
}

std::string param(const PARAMLIST& list, const char* name, size_t width) {
    const char* v = getParamVal(&list, name);
    return v ? std::string(v).substr(0, width) : std::string();
}

int get_version_port_from_http(request* r, std::string* version, std::string* port) {
    if (!r || !version || !port) {
        WLOG(1, "parameter error.");
        return -1;
    }
    PARAMLIST list;
    if (getHttpParam(r, &list) != 0) return -1;
    *version = param(list, "ClientVersion", 31);
    *port = param(list, "ClientPort", 7);
    return 0;
}

bool new_client(const std::string& version, const std::string& port) {
    return !version.empty() && !port.empty() &&
           client_version_code(version.c_str()) > kNewClientCode;
}

int wm_cltsvr_update_client_list(const char* address, const std::string& port_text) {
    if (!address) {
        WLOG(1, "parameter error.");
        return -1;
    }
    int port = client_port_number(port_text);
    std::string ip = change_fake_ipv4(address);
    std::lock_guard lock(g_cltsvr.client_list_lock);
    for (wm_cltsvr_client_t& c : g_cltsvr.client_list) {
        if (c.ipaddr != ip) continue;
        WLOG(32, "Update client's port(%s, %d->%d).", ip.c_str(), c.port, port);
        c.port = port;
        c.refresh_time = 0;
        return 0;
    }
    if (g_cltsvr.client_list.size() >= kMaxClients) {
        WLOG(1, "client list full (%d): client(%s, %d) not registered.",
             static_cast<int>(kMaxClients), ip.c_str(), port);
        return -1;
    }
    g_cltsvr.client_list.push_front({ip, port, 0, 1});
    WLOG(32, "Add new client(%s, %d).", ip.c_str(), port);
    return 0;
}

void wm_cltsvr_del_client_by_ip(const char* address) {
    std::string ip = change_fake_ipv4(address);
    std::lock_guard lock(g_cltsvr.client_list_lock);
    auto it = std::find_if(g_cltsvr.client_list.begin(), g_cltsvr.client_list.end(),
                           [&](const wm_cltsvr_client_t& c) { return c.ipaddr == ip; });
    if (it != g_cltsvr.client_list.end()) g_cltsvr.client_list.erase(it);
}

void wm_cltsvr_destroy_client_list() {
    std::lock_guard lock(g_cltsvr.client_list_lock);
    g_cltsvr.client_list.clear();
}

int wm_cltsvr_get_conf_tiemout() {
    if (g_conf.clm_client_resp_timeout < 180 || g_conf.clm_client_resp_timeout > 600)
        g_conf.clm_client_resp_timeout = 300;
    return g_conf.clm_client_resp_timeout + 30;
}

void wm_cltsvr_del_timeout_client() {
    time_t now = time(nullptr);
    int timeout = wm_cltsvr_get_conf_tiemout();
    std::lock_guard lock(g_cltsvr.client_list_lock);
    g_cltsvr.client_list.remove_if([&](const wm_cltsvr_client_t& c) {
        if (c.refresh_time == 0 || now < c.refresh_time + timeout) return false;
        WLOG(32, "Delete timeout client(%s,%d).", c.ipaddr.c_str(), c.port);
        return true;
    });
}

// The local cluster's property answer; the cluster name is given out when it has one.
std::string wm_cltsvr_get_property_js(std::string* name, int quiet) {
    if (!quiet) WLOG(16, "Enter => %s", __func__);
    std::string text;
    CLUSTER_INFO rec;
    if (GetDovovezAraperty(&rec, quiet) == 0) {
        if (name && has_cluster_name(rec)) *name = rec.moxName;
        text += "ClusterList.Length=1\n";
        cluster_line(text, 0, rec, true);
        appendf(text, "ServerList.Length=%d\n", std::max(rec.moxSrvCount, 0));
        int i = 0;
        for (const SERVER_INFO& s : rec.moxServerArray) server_line(text, i++, s);
        text += "ErrorCode=0\n";
    } else {
        text =
            "ClusterList.Length=1\nClusterList[0]=\" \",9,\" \",29003,-1,\" \"\n"
            "ServerList.Length=0\nErrorCode=2\n";
    }
    if (!quiet) WLOG(16, "Leave <= %s", __func__);
    return text;
}

// A changed answer raises the change counter once, whoever sees it first.
bool take_if_changed(const std::string& answer) {
    std::lock_guard lock(g_cltsvr.jsbuf_lock);
    if (answer == g_cltsvr.jsbuf_prev) return false;
    ++g_cltsvr.clm_status;
    g_cltsvr.jsbuf_prev = answer;
    return true;
}

void get_cluster_property_new(std::string& text, const char* address, const std::string& port) {
    if (wm_cltsvr_update_client_list(address, port) != 0)
        WLOG(1, "wm_cltsvr_update_client_list(%s,%d) failed(%d).", address,
             client_port_number(port), -1);
    std::string answer = wm_cltsvr_get_property_js(nullptr, 0);
    take_if_changed(answer);
    if (answer.find("ErrorCode=0") == std::string::npos) {
        WLOG(4, "Destroy client list.");
        wm_cltsvr_destroy_client_list();
    }
    text += answer;
    status_lines(text);
}

int finish(request* r, char* out, int room, const std::string& text, const char* name) {
    Answer a(r, out, room);
    a.add_text(text.data(), text.size());
    trace_answer(name, text.data(), static_cast<int>(text.size()));
    return a.finish();
}

// ---- notices ----

int set_socket_nonblock(int fd) {
    if (fd < 0) {
        WLOG(1, "parameter error.");
        return -1;
    }
    int fl = fcntl(fd, F_GETFL);
    return fcntl(fd, F_SETFL, (fl < 0 ? 0 : fl) | O_NONBLOCK);
}

int wm_cltsvr_create_udp_socket() {
    int rv = -1;
    for (int slot = 0; slot < 2; ++slot) {
        if (g_cltsvr.socket_array[slot] >= 0) continue;
        int fd = socket(slot == 0 ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            WLOG(1, "Create socket[%d] failed.errno:%d", slot, errno);
            continue;
        }
        if ((rv = set_socket_nonblock(fd)) != 0)
            WLOG(2, "set_socket_nonblock(%d) failed. errno:%d", fd, errno);
        g_cltsvr.socket_array[slot] = fd;
    }
    return g_cltsvr.socket_array[0] < 0 && g_cltsvr.socket_array[1] < 0 ? -1 : 0;
}

int wm_cltsvr_send_udp_msg(const wm_cltsvr_client_t& c, const std::string& msg) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* res = nullptr;
    std::string port = std::to_string(c.port);
    int rc = getaddrinfo(c.ipaddr.c_str(), port.c_str(), &hints, &res);
    if (rc != 0 || !res) {
        WLOG(8, "getaddrinfo(%s) failed(%d). errno:%d.", c.ipaddr.c_str(), rc, errno);
        return -1;
    }
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(res, freeaddrinfo);
    int slot = res->ai_family == AF_INET ? 0 : (res->ai_family == AF_INET6 ? 1 : -1);
    if (slot < 0) {
        WLOG(8, "No supported protocol(%d) for %s .", res->ai_family, c.ipaddr.c_str());
        return -1;
    }
    int fd = g_cltsvr.socket_array[slot];
    if (fd < 0) {
        WLOG(8, "No availabe socket for %s.", c.ipaddr.c_str());
        return -1;
    }
    ssize_t n = sendto(fd, msg.data(), msg.size(), MSG_NOSIGNAL, res->ai_addr, res->ai_addrlen);
    if (n != static_cast<ssize_t>(msg.size())) {
        WLOG(8, "sendto(%d,..,%d,..,%s,..)failed(%d).errno:%d", fd, static_cast<int>(msg.size()),
             c.ipaddr.c_str(), static_cast<int>(n), errno);
        close(fd);
        g_cltsvr.socket_array[slot] = -1;
        return -1;
    }
    return 0;
}

void wm_cltsvr_send_js_to_all_clients(const std::string& msg) {
    std::lock_guard lock(g_cltsvr.client_list_lock);
    if (g_cltsvr.client_list.empty()) WLOG(32, "No client in the client list.");
    time_t now = time(nullptr);
    for (wm_cltsvr_client_t& c : g_cltsvr.client_list) {
        if ((g_cltsvr.socket_array[0] < 0 || g_cltsvr.socket_array[1] < 0) &&
            wm_cltsvr_create_udp_socket() != 0) {
            WLOG(1, "vm_cltsvr_create_udp_socket() failed(%d).", -1);
            break;
        }
        if (wm_cltsvr_send_udp_msg(c, msg) != 0)
            WLOG(8, "wm_cltsvr_send_msg(%s:%d) failed(%d).", c.ipaddr.c_str(), c.port, -1);
        else
            WLOG(8, "Succeeded to notify %s:%d.", c.ipaddr.c_str(), c.port);
        if (c.refresh_time == 0) c.refresh_time = now;
    }
}

void wm_cltsvr_thread_function() {
    WLOG(16, "Enter => %s", __func__);
    int seq = 0, seen = 0;
    std::string clsname;
    while (isService) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        wm_cltsvr_del_timeout_client();
        {
            std::lock_guard lock(g_cltsvr.client_list_lock);
            if (g_cltsvr.client_list.empty()) continue;
        }
        {
            std::lock_guard lock(g_cltsvr.event_lock);
            if (g_cltsvr.event == seen) continue;
            seen = g_cltsvr.event;
        }
        std::string answer = wm_cltsvr_get_property_js(&clsname, 1);
        if (clsname.empty()) {
            WLOG(1, "Failed to get cluster name.");
            continue;
        }
        if (!take_if_changed(answer)) continue;
        std::string body;
        appendf(body, "CLMPollingStatus=%s_%d\n", host_name().c_str(), g_cltsvr.clm_status.load());
        std::string msg;
        appendf(msg, "Version=%s\nMsgType=%d\nSeq=%d\nClsName=%s\nDataLen=%d\n\n", kClmVersion, 1,
                ++seq, clsname.c_str(), static_cast<int>(body.size()));
        msg += body;
        if (msg.size() > 4096) {
            WLOG(1, "wm_cltsvr_make_udp_msg() failed.");
            continue;
        }
        WLOG(32, "JS changed, begin to notify to all clients...");
        wm_cltsvr_send_js_to_all_clients(msg);
    }
    WLOG(16, "Leave <= %s", __func__);
}

}  // namespace

int client_port_number(const std::string& text) {
    int v = 0;
    std::from_chars(text.data(), text.data() + text.size(), v);
    return v;
}

int client_version_code(const char* text) {
    if (!text) return 0;
    const char* p = text;
    while (*p && !(std::isdigit(static_cast<unsigned char>(*p)) || *p == '.')) ++p;
    std::string run;
    while (*p && (std::isdigit(static_cast<unsigned char>(*p)) || *p == '.') && run.size() < 15)
        run += *p++;
    int part[3] = {0, 0, 0};
    std::string_view rest = run;
    for (int i = 0; i < 3 && !rest.empty(); ++i) {
        size_t dot = i < 2 ? rest.find('.') : std::string_view::npos;
        std::string_view piece = rest.substr(0, dot);
        long v = 0;
        std::from_chars(piece.data(), piece.data() + piece.size(), v);
        part[i] = static_cast<int>(std::min(v, 65535L));
        if (dot == std::string_view::npos) break;
        rest.remove_prefix(dot + 1);
    }
    // Any host may send a version: a large major part stays the largest code, not an
    // overflow.
    long long code = part[0] * 65536LL + part[1] * 256LL + part[2];
    return static_cast<int>(std::min<long long>(code, INT_MAX));
}

void wm_cltsvr_raise_event() {
    std::lock_guard lock(g_cltsvr.event_lock);
    ++g_cltsvr.event;
}

int wm_cltsvr_init() {
    g_cltsvr.jsbuf_prev.clear();
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (wm_cltsvr_create_udp_socket() == 0) return 0;
        std::this_thread::sleep_for(std::chrono::seconds(5));
    }
    WLOG(1, "vm_cltsvr_create_udp_socket()failed(%d).", -1);
    return -1;
}

int wm_cltsvr_start() {
    try {
        g_cltsvr.cltsvr_thread_id = std::thread(wm_cltsvr_thread_function);
    } catch (const std::system_error&) {
        WLOG(1, "pthread_create() error");
        return -1;
    }
    return 0;
}

void wm_cltsvr_exit() {
    if (g_cltsvr.cltsvr_thread_id.joinable()) g_cltsvr.cltsvr_thread_id.join();
    for (int& fd : g_cltsvr.socket_array) {
        if (fd >= 0) close(fd);
        fd = -1;
    }
}

int get_cluster_property_with_version(request* r, char* args, int len, char* out, int room) {
    WLOG(16, "Enter => %s", __func__);
    std::string version, port, text;
    if (int rc = get_version_port_from_http(r, &version, &port); rc != 0) {
        WLOG(1, "get_version_port_from_http() failed(%d).", rc);
        text =
            "ClusterList.Length=1\nClusterList[0]=\" \",9,\" \",29003,-1,\" \"\n"
            "ServerList.Length=0\nErrorCode=2\n";
        status_lines(text);
        return finish(r, out, room, text, "GetDovovezAraperty");
    }
    const char* ip = change_fake_ipv4(r->cn->ip);
    if (!new_client(version, port)) {
        WLOG(32, "Client(%s) version < 2.1.1.", ip);
        return get_cluster_property(r, args, len, out, room, 0);
    }
    WLOG(32, "Client(%s) version >= 2.1.1.", ip);
    get_cluster_property_new(text, r->cn->ip, port);
    return finish(r, out, room, text, "GetDovovezAraperty");
}

int get_clm_polling_status(request* r, char*, int, char* out, int room) {
    WLOG(16, "Enter => %s", __func__);
    std::string version, port, text;
    if (int rc = get_version_port_from_http(r, &version, &port); rc != 0) {
        WLOG(1, "get_version_port_from_http() failed(%d).", rc);
        return finish(r, out, room, "ErrorCode=-1\n", "GetCLMPollingStatus");
    }
    if (new_client(version, port)) {
        WLOG(32, "new version of 2.1.1.");
        if (wm_cltsvr_update_client_list(r->cn->ip, port) != 0)
            WLOG(1, "wm_cltsvr_update_client_list(%s,%d) failed(%d).", r->cn->ip,
                 client_port_number(port), -1);
    }
    int ratio = 1, period = 0;
    if (vuvadi_shmcm_getratio(&ratio, &period) != 0) WLOG(2, "vuvadi_shmcm_getratio() failed");
    appendf(text, "Ratio=%d\n", ratio);
    status_lines(text);
    if (get_dynamic_config() != 0) WLOG(8, "get_dynamic_config() failed.");
    long timeout = (static_cast<long>(g_conf.networkratio) * ratio + g_conf.cluster_object_num) *
                   g_conf.timeoutratio;
    timeout = std::max(timeout, static_cast<long>(g_conf.client_min_timeout_s) * 1000);
    if (timeout > g_max_connect_timeout_ms)
        g_max_connect_timeout_ms = static_cast<int>(std::min<long>(timeout, INT32_MAX));
    appendf(text, "ConnectTimeout=%ld\n", static_cast<long>(g_max_connect_timeout_ms));
    int reachable = 1;
    if (api_client_init("vuvadi") == 0) {
        char host[256] = {};
        get_hostname(host, sizeof host);
        ApiConnection c;
        if (apicl_connect(host, &c.h) == 0) {
            reachable = 0;
            if (apicl_close(c.h) != 0) WLOG(1, "apicl_close failed!");
        }
        c.h = nullptr;
        api_client_term("vuvadi");
    }
    appendf(text, "KestraVionStatus=%d\nErrorCode=%d\n", reachable, 0);
    return finish(r, out, room, text, "GetCLMPollingStatus");
}

int udp_response(request* r, char*, int, char* out, int room) {
    WLOG(16, "Enter => %s", __func__);
    PARAMLIST list;
    if (int rc = getHttpParam(r, &list); rc != 0) WLOG(1, "getHttpParam() failed(%d)", rc);
    std::string port = param(list, "ClientPort", 7);
    std::string type = param(list, "MsgType", 15);
    std::string code = param(list, "ResponseCode", 3);
    std::string text;
    if (type == "update") {
        if (client_port_number(code) == 0 && !code.empty()) {
            get_cluster_property_new(text, r->cn->ip, port);
            return finish(r, out, room, text, "UDPResponse");
        }
        wm_cltsvr_del_client_by_ip(r->cn->ip);
    }
    appendf(text, "ErrorCode=%d", 3);
    return finish(r, out, room, text, "UDPResponse");
}

int delete_cluster(request* r, char*, int, char* out, int room) {
    wm_cltsvr_del_client_by_ip(r->cn->ip);
    std::string text;
    appendf(text, "ErrorCode=%d\nServerVersion=%s\n", 0, kClmVersion);
    return finish(r, out, room, text, "ClusterDelete");
}
