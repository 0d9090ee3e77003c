// Mirror settings that live in each server's own driver and must agree on both servers (one
// bit of the sync flag word, the compression of the mirror traffic), and the settings read or
// changed on one side only (bitmap block size, the peer's difference count, the priority of a
// mirror disk connection). The local side goes through the function library, the remote side
// through one agent request to the peer, which runs the same calls on its own driver.
#include <arpa/inet.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "admn_log.h"
#include "mdadmn.h"
#include "mdfunc_ioctl.h"

namespace mdadmn {
namespace {

constexpr int kRecoveryRunning = 0x320044;     // the local driver refused: a recovery runs
constexpr int kRecoveryUnreadable = 0x36000D;  // the local recovery record cannot be read
constexpr int kCheckRecovery = 1;

#pragma pack(push, 4)
// The answer to request 9: the peer's recovery record.
struct RecoveryShmResult {
    AGENT_RESULT header;
    PG_SHM_RECOVERY_INFO recoveryinfo;
};
#pragma pack(pop)
static_assert(sizeof(RecoveryShmResult) == 40 && offsetof(RecoveryShmResult, recoveryinfo) == 8);

int32_t net(int v) {
    return static_cast<int32_t>(htonl(static_cast<uint32_t>(v)));
}
int host(int32_t v) {
    return static_cast<int>(ntohl(static_cast<uint32_t>(v)));
}

bool server_names(int index, PG_SERVERS_NAMES* names) {
    int code = 0;
    if (TarvosGetShmServerName(index, names, &code)) return true;
    ADMN_LOG(MOXLOG_LEVEL_ERROR, "get nmp<%d> both server name error! errno<%0x>", index, code);
    return false;
}

// The mirror's configuration record and both server names; false with the code set.
bool mirror_and_names(int index, PG_NMPINFO* info, PG_SERVERS_NAMES* names, int* lpErrCode) {
    int code = 0;
    if (!JupGetNmpInfo(index, info, &code)) {
        set_code(lpErrCode, MDADMN_ERR_NMP_INFO);
        return false;
    }
    if (!server_names(index, names)) {
        set_code(lpErrCode, MDADMN_ERR_SERVER_NAMES);
        return false;
    }
    return true;
}

// The NMP device path of the mirror; false with the code set.
bool nmp_path(int index, char (&path)[1024], int* lpErrCode) {
    int code = 0;
    if (TarvosGetShmNmpPath(0, index, path, &code)) return true;
    ADMN_LOG(MOXLOG_LEVEL_ERROR, "TarvosGetShmNmpPath Error.error<%x>", code);
    set_code(lpErrCode, MDADMN_ERR_NMP_PATH);
    return false;
}

enum class Side { done, failed, recovering };

// What the peer's recovery record says before its sync bit is touched; `unknown` when the
// peer could not be asked (the change is still tried on both sides).
enum class PeerRecovery { idle, unknown, error, recovering };

PeerRecovery peer_recovery(const char* peer, int index) {
    AGENT_REQUEST_NMP_INDEX req{};
    req.indexOfNMP = net(index);
    RecoveryShmResult res{};
    if (!JupCallAgent(peer, AGT_REQ_RECOVERY_SHM, &req, &res, sizeof req, sizeof res)) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR,
                 "communication error, for get remote NMP%d recovery status error", index);
        return PeerRecovery::unknown;
    }
    if (res.header.iStatus != MDADMN_OK) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "Get recovery status from %s error, errCode<0x%x>", peer,
                 res.header.iStatus);
        return PeerRecovery::error;
    }
    const int status = host(res.recoveryinfo.recovery_status);
    if (status >= 1 && status <= 3) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "NMP%d is recovering", index);
        return PeerRecovery::recovering;
    }
    return PeerRecovery::idle;
}

