// Enumerations of names and information records read through a server's control daemon.
#include "acl_query.h"

ACL_Q0(srv_enum, MOXAPI_SRV_ENUM, MOX_NAME)
ACL_QT(grp_enum, MOXAPI_GRP_ENUM, MOX_NAME)
ACL_QT(mon_enum, MOXAPI_MON_ENUM, MOX_NAME)
ACL_QT(ic_enum, MOXAPI_IC_ENUM, MOX_NAME)
ACL_QT(np_enum, MOXAPI_NP_ENUM, MOX_NAME)
ACL_QT(srvgrp_enum, MOXAPI_SRVGRP_ENUM, MOX_NAME)

namespace {

int type_grpname(const char* label, void* handle, int32_t code, const char* type,
                 const char* grpname, MOX_NAME* names, int* size, const AclShape& shape) {
    AclCall call(label);
    if (int rc = acl_check(handle); rc != 0) return rc;
    APIREQ_RSC_ENUM req{};
    if (!ACL_TEXT(call, req.type, type) || !ACL_TEXT(call, req.grpname, grpname))
        return AC_ERROR_PARAM;
    return acl_copyout(call, handle, code, req, names, size, shape);
}

int timeinfo(const char* label, void* handle, int32_t code, const char* srvname, const char* name,
             int32_t type, MOX_TIME_INFO* info, int* size) {
    AclCall call(label);
    if (int rc = acl_check(handle); rc != 0) return rc;
    APIREQ_TIMEINFO_GRP_GET req{};
    if (!ACL_TEXT(call, req.srvname, srvname) || !ACL_TEXT(call, req.name, name))
        return AC_ERROR_PARAM;
    req.type = acl_i32(type);
    return acl_copyout(call, handle, code, req, info, size);
}

int param(const char* label, void* handle, int32_t code, const char* name, uint32_t type,
          const char* path, void* info, int* size) {
    AclCall call(label);
    if (int rc = acl_check(handle); rc != 0) return rc;
    APIREQ_RSCPARAM_GET req{};
    if (!ACL_TEXT(call, req.name, name) || !ACL_TEXT(call, req.path, path)) return AC_ERROR_PARAM;
    req.type = acl_u32(type);
    AclShape shape;
    shape.param = true;
    shape.param_type = type;
    return acl_copyout(call, handle, code, req, info, size, shape);
}

AclShape probe() {
    AclShape s;
    s.probe = true;
    return s;
}

// Required name, optional type (MONCOM_GET layout), size probe.
int moncom(const char* label, void* handle, int32_t code, const char* name, const char* type,
           void* info, int* size) {
    AclCall call(label);
    if (int rc = acl_check(handle); rc != 0) return rc;
    if (name == nullptr) {
        ACL_TRL(1, label, "Invalid parameter.(name)");
        return AC_ERROR_PARAM;
    }
    APIREQ_MONCOM_GET req{};
    if (!ACL_TEXT(call, req.name, name) || !ACL_TEXT(call, req.type, type)) return AC_ERROR_PARAM;
    return acl_copyout(call, handle, code, req, info, size, probe());
}

}  // namespace

MOX_API int apicl_rsc_enum(void* handle, const char* type, const char* grpname, MOX_NAME* names,
                           int* size) {
    return type_grpname("_rsc_enum", handle, MOXAPI_RSC_ENUM, type, grpname, names, size, {});
}
ACL_W(rsc_enum,
      (const char* host, const char* type, const char* grpname, MOX_NAME* names, int* size),
      (h, type, grpname, names, size))

MOX_API int apicl_srvgrp_srv_enum(void* handle, const char* name, MOX_NAME* names, int* size) {
    AclCall call("_srvgrp_srv_enum");
    if (int rc = acl_check(handle); rc != 0) return rc;
    APIREQ_SRVGRP_SRV_ENUM req{};
    if (!ACL_TEXT(call, req.srvgrpname, name)) return AC_ERROR_PARAM;
    return acl_copyout(call, handle, MOXAPI_SRVGRP_SRV_ENUM, req, names, size);
}
ACL_W(srvgrp_srv_enum, (const char* host, const char* name, MOX_NAME* names, int* size),
      (h, name, names, size))

