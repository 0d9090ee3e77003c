// The resource command's operations: start and stop go to the server where the resource's
// group runs (or the named one) and fold the daemon's answer; the server print and the
// failover count read and write the local resource-management segment.
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "apicl.h"
#include "rsc.h"
#include "shmrm.h"

#include "cs_text.h"
namespace {

int getgrpstat(void* h, const char* grpname, char* exec) {
    int size = 0;
    int rc = apicl_srv_enum(h, nullptr, &size);
    traceapicl(rc, CMDFRAME_AT, "apicl_srv_enum(size)");
    if (rc != AC_ERROR_BUFFER) return rc == 0 ? CMD_ERR_INTERNAL : rc;
    if (size <= 0) return CMD_ERR_INTERNAL;
    std::vector<MOX_NAME> servers;
    std::vector<uint32_t> grpstat;
    try {
        servers.resize((static_cast<size_t>(size) + sizeof(MOX_NAME) - 1) / sizeof(MOX_NAME));
    } catch (const std::bad_alloc&) {
        return CMD_ERR_INTERNAL;
    }
    rc = apicl_srv_enum(h, servers.data(), &size);
    traceapicl(rc, CMDFRAME_AT, "apicl_srv_enum()");
    if (rc != 0) return rc;
    servers.resize(std::min(servers.size(), static_cast<size_t>(size) / sizeof(MOX_NAME)));
    // The record's fixed part, then one 32-bit status per server.
    const size_t head = sizeof(MOX_GRPSRV_STAT) / sizeof(uint32_t);
    try {
        grpstat.assign(head + servers.size(), 0);
    } catch (const std::bad_alloc&) {
        return CMD_ERR_INTERNAL;
    }
    int gsize = static_cast<int>(grpstat.size() * sizeof(uint32_t));
    rc = apicl_grpstat_srv_get(h, grpname, reinterpret_cast<MOX_GRPSRV_STAT*>(grpstat.data()),
                               &gsize);
    traceapicl(rc, CMDFRAME_AT, "apicl_grpstat_srv_get(%s)", grpname);
    if (rc == RC_ERROR_NAME) return RSC_ERR_NAME;
    if (rc != 0) return rc;
    for (size_t i = 0; i < servers.size(); ++i) {
        const uint32_t st = grpstat[head + i];
        if (st == 0 || st == 1 || st == 3) {
            std::snprintf(exec, 256, "%.255s", servers[i].name);
            break;
        }
        if (st == 9) CMD_TRACE(1, "grpname=%s invalid status.", grpname);
    }
    CMD_TRACE(4, "execute server=%s", exec);
    return 0;
}

// The server a start or stop goes to when none was named: where the group runs, as the
// target's control daemon sees it.
int ckgrpstat(const char* desthost, const char* grpname, char* exec) {
    cs::copy_field(exec, 256, desthost);
    if (int rc = cksv(desthost); rc != 0) return rc;
    void* h = nullptr;
    int rc = apicl_connect(desthost, &h);
    traceapicl(rc, CMDFRAME_AT, "apicl_connect(%s)", desthost);
    if (rc != 0) return rc;
    rc = getgrpstat(h, grpname, exec);
    apicl_close(h);
    return rc;
}

int fold(int rc, bool start, bool local) {
    switch (rc) {
        case RC_ERROR_BUSY:
            return RSC_ERR_BUSY;
        case RC_ERROR_SOMEERROR:
            return RSC_ERR_SOME;
        case RC_ERROR_BOOTWAIT:
            return RSC_ERR_BOOTWAIT;
        case RC_ERROR_NOTCORRESPONDING:
            return RSC_ERR_NOTCORRESPONDING;
        case RC_ERROR_NAME:
            return RSC_ERR_NAME;
        case RC_ERROR_ONLINELOCALNOW:
            return !start || local ? RSC_ERR_ONLINELOCAL : RSC_ERR_ONLINEOTHER;
        case RC_ERROR_ONLINEOTHERNOW:
            return RSC_ERR_ONLINEOTHER;
        case RC_ERROR_OFFLINENOW:
            return RSC_ERR_OFFLINENOW;
        case RC_ERROR_DEST:
            return RSC_ERR_DEST;
        case RC_ERROR_NOTSTARTABLE:
            return start ? RSC_ERR_NOTSTARTABLE : rc;
        case RC_ERROR_ONLINE:
            return RSC_ERR_ONLINE;
        case RC_ERROR_OFFLINE:
            return RSC_ERR_OFFLINE;
        default:
            return rc;
    }
}

int rscstartstop(const MOX_RSC_OPTION* o, bool start) {
    CMD_TRACE(2, "rsc(%s) %s(desthost=%s type=%s grp=%s f=%d).", o->rscname,
              start ? "start" : "stop", o->desthost, o->rsctype, o->grpname, o->force);
    char exec[256] = {};
    if (rsc_named) {
        cs::copy_field(exec, o->desthost);
    } else if (int rc = ckgrpstat(o->desthost, o->grpname, exec); rc != 0) {
        return rc;
    }
    const auto force = static_cast<uint32_t>(o->force);
    int rc = start ? apiclw_rsc_start(exec, o->rscname, o->rsctype, o->grpname, force)
                   : apiclw_rsc_stop(exec, o->rscname, o->rsctype, o->grpname, force);
    traceapicl(rc, CMDFRAME_AT, "apiclw_rsc_%s(%s, %s)", start ? "start" : "stop", exec,
               o->rscname);
    return fold(rc, start, std::strcmp(exec, o->desthost) == 0);
}

// Never fails: whatever cannot be read prints an empty line.
int rscsrv(const MOX_RSC_OPTION* o) {
    char name[256] = {};
    int rc = shmrm_attach();
    traceshmrm(rc, CMDFRAME_AT, "shmrm_attach()");
    if (rc == 0) {
        int pri = -1;
        rc = shmrm_getrscsv(nullptr, nullptr, o->rscname, &pri);
        traceshmrm(rc, CMDFRAME_AT, "shmrm_getrscsv(%s)", o->rscname);
        if (rc == 0 && pri < 0) CMD_TRACE(4, "rsc(%s) not active. (pri=%d)", o->rscname, pri);
        if (rc == 0 && pri >= 0 && rscchgsrvname(pri, name) != 0) name[0] = '\0';
        shmrm_detach();
    }
    std::printf("%s\n", name);
    std::fflush(stdout);
    return 0;
}

int rscfocnt(const MOX_RSC_OPTION* o, bool clear) {
    int rc = shmrm_attach();
    traceshmrm(rc, CMDFRAME_AT, "shmrm_attach()");
    if (rc != 0) return CMD_ERR_INTERNAL;
    int threshold = 0;
    int count = 0;
    rc = xml_getfocntinfo(&threshold, o->rsctype, o->rscname);
    if (rc == 0 && clear) {
        int set = shmrm_setrscfocnt(o->grpname, o->rsctype, o->rscname, 0);
        if (set != 0) {
            CMD_TRACE(1, "Failed to clear failover count.(%#x)\n", static_cast<unsigned>(set));
            rc = CMD_ERR_INTERNAL;
        }
    } else if (rc == 0) {
        int get = shmrm_getrscfocnt(o->grpname, o->rsctype, o->rscname, &count);
        if (get != 0) {
            CMD_TRACE(1, "Failed to get failover count.(%#x)\n", static_cast<unsigned>(get));
            rc = CMD_ERR_INTERNAL;
        }
    }
    if (rc == 0) {
        const char* dashes =
            "----------------------------------------------------------------------\n";
        std::printf("%s", dashes);
        std::printf("  Resource\t\t: %s\n", o->rscname);
        std::printf("    Failover Count\t: %d/%d\n", count, threshold);
        std::printf("%s", dashes);
        std::fflush(stdout);
    }
    shmrm_detach();
    return rc;
}

}  // namespace

int rscoperate(MOX_RSC_OPTION* opt) {
    switch (opt->option) {
        case 1:
            return rscstartstop(opt, true);
        case 2:
            return rscstartstop(opt, false);
        case 4:
            return rscsrv(opt);
        case 5:
            return rscfocnt(opt, false);
        default:
            return rscfocnt(opt, true);
    }
}
