// Lines of the raw binding tool's query: the input up to its first NUL is the raw device
// name, the rest the line. A considered line names the device before its first ':', and
// numbers are only reported when both were read.
#include <string_view>

#include "fuzz_support.h"
#include "raw_bindline.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    const size_t nul = in.find('\0');
    const std::string_view raw =
        nul == std::string_view::npos ? "/dev/raw/raw1" : in.substr(0, nul);
    const std::string_view line = nul == std::string_view::npos ? in : in.substr(nul + 1);
    const RawBindLine b = raw_parse_bindline(line, raw);
    if (b.considered && (line.find(':') != raw.size() || raw.empty())) __builtin_trap();
    if (b.numbers && !b.considered) __builtin_trap();
    if (!b.numbers && (b.major != 0 || b.minor != 0) && !b.considered) __builtin_trap();
    return 0;
}
