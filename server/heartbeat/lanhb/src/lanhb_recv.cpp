// The receive thread: one UDP socket on the receive port for all resources; each datagram
// passes the gate of lanhb_packet.cpp, is matched to a resource by its priority and to a
// server by priority and source address, passes the keyed check when a cluster key is set,
// and then moves that server's status (hbdata). What the keyed check refuses from a
// configured server's address for its key or its clock is counted, reported at most once
// a minute per server and resource, and its time left in the node-manager segment, where
// the boot wait sees that the server is there though it is not heard. Without a key, the
// source port is the proof that root sent a datagram: one from a port any user binds is
// dropped, counted and reported once per server. With a key, a heartbeat from a port
// below 1024 whose key differs still shows that root runs on that server: an ONLINE peer
// is not timed out while they come, but nothing in them is taken.
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "cs_fd.h"
#include "cs_lowport.h"
#include "hbcore.h"
#include "lanhb.h"
#include "lanhb_packet.h"
#include "moxipc.h"
#include "shmnm.h"

namespace {

char RESULT_OK[] = "0";
char RESULT_SOCKET[] = "1";
char RESULT_BIND[] = "2";

constexpr char TYPE[] = "lanhb";

void recvthexit() {
    LHLOG(4, "hbrecv() exit");
}

// The receive socket: IPv6 taking IPv4 too when the system has IPv6, else IPv4.
int open_socket(const lanhb_conf& h, bool* v6, void** result) {
    char port[8];
    std::snprintf(port, sizeof port, "%u", h.hbrport);
    addrinfo hints{};
    hints.ai_family = AF_INET6;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* ai = nullptr;
    int rc = getaddrinfo(nullptr, port, &hints, &ai);
    *v6 = rc == 0 && ai != nullptr;
    if (ai) freeaddrinfo(ai);
    int fd = -1;
    if (!*v6) {
        LHLOG(1, "getaddrinfo(INET6) failed(ret:%d,errno:%d)", rc, errno);
    } else {
        fd = socket(AF_INET6, SOCK_DGRAM, 0);
        if (fd < 0) {
            LHLOG(1, "socket(INET6) failed(errno:%d)", errno);
            if (errno != EAFNOSUPPORT) {
                *result = RESULT_SOCKET;
                return -1;
            }
            LHLOG(1, "try socket(INET)");
            *v6 = false;
        }
    }
    if (!*v6) {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        if (fd < 0) {
            LHLOG(1, "socket(INET) failed(errno:%d)", errno);
            *result = RESULT_SOCKET;
            return -1;
        }
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(h.hbrport);
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            LHLOG(1, "bind(INET) failed(errno:%d)", errno);
            close(fd);
            *result = RESULT_BIND;
            return -1;
        }
        return fd;
    }
    int off = 0;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(h.hbrport);
    a.sin6_addr = in6addr_any;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        LHLOG(1, "bind(INET6) failed(errno:%d)", errno);
        close(fd);
        *result = RESULT_BIND;
        return -1;
    }
    return fd;
}

constexpr int64_t kNever = INT64_MIN;
constexpr int64_t kReportEvery_s = 60;

// Seconds of the boot clock, which neither a clock change nor a suspension sets back.
int64_t boot_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return ts.tv_sec;
}

// What the keyed check holds for one server on one resource.
struct PeerCheck {
    lanhb_sendclock clock;
    uint32_t key_refused = 0;  // since the last report of each kind
    uint32_t clock_refused = 0;
    int64_t key_report = kNever;
    int64_t clock_report = kNever;
    int64_t marked = kNever;  // last time written to the segment
    uint32_t port_refused = 0;
    int64_t port_report = kNever;
};

// What the receive thread holds of the servers: the checks per resource and server
// (resource-major, as the list) and whether a server's port drops were alerted.
struct RecvState {
    std::vector<PeerCheck> checks;
    std::vector<bool> port_alerted;  // per server
};

// Without a key a port any user binds proves nothing: the datagram is a local user's of
// that server (or anyone's who can send from its address).
void port_refused(const lanhb_list_rsc& r, const lanhb_list_node& n, PeerCheck& pc,
                  std::vector<bool>::reference alerted, int port) {
    const int64_t now = boot_seconds();
    ++pc.port_refused;
    if (pc.port_report == kNever || now - pc.port_report >= kReportEvery_s) {
        LHLOG(1,
              "datagrams from %s (%s) on %s come from port %d, which any user binds: dropped "
              "(%u dropped)",
              n.name, n.ip, r.name, port, pc.port_refused);
        pc.port_refused = 0;
        pc.port_report = now;
    }
    if (!alerted) {
        lanhb_port_refused_event(n.name, n.ip, r.name, port);
        alerted = true;
    }
}

