// ESX row of the agent's driver table: a VMware VM on an ESX host agent or through a
// vCenter, found afresh by every operation. Each web-service call runs on a worker under
// the agent's deadline and fills a record of its own; the operation adopts the record
// only when the call ended in time, and a worker left behind frees its own record, so a
// late call never changes what the driver holds.
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cs_run.h"
#include "esx_client.h"
#include "moxmci.h"
#include "moxtrncl.h"
#include "moxxml.h"
#include "vm.h"
#include "vm_dspath.h"

#include "cs_text.h"
namespace {

using esx::LookupRecord;

// The one connection of this driver, created by esx_vm_init. The worker functions use it directly,
// so no operation may run before init has succeeded.
esx::Connection* gconn = nullptr;
// The configured path as it was read, kept because esx_vm_init rewrites stParam.vmpath into
// datastore form. The local register command needs the file-system form.
char vmConfigFilePath[256];
char gserver[256];          // this server's name, cut at the first "."
std::string gtargetserver;  // the cluster server named by "-d"

// The record of the last lookup that ended in time: handle, VM context, host ids.
struct LookupCall {
    // Host bits from the caller, joined in lookup() with the bit for matching by path or by name.
    int key = 0;
    std::string word;
    std::string esxserverip;
    LookupRecord rec;
};
// Shared with the worker that filled it. It is set only in lookup(), after the call ended in time,
// and dropped by release_current().
std::shared_ptr<LookupCall> gcurrent;
// Host names found by the last finished lookup and handed to the next one as its starting values.
// They outlive release_current(), so on_monitored_host() tells something only after a fresh
// lookup.
std::string gInHost, gTagHost;

void client_trace(int level, const char* file, int line, const char* func, const char* text) {
    // The text goes through "%s" so that a percent sign in it is not taken as a format.
    LogTrace(level, file, line, func, "%s", text);
}

void ds_trace(int level, const char* text) {
    VMTRACE(level, "%s", text);
}

// A path cut to its field names another file of the datastore, or none.
int vmpath_too_long(const std::string& path) {
    VMTRACE(1, "vmpath is too long(%s)", path.c_str());
    return VM_ERR_CONFIG;
}

int get_hostname(char* buf, size_t size) {
    // One byte is held back and set to zero below, because gethostname may leave a name that was
    // cut without its terminator.
    if (gethostname(buf, size - 1) != 0) {
        VMTRACE(1, "gethostname() failed. (errno=%d)", errno);
        return 1;
    }
    buf[size - 1] = '\0';
    // A full name such as node1.lab.local becomes node1, the form used to address per-server
    // values.
    if (char* dot = std::strchr(buf, '.')) *dot = '\0';
    return 0;
}

bool vcenter_conn() {
    return gconn != nullptr && gconn->vcenter == 1;
}

int base_key() {
    // Picks the host bits from the kind of connection, so the operations need not know whether
    // they talk to a vCenter or straight to a host.
    return vcenter_conn() ? esx::Key_VCenter : esx::Key_DirectHost;
}

bool on_monitored_host() {
    return gInHost == gTagHost;
}

// The found VM of the last lookup (valid after Found::yes).
const LookupRecord* current_domain() {
    // Both tests are needed: after a lookup that found nothing, gcurrent is set but holds no
    // handle.
    return gcurrent && gcurrent->rec.domain ? &gcurrent->rec : nullptr;
}

const esx::Mor* current_vm() {
    // The pointer leads into gcurrent and dies with the next finished lookup or release_current().
    // vm_call() therefore copies the reference.
    if (!gcurrent || gcurrent->rec.context.vmContent.empty()) return nullptr;
    return &gcurrent->rec.context.vmContent.front().obj;
}

void release_current() {
    // Gives up only the driver's share of the record. It is also right when nothing is held, so
    // each exit path can call it.
    gcurrent.reset();
}

intptr_t exec_DomainLookup(void* a) {
    auto* c = static_cast<LookupCall*>(a);
    // Only yes or no travels back as the worker's value. The handle itself stays in the record,
    // where current_domain() finds it.
    return esx::esx_DomainLookup(gconn, c->word.c_str(), c->key, c->esxserverip.c_str(), c->rec) !=
           nullptr;
}

// no and timeout must be kept apart. After no, esx_vm_start goes on to register the VM; after
// timeout nothing is known about it, so the operation gives up.
enum class Found { yes, no, timeout };

// One lookup with the key's host bits; the match kind follows the configuration.
Found lookup(int key) {
    auto call = std::make_shared<LookupCall>();
    // The path wins when both are set. esx_vm_init also builds a path from datastore and name, so
    // the name decides only if no path could be formed.
    if (stParam.vmpath[0] != '\0') {
        call->key = key | esx::Key_Path;
        call->word = stParam.vmpath;
    } else if (stParam.vmname[0] != '\0') {
        call->key = key | esx::Key_Name;
        call->word = stParam.vmname;
    } else {
        // With nothing to search for, the old record is dropped as well, so that no caller goes on
        // with the VM of an earlier lookup.
        release_current();
        return Found::no;
    }
    call->esxserverip = stParam.guestos.esxserverip;
    // The call gets its own copies, and the worker writes to those. The globals change only below,
    // once the call has ended.
    call->rec.inHost = gInHost;
    call->rec.tagHost = gTagHost;
    intptr_t found = 0;
    // The record is passed twice: the shared pointer keeps it alive for a worker that overruns,
    // the raw one is the argument. On a time-out gcurrent still holds the previous record, which
    // is why callers release it themselves.
    if (exec_func_with_timeout(exec_DomainLookup, call, call.get(), &found) != 0) {
        VMTRACE(1, "exec_func_with_timeout failed.");
        return Found::timeout;
    }
    gInHost = call->rec.inHost;
    gTagHost = call->rec.tagHost;
    // Replaces the previous record even when nothing was found, so an older VM cannot be mistaken
    // for the result.
    gcurrent = std::move(call);
    return found ? Found::yes : Found::no;
}

// A VM method on the VM of the last lookup.
struct VmCall {
    esx::Mor vm;
    std::string a, b;
    esx::Uuid uuid{};
    intptr_t (*run)(VmCall&);
};

intptr_t run_vm_call(void* a) {
    auto* c = static_cast<VmCall*>(a);
    // One entry point for all VM methods: the record carries the function to run along with its
    // arguments.
    return c->run(*c);
}

// 0 with the call's value in *value, or -1 when it did not end in time.
int timed(std::shared_ptr<VmCall> call, intptr_t* value) {
    // *value is meaningful only when this returns 0. A negative result of the method itself
    // arrives through *value, so callers have to test both.
    if (exec_func_with_timeout(run_vm_call, call, call.get(), value) != 0) {
        VMTRACE(1, "exec_func_with_timeout failed.");
        return -1;
    }
    return 0;
}

std::shared_ptr<VmCall> vm_call(intptr_t (*run)(VmCall&)) {
    auto c = std::make_shared<VmCall>();
    // Copies the reference, so the call stays valid if gcurrent is released while the worker is
    // still running. Without a current VM it stays empty, and the functions that check for that
    // return -1.
    if (const esx::Mor* vm = current_vm()) c->vm = *vm;
    c->run = run;
    return c;
}

intptr_t do_power_on(VmCall& c) {
    if (c.vm.value.empty()) return -1;
    return esx::esx_PowerOnVM(gconn, gconn->host, c.vm);
}
intptr_t do_power_off(VmCall& c) {
    if (c.vm.value.empty()) return -1;
    std::optional<esx::Mor> task;
    return esx::esx_PowerOffVM(gconn, gconn->host, c.vm, &task);
}
intptr_t do_shutdown(VmCall& c) {
    if (c.vm.value.empty()) return -1;
    return esx::esx_ShutdownGuest(gconn, gconn->host, c.vm);
}
intptr_t do_unregister(VmCall& c) {
    const int r = c.vm.value.empty() ? -1 : esx::esx_UnregisterVM(gconn, gconn->host, c.vm);
    VMTRACE(4, "vm is unregistered.");
    return r;
}
intptr_t do_answer(VmCall& c) {
    // b is the id of the pending question and a the chosen answer. Without the id the server could
    // not tell which question is meant.
    if (c.vm.value.empty() || c.b.empty()) return -1;
    return esx::esx_AnswerVM(gconn, gconn->host, c.vm, c.b, c.a);
}
intptr_t do_migrate(VmCall& c) {
    // a is the target host and b the resource pool, as set by exec_DomainMigrate.
    return esx::esx_DomainMigrate(gconn, c.uuid, c.a.c_str(), c.b.c_str());
}
intptr_t do_register(VmCall& c) {
    // Here vm.value carries the datastore path of the configuration file and not a managed
    // object's id; esx_vm_start puts it there.
    return esx::esx_DomainRegister(gconn, c.vm.value.c_str(), c.a.c_str(), c.b.c_str());
}

// Target host of a migration or registration: the paired host, the destination of a
// migration, or this server's full host name.
int target_host(bool migrating, std::string& out) {
    // The order matters: a paired host wins over the destination given for a migration, and this
    // server's own name is the last resort.
    if (stParam.guestos.esxserverip[0] != '\0') {
        out = stParam.guestos.esxserverip;
        return 0;
    }
    if (migrating && stParam.action == VM_ACT_MIGRATE && stParam.targethost != nullptr) {
        out = stParam.targethost;
        return 0;
    }
    // The buffer starts zeroed and its last byte is never offered, so the name is terminated even
    // when it was cut.
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0) {
        VMTRACE(1, "gethostname failed.");
        return -1;
    }
    out = name;
    return 0;
}

