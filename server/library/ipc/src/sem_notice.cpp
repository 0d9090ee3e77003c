// Named notices and critical sections of the cluster semaphore set: one post and one
// timed wait per notice, one enter and one leave per section.
#include "ipc_modules.h"
#include "moxipc.h"

namespace moxipc {
namespace {

// Gives the numbered operations of the semaphore set named C entry points with trace and log
// lines. Four helpers do the work, and two macros generate most of the exported functions from
// them; the rest are written out because they need a count, a timeout, a drain loop or another
// trace name. post and leave turn a failure into SEM_ERR_POST, whereas wait and enter hand back
// the underlying result. The helpers take the exported function's name, so the trace shows that
// name and not their own.
int post(const char* func, int num, const char* name, int op = 1) {
    auto& log = sem_module().log();
    Trace trace(log, func, __LINE__);
    int rc = sem_set(num, op);
    if (rc != 0) {
        IPC_LOG(log, kError, "sem_set(%s) failed(ret=%d)", name, rc);
        return trace.ret(SEM_ERR_POST, __LINE__);
    }
    return trace.ret(0, __LINE__);
}

int wait(const char* func, int num, const char* name, int tout) {
    auto& log = sem_module().log();
    Trace trace(log, func, __LINE__);
    int rc = sem_wait_timeout(num, tout);
    // Logged as detail, not as an error as in post(), and the caller gets the code of
    // sem_wait_timeout itself.
    if (rc != 0) IPC_LOG(log, kDetail, "sem_wait_timeout(%s) failed(ret=%d)", name, rc);
    return trace.ret(rc, __LINE__);
}

// The caller has to test the result, which is that of sem_entercrit unchanged, before it relies on
// the section.
int enter(const char* func, int num, const char* name) {
    auto& log = sem_module().log();
    Trace trace(log, func, __LINE__);
    int rc = sem_entercrit(num);
    if (rc != 0) IPC_LOG(log, kError, "sem_entercrit(%s) failed(ret=%d)", name, rc);
    return trace.ret(rc, __LINE__);
}

int leave(const char* func, int num, const char* name) {
    auto& log = sem_module().log();
    Trace trace(log, func, __LINE__);
    int rc = sem_leavecrit(num);
    if (rc != 0) {
        IPC_LOG(log, kError, "sem_leavecrit(%s) failed(ret=%d)", name, rc);
        // The original code is kept in the log line alone.
        return trace.ret(SEM_ERR_POST, __LINE__);
    }
    return trace.ret(0, __LINE__);
}

}  // namespace
}  // namespace moxipc

// NAME serves as the semaphore number and, through #NAME, as the text in the log. The pair
// (pmnotice, PM_NOTICE) yields sem_set_pmnotice() and sem_wait_pmnotice(tout), and __func__ inside
// them is that generated name.
#define MOX_SEM_NOTICE(suffix, NAME)                      \
    MOX_API int sem_set_##suffix(void) {                  \
        return moxipc::post(__func__, NAME, #NAME);       \
    }                                                     \
    MOX_API int sem_wait_##suffix(int tout) {             \
        return moxipc::wait(__func__, NAME, #NAME, tout); \
    }

MOX_SEM_NOTICE(pmnotice, PM_NOTICE)
MOX_SEM_NOTICE(nmnotice, NM_NOTICE)
MOX_SEM_NOTICE(rcnotice, RC_NOTICE)
MOX_SEM_NOTICE(rmnotice, RM_NOTICE)
MOX_SEM_NOTICE(cmdnotice, CMD_NOTICE)
MOX_SEM_NOTICE(nmchange, NM_CHANGE)
MOX_SEM_NOTICE(statchange, STAT_CHANGE)
MOX_SEM_NOTICE(nmdecision, NM_DECISION)
MOX_SEM_NOTICE(rcreply, RC_REPLY)
MOX_SEM_NOTICE(rcaction, RC_ACTION)
MOX_SEM_NOTICE(ratiochange, RATIO_CHANGE)
MOX_SEM_NOTICE(npresolve, NP_RESOLVE)
MOX_SEM_NOTICE(npchange, NPSTAT_CHANGE)
MOX_SEM_NOTICE(rmchgconf, CONF_RMCHG)
MOX_SEM_NOTICE(mibchgconf, CONF_MIBCHG)

