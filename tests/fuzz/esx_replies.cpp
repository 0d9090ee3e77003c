// What the vSphere client reads from the service: a reply's status and SOAP fault, and the
// records read from a result (object contents with a VM's identity, state and question,
// the service content, a session, an update set, events, a reference). The first byte
// picks the status and the reader; the rest is the reply body.
#include <cstddef>
#include <cstdint>
#include <string>

#include "esx_client.h"

namespace {

// The index into this table is also the case number in the target's switch, so the order of the
// two must stay in step. The last entry, index 5, is handled by the default branch.
const char* const kPaths[] = {
    "/soapenv:Envelope/soapenv:Body/vim:RetrievePropertiesResponse/vim:returnval",
    "/soapenv:Envelope/soapenv:Body/vim:RetrieveServiceContentResponse/vim:returnval",
    "/soapenv:Envelope/soapenv:Body/vim:LoginResponse/vim:returnval",
    "/soapenv:Envelope/soapenv:Body/vim:WaitForUpdatesResponse/vim:returnval",
    "/soapenv:Envelope/soapenv:Body/vim:ValidateMigrationResponse/vim:returnval",
    "/soapenv:Envelope/soapenv:Body/vim:FindByIpResponse/vim:returnval",
};

// Runs the property readers over one object and drops what they return: only a crash or a
// sanitizer report counts here. Each property value is offered to both casts whatever type it
// carries, so the casts also meet values that are not theirs.
void read_vm(const esx::ObjectContent& vm) {
    int id = 0, state = 0;
    std::string name, path, host;
    esx::Uuid uuid{};
    esx::esx_GetVirtualMachineIdentity(vm, &id, &name, &uuid, &path, &host);
    esx::esx_GetVirtualMachinePowerState(vm, state);
    std::optional<esx::VirtualMachineQuestionInfo> q;
    esx::esx_GetVirtualMachineQuestionInfo(vm, q);
    for (const esx::DynamicProperty& p : vm.propSet) {
        std::optional<esx::Mor> ref;
        esx::ManagedObjectReference_CastFromAnyType(p.val, ref, nullptr);
        std::optional<esx::UserSession> s;
        esx::UserSession_CastFromAnyType(p.val, s);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const unsigned pick = data[0];
    std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
    const long status = pick & 0x80 ? 500 : 200;
    // With six paths, 0x08 gives status 200 and reader 8 % 6 = 2, the login reply; 0x83 gives
    // status 500 and reader 3, the update set.
    const unsigned reader = (pick & 0x7f) % (sizeof kPaths / sizeof kPaths[0]);
    esx::ResponsePtr r;
    if (esx::esx_Response_Read(status, std::move(body), kPaths[reader], r) != 0) {
        if (r) __builtin_trap();  // a failed read hands nothing out
        return 0;
    }
    // Beyond this point the status is always 200, so the readers below never see a reply sent as a
    // fault.
    if (status == 500) __builtin_trap();  // a fault is never a success
    const esx::DocPtr doc = r->document;
    switch (reader) {
        case 0: {
            std::vector<esx::ObjectContent> list;
            // The trap needs both halves: the read failed and the list still holds records.
            // Elements read before a bad one must therefore be dropped, and the loop after it then
            // has nothing to visit.
            if (esx::deserialize_list(*r,
                                      [&](xmlNodePtr first) {
                                          return esx::ObjectContent_DeserializeList(doc, first,
                                                                                    list);
                                      }) != 0 &&
                !list.empty())
                __builtin_trap();  // a failed list read leaves nothing behind
            for (const esx::ObjectContent& oc : list) read_vm(oc);
            break;
        }
        case 1: {
            std::optional<esx::ServiceContent> sc;
            // Success promises a content object with its root folder, property collector and about
            // record all present. After a failure nothing is asked of sc.
            if (esx::deserialize_one(
                    *r, [&](xmlNodePtr e) { return esx::ServiceContent_Deserialize(e, sc); }) ==
                    0 &&
                (!sc || !sc->rootFolder || !sc->propertyCollector || !sc->about))
                __builtin_trap();
            break;
        }
        case 2: {
            std::optional<esx::UserSession> s;
            esx::deserialize_one(*r,
                                 [&](xmlNodePtr e) { return esx::UserSession_Deserialize(e, s); });
            break;
        }
        case 3: {
            std::optional<esx::UpdateSet> u;
            esx::deserialize_one_optional(
                *r, [&](xmlNodePtr e) { return esx::UpdateSet_Deserialize(doc, e, u); });
            // The return code is not looked at; the set is walked only if one was produced.
            if (u)
                for (const auto& f : u->filterSet)
                    for (const auto& o : f.objectSet)
                        for (const auto& c : o.changeSet) {
                            int state = 0;
                            // A change may come without a value, so it is tested before being
                            // dereferenced.
                            if (c.val)
                                esx::Enumeration_CastFromAnyType(esx::TaskInfoState_Enum, *c.val,
                                                                 state);
                        }
            break;
        }
        case 4: {
            std::vector<esx::Event> events;
            esx::deserialize_list(
                *r, [&](xmlNodePtr first) { return esx::Event_DeserializeList(first, events); });
            break;
        }
        default: {
            std::optional<esx::Mor> ref;
            // The expected type is passed in, and a reference that comes out must carry it,
            // whatever the call returned; one naming a "VirtualMachine", say, has to leave ref
            // empty.
            esx::deserialize_mor(*r, ref, "HostSystem");
            if (ref && ref->type != "HostSystem") __builtin_trap();
            break;
        }
    }
    return 0;
}
