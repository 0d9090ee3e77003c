// The vSphere methods the VM programs call: property retrieval through the full traversal,
// the searches by UUID and address, a VM's identity, state and question, the VM tasks and
// the wait for a task's end through a property filter.
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstring>

#include "esx_client.h"

namespace esx {
namespace {

std::string result_path(const char* reply) {
    return std::string("/soapenv:Envelope/soapenv:Body/vim:") + reply + "/vim:returnval";
}

struct TraversalRow {
    const char* name;
    const char* type;
    const char* path;
    std::vector<const char*> select;
    bool cluster;  // left out of the command's short traversal
};

const TraversalRow kTraversal[] = {
    {"visitFolders",
     "Folder",
     "childEntity",
     {"visitFolders", "datacenterToVmFolder", "datacenterToHostFolder", "computeResourceToHost",
      "computeResourceToResourcePool", "HostSystemToVm", "resourcePoolToVm"},
     false},
    {"datacenterToVmFolder", "Datacenter", "vmFolder", {"visitFolders"}, false},
    {"datacenterToHostFolder", "Datacenter", "hostFolder", {"visitFolders"}, false},
    {"computeResourceToHost", "ComputeResource", "host", {}, false},
    {"ClustercomputeResourceToHost", "ClusterComputeResource", "host", {}, true},
    {"computeResourceToResourcePool",
     "ComputeResource",
     "resourcePool",
     {"resourcePoolToResourcePool", "resourcePoolToVm"},
     false},
    {"ClustercomputeResourceToResourcePool",
     "ClusterComputeResource",
     "resourcePool",
     {"resourcePoolToResourcePool", "resourcePoolToVm"},
     true},
    {"resourcePoolToResourcePool",
     "ResourcePool",
     "resourcePool",
     {"resourcePoolToResourcePool", "resourcePoolToVm"},
     false},
    {"HostSystemToVm", "HostSystem", "vm", {"visitFolders"}, false},
    {"resourcePoolToVm", "ResourcePool", "vm", {}, false},
};

// Executes a method request whose reply is not examined beyond its status.
int execute_plain(Connection* conn, Context* ctx, const std::string& req) {
    ResponsePtr r;
    return esx_Request_Execute(conn, ctx, req, nullptr, r);
}

std::string method_with_this(const char* method, const Mor& self, bool& ok) {
    std::string req = request_head(method);
    ok = ManagedObjectReference_Serialize(&self, "_this", req, true) == 0;
    return req;
}

PropertyFilterSpec filter_for(const Mor& obj, const char* type, std::vector<std::string> props,
                              const SelectionSpecList* select) {
    PropertyFilterSpec spec;
    PropertySpec p;
    p.type = type;
    p.pathSet = std::move(props);
    spec.propSet.push_back(std::move(p));
    ObjectSpec o;
    o.obj = obj;
    o.skip = Boolean_False;
    o.selectSet = select;
    spec.objectSet.push_back(std::move(o));
    return spec;
}

}  // namespace

int esx_BuildFullTraversalSpecList(SelectionSpecList& place) {
    if (!place.empty()) return -1;
    for (const TraversalRow& row : kTraversal) {
        if (command_variant() && row.cluster) continue;
        auto t = std::make_shared<SelectionSpec>();
        t->name = row.name;
        t->traversal = true;
        t->type = row.type;
        t->path = row.path;
        t->skip = Boolean_False;
        for (const char* s : row.select) {
            auto sel = std::make_shared<SelectionSpec>();
            sel->name = s;
            t->selectSet.push_back(std::move(sel));
        }
        place.push_back(std::move(t));
    }
    return 0;
}

int esx_RetrieveProperties(Connection* conn, Context* ctx,
                           const std::vector<PropertyFilterSpec>& specs,
                           std::vector<ObjectContent>& place) {
    if (!ctx->service || !ctx->service->propertyCollector || !place.empty()) return -1;
    std::string req = request_head("RetrieveProperties");
    if (ManagedObjectReference_Serialize(&*ctx->service->propertyCollector, "_this", req, true) !=
            0 ||
        PropertyFilterSpec_SerializeList(specs, "specSet", req, true) != 0)
        return -1;
    req += request_tail("RetrieveProperties");
    ResponsePtr r;
    if (esx_Request_Execute(conn, ctx, req, result_path("RetrievePropertiesResponse").c_str(), r) !=
        0)
        return -1;
    const DocPtr doc = r->document;
    return deserialize_list(*r, [&doc, &place](xmlNodePtr first) {
        return ObjectContent_DeserializeList(doc, first, place);
    });
}

int esx_GetObjectContent(Connection* conn, Context* ctx, const Mor& root, const char* type,
                         const std::vector<std::string>& props, bool recurse,
                         std::vector<ObjectContent>& place) {
    if (ctx == nullptr || ctx->fullTraversalSpecList.empty() || !place.empty()) return -1;
    std::vector<PropertyFilterSpec> specs;
    specs.push_back(filter_for(root, type, props, recurse ? &ctx->fullTraversalSpecList : nullptr));
    return esx_RetrieveProperties(conn, ctx, specs, place);
}

namespace {
int find_by(Connection* conn, Context* ctx, const char* method, const char* field,
            const Mor* datacenter, const std::string& value, bool vmSearch,
            std::optional<Mor>& place) {
    if (!ctx->service || !ctx->service->searchIndex || place) return -1;
    std::string req = request_head(method);
    if (ManagedObjectReference_Serialize(&*ctx->service->searchIndex, "_this", req, true) != 0 ||
        ManagedObjectReference_Serialize(datacenter, "datacenter", req, false) != 0 ||
        String_SerializeValue(&value, field, req, true) != 0 ||
        Enumeration_Serialize(Boolean_Enum, vmSearch ? Boolean_True : Boolean_False, "vmSearch",
                              req, true) != 0)
        return -1;
    req += request_tail(method);
    ResponsePtr r;
    const std::string reply = std::string(method) + "Response";
    if (esx_Request_Execute(conn, ctx, req, result_path(reply.c_str()).c_str(), r) != 0) return -1;
    return deserialize_mor(*r, place, vmSearch ? "VirtualMachine" : "HostSystem");
}

int properties_of(Connection* conn, Context* ctx, const Mor& obj, const char* type,
                  const std::vector<std::string>& props, std::vector<ObjectContent>& place) {
    std::vector<PropertyFilterSpec> specs;
    specs.push_back(filter_for(obj, type, props, nullptr));
    return esx_RetrieveProperties(conn, ctx, specs, place);
}
}  // namespace

int esx_FindByUuid(Connection* conn, Context* ctx, const Mor* datacenter, const Uuid& uuid,
                   bool vmSearch, std::optional<Mor>& place) {
    return find_by(conn, ctx, "FindByUuid", "uuid", datacenter, esx_UUIDFormat(uuid), vmSearch,
                   place);
}

int esx_FindByIp(Connection* conn, Context* ctx, const Mor* datacenter, const std::string& ip,
                 bool vmSearch, std::optional<Mor>& place) {
    return find_by(conn, ctx, "FindByIp", "ip", datacenter, ip, vmSearch, place);
}

int esx_LookupVirtualMachineByUuid(Connection* conn, Context* ctx, const Uuid& uuid,
                                   const std::vector<std::string>& props,
                                   std::vector<ObjectContent>& place) {
    if (!place.empty()) return -1;
    for (const MobReferenceSet& dc : ctx->morSet) {
        std::optional<Mor> vm;
        if (esx_FindByUuid(conn, ctx, &dc.datacenter, uuid, true, vm) != 0 || !vm) continue;
        std::vector<ObjectContent> content;
        if (properties_of(conn, ctx, *vm, "VirtualMachine", props, content) != 0 || content.empty())
            continue;
        place = std::move(content);
        return 0;
    }
    return 0;
}

int esx_LookupHostSystemByIp(Connection* conn, Context* ctx, const std::string& ip,
                             const std::vector<std::string>& props,
                             std::vector<ObjectContent>& place) {
    if (!place.empty()) return -1;
    std::optional<Mor> host;
    for (const MobReferenceSet& dc : ctx->morSet) {
        if (esx_FindByIp(conn, ctx, &dc.datacenter, ip, false, host) != 0) {
            // The command's stricter reader refuses a reply without a result, which only
            // says that this datacenter does not know the address: a host of a later one
            // must still be found, or its running VM would read as off.
            if (!command_variant()) return -1;
            host.reset();
            continue;
        }
        if (host) break;
    }
    if (!host) return -1;
    if (properties_of(conn, ctx, *host, "HostSystem", props, place) != 0 || place.empty())
        return -1;
    return 0;
}

int esx_ResolveHostname(const char* name, std::string& address) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* res = nullptr;
    const int rc = getaddrinfo(name, nullptr, &hints, &res);
    if (rc != 0) {
        ESXTRACE(1, "IP address lookup for host '%s' failed: %s.", name, gai_strerror(rc));
        return -1;
    }
    if (res == nullptr) {
        ESXTRACE(1, "No IP address for host '%s' found: %s.", name, gai_strerror(rc));
        return -1;
    }
    char text[1025];
    const int f =
        getnameinfo(res->ai_addr, res->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST);
    freeaddrinfo(res);
    if (f != 0) {
        ESXTRACE(1, "Formating IP address for host '%s' failed: %s.", name, gai_strerror(f));
        return -1;
    }
    address = text;
    return 0;
}

