// Numbered operations on the cluster semaphore set. Notices (0-31) are counted
// without undo; critical sections (32-63) are taken with undo so the kernel gives a
// section back when its holder dies. Timed waits take what is pending at once and then
// wait in the kernel for the rest of their time, so a post wakes them without delay.
#include <sys/sem.h>

#include <cerrno>
#include <climits>

#include "ipc_modules.h"
#include "moxipc.h"
#include "sem_sync.h"

namespace moxipc {
namespace {

// Turns calls on numbered semaphores into single-operation semop() calls on the set held by
// sem_module(). Posts go through sem_add and takes through sem_take; timed_wait tries a
// non-blocking take first and hands the remaining wait to take_within. The critical-section calls
// check the number and then build on the same functions. The set must be created or attached
// first: without an identifier sem_add and sem_take answer SEM_ERR_NOTINIT. Enter and leave belong
// together, because the kernel keeps one undo balance per process and semaphore.
enum class Undo { by_number, never };

// Has to pass before a number is cast to unsigned short for the sembuf: -1 would otherwise arrive
// as 65535.
bool in_set(int id) {
    return id >= 0 && id < SEM_NUM;
}
bool is_crit(int id) {
    return id >= SEM_CRIT_FIRST && id <= SEM_CRIT_LAST;
}

// Numbers below 32 get no undo in either mode. From 32 on, by_number asks for SEM_UNDO: a take of
// -1 records +1, which the kernel applies when the process exits, and the matching post records -1
// and brings the balance back to 0.
short undo_flag(int id, Undo undo) {
    return undo == Undo::by_number && id >= 32 ? SEM_UNDO : 0;
}

// There is no IPC_NOWAIT here, so the call can block: op -2 on a value of 1 sleeps until another
// post, and op 0 sleeps until the value is 0.
int sem_add(const char* func, int id, int op, Undo undo) {
    auto& m = sem_module();
    Trace trace(m.log(), func, __LINE__);
    if (m.id() == -1) {
        IPC_LOG(m.log(), kError, "not init");
        return trace.ret(SEM_ERR_NOTINIT, __LINE__);
    }
    if (!in_set(id)) {
        IPC_LOG(m.log(), kError, "invalid sem number(id:%d,op:%d)", id, op);
        return trace.ret(SEM_ERR_SEMNUM, __LINE__);
    }
    // Cut to 16 bits, a large post would turn into a blocking decrement.
    if (op < SHRT_MIN || op > SHRT_MAX) {
        IPC_LOG(m.log(), kError, "invalid argument");
        return trace.ret(SEM_ERR_INVAL, __LINE__);
    }
    sembuf sb{static_cast<unsigned short>(id), static_cast<short>(op), undo_flag(id, undo)};
    // The release is recorded before semop(), because a waiter may wake and record its acquire
    // before this thread runs again.
    sem_before_op(m.id(), id, op);
    if (semop(m.id(), &sb, 1) != 0) {
        IPC_LOG(m.log(), kError, "semop(id:%d,op:%d) failed(errno:%d)", id, op, errno);
        return trace.ret(SEM_ERR_SEMOP, __LINE__);
    }
    sem_after_op(m.id(), id, op);
    return trace.ret(0, __LINE__);
}

int sem_take(const char* func, int id, Undo undo, bool nowait) {
    auto& m = sem_module();
    Trace trace(m.log(), func, __LINE__);
    if (m.id() == -1) {
        IPC_LOG(m.log(), kError, "not init");
        return trace.ret(SEM_ERR_NOTINIT, __LINE__);
    }
    if (!in_set(id)) {
        IPC_LOG(m.log(), kError, "invalid sem number(id:%d)", id);
        return trace.ret(SEM_ERR_SEMNUM, __LINE__);
    }
    // With IPC_NOWAIT an empty semaphore fails with EAGAIN instead of sleeping. A blocked take
    // interrupted by a signal handler fails with EINTR and also comes back as SEM_ERR_SEMOP.
    sembuf sb{static_cast<unsigned short>(id), -1,
              static_cast<short>(undo_flag(id, undo) | (nowait ? IPC_NOWAIT : 0))};
    if (semop(m.id(), &sb, 1) != 0) {
        // A check that finds nothing posted is its normal answer.
        IPC_LOG(m.log(), nowait ? kCheck : kError, "semop(id:%d) failed(errno:%d)", id, errno);
        return trace.ret(SEM_ERR_SEMOP, __LINE__);
    }
    sem_acquired(m.id(), id);
    return trace.ret(0, __LINE__);
}

int timed_wait(const char* func, int id, int tout, Undo undo) {
    auto& m = sem_module();
    Trace trace(m.log(), func, __LINE__);
    const bool noundo = undo == Undo::never;
    if (tout == -1) {
        // An endless wait hands the take's own code to the caller, while the two branches below
        // turn a failed take into SEM_ERR_TIMEOUT.
        int rc = noundo ? sem_wait_noundo(id) : sem_wait_block(id);
        if (rc != 0) {
            IPC_LOG(m.log(), kError,
                    noundo ? "sem_wait_noundo(%d) failed(ret=%d)" : "sem_wait(%d) failed(ret=%d)",
                    id, rc);
        }
        return trace.ret(rc, __LINE__);
    }
    if (tout < -1) {
        IPC_LOG(m.log(), kError, "invalid argument");
        return trace.ret(SEM_ERR_INVAL, __LINE__);
    }
    if (tout == 0) {
        int rc = noundo ? sem_check_noundo(id) : sem_check(id);
        if (rc != 0) {
            IPC_LOG(m.log(), kDetail,
                    noundo ? "sem_check_noundo(%d) failed(ret=%d)" : "sem_check(%d) failed(ret=%d)",
                    id, rc);
            return trace.ret(SEM_ERR_TIMEOUT, __LINE__);
        }
        return trace.ret(0, __LINE__);
    }
    int rc = noundo ? sem_check_noundo(id) : sem_check(id);
    // take_within runs when the first try failed and gets the same undo flag: under by_number, id
    // 40 is taken with SEM_UNDO on both paths and id 5 on neither.
    if (rc == 0 || take_within(m.id(), id, undo_flag(id, undo), tout))
        return trace.ret(0, __LINE__);
    IPC_LOG(m.log(), kDetail,
            noundo ? "sem_wait_noundo(%d) failed(ret=%d)" : "sem_wait(%d) failed(ret=%d)", id, rc);
    return trace.ret(SEM_ERR_TIMEOUT, __LINE__);
}

}  // namespace
}  // namespace moxipc

