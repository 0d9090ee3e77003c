// Lifecycle of the node-manager segment and its whole-segment operations.
//
// The layout follows from three table sizes read from the policy "all"; the head keeps the
// sizes the segment was laid out with. A create or attach whose own sizes differ is refused
// (and logged with both sets) instead of rewriting the head under the programs already
// working on it. With the outside-clusterware linkage configured the segment is readable by
// the clusterware's own user (mode "ocwipc").
#include <sys/ipc.h>
#include <sys/shm.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstring>

#include "ipc_module.h"
#include "shmnm_state.h"

namespace mox::ipc::shmnm_impl {

namespace {

constexpr moxipc::ModuleDesc kShmnmDesc{
    "shmnm",
    "src/shmnm",
    "shmnm.key",
    'n',
    0644,
    {SHMNM_NOTINIT, SHMNM_XMLINIT, SHMNM_FTOK, SHMNM_SHMGET, SHMNM_SHMAT, SHMNM_LOADINFO,
     SHMNM_LOADCONF, SHMNM_LOCK, SHMNM_KEYF, SHMNM_KEYDIR, SHMNM_KEYFILE, SHMNM_POLICY,
     SHMNM_IPATH}};

bool same_sizes(const shm_nm_head& h, const shmnm_info& info) {
    return h.maxnode == info.maxnode && h.maxrsc == info.maxhbr && h.maxnprsc == info.maxnpr;
}

class ShmnmModule final : public moxipc::ObjectModule {
  public:
    ShmnmModule() : ObjectModule(kShmnmDesc, Kind::segment) {}

    int create() override {
        shmnm_info info{};
        creating_ = true;
        int rc = create_with(&info);
        creating_ = false;
        if (rc == 0 && !mapped() && base_ != nullptr) return refuse();
        return rc;
    }

    int attach() override {
        shmnm_info info{};
        current_ = &info;
        int rc = attach_with(&info);
        current_ = nullptr;
        if (rc == 0 && !mapped()) return refuse();
        return rc;
    }

    void log_mismatch(const char* func, const shm_nm_head& h, const shmnm_info& info) {
        log_.write(moxipc::kError, __LINE__, func,
                   "segment laid out for node=%d,hbr=%d,npr=%d; settings say node=%d,hbr=%d,npr=%d",
                   h.maxnode, h.maxrsc, h.maxnprsc, info.maxnode, info.maxhbr, info.maxnpr);
    }

  protected:
    int loadinfo_any(void* info, bool) override {
        return shmnm_loadinfo(static_cast<shmnm_info*>(info));
    }
    int createkeyf_any(void* info) override {
        return shmnm_createkeyf(static_cast<shmnm_info*>(info));
    }
    moxipc::KeyFields keyfields_any(void* info) override {
        return moxipc::key_fields(*static_cast<shmnm_info*>(info));
    }
    size_t segment_size(const void* info) const override {
        auto* i = static_cast<const shmnm_info*>(info);
        return shm_nm_size(i->maxnode, i->maxhbr, i->maxnpr);
    }

    void init_contents(bool fresh, const void* info) override {
        auto* i = static_cast<const shmnm_info*>(info);
        auto* head = static_cast<shm_nm_head*>(base_);
        if (!fresh && !same_sizes(*head, *i)) return;  // refused in set_pointers
        head->maxnode = i->maxnode;
        head->maxrsc = i->maxhbr;
        head->maxnprsc = i->maxnpr;
    }

    void set_pointers(const void* info) override {
        auto* i = static_cast<const shmnm_info*>(info);
        auto* head = static_cast<shm_nm_head*>(base_);
        if (!same_sizes(*head, *i)) {
            log_mismatch(creating_ ? "shmnm_create" : "shmnm_attach", *head, *i);
            return;
        }
        bind(base_, i->maxnode, i->maxhbr, i->maxnpr);
    }

    void clear_pointers() override { unbind(); }

    // A segment smaller than our sizes ask for: tell which sizes it was made with.
    int attach_get_failed(int err) const override {
        if (err != EINVAL || current_ == nullptr) return desc_.rc.get;
        key_t key = ftok(current_->keypath, desc_.project_id);
        int id = key == -1 ? -1 : shmget(key, 0, 0);
        void* addr = id == -1 ? reinterpret_cast<void*>(-1) : shmat(id, nullptr, SHM_RDONLY);
        if (addr == reinterpret_cast<void*>(-1)) return desc_.rc.get;
        const_cast<ShmnmModule*>(this)->log_mismatch("shmnm_attach",
                                                     *static_cast<shm_nm_head*>(addr), *current_);
        shmdt(addr);
        return desc_.rc.settings;
    }

  private:
    int refuse() {
        ref_ = ref_ > 0 ? 1 : 0;
        detach();
        return desc_.rc.settings;
    }

