// What the cloud helper leaves for the cloud agents and monitors: its standard output as
// lines (a "cause: " line taken into a cause buffer of a size from the input, a later one
// replacing an earlier), or (first byte odd) the mode-3 work file whose first line is the
// ENI's primary private address, turned into an interface record. The cause stays within
// its buffer and ends there; the address is at most 45 characters without a line end.
#include <cstring>
#include <string>
#include <string_view>

#include "awscmn.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::span<const uint8_t> in(data, size);
    const uint8_t pick = fuzz::take_byte(in);
    const std::string_view text(reinterpret_cast<const char*>(in.data()), in.size());
    if (pick % 2 == 0) {
        const int causesize = 1 + pick % 64;
        char cause[64];
        std::memset(cause, 'C', sizeof cause);
        std::string last;
        bool any = false;
        std::size_t at = 0;
        while (at <= text.size()) {
            std::size_t nl = text.find('\n', at);
            if (nl == std::string_view::npos) nl = text.size();
            const std::string_view line = text.substr(at, nl - at);
            const bool taken = awscmn::take_cause_line(line, cause, causesize);
            if (taken != (line.substr(0, 7) == "cause: ")) __builtin_trap();
            if (taken) {
                any = true;
                last = std::string(line.substr(7)).substr(0, causesize - 1);
            }
            at = nl + 1;
        }
        if (any) {
            const std::size_t len = strnlen(cause, sizeof cause);
            if (len >= static_cast<std::size_t>(causesize)) __builtin_trap();
            if (std::string(cause, len) != last.substr(0, last.find('\0'))) __builtin_trap();
            if (std::memchr(cause, '\n', len) != nullptr) __builtin_trap();
        }
    } else {
        const std::string addr = awscmn::workfile_address(text);
        if (addr.size() > 45 || addr.find('\n') != std::string::npos ||
            addr.find('\0') != std::string::npos)
            __builtin_trap();
        INTERFACE rec{};
        const int r = set_ip(addr.c_str(), AWS_HOST_MASK, &rec);
        if (r != 0 && r != AWS_IF_INTERNAL) __builtin_trap();
        if (rec.ip[sizeof rec.ip - 1] != '\0') __builtin_trap();
    }
    return 0;
}
