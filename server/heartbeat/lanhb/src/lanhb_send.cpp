// The send thread (a heartbeat to every server's address on every resource once per
// interval) and the down-packet thread (the "hbdown" cycles at a cluster stop). Every
// datagram leaves from this server's address on the resource and from a port below 1024,
// which only root binds: without a key the peers take nothing else, and with one a peer
// whose key differs still sees that this server's root is alive.
#include <netdb.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <vector>

#include "cs_fd.h"
#include "cs_lowport.h"
#include "hbcore.h"
#include "lanhb.h"
#include "lanhb_packet.h"
#include "shmnm.h"

namespace {

// One packet buffer serves a whole thread and is filled in layers: the fixed header once at thread
// start, the server statuses once per cycle, the resource fields once per resource, and the time
// and signature for each datagram. Both threads share send_cycle, which resolves this server's
// address on a resource and hands each usable server record to send_one. The heartbeat thread
// first waits for bhbsend and then repeats the cycle until a stop or SIGUSR1, while the
// down-packet thread runs it a fixed number of times. A failure towards one server is logged and
// the cycle goes on with the next.
char RESULT_OK[] = "0";

// What every send of one thread uses: the settings copy it took and its ports as texts.
struct Ports {
    // Holding the pointer keeps these settings alive and the same for the life of the thread, even
    // if lanhb_settings() later returns others.
    std::shared_ptr<const lanhb_conf> conf;
    char src[8];
    char dst[8];
    // Each datagram from a free port below 1024 (lanhb_reserved_source).
    bool reserved;
};

Ports port_texts() {
    Ports p{lanhb_settings(), {}, {}, false};
    // Decided once per thread; when true, the src text goes unused and the port is chosen at bind
    // time.
    p.reserved = lanhb_reserved_source(p.conf->hbsport);
    std::snprintf(p.src, sizeof p.src, "%u", p.conf->hbsport);
    std::snprintf(p.dst, sizeof p.dst, "%u", p.conf->hbrport);
    return p;
}

// Entry i: the i-th server's priority and its status as the node manager holds it.
void fill_status_array(lanhb_list* plist, std::span<uint8_t> buf) {
    // The server names are read from the first resource's records, so there must be one.
    if (plist->head.currsc < 1) return;
    const lanhb_list_node* nodes = plist->nodes(0);
    // The packet is sized for maxnode entries, so a larger curnode must not write past its end.
    const int n = std::min(plist->head.curnode, plist->head.maxnode);
    for (int i = 0; i < n; ++i) {
        int pri = -1, stat = HB_SV_UNKNOWN;
        if (int rc = shmnm_getnodepri(nodes[i].name, &pri); rc != 0) {
            LHLOG(1, "shmnm_getnodepri() failed(ret:%d)", rc);
            // A failed lookup still writes its entry, as -1 and unknown, since the reused buffer
            // would otherwise repeat the status of the cycle before.
            pri = -1;
        } else if (int rc2 = shmnm_getnodestat(nodes[i].name, &stat); rc2 != 0) {
            LHLOG(1, "shmnm_getnodestat() failed(ret:%d)", rc2);
            stat = HB_SV_UNKNOWN;
        }
        lanhb_packet_set_entry(buf, i, pri, stat);
    }
}

// Frees the lookup result on every return path. Do not copy it: both copies would free the same
// list.
struct AddrInfo {
    addrinfo* ai = nullptr;
    ~AddrInfo() {
        if (ai) freeaddrinfo(ai);
    }
};

// Opens, binds and closes a socket of its own for each datagram. The buffer must already hold the
// header, statuses and resource fields; only the time and signature are set here. A null local
// skips the bind, and the system picks the source address.
void send_one(lanhb_list_rsc& r, lanhb_list_node& n, const addrinfo* local, const Ports& ports,
              std::span<uint8_t> buf, bool trace) {
    // Taken before the lookup, so the time given to thsendtime covers name resolution, bind and
    // send together.
    n.sclock = lanhb_now();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    AddrInfo dst;
    int rc = getaddrinfo(n.ip, ports.dst, &hints, &dst.ai);
    if (rc != 0 || dst.ai == nullptr) {
        LHLOG(1, "rsc:%s,node:%s getaddrinfo(%s) failed(ret:%d,errno:%d)", r.name, n.name, n.ip, rc,
              errno);
        return;
    }
    int fd = socket(dst.ai->ai_family, dst.ai->ai_socktype, dst.ai->ai_protocol);
    if (fd < 0) {
        LHLOG(1, "rsc:%s,node:%s socket(family:%d) failed(errno:%d)", r.name, n.name,
              dst.ai->ai_family, errno);
        return;
    }
    if (local != nullptr && ports.reserved) {
        // An address of one family cannot be bound to a socket of the other, so the families are
        // compared first. A failed bind is only logged and the datagram is still sent.
        if (local->ai_family != dst.ai->ai_family ||
            !cs::bind_reserved_udp(fd, local->ai_family, local->ai_addr))
            LHLOG(1, "bind(send,rsc:%s(ip:%s),port below 1024) failed(errno:%d)", r.name, r.myip,
                  errno);
    } else if (local != nullptr && bind(fd, local->ai_addr, local->ai_addrlen) != 0) {
        LHLOG(1, "bind(send,rsc:%s(ip:%s)) failed(errno:%d)", r.name, r.myip, errno);
    }
    // With a non-blocking socket a full send buffer makes sendto fail at once instead of holding
    // up the heartbeats to the remaining servers.
    if (ports.conf->bsocknbio && dst.ai->ai_socktype == SOCK_DGRAM) {
        int on = 1;
        if (ioctl(fd, FIONBIO, &on) != 0)
            LHLOG(1, "ioctl(FIONBIO,rsc:%s(ip:%s)) failed(errno:%d)", r.name, r.myip, errno);
    }
    // Stamped after the lookup, because the receiver compares this time with its own clock: a
    // lookup of 5 s would otherwise make the datagram look 5 s old. The signature comes last, once
    // no field changes any more.
    lanhb_packet_set_time(buf, static_cast<int32_t>(time(nullptr)));
    lanhb_packet_sign(buf, lanhb_cluster_key());
    if (trace) LHLOG(16, "sendto(rsc:%s,node:%s(IP=%s))", r.name, n.name, n.ip);
    if (sendto(fd, buf.data(), buf.size(), 0, dst.ai->ai_addr, dst.ai->ai_addrlen) < 0)
        LHLOG(1, "rsc:%s,node:%s sendto(IP=%s) failed(errno:%d)", r.name, n.name, n.ip, errno);
    close(fd);
    thsendtime(r.name, n.name, n.ip, n.sclock, &n.maxclock, ports.conf->hbto);
}

// One cycle over every resource and every server record.
void send_cycle(lanhb_list* plist, const Ports& ports, std::span<uint8_t> buf, bool trace) {
    fill_status_array(plist, buf);
    for (int ri = 0; ri < plist->head.currsc; ++ri) {
        lanhb_list_rsc& r = plist->rsc[ri];
        // Replaces the previous resource's fields in the shared buffer, so it must come before the
        // sends below.
        lanhb_packet_set_rsc(buf, r.priority, r.stat);
        if (r.myip[0] == '\0') {
            LHLOG(16, "myip=NULL:not send");
            continue;
        }
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_DGRAM;
        AddrInfo local;
        // Looked up once per resource for all its servers. With a reserved source no port is given
        // here, as bind_reserved_udp finds one for each socket.
        int rc = getaddrinfo(r.myip, !ports.reserved ? ports.src : nullptr, &hints, &local.ai);
        if (rc != 0) {
            LHLOG(1, "rsc:%s,node:%s getaddrinfo(%s) failed(ret:%d,errno:%d)", r.name, r.myname,
                  r.myip, rc, errno);
            // The pointer is not defined after a failed lookup; null keeps the destructor from
            // freeing it and makes send_one skip the bind.
            local.ai = nullptr;
        }
        lanhb_list_node* nodes = plist->nodes(ri);
        // Servers that are OFFLINE are still sent to, so they can see this one when they return.
        // This server's own record gets no special treatment either.
        for (int i = 0; i < plist->head.curnode; ++i) {
            lanhb_list_node& n = nodes[i];
            if (n.stat == HB_SV_UNUSED)
                LHLOG(8, "unused resource(rsc:%s,node:%s)", r.name, n.name);
            else if (n.ip[0] == '\0')
                LHLOG(8, "IP address is empty(rsc:%s,node:%s)", r.name, n.name);
            else
                send_one(r, n, local.ai, ports, buf, trace);
        }
    }
}

void sendthexit() {
    LHLOG(4, "hbsend() exit");
}

}  // namespace

