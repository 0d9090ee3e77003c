// The route announcer's settings lists (protocols, ports) and the message built from a
// configured address and next hop: any text, one message of 24 bytes in its buffer.
#include <cstring>
#include <string_view>

#include "vipw_rip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    for (const std::string& item : vipw_split_list(in))
        if (item.empty() || item.find(',') != std::string::npos) __builtin_trap();
    const size_t cut = in.find('\0');
    const std::string_view vip = in.substr(0, cut);
    const std::string_view hop = cut == std::string_view::npos ? "" : in.substr(cut + 1);
    for (int p = 0; p < 5; ++p) {
        uint8_t buf[kRipBufSize];
        if (vipw_build_msg(buf, p, 2, vip, hop, size % 17) != 24) __builtin_trap();
        for (size_t i = kRipMsgLen; i < sizeof buf; ++i)
            if (buf[i] != 0) __builtin_trap();
    }
    return 0;
}
