// The agents' side of the interface operations: the interface list read by the ifconfig
// command or by system calls, the choice of a free alias, and adding and removing the
// address. Commands run with an argument vector and a time-out of
// "ifconfig/timeout" seconds; their output goes to /dev/null.
#include <arpa/inet.h>
#include <fcntl.h>
#include <strings.h>

#include <cstdio>
#include <cstring>

#include "addragent.h"
#include "cs_fd.h"
#include "cs_run.h"
#include "cs_text.h"
#include "tracersc.h"

namespace {

std::chrono::microseconds command_time(const ADDR_INFO* p) {
    return std::chrono::microseconds(static_cast<long long>(p->checkloopc) * p->checkstime);
}

std::string command_path(const ADDR_INFO* p) {
    if (std::strchr(p->ifconfcmd, '/') != nullptr) return p->ifconfcmd;
    auto found = cs::find_program(p->ifconfcmd);
    return found ? *found : std::string(p->ifconfcmd);
}

// One add or remove command; 0, 3 non-zero exit, 11 killed or not run, 23 time-out.
int cmd_system(const ADDR_INFO* p, std::vector<std::string> args, const std::string& shown) {
    if (p->checkloopc <= 0) {
        TR(1, "thread timeout. command :ifconfig");
        addr_text_status(23);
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
        addr_text_status(23);
        return 23;
    }
    if (r.end != cs::ChildEnd::exited) {
        TR(1, "system(%s) failed. (ret=%d)", shown.c_str(), r.wait_status);
        addr_text_status(11);
        return 11;
    }
    if (r.value != 0) {
        TR(1, "%s failed. (ret=%d)", shown.c_str(), r.value);
        addr_text_status(3);
        return 3;
    }
    TR(4, "%s succeeded.", shown.c_str());
    return 0;
}

int get_ipaddrlist(IpList& list, const ADDR_INFO* p) {
    if (p->checkloopc <= 0) {
        TR(1, "thread timeout. command :ifconfig");
        addr_text_status(23);
        return 23;
    }
    cs::ChildSpec spec;
    spec.path = command_path(p);
    spec.argv = {spec.path, "-a"};
    const auto run = cs::run_captured(
        spec, std::chrono::duration_cast<std::chrono::milliseconds>(command_time(p)));
    cs::for_each_line(run.error, [&](std::string_view line) {
        TR(4, "%s said: %.*s", p->ifconfcmd, static_cast<int>(line.size()), line.data());
    });
    const std::string shown = std::string(p->ifconfcmd) + " -a";
    if (run.result.end == cs::ChildEnd::timed_out) {
        TR(1, "thread timeout. command :ifconfig");
        addr_text_status(23);
        return 23;
    }
    if (run.result.end == cs::ChildEnd::not_started) {
        TR(1, "popen() failed. (errno=%d)", run.result.value);
        addr_text_status(12);
        return 12;
    }
    if (run.result.end != cs::ChildEnd::exited) {
        TR(1, "pclose(%s) error. (ret=%d,errno=%d)", shown.c_str(), run.result.wait_status, 0);
        addr_text("Command failed. (%s(%s), errno=%d)", "pclose", shown.c_str(), 0);
        return 11;
    }
    if (run.result.value != 0) {
        TR(1, "%s : failed. (ret=%d)", shown.c_str(), run.result.value);
        addr_text("Command failed. (%s, ret=%d)", shown.c_str(), run.result.value);
        return 3;
    }
    const int r = nic_parse_ifconfig(run.output, ipv6flag == 1, true, NotationStyle::agent, list);
    if (r == 18) addr_text_status(18);
    if (r != 0) return r;
    if (addr_kind->check_list != nullptr)
        if (int c = addr_kind->check_list(list); c != 0) return c;
    nic_log_list(list, ipv6flag == 1);
    return 0;
}

}  // namespace

std::string addr_text_of(const uint8_t* bytes, bool v6) {
    char b[46] = "";
    inet_ntop(v6 ? AF_INET6 : AF_INET, bytes, b, sizeof b);
    return b;
}

void addr_fill_bcast(vdevinfo& v) {
    uint8_t b[4];
    for (int i = 0; i < 4; ++i)
        b[i] = static_cast<uint8_t>(v.nipel.addr[i] | static_cast<uint8_t>(~v.nipel.mask[i]));
    inet_ntop(AF_INET, b, v.bcast, sizeof v.bcast);
}

int addr_ifconfig_mkth(IpList& list, ADDR_INFO* p) {
    if (IsIfconfig) return get_ipaddrlist(list, p);
    if (int r = nic_get_all_info(list); r != 0) {
        TR(1, "nic_get_all_info() failed. (ret(in nicCommon)=%d)", r);
        addr_text("Get nic info failed.");
        return 38;
    }
    nic_log_list(list, ipv6flag == 1);
    return 0;
}

