// Decimal text of a signed 32-bit number into a bounded buffer.
#include <climits>
#include <cstring>

#include "cs_trace.h"

// Clears the buffer, counts the digits first and only then fills them in from the last to the
// first, so a number that does not fit leaves an empty string and not a cut one.
extern "C" int cs_itoasc(int src, int len, char* dest, LOGLIB_OBJ* loghdl) {
    CS_TRACE(loghdl, 16, "start - (src=%d len=%d dest=%p loghdl=%p)", src, len,
             static_cast<void*>(dest), static_cast<void*>(loghdl));
    auto fail = [&]() {
        CS_TRACE(loghdl, 1, "end - (dest=%s)", dest ? dest : "(null)");
        return CS_NG;
    };
    if (dest == nullptr || len <= 0) {
        CS_TRACE(loghdl, 1, "invalid parameter. (dest=%p len=%d)", static_cast<void*>(dest), len);
        return fail();
    }
    std::memset(dest, 0, static_cast<size_t>(len));
    // INT_MIN has no positive counterpart in an int, so the negation below would overflow.
    if (src == INT_MIN) {
        CS_TRACE(loghdl, 1, "convert failed.");
        return fail();
    }
    int wrpos = 0;
    if (src < 0) {
        wrpos = 1;
        src = -src;
    }
    int figure = 1;
    for (int rest = src / 10; rest > 0; rest /= 10) ++figure;
    // Sign, digits and terminator must all fit: -120 has wrpos 1 and figure 3, so len must be at
    // least 5.
    if (wrpos + figure + 1 > len) {
        CS_TRACE(loghdl, 1, "small buffer. (figure=%d wrpos=%d len=%d)", figure, wrpos, len);
        return fail();
    }
    if (wrpos == 1) dest[0] = '-';
    for (int at = wrpos + figure - 1; at >= wrpos; --at) {
        dest[at] = static_cast<char>('0' + src % 10);
        src /= 10;
    }
    CS_TRACE(loghdl, 16, "end - (dest=%s)", dest);
    return CS_OK;
}
