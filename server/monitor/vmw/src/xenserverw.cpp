// XenServer status row of the VM monitor: the SDK loaded from the resource's library file,
// its requests carried by the transport of xen_transport.h, one session kept from init to
// the end and renewed only after a transport fault. A reading borrows the session and
// gives it back when it ends; a reading that finds it still lent to one left behind by its
// deadline logs in afresh, so that no two threads ever share a session.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "moxmci.h"
#include "vm_call.h"
#include "vmw.h"
#include "xen_api.h"
#include "xen_transport.h"

namespace {

xen::InitFn pxen_init;
xen::LoginFn pxen_session_login_with_password;
xen::VmGetByUuidFn pxen_vm_get_by_uuid;
xen::VmGetByNameLabelFn pxen_vm_get_by_name_label;
xen::VmGetRecordFn pxen_vm_get_record;
xen::VmGetResidentOnFn pxen_vm_get_resident_on;
xen::HostGetNameLabelFn pxen_host_get_name_label;
xen::LogoutFn pxen_session_logout;
xen::VmFreeFn pxen_vm_free;
xen::VmSetFreeFn pxen_vm_set_free;
xen::HostFreeFn pxen_host_free;
xen::VmRecordFreeFn pxen_vm_record_free;
xen::FiniFn pxen_fini;
xen::ClearErrorFn pxen_session_clear_error;

using _XENFUNC = xencmn::SymbolRow;
const _XENFUNC XenFunc[] = {
    {&pxen_init, "xen_init"},
    {&pxen_session_login_with_password, "xen_session_login_with_password"},
    {&pxen_vm_get_by_uuid, "xen_vm_get_by_uuid"},
    {&pxen_vm_get_by_name_label, "xen_vm_get_by_name_label"},
    {&pxen_vm_get_record, "xen_vm_get_record"},
    {&pxen_vm_get_resident_on, "xen_vm_get_resident_on"},
    {&pxen_host_get_name_label, "xen_host_get_name_label"},
    {&pxen_session_logout, "xen_session_logout"},
    {&pxen_vm_free, "xen_vm_free"},
    {&pxen_vm_set_free, "xen_vm_set_free"},
    {&pxen_host_free, "xen_host_free"},
    {&pxen_vm_record_free, "xen_vm_record_free"},
    {&pxen_fini, "xen_fini"},
    {&pxen_session_clear_error, "xen_session_clear_error"},
    {nullptr, ""},
};

void* gpxenlib = nullptr;

std::mutex g_session_mutex;
xen::Session* g_session = nullptr;  // the kept session while no reading holds it

const char* err(xen::Session* s) {
    return xencmn::first_error(s);
}

// A login at this server's own service, following a pool member's answer to the master
// (the first session logged out before the second login); null after a failure, which
// is traced.
xen::Session* login() {
    xencmn::set_service_host(stParam.monhost);
    xen::Session* s = pxen_session_login_with_password(xencmn::call_func, nullptr, stParam.username,
                                                       stParam.password, xen::API_VERSION_1_7);
    if (s != nullptr && s->error_description_count > 0 &&
        std::strcmp(err(s), "HOST_IS_SLAVE") == 0) {
        const std::string master = xencmn::error_text(s, 1);
        pxen_session_logout(s);
        s = nullptr;
        if (xencmn::set_service_host(master.c_str()))
            s = pxen_session_login_with_password(xencmn::call_func, nullptr, stParam.username,
                                                 stParam.password, xen::API_VERSION_1_7);
    }
    if (s == nullptr || s->error_description_count > 0) {
        VMWTRACE(1, "Login session failed(%s).", s ? err(s) : "");
        if (s != nullptr) pxen_session_logout(s);
        return nullptr;
    }
    return s;
}

xen::Session* borrow() {
    std::lock_guard lock(g_session_mutex);
    xen::Session* s = g_session;
    g_session = nullptr;
    return s;
}

void give_back(xen::Session* s) {
    if (s == nullptr) return;
    {
        std::lock_guard lock(g_session_mutex);
        if (g_session == nullptr) {
            g_session = s;
            return;
        }
    }
    pxen_session_logout(s);  // a newer one is kept already
}

bool local_host_name(char* buf, size_t size) {
    if (gethostname(buf, size) != 0) {
        VMWTRACE(1, "Get local host name failed(errno=%d err=%s).", errno, std::strerror(errno));
        return false;
    }
    buf[size - 1] = '\0';
    return true;
}

struct Found {
    xen::Vm vm = nullptr;
    xen::VmSet* set = nullptr;
    void release() {
        if (set != nullptr)
            pxen_vm_set_free(set);
        else if (vm != nullptr)
            pxen_vm_free(vm);
        vm = nullptr;
        set = nullptr;
    }
};

// One look-up try: 0 found, 1 a transport fault, 12 any other failure (traced).
int lookup_once(xen::Session* s, Found& f) {
    bool ok;
    if (stParam.UUID[0] != '\0')
        ok = pxen_vm_get_by_uuid(s, &f.vm, stParam.UUID) && f.vm != nullptr;
    else
        ok = pxen_vm_get_by_name_label(s, &f.set, stParam.vmname) && f.set != nullptr;
    if (ok) return 0;
    if (std::strcmp(err(s), "TRANSPORT_FAULT") == 0) return 1;
    VMWTRACE(1, "Look up VM failed(%s).", err(s));
    return VMW_STATUS_ERROR;
}

int read_status(xen::Session*& s) {
    Found f;
    int r = 1;
    const int tries = stParam.execretry > 0 ? stParam.execretry : 1;
    for (int i = 0; i < tries && r == 1; ++i) {
        if (s == nullptr && (s = login()) == nullptr) return VMW_STATUS_ERROR;
        r = lookup_once(s, f);
        if (r == 1) {
            VMWTRACE(2, "transport fault; logging in again.");
            pxen_session_logout(s);
            s = nullptr;
        }
    }
    if (r == 1) {
        VMWTRACE(1, "Look up VM failed(%s).", "TRANSPORT_FAULT");
        return VMW_STATUS_ERROR;
    }
    if (r != 0) return r;
    struct Release {
        Found& f;
        ~Release() { f.release(); }
    } release{f};
    if (f.set != nullptr) {
        if (f.set->size == 0) {
            VMWTRACE(1, "Could not find any VM named %s.", stParam.vmname);
            return VMW_STATUS_ERROR;
        }
        if (f.set->size > 1) {
            VMWTRACE(1, "There are %d VMs named %s. Please use UUID to retry.",
                     static_cast<int>(f.set->size), stParam.vmname);
            return VMW_STATUS_ERROR;
        }
        f.vm = f.set->contents[0];
    }
    xen::VmRecord* rec = nullptr;
    if (!pxen_vm_get_record(s, &rec, f.vm) || rec == nullptr) {
        VMWTRACE(1, "Get VM power state failed(%s).", err(s));
        return VMW_STATUS_ERROR;
    }
    const int state = rec->power_state;
    pxen_vm_record_free(rec);
    xen::Host host = nullptr;
    if (!pxen_vm_get_resident_on(s, &host, f.vm)) {
        VMWTRACE(1, "Get resident host handler failed(%s).", err(s));
        return VMW_STATUS_ERROR;
    }
    struct HostRelease {
        xen::Host h;
        ~HostRelease() {
            if (h != nullptr) pxen_host_free(h);
        }
    } host_release{host};
    switch (state) {
        case xen::RUNNING: {
            char* name = nullptr;
            if (!pxen_host_get_name_label(s, &name, host) || name == nullptr) {
                VMWTRACE(1, "Get resident host name failed(%s).", err(s));
                return VMW_STATUS_ERROR;
            }
            char local[256];
            const bool have_local = local_host_name(local, sizeof local);
            const bool here = have_local && std::strcmp(name, local) == 0;
            std::free(name);
            if (!have_local) return VMW_STATUS_ERROR;
            if (here) {
                VMWTRACE(8, "VM power state is RUNNING.");
                return VMW_RUNNING;
            }
            VMWTRACE(4, "VM is not RUNNING on monitor host.");
            return VMW_NOT_RUNNING;
        }
        case xen::HALTED:
        case xen::PAUSED:
        case xen::SUSPENDED:
            VMWTRACE(4, "VM is not RUNNING.");
            return VMW_NOT_RUNNING;
        default:
            VMWTRACE(1, "VM power state is UNDEFINED.");
            return VMW_STATUS_ERROR;
    }
}

}  // namespace

