// IPv4 alias interfaces of the cloud virtual IP: records filled from address texts, the
// holder of an address, a free alias name, and the ioctls that configure, read back and
// take down an alias. No locking here: the agent holds the address-configuration critical
// section around choice and configuration.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "awscmn.h"
#include "cs_fd.h"
#include "cs_text.h"
#include "tracersc.h"

namespace {

int real_ioctl(int fd, unsigned long request, void* arg) {
    return ::ioctl(fd, request, arg);
}

uint32_t ipv4_of(const sockaddr& sa) {
    sockaddr_in in;
    std::memcpy(&in, &sa, sizeof in);
    return in.sin_addr.s_addr;
}

void store_ipv4(sockaddr& sa, uint32_t addr) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = addr;
    std::memcpy(&sa, &in, sizeof in);
}

void copy_name(char (&dst)[16], const char* src) {
    cs::copy_field(dst, src);
}

struct IfAddrs {
    ifaddrs* list = nullptr;
    ~IfAddrs() {
        if (list) freeifaddrs(list);
    }
};

bool read_ifaddrs(IfAddrs& a) {
    if (getifaddrs(&a.list) == 0) return true;
    const int e = errno;
    TR(2, "getifaddrs() failed. (%d:%s)", e, std::strerror(e));
    return false;
}

int open_socket() {
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        const int e = errno;
        TR(1, "socket() failed. (%d:%s)", e, std::strerror(e));
    }
    return s;
}

bool null_record(const void* p) {
    if (p != nullptr) return false;
    TR(1, "Invalid arguments.");
    return true;
}

}  // namespace

