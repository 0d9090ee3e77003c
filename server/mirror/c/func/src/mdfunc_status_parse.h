// The search of the driver's status file for one NMP's block (outside input: the file is
// the driver's, and a test build serves any text).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "mdfunc_status.h"

namespace mdfunc {

inline constexpr int kMaxNetMdcs = 3;

struct StatusMdc {
    int32_t status = 0;  // 2: in error
    int32_t ipversion = 0;
    uint32_t own[4] = {};
    uint32_t peer[4] = {};
};

struct StatusBlock {
    PROC_NMP_STATUS status{};
    int mdc_count = 0;
    StatusMdc mdcs[kMaxNetMdcs];  // kept only when asked for (`net`)
};

// The first block of `path`: MDFUNC_OK with its values, or MDFUNC_ERR_PROC_CONTENT when the
// text does not have the file's form up to that block or has no such block. With `net` the
// matching block may have at most three MDCs, whose lines are kept. `where` names the file
// in messages.
int find_status_block(std::string_view text, const std::string& where, const std::string& path,
                      bool net, StatusBlock& found);

}  // namespace mdfunc
