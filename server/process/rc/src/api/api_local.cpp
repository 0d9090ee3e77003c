// Small requests on this server alone: cancelling a group's dependency wait (code 67),
// setting and reading the CPU-frequency level (57, 58) and the list of resources a
// resource depends on, or that depend on it (75).
#include <cstdio>
#include <cstring>
#include <string>

#include "api.h"
#include "api_frame.h"
#include "gmint.h"
#include "gmint_api.h"
#include "rc.h"
#include "rc_dat_info.h"
#include "rc_util.h"

using rcapi::TraceBlock;

int rc_api_grpwait_cancel(void* in, int insize, void** out, int* outsize) {
    TraceBlock tb(__FILE__, __func__);
    auto req = rcapi::request_copy<RC_DAT_GRPWAIT_CANCEL_IN>(in, insize);
    tb.in("  [i] name: %.255s", req.name);
    tb.in("  [i] opt: %#x", req.opt);
    *out = nullptr;
    *outsize = 0;
    if (!rcapi::text_ok(req.name)) return tb.done(RC_ERROR_PARAM);
    return tb.done(rc_gmint_cancel_grpwait(req.name, static_cast<int>(req.opt)));
}

int rc_api_set_cpufreq(void* in, int insize, void** out, int* outsize) {
    TraceBlock tb(__FILE__, __func__);
    auto req = rcapi::request_copy<RC_DAT_SET_CPUFREQ_IN>(in, insize);
    tb.in("  [i] value: %.31s", req.value);
    *out = nullptr;
    *outsize = 0;
    if (!rcapi::text_ok(req.value)) return tb.done(RC_ERROR_PARAM);
    int ret = rc_gmint_set_cpufreq(req.value);
    if (ret != 0)
        RCTR(1, "rc_gmint_set_cpufreq(%s) failed(%#x).", req.value, static_cast<unsigned>(ret));
    return tb.done(ret);
}

int rc_api_get_cpufreq(void*, int, void** out, int* outsize) {
    TraceBlock tb(__FILE__, __func__);
    if (int r = rcapi::alloc_reply(sizeof(MOX_CPUFREQ_INFO), out, outsize); r != 0)
        return tb.done(r);
    auto* rep = static_cast<MOX_CPUFREQ_INFO*>(*out);
    if (int r = rc_gmint_get_cpufreq(rep->value); r != 0)
        return tb.done(rcapi::fail_reply(r, out, outsize));
    tb.out("  [o] value: %s", rep->value);
    return tb.done(0);
}

int rc_api_get_rsc_depend_list(void* in, int insize, void** out, int* outsize) {
    TraceBlock tb(__FILE__, __func__);
    auto req = rcapi::request_copy<RC_DAT_GET_RSC_DEPENDENCY_IN>(in, insize);
    tb.in("  [i] opt: %u", req.opt);
    tb.in("  [i] grpname: %.255s", req.grpname);
    tb.in("  [i] rscname: %.255s", req.rscname);
    *out = nullptr;
    *outsize = 0;
    if (!rcapi::text_ok(req.grpname) || !rcapi::text_ok(req.rscname))
        return tb.done(RC_ERROR_PARAM);
    if (req.opt > 1) {
        RCTR(1, "invalid opt(%d).", static_cast<int>(req.opt));
        return tb.done(RC_ERROR_PARAM);
    }
    if (req.grpname[0] == '\0') {
        char grp[32] = "";
        if (int r = rc_gmint_chgrsctype(req.rscname, nullptr, grp); r != 0) return tb.done(r);
        rcapi::set_text(req.grpname, grp);
        if (req.grpname[0] == '\0') {
            RCTR(1, "grpname is empty.");
            return tb.done(RC_ERROR_OTHER);
        }
    }
    char* depend = nullptr;
    char* depended = nullptr;
    if (int r = rc_api_get_rsc_dependency(req.grpname, req.rscname, &depend, &depended); r != 0)
        return tb.done(r);
    char* list = req.opt == 0 ? depend : depended;
    std::vector<std::string> names;
    for (char* s = list != nullptr ? blkstrhead(list) : nullptr; s != nullptr; s = blkstrnext(s))
        names.emplace_back(s);
    std::free(depend);
    std::free(depended);
    if (names.empty()) {
        RCTR(4, "no registered resource.");
        return tb.done(0);
    }
    if (int r = rcapi::alloc_reply(4 + names.size() * sizeof(MOX_NAME_INFO), out, outsize); r != 0)
        return tb.done(r);
    auto* rep = static_cast<RC_DAT_GET_RSC_DEPENDENCY_OUT*>(*out);
    rep->num = static_cast<uint32_t>(names.size());
    for (size_t i = 0; i < names.size(); ++i) {
        rcapi::set_text(rep->names[i].name, names[i]);
        tb.out("  [o] names[%d]: %s", static_cast<int>(i), names[i].c_str());
    }
    return tb.done(0);
}