Side set_peer_sync_bit(const char* peer, int index, int bit, int flag) {
    AGENT_REQUEST_SET_NMPSYNCFLAG req{};
    req.nmpIndex = net(index);
    req.syncFlag = net(flag);
    req.bitFlag = net(bit);
    AGENT_RESULT res{};
    if (!JupCallAgent(peer, AGT_REQ_SET_NMP_SYNC_FLAG, &req, &res, sizeof req, sizeof res)) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "communication error, for set remote NMP%d sync flag error",
                 index);
        return Side::failed;
    }
    if (res.iStatus == MDADMN_OK) return Side::done;
    ADMN_LOG(MOXLOG_LEVEL_ERROR, "set remote NMP%d sync flag error, errCode<0x%x>", index,
             res.iStatus);
    return res.iStatus == MDADMN_ERR_SYNC_RECOVERING ? Side::recovering : Side::failed;
}

int sync_flag_result(Side local, Side remote, int flag) {
    if (local == Side::recovering || remote == Side::recovering) return MDADMN_ERR_SYNC_RECOVERING;
    if (local == Side::done && remote == Side::done) return MDADMN_OK;
    const bool on = flag != 0;
    if (local == Side::done) return on ? 0x270047 : 0x270048;
    if (remote == Side::done) return on ? 0x270049 : 0x27004A;
    return on ? 0x27004C : 0x27004D;
}

}  // namespace
}  // namespace mdadmn

using namespace mdadmn;

extern "C" {

BOOL DmSetNMPSyncFlag(int bit, const char* mirroralias, int flag, PG_SERVERS_NAMES* serverNames,
                      int* lpErrCode) {
    ADMN_LOG(MOXLOG_LEVEL_TRACE, "Enter. bit<%d> flag<%d>", bit, flag);
    if (mirroralias == nullptr || serverNames == nullptr) {
        set_code(lpErrCode, MDADMN_ERR_NULL);
        return FALSE;
    }
    int index = 0;
    if (!index_of(mirroralias, &index, lpErrCode)) return FALSE;
    if (!server_names(index, serverNames)) {
        set_code(lpErrCode, MDADMN_ERR_SERVER_NAMES);
        return FALSE;
    }
    const char* peer = serverNames->svname[1];
    Side local = Side::failed;
    Side remote = Side::failed;
    switch (peer_recovery(peer, index)) {
        case PeerRecovery::recovering:
            local = Side::recovering;
            break;
        case PeerRecovery::error:
            break;
        case PeerRecovery::idle:
        case PeerRecovery::unknown: {
            int code = 0;
            bool ask_peer = true;
            if (TarvosSetDriverNMPSyncFlag(bit, index, flag, kCheckRecovery, &code)) {
                local = Side::done;
            } else {
                ADMN_LOG(MOXLOG_LEVEL_ERROR, "set local NMP%d sync flag error<0x%x>", index, code);
                if (code == kRecoveryRunning) {
                    local = Side::recovering;
                    ask_peer = false;
                } else if (code == kRecoveryUnreadable) {
                    ask_peer = false;
                }
            }
            if (ask_peer) remote = set_peer_sync_bit(peer, index, bit, flag);
            break;
        }
    }
    const int rc = sync_flag_result(local, remote, flag);
    set_code(lpErrCode, rc);
    ADMN_LOG(MOXLOG_LEVEL_TRACE, "Leave. result<0x%x>", rc);
    return rc == MDADMN_OK ? TRUE : FALSE;
}

BOOL DmSetNMPSyncFlagWithLock(int bit, const char* mirroralias, int flag,
                              PG_SERVERS_NAMES* serverNames, int* lpErrCode) {
    int index = 0, code = 0;
    if (mirroralias == nullptr || !TarvosGetNmpindexFromNmpalias(mirroralias, &index, &code)) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "get index of nmp error! errno<%0x>", code);
        set_code(lpErrCode, 0x23000E);
        return FALSE;
    }
    const int sem = JupLockSem(MDADMN_CMD_SEM_KEY + index, 1, 0666, &code);
    if (sem < 0) {
        set_code(lpErrCode, MDADMN_ERR_SEM);
        return FALSE;
    }
    const BOOL r = DmSetNMPSyncFlag(bit, mirroralias, flag, serverNames, lpErrCode);
    JupUnLockSem(sem);
    return r;
}

