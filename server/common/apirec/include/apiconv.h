// Byte-order conversion of cluster API messages and records, shared by the API client and
// server libraries.
//
// Every record is described once by a table of (offset, width, conversion); the message
// converters, the named per-record converters and the tests all walk the same tables. A
// converter never touches a byte outside the payload it is given, whatever the counts, types
// or offsets inside the record say. Fields a table leaves out (texts, reserves, the fields that
// travel in sender order) are never touched.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "moxapi.h"

namespace apiconv {

enum class Dir : uint8_t { hton, ntoh };

enum class Conv : uint8_t {
    u32,         // 32-bit integer
    u16,         // 16-bit integer
    port16in32,  // 16-bit port carried in the first two wire bytes of a 32-bit field
};

struct FieldSpec {
    uint32_t offset;
    uint8_t width;
    Conv conv;
};

struct RecordSpec {
    const char* name;
    uint32_t size;
    std::span<const FieldSpec> fields;
};

// How the part behind a record's fixed fields is found.
enum class Tail : uint8_t {
    none,
    entries,      // (payload - head size) / entry size entries of `entry`
    paramnum,     // `paramnum` MOX_PARAMS entries, limited to the payload
    value_chain,  // MOX_VALUE records linked by `offset`
    rsc_type,     // MOX_RSC_INFO type record chosen by `type`
    mon_type,     // MOX_MON_INFO type record chosen by `type`
};

struct Converter {
    const char* name;         // "clsinfo", "srvinfo_ex" ...: the converter pair's stem
    const RecordSpec* head;   // fixed part, null for a plain list
    const RecordSpec* entry;  // list entry for Tail::entries
    Tail tail;
    bool sized;             // the named pair takes the payload size
    uint32_t count_offset;  // Tail::paramnum: offset of the `paramnum` field
};

// Every converter of the API, in the order of the record documentation.
std::span<const Converter> converters();
const Converter* find_converter(const char* name);

// Type records of MOX_RSC_INFO and MOX_MON_INFO (their fields beyond the common part).
struct TypeRecord {
    const char* type;
    const RecordSpec* spec;
};
std::span<const TypeRecord> rsc_type_records();
std::span<const TypeRecord> mon_type_records();

// Converts one payload in place. `size` is the payload size in bytes.
void convert(const Converter& c, void* payload, size_t size, Dir dir);

// What a message code carries.
enum class Payload : uint8_t { unknown, passthrough, record, param };
struct CodeRule {
    Payload kind;
    const Converter* conv;  // for Payload::record
};
CodeRule rule_for_code(int32_t code);

// Converts a whole message (header, then payload by code). Returns 0, or -1 for an unknown
// code (header converted, payload left as it is).
int convert_message(void* msg, Dir dir);
// The parameter replies: header, then the first payload word when `type` is 1.
void convert_param_message(void* msg, uint32_t type, Dir dir);

// The five header integers.
void convert_header(MOXAPI_HDR* hdr, Dir dir);

}  // namespace apiconv

// The named converter pairs. Sized pairs take the payload size in bytes (host order). The
// records whose real extent lies beyond their fixed struct (type records, parameter lists,
// value chains) are sized too, so that no converter can run past the payload.
#define APICONV_FIXED(stem, T) \
    void stem##_hton(T* rec);  \
    void stem##_ntoh(T* rec);
#define APICONV_SIZED(stem, T)          \
    void stem##_hton(T* rec, int size); \
    void stem##_ntoh(T* rec, int size);
#define APICONV_FIXED_EX(stem, T) \
    void stem##_hton_ex(T* rec);  \
    void stem##_ntoh_ex(T* rec);
#define APICONV_SIZED_EX(stem, T)          \
    void stem##_hton_ex(T* rec, int size); \
    void stem##_ntoh_ex(T* rec, int size);

APICONV_FIXED(clsinfo, MOX_CLS_INFO)
APICONV_FIXED(clsaddinfo, MOX_CLSADD_INFO)
APICONV_FIXED_EX(clsinfo, MOX_CLS_INFO_EX)
APICONV_FIXED_EX(clsaddinfo, MOX_CLSADD_INFO_EX)
APICONV_FIXED(mdagentinfo, MOX_MDAGENT_INFO)
APICONV_FIXED(mdagentaddinfo, MOX_MDAGENTADD_INFO)
APICONV_SIZED(srvinfo, MOX_SRV_INFO)
APICONV_SIZED_EX(srvinfo, MOX_SRV_INFO_EX)
APICONV_FIXED(srvaddinfo, MOX_SRVADD_INFO)
APICONV_SIZED(grpinfo, MOX_GRP_INFO)
APICONV_SIZED(rscinfo, MOX_RSC_INFO)
APICONV_SIZED(rscprop, MOX_RSC_PROP)
APICONV_SIZED(moninfo, MOX_MON_INFO)
APICONV_SIZED(monprop, MOX_MON_PROP)
APICONV_FIXED(icinfo, MOX_IC_INFO)
APICONV_SIZED(srvstat, MOX_SRV_STAT)
APICONV_SIZED(grpstat, MOX_GRP_STAT)
APICONV_SIZED(rscstat, MOX_RSC_STAT)
APICONV_SIZED(monstat, MOX_MON_STAT)
APICONV_SIZED_EX(srvstat, MOX_SRV_STAT_EX)
APICONV_SIZED(allsrvstat, MOX_ALLSRV_STAT)
APICONV_SIZED(allgrpstat, MOX_ALLGRP_STAT)
APICONV_SIZED(allmonstat, MOX_ALLMON_STAT)
APICONV_SIZED_EX(allsrvstat, MOX_ALLSRV_STAT_EX)
APICONV_SIZED(grpsrvstat, MOX_GRPSRV_STAT)
APICONV_SIZED(rscsrvstat, MOX_RSCSRV_STAT)
APICONV_SIZED(monsrvstat, MOX_MONSRV_STAT)
APICONV_SIZED(icstat, MOX_IC_STAT)
APICONV_SIZED(grprscstat, MOX_GRPRSC_STAT)
APICONV_FIXED(waitstat, uint32_t)
APICONV_FIXED(monret, int32_t)
APICONV_FIXED(npinfo, MOX_NP_INFO)
APICONV_SIZED(nppinginfo, MOX_NP_PING_INFO)
APICONV_SIZED(npstat, MOX_NP_STAT)
APICONV_FIXED(clsstat, MOX_CLS_STAT)
APICONV_SIZED(rsccommon, MOX_RSC_COMMON)
APICONV_SIZED(moncommon, MOX_MON_COMMON)
APICONV_SIZED_EX(moncommon, MOX_MON_COMMON_EX)
APICONV_SIZED(value, MOX_VALUE)
APICONV_FIXED(mgipinfo, MOX_MGIP_INFO)
APICONV_FIXED(evtinfo, MOX_EVT_INFO)
APICONV_SIZED(srvgrp_srv_enum, MOX_NAME)
APICONV_SIZED(grp_srvgrp_enum, MOX_NAME)
APICONV_SIZED(allgrp_failover, MOX_RESULT)
APICONV_SIZED(monsrvret, MOX_RESULT)
APICONV_FIXED(clsjrainfo, MOX_CLSJRA_INFO)
APICONV_SIZED(timeinfo_srv, MOX_TIME_INFO)
APICONV_SIZED(timeinfo_grp, MOX_TIME_INFO)
APICONV_SIZED(timeinfo_mon, MOX_TIME_INFO)
APICONV_FIXED(ocwminfo, MOX_OCW_MINFO)
