// State broadcasts: a change of a group's current server, a resource's current server, a
// group flag, this server's forced-stop flag or an event goes to every configured server
// that is not offline, one thread per peer, so a slow peer costs its own talk only; this
// server's own talk runs in the caller meanwhile. The thread owns its message (recipient
// name, then the talk record) and frees it. Talks the sender does not wait for are owned
// by one set, joined at the end of the run.
#include <errno.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "api.h"
#include "cs_text.h"
#include "gmint.h"
#include "moxipc.h"
#include "moxxml.h"
#include "rc.h"
#include "rc_side.h"
#include "rc_util.h"
#include "rc_workers.h"
#include "shmnm.h"
#include "shmrm.h"

namespace {

constexpr size_t kHost = 256;

RcWorkers talk_workers;

struct Message {
    int size;  // talk record size
    // followed by the recipient name (256 bytes) and the record
};

void* talk_thread(void* arg) {
    auto* msg = static_cast<uint8_t*>(arg);
    int size = 0;
    std::memcpy(&size, msg, sizeof size);
    char* host = reinterpret_cast<char*>(msg + sizeof(Message));
    void* rec = msg + sizeof(Message) + kHost;
    int ret = rc_apiclw_rc_talk(host, rec, size, nullptr, nullptr);
    std::free(arg);
    return reinterpret_cast<void*>(static_cast<intptr_t>(ret == 0 ? 0 : RC_ERROR_API));
}

// The configured servers; the size query must answer "buffer too small".
int servers(std::vector<std::string>* out) {
    int size = 0;
    int ret = xmllib_enum_value("/root/server", nullptr, &size);
    if (ret != 3) {
        RCTR(1, "xmllib_enum_value(%s) failed(%#x).", "/root/server", static_cast<unsigned>(ret));
        return RC_ERROR_XML;
    }
    int r = rc_enum_names("/root/server", out);
    if (r == RC_ERROR_ALLOC) return r;
    return r == 0 ? 0 : RC_ERROR_XML;
}

// Sends `rec` (size bytes) to every server not offline; `local` handles this server
// itself and returns true when it needs no talk. Joined here, or left to the set.
int broadcast(const void* rec, int size, const std::function<bool()>& local, bool joined,
              bool join_trace) {
    std::vector<std::string> names;
    if (int ret = servers(&names); ret != 0) return ret;
    std::vector<pthread_t> threads;
    threads.reserve(names.size());
    uint8_t* own = nullptr;
    for (const std::string& name : names) {
        if (name == rc_localsrvname && local()) continue;
        int stat = 0;
        int ret = shmnm_getnodestat(name.c_str(), &stat);
        if (ret != 0) {
            RCTR(1, "shmnm_getnodestat() failed(%#x).", static_cast<unsigned>(ret));
            continue;
        }
        if (stat == MOX_STATUS_OFFLINE) continue;
        size_t total = sizeof(Message) + kHost + static_cast<size_t>(size);
        auto* msg = static_cast<uint8_t*>(std::calloc(1, total));
        if (msg == nullptr) {
            RCTR(1, "malloc(%d) failed(%d).", static_cast<int>(total), errno);
            continue;
        }
        std::memcpy(msg, &size, sizeof size);
        std::memcpy(msg + sizeof(Message), name.c_str(), std::min(name.size(), kHost - 1));
        std::memcpy(msg + sizeof(Message) + kHost, rec, static_cast<size_t>(size));
        // This server's own talk is a local call: a thread would only hand it over, on the
        // path of every failover's start.
        if (joined && name == rc_localsrvname) {
            own = msg;
            continue;
        }
        pthread_t th;
        if (joined)
            ret = rc_pthread_create(&th, nullptr, talk_thread, msg);
        else
            ret = talk_workers.start([msg](cs::Worker&) { talk_thread(msg); });
        if (ret != 0) {
            RCTR(1, "rc_pthread_create() failed(%d).", ret);
            std::free(msg);
            continue;
        }
        if (joined) threads.push_back(th);
    }
    // Run while the peers' talks are under way, as its thread did.
    if (own != nullptr) talk_thread(own);
    for (pthread_t th : threads)
        if (int ret = pthread_join(th, nullptr); ret != 0 && join_trace)
            RCTR(1, "pthread_join() failed(%d,errno:%d).", ret, errno);
    return 0;
}

// A name a peer compares: a cut one is logged, since the peer then names another.
template <size_t N>
void copy_name(char (&dst)[N], const char* src) {
    if (src != nullptr && !cs::copy_field(dst, src)) RCTR(1, "name too long, cut. (%s)", src);
}

bool write_grpsrv_local(const char* grpname, const char* srvname, bool kick) {
    char cur[256] = "";
    int ret = shmrm_getgrpsv(grpname, cur);
    if (ret != 0) {
        if (kick)
            RCTR(1, "shmrm_getgrpsv(%s) failed(%#x).", grpname, static_cast<unsigned>(ret));
        else
            RCTR(1, "shmrm_getgrpsv() failed(%#x).", static_cast<unsigned>(ret));
        return true;
    }
    if (std::strcmp(cur, srvname) == 0) return true;
    ret = shmrm_setgrpsv(grpname, srvname);
    if (ret != 0 && kick)
        RCTR(1, "shmrm_setgrpsv(%s,%s) failed(%#x).", grpname, srvname, static_cast<unsigned>(ret));
    else if (ret != 0)
        RCTR(1, "shmrm_setgrpsv() failed(%#x).", static_cast<unsigned>(ret));
    else
        RCTR(kick ? 4 : 8, "shmrm_setgrpsv(%s,%s)", grpname, srvname);
    if (ret == 0)
        if (int r = rc_note_grpprevsrv(grpname, cur); r != 0)
            RCTR(1, "rc_set_grpprevsrv() failed(%#x).", static_cast<unsigned>(r));
    return true;
}

bool active(int stat) {
    return stat != MOX_STATUS_OFFLINE && stat != MOX_STATUS_OFFLINE_PENDING;
}

// Where both sides of a partition ran a group, each names itself, and a side's stop blanks
// only its own record (a peer still running the group keeps its entry). The server where
// the group runs is the one whose own record names it while the group is active there: a
// server not running the group takes that peer's name, so its next loss fails it over.
void learn_grpsrv(const char* peer, const char* grpname) {
    char cur[256] = "";
    if (shmrm_getgrpsv(grpname, cur) != 0) return;
    int stat = MOX_STATUS_OFFLINE;
    if (std::strcmp(cur, rc_localsrvname) == 0 && shmrm_getgrpstat(grpname, &stat) == 0 &&
        stat != MOX_STATUS_OFFLINE)
        return;
    if (std::strcmp(cur, peer) == 0) return;
    RC_TALKDAT_GET_GRP_SRV_IN req{};
    req.cmn.code = RC_TALK_GET_GRP_SRV;
    copy_name(req.name, grpname);
    RC_TALKDAT_GET_GRP_SRV_OUT rep{};
    int osize = sizeof rep;
    if (int ret = rc_apiclw_rc_talk(peer, &req, sizeof req, &rep, &osize); ret != 0) {
        RCTR(2, "GET_GRP_SRV(%s) to %s failed(%#x).", grpname, peer, static_cast<unsigned>(ret));
        return;
    }
    rep.srvname[sizeof rep.srvname - 1] = '\0';
    if (std::strcmp(rep.srvname, peer) != 0) return;
    int peerstat = MOX_STATUS_OFFLINE;
    if (rc_gmint_talk_int(peer, RC_TALK_GET_GRP_STAT, grpname, &peerstat) != 0 || !active(peerstat))
        return;
    RCTR(4, "%s runs %s (here [%s]): its record is taken.", peer, grpname, cur);
    write_grpsrv_local(grpname, peer, true);
}

// Every online peer, after this server blanked its own record of the group.
void learn_grpsrv_online(const char* grpname) {
    std::vector<std::string> names;
    if (servers(&names) != 0) return;
    for (const std::string& name : names) {
        int stat = 0;
        if (name == rc_localsrvname || shmnm_getnodestat(name.c_str(), &stat) != 0 ||
            stat != MOX_STATUS_ONLINE)
            continue;
        learn_grpsrv(name.c_str(), grpname);
    }
}

// Joined: the caller waits for every peer; the kick form returns once the threads run.
int setgrpsrv(const char* grpname, const char* srvname, bool kick) {
    RCTR(4, "set [%s] grpsrv to [%s]", grpname, srvname);
    RC_TALKDAT_SET_GRP_SRV_IN rec{};
    rec.cmn.code = RC_TALK_SET_GRP_SRV;
    copy_name(rec.name, grpname);
    copy_name(rec.srvname, srvname);
    int ret = broadcast(
        &rec, sizeof rec, [&] { return write_grpsrv_local(grpname, srvname, kick); }, !kick, !kick);
    // Joined, the peers have answered the blank: one that kept its entry still runs it.
    if (!kick && srvname[0] == '\0') learn_grpsrv_online(grpname);
    return ret;
}

}  // namespace

