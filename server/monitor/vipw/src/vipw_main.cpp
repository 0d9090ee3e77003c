// moxvipw: announces a host route to a virtual IP address to the neighbouring routers,
// one worker per configured routing protocol, each with one UDP socket per port bound to
// the source address, sending to the destination address every multicast interval and
// once more with metric 16 when the daemon ends.
#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "addrd.h"
#include "vipw_rip.h"

namespace {

struct Sockopt {
    int v4_reuseaddr, v4_brdcast, v6_reuseaddr, v6_brdcast_if, v6_brdcast_hops, v6_brdcast_loop;
};

struct Family {
    int command = 0;
    std::vector<std::string> port;
    int metric = 0;
};

struct Rip {
    char vip[48] = "";
    char ifname[16] = "";
    std::vector<std::string> protocol;
    char mcip[48] = "";
    char mcsip[48] = "";
    int mcintv = 0;
    Family v4, v6;
    char nexthopip[48] = "";
};

Sockopt g_sockopt{};
Rip g_rip;

struct Worker {
    int protocolinx = -1;
    std::vector<int> psock;
    const std::vector<std::string>* port = nullptr;
    sockaddr_storage dest{};
    socklen_t destlen = 0;
    bool enabled = false;
};
std::vector<Worker> g_workers;

std::string res(const char* tail) {
    return std::string("/root/resource/vip@") + addrd::config().object + "/parameters/" + tail;
}

int read_sockopts() {
    int* fields[] = {&g_sockopt.v4_reuseaddr,    &g_sockopt.v4_brdcast,
                     &g_sockopt.v6_reuseaddr,    &g_sockopt.v6_brdcast_if,
                     &g_sockopt.v6_brdcast_hops, &g_sockopt.v6_brdcast_loop};
    const char* keys[] = {"ip/v4/reuseaddr",  "ip/v4/brdcast",      "ip/v6/reuseaddr",
                          "ip/v6/mltcast/if", "ip/v6/mltcast/hops", "ip/v6/mltcast/loop"};
    for (int i = 0; i < 6; ++i)
        if (addrd::get_int(std::string("/root/vipw/socket/option/") + keys[i], *fields[i]) != 0)
            return 98;
    return 0;
}

// A list value; 98 when it holds no item or an item does not fit its slot.
int read_list(const std::string& path, std::vector<std::string>& out, const char* what,
              size_t slot) {
    char value[1024] = "";
    if (addrd::get_text(path, value, sizeof value, true) != 0) return 98;
    out = vipw_split_list(value);
    if (out.empty()) {
        ADLOG(1, "invalid %s. (num=%d val=%s)", what, 0, value);
        return 98;
    }
    for (const std::string& item : out)
        if (item.size() >= slot) {
            ADLOG(1, "invalid %s. (num=%d val=%s)", what, static_cast<int>(out.size()), value);
            return 98;
        }
    return 0;
}

int read_config(const addrd::Config& c) {
    char protocols[1024] = "";
    if (addrd::get_text(res("ip"), g_rip.vip, sizeof g_rip.vip, true) != 0 ||
        addrd::get_text(res("ifname"), g_rip.ifname, sizeof g_rip.ifname, true) != 0 ||
        addrd::get_text(res("protocol"), protocols, sizeof protocols, true) != 0 ||
        addrd::get_text(res("multicast/dstaddr"), g_rip.mcip, sizeof g_rip.mcip, true) != 0 ||
        addrd::get_text(res("multicast/srcaddr"), g_rip.mcsip, sizeof g_rip.mcsip, true) != 0 ||
        addrd::get_int(res("multicast/interval"), g_rip.mcintv, true) != 0 ||
        addrd::get_int("/root/vipw/packetfld/rip4/command", g_rip.v4.command) != 0)
        return 98;
    // Protocol names keep their length: one too long for its slot matches no entry.
    g_rip.protocol = vipw_split_list(protocols);
    if (g_rip.protocol.empty()) {
        ADLOG(1, "invalid protocol. (num=%d val=%s)", 0, protocols);
        return 98;
    }
    if (read_list(res("protocols/rip/port"), g_rip.v4.port, "RIP4 port", 16) != 0 ||
        addrd::get_int(res("protocols/rip/metric"), g_rip.v4.metric, true) != 0 ||
        addrd::get_text(res("protocols/rip/nexthop"), g_rip.nexthopip, sizeof g_rip.nexthopip,
                        true) != 0 ||
        addrd::get_int("/root/vipw/packetfld/rip6/command", g_rip.v6.command) != 0 ||
        read_list(res("protocols/ripng/port"), g_rip.v6.port, "RIP6 port", 16) != 0 ||
        addrd::get_int(res("protocols/ripng/metric"), g_rip.v6.metric, true) != 0)
        return 98;
    ADLOG(4, "obj->%s", c.object);
    ADLOG(4, "vip->%s", g_rip.vip);
    ADLOG(4, "protocol->%d", static_cast<int>(g_rip.protocol.size()));
    ADLOG(4, "ifname->%s", g_rip.ifname);
    ADLOG(4, "RIP4 port->%d", static_cast<int>(g_rip.v4.port.size()));
    ADLOG(4, "RIP6 port->%d", static_cast<int>(g_rip.v6.port.size()));
    g_workers.assign(g_rip.protocol.size(), Worker{});
    return 0;
}

std::vector<std::string> items() {
    return g_rip.protocol;
}

int word(int status, int detail) {
    return static_cast<int>((static_cast<unsigned>(detail) & 0xffff) << 16 |
                            static_cast<unsigned>(status));
}

std::string cut(const char* text) {
    const std::string t(text);
    return t.substr(0, t.find('/'));
}

// One socket for the port: 0, or the result word of the last failed step.
int open_port(const std::string& src, const std::string& port, int family, unsigned ifinx,
              int& sock) {
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST;
    hints.ai_family = family;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* list = nullptr;
    if (int r = getaddrinfo(src.c_str(), port.c_str(), &hints, &list); r != 0) {
        ADLOG(1, "getaddrinfo() failed. (ret=%d/%s %s[%s])", r, gai_strerror(r), src.c_str(),
              port.c_str());
        return word(3, r);
    }
    int result = 0;
    const int one = 1;
    for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
        const int s = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        auto fail = [&](int status, const char* what) {
            const int err = errno;
            ADLOG(1, "%s failed. (err=%d %s[%s] %d/%d/%d)", what, err, src.c_str(), port.c_str(),
                  a->ai_family, a->ai_socktype, a->ai_protocol);
            result = word(status, err);
            if (s >= 0) close(s);
        };
        if (s < 0) {
            fail(4, "socket()");
            continue;
        }
        if (a->ai_family == AF_INET) {
            ADLOG(4, "*** IPv4 src address->%s/%s", src.c_str(), port.c_str());
            ADLOG(4, "*** IPv4 sockopt->rua=%s, brd=%s", g_sockopt.v4_reuseaddr ? "y" : "n",
                  g_sockopt.v4_brdcast ? "y" : "n");
            if (g_sockopt.v4_reuseaddr &&
                setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
                fail(5, "setsockopt(SO_REUSEADDR)");
                continue;
            }
            if (bind(s, a->ai_addr, a->ai_addrlen) != 0) {
                fail(6, "bind()");
                continue;
            }
            if (g_sockopt.v4_brdcast &&
                setsockopt(s, SOL_SOCKET, SO_BROADCAST, &one, sizeof one) != 0) {
                fail(5, "setsockopt(SO_BROADCAST)");
                continue;
            }
        } else if (a->ai_family == AF_INET6) {
            ADLOG(4, "*** IPv6 src address->%s/%s", src.c_str(), port.c_str());
            ADLOG(4, "*** IPv6 sockopt->rua=%s, brdif=%s, brdhp=%s, brdlp=%s",
                  g_sockopt.v6_reuseaddr ? "y" : "n", g_sockopt.v6_brdcast_if ? "y" : "n",
                  g_sockopt.v6_brdcast_hops ? "y" : "n", g_sockopt.v6_brdcast_loop ? "y" : "n");
            if (g_sockopt.v6_reuseaddr &&
                setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
                fail(5, "setsockopt(SO_REUSEADDR)");
                continue;
            }
            reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_scope_id = ifinx;
            if (bind(s, a->ai_addr, a->ai_addrlen) != 0) {
                fail(6, "bind()");
                continue;
            }
            const int inx = static_cast<int>(ifinx);
            if (g_sockopt.v6_brdcast_if &&
                setsockopt(s, IPPROTO_IPV6, IPV6_MULTICAST_IF, &inx, sizeof inx) != 0) {
                fail(5, "setsockopt(IPV6_MULTICAST_IF)");
                continue;
            }
            if (g_sockopt.v6_brdcast_hops &&
                setsockopt(s, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &one, sizeof one) != 0) {
                fail(5, "setsockopt(IPV6_MULTICAST_HOPS)");
                continue;
            }
            if (g_sockopt.v6_brdcast_loop &&
                setsockopt(s, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, &one, sizeof one) != 0) {
                fail(5, "setsockopt(IPV6_MULTICAST_LOOP)");
                continue;
            }
        } else {
            ADLOG(1, "unknown protocol. (%s[%s] %d/%d/%d)", src.c_str(), port.c_str(), a->ai_family,
                  a->ai_socktype, a->ai_protocol);
            close(s);
            result = word(98, 1);
            continue;
        }
        int nb = 1;
        if (ioctl(s, FIONBIO, &nb) != 0) {
            fail(7, "ioctl()");
            continue;
        }
        sock = s;
        freeaddrinfo(list);
        return 0;
    }
    freeaddrinfo(list);
    ADLOG(1, "invalid socket.");
    return result;
}

