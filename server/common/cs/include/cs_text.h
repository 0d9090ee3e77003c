// Small text helpers every program needs: the last component of a path (argv[0] of a
// started program), the path and name checks, fixed record fields, the one integer parser
// and the one shell quoting.
#pragma once

#include <arpa/inet.h>

#include <charconv>
#include <cstring>
#include <initializer_list>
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

// Whether a configured server may be handed to a program as its target: a host name
// (letters, digits, '.', '-'; not starting with '-') or an address inet_pton reads.
inline bool host_name_or_address(const std::string& host) {
    unsigned char addr[16];
    if (inet_pton(AF_INET, host.c_str(), addr) == 1 || inet_pton(AF_INET6, host.c_str(), addr) == 1)
        return true;
    if (host.empty() || host[0] == '-') return false;
    for (char c : host) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') || c == '.' || c == '-';
        if (!ok) return false;
    }
    return true;
}

// Whether a path taken below a directory climbs out of it: one of its "/"-separated
// components is "..".
constexpr bool has_parent_step(std::string_view path) {
    for (size_t start = 0; start <= path.size();) {
        size_t end = path.find('/', start);
        if (end == path.npos) end = path.size();
        if (path.substr(start, end - start) == "..") return true;
        start = end + 1;
    }
    return false;
}

// Copies text into a fixed field of a record, terminated and with the rest of the field
// zeroed, so no stale byte travels with it. False when the text does not fit whole (it is
// then cut to the field): a name that would be cut must be refused where it comes in, or
// two names sharing a prefix become one.
template <size_t N>
bool copy_field(char (&field)[N], std::string_view text) {
    static_assert(N > 0);
    const size_t len = text.size() < N ? text.size() : N - 1;
    std::memcpy(field, text.data(), len);
    std::memset(field + len, 0, N - len);
    return text.size() < N;
}

// The same for a field known by its address and width (a caller's buffer of `size` bytes).
inline bool copy_field(char* field, size_t size, std::string_view text) {
    if (size == 0) return text.empty();
    const size_t len = text.size() < size ? text.size() : size - 1;
    std::memcpy(field, text.data(), len);
    std::memset(field + len, 0, size - len);
    return text.size() < size;
}

// From another fixed field (or a literal): read no further than its own width, since a
// field received from outside need not be terminated.
template <size_t N, size_t M>
bool copy_field(char (&field)[N], const char (&text)[M]) {
    return copy_field(field, std::string_view(text, strnlen(text, M)));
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

// A piece of a text for fit_text: the fixed words are kept whole, a piece that may be
// shortened (a path, a loader's message) gives way when the text is too long.
struct TextPiece {
    std::string_view text;
    bool may_shorten = false;
};

// The pieces joined into at most `width` characters, for a fixed field such as a 128-byte
// description. When the whole text is longer, the shortenable pieces lose their heads to
// "...", the longest first, so that the fixed words stay and each piece keeps its end: a
// library's file name, the loader's reason, an errno after it. Only when even the fixed
// words do not fit is the text cut at the width.
inline std::string fit_text(std::initializer_list<TextPiece> pieces, size_t width) {
    constexpr std::string_view kMark = "...";
    constexpr size_t kLeast = kMark.size() + 1;
    size_t total = 0;
    size_t longest = 0;
    for (const TextPiece& p : pieces) {
        total += p.text.size();
        if (p.may_shorten && p.text.size() > longest) longest = p.text.size();
    }
    // The greatest length every shortenable piece may keep (its "..." included).
    size_t cap = longest;
    auto joined_size = [&](size_t keep) {
        size_t n = 0;
        for (const TextPiece& p : pieces)
            n += p.may_shorten && p.text.size() > keep ? keep : p.text.size();
        return n;
    };
    if (total > width)
        while (cap > kLeast && joined_size(cap) > width) --cap;
    std::string out;
    for (const TextPiece& p : pieces) {
        if (p.may_shorten && p.text.size() > cap) {
            const size_t keep = cap > kMark.size() ? cap - kMark.size() : 0;
            std::string_view tail = p.text.substr(p.text.size() - keep);
            // A tail that starts inside a UTF-8 character starts at the next one.
            while (!tail.empty() && (static_cast<unsigned char>(tail.front()) & 0xC0) == 0x80)
                tail.remove_prefix(1);
            out += kMark;
            out += tail;
        } else {
            out += p.text;
        }
    }
    if (out.size() > width) out.resize(width);
    return out;
}

}  // namespace cs
