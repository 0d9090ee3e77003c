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
