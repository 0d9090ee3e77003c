// The vSphere web-service client: one HTTPS session with an ESX host agent or a vCenter
// (libcurl loaded by name), requests posted one at a time on one handle, replies read with
// libxml2 and XPath; the vSphere methods the VM programs call; and the VM-level lookup,
// migration and registration built on them.
#pragma once

#include <libxml/xpath.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "esx_types.h"

namespace esx {

// ---- HTTP library ---------------------------------------------------------------------

int load_lib();  // 0, or 13
void unload_lib();

// ---- session --------------------------------------------------------------------------

enum APIVersion { APIVersion_Undefined, APIVersion_Unknown, APIVersion_2, APIVersion_4 };
enum ProductVersion {
    ProductVersion_Undefined,
    ProductVersion_GSX2,
    ProductVersion_ESX3,
    ProductVersion_ESX4,
    ProductVersion_VPX2,
    ProductVersion_VPX4
};

struct MobReferenceSet {
    Mor datacenter;
    std::optional<Mor> vmFolder, hostFolder;
};

struct Response {
    long response_code = 0;
    std::string response;
    DocPtr document;
    xmlXPathContextPtr xpathContext = nullptr;
    xmlXPathObjectPtr xpathObject = nullptr;
    Response() = default;
    Response(const Response&) = delete;
    Response& operator=(const Response&) = delete;
    ~Response();
};
using ResponsePtr = std::unique_ptr<Response>;

struct Context {
    std::string url;
    void* curl_handle = nullptr;
    void* curl_headers = nullptr;
    std::mutex curl_lock;
    // Held through a session check: a worker left behind by its deadline may still be in
    // one when the next begins.
    std::mutex session_lock;
    std::string username, password;
    std::optional<ServiceContent> service;
    APIVersion apiVersion = APIVersion_Undefined;
    ProductVersion productVersion = ProductVersion_Undefined;
    std::optional<UserSession> session;
    std::vector<MobReferenceSet> morSet;
    SelectionSpecList fullTraversalSpecList;
    Context() = default;
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;
    ~Context();
};

struct Connection;

constexpr uint32_t kDomainMagic = 0xdead4321;
struct Domain {
    uint32_t magic = kDomainMagic;
    int refs = 0;
    Connection* conn = nullptr;
    std::string name;
    int id = -1;
    int powerstat = 0;
    Uuid uuid{};
    char cnfPath[4096] = {};
};

constexpr uint32_t kConnectMagic = 0x4f23dead;
struct Connection {
    uint32_t magic = kConnectMagic;
    std::string server;
    int port = 443;
    std::string path;
    Context* host = nullptr;  // set once the session is up; lives with the process
    int vcenter = 0;
    std::mutex lock;
    HashTable domains{20};
    int refs = 1;
    // Requests that got no usable answer (transfer, status, fault, unreadable reply): a
    // lookup that found nothing while one of its requests failed has not learnt that the
    // VM is missing, only that the service could not be asked.
    std::atomic<unsigned> failed_requests{0};
};

Connection* esx_getConnect();
int esx_open(Connection* conn, const char* username, const char* password);
int esx_EnsureSession(Connection* conn, Context* ctx);
// Whether ValidateMigration is left out (an API version this client does not know).
bool validate_migration_skipped();

// Posts a request and fills the response: 0, or -1 (traced) for a transfer failure, a
// fault, a status other than 200 and 500, or a reply that cannot be parsed.
int esx_Request_Execute(Connection* conn, Context* ctx, const std::string& request,
                        const char* xpath, ResponsePtr& out);
// The reply half of a request: the status and body as received.
int esx_Response_Read(long status, std::string body, const char* xpath, ResponsePtr& out);

// Decoders of a response's XPath result.
template <class T>
using Reader1 = int (*)(xmlNodePtr, std::optional<T>&);
int deserialize_one(const Response& r, const std::function<int(xmlNodePtr)>& read);
int deserialize_one_optional(const Response& r, const std::function<int(xmlNodePtr)>& read);
int deserialize_list(const Response& r, const std::function<int(xmlNodePtr)>& read);
int deserialize_mor(const Response& r, std::optional<Mor>& place, const char* expected);

// Domain handles of the connection.
Domain* esx_GetDomain(Connection* conn, const char* name, const Uuid& uuid);
int esx_virUnrefDomain(Domain* d);
int esx_virReleaseDomain(Domain* d);
void esx_virReleaseConnect(Connection* conn);

// ---- calls ----------------------------------------------------------------------------

int esx_BuildFullTraversalSpecList(SelectionSpecList& place);
int esx_GetObjectContent(Connection* conn, Context* ctx, const Mor& root, const char* type,
                         const std::vector<std::string>& props, bool recurse,
                         std::vector<ObjectContent>& place);
int esx_RetrieveProperties(Connection* conn, Context* ctx,
                           const std::vector<PropertyFilterSpec>& specs,
                           std::vector<ObjectContent>& place);
int esx_FindByUuid(Connection* conn, Context* ctx, const Mor* datacenter, const Uuid& uuid,
                   bool vmSearch, std::optional<Mor>& place);
int esx_FindByIp(Connection* conn, Context* ctx, const Mor* datacenter, const std::string& ip,
                 bool vmSearch, std::optional<Mor>& place);
int esx_LookupVirtualMachineByUuid(Connection* conn, Context* ctx, const Uuid& uuid,
                                   const std::vector<std::string>& props,
                                   std::vector<ObjectContent>& place);
int esx_LookupHostSystemByIp(Connection* conn, Context* ctx, const std::string& ip,
                             const std::vector<std::string>& props,
                             std::vector<ObjectContent>& place);
// The host's content with its "parent"; empty when not found.
std::vector<ObjectContent> esx_HostSystemLookupByHostname(Connection* conn, const char* name);
int esx_ResolveHostname(const char* name, std::string& address);

int esx_GetVirtualMachineIdentity(const ObjectContent& vm, int* id, std::string* name, Uuid* uuid,
                                  std::string* path, std::string* host);
int esx_GetVirtualMachinePowerState(const ObjectContent& vm, int& state);
int esx_GetVirtualMachineQuestionInfo(const ObjectContent& vm,
                                      std::optional<VirtualMachineQuestionInfo>& place);

int esx_ValidateMigration(Connection* conn, Context* ctx, const std::vector<Mor>& vms, int state,
                          const Mor* pool, const Mor& host, std::vector<Event>& place);
int esx_MigrateVM_Task(Connection* conn, Context* ctx, const Mor& vm, const Mor& pool,
                       const Mor& host, std::optional<Mor>& task);
int esx_RegisterVM_Task(Connection* conn, Context* ctx, const std::string& path, const Mor* pool,
                        const Mor* host, std::optional<Mor>& task);
int esx_PowerOnVM(Connection* conn, Context* ctx, const Mor& vm);
int esx_PowerOffVM(Connection* conn, Context* ctx, const Mor& vm, std::optional<Mor>* task);
int esx_ShutdownGuest(Connection* conn, Context* ctx, const Mor& vm);
int esx_UnregisterVM(Connection* conn, Context* ctx, const Mor& vm);
int esx_AnswerVM(Connection* conn, Context* ctx, const Mor& vm, const std::string& questionId,
                 const std::string& answer);
int esx_StartVirtualMachineTask(Connection* conn, Context* ctx, const char* method,
                                const std::string& request, std::optional<Mor>* task);
int esx_CreateFilter(Connection* conn, Context* ctx, const PropertyFilterSpec& spec,
                     bool partialUpdates, std::optional<Mor>& filter);
int esx_WaitForUpdates(Connection* conn, Context* ctx, const std::string& version,
                       std::optional<UpdateSet>& place);
int esx_DestroyPropertyFilter(Connection* conn, Context* ctx, const Mor& filter);
int esx_WaitForTaskCompletion(Connection* conn, Context* ctx, const Mor* task, int& state);

// ---- VM lookup and placement ----------------------------------------------------------

enum {
    Key_Uuid = 0,
    Key_Name = 1,
    Key_Path = 2,
    Key_DirectHost = 0x10,
    Key_VCenter = 0x20,
};

// What one lookup leaves: the handle (held by the record and released with it), the VM
// context, and the reference and current host ids. A caller that gets the record back in
// time adopts it; a worker past its deadline frees its own.
struct LookupRecord {
    Domain* domain = nullptr;
    // The found VM as this lookup read it (the handle is shared by every lookup of the
    // name, so its fields may be another lookup's).
    int id = -1;
    int powerstat = 0;
    Uuid uuid{};
    std::string cnfPath;
    VirtualMachineContext context;
    std::string tagHost, inHost;
    LookupRecord() = default;
    LookupRecord(const LookupRecord&) = delete;
    LookupRecord& operator=(const LookupRecord&) = delete;
    ~LookupRecord();
};

// `esxserverip`: the paired host (agent) or the monitored host given to the command; may
// be empty.
Domain* esx_DomainLookup(Connection* conn, const char* word, int key, const char* esxserverip,
                         LookupRecord& out);
int esx_DomainMigrate(Connection* conn, const Uuid& uuid, const char* host, const char* pool);
int esx_DomainRegister(Connection* conn, const char* cnfPath, const char* host, const char* pool);

}  // namespace esx
