// KVM status row of the VM monitor: libvirt loaded from the resource's library file; each
// reading opens the default connection, looks the guest up, reads its state and lets go
// of everything again, so that no libvirt object lives between readings.
#include <dlfcn.h>

#include <cstring>

#include "virt_api.h"
#include "vm_call.h"
#include "vmw.h"

namespace {

virt::ConnectOpenFn pvirConnectOpen;
virt::LookupByNameFn pvirDomainLookupByName;
virt::LookupByUUIDStringFn pvirDomainLookupByUUIDString;
virt::GetInfoFn pvirDomainGetInfo;
virt::ConnectCloseFn pvirConnectClose;
virt::DomainFn pvirDomainFree;

struct _DLLFUNC {
    void* func;
    char name[256];
};
const _DLLFUNC DllFunc[] = {
    {&pvirConnectOpen, "virConnectOpen"},
    {&pvirDomainLookupByName, "virDomainLookupByName"},
    {&pvirDomainLookupByUUIDString, "virDomainLookupByUUIDString"},
    {&pvirDomainGetInfo, "virDomainGetInfo"},
    {&pvirConnectClose, "virConnectClose"},
    {&pvirDomainFree, "virDomainFree"},
    {nullptr, ""},
};

void* gpLib = nullptr;

int state_result(int state) {
    switch (state) {
        case virt::RUNNING:
            return VMW_RUNNING;
        case virt::BLOCKED:
        case virt::PAUSED:
        case virt::SHUTDOWN:
        case virt::SHUTOFF:
        case virt::CRASHED:
            return VMW_NOT_RUNNING;
        default:
            return VMW_STATUS_ERROR;
    }
}

}  // namespace

int kvm_vmw_init() {
    if (vmw_get_rsc_str("vmname", stParam.vmname, sizeof stParam.vmname) != 0 ||
        vmw_get_rsc_str("uuid", stParam.UUID, sizeof stParam.UUID) != 0 ||
        vmw_get_rsc_str("libpath", stParam.libpath, sizeof stParam.libpath) != 0)
        return 1;
    if (stParam.vmname[0] == '\0' && stParam.UUID[0] == '\0') {
        VMWTRACE(1, "vmname and uuid's length both are zero.");
        return 1;
    }
    if (stParam.libpath[0] == '\0') {
        VMWTRACE(1, "library path's length is zero");
        return 1;
    }
    gpLib = dlopen(stParam.libpath, RTLD_LAZY);
    if (gpLib == nullptr) {
        VMWTRACE(1, "dlopen %s failed, %s", stParam.libpath, dlerror());
        return 1;
    }
    for (const _DLLFUNC* row = DllFunc; row->name[0] != '\0'; ++row) {
        void* sym = dlsym(gpLib, row->name);
        if (sym == nullptr) {
            VMWTRACE(1, "dlsym(%s) error: %s", row->name, dlerror());
            return 1;
        }
        std::memcpy(row->func, &sym, sizeof sym);
    }
    return 0;
}

int kvm_vmw_getstatus() {
    virt::ConnectPtr conn = pvirConnectOpen(nullptr);
    if (conn == nullptr) {
        VMWTRACE(1, "connect to kvm failed");
        return VMW_STATUS_ERROR;
    }
    virt::DomainPtr dom = nullptr;
    if (stParam.UUID[0] != '\0') {
        VMWTRACE(8, "uuid is [%s]", stParam.UUID);
        dom = pvirDomainLookupByUUIDString(conn, stParam.UUID);
    } else {
        VMWTRACE(8, "vmname is [%s]", stParam.vmname);
        dom = pvirDomainLookupByName(conn, stParam.vmname);
    }
    int result = VMW_STATUS_ERROR;
    if (dom == nullptr) {
        VMWTRACE(1, "look up by name failed.");
    } else {
        virt::DomainInfo info{};
        if (pvirDomainGetInfo(dom, &info) < 0)
            VMWTRACE(1, "fail to get vm's status");
        else
            result = state_result(info.state);
        if (pvirDomainFree(dom) != 0) VMWTRACE(2, "fail to free the vm");
    }
    if (pvirConnectClose(conn) < 0) VMWTRACE(2, "fail to close the connection");
    return result;
}

int kvm_vmw_term() {
    // A reading left running may still be inside the library.
    if (gpLib != nullptr && !vmcmn::worker_abandoned()) dlclose(gpLib);
    gpLib = nullptr;
    return 0;
}
