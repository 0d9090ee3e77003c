// What every request function shares: entry and exit traces, the handle check, texts copied
// into fixed fields, the exchange, and the status-only and copy-out result shapes.
#pragma once

#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "acl_internal.h"

// One call of a request function: traces "=>" on entry and "<=" on every exit, and makes
// the interconnect status pass if one is due.
class AclCall {
  public:
    AclCall(const char* label, int level = 4) : label_(label), level_(level) {
        ACL_TRL(level_, label_, "=>");
        acl_icstat_due();
    }
    ~AclCall() { ACL_TRL(level_, label_, "<="); }
    AclCall(const AclCall&) = delete;
    AclCall& operator=(const AclCall&) = delete;
    const char* label() const { return label_; }

  private:
    const char* label_;
    int level_;
};

// The reply block of one exchange, freed on every path.
class AclReply {
  public:
    AclReply() = default;
    ~AclReply() { std::free(msg_); }
    AclReply(const AclReply&) = delete;
    AclReply& operator=(const AclReply&) = delete;
    void** msgp() { return &msg_; }
    int* sizep() { return &size_; }
    MOXAPI_HDR* hdr() const { return static_cast<MOXAPI_HDR*>(msg_); }
    const uint8_t* payload() const { return static_cast<const uint8_t*>(msg_) + MOXAPI_HDR_SIZE; }
    int payload_size() const { return size_ - MOXAPI_HDR_SIZE; }

  private:
    void* msg_ = nullptr;
    int size_ = 0;
};

// How a copy-out reply is converted and checked.
struct AclShape {
    bool param = false;  // parameter value: param_ntoh with param_type
    uint32_t param_type = 0;
    bool probe = false;        // size probe: a null buffer with room enough answers 0
    bool small_trace = false;  // "buffer small(%d/%d)" in place of "buf(%d/%d)"
};

// Handle check of every request function.
inline int acl_check(const void* handle) {
    return check_param(acl_usecount(), handle);
}

// Copies an optional text with its NUL into a fixed field; a text that does not fit is refused.
bool acl_copy_text(char* field, size_t cap, const char* text);
// The same, the refusal traced under the call's label.
bool acl_text(const AclCall& call, char* field, size_t cap, const char* text);
#define ACL_TEXT(call, field, text) acl_text(call, field, sizeof(field), text)

inline uint32_t acl_u32(uint32_t v) {
    return htonl(v);
}
inline int32_t acl_i32(int32_t v) {
    return static_cast<int32_t>(htonl(static_cast<uint32_t>(v)));
}

// Builds the header and exchanges the request; the reply stays in network order.
int acl_exchange(const AclCall& call, void* handle, int32_t code, void* req, int reqsize,
                 AclReply* reply);

// Status-only shape: the reply's status.
int acl_status(const AclCall& call, void* handle, int32_t code, void* req, int reqsize);
template <class R>
int acl_status(const AclCall& call, void* handle, int32_t code, R& req) {
    return acl_status(call, handle, code, &req, static_cast<int>(sizeof(R)));
}

// Copy-out shape into the caller's buffer and in/out size.
int acl_copyout(const AclCall& call, void* handle, int32_t code, void* req, int reqsize, void* buf,
                int* size, const AclShape& shape = {});
template <class R>
int acl_copyout(const AclCall& call, void* handle, int32_t code, R& req, void* buf, int* size,
                const AclShape& shape = {}) {
    return acl_copyout(call, handle, code, &req, static_cast<int>(sizeof(R)), buf, size, shape);
}

// Converts an exchanged reply and applies the copy-out shape to it.
int acl_deliver(const AclCall& call, void* handle, const void* req, int reqsize, AclReply& reply,
                void* buf, int* size, const AclShape& shape = {});

// The apiclw_ form: connect to host, run the apicl_ form on the handle, close.
template <class F>
int acl_with_conn(const char* label, const char* host, F&& fn) {
    AclCall call(label, 8);
    void* handle = nullptr;
    int rc = apicl_connect(host, &handle);
    if (rc != 0) return rc;
    rc = std::forward<F>(fn)(handle);
    apicl_close(handle);
    return rc;
}

#define ACL_W(fn, params, args)                                                         \
    MOX_API int apiclw_##fn params {                                                    \
        return acl_with_conn("w_" #fn, host, [&](void* h) { return apicl_##fn args; }); \
    }
