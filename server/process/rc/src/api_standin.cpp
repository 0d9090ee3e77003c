// Handlers the daemon's core needs before their own requests are built: the partition
// enumeration and the resource common record for the start-up check, and the server stop.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "api.h"
#include "common.h"
#include "gmint.h"
#include "gmthrd.h"
#include "rc.h"
#include "rc_side.h"

namespace {

int get_int_or(const std::string& path, int def) {
    int v = def;
    rc_get_int(path.c_str(), &v);
    return v;
}

}  // namespace

int rc_api_enum_np(void* in, int insize, void** out, int* outsize) {
    char type[33] = "";
    if (in != nullptr && insize >= 32) std::memcpy(type, in, 32);
    std::vector<std::string> types;
    std::vector<MOX_NAME> names;
    int ret = rc_enum_names("/root/networkpartition/types", &types);
    if (ret != 0 && ret != 4) return RC_ERROR_XML;
    for (const std::string& t : types) {
        if (type[0] != '\0' && t != type) continue;
        std::string path = "/root/networkpartition/" + t;
        std::vector<std::string> list;
        int r = rc_enum_names(path.c_str(), &list);
        if (r != 0 && r != 4) return RC_ERROR_XML;
        for (const std::string& n : list) {
            MOX_NAME m{};
            if (int e = rc_xmllib_getmoxname(path.c_str(), n.c_str(), &m); e != 0) return e;
            names.push_back(m);
        }
    }
    size_t size = 4 + names.size() * sizeof(MOX_NAME);
    auto* buf = static_cast<uint8_t*>(std::calloc(1, size));
    if (buf == nullptr) return RC_ERROR_ALLOC;
    uint32_t num = static_cast<uint32_t>(names.size());
    std::memcpy(buf, &num, sizeof num);
    if (!names.empty()) std::memcpy(buf + 4, names.data(), names.size() * sizeof(MOX_NAME));
    *out = buf;
    *outsize = static_cast<int>(size);
    return 0;
}

int rc_api_get_rsccom(void* in, int insize, void** out, int* outsize) {
    if (in == nullptr || insize <= 0) return RC_ERROR_PARAM;
    std::string name(static_cast<const char*>(in),
                     strnlen(static_cast<const char*>(in), static_cast<size_t>(insize)));
    char type[32] = "";
    char grp[32] = "";
    if (int r = rc_gmint_chgrsctype(name.c_str(), type, grp); r != 0) return r;
    auto* com = static_cast<MOX_RSC_COMMON*>(std::calloc(1, sizeof(MOX_RSC_COMMON)));
    if (com == nullptr) return RC_ERROR_ALLOC;
    std::snprintf(com->name, sizeof com->name, "%s", name.c_str());
    std::memcpy(com->type, type, sizeof type);
    std::string base = std::string("/root/resource/") + type + "@" + name;
    com->actaction = static_cast<uint32_t>(get_int_or(base + "/act/action", 1));
    com->actretry = static_cast<uint32_t>(get_int_or(base + "/act/retry", 0));
    com->actfo = get_int_or(base + "/act/fo", 1);
    com->deactaction = static_cast<uint32_t>(get_int_or(base + "/deact/action", 0));
    com->deactretry = static_cast<uint32_t>(get_int_or(base + "/deact/retry", 0));
    com->actscriptflag = get_int_or(base + "/act/preaction/use", 0);
    com->deactscriptflag = get_int_or(base + "/deact/preaction/use", 0);
    char* depend = nullptr;
    char* depended = nullptr;
    if (rc_api_get_rsc_dependency(grp, name.c_str(), &depend, &depended) == 0) {
        std::string text;
        for (char* s = depend != nullptr ? blkstrhead(depend) : nullptr; s != nullptr;
             s = blkstrnext(s))
            text += (text.empty() ? "" : ",") + std::string(s);
        std::snprintf(com->depends, sizeof com->depends, "%s", text.c_str());
    }
    std::free(depend);
    std::free(depended);
    *out = com;
    *outsize = sizeof(MOX_RSC_COMMON);
    return 0;
}

int rc_api_srv_stop(void* in, int insize, void**, int*) {
    if (in == nullptr || insize < 4) return RC_ERROR_PARAM;
    int32_t opt = 0;
    std::memcpy(&opt, in, sizeof opt);
    int mode = opt & 0xff;
    if (!((mode >= 1 && mode <= 3) || (mode >= 8 && mode <= 15))) return RC_ERROR_PARAM;
    // A peer that found a duplicate asks with the survive bit: the surviving server stays.
    if ((opt & 0x100000) != 0) {
        int survive = 0;
        if (rc_is_able_to_survive(&survive) == 0 && survive != 0) {
            RCTR(4, "%s is surviving server.", rc_localsrvname);
            RCEVT(502, rc_localsrvname);
            return 0x8000084;
        }
    }
    int expected = 0;
    if (!rc_srv_end.compare_exchange_strong(expected, 1)) return 0;
    std::thread([mode, opt] { rc_term(mode, opt & 0xff00); }).detach();
    return 0;
}
