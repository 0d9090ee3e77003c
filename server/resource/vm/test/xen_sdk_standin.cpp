// Stand-in for the XenServer SDK: the functions the VM agent and monitor fetch, each
// posting its call as XML-RPC through the call function the driver passed to the login
// (the driver's own HTTPS transport) and reading the service's answer back. Handles of
// VMs and hosts are the service's references, kept for the life of the process, so that
// freeing one is a no-op and a handle a driver still holds never dangles; sets, records,
// maps, texts and sessions are owned by the caller and freed by the free functions.
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "xen_api.h"
#include "xen_rpc.h"

namespace {

using xenrpc::Value;

// Upper bound on one reply, 1048576 bytes, which take_piece enforces as the pieces arrive.
constexpr size_t kReplyMax = 1 << 20;

// error_ptrs points into the strings of errors, so the two must be rebuilt together; set_errors
// does that.
struct SessionState {
    std::string ref;
    std::vector<std::string> errors;
    std::vector<const char*> error_ptrs;
};

// The mutex guards all three containers. Handles are the addresses of strings in texts, a deque
// because push_back there leaves existing elements where they are; a vector would move them and
// break handles already given out.
struct Registry {
    std::mutex mutex;
    std::map<std::string, std::string*> refs;
    std::deque<std::string> texts;
    std::map<xen::Session*, SessionState> sessions;
};
// Never destroyed: a worker a driver left behind may still call in while the process ends.
Registry& reg() {
    static Registry* r = new Registry;
    return *r;
}

// Equal references give the same pointer, so handles can be compared by address. The registry
// keeps its own copy of the text.
void* intern(const std::string& ref) {
    Registry& r = reg();
    std::lock_guard lock(r.mutex);
    auto it = r.refs.find(ref);
    if (it != r.refs.end()) return it->second;
    r.texts.push_back(ref);
    r.refs[ref] = &r.texts.back();
    return &r.texts.back();
}

// The handle must be null or come from intern, as it is read as a string without a check. Null
// becomes the service's null reference; interning that reference text, however, gives an ordinary
// non-null handle.
std::string ref_of(const void* handle) {
    if (handle == nullptr) return "OpaqueRef:NULL";
    Registry& r = reg();
    std::lock_guard lock(r.mutex);
    return *static_cast<const std::string*>(handle);
}

// Publishes the texts through the session's public fields. The pointers are taken only after the
// strings have reached their final place, because moving a short string can change its address.
// They hold until the next set_errors on this session or its logout. An empty list gives a null
// array and count 0.
void set_errors(xen::Session* s, std::vector<std::string> errors) {
    Registry& r = reg();
    std::lock_guard lock(r.mutex);
    SessionState& st = r.sessions[s];
    st.errors = std::move(errors);
    st.error_ptrs.clear();
    for (const std::string& e : st.errors) st.error_ptrs.push_back(e.c_str());
    s->error_description = st.error_ptrs.empty() ? nullptr : st.error_ptrs.data();
    s->error_description_count = static_cast<int>(st.error_ptrs.size());
}

// Before the login has stored a reference, this adds an entry for the session and returns an empty
// text.
std::string session_ref(xen::Session* s) {
    Registry& r = reg();
    std::lock_guard lock(r.mutex);
    return r.sessions[s].ref;
}

// Receives the reply piece by piece, with the reply string as handle. A piece that would pass the
// limit is not stored and 1 is returned; a total of exactly the limit still fits.
int take_piece(const void* data, size_t len, void* handle) {
    auto* reply = static_cast<std::string*>(handle);
    if (reply->size() + len > kReplyMax) return 1;
    reply->append(static_cast<const char*>(data), len);
    return 0;
}

// One call; its value on success, the session's error list set either way.
bool call(xen::Session* s, const char* method, std::vector<Value> params, Value* out,
          bool with_session = true) {
    if (s == nullptr) return false;
    // The session's reference goes in front of the method's own parameters. Login passes false
    // because it has no reference yet.
    if (with_session) params.insert(params.begin(), Value::str(session_ref(s)));
    const std::string body = xenrpc::request(method, params);
    std::string reply;
    // The registry lock is not held here, so a transport that takes long does not block calls on
    // other sessions.
    const int rc = s->call_func(body.data(), body.size(), s->handle, &reply, take_piece);
    if (rc != 0) {
        // The transport's code becomes the second text: a result of 7 gives "TRANSPORT_FAULT" and
        // "7".
        set_errors(s, {"TRANSPORT_FAULT", std::to_string(rc)});
        return false;
    }
    xenrpc::Outcome o = xenrpc::read_response(reply);
    if (!o.ok) {
        set_errors(s, std::move(o.error));
        return false;
    }
    // Removes the texts of an earlier failure, so that a success does not leave them on the
    // session.
    set_errors(s, {});
    if (out != nullptr) *out = std::move(o.value);
    return true;
}

Value ref_value(const void* handle) {
    return Value::str(ref_of(handle));
}

// Allocates with strdup because the record and map free functions release these texts with
// std::free.
char* dup(const std::string& s) {
    return strdup(s.c_str());
}

// A state the list does not know, or the empty text of a missing member, maps to UNDEFINED.
int power_state(const std::string& s) {
    if (s == "Halted") return xen::HALTED;
    if (s == "Paused") return xen::PAUSED;
    if (s == "Running") return xen::RUNNING;
    if (s == "Suspended") return xen::SUSPENDED;
    return xen::UNDEFINED;
}

// Turns an array of references into a set of handles. Any other kind of value gives an empty set
// with null contents, which the free functions accept, as delete[] takes null. size serves as the
// write index and ends as the count.
template <typename Set, typename Handle>
Set* make_set(const Value& v) {
    auto* set = new Set{0, nullptr};
    if (v.kind != Value::array) return set;
    set->contents = new Handle[v.items.size() ? v.items.size() : 1];
    for (const Value& i : v.items) set->contents[set->size++] = static_cast<Handle>(intern(i.text));
    return set;
}

}  // namespace

