// Group table and the resource table of each group in the resource-management segment.
// Groups are dense slots, each followed by room for maxrsc resources; removal shifts the
// later slots forward so the tables stay dense, and every lookup walks them by name.
#include <atomic>
#include <cstring>
#include <string_view>

#include "shm_namelist.h"
#include "shm_word.h"
#include "shmrm_state.h"

using namespace mox::ipc;
using namespace mox::ipc::shmrm_impl;

namespace {

shm_rm_group* find_group(std::string_view name) {
    for (int g = 0, n = curgrp(); g < n; ++g) {
        shm_rm_group* grp = group_at(g);
        if (field_is(grp->name, name)) return grp;
    }
    return nullptr;
}

struct RscHit {
    shm_rm_group* grp = nullptr;
    shm_rm_resource* rsc = nullptr;
    int slot = -1;
};

// First resource in slot order matching name and, when given, group name and type.
RscHit find_rsc(const char* grpname, const char* type, std::string_view name) {
    const std::string_view grp_view = grpname != nullptr ? grpname : "";
    const std::string_view type_view = type != nullptr ? type : "";
    for (int g = 0, n = curgrp(); g < n; ++g) {
        shm_rm_group* grp = group_at(g);
        if (grpname != nullptr && !field_is(grp->name, grp_view)) continue;
        for (int r = 0, m = currsc(grp); r < m; ++r) {
            shm_rm_resource* rsc = rsc_at(grp, r);
            if (!field_is(rsc->name, name)) continue;
            if (type != nullptr && !field_is(rsc->type, type_view)) continue;
            return {grp, rsc, r};
        }
    }
    return {};
}

// Lookup frame of the group operations (after RM_GUARD): not-found trace, then op.
template <typename Op>
int with_grp(const char* func, const char* name, Op op) {
    shm_rm_group* grp = find_group(name);
    if (grp == nullptr) {
        RMLOGF(func, 1, "name:%s not found", name);
        return SHMRM_NOTFOUND;
    }
    op(*grp);
    return SHMRM_OK;
}

// The same for resources, found by optional group, optional type and name.
template <typename Op>
int with_rsc(const char* func, const char* grpname, const char* type, const char* name, Op op) {
    RscHit hit = find_rsc(grpname, type, name);
    if (hit.rsc == nullptr) {
        RMLOGF(func, 1, "group:%s,type:%s,name:%s not found", or_dash(grpname), or_dash(type),
               name);
        return SHMRM_NOTFOUND;
    }
    op(*hit.rsc);
    return SHMRM_OK;
}

}  // namespace

MOX_API int shmrm_addgrp(const char* name) {
    RM_ENTER();
    RM_GUARD(name != nullptr);
    int n = curgrp();
    if (n >= state().maxgrp) {
        RMLOG(1, "group count is over(%d)", n);
        RM_EXIT(SHMRM_GRPFULL);
    }
    store_text(group_at(n)->name, name, 31);
    // Readers scan up to the count: the name must be visible before the slot is counted.
    std::atomic_thread_fence(std::memory_order_release);
    state().prmhead->curgrp = n + 1;
    RM_EXIT(SHMRM_OK);
}

MOX_API int shmrm_rmgrp(const char* name) {
    RM_ENTER();
    RM_GUARD(name != nullptr);
    int n = curgrp();
    int g = 0;
    while (g < n && field_text(group_at(g)->name) != name) ++g;
    if (g == n) {
        RMLOG(1, "name:%s not found", name);
        RM_EXIT(SHMRM_NOTFOUND);
    }
    // Each group moves with all its resource slots; the vacated last slot reads all zero.
    std::size_t stride = group_stride();
    std::memmove(group_at(g), group_at(g + 1), (n - g - 1) * stride);
    std::memset(group_at(n - 1), 0, stride);
    std::atomic_thread_fence(std::memory_order_release);
    state().prmhead->curgrp = n - 1;
    RM_EXIT(SHMRM_OK);
}

