// Byte order of the talk records: for every subcode the integers of its request and reply,
// described once as (offset, width) tables that apiconv's converter walks. The event and
// membership records inside talk records use the API's own tables for them.
//
// A growing reply carries its count first; the count must fit the bytes received before
// anything is converted, so a lying count can never lead the converter past the reply.
#include <arpa/inet.h>

#include <array>
#include <cstring>
#include <vector>

#include "api.h"
#include "apiconv.h"
#include "rc.h"

// Gives each subcode its request and reply sizes and turns the integers of talk records between
// host and network order, in place. request_spec and reply_converter pick a field description by
// subcode, and apiconv::convert applies it. For a reply with entries, the count is checked against
// the received size first and then limits how many entries are converted. Replies without a
// description, such as plain texts, pass through unchanged. Rows are found by position, so a row's
// place must equal its RC_TALK_ value.
const rc_talkctl_callback rc_api_talkctl_callbacks[RC_TALK_NUM] = {
    /* 0 GET_VER */ {4, 32},
    /* 1 GET_SHM */ {4, 16},
    /* 2 GET_GRP_STAT */ {36, 4},
    /* 3 GET_RSC_STAT */ {36, 4},
    /* 4 GET_MON_STAT */ {36, 4},
    /* 5 GET_RSC_FOCNT */ {36, 4},
    /* 6 GET_MON_FOCNT */ {36, 4},
    /* 7 GET_RSC_FREE */ {36, 128},
    /* 8 GET_GRP_SRV */ {36, 256},
    /* 9 SET_GRP_SRV */ {292, 0},
    /* 10 SRV_STOP */ {16, 0},
    /* 11 GRP_START */ {40, 0},
    /* 12 GRP_STOP */ {40, 0},
    /* 13 GRP_MOVE */ {40, 0},
    /* 14 TO_EXTEND */ {12, 0},
    /* 15 GET_GRP_END */ {4, 4},
    /* 16 GET_SHM2 */ {4, 4},
    /* 17 GET_GRP_FLG */ {36, 4},
    /* 18 SET_GRP_FLG */ {40, 0},
    /* 19 GET_VER_EX */ {4, 1568},
    /* 20 GET_RSC_SRV */ {100, 256},
    /* 21 SET_RSC_SRV */ {356, 0},
    /* 22 RSC_START */ {40, 0},
    /* 23 RSC_STOP */ {40, 0},
    /* 24 SETEVT_ONE */ {796, 0},
    /* 25 GET_SRV_FLG */ {4, 16},
    /* 26 GET_NPRSCSVSTAT */ {264, 4},
    /* 27 GET_SHM3 */ {4, 4},
    /* 28 SET_FSTOP_FLG */ {12, 0},
    /* 29 GET_CPUFREQ */ {4, 36},
    /* 30 GET_MON_RET */ {36, 4},
    /* 31 GET_MON_STAT_EX */ {68, 4},
    /* 32 GET_LOCALTIME */ {4, 64},
    /* 33 GET_RSC_DATA */ {4, 40},
    /* 34 GET_TIMEINFO_SRV */ {8, 128},
    /* 35 GET_TIMEINFO_GRP */ {44, 4},
    /* 36 GET_TIMEINFO_MON */ {44, 4},
    /* 37 CLEAR_TIMEINFO */ {264, 0},
    /* 38 DELIVER_TIMEINFO */ {8, 0},
    /* 39 GET_BW_FLG */ {4, 8},
    /* 40 GET_SHMOSM */ {8, 4},
    /* 41 SET_OCWMINFO */ {436, 0},
    /* 42 CHK_RSCSTAT */ {8, 16},
};

