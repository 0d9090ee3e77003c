// The serving side of the talk channel (callback code 0, and the short-cut a daemon uses
// to talk to itself): one gate per request (known subcode, the table's minimum size, text
// fields terminated within their widths), a private zero-filled copy of the record in host
// order, then the subcode's action on this server's segments, configuration and state.
#include <arpa/inet.h>
#include <sys/time.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "api.h"
#include "api_frame.h"
#include "gmint.h"
#include "gmint_api.h"
#include "grpmgr.h"
#include "moxipc.h"
#include "rc.h"
#include "rc_side.h"
#include "shmnm.h"
#include "shmrm.h"

namespace {

using Action = int (*)(void* req, void** out, int* outsize);

// An unchecked cast. It holds because serve hands over a copy with at least the bytes of the
// subcode's table row, and each row matches the size of the record its action casts to.
template <class T>
T* req_as(void* req) {
    return static_cast<T*>(req);
}

// Writes 4 bytes into the reply block that serve allocated, so it suits only subcodes whose table
// row reserves at least that much.
int put_int(void** out, int32_t v) {
    std::memcpy(*out, &v, 4);
    return 0;
}

int read_text(const char* path, char* buf, int size) {
    if (int r = rc_get_str(path, buf, size); r != 0) {
        RCTR(1, "xmllib_get_value(%s) failed(%#x).", path, static_cast<unsigned>(r));
        return RC_ERROR_XML;
    }
    return 0;
}

// The segment's own error code goes to the trace only; the asker gets RC_ERROR_SHM whatever the
// cause.
int shm_fail(const char* call, const char* name, int r) {
    RCTR(1, "%s(%s) failed(%#x).", call, name, static_cast<unsigned>(r));
    return RC_ERROR_SHM;
}

// The first text that cannot be read ends the request, and serve then answers with the error
// instead of a half-filled reply.
int get_ver(void*, void** out, int*) {
    auto* rep = static_cast<RC_TALKDAT_GET_VER_OUT*>(*out);
    if (int r = read_text("/root/all/version", rep->version, sizeof rep->version)) return r;
    return read_text("/root/all/edition", rep->edition, sizeof rep->edition);
}

int get_shm(void*, void** out, int* outsize) {
    return rc_gmint_grpshmsyncS(out, outsize);
}

int get_grp_stat(void* req, void** out, int*) {
    const char* name = req_as<RC_TALKDAT_NAME_IN>(req)->name;
    int v = 0;
    if (int r = shmrm_getgrpstat(name, &v)) return shm_fail("shmrm_getgrpstat", name, r);
    return put_int(out, v);
}

int get_rsc_stat(void* req, void** out, int*) {
    const char* name = req_as<RC_TALKDAT_NAME_IN>(req)->name;
    int v = 0;
    // The two null arguments are the group and the type: this request carries the resource's name
    // alone.
    if (int r = shmrm_getrscstat(nullptr, nullptr, name, &v))
        return shm_fail("shmrm_getrscstat", name, r);
    return put_int(out, v);
}

int get_mon_stat(void* req, void** out, int*) {
    const char* name = req_as<RC_TALKDAT_NAME_IN>(req)->name;
    int v = 0;
    if (int r = shmrm_getmonstat(nullptr, name, &v)) return shm_fail("shmrm_getmonstat", name, r);
    return put_int(out, v);
}

int get_rsc_focnt(void* req, void** out, int*) {
    const char* name = req_as<RC_TALKDAT_NAME_IN>(req)->name;
    int v = 0;
    if (int r = shmrm_getrscfocnt(nullptr, nullptr, name, &v))
        return shm_fail("shmrm_getrscfocnt", name, r);
    return put_int(out, v);
}

int get_mon_focnt(void* req, void** out, int*) {
    const char* name = req_as<RC_TALKDAT_NAME_IN>(req)->name;
    int v = 0;
    if (int r = shmrm_getmonfo(nullptr, name, &v)) return shm_fail("shmrm_getmonfo", name, r);
    return put_int(out, v);
}

int get_rsc_free(void* req, void** out, int*) {
    const char* name = req_as<RC_TALKDAT_NAME_IN>(req)->name;
    // Must match the 128 bytes the table reserves for this reply, since the call writes straight
    // into that block.
    int size = 128;
    if (int r = shmrm_getrscfree(nullptr, nullptr, name, *out, &size))
        return shm_fail("shmrm_getrscfree", name, r);
    return 0;
}

int get_grp_srv(void* req, void** out, int*) {
    const char* name = req_as<RC_TALKDAT_NAME_IN>(req)->name;
    if (int r = shmrm_getgrpsv(name, static_cast<char*>(*out)))
        return shm_fail("shmrm_getgrpsv", name, r);
    return 0;
}

int set_grp_srv(void* req, void**, int*) {
    auto* r = req_as<RC_TALKDAT_SET_GRP_SRV_IN>(req);
    // Until this server's segment is synchronized the update is dropped, yet the result is 0, so
    // the sender sees no error and the trace is the only sign.
    if (rc_grpint_shmsync == 0) {
        RCTR(1, "SET_GRP_SRV: shm not syncd");
        return 0;
    }
    char cur[256] = "";
    if (int e = shmrm_getgrpsv(r->name, cur)) return shm_fail("shmrm_getgrpsv", r->name, e);
    // An unchanged name ends here, so repeated announcements neither write the segment nor touch
    // the note of the previous server.
    if (std::strcmp(cur, r->srvname) == 0) return 0;
    // A peer blanks the record when it stops the group there; where this server runs the
    // group too (both sides of a partition), that stop ends only the peer's part, and
    // this server's entry stays until its own stop.
    int stat = MOX_STATUS_OFFLINE;
    // The state is asked for only when the new name is blank and the current one is this server.
    // With the group online here the entry stays; with it offline, or when the state cannot be
    // read, the blank is written.
    if (r->srvname[0] == '\0' && std::strcmp(cur, rc_localsrvname) == 0 &&
        shmrm_getgrpstat(r->name, &stat) == 0 && stat != MOX_STATUS_OFFLINE) {
        RCTR(4, "SET_GRP_SRV(%s,): %s runs it here, its entry stays.", r->name, cur);
        return 0;
    }
    RCTR(4, "shmrm_setgrpsv(%s,%s)", r->name, r->srvname);
    if (int e = shmrm_setgrpsv(r->name, r->srvname)) return shm_fail("shmrm_setgrpsv", r->name, e);
    // `cur` was read before the write, so it still holds the old server. The note is made only
    // once the write has succeeded.
    rc_note_grpprevsrv(r->name, cur);
    return 0;
}

// Orders the group manager reports itself when they do not bring the state about.
int quiet_order(int ret, const char* call, const char* name) {
    // The two excepted codes skip the trace but are still returned, so the asker learns of them
    // all the same.
    if (ret != 0 && ret != RC_ERROR_ONLINE && ret != RC_ERROR_OFFLINE)
        RCTR(1, "%s(%s) failed(%#x).", call, name, static_cast<unsigned>(ret));
    return ret;
}

int srv_stop(void* req, void**, int*) {
    auto* r = req_as<RC_TALKDAT_SRV_STOP_IN>(req);
    // `all` is reduced to 0 or 1, so the callee does not depend on which nonzero value was sent.
    return rc_api_talk_srv_stop(r->all != 0 ? 1 : 0, r->opt);
}

int grp_start(void* req, void**, int*) {
    auto* r = req_as<RC_TALKDAT_GRP_START_IN>(req);
    return quiet_order(rc_grpmgr_grp_start(r->name, 0x10, static_cast<int>(r->env)),
                       "rc_grpmgr_grp_start", r->name);
}

int grp_stop(void* req, void**, int*) {
    auto* r = req_as<RC_TALKDAT_GRP_STOP_IN>(req);
    return quiet_order(rc_grpmgr_grp_stop(r->name, 0, static_cast<int>(r->env)),
                       "rc_grpmgr_grp_stop", r->name);
}

int grp_move(void* req, void**, int*) {
    auto* r = req_as<RC_TALKDAT_GRP_MOVE_IN>(req);
    const unsigned env = r->env;
    // The low two bits decide first: unless they equal 1, the order is a failover and the other
    // bits do not matter. So 0x1001 migrates with 0, 0x2001 migrates with 8, 0x0001 and 0x3001
    // move with 16, and 0x1002 fails over.
    int ret = (env & 0x3) != 1           ? rc_grpmgr_grp_failover(r->name, nullptr, 0)
              : (env & 0x3000) == 0x1000 ? rc_grpmgr_grp_migrate(r->name, nullptr, 0)
              : (env & 0x3000) == 0x2000 ? rc_grpmgr_grp_migrate(r->name, nullptr, 8)
                                         : rc_grpmgr_grp_move(r->name, nullptr, 16);
    return quiet_order(ret, "rc_grpmgr_grp_move", r->name);
}

int rsc_start(void* req, void**, int*) {
    auto* r = req_as<RC_TALKDAT_RSC_START_IN>(req);
    return quiet_order(rc_grpmgr_rsc_start(r->name, nullptr, nullptr, 0x10), "rc_grpmgr_rsc_start",
                       r->name);
}

int rsc_stop(void* req, void**, int*) {
    auto* r = req_as<RC_TALKDAT_RSC_STOP_IN>(req);
    return quiet_order(rc_grpmgr_rsc_stop(r->name, nullptr, nullptr, 0x1), "rc_grpmgr_rsc_stop",
                       r->name);
}

int to_extend(void* req, void**, int*) {
    auto* r = req_as<RC_TALKDAT_TO_EXTEND_IN>(req);
    // The same gate as for the group's server: before synchronization the order is dropped with
    // result 0.
    if (rc_grpint_shmsync == 0) {
        RCTR(1, "TO_EXTEND: shm not syncd");
        return 0;
    }
    int ret = rc_gmint_setratio(r->ratio, r->time);
    if (ret != 0) RCTR(1, "rc_gmint_setratio failed(%#x).", static_cast<unsigned>(ret));
    return ret;
}

int get_grp_end(void*, void** out, int*) {
    // The condition covers the whole || chain. The answer is 0 only when rc_suspend is 0,
    // rc_all_end is nonzero and rc_grp_end is 0; any other combination gives 1.
    return put_int(out, rc_suspend != 0 || rc_all_end == 0 || rc_grp_end != 0 ? 1 : 0);
}

int get_shm2(void*, void** out, int* outsize) {
    return rc_gmint_grpshmsyncS2(out, outsize);
}

int get_grp_flg(void* req, void** out, int*) {
    const char* name = req_as<RC_TALKDAT_NAME_IN>(req)->name;
    int v = 0;
    if (int r = shmrm_getgrpflag(name, &v)) return shm_fail("shmrm_getgrpflag", name, r);
    return put_int(out, v);
}

int set_grp_flg(void* req, void**, int*) {
    auto* r = req_as<RC_TALKDAT_SET_GRP_FLG_IN>(req);
    // Group flags have a sync marker of their own, separate from those for group servers and
    // resource servers, so one table may take updates while another still drops them.
    if (rc_grpint_shmsync2 == 0) {
        RCTR(1, "SET_GRP_FLG: shm not syncd");
        return 0;
    }
    int cur = 0;
    if (int e = shmrm_getgrpflag(r->name, &cur)) return shm_fail("shmrm_getgrpflag", r->name, e);
    // Skips the write and its trace line when the flag already has the requested value.
    if (cur == r->grpflag) return 0;
    RCTR(4, "shmrm_setgrpflag(%s,%d)", r->name, r->grpflag);
    if (int e = shmrm_setgrpflag(r->name, r->grpflag))
        return shm_fail("shmrm_setgrpflag", r->name, e);
    return 0;
}

int get_ver_ex(void*, void** out, int*) {
    auto* rep = static_cast<RC_TALKDAT_GET_VER_EX_OUT*>(*out);
    if (int r = read_text("/root/all/version", rep->version, sizeof rep->version)) return r;
    if (int r = read_text("/root/all/product", rep->product, sizeof rep->product)) return r;
    if (int r = read_text("/root/all/edition", rep->edition, sizeof rep->edition)) return r;
    // Taken from memory, not from the configuration like its neighbours, so there is no result to
    // check.
    rcapi::set_text(rep->ostype, lsbrel);
    return read_text("/root/all/path", rep->instpath, sizeof rep->instpath);
}

// The marker text of a resource's current server id.
int rsc_marker(const char* grp, const char* type, const char* name, char (&text)[256]) {
    int id = 0;
    if (int r = shmrm_getrscsv(grp, type, name, &id)) return shm_fail("shmrm_getrscsv", name, r);
    // Clearing the whole array gives the empty text for id -1 and keeps stack bytes out of the
    // reply, because get_rsc_srv copies all 256 bytes.
    std::memset(text, 0, sizeof text);
    if (id == -1) return 0;
    if (id == -2) {
        rcapi::set_text(text, "???");
        return 0;
    }
    if (int r = rc_gmint_chgsrvname(id, text)) {
        RCTR(1, "rc_gmint_chgsrvname(%d) failed(%#x).", id, static_cast<unsigned>(r));
        return RC_ERROR_SHM;
    }
    return 0;
}

int get_rsc_srv(void* req, void** out, int*) {
    auto* r = req_as<RC_TALKDAT_GET_RSC_SRV_IN>(req);
    // Left unset because rsc_marker fills it on each path that returns 0, and on an error it is
    // not read.
    char text[256];
    if (int e = rsc_marker(r->grpname, r->type, r->name, text)) return e;
    std::memcpy(*out, text, sizeof text);
    return 0;
}

int set_rsc_srv(void* req, void**, int*) {
    auto* r = req_as<RC_TALKDAT_SET_RSC_SRV_IN>(req);
    if (rc_grpint_shmsync3 == 0) {
        RCTR(1, "SET_RSC_SRV: shm not syncd");
        return 0;
    }
    char cur[256];
    if (int e = rsc_marker(r->grpname, r->type, r->name, cur)) return e;
    int id = -1;
    if (std::strcmp(r->srvname, "???") == 0) {
        id = -2;
    } else if (r->srvname[0] != '\0') {
        if (int e = rc_gmint_chgsrvid(r->srvname, &id)) {
            RCTR(1, "rc_gmint_chgsrvid(%s) failed(%#x).", r->srvname, static_cast<unsigned>(e));
            return RC_ERROR_SHM;
        }
    }
    // Compares texts, not ids, because rsc_marker delivers the current owner in the same text form
    // that the request uses.
    if (std::strcmp(cur, r->srvname) == 0) return 0;
    RCTR(4, "shmrm_setrscsv(%s,%s,%s,%d)", r->grpname, r->type, r->name, id);
    if (int e = shmrm_setrscsv(r->grpname, r->type, r->name, id))
        return shm_fail("shmrm_setrscsv", r->name, e);
    return 0;
}

int setevt_one(void* req, void**, int*) {
    // Points into serve's private copy, which is gone once the request is finished; its integers
    // are already in host order.
    int ret = rc_gmint_setevt_one(&req_as<RC_TALKDAT_SETEVT_ONE_IN>(req)->info);
    if (ret != 0) RCTR(1, "rc_gmint_setevt_one() failed(%#x).", static_cast<unsigned>(ret));
    return ret;
}

int get_srv_flg(void*, void** out, int*) {
    auto* rep = static_cast<RC_TALKDAT_GET_SRV_FLG_OUT*>(*out);
    int wait = 0;
    if (int r = shmnm_getwaitstat(&wait)) {
        RCTR(1, "shmnm_getwaitstat() failed(%#x).", static_cast<unsigned>(r));
        return RC_ERROR_SHM;
    }
    rep->bootwait = wait;
    return 0;
}

int get_nprscsvstat(void* req, void** out, int*) {
    auto* r = req_as<RC_TALKDAT_GET_NPRSCSVSTAT_IN>(req);
    int v = 0;
    if (shmnm_getnprscsvstat(nullptr, r->npname, r->svid, &v) != 0) return RC_ERROR_SHM;
    return put_int(out, v);
}

int get_shm3(void*, void** out, int* outsize) {
    return rc_gmint_grpshmsyncS3(out, outsize);
}

int set_fstop_flg(void* req, void**, int*) {
    auto* r = req_as<RC_TALKDAT_SET_FSTOP_FLG_IN>(req);
    RC_SRVMAP* map = rc_srv_map;
    // The id comes from the request and is used as an array index, so it is checked first: with
    // `num` 3, ids 0 to 2 pass. Without a map the request is refused as well.
    if (map == nullptr || r->svid < 0 || r->svid >= map->num) {
        RCTR(1, "svid(%d) failed.", r->svid);
        return RC_ERROR_PARAM;
    }
    // The announcement is of the life the node manager shows now, the one that ends.
    int stat = 0;
    int life = -1;
    // A failed lookup does not stop the announcement: the flag is still stored, with life -1, and
    // the reset undoes anything the call may have left in `life`.
    if (shmnm_getnodelife(map->stats[r->svid].srvname, &stat, &life) != 0) life = -1;
    map->stats[r->svid].fstoplife = life;
    map->stats[r->svid].fstopflag = r->fstopflag;
    return 0;
}

int get_cpufreq(void*, void** out, int*) {
    auto* rep = static_cast<RC_TALKDAT_GET_CPUFREQ_OUT*>(*out);
    int ret = rc_gmint_get_cpufreq(rep->cpufreqstat);
    if (ret != 0) RCTR(1, "rc_gmint_get_cpufreq() failed(%#x).", static_cast<unsigned>(ret));
    return ret;
}

int get_mon_ret(void* req, void** out, int*) {
    const char* name = req_as<RC_TALKDAT_NAME_IN>(req)->name;
    int v = 0;
    if (int r = shmrm_getmonret(nullptr, name, &v)) return shm_fail("shmrm_getmonret", name, r);
    return put_int(out, v);
}

int get_mon_stat_ex(void* req, void** out, int*) {
    auto* r = req_as<RC_TALKDAT_GET_MON_STAT_EX_IN>(req);
    int stat = 0;
    int simu = 0;
    if (int e = shmrm_getmonstat(nullptr, r->name, &stat))
        return shm_fail("shmrm_getmonstat", r->name, e);
    if (int e = shmrm_getmonsimuflag(r->type, r->name, &simu))
        return shm_fail("shmrm_getmonsimuflag", r->name, e);
    // Marks a monitor with the simulation flag inside the same integer: state 1 is reported as
    // 0x100001. The asker must take this bit off before comparing states.
    if (simu != 0) stat += 0x100000;
    RCTR(8, "mon(%s) status(%#x).", r->name, static_cast<unsigned>(stat));
    return put_int(out, stat);
}

int get_localtime(void*, void** out, int*) {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    tm t{};
    localtime_r(&tv.tv_sec, &t);
    // tm counts years from 1900 and months from 0, hence the additions. Microseconds are cut to
    // milliseconds, not rounded: 45678 gives ".045". The limit of 64 is the size of the reply
    // block, and a longer text would be cut but still terminated.
    std::snprintf(static_cast<char*>(*out), 64, "%04d/%02d/%02d %02d:%02d:%02d.%03d (%s)",
                  t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec,
                  static_cast<int>(tv.tv_usec / 1000), t.tm_zone != nullptr ? t.tm_zone : "");
    return 0;
}

int get_rsc_data(void*, void** out, int*) {
    auto* rep = static_cast<RC_TALKDAT_GET_RSC_DATA_OUT*>(*out);
    RDL_RSC_DATA_SRV data{};
    // Returning 0 without touching the reply works because serve allocated it zero-filled.
    if (rc_gmint_rscdata_get(&data) != 0) return 0;  // not in use: all zero
    rep->use = data.use;
    rep->cpu_resource_data_average = data.cpu_resource_data_average;
    rep->memory_resource_data_average = data.memory_resource_data_average;
    rep->cpu_predict_data_average = data.cpu_predict_data_average;
    rep->memory_predict_data_average = data.memory_predict_data_average;
    RCTR(32, "rscdata use(%d) cpu(%f) mem(%f)", data.use, data.cpu_resource_data_average,
         data.memory_resource_data_average);
    return 0;
}

int clear_timeinfo(void* req, void**, int*) {
    auto* r = req_as<RC_TALKDAT_CLEAR_TIMEINFO_IN>(req);
    static const char* const kinds[] = {"server", "group", "resource", "monitor"};
    std::vector<int> which;
    switch (r->opt) {
        case 0:
            // The numbers are positions in `kinds`: option 2 gives {1, 2}, which means the "group"
            // and "resource" directories.
            which = {0, 1, 2, 3};
            break;
        case 1:
            which = {0};
            break;
        case 2:
            which = {1, 2};
            break;
        case 3:
            which = {3};
            break;
        default:
            RCTR(1, "Invalid param(%d).", r->opt);
            return RC_ERROR_PARAM;
    }
    char inst[1024] = "";
    char regdir[1024] = "";
    if (read_text("/root/all/path", inst, sizeof inst) != 0) return RC_ERROR_XML;
    if (read_text("/root/reg/dir", regdir, sizeof regdir) != 0) return RC_ERROR_XML;
    // All paths are built and checked before the first directory is emptied, so a path that is too
    // long makes the request fail with nothing deleted.
    std::vector<std::string> dirs;
    for (int k : which) {
        // With "/a" as installation path and "b" as directory, the group data is looked for in
        // "/a/b/group".
        std::string d = std::string(inst) + "/" + regdir + "/" + kinds[k];
        // 1023 characters and a terminator still fit 1024 bytes; longer paths are refused, not
        // cut, since a shortened path could name another directory.
        if (d.size() >= 1024) {
            RCTR(1, "path too long(%s).", d.c_str());
            return RC_ERROR_PARAM;
        }
        dirs.push_back(d);
    }
    // Stops at the first failure; directories emptied before it stay empty, and repeating the
    // request goes through them again.
    for (const std::string& d : dirs)
        if (int e = rc_gmint_emptydir(d.c_str())) {
            RCTR(1, "rc_gmint_emptydir() failed(%d).", e);
            return e;
        }
    return 0;
}

int get_timeinfo_srv(void* req, void** out, int*) {
    auto* rep = static_cast<RC_TALKDAT_GET_TIMEINFO_SRV_OUT*>(*out);
    int ret = rc_gmint_getevttime_srv(req_as<RC_TALKDAT_GET_TIMEINFO_SRV_IN>(req)->type, rep);
    if (ret != 0) RCTR(1, "rc_gmint_getevttime_srv() failed(%#x).", static_cast<unsigned>(ret));
    return ret;
}

// The asker sized its buffer for `num` entries: any other count is refused.
int check_count(const char* func, int ret, int32_t want, void* const* out) {
    if (ret != 0) {
        RCTR(1, "%s() failed(%#x).", func, static_cast<unsigned>(ret));
        return ret;
    }
    int32_t num = 0;
    // Read without ntohl: the action runs before serve converts the reply, so the count is still
    // in host order.
    std::memcpy(&num, *out, 4);
    if (num != want) {
        RCTR(1, "%s num(%d) != %d.", func, num, want);
        return RC_ERROR_PARAM;
    }
    return 0;
}

int get_timeinfo_grp(void* req, void** out, int* outsize) {
    auto* r = req_as<RC_TALKDAT_GET_TIMEINFO_GRP_IN>(req);
    // The table reserves just the 4 bytes of the count, so the callee gets `out` and `outsize`
    // themselves. Both must describe the full reply afterwards, or the count check in the
    // conversion refuses it.
    int ret = rc_gmint_getevttime_grp(r->type, r->grpname, out, outsize);
    return check_count("rc_gmint_getevttime_grp", ret, r->num, out);
}

int get_timeinfo_mon(void* req, void** out, int* outsize) {
    auto* r = req_as<RC_TALKDAT_GET_TIMEINFO_MON_IN>(req);
    int ret = rc_gmint_getevttime_mon(r->type, r->monname, out, outsize);
    return check_count("rc_gmint_getevttime_mon", ret, r->num, out);
}

int deliver_timeinfo(void*, void**, int*) {
    // Only raises the semaphore; the reply is the result code alone.
    if (int r = sem_set_tinfochange()) {
        RCTR(1, "sem_set_tinfochange() failed(%#x).", static_cast<unsigned>(r));
        return RC_ERROR_SEM;
    }
    return 0;
}

int get_bw_flg(void*, void** out, int*) {
    // Reads this process's own variable, whereas get_srv_flg asks the node segment for its wait
    // state.
    static_cast<RC_TALKDAT_GET_BW_FLG_OUT*>(*out)->bootwait = rc_bootwait_end;
    return 0;
}

int get_shmosm(void* req, void** out, int* outsize) {
    int ret = rc_gmint_osmshmsyncS(req_as<RC_TALKDAT_GET_SHMOSM_IN>(req)->ocwgrpid, out, outsize);
    if (ret != 0) RCTR(1, "rc_gmint_osmshmsyncS() failed(%#x).", static_cast<unsigned>(ret));
    return ret;
}

int set_ocwminfo(void* req, void**, int*) {
    const MOX_OCW_MINFO& m = req_as<RC_TALKDAT_SET_OCWMINFO_IN>(req)->ocwminfo;
    // Receives the server's name, which is not used further; the lookup serves to show that `svid`
    // belongs to a known server.
    char srv[256] = "";
    // The segment would write the group slot and member id before refusing bad sizes.
    if (!rcapi::text_ok(m.grpname) || m.pubsize < 0 || m.pubsize > 256 || m.prisize < 0 ||
        m.prisize > 96 || rc_gmint_chgsrvname(m.svid, srv) != 0) {
        RCTR(1, "ocwminfo failed(svid:%d,pub:%d,pri:%d).", m.svid, m.pubsize, m.prisize);
        return RC_ERROR_PARAM;
    }
    int ret = rc_gmint_set_ocwminfo(&m);
    if (ret != 0) RCTR(1, "rc_gmint_set_ocwminfo() failed(%#x).", static_cast<unsigned>(ret));
    return ret;
}

int chk_rscstat(void*, void** out, int*) {
    auto* rep = static_cast<RC_TALKDAT_CHK_RSCSTAT_OUT*>(*out);
    // The results go into locals first, so a failed check leaves the reply as it was. The two
    // reserve words stay 0 from the allocation.
    int pending = 0;
    int failure = 0;
    int ret = rc_gmint_checkrsc_stat(&pending, &failure);
    if (ret != 0) {
        RCTR(1, "rc_gmint_checkrsc_stat() failed(%#x).", static_cast<unsigned>(ret));
        return ret;
    }
    rep->bpending = pending;
    rep->bfailure = failure;
    RCTR(32, "pending(%d) failure(%d)", pending, failure);
    return 0;
}

// Serving actions by subcode, with the offsets and widths of the request's text fields.
struct TalkServe {
    Action action;  // null: not served by this daemon yet
    // Offsets count from the start of the request, code included, so a text directly behind the
    // code is {4, width}.
    std::vector<std::pair<int, int>> texts;
};

const TalkServe& serve_row(int code) {
    using P = std::pair<int, int>;
    static const std::vector<P> name = {{4, 32}};
    // Rows are matched to subcodes by position alone, in the order of the RC_TALK_ values. Rows
    // missing at the end would be zero-initialized and refused by serve as not served, but one
    // left out in the middle would shift all that follow.
    static const TalkServe table[RC_TALK_NUM] = {
        {get_ver, {}},
        {get_shm, {}},
        {get_grp_stat, name},
        {get_rsc_stat, name},
        {get_mon_stat, name},
        {get_rsc_focnt, name},
        {get_mon_focnt, name},
        {get_rsc_free, name},
        {get_grp_srv, name},
        {set_grp_srv, {{4, 32}, {36, 256}}},
        {srv_stop, {}},
        {grp_start, name},
        {grp_stop, name},
        {grp_move, name},
        {to_extend, {}},
        {get_grp_end, {}},
        {get_shm2, {}},
        {get_grp_flg, name},
        {set_grp_flg, name},
        {get_ver_ex, {}},
        {get_rsc_srv, {{4, 32}, {36, 32}, {68, 32}}},
        {set_rsc_srv, {{4, 32}, {36, 32}, {68, 32}, {100, 256}}},
        {rsc_start, name},
        {rsc_stop, name},
        {setevt_one, {{20, 256}, {276, 256}, {532, 256}}},
        {get_srv_flg, {}},
        {get_nprscsvstat, {{4, 256}}},
        {get_shm3, {}},
        {set_fstop_flg, {}},
        {get_cpufreq, {}},
        {get_mon_ret, name},
        {get_mon_stat_ex, {{4, 32}, {36, 32}}},
        {get_localtime, {}},
        {get_rsc_data, {}},
        {get_timeinfo_srv, {}},
        {get_timeinfo_grp, {{12, 32}}},
        {get_timeinfo_mon, {{12, 32}}},
        {clear_timeinfo, {}},
        {deliver_timeinfo, {}},
        {get_bw_flg, {}},
        {get_shmosm, {}},
        {set_ocwminfo, {}},
        {chk_rscstat, {}},
    };
    // No range check here: rc_api_rctalk_callback has already limited `code` to the table.
    return table[code];
}

int serve(int code, const char* in, int insize, void** out, int* outsize) {
    const rc_talkctl_callback& row = rc_api_talkctl_callbacks[code];
    // Comes before any copying, because the copy below reads the full table size from `in`: a
    // GET_TIMEINFO_GRP request of 40 bytes is refused, since its row asks for 44.
    if (insize < row.idatasize) {
        RCTR(1, "idatasize(%d) failed(c:%d).", insize, code);
        return RC_ERROR_OTHER;
    }
    const TalkServe& s = serve_row(code);
    if (s.action == nullptr) {
        RCTR(1, "code(%d) is not served.", code);
        return RC_ERROR_OTHER;
    }
    *outsize = row.odatasize;
    if (row.odatasize > 0) {
        // Only a subcode with a reply needs `out`; orders such as GRP_START may be sent with a
        // null one.
        if (out == nullptr) {
            RCTR(1, "odata failed.");
            *outsize = 0;
            return RC_ERROR_OTHER;
        }
        *out = std::calloc(1, static_cast<size_t>(row.odatasize));
        if (*out == nullptr) {
            RCTR(1, "malloc(%d) failed(%d).", row.odatasize, errno);
            *outsize = 0;
            return RC_ERROR_ALLOC;
        }
    }
    // A private copy of the record's size: the request may be longer, never shorter.
    std::vector<char> req(static_cast<size_t>(row.idatasize) + 1, '\0');
    // Conversion and actions work on this copy, so the caller's buffer stays as it was, and extra
    // bytes of a longer request are left behind.
    std::memcpy(req.data(), in, static_cast<size_t>(row.idatasize));
    // Each text must end inside its own field, otherwise a string function would run on into the
    // next one. For {4, 32} the terminator has to be at one of the offsets 4 to 35.
    for (const auto& [off, width] : s.texts)
        if (std::memchr(req.data() + off, '\0', static_cast<size_t>(width)) == nullptr) {
            RCTR(1, "text at %d failed(c:%d).", off, code);
            return rcapi::fail_reply(RC_ERROR_PARAM, out, outsize);
        }
    // The result can be ignored: the only error is an unknown code, and that was excluded before
    // serve was called.
    rc_api_convert_rctalk_idata(code, req.data(), 0);
    int32_t host = code;
    // The conversion does not touch the code word, so it is put into host order separately.
    std::memcpy(req.data(), &host, 4);
    void* dummy = nullptr;
    // Actions get a valid pointer even when the caller passed none, so they need no null test for
    // `out` itself.
    int ret = s.action(req.data(), out != nullptr ? out : &dummy, outsize);
    if (ret != 0) return rcapi::fail_reply(ret, out, outsize);
    if (out != nullptr && *out != nullptr && *outsize > 0) {
        // Actions fill the reply in host order, so this is the one place where it turns to network
        // order. It also refuses a reply whose count does not fit its size.
        if (int r = rc_api_convert_rctalk_odata(code, *out, *outsize, 1); r != 0)
            return rcapi::fail_reply(r, out, outsize);
    }
    return 0;
}

}  // namespace

