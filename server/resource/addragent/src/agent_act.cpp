// Activation and deactivation of the address, under the address-configuration
// critical section (semaphore 33) from the reading of the interface list to the end.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "addragent.h"
#include "cs_fd.h"
#include "cs_text.h"
#include "moxipc.h"
#include "tracersc.h"

namespace {

// Holds the critical section while it lives (when the semaphore set is attached).
class IfconfigSection {
  public:
    explicit IfconfigSection(bool enter) {
        if (!enter) {
            TR(4, "trusted mode");
            return;
        }
        if (!sem_attached) return;
        const int r = sem_entercrit_ifconfig();
        if (r != 0) TR(2, "sem_entercrit_ifconfig() failed. (ret=%d)", r);
        held_ = r == 0;
    }
    ~IfconfigSection() {
        if (!held_) return;
        if (int r = sem_leavecrit_ifconfig(); r != 0)
            TR(2, "sem_leavecrit_ifconfig() failed. (ret=%d)", r);
    }
    IfconfigSection(const IfconfigSection&) = delete;
    IfconfigSection& operator=(const IfconfigSection&) = delete;

  private:
    bool held_ = false;
};

vdevinfo request_of(const ADDR_INFO* p) {
    vdevinfo v{};
    cs::copy_field(v.sipel.addr, p->addr);
    cs::copy_field(v.sipel.mask, p->mask);
    v.sipel.masklen = p->masklen;
    cs::copy_field(v.ifname, p->ifname);
    nic_pton(p->addr, ipv6flag == 1, ipv6flag ? v.nipel6.addr : v.nipel.addr);
    if (p->mask[0] != '\0')
        nic_pton(p->mask, ipv6flag == 1, ipv6flag ? v.nipel6.mask : v.nipel.mask);
    return v;
}

// Link check after the address was added: 0, or the run's result.
int check_link(ADDR_INFO* p, const vdevinfo& v) {
    cs::UniqueFd sock(socket(ipv6flag ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!sock) {
        TR(1, "create socket for NIC link check failed.");
        addr_text_status(19);
        return 19;
    }
    const char* dev = v.vdevname[0] ? v.vdevname : v.ifname;
    const int r = miiw_ioctl(sock.get(), dev, p->miiw_method);
    if (r == 0) {
        TR(4, "check NIC link success.");
        return 0;
    }
    if (r == 1) {
        TR(1, "Failed to get NIC status.");
        addr_text("Failed to get NIC status.");
        return addr_kind->nic_status_failed;
    }
    if (r == 20) {
        TR(1, "NIC link status was down.");
        addr_text("Detected NIC Link Down.");
        return addr_kind->nic_link_down;
    }
    TR(1, "ioctl internal error.");
    addr_text_status(99);
    return 99;
}

// Two servers that start the address at the same moment both find it silent before they
// add it; whichever adds it second hears the first answer here, and gives it back. 0, or
// 15 when another host holds the address (the ping check's texts and event).
int check_holder(const ADDR_INFO* p, const vdevinfo& v) {
    char holder[64];
    const int r = nic_arp_probe(v, 3, 100, holder);
    if (r != 15) {
        if (r != 0) TR(2, "nic_arp_probe() failed. (ret=%d)", r);
        return 0;
    }
    TR(1, "%s is already exist.(macaddr : %s)", p->addr, holder);
    if (p->pingforce) {
        TR(2, "force act %s(%s)!", addr_kind->type, p->addr);
        addr_kind->activated_by_force(__FILE__, __LINE__, __func__, p->addr);
        return 0;
    }
    addr_kind->address_in_use(__FILE__, __LINE__, __func__, p->addr);
    addr_text("IP address was already used.");
    return 15;
}

}  // namespace

int addr_start_act(ADDR_INFO* p) {
    const AddrAgentKind& kind = *addr_kind;
    TR(8, "%s_start_act(%p)  ENTRY...", kind.type, static_cast<void*>(p));
    if (p->pingtout != 0) {
        if (int r = addr_ping(p, false); r != 0) return r;
    }
    IfconfigSection section(!fullnotation);
    IpList list;
    if (int r = addr_ifconfig_mkth(list, p); r != 0) return r;
    if (list.empty()) {
        TR(1, "No IP address");
        addr_text("IP address did not exist.");
        return 14;
    }
    vdevinfo v = request_of(p);
    if (addr_find_addr(list, v) != nullptr) {
        TR(1, "Already used %s.", p->addr);
        addr_text("This ip address was already used.  IP=%s", p->addr);
        return 15;
    }
    if (int r = kind.crt_vdevinfo(list, v); r != 0) return r;
    if (int r = addr_act_ipaddr(v, p); r != 0) return r;
    // The ping check's switch covers this one too: with no check the address goes up
    // whoever answers. IPv6 addresses are left to the kernel's duplicate detection.
    int ret = p->pingtout != 0 && !ipv6flag ? check_holder(p, v) : 0;
    if (ret == 0 && p->isMiiw) ret = check_link(p, v);
    if (ret == 19) return 19;  // the address stays: the check itself could not run
    if (ret == 0 && kind.after_checks != nullptr) ret = kind.after_checks(p, v);
    if (ret != 0) {
        cs::copy_field(p->ifname, v.vdevname[0] ? v.vdevname : v.ifname);
        if (ipv6flag && p->masklen == 0) p->masklen = v.sipel.masklen;
        char keep[sizeof shmbuf];
        std::memcpy(keep, shmbuf, sizeof keep);
        const char* why = ret == 15 ? "Address held elsewhere" : kind.undo_reason;
        if (int r = addr_deact_ipaddr(v, p); r != 0)
            TR(1, "%s, %s_deact_ipaddr(%s) failed. (ret=%d).", why, kind.type, p->addr, r);
        else
            TR(4, "%s, %s_deact_ipaddr() succeeded.", why, kind.type);
        std::memcpy(shmbuf, keep, sizeof keep);
        return ret;
    }
    if (!ipv6flag) kind.announce(v, p);
    return 0;
}

int addr_start_deact(ADDR_INFO* p) {
    const char* type = addr_kind->type;
    TR(8, "%s_start_deact(%p)  ENTRY...", type, static_cast<void*>(p));
    IfconfigSection section(!fullnotation);
    IpList list;
    if (int r = addr_ifconfig_mkth(list, p); r != 0) return r;
    if (list.empty()) {
        TR(1, "No IP address.");
        addr_text("IP address did not exist.");
        return 14;
    }
    vdevinfo v = request_of(p);
    const ipaddrinfo* e = addr_find_addr(list, v);
    if (e == nullptr) {
        TR(2, "%s not activated.", p->addr);
        return 0;
    }
    cs::copy_field(p->ifname, e->ifname);
    if (ipv6flag) p->masklen = e->sipel.masklen;
    if (int r = addr_deact_ipaddr(v, p); r != 0) {
        TR(1, "%s_deact_ipaddr(%s) failed. (ret=%d).", type, p->addr, r);
        return r;
    }
    if (p->checkifexec) {
        bool present = true;
        for (int n = 0;; ++n) {
            IpList again;
            if (int r = addr_ifconfig_mkth(again, p); r != 0) {
                TR(1, "deact check addr_ifconfig_mkth() failed. (ret=%d)", r);
                return r;
            }
            if (again.empty()) TR(4, "deact check No IP address.");
            present = addr_find_addr(again, v) != nullptr;
            if (!present || n >= p->checkifretry) break;
            sleep(static_cast<unsigned>(std::max(p->checkifinterval, 0)));
        }
        if (!present) {
            TR(4, "deact check ifconfig OK.");
        } else {
            TR(1, "deact check ifconfig retry count over. (ip=%s)", p->addr);
            if (p->checkiferror) {
                addr_text_status(24);
                return 24;
            }
        }
    }
    if (p->checkpiexec) {
        // The answer of the check, not its texts, decides here.
        char keep[sizeof shmbuf];
        std::memcpy(keep, shmbuf, sizeof keep);
        bool answers = true;
        for (int n = 0;; ++n) {
            answers = addr_ping(p, true) == 15;
            if (!answers || n >= p->checkpiretry) break;
            sleep(static_cast<unsigned>(std::max(p->checkpiinterval, 0)));
        }
        std::memcpy(shmbuf, keep, sizeof keep);
        if (!answers) {
            TR(4, "deact check ping OK");
        } else {
            TR(1, "deact check ping retry count over. (ip=%s)", p->addr);
            if (p->checkpierror) {
                addr_text_status(25);
                return 25;
            }
        }
    }
    return 0;
}