// exec_DomainMigrate: 0, 24, -1, or -2 when the call did not end in time.
int exec_DomainMigrate() {
    auto c = vm_call(do_migrate);
    // A missing host name fails before any call is started, so -1 can also mean that nothing was
    // sent.
    if (target_host(true, c->a) != 0) return -1;
    c->b = stParam.despool;
    // The migration finds the VM by its UUID. If no lookup has found a VM, the UUID stays all
    // zero, so callers do a successful lookup first.
    if (const LookupRecord* d = current_domain()) c->uuid = d->uuid;
    intptr_t v = -1;
    if (timed(c, &v) != 0) return -2;
    return static_cast<int>(v);
}

int simple(intptr_t (*run)(VmCall&)) {
    intptr_t v = -1;
    // -2 marks a call that did not end in time and has been traced by timed(). Any other number is
    // the method's own result, with 0 for success.
    if (timed(vm_call(run), &v) != 0) return -2;
    return static_cast<int>(v);
}

void sleep_seconds(int s) {
    timespec ts{s, 0};
    // When a signal interrupts the wait, nanosleep stores the remaining time in ts, and the loop
    // goes on with just that.
    while (nanosleep(&ts, &ts) != 0) {
    }
}

int power_wait_seconds() {
    // Spreads the request time over the retries: 60 seconds and 5 retries give 12. As execretry is
    // smaller than reqtimeout here, the division yields at least 1, and all other settings fall
    // back to 1 second.
    if (stParam.execretry > 0 && stParam.execretry < stParam.reqtimeout)
        return stParam.reqtimeout / stParam.execretry;
    return 1;
}

