// Lifecycle of the node-manager segment and its whole-segment operations.
//
// The layout follows from three table sizes read from the policy "all" (see
// shm_tables_segment.h). With the outside-clusterware linkage configured the segment is
// readable by the clusterware's own user (mode "ocwipc").
#include <array>
#include <climits>
#include <cstdarg>
#include <cstring>

#include "shm_tables_segment.h"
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

struct Layout {
    using Info = shmnm_info;
    using Head = shm_nm_head;
    static constexpr const char* kCreate = "shmnm_create";
    static constexpr const char* kAttach = "shmnm_attach";

    static std::array<int, 3> counts(const Head& h) { return {h.maxnode, h.maxrsc, h.maxnprsc}; }
    static std::array<int, 3> counts(const Info& i) { return {i.maxnode, i.maxhbr, i.maxnpr}; }
    static void set_counts(Head& h, const Info& i) {
        h.maxnode = i.maxnode;
        h.maxrsc = i.maxhbr;
        h.maxnprsc = i.maxnpr;
    }
    static size_t size(const Info& i) { return shm_nm_size(i.maxnode, i.maxhbr, i.maxnpr); }
    static bool mapped() { return shmnm_impl::mapped(); }
    static void bind(void* base, const Info& i) {
        shmnm_impl::bind(base, i.maxnode, i.maxhbr, i.maxnpr);
    }
    static void unbind() { shmnm_impl::unbind(); }
    static int loadinfo(Info* i) { return shmnm_loadinfo(i); }
    static int createkeyf(Info* i) { return shmnm_createkeyf(i); }
    static void log_mismatch(moxipc::ModuleLog& log, const char* func, const Head& h,
                             const Info& i) {
        log.write(moxipc::kError, __LINE__, func,
                  "segment laid out for node=%d,hbr=%d,npr=%d; settings say node=%d,hbr=%d,npr=%d",
                  h.maxnode, h.maxrsc, h.maxnprsc, i.maxnode, i.maxhbr, i.maxnpr);
    }
};

using ShmnmModule = TablesSegment<Layout>;

ShmnmModule& module() {
    static ShmnmModule m(kShmnmDesc);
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

moxipc::ModuleLog& module_log() {
    return module().log();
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
        uint32_t mode = static_cast<uint32_t>(
            conf.number_or("/root/ipc/shmnm/mode/ocwipc", moxipc::kOcwIpcMode));
        module().set_ipc_group(moxipc::ocw_ipc_group(conf, log));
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