// A heartbeat that fails only the key: the peer's root is there, with another key.
void still_alive(lanhb_list_node& n) {
    pthread_mutex_lock(&statmtx);
    if (n.stat == HB_SV_ONLINE) {
        n.lastrecv = lanhb_now();
        n.lastrecv_ns = hb::mono_ns();
    }
    pthread_mutex_unlock(&statmtx);
}

void refused(const lanhb_list_rsc& r, const lanhb_list_node& n, PeerCheck& pc, bool by_key,
             int32_t offset) {
    const int64_t now = boot_seconds();
    uint32_t& count = by_key ? pc.key_refused : pc.clock_refused;
    int64_t& last = by_key ? pc.key_report : pc.clock_report;
    ++count;
    if (last == kNever || now - last >= kReportEvery_s) {
        if (by_key) {
            LHLOG(1, "heartbeats from %s (%s) on %s fail the cluster key check (%u dropped)",
                  n.name, n.ip, r.name, count);
            lanhb_refused_event(n.name, n.ip, r.name);
        } else {
            // The same drop for datagrams recorded once and sent again later.
            LHLOG(1,
                  "heartbeats from %s (%s) on %s are %d s off this server's clock (%u dropped: "
                  "a clock set wrong, or recorded datagrams sent again)",
                  n.name, n.ip, r.name, offset, count);
            lanhb_refused_event(n.name, n.ip, r.name, offset);
        }
        count = 0;
        last = now;
    }
    // Once a second is enough for the boot wait, which looks back a heartbeat time-out.
    if (pc.marked == kNever || now - pc.marked >= 1) {
        if (int rc = shmnm_setrefusedhb(n.name, static_cast<int>(std::max<int64_t>(now, 1)));
            rc != 0)
            LHLOG(1, "shmnm_setrefusedhb(%s) failed(ret:%d)", n.name, rc);
        pc.marked = now;
    }
}

void take_datagram(lanhb_list* plist, const lanhb_conf& conf, std::span<const uint8_t> data,
                   const sockaddr_storage& src, bool v6, uint32_t start, uint32_t* maxproc,
                   RecvState& state) {
    lanhb_received p{};
    const size_t expect = lanhb_packet_len(plist->head.maxnode);
    switch (lanhb_packet_check(data, expect, &p)) {
        case LanhbGate::bad_size:
            LHLOG(8, "recv size(%d:%d) is invalid", static_cast<int>(expect),
                  static_cast<int>(data.size()));
            return;
        case LanhbGate::bad_magic:
            LHLOG(8, "magic err");
            return;
        case LanhbGate::ok:
            break;
    }
    int ri = 0;
    while (ri < plist->head.currsc && plist->rsc[ri].priority != p.rscpri) ++ri;
    if (ri == plist->head.currsc) {
        LHLOG(8, "recv:invalid rsc priority(%d)", p.rscpri);
        return;
    }
    lanhb_list_rsc& r = plist->rsc[ri];
    lanhb_list_node* nodes = plist->nodes(ri);
    lanhb_list_node* match = nullptr;
    for (int i = 0; i < plist->head.curnode; ++i) {
        if (nodes[i].priority != p.nodepri) continue;
        bool ok = false;
        if (v6 && src.ss_family == AF_INET6) {
            ok = lanhb_addr_match_v6(nodes[i].ip,
                                     reinterpret_cast<const sockaddr_in6&>(src).sin6_addr);
        } else if (src.ss_family == AF_INET) {
            bool family_error = false;
            ok = lanhb_addr_match_v4(
                nodes[i].ip, reinterpret_cast<const sockaddr_in&>(src).sin_addr, &family_error);
            if (family_error) LHLOG(8, "recv:invalid family");
        }
        if (ok) match = &nodes[i];
        break;
    }
    if (match == nullptr) {
        char text[INET6_ADDRSTRLEN] = {};
        if (src.ss_family == AF_INET6) {
            inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(src).sin6_addr, text,
                      sizeof text);
            LHLOG(8, "recv:unknown address(%s)", text);
        } else {
            const in_addr a = reinterpret_cast<const sockaddr_in&>(src).sin_addr;
            inet_ntop(AF_INET, &a, text, sizeof text);
            LHLOG(8, "recv:unknown address(%s:0x%x)", text, ntohl(a.s_addr));
        }
        return;
    }
    const size_t ni = static_cast<size_t>(match - nodes);
    PeerCheck& pc = state.checks[static_cast<size_t>(ri) * plist->head.curnode + ni];
    const sockaddr* from = reinterpret_cast<const sockaddr*>(&src);
    const bool root_port = cs::from_root_port(from);
    if (lanhb_cluster_key().empty() && !root_port) {
        LHLOG(8, "recv:port %u any user binds(rsc:%s,node:%s)", cs::source_port(from), r.name,
              match->name);
        port_refused(r, *match, pc, state.port_alerted[ni], cs::source_port(from));
        return;
    }
    const int32_t now = static_cast<int32_t>(time(nullptr));
    switch (lanhb_packet_authenticate(data.first(expect), lanhb_cluster_key(), now,
                                      lanhb_time_window(conf.hbto), &pc.clock)) {
        case LanhbAuth::bad_mac:
            LHLOG(8, "recv:mac err(rsc:%s,node:%s)", r.name, match->name);
            refused(r, *match, pc, true, 0);
            if (root_port && !p.down) still_alive(*match);
            return;
        case LanhbAuth::stale: {
            const int32_t offset = static_cast<int32_t>(static_cast<uint32_t>(p.sendtime) -
                                                        static_cast<uint32_t>(now));
            LHLOG(8, "recv:stale sendtime(%d, now:%d,rsc:%s,node:%s)", p.sendtime, now, r.name,
                  match->name);
            refused(r, *match, pc, false, offset);
            return;
        }
        case LanhbAuth::replayed:
            LHLOG(8, "recv:old sendtime(%d, last:%d,rsc:%s,node:%s)", p.sendtime, pc.clock.sendtime,
                  r.name, match->name);
            return;
        case LanhbAuth::down_unheard:
            LHLOG(8, "recv:down notice before a heartbeat(%d,rsc:%s,node:%s)", p.sendtime, r.name,
                  match->name);
            return;
        case LanhbAuth::ok:
            break;
    }
    hbdata(plist, &r, match, p.down, p.edition, p.version, p.sendtime, p.stat);
    threcvtime(r.name, match->name, match->ip, start, maxproc, conf.hbto);
}

}  // namespace

