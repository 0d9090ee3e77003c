// Configured templates filled with a value: the one placeholder replaced, nothing else of
// the text read as a format.
#include <string>
#include <string_view>

#include "userw.h"

std::string userw_fill(std::string_view tmpl, std::string_view placeholder,
                       std::string_view value) {
    std::string out(tmpl);
    if (placeholder.empty()) return out;
    if (size_t at = out.find(placeholder); at != std::string::npos)
        out.replace(at, placeholder.size(), value);
    return out;
}
