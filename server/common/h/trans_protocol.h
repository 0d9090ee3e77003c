// Transaction protocol between the transaction client library and the transaction server
// of every server: a 76-byte header, then at most 500000 payload bytes. Every integer of
// the header and of the payload records travels in network byte order; texts are
// NUL-padded fields. A reply's code is the request's code plus one.
#pragma once

#include <cstddef>
#include <cstdint>

// Magic words: requests carry "trnsv" ("l_trnsv" for the _ex connections and request 34);
// replies may also carry "w_trnsv", whose version is not compared.
#define TRANS_MAGIC "trnsv"
#define TRANS_MAGIC_EX "l_trnsv"
#define TRANS_MAGIC_W "w_trnsv"

#define TRANS_MAGIC_LEN 8
#define TRANS_VERSION_LEN 16
#define TRANS_EDITION_LEN 16
#define TRANS_HEADER_SIZE 76
#define TRANS_MAX_PAYLOAD 500000

struct TRANS_CLUSTER_INFO {
    char edition[TRANS_EDITION_LEN];
    char version[TRANS_VERSION_LEN];
};
static_assert(sizeof(TRANS_CLUSTER_INFO) == 32);

struct TRANS_PACKET_HEADER_INFO {
    char magicwd[TRANS_MAGIC_LEN];
    char version[TRANS_VERSION_LEN];
    TRANS_CLUSTER_INFO clsinfo;
    int32_t ncode;
    int32_t seq;
    int32_t status;
    uint32_t allsize;
    uint32_t size;
};
static_assert(sizeof(TRANS_PACKET_HEADER_INFO) == TRANS_HEADER_SIZE);
static_assert(offsetof(TRANS_PACKET_HEADER_INFO, version) == 8 &&
              offsetof(TRANS_PACKET_HEADER_INFO, clsinfo) == 24 &&
              offsetof(TRANS_PACKET_HEADER_INFO, clsinfo.version) == 40 &&
              offsetof(TRANS_PACKET_HEADER_INFO, ncode) == 56 &&
              offsetof(TRANS_PACKET_HEADER_INFO, seq) == 60 &&
              offsetof(TRANS_PACKET_HEADER_INFO, status) == 64 &&
              offsetof(TRANS_PACKET_HEADER_INFO, allsize) == 68 &&
              offsetof(TRANS_PACKET_HEADER_INFO, size) == 72);

// Header followed directly by its payload in one block.
struct TRANS_PACKET_INFO {
    TRANS_PACKET_HEADER_INFO hdinfo;
    unsigned char data[];
};
static_assert(sizeof(TRANS_PACKET_INFO) == TRANS_HEADER_SIZE);

// Request codes; each reply is the code plus one.
enum {
    TRANS_REQ_INITIALIZE = 0,
    TRANS_RES_INITIALIZE = 1,
    TRANS_REQ_GET_NODENUM = 2,
    TRANS_RES_GET_NODENUM = 3,
    TRANS_REQ_GET_NODELIST = 4,
    TRANS_RES_GET_NODELIST = 5,
    TRANS_REQ_GET_NODELIST_NEXT = 6,
    TRANS_RES_GET_NODELIST_NEXT = 7,
    TRANS_REQ_GET_LOG_ARSIZE = 8,
    TRANS_RES_GET_LOG_ARSIZE = 9,
    TRANS_REQ_GET_ARSIZE = 10,
    TRANS_RES_GET_ARSIZE = 11,
    TRANS_REQ_COLLECT = 12,
    TRANS_RES_COLLECT = 13,
    TRANS_REQ_COLLECT_NEXT = 14,
    TRANS_RES_COLLECT_NEXT = 15,
    TRANS_REQ_DELIVERY = 16,
    TRANS_RES_DELIVERY = 17,
    TRANS_REQ_DELIVERY_NEXT = 18,
    TRANS_RES_DELIVERY_NEXT = 19,
    TRANS_REQ_PUT_ALLOW = 20,
    TRANS_RES_PUT_ALLOW = 21,
    TRANS_REQ_PUT_DENY = 22,
    TRANS_RES_PUT_DENY = 23,
    TRANS_REQ_EXEC_COMMAND = 26,
    TRANS_RES_EXEC_COMMAND = 27,
    TRANS_REQ_TERMINATE = 28,
    TRANS_RES_TERMINATE = 29,
    TRANS_REQ_GET_SVRACTION = 30,
    TRANS_RES_GET_SVRACTION = 31,
    TRANS_REQ_GET_PARAM = 32,
    TRANS_RES_GET_PARAM = 33,
    TRANS_REQ_EXEC_PARAM = 34,
    TRANS_RES_EXEC_PARAM = 35,
    TRANS_REQ_RSC_START = 38,
    TRANS_RES_RSC_START = 39,
    TRANS_REQ_RSC_STOP = 40,
    TRANS_RES_RSC_STOP = 41,
    TRANS_REQ_PREPUT_ALLOW = 42,
    TRANS_RES_PREPUT_ALLOW = 43,
};

// Reply status codes; any other non-zero value is a failure passed on as the node's status.
enum {
    TRANS_RES_STAT_SUCCESS = 0,
    TRANS_RES_STAT_SUCCESS_NOTDATA = 1,
    TRANS_RES_STAT_FAIL_INSTRUCTMSG = 2,
    TRANS_RES_STAT_FAIL_COMUNICATION = 7,
    TRANS_RES_STAT_FAIL_CMDTIMEOUT = 8,
    TRANS_RES_STAT_FAIL_MEMALLOC = 10,
    TRANS_RES_STAT_FAIL_IO = 11,
    TRANS_RES_STAT_FAIL_FCTRL = 12,
    TRANS_RES_STAT_FAIL_NOFREESPACE = 16,
    TRANS_RES_STAT_FAIL_ARCHIVE = 17,
    TRANS_RES_STAT_FAIL_UNKOWN = 18,
    TRANS_RES_STAT_FAIL_NOTPERMIT = 28,
};