int addr_chk_ifname(const IpList& list, const char* name) {
    for (const ipaddrinfo& e : list)
        if (strcasecmp(e.ifname, name) == 0) return 1;
    return 0;
}

const ipaddrinfo* addr_find_addr(const IpList& list, const vdevinfo& v) {
    for (const ipaddrinfo& e : list) {
        if (ipv6flag ? std::memcmp(e.nipel6.addr, v.nipel6.addr, 16) == 0
                     : std::memcmp(e.nipel.addr, v.nipel.addr, 4) == 0)
            return &e;
    }
    return nullptr;
}

int addr_place_ipv4(const IpList& list, vdevinfo& v, const ipaddrinfo& hit) {
    if (v.sipel.mask[0] == '\0') {
        std::memcpy(v.nipel.mask, hit.nipel.mask, 4);
        cs::copy_field(v.sipel.mask, addr_text_of(v.nipel.mask, false));
    }
    addr_fill_bcast(v);
    const std::string conf(v.ifname);
    const std::string base = conf.substr(0, conf.find(':'));
    if (conf.find(':') != std::string::npos) {
        if (addr_chk_ifname(list, v.ifname)) {
            TR(1, "%s interface already used. [IF: %s]", addr_kind->type, v.ifname);
            return 28;
        }
        cs::copy_field(v.vdevname, conf);
    } else {
        bool chosen = false;
        for (int n = 0; n < 10000 && !chosen; ++n) {
            const std::string cand = base + ":" + std::to_string(n);
            if (addr_chk_ifname(list, cand.c_str())) continue;
            if (cand.size() >= 16) {
                TR(1, "Interface name is too long.");
                return 30;
            }
            cs::copy_field(v.vdevname, cand);
            chosen = true;
        }
        if (!chosen) {
            TR(1, "Not found %s interface. [IP: %s]", addr_kind->type, v.sipel.addr);
            addr_text("%s interface was not found.", addr_kind->title);
            return 17;
        }
    }
    cs::copy_field(v.ifname, base);
    return 0;
}

int addr_act_ipaddr(vdevinfo& v, ADDR_INFO* p) {
    if (IsIfconfig) {
        const char* cmd = p->ifconfcmd;
        char shown[2048];
        if (ipv6flag) {
            const std::string a = std::string(v.sipel.addr) + "/" + std::to_string(v.sipel.masklen);
            std::snprintf(shown, sizeof shown, "\"%s\" %s add %s > /dev/null 2>&1", cmd, v.ifname,
                          a.c_str());
            return cmd_system(p, {v.ifname, "add", a}, shown);
        }
        std::snprintf(shown, sizeof shown,
                      "\"%s\" %s %s netmask %s broadcast %s up > /dev/null 2>&1", cmd, v.vdevname,
                      v.sipel.addr, v.sipel.mask, v.bcast);
        return cmd_system(
            p, {v.vdevname, v.sipel.addr, "netmask", v.sipel.mask, "broadcast", v.bcast, "up"},
            shown);
    }
    if (int r = nic_act_ipaddr_ioctl(v); r != 0) {
        TR(1, "nic_act_ipaddr_ioctl(%s -> %s(%s)) failed. (ret(in nicCommon)=%d)", v.sipel.addr,
           v.vdevname[0] ? v.vdevname : v.ifname, v.ifname, r);
        addr_text("Add ip(%s) failed.", v.sipel.addr);
        return 39;
    }
    return 0;
}

int addr_deact_ipaddr(vdevinfo& v, ADDR_INFO* p) {
    if (IsIfconfig) {
        const char* cmd = p->ifconfcmd;
        char shown[2048];
        if (ipv6flag) {
            const std::string a = std::string(p->addr) + "/" + std::to_string(p->masklen);
            std::snprintf(shown, sizeof shown, "\"%s\" %s del %s > /dev/null 2>&1", cmd, p->ifname,
                          a.c_str());
            return cmd_system(p, {p->ifname, "del", a}, shown);
        }
        std::snprintf(shown, sizeof shown, "\"%s\" %s down > /dev/null 2>&1", cmd, p->ifname);
        return cmd_system(p, {p->ifname, "down"}, shown);
    }
    vdevinfo d = v;
    cs::copy_field(d.vdevname, p->ifname);
    d.sipel.masklen = p->masklen;
    if (int r = nic_deact_ipaddr_ioctl(d); r != 0) {
        TR(1, "nic_deact_ipaddr_ioctl(%s -> %s) failed.(ret(in nicCommon)=%d)", p->addr, p->ifname,
           r);
        addr_text("Delete ip(%s) failed.", p->addr);
        return 40;
    }
    return 0;
}
