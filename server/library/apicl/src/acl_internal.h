// Process-wide state and the internal interfaces shared by the modules of libmoxapicl.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "apicl.h"
#include "apicom.h"
#include "moxtrace.h"

#define ACL_TR(level, ...) trace4(level, __FILE__, __LINE__, __func__, __VA_ARGS__)
#define ACL_TRL(level, label, ...) trace4(level, __FILE__, __LINE__, label, __VA_ARGS__)

// Results of this library without a name of their own.
#define ACL_RC_SHMRM 0x100001f        // resource-management segment not attached
#define ACL_RC_SHMREAD 0x1000020      // a segment could not be read
#define ACL_RC_STOPTIMEOUT 0x1000021  // the stop was sent; the target did not stop in time
#define ACL_RC_SOMEFAILED 0x1000023   // the cluster command failed on some servers

#define ACL_NAME_LEN 256
#define ACL_ADDR_LEN 1024
// Bytes one connection candidate takes in the size accounting of get_coninfo.
#define ACL_CONINFO_SIZE 2056

struct MOXAC_DEV {
    char name[ACL_NAME_LEN];  // heartbeat resource name
    int priority;
    int useapi;
    int devid;
    char type[32];
    char dev[ACL_ADDR_LEN];  // the server's address text, maybe with "/prefix"
    int status;              // 1 online, 2 not read yet, 9 unreadable, else the node manager's
};

struct MOXAC_MDC {
    char dev[ACL_ADDR_LEN];
};

struct MOXAC_HOST {
    char name[ACL_NAME_LEN];
    int devnum;
    int mdcnum;
    MOXAC_DEV* pdevs;
    MOXAC_MDC* pmdcdevs;
};

struct MOXAC_INFO {
    char myname[ACL_NAME_LEN];
    char edition[16];
    char version[16];
    int loglevel;
    int logsize;
    uint16_t ndst;
    uint16_t nsrc;
    char szdst[16];
    char szsrc[16];
    int psize;
    uint32_t tout;
    int maxsv;
    int maxic;
    int svnum;
    char type[16];
    int interval;
    int errinterval;
    int stoptimeout;
    int reserve;
    MOXAC_HOST* phosts;
};

struct MOXAC_CONINFO {
    int svid;
    int devno;
    char dev[ACL_ADDR_LEN];
    char mydev[ACL_ADDR_LEN];
};
static_assert(sizeof(MOXAC_CONINFO) == ACL_CONINFO_SIZE);

struct MOXAC_SOCKETS {
    MOXAC_SOCKETS* next;
    int index;
    int sock;
    int fshutdown;
    int svid;
    int devno;
    char addr[ACL_ADDR_LEN];
};

// Settings read at the first initialisation besides MOXAC_INFO (used by the event queue and
// the time-information watch).
struct AclExtra {
    int evq_maxsize = 128;
    int evtwatch_keep = 0;
    int timeinfo = 1;
    char clpath[ACL_ADDR_LEN] = {};                       // the cluster command, absolute
    uint32_t recv_maxsize = APICOM_DEFAULT_RECV_MAXSIZE;  // the server's cap, for replies too
};

// The server table of one initialisation cycle; freed with the last settings that use it.
struct AclHostTable {
    MOXAC_INFO owner{};  // only svnum and phosts: what free_srvinfo releases
    AclHostTable() = default;
    AclHostTable(const AclHostTable&) = delete;
    AclHostTable& operator=(const AclHostTable&) = delete;
    ~AclHostTable();
};

// Settings are never changed in place: initialisation, apicl_settout and apicl_setport
// publish a new copy, and a call keeps the one it started with, so neither a new time-out
// nor the last apicl_term changes or frees what a running call reads. The interconnect
// statuses in the host table are the one part written later, under acl_info_mutex.
struct AclSettings {
    MOXAC_INFO info{};  // info.phosts points into hosts
    AclExtra extra;
    std::shared_ptr<AclHostTable> hosts;
};

// The settings a call holds; empty outside an initialisation cycle.
class AclInfo {
  public:
    AclInfo() = default;
    explicit AclInfo(std::shared_ptr<const AclSettings> s) : s_(std::move(s)) {}
    const MOXAC_INFO* operator->() const { return &s_->info; }
    const MOXAC_INFO& operator*() const { return s_->info; }
    explicit operator bool() const { return s_ != nullptr; }
    bool operator==(std::nullptr_t) const { return s_ == nullptr; }
    const AclExtra& extra() const { return s_->extra; }

  private:
    std::shared_ptr<const AclSettings> s_;
};

// ---------------------------------------------------------------- core (acl_core.cpp)
int acl_usecount();
AclInfo get_info();
// A copy: the default settings outside an initialisation cycle.
AclExtra acl_extra();
int check_param(int unum, const void* handle);
int check_hostname(const char* host, int* svid);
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
int read_srvinfo(MOXAC_INFO* info);
void free_srvinfo(MOXAC_INFO* info);

// ---------------------------------------------------------------- interconnects (acl_icstat.cpp)
int get_coninfo(const char* host, MOXAC_CONINFO* cons, int* size);
void read_icstat();
int acl_icstat_start();
int acl_icstat_stop();  // 0, or the number of failed cancel/join calls
void acl_nm_detach();
bool acl_ic_online(int svid, int devno);

// ---------------------------------------------------------------- connection list
// (acl_conlist.cpp)
void listin_sockets(const MOXAC_SOCKETS* s);
void listout_sockets(MOXAC_SOCKETS* s);
int get_sockets_fshutdown(const MOXAC_SOCKETS* s);
bool acl_list_empty();
// Shuts down the listed connections whose interconnect is not online (the status thread).
void acl_disconnect_check();
// Marks every interconnect of server svid down and shuts its listed connections.
void acl_cut_server(int svid, MOXAC_HOST* host);
bool acl_list_has_server(int svid);

// ---------------------------------------------------------------- rpc (acl_rpc.cpp)
int aclrpc_init();
int aclrpc_term();
int hdr_init(int32_t code, int size, MOXAPI_HDR* hdr);
int aclrpc_connect(const char* host, MOXAC_SOCKETS** handle);
int aclrpc_connect_sock(const MOXAC_CONINFO* con, MOXAC_SOCKETS** handle);
int aclrpc_exec(MOXAC_SOCKETS* handle, void* req, int reqsize, void** reply, int* replysize);
void aclrpc_close(MOXAC_SOCKETS* handle);
void aclrpc_shutdown_sock(int sock);
void aclrpc_close_sock(int sock);

// ---------------------------------------------------------------- transaction client
// (acl_trncl.cpp)
int init_trncl();
void term_trncl();