namespace {

using apiconv::Conv;
using apiconv::Converter;
using apiconv::FieldSpec;
using apiconv::RecordSpec;
using apiconv::Tail;

constexpr FieldSpec i32(uint32_t off) {
    return FieldSpec{off, 4, Conv::u32};
}

// Integers of the requests, after the code word.
constexpr std::array<FieldSpec, 2> f_4_8{i32(4), i32(8)};
constexpr std::array<FieldSpec, 1> f_4{i32(4)};
constexpr std::array<FieldSpec, 1> f_36{i32(36)};
constexpr std::array<FieldSpec, 1> f_260{i32(260)};
constexpr RecordSpec rq_4_8{"talk(4,8)", 12, f_4_8};
// Size 8 covers the code and one integer. CLEAR_TIMEINFO is 264 bytes long, but its remaining 256
// bytes are text, so converting the front is enough.
constexpr RecordSpec rq_4{"talk(4)", 8, f_4};
constexpr RecordSpec rq_env{"talk(env)", 40, f_36};
constexpr RecordSpec rq_svid{"talk(svid)", 264, f_260};
constexpr RecordSpec rq_stop{"talk(all,opt)", 16, f_4_8};
constexpr RecordSpec rq_time{"talk(type,num)", 44, f_4_8};

// Integers of the replies.
constexpr std::array<FieldSpec, 1> f_0{i32(0)};
constexpr std::array<FieldSpec, 2> f_0_4{i32(0), i32(4)};
constexpr std::array<FieldSpec, 4> f_0_12{i32(0), i32(4), i32(8), i32(12)};
// Offset 0 is left out because the header word of this reply is 0, which reads the same in either
// byte order.
constexpr std::array<FieldSpec, 3> f_4_12{i32(4), i32(8), i32(12)};
constexpr std::array<FieldSpec, 1> f_32{i32(32)};
constexpr RecordSpec rp_int{"talk int", 4, f_0};
constexpr RecordSpec rp_srvflg{"GET_SRV_FLG", 16, f_4_12};
constexpr RecordSpec rp_bwflg{"GET_BW_FLG", 8, f_4};
constexpr RecordSpec rp_rscdata{"GET_RSC_DATA", 40, f_0};
constexpr RecordSpec rp_chkrsc{"CHK_RSCSTAT", 16, f_0_4};
// The count must be the last word of a growing reply's head, here at offset 12: the size check and
// the conversion both look for it at head size - 4.
constexpr RecordSpec rp_shm_head{"GET_SHM", 16, f_0_12};
constexpr RecordSpec rp_count{"count", 4, f_0};
// No integers to convert, but the entry is still described: its 288 bytes bound the count and step
// the walk.
constexpr RecordSpec e_grpsrv{"grpsrv", 288, {}};
constexpr RecordSpec e_grpflg{"grpflg", 36, f_32};
constexpr RecordSpec e_rscsrv{"rscsrv", 352, {}};
constexpr RecordSpec e_tgrp{"timeinfo grp", 104, f_0_4};
constexpr RecordSpec e_tmon{"timeinfo mon", 100, f_0};

const RecordSpec* api_record(const char* conv) {
    const Converter* c = apiconv::find_converter(conv);
    return c != nullptr ? c->head : nullptr;
}

// A request with an API record at offset 4: that record's fields, moved behind the code.
class ShiftedSpec {
  public:
    // Offsets of the API record are relative to that record, so each grows by the 4 bytes of the
    // code: a field at 8 becomes 12 here.
    ShiftedSpec(const char* conv, const char* name, uint32_t size) {
        for (const FieldSpec& f : api_record(conv)->fields)
            fields_.push_back({f.offset + 4, f.width, f.conv});
        // The span points into the storage of `fields_`, so it is taken after the loop; a later
        // push_back could move that storage and leave the span dangling.
        spec_ = RecordSpec{name, size, std::span<const FieldSpec>(fields_)};
    }
    // A copied object would own a new vector while its span still pointed into the old one, hence
    // no copies.
    ShiftedSpec(const ShiftedSpec&) = delete;
    ShiftedSpec& operator=(const ShiftedSpec&) = delete;
    const RecordSpec* spec() const { return &spec_; }