BOOL DmSetNmpCompressFlag(int index, int compressFlag, int compressType, int* lpErrCode) {
    PG_NMPINFO info;
    PG_SERVERS_NAMES names{};
    if (!mirror_and_names(index, &info, &names, lpErrCode)) return FALSE;
    int code = 0;
    const bool local = TarvosSetNmpCompressFlag(info.mdname, compressFlag, compressType, &code);
    if (!local)
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "set local %s compress flag error<0x%x>", info.mdname, code);
    AGENT_REQUEST_SET_COMPRESSFLAG req{};
    req.nmpIndex = net(index);
    req.compress_flag = net(compressFlag);
    req.compress_type = net(compressType);
    AGENT_RESULT res{};
    bool remote = false;
    if (!JupCallAgent(names.svname[1], AGT_REQ_SET_COMPRESS_FLAG, &req, &res, sizeof req,
                      sizeof res)) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "communication error, set remote compress flag, code<0x%x>",
                 MDADMN_ERR_NO_COMM);
    } else if (res.iStatus != MDADMN_OK) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "set remote compress flag error, errCode<0x%x>", res.iStatus);
    } else {
        remote = true;
    }
    const int rc = local && remote ? MDADMN_OK
                   : local         ? MDADMN_ERR_COMPRESS_REMOTE
                   : remote        ? MDADMN_ERR_COMPRESS_LOCAL
                                   : MDADMN_ERR_COMPRESS_BOTH;
    set_code(lpErrCode, rc);
    return rc == MDADMN_OK ? TRUE : FALSE;
}

BOOL DmGetNmpCompressFlag(int index, int* compressFlag, int* compressType, int* lpErrCode) {
    if (compressFlag == nullptr || compressType == nullptr) {
        set_code(lpErrCode, MDADMN_ERR_NULL);
        return FALSE;
    }
    *compressFlag = -1;
    *compressType = -1;
    PG_NMPINFO info;
    PG_SERVERS_NAMES names{};
    if (!mirror_and_names(index, &info, &names, lpErrCode)) return FALSE;
    // The local agent first; the peer's answer serves when the local one cannot give it.
    const int unanswered[2] = {0x270086, 0x270087};
    for (int side = 0; side < 2; ++side) {
        AGENT_REQUEST_GET_COMPRESSFLAG req{};
        req.indexOfNMP = net(index);
        AGENT_RESULT_GET_COMPRESSFLAG res{};
        if (!JupCallAgent(names.svname[side], AGT_REQ_GET_COMPRESS_FLAG, &req, &res, sizeof req,
                          sizeof res)) {
            ADMN_LOG(MOXLOG_LEVEL_ERROR, "communication error, get compress flag from %s",
                     names.svname[side]);
            set_code(lpErrCode, MDADMN_ERR_NO_COMM);
            continue;
        }
        if (res.header.iStatus != MDADMN_OK) {
            ADMN_LOG(MOXLOG_LEVEL_ERROR, "get compress flag from %s error, errCode<0x%x>",
                     names.svname[side], res.header.iStatus);
            set_code(lpErrCode, unanswered[side]);
            continue;
        }
        *compressFlag = host(res.compress_flag);
        *compressType = host(res.compress_type);
        set_code(lpErrCode, MDADMN_OK);
        return TRUE;
    }
    return FALSE;
}

