// The check mode's checks of a floating IP resource's values against the limits of the
// "fip" policy.
#include <cstdio>
#include <cstring>
#include <iterator>

#include "chklog.h"
#include "chkutil.h"
#include "fip.h"
#include "tracersc.h"

namespace {

int fip_fipaddr_check(const char* value) {
    const bool v6 = nic_ipck(value) == 1;
    AddrNotation n;
    const int r = nic_div_notation(value, v6, NotationStyle::agent, n);
    if (r == 29)
        return chk_log_write(1, 5, "Format of FIP address is invalid. (value=%s)", value), 1;
    if (r == 30) return chk_log_write(1, 7, "NIC alias is invalid. (value=%s)", value), 1;
    if (r == 31 || n.masklen < 0)
        return chk_log_write(1, 8, "Subnet mask is invalid. (value=%s)", value), 1;
    if (n.addr[0] == '\0') return chk_log_write(1, 3, "Parameter %s is empty.", "IP address"), 1;
    uint8_t bytes[16];
    if (!nic_pton(n.addr, v6, bytes))
        return chk_log_write(1, 6, "IP address is invalid. (value=%s)", n.addr), 1;
    return 0;
}

constexpr property fip_properties[] = {
    {"IP Address", 0, 82, "/root/resource/fip@%s/parameters/ip",
     "/root/resource/fip@%s/server@%s/parameters/ip", fip_fipaddr_check, fip_fipaddr_check, 0},
};

#define FIP_PARAM(key) "/root/resource/fip@%s/parameters/" key
constexpr numeric_param fip_numerics[] = {
    {"Ping Timeout", FIP_PARAM("ping/timeout"), "2"},
    {"Ping Retry Count", FIP_PARAM("ping/retry"), "3"},
    {"Ping Interval", FIP_PARAM("ping/interval"), "4"},
    {"FIP Force Activation", FIP_PARAM("ping/force"), "5"},
    {"ARP Send Count", FIP_PARAM("arp/retry"), "6"},
    {"Ifconfig Timeout", FIP_PARAM("ifconfig/timeout"), "7"},
    {"Ifconfig Status at Failure", FIP_PARAM("check/ifconfig/error"), "8"},
    {"Ping Status at Failure", FIP_PARAM("check/ping/error"), "9"},
    {"Confirm I/F Deletion", FIP_PARAM("check/ifconfig/execute"), nullptr},
    {"Confirm I/F Reception", FIP_PARAM("check/ping/execute"), nullptr},
    {"Judge NIC Link Down as Abnormal", FIP_PARAM("monmii"), nullptr},
};

}  // namespace

int fip_check_values(const char* rsc) {
    const int r1 = check_properties(rsc, fip_properties, 1);
    if (r1 == 99) {
        TR(1, "check_properties() failed. (ret=%d)", r1);
        return r1;
    }
    const int r2 =
        check_numeric_values(rsc, fip_numerics, static_cast<int>(std::size(fip_numerics)), 4);
    if (r2 == 99) {
        TR(1, "check_numeric_values() failed. (ret=%d)", r2);
        return r2;
    }
    return r1 | r2;
}