// Node count (reply 3).
struct TRANS_RES_NODENUM_INFO {
    int32_t nnodenum;
    int32_t nipnum;
};
static_assert(sizeof(TRANS_RES_NODENUM_INFO) == 8);

// Node list (replies 5 and 7, joined end to end): this head, then nnodenum node entries,
// each followed by its nsize bytes of address entries.
struct TRANS_RES_NODE_INFO {
    int32_t nnodenum;
    int32_t nsize;
};
static_assert(sizeof(TRANS_RES_NODE_INFO) == 8);

struct TRANS_NODE_INFO {
    char szhost[256];
    int32_t npriority;
    int32_t nsize;
};
static_assert(sizeof(TRANS_NODE_INFO) == 264 && offsetof(TRANS_NODE_INFO, nsize) == 260);

struct TRANS_NODE_LAN_INFO {
    int32_t npriority;
    char szip[46];
    char pad[2];
};
static_assert(sizeof(TRANS_NODE_LAN_INFO) == 52 && offsetof(TRANS_NODE_LAN_INFO, szip) == 4);

// Archive size (requests 8 and 10, replies 9 and 11).
struct TRANS_REQ_ARSIZE_INFO {
    char scrid[32];
    char coltype[8];
    int32_t syslogrotatenum;
    char vardir[256];
};
static_assert(sizeof(TRANS_REQ_ARSIZE_INFO) == 300 &&
              offsetof(TRANS_REQ_ARSIZE_INFO, syslogrotatenum) == 40 &&
              offsetof(TRANS_REQ_ARSIZE_INFO, vardir) == 44);

struct TRANS_RES_ARSIZE_INFO {
    int32_t arsize;
    char arname[255];
};
static_assert(sizeof(TRANS_RES_ARSIZE_INFO) == 260);

// Collection (requests 12 and 14).
struct TRANS_REQ_COLLECT_INFO {
    char id[32];
};
static_assert(sizeof(TRANS_REQ_COLLECT_INFO) == 32);

// Delivery (requests 16 and 18): this head, then size bytes of archive data.
struct TRANS_REQ_DELIVERY_INFO {
    char id[32];
    uint32_t arsize;
    uint32_t size;
    unsigned char data[];
};
static_assert(sizeof(TRANS_REQ_DELIVERY_INFO) == 40 &&
              offsetof(TRANS_REQ_DELIVERY_INFO, data) == 40);

struct TRANS_REQ_PUTALLOW_INFO {
    char id[32];
    char vardir[256];
};
static_assert(sizeof(TRANS_REQ_PUTALLOW_INFO) == 288);

struct TRANS_REQ_PUTDENY_INFO {
    char id[32];
};
static_assert(sizeof(TRANS_REQ_PUTDENY_INFO) == 32);

struct TRANS_REQ_PREPUTALLOW_INFO {
    char id[32];
    char vardir[256];
    char mode[8];
};
static_assert(sizeof(TRANS_REQ_PREPUTALLOW_INFO) == 296);

// Configured command (request 26, reply 27).
struct TRANS_REQ_EXECCMD_INFO {
    char id[32];
};
static_assert(sizeof(TRANS_REQ_EXECCMD_INFO) == 32);

struct TRANS_RES_EXECCMD_INFO {
    int32_t stat;
};
static_assert(sizeof(TRANS_RES_EXECCMD_INFO) == 4);

// Server action (reply 31).
struct TRANS_RES_SVRACTION_INFO {
    int32_t action;
};
static_assert(sizeof(TRANS_RES_SVRACTION_INFO) == 4);

// Plug-in parameter (request 32, reply 33) and plug-in execution (request 34, reply 35):
// heads followed by size bytes of plug-in input or output.
struct TRANS_REQ_GET_PARAM_INFO {
    char type[32];
    uint32_t size;
    unsigned char data[];
};
static_assert(sizeof(TRANS_REQ_GET_PARAM_INFO) == 36);

struct TRANS_RES_GET_PARAM_INFO {
    uint32_t rts;
    uint32_t size;
    unsigned char data[];
};
static_assert(sizeof(TRANS_RES_GET_PARAM_INFO) == 8);

struct TRANS_REQ_EXEC_PARAM_INFO {
    char type[32];
    int32_t limiter;
    uint32_t size;
    unsigned char data[];
};
static_assert(sizeof(TRANS_REQ_EXEC_PARAM_INFO) == 40 &&
              offsetof(TRANS_REQ_EXEC_PARAM_INFO, limiter) == 32);

typedef TRANS_RES_GET_PARAM_INFO TRANS_RES_EXEC_PARAM_INFO;

// Resource control (requests 38 and 40, replies 39 and 41).
struct TRANS_REQ_RSCCTRL_INFO {
    char rsctype[32];
    char rscname[32];
    char grpname[32];
};
static_assert(sizeof(TRANS_REQ_RSCCTRL_INFO) == 96);

struct TRANS_RES_RSCCTRL_INFO {
    int32_t stat;
};
static_assert(sizeof(TRANS_RES_RSCCTRL_INFO) == 4);
