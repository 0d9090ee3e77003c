// A compressed stream from the peer through the mirror driver's LZSS decoder: the first
// two bytes are the output capacity (as a receiver sizes it from the announced length),
// the rest is the stream. The buffer is exactly that large, so a byte written past it is
// a finding; the bytes produced must not depend on the capacity they were allowed, and a
// peer's stream never writes to the kernel log (it could flood it).
#include <cstdlib>
#include <cstring>
#include <memory>

#include "fuzz_support.h"
#include "mirkern_compress.h"
#include "mirkern_user.h"
#include "pg_driver.h"

namespace {

uint32_t decode(std::span<const uint8_t> in, uint32_t cap, std::unique_ptr<uint8_t[]>& out,
                int* result) {
    out = std::make_unique<uint8_t[]>(cap ? cap : 1);
    uint32_t produced = ~0u;
    *result = mirkern_uncompress(cap ? out.get() : nullptr, cap, in.data(),
                                 static_cast<uint32_t>(in.size()), &produced);
    if (*result != 0 && *result != PG_DRV_INVALID) std::abort();
    if (produced > cap || !mkuser::log_lines().empty()) std::abort();
    return produced;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::span<const uint8_t> in(data, size);
    const uint32_t cap = fuzz::take_byte(in) | uint32_t{fuzz::take_byte(in)} << 8;
    std::unique_ptr<uint8_t[]> out, again;
    int result = 0, again_result = 0;
    const uint32_t produced = decode(in, cap, out, &result);
    if (result != 0) return 0;
    // the whole stream fitted: exactly its length is enough, one byte less is not
    if (decode(in, produced, again, &again_result) != produced || again_result != 0 ||
        std::memcmp(out.get(), again.get(), produced) != 0)
        std::abort();
    if (produced > 0) {
        decode(in, produced - 1, again, &again_result);
        if (again_result != PG_DRV_INVALID) std::abort();
    }
    return 0;
}
