// Library-wide state and the internal functions shared by the library's files: settings,
// logging, configuration look-ups, packets, the exchange and the connections.
#pragma once

#include "cs_io.h"

#include <pthread.h>
#include <string.h>
#include <time.h>

#include <vector>

#include "moxlog.h"
#include "moxtrncl.h"
#include "moxxml.h"

struct TRNCL_ALLPOL_INFO {
    TRANS_CLUSTER_INFO clsinfo;
    char instpath[1024];
    int port;
};

struct TRNCL_POLICY_INFO {
    char type[32];
    char version[16];
    int loglevel;
    int logsize;
    int recv_packet_size;
    int send_packet_size;
    int max_packet_size;
    int connretry;
    int conntimeout;
    int resretry;
    int restimeout;
    int usedns;
};

struct TRNCL_CONFIG_INFO {
    int port;
};

// One connect attempt: where to, and the socket it made.
struct TRNCL_CNTD_PARAM_INFO {
    char host[256];
    char ip[256];
    int sock;
    int port;
    int ai_flags;
    struct addrinfo* paddrinfo;
};
typedef TRNCL_CNTD_PARAM_INFO* PTRNCL_CNTD_PARAM_INFO;

typedef void* (*LPTRNCL_WORKER)(void*);

extern int gtrnclinitflg;
extern int gtrnclrefcnt;
extern int gtrnclclktk;
extern pthread_attr_t gtrncltdattr_join;
extern LOGLIB_OBJ* gptrncllog;
extern TRNCL_ALLPOL_INFO gtrnclallpol;
extern TRNCL_POLICY_INFO gtrnclpol;
extern TRNCL_CONFIG_INFO gtrnclconf;

// Converts fields of the record at pdata selected by dispach (the packet's code, or the
// negative record kinds below) between host and network order.
enum {
    TRNCL_CONV_REQ_HEAD = -8,
    TRNCL_CONV_RES_HEAD = -7,
    TRNCL_CONV_LAN_NODEINFO = -5,
    TRNCL_CONV_NODEINFO = -3,
    TRNCL_CONV_INFO_NODE = -1,
};

bool trncl_initialized();

// Copies src into a field of cap bytes, cut to cap - 1 characters and terminated.
inline void trncl_copy_text(char* dst, size_t cap, const char* src) {
    size_t n = strnlen(src, cap - 1);
    memcpy(dst, src, n);
    dst[n] = '\0';
}

void trncllog(int level, const char* pname, int line, const char* pfunc, const char* fmt, ...)
    __attribute__((format(printf, 5, 6)));
#define TRNCLLOG(level, ...) trncllog((level), __FILE__, __LINE__, __func__, __VA_ARGS__)

// Configuration (trncl_xml.cpp).
int trncl_get_config();
int trncl_xml_init(const char* type);
int trncl_xml_term();
int trncl_xml_loadpolicy(const char* type);
int trncl_xml_unloadpolicy(const char* type);
int trncl_xml_loadconfig(const char* path, MOXXML_XMLDOC** phdl);
int trncl_xml_unloadconfig(MOXXML_XMLDOC* hdl);
int trncl_xml_get_allpolicy();
int trncl_xml_get_mypolicy();
int trncl_xml_enum_node(char** ppnames, int* pnum);
int trncl_xml_get_ip(PTRNCL_NODE_LAN_INFO* pplan, int* pnum, const char* pserver);
int trncl_xml_get_ipprio(int devid, int* ppriority);
int trncl_xml_sort_ip(const void* pa, const void* pb);

// Node list of the replies to the node-list requests (trncl_getnodelist.cpp): rebuilt into
// pnd (capacity bytes); the counts stay 0 on failure.
int trncl_build_list(std::vector<unsigned char>& data, PTRNCL_NODE_INFO pnd, int capacity,
                     int* pndnum, int* psize, const char* host);

