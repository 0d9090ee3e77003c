// Monitor and interconnect information (callback codes 21 and 22): a monitor's common
// settings together with those of its type, built by one handler per monitor type, and an
// interconnect's settings. Two values are worked out: the process id a pid monitor watches,
// asked of the servers, and a mirror network monitor's connect text.
#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "api.h"
#include "api_frame.h"
#include "cs_text.h"
#include "gmint.h"
#include "rc.h"
#include "rc_util.h"
#include "shmnm.h"
#include "talk_records.h"

namespace {

using rcapi::cfg_path;
using rcapi::TraceBlock;
using rcapi::ValueList;

constexpr size_t kIpwMax = 8;
constexpr int kMtwDefaultMax = 64;

void diskw_values(const std::string& n, MOX_DISKW_INFO* r, ValueList* v) {
    std::string b = "/root/monitor/diskw@" + n;
    v->text(b + "/object", r->object, nullptr);
    v->text(b + "/method", r->method, nullptr);
    v->num(b + "/size", &r->size, nullptr);
    v->text(b + "/disk", r->type, nullptr);
}

void mdw_values(const std::string& n, MOX_MDW_INFO* r, ValueList* v) {
    v->text(cfg_path("/root/monitor/%s@%s/object", "mdw", n), r->object, nullptr);
}

void miiw_values(const std::string& n, MOX_MIIW_INFO* r, ValueList* v) {
    v->text(cfg_path("/root/monitor/%s@%s/object", "miiw", n), r->object, nullptr);
}

void raww_values(const std::string& n, MOX_RAWW_INFO* r, ValueList* v) {
    std::string b = cfg_path("/root/monitor/%s@%s", "raww", n);
    v->text(b + "/object", r->object, nullptr);
    v->text(b + "/device", r->device, nullptr);
    v->text(b + "/method", r->method, nullptr);
    v->num(b + "/size", &r->size, nullptr);
}

void vxvolw_values(const std::string& n, MOX_VXVOLW_INFO* r, ValueList* v) {
    std::string b = cfg_path("/root/monitor/%s@%s", "vxvolw", n);
    v->text(b + "/object", r->object, nullptr);
    v->text(b + "/method", r->method, nullptr);
    v->num(b + "/size", &r->size, nullptr);
}

// Enumerates a list, telling "no entry" (true in *none) from a failure.
int list_entries(const std::string& path, std::vector<std::string>* items, bool* none) {
    *none = false;
    int e = rc_enum_names(path.c_str(), items);
    if (e == 4) {
        *none = true;
        items->clear();
        return 0;
    }
    if (e == RC_ERROR_ALLOC) return e;
    return e != 0 ? RC_ERROR_XML : 0;
}

int read_text(const std::string& path, char* buf, int size) {
    if (int e = rc_get_str(path.c_str(), buf, size); e != 0) {
        RCTR(1, "xmllib_get_value(%s) failed(%#x).", path.c_str(), static_cast<unsigned>(e));
        return RC_ERROR_XML;
    }
    return 0;
}

int ipw_list(const char* name, MOX_IPW_INFO* r) {
    std::string list = cfg_path("/root/monitor/ipw@%s/list", name);
    std::vector<std::string> items;
    bool none = false;
    if (int e = list_entries(list, &items, &none)) return e;
    if (items.size() > kIpwMax) {
        RCTR(1, "list(%s) is too many. (%d)", list.c_str(), static_cast<int>(items.size()));
        return RC_ERROR_XML;
    }
    r->num = static_cast<uint32_t>(items.size());
    for (size_t i = 0; i < items.size(); ++i)
        if (int e = read_text(cfg_path("/root/monitor/ipw@%s/list@%s/ip", name, items[i]), r->ip[i],
                              sizeof r->ip[i]))
            return e;
    return 0;
}

// The process id that the target resource's free area holds on the first server where the
// resource is online; 0 when no server answers so.
int pidw_pid(const char* name, uint32_t* pid) {
    *pid = 0;
    char target[32] = "";
    if (int e = read_text(cfg_path("/root/monitor/pidw@%s/target", name), target, sizeof target))
        return e;
    std::vector<std::string> servers;
    if (int e = rc_enum_names("/root/server", &servers); e != 0)
        return e == RC_ERROR_ALLOC ? e : RC_ERROR_XML;
    for (const std::string& s : servers) {
        int stat = 0;
        if (int e = shmnm_getnodestat(s.c_str(), &stat); e != 0) {
            RCTR(1, "shmnm_getnodestat() failed(%#x).", static_cast<unsigned>(e));
            return RC_ERROR_SHM;
        }
        if (stat == 2) continue;
        int rscstat = 0;
        if (rc_gmint_talk_int(s.c_str(), RC_TALK_GET_RSC_STAT, target, &rscstat) != 0 ||
            rscstat != 1)
            continue;
        RC_TALKDAT_GET_RSC_FREE_IN req{};
        req.cmn.code = RC_TALK_GET_RSC_FREE;
        // A cut name would ask the peer for another resource.
        if (!cs::copy_field(req.name, target)) return RC_ERROR_PARAM;
        RC_TALKDAT_GET_RSC_FREE_OUT area{};
        int size = sizeof area;
        if (rc_apiclw_rc_talk(s.c_str(), &req, sizeof req, &area, &size) != 0) continue;
        uint32_t net = 0;
        std::memcpy(&net, area.rscfree, sizeof net);
        *pid = ntohl(net);
        return 0;
    }
    return 0;
}

int mtw_list(const char* name, void** out, int* outsize) {
    int limit = kMtwDefaultMax;
    if (rcapi::read_int(cfg_path("/root/monitor/mtw@%s/maxnum", name), &limit, 1) != 0)
        limit = kMtwDefaultMax;
    std::string list = cfg_path("/root/monitor/mtw@%s/list", name);
    std::vector<std::string> items;
    bool none = false;
    if (int e = list_entries(list, &items, &none)) return e;
    if (static_cast<long>(items.size()) > limit) {
        RCTR(1, "list(%s) is too many. (%d)", list.c_str(), static_cast<int>(items.size()));
        return RC_ERROR_XML;
    }
    if (int e = rcapi::grow_reply(32 * items.size(), out, outsize)) return e;
    auto* r = static_cast<MOX_MTW_INFO*>(*out);
    r->num = static_cast<uint32_t>(items.size());
    char* slots = static_cast<char*>(*out) + sizeof(MOX_MTW_INFO);
    for (size_t i = 0; i < items.size(); ++i)
        if (int e = read_text(cfg_path("/root/monitor/mtw@%s/list@%s/member", name, items[i]),
                              slots + 32 * i, 32))
            return e;
    return 0;
}

struct MonType {
    const char* type;
    PRCCTLCALLBACK handler;
};

const MonType kMonTypes[] = {
    {"diskw", rc_api_get_diskw_info},   {"ipw", rc_api_get_ipw_info},
    {"pidw", rc_api_get_pidw_info},     {"userw", rc_api_get_userw_info},
    {"mdw", rc_api_get_mdw_info},       {"mdnw", rc_api_get_mdnw_info},
    {"raww", rc_api_get_raww_info},     {"vxdw", rc_api_get_vxdw_info},
    {"vxvolw", rc_api_get_vxvolw_info}, {"miiw", rc_api_get_miiw_info},
    {"mtw", rc_api_get_mtw_info},
};

int monitor_info(const char* name, void** out, int* outsize, TraceBlock* tb) {
    char type[32] = "";
    if (int r = rc_gmint_chgmontype(name, type)) return r;
    const MonType* h = nullptr;
    for (const MonType& t : kMonTypes)
        if (std::strcmp(t.type, type) == 0) h = &t;
    if (h == nullptr) {
        RCTR(1, "monitor type is invalid. (%s)", type);
        return RC_ERROR_OTHER;
    }
    if (int r = h->handler(const_cast<char*>(name), static_cast<int>(std::strlen(name)) + 1, out,
                           outsize))
        return r;
    auto* c = static_cast<MOX_MON_INFO*>(*out);
    rcapi::set_text(c->name, name);
    rcapi::set_text(c->type, type);
    std::string b = cfg_path("/root/monitor/%s@%s", type, name);
    ValueList v;
    rcapi::mon_common_values(b, c, &v);
    v.num(b + "/proctrl/priority", &c->nice, nullptr);
    if (int r = v.read()) return r;
    tb->out("  [o] name: %s", c->name);
    tb->out("  [o] type: %s", c->type);
    tb->out("  [o] comment: %s", c->comment);
    tb->out("  [o] target: %s", c->target);
    tb->out("  [o] paramnum: %u", c->paramnum);
    return 0;
}

int ic_info(const char* name, void** out, int* outsize, TraceBlock* tb) {
    char type[32] = "";
    if (int r = rc_gmint_chgictype(name, type)) return r;
    if (int r = rcapi::alloc_reply(sizeof(MOX_IC_INFO), out, outsize)) return r;
    auto* c = static_cast<MOX_IC_INFO*>(*out);
    rcapi::set_text(c->name, name);
    rcapi::set_text(c->type, type);
    std::string b = cfg_path("/root/heartbeat/%s@%s", type, name);
    ValueList v;
    v.text(b + "/comment", c->comment, "");
    v.num(b + "/priority", &c->priority, nullptr);
    v.num(cfg_path("/root/%s/useapi", type), &c->communicate, nullptr);
    v.num(b + "/device", &c->devid, nullptr);
    if (int r = v.read()) return r;
    tb->out("  [o] name: %s", c->name);
    tb->out("  [o] type: %s", c->type);
    tb->out("  [o] priority: %u", c->priority);
    tb->out("  [o] communicate: %u", c->communicate);
    tb->out("  [o] devid: %u", c->devid);
    return 0;
}

// A type handler whose record needs more than its value list: the frame, then `extra`.
template <class T>
int type_with(const char* func, void* in, int insize, void** out, int* outsize,
              void (*values)(const std::string&, T*, ValueList*),
              int (*extra)(const char* name, void** out, int* outsize)) {
    int ret = rcapi::type_frame<T>(__FILE__, func, in, insize, out, outsize, values);
    if (ret != 0) return ret;
    char name[256];
    rcapi::request_name(in, insize, name);
    if (int r = extra(name, out, outsize)) return rcapi::fail_reply(r, out, outsize);
    return 0;
}

}  // namespace