void* hbsend(void* arg) {
    auto* plist = static_cast<lanhb_list*>(arg);
    const cs::ScopeExit exit_line([] { sendthexit(); });
    const Ports ports = port_texts();
    const size_t len = lanhb_packet_len(plist->head.maxnode);
    LHLOG(8, "HB packet size:%d", static_cast<int>(len));
    std::vector<uint8_t> buf(len);
    lanhb_packet_init(buf, false, plist->head.edi, plist->head.ver, plist->head.mypri,
                      plist->head.maxnode);
    // Looks at the flags once a second until sending is allowed. SIGUSR1 leaves this loop too, and
    // the next one then ends before its first cycle.
    for (;;) {
        if (bhbsend) {
            LHLOG(1, "START: hbsend");
            break;
        }
        if (bsigrecv) {
            LHLOG(1, "SIGUSR1 already received");
            break;
        }
        if (lanhb_stop.requested() || lanhb_stop.sleep_ms(1000)) return PTHREAD_CANCELED;
    }
    uint32_t maxloop = 0;
    while (!bsigrecv) {
        const uint32_t start = lanhb_now();
        send_cycle(plist, ports, buf, true);
        if (lanhb_stop.requested()) return PTHREAD_CANCELED;
        if (bsigrecv) break;
        // The pause follows the work, so the real period is the interval plus the cycle: 3000 ms
        // and a cycle of 200 ms give 3200 ms.
        if (lanhb_stop.sleep_ms(ports.conf->hbint)) return PTHREAD_CANCELED;
        thslooptime(start, &maxloop);
    }
    LHLOG(1, "SIGUSR1 already received");
    return RESULT_OK;
}

// Does not look at lanhb_stop or bsigrecv, so neither cuts the notices short. A peer that accepts
// one sets this server OFFLINE at once instead of waiting for the time-out.
void* dpsend(void* arg) {
    auto* plist = static_cast<lanhb_list*>(arg);
    const Ports ports = port_texts();
    const size_t len = lanhb_packet_len(plist->head.maxnode);
    LHLOG(8, "HB packet size:%d", static_cast<int>(len));
    std::vector<uint8_t> buf(len);
    lanhb_packet_init(buf, true, plist->head.edi, plist->head.ver, plist->head.mypri,
                      plist->head.maxnode);
    uint32_t maxloop = 0;
    for (int i = 0; i < ports.conf->dpretry; ++i) {
        LHLOG(8, "dpsend loop:%d", i);
        const uint32_t start = lanhb_now();
        send_cycle(plist, ports, buf, false);
        // Also waits after the last cycle: 3 cycles with 500 ms take at least 1500 ms.
        if (ports.conf->dpint != 0) hb::sleep_ms(ports.conf->dpint);
        thslooptime(start, &maxloop);
    }
    return RESULT_OK;
}
