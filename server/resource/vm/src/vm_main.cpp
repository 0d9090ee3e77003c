// moxvm: the VM resource agent. One process runs one operation on one virtual machine:
// start-up (configuration, log, segment, root check, command line, settings, the driver's
// init), the operation through the driver table (for a stop the poll and the forced stop),
// and the end (the driver's terminal step, the resource message, detach and unload). The
// drivers run every call that may hang through exec_func_with_timeout.
#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "moxlog.h"
#include "moxxml.h"
#include "shmrm.h"
#include "vm.h"

#include "cs_text.h"
ST_PARAM stParam;

const char gpVmname[VM_TYPE_COUNT][VM_NAME_LEN] = {"esx", "kvm", "xenserver"};
const char gpActname[VM_ACT_COUNT][VM_NAME_LEN] = {"init", "start",     "migrate",
                                                   "stop", "forcestop", "terminal"};

PFUNC gFunc[VM_TYPE_COUNT][VM_ACT_COUNT] = {
    {esx_vm_init, esx_vm_start, esx_vm_migrate, esx_vm_stop, esx_vm_forcestop, esx_vm_term},
    {kvm_vm_init, kvm_vm_start, kvm_vm_migrate, kvm_vm_stop, kvm_vm_forcestop, kvm_vm_term},
    {xensrv_vm_init, xensrv_vm_start, xensrv_vm_migrate, xensrv_vm_stop, xensrv_vm_forcestop,
     xensrv_vm_term},
};
PFUNC_CHECK gFunc_Check[VM_TYPE_COUNT] = {esx_check_action_result, kvm_check_action_result,
                                          xensrv_check_action_result};

