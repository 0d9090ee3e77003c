// The event semaphore set: 16 semaphores telling event watchers that something new is
// there to fetch. Its first user creates it, later users reuse it; nobody removes it,
// so a reused set keeps its values. No operation uses undo.
#include <sys/sem.h>

#include <cerrno>
#include <climits>
#include <cstdarg>

#include "ipc_modules.h"
#include "moxipc.h"
#include "sem_sync.h"

namespace moxipc {
namespace {

// Runs the event semaphores on top of a shared module class: SemevtModule supplies the settings,
// the key file and the first values, and the exported lifecycle calls pass straight to its one
// instance. Posts, waits and checks meet in semevt_op, which needs the set created or attached
// first. The timed wait combines a check with take_within, and the MEMORY_CHANGE and ALERT_CHANGE
// calls are built on semevt_set and semevt_wait_timeout with a fixed number.
constexpr ModuleDesc kSemevtDesc{"semevt",
                                 "src/semevt",
                                 "semevt.key",
                                 's',
                                 0666,
                                 {SEMEVT_ERR_NOTINIT, SEM_ERR_XMLINIT, SEM_ERR_FTOK, SEM_ERR_SEMGET,
                                  0, SEM_ERR_SETTINGS, SEM_ERR_LOADCONF, SEM_ERR_LOCK, SEM_ERR_KEYF,
                                  SEM_ERR_KEYDIR, SEM_ERR_KEYFILE, SEM_ERR_POLICY, SEM_ERR_IPATH}};

class SemevtModule final : public TypedModule<semevt_info> {
  public:
    SemevtModule() : TypedModule(kSemevtDesc, Kind::semaphore_set, SEMEVT_NUM) {}

  protected:
    // This hook and the one below go through the exported functions, so a load run by the module
    // is traced and null-checked like a direct call.
    int loadinfo(semevt_info& info, bool) override { return semevt_loadinfo(&info); }
    int createkeyf(semevt_info& info) override { return semevt_createkeyf(&info); }
    // A semaphore set is not mapped into memory, so holding an identifier is what counts as
    // attached.
    bool counts_attached() const override { return id_ != -1; }
    int32_t ref_after_create() const override { return ref_ + 1; }

    void init_contents(bool fresh, const void*) override {
        // A reused set may hold notices that watchers have yet to fetch; draining it would lose
        // them.
        if (!fresh) return;
        // semevt_check and semevt_set read the identifier through semevt_module(), so it must be
        // stored before this hook runs. Otherwise the first check of each number fails as not
        // initialised and no value changes.
        for (int i = 0; i < SEMEVT_NUM; ++i) {
            while (semevt_check(i) == 0) {
            }
        }
        // Numbers 0 to 8 stay at 0 after the drain, while 9 to 15 start with one count, so the
        // first take on one of those succeeds without a post.
        for (int i = 9; i < SEMEVT_NUM; ++i) semevt_set(i, 1);
    }
};

bool in_set(int id) {
    return id >= 0 && id < SEMEVT_NUM;
}

}  // namespace

ObjectModule& semevt_module() {
    // Built on the first call and shared by the whole process; C++ makes this first construction
    // happen once even when threads race for it.
    static SemevtModule module;
    return module;
}

}  // namespace moxipc

using moxipc::semevt_module;

MOX_API int semevt_create_attach(void) {
    moxipc::Trace trace(semevt_module().log(), __func__, __LINE__);
    return trace.ret(semevt_module().create_or_count(), __LINE__);
}
MOX_API int semevt_create(void) {
    return semevt_module().create();
}
MOX_API int semevt_attach(void) {
    return semevt_module().attach();
}
MOX_API int semevt_detach(void) {
    return semevt_module().detach();
}
MOX_API int semevt_delete(void) {
    return semevt_module().remove();
}
MOX_API int semevt_lock(void) {
    return semevt_module().lock();
}
MOX_API int semevt_unlock(void) {
    return semevt_module().unlock();
}

MOX_API int semevt_loadinfo(semevt_info* info) {
    auto& m = semevt_module();
    moxipc::Trace trace(m.log(), __func__, __LINE__);
    // Tested here because key_fields gets the record by dereferencing the pointer.
    if (info == nullptr) return trace.ret(SEM_ERR_SETTINGS, __LINE__);
    return trace.ret(moxipc::load_settings(m.desc(), m.log(), moxipc::key_fields(*info)), __LINE__);
}

