// The layer over the transaction client: node lists, connecting, and the status and
// parameter reads that must work even when a server's control daemon does not answer.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "acl_internal.h"
#include "moxtrncl.h"

// Service ids of the service-status plug-in.
#define ACL_SVC_PM 1
#define ACL_SVC_MD 2

// Status values read through the transaction servers.
#define ACL_STAT_RUNNING 1
#define ACL_STAT_STOPPED 2
#define ACL_STAT_UNKNOWN 9
#define ACL_STAT_SUSPENDED 10

// A node list in one zero-filled buffer, and the connections made from it; the connections
// are released first, then the list.
class AclTrn {
  public:
    AclTrn() = default;
    ~AclTrn();
    AclTrn(const AclTrn&) = delete;
    AclTrn& operator=(const AclTrn&) = delete;

    PTRNCL_NODE_INFO nodes() const { return reinterpret_cast<PTRNCL_NODE_INFO>(buf_.get()); }
    int count() const { return count_; }
    void* conn() const { return conn_; }
    PTRNCL_CONNECTION_INFO first() const { return static_cast<PTRNCL_CONNECTION_INFO>(conn_); }

    // The servers of the local configuration (connhost null) or of connhost's.
    int get_nodelist(const char* connhost);
    // One node of one address text.
    int make_node(const char* addr);
    // force: keep the servers that connected when some did not.
    int connect(bool force);
    int disconnect();

  private:
    struct Free {
        void operator()(void* p) const { std::free(p); }
    };
    std::unique_ptr<unsigned char, Free> buf_;
    int count_ = 0;
    void* conn_ = nullptr;
};

// Status of service svcid on every connection, one word per connection in list order.
int get_service_status(void* hconn, uint32_t svcid, int* srvstat);
// Status of one monitor on the first connection.
int get_monitor_status(void* hconn, const char* type, const char* name, int* monstat);
// Runs plug-in id on one connection; *outsize: capacity in, output size out.
int getparam(const char* id, int insize, const void* indata, int* outsize, void* outdata,
             PTRNCL_CONNECTION_INFO ptrncon);
// Connects to server svid's transaction server over the first of its interconnects that
// answers.
int acl_trn_connect_server(int svid, AclTrn* trn);
