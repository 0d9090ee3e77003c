// The agent's side of the interface operations: the interface list read by the ifconfig
// command or by system calls, the choice of interface and alias for the virtual address,
// and adding and removing it. Commands run with an argument vector and a time-out of
// "ifconfig/timeout" seconds; their output goes to /dev/null.
#include <arpa/inet.h>
#include <fcntl.h>
#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstring>

#include "cs_fd.h"
#include "cs_run.h"
#include "cs_text.h"
#include "tracersc.h"
#include "vip.h"

namespace {

std::chrono::microseconds command_time(const VIP_INFO* p) {
    return std::chrono::microseconds(static_cast<long long>(p->ifconftout) * 1000000);
}

std::string command_path(const VIP_INFO* p) {
    if (std::strchr(p->ifconfcmd, '/') != nullptr) return p->ifconfcmd;
    auto found = cs::find_program(p->ifconfcmd);
    return found ? *found : std::string(p->ifconfcmd);
}

// One add or remove command; 0, 3 non-zero exit, 11 killed or not run, 23 time-out.
int vip_cmd_system(const VIP_INFO* p, std::vector<std::string> args, const std::string& shown) {
    if (p->ifconftout <= 0) {
        TR(1, "thread timeout. command :ifconfig");
        vip_text_status(23);
        return 23;
    }
    cs::UniqueFd null(open("/dev/null", O_RDWR | O_CLOEXEC));
    cs::ChildSpec spec;
    spec.path = command_path(p);
    spec.argv = std::move(args);
    spec.argv.insert(spec.argv.begin(), spec.path);
    spec.stdio[0] = spec.stdio[1] = spec.stdio[2] = null.get();
    TR(4, "system(%s)...", shown.c_str());
    const cs::ChildResult r =
        cs::run_child(spec, std::chrono::duration_cast<std::chrono::milliseconds>(command_time(p)));
    if (r.end == cs::ChildEnd::timed_out) {
        TR(1, "thread timeout. command :ifconfig");
        vip_text_status(23);
        return 23;
    }
    if (r.end != cs::ChildEnd::exited) {
        TR(1, "system(%s) failed. (ret=%d)", shown.c_str(), r.wait_status);
        vip_text_status(11);
        return 11;
    }
    if (r.value != 0) {
        TR(1, "%s failed. (ret=%d)", shown.c_str(), r.value);
        vip_text_status(3);
        return 3;
    }
    TR(4, "%s succeeded.", shown.c_str());
    return 0;
}

int vip_get_ipaddrlist(IpList& list, const VIP_INFO* p) {
    if (p->ifconftout <= 0) {
        TR(1, "thread timeout. command :ifconfig");
        vip_text_status(23);
        return 23;
    }
    cs::ChildSpec spec;
    spec.path = command_path(p);
    spec.argv = {spec.path, "-a"};
    const auto run = cs::run_captured(
        spec, std::chrono::duration_cast<std::chrono::milliseconds>(command_time(p)));
    const std::string shown = std::string(p->ifconfcmd) + " -a";
    if (run.result.end == cs::ChildEnd::timed_out) {
        TR(1, "thread timeout. command :ifconfig");
        vip_text_status(23);
        return 23;
    }
    if (run.result.end == cs::ChildEnd::not_started) {
        TR(1, "popen() failed. (errno=%d)", run.result.value);
        vip_text_status(12);
        return 12;
    }
    if (run.result.end != cs::ChildEnd::exited) {
        TR(1, "pclose(%s) error. (ret=%d,errno=%d)", shown.c_str(), run.result.wait_status, 0);
        vip_text("Command failed. (%s(%s), errno=%d)", "pclose", shown.c_str(), 0);
        return 11;
    }
    if (run.result.value != 0) {
        TR(1, "%s : failed. (ret=%d)", shown.c_str(), run.result.value);
        vip_text("Command failed. (%s, ret=%d)", shown.c_str(), run.result.value);
        return 3;
    }
    const int r = nic_parse_ifconfig(run.output, ipv6flag == 1, true, NotationStyle::agent, list);
    if (r == 18) vip_text_status(18);
    if (r != 0) return r;
    for (const ipaddrinfo& e : list)
        if (e.smac[0] != '\0' && vip_crt_macaddr(e.smac) != 0) {
            TR(1, "mac adderss is invalid.");
            vip_text_status(18);
            return 18;
        }
    nic_log_list(list, ipv6flag == 1);
    return 0;
}

template <size_t N>
bool zero(const uint8_t (&b)[N]) {
    for (uint8_t x : b)
        if (x != 0) return false;
    return true;
}

std::string text_of(const uint8_t* bytes, bool v6) {
    char b[46] = "";
    inet_ntop(v6 ? AF_INET6 : AF_INET, bytes, b, sizeof b);
    return b;
}

}  // namespace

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

int vip_ifconfig_mkth(IpList& list, VIP_INFO* p) {
    if (IsIfconfig) return vip_get_ipaddrlist(list, p);
    if (int r = nic_get_all_info(list); r != 0) {
        TR(1, "nic_get_all_info() failed. (ret(in nicCommon)=%d)", r);
        vip_text("Get nic info failed.");
        return 38;
    }
    nic_log_list(list, ipv6flag == 1);
    return 0;
}

