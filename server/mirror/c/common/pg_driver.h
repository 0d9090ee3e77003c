/* Control calls of the mirror-disk driver: numbers, result words and the records that
 * travel with them. Shared by the driver (C, kernel and user builds) and the mirror
 * function library, so it holds fixed-width fields only; every size and offset is pinned
 * below, because the records cross the user/kernel boundary byte for byte. */
#ifndef PG_DRIVER_H
#define PG_DRIVER_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
/* C++ before C++17 and C before C23 both require the message argument, so each use below passes
   one, and the same line builds in the driver and in the library. */
#define PG_STATIC_ASSERT static_assert
#else
#define PG_STATIC_ASSERT _Static_assert
#endif

/* Result words of the `error` field. */
#define PG_DRV_OK 0x800000
#define PG_DRV_FAILED 0x800001
#define PG_DRV_NOMEM 0x800002
#define PG_DRV_NO_NMP 0x800003
#define PG_DRV_BAD_INIT_VALUE 0x800004
#define PG_DRV_NET_NOT_INIT 0x800005
#define PG_DRV_INVALID 0x800007
#define PG_DRV_PORT_CLOSED 0x800008
/* The next code is 0x800010, not 0x80000A: the numbering runs on as if the digits were decimal.
   Look the values up here instead of computing them from a neighbour. */
#define PG_DRV_RECOVERY_SEND 0x800009   /* a recovery head or part could not be sent */
#define PG_DRV_RECOVERY_READ 0x800010   /* reading the DP failed */
#define PG_DRV_RECOVERY_NO_ACK 0x800011 /* no acknowledgement, cancelled, or stopping */
#define PG_DRV_RECOVERY_PEER 0x800012   /* the peer could not receive or write */
#define PG_DRV_RECOVERY_CLOSED 0x800013 /* the N/W port is closed */
#define PG_DRV_NO_BITMAP_NUM 0x800014
#define PG_DRV_NO_COLLECTOR 0x800015
#define PG_DRV_BITMAP_WAIT_TIMEOUT 0x800016
#define PG_DRV_MDC_ERROR 0x800018
#define PG_DRV_ALL_MDC_ERROR 0x800019
#define PG_DRV_MDC_IN_USE 0x80001A

/* Magic word of calls 101 and 102: "mox" and a zero byte, little-endian. */
#define PG_DRIVER_MAGIC 0x786F6D

/* Control numbers. */
#define MIRKERN_BITMAP_CLEAR 3
/* These numbers are the contract between separately built user and kernel code. A changed number
   makes an old caller reach another call or none, so give a new call an unused number and leave
   the existing ones alone. */
#define MIRKERN_OPEN_DRV_PORT 5
#define MIRKERN_CLOSE_DRV_PORT 6
#define MIRKERN_GET_DRV_PORT 7
#define MIRKERN_SET_NMP_PARAM 8
#define MIRKERN_GET_ALL_NETCARD 9
#define MIRKERN_BLOCK_TRANS 10
#define MIRKERN_READ_CP_TIME 12
#define MIRKERN_CLEAR_CP_TIME 13
#define MIRKERN_GET_BLOCK_SIZE 14
#define MIRKERN_SET_BLOCK_SIZE 15
#define MIRKERN_SET_NMP_SIZE 16
#define MIRKERN_GET_BMP_BLK_SIZE 17
#define MIRKERN_DISK_ERROR_ACTION 21
#define MIRKERN_BITMAP_READ 30
#define MIRKERN_BITMAP_WRITE 31
#define MIRKERN_BITMAP_GET_DIFF_SIZE 32
#define MIRKERN_GET_BITMAP_VALID_NUM 33
#define MIRKERN_GET_DRIVE_INFO 40
#define MIRKERN_GET_MAKE_REQUEST_COUNT 50
#define MIRKERN_SET_MAKE_REQUEST_COUNT 51
#define MIRKERN_INIT_MAKE_REQUEST_COUNT 52
#define MIRKERN_WAIT_SEND_QUEUE_EMPTY 53
#define MIRKERN_GET_SEND_QUEUE_SIZE 54
#define MIRKERN_SET_SEND_QUEUE_SIZE 55
#define MIRKERN_WAIT_BITMAP_QUEUE 60
#define MIRKERN_SET_TORATIO 61
#define MIRKERN_GET_NMP_SYNC_FLAG 66
#define MIRKERN_SET_NMP_SYNC_FLAG 67
#define MIRKERN_SET_NMP_BITMAP 68
#define MIRKERN_GET_NMP_SYNC_MODE_FLAG 70
#define MIRKERN_SET_NMP_TO_RESERVE 72
#define MIRKERN_NMP_MDC_UPDATE 73
#define MIRKERN_NMP_THREAD_INIT 74
#define MIRKERN_SET_NMP_COMPRESS_FLAG 75
#define MIRKERN_GET_NMP_COMPRESS_FLAG 76
#define MIRKERN_NMP_FS_TO_BITMAP 77
#define MIRKERN_NMP_GET_BLOCK_DATA 78
#define MIRKERN_NMP_MDC_SWITCH 79
#define MIRKERN_NMP_RECOVERY_CANCEL 80
#define MIRKERN_NMP_SET_PERF 81
#define MIRKERN_NMP_GET_PERF 82
#define MIRKERN_NMP_CHECK_HOLDERS 83
/* This call and the next take records that begin alike, with the result word at 0 and the magic
   word at 4, ahead of any field that differs. */
