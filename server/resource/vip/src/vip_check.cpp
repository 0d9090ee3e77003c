// The check mode's checks of a virtual IP resource's values: its address, interface and
// routing settings.
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "chklog.h"
#include "chkutil.h"
#include "tracersc.h"
#include "vip.h"

namespace {

int vip_ipaddr_check(const char* value) {
    if (value[0] == '\0') return chk_log_write(1, 3, "Parameter %s is empty.", "IP address"), 1;
    uint8_t bytes[16];
    if (!nic_pton(value, nic_ipck(value) == 1, bytes))
        return chk_log_write(1, 6, "IP address is invalid. (value=%s)", value), 1;
    return 0;
}

int vip_vipaddr_check(const char* value) {
    ADDR_INFO info{};
    if (vip_div_ipmask(value, &info) != 0 || info.masklen < 0)
        return chk_log_write(1, 8, "Subnet mask is invalid. (value=%s)", value), 1;
    if (info.addr[0] == '\0') return chk_log_write(1, 3, "Parameter %s is empty.", "IP address"), 1;
    return vip_ipaddr_check(info.addr);
}

int vip_destipaddr_check(const char* value) {
    if (value[0] == '\0')
        return chk_log_write(1, 3, "Parameter %s is empty.", "Destination IP Address"), 1;
    return vip_ipaddr_check(value);
}

int vip_srcipaddr_check(const char* value) {
    if (value[0] == '\0')
        return chk_log_write(1, 3, "Parameter %s is empty.", "Source IP Address"), 1;
    return vip_ipaddr_check(value);
}

int vip_srcipaddr_server_check(const char* value) {
    if (value[0] != '\0') return vip_ipaddr_check(value);
    if (!srcipaddrflag) {
        chk_log_write(1, 13, "Parameter %s is required for each server.", "Source IP Address");
        srcipaddrflag = 1;
    }
    return 1;
}

int vip_ifname_check(const char* value) {
    if (value[0] == '\0') return chk_log_write(1, 3, "Parameter %s is empty.", "NIC Alias Name"), 1;
    return 0;
}

int vip_interval_check(const char* value) {
    const int v = std::atoi(value);
    if (v >= 1 && v <= 30) return 0;
    return chk_log_write(1, 4, "Value of %s is out of range. (value=%d)", "Send Interval", v), 1;
}

int vip_protocol_check(const char* value) {
    if (value[0] == '\0')
        return chk_log_write(1, 3, "Parameter %s is empty.", "Routing Protocol"), 1;
    std::string list(value, strnlen(value, 64));
    list += ",";
    int ret = 0;
    size_t at = 0;
    for (size_t comma; (comma = list.find(',', at)) != std::string::npos; at = comma + 1) {
        const std::string item = list.substr(at, comma - at);
        if (item.empty()) {
            chk_log_write(1, 9, "%s", "Routing Protocol is not set.");
            ret = 1;
        } else if (item.front() == ' ' || item.front() == '\t') {
            chk_log_write(1, 10, "Remove top blank. (value=%s)", item.c_str());
            ret = 1;
        } else if (item.back() == ' ' || item.back() == '\t') {
            chk_log_write(1, 11, "Remove tail blank. (value=%s)", item.c_str());
            ret = 1;
        } else if (item != "RIPver1" && item != "RIPver2" && item != "RIPngver1" &&
                   item != "RIPngver2" && item != "RIPngver3") {
            chk_log_write(1, 12, "Routing Protocol is invalid. (value=%s)", item.c_str());
            ret = 1;
        }
    }
    return ret;
}

#define VIP_PATHS(key) \
    "/root/resource/vip@%s/parameters/" key, "/root/resource/vip@%s/server@%s/parameters/" key
constexpr property vip_properties[] = {
    {"IP Address", 0, 82, VIP_PATHS("ip"), vip_vipaddr_check, vip_vipaddr_check, 0},
    {"NIC Alias Name", 0, 32, VIP_PATHS("ifname"), vip_ifname_check, vip_ifname_check, 0},
    {"Destination IP Address", 0, 82, VIP_PATHS("multicast/dstaddr"), vip_destipaddr_check,
     vip_destipaddr_check, 0},
    {"Source IP Address", 0, 82, VIP_PATHS("multicast/srcaddr"), vip_srcipaddr_check,
     vip_srcipaddr_server_check, 1},
    {"Send Interval", 1, 4, VIP_PATHS("multicast/interval"), vip_interval_check, vip_interval_check,
     0},
    {"Routing Protocol", 0, 64, VIP_PATHS("protocol"), vip_protocol_check, vip_protocol_check, 0},
};

}  // namespace

int vip_check_values(const char* rsc) {
    const int r =
        check_properties(rsc, vip_properties, static_cast<int>(std::size(vip_properties)));
    if (r == 99) TR(1, "check_properties() failed. (ret=%d)", r);
    return r;
}
