// Queries about the servers of a mirror: its current servers, the two-server view the
// administration library works with, connect addresses, the group and position of a server
// and the server states of a hybrid disk. Operations that need both segments read
// SHMID_AGENT (or SHMID_CONFIG) and release it before they take the other.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "mdfunc_shm_int.h"

namespace mdfunc {
namespace {

// The group-0 and group-1 servers named in `names`, copied whole into info.
int two_servers(const char* func, PG_SHM_HD_NMP_INFO* r, const PG_SERVERS_NAMES& names,
                PG_SHM_NMP_INFO* info, bool local_only) {
    // With local_only just group 0 is looked up, and info->pg_server_config[1] keeps what the
    // caller had in it.
    for (int g = 0; g < (local_only ? 1 : 2); ++g) {
        const ServerAt at = find_server(r, names.svname[g], g);
        if (at.server == nullptr) {
            trace(kLevelError, kSrcShm, __LINE__, func,
                  "can not find the server name in share memory(%s) error<0x%x>", names.svname[g],
                  MDFUNC_ERR_INCONSISTENT);
            // The name is known to the caller's source but not to the configuration of that group,
            // so the two do not agree. If this happens for group 1, the group-0 server has already
            // been copied.
            return MDFUNC_ERR_INCONSISTENT;
        }
        info->pg_server_config[g] = *at.server;
    }
    return MDFUNC_OK;
}

// Takes the current server names from SHMID_AGENT first, then looks them up in SHMID_CONFIG. The
// name query has its own attachment, which has ended before the configuration is attached. The
// local view runs the same name query, so it too fails when either group lacks a current server.
BOOL nmp_info(const char* func, int nmpindex, PG_SHM_NMP_INFO* nmpinfo, int* errorcode,
              bool local) {
    set_code(errorcode, MDFUNC_OK);
    if (nmpinfo == nullptr) {
        trace(kLevelError, kSrcShm, __LINE__, func, "parameter nmpinfo is NULL.");
        set_code(errorcode, MDFUNC_ERR_PARAM);
        return FALSE;
    }
    trace(kLevelTrace, kSrcShm, __LINE__, func, "Enter: nmpindex<%d>", nmpindex);
    PG_SERVERS_NAMES names{};
    int code = MDFUNC_OK;
    if (!TarvosGetShmServerName(nmpindex, &names, &code)) {
        trace(kLevelError, kSrcShm, __LINE__, func, "TarvosGetShmServerName(%d).error<0x%x>",
              nmpindex, code);
        // The code is passed on unchanged. When a group has no current server it is still
        // MDFUNC_OK, so callers must go by the FALSE and not by the code.
        set_code(errorcode, code);
        return FALSE;
    }
    // The local view replaces the current server of group 0 with this host. If node2 is current
    // and the call runs on node1, the lookup below is for node1.
    if (local && !TarvosGetHostName(names.svname[0], &code)) {
        trace(kLevelError, kSrcShm, __LINE__, func, "TarvosGetHostName. errno<0x%0x>", code);
        set_code(errorcode, code);
        return FALSE;
    }
    return with_shm(func, SHMID_CONFIG, false, errorcode, [&](AttachedShm& shm) {
        trace(kLevelDetail, kSrcShm, __LINE__, func, "nmpconfig number<%d>", shm.nmp_count());
        PG_SHM_HD_NMP_INFO* r = shm.config_record(nmpindex);
        if (r == nullptr) return bad_index(func, nmpindex, shm);
        trace(kLevelDetail, kSrcShm, __LINE__, func, "nmprealindex<%d>", nmpindex);
        // These fields are filled before the servers are looked up, so a failed lookup leaves
        // nmpinfo partly written.
        copy_text(nmpinfo->mdalias, r->mdalias);
        copy_text(nmpinfo->mdname, r->mdname);
        copy_text(nmpinfo->fstype, r->fstype);
        copy_text(nmpinfo->option, r->option);
        nmpinfo->local_defined = r->local_defined;
        nmpinfo->pg_nmp_dirver = r->pg_nmp_dirver;
        const int code2 = two_servers(func, r, names, nmpinfo, local);
        if (code2 != MDFUNC_OK) return code2;
        trace(kLevelTrace, kSrcShm, __LINE__, func,
              "mdalias<%s>, mdname<%s>,fstype<%s>, option<%s>,bitmap_size<%d>", nmpinfo->mdalias,
              nmpinfo->mdname, nmpinfo->fstype, nmpinfo->option, nmpinfo->pg_nmp_dirver.bimap_size);
        return MDFUNC_OK;
    });
}

// Group and position of a server of mirror nmpIndex.
bool locate_server(const char* func, int nmpIndex, const char* srvName, PG_SHM_NMP_INDEX& at,
                   int* errorcode) {
    // Flag 1 makes TarvosGetShmNmpAllIndex use nmp_index directly; the empty alias in the key is
    // not looked at. A null srvName is rejected there as well, which is why the callers of this
    // helper do not test it.
    PG_SHM_ALIAS_INDEX key{};
    key.flag = 1;
    key.nmp_index = nmpIndex;
    int code = MDFUNC_OK;
    if (TarvosGetShmNmpAllIndex(&key, srvName, &at, &code)) return true;
    trace(kLevelError, kSrcShm, __LINE__, func, "TarvosGetShmNmpAllIndex(%d,%s). error<0x%0x>",
          nmpIndex, srvName ? srvName : "", code);
    set_code(errorcode, code);
    return false;
}

// The state word of the server at (group, position) of a status record, or null.
int32_t* server_state(PG_SHM_NMP_STATUS* r, int group, int position) {
    // The position comes from SHMID_CONFIG, which was released before SHMID_AGENT was attached. It
    // is therefore checked against the server count of the status record itself before it is used
    // as an index. The pointer leads into the segment and is valid just inside the with_shm
    // callback.
    PG_SHM_SVG_STATUS* st = status_group(r, group);
    if (position < 0 || position >= st->srv_count) return nullptr;
    return &st->pg_srv_status[position];
}

// Raw bytes of a status record from the first server state of group 0 on.
constexpr size_t kStatesAt = kNmpStatusHead + kSvgStatusHead;

// Shared by the raw read and the raw write of server states. store sets both the way SHMID_AGENT
// is attached and the direction of the copy.
BOOL state_bytes(const char* func, int index, char* buffer, int length, bool store,
                 int* errorcode) {
    set_code(errorcode, MDFUNC_OK);
    if (buffer == nullptr) return null_param(func, "buffer", errorcode);
    return with_shm(func, SHMID_AGENT, store, errorcode, [&](AttachedShm& shm) {
        PG_SHM_NMP_STATUS* r = shm.status_record(index);
        if (r == nullptr) return bad_index(func, index, shm);
        const int s0 = status_group(r, 0)->srv_count;
        const int s1 = status_group(r, 1)->srv_count;
        // Size of this record as it is really filled: the record head, two group heads and one
        // 32-bit word per server. With 2 servers in group 0 and 1 in group 1, the states add 12
        // bytes, and length may be at most kSvgStatusHead + 12.
        const size_t record =
            kNmpStatusHead + 2 * kSvgStatusHead + sizeof(int32_t) * static_cast<size_t>(s0 + s1);
        // The sign is tested first because the cast would turn a negative length into a huge one.
        // A length of 0 passes and copies nothing.
        if (length < 0 || static_cast<size_t>(length) > record - kStatesAt) {
            trace(kLevelError, kSrcShm, __LINE__, func, "length<%d> error. max<%zu>", length,
                  record - kStatesAt);
            return MDFUNC_ERR_PARAM;
        }
        // The range is not a plain array of states: after the words of group 0 come the head of
        // group 1 and then its words. A caller who passes more than 4 bytes per group-0 server
        // reads or writes that head too, so a buffer for storing should start from one that was
        // read.
        char* at = reinterpret_cast<char*>(r) + kStatesAt;
        if (store) {
            std::memcpy(at, buffer, static_cast<size_t>(length));
        } else {
            std::memcpy(buffer, at, static_cast<size_t>(length));
        }
        return MDFUNC_OK;
    });
}

}  // namespace
}  // namespace mdfunc

