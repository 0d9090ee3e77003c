// Node table of the node-manager segment: one record per server, found by name (or by
// priority, which is also the server id). Adding or removing a node keeps every heartbeat
// resource's per-server statuses in step with the node slots.
#include <atomic>
#include <cstring>

#include "shm_namelist.h"
#include "shm_word.h"
#include "shmnm_state.h"

using namespace mox::ipc;
using namespace mox::ipc::shmnm_impl;

namespace {

// Returns the slot of the first match, or -1. The slot number holds only until the table changes,
// because shmnm_rmnode moves later records down by one.
int find_node(std::string_view name) {
    for (int k = 0, n = curnode(); k < n; ++k) {
        if (field_is(state().pnmnode[k].name, name)) return k;
    }
    return -1;
}

// The field is a template argument, so a single lookup serves all the int32_t columns. func is
// passed in so that the log names the public function and not this helper.
template <int32_t shm_nm_node::*Field>
int node_set(const char* func, const char* name, int value) {
    int k = find_node(name);
    if (k < 0) {
        NMLOGF(func, 1, "name:%s not found", name);
        return SHMNM_NOTFOUND;
    }
    moxipc::put_word(state().pnmnode[k].*Field, value);
    return SHMNM_OK;
}

template <int32_t shm_nm_node::*Field>
int node_get(const char* func, const char* name, int* pvalue) {
    int k = find_node(name);
    if (k < 0) {
        NMLOGF(func, 1, "name:%s not found", name);
        return SHMNM_NOTFOUND;
    }
    *pvalue = moxipc::get_word(state().pnmnode[k].*Field);
    return SHMNM_OK;
}

}  // namespace

// Appends the record at slot n, raises the count and then gives every heartbeat resource a status
// for that slot. If this last step fails, the node is not taken out again, so a repeated call
// returns SHMNM_EXIST.
MOX_API int shmnm_addnode(const char* name, int pri) {
    NM_ENTER();
    NM_GUARD(name != nullptr);
    int n = curnode();
    if (n >= state().maxnode) {
        NMLOG(1, "node count is over(%d)", n);
        NM_EXIT(SHMNM_NODEFULL);
    }
    if (find_node(name) >= 0) {
        NMLOG(1, "server(%s) already exist", name);
        NM_EXIT(SHMNM_EXIST);
    }
    shm_nm_node& node = state().pnmnode[n];
    // strnlen stops at the field size, so a longer name is not read past that point.
    store_text(node.name, std::string_view(name, strnlen(name, sizeof node.name)));
    node.priority = pri;
    // Any status other than 1 keeps the new server from counting as alive in shmnm_chkalivesv. The
    // first change to 1 then raises lives.
    node.status = 2;
    // Keeps the writes to the record ahead of the new count, so that the count does not lead a
    // reader to a record still being filled.
    std::atomic_thread_fence(std::memory_order_release);
    state().pnmhead->curnode = n + 1;
    int rc = shmnm_addrscsvstat(n);
    if (rc != SHMNM_OK) {
        NMLOG(1, "shmnm_addrscsvstat() failed(ret:%d)", rc);
        NM_EXIT(SHMNM_ADDSVSTAT);
    }
    NM_EXIT(SHMNM_OK);
}

MOX_API int shmnm_rmnode(const char* name) {
    NM_ENTER();
    NM_GUARD(name != nullptr);
    int k = find_node(name);
    if (k < 0) {
        NMLOG(1, "name:%s not found", name);
        NM_EXIT(SHMNM_NOTFOUND);
    }
    int n = curnode();
    shm_nm_node* nodes = state().pnmnode;
    // Closes the gap so that the used slots stay contiguous. With n = 4 and k = 1, two records
    // move from slots 2 and 3 to 1 and 2, slot 3 is cleared and the count becomes 3. Source and
    // destination overlap, hence memmove; for the last node it moves 0 bytes.
    std::memmove(&nodes[k], &nodes[k + 1], (n - k - 1) * sizeof(shm_nm_node));
    // shmnm_addnode sets only name, priority and status, so lives and the other fields of a reused
    // slot start from 0 because of this clearing.
    std::memset(&nodes[n - 1], 0, sizeof(shm_nm_node));
    std::atomic_thread_fence(std::memory_order_release);
    state().pnmhead->curnode = n - 1;
    // Takes the slot the node had, since the per-server statuses must close the same gap to stay
    // aligned with the node table.
    int rc = shmnm_rmrscsvstat(k);
    if (rc != SHMNM_OK) {
        NMLOG(1, "shmnm_rmrscsvstat() failed(ret:%d)", rc);
        NM_EXIT(SHMNM_RMSVSTAT);
    }
    NM_EXIT(SHMNM_OK);
}

MOX_API int shmnm_modifynode(const char* name, int pri) {
    NM_ENTER();
    NM_GUARD(name != nullptr);
    NM_EXIT(node_set<&shm_nm_node::priority>(__func__, name, pri));
}

// A list that does not fit ends with SHMNM_SHORTBUF before finish() is reached, so the buffer's
// contents should be used only after SHMNM_OK.
MOX_API int shmnm_enumnode(char* pbuff, int* psize) {
    NM_ENTER();
    NM_GUARD(psize != nullptr);
    NameList list(pbuff, psize);
    if (list.too_small()) NM_EXIT(SHMNM_SHORTBUF);
    for (int k = 0, n = curnode(); k < n; ++k) {
        if (!list.add(field_text(state().pnmnode[k].name))) NM_EXIT(SHMNM_SHORTBUF);
    }
    list.finish();
    NM_EXIT(SHMNM_OK);
}

