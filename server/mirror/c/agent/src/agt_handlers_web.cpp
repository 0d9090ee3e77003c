// Handlers of the web manager's mirror queries (list, sizes, status, sync mode, hybrid-disk
// list, groups and current servers) and of the isolation it passes to the server that
// isolates. The web manager reads
// the header and then iDataSize - 8 bytes, so iDataSize is always the meaningful size.
#include <endian.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "agt_handlers.h"
#include "cs_text.h"
#include "ic_api.h"
#include "mdadmn.h"
#include "mdfunc_shm.h"
#include "moxlog_event.h"

namespace agt {
namespace {

constexpr int32_t kHybridListUnreadable = 0x23000E;
constexpr int32_t kIsolationRefused = 0x270055;
constexpr int kEventIsolateFailed = 31;
// Names that fit one answer buffer: 12 + 1040 x 9 of 10240 bytes.
constexpr int kMaxListedMirrors = 9;
constexpr int kHybridType = 1;
// Servers of both groups that fit one answer buffer: 592 + 260 x 37 of 10240 bytes.
constexpr int kMaxListedServers = 37;
constexpr int32_t kHbNodeUnreadable = 0x500010;
constexpr int32_t kHbStatusUnknown = 9;

// The library hands its lists over as raw pointers that this process must release with std::free,
// and the block from calloc in group_block needs the same. The default deleter would use delete,
// which does not match.
struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};

// The swap is done on the unsigned bits and carried back in a signed type, because the size fields
// of the web answers are filled with signed 64-bit values.
int64_t net64(MR_DEV_SIZE v) {
    return static_cast<int64_t>(htobe64(static_cast<uint64_t>(v)));
}

std::string alias_at(const Request& req, size_t offset) {
    return req.body_text(offset, AGT_ALIAS_SIZE);
}

// 1 while one of the mirror's connections is usable (status 0 or 1), else 2; nothing (and
// the code) when the connections cannot be read.
std::optional<int32_t> mdc_status(const std::string& alias, int& code) {
    DM_NETINFO_BOTH_SERVERS* raw = nullptr;
    // The list is put under its owner before the result is checked, so a list delivered beside a
    // failure is freed as well.
    const BOOL ok = DmGetNetInfo(alias.c_str(), &raw, &code);
    std::unique_ptr<DM_NETINFO_BOTH_SERVERS, FreeDeleter> list(raw);
    if (!ok || !list) {
        AGT_LOG(MOXLOG_LEVEL_ERROR, "DmGetNetInfo(%s) error<0x%x>", alias.c_str(), code);
        return std::nullopt;
    }
    // One usable connection is enough: statuses 3 and 1 give 1, statuses 2 and 3 give 2. A mirror
    // with no connections also gives 2, as the loop does not run.
    for (int i = 0; i < list->netcount; ++i)
        if (list->netinfo[i].status == 0 || list->netinfo[i].status == 1) return 1;
    return 2;
}

// The mirror's detail on both servers for the alias at 92, asked through this process's
// connector; nothing (and the status in `h`) when either fails.
std::optional<DM_NMP_DETAIL> detail_of(const Request& req, std::string& alias, AGENT_RESULT& h) {
    // Declared before the query so that it lives until the function returns. Without a working
    // connector the query is not tried and alias stays as the caller passed it.
    Connector connector;
    if (!connector.ok()) {
        h.iStatus = AGT_ERR_CONNECTOR;
        return std::nullopt;
    }
    // The alias is handed back as well, for callers that repeat it in their answer.
    alias = alias_at(req, offsetof(AGENT_REQUEST_MDALIAS_WEB, mdalias));
    DM_NMP_DETAIL detail{};
    int code = 0;
    if (!DmGetNmpInfo(alias.c_str(), &detail, &code)) {
        AGT_LOG(MOXLOG_LEVEL_ERROR, "DmGetNmpInfo(%s) error<0x%x>", alias.c_str(), code);
        h.iStatus = code;
        return std::nullopt;
    }
    return detail;
}

}  // namespace

