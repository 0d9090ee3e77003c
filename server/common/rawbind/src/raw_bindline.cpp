// The raw binding tool's query line, read with views only: it is outside input.
#include "raw_bindline.h"

#include <charconv>

namespace {

bool whole_number(std::string_view text, int& out) {
    if (text.empty()) return false;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, out);
    return ec == std::errc() && ptr == end;
}

}  // namespace

RawBindLine raw_parse_bindline(std::string_view line, std::string_view rawdevice) {
    RawBindLine b;
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    const size_t colon = line.find(':');
    if (rawdevice.empty() || colon != rawdevice.size() ||
        line.find(rawdevice) == std::string_view::npos)
        return b;
    b.considered = true;
    const size_t maj = line.find("major ");
    const size_t min = line.find("minor ");
    if (maj == std::string_view::npos || min == std::string_view::npos) return b;
    std::string_view after_major = line.substr(maj + 6);
    const size_t comma = after_major.find(',');
    if (comma == std::string_view::npos) return b;
    if (!whole_number(after_major.substr(0, comma), b.major)) return b;
    if (!whole_number(line.substr(min + 6), b.minor)) return b;
    b.numbers = true;
    return b;
}
