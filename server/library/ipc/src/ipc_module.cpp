// Create, attach, detach and delete of a module's System V object.
//
// The creator's create gets a new object or reuses one left by a crashed creator
// (retrying while an old one is being removed); attach only finds an existing one.
// Segments are mapped by both; a fresh segment comes zeroed from the kernel, a reused
// one keeps its contents. Attach and detach count users under the module's lock mutex.
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "ipc_module.h"

namespace moxipc {

namespace {
constexpr int kGetAttempts = 5;

std::string fname(const ModuleDesc& desc, const char* op) {
    return std::string(desc.word) + "_" + op;
}

// Number of semaphores of an existing set, -1 when it cannot be read.
int semset_count(int id) {
    struct semid_ds ds {};
    if (semctl(id, 0, IPC_STAT, &ds) != 0) return -1;
    return static_cast<int>(ds.sem_nsems);
}
}  // namespace

int ObjectModule::lock() {
    return pthread_mutex_lock(&lock_mutex_) == 0 ? 0 : desc_.rc.lock;
}

int ObjectModule::unlock() {
    return pthread_mutex_unlock(&lock_mutex_) == 0 ? 0 : desc_.rc.lock;
}

bool ObjectModule::holds_object() const {
    return kind_ == Kind::semaphore_set ? id_ != -1 : base_ != nullptr;
}

bool ObjectModule::counts_attached() const {
    return kind_ == Kind::semaphore_set ? ref_ != 0 : base_ != nullptr;
}

const char* ObjectModule::key_line_gap() const {
    return "";
}

int ObjectModule::get_object(int key, uint32_t mode, size_t size, bool* fresh) {
    const bool sem = kind_ == Kind::semaphore_set;
    const char* what = sem ? "semget" : "shmget";
    const int perm = static_cast<int>(mode & 0777);
    for (int attempt = 1;; ++attempt) {
        int id = sem ? semget(key, nsems_, perm | IPC_CREAT | IPC_EXCL)
                     : shmget(key, size, perm | IPC_CREAT | IPC_EXCL);
        if (id != -1) {
            id_ = id;
            *fresh = true;
            return 0;
        }
        int err = errno;
        IPC_LOG(log_, kWarning, "%s(create) failed(errno:%d)", what, err);
        if (err != EEXIST) {
            IPC_LOG(log_, kError,
                    sem ? "semget(cre) failed(errno:%d)" : "shmget(create) failed(errno:%d)", err);
            return desc_.rc.get;
        }
        id = sem ? semget(key, 0, perm) : shmget(key, size, perm);
        if (id != -1 && sem && semset_count(id) < nsems_) {
            // A set of another size under our key cannot serve every semaphore number.
            id = -1;
            errno = EINVAL;
        }
        if (id != -1) {
            id_ = id;
            *fresh = false;
            return 0;
        }
        err = errno;
        IPC_LOG(log_, kWarning, "%s(use) failed(errno:%d)", what, err);
        // EIDRM: the old object is being removed; ENOENT: it was removed between the two
        // calls. Either way a new one can be made on the next attempt.
        if ((err != EIDRM && err != ENOENT) || attempt == kGetAttempts) {
            IPC_LOG(log_, kError, "%s(use) failed(errno:%d)", what, err);
            return desc_.rc.get;
        }
        if (err == EIDRM) sleep(1);
    }
}

int ObjectModule::map_segment(bool remove_on_failure) {
    void* addr = shmat(id_, nullptr, 0);
    if (addr == reinterpret_cast<void*>(-1)) {
        IPC_LOG(log_, kError, "shmat() failed(errno:%d)", errno);
        if (remove_on_failure && shmctl(id_, IPC_RMID, nullptr) != 0) {
            IPC_LOG(log_, kError, "shmctl(delete) failed(errno:%d)", errno);
        }
        id_ = -1;
        return desc_.rc.shmat;
    }
    base_ = addr;
    return 0;
}

// The mode and group the settings give, also for an object an older start left behind
// with a wider mode; only its creator (root) may change them, anyone else is told no.
void ObjectModule::set_owner_and_mode(uint32_t mode) {
    const bool sem = kind_ == Kind::semaphore_set;
    auto apply = [&](ipc_perm& perm) {
        const bool same = (perm.mode & 0777) == (mode & 0777) &&
                          (ipc_gid_ < 0 || perm.gid == static_cast<gid_t>(ipc_gid_));
        perm.mode = (perm.mode & ~0777u) | (mode & 0777);
        if (ipc_gid_ >= 0) perm.gid = static_cast<gid_t>(ipc_gid_);
        return !same;
    };
    int rc = 0;
    if (sem) {
        semid_ds ds{};
        if (semctl(id_, 0, IPC_STAT, &ds) != 0 ||
            (apply(ds.sem_perm) && semctl(id_, 0, IPC_SET, &ds) != 0))
            rc = errno;
    } else {
        shmid_ds ds{};
        if (shmctl(id_, IPC_STAT, &ds) != 0 ||
            (apply(ds.shm_perm) && shmctl(id_, IPC_SET, &ds) != 0))
            rc = errno;
    }
    if (rc != 0)
        IPC_LOG(log_, kWarning, "%s(IPC_SET mode 0%o group %d) failed(errno:%d)",
                sem ? "semctl" : "shmctl", mode & 0777, static_cast<int>(ipc_gid_), rc);
}

int ObjectModule::create_with(void* info) {
    const std::string name = fname(desc_, "create");
    Trace trace(log_, name.c_str(), __LINE__);
    if (holds_object()) {
        IPC_LOG(log_, kWarning, "already init");
        return trace.ret(0, __LINE__);
    }
    ConfigSession session(log_);
    if (int rc = session.open(desc_.rc); rc != 0) return rc;
    log_.open();
    // Every failure from here closes the module log opened above.
    auto fail = [&](int rc) {
        log_.close();
        return rc;
    };
    if (int rc = loadinfo_any(info, true); rc != 0) {
        IPC_LOG(log_, kError, "%s_loadinfo() failed(ret:%d)", desc_.word, rc);
        session.close();
        return fail(desc_.rc.settings);
    }
    session.close();

    KeyFields kf = keyfields_any(info);
    if (int rc = createkeyf_any(info); rc != 0) {
        IPC_LOG(log_, kError, "%s_createkeyf(%s) failed(ret:%d)", desc_.word, kf.keypath, rc);
        return fail(desc_.rc.keyfile_step);
    }
    key_t key = ftok(kf.keypath, desc_.project_id);
    IPC_LOG(log_, kError, "file:%s,%skey:0x%08x", kf.keypath, key_line_gap(),
            static_cast<unsigned>(key));
    if (key == -1) {
        IPC_LOG(log_, kError, "ftok() failed(errno:%d)", errno);
        return fail(desc_.rc.ftok);
    }
    const size_t size = kind_ == Kind::segment ? segment_size(info) : 0;

    bool fresh = false;
    if (int rc = get_object(key, *kf.ipcmode, size, &fresh); rc != 0) {
        return fail(rc);
    }
    set_owner_and_mode(*kf.ipcmode);
    if (kind_ == Kind::segment) {
        if (int rc = map_segment(true); rc != 0) {
            return fail(rc);
        }
        // A segment made by IPC_CREAT|IPC_EXCL comes zeroed from the kernel; writing
        // zeros again would make every page of it resident.
        size_ = size;
    }
    init_contents(fresh, info);
    set_pointers(info);
    ref_ = ref_after_create();
    if (kind_ == Kind::segment) {
        IPC_LOG(log_, kInfo, "ID:%d,SIZE:%d", id_, static_cast<int>(size_));
    } else {
        IPC_LOG(log_, kInfo, "ID:%d", id_);
    }
    return trace.ret(0, __LINE__);
}

int ObjectModule::attach_with(void* info) {
    const std::string name = fname(desc_, "attach");
    Trace trace(log_, name.c_str(), __LINE__);
    const bool locked = lock() == 0;
    auto done = [&](int rc) {
        if (locked) unlock();
        return trace.ret(rc, __LINE__);
    };
    if (counts_attached()) {
        ++ref_;
        IPC_LOG(log_, kWarning, "already init");
        return done(0);
    }
    ConfigSession session(log_);
    if (int rc = session.open(desc_.rc); rc != 0) return done(rc);
    log_.open();
    // Every failure from here closes the module log before the unlock and the trace.
    auto fail = [&](int rc) {
        log_.close();
        return done(rc);
    };
    if (int rc = loadinfo_any(info, false); rc != 0) {
        IPC_LOG(log_, kError, "%s_loadinfo() failed(ret:%d)", desc_.word, rc);
        session.close();
        return fail(desc_.rc.settings);
    }
    session.close();

    KeyFields kf = keyfields_any(info);
    if (int rc = createkeyf_any(info); rc != 0) {
        IPC_LOG(log_, kError, "%s_createkeyf(%s) failed(ret:%d)", desc_.word, kf.keypath, rc);
        return fail(desc_.rc.keyfile_step);
    }
    key_t key = ftok(kf.keypath, desc_.project_id);
    if (key == -1) {
        IPC_LOG(log_, kError, "ftok() failed(errno:%d)", errno);
        return fail(desc_.rc.ftok);
    }
    const bool sem = kind_ == Kind::semaphore_set;
    IPC_LOG(log_, kDetail, sem ? "keyfile : %s, key : 0x%08x" : "file:%s,key:0x%08x", kf.keypath,
            static_cast<unsigned>(key));

    const size_t size = sem ? 0 : segment_size(info);
    const int perm = static_cast<int>(*kf.ipcmode & 0777);
    int id = sem ? semget(key, 0, perm) : shmget(key, size, perm);
    if (id != -1 && sem && semset_count(id) < nsems_) {
        id = -1;
        errno = EINVAL;
    }
    if (id == -1) {
        int err = errno;
        IPC_LOG(log_, kError, sem ? "semget(use) failed(errno:%d)" : "shmget(use) failed(errno:%d)",
                err);
        id_ = -1;
        return fail(attach_get_failed(err));
    }
    id_ = id;
    if (!sem) {
        if (int rc = map_segment(false); rc != 0) {
            return fail(rc);
        }
        size_ = size;
        set_pointers(info);
        after_attach(info);
    }
    ++ref_;
    if (sem) {
        IPC_LOG(log_, kInfo, "ID:%d", id_);
    } else {
        IPC_LOG(log_, kInfo, "ID:%d,SIZE:%d", id_, static_cast<int>(size_));
    }
    return done(0);
}

int ObjectModule::detach() {
    const std::string name = fname(desc_, "detach");
    Trace trace(log_, name.c_str(), __LINE__);
    const bool locked = lock() == 0;
    auto done = [&](int rc) {
        if (locked) unlock();
        return trace.ret(rc, __LINE__);
    };
    if (!holds_object()) {
        IPC_LOG(log_, kError, "not init");
        return done(desc_.rc.not_init);
    }
    if (--ref_ < 0) ref_ = 0;
    if (ref_ == 0) {
        if (kind_ == Kind::segment) {
            shmdt(base_);
            base_ = nullptr;
            clear_pointers();
        }
        trace.ret(0, __LINE__);
        log_.close();
        if (locked) unlock();
        return 0;
    }
    return done(0);
}

int ObjectModule::remove() {
    const std::string name = fname(desc_, "delete");
    Trace trace(log_, name.c_str(), __LINE__);
    if (!holds_object()) {
        IPC_LOG(log_, kError, "not init");
        log_.close();
        return desc_.rc.not_init;
    }
    if (kind_ == Kind::segment) {
        shmdt(base_);
        if (shmctl(id_, IPC_RMID, nullptr) != 0) {
            IPC_LOG(log_, kError, "shmctl(delete) failed(errno:%d)", errno);
        }
        base_ = nullptr;
        size_ = 0;
        clear_pointers();
    } else if (semctl(id_, 0, IPC_RMID) != 0) {
        IPC_LOG(log_, kError, "semctl(delete) failed(errno:%d)", errno);
    }
    // The object is gone: a later create in this process must make a new one.
    id_ = -1;
    ref_ = 0;
    trace.ret(0, __LINE__);
    log_.close();
    return 0;
}

int ObjectModule::create_or_count() {
    const bool locked = lock() == 0;
    int rc = 0;
    if (id_ == -1) {
        rc = create();
    } else {
        IPC_LOG(log_, kWarning, "already init");
        ++ref_;
    }
    if (locked) unlock();
    return rc;
}

}  // namespace moxipc
