// The cluster semaphore set: 64 semaphores, made by the process manager, attached by
// every other program. Notices and critical sections live in sem_ops.cpp and
// sem_notice.cpp; this file holds its lifecycle and settings.
#include <sys/sem.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <ctime>

#include "ipc_modules.h"
#include "moxipc.h"
#include "sem_sync.h"

namespace moxipc {

namespace {

constexpr ModuleDesc kSemDesc{"sem",
                              "src/sem",
                              "sem.key",
                              's',
                              0600,
                              {SEM_ERR_NOTINIT, SEM_ERR_XMLINIT, SEM_ERR_FTOK, SEM_ERR_SEMGET, 0,
                               SEM_ERR_SETTINGS, SEM_ERR_LOADCONF, SEM_ERR_LOCK, SEM_ERR_KEYF,
                               SEM_ERR_KEYDIR, SEM_ERR_KEYFILE, SEM_ERR_POLICY, SEM_ERR_IPATH}};

class SemModule final : public TypedModule<sem_info> {
  public:
    SemModule() : TypedModule(kSemDesc, Kind::semaphore_set, SEM_NUM) {}

  protected:
    int loadinfo(sem_info& info, bool) override { return sem_loadinfo(&info); }
    int createkeyf(sem_info& info) override { return sem_createkeyf(&info); }

    // New and reused sets alike: notices empty, MIB notice posted, sections free.
    // SETALL charges no undo to the creator and drops adjustments left by earlier
    // holders, so no section can later rise above 1 when the creator ends.
    void init_contents(bool, const void*) override {
        std::array<unsigned short, SEM_NUM> values{};
        values[CONF_MIBCHG] = 1;
        for (int i = SEM_CRIT_FIRST; i <= SEM_CRIT_LAST; ++i) values[i] = 1;
        if (semctl(id_, 0, SETALL, values.data()) != 0) {
            IPC_LOG(log_, kError, "semctl(SETALL) failed(errno:%d)", errno);
        }
    }
};

}  // namespace

ObjectModule& sem_module() {
    static SemModule module;
    return module;
}

void sleep_one_second() {
    timespec rest{1, 0};
    while (nanosleep(&rest, &rest) != 0 && errno == EINTR) {
    }
}

bool take_within(int semid, int num, short flags, int seconds) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        const long long ns = left.count();
        timespec limit{static_cast<time_t>(ns / 1'000'000'000),
                       static_cast<long>(ns % 1'000'000'000)};
        sembuf sb{static_cast<unsigned short>(num), -1, flags};
        if (semtimedop(semid, &sb, 1, &limit) == 0) {
            sem_acquired(semid, num);
            return true;
        }
        if (errno == EAGAIN || errno == EINTR) continue;
        sleep_one_second();
    }
}

}  // namespace moxipc

using moxipc::sem_module;

MOX_API int sem_create(void) {
    return sem_module().create();
}
MOX_API int sem_attach(void) {
    return sem_module().attach();
}
MOX_API int sem_detach(void) {
    return sem_module().detach();
}
MOX_API int sem_delete(void) {
    return sem_module().remove();
}
MOX_API int sem_lock(void) {
    return sem_module().lock();
}
MOX_API int sem_unlock(void) {
    return sem_module().unlock();
}

MOX_API int sem_loadinfo(sem_info* info) {
    auto& m = sem_module();
    moxipc::Trace trace(m.log(), __func__, __LINE__);
    if (info == nullptr) return trace.ret(SEM_ERR_SETTINGS, __LINE__);
    moxipc::SettingsHooks hooks;
    // The set stays private to root unless an outside clusterware, running as another
    // user, has to post and wait on it: then its account's group may, no one else.
    hooks.default_ipcmode = [&m](moxipc::Config& conf) -> uint32_t {
        int32_t ocw = 0;
        const bool shared = conf.number("/root/cluster/ocw/use", &ocw) == 0 && ocw != 0;
        m.set_ipc_group(moxipc::ocw_ipc_group(conf, m.log()));
        return shared ? moxipc::kOcwIpcMode : 0600;
    };
    return trace.ret(moxipc::load_settings(m.desc(), m.log(), moxipc::key_fields(*info), hooks),
                     __LINE__);
}

MOX_API int sem_createkeyf(sem_info* info) {
    auto& m = sem_module();
    moxipc::Trace trace(m.log(), __func__, __LINE__);
    if (info == nullptr) return trace.ret(SEM_ERR_KEYDIR, __LINE__);
    return trace.ret(moxipc::create_keyfile(m.desc(), m.log(), moxipc::key_fields(*info)),
                     __LINE__);
}

MOX_API int sem_loginit(void) {
    return sem_module().log().open();
}
MOX_API int sem_logterm(void) {
    return sem_module().log().close();
}
MOX_API void semlog(int level, const char* src, int line, const char* func, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    sem_module().log().vwrite(level, src, line, func, fmt, ap);
    va_end(ap);
}
