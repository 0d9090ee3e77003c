// Lists over the configuration segment: the mirror list with both servers of each mirror,
// the hybrid-disk list, aliases by type and NMP paths by position, and the run status the
// trace segment keeps. The two list calls share one size protocol: a call with size 0 and
// no buffer learns the size, the caller allocates once and asks again.
#include <cstring>
#include <memory>

#include "mdfunc_shm_int.h"

namespace mdfunc {
namespace {

// The size check of the two lists: MDFUNC_OK when the caller's buffer takes `count` entries.
int list_room(const char* func, const void* buffer, int* size, size_t head, size_t entry,
              int count) {
    // The size must cover the head plus one entry per mirror. With a head of 16 bytes, entries of
    // 200 and a count of 3, need is 616; with no mirrors it is still the 16 bytes of the head.
    const size_t need = head + entry * static_cast<size_t>(count);
    // The negative test has to come before the cast: as a size_t, -1 becomes a huge number and
    // would pass as enough room.
    if (*size < 0 || static_cast<size_t>(*size) < need) {
        // A sizing call, with size 0 or no buffer, is an expected step and stays out of the error
        // trace. Only a real buffer that is too small gets reported.
        if (*size > 0 && buffer != nullptr) {
            trace(kLevelError, kSrcShm, __LINE__, func, "size error. size<%d> structsize<%zu>",
                  *size, need);
        }
        *size = static_cast<int>(need);
        // The needed size travels back through *size together with this error, so a caller has to
        // read *size after a failed call. Nothing has been written to the buffer yet.
        return MDFUNC_ERR_LIST_SIZE;
    }
    // Reached when the size given is large enough but no buffer came with it. Without this test
    // the fill loops would write through a null pointer.
    if (buffer == nullptr) {
        trace(kLevelError, kSrcShm, __LINE__, func, "parameter bothNmpList<0x%x> is invalid", 0);
        return MDFUNC_ERR_PARAM;
    }
    return MDFUNC_OK;
}

// Sizes the buffer for the fill loops below, so it has to skip the same records they skip. If the
// two tests drift apart, a fill can write more entries than were counted.
int count_selected(const AttachedShm& shm, int actionFlag) {
    int n = 0;
    for (int i = 0; i < shm.nmp_count(); ++i) {
        const PG_SHM_HD_NMP_INFO* r = shm.config_record(i);
        if (r != nullptr && selects(actionFlag, *r)) ++n;
    }
    return n;
}

}  // namespace
}  // namespace mdfunc

using namespace mdfunc;

