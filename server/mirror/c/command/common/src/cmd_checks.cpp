// Operand checks of the mirror commands: names by extended regular expressions, numbers by
// their full text.
#include <regex.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "mdcmdcommon.h"

namespace {

constexpr size_t kAliasMax = 32;  // a resource alias is shorter
constexpr size_t kDevPathMax = 1024;
constexpr size_t kServerMax = 256;
constexpr size_t kNumberMax = 5;  // cknum_int: at most 4 characters

}  // namespace

int checkRegular(const char* pattern, const char* string, int flag) {
    if (pattern == nullptr || string == nullptr) return 0;
    regex_t re;
    if (regcomp(&re, pattern, REG_EXTENDED | REG_NOSUB) != 0) return 0;
    const int rc = regexec(&re, string, 0, nullptr, 0);
    regfree(&re);
    if (flag == 0) return rc == 0 ? 1 : 0;
    if (flag == 1) return rc == REG_NOMATCH ? 1 : 0;
    return 0;
}

int CheckResourceName(const char* alias) {
    if (alias == nullptr || std::strlen(alias) >= kAliasMax) return 0;
    return checkRegular("^[a-zA-Z0-9_]$|^[a-zA-Z0-9_]([a-zA-Z0-9_ -]*)[a-zA-Z0-9_]$", alias, 0);
}

int CheckDEVName(const char* path) {
    if (path == nullptr || std::strlen(path) >= kDevPathMax) return 0;
    return checkRegular("^/[Dd][Ee][Vv]/[A-Za-z0-9]+", path, 0);
}

int CheckServerName(const char* name) {
    if (name == nullptr || std::strlen(name) >= kServerMax) return 0;
    if (checkRegular("^([0-9]+)$", name, 1) != 1) return 0;
    return checkRegular("(^[a-zA-Z0-9]$)|(^[a-zA-Z0-9]([a-zA-Z0-9-]*)[a-zA-Z0-9]$)", name, 0);
}

int CheckReqCount(const char* text) {
    if (text == nullptr) return 0;
    return checkRegular("^([0-9]+)$", text, 0);
}

namespace mdcmd {

int cknum_int(const char* text, int* value) {
    if (text == nullptr || value == nullptr || std::strlen(text) >= kNumberMax) return 0;
    errno = 0;
    char* end = nullptr;
    const unsigned long n = std::strtoul(text, &end, 0);
    if (end == text || *end != '\0' || errno != 0) return 0;
    // strtoul reads "-1" as the largest value; a count is never negative.
    if (n > static_cast<unsigned long>(INT_MAX)) return 0;
    *value = static_cast<int>(n);
    return n > 0 ? 1 : 0;
}

}  // namespace mdcmd
