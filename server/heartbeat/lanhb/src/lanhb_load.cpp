// The configuration the daemon reads at start, the list of resources and servers, the
// initial statuses, and the down-packet settings read again at the stop.
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "cs_lowport.h"
#include "cs_mac.h"
#include "cs_text.h"
#include "hbcore.h"
#include "lanhb.h"
#include "lanhb_packet.h"
#include "moxipc.h"
#include "moxxml.h"
#include "moxxml_settings.h"
#include "shmnm.h"

namespace {

// Selects this daemon's resources in the typed shmnm calls and in hb::rsc_device_id. Servers are
// enumerated without it, so one server list serves every resource.
constexpr char TYPE[] = "lanhb";

using moxxml::at;
using moxxml::Type;

// What the start reads from three policies before it is placed in the list's head and
// the process-wide settings.
struct LoadConf {
    // Every number stays a plain int here, because the raw setting has to reach the correction
    // rules before it is narrowed: a port of 65536 cast to 16 bits would already read as 0.
    int maxnode, maxrsc;
    int mismatch, hbto, hbint, hbrport, hbsport, warnrate;
    int dpint, dpretry;
    int thstacksz, bsocknbio;
};

// Groups in the order they were always read: the heartbeat times are corrected, each with
// its line, between their reads. A server count below 1 takes the default unlogged.
// clang-format off
constexpr moxxml::Setting<LoadConf> kAllConf[] = {
    {"/root/all/num/server", Type::integer, 32, 1, INT_MAX, false, at<&LoadConf::maxnode>},
    {"/root/all/num/hbr", Type::integer, 128, INT_MIN, INT_MAX, false, at<&LoadConf::maxrsc>},
};
// The range is left fully open so that zero and negative time-outs reach hb::fix_hbto, which
// replaces them and supplies the line to log. A bound given here would hide the configured number
// from it.
constexpr moxxml::Setting<LoadConf> kTimeoutConf[] = {
    {"/root/cluster/heartbeat/mismatch", Type::integer, 0, INT_MIN, INT_MAX, false,
     at<&LoadConf::mismatch>},
    {"/root/cluster/heartbeat/timeout", Type::integer, 90000, INT_MIN, INT_MAX, false,
     at<&LoadConf::hbto>},
};
// Open range for the same reason: hb::fix_hbint treats the two bad cases differently, turning -1
// into 3000 but 0 into 100.
constexpr moxxml::Setting<LoadConf> kIntervalConf[] = {
    {"/root/cluster/heartbeat/interval", Type::integer, 3000, INT_MIN, INT_MAX, false,
     at<&LoadConf::hbint>},
};
// Out-of-range ports and rates are folded by the shared heartbeat rules after the read.
constexpr moxxml::Setting<LoadConf> kPortConf[] = {
    {"/root/cluster/heartbeat/port/recv", Type::integer, 29002, INT_MIN, INT_MAX, false,
     at<&LoadConf::hbrport>},
    {"/root/cluster/heartbeat/port/send", Type::integer, 0, INT_MIN, INT_MAX, false,
     at<&LoadConf::hbsport>},
    {"/root/cluster/delaywarn/heartbeat", Type::integer, 80, INT_MIN, INT_MAX, false,
     at<&LoadConf::warnrate>},
};
// Read at the start and again at the stop.
constexpr moxxml::Setting<LoadConf> kDownPacketConf[] = {
    {"/root/cluster/downpacket/interval", Type::integer, 0, 0, INT_MAX, false,
     at<&LoadConf::dpint>, {0, "invalid DPINT(%d). set to %d msec."}},
    {"/root/cluster/downpacket/retry", Type::integer, 5, 0, INT_MAX, false,
     at<&LoadConf::dpretry>, {5, "invalid DPRETRY(%d). set to %d."}},
};
// A stack below the minimum is raised under its own line after the read.
constexpr moxxml::Setting<LoadConf> kOwnConf[] = {
    {"/root/lanhb/thread/stacksize", Type::integer, 0, 0, INT_MAX, false,
     at<&LoadConf::thstacksz>, {0, "invalid STACKSIZE(%d). set to 0."}},
    {"/root/lanhb/socket/nbio", Type::integer, 1, INT_MIN, INT_MAX, false,
     at<&LoadConf::bsocknbio>},
};
// clang-format on

void unload_policy(const char* type) {
    // A failed unload is only logged: the values are already copied out, so neither the start nor
    // the stop depends on it.
    int rc = xmllib_unload_policy(type);
    if (rc != 0) LHLOG(1, "xmllib_unload_policy(%s) failed(ret:%d)", type, rc);
}

// Empty means unkeyed. It is filled only when the whole key load succeeded, and
// lanhb_cluster_key() hands out views into it, so replacing it later would leave those views
// dangling.
std::vector<uint8_t> gclusterkey;

// The cluster key: the bytes of the file named by "/root/cluster/heartbeat/keyfile", as
// they are. A file that is named but cannot be read, or is empty, stops the start: running
// without the key would take forged datagrams, and the peers would drop our own.
bool read_cluster_key() {
    char path[1024] = {};
    int size = sizeof path;
    int rc = xmllib_get_value(cs::kClusterKeyPath, MOXXML_VALUE_STRING, path, &size);
    // A missing path and an empty value both mean that no key was configured, which is the one
    // case where the start goes on without one.
    if (rc == MOX_XMLERR_NOTEXIST_PATH || (rc == 0 && path[0] == '\0')) {
        // Said once: anyone on the interconnects can then speak for a server.
        LHLOG(1, "heartbeats run unkeyed: no cluster key file at %s; %s", cs::kClusterKeyPath,
              cs::unkeyed_trust_text().c_str());
        return true;
    }
    // Any other read error says nothing about whether a key is configured, so it must not fall
    // through to an unkeyed run.
    if (rc != 0) {
        LHLOG(1, "xmllib_get_value(%s) failed(ret:%d)", cs::kClusterKeyPath, rc);
        return false;
    }
    std::string why;
    std::optional<std::vector<uint8_t>> key = cs::read_key_file(path, &why);
    if (!key) {
        LHLOG(1, "cluster key file(%s) %s", path, why.c_str());
        return false;
    }
    // The crypto library is loaded now rather than at the first datagram. Otherwise the daemon
    // would start, send heartbeats without a MAC and refuse every keyed one it receives.
    if (!lanhb_packet_keyed_ready(&why)) {
        LHLOG(1, "keyed check of heartbeats impossible: the crypto library cannot be loaded(%s)",
              why.c_str());
        return false;
    }
    gclusterkey = std::move(*key);
    LHLOG(1, "keyed check of heartbeats on(key file:%s)", path);
    return true;
}

// Names of an enumeration of the node-manager segment; false when it failed.
bool enum_rsc(std::vector<std::string>* names) {
    int rc = 0;
    if (hb::enum_names([](char* b, int* s) { return shmnm_enumrsc(TYPE, b, s); }, names, &rc))
        return true;
    LHLOG(1, "shmnm_enumrsc() failed(ret:%d)", rc);
    return false;
}

bool enum_node(std::vector<std::string>* names) {
    int rc = 0;
    if (hb::enum_names([](char* b, int* s) { return shmnm_enumnode(b, s); }, names, &rc))
        return true;
    LHLOG(1, "shmnm_enumnode() failed(ret:%d)", rc);
    return false;
}

// Copies one list status to the segment. A failed write is only logged, so the list keeps its
// value and the segment may differ from it.
void write_svstat(lanhb_list_rsc& r, lanhb_list_node& n) {
    int rc = shmnm_setrscsvstat(TYPE, r.name, n.priority, n.stat);
    if (rc != 0)
        LHLOG(1, "shmnm_setrscsvstat(rsc:%s,nodeid:%d) failed(ret:%d)", r.name, n.priority, rc);
}

// Initial per-server statuses; returns whether a resume load changed any.
bool initial_statuses(lanhb_list* plist, bool resume, const char* hostname) {
    // A fresh start derives each status from the addresses alone: offline with one, unused
    // without. A resume starts from the segment's status and overrides it only where the addresses
    // contradict it, so a peer that was online stays online. Needs head, devid, ip and myip filled
    // for the whole list, since the own record may stand behind the peers it decides about.
    bool changed = false;
    const int curnode = plist->head.curnode;
    for (int ri = 0; ri < plist->head.currsc; ++ri) {
        lanhb_list_rsc& r = plist->rsc[ri];
        // Without a device id loadinfo looked up no addresses for this resource, so there is
        // nothing to derive a status from, and its records in the segment are left alone.
        if (r.devid < 0) continue;
        lanhb_list_node* nodes = plist->nodes(ri);
        for (int i = 0; i < curnode; ++i) {
            lanhb_list_node& n = nodes[i];
            if (resume) {
                int st = HB_SV_UNKNOWN;
                int rc = shmnm_getrscsvstat(TYPE, r.name, n.priority, &st);
                if (rc != 0)
                    LHLOG(1, "shmnm_getrscsvstat(rsc:%s,nodeid:%d) failed(ret:%d)", r.name,
                          n.priority, rc);
                n.stat = st;
                // The silence of a peer taken over as online is counted from this moment, on both
                // clocks. With a time-out of 90000 ms it gets the full 90 s to be heard again
                // instead of being measured against a time that was never set.
                n.lastrecv = lanhb_now();
                n.lastrecv_ns = hb::mono_ns();
                LHLOG(1, "rsc(%s)/node(%s(%d)) prev stat:0x%08x", r.name, n.name, n.priority, st);
            }
            if (n.ip[0] != '\0') {
                if (r.myip[0] == '\0') {
                    LHLOG(1, "rsc(%s)/node(own:%s) unused", r.name, hostname);
                    LHLOG(1, "->rsc(%s)/node(%s(%d)) change to unused", r.name, n.name, n.priority);
                    // Compared before the assignment below, which would otherwise hide the change.
                    // A fresh start has no earlier status to differ from, so it never reports one.
                    if (resume && n.stat != HB_SV_UNUSED) changed = true;
                    n.stat = HB_SV_UNUSED;
                } else if (!resume) {
                    n.stat = HB_SV_OFFLINE;
                } else if (n.stat == HB_SV_UNUSED) {
                    LHLOG(1, "rsc(%s)/node(%s(%d)) used", r.name, n.name, n.priority);
                    LHLOG(1, "->rsc(%s)/node(%s(%d)) change to offline", r.name, n.name,
                          n.priority);
                    // The server had no usable address before and has one now. It counts as
                    // offline until a heartbeat is taken from it.
                    n.stat = HB_SV_OFFLINE;
                    changed = true;
                }
            } else {
                LHLOG(1, "rsc(%s)/node(%s(%d)) unused", r.name, n.name, n.priority);
                if (resume && n.stat != HB_SV_UNUSED) {
                    LHLOG(1, "->rsc(%s)/node(%s(%d)) change to unused", r.name, n.name, n.priority);
                    changed = true;
                }
                // When this is our own record, myip is empty too and the records with an
                // address became UNUSED above: nobody can be heard on the resource.
                n.stat = HB_SV_UNUSED;
            }
            write_svstat(r, n);
        }
    }
    return changed;
}

}  // namespace