MOX_API int sem_set_downnotify(int op) {
    // op goes to sem_set as given, while the generated setters use post()'s default of 1.
    return moxipc::post(__func__, HB_DOWNNOTIFY, "HB_DOWNNOTIFY", op);
}
MOX_API int sem_wait_downnotify(int tout) {
    return moxipc::wait(__func__, HB_DOWNNOTIFY, "HB_DOWNNOTIFY", tout);
}

// An old command notice must not end the command's next wait early.
MOX_API int sem_clear_cmdnotice(void) {
    moxipc::Trace trace(moxipc::sem_module().log(), __func__, __LINE__);
    // Takes one old post per round, so three pending posts mean three rounds. Any non-zero result
    // ends the loop, and the function returns 0 whatever that result was.
    while (sem_check(CMD_NOTICE) == 0) {
    }
    return trace.ret(0, __LINE__);
}

// Level-triggered: any number of posts between two waits leaves one pending notice.
MOX_API int sem_set_tinfochange(void) {
    auto& log = moxipc::sem_module().log();
    moxipc::Trace trace(log, __func__, __LINE__);
    // The drain has to come before the post; the other way round it would swallow the new notice.
    // With two posts still pending, it takes both and the post below brings the count to 1. The
    // noundo calls keep the kernel from reversing the post when the posting process ends.
    while (sem_check_noundo(TIMEINFO_CHG) == 0) {
    }
    int rc = sem_set_noundo(TIMEINFO_CHG, 1);
    if (rc != 0) {
        IPC_LOG(log, moxipc::kError, "sem_set(TIMEINFO_CHG) failed(ret=%d)", rc);
        return trace.ret(SEM_ERR_POST, __LINE__);
    }
    return trace.ret(0, __LINE__);
}

MOX_API int sem_wait_tinfochange(int tout) {
    auto& log = moxipc::sem_module().log();
    moxipc::Trace trace(log, __func__, __LINE__);
    // Uses the noundo wait to match the setter: with undo, a notice already taken would come back
    // when the waiter exits.
    int rc = sem_wait_timeout_noundo(TIMEINFO_CHG, tout);
    if (rc != 0) {
        IPC_LOG(log, moxipc::kDetail, "sem_wait_timeout(TIMEINFO_CHG) failed(ret=%d)", rc);
    }
    return trace.ret(rc, __LINE__);
}

// Same scheme as MOX_SEM_NOTICE, for sections entered without a timeout.
#define MOX_SEM_CRIT(suffix, NAME)                   \
    MOX_API int sem_entercrit_##suffix(void) {       \
        return moxipc::enter(__func__, NAME, #NAME); \
    }                                                \
    MOX_API int sem_leavecrit_##suffix(void) {       \
        return moxipc::leave(__func__, NAME, #NAME); \
    }

MOX_SEM_CRIT(ifconfig, IFCONFIG)
MOX_SEM_CRIT(mount, MOUNT)
MOX_SEM_CRIT(shmevt, SHMEVT)
MOX_SEM_CRIT(shmosm, SHMOSM)

MOX_API int sem_entercrit_vxcmd(void) {
    return moxipc::enter(__func__, VXCMD, "VXCMD");
}
MOX_API int sem_leavecrit_vxcmd(void) {
    // The trace name is spelled out here and ends in capitals, so search the log for that spelling
    // and not for the exported name.
    return moxipc::leave("sem_leavecrit_VXCMD", VXCMD, "VXCMD");
}

MOX_API int sem_entercrit_shmevtrw(int tout) {
    auto& log = moxipc::sem_module().log();
    moxipc::Trace trace(log, __func__, __LINE__);
    // A tout of 0 or below selects the call without a timeout; a tout of 5 calls
    // sem_entercrit_to(SHMEVTRW, 5). The error line names sem_entercrit in both cases.
    int rc = tout <= 0 ? sem_entercrit(SHMEVTRW) : sem_entercrit_to(SHMEVTRW, tout);
    if (rc != 0) IPC_LOG(log, moxipc::kError, "sem_entercrit(SHMEVTRW) failed(ret=%d)", rc);
    return trace.ret(rc, __LINE__);
}
MOX_API int sem_leavecrit_shmevtrw(void) {
    // The same leave serves both ways of entering.
    return moxipc::leave(__func__, SHMEVTRW, "SHMEVTRW");
}
