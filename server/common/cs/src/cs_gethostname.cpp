// Host name, optionally cut to its first label.
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cs_trace.h"

extern "C" int cs_gethostname(char* host, int len, int suffix, LOGLIB_OBJ* loghdl) {
    CS_TRACE(loghdl, 16, "start - (host=%p len=%d suffix=%d loghdl=%p)", static_cast<void*>(host),
             len, suffix, static_cast<void*>(loghdl));
    auto fail = [&]() {
        CS_TRACE(loghdl, 1, "end - (ret=%d host=%s)", CS_NG, host ? host : "(null)");
        return CS_NG;
    };
    if (host == nullptr) {
        CS_TRACE(loghdl, 1, "invalid parameter. (host=%p)", static_cast<void*>(host));
        return fail();
    }
    if (len <= 0) {
        CS_TRACE(loghdl, 1, "invalid parameter. (len=%d)", len);
        return fail();
    }
    if (suffix != 0 && suffix != 1) {
        CS_TRACE(loghdl, 1, "invalid parameter. (nsuffix=%d)", suffix);
        return fail();
    }
    std::memset(host, 0, static_cast<size_t>(len));
    // A name that does not fit fails (ENAMETOOLONG) and may have been copied without its
    // terminator: the buffer is left empty, never unterminated.
    int got = ::gethostname(host, static_cast<size_t>(len));
    int err = errno;
    if (got != 0 || host[len - 1] != '\0') {
        host[0] = '\0';
        host[len - 1] = '\0';
        CS_TRACE(loghdl, 1, "gethostname failed. (errno=%d)", got != 0 ? err : ENAMETOOLONG);
        return fail();
    }
    if (suffix == 1) {
        char* dot = std::strchr(host, '.');
        if (dot != nullptr && dot != host) *dot = '\0';
    }
    CS_TRACE(loghdl, 16, "end - (ret=%d host=%s)", CS_OK, host);
    return CS_OK;
}
