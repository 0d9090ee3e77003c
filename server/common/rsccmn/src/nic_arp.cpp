// Gratuitous ARP: replies that announce a floating IPv4 address with the MAC address of
// the interface under it, sent on a datagram packet socket so that the kernel builds the
// link-layer header.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "cs_fd.h"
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
}  // namespace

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
            std::snprintf(shmbuf, static_cast<size_t>(shmsize), "%s", what);
    };
    ifaddrs* raw = nullptr;
    if (getifaddrs(&raw) != 0) {
        TR(1, "getifaddrs(%d) failed. (errno=%d)", -1, errno);
        text("Internal error.", 34);
        return 34;
    }
    std::unique_ptr<ifaddrs, IfaddrsFree> all(raw);
    const std::string base(v.ifname, strcspn(v.ifname, ":"));
    ifaddrs* found = nullptr;
    bool named = false;
    for (ifaddrs* a = raw; a != nullptr; a = a->ifa_next) {
        if (base != a->ifa_name) continue;
        named = true;
        if (a->ifa_addr != nullptr && a->ifa_addr->sa_family == AF_PACKET &&
            reinterpret_cast<sockaddr_ll*>(a->ifa_addr)->sll_halen != 0) {
            found = a;
            break;
        }
    }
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
    char* m = v.smac;
    for (int i = 0; i < hlen; ++i)
        m += std::snprintf(m, sizeof v.smac - static_cast<size_t>(m - v.smac),
                           i == 0 ? "%02X" : ":%02X", ll->sll_addr[i]);
    unsigned char pkt[256];
    const int pktsz = make_arp(pkt, v.nipel.addr, ll->sll_hatype, ll->sll_addr, hlen);
    sockaddr_ll dst{};
    if (found->ifa_broadaddr != nullptr)
        std::memcpy(&dst, found->ifa_broadaddr, sizeof dst);
    else
        std::memcpy(&dst, ll, sizeof dst);
    dst.sll_family = AF_PACKET;
    dst.sll_protocol = htons(ETH_P_ARP);
    dst.sll_ifindex = ll->sll_ifindex;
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