int setup(addrd::Item& item) {
    Worker& w = g_workers[item.index];
    item.own = &w;
    w.protocolinx = vipw_find_protocol(item.name);
    if (w.protocolinx < 0) {
        ADLOG(1, "invalid protocol. (%s)", item.name);
        return 1;
    }
    const unsigned ifinx = if_nametoindex(g_rip.ifname);
    if (ifinx == 0) {
        ADLOG(1, "if_nametoindex(%s) failed. (err=%d)", g_rip.ifname, errno);
        return word(2, errno);
    }
    ADLOG(4, "ifinx->%u/%s", ifinx, g_rip.ifname);
    const int family = gvipwprotocollist[w.protocolinx].family;
    w.port = family == AF_INET ? &g_rip.v4.port : &g_rip.v6.port;
    w.psock.assign(w.port->size(), -1);
    const std::string src = cut(g_rip.mcsip);
    for (size_t i = 0; i < w.port->size(); ++i)
        if (int r = open_port(src, (*w.port)[i], family, ifinx, w.psock[i]); r != 0) return r;
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST;
    hints.ai_family = family;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* list = nullptr;
    const std::string dst = cut(g_rip.mcip);
    if (int r = getaddrinfo(dst.c_str(), nullptr, &hints, &list); r != 0) {
        ADLOG(1, "getaddrinfo() failed. (ret=%d/%s %s)", r, gai_strerror(r), dst.c_str());
        return word(3, r);
    }
    if (list->ai_family != AF_INET && list->ai_family != AF_INET6) {
        ADLOG(1, "unknown protocol. (%s %d/%d/%d)", dst.c_str(), list->ai_family, list->ai_socktype,
              list->ai_protocol);
        freeaddrinfo(list);
        return word(98, 1);
    }
    std::memcpy(&w.dest, list->ai_addr, list->ai_addrlen);
    w.destlen = list->ai_addrlen;
    ADLOG(4, list->ai_family == AF_INET ? "*** IPv4 dest address->%s" : "*** IPv6 dest address->%s",
          dst.c_str());
    freeaddrinfo(list);
    w.enabled = true;
    return 0;
}

