// One check: connect (TLS verified against the system's trusted certificates and the
// configured name), one HEAD request, one read of the answer's first bytes. The socket is
// blocking; a SIGTERM interrupts it (the layer's handlers do not restart calls) and
// CheckSignal ends the run.
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "httpw.h"
#include "httpw_tls.h"
#include "moxcommon.h"

int gsock = -1;

namespace {

constexpr int kSslCtrlMode = 33;
constexpr long kSslModeAutoRetry = 4;
constexpr int kSslVerifyPeer = 1;
constexpr int kSslCtrlSetTlsextHostname = 55;
constexpr long kTlsextNametypeHostName = 0;

int function_failed(const char* what, long code) {
    std::snprintf(gshmbuf, sizeof gshmbuf, MSG_FUNC, what, static_cast<int>(code));
    return API_ERR;
}

// The library's error code of the last TLS failure, traced with its reason.
unsigned long tls_error(const char* what) {
    const unsigned long e = pERR_get_error != nullptr ? pERR_get_error() : 0;
    const char* reason =
        e != 0 && pERR_reason_error_string != nullptr ? pERR_reason_error_string(e) : nullptr;
    MONTRACE(1, "%s failed. (%lu: %s)", what, e, reason != nullptr ? reason : "");
    return e;
}

bool is_address(const char* name) {
    unsigned char buf[16];
    return inet_pton(AF_INET, name, buf) == 1 || inet_pton(AF_INET6, name, buf) == 1;
}

int start_tls() {
    if (pSSL_load_error_strings != nullptr) pSSL_load_error_strings();
    if (pSSL_library_init != nullptr) {
        if (pSSL_library_init() == 0) return function_failed("pSSL_library_init", 0);
    } else if (pOPENSSL_init_ssl(0, nullptr) == 0) {
        return function_failed("pOPENSSL_init_ssl", 0);
    }
    const SSL_METHOD* method =
        pSSLv23_client_method != nullptr ? pSSLv23_client_method() : pTLS_client_method();
    gctx = pSSL_CTX_new(method);
    if (gctx == nullptr) return function_failed("SSL_CTX_new", tls_error("SSL_CTX_new"));
    pSSL_CTX_ctrl(gctx, kSslCtrlMode, kSslModeAutoRetry, nullptr);
    if (pSSL_CTX_set_default_verify_paths(gctx) != 1)
        MONTRACE(2, "no default trusted certificates (%lu)", tls_error("verify paths"));
    pSSL_CTX_set_verify(gctx, kSslVerifyPeer, nullptr);
    gssl = pSSL_new(gctx);
    if (gssl == nullptr) return function_failed("SSL_new", tls_error("SSL_new"));
    // The name the certificate must carry; a host name also goes out as the server name
    // indication, so that a server with several certificates presents the one for it.
    const char* name = gconfig.strservername;
    if (is_address(name)) {
        if (pX509_VERIFY_PARAM_set1_ip_asc(pSSL_get0_param(gssl), name) != 1)
            return function_failed("SSL_connect", tls_error("X509_VERIFY_PARAM_set1_ip_asc"));
    } else {
        if (pSSL_set1_host(gssl, name) != 1)
            return function_failed("SSL_connect", tls_error("SSL_set1_host"));
        pSSL_ctrl(gssl, kSslCtrlSetTlsextHostname, kTlsextNametypeHostName,
                  const_cast<char*>(name));
    }
    if (pSSL_set_fd(gssl, gsock) == 0)
        return function_failed("SSL_set_fd", tls_error("SSL_set_fd"));
    const int r = pSSL_connect(gssl);
    CheckSignal();
    if (r != 1) return function_failed("SSL_connect", tls_error("SSL_connect"));
    return SUCCESS;
}

}  // namespace

int JudgeAnswer(const char* answer, const char* uri) {
    if (std::strncmp(answer, "HTTP/", 5) != 0) return ACK_DATA_EXCEPTION_ERR;
    if (std::strcmp(uri, "/") == 0) return SUCCESS;
    const char cls = std::strlen(answer) >= 10 ? answer[9] : '\0';
    return cls == '1' || cls == '2' || cls == '3' ? SUCCESS : ACK_DATA_EXCEPTION_ERR;
}

int ConnectHttp() {
    char port[16];
    std::snprintf(port, sizeof port, "%d", gconfig.iport);
    struct addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* res = nullptr;
    if (int r = getaddrinfo(gconfig.strservername, port, &hints, &res); r != 0) {
        CheckSignal();
        MONTRACE(1, "getaddrinfo(%s) failed(%d)", gconfig.strservername, r);
        return function_failed("getaddrinfo", r);
    }
    int ret = SUCCESS;
    gsock = socket(res->ai_family, res->ai_socktype, res->ai_protocol);
    if (gsock < 0) {
        MONTRACE(1, "socket failed(errno=%d)", errno);
        ret = function_failed("socket", errno);
    } else if (const int err = ConnectWait(gsock, res->ai_addr, res->ai_addrlen, gconfig.iwaittime);
               err != 0) {
        MONTRACE(1, "connect(%s:%s) failed(errno=%d)", gconfig.strservername, port, err);
        std::snprintf(gshmbuf, sizeof gshmbuf, MSG_CONNECT, "HTTP", err);
        ret = CONNECT_ERR;
    }
    freeaddrinfo(res);
    if (ret == SUCCESS && gconfig.https == 1) ret = start_tls();
    return ret;
}

int DoCheck() {
    gwaittime = gconfig.iwaittime;
    char request[1024];
    if (std::strcmp(gconfig.strhttpver, "1.0") == 0)
        std::snprintf(request, sizeof request, "HEAD %s HTTP/1.0\r\n\r\n", gconfig.strhttpuri);
    else
        std::snprintf(request, sizeof request, "HEAD %s HTTP/1.1\r\nHost:%s\r\n\r\n",
                      gconfig.strhttpuri, gconfig.strservername);
    MONTRACE(8, "request: HEAD %s", gconfig.strhttpuri);
    const int len = static_cast<int>(std::strlen(request));
    const bool tls = gconfig.https == 1;
    const long sent = tls ? pSSL_write(gssl, request, len) : write(gsock, request, len);
    if (sent < 0) {
        const int err = errno;
        CheckSignal();
        return function_failed("write", tls ? static_cast<long>(tls_error("SSL_write")) : err);
    }
    if (int r = ResWait(gsock); r != 0) return r;
    char answer[1024] = {};
    const long got = tls ? pSSL_read(gssl, answer, 1023) : read(gsock, answer, 1023);
    if (got < 0) {
        const int err = errno;
        CheckSignal();
        return function_failed("read", tls ? static_cast<long>(tls_error("SSL_read")) : err);
    }
    MONTRACE(8, "answer: %.40s", answer);
    if (JudgeAnswer(answer, gconfig.strhttpuri) != SUCCESS) {
        std::snprintf(gshmbuf, sizeof gshmbuf, MSG_ACKDATA, "HTTP");
        return ACK_DATA_EXCEPTION_ERR;
    }
    return SUCCESS;
}

int EndCheck() {
    if (gsock >= 0) {
        close(gsock);
        gsock = -1;
    }
    if (gssl != nullptr) {
        pSSL_free(gssl);
        gssl = nullptr;
    }
    if (gctx != nullptr) {
        pSSL_CTX_free(gctx);
        gctx = nullptr;
    }
    if (pERR_free_strings != nullptr) pERR_free_strings();
    return 0;
}

int CheckHttp() {
    int ret = ConnectHttp();
    if (ret == SUCCESS) ret = DoCheck();
    EndCheck();
    return ret;
}
