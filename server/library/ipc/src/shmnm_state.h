// Process-local view of the node-manager segment, shared by the shmnm source files.
// Table addresses and the resource slot size come from this process's own table sizes;
// attach refuses a segment whose head holds other sizes, so they agree with the head.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "ipc_module.h"
#include "shmnm.h"

namespace mox::ipc::shmnm_impl {

struct State {
    shm_nm_head* pnmhead = nullptr;
    shm_nm_node* pnmnode = nullptr;
    char* pnmrsc = nullptr;
    char* pnmnprsc = nullptr;
    int maxnode = 0;
    int maxhbr = 0;
    int maxnpr = 0;
};

State& state();

void bind(void* base, int maxnode, int maxhbr, int maxnpr);
void unbind();

inline bool mapped() {
    return state().pnmhead != nullptr;
}

// Counts are written by other processes; never trust them past the table.
inline int curnode() {
    return std::clamp(state().pnmhead->curnode, 0, state().maxnode);
}

// One of the two resource tables: heartbeat resources or network-partition resources.
struct Table {
    char* base;
    int32_t shm_nm_head::*count;
    int max;
    const char* name_prefix;  // "" or "np ", as the table's messages name it

    int cur() const { return std::clamp(state().pnmhead->*count, 0, max); }
    void set_cur(int n) const { state().pnmhead->*count = n; }
    static std::size_t stride() { return shm_nm_rsc_stride(state().maxnode); }
    shm_nm_resource* at(int slot) const {
        return reinterpret_cast<shm_nm_resource*>(base + slot * stride());
    }
};

Table hb_table();
Table np_table();

// The per-server statuses behind a resource record; entry k belongs to node slot k.
inline int32_t* svstat(shm_nm_resource* r) {
    return reinterpret_cast<int32_t*>(r + 1);
}

inline const char* or_dash(const char* s) {
    return s != nullptr ? s : "-";
}

// The module's log; entry and exit trace lines around one public operation go to it.
moxipc::ModuleLog& module_log();

}  // namespace mox::ipc::shmnm_impl

#define NMLOG(level, ...) shmnmlog((level), "src/shmnm", __LINE__, __func__, __VA_ARGS__)
#define NMLOGF(func, level, ...) shmnmlog((level), "src/shmnm", __LINE__, (func), __VA_ARGS__)
#define NM_ENTER()                                               \
    ::moxipc::HeldSection<shmnm_lock, shmnm_unlock> nm_section_; \
    ::moxipc::Trace nm_trace_(::mox::ipc::shmnm_impl::module_log(), __func__, __LINE__)
#define NM_EXIT(rc) return nm_trace_.ret((rc), __LINE__)

// First checks of every accessor: the segment is mapped here, then the arguments.
#define NM_GUARD(args_ok)              \
    do {                               \
        if (!mapped()) {               \
            NMLOG(1, "not init");      \
            NM_EXIT(SHMNM_NOTINIT);    \
        }                              \
        if (!(args_ok)) {              \
            NMLOG(1, "invalid param"); \
            NM_EXIT(SHMNM_PARAM);      \
        }                              \
    } while (0)