// Quoted for /bin/sh as one word.
std::string sh_quote(const std::string& s) {
    // Inside single quotes the shell expands nothing, and only the quote itself needs care. It is
    // written as close, escaped quote, reopen, so a'b becomes 'a'\''b'.
    std::string q = "'";
    for (char c : s) {
        if (c == '\'')
            q += "'\\''";
        else
            q += c;
    }
    return q + "'";
}

// Inside double quotes: what the shell would still expand is escaped.
std::string dq_quote(const std::string& s) {
    std::string q = "\"";
    for (char c : s) {
        // These four characters keep their meaning inside double quotes. Single quotes do not, so
        // text made by sh_quote passes through for the next shell to read.
        if (c == '$' || c == '`' || c == '"' || c == '\\') q += '\\';
        q += c;
    }
    return q + "\"";
}

bool starts_nocase(const std::string& s, const char* prefix) {
    return strncasecmp(s.c_str(), prefix, std::strlen(prefix)) == 0;
}

int esx_cmdRegister() {
    std::string cmd;
    // With a paired host the VM is registered there over ssh, with a path built from datastore and
    // VM name. Otherwise the command runs on this machine with the path from the configuration.
    if (stParam.guestos.esxserverip[0] != '\0') {
        const std::string file = std::string("/vmfs/volumes/") + stParam.guestos.datastore + "/" +
                                 stParam.vmname + "/" + stParam.vmname + ".vmx";
        // Two shells read this command. The local one takes off the double quotes and hands ssh a
        // single argument; the remote one then sees the file still in single quotes, so blanks in
        // a datastore or VM name survive both.
        cmd = "ssh " + sh_quote(stParam.guestos.esxserverip) + " -C " +
              dq_quote("vim-cmd solo/registervm " + sh_quote(file));
    } else {
        cmd = "vim-cmd solo/registervm " + sh_quote(vmConfigFilePath);
    }
    if (cmd.size() > 1023) {
        VMTRACE(1, "cmd open failed.(%s)", cmd.c_str());
        return VM_ERR_START;
    }
    // A request time of zero or less would leave the command no time at all, so 60 seconds are
    // used instead.
    const int limit = stParam.reqtimeout > 0 ? stParam.reqtimeout : 60;
    const cs::CapturedRun run =
        cs::run_captured(cs::shell_spec(cmd), std::chrono::seconds(limit), 64 * 1024);
    // What the command writes to its error stream is only traced. The decision below rests on
    // standard output.
    cs::for_each_line(run.error, [&](std::string_view line) {
        VMTRACE(4, "cmd said: %.*s", static_cast<int>(line.size()), line.data());
    });
    if (run.result.end == cs::ChildEnd::not_started) {
        VMTRACE(1, "cmd open failed.(%s)", cmd.c_str());
        return VM_ERR_START;
    }
    // Covers a command that was started but did not exit by itself. Its output may be incomplete
    // and is not looked at.
    if (run.result.end != cs::ChildEnd::exited) {
        VMTRACE(1, "cmd(%s) ended abnormally.", cmd.c_str());
        return VM_ERR_START;
    }
    size_t pos = 0;
    const std::string& out = run.output;
    while (pos < out.size()) {
        size_t end = out.find('\n', pos);
        if (end == std::string::npos) end = out.size();
        // Each branch below returns, so the first 63 characters of the first non-empty line decide
        // the result. Empty lines never enter this loop and are passed over by the outer one.
        for (size_t p = pos; p < end; p += 63) {
            const std::string piece = out.substr(p, std::min<size_t>(63, end - p));
            if (piece.empty()) continue;
            // Has to come before the general test, whose shorter prefix also matches this text. A
            // VM that is already registered counts as success.
            if (starts_nocase(piece, "(vim.fault.AlreadyExists")) {
                VMTRACE(1, "register vm is exist. %s", piece.c_str());
                return VM_OK;
            }
            if (starts_nocase(piece, "(vim.fault")) {
                VMTRACE(1, "register failed. %s", piece.c_str());
                return VM_ERR_START;
            }
            // Any line that is no fault is taken as the new VM's id, so 42 is traced as vmid=42.
            // The id is not kept; callers look the VM up again.
            VMTRACE(4, "register success-(vmid=%d)", std::atoi(piece.c_str()));
            return VM_OK;
        }
        pos = end + 1;
    }
    // Reached when the output held no text at all, which counts as registered.
    return VM_OK;
}

