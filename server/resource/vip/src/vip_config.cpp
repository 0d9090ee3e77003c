// Settings of one run: the resource's parameters (the "vip" policy behind them as
// defaults), its address notation for this server, the install path, and the
// configuration being applied in dynamic update and check modes.
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "chkutil.h"
#include "cs_text.h"
#include "moxxml_read.h"
#include "tracersc.h"
#include "vip.h"

namespace {

std::string key(const char* fmt, const char* rsc) {
    return chk_fill_path(fmt, {rsc});
}

int num(const char* fmt, const char* rsc, int fallback) {
    const std::string k = key(fmt, rsc);
    return moxxml::int_or(k.c_str(), fallback, [&](int code) {
        TR(2, "xmllib_get_value(%s) failed. (ret=%d)", k.c_str(), code);
    });
}

template <size_t N>
void text(const char* path, char (&out)[N], const char* fallback) {
    moxxml::text_or(path, out, fallback,
                    [&](int code) { TR(2, "xmllib_get_value(%s) failed. (ret=%d)", path, code); });
}

}  // namespace

int get_hostname(char* buf, int size) {
    if (gethostname(buf, static_cast<size_t>(size)) != 0) {
        TR(1, "get_hostname() failed. (errno=%d)", errno);
        return 1;
    }
    buf[size - 1] = '\0';
    if (char* dot = std::strchr(buf, '.')) *dot = '\0';
    return 0;
}

int vip_div_ipmask(const char* text, VIP_INFO* p) {
    ipv6flag = nic_ipck(text);
    const std::string_view t(text);
    const size_t slash = t.find('/');
    if (slash == std::string_view::npos) {
        if (!cs::copy_field(p->addr, t)) {
            TR(1, "VIP address is invalid");
            return 31;
        }
        return 0;
    }
    const std::string_view prefix = t.substr(slash + 1);
    if (prefix.empty()) {
        TR(1, "Mask is not set.");
        return 31;
    }
    char* end = nullptr;
    const std::string ptext(prefix);
    errno = 0;
    const long len = std::strtol(ptext.c_str(), &end, 10);
    if (*end != '\0' || errno != 0 || len > INT32_MAX || len < INT32_MIN) {
        TR(1, "Mask is invalid.(mask=%s)", ptext.c_str());
        return 31;
    }
    const long max = ipv6flag == 1 ? 128 : 32;
    if (len > max) {
        TR(1, "over max mask bit num.(mask bit=%d)", static_cast<int>(len));
        return 31;
    }
    if (!cs::copy_field(p->addr, t.substr(0, slash))) {
        TR(1, "VIP address is invalid");
        return 31;
    }
    uint8_t bytes[16];
    nic_mask_of(len < 0 ? 0 : static_cast<int>(len), ipv6flag == 1, p->mask, bytes);
    p->masklen = static_cast<int>(len);
    return 0;
}

int vip_take_address(const char* text, VIP_INFO* p) {
    if (int r = vip_div_ipmask(text, p); r != 0) return r;
    // The address goes to the kernel and into commands: it must be one of its family.
    uint8_t bytes[16];
    if (!nic_pton(p->addr, ipv6flag == 1, bytes)) {
        TR(1, "VIP address is invalid");
        return 29;
    }
    return 0;
}

int vip_xml_get_path(const char* policy, const char* path, char* buf, int size) {
    if (int r = xmllib_load_policy(policy); r != 0) {
        TR(1, "xmllib_load_policy(%s) failed. (ret=%d)", policy, r);
        return 8;
    }
    int sz = size;
    const int r = xmllib_get_value(path, MOXXML_VALUE_STRING, buf, &sz);
    xmllib_unload_policy(policy);
    if (r != 0) {
        TR(1, "xmllib_get_value(%s) failed. (ret=%d)", path, r);
        return 32;
    }
    return 0;
}

int vip_load_chkconf() {
    char all[1024] = "";
    char chk[1024] = "";
    int r = vip_xml_get_path("all", "/root/all/path", all, sizeof all);
    if (r == 0) r = vip_xml_get_path("cluster", "/root/cluster/check/chkconf", chk, sizeof chk);
    if (r != 0) {
        TR(1, "vip_xml_get_path() failed. (ret=%d)", r);
        return r;
    }
    char file[2100];
    std::snprintf(file, sizeof file, "%s/%s", all, chk);
    TR(4, "new configuration file : %s", file);
    if ((r = xmllib_load_pathconfig(file, &chkconf_doc)) != 0) {
        tracexml(r, __FILE__, __LINE__, __func__, "xmllib_load_pathconfig(%s)", file);
        chkconf_doc = nullptr;
        return r;
    }
    if ((r = xmllib_change_config(chkconf_doc)) != 0) {
        tracexml(r, __FILE__, __LINE__, __func__, "xmllib_change_config()");
        xmllib_unload_pathconfig(chkconf_doc);
        chkconf_doc = nullptr;
        return r;
    }
    TR(4, "load %s success", file);
    return 0;
}

void vip_unload_chkconf() {
    if (chkconf_doc == nullptr) return;
    xmllib_change_config(nullptr);
    xmllib_unload_pathconfig(chkconf_doc);
    chkconf_doc = nullptr;
}

