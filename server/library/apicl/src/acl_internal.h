// Process-wide state and the internal interfaces shared by the modules of libmoxapicl.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "acl_layer.h"
#include "apicl.h"
#include "apicom.h"

// Results of this library without a name of their own.
#define ACL_RC_SHMRM 0x100001f        // resource-management segment not attached
#define ACL_RC_SHMREAD 0x1000020      // a segment could not be read
#define ACL_RC_STOPTIMEOUT 0x1000021  // the stop was sent; the target did not stop in time
#define ACL_RC_SOMEFAILED 0x1000023   // the cluster command failed on some servers

// ---------------------------------------------------------------- core (acl_core.cpp)
int acl_usecount();
// A copy: the default settings outside an initialisation cycle.
AclExtra acl_extra();
int check_param(int unum, const void* handle);
// The library is initialised and a host is given (the calls that run the cluster commands).
int check_lib_host(const char* host);
bool acl_port_set();
bool acl_tout_set();
// The destination port and time-out given before the first initialisation.
void acl_preset(MOXAC_INFO* info);

// ---------------------------------------------------------------- settings (acl_config.cpp)
int acl_load_config();
void acl_unload_config();
int read_info(MOXAC_INFO* info, AclExtra* extra);

// ---------------------------------------------------------------- proof (acl_proof.cpp)
// The cluster key from the loaded configuration, and a request sent with the proof of root.
void acl_read_key();
int acl_send_request(int sock, const void* req, size_t size);
// With a key the signature is the proof: the connect takes no port below 1024.
bool acl_keyed();

// ---------------------------------------------------------------- rpc (acl_rpc.cpp)
int aclrpc_init();
int aclrpc_term();
int hdr_init(int32_t code, int size, MOXAPI_HDR* hdr);
int aclrpc_connect(const char* host, MOXAC_SOCKETS** handle);
int aclrpc_connect_sock(const MOXAC_CONINFO* con, MOXAC_SOCKETS** handle);
int aclrpc_exec(MOXAC_SOCKETS* handle, void* req, int reqsize, void** reply, int* replysize);
// Read-only queries for the calls about to be made: queued with their built headers, then
// sent together, each later exchange of the same bytes taking the answer kept for it.
int aclrpc_ahead_queue(MOXAC_SOCKETS* handle, const void* req, int reqsize);
int aclrpc_ahead_send(MOXAC_SOCKETS* handle, void (*meanwhile)(void*), void* arg);
void aclrpc_close(MOXAC_SOCKETS* handle);

// ---------------------------------------------------------------- transaction client
// (acl_trncl.cpp)
int init_trncl();
void term_trncl();
