// XenServer row of the agent's driver table: the SDK loaded from the configured file and
// used only through the functions fetched by name below, its requests carried by the
// transport of xen_transport.h. Every action talks to this server's own management
// service and follows its redirection to the pool master. A start or stop whose first
// login does not return in time makes this server the pool master with the "xe" command
// line before it logs in again. Logins, starts, shutdowns and the migration run under
// the agent's deadline; look-ups and frees run directly.
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cs_run.h"
#include "moxmci.h"
#include "moxxml.h"
#include "vm.h"
#include "xen_api.h"
#include "xen_transport.h"

namespace {

xen::InitFn pxen_init;
xen::LoginFn pxen_session_login_with_password;
xen::VmRecordAllocFn pxen_vm_record_alloc;
xen::HostSetAllocFn pxen_host_set_alloc;
xen::VmGetRecordFn pxen_vm_get_record;
xen::VmGetByUuidFn pxen_vm_get_by_uuid;
xen::VmGetByNameLabelFn pxen_vm_get_by_name_label;
xen::HostGetByNameLabelFn pxen_host_get_by_name_label;
xen::VmGetOtherConfigFn pxen_vm_get_other_config;
xen::VmGetResidentOnFn pxen_vm_get_resident_on;
xen::HostGetNameLabelFn pxen_host_get_name_label;
xen::VmStartOnFn pxen_vm_start_on;
xen::VmFn pxen_vm_clean_shutdown;
xen::VmFn pxen_vm_hard_shutdown;
xen::VmPoolMigrateFn pxen_vm_pool_migrate;
xen::VmFn pxen_vm_power_state_reset;
xen::HostEnableFn pxen_host_enable;
xen::LogoutFn pxen_session_logout;
xen::VmFreeFn pxen_vm_free;
xen::VmSetFreeFn pxen_vm_set_free;
xen::HostSetFreeFn pxen_host_set_free;
xen::MapFreeFn pxen_string_string_map_free;
xen::VmRecordFreeFn pxen_vm_record_free;
xen::FiniFn pxen_fini;
xen::ClearErrorFn pxen_session_clear_error;

using _XENFUNC = xencmn::SymbolRow;
const _XENFUNC XenFunc[] = {
    {&pxen_init, "xen_init"},
    {&pxen_session_login_with_password, "xen_session_login_with_password"},
    {&pxen_vm_record_alloc, "xen_vm_record_alloc"},
    {&pxen_host_set_alloc, "xen_host_set_alloc"},
    {&pxen_vm_get_record, "xen_vm_get_record"},
    {&pxen_vm_get_by_uuid, "xen_vm_get_by_uuid"},
    {&pxen_vm_get_by_name_label, "xen_vm_get_by_name_label"},
    {&pxen_host_get_by_name_label, "xen_host_get_by_name_label"},
    {&pxen_vm_get_other_config, "xen_vm_get_other_config"},
    {&pxen_vm_get_resident_on, "xen_vm_get_resident_on"},
    {&pxen_host_get_name_label, "xen_host_get_name_label"},
    {&pxen_vm_start_on, "xen_vm_start_on"},
    {&pxen_vm_clean_shutdown, "xen_vm_clean_shutdown"},
    {&pxen_vm_hard_shutdown, "xen_vm_hard_shutdown"},
    {&pxen_vm_pool_migrate, "xen_vm_pool_migrate"},
    {&pxen_vm_power_state_reset, "xen_vm_power_state_reset"},
    {&pxen_host_enable, "xen_host_enable"},
    {&pxen_session_logout, "xen_session_logout"},
    {&pxen_vm_free, "xen_vm_free"},
    {&pxen_vm_set_free, "xen_vm_set_free"},
    {&pxen_host_set_free, "xen_host_set_free"},
    {&pxen_string_string_map_free, "xen_string_string_map_free"},
    {&pxen_vm_record_free, "xen_vm_record_free"},
    {&pxen_fini, "xen_fini"},
    {&pxen_session_clear_error, "xen_session_clear_error"},
    {nullptr, ""},
};

void* gpxenlib = nullptr;

// What a worker left behind by the deadline may still use is never freed: the session,
// the VM and host handles, and the libraries. They are kept here, reachable, for the rest
// of the process.
bool may_free() {
    return !vm_worker_abandoned();
}

void keep(const void* object) {
    static auto* kept = new std::vector<const void*>;
    if (object != nullptr) kept->push_back(object);
}

struct SessionOwner {
    xen::Session* s = nullptr;
    ~SessionOwner() { reset(); }
    void reset() {
        if (s != nullptr && may_free())
            pxen_session_logout(s);
        else
            keep(s);
        s = nullptr;
    }
};

struct HostSetOwner {
    xen::HostSet* set = nullptr;
    ~HostSetOwner() {
        if (set != nullptr && may_free())
            pxen_host_set_free(set);
        else
            keep(set);
    }
    xen::Host first() const { return set->contents[0]; }
};

// A VM found by UUID (a handle) or by name label (a set of one).
struct VmOwner {
    xen::Vm vm = nullptr;
    xen::VmSet* set = nullptr;
    ~VmOwner() {
        if (!may_free()) {
            keep(set);
            keep(vm);
            return;
        }
        if (set != nullptr)
            pxen_vm_set_free(set);
        else if (vm != nullptr)
            pxen_vm_free(vm);
    }
};

const char* err(xen::Session* s) {
    return xencmn::first_error(s);
}

bool local_host_name(char* buf, size_t size) {
    if (gethostname(buf, size) != 0) {
        VMTRACE(1, "Get local host name failed(errno=%d err=%s).", errno, std::strerror(errno));
        return false;
    }
    buf[size - 1] = '\0';
    return true;
}

// ----- calls under the deadline ---------------------------------------------------------

struct LoginArgs {
    xen::Session* session = nullptr;
};
intptr_t exec_xen_session_login_with_password(void* a) {
    auto* l = static_cast<LoginArgs*>(a);
    l->session = pxen_session_login_with_password(xencmn::call_func, nullptr, stParam.username,
                                                  stParam.password, xen::API_VERSION_1_6);
    return l->session != nullptr;
}

struct VmCallArgs {
    xen::Session* session;
    xen::Vm vm;
    xen::Host host;
    xen::StringStringMap* options;
};
intptr_t exec_xensrv_vm_start(void* a) {
    auto* c = static_cast<VmCallArgs*>(a);
    return pxen_vm_start_on(c->session, c->vm, c->host, false, false);
}
intptr_t exec_xensrv_vm_clean_shutdown(void* a) {
    auto* c = static_cast<VmCallArgs*>(a);
    return pxen_vm_clean_shutdown(c->session, c->vm);
}
intptr_t exec_xensrv_vm_hard_shutdown(void* a) {
    auto* c = static_cast<VmCallArgs*>(a);
    return pxen_vm_hard_shutdown(c->session, c->vm);
}
intptr_t exec_xensrv_vm_migrate(void* a) {
    auto* c = static_cast<VmCallArgs*>(a);
    return pxen_vm_pool_migrate(c->session, c->vm, c->host, c->options);
}

// Logs in under the deadline: 0 with the session in *out, or the time-out execution's
// failure (16 or 18).
int timed_login(SessionOwner& out) {
    auto args = std::make_shared<LoginArgs>();
    intptr_t v = 0;
    const int r =
        exec_func_with_timeout(exec_xen_session_login_with_password, args, args.get(), &v);
    if (r == VM_OK) out.s = args->session;
    return r;
}

// A VM call under the deadline: 0 with the SDK's truth value in *ok, or 16 or 18.
int timed_vm_call(PFUNC_TIMEOUT fn, xen::Session* s, xen::Vm vm, xen::Host host,
                  xen::StringStringMap* options, bool* ok) {
    auto args = std::make_shared<VmCallArgs>(VmCallArgs{s, vm, host, options});
    intptr_t v = 0;
    const int r = exec_func_with_timeout(fn, args, args.get(), &v);
    if (r != VM_OK) VMTRACE(1, " exec_func_with_timeout() failed, ret:%d!", r);
    *ok = v != 0;
    return r;
}

// The session's error list after a login: a pool member's answer names the master, which
// this process addresses from then on, with one more login made directly.
bool login_accepted(SessionOwner& so) {
    if (so.s == nullptr) return false;
    if (so.s->error_description_count == 0) return true;
    if (std::strcmp(err(so.s), "HOST_IS_SLAVE") != 0) return false;
    const std::string master = xencmn::error_text(so.s, 1);
    VMTRACE(4, "redirect to pool master(%s).", master.c_str());
    if (!xencmn::set_service_host(master.c_str())) return false;
    so.reset();
    so.s = pxen_session_login_with_password(xencmn::call_func, nullptr, stParam.username,
                                            stParam.password, xen::API_VERSION_1_6);
    return so.s != nullptr && so.s->error_description_count == 0;
}

void trace_login_failed(SessionOwner& so) {
    VMTRACE(1, "Login session failed(%s).", so.s ? err(so.s) : "");
}

int run_xe(const char* command) {
    const std::string line = std::string("xe ") + command;
    VMTRACE(4, "execute %s", line.c_str());
    const std::optional<std::string> xe = cs::find_program("xe");
    if (!xe) {
        VMTRACE(1, "popen error(%d:%s)", ENOENT, std::strerror(ENOENT));
        return VM_ERR_START;
    }
    cs::ChildSpec spec;
    spec.path = *xe;
    spec.argv = {"xe", command};
    spec.own_process_group = true;
    cs::RunIo io;
    io.input = std::string();  // the pipe is opened for writing, nothing is written
    io.keep_output = true;
    // A command that never ends would hold the takeover for ever: after an hour it is a
    // failed one.
    const cs::PipedRun run = cs::run_piped(std::move(spec), std::chrono::hours(1), io);
    if (run.result.end == cs::ChildEnd::not_started) {
        VMTRACE(1, "popen error(%d:%s)", run.result.value, std::strerror(run.result.value));
        return VM_ERR_START;
    }
    if (!run.result.ok()) {
        VMTRACE(1, "execute %s failed.(%d)", line.c_str(),
                run.result.wait_status >= 0 ? run.result.wait_status : run.result.value);
        return VM_ERR_START;
    }
    return VM_OK;
}

void pause_seconds(int s) {
    timespec ts{s, 0};
    while (nanosleep(&ts, &ts) != 0) {
    }
}

// The session of a start or a stop, with the takeover of the pool when the first login
// does not return in time, and the local host looked up: 0, or the operation's failure.
int open_session(int login_fail, SessionOwner& so, HostSetOwner& hosts) {
    bool took_over = false;
    int r = timed_login(so);
    if (r == VM_ERR_THREAD) return r;
    if (r == VM_ERR_TIMEOUT) {
        VMTRACE(1, "session login timeout occurred!");
        if (int x = run_xe("pool-emergency-transition-to-master"); x != 0) return x;
        pause_seconds(20);
        if (int x = run_xe("pool-recover-slaves"); x != 0) return x;
        for (int i = 0; i < stParam.execretry; ++i) {
            r = timed_login(so);
            if (r == VM_ERR_THREAD) return r;
            if (r != VM_ERR_TIMEOUT) {
                took_over = true;
                break;
            }
            VMTRACE(1, "session login timeout occurred!");
            if (stParam.reqtimeout < 20) pause_seconds(20 - stParam.reqtimeout);
        }
        if (!took_over) return VM_ERR_TIMEOUT;
    }
    if (!login_accepted(so)) {
        trace_login_failed(so);
        return login_fail;
    }
    char local[256];
    if (!local_host_name(local, sizeof local)) return VM_ERR_START;
    if (!pxen_host_get_by_name_label(so.s, &hosts.set, local) || hosts.set == nullptr) {
        VMTRACE(1, "Get host failed(%s).", err(so.s));
        return VM_ERR_START;
    }
    if (hosts.set->size == 0) {
        VMTRACE(1, "Could not find any host named %s.", local);
        return VM_ERR_START;
    }
    if (hosts.set->size > 1) {
        VMTRACE(1, "There are %d hosts named %s.", static_cast<int>(hosts.set->size), local);
        return VM_ERR_START;
    }
    VMTRACE(4, "Get host successfully.");
    if (took_over && !pxen_host_enable(so.s, hosts.first())) {
        VMTRACE(1, "Enable host failed(%s).", err(so.s));
        return VM_ERR_START;
    }
    return VM_OK;
}

// Looks the VM up by UUID or by its name label, which must name exactly one VM.
int lookup_vm(xen::Session* s, VmOwner& vm, int uuid_fail, int name_fail) {
    if (stParam.UUID[0] != '\0') {
        if (!pxen_vm_get_by_uuid(s, &vm.vm, stParam.UUID) || vm.vm == nullptr) {
            VMTRACE(1, "Look up VM failed(%s).", err(s));
            return uuid_fail;
        }
        return VM_OK;
    }
    if (!pxen_vm_get_by_name_label(s, &vm.set, stParam.vmname) || vm.set == nullptr) {
        VMTRACE(1, "Look up VM failed(%s).", err(s));
        return name_fail;
    }
    if (vm.set->size == 0) {
        VMTRACE(1, "Could not find any VM named %s.", stParam.vmname);
        return name_fail;
    }
    if (vm.set->size > 1) {
        VMTRACE(1, "There are %d VMs named %s. Please use UUID to retry.",
                static_cast<int>(vm.set->size), stParam.vmname);
        return name_fail;
    }
    vm.vm = vm.set->contents[0];
    return VM_OK;
}

// The name label of the host `host` against this server's host name: 1 equal, 0
// different, 9 when one of them cannot be read.
int same_as_local(xen::Session* s, xen::Host host) {
    char* name = nullptr;
    if (!pxen_host_get_name_label(s, &name, host) || name == nullptr) {
        VMTRACE(1, "Get resident host name failed(%s).", err(s));
        return VM_ERR_START;
    }
    char local[256];
    int r = VM_ERR_START;
    if (local_host_name(local, sizeof local)) r = std::strcmp(name, local) == 0 ? 1 : 0;
    std::free(name);
    return r;
}

int check_resident_host(xen::Session* s, xen::Vm vm) {
    xen::Host host = nullptr;
    if (!pxen_vm_get_resident_on(s, &host, vm)) {
        VMTRACE(1, "Get resident host handler failed(%s).", err(s));
        return VM_ERR_START;
    }
    return same_as_local(s, host);
}

int start_here(xen::Session* s, xen::Vm vm, xen::Host host, bool* ok) {
    const int r = timed_vm_call(exec_xensrv_vm_start, s, vm, host, nullptr, ok);
    if (r == VM_OK && *ok) VMTRACE(4, "Start VM successfully.");
    return r;
}

}  // namespace

