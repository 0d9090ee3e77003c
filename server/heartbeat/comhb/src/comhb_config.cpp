// The settings of the serial daemon and its list of lines and servers with their initial
// statuses.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "comhb.h"
#include "comhb_frame.h"
#include "comhb_settings.h"
#include "cs_text.h"
#include "hbcore.h"
#include "moxipc.h"
#include "moxxml.h"
#include "shmnm.h"

namespace {

constexpr char TYPE[] = "comhb";

// Reads an integer; a failure is logged with `msg` (the key as its only value, and the
// result when the format takes it) and takes the default.
// How a failed read is reported: with or without the library's return code.
enum class Report { with_code, brief };

int get_int(const char* path, int fallback, Report report = Report::with_code, int level = 2) {
    int32_t v = 0;
    int size = sizeof v;
    int rc = xmllib_get_value(path, MOXXML_VALUE_INT, &v, &size);
    if (rc != 0) {
        if (report == Report::with_code)
            CHLOG(level, "xmllib_get_value(%s) failed. (ret=%d)", path, rc);
        else
            CHLOG(level, "xmllib_get_value(%s) failed.", path);
        return fallback;
    }
    return v;
}

bool get_text(const char* path, char* buf, int size) {
    std::memset(buf, 0, static_cast<size_t>(size));
    return xmllib_get_value(path, MOXXML_VALUE_STRING, buf, &size) == 0;
}

void unload_policy(const char* type) {
    int rc = xmllib_unload_policy(type);
    if (rc == 0)
        CHLOG(8, "xmllib_unload_policy(%s) succeeded.", type);
    else if (std::strcmp(type, "nm") == 0)
        CHLOG(2, "xmllib_unload_policy(%s) failed.", type);
    else
        CHLOG(2, "xmllib_unload_policy(%s) failed. (ret=%d)", type, rc);
}

void write_svstat(COMHB_LIST_RSC& r, COMHB_LIST_NODE& n) {
    if (int rc = shmnm_setrscsvstat(TYPE, r.name, n.priority, n.stat); rc != 0)
        CHLOG(1, "shmnm_setrscsvstat(rsc:%s,svid:%d) failed(ret:%d)", r.name, n.priority, rc);
}

bool initial_statuses(comhb_list* plist, bool resume) {
    bool changed = false;
    const COMHB_LIST_HEAD& h = plist->head;
    for (int ri = 0; ri < h.currsc; ++ri) {
        COMHB_LIST_RSC& r = plist->rsc[ri];
        if (r.devid < 0) continue;
        COMHB_LIST_NODE* nodes = plist->nodes(ri);
        const COMHB_LIST_NODE* own = nullptr;
        for (int i = 0; i < h.curnode && own == nullptr; ++i)
            if (nodes[i].priority == h.mypri) own = &nodes[i];
        for (int i = 0; i < h.curnode; ++i) {
            COMHB_LIST_NODE& n = nodes[i];
            const bool is_own = &n == own;
            if (resume) {
                int st = HB_SV_UNKNOWN;
                if (int rc = shmnm_getrscsvstat(TYPE, r.name, n.priority, &st); rc != 0)
                    CHLOG(1, "shmnm_getrscsvstat(rsc:%s,svid:%d) failed(ret:%d)", r.name,
                          n.priority, rc);
                n.stat = st;
                n.lastrecv = comhb_now();
            }
            if (n.device[0] != '\0' && (own == nullptr || own->device[0] == '\0')) {
                if (!resume || n.stat != HB_SV_UNUSED) {
                    CHLOG(1, "rsc(%s)/node(%s) unused", r.name, h.myname);
                    CHLOG(1, "->rsc(%s)/node(%s(%d)) change to unused", r.name, n.name, n.priority);
                    if (resume) changed = true;
                    n.stat = HB_SV_UNUSED;
                }
            } else if (n.device[0] != '\0') {
                if (!resume) {
                    n.stat = is_own ? HB_SV_UNUSED : HB_SV_OFFLINE;
                } else if (n.stat == HB_SV_UNUSED && !is_own) {
                    CHLOG(1, "rsc(%s)/node(%s(%d)) used", r.name, n.name, n.priority);
                    CHLOG(1, "->rsc(%s)/node(%s(%d)) change to offline", r.name, n.name,
                          n.priority);
                    n.stat = HB_SV_OFFLINE;
                    changed = true;
                }
            } else {
                CHLOG(1, "rsc(%s)/node(%s(%d)) unused", r.name, n.name, n.priority);
                if (resume && n.stat != HB_SV_UNUSED) {
                    CHLOG(1, "->rsc(%s)/node(%s(%d)) change to unused", r.name, n.name, n.priority);
                    changed = true;
                }
                n.stat = HB_SV_UNUSED;
            }
            write_svstat(r, n);
        }
    }
    return changed;
}

}  // namespace