namespace {

constexpr const char* kType = "vm";

char gshmbuf[128];
LOGLIB_OBJ* gLogHandle = nullptr;
bool gLogInit = false;
bool gShmrmFlag = false;
bool gXmlInit = false;  // library, policy and configuration loaded

bool valid_type() {
    return stParam.vmtype >= 0 && stParam.vmtype < VM_TYPE_COUNT;
}

void set_message(const char* text) {
    cs::copy_field(gshmbuf, text);
}

void set_failed_message(int action) {
    std::snprintf(gshmbuf, sizeof gshmbuf, "Failed to %s virtual machine %s.", gpActname[action],
                  gpVmname[stParam.vmtype]);
}

int xmlinit() {
    if (xmllib_init(kType) != 0) return VM_ERR_XML;
    if (xmllib_load_policy(kType) != 0) {
        xmllib_term();
        return VM_ERR_POLICY;
    }
    if (xmllib_load_config() != 0) {
        xmllib_unload_policy(kType);
        xmllib_term();
        return VM_ERR_CONFIG_LOAD;
    }
    gXmlInit = true;
    return VM_OK;
}

int config_int(const char* key, int32_t fallback) {
    char path[512];
    std::snprintf(path, sizeof path, "/root/%s/log/%s", kType, key);
    int32_t v = 0;
    int size = sizeof v;
    return xmllib_get_value(path, MOXXML_VALUE_INT, &v, &size) == 0 ? v : fallback;
}

void loginit() {
    if (gLogInit) return;
    if (log_init(kType, &gLogHandle, config_int("level", 4), config_int("size", 1000000),
                 nullptr) == 0 &&
        gLogHandle != nullptr)
        gLogInit = true;
}

void vm_shmrm_attach() {
    if (gShmrmFlag) return;
    if (int r = shmrm_attach(); r != 0) {
        VMTRACE(2, "shmrm_attach failed.ret:%d", r);
        return;
    }
    gShmrmFlag = true;
}

void vm_shmrm_detach() {
    if (!gShmrmFlag) return;
    if (int r = shmrm_detach(); r != 0) VMTRACE(2, "shmrm_detach failed.ret:%d", r);
    gShmrmFlag = false;
}

void sleep_seconds(int s) {
    timespec ts{s, 0};
    while (nanosleep(&ts, &ts) != 0) {
    }
}

int vm_init(int argc, char** argv) {
    // Whichever of the library, the policy or the configuration failed, the agent ends
    // with 1: nothing is loaded or open any more.
    if (xmlinit() != 0) return VM_ERR_XML;
    loginit();
    VMTRACE(4, "start-()");
    vm_shmrm_attach();
    if (getuid() != 0) {
        VMTRACE(1, "not root user.(uid=%d)", static_cast<int>(getuid()));
        return VM_ERR_ROOT;
    }
    if (CheckParam(argc, argv, stParam) != 0) return VM_ERR_PARAM;
    if (int r = ReadConfig(); r != 0) return r;
    PFUNC init = gFunc[stParam.vmtype][VM_ACT_INIT];
    if (init == nullptr) {
        VMTRACE(1, "vm(%s)'s initialization not supported", gpVmname[stParam.vmtype]);
        return VM_ERR_UNSUPPORTED;
    }
    if (int r = init(); r != 0) {
        VMTRACE(1, "vm(%s)'s initialization failed, ret:%d", gpVmname[stParam.vmtype], r);
        return r;
    }
    return VM_OK;
}

// The poll after a stop the driver has asked for: at most execretry failed checks are
// tolerated over the whole poll, and it checks at least once.
int poll_stop() {
    // Measured on the monotonic clock: whole seconds of the wall clock let a poll end up to a
    // second before stoptimeout.
    const auto begin = std::chrono::steady_clock::now();
    int failures = 0;
    int r = VM_STOPPING;
    PFUNC_CHECK check = gFunc_Check[stParam.vmtype];
    if (check == nullptr) return VM_ERR_UNSUPPORTED;
    for (;;) {
        r = check(VM_ACT_STOP);
        if (r == VM_ERR_STOP && failures < stParam.execretry) {
            ++failures;
            sleep_seconds(1);
        } else if (r == VM_STOPPING) {
            sleep_seconds(1);
        } else {
            return r;
        }
        if (std::chrono::steady_clock::now() - begin >= std::chrono::seconds(stParam.stoptimeout))
            return r;
    }
}

int finish_stop(int r) {
    const char* name = gpVmname[stParam.vmtype];
    if (r == VM_OK) {
        VMTRACE(4, "stopping vm(%s) is finished.", name);
        return r;
    }
    if (gshmbuf[0] == '\0') set_failed_message(VM_ACT_STOP);
    if (r == VM_STOPPING) {
        VMTRACE(2, "stopping vm(%s) isn't finished.", name);
        r = VM_ERR_STOP;
    }
    if (stParam.forcestop == 1) {
        VMTRACE(2, "failed to shutdown vm(%s ret=%d). trying force stop", name, r);
        PFUNC force = gFunc[stParam.vmtype][VM_ACT_FORCESTOP];
        r = force != nullptr ? force() : VM_ERR_UNSUPPORTED;
        if (r != 0) {
            set_failed_message(VM_ACT_FORCESTOP);
            r = VM_ERR_STOP;
        }
    }
    if (r != 0) VMTRACE(1, "failed to stop vm(%s ret=%d).", name, r);
    return r;
}

int vm_function() {
    PFUNC f = gFunc[stParam.vmtype][stParam.action];
    if (f == nullptr) {
        set_message("Internal error occured.");
        VMTRACE(1, "vm(%s)'s function(%s) not supported", gpVmname[stParam.vmtype],
                gpActname[stParam.action]);
        return VM_ERR_UNSUPPORTED;
    }
    int r = f();
    if (r != 0 && !(stParam.action == VM_ACT_STOP && r == VM_STOPPING))
        set_failed_message(stParam.action);
    VMTRACE(4, "function(%s) ret:%d", gpActname[stParam.action], r);
    switch (stParam.action) {
        case VM_ACT_START:
            if (stParam.starttimeout > 0) sleep_seconds(stParam.starttimeout);
            if (r == 22) set_message("Datastore must be setted.");
            if (r == 23) set_message("VM configuration file path must be setted.");
            return r;
        case VM_ACT_MIGRATE:
            return r;
        default:
            if (r == VM_STOPPING) r = poll_stop();
            return finish_stop(r);
    }
}

int vm_term() {
    int result = VM_OK;
    VMTRACE(4, "start-()");
    if (valid_type()) {
        PFUNC term = gFunc[stParam.vmtype][VM_ACT_TERM];
        if (term != nullptr) {
            if (int r = term(); r != 0) {
                VMTRACE(1, "vm(%s)'s termination is failed, ret:%d", gpVmname[stParam.vmtype], r);
                result = VM_ERR_THREAD;
            }
        }
    }
    if (stParam.prscname != nullptr) {
        const int r =
            shmrm_setdescript(stParam.pgrpname, kType, stParam.prscname, gshmbuf, sizeof gshmbuf);
        if (r != 0) {
            VMTRACE(1,
                    "shmrm_setdescript failed.(grpname=%s,vmname=%s,rscname=%s,shmbuf=%s,size=%d)"
                    "ret:%d",
                    stParam.pgrpname ? stParam.pgrpname : "(null)", stParam.vmname,
                    stParam.prscname, gshmbuf, static_cast<int>(sizeof gshmbuf), r);
            result = VM_ERR_THREAD;
        }
    }
    vm_shmrm_detach();
    if (int r = xmllib_unload_policy(kType); r != 0) {
        VMTRACE(1, "fail to unload policy .ret:%d", r);
        result = VM_ERR_THREAD;
    }
    if (int r = xmllib_unload_config(); r != 0) {
        VMTRACE(1, "failed to unload config .ret:%d", r);
        result = VM_ERR_THREAD;
    }
    VMTRACE(4, "end-(ret=%d)", result);
    if (gLogInit) {
        log_term(gLogHandle);
        gLogInit = false;
        gLogHandle = nullptr;
    }
    xmllib_term();
    return result;
}

}  // namespace

