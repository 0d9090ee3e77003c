// Who may talk to this server. Peers run commands and can halt the server, so a connection
// is served only from root on this host (over loopback or one of its addresses, which every
// local user can reach), an interconnect address of a configured server or an address of
// the web manager's client list (its prefixes and masks matched as the web manager matches
// them); without a configuration file only the first. A server's address is anyone's on
// that server: its requests prove that root sent them, by the cluster key or, in a
// cluster without one, by a source port below 1024 (cs_proof.h); so may a request from
// this host whose socket is gone by the time its owner is looked up. Server addresses compare in
// binary, an IPv4-mapped IPv6 address as the IPv4 address it carries. The configured addresses are
// read again when the file changes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <array>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cs_clientlist.h"
#include "cs_enum.h"
#include "cs_mac.h"
#include "cs_peer.h"
#include "cs_proof.h"
#include "moxxml.h"
#include "trnsv.h"

namespace {

struct Address {
    int family = 0;
    std::array<unsigned char, 16> bytes{};
    bool operator==(const Address&) const = default;
};

// Binary form of an address text (a scope after "%" ignored); IPv4-mapped becomes IPv4.
std::optional<Address> parse(std::string text) {
    if (auto pct = text.find('%'); pct != std::string::npos) text.erase(pct);
    Address a;
    in_addr v4{};
    in6_addr v6{};
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        a.family = AF_INET;
        std::memcpy(a.bytes.data(), &v4, 4);
        return a;
    }
    if (inet_pton(AF_INET6, text.c_str(), &v6) != 1) return std::nullopt;
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
        a.family = AF_INET;
        std::memcpy(a.bytes.data(), &v6.s6_addr[12], 4);
        return a;
    }
    a.family = AF_INET6;
    std::memcpy(a.bytes.data(), &v6, 16);
    return a;
}

// The web manager's client list.
std::vector<std::string> client_list() {
    std::vector<std::string> out;
    const char* key = "/root/vuvadi/security/clientlist/ip";
    int size = 0;
    if (xmllib_enum_value(key, nullptr, &size) != MOX_XMLERR_NOTENOUGH_SIZE ||
        size < MOXXML_ENUM_ENTRY_LEN)
        return out;
    std::vector<char> buf;
    if (cs::read_enumeration(key, &buf, &size) != 0) return out;
    for (int i = 0; i < size / MOXXML_ENUM_ENTRY_LEN; ++i) {
        const char* e = buf.data() + i * MOXXML_ENUM_ENTRY_LEN;
        out.emplace_back(e, strnlen(e, MOXXML_ENUM_ENTRY_LEN));
    }
    return out;
}

struct ConfiguredPeers {
    std::mutex mutex;
    bool have_config = false;
    struct stat seen {};
    bool read_once = false;
    std::vector<Address> addrs;
    cs::ClientList clients;
    // The cluster key file, read again when it changes; null without one. Named but
    // unreadable, no request proves anything.
    std::shared_ptr<cs::KeyFile> key;
};

ConfiguredPeers gpeers;

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_ino == b.st_ino && a.st_dev == b.st_dev && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// The cluster key file, named again with the configuration file that names it.
void read_key() {
    std::string why;
    gpeers.key = cs::configured_key_file(&why);
    if (gpeers.key == nullptr) {
        TRNSVLOG(2, "no cluster key file at %s: servers prove root by their source port.",
                 cs::kClusterKeyPath);
        return;
    }
    if (gpeers.key->path().empty() || !gpeers.key->key(&why))
        // Refused rather than taken unproven: the peers sign with a key we do not have.
        TRNSVLOG(1, "cluster key file(%s) %s: requests of other servers are refused.",
                 gpeers.key->path().c_str(), why.c_str());
}

void reload_peers() {
    const std::string path = std::string(trnsv_settings()->allpol.instpath) + "etc/mox.conf";
    struct stat st {};
    const bool exists = stat(path.c_str(), &st) == 0;
    if (gpeers.read_once && exists == gpeers.have_config && (!exists || same_file(st, gpeers.seen)))
        return;
    gpeers.read_once = true;
    gpeers.have_config = exists;
    gpeers.seen = st;
    gpeers.addrs.clear();
    gpeers.clients = cs::ClientList{};
    gpeers.key.reset();
    if (!exists || trnsv_xml_init() != 0) return;
    if (trnsv_xml_loadconfig() == 0) {
        read_key();
        std::vector<std::string> names;
        trnsv_xml_getenumnode(&names);
        for (const std::string& n : names) {
            std::vector<std::string> ips;
            trnsv_xml_getipaddr(&ips, n.c_str());
            for (const std::string& ip : ips)
                if (auto a = parse(ip)) gpeers.addrs.push_back(*a);
        }
        gpeers.clients = cs::parse_client_list(client_list());
        trnsv_xml_unloadconfig();
    }
    trnsv_xml_term();
}

}  // namespace

bool trnsv_same_address(const char* a, const char* b) {
    auto x = parse(a);
    auto y = parse(b);
    return x && y && *x == *y;
}