#define MIRKERN_NETWORK_INIT 101
#define MIRKERN_NMP_INIT 102

/* Port flags of calls 5 to 7. */
#define PG_PORT_IO 1
#define PG_PORT_COM 2
#define PG_PORT_MOUNT 4

/* Time flags of call 13. */
#define PG_IOCTL_DISCONNECT_TIME 1
#define PG_IOCTL_LASTUPDATE_TIME 2
#define PG_IOCTL_MIRRORBREAK_TIME 4
#define PG_IOCTL_DISK_ERROR 8
/* The union of the four bits above, 1 + 2 + 4 + 8. A new time flag has to be added here too, or a
   call for all times would leave it out. */
#define PG_IOCTL_ALL_TIME 15

/* Plain alternatives, not bits; they must not be combined with | as the port and time flags are. */
#define DISK_ERROR_ACTION_RESET 0
#define DISK_ERROR_ACTION_PANIC 1
#define DISK_ERROR_ACTION_NONE 2

/* As in the other call records, the result word is the first field, so it can be found at offset 0
   whichever call was made. */
typedef struct {
    int32_t error;
    int32_t init_value;
} PG_BITMAP_CLEAR;

/* One integer per port instead of the bit mask of PG_PORT_IO and its companions; code that moves
   between the two forms has to translate. */
typedef struct {
    int32_t isIOOpen;
    int32_t isCOMOpen;
    int32_t isMountOpen;
} PG_PORT_INFO;

/* The result word and the flag take 8 bytes, so the three port states stand at 8, 12 and 16. */
typedef struct {
    int32_t error;
    int32_t flag;
    PG_PORT_INFO port_info;
} PG_DRIVE_PORT_OPERATE;

typedef struct {
    /* 16 bytes is the length of an IPv6 address. The entry itself doesn't say which kind it holds;
       ip_version in the enclosing record does. */
    uint8_t own_ip[16];
    uint8_t other_ip[16];
    int32_t status;
} PG_NETCARD_DETAIL;

/* A head of variable length data: the buffer needs 12 + 36 * mdc_cnt bytes, 84 for two entries.
   sizeof covers the head alone. */
typedef struct {
    int32_t error;
    int32_t mdc_cnt;
    int32_t ip_version;
    /* mdc_cnt PG_NETCARD_DETAIL entries follow */
} PG_NMP_NETSTATUS;

/* Three unsigned 32-bit times. PG_IOCTL_DISK_ERROR has no counterpart among them, so the flag bits
   can't be used as a one-to-one map of these fields. */
typedef struct {
    uint32_t disconnectTime;
    uint32_t lastupdateTime;
    uint32_t mirrorbreakTime;
} PG_NMP_TIME_INFO;

typedef struct {
    int32_t error;
    int32_t flag;
    PG_NMP_TIME_INFO cp_time;
} PG_CP_TIME_OPERATE;

typedef struct {
    int32_t error;
    int32_t block_size;
} PG_BLOCK_SIZE_OPERATE;

/* Packed: amd64 would align the 64-bit size to offset 8; the driver reads it at 4. */
typedef struct __attribute__((packed)) {
    int32_t error;
    /* At offset 4 a pointer to this field is not 8-byte aligned. Access it through the struct,
       where the compiler knows about the packing. Without the attribute amd64 would also grow the
       record from 16 to 24 bytes. */
    uint64_t nmp_size;
    int32_t bmp_blksize;
} PG_DRIVER_NMP_SIZE;