MOX_API int apicl_grp_srvgrp_enum(void* handle, const char* type, const char* grpname,
                                  MOX_NAME* names, int* size) {
    AclShape shape;
    shape.small_trace = true;
    return type_grpname("_grp_srvgrp_enum", handle, MOXAPI_GRP_SRVGRP_ENUM, type, grpname, names,
                        size, shape);
}
ACL_W(grp_srvgrp_enum,
      (const char* host, const char* type, const char* grpname, MOX_NAME* names, int* size),
      (h, type, grpname, names, size))

MOX_API int apicl_rsc_dependency_get(void* handle, const char* grpname, const char* rscname,
                                     int32_t opt, MOX_NAME_INFO* list, int* size) {
    AclCall call("_rsc_dependency_get");
    if (int rc = acl_check(handle); rc != 0) return rc;
    if (rscname == nullptr || rscname[0] == '\0') {
        ACL_TRL(1, call.label(), "Invalid parameter.(grpname or rscname)");
        return AC_ERROR_PARAM;
    }
    APIREQ_RSC_DEPENDENCY_GET req{};
    if (!ACL_TEXT(call, req.grpname, grpname) || !ACL_TEXT(call, req.rscname, rscname))
        return AC_ERROR_PARAM;
    req.opt = acl_i32(opt);
    return acl_copyout(call, handle, MOXAPI_RSC_DEPENDENCY_GET, req, list, size);
}
ACL_W(rsc_dependency_get,
      (const char* host, const char* grpname, const char* rscname, int32_t opt, MOX_NAME_INFO* list,
       int* size),
      (h, grpname, rscname, opt, list, size))

MOX_API int apicl_srv_timeinfo_enum(void* handle, const char* srvname, int32_t type,
                                    MOX_TIME_INFO* info, int* size) {
    AclCall call("_srv_timeinfo_enum");
    if (int rc = acl_check(handle); rc != 0) return rc;
    APIREQ_TIMEINFO_SRV_GET req{};
    if (!ACL_TEXT(call, req.srvname, srvname)) return AC_ERROR_PARAM;
    req.type = acl_i32(type);
    return acl_copyout(call, handle, MOXAPI_TIMEINFO_SRV_GET, req, info, size);
}
ACL_W(srv_timeinfo_enum,
      (const char* host, const char* srvname, int32_t type, MOX_TIME_INFO* info, int* size),
      (h, srvname, type, info, size))

MOX_API int apicl_grp_timeinfo_enum(void* handle, const char* srvname, const char* name,
                                    int32_t type, MOX_TIME_INFO* info, int* size) {
    return timeinfo("_grp_timeinfo_enum", handle, MOXAPI_TIMEINFO_GRP_GET, srvname, name, type,
                    info, size);
}
ACL_W(grp_timeinfo_enum,
      (const char* host, const char* srvname, const char* name, int32_t type, MOX_TIME_INFO* info,
       int* size),
      (h, srvname, name, type, info, size))

MOX_API int apicl_mon_timeinfo_enum(void* handle, const char* srvname, const char* name,
                                    int32_t type, MOX_TIME_INFO* info, int* size) {
    return timeinfo("_mon_timeinfo_enum", handle, MOXAPI_TIMEINFO_MON_GET, srvname, name, type,
                    info, size);
}
ACL_W(mon_timeinfo_enum,
      (const char* host, const char* srvname, const char* name, int32_t type, MOX_TIME_INFO* info,
       int* size),
      (h, srvname, name, type, info, size))

