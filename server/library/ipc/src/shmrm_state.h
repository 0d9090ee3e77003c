// Process-local view of the resource-management segment, shared by the shmrm source files.
// The table addresses and strides come from this process's own slot counts; attach refuses
// a segment whose head holds other counts, so they always agree with the head.
#pragma once

#include <pthread.h>

#include <algorithm>
#include <cstddef>
#include <string_view>

#include "ipc_module.h"
#include "shmrm.h"

namespace mox::ipc::shmrm_impl {

struct State {
    shm_rm_head* prmhead = nullptr;
    shm_rm_fail* prmfail = nullptr;
    char* prmgrp = nullptr;
    shm_rm_monitor* prmmon = nullptr;
    int maxgrp = 0;
    int maxrsc = 0;
    int maxmon = 0;
};

State& state();

// Points the process-local table addresses into a mapping laid out for the given counts.
void bind(void* base, int maxgrp, int maxrsc, int maxmon);
void unbind();

inline bool mapped() {
    return state().prmhead != nullptr;
}

// Counts in the segment are written by other processes; never trust them past the table.
inline int curgrp() {
    return std::clamp(state().prmhead->curgrp, 0, state().maxgrp);
}
inline int curmon() {
    return std::clamp(state().prmhead->curmon, 0, state().maxmon);
}
inline int currsc(const shm_rm_group* g) {
    return std::clamp(g->currsc, 0, state().maxrsc);
}

inline std::size_t group_stride() {
    return shm_rm_group_stride(state().maxrsc);
}
inline shm_rm_group* group_at(int g) {
    return reinterpret_cast<shm_rm_group*>(state().prmgrp + g * group_stride());
}
inline shm_rm_resource* rsc_at(shm_rm_group* g, int r) {
    return reinterpret_cast<shm_rm_resource*>(reinterpret_cast<char*>(g) + sizeof(shm_rm_group)) +
           r;
}
inline shm_rm_monitor* mon_at(int m) {
    return state().prmmon + m;
}

// "-" stands for a name the caller left out.
inline const char* or_dash(const char* s) {
    return s != nullptr ? s : "-";
}

// The module's log; entry and exit trace lines around one public operation go to it.
moxipc::ModuleLog& module_log();

}  // namespace mox::ipc::shmrm_impl

#define RMLOG(level, ...) shmrmlog((level), "src/shmrm", __LINE__, __func__, __VA_ARGS__)
#define RMLOGF(func, level, ...) shmrmlog((level), "src/shmrm", __LINE__, (func), __VA_ARGS__)
#define RM_ENTER()                                               \
    ::moxipc::HeldSection<shmrm_lock, shmrm_unlock> rm_section_; \
    ::moxipc::Trace rm_trace_(::mox::ipc::shmrm_impl::module_log(), __func__, __LINE__)
#define RM_EXIT(rc) return rm_trace_.ret((rc), __LINE__)

// First checks of every accessor: the segment is mapped here, then the arguments.
#define RM_GUARD(args_ok)              \
    do {                               \
        if (!mapped()) {               \
            RMLOG(1, "not init");      \
            RM_EXIT(SHMRM_NOTINIT);    \
        }                              \
        if (!(args_ok)) {              \
            RMLOG(1, "invalid param"); \
            RM_EXIT(SHMRM_PARAM);      \
        }                              \
    } while (0)
