// The talk channel between control daemons: one gate per request (known subcode, at least
// the table's size), the conversion of each record's integers in one table, and the
// handlers of the group state, its broadcasts and its synchronisation.
#include <arpa/inet.h>
#include <sys/time.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "api.h"
#include "gmint.h"
#include "grpmgr.h"
#include "moxipc.h"
#include "rc.h"
#include "shmnm.h"
#include "shmrm.h"

namespace {

template <size_t N>
std::string field(const char (&f)[N]) {
    return std::string(f, strnlen(f, N));
}

void swap32(void* base, size_t off, bool hton) {
    uint32_t v = 0;
    std::memcpy(&v, static_cast<uint8_t*>(base) + off, 4);
    v = hton ? htonl(v) : ntohl(v);
    std::memcpy(static_cast<uint8_t*>(base) + off, &v, 4);
}

void swap_evt(void* base, size_t off, bool hton) {
    for (size_t f : {offsetof(MOX_EVT_INFO, ver), offsetof(MOX_EVT_INFO, size),
                     offsetof(MOX_EVT_INFO, event), offsetof(MOX_EVT_INFO, seqno),
                     offsetof(MOX_EVT_INFO, reserved), offsetof(MOX_EVT_INFO, reserve1)})
        swap32(base, off + f, hton);
}

void swap_minfo(void* base, size_t off, bool hton) {
    for (size_t f : {offsetof(MOX_OCW_MINFO, svid), offsetof(MOX_OCW_MINFO, mid),
                     offsetof(MOX_OCW_MINFO, pubsize), offsetof(MOX_OCW_MINFO, prisize)})
        swap32(base, off + f, hton);
}

struct TalkEntry {
    int min_in;  // 0: subcode not served
    int out;     // reply size allocated before the action
    int (*action)(void* in, void** out, int* outsize);
};

int get_shm(void*, void** out, int* outsize) {
    return rc_gmint_grpshmsyncS(out, outsize);
}

int get_shm2(void*, void** out, int* outsize) {
    return rc_gmint_grpshmsyncS2(out, outsize);
}

int get_shm3(void*, void** out, int* outsize) {
    return rc_gmint_grpshmsyncS3(out, outsize);
}

int get_grp_stat(void* in, void** out, int*) {
    auto* req = static_cast<RC_TALKDAT_GET_GRP_STAT_IN*>(in);
    int stat = 0;
    if (shmrm_getgrpstat(field(req->name).c_str(), &stat) != 0) return RC_ERROR_SHM;
    std::memcpy(static_cast<uint8_t*>(*out) + 4, &stat, 4);
    return 0;
}

int get_rsc_stat(void* in, void** out, int*) {
    auto* req = static_cast<RC_TALKDAT_GET_GRP_STAT_IN*>(in);
    int stat = 0;
    if (shmrm_getrscstat(nullptr, nullptr, field(req->name).c_str(), &stat) != 0)
        return RC_ERROR_SHM;
    std::memcpy(static_cast<uint8_t*>(*out) + 4, &stat, 4);
    return 0;
}

int get_grp_srv(void* in, void** out, int*) {
    auto* req = static_cast<RC_TALKDAT_GET_GRP_STAT_IN*>(in);
    char cur[256] = "";
    if (shmrm_getgrpsv(field(req->name).c_str(), cur) != 0) return RC_ERROR_SHM;
    std::memcpy(static_cast<uint8_t*>(*out) + 4, cur, sizeof cur);
    return 0;
}

int set_grp_srv(void* in, void**, int*) {
    auto* req = static_cast<RC_TALKDAT_SET_GRP_SRV_IN*>(in);
    if (rc_grpint_shmsync == 0) {
        RCTR(8, "SET_GRP_SRV: shm not syncd");
        return 0;
    }
    std::string grp = field(req->name);
    std::string srv = field(req->srvname);
    char cur[256] = "";
    if (shmrm_getgrpsv(grp.c_str(), cur) == 0 && srv == cur) return 0;
    return shmrm_setgrpsv(grp.c_str(), srv.c_str()) == 0 ? 0 : RC_ERROR_SHM;
}

int grp_start(void* in, void**, int*) {
    auto* req = static_cast<RC_TALKDAT_GRP_START_IN*>(in);
    return rc_grpmgr_grp_start(field(req->name).c_str(), 16, static_cast<int>(req->env));
}

int grp_stop(void* in, void**, int*) {
    auto* req = static_cast<RC_TALKDAT_GRP_START_IN*>(in);
    return rc_grpmgr_grp_stop(field(req->name).c_str(), 0, static_cast<int>(req->env));
}

int to_extend(void* in, void**, int*) {
    auto* req = static_cast<RC_TALKDAT_TO_EXTEND_IN*>(in);
    if (rc_grpint_shmsync == 0) {
        RCTR(8, "TO_EXTEND: shm not syncd");
        return 0;
    }
    return rc_gmint_setratio(req->ratio, req->time);
}

int set_grp_flg(void* in, void**, int*) {
    auto* req = static_cast<RC_TALKDAT_SET_GRP_FLG_IN*>(in);
    if (rc_grpint_shmsync2 == 0) {
        RCTR(8, "SET_GRP_FLG: shm not syncd");
        return 0;
    }
    std::string grp = field(req->name);
    int cur = 0;
    if (shmrm_getgrpflag(grp.c_str(), &cur) == 0 && cur == req->grpflag) return 0;
    return shmrm_setgrpflag(grp.c_str(), req->grpflag) == 0 ? 0 : RC_ERROR_SHM;
}

int set_rsc_srv(void* in, void**, int*) {
    auto* req = static_cast<RC_TALKDAT_SET_RSC_SRV_IN*>(in);
    if (rc_grpint_shmsync3 == 0) {
        RCTR(8, "SET_RSC_SRV: shm not syncd");
        return 0;
    }
    std::string grp = field(req->grpname);
    std::string type = field(req->type);
    std::string name = field(req->name);
    std::string srv = field(req->srvname);
    int id = -1;
    if (srv == "???")
        id = -2;
    else if (!srv.empty() && rc_gmint_chgsrvid(srv.c_str(), &id) != 0)
        return RC_ERROR_SHM;
    int cur = 0;
    if (shmrm_getrscsv(grp.c_str(), type.c_str(), name.c_str(), &cur) == 0 && cur == id) return 0;
    return shmrm_setrscsv(grp.c_str(), type.c_str(), name.c_str(), id) == 0 ? 0 : RC_ERROR_SHM;
}

int setevt_one(void* in, void**, int*) {
    auto* req = static_cast<RC_TALKDAT_SETEVT_ONE_IN*>(in);
    return rc_gmint_setevt_one(&req->info);
}

int get_srv_flg(void*, void** out, int*) {
    auto* rep = static_cast<RC_TALKDAT_GET_SRV_FLG_OUT*>(*out);
    int wait = 0;
    if (shmnm_getwaitstat(&wait) != 0) return RC_ERROR_SHM;
    rep->cmn.code = RC_TALK_GET_SRV_FLG;
    rep->bootwait = wait;
    return 0;
}

int set_fstop_flg(void* in, void**, int*) {
    auto* req = static_cast<RC_TALKDAT_SET_FSTOP_FLG_IN*>(in);
    RC_SRVMAP* map = rc_srv_map;
    if (map == nullptr || req->svid < 0 || req->svid >= map->num) return RC_ERROR_PARAM;
    map->stats[req->svid].fstopflag = req->fstopflag;
    return 0;
}

int get_localtime(void*, void** out, int*) {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    tm t{};
    localtime_r(&tv.tv_sec, &t);
    std::snprintf(static_cast<char*>(*out) + 4, 60, "%04d/%02d/%02d %02d:%02d:%02d.%03d (%s)",
                  t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec,
                  static_cast<int>(tv.tv_usec / 1000), t.tm_zone != nullptr ? t.tm_zone : "");
    return 0;
}

int get_bw_flg(void*, void** out, int*) {
    auto* rep = static_cast<RC_TALKDAT_GET_BW_FLG_OUT*>(*out);
    rep->cmn.code = RC_TALK_GET_BW_FLG;
    rep->bootwait = rc_bootwait_end;
    return 0;
}

int get_shmosm(void* in, void** out, int* outsize) {
    auto* req = static_cast<RC_TALKDAT_GET_SHMOSM_IN*>(in);
    return rc_gmint_osmshmsyncS(req->ocwgrpid, out, outsize);
}

int set_ocwminfo(void* in, void**, int*) {
    MOX_OCW_MINFO info;
    std::memcpy(&info, static_cast<uint8_t*>(in) + 4, sizeof info);
    return rc_gmint_set_ocwminfo(&info);
}

const TalkEntry* talk_entry(int code) {
    static const TalkEntry table[RC_TALK_NUM] = {
        /* 0 */ {},
        /* 1 */ {4, 16, get_shm},
        /* 2 */ {36, 8, get_grp_stat},
        /* 3 */ {36, 8, get_rsc_stat},
        {},
        {},
        {},
        {},
        /* 8 */ {36, 260, get_grp_srv},
        /* 9 */ {292, 0, set_grp_srv},
        {},
        /* 11 */ {40, 0, grp_start},
        /* 12 */ {40, 0, grp_stop},
        {},
        /* 14 */ {12, 0, to_extend},
        {},
        /* 16 */ {4, 4, get_shm2},
        {},
        /* 18 */ {40, 0, set_grp_flg},
        {},
        {},
        /* 21 */ {356, 0, set_rsc_srv},
        {},
        {},
        /* 24 */ {796, 0, setevt_one},
        /* 25 */ {4, 16, get_srv_flg},
        {},
        /* 27 */ {4, 4, get_shm3},
        /* 28 */ {12, 0, set_fstop_flg},
        {},
        {},
        {},
        /* 32 */ {4, 68, get_localtime},
        {},
        {},
        {},
        {},
        {},
        {},
        /* 39 */ {4, 8, get_bw_flg},
        /* 40 */ {8, 4, get_shmosm},
        /* 41 */ {436, 0, set_ocwminfo},
        {},
    };
    if (code < 0 || code >= RC_TALK_NUM) return nullptr;
    return table[code].min_in != 0 ? &table[code] : nullptr;
}

}  // namespace

