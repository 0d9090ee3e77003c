#include "locallb.h"

#include <dlfcn.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlreader.h>
#include <libxml/xpath.h>

#include <cstdlib>
#include <cstring>

namespace {

// The few libcurl numbers used here, from its stable interface (the library is loaded by
// name and its headers are not needed).
constexpr int kOptWriteData = 10001;
constexpr int kOptUrl = 10002;
constexpr int kOptTimeout = 13;
constexpr int kOptPostFields = 10015;
constexpr int kOptHttpHeader = 10023;
constexpr int kOptPost = 47;
constexpr int kOptPostFieldSize = 60;
constexpr int kOptSslVerifyPeer = 64;
constexpr int kOptSslVerifyHost = 81;
constexpr int kOptNoSignal = 99;
constexpr int kOptHttpAuth = 107;
constexpr int kOptUserName = 10173;
constexpr int kOptPassword = 10174;
constexpr int kOptWriteFunction = 20011;
constexpr int kInfoResponseCode = 0x200000 + 2;
constexpr long kAuthBasic = 1;

const char kNamespace[] = "urn:iControl:LocalLB/NodeAddress";

std::string g_outputXml;  // the answer being received

size_t callBackFunk(char* data, size_t size, size_t count, void* target) {
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
}

std::string array_param(const char* name, const char* kind, const std::string& item) {
    return std::string("<") + name + " soapenc:arrayType=\"xsd:" + kind +
           "[1]\" xsi:type=\"soapenc:Array\"><item xsi:type=\"xsd:string\">" + xml_escape(item) +
           "</item></" + name + ">";
}

std::string call(const char* method, const std::string& params) {
    return std::string("<") + method + " xmlns=\"" + kNamespace + "\">" + params + "</" + method +
           ">";
}

long convert_long(const char* s) {
    return s == nullptr ? 0 : std::strtol(s, nullptr, 10);
}

xmlNodePtr next_element(xmlNodePtr n) {
    for (; n != nullptr; n = n->next)
        if (n->type == XML_ELEMENT_NODE) return n;
    return nullptr;
}

int getStatisticsValueLow(xmlNodePtr text) {
    xmlNodePtr type = text->parent;
    if (type == nullptr) return -1;
    xmlNodePtr value = next_element(type->next);
    if (value == nullptr || xmlStrcmp(value->name, BAD_CAST "value") != 0) return -1;
    xmlNodePtr high = next_element(value->children);
    xmlNodePtr low = high ? next_element(high->next) : nullptr;
    if (low == nullptr) return -1;
    xmlChar* content = xmlNodeGetContent(low);
    const long v = convert_long(reinterpret_cast<const char*>(content));
    xmlFree(content);
    return static_cast<int>(v);
}

}  // namespace

std::string xml_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&apos;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

struct LocalLB::Api {
    void* (*easy_init)();
    int (*easy_setopt)(void*, int, ...);
    int (*easy_perform)(void*);
    void (*global_cleanup)();
    void* (*slist_append)(void*, const char*);
    int (*easy_getinfo)(void*, int, ...);
    void (*easy_cleanup)(void*);
    void (*slist_free_all)(void*);
    const char* (*easy_strerror)(int);
};

LocalLB::LocalLB() : api_(new Api{}) {}

LocalLB::~LocalLB() {
    unload_lib();
    delete api_;
}

bool LocalLB::setEndpoint(const std::string& host, const std::string& port) {
    hostName_ = host;
    port_ = port;
    return true;
}

bool LocalLB::setAuth(const std::string& user, const std::string& password) {
    userName_ = user;
    password_ = password;
    return true;
}

std::string LocalLB::getHttpCode() const {
    return std::to_string(http_code_);
}

std::string LocalLB::createRequestBody_setSessionEnabledState(const std::string& node,
                                                              bool enabled) {
    return call("set_session_enabled_state",
                array_param("node_addresses", "string", node) +
                    array_param("states", "string", enabled ? "STATE_ENABLED" : "STATE_DISABLED"));
}

std::string LocalLB::createRequestBody_setRatio(const std::string& node, int ratio) {
    return call("set_ratio", array_param("node_addresses", "string", node) +
                                 array_param("ratios", "long", std::to_string(ratio)));
}

std::string LocalLB::createRequestBody_getStatistics(const std::string& node) {
    return call("get_statistics", array_param("node_addresses", "string", node));
}

std::string LocalLB::createXMLRequest(const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
           "<soap:Envelope xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\""
           " xmlns:soapenc=\"http://schemas.xmlsoap.org/soap/encoding/\""
           " xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\""
           " soap:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\""
           " xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\">"
           "<soap:Body>" +
           body + "</soap:Body></soap:Envelope>";
}

bool LocalLB::setSessionEnabledState(const std::string& node, bool enabled) {
    return performSOAP(createXMLRequest(createRequestBody_setSessionEnabledState(node, enabled)));
}

bool LocalLB::setRatio(const std::string& node, int ratio) {
    return performSOAP(createXMLRequest(createRequestBody_setRatio(node, ratio)));
}

int LocalLB::getCurrentConnection(const std::string& node) {
    if (!performSOAP(createXMLRequest(createRequestBody_getStatistics(node)))) return -1;
    return parseXmlCurrentConnection(g_outputXml);
}

