// Heartbeat and network-partition resource tables of the node-manager segment. Both share
// one slot layout (record plus one status per node slot) and one set of operations; the
// public names of each family, and the heartbeat aliases, forward to the same code here.
#include <atomic>
#include <cstring>

#include "shm_namelist.h"
#include "shm_word.h"
#include "shmnm_state.h"

using namespace mox::ipc;
using namespace mox::ipc::shmnm_impl;

namespace {

constexpr int32_t kOffline = 2;

// Names longer than the field can hold whole are refused rather than cut, so that a lookup
// by the full name always finds what was added.
bool name_ok(const char* name) {
    return name != nullptr && strnlen(name, SHMNM_RSCNAME_MAX + 1) <= SHMNM_RSCNAME_MAX;
}

int find_rsc(const Table& t, const char* type, std::string_view name) {
    const std::string_view type_view = type != nullptr ? type : "";
    for (int i = 0, n = t.cur(); i < n; ++i) {
        shm_nm_resource* r = t.at(i);
        if (!field_is(r->name, name)) continue;
        if (type != nullptr && !field_is(r->type, type_view)) continue;
        return i;
    }
    return -1;
}

int node_slot_of(int svid) {
    for (int k = 0, n = curnode(); k < n; ++k) {
        if (state().pnmnode[k].priority == svid) return k;
    }
    return -1;
}

int node_slot_named(std::string_view name) {
    for (int k = 0, n = curnode(); k < n; ++k) {
        if (field_is(state().pnmnode[k].name, name)) return k;
    }
    return -1;
}

// Frame of the record operations: argument checks, lookup, not-found trace; op gets the slot.
template <typename Op>
int with_rsc(const char* func, const Table& t, const char* type, const char* name, bool args_ok,
             Op op) {
    if (!args_ok) {
        NMLOGF(func, 1, "invalid param");
        return SHMNM_PARAM;
    }
    int i = find_rsc(t, type, name);
    if (i < 0) {
        NMLOGF(func, 1, "type:%s,name:%s not found", or_dash(type), name);
        return SHMNM_NOTFOUND;
    }
    op(i);
    return SHMNM_OK;
}

int add_rsc(const char* func, const Table& t, const char* type, const char* name, int pri) {
    if (type == nullptr || !name_ok(name)) {
        NMLOGF(func, 1, "invalid param");
        return SHMNM_PARAM;
    }
    int n = t.cur();
    if (n >= t.max) {
        NMLOGF(func, 1, "%sresource count is over(%d)", t.name_prefix, n);
        return SHMNM_RSCFULL;
    }
    if (find_rsc(t, type, name) >= 0) {
        NMLOGF(func, 1, "resource(%s) already exist", name);
        return SHMNM_EXIST;
    }
    shm_nm_resource* r = t.at(n);
    store_text(r->type, type, 31);
    store_text(r->name, name);
    r->priority = pri;
    int32_t* sv = svstat(r);
    for (int k = 0, m = curnode(); k < m; ++k) sv[k] = kOffline;
    std::atomic_thread_fence(std::memory_order_release);
    t.set_cur(n + 1);
    return SHMNM_OK;
}

int rm_rsc(const char* func, const Table& t, const char* type, const char* name) {
    return with_rsc(func, t, type, name, type != nullptr && name_ok(name), [&](int i) {
        int n = t.cur();
        // Records move with their per-server arrays; the freed last slot reads all zero.
        std::memmove(t.at(i), t.at(i + 1), (n - i - 1) * Table::stride());
        std::memset(t.at(n - 1), 0, Table::stride());
        std::atomic_thread_fence(std::memory_order_release);
        t.set_cur(n - 1);
    });
}

int modify_rsc(const char* func, const Table& t, const char* type, const char* name, int pri) {
    return with_rsc(func, t, type, name, type != nullptr && name_ok(name),
                    [&](int i) { t.at(i)->priority = pri; });
}

// Called after a node was appended and counted: entry istat becomes offline and the entries
// behind it move up one place.
int add_svstat(const char* func, const Table& t, int istat) {
    int nodes = curnode();
    if (istat < 0 || istat >= nodes) {
        NMLOGF(func, 1, "invalid index(%d)", istat);
        return SHMNM_INDEX;
    }
    for (int i = 0, n = t.cur(); i < n; ++i) {
        int32_t* sv = svstat(t.at(i));
        std::memmove(sv + istat + 1, sv + istat, (nodes - 1 - istat) * sizeof(int32_t));
        sv[istat] = kOffline;
    }
    return SHMNM_OK;
}

// Called after a node was removed and the count lowered: the entries behind istat move down
// one place; the former last entry keeps its value.
int rm_svstat(const char* func, const Table& t, int istat) {
    int nodes = curnode();
    if (istat < 0 || istat > nodes) {
        NMLOGF(func, 1, "invalid index(%d)", istat);
        return SHMNM_INDEX;
    }
    int last = std::min(nodes, state().maxnode - 1);
    for (int i = 0, n = t.cur(); i < n; ++i) {
        int32_t* sv = svstat(t.at(i));
        if (istat < last)
            std::memmove(sv + istat, sv + istat + 1, (last - istat) * sizeof(int32_t));
    }
    return SHMNM_OK;
}

int enum_type(const Table& t, char* pbuff, int* psize) {
    NameList list(pbuff, psize);
    if (list.too_small()) return SHMNM_SHORTBUF;
    for (int i = 0, n = t.cur(); i < n; ++i) {
        if (!list.add(field_text(t.at(i)->type))) return SHMNM_SHORTBUF;
    }
    list.finish();
    return SHMNM_OK;
}

int enum_rsc(const Table& t, const char* type, char* pbuff, int* psize) {
    NameList list(pbuff, psize);
    if (list.too_small()) return SHMNM_SHORTBUF;
    for (int i = 0, n = t.cur(); i < n; ++i) {
        shm_nm_resource* r = t.at(i);
        if (type != nullptr && field_text(r->type) != type) continue;
        if (!list.add(field_text(r->name))) return SHMNM_SHORTBUF;
    }
    list.finish();
    return SHMNM_OK;
}

int get_pri(const char* func, const Table& t, const char* type, const char* name, int* ppri) {
    return with_rsc(func, t, type, name, type != nullptr && name_ok(name) && ppri != nullptr,
                    [&](int i) { *ppri = t.at(i)->priority; });
}

int get_info(const char* func, const Table& t, char* type, const char* name) {
    if (type == nullptr || !name_ok(name) || name[0] == '\0') {
        NMLOGF(func, 1, "invalid param");
        return SHMNM_PARAM;
    }
    int i = find_rsc(t, nullptr, name);
    if (i < 0) {
        NMLOGF(func, 1, "name:%s not found", name);
        return SHMNM_NOTFOUND;
    }
    store_text(*reinterpret_cast<char(*)[32]>(type), field_text(t.at(i)->type));
    return SHMNM_OK;
}

int set_stat(const char* func, const Table& t, const char* type, const char* name, int stat) {
    return with_rsc(func, t, type, name, name_ok(name),
                    [&](int i) { moxipc::put_word(t.at(i)->status, stat); });
}

int get_stat(const char* func, const Table& t, const char* type, const char* name, int* pstat) {
    return with_rsc(func, t, type, name, name_ok(name) && pstat != nullptr,
                    [&](int i) { *pstat = moxipc::get_word(t.at(i)->status); });
}

// The per-server entry of the server with id svid (its node slot) in the matching record.
int32_t* sv_entry(const char* func, const Table& t, const char* type, const char* name, int svid) {
    int k = node_slot_of(svid);
    int i = k < 0 ? -1 : find_rsc(t, type, name);
    if (i < 0) {
        NMLOGF(func, 1, "type:%s,name:%s,svid:%d not found", or_dash(type), name, svid);
        return nullptr;
    }
    return svstat(t.at(i)) + k;
}

int set_svstat(const char* func, const Table& t, const char* type, const char* name, int svid,
               int stat) {
    if (!name_ok(name)) {
        NMLOGF(func, 1, "invalid param");
        return SHMNM_PARAM;
    }
    int32_t* entry = sv_entry(func, t, type, name, svid);
    if (entry == nullptr) return SHMNM_NOTFOUND;
    moxipc::put_word(*entry, stat);
    return SHMNM_OK;
}

int get_svstat(const char* func, const Table& t, const char* type, const char* name, int svid,
               int* pstat) {
    if (!name_ok(name) || pstat == nullptr) {
        NMLOGF(func, 1, "invalid param");
        return SHMNM_PARAM;
    }
    int32_t* entry = sv_entry(func, t, type, name, svid);
    if (entry == nullptr) return SHMNM_NOTFOUND;
    *pstat = moxipc::get_word(*entry);
    return SHMNM_OK;
}

int enum_rscsvstat(const char* func, const Table& t, const char* type, const char* name, int* pstat,
                   int* psize) {
    if (!name_ok(name) || psize == nullptr) {
        NMLOGF(func, 1, "invalid param");
        return SHMNM_PARAM;
    }
    int bytes = 4 * curnode();
    if (pstat == nullptr) {
        *psize = bytes;
        return SHMNM_OK;
    }
    if (*psize < bytes) return SHMNM_SHORTBUF;
    int i = find_rsc(t, type, name);
    if (i < 0) {
        NMLOGF(func, 1, "type:%s,name:%s not found", or_dash(type), name);
        return SHMNM_NOTFOUND;
    }
    std::memcpy(pstat, svstat(t.at(i)), bytes);
    *psize = bytes;
    return SHMNM_OK;
}

int enum_svrscstat(const char* func, const Table& t, const char* name, int* pstat, int* psize) {
    if (name == nullptr || psize == nullptr) {
        NMLOGF(func, 1, "invalid param");
        return SHMNM_PARAM;
    }
    int n = t.cur();
    if (pstat == nullptr) {
        *psize = 4 * n;
        return SHMNM_OK;
    }
    if (*psize < 4 * n) return SHMNM_SHORTBUF;
    int k = node_slot_named(name);
    if (k < 0) {
        NMLOGF(func, 1, "name:%s not found", name);
        return SHMNM_NOTFOUND;
    }
    for (int i = 0; i < n; ++i) pstat[i] = svstat(t.at(i))[k];
    return SHMNM_OK;
}

int set_typestat(const char* func, const Table& t, const char* type, int stat) {
    if (type == nullptr) {
        NMLOGF(func, 1, "invalid param");
        return SHMNM_PARAM;
    }
    int nodes = curnode();
    for (int i = 0, n = t.cur(); i < n; ++i) {
        shm_nm_resource* r = t.at(i);
        if (field_text(r->type) != type) continue;
        moxipc::put_word(r->status, stat);
        int32_t* sv = svstat(r);
        for (int k = 0; k < nodes; ++k) moxipc::put_word(sv[k], stat);
    }
    return SHMNM_OK;
}

int set_descript(const char* func, const Table& t, const char* type, const char* name,
                 const char* descript, int size) {
    return with_rsc(func, t, type, name,
                    type != nullptr && name_ok(name) && descript != nullptr && size > 0,
                    [&](int i) {
                        std::memcpy(t.at(i)->descript, descript,
                                    std::min<std::size_t>(size, sizeof(shm_nm_resource::descript)));
                    });
}

int get_descript(const char* func, const Table& t, const char* type, const char* name,
                 char* pdescript, int* psize) {
    return with_rsc(
        func, t, type, name,
        type != nullptr && name_ok(name) && pdescript != nullptr && psize != nullptr && *psize > 0,
        [&](int i) {
            std::memcpy(pdescript, t.at(i)->descript,
                        std::min<std::size_t>(*psize, sizeof(shm_nm_resource::descript)));
        });
}

}  // namespace

