// Status questions the monitor, the status command and the agent ask of a mirror.
#include <arpa/inet.h>
#include <fcntl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "admn_echo.h"
#include "admn_log.h"
#include "cs_child.h"
#include "cs_fd.h"
#include "mdadmn.h"
#include "mdfunc_ioctl.h"
#include "mdfunc_status.h"

#include "cs_text.h"
namespace mdadmn {
namespace {

// Echo rounds of a second each: one lost reply does not yet make a peer silent.
constexpr int kPingRounds = 2;
// Taken from the array itself, so the bounds below follow the record if its size changes.
constexpr int kConnects = sizeof(PG_NETCARD_STATUS::netdetail) / sizeof(PG_NETCARD_DETAIL);

// The address field holds 16 bytes; an IPv4 address sits in its last four, hence the offset of 12.
// An address that cannot be converted comes back empty, and the caller leaves it out.
std::string peer_address(const PG_NETCARD_DETAIL& d, int ip_version) {
    char text[INET6_ADDRSTRLEN] = {};
    const bool v6 = ip_version == 6;
    if (inet_ntop(v6 ? AF_INET6 : AF_INET, v6 ? d.other_ip : d.other_ip + 12, text, sizeof text) ==
        nullptr)
        return {};
    return text;
}

}  // namespace

// Three answers: true when the peer replied, false when it is silent, and nothing when the
// question could not be settled. Callers must keep the last two apart, since a missing moxping or
// an unreadable configuration says nothing about the peer.
std::optional<bool> peer_answers(const char* alias, int index, const char* path) {
    PG_DRIVER_NMP_CONF conf{};
    int code = 0;
    if (!TarvosGetDriverNmpConf(alias, &conf, &code) || conf.hb_recv_timeout == 0)
        return std::nullopt;
    PG_NETCARD_STATUS nets{};
    // The driver answers only a record sized for exactly its connections.
    if (!TarvosGetShmNetNumber(index, &nets.netcardnum, &code) || nets.netcardnum < 1 ||
        nets.netcardnum > kConnects || !TarvosGetNetworkStatus(path, &nets, &code))
        return std::nullopt;
    // Three fixed words come first; the size test after the loop relies on that number.
    std::vector<std::string> argv{"moxping", "-c", std::to_string(kPingRounds)};
    for (int i = 0; i < nets.netcardnum && i < kConnects; ++i) {
        if (nets.netdetail[i].status == 2) continue;  // given up by the driver already
        if (std::string a = peer_address(nets.netdetail[i], nets.ip_version); !a.empty())
            argv.push_back(std::move(a));
    }
    // No address was added, since each connection was given up or had no usable address. That
    // counts as silence, and no command is run.
    if (argv.size() == 3) return false;
    char* inst = nullptr;
    if (!TarvosGetMOXInstallPath(&inst, &code) || inst == nullptr) return std::nullopt;
    cs::ChildSpec spec;
    spec.path = std::string(inst) + "/bin/moxping";
    // The path has been copied into the spec, so the library's buffer can go before any of the
    // later returns.
    std::free(inst);
    spec.argv = std::move(argv);
    // The spec holds only the descriptor number, so devnull has to stay open until the child has
    // been started.
    cs::UniqueFd devnull(open("/dev/null", O_RDWR | O_CLOEXEC));
    spec.stdio[0] = spec.stdio[1] = spec.stdio[2] = devnull.get();
    spec.own_process_group = true;
    auto child = cs::Child::start(spec);
    if (!child) return std::nullopt;
    // The command bounds itself by its rounds; the margin only guards against one that hangs.
    const cs::ChildResult r = child->wait(std::chrono::seconds(kPingRounds + 5));
    // Only exit status 1 is read as silence. A timeout, a signal or another exit status leaves the
    // question open. The wait lasts at most 2 + 5 = 7 seconds.
    if (r.ok()) return true;
    if (r.end == cs::ChildEnd::exited && r.value == 1) return false;
    return std::nullopt;
}

namespace {

// unreachable means the agent call itself failed, failing that the agent answered with an error;
// DmMirrorActiveStatus reports the two with different codes.
enum class Asked { ok, unreachable, failing };

// *status is set to -1 before the call and replaced only on success, so a caller that ignores the
// result still sees no valid state. The value arrives in network byte order, like the index that
// is sent.
Asked ask_active(const char* server, const char* alias, int index, int32_t* status) {
    AGENT_REQUEST_NMP_INDEX req{};
    req.indexOfNMP = static_cast<int32_t>(htonl(static_cast<uint32_t>(index)));
    AGENT_RESULT_GET_MIRRORACTIVESTATUS res{};
    *status = -1;
    if (!JupCallAgent(server, AGT_REQ_GET_MIRROR_ACTIVE_STATUS, &req, &res, sizeof(req),
                      sizeof(res))) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR,
                 "get server<%s> mirror<%s> active status failed due to communication error",
                 server, alias);
        return Asked::unreachable;
    }
    if (res.header.iStatus != MDADMN_OK) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR,
                 "Call agent falied when get server<%s> mirror<%s> active status! errorno<%x>",
                 server, alias, res.header.iStatus);
        return Asked::failing;
    }
    *status = static_cast<int32_t>(ntohl(static_cast<uint32_t>(res.mactive_status)));
    return Asked::ok;
}

}  // namespace