MOX_API int semevt_createkeyf(semevt_info* info) {
    auto& m = semevt_module();
    moxipc::Trace trace(m.log(), __func__, __LINE__);
    if (info == nullptr) return trace.ret(SEM_ERR_KEYDIR, __LINE__);
    return trace.ret(moxipc::create_keyfile(m.desc(), m.log(), moxipc::key_fields(*info)),
                     __LINE__);
}

MOX_API int semevt_loginit(void) {
    return semevt_module().log().open();
}
MOX_API int semevt_logterm(void) {
    return semevt_module().log().close();
}
MOX_API void semevtlog(int level, const char* src, int line, const char* func, const char* fmt,
                       ...) {
    va_list ap;
    va_start(ap, fmt);
    semevt_module().log().vwrite(level, src, line, func, fmt, ap);
    va_end(ap);
}

namespace {

// One body for post, wait and check. With take set, op is ignored and -1 is used; nowait comes
// from semevt_check alone. func carries the exported name, so the trace shows what the program
// called.
int semevt_op(const char* func, int id, int op, bool take, bool nowait) {
    auto& m = semevt_module();
    moxipc::Trace trace(m.log(), func, __LINE__);
    if (m.id() == -1) {
        IPC_LOG(m.log(), moxipc::kError, "not init");
        return trace.ret(SEMEVT_ERR_NOTINIT, __LINE__);
    }
    if (!moxipc::in_set(id)) {
        if (take) {
            IPC_LOG(m.log(), moxipc::kError, "invalid sem number(id:%d)", id);
        } else {
            IPC_LOG(m.log(), moxipc::kError, "invalid sem number(id:%d,op:%d)", id, op);
        }
        return trace.ret(SEMEVT_ERR_SEMNUM, __LINE__);
    }
    // A take skips this test because its delta is fixed at -1. For a post, 65535 cut to a short
    // would also be -1.
    if (!take && (op < SHRT_MIN || op > SHRT_MAX)) {
        IPC_LOG(m.log(), moxipc::kError, "invalid argument");
        return trace.ret(SEMEVT_ERR_INVAL, __LINE__);
    }
    const int delta = take ? -1 : op;
    sembuf sb{static_cast<unsigned short>(id), static_cast<short>(delta),
              static_cast<short>(nowait ? IPC_NOWAIT : 0)};
    // A positive delta is recorded as a release before the post can wake a waiter; a negative one
    // is recorded as an acquire further down, once semop() has succeeded.
    moxipc::sem_before_op(m.id(), id, delta);
    if (semop(m.id(), &sb, 1) != 0) {
        // Kept at once, since the log call below may change errno before it is compared with
        // EAGAIN.
        const int err = errno;
        if (!take) {
            IPC_LOG(m.log(), moxipc::kError, "semop(id:%d,op:%d) failed(errno:%d)", id, op, err);
            return trace.ret(SEMEVT_ERR_SEMOP, __LINE__);
        }
        IPC_LOG(m.log(), nowait ? moxipc::kCheck : moxipc::kError, "semop(id:%d) failed(errno:%d)",
                id, err);
        // A check on a value of 0 fails with EAGAIN and gives SEMEVT_ERR_NOPOST, so callers can
        // tell "nothing new" from a removed set or another failure, which gives SEMEVT_ERR_SEMOP.
        return trace.ret(nowait && err == EAGAIN ? SEMEVT_ERR_NOPOST : SEMEVT_ERR_SEMOP, __LINE__);
    }
    moxipc::sem_after_op(m.id(), id, delta);
    return trace.ret(0, __LINE__);
}

}  // namespace

MOX_API int semevt_set(int id, int op) {
    return semevt_op(__func__, id, op, false, false);
}
MOX_API int semevt_wait(int id) {
    return semevt_op(__func__, id, -1, true, false);
}
MOX_API int semevt_check(int id) {
    return semevt_op(__func__, id, -1, true, true);
}

