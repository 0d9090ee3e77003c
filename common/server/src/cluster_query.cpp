// The query of one cluster. An address that is one of this server's own (interfaces, the
// cluster's management address and its servers' public addresses) is answered by the local
// API server; any other is asked over HTTP for its web manager's own cluster answer, whose
// head and lines are read here with every length and field width checked.
#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <memory>

#include "apicl.h"
#include "cs_io.h"
#include "pages.h"
#include "search.h"

namespace {

std::mutex g_hostips_mutex;
std::string g_HostIPs;

constexpr int kPeerBuffer = 12288;

std::string cut(std::string_view s, size_t width) {
    return std::string(s.substr(0, width));
}

std::string or_blank(std::string s) {
    return s.empty() ? " " : s;
}

// Reads "Key=..." lines the way the peer writes them: quoted texts, numbers and bare
// words in order; a field that does not match ends the reading and keeps what was read.
class Fields {
  public:
    explicit Fields(std::string_view s) : s_(s) {}
    bool lit(std::string_view l) {
        if (!ok_ || s_.substr(0, l.size()) != l) return ok_ = false;
        s_.remove_prefix(l.size());
        return true;
    }
    bool quoted(std::string* out, size_t width) {
        if (!lit("\"")) return false;
        size_t end = s_.find('"');
        if (end == 0 || end == std::string_view::npos) return ok_ = false;
        *out = cut(s_.substr(0, end), width);
        s_.remove_prefix(end);
        return lit("\"");
    }
    template <typename T>
    bool number(T* out) {
        if (!ok_) return false;
        while (!s_.empty() && (s_[0] == ' ' || s_[0] == '\t')) s_.remove_prefix(1);
        std::string_view t = s_;
        if (!t.empty() && t[0] == '+') t.remove_prefix(1);
        long long v = 0;
        auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
        if (ec != std::errc()) return ok_ = false;
        *out = static_cast<T>(v);
        s_.remove_prefix(static_cast<size_t>(p - s_.data()));
        return true;
    }
    bool until(char stop, std::string* out, size_t width) {
        if (!ok_) return false;
        size_t end = std::min(s_.find(stop), s_.size());
        if (end == 0) return ok_ = false;
        *out = cut(s_.substr(0, end), width);
        s_.remove_prefix(end);
        return true;
    }
    bool word(std::string* out, size_t width) {
        if (!ok_) return false;
        while (!s_.empty() && (s_[0] == ' ' || s_[0] == '\t')) s_.remove_prefix(1);
        size_t end = std::min(s_.find_first_of(" \t"), s_.size());
        if (end == 0) return ok_ = false;
        *out = cut(s_.substr(0, end), width);
        s_.remove_prefix(end);
        return true;
    }

  private:
    std::string_view s_;
    bool ok_ = true;
};

bool istarts(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && strncasecmp(s.data(), prefix.data(), prefix.size()) == 0;
}

std::string_view trim_left(std::string_view s) {
    while (!s.empty() && (s[0] == ' ' || s[0] == '\t')) s.remove_prefix(1);
    return s;
}

int server_count_lines(const char* text, size_t pos) {
    int n = 0;
    for (const char* p = text + pos; *p; ++p) n += *p == '\n';
    return n + 1;
}

}  // namespace

bool has_cluster_name(const CLUSTER_INFO& c) {
    return !c.moxName.empty() && c.moxName != " ";
}

void ProbeStop::request_stop() {
    stop_ = true;
    std::lock_guard lock(mutex_);
    if (sock_ >= 0) shutdown(sock_, SHUT_RDWR);
}

void ProbeStop::set_socket(int fd) {
    std::lock_guard lock(mutex_);
    sock_ = fd;
    if (stop_ && fd >= 0) shutdown(fd, SHUT_RDWR);
}

void ProbeStop::close_socket() {
    std::lock_guard lock(mutex_);
    if (sock_ >= 0) {
        shutdown(sock_, SHUT_RDWR);
        close(sock_);
    }
    sock_ = -1;
}