extern "C" {

// Counts, checks the room and fills within one attachment of SHMID_CONFIG, so the count cannot go
// stale before the fill. Between a sizing call and the next one it can: if a mirror was added
// meanwhile, the second call fails again with the new size, and the caller should be ready to
// repeat.
BOOL TarvosGetShmNmpList(int actionFlag, TARVOS_NMPLIST_BOTH_SERVERS* bothNmpList, int* size,
                         int* errorcode) {
    set_code(errorcode, MDFUNC_OK);
    if (size == nullptr) return null_param(__func__, "size", errorcode);
    MDF_TRACE(kSrcShm, kLevelTrace, "size<%d>", *size);
    // Set when a server name lookup fails. The lambda then returns the lookup's own code, which
    // starts as MDFUNC_OK, and this flag keeps the call FALSE even if that code was never changed.
    bool failed = false;
    int filled = 0;
    const BOOL result = with_shm(__func__, SHMID_CONFIG, false, errorcode, [&](AttachedShm& shm) {
        const int count = count_selected(shm, actionFlag);
        MDF_TRACE(kSrcShm, kLevelDetail, "nmpconfig number<%d>", count);
        const int room = list_room(__func__, bothNmpList, size, sizeof(TARVOS_NMPLIST_BOTH_SERVERS),
                                   sizeof(DM_NMP_LIST), count);
        // Ends both the sizing call and a call with a short buffer, before any entry is touched.
        if (room != MDFUNC_OK) return room;
        char host[MOX_HOSTNAME_LEN];
        for (int i = 0; i < shm.nmp_count(); ++i) {
            PG_SHM_HD_NMP_INFO* r = shm.config_record(i);
            if (r == nullptr || !selects(actionFlag, *r)) continue;
            // SHMID_AGENT may be taken while SHMID_CONFIG is held, never the other way.
            PG_SERVERS_NAMES names{};
            int code = MDFUNC_OK;
            // The lookup wants the position in the segment, so it gets i and not filled; the two
            // differ as soon as one record has been skipped.
            if (!TarvosGetShmServerName(i, &names, &code)) {
                MDF_TRACE(kSrcShm, kLevelError, "TarvosGetShmServerName(%d) error<0x%x>", i, code);
                failed = true;
                return code;
            }
            // For HD_LOCAL_HOST the first name is replaced by this host's name, so the search in
            // group 0 below looks for this machine and not for the server that the lookup
            // returned. The second name stays as it was.
            if (actionFlag == HD_LOCAL_HOST) {
                if (!TarvosGetHostName(host, &code)) {
                    MDF_TRACE(kSrcShm, kLevelError, "TarvosGetHostName<0x%0x>", code);
                    // The caller gets the general host name code; the detailed one appears only in
                    // the trace.
                    return MDFUNC_ERR_HOSTNAME;
                }
                copy_text(names.svname[0], host);
            }
            // Selected records are packed without gaps: if records 1 and 3 of four are selected,
            // they land in nmplist[0] and nmplist[1]. The segment position is not stored in the
            // entry here.
            DM_NMP_LIST& e = bothNmpList->nmplist[filled];
            e.local_defined = r->local_defined;
            e.bitmap_size = r->pg_nmp_dirver.bimap_size;
            copy_text(e.mdalias, r->mdalias);
            copy_text(e.fstype, r->fstype);
            for (int g = 0; g < 2; ++g) {
                // Name g is looked up with group g, so nmp_sever_info[0] and nmp_sever_info[1]
                // keep the order of the two groups.
                const ServerAt at = find_server(r, names.svname[g], g);
                if (at.server == nullptr) {
                    MDF_TRACE(kSrcShm, kLevelError, "can not find the servername(%s) in group.",
                              names.svname[g]);
                    // One name without a server in the configuration ends the whole list; the
                    // mirror is not skipped. Entries filled before it stay in the buffer, but
                    // nmpcount has not been set.
                    return MDFUNC_ERR_INCONSISTENT;
                }
                e.nmp_sever_info[g] = at.server->pg_nmp_server_info;
            }
            ++filled;
        }
        // Written last, so nmpcount changes only when the whole list is complete. After a failure
        // the caller must not read it.
        bothNmpList->nmpcount = filled;
        return MDFUNC_OK;
    });
    MDF_TRACE(kSrcShm, kLevelTrace, "Exit<%d>, nmpCount<%d>", result, filled);
    return failed ? FALSE : result;
}

// Follows the same size protocol as the mirror list, but returns every server name of both groups,
// not one server per group, and looks up neither current servers nor the host name.
BOOL TarvosGetShmHDNmpList(HDLIST_INFO* bothNmpList, int* size, int* errorcode) {
    set_code(errorcode, MDFUNC_OK);
    if (size == nullptr) return null_param(__func__, "size", errorcode);
    MDF_TRACE(kSrcShm, kLevelTrace, "size<%d>", *size);
    return with_shm(__func__, SHMID_CONFIG, false, errorcode, [&](AttachedShm& shm) {
        // The buffer is sized with selects and HD_ALL_DEFINED, while the loop below tests rsc_type
        // directly. Both must accept the same records, so a change to one needs the same change in
        // the other.
        const int count = count_selected(shm, HD_ALL_DEFINED);
        const int room = list_room(__func__, bothNmpList, size, sizeof(HDLIST_INFO),
                                   sizeof(HD_BOTH_SVG_SRVNAME_INFO), count);
        if (room != MDFUNC_OK) return room;
        int filled = 0;
        for (int i = 0; i < shm.nmp_count(); ++i) {
            PG_SHM_HD_NMP_INFO* r = shm.config_record(i);
            if (r == nullptr || r->rsc_type != HD_TYPE) continue;
            MDF_TRACE(kSrcShm, kLevelDetail, "hdindex<%d>", i);
            HD_BOTH_SVG_SRVNAME_INFO& e = bothNmpList->pg_hd_info[filled++];
            e.local_defined = r->local_defined;
            // Keeps the segment position, which differs from the place in this list: hybrid disks
            // at records 1 and 4 become entries 0 and 1 with nmp_index 1 and 4. Calls that take an
            // NMP index need this value.
            e.nmp_index = i;
            copy_text(e.hdalias, r->mdalias);
            for (int g = 0; g < 2; ++g) {
                const PG_SHM_SVG_CONFIG* group = config_group(r, g);
                HD_SIG_SVG_SRVNAME_INFO& out = e.pg_group_info[g];
                out.servercount = group->srv_count;
                copy_text(out.grpname, group->grp_name);
                // Names keep their place within the group, so servername[p] belongs to server p of
                // the configuration.
                for (int p = 0; p < group->srv_count; ++p) {
                    copy_text(out.servername[p],
                              group->pg_server_config[p].pg_nmp_server_info.servername);
                }
            }
        }
        bothNmpList->hd_count = filled;
        return MDFUNC_OK;
    });
}

// There is no size exchange here, so the caller's structure must have room for every mirror of the
// type. A type that no mirror has gives a count of 0 and success, not an error.
BOOL TarvosGetShmALLNmpAliasFromType(int rscType, LPPG_ALIAS_INFO aliasInfo, int* errorcode) {
    set_code(errorcode, MDFUNC_OK);
    if (aliasInfo == nullptr) return null_param(__func__, "aliasInfo", errorcode);
    // The count doubles as the write position in the loop, so it must start at 0. Clearing it
    // before the attach also leaves an empty list when the attach fails.
    aliasInfo->nmp_count = 0;
    return with_shm(__func__, SHMID_CONFIG, false, errorcode, [&](AttachedShm& shm) {
        for (int i = 0; i < shm.nmp_count(); ++i) {
            const PG_SHM_HD_NMP_INFO* r = shm.config_record(i);
            // The type is compared for equality; the selection flags that selects understands do
            // not apply to rscType.
            if (r == nullptr || r->rsc_type != rscType) continue;
            PG_SINGLE_ALIAS_INFO& e = aliasInfo->pg_single_alias[aliasInfo->nmp_count++];
            e.local_defined = r->local_defined;
            e.nmp_index = i;
            copy_text(e.mdalias, r->mdalias);
        }
        return MDFUNC_OK;
    });
}

// Numbers mirrors in two ways. With actionFlag 0, nmpindex is the segment position; with 1 it
// counts only mirrors defined here. If records 1 and 3 are the local ones, nmpindex 1 means record
// 1 for flag 0 and record 3 for flag 1. Any other flag finds nothing and ends in
// MDFUNC_ERR_PATH_UNKNOWN.
BOOL TarvosGetShmNmpPath(int actionFlag, int nmpindex, char* nmpPath, int* errorcode) {
    set_code(errorcode, MDFUNC_OK);
    if (nmpPath == nullptr) return null_param(__func__, "nmpPath", errorcode);
    return with_shm(__func__, SHMID_CONFIG, false, errorcode, [&](AttachedShm& shm) {
        const PG_SHM_HD_NMP_INFO* found = nullptr;
        if (actionFlag == 0) {
            // Only adds a detail trace; the error itself comes from the common test on found
            // below.
            if (nmpindex >= shm.nmp_count()) {
                MDF_TRACE(kSrcShm, kLevelDetail,
                          "nmpindex >= nmp_num. nmpindex<%d> nmp_num<%d> error<%x>", nmpindex,
                          shm.nmp_count(), MDFUNC_ERR_PATH_UNKNOWN);
            } else {
                found = shm.config_record(nmpindex);
            }
        } else if (actionFlag == 1) {
            // This counts every record with local_defined 1, including hybrid disks that are
            // current on another host. The local index calculated by local_index leaves those out,
            // so the two numbers are not interchangeable.
            int position = 0;
            for (int i = 0; i < shm.nmp_count() && found == nullptr; ++i) {
                const PG_SHM_HD_NMP_INFO* r = shm.config_record(i);
                if (r == nullptr || r->local_defined != 1) continue;
                if (position++ == nmpindex) found = r;
            }
        }
        if (found == nullptr) {
            MDF_TRACE(kSrcShm, kLevelError, "actionflag<%d>nmpindex<%d> Error. Can't found in shm.",
                      actionFlag, nmpindex);
            return MDFUNC_ERR_PATH_UNKNOWN;
        }
        // Copied while the segment is still attached, because found points into it.
        copy_text(nmpPath, found->mdname);
        return MDFUNC_OK;
    });
}

BOOL TarvosGetShmTraceNmpOkStatusByIndex(int mdindex, int* status, int* errorcode) {
    set_code(errorcode, MDFUNC_OK);
    if (status == nullptr) return null_param(__func__, "status", errorcode);
    int count = 0, code = MDFUNC_OK;
    // Bounds the index by the mirror count from SHMID_CONFIG. That call has finished its own
    // transaction before SHMID_TRACE is attached, so the two segments are not held together here.
    if (!TarvosGetShmNmpNumber(&count, &code)) {
        MDF_TRACE(kSrcShm, kLevelError, "TarvosGetShmNmpNumber failed. error<%x>", code);
        set_code(errorcode, code);
        return FALSE;
    }
    if (mdindex < 0 || mdindex >= count) {
        set_code(errorcode, MDFUNC_ERR_PARAM);
        return FALSE;
    }
    return with_shm(__func__, SHMID_TRACE, false, errorcode, [&](AttachedShm& shm) {
        const PG_SHM_TRACE_INFO* r = shm.trace_record(mdindex);
        // The configured count says nothing about the trace segment itself, so its record is
        // tested as well.
        if (r == nullptr) return bad_index(__func__, mdindex, shm);
        *status = r->nmp_run_status;
        return MDFUNC_OK;
    });
}

// Turns the alias into an index in one transaction and reads the trace record in a second one.
// This relies on trace records standing in the order of the configuration records, and on that
// order not changing between the two steps.
BOOL TarvosGetShmTraceNmpOkStatusByAlias(const char* mdalias, int* status, int* errorcode) {
    set_code(errorcode, MDFUNC_OK);
    if (mdalias == nullptr) return null_param(__func__, "mdalias", errorcode);
    if (status == nullptr) return null_param(__func__, "status", errorcode);
    int index = 0, code = MDFUNC_OK;
    if (!TarvosGetNmpindexFromNmpalias(mdalias, &index, &code)) {
        MDF_TRACE(kSrcShm, kLevelError, "TarvosGetNmpindexFromNmpalias(%s). error<%x>", mdalias,
                  code);
        // Passes on the lookup's code, so an unknown alias arrives as MDFUNC_ERR_ALIAS_UNKNOWN.
        set_code(errorcode, code);
        return FALSE;
    }
    return with_shm(__func__, SHMID_TRACE, false, errorcode, [&](AttachedShm& shm) {
        const PG_SHM_TRACE_INFO* r = shm.trace_record(index);
        if (r == nullptr) return bad_index(__func__, index, shm);
        *status = r->nmp_run_status;
        return MDFUNC_OK;
    });
}

}  // extern "C"