// The view stays valid as long as the key vector is not changed. It is empty both before the key
// is read and when none is configured.
std::span<const uint8_t> lanhb_cluster_key() {
    return gclusterkey;
}

// With send port 29002 the answer is true without a key and false with one; port 0 gives true
// either way. The key must have been read first, since until then every cluster looks unkeyed.
bool lanhb_reserved_source(uint16_t hbsport) {
    return hbsport == 0 || (gclusterkey.empty() && hbsport >= cs::kReservedPortEnd);
}

// Three outcomes: a setting with its own message logs that line, a bound without a message is
// applied silently (a server count of 0 becomes 32), and a failed read logs its path and code.
void lanhb_setting_failed(const moxxml::Failure& f) {
    if (f.message != nullptr) {
        LHLOG(1, "%s", moxxml::correction_line(f).c_str());
        return;
    }
    if (f.kind == moxxml::Failure::Kind::out_of_range) return;
    LHLOG(1, "xmllib_get_value(%s) failed(ret:%d)", f.path.c_str(), f.code);
}

// Gathers settings policy by policy, then sizes the list by the enumerated resources and servers,
// fills it, and derives the statuses last because they need every address. Returns 0 or a code for
// the failed step (5, 9, 10, 11, 15, 16). *pphead is set only on success and the list is then the
// caller's; conf is filled as it goes, so after a failure it may be half written.
int loadinfo(lanhb_list** pphead, lanhb_conf& conf) {
    // Built locally because the list can only be allocated once the counts are known; it is copied
    // into the list further down.
    lanhb_list_head h{};
    // Edition and version are not vital: a failure puts "unknown" in their place and the start
    // continues.
    if (int rc = shmcm_getedition(h.edi); rc != 0) {
        LHLOG(2, "shmcm_getedition() failed(ret:%d)", rc);
        cs::copy_field(h.edi, "unknown");
    }
    if (int rc = shmcm_getversion(h.ver); rc != 0) {
        LHLOG(2, "shmcm_getversion() failed(ret:%d)", rc);
        cs::copy_field(h.ver, "unknown");
    }

    if (int rc = xmllib_load_policy("all"); rc != 0) {
        LHLOG(1, "xmllib_load_policy(all) failed(ret:%d)", rc);
        return 9;
    }
    LoadConf c{};
    moxxml::read(kAllConf, c, lanhb_setting_failed);
    unload_policy("all");
    h.maxnode = c.maxnode;
    h.maxrsc = c.maxrsc;

    if (int rc = xmllib_load_policy("nm"); rc != 0) {
        LHLOG(1, "xmllib_load_policy(nm) failed(ret:%d)", rc);
        return 9;
    }
    moxxml::read(kTimeoutConf, c, lanhb_setting_failed);
    conf.mismatch = 0;
    hb::Corrected to = hb::fix_hbto(c.hbto);
    if (!to.message.empty()) LHLOG(1, "%s", to.message.c_str());
    conf.hbto = to.value;
    moxxml::read(kIntervalConf, c, lanhb_setting_failed);
    hb::Corrected in = hb::fix_hbint(c.hbint);
    if (!in.message.empty()) LHLOG(1, "%s", in.message.c_str());
    conf.hbint = in.value;
    moxxml::read(kPortConf, c, lanhb_setting_failed);
    // Corrected before the cast. A receive port of 65536 becomes 29002, while a send port of 65536
    // becomes 0, which lanhb_reserved_source reads as no port set.
    conf.hbrport = static_cast<uint16_t>(hb::fix_port(c.hbrport, 29002));
    conf.hbsport = static_cast<uint16_t>(hb::fix_port(c.hbsport, 0));
    conf.warnrate = hb::fix_percent(c.warnrate);
    moxxml::read(kDownPacketConf, c, lanhb_setting_failed);
    conf.dpint = c.dpint;
    conf.dpretry = c.dpretry;
    unload_policy("nm");
    if (!read_cluster_key()) return 9;
    if (conf.hbsport != 0 && lanhb_reserved_source(conf.hbsport))
        LHLOG(1,
              "send port %u is one any user binds, from which the peers of a cluster without a "
              "key take nothing: heartbeats go out from a free port below 1024",
              conf.hbsport);

    if (int rc = xmllib_load_policy("lanhb"); rc != 0) {
        LHLOG(1, "xmllib_load_policy(lanhb) failed(ret:%d)", rc);
        return 9;
    }
    moxxml::read(kOwnConf, c, lanhb_setting_failed);
    conf.thstacksz = c.thstacksz;
    // Zero passes untouched as "no size configured"; 8000 becomes 16384, and 16384 itself is kept.
    if (conf.thstacksz > 0 && conf.thstacksz < 16384) {
        LHLOG(1, "under minimum STACKSIZE(%d). set to %d.", conf.thstacksz, 16384);
        conf.thstacksz = 16384;
    }
    conf.bsocknbio = c.bsocknbio;
    unload_policy("lanhb");

    std::vector<std::string> rscs, nodes;
    if (!enum_rsc(&rscs)) return 10;
    if (!enum_node(&nodes)) return 11;
    h.currsc = static_cast<int>(rscs.size());
    h.curnode = static_cast<int>(nodes.size());

    auto list = new (std::nothrow) lanhb_list;
    if (list == nullptr) return 5;
    const int total = lanhb_list::bytes(h.currsc, h.curnode);
    // allocate() reports only success or failure, so the line names ENOMEM itself. From here on
    // each early return must delete the list, because the caller has not received it yet.
    if (!list->allocate(h.currsc, h.curnode)) {
        LHLOG(1, "malloc(%d) failed(errno:%d)", total, ENOMEM);
        delete list;
        return 5;
    }
    LHLOG(1, "plist(0x%08lx):TOTAL(%d)=H(%d)+R(%d*%d)+N(%d*%d*%d)", (unsigned long)list, total,
          static_cast<int>(sizeof(lanhb_list_head)), static_cast<int>(sizeof(lanhb_list_rsc)),
          h.currsc, static_cast<int>(sizeof(lanhb_list_node)), h.curnode, h.currsc);

    // One byte longer than the length passed and zeroed, so the name stays terminated even if
    // gethostname cuts it without writing a terminator.
    char hostname[257] = {};
    if (gethostname(hostname, 256) != 0) {
        LHLOG(1, "gethostname() failed(errno:%d)", errno);
        delete list;
        return 16;
    }
    // The segment is asked for the short name: "node1.example" is looked up as "node1".
    if (char* dot = std::strchr(hostname, '.')) *dot = '\0';
    // The own priority is what later tells the own record from the peers, so the start cannot go
    // on without it.
    if (int rc = shmnm_getnodepri(hostname, &h.mypri); rc != 0) {
        LHLOG(1, "shmnm_getnodepri() failed(ret:%d)", rc);
        delete list;
        return 15;
    }

    // Must come before initial_statuses, which takes its loop counts from the head.
    list->head = h;
    LHLOG(1, "maxnode:%d,maxrsc:%d,port(recv:%d,send:%d)", h.maxnode, h.maxrsc, conf.hbrport,
          conf.hbsport);
    LHLOG(1, "currsc:%d,curnode:%d", h.currsc, h.curnode);
    LHLOG(1, "hbto:%d(msec),hbint:%d(msec),mismatch:%d,warnrate:%d", conf.hbto, conf.hbint,
          conf.mismatch, conf.warnrate);
    LHLOG(1, "dpint:%d(msec),dpretry:%d", conf.dpint, conf.dpretry);
    LHLOG(1, "edition:%s,version:%s", h.edi, h.ver);
    LHLOG(1, "thstacksz:%d,bsocknbio:%d", conf.thstacksz, conf.bsocknbio);

    for (int ri = 0; ri < h.currsc; ++ri) {
        lanhb_list_rsc& r = list->rsc[ri];
        cs::copy_field(r.name, rscs[ri].c_str());
        // A resource whose priority cannot be read stays in the list with -1 rather than stopping
        // the start.
        if (int rc = shmnm_getrscpri(TYPE, r.name, &r.priority); rc != 0) {
            LHLOG(1, "shmnm_getrscpri(%s) failed(ret:%d)", r.name, rc);
            r.priority = -1;
        }
        LHLOG(8, "rsc:%s,pri:%d", r.name, r.priority);
    }
    // Every resource has its own record of every server, as address, status and last receive time
    // differ per interconnect: 2 resources and 3 servers make 6 records.
    for (int ri = 0; ri < h.currsc; ++ri) {
        for (int i = 0; i < h.curnode; ++i) {
            lanhb_list_node& n = list->nodes(ri)[i];
            cs::copy_field(n.name, nodes[i].c_str());
            if (int rc = shmnm_getnodepri(n.name, &n.priority); rc != 0) {
                LHLOG(1, "shmnm_getnodepri(%s) failed(ret:%d)", n.name, rc);
                n.priority = -1;
            }
            LHLOG(1, "rsc:%s(pri:%d),node:%s(pri:%d)", list->rsc[ri].name, list->rsc[ri].priority,
                  n.name, n.priority);
        }
    }
    // A negative id marks a resource without a usable device; the address and status loops below
    // skip it.
    for (int ri = 0; ri < h.currsc; ++ri)
        list->rsc[ri].devid = hb::rsc_device_id(TYPE, list->rsc[ri].name);

    int act = 0;
    if (int rc = shmcm_getaction(&act, nullptr, nullptr); rc != 0) {
        LHLOG(1, "shmcm_getaction() failed(ret:%d)", rc);
        act = 0x2000000;
    }
    const bool resume = hb::resume_load(act, brestart);
    if (resume) LHLOG(1, "change mode to resume(act:0x%08x)", act);

    for (int ri = 0; ri < h.currsc; ++ri) {
        lanhb_list_rsc& r = list->rsc[ri];
        if (r.devid < 0) {
            LHLOG(2, "device id(%d) is invalid", r.devid);
            continue;
        }
        for (int i = 0; i < h.curnode; ++i) {
            lanhb_list_node& n = list->nodes(ri)[i];
            char info[46];
            // A failed lookup counts as no address, which later makes the record unused. The
            // buffer is emptied explicitly so that no leftover text is taken for one.
            if (hb::server_device_info(n.name, r.devid, info, sizeof info) != 0) info[0] = '\0';
            // Drops whatever follows the address, such as a prefix length, before it is copied:
            // the stored text is the bare address that datagram sources are compared with.
            if (char* slash = std::strchr(info, '/')) *slash = '\0';
            cs::copy_field(n.ip, info);
            // The own record also gives the resource its own address. If that is empty,
            // initial_statuses marks all servers on the resource unused.
            if (n.priority == h.mypri) {
                cs::copy_field(r.myip, n.ip);
                cs::copy_field(r.myname, n.name);
                LHLOG(1, "rsc=%s,ownnode=%s(pri=%d,ip=%s)", r.name, n.name, n.priority, n.ip);
            }
            LHLOG(1, "rsc:%s,node:%s(IP=%s)", r.name, n.name, n.ip);
        }
    }

    // Server statuses come first, then the resource statuses, then the notice, so that whoever the
    // notice wakes finds the new values in place.
    const bool changed = initial_statuses(list, resume, hostname);
    for (int ri = 0; ri < h.currsc; ++ri) setrscstat(list, &list->rsc[ri]);
    // Only a resume can have altered statuses that others already read from the segment; a fresh
    // start posts no notice here.
    if (resume && changed) {
        if (int rc = sem_set_statchange(); rc != 0)
            LHLOG(1, "sem_set_statchange() failed(ret:%d)", rc);
    }
    *pphead = list;
    return 0;
}