int xensrv_vm_init() {
    struct Key {
        const char* name;
        char* into;
        int size;
    };
    char packed[527] = {};
    const Key keys[] = {
        {"vmname", stParam.vmname, sizeof stParam.vmname},
        {"uuid", stParam.UUID, sizeof stParam.UUID},
        {"libpath", stParam.libpath, sizeof stParam.libpath},
        {"username", stParam.username, sizeof stParam.username},
        {"password", packed, sizeof packed},
    };
    char path[512];
    for (const Key& k : keys) {
        std::snprintf(path, sizeof path, "/root/resource/vm@%s/parameters/%s", stParam.prscname,
                      k.name);
        int size = k.size;
        if (int r = xmllib_get_value(path, MOXXML_VALUE_STRING, k.into, &size); r != 0) {
            VMTRACE(1, "xmllib_get_value() failed. path=%s, errno=%d", path, r);
            return VM_ERR_CONFIG;
        }
        if (k.into == stParam.libpath && stParam.vmname[0] == '\0' && stParam.UUID[0] == '\0') {
            VMTRACE(1, "vmname and UUID are both NULL.");
            return VM_ERR_CONFIG;
        }
        if ((k.into == stParam.libpath || k.into == stParam.username || k.into == packed) &&
            k.into[0] == '\0') {
            VMTRACE(1, "%s(path=%s) is NULL", k.into == packed ? "password" : k.name, path);
            return VM_ERR_CONFIG;
        }
    }
    if (int r = mci_unpack_pwd(packed, stParam.password, sizeof stParam.password); r != 0) {
        VMTRACE(1, "unpack password failed.(errno=%d)", r);
        return r;
    }
    if (!xencmn::set_service_host(stParam.monhost)) return VM_ERR_CONFIG;
    if (std::string what; !xencmn::load_sdk(stParam.libpath, XenFunc, &gpxenlib, what)) {
        VMTRACE(1, "%s", what.c_str());
        return VM_ERR_LIB;
    }
    xencmn::sdk_start(pxen_init);
    return VM_OK;
}

