// Information about one mirror on both servers: local facts from the function library, the
// peer's from its agent. Element 0 of every pair is the local server, element 1 the remote.
#include <arpa/inet.h>
#include <endian.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "admn_log.h"
#include "cs_text.h"
#include "mdadmn.h"
#include "mdfunc_ioctl.h"

namespace mdadmn {
namespace {

constexpr int kEventSizeSynced = 25;
constexpr int kEventSizeNotSynced = 28;

// As Reply (admn_reply.h), and the size queries also tell a reset connection apart.
enum class PeerAnswer { ok, unreachable, failing, reset };

// Request 37 or 50 for mirror `index` to `server`; the result body stays in network order.
template <typename Result>
PeerAnswer ask_peer(const char* server, int id, int index, Result* res) {
    // The result is cleared before the call, so a caller may use the same buffer for two servers
    // without seeing the first answer in the second. iStatus is compared as it arrives, while
    // callers have to convert the words of the body themselves.
    AGENT_REQUEST_NMP_INDEX req{};
    req.indexOfNMP = static_cast<int32_t>(htonl(static_cast<uint32_t>(index)));
    *res = Result{};
    if (!JupCallAgent(server, id, &req, res, sizeof(req), sizeof(*res)))
        return res->header.iStatus == MDADMN_ERR_RESET ? PeerAnswer::reset
                                                       : PeerAnswer::unreachable;
    return res->header.iStatus == MDADMN_OK ? PeerAnswer::ok : PeerAnswer::failing;
}

bool both_names(int index, PG_SERVERS_NAMES* names) {
    int code = 0;
    if (TarvosGetShmServerName(index, names, &code)) return true;
    ADMN_LOG(MOXLOG_LEVEL_ERROR, "get nmp<%d> both server name error! errno<%0x>", index, code);
    return false;
}

}  // namespace
}  // namespace mdadmn

using namespace mdadmn;

extern "C" {

// Returns -1 on failure, 0 when the sizes count as equal, 1 when the local one is smaller and 2
// when it is bigger. For 1, 2 and a plain 0 lpErrCode is not written, so callers should set it
// beforehand, as JupGetRecoveryMirrorMode does.
int JupGetBothServerNmpSize(int index, DM_NMP_SIZE* sizes, int* lpErrCode) {
    if (sizes == nullptr) {
        set_code(lpErrCode, MDADMN_ERR_NULL);
        return -1;
    }
    PG_SERVERS_NAMES names{};
    if (!both_names(index, &names)) {
        set_code(lpErrCode, MDADMN_ERR_SERVER_NAMES);
        return -1;
    }
    for (int i = 0; i < 2; ++i) {
        // Names are filled in and sizes set to 0 before anyone is asked, so after a failed query
        // the caller still has the names and a 0 where no size was obtained.
        cs::copy_field(sizes->nmpSize[i].serverName, names.svname[i]);
        sizes->nmpSize[i].nmpSize = 0;
    }
    AGENT_RESULT_GET_DEVICE_SIZE res{};
    const PeerAnswer local = ask_peer(names.svname[0], AGT_REQ_GET_NMP_SIZE, index, &res);
    if (local != PeerAnswer::ok) {
        set_code(lpErrCode, local == PeerAnswer::reset ? MDADMN_ERR_RESET : MDADMN_ERR_LOCAL_SIZE);
        return -1;
    }
    const MR_DEV_SIZE mine = agt::read_size(reinterpret_cast<const uint8_t*>(&res.devsize));
    // Stored before the remote query because res is reused for it, and so that the local size
    // survives a remote failure.
    sizes->nmpSize[0].nmpSize = mine;
    const PeerAnswer remote = ask_peer(names.svname[1], AGT_REQ_GET_NMP_SIZE, index, &res);
    if (remote == PeerAnswer::reset) {
        // An older agent that does not know the request: its size is taken to be ours.
        sizes->nmpSize[1].nmpSize = mine;
        // This 0 rests on an assumption, not on a comparison; the code MDADMN_ERR_RESET beside it
        // is how a caller can tell the two apart.
        set_code(lpErrCode, MDADMN_ERR_RESET);
        return 0;
    }
    if (remote != PeerAnswer::ok) {
        set_code(lpErrCode, MDADMN_ERR_REMOTE_SIZE);
        return -1;
    }
    const MR_DEV_SIZE theirs = agt::read_size(reinterpret_cast<const uint8_t*>(&res.devsize));
    sizes->nmpSize[1].nmpSize = theirs;
    const auto l = static_cast<unsigned long long>(mine);
    const auto r = static_cast<unsigned long long>(theirs);
    // Tested before the comparison, since two zero sizes would otherwise pass as equal.
    if (mine == 0 || theirs == 0) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "Nmp size is illegal, local <%llu>, remote <%llu>", l, r);
        set_code(lpErrCode, MDADMN_ERR_SIZE_ZERO);
        return -1;
    }
    if (mine == theirs) return 0;
    if (mine < theirs) {
        ADMN_LOG(MOXLOG_LEVEL_INFO,
                 "Nmp size of local server is smaller, local <%llu>, remote <%llu>", l, r);
        return 1;
    }
    ADMN_LOG(MOXLOG_LEVEL_INFO, "Nmp size of local server is bigger, local <%llu>, remote <%llu>",
             l, r);
    return 2;
}

