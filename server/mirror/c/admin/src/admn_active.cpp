// Activation and deactivation of a mirror: the entry that finds the mirror and the server
// to act on (another server is asked through its agent; a hybrid disk first has both
// current servers confirmed), the local dispatcher by option, and what the three
// operations share (command semaphore, CP flag writes on both servers, the read-only
// mount options of a forced activation).
#include <arpa/inet.h>
#include <sys/sem.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "admn_active.h"
#include "admn_log.h"
#include "admn_mount.h"

#include "cs_text.h"
namespace mdadmn {

namespace {
// The mirror type for which DmActiveMirror has both current servers confirmed before it activates.
// Mirrors of other types go straight to the action.
constexpr int kHdType = 1;
}  // namespace

// Waits without a time limit until the semaphore can be lowered, so a second operation on the same
// mirror queues here behind the first. The constructor cannot return a failure, so the caller must
// read state() before it relies on the lock, and error() then holds the errno of the failed call.
CommandLock::CommandLock(int index) {
    disk_sem_attach();
    // No creation flag is passed, so a semaphore that does not exist yet is an error here. The
    // state then stays at its initial no_set, which lets run_locked tell this failure from a
    // failed semop.
    id_ = semget(MDADMN_CMD_SEM_KEY + index, 1, 0);
    if (id_ < 0) {
        errno_ = errno;
        return;
    }
    sembuf op{0, -1, SEM_UNDO};
    while (semop(id_, &op, 1) != 0) {
        // A signal only interrupts the wait. It is not a failure, so the same operation is issued
        // again.
        if (errno == EINTR) continue;
        errno_ = errno;
        state_ = State::no_op;
        return;
    }
    state_ = State::held;
}

// Raises the semaphore only if this object lowered it. An unmatched raise would lift the count
// above its free value and let two operations in at once.
CommandLock::~CommandLock() {
    if (state_ == State::held) {
        // The undo flag has to be on the release as well. Lowering by 1 recorded an exit
        // adjustment of +1 and this raise records -1, so the sum is 0. Without the flag, the
        // kernel would raise the semaphore a second time when the process exits.
        sembuf op{0, 1, SEM_UNDO};
        while (semop(id_, &op, 1) != 0 && errno == EINTR) {
        }
    }
    // Pairs with the attach at the top of the constructor, which ran whatever became of the lock,
    // so it is not tied to the held state.
    disk_sem_detach();
}

PG_DP_INFO dp_of(const PG_NMPINFO& nmp) {
    PG_DP_INFO dp{};
    cs::copy_field(dp.dppath, nmp.nmp_sever_info.dppath);
    cs::copy_field(dp.mdalias, nmp.mdalias);
    return dp;
}

bool set_local_flags(const char* cppath, int mask, const PG_CP_FLAG_INFO& cp) {
    int code = 0;
    if (TarvosSetFlagToCP(cppath, mask, &cp, &code)) return true;
    ADMN_LOG(MOXLOG_LEVEL_ERROR, "TarvosSetFlagToCP(%s, 0x%x) error<0x%x>", cppath, mask, code);
    return false;
}

// Each call builds a fresh request from cp, so the conversion to network order touches only the
// copy and cp stays in host order for the next send. The status is written only when the agent
// answered; after unreachable the caller's variable keeps its old value.
Reply PeerFlags::send(int mask, bool nm_check, int* status) {
    AGENT_REQUEST_SET_CPFLAG req{};
    req.indexOfNmp = index_;
    req.flagOption = mask;
    req.cpInfo = cp;
    agt::convert(*agt::find_record("AGENT_REQUEST_SET_CPFLAG"),
                 std::span<uint8_t>(reinterpret_cast<uint8_t*>(&req), sizeof req), agt::Dir::hton);
    // The client fills and converts the header itself.
    req.header = AGENT_REQUEST{};
    AGENT_RESULT res{};
    const BOOL answered = nm_check ? JupCallAgentAfterNmCheck(server_, AGT_REQ_SET_MIRROR_CP_INFO,
                                                              &req, &res, sizeof req, sizeof res)
                                   : JupCallAgent(server_, AGT_REQ_SET_MIRROR_CP_INFO, &req, &res,
                                                  sizeof req, sizeof res);
    if (!answered) return Reply::unreachable;
    *status = res.iStatus;
    return res.iStatus == MDADMN_OK ? Reply::ok : Reply::failing;
}

namespace {

// Cuts a host name to its first label, so "srv1.lan" and "srv1" compare equal. A name without a
// dot comes back whole, because find then yields npos and substr takes everything.
std::string_view up_to_dot(std::string_view s) {
    return s.substr(0, s.find('.'));
}

// The current servers of a hybrid disk confirmed with `serverName` as the one to be
// current, retried while they cannot be.
bool confirm_hybrid(const char* serverName, const char* alias, int* lpErrorno) {
    PG_SERVERS_NAMES names{};
    int code = 0;
    // A name longer than the record's field belongs to no group; cut, it could name another.
    if (!cs::copy_field(names.svname[0], serverName)) {
        code = MDADMN_ERR_HD_NOT_LOCAL;
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "HdConfirmBothCurSrv(%s,%s).errno<0x%0x>.", alias, serverName,
                 code);
        set_code(lpErrorno, code);
        return false;
    }
    const BOOL ok = HdConfirmBothCurSrv(alias, &names, &code);
    // Success alone is not enough: the call can also report that a current server is just
    // changing, and that counts as not confirmed.
    if (ok && code != MDADMN_ERR_CUR_SRV_CHANGING) {
        ADMN_LOG(MOXLOG_LEVEL_INFO, "HdConfirmBothCurSrv(%s,%s) successfully.", alias, serverName);
        return true;
    }
    // Both outcomes lead into the same retries below. They differ only in the level and text of
    // the log entry.
    if (code == MDADMN_ERR_CUR_SRV_CHANGING) {
        ADMN_LOG(MOXLOG_LEVEL_WARNING,
                 "The current server of local or remote maybe changing.(%s,%s).errno<0x%0x>.",
                 alias, serverName, code);
    } else {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "HdConfirmBothCurSrv(%s,%s).errno<0x%0x>.", alias, serverName,
                 code);
    }
    PG_HD_CONFIG hb{};
    int interval = 3;
    int c = 0;
    if (TarvosGetHdDiskHBConf(&hb, &c)) {
        interval = hb.interval;
    } else {
        ADMN_LOG(MOXLOG_LEVEL_WARNING, "TarvosGetHdDiskHBConf(%x).error, set to default 3.", c);
    }
    // Both settings have fallbacks, 3 for the pause and 10 for the retries, so an unreadable
    // configuration does not stop the activation.
    int retry = 10;
    if (!TarvosGetCurrentConfirmRetry(&retry, &c)) {
        retry = 10;
        ADMN_LOG(MOXLOG_LEVEL_WARNING, "TarvosGetCurrentConfirmRetry(%x).error, set to default 3.",
                 c);
    }
    // Runs retry + 2 times after the first attempt above. With retry 10 and interval 3, n goes
    // from 0 to 11, which is 12 attempts with pauses of 3 + 3 + 10 × 1 = 16 seconds. A caller can
    // therefore block here for that long, plus the time of the calls themselves.
    for (int n = 0; n <= retry + 1; ++n) {
        const int pause = n <= 1 ? interval : 1;
        if (pause > 0) sleep(static_cast<unsigned>(pause));
        ADMN_LOG(MOXLOG_LEVEL_INFO, "RETRY <%d>.", n);
        // The record is handed to the call as a writable argument, so it is rebuilt for each
        // attempt and nothing left from the last one is passed in again. The copy needs no check
        // here, as the same name already fitted above.
        names = PG_SERVERS_NAMES{};
        cs::copy_field(names.svname[0], serverName);
        if (HdConfirmBothCurSrv(alias, &names, &code) && code != MDADMN_ERR_CUR_SRV_CHANGING) {
            ADMN_LOG(MOXLOG_LEVEL_INFO, "HdConfirmBothCurSrv(%s,%s) successfully.", alias,
                     serverName);
            return true;
        }
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "HdConfirmBothCurSrv(%s,%s).errno<0x%0x>. retry<%d>", alias,
                 serverName, code, n);
    }
    // The code is that of the last attempt, not of the first failure.
    set_code(lpErrorno, code);
    return false;
}