int comhb_xml_get_config(COMHB_INFO* pinfo, comhb_list** pplist) {
    CHLOG(8, "comhb_xml_get_config(%p)  ENTRY...", static_cast<void*>(pinfo));
    if (int rc = xmllib_load_policy("comhb"); rc != 0) {
        CHLOG(1, "xmllib_load_policy(%s) failed. (ret=%d)", "comhb", rc);
        return 11;
    }
    CHLOG(8, "xmllib_load_policy(%s) succeeded.", "comhb");
    int taken = 9600;
    comhb_speed(get_int("/root/comhb/baudrate", 9600), &taken);
    pinfo->baudrate = taken;
    const int stack = get_int("/root/comhb/thread/stacksize", 0);
    pinfo->tdstacksize = comhb_stacksize(stack);
    if (stack > 0 && stack != pinfo->tdstacksize)
        CHLOG(2, "invalid thread stacksize. (val=%d->%d)", stack, pinfo->tdstacksize);
    bvalchk = get_int("/root/comhb/packet/recv/validitycheck", 0);
    pinfo->nice = get_int("/root/comhb/nice", -20);
    char mlock[16];
    const bool have_mlock = get_text("/root/comhb/mlock", mlock, sizeof mlock);
    mlockflag = hb::mlock_on(have_mlock ? mlock : nullptr, true) ? 1 : 0;
    bwatchth = get_int("/root/comhb/watchth", 0);
    pinfo->schedule = get_int("/root/comhb/sched/schedule", 0);
    pinfo->p.sched_priority = get_int("/root/comhb/sched/priority", 0);
    const int waitdp = get_int("/root/comhb/waitdp", 1);
    const int downintv = get_int("/root/comhb/downpacket/interval", 3000, Report::brief);
    const int downretry = get_int("/root/comhb/downpacket/retry", 1, Report::brief);
    int reopenflag = comhb_reopenflag(get_int("/root/comhb/reopenflag", 0, Report::brief));
    const int reopenrate = hb::fix_percent(get_int("/root/comhb/reopenrate", 50, Report::brief));
    char password[64];
    std::memcpy(g_password, COMHB_DEFAULT_PASSWORD, 4);
    if (get_text("/root/comhb/packet/password", password, sizeof password)) {
        // The value itself never goes into the log.
        if (comhb_password_ok(password))
            std::memcpy(g_password, password, 3);
        else
            CHLOG(1, "invalid heartbeat password setting. the default is used.");
    }
    unload_policy("comhb");
    CHLOG(4, "nice:%d, schedule:%d, priority:%d", pinfo->nice, pinfo->schedule,
          pinfo->p.sched_priority);

    if (int rc = xmllib_load_policy("all"); rc != 0) {
        CHLOG(1, "xmllib_load_policy(%s) failed. (ret=%d)", "all", rc);
        return 11;
    }
    const int maxnode = get_int("/root/all/num/server", 32);
    const int maxrsc = get_int("/root/all/num/hbr", 16);
    unload_policy("all");

    if (int rc = xmllib_load_policy("nm"); rc != 0) {
        CHLOG(1, "xmllib_load_policy(%s) failed.", "nm");
        return 11;
    }
    const int rawto = get_int("/root/cluster/heartbeat/timeout", 90000, Report::brief);
    const int rawint = get_int("/root/cluster/heartbeat/interval", 3000, Report::brief);
    warnrate = hb::fix_percent(get_int("/root/cluster/delaywarn/heartbeat", 80, Report::brief));
    unload_policy("nm");
    const hb::Corrected to = hb::fix_hbto(rawto);
    if (!to.message.empty()) CHLOG(1, "%s", to.message.c_str());
    const hb::Corrected in = hb::fix_hbint(rawint);
    if (!in.message.empty()) CHLOG(1, "%s", in.message.c_str());

    std::vector<std::string> rscs, nodes;
    int rc = 0;
    if (!hb::enum_names([](char* b, int* s) { return shmnm_enumrsc(TYPE, b, s); }, &rscs, &rc)) {
        CHLOG(1, "shmnm_enumrsc() failed. (ret=%d)", rc);
        return 13;
    }
    if (!hb::enum_names([](char* b, int* s) { return shmnm_enumnode(b, s); }, &nodes, &rc)) {
        CHLOG(1, "shmnm_enumnode() failed. (ret=%d)", rc);
        return 14;
    }
    auto list = new (std::nothrow) comhb_list;
    if (list == nullptr) return 3;
    COMHB_LIST_HEAD& h = list->head;
    h.currsc = static_cast<int>(rscs.size());
    h.curnode = static_cast<int>(nodes.size());
    if (!list->allocate(h.currsc, h.curnode)) {
        delete list;
        return 3;
    }
    const int total = comhb_list::bytes(h.currsc, h.curnode);
    CHLOG(1, "plist(0x%08lx):TOTAL(%d)=H(%d)+R(%d*%d)+N(%d*%d*%d)", (unsigned long)list, total,
          static_cast<int>(sizeof(COMHB_LIST_HEAD)), static_cast<int>(sizeof(COMHB_LIST_RSC)),
          h.currsc, static_cast<int>(sizeof(COMHB_LIST_NODE)), h.curnode, h.currsc);

    char hostname[257] = {};
    if (gethostname(hostname, 256) != 0) {
        CHLOG(1, "gethostname() failed. (errno=%d)", errno);
        delete list;
        return 99;
    }
    if (char* dot = std::strchr(hostname, '.')) *dot = '\0';
    std::snprintf(h.myname, sizeof h.myname, "%s", hostname);
    if (int r2 = shmnm_getnodepri(hostname, &h.mypri); r2 != 0) {
        CHLOG(1, "shmnm_getnodepri() failed. (ret=%d)", r2);
        delete list;
        return 15;
    }
    CHLOG(4, "reopenflag: %d ", reopenflag);
    if (reopenflag && comhb_reopen_too_short(to.value, in.value)) {
        reopenflag = 0;
        CHLOG(1, "reopenflag: 1 -> %d(hbto is too short.)", reopenflag);
    }
    h.hbto = to.value;
    h.hbint = in.value;
    h.maxnode = maxnode;
    h.maxrsc = maxrsc;
    h.downintv = downintv;
    h.downretry = downretry;
    h.waitdp = waitdp;
    h.reopenflag = reopenflag;
    h.reopenrate = reopenrate;
    CHLOG(1, "maxnode:%d, maxrsc:%d", maxnode, maxrsc);
    CHLOG(1, "currsc:%d,curnode:%d", h.currsc, h.curnode);
    CHLOG(1, "hbto:%d, hbint:%d, warnrate:%d", h.hbto, h.hbint, warnrate);
    CHLOG(1, "downint:%d,downretry:%d,waitdp:%d", downintv, downretry, waitdp);

    for (int ri = 0; ri < h.currsc; ++ri) {
        COMHB_LIST_RSC& r = list->rsc[ri];
        r.phead = &h;
        r.fd = -1;
        cs::copy_field(r.name, rscs[ri].c_str());
        if (int r2 = shmnm_getrscpri(TYPE, r.name, &r.priority); r2 != 0) {
            CHLOG(1, "shmnm_getrscpri(%s) failed. (ret=%d)", r.name, r2);
            r.priority = -1;
        }
        CHLOG(8, "rscname : %s, pri : %d", r.name, r.priority);
        for (int i = 0; i < h.curnode; ++i) {
            COMHB_LIST_NODE& n = list->nodes(ri)[i];
            n.phead = &h;
            n.prsc = &r;
            cs::copy_field(n.name, nodes[i].c_str());
            if (int r2 = shmnm_getnodepri(n.name, &n.priority); r2 != 0) {
                CHLOG(1, "shmnm_getnodepri(%s) failed. (ret=%d)", n.name, r2);
                n.priority = -1;
            }
            n.maxrclock = static_cast<uint32_t>(static_cast<int64_t>(h.hbint) * tckconf / 1000);
            CHLOG(8, "%s svname : %s, pri : %d", r.name, n.name, n.priority);
        }
        r.devid = hb::rsc_device_id(TYPE, r.name);
    }

    int act = 0;
    if (int r2 = shmcm_getaction(&act, nullptr, nullptr); r2 != 0) {
        CHLOG(1, "shmcm_getaction() failed(ret:%d)", r2);
        act = 0x2000000;
    }
    const bool resume = hb::resume_load(act, brestart);

    for (int ri = 0; ri < h.currsc; ++ri) {
        COMHB_LIST_RSC& r = list->rsc[ri];
        if (r.devid < 0) {
            CHLOG(2, "device id(%d) is invalid", r.devid);
            continue;
        }
        int with_device = 0;
        for (int i = 0; i < h.curnode; ++i) {
            COMHB_LIST_NODE& n = list->nodes(ri)[i];
            if (int r2 = hb::server_device_info(n.name, r.devid, n.device, sizeof n.device);
                r2 != 0)
                CHLOG(1, "xmllib_get_value(/root/server@%s/device@%d/info) failed(ret:%d)", n.name,
                      r.devid, r2);
            if (n.priority == h.mypri) {
                std::memcpy(r.device, n.device, sizeof r.device);
                CHLOG(1, "mypri : %d, dev : %s", h.mypri, r.device);
            }
            if (n.device[0] != '\0') ++with_device;
            CHLOG(1, "rsc:%s, node:%s(dev:%s)", r.name, n.name, n.device);
        }
        if (with_device > 2) {
            CHLOG(1, "node num(%d) is over(2)", with_device);
            CHLOG(1, "->change to UNUSED");
            for (int i = 0; i < h.curnode; ++i) list->nodes(ri)[i].device[0] = '\0';
        }
    }
    const bool changed = initial_statuses(list, resume);
    for (int ri = 0; ri < h.currsc; ++ri) comhb_setrscstat(list, &list->rsc[ri]);
    if (resume && changed) {
        if (int r2 = sem_set_statchange(); r2 != 0)
            CHLOG(1, "sem_set_statchange() failed(ret:%d)", r2);
    }
    *pplist = list;
    return 0;
}
