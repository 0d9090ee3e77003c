// The conversion engine: walks a converter's tables over a payload, never past its end, and
// picks the converter of a message by its code.
#include <algorithm>
#include <bit>
#include <cstring>

#include "apiconv.h"

// Fields that travel in sender order are little-endian on the wire; swapping the others is
// what host-to-network means only on a little-endian host.
static_assert(std::endian::native == std::endian::little,
              "the API byte order assumes a little-endian host");

namespace apiconv {
namespace {

// Goes through memcpy because a field may lie at any byte offset of the payload, where a direct
// uint32_t read could be misaligned or break the aliasing rules.
uint32_t load32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

void store32(uint8_t* p, uint32_t v) {
    std::memcpy(p, &v, 4);
}

void swap32_at(uint8_t* p) {
    store32(p, __builtin_bswap32(load32(p)));
}

// Does no bounds check of its own; convert_fields has to establish that the field fits before
// calling.
void convert_field(uint8_t* base, const FieldSpec& f) {
    uint8_t* p = base + f.offset;
    switch (f.conv) {
        case Conv::u32:
            swap32_at(p);
            break;
        case Conv::u16: {
            uint16_t v;
            std::memcpy(&v, p, 2);
            v = __builtin_bswap16(v);
            std::memcpy(p, &v, 2);
            break;
        }
        case Conv::port16in32: {
            // Only the low 16 bits of the field mean anything; they are converted as a port and
            // stored zero-extended, which puts the port into the first two wire bytes.
            uint32_t v = load32(p);
            // Port 8080 is 0x1f90; swapped and zero-extended it is 0x0000901f, which a
            // little-endian host stores as 1f 90 00 00. Running the same step on those bytes gives
            // 8080 back, so one case serves both directions. A 32-bit swap would put the port into
            // the last two bytes instead.
            store32(p, __builtin_bswap16(static_cast<uint16_t>(v)));
            break;
        }
    }
}

// Each field is tested on its own, so a short record still has the fields that fit converted: with
// 10 bytes available, a 4-byte field at offset 4 is swapped and one at offset 8 is left alone. The
// sum is made in size_t so that a large offset does not wrap in 32 bits.
void convert_fields(const RecordSpec& spec, uint8_t* base, size_t avail) {
    for (const FieldSpec& f : spec.fields)
        if (static_cast<size_t>(f.offset) + f.width <= avail) convert_field(base, f);
}

// A count, type or offset read before the conversion: host order when sending, network order
// when receiving.
uint32_t host_value(uint32_t raw, Dir dir) {
    // Needed wherever a value inside the payload steers the conversion, since the same field is in
    // host order on the way out and still swapped on the way in.
    return dir == Dir::hton ? raw : __builtin_bswap32(raw);
}

// Picks the extra field table by the record's type text. Resource and monitor records share this
// function because both hold the text at the same offset, which the assertion checks. An unknown
// type, or a payload too short to hold the whole text field, yields null, and the caller then
// converts just the common part.
const RecordSpec* type_record(std::span<const TypeRecord> table, const uint8_t* p, size_t n) {
    constexpr size_t type_at = offsetof(MOX_RSC_INFO, type);
    static_assert(type_at == offsetof(MOX_MON_INFO, type));
    constexpr size_t type_len = sizeof(MOX_RSC_INFO::type);
    if (n < type_at + type_len) return nullptr;
    const char* type = reinterpret_cast<const char*>(p + type_at);
    // The text may fill its field without a terminator, hence the bounded length. Comparing
    // lengths first makes the match exact, so a table name that is merely a prefix of the text
    // does not match.
    size_t len = strnlen(type, type_len);
    for (const TypeRecord& t : table)
        if (std::strlen(t.type) == len && std::memcmp(t.type, type, len) == 0) return t.spec;
    return nullptr;
}

// Converts records linked by offsets counted from the start of the payload, not from the current
// record. Because each step lands at least one record header further on, the loop ends even when
// the offsets are nonsense.
void convert_value_chain(const RecordSpec& spec, uint8_t* p, size_t n, Dir dir) {
    constexpr size_t hdr = sizeof(MOX_VALUE);
    size_t cur = 0;
    while (cur + hdr <= n) {
        uint8_t* r = p + cur;
        // Type and link are taken before convert_fields, which may swap them in place; read
        // afterwards when sending, they would be in network order and misdirect the walk.
        uint32_t type = host_value(load32(r + offsetof(MOX_VALUE, type)), dir);
        auto next = static_cast<int32_t>(host_value(load32(r + offsetof(MOX_VALUE, offset)), dir));
        convert_fields(spec, r, hdr);
        // Only these two types carry a 32-bit number behind the header. It is swapped if its four
        // bytes fit, and values of other types stay as they are.
        if ((type == MOX_VALUE_TYPE_INT || type == MOX_VALUE_TYPE_ONOFF) && cur + hdr + 4 <= n)
            swap32_at(r + hdr);
        // The chain only moves forward and every record must fit; anything else ends it.
        if (next <= 0 || static_cast<size_t>(next) < cur + hdr ||
            static_cast<size_t>(next) + hdr > n)
            break;
        cur = static_cast<size_t>(next);
    }
}

}  // namespace

// Converts the fixed part first, then whatever the tail kind says follows it. Since swapping is
// its own inverse, dir matters only for reading counts, types and links out of the payload. A null
// payload is ignored, and a size of 0 changes nothing.
void convert(const Converter& c, void* payload, size_t size, Dir dir) {
    if (payload == nullptr) return;
    auto* p = static_cast<uint8_t*>(payload);
    size_t head_size = c.head != nullptr ? c.head->size : 0;

    uint32_t paramnum = 0;
    // Has to come before the fixed fields are converted, because the count is read in the byte
    // order the payload arrives in. If the payload is too short to hold it, the count stays 0 and
    // no entries follow.
    if (c.tail == Tail::paramnum && static_cast<size_t>(c.count_offset) + 4 <= size)
        paramnum = host_value(load32(p + c.count_offset), dir);

    if (c.head != nullptr) convert_fields(*c.head, p, size);

    switch (c.tail) {
        case Tail::none:
            break;
        case Tail::entries:
            // Guards the subtraction: a payload shorter than the fixed part would otherwise wrap
            // to an enormous entry count.
            if (size >= head_size) {
                // The number of entries comes from the size alone. With no head, 24-byte entries
                // and 100 bytes, four are converted and the last 4 bytes are left untouched.
                size_t count = (size - head_size) / c.entry->size;
                for (size_t i = 0; i < count; ++i)
                    convert_fields(*c.entry, p + head_size + i * c.entry->size, c.entry->size);
            }
            break;
        case Tail::paramnum:
            if (size >= head_size) {
                // The stated count is capped by the room available: a count of 10 with space for 3
                // entries converts 3. A smaller count leaves the bytes behind its last entry
                // alone.
                size_t count = std::min<size_t>(paramnum, (size - head_size) / c.entry->size);
                for (size_t i = 0; i < count; ++i)
                    convert_fields(*c.entry, p + head_size + i * c.entry->size, c.entry->size);
            }
            break;
        case Tail::value_chain:
            convert_value_chain(*c.entry, p, size, dir);
            break;
        case Tail::rsc_type:
            // The type table's offsets count from the start of the whole record, as the head's do,
            // so the same base pointer and size are passed. The text that selects the table is not
            // byte-swapped, which lets it be read after the head was converted.
            if (const RecordSpec* t = type_record(rsc_type_records(), p, size))
                convert_fields(*t, p, size);
            break;
        case Tail::mon_type:
            if (const RecordSpec* t = type_record(mon_type_records(), p, size))
                convert_fields(*t, p, size);
            break;
    }
}

// The direction is unused because a byte swap undoes itself; calling this twice restores the
// original header. The marker bytes are not an integer and stay as they are.
void convert_header(MOXAPI_HDR* hdr, Dir) {
    hdr->code = static_cast<int32_t>(__builtin_bswap32(static_cast<uint32_t>(hdr->code)));
    hdr->seq = static_cast<int32_t>(__builtin_bswap32(static_cast<uint32_t>(hdr->seq)));
    hdr->status = static_cast<int32_t>(__builtin_bswap32(static_cast<uint32_t>(hdr->status)));
    hdr->allsize = __builtin_bswap32(hdr->allsize);
    hdr->size = __builtin_bswap32(hdr->size);
}

namespace {

// Ties a code to a converter by name. The name must exist in the converter table, since
// convert_message dereferences the result of the lookup without a test. Several codes may share
// one name, as 0x2000001f and 0x2000004e do with "monstat".
struct CodeEntry {
    int32_t code;
    const char* converter;
};

// Replies (and the one request) whose payload a record converter handles.
constexpr CodeEntry record_codes[] = {
    {0x20000011, "clsinfo"},       {0x20000012, "srvinfo"},
    {0x20000013, "grpinfo"},       {0x20000014, "rscinfo"},
    {0x20000015, "moninfo"},       {0x20000016, "icinfo"},
    {0x20000017, "srvstat"},       {0x20000018, "allsrvstat"},
    {0x20000019, "grpstat"},       {0x2000001a, "grpsrvstat"},
    {0x2000001b, "allgrpstat"},    {0x2000001c, "grprscstat"},
    {0x2000001d, "rscstat"},       {0x2000001e, "rscsrvstat"},
    {0x2000001f, "monstat"},       {0x20000020, "monsrvstat"},
    {0x20000021, "allmonstat"},    {0x20000022, "icstat"},
    {0x20000023, "waitstat"},      {0x20000025, "mdagentinfo"},
    {0x20000026, "rscprop"},       {0x20000027, "monprop"},
    {0x2000002a, "clsaddinfo"},    {0x2000002b, "mdagentaddinfo"},
    {0x2000002e, "srvinfo_ex"},    {0x2000002f, "clsstat"},
    {0x20000030, "mgipinfo"},      {0x20000033, "clsinfo_ex"},
    {0x20000034, "srvstat_ex"},    {0x20000035, "allsrvstat_ex"},
    {0x20000037, "npinfo"},        {0x20000038, "nppinginfo"},
    {0x20000039, "npstat"},        {0x2000003c, "rsccommon"},
    {0x2000003d, "value"},         {0x2000003e, "moncommon"},
    {0x2000003f, "value"},         {0x20000040, "evtinfo"},
    {0x20000042, "srvaddinfo"},    {0x20000044, "srvgrp_srv_enum"},
    {0x20000045, "clsaddinfo_ex"}, {0x20000048, "allgrp_failover"},
    {0x2000004a, "monsrvret"},     {0x2000004b, "grp_srvgrp_enum"},
    {0x2000004e, "monstat"},       {0x2000004f, "monsrvstat"},
    {0x20000050, "allmonstat"},    {0x20000051, "clsjrainfo"},
    {0x20000053, "moncommon_ex"},  {0x20000054, "timeinfo_srv"},
    {0x20000055, "timeinfo_grp"},  {0x20000056, "timeinfo_mon"},
    {0x20000059, "monret"},        {0x1000005d, "ocwminfo"},
};

// Both ends are inclusive. Numbers between the ranges that no other table lists, such as
// 0x10000024, count as unknown.
struct CodeRange {
    int32_t first;
    int32_t last;
};

// Codes accepted with the payload left as it is.
constexpr CodeRange passthrough_codes[] = {
    {0x10000001, 0x10000023}, {0x10000025, 0x10000025}, {0x1000002a, 0x10000039},
    {0x1000003b, 0x1000004b}, {0x1000004e, 0x1000005c}, {0x20000001, 0x20000010},
    {0x20000028, 0x20000029}, {0x2000002c, 0x2000002d}, {0x20000032, 0x20000032},
    {0x20000036, 0x20000036}, {0x2000003a, 0x2000003b}, {0x20000041, 0x20000041},
    {0x20000043, 0x20000043}, {0x20000046, 0x20000047}, {0x20000049, 0x20000049},
    {0x20000052, 0x20000052}, {0x20000057, 0x20000058}, {0x2000005a, 0x2000005d},
};

}  // namespace

// The order of the tests decides. The two parameter replies 0x20000028 and 0x20000029 also lie in
// a passthrough range, so they must be recognised before the ranges are searched or they would be
// reported as passthrough.
CodeRule rule_for_code(int32_t code) {
    for (const CodeEntry& e : record_codes)
        if (e.code == code) return {Payload::record, find_converter(e.converter)};
    if (code == 0x20000028 || code == 0x20000029) return {Payload::param, nullptr};
    for (const CodeRange& r : passthrough_codes)
        if (code >= r.first && code <= r.last) return {Payload::passthrough, nullptr};
    return {Payload::unknown, nullptr};
}

// The size in the header is taken as the payload's real extent, so the buffer must hold that many
// bytes behind the header; a buffer from recv_data does. A null message gives -2, which differs
// from the -1 for an unknown code.
int convert_message(void* msg, Dir dir) {
    if (msg == nullptr) return -2;
    auto* hdr = static_cast<MOXAPI_HDR*>(msg);
    // Code and size must be read while the header is in host order, which is after the swap on
    // receipt and before it on sending. Read at the wrong moment, a size of 4 would appear as
    // 0x04000000, about 67 million bytes.
    if (dir == Dir::ntoh) convert_header(hdr, dir);
    int32_t code = hdr->code;
    uint32_t size = hdr->size;
    if (dir == Dir::hton) convert_header(hdr, dir);
    // With no payload there is nothing to choose a converter for, so even an unknown code returns
    // 0 here.
    if (size == 0) return 0;
    CodeRule rule = rule_for_code(code);
    switch (rule.kind) {
        case Payload::record:
            convert(*rule.conv, static_cast<uint8_t*>(msg) + MOXAPI_HDR_SIZE, size, dir);
            return 0;
        case Payload::passthrough:
        case Payload::param:
            return 0;
        case Payload::unknown:
            break;
    }
    return -1;
}

// Used in place of convert_message for parameter replies, whose code alone does not tell whether
// the payload starts with a number. The caller supplies that as type, and the code in the header
// is not examined. The size is read on the host-order side of the header swap, and a payload under
// 4 bytes is left alone.
void convert_param_message(void* msg, uint32_t type, Dir dir) {
    if (msg == nullptr) return;
    auto* hdr = static_cast<MOXAPI_HDR*>(msg);
    if (dir == Dir::ntoh) convert_header(hdr, dir);
    uint32_t size = hdr->size;
    if (dir == Dir::hton) convert_header(hdr, dir);
    if (size >= 4 && type == 1) swap32_at(static_cast<uint8_t*>(msg) + MOXAPI_HDR_SIZE);
}

}  // namespace apiconv

