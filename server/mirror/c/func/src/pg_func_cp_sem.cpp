// The semaphores that serialise writers of the cluster partitions (5500), the work on one
// mirror (5300 + index) and a hybrid disk's heartbeat slots (5800 + index): sets of one
// semaphore, 1 when free, taken with SEM_UNDO so that a holder that dies gives it back.
// Created 0600: only root processes of this server take them.
#include <sys/ipc.h>
#include <sys/sem.h>

#include <cerrno>
#include <cstring>

#include "mdfunc_shm_int.h"

namespace {
// Creates, removes and operates System V semaphore sets found by key. Each call looks its set up
// anew with semget, so no identifiers are kept between calls. A set must have been created before
// it can be locked, and lock and unlock share one step that differs in the sign of the count
// change.
constexpr const char* kSrcCpSem = "c/func/pg_func_cp";
}

using namespace mdfunc;

extern "C" {

// IPC_EXCL makes a second creation fail with EEXIST instead of reaching the SETVAL below, which
// would reset the count to 1 under a current holder.
BOOL TarvosCreateCpSem(key_t semkey, int* lpErrCode) {
    const int semid = semget(semkey, 1, IPC_CREAT | IPC_EXCL | 0600);
    if (semid < 0) {
        const int e = errno;
        if (e == EEXIST) {
            MDF_TRACE(kSrcCpSem, kLevelError, "Cp sem is exist");
            set_code(lpErrCode, MDFUNC_ERR_CPSEM_EXISTS);
        } else {
            MDF_TRACE(kSrcCpSem, kLevelError, "Cp sem create error! errno<%d> msg<%s> semkey<%d>",
                      e, strerror(e), semkey);
            set_code(lpErrCode, MDFUNC_ERR_CPSEM_CREATE);
        }
        return FALSE;
    }
    if (semctl(semid, 0, SETVAL, 1) != 0) {
        const int e = errno;
        MDF_TRACE(kSrcCpSem, kLevelError,
                  "sem status ctl setval error. errno<%d> msg<%s> semkey<%d>", e, strerror(e),
                  semkey);
        // Removed again so that a later creation does not run into EEXIST on a set that was not
        // made free.
        semctl(semid, 0, IPC_RMID);
        set_code(lpErrCode, MDFUNC_ERR_CPSEM_CREATE);
        return FALSE;
    }
    return TRUE;
}

BOOL TarvosReleaseCpSem(key_t semkey, int* lpErrCode) {
    const int semid = semget(semkey, 1, 0);
    if (semid < 0) {
        const int e = errno;
        MDF_TRACE(kSrcCpSem, kLevelError, "cp sem get error, errno <%d> msg<%s>", e, strerror(e));
        // An absent set is no failure of the call: it returns TRUE, and only the code tells that
        // there was nothing to remove.
        set_code(lpErrCode, MDFUNC_ERR_CPSEM_ABSENT);
        return TRUE;
    }
    semctl(semid, 0, IPC_RMID);
    return TRUE;
}

static BOOL cp_sem_step(key_t semkey, short delta, int* lpErrCode) {
    const int semid = semget(semkey, 1, 0);
    if (semid < 0) {
        const int e = errno;
        MDF_TRACE(kSrcCpSem, kLevelError, "semget(%d, 1, 0600) error  errno<%d> msg<%s>", semkey, e,
                  strerror(e));
        set_code(lpErrCode, MDFUNC_ERR_RM_NO_SEM);
        return FALSE;
    }
    // A delta of -1 takes the count from 1 to 0, and +1 gives it back.
    if (lock_op(semid, delta) != 0) {
        const int e = errno;
        MDF_TRACE(kSrcCpSem, kLevelError, "semop(%d,..,1)  error. errno<%d> msg<%s> semkey<%d>",
                  semid, e, strerror(e), semkey);
        set_code(lpErrCode, MDFUNC_ERR_CPSEM_OP);
        return FALSE;
    }
    MDF_TRACE(kSrcCpSem, kLevelDetail, delta < 0 ? "lock semop succeed" : "unlock semop succeed");
    set_code(lpErrCode, MDFUNC_OK);
    return TRUE;
}

BOOL TarvosSemLock(key_t semkey, int* lpErrCode) {
    return cp_sem_step(semkey, -1, lpErrCode);
}

// Call once for each successful TarvosSemLock: an extra call would raise the count from 1 to 2 and
// let two holders in.
BOOL TarvosSemUnLock(key_t semkey, int* lpErrCode) {
    return cp_sem_step(semkey, 1, lpErrCode);
}

}  // extern "C"
