// Small transactions on the mirror segments: each attaches one segment under its lock,
// finds a record by NMP index, alias or NMP path, copies a value in or out and detaches.
// Nothing is cached between calls; a failed detach turns a finished call into a failure.
#include <cstring>
#include <string>

#include "mdfunc_shm_int.h"

namespace mdfunc {
namespace {
// A head field of a segment that is at least the head's size.
template <class Head, class Access>
BOOL head_word(const char* func, key_t key, bool writable, int* err, Access access) {
    // func is the __func__ of the exported call, so the trace names that call, while __LINE__
    // points into this helper.
    trace(kLevelTrace, kSrcShm, __LINE__, func, "Enter");
    return with_shm(func, key, writable, err, [&](AttachedShm& shm) {
        // The cast below is valid only if the segment covers the whole head; a shorter one would
        // be read past its end.
        if (shm.size() < sizeof(Head)) return MDFUNC_ERR_PARAM;
        // The callback gets a reference into the segment itself. It must copy values in or out and
        // not keep the address, which is no longer valid after the detach.
        access(*reinterpret_cast<Head*>(shm.base()));
        return MDFUNC_OK;
    });
}

// A field of the status record of `index` in SHMID_AGENT.
template <class Access>
BOOL status_word(const char* func, int index, bool writable, int* err, Access access) {
    trace(kLevelTrace, kSrcShm, __LINE__, func, "Enter: nmpIndex<%d>", index);
    return with_shm(func, SHMID_AGENT, writable, err, [&](AttachedShm& shm) {
        // The record lookup also judges the index, so callers pass theirs on unchecked and a bad
        // one ends in bad_index before access runs.
        PG_SHM_NMP_STATUS* r = shm.status_record(index);
        if (r == nullptr) return bad_index(func, index, shm);
        // Whatever access does happens within this one attachment. The callback's result is not
        // used, so a callback has no way to report an error.
        access(*r);
        return MDFUNC_OK;
    });
}

// A field of trace record `index`.
template <class Access>
BOOL trace_word(const char* func, int index, bool writable, int* err, Access access) {
    trace(kLevelTrace, kSrcShm, __LINE__, func, "Enter: nmpIndex<%d>", index);
    return with_shm(func, SHMID_TRACE, writable, err, [&](AttachedShm& shm) {
        PG_SHM_TRACE_INFO* r = shm.trace_record(index);
        // A null record is reported here with a trace and MDFUNC_ERR_PARAM instead of through
        // bad_index, which the status helper uses.
        if (r == nullptr) {
            trace(kLevelError, kSrcShm, __LINE__, func, "nmp index error. index<%d>", index);
            return MDFUNC_ERR_PARAM;
        }
        access(*r);
        return MDFUNC_OK;
    });
}

}  // namespace
}  // namespace mdfunc

using namespace mdfunc;