namespace mox::ipc::shmnm_impl {
Table hb_table() {
    return {state().pnmrsc, &shm_nm_head::currsc, state().maxhbr, ""};
}
Table np_table() {
    return {state().pnmnprsc, &shm_nm_head::curnprsc, state().maxnpr, "np "};
}
}  // namespace mox::ipc::shmnm_impl

// Every public operation: entry trace, mapping check, then the table operation.
#define NM_TABLE_OP(table, call) \
    NM_ENTER();                  \
    NM_GUARD(true);              \
    NM_EXIT(call)

#define NM_FAMILY(rsc, rsctype, typestat, table)                                                   \
    MOX_API int shmnm_add##rsc(const char* type, const char* name, int pri) {                      \
        NM_TABLE_OP(table, add_rsc(__func__, table(), type, name, pri));                           \
    }                                                                                              \
    MOX_API int shmnm_rm##rsc(const char* type, const char* name) {                                \
        NM_TABLE_OP(table, rm_rsc(__func__, table(), type, name));                                 \
    }                                                                                              \
    MOX_API int shmnm_modify##rsc(const char* type, const char* name, int pri) {                   \
        NM_TABLE_OP(table, modify_rsc(__func__, table(), type, name, pri));                        \
    }                                                                                              \
    MOX_API int shmnm_add##rsc##svstat(int istat) {                                                \
        NM_TABLE_OP(table, add_svstat(__func__, table(), istat));                                  \
    }                                                                                              \
    MOX_API int shmnm_rm##rsc##svstat(int istat) {                                                 \
        NM_TABLE_OP(table, rm_svstat(__func__, table(), istat));                                   \
    }                                                                                              \
    MOX_API int shmnm_enum##rsctype(char* pbuff, int* psize) {                                     \
        NM_ENTER();                                                                                \
        NM_GUARD(psize != nullptr);                                                                \
        NM_EXIT(enum_type(table(), pbuff, psize));                                                 \
    }                                                                                              \
    MOX_API int shmnm_enum##rsc(const char* type, char* pbuff, int* psize) {                       \
        NM_ENTER();                                                                                \
        NM_GUARD(psize != nullptr);                                                                \
        NM_EXIT(enum_rsc(table(), type, pbuff, psize));                                            \
    }                                                                                              \
    MOX_API int shmnm_get##rsc##pri(const char* type, const char* name, int* ppri) {               \
        NM_TABLE_OP(table, get_pri(__func__, table(), type, name, ppri));                          \
    }                                                                                              \
    MOX_API int shmnm_get##rsc##info(char* type, const char* name) {                               \
        NM_TABLE_OP(table, get_info(__func__, table(), type, name));                               \
    }                                                                                              \
    MOX_API int shmnm_set##rsc##stat(const char* type, const char* name, int stat) {               \
        NM_TABLE_OP(table, set_stat(__func__, table(), type, name, stat));                         \
    }                                                                                              \
    MOX_API int shmnm_get##rsc##stat(const char* type, const char* name, int* pstat) {             \
        NM_TABLE_OP(table, get_stat(__func__, table(), type, name, pstat));                        \
    }                                                                                              \
    MOX_API int shmnm_set##rsc##svstat(const char* type, const char* name, int svid, int stat) {   \
        NM_TABLE_OP(table, set_svstat(__func__, table(), type, name, svid, stat));                 \
    }                                                                                              \
    MOX_API int shmnm_get##rsc##svstat(const char* type, const char* name, int svid, int* pstat) { \
        NM_TABLE_OP(table, get_svstat(__func__, table(), type, name, svid, pstat));                \
    }                                                                                              \
    MOX_API int shmnm_enum##rsc##svstat(const char* type, const char* name, int* pstat,            \
                                        int* psize) {                                              \
        NM_TABLE_OP(table, enum_rscsvstat(__func__, table(), type, name, pstat, psize));           \
    }                                                                                              \
    MOX_API int shmnm_enumsv##rsc##stat(const char* name, int* pstat, int* psize) {                \
        NM_TABLE_OP(table, enum_svrscstat(__func__, table(), name, pstat, psize));                 \
    }                                                                                              \
    MOX_API int shmnm_settype##typestat(const char* type, int stat) {                              \
        NM_TABLE_OP(table, set_typestat(__func__, table(), type, stat));                           \
    }

NM_FAMILY(rsc, type, stat, hb_table)
NM_FAMILY(hbrsc, hbtype, hbstat, hb_table)
NM_FAMILY(nprsc, nptype, npstat, np_table)

MOX_API int shmnm_sethbdescript(const char* type, const char* name, const char* descript,
                                int size) {
    NM_TABLE_OP(hb_table, set_descript(__func__, hb_table(), type, name, descript, size));
}
MOX_API int shmnm_gethbdescript(const char* type, const char* name, char* pdescript, int* psize) {
    NM_TABLE_OP(hb_table, get_descript(__func__, hb_table(), type, name, pdescript, psize));
}
MOX_API int shmnm_setnpdescript(const char* type, const char* name, const char* descript,
                                int size) {
    NM_TABLE_OP(np_table, set_descript(__func__, np_table(), type, name, descript, size));
}
MOX_API int shmnm_getnpdescript(const char* type, const char* name, char* pdescript, int* psize) {
    NM_TABLE_OP(np_table, get_descript(__func__, np_table(), type, name, pdescript, psize));
}
