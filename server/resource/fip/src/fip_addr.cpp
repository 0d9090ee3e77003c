// The floating address's own parts: its notation (address, prefix or mask, alias) and the
// choice of its interface, the one whose subnet holds the address unless the notation
// names one.
#include <arpa/inet.h>

#include <cstring>
#include <string>

#include "cs_text.h"
#include "fip.h"
#include "tracersc.h"

int fip_div_ipmask(const char* text, ADDR_INFO* p) {
    ipv6flag = nic_ipck(text);
    // The address goes to the kernel and into commands: before anything else it must be
    // an address of its family.
    const std::string_view t(text);
    const std::string addrpart(t.substr(0, t.find_first_of("/%")));
    uint8_t bytes[16];
    if (!nic_pton(addrpart.c_str(), ipv6flag == 1, bytes)) {
        TR(1, "FIP address is invalid");
        return 29;
    }
    AddrNotation n;
    std::memcpy(n.ifname, p->ifname, sizeof n.ifname);
    const int r = nic_div_notation(text, ipv6flag == 1, NotationStyle::agent, n);
    if (r != 0) return r;
    std::memcpy(p->addr, n.addr, sizeof p->addr);
    if (n.mask[0] != '\0') {
        std::memcpy(p->mask, n.mask, sizeof p->mask);
        p->masklen = n.masklen;
    }
    std::memcpy(p->ifname, n.ifname, sizeof p->ifname);
    if (n.fullnotation) fullnotation = 1;
    return 0;
}

int fip_crt_vdevinfo(const IpList& list, vdevinfo& v) {
    const bool v6 = ipv6flag == 1;
    const bool configured = v.ifname[0] != '\0';
    const std::string conf(v.ifname);
    const std::string base = conf.substr(0, conf.find(':'));
    const bool has_mask = v.sipel.mask[0] != '\0';
    const ipaddrinfo* hit = nullptr;
    for (const ipaddrinfo& e : list) {
        const std::string name(e.ifname, strcspn(e.ifname, ":"));
        if (configured) {
            if (name != base) {
                TR(8, "different ifname. fipdev:[%s] phydev[%s].", v.ifname, e.ifname);
                continue;
            }
            if (v6 ? addr_zero(e.nipel6.addr) : addr_zero(e.nipel.addr))
                continue;  // an entry of the other family
            hit = &e;
            break;
        }
        bool match = true;
        if (v6) {
            if (e.nipel6.mask[0] == 0 || e.nipel6.mask[15] == 0xff) continue;
            const uint8_t* m = has_mask ? v.nipel6.mask : e.nipel6.mask;
            for (int i = 0; i < 16; ++i)
                match = match && (e.nipel6.addr[i] & e.nipel6.mask[i]) == (v.nipel6.addr[i] & m[i]);
        } else {
            uint32_t em = 0;
            std::memcpy(&em, e.nipel.mask, 4);
            if (em == 0 || em == 0xffffffffu) continue;
            const uint8_t* m = has_mask ? v.nipel.mask : e.nipel.mask;
            for (int i = 0; i < 4; ++i)
                match = match && (e.nipel.addr[i] & e.nipel.mask[i]) == (v.nipel.addr[i] & m[i]);
        }
        if (match) {
            hit = &e;
            break;
        }
    }
    if (hit == nullptr) {
        if (!configured) {
            TR(1, "Not found fip interface. [IP: %s]", v.sipel.addr);
            addr_text("Fip interface was not found.");
            return 17;
        }
        TR(2, "Not found fip interface. [IF: %s]", v.ifname);
        cs::copy_field(v.vdevname, v.ifname);
        if (v6) {
            if (!has_mask) v.sipel.masklen = 64;
            TR(4, "vdev : %s, addr : %s", v.vdevname, v.sipel.addr);
            TR(4, "mask  : %d", v.sipel.masklen);
        } else {
            if (!has_mask) {
                cs::copy_field(v.sipel.mask, "255.255.255.0");
                nic_pton(v.sipel.mask, false, v.nipel.mask);
            }
            addr_fill_bcast(v);
            TR(4, "vdev : %s, addr : %s", v.vdevname, v.sipel.addr);
            TR(4, "mask  : %s", v.sipel.mask);
            TR(4, "bcast : %s", v.bcast);
        }
        return 0;
    }
    if (!configured)
        cs::copy_field(v.ifname, std::string_view(hit->ifname, strcspn(hit->ifname, ":")));
    std::memcpy(v.smac, hit->smac, sizeof v.smac);
    std::memcpy(v.macaddr, hit->macaddr, sizeof v.macaddr);
    if (v6) {
        if (!has_mask) v.sipel.masklen = hit->sipel.masklen;
        TR(4, "if : %s, addr : %s, mask : %d", v.ifname, v.sipel.addr, v.sipel.masklen);
        v.vdevname[0] = '\0';
        return 0;
    }
    if (int r = addr_place_ipv4(list, v, *hit); r != 0) return r;
    TR(4, "vdev : %s, addr : %s, mask : %s, bcast : %s", v.vdevname, v.sipel.addr, v.sipel.mask,
       v.bcast);
    return 0;
}