// ---- answer lines ----

void cluster_line(std::string& out, int index, const CLUSTER_INFO& c, bool with_comment) {
    if (with_comment)
        appendf(out, "ClusterList[%d]=\"%s\",%d,\"%s\",%s,%d,\"%s\"\n", index, c.moxName.c_str(),
                static_cast<int>(c.moxStatus), c.moxIP.c_str(), c.moxPort.c_str(), c.moxSrvCount,
                c.moxComment.c_str());
    else
        appendf(out, "ClusterList[%d]=\"%s\",%d,\"%s\",%s,%d\n", index, c.moxName.c_str(),
                static_cast<int>(c.moxStatus), c.moxIP.c_str(), c.moxPort.c_str(), c.moxSrvCount);
}

void server_line(std::string& out, int index, const SERVER_INFO& s) {
    appendf(out, "ServerList[%d]=\"%s\",%d,\"%s\",\"%s\",\"%s\",\"%s\",%s\n", index,
            s.srvName.c_str(), static_cast<int>(s.srvStatus), s.srvOSType.c_str(),
            s.srvProduct.c_str(), s.srvVersion.c_str(), s.srvIP.c_str(), s.srvPort.c_str());
}

// ---- own addresses ----

int get_local_host_ip(std::string* list) {
    if (!list) return -1;
    ifaddrs* ifa = nullptr;
    if (getifaddrs(&ifa) != 0) {
        WLOG(8, "open ifconfig pipe error<%d>", errno);
        return -1;
    }
    std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> owner(ifa, freeifaddrs);
    for (ifaddrs* i = ifa; i; i = i->ifa_next) {
        if (!i->ifa_addr) continue;
        char text[INET6_ADDRSTRLEN] = {};
        if (i->ifa_addr->sa_family == AF_INET) {
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text,
                      sizeof text);
            if (std::strncmp(text, "127.0.0.1", 9) == 0) continue;
        } else if (i->ifa_addr->sa_family == AF_INET6) {
            inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr, text,
                      sizeof text);
        } else {
            continue;
        }
        *list += ",";
        *list += text;
    }
    return 0;
}

void GetClusterIps() {
    std::string ips = ",127.0.0.1";
    if (get_local_host_ip(&ips) != 0)
        WLOG(1, "get_local_host_ip() error.");
    else
        WLOG(8, "Localhost IPS: %s.", ips.c_str());
    if (api_client_init("vuvadi") != 0) {
        WLOG(1, "api_client_init() error.");
    } else {
        CLUSTER_INFO local;
        GetDovovezAraperty(&local, 0);
        ips += "," + local.moxIP;
        for (const SERVER_INFO& s : local.moxServerArray) ips += "," + s.srvIP;
        api_client_term("vuvadi");
    }
    ips += ",";
    std::replace(ips.begin(), ips.end(), '|', ',');
    WLOG(8, "ALL IPS: %s.", ips.c_str());
    std::lock_guard lock(g_hostips_mutex);
    g_HostIPs = std::move(ips);
}

int CheckIPv6Class(const unsigned char a[16]) {
    static const unsigned char loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static const unsigned char any[16] = {};
    if (std::memcmp(a, loopback, 16) == 0) return 0;
    if (a[0] == 0xff) return 1;
    if (std::memcmp(a, any, 16) == 0) return 2;
    return 3;
}

int changIP2form(const char* text, std::string* out) {
    if (!text || !out) {
        WLOG(32, "Parameters wrong.");
        return -1;
    }
    *out = text;
    if (!std::strchr(text, ':')) return 0;
    in6_addr a{};
    char back[INET6_ADDRSTRLEN] = {};
    if (inet_pton(AF_INET6, text, &a) != 1 || !inet_ntop(AF_INET6, &a, back, sizeof back))
        return -1;
    *out = back;
    return 0;
}