int esx_getnodelist(std::vector<char>& list) {
    // This is the only early return. Once the policy is loaded, later failures set result instead,
    // so that the unload at the end is reached.
    if (int r = xmllib_load_policy("all"); r != 0) {
        VMTRACE(1, "xmllib_load_policy(all) failed(ret:%d).", r);
        return 3;
    }
    char path[1024] = {};
    int size = sizeof path;
    int result = 0;
    if (int r = xmllib_get_value("/root/all/path", MOXXML_VALUE_STRING, path, &size); r != 0) {
        VMTRACE(1, "xmllib_get_value(%s) failed(ret:%d).", "/root/all/path", r);
        result = 8;
    }
    const std::string conf = std::string(path) + "/etc/mox.conf";
    int num = 0, bytes = 0;
    if (result == 0) {
        // The first call passes no buffer and only asks for the size in bytes. The second call
        // below fills a buffer of that size.
        const int r = trncl_getlocalnodelist(conf.c_str(), nullptr, &num, &bytes);
        if (r != 0 || bytes <= 0) {
            VMTRACE(1, "trncl_getlocalnodelist(%s) failed(ret:%d).", conf.c_str(), r);
            result = 8;
        }
    }
    if (result == 0) {
        list.assign(bytes, 0);
        // The buffer is walked as linked entries by pick_target_server, so the vector must stay
        // alive and unchanged for as long as entries are used.
        if (int r = trncl_getlocalnodelist(
                conf.c_str(), reinterpret_cast<PTRNCL_NODE_INFO>(list.data()), &num, &bytes);
            r != 0) {
            VMTRACE(1, "trncl_getlocalnodelist(%s) failed(ret:%d).", conf.c_str(), r);
            result = 8;
        }
    }
    xmllib_unload_policy("all");
    // A failed second call may have left the buffer partly written, so the caller gets an empty
    // list with the error.
    if (result != 0) list.clear();
    return result;
}

// A per-server value: 0, or 8 traced.
int srv_str(const char* server, const char* key, char* buf, int cap) {
    char path[512];
    // Builds the path from the resource's name and the key. The server is a separate argument, so
    // one resource can hold a different value for each server.
    std::snprintf(path, sizeof path, "/root/resource/vm@%s/parameters/%s", stParam.prscname, key);
    int size = cap;
    if (xmllib_get_srvsep_value(server, path, MOXXML_VALUE_STRING, buf, &size) != 0) {
        VMTRACE(1, "xmllib_get_value(%s, %s, %d)failed.", server, path, 0);
        return VM_ERR_CONFIG;
    }
    return 0;
}

int unpack(const char* packed, char* out, int cap, bool vcenter) {
    const int r = mci_unpack_pwd(packed, out, cap);
    if (r != 0) {
        if (vcenter)
            VMTRACE(1, "unpack vcpassword failed.(errno=%d)", r);
        else
            VMTRACE(1, "unpack password failed.(errno=%d)", r);
        return VM_ERR_CONFIG;
    }
    VMTRACE(32, vcenter ? "unpack vcpassword ok." : "unpack password ok.");
    return 0;
}

int pick_target_server() {
    std::vector<char> list;
    if (int r = esx_getnodelist(list); r != 0) {
        VMTRACE(1, "esx_getnodelist failed(%d).", r);
        return VM_ERR_LIB;
    }
    // Relies on targethost being set; esx_vm_init calls this only after checking it.
    const std::string dest = stParam.targethost;
    gtargetserver.clear();
    for (auto* n = reinterpret_cast<PTRNCL_NODE_INFO>(list.data()); n != nullptr; n = n->next) {
        char path[512], info[46] = {};
        // Each node's name leads to the info text of its first device. That text is compared with
        // the destination, and the node's name is what gets kept.
        std::snprintf(path, sizeof path, "/root/server@%s/device@0/info", n->szhost);
        int size = sizeof info;
        if (xmllib_get_value(path, MOXXML_VALUE_STRING, info, &size) != 0) {
            VMTRACE(1, "xmllib_get_value(%s, %d)failed.", path, 0);
            return VM_ERR_CONFIG;
        }
        if (strncasecmp(info, dest.c_str(), dest.size()) == 0 && std::strlen(info) >= dest.size()) {
            gtargetserver = n->szhost;
            break;
        }
    }
    // If no node's info matches, the destination is taken as a server name itself.
    if (gtargetserver.empty()) gtargetserver = dest;
    return 0;
}

}  // namespace