typedef struct {
    int32_t error;
    int32_t bmp_blksize;
} PG_DRIVER_BMP_BLKSIZE;

typedef struct {
    int32_t error;
    int32_t action_flg;
    int32_t cp_action;
    int32_t dp_action;
} PG_DISK_ERROR_ACTION;

/* Moves the bitmap in pieces of 1 KB, each covering 1024 * 8 = 8192 bits. Bit 20000, for example,
   lies in piece 2 (20000 / 8192), at byte (20000 - 16384) / 8 = 452 of the buffer. */
typedef struct {
    int32_t error;
    int32_t startKB;
    int32_t KBnumber;
    /* Room for one piece whatever KBnumber holds, so a larger bitmap takes repeated calls with a
       rising startKB. */
    uint8_t buffer[1024];
} PG_BITMAP_OPERATE;

typedef struct {
    int32_t error;
    int32_t diffsize;
} PG_BITMAP_GET_DIFF_SIZE;

typedef struct {
    int32_t error;
    int32_t bitmapnum;
} PG_BITMAP_GET_VALID_NUM;

typedef struct {
    int32_t error;
    /* COM comes before I/O here, the reverse of PG_PORT_INFO. Copying one record's port words over
       the other would swap the two states without any size check noticing. */
    int32_t isComPortOpen;
    int32_t isIoPortOpen;
    int32_t isMountPortOpen;
    int32_t isDiskError;
} PG_DRIVER_INFO;

typedef struct {
    int32_t error;
    int32_t count;
} PG_REQ_COUNT_SET;

typedef struct {
    int32_t error;
    int32_t reqmin;
    int32_t reqmax;
    int32_t reqdef;
} PG_REQ_COUNT_INIT;

/* For calls that return a result word and nothing else. The names below are aliases of one type,
   so the compiler won't object if one is passed for another, and a field added here appears in all
   of them. A call that needs its own field needs its own struct. */
typedef struct {
    int32_t error;
} PG_DRIVER_ERROR_ONLY;
typedef PG_DRIVER_ERROR_ONLY PG_WAIT_SEND_QUEUE;
typedef PG_DRIVER_ERROR_ONLY PG_WAIT_BITMAP;
typedef PG_DRIVER_ERROR_ONLY PG_DRIVER_NMP_FREE;
typedef PG_DRIVER_ERROR_ONLY PG_NMP_THREAD_INIT;
typedef PG_DRIVER_ERROR_ONLY PG_NMP_RECOVERY_CANCEL;

typedef struct {
    int32_t error;
    uint32_t send_queue_size;
} PG_SEND_QUEUE_SIZE;

typedef struct {
    int32_t error;
    int32_t ratio;
} PG_DRIVER_RATIO;

typedef struct {
    int32_t error;
    int32_t flag;
} PG_DRIVER_NMP_SYNC_FLAG;
/* An alias for the layout only; the sync flag and the sync mode flag still have separate control
   numbers, 66 and 70. */
typedef PG_DRIVER_NMP_SYNC_FLAG PG_DRIVER_NMP_SYNC_MODE_FLAG;

/* Call 10: bits startbit..endbit of the bitmap, inclusive. */
typedef struct {
    int32_t error;
    /* Both ends count, so the range has endbit - startbit + 1 bits: 0 to 8191 is one full 1 KB
       piece, and equal values name a single bit. */
    int32_t startbit;
    int32_t endbit;
} PG_BLOCK_OPERATE;

/* Calls 75 and 76; -1 in a field of call 75 keeps that setting. */
typedef struct {
    int32_t error;
    /* To change the type alone, set this field to -1 and fill in compress_type. A zeroed record is
       therefore not a request to leave things as they are. */
    int32_t compress_flag; /* 1: asynchronous data, 2: recovery data */
    int32_t compress_type;
} PG_NMP_COMPRESS_FLAG;

/* Call 77: the bitmap made from an ext2/3/4 file system's own allocation bitmaps. fs_type
 * comes in as configured and goes out "EXT2" or "EXT3" as found (an ext4 keeps it);
 * block_size is the exponent of 1024 << block_size. */
