// The server check: every connected server must report (plug-in "moxgetsrvinfo") the host
// name its node entry gives it and own each interconnect address configured for it. The
// report is outside input: its fields are bounded and a malformed report fails the check.
#include "cfmgr_check.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "cfmgr_int.h"

#include "cs_text.h"
namespace {

bool parse_int(std::string_view s, int& out) {
    const auto r = std::from_chars(s.data(), s.data() + s.size(), out);
    return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// The three double-quoted fields of an address line.
bool quoted_fields(std::string_view line, std::string_view (&fields)[3]) {
    size_t pos = 0;
    for (int i = 0; i < 3; ++i) {
        const size_t open = line.find('"', pos);
        if (open == std::string_view::npos) return false;
        const size_t close = line.find('"', open + 1);
        if (close == std::string_view::npos) return false;
        fields[i] = line.substr(open + 1, close - open - 1);
        pos = close + 1;
        if (i < 2) {
            const size_t comma = line.find(',', pos);
            if (comma == std::string_view::npos) return false;
            pos = comma + 1;
        }
    }
    return true;
}

bool same_address(const CF_IP_INFO& want, const CF_IP_INFO& got, bool scoped) {
    if (want.type != got.type) return false;
    if (want.type == 0) return std::memcmp(want.v4.addr, got.v4.addr, 4) == 0;
    if (std::memcmp(want.v6.addr, got.v6.addr, 16) != 0) return false;
    return !scoped || want.v6.scope == got.v6.scope;
}

int check_one(TRNCL_CONNECTION_INFO* c, bool single) {
    static const char request[] = "GetNetInfo";
    unsigned int size = 0;
    int rc = getparam("moxgetsrvinfo", sizeof request, request, &size, nullptr, c);
    if (rc != 100) {
        CFLOG(1, "getparam() faild(ret:%d)", rc);
        return CF_ERR_CHECK;
    }
    CFLOG(4, "getparam() buffer is small(size:%d)", static_cast<int>(size));
    std::string buf(size, '\0');
    if ((rc = getparam("moxgetsrvinfo", sizeof request, request, &size, buf.data(), c)) != 0) {
        CFLOG(1, "getparam() faild(ret:%d)", rc);
        return CF_ERR_CHECK;
    }
    buf.resize(std::min<size_t>(size, buf.size()));
    CF_HOST_INFO host;
    if ((rc = analyzebuf(buf, host)) != 0) {
        CFLOG(1, "analyzebuf() faild(ret:%d)", rc);
        return rc == CF_ERR_MEMORY ? CF_ERR_MEMORY : CF_ERR_CHECK;
    }
    if (host.name != c->nodeinfo.szhost) {
        CFLOG(1, "can not find the server.");
        return CF_ERR_CHECK;
    }
    for (int i = 0; i < c->nodeinfo.nipnum && c->nodeinfo.plan != nullptr; ++i) {
        const char* ip = c->nodeinfo.plan[i].szip;
        if (ip[0] == '\0') continue;
        if (int orc = cf_host_owns(host, ip, single); orc != 0) return orc;
    }
    return 0;
}

}  // namespace

int cf_host_owns(const CF_HOST_INFO& host, const char* ip, bool single) {
    CF_IP_INFO want{};
    if (int arc = addr_to_sin(ip, want); arc != 0) {
        CFLOG(1, "addr_to_sin() faild(ret:%d)", arc);
        return CF_ERR_CHECK;
    }
    const bool scoped = std::strchr(ip, '%') != nullptr;
    for (const auto& got : host.addrs)
        if (same_address(want, got, scoped)) return 0;
    if (strcasecmp(ip, "127.0.0.1") == 0 && single) {
        CFLOG(4, "the ip address is 127.0.0.1, and only one node.");
        return 0;
    }
    CFLOG(1, "can not find the ipaddr.");
    if (want.type == 1 && scoped) CFLOG(1, "ip index: %d", want.v6.scope);
    return CF_ERR_CHECK;
}

int addr_to_sin(const char* text, CF_IP_INFO& rec) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* res = nullptr;
    if (int rc = getaddrinfo(text, nullptr, &hints, &res); rc != 0 || res == nullptr) {
        CFLOG(1, "getaddrinfo() failed(%d, err:%d, ipaddr:%s).", rc, errno, text);
        return 1;
    }
    if (res->ai_family == AF_INET) {
        rec.type = 0;
        std::memcpy(rec.v4.addr, &reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr, 4);
    } else if (res->ai_family == AF_INET6) {
        rec.type = 1;
        std::memcpy(rec.v6.addr, &reinterpret_cast<sockaddr_in6*>(res->ai_addr)->sin6_addr, 16);
        const char* pct = std::strchr(text, '%');
        rec.v6.scope = -1;
        if (pct != nullptr) {
            int scope = 0;
            const char* end = pct + 1 + std::strspn(pct + 1, "0123456789");
            std::from_chars(pct + 1, end, scope);
            rec.v6.scope = scope;
        }
    }
    freeaddrinfo(res);
    return 0;
}

