// Settings of one run: the resource's parameters (the "fip" policy behind them as
// defaults), its address notation for this server, the install path, and the
// configuration being applied in dynamic update and check modes.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "chkutil.h"
#include "fip.h"
#include "moxxml_read.h"
#include "tracersc.h"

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

int fip_div_ipmask(const char* text, FIP_INFO* p) {
    ipv6flag = nic_ipck(text);
    // The address goes to the kernel and into commands: before anything else it must be
    // an address of its family.
    const std::string_view t(text);
    const std::string addrpart(t.substr(0, t.find_first_of("/%")));
    uint8_t bytes[16];
    if (!nic_pton(addrpart.c_str(), ipv6flag == 1, bytes)) {
        TR(1, "FIP address is invalid");
        return 29;
    }
    AddrNotation n;
    std::memcpy(n.ifname, p->ifname, sizeof n.ifname);
    const int r = nic_div_notation(text, ipv6flag == 1, NotationStyle::agent, n);
    if (r != 0) return r;
    std::memcpy(p->addr, n.addr, sizeof p->addr);
    if (n.mask[0] != '\0') {
        std::memcpy(p->mask, n.mask, sizeof p->mask);
        p->masklen = n.masklen;
    }
    std::memcpy(p->ifname, n.ifname, sizeof p->ifname);
    if (n.fullnotation) fullnotation = 1;
    return 0;
}

int fip_xml_get_path(const char* policy, const char* path, char* buf, int size) {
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

int fip_load_chkconf() {
    char all[1024] = "";
    char chk[1024] = "";
    int r = fip_xml_get_path("all", "/root/all/path", all, sizeof all);
    if (r == 0) r = fip_xml_get_path("cluster", "/root/cluster/check/chkconf", chk, sizeof chk);
    if (r != 0) {
        TR(1, "fip_xml_get_path() failed. (ret=%d)", r);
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

void fip_unload_chkconf() {
    if (chkconf_doc == nullptr) return;
    xmllib_change_config(nullptr);
    xmllib_unload_pathconfig(chkconf_doc);
    chkconf_doc = nullptr;
}

int fip_xml_get_config(FIP_INFO* p) {
    if (int r = xmllib_load_policy("fip"); r != 0) {
        TR(1, "xmllib_load_policy(fip) failed. (ret=%d)", r);
        return 8;
    }
    const char* rsc = p->rscname;
    const bool act = actflag == 0;
    text("/root/resource/fip/parameters/ping/path", p->pingcmd, "bin/moxping");
    if (act) {
        p->ifconfuse = num("/root/resource/fip@%s/parameters/ifconfig/use", rsc, 0);
        p->pingtout = num("/root/resource/fip@%s/parameters/ping/timeout", rsc, 1);
        p->pingretry = num("/root/resource/fip@%s/parameters/ping/retry", rsc, 0);
        p->pinginterval = num("/root/resource/fip@%s/parameters/ping/interval", rsc, 1);
        p->pingforce = num("/root/resource/fip@%s/parameters/ping/force", rsc, 0);
        p->pingallip = num("/root/resource/fip@%s/parameters/ping/allip", rsc, 0);
    } else {
        p->pingtout = 1;
        p->pingretry = 0;
        p->pinginterval = 1;
        p->pingforce = 0;
    }
    text("/root/resource/fip/parameters/arp/path", p->arpcmd, "arp");
    p->arpnum = num("/root/resource/fip@%s/parameters/arp/retry", rsc, 1);
    text("/root/resource/fip/parameters/ifconfig/path", p->ifconfcmd, "ifconfig");
    p->ifconftout = num("/root/resource/fip@%s/parameters/ifconfig/timeout", rsc, 60);
    const std::string stime = key("/root/resource/fip@%s/parameters/check/ifconfig/sleeptime", rsc);
    int checkstime = 0;
    const bool stime_read = moxxml::read_int(stime.c_str(), checkstime).ok();
    if (!act) {
        p->checkifexec = num("/root/resource/fip@%s/parameters/check/ifconfig/execute", rsc, 1);
        p->checkifretry = num("/root/resource/fip@%s/parameters/check/ifconfig/retry", rsc, 3);
        p->checkifinterval =
            num("/root/resource/fip@%s/parameters/check/ifconfig/interval", rsc, 1);
        p->checkiferror = num("/root/resource/fip@%s/parameters/check/ifconfig/error", rsc, 0);
        p->checkpiexec = num("/root/resource/fip@%s/parameters/check/ping/execute", rsc, 1);
        p->checkpiretry = num("/root/resource/fip@%s/parameters/check/ping/retry", rsc, 3);
        p->checkpiinterval = num("/root/resource/fip@%s/parameters/check/ping/interval", rsc, 1);
        p->checkpierror = num("/root/resource/fip@%s/parameters/check/ping/error", rsc, 0);
    }
    p->miiw_method = num("/root/resource/fip@%s/parameters/defmethod", rsc, 0);
    p->isMiiw = num("/root/resource/fip@%s/parameters/monmii", rsc, 0);
    xmllib_unload_policy("fip");

    const long long limit = static_cast<long long>(p->ifconftout) * 1000000;
    if (!stime_read || checkstime < 1 || checkstime > limit) {
        if (stime_read) TR(4, "checkstime changed default value");
        checkstime = 10000;
    }
    p->checkstime = checkstime;
    p->checkloopc = static_cast<int>(limit / checkstime);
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
        char host[256] = "";
        if (get_hostname(host, sizeof host) != 0) {
            TR(1, "get_hostname() failed. (ret=%d)", 1);
            return 33;
        }
        char ip[82] = "";
        int size = sizeof ip;
        const std::string path = key("/root/resource/fip@%s/parameters/ip", rsc);
        if (int r = xmllib_get_srvsep_value(host, path.c_str(), MOXXML_VALUE_STRING, ip, &size);
            r != 0) {
            TR(1, "xmllib_get_srvsep_value(%s,%s) failed. (ret=%d)", host, "ip", r);
            fip_text_status(9);
            return 9;
        }
        if (int r = fip_div_ipmask(ip, p); r != 0) {
            TR(1, "fip_div_ipmask failed. (ret=%d)", r);
            return r;
        }
    }
    if (int r = fip_xml_get_path("all", "/root/all/path", inspath, sizeof inspath); r != 0) {
        fip_text_status(r);
        return r;
    }
    TR(4, "ip:%s, mask:%s, ifname:%s", p->addr, p->mask, p->ifname);
    return 0;
}
