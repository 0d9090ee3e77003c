// The request handlers the daemon's core needs before the full request frame exists: the
// API start and stop, the server, group, resource, monitor and partition enumerations,
// group and resource properties for the start-up check, the set-event and server-stop
// requests, and the talk channel with the subcodes of the group state, its broadcasts and
// its synchronisation. Every talk request passes one gate: a known subcode and at least
// its table's size, before a field is read.
#include <arpa/inet.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "api.h"
#include "apisv.h"
#include "common.h"
#include "gmint.h"
#include "grpmgr.h"
#include "moxipc.h"
#include "moxxml.h"
#include "rc.h"
#include "shmnm.h"
#include "shmrm.h"

namespace {

// Copies a field of the request into a terminated string, never reading past the field.
template <size_t N>
std::string field(const char (&f)[N]) {
    return std::string(f, strnlen(f, N));
}

int reply_names(const std::vector<MOX_NAME>& names, void** out, int* outsize) {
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

int names_of(const char* listpath, const char* namepath, const char* type,
             std::vector<MOX_NAME>* out) {
    std::vector<std::string> names;
    int ret = rc_enum_names(listpath, &names);
    if (ret == 4) return 0;
    if (ret != 0) return ret == RC_ERROR_ALLOC ? ret : RC_ERROR_XML;
    for (const std::string& n : names) {
        MOX_NAME m{};
        if (int r = rc_xmllib_getmoxname(namepath, n.c_str(), &m); r != 0) return r;
        if (type != nullptr && type[0] != '\0' && std::strcmp(m.type, type) != 0) continue;
        out->push_back(m);
    }
    return 0;
}

// Resources of every type in configuration order, or of one group in its order.
int resources_of(const std::string& type, const std::string& grp, std::vector<MOX_NAME>* out) {
    if (!grp.empty()) {
        char path[1024];
        std::snprintf(path, sizeof path, "/root/group@%s/resource", grp.c_str());
        std::vector<std::string> members;
        int ret = rc_enum_names(path, &members);
        if (ret == 4) return 0;
        if (ret != 0) return RC_ERROR_XML;
        for (const std::string& m : members) {
            size_t at = m.find('@');
            if (at == std::string::npos) continue;
            std::string t = m.substr(0, at);
            if (!type.empty() && t != type) continue;
            char base[1024];
            std::snprintf(base, sizeof base, "/root/resource/%s", t.c_str());
            MOX_NAME n{};
            if (int r = rc_xmllib_getmoxname(base, m.substr(at + 1).c_str(), &n); r != 0) return r;
            std::snprintf(n.type, sizeof n.type, "%s", t.c_str());
            out->push_back(n);
        }
        return 0;
    }
    std::vector<std::string> types;
    int ret = rc_enum_names("/root/resource/types", &types);
    if (ret == 4) return 0;
    if (ret != 0) return RC_ERROR_XML;
    for (const std::string& t : types) {
        if (!type.empty() && t != type) continue;
        char path[1024];
        std::snprintf(path, sizeof path, "/root/resource/%s", t.c_str());
        std::vector<MOX_NAME> names;
        if (int r = names_of(path, path, nullptr, &names); r != 0) return r;
        for (MOX_NAME& n : names) {
            std::snprintf(n.type, sizeof n.type, "%s", t.c_str());
            out->push_back(n);
        }
    }
    return 0;
}

int typed_names(const char* kind, const char* type, void** out, int* outsize) {
    char typespath[256];
    std::snprintf(typespath, sizeof typespath, "/root/%s/types", kind);
    std::vector<std::string> types;
    std::vector<MOX_NAME> names;
    int ret = rc_enum_names(typespath, &types);
    if (ret != 0 && ret != 4) return RC_ERROR_XML;
    for (const std::string& t : types) {
        if (type[0] != '\0' && t != type) continue;
        char path[1024];
        std::snprintf(path, sizeof path, "/root/%s/%s", kind, t.c_str());
        if (int r = names_of(path, path, nullptr, &names); r != 0) return r;
    }
    return reply_names(names, out, outsize);
}

int get_int_or(const std::string& path, int def) {
    int v = def;
    rc_get_int(path.c_str(), &v);
    return v;
}

}  // namespace

int rc_api_enum_srv(void*, int, void** out, int* outsize) {
    std::vector<MOX_NAME> names;
    if (int r = names_of("/root/server", "/root/server", nullptr, &names); r != 0) return r;
    for (MOX_NAME& n : names) {
        int id = 0;
        if (rc_gmint_chgsrvid(n.name, &id) != 0) return RC_ERROR_XML;
        n.priority = id;
    }
    std::stable_sort(names.begin(), names.end(),
                     [](const MOX_NAME& a, const MOX_NAME& b) { return a.priority < b.priority; });
    return reply_names(names, out, outsize);
}

int rc_api_enum_grp(void* in, int insize, void** out, int* outsize) {
    char type[33] = "";
    if (in != nullptr && insize >= 32) std::memcpy(type, in, 32);
    std::vector<MOX_NAME> names;
    if (int r = names_of("/root/group", "/root/group", type, &names); r != 0) return r;
    return reply_names(names, out, outsize);
}

int rc_api_enum_rsc(void* in, int insize, void** out, int* outsize) {
    RC_DAT_ENUM_RSC_IN req{};
    if (in != nullptr && insize >= static_cast<int>(sizeof req)) std::memcpy(&req, in, sizeof req);
    std::vector<MOX_NAME> names;
    if (int r = resources_of(field(req.type), field(req.grpname), &names); r != 0) return r;
    return reply_names(names, out, outsize);
}

int rc_api_enum_mon(void* in, int insize, void** out, int* outsize) {
    char type[33] = "";
    if (in != nullptr && insize >= 32) std::memcpy(type, in, 32);
    return typed_names("monitor", type, out, outsize);
}

int rc_api_enum_np(void* in, int insize, void** out, int* outsize) {
    char type[33] = "";
    if (in != nullptr && insize >= 32) std::memcpy(type, in, 32);
    return typed_names("networkpartition", type, out, outsize);
}

int rc_api_get_grp_info(void* in, int insize, void** out, int* outsize) {
    if (in == nullptr || insize <= 0) return RC_ERROR_PARAM;
    std::string name(static_cast<const char*>(in),
                     strnlen(static_cast<const char*>(in), static_cast<size_t>(insize)));
    char type[32] = "";
    if (int r = rc_gmint_chggrptype(name.c_str(), type); r != 0) return r;
    std::vector<std::string> servers;
    if (rc_enum_names("/root/server", &servers) != 0) return RC_ERROR_XML;
    size_t size = sizeof(MOX_GRP_INFO) + 4 * servers.size();
    auto* buf = static_cast<uint8_t*>(std::calloc(1, size));
    if (buf == nullptr) return RC_ERROR_ALLOC;
    MOX_GRP_INFO info{};
    std::snprintf(info.name, sizeof info.name, "%s", name.c_str());
    std::memcpy(info.type, type, sizeof type);
    std::string base = "/root/group@" + name;
    rc_get_str((base + "/comment").c_str(), info.comment, sizeof info.comment);
    info.failover = static_cast<uint32_t>(get_int_or(base + "/failover", 1));
    info.migflag = static_cast<uint32_t>(get_int_or(base + "/migration", 0));
    info.forcestart = static_cast<uint32_t>(get_int_or(base + "/forcestart", 0));
    info.start = static_cast<uint32_t>(get_int_or(base + "/start", 1));
    info.exclusive = static_cast<uint32_t>(get_int_or(base + "/exclusive", 0));
    info.failback = static_cast<uint32_t>(get_int_or(base + "/failback", 0));
    std::vector<int32_t> policy(servers.size(), -1);
    std::vector<std::string> members;
    int ret = rc_enum_names((base + "/policy").c_str(), &members);
    if (ret == 4) {
        for (const std::string& s : servers) {
            int id = 0;
            if (rc_gmint_chgsrvid(s.c_str(), &id) == 0 && id >= 0 &&
                id < static_cast<int>(policy.size()))
                policy[static_cast<size_t>(id)] = id;
        }
    } else if (ret == 0) {
        for (const std::string& s : members) {
            int order = get_int_or(base + "/policy@" + s + "/order", -1);
            int id = 0;
            if (order < 0 || order >= static_cast<int>(policy.size()) ||
                policy[static_cast<size_t>(order)] != -1 ||
                rc_gmint_chgsrvid(s.c_str(), &id) != 0) {
                std::free(buf);
                return RC_ERROR_XML;
            }
            policy[static_cast<size_t>(order)] = id;
        }
    } else {
        std::free(buf);
        return RC_ERROR_XML;
    }
    std::memcpy(buf, &info, sizeof info);
    if (!policy.empty()) std::memcpy(buf + sizeof info, policy.data(), policy.size() * 4);
    *out = buf;
    *outsize = static_cast<int>(size);
    return 0;
}

int rc_api_get_rsccom(void* in, int insize, void** out, int* outsize) {
    if (in == nullptr || insize <= 0) return RC_ERROR_PARAM;
    std::string name(static_cast<const char*>(in),
                     strnlen(static_cast<const char*>(in), static_cast<size_t>(insize)));
    char type[32] = "";
    if (int r = rc_gmint_chgrsctype(name.c_str(), type, nullptr); r != 0) return r;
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
    std::vector<std::string> deps;
    if (rc_enum_names((base + "/depend").c_str(), &deps) == 0) {
        std::string text;
        for (const std::string& d : deps) text += (text.empty() ? "" : ",") + d;
        std::snprintf(com->depends, sizeof com->depends, "%s", text.c_str());
    }
    *out = com;
    *outsize = sizeof(MOX_RSC_COMMON);
    return 0;
}

int rc_api_get_rsc_dependency(const char* grpname, const char* rscname, char** depend,
                              char** depended) {
    std::vector<MOX_NAME> members;
    if (int r = resources_of("", grpname, &members); r != 0) return r;
    auto explicit_list = [](const std::string& type, const std::string& name,
                            std::vector<std::string>* out) {
        std::string path = "/root/resource/" + type + "@" + name + "/depend";
        int r = rc_enum_names(path.c_str(), out);
        return r == 4 ? 1 : r;
    };
    auto deps_of = [&](const MOX_NAME& r, std::vector<std::string>* out) {
        int ret = explicit_list(r.type, r.name, out);
        if (ret != 1) return ret;
        out->clear();
        char types[1024] = "";
        std::string path = std::string("/root/resource/") + r.type + "@" + r.name + "/dependtype";
        if (rc_get_str(path.c_str(), types, sizeof types) != 0) return 0;
        std::string list = std::string(",") + types + ",";
        for (const MOX_NAME& m : members)
            if (list.find(std::string(",") + m.type + ",") != std::string::npos)
                out->push_back(m.name);
        return 0;
    };
    std::vector<std::string> mine;
    std::vector<std::string> theirs;
    bool known = false;
    for (const MOX_NAME& m : members) {
        std::vector<std::string> deps;
        if (int r = deps_of(m, &deps); r != 0) return RC_ERROR_XML;
        if (std::strcmp(m.name, rscname) == 0) {
            known = true;
            mine = deps;
        } else if (std::find(deps.begin(), deps.end(), rscname) != deps.end()) {
            theirs.emplace_back(m.name);
        }
    }
    if (!known) return RC_ERROR_XML;
    auto make_block = [](const std::vector<std::string>& names) {
        size_t size = 2;
        for (const std::string& n : names) size += n.size() + 1;
        char* b = static_cast<char*>(std::calloc(1, size));
        if (b != nullptr)
            for (const std::string& n : names) blkstrcat(b, n.c_str());
        return b;
    };
    *depend = make_block(mine);
    *depended = make_block(theirs);
    if (*depend == nullptr || *depended == nullptr) {
        std::free(*depend);
        std::free(*depended);
        *depend = *depended = nullptr;
        return RC_ERROR_ALLOC;
    }
    return 0;
}

int rc_api_setevt(void* in, int insize, void**, int*) {
    if (in == nullptr || insize < static_cast<int>(sizeof(MOX_EVT_INFO))) return RC_ERROR_PARAM;
    MOX_EVT_INFO info;
    std::memcpy(&info, in, sizeof info);
    return rc_gmint_setevent(&info);
}

int rc_api_srv_stop(void* in, int insize, void**, int*) {
    if (in == nullptr || insize < 4) return RC_ERROR_PARAM;
    int32_t opt = 0;
    std::memcpy(&opt, in, sizeof opt);
    int mode = opt & 0xff;
    if (!((mode >= 1 && mode <= 3) || (mode >= 8 && mode <= 15))) return RC_ERROR_PARAM;
    int expected = 0;
    if (!rc_srv_end.compare_exchange_strong(expected, 1)) return 0;
    std::thread([mode, opt] { rc_term(mode, opt & 0xff00); }).detach();
    return 0;
}

int rc_api_init(void) {
    std::ifstream os("/etc/os-release");
    std::string line;
    while (std::getline(os, line)) {
        auto value = [&](size_t off) {
            std::string v = line.substr(off);
            if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
            return v;
        };
        if (line.rfind("ID=", 0) == 0)
            std::snprintf(g_envblk_ex.osname, sizeof g_envblk_ex.osname, "%s", value(3).c_str());
        else if (line.rfind("VERSION_ID=", 0) == 0)
            std::snprintf(g_envblk_ex.osver, sizeof g_envblk_ex.osver, "%s", value(11).c_str());
    }
    int ret = apisv_init(rc_api_callback);
    if (ret != 0) {
        RCTR(1, "apisv_init() failed(%#x).", static_cast<unsigned>(ret));
        return RC_ERROR_API;
    }
    return 0;
}

int rc_api_term(void) {
    int ret = apisv_term();
    if (ret != 0) {
        RCTR(1, "apisv_term() failed(%#x).", static_cast<unsigned>(ret));
        return RC_ERROR_API;
    }
    return 0;
}

int rc_api_callback(int code, void* in, int insize, void** out, int* outsize) {
    switch (code) {
        case 0:
            return rc_api_rctalk_callback(in, insize, out, outsize);
        case 11:
            return rc_api_enum_srv(in, insize, out, outsize);
        default:
            RCTR(2, "request %d is not served yet.", code);
            return RC_ERROR_OTHER;
    }
}

int rc_enum_rsc_names(const char* grpname, std::vector<std::string>* names) {
    std::vector<MOX_NAME> rscs;
    if (int r = resources_of("", grpname, &rscs); r != 0) return r;
    names->clear();
    for (const MOX_NAME& n : rscs) names->push_back(field(n.name));
    return 0;
}
