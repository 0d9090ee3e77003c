// printf into a std::string, for texts built from values (paths, table cells).
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <string>

namespace cs {

// At most 2047 characters; longer output is cut.
__attribute__((format(printf, 1, 2))) inline std::string format(const char* fmt, ...) {
    char buf[2048];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, args);
    va_end(args);
    return buf;
}

// printf into a fixed field of a record. False when the output does not fit whole: the
// field is then left empty, since a path or name cut to its field names something else.
template <size_t N>
[[nodiscard]] __attribute__((format(printf, 2, 3))) bool format_field(char (&field)[N],
                                                                      const char* fmt, ...) {
    static_assert(N > 0);
    va_list args;
    va_start(args, fmt);
    const int len = std::vsnprintf(field, N, fmt, args);
    va_end(args);
    if (len >= 0 && static_cast<size_t>(len) < N) return true;
    field[0] = '\0';
    return false;
}

}  // namespace cs