typedef struct __attribute__((packed)) {
    int32_t error;
    char fs_type[16];
    /* An exponent and not a byte count: 0 stands for 1024 and 2 for 1024 << 2 = 4096 bytes. Shift
       before multiplying by a block count, and do it in 64 bits. */
    int32_t block_size;
    uint64_t block_count;
    uint64_t used_block_count;
    /* Ends the record at 44 bytes. The 64-bit counts already lie on multiples of 8, at 24 and 32,
       so what packing removes on amd64 is the 4 bytes of padding at the end. */
    int32_t set_bitmap_count;
} PG_NMP_FS_TO_BITMAP;

/* Call 78: the blocks a file system has for data (its count less the estimated metadata,
 * below 0 for a tiny one) and those in use. */
typedef struct __attribute__((packed)) {
    int32_t error;
    /* Signed because the estimate can exceed the count. Test for a negative value before comparing
       with used_block_count: in C a mixed comparison turns -1 into the largest unsigned number,
       and a tiny file system would look huge. */
    int64_t block_count;
    uint64_t used_block_count;
} PG_NMP_BLOCK_DATA;

/* Calls 81 and 82: an NMP's counters as a collector sees them. Totals are 64-bit and
 * stay below 2^50; times in ms. Packed: the totals from offset 204 sit at 4 mod 8. */
typedef struct __attribute__((packed)) {
    uint64_t nmp_writ_byte_total, nmp_read_byte_total;
    uint64_t dpa_writ_byte_total, dpa_read_byte_total;
    uint64_t dps_writ_byte_total, dps_read_byte_total;
    uint64_t dpr_writ_byte_total, dpr_read_byte_total;
    uint32_t writ_req_cnt, writ_req_cnt_peak;
    uint64_t tcp_send_byte_total, eco_send_byte_total;
    uint64_t org_sync_byte_total, cmp_sync_byte_total;
    uint64_t org_rcvr_byte_total, cmp_rcvr_byte_total;
    uint64_t send_req_byte, send_req_byte_delta_peak;
    uint32_t send_req_cnt, send_req_cnt_peak;
    /* A count next to a sum of times lets a collector take a mean between two readings: 10 more
       acknowledgements and 50 more ms give 5 ms. When the count hasn't moved there is nothing to
       divide by. */
    uint64_t ack1_cnt_total, ack1_msec_total;
    /* This single 32-bit field, followed by five pairs, makes eleven words from 160 to 204. That
       odd number is what puts the later 64-bit totals off an 8-byte boundary. */
    uint32_t ack1_msec_delta_peak;
    uint32_t ack0_msec, ack0_msec_peak;
    uint32_t ack1_msec, ack1_msec_peak;
    uint32_t ack2_msec, ack2_msec_peak;
    uint32_t dcpq_cnt, dcpq_cnt_peak;
    uint32_t icmp_reply_msec, icmp_reply_msec_peak;
    uint64_t sync_wait_rcvr_msec_total, rcvr_wait_sync_msec_total;
    uint64_t lastupdate_on_deactive_cnt, lastupdate_on_deactive_byte;
    uint64_t ack2_cnt_total, ack2_timeout_cnt_total;
} PG_PERF_INFO;

typedef struct __attribute__((packed)) {
    int32_t error;
    int32_t pid;
    /* Starts at 8, so the counters keep their offset modulo 8 inside this record and the totals
       from 212 on are unaligned here too. */
    PG_PERF_INFO perf;
} PG_NMP_GET_PERF;

typedef struct {
    int32_t error;
    int32_t enable;
    int32_t clear_all;
    uint32_t collect_flags;
    int32_t pid;
    /* The interval is in seconds while the times in PG_PERF_INFO are in ms; convert before
       relating one to the other. */
    uint32_t collect_interval; /* seconds */
} PG_NMP_SET_PERF;

typedef struct {
    int32_t error;
    /* Subtract 1 before using it as an array index, and handle 0 first, since it is a request and
       not a position. */
    int32_t mdc_priority; /* 1-based; 0 asks for the next usable one */
} PG_NMP_MDC_SWITCH;

typedef struct {
    int32_t error;
    int32_t openers;
    int32_t holders;
    int32_t log;
    /* A fixed 32-byte field at 16, so a longer text has to be cut, leaving room for the
       terminating zero if it is read as a string. */
    char timing[32];
} PG_NMP_CHECK_HOLDERS;

/* Many of these fields also occur in PG_DRIVER_NMP_INIT, but in another order: send_queue_size is
   at 48 here and comes before the heartbeat fields there. Copy between the two by name, never as a
   block. */
