// reg_init / reg_term: the first initialisation reads the install path and the registry
// settings and creates the registry root; the last termination drops the lock list, cancels
// every pending delayed reset and closes the log.
#include <cstdio>
#include <cstring>

#include "cs_format.h"
#include "moxxml.h"
#include "reg_state.h"

namespace {

// Only the install path from the policy "all" is required. The directory and the event time flag
// from the policy "reg" fall back to "work/reg" and 1, so trouble with that policy never makes
// this fail. The caller must have the configuration library initialised and loaded.
int loadinfo(char* instpath, size_t instlen, char* regdir, size_t dirlen) {
    REG_ENTER("reg_loadinfo", 8);
    int rc = xmllib_load_policy("all");
    if (rc != 0) {
        REGLOG_AT("reg_loadinfo", 1, "xmllib_load_policy(all) failed(ret:%d)", rc);
        return REG_ERR_POLICY;
    }
    int size = static_cast<int>(instlen);
    rc = xmllib_get_value("/root/all/path", MOXXML_VALUE_STRING, instpath, &size);
    if (rc != 0) {
        REGLOG_AT("reg_loadinfo", 1, "xmllib_get_value(%s) failed(ret:%d)", "/root/all/path", rc);
        xmllib_unload_policy("all");
        return REG_ERR_POLICY_VALUE;
    }
    if ((rc = xmllib_unload_policy("all")) != 0) {
        REGLOG_AT("reg_loadinfo", 1, "xmllib_unload_policy(all) failed(ret:%d)", rc);
    }
    // The defaults are set before the load, so they hold when the policy "reg" cannot be loaded at
    // all.
    std::snprintf(regdir, dirlen, "%s", "work/reg");
    evttimeflag = 1;
    rc = xmllib_load_policy("reg");
    if (rc != 0) {
        REGLOG_AT("reg_loadinfo", 1, "xmllib_load_policy(reg) failed(ret:%d)", rc);
    } else {
        size = static_cast<int>(dirlen);
        rc = xmllib_get_value("/root/reg/dir", MOXXML_VALUE_STRING, regdir, &size);
        if (rc != 0) {
            REGLOG_AT("reg_loadinfo", 1, "xmllib_get_value(%s) failed(ret:%d)", "/root/reg/dir",
                      rc);
            // The failed read was given regdir as its buffer, so the default is written again
            // instead of being assumed intact.
            std::snprintf(regdir, dirlen, "%s", "work/reg");
        }
        int32_t flag = 1;
        size = sizeof flag;
        rc = xmllib_get_value("/root/reg/evttime", MOXXML_VALUE_INT, &flag, &size);
        if (rc != 0) {
            REGLOG_AT("reg_loadinfo", 1, "xmllib_get_value(%s) failed(ret:%d)", "/root/reg/evttime",
                      rc);
            flag = 1;
        }
        evttimeflag = flag;
        if ((rc = xmllib_unload_policy("reg")) != 0) {
            REGLOG_AT("reg_loadinfo", 1, "xmllib_unload_policy(reg) failed(ret:%d)", rc);
        }
    }
    REGLOG_AT("reg_loadinfo", 4, "instpath:%s,regpath:%s", instpath, regdir);
    REG_EXIT("reg_loadinfo", 8, 0);
    return 0;
}

}  // namespace

// The library lock is held through the whole first initialisation, so a second caller waits and
// then only raises the count. Each successful call needs its own reg_term.
MOX_API int reg_init(const char* type) {
    if (type == nullptr || type[0] == '\0') return REG_ERR_INVALID_ARG;
    reg::Lock lock;
    if (regref > 0) {
        ++regref;
        lock.release();
        REGLOG(2, "already initialized(type:%s)", type);
        return 0;
    }
    // The heads are fixed nodes that carry no value; the first real entry is the one behind pnext.
    plhead.pnext = nullptr;
    prhead.pnext = nullptr;
    int rc = xmllib_init("reg");
    if (rc != 0) return REG_ERR_XMLINIT;
    rc = xmllib_load_config();
    if (rc != 0) {
        xmllib_term();
        return REG_ERR_LOADCONFIG;
    }
    // loginit reads the log level and size from the policy "reg", so it must run after
    // xmllib_load_config and before xmllib_term. Earlier failures are told by the return code
    // alone.
    reg::loginit();
    REG_ENTER(__func__, 4);

    char instpath[1024] = {};
    char regdir[1024] = {};
    rc = loadinfo(instpath, sizeof instpath, regdir, sizeof regdir);
    if (rc != 0) {
        REGLOG(1, "reg_loadinfo() failed(ret:%d)", rc);
        xmllib_unload_config();
        xmllib_term();
        reg::logterm();
        return REG_ERR_LOADINFO;
    }
    // The settings now sit in local buffers and evttimeflag, so the configuration can go; a
    // failure to close it is only logged.
    if ((rc = xmllib_unload_config()) != 0) {
        REGLOG(1, "xmllib_unload_config() failed(ret:%d)", rc);
    }
    if ((rc = xmllib_term()) != 0) REGLOG(1, "xmllib_term() failed(ret:%d)", rc);

    // A root cut to its field would be another directory, shared by every reader of it.
    if (!cs::format_field(regroot, "%s/%s", instpath, regdir)) {
        REGLOG(1, "registry root over %zu characters(%s/%s)", sizeof regroot - 1, instpath, regdir);
        reg::logterm();
        return REG_ERR_MKDIR;
    }
    // With the install path /opt/mox and the default directory, regroot is /opt/mox/work/reg here.
    rc = reg_credir(regroot);
    if (rc != 0) {
        REGLOG(1, "reg_credir(%s) failed(ret:%d)", regroot, rc);
        reg::logterm();
        return REG_ERR_MKDIR;
    }
    // Counted only once every step has succeeded: after a failure regref is still 0 and the next
    // call starts from the beginning.
    ++regref;
    lock.release();
    REGLOG(4, "INIT(type:%s,ref:%d)", type, regref);
    REG_EXIT(__func__, 4, 0);
    return 0;
}

// After two inits, the first term takes regref from 2 to 1 and leaves lists and log alone; the
// second takes it to 0 and cleans up.
MOX_API int reg_term(const char* type) {
    if (type == nullptr || type[0] == '\0') return REG_ERR_INVALID_ARG;
    REG_ENTER(__func__, 4);
    reg::Lock lock;
    if (regref <= 0) {
        lock.release();
        REGLOG(1, "not initialize(type:%s)", type);
        reg::logterm();
        return REG_ERR_NOT_INIT;
    }
    --regref;
    REGLOG(4, "term(type:%s,ref:%d)", type, regref);
    if (regref == 0) {
        reg::rm_lockq();
        reg::rm_resetq();
        // Joining with the lock still held would deadlock with a thread that waits for it to
        // remove its entry.
        lock.release();
        reg::join_reset_threads();
        REG_EXIT(__func__, 4, 0);
        reg::logterm();
        return 0;
    }
    lock.release();
    REG_EXIT(__func__, 4, 0);
    return 0;
}
