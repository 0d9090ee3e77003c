// Switching a mirror to another mirror disk connection (MDC) on both servers: each driver
// picks its own sending path, so the peer's agent switches first, then the local driver.
// A failed local switch leaves the peer switched, as documented for operators.
#include <arpa/inet.h>

#include "admn_log.h"
#include "mdadmn.h"
#include "mdfunc_ioctl.h"

namespace mdadmn {
namespace {

constexpr int kNoSwitchNeeded = 0x28001A;
constexpr int kSwitchFailed = 0x200001;

// The driver's refusal as the operator's code; nothing when the switch counts as done.
int local_failure(int library_code, int remote_status) {
    switch (library_code) {
        case 0x320008:
            return 0x280016;  // no such priority
        case 0x329997:
            return 0x280018;  // the wanted MDC is in error
        case 0x329996:
            return 0x280019;  // the other MDCs are in error
        case 0x329998:
            return 0x280017;
        case 0x329995:  // already on the wanted MDC here
            return remote_status == kNoSwitchNeeded ? kNoSwitchNeeded : MDADMN_OK;
        default:
            return kSwitchFailed;
    }
}

}  // namespace
}  // namespace mdadmn

using namespace mdadmn;

extern "C" {

BOOL DmNmpMdcSwitch(int index, int* priority, int* lpErrCode) {
    auto finish = [&](int code) {
        ADMN_LOG(code == MDADMN_OK ? MOXLOG_LEVEL_INFO : MOXLOG_LEVEL_ERROR,
                 "Exit<%d>,errorcode<0x%x>", code == MDADMN_OK, code);
        set_code(lpErrCode, code);
        return code == MDADMN_OK ? TRUE : FALSE;
    };
    if (priority == nullptr) return finish(MDADMN_ERR_NULL);
    const int wanted = *priority;
    PG_SERVERS_NAMES names{};
    int code = 0;
    if (!TarvosGetShmServerName(index, &names, &code)) return finish(MDADMN_ERR_SERVER_NAMES);
    char path[1024] = {};
    if (!TarvosGetShmNmpPath(0, index, path, &code)) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "TarvosGetShmNmpPath(nmp:%d, 0x%0x) error", index, code);
        return finish(0x23000E);
    }
    AGENT_REQUEST_SWITCH_MDC req{};
    req.nmpIndex = static_cast<int32_t>(htonl(static_cast<uint32_t>(index)));
    req.priority = static_cast<int32_t>(htonl(static_cast<uint32_t>(wanted)));
    AGENT_RESULT_SWITCH_MDC res{};
    const char* peer = names.svname[1];
    if (!JupCallAgent(peer, AGT_REQ_MDC_SWITCH, &req, &res, sizeof req, sizeof res)) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "JupCallAgent(%s,nmpindex:%d) error, errorcode <0x%x>", peer,
                 index, MDADMN_ERR_NO_COMM);
        return finish(MDADMN_ERR_NO_COMM);
    }
    const int remote = res.header.iStatus;
    if (remote != MDADMN_OK && remote != kNoSwitchNeeded) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "JupCallAgent(%s,nmpIndex:%d) error, errorcode <0x%x>", peer,
                 index, static_cast<unsigned>(remote));
        return finish(remote);
    }
    int now = wanted;
    if (TarvosNmpMdcSwitch(path, &now, &code)) {
        ADMN_LOG(MOXLOG_LEVEL_INFO, "%s switched mdc from <priority:%d> to <%d> successfully.",
                 path, wanted, now);
        *priority = now;
        return finish(MDADMN_OK);
    }
    ADMN_LOG(MOXLOG_LEVEL_ERROR,
             "TarvosNmpMdcSwitch(nmppath<%s> priority<%d> errorCode<0x%x>) error.", path, wanted,
             code);
    return finish(local_failure(code, remote));
}

BOOL DmNmpMdcSwitchWithLock(const char* mirroralias, int* priority, int* lpErrCode) {
    int index = 0, code = 0;
    if (mirroralias == nullptr || !TarvosGetNmpindexFromNmpalias(mirroralias, &index, &code)) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "TarvosGetNmpindexFromNmpalias(%s, 0x%x) error. ",
                 mirroralias != nullptr ? mirroralias : "", code);
        set_code(lpErrCode, 0x23000E);
        return FALSE;
    }
    const int sem = JupLockSem(MDADMN_CMD_SEM_KEY + index, 1, 0666, &code);
    if (sem < 0) {
        set_code(lpErrCode, MDADMN_ERR_SEM);
        return FALSE;
    }
    const int wanted = priority != nullptr ? *priority : 0;
    const BOOL ok = DmNmpMdcSwitch(index, priority, &code);
    if (ok)
        ADMN_LOG(MOXLOG_LEVEL_INFO, "NMP<%d> mdc switched to priority <%d>.", index, *priority);
    else
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "DmNmpMdcSwitch(%d,%d,0x%x) error.", index, wanted, code);
    JupUnLockSem(sem);
    ADMN_LOG(MOXLOG_LEVEL_INFO, "Exit<%d>,errorcode<0x%x>", ok, code);
    set_code(lpErrCode, code);
    return ok;
}

}  // extern "C"
