// The load balancer's node-address interface over SOAP 1.1 and HTTPS, for one node at a
// time: libcurl is loaded for each request and closed after it.
#pragma once

#include <string>
#include <string_view>

class LocalLB {
  public:
    LocalLB();
    virtual ~LocalLB();

    bool setEndpoint(const std::string& host, const std::string& port);
    bool setAuth(const std::string& user, const std::string& password);
    bool setSessionEnabledState(const std::string& node, bool enabled);
    bool setRatio(const std::string& node, int ratio);
    // The node's current server-side connections; -1 when the request failed or the
    // answer has no count.
    int getCurrentConnection(const std::string& node);
    std::string getHttpCode() const;

    // The request bodies and the whole request, values written as XML character data.
    static std::string createRequestBody_setSessionEnabledState(const std::string& node,
                                                                bool enabled);
    static std::string createRequestBody_setRatio(const std::string& node, int ratio);
    static std::string createRequestBody_getStatistics(const std::string& node);
    static std::string createXMLRequest(const std::string& body);
    // The count of an answer to get_statistics; -1 when it is not there.
    static int parseXmlCurrentConnection(std::string_view answer);

  private:
    bool load_lib();
    void unload_lib();
    bool performSOAP(const std::string& request);

    void* curl_ = nullptr;
    void* gpcurllib_ = nullptr;
    std::string endPoint_, hostName_, port_, userName_, password_;
    int http_code_ = 0;
    struct Api;
    Api* api_;
};

// Characters that would change an XML document written as character data.
std::string xml_escape(std::string_view text);
