// Connecting to a server's mirror agent: the server's interconnects that may carry this
// traffic, in priority order, each address tried once; a candidate is used only after the
// cluster's ping command finds it reachable (all pinged at once), and the socket is bound to this
// server's own address on the same interconnect, so the agent's client filter sees the address it
// expects.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cs_child.h"
#include "cs_fd.h"
#include "cs_proof.h"
#include "ic_internal.h"

#include "cs_text.h"
namespace {

// The record of the last connection made while the node-manager segment was present.
std::mutex handle_mutex;
MOXAC_SOCKETS* handle = nullptr;
int next_index = 0;

struct AddrInfoFree {
    void operator()(addrinfo* a) const { freeaddrinfo(a); }
};
using AddrInfo = std::unique_ptr<addrinfo, AddrInfoFree>;

struct SocketsFree {
    void operator()(MOXAC_SOCKETS* s) const { std::free(s); }
};
using SocketsPtr = std::unique_ptr<MOXAC_SOCKETS, SocketsFree>;

struct Candidate {
    int svid;
    int devno;
    int devid;
    std::string dev;
};

std::string bare_address(const MOXAC_DEV& d) {
    char text[ACL_ADDR_LEN];
    make_devinfo(d.type, d.dev, text);
    return text;
}

// Addresses of the configuration are numeric: a name lookup could hang a daemon on DNS.
AddrInfo resolve(const std::string& host, const char* service, int family) {
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(host.c_str(), service, &hints, &res);
    if (rc != 0 || res == nullptr) {
        ACL_TR(1, "    getaddrinfo(%s %s) failed(%d).", host.c_str(), service, rc);
        return nullptr;
    }
    return AddrInfo(res);
}

// The ping command started for one target; its exit status says whether it answered.
std::optional<cs::Child> start_ping(const IcCallSettings& s, const std::string& target) {
    cs::UniqueFd devnull(open("/dev/null", O_RDWR | O_CLOEXEC));
    cs::ChildSpec spec;
    spec.path = s.install_path + "/bin/moxping";
    spec.argv = {"moxping", "-c", std::to_string(s.ping_tout), target};
    spec.stdio[0] = spec.stdio[1] = spec.stdio[2] = devnull.get();
    spec.own_process_group = true;
    int err = 0;
    auto child = cs::Child::start(spec, &err);
    if (!child) ACL_TR(1, "    %s command executed error, errno = %d", spec.path.c_str(), err);
    return child;
}

// 0 when the ended ping found its target reachable.
int ping_outcome(const cs::ChildResult& r) {
    if (r.ok()) return 0;
    if (r.end == cs::ChildEnd::exited && r.value == 1)
        ACL_TR(1, "    moxping command executed error, exitcode = %d (TIMEOUT)", r.value);
    else
        ACL_TR(1, "    moxping command executed error, end = %d value = %d",
               static_cast<int>(r.end), r.value);
    return IC_API_ERR_NOTCONN;
}

void set_keepalive(int fd, const IcKeepalive& k) {
    const int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on)) != 0 ||
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &k.idle, sizeof(k.idle)) != 0 ||
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &k.interval, sizeof(k.interval)) != 0 ||
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &k.retry, sizeof(k.retry)) != 0)
        ACL_TR(2, "    setsockopt(keepalive) failed(%d). ignore.", errno);
}

// This server's address on the interconnect of the candidate's device id.
int own_address(const MOXAC_INFO& info, int devid, std::string* out) {
    int me = 0;
    if (check_hostname(info.myname, &me) != 0) return IC_API_ERR_NOTFOUND;
    const MOXAC_HOST& h = info.phosts[me];
    for (int i = 0; i < h.devnum; ++i) {
        if (h.pdevs[i].devid == devid && h.pdevs[i].dev[0] != '\0') {
            *out = bare_address(h.pdevs[i]);
            return 0;
        }
    }
    ACL_TR(1, "    devid:%d is not on localhost!.", devid);
    return IC_API_ERR_NOTFOUND;
}

int connect_one(const IcCallSettings& s, const Candidate& c, bool listed, MOXAC_SOCKETS* rec) {
    const MOXAC_INFO& info = *s.info;
    AddrInfo target = resolve(c.dev, info.szdst, AF_UNSPEC);
    if (!target) return IC_API_ERR_SOCK;
    std::string source;
    if (int rc = own_address(info, c.devid, &source); rc != 0) return rc;
    AddrInfo local = resolve(source, "0", target->ai_family);
    // Root connects from a port below 1024 at its own address: between servers of a cluster
    // without a key, the proof that root sent the request. A port whose connection to this
    // peer is still in time-wait fails the connect at once: another one is tried.
    for (int attempt = 0;; ++attempt) {
        cs::UniqueFd fd(socket(target->ai_family, SOCK_STREAM | SOCK_CLOEXEC, target->ai_protocol));
        if (!fd) {
            ACL_TR(1, "    socket failed(%d).", errno);
            return IC_API_ERR_SOCK;
        }
        const bool reserved =
            local && geteuid() == 0 && attempt < 16 && cs::process_cluster_key().empty() &&
            cs::bind_reserved_port(fd.get(), target->ai_family, local->ai_addr).has_value();
        if (!reserved && (!local || bind(fd.get(), local->ai_addr, local->ai_addrlen) != 0)) {
            ACL_TR(1, "    bind(%s) failed(%d).", source.c_str(), errno);
            return IC_API_ERR_SOCK;
        }
        rec->sock = fd.get();
        rec->svid = c.svid;
        rec->devno = c.devno;
        cs::copy_field(rec->addr, c.dev);
        if (listed) listin_sockets(rec);
        int rc = connect(fd.get(), target->ai_addr, target->ai_addrlen);
        int err = errno;
        if (listed) listout_sockets(rec);
        if (rc != 0 && reserved && err == EADDRNOTAVAIL) continue;
        if (rc != 0) {
            ACL_TR(1, "    conn(%d %s) failed(%d)", fd.get(), c.dev.c_str(), err);
            rec->sock = -1;
            return IC_API_ERR_NOTCONN;
        }
        set_keepalive(fd.get(), s.keepalive);
        ACL_TR(4, "    conn(%s,%d) success", c.dev.c_str(), fd.get());
        rec->sock = fd.release();
        return 0;
    }
}