using moxipc::Undo;

MOX_API int sem_set(int id, int op) {
    return moxipc::sem_add(__func__, id, op, Undo::by_number);
}
// From number 32 on this pairs with sem_wait_noundo. After a take with undo it would leave +1 in
// the kernel's balance, and the exit of the process would add a second count.
MOX_API int sem_set_noundo(int id, int op) {
    return moxipc::sem_add(__func__, id, op, Undo::never);
}
MOX_API int sem_wait_block(int id) {
    return moxipc::sem_take(__func__, id, Undo::by_number, false);
}
MOX_API int sem_wait_noundo(int id) {
    return moxipc::sem_take(__func__, id, Undo::never, false);
}
MOX_API int sem_check(int id) {
    return moxipc::sem_take(__func__, id, Undo::by_number, true);
}
MOX_API int sem_check_noundo(int id) {
    return moxipc::sem_take(__func__, id, Undo::never, true);
}
MOX_API int sem_wait_timeout(int id, int tout) {
    return moxipc::timed_wait(__func__, id, tout, Undo::by_number);
}
MOX_API int sem_wait_timeout_noundo(int id, int tout) {
    return moxipc::timed_wait(__func__, id, tout, Undo::never);
}

MOX_API int sem_entercrit(int id) {
    auto& m = moxipc::sem_module();
    moxipc::Trace trace(m.log(), __func__, __LINE__);
    // sem_wait_block would accept a notice number too, where undo is off and a dead holder's count
    // would stay lost.
    if (!moxipc::is_crit(id)) {
        IPC_LOG(m.log(), moxipc::kError, "invalid sem number(id:%d)", id);
        return trace.ret(SEM_ERR_SEMNUM, __LINE__);
    }
    int rc = sem_wait_block(id);
    if (rc != 0) IPC_LOG(m.log(), moxipc::kError, "sem_wait(id:%d) failed(ret:0x%x)", id, rc);
    return trace.ret(rc, __LINE__);
}

MOX_API int sem_entercrit_to(int id, int tout) {
    auto& m = moxipc::sem_module();
    moxipc::Trace trace(m.log(), __func__, __LINE__);
    if (!moxipc::is_crit(id)) {
        IPC_LOG(m.log(), moxipc::kError, "invalid sem number(id:%d)", id);
        return trace.ret(SEM_ERR_SEMNUM, __LINE__);
    }
    int rc = SEM_ERR_TIMEOUT;
    // Zero and negative times, -1 included, end in SEM_ERR_TIMEOUT without a try; sem_wait_timeout
    // takes -1 as an endless wait and 0 as one try.
    if (tout > 0) {
        rc = sem_check(id);
        if (rc == 0 || moxipc::take_within(m.id(), id, SEM_UNDO, tout))
            return trace.ret(0, __LINE__);
    }
    IPC_LOG(m.log(), moxipc::kDetail, "sem_wait(%d) failed(ret=%d)", id, rc);
    return trace.ret(SEM_ERR_TIMEOUT, __LINE__);
}

MOX_API int sem_leavecrit(int id) {
    auto& m = moxipc::sem_module();
    moxipc::Trace trace(m.log(), __func__, __LINE__);
    if (!moxipc::is_crit(id)) {
        IPC_LOG(m.log(), moxipc::kError, "invalid sem number(id:%d)", id);
        return trace.ret(SEM_ERR_SEMNUM, __LINE__);
    }
    // The caller must hold the section. Nothing here tests that, and a post on a free section
    // raises its value from 1 to 2, which lets two holders in.
    int rc = sem_set(id, 1);
    if (rc != 0) {
        IPC_LOG(m.log(), moxipc::kError, "sem_set(id:%d) failed(ret:0x%x)", id, rc);
        return trace.ret(SEM_ERR_POST, __LINE__);
    }
    return trace.ret(0, __LINE__);
}

MOX_API int sem_initcrit(void) {
    auto& m = moxipc::sem_module();
    moxipc::Trace trace(m.log(), __func__, __LINE__);
    if (m.id() == -1) {
        IPC_LOG(m.log(), moxipc::kError, "not init");
        return trace.ret(SEM_ERR_NOTINIT, __LINE__);
    }
    // Brings a section to one count whatever it held: at 3, three checks succeed, the fourth fails
    // and ends the loop, and the post makes it 1. A section in use reads 0 and would become free,
    // so this has to run before the sections are used.
    for (int id = SEM_CRIT_FIRST; id <= SEM_CRIT_LAST; ++id) {
        while (sem_check(id) == 0) {
        }
        sem_set(id, 1);
    }
    return trace.ret(0, __LINE__);
}
