// Checks and helpers the commands share: number arguments, the configured-server check,
// the short host name and creation of a directory path.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "cmdcommon.h"
#include "moxxml.h"

namespace {

// Number with a C-style base prefix (0x hex, 0 octal) and at most `max_len` characters,
// within 0..max. An empty text is 0.
int parse_number(const char* parg, size_t max_len, uint64_t max, uint64_t* out) {
    const std::string_view s(parg != nullptr ? parg : "");
    // Length counts before content, with sign and prefix included: under a limit of 5, "0xffff" is
    // refused as out of range although 65535 would fit.
    if (s.size() > max_len) return CMD_ERR_OPTMAX;
    if (s.empty()) {
        *out = 0;
        return 0;
    }
    size_t i = 0;
    bool negative = false;
    if (s[0] == '-' || s[0] == '+') {
        negative = s[0] == '-';
        i = 1;
    }
    // from_chars accepts neither a plus sign nor a 0x prefix, so both are stepped over by hand and
    // the base is chosen here.
    int base = 10;
    if (s.size() - i >= 2 && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
        base = 16;
        i += 2;
    } else if (s.size() - i >= 1 && s[i] == '0') {
        // The zero itself is not skipped, so "0" alone still has a digit to parse. "010" gives 8.
        base = 8;
    }
    uint64_t v = 0;
    auto [ptr, ec] = std::from_chars(s.data() + i, s.data() + s.size(), v, base);
    // The whole text must be used up. "08" stops at the 8, which is no octal digit, and "0x"
    // leaves nothing to parse, so both are numeric errors. In the range check "-0" passes as 0.
    if (ec == std::errc::invalid_argument || ptr != s.data() + s.size()) return CMD_ERR_OPTNUMERIC;
    // A minus sign or a value beyond the range (also beyond 64 bits) is out of range.
    if (ec == std::errc::result_out_of_range || (negative && v != 0) || v > max)
        return CMD_ERR_OPTMAX;
    *out = v;
    return 0;
}

// Works inside the caller's buffer, and slashes trimmed off the end stay off. The recursion
// creates parents first and ends at an existing level, at the root or at a name without a slash.
int mkdir_path(char* path) {
    size_t len = std::strlen(path);
    while (len > 1 && path[len - 1] == '/') path[--len] = '\0';
    struct stat st {};
    if (stat(path, &st) == 0) {
        CMD_TRACE(4, "path:%s already exist.", path);
        return 0;
    }
    if (char* slash = std::strrchr(path, '/'); slash != nullptr && slash != path) {
        *slash = '\0';
        int rc = mkdir_path(path);
        *slash = '/';
        if (rc != 0) return rc;
    }
    // 0755 and the inherited umask: files a root command creates later must not become
    // writable by other users.
    if (mkdir(path, 0755) != 0 && errno != EEXIST) {
        // Saved first, because the trace call may change errno. EEXIST does not come here: another
        // process may have made the level since stat.
        const int err = errno;
        CMD_TRACE(1, "mkdir(%s, %d) failed. (ret=%d,errno=%d)", path, 0755, -1, err);
        return -1;
    }
    CMD_TRACE(8, "mkdir(%s) success.", path);
    return 0;
}

}  // namespace

// Five characters are enough for 65535. On an error *pnum keeps its old value.
int cknum_ushort(const char* parg, unsigned short* pnum) {
    uint64_t v = 0;
    int rc = parse_number(parg, 5, 65535, &v);
    if (rc == 0) *pnum = static_cast<unsigned short>(v);
    return rc & 0xff;
}

int cknum_int(const char* parg, int* pnum) {
    uint64_t v = 0;
    int rc = parse_number(parg, 10, INT32_MAX, &v);
    if (rc == 0) *pnum = static_cast<int>(v);
    return rc & 0xff;
}

// The limit is that of a signed int, so "4294967295" is out of range.
int cknum_uint(const char* parg, unsigned int* pnum) {
    uint64_t v = 0;
    int rc = parse_number(parg, 10, INT32_MAX, &v);
    if (rc == 0) *pnum = static_cast<unsigned int>(v);
    return rc & 0xff;
}

// Asks for the size first and fetches the names second. Library errors carry the base, which keeps
// them apart from CMD_ERR_SV_EXIST for an unknown server.
int cksv(const char* pdesthost) {
    int size = 0;
    int rc = xmllib_enum_value("/root/server", nullptr, &size);
    // The query without a buffer is expected to report a size that is too small, so the trace
    // shows that as success.
    tracexml(rc == MOX_XMLERR_NOTENOUGH_SIZE ? 0 : rc, __FILE__, __LINE__, __func__,
             "xmllib_enum_value(%s)", "/root/server");
    if (rc != 0 && rc != MOX_XMLERR_NOTENOUGH_SIZE) return rc | CMD_XMLERR_BASE;
    const int count = size / MOXXML_ENUM_ENTRY_LEN;
    if (count <= 0) return CMD_ERR_SV_EXIST;
    std::vector<char> names;
    try {
        names.assign(static_cast<size_t>(size), 0);
    } catch (const std::bad_alloc&) {
        CMD_TRACE(1, "malloc(%d) (*value) failed. (errno=%d)", size, ENOMEM);
        return CMD_ERR_INTERNAL;
    }
    // The buffer now has the size reported before, so a complaint about the size is a real error
    // this time.
    rc = xmllib_enum_value("/root/server", names.data(), &size);
    if (rc != 0) return rc | CMD_XMLERR_BASE;
    for (int i = 0; i < count; ++i) {
        const char* name = names.data() + static_cast<size_t>(i) * MOXXML_ENUM_ENTRY_LEN;
        // The terminator takes part in the comparison, so "node" does not match "node2".
        if (std::strncmp(name, pdesthost, MOXXML_ENUM_ENTRY_LEN) == 0) {
            CMD_TRACE(8, "sv=%s exist in config.", pdesthost);
            return 0;
        }
    }
    CMD_TRACE(4, "sv=%s not exist in config.", pdesthost);
    return CMD_ERR_SV_EXIST;
}

int cmd_gethostname(char* phostname) {
    if (gethostname(phostname, 256) != 0) return CMD_ERR_INTERNAL;
    // gethostname need not terminate a name it had to cut. phostname must therefore have room for
    // 256 bytes.
    phostname[255] = '\0';
    if (char* dot = std::strchr(phostname, '.'); dot != nullptr) *dot = '\0';
    return 0;
}

// path must be a writable array, not a literal, because trimming and the walk through the parents
// write into it.
int moxmkdir(char* path) {
    if (path == nullptr || path[0] == '\0' || std::strlen(path) > 1023) return -1;
    return mkdir_path(path);
}
