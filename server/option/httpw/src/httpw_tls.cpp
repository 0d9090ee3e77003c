// The tables the layer's loader walks for this monitor: the library names tried when no
// path is set (Debian 12 ships only "libssl.so.3" without the development package), the
// functions every run needs, and the version groups (the 1.0 interface, then the 1.1 and
// later one, where the older names are macros).
#include <cstdint>

#include "httpw_tls.h"
#include "moxcommon.h"

SSL_CTX* (*pSSL_CTX_new)(const SSL_METHOD*);
SSL* (*pSSL_new)(SSL_CTX*);
int (*pSSL_set_fd)(SSL*, int);
int (*pSSL_connect)(SSL*);
int (*pSSL_write)(SSL*, const void*, int);
int (*pSSL_read)(SSL*, void*, int);
void (*pSSL_free)(SSL*);
void (*pSSL_CTX_free)(SSL_CTX*);
const char* (*pERR_reason_error_string)(unsigned long);
unsigned long (*pERR_get_error)();
long (*pSSL_CTX_ctrl)(SSL_CTX*, int, long, void*);
int (*pSSL_CTX_set_default_verify_paths)(SSL_CTX*);
void (*pSSL_CTX_set_verify)(SSL_CTX*, int, int (*)(int, void*));
int (*pSSL_set1_host)(SSL*, const char*);
long (*pSSL_ctrl)(SSL*, int, long, void*);
X509_VERIFY_PARAM* (*pSSL_get0_param)(SSL*);
int (*pX509_VERIFY_PARAM_set1_ip_asc)(X509_VERIFY_PARAM*, const char*);
int (*pSSL_library_init)();
const SSL_METHOD* (*pSSLv23_client_method)();
void (*pSSL_load_error_strings)();
void (*pERR_free_strings)();
int (*pOPENSSL_init_ssl)(uint64_t, const void*);
const SSL_METHOD* (*pTLS_client_method)();

SSL_CTX* gctx;
SSL* gssl;

#define ROW(fn) \
    { reinterpret_cast<void*>(&p##fn), #fn }

extern "C" {

char glibpaths[][MOXCOMMON_PATH_LEN] = {"libssl.so", "libssl.so.10", "libssl.so.6", "libssl.so.3",
                                        ""};

DLLFUNC DllFunc[] = {
    ROW(SSL_CTX_new),
    ROW(SSL_new),
    ROW(SSL_set_fd),
    ROW(SSL_connect),
    ROW(SSL_write),
    ROW(SSL_read),
    ROW(SSL_free),
    ROW(SSL_CTX_free),
    ROW(ERR_reason_error_string),
    ROW(ERR_get_error),
    ROW(SSL_CTX_ctrl),
    ROW(SSL_CTX_set_default_verify_paths),
    ROW(SSL_CTX_set_verify),
    ROW(SSL_set1_host),
    ROW(SSL_ctrl),
    ROW(SSL_get0_param),
    ROW(X509_VERIFY_PARAM_set1_ip_asc),
    {nullptr, ""},
};

DLLFUNC DllFuncVer[][DLLFUNCVER_ROWS] = {
    {ROW(SSL_library_init),
     ROW(SSLv23_client_method),
     ROW(SSL_load_error_strings),
     ROW(ERR_free_strings),
     {nullptr, ""}},
    {ROW(OPENSSL_init_ssl), ROW(TLS_client_method), {nullptr, ""}},
    {{nullptr, ""}},
};
}
