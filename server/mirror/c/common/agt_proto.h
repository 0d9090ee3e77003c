// The mirror agent's wire records: the request and result headers, the request names, and
// the request and result records of the status handlers.
//
// The peers were built for 32-bit x86, so every record keeps that layout byte for byte:
// 4-byte alignment at most (64-bit sizes at 4-byte offsets), 32-bit times and pids. Each
// record is described once by a field table (agt_tables.cpp); the byte-order converter,
// the result reader of the client and the tests walk the same tables.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "mdfunc.h"
#include "mdfunc_shm.h"

#pragma pack(push, 4)

// ---- framing
constexpr int AGT_MAX_DATA = 10240;    // request (header + body) and result buffer
constexpr int AGT_REQUEST_COUNT = 74;  // ids 0..73
constexpr int AGT_NAME_SIZE = 64;
constexpr int AGT_ALIAS_SIZE = 1024;
constexpr char AGT_MARK[] = "Agt1.02";
constexpr char AGT_MARK_OLD[] = "Agt1.0";

constexpr int32_t AGT_OK = 0x200000;
constexpr int32_t AGT_ERR_NMP_UNRESOLVED = 0x27000D;
constexpr int32_t AGT_ERR_PARTITION = 0x280015;
constexpr int32_t AGT_ERR_NOT_CUR_SRV = 0x400000;
constexpr int32_t AGT_ERR_CUR_SRV_CHANGING = 0x400005;
constexpr int32_t AGT_STOP_OK = 0x100000;
constexpr int32_t AGT_STOP_BAD_PARAM = 0x100001;
// The answer of a refused partition check carries the status word and one int more.
constexpr int32_t AGT_PARTITION_RESULT_SIZE = 12;

// The request ids, named after their handlers.
enum AGT_REQUEST_ID : int32_t {
    AGT_REQ_AGENT_STOP = 0,
    AGT_REQ_GET_MIRROR_STATUS_INFO = 1,
    AGT_REQ_SET_PID = 2,
    AGT_REQ_SET_MIRROR_CP_INFO = 3,
    AGT_REQ_CHECK_ACTIVE = 4,
    AGT_REQ_ACTIVE_MIRROR = 5,
    AGT_REQ_RECOVERY_INFO = 6,
    AGT_REQ_RECOVERY_MIRROR = 7,
    AGT_REQ_RECOVERY_CANCEL = 8,
    AGT_REQ_RECOVERY_SHM = 9,
    AGT_REQ_PORT_ACTION = 10,
    AGT_REQ_GET_DIFF_NUM = 11,
    AGT_REQ_READ_BITMAP_DATA = 12,
    AGT_REQ_GET_BLK_SIZE = 13,
    AGT_REQ_SET_BLK_SIZE = 14,
    AGT_REQ_GET_NMP_CNT = 15,
    AGT_REQ_RECOVERY = 16,
    AGT_REQ_SENSE_MIRROR = 17,
    AGT_REQ_CLEAR_BITMAP = 18,
    AGT_REQ_SET_NMP_TIME = 19,
    AGT_REQ_GET_MIRROR_ACTIVE_STATUS = 20,
    AGT_REQ_SET_AGENT_STATUS = 21,
    AGT_REQ_GET_DRIVER_STATUS = 22,
    AGT_REQ_GET_DEVICE_SIZE = 23,
    AGT_REQ_RECOVERY_WEB = 24,
    AGT_REQ_MD_INFO_WEB = 25,
    AGT_REQ_GET_INIT_FLAG = 26,
    AGT_REQ_DIRCTORY_WEB = 27,
    AGT_REQ_GET_SERVER_NAME_WEB = 28,
    AGT_REQ_GET_NMP_LIST_WEB = 29,
    AGT_REQ_GET_NMP_DETAIL_WEB = 30,
    AGT_REQ_GET_NET_INFO_WEB = 31,
    AGT_REQ_GET_DIFF_PERCNET_WEB = 32,
    AGT_REQ_GET_MIRROR_ACTIVE_STATUS_WEB = 33,
    AGT_REQ_GET_AGENT_STATUS_WEB = 34,
    AGT_REQ_GET_DRIVER_STATUS_WEB = 35,
    AGT_REQ_GET_MIRROR_STATUS_WEB = 36,
    AGT_REQ_GET_NMP_SIZE = 37,
    AGT_REQ_SET_NMP_SIZE = 38,
    AGT_REQ_GET_NMP_SIZE_WEB = 39,
    AGT_REQ_GET_SYNC_FLAG = 40,
    AGT_REQ_SET_SYNC_FLAG = 41,
    AGT_REQ_GET_SCHEDULE_FLAG = 42,
    AGT_REQ_SET_SCHEDULE_FLAG = 43,
    AGT_REQ_GET_MODE_FLAG = 44,
    AGT_REQ_GET_ITERATION_INFO = 45,
    AGT_REQ_GET_NMP_SYNC_FLAG = 46,
    AGT_REQ_SET_NMP_SYNC_FLAG = 47,
    AGT_REQ_GET_SYNCMODE_DIFFCOPY_WEB = 48,
    AGT_REQ_SINGLE_FORCE_RECOVERY = 49,
    AGT_REQ_GET_NMP_DETAIL = 50,
    AGT_REQ_GET_NMP_NETINFO = 51,
    AGT_REQ_GET_BMP_MAX_NUM = 53,
    AGT_REQ_ISOLATE_MIRROR_WEB = 54,
    AGT_REQ_ISOLATE_MIRROR = 55,
    AGT_REQ_ACTIVE_WEB = 56,
    AGT_REQ_GET_HD_DETAIL_INFO = 57,
    AGT_REQ_GET_HD_NMP_LIST_WEB = 58,
    AGT_REQ_GET_HD_GRP_INFO_WEB = 59,
    AGT_REQ_GET_HD_CURRENT_INFO_WEB = 60,
    AGT_REQ_RECOVERY_HD_WEB = 61,
    AGT_REQ_HD_GET_CUR_SRV = 62,
    AGT_REQ_HD_OTHER_CHANGE_CUR_SRV = 63,
    AGT_REQ_HD_OTHER_RELEASE_CUR_SRV = 64,
    AGT_REQ_HD_MAKE_CUR_SRV = 65,
    AGT_REQ_HD_RELEASE_CUR_SRV = 66,
    AGT_REQ_HD_SET_CUR_SRV = 67,
    AGT_REQ_GET_NMP_OK_STATUS = 69,
    AGT_REQ_MDC_SWITCH = 70,
    AGT_REQ_SET_COMPRESS_FLAG = 71,
    AGT_REQ_GET_COMPRESS_FLAG = 72,
    AGT_REQ_GET_BLK_COUNT = 73,
};

