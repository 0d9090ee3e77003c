// Whom the web manager believes without a password, and which names a request may use for
// this server. A new install has no administrator password: then only root on this host
// (asked of the kernel's socket tables, since any local user reaches loopback), the
// interconnect addresses of the configured servers and an address list the administrator
// switched on may change the cluster. A browser lured by a name that a foreign DNS server
// points at us sends that name as Host: a request is served only under this host's
// addresses, its own name, "localhost" or a name of the hostname setting. A server's
// address is every one of its users': a request from it is believed only from a source
// port below 1024, which only root binds, and only in a cluster without a key (whose
// proofs no browser makes); any other is read-only until a password is set.
#include <arpa/inet.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cs_conf.h"
#include "cs_mac.h"
#include "cs_peer.h"
#include "cs_proof.h"
#include "moxxml.h"
#include "moxxml_read.h"
#include "webmc.h"

namespace {

using Address = std::array<unsigned char, 16>;  // IPv4 in its IPv4-mapped form

bool address_of(std::string text, Address* out) {
    if (auto pct = text.find('%'); pct != std::string::npos) text.erase(pct);
    in_addr v4{};
    in6_addr v6{};
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        *out = Address{};
        (*out)[10] = (*out)[11] = 0xff;
        std::memcpy(out->data() + 12, &v4, 4);
        return true;
    }
    if (inet_pton(AF_INET6, text.c_str(), &v6) != 1) return false;
    std::memcpy(out->data(), &v6, 16);
    return true;
}

struct TrustSettings {
    bool read = false;
    struct stat seen {};
    std::vector<Address> servers;
    std::vector<std::string> names;
    bool keyed = false;  // a cluster key is named
};
TrustSettings g_trust;

std::string conf_path() {
    return g_conf.sysroot + "/etc/mox.conf";
}

using cs::names_of;

bool read_trust() {
    g_trust.servers.clear();
    g_trust.names = names_of("/root/vuvadi/security/hostname");
    char keyfile[1024] = {};
    g_trust.keyed = moxxml::read_text(cs::kClusterKeyPath, keyfile).ok() && keyfile[0] != '\0';
    for (const std::string& server : names_of("/root/server")) {
        // Device ids run 0-99 and 100-198 (the kinds the configuration numbers apart).
        for (int dev = 0; dev <= 198; ++dev) {
            char key[600], info[128];
            std::snprintf(key, sizeof key, "/root/server@%s/device@%d/info", server.c_str(), dev);
            if (!moxxml::read_text(key, info).ok()) {
                if (dev < 100)
                    dev = 99;
                else
                    break;
                continue;
            }
            std::string ip = info;
            if (auto slash = ip.find('/'); slash != std::string::npos) ip.erase(slash);
            Address a;
            if (address_of(ip, &a)) g_trust.servers.push_back(a);
        }
    }
    return true;
}

// The configuration is applied while we run: its servers are read again when it changes.
void refresh() {
    struct stat st {};
    bool exists = stat(conf_path().c_str(), &st) == 0;
    if (g_trust.read && st.st_ino == g_trust.seen.st_ino && st.st_size == g_trust.seen.st_size &&
        st.st_mtim.tv_sec == g_trust.seen.st_mtim.tv_sec &&
        st.st_mtim.tv_nsec == g_trust.seen.st_mtim.tv_nsec)
        return;
    g_trust.read = true;
    g_trust.seen = st;
    if (!exists || config_read_with(read_trust) != 0) {
        g_trust.servers.clear();
        g_trust.keyed = false;
    }
}

bool peer_address(const connection* cn, Address* out) {
    if (cn->sock_type == AF_INET6) {
        std::memcpy(out->data(), cn->peer6.sin6_addr.s6_addr, 16);
        return true;
    }
    *out = Address{};
    (*out)[10] = (*out)[11] = 0xff;
    std::memcpy(out->data() + 12, &cn->peer.sin_addr, 4);
    return true;
}

