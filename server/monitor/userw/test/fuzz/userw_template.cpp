// moxuserw's configured templates (dummy-file directory, module paths, the IPMI tool's
// time-out argument) filled with a value: the input split at NUL bytes into template,
// placeholder and value. The result is the template with at most its first placeholder
// replaced, so it never grows by more than the value and equals the template when the
// placeholder is absent.
#include <cstdlib>
#include <string>
#include <string_view>

#include "userw.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    std::string_view part[3];
    for (int i = 0; i < 3; ++i) {
        const size_t nul = in.find('\0');
        part[i] = in.substr(0, nul);
        in = nul == std::string_view::npos ? std::string_view() : in.substr(nul + 1);
    }
    const std::string out = userw_fill(part[0], part[1], part[2]);
    if (out.size() > part[0].size() + part[2].size()) std::abort();
    if ((part[1].empty() || part[0].find(part[1]) == std::string_view::npos) && out != part[0])
        std::abort();
    return 0;
}
