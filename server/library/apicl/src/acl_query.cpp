/*
 * Builds the common query requests and hands each reply to the caller through acl_copyout. The
 * ahead functions queue the same bytes on the connection instead, and the send functions put the
 * queue on the wire and keep the answers there. A later query takes the next kept answer only if
 * its whole request, header included, matches byte for byte; otherwise all kept answers are
 * dropped. Later queries must therefore use the same handle and follow the queued order.
 */
#include "acl_query.h"

int acl_query_hdr(const char* label, void* handle, int32_t code, void* buf, int* size,
                  const AclShape& shape) {
    AclCall call(label);
    if (int rc = acl_check(handle); rc != 0) return rc;
    APIREQ_HDRONLY req{};
    return acl_copyout(call, handle, code, req, buf, size, shape);
}

int acl_query_name(const char* label, void* handle, int32_t code, const char* name, bool required,
                   void* buf, int* size, const AclShape& shape) {
    AclCall call(label);
    if (int rc = acl_check(handle); rc != 0) return rc;
    if (required && name == nullptr) {
        ACL_TRL(1, label, "Invalid parameter.(name)");
        return AC_ERROR_PARAM;
    }
    APIREQ_NAME req{};
    if (!ACL_TEXT(call, req.name, name)) return AC_ERROR_PARAM;
    return acl_copyout(call, handle, code, req, buf, size, shape);
}

int acl_query_type(const char* label, void* handle, int32_t code, const char* type, void* buf,
                   int* size) {
    AclCall call(label);
    if (int rc = acl_check(handle); rc != 0) return rc;
    APIREQ_TYPE req{};
    if (!ACL_TEXT(call, req.type, type)) return AC_ERROR_PARAM;
    return acl_copyout(call, handle, code, req, buf, size);
}

namespace {

// The bytes the query's own call will send: its request with the header it will get.
template <class R>
int ahead(void* handle, int32_t code, R& req) {
    if (int rc = acl_check(handle); rc != 0) return rc;
    // Same code and size as acl_exchange will pass, since a header that differs in one byte would
    // make the kept answer useless.
    if (int rc = hdr_init(code, static_cast<int>(sizeof(R)), &req.hdr); rc != 0) return rc;
    return aclrpc_ahead_queue(static_cast<MOXAC_SOCKETS*>(handle), &req,
                              static_cast<int>(sizeof(R)));
}

}  // namespace

// A text the call itself will refuse (and trace) is not asked ahead.
MOX_API int apicl_ahead_grp_enum(void* handle, const char* type) {
    APIREQ_TYPE req{};
    if (!acl_copy_text(req.type, sizeof req.type, type)) return AC_ERROR_PARAM;
    return ahead(handle, MOXAPI_GRP_ENUM, req);
}

MOX_API int apicl_ahead_srvstat_get(void* handle, const char* name) {
    APIREQ_NAME req{};
    if (!acl_copy_text(req.name, sizeof req.name, name)) return AC_ERROR_PARAM;
    return ahead(handle, MOXAPI_SRVSTAT_GET, req);
}

MOX_API int apicl_ahead_send(void* handle) {
    return apicl_ahead_send_with(handle, nullptr, nullptr);
}

MOX_API int apicl_ahead_send_with(void* handle, void (*meanwhile)(void*), void* arg) {
    if (int rc = acl_check(handle); rc != 0) {
        // The caller's work is run even when the handle is refused, as aclrpc_ahead_send does on
        // its own failures, so it is done once whatever the result.
        if (meanwhile != nullptr) meanwhile(arg);
        return rc;
    }
    return aclrpc_ahead_send(static_cast<MOXAC_SOCKETS*>(handle), meanwhile, arg);
}
