// printf into a std::string, for texts built from values (paths, table cells).
#pragma once

#include <cstdarg>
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

}  // namespace cs
