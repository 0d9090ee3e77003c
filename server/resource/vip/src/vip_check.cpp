// "--test": checks a virtual IP resource of the configuration being applied (its address,
// interface and routing settings) and appends the findings to the check result file.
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

struct logmsg {
    int index;
    const char* msg;
};
constexpr logmsg logtbl[] = {
    {1, "Success in a composition check."},
    {2, "Invalid argument."},
    {3, "Parameter %s is empty."},
    {4, "Value of %s is out of range. (value=%d)"},
    {5, "Format of VIP address is invalid. (value=%s)"},
    {6, "IP address is invalid. (value=%s)"},
    {7, "NIC alias is invalid. (value=%s)"},
    {8, "Subnet mask is invalid. (value=%s)"},
    {9, "Routing Protocol is not set."},
    {10, "Remove top blank. (value=%s)"},
    {11, "Remove tail blank. (value=%s)"},
    {12, "Routing Protocol is invalid. (value=%s)"},
    {13, "Parameter %s is required for each server."},
    {97, "Path of Comment does not exist."},
    {98, "Length of Comment is out of range."},
    {99, "Internal error occurred."},
};
constexpr int kComment97 = 13, kComment98 = 14, kInternal = 15;

int vip_ipaddr_check(const char* value) {
    if (value[0] == '\0') return chk_log_write(1, 3, "Parameter %s is empty.", "IP address"), 1;
    uint8_t bytes[16];
    if (!nic_pton(value, nic_ipck(value) == 1, bytes))
        return chk_log_write(1, 6, "IP address is invalid. (value=%s)", value), 1;
    return 0;
}

int vip_vipaddr_check(const char* value) {
    VIP_INFO info{};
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

int vip_comment_check(const char* rsc) {
    char path[256];
    std::snprintf(path, sizeof path, "/root/resource/vip@%s/comment", rsc);
    char comment[128];
    int size = sizeof comment;
    const int r = xmllib_get_value(path, MOXXML_VALUE_STRING, comment, &size);
    if (r == 0) return 0;
    TR(1, "xmllib_get_value(%s) failed. (ret=%d)", path, r);
    if (r == MOX_XMLERR_NOTENOUGH_SIZE)
        chk_log_write(1, 98, "%s", logtbl[kComment98].msg);
    else if (r == MOX_XMLERR_NOTEXIST_PATH)
        chk_log_write(1, 97, "%s", logtbl[kComment97].msg);
    else
        chk_log_write(1, 99, "%s", logtbl[kInternal].msg);
    return 1;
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

int vip_conf_check(const char* rsc) {
    int internal = 0;
    int result = 0;
    if (int r = vip_load_chkconf(); r != 0) {
        internal = r;
    } else if (vip_comment_check(rsc) != 0) {
        vip_unload_chkconf();
        return 1;
    } else if (int pr = xmllib_load_policy("vip"); pr != 0) {
        TR(1, "xmllib_load_policy() failed. (ret=%d)", pr);
        internal = pr;
    } else {
        int r1 = check_properties(rsc, vip_properties, static_cast<int>(std::size(vip_properties)));
        if (r1 == 99) {
            TR(1, "check_properties() failed. (ret=%d)", r1);
            internal = r1;
        } else {
            result |= r1;
        }
        xmllib_unload_policy("vip");
    }
    vip_unload_chkconf();
    if (internal != 0) {
        chk_log_write(1, 99, "%s", logtbl[kInternal].msg);
        return internal;
    }
    return result;
}

}  // namespace

int vip_test_main(int argc, char** argv) {
    if (vip_init() != 0) {
        xmllib_term();
        return 1;
    }
    TR(4, "vip rsc configuration check. %s %s, MAKE: %s %s", "1.0", "-", __DATE__, __TIME__);
    char rdrct[1024] = "";
    char all[1024] = "";
    int r = vip_xml_get_path("cluster", "/root/cluster/check/rdrctpath", rdrct, sizeof rdrct);
    if (r == 0) r = vip_xml_get_path("all", "/root/all/path", all, sizeof all);
    if (r != 0) {
        TR(1, "vip_xml_get_path() failed. (ret=%d)", r);
        xmllib_term();
        traceclose();
        return 1;
    }
    char file[2100];
    std::snprintf(file, sizeof file, "%s/%s", all, rdrct);
    TR(8, "redirect file for configuration check : %s", file);
    int ret = 0;
    if (argc == 3) {
        const char* rsc = argv[2];
        tracetell(rsc);
        if (int c = chk_log_init("vip", rsc, file); c != 0) {
            TR(1, "chk_log_init() faild. (ret=%d)", c);
            ret = 1;
        }
        if (vip_conf_check(rsc) != 0)
            ret = 1;
        else if (chk_log_write(4, 1, "%s", logtbl[0].msg) != 0)
            ret = 1;
        if (chk_log_term("vip", rsc) != 0) ret = 1;
    } else {
        chk_log_init("vip", "", file);
        chk_log_write(1, 2, "%s", logtbl[1].msg);
        chk_log_term("vip", "");
        ret = 1;
    }
    xmllib_term();
    TR(4, "return(ret=%d)", ret);
    traceclose();
    return ret;
}
