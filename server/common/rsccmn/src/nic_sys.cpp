// The interface list and address changes by system calls: getifaddrs for the list, the
// interface ioctls on a datagram socket for adding and removing (an IPv4 address set on
// "name:N" creates that alias; taking the alias down removes it).
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "cs_fd.h"
#include "nicCommon.h"
#include "tracersc.h"

#include "cs_text.h"
namespace {

// The kernel's record for IPv6 address changes (linux/ipv6.h clashes with netinet/in.h).
struct in6_ifreq_rec {
    struct in6_addr ifr6_addr;
    uint32_t ifr6_prefixlen;
    int ifr6_ifindex;
};

struct IfaddrsFree {
    void operator()(ifaddrs* p) const { freeifaddrs(p); }
};

const char* device_of(const vdevinfo& v) {
    return v.vdevname[0] ? v.vdevname : v.ifname;
}

void set_name(ifreq& r, const char* name) {
    std::memset(r.ifr_name, 0, IFNAMSIZ);
    std::memcpy(r.ifr_name, name, strnlen(name, IFNAMSIZ - 1));
}

bool set_v4(int sock, unsigned long req, const char* dev, const uint8_t (&a)[4]) {
    ifreq r{};
    set_name(r, dev);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    std::memcpy(&sin.sin_addr, a, 4);
    std::memcpy(&r.ifr_addr, &sin, sizeof sin);
    return ioctl(sock, req, &r) == 0;
}

int ifindex(int sock, const char* dev, int& index) {
    ifreq r{};
    set_name(r, dev);
    if (ioctl(sock, SIOCGIFINDEX, &r) != 0) {
        TR(1, "SIOCGIFINDEX failed.(errno=%d)", errno);
        return 14;
    }
    index = r.ifr_ifindex;
    return 0;
}

in6_ifreq_rec v6_request(const vdevinfo& v, int index) {
    in6_ifreq_rec q{};
    std::memcpy(&q.ifr6_addr, v.nipel6.addr, 16);
    q.ifr6_prefixlen = static_cast<uint32_t>(v.sipel.masklen);
    q.ifr6_ifindex = index;
    return q;
}

int up(int sock, const char* dev) {
    ifreq r{};
    set_name(r, dev);
    // A failure to read the flags is reported as the failure to set them.
    if (ioctl(sock, SIOCGIFFLAGS, &r) != 0) {
        TR(1, "SIOCSIFFLAGS failed.(errno=%d)", errno);
        return 13;
    }
    r.ifr_flags = static_cast<short>(r.ifr_flags | IFF_UP | IFF_RUNNING);
    if (ioctl(sock, SIOCSIFFLAGS, &r) != 0) {
        TR(1, "SIOCSIFFLAGS failed.(errno=%d)", errno);
        return 13;
    }
    return 0;
}

}  // namespace

int nic_get_all_info(IpList& list) {
    list.clear();
    ifaddrs* raw = nullptr;
    if (getifaddrs(&raw) != 0) {
        TR(1, "getifaddrs() failed.(errno=%d)", errno);
        return 4;
    }
    std::unique_ptr<ifaddrs, IfaddrsFree> all(raw);
    for (ifaddrs* a = raw; a != nullptr; a = a->ifa_next) {
        if (a->ifa_addr == nullptr || std::strcmp(a->ifa_name, "lo") == 0) continue;
        const int fam = a->ifa_addr->sa_family;
        if (fam != AF_INET && fam != AF_INET6) continue;
        ipaddrinfo e{};
        cs::copy_field(e.ifname, a->ifa_name);
        e.index = static_cast<uint32_t>(list.size());
        if (fam == AF_INET) {
            auto* sin = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
            std::memcpy(e.nipel.addr, &sin->sin_addr, 4);
            if (a->ifa_netmask != nullptr)
                std::memcpy(e.nipel.mask, &reinterpret_cast<sockaddr_in*>(a->ifa_netmask)->sin_addr,
                            4);
            inet_ntop(AF_INET, e.nipel.addr, e.sipel.addr, sizeof e.sipel.addr);
            inet_ntop(AF_INET, e.nipel.mask, e.sipel.mask, sizeof e.sipel.mask);
        } else {
            auto* sin6 = reinterpret_cast<sockaddr_in6*>(a->ifa_addr);
            std::memcpy(e.nipel6.addr, &sin6->sin6_addr, 16);
            if (a->ifa_netmask != nullptr)
                std::memcpy(e.nipel6.mask,
                            &reinterpret_cast<sockaddr_in6*>(a->ifa_netmask)->sin6_addr, 16);
            inet_ntop(AF_INET6, e.nipel6.addr, e.sipel.addr, sizeof e.sipel.addr);
            int bits = 0;
            for (uint8_t b : e.nipel6.mask) bits += __builtin_popcount(b);
            e.sipel.masklen = bits;
        }
        list.push_back(e);
    }
    if (list.empty()) {
        TR(1, "no ip address found.");
        return 3;
    }
    for (ifaddrs* a = raw; a != nullptr; a = a->ifa_next) {
        if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_PACKET ||
            std::strcmp(a->ifa_name, "lo") == 0)
            continue;
        auto* ll = reinterpret_cast<sockaddr_ll*>(a->ifa_addr);
        char text[64] = "";
        const int n = std::min<int>(ll->sll_halen, 8);
        for (int i = 0; i < n; ++i)
            std::snprintf(text + 2 * i, sizeof text - 2 * static_cast<size_t>(i), "%02X",
                          ll->sll_addr[i]);
        for (ipaddrinfo& e : list) {
            const std::string_view base(e.ifname, strcspn(e.ifname, ":"));
            if (e.smac[0] == '\0' && base == a->ifa_name) {
                std::memcpy(e.smac, text, sizeof text);
                std::memcpy(e.macaddr, ll->sll_addr, static_cast<size_t>(n));
            }
        }
    }
    return 0;
}