std::vector<ObjectContent> esx_HostSystemLookupByHostname(Connection* conn, const char* name) {
    std::vector<ObjectContent> host;
    std::string ip;
    if (name == nullptr || conn == nullptr || conn->host == nullptr ||
        esx_ResolveHostname(name, ip) != 0)
        return host;
    if (esx_LookupHostSystemByIp(conn, conn->host, ip, {"parent"}, host) != 0) host.clear();
    return host;
}

int esx_GetVirtualMachineIdentity(const ObjectContent& vm, int* id, std::string* name, Uuid* uuid,
                                  std::string* path, std::string* host) {
    if ((name && !name->empty()) || (path && !path->empty()) || (host && !host->empty())) {
        ESXTRACE(1, "Invalid argument.");
        return -1;
    }
    auto fail = [name] {
        if (name) name->clear();
        return -1;
    };
    if (vm.obj.type != "VirtualMachine") {
        ESXTRACE(1, "ObjectContent does not reference a virtual machine.");
        return -1;
    }
    if (id && esx_ParseVirtualMachineIDString(vm.obj.value.c_str(), id) != 0) return -1;
    if (name) {
        const DynamicProperty* p = vm.find("name");
        if (p == nullptr) {
            ESXTRACE(1, "Could not get name of virtual machine.");
            return fail();
        }
        if (AnyType_ExpectType(p->val, Type::String) != 0) return fail();
        *name = p->val.value;
    }
    if (uuid) {
        const DynamicProperty* p = vm.find("summary.config.uuid");
        if (p == nullptr || AnyType_ExpectType(p->val, Type::String) != 0) return fail();
        if (esx_UUIDParse(p->val.value.c_str(), *uuid) != 0) {
            ESXTRACE(1, "Could not parse UUID from string '%s'.", p->val.value.c_str());
            return fail();
        }
    }
    if (path) {
        const DynamicProperty* p = vm.find("summary.config.vmPathName");
        if (p == nullptr) {
            ESXTRACE(1, "Could not get vmPathName of virtual machine.");
            return fail();
        }
        if (AnyType_ExpectType(p->val, Type::String) != 0) return fail();
        *path = p->val.value;
    }
    if (host) {
        const DynamicProperty* p = vm.find("runtime.host");
        std::optional<Mor> h;
        if (p == nullptr || ManagedObjectReference_CastFromAnyType(p->val, h, "HostSystem") != 0) {
            ESXTRACE(1, "Could not get the current host of virtual machine.");
            if (path) path->clear();
            return fail();
        }
        *host = h->value;
    }
    return 0;
}

