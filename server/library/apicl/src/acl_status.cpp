// Status queries: servers, groups, resources, monitors, interconnects, network-partition
// resources, the boot-wait state and the cluster as a whole.
#include "acl_query.h"
#include "apicom.h"
#include "moxipc.h"

ACL_QN(srvstat_get, MOXAPI_SRVSTAT_GET, MOX_SRV_STAT, false)
ACL_QN(srvstat_get_ex, MOXAPI_SRVSTAT_GET_EX, MOX_SRV_STAT_EX, false)
ACL_Q0(srvstat_all_get, MOXAPI_SRVSTAT_ALL_GET, MOX_ALLSRV_STAT)
ACL_Q0(srvstat_all_get_ex, MOXAPI_SRVSTAT_ALL_GET_EX, MOX_ALLSRV_STAT_EX)
ACL_QN(grpstat_grp_get, MOXAPI_GRPSTAT_GRP_GET, MOX_GRP_STAT, false)
ACL_QN(grpstat_srv_get, MOXAPI_GRPSTAT_SRV_GET, MOX_GRPSRV_STAT, false)
ACL_Q0(grpstat_all_get, MOXAPI_GRPSTAT_ALL_GET, MOX_ALLGRP_STAT)
ACL_QN(grpstat_rsc_get, MOXAPI_GRPSTAT_RSC_GET, MOX_GRPRSC_STAT, false)
ACL_QN(rscstat_rsc_get, MOXAPI_RSCSTAT_RSC_GET, MOX_RSC_STAT, false)
ACL_QN(rscstat_srv_get, MOXAPI_RSCSTAT_SRV_GET, MOX_RSCSRV_STAT, false)
ACL_QN(monstat_mon_get, MOXAPI_MONSTAT_MON_GET, MOX_MON_STAT, false)
ACL_QN(monstat_mon_get_ex, MOXAPI_MONSTAT_MON_GET_EX, MOX_MON_STAT, false)
ACL_QN(monstat_srv_get, MOXAPI_MONSTAT_SRV_GET, MOX_MONSRV_STAT, false)
ACL_QN(monstat_srv_get_ex, MOXAPI_MONSTAT_SRV_GET_EX, MOX_MONSRV_STAT, false)
ACL_Q0(monstat_all_get, MOXAPI_MONSTAT_ALL_GET, MOX_ALLMON_STAT)
ACL_Q0(monstat_all_get_ex, MOXAPI_MONSTAT_ALL_GET_EX, MOX_ALLMON_STAT)
ACL_QN(monret_srv_get, MOXAPI_MONRET_SRV_GET, MOX_RESULT, false)
ACL_QN(icstat_get, MOXAPI_ICSTAT_GET, MOX_IC_STAT, false)
ACL_QN(icstat_get_old, MOXAPI_ICSTAT_GET_OLD, MOX_IC_STAT, false)
ACL_QN(npstat_get, MOXAPI_NPSTAT_GET, MOX_NP_STAT, true)
ACL_QN(npstat_get_old, MOXAPI_NPSTAT_GET_OLD, MOX_NP_STAT, true)

MOX_API int apicl_monret_mon_get(void* handle, const char* name, int32_t* result, int32_t) {
    AclCall call("_monret_mon_get");
    if (int rc = acl_check(handle); rc != 0) return rc;
    if (name == nullptr || result == nullptr) {
        ACL_TRL(1, call.label(), "Invalid parameter.");
        return AC_ERROR_PARAM;
    }
    APIREQ_MONRET_MON_GET req{};
    if (!ACL_TEXT(call, req.name, name)) return AC_ERROR_PARAM;
    AclReply reply;
    if (int rc = acl_exchange(call, handle, MOXAPI_MONRET_MON_GET, &req, sizeof(req), &reply);
        rc != 0)
        return rc;
    api_ntoh(reply.hdr());
    if (int status = reply.hdr()->status; status != 0) {
        ACL_TRL(1, call.label(), "apisv(%d %#lx %d) failed(%#x).",
                static_cast<MOXAC_SOCKETS*>(handle)->index, reinterpret_cast<unsigned long>(&req),
                static_cast<int>(sizeof(req)), static_cast<unsigned>(status));
        return status;
    }
    // One 32-bit value and nothing else; anything else is a malformed reply.
    if (reply.payload_size() != static_cast<int>(sizeof(int32_t))) {
        ACL_TRL(1, call.label(), "reply size(%d) is illegal.", reply.payload_size());
        return AC_ERROR_OTHER;
    }
    std::memcpy(result, reply.payload(), sizeof(int32_t));
    return 0;
}
ACL_W(monret_mon_get, (const char* host, const char* name, int32_t* result, int32_t opt),
      (h, name, result, opt))

