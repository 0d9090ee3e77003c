// Enumerations of the configured servers, groups, resources, monitors and interconnects
// (callback codes 11-15) as MOX_NAME lists: servers in id order, the others sorted by name.
// The lists come from the configuration on every call; nothing is cached.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "api.h"
#include "api_frame.h"
#include "cs_text.h"
#include "gmint.h"
#include "rc.h"

namespace {

using rcapi::TraceBlock;

// Names of a configuration list: 0 (none present is an empty list), or RC_ERROR_XML /
// RC_ERROR_ALLOC, already traced by the reader.
int list_names(const char* path, std::vector<std::string>* names) {
    int ret = rc_enum_names(path, names);
    if (ret == 4) {
        names->clear();
        return 0;
    }
    if (ret == RC_ERROR_ALLOC) return ret;
    return ret == 0 ? 0 : RC_ERROR_XML;
}

// An object of a typed kind takes the type it is listed under when its configuration
// names none, so every entry says what it is.
int add_name(const char* path, const std::string& name, std::vector<MOX_NAME>* out,
             const std::string& type = "") {
    MOX_NAME n{};
    if (int r = rc_xmllib_getmoxname(path, name.c_str(), &n); r != 0) return r;
    if (n.type[0] == '\0') rcapi::set_text(n.type, type);
    out->push_back(n);
    return 0;
}

void sort_names(std::vector<MOX_NAME>* names) {
    std::stable_sort(names->begin(), names->end(), [](const MOX_NAME& a, const MOX_NAME& b) {
        return rc_xmllib_sortmoxname(&a, &b) < 0;
    });
}

// Builds the reply {num, names}; traces the entries into the block.
int reply_names(const std::vector<MOX_NAME>& names, void** out, int* outsize, TraceBlock* tb) {
    if (int r = rcapi::alloc_reply(4 + names.size() * sizeof(MOX_NAME), out, outsize); r != 0)
        return r;
    auto* rep = static_cast<RC_DAT_ENUM_OUT*>(*out);
    rep->num = static_cast<uint32_t>(names.size());
    if (!names.empty()) std::memcpy(rep->names, names.data(), names.size() * sizeof(MOX_NAME));
    for (size_t i = 0; i < names.size(); ++i) {
        tb->out("  [o] names[%d].name: %s", static_cast<int>(i), names[i].name);
        tb->out("  [o] names[%d].type: %s", static_cast<int>(i), names[i].type);
        tb->out("  [o] names[%d].comment: %s", static_cast<int>(i), names[i].comment);
    }
    return 0;
}

// Objects of every type of a kind ("resource", "monitor", "heartbeat"), or of one type.
int typed_names(const char* kind, const std::string& type, std::vector<MOX_NAME>* out) {
    char typespath[256];
    std::snprintf(typespath, sizeof typespath, "/root/%s/types", kind);
    std::vector<std::string> types;
    if (int r = list_names(typespath, &types); r != 0) return r;
    for (const std::string& t : types) {
        if (!type.empty() && t != type) continue;
        char path[1024];
        std::snprintf(path, sizeof path, "/root/%s/%s", kind, t.c_str());
        std::vector<std::string> names;
        if (int r = list_names(path, &names); r != 0) return r;
        for (const std::string& n : names)
            if (int r = add_name(path, n, out, t); r != 0) return r;
    }
    return 0;
}

int rsc_bygrp(const std::string& type, const std::string& grp, std::vector<MOX_NAME>* out) {
    std::vector<std::string> groups;
    if (int r = list_names("/root/group", &groups); r != 0) return r;
    if (std::find(groups.begin(), groups.end(), grp) == groups.end()) return 0;
    char path[1024];
    std::snprintf(path, sizeof path, "/root/group@%s/resource", grp.c_str());
    std::vector<std::string> members;
    if (int r = list_names(path, &members); r != 0) return r;
    for (const std::string& m : members) {
        size_t at = m.find('@');
        if (at == std::string::npos) {
            RCTR(1, "type failed(%s).", m.c_str());
            return RC_ERROR_XML;
        }
        if (m.size() - at - 1 >= 32) {
            RCTR(1, "rscname failed(%s).", m.c_str());
            return RC_ERROR_XML;
        }
        std::string t = m.substr(0, at);
        if (!type.empty() && t != type) continue;
        char base[1024];
        std::snprintf(base, sizeof base, "/root/resource/%s", t.c_str());
        if (int r = add_name(base, m.substr(at + 1), out, t); r != 0) return r;
    }
    return 0;
}

using Lister = int (*)(const void* req, std::vector<MOX_NAME>* names, TraceBlock* tb);

// The frame shared by every list: collect, sort (unless the lister keeps its order), reply.
int enum_frame(const char* func, const void* req, Lister lister, bool sorted, void** out,
               int* outsize) {
    TraceBlock tb(__FILE__, func);
    std::vector<MOX_NAME> names;
    int ret = lister(req, &names, &tb);
    if (ret == 0) {
        if (sorted) sort_names(&names);
        ret = reply_names(names, out, outsize, &tb);
    }
    if (ret != 0) rcapi::fail_reply(ret, out, outsize);
    return tb.done(ret);
}

template <class T>
bool read_req(const void* in, int insize, T* req) {
    *req = rcapi::request_copy<T>(in, insize);
    return rcapi::text_ok(req->type);
}

int list_servers(const void*, std::vector<MOX_NAME>* out, TraceBlock* tb) {
    tb->in("  [i] --");
    std::vector<std::string> servers;
    if (int r = list_names("/root/server", &servers); r != 0) return r;
    std::vector<std::string> slots(servers.size());
    for (const std::string& s : servers) {
        int id = -1;
        if (int r = rc_gmint_chgsrvid(s.c_str(), &id); r != 0) return r;
        if (id < 0 || static_cast<size_t>(id) >= slots.size()) return RC_ERROR_XML;
        if (!slots[static_cast<size_t>(id)].empty()) {
            RCTR(1, "id dup(%d).", id);
            return RC_ERROR_XML;
        }
        slots[static_cast<size_t>(id)] = s;
    }
    for (const std::string& s : slots)
        if (int r = add_name("/root/server", s, out); r != 0) return r;
    return 0;
}

int list_groups(const void* req, std::vector<MOX_NAME>* out, TraceBlock* tb) {
    std::string type = static_cast<const RC_DAT_ENUM_GRP_IN*>(req)->type;
    tb->in("  [i] type: %s", type.c_str());
    std::vector<std::string> groups;
    if (int r = list_names("/root/group", &groups); r != 0) return r;
    for (const std::string& g : groups) {
        if (!type.empty()) {
            char path[1024];
            std::snprintf(path, sizeof path, "/root/group@%s/type", g.c_str());
            char gtype[32] = "";
            if (int r = rc_get_str(path, gtype, sizeof gtype); r != 0) {
                RCTR(1, "xmllib_get_value(%s) failed(%#x).", path, static_cast<unsigned>(r));
                return RC_ERROR_XML;
            }
            if (type != gtype) continue;
        }
        if (int r = add_name("/root/group", g, out); r != 0) return r;
    }
    return 0;
}

int list_rsc_bygrp(const void* req, std::vector<MOX_NAME>* out, TraceBlock* tb) {
    const auto* r = static_cast<const RC_DAT_ENUM_RSC_IN*>(req);
    tb->in("  [i] type: %s", r->type);
    tb->in("  [i] grpname: %s", r->grpname);
    return rsc_bygrp(r->type, r->grpname, out);
}

int list_rsc_bytype(const void* req, std::vector<MOX_NAME>* out, TraceBlock* tb) {
    const auto* r = static_cast<const RC_DAT_ENUM_RSC_IN*>(req);
    tb->in("  [i] type: %s", r->type);
    tb->in("  [i] grpname: %s", r->grpname);
    return typed_names("resource", r->type, out);
}

int list_rsc(const void* req, std::vector<MOX_NAME>* out, TraceBlock* tb) {
    const auto* r = static_cast<const RC_DAT_ENUM_RSC_IN*>(req);
    return r->grpname[0] != '\0' ? list_rsc_bygrp(req, out, tb) : list_rsc_bytype(req, out, tb);
}

int list_mon(const void* req, std::vector<MOX_NAME>* out, TraceBlock* tb) {
    std::string type = static_cast<const RC_DAT_ENUM_MON_IN*>(req)->type;
    tb->in("  [i] type: %s", type.c_str());
    return typed_names("monitor", type, out);
}

int list_ic(const void* req, std::vector<MOX_NAME>* out, TraceBlock* tb) {
    std::string type = static_cast<const RC_DAT_ENUM_IC_IN*>(req)->type;
    tb->in("  [i] type: %s", type.c_str());
    return typed_names("heartbeat", type, out);
}

int rsc_request(const char* func, void* in, int insize, void** out, int* outsize, Lister lister) {
    RC_DAT_ENUM_RSC_IN req = rcapi::request_copy<RC_DAT_ENUM_RSC_IN>(in, insize);
    if (!rcapi::text_ok(req.type) || !rcapi::text_ok(req.grpname)) return RC_ERROR_PARAM;
    return enum_frame(func, &req, lister, true, out, outsize);
}

}  // namespace

