// Checks of a monitor read from the configuration, the list of servers it runs on, and
// the removal of monitors that are no longer configured from the resource-management
// segment.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "cs_text.h"
#include "moxxml.h"
#include "rm.h"
#include "shmrm.h"

namespace {

bool valid_action(unsigned a) {
    return a == 1 || a == 2 || a == 3 || a == 4 || a == 5 || a == 16 ||
           (a >= 0x200000b && a <= 0x2000012);
}

// The walk over a segment name list ends only at the closing empty entry: stopping at any
// short name would hide the rows after a one-character name, which were then added again
// at every start while stale ones stayed.
template <typename Visit>
void walk_names(const char* list, Visit visit) {
    for (const char* p = list; *p != '\0'; p += std::strlen(p) + 1) {
        if (!visit(p)) return;
    }
}

}  // namespace

int rm_chk_monrsc(RM_MON_INFO* pmon) {
    RM_MONRSC_INFO& r = pmon->rsc;
    // "invalid <what>. (val=...)"
    auto fail_s = [](const char* what, const char* v) {
        RMLOG(1, "invalid %s. (val=%s)", what, v);
        return RM_NG;
    };
    auto fail_d = [](const char* what, int v) {
        RMLOG(1, "invalid %s. (val=%d)", what, v);
        return RM_NG;
    };
    if (r.sztype[0] == '\0') return fail_s("type", r.sztype);
    if (r.szname[0] == '\0') return fail_s("name", r.szname);
    if (r.nwaystart != 0 && r.nwaystart != 1) return fail_d("way to start monitor", r.nwaystart);
    if (r.nwaystop != 0 && r.nwaystop != 1) return fail_d("way to stop monitor", r.nwaystop);
    if (r.nwaystop == 1 && r.szcpbin[0] == '\0') return fail_s("cpbin", r.szcpbin);
    if (r.ntiming != 0 && r.ntiming != 1) return fail_d("timing", static_cast<int>(r.ntiming));
    if (static_cast<int>(r.nintv) <= 0) return fail_d("interval", static_cast<int>(r.nintv));
    if (static_cast<int>(r.ntmot) < 0) return fail_d("timeout", static_cast<int>(r.ntmot));
    if (static_cast<int>(r.nretry) < 0) return fail_d("retry", static_cast<int>(r.nretry));
    const std::string rel = r.szreltype;
    if (rel != "grp" && rel != "rsc" && rel != "cls") return fail_s("reltype", r.szreltype);
    if (rel == "rsc" && r.szrelname[0] == '\0') return fail_s("relname", r.szrelname);
    if (rel == "cls" && r.szrelname[0] != '\0') RMLOG(16, "invalid relname. (val=%s)", r.szrelname);
    if (!valid_action(r.naction)) return fail_d("final-action", static_cast<int>(r.naction));
    if (static_cast<int>(r.nrestart_max) < 0)
        return fail_d("max-restart", static_cast<int>(r.nrestart_max));
    if (static_cast<int>(r.nfo_max) < 0) return fail_d("max-fo", static_cast<int>(r.nfo_max));
    if (r.ntiming == 1 && r.sztargetrsc[0] == '\0') {
        RMLOG(1, "invalid target. (timing=%d val=%s)", 1, r.sztargetrsc);
        return RM_NG;
    }
    if (r.ntiming == 0 && r.sztargetrsc[0] != '\0')
        RMLOG(2, "invalid target. (timing=%d val=%s)", 0, r.sztargetrsc);

    if (r.ndlrate < 0 || r.ndlrate > 100) {
        RMLOG(2, "invalid delay-rate. (val=%d)", r.ndlrate);
        r.ndlrate = r.ndlrate < 0 ? 0 : 100;
        RMLOG(2, "reset delay rate -> %d", r.ndlrate);
    }
    if (r.nfstwait < 0) {
        RMLOG(1, "invalid first-time waiting time. (val=%d)", r.nfstwait);
        r.nfstwait = 0;
        RMLOG(1, "reset first time waiting time -> %d", r.nfstwait);
    }
    if (r.nprio < -20 || r.nprio > 19) {
        RMLOG(1, "invalid priority of monitor commands. (val=%d)", r.nprio);
        r.nprio = 0;
    }
    if (static_cast<int>(r.nfinal_max) < 0) {
        RMLOG(1, "invalid final action threshold. (val=%d)", static_cast<int>(r.nfinal_max));
        r.nfinal_max = 1;
    }
    return RM_OK;
}

