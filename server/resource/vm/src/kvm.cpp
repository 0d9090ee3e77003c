// KVM row of the agent's driver table: libvirt loaded from the configured file and used
// only through the functions fetched by name below. Each action opens the default
// connection and looks the guest up by UUID (when set) or name; the calls that may hang
// run under the agent's deadline, the connection, look-ups and frees directly.
#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "virt_api.h"
#include "vm.h"

namespace {

using virConnectPtr = virt::ConnectPtr;
using virDomainPtr = virt::DomainPtr;
using virDomainInfo = virt::DomainInfo;
using virError = virt::Error;
constexpr int VIR_DOMAIN_RUNNING = virt::RUNNING;
constexpr int VIR_DOMAIN_SHUTOFF = virt::SHUTOFF;

virt::ConnectOpenFn pvirConnectOpen;
virt::LookupByNameFn pvirDomainLookupByName;
virt::LookupByUUIDStringFn pvirDomainLookupByUUIDString;
virt::DomainFn pvirDomainCreate;
virt::DomainFn pvirDomainShutdown;
virt::DomainFn pvirDomainDestroy;
virt::ConnectCloseFn pvirConnectClose;
virt::DomainFn pvirDomainFree;
virt::GetLastErrorFn pvirGetLastError;
virt::GetInfoFn pvirDomainGetInfo;
virt::MigrateFn pvirDomainMigrate;

struct _DLLFUNC {
    void* func;
    char name[256];
};
const _DLLFUNC DllFunc[] = {
    {&pvirConnectOpen, "virConnectOpen"},
    {&pvirDomainLookupByName, "virDomainLookupByName"},
    {&pvirDomainLookupByUUIDString, "virDomainLookupByUUIDString"},
    {&pvirDomainCreate, "virDomainCreate"},
    {&pvirDomainShutdown, "virDomainShutdown"},
    {&pvirDomainDestroy, "virDomainDestroy"},
    {&pvirConnectClose, "virConnectClose"},
    {&pvirDomainFree, "virDomainFree"},
    {&pvirGetLastError, "virGetLastError"},
    {&pvirDomainGetInfo, "virDomainGetInfo"},
    {&pvirDomainMigrate, "virDomainMigrate"},
    {nullptr, ""},
};

void* gpLib = nullptr;
virConnectPtr gconn = nullptr;
virDomainPtr gdom = nullptr;

struct stFUNC2 {
    virConnectPtr pconn;
    virDomainPtr pdom;
    virDomainInfo pinfo;
};

void trace_virt_error() {
    virError* e = pvirGetLastError ? pvirGetLastError() : nullptr;
    if (e != nullptr) VMTRACE(1, "virt err.code:%d, msg:%s", e->code, e->message ? e->message : "");
}

// Drops the previous action's objects; those a worker left behind may still use stay.
void release() {
    if (vm_worker_abandoned()) {
        gdom = nullptr;
        gconn = nullptr;
        return;
    }
    if (gdom != nullptr && pvirDomainFree(gdom) != 0) VMTRACE(2, "fail to free the vm");
    gdom = nullptr;
    if (gconn != nullptr && pvirConnectClose(gconn) < 0) VMTRACE(2, "fail to close the connection");
    gconn = nullptr;
}

// Connection and look-up shared by every action; `fail` is the action's failure code.
int open_domain(int fail, const char* connect_failed) {
    release();
    gconn = pvirConnectOpen(nullptr);
    if (gconn == nullptr) {
        trace_virt_error();
        VMTRACE(1, "%s", connect_failed);
        return fail;
    }
    if (stParam.UUID[0] != '\0') {
        VMTRACE(4, "uuid is [%s]", stParam.UUID);
        gdom = pvirDomainLookupByUUIDString(gconn, stParam.UUID);
    } else if (stParam.vmname[0] == '\0') {
        VMTRACE(1, "uuid and vmname are all invalid");
        return fail;
    } else {
        VMTRACE(4, "vmname is [%s]", stParam.vmname);
        gdom = pvirDomainLookupByName(gconn, stParam.vmname);
    }
    if (gdom == nullptr) {
        trace_virt_error();
        VMTRACE(1, "fail to look for domain.");
        return fail;
    }
    return VM_OK;
}

intptr_t exec_virDomainGetInfo(void* a) {
    auto* f = static_cast<stFUNC2*>(a);
    return pvirDomainGetInfo(f->pdom, &f->pinfo);
}
intptr_t exec_virDomainCreate(void* a) {
    return pvirDomainCreate(static_cast<virDomainPtr>(a));
}
intptr_t exec_virDomainShutdown(void* a) {
    return pvirDomainShutdown(static_cast<virDomainPtr>(a));
}
intptr_t exec_virDomainDestroy(void* a) {
    return pvirDomainDestroy(static_cast<virDomainPtr>(a));
}
intptr_t exec_virDomaiMigrate(void* a) {
    auto* f = static_cast<stFUNC2*>(a);
    return reinterpret_cast<intptr_t>(
        pvirDomainMigrate(f->pdom, f->pconn, virt::MIGRATE_LIVE, nullptr, nullptr, 0));
}

// A domain call under the deadline: its result, or `fail` when the call could not be
// made or did not return in time.
int timed_domain_call(PFUNC_TIMEOUT fn, int fail, intptr_t* value) {
    const int r = exec_func_with_timeout(fn, nullptr, gdom, value);
    if (r != 0) {
        VMTRACE(1, " exec_func_with_timeout() failed, ret:%d!", r);
        return fail;
    }
    return VM_OK;
}

// The guest's state into *state, or `fail`.
int read_state(int fail, int* state) {
    auto info = std::make_shared<stFUNC2>();
    info->pdom = gdom;
    intptr_t v = -1;
    if (int r = exec_func_with_timeout(exec_virDomainGetInfo, info, info.get(), &v); r != 0) {
        VMTRACE(1, " exec_func_with_timeout() failed, ret:%d!", r);
        return fail;
    }
    if (v < 0) {
        trace_virt_error();
        VMTRACE(1, "get vm status failed.");
        return fail;
    }
    *state = info->pinfo.state;
    return VM_OK;
}

// Only a plain host name may go into the destination URI: other characters could add a
// query part that chooses the program libvirt runs on this server.
bool plain_host(const char* s) {
    if (s == nullptr || *s == '\0') return false;
    for (; *s; ++s) {
        const char c = *s;
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '.' || c == '_'))
            return false;
    }
    return true;
}

}  // namespace

