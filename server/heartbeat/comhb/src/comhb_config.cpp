// The settings of the serial daemon and its list of lines and servers with their initial
// statuses.
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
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
#include "moxxml_settings.h"
#include "shmnm.h"

namespace {

// Names this heartbeat type in the shared-memory and device look-ups below.
constexpr char TYPE[] = "comhb";

using moxxml::at;
using moxxml::Type;

// The values read at start from the daemon's own, the "all" and the node manager's
// policies; the baud rate, stack size and reopen switch are checked after the read.
struct ComConf {
    // Raw values as configured. The tables allow the whole int range, so limits are applied in
    // comhb_xml_get_config, when a value moves on to pinfo, the published settings or the list
    // head.
    int baudrate, stacksize, validitycheck, nice;
    char mlock[16];
    int watchth, schedule, priority, waitdp;
    int downintv, downretry, reopenflag, reopenrate;
    int maxnode, maxrsc;
    int hbto, hbint, warnrate;
};

// Groups in the order they were always read, each logged its own way at level 2: with
// the library's result, without it, or not at all (the memory lock, unread, stays on).
// clang-format off
constexpr moxxml::Setting<ComConf> kOwnHead[] = {
    {"/root/comhb/baudrate", Type::integer, 9600, INT_MIN, INT_MAX, false, at<&ComConf::baudrate>},
    {"/root/comhb/thread/stacksize", Type::integer, 0, INT_MIN, INT_MAX, false,
     at<&ComConf::stacksize>},
};
// The stack size's correction is logged between the two groups.
constexpr moxxml::Setting<ComConf> kOwnCheck[] = {
    {"/root/comhb/packet/recv/validitycheck", Type::integer, 0, INT_MIN, INT_MAX, false,
     at<&ComConf::validitycheck>},
    {"/root/comhb/nice", Type::integer, -20, INT_MIN, INT_MAX, false, at<&ComConf::nice>},
};
constexpr moxxml::Setting<ComConf> kOwnMlock[] = {
    {"/root/comhb/mlock", Type::text, "yes", INT_MIN, INT_MAX, false, at<&ComConf::mlock>},
};
constexpr moxxml::Setting<ComConf> kOwnSched[] = {
    {"/root/comhb/watchth", Type::integer, 0, INT_MIN, INT_MAX, false, at<&ComConf::watchth>},
    {"/root/comhb/sched/schedule", Type::integer, 0, INT_MIN, INT_MAX, false,
     at<&ComConf::schedule>},
    {"/root/comhb/sched/priority", Type::integer, 0, INT_MIN, INT_MAX, false,
     at<&ComConf::priority>},
    {"/root/comhb/waitdp", Type::integer, 1, INT_MIN, INT_MAX, false, at<&ComConf::waitdp>},
};
constexpr moxxml::Setting<ComConf> kOwnDown[] = {
    {"/root/comhb/downpacket/interval", Type::integer, 3000, INT_MIN, INT_MAX, false,
     at<&ComConf::downintv>},
    {"/root/comhb/downpacket/retry", Type::integer, 1, INT_MIN, INT_MAX, false,
     at<&ComConf::downretry>},
    {"/root/comhb/reopenflag", Type::integer, 0, INT_MIN, INT_MAX, false,
     at<&ComConf::reopenflag>},
    {"/root/comhb/reopenrate", Type::integer, 50, INT_MIN, INT_MAX, false,
     at<&ComConf::reopenrate>},
};
// Read while the "all" policy is loaded; the values go to the list head, while the list itself is
// sized by the names found.
constexpr moxxml::Setting<ComConf> kAllConf[] = {
    {"/root/all/num/server", Type::integer, 32, INT_MIN, INT_MAX, false, at<&ComConf::maxnode>},
    {"/root/all/num/hbr", Type::integer, 16, INT_MIN, INT_MAX, false, at<&ComConf::maxrsc>},
};
// Read while the node manager's policy is loaded. The time-out and interval are corrected before
// use and the warning rate is made a valid percentage.
constexpr moxxml::Setting<ComConf> kNmConf[] = {
    {"/root/cluster/heartbeat/timeout", Type::integer, 90000, INT_MIN, INT_MAX, false,
     at<&ComConf::hbto>},
    {"/root/cluster/heartbeat/interval", Type::integer, 3000, INT_MIN, INT_MAX, false,
     at<&ComConf::hbint>},
    {"/root/cluster/delaywarn/heartbeat", Type::integer, 80, INT_MIN, INT_MAX, false,
     at<&ComConf::warnrate>},
};
// clang-format on

void failed_with_code(const moxxml::Failure& f) {
    CHLOG(2, "xmllib_get_value(%s) failed. (ret=%d)", f.path.c_str(), f.code);
}
void failed_brief(const moxxml::Failure& f) {
    CHLOG(2, "xmllib_get_value(%s) failed.", f.path.c_str());
}

// Left off the table: an unread password keeps the default unsaid, an empty one is
// refused with a line, and a table's fallback would make the two one.
bool get_text(const char* path, char* buf, int size) {
    // Cleared first, so the buffer holds no stack contents if the library writes nothing. size
    // goes in as the capacity and is passed by address, so the library may change it.
    std::memset(buf, 0, static_cast<size_t>(size));
    return xmllib_get_value(path, MOXXML_VALUE_STRING, buf, &size) == 0;
}

// A failed unload is only logged; the values have been read by then and the start goes on.
void unload_policy(const char* type) {
    int rc = xmllib_unload_policy(type);
    if (rc == 0)
        CHLOG(8, "xmllib_unload_policy(%s) succeeded.", type);
    else if (std::strcmp(type, "nm") == 0)
        CHLOG(2, "xmllib_unload_policy(%s) failed.", type);
    else
        CHLOG(2, "xmllib_unload_policy(%s) failed. (ret=%d)", type, rc);
}

// Writes one server's status on one line to the shared segment. A failure is logged and does not
// stop the start.
void write_svstat(COMHB_LIST_RSC& r, COMHB_LIST_NODE& n) {
    if (int rc = shmnm_setrscsvstat(TYPE, r.name, n.priority, n.stat); rc != 0)
        CHLOG(1, "shmnm_setrscsvstat(rsc:%s,svid:%d) failed(ret:%d)", r.name, n.priority, rc);
}

// Gives each server on each line its first status from the device settings and, on a resume, from
// the status kept in the segment. Returns true only if a resume had to change a kept status to or
// from unused; a first start returns false. The device fields must be filled before the call.
bool initial_statuses(comhb_list* plist, bool resume) {
    bool changed = false;
    const COMHB_LIST_HEAD& h = plist->head;
    for (int ri = 0; ri < h.currsc; ++ri) {
        COMHB_LIST_RSC& r = plist->rsc[ri];
        // A line without a device id is passed over whole: its statuses are neither set nor
        // written.
        if (r.devid < 0) continue;
        COMHB_LIST_NODE* nodes = plist->nodes(ri);
        // Stays null if this server is not in the list, which below counts the same as having no
        // device on the line.
        const COMHB_LIST_NODE* own = nullptr;
        for (int i = 0; i < h.curnode && own == nullptr; ++i)
            if (nodes[i].priority == h.mypri) own = &nodes[i];
        for (int i = 0; i < h.curnode; ++i) {
            COMHB_LIST_NODE& n = nodes[i];
            const bool is_own = &n == own;
            if (resume) {
                // Starts as unknown so that a failed read does not leave it undefined.
                int st = HB_SV_UNKNOWN;
                if (int rc = shmnm_getrscsvstat(TYPE, r.name, n.priority, &st); rc != 0)
                    CHLOG(1, "shmnm_getrscsvstat(rsc:%s,svid:%d) failed(ret:%d)", r.name,
                          n.priority, rc);
                n.stat = st;
                // Counts the silence of a server from now, as the list is new and holds no earlier
                // time of reception.
                n.lastrecv = comhb_now();
            }
            // Without a device on this side nothing can be exchanged, so a peer is unused even
            // though its own device is set.
            if (n.device[0] != '\0' && (own == nullptr || own->device[0] == '\0')) {
                // On a resume a status that is already unused needs neither the log lines nor a
                // change mark.
                if (!resume || n.stat != HB_SV_UNUSED) {
                    CHLOG(1, "rsc(%s)/node(%s) unused", r.name, h.myname);
                    CHLOG(1, "->rsc(%s)/node(%s(%d)) change to unused", r.name, n.name, n.priority);
                    if (resume) changed = true;
                    n.stat = HB_SV_UNUSED;
                }
            } else if (n.device[0] != '\0') {
                // This server is never heard on its own line, whatever the segment held
                // before the first start.
                if (!resume || is_own) {
                    // At a first start peers begin offline. On a resume this branch is taken for
                    // the own entry alone, and it does not count as a change.
                    n.stat = is_own ? HB_SV_UNUSED : HB_SV_OFFLINE;
                } else if (n.stat == HB_SV_UNUSED) {
                    // Reached only on a resume, for a peer that was unused but now has devices at
                    // both ends. Any other kept status stays as it was: a peer kept as offline
                    // remains offline and changed is not set.
                    CHLOG(1, "rsc(%s)/node(%s(%d)) used", r.name, n.name, n.priority);
                    CHLOG(1, "->rsc(%s)/node(%s(%d)) change to offline", r.name, n.name,
                          n.priority);
                    n.stat = HB_SV_OFFLINE;
                    changed = true;
                }
            } else {
                CHLOG(1, "rsc(%s)/node(%s(%d)) unused", r.name, n.name, n.priority);
                // A resumed server that lost its device counts as a change once; at the next
                // resume it is already unused and does not.
                if (resume && n.stat != HB_SV_UNUSED) {
                    CHLOG(1, "->rsc(%s)/node(%s(%d)) change to unused", r.name, n.name, n.priority);
                    changed = true;
                }
                n.stat = HB_SV_UNUSED;
            }
            // Written whether or not it changed, so that the segment agrees with the list for each
            // line with a device id.
            write_svstat(r, n);
        }
    }
    return changed;
}

// Holds the one published copy. The defaults are published exactly once, before the first get or
// publish, so a reader that comes before the configuration gets them and they cannot overwrite
// later settings.
moxxml::Snapshot<comhb_conf>& published_settings() {
    static moxxml::Snapshot<comhb_conf> settings;
    static std::once_flag defaults;
    std::call_once(defaults, [] { settings.publish(comhb_conf{}); });
    return settings;
}

}  // namespace