int analyzebuf(std::string_view text, CF_HOST_INFO& out) {
    text = text.substr(0, text.find('\0'));
    std::vector<std::string_view> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string_view::npos) nl = text.size();
        lines.push_back(text.substr(pos, nl - pos));
        pos = nl + 1;
    }
    auto bad = [] {
        CFLOG(1, "bad string.");
        return CF_ERR_BADSTRING;
    };
    if (lines.size() < 2 || lines[0].substr(0, 4) != "Comp" || lines[1].substr(0, 4) != "IpAd")
        return bad();
    const size_t eq0 = lines[0].find('=');
    const size_t eq1 = lines[1].find('=');
    if (eq0 == std::string_view::npos || eq1 == std::string_view::npos) return bad();
    const std::string_view name = lines[0].substr(eq0 + 1);
    int n = 0;
    if (name.size() > 255 || !parse_int(lines[1].substr(eq1 + 1), n) || n < 0 ||
        static_cast<size_t>(n) > lines.size() - 2)
        return bad();
    out.name.assign(name);
    out.addrs.assign(static_cast<size_t>(n), CF_IP_INFO{});
    for (int i = 0; i < n; ++i) {
        const std::string_view line = lines[2 + static_cast<size_t>(i)];
        std::string_view f[3];
        int type = 0, mask = 0;
        if (line.substr(0, 4) != "IpAd" || !quoted_fields(line, f) || f[1].size() > 45 ||
            !parse_int(f[0], type) || !parse_int(f[2], mask))
            return bad();
        CF_IP_INFO& rec = out.addrs[static_cast<size_t>(i)];
        if (addr_to_sin(std::string(f[1]).c_str(), rec) != 0) {
            CFLOG(1, "addr_to_sin failed.");
            return bad();
        }
        if (rec.type == 0)
            rec.v4.mask = mask;
        else
            rec.v6.mask = mask;
    }
    return 0;
}

int getparam(const char* id, unsigned int in_size, const void* in, unsigned int* out_size,
             void* out, TRNCL_CONNECTION_INFO* conn) {
    const TRNCL_DATA_INFO saved = conn->datainfo;
    std::memset(&conn->datainfo, 0, sizeof conn->datainfo);
    TRNCL_GET_PARAM_INFO& p = conn->datainfo.getparam;
    cs::copy_field(p.id, id);
    p.in_size = in_size;
    p.in_data = const_cast<void*>(in);
    const int rc = trncl_getparam(conn);
    int result;
    if (rc != 0 && rc != TRNCL_RET_FAIL_SERVER) {
        CFLOG(1, "trncl_getparam() faild(%#x).", rc);
        result = rc | 0x4000000;
    } else if (conn->status > 1) {
        CFLOG(1, "sv=%s status (%#x)", conn->cnhost, conn->status);
        result = p.ret | 0x8000000;
    } else if (p.ret != 0) {
        CFLOG(1, "command failed. ");
        result = p.ret | 0x8000000;
    } else if (out != nullptr && *out_size >= p.out_size) {
        if (p.out_size > 0 && p.out_data != nullptr) std::memcpy(out, p.out_data, p.out_size);
        *out_size = p.out_size;
        result = 0;
    } else {
        *out_size = p.out_size;
        result = 100;
    }
    std::free(p.out_data);
    conn->datainfo = saved;
    return result;
}

extern "C" MOX_EXPORT int cfmgr_check_param(TRNCL_CONNECTION_INFO* connections) {
    const bool single = connections != nullptr && connections->next == nullptr;
    for (auto* c = connections; c != nullptr; c = c->next)
        if (int rc = check_one(c, single); rc != 0) return rc;
    return 0;
}