MOX_API int semevt_wait_timeout(int id, int tout) {
    auto& log = semevt_module().log();
    moxipc::Trace trace(log, __func__, __LINE__);
    if (tout == -1) {
        int rc = semevt_wait(id);
        if (rc != 0) IPC_LOG(log, moxipc::kError, "semevt_wait(%d) failed(ret=%d)", id, rc);
        return trace.ret(rc, __LINE__);
    }
    if (tout < -1) {
        IPC_LOG(log, moxipc::kError, "invalid argument");
        return trace.ret(SEMEVT_ERR_INVAL, __LINE__);
    }
    if (tout == 0) {
        // A single try hands its own code back, so the caller sees SEMEVT_ERR_NOPOST here, not the
        // timeout code of a longer wait.
        int rc = semevt_check(id);
        if (rc == SEMEVT_ERR_NOPOST) {
            IPC_LOG(log, moxipc::kDetail, "semaphore norenew(%d)", id);
        } else if (rc != 0) {
            IPC_LOG(log, moxipc::kDetail, "semevt_check(%d) failed(ret=%d)", id, rc);
        }
        return trace.ret(rc, __LINE__);
    }
    int rc = semevt_check(id);
    // The flag argument is 0 because this set works without undo. If the wait fails too, the log
    // shows the code of the first check and the caller gets SEMEVT_ERR_TIMEOUT.
    if (rc == 0 || moxipc::take_within(semevt_module().id(), id, 0, tout))
        return trace.ret(0, __LINE__);
    IPC_LOG(log, moxipc::kDetail, "semevt_wait(%d) failed(ret=%d)", id, rc);
    return trace.ret(SEMEVT_ERR_TIMEOUT, __LINE__);
}

MOX_API int semevt_set_evtcnt(void) {
    auto& log = semevt_module().log();
    moxipc::Trace trace(log, __func__, __LINE__);
    int rc = semevt_set(MEMORY_CHANGE, 1);
    if (rc != 0) {
        IPC_LOG(log, moxipc::kError, "semevt_set(MEMORY_CHANGE) failed(ret=%d)", rc);
        return trace.ret(SEMEVT_ERR_POST, __LINE__);
    }
    return trace.ret(0, __LINE__);
}

MOX_API int semevt_wait_evtcnt(int tout) {
    auto& log = semevt_module().log();
    moxipc::Trace trace(log, __func__, __LINE__);
    int rc = semevt_wait_timeout(MEMORY_CHANGE, tout);
    if (rc != 0) {
        IPC_LOG(log, moxipc::kDetail, "semevt_wait_timeout(MEMORY_CHANGE) failed(ret=%d)", rc);
    }
    return trace.ret(rc, __LINE__);
}

// At most two alert notices wait at a time.
MOX_API int semevt_set_alert(void) {
    auto& m = semevt_module();
    moxipc::Trace trace(m.log(), __func__, __LINE__);
    if (m.id() != -1) {
        // With a value of 0 or 1 the post goes ahead; at 2 the call reports success without
        // posting. If semctl() fails, its -1 is below 2, so the code goes on to semevt_set, which
        // reports the error.
        int value = semctl(m.id(), ALERT_CHANGE, GETVAL);
        if (value >= 2) {
            IPC_LOG(m.log(), moxipc::kDetail, "semctl already set(%d).", value);
            return trace.ret(0, __LINE__);
        }
    }
    // Without an identifier the test above is skipped and semevt_set logs the cause; the caller
    // sees SEMEVT_ERR_POST.
    int rc = semevt_set(ALERT_CHANGE, 1);
    if (rc != 0) {
        IPC_LOG(m.log(), moxipc::kError, "semevt_set(ALERT_CHANGE) failed(ret=%d)", rc);
        return trace.ret(SEMEVT_ERR_POST, __LINE__);
    }
    return trace.ret(0, __LINE__);
}

MOX_API int semevt_wait_alert(int tout) {
    auto& log = semevt_module().log();
    moxipc::Trace trace(log, __func__, __LINE__);
    // A successful wait takes one count, so two waiting notices satisfy two calls.
    int rc = semevt_wait_timeout(ALERT_CHANGE, tout);
    if (rc != 0) {
        IPC_LOG(log, moxipc::kDetail, "semevt_wait_timeout(ALERT_CHANGE) failed(ret=%d)", rc);
    }
    return trace.ret(rc, __LINE__);
}
