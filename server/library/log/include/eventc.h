// The record every program sends to the event daemon: EVENTC_LOG_INFO, 2156 bytes, one
// datagram or queue message each, never answered. Byte order: dest, pid, tid and the
// body's logsize/loglevel/eventid travel in network order; the init body's
// startendmsgflag..nocur stay in host order (sender and daemon share one server).
#pragma once

#include <stddef.h>
#include <stdint.h>

#define EVENTC_MAGICWD_LEN 16
#define EVENTC_VERSION_LEN 16
#define EVENTC_MAGICWD "tovi00001"
#define EVENTC_VERSION "evt10"
#define EVENTC_TYPE_LEN 32
#define EVENTC_MSG_LEN 512
#define EVENTC_PATH_LEN 1024
#define EVENTC_CMDTYPE_LEN 32
#define EVENTC_SRCSV_LEN 256
#define EVENTC_DATE_LEN 24
#define EVENTC_LOG_INFO_SIZE 2156

// The socket below the install path of the default transport.
#define EVENTC_SOCKPATH "/tmp/sockevent"

// Request types (the record's dest).
typedef enum eventc_request_type {
    EVENTC_REQ_INITIALIZE = 0,
    EVENTC_REQ_REINITIALIZE = 1,
    EVENTC_REQ_TERMINATE = 2,
    EVENTC_REQ_LOCAL = 3,
    EVENTC_REQ_SYSLOG = 4,
    EVENTC_REQ_ALERT = 5,
    EVENTC_REQ_RELOGLVL = 6,
    EVENTC_REQ_RELOGSZ = 7,
} eventc_request_type;
#define EVENTC_REQ_MAX EVENTC_REQ_RELOGSZ

// Transports ("/root/cluster/event/method").
typedef enum eventc_method_val {
    EVENTC_METHOD_UNIX = 0,
    EVENTC_METHOD_UDP = 1,
    EVENTC_METHOD_MQ = 2,
} eventc_method_val;

typedef struct EVENTC_LOG_INIT {
    int32_t logsize;          // network order
    int32_t loglevel;         // network order
    int32_t startendmsgflag;  // host order from here to nocur
    int32_t logtype;
    int32_t rotate;
    int32_t noerr;
    int32_t nolog;
    int32_t nocur;
    char dirpath[EVENTC_PATH_LEN];
    char header[EVENTC_PATH_LEN];
} EVENTC_LOG_INIT;

typedef struct EVENTC_LOG_LOCAL {
    int32_t loglevel;  // network order
    char msg[EVENTC_MSG_LEN];
} EVENTC_LOG_LOCAL;

typedef struct EVENTC_LOG_ALERT {
    char cmdtype[EVENTC_CMDTYPE_LEN];
    char srcsv[EVENTC_SRCSV_LEN];
    int32_t eventid;   // network order
    int32_t loglevel;  // syslog priority 0..7, network order
    char date[EVENTC_DATE_LEN];
    char msg[EVENTC_MSG_LEN];
} EVENTC_LOG_ALERT;

typedef struct EVENTC_LOG_INFO {
    char magicno[EVENTC_MAGICWD_LEN];
    char version[EVENTC_VERSION_LEN];
    int32_t dest;  // eventc_request_type, network order
    char type[EVENTC_TYPE_LEN];
    int32_t pid;  // network order
    int32_t tid;  // network order
    union {
        EVENTC_LOG_INIT init;
        EVENTC_LOG_LOCAL local;
        EVENTC_LOG_ALERT alert;
    } destinfo;
} EVENTC_LOG_INFO;

// The message-queue form: message type 1, then the record.
typedef struct event_msg_buf {
    long mtype;
    EVENTC_LOG_INFO info;
} event_msg_buf;

#ifdef __cplusplus
static_assert(sizeof(EVENTC_LOG_INIT) == 2080);
static_assert(sizeof(EVENTC_LOG_LOCAL) == 516);
static_assert(sizeof(EVENTC_LOG_ALERT) == 832);
static_assert(sizeof(EVENTC_LOG_INFO) == EVENTC_LOG_INFO_SIZE);
static_assert(offsetof(EVENTC_LOG_INFO, dest) == 32);
static_assert(offsetof(EVENTC_LOG_INFO, type) == 36);
static_assert(offsetof(EVENTC_LOG_INFO, pid) == 68);
static_assert(offsetof(EVENTC_LOG_INFO, tid) == 72);
static_assert(offsetof(EVENTC_LOG_INFO, destinfo) == 76);
static_assert(offsetof(EVENTC_LOG_INFO, destinfo.init.dirpath) == 108);
static_assert(offsetof(EVENTC_LOG_INFO, destinfo.init.header) == 1132);
static_assert(offsetof(EVENTC_LOG_INFO, destinfo.local.msg) == 80);
static_assert(offsetof(EVENTC_LOG_INFO, destinfo.alert.srcsv) == 108);
static_assert(offsetof(EVENTC_LOG_INFO, destinfo.alert.eventid) == 364);
static_assert(offsetof(EVENTC_LOG_INFO, destinfo.alert.loglevel) == 368);
static_assert(offsetof(EVENTC_LOG_INFO, destinfo.alert.date) == 372);
static_assert(offsetof(EVENTC_LOG_INFO, destinfo.alert.msg) == 396);
#endif