typedef struct {
    int32_t error;
    int32_t hb_interval;
    int32_t hb_recv_timeout;
    int32_t hb_recv_retry;
    int32_t connect_timeout;
    int32_t send_timeout;
    int32_t keepalive_time;
    int32_t keepalive_probe;
    int32_t keepalive_interval;
    int32_t lastupdate_delay;
    int32_t ack_timeout;
    int32_t receive_normal_timeout;
    uint32_t send_queue_size;
    int32_t band_limit_mode;
    int32_t band_limit;
    /* Fills the record up to 76 bytes. The size has to stay the same if some of these bytes are
       given a meaning later. */
    uint8_t reserved[16];
} PG_DRIVER_NMP_PARAM;

typedef struct {
    int32_t mirkernperf;
    int32_t printkperf;
    int32_t barrier_check_method;
    int32_t barrier_check_debug;
    int32_t queue_limits_method;
    int32_t queue_limits_debug;
} PG_DRIVER_ADJ;

typedef struct {
    int32_t error;
    int32_t magic;
    int32_t remote_bitmap_write_timeout;
    int32_t max_cachenum;
    /* Nested by value, its six integers run from 16 to 36 and end the record at 40; a field added
       to PG_DRIVER_ADJ changes this record as well. */
    PG_DRIVER_ADJ driver_adj;
} PG_DRIVER_NETWORK_INFO;

typedef struct {
    int32_t error;
    int32_t magic;
    uint16_t major;
    uint16_t minor;
    uint16_t cp_major;
    uint16_t cp_minor;
    uint16_t port;
    /* Names the two bytes a compiler would otherwise insert before the next integer. As a field it
       can be set, so no indeterminate padding goes to the kernel. */
    uint16_t pad_port;
    int32_t bmp_blksize;
    char nmp_path[1024];
    /* Descriptor numbers have meaning only in the process that holds them open, so a record filled
       in by one process can't simply be used by another. */
    int32_t cp_fd;
    int32_t dp_fd;
    int32_t sync_mode;
    uint32_t send_queue_size;
    int32_t hb_interval;
    int32_t hb_recv_timeout;
    int32_t hb_recv_retry;
    /* Two 16-bit ports share one word, which keeps connect_timeout on a 4-byte boundary at 1080.
       Adding or removing just one would create a hidden gap. */
    uint16_t hb_port;
    uint16_t ack2port;
    int32_t connect_timeout;
    int32_t send_timeout;
    int32_t keepalive_time;
    int32_t keepalive_probe;
    int32_t keepalive_interval;
    int32_t lastupdate_delay;
    int32_t ack_timeout;
    int32_t receive_normal_timeout;
    int32_t ip_version;
    /* Says how many mdc_list entries the caller's buffer really holds. The bytes needed are 1168 +
       36 * mdc_cnt: 1204 for one, which is sizeof, and 1240 for two. */
    int32_t mdc_cnt;
    int32_t isCurrent;
    int32_t compress_flag;
    int32_t compress_type;
    int32_t band_limit_mode;
    int32_t band_limit;
    uint8_t reserve[16];
    int32_t ssd_dp;
    int32_t ssd_cp;
    int32_t ssd_debug;
    /* the first of mdc_cnt entries; a caller with two MDCs provides 36 bytes more */
    PG_NETCARD_DETAIL mdc_list[1];
} PG_DRIVER_NMP_INIT;

/* Laid out like PG_NMP_NETSTATUS, a 12-byte head before the entries, but it is a distinct type
   with its own count field. */
typedef struct {
    int32_t error;
    int32_t netcardnum;
    int32_t ip_version;
    /* netcardnum PG_NETCARD_DETAIL entries follow */
} PG_NETCARD_STATUS;

/* Written out as a number so that buffer sizes can be computed from it; an assert below ties it to
   the real offset of mdc_list. */
#define PG_NMP_INIT_MDC_OFFSET 1168
/* Bounds the entries behind the offset above: 1168 + 2 * 36 = 1240 bytes is the largest
   initialisation record. */
#define PG_MDC_MAX 2

/* A failure here means the layout changed for callers already built. Restore the layout instead of
   adjusting the number, unless the driver and the library are changed together. */