int vip_xml_get_config(VIP_INFO* p) {
    char host[256] = "";
    if (get_hostname(host, sizeof host) != 0) {
        TR(1, "get_hostname() failed. (ret=%d)", 1);
        return 33;
    }
    if (int r = xmllib_load_policy("vip"); r != 0) {
        TR(1, "xmllib_load_policy(vip) failed. (ret=%d)", r);
        return 8;
    }
    const char* rsc = p->rscname;
    const bool act = actflag == 0;
    text("/root/resource/vip/parameters/ping/path", p->pingcmd, "bin/moxping");
    if (act) {
        p->ifconfuse = num("/root/resource/vip@%s/parameters/ifconfig/use", rsc, 0);
        p->pingtout = num("/root/resource/vip@%s/parameters/ping/timeout", rsc, 1);
        p->pingretry = num("/root/resource/vip@%s/parameters/ping/retry", rsc, 0);
        p->pinginterval = num("/root/resource/vip@%s/parameters/ping/interval", rsc, 1);
        p->pingforce = num("/root/resource/vip@%s/parameters/ping/force", rsc, 0);
        p->pingallip = num("/root/resource/vip@%s/parameters/ping/allip", rsc, 0);
    } else {
        p->pingtout = 1;
        p->pingretry = 0;
        p->pinginterval = 1;
        p->pingforce = 0;
    }
    text("/root/resource/vip/parameters/arp/path", p->arpcmd, "arp");
    p->arpnum = num("/root/resource/vip@%s/parameters/arp/retry", rsc, 1);
    text("/root/resource/vip/parameters/ifconfig/path", p->ifconfcmd, "ifconfig");
    p->ifconftout = num("/root/resource/vip@%s/parameters/ifconfig/timeout", rsc, 60);
    if (!act) {
        p->checkifexec = num("/root/resource/vip@%s/parameters/check/ifconfig/execute", rsc, 1);
        p->checkifretry = num("/root/resource/vip@%s/parameters/check/ifconfig/retry", rsc, 3);
        p->checkifinterval =
            num("/root/resource/vip@%s/parameters/check/ifconfig/interval", rsc, 1);
        p->checkiferror = num("/root/resource/vip@%s/parameters/check/ifconfig/error", rsc, 0);
        p->checkpiexec = num("/root/resource/vip@%s/parameters/check/ping/execute", rsc, 1);
        p->checkpiretry = num("/root/resource/vip@%s/parameters/check/ping/retry", rsc, 3);
        p->checkpiinterval = num("/root/resource/vip@%s/parameters/check/ping/interval", rsc, 1);
        p->checkpierror = num("/root/resource/vip@%s/parameters/check/ping/error", rsc, 0);
    }
    p->miiw_method = num("/root/resource/vip@%s/parameters/defmethod", rsc, 0);
    p->isMiiw = num("/root/resource/vip@%s/parameters/monmii", rsc, 0);
    xmllib_unload_policy("vip");

    TR(8, "ping       = cmd:%s,to:%d,rty:%d,itv:%d,frc:%d", p->pingcmd, p->pingtout, p->pingretry,
       p->pinginterval, p->pingforce);
    TR(8, "arp        = cmd:%s,num:%d", p->arpcmd, p->arpnum);
    TR(8, "ifconfig   = cmd:%s,to:%d", p->ifconfcmd, p->ifconftout);
    if (!act) {
        TR(8, "chk ifconf = exec:%d,rty:%d,itv:%d,err:%d", p->checkifexec, p->checkifretry,
           p->checkifinterval, p->checkiferror);
        TR(8, "chk ping   = exec:%d,rty:%d,itv:%d,err:%d", p->checkpiexec, p->checkpiretry,
           p->checkpiinterval, p->checkpierror);
    }

    if (!addflag) {
        char ip[82] = "";
        int size = sizeof ip;
        const std::string path = key("/root/resource/vip@%s/parameters/ip", rsc);
        if (int r = xmllib_get_srvsep_value(host, path.c_str(), MOXXML_VALUE_STRING, ip, &size);
            r != 0) {
            TR(1, "xmllib_get_srvsep_value(%s,%s) failed. (ret=%d)", host, "ip", r);
            vip_text_status(9);
            return 9;
        }
        size = sizeof p->ifname;
        const std::string ifpath = key("/root/resource/vip@%s/parameters/ifname", rsc);
        if (int r = xmllib_get_srvsep_value(host, ifpath.c_str(), MOXXML_VALUE_STRING, p->ifname,
                                            &size);
            r != 0) {
            TR(1, "xmllib_get_srvsep_value(%s,%s) failed. (ret=%d)", host, "ifname", r);
            vip_text_status(9);
            return 9;
        }
        if (int r = vip_take_address(ip, p); r != 0) {
            TR(1, "vip_div_ipmask failed. (ret=%d)", r);
            return r;
        }
    }
    if (int r = vip_xml_get_path("all", "/root/all/path", inspath, sizeof inspath); r != 0) {
        vip_text_status(r);
        return r;
    }
    TR(4, "ip:%s, mask:%s, ifname:%s", p->addr, p->mask, p->ifname);
    TR(4, "isMiiw=%d", p->isMiiw);
    return 0;
}
