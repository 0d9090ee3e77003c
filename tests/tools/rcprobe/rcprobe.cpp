// rcprobe: plays the node manager's part for the control daemon in tests and shows what
// the daemon keeps in shared memory.
//
//   rcprobe nm-up                      node-manager segment (attached, or created when
//                                      missing) with the configured servers and their
//                                      interconnects, every interconnect up
//   rcprobe hbinfo TIMEOUT_MS INTERVAL_MS  heartbeat time-out and interval of the segment
//   rcprobe nm-set TYPE NAME SVID STAT one interconnect's status as seen from server SVID
//   rcprobe node NAME STAT             a server's node state (1 online, 2 offline, ...)
//   rcprobe pinfo TYPE PID             heartbeat-process entry of TYPE
//   rcprobe wait [N]                   boot-wait state word: prints it, or writes N
//   rcprobe bw [N]                     boot-wait flag: prints it, or writes N
//   rcprobe nmchange                   posts the node-map change (semaphore 5)
//   rcprobe mibchg                     posts the MIB configuration change notice
//                                      (semaphore 16), the set created when missing
//   rcprobe map NAME=STAT...           node states of several servers, then semaphore 5
//   rcprobe grpstat GROUP STAT         a group's status on this server
//   rcprobe action CODE                posts a cluster action to the control daemon as
//                                      the process manager relays it (semaphore 2)
//   rcprobe grp                        every group and resource record, every field
//   rcprobe rm-grp GROUP [STAT] CURRENT [ENV]
//                                      a group record (added, with the segment, when
//                                      missing) with its current server ("-": none) and,
//                                      when given, status STAT and environment word ENV
//   rcprobe rm-rsc GROUP TYPE RSC SVPRI FOCNT
//                                      a resource record of GROUP with the priority of its
//                                      active server (-1: none) and its failover count
//   rcprobe cm-action CODE             the common segment's posted action alone (no
//                                      notice), the segment created with ratio 1 when
//                                      missing: what a suspend under way shows to readers
//   rcprobe cm-delete                  removes the common segment again
//   rcprobe cm-ratio RATIO             the common segment's time-out ratio (the segment
//                                      created when missing)
//   rcprobe evt                        the event ring, one line per event
//   rcprobe evt-put ID SRC SRCSV DSTSV one event-ring record appended as the control daemon
//                                      appends it (next sequence number, under the ring's
//                                      write lock); the API client's watch finds it
//   rcprobe post evtcnt|alert|tinfo    posts the event-count or alert change (event
//                                      semaphores) or the time-information change
//                                      (semaphore 17)
//   rcprobe talk HOST CODE [ARGS...]   one talk request through the API client; prints
//                                      the result and the reply in host order
//       CODE 2|8|17 GROUP, 5 RSC, 9 GROUP SERVER, 11|12|13 GROUP ENV, 18 GROUP FLAG,
//       21 GROUP TYPE RSC SERVER,
//       24 EVENT SRCNAME, 25, 32, 39, 1, 16, 27, 40 OCWGRPID (prints each member record)
//   rcprobe osm                        the outside-clusterware group segment: one line per
//                                      group (name, process id and path) and one per
//                                      member entry of each server id (member number,
//                                      data sizes and bytes in hex)
//   rcprobe osm-grp GROUP PID PNAME    a group of the outside-clusterware group segment (added,
//                                      with the segment, when missing) with the process id and
//                                      path the clusterware's library records ("-": none)
//   rcprobe osm-reset                  the outside-clusterware group segment made anew, without
//                                      groups
//   rcprobe osm-mem GROUP SVID MID PUB PRI
//                                      member entry SVID of GROUP: member number and public
//                                      and private data in hex ("-": none)
//   rcprobe tinfo-wait SECONDS         waits for the time-information change notice
//                                      (semaphore 17): "tinfo woken", or exit 1
//   rcprobe mon TYPE NAME STAT         a monitor record (added when missing) with status
//                                      STAT and no instruction pending
//   rcprobe mon-show TYPE NAME         a monitor record as its program writes it: result,
//                                      process id, aliveness value, error-information
//                                      count, description
//   rcprobe mon-preset TYPE NAME       what the resource monitor does before it starts a
//                                      resident program: process id 0, result 100
//   rcprobe rm-answer SECONDS [ignore] the resource monitor's side of instructions for
//                                      SECONDS: prints "inst NAME WORD" for every pending
//                                      instruction and answers it with 0x8000 in the low
//                                      half (high half kept), or leaves it with "ignore"
// Exit status 0 on success, 1 on a failure (its code is printed).
#include <arpa/inet.h>

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "apicl.h"
#include "moxapi.h"
#include "moxipc.h"
#include "moxmci.h"
#include "moxxml.h"
#include "shmnm.h"
#include "shmrm.h"