int isHostIP(const char* ip) {
    std::string list;
    {
        std::lock_guard lock(g_hostips_mutex);
        list = g_HostIPs;
    }
    WLOG(8, "host IP: %s", list.c_str());
    WLOG(8, "input IP: %s", ip);
    if (std::strncmp(ip, "127.", 4) == 0) {
        WLOG(32, "127.*");
        return 0;
    }
    if (std::strcmp(ip, "0.0.0.0") == 0) {
        WLOG(32, "0.0.0.0");
        return 0;
    }
    std::string form;
    if (changIP2form(ip, &form) == 0 && list.find("," + form + ",") != std::string::npos) {
        WLOG(32, "Host IP.");
        return 0;
    }
    in6_addr a{};
    if (std::strchr(ip, ':') && inet_pton(AF_INET6, ip, &a) == 1) {
        int cls = CheckIPv6Class(a.s6_addr);
        if (cls == 0 || cls == 2) return 0;
    }
    return -1;
}

int GetIPHostAddr(const char* text, int type, uint64_t* number, unsigned char* addr16) {
    if (!text || !number) return 0x10000003;
    if (type == 2) {
        in6_addr a{};
        if (inet_pton(AF_INET6, text, &a) != 1) {
            WLOG(1, "invalid IP: %s", text);
            return 0x10000003;
        }
        uint64_t v = 0;
        for (int i = 8; i < 16; ++i) v = (v << 8) | a.s6_addr[i];
        *number = v;
        if (addr16) std::memcpy(addr16, a.s6_addr, 16);
        return 0;
    }
    if (type == 1) {
        in_addr a{};
        if (inet_pton(AF_INET, text, &a) != 1) {
            WLOG(1, "invalid IP: %s", text);
            return 0x10000003;
        }
        *number = ntohl(a.s_addr);
        if (addr16) std::memcpy(addr16, &a.s_addr, 4);
        return 0;
    }
    return 0x10000003;
}

// ---- the local cluster ----

