// Session and transport: libcurl bound at run time, one handle per session reused for
// every request under its lock, the service content and login, the datacenters, the
// session check before each operation, and the connection's domain handles.
#include <dlfcn.h>
#include <libxml/parser.h>
#include <libxml/xpathInternals.h>

#include <cstring>

#include "esx_client.h"

namespace esx {
namespace {

// libcurl's numbers from its stable interface (the library is loaded by name).
constexpr int kOptWriteData = 10001;
constexpr int kOptUrl = 10002;
constexpr int kOptPostFields = 10015;
constexpr int kOptUserAgent = 10018;
constexpr int kOptHttpHeader = 10023;
constexpr int kOptCookieFile = 10031;
constexpr int kOptHeader = 42;
constexpr int kOptFollowLocation = 52;
constexpr int kOptPostFieldSize = 60;
constexpr int kOptSslVerifyPeer = 64;
constexpr int kOptSslVerifyHost = 81;
constexpr int kOptNoSignal = 99;
constexpr int kOptRedirProtocols = 182;
constexpr int kOptRedirProtocolsStr = 10318;
constexpr int kOptWriteFunction = 20011;
constexpr int kInfoResponseCode = 0x200000 + 2;
constexpr long kProtoHttps = 1 << 1;

constexpr bool kCmd =
#ifdef ESX_COMMAND_VARIANT
    true;
#else
    false;
#endif

struct CurlApi {
    void* (*easy_init)();
    int (*easy_setopt)(void*, int, ...);
    void* (*slist_append)(void*, const char*);
    int (*easy_perform)(void*);
    int (*easy_getinfo)(void*, int, ...);
    void (*easy_cleanup)(void*);
    void (*slist_free_all)(void*);
    int (*global_init)(long);
    void (*global_cleanup)();
};
CurlApi g_curl{};
void* g_curllib = nullptr;
bool g_skip_validate = false;

size_t esx_CURL_WriteBuffer(char* data, size_t size, size_t count, void* buffer) {
    if (buffer == nullptr) return 0;
    auto* out = static_cast<std::string*>(buffer);
    try {
        out->append(data, size * count);
    } catch (...) {
        return 0;  // the transfer then fails
    }
    return size * count;
}

bool starts(const std::string& s, const char* prefix) {
    return s.compare(0, std::strlen(prefix), prefix) == 0;
}

xmlNodePtr single_element(const Response& r, bool traced, int* count) {
    xmlXPathObjectPtr o = r.xpathObject;
    *count = o && o->nodesetval ? o->nodesetval->nodeNr : 0;
    if (*count != 1) {
        if (traced) {
            if (kCmd)
                ESXTRACE(1, "Expecting 1 XML node but found '%d'", *count);
            else
                ESXTRACE(1, "XML node is '%d'", *count);
        }
        return nullptr;
    }
    xmlNodePtr n = o->nodesetval->nodeTab[0];
    if (n->type != XML_ELEMENT_NODE) {
        if (traced) {
            if (kCmd)
                ESXTRACE(1, "Wrong XML element type %d", static_cast<int>(n->type));
            else
                ESXTRACE(1, "XML element type error: %d", static_cast<int>(n->type));
        }
        return nullptr;
    }
    return n;
}

bool is_nodeset(const Response& r) {
    return r.xpathObject != nullptr && r.xpathObject->type == XPATH_NODESET;
}

int retrieve_service_content(Connection* conn, Context* ctx) {
    if (ctx->service) return -1;
    std::string req = request_head("RetrieveServiceContent");
    req +=
        "<_this xmlns=\"urn:vim25\" xsi:type=\"ManagedObjectReference\" "
        "type=\"ServiceInstance\">ServiceInstance</_this>";
    req += request_tail("RetrieveServiceContent");
    ResponsePtr r;
    if (esx_Request_Execute(
            conn, ctx, req,
            "/soapenv:Envelope/soapenv:Body/vim:RetrieveServiceContentResponse/vim:returnval",
            r) != 0)
        return -1;
    return deserialize_one(
        *r, [ctx](xmlNodePtr e) { return ServiceContent_Deserialize(e, ctx->service); });
}

int login(Connection* conn, Context* ctx, std::optional<UserSession>& place) {
    if (!ctx->service || !ctx->service->sessionManager) {
        ESXTRACE(1, "invalid  service argument.");
        return -1;
    }
    if (place) {
        ESXTRACE(1, "invalid  session argument.");
        return -1;
    }
    std::string req = request_head("Login");
    if (ManagedObjectReference_Serialize(&*ctx->service->sessionManager, "_this", req, true) != 0 ||
        String_SerializeValue(&ctx->username, "userName", req, true) != 0 ||
        String_SerializeValue(&ctx->password, "password", req, true) != 0) {
        ESXTRACE(1, kCmd ? "Buffer is NULL." : "invalid buffer.");
        return -1;
    }
    req += request_tail("Login");
    ResponsePtr r;
    if (esx_Request_Execute(conn, ctx, req,
                            "/soapenv:Envelope/soapenv:Body/vim:LoginResponse/vim:returnval",
                            r) != 0)
        return -1;
    return deserialize_one(*r,
                           [&place](xmlNodePtr e) { return UserSession_Deserialize(e, place); });
}

int learn_datacenters(Connection* conn, Context* ctx) {
    std::vector<ObjectContent> dcs;
    if (esx_GetObjectContent(conn, ctx, *ctx->service->rootFolder, "Datacenter",
                             {"vmFolder", "hostFolder"}, true, dcs) != 0 ||
        dcs.empty()) {
        ESXTRACE(1, "could not retrieve the 'datacenter' object.");
        return -1;
    }
    for (const ObjectContent& dc : dcs) {
        MobReferenceSet set{dc.obj, {}, {}};
        for (const DynamicProperty& p : dc.propSet) {
            std::optional<Mor>* slot = p.name == "vmFolder"     ? &set.vmFolder
                                       : p.name == "hostFolder" ? &set.hostFolder
                                                                : nullptr;
            if (slot == nullptr) {
                ESXTRACE(1, kCmd ? "Unexpected '%s' property" : "unexpected '%s' property",
                         p.name.c_str());
                continue;
            }
            if (ManagedObjectReference_CastFromAnyType(p.val, *slot, "Folder") != 0) return -1;
        }
        if (!set.vmFolder || !set.hostFolder) {
            ESXTRACE(1, "'datacenter' object is missing the 'vmFolder'/'hostFolder' propoerty");
            return -1;
        }
        ctx->morSet.push_back(std::move(set));
    }
    return 0;
}

int context_connect(Connection* conn, Context* ctx, const std::string& url, const char* user,
                    const char* password) {
    if (!ctx->url.empty() || ctx->service || ctx->curl_handle || ctx->curl_headers ||
        user == nullptr || password == nullptr || g_curl.easy_init == nullptr)
        return -1;
    ctx->url = url;
    ctx->curl_handle = g_curl.easy_init();
    if (ctx->curl_handle == nullptr) {
        ESXTRACE(1, "Could not initialize CURL.");
        return -1;
    }
    ctx->curl_headers = g_curl.slist_append(nullptr, "Content-Type: text/xml; charset=UTF-8");
    if (ctx->curl_headers != nullptr)
        ctx->curl_headers = g_curl.slist_append(ctx->curl_headers, "Expect: nothing");
    if (ctx->curl_headers == nullptr) {
        ESXTRACE(1, "Could not build CURL header list.");
        return -1;
    }
    void* h = ctx->curl_handle;
    g_curl.easy_setopt(h, kOptUrl, ctx->url.c_str());
    g_curl.easy_setopt(h, kOptUserAgent, "moxvm");
    g_curl.easy_setopt(h, kOptHeader, 0L);
    g_curl.easy_setopt(h, kOptFollowLocation, 1L);
    // A followed redirect carries the login body on: only to another HTTPS address.
    if (g_curl.easy_setopt(h, kOptRedirProtocolsStr, "https") != 0)
        g_curl.easy_setopt(h, kOptRedirProtocols, kProtoHttps);
    g_curl.easy_setopt(h, kOptSslVerifyPeer, 1L);
    g_curl.easy_setopt(h, kOptSslVerifyHost, 2L);
    g_curl.easy_setopt(h, kOptNoSignal, 1L);
    g_curl.easy_setopt(h, kOptCookieFile, "");
    g_curl.easy_setopt(h, kOptHttpHeader, ctx->curl_headers);
    g_curl.easy_setopt(h, kOptWriteFunction, &esx_CURL_WriteBuffer);
    ctx->username = user;
    ctx->password = password;
    if (retrieve_service_content(conn, ctx) != 0) return -1;
    const AboutInfo& about = *ctx->service->about;
    if (about.apiType != "HostAgent" && about.apiType != "VirtualCenter") {
        ESXTRACE(1, "unsupported VI API type '%s'", about.apiType.c_str());
        return -1;
    }
    const std::string& api = about.apiVersion;
    if (starts(api, "2.")) {
        ctx->apiVersion = APIVersion_2;
    } else if (starts(api, "4.") || starts(api, "5.") || (!kCmd && starts(api, "6.0"))) {
        ctx->apiVersion = APIVersion_4;
    } else {
        ESXTRACE(1, "unsupported VI API major/minor version '%s'", api.c_str());
        ctx->apiVersion = APIVersion_4;
        if (!kCmd) g_skip_validate = true;
    }
    const std::string& ver = about.version;
    if (about.productLineId == "esx" || about.productLineId == "embeddedEsx") {
        if (starts(ver, "3.")) {
            ctx->productVersion = ProductVersion_ESX3;
        } else {
            if (!starts(ver, "4.") && !starts(ver, "5."))
                ESXTRACE(1, "unsupported ESX major/minor version '%s'", ver.c_str());
            ctx->productVersion = ProductVersion_ESX4;
        }
    } else if (about.productLineId == "vpx") {
        if (starts(ver, "2.")) {
            ctx->productVersion = ProductVersion_VPX2;
        } else {
            if (!starts(ver, "4.") && !starts(ver, "5."))
                ESXTRACE(1, "unsupported VPX major/minor version '%s'", ver.c_str());
            ctx->productVersion = ProductVersion_VPX4;
        }
    } else {
        ESXTRACE(1, "unsupported product id '%s'", about.productLineId.c_str());
        return -1;
    }
    if (login(conn, ctx, ctx->session) != 0) return -1;
    if (esx_BuildFullTraversalSpecList(ctx->fullTraversalSpecList) != 0)
        ctx->fullTraversalSpecList.clear();
    return learn_datacenters(conn, ctx);
}

}  // namespace

int load_lib() {
    if (g_curllib != nullptr) return 0;
    const char* names[] = {"libcurl.so.4", "libcurl.so.3"};
    for (int i = 0; i < 2 && g_curllib == nullptr; ++i) {
        g_curllib = dlopen(names[i], RTLD_LAZY);
        if (g_curllib != nullptr)
            ESXTRACE(32, "dlopen(%s) ok", names[i]);
        else if (i == 0)
            ESXTRACE(32, "dlopen(%s) error", names[i]);
        else
            ESXTRACE(1, "dlopen(%s) error: %s", names[i], dlerror());
    }
    if (g_curllib == nullptr) return 13;
    struct Row {
        void* slot;
        const char* name;
    };
    const Row rows[] = {
        {&g_curl.easy_init, "curl_easy_init"},
        {&g_curl.easy_setopt, "curl_easy_setopt"},
        {&g_curl.slist_append, "curl_slist_append"},
        {&g_curl.easy_perform, "curl_easy_perform"},
        {&g_curl.easy_getinfo, "curl_easy_getinfo"},
        {&g_curl.easy_cleanup, "curl_easy_cleanup"},
        {&g_curl.slist_free_all, "curl_slist_free_all"},
        {&g_curl.global_init, "curl_global_init"},
        {&g_curl.global_cleanup, "curl_global_cleanup"},
    };
    for (const Row& r : rows) {
        void* sym = dlsym(g_curllib, r.name);
        if (sym == nullptr) {
            ESXTRACE(1, "dlsym(%s) error: %s", r.name, dlerror());
            dlclose(g_curllib);
            g_curllib = nullptr;
            g_curl = {};
            return 13;
        }
        std::memcpy(r.slot, &sym, sizeof sym);
    }
    ESXTRACE(32, "dlsym ok");
    return 0;
}

void unload_lib() {
    if (g_curllib == nullptr) return;
    dlclose(g_curllib);
    g_curllib = nullptr;
    g_curl = {};
}

bool validate_migration_skipped() {
    return g_skip_validate;
}

Response::~Response() {
    if (xpathObject) xmlXPathFreeObject(xpathObject);
    if (xpathContext) xmlXPathFreeContext(xpathContext);
}

Context::~Context() {
    if (curl_handle && g_curl.easy_cleanup) g_curl.easy_cleanup(curl_handle);
    if (curl_headers && g_curl.slist_free_all) g_curl.slist_free_all(curl_headers);
}

Connection* esx_getConnect() {
    return new (std::nothrow) Connection();
}

int esx_open(Connection* conn, const char* username, const char* password) {
    if (conn == nullptr || conn->server.empty()) {
        ESXTRACE(1, "Decline because the URI is NULL.");
        return -1;
    }
    if (username == nullptr || password == nullptr) {
        ESXTRACE(1, "Decline because the server and auth is NULL.");
        return -1;
    }
    if (conn->path.empty()) conn->path = "sdk";
    conn->vcenter = 0;
    const std::string url =
        "https://" + conn->server + ":" + std::to_string(conn->port) + "/" + conn->path;
    auto ctx = std::make_unique<Context>();
    if (context_connect(conn, ctx.get(), url, username, password) != 0) {
        ESXTRACE(1, "Context Connect failed.");
        return -1;
    }
    switch (ctx->productVersion) {
        case ProductVersion_ESX3:
        case ProductVersion_ESX4:
            conn->vcenter = 0;
            break;
        case ProductVersion_VPX2:
        case ProductVersion_VPX4:
            conn->vcenter = 1;
            break;
        default:
            return -1;
    }
    if (!kCmd) ESXTRACE(8, "Connect target host version is %d.", ctx->productVersion);
    conn->host = ctx.release();
    return 0;
}

int esx_EnsureSession(Connection* conn, Context* ctx) {
    if (ctx == nullptr) return -1;
    std::lock_guard lock(ctx->session_lock);
    if (!ctx->session || !ctx->service || !ctx->service->sessionManager) return -1;
    std::vector<ObjectContent> mgr;
    if (esx_GetObjectContent(conn, ctx, *ctx->service->sessionManager, "SessionManager",
                             {"currentSession"}, false, mgr) != 0)
        return -1;
    if (mgr.empty()) {
        ESXTRACE(1, "failed to retrieve session manager.");
        return -1;
    }
    std::optional<UserSession> current;
    for (const DynamicProperty& p : mgr.front().propSet) {
        if (p.name != "currentSession") continue;
        if (UserSession_CastFromAnyType(p.val, current) != 0) {
            ESXTRACE(1, "bad currentSession content.");
            return -1;
        }
        break;
    }
    if (!current) {
        ctx->session.reset();
        return login(conn, ctx, ctx->session);
    }
    if (current->key != ctx->session->key) {
        ESXTRACE(1, "Key of the current session differs from the key at last login.");
        return -1;
    }
    return 0;
}

int esx_Response_Read(long status, std::string body, const char* xpath, ResponsePtr& out) {
    auto r = std::make_unique<Response>();
    r->response_code = status;
    r->response = std::move(body);
    if (status == 500 || (status == 200 && xpath != nullptr)) {
        xmlDocPtr doc =
            xmlReadMemory(r->response.data(), static_cast<int>(r->response.size()), nullptr,
                          nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
        if (doc == nullptr) {
            ESXTRACE(1, kCmd ? "Could not parse XML response." : "failed to parse XML response.");
            return -1;
        }
        r->document = DocPtr(doc, xmlFreeDoc);
        if (xmlDocGetRootElement(doc) == nullptr) {
            ESXTRACE(
                1, kCmd ? "XML response is an empty document." : "response is an empty document.");
            return -1;
        }
        r->xpathContext = xmlXPathNewContext(doc);
        if (r->xpathContext == nullptr) {
            ESXTRACE(1,
                     kCmd ? "Could not create XPath context." : "failed to  create XPath context.");
            return -1;
        }
        xmlXPathRegisterNs(r->xpathContext, BAD_CAST "soapenv",
                           BAD_CAST "http://schemas.xmlsoap.org/soap/envelope/");
        xmlXPathRegisterNs(r->xpathContext, BAD_CAST "vim", BAD_CAST "urn:vim25");
        if (status == 200) {
            r->xpathObject = xmlXPathEval(BAD_CAST xpath, r->xpathContext);
            out = std::move(r);
            return 0;
        }
        r->xpathObject =
            xmlXPathEval(BAD_CAST "/soapenv:Envelope/soapenv:Body/soapenv:Fault", r->xpathContext);
        std::optional<Fault> fault;
        if (deserialize_one(*r, [&fault](xmlNodePtr e) { return Fault_Deserialize(e, fault); }) ==
            0)
            ESXTRACE(
                1,
                kCmd ? "HTTP response code %d. VI Fault: %s - %s" : "response %d. fault: %s - %s",
                static_cast<int>(status), fault->faultcode.c_str(), fault->faultstring.c_str());
        return -1;
    }
    if (status == 200) {
        out = std::move(r);
        return 0;
    }
    ESXTRACE(1, kCmd ? "HTTP response code %d" : "response %d", static_cast<int>(status));
    return -1;
}

namespace {
int execute(Context* ctx, const std::string& request, const char* xpath, ResponsePtr& out) {
    if (ctx == nullptr || ctx->curl_handle == nullptr || out) return -1;
    std::string reply;
    long status = 0;
    {
        std::lock_guard lock(ctx->curl_lock);
        void* h = ctx->curl_handle;
        g_curl.easy_setopt(h, kOptUrl, ctx->url.c_str());
        g_curl.easy_setopt(h, kOptWriteData, &reply);
        g_curl.easy_setopt(h, kOptPostFields, request.c_str());
        g_curl.easy_setopt(h, kOptPostFieldSize, static_cast<long>(request.size()));
        if (int rc = g_curl.easy_perform(h); rc != 0) {
            ESXTRACE(1, kCmd ? "curl_easy_perform  error.(%d)" : "curl_easy_perform  error(%d).",
                     rc);
            return -1;
        }
        if (g_curl.easy_getinfo(h, kInfoResponseCode, &status) != 0) {
            ESXTRACE(1, "curl_easy_getinfo  error.");
            return -1;
        }
    }
    return esx_Response_Read(status, std::move(reply), xpath, out);
}
}  // namespace

int esx_Request_Execute(Connection* conn, Context* ctx, const std::string& request,
                        const char* xpath, ResponsePtr& out) {
    const int r = execute(ctx, request, xpath, out);
    if (r != 0 && conn != nullptr) ++conn->failed_requests;
    return r;
}

int deserialize_one(const Response& r, const std::function<int(xmlNodePtr)>& read) {
    if (!is_nodeset(r)) {
        ESXTRACE(1, "XPath error.");
        return -1;
    }
    int count = 0;
    xmlNodePtr n = single_element(r, true, &count);
    return n == nullptr ? -1 : read(n);
}

int deserialize_one_optional(const Response& r, const std::function<int(xmlNodePtr)>& read) {
    if (!is_nodeset(r)) return kCmd ? -1 : 0;
    if (r.xpathObject->nodesetval == nullptr || r.xpathObject->nodesetval->nodeNr == 0)
        return kCmd ? -1 : 0;
    int count = 0;
    xmlNodePtr n = single_element(r, false, &count);
    return n == nullptr ? -1 : read(n);
}

int deserialize_list(const Response& r, const std::function<int(xmlNodePtr)>& read) {
    if (!is_nodeset(r)) {
        ESXTRACE(1, "XPath error");
        return -1;
    }
    xmlNodeSetPtr set = r.xpathObject->nodesetval;
    if (set == nullptr || set->nodeNr == 0) return 0;
    xmlNodePtr first = set->nodeTab[0];
    if (first->type != XML_ELEMENT_NODE) {
        ESXTRACE(1, "XML element type error: %d", static_cast<int>(first->type));
        return -1;
    }
    return read(first);
}

int deserialize_mor(const Response& r, std::optional<Mor>& place, const char* expected) {
    if (!is_nodeset(r)) {
        ESXTRACE(1, "XPath error.");
        return -1;
    }
    xmlNodeSetPtr set = r.xpathObject->nodesetval;
    if (set == nullptr || set->nodeNr == 0) return kCmd ? -1 : 0;
    if (set->nodeNr != 1) return -1;
    xmlNodePtr n = set->nodeTab[0];
    if (n->type != XML_ELEMENT_NODE) {
        ESXTRACE(1, "XML element type error %d.", static_cast<int>(n->type));
        return -1;
    }
    return ManagedObjectReference_Deserialize(n, place, expected);
}

// ---- domain handles -------------------------------------------------------------------

namespace {
void release_connection_locked(Connection* conn, std::unique_lock<std::mutex>& lock);
}

Domain* esx_GetDomain(Connection* conn, const char* name, const Uuid& uuid) {
    if (conn == nullptr || conn->magic != kConnectMagic || name == nullptr) return nullptr;
    std::lock_guard lock(conn->lock);
    if (auto* d = static_cast<Domain*>(conn->domains.lookup(name))) {
        ++d->refs;
        return d;
    }
    auto* d = new (std::nothrow) Domain();
    if (d == nullptr) {
        ESXTRACE(1, "failed to allocate memory.");
        return nullptr;
    }
    d->conn = conn;
    d->name = name;
    d->uuid = uuid;
    d->refs = 1;
    if (conn->domains.add(name, d) != 0) {
        delete d;
        return nullptr;
    }
    ++conn->refs;
    return d;
}

int esx_virUnrefDomain(Domain* d) {
    if (d == nullptr || d->magic != kDomainMagic || d->conn == nullptr) {
        ESXTRACE(1, "Unreference the domain failed.");
        return -1;
    }
    Connection* conn = d->conn;
    std::unique_lock lock(conn->lock);
    if (--d->refs > 0) return d->refs;
    conn->domains.remove(d->name.c_str());
    d->magic = 0;
    delete d;
    release_connection_locked(conn, lock);
    return 0;
}

int esx_virReleaseDomain(Domain* d) {
    if (d == nullptr || d->magic != kDomainMagic || d->conn == nullptr) {
        ESXTRACE(1, "Unreference the domain failed.");
        return -1;
    }
    Connection* conn = d->conn;
    std::unique_lock lock(conn->lock);
    if (conn->domains.remove(d->name.c_str()) != 0) ESXTRACE(1, "entry missing.");
    d->magic = 0;
    delete d;
    release_connection_locked(conn, lock);
    return 0;
}

namespace {
void release_connection_locked(Connection* conn, std::unique_lock<std::mutex>& lock) {
    if (--conn->refs > 0) return;
    lock.unlock();
    esx_virReleaseConnect(conn);
}
}  // namespace

void esx_virReleaseConnect(Connection* conn) {
    if (conn == nullptr || conn->magic != kConnectMagic) return;
    conn->domains.free_all([](void* p) {
        auto* d = static_cast<Domain*>(p);
        d->magic = 0;
        delete d;
    });
    conn->magic = 0;
    delete conn;
}

}  // namespace esx
