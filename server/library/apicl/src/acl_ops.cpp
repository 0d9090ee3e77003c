// Requests that act on groups, resources, monitors and servers.
#include "acl_request.h"

namespace {

// name + opt (GRP_START layout).
int name_opt(const char* label, void* handle, int32_t code, const char* name, uint32_t opt,
             bool required) {
    // The call object comes before the handle check, so a refused handle still leaves both trace
    // lines. Its destructor writes the closing one on each return below.
    AclCall call(label);
    if (int rc = acl_check(handle); rc != 0) return rc;
    // Only apicl_grpwait_cancel passes true here. For the other callers a null name goes on to
    // ACL_TEXT, which accepts it and leaves the field empty.
    if (required && name == nullptr) {
        ACL_TRL(1, label, "Invalid parameter.(name)");
        return AC_ERROR_PARAM;
    }
    // Zeroed first because a null name is never written: the server then gets an empty name, not
    // stray stack bytes. The header stays zero until acl_exchange fills it.
    APIREQ_GRP_START req{};
    if (!ACL_TEXT(call, req.name, name)) return AC_ERROR_PARAM;
    // Numbers travel in network order, so an opt of 1 goes out as the bytes 00 00 00 01 whatever
    // the host's own order.
    req.opt = acl_u32(opt);
    // The type of req sets how many bytes are sent, as acl_status takes sizeof of it. A new code
    // may use this helper only if its request has the GRP_START layout.
    return acl_status(call, handle, code, req);
}

// name + dst + opt (GRP_MOVE layout).
int dst_name_opt(const char* label, void* handle, int32_t code, const char* dst, const char* name,
                 uint32_t opt) {
    AclCall call(label);
    if (int rc = acl_check(handle); rc != 0) return rc;
    APIREQ_GRP_MOVE req{};
    // Name is copied before dst, so when both are too long only the name's refusal is traced. A
    // null in either place is sent as an empty text.
    if (!ACL_TEXT(call, req.name, name) || !ACL_TEXT(call, req.dst, dst)) return AC_ERROR_PARAM;
    req.opt = acl_u32(opt);
    return acl_status(call, handle, code, req);
}

// Sends a request whose one field is opt, in the SRV_STOP layout. Stopping one server and stopping
// all of them differ only in the code and the trace label.
int opt_only(const char* label, void* handle, int32_t code, uint32_t opt) {
    AclCall call(label);
    if (int rc = acl_check(handle); rc != 0) return rc;
    APIREQ_SRV_STOP req{};
    req.opt = acl_u32(opt);
    return acl_status(call, handle, code, req);
}

// Sends two numbers in the ALLTO_EXTEND layout, for both the single and the all-servers code.
// Ratio and time have the same type, so the compiler does not notice when a caller swaps them.
int ratio_time(const char* label, void* handle, int32_t code, uint32_t ratio, uint32_t time) {
    AclCall call(label);
    if (int rc = acl_check(handle); rc != 0) return rc;
    APIREQ_ALLTO_EXTEND req{};
    req.ratio = acl_u32(ratio);
    req.time = acl_u32(time);
    return acl_status(call, handle, code, req);
}

// Sends type, name, ctrl and wait in the MON_CTRL layout for both monitor codes. Null texts are
// allowed and go out empty.
int monitor_ctrl(const char* label, void* handle, int32_t code, const char* type, const char* name,
                 int32_t ctrl, uint32_t wait) {
    AclCall call(label);
    if (int rc = acl_check(handle); rc != 0) return rc;
    APIREQ_MON_CTRL req{};
    // Checked by hand so that the trace shows the refused text itself, where acl_text would give
    // only the limit. The NUL needs a byte too, so the longest type that passes has
    // sizeof(req.type) - 1 characters.
    if (type != nullptr && std::strlen(type) >= sizeof(req.type)) {
        ACL_TRL(1, label, "aclrpc_exec() invalid type(%s).", type);
        return AC_ERROR_PARAM;
    }
    if (name != nullptr && std::strlen(name) >= sizeof(req.name)) {
        ACL_TRL(1, label, "aclrpc_exec() invalid name(%s).", name);
        return AC_ERROR_PARAM;
    }
    // The results can be ignored because both lengths were checked above. Without those checks a
    // text too long would leave its field empty and the request would still go out.
    ACL_TEXT(call, req.name, name);
    ACL_TEXT(call, req.type, type);
    // The sign survives the trip: acl_i32 reorders the bytes of the value and changes none of its
    // bits, so -1 stays all ones.
    req.ctrl = acl_i32(ctrl);
    req.wait = acl_u32(wait);
    return acl_status(call, handle, code, req);
}

// name (required) + type + grpname + opt (RSC_START layout).
int rsc_op(const char* label, void* handle, int32_t code, const char* name, const char* type,
           const char* grpname, uint32_t opt) {
    AclCall call(label);
    if (int rc = acl_check(handle); rc != 0) return rc;
    // Only a null name is refused; an empty string passes. Type and grpname may be null and are
    // then sent empty.
    if (name == nullptr) {
        ACL_TRL(1, label, "Invalid parameter.(name)");
        return AC_ERROR_PARAM;
    }
    APIREQ_RSC_START req{};
    if (!ACL_TEXT(call, req.name, name) || !ACL_TEXT(call, req.type, type) ||
        !ACL_TEXT(call, req.grpname, grpname))
        return AC_ERROR_PARAM;
    req.opt = acl_u32(opt);
    return acl_status(call, handle, code, req);
}

}  // namespace

