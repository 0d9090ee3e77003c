// Private semaphore sets: anonymous sets for a program's own threads or processes.
// No key file and no count; the creator hands out the identifier and removes the set.
// Only the creator's user may use them (mode 0600).
#include <sys/ipc.h>
#include <sys/sem.h>

#include <cerrno>
#include <climits>

#include "ipc_modules.h"
#include "moxipc.h"
#include "sem_sync.h"

namespace {
// Creates, posts, takes and removes semaphore sets that are known by their identifier alone.
// sem_priv_create hands the identifier out through its argument and the other calls need it;
// sem_priv_wait and sem_priv_check share priv_take and differ in whether they block. No state is
// kept here: sem_module() lends its log, and the cluster set itself is not touched. The operations
// carry no undo, so a count taken by a process that dies stays taken.
constexpr int ipcprivmode = 0600;
}

MOX_API int sem_priv_create(int* privid, int nsem) {
    auto& log = moxipc::sem_module().log();
    moxipc::Trace trace(log, __func__, __LINE__);
    if (privid == nullptr || nsem <= 0) {
        IPC_LOG(log, moxipc::kError, "invalid argument");
        return trace.ret(SEMPRIV_ERR_INVAL, __LINE__);
    }
    *privid = 0;
    // IPC_PRIVATE makes a new set on each call, so no key has to be agreed on and two creators do
    // not end up with the same set.
    int id = semget(IPC_PRIVATE, nsem, ipcprivmode);
    if (id == -1) {
        IPC_LOG(log, moxipc::kError, "semget(create) failed(errno:%d)", errno);
        return trace.ret(SEMPRIV_ERR_CREATE, __LINE__);
    }
    // POSIX does not promise the values of a new set, though Linux starts them at 0. Taking until
    // the check fails leaves 0 either way.
    for (int i = 0; i < nsem; ++i) {
        while (sem_priv_check(id, i) == 0) {
        }
    }
    *privid = id;
    return trace.ret(0, __LINE__);
}

MOX_API int sem_priv_delete(int privid) {
    auto& log = moxipc::sem_module().log();
    moxipc::Trace trace(log, __func__, __LINE__);
    if (privid < 0) {
        IPC_LOG(log, moxipc::kError, "invalid argument");
        return trace.ret(SEMPRIV_ERR_INVAL, __LINE__);
    }
    // Programs blocked in sem_priv_wait wake with EIDRM and get SEMPRIV_ERR_SEMOP. The 0 is a
    // semaphore number, which IPC_RMID ignores.
    if (semctl(privid, 0, IPC_RMID) != 0) {
        IPC_LOG(log, moxipc::kError, "semctl(delete) failed(errno:%d)", errno);
        return trace.ret(SEMPRIV_ERR_DELETE, __LINE__);
    }
    return trace.ret(0, __LINE__);
}

MOX_API int sem_priv_set(int privid, int id, int op) {
    auto& log = moxipc::sem_module().log();
    moxipc::Trace trace(log, __func__, __LINE__);
    if (privid < 0) {
        IPC_LOG(log, moxipc::kError, "invalid argument");
        return trace.ret(SEMPRIV_ERR_INVAL, __LINE__);
    }
    if (id < 0) {
        IPC_LOG(log, moxipc::kError, "invalid sem number(privid:%d,id:%d,op:%d)", privid, id, op);
        return trace.ret(SEMPRIV_ERR_SEMNUM, __LINE__);
    }
    // sem_op is a short: cut to 16 bits, an op of 65535 would become -1 and take instead of
    // posting.
    if (op < SHRT_MIN || op > SHRT_MAX) {
        IPC_LOG(log, moxipc::kError, "invalid argument");
        return trace.ret(SEMPRIV_ERR_INVAL, __LINE__);
    }
    sembuf sb{static_cast<unsigned short>(id), static_cast<short>(op), 0};
    moxipc::sem_before_op(privid, id, op);
    if (semop(privid, &sb, 1) != 0) {
        IPC_LOG(log, moxipc::kError, "semop(privid:%d,id:%d,op:%d) failed(errno:%d)", privid, id,
                op, errno);
        return trace.ret(SEMPRIV_ERR_SEMOP, __LINE__);
    }
    moxipc::sem_after_op(privid, id, op);
    return trace.ret(0, __LINE__);
}

namespace {
int priv_take(const char* func, int privid, int id, bool nowait) {
    auto& log = moxipc::sem_module().log();
    moxipc::Trace trace(log, func, __LINE__);
    if (privid < 0) {
        IPC_LOG(log, moxipc::kError, "invalid argument");
        return trace.ret(SEMPRIV_ERR_INVAL, __LINE__);
    }
    if (id < 0) {
        IPC_LOG(log, moxipc::kError, "invalid sem number(privid:%d,id:%d)", privid, id);
        return trace.ret(SEMPRIV_ERR_SEMNUM, __LINE__);
    }
    sembuf sb{static_cast<unsigned short>(id), -1, static_cast<short>(nowait ? IPC_NOWAIT : 0)};
    // An empty semaphore and a real failure give a checker the same SEMPRIV_ERR_SEMOP; the errno
    // in the log line tells them apart.
    if (semop(privid, &sb, 1) != 0) {
        // Nothing posted is a check's normal answer.
        IPC_LOG(log, nowait ? moxipc::kCheck : moxipc::kError,
                "semop(privid:%d,id:%d) failed(errno:%d)", privid, id, errno);
        return trace.ret(SEMPRIV_ERR_SEMOP, __LINE__);
    }
    moxipc::sem_acquired(privid, id);
    return trace.ret(0, __LINE__);
}
}  // namespace

MOX_API int sem_priv_wait(int privid, int id) {
    return priv_take(__func__, privid, id, false);
}
MOX_API int sem_priv_check(int privid, int id) {
    return priv_take(__func__, privid, id, true);
}