typedef struct agt_request {
    char header[9];
    char pad1[3];
    int32_t iDataSize;
    int32_t iResultSize;
    int32_t iRequest;
    char LocalFuncName[AGT_NAME_SIZE + 1];
    char pad2[3];
} AGENT_REQUEST;
// A request between servers proves that root sent it (cs_proof.h) in the tail of
// `LocalFuncName`, after the name (at most 32 characters) and its NUL, which no agent
// reads: the proof's head at 57, its tag at 73.
constexpr const char* AGT_PROOF_PROTOCOL = "mdagent";
constexpr size_t AGT_PROOF_NAME_MAX = 32;
constexpr size_t AGT_PROOF_HEAD_AT = 57;
constexpr size_t AGT_PROOF_TAG_AT = 73;
static_assert(offsetof(AGENT_REQUEST, LocalFuncName) + AGT_PROOF_NAME_MAX + 1 ==
                  AGT_PROOF_HEAD_AT &&
              AGT_PROOF_TAG_AT + 16 <= offsetof(AGENT_REQUEST, LocalFuncName) + AGT_NAME_SIZE + 1);

typedef struct agt_result {
    int32_t iDataSize;
    int32_t iStatus;
} AGENT_RESULT;

// ---- records shared by several handlers
typedef struct DM_NMP_DETAIL_INFO {
    int32_t sync_mode;
    int32_t sync_switch;
    MR_DEV_SIZE devices_size;
    MR_DEV_SIZE nmp_size;
} DM_NMP_DETAIL_INFO;

// Older peers take the sizes as 32-bit ints (their low halves).
typedef struct DM_NMP_DETAIL_INFO_OLD {
    int32_t sync_mode;
    int32_t sync_switch;
    int32_t devices_size;
    int32_t nmp_size;
} DM_NMP_DETAIL_INFO_OLD;