// Reads the settings, picks the credentials, brings the VM path into datastore form, and then
// loads the library and opens the connection. The order matters: the path is saved before it is
// rewritten, the target server is known before per-server values are read, and the library is
// loaded before esx_open.
int esx_vm_init() {
    // Set first, so that messages from the client calls below already reach the agent's log.
    esx::set_trace(client_trace);
    gconn = esx::esx_getConnect();
    if (gconn == nullptr) {
        VMTRACE(1, "Decline because the URI is NULL.");
        return VM_ERR_LIB;
    }
    if (int r = get_hostname(gserver, sizeof gserver); r != 0) {
        VMTRACE(1, "get_hostname() failed. (ret=%d)", r);
        return VM_ERR_LIB;
    }
    int32_t guestos = 0, vcenter = 0;
    if (vm_get_param_int("migratetimeout", &stParam.migratetimeout) != 0 ||
        vm_get_param_int("waitregistertime", &stParam.waitregistertime) != 0 ||
        vm_get_param_str("vmname", stParam.vmname, sizeof stParam.vmname) != 0 ||
        vm_get_param_int("guestos/use", &guestos) != 0)
        return VM_ERR_CONFIG;
    // The path is read only when guestos/use is 0. With guestos/use set to 1, it is built further
    // down from datastore and VM name.
    if (guestos == 0 &&
        vm_get_param_str("vmconfigpath", stParam.vmpath, sizeof stParam.vmpath) != 0)
        return VM_ERR_CONFIG;
    // Must happen before the path is turned into datastore form, because vmConfigFilePath is used
    // as a file name by the local command.
    if (stParam.vmpath[0] != '\0') cs::copy_field(vmConfigFilePath, stParam.vmpath);
    if (stParam.targethost != nullptr) {
        if (int r = pick_target_server(); r != 0) return r;
    }
    // The pool and the paired host's address belong to the server the VM is going to, so with a
    // destination they are read for that server. The datastore is read for this server in both
    // cases.
    const char* server = stParam.targethost != nullptr ? gtargetserver.c_str() : gserver;
    if (vm_get_param_int("vcenter/use", &vcenter) != 0) return VM_ERR_CONFIG;
    if (guestos == 1) {
        // A paired host is only handled through a vCenter, so the combination is refused before
        // anything else is read.
        if (vcenter != 1) {
            VMTRACE(1, "vcenter should be set.");
            return VM_ERR_CONFIG;
        }
        if (srv_str(gserver, "guestos/datastore", stParam.guestos.datastore,
                    sizeof stParam.guestos.datastore) != 0 ||
            srv_str(server, "guestos/esxserverip", stParam.guestos.esxserverip,
                    sizeof stParam.guestos.esxserverip) != 0)
            return VM_ERR_CONFIG;
        if (stParam.guestos.esxserverip[0] == '\0') {
            VMTRACE(1, "esxserverip is NULL");
            return VM_ERR_CONFIG;
        }
    }
    const char* user = nullptr;
    const char* password = nullptr;
    char packed[528] = {};
    if (vcenter == 1) {
        if (vm_get_param_str("vcenter/host", stParam.vcenter.host, sizeof stParam.vcenter.host) !=
            0)
            return VM_ERR_CONFIG;
        // The name is needed here because both the datastore path and the register command are
        // made from it.
        if (guestos == 1 && stParam.vmname[0] == '\0') {
            VMTRACE(1, "vmname should be set.");
            return VM_ERR_CONFIG;
        }
        if (stParam.vmpath[0] == '\0' && stParam.vmname[0] == '\0') {
            VMTRACE(1, "vmpath or vmname should be set.");
            return VM_ERR_CONFIG;
        }
        if (vm_get_param_str("vcenter/username", stParam.vcenter.username,
                             sizeof stParam.vcenter.username) != 0)
            return VM_ERR_CONFIG;
        if (stParam.vcenter.username[0] == '\0') {
            VMTRACE(1, "username(path=%s) is NULL", "vcenter/username");
            return VM_ERR_CONFIG;
        }
        if (vm_get_param_str("vcenter/password", packed, sizeof packed) != 0) return VM_ERR_CONFIG;
        if (packed[0] == '\0') {
            VMTRACE(1, "password(path=%s) is NULL", "vcenter/password");
            return VM_ERR_CONFIG;
        }
        if (unpack(packed, stParam.vcenter.password, sizeof stParam.vcenter.password, true) != 0)
            return VM_ERR_CONFIG;
        if (srv_str(server, "vcenter/pool", stParam.despool, sizeof stParam.despool) != 0)
            return VM_ERR_CONFIG;
        gconn->server = stParam.vcenter.host;
        // Points into stParam and not at a local buffer, so it stays valid up to esx_open and
        // beyond this branch.
        user = stParam.vcenter.username;
        password = stParam.vcenter.password;
    } else {
        // Without a vCenter the name alone is not enough: each server sees the VM through its
        // configuration file.
        if (stParam.vmpath[0] == '\0') {
            VMTRACE(1, "vmpath should be set if not using vcenter.");
            return VM_ERR_CONFIG;
        }
        if (srv_str(gserver, "username", stParam.username, sizeof stParam.username) != 0)
            return VM_ERR_CONFIG;
        if (stParam.username[0] == '\0') {
            VMTRACE(1, "username is NULL");
            return VM_ERR_CONFIG;
        }
        if (srv_str(gserver, "password", packed, sizeof packed) != 0) return VM_ERR_CONFIG;
        if (packed[0] == '\0') {
            VMTRACE(1, "password(path=%s) is NULL", "password");
            return VM_ERR_CONFIG;
        }
        if (unpack(packed, stParam.password, sizeof stParam.password, false) != 0)
            return VM_ERR_CONFIG;
        if (srv_str(gserver, "vcenter/pool", stParam.despool, sizeof stParam.despool) != 0)
            return VM_ERR_CONFIG;
        gconn->server = stParam.monhost;
        user = stParam.username;
        password = stParam.password;
    }
    gconn->port = 443;
    gconn->path = "sdk";
    // For datastore ds1 and VM vm1 this gives [ds1] vm1/vm1.vmx, so the file must lie in a folder
    // named after the VM. Any configured path is converted from its place below /vmfs/volumes
    // instead.
    if (stParam.guestos.datastore[0] != '\0') {
        const std::string ds = std::string("[") + stParam.guestos.datastore + "] " +
                               stParam.vmname + "/" + stParam.vmname + ".vmx";
        // A path that does not fit is an error and is not used in its cut form.
        if (!cs::copy_field(stParam.vmpath, ds)) return vmpath_too_long(ds);
    } else if (stParam.vmpath[0] != '\0') {
        std::string ds;
        if (vmcmn::datastore_path("/vmfs/volumes", stParam.vmpath, ds, ds_trace) != 0)
            return VM_ERR_LIB;
        if (!cs::copy_field(stParam.vmpath, ds)) return vmpath_too_long(ds);
    }
    if (int r = esx::load_lib(); r != 0) {
        VMTRACE(1, "load library error(errno=%d)", errno);
        return VM_ERR_LIB;
    }
    VMTRACE(32, "load library ok");
    // Whatever esx_open returns on failure becomes -1.
    return esx::esx_open(gconn, user, password) == 0 ? VM_OK : -1;
}