int GetDovovezAraperty(CLUSTER_INFO* rec, int quiet) {
    if (!quiet) WLOG(4, "Enter => %s", __func__);
    if (!rec) {
        WLOG(1, "invalid parameter.");
        return -1;
    }
    rec->moxName = " ";
    int result = -1;
    auto leave = [&](int rv) {
        if (rv != 0) rec->moxName = " ";
        if (!quiet) WLOG(4, "Leave <= %s", __func__);
        return rv;
    };
    char host[256] = {};
    if (get_hostname(host, sizeof host) < 0) {
        WLOG(1, "get_hostname() failed.");
        return leave(-1);
    }
    if (api_client_init("vuvadi") != 0) {
        WLOG(1, "api_client_init() failed.");
        return leave(-1);
    }
    {
        ApiConnection c;
        int rc = apicl_connect(host, &c.h);
        if (rc != 0) {
            c.h = nullptr;
            WLOG(1, "apicl_connect(%s) failed.", host);
            api_client_term("vuvadi");
            return leave(-1);
        }
        result = [&] {
            MOX_CLS_INFO_EX cls{};
            int size = sizeof cls;
            rc = apicl_clsinfo_get_ex(c.h, &cls, &size);
            if (rc != 0) {
                WLOG(1, "apicl_clsinfo_get_ex(%#x, ...) failed. errorcode=0x%0x", 0u, rc);
                return -1;
            }
            rec->moxName = or_blank(fld(cls.name));
            rec->moxPort = std::to_string(cls.wmport);
            rec->moxComment = or_blank(fld(cls.comment));
            MOX_MGIP_INFO mg{};
            size = sizeof mg;
            rc = apicl_mgip_get(c.h, &mg, &size);
            if (rc != 0) {
                WLOG(1, "apicl_mgip_get(%#x, ...) failed. errorcode=0x%0x", 0u, rc);
                rec->moxIP = " ";
            } else {
                rec->moxIP = or_blank(fld(mg.mgipaddr));
            }
            MOX_CLS_STAT st{};
            size = sizeof st;
            rc = apicl_clsstat_get(c.h, &st, &size);
            if (rc != 0) {
                WLOG(1, "apicl_clsstat_get(%#x, ...) failed. errorcode=0x%0x", 0u, rc);
                rec->moxStatus = 9;
            } else {
                rec->moxStatus = st.color;
            }
            int max = std::max(g_conf.srvmaxnum, 0);
            std::vector<MOX_NAME> names(static_cast<size_t>(max));
            size = static_cast<int>(names.size() * sizeof(MOX_NAME));
            rc = apicl_srv_enum(c.h, names.data(), &size);
            if (rc != 0) {
                WLOG(1, "apicl_srv_enum(%#x, ...) failed. errorcode=0x%0x", 0u, rc);
                return -1;
            }
            int n = std::clamp(size / static_cast<int>(sizeof(MOX_NAME)), 0, max);
            rec->moxSrvCount = n;
            rec->moxServerArray.assign(static_cast<size_t>(n), SERVER_INFO{});
            for (int i = 0; i < n; ++i) {
                SERVER_INFO& s = rec->moxServerArray[static_cast<size_t>(i)];
                std::string name = fld(names[static_cast<size_t>(i)].name);
                WLOG(16, "server[%d] name: \"%s\"\n", i, name.c_str());
                s.srvName = or_blank(name);
                s.srvOSType = s.srvProduct = s.srvVersion = s.srvIP = " ";
                if (name.empty()) continue;
                MOX_SRV_STAT_EX ss{};
                size = sizeof ss;
                rc = apicl_srvstat_get_ex(c.h, name.c_str(), &ss, &size);
                if (rc != 0)
                    WLOG(1, "apicl_srvstat_get_ex(%#x, %s, ...) failed. errorcode=0x%0x", 0u,
                         name.c_str(), rc);
                s.srvStatus = rc == 0 ? ss.stat2 : 9;
                s.srvPort = rec->moxPort;
                s.srvIP.clear();
                std::vector<char> info;
                rc = read_sized(info, [&](void* b, int* sz) {
                    return apicl_srvinfo_get_ex(c.h, name.c_str(), static_cast<MOX_SRV_INFO_EX*>(b),
                                                sz);
                });
                if (rc != 0 || info.size() < sizeof(MOX_SRV_INFO_EX)) {
                    WLOG(1, "apicl_srvinfo_get_ex(%#x, %s, ...) failed. errorcode=0x%0x", 0u,
                         name.c_str(), rc);
                    s.srvIP = " ";
                    continue;
                }
                MOX_SRV_INFO_EX head;
                std::memcpy(&head, info.data(), sizeof head);
                s.srvOSType = fld(head.ostype);
                s.srvProduct = fld(head.product);
                s.srvVersion = fld(head.version);
                s.srvName = fld(head.name);
                for (size_t at = sizeof head; at + sizeof(MOX_DEV_INFO) <= info.size();
                     at += sizeof(MOX_DEV_INFO)) {
                    MOX_DEV_INFO dev;
                    std::memcpy(&dev, info.data() + at, sizeof dev);
                    if (fld(dev.type) == "public") s.srvIP += fld(dev.info) + "|";
                }
                if (!s.srvIP.empty()) s.srvIP.pop_back();
                s.srvIP = cut(s.srvIP, kSrvIpWidth);
                WLOG(16, "server IP: %s", s.srvIP.c_str());
                for (std::string* f :
                     {&s.srvOSType, &s.srvProduct, &s.srvVersion, &s.srvName, &s.srvIP})
                    *f = or_blank(*f);
            }
            return 0;
        }();
        if (c.h && apicl_close(c.h) != 0) WLOG(1, "apicl_close failed!");
        c.h = nullptr;
    }
    api_client_term("vuvadi");
    return leave(result);
}

// ---- a remote cluster ----