int rc_gmint_grpsrv_learn_kick(const char* peer) {
    std::string name(peer);
    return talk_workers.start([name](cs::Worker& w) {
        std::vector<std::string> groups;
        if (rc_segment_names(shmrm_enumgrp, &groups, "shmrm_enumgrp") != 0) return;
        for (const std::string& g : groups) {
            if (w.stop_requested() || rc_srv_end != 0) return;
            learn_grpsrv(name.c_str(), g.c_str());
        }
    });
}

int rc_gmint_setgrpsrv(const char* grpname, const char* srvname) {
    return setgrpsrv(grpname, srvname, false);
}

int rc_gmint_setgrpsrv_kick(const char* grpname, const char* srvname) {
    return setgrpsrv(grpname, srvname, true);
}

namespace {

void fill_rscsrv(RC_TALKDAT_SET_RSC_SRV_IN* rec, const char* grpname, const char* rsctype,
                 const char* rscname, const char* srvname) {
    rec->cmn.code = RC_TALK_SET_RSC_SRV;
    copy_name(rec->grpname, grpname);
    copy_name(rec->type, rsctype);
    copy_name(rec->name, rscname);
    copy_name(rec->srvname, srvname);
}

}  // namespace

int rc_gmint_setrscsrv(const char* grpname, const char* rsctype, const char* rscname,
                       const char* srvname) {
    RCTR(4, " * set [%s] rscsrv to [%s]", rscname, srvname);
    RC_TALKDAT_SET_RSC_SRV_IN rec{};
    fill_rscsrv(&rec, grpname, rsctype, rscname, srvname);
    auto local = [&] {
        int cur = 0;
        if (shmrm_getrscsv(grpname, rsctype, rscname, &cur) != 0) {
            RCTR(1, "failed to get rscsv(%s,%s,%s)", grpname, rsctype, rscname);
            return true;
        }
        int id = -1;
        if (std::strcmp(srvname, "???") == 0) {
            id = -2;
        } else if (srvname[0] != '\0') {
            if (int ret = rc_gmint_chgsrvid(srvname, &id); ret != 0) {
                RCTR(1, "rc_gmint_chgsrvid(%s) failed(%#x).", srvname, static_cast<unsigned>(ret));
                return true;
            }
        }
        if (id != cur) {
            if (int ret = shmrm_setrscsv(grpname, rsctype, rscname, id); ret != 0)
                RCTR(1, "shmrm_setrscsv(%s,%s,%d) failed(%#x).", grpname, rscname, id,
                     static_cast<unsigned>(ret));
            else
                RCTR(8, "shmrm_setrscsv(%s,%s,%s,%d)", grpname, rsctype, rscname, id);
        }
        return true;
    };
    return broadcast(&rec, sizeof rec, local, true, true);
}