int rc_api_get_mon_info(void* in, int insize, void** out, int* outsize) {
    return rcapi::name_request(__FILE__, __func__, in, insize, out, outsize, monitor_info);
}

int rc_api_get_ic_info(void* in, int insize, void** out, int* outsize) {
    return rcapi::name_request(__FILE__, __func__, in, insize, out, outsize, ic_info);
}

int rc_api_get_diskw_info(void* in, int insize, void** out, int* outsize) {
    return rcapi::type_frame<MOX_DISKW_INFO>(__FILE__, __func__, in, insize, out, outsize,
                                             diskw_values);
}

int rc_api_get_ipw_info(void* in, int insize, void** out, int* outsize) {
    return type_with<MOX_IPW_INFO>(__func__, in, insize, out, outsize, nullptr,
                                   [](const char* name, void** o, int*) {
                                       return ipw_list(name, static_cast<MOX_IPW_INFO*>(*o));
                                   });
}

int rc_api_get_pidw_info(void* in, int insize, void** out, int* outsize) {
    return type_with<MOX_PIDW_INFO>(
        __func__, in, insize, out, outsize, nullptr, [](const char* name, void** o, int*) {
            return pidw_pid(name, &static_cast<MOX_PIDW_INFO*>(*o)->pid);
        });
}