BOOL DmNmpCompress(int index, int action, int* lpErrCode) {
    char alias[1024] = {};
    int code = 0;
    if (!TarvosGetShmAliasFromNmpIndex(index, alias, &code)) {
        set_code(lpErrCode, MDADMN_ERR_ALIAS_UNKNOWN);
        return FALSE;
    }
    int flag = 0;
    if (action == 1) {
        int sync_mode = 0;
        if (!TarvosGetConfNMPSyncModeFlag(alias, &sync_mode, &code)) {
            ADMN_LOG(MOXLOG_LEVEL_ERROR, "get sync mode of %s error<0x%x>", alias, code);
            set_code(lpErrCode, 0x280012);
            return FALSE;
        }
        flag = sync_mode != 0 ? 2 : 3;
    } else if (action != 0) {
        set_code(lpErrCode, 0x200001);
        return FALSE;
    }
    return DmSetNmpCompressFlag(index, flag, -1, lpErrCode);
}

BOOL JupGetBlkSize(int index, int* blockSize, int* lpErrCode) {
    if (blockSize == nullptr) {
        set_code(lpErrCode, MDADMN_ERR_NULL);
        return FALSE;
    }
    char path[1024] = {};
    if (!nmp_path(index, path, lpErrCode)) return FALSE;
    int code = 0;
    if (!TarvosGetBlkSize(path, blockSize, &code)) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "get block size Error. error<%x>", code);
        set_code(lpErrCode, MDADMN_ERR_BLKSIZE);
        return FALSE;
    }
    set_code(lpErrCode, MDADMN_OK);
    return TRUE;
}

BOOL JupSetBlkSize(int index, int blockSize, int* lpErrCode) {
    if (blockSize <= 0) {
        set_code(lpErrCode, 0x23002D);
        return FALSE;
    }
    char path[1024] = {};
    if (!nmp_path(index, path, lpErrCode)) return FALSE;
    int code = 0;
    if (!TarvosSetBlkSize(path, blockSize, &code)) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "get block size Error. error<%x>", code);
        set_code(lpErrCode, MDADMN_ERR_BLKSIZE);
        return FALSE;
    }
    set_code(lpErrCode, MDADMN_OK);
    return TRUE;
}

BOOL JupGetRemoteDiffNum(int index, int* diffNum, int* lpErrCode) {
    if (diffNum == nullptr) {
        set_code(lpErrCode, MDADMN_ERR_NULL);
        return FALSE;
    }
    PG_SERVERS_NAMES names{};
    if (!server_names(index, &names)) {
        set_code(lpErrCode, MDADMN_ERR_SERVER_NAMES);
        return FALSE;
    }
    AGENT_REQUEST_NMP_INDEX req{};
    req.indexOfNMP = net(index);
    AGENT_RESULT_INT res{};
    if (!JupCallAgent(names.svname[1], AGT_REQ_GET_DIFF_NUM, &req, &res, sizeof req, sizeof res)) {
        set_code(lpErrCode, MDADMN_ERR_NO_COMM);
        return FALSE;
    }
    if (res.header.iStatus != MDADMN_OK) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "get remote diffnum error! errno<%0x>", res.header.iStatus);
        set_code(lpErrCode, res.header.iStatus);
        return FALSE;
    }
    *diffNum = host(res.value);
    ADMN_LOG(MOXLOG_LEVEL_INFO, "get remote diffnum<%d>", *diffNum);
    set_code(lpErrCode, MDADMN_OK);
    return TRUE;
}

BOOL JupCheckMdcPriority(const char* mirroralias, int priority, int* lpErrCode) {
    int index = 0, count = 0, code = 0;
    if (mirroralias == nullptr || !TarvosGetNmpindexFromNmpalias(mirroralias, &index, &code) ||
        !TarvosGetShmNetNumber(index, &count, &code)) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "get mdc number of %s error<0x%x>",
                 mirroralias ? mirroralias : "(null)", code);
        set_code(lpErrCode, 0x27007C);
        return FALSE;
    }
    if (priority < 1 || priority > count) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "priority<%d> is not one of the %d mdc of %s", priority, count,
                 mirroralias);
        set_code(lpErrCode, MDADMN_ERR_MDC_PRIORITY);
        return FALSE;
    }
    set_code(lpErrCode, MDADMN_OK);
    return TRUE;
}

}  // extern "C"