int xensrv_vm_start() {
    SessionOwner so;
    HostSetOwner hosts;
    if (int r = open_session(VM_ERR_START, so, hosts); r != 0) return r;
    VmOwner vm;
    if (int r = lookup_vm(so.s, vm, VM_ERR_START, VM_ERR_START); r != 0) return r;
    bool ok = false;
    if (int r = start_here(so.s, vm.vm, hosts.first(), &ok); r != 0) return r;
    if (ok) return VM_OK;
    if (std::strcmp(err(so.s), "VM_BAD_POWER_STATE") != 0) {
        VMTRACE(1, "Start VM failed(%s).", err(so.s));
        return VM_ERR_START;
    }
    pxen_session_clear_error(so.s);
    switch (check_resident_host(so.s, vm.vm)) {
        case 1:
            VMTRACE(4, "VM has been started already!");
            return VM_OK;
        case 0:
            break;
        default:
            VMTRACE(1, "Check whether the local host is the resident host failed(%s).", err(so.s));
            return VM_ERR_START;
    }
    // Its host is gone: the pool still counts it as running there.
    if (!pxen_vm_power_state_reset(so.s, vm.vm)) {
        VMTRACE(1, "Reset powerstate failed(%s).", err(so.s));
        return VM_ERR_START;
    }
    if (!pxen_host_enable(so.s, hosts.first())) {
        VMTRACE(1, "Enable host failed(%s).", err(so.s));
        return VM_ERR_START;
    }
    if (int r = start_here(so.s, vm.vm, hosts.first(), &ok); r != 0) return r;
    if (ok) return VM_OK;
    VMTRACE(1, "Start VM failed(%s).", err(so.s));
    return VM_ERR_START;
}