namespace mdfunc {
namespace {

// Both callers run this before they attach SHMID_CONFIG, so the host name is not being looked up
// while the segment is held. On failure errorcode is already set and the caller just returns
// FALSE.
bool local_host(const char* func, char (&host)[MOX_HOSTNAME_LEN], int* errorcode) {
    int code = MDFUNC_OK;
    if (TarvosGetHostName(host, &code)) return true;
    trace(kLevelError, kSrcShm, __LINE__, func, "TarvosGetHostName. errno<0x%0x>", code);
    set_code(errorcode, code);
    return false;
}

// The local index of the first mirror active here that `matches`: mirror disks defined
// here count, hybrid disks defined here only while their partition names this host
// current. *counted holds the mirrors active here walked before the result.
template <class Match>
int local_index(const char* func, const AttachedShm& shm, const char* host, Match matches,
                int& counted, bool& found) {
    // A walk that reaches the end without a match still returns MDFUNC_OK. The flag tells the two
    // apart, and each caller chooses its own code for not found.
    found = false;
    // Example: record 0 is a local mirror disk, 1 is not defined here, 2 is a hybrid disk current
    // on another host, and 3 is the local mirror disk wanted. Only record 0 is counted, so the
    // local index of record 3 is 1.
    for (int i = 0; i < shm.nmp_count(); ++i) {
        PG_SHM_HD_NMP_INFO* r = shm.config_record(i);
        if (r == nullptr || r->local_defined != 1) continue;
        if (r->rsc_type == HD_TYPE) {
            const ServerAt at = find_server(r, host);
            if (at.server == nullptr) {
                trace(kLevelError, kSrcShm, __LINE__, func,
                      "TarvosGetShmCppathFromSrvName(%s).errno(0x%0x)", host,
                      MDFUNC_ERR_SERVER_UNKNOWN);
                // A hybrid disk defined here without this host among its servers stops the walk
                // with an error, even if the mirror wanted comes later. Skipping it would shift
                // the local index of all that follow.
                return MDFUNC_ERR_SERVER_UNKNOWN;
            }
            char cppath[sizeof at.server->pg_nmp_server_info.cppath];
            copy_text(cppath, at.server->pg_nmp_server_info.cppath);
            char current[MOX_HOSTNAME_LEN];
            int code = MDFUNC_OK;
            // A device read while SHMID_CONFIG is held.
            if (!TarvosGetCurSrvFromCpByCppath(cppath, current, &code)) {
                trace(kLevelError, kSrcShm, __LINE__, func,
                      "TarvosGetCurSrvFromCpByCppath(%s).errno(0x%0x)", cppath, code);
                return code;
            }
            // A disk current elsewhere is passed over without being counted, and without being
            // compared. Searching for that very disk therefore ends as not found.
            if (std::strcmp(current, host) != 0) continue;
        }
        // The match is tested before counting, so the result starts at 0 and does not include the
        // mirror itself.
        if (matches(*r)) {
            found = true;
            return MDFUNC_OK;
        }
        ++counted;
    }
    return MDFUNC_OK;
}

}  // namespace
}  // namespace mdfunc

