// Parameter-value lists: a resource or monitor type describes its parameters below a top
// path ("param1", "param2", ... each with name, type, size, path and display); the answer
// is MOX_VALUE records back to back, each carrying the common value or one server's own and
// a flag telling whether any server has a value of its own.
#include <errno.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "api.h"
#include "cs_format.h"
#include "gmint.h"
#include "moxxml.h"
#include "rc.h"

namespace {

constexpr int kHead = static_cast<int>(sizeof(MOX_VALUE));
constexpr int kXmlNotPresent = 4;

int round8(int n) {
    return (n + 7) & ~7;
}

// The configured server names, through the server enumeration the handlers answer with.
int server_names(std::vector<std::string>* out) {
    void* data = nullptr;
    int size = 0;
    if (int ret = rc_api_enum_srv(nullptr, 0, &data, &size); ret != 0) return ret;
    uint32_t num = 0;
    if (data != nullptr && size >= 4) std::memcpy(&num, data, sizeof num);
    const auto* names = reinterpret_cast<const MOX_NAME*>(static_cast<const char*>(data) + 4);
    for (uint32_t i = 0; i < num && 4 + (i + 1) * sizeof(MOX_NAME) <= static_cast<size_t>(size);
         ++i)
        out->emplace_back(names[i].name, strnlen(names[i].name, sizeof names[i].name));
    std::free(data);
    return 0;
}

// 1 when the value exists, 0 when it is not present, RC_ERROR_XML on another failure.
int exists(const std::string& path) {
    int size = 0;
    int ret = xmllib_get_value(path.c_str(), 0, nullptr, &size);
    if (ret == 0 || ret == 3) return 1;
    if (ret == kXmlNotPresent) return 0;
    RCTR(1, "xmllib_get_value(%s) failed(%#x).", path.c_str(), static_cast<unsigned>(ret));
    return RC_ERROR_XML;
}

// Reads a value of `type` into `buf` (`size` bytes); the library's code.
int read_value(const std::string& path, int type, char* buf, int size) {
    int sz = size;
    int ret = xmllib_get_value(path.c_str(), type, buf, &sz);
    if (ret == 0 && type == 0 && size > 0) buf[size - 1] = '\0';
    return ret;
}

// Whether any configured server has its own value at "top/server@S/rest"; 0/1 or an error.
int any_server_has(const std::string& top, const std::string& rest) {
    std::vector<std::string> servers;
    if (int ret = server_names(&servers); ret != 0) return ret;
    for (const std::string& s : servers) {
        int e = exists(top + "/server@" + s + "/" + rest);
        if (e != 0) return e;
    }
    return 0;
}

// Whether server `srv` has its own list E (first or second element holds item I).
int own_list(const std::string& top, const std::string& srv, const char* elem, const char* item,
             const std::vector<std::string>* common_first) {
    std::string list = top + "/server@" + srv + "/" + elem;
    std::vector<std::string> names;
    int ret = rc_enum_names(list.c_str(), &names);
    if (ret == kXmlNotPresent) return 0;
    if (ret != 0) return RC_ERROR_XML;
    if (common_first != nullptr) {
        if (common_first->empty()) return 0;
        return exists(list + "@" + common_first->front() + "/" + item);
    }
    int e = exists(list + "@0/" + item);
    if (e != 0) return e;
    return exists(list + "@1/" + item);
}

}  // namespace

