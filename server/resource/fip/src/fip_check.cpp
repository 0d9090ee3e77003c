// "--test": checks a floating IP resource of the configuration being applied against the
// limits of the "fip" policy and appends the findings to the check result file.
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "chklog.h"
#include "chkutil.h"
#include "fip.h"
#include "tracersc.h"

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
    {5, "Format of FIP address is invalid. (value=%s)"},
    {6, "IP address is invalid. (value=%s)"},
    {7, "NIC alias is invalid. (value=%s)"},
    {8, "Subnet mask is invalid. (value=%s)"},
    {97, "Path of Comment does not exist."},
    {98, "Length of Comment is out of range."},
    {99, "Internal error occurred."},
};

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

int fip_comment_check(const char* rsc) {
    char path[256];
    std::snprintf(path, sizeof path, "/root/resource/fip@%s/comment", rsc);
    char comment[128];
    int size = sizeof comment;
    const int r = xmllib_get_value(path, MOXXML_VALUE_STRING, comment, &size);
    if (r == 0) return 0;
    TR(1, "xmllib_get_value(%s) failed. (ret=%d)", path, r);
    if (r == MOX_XMLERR_NOTENOUGH_SIZE)
        chk_log_write(1, 98, "%s", logtbl[9].msg);
    else if (r == MOX_XMLERR_NOTEXIST_PATH)
        chk_log_write(1, 97, "%s", logtbl[8].msg);
    else
        chk_log_write(1, 99, "%s", logtbl[10].msg);
    return 1;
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

int fip_conf_check(const char* rsc) {
    int internal = 0;
    int result = 0;
    if (int r = fip_load_chkconf(); r != 0) {
        internal = r;
    } else if (fip_comment_check(rsc) != 0) {
        fip_unload_chkconf();
        return 1;
    } else if (int pr = xmllib_load_policy("fip"); pr != 0) {
        TR(1, "xmllib_load_policy() failed. (ret=%d)", pr);
        internal = pr;
    } else {
        int r1 = check_properties(rsc, fip_properties, 1);
        if (r1 == 99) {
            TR(1, "check_properties() failed. (ret=%d)", r1);
            internal = r1;
        } else {
            result |= r1;
            int r2 = check_numeric_values(rsc, fip_numerics,
                                          static_cast<int>(std::size(fip_numerics)), 4);
            if (r2 == 99) {
                TR(1, "check_numeric_values() failed. (ret=%d)", r2);
                internal = r2;
            } else {
                result |= r2;
            }
        }
        xmllib_unload_policy("fip");
    }
    fip_unload_chkconf();
    if (internal != 0) {
        chk_log_write(1, 99, "%s", logtbl[10].msg);
        return internal;
    }
    return result;
}

}  // namespace

int fip_test_main(int argc, char** argv) {
    if (fip_init() != 0) {
        xmllib_term();
        return 1;
    }
    TR(4, "fip rsc configuration check. %s %s, MAKE: %s %s", "1.0", "-", __DATE__, __TIME__);
    char rdrct[1024] = "";
    char all[1024] = "";
    int r = fip_xml_get_path("cluster", "/root/cluster/check/rdrctpath", rdrct, sizeof rdrct);
    if (r == 0) r = fip_xml_get_path("all", "/root/all/path", all, sizeof all);
    if (r != 0) {
        TR(1, "fip_xml_get_path() failed. (ret=%d)", r);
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
        if (int c = chk_log_init("fip", rsc, file); c != 0) {
            TR(1, "chk_log_init() faild. (ret=%d)", c);
            ret = 1;
        }
        if (fip_conf_check(rsc) != 0)
            ret = 1;
        else if (chk_log_write(4, 1, "%s", logtbl[0].msg) != 0)
            ret = 1;
        if (chk_log_term("fip", rsc) != 0) ret = 1;
    } else {
        chk_log_init("fip", "", file);
        chk_log_write(1, 2, "%s", logtbl[1].msg);
        chk_log_term("fip", "");
        ret = 1;
    }
    xmllib_term();
    TR(4, "return(ret=%d)", ret);
    traceclose();
    return ret;
}