int nic_act_ipaddr_ioctl(const vdevinfo& v) {
    const char* dev = device_of(v);
    if (std::strlen(dev) > 15) return 9;
    const bool ipv6 = nic_ipck(v.sipel.addr) == 1;
    cs::UniqueFd sock(socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!sock) {
        TR(1, "scoket failed.(errno=%d)", errno);
        return 9;
    }
    int ret = 0;
    if (ipv6) {
        int index = 0;
        if ((ret = ifindex(sock.get(), dev, index)) != 0) return ret;
        in6_ifreq_rec q = v6_request(v, index);
        if (ioctl(sock.get(), SIOCSIFADDR, &q) != 0) {
            TR(1, "SIOCSIFADDR failed.(errno=%d)", errno);
            return 10;
        }
    } else {
        if (!set_v4(sock.get(), SIOCSIFADDR, dev, v.nipel.addr)) {
            TR(1, "SIOCSIFADDR failed.(errno=%d)", errno);
            TR(8, "return(%d)", 10);
            return 10;
        }
        uint8_t bcast[4] = {};
        inet_pton(AF_INET, v.bcast, bcast);
        if (!set_v4(sock.get(), SIOCSIFNETMASK, dev, v.nipel.mask)) {
            TR(1, "SIOCSIFNETMASK failed.(errno=%d)", errno);
            ret = 11;
        } else if (!set_v4(sock.get(), SIOCSIFBRDADDR, dev, bcast)) {
            TR(1, "SIOCSIFBRDADDR failed.(errno=%d)", errno);
            ret = 12;
        }
    }
    if (ret == 0) ret = up(sock.get(), dev);
    if (ret != 0) {
        if (int r = nic_deact_ipaddr_ioctl(v); r != 0)
            TR(1, "nic_deact_ipaddr_ioctl(%s) failed.(ret=%d)", dev, r);
        else
            TR(8, "nic_deact_ipaddr_ioctl() succeeded.");
    }
    TR(8, "return(%d)", ret);
    return ret;
}

int nic_deact_ipaddr_ioctl(const vdevinfo& v) {
    const char* dev = device_of(v);
    const bool ipv6 = nic_ipck(v.sipel.addr) == 1;
    cs::UniqueFd sock(socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!sock) {
        TR(1, "socket failed.(errno=%d)", errno);
        return 9;
    }
    if (ipv6) {
        int index = 0;
        if (int r = ifindex(sock.get(), dev, index); r != 0) return r;
        in6_ifreq_rec q = v6_request(v, index);
        if (ioctl(sock.get(), SIOCDIFADDR, &q) != 0) {
            TR(1, "SIOCDIFADDR failed.(errno=%d)", errno);
            return 16;
        }
        TR(4, "Delete IP successfully.");
        return 0;
    }
    ifreq r{};
    set_name(r, dev);
    if (ioctl(sock.get(), SIOCGIFFLAGS, &r) != 0) {
        TR(1, "SIOCGIFFLAGS failed.(errno=%d)", errno);
        return 15;
    }
    r.ifr_flags = static_cast<short>(r.ifr_flags & ~IFF_UP);
    if (ioctl(sock.get(), SIOCSIFFLAGS, &r) != 0) {
        // The kernel tells an alias that no longer carries an address here already.
        if (errno == EADDRNOTAVAIL && std::strchr(dev, ':') != nullptr) {
            TR(4, "Delete IP successfully.");
            return 0;
        }
        TR(1, "SIOCSIFFLAGS failed.(errno=%d)", errno);
        return 13;
    }
    ifreq a{};
    set_name(a, dev);
    if (ioctl(sock.get(), SIOCGIFADDR, &a) != 0) {
        if (errno == EADDRNOTAVAIL || errno == ENODEV) {
            TR(4, "Delete IP successfully.");
            return 0;
        }
        TR(1, "SIOCGIFADDR failed.(errno=%d)", errno);
        return 15;
    }
    const auto* sin = reinterpret_cast<const sockaddr_in*>(&a.ifr_addr);
    if (std::memcmp(&sin->sin_addr, v.nipel.addr, 4) == 0) {
        const uint8_t zero[4] = {};
        if (!set_v4(sock.get(), SIOCSIFADDR, dev, zero)) {
            TR(1, "SIOCSIFADDR [0.0.0.0] failed.");
            return 10;
        }
        TR(4, "Delete IP successfully.");
    }
    return 0;
}