// Turns the two colours into a mode: 2 when both are green or both yellow, 1 or 0 for the pairs
// below depending on isDiffEnable, and -1 with FALSE for the rest, such as green with yellow.
BOOL JupGetDiffRecoveryFlag(const MIRROR_STATUS* status, int* diffRecovery) {
    if (status == nullptr || diffRecovery == nullptr) return FALSE;
    const int lc = status->color & 0xff;
    const int rc = (status->color >> 8) & 0xff;
    const int G = MDADMN_GREEN, Y = MDADMN_YELLOW, R = MDADMN_RED, O = MDADMN_ORANGE;
    if ((lc == G && rc == G) || (lc == Y && rc == Y)) {
        *diffRecovery = 2;
        return TRUE;
    }
    if ((lc == G && rc == R) || (lc == R && rc == G) || (lc == R && rc == R) ||
        (lc == O && rc == O)) {
        const int l = status->localcp.isDiffEnable;
        const int r = status->remotecp.isDiffEnable;
        // At least one side must be 1 and the other 1 or 2. So 1 and 2 give mode 1, while 2 and 2
        // give 0, and so does a side shown as -1 because its server did not answer.
        const bool both = (l == 1 && r == 1) || (l == 1 && r == 2) || (l == 2 && r == 1);
        *diffRecovery = both ? 1 : 0;
        return TRUE;
    }
    *diffRecovery = -1;
    return FALSE;
}

// The tests run in order and the first that applies decides: different sizes give 0, then the
// setting or the status bits give 0, and after that the colours choose. nmpInfo serves the log
// line alone and may be null.
BOOL JupGetRecoveryMirrorMode(int index, PG_NMPINFO* nmpInfo, MIRROR_STATUS status,
                              int* recoveryMode, int* lpErrCode) {
    if (recoveryMode == nullptr) {
        set_code(lpErrCode, MDADMN_ERR_NULL);
        return FALSE;
    }
    *recoveryMode = -1;
    DM_NMP_SIZE sizes{};
    int code = MDADMN_OK;
    const int cmp = JupGetBothServerNmpSize(index, &sizes, &code);
    if (cmp == -1) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "get nmp size of nmp <%d> error, errorcode<%x>", index, code);
        set_code(lpErrCode, code);
        return FALSE;
    }
    // Overwrites the caller's code even when the size query returned 0 with MDADMN_ERR_RESET; an
    // assumed equal size is treated like a measured one.
    set_code(lpErrCode, MDADMN_OK);
    BOOL ok = TRUE;
    if (cmp != 0) {
        ADMN_LOG(MOXLOG_LEVEL_INFO, "nmp <%d> size are not same   ", index);
        *recoveryMode = 0;
    } else {
        int diff = 1;
        int err = 0;
        if (!TarvosGetDiffRvy(&diff, &err)) {
            ADMN_LOG(MOXLOG_LEVEL_ERROR, "get diffrecovery flag error! errno<%0x>", err);
            // An unreadable setting does not stop the function. It goes on as if the setting were
            // 1 and leaves the error code for the caller, so TRUE can come together with
            // MDADMN_ERR_DIFF_SETTING.
            set_code(lpErrCode, MDADMN_ERR_DIFF_SETTING);
            diff = 1;
        }
        // The mask tests the same bit in each of the two low bytes of the status, so either 0x0008
        // or 0x0800 is enough to give mode 0.
        if (diff != 1 || (status.status & 0x0808) != 0) {
            *recoveryMode = 0;
        } else {
            ok = JupGetDiffRecoveryFlag(&status, recoveryMode);
        }
    }
    ADMN_LOG(MOXLOG_LEVEL_INFO, "mode<%d>,Exit<%d>, mirror-disk: %s", *recoveryMode, ok,
             nmpInfo != nullptr ? nmpInfo->mdalias : "");
    return ok;
}