std::vector<Candidate> candidates(const MOXAC_INFO& info, int svid) {
    std::vector<Candidate> out;
    const MOXAC_HOST& h = info.phosts[svid];
    for (int i = 0; i < h.devnum; ++i) {
        const MOXAC_DEV& d = h.pdevs[i];
        if (d.useapi == 0) {
            ACL_TR(16, "  %s : can't use api.", d.name);
            continue;
        }
        if (d.dev[0] == '\0') continue;
        out.push_back({svid, i, d.devid, bare_address(d)});
    }
    return out;
}

}  // namespace

int ic_connect_server(const IcCallSettings& s, const char* server, bool listed,
                      MOXAC_SOCKETS** out) {
    *out = nullptr;
    int svid = 0;
    if (check_hostname(server, &svid) != 0) return IC_API_ERR_NOTFOUND;
    const std::vector<Candidate> cands = candidates(*s.info, svid);
    if (cands.empty()) return s.nm_present ? IC_API_ERR_DOWN : IC_API_ERR_NOTFOUND;
    std::vector<Candidate> unique;
    for (const Candidate& c : cands) {
        bool seen = false;
        for (const Candidate& t : unique) seen = seen || t.dev == c.dev;
        if (!seen) unique.push_back(c);
    }
    // Every candidate is pinged at once: one after the other, a cut interconnect of a high
    // priority would cost its whole ping time-out before the next is tried, in every call,
    // and a status command makes several. A reachable candidate is taken in priority
    // order once the ones before it failed, or after a short grace in which a reachable
    // one of higher priority would have answered too.
    enum class Ping { pending, reachable, failed };
    std::vector<std::optional<cs::Child>> pings;
    std::vector<Ping> state;
    for (const Candidate& c : unique) {
        pings.push_back(start_ping(s, c.dev));
        state.push_back(pings.back() ? Ping::pending : Ping::failed);
    }
    using Clock = std::chrono::steady_clock;
    // The command bounds itself; the margin only guards against one that hangs.
    const auto limit = Clock::now() + std::chrono::seconds(s.ping_tout) + std::chrono::seconds(10);
    constexpr auto grace = std::chrono::milliseconds(100);
    std::optional<Clock::time_point> first_reachable;
    for (;;) {
        bool pending = false;
        for (size_t i = 0; i < unique.size(); ++i) {
            if (state[i] != Ping::pending) continue;
            if (const auto r = pings[i]->poll()) {
                state[i] = ping_outcome(*r) == 0 ? Ping::reachable : Ping::failed;
                if (state[i] == Ping::reachable && !first_reachable) first_reachable = Clock::now();
            } else {
                pending = true;
            }
        }
        const bool graced = first_reachable && Clock::now() - *first_reachable >= grace;
        for (size_t i = 0; i < unique.size(); ++i) {
            if (state[i] == Ping::pending && !graced) break;
            if (state[i] != Ping::reachable) continue;
            SocketsPtr rec(static_cast<MOXAC_SOCKETS*>(std::calloc(1, sizeof(MOXAC_SOCKETS))));
            if (!rec) return IC_API_ERR_ALLOC;
            {
                std::lock_guard<std::mutex> lk(handle_mutex);
                rec->index = ++next_index;
            }
            rec->sock = -1;
            if (connect_one(s, unique[i], listed, rec.get()) == 0) {
                *out = rec.release();
                return 0;
            }
            state[i] = Ping::failed;
        }
        const bool any_reachable =
            std::find(state.begin(), state.end(), Ping::reachable) != state.end();
        if ((!pending && !any_reachable) || Clock::now() >= limit) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ACL_TR(1, "all can't conn");
    return IC_API_ERR_NOTCONN;
}

extern "C" {

int ic_api_connect(const char* server, int* sock) {
    if (sock == nullptr) return IC_API_ERR_PARAM;
    *sock = -1;
    const IcCallSettings s = ic_call_settings();
    if (ic_usecount() == 0 || !s.info) {
        ACL_TR(1, "not initialized.");
        return IC_API_ERR_NOTINIT;
    }
    if (server == nullptr || server[0] == '\0') return IC_API_ERR_PARAM;
    if (s.nm_present) read_icstat();
    MOXAC_SOCKETS* rec = nullptr;
    if (int rc = ic_connect_server(s, server, s.nm_present, &rec); rc != 0) return rc;
    *sock = rec->sock;
    if (s.nm_present) {
        std::lock_guard<std::mutex> lk(handle_mutex);
        std::free(handle);  // its socket was the caller's to close
        handle = rec;
    } else {
        std::free(rec);
    }
    return 0;
}

int ic_api_close(int sock) {
    MOXAC_SOCKETS* kept = nullptr;
    {
        std::lock_guard<std::mutex> lk(handle_mutex);
        if (handle != nullptr && handle->sock == sock) {
            kept = handle;
            handle = nullptr;
        }
    }
    if (kept != nullptr) {
        if (kept->fshutdown == 0) aclrpc_shutdown_sock(kept->sock);
        aclrpc_close_sock(kept->sock);
        std::free(kept);
        return 0;
    }
    aclrpc_shutdown_sock(sock);
    aclrpc_close_sock(sock);
    return 0;
}

}  // extern "C"