int connect_cluster_server(const char* ip, const char* port, ProbeStop* stop) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* res = nullptr;
    if (getaddrinfo(ip, port, &hints, &res) != 0) {
        WLOG(8, "getaddrinfo(NULL, NULL) failed(errno:%d).", errno);
        return -1;
    }
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(res, freeaddrinfo);
    int timeout = std::max(1, g_conf.timeout);
    for (addrinfo* a = res; a; a = a->ai_next) {
        if (stop && stop->stopped()) break;
        int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            WLOG(2, "socket() failed(errno:%d).", errno);
            continue;
        }
        if (stop) stop->set_socket(fd);
        auto fail = [&] {
            if (stop)
                stop->close_socket();
            else
                close(fd);
        };
        timeval tv{timeout, 0};
        if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0)
            WLOG(2, "setsockopt(SO_RCVTIMEO) sock = %d,errno = %d", fd, errno);
        if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0)
            WLOG(2, "setsockopt(SO_SNDTIMEO) sock = %d,errno = %d", fd, errno);
        // Waited for in short steps so that a stop request is seen.
        cs::ConnectLimits limits;
        limits.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout);
        limits.slice = std::chrono::milliseconds(200);
        if (stop) limits.stopped = [stop] { return stop->stopped(); };
        const cs::ConnectOutcome out = cs::connect_within(fd, a->ai_addr, a->ai_addrlen, limits);
        if (!out.ok()) {
            // A refused or unreachable peer fails here too, not at the first request.
            if (out.waited) WLOG(8, "select() failed(errno:%d).", out.error);
            fail();
            continue;
        }
        return fd;
    }
    WLOG(1, "can not create local socket.");
    return -1;
}

int recv_http_entity(int sock, char* buf, int* len) {
    if (sock < 0 || !buf || !len || *len < 2) {
        WLOG(1, "invalid parameter.");
        return -1;
    }
    // One byte stays free for the terminator.
    int size = *len - 1;
    *len = 0;
    ssize_t n = recv(sock, buf, static_cast<size_t>(size), MSG_PEEK);
    if (n <= 0) {
        WLOG(2, "error(%d):recv( , , , MSG_PEEK) = %d", errno, static_cast<int>(n));
        return -1;
    }
    ssize_t end = -1;
    for (ssize_t i = 0; i < n; ++i) {
        if (buf[i] == '\0') {
            WLOG(2, "NULL in headers");
            return -1;
        }
        if (buf[i] == '\r' && i > 0 && buf[i - 1] == '\n') {
            end = i;
            break;
        }
    }
    if (end < 0) return 0;
    size_t hlen = static_cast<size_t>(end) + 1;
    if (static_cast<ssize_t>(hlen) < n && buf[hlen] == '\n') ++hlen;
    std::string head(hlen, '\0');
    ssize_t got = recv(sock, head.data(), hlen, MSG_WAITALL);
    if (got != static_cast<ssize_t>(hlen)) {
        WLOG(2, "error(%d):recv( , , %d, 0) = %d", errno, static_cast<int>(hlen),
             static_cast<int>(got));
        return -1;
    }
    std::string_view h = head;
    size_t eol = h.find_first_of("\r\n");
    std::string status(h.substr(0, eol));
    WLOG(8, "HTTP Status-Line: %s", status.c_str());
    std::string_view st = trim_left(status);
    size_t last = st.find_last_of(" \t");
    std::string_view reason = last == std::string_view::npos ? st : trim_left(st.substr(last));
    if (!istarts(st, "HTTP") || !istarts(reason, "OK")) {
        WLOG(1, "HTTP Status-Line: %s", status.c_str());
        return -1;
    }
    long entity = 0;
    size_t pos = eol == std::string_view::npos ? h.size() : eol;
    while (pos < h.size()) {
        if (h[pos] == '\r') ++pos;
        if (pos < h.size() && h[pos] == '\n') ++pos;
        size_t e = std::min(h.find_first_of("\r\n", pos), h.size());
        std::string_view line = h.substr(pos, e - pos);
        pos = e;
        if (line.empty()) break;
        size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view name = line.substr(0, colon);
        std::string_view value = trim_left(line.substr(colon + 1));
        if (name.size() == 14 && strncasecmp(name.data(), "Content-length", 14) == 0 &&
            !value.empty()) {
            std::from_chars(value.data(), value.data() + value.size(), entity);
            break;
        }
    }
    if (entity < 0) entity = 0;
    if (entity > size) {
        WLOG(1, "buffer is too small to contain the entity.(%d/%d)", static_cast<int>(entity),
             size);
        return -1;
    }
    long have = 0;
    while (have < entity) {
        ssize_t r = recv(sock, buf + have, static_cast<size_t>(entity - have), 0);
        if (r <= 0) {
            WLOG(2, "error(%d):recv( , , %d, 0) = %d", errno, static_cast<int>(entity - have),
                 static_cast<int>(r));
            return -1;
        }
        have += r;
    }
    buf[have] = '\0';
    *len = static_cast<int>(have);
    return 0;
}