// Takes one of two ways. A VM that is not found is registered, powered on and, if need be, has its
// question answered. A VM that is found is first moved here when a vCenter is used, then powered
// on and awaited on the monitored host; if it does not show up there, it is registered by command.
int esx_vm_start() {
    const int k = base_key();
    int result = VM_OK;
    Found f = lookup(k);
    if (f == Found::timeout) {
        // The record still held is older than this call, so it is dropped before giving up.
        release_current();
        return VM_ERR_START;
    }
    if (f == Found::no && stParam.vmpath[0] == '\0') {
        // Nothing to register and nothing to power on.
        VMTRACE(1, "vm is not found and no configuration path is set.");
        release_current();
        return VM_ERR_START;
    }
    if (f == Found::no) {
        char host[256];
        if (gethostname(host, sizeof host) != 0) {
            VMTRACE(1, "gethostname failed.");
            release_current();
            return -1;
        }
        auto reg = vm_call(do_register);
        // Replaces the reference that vm_call() may have copied, since do_register reads a path
        // from this field.
        reg->vm.value = stParam.vmpath;
        if (target_host(false, reg->a) != 0) return -1;
        reg->b = stParam.despool;
        intptr_t v = -1;
        if (timed(reg, &v) != 0) {
            release_current();
            return VM_ERR_START;
        }
        if (v != 0) {
            VMTRACE(1, "exec_DomainRegister failed.");
            release_current();
            return VM_ERR_START;
        }
        // Registering returns no handle, so the VM has to be looked up before current_domain() can
        // be used.
        f = lookup(k);
        if (f != Found::yes) {
            release_current();
            return VM_ERR_START;
        }
        // Any state other than powered off ends the start with success, a suspended VM included.
        if (current_domain()->powerstat != esx::PowerState_poweredOff) {
            VMTRACE(2, "vm is already started.");
            release_current();
            return VM_OK;
        }
        if (simple(do_power_on) != 0) {
            VMTRACE(1, "exec_PowerOnVM failed.");
            release_current();
            return VM_ERR_START;
        }
        // Waits for one of two events: the VM asks a question, or it leaves the powered-off state.
        // A VM with a pending question may stay off until it is answered, so waiting for the state
        // alone could go on forever.
        for (;;) {
            if (lookup(esx::Key_DirectHost) != Found::yes) {
                release_current();
                return VM_ERR_START;
            }
            if (gcurrent->rec.context.questionInfo) break;
            if (current_domain()->powerstat != esx::PowerState_poweredOff) break;
            sleep_seconds(power_wait_seconds());
        }
        if (gcurrent->rec.context.questionInfo) {
            // Must be made while gcurrent still holds the lookup that showed the question, because
            // both the VM and the question's id are copied from it.
            auto a = vm_call(do_answer);
            a->a = "1";
            a->b = gcurrent->rec.context.questionInfo->id;
            intptr_t v2 = -1;
            // The first part catches a call that did not end in time, the second one that ended
            // with a refusal.
            if (timed(a, &v2) != 0 || v2 != 0) {
                VMTRACE(1, "exec_AnswerVM failed.");
                release_current();
                return VM_ERR_START;
            }
        }
        release_current();
        return VM_OK;
    }
    if (vcenter_conn()) {
        // The VM is already known to the vCenter, so it is brought to the target host before
        // power-on. Any result but 0 ends the start, also the 24 that esx_vm_migrate tolerates.
        const int m = exec_DomainMigrate();
        if (m == -2) {
            release_current();
            return VM_ERR_START;
        }
        if (m != 0) {
            VMTRACE(1, "exec_DomainMigrate failed.");
            release_current();
            return VM_ERR_START;
        }
        for (;;) {
            // A fresh lookup is needed because the earlier record describes the VM before the
            // move. Not finding it leads to another try, while a time-out ends the start.
            f = lookup(k);
            if (f == Found::timeout) {
                release_current();
                return VM_ERR_START;
            }
            if (f == Found::yes) break;
            sleep_seconds(power_wait_seconds());
        }
    }
    // An id of -1 marks a VM that is not running, the same test the stop functions use. A running
    // VM skips power-on.
    if (current_domain()->id == -1) {
        if (simple(do_power_on) != 0) {
            VMTRACE(1, "exec_PowerOnVM failed.");
            release_current();
            return VM_ERR_START;
        }
    }
    result = VM_ERR_START;
    // One pass per 5 seconds of waitregistertime: 60 gives 12 passes. A value below 5 gives none,
    // and the start goes straight to registering by command.
    for (int pass = 0; pass < stParam.waitregistertime / 5; ++pass) {
        f = lookup(k);
        if (f != Found::yes) {
            VMTRACE(1, "get pdomaintag failed.");
            release_current();
            return result;
        }
        // The normal end for a VM that was found: it now runs on the monitored host, and nothing
        // has to be registered.
        if (on_monitored_host()) {
            release_current();
            return VM_OK;
        }
        sleep_seconds(5);
    }
    // The two checks match the two forms of esx_cmdRegister: the local one needs the saved path,
    // the one over ssh needs the datastore. The distinct return codes tell them apart.
    if (stParam.guestos.esxserverip[0] == '\0' && vmConfigFilePath[0] == '\0') {
        VMTRACE(1, "VM configuration file path must be setted.");
        release_current();
        return 23;
    }
    if (stParam.guestos.esxserverip[0] != '\0' && stParam.guestos.datastore[0] == '\0') {
        VMTRACE(1, "Datastore must be setted.");
        release_current();
        return 22;
    }
    if (esx_cmdRegister() != 0) {
        VMTRACE(1, "cmd register failed.");
        release_current();
        return VM_ERR_START;
    }
    // The command has reported success, so the VM is expected to appear. Not found, or still on
    // another host, leads to another try after 5 seconds, and only a time-out gives up.
    for (;;) {
        f = lookup(k);
        if (f == Found::timeout) {
            release_current();
            return VM_ERR_START;
        }
        if (f == Found::yes && on_monitored_host()) break;
        if (f != Found::yes) VMTRACE(1, "get pdomaintag failed.");
        sleep_seconds(5);
    }
    // The power-on uses the VM reference from the lookup that has just ended the loop, so the call
    // goes to the VM as now registered.
    if (simple(do_power_on) != 0) {
        VMTRACE(1, "exec_PowerOnVM failed.");
        release_current();
        return VM_ERR_START;
    }
    release_current();
    return VM_OK;
}