int esx_GetVirtualMachinePowerState(const ObjectContent& vm, int& state) {
    const DynamicProperty* p = vm.find("runtime.powerState");
    if (p == nullptr) return -1;
    return Enumeration_CastFromAnyType(VirtualMachinePowerState_Enum, p->val, state);
}

int esx_GetVirtualMachineQuestionInfo(const ObjectContent& vm,
                                      std::optional<VirtualMachineQuestionInfo>& place) {
    const DynamicProperty* p = vm.find("runtime.question");
    if (p == nullptr) return 0;
    return VirtualMachineQuestionInfo_CastFromAnyType(p->val, place);
}

int esx_ValidateMigration(Connection* conn, Context* ctx, const std::vector<Mor>& vms, int state,
                          const Mor* pool, const Mor& host, std::vector<Event>& place) {
    if (!place.empty()) return -1;
    const Mor self{"ServiceInstance", "ServiceInstance"};
    bool ok = false;
    std::string req = method_with_this("ValidateMigration", self, ok);
    if (!ok || ManagedObjectReference_SerializeList(vms, "vm", req, true) != 0 ||
        Enumeration_Serialize(VirtualMachinePowerState_Enum, state, "state", req, false) != 0 ||
        ManagedObjectReference_Serialize(pool, "pool", req, false) != 0 ||
        ManagedObjectReference_Serialize(&host, "host", req, true) != 0)
        return -1;
    req += request_tail("ValidateMigration");
    if (validate_migration_skipped()) {
        ESXTRACE(4, "Don't execute ValidateMigration.");
        return 0;
    }
    ResponsePtr r;
    if (esx_Request_Execute(conn, ctx, req, result_path("ValidateMigrationResponse").c_str(), r) !=
        0)
        return -1;
    return deserialize_list(
        *r, [&place](xmlNodePtr first) { return Event_DeserializeList(first, place); });
}