int rc_api_enum_srv(void*, int, void** out, int* outsize) {
    return enum_frame(__func__, nullptr, list_servers, false, out, outsize);
}

int rc_api_enum_grp(void* in, int insize, void** out, int* outsize) {
    RC_DAT_ENUM_GRP_IN req{};
    if (!read_req(in, insize, &req)) return RC_ERROR_PARAM;
    return enum_frame(__func__, &req, list_groups, true, out, outsize);
}

int rc_api_enum_rsc_bygrpname(void* in, int insize, void** out, int* outsize) {
    return rsc_request(__func__, in, insize, out, outsize, list_rsc_bygrp);
}

int rc_api_enum_rsc_byrsctype(void* in, int insize, void** out, int* outsize) {
    return rsc_request(__func__, in, insize, out, outsize, list_rsc_bytype);
}

int rc_api_enum_rsc(void* in, int insize, void** out, int* outsize) {
    return rsc_request(__func__, in, insize, out, outsize, list_rsc);
}

int rc_api_enum_mon(void* in, int insize, void** out, int* outsize) {
    RC_DAT_ENUM_MON_IN req{};
    if (!read_req(in, insize, &req)) return RC_ERROR_PARAM;
    return enum_frame(__func__, &req, list_mon, true, out, outsize);
}