MOX_API int apicl_waitstat_get(void* handle, uint32_t* stat) {
    AclCall call("_waitstat_get");
    if (int rc = acl_check(handle); rc != 0) return rc;
    if (stat == nullptr) {
        ACL_TRL(1, call.label(), "Invalid parameter.");
        return AC_ERROR_PARAM;
    }
    APIREQ_WAITSTAT_GET req{};
    AclReply reply;
    if (int rc = acl_exchange(call, handle, MOXAPI_WAITSTAT_GET, &req, sizeof(req), &reply);
        rc != 0)
        return rc;
    api_ntoh(reply.hdr());
    int status = reply.hdr()->status;
    // The value is handed back whatever the status, but only when it is one 32-bit word.
    if (reply.payload_size() == static_cast<int>(sizeof(uint32_t))) {
        std::memcpy(stat, reply.payload(), sizeof(uint32_t));
    } else if (reply.payload_size() != 0) {
        ACL_TRL(1, call.label(), "reply size(%d) is illegal.", reply.payload_size());
        if (status == 0) return AC_ERROR_OTHER;
    }
    return status;
}
ACL_W(waitstat_get, (const char* host, uint32_t* stat), (h, stat))

namespace {

// This server's own colour: 10 while a suspend or resume is posted, else 2.
uint32_t local_color() {
    int rc = shmcm_attach();
    if (rc != 0) {
        ACL_TR(8, "shmcm_attach failed(%d).", rc);
        return 2;
    }
    uint32_t color = 2;
    int action = 0;
    char acttype[32] = {};
    if ((rc = shmcm_getaction(&action, acttype, nullptr)) != 0) {
        ACL_TR(2, "shmcm_getaction failed(%d).", rc);
    } else if (action == 0x1000004 || action == 0x1000005 || action == 0x2000004 ||
               action == 0x2000005) {
        color = 10;
    }
    if ((rc = shmcm_detach()) != 0) ACL_TR(8, "shmcm_detach failed(%d). ignore.", rc);
    return color;
}

}  // namespace

MOX_API int apicl_clsstat_get(void* handle, MOX_CLS_STAT* stat, int* size) {
    AclCall call("_clsstat_get");
    if (acl_check(handle) != 0) {
        if (stat == nullptr) {
            if (size != nullptr) *size = sizeof(MOX_CLS_STAT);
            return AC_ERROR_BUFFER;
        }
        stat->color = local_color();
        ACL_TRL(8, call.label(), "server action(%d).", static_cast<int>(stat->color));
        return 0;
    }
    if (size == nullptr) {
        ACL_TRL(1, call.label(), "Invalid parameter.(size)");
        return AC_ERROR_PARAM;
    }
    APIREQ_CLSSTAT_GET req{};
    AclReply reply;
    if (acl_exchange(call, handle, MOXAPI_CLSSTAT_GET, &req, sizeof(req), &reply) != 0) {
        if (stat == nullptr) {
            *size = sizeof(MOX_CLS_STAT);
            return AC_ERROR_BUFFER;
        }
        stat->color = local_color();
        return 0;
    }
    return acl_deliver(call, handle, &req, sizeof(req), reply, stat, size);
}
ACL_W(clsstat_get, (const char* host, MOX_CLS_STAT* stat, int* size), (h, stat, size))