  private:
    std::vector<FieldSpec> fields_;
    RecordSpec spec_{};
};

const RecordSpec* request_spec(int code) {
    // Both are built on the first call and live until the process ends, so the pointers handed out
    // below stay valid.
    static const ShiftedSpec evt("evtinfo", "SETEVT_ONE", 796);
    static const ShiftedSpec ocw("ocwminfo", "SET_OCWMINFO", 436);
    switch (code) {
        case RC_TALK_SRV_STOP:
            return &rq_stop;
        case RC_TALK_GRP_START:
        case RC_TALK_GRP_STOP:
        case RC_TALK_GRP_MOVE:
        case RC_TALK_RSC_START:
        case RC_TALK_RSC_STOP:
        case RC_TALK_SET_GRP_FLG:
            return &rq_env;
        case RC_TALK_TO_EXTEND:
        case RC_TALK_SET_FSTOP_FLG:
            return &rq_4_8;
        case RC_TALK_SETEVT_ONE:
            return evt.spec();
        case RC_TALK_GET_NPRSCSVSTAT:
            return &rq_svid;
        case RC_TALK_GET_TIMEINFO_SRV:
        case RC_TALK_CLEAR_TIMEINFO:
        case RC_TALK_DELIVER_TIMEINFO:
        case RC_TALK_GET_SHMOSM:
        case RC_TALK_CHK_RSCSTAT:
            return &rq_4;
        case RC_TALK_GET_TIMEINFO_GRP:
        case RC_TALK_GET_TIMEINFO_MON:
            return &rq_time;
        case RC_TALK_SET_OCWMINFO:
            return ocw.spec();
        // Null means the request holds nothing but the code and texts, and the caller then
        // converts nothing.
        default:
            return nullptr;
    }
}

// The reply's converter; growing replies list their entries behind the head.
Converter reply_converter(int code) {
    auto fixed = [](const RecordSpec* r) {
        return Converter{"talk", r, nullptr, Tail::none, false, 0};
    };
    auto growing = [](const RecordSpec* head, const RecordSpec* entry) {
        return Converter{"talk", head, entry, Tail::entries, false, 0};
    };
    switch (code) {
        case RC_TALK_GET_GRP_STAT:
        case RC_TALK_GET_RSC_STAT:
        case RC_TALK_GET_MON_STAT:
        case RC_TALK_GET_RSC_FOCNT:
        case RC_TALK_GET_MON_FOCNT:
        case RC_TALK_GET_GRP_END:
        case RC_TALK_GET_GRP_FLG:
        case RC_TALK_GET_NPRSCSVSTAT:
        case RC_TALK_GET_MON_RET:
        case RC_TALK_GET_MON_STAT_EX:
            return fixed(&rp_int);
        case RC_TALK_GET_SRV_FLG:
            return fixed(&rp_srvflg);
        case RC_TALK_GET_BW_FLG:
            return fixed(&rp_bwflg);
        case RC_TALK_GET_RSC_DATA:
            return fixed(&rp_rscdata);
        case RC_TALK_CHK_RSCSTAT:
            return fixed(&rp_chkrsc);
        case RC_TALK_GET_SHM:
            return growing(&rp_shm_head, &e_grpsrv);
        case RC_TALK_GET_SHM2:
            return growing(&rp_count, &e_grpflg);
        case RC_TALK_GET_SHM3:
            return growing(&rp_count, &e_rscsrv);
        case RC_TALK_GET_TIMEINFO_GRP:
            return growing(&rp_count, &e_tgrp);
        case RC_TALK_GET_TIMEINFO_MON:
            return growing(&rp_count, &e_tmon);
        case RC_TALK_GET_SHMOSM: {
            static const RecordSpec* ocw = api_record("ocwminfo");
            return growing(&rp_count, ocw);
        }
        // The null head marks a reply without integers; with Tail::none the count check passes it,
        // and the conversion returns before using the head.
        default:
            return fixed(nullptr);
    }
}

// Copies through a local double, so the data needs no 8-byte alignment.
void swap_double_at(void* data, size_t off) {
    double d = 0;
    std::memcpy(&d, static_cast<char*>(data) + off, sizeof d);
    d = rc_api_convert_double(d);
    std::memcpy(static_cast<char*>(data) + off, &d, sizeof d);
}

}  // namespace