int rc_api_enum_ic(void* in, int insize, void** out, int* outsize) {
    RC_DAT_ENUM_IC_IN req{};
    if (!read_req(in, insize, &req)) return RC_ERROR_PARAM;
    return enum_frame(__func__, &req, list_ic, true, out, outsize);
}

int rc_enum_rsc_names(const char* grpname, std::vector<std::string>* names) {
    RC_DAT_ENUM_RSC_IN req{};
    // A cut name would list another group's resources.
    if (grpname == nullptr || !cs::copy_field(req.grpname, grpname)) return RC_ERROR_PARAM;
    TraceBlock tb(__FILE__, __func__);
    std::vector<MOX_NAME> rscs;
    if (int r = list_rsc(&req, &rscs, &tb); r != 0) return r;
    sort_names(&rscs);
    names->clear();
    for (const MOX_NAME& n : rscs) names->emplace_back(n.name);
    return 0;
}

int rc_enum_list_names(int (*lister)(void*, int, void**, int*), std::vector<std::string>* names) {
    void* out = nullptr;
    int size = 0;
    int ret = lister(nullptr, 0, &out, &size);
    names->clear();
    if (ret == 0 && out != nullptr) {
        const auto* e = static_cast<const RC_DAT_ENUM_OUT*>(out);
        for (uint32_t i = 0; i < e->num; ++i) names->emplace_back(e->names[i].name);
    }
    std::free(out);
    return ret;
}