int esx_StartVirtualMachineTask(Connection* conn, Context* ctx, const char* method,
                                const std::string& request, std::optional<Mor>* task) {
    ResponsePtr r;
    const std::string reply = std::string(method) + "Response";
    if (esx_Request_Execute(conn, ctx, request, result_path(reply.c_str()).c_str(), r) != 0)
        return -1;
    if (task == nullptr) return 0;
    if (deserialize_mor(*r, *task, "Task") != 0) return -1;
    int state = 0;
    if (esx_WaitForTaskCompletion(conn, ctx, *task ? &**task : nullptr, state) != 0) return -1;
    return state == Task_success ? 0 : -1;
}

namespace {
int simple_vm_execute(Connection* conn, Context* ctx, const char* method, const Mor& vm,
                      std::optional<Mor>* task) {
    bool ok = false;
    std::string req = method_with_this(method, vm, ok);
    if (!ok) return -1;
    req += request_tail(method);
    if (task == nullptr) {
        // Not awaited: only the status counts.
        ResponsePtr r;
        return esx_Request_Execute(conn, ctx, req, nullptr, r);
    }
    return esx_StartVirtualMachineTask(conn, ctx, method, req, task);
}
}  // namespace

int esx_MigrateVM_Task(Connection* conn, Context* ctx, const Mor& vm, const Mor& pool,
                       const Mor& host, std::optional<Mor>& task) {
    bool ok = false;
    std::string req = method_with_this("MigrateVM_Task", vm, ok);
    if (!ok || ManagedObjectReference_Serialize(&pool, "pool", req, true) != 0 ||
        ManagedObjectReference_Serialize(&host, "host", req, true) != 0 ||
        Enumeration_Serialize(VirtualMachineMovePriority_Enum, Priority_default, "priority", req,
                              true) != 0)
        return -1;
    req += request_tail("MigrateVM_Task");
    // The reply path names "MigrateVMResponse", which the reply never holds: no task is
    // read and the migration is watched by the caller.
    return esx_StartVirtualMachineTask(conn, ctx, "MigrateVM", req, &task);
}

int esx_RegisterVM_Task(Connection* conn, Context* ctx, const std::string& path, const Mor* pool,
                        const Mor* host, std::optional<Mor>& task) {
    if (ctx->morSet.empty()) return -1;
    bool ok = false;
    std::string req = method_with_this("RegisterVM_Task", *ctx->morSet.front().vmFolder, ok);
    if (!ok || String_SerializeValue(&path, "path", req, false) != 0 ||
        Enumeration_Serialize(Boolean_Enum, Boolean_False, "asTemplate", req, false) != 0 ||
        ManagedObjectReference_Serialize(pool, "pool", req, false) != 0 ||
        ManagedObjectReference_Serialize(host, "host", req, false) != 0)
        return -1;
    req += request_tail("RegisterVM_Task");
    return esx_StartVirtualMachineTask(conn, ctx, "RegisterVM_Task", req, &task);
}

int esx_PowerOnVM(Connection* conn, Context* ctx, const Mor& vm) {
    return simple_vm_execute(conn, ctx, "PowerOnVM_Task", vm, nullptr);
}

int esx_PowerOffVM(Connection* conn, Context* ctx, const Mor& vm, std::optional<Mor>* task) {
    return simple_vm_execute(conn, ctx, "PowerOffVM_Task", vm, task);
}

int esx_ShutdownGuest(Connection* conn, Context* ctx, const Mor& vm) {
    return simple_vm_execute(conn, ctx, "ShutdownGuest", vm, nullptr);
}