int StrGetLine(const char* text, std::string* line, size_t* pos) {
    if (!text || !line || !pos) return -1;
    const char* p = text + *pos;
    size_t n = std::strcspn(p, "\r\n");
    line->assign(p, n);
    p += n;
    if (*p == '\r') ++p;
    if (*p == '\n') ++p;
    *pos = static_cast<size_t>(p - text);
    return 0;
}

int AnalyzeClusterInfo(const char* text, CLUSTER_INFO* rec) {
    if (!rec || !text) {
        WLOG(1, "invalid parameter.");
        return -1;
    }
    size_t pos = 0;
    std::string line;
    auto next = [&] {
        if (StrGetLine(text, &line, &pos) == 0) return true;
        WLOG(8, "StrGetLine err!");
        return false;
    };
    if (!next() || !next()) return -1;
    {
        Fields f(line);
        f.lit("ClusterList[0]=") && f.quoted(&rec->moxName, kNameWidth) && f.lit(",") &&
            f.number(&rec->moxStatus) && f.lit(",") && f.quoted(&rec->moxIP, kIpWidth) &&
            f.lit(",") && f.until(',', &rec->moxPort, kPortWidth) && f.lit(",") &&
            f.number(&rec->moxSrvCount);
    }
    if (rec->moxSrvCount > 0) {
        if (!next()) return -1;
        int count = -1;
        Fields f(line);
        if (!(f.lit("ServerList.Length=") && f.number(&count)) || count != rec->moxSrvCount ||
            count > server_count_lines(text, pos)) {
            WLOG(8, "server count invalid!");
            return -1;
        }
        rec->moxServerArray.assign(static_cast<size_t>(count), SERVER_INFO{});
        for (SERVER_INFO& s : rec->moxServerArray) {
            if (!next()) return -1;
            Fields g(line);
            int index = 0;
            g.lit("ServerList[") && g.number(&index) && g.lit("]=") &&
                g.quoted(&s.srvName, kNameWidth) && g.lit(",") && g.number(&s.srvStatus) &&
                g.lit(",") && g.quoted(&s.srvOSType, kNameWidth) && g.lit(",") &&
                g.quoted(&s.srvProduct, kNameWidth) && g.lit(",") &&
                g.quoted(&s.srvVersion, kVersionWidth) && g.lit(",") &&
                g.quoted(&s.srvIP, kSrvIpWidth) && g.lit(",") && g.word(&s.srvPort, kPortWidth);
            if (s.srvPort.empty()) s.srvPort = rec->moxPort;
        }
    } else if (!next()) {
        return -1;
    }
    if (!next()) return -1;
    int code = -1;
    Fields f(line);
    if (!(f.lit("ErrorCode=") && f.number(&code))) return -1;
    if (code != 0) {
        WLOG(8, "%s", line.c_str());
        return -1;
    }
    return 0;
}