MOX_API int shmrm_enumgrp(char* pbuff, int* psize) {
    RM_ENTER();
    RM_GUARD(psize != nullptr);
    NameList list(pbuff, psize);
    if (list.too_small()) RM_EXIT(SHMRM_SHORTBUF);
    for (int g = 0, n = curgrp(); g < n; ++g) {
        if (!list.add(field_text(group_at(g)->name))) RM_EXIT(SHMRM_SHORTBUF);
    }
    list.finish();
    RM_EXIT(SHMRM_OK);
}

MOX_API int shmrm_addrsc(const char* grpname, const char* type, const char* name) {
    RM_ENTER();
    RM_GUARD(grpname != nullptr && type != nullptr && name != nullptr);
    shm_rm_group* grp = find_group(grpname);
    if (grp == nullptr) {
        RMLOG(1, "grpname:%s not found", grpname);
        RM_EXIT(SHMRM_NOTFOUND);
    }
    int n = currsc(grp);
    if (n >= state().maxrsc) {
        RMLOG(1, "resource count is over(%d)", n);
        RM_EXIT(SHMRM_RSCFULL);
    }
    shm_rm_resource* rsc = rsc_at(grp, n);
    store_text(rsc->type, type, 31);
    store_text(rsc->name, name, 31);
    std::atomic_thread_fence(std::memory_order_release);
    grp->currsc = n + 1;
    RM_EXIT(SHMRM_OK);
}

MOX_API int shmrm_rmrsc(const char* grpname, const char* type, const char* name) {
    RM_ENTER();
    RM_GUARD(name != nullptr);
    RscHit hit = find_rsc(grpname, type, name);
    if (hit.rsc == nullptr) {
        RMLOG(1, "grpname:%s,type:%s,name:%s not found", or_dash(grpname), or_dash(type), name);
        RM_EXIT(SHMRM_NOTFOUND);
    }
    int n = currsc(hit.grp);
    std::memmove(hit.rsc, hit.rsc + 1, (n - hit.slot - 1) * sizeof(shm_rm_resource));
    std::memset(rsc_at(hit.grp, n - 1), 0, sizeof(shm_rm_resource));
    std::atomic_thread_fence(std::memory_order_release);
    hit.grp->currsc = n - 1;
    RM_EXIT(SHMRM_OK);
}

MOX_API int shmrm_enumrsc(const char* grpname, char* pbuff, int* psize) {
    RM_ENTER();
    RM_GUARD(psize != nullptr);
    NameList list(pbuff, psize);
    if (list.too_small()) RM_EXIT(SHMRM_SHORTBUF);
    for (int g = 0, n = curgrp(); g < n; ++g) {
        shm_rm_group* grp = group_at(g);
        if (grpname != nullptr && field_text(grp->name) != grpname) continue;
        for (int r = 0, m = currsc(grp); r < m; ++r) {
            if (!list.add(field_text(rsc_at(grp, r)->name))) RM_EXIT(SHMRM_SHORTBUF);
        }
        // A named group lists its own resources only, even when a later slot has its name.
        if (grpname != nullptr) break;
    }
    list.finish();
    RM_EXIT(SHMRM_OK);
}

MOX_API int shmrm_getrscinfo(char* grpname, char* typename_, const char* rscname) {
    RM_ENTER();
    RM_GUARD(rscname != nullptr && rscname[0] != '\0');
    RscHit hit = find_rsc(nullptr, nullptr, rscname);
    if (hit.rsc == nullptr) {
        RMLOG(1, "name:%s not found", rscname);
        RM_EXIT(SHMRM_NOTFOUND);
    }
    if (grpname != nullptr)
        store_text(*reinterpret_cast<char(*)[32]>(grpname), field_text(hit.grp->name));
    if (typename_ != nullptr)
        store_text(*reinterpret_cast<char(*)[32]>(typename_), field_text(hit.rsc->type));
    RM_EXIT(SHMRM_OK);
}