namespace {

const apiconv::Converter& named(const char* stem) {
    // The names below are the table's own; a miss is a programming error caught by the tests.
    return *apiconv::find_converter(stem);
}

// Common path of the named converters generated below: a null record is silently ignored,
// otherwise the stem is looked up on each call.
void run(const char* stem, void* rec, size_t size, apiconv::Dir dir) {
    if (rec != nullptr) apiconv::convert(named(stem), rec, size, dir);
}

// A negative int cast straight to size_t would become a huge length and defeat the bounds checks.
// It becomes 0 instead, with which convert changes nothing.
size_t payload_size(int size) {
    return size > 0 ? static_cast<size_t>(size) : 0;
}

}  // namespace

// The stem serves twice, as the function name and, turned into a string, as the lookup key, so it
// must match a name in the converter table exactly. The record's extent is sizeof(T), so the
// pointer must refer to a complete T.
#define DEF_FIXED(stem, T)                              \
    void stem##_hton(T* rec) {                          \
        run(#stem, rec, sizeof(T), apiconv::Dir::hton); \
    }                                                   \
    void stem##_ntoh(T* rec) {                          \
        run(#stem, rec, sizeof(T), apiconv::Dir::ntoh); \
    }
// For records followed by lists or other variable parts. The caller's size bounds the work and
// must be in host order, so when it comes from a received header, that header has to be converted
// first.
#define DEF_SIZED(stem, T)                                       \
    void stem##_hton(T* rec, int size) {                         \
        run(#stem, rec, payload_size(size), apiconv::Dir::hton); \
    }                                                            \
    void stem##_ntoh(T* rec, int size) {                         \
        run(#stem, rec, payload_size(size), apiconv::Dir::ntoh); \
    }
