// moxvip: brings a virtual address up on its configured interface (on a free or the named
// alias for IPv4) and announces it ("--active", "--dactive", "--add"), or takes it down
// again ("--deactive", "--ddeactive", "--del"); "--test" checks a resource of a new
// configuration, its routing settings included. The exit status and the resource's
// description tell the caller the outcome.
#include "tracersc.h"
#include "vip.h"
#include "vip_event_ids.h"

namespace {

// This type copies six bytes of every link address the ifconfig command shows.
int check_macs(const IpList& list) {
    for (const ipaddrinfo& e : list)
        if (e.smac[0] != '\0' && vip_crt_macaddr(e.smac) != 0) {
            TR(1, "mac adderss is invalid.");
            addr_text_status(18);
            return 18;
        }
    return 0;
}

void announce(vdevinfo& v, const ADDR_INFO* p) {
    if (p->arpnum <= 0) return;
    if (int r = vip_send_arp(v, p->arpnum); r != 0)
        TR(2, "vip_send_arp() failed. (ret=%d)", r);
    else
        TR(4, "vip_send_arp() OK.");
}

void address_in_use(const char* file, int line, const char* func, const char* addr) {
    traceevent(vip_ev::address_in_use, file, line, func, addr);
}

void activated_by_force(const char* file, int line, const char* func, const char* addr) {
    traceevent(vip_ev::activated_by_force, file, line, func, addr);
}

constexpr AddrAgentKind kVip = {
    .type = "vip",
    .title = "Vip",
    .address_end = "/",
    .undo_reason = "NIC link down",
    .nic_status_failed = 35,
    .nic_link_down = 34,
    .sleeptime_steps = false,
    .per_server_ifname = true,
    .take_address = vip_take_address,
    .crt_vdevinfo = vip_crt_vdevinfo,
    .check_list = check_macs,
    .after_checks = nullptr,
    .announce = announce,
    .check_values = vip_check_values,
    .address_in_use = address_in_use,
    .activated_by_force = activated_by_force,
};

}  // namespace

int main(int argc, char** argv) {
    return addr_agent_main(argc, argv, kVip);
}
