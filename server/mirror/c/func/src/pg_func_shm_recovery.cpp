// Recovery progress of a mirror in SHMID_AGENT, checked against the recovering process:
// a recovery whose process died is reset by the first reader that notices, and the trace
// segment remembers the last state a reader saw so that each change is logged once. Also
// the cluster's time-out ratio and the agent-record operations nothing maintains.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "cs_fd.h"
#include "mdfunc_shm_int.h"
#include "mdfunc_thread.h"
#include "moxipc.h"

namespace mdfunc {
namespace {

// Set at one place, after a complete attach, read and detach in TarvosGetShmTORatio, and never
// cleared. From then on a failed attach is no longer traced, and failing calls still report TRUE
// through flag. It is atomic because calls on several threads may share it.
std::atomic<bool> ratio_ever_read{false};

// Program names of the mirror programs a recovery may run in.
constexpr const char* kRecoveryPrograms[] = {"moxmdw",    "moxmdctrl", "moxhdw",
                                             "moxhdctrl", "shm",       "moxmdagent"};

// Decides in two steps: signal 0 asks the kernel whether the pid exists, then the program name in
// /proc tells whether it is a mirror program. The second step matters because a pid can be reused
// by an unrelated process after the recovery has ended.
bool process_runs_recovery(pid_t pid) {
    if (pid <= 0) {
        MDF_TRACE(kSrcShm, kLevelDetail, "process pid <%d> is error.", pid);
        return false;
    }
    // Signal 0 delivers nothing and just tests for existence. Only ESRCH proves that the process
    // is gone; EPERM, for example, means it exists under another user, so the check goes on.
    if (kill(pid, 0) != 0 && errno == ESRCH) {
        MDF_TRACE(kSrcShm, kLevelError, "Recovery process <%d> abnormally aborted.", pid);
        return false;
    }
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/cmdline", pid);
    const cs::UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC));
    if (!fd) return false;
    char cmdline[2048];
    ssize_t n;
    // A signal may interrupt the read before any byte arrives; without the retry that would count
    // as no recovery.
    do {
        n = read(fd.get(), cmdline, sizeof cmdline - 1);
    } while (n < 0 && errno == EINTR);
    // An empty command line, as a zombie or a kernel thread has, counts as not running a recovery.
    if (n <= 0) return false;
    cmdline[n] = '\0';  // the first element ends at its NUL
    // The search sees just the program name, not its arguments, because strstr stops at the first
    // NUL. It is a substring match, so a directory in front of the name does no harm:
    // "/usr/bin/moxmdw" matches "moxmdw".
    for (const char* name : kRecoveryPrograms) {
        if (std::strstr(cmdline, name) != nullptr) return true;
    }
    return false;
}