MOX_API int apicl_grp_start(void* handle, const char* name, uint32_t opt) {
    return name_opt("_grp_start", handle, MOXAPI_GRP_START, name, opt, false);
}
// The macro builds apiclw_grp_start around a lambda whose parameter is called h and passes on a
// variable called host. Both names must be spelled exactly so in these lists.
ACL_W(grp_start, (const char* host, const char* name, uint32_t opt), (h, name, opt))

MOX_API int apicl_grp_stop(void* handle, const char* name, uint32_t opt) {
    return name_opt("_grp_stop", handle, MOXAPI_GRP_STOP, name, opt, false);
}
ACL_W(grp_stop, (const char* host, const char* name, uint32_t opt), (h, name, opt))

MOX_API int apicl_grp_move(void* handle, const char* dst, const char* name, uint32_t opt) {
    // The destination comes before the name, here and in the helper. Both are plain texts, so a
    // swap compiles and asks for a move of the wrong group.
    return dst_name_opt("_grp_move", handle, MOXAPI_GRP_MOVE, dst, name, opt);
}
ACL_W(grp_move, (const char* host, const char* dst, const char* name, uint32_t opt),
      (h, dst, name, opt))

MOX_API int apicl_grp_failover(void* handle, const char* dst, const char* name, uint32_t opt) {
    return dst_name_opt("_grp_failover", handle, MOXAPI_GRP_FAILOVER, dst, name, opt);
}
ACL_W(grp_failover, (const char* host, const char* dst, const char* name, uint32_t opt),
      (h, dst, name, opt))

MOX_API int apicl_grp_restart(void* handle, const char* name, uint32_t opt) {
    return name_opt("_grp_restart", handle, MOXAPI_GRP_RESTART, name, opt, false);
}
ACL_W(grp_restart, (const char* host, const char* name, uint32_t opt), (h, name, opt))

MOX_API int apicl_rsc_restart(void* handle, const char* name, uint32_t opt) {
    // Uses the group layout, with a name and opt alone. A caller who must also give type and group
    // name uses apicl_rsc_restart_ex.
    return name_opt("_rsc_restart", handle, MOXAPI_RSC_RESTART, name, opt, false);
}
ACL_W(rsc_restart, (const char* host, const char* name, uint32_t opt), (h, name, opt))

MOX_API int apicl_srv_stop(void* handle, uint32_t opt) {
    return opt_only("_srv_stop", handle, MOXAPI_SRV_STOP, opt);
}
ACL_W(srv_stop, (const char* host, uint32_t opt), (h, opt))

MOX_API int apicl_allsrv_stop(void* handle, uint32_t opt) {
    return opt_only("_allsrv_stop", handle, MOXAPI_ALLSRV_STOP, opt);
}
ACL_W(allsrv_stop, (const char* host, uint32_t opt), (h, opt))

MOX_API int apicl_to_extend(void* handle, uint32_t ratio, uint32_t time) {
    return ratio_time("_to_extend", handle, MOXAPI_TO_EXTEND, ratio, time);
}
ACL_W(to_extend, (const char* host, uint32_t ratio, uint32_t time), (h, ratio, time))

MOX_API int apicl_allto_extend(void* handle, uint32_t ratio, uint32_t time) {
    return ratio_time("_allto_extend", handle, MOXAPI_ALLTO_EXTEND, ratio, time);
}
ACL_W(allto_extend, (const char* host, uint32_t ratio, uint32_t time), (h, ratio, time))