// The host part of a Host value: "name", "name:port", "[v6]" or "[v6]:port".
bool host_part(const char* value, std::string* out) {
    std::string h = value;
    if (!h.empty() && h.front() == '[') {
        auto close = h.find(']');
        if (close == std::string::npos) return false;
        std::string rest = h.substr(close + 1);
        if (!rest.empty() && (rest[0] != ':' || rest.size() == 1 ||
                              rest.find_first_not_of("0123456789", 1) != std::string::npos))
            return false;
        *out = h.substr(1, close - 1);
        return !out->empty();
    }
    auto colon = h.find(':');
    if (colon != std::string::npos) {
        std::string port = h.substr(colon + 1);
        if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos) return false;
        h.erase(colon);
    }
    if (h.empty() || h.size() > 253) return false;
    for (char c : h)
        if (!isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-') return false;
    if (h.back() == '.') h.pop_back();  // the root's dot names the same host
    *out = h;
    return !out->empty();
}

}  // namespace

int trust_settings() {
    g_trust = TrustSettings{};
    refresh();
    return 0;
}

bool host_names_this_server(const char* host) {
    if (!host) return true;  // no browser leaves it out; a plain client needs no rebinding
    std::string h;
    if (!host_part(host, &h)) return false;
    Address a;
    if (address_of(h, &a)) {
        sockaddr_in6 sa{};
        sa.sin6_family = AF_INET6;
        std::memcpy(&sa.sin6_addr, a.data(), 16);
        return cs::is_local_address(reinterpret_cast<const sockaddr*>(&sa));
    }
    if (strcasecmp(h.c_str(), "localhost") == 0) return true;
    char own[256] = {};
    if (gethostname(own, sizeof own - 1) == 0) {
        if (strcasecmp(h.c_str(), own) == 0) return true;
        if (char* dot = std::strchr(own, '.')) {
            *dot = '\0';
            if (strcasecmp(h.c_str(), own) == 0) return true;
        }
    }
    refresh();
    for (const std::string& n : g_trust.names)
        if (strcasecmp(h.c_str(), n.c_str()) == 0) return true;
    return false;
}

bool trusted_without_password(const request* r) {
    const connection* cn = r->cn;
    switch (static_cast<cs::PeerKind>(cn->peer_kind)) {
        case cs::PeerKind::local_root:
            return true;
        case cs::PeerKind::local_user:
            return false;
        case cs::PeerKind::remote:
            break;
    }
    // A list the administrator switched on is his choice of managing clients.
    if (g_conf.security_check && g_conf.full.present) {
        bool listed = cn->sock_type == AF_INET6
                          ? (g_inet_type & 2) && cs::client_list_match6(g_conf.full.list,
                                                                        cn->peer6.sin6_addr.s6_addr)
                          : (g_inet_type & 1) &&
                                cs::client_list_match4(g_conf.full.list, cn->peer.sin_addr.s_addr);
        if (listed) return true;
    }
    Address a;
    if (!peer_address(cn, &a)) return false;
    refresh();
    for (const Address& s : g_trust.servers) {
        if (s != a) continue;
        const bool reserved =
            cn->sock_type == AF_INET6
                ? cs::from_reserved_port(reinterpret_cast<const sockaddr*>(&cn->peer6))
                : cs::from_reserved_port(reinterpret_cast<const sockaddr*>(&cn->peer));
        if (reserved && !g_trust.keyed) return true;
        WLOG(2, "request of %s not believed without a password: %s", cn->ip,
             g_trust.keyed ? "the cluster is keyed" : "from a port any user binds");
        return false;
    }
    return false;
}

const char* kNoPasswordRefusal =
    "No administrator password is set: the cluster, its servers and its configuration are "
    "changed only by root on a server of the cluster and from the cluster's own servers.\n"
    "<p>To manage the cluster from here, set the administrator password (adminpwd in the "
    "security section of the web manager's settings in etc/mox.conf) and apply the "
    "configuration to every server.\n";

void log_trust_at_start() {
    if (config_passwd() != 0 || g_passwd.admin.set) return;
    WLOG(1,
         "No administrator password is set: requests that change the cluster are taken only "
         "from root on this server, from the cluster's servers%s; set adminpwd to manage it "
         "from elsewhere.",
         g_conf.security_check ? " and from the full-rights client list" : "");
}