int rc_gmint_setrscsrv_kick(const char* grpname, const char* rsctype, const char* rscname,
                            const char* srvname) {
    RCTR(4, "set [%s] rscsrv to [%s]", rscname != nullptr ? rscname : "",
         srvname != nullptr ? srvname : "");
    RC_TALKDAT_SET_RSC_SRV_IN rec{};
    fill_rscsrv(&rec, grpname, rsctype, rscname, srvname);
    return broadcast(
        &rec, sizeof rec, [] { return false; }, false, false);
}

int rc_gmint_setgrpflg(const char* grpname, int grpflag) {
    RCTR(4, "set [%s] grpflg to [%d]", grpname, grpflag);
    RC_TALKDAT_SET_GRP_FLG_IN rec{};
    rec.cmn.code = RC_TALK_SET_GRP_FLG;
    copy_name(rec.name, grpname);
    rec.grpflag = grpflag;
    auto local = [&] {
        int ret = shmrm_setgrpflag(grpname, grpflag);
        if (ret == 0) {
            RCTR(4, "shmrm_setgrpflag(%s,%d)", grpname, grpflag);
            return true;
        }
        // A failed local write is retried through this server's own talk handler.
        RCTR(1, "shmrm_setgrpflag(%s,%d) failed(%#x).", grpname, grpflag,
             static_cast<unsigned>(ret));
        return false;
    };
    return broadcast(&rec, sizeof rec, local, true, false);
}