// Asks the agent on the other server to do the same action. The body fields are put in network
// order here because JupCallAgent converts only the header, while the status it returns is already
// in host order. No answer becomes MDADMN_ERR_NO_COMM; an answered failure keeps the agent's own
// code.
BOOL active_on(const char* serverName, int index, int option, const char* alias, int* lpErrorno) {
    AGENT_REQUEST_ACTIVE_MIRROR req{};
    req.indexOfNmp = static_cast<int32_t>(htonl(static_cast<uint32_t>(index)));
    req.flagOption = static_cast<int32_t>(htonl(static_cast<uint32_t>(option)));
    AGENT_RESULT res{};
    int code = MDADMN_OK;
    if (!JupCallAgent(serverName, AGT_REQ_ACTIVE_MIRROR, &req, &res, sizeof req, sizeof res)) {
        code = MDADMN_ERR_NO_COMM;
    } else if (res.iStatus != MDADMN_OK) {
        code = res.iStatus;
    }
    if (code != MDADMN_OK) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, " %s active action on %s  error! errno<%0x>", alias,
                 serverName, code);
        set_code(lpErrorno, code);
        return FALSE;
    }
    return TRUE;
}

}  // namespace
}  // namespace mdadmn

using namespace mdadmn;

extern "C" {

// The steps run from cheap to costly: arguments, host name, mirror index, mirror type, hybrid
// confirmation, then the action. A failure in an earlier step returns before anything is changed
// on either server.
BOOL DmActiveMirror(int activeOption, const char* serverName, const char* mirroralias,
                    int* lpErrorno) {
    ADMN_LOG(MOXLOG_LEVEL_TRACE, "Enter");
    if (serverName == nullptr || mirroralias == nullptr) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, serverName == nullptr ? "parameter serverName is NULL"
                                                           : "parameter mirroralias is NULL");
        set_code(lpErrorno, MDADMN_ERR_NULL);
        return FALSE;
    }
    char host[256] = {};
    int code = 0;
    if (!TarvosGetHostName(host, &code)) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "get server index of nmp! errno<%0x>", code);
        set_code(lpErrorno, MDADMN_ERR_SERVER_INDEX);
        return FALSE;
    }
    // Only the first labels are compared, so a short and a fully qualified name of this host both
    // count as local. Two hosts that differ only in their domain would count as the same one.
    const bool local = up_to_dot(serverName) == up_to_dot(host);
    int index = -1;
    // The index is looked up on this server and is also what a remote agent receives, so it must
    // stand for the same mirror on both servers.
    if (!TarvosGetNmpindexFromNmpalias(mirroralias, &index, &code)) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "TarvosGetNmpindexFromNmpalias(%s,...) failed! errno<%0x>",
                 mirroralias, code);
        set_code(lpErrorno,
                 code == MDFUNC_ERR_ALIAS_UNKNOWN ? MDADMN_ERR_ALIAS_UNKNOWN : MDADMN_ERR_INDEX);
        return FALSE;
    }
    int type = -1;
    if (!TarvosGetShmNmpTypeFromIndex(index, &type, &code)) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "TarvosGetShmNmpTypeFromIndex(%d).errno<0x%0x>.", index, code);
        set_code(lpErrorno, code);
        return FALSE;
    }
    // Deactivation skips the confirmation, so it does not depend on the other server being
    // reachable or on an election that is still running.
    if (type == kHdType && activeOption != MDADMN_ACT_DEACTIVE &&
        !confirm_hybrid(serverName, mirroralias, lpErrorno))
        return FALSE;
    if (local) {
        PG_NMPINFO info{};
        if (!JupGetNmpInfo(index, &info, &code)) {
            ADMN_LOG(MOXLOG_LEVEL_ERROR, "get nmp info error<%0x>", code);
            set_code(lpErrorno, code);
            return FALSE;
        }
        if (!JupActiveMirror(index, &info, activeOption, &code)) {
            ADMN_LOG(MOXLOG_LEVEL_ERROR, "JupActiveMirror(%d,..,%d,..) error<%0x>", index,
                     activeOption, code);
            set_code(lpErrorno, code);
            return FALSE;
        }
    } else if (!active_on(serverName, index, activeOption, mirroralias, lpErrorno)) {
        return FALSE;
    }
    ADMN_LOG(MOXLOG_LEVEL_INFO, "active/deactive mirror successful! errno<%0x>", MDADMN_OK);
    set_code(lpErrorno, MDADMN_OK);
    return TRUE;
}