int hbdata(lanhb_list* plist, lanhb_list_rsc* prsc, lanhb_list_node* pnode, bool down,
           const char* edition, const char* version, int32_t sendtime, int32_t stat) {
    if (std::strncmp(version, plist->head.ver, 16) != 0) {
        LHLOG(8, "different version:%s and %s", plist->head.ver, version);
        LHLOG(8, "send node priority:%d", pnode->priority);
    }
    if (std::strncmp(edition, plist->head.edi, 16) != 0) {
        LHLOG(8, "different edition:%s and %s", plist->head.edi, edition);
        LHLOG(8, "send node priority:%d", pnode->priority);
    }
    LHLOG(16, "magic:%s,edi:%s,ver:%s", down ? LANHB_DOWN_MAGIC : LANHB_MAGIC, edition, version);
    LHLOG(16, "sendtime:%d", sendtime);
    LHLOG(16, "nodepri:%d,rscpri:%d", pnode->priority, prsc->priority);
    LHLOG(16, "stat:%d", stat);

    pthread_mutex_lock(&statmtx);
    const uint32_t prev = pnode->lastrecv;
    if (!down) {
        pnode->lastrecv = lanhb_now();
        pnode->lastrecv_ns = hb::mono_ns();
    }
    int cur = HB_SV_UNKNOWN;
    if (int rc = shmnm_getrscsvstat(TYPE, prsc->name, pnode->priority, &cur); rc != 0) {
        LHLOG(1, "shmnm_getrscsvstat(rsc:%s,nodeid:%d) failed(ret:%d)", prsc->name, pnode->priority,
              rc);
        cur = HB_SV_UNKNOWN;
    }
    bool changed = false;
    if (!down) {
        if (cur == HB_SV_ONLINE) {
            delaywarn(prsc->name, pnode->name, prev, pnode->lastrecv, lanhb_settings()->hbto,
                      HB_EVT_INTERVAL);
        } else {
            if (int rc = shmnm_setrscsvstat(TYPE, prsc->name, pnode->priority, HB_SV_ONLINE);
                rc != 0)
                LHLOG(1, "shmnm_setrscsvstat(rsc:%s,nodeid:%d) failed(ret:%d)", prsc->name,
                      pnode->priority, rc);
            pnode->stat = HB_SV_ONLINE;
            LHLOG(1, "rsc(%s)/node(%s(%d)) -> ONLINE", prsc->name, pnode->name, pnode->priority);
            changed = true;
        }
    } else if (cur == HB_SV_OFFLINE) {
        LHLOG(8, "DOWNPACKET recv(%s,%s(%d))", prsc->name, pnode->name, pnode->priority);
    } else {
        LHLOG(1, "DOWNPACKET recv(%s,%s(%d))", prsc->name, pnode->name, pnode->priority);
        if (int rc = shmnm_setrscsvstat(TYPE, prsc->name, pnode->priority, HB_SV_OFFLINE); rc != 0)
            LHLOG(1, "shmnm_setrscsvstat(rsc:%s,nodeid:%d) failed(ret:%d)", prsc->name,
                  pnode->priority, rc);
        pnode->stat = HB_SV_OFFLINE;
        LHLOG(1, "rsc(%s)/node(%s(%d)) -> OFFLINE", prsc->name, pnode->name, pnode->priority);
        changed = true;
    }
    if (changed) {
        setrscstat(plist, prsc);
        if (int rc = sem_set_statchange(); rc != 0)
            LHLOG(1, "sem_set_statchange() failed(ret:%d)", rc);
    }
    pthread_mutex_unlock(&statmtx);
    return 0;
}