// Works in up to three separate attachments: the last seen state from SHMID_TRACE, the live record
// from SHMID_AGENT, then SHMID_TRACE again if something changed. The segments are not nested, so a
// new step must not attach one inside the callback of another.
BOOL recovery_info(const char* func, int nmpindex, PG_SHM_RECOVERY_INFO* info, int* errorcode,
                   bool check_process) {
    set_code(errorcode, MDFUNC_OK);
    if (info == nullptr) {
        trace(kLevelError, kSrcShm, __LINE__, func, "parameter recoveryinfo<0x%x> is invalid", 0);
        set_code(errorcode, MDFUNC_ERR_PARAM);
        return FALSE;
    }
    trace(kLevelTrace, kSrcShm, __LINE__, func, "Enter, nmpindex<%d>", nmpindex);
    std::string nmppath;
    int seen_status = 0, seen_cancel = 0;
    if (!with_shm(func, SHMID_TRACE, true, errorcode, [&](AttachedShm& shm) {
            const PG_SHM_TRACE_INFO* t = shm.trace_record(nmpindex);
            if (t == nullptr) return bad_index(func, nmpindex, shm);
            // The stored path may fill its field without a terminating NUL, so the length is
            // bounded by the field size.
            nmppath.assign(t->path.nmppath, strnlen(t->path.nmppath, sizeof t->path.nmppath));
            seen_status = t->shmRecovery.recovery_status;
            seen_cancel = t->shmRecovery.cancle_status;
            return MDFUNC_OK;
        })) {
        return FALSE;
    }
    PG_SHM_RECOVERY_INFO now{};
    if (!with_shm(func, SHMID_AGENT, true, errorcode, [&](AttachedShm& shm) {
            PG_SHM_NMP_STATUS* r = shm.status_record(nmpindex);
            if (r == nullptr) return bad_index(func, nmpindex, shm);
            PG_SHM_RECOVERY_INFO& rec = r->pg_nmp_recovery_info;
            // The process check runs with SHMID_AGENT held, bounded by its time-out.
            if (check_process && rec.recovery_pid > 0 && !TarvosIsProcessRun(rec.recovery_pid)) {
                trace(
                    kLevelError, kSrcShm, __LINE__, func,
                    "<%s> Recovery abnormally abort !Shm recovery_pid<%d> Shm recovery_status<%d>",
                    nmppath.c_str(), rec.recovery_pid, rec.recovery_status);
                // With the pid at -1, later readers skip the process check and do not trace the
                // abort again. The two iteration fields keep their values. If the last seen status
                // was 1, the 0 stored here also shows up below as a change from 1 to 0.
                rec.recovery_status = 0;
                rec.cancle_status = 0;
                rec.starttime = 0;
                rec.recovery_total = 0;
                rec.recovery_current = 0;
                rec.recovery_pid = -1;
            }
            // Copied after a possible reset, so the caller and the comparison below see the reset
            // values.
            now = rec;
            return MDFUNC_OK;
        })) {
        return FALSE;
    }
    // The caller's own recovery_pid survives the whole-record copy; the pid in the segment is not
    // handed out through this call.
    const int32_t keep_pid = info->recovery_pid;
    *info = now;
    info->recovery_pid = keep_pid;
    const bool status_changed = now.recovery_status != seen_status;
    const bool cancel_changed = now.cancle_status != seen_cancel;
    if (status_changed) {
        trace(kLevelInfo, kSrcShm, __LINE__, func,
              "<%s> recovery_status changed : old<%d> new <%d>", nmppath.c_str(), seen_status,
              now.recovery_status);
    }
    if (cancel_changed) {
        trace(kLevelInfo, kSrcShm, __LINE__, func, "<%s> cancle_status changed : old<%d> new <%d>",
              nmppath.c_str(), seen_cancel, now.cancle_status);
    }
    // The usual case of an unchanged state ends here and spares the second attachment of
    // SHMID_TRACE.
    if (!status_changed && !cancel_changed) return TRUE;
    // Storing the new pair is what keeps the next reader from logging the same change again. The
    // caller's info is already filled in, even if this attachment fails and the call returns
    // FALSE.
    return with_shm(func, SHMID_TRACE, true, errorcode, [&](AttachedShm& shm) {
        PG_SHM_TRACE_INFO* t = shm.trace_record(nmpindex);
        if (t == nullptr) return bad_index(func, nmpindex, shm);
        t->shmRecovery.recovery_status = now.recovery_status;
        t->shmRecovery.cancle_status = now.cancle_status;
        return MDFUNC_OK;
    });
}

}  // namespace
}  // namespace mdfunc

using namespace mdfunc;