// Names and paths come from the local configuration, sizes and sync settings from the agents. One
// answering agent is enough; the element of the other server then keeps its names and shows sizes
// of 0.
BOOL DmGetNmpInfo(const char* mirroralias, DM_NMP_DETAIL* detail, int* lpErrCode) {
    if (mirroralias == nullptr || detail == nullptr) {
        set_code(lpErrCode, MDADMN_ERR_NULL);
        return FALSE;
    }
    int index = 0;
    int code = 0;
    if (!index_of(mirroralias, &index, lpErrCode)) return FALSE;
    PG_SHM_NMP_INFO conf{};
    if (!TarvosGetShmNmpInfo(index, &conf, &code)) {
        set_code(lpErrCode, MDADMN_ERR_CONF_RECORD);
        return FALSE;
    }
    for (int i = 0; i < 2; ++i) {
        const PG_SHM_NMP_SERVER_INFO& from = conf.pg_server_config[i].pg_nmp_server_info;
        PG_NMP_DETAIL& to = detail->pgNMPDetail[i];
        to = PG_NMP_DETAIL{};
        cs::copy_field(to.servername, from.servername);
        cs::copy_field(to.cppath, from.cppath);
        cs::copy_field(to.dppath, from.dppath);
        cs::copy_field(to.mountpoint, from.mountpoint);
    }
    // The remote agent first, then the local one; each fills its own element.
    AGENT_RESULT_GET_NMP_DETAIL res[2]{};
    PeerAnswer asked[2]{};
    for (int i : {1, 0}) {
        asked[i] =
            ask_peer(detail->pgNMPDetail[i].servername, AGT_REQ_GET_NMP_DETAIL, index, &res[i]);
        // A reset counts as unreachable here, because the error codes below tell just two kinds of
        // failure apart for each server.
        if (asked[i] == PeerAnswer::reset) asked[i] = PeerAnswer::unreachable;
        if (asked[i] != PeerAnswer::ok) continue;
        const auto* b = reinterpret_cast<const uint8_t*>(&res[i].nmp_detail_info);
        // Offsets are counted from the start of nmp_detail_info, behind the two sync words of four
        // bytes each; read_size takes the raw network bytes.
        detail->pgNMPDetail[i].devices_size = agt::read_size(b + 8);
        detail->pgNMPDetail[i].nmp_size = agt::read_size(b + 16);
    }
    if (asked[0] != PeerAnswer::ok && asked[1] != PeerAnswer::ok) {
        const bool r_gone = asked[1] == PeerAnswer::unreachable;
        const bool l_gone = asked[0] == PeerAnswer::unreachable;
        // Reached when neither server gave a usable answer. Both unreachable gives 0x270061, the
        // local one alone 0x270062, the remote one alone 0x270063, and two agents that answered
        // with errors 0x270064.
        set_code(lpErrCode,
                 r_gone ? (l_gone ? 0x270061 : 0x270063) : (l_gone ? 0x270062 : 0x270064));
        return FALSE;
    }
    // The local answer wins when both are there; the remote one is used if the local agent failed.
    const int from = asked[0] == PeerAnswer::ok ? 0 : 1;
    detail->sync_mode =
        static_cast<int32_t>(ntohl(static_cast<uint32_t>(res[from].nmp_detail_info.sync_mode)));
    detail->sync_switch =
        static_cast<int32_t>(ntohl(static_cast<uint32_t>(res[from].nmp_detail_info.sync_switch)));
    PG_NMPINFO info{};
    if (!JupGetNmpInfo(index, &info, &code)) {
        set_code(lpErrCode, code);
        return FALSE;
    }
    MIRROR_STATUS ms{};
    if (int rc = JupCommGetMirrorStatus(index, &info, &ms); rc != 0) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR,
                 "get nmp<%d> mirror status failed!errorno<%0x>, mirror-disk: %s", index, rc,
                 mirroralias);
        set_code(lpErrCode, MDADMN_ERR_STATUS);
        return FALSE;
    }
    // This asks both servers for their size again, so it can fail although one agent answered
    // above. The details are still returned, with diff_recovery at -1.
    if (!JupGetRecoveryMirrorMode(index, &info, ms, &detail->diff_recovery, &code)) {
        detail->diff_recovery = -1;
        ADMN_LOG(MOXLOG_LEVEL_ERROR,
                 "JupGetRecoveryMirrorMode(%s,...) failed!errorno<0x%x>,diff_recovery is set "
                 "default<%d>",
                 mirroralias, code, -1);
    }
    set_code(lpErrCode, MDADMN_OK);
    return TRUE;
}