MOX_API int apicl_mon_ctrl(void* handle, const char* type, const char* name, int32_t ctrl,
                           uint32_t wait) {
    return monitor_ctrl("_mon_ctrl", handle, MOXAPI_MON_CTRL, type, name, ctrl, wait);
}
ACL_W(mon_ctrl, (const char* host, const char* type, const char* name, int32_t ctrl, uint32_t wait),
      (h, type, name, ctrl, wait))

MOX_API int apicl_srvmon_ctrl(void* handle, const char* type, const char* name, int32_t ctrl,
                              uint32_t wait) {
    return monitor_ctrl("_srvmon_ctrl", handle, MOXAPI_SRVMON_CTRL, type, name, ctrl, wait);
}
ACL_W(srvmon_ctrl,
      (const char* host, const char* type, const char* name, int32_t ctrl, uint32_t wait),
      (h, type, name, ctrl, wait))

MOX_API int apicl_rsc_start(void* handle, const char* name, const char* type, const char* grpname,
                            uint32_t opt) {
    return rsc_op("_rsc_start", handle, MOXAPI_RSC_START, name, type, grpname, opt);
}
ACL_W(rsc_start,
      (const char* host, const char* name, const char* type, const char* grpname, uint32_t opt),
      (h, name, type, grpname, opt))

MOX_API int apicl_rsc_restart_ex(void* handle, const char* name, const char* type,
                                 const char* grpname, uint32_t opt) {
    return rsc_op("_rsc_restart_ex", handle, MOXAPI_RSC_RESTART_EX, name, type, grpname, opt);
}
ACL_W(rsc_restart_ex,
      (const char* host, const char* name, const char* type, const char* grpname, uint32_t opt),
      (h, name, type, grpname, opt))

MOX_API int apicl_rsc_stop(void* handle, const char* name, const char* type, const char* grpname,
                           uint32_t opt) {
    return rsc_op("_rsc_stop", handle, MOXAPI_RSC_STOP, name, type, grpname, opt);
}
ACL_W(rsc_stop,
      (const char* host, const char* name, const char* type, const char* grpname, uint32_t opt),
      (h, name, type, grpname, opt))

MOX_API int apicl_srv_action(void* handle, const char* type, int32_t opt, int32_t timer) {
    AclCall call("_srv_action");
    if (int rc = acl_check(handle); rc != 0) return rc;
    APIREQ_SRV_ACTION req{};
    // A null type is accepted and sent as an empty one.
    if (!ACL_TEXT(call, req.type, type)) return AC_ERROR_PARAM;
    req.opt = acl_i32(opt);
    req.timer = acl_i32(timer);
    return acl_status(call, handle, MOXAPI_SRV_ACTION, req);
}
ACL_W(srv_action, (const char* host, const char* type, int32_t action, int32_t timer),
      (h, type, action, timer))

MOX_API int apicl_cpufreq_set(void* handle, const char*, const char* value) {
    AclCall call("_cpufreq_set");
    if (int rc = acl_check(handle); rc != 0) return rc;
    // ACL_TEXT would let a null through as an empty value, so it has to be refused here before
    // anything is sent.
    if (value == nullptr) return AC_ERROR_PARAM;
    APIREQ_CPUFREQ_SET req{};
    if (!ACL_TEXT(call, req.value, value)) return AC_ERROR_PARAM;
    return acl_status(call, handle, MOXAPI_CPUFREQ_SET, req);
}
ACL_W(cpufreq_set, (const char* host, const char* type, const char* value), (h, type, value))

MOX_API int apicl_allgrp_failover(void* handle, const char* dst, MOX_RESULT* results, int* size,
                                  uint32_t opt) {
    AclCall call("_allgrp_failover");
    if (int rc = acl_check(handle); rc != 0) return rc;
    APIREQ_ALLGRP_FAILOVER req{};
    if (!ACL_TEXT(call, req.dst, dst)) return AC_ERROR_PARAM;
    req.opt = acl_u32(opt);
    // The buffer is looked at only after the server has answered with status 0. AC_ERROR_BUFFER
    // therefore comes back when the request has already been carried to the server, and calling
    // again with more room sends it a second time.
    return acl_copyout(call, handle, MOXAPI_ALLGRP_FAILOVER, req, results, size);
}
ACL_W(allgrp_failover,
      (const char* host, const char* dst, MOX_RESULT* results, int* size, uint32_t opt),
      (h, dst, results, size, opt))