// The alias goes to the library unchecked; the functions here that call this test it for null
// first. On failure the error code is already set, so they just return FALSE. On success lpErrCode
// is not touched.
bool index_of(const char* alias, int* index, int* lpErrCode) {
    constexpr int alias_unknown_in_func = 0x360008;
    int code = 0;
    if (TarvosGetNmpindexFromNmpalias(alias, index, &code)) return true;
    ADMN_LOG(MOXLOG_LEVEL_ERROR, "get index of nmp error! errno<%0x>", code);
    set_code(lpErrCode,
             code == alias_unknown_in_func ? MDADMN_ERR_ALIAS_UNKNOWN : MDADMN_ERR_INDEX);
    return false;
}

}  // namespace mdadmn

using namespace mdadmn;

extern "C" {

// Reads the active mark from the CP at the given path, with no agent or driver involved.
// *activeStatus is written only on success.
BOOL JupGetMirrorActiveStatus(const char* cpPath, int* activeStatus, int* lpErrCode) {
    auto fail = [&](int code) {
        if (lpErrCode != nullptr) *lpErrCode = code;
        return FALSE;
    };
    if (cpPath == nullptr || activeStatus == nullptr) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "parameter cpname is NULL");
        return fail(MDADMN_ERR_NULL);
    }
    PG_CP_FLAG_INFO cp{};
    int code = 0;
    if (!TarvosGetFlagFromCP(cpPath, PG_CP_ACTIVE_FLAG, &cp, &code)) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "TarvosGetFlagFromCP falied! cpname<%s>, errorno<%x>", cpPath,
                 code);
        return fail(MDADMN_ERR_ACTIVE_READ);
    }
    *activeStatus = cp.isActive;
    if (lpErrCode != nullptr) *lpErrCode = MDADMN_OK;
    return TRUE;
}

// Gathers the state of both servers into one record, the local server in element 0 and the remote
// one in element 1. The record is built in r and copied at the end, so *out is unchanged after a
// failure.
BOOL DmMirrorStatus(const char* mirroralias, DM_MIRROR_STATUSINFO* out, int* lpErrCode) {
    if (mirroralias == nullptr) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "parameter mirroralias is NULL");
        set_code(lpErrCode, MDADMN_ERR_NULL);
        return FALSE;
    }
    if (out == nullptr) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "parameter lpMirrorStatus is NULL");
        set_code(lpErrCode, MDADMN_ERR_NULL);
        return FALSE;
    }
    int index = 0;
    if (!index_of(mirroralias, &index, lpErrCode)) return FALSE;
    PG_NMPINFO info{};
    int code = 0;
    if (!JupGetNmpInfo(index, &info, &code)) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "get nmp<%d> info error<%0x>", index, code);
        set_code(lpErrCode, code);
        return FALSE;
    }
    MIRROR_STATUS ms{};
    if (int rc = JupCommGetMirrorStatus(index, &info, &ms); rc != 0) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "Get mirror status error<%0x>", rc);
        // These three codes reach the caller unchanged so that it can tell them from a general
        // failure; any other becomes MDADMN_ERR_STATUS, with the real code only in the log.
        const bool passed =
            rc == 0x270079 || rc == AGT_ERR_NOT_CUR_SRV || rc == AGT_ERR_CUR_SRV_CHANGING;
        set_code(lpErrCode, passed ? rc : MDADMN_ERR_STATUS);
        return FALSE;
    }
    DM_MIRROR_STATUSINFO r{};
    r.mirrorstatus = ms.status;
    // One routine for both servers, so that a field added for one cannot be forgotten for the
    // other.
    auto fill = [](PG_MIRROR_STATUSINFO& e, const char* name, int color, const PG_NMP_TIME_INFO& t,
                   const PG_CP_FLAG_INFO& cp, int driver) {
        cs::copy_field(e.serverName, name);
        e.color = color;
        e.lastupdatetm = t.lastupdateTime;
        e.mirrorbrktm = t.mirrorbreakTime;
        e.mediaerr = cp.isDiskError;
        e.driverStatus = driver;
        e.activeStatus = cp.isActive;
        e.isolate = cp.isIsolate;
        e.dirty = cp.isDirty;
        ADMN_LOG(MOXLOG_LEVEL_TRACE, "server<%s> color<%d> active<%d> driver<%d>", e.serverName,
                 e.color, e.activeStatus, e.driverStatus);
    };
    // The colour int holds both servers: its low byte belongs here, the next byte to the remote
    // entry below.
    fill(r.pgMirrorStatus[0], ms.localsever, ms.color & 0xff, ms.localtime, ms.localcp,
         ms.localDriverStatus);
    fill(r.pgMirrorStatus[1], ms.remoteserver, (ms.color >> 8) & 0xff, ms.remotetime, ms.remotecp,
         ms.remoteDriverStatus);
    *out = r;
    set_code(lpErrCode, MDADMN_OK);
    return TRUE;
}

