// Monitor table of the resource-management segment: dense records found by (optional) type
// and name. The four recovery counters are 16-bit fields: setters keep the low 16 bits and
// getters sign-extend, as the resource monitor has always read them.
#include <atomic>
#include <cstring>

#include "shm_namelist.h"
#include "shm_word.h"
#include "shmrm_state.h"

using namespace mox::ipc;
using namespace mox::ipc::shmrm_impl;

namespace {

int find_mon(const char* type, std::string_view name) {
    const std::string_view type_view = type != nullptr ? type : "";
    for (int m = 0, n = curmon(); m < n; ++m) {
        shm_rm_monitor* mon = mon_at(m);
        if (!field_is(mon->name, name)) continue;
        if (type != nullptr && !field_is(mon->type, type_view)) continue;
        return m;
    }
    return -1;
}

// Lookup frame of every field accessor (after RM_GUARD): not-found trace, then op.
template <typename Op>
int with_mon(const char* func, const char* type, const char* name, Op op) {
    int m = find_mon(type, name);
    if (m < 0) {
        RMLOGF(func, 1, "type:%s,name:%s not found", or_dash(type), name);
        return SHMRM_NOTFOUND;
    }
    op(*mon_at(m));
    return SHMRM_OK;
}

}  // namespace

MOX_API int shmrm_addmon(const char* type, const char* name) {
    RM_ENTER();
    RM_GUARD(type != nullptr && name != nullptr);
    int n = curmon();
    if (n >= state().maxmon) {
        RMLOG(1, "monitor count is over(%d)", n);
        RM_EXIT(SHMRM_MONFULL);
    }
    shm_rm_monitor* mon = mon_at(n);
    store_text(mon->type, type, 31);
    store_text(mon->name, name, 31);
    std::atomic_thread_fence(std::memory_order_release);
    state().prmhead->curmon = n + 1;
    RM_EXIT(SHMRM_OK);
}

MOX_API int shmrm_rmmon(const char* type, const char* name) {
    RM_ENTER();
    RM_GUARD(name != nullptr);
    int m = find_mon(type, name);
    if (m < 0) {
        RMLOG(1, "type:%s,name:%s not found", or_dash(type), name);
        RM_EXIT(SHMRM_NOTFOUND);
    }
    int n = curmon();
    std::memmove(mon_at(m), mon_at(m + 1), (n - m - 1) * sizeof(shm_rm_monitor));
    std::memset(mon_at(n - 1), 0, sizeof(shm_rm_monitor));
    std::atomic_thread_fence(std::memory_order_release);
    state().prmhead->curmon = n - 1;
    RM_EXIT(SHMRM_OK);
}

MOX_API int shmrm_enummon(char* pbuff, int* psize) {
    RM_ENTER();
    RM_GUARD(psize != nullptr);
    NameList list(pbuff, psize);
    if (list.too_small()) RM_EXIT(SHMRM_SHORTBUF);
    for (int m = 0, n = curmon(); m < n; ++m) {
        if (!list.add(field_text(mon_at(m)->name))) RM_EXIT(SHMRM_SHORTBUF);
    }
    list.finish();
    RM_EXIT(SHMRM_OK);
}

MOX_API int shmrm_getmoninfo(char* typename_, const char* monname) {
    RM_ENTER();
    RM_GUARD(monname != nullptr && monname[0] != '\0');
    int m = find_mon(nullptr, monname);
    if (m < 0) {
        RMLOG(1, "name:%s not found", monname);
        RM_EXIT(SHMRM_NOTFOUND);
    }
    if (typename_ != nullptr)
        store_text(*reinterpret_cast<char(*)[32]>(typename_), field_text(mon_at(m)->type));
    RM_EXIT(SHMRM_OK);
}