MOX_API int apicl_grp_migrate(void* handle, const char* dst, const char* name, uint32_t opt) {
    return dst_name_opt("_grp_migrate", handle, MOXAPI_GRP_MIGRATE, dst, name, opt);
}
ACL_W(grp_migrate, (const char* host, const char* dst, const char* name, uint32_t opt),
      (h, dst, name, opt))

MOX_API int apicl_grpwait_cancel(void* handle, const char* name, uint32_t opt) {
    // True makes a null name an AC_ERROR_PARAM, where the other calls built on name_opt send it as
    // an empty name.
    return name_opt("_grpwait_cancel", handle, MOXAPI_GRPWAIT_CANCEL, name, opt, true);
}
ACL_W(grpwait_cancel, (const char* host, const char* name, uint32_t opt), (h, name, opt))

MOX_API int apicl_timeinfo_clear(void* handle, const char* srvname, uint32_t opt,
                                 const char* target) {
    AclCall call("_timeinfo_clear");
    if (int rc = acl_check(handle); rc != 0) return rc;
    APIREQ_TIMEINFO_CLEAR req{};
    if (!ACL_TEXT(call, req.srvname, srvname) || !ACL_TEXT(call, req.target, target))
        return AC_ERROR_PARAM;
    // The field is signed while the parameter is not. The cast keeps the bits, so the bytes sent
    // are those acl_u32 would give.
    req.opt = acl_i32(static_cast<int32_t>(opt));
    return acl_status(call, handle, MOXAPI_TIMEINFO_CLEAR, req);
}
ACL_W(timeinfo_clear, (const char* host, const char* srvname, uint32_t opt, const char* target),
      (h, srvname, opt, target))

MOX_API int apicl_timeinfo_delivery(void* handle, uint32_t opt) {
    AclCall call("_timeinfo_delivery");
    // With the library in use and timeinfo set to 0 the call succeeds at once: nothing is sent and
    // the handle is not even looked at, so a null one gives 0 too. The use count is tested first
    // so that a call with a count of 0 goes on to acl_check and gets its verdict.
    if (acl_usecount() != 0 && acl_extra().timeinfo == 0) return 0;
    if (int rc = acl_check(handle); rc != 0) return rc;
    APIREQ_TIMEINFO_DELIVER req{};
    req.opt = acl_i32(static_cast<int32_t>(opt));
    return acl_status(call, handle, MOXAPI_TIMEINFO_DELIVER, req);
}

MOX_API int apicl_fast_timeout(void* handle, const char* reqsrvname) {
    AclCall call("_fast_timeout");
    if (int rc = acl_check(handle); rc != 0) return rc;
    // The name is required: ACL_TEXT would accept a null and send an empty one.
    if (reqsrvname == nullptr) {
        ACL_TRL(1, call.label(), "Invalid parameter.");
        return AC_ERROR_PARAM;
    }
    APIREQ_FAST_TIMEOUT req{};
    if (!ACL_TEXT(call, req.reqsrvname, reqsrvname)) return AC_ERROR_PARAM;
    return acl_status(call, handle, MOXAPI_FAST_TIMEOUT, req);
}
ACL_W(fast_timeout, (const char* host, const char* reqsrvname), (h, reqsrvname))

MOX_API int apicl_ocwminfo_set(void* handle, const MOX_OCW_MINFO* info, uint32_t) {
    AclCall call("_ocwminfo_set");
    if (int rc = acl_check(handle); rc != 0) return rc;
    // Must stay ahead of the structure copy below, which reads through the pointer.
    if (info == nullptr) {
        ACL_TRL(1, call.label(), "Invalid parameter.");
        return AC_ERROR_PARAM;
    }
    APIREQ_OCWMINFO_SET req{};
    req.info = *info;  // travels in the caller's byte order
    return acl_status(call, handle, MOXAPI_OCWMINFO_SET, req);
}
ACL_W(ocwminfo_set, (const char* host, const MOX_OCW_MINFO* info, uint32_t opt), (h, info, opt))

MOX_API int apicl_ic_infoget(void*, const char*, int* conic) {
    // Answers 0 without asking a server. The handle is neither checked nor used, which lets the
    // host form below pass a null one.
    AclCall call("_ic_infoget", 8);
    if (conic != nullptr) *conic = 0;
    return 0;
}

// Written out by hand because ACL_W would open a connection to the host, and fail when it cannot,
// for an answer that needs none.
MOX_API int apiclw_ic_infoget(const char*, const char* name, int* conic) {
    AclCall call("w_ic_infoget", 8);
    return apicl_ic_infoget(nullptr, name, conic);
}