// Asks the agents on both servers, the local one included, rather than reading the local CP
// directly. Even when it returns FALSE, *out holds both server names and the state of any side
// that did answer, with -1 for the other.
BOOL DmMirrorActiveStatus(const char* mirroralias, DM_NMP_ACTIVESTATUS* out, int* lpErrCode) {
    if (mirroralias == nullptr || out == nullptr) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "parameter mirroralias is NULL");
        set_code(lpErrCode, MDADMN_ERR_NULL);
        return FALSE;
    }
    int index = 0;
    if (!index_of(mirroralias, &index, lpErrCode)) return FALSE;
    PG_SERVERS_NAMES names{};
    int code = 0;
    if (!TarvosGetShmServerName(index, &names, &code)) {
        set_code(lpErrCode, MDADMN_ERR_SERVER_NAMES);
        return FALSE;
    }
    for (int i = 0; i < 2; ++i) cs::copy_field(out->nmpActiveStatus[i].serverName, names.svname[i]);
    // Both servers are asked whatever the first answer is, because the result code depends on the
    // pair.
    const Asked remote =
        ask_active(names.svname[1], mirroralias, index, &out->nmpActiveStatus[1].status);
    const Asked local =
        ask_active(names.svname[0], mirroralias, index, &out->nmpActiveStatus[0].status);
    // By (remote, local): which side is missing, and how.
    int result = MDADMN_OK;
    // The code names the side that is missing: with only the local answer in hand it is
    // MDADMN_ERR_REMOTE_ACTIVE. When both are missing, four codes separate the combinations; for
    // example, remote unreachable with local failing gives 0x270069, and both unreachable gives
    // 0x270061.
    if (remote == Asked::ok && local == Asked::ok)
        result = MDADMN_OK;
    else if (local == Asked::ok)
        result = MDADMN_ERR_REMOTE_ACTIVE;
    else if (remote == Asked::ok)
        result = MDADMN_ERR_LOCAL_ACTIVE;
    else if (remote == Asked::unreachable)
        result = local == Asked::failing ? 0x270069 : 0x270061;
    else
        result = local == Asked::failing ? 0x27006A : 0x270068;
    set_code(lpErrCode, result);
    return result == MDADMN_OK ? TRUE : FALSE;
}

// Starts from the driver's own view of the connections and corrects it to MDC_NET_ALL_ERROR when
// the peer is found silent. May block for several seconds while moxping runs.
BOOL DmConnectInfo(const char* mirroralias, int* netStatus, int* lpErrCode) {
    if (mirroralias == nullptr || netStatus == nullptr) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "parameter mirroralias is NULL");
        set_code(lpErrCode, MDADMN_ERR_NULL);
        return FALSE;
    }
    int index = 0;
    if (!index_of(mirroralias, &index, lpErrCode)) return FALSE;
    char path[64] = {};  // the NMP device name (16 bytes in the segment)
    int code = 0;
    if (!TarvosGetShmNmpPath(0, index, path, &code)) {
        set_code(lpErrCode, code);
        return FALSE;
    }
    if (!TarvosGetProcNetInfo(path, netStatus, &code)) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "Get net info  from proc file error<%x>", code);
        set_code(lpErrCode, MDADMN_ERR_NETINFO);
        return FALSE;
    }
    // The peer is pinged only if the driver still reports a working connection. Comparing the
    // optional with false is deliberate in effect: an empty one is not equal to false, so an
    // unsettled question leaves the driver's answer standing, while writing !peer_answers(...)
    // would turn it into an error.
    if (*netStatus != MDC_NET_ALL_ERROR && peer_answers(mirroralias, index, path) == false) {
        ADMN_LOG(MOXLOG_LEVEL_WARNING, "md<%s> peer does not answer over the mirror connection",
                 mirroralias);
        *netStatus = MDC_NET_ALL_ERROR;
    }
    set_code(lpErrCode, MDADMN_OK);
    return TRUE;
}