// The shared pointer keeps the caller's copy alive after a newer one is published, so a pass never
// sees half of each.
std::shared_ptr<const comhb_conf> comhb_settings() {
    return published_settings().get();
}

void comhb_publish_settings(const comhb_conf& conf) {
    published_settings().publish(conf);
}

// Returns 0 with a new list in *pplist, which then belongs to the caller. Otherwise *pplist is not
// set and the code tells the step: 11 a policy, 13 the lines, 14 the servers, 3 memory, 99 the
// host name, 15 this server's priority. pinfo may be partly filled by then.
int comhb_xml_get_config(COMHB_INFO* pinfo, comhb_list** pplist) {
    CHLOG(8, "comhb_xml_get_config(%p)  ENTRY...", static_cast<void*>(pinfo));
    if (int rc = xmllib_load_policy("comhb"); rc != 0) {
        CHLOG(1, "xmllib_load_policy(%s) failed. (ret=%d)", "comhb", rc);
        return 11;
    }
    CHLOG(8, "xmllib_load_policy(%s) succeeded.", "comhb");
    ComConf c{};
    comhb_conf conf;
    moxxml::read(kOwnHead, c, failed_with_code);
    // A rate that comhb_speed does not know becomes 9600, and pinfo gets the rate really used, not
    // the configured one.
    int taken = 9600;
    comhb_speed(c.baudrate, &taken);
    pinfo->baudrate = taken;
    pinfo->tdstacksize = comhb_stacksize(c.stacksize);
    // Only a positive size that was altered is reported; the default of 0 is replaced without a
    // line.
    if (c.stacksize > 0 && c.stacksize != pinfo->tdstacksize)
        CHLOG(2, "invalid thread stacksize. (val=%d->%d)", c.stacksize, pinfo->tdstacksize);
    moxxml::read(kOwnCheck, c, failed_with_code);
    moxxml::read(kOwnMlock, c, [](const moxxml::Failure&) {});
    moxxml::read(kOwnSched, c, failed_with_code);
    moxxml::read(kOwnDown, c, failed_brief);
    conf.bvalchk = c.validitycheck;
    pinfo->nice = c.nice;
    mlockflag = hb::mlock_on(c.mlock, true) ? 1 : 0;
    conf.bwatchth = c.watchth;
    pinfo->schedule = c.schedule;
    pinfo->p.sched_priority = c.priority;
    const int waitdp = c.waitdp;
    const int downintv = c.downintv;
    const int downretry = c.downretry;
    int reopenflag = comhb_reopenflag(c.reopenflag);
    const int reopenrate = hb::fix_percent(c.reopenrate);
    // Much larger than the three characters allowed, so that a text that is too long is seen as
    // such and refused, not cut to fit.
    char password[64];
    // Four bytes bring the terminator along; the later copy of three replaces the characters and
    // leaves it in place.
    std::memcpy(conf.password, COMHB_DEFAULT_PASSWORD, 4);
    if (get_text("/root/comhb/packet/password", password, sizeof password)) {
        // The value itself never goes into the log.
        if (comhb_password_ok(password))
            std::memcpy(conf.password, password, 3);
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
    moxxml::read(kAllConf, c, failed_with_code);
    const int maxnode = c.maxnode;
    const int maxrsc = c.maxrsc;
    unload_policy("all");

    if (int rc = xmllib_load_policy("nm"); rc != 0) {
        CHLOG(1, "xmllib_load_policy(%s) failed.", "nm");
        return 11;
    }
    moxxml::read(kNmConf, c, failed_brief);
    conf.warnrate = hb::fix_percent(c.warnrate);
    unload_policy("nm");
    // The corrected value is used from here on, and the message is empty if nothing had to be
    // corrected. It is logged through "%s" so that a percent sign in it cannot act as a format.
    const hb::Corrected to = hb::fix_hbto(c.hbto);
    if (!to.message.empty()) CHLOG(1, "%s", to.message.c_str());
    const hb::Corrected in = hb::fix_hbint(c.hbint);
    if (!in.message.empty()) CHLOG(1, "%s", in.message.c_str());

    // All names are collected before anything is allocated, because their counts fix the size of
    // the list. A name's position here is its index in the list.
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
    // Every line has its own record of every server: 2 lines and 3 servers need 6 node records,
    // and nodes(ri) gives the group of line ri. From here on each early return must delete the
    // list.
    if (!list->allocate(h.currsc, h.curnode)) {
        delete list;
        return 3;
    }
    const int total = comhb_list::bytes(h.currsc, h.curnode);
    CHLOG(1, "plist(0x%08lx):TOTAL(%d)=H(%d)+R(%d*%d)+N(%d*%d*%d)", (unsigned long)list, total,
          static_cast<int>(sizeof(COMHB_LIST_HEAD)), static_cast<int>(sizeof(COMHB_LIST_RSC)),
          h.currsc, static_cast<int>(sizeof(COMHB_LIST_NODE)), h.curnode, h.currsc);

    // gethostname fails with ENAMETOOLONG rather than cut a name that does not fit whole.
    char hostname[sizeof h.myname] = {};
    if (gethostname(hostname, sizeof hostname) != 0) {
        CHLOG(1, "gethostname() failed. (errno=%d)", errno);
        delete list;
        return 99;
    }
    // The look-up takes the short name, so "node1.example" is cut to "node1".
    if (char* dot = std::strchr(hostname, '.')) *dot = '\0';
    cs::copy_field(h.myname, hostname);
    // mypri is how this server finds its own entry on each line, so a failure ends the start. For
    // the listed lines and servers a failed look-up only gives -1.
    if (int r2 = shmnm_getnodepri(hostname, &h.mypri); r2 != 0) {
        CHLOG(1, "shmnm_getnodepri() failed. (ret=%d)", r2);
        delete list;
        return 15;
    }
    CHLOG(4, "reopenflag: %d ", reopenflag);
    // Compares the corrected time-out and interval, so it has to follow both corrections.
    if (reopenflag && comhb_reopen_too_short(to.value, in.value)) {
        reopenflag = 0;
        CHLOG(1, "reopenflag: 1 -> %d(hbto is too short.)", reopenflag);
    }
    conf.hbto = to.value;
    conf.hbint = in.value;
    h.maxnode = maxnode;
    h.maxrsc = maxrsc;
    conf.downintv = downintv;
    conf.downretry = downretry;
    conf.waitdp = waitdp;
    conf.reopenflag = reopenflag;
    conf.reopenrate = reopenrate;
    // Published after the last exit that can fail, so a failed start leaves the earlier settings,
    // or the defaults, in force.
    comhb_publish_settings(conf);
    CHLOG(1, "maxnode:%d, maxrsc:%d", maxnode, maxrsc);
    CHLOG(1, "currsc:%d,curnode:%d", h.currsc, h.curnode);
    CHLOG(1, "hbto:%d, hbint:%d, warnrate:%d", conf.hbto, conf.hbint, conf.warnrate);
    CHLOG(1, "downint:%d,downretry:%d,waitdp:%d", downintv, downretry, waitdp);

    for (int ri = 0; ri < h.currsc; ++ri) {
        COMHB_LIST_RSC& r = list->rsc[ri];
        r.phead = &h;
        // Marks the line as not open; 0 would be a valid descriptor.
        r.fd = -1;
        cs::copy_field(r.name, rscs[ri].c_str());
        if (int r2 = shmnm_getrscpri(TYPE, r.name, &r.priority); r2 != 0) {
            CHLOG(1, "shmnm_getrscpri(%s) failed. (ret=%d)", r.name, r2);
            r.priority = -1;
        }
        CHLOG(8, "rscname : %s, pri : %d", r.name, r.priority);
        for (int i = 0; i < h.curnode; ++i) {
            COMHB_LIST_NODE& n = list->nodes(ri)[i];
            // A worker is given just a line or a server pointer and reaches the rest through these
            // links, so the records must not move once they are set.
            n.phead = &h;
            n.prsc = &r;
            cs::copy_field(n.name, nodes[i].c_str());
            if (int r2 = shmnm_getnodepri(n.name, &n.priority); r2 != 0) {
                CHLOG(1, "shmnm_getnodepri(%s) failed. (ret=%d)", n.name, r2);
                n.priority = -1;
            }
            // The interval in ticks: 3000 with tckconf 100 gives 300. The product is formed in 64
            // bits because an int overflows above 2147483647, for example at 3000000 * 1000.
            n.maxrclock = static_cast<uint32_t>(static_cast<int64_t>(conf.hbint) * tckconf / 1000);
            CHLOG(8, "%s svname : %s, pri : %d", r.name, n.name, n.priority);
        }
        // A negative id keeps the line in the list, but the device and status steps below skip it.
        r.devid = hb::rsc_device_id(TYPE, r.name);
    }

    int act = 0;
    // A failed read does not end the start; a fixed action value stands in for the one not read
    // when the resume is decided.
    if (int r2 = shmcm_getaction(&act, nullptr, nullptr); r2 != 0) {
        CHLOG(1, "shmcm_getaction() failed(ret:%d)", r2);
        act = 0x2000000;
    }
    const bool resume = hb::resume_load(act, brestart);

    // Second pass, which needs the device ids and this server's priority from above: it fills in
    // each server's device and gives the line a copy of this server's own.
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
        // A line joins at most two servers, this one included. With three devices set there is no
        // telling which pair is meant, so all of them are cleared and initial_statuses then makes
        // every server on the line unused.
        if (with_device > 2) {
            CHLOG(1, "node num(%d) is over(2)", with_device);
            CHLOG(1, "->change to UNUSED");
            for (int i = 0; i < h.curnode; ++i) list->nodes(ri)[i].device[0] = '\0';
        }
    }
    const bool changed = initial_statuses(list, resume);
    // Follows the server statuses, which are complete by now, and runs for each line, including
    // those without a device id.
    for (int ri = 0; ri < h.currsc; ++ri) comhb_setrscstat(list, &list->rsc[ri]);
    // At a first start no kept status was replaced, so a change is signalled only after a resume.
    // If the signal fails, the start still succeeds.
    if (resume && changed) {
        if (int r2 = sem_set_statchange(); r2 != 0)
            CHLOG(1, "sem_set_statchange() failed(ret:%d)", r2);
    }
    *pplist = list;
    return 0;
}