int rc_gmint_setfstopflg(int fstopflag) {
    RCTR(4, "set fstopflg to [%d]", fstopflag);
    std::vector<std::string> names;
    int id = 0;
    if (int ret = rc_gmint_chgsrvid(rc_localsrvname, &id); ret != 0) {
        RCTR(1, "rc_gmint_chgsrvid(%s) failed(%d).", rc_localsrvname, ret);
        return RC_ERROR_OTHER;
    }
    RC_TALKDAT_SET_FSTOP_FLG_IN rec{};
    rec.cmn.code = RC_TALK_SET_FSTOP_FLG;
    rec.svid = id;
    rec.fstopflag = fstopflag;
    return broadcast(
        &rec, sizeof rec, [] { return false; }, true, false);
}

int rc_gmint_setevent(const MOX_EVT_INFO* idata) {
    RCTR(16, "set event");
    int id = 0;
    if (int ret = rc_gmint_chgsrvid(rc_localsrvname, &id); ret != 0) {
        RCTR(1, "rc_gmint_chgsrvid(%s) failed(%d).", rc_localsrvname, ret);
        return RC_ERROR_OTHER;
    }
    RC_TALKDAT_SETEVT_ONE_IN rec{};
    rec.cmn.code = RC_TALK_SETEVT_ONE;
    rec.info.event = idata->event;
    std::memcpy(rec.info.srcname, idata->srcname, sizeof rec.info.srcname);
    std::memcpy(rec.info.srcsrv, idata->srcsrv, sizeof rec.info.srcsrv);
    std::memcpy(rec.info.dstsrv, idata->dstsrv, sizeof rec.info.dstsrv);
    rec.info.srcname[255] = rec.info.srcsrv[255] = rec.info.dstsrv[255] = '\0';
    return broadcast(
        &rec, sizeof rec, [] { return false; }, true, false);
}

