// The exchange and the result shapes shared by every request function.
#include "acl_request.h"

#include <cstdlib>

#include "apicom.h"

// A null text succeeds and leaves the field as it was, so callers must zero the request first.
bool acl_copy_text(char* field, size_t cap, const char* text) {
    if (text == nullptr) return true;
    const size_t len = strnlen(text, cap);
    // The NUL must fit as well: with a cap of 32, 31 characters pass and 32 are refused, leaving
    // the field untouched.
    if (len >= cap) return false;
    std::memcpy(field, text, len + 1);
    return true;
}

bool acl_text(const AclCall& call, char* field, size_t cap, const char* text) {
    if (acl_copy_text(field, cap, text)) return true;
    ACL_TRL(1, call.label(), "invalid parameter(text longer than %zu).", cap - 1);
    return false;
}

namespace {

void trace_small(const AclCall& call, const AclShape& shape, int have, int need) {
    if (shape.small_trace)
        ACL_TRL(2, call.label(), "buffer small(%d/%d)", have, need);
    else
        ACL_TRL(2, call.label(), "buf(%d/%d)", have, need);
}

}  // namespace

int acl_exchange(const AclCall& call, void* handle, int32_t code, void* req, int reqsize,
                 AclReply* reply) {
    // The request must begin with its MOXAPI_HDR, which is written here over whatever stood there.
    if (int rc = hdr_init(code, reqsize, static_cast<MOXAPI_HDR*>(req)); rc != 0) return rc;
    auto* s = static_cast<MOXAC_SOCKETS*>(handle);
    int rc = aclrpc_exec(s, req, reqsize, reply->msgp(), reply->sizep());
    if (rc != 0) {
        ACL_TRL(1, call.label(), "aclrpc_exec(%d %#lx %d) failed(%#x).", s->index,
                reinterpret_cast<unsigned long>(req), reqsize, static_cast<unsigned>(rc));
        return rc;
    }
    return 0;
}

int acl_status(const AclCall& call, void* handle, int32_t code, void* req, int reqsize) {
    AclReply reply;
    if (int rc = acl_exchange(call, handle, code, req, reqsize, &reply); rc != 0) return rc;
    // Status arrives in network order and is readable only after this conversion.
    api_ntoh(reply.hdr());
    return reply.hdr()->status;
}

int acl_copyout(const AclCall& call, void* handle, int32_t code, void* req, int reqsize, void* buf,
                int* size, const AclShape& shape) {
    // Refused before the exchange, so nothing is sent for a reply that could not be measured.
    if (size == nullptr) {
        ACL_TRL(1, call.label(), "Invalid parameter.(size)");
        return AC_ERROR_PARAM;
    }
    AclReply reply;
    if (int rc = acl_exchange(call, handle, code, req, reqsize, &reply); rc != 0) return rc;
    return acl_deliver(call, handle, req, reqsize, reply, buf, size, shape);
}

int acl_deliver(const AclCall& call, void* handle, const void* req, int reqsize, AclReply& reply,
                void* buf, int* size, const AclShape& shape) {
    if (shape.param)
        param_ntoh(reply.hdr(), shape.param_type);
    else
        api_ntoh(reply.hdr());
    // A failing status returns before buf and size are touched; the caller's values stay.
    if (int status = reply.hdr()->status; status != 0) {
        ACL_TRL(1, call.label(), "apisv(%d %#lx %d) failed(%#x).",
                static_cast<MOXAC_SOCKETS*>(handle)->index, reinterpret_cast<unsigned long>(req),
                reqsize, static_cast<unsigned>(status));
        return status;
    }
    int need = reply.payload_size();
    // Take a null buffer, 100 in size and a payload of 40 bytes. The probe shape returns 0, the
    // plain one below AC_ERROR_BUFFER, and both set size to 40.
    if (shape.probe) {
        if (*size < need) {
            // Traced before size is overwritten, as the line shows the room the caller gave.
            trace_small(call, shape, *size, need);
            *size = need;
            return AC_ERROR_BUFFER;
        }
        *size = need;
        if (buf != nullptr && need > 0)
            std::memcpy(buf, reply.payload(), static_cast<size_t>(need));
        return 0;
    }
    // A null buffer counts as too small here, whatever size says, so the caller learns the size
    // needed from the error return.
    if (buf != nullptr && *size >= need) {
        if (need > 0) std::memcpy(buf, reply.payload(), static_cast<size_t>(need));
        *size = need;
        return 0;
    }
    trace_small(call, shape, *size, need);
    *size = need;
    return AC_ERROR_BUFFER;
}
