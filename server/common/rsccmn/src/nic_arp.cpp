// Gratuitous ARP: replies that announce a floating IPv4 address with the MAC address of
// the interface under it; and the probe that asks whether another host answers for the
// address. Both on a datagram packet socket, so that the kernel builds the link-layer
// header.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>

#include "cs_fd.h"
#include "cs_text.h"
#include "nicCommon.h"
#include "tracersc.h"

namespace {
struct IfaddrsFree {
    void operator()(ifaddrs* p) const { freeifaddrs(p); }
};

void put16(unsigned char* p, unsigned v) {
    p[0] = static_cast<unsigned char>(v >> 8);
    p[1] = static_cast<unsigned char>(v);
}

unsigned get16(const uint8_t* p) {
    return static_cast<unsigned>(p[0] << 8 | p[1]);
}

// The packet entry (one with a link address) of the interface `base`; named tells
// whether the interface exists at all.
const ifaddrs* link_of(const ifaddrs* all, const std::string& base, bool& named) {
    named = false;
    for (const ifaddrs* a = all; a != nullptr; a = a->ifa_next) {
        if (base != a->ifa_name) continue;
        named = true;
        if (a->ifa_addr != nullptr && a->ifa_addr->sa_family == AF_PACKET &&
            reinterpret_cast<const sockaddr_ll*>(a->ifa_addr)->sll_halen != 0)
            return a;
    }
    return nullptr;
}

// Where an ARP frame to every host of the link goes.
sockaddr_ll broadcast_of(const ifaddrs* found) {
    const auto* ll = reinterpret_cast<const sockaddr_ll*>(found->ifa_addr);
    sockaddr_ll dst{};
    if (found->ifa_broadaddr != nullptr)
        std::memcpy(&dst, found->ifa_broadaddr, sizeof dst);
    else
        std::memcpy(&dst, ll, sizeof dst);
    dst.sll_family = AF_PACKET;
    dst.sll_protocol = htons(ETH_P_ARP);
    dst.sll_ifindex = ll->sll_ifindex;
    return dst;
}

void mac_text(const unsigned char* mac, int len, char* out, size_t size) {
    char* m = out;
    *m = '\0';
    for (int i = 0; i < len; ++i)
        m += std::snprintf(m, size - static_cast<size_t>(m - out), i == 0 ? "%02X" : ":%02X",
                           mac[i]);
}
}  // namespace

bool arp_shows_holder(std::span<const uint8_t> frame, const uint8_t (&addr)[4],
                      std::span<const uint8_t> own, char (&holder)[64]) {
    if (frame.size() < 8) return false;
    const size_t hlen = frame[4];
    const unsigned op = get16(frame.data() + 6);
    if (get16(frame.data() + 2) != 0x0800 || frame[5] != 4 || (op != 1 && op != 2)) return false;
    if (hlen == 0 || hlen > 20 || frame.size() < 8 + 2 * (hlen + 4)) return false;
    const uint8_t* sha = frame.data() + 8;
    if (std::memcmp(sha + hlen, addr, 4) != 0) return false;
    if (hlen == own.size() && std::memcmp(sha, own.data(), hlen) == 0) return false;
    mac_text(sha, static_cast<int>(hlen), holder, sizeof holder);
    return true;
}

int make_arp(unsigned char* buf, const uint8_t (&addr)[4], unsigned short hwtype,
             const unsigned char* hwaddr, int hlen) {
    std::memset(buf, 0, 256);
    put16(buf, hwtype);
    put16(buf + 2, 0x0800);
    buf[4] = static_cast<unsigned char>(hlen);
    buf[5] = 4;
    put16(buf + 6, 2);
    unsigned char* p = buf + 8;
    std::memcpy(p, hwaddr, static_cast<size_t>(hlen));
    std::memcpy(p + hlen, addr, 4);
    std::memcpy(p + hlen + 4, hwaddr, static_cast<size_t>(hlen));
    std::memcpy(p + 2 * hlen + 4, addr, 4);
    return 8 + 2 * (hlen + 4);
}