int vipw_sendto(int sock, const sockaddr_storage& dest, socklen_t len, const uint8_t* msg,
                size_t size) {
    size_t sent = 0;
    while (sent < size) {
        const ssize_t n =
            sendto(sock, msg + sent, size - sent, 0, reinterpret_cast<const sockaddr*>(&dest), len);
        if (n < 0 && (errno == EAGAIN || errno == EINPROGRESS)) {
            ADLOG(8, "send again. (sock=%d %d/%d)", sock, static_cast<int>(sent),
                  static_cast<int>(size));
            continue;
        }
        if (n < 0) {
            ADLOG(1, "sendto() failed. (sock=%d err=%d %d/%d)", sock, errno, static_cast<int>(sent),
                  static_cast<int>(size));
            return word(8, errno);
        }
        if (n == 0) {
            ADLOG(1, "invalid send size. (sock=%d err=%d %d/%d)", sock, errno,
                  static_cast<int>(sent), static_cast<int>(size));
            return word(8, 1);
        }
        sent += static_cast<size_t>(n);
    }
    char host[64] = "";
    const void* a =
        dest.ss_family == AF_INET
            ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(&dest)->sin_addr)
            : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(&dest)->sin6_addr);
    inet_ntop(dest.ss_family, a, host, sizeof host);
    const int port = ntohs(reinterpret_cast<const sockaddr_in*>(&dest)->sin_port);
    ADLOG(8, "send() OK. (sock=%d dest=%s/%d sent=%d/%d)", sock, host, port, static_cast<int>(sent),
          static_cast<int>(size));
    return 0;
}

