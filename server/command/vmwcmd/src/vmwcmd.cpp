// moxvmwcmd: one power-state reading of an ESX-hosted VM for the VM monitor. It logs in to
// the local host agent or a vCenter with the password read from standard input, finds the
// VM on the monitored host and prints 10 (on), 11 (off or not there) or 12 (unknown, also
// when the service could not be asked) without a line end; that code is also its exit
// status. A failed start-up prints nothing and ends with 12.
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "esx_client.h"
#include "moxlog.h"
#include "moxxml.h"
#include "shmrm.h"

#include "cs_text.h"
namespace {

constexpr int kOn = 10, kOff = 11, kUnknown = 12;
constexpr const char* kType = "vmw";

struct ST_VCENTER {
    char host[1024];
    char username[256];
    char password[256];
};
struct ST_GUESTOS {
    char datastore[256];
    char esxserverip[46];
};
struct ST_PARAM {
    int32_t vcuse;
    int32_t vmtype;
    const char* pmonname;
    char prscname[33];
    char vmname[256];
    char UUID[256];
    char vmpath[256];
    char libpath[1024];
    char username[256];
    char password[256];
    ST_VCENTER vcenter;
    ST_GUESTOS guestos;
    char srcpool[256];
    int32_t cond;
    int32_t reqtimeout;
    char monhost[1024];
    int32_t execretry;
};
ST_PARAM stParam;

struct VMW_CONFIG {
    char inspath[1024];
    int32_t timeout;
};
VMW_CONFIG gvmwconfig;

esx::Connection* gconn = nullptr;
int giLoadPolicyFlag = 0;
bool gConfigLoaded = false;
bool gShmrmFlag = false;
LOGLIB_OBJ* gLogHandle = nullptr;

void trace_line(int level, const char* file, int line, const char* func, const char* text) {
    if (gLogHandle == nullptr) return;
    if (stParam.pmonname != nullptr && stParam.pmonname[0] != '\0')
        log_trace(gLogHandle, level, file, line, func, "%-8s: %s", stParam.pmonname, text);
    else
        log_trace(gLogHandle, level, file, line, func, "%s", text);
}

void Trace(int level, const char* file, int line, const char* func, const char* format, ...)
    __attribute__((format(printf, 5, 6)));
void Trace(int level, const char* file, int line, const char* func, const char* format, ...) {
    char text[1024];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    trace_line(level, file, line, func, text);
}
#define CMDTRACE(lv, ...) Trace(lv, __FILE__, __LINE__, __func__, __VA_ARGS__)

int xmlinit() {
    if (xmllib_init("vmwcmd") != 0) return 1;
    const std::pair<const char*, int> policies[] = {{"all", 8}, {"rm", 4}, {"vmw", 2}, {"vm", 1}};
    for (const auto& [name, flag] : policies) {
        if (xmllib_load_policy(name) != 0) return 1;
        giLoadPolicyFlag |= flag;
    }
    if (xmllib_load_config() != 0) return 1;
    gConfigLoaded = true;
    return 0;
}

void vmw_unload_policy() {
    const std::pair<const char*, int> policies[] = {{"vm", 1}, {"vmw", 2}, {"rm", 4}, {"all", 8}};
    for (const auto& [name, flag] : policies) {
        if (!(giLoadPolicyFlag & flag)) continue;
        if (int r = xmllib_unload_policy(name); r != 0)
            CMDTRACE(2, "fail to unload %s.pol policy .ret:%d", name, r);
        giLoadPolicyFlag &= ~flag;
    }
    if (gConfigLoaded) {
        if (int r = xmllib_unload_config(); r != 0)
            CMDTRACE(2, "fail to unload mox.conf .ret:%d", r);
        gConfigLoaded = false;
    }
}

void loginit() {
    int32_t level = 4, size = 1000000;
    int sz = sizeof level;
    if (xmllib_get_value("/root/vmw/log/level", MOXXML_VALUE_INT, &level, &sz) != 0) level = 4;
    sz = sizeof size;
    if (xmllib_get_value("/root/vmw/log/size", MOXXML_VALUE_INT, &size, &sz) != 0) size = 1000000;
    if (log_init("vmwcmd", &gLogHandle, level, size, nullptr) != 0) gLogHandle = nullptr;
}

void vmw_set_shmmsg(int result, const char* text) {
    char buf[128] = {};
    cs::copy_field(buf, text);
    if (int r = shmrm_setdescript(nullptr, kType, stParam.pmonname, buf, sizeof buf); r != 0)
        CMDTRACE(1, "shmrm_setdescript() failed. (ret=%d %s/%s/%s/%d)", r, kType, stParam.pmonname,
                 buf, static_cast<int>(sizeof buf));
    if (int r = shmrm_setmonret(kType, stParam.pmonname, result); r != 0)
        CMDTRACE(1, "shmrm_setmonret() failed. (ret=%d %s/%s/%d)", r, kType, stParam.pmonname,
                 result);
}

// The value after an option: at most `max` characters and, unless `dash_ok`, not an
// option itself; nullptr when there is none that fits.
const char* value_of(int argc, char** argv, int& i, size_t max, bool dash_ok) {
    if (i + 1 >= argc) return nullptr;
    const char* v = argv[i + 1];
    if ((!dash_ok && v[0] == '-') || std::strlen(v) > max) return nullptr;
    ++i;
    return v;
}

bool is(const char* w, const char* option) {
    return strcasecmp(w, option) == 0;
}

int CheckParam(int argc, char** argv) {
    std::memset(&stParam, 0, sizeof stParam);
    if (argc >= 15) {
        CMDTRACE(1, "invalid parameter, %d", argc);
        return 1;
    }
    bool by_path = false, by_name = false;
    for (int i = 1; i < argc; ++i) {
        const char* w = argv[i];
        const char* next = i + 1 < argc ? argv[i + 1] : "";
        if (is(w, "-u")) {
            const char* v = value_of(argc, argv, i, 256, false);
            // A name of the whole 256 characters does not fit its field with the terminator.
            if (v && !cs::copy_field(stParam.username, v)) {
                CMDTRACE(1, "invalid parameter. username=[%s],[%s] ", w, next);
                return 1;
            }
        } else if (is(w, "-x")) {
            const char* v = value_of(argc, argv, i, 256, false);
            if (v == nullptr || !cs::copy_field(stParam.vmpath, v)) {
                CMDTRACE(1, "invalid parameter. vmpath=[%s],[%s] ", w, next);
                return 1;
            }
            by_path = true;
        } else if (is(w, "-n")) {
            if (i + 1 >= argc) continue;  // a missing value is skipped
            const char* v = value_of(argc, argv, i, 32, true);
            if (v == nullptr) {
                CMDTRACE(1, "invalid parameter. vmname=[%s],[%s] ", w, next);
                return 1;
            }
            cs::copy_field(stParam.vmname, v);
            by_name = true;
        } else if (is(w, "-h")) {
            const char* v = value_of(argc, argv, i, 256, false);
            if (v == nullptr) {
                CMDTRACE(1, "invalid parameter. host=[%s],[%s] ", w, next);
                return 1;
            }
            cs::copy_field(stParam.vcenter.host, v);
        } else if (is(w, "-m")) {
            const char* v = value_of(argc, argv, i, 32, false);
            if (v == nullptr) {
                CMDTRACE(1, "invalid parameter. monitor name=[%s],[%s] ", w, next);
                return 1;
            }
            stParam.pmonname = v;
        } else if (is(w, "-i")) {
            const char* v = value_of(argc, argv, i, 45, false);
            if (v == nullptr) {
                CMDTRACE(1, "invalid parameter. guestos.esxserverip=[%s],[%s] ", w, next);
                return 1;
            }
            cs::copy_field(stParam.guestos.esxserverip, v);
        } else if (is(w, "-v")) {
            stParam.vcuse = 1;
        } else {
            CMDTRACE(1, "invalid parameter");
            return 1;
        }
    }
    if (stParam.username[0] == '\0') {
        CMDTRACE(1, "invalid parameter. username=[%s],[%s] ", "-u", "");
        return 1;
    }
    if (stParam.pmonname == nullptr || (!by_path && !by_name)) {
        CMDTRACE(1, "invalid parameter ");
        return 1;
    }
    if (by_path) stParam.vmname[0] = '\0';  // the path wins
    // The password: one line of standard input, never an argument.
    char line[258] = {};
    if (std::fgets(line, sizeof line, stdin) != nullptr) {
        line[std::strcspn(line, "\n")] = '\0';
        const size_t n = std::min(std::strlen(line), sizeof stParam.password - 1);
        std::memcpy(stParam.password, line, n);
    }
    std::memset(line, 0, sizeof line);
    return 0;
}

int get_value(const std::string& path, int kind, void* buf, int cap) {
    int size = cap;
    const int r = xmllib_get_value(path.c_str(), kind, buf, &size);
    if (r != 0) CMDTRACE(1, "xmllib_get_value(%s, %d)failed.", path.c_str(), r);
    return r;
}

int ReadConfig() {
    const std::string mon = std::string("/root/monitor/vmw@") + stParam.pmonname + "/";
    if (get_value(mon + "parameters/object", MOXXML_VALUE_STRING, stParam.prscname,
                  sizeof stParam.prscname) != 0)
        return 1;
    const std::string rsc = std::string("/root/resource/vm@") + stParam.prscname + "/parameters/";
    if (get_value(rsc + "vmtype", MOXXML_VALUE_INT, &stParam.vmtype, sizeof stParam.vmtype) != 0 ||
        get_value(rsc + "reqtimeout", MOXXML_VALUE_INT, &stParam.reqtimeout,
                  sizeof stParam.reqtimeout) != 0 ||
        get_value("/root/all/path", MOXXML_VALUE_STRING, gvmwconfig.inspath,
                  sizeof gvmwconfig.inspath) != 0 ||
        get_value(mon + "polling/timeout", MOXXML_VALUE_INT, &gvmwconfig.timeout,
                  sizeof gvmwconfig.timeout) != 0)
        return 1;
    std::snprintf(stParam.monhost, sizeof stParam.monhost, "127.0.0.1");
    return 0;
}

int vmwcmd_init(int argc, char** argv) {
    loginit();
    esx::set_trace(trace_line);
    CMDTRACE(4, "start-()");
    if (shmrm_attach() == 0)
        gShmrmFlag = true;
    else
        CMDTRACE(2, "shmrm_attach failed.");
    int r = 0;
    if (getuid() != 0) {
        CMDTRACE(1, "not root user.(uid=%d)", static_cast<int>(getuid()));
        r = 1;
    } else if (int c = CheckParam(argc, argv); c != 0) {
        CMDTRACE(1, "check param failed, ret:%d", c);
        r = c;
    } else if (int c2 = ReadConfig(); c2 != 0) {
        CMDTRACE(1, "read config file failed, ret:%d", c2);
        r = c2;
    }
    if (r != 0) {
        if (gShmrmFlag && stParam.pmonname != nullptr)
            vmw_set_shmmsg(1, "initialize error occured.");
        CMDTRACE(1, "vmw_init failed.(iRet:%d)", r);
    }
    return r;
}

int vmwcmd_function() {
    gconn = esx::esx_getConnect();
    if (gconn == nullptr) {
        CMDTRACE(1, "Decline because the URI is NULL.");
        return kUnknown;
    }
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) != 0) {
        CMDTRACE(1, "gethostname failed.");
        return kUnknown;
    }
    gconn->server = stParam.vcuse ? stParam.vcenter.host : stParam.monhost;
    gconn->port = 443;
    gconn->path = "sdk";
    if (esx::load_lib() != 0) {
        CMDTRACE(1, "Load library error(errno=%d)", errno);
        return kUnknown;
    }
    const char* user = stParam.username;
    if (esx::esx_open(gconn, user, stParam.password) != 0) {
        CMDTRACE(1, "Esx open failed.");
        return kUnknown;
    }
    const bool by_path = stParam.vmpath[0] != '\0';
    const int key = (by_path ? esx::Key_Path : esx::Key_Name) |
                    (stParam.vcuse ? esx::Key_VCenter : esx::Key_DirectHost);
    esx::LookupRecord rec;
    const unsigned failed_before = gconn->failed_requests;
    esx::Domain* d = esx::esx_DomainLookup(gconn, by_path ? stParam.vmpath : stParam.vmname, key,
                                           stParam.guestos.esxserverip, rec);
    if (d == nullptr) {
        // Off means the service answered that the VM is not on the monitored host; a lookup
        // whose requests failed knows nothing of the VM, and an 11 would start the recovery
        // of a VM that may be running.
        if (gconn->failed_requests != failed_before) {
            CMDTRACE(1, "the VM lookup failed at the service.");
            return kUnknown;
        }
        return kOff;
    }
    switch (rec.powerstat) {
        case esx::PowerState_poweredOn:
            return kOn;
        case esx::PowerState_poweredOff:
            return kOff;
        default:
            return kUnknown;
    }
}

void vmwcmd_term() {
    esx::unload_lib();
    if (gShmrmFlag) shmrm_detach();
    gShmrmFlag = false;
    vmw_unload_policy();
    if (int r = xmllib_term(); r != 0) CMDTRACE(1, "xmllib term failed.ret:%d", r);
    if (gLogHandle != nullptr) log_term(gLogHandle);
    gLogHandle = nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    if (xmlinit() != 0) {
        vmw_unload_policy();
        xmllib_term();
        return kUnknown;
    }
    if (vmwcmd_init(argc, argv) != 0) {
        std::memset(stParam.password, 0, sizeof stParam.password);
        vmwcmd_term();
        return kUnknown;
    }
    int r = vmwcmd_function();
    std::memset(stParam.password, 0, sizeof stParam.password);
    if (r != kOn && r != kOff) {
        CMDTRACE(1, "vmw_function failed.(iRet:%d)", r);
        r = kUnknown;
    }
    std::printf("%d", r);
    std::fflush(stdout);
    vmwcmd_term();
    return r;
}