// ---- requests and results of the status handlers
typedef struct AGENT_REQUEST_NMP_INDEX {
    AGENT_REQUEST header;
    int32_t indexOfNMP;
} AGENT_REQUEST_NMP_INDEX;
// Ids 1, 4, 20, 23, 26, 50, 51 and 69 all send the header and the index.
typedef AGENT_REQUEST_NMP_INDEX AGENT_REQUEST_NMP_FLAG_INFO;
typedef AGENT_REQUEST_NMP_INDEX AGENT_REQUEST_CHECK_ACTIVE;
typedef AGENT_REQUEST_NMP_INDEX AGENT_REQUEST_GET_MIRRORACTIVESTATUS;
typedef AGENT_REQUEST_NMP_INDEX AGENT_REQUEST_GET_DEVICE_SIZE;
typedef AGENT_REQUEST_NMP_INDEX AGENT_REQUEST_GET_INITFLAG;
typedef AGENT_REQUEST_NMP_INDEX AGENT_REQUEST_GET_NMP_DETAIL;
typedef AGENT_REQUEST_NMP_INDEX AGENT_REQUEST_GET_NMP_NETINFO;
typedef AGENT_REQUEST_NMP_INDEX AGENT_REQUEST_GET_NMP_OK_STATUS;

// Request 0: `inpara` travels in the sender's own byte order.
typedef struct AGENT_REQUEST_AGT_STOP {
    AGENT_REQUEST header;
    int32_t inpara;
} AGENT_REQUEST_AGT_STOP;

typedef struct AGENT_RESULT_NMP_FLAG_INFO {
    AGENT_RESULT header;
    PG_CP_FLAG_INFO cpInfo;
    PG_NMP_TIME_INFO timeInfo;
    PG_SHM_RECOVERY_INFO recoveryinfo;
    int32_t currenttime;
    int32_t driverstatus;
} AGENT_RESULT_NMP_FLAG_INFO;

typedef struct AGENT_REQUEST_SET_CPFLAG {
    AGENT_REQUEST header;
    int32_t indexOfNmp;
    int32_t flagOption;
    PG_CP_FLAG_INFO cpInfo;
} AGENT_REQUEST_SET_CPFLAG;

// Request 5: activate, deactivate or force the mirror on the receiving server.
typedef struct AGENT_REQUEST_ACTIVE_MIRROR {
    AGENT_REQUEST header;
    int32_t indexOfNmp;
    int32_t flagOption;
} AGENT_REQUEST_ACTIVE_MIRROR;

typedef struct AGENT_RESULT_INT {
    AGENT_RESULT header;
    int32_t value;
} AGENT_RESULT_INT;
typedef struct AGENT_RESULT_CHECK_ACTIVE {
    AGENT_RESULT header;
    int32_t result;
} AGENT_RESULT_CHECK_ACTIVE;
typedef struct AGENT_RESULT_GET_MIRRORACTIVESTATUS {
    AGENT_RESULT header;
    int32_t mactive_status;
} AGENT_RESULT_GET_MIRRORACTIVESTATUS;
typedef struct AGENT_RESULT_GET_DRIVER_STATUS {
    AGENT_RESULT header;
    int32_t status;
} AGENT_RESULT_GET_DRIVER_STATUS;
typedef struct AGENT_RESULT_GET_INITFLAG {
    AGENT_RESULT header;
    int32_t initflag;
} AGENT_RESULT_GET_INITFLAG;
typedef struct AGENT_RESULT_GET_NMP_OK_STATUS {
    AGENT_RESULT header;
    int32_t nmpOkStatus;
} AGENT_RESULT_GET_NMP_OK_STATUS;

typedef struct AGENT_REQUEST_SET_AGENTSTATUS {
    AGENT_REQUEST header;
    int32_t serverIndex;
    int32_t setflag;
    int32_t status;
} AGENT_REQUEST_SET_AGENTSTATUS;

typedef struct AGENT_RESULT_SET_AGENTSTATUS {
    AGENT_RESULT header;
    PG_SHM_AGENT_STATUS agentstatus;
} AGENT_RESULT_SET_AGENTSTATUS;

typedef AGENT_REQUEST AGENT_REQUEST_GET_DRIVER_STATUS;

typedef struct AGENT_RESULT_GET_DEVICE_SIZE {
    AGENT_RESULT header;
    MR_DEV_SIZE devsize;
} AGENT_RESULT_GET_DEVICE_SIZE;

