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
    int stop;       // set by a waiter that gave up: the thread ends quietly (library's own)
} TRNCL_COMM_THREAD_INFO, *PTRNCL_COMM_THREAD_INFO;
// stop sits in what was padding: the record keeps its size and offsets.
static_assert(sizeof(TRNCL_COMM_THREAD_INFO) == 5 * sizeof(void*));

typedef struct TRNCL_THREAD_INFO {
    pthread_t tid;  // thread of an operation running on its own
    pthread_mutex_t procctlmutex;
    double progress;
    TRNCL_COMM_THREAD_INFO comm;
} TRNCL_THREAD_INFO, *PTRNCL_THREAD_INFO;

// Flag values of the operation areas.
#define TRANS_FLAG_ON (-1)
#define TRANS_FLAG_OFF 0

// trncl_rsc_start: the node answered, but the resource did not start (res.stat != 0).
#define TRNCL_RET_FAIL_RSCSTART 12

// Archive size of a collection (trncl_getcollectsize*).
typedef struct TRNCL_ARSIZE_INFO {
    int logcflg;       // TRANS_FLAG_ON: log collection (request 8); TRANS_FLAG_OFF: plain (10)
    char dpath[1024];  // local path that will receive the archive (free-space test)
    TRANS_REQ_ARSIZE_INFO req;
    TRANS_RES_ARSIZE_INFO res;  // filled on success
} TRNCL_ARSIZE_INFO;

// Collection of the archive built by the archive-size request (trncl_collectfile*).
typedef struct TRNCL_COLLECT_INFO {
    TRANS_REQ_COLLECT_INFO req;  // id: the script id of the archive-size request
    char fpath[1024];            // local archive file; created or truncated
    int unzipflg;                // TRANS_FLAG_ON: unpack beside fpath, then remove it
} TRNCL_COLLECT_INFO;

// Delivery of local files and directories as one compressed archive (trncl_deliveryfile*).
typedef struct TRNCL_DELIVERY_INFO {
    char id[32];   // delivery script id: archive name and reply wait
    char** fpath;  // pathnum paths; a last component "*" delivers a directory's contents
    int pathnum;
} TRNCL_DELIVERY_INFO;

typedef struct TRNCL_PUTALLOW_INFO {
    TRANS_REQ_PUTALLOW_INFO req;
} TRNCL_PUTALLOW_INFO;

typedef struct TRNCL_PUTDENY_INFO {
    TRANS_REQ_PUTDENY_INFO req;
} TRNCL_PUTDENY_INFO;

typedef struct TRNCL_PREPUTALLOW_INFO {
    TRANS_REQ_PREPUTALLOW_INFO req;
} TRNCL_PREPUTALLOW_INFO;

// Command configured on the server under req.id (trncl_execcmd*).
typedef struct TRNCL_EXECCMD_INFO {
    TRANS_REQ_EXECCMD_INFO req;
    TRANS_RES_EXECCMD_INFO res;  // set only on success
} TRNCL_EXECCMD_INFO;

// Cluster action requested on the node (trncl_getsvraction*); -1 until a reply fills it.
typedef struct TRNCL_SVRACTION_INFO {
    TRANS_RES_SVRACTION_INFO res;
} TRNCL_SVRACTION_INFO;

// Server plug-in run with input (trncl_getparam*). out_data is allocated by the operation
// (null when there is no output) and freed by the caller.
typedef struct TRNCL_GET_PARAM_INFO {
    char id[32];  // plug-in name
    int ret;      // the plug-in's return value
    unsigned int in_size;
    void* in_data;
    unsigned int out_size;
    void* out_data;
} TRNCL_GET_PARAM_INFO;

// As TRNCL_GET_PARAM_INFO, sent with the "l_trnsv" magic (trncl_execparam*).
typedef struct TRNCL_EXEC_PARAM_INFO {
    char id[32];
    int ret;
    unsigned int in_size;
    void* in_data;
    unsigned int out_size;
    void* out_data;
    int limiter;     // passed to the server unchanged
    int restimeout;  // reply wait in seconds; 0 waits without limit
} TRNCL_EXEC_PARAM_INFO;

// Start or stop of one resource (trncl_rsc_start*, trncl_rsc_stop*).
typedef struct TRNCL_RSCCTRL_INFO {
    TRANS_REQ_RSCCTRL_INFO req;
    TRANS_RES_RSCCTRL_INFO res;  // set only on success
} TRNCL_RSCCTRL_INFO;