namespace {

int query_peer(const char* srvname, void* req, void* rep, int repsize, const char* what,
               bool quiet) {
    int stat = 0;
    int ret = shmnm_getnodestat(srvname, &stat);
    if (ret != 0) {
        RCTR(1, "shmnm_getnodestat(%s) failed(%#x).", srvname, static_cast<unsigned>(ret));
        return ret;
    }
    if (stat == MOX_STATUS_OFFLINE) return RC_ERROR_OFFLINENOW;
    int size = repsize;
    ret = rc_apiclw_rc_talk(srvname, req, 4, rep, &size);
    if (ret != 0 && ret != 0x1000009 && ret != 0x1000011 && !quiet)
        RCTR(1, "%s failed(%#x)", what, static_cast<unsigned>(ret));
    if (ret == 0 && size < repsize) return RC_ERROR_OTHER;
    return ret;
}

}  // namespace

int rc_gmint_getsrvflg(const char* srvname, int, int* pisolated, int* pwstat, int* phstat) {
    if (std::strcmp(srvname, rc_localsrvname) == 0) {
        int wait = 0;
        if (int ret = shmnm_getwaitstat(&wait); ret != 0) {
            RCTR(1, "shmnm_getwaitstat() failed(%#x).", static_cast<unsigned>(ret));
            return RC_ERROR_SHM;
        }
        if (pisolated != nullptr) *pisolated = 0;
        if (pwstat != nullptr) *pwstat = wait;
        if (phstat != nullptr) *phstat = 0;
        return 0;
    }
    RC_TALKDAT req{RC_TALK_GET_SRV_FLG};
    RC_TALKDAT_GET_SRV_FLG_OUT rep{};
    int ret = query_peer(srvname, &req, &rep, sizeof rep, "GET_SRV_FLG", rc_all_end != 0);
    if (ret != 0) return ret;
    if (pisolated != nullptr) *pisolated = rep.isolated;
    if (pwstat != nullptr) *pwstat = rep.bootwait;
    if (phstat != nullptr) *phstat = rep.holdstat;
    return 0;
}

int rc_gmint_getbwflg(const char* srvname, int* pbwflag) {
    if (std::strcmp(srvname, rc_localsrvname) == 0) {
        if (pbwflag != nullptr) *pbwflag = rc_bootwait_end;
        return 0;
    }
    RC_TALKDAT req{RC_TALK_GET_BW_FLG};
    RC_TALKDAT_GET_BW_FLG_OUT rep{};
    int ret = query_peer(srvname, &req, &rep, sizeof rep, "GET_BW_FLG", false);
    if (ret == 0 && pbwflag != nullptr) *pbwflag = rep.bootwait;
    return ret;
}

int rc_gmint_setevt_one(const MOX_EVT_INFO* info) {
    int ret = shmevt_rwlock(1);
    if (ret != 0) {
        RCTR(1, "shmevt_rwlock() failed(%d).", ret);
        return RC_ERROR_SHM;
    }
    uint32_t cnt = 0;
    ret = shmevt_getcurevtcnt(&cnt);
    if (ret != 0) {
        RCTR(1, "shmevt_getcurevtcnt() failed(%d).", ret);
        shmevt_rwunlock();
        return RC_ERROR_SHM;
    }
    shm_evt_info rec{};
    rec.size = 792;
    rec.eventid = info->event;
    rec.seqno = cnt + 1;
    std::memcpy(rec.srcname, info->srcname, sizeof rec.srcname);
    std::memcpy(rec.srcsrv, info->srcsrv, sizeof rec.srcsrv);
    std::memcpy(rec.dstsrv, info->dstsrv, sizeof rec.dstsrv);
    rec.srcname[255] = rec.srcsrv[255] = rec.dstsrv[255] = '\0';
    ret = shmevt_setevt(&rec);
    if (ret != 0) RCTR(1, "shmevt_setevt() failed(%d).", ret);
    shmevt_rwunlock();
    RCTR(8, "setevt(id:%#x,src:%s,srcsv:%s,dstsv:%s) ret:%d seq:%u", rec.eventid, rec.srcname,
         rec.srcsrv, rec.dstsrv, ret, cnt + 1);
    return ret == 0 ? 0 : RC_ERROR_SHM;
}

void rc_gmint_bcast_join(void) {
    talk_workers.stop_and_join();
}
