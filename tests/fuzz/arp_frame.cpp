// ARP frames as the floating-address agent's probe reads them off the link after adding
// its address: any bytes another host may send. A frame that shows a holder names one
// link address of the frame's own length in the text.
#include <cstring>

#include "fuzz_support.h"
#include "nicCommon.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const uint8_t addr[4] = {198, 18, 1, 100};
    static const uint8_t own[6] = {0x02, 0x00, 0xc6, 0x12, 0x01, 0x01};
    const std::span<const uint8_t> frame(data, size);
    char holder[64] = "";
    if (arp_shows_holder(frame, addr, own, holder)) {
        const size_t hlen = frame[4];
        if (std::strlen(holder) != hlen * 3 - 1) __builtin_trap();
    }
    return 0;
}
