// Hex dumps for trace lines, from a ring of 100 texts so tracing never allocates. A text
// stays valid until 99 further dumps were taken.
#include <cstdio>
#include <cstring>

#include "bmc_log.h"

namespace {
constexpr int kSlots = 100;
constexpr int kSlotSize = 1024;
char ring[kSlots][kSlotSize];
int next_slot = 0;
}  // namespace

MOX_API char* bmc_buff2str(const uint8_t* buff, int len) {
    BMC_ENTER();
    if (buff == nullptr || len < 1 || len > 511) {
        BMC_EXIT();
        return nullptr;
    }
    char* slot = ring[next_slot];
    next_slot = (next_slot + 1) % kSlots;
    std::memset(slot, 0, kSlotSize);
    static constexpr char kDigits[] = "0123456789abcdef";
    for (int i = 0; i < len; ++i) {
        slot[2 * i] = kDigits[buff[i] >> 4];
        slot[2 * i + 1] = kDigits[buff[i] & 0xf];
    }
    BMC_EXIT();
    return slot;
}
