// Temporary: every helper does nothing until the trace module lands.
#include <cstring>

#include "moxtrace.h"

// Discards trace lines and events without reading their arguments; only the request name
// conversion produces a result.
void traceopen(const char*, int, int, const char*) {}
void traceclose(void) {}
void trace(int, const char*, int, const char*, const char*, ...) {}
void trace2(int, const char*, int, const char*, const char*, ...) {}
void trace4(int, const char*, int, const char*, const char*, ...) {}
void traceex(int, const char*, int, const char*, int, const char*) {}
void tracesys(int, int, const char*, int, const char*, const char*, const char*) {}
void tracesys2(int, int, const char*, int, const char*, const char*, const char*, const char*) {}
void tracesys3(int, int, const char*, int, const char*, const char*, int) {}
void tracesys4(int, int, const char*, int, const char*, const char*, const char*, int) {}
void tracesys5(int, int, const char*, int, const char*, const char*, const char*, const char*) {}
void tracesys6(int, int, const char*, int, const char*, const char*, const char*, const char*,
               const char*) {}
// The buffer must hold TRACE_REQNAME_LEN bytes, as all of them are cleared first. A null type thus
// yields an empty string, and "cl" comes back as "cl", with no display name looked up.
void tracechg(const char* reqtype, char* buf) {
    std::memset(buf, 0, TRACE_REQNAME_LEN);
    // Copying one byte less than the length keeps the last zero as terminator when the type is too
    // long.
    if (reqtype) std::strncpy(buf, reqtype, TRACE_REQNAME_LEN - 1);
}
