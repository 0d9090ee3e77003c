// The lock list: values this process wrote with the lock flag. It lives in process memory
// only and is emptied by the last reg_term.
#include <cstdio>
#include <cstring>
#include <new>

#include "cs_text.h"
#include "reg_state.h"

namespace reg {

REG_LOCK_Q* find_lockq(const char* type, const char* rscname, const char* fname) {
    for (REG_LOCK_Q* e = plhead.pnext; e != nullptr; e = e->pnext) {
        if (names_match(e->type, e->rscname, e->fname, type, rscname, fname)) return e;
    }
    return nullptr;
}

int add_lockq(const char* type, const char* rscname, const char* fname) {
    auto* e = new (std::nothrow) REG_LOCK_Q{};
    if (e == nullptr) {
        REGLOG_AT("reg_alloc_lockq", 1, "malloc(%d) failed(errno:%d)",
                  static_cast<int>(sizeof(REG_LOCK_Q)), ENOMEM);
        REGLOG_AT("reg_add_lockq", 1, "reg_alloc_lockq() failed");
        return REG_ERR_LOCK_NOMEM;
    }
    // Entries are found again by these names: cut ones would match another entry's.
    const bool fits =
        cs::copy_field(e->type, type) &&
        (rscname == nullptr || rscname[0] == '\0' || cs::copy_field(e->rscname, rscname)) &&
        cs::copy_field(e->fname, fname);
    if (!fits) {
        delete e;
        REGLOG_AT("reg_add_lockq", 1, "name too long(type:%s,fname:%s)", type, fname);
        return REG_ERR_INVALID_ARG;
    }
    REG_LOCK_Q* tail = &plhead;
    while (tail->pnext != nullptr) tail = tail->pnext;
    tail->pnext = e;
    return 0;
}

void rm_lockq() {
    REG_LOCK_Q* e = plhead.pnext;
    plhead.pnext = nullptr;
    while (e != nullptr) {
        REG_LOCK_Q* next = e->pnext;
        REGLOG_AT("reg_rm_lockq", 4, "UNLOCK(type:%s,rsc:%s,fname:%s)", e->type, e->rscname,
                  e->fname);
        delete e;
        e = next;
    }
}

}  // namespace reg
