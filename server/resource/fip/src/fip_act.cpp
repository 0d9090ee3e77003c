// Activation and deactivation of the floating address, under the address-configuration
// critical section (semaphore 33) from the reading of the interface list to the end.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "cs_fd.h"
#include "cs_text.h"
#include "fip.h"
#include "fip_event_ids.h"
#include "moxipc.h"
#include "shmrm.h"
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

vdevinfo request_of(const FIP_INFO* p) {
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
int check_link(FIP_INFO* p, const vdevinfo& v) {
    cs::UniqueFd sock(socket(ipv6flag ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!sock) {
        TR(1, "create socket for NIC link check failed.");
        fip_text_status(19);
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
        fip_text("Failed to get NIC status.");
        return 36;
    }
    if (r == 20) {
        TR(1, "NIC link status was down.");
        fip_text("Detected NIC Link Down.");
        return 35;
    }
    TR(1, "ioctl internal error.");
    fip_text_status(99);
    return 99;
}

// Two servers that start the address at the same moment both find it silent before they
// add it; whichever adds it second hears the first answer here, and gives it back. 0, or
// 15 when another host holds the address (the ping check's texts and event).
int check_holder(const FIP_INFO* p, const vdevinfo& v) {
    char holder[64];
    const int r = nic_arp_probe(v, 3, 100, holder);
    if (r != 15) {
        if (r != 0) TR(2, "nic_arp_probe() failed. (ret=%d)", r);
        return 0;
    }
    TR(1, "%s is already exist.(macaddr : %s)", p->addr, holder);
    if (p->pingforce) {
        TR(2, "force act fip(%s)!", p->addr);
        traceevent(fip_ev::activated_by_force, __FILE__, __LINE__, __func__, p->addr);
        return 0;
    }
    traceevent(fip_ev::address_in_use, __FILE__, __LINE__, __func__, p->addr);
    fip_text("IP address was already used.");
    return 15;
}

int record_interface(const FIP_INFO* p, const vdevinfo& v) {
    char name[32] = {};
    cs::copy_field(name, v.vdevname[0] ? v.vdevname : v.ifname);
    if (name[0] == '\0') {
        TR(1, "write ifname to shmbuf failed, ifname is null.");
        return 17;
    }
    // "--add" without "-r" names no resource: there is no free area to write.
    if (addflag && p->rscname[0] == '\0') return 0;
    if (int r = shmrm_setrscfree(nullptr, "fip", p->rscname, name, sizeof name); r != 0) {
        TR(1, "shmrm_setrscfree() failed. (ret=%d)", r);
        fip_text_status(99);
        return 99;
    }
    TR(4, "write %s to shmbuf success.", name);
    return 0;
}

}  // namespace

int fip_start_act(FIP_INFO* p) {
    TR(8, "fip_start_act(%p)  ENTRY...", static_cast<void*>(p));
    if (p->pingtout != 0) {
        if (int r = fip_ping(p, false); r != 0) return r;
    }
    IfconfigSection section(!fullnotation);
    IpList list;
    if (int r = fip_ifconfig_mkth(list, p); r != 0) return r;
    if (list.empty()) {
        TR(1, "No IP address");
        fip_text("IP address did not exist.");
        return 14;
    }
    vdevinfo v = request_of(p);
    if (fip_find_addr(list, v) != nullptr) {
        TR(1, "Already used %s.", p->addr);
        fip_text("This ip address was already used.  IP=%s", p->addr);
        return 15;
    }
    if (int r = fip_crt_vdevinfo(list, v); r != 0) return r;
    if (int r = fip_act_ipaddr(v, p); r != 0) return r;
    // The ping check's switch covers this one too: with no check the address goes up
    // whoever answers. IPv6 addresses are left to the kernel's duplicate detection.
    int ret = p->pingtout != 0 && !ipv6flag ? check_holder(p, v) : 0;
    if (ret == 0 && p->isMiiw) ret = check_link(p, v);
    if (ret == 19) return 19;  // the address stays: the check itself could not run
    if (ret == 0) ret = record_interface(p, v);
    if (ret != 0) {
        cs::copy_field(p->ifname, v.vdevname[0] ? v.vdevname : v.ifname);
        if (ipv6flag && p->masklen == 0) p->masklen = v.sipel.masklen;
        char keep[sizeof shmbuf];
        std::memcpy(keep, shmbuf, sizeof keep);
        const char* why =
            ret == 15 ? "Address held elsewhere" : "NIC link down or write shm failed";
        if (int r = fip_deact_ipaddr(v, p); r != 0)
            TR(1, "%s, fip_deact_ipaddr(%s) failed. (ret=%d).", why, p->addr, r);
        else
            TR(4, "%s, fip_deact_ipaddr() succeeded.", why);
        std::memcpy(shmbuf, keep, sizeof keep);
        return ret;
    }
    if (!ipv6flag && p->arpnum != 0) {
        const int r = fip_send_arp(v, p->arpnum, shmbuf, sizeof shmbuf);
        if (r != 0)
            TR(2, "fip_send_arp() failed. (ret=%d)", r);
        else
            TR(4, "fip_send_arp() OK.");
        if (r != 34 && r != 17) TR(4, "mac : %s", v.smac);
    }
    return 0;
}

int fip_start_deact(FIP_INFO* p) {
    TR(8, "fip_start_deact(%p)  ENTRY...", static_cast<void*>(p));
    IfconfigSection section(!fullnotation);
    IpList list;
    if (int r = fip_ifconfig_mkth(list, p); r != 0) return r;
    if (list.empty()) {
        TR(1, "No IP address.");
        fip_text("IP address did not exist.");
        return 14;
    }
    vdevinfo v = request_of(p);
    const ipaddrinfo* e = fip_find_addr(list, v);
    if (e == nullptr) {
        TR(2, "%s not activated.", p->addr);
        return 0;
    }
    cs::copy_field(p->ifname, e->ifname);
    if (ipv6flag) p->masklen = e->sipel.masklen;
    if (int r = fip_deact_ipaddr(v, p); r != 0) {
        TR(1, "fip_deact_ipaddr(%s) failed. (ret=%d).", p->addr, r);
        return r;
    }
    if (p->checkifexec) {
        bool present = true;
        for (int n = 0;; ++n) {
            IpList again;
            if (int r = fip_ifconfig_mkth(again, p); r != 0) {
                TR(1, "deact check fip_ifconfig_mkth() failed. (ret=%d)", r);
                return r;
            }
            if (again.empty()) TR(4, "deact check No IP address.");
            present = fip_find_addr(again, v) != nullptr;
            if (!present || n >= p->checkifretry) break;
            sleep(static_cast<unsigned>(std::max(p->checkifinterval, 0)));
        }
        if (!present) {
            TR(4, "deact check ifconfig OK.");
        } else {
            TR(1, "deact check ifconfig retry count over. (ip=%s)", p->addr);
            if (p->checkiferror) {
                fip_text_status(24);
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
            answers = fip_ping(p, true) == 15;
            if (!answers || n >= p->checkpiretry) break;
            sleep(static_cast<unsigned>(std::max(p->checkpiinterval, 0)));
        }
        std::memcpy(shmbuf, keep, sizeof keep);
        if (!answers) {
            TR(4, "deact check ping OK");
        } else {
            TR(1, "deact check ping retry count over. (ip=%s)", p->addr);
            if (p->checkpierror) {
                fip_text_status(25);
                return 25;
            }
        }
    }
    return 0;
}
