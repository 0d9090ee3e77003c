// Handlers of the mirror settings a peer changes or reads on this server: bitmap block size,
// NMP size, recovery schedule flag, one bit of the driver's sync flag word, the mirror disk
// connection in use and the compression of the mirror traffic. Each acts on the local server
// only; the library on the requesting server does its own side itself.
#include <arpa/inet.h>
#include <endian.h>

#include "agt_handlers.h"
#include "mdadmn.h"
#include "mdfunc_ioctl.h"
#include "mdfunc_shm.h"

namespace agt {
namespace {

// Most of these codes stand in for the library's own code in an answer: the library's code goes to
// the log only, so the requester learns which setting could not be read or changed and the log of
// this server tells why.
constexpr int32_t kNmpSizeUnreadable = 0x270036;
constexpr int32_t kNmpSizeNotSet = 0x270037;
constexpr int32_t kScheduleUnreadable = 0x230101;
constexpr int32_t kScheduleNotSet = 0x230106;
constexpr int32_t kSyncFlagUnreadable = 0x270044;
constexpr int32_t kSyncFlagNotSet = 0x27004f;
// Unlike its neighbours this one is not sent. It is compared with the code a failed
// TarvosSetDriverNMPSyncFlag reports, and the requester then gets MDADMN_ERR_SYNC_RECOVERING.
constexpr int32_t kDriverRecovering = 0x320044;
constexpr int32_t kConfigLookup = 0x23000e;
constexpr int32_t kCompressNotSet = 0x270085;
constexpr int32_t kCompressUnreadable = 0x270087;
constexpr int kCheckRecovery = 1;

// The driver's answers to a connection switch, as the requester reads them.
int32_t switch_status(int code) {
    // The cases are the codes TarvosNmpMdcSwitch reports and the returns are what goes into
    // iStatus, so 0x329997 is answered as 0x280018. A code without a case becomes 0x200001, and
    // its real value is then found only in the log.
    switch (code) {
        case 0x329995:
            return 0x28001a;  // already on that connection
        case 0x329996:
            return 0x280019;  // the other connections are in error
        case 0x329997:
            return 0x280018;  // the requested connection is in error
        case 0x329998:
            return 0x280017;  // the switch failed
        case 0x320008:
            return MDADMN_ERR_MDC_PRIORITY;
        default:
            return 0x200001;
    }
}

}  // namespace

Answer agentCmdGetBlkSize(const Request& req, Result& res) {
    auto& r = res.as<AGENT_RESULT_GET_BLKSIZE>();
    // Header fields are stored as plain host integers here and in the other handlers; only body
    // fields go through net() or htobe64().
    r.header.iDataSize = sizeof r;
    const int index = index_of(req);
    int size = 0, code = 0;
    if (JupGetBlkSize(index, &size, &code)) {
        r.header.iStatus = AGT_OK;
    } else {
        AGT_LOG(MOXLOG_LEVEL_ERROR, "get nmp<%d> blocksize error, errorno<%x>", index, code);
        // The block size handlers pass the library's code on as the status, where the NMP size
        // handlers below send a fixed code of their own.
        r.header.iStatus = code;
        // A failed answer carries 0, whatever the call left in size.
        size = 0;
    }
    r.blksize = net(size);
    // A failure is still an answer: it travels in iStatus, and the handler returns Answer::send on
    // both paths.
    return Answer::send;
}

Answer agentCmdSetBlkSize(const Request& req, Result& res) {
    auto& r = res.as<AGENT_RESULT_SET_BLKSIZE>();
    r.header.iDataSize = sizeof r;
    const int index = index_of(req);
    const int size = req.body_int(offsetof(AGENT_REQUEST_SET_BLKSIZE, blksize));
    int code = 0;
    // The size goes to the library as the requester sent it, and a refusal comes back to the
    // requester as the library's code.
    if (JupSetBlkSize(index, size, &code)) {
        r.header.iStatus = AGT_OK;
    } else {
        AGT_LOG(MOXLOG_LEVEL_ERROR, "set nmp<%d> blocksize<%d> error, errorno<%x>", index, size,
                code);
        r.header.iStatus = code;
    }
    return Answer::send;
}

// The size recorded in the local CP; an older peer takes its low 32 bits.
Answer agentCmdGetNmpSize(const Request& req, Result& res) {
    const int index = index_of(req);
    MR_DEV_SIZE size = 0;
    // The status is kept in a local because the result record has two layouts and the one to fill
    // is chosen only after the lookups.
    int32_t status = AGT_OK;
    PG_NMPINFO info;
    int code = 0;
    // Two steps: the mirror's index gives its configuration, and the cppath in it names the CP to
    // read. The first failure ends the chain, and both answer kNmpSizeUnreadable.
    if (!JupGetNmpInfo(index, &info, &code)) {
        AGT_LOG(MOXLOG_LEVEL_ERROR, "JupGetNmpInfo(%d) error<0x%x>", index, code);
        status = kNmpSizeUnreadable;
    } else if (!TarvosGetNmpSizeFromCP(info.nmp_sever_info.cppath, &size, &code)) {
        AGT_LOG(MOXLOG_LEVEL_ERROR, "TarvosGetNmpSizeFromCP(%s) error<0x%x>",
                info.nmp_sever_info.cppath, code);
        status = kNmpSizeUnreadable;
    }
    // Keeps a value left by a failed read out of both answer layouts.
    if (status != AGT_OK) size = 0;
    if (req.old_peer) {
        auto& r = res.as<AGENT_RESULT_GET_NMPSIZE_OLD>();
        r.header.iStatus = status;
        r.header.iDataSize = sizeof r;
        // The cast keeps the bits, not the sign: 0xC0000000 goes out as those same 32 bits, while
        // 0x100000400 arrives as 0x400.
        r.nmpSize = net(static_cast<int32_t>(size));
    } else {
        auto& r = res.as<AGENT_RESULT_GET_NMPSIZE>();
        r.header.iStatus = status;
        r.header.iDataSize = sizeof r;
        // This layout has a 64-bit size, so the whole value is put in big-endian order.
        r.nmpSize = htobe64(size);
    }
    return Answer::send;
}

// The CP keeps the new size even when the driver then refuses it: the CP is what the next
// start hands the driver.
Answer agentCmdSetNmpSize(const Request& req, Result& res) {
    auto& r = res.as<AGENT_RESULT_SET_NMPSIZE>();
    // Old and new peers get the same answer record; only the layouts of their requests differ.
    r.iDataSize = sizeof r;
    const int index = index_of(req);
    MR_DEV_SIZE size = 0;
    int block = 0;
    // The cast to uint32_t below matters from 2 TiB up: 3 TiB is 0xC0000000 KB, which body_int
    // returns as a negative int, and without the cast it would be sign-extended into a huge size.
    if (req.old_peer) {
        // The older form's size is an unsigned count of KB.
        size =
            static_cast<uint32_t>(req.body_int(offsetof(AGENT_REQUEST_SET_NMPSIZE_OLD, nmpSize)));
        block = req.body_int(offsetof(AGENT_REQUEST_SET_NMPSIZE_OLD, bmpBlkSize));
    } else {
        size = req.body_size(offsetof(AGENT_REQUEST_SET_NMPSIZE, nmpSize));
        block = req.body_int(offsetof(AGENT_REQUEST_SET_NMPSIZE, bmpBlkSize));
    }
    PG_NMPINFO info;
    int code = 0;
    // The status starts as a failure and only the last branch clears it. The steps run in the
    // order lookup, CP, driver, and each runs only if the one before it worked. The requester
    // cannot tell from kNmpSizeNotSet which step failed, so after a driver refusal it sees an
    // error although the CP already has the new size.
    r.iStatus = kNmpSizeNotSet;
    if (!JupGetNmpInfo(index, &info, &code)) {
        AGT_LOG(MOXLOG_LEVEL_ERROR, "JupGetNmpInfo(%d) error<0x%x>", index, code);
    } else if (!TarvosSetNmpSizeToCP(info.nmp_sever_info.cppath, size, &code)) {
        AGT_LOG(MOXLOG_LEVEL_ERROR, "TarvosSetNmpSizeToCP(%s, %llu) error<0x%x>",
                info.nmp_sever_info.cppath, static_cast<unsigned long long>(size), code);
    } else if (!TarvosSetNmpSizeToDriver(info.mdname, size, block, &code)) {
        AGT_LOG(MOXLOG_LEVEL_ERROR, "TarvosSetNmpSizeToDriver(%s, %llu, %d) error<0x%x>",
                info.mdname, static_cast<unsigned long long>(size), block, code);
    } else {
        r.iStatus = AGT_OK;
    }
    return Answer::send;
}

// The schedule-flag answers carry a data size of 4, which their requesters expect.
Answer agentCmdGetScheduleFlag(const Request& req, Result& res) {
    auto& r = res.as<AGENT_RESULT_GETSCHEDULEFLAG>();
    // This is less than the size of the record, so do not replace it with sizeof r as in the other
    // handlers.
    r.header.iDataSize = 4;
    const int index = index_of(req);
    int flag = 0, code = 0;
    if (TarvosGetShmScheduleFlag(index, &flag, &code)) {
        r.header.iStatus = AGT_OK;
    } else {
        AGT_LOG(MOXLOG_LEVEL_ERROR, "TarvosGetShmScheduleFlag(%d) error<0x%x>", index, code);
        r.header.iStatus = kScheduleUnreadable;
        // The flag sent beside kScheduleUnreadable is 0, so a requester has to look at the status
        // before it takes 0 for a flag that is off.
        flag = 0;
    }
    r.scheduleFlag = net(flag);
    return Answer::send;
}

Answer agentCmdSetScheduleFlag(const Request& req, Result& res) {
    auto& r = res.as<AGENT_RESULT_SETSCHEDULEFLAG>();
    r.iDataSize = 4;
    const int index = index_of(req);
    const int flag = req.body_int(offsetof(AGENT_REQUEST_SETSCHEDULEFLAG, scheduleFlag));
    int code = 0;
    // The flag value is handed on as received. The set answer has no flag in it, so a requester
    // that wants to see the result has to ask with the get request.
    if (TarvosSetShmScheduleFlag(index, flag, &code)) {
        r.iStatus = AGT_OK;
    } else {
        AGT_LOG(MOXLOG_LEVEL_ERROR, "TarvosSetShmScheduleFlag(%d, %d) error<0x%x>", index, flag,
                code);
        r.iStatus = kScheduleNotSet;
    }
    return Answer::send;
}

Answer agentCmdGetNMPSyncFlag(const Request& req, Result& res) {
    auto& r = res.as<AGENT_RESULT_GET_NMPSYNCFLAG>();
    r.header.iDataSize = sizeof r;
    const int index = index_of(req);
    const int bit = req.body_int(offsetof(AGENT_REQUEST_GET_NMPSYNCFLAG, bitFlag));
    int value = 0, code = 0;
    // The bit number comes before the mirror index in this call, the reverse of the index-first
    // calls around it. Both are ints, so a swap would compile and read another mirror's flag.
    if (TarvosGetDriverNMPSyncFlag(bit, index, &value, &code)) {
        r.header.iStatus = AGT_OK;
    } else {
        AGT_LOG(MOXLOG_LEVEL_ERROR, "TarvosGetDriverNMPSyncFlag(%d, %d) error<0x%x>", bit, index,
                code);
        r.header.iStatus = kSyncFlagUnreadable;
        value = 0;
    }
    r.syncFlag = net(value);
    return Answer::send;
}

// Under the mirror's command semaphore, so that the bit does not change under a recovery
// start or a current-server change that holds it.
Answer agentCmdSetNMPSyncFlag(const Request& req, Result& res) {
    auto& r = res.as<AGENT_RESULT_SET_NMPSYNCFLAG>();
    r.iDataSize = sizeof r;
    const int index = index_of(req);
    const int flag = req.body_int(offsetof(AGENT_REQUEST_SET_NMPSYNCFLAG, syncFlag));
    const int bit = req.body_int(offsetof(AGENT_REQUEST_SET_NMPSYNCFLAG, bitFlag));
    int code = 0;
    // The key is the base plus the mirror's index, so each mirror has its own semaphore and a
    // change on one does not wait for work on another. A negative result means it is not held,
    // which is why that path returns without unlocking.
    const int sem = JupLockSem(MDADMN_CMD_SEM_KEY + index, 1, 0666, &code);
    if (sem < 0) {
        AGT_LOG(MOXLOG_LEVEL_ERROR, "command sem<%d> get error.", MDADMN_CMD_SEM_KEY + index);
        r.iStatus = MDADMN_ERR_SEM;
        return Answer::send;
    }
    // Bit first and index second, as in the get call. kCheckRecovery asks for the recovery check,
    // whose refusal is told apart below.
    if (TarvosSetDriverNMPSyncFlag(bit, index, flag, kCheckRecovery, &code)) {
        r.iStatus = AGT_OK;
    } else {
        AGT_LOG(MOXLOG_LEVEL_ERROR, "TarvosSetDriverNMPSyncFlag(%d, %d, %d) error<0x%x>", bit,
                index, flag, code);
        // Only a running recovery gets a status of its own, so the requester can tell a refusal
        // that passes with time from other failures, which all become kSyncFlagNotSet.
        r.iStatus = code == kDriverRecovering ? MDADMN_ERR_SYNC_RECOVERING : kSyncFlagNotSet;
    }
    // Reached after success and after failure of the driver call. A new early return placed after
    // the lock has to release the semaphore too, or later flag changes on this mirror will wait
    // for it.
    JupUnLockSem(sem);
    return Answer::send;
}

Answer agentCmdMdcSwitch(const Request& req, Result& res) {
    auto& r = res.as<AGENT_RESULT_SWITCH_MDC>();
    r.header.iDataSize = sizeof r;
    const int index = index_of(req);
    const int wanted = req.body_int(offsetof(AGENT_REQUEST_SWITCH_MDC, priority));
    char path[1024] = {};
    int code = 0;
    // The request names the mirror by index but the switch call takes a path, so the path is
    // looked up first. The priority field is not written on this failure.
    if (!TarvosGetShmNmpPath(0, index, path, &code)) {
        AGT_LOG(MOXLOG_LEVEL_ERROR, "TarvosGetShmNmpPath(%d) error<0x%x>", index, code);
        r.header.iStatus = kConfigLookup;
        return Answer::send;
    }
    // The call takes the priority by pointer and may change it. The requested value stays in
    // wanted, so the messages can still show what was asked for.
    int priority = wanted;
    if (!TarvosNmpMdcSwitch(path, &priority, &code)) {
        AGT_LOG(MOXLOG_LEVEL_ERROR, "%s switch mdc to <priority:%d> error<0x%x>", path, wanted,
                code);
        r.header.iStatus = switch_status(code);
        return Answer::send;
    }
    AGT_LOG(MOXLOG_LEVEL_INFO, "%s switched mdc from <priority:%d> to <%d> successfully.", path,
            wanted, priority);
    r.header.iStatus = AGT_OK;
    // Sends the priority as the switch call left it, which need not be the number requested.
    r.priority = net(priority);
    return Answer::send;
}

Answer agentCmdSetCompressFlag(const Request& req, Result& res) {
    auto& r = res.as<AGENT_RESULT_SET_COMPRESSFLAG>();
    r.iDataSize = sizeof r;
    const int index = index_of(req);
    const int flag = req.body_int(offsetof(AGENT_REQUEST_SET_COMPRESSFLAG, compress_flag));
    const int type = req.body_int(offsetof(AGENT_REQUEST_SET_COMPRESSFLAG, compress_type));
    char path[1024] = {};
    int code = 0;
    // The same failed path lookup answers kConfigLookup in agentCmdMdcSwitch but
    // MDADMN_ERR_NMP_PATH in the two compression handlers; the status has to be read in the light
    // of the request it answers.
    if (!TarvosGetShmNmpPath(0, index, path, &code)) {
        AGT_LOG(MOXLOG_LEVEL_ERROR, "TarvosGetShmNmpPath(%d) error<0x%x>", index, code);
        r.iStatus = MDADMN_ERR_NMP_PATH;
    } else if (!TarvosSetNmpCompressFlag(path, flag, type, &code)) {
        AGT_LOG(MOXLOG_LEVEL_ERROR, "TarvosSetNmpCompressFlag(%s, %d, %d) error<0x%x>", path, flag,
                type, code);
        r.iStatus = kCompressNotSet;
    } else {
        r.iStatus = AGT_OK;
    }
    return Answer::send;
}

Answer agentCmdGetCompressFlag(const Request& req, Result& res) {
    auto& r = res.as<AGENT_RESULT_GET_COMPRESSFLAG>();
    r.header.iDataSize = sizeof r;
    const int index = index_of(req);
    char path[1024] = {};
    // Both values start at 0 and are filled by one call, so they belong to the same reading.
    int flag = 0, type = 0, code = 0;
    if (!TarvosGetShmNmpPath(0, index, path, &code)) {
        AGT_LOG(MOXLOG_LEVEL_ERROR, "TarvosGetShmNmpPath(%d) error<0x%x>", index, code);
        r.header.iStatus = MDADMN_ERR_NMP_PATH;
    } else if (!TarvosGetNmpCompressFlag(path, &flag, &type, &code)) {
        AGT_LOG(MOXLOG_LEVEL_ERROR, "TarvosGetNmpCompressFlag(%s) error<0x%x>", path, code);
        r.header.iStatus = kCompressUnreadable;
    } else {
        // Flag and type are written to the answer only on this path; in a failed answer the status
        // is the only thing to read.
        r.header.iStatus = AGT_OK;
        r.compress_flag = net(flag);
        r.compress_type = net(type);
    }
    return Answer::send;
}

}  // namespace agt