int fip_send_arp(vdevinfo& v, int count, char* shmbuf, int shmsize) {
    auto text = [&](const char* what, int status) {
        if (shmbuf == nullptr) return;
        if (status != 0)
            std::snprintf(shmbuf, static_cast<size_t>(shmsize), "%s (status=%d)", what, status);
        else
            cs::copy_field(shmbuf, static_cast<size_t>(shmsize), what);
    };
    ifaddrs* raw = nullptr;
    if (getifaddrs(&raw) != 0) {
        TR(1, "getifaddrs(%d) failed. (errno=%d)", -1, errno);
        text("Internal error.", 34);
        return 34;
    }
    std::unique_ptr<ifaddrs, IfaddrsFree> all(raw);
    const std::string base(v.ifname, strcspn(v.ifname, ":"));
    bool named = false;
    const ifaddrs* found = link_of(raw, base, named);
    if (!named) {
        TR(1, "send_arp: No such device [%s], ifnamebase [%s]", v.ifname, base.c_str());
        text("Fip interface was not found.", 0);
        return 17;
    }
    if (found == nullptr) {
        TR(1, "send_arp: No MAC Address [%s]", v.ifname);
        return 17;
    }
    const auto* ll = reinterpret_cast<const sockaddr_ll*>(found->ifa_addr);
    const int hlen = std::min<int>(ll->sll_halen, 8);
    std::memset(v.macaddr, 0, sizeof v.macaddr);
    std::memcpy(v.macaddr, ll->sll_addr, static_cast<size_t>(hlen));
    mac_text(ll->sll_addr, hlen, v.smac, sizeof v.smac);
    unsigned char pkt[256];
    const int pktsz = make_arp(pkt, v.nipel.addr, ll->sll_hatype, ll->sll_addr, hlen);
    const sockaddr_ll dst = broadcast_of(found);
    const int dstsz = hlen < 9 ? 20 : hlen + 12;
    TR(8, "make_arp()  completes...pktsz = %d, dstsz = %d", pktsz, dstsz);
    cs::UniqueFd sock(socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!sock) {
        TR(1, "socket() failed. (sock=%d)", -1);
        text("Internal error.", 19);
        return 19;
    }
    for (int i = 0; i < count; ++i) {
        const ssize_t sent = sendto(sock.get(), pkt, static_cast<size_t>(pktsz), 0,
                                    reinterpret_cast<const sockaddr*>(&dst), sizeof dst);
        if (sent < 0)
            TR(1, "sendto(%d) failed. (errno=%d)", sock.get(), errno);
        else if (sent != pktsz)
            TR(1, "send_arp: Sent [%d]byte. expected to send [%d]byte.\n", static_cast<int>(sent),
               pktsz);
        if (sent != pktsz) {
            text("Internal error.", 21);
            return 21;
        }
    }
    return 0;
}

int nic_arp_probe(const vdevinfo& v, int probes, int interval_ms, char (&holder)[64]) {
    holder[0] = '\0';
    ifaddrs* raw = nullptr;
    if (getifaddrs(&raw) != 0) {
        TR(1, "getifaddrs(%d) failed. (errno=%d)", -1, errno);
        return 34;
    }
    std::unique_ptr<ifaddrs, IfaddrsFree> all(raw);
    const std::string base(v.ifname, strcspn(v.ifname, ":"));
    bool named = false;
    const ifaddrs* found = link_of(raw, base, named);
    if (found == nullptr) {
        TR(1, "arp probe: No MAC Address [%s]", v.ifname);
        return 17;
    }
    const auto* ll = reinterpret_cast<const sockaddr_ll*>(found->ifa_addr);
    const int hlen = std::min<int>(ll->sll_halen, 8);
    const std::span<const uint8_t> own(ll->sll_addr, static_cast<size_t>(hlen));
    cs::UniqueFd sock(socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_ARP)));
    if (!sock) {
        TR(1, "socket() failed. (errno=%d)", errno);
        return 19;
    }
    // Bound before the first probe is sent, so that no answer comes before the socket
    // hears the link.
    sockaddr_ll here{};
    here.sll_family = AF_PACKET;
    here.sll_protocol = htons(ETH_P_ARP);
    here.sll_ifindex = ll->sll_ifindex;
    if (bind(sock.get(), reinterpret_cast<const sockaddr*>(&here), sizeof here) != 0) {
        TR(1, "bind(%s) failed. (errno=%d)", base.c_str(), errno);
        return 19;
    }
    // A request from 0.0.0.0 for the address: a host that holds it answers.
    unsigned char pkt[256];
    const uint8_t none[4] = {};
    const int pktsz = make_arp(pkt, none, ll->sll_hatype, ll->sll_addr, hlen);
    put16(pkt + 6, 1);
    std::memset(pkt + 8 + hlen + 4, 0, static_cast<size_t>(hlen));
    std::memcpy(pkt + 8 + 2 * hlen + 4, v.nipel.addr, 4);
    const sockaddr_ll dst = broadcast_of(found);
    using clock = std::chrono::steady_clock;
    const auto step = std::chrono::milliseconds(interval_ms);
    auto next = clock::now();
    const auto end = next + step * probes;
    for (int sent = 0;;) {
        const auto now = clock::now();
        if (sent < probes && now >= next) {
            if (sendto(sock.get(), pkt, static_cast<size_t>(pktsz), 0,
                       reinterpret_cast<const sockaddr*>(&dst), sizeof dst) != pktsz) {
                TR(1, "sendto(%d) failed. (errno=%d)", sock.get(), errno);
                return 21;
            }
            ++sent;
            next += step;
            continue;
        }
        if (now >= end) return 0;
        const auto until = sent < probes ? std::min(next, end) : end;
        pollfd pfd{sock.get(), POLLIN, 0};
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
        if (poll(&pfd, 1, static_cast<int>(ms)) <= 0) continue;
        uint8_t frame[256];
        sockaddr_ll from{};
        socklen_t fromlen = sizeof from;
        const ssize_t n = recvfrom(sock.get(), frame, sizeof frame, MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&from), &fromlen);
        if (n <= 0 || from.sll_pkttype == PACKET_OUTGOING) continue;
        if (arp_shows_holder(std::span<const uint8_t>(frame, static_cast<size_t>(n)), v.nipel.addr,
                             own, holder))
            return 15;
    }
}