int kvm_vm_init() {
    if (vm_get_param_str("vmname", stParam.vmname, sizeof stParam.vmname) != 0 ||
        vm_get_param_str("uuid", stParam.UUID, sizeof stParam.UUID) != 0 ||
        vm_get_param_str("libpath", stParam.libpath, sizeof stParam.libpath) != 0)
        return VM_ERR_CONFIG;
    if (stParam.vmname[0] == '\0' && stParam.UUID[0] == '\0') {
        VMTRACE(1, "vmname and uuid's length both are zero.");
        return VM_ERR_CONFIG;
    }
    if (stParam.libpath[0] == '\0') {
        VMTRACE(1, "library path does not exist.");
        return VM_ERR_PARAM;
    }
    gpLib = dlopen(stParam.libpath, RTLD_LAZY);
    if (gpLib == nullptr) {
        VMTRACE(1, "dlopen %s failed, %s", stParam.libpath, dlerror());
        return VM_ERR_LIB;
    }
    for (const _DLLFUNC* row = DllFunc; row->name[0] != '\0'; ++row) {
        void* sym = dlsym(gpLib, row->name);
        if (sym == nullptr) {
            VMTRACE(1, "dlsym(%s) error: %s", row->name, dlerror());
            return VM_ERR_LIB;
        }
        std::memcpy(row->func, &sym, sizeof sym);
    }
    return VM_OK;
}

int kvm_vm_start() {
    if (int r = open_domain(VM_ERR_START, "connect to kvm failed"); r != 0) return r;
    int state = 0;
    if (int r = read_state(VM_ERR_START, &state); r != 0) return r;
    if (state == VIR_DOMAIN_RUNNING) {
        VMTRACE(4, "VM has been running already.");
        return VM_OK;
    }
    intptr_t v = -1;
    if (int r = timed_domain_call(exec_virDomainCreate, VM_ERR_START, &v); r != 0) return r;
    if (v < 0) {
        trace_virt_error();
        VMTRACE(1, "start vm failed!");
        return VM_ERR_START;
    }
    return VM_OK;
}