#define RM_MON_PAIR(setname, getname, T, field)                                             \
    MOX_API int setname(const char* type, const char* name, T value) {                      \
        RM_ENTER();                                                                         \
        RM_GUARD(name != nullptr);                                                          \
        RM_EXIT(with_mon(__func__, type, name,                                              \
                         [&](shm_rm_monitor& m) { moxipc::put_word(m.field, value); }));    \
    }                                                                                       \
    MOX_API int getname(const char* type, const char* name, T* pvalue) {                    \
        RM_ENTER();                                                                         \
        RM_GUARD(name != nullptr && pvalue != nullptr);                                     \
        RM_EXIT(with_mon(__func__, type, name,                                              \
                         [&](shm_rm_monitor& m) { *pvalue = moxipc::get_word(m.field); })); \
    }

RM_MON_PAIR(shmrm_setmonstat, shmrm_getmonstat, int, status)
RM_MON_PAIR(shmrm_setmonfo, shmrm_getmonfo, int, curfo)
RM_MON_PAIR(shmrm_setmonproc, shmrm_getmonproc, int, procinfo)
RM_MON_PAIR(shmrm_setmoninst, shmrm_getmoninst, int, instruct)
RM_MON_PAIR(shmrm_setmoninstdata, shmrm_getmoninstdata, int, instdata)
RM_MON_PAIR(shmrm_setmonpid, shmrm_getmonpid, pid_t, monpid)
RM_MON_PAIR(shmrm_settargetpid, shmrm_gettargetpid, pid_t, targetpid)
RM_MON_PAIR(shmrm_setmonret, shmrm_getmonret, int, monret)
RM_MON_PAIR(shmrm_setmonratio, shmrm_getmonratio, int, monratio)
RM_MON_PAIR(shmrm_setmonsimuflag, shmrm_getmonsimuflag, int, simulation)

// 16-bit counters: the low half of the argument is stored, the getter sign-extends.
#define RM_MON_PAIR16(setname, getname, field)                                              \
    MOX_API int setname(const char* type, const char* name, int value) {                    \
        RM_ENTER();                                                                         \
        RM_GUARD(name != nullptr);                                                          \
        RM_EXIT(with_mon(__func__, type, name, [&](shm_rm_monitor& m) {                     \
            moxipc::put_word(m.field, static_cast<int16_t>(static_cast<uint16_t>(value)));  \
        }));                                                                                \
    }                                                                                       \
    MOX_API int getname(const char* type, const char* name, int* pvalue) {                  \
        RM_ENTER();                                                                         \
        RM_GUARD(name != nullptr && pvalue != nullptr);                                     \
        RM_EXIT(with_mon(__func__, type, name,                                              \
                         [&](shm_rm_monitor& m) { *pvalue = moxipc::get_word(m.field); })); \
    }

RM_MON_PAIR16(shmrm_setmonscriptcnt, shmrm_getmonscriptcnt, curscript)
RM_MON_PAIR16(shmrm_setmonrestartcnt, shmrm_getmonrestartcnt, currestart)
RM_MON_PAIR16(shmrm_setmonfinactcnt, shmrm_getmonfinactcnt, curfinact)
RM_MON_PAIR16(shmrm_setmonerrinfocnt, shmrm_getmonerrinfocnt, curerrinfocnt)

// The alive stamp lies unaligned in odd slots; it is copied as bytes.
MOX_API int shmrm_setmonalive(const char* type, const char* name, clock_t alive) {
    RM_ENTER();
    RM_GUARD(name != nullptr);
    RM_EXIT(with_mon(__func__, type, name,
                     [&](shm_rm_monitor& m) { std::memcpy(m.checkcnt, &alive, sizeof alive); }));
}

MOX_API int shmrm_getmonalive(const char* type, const char* name, clock_t* palive) {
    RM_ENTER();
    RM_GUARD(name != nullptr && palive != nullptr);
    RM_EXIT(with_mon(__func__, type, name,
                     [&](shm_rm_monitor& m) { std::memcpy(palive, m.checkcnt, sizeof *palive); }));
}
