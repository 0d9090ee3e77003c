// The servers of the cluster with their interconnect ("lan") addresses, read from the
// configuration at start and at every server-list check: servers that appear are queued
// for resynchronisation, servers that disappear are dropped, changed addresses replace the
// node in place.
#include <strings.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "altd.h"
#include "cs_enum.h"
#include "moxxml.h"

#include "cs_text.h"
namespace {

// One "lan" device of a server. device_id is the number that atoi reads from the device's name.
struct EtherInfo {
    std::string ip;
    int device_id = 0;
    std::string subnet;
};

// The configuration library for one reading, released on every path.
class ConfigSession {
  public:
    ConfigSession() {
        ok_ = xmllib_init("webalert") == MOX_XMLERR_SUCCESS;
        if (ok_ && xmllib_load_config() != MOX_XMLERR_SUCCESS) {
            xmllib_term();
            ok_ = false;
        }
    }
    ~ConfigSession() {
        if (!ok_) return;
        xmllib_unload_config();
        xmllib_term();
    }
    ConfigSession(const ConfigSession&) = delete;
    ConfigSession& operator=(const ConfigSession&) = delete;
    bool ok() const { return ok_; }

  private:
    bool ok_ = false;
};

// The 256-byte name slots at path, in document order.
bool enum_names(const std::string& path, std::vector<std::string>* out) {
    int size = 0;
    // The first call passes no buffer and only asks for the size, so "not enough size" is the
    // expected answer and any other code, even success, counts as a failure.
    int rc = xmllib_enum_value(path.c_str(), nullptr, &size);
    if (rc != MOX_XMLERR_NOTENOUGH_SIZE || size <= 0) {
        ALTD_LOG(1, "xmllib_enum_value(%s) failed(%#x).", path.c_str(), rc);
        return false;
    }
    std::vector<char> buf;
    rc = cs::read_enumeration(path.c_str(), &buf, &size);
    if (rc != MOX_XMLERR_SUCCESS) {
        ALTD_LOG(1, "xmllib_enum_value(%s) failed(%#x).", path.c_str(), rc);
        return false;
    }
    // Only whole slots are read: with a size of 600 the offsets are 0 and 256, and the last 88
    // bytes are ignored. A name is cut at 255 characters, so a slot without a terminator does not
    // run into the next one.
    for (int off = 0; off + 256 <= size; off += 256)
        out->emplace_back(buf.data() + off, strnlen(buf.data() + off, 255));
    return true;
}

bool get_text(const std::string& path, std::string* out, const char* fail_format) {
    // The library is told 256 bytes, one less than the array, so the zero at the end survives a
    // value that fills all of them. On failure *out is left as it was.
    char value[257] = {};
    int size = 256;
    const int rc = xmllib_get_value(path.c_str(), MOXXML_VALUE_STRING, value, &size);
    if (rc != MOX_XMLERR_SUCCESS) {
        ALTD_LOG(1, fail_format, path.c_str(), rc);
        return false;
    }
    *out = value;
    return true;
}

int split_ipmask(char* text, char* addr, char* mask) {
    char* slash = std::strchr(text, '/');
    if (slash != nullptr) *slash = '\0';
    std::strcpy(addr, text);
    std::strcpy(mask, slash != nullptr ? slash + 1 : "");
    return 0;
}

bool get_srv_list(std::vector<std::string>* names) {
    ConfigSession cfg;
    if (!cfg.ok()) return false;
    return enum_names("/root/server", names);
}

// Appends to *out. A device whose type or info cannot be read is logged and skipped, so true can
// come with fewer addresses, or none; false means that the configuration or the device list could
// not be read.
bool get_srv_ip(const std::string& server, std::vector<EtherInfo>* out) {
    ConfigSession cfg;
    if (!cfg.ok()) return false;
    std::vector<std::string> devices;
    if (!enum_names("/root/server@" + server + "/device", &devices)) return false;
    for (const std::string& dev : devices) {
        const std::string base = "/root/server@" + server + "/device@" + dev;
        std::string type;
        if (!get_text(base + "/type", &type, "xmllib_get_value(%s) failed(%#x).")) continue;
        if (type != "lan") continue;
        std::string info;
        if (!get_text(base + "/info", &info, "xmllib_get_value(%s) failed(0x%x).")) continue;
        std::vector<char> text(info.begin(), info.end());
        text.push_back('\0');
        std::vector<char> addr(text.size()), mask(text.size());
        split_ipmask(text.data(), addr.data(), mask.data());
        std::string ip = addr.data();
        if (strncasecmp(ip.c_str(), "::ffff:", 7) == 0) ip.erase(0, 7);
        EtherInfo e;
        // Cut to what the node's field can hold. whether_ip_changed would otherwise compare the
        // full text with the shortened copy and report a change at every check.
        e.ip = ip.substr(0, sizeof(ip46_addr::ip) - 1);
        e.device_id = std::atoi(dev.c_str());
        e.subnet = mask.data();
        out->push_back(std::move(e));
    }
    return true;
}

// The order of the addresses and the case of their letters do not matter: the counts must agree
// and each configured address must occur in the node. The same two addresses in reverse order are
// no change.
bool whether_ip_changed(const ty_svrlist* node, const std::vector<EtherInfo>& ips) {
    if (node->ip_num != static_cast<int>(ips.size())) {
        ALTD_LOG(16, "server(%s) IP number changed", node->svr_name);
        return true;
    }
    for (const EtherInfo& e : ips) {
        bool found = false;
        for (int i = 0; i < node->ip_num; ++i)
            if (strcasecmp(node->ip_addr[i].ip, e.ip.c_str()) == 0) found = true;
        if (!found) return true;
    }
    return false;
}

// The name is cut to 64 characters, and create_svrlist cuts the configured names in the same way
// when it compares them with svr_name. The two cuts must stay equal, or a long name would never
// match its own node.
ty_svrlist* build_node(const std::string& name, const std::vector<EtherInfo>& ips) {
    ty_svrlist* n = new_svr_node(name.substr(0, 64).c_str(), static_cast<int>(ips.size()));
    if (n == nullptr) return nullptr;
    for (size_t i = 0; i < ips.size(); ++i) {
        cs::copy_field(n->ip_addr[i].ip, ips[i].ip);
        n->ip_addr[i].device_id = ips[i].device_id;
    }
    return n;
}

}  // namespace