int esx_UnregisterVM(Connection* conn, Context* ctx, const Mor& vm) {
    return simple_vm_execute(conn, ctx, "UnregisterVM", vm, nullptr);
}

int esx_AnswerVM(Connection* conn, Context* ctx, const Mor& vm, const std::string& questionId,
                 const std::string& answer) {
    bool ok = false;
    std::string req = method_with_this("AnswerVM", vm, ok);
    if (!ok || String_SerializeValue(&questionId, "questionId", req, false) != 0 ||
        String_SerializeValue(&answer, "answerChoice", req, false) != 0)
        return -1;
    req += request_tail("AnswerVM");
    return execute_plain(conn, ctx, req);
}

int esx_CreateFilter(Connection* conn, Context* ctx, const PropertyFilterSpec& spec,
                     bool partialUpdates, std::optional<Mor>& filter) {
    if (!ctx->service || !ctx->service->propertyCollector || filter) return -1;
    std::string req = request_head("CreateFilter");
    if (ManagedObjectReference_Serialize(&*ctx->service->propertyCollector, "_this", req, true) !=
            0 ||
        PropertyFilterSpec_Serialize(&spec, "spec", req, true) != 0 ||
        Enumeration_Serialize(Boolean_Enum, partialUpdates ? Boolean_True : Boolean_False,
                              "partialUpdates", req, true) != 0)
        return -1;
    req += request_tail("CreateFilter");
    ResponsePtr r;
    if (esx_Request_Execute(conn, ctx, req, result_path("CreateFilterResponse").c_str(), r) != 0)
        return -1;
    return deserialize_mor(*r, filter, "PropertyFilter");
}

int esx_WaitForUpdates(Connection* conn, Context* ctx, const std::string& version,
                       std::optional<UpdateSet>& place) {
    if (!ctx->service || !ctx->service->propertyCollector || place) return -1;
    std::string req = request_head("WaitForUpdates");
    if (ManagedObjectReference_Serialize(&*ctx->service->propertyCollector, "_this", req, true) !=
            0 ||
        String_SerializeValue(&version, "version", req, true) != 0)
        return -1;
    req += request_tail("WaitForUpdates");
    ResponsePtr r;
    if (esx_Request_Execute(conn, ctx, req, result_path("WaitForUpdatesResponse").c_str(), r) != 0)
        return -1;
    const DocPtr doc = r->document;
    return deserialize_one_optional(
        *r, [&doc, &place](xmlNodePtr e) { return UpdateSet_Deserialize(doc, e, place); });
}

int esx_DestroyPropertyFilter(Connection* conn, Context* ctx, const Mor& filter) {
    bool ok = false;
    std::string req = method_with_this("DestroyPropertyFilter", filter, ok);
    if (!ok) return -1;
    req += request_tail("DestroyPropertyFilter");
    return execute_plain(conn, ctx, req);
}

int esx_WaitForTaskCompletion(Connection* conn, Context* ctx, const Mor* task, int& state) {
    if (task == nullptr) {
        state = Task_success;
        return 0;
    }
    std::string version;
    std::optional<Mor> filter;
    if (esx_CreateFilter(conn, ctx, filter_for(*task, task->type.c_str(), {"info.state"}, nullptr),
                         true, filter) != 0 ||
        !filter)
        return -1;
    int current = 0;
    int result = 0;
    while (current != Task_success && current != Task_error) {
        std::optional<UpdateSet> updates;
        if (esx_WaitForUpdates(conn, ctx, version, updates) != 0 || !updates) {
            result = -1;
            break;
        }
        version = updates->version;
        for (const PropertyFilterUpdate& f : updates->filterSet)
            for (const ObjectUpdate& o : f.objectSet)
                for (const PropertyChange& c : o.changeSet) {
                    if (c.name != "info.state") continue;
                    if ((c.op != Op_add && c.op != Op_assign) || !c.val) {
                        current = 0;
                        continue;
                    }
                    if (Enumeration_CastFromAnyType(TaskInfoState_Enum, *c.val, current) != 0) {
                        result = -1;
                    }
                }
        if (result != 0) break;
    }
    if (esx_DestroyPropertyFilter(conn, ctx, *filter) != 0)
        ESXTRACE(1, "DestroyPropertyFilter failed.");
    if (result != 0) return -1;
    state = current;
    return 0;
}

}  // namespace esx