// Only chooses the operation; the record and the index are passed on as they came. The flag goes
// along to the normal and the forced operation, since each serves several variants, such as with
// and without a mount. Deactivation has one form and gets no flag.
BOOL JupActiveMirror(int indexOfNmp, PG_NMPINFO* lpgNmpInfo, int activeFlag, int* lpErrorno) {
    if (lpgNmpInfo == nullptr) {
        set_code(lpErrorno, MDADMN_ERR_NULL);
        return FALSE;
    }
    switch (activeFlag) {
        case MDADMN_ACT_MOUNT:
        case MDADMN_ACT_NOMOUNT:
            ADMN_LOG(MOXLOG_LEVEL_INFO, "Active mirror disk <%s>, action flag <%d>",
                     lpgNmpInfo->mdalias, activeFlag);
            return JupActiveMirrorOperation(activeFlag, indexOfNmp, lpgNmpInfo, lpErrorno);
        case MDADMN_ACT_FORCE:
        case MDADMN_ACT_FORCE_RO:
        case MDADMN_ACT_FORCE_NOMOUNT:
            ADMN_LOG(MOXLOG_LEVEL_INFO, "Force Active mirror disk <%s>, action flag <%d>",
                     lpgNmpInfo->mdalias, activeFlag);
            return JupForceActiveMirrorOperation(activeFlag, indexOfNmp, lpgNmpInfo, lpErrorno);
        case MDADMN_ACT_DEACTIVE:
            ADMN_LOG(MOXLOG_LEVEL_INFO, "Deactive mirror disk <%s>", lpgNmpInfo->mdalias);
            return JupDeactiveMirrorOperation(indexOfNmp, lpgNmpInfo, lpErrorno);
        default:
            ADMN_LOG(MOXLOG_LEVEL_ERROR, "no action to execute! ");
            set_code(lpErrorno, MDADMN_ERR_NO_ACTION);
            return FALSE;
    }
}

