// The previous-server list: for every group the server it ran on before its current one.
// One mutex guards the list; readers copy the name under it, so no torn name is seen.
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "cs_text.h"
#include "gmint.h"
#include "rc.h"
#include "rc_side.h"
#include "shmrm.h"

namespace {

// The 256 bytes of srvname are also the size of the buffer that rc_get_grpprevsrv fills, so the
// two must change together.
struct GRPPREVSRV {
    char grpname[32];
    char srvname[256];
};

std::mutex prev_mutex;
// Null means not built yet or already freed: set and get then return 0. In a list that exists,
// even an empty one, an unknown group is RC_ERROR_OTHER.
std::vector<GRPPREVSRV>* g_grpprevsrvlist = nullptr;

// The caller holds prev_mutex and has ruled out a null list. The returned pointer may be used only
// while the lock is held, since a rebuild deletes the whole vector.
GRPPREVSRV* find(const char* grpname) {
    for (GRPPREVSRV& e : *g_grpprevsrvlist)
        if (std::strcmp(e.grpname, grpname) == 0) return &e;
    return nullptr;
}

// "???" (not known yet) and "..." (being moved) stand in a current server's place.
bool is_marker(const char* srv) {
    return std::strcmp(srv, "???") == 0 || std::strcmp(srv, "...") == 0;
}

}  // namespace

int rc_make_grpprevsrvlist(void) {
    std::vector<std::string> groups;
    if (int ret = rc_enum_grp_names(&groups); ret != 0) {
        RCTR(1, "rc_api_enum_grp() failed(%#x).", static_cast<unsigned>(ret));
        return ret;
    }
    auto* list = new (std::nothrow) std::vector<GRPPREVSRV>();
    if (list == nullptr) {
        RCTR(1, "calloc(%d) failed(%d).", static_cast<int>(groups.size() * sizeof(GRPPREVSRV)),
             ENOMEM);
        return RC_ERROR_ALLOC;
    }
    list->resize(groups.size());
    for (size_t i = 0; i < groups.size(); ++i) {
        GRPPREVSRV& e = (*list)[i];
        cs::copy_field(e.grpname, groups[i].c_str());
        if (int ret = shmrm_getgrpsv(e.grpname, e.srvname); ret != 0) {
            // A failed read costs only this group's name. The entry stays, so a later
            // rc_set_grpprevsrv still finds the group.
            e.srvname[0] = '\0';
            RCTR(1, "shmrm_getgrpsv(%s) failed(%#x).", e.grpname, static_cast<unsigned>(ret));
        }
        e.srvname[sizeof e.srvname - 1] = '\0';
        // A marker is no server: scripts would see "???" as the previous server.
        if (is_marker(e.srvname)) e.srvname[0] = '\0';
    }
    // The list is complete before the lock is taken, so readers wait only for the swap, and an
    // earlier failure leaves the old list in place.
    std::lock_guard lk(prev_mutex);
    delete g_grpprevsrvlist;
    g_grpprevsrvlist = list;
    return 0;
}

int rc_set_grpprevsrv(const char* grpname, const char* srvname) {
    if (grpname == nullptr || srvname == nullptr) return RC_ERROR_OTHER;
    std::lock_guard lk(prev_mutex);
    if (g_grpprevsrvlist == nullptr) {
        RCTR(8, "g_grpprevsrvlist == NULL.");
        return 0;
    }
    GRPPREVSRV* e = find(grpname);
    if (e == nullptr) {
        RCTR(1, "g_grpprevsrvlist without grpname(%s).", grpname);
        return RC_ERROR_OTHER;
    }
    cs::copy_field(e->srvname, srvname);
    RCTR(4, "set grp(%s),srv(%s)", grpname, e->srvname);
    return 0;
}

int rc_note_grpprevsrv(const char* grpname, const char* old) {
    if (old == nullptr || old[0] == '\0' || is_marker(old)) return 0;
    return rc_set_grpprevsrv(grpname, old);
}

int rc_get_grpprevsrv(const char* grpname, char* srvname) {
    // Cleared before the checks, so a caller that ignores the result reads an empty name rather
    // than old buffer contents.
    if (srvname != nullptr) srvname[0] = '\0';
    if (grpname == nullptr || srvname == nullptr) return RC_ERROR_OTHER;
    std::lock_guard lk(prev_mutex);
    if (g_grpprevsrvlist == nullptr) {
        RCTR(8, "g_grpprevsrvlist == NULL.");
        return 0;
    }
    const GRPPREVSRV* e = find(grpname);
    if (e == nullptr) {
        RCTR(1, "g_grpprevsrvlist without grpname(%s).", grpname);
        return RC_ERROR_OTHER;
    }
    // The whole field is copied whatever the length of the name, so a buffer sized to the name is
    // not enough.
    std::memcpy(srvname, e->srvname, sizeof e->srvname);
    RCTR(8, "get grp(%s),srv(%s)", grpname, srvname);
    return 0;
}

int rc_free_grpprevsrvlist(void) {
    std::lock_guard lk(prev_mutex);
    delete g_grpprevsrvlist;
    // Without the reset, later calls would use the deleted list instead of taking the "not built"
    // path.
    g_grpprevsrvlist = nullptr;
    return 0;
}
