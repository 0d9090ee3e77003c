// API requests to the control daemon as the API server library hands them over: the
// callback code's row (handler, smallest request), then the handler on a zero-filled
// copy of the request against the daemon's world. The first byte picks the code; the
// server stop (code 7) is left out, as it ends the process and may run a final action.
#include <cstdlib>
#include <span>
#include <vector>

#include "api.h"
#include "rc_world.h"

namespace {

constexpr int kCodes = 79;
constexpr int kServerStop = 7;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::rc_world_or_die();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::span<const uint8_t> in(data, size);
    int code = fuzz::take_byte(in) % kCodes;
    if (code == kServerStop) return 0;
    // A private copy of exactly the input's size, so a read past it is seen.
    std::vector<uint8_t> bytes(in.begin(), in.end());
    void* out = nullptr;
    int outsize = 0;
    rc_api_callback(code, bytes.empty() ? nullptr : bytes.data(), static_cast<int>(bytes.size()),
                    &out, &outsize);
    std::free(out);
    return 0;
}