typedef struct AGENT_RESULT_GET_NMP_DETAIL {
    AGENT_RESULT header;
    DM_NMP_DETAIL_INFO nmp_detail_info;
} AGENT_RESULT_GET_NMP_DETAIL;

typedef struct AGENT_RESULT_GET_NMP_DETAIL_OLD {
    AGENT_RESULT header;
    DM_NMP_DETAIL_INFO_OLD nmp_detail_info;
} AGENT_RESULT_GET_NMP_DETAIL_OLD;

typedef struct AGENT_RESULT_GET_NMP_NETINFO {
    AGENT_RESULT header;
    int32_t netstatus[2];
} AGENT_RESULT_GET_NMP_NETINFO;

// ---- requests and results of the mirror settings handlers
// Ids 13, 37, 42 and 72 send the header and the index.
typedef AGENT_REQUEST_NMP_INDEX AGENT_REQUEST_GET_BLKSIZE;
typedef AGENT_REQUEST_NMP_INDEX AGENT_REQUEST_GET_NMPSIZE;
typedef AGENT_REQUEST_NMP_INDEX AGENT_REQUEST_GETSCHEDULEFLAG;
typedef AGENT_REQUEST_NMP_INDEX AGENT_REQUEST_GET_COMPRESSFLAG;

typedef struct AGENT_RESULT_GET_BLKSIZE {
    AGENT_RESULT header;
    int32_t blksize;
} AGENT_RESULT_GET_BLKSIZE;
typedef AGENT_RESULT_GET_BLKSIZE AGENT_RESULT_SET_BLKSIZE;  // `blksize` stays zero

typedef struct AGENT_REQUEST_SET_BLKSIZE {
    AGENT_REQUEST header;
    int32_t nmpindex;
    int32_t blksize;
} AGENT_REQUEST_SET_BLKSIZE;

typedef struct AGENT_RESULT_GET_NMPSIZE {
    AGENT_RESULT header;
    MR_DEV_SIZE nmpSize;
} AGENT_RESULT_GET_NMPSIZE;

// Older peers take the low 32 bits of the size.
typedef struct AGENT_RESULT_GET_NMPSIZE_OLD {
    AGENT_RESULT header;
    int32_t nmpSize;
} AGENT_RESULT_GET_NMPSIZE_OLD;

typedef struct AGENT_REQUEST_SET_NMPSIZE {
    AGENT_REQUEST header;
    int32_t nmpindex;
    MR_DEV_SIZE nmpSize;
    int32_t bmpBlkSize;
} AGENT_REQUEST_SET_NMPSIZE;

typedef struct AGENT_REQUEST_SET_NMPSIZE_OLD {
    AGENT_REQUEST header;
    int32_t nmpindex;
    int32_t nmpSize;
    int32_t bmpBlkSize;
} AGENT_REQUEST_SET_NMPSIZE_OLD;
typedef AGENT_RESULT AGENT_RESULT_SET_NMPSIZE;

typedef struct AGENT_RESULT_GETSCHEDULEFLAG {
    AGENT_RESULT header;
    int32_t scheduleFlag;
} AGENT_RESULT_GETSCHEDULEFLAG;

typedef struct AGENT_REQUEST_SETSCHEDULEFLAG {
    AGENT_REQUEST header;
    int32_t nmpIndex;
    int32_t scheduleFlag;
} AGENT_REQUEST_SETSCHEDULEFLAG;
typedef AGENT_RESULT AGENT_RESULT_SETSCHEDULEFLAG;

typedef struct AGENT_REQUEST_GET_NMPSYNCFLAG {
    AGENT_REQUEST header;
    int32_t nmpIndex;
    int32_t bitFlag;
} AGENT_REQUEST_GET_NMPSYNCFLAG;

typedef struct AGENT_RESULT_GET_NMPSYNCFLAG {
    AGENT_RESULT header;
    int32_t syncFlag;
} AGENT_RESULT_GET_NMPSYNCFLAG;

typedef struct AGENT_REQUEST_SET_NMPSYNCFLAG {
    AGENT_REQUEST header;
    int32_t nmpIndex;
    int32_t syncFlag;
    int32_t bitFlag;
} AGENT_REQUEST_SET_NMPSYNCFLAG;
typedef AGENT_RESULT AGENT_RESULT_SET_NMPSYNCFLAG;

typedef struct AGENT_REQUEST_SWITCH_MDC {
    AGENT_REQUEST header;
    int32_t nmpIndex;
    int32_t priority;
} AGENT_REQUEST_SWITCH_MDC;