// Contacts nothing, so TRUE here is no evidence that a server answers.
BOOL JupChkConn(void) {
    return TRUE;
}

// Starts from an empty flag record, and the mask limits the write to the dirty flag, so the zeros
// in the other fields are not applied on the peer. Returns TRUE only when the agent confirmed the
// write; a peer that the node manager does not report as up gives MDADMN_ERR_NO_COMM.
BOOL mdadmn_mark_peer_stale(int index, const char* peer, int* lpErrCode) {
    mdadmn::PeerFlags flags(index, peer);
    flags.cp.isDirty = 1;
    int status = 0;
    const mdadmn::Reply r = flags.send(PG_CP_DIRTY_FLAG, true, &status);
    if (lpErrCode != nullptr)
        *lpErrCode = r == mdadmn::Reply::ok            ? MDADMN_OK
                     : r == mdadmn::Reply::unreachable ? MDADMN_ERR_NO_COMM
                                                       : status;
    return r == mdadmn::Reply::ok ? TRUE : FALSE;
}

// The answer is usable only when TRUE is returned, as lpActive is not written on failure. A caller
// must not take FALSE to mean that the peer is inactive. The header status comes back in host
// order, but the result field is body data and is converted here.
BOOL mdadmn_peer_active(int index, const char* peer, int* lpActive, int* lpErrCode) {
    AGENT_REQUEST_CHECK_ACTIVE ask{};
    ask.indexOfNMP = static_cast<int32_t>(htonl(static_cast<uint32_t>(index)));
    AGENT_RESULT_CHECK_ACTIVE answer{};
    if (lpActive == nullptr || peer == nullptr) {
        set_code(lpErrCode, MDADMN_ERR_NULL);
        return FALSE;
    }
    if (!JupCallAgentAfterNmCheck(peer, AGT_REQ_CHECK_ACTIVE, &ask, &answer, sizeof ask,
                                  sizeof answer)) {
        set_code(lpErrCode, MDADMN_ERR_NO_COMM);
        return FALSE;
    }
    if (answer.header.iStatus != MDADMN_OK) {
        set_code(lpErrCode, answer.header.iStatus);
        return FALSE;
    }
    *lpActive = static_cast<int>(ntohl(static_cast<uint32_t>(answer.result)));
    set_code(lpErrCode, MDADMN_OK);
    return TRUE;
}

// Changes the comma-separated mount options in place so that they ask for read-only: "rw,noatime"
// becomes "ro,noatime", and "noatime" becomes "noatime,ro". On FALSE the buffer is left as it was.
BOOL mdadmn_force_ro_options(char* options, int size) {
    if (options == nullptr || size <= 0) return FALSE;
    const std::string_view given(options, strnlen(options, static_cast<size_t>(size)));
    std::vector<std::string_view> words;
    for (size_t at = 0;;) {
        const size_t comma = given.find(',', at);
        words.push_back(given.substr(at, comma == std::string_view::npos ? comma : comma - at));
        if (comma == std::string_view::npos) break;
        at = comma + 1;
    }
    bool rw = false;
    for (const std::string_view w : words) {
        // Whole words are compared, so "errors=remount-ro" does not count as "ro". An "ro"
        // anywhere leaves the text untouched, even if "rw" is also present.
        if (w == "ro") return TRUE;
        rw = rw || w == "rw";
    }
    std::string result;
    if (rw) {
        // Replaces each "rw", including repeated ones, and keeps the order of the other words.
        for (size_t i = 0; i < words.size(); ++i) {
            if (i != 0) result += ',';
            result += words[i] == "rw" ? std::string_view("ro") : words[i];
        }
    } else {
        result = std::string(given) + ",ro";
    }
    // The size includes the terminating zero. "noatime,ro" has 10 characters and needs a size of
    // at least 11. The result is built apart from the buffer because the words are views into it.
    if (result.size() >= static_cast<size_t>(size)) return FALSE;
    std::memcpy(options, result.c_str(), result.size() + 1);
    return TRUE;
}

}  // extern "C"
