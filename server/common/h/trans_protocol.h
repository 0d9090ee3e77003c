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
#define TRANS_MAGICWD_LEN TRANS_MAGIC_LEN
#define TRANS_CMDLINE_LEN 256
#define TRANS_FILENAME_LEN 255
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

// A request between servers proves that root sent it (cs_proof.h) in the cluster
// information block, which no server reads: the proof's head over `edition`, its tag over
// `version`.
#define TRANS_PROOF_PROTOCOL "trnsv"
#define TRANS_PROOF_HEAD_AT 24
#define TRANS_PROOF_TAG_AT 40

// The 316-byte header of the Windows peer ("w_trnsv" in, "l_trnsv" out): shorter texts,
// the peer's host, process and thread, then the same five integers in network order.
struct TRANS_CLUSTER_INFO_W {
    char edition[8];
    char version[8];
};
static_assert(sizeof(TRANS_CLUSTER_INFO_W) == 16);

struct TRANS_REMOTE_INFO {
    char host[256];
    uint32_t pid;
    uint32_t tid;
};
static_assert(sizeof(TRANS_REMOTE_INFO) == 264);

#define TRANS_HEADER_SIZE_W 316

struct TRANS_PACKET_HEADER_INFO_W {
    char magicwd[TRANS_MAGIC_LEN];
    char version[8];
    TRANS_CLUSTER_INFO_W clsinfo;
    TRANS_REMOTE_INFO remote;
    int32_t ncode;
    int32_t seq;
    int32_t status;
    uint32_t allsize;
    uint32_t size;
};
static_assert(sizeof(TRANS_PACKET_HEADER_INFO_W) == TRANS_HEADER_SIZE_W);
static_assert(offsetof(TRANS_PACKET_HEADER_INFO_W, clsinfo) == 16 &&
              offsetof(TRANS_PACKET_HEADER_INFO_W, remote) == 32 &&
              offsetof(TRANS_PACKET_HEADER_INFO_W, remote.pid) == 288 &&
              offsetof(TRANS_PACKET_HEADER_INFO_W, ncode) == 296 &&
              offsetof(TRANS_PACKET_HEADER_INFO_W, size) == 312);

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
    TRANS_REQ_CANCEL = 24,
    TRANS_RES_CANCEL = 25,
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
    TRANS_REQ_INITIALIZE_CHK = 36,
    TRANS_RES_INITIALIZE_CHK = 37,
    TRANS_REQ_RSC_START = 38,
    TRANS_RES_RSC_START = 39,
    TRANS_REQ_RSC_STOP = 40,
    TRANS_RES_RSC_STOP = 41,
    TRANS_REQ_PREPUT_ALLOW = 42,
    TRANS_RES_PREPUT_ALLOW = 43,
};

// The Windows peer's numbers for requests 34 and 36 and their replies.
enum {
    TRANS_REQ_EXEC_PARAM_W = 58,
    TRANS_RES_EXEC_PARAM_W = 59,
    TRANS_REQ_INITIALIZE_CHK_W = 60,
    TRANS_RES_INITIALIZE_CHK_W = 61,
};

// Byte-order dispatch codes of the headers and nested node-list records (the payload
// records go by their request or reply code).
enum {
    TRANS_REQ_HEAD_W = -10,
    TRANS_RES_HEAD_W = -9,
    TRANS_REQ_HEAD = -8,
    TRANS_RES_HEAD = -7,
    TRANS_RES_LAN_NODEINFO = -5,
    TRANS_RES_NODEINFO = -3,
    TRANS_RES_INFO_NODE = -1,
};

