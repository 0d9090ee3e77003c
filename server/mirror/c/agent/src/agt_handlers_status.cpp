// Handlers of the local mirror status and the agent status.
#include <arpa/inet.h>
#include <endian.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <span>

#include "agt_handlers.h"
#include "agt_hold.h"
#include "mdadmn.h"
#include "mdfunc_ioctl.h"
#include "mdfunc_shm.h"

namespace agt {
namespace {

// Fixed answers for a failed read. Where a handler sends one of these, the library's code is only
// in the log; a failed JupGetNmpInfo, by contrast, sends the library's code itself.
constexpr int32_t kOkStatusUnreadable = 0x27007c;
constexpr int32_t kCpUnreadable = 0x270011;
constexpr int32_t kNmpPathUnreadable = 0x280011;
constexpr int32_t kActiveStatusUnreadable = 0x27002d;
// A peer's clean stop in request 21's words (agt_hold.cpp sends them); refused with the
// code of a mirror that is not active here.
constexpr int32_t kPeerLeftFlag = 1, kPeerLeftStatus = 0;
constexpr int32_t kPeerLeftNotActive = MDADMN_ERR_NOT_ACTIVE;

// One flag word of the local cluster partition of the mirror the request names: the
// status, and the flag when it was read.
int32_t read_cp_flag(const Request& req, int mask, int32_t PG_CP_FLAG_INFO::*flag, int32_t& value) {
    // The mask and the member pointer have to name the same word, as PG_CP_ACTIVE_FLAG goes with
    // isActive and PG_CP_INIT_FLAG with isInit. On failure value is not touched, so the callers
    // set it to 0 beforehand.
    PG_NMPINFO info;
    int code = 0;
    const int index = index_of(req);
    if (!JupGetNmpInfo(index, &info, &code)) {
        AGT_LOG(MOXLOG_LEVEL_ERROR, "JupGetNmpInfo(%d) error<0x%x>", index, code);
        // A mirror that cannot be looked up gives the library's code, while a partition that
        // cannot be read gives kCpUnreadable. agentCmdGetInitFlag depends on that difference.
        return code;
    }
    // Zeroed first, so a word the call does not fill reads as 0 and not as stack contents.
    PG_CP_FLAG_INFO cp{};
    if (!TarvosGetFlagFromCP(info.nmp_sever_info.cppath, mask, &cp, &code)) {
        AGT_LOG(MOXLOG_LEVEL_ERROR, "TarvosGetFlagFromCP(%s) error<0x%x>",
                info.nmp_sever_info.cppath, code);
        return kCpUnreadable;
    }
    value = cp.*flag;
    return AGT_OK;
}

}  // namespace

// Logged; the one word it carries is a peer's clean stop (agt_hold.h), kept for a mirror
// that runs here. The agent reads as up.
Answer agentCmdSetAgentStatus(const Request& req, Result& res) {
    // In a clean-stop request this word is used as a mirror index counted from 0; the message
    // further down prints it plus one, so index 0 is logged as NMP1.
    const int index = req.body_int(offsetof(AGENT_REQUEST_SET_AGENTSTATUS, serverIndex));
    const int setflag = req.body_int(offsetof(AGENT_REQUEST_SET_AGENTSTATUS, setflag));
    const int status = req.body_int(offsetof(AGENT_REQUEST_SET_AGENTSTATUS, status));
    AGT_LOG(MOXLOG_LEVEL_INFO, "serverIndex<%d> setflag<%d> status<%d>", index, setflag, status);
    auto& r = res.as<AGENT_RESULT_SET_AGENTSTATUS>();
    r.agentstatus.pg_agent_pid_status[0].agent_status = net(1);
    // OK is the starting answer. Words that are not a clean stop, such as setflag 1 with status 1,
    // or an index outside 0 to MDFUNC_SHM_MAX_NMP - 1, are logged and answered OK without changing
    // anything.
    r.header.iStatus = AGT_OK;
    r.header.iDataSize = sizeof r;
    // The index is checked here because set_peer_left below is called with it directly.
    if (setflag == kPeerLeftFlag && status == kPeerLeftStatus && index >= 0 &&
        index < MDFUNC_SHM_MAX_NMP) {
        int32_t active = 0;
        const int32_t read =
            read_cp_flag(req, PG_CP_ACTIVE_FLAG, &PG_CP_FLAG_INFO::isActive, active);
        // The mark is kept only if the active flag was read and is 1. A flag that could not be
        // read must not pass for an inactive mirror, so the two cases get different answers below.
        if (read == AGT_OK && active == 1) {
            agt::set_peer_left(index, true);
            AGT_LOG(MOXLOG_LEVEL_INFO, "NMP%d: the peer stopped, its side marked behind",
                    index + 1);
        } else {
            // With the flag read as 0 the answer is kPeerLeftNotActive; with the partition
            // unreadable it is 0x270011. Either way the peer learns that its stop was not recorded
            // here.
            r.header.iStatus = read == AGT_OK ? kPeerLeftNotActive : read;
        }
    }
    return Answer::send;
}

Answer agentCmdGetNmpOkStatus(const Request& req, Result& res) {
    auto& r = res.as<AGENT_RESULT_GET_NMP_OK_STATUS>();
    r.header.iDataSize = sizeof r;
    const int index = req.body_int(offsetof(AGENT_REQUEST_NMP_INDEX, indexOfNMP));
    int status = 0, code = 0;
    if (!TarvosGetShmTraceNmpOkStatusByIndex(index, &status, &code)) {
        AGT_LOG(MOXLOG_LEVEL_ERROR, "TarvosGetShmTraceNmpOkStatusByIndex(%d) error<0x%x>", index,
                code);
        // An unreadable status is sent as 2 beside the error code, not as 0, so a requester that
        // looks only at the body does not get a plain zero.
        r.nmpOkStatus = net(2);
        r.header.iStatus = kOkStatusUnreadable;
        return Answer::send;
    }
    r.nmpOkStatus = net(status);
    r.header.iStatus = AGT_OK;
    return Answer::send;
}

Answer agentCmdCheckActive(const Request& req, Result& res) {
    auto& r = res.as<AGENT_RESULT_CHECK_ACTIVE>();
    // Stays 0 when read_cp_flag fails before it has a value.
    int32_t active = 0;
    r.header.iStatus = read_cp_flag(req, PG_CP_ACTIVE_FLAG, &PG_CP_FLAG_INFO::isActive, active);
    // The result is 0 both for an inactive mirror and for one whose flag could not be read; only
    // iStatus separates the two.
    r.result = net(r.header.iStatus == AGT_OK ? active : 0);
    r.header.iDataSize = sizeof r;
    return Answer::send;
}

Answer agentCmdGetMirrorActiveStatus(const Request& req, Result& res) {
    auto& r = res.as<AGENT_RESULT_GET_MIRRORACTIVESTATUS>();
    r.header.iDataSize = sizeof r;
    PG_NMPINFO info;
    int code = 0, active = 0;
    const int index = index_of(req);
    // Close to agentCmdCheckActive, but the answer comes from JupGetMirrorActiveStatus on the same
    // cppath and not from the flag word, and an unreadable state has its own code,
    // kActiveStatusUnreadable.
    if (!JupGetNmpInfo(index, &info, &code)) {
        AGT_LOG(MOXLOG_LEVEL_ERROR, "JupGetNmpInfo(%d) error<0x%x>", index, code);
        r.header.iStatus = code;
    } else if (!JupGetMirrorActiveStatus(info.nmp_sever_info.cppath, &active, &code)) {
        AGT_LOG(MOXLOG_LEVEL_ERROR, "JupGetMirrorActiveStatus(%s) error<0x%x>",
                info.nmp_sever_info.cppath, code);
        r.header.iStatus = kActiveStatusUnreadable;
    } else {
        r.header.iStatus = AGT_OK;
    }
    // The value is sent only after full success; a failed lookup or read sends 0.
    r.mactive_status = net(r.header.iStatus == AGT_OK ? active : 0);
    return Answer::send;
}

Answer agentCmdGetInitFlag(const Request& req, Result& res) {
    auto& r = res.as<AGENT_RESULT_GET_INITFLAG>();
    int32_t init = 0;
    // Three outcomes follow: a flag read as 1 is sent as 1 with AGT_OK, an unreadable partition as
    // -1 with 0x270011, and a failed lookup as 0 with the library's code.
    r.header.iStatus = read_cp_flag(req, PG_CP_INIT_FLAG, &PG_CP_FLAG_INFO::isInit, init);
    // A partition that cannot be read says -1; a mirror that cannot be found says nothing.
    r.initflag = net(r.header.iStatus == AGT_OK          ? init
                     : r.header.iStatus == kCpUnreadable ? -1
                                                         : 0);
    r.header.iDataSize = sizeof r;
    return Answer::send;
}

Answer agentCmdGetDeviceSize(const Request& req, Result& res) {
    auto& r = res.as<AGENT_RESULT_GET_DEVICE_SIZE>();
    r.header.iDataSize = sizeof r;
    const int index = index_of(req);
    char path[1024] = {};
    int code = 0;
    MR_DEV_SIZE size = 0;
    // The size is asked for by path, so the index is turned into a path first. That failure has a
    // fixed code, whereas a failed size read passes the library's code on.
    if (!TarvosGetShmNmpPath(0, index, path, &code)) {
        AGT_LOG(MOXLOG_LEVEL_ERROR, "TarvosGetShmNmpPath(%d) error<0x%x>", index, code);
        r.header.iStatus = kNmpPathUnreadable;
    } else if (!JupGetDevSize(path, &size, &code)) {
        AGT_LOG(MOXLOG_LEVEL_ERROR, "JupGetDevSize(%s) error<0x%x>", path, code);
        r.header.iStatus = code;
    } else {
        r.header.iStatus = AGT_OK;
    }
    // Written on every path, in 64-bit big-endian order. After a failed path lookup it is still
    // the initial 0.
    r.devsize = htobe64(size);
    return Answer::send;
}

}  // namespace agt