void* hbrecv(void* arg) {
    auto* plist = static_cast<lanhb_list*>(arg);
    const lanhb_list_head& h = plist->head;
    const std::shared_ptr<const lanhb_conf> settings = lanhb_settings();
    const lanhb_conf& conf = *settings;
    void* result = RESULT_OK;
    const cs::ScopeExit exit_line([] { recvthexit(); });
    uint32_t maxloop = static_cast<uint32_t>(static_cast<int64_t>(conf.hbint) * tckconf / 1000);
    uint32_t maxproc = 0;
    LHLOG(8, "rmaxclock:%d(hbint:%d,tckconf:%d)", static_cast<int>(maxloop), conf.hbint, tckconf);
    bool v6 = false;
    const int fd = open_socket(conf, &v6, &result);
    if (fd >= 0) {
        const size_t len = lanhb_packet_len(h.maxnode);
        LHLOG(8, "HB packet size:%d", static_cast<int>(len));
        std::vector<uint8_t> buf(len);
        RecvState state{std::vector<PeerCheck>(static_cast<size_t>(h.currsc) * h.curnode),
                        std::vector<bool>(static_cast<size_t>(h.curnode), false)};
        hb::sleep_ms(100);
        pthread_mutex_lock(&rmutex);
        pthread_cond_signal(&rcond);
        pthread_mutex_unlock(&rmutex);
        const int wake = lanhb_stop.fd();
        for (;;) {
            const uint32_t start = lanhb_now();
            if (lanhb_stop.requested()) break;
            if (bsigrecv) break;
            fd_set rd;
            FD_ZERO(&rd);
            FD_SET(fd, &rd);
            if (wake >= 0) FD_SET(wake, &rd);
            timeval tv{conf.hbint / 1000, (conf.hbint % 1000) * 1000};
            const int n = select(std::max(fd, wake) + 1, &rd, nullptr, nullptr, &tv);
            const int err = errno;
            if (lanhb_stop.requested()) break;
            if (n < 0) {
                LHLOG(1, "select() failed(errno:%d)", err);
                if (!conf.bwatchth) hbcheck(plist);
                if (lanhb_stop.sleep_ms(conf.hbint)) break;
            } else {
                if (n > 0 && FD_ISSET(fd, &rd)) {
                    const uint32_t rstart = lanhb_now();
                    sockaddr_storage src{};
                    socklen_t slen = sizeof src;
                    const ssize_t got = recvfrom(fd, buf.data(), buf.size(), 0,
                                                 reinterpret_cast<sockaddr*>(&src), &slen);
                    if (got <= 0)
                        LHLOG(8, "recvfrom() failed(ret:%d,errno:%d)", static_cast<int>(got),
                              errno);
                    else
                        take_datagram(plist, conf, std::span(buf.data(), static_cast<size_t>(got)),
                                      src, v6, rstart, &maxproc, state);
                }
                if (!conf.bwatchth) hbcheck(plist);
            }
            thrlooptime(start, &maxloop);
        }
        // A stop request ends the thread where a cancellation would have: without the line.
        if (lanhb_stop.requested())
            result = PTHREAD_CANCELED;
        else
            LHLOG(1, "SIGUSR1 already received");
        close(fd);
    }
    return result;
}