namespace {
bool skip_for_shutdown() {
    const char* factor = std::getenv("MOX_FACTOR");
    // True only for a paired host while the agent's environment names a server shutdown as the
    // cause. Both stop functions then return without contacting the server.
    return stParam.guestos.esxserverip[0] != '\0' && factor != nullptr &&
           std::strcmp(factor, "SERVERSHUTDOWN") == 0;
}
}  // namespace

// Only asks the guest to shut down, which ends later. Success is therefore reported as
// VM_STOPPING, and esx_check_action_result finds out whether the VM has really gone off.
int esx_vm_stop() {
    if (skip_for_shutdown()) return VM_STOPPING;
    const Found f = lookup(base_key());
    int result = VM_OK;
    if (f != Found::yes) {
        result = VM_ERR_STOP;
    } else if (!on_monitored_host()) {
        // A VM on another host is left alone, since stopping it would take down a VM that is
        // running where it belongs now. The result is still success.
        VMTRACE(8, "vm is not in the monitor host.");
    } else if (current_domain()->id == -1) {
        VMTRACE(2, "vm is already stoped.");
    } else if (simple(do_shutdown) != 0) {
        result = VM_ERR_STOP;
    }
    release_current();
    return result == VM_OK ? VM_STOPPING : result;
}

// Cuts the power instead of asking the guest, so its success is reported as VM_OK and not as
// VM_STOPPING.
int esx_vm_forcestop() {
    if (skip_for_shutdown()) return VM_OK;
    const Found f = lookup(base_key());
    int result = VM_OK;
    if (f != Found::yes) {
        result = VM_ERR_STOP;
    } else if (!on_monitored_host()) {
        VMTRACE(8, "vm is not in the monitor host.");
    } else {
        // Stays true for a VM that was already off, so it still reaches the unregister step. Only
        // a failed power-off blocks that step.
        bool off = true;
        if (current_domain()->id != -1) {
            const int r = simple(do_power_off);
            if (r != 0) {
                // A time-out has already been traced by timed(), so only other failures get a line
                // here.
                if (r != -2) VMTRACE(1, "exec_PowerOffVM failed.");
                result = VM_ERR_STOP;
                off = false;
            }
        } else {
            VMTRACE(2, "vm is already stoped. power stat: %d", current_domain()->powerstat);
        }
        // On a direct connection the VM is also taken off the host's list, which esx_vm_start
        // makes up for by registering it again. Through a vCenter it stays registered. It runs
        // only once the VM is off.
        if (off && !vcenter_conn() && simple(do_unregister) != 0) result = VM_ERR_STOP;
    }
    release_current();
    return result;
}