int rc_api_get_userw_info(void* in, int insize, void** out, int* outsize) {
    return rcapi::type_frame<MOX_USERW_INFO>(__FILE__, __func__, in, insize, out, outsize, nullptr);
}

int rc_api_get_mdw_info(void* in, int insize, void** out, int* outsize) {
    return rcapi::type_frame<MOX_MDW_INFO>(__FILE__, __func__, in, insize, out, outsize,
                                           mdw_values);
}

int rc_api_get_mdnw_info(void* in, int insize, void** out, int* outsize) {
    return type_with<MOX_MDNW_INFO>(
        __func__, in, insize, out, outsize, nullptr, [](const char* name, void** o, int*) {
            int dev = 0;
            if (rcapi::read_int(cfg_path("/root/monitor/%s@%s/device", "mdnw", name), &dev, 1))
                return RC_ERROR_XML;
            std::string text;
            if (int r = rcapi::mirror_connect(std::to_string(dev), &text)) return r;
            rcapi::set_text(static_cast<MOX_MDNW_INFO*>(*o)->mdc, text);
            return 0;
        });
}

int rc_api_get_raww_info(void* in, int insize, void** out, int* outsize) {
    return rcapi::type_frame<MOX_RAWW_INFO>(__FILE__, __func__, in, insize, out, outsize,
                                            raww_values);
}

int rc_api_get_vxdw_info(void* in, int insize, void** out, int* outsize) {
    return rcapi::type_frame<MOX_VXDW_INFO>(__FILE__, __func__, in, insize, out, outsize, nullptr);
}

int rc_api_get_vxvolw_info(void* in, int insize, void** out, int* outsize) {
    return rcapi::type_frame<MOX_VXVOLW_INFO>(__FILE__, __func__, in, insize, out, outsize,
                                              vxvolw_values);
}

int rc_api_get_miiw_info(void* in, int insize, void** out, int* outsize) {
    return rcapi::type_frame<MOX_MIIW_INFO>(__FILE__, __func__, in, insize, out, outsize,
                                            miiw_values);
}

int rc_api_get_mtw_info(void* in, int insize, void** out, int* outsize) {
    return type_with<MOX_MTW_INFO>(__func__, in, insize, out, outsize, nullptr, mtw_list);
}