void LogTrace(int level, const char* file, int line, const char* func, const char* format, ...) {
    if (!gLogInit) return;
    char text[1024];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    if (stParam.prscname != nullptr && stParam.prscname[0] != '\0')
        log_trace(gLogHandle, level, file, line, func, "%-8s: %s", stParam.prscname, text);
    else
        log_trace(gLogHandle, level, file, line, func, "%s", text);
}

int vm_get_param_str(const char* key, char* buf, int size) {
    char path[512];
    std::snprintf(path, sizeof path, "/root/resource/%s@%s/parameters/%s", kType, stParam.prscname,
                  key);
    int sz = size;
    const int r = xmllib_get_value(path, MOXXML_VALUE_STRING, buf, &sz);
    if (r != 0) VMTRACE(1, "xmllib_get_value(%s, %d)failed.", path, r);
    return r;
}

int vm_get_param_int(const char* key, int32_t* value) {
    char path[512];
    std::snprintf(path, sizeof path, "/root/resource/%s@%s/parameters/%s", kType, stParam.prscname,
                  key);
    int sz = sizeof *value;
    const int r = xmllib_get_value(path, MOXXML_VALUE_INT, value, &sz);
    if (r != 0) VMTRACE(1, "xmllib_get_value(%s, %d)failed.", path, r);
    return r;
}

int ReadConfig() {
    struct Key {
        const char* name;
        int32_t* into;
        int32_t fallback;  // -1: required
    };
    const Key keys[] = {
        {"vmtype", &stParam.vmtype, -1},
        {"reqtimeout", &stParam.reqtimeout, -1},
        {"starttimeout", &stParam.starttimeout, -1},
        {"stoptimeout", &stParam.stoptimeout, -1},
        {"forcestop", &stParam.forcestop, 1},
        {"execretry", &stParam.execretry, 5},
    };
    for (const Key& k : keys) {
        if (vm_get_param_int(k.name, k.into) == 0) continue;
        if (k.fallback < 0) {
            if (k.into == &stParam.vmtype) stParam.vmtype = -1;
            return VM_ERR_CONFIG;
        }
        *k.into = k.fallback;
    }
    if (!valid_type()) {
        VMTRACE(1, "vmtype(%d) is invalid", stParam.vmtype);
        stParam.vmtype = -1;
        return VM_ERR_CONFIG;
    }
    std::snprintf(stParam.monhost, sizeof stParam.monhost, "127.0.0.1");
    return VM_OK;
}

int main(int argc, char** argv) {
    std::memset(&stParam, 0, sizeof stParam);
    stParam.vmtype = -1;
    stParam.action = -1;
    int result = vm_init(argc, argv);
    if (result != 0) {
        if (result == VM_ERR_PARAM)
            set_message("Parameter is invalid.");
        else
            set_message("Initialize error occured.");
        VMTRACE(1, "vm_init failed.");
        // A password that cannot be unpacked ends the XenServer init with 1 to 5 too: only
        // a failed xmlinit leaves nothing loaded or open.
        if (!gXmlInit) return result;
    } else {
        result = vm_function();
    }
    vm_term();
    return result;
}