int vip_chk_ifname(const IpList& list, const char* name) {
    for (const ipaddrinfo& e : list)
        if (strcasecmp(e.ifname, name) == 0) return 1;
    return 0;
}

const ipaddrinfo* vip_find_addr(const IpList& list, const vdevinfo& v) {
    for (const ipaddrinfo& e : list) {
        if (ipv6flag ? std::memcmp(e.nipel6.addr, v.nipel6.addr, 16) == 0
                     : std::memcmp(e.nipel.addr, v.nipel.addr, 4) == 0)
            return &e;
    }
    return nullptr;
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
        if (name != base || (v6 ? zero(e.nipel6.addr) : zero(e.nipel.addr))) {
            TR(8, "ifname is different(%s).", e.ifname);
            continue;
        }
        hit = &e;
        break;
    }
    auto fill_bcast = [&]() {
        uint8_t b[4];
        for (int i = 0; i < 4; ++i)
            b[i] = static_cast<uint8_t>(v.nipel.addr[i] | static_cast<uint8_t>(~v.nipel.mask[i]));
        inet_ntop(AF_INET, b, v.bcast, sizeof v.bcast);
    };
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
        fill_bcast();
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
    if (!has_mask) {
        std::memcpy(v.nipel.mask, hit->nipel.mask, 4);
        cs::copy_field(v.sipel.mask, text_of(v.nipel.mask, false));
    }
    fill_bcast();
    if (conf.find(':') != std::string::npos) {
        if (vip_chk_ifname(list, conf.c_str())) {
            TR(1, "vip interface already used. [IF: %s]", conf.c_str());
            return 28;
        }
        cs::copy_field(v.vdevname, conf);
    } else {
        bool chosen = false;
        for (int n = 0; n < 10000 && !chosen; ++n) {
            const std::string cand = base + ":" + std::to_string(n);
            if (vip_chk_ifname(list, cand.c_str())) continue;
            if (cand.size() >= 16) {
                TR(1, "Interface name is too long.");
                return 30;
            }
            cs::copy_field(v.vdevname, cand);
            chosen = true;
        }
        if (!chosen) {
            TR(1, "Not found vip interface. [IP: %s]", v.sipel.addr);
            vip_text("Vip interface was not found.");
            return 17;
        }
    }
    cs::copy_field(v.ifname, base);
    TR(4, "vdev  : %s", v.vdevname);
    TR(4, "addr  : %s", v.sipel.addr);
    TR(4, "mask  : %s", v.sipel.mask);
    TR(4, "bcast : %s", v.bcast);
    TR(4, "mac   : %s", v.smac);
    return 0;
}

int vip_act_ipaddr(vdevinfo& v, VIP_INFO* p) {
    if (IsIfconfig) {
        const char* cmd = p->ifconfcmd;
        char shown[2048];
        if (ipv6flag) {
            const std::string a = std::string(v.sipel.addr) + "/" + std::to_string(v.sipel.masklen);
            std::snprintf(shown, sizeof shown, "\"%s\" %s add %s > /dev/null 2>&1", cmd, v.ifname,
                          a.c_str());
            return vip_cmd_system(p, {v.ifname, "add", a}, shown);
        }
        std::snprintf(shown, sizeof shown,
                      "\"%s\" %s %s netmask %s broadcast %s up > /dev/null 2>&1", cmd, v.vdevname,
                      v.sipel.addr, v.sipel.mask, v.bcast);
        return vip_cmd_system(
            p, {v.vdevname, v.sipel.addr, "netmask", v.sipel.mask, "broadcast", v.bcast, "up"},
            shown);
    }
    if (int r = nic_act_ipaddr_ioctl(v); r != 0) {
        TR(1, "nic_act_ipaddr_ioctl(%s -> %s(%s)) failed. (ret(in nicCommon)=%d)", v.sipel.addr,
           v.vdevname[0] ? v.vdevname : v.ifname, v.ifname, r);
        vip_text("Add ip(%s) failed.", v.sipel.addr);
        return 39;
    }
    return 0;
}

int vip_deact_ipaddr(vdevinfo& v, VIP_INFO* p) {
    if (IsIfconfig) {
        const char* cmd = p->ifconfcmd;
        char shown[2048];
        if (ipv6flag) {
            const std::string a = std::string(p->addr) + "/" + std::to_string(p->masklen);
            std::snprintf(shown, sizeof shown, "\"%s\" %s del %s > /dev/null 2>&1", cmd, p->ifname,
                          a.c_str());
            return vip_cmd_system(p, {p->ifname, "del", a}, shown);
        }
        std::snprintf(shown, sizeof shown, "\"%s\" %s down > /dev/null 2>&1", cmd, p->ifname);
        return vip_cmd_system(p, {p->ifname, "down"}, shown);
    }
    vdevinfo d = v;
    cs::copy_field(d.vdevname, p->ifname);
    d.sipel.masklen = p->masklen;
    if (int r = nic_deact_ipaddr_ioctl(d); r != 0) {
        TR(1, "nic_deact_ipaddr_ioctl(%s -> %s) failed.(ret(in nicCommon)=%d)", p->addr, p->ifname,
           r);
        vip_text("Delete ip(%s) failed.", p->addr);
        return 40;
    }
    return 0;
}