// Refreshes the local node first, then removes servers, then adds or replaces them. It returns -1
// at the first failure and does not undo what was done up to there; the next check carries on from
// that state.
int create_svrlist(void) {
    char host[256] = {};
    if (get_local_server(host) != 0) {
        ALTD_LOG(1, "call get_local_server failed");
        return -1;
    }
    std::vector<EtherInfo> local_ips;
    if (!get_srv_ip(host, &local_ips)) {
        ALTD_LOG(1, "call get_srv_ip failed");
        return -1;
    }
    if (local_svr == nullptr || whether_ip_changed(local_svr, local_ips)) {
        if (local_svr != nullptr) ALTD_LOG(16, "the IP on local server(%s) was changed", host);
        ALTD_LOG(16, "to create a new local server");
        // The new node is built before the old one is freed, so local_svr keeps its old value if
        // the build fails.
        ty_svrlist* node = build_node(host, local_ips);
        if (node == nullptr) return -1;
        free_svr_node(local_svr);
        local_svr = node;
    }
    std::vector<std::string> names;
    // The names must be read completely before anything is removed. Going on after a failed read
    // would treat all servers as gone from the cluster.
    if (!get_srv_list(&names)) {
        ALTD_LOG(1, "call get_srv_list failed");
        return -1;
    }
    for (ty_svrlist* n = server_list_head; n != nullptr;) {
        // Taken before the node may be freed below.
        ty_svrlist* next = n->next;
        bool configured = false;
        for (const std::string& s : names)
            if (s.substr(0, 64) == n->svr_name) configured = true;
        if (!configured) {
            ALTD_LOG(16, "server(%s) has been removed from the cluster", n->svr_name);
            unlink_one_svr(&server_list_head, n);
            free_svr_node(n);
        }
        n = next;
    }
    for (const std::string& name : names) {
        std::vector<EtherInfo> ips;
        if (!get_srv_ip(name, &ips)) {
            ALTD_LOG(1, "call get_srv_ip failed");
            return -1;
        }
        // slot points at the link that leads to the matching node, or at the final null link if
        // there is none. A replacement is therefore written through it in the same way for the
        // head and for a later node.
        ty_svrlist** slot = &server_list_head;
        while (*slot != nullptr && name.substr(0, 64) != (*slot)->svr_name) slot = &(*slot)->next;
        ty_svrlist* old = *slot;
        if (old != nullptr && !whether_ip_changed(old, ips)) continue;
        if (old != nullptr) ALTD_LOG(16, "the IP of server(%s) was changed", name.c_str());
        ALTD_LOG(16, "create a new server node");
        ty_svrlist* node = build_node(name, ips);
        if (node == nullptr) return -1;
        if (old != nullptr) {
            // The new node takes over the old one's place in the chain. A changed address alone
            // does not queue the server for resynchronisation.
            node->next = old->next;
            *slot = node;
            free_svr_node(old);
            continue;
        }
        node->next = server_list_head;
        server_list_head = node;
        ALTD_LOG(16, "server(%s) was added into the cluster", node->svr_name);
        // The local server is listed like the others, but it is not queued, since it has nothing
        // to synchronise with itself.
        if (std::strcmp(node->svr_name, host) != 0) {
            ALTD_LOG(16, "add server(%s) to the new server list", node->svr_name);
            pthread_mutex_lock(&timeout_variable_mutex);
            const int rc = add_to_server_list(&new_server_list, node);
            pthread_mutex_unlock(&timeout_variable_mutex);
            if (rc != 0) {
                ALTD_LOG(1, "add server(%s) to new server list failed", node->svr_name);
                return -1;
            }
        }
    }
    pthread_mutex_lock(&timeout_variable_mutex);
    // Reached only after all servers were handled without an error, so servers found in this check
    // are already queued when end_resynchronize runs.
    if (g_sync_step == RESYN_END) end_resynchronize(0);
    pthread_mutex_unlock(&timeout_variable_mutex);
    return 0;
}