using namespace mdfunc;

extern "C" {

// Succeeds only if both groups have a current server. The names are copied out, because the
// segment is not available after the callback.
BOOL TarvosGetShmServerName(int nmpIndex, PG_SERVERS_NAMES* servername, int* errorcode) {
    set_code(errorcode, MDFUNC_OK);
    if (servername == nullptr) return null_param(__func__, "servername", errorcode);
    trace(kLevelTrace, kSrcShm, __LINE__, __func__, "Enter: nmpIndex<%d>", nmpIndex);
    // Carries the outcome out of the callback, whose return value can only say that the attachment
    // and the index were fine.
    bool both = false;
    const BOOL attached = with_shm(__func__, SHMID_AGENT, false, errorcode, [&](AttachedShm& shm) {
        PG_SHM_NMP_STATUS* r = shm.status_record(nmpIndex);
        if (r == nullptr) return bad_index(__func__, nmpIndex, shm);
        for (int g = 0; g < 2; ++g) {
            const PG_SHM_SVG_STATUS* st = status_group(r, g);
            if (st->cur_srv_name[0] == '\0') {
                MDF_TRACE(kSrcShm, kLevelError,
                          "NMP(%d)'s current server of group(%d) in agent shm is NULL.error",
                          nmpIndex, g);
                // Ends the search without an error code and with both still false. If group 1 is
                // the empty one, svname[0] has already been written although the call fails.
                return MDFUNC_OK;
            }
            copy_text(servername->svname[g], st->cur_srv_name);
        }
        both = true;
        MDF_TRACE(kSrcShm, kLevelDetail, "localname<%s> remotename<%s>", servername->svname[0],
                  servername->svname[1]);
        return MDFUNC_OK;
    });
    // A group without a current server fails the call but sets no code of its own.
    return attached && both ? TRUE : FALSE;
}

// Resolves the alias to an index and then asks by index. Both steps write their code straight to
// the caller's errorcode.
BOOL TarvosGetShmSrvNameFromAlias(const char* mdAlias, PG_SERVERS_NAMES* servername,
                                  int* errorcode) {
    set_code(errorcode, MDFUNC_OK);
    if (mdAlias == nullptr) return null_param(__func__, "mirroralias", errorcode);
    if (servername == nullptr) return null_param(__func__, "servername", errorcode);
    int index = 0;
    if (!TarvosGetNmpindexFromNmpalias(mdAlias, &index, errorcode)) return FALSE;
    return TarvosGetShmServerName(index, servername, errorcode);
}

// Fills in the current server of each group; index 0 and 1 of pg_server_config are the group
// numbers.
BOOL TarvosGetShmNmpInfo(int nmpindex, PG_SHM_NMP_INFO* nmpinfo, int* errorcode) {
    return nmp_info(__func__, nmpindex, nmpinfo, errorcode, false);
}

// Fills in this host as the group-0 server, whether or not it is the current one, and leaves
// pg_server_config[1] untouched.
BOOL TarvosGetShmNmpLocalInfo(int nmpindex, PG_SHM_NMP_INFO* nmpinfo, int* errorcode) {
    return nmp_info(__func__, nmpindex, nmpinfo, errorcode, true);
}

// A null nmpinfo is not tested here; TarvosGetShmNmpInfo rejects it with MDFUNC_ERR_PARAM, though
// only after the alias has been resolved.
BOOL TarvosGetShmNmpInfoFromAlias(const char* mdalias, PG_SHM_NMP_INFO* nmpinfo, int* errorcode) {
    set_code(errorcode, MDFUNC_OK);
    if (mdalias == nullptr) {
        MDF_TRACE(kSrcShm, kLevelError, "parameter mirroralias<0x%x> is invalid", 0);
        set_code(errorcode, MDFUNC_ERR_PARAM);
        return FALSE;
    }
    int index = 0, code = MDFUNC_OK;
    if (!TarvosGetNmpindexFromNmpalias(mdalias, &index, &code)) {
        MDF_TRACE(kSrcShm, kLevelError, "TarvosGetNmpindexFromNmpalias(%s) failed <0x%x>", mdalias,
                  code);
        set_code(errorcode, code);
        return FALSE;
    }
    if (!TarvosGetShmNmpInfo(index, nmpinfo, &code)) {
        MDF_TRACE(kSrcShm, kLevelError, "TarvosGetShmNmpInfo(%d) failed <0x%x>", index, code);
        set_code(errorcode, code);
        return FALSE;
    }
    return TRUE;
}

// Reads the whole two-server view to get one field, so it also fails when a group has no current
// server or a server is not configured. No length is passed, so the caller's buffer must have room
// for the fstype text of PG_SHM_NMP_INFO.
BOOL TarvosGetShmNmpFsTypeByIndex(int nmpindex, char* fstype, int* errorcode) {
    set_code(errorcode, MDFUNC_OK);
    if (fstype == nullptr) return null_param(__func__, "fstype", errorcode);
    // The structure holds two complete server configurations, so it is put on the heap instead of
    // the stack.
    auto info = std::make_unique<PG_SHM_NMP_INFO>();
    int code = MDFUNC_OK;
    if (!TarvosGetShmNmpInfo(nmpindex, info.get(), &code)) {
        MDF_TRACE(kSrcShm, kLevelError, "TarvosGetShmNmpInfo(%d,...,0x%0x) error. ", nmpindex,
                  code);
        // The detailed code goes to the trace; the caller gets MDFUNC_ERR_INCONSISTENT for each
        // failure of the query.
        set_code(errorcode, MDFUNC_ERR_INCONSISTENT);
        return FALSE;
    }
    copy_text(fstype, info->fstype);
    return TRUE;
}

// Same query and same buffer rule as the lookup by index, with the alias resolved first. An
// unknown alias is reported as MDFUNC_ERR_INCONSISTENT too, so the code does not tell it from a
// failed query.
BOOL TarvosGetShmNmpFsTypeByAlias(const char* nmpalias, char* fstype, int* errorcode) {
    set_code(errorcode, MDFUNC_OK);
    if (nmpalias == nullptr) return null_param(__func__, "nmpalias", errorcode);
    if (fstype == nullptr) return null_param(__func__, "fstype", errorcode);
    int index = 0, code = MDFUNC_OK;
    if (!TarvosGetNmpindexFromNmpalias(nmpalias, &index, &code)) {
        MDF_TRACE(kSrcShm, kLevelError, "TarvosGetNmpindexFromNmpalias(%s, ..., 0x%0x) error.",
                  nmpalias, code);
        set_code(errorcode, MDFUNC_ERR_INCONSISTENT);
        return FALSE;
    }
    auto info = std::make_unique<PG_SHM_NMP_INFO>();
    if (!TarvosGetShmNmpInfo(index, info.get(), &code)) {
        MDF_TRACE(kSrcShm, kLevelError, "TarvosGetShmNmpInfo(%d, ..., 0x%0x) error.", index, code);
        set_code(errorcode, MDFUNC_ERR_INCONSISTENT);
        return FALSE;
    }
    copy_text(fstype, info->fstype);
    return TRUE;
}

// Pairs the addresses of this host with those of the current server of group 1, connect by
// connect. The names are collected before SHMID_CONFIG is attached.
BOOL TarvosGetShmNetInfo(int nmpIndex, LPPG_NETCARD_STATUS lpNetInfo, int* errorcode) {
    set_code(errorcode, MDFUNC_OK);
    if (lpNetInfo == nullptr) {
        MDF_TRACE(kSrcShm, kLevelError, "parameter lpNetInfo is NULL.");
        set_code(errorcode, MDFUNC_ERR_PARAM);
        return FALSE;
    }
    PG_SERVERS_NAMES names{};
    int code = MDFUNC_OK;
    if (!TarvosGetShmServerName(nmpIndex, &names, &code)) {
        MDF_TRACE(kSrcShm, kLevelError, "TarvosGetShmServerName(%d) error<0x%x>", nmpIndex, code);
        set_code(errorcode, code);
        return FALSE;
    }
    // Overwrites the current server of group 0, so that own_ip holds addresses of the machine the
    // call runs on.
    if (!TarvosGetHostName(names.svname[0], &code)) {
        MDF_TRACE(kSrcShm, kLevelError, "TarvosGetHostName. errno<0x%0x>", code);
        set_code(errorcode, code);
        return FALSE;
    }
    return with_shm(__func__, SHMID_CONFIG, false, errorcode, [&](AttachedShm& shm) {
        PG_SHM_HD_NMP_INFO* r = shm.config_record(nmpIndex);
        if (r == nullptr) return bad_index(__func__, nmpIndex, shm);
        lpNetInfo->error = 0;
        lpNetInfo->netcardnum = r->pg_nmp_dirver.mdc_num;
        lpNetInfo->ip_version = r->pg_nmp_dirver.ipversion;
        // At most two connects are copied, while netcardnum reports the configured number as it
        // is. With mdc_num 3, netcardnum is 3 but just netdetail[0] and netdetail[1] are filled; a
        // negative number copies none.
        const int connects = std::clamp(r->pg_nmp_dirver.mdc_num, 0, 2);
        for (int g = 0; g < 2; ++g) {
            const ServerAt at = find_server(r, names.svname[g], g);
            if (at.server == nullptr) {
                MDF_TRACE(kSrcShm, kLevelError,
                          "can not find the server name in share memory(%s) error<0x%x>",
                          names.svname[g], MDFUNC_ERR_INCONSISTENT);
                // If group 1 fails, the own_ip entries from group 0 are already in place, so the
                // output of a failed call must not be used.
                return MDFUNC_ERR_INCONSISTENT;
            }
            for (int k = 0; k < connects; ++k) {
                PG_NETCARD_DETAIL& d = lpNetInfo->netdetail[k];
                const uint8_t* ip = at.server->pg_net_info[k].ip_address;
                // Group 0 supplies own_ip and group 1 other_ip. One size serves both copies, so
                // own_ip, other_ip and ip_address have to stay equally long.
                std::memcpy(g == 0 ? d.own_ip : d.other_ip, ip, sizeof d.own_ip);
                if (g == 0) d.status = 0;
            }
        }
        return MDFUNC_OK;
    });
}

BOOL TarvosGetShmSvGIndexOFSrv(int nmpIndex, const char* srvName, int* svgIndex, int* errorcode) {
    set_code(errorcode, MDFUNC_OK);
    if (srvName == nullptr) return null_param(__func__, "srvName", errorcode);
    if (svgIndex == nullptr) return null_param(__func__, "svgIndex", errorcode);
    return with_shm(__func__, SHMID_CONFIG, false, errorcode, [&](AttachedShm& shm) {
        PG_SHM_HD_NMP_INFO* r = shm.config_record(nmpIndex);
        if (r == nullptr) return bad_index(__func__, nmpIndex, shm);
        // No group is given, so the server may be in either one, and the result says which.
        const ServerAt at = find_server(r, srvName);
        if (at.server == nullptr) {
            MDF_TRACE(kSrcShm, kLevelError,
                      "Can not find server name(%s) in NMP(%d)'s both server group", srvName,
                      nmpIndex);
            return MDFUNC_ERR_SERVER_UNKNOWN;
        }
        *svgIndex = at.group;
        return MDFUNC_OK;
    });
}

// Finds the mirror by alias (flag 0) or by index (flag 1), then the server in either of its
// groups. The returned group and position are what the state queries use to address the same
// server in SHMID_AGENT.
BOOL TarvosGetShmNmpAllIndex(const PG_SHM_ALIAS_INDEX* alias_index, const char* srvName,
                             PG_SHM_NMP_INDEX* lpnmpindex, int* errorcode) {
    set_code(errorcode, MDFUNC_OK);
    if (alias_index == nullptr) return null_param(__func__, "alias_index", errorcode);
    if (srvName == nullptr) return null_param(__func__, "srvName", errorcode);
    if (lpnmpindex == nullptr) return null_param(__func__, "lpnmpindex", errorcode);
    if (alias_index->flag != 0 && alias_index->flag != 1) {
        MDF_TRACE(kSrcShm, kLevelError, "parameter flag<%d> is invalid", alias_index->flag);
        set_code(errorcode, MDFUNC_ERR_PARAM);
        return FALSE;
    }
    // One byte longer than the field, so that an alias which fills mdalias completely still has
    // room for its terminating NUL.
    char alias[sizeof alias_index->mdalias + 1];
    copy_text(alias, alias_index->mdalias);
    return with_shm(__func__, SHMID_CONFIG, false, errorcode, [&](AttachedShm& shm) {
        int index = alias_index->nmp_index;
        if (alias_index->flag == 0) {
            index = find_by_alias(shm, alias);
            if (index < 0) {
                MDF_TRACE(kSrcShm, kLevelError, "mdalias(%s) not found ", alias);
                return MDFUNC_ERR_ALIAS_UNKNOWN;
            }
        }
        // Checks an index given by the caller as well as one found by alias; both take the same
        // path from here.
        PG_SHM_HD_NMP_INFO* r = shm.config_record(index);
        if (r == nullptr) return bad_index(__func__, index, shm);
        const ServerAt at = find_server(r, srvName);
        if (at.server == nullptr) {
            MDF_TRACE(kSrcShm, kLevelError, "Can not find servername(%s) in NMP(%d)'s both group",
                      srvName, index);
            return MDFUNC_ERR_SERVER_UNKNOWN;
        }
        // Written only after mirror and server are both found, so a failed call leaves the
        // caller's structure as it was.
        lpnmpindex->nmp_index = index;
        lpnmpindex->srv_index = at.position;
        lpnmpindex->grp_index = at.group;
        return MDFUNC_OK;
    });
}

// The priority is simply the position of the server within its group in the configuration, so
// reordering the servers there changes it.
BOOL TarvosGetShmSrvPriority(int nmpIndex, const char* srvName, int* priority, int* errorcode) {
    set_code(errorcode, MDFUNC_OK);
    if (priority == nullptr) return null_param(__func__, "priority", errorcode);
    PG_SHM_NMP_INDEX at{};
    if (!locate_server(__func__, nmpIndex, srvName, at, errorcode)) return FALSE;
    *priority = at.srv_index;
    return TRUE;
}

BOOL TarvosGetShmLocalDevPathInfo(int nmpIndex, PG_PATH_INFO* nmpDevInfo, int* errorcode) {
    set_code(errorcode, MDFUNC_OK);
    if (nmpDevInfo == nullptr) return null_param(__func__, "nmpDevInfo", errorcode);
    char host[MOX_HOSTNAME_LEN];
    int code = MDFUNC_OK;
    if (!TarvosGetHostName(host, &code)) {
        MDF_TRACE(kSrcShm, kLevelError, "TarvosGetHostName<%0x>", code);
        // The code from the host name call goes to the trace, and the caller gets
        // MDFUNC_ERR_HOSTNAME instead.
        set_code(errorcode, MDFUNC_ERR_HOSTNAME);
        return FALSE;
    }
    return with_shm(__func__, SHMID_CONFIG, false, errorcode, [&](AttachedShm& shm) {
        PG_SHM_HD_NMP_INFO* r = shm.config_record(nmpIndex);
        if (r == nullptr) return bad_index(__func__, nmpIndex, shm);
        // Only group 0 is searched: a host that is configured just in group 1 gets
        // MDFUNC_ERR_SERVER_UNKNOWN.
        const ServerAt at = find_server(r, host, 0);
        if (at.server == nullptr) {
            MDF_TRACE(kSrcShm, kLevelError, "Can not find servername(%s) in NMP(%d)'s both group",
                      host, nmpIndex);
            return MDFUNC_ERR_SERVER_UNKNOWN;
        }
        copy_text(nmpDevInfo->nmppath, r->mdname);
        copy_text(nmpDevInfo->cppath, at.server->pg_nmp_server_info.cppath);
        return MDFUNC_OK;
    });
}

// Copies the names of both groups out of SHMID_CONFIG. Groups and servers keep the order they have
// in the segment.
BOOL TarvosGetShmNmpGrpInfoFromIndex(int nmpIndex, HD_BOTH_SVG_SRVNAME_INFO* lpBothGroupInfo,
                                     int* errorcode) {
    set_code(errorcode, MDFUNC_OK);
    if (lpBothGroupInfo == nullptr) return null_param(__func__, "lpBothGroupInfo", errorcode);
    return with_shm(__func__, SHMID_CONFIG, false, errorcode, [&](AttachedShm& shm) {
        PG_SHM_HD_NMP_INFO* r = shm.config_record(nmpIndex);
        if (r == nullptr) return bad_index(__func__, nmpIndex, shm);
        copy_text(lpBothGroupInfo->hdalias, r->mdalias);
        lpBothGroupInfo->nmp_index = nmpIndex;
        lpBothGroupInfo->local_defined = r->local_defined;
        for (int g = 0; g < 2; ++g) {
            const PG_SHM_SVG_CONFIG* group = config_group(r, g);
            HD_SIG_SVG_SRVNAME_INFO& out = lpBothGroupInfo->pg_group_info[g];
            out.servercount = group->srv_count;
            copy_text(out.grpname, group->grp_name);
            for (int p = 0; p < group->srv_count; ++p) {
                copy_text(out.servername[p],
                          group->pg_server_config[p].pg_nmp_server_info.servername);
            }
        }
        return MDFUNC_OK;
    });
}

// First finds group and position in SHMID_CONFIG, then reads the state word at that place in
// SHMID_AGENT. This relies on both segments listing mirrors, groups and servers in the same order.
BOOL TarvosGetShmSrvStatByIndex(int nmpIndex, const char* srvName, int* status, int* errorcode) {
    set_code(errorcode, MDFUNC_OK);
    if (status == nullptr) return null_param(__func__, "status", errorcode);
    PG_SHM_NMP_INDEX at{};
    if (!locate_server(__func__, nmpIndex, srvName, at, errorcode)) return FALSE;
    return with_shm(__func__, SHMID_AGENT, false, errorcode, [&](AttachedShm& shm) {
        PG_SHM_NMP_STATUS* r = shm.status_record(nmpIndex);
        // A missing record and a position outside the group both end as null, so both are reported
        // as a bad mirror index.
        int32_t* word = r ? server_state(r, at.grp_index, at.srv_index) : nullptr;
        if (word == nullptr) return bad_index(__func__, nmpIndex, shm);
        *status = *word;
        // Group 0 is traced as the local group at detail level, group 1 as the remote one at info
        // level.
        if (at.grp_index == 0) {
            MDF_TRACE(kSrcShm, kLevelDetail,
                      "Get LocalGroupInfo:nmpIndex<%d>.srvIndex<%d>.srvStatus<0x%0x>", nmpIndex,
                      at.srv_index, *status);
        } else {
            MDF_TRACE(kSrcShm, kLevelInfo,
                      "Get RemoteGroupInfo:nmpIndex<%d>.srvIndex<%d>.srvStatus<0x%0x>", nmpIndex,
                      at.srv_index, *status);
        }
        return MDFUNC_OK;
    });
}

// Addresses the state word the same way as TarvosGetShmSrvStatByIndex, but attaches SHMID_AGENT
// for writing. The status value is stored without a range check.
BOOL TarvosSetShmSrvStatByIndex(int nmpIndex, const char* srvName, int status, int* errorcode) {
    set_code(errorcode, MDFUNC_OK);
    PG_SHM_NMP_INDEX at{};
    if (!locate_server(__func__, nmpIndex, srvName, at, errorcode)) return FALSE;
    return with_shm(__func__, SHMID_AGENT, true, errorcode, [&](AttachedShm& shm) {
        PG_SHM_NMP_STATUS* r = shm.status_record(nmpIndex);
        int32_t* word = r ? server_state(r, at.grp_index, at.srv_index) : nullptr;
        if (word == nullptr) return bad_index(__func__, nmpIndex, shm);
        // Only a real change is traced, with the old value, so the comparison must come before the
        // store.
        if (*word != status) {
            MDF_TRACE(kSrcShm, kLevelInfo,
                      "NMP(%d)'s server(%s)'s status changes from(%0x) to status(%0x) ", nmpIndex,
                      srvName, *word, status);
        }
        *word = status;
        return MDFUNC_OK;
    });
}

// buffer is input as well as output: the caller sets srvNum and the first srvName, and that name
// selects the group. Just the status fields are written.
BOOL TarvosGetShmSvgStat(int nmpIndex, PG_HD_SVG_STATUS* buffer, int* errorcode) {
    set_code(errorcode, MDFUNC_OK);
    if (buffer == nullptr) return null_param(__func__, "buffer", errorcode);
    // Copied into a buffer one byte longer than the field, since a name may fill the field without
    // a NUL.
    char first[sizeof buffer->srvStatList[0].srvName + 1];
    copy_text(first, buffer->srvStatList[0].srvName);
    int group = 0, code = MDFUNC_OK;
    if (!TarvosGetShmSvGIndexOFSrv(nmpIndex, first, &group, &code)) {
        MDF_TRACE(kSrcShm, kLevelError, "TarvosGetShmSvGIndexOFSrv(%d,%s). error<%x>", nmpIndex,
                  first, code);
        set_code(errorcode, code);
        return FALSE;
    }
    return with_shm(__func__, SHMID_AGENT, false, errorcode, [&](AttachedShm& shm) {
        PG_SHM_NMP_STATUS* r = shm.status_record(nmpIndex);
        if (r == nullptr) return bad_index(__func__, nmpIndex, shm);
        const PG_SHM_SVG_STATUS* st = status_group(r, group);
        // Never past the entries the caller made room for.
        const int count = std::min(st->srv_count, buffer->srvNum);
        // States are assigned by position and the names in the buffer are not compared, so the
        // caller must list the servers in the order of the group. With 2 servers in the group and
        // srvNum 3, the third entry keeps its old status and srvNum stays 3.
        for (int p = 0; p < count; ++p) buffer->srvStatList[p].status = st->pg_srv_status[p];
        return MDFUNC_OK;
    });
}

// Raw read; the limit on length and the layout of the bytes are those of state_bytes.
BOOL TarvosGetShmSvgStatByLength(int nmpIndex, char* svgStatBuff, int length, int* errorcode) {
    return state_bytes(__func__, nmpIndex, svgStatBuff, length, false, errorcode);
}

// The cast only lets the read and the write share one helper; when storing, state_bytes reads from
// the buffer and does not change it.
BOOL TarvosSetShmSvgStat(int index, const char* buffer, int length, int* errorcode) {
    return state_bytes(__func__, index, const_cast<char*>(buffer), length, true, errorcode);
}

// Gives 0 if the name is this host and 1 for any other string, even one that belongs to no mirror.
// The segments are not consulted, so the result is not a position within a group. On node1,
// "node1" gives 0 and "node2" gives 1.
BOOL TarvosGetSerindexFromSername(const char* sername, int* index, int* errorcode) {
    set_code(errorcode, MDFUNC_OK);
    if (sername == nullptr) return null_param(__func__, "sername", errorcode);
    if (index == nullptr) return null_param(__func__, "index", errorcode);
    char host[MOX_HOSTNAME_LEN];
    if (!short_hostname(host)) {
        // Saved first, because the trace call may change errno before it is printed.
        const int e = errno;
        MDF_TRACE(kSrcShm, kLevelError, "Get host name error<%d> msg<%s>", e, strerror(e));
        set_code(errorcode, MDFUNC_ERR_HOSTNAME);
        return FALSE;
    }
    *index = std::strcmp(sername, host) == 0 ? 0 : 1;
    return TRUE;
}

}  // extern "C"