int xensrv_vm_stop() {
    SessionOwner so;
    HostSetOwner hosts;
    if (int r = open_session(VM_ERR_STOP, so, hosts); r != 0) return r;
    VmOwner vm;
    if (int r = lookup_vm(so.s, vm, VM_ERR_STOP, VM_ERR_STOP); r != 0) return r;
    xen::VmRecord* rec = nullptr;
    if (!pxen_vm_get_record(so.s, &rec, vm.vm) || rec == nullptr) {
        VMTRACE(1, "Get VM power state failed(%s).", err(so.s));
        return VM_ERR_STATE;
    }
    const int state = rec->power_state;
    pxen_vm_record_free(rec);
    if (state != xen::HALTED && check_resident_host(so.s, vm.vm) == 0) {
        VMTRACE(2, "VM is not running on localhost !");
        return VM_STOPPING;
    }
    bool ok = false;
    if (int r = timed_vm_call(exec_xensrv_vm_clean_shutdown, so.s, vm.vm, nullptr, nullptr, &ok);
        r != 0)
        return r;
    if (!ok) {
        if (std::strcmp(err(so.s), "VM_BAD_POWER_STATE") == 0 &&
            std::strcmp(xencmn::error_text(so.s, 3), "halted") == 0)
            VMTRACE(4, "VM has been halted already.");
        else
            VMTRACE(1, "Shutdown VM failed(%s).", err(so.s));
    }
    return VM_STOPPING;
}

