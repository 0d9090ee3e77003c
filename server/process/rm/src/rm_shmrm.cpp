// rm_shmrm_init: brings the monitor rows of the resource-management segment into line
// with the monitor list. Rows outlive the daemon, so a restart during operation and a
// resume of monitors that ran across a suspend keep what their rows hold.
#include <cstdlib>
#include <cstring>

#include "moxipc.h"
#include "rm.h"
#include "shmrm.h"

namespace {

bool is_resume(int action) {
    return action == 0x1000005 || action == 0x2000005;
}

// Each call's failure ends the walk with its own line.
#define RM_ROW(call, fmt, ...)                   \
    do {                                         \
        int row_ret = (call);                    \
        if (row_ret != 0) {                      \
            RMLOG(1, fmt, __VA_ARGS__, row_ret); \
            return RM_NG;                        \
        }                                        \
    } while (0)

int register_monitor(RM_MON_INFO* m, const char* list, int rmreactflag, int action) {
    const char* t = m->rsc.sztype;
    const char* n = m->rsc.szname;
    bool added = false;
    if (rm_isaddmon(n, list) != 0) {
        RMLOG(4, "monitor added. (%s:%s)", t, n);
        int ret = shmrm_addmon(t, n);
        if (ret != 0) {
            RMLOG(1, "shmrm_addmon() failed. (ret=%d type=%s rsc=%s)", ret, t, n);
            return RM_NG;
        }
        RM_ROW(shmrm_setmonscriptcnt(t, n, m->rsc.nscript_cur),
               "shmrm_setmonscriptcnt() failed. (type=%s rsc=%s ret=%d)", t, n);
        RM_ROW(shmrm_setmonrestartcnt(t, n, m->rsc.nrestart_cur),
               "shmrm_setmonrestartcnt() failed. (type=%s rsc=%s ret=%d)", t, n);
        RM_ROW(shmrm_setmonfo(t, n, m->rsc.nfo_cur),
               "shmrm_setmonfo() failed. (type=%s rsc=%s ret=%d)", t, n);
        RM_ROW(shmrm_setmonfinactcnt(t, n, m->rsc.nfinal_cur),
               "shmrm_setmonfinactcnt() failed. (type=%s rsc=%s ret=%d)", t, n);
        added = true;
    }
    bool reactivated = rmreactflag != 0 && !added;
    if (!reactivated) {
        bool resumed = !added && is_resume(action) && m->rsc.nwaystop == 1;
        if (!resumed) {
            RM_ROW(shmrm_setmonstat(t, n, 2), "shmrm_setmonstat() failed. (type=%s name=%s ret=%d)",
                   t, n);
            RM_ROW(shmrm_setmonret(t, n, 0), "shmrm_setmonret() failed. (type=%s name=%s ret=%d)",
                   t, n);
            RM_ROW(shmrm_setmonpid(t, n, 0), "shmrm_setmonpid() failed. (type=%s name=%s ret=%d)",
                   t, n);
        }
        RM_ROW(shmrm_setmoninst(t, n, RM_INST_IDLE),
               "shmrm_setmoninst() failed. (type=%s name=%s ret=%d)", t, n);
        RM_ROW(shmrm_setmoninstdata(t, n, RM_INST_IDLE),
               "shmrm_setmoninstdata() failed. (type=%s name=%s ret=%d)", t, n);
    }
    RM_ROW(shmrm_setmonerrinfocnt(t, n, 0),
           "shmrm_setmonerrinfocnt() failed. (type=%s name=%s ret=%d)", t, n);
    RM_ROW(shmrm_setmonsimuflag(t, n, 0), "shmrm_setmonsimuflag() failed. (type=%s name=%s ret=%d)",
           t, n);
    RM_ROW(shmrm_settargetpid(t, n, 0), "shmrm_settargetpid() failed. (type=%s name=%s ret=%d)", t,
           n);
    RM_ROW(shmrm_setmonalive(t, n, 0), "shmrm_setmonalive() failed. (type=%s name=%s ret=%d)", t,
           n);
    return RM_OK;
}

}  // namespace

int rm_shmrm_init(int rmreactflag) {
    int action = 0;
    char acttype[32] = {};
    int ret = shmcm_getaction(&action, acttype, nullptr);
    if (ret != 0) {
        RMLOG(1, "shmcm_getaction() failed. (ret=%d)", ret);
        return RM_NG;
    }
    char* list = nullptr;
    if ((ret = rm_shmrm_enummon(&list)) != RM_OK) {
        RMLOG(1, "rm_shmrm_enummon() failed. (ret=%d)", ret);
        return RM_NG;
    }
    ret = rm_rmmon(list);
    std::free(list);
    list = nullptr;
    if (ret != RM_OK) {
        RMLOG(1, "rm_rmmon() failed. (ret=%d)", ret);
        return RM_NG;
    }
    if ((ret = rm_shmrm_enummon(&list)) != RM_OK) {
        RMLOG(1, "rm_shmrm_enummon() failed. (ret=%d)", ret);
        return RM_NG;
    }
    int result = RM_OK;
    for (RM_MON_INFO* m = gprmmon_f; m != nullptr && result == RM_OK; m = m->next) {
        result = register_monitor(m, list, rmreactflag, action);
    }
    std::free(list);
    return result;
}
