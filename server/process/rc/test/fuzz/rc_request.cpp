// API requests to the control daemon as the API server library hands them over: the
// callback code's row (handler, smallest request), then the handler on a zero-filled
// copy of the request against the daemon's world. The first byte picks the code; the
// server stop (code 7) and the server action (code 52) are left out: they end the process
// or run a final action (halt, reboot, a kernel crash through the system-request trigger)
// on the machine itself, which the sandbox does not stand in for.
#include <cstdlib>
#include <span>
#include <vector>

#include "api.h"
#include "rc_world.h"

namespace {

constexpr int kCodes = 79;
constexpr int kServerStop = 7;
constexpr int kServerAction = 52;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::rc_world_or_die();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::span<const uint8_t> in(data, size);
    int code = fuzz::take_byte(in) % kCodes;
    if (code == kServerStop || code == kServerAction) return 0;
    // A private copy of exactly the input's size, so a read past it is seen.
    std::vector<uint8_t> bytes(in.begin(), in.end());
    void* out = nullptr;
    int outsize = 0;
    rc_api_callback(code, bytes.empty() ? nullptr : bytes.data(), static_cast<int>(bytes.size()),
                    &out, &outsize);
    std::free(out);
    return 0;
}
