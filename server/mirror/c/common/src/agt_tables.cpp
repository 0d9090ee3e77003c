// The agent protocol's tables: request names, what is checked per id, and the fields of
// every record, each written once.
#include <arpa/inet.h>
#include <endian.h>

#include <array>
#include <cstring>

#include "agt_proto.h"

namespace agt {
namespace {

// The index is the request id, so the order of these strings is data. Ids 52 and 68 hold an empty
// string to keep the later names at their places, and the names at 50 and 53 end in a space that
// belongs to them. Append new names at the end.
constexpr std::array<std::string_view, AGT_REQUEST_COUNT> kNames = {
    "agentCmdAgentStop",
    "agentCmdGetMirrorStatusInfo",
    "agentCmdSetPid",
    "agentCmdSetMirrorCpInfo",
    "agentCmdCheckActive",
    "agentCmdActiveMirror",
    "agentCmdRecoveryInfo",
    "agentCmdRecoveryMirror",
    "agentCmdRecoveryCancel",
    "agentCmdRecoveryShm",
    "agentCmdPortAction",
    "agentCmdGetDiffNum",
    "agentCmdReadBitmapData",
    "agentCmdGetBlkSize",
    "agentCmdSetBlkSize",
    "agentCmdGetNmpCnt",
    "agentCmdRecovery",
    "agentCmdSenseMirror",
    "agentCmdClearBitmap",
    "agentCmdSetNmpTime",
    "agentCmdGetMirrorActiveStatus",
    "agentCmdSetAgentStatus",
    "agentCmdGetDriverStatus",
    "agentCmdGetDeviceSize",
    "agentCmdRecoveryWeb",
    "agentCmdMdInfoWeb",
    "agentCmdGetInitFlag",
    "agentCmdDirctoryWeb",
    "agentCmdGetServerNameWeb",
    "agentCmdGetNmpListWeb",
    "agentCmdGetNmpDetailWeb",
    "agentCmdGetNetInfoWeb",
    "agentCmdGetDiffPercnetWeb",
    "agentCmdGetMirrorActiveStatusWeb",
    "agentCmdGetAgentStatusWeb",
    "agentCmdGetDriverStatusWeb",
    "agentCmdGetMirrorStatusWeb",
    "agentCmdGetNmpSize",
    "agentCmdSetNMPSize",
    "agentCmdGetNmpSizeWeb",
    "agentCmdGetSyncFlag",
    "agentCmdSetSyncFlag",
    "agentCmdGetScheduleFlag",
    "agentCmdSetScheduleFlag",
    "agentCmdGetModeFlag",
    "agentCmdGetIterationInfo",
    "agentCmdGetNMPSyncFlag",
    "agentCmdSetNMPSyncFlag",
    "agentCmdGetSyncmodeDiffcopyWeb",
    "agentCmdSingleForceRecovery",
    "agentCmdGetNMPDetail ",
    "agentCmdGetNMPNetinfo",
    "",
    "agentCmdGetBmpMaxNum ",
    "agentCmdIsolateMirrorWeb",
    "agentCmdIsolateMirror",
    "agentCmdActiveWeb",
    "agentCmdGetHdDetailInfo",
    "agentCmdGetHdNmpListWeb",
    "agentCmdGetHdGrpInfoWeb",
    "agentCmdGetHdCurrentInfoWeb",
    "agentCmdRecoveryHdWeb",
    "agentCmdHdGetCurSrv",
    "agentCmdHdOtherChangeCurSrv",
    "agentCmdHdOtherReleaseCurSrv",
    "agentCmdHdMakeCurSrv",
    "agentCmdHdReleaseCurSrv",
    "agentCmdHdSetCurSrv",
    "",
    "agentCmdGetNmpOkStatus",
    "agentCmdMdcSwitch",
    "agentCmdSetCompressFlag",
    "agentCmdGetCompressFlag",
    "agentCmdGetBlkCount",
};
// Pins two positions at compile time: a name dropped or inserted before id 50 shifts both checked
// entries and stops the build. Two names swapped elsewhere would still pass.
static_assert(kNames[50] == "agentCmdGetNMPDetail " && kNames[73] == "agentCmdGetBlkCount");

// Fills the rules in layers, and the order counts: the loops set single members first, then the
// alias entries replace whole rules and partly read back what the loops left. Ids that no line
// mentions keep the default rule.
consteval std::array<RequestRule, AGT_REQUEST_COUNT> make_rules() {
    std::array<RequestRule, AGT_REQUEST_COUNT> r{};
    for (int id : {0,  1,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 18, 19,
                   20, 21, 22, 23, 24, 26, 29, 30, 32, 36, 45, 46, 49, 54, 55}) {
        // Ids 54 and 55 are verified but get no size limit; the other ids in this list get both.
        r[id].verify = true;
        r[id].size_limit = id != 54 && id != 55;
    }
    for (int id : {2, 15, 17, 25, 27, 28, 31, 33, 34, 35, 39, 40, 41, 44, 52, 68})
        r[id].empty = true;
    // The gate is independent of the checks set above: id 38 is gated here without being verified,
    // while id 0 is verified without a gate.
    for (int id : {1,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 14, 16, 18,
                   19, 20, 23, 26, 37, 38, 45, 46, 47, 50, 51, 53, 57})
        r[id].gate = Gate::index_cur;
    for (int id : {62, 63, 64, 65, 66, 67}) r[id].gate = Gate::index;
    // Assigns the whole rule, in the order gate, alias offset, verify, size limit, empty. Anything
    // set earlier for this id is lost, so the flags are spelled out again.
    r[49] = {Gate::alias_cur, 100, true, true, false};
    r[55] = {Gate::alias_cur, 96, true, false, false};
    // The new rule is built from the old flags before it is assigned, so this must run after the
    // verify loop. Id 24 carries over true and true, id 61 false and false.
    for (int id : {24, 61}) r[id] = {Gate::alias_ok, 100, r[id].verify, r[id].size_limit, false};
    r[54] = {Gate::alias_ok, 96, true, false, false};
    // Same carry-over as above: 30, 32 and 36 stay verified with a size limit, while 48, 56, 59
    // and 60 stay without either.
    for (int id : {30, 32, 36, 48, 56, 59, 60})
        r[id] = {Gate::alias_ok, 92, r[id].verify, r[id].size_limit, false};
    return r;
}
// Has static storage, so request_rule can hand out references into it.
constexpr auto kRules = make_rules();

// The cast narrows to 16 bits without a warning, so offsets must stay below 65536.
constexpr FieldSpec f32(size_t offset) {
    return {static_cast<uint16_t>(offset), 4};
}
constexpr FieldSpec f64(size_t offset) {
    return {static_cast<uint16_t>(offset), 8};
}

// Fields of the nested records, placed at `base`.
template <size_t N, size_t M>
constexpr std::array<FieldSpec, N + M> join(const std::array<FieldSpec, N>& a,
                                            const std::array<FieldSpec, M>& b) {
    // Keeps the order of both lists and checks nothing; that the parts do not overlap is up to the
    // offsets given by the caller.
    std::array<FieldSpec, N + M> r{};
    for (size_t i = 0; i < N; ++i) r[i] = a[i];
    for (size_t i = 0; i < M; ++i) r[N + i] = b[i];
    return r;
}
template <size_t N>
constexpr std::array<FieldSpec, N> at(size_t base, const std::array<FieldSpec, N>& a) {
    // Shifts each offset by `base` and keeps the width: at(116, kTime) gives fields at 116, 120
    // and 124.
    std::array<FieldSpec, N> r{};
    for (size_t i = 0; i < N; ++i) r[i] = {static_cast<uint16_t>(base + a[i].offset), a[i].width};
    return r;
}
template <typename... F>
constexpr auto fields(F... f) {
    return std::array<FieldSpec, sizeof...(F)>{f...};
}

// Only the integers of the header are listed. Its text is left out on purpose of the walk in
// convert, which touches listed fields alone.
constexpr auto kRequestHead =
    fields(f32(offsetof(AGENT_REQUEST, iDataSize)), f32(offsetof(AGENT_REQUEST, iResultSize)),
           f32(offsetof(AGENT_REQUEST, iRequest)));
constexpr auto kResultHead = fields(f32(0), f32(4));
// Eight integers fill bytes 0 to 31. The text that starts at 32 is skipped, and the two integers
// behind it are found with offsetof.
constexpr auto kCpFlag =
    fields(f32(0), f32(4), f32(8), f32(12), f32(16), f32(20), f32(24), f32(28),
           f32(offsetof(PG_CP_FLAG_INFO, mountFlag)), f32(offsetof(PG_CP_FLAG_INFO, isIsolate)));
constexpr auto kTime = fields(f32(0), f32(4), f32(8));
constexpr auto kRecovery =
    fields(f32(0), f32(4), f32(8), f32(12), f32(16), f32(20), f32(24), f32(28));
constexpr auto kAgentStatus = fields(f32(0), f32(4), f32(8), f32(12), f32(16));
// Two 64-bit sizes at 8 and 16, where the older form has 32-bit ones at 8 and 12. Behind the
// 8-byte result head they land at 16 and 24, against 16 and 20, the places widen_old_result moves
// between.
constexpr auto kDetail = fields(f32(0), f32(4), f64(8), f64(16));
constexpr auto kDetailOld = fields(f32(0), f32(4), f32(8), f32(12));

constexpr auto kIndexReq = join(kRequestHead, fields(f32(92)));
constexpr auto kAgentStopReq = kRequestHead;  // `inpara` stays in the sender's order
// The parts follow each other without a gap: head 0 to 7, flags from 8, times from 116, recovery
// from 128, then two integers at 160 and 164, which makes 168 bytes. A nested record that grows
// moves every base behind it.
constexpr auto kFlagInfoRes =
    join(join(join(kResultHead, at(8, kCpFlag)), join(at(116, kTime), at(128, kRecovery))),
         fields(f32(160), f32(164)));
constexpr auto kSetCpFlagReq = join(join(kRequestHead, fields(f32(92), f32(96))), at(100, kCpFlag));
constexpr auto kIntRes = join(kResultHead, fields(f32(8)));
constexpr auto kSetAgentStatusReq = join(kRequestHead, fields(f32(92), f32(96), f32(100)));
constexpr auto kSetAgentStatusRes = join(kResultHead, at(8, kAgentStatus));
constexpr auto kDevSizeRes = join(kResultHead, fields(f64(8)));
constexpr auto kDetailRes = join(kResultHead, at(8, kDetail));
constexpr auto kDetailOldRes = join(kResultHead, at(8, kDetailOld));
constexpr auto kNetInfoRes = join(kResultHead, fields(f32(8), f32(12)));
constexpr auto kTwoIntReq = join(kRequestHead, fields(f32(92), f32(96)));
constexpr auto kThreeIntReq = join(kRequestHead, fields(f32(92), f32(96), f32(100)));
// The middle field is 64 bits wide, so the last one sits at 104. The older request uses
// kThreeIntReq, with 32 bits at 96 and the last field at 100, so the two lists cannot stand in for
// each other.
constexpr auto kSetNmpSizeReq = join(kRequestHead, fields(f32(92), f64(96), f32(104)));
constexpr auto kTwoIntRes = join(kResultHead, fields(f32(8), f32(12)));
// Bases add up from the nested sizes: 32 + 12 = 44, 44 + 108 = 152, 152 + 12 = 164, 164 + 108 =
// 272.
constexpr auto kMirrorStatus =
    join(join(join(fields(f32(0), f32(4), f32(8), f32(12), f32(16), f32(20), f32(24), f32(28)),
                   at(32, kTime)),
              join(at(44, kCpFlag), at(152, kTime))),
         join(at(164, kCpFlag), fields(f32(272), f32(276))));

// The size comes from the struct, the fields from the list, and nothing here compares them. The
// span only points at `f`, so the list must outlive the record; pass the namespace-level
// constants, not a temporary.
template <typename T, size_t N>
constexpr RecordSpec rec(const char* name, const std::array<FieldSpec, N>& f) {
    return RecordSpec{name, sizeof(T), std::span<const FieldSpec>(f)};
}

// Records with the same layout share one field list. Names must be unique, since find_record
// returns the first match.
const std::array kRecords = {
    rec<AGENT_REQUEST>("AGENT_REQUEST", kRequestHead),
    rec<AGENT_RESULT>("AGENT_RESULT", kResultHead),
    rec<AGENT_REQUEST_AGT_STOP>("AGENT_REQUEST_AGT_STOP", kAgentStopReq),
    rec<AGENT_REQUEST_NMP_INDEX>("AGENT_REQUEST_NMP_INDEX", kIndexReq),
    rec<AGENT_RESULT_NMP_FLAG_INFO>("AGENT_RESULT_NMP_FLAG_INFO", kFlagInfoRes),
    rec<AGENT_REQUEST_SET_CPFLAG>("AGENT_REQUEST_SET_CPFLAG", kSetCpFlagReq),
    rec<AGENT_RESULT_INT>("AGENT_RESULT_INT", kIntRes),
    rec<AGENT_REQUEST_SET_AGENTSTATUS>("AGENT_REQUEST_SET_AGENTSTATUS", kSetAgentStatusReq),
    rec<AGENT_RESULT_SET_AGENTSTATUS>("AGENT_RESULT_SET_AGENTSTATUS", kSetAgentStatusRes),
    rec<AGENT_RESULT_GET_DEVICE_SIZE>("AGENT_RESULT_GET_DEVICE_SIZE", kDevSizeRes),
    rec<AGENT_RESULT_GET_NMP_DETAIL>("AGENT_RESULT_GET_NMP_DETAIL", kDetailRes),
    rec<AGENT_RESULT_GET_NMP_DETAIL_OLD>("AGENT_RESULT_GET_NMP_DETAIL_OLD", kDetailOldRes),
    rec<AGENT_RESULT_GET_NMP_NETINFO>("AGENT_RESULT_GET_NMP_NETINFO", kNetInfoRes),
    rec<AGENT_REQUEST_SET_BLKSIZE>("AGENT_REQUEST_SET_BLKSIZE", kTwoIntReq),
    rec<AGENT_RESULT_GET_NMPSIZE>("AGENT_RESULT_GET_NMPSIZE", kDevSizeRes),
    rec<AGENT_REQUEST_SET_NMPSIZE>("AGENT_REQUEST_SET_NMPSIZE", kSetNmpSizeReq),
    rec<AGENT_REQUEST_SET_NMPSIZE_OLD>("AGENT_REQUEST_SET_NMPSIZE_OLD", kThreeIntReq),
    rec<AGENT_REQUEST_SETSCHEDULEFLAG>("AGENT_REQUEST_SETSCHEDULEFLAG", kTwoIntReq),
    rec<AGENT_REQUEST_GET_NMPSYNCFLAG>("AGENT_REQUEST_GET_NMPSYNCFLAG", kTwoIntReq),
    rec<AGENT_REQUEST_SET_NMPSYNCFLAG>("AGENT_REQUEST_SET_NMPSYNCFLAG", kThreeIntReq),
    rec<AGENT_REQUEST_SWITCH_MDC>("AGENT_REQUEST_SWITCH_MDC", kTwoIntReq),
    rec<AGENT_REQUEST_SET_COMPRESSFLAG>("AGENT_REQUEST_SET_COMPRESSFLAG", kThreeIntReq),
    rec<AGENT_RESULT_GET_COMPRESSFLAG>("AGENT_RESULT_GET_COMPRESSFLAG", kTwoIntRes),
    rec<MIRROR_STATUS>("MIRROR_STATUS", kMirrorStatus),
};

}  // namespace

// An id out of range gives an empty view, the same answer as ids 52 and 68, so an empty name alone
// does not tell whether the id exists.
std::string_view request_name(int id) {
    return id >= 0 && id < AGT_REQUEST_COUNT ? kNames[static_cast<size_t>(id)] : std::string_view{};
}

// The reference stays valid for the whole run, also for an id out of range, which gets the default
// rule.
const RequestRule& request_rule(int id) {
    static constexpr RequestRule kNone{};
    return id >= 0 && id < AGT_REQUEST_COUNT ? kRules[static_cast<size_t>(id)] : kNone;
}

std::span<const RecordSpec> records() {
    return kRecords;
}

// Compares the full text, case included, and returns null for an unknown name, so test the result
// unless the name is known to be listed.
const RecordSpec* find_record(std::string_view name) {
    for (const RecordSpec& r : kRecords)
        if (name == r.name) return &r;
    return nullptr;
}

// Works in place, and a second call on the same bytes undoes the first, so convert each buffer
// exactly once per crossing.
void convert(const RecordSpec& spec, std::span<uint8_t> bytes, Dir) {
    // Network order is a swap or nothing, its own inverse either way: one walk serves both.
    for (const FieldSpec& f : spec.fields) {
        // A field that is not wholly inside the buffer stays as it is, and the walk goes on. With
        // 14 bytes, a 64-bit field at 8 would end at 16 and is skipped.
        if (size_t{f.offset} + f.width > bytes.size()) continue;
        uint8_t* p = bytes.data() + f.offset;
        // The width must be 4 or 8, as anything else is handled as 8 bytes. The copies through a
        // local avoid unaligned access to the buffer.
        if (f.width == 4) {
            uint32_t v;
            std::memcpy(&v, p, 4);
            v = htonl(v);
            std::memcpy(p, &v, 4);
        } else {
            uint64_t v;
            std::memcpy(&v, p, 8);
            v = htobe64(v);
            std::memcpy(p, &v, 8);
        }
    }
}

}  // namespace agt