typedef struct AGENT_RESULT_SWITCH_MDC {
    AGENT_RESULT header;
    int32_t priority;
} AGENT_RESULT_SWITCH_MDC;

typedef struct AGENT_REQUEST_SET_COMPRESSFLAG {
    AGENT_REQUEST header;
    int32_t nmpIndex;
    int32_t compress_flag;
    int32_t compress_type;
} AGENT_REQUEST_SET_COMPRESSFLAG;
typedef AGENT_RESULT AGENT_RESULT_SET_COMPRESSFLAG;

typedef struct AGENT_RESULT_GET_COMPRESSFLAG {
    AGENT_RESULT header;
    int32_t compress_flag;
    int32_t compress_type;
} AGENT_RESULT_GET_COMPRESSFLAG;

// ---- status of one mirror on both servers, as the status judgement fills it
typedef struct MIRROR_STATUS {
    int32_t status;
    int32_t color;
    int32_t others;
    int32_t directory;
    int32_t localDriverStatus;
    int32_t remoteDriverStatus;
    int32_t completed;
    int32_t remaining;
    PG_NMP_TIME_INFO localtime;
    PG_CP_FLAG_INFO localcp;
    PG_NMP_TIME_INFO remotetime;
    PG_CP_FLAG_INFO remotecp;
    int32_t current_iteration;
    int32_t total_iteration;
    char localsever[256];
    char remoteserver[256];
} MIRROR_STATUS;

#pragma pack(pop)

static_assert(sizeof(AGENT_REQUEST) == 92 && offsetof(AGENT_REQUEST, iDataSize) == 12 &&
              offsetof(AGENT_REQUEST, iResultSize) == 16 &&
              offsetof(AGENT_REQUEST, iRequest) == 20 &&
              offsetof(AGENT_REQUEST, LocalFuncName) == 24);
static_assert(sizeof(AGENT_RESULT) == 8 && offsetof(AGENT_RESULT, iStatus) == 4);
static_assert(sizeof(DM_NMP_DETAIL_INFO) == 24 && offsetof(DM_NMP_DETAIL_INFO, devices_size) == 8 &&
              offsetof(DM_NMP_DETAIL_INFO, nmp_size) == 16);
static_assert(sizeof(DM_NMP_DETAIL_INFO_OLD) == 16);
static_assert(sizeof(AGENT_REQUEST_NMP_INDEX) == 96 &&
              offsetof(AGENT_REQUEST_NMP_INDEX, indexOfNMP) == 92);
static_assert(sizeof(AGENT_REQUEST_AGT_STOP) == 96 &&
              offsetof(AGENT_REQUEST_AGT_STOP, inpara) == 92);
static_assert(sizeof(AGENT_RESULT_NMP_FLAG_INFO) == 168 &&
              offsetof(AGENT_RESULT_NMP_FLAG_INFO, cpInfo) == 8 &&
              offsetof(AGENT_RESULT_NMP_FLAG_INFO, timeInfo) == 116 &&
              offsetof(AGENT_RESULT_NMP_FLAG_INFO, recoveryinfo) == 128 &&
              offsetof(AGENT_RESULT_NMP_FLAG_INFO, currenttime) == 160 &&
              offsetof(AGENT_RESULT_NMP_FLAG_INFO, driverstatus) == 164);
static_assert(sizeof(AGENT_REQUEST_SET_CPFLAG) == 208 &&
              offsetof(AGENT_REQUEST_SET_CPFLAG, flagOption) == 96 &&
              offsetof(AGENT_REQUEST_SET_CPFLAG, cpInfo) == 100);
static_assert(sizeof(AGENT_REQUEST_ACTIVE_MIRROR) == 100 &&
              offsetof(AGENT_REQUEST_ACTIVE_MIRROR, flagOption) == 96);
static_assert(sizeof(AGENT_RESULT_INT) == 12 && sizeof(AGENT_RESULT_CHECK_ACTIVE) == 12 &&
              sizeof(AGENT_RESULT_GET_MIRRORACTIVESTATUS) == 12 &&
              sizeof(AGENT_RESULT_GET_DRIVER_STATUS) == 12 &&
              sizeof(AGENT_RESULT_GET_INITFLAG) == 12 &&
              sizeof(AGENT_RESULT_GET_NMP_OK_STATUS) == 12);