    const shmnm_info* current_ = nullptr;
    bool creating_ = false;
};

ShmnmModule& module() {
    static ShmnmModule m;
    return m;
}

}  // namespace

State& state() {
    static State s;
    return s;
}

void bind(void* base, int maxnode, int maxhbr, int maxnpr) {
    State& s = state();
    char* b = static_cast<char*>(base);
    s.maxnode = maxnode;
    s.maxhbr = maxhbr;
    s.maxnpr = maxnpr;
    s.pnmnode = reinterpret_cast<shm_nm_node*>(b + sizeof(shm_nm_head));
    s.pnmrsc = b + sizeof(shm_nm_head) + maxnode * sizeof(shm_nm_node);
    s.pnmnprsc = s.pnmrsc + maxhbr * shm_nm_rsc_stride(maxnode);
    s.pnmhead = reinterpret_cast<shm_nm_head*>(b);
}

void unbind() {
    state() = State{};
}

Trace::Trace(const char* func, int line) : func_(func) {
    shmnmlog(moxipc::kCheck, "src/shmnm", line, func_, "<<< ENTER >>>");
}

int Trace::exit(int rc, int line) {
    shmnmlog(moxipc::kCheck, "src/shmnm", line, func_, "<<< EXIT >>> : 0x%08lx",
             static_cast<unsigned long>(static_cast<unsigned>(rc)));
    return rc;
}

}  // namespace mox::ipc::shmnm_impl

using namespace mox::ipc::shmnm_impl;

MOX_API int shmnm_create(void) {
    return module().create();
}
MOX_API int shmnm_attach(void) {
    return module().attach();
}
MOX_API int shmnm_detach(void) {
    return module().detach();
}
MOX_API int shmnm_delete(void) {
    return module().remove();
}
MOX_API int shmnm_lock(void) {
    return module().lock();
}
MOX_API int shmnm_unlock(void) {
    return module().unlock();
}
MOX_API int shmnm_loginit(void) {
    return module().log().open();
}
MOX_API int shmnm_logterm(void) {
    return module().log().close();
}

MOX_API void shmnmlog(int level, const char* src, int line, const char* func, const char* fmt,
                      ...) {
    va_list ap;
    va_start(ap, fmt);
    module().log().vwrite(level, src, line, func, fmt, ap);
    va_end(ap);
}

MOX_API int shmnm_loadinfo(shmnm_info* pshmnminfo) {
    NM_ENTER();
    if (pshmnminfo == nullptr) NM_EXIT(SHMNM_PARAM);
    moxipc::ModuleLog& log = module().log();
    shmnm_info& info = *pshmnminfo;
    moxipc::SettingsHooks hooks;
    hooks.on_all = [&](moxipc::Config& conf) {
        info.maxnode = conf.number_or("/root/all/num/server", 32);
        info.maxhbr = conf.number_or("/root/all/num/hbr", 128);
        info.maxnpr = conf.number_or("/root/all/num/npr", 64);
        if (info.maxnode <= 0 || info.maxhbr <= 0 || info.maxnpr < 0 ||
            shm_nm_size(info.maxnode, info.maxhbr, info.maxnpr) > INT_MAX) {
            log.write(moxipc::kError, __LINE__, "shmnm_loadinfo",
                      "invalid max:node=%d,hbr=%d,npr=%d", info.maxnode, info.maxhbr, info.maxnpr);
            return static_cast<int>(SHMNM_PARAM);
        }
        return 0;
    };
    hooks.on_ipc = [&](moxipc::Config& conf) {
        int32_t ocw = 0;
        if (conf.number("/root/cluster/ocw/use", &ocw) != 0 || ocw == 0) return;
        uint32_t mode = static_cast<uint32_t>(conf.number_or("/root/ipc/shmnm/mode/ocwipc", 0666));
        log.write(moxipc::kInfo, __LINE__, "shmnm_loadinfo", "shmnm ipc mode changed.(0%o->0%o)",
                  0644u, mode);
        info.ipcmode = mode;
    };
    hooks.log_extra = [&] {
        log.write(moxipc::kDetail, __LINE__, "shmnm_loadinfo", "max:node=%d,hbr=%d,npr=%d",
                  info.maxnode, info.maxhbr, info.maxnpr);
    };
    NM_EXIT(moxipc::load_settings(kShmnmDesc, log, moxipc::key_fields(info), hooks));
}

MOX_API int shmnm_createkeyf(shmnm_info* pshmnminfo) {
    NM_ENTER();
    if (pshmnminfo == nullptr) NM_EXIT(SHMNM_PARAM);
    NM_EXIT(moxipc::create_keyfile(kShmnmDesc, module().log(), moxipc::key_fields(*pshmnminfo)));
}

MOX_API int shmnm_getpointer(void** ppaddr) {
    if (ppaddr != nullptr) *ppaddr = state().pnmhead;
    return SHMNM_OK;
}

MOX_API int shmnm_dump(char* pbuff, int* psize) {
    NM_ENTER();
    NM_GUARD(psize != nullptr);
    const int size = static_cast<int>(shm_nm_size(state().maxnode, state().maxhbr, state().maxnpr));
    if (pbuff == nullptr) {
        *psize = size;
        NM_EXIT(SHMNM_OK);
    }
    if (*psize < size) {
        NMLOG(1, "not enough buffer");
        NM_EXIT(SHMNM_SHORTBUF);
    }
    std::memcpy(pbuff, state().pnmhead, size);
    NM_EXIT(SHMNM_OK);
}
