// Query helpers for the common request layouts of enumerations, information and status.
#pragma once

#include "acl_request.h"

// Header-only request.
int acl_query_hdr(const char* label, void* handle, int32_t code, void* buf, int* size,
                  const AclShape& shape = {});
// One 256-byte name after the header; `required` refuses a null name.
int acl_query_name(const char* label, void* handle, int32_t code, const char* name, bool required,
                   void* buf, int* size, const AclShape& shape = {});
// One 32-byte type after the header.
int acl_query_type(const char* label, void* handle, int32_t code, const char* type, void* buf,
                   int* size);

// apicl_X(handle, buf, size) and apiclw_X.
#define ACL_Q0(fn, code, T)                                     \
    MOX_API int apicl_##fn(void* handle, T* buf, int* size) {   \
        return acl_query_hdr("_" #fn, handle, code, buf, size); \
    }                                                           \
    ACL_W(fn, (const char* host, T* buf, int* size), (h, buf, size))

// apicl_X(handle, name, buf, size) and apiclw_X.
#define ACL_QN(fn, code, T, required)                                            \
    MOX_API int apicl_##fn(void* handle, const char* name, T* buf, int* size) {  \
        return acl_query_name("_" #fn, handle, code, name, required, buf, size); \
    }                                                                            \
    ACL_W(fn, (const char* host, const char* name, T* buf, int* size), (h, name, buf, size))

#define ACL_QT(fn, code, T)                                                     \
    MOX_API int apicl_##fn(void* handle, const char* type, T* buf, int* size) { \
        return acl_query_type("_" #fn, handle, code, type, buf, size);          \
    }                                                                           \
    ACL_W(fn, (const char* host, const char* type, T* buf, int* size), (h, type, buf, size))
