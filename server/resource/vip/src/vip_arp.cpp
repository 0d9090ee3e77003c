// Gratuitous ARP of a virtual address: 60-byte Ethernet frames carrying an ARP reply whose
// sender and target are the address at this interface's link address, sent one second
// apart to every host on the link, so that their caches point at this server at once.
#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cs_fd.h"
#include "cs_text.h"
#include "tracersc.h"
#include "vip.h"

namespace {

constexpr size_t kFrameLen = 60;

void put16(uint8_t* at, uint16_t v) {
    v = htons(v);
    std::memcpy(at, &v, 2);
}

// The interface's own link address; false when it has none to announce.
bool own_mac(int sock, const char* ifname, uint8_t (&mac)[6]) {
    ifreq req{};
    cs::copy_field(req.ifr_name, std::string_view(ifname, strcspn(ifname, ":")));
    if (ioctl(sock, SIOCGIFHWADDR, &req) != 0) {
        TR(2, "ioctl(%d SIOCGIFHWADDR) failed. (errno=%d)", sock, errno);
        return false;
    }
    if (req.ifr_hwaddr.sa_family != ARPHRD_ETHER) return false;
    std::memcpy(mac, req.ifr_hwaddr.sa_data, 6);
    for (uint8_t b : mac)
        if (b != 0) return true;
    return false;
}

}  // namespace

int vip_make_arp_frame(uint8_t (&frame)[60], const uint8_t (&mac)[6], const uint8_t (&addr)[4]) {
    std::memset(frame, 0, sizeof frame);
    std::memset(frame, 0xff, 6);
    std::memcpy(frame + 6, mac, 6);
    put16(frame + 12, 0x0806);
    put16(frame + 14, 1);
    put16(frame + 16, 0x0800);
    frame[18] = 6;
    frame[19] = 4;
    put16(frame + 20, 2);
    std::memcpy(frame + 22, mac, 6);
    std::memcpy(frame + 28, addr, 4);
    std::memcpy(frame + 32, mac, 6);
    std::memcpy(frame + 38, addr, 4);
    return static_cast<int>(kFrameLen);
}

int vip_send_arp(const vdevinfo& v, int count) {
    cs::UniqueFd sock(socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(0x8035)));
    if (!sock) {
        TR(1, "socket() failed. (sock=%d)", -1);
        addr_text_status(19);
        return 19;
    }
    uint8_t mac[6];
    if (!own_mac(sock.get(), v.ifname, mac)) {
        // A reply with no link address would point the neighbours' caches at nobody.
        TR(2, "no MAC address on %s, no ARP sent.", v.ifname);
        return 0;
    }
    uint8_t frame[kFrameLen];
    vip_make_arp_frame(frame, mac, v.nipel.addr);
    ifreq req{};
    cs::copy_field(req.ifr_name, v.ifname);
    if (ioctl(sock.get(), SIOCGIFINDEX, &req) != 0) {
        TR(1, "ioctl(%d SIOCGIFINDEX) failed. (errno=%d)", sock.get(), errno);
        addr_text_status(20);
        return 20;
    }
    sockaddr_ll to{};
    to.sll_ifindex = req.ifr_ifindex;
    for (int i = 0; i < count; ++i) {
        if (sendto(sock.get(), frame, sizeof frame, 0, reinterpret_cast<const sockaddr*>(&to),
                   sizeof to) < 0) {
            TR(1, "sendto(%d) failed. (errno=%d)", sock.get(), errno);
            addr_text_status(21);
            return 21;
        }
        sleep(1);
    }
    return 0;
}
