// The group command's pre-checks and its six operations: each operation is one request to
// the target server's control daemon, whose answer is folded per operation; printing the
// group's server reads the local resource-management segment instead.
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "apicl.h"
#include "grp.h"
#include "shmrm.h"

namespace {

// Printing the group's server reads the local resource-management segment. Its attach is
// most of that step's time, so it is made while the checks' answers are on their way; what
// it found is traced and read where the step has always been, after the checks.
struct EarlyAttach {
    bool made = false;
    int rc = 0;
};
EarlyAttach g_rm;

void attach_rm_early(void*) {
    g_rm.rc = shmrm_attach();
    g_rm.made = true;
}

void drop_rm_early() {
    if (g_rm.made && g_rm.rc == 0) shmrm_detach();
    g_rm.made = false;
}

int ckgrpexist(void* h, const char* grpname) {
    int size = 0;
    int rc = apicl_grp_enum(h, nullptr, nullptr, &size);
    traceapicl(rc, CMDFRAME_AT, "apicl_grp_enum(size)");
    if (rc != 0 && rc != AC_ERROR_BUFFER && rc != 0x2000006) return rc;
    if (size <= 0) {
        CMD_TRACE(1, "apicl_grp_enum() size error.");
        return CMD_ERR_INTERNAL;
    }
    std::vector<MOX_NAME> names;
    try {
        names.resize((static_cast<size_t>(size) + sizeof(MOX_NAME) - 1) / sizeof(MOX_NAME));
    } catch (const std::bad_alloc&) {
        return CMD_ERR_INTERNAL;
    }
    rc = apicl_grp_enum(h, nullptr, names.data(), &size);
    traceapicl(rc, CMDFRAME_AT, "apicl_grp_enum()");
    if (rc != 0) return rc;
    const size_t count = std::min(names.size(), static_cast<size_t>(size) / sizeof(MOX_NAME));
    for (size_t i = 0; i < count; ++i) {
        if (strncmp(names[i].name, grpname, sizeof names[i].name) == 0) return 0;
    }
    CMD_TRACE(1, "grp=%s not exist.", grpname);
    return GRP_ERR_NAME;
}

void trace_outcome(int rc, const char* call) {
    char name[128];
    makeerrstr(rc, name);
    CMD_TRACE(rc == 0 ? 4 : 1, "%s -> %s(%#x)", call, name, static_cast<unsigned>(rc));
}

int grpstart(const MOX_GRP_OPTION* o) {
    if (o->grpname[0] != '\0')
        CMD_TRACE(2, "desthost=%s grp=%s start. (f=%d)", o->desthost, o->grpname, o->force);
    else
        CMD_TRACE(2, "desthost=%s all group start. (f=%d)", o->desthost, o->force);
    int rc = apiclw_grp_start(o->desthost, o->grpname, static_cast<uint32_t>(o->force));
    trace_outcome(rc, "apiclw_grp_start");
    if (rc == RC_ERROR_NAME) return GRP_ERR_NAME;
    if (rc == RC_ERROR_NOTSTARTABLE) return GRP_ERR_NOTSTARTABLE;
    return rc;
}

int grpstop(const MOX_GRP_OPTION* o) {
    if (o->grpname[0] != '\0')
        CMD_TRACE(2, "desthost=%s grp=%s stop. (f=%d)", o->desthost, o->grpname, o->force);
    else
        CMD_TRACE(2, "desthost=%s all group stop. (f=%d)", o->desthost, o->force);
    int rc = apiclw_grp_stop(o->desthost, o->grpname, static_cast<uint32_t>(o->force));
    trace_outcome(rc, "apiclw_grp_stop");
    return rc == RC_ERROR_NAME ? GRP_ERR_NAME : rc;
}

int grpmove(const MOX_GRP_OPTION* o) {
    if (o->grpname[0] != '\0')
        CMD_TRACE(2, "desthost=%s -> acthost=%s grp=%s move.", o->desthost, o->acthost, o->grpname);
    else
        CMD_TRACE(2, "desthost=%s -> acthost=%s all group move.", o->desthost, o->acthost);
    int rc = apiclw_grp_move(o->desthost, o->acthost, o->grpname, 0);
    trace_outcome(rc, "apiclw_grp_move");
    if (rc == RC_ERROR_NAME) return GRP_ERR_NAME;
    if (rc == RC_ERROR_ONLINEOTHERNOW) return GRP_ERR_MOVEOTHER;
    if (rc == RC_ERROR_NOTSTARTABLE) return GRP_ERR_NODEST;
    return rc;
}

int grpmigrate(const MOX_GRP_OPTION* o) {
    if (o->grpname[0] != '\0')
        CMD_TRACE(2, "desthost=%s -> acthost=%s grp=%s migrate.", o->desthost, o->acthost,
                  o->grpname);
    else
        CMD_TRACE(2, "desthost=%s -> acthost=%s all VM group migrate.", o->desthost, o->acthost);
    int rc = apiclw_grp_migrate(o->desthost, o->acthost, o->grpname, 0);
    trace_outcome(rc, "apiclw_grp_migrate");
    if (rc == RC_ERROR_NAME) return GRP_ERR_NAME;
    if (rc == RC_ERROR_ONLINEOTHERNOW) return GRP_ERR_MIGRATEOTHER;
    return rc;
}

// Never fails: whatever cannot be read prints an empty line.
int grpserver(const MOX_GRP_OPTION* o) {
    char cur[256] = {};
    int rc = g_rm.made ? g_rm.rc : shmrm_attach();
    g_rm.made = false;
    traceshmrm(rc, CMDFRAME_AT, "shmrm_attach()");
    if (rc == 0) {
        int get = shmrm_getgrpsv(o->grpname, cur);
        traceshmrm(get, CMDFRAME_AT, "shmrm_getgrpsv(%s)", o->grpname);
        if (get != 0) cur[0] = '\0';
        cur[sizeof cur - 1] = '\0';
        shmrm_detach();
    }
    std::printf("%s\n", cur);
    std::fflush(stdout);
    return 0;
}

int grpwaitstop(const MOX_GRP_OPTION* o) {
    CMD_TRACE(2, "desthost=%s grp=%s wait cancel.", o->desthost, o->grpname);
    int rc = apiclw_grpwait_cancel(o->desthost, o->grpname, 0);
    trace_outcome(rc, "apiclw_grpwait_cancel");
    if (rc == RC_ERROR_NAME) return GRP_ERR_NAME;
    if (rc == RC_ERROR_NOTSTARTABLE) return GRP_ERR_NOTSTARTABLE;
    return rc;
}

}  // namespace