Answer agentCmdGetNmpListWeb(const Request& req, Result& res) {
    auto& r = res.as<AGENT_RESULT_GETNMPLIST_WEB>();
    DM_NMPLIST_BOTH_SERVERS* raw = nullptr;
    int code = 0;
    const BOOL ok = DmGetNmpList(0, &raw, &code);
    // Takes ownership before the check, as in mdc_status. The entries are copied out below, so the
    // list can go when the handler returns.
    std::unique_ptr<DM_NMPLIST_BOTH_SERVERS, FreeDeleter> list(raw);
    int count = 0;
    if (!ok || !list) {
        AGT_LOG(MOXLOG_LEVEL_ERROR, "DmGetNmpList error<0x%x>", code);
        r.header.iStatus = code;
    } else {
        // No more names are sent than the limits passed to entries_sent allow. At the upper limit
        // the answer is 12 + 9 x 1040 = 9372 bytes; a tenth name would make 10412 and overrun the
        // 10240.
        count =
            std::min(list->nmpcount, entries_sent(req, offsetof(AGENT_RESULT_GETNMPLIST_WEB, names),
                                                  sizeof(PG_NMP_NAME), kMaxListedMirrors));
        // The names run on through the answer buffer, so they are addressed from its start and the
        // offset of the first one.
        auto* names = reinterpret_cast<PG_NMP_NAME*>(res.bytes.data() +
                                                     offsetof(AGENT_RESULT_GETNMPLIST_WEB, names));
        for (int i = 0; i < count; ++i) cs::copy_field(names[i].mdalias, list->nmplist[i].mdalias);
        r.nmp_count = net(count);
        r.header.iStatus = AGT_OK;
    }
    // The size counts at least one entry, even with no mirrors or after a failure: 12 + 1040 =
    // 1052 bytes for a count of 0 or 1, and 3132 for 3.
    r.header.iDataSize = static_cast<int32_t>(offsetof(AGENT_RESULT_GETNMPLIST_WEB, names) +
                                              sizeof(PG_NMP_NAME) * std::max(count, 1));
    return Answer::send;
}

Answer agentCmdGetNmpDetailWeb(const Request& req, Result& res) {
    auto& r = res.as<AGENT_RESULT_GETNMPDETAIL_WEB>();
    r.header.iDataSize = sizeof r;
    std::string alias;
    const std::optional<DM_NMP_DETAIL> detail = detail_of(req, alias, r.header);
    // detail_of has already put the reason into the header, and the size was set before the call,
    // so the answer is complete.
    if (!detail) return Answer::send;
    cs::copy_field(r.mdalias, alias);
    // The two servers keep the order in which the library lists them. Names and paths are copied
    // as text, and only the sizes need swapping.
    for (int side = 0; side < 2; ++side) {
        const PG_NMP_DETAIL& d = detail->pgNMPDetail[side];
        PG_NMP_DEVICE_SIZE& to = r.size[side];
        cs::copy_field(to.servername, d.servername);
        cs::copy_field(to.dppath, d.dppath);
        to.dev_size = net64(d.devices_size);
        to.nmp_size = net64(d.nmp_size);
    }
    r.header.iStatus = AGT_OK;
    return Answer::send;
}

Answer agentCmdGetMirrorStatusWeb(const Request& req, Result& res) {
    auto& r = res.as<AGENT_RESULT_GETMIRRORSTATUS_WEB>();
    r.header.iDataSize = sizeof r;
    // Kept in the handler's own scope because two queries follow, the status and then, in
    // mdc_status, the connections.
    Connector connector;
    if (!connector.ok()) {
        r.header.iStatus = AGT_ERR_CONNECTOR;
        return Answer::send;
    }
    const std::string alias = alias_at(req, offsetof(AGENT_REQUEST_MDALIAS_WEB, mdalias));
    DM_MIRROR_STATUSINFO status{};
    int code = 0;
    if (!DmMirrorStatus(alias.c_str(), &status, &code)) {
        AGT_LOG(MOXLOG_LEVEL_ERROR, "DmMirrorStatus(%s) error<0x%x>", alias.c_str(), code);
        r.header.iStatus = code;
        return Answer::send;
    }
    // Asked before anything is written into the body, so a failure here does not send half a
    // status. The code comes back through the reference.
    const std::optional<int32_t> mdc = mdc_status(alias, code);
    if (!mdc) {
        r.header.iStatus = code;
        return Answer::send;
    }
    r.mirrorstatus = net(status.mirrorstatus);
    // Copied member by member because a side mixes a text name with integers, and each integer
    // needs its own conversion. A member added to the struct has to be added here, or it will not
    // reach the web manager.
    for (int side = 0; side < 2; ++side) {
        const PG_MIRROR_STATUSINFO& s = status.pgMirrorStatus[side];
        PG_MIRROR_STATUSINFO& to = r.info[side];
        cs::copy_field(to.serverName, s.serverName);
        to.color = net(s.color);
        to.lastupdatetm = net(s.lastupdatetm);
        to.mirrorbrktm = net(s.mirrorbrktm);
        to.mediaerr = net(s.mediaerr);
        to.driverStatus = net(s.driverStatus);
        to.activeStatus = net(s.activeStatus);
        to.isolate = net(s.isolate);
        to.dirty = net(s.dirty);
    }
    r.mdcstatus = net(*mdc);
    r.header.iStatus = AGT_OK;
    return Answer::send;
}