int cycle(addrd::Item& item) {
    Worker& w = g_workers[item.index];
    const VIPW_PROTOCOL& p = gvipwprotocollist[w.protocolinx];
    const bool v4 = p.family == AF_INET;
    const Family& f = v4 ? g_rip.v4 : g_rip.v6;
    uint8_t buf[kRipBufSize];
    const int metric = addrd::term != 0 ? 16 : f.metric;
    const int len =
        vipw_build_msg(buf, w.protocolinx, f.command, g_rip.vip, g_rip.nexthopip, metric);
    if (len == 98) {
        ADLOG(1, "unknown version. (%d)", p.version);
        return 98;
    }
    ADLOG(8, "hd-cmd=%02x", buf[0]);
    ADLOG(8, "hd-ver=%02x", buf[1]);
    if (v4) {
        ADLOG(8, "dt-ip=%02x.%02x.%02x.%02x", buf[8], buf[9], buf[10], buf[11]);
        ADLOG(8, "dt-netmask=%02x.%02x.%02x.%02x", buf[12], buf[13], buf[14], buf[15]);
        ADLOG(8, "dt-nexthop=%02x.%02x.%02x.%02x", buf[16], buf[17], buf[18], buf[19]);
    }
    ADLOG(8, "dt-metric=%08x", static_cast<unsigned>(metric));
    for (size_t i = 0; i < w.psock.size(); ++i) {
        const int portnum = std::atoi((*w.port)[i].c_str());
        if (v4)
            reinterpret_cast<sockaddr_in*>(&w.dest)->sin_port =
                htons(static_cast<uint16_t>(portnum));
        else
            reinterpret_cast<sockaddr_in6*>(&w.dest)->sin6_port =
                htons(static_cast<uint16_t>(portnum));
        if (int r = vipw_sendto(w.psock[i], w.dest, w.destlen, buf, static_cast<size_t>(len));
            r != 0) {
            ADLOG(1, "vipw_sendto() failed. (ret=%d sock=%d[%d])", r, w.psock[i],
                  static_cast<int>(i));
            return r;
        }
    }
    return 0;
}

void close_worker(addrd::Item& item, bool) {
    Worker& w = g_workers[item.index];
    if (w.enabled) cycle(item);
    for (int& s : w.psock)
        if (s >= 0) {
            close(s);
            s = -1;
        }
}

int interval() {
    return g_rip.mcintv;
}

constexpr addrd::StatusText kTexts[] = {
    {0, "Success.", false},
    {1, "Initialize error.", false},
    {2, "Invalid interface. (err=", true},
    {3, "Get IP Address information error. (err=", true},
    {4, "Socket creation error. (err=", true},
    {5, "Socket option error. (err=", true},
    {6, "Socket bind error. (err=", true},
    {7, "Socket I/O error. (err=", true},
    {8, "Packet send error. (err=", true},
    {90, "Memory allocation error. (err=", true},
    {91, "", false},
    {92, "Timeout.", false},
};

std::string message(int status, int detail) {
    return addrd::status_text(kTexts, status, detail, "Internal error. (status=");
}

const addrd::Program kVipw = {"vipw", "vip", false, false,        read_sockopts, read_config,
                              items,  setup, cycle, close_worker, interval,      message};

}  // namespace

int main(int argc, char** argv) {
    return addrd::run(kVipw, argc, argv);
}