static_assert(sizeof(AGENT_REQUEST_SET_AGENTSTATUS) == 104 &&
              offsetof(AGENT_REQUEST_SET_AGENTSTATUS, setflag) == 96 &&
              offsetof(AGENT_REQUEST_SET_AGENTSTATUS, status) == 100);
static_assert(sizeof(AGENT_RESULT_SET_AGENTSTATUS) == 28 &&
              offsetof(AGENT_RESULT_SET_AGENTSTATUS, agentstatus) == 8);
static_assert(sizeof(AGENT_RESULT_GET_DEVICE_SIZE) == 16 &&
              offsetof(AGENT_RESULT_GET_DEVICE_SIZE, devsize) == 8);
static_assert(sizeof(AGENT_RESULT_GET_NMP_DETAIL) == 32 &&
              sizeof(AGENT_RESULT_GET_NMP_DETAIL_OLD) == 24);
static_assert(sizeof(AGENT_RESULT_GET_NMP_NETINFO) == 16);
static_assert(sizeof(AGENT_RESULT_GET_BLKSIZE) == 12 &&
              offsetof(AGENT_RESULT_GET_BLKSIZE, blksize) == 8);
static_assert(sizeof(AGENT_REQUEST_SET_BLKSIZE) == 100 &&
              offsetof(AGENT_REQUEST_SET_BLKSIZE, nmpindex) == 92 &&
              offsetof(AGENT_REQUEST_SET_BLKSIZE, blksize) == 96);
static_assert(sizeof(AGENT_RESULT_GET_NMPSIZE) == 16 &&
              offsetof(AGENT_RESULT_GET_NMPSIZE, nmpSize) == 8 &&
              sizeof(AGENT_RESULT_GET_NMPSIZE_OLD) == 12);
static_assert(sizeof(AGENT_REQUEST_SET_NMPSIZE) == 108 &&
              offsetof(AGENT_REQUEST_SET_NMPSIZE, nmpindex) == 92 &&
              offsetof(AGENT_REQUEST_SET_NMPSIZE, nmpSize) == 96 &&
              offsetof(AGENT_REQUEST_SET_NMPSIZE, bmpBlkSize) == 104);
static_assert(sizeof(AGENT_REQUEST_SET_NMPSIZE_OLD) == 104 &&
              offsetof(AGENT_REQUEST_SET_NMPSIZE_OLD, nmpSize) == 96 &&
              offsetof(AGENT_REQUEST_SET_NMPSIZE_OLD, bmpBlkSize) == 100);
static_assert(sizeof(AGENT_RESULT_GETSCHEDULEFLAG) == 12 &&
              sizeof(AGENT_REQUEST_SETSCHEDULEFLAG) == 100 &&
              offsetof(AGENT_REQUEST_SETSCHEDULEFLAG, scheduleFlag) == 96);
static_assert(sizeof(AGENT_REQUEST_GET_NMPSYNCFLAG) == 100 &&
              offsetof(AGENT_REQUEST_GET_NMPSYNCFLAG, bitFlag) == 96 &&
              sizeof(AGENT_RESULT_GET_NMPSYNCFLAG) == 12);
static_assert(sizeof(AGENT_REQUEST_SET_NMPSYNCFLAG) == 104 &&
              offsetof(AGENT_REQUEST_SET_NMPSYNCFLAG, syncFlag) == 96 &&
              offsetof(AGENT_REQUEST_SET_NMPSYNCFLAG, bitFlag) == 100);
static_assert(sizeof(AGENT_REQUEST_SWITCH_MDC) == 100 &&
              offsetof(AGENT_REQUEST_SWITCH_MDC, priority) == 96 &&
              sizeof(AGENT_RESULT_SWITCH_MDC) == 12);
static_assert(sizeof(AGENT_REQUEST_SET_COMPRESSFLAG) == 104 &&
              offsetof(AGENT_REQUEST_SET_COMPRESSFLAG, compress_flag) == 96 &&
              offsetof(AGENT_REQUEST_SET_COMPRESSFLAG, compress_type) == 100);
static_assert(sizeof(AGENT_RESULT_GET_COMPRESSFLAG) == 16 &&
              offsetof(AGENT_RESULT_GET_COMPRESSFLAG, compress_type) == 12);