int GetRemoteClusterInfo(CLUSTER_INFO* rec, ProbeStop* stop) {
    auto failed = [&] {
        rec->moxName = " ";
        if (stop) stop->close_socket();
        return -1;
    };
    ProbeStop own;
    if (!stop) stop = &own;
    int fd = connect_cluster_server(rec->moxIP.c_str(), rec->moxPort.c_str(), stop);
    if (fd < 0) {
        WLOG(8, "connect_cluster_server(%s, %s) error.", rec->moxIP.c_str(), rec->moxPort.c_str());
        return failed();
    }
    static const char query[] = "GET /GetDovovezAraperty.js?Count=0 HTTP/1.1\r\n\r\n";
    size_t sent = 0;
    while (sent < sizeof query - 1) {
        if (stop->stopped()) return failed();
        ssize_t w = send(fd, query + sent, sizeof query - 1 - sent, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            WLOG(1, "send() failed(errno:%d).", errno);
            return failed();
        }
        sent += static_cast<size_t>(w);
    }
    std::vector<char> buf(kPeerBuffer + 1);
    int len = static_cast<int>(buf.size());
    if (stop->stopped() || recv_http_entity(fd, buf.data(), &len) != 0 || len == 0) {
        WLOG(1, "recv_http_entity() failed.");
        return failed();
    }
    stop->close_socket();
    if (stop->stopped() || AnalyzeClusterInfo(buf.data(), rec) != 0) {
        rec->moxName = " ";
        return -1;
    }
    return 0;
}

int GetClusterInfo(const char* ip, const char* port, CLUSTER_INFO* rec, ProbeStop* stop) {
    if (!ip || !port || !rec) {
        WLOG(1, "invalid parameter.");
        return -1;
    }
    WLOG(32, "IP=%s, Port=%s.", ip, port);
    bool dot = std::strchr(ip, '.') != nullptr;
    if ((dot && std::strlen(ip) < 7) || (!dot && !std::strchr(ip, ':'))) {
        WLOG(8, "invalid IP: %s.", ip);
        return -1;
    }
    *rec = CLUSTER_INFO{};
    rec->moxIP = cut(ip, kIpWidth);
    rec->moxPort = cut(port, kPortWidth);
    int rv = 0;
    if (isHostIP(ip) != 0) {
        if (GetRemoteClusterInfo(rec, stop) != 0) {
            WLOG(1, "GetRemoteClusterInfo() error.");
            rv = -1;
        }
    } else if (GetDovovezAraperty(rec, 0) != 0) {
        WLOG(1, " get host kestravion info error.");
        rv = -1;
    } else if (rec->moxPort != port) {
        WLOG(1, " kestravion Port inconsistend. Req Port(%s), Get Port(%s).", port,
             rec->moxPort.c_str());
        rv = -1;
    }
    if (rv != 0) {
        *rec = CLUSTER_INFO{};
        return -1;
    }
    WLOG(4, "Succeed to get the cluster Info from [%.80s]:%.8s", ip, port);
    return 0;
}

// ---- refresh of one known cluster ----

void UpdateClustersTh(UPDATE_LIST* e) {
    if (!e) return;
    CLUSTER_INFO& rec = e->clusterInfo;
    rec = CLUSTER_INFO{};
    rec.moxIP = e->strMgrIP;
    rec.moxPort = e->strPort;
    if ((GetClusterInfo(e->strMgrIP.c_str(), e->strPort.c_str(), &rec, &e->stop) != 0 ||
         rec.moxName.empty()) &&
        e->updateMethod != 0 && e->has_pub && !e->stop.stopped()) {
        WLOG(8, "start publan update.");
        std::string_view rest = e->pstrPubIP;
        while (isService && !e->stop.stopped()) {
            size_t bar = rest.find('|');
            std::string ip(rest.substr(0, bar));
            int rv = GetClusterInfo(ip.c_str(), e->strPort.c_str(), &rec, &e->stop);
            if (bar == std::string_view::npos) break;
            if (rv == 0 && rec.moxName == e->strMoxName) break;
            rec = CLUSTER_INFO{};
            rest.remove_prefix(bar + 1);
        }
    }
    e->endUpdate = 1;
}
