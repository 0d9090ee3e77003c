// Records of the status plug-ins of the transaction server ("moxgetsvcstat",
// "moxgetgrpstat", "moxgetrscstat", "moxgetmonstat"): 32-bit fields in network byte order
// on the wire, texts zero-padded, records back to back.
#pragma once

#include <cstdint>

struct MOXGETSVCST_IN_PARAM {
    uint32_t serviceid;
};
static_assert(sizeof(MOXGETSVCST_IN_PARAM) == 4);

struct MOXGETSVCST_OUT_PARAM {
    uint32_t servicestatus;  // 1 running, 2 stopped, 9 unknown, 10 suspended
    uint32_t errcode;        // 0, 0x102 search failed, 0x103 unknown id, 0x1ff internal
};
static_assert(sizeof(MOXGETSVCST_OUT_PARAM) == 8);

struct MOXGETGRPST {
    char name[32];
    char current[256];
    int32_t status;
    int32_t err;
};
static_assert(sizeof(MOXGETGRPST) == 296);

struct MOXGETRSCST_IN_INFO {
    char grpname[32];
    char rsctype[32];
    char rscname[32];
};
static_assert(sizeof(MOXGETRSCST_IN_INFO) == 96);

struct MOXGETRSCST {
    char grpname[32];
    char rsctype[32];
    char rscname[32];
    char current[256];
    int32_t status;
    int32_t err;
};
static_assert(sizeof(MOXGETRSCST) == 360);

struct MOXGETMONST_IN_INFO {
    char montype[32];
    char monname[32];
};
static_assert(sizeof(MOXGETMONST_IN_INFO) == 64);

struct MOXGETMONST {
    char montype[32];
    char monname[32];
    int32_t status;
    int32_t err;
};
static_assert(sizeof(MOXGETMONST) == 72);

// Counted inputs and replies: a 4-byte count followed by that many entries.
inline constexpr int MOXGETSTAT_COUNT_SIZE = 4;

// Conversion directions of the trnget*_conv_byteorder functions.
inline constexpr int TRNGETSTAT_IN_TO_NBO = 257;
inline constexpr int TRNGETSTAT_IN_TO_HBO = 258;
inline constexpr int TRNGETSTAT_OUT_TO_NBO = 513;
inline constexpr int TRNGETSTAT_OUT_TO_HBO = 514;

inline constexpr uint32_t MOXGETSVCST_ERR_SEARCH = 0x102;
inline constexpr uint32_t MOXGETSVCST_ERR_SERVICE = 0x103;
inline constexpr uint32_t MOXGETSVCST_ERR_INTERNAL = 0x1ff;
// With the status 2 (stopped) of the process manager: its last stop failed in the control
// daemon and the daemon's recovery ran instead (stop_failed_mark.h). A client that knows no
// such value takes it for a failed status request, never for a clean stop.
inline constexpr uint32_t MOXGETSVCST_ERR_STOPFAILED = 0x104;
inline constexpr int32_t MOXGETSTAT_ERR_LOOKUP = 258;