namespace {

using Args = std::vector<std::string>;

int usage() {
    std::fprintf(
        stderr,
        "usage: rcprobe nm-up | nm-set TYPE NAME SVID STAT | node NAME STAT | pinfo TYPE PID |"
        " wait [N] | bw [N] | nmchange | map NAME=STAT... | hbinfo TO_MS INT_MS | grpstat GROUP "
        "STAT | action CODE | grp "
        "| evt |"
        " talk HOST CODE [ARGS] | mon TYPE NAME STAT | rm-answer SECONDS [ignore] |"
        " rm-grp GROUP [STAT] CURRENT [ENV] | rm-rsc GROUP TYPE RSC SVPRI FOCNT |"
        " mon-show TYPE NAME |"
        " mon-preset TYPE NAME | packpwd TEXT | evt-put ID SRC SRCSV DSTSV |"
        " post evtcnt|alert|tinfo | cm-action CODE | cm-ratio RATIO | cm-delete | osm |"
        " osm-reset | osm-grp GROUP PID PNAME | osm-mem GROUP SVID MID PUB PRI\n");
    return 2;
}

int report(const char* what, int rc) {
    std::printf("%s %d\n", what, rc);
    return rc == 0 ? 0 : 1;
}

std::vector<std::string> names(const std::string& path) {
    std::vector<std::string> out;
    int size = 0;
    if (xmllib_enum_value(path.c_str(), nullptr, &size) != MOX_XMLERR_NOTENOUGH_SIZE) return out;
    std::vector<char> b(static_cast<size_t>(size));
    if (xmllib_enum_value(path.c_str(), b.data(), &size) == 0)
        for (int i = 0; i < size / MOXXML_ENUM_ENTRY_LEN; ++i)
            out.emplace_back(b.data() + i * MOXXML_ENUM_ENTRY_LEN);
    return out;
}

int number(const std::string& path) {
    int32_t v = -1;
    int size = sizeof v;
    xmllib_get_value(path.c_str(), MOXXML_VALUE_INT, &v, &size);
    return v;
}

bool open_config() {
    if (xmllib_init("rcprobe") != 0 || xmllib_load_config() != 0) {
        std::fprintf(stderr, "rcprobe: configuration not readable\n");
        return false;
    }
    return true;
}

int nm_up() {
    if (!open_config()) return 1;
    int rc = shmnm_attach();
    if (rc != 0) {
        rc = shmnm_create();
        if (rc == 0) rc = shmnm_attach();
    }
    std::vector<int> svids;
    for (const std::string& s : names("/root/server")) {
        int pri = number("/root/server@" + s + "/priority");
        svids.push_back(pri);
        int have = 0;
        if (rc == 0 && shmnm_getnodepri(s.c_str(), &have) != 0) rc = shmnm_addnode(s.c_str(), pri);
    }
    for (const std::string& type : names("/root/heartbeat/types"))
        for (const std::string& n : names("/root/heartbeat/" + type)) {
            char t[32] = "";
            if (rc == 0 && shmnm_getrscinfo(t, n.c_str()) != 0)
                rc = shmnm_addhbrsc(type.c_str(), n.c_str(),
                                    number("/root/heartbeat/" + type + "@" + n + "/priority"));
            for (int sv : svids)
                if (rc == 0) rc = shmnm_sethbrscsvstat(type.c_str(), n.c_str(), sv, 1);
        }
    return report("nm-up", rc);
}

int set_map(const Args& a) {
    int rc = shmnm_attach();
    for (size_t i = 1; i < a.size() && rc == 0; ++i) {
        size_t eq = a[i].find('=');
        if (eq == std::string::npos) return usage();
        rc = shmnm_setnodestat(a[i].substr(0, eq).c_str(), std::atoi(a[i].c_str() + eq + 1));
    }
    if (rc == 0) rc = sem_attach();
    if (rc == 0) rc = sem_set_nmchange();
    return report("map", rc);
}

const char* text(const char* f, size_t n, std::string& buf) {
    buf.assign(f, strnlen(f, n));
    return buf.c_str();
}

int dump_groups() {
    int rc = shmrm_attach();
    if (rc != 0) return report("grp", rc);
    int size = 0;
    if ((rc = shmrm_enumgrp(nullptr, &size)) != 0) return report("grp", rc);
    std::vector<char> groups(static_cast<size_t>(size) + 2, '\0');
    if ((rc = shmrm_enumgrp(groups.data(), &size)) != 0) return report("grp", rc);
    for (const char* g = groups.data(); *g != '\0'; g += std::strlen(g) + 1) {
        int stat = 0;
        int env = 0;
        int flag = 0;
        char cur[256] = "";
        shmrm_getgrpstat(g, &stat);
        shmrm_getgrpenv(g, &env);
        shmrm_getgrpflag(g, &flag);
        shmrm_getgrpsv(g, cur);
        std::printf("group %s status=%#x current=\"%s\" env=%#x flag=%d\n", g,
                    static_cast<unsigned>(stat), cur, static_cast<unsigned>(env), flag);
        int rsize = 0;
        if (shmrm_enumrsc(g, nullptr, &rsize) != 0) continue;
        std::vector<char> rscs(static_cast<size_t>(rsize) + 2, '\0');
        if (shmrm_enumrsc(g, rscs.data(), &rsize) != 0) continue;
        for (const char* r = rscs.data(); *r != '\0'; r += std::strlen(r) + 1) {
            char type[32] = "";
            shmrm_getrscinfo(nullptr, type, r);
            int rstat = 0;
            int sv = 0;
            int fo = 0;
            char desc[129] = "";
            int dsize = 128;
            unsigned char freebuf[128] = {};
            shmrm_getrscstat(g, type, r, &rstat);
            shmrm_getrscsv(g, type, r, &sv);
            shmrm_getrscfocnt(g, type, r, &fo);
            shmrm_getdescript(g, type, r, desc, &dsize);
            int fsize = sizeof freebuf;
            shmrm_getrscfree(g, type, r, freebuf, &fsize);
            int nonzero = 0;
            for (unsigned char c : freebuf) nonzero += c != 0;
            std::string d;
            std::printf(
                "resource %s group=%s type=%s status=%#x cursv=%d focnt=%d descript=\"%s\" "
                "free=%d\n",
                r, g, type, static_cast<unsigned>(rstat), sv, fo, text(desc, 128, d), nonzero);
        }
    }
    return 0;
}

int rm_records(const Args& a) {
    int rc = shmrm_attach();
    if (rc != 0) {
        if (!open_config()) return 1;
        rc = shmrm_create();
        if (rc == 0) rc = shmrm_attach();
    }
    const char* g = a[1].c_str();
    int stat = 0;
    if (rc == 0 && shmrm_getgrpstat(g, &stat) != 0) rc = shmrm_addgrp(g);
    if (rc == 0 && a[0] == "rm-grp") {
        // GROUP CURRENT, or GROUP STAT CURRENT [ENV]
        const bool full = a.size() >= 4;
        const std::string& cur = full ? a[3] : a[2];
        if (full) rc = shmrm_setgrpstat(g, static_cast<int>(std::strtol(a[2].c_str(), nullptr, 0)));
        if (rc == 0) rc = shmrm_setgrpsv(g, cur == "-" ? "" : cur.c_str());
        if (rc == 0 && a.size() > 4)
            rc = shmrm_setgrpenv(g, static_cast<int>(std::strtol(a[4].c_str(), nullptr, 0)));
    }
    if (rc == 0 && a[0] == "rm-rsc") {
        const char* type = a[2].c_str();
        const char* r = a[3].c_str();
        if (shmrm_getrscstat(g, type, r, &stat) != 0) rc = shmrm_addrsc(g, type, r);
        if (rc == 0) rc = shmrm_setrscsv(g, type, r, std::atoi(a[4].c_str()));
        if (rc == 0) rc = shmrm_setrscfocnt(g, type, r, std::atoi(a[5].c_str()));
    }
    return report(a[0].c_str(), rc);
}

int dump_events() {
    int rc = shmevt_attach();
    if (rc == 0) rc = sem_attach();  // the ring's lock
    uint32_t cnt = 0;
    if (rc == 0) rc = shmevt_getcurevtcnt(&cnt);
    if (rc != 0) return report("evt", rc);
    std::printf("count %u\n", cnt);
    for (uint32_t seq = 0; seq <= cnt; ++seq) {
        shm_evt_info info{};
        int size = sizeof info;
        if (shmevt_getevtinfo(&seq, &info, &size) != 0) continue;
        std::string a, b, c;
        std::printf("event seq=%u id=%#x src=\"%s\" srcsv=\"%s\" dstsv=\"%s\"\n", info.seqno,
                    info.eventid, text(info.srcname, sizeof info.srcname, a),
                    text(info.srcsrv, sizeof info.srcsrv, b),
                    text(info.dstsrv, sizeof info.dstsrv, c));
    }
    return 0;
}

int put_event(const Args& a) {
    int rc = shmevt_attach();
    if (rc == 0) rc = sem_attach();  // the ring's lock
    if (rc == 0) rc = shmevt_rwlock(1);
    if (rc != 0) return report("evt-put", rc);
    uint32_t cnt = 0;
    rc = shmevt_getcurevtcnt(&cnt);
    if (rc == 0) {
        shm_evt_info rec{};
        rec.size = sizeof rec;
        rec.eventid = static_cast<uint32_t>(std::strtoul(a[1].c_str(), nullptr, 0));
        rec.seqno = cnt + 1;
        std::snprintf(rec.srcname, sizeof rec.srcname, "%s", a[2].c_str());
        std::snprintf(rec.srcsrv, sizeof rec.srcsrv, "%s", a[3].c_str());
        std::snprintf(rec.dstsrv, sizeof rec.dstsrv, "%s", a[4].c_str());
        rc = shmevt_setevt(&rec);
        if (rc == 0) std::printf("evt-put seq=%u\n", cnt + 1);
    }
    shmevt_rwunlock();
    return rc == 0 ? 0 : report("evt-put", rc);
}

int post_change(const std::string& what) {
    int rc = 0;
    if (what == "tinfo") {
        rc = sem_attach();
        if (rc == 0) rc = sem_set_tinfochange();
    } else if (what == "evtcnt" || what == "alert") {
        rc = semevt_attach();
        if (rc == 0) rc = what == "evtcnt" ? semevt_set_evtcnt() : semevt_set_alert();
    } else {
        return usage();
    }
    return report("post", rc);
}

void put32(std::vector<uint8_t>& b, size_t off, int32_t v) {
    uint32_t n = htonl(static_cast<uint32_t>(v));
    std::memcpy(b.data() + off, &n, 4);
}

void put_text(std::vector<uint8_t>& b, size_t off, size_t len, const std::string& s) {
    std::memcpy(b.data() + off, s.data(), std::min(s.size(), len - 1));
}

int talk(const Args& a) {
    if (a.size() < 3) return usage();
    int code = std::atoi(a[2].c_str());
    auto arg = [&](size_t i) { return i < a.size() ? a[i] : std::string(); };
    std::vector<uint8_t> req(4, 0);
    switch (code) {
        case 2:
        case 5:
        case 8:
        case 17:
            req.resize(36);
            put_text(req, 4, 32, arg(3));
            break;
        case 9:
            req.resize(292);
            put_text(req, 4, 32, arg(3));
            put_text(req, 36, 256, arg(4));
            break;
        case 11:
        case 12:
        case 13:
            req.resize(40);
            put_text(req, 4, 32, arg(3));
            put32(req, 36, static_cast<int32_t>(std::strtol(arg(4).c_str(), nullptr, 0)));
            break;
        case 18:
            req.resize(40);
            put_text(req, 4, 32, arg(3));
            put32(req, 36, std::atoi(arg(4).c_str()));
            break;
        case 21:
            req.resize(356);
            put_text(req, 4, 32, arg(3));
            put_text(req, 36, 32, arg(4));
            put_text(req, 68, 32, arg(5));
            put_text(req, 100, 256, arg(6));
            break;
        case 28:
            req.resize(12);
            put32(req, 4, std::atoi(arg(3).c_str()));
            put32(req, 8, std::atoi(arg(4).c_str()));
            break;
        case 40:
            req.resize(8);
            put32(req, 4, std::atoi(arg(3).c_str()));
            break;
        case 24:
            req.resize(796);
            put32(req, 12, static_cast<int32_t>(std::strtol(arg(3).c_str(), nullptr, 0)));
            put_text(req, 20, 256, arg(4));
            break;
        default:
            break;
    }
    put32(req, 0, code);
    if (int rc = apicl_init("rcprobe"); rc != 0) return report("talk", rc);
    std::vector<uint8_t> out(1 << 16, 0);
    int osize = static_cast<int>(out.size());
    int rc =
        apiclw_rc_talk(a[1].c_str(), req.data(), static_cast<int>(req.size()), out.data(), &osize);
    std::printf("talk %#x size %d\n", static_cast<unsigned>(rc), rc == 0 ? osize : 0);
    if (rc == 0 && osize > 0) {
        // Counts and integers of the replies the tests read, converted to host order.
        auto get32 = [&](size_t off) {
            uint32_t v = 0;
            std::memcpy(&v, out.data() + off, 4);
            return static_cast<int32_t>(ntohl(v));
        };
        if (code == 40) {
            const int num = get32(0);
            for (int i = 0; i < num && 4 + (i + 1) * 432 <= osize; ++i) {
                const size_t at = 4 + static_cast<size_t>(i) * 432;
                std::printf("ocw grp=%.31s svid=%d mid=%d pub=%d pri=%d\n",
                            reinterpret_cast<char*>(out.data() + at), get32(at + 32),
                            get32(at + 36), get32(at + 40), get32(at + 316));
            }
        } else if (code == 8 || code == 32) {
            // The server name stands alone; the local time follows a header word.
            const size_t off = code == 8 ? 0 : 4;
            std::printf("text \"%.*s\"\n",
                        static_cast<int>(strnlen(reinterpret_cast<char*>(out.data()) + off,
                                                 static_cast<size_t>(osize) - off)),
                        reinterpret_cast<char*>(out.data()) + off);
        } else
            for (int off = 0; off + 4 <= osize && off < 16; off += 4)
                std::printf("int[%d] %d\n", off / 4, get32(static_cast<size_t>(off)));
    }
    apicl_term("rcprobe");
    return rc == 0 ? 0 : 1;
}

int set_monitor(const Args& a) {
    int rc = shmrm_attach();
    int stat = static_cast<int>(std::strtol(a[3].c_str(), nullptr, 0));
    char type[32] = "";
    if (rc == 0 && shmrm_getmoninfo(type, a[2].c_str()) != 0)
        rc = shmrm_addmon(a[1].c_str(), a[2].c_str());
    if (rc == 0) rc = shmrm_setmonstat(a[1].c_str(), a[2].c_str(), stat);
    if (rc == 0) rc = shmrm_setmoninst(a[1].c_str(), a[2].c_str(), 0x8000);
    return report("mon", rc);
}

int show_monitor(const Args& a) {
    int rc = shmrm_attach();
    const char* type = a[1].c_str();
    const char* name = a[2].c_str();
    int ret = 0;
    pid_t pid = 0;
    clock_t alive = 0;
    char desc[129] = "";
    int dsize = 128;
    if (rc == 0) rc = shmrm_getmonret(type, name, &ret);
    if (rc == 0) rc = shmrm_getmonpid(type, name, &pid);
    if (rc == 0) rc = shmrm_getmonalive(type, name, &alive);
    if (rc == 0) rc = shmrm_getdescript(nullptr, type, name, desc, &dsize);
    int errcnt = 0;
    if (rc == 0) rc = shmrm_getmonerrinfocnt(type, name, &errcnt);
    if (rc != 0) return report("mon-show", rc);
    std::string d;
    std::printf("monret=%d monpid=%d alive=%ld errcnt=%d descript=%s\n", ret, static_cast<int>(pid),
                static_cast<long>(alive), errcnt, text(desc, 128, d));
    return 0;
}

int answer_instructions(const Args& a) {
    const bool ignore = a.size() > 2 && a[2] == "ignore";
    int rc = shmrm_attach();
    if (rc == 0) rc = sem_attach();
    if (rc != 0) return report("rm-answer", rc);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const time_t end = time(nullptr) + std::atoi(a[1].c_str());
    std::vector<std::string> seen;
    while (time(nullptr) < end) {
        sem_wait_rcaction(1);
        int size = 0;
        if (shmrm_enummon(nullptr, &size) != 0 || size <= 0) continue;
        std::vector<char> block(static_cast<size_t>(size) + 2, '\0');
        if (shmrm_enummon(block.data(), &size) != 0) continue;
        for (const char* mon = block.data(); *mon != '\0'; mon += std::strlen(mon) + 1) {
            char type[32] = "";
            int word = 0;
            if (shmrm_getmoninfo(type, mon) != 0 || shmrm_getmoninst(type, mon, &word) != 0)
                continue;
            if ((word & 0xffff) == 0x8000) continue;
            std::string line = std::string(mon) + " " + std::to_string(word);
            if (ignore) {
                // Shown once while it stays pending.
                if (std::find(seen.begin(), seen.end(), line) != seen.end()) continue;
                seen.push_back(line);
            } else {
                shmrm_setmoninst(
                    type, mon,
                    static_cast<int>((static_cast<unsigned>(word) & 0xffff0000U) | 0x8000U));
            }
            std::printf("inst %s %#x\n", mon, static_cast<unsigned>(word));
        }
    }
    return 0;
}

std::string hex_bytes(const char* data, int size) {
    std::string out;
    char b[4];
    for (int i = 0; i < size; ++i) {
        std::snprintf(b, sizeof b, "%02x", static_cast<unsigned char>(data[i]));
        out += b;
    }
    return out;
}

int dump_osm() {
    int rc = shmosm_attach();
    int groups = 0, members = 0;
    if (rc == 0) rc = shmosm_getcurgrpnum(&groups);
    if (rc == 0) rc = shmosm_getmaxmemnum(&members);
    for (int g = 0; rc == 0 && g < groups; ++g) {
        char name[SHMOSM_GNAME_LEN + 1] = "";
        char pname[1024] = "";
        int pid = 0;
        rc = shmosm_getgname(g, name);
        if (rc == 0) rc = shmosm_getpid(g, &pid);
        if (rc == 0) rc = shmosm_getpname(g, pname);
        if (rc != 0) break;
        std::printf("group %d name=%s pid=%d pname=%s\n", g, name, pid, pname);
        for (int sv = 0; rc == 0 && sv < members; ++sv) {
            int mid = 0, pubsize = 256, prisize = 96;
            char pub[256], pri[96];
            rc = shmosm_getmemberid(g, sv, &mid);
            if (rc == 0) rc = shmosm_getpubdata(g, sv, pub, &pubsize);
            if (rc == 0) rc = shmosm_getpridata(g, sv, pri, &prisize);
            if (rc == 0)
                std::printf("member %d %d mid=%d pub=%d:%s pri=%d:%s\n", g, sv, mid, pubsize,
                            hex_bytes(pub, pubsize).c_str(), prisize,
                            hex_bytes(pri, prisize).c_str());
        }
    }
    return rc == 0 ? 0 : report("osm", rc);
}

// The segment, and the cluster semaphore set whose section guards its writes, made when
// missing as the process manager makes them.
int osm_open() {
    int rc = 0;
    if (sem_attach() != 0) {
        rc = sem_create();
        if (rc == 0) rc = sem_attach();
    }
    if (rc == 0 && shmosm_attach() != 0) {
        if (!open_config()) return 1;
        rc = shmosm_create();
        if (rc == 0) rc = shmosm_attach();
    }
    return rc;
}

int osm_reset() {
    if (shmosm_attach() == 0) {
        shmosm_delete();
        shmosm_detach();
    }
    return report("osm-reset", osm_open());
}

int osm_group(const Args& a) {
    int rc = osm_open();
    int gid = -1;
    if (rc == 0) {
        rc = shmosm_addgrp(a[1].c_str(), &gid);
        if (rc == 14) rc = 0;  // there already
    }
    if (rc == 0) rc = shmosm_setpid(gid, std::atoi(a[2].c_str()));
    if (rc == 0) rc = shmosm_setpname(gid, a[3] == "-" ? "" : a[3].c_str());
    if (rc == 0) std::printf("gid %d\n", gid);
    return rc == 0 ? 0 : report("osm-grp", rc);
}

std::vector<char> from_hex(const std::string& hex) {
    std::vector<char> out;
    if (hex == "-") return out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(std::strtol(hex.substr(i, 2).c_str(), nullptr, 16)));
    return out;
}

