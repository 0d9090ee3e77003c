// The TLS library's functions, fetched by name when HTTPS is on.
#pragma once

struct ssl_ctx_st;
struct ssl_st;
struct ssl_method_st;
struct X509_VERIFY_PARAM_st;

using SSL_CTX = ssl_ctx_st;
using SSL = ssl_st;
using SSL_METHOD = ssl_method_st;
using X509_VERIFY_PARAM = X509_VERIFY_PARAM_st;

extern SSL_CTX* (*pSSL_CTX_new)(const SSL_METHOD*);
extern SSL* (*pSSL_new)(SSL_CTX*);
extern int (*pSSL_set_fd)(SSL*, int);
extern int (*pSSL_connect)(SSL*);
extern int (*pSSL_write)(SSL*, const void*, int);
extern int (*pSSL_read)(SSL*, void*, int);
extern void (*pSSL_free)(SSL*);
extern void (*pSSL_CTX_free)(SSL_CTX*);
extern const char* (*pERR_reason_error_string)(unsigned long);
extern unsigned long (*pERR_get_error)();
extern long (*pSSL_CTX_ctrl)(SSL_CTX*, int, long, void*);
extern int (*pSSL_CTX_set_default_verify_paths)(SSL_CTX*);
extern void (*pSSL_CTX_set_verify)(SSL_CTX*, int, int (*)(int, void*));
extern int (*pSSL_set1_host)(SSL*, const char*);
extern long (*pSSL_ctrl)(SSL*, int, long, void*);
extern X509_VERIFY_PARAM* (*pSSL_get0_param)(SSL*);
extern int (*pX509_VERIFY_PARAM_set1_ip_asc)(X509_VERIFY_PARAM*, const char*);
extern int (*pSSL_library_init)();
extern const SSL_METHOD* (*pSSLv23_client_method)();
extern void (*pSSL_load_error_strings)();
extern void (*pERR_free_strings)();
extern int (*pOPENSSL_init_ssl)(uint64_t, const void*);
extern const SSL_METHOD* (*pTLS_client_method)();

extern SSL_CTX* gctx;
extern SSL* gssl;