int rm_chk_umonrsc(RM_MON_INFO* pmon) {
    RM_MONRSC_INFO& r = pmon->rsc;
    if (r.sztype[0] == '\0') {
        RMLOG(1, "invalid type. (val=%s)", r.sztype);
        return RM_NG;
    }
    if (r.szname[0] == '\0') {
        RMLOG(1, "invalid name. (val=%s)", r.szname);
        return RM_NG;
    }
    if (r.ndlrate < 0 || r.ndlrate > 100) {
        RMLOG(1, "invalid delay rate. (val=%d)", r.ndlrate);
        r.ndlrate = r.ndlrate < 0 ? 0 : 100;
    }
    if (r.nfstwait < 0) {
        RMLOG(1, "invalid first time waiting time. (val=%d)", r.nfstwait);
        r.nfstwait = 0;
    }
    return RM_OK;
}

void rm_free_monsrv(RM_MONSRV_INFO* list) {
    while (list != nullptr) {
        RM_MONSRV_INFO* next = list->pnext;
        std::free(list);
        list = next;
    }
}

int rm_xml_set_monsrv(const char* type, const char* name, RM_MONSRV_INFO** list) {
    *list = nullptr;
    char* ids = nullptr;
    int count = 0;
    int ret = rm_xml_enum_monsrv(type, name, &ids, &count);
    if (ret != RM_OK) {
        RMLOG(1, "rm_xml_enum_monsrv() failed. (ret=%d type=%s name=%s)", ret, type, name);
        return RM_NG;
    }
    int result = RM_OK;
    RM_MONSRV_INFO* head = nullptr;
    RM_MONSRV_INFO** tail = &head;
    for (int i = 0; i < count && result == RM_OK; ++i) {
        int id = std::atoi(ids + i * RM_ENUM_SIZE);
        char key[512];
        char srv[256] = {};
        std::snprintf(key, sizeof key, "/root/monitor/%s@%s/polling/servers@%d/name", type, name,
                      id);
        ret = rm_get_text(key, srv, sizeof srv);
        if (ret != 0) {
            RMLOG(1, "xmllib_get_value() failed. (ret=%#x key=%s size=%d)", ret, key, 256);
            result = RM_NG;
            break;
        }
        auto* entry = static_cast<RM_MONSRV_INFO*>(std::calloc(1, sizeof(RM_MONSRV_INFO)));
        if (entry == nullptr) {
            RMLOG(1, "calloc() failed. (errno=%d)", errno);
            result = RM_NOMEM;
            break;
        }
        *tail = entry;
        tail = &entry->pnext;
        std::snprintf(key, sizeof key, "/root/server@%s/priority", srv);
        ret = rm_get_int(key, &entry->nprio);
        if (ret != 0) {
            RMLOG(1, "xmllib_get_value() failed. (ret=%#x key=%s size=%d)", ret, key, 4);
            result = RM_NG;
            break;
        }
        RMLOG(8, "%s:%s srv(%d)", type, name, entry->nprio);
    }
    std::free(ids);
    if (result != RM_OK) {
        rm_free_monsrv(head);
        return result;
    }
    *list = head;
    return RM_OK;
}