extern "C" {

aws_ioctl_fn aws_if_ioctl = real_ioctl;

int set_ip(const char* ip, const char* netmask, INTERFACE* out) {
    if (null_record(out) || ip == nullptr || netmask == nullptr) return AWS_IF_INTERNAL;
    // Cut or not, the text is read as an address below from the caller's whole text.
    cs::copy_field(out->ip, ip);
    in_addr a{}, m{};
    if (int r = inet_pton(AF_INET, ip, &a); r != 1) {
        TR(1, "inet_pton() failed. (err=%d)", r);
        return AWS_IF_INTERNAL;
    }
    if (int r = inet_pton(AF_INET, netmask, &m); r != 1) {
        TR(1, "inet_pton() failed. (err=%d)", r);
        return AWS_IF_INTERNAL;
    }
    store_ipv4(out->addr, a.s_addr);
    store_ipv4(out->netmask, m.s_addr);
    store_ipv4(out->broadaddr, a.s_addr & m.s_addr);
    TR(8, "addr:%x", a.s_addr);
    TR(8, "netmask:%x", m.s_addr);
    TR(8, "broadaddr:%x", a.s_addr & m.s_addr);
    return 0;
}

int comp_ip(const INTERFACE* a, const INTERFACE* b) {
    if (null_record(a) || null_record(b)) return AWS_IF_INTERNAL;
    return ipv4_of(a->addr) == ipv4_of(b->addr) ? 0 : AWS_IF_DIFFERENT;
}

int comp_if(const INTERFACE* a, const INTERFACE* b) {
    if (null_record(a) || null_record(b)) return AWS_IF_INTERNAL;
    if (std::memcmp(a->name, b->name, sizeof a->name) != 0) {
        TR(1, "intarfaces are different.(src:%.15s, target:%.15s)", a->name, b->name);
        return AWS_IF_DIFFERENT;
    }
    const struct {
        const char* text;
        uint32_t x, y;
    } fields[] = {
        {"IP address are different.(src:%x, target:%x)", ipv4_of(a->addr), ipv4_of(b->addr)},
        {"Netmask are different.(src:%x, target:%x)", ipv4_of(a->netmask), ipv4_of(b->netmask)},
        {"Broadcast are different.(src:%x, target:%x)", ipv4_of(a->broadaddr),
         ipv4_of(b->broadaddr)},
    };
    for (const auto& f : fields) {
        if (f.x == f.y) continue;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        trace(1, __FILE__, __LINE__, __func__, f.text, f.x, f.y);
#pragma GCC diagnostic pop
        return AWS_IF_DIFFERENT;
    }
    return 0;
}

int get_if_from_ip(INTERFACE* ifr) {
    if (null_record(ifr)) return AWS_IF_INTERNAL;
    IfAddrs a;
    if (!read_ifaddrs(a)) return AWS_IF_INTERNAL;
    for (ifaddrs* i = a.list; i != nullptr; i = i->ifa_next) {
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
        INTERFACE cand{};
        copy_name(cand.name, i->ifa_name);
        std::memcpy(&cand.addr, i->ifa_addr, sizeof(sockaddr_in));
        if (comp_ip(&cand, ifr) == 0) {
            copy_name(ifr->name, cand.name);
            return 0;
        }
    }
    return AWS_IF_NOTFOUND;
}

int get_alias_if(const INTERFACE* in, INTERFACE* out) {
    if (null_record(in) || null_record(out)) return AWS_IF_INTERNAL;
    std::string base(in->name, strnlen(in->name, sizeof in->name));
    if (auto colon = base.find(':'); colon != std::string::npos) base.resize(colon);
    IfAddrs a;
    if (!read_ifaddrs(a)) return AWS_IF_INTERNAL;
    for (int n = 0; n <= 9999; ++n) {
        std::string cand = base + ":" + std::to_string(n);
        cand.resize(std::min<std::size_t>(cand.size(), 15));
        bool used = false;
        for (ifaddrs* i = a.list; i != nullptr && !used; i = i->ifa_next)
            used = i->ifa_name != nullptr && cand == i->ifa_name;
        if (used) continue;
        copy_name(out->name, cand.c_str());
        cs::copy_field(out->ip, in->ip);
        out->addr = in->addr;
        out->netmask = in->netmask;
        out->broadaddr = in->broadaddr;
        TR(4, "Unused interface alias is %s.", out->name);
        return 0;
    }
    TR(1, "Unused interface alias does not exist.");
    return AWS_IF_NOALIAS;
}

int set_ip_using(int sock, const char* name, unsigned long request, uint32_t addr) {
    ifreq req{};
    cs::copy_field(req.ifr_name, std::string_view(name, strnlen(name, IFNAMSIZ)));
    store_ipv4(req.ifr_addr, addr);
    if (aws_if_ioctl(sock, request, &req) < 0) {
        const int e = errno;
        TR(1, "ioctl() failed. (%d:%s)", e, std::strerror(e));
        return AWS_IF_INTERNAL;
    }
    return 0;
}

int set_flag(int sock, const char* name, int flags, int mode) {
    ifreq req{};
    cs::copy_field(req.ifr_name, std::string_view(name, strnlen(name, IFNAMSIZ)));
    if (aws_if_ioctl(sock, SIOCGIFFLAGS, &req) < 0) {
        const int e = errno;
        TR(1, "ioctl() failed. (%d:%s)", e, std::strerror(e));
        return AWS_IF_INTERNAL;
    }
    if (mode == 0)
        req.ifr_flags = static_cast<short>(req.ifr_flags | flags);
    else
        req.ifr_flags = static_cast<short>(req.ifr_flags & ~flags);
    if (aws_if_ioctl(sock, SIOCSIFFLAGS, &req) < 0) {
        const int e = errno;
        TR(1, "ioctl() failed. (%d:%s)", e, std::strerror(e));
        return AWS_IF_INTERNAL;
    }
    return 0;
}

int set_if_state(const INTERFACE* ifr) {
    if (null_record(ifr)) return AWS_IF_INTERNAL;
    cs::UniqueFd sock(open_socket());
    if (sock.get() < 0) return AWS_IF_INTERNAL;
    const struct {
        unsigned long request;
        uint32_t addr;
    } steps[] = {
        {SIOCSIFADDR, ipv4_of(ifr->addr)},
        {SIOCSIFNETMASK, ipv4_of(ifr->netmask)},
        {SIOCSIFBRDADDR, ipv4_of(ifr->broadaddr)},
    };
    for (const auto& s : steps) {
        if (int r = set_ip_using(sock.get(), ifr->name, s.request, s.addr); r != 0) {
            TR(1, "set_ip_using() failed. (ret=%d)", r);
            return AWS_IF_INTERNAL;
        }
    }
    if (int r = set_flag(sock.get(), ifr->name, IFF_BROADCAST, 0); r != 0) {
        TR(1, "set_flag() failed. (ret=%d)", r);
        return AWS_IF_INTERNAL;
    }
    if (int r = set_flag(sock.get(), ifr->name, IFF_UP | IFF_RUNNING, 0); r != 0) {
        TR(1, "set_flag() failed. (ret=%d)", r);
        return AWS_IF_INTERNAL;
    }
    return 0;
}

int clear_if_state(const INTERFACE* ifr) {
    if (null_record(ifr)) return AWS_IF_INTERNAL;
    cs::UniqueFd sock(open_socket());
    if (sock.get() < 0) return AWS_IF_INTERNAL;
    // Taking an alias down removes it with its address.
    if (int r = set_flag(sock.get(), ifr->name, IFF_UP, 1); r != 0) {
        TR(1, "set_flag() failed. (ret=%d)", r);
        return AWS_IF_INTERNAL;
    }
    return 0;
}

int get_if_state(INTERFACE* ifr) {
    if (null_record(ifr)) return AWS_IF_INTERNAL;
    cs::UniqueFd sock(open_socket());
    if (sock.get() < 0) return AWS_IF_INTERNAL;
    auto read = [&](unsigned long request, sockaddr& out) {
        ifreq req{};
        cs::copy_field(req.ifr_name, ifr->name);
        req.ifr_addr.sa_family = AF_INET;
        if (aws_if_ioctl(sock.get(), request, &req) < 0) {
            const int e = errno;
            TR(2, "ioctl() failed. (%d:%s)", e, std::strerror(e));
            store_ipv4(out, 0);
            return false;
        }
        std::memcpy(&out, &req.ifr_addr, sizeof out);
        return true;
    };
    if (!read(SIOCGIFADDR, ifr->addr)) {
        TR(2, "Interface %.15s may not exist.", ifr->name);
        return 0;
    }
    read(SIOCGIFNETMASK, ifr->netmask);
    read(SIOCGIFBRDADDR, ifr->broadaddr);
    return 0;
}

int add_ip(const INTERFACE* base, INTERFACE* out) {
    if (null_record(base) || null_record(out)) return AWS_IF_INTERNAL;
    if (int r = get_alias_if(base, out); r != 0) return r;
    TR(4, "Add IP Address %s to %.15s.", out->ip, out->name);
    if (int r = set_if_state(out); r != 0) {
        // A half-configured alias would hold the address (or its name) for nobody.
        if (clear_if_state(out) != 0) TR(2, "clear_if_state(%.15s) failed. ignore.", out->name);
        return r;
    }
    return 0;
}

int delete_ip(const INTERFACE* ifr) {
    if (null_record(ifr)) return AWS_IF_INTERNAL;
    if (ifr->name[0] == '\0') {
        TR(4, "Ignore because interface name is not set.");
        return 0;
    }
    TR(4, "Delete IP Address %s from %.15s.", ifr->ip, ifr->name);
    return clear_if_state(ifr);
}

int check_ip(const INTERFACE* expected) {
    if (null_record(expected)) return AWS_IF_INTERNAL;
    if (expected->name[0] == '\0') {
        TR(1, "Interface name is not set.");
        return AWS_IF_NOTFOUND;
    }
    INTERFACE now{};
    copy_name(now.name, expected->name);
    if (int r = get_if_state(&now); r != 0) return r;
    if (comp_if(&now, expected) != 0) {
        TR(1, "IP address was changed.");
        return AWS_IF_DIFFERENT;
    }
    TR(8, "IP Address %s exists on %.15s.", expected->ip, expected->name);
    return 0;
}
}