Answer agentCmdGetSyncmodeDiffcopyWeb(const Request& req, Result& res) {
    auto& r = res.as<AGENT_RESULT_SYNCMODE_DIFFCOPY_WEB>();
    r.header.iDataSize = sizeof r;
    // Needed for the call to detail_of only; this answer does not repeat the alias.
    std::string alias;
    const std::optional<DM_NMP_DETAIL> detail = detail_of(req, alias, r.header);
    if (!detail) return Answer::send;
    cs::copy_field(r.ex.servername1, detail->pgNMPDetail[0].servername);
    cs::copy_field(r.ex.servername2, detail->pgNMPDetail[1].servername);
    // These three come from the detail as a whole, not from one of its two sides, so they are sent
    // once.
    r.ex.syncmode = net(detail->sync_mode);
    r.ex.syncswitch = net(detail->sync_switch);
    r.ex.diffflag = net(detail->diff_recovery);
    r.header.iStatus = AGT_OK;
    return Answer::send;
}

Answer agentCmdGetHdNmpListWeb(const Request& req, Result& res) {
    auto& r = res.as<AGENT_RESULT_GETHDNMPLIST_WEB>();
    PG_ALIAS_INFO aliases{};
    int code = 0, count = 0;
    if (!TarvosGetShmALLNmpAliasFromType(kHybridType, &aliases, &code)) {
        AGT_LOG(MOXLOG_LEVEL_ERROR, "TarvosGetShmALLNmpAliasFromType error<0x%x>", code);
        r.header.iStatus = kHybridListUnreadable;
    } else {
        // A negative count from the shared data becomes 0, and the upper bound keeps the names
        // within the answer.
        count = std::clamp(aliases.nmp_count, 0,
                           entries_sent(req, offsetof(AGENT_RESULT_GETHDNMPLIST_WEB, names),
                                        sizeof(PG_NMP_HD_NAME), MDFUNC_SHM_MAX_NMP));
        auto* names = reinterpret_cast<PG_NMP_HD_NAME*>(
            res.bytes.data() + offsetof(AGENT_RESULT_GETHDNMPLIST_WEB, names));
        for (int i = 0; i < count; ++i) {
            const char* alias = aliases.pg_single_alias[i].mdalias;
            // Copies no more than the field holds and adds no terminator. An alias that fills the
            // field goes out without a closing zero, so its reader has to stop at the field's
            // size.
            std::memcpy(names[i].hdalias, alias, strnlen(alias, sizeof names[i].hdalias));
        }
        r.nmp_count = net(count);
        r.header.iStatus = AGT_OK;
    }
    // The same rule as in the mirror list: at least one entry is counted, also after a failure,
    // when count is still 0.
    r.header.iDataSize = static_cast<int32_t>(offsetof(AGENT_RESULT_GETHDNMPLIST_WEB, names) +
                                              sizeof(PG_NMP_HD_NAME) * std::max(count, 1));
    return Answer::send;
}

