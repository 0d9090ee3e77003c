// The mirror agent's records of the recovery requests: what the source server asks of the
// destination while it copies (bitmap pieces, counts, ports, times), the hand-over of a
// recovery to the other server, and the recovery record itself. Same layout rules as
// agt_proto.h: 32-bit x86 peers, 4-byte alignment, 64-bit sizes most significant byte first.
#pragma once

#include <cstddef>
#include <cstdint>

#include "agt_proto.h"

#pragma pack(push, 4)

constexpr int AGT_BITMAP_PIECE = 1024;  // bytes of bitmap per request 12 (8192 bits)

typedef AGENT_REQUEST_NMP_INDEX AGENT_REQUEST_RECOVERY_INFO;    // 6
typedef AGENT_REQUEST_NMP_INDEX AGENT_REQUEST_RECOVERY_CANCEL;  // 8
typedef AGENT_REQUEST_NMP_INDEX AGENT_REQUEST_RECOVERY_SHM;     // 9
typedef AGENT_REQUEST_NMP_INDEX AGENT_REQUEST_GET_DIFFBITNUM;   // 11
typedef AGENT_REQUEST_NMP_INDEX AGENT_REQUEST_CLEAR_BITMAP;     // 18
typedef AGENT_REQUEST_NMP_INDEX AGENT_REQUEST_GET_ITERATIONS;   // 45
typedef AGENT_REQUEST_NMP_INDEX AGENT_REQUEST_GET_BMPMAXNUM;    // 53
typedef AGENT_REQUEST_NMP_INDEX AGENT_REQUEST_GET_BLKDATA;      // 73
typedef AGENT_RESULT_INT AGENT_RESULT_GET_DIFFBITNUM;           // 11
typedef AGENT_RESULT_INT AGENT_RESULT_GET_BMPMAXNUM;            // 53
typedef AGENT_RESULT_INT AGENT_RESULT_RECOVERY;                 // 16, always 0

typedef struct AGENT_RESULT_RECOVERY_INFO {
    AGENT_RESULT header;
    PG_CP_FLAG_INFO cpInfo;
    MR_DEV_SIZE deviceSize;
} AGENT_RESULT_RECOVERY_INFO;

// Older peers carry the size's low 32 bits.
typedef struct AGENT_RESULT_RECOVERY_INFO_OLD {
    AGENT_RESULT header;
    PG_CP_FLAG_INFO cpInfo;
    int32_t deviceSize;
} AGENT_RESULT_RECOVERY_INFO_OLD;

typedef struct AGENT_REQUEST_RECOVERY_MIRROR {
    AGENT_REQUEST header;
    int32_t nmpindex;
    int32_t buildFlag;
    MIRROR_STATUS mirrorStatus;
} AGENT_REQUEST_RECOVERY_MIRROR;

typedef struct AGENT_RESULT_RECOVERY_SHM {
    AGENT_RESULT header;
    PG_SHM_RECOVERY_INFO recoveryinfo;
} AGENT_RESULT_RECOVERY_SHM;

typedef struct AGENT_REQUEST_PORT_ACTION {
    AGENT_REQUEST header;
    int32_t nmpindex;
    int32_t portflag;
    int32_t actionflag;  // 1 open, else close
} AGENT_REQUEST_PORT_ACTION;

typedef struct AGENT_REQUEST_READ_BITMAPDATA {
    AGENT_REQUEST header;
    int32_t nmpIndex;
    int32_t startoff;  // piece number (KB of bitmap)
    int32_t count;     // pieces; one is answered
} AGENT_REQUEST_READ_BITMAPDATA;

typedef struct AGENT_RESULT_READ_BITMAPDATA {
    AGENT_RESULT header;
    unsigned char buffer[AGT_BITMAP_PIECE];
} AGENT_RESULT_READ_BITMAPDATA;

// Build flag first, unlike the other records.
typedef struct AGENT_REQUEST_RECOVERY {
    AGENT_REQUEST header;
    int32_t buildFlag;
    int32_t nmpIndex;
} AGENT_REQUEST_RECOVERY;

typedef struct AGENT_REQUEST_SET_NMPTIME {
    AGENT_REQUEST header;
    int32_t nmpindex;
    int32_t actionflag;
    PG_NMP_TIME_INFO nmptimeinfo;
} AGENT_REQUEST_SET_NMPTIME;

typedef struct AGENT_RESULT_GET_ITERATIONS {
    AGENT_RESULT header;
    int32_t current_iterations;
    int32_t total_iterations;
} AGENT_RESULT_GET_ITERATIONS;

typedef struct AGENT_RESULT_GET_BLKDATA {
    AGENT_RESULT header;
    MR_DEV_SIZE block_count;
    MR_DEV_SIZE used_block_count;
} AGENT_RESULT_GET_BLKDATA;

#pragma pack(pop)

static_assert(sizeof(AGENT_RESULT_RECOVERY_INFO) == 124 &&
              offsetof(AGENT_RESULT_RECOVERY_INFO, deviceSize) == 116);
static_assert(sizeof(AGENT_RESULT_RECOVERY_INFO_OLD) == 120);
static_assert(sizeof(AGENT_REQUEST_RECOVERY_MIRROR) == 892 &&
              offsetof(AGENT_REQUEST_RECOVERY_MIRROR, buildFlag) == 96 &&
              offsetof(AGENT_REQUEST_RECOVERY_MIRROR, mirrorStatus) == 100);
static_assert(sizeof(AGENT_RESULT_RECOVERY_SHM) == 40);
static_assert(sizeof(AGENT_REQUEST_PORT_ACTION) == 104 &&
              offsetof(AGENT_REQUEST_PORT_ACTION, actionflag) == 100);
static_assert(sizeof(AGENT_REQUEST_READ_BITMAPDATA) == 104 &&
              offsetof(AGENT_REQUEST_READ_BITMAPDATA, count) == 100);
static_assert(sizeof(AGENT_RESULT_READ_BITMAPDATA) == 1032);
static_assert(sizeof(AGENT_REQUEST_RECOVERY) == 100 &&
              offsetof(AGENT_REQUEST_RECOVERY, nmpIndex) == 96);
static_assert(sizeof(AGENT_REQUEST_SET_NMPTIME) == 112 &&
              offsetof(AGENT_REQUEST_SET_NMPTIME, nmptimeinfo) == 100);
static_assert(sizeof(AGENT_RESULT_GET_ITERATIONS) == 16 && sizeof(AGENT_RESULT_GET_BLKDATA) == 24 &&
              offsetof(AGENT_RESULT_GET_BLKDATA, used_block_count) == 16);