// Per-operation request and result areas, overlaid: take the results of one operation
// before filling the area for the next.
typedef union TRNCL_DATA_INFO {
    char reserve[1024];
    TRNCL_ARSIZE_INFO arsize;
    TRNCL_COLLECT_INFO collect;
    TRNCL_DELIVERY_INFO delivery;
    TRNCL_PUTALLOW_INFO putallow;
    TRNCL_PUTDENY_INFO putdeny;
    TRNCL_EXECCMD_INFO execcmd;
    TRNCL_SVRACTION_INFO svract;
    TRNCL_GET_PARAM_INFO getparam;
    TRNCL_EXEC_PARAM_INFO execparam;
    TRNCL_RSCCTRL_INFO rscctrl;
    TRNCL_PREPUTALLOW_INFO preputallow;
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
// trncl_connect for a caller that asks the servers' actions and then disconnects: each
// server is also sent the action request and the terminate request right behind its
// hello, so that one round trip answers all three. The next trncl_multi_getsvraction on
// the handle returns those answers (the connections' actions and statuses are set by then)
// and the disconnect takes the terminate answers, neither asking again; any other request
// on the handle finds the connections ended.
MOX_API int trncl_connect_getsvraction(PTRNCL_NODE_INFO pnd, int nport, void** phdl);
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

// Operations on an open handle. The one-node forms act on the connection they are given;
// the _multi_ forms on it and every connection after it, all at once, and return 0 only
// when every node completed (each connection's status tells). The forms without _sync
// and without _multi_ of the three transfers run in the background: follow them with
// trncl_getprogress until 100.0 (done) or -1.0 (failed, see status), stop them with
// trncl_cancel.

// Log collection: archive size (fill datainfo.arsize), then the archive (datainfo.collect).
MOX_API int trncl_getcollectsize_sync(void* phdl);
MOX_API int trncl_getcollectsize(void* phdl);
MOX_API int trncl_multi_getcollectsize_sync(void* phdl);
MOX_API int trncl_multi_getcollectsize(void* phdl);
MOX_API int trncl_collectfile_sync(void* phdl);
MOX_API int trncl_collectfile(void* phdl);
MOX_API int trncl_multi_collectfile_sync(void* phdl);
MOX_API int trncl_multi_collectfile(void* phdl);

// Progress in percent of the running transfer: one connection, or one double per
// connection of the handle in list order.
MOX_API int trncl_getprogress(void* phdl, double* pprogress);
MOX_API int trncl_multi_getprogress(void* phdl, double* pprogress);
MOX_API int trncl_resetprogress(void* phdl);
MOX_API int trncl_multi_resetprogress(void* phdl);

// Stops what runs on the connection (it shuts the socket down, waits for the operation's
// thread to end) and connects the server again. Nothing is sent to the server.
MOX_API int trncl_cancel(void* phdl);
MOX_API int trncl_multi_cancel(void* phdl);

// File delivery (datainfo.delivery), then permit (putallow, preputallow) or refuse
// (putdeny) with the same script id.
MOX_API int trncl_deliveryfile_sync(void* phdl);
MOX_API int trncl_deliveryfile(void* phdl);
MOX_API int trncl_multi_deliveryfile_sync(void* phdl);
MOX_API int trncl_multi_deliveryfile(void* phdl);
MOX_API int trncl_putallow(void* phdl);
MOX_API int trncl_multi_putallow(void* phdl);
MOX_API int trncl_putdeny(void* phdl);
MOX_API int trncl_multi_putdeny(void* phdl);
MOX_API int trncl_preputallow(void* phdl);
MOX_API int trncl_multi_preputallow(void* phdl);

// Remote commands, server action, plug-ins and resource control.
MOX_API int trncl_execcmd(void* phdl);
MOX_API int trncl_multi_execcmd(void* phdl);
MOX_API int trncl_execparam(void* phdl);
MOX_API int trncl_multi_execparam(void* phdl);
MOX_API int trncl_getsvraction(void* phdl);
MOX_API int trncl_multi_getsvraction(void* phdl);
MOX_API int trncl_getparam(void* phdl);
MOX_API int trncl_multi_getparam(void* phdl);
// 12 (TRNCL_RET_FAIL_RSCSTART) when the node reports a non-zero res.stat.
MOX_API int trncl_rsc_start(void* phdl);
MOX_API int trncl_multi_rsc_start(void* phdl);
// 0 whatever res.stat holds: the caller judges it.
MOX_API int trncl_rsc_stop(void* phdl);
MOX_API int trncl_multi_rsc_stop(void* phdl);