BOOL JupGetRemoteNetInfo(int index, int* mdcStatus, int* lpErrCode) {
    if (mdcStatus == nullptr) {
        set_code(lpErrCode, MDADMN_ERR_NULL);
        return FALSE;
    }
    PG_SHM_NMP_INFO conf{};
    int code = 0;
    if (!TarvosGetShmNmpInfo(index, &conf, &code)) {
        set_code(lpErrCode, MDADMN_ERR_CONF_RECORD);
        return FALSE;
    }
    PG_SERVERS_NAMES names{};
    if (!both_names(index, &names)) {
        set_code(lpErrCode, MDADMN_ERR_SERVER_NAMES);
        return FALSE;
    }
    AGENT_RESULT_GET_NMP_NETINFO res{};
    const PeerAnswer r = ask_peer(names.svname[1], AGT_REQ_GET_NMP_NETINFO, index, &res);
    if (r != PeerAnswer::ok) {
        set_code(lpErrCode,
                 r == PeerAnswer::failing ? MDADMN_ERR_REMOTE_ANSWER : MDADMN_ERR_NO_COMM);
        return FALSE;
    }
    // The configured count is forced into 0 to 2, so 5 becomes 2 and -1 becomes 0. mdcStatus needs
    // room for two entries, and those past the count are left untouched.
    const int n = std::clamp<int>(conf.pg_nmp_dirver.mdc_num, 0, 2);
    for (int i = 0; i < n; ++i)
        mdcStatus[i] = static_cast<int32_t>(ntohl(static_cast<uint32_t>(res.netstatus[i])));
    set_code(lpErrCode, MDADMN_OK);
    return TRUE;
}

// On success the caller owns the block stored in netInfo. It also gets one when neither agent
// answered, and has to release it then too; on the earlier failures netInfo is null.
BOOL DmGetNetInfo(const char* mirroralias, DM_NETINFO_BOTH_SERVERS** netInfo, int* lpErrCode) {
    if (mirroralias == nullptr || netInfo == nullptr) {
        set_code(lpErrCode, MDADMN_ERR_NULL);
        return FALSE;
    }
    *netInfo = nullptr;
    int index = 0, code = 0;
    if (!index_of(mirroralias, &index, lpErrCode)) return FALSE;
    PG_SHM_NMP_INFO conf{};
    if (!TarvosGetShmNmpInfo(index, &conf, &code)) {
        set_code(lpErrCode, MDADMN_ERR_CONF_RECORD);
        return FALSE;
    }
    const int count = std::clamp<int>(conf.pg_nmp_dirver.mdc_num, 0, 2);
    // One zeroed block holds the header and count entries behind it. The zeros also serve as the
    // link status when no agent can be asked.
    auto* info = static_cast<DM_NETINFO_BOTH_SERVERS*>(
        std::calloc(1, sizeof(DM_NETINFO_BOTH_SERVERS) + sizeof(DM_NETINFO) * count));
    if (info == nullptr) {
        set_code(lpErrCode, 0x230002);
        return FALSE;
    }
    *netInfo = info;
    info->netcount = count;
    info->ipversion = conf.pg_nmp_dirver.ipversion;
    for (int i = 0; i < count; ++i) {
        for (int side = 0; side < 2; ++side) {
            const PG_SHM_SERVER_CONFIG& from = conf.pg_server_config[side];
            PG_SERVER_NETINFO& to = info->netinfo[i].pgnetinfo[side];
            cs::copy_field(to.serverName, from.pg_nmp_server_info.servername);
            // The address is copied as a block of fixed size, not as text, so every byte of the
            // field is carried over.
            std::memcpy(to.ip, from.pg_net_info[i].ip_address, sizeof to.ip);
            cs::copy_field(to.netdevicename, from.pg_net_info[i].netdevicename);
        }
    }
    // The local agent's view, else the remote one's.
    PeerAnswer asked[2]{};
    for (int side = 0; side < 2; ++side) {
        AGENT_RESULT_GET_NMP_NETINFO res{};
        // The loop ends at the first good answer, so the remote agent is not troubled when the
        // local one replies. The status words of that one answer fill the list for both servers.
        asked[side] = ask_peer(conf.pg_server_config[side].pg_nmp_server_info.servername,
                               AGT_REQ_GET_NMP_NETINFO, index, &res);
        if (asked[side] == PeerAnswer::reset) asked[side] = PeerAnswer::unreachable;
        if (asked[side] != PeerAnswer::ok) continue;
        for (int i = 0; i < count; ++i)
            info->netinfo[i].status =
                static_cast<int32_t>(ntohl(static_cast<uint32_t>(res.netstatus[i])));
        set_code(lpErrCode, MDADMN_OK);
        return TRUE;
    }
    const bool l_gone = asked[0] == PeerAnswer::unreachable;
    const bool r_gone = asked[1] == PeerAnswer::unreachable;
    set_code(lpErrCode, l_gone ? (r_gone ? 0x270061 : 0x270065) : (r_gone ? 0x270066 : 0x270067));
    return FALSE;
}