MOX_API int shmrm_getrscgrp(char* grpname, const char* type, const char* name) {
    RM_ENTER();
    RM_GUARD(grpname != nullptr && name != nullptr);
    RscHit hit = find_rsc(nullptr, type, name);
    if (hit.rsc == nullptr) {
        RMLOG(1, "type:%s,name:%s not found", or_dash(type), name);
        RM_EXIT(SHMRM_NOTFOUND);
    }
    store_text(*reinterpret_cast<char(*)[32]>(grpname), field_text(hit.grp->name));
    RM_EXIT(SHMRM_OK);
}

MOX_API int shmrm_setrscfree(const char* grpname, const char* type, const char* name,
                             const void* buff, int size) {
    RM_ENTER();
    RM_GUARD(name != nullptr && buff != nullptr && size > 0);
    RM_EXIT(with_rsc(__func__, grpname, type, name, [&](shm_rm_resource& rsc) {
        std::memcpy(rsc.freebuff, buff, std::min<std::size_t>(size, sizeof rsc.freebuff));
    }));
}

MOX_API int shmrm_getrscfree(const char* grpname, const char* type, const char* name, void* buff,
                             int* psize) {
    RM_ENTER();
    RM_GUARD(name != nullptr && psize != nullptr);
    constexpr int kFree = sizeof(shm_rm_resource::freebuff);
    if (buff == nullptr) {
        *psize = kFree;
        RM_EXIT(SHMRM_OK);
    }
    if (*psize <= 0) {
        RMLOG(1, "invalid param");
        RM_EXIT(SHMRM_PARAM);
    }
    RscHit hit = find_rsc(grpname, type, name);
    if (hit.rsc == nullptr) {
        RMLOG(1, "group:%s,type:%s,name:%s not found", or_dash(grpname), or_dash(type), name);
        RM_EXIT(SHMRM_NOTFOUND);
    }
    if (*psize > kFree) *psize = kFree;
    std::memcpy(buff, hit.rsc->freebuff, *psize);
    RM_EXIT(SHMRM_OK);
}

// Descriptions serve resources when a group name is given and monitors when it is not; both
// must match type and name. Resource texts are terminated, monitor texts are raw bytes.
MOX_API int shmrm_setdescript(const char* grpname, const char* type, const char* name,
                              const char* descript, int size) {
    RM_ENTER();
    RM_GUARD(type != nullptr && name != nullptr && descript != nullptr && size > 0);
    constexpr int kDesc = sizeof(shm_rm_resource::descript);
    size = std::min(size, kDesc);
    if (grpname != nullptr) {
        RscHit hit = find_rsc(grpname, type, name);
        if (hit.rsc != nullptr) {
            std::size_t n = strnlen(descript, size - 1);
            std::memcpy(hit.rsc->descript, descript, n);
            std::memset(hit.rsc->descript + n, 0, size - n);
            RM_EXIT(SHMRM_OK);
        }
    } else {
        for (int m = 0, n = curmon(); m < n; ++m) {
            shm_rm_monitor* mon = mon_at(m);
            if (field_text(mon->type) != type || field_text(mon->name) != name) continue;
            std::memcpy(mon->descript, descript, size);
            RM_EXIT(SHMRM_OK);
        }
    }
    RMLOG(1, "type:%s,name:%s not found", type, name);
    RM_EXIT(SHMRM_NOTFOUND);
}

