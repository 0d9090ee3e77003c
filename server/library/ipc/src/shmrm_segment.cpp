// Lifecycle of the resource-management segment and its whole-segment operations.
//
// The segment's layout follows from three slot counts read from the policy "all". Every
// program of a server must read them alike: the head keeps the counts the segment was laid
// out with, and a create or attach whose own counts differ is refused (and logged with both
// sets) rather than rewriting the head under programs that already work on the old layout.
#include <sys/ipc.h>
#include <sys/shm.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstring>

#include "ipc_module.h"
#include "shmrm_state.h"

namespace mox::ipc::shmrm_impl {

namespace {

constexpr moxipc::ModuleDesc kShmrmDesc{
    "shmrm",
    "src/shmrm",
    "shmrm.key",
    'r',
    0600,
    {SHMRM_NOTINIT, SHMRM_XMLINIT, SHMRM_FTOK, SHMRM_SHMGET, SHMRM_SHMAT, SHMRM_LOADINFO,
     SHMRM_LOADCONF, SHMRM_LOCK, SHMRM_KEYF, SHMRM_KEYDIR, SHMRM_KEYFILE, SHMRM_POLICY,
     SHMRM_IPATH}};

bool same_counts(const shm_rm_head& h, const shmrm_info& info) {
    return h.maxgrp == info.maxgrp && h.maxrsc == info.maxrsc && h.maxmon == info.maxmon;
}

class ShmrmModule final : public moxipc::ObjectModule {
  public:
    ShmrmModule() : ObjectModule(kShmrmDesc, Kind::segment) {}

    int create() override {
        shmrm_info info{};
        creating_ = true;
        int rc = create_with(&info);
        creating_ = false;
        if (rc == 0 && !mapped() && base_ != nullptr) return refuse();
        return rc;
    }

    int attach() override {
        shmrm_info info{};
        current_ = &info;
        int rc = attach_with(&info);
        current_ = nullptr;
        if (rc == 0 && !mapped()) return refuse();
        return rc;
    }

    void log_mismatch(const char* func, const shm_rm_head& h, const shmrm_info& info) {
        log_.write(moxipc::kError, __LINE__, func,
                   "segment laid out for grp=%d,rsc=%d,mon=%d; settings say grp=%d,rsc=%d,mon=%d",
                   h.maxgrp, h.maxrsc, h.maxmon, info.maxgrp, info.maxrsc, info.maxmon);
    }

  protected:
    int loadinfo_any(void* info, bool) override {
        return shmrm_loadinfo(static_cast<shmrm_info*>(info));
    }
    int createkeyf_any(void* info) override {
        return shmrm_createkeyf(static_cast<shmrm_info*>(info));
    }
    moxipc::KeyFields keyfields_any(void* info) override {
        return moxipc::key_fields(*static_cast<shmrm_info*>(info));
    }
    size_t segment_size(const void* info) const override {
        auto* i = static_cast<const shmrm_info*>(info);
        return shm_rm_size(i->maxgrp, i->maxrsc, i->maxmon);
    }
    const char* key_line_format() const override { return "file:%s, key:0x%08x"; }

    void init_contents(bool fresh, const void* info) override {
        auto* i = static_cast<const shmrm_info*>(info);
        auto* head = static_cast<shm_rm_head*>(base_);
        if (!fresh && !same_counts(*head, *i)) return;  // refused in set_pointers
        head->maxgrp = i->maxgrp;
        head->maxrsc = i->maxrsc;
        head->maxmon = i->maxmon;
    }

    void set_pointers(const void* info) override {
        auto* i = static_cast<const shmrm_info*>(info);
        auto* head = static_cast<shm_rm_head*>(base_);
        if (!same_counts(*head, *i)) {
            log_mismatch(creating_ ? "shmrm_create" : "shmrm_attach", *head, *i);
            return;
        }
        bind(base_, i->maxgrp, i->maxrsc, i->maxmon);
    }

    void clear_pointers() override { unbind(); }

    // A segment smaller than our counts ask for: tell which counts it was made with.
    int attach_get_failed(int err) const override {
        if (err != EINVAL || current_ == nullptr) return desc_.rc.get;
        key_t key = ftok(current_->keypath, desc_.project_id);
        int id = key == -1 ? -1 : shmget(key, 0, 0);
        void* addr = id == -1 ? reinterpret_cast<void*>(-1) : shmat(id, nullptr, SHM_RDONLY);
        if (addr == reinterpret_cast<void*>(-1)) return desc_.rc.get;
        const_cast<ShmrmModule*>(this)->log_mismatch("shmrm_attach",
                                                     *static_cast<shm_rm_head*>(addr), *current_);
        shmdt(addr);
        return desc_.rc.settings;
    }

  private:
    // The mapping was made but its layout is not ours: give it back untouched.
    int refuse() {
        ref_ = ref_ > 0 ? 1 : 0;
        detach();
        return desc_.rc.settings;
    }

    const shmrm_info* current_ = nullptr;
    bool creating_ = false;
};

ShmrmModule& module() {
    static ShmrmModule m;
    return m;
}

}  // namespace

State& state() {
    static State s;
    return s;
}

void bind(void* base, int maxgrp, int maxrsc, int maxmon) {
    State& s = state();
    char* b = static_cast<char*>(base);
    s.maxgrp = maxgrp;
    s.maxrsc = maxrsc;
    s.maxmon = maxmon;
    s.prmfail = reinterpret_cast<shm_rm_fail*>(b + sizeof(shm_rm_head));
    s.prmgrp = b + SHM_RM_HEAD_SIZE;
    s.prmmon = reinterpret_cast<shm_rm_monitor*>(b + SHM_RM_HEAD_SIZE +
                                                 maxgrp * shm_rm_group_stride(maxrsc));
    s.prmhead = reinterpret_cast<shm_rm_head*>(b);
}

void unbind() {
    state() = State{};
}

Trace::Trace(const char* func, int line) : func_(func) {
    shmrmlog(moxipc::kCheck, "src/shmrm", line, func_, "<<< ENTER >>>");
}

int Trace::exit(int rc, int line) {
    shmrmlog(moxipc::kCheck, "src/shmrm", line, func_, "<<< EXIT >>> : 0x%08lx",
             static_cast<unsigned long>(static_cast<unsigned>(rc)));
    return rc;
}

}  // namespace mox::ipc::shmrm_impl