// Reply status codes; any other non-zero value is a failure passed on as the node's status.
enum {
    TRANS_RES_STAT_SUCCESS = 0,
    TRANS_RES_STAT_SUCCESS_NOTDATA = 1,
    TRANS_RES_STAT_FAIL_INSTRUCTMSG = 2,
    TRANS_RES_STAT_FAIL_UNKOWN_REQUEST = 3,
    TRANS_RES_STAT_FAIL_NOTINITIALIZED = 4,
    TRANS_RES_STAT_FAIL_INITIALIZED = 5,
    TRANS_RES_STAT_FAIL_INVALIDCONF = 6,
    TRANS_RES_STAT_FAIL_COMUNICATION = 7,
    TRANS_RES_STAT_FAIL_CMDTIMEOUT = 8,
    TRANS_RES_STAT_FAIL_BUSY = 9,
    TRANS_RES_STAT_FAIL_MEMALLOC = 10,
    TRANS_RES_STAT_FAIL_IO = 11,
    TRANS_RES_STAT_FAIL_FCTRL = 12,
    TRANS_RES_STAT_FAIL_NOEXISTCMD = 13,
    TRANS_RES_STAT_FAIL_NODATA = 14,
    TRANS_RES_STAT_FAIL_NOTEXISTFILE = 15,
    TRANS_RES_STAT_FAIL_NOFREESPACE = 16,
    TRANS_RES_STAT_FAIL_ARCHIVE = 17,
    TRANS_RES_STAT_FAIL_UNKOWN = 18,
    TRANS_RES_STAT_FAIL_SHMATTACH = 19,
    TRANS_RES_STAT_FAIL_SHMGET = 20,
    TRANS_RES_STAT_FAIL_NOACTCIALERT = 21,
    TRANS_RES_STAT_FAIL_NOACTGRP = 22,
    TRANS_RES_STAT_FAIL_NOEXISTSRV = 23,
    TRANS_RES_STAT_FAIL_NOEXISTRSC = 24,
    TRANS_RES_STAT_FAIL_NOEXISTSCRIPT = 25,
    TRANS_RES_STAT_FAIL_NOTAVAILABLE = 26,
    TRANS_RES_STAT_FAIL_PARAMTIMEOUT = 27,
    TRANS_RES_STAT_FAIL_NOTPERMIT = 28,
    TRANS_RES_STAT_FAIL_EXECUTE = 29,
    TRANS_RES_STAT_FAIL_INTERNAL = 30,
    TRANS_RES_STAT_FAIL_NOEXISTGRP = 31,
    TRANS_RES_STAT_FAIL_SOMEEXECUTE = 32,
    TRANS_RES_STAT_FAIL_LATEEXECUTE = 33,
    TRANS_RES_STAT_FAIL_SHMSET = 34,
    TRANS_RES_STAT_FAIL_NOTACTMON = 35,
    TRANS_RES_STAT_FAIL_ERRMON = 36,
    TRANS_RES_STAT_FAIL_SCRIPTTIMEOUT = 37,
    TRANS_RES_STAT_FAIL_NOSET = 38,
    TRANS_RES_STAT_FAIL_INVALIDMONSTAT = 39,
    TRANS_RES_STAT_FAIL_INVALIDPARAM = 40,
    TRANS_RES_STAT_NORECOVERY = 99,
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

// Message-receive monitor notice and clear (request 34, types "moxexecnotice" and
// "moxexecclear"): a fixed part, then monnum selected monitors; the reply lists what was
// done per monitor.
struct TRNSV_MRW_IN_INFO {
    char name[32];
    char reserve[256];
};
static_assert(sizeof(TRNSV_MRW_IN_INFO) == 288);

struct MOXEXEC_EXNOTICE_IN_PARAM {
    char monname[32];
    char target[1024];
    char type[128];
    int32_t monnum;
    int32_t reserve1;
    char reserve[256];
    TRNSV_MRW_IN_INFO mrw[];
};
static_assert(sizeof(MOXEXEC_EXNOTICE_IN_PARAM) == 1448 &&
              offsetof(MOXEXEC_EXNOTICE_IN_PARAM, type) == 1056 &&
              offsetof(MOXEXEC_EXNOTICE_IN_PARAM, monnum) == 1184 &&
              offsetof(MOXEXEC_EXNOTICE_IN_PARAM, reserve) == 1192);

struct TRNSV_MRW_OUT_INFO {
    char name[32];
    int32_t acttype;
    int32_t action;
    int32_t result;
    int32_t sresult;  // outcome of the pre-action script
    int32_t sreturn;  // its exit status
    int32_t reserve1;
    char reserve[256];
};
static_assert(sizeof(TRNSV_MRW_OUT_INFO) == 312 && offsetof(TRNSV_MRW_OUT_INFO, result) == 40 &&
              offsetof(TRNSV_MRW_OUT_INFO, sreturn) == 48);

struct MOXEXEC_EXNOTICE_OUT_PARAM {
    int32_t monnum;
    int32_t reserve1;
    char reserve[256];
    TRNSV_MRW_OUT_INFO mrw[];
};
static_assert(sizeof(MOXEXEC_EXNOTICE_OUT_PARAM) == 264);

// Remote-execution plug-ins (request 34): identify lamp, group failover, script run.
// Integers travel in network order.
struct MOXEXECLEDCTRL_IN_PARAM {
    char cmdcode[32];
    char srvname[256];
    int32_t allsrvflag;
};
static_assert(sizeof(MOXEXECLEDCTRL_IN_PARAM) == 292);

struct MOXEXECGRPFO_IN_PARAM {
    char rscname[32];
    int32_t timeout;
};
static_assert(sizeof(MOXEXECGRPFO_IN_PARAM) == 36);

struct MOXEXECGRPFO_EX_IN_PARAM {
    char rscname[32];
    char grpname[32];
    int32_t timeout;
    int32_t reserv1;
    char reserv[256];
};
static_assert(sizeof(MOXEXECGRPFO_EX_IN_PARAM) == 328 &&
              offsetof(MOXEXECGRPFO_EX_IN_PARAM, timeout) == 64);

struct MOXEXECSCRIPT_IN_PARAM {
    char script[256];
    int32_t timeout;
};
static_assert(sizeof(MOXEXECSCRIPT_IN_PARAM) == 260);

struct MOXEXECSCRIPT_EX_IN_PARAM {
    char script[256];
    int32_t timeout;
    int32_t reserve1;
    char reserve[256];
};
static_assert(sizeof(MOXEXECSCRIPT_EX_IN_PARAM) == 520);

struct MOXEXECSCRIPT_EX_OUT_PARAM {
    int32_t sreturn;
    int32_t reserv1;
    char reserv[256];
};
static_assert(sizeof(MOXEXECSCRIPT_EX_OUT_PARAM) == 264);

#define TRANS_ACTTYPE_RESTART 0
#define TRANS_ACTTYPE_FAILOVER 1
#define TRANS_ACTTYPE_OTHER 2
#define TRANS_ACTTYPE_SCRIPT 3