int xensrv_check_action_result(int action) {
    SessionOwner so;
    if (int r = timed_login(so); r != 0) {
        if (r == VM_ERR_TIMEOUT) VMTRACE(1, "session login timeout occurred!");
        return r;
    }
    if (!login_accepted(so)) {
        trace_login_failed(so);
        return VM_ERR_STOP;
    }
    VmOwner vm;
    if (int r = lookup_vm(so.s, vm, VM_ERR_STOP, VM_ERR_STATE); r != 0) return r;
    xen::VmRecord* rec = nullptr;
    if (!pxen_vm_get_record(so.s, &rec, vm.vm) || rec == nullptr) {
        VMTRACE(1, "Get VM power state failed(%s).", err(so.s));
        return VM_ERR_STATE;
    }
    const int state = rec->power_state;
    pxen_vm_record_free(rec);
    xen::Host host = nullptr;
    if (!pxen_vm_get_resident_on(so.s, &host, vm.vm)) {
        VMTRACE(1, "Get resident host handler failed(%s).", err(so.s));
        return VM_ERR_STATE;
    }
    VMTRACE(4, "Get VM power state(%d) successfully.", state);
    if (action != VM_ACT_STOP) return VM_OK;
    switch (state) {
        case xen::HALTED:
            return VM_OK;
        case xen::PAUSED:
        case xen::RUNNING:
        case xen::SUSPENDED:
            switch (same_as_local(so.s, host)) {
                case 1:
                    return VM_STOPPING;
                case 0:
                    return VM_OK;  // it runs elsewhere: nothing of this server's to stop
                default:
                    return VM_ERR_STATE;
            }
        default:
            return VM_ERR_STATE;
    }
}