static_assert(sizeof(MIRROR_STATUS) == 792 && offsetof(MIRROR_STATUS, localtime) == 32 &&
              offsetof(MIRROR_STATUS, localcp) == 44 &&
              offsetof(MIRROR_STATUS, remotetime) == 152 &&
              offsetof(MIRROR_STATUS, remotecp) == 164 &&
              offsetof(MIRROR_STATUS, current_iteration) == 272 &&
              offsetof(MIRROR_STATUS, localsever) == 280 &&
              offsetof(MIRROR_STATUS, remoteserver) == 536);

// ---- requests of the hybrid-disk current-server election (62-67)
typedef struct AGENT_REQUEST_GET_CUR_SRV {
    AGENT_REQUEST header;
    int32_t indexOfNMP;
    int32_t pid;
} AGENT_REQUEST_GET_CUR_SRV;
typedef AGENT_REQUEST_GET_CUR_SRV AGENT_REQUEST_MAKE_CUR_SRV;
typedef AGENT_REQUEST_GET_CUR_SRV AGENT_REQUEST_SET_CUR_SRV;

typedef struct AGENT_RESULT_GET_CUR_SRV {
    AGENT_RESULT header;
    char currentservername[256];
} AGENT_RESULT_GET_CUR_SRV;

// 63 and 64: the other group's new current server; 66: the successor.
typedef struct AGENT_REQUEST_OTHER_GHANGE_CUR_SRV {
    AGENT_REQUEST header;
    int32_t indexOfNMP;
    char curruntservername[256];
    int32_t pid;
} AGENT_REQUEST_OTHER_GHANGE_CUR_SRV;
typedef AGENT_REQUEST_OTHER_GHANGE_CUR_SRV AGENT_REQUEST_OTHER_RELEASE_CUR_SRV;
typedef AGENT_REQUEST_OTHER_GHANGE_CUR_SRV AGENT_REQUEST_RELEASE_CUR_SRV;

static_assert(sizeof(AGENT_REQUEST_GET_CUR_SRV) == 100 &&
              offsetof(AGENT_REQUEST_GET_CUR_SRV, indexOfNMP) == 92 &&
              offsetof(AGENT_REQUEST_GET_CUR_SRV, pid) == 96);
static_assert(sizeof(AGENT_RESULT_GET_CUR_SRV) == 264 &&
              offsetof(AGENT_RESULT_GET_CUR_SRV, currentservername) == 8);
static_assert(sizeof(AGENT_REQUEST_OTHER_GHANGE_CUR_SRV) == 356 &&
              offsetof(AGENT_REQUEST_OTHER_GHANGE_CUR_SRV, curruntservername) == 96 &&
              offsetof(AGENT_REQUEST_OTHER_GHANGE_CUR_SRV, pid) == 352);

namespace agt {

// The request names as the library sends them (trailing blanks included); "" for the two
// unassigned ids.
std::string_view request_name(int id);

// What the agent checks before a handler runs, by id.
enum class Gate : uint8_t {
    none,       // not gated
    index_cur,  // index at 92, OK status, current-server test
    index,      // index at 92, no current-server test
    alias_cur,  // alias at `alias_offset`, OK status, current-server test
    alias_ok,   // alias at `alias_offset`, OK status only
};

struct RequestRule {
    Gate gate;
    uint8_t alias_offset;  // 92, 96 or 100 for the alias classes
    bool verify;           // the handler refuses a header that is not its own
    bool size_limit;       // ... and an `iResultSize` of 10240 or more
    bool empty;            // answered with the zero-filled result
};
const RequestRule& request_rule(int id);

// ---- field tables
enum class Dir : uint8_t { hton, ntoh };

struct FieldSpec {
    uint16_t offset;
    uint8_t width;  // 4 or 8; 8 is a 64-bit size, most significant byte first
};

struct RecordSpec {
    const char* name;
    uint32_t size;
    std::span<const FieldSpec> fields;
};

// Every record of agt_proto.h, header fields included.
std::span<const RecordSpec> records();
const RecordSpec* find_record(std::string_view name);

// Converts every field that lies wholly inside `bytes`; a short buffer is never overrun.
void convert(const RecordSpec& spec, std::span<uint8_t> bytes, Dir dir);

// An older agent's answer to `request` (50, 37 or 57, told by its `iDataSize`) widened in
// place to the current record, still in network order; false when nothing was changed.
bool widen_old_result(int request, std::span<uint8_t> result);
// A 64-bit size as the records carry it (most significant byte first).
uint64_t read_size(const uint8_t* p);

}  // namespace agt
