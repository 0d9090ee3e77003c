// Small text helpers every program needs: the last component of a path (argv[0] of a
// started program), the one integer parser and the one shell quoting.
#pragma once

#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

namespace cs {

// "/a/b/prog" -> "prog"; a name without "/" stays as it is.
constexpr std::string_view program_name(std::string_view path) {
    const size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Whether a name (a server's, a peer's) can become one file name inside a directory:
// not empty, not "." or "..", no "/".
constexpr bool plain_file_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == name.npos;
}

// The whole text as an integer of type T (leading "+" accepted, no blanks); nothing when
// the text is empty, has other characters or the value does not fit.
template <class T = int>
std::optional<T> parse_int(std::string_view text, int base = 10) {
    static_assert(std::is_integral_v<T>);
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-') return std::nullopt;
    }
    T value{};
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value, base);
    if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
    return value;
}

// One word for "/bin/sh -c": the text single-quoted (' as '\''), so a shell takes it
// as data whatever it holds.
inline std::string shell_word(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

}  // namespace cs