extern "C" {

// Runs the check through run_timed, so that a stuck /proc read need not block the caller. FALSE
// covers a missing process, another program, a time-out and a thread error alike; just the trace
// tells them apart.
BOOL TarvosIsProcessRun(pid_t pid) {
    // Shared between this call and the worker: after a time-out the worker may still write its
    // answer when this frame is gone, so a reference to a local variable would not do.
    auto answer = std::make_shared<std::atomic<bool>>(false);
    const int run = run_timed(-1, [answer, pid] { *answer = process_runs_recovery(pid); });
    if (run == MDFUNC_OK) return *answer ? TRUE : FALSE;
    if (run == kThreadTimeout) {
        MDF_TRACE(kSrcShm, kLevelError, "tarvos_is_process_run_thread timeout");
    } else {
        MDF_TRACE(kSrcShm, kLevelError, "tarvos_is_process_run_thread error(%x)", run);
    }
    return FALSE;
}

BOOL TarvosGetShmRecoveryInfo(int nmpindex, PG_SHM_RECOVERY_INFO* recoveryinfo, int* errorcode) {
    return recovery_info(__func__, nmpindex, recoveryinfo, errorcode, true);
}

// Returns the record as it stands: a recovery whose process has died is neither noticed nor reset
// here.
BOOL TarvosGetShmRecoveryInfoNoProcCheck(int nmpindex, PG_SHM_RECOVERY_INFO* recoveryinfo,
                                         int* errorcode) {
    return recovery_info(__func__, nmpindex, recoveryinfo, errorcode, false);
}

// Bit n of setflag selects field n of the tables below; the other fields keep their values. For
// example 0x21 has bits 0 and 5 set and writes recovery_status and recovery_pid.
BOOL TarvosSetShmRecoveryInfo(int nmpindex, int setflag, const PG_SHM_RECOVERY_INFO* recoveryinfo,
                              int* errorcode) {
    set_code(errorcode, MDFUNC_OK);
    if (recoveryinfo == nullptr) {
        MDF_TRACE(kSrcShm, kLevelError, "parameter recoveryinfo<0x%x> is invalid", 0);
        set_code(errorcode, MDFUNC_ERR_PARAM);
        return FALSE;
    }
    return with_shm(__func__, SHMID_AGENT, true, errorcode, [&](AttachedShm& shm) {
        MDF_TRACE(kSrcShm, kLevelDetail, "recoverconfig number<%d>", shm.nmp_count());
        PG_SHM_NMP_STATUS* r = shm.status_record(nmpindex);
        if (r == nullptr) return bad_index(__func__, nmpindex, shm);
        PG_SHM_RECOVERY_INFO& rec = r->pg_nmp_recovery_info;
        // Both tables must list the fields in the same order, and that order is the meaning of the
        // setflag bits for callers, so entries must not be moved.
        int32_t* const to[] = {&rec.recovery_status,   &rec.cancle_status,    &rec.starttime,
                               &rec.recovery_total,    &rec.recovery_current, &rec.recovery_pid,
                               &rec.current_iteration, &rec.total_iteration};
        const int32_t* const from[] = {
            &recoveryinfo->recovery_status,   &recoveryinfo->cancle_status,
            &recoveryinfo->starttime,         &recoveryinfo->recovery_total,
            &recoveryinfo->recovery_current,  &recoveryinfo->recovery_pid,
            &recoveryinfo->current_iteration, &recoveryinfo->total_iteration};
        // Bits above 7 are ignored, and a setflag without any of the eight bits succeeds without
        // writing.
        for (int bit = 0; bit < 8; ++bit) {
            if (setflag & (1 << bit)) *to[bit] = *from[bit];
        }
        return MDFUNC_OK;
    });
}

// ratio and period are written just on full success, while a non-null flag is set on each path.
// Each output pointer may be null.
BOOL TarvosGetShmTORatio(int* ratio, int* period, BOOL* flag, int* lpErrCode) {
    set_code(lpErrCode, MDFUNC_OK);
    int r = 0, p = 0;
    int rc = shmcm_attach();
    if (rc != 0) {
        if (!ratio_ever_read)
            MDF_TRACE(kSrcShm, kLevelDetail, "shmcm_attach() failed. (ret=%d)", rc);
        set_code(lpErrCode, MDFUNC_ERR_ATTACH_MAP);
    } else if ((rc = shmcm_getratio(&r, &p)) != 0) {
        MDF_TRACE(kSrcShm, kLevelError, "shmcm_getratio() failed. (ret=%d)", rc);
        set_code(lpErrCode, MDFUNC_ERR_RATIO);
        // The attach had succeeded, so it has to be undone on this path too.
        shmcm_detach();
    } else if ((rc = shmcm_detach()) != 0) {
        MDF_TRACE(kSrcShm, kLevelError, "shmcm_detach() failed. (ret=%d)", rc);
        set_code(lpErrCode, MDFUNC_ERR_DETACH);
        shmcm_detach();
    } else {
        ratio_ever_read = true;
        // Callers never get a ratio below 1: a stored 0 or negative value is returned as 1.
        if (r < 1) r = 1;
        MDF_TRACE(kSrcShm, kLevelDetail, "ratio : %d", r);
        if (ratio) *ratio = r;
        if (period) *period = p;
        if (flag) *flag = TRUE;
        return TRUE;
    }
    // On failure the flag tells whether an earlier call in this process got a ratio, not whether
    // this one did.
    if (flag) *flag = ratio_ever_read ? TRUE : FALSE;
    return FALSE;
}

// Nothing maintains the agent record: both only report success.
BOOL TarvosGetShmAgentInfo(PG_SHM_AGENT_STATUS*, int* errorcode) {
    set_code(errorcode, MDFUNC_OK);
    return TRUE;
}

BOOL TarvosSetShmAgentInfo(int, int, const PG_AGENT_PID_STATUS*, int* errorcode) {
    set_code(errorcode, MDFUNC_OK);
    return TRUE;
}

// The caller gets TRUE and MDFUNC_OK whatever the agent-record call answers; a failure would
// appear in the trace alone.
BOOL TarvosWriteSocketFlag(int flag, int* errorcode) {
    const PG_AGENT_PID_STATUS mark{flag, 0};
    int code = MDFUNC_OK;
    if (!TarvosSetShmAgentInfo(0, 1, &mark, &code)) {
        MDF_TRACE(kSrcShm, kLevelError, "TarvosWriteSocketFlag falied! errorno<%x>", code);
    }
    set_code(errorcode, MDFUNC_OK);
    return TRUE;
}

BOOL TarvosSocketFlagWrited(int* errorcode) {
    PG_SHM_AGENT_STATUS record{};  // zeroed: the agent-info read fills nothing in
    int code = MDFUNC_OK;
    if (!TarvosGetShmAgentInfo(&record, &code)) {
        MDF_TRACE(kSrcShm, kLevelError, "TarvosSocketFlagWrited falied! errorno<%x>", code);
        set_code(errorcode, code);
        return FALSE;
    }
    set_code(errorcode, MDFUNC_OK);
    // FALSE with MDFUNC_OK means that no flag is recorded, while FALSE with another code means
    // that the read failed, so callers need the code to tell them apart. As long as the read fills
    // nothing in, the zeroed record gives the first of these.
    return record.pg_agent_pid_status[0].agent_pid != 0 ? TRUE : FALSE;
}

}  // extern "C"