ACL_Q0(clsinfo_get, MOXAPI_CLSINFO_GET, MOX_CLS_INFO)
ACL_Q0(clsinfo_get_ex, MOXAPI_CLSINFO_GET_EX, MOX_CLS_INFO_EX)
ACL_Q0(clsaddinfo_get, MOXAPI_CLSADDINFO_GET, MOX_CLSADD_INFO)
ACL_Q0(clsaddinfo_get_ex, MOXAPI_CLSADDINFO_GET_EX, MOX_CLSADD_INFO_EX)
ACL_Q0(clsjrainfo_get, MOXAPI_CLSJRAINFO_GET, MOX_CLSJRA_INFO)
ACL_Q0(mdagentinfo_get, MOXAPI_MDAGENTINFO_GET, MOX_MDAGENT_INFO)
ACL_Q0(mdagentaddinfo_get, MOXAPI_MDAGENTADDINFO_GET, MOX_MDAGENTADD_INFO)
ACL_Q0(mgip_get, MOXAPI_MGIPINFO_GET, MOX_MGIP_INFO)
ACL_Q0(cpufreq_get, MOXAPI_CPUFREQ_GET, MOX_CPUFREQ_INFO)

ACL_QN(srvinfo_get, MOXAPI_SRVINFO_GET, MOX_SRV_INFO, false)
ACL_QN(srvinfo_get_ex, MOXAPI_SRVINFO_GET_EX, MOX_SRV_INFO_EX, true)
ACL_QN(srvaddinfo_get, MOXAPI_SRVADDINFO_GET, MOX_SRVADD_INFO, true)
ACL_QN(srvtimeinfo_get, MOXAPI_SRVTIMEINFO_GET, MOX_SRVTIME_INFO, false)
ACL_QN(rscinfo_get, MOXAPI_RSCINFO_GET, void, false)
ACL_QN(rscprop_get, MOXAPI_RSCPROP_GET, void, false)
ACL_QN(moninfo_get, MOXAPI_MONINFO_GET, void, false)
ACL_QN(monprop_get, MOXAPI_MONPROP_GET, void, false)
ACL_QN(icinfo_get, MOXAPI_ICINFO_GET, MOX_IC_INFO, false)
ACL_QN(npinfo_get, MOXAPI_NPINFO_GET, MOX_NP_INFO, true)

MOX_API int apicl_grpinfo_get(void* handle, const char* name, MOX_GRP_INFO* info, int* size) {
    AclCall call("_grpinfo_get");
    if (int rc = acl_check(handle); rc != 0) return rc;
    APIREQ_GRPINFO_GET req{};  // the name and four zero bytes
    if (!ACL_TEXT(call, req.name, name)) return AC_ERROR_PARAM;
    return acl_copyout(call, handle, MOXAPI_GRPINFO_GET, req, info, size);
}
ACL_W(grpinfo_get, (const char* host, const char* name, MOX_GRP_INFO* info, int* size),
      (h, name, info, size))

MOX_API int apicl_rscparam_get(void* handle, const char* name, uint32_t type, const char* path,
                               void* info, int* size) {
    return param("_rscparam_get", handle, MOXAPI_RSCPARAM_GET, name, type, path, info, size);
}
ACL_W(rscparam_get,
      (const char* host, const char* name, uint32_t type, const char* path, void* info, int* size),
      (h, name, type, path, info, size))

MOX_API int apicl_monparam_get(void* handle, const char* name, uint32_t type, const char* path,
                               void* info, int* size) {
    return param("_monparam_get", handle, MOXAPI_MONPARAM_GET, name, type, path, info, size);
}
ACL_W(monparam_get,
      (const char* host, const char* name, uint32_t type, const char* path, void* info, int* size),
      (h, name, type, path, info, size))

MOX_API int apicl_nppinginfo_get(void* handle, const char* name, MOX_NP_PING_INFO* info, int* size,
                                 int32_t devid) {
    AclCall call("_nppinginfo_get");
    if (int rc = acl_check(handle); rc != 0) return rc;
    if (name == nullptr) {
        ACL_TRL(1, call.label(), "Invalid parameter.(name)");
        return AC_ERROR_PARAM;
    }
    APIREQ_NPPINGINFO_GET req{};
    if (!ACL_TEXT(call, req.name, name)) return AC_ERROR_PARAM;
    req.devid = acl_i32(devid);
    return acl_copyout(call, handle, MOXAPI_NPPINGINFO_GET, req, info, size);
}
ACL_W(nppinginfo_get,
      (const char* host, const char* name, MOX_NP_PING_INFO* info, int* size, int32_t devid),
      (h, name, info, size, devid))