namespace agt {
namespace {

constexpr int32_t kCpWriteFailed = 0x270012;
constexpr int32_t kNetInfoUnreadable = 0x23000e;
// Sent twice when the driver state cannot be read, as the status and as the value in the body.
constexpr int32_t kDriverDown = -1;
// A bit and not a state of its own: it is added to a driver state of 1, which makes 3.
constexpr int32_t kDriverHolds = 2;

// Converts a record's body by its field table; the header stays as the handler set it.
template <typename T>
void body_to_net(T& record, const char* name) {
    // The conversion is given the span of the whole record, so the header is copied out first and
    // put back afterwards; otherwise a status already set in host order could be swapped here. The
    // name has to be one the field table knows, since the result of find_record is used at once.
    const AGENT_RESULT header = record.header;
    convert(*find_record(name),
            std::span<uint8_t>(reinterpret_cast<uint8_t*>(&record), sizeof record), Dir::hton);
    record.header = header;
}

}  // namespace

// The local side of a mirror as the status judgement reads it: CP flags, driver times,
// recovery record, clock and driver state, converted only when all of them were read.
Answer agentCmdGetMirrorStatusInfo(const Request& req, Result& res) {
    auto& r = res.as<AGENT_RESULT_NMP_FLAG_INFO>();
    r.header.iDataSize = sizeof r;
    const int index = index_of(req);
    PG_NMPINFO info;
    int code = 0;
    // The parts are read straight into the answer, in host order, and the first failure skips the
    // rest. A failed answer may therefore hold parts that were read but never converted; the
    // requester must not use the body unless the status is AGT_OK.
    if (!JupGetNmpInfo(index, &info, &code)) {
        AGT_LOG(MOXLOG_LEVEL_ERROR, "JupGetNmpInfo(%d) error<0x%x>", index, code);
    } else if (!TarvosGetFlagFromCP(info.nmp_sever_info.cppath, PG_CP_ALL_FLAG, &r.cpInfo, &code)) {
        AGT_LOG(MOXLOG_LEVEL_ERROR, "TarvosGetFlagFromCP(%s) error<0x%x>",
                info.nmp_sever_info.cppath, code);
    } else if (!TarvosGetTimeFromDriver(info.mdname, 15, &r.timeInfo, &code)) {
        AGT_LOG(MOXLOG_LEVEL_ERROR, "TarvosGetTimeFromDriver(%s) error<0x%x>", info.mdname, code);
    } else if (!TarvosGetShmRecoveryInfo(index, &r.recoveryinfo, &code)) {
        AGT_LOG(MOXLOG_LEVEL_ERROR, "TarvosGetShmRecoveryInfo(%d) error<0x%x>", index, code);
    } else {
        // Left in host order like the parts above; body_to_net below swaps them together. A field
        // converted here by hand would be swapped twice.
        r.currenttime = static_cast<int32_t>(time(nullptr));
        int driver = 0;
        // With state 1 and writes held the answer is 1 | 2 = 3; state 1 without a hold stays 1.
        // Any other state goes out as it is, and the hold is not even asked for.
        if (!DmGetLocalDriverStatus(&driver, &code)) {
            AGT_LOG(MOXLOG_LEVEL_ERROR, "DmGetLocalDriverStatus error<0x%x>", code);
        } else {
            // A loaded driver that holds writes says so beside its 1, for the judgement.
            r.driverstatus = driver == 1 && writes_held(index) ? driver | kDriverHolds : driver;
            // The status may be set before the conversion because body_to_net restores the header.
            r.header.iStatus = AGT_OK;
            body_to_net(r, "AGENT_RESULT_NMP_FLAG_INFO");
            return Answer::send;
        }
    }
    // Every failure above ends here with the code of the call that failed, as no later call has
    // run to overwrite it.
    r.header.iStatus = code;
    return Answer::send;
}

Answer agentCmdSetMirrorCpInfo(const Request& req, Result& res) {
    auto& r = res.as<AGENT_RESULT>();
    r.iDataSize = sizeof r;
    // The request is const, so its bytes are copied and the copy is converted. The header is kept
    // apart for the same reason as in body_to_net.
    AGENT_REQUEST_SET_CPFLAG body;
    std::memcpy(&body, req.bytes.data(), sizeof body);
    const AGENT_REQUEST header = body.header;
    convert(*find_record("AGENT_REQUEST_SET_CPFLAG"),
            std::span<uint8_t>(reinterpret_cast<uint8_t*>(&body), sizeof body), Dir::ntoh);
    body.header = header;
    PG_NMPINFO info;
    int code = 0;
    // The index, the flag option and the flag words are all taken from the converted copy, so this
    // must come after the conversion.
    if (!JupGetNmpInfo(body.indexOfNmp, &info, &code)) {
        AGT_LOG(MOXLOG_LEVEL_ERROR, "JupGetNmpInfo(%d) error<0x%x>", body.indexOfNmp, code);
        r.iStatus = code;
    } else if (!TarvosSetFlagToCP(info.nmp_sever_info.cppath, body.flagOption, &body.cpInfo,
                                  &code)) {
        AGT_LOG(MOXLOG_LEVEL_ERROR, "TarvosSetFlagToCP(%s, 0x%x) error<0x%x>",
                info.nmp_sever_info.cppath, body.flagOption, code);
        // A failed write has a fixed code; a failed lookup above sends the library's code.
        r.iStatus = kCpWriteFailed;
    } else {
        r.iStatus = AGT_OK;
    }
    return Answer::send;
}

// The request is not looked at, because the driver's state belongs to the server and not to one
// mirror.
Answer agentCmdGetDriverStatus(const Request&, Result& res) {
    auto& r = res.as<AGENT_RESULT_GET_DRIVER_STATUS>();
    r.header.iDataSize = sizeof r;
    int status = AGT_OK, code = 0;
    if (DmGetLocalDriverStatus(&status, &code)) {
        r.header.iStatus = AGT_OK;
    } else {
        AGT_LOG(MOXLOG_LEVEL_ERROR, "driver abnormal, errno:%x", code);
        r.header.iStatus = kDriverDown;
        // Replaces whatever the failed call left, so the body says -1 as well as the header.
        status = kDriverDown;
    }
    r.status = net(status);
    return Answer::send;
}

// Sync mode, sync switch and sizes of the local side; unreadable parts are logged and left
// 0 (sizes) or -1 (flags). Older peers take 32-bit sizes.
Answer agentCmdGetNMPDetail(const Request& req, Result& res) {
    const int index = index_of(req);
    // Zeroed, so when the mirror cannot be looked up both sizes and both flags go out as 0 beside
    // the error status.
    DM_NMP_DETAIL_INFO d{};
    int32_t status = AGT_OK;
    PG_NMPINFO info;
    int code = 0;
    if (!JupGetNmpInfo(index, &info, &code)) {
        AGT_LOG(MOXLOG_LEVEL_ERROR, "JupGetNmpInfo(%d) error<0x%x>", index, code);
        status = code;
    } else {
        // From here on each of the four reads stands alone. A failure is logged and marked in its
        // own field but does not change status, so an answer with AGT_OK can still contain a size
        // of 0 or a flag of -1.
        if (!JupGetDevSize(info.nmp_sever_info.dppath, &d.devices_size, &code)) {
            AGT_LOG(MOXLOG_LEVEL_ERROR, "JupGetDevSize(%s) error<0x%x>", info.nmp_sever_info.dppath,
                    code);
            d.devices_size = 0;
        }
        if (!TarvosGetNmpSizeFromCP(info.nmp_sever_info.cppath, &d.nmp_size, &code)) {
            AGT_LOG(MOXLOG_LEVEL_ERROR, "TarvosGetNmpSizeFromCP(%s) error<0x%x>",
                    info.nmp_sever_info.cppath, code);
            d.nmp_size = 0;
        }
        int v = 0;
        // Reads bit 0 of the word that agentCmdGetNMPSyncFlag reads with a bit chosen by the
        // requester.
        if (TarvosGetDriverNMPSyncFlag(0, index, &v, &code)) {
            d.sync_switch = v;
        } else {
            AGT_LOG(MOXLOG_LEVEL_ERROR, "TarvosGetDriverNMPSyncFlag(%d) error<0x%x>", index, code);
            // A switch that reads 0 is a real answer, so an unreadable one is marked -1 instead.
            d.sync_switch = -1;
        }
        if (TarvosGetDriverNMPSyncModeFlag(info.mdname, &v, &code)) {
            d.sync_mode = v;
        } else {
            AGT_LOG(MOXLOG_LEVEL_ERROR, "TarvosGetDriverNMPSyncModeFlag(%s) error<0x%x>",
                    info.mdname, code);
            d.sync_mode = -1;
        }
    }
    // Both layouts carry the same four values and differ in the width of the sizes. The old one
    // gets the low 32 bits, so a size of 0x100000400 arrives as 0x400.
    if (req.old_peer) {
        auto& r = res.as<AGENT_RESULT_GET_NMP_DETAIL_OLD>();
        r.header.iStatus = status;
        r.header.iDataSize = sizeof r;
        r.nmp_detail_info.sync_mode = net(d.sync_mode);
        r.nmp_detail_info.sync_switch = net(d.sync_switch);
        r.nmp_detail_info.devices_size = net(static_cast<int32_t>(d.devices_size));
        r.nmp_detail_info.nmp_size = net(static_cast<int32_t>(d.nmp_size));
    } else {
        auto& r = res.as<AGENT_RESULT_GET_NMP_DETAIL>();
        r.header.iStatus = status;
        r.header.iDataSize = sizeof r;
        r.nmp_detail_info.sync_mode = net(d.sync_mode);
        r.nmp_detail_info.sync_switch = net(d.sync_switch);
        r.nmp_detail_info.devices_size = htobe64(d.devices_size);
        r.nmp_detail_info.nmp_size = htobe64(d.nmp_size);
    }
    return Answer::send;
}

// The state of each mirror connection of the local driver; the result has room for two.
Answer agentCmdGetNMPNetinfo(const Request& req, Result& res) {
    auto& r = res.as<AGENT_RESULT_GET_NMP_NETINFO>();
    r.header.iDataSize = sizeof r;
    const int index = index_of(req);
    char path[1024] = {};
    int count = 0, code = 0;
    // The count is asked for only when the path was found, and one message and one code cover both
    // failures.
    if (!TarvosGetShmNmpPath(0, index, path, &code) ||
        !TarvosGetShmNetNumber(index, &count, &code)) {
        AGT_LOG(MOXLOG_LEVEL_ERROR, "NMP<%d> path or connection count error<0x%x>", index, code);
        r.header.iStatus = kNetInfoUnreadable;
        return Answer::send;
    }
    PG_NETCARD_STATUS net_status{};
    // The count goes in with the request for the states. A configured count of 3 is cut to 2, the
    // room in the result, and a negative one becomes 0.
    net_status.netcardnum = std::clamp(count, 0, 2);
    if (!TarvosGetNetworkStatus(path, &net_status, &code)) {
        AGT_LOG(MOXLOG_LEVEL_ERROR, "TarvosGetNetworkStatus(%s) error<0x%x>", path, code);
        r.header.iStatus = kNetInfoUnreadable;
        return Answer::send;
    }
    // The call had the struct by pointer and may have changed the count, so it is limited again
    // before it bounds the loop over the two result slots.
    const int n = std::clamp(net_status.netcardnum, 0, 2);
    for (int i = 0; i < n; ++i) r.netstatus[i] = net(net_status.netdetail[i].status);
    r.header.iStatus = AGT_OK;
    return Answer::send;
}

}  // namespace agt
