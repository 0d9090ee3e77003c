// A lost server: its interconnects are marked unusable and its open connections shut, so
// that threads blocked in an exchange with it return at once; and the check whether a
// server the node manager sees online has no usable API interconnect.
#include <unistd.h>

#include <cstring>

#include "acl_request.h"
#include "shmnm.h"

namespace {

// Server index by exact name (no "localhost" here: a peer is meant), or -1.
int find_server(const char* name) {
    const AclInfo info = get_info();
    if (info == nullptr || info->phosts == nullptr) return -1;
    for (int i = 0; i < info->svnum; ++i)
        if (std::strcmp(info->phosts[i].name, name) == 0) return i;
    return -1;
}

int srv_disconnect(const char* srvname, int timeout) {
    ACL_TR(16, "=> %s() start", __func__);
    int svid = find_server(srvname);
    if (svid < 0) {
        ACL_TR(1, "invalid srvname(%s).", srvname);
        ACL_TR(16, "<= %s() end", __func__);
        return AC_ERROR_PARAM;
    }
    acl_cut_server(svid, &get_info()->phosts[svid]);
    bool gone = false;
    for (int i = 0; i < timeout * 10; ++i) {
        if (!acl_list_has_server(svid)) {
            ACL_TR(8, "disconnect end.(%s)", srvname);
            gone = true;
            break;
        }
        usleep(100 * 1000);
    }
    if (!gone && timeout != 0) ACL_TR(1, "disconnect timeout.(%s:%d)", srvname, timeout);
    ACL_TR(16, "<= %s() end", __func__);
    return 0;
}

int get_hoststat(const char* host, int* stat) {
    int rc = shmnm_attach();
    if (rc != 0) {
        ACL_TR(8, "shmnm_attach failed(%d). ", rc);
        return ACL_RC_SHMREAD;
    }
    int result = 0;
    if ((rc = shmnm_getnodestat(host, stat)) != 0) {
        ACL_TR(1, "shmnm_getsrv failed(%d).", rc);
        result = ACL_RC_SHMREAD;
    }
    if ((rc = shmnm_detach()) != 0) ACL_TR(1, "shmnm_detach failed(%d). ignore.", rc);
    return result;
}

}  // namespace

MOX_API int apicl_srvdiscon(const char* srvname, int timeout) {
    AclCall call("_srvdiscon");
    if (acl_usecount() == 0 || get_info() == nullptr) {
        ACL_TR(1, "not initialized");
        return AC_ERROR_NOTINIT;
    }
    if (srvname == nullptr) {
        ACL_TR(1, "apicl_srvdiscon_notice() failed(%#x).", static_cast<unsigned>(AC_ERROR_PARAM));
        return AC_ERROR_PARAM;
    }
    return srv_disconnect(srvname, timeout < 0 ? 0 : timeout);
}

MOX_API int apiclw_check_icstat(const char* /*host*/, const char* name, int* stat,
                                uint32_t /*opt*/) {
    AclCall call("w_check_icstat", 8);
    if (acl_usecount() == 0 || get_info() == nullptr) {
        ACL_TR(1, "not initialized");
        return AC_ERROR_NOTINIT;
    }
    if (name == nullptr || name[0] == '\0' || stat == nullptr) {
        ACL_TR(1, "Invalid parameter.(srvname or stat)");
        return AC_ERROR_PARAM;
    }
    *stat = 0;
    int svid = find_server(name);
    if (svid < 0) {
        ACL_TR(1, "invalid srvname(%s).", name);
        return AC_ERROR_PARAM;
    }
    const AclInfo info = get_info();
    const MOXAC_HOST& h = info->phosts[svid];
    for (int i = 0; i < h.devnum; ++i) {
        if (h.pdevs[i].useapi != 0 && acl_ic_online(svid, i)) {
            ACL_TR(8, "dev(%s): ONLINE.", h.pdevs[i].name);
            return 0;
        }
    }
    int hoststat = 0;
    if (int rc = get_hoststat(name, &hoststat); rc != 0) {
        ACL_TR(1, "get_hoststat(%s) failed.(%d).", name, rc);
        return rc;
    }
    if (hoststat == 1) {
        ACL_TR(1, "host(%s): ONLINE, but no enabled IC.", name);
        *stat = 1;
    } else {
        ACL_TR(8, "host(%s): not ONLINE(%d).", name, hoststat);
    }
    return 0;
}