int cksvgrp(void* h, const MOX_GRP_OPTION* opt) {
    // The checks' queries, all read-only, in the order the checks below make them: asked
    // together, they cost one round trip instead of one each.
    if (opt->grpname[0] != '\0') {
        apicl_ahead_grp_enum(h, nullptr);
        apicl_ahead_grp_enum(h, nullptr);
    }
    apicl_ahead_srvstat_get(h, opt->desthost);
    if (opt->acthost[0] != '\0') apicl_ahead_srvstat_get(h, opt->acthost);
    apicl_ahead_send_with(h, opt->option == 5 ? attach_rm_early : nullptr, nullptr);
    int rc = 0;
    if (opt->grpname[0] != '\0') rc = ckgrpexist(h, opt->grpname);
    if (rc == 0) rc = cmdframe_svstat(h, opt->desthost, false);
    if (rc == 0 && opt->acthost[0] != '\0') rc = cmdframe_svstat(h, opt->acthost, false);
    if (rc != 0) drop_rm_early();
    return rc;
}

int grpoperate(const MOX_GRP_OPTION* opt) {
    switch (opt->option) {
        case 1:
            return grpstart(opt);
        case 2:
            return grpstop(opt);
        case 3:
            return grpmove(opt);
        case 4:
            return grpmigrate(opt);
        case 5:
            return grpserver(opt);
        default:
            return grpwaitstop(opt);
    }
}