int rc_api_rctalk_callback(void* in, int insize, void** out, int* outsize) {
    // Cleared before the first check, so that an early error leaves the caller with a null reply
    // and size 0 instead of old values.
    if (out != nullptr) *out = nullptr;
    int dummy = 0;
    // Lets the rest of the path write the size without testing for null each time.
    if (outsize == nullptr) outsize = &dummy;
    *outsize = 0;
    if (in == nullptr || insize < 4) {
        RCTR(1, "idatasize(%d) failed.", insize);
        return RC_ERROR_OTHER;
    }
    uint32_t raw = 0;
    // Copied byte by byte because `in` need not be aligned for an integer; the check above makes
    // sure that 4 bytes are there.
    std::memcpy(&raw, in, 4);
    int code = static_cast<int>(ntohl(raw));
    RCTR(16, ">>[i] code: %d, [i] idatasize: %d", code, insize);
    int ret = 0;
    if (static_cast<unsigned>(code) >= RC_TALK_NUM) {
        RCTR(1, "code failed(c:%d).", code);
        ret = RC_ERROR_OTHER;
    } else {
        ret = serve(code, static_cast<const char*>(in), insize, out, outsize);
    }
    RCTR(16, "<<[o] retcode: %#x (icode: %d), [o] odatasize: %d", static_cast<unsigned>(ret), code,
         *outsize);
    return ret;
}