int rc_api_convert_rctalk_idata(int code, void* data, int hton) {
    bool h = hton != 0;
    switch (code) {
        case RC_TALK_GRP_START:
        case RC_TALK_GRP_STOP:
        case RC_TALK_GRP_MOVE:
        case RC_TALK_RSC_STOP:
            swap32(data, offsetof(RC_TALKDAT_GRP_START_IN, env), h);
            break;
        case RC_TALK_TO_EXTEND:
        case RC_TALK_SET_FSTOP_FLG:
            swap32(data, 4, h);
            swap32(data, 8, h);
            break;
        case RC_TALK_SET_GRP_FLG:
            swap32(data, offsetof(RC_TALKDAT_SET_GRP_FLG_IN, grpflag), h);
            break;
        case RC_TALK_SETEVT_ONE:
            swap_evt(data, 4, h);
            break;
        case RC_TALK_GET_SHMOSM:
            swap32(data, 4, h);
            break;
        case RC_TALK_SET_OCWMINFO:
            swap_minfo(data, 4, h);
            break;
        default:
            break;
    }
    return 0;
}

int rc_api_convert_rctalk_odata(int code, void* data, int size, int hton) {
    bool h = hton != 0;
    auto count = [&](size_t off) {
        // The count is read in host order: after the swap when arriving, before it when leaving.
        uint32_t v = 0;
        std::memcpy(&v, static_cast<uint8_t*>(data) + off, 4);
        return h ? v : ntohl(v);
    };
    auto entries = [&](size_t head, size_t entry, uint32_t num) {
        size_t fit = size > static_cast<int>(head) ? (static_cast<size_t>(size) - head) / entry : 0;
        return num < fit ? num : static_cast<uint32_t>(fit);
    };
    switch (code) {
        case RC_TALK_GET_SHM:
            if (size >= 16) {
                for (size_t off : {0u, 4u, 8u, 12u}) swap32(data, off, h);
            }
            break;
        case RC_TALK_GET_SHM2:
            if (size >= 4) {
                uint32_t num = entries(4, sizeof(RC_TALKDAT_GRPFLG), count(0));
                swap32(data, 0, h);
                for (uint32_t i = 0; i < num; ++i)
                    swap32(data,
                           4 + i * sizeof(RC_TALKDAT_GRPFLG) + offsetof(RC_TALKDAT_GRPFLG, grpflag),
                           h);
            }
            break;
        case RC_TALK_GET_SHM3:
            if (size >= 4) swap32(data, 0, h);
            break;
        case RC_TALK_GET_SHMOSM:
            if (size >= 4) {
                uint32_t num = entries(4, sizeof(MOX_OCW_MINFO), count(0));
                swap32(data, 0, h);
                for (uint32_t i = 0; i < num; ++i)
                    swap_minfo(data, 4 + i * sizeof(MOX_OCW_MINFO), h);
            }
            break;
        case RC_TALK_GET_GRP_STAT:
        case RC_TALK_GET_RSC_STAT:
        case RC_TALK_GET_BW_FLG:
        case RC_TALK_GET_SRV_FLG:
            for (int off = 0; off + 4 <= size; off += 4) swap32(data, static_cast<size_t>(off), h);
            break;
        case RC_TALK_GET_GRP_SRV:
        case RC_TALK_GET_LOCALTIME:
            if (size >= 4) swap32(data, 0, h);
            break;
        default:
            break;
    }
    return 0;
}