int rc_gmint_getmoxval_multi(const char* toppath, const char* elem, const char* item,
                             const char* srvname, int elemsize, MOX_VALUE** out, int offset) {
    *out = nullptr;
    const std::string top = toppath;
    bool own = false;
    if (srvname != nullptr && srvname[0] != '\0') {
        int r = own_list(top, srvname, elem, item, nullptr);
        if (r == RC_ERROR_XML) return r;
        own = r == 1;
    }
    std::string list = own ? top + "/server@" + srvname + "/" + elem : top + "/" + elem;
    std::vector<std::string> elements;
    int ret = rc_enum_names(list.c_str(), &elements);
    if (ret == RC_ERROR_ALLOC) return ret;
    if (ret != 0 && ret != kXmlNotPresent) return RC_ERROR_XML;
    if (elemsize < 1) elemsize = 1;
    const int slot = round8(elemsize);
    const int total = kHead + slot * static_cast<int>(elements.size());
    auto* rec = static_cast<MOX_VALUE*>(std::calloc(1, static_cast<size_t>(total)));
    if (rec == nullptr) {
        RCTR(1, "calloc(%d) failed(%d).", total, ENOMEM);
        return RC_ERROR_ALLOC;
    }
    char* slots = reinterpret_cast<char*>(rec) + kHead;
    for (size_t i = 0; i < elements.size(); ++i) {
        std::string path = list + "@" + elements[i] + "/" + item;
        if (int r = read_value(path, 0, slots + i * slot, elemsize); r != 0) {
            RCTR(1, "xmllib_get_value(%s) failed(%#x).", path.c_str(), static_cast<unsigned>(r));
            std::free(rec);
            return RC_ERROR_XML;
        }
    }
    int srvsep = own ? 1 : 0;
    if (!own) {
        std::vector<std::string> servers;
        if (int r = server_names(&servers); r != 0) {
            std::free(rec);
            return r;
        }
        for (const std::string& s : servers) {
            int r = own_list(top, s, elem, item, &elements);
            if (r == RC_ERROR_XML) {
                std::free(rec);
                return r;
            }
            if (r == 1) {
                srvsep = 1;
                break;
            }
        }
    }
    rec->offset = offset + total;
    rec->paramsize = slot;
    rec->num = static_cast<int32_t>(elements.size());
    rec->srvsep = srvsep;
    *out = rec;
    return 0;
}

int rc_gmint_getmoxval(const char* toppath, int num, const char* srvname, MOX_VALUE** out,
                       int offset) {
    *out = nullptr;
    const std::string top = toppath;
    const std::string param = cs::format("%s/param%d/", toppath, num);
    char name[256] = "";
    int ret = read_value(param + "name", 0, name, sizeof name);
    if (ret == kXmlNotPresent) return 0;
    if (ret != 0) {
        RCTR(1, "xmllib_get_value(%sname) failed(%#x).", param.c_str(), static_cast<unsigned>(ret));
        return RC_ERROR_XML;
    }
    int type = 0;
    int size = 0;
    int display = 0;
    char vpath[1024] = "";
    RC_XMLGETVALS vals[5]{};
    vals[0] = {"", 1, &type, sizeof type, nullptr};
    vals[1] = {"", 1, &size, sizeof size, nullptr};
    vals[2] = {"", 0, vpath, sizeof vpath, nullptr};
    vals[3] = {"", 1, &display, sizeof display, nullptr};
    const char* entries[] = {"type", "size", "path", "display"};
    for (int i = 0; i < 4; ++i)
        std::snprintf(vals[i].path, sizeof vals[i].path, "%s%s", param.c_str(), entries[i]);
    if (int r = rc_xmllib_getvalues(vals); r != 0) return r;

    if (type == MOX_VALUE_TYPE_MULTI) {
        char expath[1024] = "";
        if (int r = read_value(param + "expath", 0, expath, sizeof expath); r != 0) {
            RCTR(1, "xmllib_get_value(%sexpath) failed(%#x).", param.c_str(),
                 static_cast<unsigned>(r));
            return RC_ERROR_XML;
        }
        if (int r = rc_gmint_getmoxval_multi(toppath, vpath, expath, srvname, size, out, offset);
            r != 0)
            return r;
        std::memcpy((*out)->name, name, sizeof name);
        (*out)->type = static_cast<uint32_t>(type);
        (*out)->display = static_cast<uint32_t>(display);
        return 0;
    }
    if (type < MOX_VALUE_TYPE_CHAR || type > MOX_VALUE_TYPE_ONOFF) {
        RCTR(1, "%s is invalid(%d).", (param + "type").c_str(), type);
        return RC_ERROR_XML;
    }
    const bool integer = type != MOX_VALUE_TYPE_CHAR;
    if (type == MOX_VALUE_TYPE_INT || type == MOX_VALUE_TYPE_ONOFF) size = 4;
    if (size < 1 || size > 1024) {
        RCTR(1, "%s is invalid(%d).", (param + "size").c_str(), size);
        return RC_ERROR_XML;
    }
    const int total = kHead + round8(size);
    auto* rec = static_cast<MOX_VALUE*>(std::calloc(1, static_cast<size_t>(total)));
    if (rec == nullptr) {
        RCTR(1, "calloc(%d) failed(%d).", total, ENOMEM);
        return RC_ERROR_ALLOC;
    }
    char* value = reinterpret_cast<char*>(rec) + kHead;
    char text[1024] = "";
    int number = 0;
    auto read_into = [&](const std::string& path) {
        return integer ? read_value(path, 1, reinterpret_cast<char*>(&number), sizeof number)
                       : read_value(path, 0, text, size);
    };
    auto fail = [&](int code) {
        std::free(rec);
        return code;
    };
    int srvsep = 0;
    if (srvname != nullptr && srvname[0] != '\0') {
        std::string path = top + "/server@" + srvname + "/" + vpath;
        int r = read_into(path);
        if (r == 0) {
            srvsep = 1;
        } else if (r != kXmlNotPresent) {
            RCTR(1, "xmllib_get_value(%s) failed(%#x).", path.c_str(), static_cast<unsigned>(r));
            return fail(RC_ERROR_XML);
        }
    }
    const bool own = srvsep == 1;
    if (!own) {
        std::string path = top + "/" + vpath;
        if (int r = read_into(path); r != 0) {
            RCTR(1, "xmllib_get_value(%s) failed(%#x).", path.c_str(), static_cast<unsigned>(r));
            return fail(RC_ERROR_XML);
        }
    }
    if (type == MOX_VALUE_TYPE_INT2CHAR) {
        std::string path = cs::format("%s/param%d/value%d", toppath, num, number);
        int r = read_value(path, 0, value, size);
        if (r == kXmlNotPresent) {
            std::snprintf(value, static_cast<size_t>(size), "%d", number);
        } else if (r != 0) {
            RCTR(1, "xmllib_get_value(%s) failed(%#x).", path.c_str(), static_cast<unsigned>(r));
            return fail(RC_ERROR_XML);
        }
    } else if (integer) {
        std::memcpy(value, &number, sizeof number);
    } else {
        std::memcpy(value, text, static_cast<size_t>(size));
        value[size - 1] = '\0';
    }
    if (!own) {
        int r = any_server_has(top, vpath);
        if (r != 0 && r != 1) return fail(r);
        srvsep = r;
    }
    std::memcpy(rec->name, name, sizeof name);
    rec->type = static_cast<uint32_t>(type);
    rec->display = static_cast<uint32_t>(display);
    rec->offset = offset + total;
    rec->paramsize = size;
    rec->num = 0;
    rec->srvsep = srvsep;
    *out = rec;
    return 0;
}

