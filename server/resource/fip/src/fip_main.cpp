// moxfip: brings a floating address up on a free alias of the interface whose subnet
// holds it ("--active", "--dactive", "--add") or takes it down again ("--deactive",
// "--ddeactive", "--del"); "--test" checks a resource of a new configuration. The exit
// status and the resource's description tell the caller the outcome.
#include "cs_text.h"
#include "fip.h"
#include "fip_event_ids.h"
#include "shmrm.h"
#include "tracersc.h"

namespace {

// The interface the address went up on, for the address monitors.
int record_interface(const ADDR_INFO* p, const vdevinfo& v) {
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
        addr_text_status(99);
        return 99;
    }
    TR(4, "write %s to shmbuf success.", name);
    return 0;
}

void announce(vdevinfo& v, const ADDR_INFO* p) {
    if (p->arpnum == 0) return;
    const int r = fip_send_arp(v, p->arpnum, shmbuf, sizeof shmbuf);
    if (r != 0)
        TR(2, "fip_send_arp() failed. (ret=%d)", r);
    else
        TR(4, "fip_send_arp() OK.");
    if (r != 34 && r != 17) TR(4, "mac : %s", v.smac);
}

void address_in_use(const char* file, int line, const char* func, const char* addr) {
    traceevent(fip_ev::address_in_use, file, line, func, addr);
}

void activated_by_force(const char* file, int line, const char* func, const char* addr) {
    traceevent(fip_ev::activated_by_force, file, line, func, addr);
}

constexpr AddrAgentKind kFip = {
    .type = "fip",
    .title = "Fip",
    .address_end = "/%",
    .undo_reason = "NIC link down or write shm failed",
    .nic_status_failed = 36,
    .nic_link_down = 35,
    .sleeptime_steps = true,
    .per_server_ifname = false,
    .take_address = fip_div_ipmask,
    .crt_vdevinfo = fip_crt_vdevinfo,
    .check_list = nullptr,
    .after_checks = record_interface,
    .announce = announce,
    .check_values = fip_check_values,
    .address_in_use = address_in_use,
    .activated_by_force = activated_by_force,
};

}  // namespace

int main(int argc, char** argv) {
    return addr_agent_main(argc, argv, kFip);
}
