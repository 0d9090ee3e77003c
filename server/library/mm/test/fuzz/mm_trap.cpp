// One received trap datagram through libmoxmm's decoder (the BER walk and the BMC trap
// kinds), at the support level the first byte chooses: nothing is read outside the
// datagram, and the kind is one the trap loop knows.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "mm.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 512) return 0;
    gmmpol.machinemodel = (data[0] & 1) != 0 ? 3 : 1;
    // A buffer of the datagram's own size, so that a read past it is caught.
    const size_t n = size - 1;
    std::unique_ptr<uint8_t[]> pdu(new uint8_t[n > 0 ? n : 1]);
    if (n > 0) std::memcpy(pdu.get(), data + 1, n);
    const int kind = mm_bmc_chktrap(pdu.get(), static_cast<int>(n));
    const bool known = gmmpol.machinemodel == 3 ? (kind == 12 || (kind >= 16 && kind <= 20))
                                                : (kind == 0 || kind == 12);
    if (!known) std::abort();
    return 0;
}