int rc_api_rctalk_callback(void* in, int insize, void** out, int* outsize) {
    if (out != nullptr) *out = nullptr;
    if (outsize != nullptr) *outsize = 0;
    if (in == nullptr || insize < 4) return RC_ERROR_OTHER;
    uint32_t raw = 0;
    std::memcpy(&raw, in, 4);
    int code = static_cast<int>(ntohl(raw));
    const TalkEntry* e = talk_entry(code);
    if (e == nullptr || insize < e->min_in) {
        RCTR(1, "invalid talk request (code:%d,size:%d).", code, insize);
        return RC_ERROR_OTHER;
    }
    // Work on a private copy of exactly the table's size: the caller's buffer may be shorter
    // than the record the handler reads.
    std::string req(static_cast<size_t>(e->min_in) + 1, '\0');
    std::memcpy(req.data(), in, static_cast<size_t>(e->min_in));
    uint32_t host = static_cast<uint32_t>(code);
    std::memcpy(req.data(), &host, 4);
    rc_api_convert_rctalk_idata(code, req.data(), 0);
    void* reply = nullptr;
    int rsize = e->out;
    if (rsize > 0) {
        reply = std::calloc(1, static_cast<size_t>(rsize));
        if (reply == nullptr) return RC_ERROR_ALLOC;
    }
    int ret = e->action(req.data(), &reply, &rsize);
    if (ret != 0) {
        std::free(reply);
        return ret;
    }
    if (reply != nullptr && rsize > 0) rc_api_convert_rctalk_odata(code, reply, rsize, 1);
    if (out != nullptr) {
        *out = reply;
        if (outsize != nullptr) *outsize = reply != nullptr ? rsize : 0;
    } else {
        std::free(reply);
    }
    return 0;
}