int rc_gmint_getmoxvals(const char* toppath, const char* srvname, void** odata, int* osize) {
    *odata = nullptr;
    *osize = 0;
    std::vector<char> answer;
    int last = -1;
    for (int n = 1;; ++n) {
        MOX_VALUE* rec = nullptr;
        if (int r = rc_gmint_getmoxval(toppath, n, srvname, &rec, static_cast<int>(answer.size()));
            r != 0)
            return r;
        if (rec == nullptr) break;
        const size_t at = answer.size();
        try {
            answer.resize(static_cast<size_t>(rec->offset));
        } catch (const std::bad_alloc&) {
            RCTR(1, "malloc(%d) failed(%d).", rec->offset, ENOMEM);
            std::free(rec);
            return RC_ERROR_ALLOC;
        }
        std::memcpy(answer.data() + at, rec, answer.size() - at);
        std::free(rec);
        last = static_cast<int>(at);
    }
    if (last < 0) return 0;
    MOX_VALUE tail;
    std::memcpy(&tail, answer.data() + last, sizeof tail);
    tail.offset = 0;
    std::memcpy(answer.data() + last, &tail, sizeof tail);
    void* buf = std::malloc(answer.size());
    if (buf == nullptr) {
        RCTR(1, "malloc(%d) failed(%d).", static_cast<int>(answer.size()), ENOMEM);
        return RC_ERROR_ALLOC;
    }
    std::memcpy(buf, answer.data(), answer.size());
    *odata = buf;
    *osize = static_cast<int>(answer.size());
    return 0;
}
