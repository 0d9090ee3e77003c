// The check thread of moxfipw: the target's address must be on the interface that the
// agent recorded in the target's free area, and with "monmii" the link under it up.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "cs_fd.h"
#include "cs_run.h"
#include "cs_text.h"
#include "fipw.h"
#include "nicCommon.h"
#include "shmrm.h"
#include "tracersc.h"

namespace {

// Looks up which interface holds the target's floating address and compares it with the recorded
// one, then tests the link if asked. fipw_monitor() stores the deadline and brackets check() with
// the toflag values the main thread waits on. check() reads the recorded name, splits the
// configured address and sets ipv6flag, which fipw_exec_ifconfig() and the list parser depend on.
// Each failure leaves a text and a return code, and the link is tested only after the address has
// passed.
struct ADDR_INFO {
    char rscname[32];
    char ipaddr[46];
    char maskinfo[46];
    int masklen;
    char ethinfo[1024];
};

// Written by fipw_monitor() before the check starts and read by bounded() in the same thread.
std::chrono::steady_clock::time_point check_deadline;

// Seconds for a command of the check: its own time-out, but ending a second or two past the
// check's deadline, when the main thread has given the check up and waits to join it.
int bounded(int timeout) {
    using namespace std::chrono;
    const auto left =
        duration_cast<milliseconds>(check_deadline + seconds(1) - steady_clock::now());
    // Rounds up to whole seconds, with at least 1. With 9 seconds to the deadline, left is 10000
    // ms and the cap 10, so a time-out of 60 becomes 10; with 1300 ms left the cap is 2.
    const long long cap = std::max<long long>(1, (left.count() + 999) / 1000);
    return static_cast<int>(std::min<long long>(timeout, cap));
}

// The interface list by the ifconfig command as the monitor runs it (no "-a").
int fipw_get_ipaddrlist(IpList& list, int timeout) {
    const auto path = cs::find_program("ifconfig");
    if (!path) return 99;
    cs::ChildSpec spec;
    spec.path = *path;
    spec.argv = {*path};
    // A configured time-out of 0 or less still gives the command one second.
    const auto run = cs::run_captured(spec, std::chrono::seconds(std::max(bounded(timeout), 1)));
    cs::for_each_line(run.error, [&](std::string_view line) {
        TR(4, "%s said: %.*s", path->c_str(), static_cast<int>(line.size()), line.data());
    });
    // The command may have ended only because the time was up, so its output is not parsed.
    if (fipw_abandoned()) return 99;
    if (!run.result.ok()) {
        TR(4, "%s failed. (end=%d, value=%d)", path->c_str(), static_cast<int>(run.result.end),
           run.result.value);
        return 99;
    }
    return nic_parse_ifconfig(run.output, ipv6flag == 1, false, NotationStyle::monitor, list);
}

// Returns 0 when the address is on the recorded interface, 4 when it is on none, 5 when on
// another, 6 or 38 when the list cannot be had, and 99 when the check was given up.
int fipw_exec_ifconfig(const FIPW_INFO* p, const ADDR_INFO& a, const char* freename) {
    int use = 0;
    const int chk = nic_chk_isifconfig(&use, p->ifconfuse, bounded(p->ifconfout));
    if (fipw_abandoned()) return 99;
    // Only traced: the run goes on with whatever use holds, which is 0 unless the call set it.
    if (chk != 0) TR(4, "nic_chk_isifconfig failed. (ret(in nicCommon)=%d)", chk);
    IpList list;
    if (use) {
        if (fipw_get_ipaddrlist(list, p->ifconfout) != 0) {
            TR(1, "get ip address info failed by ifconfig.");
            fipw_text("Failed to get IP address table.");
            return 6;
        }
    } else if (int r = nic_get_all_info(list); r != 0) {
        TR(1, "nic_get_all_info() failed. (ret(in nicCommon)=%d)", r);
        fipw_text("Get nic info failed.");
        return 38;
    }
    uint8_t want[16] = {};
    const bool v6 = ipv6flag == 1;
    // A failed conversion leaves converted false, so no entry matches and the result is 4.
    const bool converted = nic_pton(a.ipaddr, v6, want);
    if (!converted) TR(1, "inet_pton failed.(IP:%s,errno=%d)", a.ipaddr, errno);
    const ipaddrinfo* hit = nullptr;
    for (const ipaddrinfo& e : list) {
        // Compares bytes rather than text, so different spellings of one IPv6 address match; IPv4
        // uses the first 4 bytes of want.
        if (converted && std::memcmp(v6 ? e.nipel6.addr : e.nipel.addr, want, v6 ? 16 : 4) == 0) {
            hit = &e;
            break;
        }
    }
    if (hit == nullptr) {
        TR(1, "there is no IP:%s", a.ipaddr);
        fipw_text("IP address does not exist.");
        return 4;
    }
    // The whole name must match, alias part included: "eth0:1" is not "eth0".
    if (std::strcmp(hit->ifname, freename) == 0) {
        TR(4, "IP:%s exists on %s,as same as shmbuf:%s .", a.ipaddr, hit->ifname, freename);
        fipw_text("Command Succeeded.");
        return 0;
    }
    // For a recorded "eth0:1" the base is "eth0". An IPv6 address listed on the plain interface is
    // accepted; an IPv4 one is not.
    const std::string base(freename, strcspn(freename, ":"));
    if (v6 && base == hit->ifname) {
        TR(4, "IP:%s exists on %s,as same as shmbuf:%s [primary nic].", a.ipaddr, hit->ifname,
           freename);
        fipw_text("Command Succeeded.");
        return 0;
    }
    TR(1, "IP:%s exists on %s,different from shmbuf:%s .", a.ipaddr, hit->ifname, freename);
    fipw_text("Adapter Index is different.");
    return 5;
}

int check(const FIPW_INFO* p) {
    if (p->targetname[0] == '\0') {
        TR(1, "get resource name failed.");
        fipw_status(14);
        return 99;
    }
    // One byte more than the size passed on, so the last byte stays zero and ends the name.
    char freename[33] = {};
    int size = 32;
    // An empty record counts as a failure too, since there would be nothing to compare with.
    if (shmrm_getrscfree(nullptr, "fip", p->targetname, freename, &size) != 0 ||
        freename[0] == '\0') {
        TR(1, "get interface name from shmbuf failed.");
        fipw_status(15);
        return 99;
    }
    ADDR_INFO a{};
    cs::copy_field(a.rscname, p->targetname);
    AddrNotation n;
    const std::string_view text(p->address);
    const std::string_view addrpart = text.substr(0, text.find_first_of("/%"));
    ipv6flag = nic_ipck(std::string(addrpart).c_str());
    if (nic_div_notation(text, ipv6flag == 1, NotationStyle::monitor, n) != 0 ||
        n.addr[0] == '\0') {
        TR(1, "divide ip info failed.");
        fipw_text("Failed to get IP address table.");
        return 6;
    }
    std::memcpy(a.ipaddr, n.addr, sizeof a.ipaddr);
    std::memcpy(a.maskinfo, n.mask, sizeof a.maskinfo);
    a.masklen = n.masklen;
    cs::copy_field(a.ethinfo, n.ifname);
    // Used only by the link test but opened for every run, so a socket failure gives 99 even when
    // monmii is off.
    cs::UniqueFd sock(socket(ipv6flag ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!sock) {
        TR(1, "create socket failed.");
        fipw_status(24);
        return 99;
    }
    if (int r = fipw_exec_ifconfig(p, a, freename); r != 0) {
        TR(1, "monitor failed,ip:%s", a.ipaddr);
        return r;
    }
    if (!p->isMiiw) return 0;
    // An interface named in the configured address wins; if it is empty or begins with '0', the
    // recorded name is used.
    const char* dev = a.ethinfo[0] != '\0' && a.ethinfo[0] != '0' ? a.ethinfo : freename;
    // Only 1 and 20 have results of their own, 8 and 9; other failures become 99. Their texts
    // replace the success text left by the address step.
    switch (const int r = miiw_ioctl(sock.get(), dev, p->miiw_method); r) {
        case 0:
            TR(4, "monitor NIC Link success.");
            return 0;
        case 1:
            TR(1, "Failed to get NIC status.");
            fipw_text("Failed to get NIC status.");
            return 8;
        case 20:
            TR(1, "NIC link status was down.");
            fipw_text("Detected NIC Link Down.");
            return 9;
        case 5:
        case 12:
        case 13:
            TR(1, "ioctl internal error.");
            fipw_status(25);
            return 99;
        default:
            TR(1, "monitor NIC Link failed.");
            fipw_status(99);
            return 99;
    }
}

}  // namespace

int fipw_monitor(const FIPW_INFO* p, std::chrono::steady_clock::time_point deadline) {
    check_deadline = deadline;
    // Lets the main thread report a time-out as 10 instead of an internal error.
    toflag.store(1);
    const int ret = check(p);
    TR(8, "return(%d)", ret);
    // Must come last, after every text and trace, because the main thread stops waiting once it
    // sees 16.
    toflag.store(16);
    return ret;
}
