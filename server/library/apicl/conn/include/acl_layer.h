// The connection layer shared by the cluster API client and the interconnect connector: the
// server and interconnect table read from the cluster configuration, the interconnect states
// from the node manager with their watcher thread, and the list of connections being made.
// It is a static library: each shared library that links it has its own copy of its state,
// and provides the hooks declared at the end (its settings, server lookup and locks).
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "apicl.h"
#include "apicom.h"
#include "moxtrace.h"

#define ACL_TR(level, ...) trace4(level, __FILE__, __LINE__, __func__, __VA_ARGS__)
#define ACL_TRL(level, label, ...) trace4(level, __FILE__, __LINE__, label, __VA_ARGS__)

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
    // Queries sent ahead on this connection and their answers (acl_rpc.cpp); owned by the
    // handle, not by the list's copies.
    void* ahead;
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

// ---------------------------------------------------------------- hooks of the user library
AclInfo get_info();
// 0 and the table index of host ("localhost" is this server), or AC_ERROR_PARAM.
int check_hostname(const char* host, int* svid);
std::mutex& acl_list_mutex();
std::mutex& acl_info_mutex();

// ---------------------------------------------------------------- configuration
// (acl_srvinfo.cpp)
int acl_xml_int(const char* path, int* out);
int acl_xml_text(const char* path, char* out, int cap);
int acl_xml_names(const char* path, int room, std::vector<std::string>* out, bool* absent);
int read_srvinfo(MOXAC_INFO* info);
// The address text to connect to over an interconnect of `type`: the configured address
// without its "/prefix"; always terminated within ACL_ADDR_LEN.
void make_devinfo(const char* type, const char* dev, char out[ACL_ADDR_LEN]);
void free_srvinfo(MOXAC_INFO* info);

// ---------------------------------------------------------------- interconnects (acl_icstat.cpp)
int get_coninfo(const char* host, MOXAC_CONINFO* cons, int* size);
void read_icstat();
// Arms the status passes, every 5 seconds from now; the caller has just read the status
// (read_icstat), so it is not read again at once. cut_offline: each pass also shuts the
// listed connections whose interconnect is down.
int acl_icstat_start(bool cut_offline);
// Makes the pass that is due, and starts the thread that makes the later ones. Called by
// every library call and every second by the waits on listed connections; now: also when
// not yet due (a wait ahead that nothing else could cut).
void acl_icstat_due(bool now = false);
int acl_icstat_stop();  // 0, or the number of failed cancel/join calls
void acl_nm_detach();
bool acl_nm_attached();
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
void aclrpc_shutdown_sock(int sock);
void aclrpc_close_sock(int sock);