namespace {

// One group's block of answer 59 at `at`: the names of its first `count` servers and their
// disk-heartbeat states; false when the states cannot be read at all.
bool group_block(int index, const std::string& alias, const HD_SIG_SVG_SRVNAME_INFO& group,
                 int count, uint8_t* at) {
    // Room for one server even when count is 0, so the whole struct is backed by memory. The block
    // is built in host order here and copied into the answer once it is complete.
    const size_t size = offsetof(PG_HD_SVG_STATUS, srvStatList) +
                        sizeof(PG_HD_SERVER_STATUS) * static_cast<size_t>(std::max(count, 1));
    std::unique_ptr<PG_HD_SVG_STATUS, FreeDeleter> svg(
        static_cast<PG_HD_SVG_STATUS*>(std::calloc(1, size)));
    if (!svg) return false;
    cs::copy_field(svg->hdName, alias);
    std::memcpy(svg->svgName, group.grpname, strnlen(group.grpname, sizeof group.grpname));
    // In host order for now, because DiskHbGetSvgStatByIndex gets this struct. It is swapped only
    // after the last use on this server.
    svg->srvNum = count;
    for (int i = 0; i < count; ++i)
        cs::copy_field(svg->srvStatList[i].srvName, group.servername[i]);
    int code = 0;
    // The names are already in the list when the states are asked for. An empty group skips the
    // call and sends its head alone.
    if (count > 0 && !DiskHbGetSvgStatByIndex(index, svg.get(), &code)) {
        AGT_LOG(MOXLOG_LEVEL_ERROR, "DiskHbGetSvgStatByIndex(%d, %s) error<0x%x>", index,
                svg->svgName, code);
        // This code is the one failure that does not spoil the answer: the servers are still
        // listed, each with an unknown state. With any other code the caller drops both groups.
        if (code != kHbNodeUnreadable) return false;
        // Stored in host order like the states the call reads, because the loop below masks and
        // swaps them all: 9 stays 9, while 0x20001 would be cut to 1.
        for (int i = 0; i < count; ++i) svg->srvStatList[i].status = kHbStatusUnknown;
    }
    // Only the low half tells the reader anything: the states that differ in the high half
    // (holding, taking over) are all online to it.
    for (int i = 0; i < count; ++i)
        svg->srvStatList[i].status =
            net(static_cast<int32_t>(static_cast<uint32_t>(svg->srvStatList[i].status) & 0xFFFF));
    svg->srvNum = net(count);
    // Copies the head and exactly count entries; for an empty group the spare entry is taken off
    // again. This must equal the step by which the caller moves its position, or the second group
    // would not start where the first ends.
    std::memcpy(at, svg.get(), size - (count == 0 ? sizeof(PG_HD_SERVER_STATUS) : 0));
    return true;
}

}  // namespace

Answer agentCmdGetHdGrpInfoWeb(const Request& req, Result& res) {
    constexpr size_t kBlockHead = offsetof(PG_HD_SVG_STATUS, srvStatList);
    // A failed answer has the size of two blocks with one empty server each: 592 + 2 x 260 = 1112.
    constexpr int32_t kFailedSize = sizeof(AGENT_RESULT) + 2 * kBlockHead + 2 * 260;
    static_assert(kFailedSize == 1112);
    auto& h = res.header();
    // Set first, so the early returns below need only a status.
    h.iDataSize = kFailedSize;
    Connector connector;
    if (!connector.ok()) {
        h.iStatus = AGT_ERR_CONNECTOR;
        return Answer::send;
    }
    const std::string alias =
        req.body_text(offsetof(AGENT_REQUEST_HDALIAS_WEB, hdalias), AGT_WEB_HD_ALIAS);
    int index = 0, code = 0;
    HD_BOTH_SVG_SRVNAME_INFO groups{};
    // The alias gives the index and the index gives the groups; if the first lookup fails the
    // second is not tried, so the index is not used unset.
    if (!TarvosGetNmpindexFromNmpalias(alias.c_str(), &index, &code) ||
        !TarvosGetShmNmpGrpInfoFromIndex(index, &groups, &code)) {
        AGT_LOG(MOXLOG_LEVEL_ERROR, "server groups of <%s> error<0x%x>", alias.c_str(), code);
        h.iStatus = AGT_ERR_LOOKUP;
        return Answer::send;
    }
    // The local group first and whole; the other group gets what room is left.
    int left = entries_sent(req, sizeof(AGENT_RESULT) + 2 * kBlockHead, sizeof(PG_HD_SERVER_STATUS),
                            kMaxListedServers);
    size_t at = sizeof(AGENT_RESULT);
    for (const HD_SIG_SVG_SRVNAME_INFO& group : groups.pg_group_info) {
        // A negative server count becomes 0, and the rest is cut to the array's size and the room
        // left. With room for 5, groups of 4 and 3 servers send 4 and 1. At the upper limit of 37
        // the answer is 592 + 37 x 260 = 10212 bytes.
        const int count = std::min({std::max(group.servercount, 0), MDFUNC_SVG_MAX_SERVERS, left});
        if (!group_block(index, alias, group, count, res.bytes.data() + at)) {
            // The first group may already be in the buffer when the second fails. Clearing
            // everything wipes the header too, so size and status are both set again.
            res.bytes.fill(0);
            h.iDataSize = kFailedSize;
            h.iStatus = AGT_ERR_LOOKUP;
            return Answer::send;
        }
        left -= count;
        at += kBlockHead + sizeof(PG_HD_SERVER_STATUS) * static_cast<size_t>(count);
    }
    // The blocks lie back to back, so the position reached is the size: groups of 3 and 2 servers
    // give 592 + 5 x 260 = 1892 bytes, and two empty groups give 592.
    h.iDataSize = static_cast<int32_t>(at);
    h.iStatus = AGT_OK;
    return Answer::send;
}