// Rereads only the down-packet interval and retry count, so that a change made while the daemon
// ran takes effect at the stop. On any failure (12 or 9) it returns before publishing and the
// settings from the start stay in force. The list is only checked for null.
int loadexit(lanhb_list* plist) {
    if (plist == nullptr) {
        LHLOG(1, "IGNORE: plist is NULL");
        return 0;
    }
    if (xmllib_load_config() != 0) return 12;
    if (int rc = xmllib_load_policy("nm"); rc != 0) {
        LHLOG(1, "xmllib_load_policy(nm) failed(ret:%d)", rc);
        // Balances the load above on the early return; the normal path unloads further down.
        xmllib_unload_config();
        return 9;
    }
    // Only the two down-packet members are filled by this read; the others stay zero and must not
    // be copied into the settings.
    LoadConf c{};
    moxxml::read(kDownPacketConf, c, lanhb_setting_failed);
    const int dpint = c.dpint;
    const int dpretry = c.dpretry;
    unload_policy("nm");
    if (int rc = xmllib_unload_config(); rc != 0)
        LHLOG(1, "xmllib_unload_config() failed(ret:%d)", rc);
    // Works on a copy, so threads that hold the earlier settings keep reading unchanged values,
    // and everything but the two new ones carries over. The settings must have been published
    // before, as the pointer is dereferenced unchecked.
    lanhb_conf next = *lanhb_settings();
    next.dpint = dpint;
    next.dpretry = dpretry;
    lanhb_publish_settings(next);
    LHLOG(1, "dpint:%d(msec),dpretry:%d", dpint, dpretry);
    return 0;
}
