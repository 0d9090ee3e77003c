// VM-level operations: the lookup of one VM by UUID, name or configuration path with the
// host it runs on and the reference host, the vCenter migration to a host and pool, and
// the registration of a configuration file on a host and pool.
#include <unistd.h>

#include <cstring>

#include "esx_client.h"

#include "cs_text.h"
namespace esx {
namespace {

const std::vector<std::string> kVmProps = {"name",
                                           "runtime.powerState",
                                           "runtime.host",
                                           "runtime.question",
                                           "summary.config.uuid",
                                           "summary.config.vmPathName"};

// The reference host's id: the local host, or the paired host when one is given.
int reference_host(Connection* conn, int key, const char* esxserverip, std::string& id) {
    const bool paired = esxserverip != nullptr && esxserverip[0] != '\0';
    std::vector<ObjectContent> host;
    if (!paired || (command_variant() ? false : (key & Key_DirectHost) != 0)) {
        char name[1025] = {};
        if (gethostname(name, sizeof name - 1) != 0) {
            ESXTRACE(1, "gethostname failed.");
            return -1;
        }
        host = esx_HostSystemLookupByHostname(conn, name);
        if (host.empty()) {
            if (!command_variant()) ESXTRACE(1, "failed to lookup host");
            return -1;
        }
    }
    if (paired) {
        host = esx_HostSystemLookupByHostname(conn, esxserverip);
        if (host.empty()) {
            if (!command_variant()) ESXTRACE(1, "failed to lookup host");
            return -1;
        }
    }
    id = host.front().obj.value;
    return 0;
}

// The compute resource of a host and its root resource pool; then the pool of that name.
int target_pool(Connection* conn, Context* ctx, const ObjectContent& host, const char* pool_name,
                bool registering, Mor& pool) {
    const DynamicProperty* parent = host.find("parent");
    std::optional<Mor> cr;
    if (parent == nullptr ||
        (ManagedObjectReference_CastFromAnyType(parent->val, cr, "ComputeResource") != 0 &&
         ManagedObjectReference_CastFromAnyType(parent->val, cr, "ClusterComputeResource") != 0)) {
        ESXTRACE(1, "failed to get compute resource.");
        return -1;
    }
    std::vector<ObjectContent> crc;
    for (const char* type : {"ComputeResource", "ClusterComputeResource"}) {
        crc.clear();
        if (esx_GetObjectContent(conn, ctx, *cr, type, {"resourcePool"}, false, crc) == 0 &&
            !crc.empty())
            break;
        crc.clear();
    }
    if (crc.empty()) {
        ESXTRACE(1, "failed to retrieve compute resource content.");
        return -1;
    }
    std::optional<Mor> root;
    for (const DynamicProperty& p : crc.front().propSet) {
        if (p.name != "resourcePool") {
            if (registering) ESXTRACE(1, "unexpect '%s' property.", p.name.c_str());
            continue;
        }
        if (ManagedObjectReference_CastFromAnyType(p.val, root, "ResourcePool") != 0) break;
    }
    if (!root) {
        ESXTRACE(1, registering ? "bad ResourcePool content." : "failed to lookup ResourcePool.");
        return -1;
    }
    std::vector<ObjectContent> pools;
    if (esx_GetObjectContent(conn, ctx, *root, "ResourcePool", {"name", "resourcePool"}, true,
                             pools) != 0) {
        ESXTRACE(1, registering ? "failed to lookup ResourcePool."
                                : "failed to get resourcePoolContent.");
        return -1;
    }
    const std::string wanted = pool_name && pool_name[0] ? pool_name : "Resources";
    for (const ObjectContent& oc : pools) {
        for (const DynamicProperty& p : oc.propSet) {
            if (p.name != "name") {
                if (p.name != "resourcePool" && registering)
                    ESXTRACE(1, "unexpect '%s' property.", p.name.c_str());
                break;
            }
            if (AnyType_ExpectType(p.val, Type::String) != 0) {
                ESXTRACE(1, "bad name/resourcePool content.");
                return -1;
            }
            if (p.val.value == wanted) {
                pool = oc.obj;
                return 0;
            }
        }
    }
    ESXTRACE(1, registering ? "failed to retrieve resource pool of compute resource."
                            : "failed to get resourcePool.");
    return -1;
}

}  // namespace

LookupRecord::~LookupRecord() {
    if (domain != nullptr) esx_virUnrefDomain(domain);
}

Domain* esx_DomainLookup(Connection* conn, const char* word, int key, const char* esxserverip,
                         LookupRecord& out) {
    if (out.domain != nullptr) {
        esx_virUnrefDomain(out.domain);
        out.domain = nullptr;
    }
    out.context = VirtualMachineContext{};
    out.id = -1;
    out.powerstat = 0;
    out.cnfPath.clear();
    if (conn == nullptr || conn->host == nullptr || word == nullptr) return nullptr;
    Context* ctx = conn->host;
    ESXTRACE(32, "looking up for vms: %s.", word);
    if (esx_EnsureSession(conn, ctx) != 0) return nullptr;
    std::string tag;
    if (reference_host(conn, key, esxserverip, tag) != 0) return nullptr;
    if (!command_variant()) out.tagHost = tag;
    const int match = key & 0x0f;
    if (match > Key_Path) {
        ESXTRACE(1, "Invalid key '%d'.", match);
        return nullptr;
    }
    Uuid want_uuid{};
    if (match == Key_Uuid && esx_UUIDParse(word, want_uuid) != 0) return nullptr;
    int count = 0;
    Domain* found = nullptr;
    for (const MobReferenceSet& dc : ctx->morSet) {
        std::vector<ObjectContent> vms;
        if (esx_GetObjectContent(conn, ctx, *dc.vmFolder, "VirtualMachine", kVmProps, true, vms) !=
            0)
            continue;
        for (size_t i = 0; i < vms.size(); ++i) {
            ObjectContent& vm = vms[i];
            int id = 0;
            std::string name, path, host;
            Uuid uuid{};
            if (esx_GetVirtualMachineIdentity(vm, &id, &name, &uuid, &path, &host) != 0) continue;
            bool same = false;
            if (match == Key_Uuid) {
                ESXTRACE(8, "compare uuid: %s", esx_UUIDFormat(uuid).c_str());
                same = uuid == want_uuid;
            } else if (match == Key_Name) {
                ESXTRACE(8, "compare name: %s", name.c_str());
                same = name == word;
            } else {
                ESXTRACE(8, "compare vmpath: %s", path.c_str());
                same = path == word;
            }
            if (!same) continue;
            if (!command_variant()) out.inHost = host;
            if ((key & Key_DirectHost) && host != tag) {
                if (command_variant()) ESXTRACE(8, "vm is not in monitoring host");
                ++count;
                continue;
            }
            if (command_variant() && (key & Key_VCenter) && host != tag) {
                ESXTRACE(8, "vm is not in monitoring host");
                ++count;
                goto done;
            }
            ++count;
            if (!command_variant()) {
                std::optional<VirtualMachineQuestionInfo> q;
                if (esx_GetVirtualMachineQuestionInfo(vm, q) != 0)
                    ESXTRACE(2, "failed to get question of domain %s", name.c_str());
                else
                    out.context.questionInfo = std::move(q);
            }
            found = esx_GetDomain(conn, name.c_str(), uuid);
            if (found == nullptr) {
                if (!command_variant())
                    ESXTRACE(1, "failed to get the handle of domain %s", name.c_str());
                goto done;
            }
            int state = 0;
            if (esx_GetVirtualMachinePowerState(vm, state) != 0) {
                if (!command_variant()) {
                    ESXTRACE(1, "can not get the status of vm.");
                    ESXTRACE(1, "failed to get the power state of domain %s", name.c_str());
                }
                state = 0;
            }
            out.powerstat = state;
            out.id = command_variant() || state == PowerState_poweredOff ? -1 : id;
            out.uuid = uuid;
            out.cnfPath = path.substr(0, sizeof found->cnfPath - 1);
            {
                std::lock_guard lock(conn->lock);
                found->powerstat = out.powerstat;
                if (!command_variant()) found->id = out.id;
                cs::copy_field(found->cnfPath, out.cnfPath);
            }
            // The found VM first, the rest of that reply behind it.
            out.context.vmContent.push_back(std::move(vm));
            for (size_t k = i + 1; k < vms.size(); ++k)
                out.context.vmContent.push_back(std::move(vms[k]));
            goto done;
        }
    }
done:
    if (command_variant() ? count > 1 : count != 1) ESXTRACE(2, "found %d vms.", count);
    out.domain = found;
    return found;
}

int esx_DomainMigrate(Connection* conn, const Uuid& uuid, const char* host, const char* pool) {
    if (conn == nullptr || conn->host == nullptr || !conn->vcenter || host == nullptr) return -1;
    Context* ctx = conn->host;
    const std::string pool_name = pool && pool[0] ? pool : "Resources";
    ESXTRACE(32, "start(->%s@%s)", pool_name.c_str(), host);
    if (esx_EnsureSession(conn, ctx) != 0) return -1;
    std::vector<ObjectContent> vm;
    if (esx_LookupVirtualMachineByUuid(conn, ctx, uuid, {"name"}, vm) != 0 || vm.empty()) {
        ESXTRACE(1, "failed to lookup vm.");
        return -1;
    }
    std::vector<ObjectContent> hc = esx_HostSystemLookupByHostname(conn, host);
    if (hc.empty()) {
        ESXTRACE(1, "failed to lookup host.");
        return -1;
    }
    Mor target;
    if (target_pool(conn, ctx, hc.front(), pool_name.c_str(), false, target) != 0) return -1;
    std::vector<Event> events;
    if (esx_ValidateMigration(conn, ctx, {vm.front().obj}, 0, &target, hc.front().obj, events) !=
        0) {
        ESXTRACE(1, "failed to validate migration.");
        return -1;
    }
    std::optional<Mor> task;
    if (esx_MigrateVM_Task(conn, ctx, vm.front().obj, target, hc.front().obj, task) != 0) {
        ESXTRACE(1, "failed to perform MigrateVM_Task.");
        return -1;
    }
    int state = 0;
    if (esx_WaitForTaskCompletion(conn, ctx, task ? &*task : nullptr, state) != 0) {
        ESXTRACE(1, "failed to perform MigrateVM_Task.");
        return -1;
    }
    if (state != Task_success) {
        ESXTRACE(1, "bad task status: %d", state);
        return 24;
    }
    return 0;
}

int esx_DomainRegister(Connection* conn, const char* cnfPath, const char* host, const char* pool) {
    if (conn == nullptr || conn->host == nullptr) return -1;
    Context* ctx = conn->host;
    if (esx_EnsureSession(conn, ctx) != 0) return -1;
    if (cnfPath == nullptr || cnfPath[0] == '\0' || host == nullptr) return -1;
    std::vector<ObjectContent> hc = esx_HostSystemLookupByHostname(conn, host);
    if (hc.empty()) {
        ESXTRACE(1, "failed to lookup host");
        return -1;
    }
    Mor target;
    if (target_pool(conn, ctx, hc.front(), pool, true, target) != 0) return -1;
    std::optional<Mor> task;
    if (esx_RegisterVM_Task(conn, ctx, cnfPath, &target, &hc.front().obj, task) != 0) return -1;
    int state = 0;
    if (esx_WaitForTaskCompletion(conn, ctx, task ? &*task : nullptr, state) != 0) return -1;
    if (state != Task_success) {
        ESXTRACE(1, "failed to register domain.");
        return -1;
    }
    ESXTRACE(4, "registered vm: %s.", cnfPath);
    return 0;
}

}  // namespace esx
