// Position of the first set bit of a mask, counted from either end (the shift of a field
// inside an instruction word).
#include <cstdint>

#include "cs_procstr.h"
#include "cs_trace.h"

extern "C" int cs_getbitpos(int direction, int shiftexp, LOGLIB_OBJ* plog) {
    CS_TRACE(plog, 32, "start - (direction=%d shiftexp=%#x)", direction, shiftexp);
    if (direction != 0 && direction != 1) {
        CS_TRACE(plog, 1, "invalid parameter. (direction=%d)", direction);
        return 0;
    }
    if (shiftexp <= 0) {
        CS_TRACE(plog, 1, "invalid parameter. (shiftexp=%d)", shiftexp);
        return 0;
    }
    const auto bits = static_cast<uint32_t>(shiftexp);
    int shift = 0;
    if (direction == 1) {
        for (int bit = 31; bit >= 1 && (bits & (1U << bit)) == 0; --bit) ++shift;
    } else {
        for (int bit = 0; bit <= 31 && (bits & (1U << bit)) == 0; ++bit) ++shift;
    }
    CS_TRACE(plog, 32, "end - (shift=%d)", shift);
    return shift;
}
