// Pass-through of the control daemons' talk channel: an opaque block sent as request
// 0x10000001, the reply block handed back. The blocks' byte order is the channel's own
// business; only the header is converted.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "acl_request.h"
#include "apiconv.h"

namespace {

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};

}  // namespace

MOX_API int apicl_rc_talk(void* handle, const void* indata, int insize, void* outdata,
                          int* outsize) {
    AclCall call("_rc_talk", 8);
    if (int rc = acl_check(handle); rc != 0) return rc;
    if (insize < 0 || (insize > 0 && indata == nullptr) || outsize == nullptr) {
        ACL_TR(1, "invalid parameter(indata, insize or outsize)");
        return AC_ERROR_PARAM;
    }
    const int reqsize = MOXAPI_HDR_SIZE + insize;
    std::unique_ptr<uint8_t, FreeDeleter> req(
        static_cast<uint8_t*>(std::calloc(1, static_cast<size_t>(reqsize))));
    if (!req) {
        ACL_TR(1, "malloc(%d) failed(%d).", reqsize, errno);
        return AC_ERROR_ALLOC;
    }
    if (insize > 0) std::memcpy(req.get() + MOXAPI_HDR_SIZE, indata, static_cast<size_t>(insize));
    AclReply reply;
    if (int rc = acl_exchange(call, handle, MOXAPI_RC_TALK, req.get(), reqsize, &reply); rc != 0)
        return rc;
    // A reply shorter than its header never reaches here: the exchange checks the framing.
    const int n = reply.payload_size();
    if (outdata != nullptr && *outsize > 0) {
        if (*outsize < n) {
            ACL_TR(2, "buf(%d/%d)", *outsize, n);
            *outsize = n;
            return AC_ERROR_BUFFER;
        }
        *outsize = n;
        apiconv::convert_header(reply.hdr(), apiconv::Dir::ntoh);
        if (reply.hdr()->status == 0 && n > 0)
            std::memcpy(outdata, reply.payload(), static_cast<size_t>(n));
        return reply.hdr()->status;
    }
    apiconv::convert_header(reply.hdr(), apiconv::Dir::ntoh);
    return reply.hdr()->status;
}

MOX_API int apiclw_rc_talk(const char* host, const void* indata, int insize, void* outdata,
                           int* outsize) {
    return acl_with_conn("w_rc_talk", host, [&](void* h) {
        return apicl_rc_talk(h, indata, insize, outdata, outsize);
    });
}