int xensrv_vm_forcestop() {
    SessionOwner so;
    if (int r = timed_login(so); r != 0) {
        if (r == VM_ERR_TIMEOUT) VMTRACE(1, "session login timeout occurred!");
        return r;
    }
    if (!login_accepted(so)) {
        trace_login_failed(so);
        return VM_ERR_STOP;
    }
    VmOwner vm;
    if (int r = lookup_vm(so.s, vm, VM_ERR_STOP, VM_ERR_STOP); r != 0) return r;
    bool ok = false;
    if (int r = timed_vm_call(exec_xensrv_vm_hard_shutdown, so.s, vm.vm, nullptr, nullptr, &ok);
        r != 0)
        return r;
    if (!ok) {
        VMTRACE(1, "Stop VM failed(%s).", err(so.s));
        return VM_ERR_STOP;
    }
    VMTRACE(4, "Stop VM successfully.");
    return VM_OK;
}

int xensrv_vm_migrate() {
    SessionOwner so;
    so.s = pxen_session_login_with_password(xencmn::call_func, nullptr, stParam.username,
                                            stParam.password, xen::API_VERSION_1_6);
    if (!login_accepted(so)) {
        trace_login_failed(so);
        return VM_ERR_MIGRATE;
    }
    const char* target = stParam.targethost ? stParam.targethost : "";
    HostSetOwner hosts;
    if (!pxen_host_get_by_name_label(so.s, &hosts.set, target) || hosts.set == nullptr) {
        VMTRACE(1, "Get host failed(%s).", err(so.s));
        return VM_ERR_MIGRATE;
    }
    if (hosts.set->size == 0) {
        VMTRACE(1, "Could not find any host named %s.", target);
        return VM_ERR_MIGRATE;
    }
    if (hosts.set->size > 1) {
        VMTRACE(1, "There are %d hosts named %s.", static_cast<int>(hosts.set->size), target);
        return VM_ERR_MIGRATE;
    }
    VMTRACE(4, "Get host successfully.");
    VmOwner vm;
    if (int r = lookup_vm(so.s, vm, VM_ERR_MIGRATE, VM_ERR_MIGRATE); r != 0) return r;
    xen::StringStringMap* options = nullptr;
    if (!pxen_vm_get_other_config(so.s, &options, vm.vm) || options == nullptr) {
        VMTRACE(1, "Get config field failed(%s).", err(so.s));
        return VM_ERR_MIGRATE;
    }
    struct MapOwner {
        xen::StringStringMap* m;
        ~MapOwner() {
            if (may_free())
                pxen_string_string_map_free(m);
            else
                keep(m);
        }
    } map_owner{options};
    if (options->size == 0) {
        VMTRACE(1, "Could not find any config field.");
        return VM_ERR_MIGRATE;
    }
    bool ok = false;
    if (int r = timed_vm_call(exec_xensrv_vm_migrate, so.s, vm.vm, hosts.first(), options, &ok);
        r != 0)
        return r;
    if (ok) {
        VMTRACE(4, "Migrate successfully.");
        return VM_OK;
    }
    if (std::strcmp(err(so.s), "VM_BAD_POWER_STATE") == 0)
        VMTRACE(1, "Migrate VM failed. %s : %s", err(so.s), xencmn::error_text(so.s, 3));
    else
        VMTRACE(1, "Migrate failed(%s).", err(so.s));
    return VM_ERR_MIGRATE;
}

int xensrv_vm_term() {
    std::memset(stParam.password, 0, sizeof stParam.password);
    if (gpxenlib == nullptr) return VM_OK;
    const bool keep = !may_free();  // a worker left running may still be inside them
    xencmn::sdk_end(&gpxenlib, pxen_fini, keep);
    return VM_OK;
}
