// Stop (or monitor suspend) through the API, then a poll of its effect through the
// transaction servers, which answer even when the control daemon is gone.
#include <unistd.h>

#include <cstring>
#include <vector>

#include "acl_request.h"
#include "acl_trn.h"
#include "shmrm.h"

namespace {

constexpr int poll_sec = 3;
// The control daemon's answer for a monitor already in the state asked for.
constexpr int rc_mon_state = 0x8000062;
// Control code of the monitor control request: suspend.
constexpr int32_t monctrl_suspend = 1;

int send_with_conn(const char* host, int (*fn)(void*, uint32_t), uint32_t opt) {
    void* h = nullptr;
    int rc = apicl_connect(host, &h);
    if (rc != 0) return rc;
    rc = fn(h, opt);
    apicl_close(h);
    return rc;
}

// Polls every 3 seconds until done() or the stop wait has passed.
template <class Read, class Done>
int poll_until(Read&& read, Done&& done) {
    const int limit = get_info()->stoptimeout;
    for (int elapsed = 0; elapsed < limit; elapsed += poll_sec) {
        sleep(poll_sec);
        read();
        if (done()) return 0;
    }
    return ACL_RC_STOPTIMEOUT;
}

}  // namespace

MOX_API int apiclw_srv_stop_sync(const char* host, uint32_t opt) {
    AclCall call("w_srv_stop_sync", 8);
    if (int rc = send_with_conn(host, apicl_srv_stop, opt); rc != 0) return rc;
    int svid = 0;
    if (check_hostname(host, &svid) != 0) return AC_ERROR_PARAM;
    AclTrn trn;
    if (int rc = acl_trn_connect_server(svid, &trn); rc != 0) return rc;
    const bool suspend = (opt & 0xff) == 4;
    int status = ACL_STAT_UNKNOWN;
    int rc = poll_until(
        [&] {
            if (int r = get_service_status(trn.conn(), ACL_SVC_PM, &status); r != 0)
                ACL_TR(2, "get_service_status failed(%d).", r);
        },
        [&] { return status == ACL_STAT_STOPPED || (suspend && status == ACL_STAT_SUSPENDED); });
    if (rc != 0) ACL_TR(1, "stop timeout(%#x).", opt);
    return rc;
}

MOX_API int apiclw_allsrv_stop_sync(const char* host, uint32_t opt) {
    AclCall call("w_allsrv_stop_sync", 8);
    if (int rc = send_with_conn(host, apicl_allsrv_stop, opt); rc != 0) return rc;
    AclTrn trn;
    if (int rc = trn.get_nodelist(nullptr); rc != 0) return rc;
    if (int rc = trn.connect(true); rc != 0) return rc;
    const bool suspend = (opt & 0xff) == 4;
    std::vector<int> words(static_cast<size_t>(trn.count()), ACL_STAT_UNKNOWN);
    int rc = poll_until(
        [&] {
            if (int r = get_service_status(trn.conn(), ACL_SVC_PM, words.data()); r != 0)
                ACL_TR(2, "get_service_status failed(%d).", r);
        },
        [&] {
            // A server that cannot be reached or answer counts as stopped, but never as
            // suspended.
            for (int w : words) {
                if (suspend ? w != ACL_STAT_SUSPENDED
                            : w != ACL_STAT_STOPPED && w != ACL_STAT_UNKNOWN)
                    return false;
            }
            return true;
        });
    if (rc != 0) ACL_TR(1, "stop timeout(%#x).", opt);
    return rc;
}

MOX_API int apiclw_mon_ctrlstop_sync(const char* host, const char* type, const char* name,
                                     uint32_t wait) {
    AclCall call("w_mon_ctrlstop_sync", 8);
    char montype[32] = {};
    char monname[32] = {};
    if (name == nullptr || name[0] == '\0') {
        ACL_TR(1, "Invalid param(name=%s).", name == nullptr ? "(null)" : name);
        return AC_ERROR_PARAM;
    }
    if (std::strlen(name) >= sizeof(monname) ||
        (type != nullptr && std::strlen(type) >= sizeof(montype))) {
        ACL_TR(1, "Invalid param(name=%s).", name);
        return AC_ERROR_PARAM;
    }
    std::strcpy(monname, name);
    if (type != nullptr) std::strcpy(montype, type);
    if (montype[0] == '\0') {
        if (int rc = shmrm_attach(); rc != 0) {
            ACL_TR(1, "shmrm_attach() failed. (ret=%d)", rc);
            return ACL_RC_SHMRM;
        }
        int rc = shmrm_getmoninfo(montype, monname);
        if (int d = shmrm_detach(); d != 0) ACL_TR(2, "shmrm_detach() failed. (ret=%d)", d);
        if (rc != 0) {
            ACL_TR(1, "shmrm_getmoninfo() failed. (ret=%d)", rc);
            return ACL_RC_SHMREAD;
        }
        montype[sizeof(montype) - 1] = '\0';
    }
    void* h = nullptr;
    int rc = apicl_connect(host, &h);
    if (rc != 0) return rc;
    rc = apicl_mon_ctrl(h, montype, monname, monctrl_suspend, wait);
    apicl_close(h);
    if (rc != 0 && rc != rc_mon_state) return rc;
    int svid = 0;
    if (check_hostname(host, &svid) != 0) return AC_ERROR_PARAM;
    AclTrn trn;
    if ((rc = acl_trn_connect_server(svid, &trn)) != 0) return rc;
    int status = ACL_STAT_UNKNOWN;
    const int limit = get_info()->stoptimeout;
    int elapsed = 0;
    for (; elapsed < limit; elapsed += poll_sec) {
        sleep(poll_sec);
        if (int r = get_monitor_status(trn.conn(), montype, monname, &status); r != 0)
            ACL_TR(2, "get_monitor_status failed(%d).", r);
        if (status == ACL_STAT_SUSPENDED || status == ACL_STAT_STOPPED) return 0;
    }
    ACL_TR(1, "stop timeout(%d).", elapsed);
    return ACL_RC_STOPTIMEOUT;
}