MOX_API int shmrm_getdescript(const char* grpname, const char* type, const char* name,
                              char* pdescript, int* psize) {
    RM_ENTER();
    RM_GUARD(type != nullptr && name != nullptr && pdescript != nullptr && psize != nullptr &&
             *psize > 0);
    constexpr int kDesc = sizeof(shm_rm_resource::descript);
    int size = std::min(*psize, kDesc);
    if (grpname != nullptr) {
        RscHit hit = find_rsc(grpname, type, name);
        if (hit.rsc != nullptr) {
            std::size_t n = strnlen(hit.rsc->descript, size - 1);
            std::memcpy(pdescript, hit.rsc->descript, n);
            std::memset(pdescript + n, 0, size - n);
            RM_EXIT(SHMRM_OK);
        }
    } else {
        for (int m = 0, n = curmon(); m < n; ++m) {
            shm_rm_monitor* mon = mon_at(m);
            if (field_text(mon->type) != type || field_text(mon->name) != name) continue;
            std::memcpy(pdescript, mon->descript, size);
            RM_EXIT(SHMRM_OK);
        }
    }
    RMLOG(1, "type:%s,name:%s not found", type, name);
    RM_EXIT(SHMRM_NOTFOUND);
}

MOX_API int shmrm_setgrpsv(const char* name, const char* cur) {
    RM_ENTER();
    RM_GUARD(name != nullptr && cur != nullptr);
    RM_EXIT(with_grp(__func__, name, [&](shm_rm_group& grp) {
        store_text(grp.current, std::string_view(cur, strnlen(cur, sizeof grp.current)));
    }));
}

MOX_API int shmrm_getgrpsv(const char* name, char* pcur) {
    RM_ENTER();
    RM_GUARD(name != nullptr && pcur != nullptr);
    RM_EXIT(with_grp(__func__, name, [&](shm_rm_group& grp) {
        store_text(*reinterpret_cast<char(*)[256]>(pcur), field_text(grp.current));
    }));
}

#define RM_GRP_PAIR(setname, getname, field)                                                       \
    MOX_API int setname(const char* name, int value) {                                             \
        RM_ENTER();                                                                                \
        RM_GUARD(name != nullptr);                                                                 \
        RM_EXIT(                                                                                   \
            with_grp(__func__, name, [&](shm_rm_group& g) { moxipc::put_word(g.field, value); })); \
    }                                                                                              \
    MOX_API int getname(const char* name, int* pvalue) {                                           \
        RM_ENTER();                                                                                \
        RM_GUARD(name != nullptr && pvalue != nullptr);                                            \
        RM_EXIT(with_grp(__func__, name,                                                           \
                         [&](shm_rm_group& g) { *pvalue = moxipc::get_word(g.field); }));          \
    }

RM_GRP_PAIR(shmrm_setgrpstat, shmrm_getgrpstat, status)
RM_GRP_PAIR(shmrm_setgrpenv, shmrm_getgrpenv, env)
RM_GRP_PAIR(shmrm_setgrpflag, shmrm_getgrpflag, flag)
RM_GRP_PAIR(shmrm_setgrpretrycnt, shmrm_getgrpretrycnt, count)

#define RM_RSC_PAIR(setname, getname, field)                                                    \
    MOX_API int setname(const char* grpname, const char* type, const char* name, int value) {   \
        RM_ENTER();                                                                             \
        RM_GUARD(name != nullptr);                                                              \
        RM_EXIT(with_rsc(__func__, grpname, type, name,                                         \
                         [&](shm_rm_resource& r) { moxipc::put_word(r.field, value); }));       \
    }                                                                                           \
    MOX_API int getname(const char* grpname, const char* type, const char* name, int* pvalue) { \
        RM_ENTER();                                                                             \
        RM_GUARD(name != nullptr && pvalue != nullptr);                                         \
        RM_EXIT(with_rsc(__func__, grpname, type, name,                                         \
                         [&](shm_rm_resource& r) { *pvalue = moxipc::get_word(r.field); }));    \
    }

RM_RSC_PAIR(shmrm_setrscfocnt, shmrm_getrscfocnt, curfo)
RM_RSC_PAIR(shmrm_setrscstat, shmrm_getrscstat, status)
RM_RSC_PAIR(shmrm_setrscsv, shmrm_getrscsv, cursvpri)
