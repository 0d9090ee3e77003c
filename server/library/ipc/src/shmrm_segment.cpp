// Lifecycle of the resource-management segment and its whole-segment operations.
//
// The segment's layout follows from three slot counts read from the policy "all"; every
// program of a server must read them alike (see shm_tables_segment.h).
#include <array>
#include <climits>
#include <cstdarg>
#include <cstring>

#include "shm_tables_segment.h"
#include "shmrm_state.h"

namespace mox::ipc::shmrm_impl {

namespace {

// Plugs the resource-management tables into the generic TablesSegment lifecycle and exports it as
// C functions. Layout supplies counts, size and binding, and a single ShmrmModule carries out
// create, attach, detach, delete, locking and logging. The settings yield three slot counts; these
// fix the segment size and, through bind(), the table addresses kept in State. Setting or reading
// the maximum values and dumping work on that State, so they report SHMRM_NOTINIT until a mapping
// is bound.
constexpr moxipc::ModuleDesc kShmrmDesc{
    "shmrm",
    "src/shmrm",
    "shmrm.key",
    'r',
    0600,
    {SHMRM_NOTINIT, SHMRM_XMLINIT, SHMRM_FTOK, SHMRM_SHMGET, SHMRM_SHMAT, SHMRM_LOADINFO,
     SHMRM_LOADCONF, SHMRM_LOCK, SHMRM_KEYF, SHMRM_KEYDIR, SHMRM_KEYFILE, SHMRM_POLICY,
     SHMRM_IPATH}};

struct Layout {
    using Info = shmrm_info;
    using Head = shm_rm_head;
    static constexpr const char* kCreate = "shmrm_create";
    static constexpr const char* kAttach = "shmrm_attach";

    // Both overloads list group, resource, monitor in the same order, so the two arrays can be
    // compared element by element.
    static std::array<int, 3> counts(const Head& h) { return {h.maxgrp, h.maxrsc, h.maxmon}; }
    static std::array<int, 3> counts(const Info& i) { return {i.maxgrp, i.maxrsc, i.maxmon}; }
    static void set_counts(Head& h, const Info& i) {
        h.maxgrp = i.maxgrp;
        h.maxrsc = i.maxrsc;
        h.maxmon = i.maxmon;
    }
    static size_t size(const Info& i) { return shm_rm_size(i.maxgrp, i.maxrsc, i.maxmon); }
    // The qualified name is needed: a plain mapped() would find this member again and recurse
    // without end.
    static bool mapped() { return shmrm_impl::mapped(); }
    static void bind(void* base, const Info& i) {
        shmrm_impl::bind(base, i.maxgrp, i.maxrsc, i.maxmon);
    }
    static void unbind() { shmrm_impl::unbind(); }
    static int loadinfo(Info* i) { return shmrm_loadinfo(i); }
    static int createkeyf(Info* i) { return shmrm_createkeyf(i); }
    static void log_mismatch(moxipc::ModuleLog& log, const char* func, const Head& h,
                             const Info& i) {
        log.write(moxipc::kError, __LINE__, func,
                  "segment laid out for grp=%d,rsc=%d,mon=%d; settings say grp=%d,rsc=%d,mon=%d",
                  h.maxgrp, h.maxrsc, h.maxmon, i.maxgrp, i.maxrsc, i.maxmon);
    }
};

class ShmrmModule final : public TablesSegment<Layout> {
  public:
    ShmrmModule() : TablesSegment(kShmrmDesc) {}

  protected:
    const char* key_line_gap() const override { return " "; }
};

// The instance is built on the first call, so code running during static initialisation can use it
// too.
ShmrmModule& module() {
    static ShmrmModule m;
    return m;
}

}  // namespace

State& state() {
    static State s;
    return s;
}

// The fail record follows the head struct directly, while the groups start at the fixed offset
// SHM_RM_HEAD_SIZE and the monitors come after the last group. With counts 64, 256 and 512, the
// monitors begin at SHM_RM_HEAD_SIZE + 64 * shm_rm_group_stride(256). Changing either of the first
// two counts therefore moves the monitor table.
void bind(void* base, int maxgrp, int maxrsc, int maxmon) {
    State& s = state();
    char* b = static_cast<char*>(base);
    s.maxgrp = maxgrp;
    s.maxrsc = maxrsc;
    s.maxmon = maxmon;
    s.prmfail = reinterpret_cast<shm_rm_fail*>(b + sizeof(shm_rm_head));
    // Kept as a char pointer because a group's length depends on maxrsc at run time; group_at()
    // steps by the stride, not by sizeof.
    s.prmgrp = b + SHM_RM_HEAD_SIZE;
    s.prmmon = reinterpret_cast<shm_rm_monitor*>(b + SHM_RM_HEAD_SIZE +
                                                 maxgrp * shm_rm_group_stride(maxrsc));
    // mapped() tests this pointer alone, so it is set after the other fields are in place.
    s.prmhead = reinterpret_cast<shm_rm_head*>(b);
}

// Resets every field, so mapped() turns false and the counts return to 0. It does not release the
// mapping itself.
void unbind() {
    state() = State{};
}

// Gives the other shmrm source files, through RM_ENTER, the log of a module that is local to this
// one.
moxipc::ModuleLog& module_log() {
    return module().log();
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

// Needs no mapping, hence no RM_GUARD: the counts it loads are what a segment is sized from.
MOX_API int shmrm_loadinfo(shmrm_info* pshmrminfo) {
    // Declares the rm_trace_ object that RM_EXIT uses, so it must come before any RM_EXIT, which
    // is itself the return statement.
    RM_ENTER();
    if (pshmrminfo == nullptr) RM_EXIT(SHMRM_PARAM);
    moxipc::ModuleLog& log = module().log();
    shmrm_info& info = *pshmrminfo;
    moxipc::SettingsHooks hooks;
    // Counts of zero or less are refused before shm_rm_size() is called with them, because the
    // conditions are tested left to right.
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

// Returns SHMRM_OK even when nothing is mapped and then stores null, so callers must test the
// pointer and not the return code.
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
    // The values equal the local counts by now, so these writes can only bring a differing head
    // back into line with the mapping.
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

// Meant for two calls: with a null buffer it stores the needed size in *psize, and with a buffer
// *psize must hold its capacity. When the buffer is too short, *psize is left as it was.
MOX_API int shmrm_dump(char* pbuff, int* psize) {
    RM_ENTER();
    RM_GUARD(psize != nullptr);
    // Sized from this process's own counts, not from the shared head, so a changed head cannot
    // stretch the copy. The cast fits because shmrm_loadinfo refuses sizes above INT_MAX.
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
