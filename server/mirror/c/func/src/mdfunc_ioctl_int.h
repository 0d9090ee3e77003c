// The one way the wrappers make a control call: open the node, call, judge the record's
// `error` word, close; each step's log line formed from the call's name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "mdfunc_int.h"
#include "mdfunc_ioctl.h"
#include "mdfunc_shm.h"

// The driver's records under names of their own: the library's public headers declare
// records of the same names (the time record, the driver settings) for its callers.
namespace drv {
#include "pg_driver.h"
}  // namespace drv

namespace mdfunc {

inline constexpr const char* kSrcIoctlCtl = "c/func/pg_func_ioctl";

struct DriverCall {
    unsigned cmd;
    const char* name;  // "MIRKERN_GET_BLOCK_SIZE", leading each line
    int refused;       // the code of a driver answer other than PG_DRV_OK; 0: the answer itself
    int failed = MDFUNC_ERR_DEV_CALL;  // the code of a failed system call
    bool judged = true;                // false: every answer counts as success (the queue wait)
};

// Runs `call` on `path` with `record` (`size` bytes, its first word the driver's answer),
// writing the entry, result and exit lines; what `details` gives (the record's values,
// read after the call) is appended to the result lines. MDFUNC_OK or the failure's code.
// With `fd` (a node the caller keeps open) the call is made on it and `path` only names it
// in the lines.
int driver_call(const char* func, const char* path, const DriverCall& call, void* record,
                size_t size, const std::function<std::string()>& details = {}, int fd = -1);

// The mirror segments hold an IPv4 address in bytes 0-3 of its 16; the driver reads it from
// bytes 12-15. Moves each address of `count` entries there for IPv4 (an address already
// there, or the empty one, is left as it is).
inline void to_driver_addresses(PG_NETCARD_DETAIL* details, int count, int ip_version) {
    if (ip_version == 6) return;
    for (int i = 0; i < count; ++i) {
        for (uint8_t* ip : {details[i].own_ip, details[i].other_ip}) {
            bool rest_zero = true;
            for (int b = 4; b < 16; ++b) rest_zero = rest_zero && ip[b] == 0;
            if (!rest_zero) continue;
            std::memmove(ip + 12, ip, 4);
            std::memset(ip, 0, 12);
        }
    }
}

// The wrappers' return: the code written, TRUE for MDFUNC_OK.
inline BOOL finish(int code, int* lpErrCode) {
    set_code(lpErrCode, code);
    return code == MDFUNC_OK ? TRUE : FALSE;
}

// A record value for the result lines, " name<value>", read when the line is written.
inline std::function<std::string()> shows(const char* name, const int32_t& value) {
    return [name, &value] {
        char text[96];
        std::snprintf(text, sizeof text, " %s<%d>", name, value);
        return std::string(text);
    };
}

}  // namespace mdfunc