MOX_API int shmnm_getnodepri(const char* name, int* ppri) {
    NM_ENTER();
    NM_GUARD(name != nullptr && ppri != nullptr);
    NM_EXIT(node_get<&shm_nm_node::priority>(__func__, name, ppri));
}

// If two nodes share a priority, the one in the lower slot is returned.
MOX_API int shmnm_getnodename(char* name, int pri) {
    NM_ENTER();
    NM_GUARD(name != nullptr);
    for (int k = 0, n = curnode(); k < n; ++k) {
        const shm_nm_node& node = state().pnmnode[k];
        if (node.priority != pri) continue;
        // The cast tells store_text that the target has 256 bytes, so the caller's buffer must
        // really be that large; nothing here can check it.
        store_text(*reinterpret_cast<char(*)[256]>(name), field_text(node.name));
        NM_EXIT(SHMNM_OK);
    }
    NMLOG(1, "pri:%d not found", pri);
    NM_EXIT(SHMNM_NOTFOUND);
}

// Generates a setter and getter for a field that needs no extra logic. __func__ expands inside
// each generated function, so log lines carry that function's name.
#define NM_NODE_PAIR(setname, getname, field)                          \
    MOX_API int setname(const char* name, int stat) {                  \
        NM_ENTER();                                                    \
        NM_GUARD(name != nullptr);                                     \
        NM_EXIT(node_set<&shm_nm_node::field>(__func__, name, stat));  \
    }                                                                  \
    MOX_API int getname(const char* name, int* pstat) {                \
        NM_ENTER();                                                    \
        NM_GUARD(name != nullptr && pstat != nullptr);                 \
        NM_EXIT(node_get<&shm_nm_node::field>(__func__, name, pstat)); \
    }

// Written out instead of using the macro because a change to 1 also has to be counted in lives.
MOX_API int shmnm_setnodestat(const char* name, int stat) {
    NM_ENTER();
    NM_GUARD(name != nullptr);
    const int k = find_node(name);
    if (k < 0) {
        NMLOG(1, "name:%s not found", name);
        NM_EXIT(SHMNM_NOTFOUND);
    }
    shm_nm_node& node = state().pnmnode[k];
    // Counts only the step from another status to 1. The sequence 2, 1, 1, 2, 1 adds 2, since the
    // repeated 1 is not a new start. lives is written before status, so the count is already
    // raised when the status turns to 1.
    if (stat == 1 && moxipc::get_word(node.status) != 1)
        moxipc::put_word(node.lives, moxipc::get_word(node.lives) + 1);
    moxipc::put_word(node.status, stat);
    NM_EXIT(SHMNM_OK);
}

MOX_API int shmnm_getnodestat(const char* name, int* pstat) {
    NM_ENTER();
    NM_GUARD(name != nullptr && pstat != nullptr);
    NM_EXIT(node_get<&shm_nm_node::status>(__func__, name, pstat));
}

// Comparing lives between two calls reveals a server that went down and came back in the meantime,
// although both calls report status 1.
MOX_API int shmnm_getnodelife(const char* name, int* pstat, int* plife) {
    NM_ENTER();
    NM_GUARD(name != nullptr && pstat != nullptr && plife != nullptr);
    const int k = find_node(name);
    if (k < 0) {
        NMLOG(1, "name:%s not found", name);
        NM_EXIT(SHMNM_NOTFOUND);
    }
    *pstat = moxipc::get_word(state().pnmnode[k].status);
    *plife = moxipc::get_word(state().pnmnode[k].lives);
    NM_EXIT(SHMNM_OK);
}

NM_NODE_PAIR(shmnm_setpingstat, shmnm_getpingstat, pingstatus)
NM_NODE_PAIR(shmnm_setholdstat, shmnm_getholdstat, holdstatus)
NM_NODE_PAIR(shmnm_setrefusedhb, shmnm_getrefusedhb, reserved)

// A server's status as the other daemons see it: its heartbeat status read together with
// this server's wait state. Shut-down wait shows every server as stopping; combinations the
// table does not know are 9.
MOX_API int shmnm_getnodecombstat(const char* name, int* pstat) {
    NM_ENTER();
    NM_GUARD(name != nullptr && pstat != nullptr);
    int k = find_node(name);
    if (k < 0) {
        NMLOG(1, "name:%s not found", name);
        NM_EXIT(SHMNM_NOTFOUND);
    }
    int status = state().pnmnode[k].status;
    int bootwait = state().pnmhead->bootwait;
    // Stays 9 for status 1 with bootwait 3, for status 2 with bootwait 1, and for any status other
    // than 1 or 2, even when bootwait is 2.
    int comb = 9;
    if (status == 1) {
        if (bootwait == 0 || bootwait == 1)
            comb = 1;
        else if (bootwait == 2)
            comb = 0x10002;
    } else if (status == 2) {
        if (bootwait == 0 || bootwait == 3)
            comb = 2;
        else if (bootwait == 2)
            comb = 0x10002;
    }
    *pstat = comb;
    NM_EXIT(SHMNM_OK);
}

// Tells whether some server has status 1, leaving out the one called name. A null name leaves out
// nobody, and so does a name that is not in the table.
MOX_API int shmnm_chkalivesv(const char* name, int* flag) {
    NM_ENTER();
    NM_GUARD(flag != nullptr);
    *flag = 0;
    for (int k = 0, n = curnode(); k < n; ++k) {
        const shm_nm_node& node = state().pnmnode[k];
        if (name != nullptr && field_text(node.name) == name) continue;
        if (node.status == 1) {
            *flag = 1;
            break;
        }
    }
    // The two log calls are separate because a null name must not be passed to %s.
    if (name != nullptr) {
        NMLOG(4, "flag(%s):%d", name, *flag);
    } else {
        NMLOG(4, "flag:%d", *flag);
    }
    NM_EXIT(SHMNM_OK);
}