// C linkage keeps the plain names and default visibility exports them, so that they can be looked
// up by name at run time.
#define EXPORT extern "C" __attribute__((visibility("default")))

EXPORT void xen_init() {}
EXPORT void xen_fini() {}

// Returns a session on failure too, with ok false and the error texts set. The caller must pass it
// to xen_session_logout in either case, since that is what deletes it.
EXPORT xen::Session* xen_session_login_with_password(xen::CallFn call_func, void* handle,
                                                     const char* uname, const char* pwd,
                                                     int version) {
    auto* s = new xen::Session{call_func, handle, nullptr, 0, false};
    const std::string v = version == xen::API_VERSION_1_7 ? "1.7" : "1.6";
    Value ref;
    if (call(s, "session.login_with_password",
             {Value::str(uname ? uname : ""), Value::str(pwd ? pwd : ""), Value::str(v)}, &ref,
             false)) {
        Registry& r = reg();
        std::lock_guard lock(r.mutex);
        // The reference is stored before ok is set, as logout sends it for a session marked ok.
        r.sessions[s].ref = ref.text;
        s->ok = true;
    }
    return s;
}

EXPORT bool xen_session_logout(xen::Session* s) {
    if (s == nullptr) return false;
    bool ok = true;
    // Only a session that logged in has something to end at the service. A failed logout call
    // still frees the session, and its error texts go with it.
    if (s->ok) ok = call(s, "session.logout", {}, nullptr);
    Registry& r = reg();
    {
        std::lock_guard lock(r.mutex);
        // Erased before the delete: the map is keyed by address, and a new session could get the
        // same one and find the old entry.
        r.sessions.erase(s);
    }
    delete s;
    return ok;
}

EXPORT void xen_session_clear_error(xen::Session* s) {
    if (s != nullptr) set_errors(s, {});
}

EXPORT xen::VmRecord* xen_vm_record_alloc() {
    return new xen::VmRecord{};
}

// Makes room for size handles but reports 0, so the caller has to fill contents and set size
// itself.
EXPORT xen::HostSet* xen_host_set_alloc(size_t size) {
    return new xen::HostSet{0, new xen::Host[size ? size : 1]};
}

EXPORT bool xen_vm_get_record(xen::Session* s, xen::VmRecord** result, xen::Vm vm) {
    Value v;
    // On failure *result stays untouched; the other getters keep the same rule.
    if (!call(s, "VM.get_record", {ref_value(vm)}, &v)) return false;
    auto* rec = xen_vm_record_alloc();
    rec->handle = vm;
    const Value* f;
    // Missing members become empty strings instead of null pointers. f is reused for each lookup
    // and points into v, which lives until the return.
    rec->uuid = dup((f = v.member("uuid")) ? f->text : "");
    rec->name_label = dup((f = v.member("name_label")) ? f->text : "");
    rec->power_state = power_state((f = v.member("power_state")) ? f->text : "");
    f = v.member("resident_on");
    // A missing host gives a handle to the null reference, not a null pointer.
    rec->resident_on = static_cast<xen::Host>(intern(f ? f->text : "OpaqueRef:NULL"));
    *result = rec;
    return true;
}

