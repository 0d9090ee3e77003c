// Event notices: each function fills one MOX_EVT_INFO and hands it to the set-event
// request, which delivers it to every live server, this one included.
#include "enterevt.h"
#include "cs_text.h"

#include <cstring>

#include "api.h"
#include "moxapi.h"
#include "rc.h"

namespace {

void copy(char (&dst)[256], const char* src) {
    if (src != nullptr) cs::copy_field(dst, src);
}

int post(unsigned event, const char* evname, const char* src, const char* srcsrv,
         const char* dstsrv) {
    MOX_EVT_INFO info{};
    info.event = event;
    copy(info.srcname, src);
    copy(info.srcsrv, srcsrv);
    copy(info.dstsrv, dstsrv);
    int ret = rc_api_setevt(&info, sizeof info, nullptr, nullptr);
    if (ret != 0) RCTR(2, "rc_api_setevt(%s) failed(%#x).", evname, static_cast<unsigned>(ret));
    return ret;
}

}  // namespace

#define POST(code, src, s, d) post(code, #code, src, s, d)

int enterevt_shutdown(const char* srv) {
    return POST(MOX_EVENT_SHUTDOWN, srv, nullptr, nullptr);
}
int enterevt_down_svdn(const char* srv) {
    return POST(MOX_EVENT_DOWN, srv, "DownServer", nullptr);
}
int enterevt_down_isolate(const char* srv) {
    return POST(MOX_EVENT_DOWN, srv, "LeaveCluster", nullptr);
}
int enterevt_retcluster(const char* srv) {
    return POST(MOX_EVENT_RETURN_TO_CLUSTER, srv, nullptr, nullptr);
}
int enterevt_svfo_strt(const char* srv) {
    return POST(MOX_EVENT_FAILOVER_START, srv, nullptr, nullptr);
}
int enterevt_svfo_end(const char* srv) {
    return POST(MOX_EVENT_FAILOVER_END, srv, nullptr, nullptr);
}
int enterevt_grpstrt(const char* g, const char* t) {
    return POST(MOX_EVENT_GROUP_START, g, t, t);
}
int enterevt_grpstop(const char* g, const char* t) {
    return POST(MOX_EVENT_GROUP_STOP, g, t, t);
}
int enterevt_grpfo_strt(const char* g, const char* f, const char* t) {
    return POST(MOX_EVENT_GROUP_FAILOVER_START, g, f, t);
}
int enterevt_grpfo_end(const char* g, const char* f, const char* t) {
    return POST(MOX_EVENT_GROUP_FAILOVER_END, g, f, t);
}
int enterevt_grpfo_fail(const char* g, const char* f, const char* t) {
    return POST(MOX_EVENT_GROUP_FAILOVER_FAILURE, g, f, t);
}
int enterevt_grpmove_strt(const char* g, const char* f, const char* t) {
    return POST(MOX_EVENT_GROUP_MOVE_START, g, f, t);
}
int enterevt_grpmove_end(const char* g, const char* f, const char* t) {
    return POST(MOX_EVENT_GROUP_MOVE_END, g, f, t);
}
int enterevt_grpmove_fail(const char* g, const char* f, const char* t) {
    return POST(MOX_EVENT_GROUP_MOVE_FAILURE, g, f, t);
}
int enterevt_grpmigrate_strt(const char* g, const char* f, const char* t) {
    return POST(MOX_EVENT_GROUP_MIGRATE_START, g, f, t);
}
int enterevt_grpmigrate_end(const char* g, const char* f, const char* t) {
    return POST(MOX_EVENT_GROUP_MIGRATE_END, g, f, t);
}
int enterevt_grpmigrate_fail(const char* g, const char* f, const char* t) {
    return POST(MOX_EVENT_GROUP_MIGRATE_FAILURE, g, f, t);
}
int enterevt_rscstrt_fail(const char* r) {
    return POST(MOX_EVENT_RESOURCE_START_FAIL, r, nullptr, nullptr);
}
int enterevt_rscstrt_cmpl(const char* r) {
    return POST(MOX_EVENT_RESOURCE_START_COMPLETE, r, nullptr, nullptr);
}
int enterevt_normalstrt(const char* srv) {
    return POST(MOX_EVENT_NORMAL_START, srv, nullptr, nullptr);
}
int enterevt_rscrestrt_strt(const char* r) {
    return POST(MOX_EVENT_RESOURCE_RESTART_START, r, nullptr, nullptr);
}
int enterevt_rscrestrt_end(const char* r) {
    return POST(MOX_EVENT_RESOURCE_RESTART_END, r, nullptr, nullptr);
}
int enterevt_rscrestrt_fail(const char* r) {
    return POST(MOX_EVENT_RESOURCE_RESTART_FAILURE, r, nullptr, nullptr);
}
int enterevt_dummy(void) {
    return POST(MOX_EVENT_MANAGER_TABLE_CHANGE, nullptr, nullptr, nullptr);
}
int enterevt_grpstrt_fail(const char* g, const char* t) {
    return POST(MOX_EVENT_GROUP_START_FAILURE, g, t, t);
}
int enterevt_grpstop_fail(const char* g, const char* t) {
    return POST(MOX_EVENT_GROUP_STOP_FAILURE, g, t, t);
}

void rc_make_msg_anm(int funccode, int, int, int result, int size, char* text) {
    const char* msg = "internal error occurred";
    if (result == 0) {
        switch (funccode) {
            case 1:
                msg = "the number of critical error is zero";
                break;
            case 2:
                msg = "the number of failed monitor is minimum";
                break;
            case 3:
                msg = "the number of activated group is minimum";
                break;
            case 4:
                msg = "the destination server belongs to the same server group";
                break;
            case 10:
                msg = "system load of the destination server is minimum";
                break;
            case 11:
                msg = "JVM load of the destination server is minimum";
                break;
            default:
                msg = "-";
                break;
        }
    } else if (result == RC_ERROR_DEST) {
        msg = "failover counter reaches threshold";
    } else if (result == 0x8000045) {
        switch (funccode) {
            case 1:
                msg = "critical monitor error is detected";
                break;
            case 2:
            case 3:
            case 4:
            case 10:
            case 11:
                msg = "server status is invalid";
                break;
            case 99:
                msg = "there is no server can start group";
                break;
            default:
                msg = "-";
                break;
        }
    }
    if (size <= 0) return;
    cs::copy_field(text, static_cast<size_t>(size), msg);
}