// Reverses the eight bytes whatever the direction, so calling it twice restores the value: 1.0,
// bits 0x3FF0000000000000, becomes 0x000000000000F03F and back.
double rc_api_convert_double(double value) {
    uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    bits = __builtin_bswap64(bits);
    std::memcpy(&value, &bits, sizeof bits);
    return value;
}

// Takes no size: `data` must hold at least the bytes the description covers, which serve ensures
// through the table's minimum size. The code word at offset 0 is in no description and keeps its
// byte order.
int rc_api_convert_rctalk_idata(int code, void* data, int hton) {
    // The cast turns a negative code into a huge number, so one comparison covers both ends of the
    // range.
    if (static_cast<unsigned>(code) >= RC_TALK_NUM) {
        RCTR(1, "code failed(%d).", code);
        return RC_ERROR_OTHER;
    }
    if (const RecordSpec* spec = request_spec(code)) {
        Converter c{"talk", spec, nullptr, Tail::none, false, 0};
        apiconv::convert(c, data, spec->size, hton != 0 ? apiconv::Dir::hton : apiconv::Dir::ntoh);
    }
    return 0;
}

// Must run before the conversion, while the count is still in the order that `hton` implies.
// Unknown codes, empty data and replies without entries return 0, as there is no count to check.
int rc_api_check_rctalk_odata(int code, const void* data, int size, int hton) {
    if (static_cast<unsigned>(code) >= RC_TALK_NUM || size <= 0) return 0;
    Converter c = reply_converter(code);
    if (c.tail != Tail::entries) return 0;
    const size_t head = c.head->size;
    if (static_cast<size_t>(size) < head) return RC_ERROR_PARAM;
    uint32_t num = 0;
    std::memcpy(&num, static_cast<const char*>(data) + head - 4, 4);
    // With `hton` 0 the data came from the network, so the count is turned to host order in this
    // local copy only.
    if (hton == 0) num = ntohl(num);
    // Dividing the room left avoids an overflowing product. For GET_SHM with 592 bytes, (592 - 16)
    // / 288 gives 2: a count of 2 passes and 3 is refused. A negative count reads as a very large
    // one and is refused too.
    if (num > (static_cast<size_t>(size) - head) / c.entry->size) {
        RCTR(1, "num(%u) over size(%d) (c:%d).", num, size, code);
        return RC_ERROR_PARAM;
    }
    return 0;
}

int rc_api_convert_rctalk_odata(int code, void* data, int size, int hton) {
    if (static_cast<unsigned>(code) >= RC_TALK_NUM) {
        RCTR(1, "code failed(%d).", code);
        return RC_ERROR_OTHER;
    }
    if (data == nullptr || size <= 0) return 0;
    if (int r = rc_api_check_rctalk_odata(code, data, size, hton); r != 0) return r;
    Converter c = reply_converter(code);
    if (c.head == nullptr) return 0;
    size_t n = static_cast<size_t>(size);
    if (c.tail == Tail::entries) {
        // Only the entries the count names: bytes behind them carry no meaning.
        uint32_t num = 0;
        std::memcpy(&num, static_cast<char*>(data) + c.head->size - 4, 4);
        if (hton == 0) num = ntohl(num);
        // For GET_SHM with two entries this is 16 + 2 * 288 = 592; the check above already showed
        // that it does not exceed `size`.
        n = c.head->size + static_cast<size_t>(num) * c.entry->size;
    }
    apiconv::convert(c, data, n, hton != 0 ? apiconv::Dir::hton : apiconv::Dir::ntoh);
    // The doubles are not in the field table, so they are swapped here, the same way in both
    // directions. The last one ends at 32 + 8 = 40, hence the size condition.
    if (code == RC_TALK_GET_RSC_DATA && size >= 40)
        for (size_t off : {8u, 16u, 24u, 32u}) swap_double_at(data, off);
    return 0;
}