// Compares the VM's present state with what the action aims at. VM_STOPPING stands for not there
// yet, for a start as well as for a stop. Actions other than stop, start and migrate leave the
// result at VM_OK.
int esx_check_action_result(int action) {
    const Found f = lookup(base_key());
    int result = VM_OK;
    if (f != Found::yes) {
        result = VM_ERR_STATE;
    } else if (!on_monitored_host()) {
        VMTRACE(8, "vm is not in the monitor host.");
    } else {
        const int st = current_domain()->powerstat;
        if (action == VM_ACT_STOP) {
            // The VM is off, but on a direct connection the stop is complete only once it is
            // unregistered too. This is the counterpart to esx_vm_stop, which leaves that step
            // undone.
            if (st == esx::PowerState_poweredOff)
                result = !vcenter_conn() && simple(do_unregister) != 0 ? VM_ERR_STOP : VM_OK;
            else if (st == esx::PowerState_poweredOn || st == esx::PowerState_suspended)
                result = VM_STOPPING;
            else
                result = VM_ERR_STATE;
        } else if (action == VM_ACT_START || action == VM_ACT_MIGRATE) {
            if (st == esx::PowerState_poweredOn)
                result = VM_OK;
            else if (st == esx::PowerState_poweredOff || st == esx::PowerState_suspended)
                result = VM_STOPPING;
            else
                result = VM_ERR_STATE;
        }
    }
    release_current();
    return result;
}

int esx_vm_migrate() {
    // Moving a VM between hosts goes through the vCenter, so without one the call is refused
    // before any lookup.
    if (stParam.vcenter.host[0] == '\0') {
        VMTRACE(1, "vcenter is not be set, can not migrate");
        return 15;
    }
    // Needed for more than the check: exec_DomainMigrate takes the UUID from the record this
    // lookup leaves.
    if (lookup(esx::Key_VCenter) != Found::yes) {
        release_current();
        return VM_ERR_MIGRATE;
    }
    const int m = exec_DomainMigrate();
    if (m == -2) {
        release_current();
        return VM_ERR_MIGRATE;
    }
    // With 24 the move may still be under way, so the loop below decides by looking at where the
    // VM is.
    if (m == 24) {
        VMTRACE(8, "bad task info, but wait for migrate finish.");
    } else if (m != 0) {
        VMTRACE(1, "exec_DomainMigrate failed.");
        release_current();
        return VM_ERR_MIGRATE;
    }
    // The two cases wait for opposite signs. With a paired host the vCenter is asked until the VM
    // is on the monitored host; without one this host is asked until the VM is no longer found
    // there.
    const bool paired = stParam.guestos.esxserverip[0] != '\0';
    for (int count = 0;;) {
        release_current();
        const Found f = lookup(paired ? esx::Key_VCenter : esx::Key_DirectHost);
        if (f == Found::timeout) return VM_ERR_MIGRATE;
        ++count;
        // The count is tested before the lookup's result is used. With a migratetimeout of 300 the
        // limit is 60, so the sixtieth lookup ends the wait whatever it found.
        if (count >= stParam.migratetimeout / 5) {
            VMTRACE(1, "Migration is not finished, but migrate timeout occured.(%d)",
                    stParam.migratetimeout);
            release_current();
            return VM_ERR_MIGRATE;
        }
        sleep_seconds(5);
        // Comes after the pause, so even a move that is already finished takes 5 more seconds to
        // be reported.
        if (paired ? (f == Found::yes && on_monitored_host()) : f == Found::no) break;
    }
    release_current();
    return VM_OK;
}

int esx_vm_term() {
    // The record goes first, while the library is still loaded, because freeing it may need the
    // library.
    release_current();
    // A worker left running may still be inside the library.
    if (!vm_worker_abandoned()) esx::unload_lib();
    return VM_OK;
}