// Sends the size and the local bitmap block size to the remote server. Returns 1 when it accepted
// them, 0 when the request could not be prepared or delivered, and -1 when the agent answered with
// an error.
int JupSyncBothServerNmpSize(int index, MR_DEV_SIZE nmpSize, int* lpErrCode) {
    PG_NMPINFO info{};
    // Shared exit for the 0 results: it sets the code and raises the event. info is captured by
    // reference, so the event carries the alias once it has been read and an empty one before
    // that.
    auto failed = [&](int code) {
        set_code(lpErrCode, code);
        DmAlertOutput(kEventSizeNotSynced, info.mdalias);
        return 0;
    };
    PG_SERVERS_NAMES names{};
    if (!both_names(index, &names)) return failed(MDADMN_ERR_SERVER_NAMES);
    int code = 0;
    if (!JupGetNmpInfo(index, &info, &code)) {
        // After a failed read the contents of info cannot be relied on, so the event goes out
        // without an alias.
        info.mdalias[0] = '\0';
        return failed(code);
    }
    int block = 0;
    if (!TarvosGetBmpBlkSize(info.mdname, &block, &code)) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "TarvosGetBmpBlkSize(%s) error<0x%x>", info.mdname, code);
        return failed(0x270038);
    }
    AGENT_REQUEST_SET_NMPSIZE req{};
    req.nmpindex = static_cast<int32_t>(htonl(static_cast<uint32_t>(index)));
    // The size is 64 bits wide and needs htobe64; htonl would cut it to 32 bits.
    req.nmpSize = htobe64(nmpSize);
    req.bmpBlkSize = static_cast<int32_t>(htonl(static_cast<uint32_t>(block)));
    AGENT_RESULT res{};
    if (!JupCallAgent(names.svname[1], AGT_REQ_SET_NMP_SIZE, &req, &res, sizeof req, sizeof res))
        return failed(MDADMN_ERR_NO_COMM);
    if (res.iStatus != MDADMN_OK) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "set remote nmp size error<0x%x>", res.iStatus);
        set_code(lpErrCode, 0x270037);
        return -1;
    }
    DmAlertOutput(kEventSizeSynced, info.mdalias);
    set_code(lpErrCode, MDADMN_OK);
    return 1;
}

BOOL JupCheckFsCopy(const char* nmpalias, int* fscopy, int* lpErrCode) {
    if (nmpalias == nullptr || fscopy == nullptr) {
        set_code(lpErrCode, MDADMN_ERR_NULL);
        return FALSE;
    }
    *fscopy = 0;
    int setting = 0, code = 0;
    // The lookup has to return TRUE and also report MDFUNC_OK; either one alone counts as a
    // failure.
    if (!TarvosGetConfNmpFscopyFlag(nmpalias, &setting, &code) || code != MDFUNC_OK) {
        set_code(lpErrCode, 0x280012);
        return FALSE;
    }
    char fstype[64] = {};
    if (!TarvosGetShmNmpFsTypeByAlias(nmpalias, fstype, &code)) {
        set_code(lpErrCode, MDADMN_ERR_NMP_INFO);
        return FALSE;
    }
    // Only these file systems tell which blocks they use.
    static constexpr const char* kFsCopyTable[] = {"ext2", "ext3", "ext4", ""};
    if (setting == 1) {
        for (const char* fs : kFsCopyTable) {
            // The whole name must match, including case: "ext4" sets the flag, "xfs" leaves it at
            // 0. A setting other than 1 leaves it at 0 for every file system.
            if (*fs != '\0' && std::strcmp(fs, fstype) == 0) *fscopy = 1;
        }
    }
    set_code(lpErrCode, MDADMN_OK);
    return TRUE;
}

}  // extern "C"