int rm_shmrm_enummon(char** list) {
    *list = nullptr;
    int size = 0;
    int ret = shmrm_enummon(nullptr, &size);
    if (ret != 0) {
        RMLOG(1, "shmrm_enummon() failed. (ret=%d)", ret);
        return RM_NG;
    }
    if (size <= 2) {
        RMLOG(4, "normal mode. (size=%d)", size);
        return RM_OK;
    }
    RMLOG(4, "resume mode. (size=%d)", size);
    // One spare byte: the list always ends in two zero bytes, even if cut.
    char* buf = static_cast<char*>(std::calloc(static_cast<std::size_t>(size) + 2, 1));
    if (buf == nullptr) {
        RMLOG(1, "calloc() failed. (errno=%d)", errno);
        return RM_NOMEM;
    }
    ret = shmrm_enummon(buf, &size);
    if (ret != 0) {
        RMLOG(1, "shmrm_enummon() failed. (ret=%d)", ret);
        std::free(buf);
        return RM_NG;
    }
    *list = buf;
    return RM_OK;
}

int rm_isaddmon(const char* name, const char* list) {
    if (list == nullptr) return -1;
    int found = -1;
    walk_names(list, [&](const char* entry) {
        if (std::strcmp(entry, name) == 0) found = 0;
        return found != 0;
    });
    return found;
}

int rm_rmmon(const char* list) {
    if (list == nullptr) return RM_OK;
    int result = RM_OK;
    walk_names(list, [&](const char* entry) {
        char rowtype[32] = {};
        for (RM_MON_INFO* m = gprmmon_f; m != nullptr; m = m->next) {
            if (std::strcmp(m->rsc.szname, entry) != 0) continue;
            int ret = shmrm_getmoninfo(rowtype, entry);
            if (ret != 0) {
                RMLOG(1, "shmrm_getmoninfo() failed. (ret=%d rsc=%s)", ret, entry);
                result = RM_NG;
                return true;  // keep the row, take the next entry
            }
            if (std::strcmp(rowtype, m->rsc.sztype) == 0) return true;
        }
        int ret = shmrm_getmoninfo(rowtype, entry);
        if (ret != 0) {
            RMLOG(1, "shmrm_getmoninfo() failed. (ret=%d rsc=%s)", ret, entry);
            result = RM_NG;
            return false;
        }
        if (rm_xml_loadpolicy(rowtype) != RM_OK) {
            RMLOG(1, "rm_xml_loadpolicy() failed. (ret=%d type=%s)", RM_NG, rowtype);
            result = RM_NG;
            return false;
        }
        char key[512];
        std::snprintf(key, sizeof key, "/root/monitor/%s/way/stop", rowtype);
        int waystop = 0;
        ret = rm_get_int(key, &waystop);
        if (ret != 0) {
            RMLOG(1, "xmllib_get_value() failed. (ret=%#x key=%s size=%d)", ret, key, 4);
            result = RM_NG;
            return false;
        }
        if (waystop == 1) {
            pid_t pid = 0;
            ret = shmrm_getmonpid(nullptr, entry, &pid);
            if (ret != 0) {
                RMLOG(1, "shmrm_getmonpid() failed. (%s/%d)", entry, ret);
                return true;
            }
            if (pid > 0) {
                RMLOG(4, "kill %d. (%s/%s)", pid, rowtype, entry);
                RM_MON_INFO probe{};
                if (!cs::copy_field(probe.rsc.sztype, rowtype))
                    RMLOG(1, "type too long, cut. (%s)", rowtype);
                RM_PROC_INFO prc{pid, 10, 0};
                rm_killproc_nochild(&prc, &probe, 10);
            }
            ret = shmrm_setmonpid(nullptr, entry, 0);
            if (ret != 0) RMLOG(1, "shmrm_setmonpid() failed. (%s/%d)", entry, ret);
        }
        ret = shmrm_rmmon(nullptr, entry);
        if (ret != 0) {
            RMLOG(1, "shmrm_rmmon() failed. (ret=%d rsc=%s)", ret, entry);
            result = RM_NG;
            return false;
        }
        RMLOG(4, "%s removed.", entry);
        return true;
    });
    return result;
}