int xensrv_vmw_init() {
    char packed[527] = {};
    if (vmw_get_rsc_str("vmname", stParam.vmname, sizeof stParam.vmname) != 0 ||
        vmw_get_rsc_str("uuid", stParam.UUID, sizeof stParam.UUID) != 0)
        return VMW_STATUS_ERROR;
    if (stParam.vmname[0] == '\0' && stParam.UUID[0] == '\0') {
        VMWTRACE(1, "vmname and UUID are both NULL.");
        return VMW_STATUS_ERROR;
    }
    const std::pair<const char*, std::pair<char*, int>> keys[] = {
        {"libpath", {stParam.libpath, sizeof stParam.libpath}},
        {"username", {stParam.username, sizeof stParam.username}},
        {"password", {packed, sizeof packed}},
    };
    for (const auto& [name, into] : keys) {
        if (vmw_get_rsc_str(name, into.first, into.second) != 0) return 1;
        if (into.first[0] == '\0') {
            VMWTRACE(1, "%s(path=/root/resource/vm@%s/parameters/%s) is NULL", name,
                     stParam.prscname, name);
            return 1;
        }
    }
    if (int r = mci_unpack_pwd(packed, stParam.password, sizeof stParam.password); r != 0) {
        VMWTRACE(1, "unpack password failed.(errno=%d)", r);
        return r;
    }
    if (std::string what; !xencmn::load_sdk(stParam.libpath, XenFunc, &gpxenlib, what)) {
        VMWTRACE(1, "%s", what.c_str());
        return 1;
    }
    xencmn::sdk_start(pxen_init);
    xen::Session* s = login();
    if (s == nullptr) return 1;
    give_back(s);
    VMWTRACE(4, "xensrv_vmw_init() ok.");
    return 0;
}

int xensrv_vmw_getstatus() {
    xen::Session* s = borrow();
    const int r = read_status(s);
    if (s != nullptr) pxen_session_clear_error(s);
    give_back(s);
    return r;
}

int xensrv_vmw_term() {
    std::memset(stParam.password, 0, sizeof stParam.password);
    if (gpxenlib == nullptr) return 0;
    if (xen::Session* s = borrow()) pxen_session_logout(s);
    // A reading left running may still be inside the libraries.
    const bool keep = vmcmn::worker_abandoned();
    xencmn::sdk_end(&gpxenlib, pxen_fini, keep);
    return 0;
}