bool LocalLB::load_lib() {
    gpcurllib_ = dlopen("libcurl.so.4", RTLD_LAZY);
    if (gpcurllib_ == nullptr) gpcurllib_ = dlopen("libcurl.so.3", RTLD_LAZY);
    if (gpcurllib_ == nullptr) return false;
    struct Row {
        void** slot;
        const char* name;
    } rows[] = {
        {reinterpret_cast<void**>(&api_->easy_init), "curl_easy_init"},
        {reinterpret_cast<void**>(&api_->easy_setopt), "curl_easy_setopt"},
        {reinterpret_cast<void**>(&api_->easy_perform), "curl_easy_perform"},
        {reinterpret_cast<void**>(&api_->global_cleanup), "curl_global_cleanup"},
        {reinterpret_cast<void**>(&api_->slist_append), "curl_slist_append"},
        {reinterpret_cast<void**>(&api_->easy_getinfo), "curl_easy_getinfo"},
        {reinterpret_cast<void**>(&api_->easy_cleanup), "curl_easy_cleanup"},
        {reinterpret_cast<void**>(&api_->slist_free_all), "curl_slist_free_all"},
        {reinterpret_cast<void**>(&api_->easy_strerror), "curl_easy_strerror"},
    };
    for (const Row& r : rows) {
        *r.slot = dlsym(gpcurllib_, r.name);
        if (*r.slot == nullptr) {
            unload_lib();
            return false;
        }
    }
    return true;
}

void LocalLB::unload_lib() {
    if (gpcurllib_ != nullptr) dlclose(gpcurllib_);
    gpcurllib_ = nullptr;
}

bool LocalLB::performSOAP(const std::string& request) {
    endPoint_ = "https://" + hostName_ + ":" + port_ + "/iControl/iControlPortal.cgi";
    http_code_ = 0;
    if (!load_lib()) return false;
    curl_ = api_->easy_init();
    if (curl_ == nullptr) {
        unload_lib();
        return false;
    }
    g_outputXml.clear();
    void* headers = nullptr;
    const std::string length = "Content-Length: " + std::to_string(request.size());
    for (const char* h :
         {"Content-Type: text/xml; charset=utf-8",
          "Accept: application/soap+xml, application/dime, multipart/related, text/*",
          "SOAPAction: \"urn:iControl:LocalLB/NodeAddress\"", length.c_str()})
        headers = api_->slist_append(headers, h);
    api_->easy_setopt(curl_, kOptUrl, endPoint_.c_str());
    api_->easy_setopt(curl_, kOptHttpAuth, kAuthBasic);
    api_->easy_setopt(curl_, kOptUserName, userName_.c_str());
    api_->easy_setopt(curl_, kOptPassword, password_.c_str());
    api_->easy_setopt(curl_, kOptSslVerifyPeer, 1L);
    api_->easy_setopt(curl_, kOptSslVerifyHost, 2L);
    api_->easy_setopt(curl_, kOptTimeout, 300L);
    api_->easy_setopt(curl_, kOptNoSignal, 1L);
    api_->easy_setopt(curl_, kOptPost, 1L);
    api_->easy_setopt(curl_, kOptPostFields, request.c_str());
    api_->easy_setopt(curl_, kOptPostFieldSize, static_cast<long>(request.size()));
    api_->easy_setopt(curl_, kOptHttpHeader, headers);
    api_->easy_setopt(curl_, kOptWriteFunction, &callBackFunk);
    api_->easy_setopt(curl_, kOptWriteData, &g_outputXml);
    const bool sent = api_->easy_perform(curl_) == 0;
    long code = 0;
    api_->easy_getinfo(curl_, kInfoResponseCode, &code);
    http_code_ = static_cast<int>(code);
    api_->slist_free_all(headers);
    api_->easy_cleanup(curl_);
    curl_ = nullptr;
    api_->global_cleanup();
    unload_lib();
    return sent && http_code_ == 200;
}

int LocalLB::parseXmlCurrentConnection(std::string_view answer) {
    int result = -1;
    xmlTextReaderPtr reader = xmlReaderForMemory(
        answer.data(), static_cast<int>(answer.size()), nullptr, nullptr,
        XML_PARSE_RECOVER | XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (reader == nullptr) return -1;
    xmlDocPtr doc = nullptr;
    if (xmlTextReaderRead(reader) == 1 && xmlTextReaderExpand(reader) != nullptr)
        doc = xmlTextReaderCurrentDoc(reader);
    if (doc != nullptr) {
        xmlXPathContextPtr ctx = xmlXPathNewContext(doc);
        xmlXPathObjectPtr found =
            ctx ? xmlXPathEvalExpression(
                      BAD_CAST "//return/statistics/item/statistics/item/type/text()", ctx)
                : nullptr;
        if (found != nullptr && found->nodesetval != nullptr) {
            for (int i = 0; i < found->nodesetval->nodeNr; ++i) {
                xmlNodePtr n = found->nodesetval->nodeTab[i];
                if (n->content != nullptr &&
                    xmlStrcmp(n->content, BAD_CAST "STATISTIC_SERVER_SIDE_CURRENT_CONNECTIONS") ==
                        0) {
                    result = getStatisticsValueLow(n);
                    break;
                }
            }
        }
        if (found != nullptr) xmlXPathFreeObject(found);
        if (ctx != nullptr) xmlXPathFreeContext(ctx);
    }
    xmlFreeTextReader(reader);
    if (doc != nullptr) xmlFreeDoc(doc);
    return result;
}