PG_STATIC_ASSERT(sizeof(PG_BITMAP_CLEAR) == 8, "PG_BITMAP_CLEAR");
PG_STATIC_ASSERT(sizeof(PG_DRIVE_PORT_OPERATE) == 20, "PG_DRIVE_PORT_OPERATE");
PG_STATIC_ASSERT(offsetof(PG_DRIVE_PORT_OPERATE, port_info.isMountOpen) == 16, "isMountOpen");
PG_STATIC_ASSERT(sizeof(PG_NETCARD_DETAIL) == 36, "PG_NETCARD_DETAIL");
PG_STATIC_ASSERT(offsetof(PG_NETCARD_DETAIL, status) == 32, "status");
PG_STATIC_ASSERT(sizeof(PG_NMP_NETSTATUS) == 12, "PG_NMP_NETSTATUS");
PG_STATIC_ASSERT(sizeof(PG_CP_TIME_OPERATE) == 20, "PG_CP_TIME_OPERATE");
PG_STATIC_ASSERT(offsetof(PG_CP_TIME_OPERATE, cp_time.mirrorbreakTime) == 16, "mirrorbreakTime");
PG_STATIC_ASSERT(sizeof(PG_BLOCK_SIZE_OPERATE) == 8, "PG_BLOCK_SIZE_OPERATE");
PG_STATIC_ASSERT(sizeof(PG_DRIVER_NMP_SIZE) == 16, "PG_DRIVER_NMP_SIZE");
PG_STATIC_ASSERT(offsetof(PG_DRIVER_NMP_SIZE, nmp_size) == 4, "nmp_size");
PG_STATIC_ASSERT(offsetof(PG_DRIVER_NMP_SIZE, bmp_blksize) == 12, "bmp_blksize");
PG_STATIC_ASSERT(sizeof(PG_DRIVER_BMP_BLKSIZE) == 8, "PG_DRIVER_BMP_BLKSIZE");
PG_STATIC_ASSERT(sizeof(PG_DISK_ERROR_ACTION) == 16, "PG_DISK_ERROR_ACTION");
PG_STATIC_ASSERT(sizeof(PG_BITMAP_OPERATE) == 1036, "PG_BITMAP_OPERATE");
PG_STATIC_ASSERT(offsetof(PG_BITMAP_OPERATE, buffer) == 12, "buffer");
PG_STATIC_ASSERT(sizeof(PG_BITMAP_GET_DIFF_SIZE) == 8, "PG_BITMAP_GET_DIFF_SIZE");
PG_STATIC_ASSERT(sizeof(PG_BITMAP_GET_VALID_NUM) == 8, "PG_BITMAP_GET_VALID_NUM");
PG_STATIC_ASSERT(sizeof(PG_DRIVER_INFO) == 20, "PG_DRIVER_INFO");
PG_STATIC_ASSERT(sizeof(PG_REQ_COUNT_SET) == 8, "PG_REQ_COUNT_SET");
PG_STATIC_ASSERT(sizeof(PG_REQ_COUNT_INIT) == 16, "PG_REQ_COUNT_INIT");
PG_STATIC_ASSERT(sizeof(PG_DRIVER_ERROR_ONLY) == 4, "PG_DRIVER_ERROR_ONLY");
PG_STATIC_ASSERT(sizeof(PG_SEND_QUEUE_SIZE) == 8, "PG_SEND_QUEUE_SIZE");
PG_STATIC_ASSERT(sizeof(PG_DRIVER_RATIO) == 8, "PG_DRIVER_RATIO");
PG_STATIC_ASSERT(sizeof(PG_DRIVER_NMP_SYNC_FLAG) == 8, "PG_DRIVER_NMP_SYNC_FLAG");
PG_STATIC_ASSERT(sizeof(PG_NMP_MDC_SWITCH) == 8, "PG_NMP_MDC_SWITCH");
PG_STATIC_ASSERT(sizeof(PG_NMP_COMPRESS_FLAG) == 12, "PG_NMP_COMPRESS_FLAG");
PG_STATIC_ASSERT(sizeof(PG_NMP_FS_TO_BITMAP) == 44, "PG_NMP_FS_TO_BITMAP");
PG_STATIC_ASSERT(offsetof(PG_NMP_FS_TO_BITMAP, block_count) == 24, "block_count");
PG_STATIC_ASSERT(offsetof(PG_NMP_FS_TO_BITMAP, set_bitmap_count) == 40, "set_bitmap_count");
PG_STATIC_ASSERT(sizeof(PG_NMP_BLOCK_DATA) == 20, "PG_NMP_BLOCK_DATA");
PG_STATIC_ASSERT(sizeof(PG_BLOCK_OPERATE) == 12, "PG_BLOCK_OPERATE");
PG_STATIC_ASSERT(sizeof(PG_PERF_INFO) == 252, "PG_PERF_INFO");
/* Pins the first total behind the odd run of 32-bit fields, the place where a lost packed
   attribute would shift the data by 4 bytes. */