int kvm_vm_stop() {
    if (int r = open_domain(VM_ERR_STOP, "connect to kvm failed"); r != 0) return r;
    int state = 0;
    if (int r = read_state(VM_ERR_STOP, &state); r != 0) return r;
    if (state == VIR_DOMAIN_SHUTOFF) {
        VMTRACE(4, "VM has been halted already.");
        return VM_OK;
    }
    intptr_t v = -1;
    if (int r = timed_domain_call(exec_virDomainShutdown, VM_ERR_STOP, &v); r != 0) return r;
    if (v < 0) {
        trace_virt_error();
        VMTRACE(1, "shutdown domain failed.");
        return VM_ERR_STOP;
    }
    return VM_STOPPING;
}

int kvm_check_action_result(int action) {
    if (gdom == nullptr) return VM_ERR_STOP;
    virDomainInfo info{};
    if (pvirDomainGetInfo(gdom, &info) < 0) {
        trace_virt_error();
        VMTRACE(1, "fail to get vm's status");
        return VM_ERR_STOP;
    }
    if (action != VM_ACT_STOP) return VM_OK;
    if (info.state == VIR_DOMAIN_SHUTOFF) return VM_OK;
    if (info.state <= 6) return VM_STOPPING;
    VMTRACE(1, "unknown vm's status,%d", info.state);
    return VM_ERR_STOP;
}

int kvm_vm_forcestop() {
    if (int r = open_domain(VM_ERR_STOP, "connect to kvm failed"); r != 0) return r;
    intptr_t v = -1;
    if (int r = timed_domain_call(exec_virDomainDestroy, VM_ERR_STOP, &v); r != 0) return r;
    if (v < 0) {
        trace_virt_error();
        VMTRACE(1, "force shutdown domain failed.");
        return VM_ERR_STOP;
    }
    return VM_OK;
}

int kvm_vm_migrate() {
    if (!plain_host(stParam.targethost)) {
        VMTRACE(1, "invalid target host name.");
        return VM_ERR_MIGRATE;
    }
    if (int r = open_domain(VM_ERR_MIGRATE, "connect to local kvm failed"); r != 0) return r;
    char uri[256];
    if (std::snprintf(uri, sizeof uri, "qemu+ssh://%s/system", stParam.targethost) >=
        static_cast<int>(sizeof uri))
        return VM_ERR_MIGRATE;
    virConnectPtr dconn = pvirConnectOpen(uri);
    if (dconn == nullptr) {
        trace_virt_error();
        VMTRACE(1, "fail to open connection to targethost : %s", uri);
        return VM_ERR_MIGRATE;
    }
    VMTRACE(4, "successfully connected to targethost : %s", uri);
    auto args = std::make_shared<stFUNC2>();
    args->pconn = dconn;
    args->pdom = gdom;
    intptr_t v = 0;
    if (int r = exec_func_with_timeout(exec_virDomaiMigrate, args, args.get(), &v); r != 0) {
        VMTRACE(1, " exec_func_with_timeout() failed, ret:%d!", r);
        return VM_ERR_MIGRATE;
    }
    auto* target = reinterpret_cast<virDomainPtr>(v);
    int result = VM_OK;
    if (target == nullptr) {
        trace_virt_error();
        VMTRACE(1, "migration failed");
        result = VM_ERR_MIGRATE;
    } else {
        VMTRACE(4, "migration success");
        if (pvirDomainFree(target) != 0) VMTRACE(2, "fail to free the target vm domain");
    }
    if (pvirConnectClose(dconn) < 0) VMTRACE(2, "fail to close the target connection");
    return result;
}

int kvm_vm_term() {
    if (gpLib == nullptr) return VM_OK;
    if (pvirDomainFree != nullptr && pvirConnectClose != nullptr) release();
    // A worker left running may still be inside the library.
    if (!vm_worker_abandoned()) dlclose(gpLib);
    gpLib = nullptr;
    return VM_OK;
}