// The suffix goes at the end of the function name but directly behind the stem in the key:
// clsinfo_hton_ex looks up "clsinfo_ex", while clsinfo_hton looks up "clsinfo".
#define DEF_FIXED_EX(stem, T)                                 \
    void stem##_hton_ex(T* rec) {                             \
        run(#stem "_ex", rec, sizeof(T), apiconv::Dir::hton); \
    }                                                         \
    void stem##_ntoh_ex(T* rec) {                             \
        run(#stem "_ex", rec, sizeof(T), apiconv::Dir::ntoh); \
    }
#define DEF_SIZED_EX(stem, T)                                          \
    void stem##_hton_ex(T* rec, int size) {                            \
        run(#stem "_ex", rec, payload_size(size), apiconv::Dir::hton); \
    }                                                                  \
    void stem##_ntoh_ex(T* rec, int size) {                            \
        run(#stem "_ex", rec, payload_size(size), apiconv::Dir::ntoh); \
    }

// Each line defines the pair declared by the matching APICONV_ line in the header, and kind and
// type must agree in both places. A new record also needs its entry in the converter table,
// because the key is resolved only at run time and a missing one does not stop the build.
DEF_FIXED(clsinfo, MOX_CLS_INFO)
DEF_FIXED(clsaddinfo, MOX_CLSADD_INFO)
DEF_FIXED_EX(clsinfo, MOX_CLS_INFO_EX)
DEF_FIXED_EX(clsaddinfo, MOX_CLSADD_INFO_EX)
DEF_FIXED(mdagentinfo, MOX_MDAGENT_INFO)
DEF_FIXED(mdagentaddinfo, MOX_MDAGENTADD_INFO)
DEF_SIZED(srvinfo, MOX_SRV_INFO)
DEF_SIZED_EX(srvinfo, MOX_SRV_INFO_EX)
DEF_FIXED(srvaddinfo, MOX_SRVADD_INFO)
DEF_SIZED(grpinfo, MOX_GRP_INFO)
DEF_SIZED(rscinfo, MOX_RSC_INFO)
DEF_SIZED(rscprop, MOX_RSC_PROP)
DEF_SIZED(moninfo, MOX_MON_INFO)
DEF_SIZED(monprop, MOX_MON_PROP)
DEF_FIXED(icinfo, MOX_IC_INFO)
DEF_SIZED(srvstat, MOX_SRV_STAT)
DEF_SIZED(grpstat, MOX_GRP_STAT)
DEF_SIZED(rscstat, MOX_RSC_STAT)
DEF_SIZED(monstat, MOX_MON_STAT)
DEF_SIZED_EX(srvstat, MOX_SRV_STAT_EX)
DEF_SIZED(allsrvstat, MOX_ALLSRV_STAT)
DEF_SIZED(allgrpstat, MOX_ALLGRP_STAT)
DEF_SIZED(allmonstat, MOX_ALLMON_STAT)
DEF_SIZED_EX(allsrvstat, MOX_ALLSRV_STAT_EX)
DEF_SIZED(grpsrvstat, MOX_GRPSRV_STAT)
DEF_SIZED(rscsrvstat, MOX_RSCSRV_STAT)
DEF_SIZED(monsrvstat, MOX_MONSRV_STAT)
DEF_SIZED(icstat, MOX_IC_STAT)
DEF_SIZED(grprscstat, MOX_GRPRSC_STAT)
DEF_FIXED(waitstat, uint32_t)
DEF_FIXED(monret, int32_t)
DEF_FIXED(npinfo, MOX_NP_INFO)
DEF_SIZED(nppinginfo, MOX_NP_PING_INFO)
DEF_SIZED(npstat, MOX_NP_STAT)
DEF_FIXED(clsstat, MOX_CLS_STAT)
DEF_SIZED(rsccommon, MOX_RSC_COMMON)
DEF_SIZED(moncommon, MOX_MON_COMMON)
DEF_SIZED_EX(moncommon, MOX_MON_COMMON_EX)
DEF_SIZED(value, MOX_VALUE)
DEF_FIXED(mgipinfo, MOX_MGIP_INFO)
DEF_FIXED(evtinfo, MOX_EVT_INFO)
DEF_SIZED(srvgrp_srv_enum, MOX_NAME)
DEF_SIZED(grp_srvgrp_enum, MOX_NAME)
DEF_SIZED(allgrp_failover, MOX_RESULT)
DEF_SIZED(monsrvret, MOX_RESULT)
DEF_FIXED(clsjrainfo, MOX_CLSJRA_INFO)
DEF_SIZED(timeinfo_srv, MOX_TIME_INFO)
DEF_SIZED(timeinfo_grp, MOX_TIME_INFO)
DEF_SIZED(timeinfo_mon, MOX_TIME_INFO)
DEF_FIXED(ocwminfo, MOX_OCW_MINFO)