PG_STATIC_ASSERT(offsetof(PG_PERF_INFO, sync_wait_rcvr_msec_total) == 204, "perf totals");
PG_STATIC_ASSERT(sizeof(PG_NMP_GET_PERF) == 260, "PG_NMP_GET_PERF");
PG_STATIC_ASSERT(sizeof(PG_NMP_SET_PERF) == 24, "PG_NMP_SET_PERF");
PG_STATIC_ASSERT(sizeof(PG_NMP_CHECK_HOLDERS) == 48, "PG_NMP_CHECK_HOLDERS");
PG_STATIC_ASSERT(offsetof(PG_NMP_CHECK_HOLDERS, timing) == 16, "timing");
PG_STATIC_ASSERT(sizeof(PG_DRIVER_NMP_PARAM) == 76, "PG_DRIVER_NMP_PARAM");
PG_STATIC_ASSERT(offsetof(PG_DRIVER_NMP_PARAM, send_queue_size) == 48, "send_queue_size");
PG_STATIC_ASSERT(offsetof(PG_DRIVER_NMP_PARAM, band_limit) == 56, "band_limit");
PG_STATIC_ASSERT(sizeof(PG_DRIVER_NETWORK_INFO) == 40, "PG_DRIVER_NETWORK_INFO");
PG_STATIC_ASSERT(offsetof(PG_DRIVER_NETWORK_INFO, driver_adj.queue_limits_debug) == 36, "adj");
/* Counts the one declared mdc_list entry: 1168 + 36. A length check against this size alone
   doesn't cover a second entry. */
PG_STATIC_ASSERT(sizeof(PG_DRIVER_NMP_INIT) == 1204, "PG_DRIVER_NMP_INIT");
PG_STATIC_ASSERT(offsetof(PG_DRIVER_NMP_INIT, mdc_list) == PG_NMP_INIT_MDC_OFFSET, "mdc_list");
PG_STATIC_ASSERT(offsetof(PG_DRIVER_NMP_INIT, cp_major) == 12, "cp_major");
PG_STATIC_ASSERT(offsetof(PG_DRIVER_NMP_INIT, port) == 16, "port");
PG_STATIC_ASSERT(offsetof(PG_DRIVER_NMP_INIT, bmp_blksize) == 20, "bmp_blksize");
PG_STATIC_ASSERT(offsetof(PG_DRIVER_NMP_INIT, nmp_path) == 24, "nmp_path");
PG_STATIC_ASSERT(offsetof(PG_DRIVER_NMP_INIT, cp_fd) == 1048, "cp_fd");
PG_STATIC_ASSERT(offsetof(PG_DRIVER_NMP_INIT, sync_mode) == 1056, "sync_mode");
PG_STATIC_ASSERT(offsetof(PG_DRIVER_NMP_INIT, hb_port) == 1076, "hb_port");
PG_STATIC_ASSERT(offsetof(PG_DRIVER_NMP_INIT, connect_timeout) == 1080, "connect_timeout");
PG_STATIC_ASSERT(offsetof(PG_DRIVER_NMP_INIT, lastupdate_delay) == 1100, "lastupdate_delay");
PG_STATIC_ASSERT(offsetof(PG_DRIVER_NMP_INIT, ip_version) == 1112, "ip_version");
PG_STATIC_ASSERT(offsetof(PG_DRIVER_NMP_INIT, isCurrent) == 1120, "isCurrent");
PG_STATIC_ASSERT(offsetof(PG_DRIVER_NMP_INIT, band_limit) == 1136, "band_limit");
PG_STATIC_ASSERT(offsetof(PG_DRIVER_NMP_INIT, reserve) == 1140, "reserve");
PG_STATIC_ASSERT(offsetof(PG_DRIVER_NMP_INIT, ssd_dp) == 1156, "ssd_dp");
PG_STATIC_ASSERT(offsetof(PG_DRIVER_NMP_INIT, ssd_debug) == 1164, "ssd_debug");
PG_STATIC_ASSERT(sizeof(PG_NETCARD_STATUS) == 12, "PG_NETCARD_STATUS");

#endif
