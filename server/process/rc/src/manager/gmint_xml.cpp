// Configuration access of the group manager: a table-driven reader with defaults, element
// names as a string block, the MOX_NAME record of enumeration answers and two sort orders.
#include <errno.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "cs_conf.h"
#include "cs_text.h"
#include "gmint.h"
#include "moxxml.h"
#include "rc.h"
#include "rc_util.h"

namespace {
constexpr int kNameEntry = 256;
}

int rc_enum_names(const char* path, std::vector<std::string>* names) {
    names->clear();
    int size = 0;
    int ret = xmllib_enum_value(path, nullptr, &size);
    if (ret == 4) return 4;
    if (ret == 0 && size == 0) return 0;
    if (ret != 3) {
        RCTR(1, "xmllib_enum_value(%s) failed(%#x).", path, static_cast<unsigned>(ret));
        return ret;
    }
    std::vector<char> buf;
    try {
        ret = cs::read_enumeration(path, &buf, &size);
    } catch (const std::bad_alloc&) {
        RCTR(1, "malloc(%d) failed(%d).", size, ENOMEM);
        return RC_ERROR_ALLOC;
    }
    if (ret != 0) {
        RCTR(1, "xmllib_enum_value(%s) failed(%#x).", path, static_cast<unsigned>(ret));
        return ret;
    }
    for (int off = 0; off + kNameEntry <= size; off += kNameEntry)
        names->emplace_back(buf.data() + off, strnlen(buf.data() + off, kNameEntry));
    return 0;
}

int rc_get_int(const char* path, int* value) {
    int v = 0;
    int size = sizeof v;
    int ret = xmllib_get_value(path, 1, &v, &size);
    if (ret == 0) *value = v;
    return ret;
}

int rc_get_str(const char* path, char* buf, int size) {
    int sz = size;
    int ret = xmllib_get_value(path, 0, buf, &sz);
    if (ret == 0) buf[size - 1] = '\0';
    return ret;
}

int rc_xmllib_getvalues(RC_XMLGETVALS* vals) {
    for (RC_XMLGETVALS* v = vals; v->path[0] != '\0'; ++v) {
        int ret = xmllib_get_value(v->path, v->type, v->buff, &v->size);
        if (ret == 0) continue;
        if (ret == 3) {
            if (v->buff == nullptr) continue;
            return RC_ERROR_XML;
        }
        if (ret != 4) {
            RCTR(1, "xmllib_get_value(%s) failed(%#x).", v->path, static_cast<unsigned>(ret));
            return RC_ERROR_XML;
        }
        if (v->defv == nullptr) {
            RCTR(1, "xmllib_get_value(%s) failed(%#x).", v->path, static_cast<unsigned>(ret));
            return RC_ERROR_XML;
        }
        if (v->type == 0) {
            if (v->buff != nullptr && v->size > 0) {
                cs::copy_field(static_cast<char*>(v->buff), static_cast<size_t>(v->size), v->defv);
            }
        } else if (v->type == 1) {
            char* end = nullptr;
            errno = 0;
            long n = std::strtol(v->defv, &end, 10);
            if (end == v->defv || *end != '\0' ||
                (errno == ERANGE && (n == LONG_MAX || n == LONG_MIN)) || n > INT_MAX ||
                n < INT_MIN) {
                RCTR(1, "xmllib_get_value(%s) failed (strtol (src=%s err=%d)).", v->path, v->defv,
                     errno);
                return RC_ERROR_XML;
            }
            if (v->buff != nullptr) {
                int i = static_cast<int>(n);
                std::memcpy(v->buff, &i, sizeof i);
            }
        } else {
            RCTR(1, "xmllib_get_value(%s) failed (invalid buffer type(%d)).", v->path, v->type);
            return RC_ERROR_XML;
        }
    }
    return 0;
}

int rc_xmllib_enumvalue(const char* path, char* block, int* size) {
    std::vector<std::string> names;
    int ret = rc_enum_names(path, &names);
    if (ret == RC_ERROR_ALLOC) return 10;
    if (ret != 0) return ret;
    int need = 1;
    for (const std::string& n : names) need += static_cast<int>(n.size()) + 1;
    if (names.empty()) need = 2;
    if (block == nullptr) {
        *size = need;
        return 0;
    }
    if (*size < need) {
        RCTR(1, "buffer is too small. (%d<%d)", *size, need);
        *size = need;
        return 10;
    }
    block[0] = block[1] = '\0';
    for (const std::string& n : names) blkstrcat(block, n.c_str());
    return 0;
}

int rc_xmllib_getmoxname(const char* path, const char* name, MOX_NAME* out) {
    struct Limit {
        const char* prefix;
        bool exact;
        size_t max;
        const char* kind;  // "<kind> name is too long."
    };
    static const Limit limits[] = {
        {"/root/server", true, 255, "server"},
        {"/root/group", true, 31, "group"},
        {"/root/resource/", false, 31, "resource"},
        {"/root/monitor/", false, 31, "monitor"},
        {"/root/heartbeat/", false, 31, "interconnect"},
        {"/root/networkpartition/", false, 31, "resolution"},
        {"/root/servergroup", true, 31, "servergroup"},
    };
    const Limit* limit = nullptr;
    for (const Limit& l : limits)
        if (l.exact ? std::strcmp(path, l.prefix) == 0
                    : std::strncmp(path, l.prefix, std::strlen(l.prefix)) == 0)
            limit = &l;
    if (limit == nullptr) {
        RCTR(1, "unknown error. (%s)", path);
        return RC_ERROR_OTHER;
    }
    std::memset(out, 0, sizeof *out);
    if (std::strlen(name) > limit->max) {
        RCTR(1, "%s name is too long. (%s)", limit->kind, name);
        return RC_ERROR_XML;
    }
    std::memcpy(out->name, name, std::strlen(name));
    bool typed =
        std::strcmp(path, "/root/server") != 0 && std::strcmp(path, "/root/servergroup") != 0;
    RC_XMLGETVALS vals[3]{};
    vals[0] = {"", 0, out->comment, sizeof out->comment, ""};
    std::snprintf(vals[0].path, sizeof vals[0].path, "%s@%s/comment", path, name);
    if (typed) {
        vals[1] = {"", 0, out->type, sizeof out->type, ""};
        std::snprintf(vals[1].path, sizeof vals[1].path, "%s@%s/type", path, name);
    }
    return rc_xmllib_getvalues(vals);
}

int rc_xmllib_sortmoxname(const void* a, const void* b) {
    return std::strncmp(static_cast<const MOX_NAME*>(a)->name,
                        static_cast<const MOX_NAME*>(b)->name, sizeof(MOX_NAME::name));
}

int rc_xmllib_sortmdwork(const void* a, const void* b) {
    int32_t ka = 0;
    int32_t kb = 0;
    std::memcpy(&ka, a, sizeof ka);
    std::memcpy(&kb, b, sizeof kb);
    return ka < kb ? -1 : ka > kb ? 1 : 0;
}
