// The shared frame of the short-lived administration commands.
#include "cmdframe.h"

#include <strings.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "apicl.h"
#include "moxxml.h"

#include "cs_text.h"
// Carries a command from loading its configuration to its exit status, with CmdFrame as the record
// of what has been taken. cmdframe_xmlinit raises xmlstep stage by stage, and cmdframe_getinfo
// needs those stages loaded to read settings and open the log. cmdframe_end undoes what xmlstep
// and apicl still count, then lets editret choose the ending routine. The option helpers touch no
// frame, and the status checks expect an API client that the caller has initialised.
int cmdframe_namecheck(const char* argv0, const char* name, const char* badtext) {
    // Directory names do not count: "/x/moxgrp/grp" is compared as "grp". Without a slash the
    // whole of argv0 is used.
    const char* slash = std::strrchr(argv0, '/');
    if (strcasecmp(slash != nullptr ? slash + 1 : argv0, name) == 0) return 0;
    std::printf("%s", badtext != nullptr ? badtext : "command name is invalid.\n");
    std::fflush(stdout);
    return CMD_ERR_COMMAND;
}

// A failing stage does not raise xmlstep, so cmdframe_xmlend later undoes just the stages that
// succeeded. If the module's own policy cannot be loaded, xmlstep stays 2; with 4 already reached
// the call does nothing and returns 0.
int cmdframe_xmlinit(CmdFrame& f) {
    while (f.xmlstep < 4) {
        int rc = 0;
        switch (f.xmlstep) {
            case 0:
                rc = xmllib_init(f.type.c_str());
                break;
            case 1:
                rc = xmllib_load_policy("all");
                break;
            case 2:
                rc = xmllib_load_policy(f.type.c_str());
                break;
            default:
                rc = xmllib_load_config();
                break;
        }
        if (rc != 0) return rc | CMD_XMLERR_BASE;
        ++f.xmlstep;
    }
    return 0;
}

// The case labels are stages already reached, so 4 undoes what cmdframe_xmlinit did at step 3. A
// failure does not stop the loop: the remaining stages are still released.
int cmdframe_xmlend(CmdFrame& f) {
    int last = 0;
    while (f.xmlstep > 0) {
        int rc = 0;
        switch (f.xmlstep) {
            case 4:
                rc = xmllib_unload_config();
                break;
            case 3:
                rc = xmllib_unload_policy(f.type.c_str());
                break;
            case 2:
                rc = xmllib_unload_policy("all");
                break;
            default:
                rc = xmllib_term();
                break;
        }
        // A later failure replaces an earlier one: if unloading the configuration and xmllib_term
        // both fail, the code of xmllib_term is returned.
        if (rc != 0) last = rc | CMD_XMLERR_BASE;
        --f.xmlstep;
    }
    return last;
}

namespace {

// A rest that begins with "/" is a complete key; otherwise it lies under the module's root, so
// "log/level" for type "grp" reads "/root/grp/log/level".
int read_int(const CmdFrame& f, const char* rest, int* value) {
    char key[128];
    if (rest[0] == '/')
        cs::copy_field(key, rest);
    else
        std::snprintf(key, sizeof key, "/root/%s/%s", f.type.c_str(), rest);
    int size = sizeof(int);
    return xmllib_get_value(key, MOXXML_VALUE_INT, value, &size);
}

}  // namespace

int cmdframe_getinfo(CmdFrame& f, bool editret_switch) {
    f.inspath[0] = '\0';
    int level = 0;
    int size = 0;
    if (int rc = read_int(f, "log/level", &level); rc != 0) return rc | CMD_XMLERR_BASE;
    if (int rc = read_int(f, "log/size", &size); rc != 0) return rc | CMD_XMLERR_BASE;
    // Opened as soon as both log settings are known, so the reads below can be traced. If one of
    // them fails, the log stays open until cmdframe_end closes it.
    traceopen(f.type.c_str(), level, size, nullptr);
    CMD_TRACE(4, "loglevel: %d", level);
    CMD_TRACE(4, "logsize : %d", size);
    if (editret_switch) {
        // editret starts at 1, so a run that fails before this point ends through cmdend.
        if (read_int(f, "editret", &f.editret) != 0) f.editret = 0;
        CMD_TRACE(4, "editret  : %s", f.editret != 0 ? "enable" : "disable");
    }
    int len = sizeof f.inspath;
    if (int rc = xmllib_get_value("/root/all/path", MOXXML_VALUE_STRING, f.inspath, &len); rc != 0)
        return rc | CMD_XMLERR_BASE;
    f.inspath[sizeof f.inspath - 1] = '\0';
    CMD_TRACE(4, "inspath : %s", f.inspath);
    if (int rc = read_int(f, "/root/all/core", &f.core); rc != 0) return rc | CMD_XMLERR_BASE;
    CMD_TRACE(4, "core    : %d", f.core);
    return 0;
}