extern "C" {

BOOL TarvosGetNmpLIndexFromNmpalias(const char* mdalias, int* nmpLIndex, int* errorcode) {
    set_code(errorcode, MDFUNC_OK);
    if (mdalias == nullptr) {
        MDF_TRACE(kSrcShm, kLevelError, "parameter mirroralias<0x%x> is invalid", 0);
        set_code(errorcode, MDFUNC_ERR_PARAM);
        return FALSE;
    }
    if (nmpLIndex == nullptr) return null_param(__func__, "nmpLIndex", errorcode);
    *nmpLIndex = 0;
    char host[MOX_HOSTNAME_LEN];
    if (!local_host(__func__, host, errorcode)) return FALSE;
    const BOOL result = with_shm(__func__, SHMID_CONFIG, false, errorcode, [&](AttachedShm& shm) {
        bool found = false;
        // The walk counts straight into the caller's variable, which is why it was cleared above.
        // After a failed search it holds the number of mirrors walked, not an index, so it means
        // something only when the call returns TRUE.
        const int walked = local_index(
            __func__, shm, host,
            [&](const PG_SHM_HD_NMP_INFO& r) { return text_equals(r.mdalias, mdalias); },
            *nmpLIndex, found);
        if (walked != MDFUNC_OK) return walked;
        if (!found) {
            MDF_TRACE(kSrcShm, kLevelError, "Md Alias<%s> Error. Can't found in shm.", mdalias);
            return MDFUNC_ERR_ALIAS_UNKNOWN;
        }
        return MDFUNC_OK;
    });
    MDF_TRACE(kSrcShm, kLevelTrace, "Exit<%d>, NMP<%s> local index<%d>", result, mdalias,
              *nmpLIndex);
    return result;
}

// Does the same walk by mdname, but counts in a variable of its own and writes *index only on
// success. A caller's earlier value survives a failure here, unlike in the alias version.
BOOL TarvosGetNmpLIndexFromNmppath(const char* path, int* index, int* errorcode) {
    set_code(errorcode, MDFUNC_OK);
    if (path == nullptr) return null_param(__func__, "path", errorcode);
    if (index == nullptr) return null_param(__func__, "index", errorcode);
    char host[MOX_HOSTNAME_LEN];
    if (!local_host(__func__, host, errorcode)) return FALSE;
    int counted = 0;
    return with_shm(__func__, SHMID_CONFIG, false, errorcode, [&](AttachedShm& shm) {
        bool found = false;
        const int walked = local_index(
            __func__, shm, host,
            [&](const PG_SHM_HD_NMP_INFO& r) { return text_equals(r.mdname, path); }, counted,
            found);
        // Errors of the walk itself, such as a failed partition read, keep their own code and are
        // not reported as an unknown path.
        if (walked != MDFUNC_OK) return walked;
        if (!found) {
            MDF_TRACE(kSrcShm, kLevelError, "Md Path(%s) Error. Can't found in shm.hostname(%s)",
                      path, host);
            return MDFUNC_ERR_PATH_UNKNOWN;
        }
        *index = counted;
        return MDFUNC_OK;
    });
}

}  // extern "C"
