// Configuration answers for tools (callback codes 29-34): the mirror agent's settings, a
// resource's or monitor's properties with the descriptions of its parameters, and the
// value of one parameter. Values whose path ends in a step named like a password are
// never written to the trace.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "api.h"
#include "api_frame.h"
#include "gmint.h"
#include "moxxml.h"
#include "rc.h"

namespace {

using rcapi::TraceBlock;
using rcapi::ValueList;

template <class T>
int fixed_frame(const char* func, void** out, int* outsize,
                void (*values)(T* rec, ValueList* v, TraceBlock* tb)) {
    TraceBlock tb(__FILE__, func);
    *out = nullptr;
    *outsize = 0;
    rcapi::reload_config();
    int ret = rcapi::alloc_reply(sizeof(T), out, outsize);
    if (ret == 0) {
        ValueList v;
        values(static_cast<T*>(*out), &v, &tb);
        ret = v.read();
    }
    if (ret != 0) rcapi::fail_reply(ret, out, outsize);
    return tb.done(ret);
}

void mdagent_values(MOX_MDAGENT_INFO* r, ValueList* v, TraceBlock* tb) {
    v->num16("/root/mdagent/port", &r->agentport, nullptr);
    v->num16("/root/mddriver/port", &r->driverport, nullptr);
    v->num("/root/mdagent/autorecovery", &r->autorecovery, nullptr);
    v->num("/root/mddriver/reqlimit/value", &r->reqlimit, nullptr);
    tb->out("  [o] agentport, driverport, autorecovery, reqlimit");
}

void mdagentadd_values(MOX_MDAGENTADD_INFO* r, ValueList* v, TraceBlock* tb) {
    v->num("/root/mdagent/servertimeout", &r->srvto, nullptr);
    v->num("/root/mdagent/timeout", &r->sendto, nullptr);
    v->num("/root/mddriver/bpchkinterval", &r->bminterval, nullptr);
    v->num("/root/mdagent/mode", &r->optmode, nullptr);
    v->num("/root/mddriver/maxtransize", &r->recoversize, nullptr);
    v->num("/root/mdagent/iteration_times", &r->recoverretry, nullptr);
    v->num("/root/mdagent/starttimeout", &r->mdstartwait, nullptr);
    v->num("/root/mdagent/diskhb/timeout", &r->cpioto, nullptr);
    v->num("/root/mdagent/perf/enable", &r->statistics, "0");
    v->text("/root/mddriver/ioerror/cp/action", r->errcpact, "RESET");
    v->text("/root/mddriver/ioerror/dp/action", r->errdpact, "RESET");
    tb->out("  [o] srvto, sendto, bminterval, optmode, maxtransize, iteration_times, ...");
}

// Fills the parameter slots: parameters numbered from 1, a failed one skipped.
void read_params(const std::string& base, uint32_t paramnum, MOX_PARAMS* slots) {
    uint32_t k = 0;
    for (uint32_t slot = 0; slot < paramnum; ++slot) {
        for (++k; k <= paramnum && k < 2147483647u; ++k) {
            MOX_PARAMS* p = &slots[slot];
            std::memset(p, 0, sizeof *p);
            std::string b = base + "/param" + std::to_string(k);
            ValueList v;
            v.text(b + "/name", p->name, nullptr);
            v.text(b + "/comment", p->comment, "");
            v.num(b + "/type", &p->type, nullptr);
            v.num(b + "/size", &p->size, nullptr);
            v.text(b + "/path", p->path, nullptr);
            v.num(b + "/display", &p->display, nullptr);
            if (v.read() == 0) break;
        }
        if (k > paramnum) return;
    }
}

// Replaces the fixed reply by one with room for the parameters and fills them.
int add_params(const std::string& base, size_t fixed, uint32_t paramnum, void** out, int* outsize) {
    if (paramnum == 0) return 0;
    size_t size = fixed + sizeof(MOX_PARAMS) * paramnum;
    void* bigger = std::calloc(1, size);
    if (bigger == nullptr) {
        RCTR(1, "calloc(%d) failed(%d).", static_cast<int>(size), errno);
        return RC_ERROR_ALLOC;
    }
    std::memcpy(bigger, *out, fixed);
    std::free(*out);
    *out = bigger;
    *outsize = static_cast<int>(size);
    read_params(base, paramnum, reinterpret_cast<MOX_PARAMS*>(static_cast<char*>(bigger) + fixed));
    return 0;
}

int rsc_prop(const char* name, void** out, int* outsize, TraceBlock* tb) {
    char type[32] = "";
    char grp[32] = "";
    if (int r = rc_gmint_chgrsctype(name, type, grp)) return r;
    if (int r = rcapi::alloc_reply(sizeof(MOX_RSC_PROP), out, outsize)) return r;
    auto* p = static_cast<MOX_RSC_PROP*>(*out);
    MOX_RSC_INFO& c = p->common;
    rcapi::set_text(c.name, name);
    rcapi::set_text(c.type, type);
    std::string t(type);
    std::string b = "/root/resource/" + t + "@" + name;
    ValueList v;
    v.text(b + "/comment", c.comment, "");
    v.num("/root/" + t + "/class", &c.class_, "0");
    v.num(b + "/paramnum", &c.paramnum, "0");
    v.num(b + "/act/retry", &c.actretry, nullptr);
    v.num(b + "/act/fo", &c.actfo, nullptr);
    v.num(b + "/act/action", &c.actaction, nullptr);
    v.num(b + "/deact/retry", &c.deactretry, nullptr);
    v.num(b + "/deact/action", &c.deactaction, nullptr);
    v.text("/root/" + t + "/title", p->title, "");
    v.num("/root/" + t + "/icon", &c.icon, "128");
    if (int r = v.read()) return r;
    if (int r = rcapi::rsc_depends(grp, name, c.depends)) return r;
    tb->out("  [o] name: %s", c.name);
    tb->out("  [o] type: %s", c.type);
    tb->out("  [o] paramnum: %u", c.paramnum);
    tb->out("  [o] depends: %s", c.depends);
    return add_params(b, sizeof(MOX_RSC_PROP), c.paramnum, out, outsize);
}

int mon_prop(const char* name, void** out, int* outsize, TraceBlock* tb) {
    char type[32] = "";
    if (int r = rc_gmint_chgmontype(name, type)) return r;
    if (int r = rcapi::alloc_reply(sizeof(MOX_MON_PROP), out, outsize)) return r;
    auto* p = static_cast<MOX_MON_PROP*>(*out);
    MOX_MON_INFO& c = p->common;
    rcapi::set_text(c.name, name);
    rcapi::set_text(c.type, type);
    std::string t(type);
    std::string b = "/root/monitor/" + t + "@" + name;
    ValueList v;
    rcapi::mon_common_values(b, &c, &v);
    v.text("/root/" + t + "/title", p->title, "");
    v.num(b + "/proctrl/priority", &c.nice, nullptr);
    if (int r = v.read()) return r;
    tb->out("  [o] name: %s", c.name);
    tb->out("  [o] type: %s", c.type);
    tb->out("  [o] target: %s", c.target);
    tb->out("  [o] paramnum: %u", c.paramnum);
    return add_params(b, sizeof(MOX_MON_PROP), c.paramnum, out, outsize);
}

int param_frame(const char* func, bool resource, void* in, int insize, void** out, int* outsize) {
    TraceBlock tb(__FILE__, func);
    *out = nullptr;
    *outsize = 0;
    auto req = rcapi::request_copy<RC_DAT_GET_PARAM_IN>(in, insize);
    if (!rcapi::text_ok(req.name) || !rcapi::text_ok(req.path)) return tb.done(RC_ERROR_PARAM);
    tb.in("  [i] name: %s", req.name);
    tb.in("  [i] type: %d", static_cast<int>(req.type));
    tb.in("  [i] path: %s", req.path);
    rcapi::reload_config();
    char type[32] = "";
    int ret = resource ? rc_gmint_chgrsctype(req.name, type, nullptr)
                       : rc_gmint_chgmontype(req.name, type);
    if (ret != 0) return tb.done(ret);
    std::string path = std::string(resource ? "/root/resource/" : "/root/monitor/") + type + "@" +
                       req.name + "/" + req.path;
    int vtype = static_cast<int>(req.type);
    int size = 0;
    int e = xmllib_get_value(path.c_str(), vtype, nullptr, &size);
    if (e != 3 || size <= 0) {
        RCTR(1, "xmllib_get_value(%s) failed(%#x).", path.c_str(), static_cast<unsigned>(e));
        return tb.done(RC_ERROR_XML);
    }
    if ((ret = rcapi::alloc_reply(static_cast<size_t>(size), out, outsize)) != 0)
        return tb.done(ret);
    if ((e = xmllib_get_value(path.c_str(), vtype, *out, &size)) != 0) {
        RCTR(1, "xmllib_get_value(%s) failed(%#x).", path.c_str(), static_cast<unsigned>(e));
        return tb.done(rcapi::fail_reply(RC_ERROR_XML, out, outsize));
    }
    if (rcapi::secret_path(req.path))
        tb.out("  [o] val: ********");
    else if (vtype == 1)
        tb.out("  [o] val: %d", *static_cast<int*>(*out));
    else
        tb.out("  [o] val: %s", static_cast<char*>(*out));
    return tb.done(0);
}

}  // namespace

int rc_api_get_mdagent_info(void*, int, void** out, int* outsize) {
    return fixed_frame<MOX_MDAGENT_INFO>(__func__, out, outsize, mdagent_values);
}

int rc_api_get_mdagentadd_info(void*, int, void** out, int* outsize) {
    return fixed_frame<MOX_MDAGENTADD_INFO>(__func__, out, outsize, mdagentadd_values);
}

int rc_api_get_rsc_prop(void* in, int insize, void** out, int* outsize) {
    return rcapi::name_request(__FILE__, __func__, in, insize, out, outsize, rsc_prop);
}

int rc_api_get_mon_prop(void* in, int insize, void** out, int* outsize) {
    return rcapi::name_request(__FILE__, __func__, in, insize, out, outsize, mon_prop);
}

int rc_api_get_rsc_params(void* in, int insize, void** out, int* outsize) {
    return param_frame(__func__, true, in, insize, out, outsize);
}

int rc_api_get_mon_params(void* in, int insize, void** out, int* outsize) {
    return param_frame(__func__, false, in, insize, out, outsize);
}
