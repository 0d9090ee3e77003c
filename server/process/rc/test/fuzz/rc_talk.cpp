// Talk records between control daemons, both ends: a request as the serving daemon's
// callback takes it (subcode, size against the table, text fields, byte order, the
// subcode's action on this server's segments and configuration), and a reply as the
// asking daemon reads it (the count of a growing reply against the bytes received, then
// the byte order of the fields the count names).
//   first byte: bit 0 set = a reply; bit 1 set = the request asks for no reply.
//   reply: the second byte picks the subcode, the rest is the reply.
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "api.h"
#include "rc_world.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::rc_world_or_die();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::span<const uint8_t> in(data, size);
    uint8_t mode = fuzz::take_byte(in);
    // A private copy of exactly the input's size, so a read past it is seen.
    std::vector<uint8_t> bytes(in.begin(), in.end());
    void* buf = bytes.empty() ? nullptr : bytes.data();
    if ((mode & 1) != 0) {
        int code = fuzz::take_byte(in) % RC_TALK_NUM;
        bytes.assign(in.begin(), in.end());
        buf = bytes.empty() ? nullptr : bytes.data();
        int n = static_cast<int>(bytes.size());
        if (rc_api_check_rctalk_odata(code, buf, n, 0) == 0)
            rc_api_convert_rctalk_odata(code, buf, n, 0);
        return 0;
    }
    void* out = nullptr;
    int outsize = 0;
    rc_api_rctalk_callback(buf, static_cast<int>(bytes.size()), (mode & 2) != 0 ? nullptr : &out,
                           &outsize);
    std::free(out);
    return 0;
}