Answer agentCmdGetHdCurrentInfoWeb(const Request& req, Result& res) {
    auto& r = res.as<AGENT_RESULT_GETCURRENTINFO_WEB>();
    r.header.iDataSize = sizeof r;
    Connector connector;
    if (!connector.ok()) {
        r.header.iStatus = AGT_ERR_CONNECTOR;
        return Answer::send;
    }
    const std::string alias =
        req.body_text(offsetof(AGENT_REQUEST_HDALIAS_WEB, hdalias), AGT_WEB_HD_ALIAS);
    PG_SERVERS_NAMES names{};
    int code = 0;
    if (!DmNormalConfirmCurrent(0, alias.c_str(), &names, &code)) {
        AGT_LOG(MOXLOG_LEVEL_ERROR, "DmNormalConfirmCurrent(%s) error<0x%x>", alias.c_str(), code);
        // A current server that is just changing keeps its own code, so the web manager can tell
        // it from a lasting failure; everything else becomes AGT_ERR_CUR_UNCONFIRMED.
        r.header.iStatus =
            code == AGT_ERR_CUR_SRV_CHANGING ? AGT_ERR_CUR_SRV_CHANGING : AGT_ERR_CUR_UNCONFIRMED;
        return Answer::send;
    }
    PG_BOTH_CURRENT_GRP_INFO detail{};
    // The confirmed names go in before JupGetHdCurDetail, which receives this same struct; filled
    // in afterwards they would come too late for it.
    for (int g = 0; g < 2; ++g)
        cs::copy_field(detail.current_grp_info[g].curservername, names.svname[g]);
    if (!JupGetHdCurDetail(alias.c_str(), &detail, &code)) {
        AGT_LOG(MOXLOG_LEVEL_ERROR, "JupGetHdCurDetail(%s) error<0x%x>", alias.c_str(), code);
        r.header.iStatus = code;
        return Answer::send;
    }
    const std::optional<int32_t> mdc = mdc_status(alias, code);
    if (!mdc) {
        r.header.iStatus = code;
        return Answer::send;
    }
    r.sync_mode = net(detail.sync_mode);
    r.sync_switch = net(detail.sync_switch);
    r.diff_recovery = net(detail.diff_recovery);
    for (int g = 0; g < 2; ++g) {
        const PG_CURRENT_GRP_INFO& d = detail.current_grp_info[g];
        PG_CURRENT_GRP_INFO& to = r.grp[g];
        // Copies the whole group first, which brings the text fields along; the numbers are then
        // replaced in network order.
        to = d;
        to.servercount = net(d.servercount);
        // Each value is swapped in place, so this has to follow the copy and each field may be
        // listed only once: on a little-endian machine a second swap would turn it back.
        for (int32_t* v : {&to.lastupdatetm, &to.mirrorbrktm, &to.color, &to.isolate, &to.dirty,
                           &to.activestatus, &to.mediaerr})
            *v = net(*v);
        to.dev_size = net64(d.dev_size);
        to.nmp_size = net64(d.nmp_size);
    }
    r.mdcstatus = net(*mdc);
    r.header.iStatus = AGT_OK;
    return Answer::send;
}

Answer agentCmdIsolateMirror(const Request& req, Result& res) {
    auto& r = res.header();
    r.iDataSize = sizeof(AGENT_RESULT);
    Connector connector;
    if (!connector.ok()) {
        r.iStatus = AGT_ERR_CONNECTOR;
        return Answer::send;
    }
    const std::string alias = alias_at(req, offsetof(AGENT_REQUEST_ISOLATE_WEB, mdalias));
    const int wanted = req.body_int(offsetof(AGENT_REQUEST_ISOLATE_WEB, actionFlag));
    int code = 0;
    const int allowed = CheckIsolateCondition(alias.c_str(), &code);
    // The check names the action the mirror's state allows, and the request goes ahead only if it
    // asks for exactly that one. The separate test for -1 keeps a request carrying -1 from
    // matching a failed check.
    if (allowed == -1 || allowed != wanted) {
        AGT_LOG(MOXLOG_LEVEL_ERROR, "status error for isolation. alias=%s, actionflag=%d",
                alias.c_str(), wanted);
        // A refusal also raises an event with the alias, besides the log line.
        moxlog::event(g_log, kEventIsolateFailed, __FILE__, __LINE__, __func__, "", alias.c_str());
        r.iStatus = kIsolationRefused;
        return Answer::send;
    }
    DmIsolateMirror(alias.c_str(), &code);
    r.iStatus = code;
    return Answer::send;
}

}  // namespace agt