using namespace mox::ipc::shmrm_impl;

MOX_API int shmrm_create(void) {
    return module().create();
}
MOX_API int shmrm_attach(void) {
    return module().attach();
}
MOX_API int shmrm_detach(void) {
    return module().detach();
}
MOX_API int shmrm_delete(void) {
    return module().remove();
}
MOX_API int shmrm_lock(void) {
    return module().lock();
}
MOX_API int shmrm_unlock(void) {
    return module().unlock();
}
MOX_API int shmrm_loginit(void) {
    return module().log().open();
}
MOX_API int shmrm_logterm(void) {
    return module().log().close();
}

MOX_API void shmrmlog(int level, const char* src, int line, const char* func, const char* fmt,
                      ...) {
    va_list ap;
    va_start(ap, fmt);
    module().log().vwrite(level, src, line, func, fmt, ap);
    va_end(ap);
}

MOX_API int shmrm_loadinfo(shmrm_info* pshmrminfo) {
    RM_ENTER();
    if (pshmrminfo == nullptr) RM_EXIT(SHMRM_PARAM);
    moxipc::ModuleLog& log = module().log();
    shmrm_info& info = *pshmrminfo;
    moxipc::SettingsHooks hooks;
    hooks.on_all = [&](moxipc::Config& conf) {
        info.maxgrp = conf.number_or("/root/all/num/group", 64);
        info.maxrsc = conf.number_or("/root/all/num/resource", 256);
        info.maxmon = conf.number_or("/root/all/num/monitor", 512);
        // The segment size must stay representable for dump callers (an int).
        if (info.maxgrp <= 0 || info.maxrsc <= 0 || info.maxmon <= 0 ||
            shm_rm_size(info.maxgrp, info.maxrsc, info.maxmon) > INT_MAX) {
            log.write(moxipc::kError, __LINE__, "shmrm_loadinfo",
                      "invalid max:grp=%d,rsc=%d,mon=%d", info.maxgrp, info.maxrsc, info.maxmon);
            return static_cast<int>(SHMRM_PARAM);
        }
        return 0;
    };
    hooks.log_extra = [&] {
        log.write(moxipc::kDetail, __LINE__, "shmrm_loadinfo", "max:grp=%d,rsc=%d,mon=%d",
                  info.maxgrp, info.maxrsc, info.maxmon);
    };
    RM_EXIT(moxipc::load_settings(kShmrmDesc, log, moxipc::key_fields(info), hooks));
}

MOX_API int shmrm_createkeyf(shmrm_info* pshmrminfo) {
    RM_ENTER();
    if (pshmrminfo == nullptr) RM_EXIT(SHMRM_PARAM);
    RM_EXIT(moxipc::create_keyfile(kShmrmDesc, module().log(), moxipc::key_fields(*pshmrminfo)));
}

MOX_API int shmrm_getpointer(void** ppaddr) {
    if (ppaddr != nullptr) *ppaddr = state().prmhead;
    return SHMRM_OK;
}

// The counts in the head are the layout of the mapping; other values are refused because
// they would move every program's view of the tables.
MOX_API int shmrm_setmaxvalue(int maxgrp, int maxrsc, int maxmon) {
    RM_ENTER();
    RM_GUARD(maxgrp > 0 && maxrsc > 0 && maxmon > 0);
    if (maxgrp != state().maxgrp || maxrsc != state().maxrsc || maxmon != state().maxmon) {
        RMLOG(1, "max values(grp=%d,rsc=%d,mon=%d) differ from the mapped layout(%d,%d,%d)", maxgrp,
              maxrsc, maxmon, state().maxgrp, state().maxrsc, state().maxmon);
        RM_EXIT(SHMRM_PARAM);
    }
    state().prmhead->maxgrp = maxgrp;
    state().prmhead->maxrsc = maxrsc;
    state().prmhead->maxmon = maxmon;
    RM_EXIT(SHMRM_OK);
}

MOX_API int shmrm_getmaxvalue(int* pmaxgrp, int* pmaxrsc, int* pmaxmon) {
    RM_ENTER();
    RM_GUARD(pmaxgrp != nullptr && pmaxrsc != nullptr && pmaxmon != nullptr);
    *pmaxgrp = state().prmhead->maxgrp;
    *pmaxrsc = state().prmhead->maxrsc;
    *pmaxmon = state().prmhead->maxmon;
    RM_EXIT(SHMRM_OK);
}

MOX_API int shmrm_dump(char* pbuff, int* psize) {
    RM_ENTER();
    RM_GUARD(psize != nullptr);
    const int size = static_cast<int>(shm_rm_size(state().maxgrp, state().maxrsc, state().maxmon));
    if (pbuff == nullptr) {
        *psize = size;
        RM_EXIT(SHMRM_OK);
    }
    if (*psize < size) {
        RMLOG(1, "not enough buffer");
        RM_EXIT(SHMRM_SHORTBUF);
    }
    std::memcpy(pbuff, state().prmhead, size);
    RM_EXIT(SHMRM_OK);
}