// Gives 1 with TRUE when the driver check succeeds, and -1 with FALSE and MDADMN_ERR_DRIVER_DOWN
// when it fails.
BOOL DmGetLocalDriverStatus(int* driverStatus, int* lpErrCode) {
    if (driverStatus == nullptr) {
        set_code(lpErrCode, MDADMN_ERR_NULL);
        return FALSE;
    }
    *driverStatus = 0;
    int code = 0;
    if (!TarvosChkDrv(&code)) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "TarvosChkDrv.errno<0x%0x>", code);
        *driverStatus = -1;
        set_code(lpErrCode, MDADMN_ERR_DRIVER_DOWN);
        return FALSE;
    }
    *driverStatus = 1;
    set_code(lpErrCode, MDADMN_OK);
    return TRUE;
}

// TRUE does not mean that both servers answered: if one could not be asked, the function still
// returns TRUE but sets MDADMN_ERR_NO_COMM. Callers that need both answers must look at the code
// as well.
BOOL DmGetNmpOkStatus(const char* mirroralias, int* lpErrCode) {
    int index = -1, code = 0;
    if (mirroralias == nullptr || !TarvosGetNmpindexFromNmpalias(mirroralias, &index, &code)) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "get index of nmp error! errno<%0x>", code);
        set_code(lpErrCode, MDADMN_ERR_INDEX);
        return FALSE;
    }
    PG_SERVERS_NAMES names{};
    if (!TarvosGetShmServerName(index, &names, &code)) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "get nmp<%d> both server name error! errno<%0x>", index, code);
        set_code(lpErrCode, MDADMN_ERR_SERVER_NAMES);
        return FALSE;
    }
    // 2 until a server answers: a side that cannot be asked is not counted as unusable.
    int result = MDADMN_OK;
    // With the remote server unreachable and the local one answering 0, the array ends as {0, 2}:
    // not both zero, so the result is TRUE with MDADMN_ERR_NO_COMM.
    int32_t status[2] = {2, 2};
    // Index 1 is the remote server and 0 the local one; a failure on the first does not keep the
    // second from being asked.
    for (int side : {1, 0}) {
        AGENT_REQUEST_NMP_INDEX req{};
        req.indexOfNMP = static_cast<int32_t>(htonl(static_cast<uint32_t>(index)));
        AGENT_RESULT_GET_NMP_OK_STATUS res{};
        if (!JupCallAgent(names.svname[side], AGT_REQ_GET_NMP_OK_STATUS, &req, &res, sizeof(req),
                          sizeof(res))) {
            ADMN_LOG(MOXLOG_LEVEL_ERROR, "Communication to server<%s> error", names.svname[side]);
            result = MDADMN_ERR_NO_COMM;
            continue;
        }
        if (res.header.iStatus != MDADMN_OK) {
            ADMN_LOG(MOXLOG_LEVEL_ERROR, "server<%s> nmp ok status error<%x>", names.svname[side],
                     res.header.iStatus);
            // An agent that answers with an error is treated like one that cannot be reached: its
            // entry stays 2.
            result = MDADMN_ERR_NO_COMM;
            continue;
        }
        status[side] = static_cast<int32_t>(ntohl(static_cast<uint32_t>(res.nmpOkStatus)));
    }
    // Both servers must have answered 0 themselves; one usable or unasked side is enough to avoid
    // this error.
    if (status[0] == 0 && status[1] == 0) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "nmp<%s> is not usable on either server", mirroralias);
        set_code(lpErrCode, MDADMN_ERR_NMP_UNUSABLE);
        return FALSE;
    }
    set_code(lpErrCode, result);
    return TRUE;
}

}  // extern "C"