int osm_member(const Args& a) {
    int rc = osm_open();
    int gid = -1;
    if (rc == 0) rc = shmosm_getgid(a[1].c_str(), &gid);
    const int svid = std::atoi(a[2].c_str());
    const std::vector<char> pub = from_hex(a[4]), pri = from_hex(a[5]);
    const char none = 0;
    if (rc == 0) rc = shmosm_setmemberid(gid, svid, std::atoi(a[3].c_str()));
    if (rc == 0)
        rc = shmosm_setpubdata(gid, svid, pub.empty() ? &none : pub.data(),
                               static_cast<int>(pub.size()));
    if (rc == 0)
        rc = shmosm_setpridata(gid, svid, pri.empty() ? &none : pri.data(),
                               static_cast<int>(pri.size()));
    return report("osm-mem", rc);
}

}  // namespace

int main(int argc, char** argv) {
    Args a(argv + 1, argv + argc);
    if (a.empty()) return usage();
    const std::string& cmd = a[0];
    if (cmd == "nm-up") return nm_up();
    if (cmd == "packpwd" && a.size() == 2) {
        // A password as the configuration stores it.
        char buf[1024] = "";
        uint32_t size = sizeof buf;
        int32_t len = 0;
        const int rc = mci_pack_pwd(a[1].c_str(), buf, &size, &len);
        if (rc == 0) std::printf("%s\n", buf);
        return rc == 0 ? 0 : report("packpwd", rc);
    }
    if (cmd == "talk") return open_config() ? talk(a) : 1;
    if (cmd == "grp") return dump_groups();
    if (cmd == "osm") return dump_osm();
    if (cmd == "osm-reset") return osm_reset();
    if (cmd == "osm-grp" && a.size() == 4) return osm_group(a);
    if (cmd == "osm-mem" && a.size() == 6) return osm_member(a);
    if ((cmd == "rm-grp" && a.size() >= 3 && a.size() <= 5) || (cmd == "rm-rsc" && a.size() == 6))
        return rm_records(a);
    if (cmd == "evt") return dump_events();
    if (cmd == "evt-put" && a.size() == 5) return put_event(a);
    if (cmd == "post" && a.size() == 2) return post_change(a[1]);
    if (cmd == "map") return set_map(a);
    if (cmd == "hbinfo" && a.size() == 3) {
        int rc = shmnm_attach();
        if (rc == 0) rc = shmnm_sethbinfo(std::atoi(a[1].c_str()), std::atoi(a[2].c_str()), 0);
        return report("hbinfo", rc);
    }
    if (cmd == "mon" && a.size() == 4) return set_monitor(a);
    if (cmd == "rm-answer" && a.size() >= 2) return answer_instructions(a);
    if (cmd == "mon-show" && a.size() == 3) return show_monitor(a);
    if (cmd == "mon-preset" && a.size() == 3) {
        int rc = shmrm_attach();
        if (rc == 0) rc = shmrm_setmonpid(a[1].c_str(), a[2].c_str(), 0);
        if (rc == 0) rc = shmrm_setmonret(a[1].c_str(), a[2].c_str(), 100);
        return report("mon-preset", rc);
    }
    if (cmd == "grpstat" && a.size() == 3) {
        int rc = shmrm_attach();
        if (rc == 0)
            rc = shmrm_setgrpstat(a[1].c_str(),
                                  static_cast<int>(std::strtol(a[2].c_str(), nullptr, 0)));
        return report("grpstat", rc);
    }
    if (cmd == "cm-action" && a.size() == 2) {
        int rc = shmcm_attach();
        if (rc != 0) {
            rc = shmcm_create();
            if (rc == 0) rc = shmcm_attach();
            if (rc == 0) rc = shmcm_setratio(1, 0);
        }
        if (rc == 0)
            rc = shmcm_setaction(static_cast<int>(std::strtol(a[1].c_str(), nullptr, 0)), "all",
                                 "rcprobe");
        return report("cm-action", rc);
    }
    if (cmd == "cm-ratio" && a.size() == 2) {
        int rc = shmcm_attach();
        if (rc != 0) {
            rc = shmcm_create();
            if (rc == 0) rc = shmcm_attach();
        }
        if (rc == 0)
            rc = shmcm_setratio(static_cast<int>(std::strtol(a[1].c_str(), nullptr, 0)), 0);
        return report("cm-ratio", rc);
    }
    if (cmd == "cm-delete") {
        int rc = shmcm_attach();
        if (rc == 0) rc = shmcm_delete();
        return report("cm-delete", rc);
    }
    if (cmd == "action" && a.size() == 2) {
        int rc = shmcm_attach();
        if (rc == 0)
            rc = shmcm_setaction(static_cast<int>(std::strtol(a[1].c_str(), nullptr, 0)), "all",
                                 "rcprobe");
        if (rc == 0) rc = sem_attach();
        if (rc == 0) rc = sem_set_rcnotice();
        return report("action", rc);
    }
    int rc = shmnm_attach();
    if (cmd == "nm-set" && a.size() == 5) {
        if (rc == 0)
            rc = shmnm_sethbrscsvstat(a[1].c_str(), a[2].c_str(), std::atoi(a[3].c_str()),
                                      std::atoi(a[4].c_str()));
        return report("nm-set", rc);
    }
    if (cmd == "node" && a.size() == 3) {
        if (rc == 0) rc = shmnm_setnodestat(a[1].c_str(), std::atoi(a[2].c_str()));
        return report("node", rc);
    }
    if (cmd == "pinfo" && a.size() == 3) {
        if (rc == 0) rc = shmnm_setpinfo(a[1].c_str(), std::atoi(a[2].c_str()));
        return report("pinfo", rc);
    }
    if ((cmd == "wait" || cmd == "bw") && a.size() <= 2) {
        if (rc == 0 && a.size() == 2)
            rc = cmd == "wait" ? shmnm_setwaitstat(std::atoi(a[1].c_str()))
                               : shmnm_setbwflag(std::atoi(a[1].c_str()));
        else if (rc == 0) {
            int v = 0;
            rc = cmd == "wait" ? shmnm_getwaitstat(&v) : shmnm_getbwflag(&v);
            if (rc == 0) std::printf("%d\n", v);
            return rc == 0 ? 0 : report(cmd.c_str(), rc);
        }
        return report(cmd.c_str(), rc);
    }
    if (cmd == "tinfo-wait" && a.size() == 2) {
        if (rc == 0) rc = sem_attach();
        if (rc == 0) rc = sem_wait_tinfochange(std::atoi(a[1].c_str()));
        if (rc == 0) std::printf("tinfo woken\n");
        return report("tinfo-wait", rc);
    }
    if (cmd == "nmchange") {
        if (rc == 0) rc = sem_attach();
        if (rc == 0) rc = sem_set_nmchange();
        return report("nmchange", rc);
    }
    if (cmd == "mibchg") {
        if (rc == 0 && sem_attach() != 0) {
            rc = sem_create();
            if (rc == 0) rc = sem_attach();
        }
        if (rc == 0) rc = sem_set_mibchgconf();
        return report("mibchg", rc);
    }
    return usage();
}