// Packets (trncl_packet.cpp).
void trncl_make_packet(TRANS_PACKET_HEADER_INFO* phdinfo, int req, int seq, int status,
                       unsigned int allsize, unsigned int size);
void trncl_make_packet_ex(TRANS_PACKET_HEADER_INFO* phdinfo, int req, int seq, int status,
                          unsigned int allsize, unsigned int size);
int trncl_conv_byteorder(void* pdata, int dispach);
int trncl_chk_packet(const TRANS_PACKET_HEADER_INFO* phdinfo);

// The exchange (trncl_comm.cpp).
int trncl_create_thread(LPTRNCL_WORKER pworker, pthread_attr_t* pthattr, void* pparam,
                        pthread_t* ptid);
void* trncl_communication(void* pcn);
// Waits for the thread whose completion flag is *pdone; 0 ended, 9 after ntimeout seconds.
int trncl_wait_thread(pthread_t ntid, const int* pdone, int ntimeout);
// Sets *pdone and wakes a trncl_wait_thread on it.
void trncl_thread_done(int* pdone);
int trncl_request(int sock, void* preq, int nsize);
// The proof of root in a request whose header is in network order (trncl_proof.cpp), and
// the key it is made with, read from the loaded configuration.
void trncl_prove(int sock, void* preq, int nsize);
void trncl_read_key();
// With a key the signature is the proof: the connect takes no port below 1024.
bool trncl_keyed();
int trncl_select(int sock);
int trncl_recv(int sock, void** pres);
int trncl_response(int sock, void** pres);
void trncl_set_nodestat(PTRNCL_NODE_INFO pnd, int nstatus);

// One request on a connection whose comm.preq and comm.reqsize are set, exchanged by the
// caller or by a communication thread it waits for (trncl_comm.cpp). The reply is left in comm.pres
// on TRNCL_XCHG_OK. After a time-out or a failed transfer the connection's socket is closed (sock
// -1): a late reply must never be taken for the next request's.
enum TrnclExchange {
    TRNCL_XCHG_OK = 0,
    TRNCL_XCHG_THREAD = 1,   // thread could not be created
    TRNCL_XCHG_TIMEOUT = 2,  // stopped and joined after the time-out
    TRNCL_XCHG_JOIN = 3,     // join failed
    TRNCL_XCHG_COMM = 4,     // send or receive failed, or no socket
};
TrnclExchange trncl_exchange(PTRNCL_CONNECTION_INFO pcn, int ntimeout, int* pthret);
// The two halves of trncl_exchange, so that a request can go to every server before the
// first reply is awaited. Each half has the whole time-out, the reply from when it is
// awaited; a request too large for one send is exchanged whole by the send half.
struct TrnclPending {
    cs::IoLimits limits;
    int timeout = 0;
    bool done = false;
    TrnclExchange outcome = TRNCL_XCHG_OK;
    int thret = 0;
};
void trncl_exchange_send(PTRNCL_CONNECTION_INFO pcn, int ntimeout, TrnclPending& pending);
TrnclExchange trncl_exchange_reply(PTRNCL_CONNECTION_INFO pcn, TrnclPending& pending, int* pthret);
// Frees and clears comm.preq and comm.pres.
void trncl_exchange_free(PTRNCL_CONNECTION_INFO pcn);

// Connections (trncl_connect.cpp).
int trncl_make_connection(PTRNCL_NODE_INFO pnd, int nport, int* psock, char* pcnhost, int nlen);
// One connect attempt on p's address within ntimeout seconds (0: no limit): 0 connected
// (p->sock), 1 no address to try, TRNCL_RET_FAIL_TIMEOUT when the time ran out, another
// code on failure.
int trncl_create_socket(PTRNCL_CNTD_PARAM_INFO p, int ntimeout);
int trncl_close_socket(int nsock);

// Utilities (trncl_util.cpp).
int trncl_get_freespace(const char* ppath, unsigned int* ptotal, unsigned int* pfree);
void trncl_get_time(char* pdt, int nsize);
