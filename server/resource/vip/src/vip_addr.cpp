// The virtual address's own parts: its notation (address and optional prefix) and its
// interface, the one configured for this server, with an IPv4 alias of its own.
#include <arpa/inet.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cs_text.h"
#include "tracersc.h"
#include "vip.h"

int vip_div_ipmask(const char* text, ADDR_INFO* p) {
    ipv6flag = nic_ipck(text);
    const std::string_view t(text);
    const size_t slash = t.find('/');
    if (slash == std::string_view::npos) {
        if (!cs::copy_field(p->addr, t)) {
            TR(1, "VIP address is invalid");
            return 31;
        }
        return 0;
    }
    const std::string_view prefix = t.substr(slash + 1);
    if (prefix.empty()) {
        TR(1, "Mask is not set.");
        return 31;
    }
    char* end = nullptr;
    const std::string ptext(prefix);
    errno = 0;
    const long len = std::strtol(ptext.c_str(), &end, 10);
    if (*end != '\0' || errno != 0 || len > INT32_MAX || len < INT32_MIN) {
        TR(1, "Mask is invalid.(mask=%s)", ptext.c_str());
        return 31;
    }
    const long max = ipv6flag == 1 ? 128 : 32;
    if (len > max) {
        TR(1, "over max mask bit num.(mask bit=%d)", static_cast<int>(len));
        return 31;
    }
    if (!cs::copy_field(p->addr, t.substr(0, slash))) {
        TR(1, "VIP address is invalid");
        return 31;
    }
    uint8_t bytes[16];
    nic_mask_of(len < 0 ? 0 : static_cast<int>(len), ipv6flag == 1, p->mask, bytes);
    p->masklen = static_cast<int>(len);
    return 0;
}

int vip_take_address(const char* text, ADDR_INFO* p) {
    if (int r = vip_div_ipmask(text, p); r != 0) return r;
    // The address goes to the kernel and into commands: it must be one of its family.
    uint8_t bytes[16];
    if (!nic_pton(p->addr, ipv6flag == 1, bytes)) {
        TR(1, "VIP address is invalid");
        return 29;
    }
    return 0;
}

int vip_crt_macaddr(const char* text) {
    // This type copies 6 bytes of a link address: a longer one would be cut unseen.
    int parts = 1;
    for (const char* c = text; *c != '\0'; ++c) {
        if (*c == ':')
            ++parts;
        else if (!std::isxdigit(static_cast<unsigned char>(*c)))
            return 18;
    }
    return parts == 6 ? 0 : 18;
}

int vip_crt_vdevinfo(const IpList& list, vdevinfo& v) {
    const bool v6 = ipv6flag == 1;
    if (v.ifname[0] == '\0') {
        TR(1, "not found vip interface.");
        return 17;
    }
    const std::string conf(v.ifname);
    const std::string base = v6 ? conf : conf.substr(0, conf.find(':'));
    const bool has_mask = v.sipel.mask[0] != '\0';
    const ipaddrinfo* hit = nullptr;
    for (const ipaddrinfo& e : list) {
        const std::string name =
            v6 ? std::string(e.ifname) : std::string(e.ifname, strcspn(e.ifname, ":"));
        // An entry of the other family says nothing about this one's mask.
        if (name != base || (v6 ? addr_zero(e.nipel6.addr) : addr_zero(e.nipel.addr))) {
            TR(8, "ifname is different(%s).", e.ifname);
            continue;
        }
        hit = &e;
        break;
    }
    if (hit == nullptr) {
        TR(2, "Not found vip interface. [IF: %s]", v.ifname);
        if (v6) {
            if (!has_mask) v.sipel.masklen = 64;
            v.vdevname[0] = '\0';
            TR(4, "if    : %s", v.ifname);
            TR(4, "addr  : %s", v.sipel.addr);
            TR(4, "mask  : %d", v.sipel.masklen);
            return 0;
        }
        cs::copy_field(v.vdevname, v.ifname);
        cs::copy_field(v.ifname, base);
        if (!has_mask) {
            cs::copy_field(v.sipel.mask, "255.255.255.0");
            nic_pton(v.sipel.mask, false, v.nipel.mask);
        }
        addr_fill_bcast(v);
        TR(4, "vdev  : %s", v.vdevname);
        TR(4, "addr  : %s", v.sipel.addr);
        TR(4, "mask  : %s", v.sipel.mask);
        TR(4, "bcast : %s", v.bcast);
        return 0;
    }
    std::memcpy(v.smac, hit->smac, sizeof v.smac);
    std::memcpy(v.macaddr, hit->macaddr, 6);
    if (v6) {
        if (!has_mask) v.sipel.masklen = hit->sipel.masklen;
        v.vdevname[0] = '\0';
        TR(4, "if    : %s", v.ifname);
        TR(4, "addr  : %s", v.sipel.addr);
        TR(4, "mask  : %d", v.sipel.masklen);
        TR(4, "mac   : %s", v.smac);
        return 0;
    }
    if (int r = addr_place_ipv4(list, v, *hit); r != 0) return r;
    TR(4, "vdev  : %s", v.vdevname);
    TR(4, "addr  : %s", v.sipel.addr);
    TR(4, "mask  : %s", v.sipel.mask);
    TR(4, "bcast : %s", v.bcast);
    TR(4, "mac   : %s", v.smac);
    return 0;
}
