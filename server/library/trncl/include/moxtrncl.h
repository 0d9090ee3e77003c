// libmoxtrncl: client of the transaction protocol (trans_protocol.h). A program talks to
// the transaction server of one server or of every server, one TCP connection each.
//
//     trncl_initialize();                                  // counted; reads the settings
//     int num = 0, size = 0;
//     trncl_getlocalnodelist(nullptr, nullptr, &num, &size);   // size of the list
//     std::vector<char> buf(size);                         // zero-filled
//     auto* nd = reinterpret_cast<PTRNCL_NODE_INFO>(buf.data());
//     trncl_getlocalnodelist(nullptr, nd, &num, &size);    // servers, addresses by priority
//     void* hdl = nullptr;
//     int rc = trncl_connect(nd, 0, &hdl);   // 0 all, 7 some: each node's nstatus tells
//     ... operations on the connection records of hdl ...
//     trncl_disconnect(hdl, nd);                           // always releases hdl
//     trncl_terminate();
//
// Results are the TRNCL_RET_ codes; per-server outcomes are transaction status codes
// (TRANS_RES_STAT_) in each node's nstatus and each connection's status.
#pragma once

#include <pthread.h>

#include "mox_export.h"
#include "trans_protocol.h"

#define TRNCL_RET_SUCCESS 0
#define TRNCL_RET_FAIL_PARAMETER 1
#define TRNCL_RET_FAIL_NOTINITIALIZED 2
#define TRNCL_RET_FAIL_INITIALIZED 3
#define TRNCL_RET_FAIL_COMUNICATION 4
#define TRNCL_RET_FAIL_INVALIDPACKET 5
#define TRNCL_RET_FAIL_NOTEXISTFILE 6
#define TRNCL_RET_FAIL_SERVER 7
#define TRNCL_RET_FAIL_MALLOC 8
#define TRNCL_RET_FAIL_TIMEOUT 9
#define TRNCL_RET_FAIL_UNKOWN 10
// trncl_getnodelist: the server sent the end of the list before any part of it.
#define TRNCL_RET_FAIL_NODATA 11

#define TRNCL_HOST_LEN 256
#define TRNCL_IP_LEN 46

// One address of a server; the smaller npriority is tried first. Padded to a multiple of
// the node record's alignment, so that the node placed after an address array in a list
// buffer is aligned (the pointers of a node record need 8 bytes here).
typedef struct TRNCL_NODE_LAN_INFO {
    int npriority;
    char szip[TRNCL_IP_LEN];
    char reserve[6];
} TRNCL_NODE_LAN_INFO, *PTRNCL_NODE_LAN_INFO;

// One server of a node list. Lists live in one caller buffer: each node record is
// followed by its address array, plan points there and next at the following node.
typedef struct TRNCL_NODE_INFO {
    char szhost[TRNCL_HOST_LEN];
    int npriority;
    int nstatus;  // outcome of the last connect or disconnect step with this server
    int ncninx;   // the caller's
    int nipnum;
    PTRNCL_NODE_LAN_INFO plan;
    struct TRNCL_NODE_INFO* next;
} TRNCL_NODE_INFO, *PTRNCL_NODE_INFO;
static_assert(sizeof(TRNCL_NODE_LAN_INFO) % alignof(TRNCL_NODE_INFO) == 0 &&
              sizeof(TRNCL_NODE_INFO) % alignof(TRNCL_NODE_INFO) == 0);

// Exchange slot of a connection: one request and its reply at a time.
typedef struct TRNCL_COMM_THREAD_INFO {
    pthread_t tid;  // communication thread; 0 when none runs
    void* preq;     // request packet (header and payload), the caller's
    int reqsize;    // bytes of preq to send
    void* pres;     // reply packet, allocated by the receiver; the caller frees it
    int done;       // set by the communication thread as its last step
} TRNCL_COMM_THREAD_INFO, *PTRNCL_COMM_THREAD_INFO;

typedef struct TRNCL_THREAD_INFO {
    pthread_t tid;  // thread of an operation running on its own
    pthread_mutex_t procctlmutex;
    double progress;
    TRNCL_COMM_THREAD_INFO comm;
} TRNCL_THREAD_INFO, *PTRNCL_THREAD_INFO;

// Per-operation request and result areas, overlaid; the operations add their members.
typedef union TRNCL_DATA_INFO {
    char reserve[1024];
} TRNCL_DATA_INFO;

// One connected server; a handle is an untyped pointer to the first record of the list.
typedef struct TRNCL_CONNECTION_INFO {
    char connstr[TRNCL_HOST_LEN];  // the address (or name) the connection was made through
    char cnhost[TRNCL_HOST_LEN];   // the server's szhost
    int sock;                      // -1 when there is none
    int port;
    int status;  // outcome of the last operation on this connection
    TRNCL_THREAD_INFO tdinfo;
    TRNCL_NODE_INFO nodeinfo;  // copy of the node; plan is this record's own copy
    TRNCL_DATA_INFO datainfo;
    struct TRNCL_CONNECTION_INFO* next;
} TRNCL_CONNECTION_INFO, *PTRNCL_CONNECTION_INFO;

MOX_API int trncl_initialize(void);
MOX_API int trncl_terminate(void);

// Node list of a configuration (path; null for the installed one), addresses ordered by
// the priority of the LAN heartbeats that run over their devices. A null pnd asks for the
// size. Needs no trncl_initialize.
MOX_API int trncl_getlocalnodelist(const char* ppath, PTRNCL_NODE_INFO pnd, int* pndnum,
                                   int* psize);
// One single-address node per element of iplist (nodenum texts of 46 bytes).
MOX_API int trncl_createnodelist(int nodenum, PTRNCL_NODE_INFO pnd, char (*iplist)[TRNCL_IP_LEN],
                                 int* psize);
// Reply wait in seconds of a configured command ("cmd") or delivery/collection script.
MOX_API int trncl_xml_get_reswait(const char* ptype, const char* pid, int* pwait);
// Archive name of delivery script pid into parname (256 bytes).
MOX_API int trncl_xml_get_rmarname(const char* pid, char* parname);

// Connects every node of pnd (nport 0: the configured port): 0 all, 7 some (each node's
// nstatus tells which), else the last failure. *phdl is null when none connected.
MOX_API int trncl_connect(PTRNCL_NODE_INFO pnd, int nport, void** phdl);
MOX_API int trncl_connect_ex(PTRNCL_NODE_INFO pnd, int nport, void** phdl);
// Ends and releases every connection of hdl, whatever happens; pnd is the list hdl was
// made from.
MOX_API int trncl_disconnect(void* hdl, PTRNCL_NODE_INFO pnd);
MOX_API int trncl_disconnect_ex(void* hdl, PTRNCL_NODE_INFO pnd);
// Node list of the configuration of server pcnnd, fetched from its transaction server.
// A null pnd asks for the count and size only.
MOX_API int trncl_getnodelist(const char* pcnnd, int port, PTRNCL_NODE_INFO pnd, int* pndnum,
                              int* psize, int* pstatus);
// Closes the connection's socket and connects its server again; 0 or 4.
MOX_API int trncl_remake_connection(PTRNCL_CONNECTION_INFO pcn);
