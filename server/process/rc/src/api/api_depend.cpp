// The one rule of which resources of a group a resource depends on, and which depend on it:
// an explicit "depend" list as configured, otherwise the resources of the group whose types
// the resource's "dependtype" names, by type order and then by name. Also the event
// distribution request, which the daemon's event senders call in-process.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "api.h"
#include "api_frame.h"
#include "gmint.h"
#include "moxxml.h"
#include "rc.h"
#include "rc_util.h"

namespace {

// R's dependency list; 0 or the code to return.
int deps_of(const MOX_NAME& r, const std::vector<MOX_NAME>& members,
            std::vector<std::string>* out) {
    out->clear();
    char path[1024];
    std::snprintf(path, sizeof path, "/root/resource/%s@%s/depend", r.type, r.name);
    int size = 0;
    int ret = rc_xmllib_enumvalue(path, nullptr, &size);
    if (ret == 0) {
        std::vector<char> block(static_cast<size_t>(size) + 2, '\0');
        ret = rc_xmllib_enumvalue(path, block.data(), &size);
        if (ret == 4) return 0;  // every value empty
        if (ret != 0) {
            RCTR(1, "rc_xmllib_enumvalue() failed(%#x).", static_cast<unsigned>(ret));
            return ret;
        }
        for (char* s = blkstrhead(block.data()); s != nullptr; s = blkstrnext(s))
            out->emplace_back(s);
        return 0;
    }
    if (ret != 4) {
        RCTR(1, "rc_xmllib_enumvalue() failed(%#x).", static_cast<unsigned>(ret));
        return ret;
    }
    std::snprintf(path, sizeof path, "/root/resource/%s@%s/dependtype", r.type, r.name);
    int tsize = 0;
    ret = xmllib_get_value(path, MOXXML_VALUE_STRING, nullptr, &tsize);
    if (ret != 3) {
        RCTR(1, "xmllib_get_value(%s) failed(%#x).", path, static_cast<unsigned>(ret));
        return ret;
    }
    std::vector<char> types(static_cast<size_t>(tsize) + 1, '\0');
    if (xmllib_get_value(path, MOXXML_VALUE_STRING, types.data(), &tsize) != 0) {
        RCTR(1, "xmllib_get_value() failed(%#x).", static_cast<unsigned>(RC_ERROR_XML));
        return RC_ERROR_XML;
    }
    std::string list(types.data());
    size_t pos = 0;
    while (pos <= list.size()) {
        size_t comma = list.find(',', pos);
        std::string item =
            list.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        if (item.empty()) break;  // an empty item ends the type list
        std::vector<char> buf(item.begin(), item.end());
        buf.push_back('\0');
        rc_cutspace(buf.data());
        std::string type(buf.data());
        for (const MOX_NAME& m : members)
            if (!type.empty() && type == m.type) out->emplace_back(m.name);
        if (comma == std::string::npos) break;
        pos = comma + 1;
    }
    return 0;
}

int dependency(const char* grpname, const char* rscname, char** depend, char** depended) {
    RC_DAT_ENUM_RSC_IN req{};
    rcapi::set_text(req.grpname, grpname);
    void* list = nullptr;
    int size = 0;
    if (int r = rc_api_enum_rsc(&req, sizeof req, &list, &size); r != 0) return r;
    const auto* names = static_cast<const RC_DAT_ENUM_OUT*>(list);
    std::vector<MOX_NAME> members(names->names, names->names + names->num);
    std::free(list);
    std::vector<std::string> theirs;
    bool known = false;
    std::vector<std::string> mine;
    for (const MOX_NAME& m : members) {
        std::vector<std::string> deps;
        if (int r = deps_of(m, members, &deps); r != 0) return r;
        if (std::strcmp(m.name, rscname) == 0) {
            known = true;
            mine = deps;
        }
        for (const std::string& d : deps)
            if (d == rscname) {
                theirs.emplace_back(m.name);
                break;
            }
    }
    *depended = rcapi::make_block(theirs);
    if (*depended == nullptr) return RC_ERROR_ALLOC;
    if (known) {
        *depend = rcapi::make_block(mine);
        if (*depend == nullptr) {
            std::free(*depended);
            *depended = nullptr;
            return RC_ERROR_ALLOC;
        }
    }
    return 0;
}

}  // namespace

int rc_api_get_rsc_dependency(const char* grpname, const char* rscname, char** depend,
                              char** depended) {
    *depended = nullptr;
    int ret = dependency(grpname, rscname, depend, depended);
    rcapi::TraceBlock tb(__FILE__, __func__);
    tb.in("  [i] grpname: %s", grpname);
    tb.in("  [i] rscname: %s", rscname);
    if (ret != 0) {
        *depend = nullptr;
        *depended = nullptr;
        return tb.done(ret);
    }
    auto list = [&](const char* what, char* block) {
        int i = 0;
        for (char* s = block != nullptr ? blkstrhead(block) : nullptr; s != nullptr;
             s = blkstrnext(s))
            tb.out("  [o] %s[%d]: %s", what, i++, s);
        if (i == 0) tb.out("  [o] %s: (null)", what);
    };
    list("depend", *depend);
    list("depended", *depended);
    return tb.done(0);
}

int rc_api_setevt(void* in, int insize, void** out, int* outsize) {
    rcapi::TraceBlock tb(__FILE__, __func__);
    RC_DAT_SETEVT_IN req = rcapi::request_copy<RC_DAT_SETEVT_IN>(in, insize);
    tb.in("  [i] evtid: %#x", req.info.event);
    if (out != nullptr) *out = nullptr;
    if (outsize != nullptr) *outsize = 0;
    if (in == nullptr || insize < static_cast<int>(sizeof req)) return tb.done(RC_ERROR_PARAM);
    return tb.done(rc_gmint_setevent(&req.info));
}