TrnsvPeer trnsv_peer_permitted(const char* addr, int sock, bool* local_user) {
    if (local_user != nullptr) *local_user = false;
    auto a = parse(addr);
    if (!a) return TrnsvPeer::refuse;
    sockaddr_storage peer{};
    socklen_t plen = sizeof peer;
    const bool reserved = getpeername(sock, reinterpret_cast<sockaddr*>(&peer), &plen) == 0 &&
                          cs::from_reserved_port(reinterpret_cast<sockaddr*>(&peer));
    const cs::PeerKind kind = cs::tcp_peer_kind(sock);
    std::lock_guard lock(gpeers.mutex);
    reload_peers();
    const bool keyed = gpeers.key != nullptr;
    // Whoever proves root: by its requests with a key, by its port without one.
    auto proven_or = [&](const char* who) {
        if (keyed) return TrnsvPeer::prove;
        if (reserved) return TrnsvPeer::serve;
        TRNSVLOG(2, "peer is %s, from a port any user binds. (host=%s)", who, addr);
        return TrnsvPeer::refuse;
    };
    switch (kind) {
        case cs::PeerKind::local_root:
            return TrnsvPeer::serve;
        case cs::PeerKind::local_user:
            if (keyed || reserved) return proven_or("a local user other than root");
            TRNSVLOG(2, "peer is a local user other than root. (host=%s)", addr);
            if (local_user != nullptr) *local_user = true;
            return TrnsvPeer::refuse;
        case cs::PeerKind::remote:
            break;
    }
    for (const Address& p : gpeers.addrs)
        if (p == *a) return proven_or("a server whose requests do not prove root");
    if (cs::client_list_match_text(gpeers.clients, addr)) return TrnsvPeer::serve;
    TRNSVLOG(2, "peer is neither a server of the cluster nor a listed client. (host=%s)", addr);
    return TrnsvPeer::refuse;
}

cs::ProofVerdict trnsv_request_proof(TRNSV_CONNECT_INFO& cn) {
    // The Windows form carries no proof; its requests are a listed client's.
    if (cn.fromwinflag || cn.preq.size() < TRANS_HEADER_SIZE) return cs::ProofVerdict::absent;
    sockaddr_storage self{}, peer{};
    socklen_t slen = sizeof self, plen = sizeof peer;
    if (getsockname(cn.sock, reinterpret_cast<sockaddr*>(&self), &slen) != 0 ||
        getpeername(cn.sock, reinterpret_cast<sockaddr*>(&peer), &plen) != 0)
        return cs::ProofVerdict::absent;
    static const std::unique_ptr<cs::ProofChecker> checker =
        cs::ProofChecker::kept_in(cs::proof_table_path("trnsv"));
    if (checker == nullptr) return cs::ProofVerdict::unrecorded;
    std::shared_ptr<cs::KeyFile> file;
    {
        std::lock_guard lock(gpeers.mutex);
        file = gpeers.key;
    }
    std::string why;
    std::optional<std::vector<uint8_t>> key;
    if (file != nullptr) key = file->key(&why);
    if (!key) {
        TRNSVLOG(1, "cluster key file(%s) %s: the request cannot be proven.",
                 file != nullptr ? file->path().c_str() : "", why.c_str());
        return cs::ProofVerdict::forged;
    }
    // The tag covers the request as it travelled: the header back in network order.
    trnsv_conv_byteorder(cn.preq.data(), TRANS_REQ_HEAD);
    const cs::ProofVerdict v =
        checker->check(*key, kTrnsvProofPlace, reinterpret_cast<sockaddr*>(&peer),
                       reinterpret_cast<sockaddr*>(&self), cn.preq);
    trnsv_conv_byteorder(cn.preq.data(), TRANS_REQ_HEAD);
    return v;
}

int trnsv_checkipaddr(const char* addr) {
    if (trnsv_xml_init() != 0) return TRNSV_BADCONF;
    if (trnsv_xml_loadconfig() != 0) {
        trnsv_xml_term();
        return TRNSV_BADCONF;
    }
    int ret = 0;
    int iprest = 0;
    if (int rc = trnsv_get_int("/root/vuvadi/security/clientlist/iprest", &iprest); rc != 0) {
        TRNSVLOG(2, "xmllib_get_value() failed. (ret=%#x key=%s)", rc,
                 "/root/vuvadi/security/clientlist/iprest");
    } else if (iprest == 0) {
        TRNSVLOG(2, "Vuvadi connect limitation is not setting.");
    } else {
        const char* key = "/root/vuvadi/security/clientlist/ip";
        int size = 0;
        int erc = xmllib_enum_value(key, nullptr, &size);
        if (erc == MOX_XMLERR_NOTEXIST_PATH) {
            TRNSVLOG(4, "Vuvadi connect limit is not set.");
        } else if (erc == MOX_XMLERR_NOTENOUGH_SIZE && size < MOXXML_ENUM_ENTRY_LEN) {
            TRNSVLOG(2, "Vuvadi conlimit IP is unregistered. (sz=%d)", size);
        } else if (erc != MOX_XMLERR_NOTENOUGH_SIZE && erc != 0) {
            TRNSVLOG(1, "xmllib_enum_value(%s) failed. (ret=%d)", key, erc);
            ret = TRNSV_SYSTEM;
        } else if (erc == 0) {
            TRNSVLOG(2, "Vuvadi conlimit IP is unregistered. (sz=%d)", size);
        } else {
            ret = cs::client_list_match_text(cs::parse_client_list(client_list()), addr) ? 0 : 17;
            if (ret != 0) TRNSVLOG(1, "ip(%s) has not been permitted.", addr);
        }
    }
    trnsv_xml_unloadconfig();
    trnsv_xml_term();
    return ret;
}