MOX_API int apicl_rsccom_get(void* handle, const char* name, const char* type, const char* grpname,
                             void* info, int* size) {
    AclCall call("_rsccom_get");
    if (int rc = acl_check(handle); rc != 0) return rc;
    if (name == nullptr) {
        ACL_TRL(1, call.label(), "Invalid parameter.(name)");
        return AC_ERROR_PARAM;
    }
    APIREQ_RSCCOM_GET req{};
    if (!ACL_TEXT(call, req.name, name) || !ACL_TEXT(call, req.type, type) ||
        !ACL_TEXT(call, req.grpname, grpname))
        return AC_ERROR_PARAM;
    return acl_copyout(call, handle, MOXAPI_RSCCOM_GET, req, info, size, probe());
}
ACL_W(rsccom_get,
      (const char* host, const char* name, const char* type, const char* grpname, void* info,
       int* size),
      (h, name, type, grpname, info, size))

MOX_API int apicl_rscvals_get(void* handle, const char* name, const char* type, const char* grpname,
                              const char* srvname, MOX_VALUE* info, int* size) {
    AclCall call("_rscvals_get");
    if (int rc = acl_check(handle); rc != 0) return rc;
    if (name == nullptr) {
        ACL_TRL(1, call.label(), "Invalid parameter.(name)");
        return AC_ERROR_PARAM;
    }
    APIREQ_RSCVALS_GET req{};
    if (!ACL_TEXT(call, req.name, name) || !ACL_TEXT(call, req.type, type) ||
        !ACL_TEXT(call, req.grpname, grpname) || !ACL_TEXT(call, req.srvname, srvname))
        return AC_ERROR_PARAM;
    return acl_copyout(call, handle, MOXAPI_RSCVALS_GET, req, info, size, probe());
}
ACL_W(rscvals_get,
      (const char* host, const char* name, const char* type, const char* grpname,
       const char* srvname, MOX_VALUE* info, int* size),
      (h, name, type, grpname, srvname, info, size))

MOX_API int apicl_moncom_get(void* handle, const char* name, const char* type, MOX_MON_COMMON* info,
                             int* size) {
    return moncom("_moncom_get", handle, MOXAPI_MONCOM_GET, name, type, info, size);
}
ACL_W(moncom_get,
      (const char* host, const char* name, const char* type, MOX_MON_COMMON* info, int* size),
      (h, name, type, info, size))

MOX_API int apicl_moncom_get_ex(void* handle, const char* name, const char* type,
                                MOX_MON_COMMON_EX* info, int* size) {
    return moncom("_moncom_get_ex", handle, MOXAPI_MONCOM_GET_EX, name, type, info, size);
}
ACL_W(moncom_get_ex,
      (const char* host, const char* name, const char* type, MOX_MON_COMMON_EX* info, int* size),
      (h, name, type, info, size))

MOX_API int apicl_monvals_get(void* handle, const char* name, const char* type, const char* srvname,
                              MOX_VALUE* info, int* size) {
    AclCall call("_monvals_get");
    if (int rc = acl_check(handle); rc != 0) return rc;
    if (name == nullptr) {
        ACL_TRL(1, call.label(), "Invalid parameter.(name)");
        return AC_ERROR_PARAM;
    }
    APIREQ_MONVALS_GET req{};
    if (!ACL_TEXT(call, req.name, name) || !ACL_TEXT(call, req.type, type) ||
        !ACL_TEXT(call, req.srvname, srvname))
        return AC_ERROR_PARAM;
    return acl_copyout(call, handle, MOXAPI_MONVALS_GET, req, info, size, probe());
}
ACL_W(monvals_get,
      (const char* host, const char* name, const char* type, const char* srvname, MOX_VALUE* info,
       int* size),
      (h, name, type, srvname, info, size))