void cmdframe_setcore(const CmdFrame& f) {
    // Room for the longest install path: 1023 characters, "/bin" and the terminator need 1028
    // bytes.
    char bin[1100];
    std::snprintf(bin, sizeof bin, "%s/%s", f.inspath, "bin");
    // A failure here or in setrlimit is only traced; the command goes on.
    if (chdir(bin) != 0) tracesys(-1, errno, CMDFRAME_AT, "chdir(%s)", bin);
    if (f.core == 1) {
        rlimit r{RLIM_INFINITY, RLIM_INFINITY};
        if (setrlimit(RLIMIT_CORE, &r) != 0) tracesys(-1, errno, CMDFRAME_AT, "setrlimit(CORE)");
    }
}

int cmdframe_end(CmdFrame& f, const char* file, int line, const char* func, const char* endname,
                 int ret) {
    trace(4, file, line, func, "%s -> %s", func, endname);
    // The unload code is dropped, so it cannot replace the command's own result.
    if (f.xmlstep != 0) cmdframe_xmlend(f);
    while (f.apicl > 0) {
        traceapicl(apicl_term(f.type.c_str()), CMDFRAME_AT, "apicl_term(%s)", f.type.c_str());
        --f.apicl;
    }
    const int code =
        f.editret != 0 ? cmdend(file, line, func, ret) : cmdend_noeditret(file, line, func, ret);
    // Closed last, because the releases above still write to the log.
    traceclose();
    return code;
}

int cmdframe_ckargc(int argc, int min, int max) {
    return argc < min || argc > max ? CMD_ERR_OPTION : 0;
}

int cmdframe_value(int argc, char** argv, int* i, size_t maxlen, const char** value) {
    // On failure neither *i nor *value changes. On success *value points into argv, and *i stands
    // on the value, so the caller's loop steps past it.
    if (*i + 1 >= argc || argv[*i + 1][0] == '-' || std::strlen(argv[*i + 1]) > maxlen)
        return CMD_ERR_OPTION;
    *value = argv[++*i];
    return 0;
}

int cmdframe_apito(const char* value, unsigned int* seconds) {
    if (int rc = cknum_uint(value, seconds); rc != 0) return rc;
    return *seconds < 1 || *seconds > 86400 ? CMD_ERR_OPTMAX : 0;
}

int cmdframe_svstat(void* h, const char* svname, bool ex) {
    MOX_SRV_STAT_EX rec{};
    int size =
        ex ? static_cast<int>(sizeof(MOX_SRV_STAT_EX)) : static_cast<int>(sizeof(MOX_SRV_STAT));
    uint32_t stat = 0;
    int rc = 0;
    if (ex) {
        rc = apicl_srvstat_get_ex(h, svname, &rec, &size);
        traceapicl(rc, CMDFRAME_AT, "apicl_srvstat_get_ex(%s)", svname);
        stat = rec.stat;
    } else {
        MOX_SRV_STAT plain{};
        rc = apicl_srvstat_get(h, svname, &plain, &size);
        traceapicl(rc, CMDFRAME_AT, "apicl_srvstat_get(%s)", svname);
        stat = plain.stat;
    }
    // The name in this query is a server's, whereas the group operations turn the same code into
    // an unknown group.
    if (rc == RC_ERROR_NAME) return CMD_ERR_SV_EXIST;
    if (rc != 0) return rc;
    const int st = static_cast<int>(stat);
    CMD_TRACE(4, "sv=%s status : %s (%#x)", svname, makestr_svstat(st), stat);
    // States 0, 1 and 3 pass and 9 gives 32; any other, such as 2, falls through to 34.
    if (st == 0 || st == 1 || st == 3) return 0;
    if (st == 9) {
        CMD_TRACE(1, "sv=%s invalid status.", svname);
        return CMD_ERR_SV_STAT;
    }
    CMD_TRACE(1, "sv=%s not activate.", svname);
    return CMD_ERR_SV_OFFLINE;
}

int cmdframe_cksvstat(const char* target, const char* local, bool ex) {
    // A target that is not a configured server is refused before a connection is opened.
    if (int rc = cksv(target); rc != 0) return rc;
    void* h = nullptr;
    int rc = apicl_connect(local, &h);
    traceapicl(rc, CMDFRAME_AT, "apicl_connect(%s)", local);
    if (rc != 0) return rc;
    rc = cmdframe_svstat(h, target, ex);
    apicl_close(h);
    return rc;
}