extern "C" {

// Reads the count from the head without walking the records. *number is cleared first, so a
// failure leaves 0; since an empty configuration gives 0 too, only the return value tells them
// apart.
BOOL TarvosGetShmNmpNumber(int* number, int* errorcode) {
    set_code(errorcode, MDFUNC_OK);
    if (number == nullptr) return null_param(__func__, "number", errorcode);
    *number = 0;
    // The head type cannot be deduced from the arguments and has to be named. It must belong to
    // the key passed beside it: PG_SHM_NMP_CONFIG_EX with SHMID_CONFIG, PG_SHM_NMP_STATUSINFO_EX
    // with SHMID_AGENT.
    return head_word<PG_SHM_NMP_CONFIG_EX>(__func__, SHMID_CONFIG, false, errorcode,
                                           [&](auto& h) { *number = h.nmp_count; });
}

// The port sits in the same configuration head as the mirror count, and it too is 0 after a
// failure once the pointer check has passed.
BOOL TarvosGetShmAgentPort(int* agtPort, int* errorcode) {
    set_code(errorcode, MDFUNC_OK);
    if (agtPort == nullptr) return null_param(__func__, "agtPort", errorcode);
    *agtPort = 0;
    return head_word<PG_SHM_NMP_CONFIG_EX>(__func__, SHMID_CONFIG, false, errorcode,
                                           [&](auto& h) { *agtPort = h.agent_port; });
}

// Here type is a selection flag for selects, not a plain rsc_type. It is the test that
// TarvosGetShmNmpList uses, so for the same flag and an unchanged configuration this number equals
// the entries in that list.
BOOL TarvosGetShmNmpNumberByType(int type, int* number, int* errorcode) {
    set_code(errorcode, MDFUNC_OK);
    if (number == nullptr) return null_param(__func__, "number", errorcode);
    *number = 0;
    trace(kLevelTrace, kSrcShm, __LINE__, __func__, "Enter: type<%d>", type);
    return with_shm(__func__, SHMID_CONFIG, false, errorcode, [&](AttachedShm& shm) {
        for (int i = 0; i < shm.nmp_count(); ++i) {
            const PG_SHM_HD_NMP_INFO* r = shm.config_record(i);
            // Counts directly in the caller's variable, which works only because it was cleared
            // before the attach.
            if (r != nullptr && selects(type, *r)) ++*number;
        }
        return MDFUNC_OK;
    });
}

// Counts the records whose local_defined is exactly 1; another nonzero value does not count.
// Hybrid disks are included whichever host is current for them, so the number can be larger than
// the count of mirrors active here.
BOOL TarvosGetShmLocalNmpNumber(int* number, int* errorcode) {
    set_code(errorcode, MDFUNC_OK);
    if (number == nullptr) return null_param(__func__, "number", errorcode);
    *number = 0;
    trace(kLevelTrace, kSrcShm, __LINE__, __func__, "Enter");
    return with_shm(__func__, SHMID_CONFIG, false, errorcode, [&](AttachedShm& shm) {
        for (int i = 0; i < shm.nmp_count(); ++i) {
            const PG_SHM_HD_NMP_INFO* r = shm.config_record(i);
            if (r != nullptr && r->local_defined == 1) ++*number;
        }
        return MDFUNC_OK;
    });
}

BOOL TarvosGetNmpindexFromNmpalias(const char* mirroralias, int* index, int* errorcode) {
    set_code(errorcode, MDFUNC_OK);
    // Cleared before the alias is checked, so a null alias leaves 0 as well. As 0 is also the
    // index of the first mirror, callers must test the result and not the index.
    if (index != nullptr) *index = 0;
    if (mirroralias == nullptr) return null_param(__func__, "mirroralias", errorcode);
    if (index == nullptr) return null_param(__func__, "index", errorcode);
    trace(kLevelTrace, kSrcShm, __LINE__, __func__, "Enter: mirroralias<%s>", mirroralias);
    return with_shm(__func__, SHMID_CONFIG, false, errorcode, [&](AttachedShm& shm) {
        const int found = find_by_alias(shm, mirroralias);
        // The search reports a missing alias with a negative number, since 0 is a valid position.
        if (found < 0) {
            trace(kLevelError, kSrcShm, __LINE__, __func__,
                  "Md Alias<%s> Error. Can't found in shm.", mirroralias);
            return MDFUNC_ERR_ALIAS_UNKNOWN;
        }
        *index = found;
        return MDFUNC_OK;
    });
}

// No buffer length is passed, so alias must have room for a full mdalias field. The index is the
// segment position, the same one the alias lookup returns, so the two calls undo each other while
// the configuration stays unchanged.
BOOL TarvosGetShmAliasFromNmpIndex(int nmpIndex, char* alias, int* errorcode) {
    set_code(errorcode, MDFUNC_OK);
    if (alias == nullptr) return null_param(__func__, "alias", errorcode);
    trace(kLevelTrace, kSrcShm, __LINE__, __func__, "Enter: nmpIndex<%d>", nmpIndex);
    return with_shm(__func__, SHMID_CONFIG, false, errorcode, [&](AttachedShm& shm) {
        const PG_SHM_HD_NMP_INFO* r = shm.config_record(nmpIndex);
        // An index without a record ends here, before anything is copied, so the caller's buffer
        // keeps its old content.
        if (r == nullptr) return bad_index(__func__, nmpIndex, shm);
        copy_text(alias, r->mdalias);
        return MDFUNC_OK;
    });
}

// *rscType is written only on success and is not cleared beforehand, so it must not be read after
// a FALSE.
BOOL TarvosGetShmNmpTypeFromIndex(int nmpIndex, int* rscType, int* errorcode) {
    set_code(errorcode, MDFUNC_OK);
    if (rscType == nullptr) return null_param(__func__, "rscType", errorcode);
    trace(kLevelTrace, kSrcShm, __LINE__, __func__, "Enter: nmpIndex<%d>", nmpIndex);
    return with_shm(__func__, SHMID_CONFIG, false, errorcode, [&](AttachedShm& shm) {
        const PG_SHM_HD_NMP_INFO* r = shm.config_record(nmpIndex);
        if (r == nullptr) return bad_index(__func__, nmpIndex, shm);
        *rscType = r->rsc_type;
        return MDFUNC_OK;
    });
}

// Chains two transactions, alias to index and index to type, and attaches the segment twice. A
// null rscType is refused only by the second call, so an unknown alias is reported first.
BOOL TarvosGetShmNmpTypeFromAlias(const char* alias, int* rscType, int* errorcode) {
    set_code(errorcode, MDFUNC_OK);
    if (alias == nullptr) return null_param(__func__, "alias", errorcode);
    int index = 0, code = MDFUNC_OK;
    if (!TarvosGetNmpindexFromNmpalias(alias, &index, &code)) {
        MDF_TRACE(kSrcShm, kLevelError, "TarvosGetNmpindexFromNmpalias(%s) failed <0x%x>", alias,
                  code);
        set_code(errorcode, code);
        return FALSE;
    }
    // The same code variable serves again: the called function resets it to MDFUNC_OK at its
    // start, so nothing is left over from the first step.
    if (!TarvosGetShmNmpTypeFromIndex(index, rscType, &code)) {
        MDF_TRACE(kSrcShm, kLevelError, "TarvosGetShmNmpTypeFromIndex(%d) failed <0x%x>", index,
                  code);
        set_code(errorcode, code);
        return FALSE;
    }
    // errorcode still holds the MDFUNC_OK set at the top, as both inner calls reported into code.
    return TRUE;
}

// Unlike the alias lookup, this one does not clear *nmpIndex, so after an unknown path the
// caller's earlier value is still there.
BOOL TarvosGetShmNmpIndexFromNmpPath(const char* nmpPath, int* nmpIndex, int* errorcode) {
    set_code(errorcode, MDFUNC_OK);
    if (nmpPath == nullptr) return null_param(__func__, "nmpPath", errorcode);
    if (nmpIndex == nullptr) return null_param(__func__, "nmpIndex", errorcode);
    trace(kLevelTrace, kSrcShm, __LINE__, __func__, "Enter: nmpPath<%s>", nmpPath);
    return with_shm(__func__, SHMID_CONFIG, false, errorcode, [&](AttachedShm& shm) {
        const int found = find_by_path(shm, nmpPath);
        if (found < 0) {
            trace(kLevelError, kSrcShm, __LINE__, __func__,
                  "Nmp Path<%s> Error. Can't found in shm.", nmpPath);
            return MDFUNC_ERR_PATH_UNKNOWN;
        }
        *nmpIndex = found;
        return MDFUNC_OK;
    });
}

// Gives the stored local_defined value and not a plain yes or no. An unknown alias and a mirror
// that is not defined here both leave 0; the first returns FALSE with MDFUNC_ERR_ALIAS_UNKNOWN,
// the second TRUE.
BOOL TarvosGetShmNmpLocalDefined(const char* mdalias, int* isDefined, int* errorcode) {
    set_code(errorcode, MDFUNC_OK);
    if (mdalias == nullptr) return null_param(__func__, "mdalias", errorcode);
    if (isDefined == nullptr) return null_param(__func__, "isDefined", errorcode);
    *isDefined = 0;
    trace(kLevelTrace, kSrcShm, __LINE__, __func__, "Enter: mdalias<%s>", mdalias);
    return with_shm(__func__, SHMID_CONFIG, false, errorcode, [&](AttachedShm& shm) {
        // A position that is not negative was found in this same attachment, so its record is used
        // below without a null test.
        const int found = find_by_alias(shm, mdalias);
        if (found < 0) {
            trace(kLevelDetail, kSrcShm, __LINE__, __func__, "mdalias not found ");
            return MDFUNC_ERR_ALIAS_UNKNOWN;
        }
        *isDefined = shm.config_record(found)->local_defined;
        return MDFUNC_OK;
    });
}

// The number comes from mdc_num in the driver part of the mirror's configuration record. On
// failure *number is left as the caller had it.
BOOL TarvosGetShmNetNumber(int nmpIndex, int* number, int* errorcode) {
    set_code(errorcode, MDFUNC_OK);
    if (number == nullptr) {
        MDF_TRACE(kSrcShm, kLevelError, "parameter number is NULL.");
        set_code(errorcode, MDFUNC_ERR_PARAM);
        return FALSE;
    }
    trace(kLevelTrace, kSrcShm, __LINE__, __func__, "Enter: nmpIndex<%d>", nmpIndex);
    return with_shm(__func__, SHMID_CONFIG, false, errorcode, [&](AttachedShm& shm) {
        const PG_SHM_HD_NMP_INFO* r = shm.config_record(nmpIndex);
        if (r == nullptr) return bad_index(__func__, nmpIndex, shm);
        *number = r->pg_nmp_dirver.mdc_num;
        return MDFUNC_OK;
    });
}

// Reads the one status in the segment head, which belongs to no single mirror and so takes no
// index. *statusFlag is not cleared first, so it means something only after TRUE.
BOOL TarvosGetShmAgentStatus(int* statusFlag, int* errorcode) {
    set_code(errorcode, MDFUNC_OK);
    if (statusFlag == nullptr) return null_param(__func__, "statusFlag", errorcode);
    return head_word<PG_SHM_NMP_STATUSINFO_EX>(
        __func__, SHMID_AGENT, false, errorcode,
        [&](auto& h) { *statusFlag = h.agent_status.pg_agent_pid_status.agent_status; });
}

// Passes true for writable because the callback stores into the segment; the matching read passes
// false. A new setter has to do the same.
BOOL TarvosSetShmAgentStatus(int statusFlag, int* errorcode) {
    set_code(errorcode, MDFUNC_OK);
    return head_word<PG_SHM_NMP_STATUSINFO_EX>(
        __func__, SHMID_AGENT, true, errorcode,
        [&](auto& h) { h.agent_status.pg_agent_pid_status.agent_status = statusFlag; });
}

// The ratio is one value for the whole segment, kept in the head beside the agent status, and not
// a setting per mirror.
BOOL TarvosGetShmRatio(int* ratio, int* errorcode) {
    set_code(errorcode, MDFUNC_OK);
    if (ratio == nullptr) return null_param(__func__, "ratio", errorcode);
    return head_word<PG_SHM_NMP_STATUSINFO_EX>(__func__, SHMID_AGENT, false, errorcode,
                                               [&](auto& h) { *ratio = h.agent_status.ratio; });
}

// Stores the number as given, with no range check, so limits have to be enforced by the caller.
BOOL TarvosSetShmRatio(int ratio, int* errorcode) {
    set_code(errorcode, MDFUNC_OK);
    return head_word<PG_SHM_NMP_STATUSINFO_EX>(__func__, SHMID_AGENT, true, errorcode,
                                               [&](auto& h) { h.agent_status.ratio = ratio; });
}

BOOL TarvosGetShmPerfPid(int* pid, int* errorcode) {
    set_code(errorcode, MDFUNC_OK);
    if (pid == nullptr) return null_param(__func__, "pid", errorcode);
    return head_word<PG_SHM_NMP_STATUSINFO_EX>(__func__, SHMID_AGENT, false, errorcode,
                                               [&](auto& h) { *pid = h.agent_status.perf_pid; });
}

// Only records the number: no process is looked up, and an earlier pid is overwritten without a
// test.
BOOL TarvosSetShmPerfPid(int pid, int* errorcode) {
    set_code(errorcode, MDFUNC_OK);
    return head_word<PG_SHM_NMP_STATUSINFO_EX>(__func__, SHMID_AGENT, true, errorcode,
                                               [&](auto& h) { h.agent_status.perf_pid = pid; });
}

BOOL TarvosGetShmCurChangingFlag(int nmpIndex, int* curActionStatus, int* errorcode) {
    set_code(errorcode, MDFUNC_OK);
    if (curActionStatus == nullptr) return null_param(__func__, "curActionStatus", errorcode);
    return status_word(__func__, nmpIndex, false, errorcode,
                       [&](PG_SHM_NMP_STATUS& r) { *curActionStatus = r.cur_action_status; });
}

// Overwrites the flag without looking at its old value. Reading it and then setting it are two
// transactions, so another process can change it in between.
BOOL TarvosSetShmCurChangingFlag(int nmpIndex, int curChangingFlag, int* errorcode) {
    set_code(errorcode, MDFUNC_OK);
    return status_word(__func__, nmpIndex, true, errorcode,
                       [&](PG_SHM_NMP_STATUS& r) { r.cur_action_status = curChangingFlag; });
}

// svgIndex 1 means the second group and every other value the first: 0, 2 and -1 all read group 0.
// A wrong index is therefore not reported as an error.
BOOL TarvosGetShmCurSrvName(int nmpIndex, int svgIndex, char* curSrvName, int* errorcode) {
    set_code(errorcode, MDFUNC_OK);
    if (curSrvName == nullptr) return null_param(__func__, "curSrvName", errorcode);
    return status_word(__func__, nmpIndex, false, errorcode, [&](PG_SHM_NMP_STATUS& r) {
        // The copy has to happen inside the callback, while the record is still attached.
        // curSrvName needs room for a full cur_srv_name, as no length is passed.
        copy_text(curSrvName, status_group(&r, svgIndex == 1 ? 1 : 0)->cur_srv_name);
    });
}

// Chooses the group as the read does, so a stray svgIndex such as 2 replaces the name of the first
// group. Only the status record changes; the configuration segment is not touched.
BOOL TarvosSetShmCurSrvName(int nmpIndex, int svgIndex, const char* curSrvName, int* errorcode) {
    set_code(errorcode, MDFUNC_OK);
    if (curSrvName == nullptr) return null_param(__func__, "curSrvName", errorcode);
    return status_word(__func__, nmpIndex, true, errorcode, [&](PG_SHM_NMP_STATUS& r) {
        store_text(status_group(&r, svgIndex == 1 ? 1 : 0)->cur_srv_name, curSrvName);
    });
}

// The schedule is kept in the trace segment, not with the agent status, so these calls take
// SHMID_TRACE and the index selects a trace record.
BOOL TarvosGetShmScheduleFlag(int nmpIndex, int* lpscheduleFlag, int* errorcode) {
    set_code(errorcode, MDFUNC_OK);
    if (lpscheduleFlag == nullptr) return null_param(__func__, "lpscheduleFlag", errorcode);
    return trace_word(__func__, nmpIndex, false, errorcode,
                      [&](PG_SHM_TRACE_INFO& r) { *lpscheduleFlag = r.schedule.flag; });
}

// Flag and date are set by separate calls, each with its own transaction. A reader that comes
// between them can see the new flag with the old date.
BOOL TarvosSetShmScheduleFlag(int nmpIndex, int scheduleFlag, int* errorcode) {
    set_code(errorcode, MDFUNC_OK);
    return trace_word(__func__, nmpIndex, true, errorcode,
                      [&](PG_SHM_TRACE_INFO& r) { r.schedule.flag = scheduleFlag; });
}

// The date is handed out as the stored int, without conversion, and whether the schedule flag is
// set makes no difference. After a failure *lpscheduleDate is unchanged.
BOOL TarvosGetShmRecoveryDate(int nmpIndex, int* lpscheduleDate, int* errorcode) {
    set_code(errorcode, MDFUNC_OK);
    if (lpscheduleDate == nullptr) return null_param(__func__, "lpscheduleDate", errorcode);
    return trace_word(__func__, nmpIndex, false, errorcode,
                      [&](PG_SHM_TRACE_INFO& r) { *lpscheduleDate = r.schedule.date; });
}

// Stores the date without checking its form and leaves the schedule flag alone, so a caller that
// wants both changed has to make both calls.
BOOL TarvosSetShmRecoveryDate(int nmpIndex, int scheduleDate, int* errorcode) {
    set_code(errorcode, MDFUNC_OK);
    return trace_word(__func__, nmpIndex, true, errorcode,
                      [&](PG_SHM_TRACE_INFO& r) { r.schedule.date = scheduleDate; });
}

}  // extern "C"
