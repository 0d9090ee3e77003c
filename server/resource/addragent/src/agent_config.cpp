// Settings of one run: the resource's parameters (the type's policy behind them as
// defaults), its address notation for this server, the install path, and the
// configuration being applied in dynamic update and check modes.
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "addragent.h"
#include "chkutil.h"
#include "moxxml_read.h"
#include "tracersc.h"

namespace {

// "/root/resource/<type>@<rsc>/<rel>".
std::string rsc_key(const char* rel, const char* rsc) {
    const std::string fmt = std::string("/root/resource/") + addr_kind->type + "@%s/" + rel;
    return chk_fill_path(fmt.c_str(), {rsc});
}

int rsc_num(const char* rel, const char* rsc, int fallback) {
    const std::string k = rsc_key(rel, rsc);
    return moxxml::int_or(k.c_str(), fallback, [&](int code) {
        TR(2, "xmllib_get_value(%s) failed. (ret=%d)", k.c_str(), code);
    });
}

// A setting of the type's policy: "/root/resource/<type>/<rel>".
template <size_t N>
void policy_text(const char* rel, char (&out)[N], const char* fallback) {
    const std::string k = std::string("/root/resource/") + addr_kind->type + "/" + rel;
    const char* path = k.c_str();
    moxxml::text_or(path, out, fallback,
                    [&](int code) { TR(2, "xmllib_get_value(%s) failed. (ret=%d)", path, code); });
}

// A number of the resource's parameters and its default.
struct Setting {
    int32_t ADDR_INFO::*field;
    const char* key;
    int fallback;
};

// Activation: the ping check as configured.
constexpr Setting kActivation[] = {
    {&ADDR_INFO::ifconfuse, "parameters/ifconfig/use", 0},
    {&ADDR_INFO::pingtout, "parameters/ping/timeout", 1},
    {&ADDR_INFO::pingretry, "parameters/ping/retry", 0},
    {&ADDR_INFO::pinginterval, "parameters/ping/interval", 1},
    {&ADDR_INFO::pingforce, "parameters/ping/force", 0},
    {&ADDR_INFO::pingallip, "parameters/ping/allip", 0},
};

// Deactivation: the checks that the address is gone.
constexpr Setting kDeactivation[] = {
    {&ADDR_INFO::checkifexec, "parameters/check/ifconfig/execute", 1},
    {&ADDR_INFO::checkifretry, "parameters/check/ifconfig/retry", 3},
    {&ADDR_INFO::checkifinterval, "parameters/check/ifconfig/interval", 1},
    {&ADDR_INFO::checkiferror, "parameters/check/ifconfig/error", 0},
    {&ADDR_INFO::checkpiexec, "parameters/check/ping/execute", 1},
    {&ADDR_INFO::checkpiretry, "parameters/check/ping/retry", 3},
    {&ADDR_INFO::checkpiinterval, "parameters/check/ping/interval", 1},
    {&ADDR_INFO::checkpierror, "parameters/check/ping/error", 0},
};

template <size_t N>
void read_settings(ADDR_INFO* p, const Setting (&settings)[N]) {
    for (const Setting& s : settings) p->*s.field = rsc_num(s.key, p->rscname, s.fallback);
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

int addr_xml_get_path(const char* policy, const char* path, char* buf, int size) {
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

int addr_load_chkconf() {
    char all[1024] = "";
    char chk[1024] = "";
    int r = addr_xml_get_path("all", "/root/all/path", all, sizeof all);
    if (r == 0) r = addr_xml_get_path("cluster", "/root/cluster/check/chkconf", chk, sizeof chk);
    if (r != 0) {
        TR(1, "%s_xml_get_path() failed. (ret=%d)", addr_kind->type, r);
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

void addr_unload_chkconf() {
    if (chkconf_doc == nullptr) return;
    xmllib_change_config(nullptr);
    xmllib_unload_pathconfig(chkconf_doc);
    chkconf_doc = nullptr;
}

int addr_xml_get_config(ADDR_INFO* p) {
    const AddrAgentKind& kind = *addr_kind;
    char host[256] = "";
    if (kind.per_server_ifname && get_hostname(host, sizeof host) != 0) {
        TR(1, "get_hostname() failed. (ret=%d)", 1);
        return 33;
    }
    if (int r = xmllib_load_policy(kind.type); r != 0) {
        TR(1, "xmllib_load_policy(%s) failed. (ret=%d)", kind.type, r);
        return 8;
    }
    const char* rsc = p->rscname;
    const bool act = actflag == 0;
    policy_text("parameters/ping/path", p->pingcmd, "bin/moxping");
    if (act) {
        read_settings(p, kActivation);
    } else {
        p->pingtout = 1;
        p->pingretry = 0;
        p->pinginterval = 1;
        p->pingforce = 0;
    }
    policy_text("parameters/arp/path", p->arpcmd, "arp");
    p->arpnum = rsc_num("parameters/arp/retry", rsc, 1);
    policy_text("parameters/ifconfig/path", p->ifconfcmd, "ifconfig");
    p->ifconftout = rsc_num("parameters/ifconfig/timeout", rsc, 60);
    int checkstime = 1000000;
    bool stime_read = false;
    if (kind.sleeptime_steps) {
        const std::string stime = rsc_key("parameters/check/ifconfig/sleeptime", rsc);
        stime_read = moxxml::read_int(stime.c_str(), checkstime).ok();
    }
    if (!act) read_settings(p, kDeactivation);
    p->miiw_method = rsc_num("parameters/defmethod", rsc, 0);
    p->isMiiw = rsc_num("parameters/monmii", rsc, 0);
    xmllib_unload_policy(kind.type);

    const long long limit = static_cast<long long>(p->ifconftout) * 1000000;
    if (kind.sleeptime_steps && (!stime_read || checkstime < 1 || checkstime > limit)) {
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
        if (!kind.per_server_ifname && get_hostname(host, sizeof host) != 0) {
            TR(1, "get_hostname() failed. (ret=%d)", 1);
            return 33;
        }
        char ip[82] = "";
        int size = sizeof ip;
        const std::string path = rsc_key("parameters/ip", rsc);
        if (int r = xmllib_get_srvsep_value(host, path.c_str(), MOXXML_VALUE_STRING, ip, &size);
            r != 0) {
            TR(1, "xmllib_get_srvsep_value(%s,%s) failed. (ret=%d)", host, "ip", r);
            addr_text_status(9);
            return 9;
        }
        if (kind.per_server_ifname) {
            size = sizeof p->ifname;
            const std::string ifpath = rsc_key("parameters/ifname", rsc);
            if (int r = xmllib_get_srvsep_value(host, ifpath.c_str(), MOXXML_VALUE_STRING,
                                                p->ifname, &size);
                r != 0) {
                TR(1, "xmllib_get_srvsep_value(%s,%s) failed. (ret=%d)", host, "ifname", r);
                addr_text_status(9);
                return 9;
            }
        }
        if (int r = kind.take_address(ip, p); r != 0) {
            TR(1, "%s_div_ipmask failed. (ret=%d)", kind.type, r);
            return r;
        }
    }
    if (int r = addr_xml_get_path("all", "/root/all/path", inspath, sizeof inspath); r != 0) {
        addr_text_status(r);
        return r;
    }
    TR(4, "ip:%s, mask:%s, ifname:%s", p->addr, p->mask, p->ifname);
    if (kind.per_server_ifname) TR(4, "isMiiw=%d", p->isMiiw);
    return 0;
}