EXPORT bool xen_vm_get_by_uuid(xen::Session* s, xen::Vm* result, const char* uuid) {
    Value v;
    if (!call(s, "VM.get_by_uuid", {Value::str(uuid)}, &v)) return false;
    *result = static_cast<xen::Vm>(intern(v.text));
    return true;
}

EXPORT bool xen_vm_get_by_name_label(xen::Session* s, xen::VmSet** result, const char* label) {
    Value v;
    // A label need not be unique, so the answer is a set, possibly empty.
    if (!call(s, "VM.get_by_name_label", {Value::str(label)}, &v)) return false;
    *result = make_set<xen::VmSet, xen::Vm>(v);
    return true;
}

EXPORT bool xen_host_get_by_name_label(xen::Session* s, xen::HostSet** result, const char* label) {
    Value v;
    if (!call(s, "host.get_by_name_label", {Value::str(label)}, &v)) return false;
    *result = make_set<xen::HostSet, xen::Host>(v);
    return true;
}

EXPORT bool xen_vm_get_other_config(xen::Session* s, xen::StringStringMap** result, xen::Vm vm) {
    Value v;
    if (!call(s, "VM.get_other_config", {ref_value(vm)}, &v)) return false;
    // One element more than needed, so an empty map also gets a real array.
    auto* m = new xen::StringStringMap{0, new xen::StringPair[v.members.size() + 1]};
    for (const auto& [k, val] : v.members)
        m->contents[m->size++] = xen::StringPair{dup(k), dup(val.text)};
    *result = m;
    return true;
}

EXPORT bool xen_vm_get_resident_on(xen::Session* s, xen::Host* result, xen::Vm vm) {
    Value v;
    if (!call(s, "VM.get_resident_on", {ref_value(vm)}, &v)) return false;
    *result = static_cast<xen::Host>(intern(v.text));
    return true;
}

EXPORT bool xen_host_get_name_label(xen::Session* s, char** result, xen::Host host) {
    Value v;
    if (!call(s, "host.get_name_label", {ref_value(host)}, &v)) return false;
    *result = dup(v.text);
    return true;
}

EXPORT bool xen_vm_start_on(xen::Session* s, xen::Vm vm, xen::Host host, bool paused, bool force) {
    return call(s, "VM.start_on",
                {ref_value(vm), ref_value(host), Value::flag(paused), Value::flag(force)}, nullptr);
}

EXPORT bool xen_vm_clean_shutdown(xen::Session* s, xen::Vm vm) {
    return call(s, "VM.clean_shutdown", {ref_value(vm)}, nullptr);
}

EXPORT bool xen_vm_hard_shutdown(xen::Session* s, xen::Vm vm) {
    return call(s, "VM.hard_shutdown", {ref_value(vm)}, nullptr);
}

EXPORT bool xen_vm_power_state_reset(xen::Session* s, xen::Vm vm) {
    return call(s, "VM.power_state_reset", {ref_value(vm)}, nullptr);
}

// Null options are sent as an empty structure, so the service always gets all the parameters.
EXPORT bool xen_vm_pool_migrate(xen::Session* s, xen::Vm vm, xen::Host host,
                                xen::StringStringMap* options) {
    Value opts;
    opts.kind = Value::structure;
    for (size_t i = 0; options != nullptr && i < options->size; ++i)
        opts.members.push_back({options->contents[i].key, Value::str(options->contents[i].val)});
    return call(s, "VM.pool_migrate", {ref_value(vm), ref_value(host), opts}, nullptr);
}

EXPORT bool xen_host_enable(xen::Session* s, xen::Host host) {
    return call(s, "host.enable", {ref_value(host)}, nullptr);
}

EXPORT void xen_vm_free(xen::Vm) {}
EXPORT void xen_host_free(xen::Host) {}

// Releases the array only; the handles in it belong to the registry and stay usable.
EXPORT void xen_vm_set_free(xen::VmSet* set) {
    if (set == nullptr) return;
    delete[] set->contents;
    delete set;
}

EXPORT void xen_host_set_free(xen::HostSet* set) {
    if (set == nullptr) return;
    delete[] set->contents;
    delete set;
}

EXPORT void xen_string_string_map_free(xen::StringStringMap* m) {
    if (m == nullptr) return;
    for (size_t i = 0; i < m->size; ++i) {
        std::free(m->contents[i].key);
        std::free(m->contents[i].val);
    }
    delete[] m->contents;
    delete m;
}

// handle and resident_on are registry handles and are not freed here. The two texts are the
// record's own copies.
EXPORT void xen_vm_record_free(xen::VmRecord* rec) {
    if (rec == nullptr) return;
    std::free(rec->uuid);
    std::free(rec->name_label);
    delete rec;
}
