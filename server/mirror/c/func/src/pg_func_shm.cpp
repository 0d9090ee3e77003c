// The mirror segments themselves: their sizes and record positions, the creation of one
// segment with its lock, attaching and detaching under the lock, and the removal of all
// three. Each segment's lock is a one-semaphore set with the segment's key, taken with
// SEM_UNDO so that a holder that dies gives it back. Segments and sets are created 0600:
// their users are root processes of this server, and anyone else able to write them could
// rewrite the mirror configuration or the pids the process check trusts.
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>

#include <cerrno>
#include <cstring>

#include "mdfunc_shm_int.h"

namespace mdfunc {

// Takes the lock with delta -1 and gives it back with +1. Taking it blocks while the value is 0,
// as IPC_NOWAIT is not set. A signal that interrupts the wait starts it again; any other failure
// returns -1 with errno left for the caller to report.
int lock_op(int semid, short delta) {
    sembuf op{0, delta, SEM_UNDO};
    int rc;
    do {
        rc = semop(semid, &op, 1);
    } while (rc != 0 && errno == EINTR);
    return rc;
}

namespace {

constexpr int kMode = 0600;
// Two servers are already counted in this size, so the size functions add or subtract only the
// difference from two.
constexpr int kConfigRecord = 10120;  // a mirror disk's record: two servers
constexpr int kAgentRecord = 564;
constexpr int kServer = static_cast<int>(kServerSize);
constexpr int kSrvStatus = 4;

// Record sizes of one hybrid disk with groups of s0 and s1 servers.
int config_record_size(int s0, int s1) {
    // One server in each group gives exactly kConfigRecord. Groups of 2 and 3 servers add three
    // times kServer, and an empty group makes the record smaller.
    return kConfigRecord + kServer * (s0 + s1 - 2);
}
int agent_record_size(int s0, int s1) {
    // Groups of 2 and 3 servers give 564 + 4 * 3 = 576 bytes.
    return kAgentRecord + kSrvStatus * (s0 + s1 - 2);
}

bool valid_counts(int md, int hd) {
    // The limit is on both kinds of mirror together, since they share one offset table. No mirrors
    // at all is accepted.
    return md >= 0 && hd >= 0 && md + hd <= MDFUNC_SHM_MAX_NMP;
}

// On success this returns with the semaphore still taken: the lock covers the whole time the
// segment is attached, and DetachShm gives it back. A process that attaches the same segment again
// before detaching would wait for itself. Every failure after the lock is taken releases it before
// returning.
bool attach_sized(key_t semkey, key_t shmkey, int shmflg, void** pshm, size_t* size, int* code) {
    set_code(code, MDFUNC_OK);
    if (pshm == nullptr) {
        set_code(code, MDFUNC_ERR_PARAM);
        return false;
    }
    *pshm = nullptr;
    const int semid = semget(semkey, 1, 0);
    if (semid < 0) {
        // The code stays MDFUNC_OK here although nothing is attached, so callers must test the
        // return value or the pointer and not the code alone.
        if (semkey == SHMID_TRACE) return false;  // an absent trace segment is not an error
        const int e = errno;
        MDF_TRACE(kSrcShm, kLevelError, "semget error. semkey<%d> errno<%d> msg <%s>", semkey, e,
                  strerror(e));
        set_code(code, MDFUNC_ERR_ATTACH_NO_SEM);
        return false;
    }
    MDF_TRACE(kSrcShm, kLevelDetail, "Get semid<%d> semkey<%d>", semid, semkey);
    if (lock_op(semid, -1) != 0) {
        const int e = errno;
        MDF_TRACE(kSrcShm, kLevelError, "semop(-1) error! semid<%d> semkey<%d> errno<%d> msg<%s>",
                  semid, semkey, e, strerror(e));
        set_code(code, MDFUNC_ERR_ATTACH_LOCK);
        return false;
    }
    // Used on the failure paths only. If the release fails too, that is just traced, so the caller
    // still gets the code of the first failure.
    auto unlock = [&] {
        if (lock_op(semid, 1) == 0) return;
        const int e = errno;
        MDF_TRACE(kSrcShm, kLevelError, "semop(1) error! semid<%d> semkey<%d> errno<%d> msg<%s>",
                  semid, semkey, e, strerror(e));
    };
    // Size 0 and no flags look up an existing segment of whatever size and never create one.
    const int shmid = shmget(shmkey, 0, 0);
    if (shmid < 0) {
        const int e = errno;
        MDF_TRACE(kSrcShm, kLevelError, "shmget error. shmkey<%d> errno<%d> msg<%s>", shmkey, e,
                  strerror(e));
        set_code(code, MDFUNC_ERR_ATTACH_NO_SHM);
        unlock();
        return false;
    }
    MDF_TRACE(kSrcShm, kLevelDetail, "Get shmid<%d> shmkey<%d>", shmid, shmkey);
    shmid_ds ds{};
    // The real size is read while the lock is held and later bounds the record lookups. If
    // IPC_STAT fails, no attach is tried and the case joins the shmat failure below, with errno
    // from whichever call failed.
    void* at = shmctl(shmid, IPC_STAT, &ds) == 0 ? shmat(shmid, nullptr, shmflg) : (void*)-1;
    if (at == (void*)-1) {
        const int e = errno;
        MDF_TRACE(kSrcShm, kLevelError, "shmat error. shmid<%d> shmkey<%d> errno<%d> msg<%s>",
                  shmid, shmkey, e, strerror(e));
        set_code(code, MDFUNC_ERR_ATTACH_MAP);
        unlock();
        return false;
    }
    MDF_TRACE(kSrcShm, kLevelDetail, "shmat succeed! lpshm<%p>", at);
    *pshm = at;
    if (size != nullptr) *size = ds.shm_segsz;
    return true;
}

}  // namespace

// One key names both the segment and its semaphore set. The object holds the lock from here until
// detach() or its destructor, so keep its life short. Without writable the mapping is read-only,
// and a write through a record pointer would fault.
AttachedShm::AttachedShm(key_t key, bool writable) : key_(key) {
    void* at = nullptr;
    if (attach_sized(key, key, writable ? 0 : SHM_RDONLY, &at, &size_, &code_)) {
        base_ = static_cast<char*>(at);
    }
}

AttachedShm::~AttachedShm() {
    // The result is dropped here; a caller that needs to know whether the detach worked calls
    // detach() itself first.
    detach();
}

int AttachedShm::detach() {
    if (base_ == nullptr) return MDFUNC_OK;
    int code = MDFUNC_OK;
    DetachShm(key_, base_, &code);
    // Cleared even when DetachShm failed, so a second call, or the destructor, does not release
    // the semaphore twice. From then on nmp_count() gives 0 and the record lookups return null.
    base_ = nullptr;
    return code;
}

// Reads the count from the first four bytes of the segment and forces it into the range the tables
// can hold: -1 becomes 0, and anything above MDFUNC_SHM_MAX_NMP becomes that limit. An unattached
// or too short segment counts as empty.
int AttachedShm::nmp_count() const {
    if (base_ == nullptr || size_ < sizeof(int32_t)) return 0;
    int32_t n = 0;
    std::memcpy(&n, base_, sizeof n);
    if (n < 0) return 0;
    return n > MDFUNC_SHM_MAX_NMP ? MDFUNC_SHM_MAX_NMP : n;
}

namespace {

// The offset of record `index` from a header's table, when the record's fixed head lies in
// the mapping.
const int32_t* offset_table(const AttachedShm& shm, key_t key) {
    const size_t head = key == SHMID_CONFIG ? kConfigHead : kAgentHead;
    // With the whole head inside the mapping, an index below nmp_count() can be read from the
    // table without a further check. The offsets found there are still unchecked; that is left to
    // the caller.
    if (shm.size() < head) return nullptr;
    const size_t at = key == SHMID_CONFIG ? offsetof(PG_SHM_NMP_CONFIG_EX, nmp_info_offset)
                                          : offsetof(PG_SHM_NMP_STATUSINFO_EX, nmp_info_offset);
    return reinterpret_cast<const int32_t*>(shm.base() + at);
}

bool in_range(size_t start, size_t length, size_t limit) {
    // Compares with the room left and does not add start and length, as the sum could wrap. For
    // start 90, length 20 and limit 100, 20 is more than the 10 left and fails; start 120 fails at
    // once, before the subtraction could wrap.
    return start <= limit && length <= limit - start;
}

}  // namespace

// Follows the stored offset to a record and checks each part before reading the next: the fixed
// head, the first group's count, the second group's head, its count, then the full length. Null
// means the index or the stored data does not fit. The pointer is good only while the segment
// stays attached.
PG_SHM_HD_NMP_INFO* AttachedShm::config_record(int index) const {
    if (index < 0 || index >= nmp_count()) return nullptr;
    const int32_t* table = offset_table(*this, SHMID_CONFIG);
    // Tested while still signed, so a negative offset is refused before it turns into a huge
    // size_t. An entry of zero, as in a freshly created segment, is refused as well.
    if (table == nullptr || table[index] < static_cast<int32_t>(kConfigHead)) return nullptr;
    const size_t at = static_cast<size_t>(table[index]);
    if (at % alignof(int32_t) != 0 || !in_range(at, kNmpInfoHead + kSvgConfigHead, size_))
        return nullptr;
    auto* record = reinterpret_cast<PG_SHM_HD_NMP_INFO*>(base_ + at);
    const int s0 = record->pg_svg_config[0].srv_count;
    if (s0 < 0 || s0 > MDFUNC_SVG_MAX_SERVERS) return nullptr;
    // The second group follows directly after the servers the first one really has, so its place
    // depends on s0. That is why s0 must be bounded before this sum is made.
    const size_t g1 = at + kNmpInfoHead + kSvgConfigHead + kServerSize * s0;
    if (!in_range(g1, kSvgConfigHead, size_)) return nullptr;
    const int s1 = reinterpret_cast<PG_SHM_SVG_CONFIG*>(base_ + g1)->srv_count;
    if (s1 < 0 || s1 > MDFUNC_SVG_MAX_SERVERS) return nullptr;
    // A configuration record ends with a reserve behind the second group, which must lie in the
    // mapping too. Status records have no such tail.
    if (!in_range(g1, kSvgConfigHead + kServerSize * s1 + kNmpInfoReserve, size_)) return nullptr;
    return record;
}

// Same walk as config_record, over the agent segment's head sizes and with four bytes for each
// server.
PG_SHM_NMP_STATUS* AttachedShm::status_record(int index) const {
    if (index < 0 || index >= nmp_count()) return nullptr;
    const int32_t* table = offset_table(*this, SHMID_AGENT);
    if (table == nullptr || table[index] < static_cast<int32_t>(kAgentHead)) return nullptr;
    const size_t at = static_cast<size_t>(table[index]);
    if (at % alignof(int32_t) != 0 || !in_range(at, kNmpStatusHead + kSvgStatusHead, size_))
        return nullptr;
    auto* record = reinterpret_cast<PG_SHM_NMP_STATUS*>(base_ + at);
    const int s0 = record->svg_Status[0].srv_count;
    if (s0 < 0 || s0 > MDFUNC_SVG_MAX_SERVERS) return nullptr;
    // Three servers in the first group move the second one 12 bytes past the first group's head.
    const size_t g1 = at + kNmpStatusHead + kSvgStatusHead + kSrvStatus * s0;
    if (!in_range(g1, kSvgStatusHead, size_)) return nullptr;
    const int s1 = reinterpret_cast<PG_SHM_SVG_STATUS*>(base_ + g1)->srv_count;
    if (s1 < 0 || s1 > MDFUNC_SVG_MAX_SERVERS) return nullptr;
    if (!in_range(g1, kSvgStatusHead + kSrvStatus * s1, size_)) return nullptr;
    return record;
}

PG_SHM_TRACE_INFO* AttachedShm::trace_record(int index) const {
    if (index < 0 || index >= nmp_count()) return nullptr;
    // Trace records all have one size, so their place is computed and no offset table is read:
    // index 2 starts two records after the head.
    const size_t at = kTraceHead + kTraceRecord * static_cast<size_t>(index);
    if (!in_range(at, kTraceRecord, size_)) return nullptr;
    return reinterpret_cast<PG_SHM_TRACE_INFO*>(base_ + at);
}

// Callers reach groups only through a record the lookups above checked.
PG_SHM_SVG_CONFIG* config_group(PG_SHM_HD_NMP_INFO* record, int group) {
    // Any group other than 0 means the second one. Its place is worked out from the first group's
    // srv_count, so changing that count in place moves where the second group is looked for.
    PG_SHM_SVG_CONFIG* g0 = &record->pg_svg_config[0];
    if (group == 0) return g0;
    return reinterpret_cast<PG_SHM_SVG_CONFIG*>(reinterpret_cast<char*>(g0) + kSvgConfigHead +
                                                kServerSize * g0->srv_count);
}

PG_SHM_SVG_STATUS* status_group(PG_SHM_NMP_STATUS* record, int group) {
    // The status counterpart of config_group: the step is the group head plus four bytes for each
    // server of the first group.
    PG_SHM_SVG_STATUS* g0 = &record->svg_Status[0];
    if (group == 0) return g0;
    return reinterpret_cast<PG_SHM_SVG_STATUS*>(reinterpret_cast<char*>(g0) + kSvgStatusHead +
                                                kSrvStatus * g0->srv_count);
}

}  // namespace mdfunc

using namespace mdfunc;

extern "C" {

// hdSrvCnt is not the number of servers but the number beyond two for each hybrid disk, since the
// base record already holds two. For the agent segment, mdCnt 2, hdCnt 1 and hdSrvCnt 3 give 1128
// + 564 + 12 = 1704 bytes after the head.
BOOL TarvosCalcShmSize(int shmID, int mdCnt, int hdCnt, int hdSrvCnt, int* shmSize,
                       int* lpErrCode) {
    set_code(lpErrCode, MDFUNC_OK);
    if (shmSize == nullptr) {
        set_code(lpErrCode, MDFUNC_ERR_PARAM);
        return FALSE;
    }
    if (shmID != SHMID_CONFIG && shmID != SHMID_AGENT && shmID != SHMID_TRACE) {
        set_code(lpErrCode, MDFUNC_ERR_PARAM);
        return FALSE;
    }
    // Past 32 servers in each group of every mirror no layout exists.
    if (!valid_counts(mdCnt, hdCnt) || hdSrvCnt < 0 ||
        hdSrvCnt > hdCnt * (2 * MDFUNC_SVG_MAX_SERVERS - 2)) {
        MDF_TRACE(kSrcShm, kLevelError, "Parameter error, mdCnt<%d>, hdCnt<%d>, exSrvCnt<%d> ",
                  mdCnt, hdCnt, hdSrvCnt);
        set_code(lpErrCode, MDFUNC_ERR_PARAM);
        return FALSE;
    }
    int base = 0, md = 0, hd = 0;
    if (shmID == SHMID_CONFIG) {
        base = static_cast<int>(kConfigHead);
        md = kConfigRecord * mdCnt;
        hd = kConfigRecord * hdCnt + kServer * hdSrvCnt;
    } else if (shmID == SHMID_AGENT) {
        base = static_cast<int>(kAgentHead);
        md = kAgentRecord * mdCnt;
        hd = kAgentRecord * hdCnt + kSrvStatus * hdSrvCnt;
    } else {
        // Trace records do not grow with the number of servers, so hdSrvCnt is checked but adds
        // nothing here.
        base = static_cast<int>(kTraceHead);
        md = static_cast<int>(kTraceRecord) * mdCnt;
        hd = static_cast<int>(kTraceRecord) * hdCnt;
    }
    *shmSize = base + md + hd;
    MDF_TRACE(kSrcShm, kLevelTrace, "base size <%d>, md size<%d>,  hdsize<%d>, shm size<%d>", base,
              md, hd, *shmSize);
    return TRUE;
}

// Writes the start of each record, counted from the start of the segment, mirror disks first and
// hybrid disks after them, so hdInfoOffset needs room for mdCnt + hdCnt entries. The records end
// where TarvosCalcShmSize puts the end of the segment only if its hdSrvCnt is the sum of s0 + s1 -
// 2 over the same list.
BOOL TarvosGetNmpInfoOffset(int shmID, int mdCnt, int hdCnt, const HDLIST_INFO* lpHdsList,
                            int* hdInfoOffset, int* lpErrCode) {
    set_code(lpErrCode, MDFUNC_OK);
    if (!valid_counts(mdCnt, hdCnt)) {
        MDF_TRACE(kSrcShm, kLevelError, "parameter error, mdCnt<%d>, hdCnt<%d> ", mdCnt, hdCnt);
        set_code(lpErrCode, MDFUNC_ERR_PARAM);
        return FALSE;
    }
    if (shmID != SHMID_CONFIG && shmID != SHMID_AGENT) {
        MDF_TRACE(kSrcShm, kLevelError, "Parameter<%d> error", shmID);
        set_code(lpErrCode, MDFUNC_ERR_PARAM);
        return FALSE;
    }
    if (hdInfoOffset == nullptr || (hdCnt > 0 && lpHdsList == nullptr)) {
        set_code(lpErrCode, MDFUNC_ERR_PARAM);
        return FALSE;
    }
    const bool config = shmID == SHMID_CONFIG;
    int at = static_cast<int>(config ? kConfigHead : kAgentHead);
    for (int i = 0; i < mdCnt; ++i) {
        hdInfoOffset[i] = at;
        MDF_TRACE(kSrcShm, kLevelDetail, "md<%d> offset<%d>", i, at);
        at += config ? kConfigRecord : kAgentRecord;
    }
    for (int k = 0; k < hdCnt; ++k) {
        const HD_BOTH_SVG_SRVNAME_INFO& hd = lpHdsList->pg_hd_info[k];
        const int s0 = hd.pg_group_info[0].servercount;
        const int s1 = hd.pg_group_info[1].servercount;
        // Stops at the first bad count. The entries written before it stay in the array, so its
        // content must not be used after a failure.
        if (s0 < 0 || s0 > MDFUNC_SVG_MAX_SERVERS || s1 < 0 || s1 > MDFUNC_SVG_MAX_SERVERS) {
            MDF_TRACE(kSrcShm, kLevelError, "parameter error, mdCnt<%d>, hdCnt<%d> ", mdCnt, hdCnt);
            set_code(lpErrCode, MDFUNC_ERR_PARAM);
            return FALSE;
        }
        // Hybrid disks continue the same numbering: with mdCnt 2 the first one goes into entry 2.
        hdInfoOffset[mdCnt + k] = at;
        MDF_TRACE(kSrcShm, kLevelDetail, "hd<%d> offset<%d>", k, at);
        at += config ? config_record_size(s0, s1) : agent_record_size(s0, s1);
    }
    return TRUE;
}

// The distance is from the start of the first group to the second, not from the start of the
// record, and matches the step in config_group and status_group. The server count is used as
// given, with no range check.
BOOL TarvosCalcRemoteSvgOffset(int shmtype, int localSvgSrvCnt, int* offset, int* lpErrCode) {
    set_code(lpErrCode, MDFUNC_OK);
    if ((shmtype != SHMID_CONFIG && shmtype != SHMID_AGENT) || offset == nullptr) {
        MDF_TRACE(kSrcShm, kLevelError, "parameter invalid, shmtype<%d>", shmtype);
        set_code(lpErrCode, MDFUNC_ERR_PARAM);
        return FALSE;
    }
    *offset = shmtype == SHMID_CONFIG
                  ? static_cast<int>(kSvgConfigHead) + kServer * localSvgSrvCnt
                  : static_cast<int>(kSvgStatusHead) + kSrvStatus * localSvgSrvCnt;
    return TRUE;
}

BOOL TarvosMoveToRemoteGrp(int actFlag, int shmType, int srvCount, void** lpGroup, int* lpErrCode) {
    set_code(lpErrCode, MDFUNC_OK);
    // A nonzero actFlag leaves the pointer where it is and reports success without looking at the
    // other arguments.
    if (actFlag != 0) return TRUE;
    int offset = 0, code = MDFUNC_OK;
    if (!TarvosCalcRemoteSvgOffset(shmType, srvCount, &offset, &code) || lpGroup == nullptr) {
        // The code is still OK when the offset was computed and only lpGroup was null, so the
        // parameter error is set here.
        if (code == MDFUNC_OK) code = MDFUNC_ERR_PARAM;
        MDF_TRACE(kSrcShm, kLevelError, "TarvosCalcRemoteSvgOffset(%d,%d). error<0x%0x>", shmType,
                  srvCount, code);
        set_code(lpErrCode, code);
        return FALSE;
    }
    *lpGroup = static_cast<char*>(*lpGroup) + offset;
    return TRUE;
}

// On success the new segment is attached, zeroed and still locked, so that the caller can fill it
// before others get in. The caller ends this with DetachShm, which unmaps it and gives the lock
// back.
BOOL TarvosInitializeShmAndSem(key_t shmKey, int shmSize, key_t semKey, int* lpShmId, int* lpSemId,
                               void** lpShm, int* lpErrCode) {
    set_code(lpErrCode, MDFUNC_OK);
    if (lpShmId) *lpShmId = -1;
    if (lpSemId) *lpSemId = -1;
    if (lpShm == nullptr || shmSize <= 0) {
        set_code(lpErrCode, MDFUNC_ERR_PARAM);
        return FALSE;
    }
    *lpShm = nullptr;
    int shmid = -1, semid = -1;
    // Undoes only what this call made: an id still at -1 is skipped. Callers save errno before
    // this, as the removals may change it.
    auto fail = [&](int code) {
        if (shmid >= 0) shmctl(shmid, IPC_RMID, nullptr);
        if (semid >= 0) semctl(semid, 0, IPC_RMID);
        set_code(lpErrCode, code);
        return FALSE;
    };
    // The segment comes first, and exclusively. If one already exists the function stops here,
    // before the code below could delete the semaphore set that guards it.
    shmid = shmget(shmKey, static_cast<size_t>(shmSize), IPC_CREAT | IPC_EXCL | kMode);
    if (shmid < 0) {
        const int e = errno;
        MDF_TRACE(kSrcShm, kLevelError,
                  "shmget(%d, %d, IPC_CREAT | 0600 | IPC_EXCL) error. errno<%d>, msg<%s>", shmKey,
                  shmSize, e, strerror(e));
        return fail(MDFUNC_ERR_SHM_CREATE);
    }
    MDF_TRACE(kSrcShm, kLevelDetail, "shm create succeed!");
    semid = semget(semKey, 1, IPC_CREAT | IPC_EXCL | kMode);
    if (semid < 0 && errno == EEXIST) {
        // A set left by an earlier run: its value and undo state mean nothing now.
        const int stale = semget(semKey, 1, 0);
        if (stale >= 0) semctl(stale, 0, IPC_RMID);
        // Still exclusive: if another process creates the set between the removal and this call,
        // the function fails and does not share that set.
        semid = semget(semKey, 1, IPC_CREAT | IPC_EXCL | kMode);
        if (semid < 0) {
            const int e = errno;
            MDF_TRACE(kSrcShm, kLevelError,
                      "semget(%d, 1, IPC_CREAT|IPC_EXCL|0600)  error! errno<%d>, msg<%s>", semKey,
                      e, strerror(e));
            return fail(MDFUNC_ERR_SEM_CREATE);
        }
    } else if (semid < 0) {
        const int e = errno;
        MDF_TRACE(kSrcShm, kLevelError, " sem<%d> create error! errno<%d> msg<%s>", semKey, e,
                  strerror(e));
        return fail(MDFUNC_ERR_SEM_CREATE);
    }
    // The value 1 means free. It has to be set before the first lock_op, which would otherwise
    // wait on a semaphore at 0.
    if (semctl(semid, 0, SETVAL, 1) != 0) {
        const int e = errno;
        MDF_TRACE(kSrcShm, kLevelError, "semctl(%d,0,SETVAL, 1) error. errno<%d> msg<%s>", semid, e,
                  strerror(e));
        return fail(MDFUNC_ERR_SEM_SET);
    }
    MDF_TRACE(kSrcShm, kLevelDetail, "config sem create succeed!");
    // Taken before the segment is mapped and cleared, so a process that attaches from now on waits
    // until the creator detaches.
    if (lock_op(semid, -1) != 0) {
        const int e = errno;
        MDF_TRACE(kSrcShm, kLevelError, "semop(%d,..,1) of sem<%d> error. errno<%d> msg<%s>", semid,
                  semKey, e, strerror(e));
        return fail(MDFUNC_ERR_SEM_OP);
    }
    MDF_TRACE(kSrcShm, kLevelDetail, "semop succeed");
    void* at = shmat(shmid, nullptr, 0);
    if (at == (void*)-1) {
        const int e = errno;
        MDF_TRACE(kSrcShm, kLevelError, "shmat(%d) error.  errno<%d> msg<%s> shmkey<%d>", shmid, e,
                  strerror(e), shmKey);
        if (lock_op(semid, 1) != 0) {
            const int e2 = errno;
            MDF_TRACE(kSrcShm, kLevelError, "semop(%d)  error. errno<%d> msg<%s> semkey<%d>", semid,
                      e2, strerror(e2), semKey);
        }
        return fail(MDFUNC_ERR_SHM_MAP_NEW);
    }
    // With a count of zero nmp_count() reports no mirrors, so the lookups return null until the
    // caller has written the count and the offsets.
    std::memset(at, 0, static_cast<size_t>(shmSize));
    *lpShm = at;
    if (lpShmId) *lpShmId = shmid;
    if (lpSemId) *lpSemId = semid;
    return TRUE;
}

// Each successful call needs one DetachShm with the same semkey, because the lock stays held in
// between.
BOOL AttachShm(key_t semkey, key_t shmkey, int shmflg, void** pshm, int* errorcode) {
    return attach_sized(semkey, shmkey, shmflg, pshm, nullptr, errorcode) ? TRUE : FALSE;
}

// The counterpart of AttachShm and TarvosInitializeShmAndSem. It raises the semaphore without
// checking who holds it, so it may be called only once for each attach: an extra call would leave
// the value at 2 and let two processes in together.
BOOL DetachShm(key_t semkey, void* lpshm, int* errorcode) {
    set_code(errorcode, MDFUNC_OK);
    if (semkey == 0) return TRUE;
    const int semid = semget(semkey, 1, 0);
    if (semid < 0) {
        // The set can be gone if TarvosUnload ran meanwhile. There is no lock left to give back,
        // but the mapping is still dropped so that it does not stay in this process.
        if (lpshm != nullptr) shmdt(lpshm);
        if (semkey == SHMID_TRACE) return TRUE;
        const int e = errno;
        MDF_TRACE(kSrcShm, kLevelError, "semget error. semkey<%d> errno<%d> msg<%s>", semkey, e,
                  strerror(e));
        set_code(errorcode, MDFUNC_ERR_ATTACH_NO_SEM);
        return FALSE;
    }
    BOOL result = TRUE;
    // Unmapping comes before the release, so this process no longer reaches the memory when the
    // next one gets the lock. A failed shmdt still goes on to the release, or the others would
    // stay blocked.
    if (shmdt(lpshm) != 0) {
        const int e = errno;
        MDF_TRACE(kSrcShm, kLevelError, "shmdt error. semkey<%d> errno<%d> msg<%s>", semkey, e,
                  strerror(e));
        set_code(errorcode, MDFUNC_ERR_DETACH);
        result = FALSE;
    }
    if (lock_op(semid, 1) != 0) {
        const int e = errno;
        MDF_TRACE(kSrcShm, kLevelError, "semop(1) error! semid<%d> semkey<%d> errno<%d> msg<%s>",
                  semid, semkey, e, strerror(e));
        // Replaces a detach error set just above, so when both steps fail the caller sees the
        // lock's code.
        set_code(errorcode, MDFUNC_ERR_ATTACH_LOCK);
        return FALSE;
    }
    if (result) MDF_TRACE(kSrcShm, kLevelDetail, "shmdt succeed!");
    return result;
}

// Goes through all three segments whatever fails and returns TRUE in any case, so the outcome is
// in lpErrCode alone. That holds the latest failure, not the first: with nothing loaded, each
// segment sets the missing set's code and then the missing segment's, and MDFUNC_ERR_RM_NO_SHM is
// left. An absent trace segment counts as an error here, unlike in attaching.
BOOL TarvosUnload(int* lpErrCode) {
    struct Target {
        key_t key;
        const char* sem_name;
        const char* shm_name;
    };
    static constexpr Target kTargets[] = {{SHMID_CONFIG, "config", "config"},
                                          {SHMID_AGENT, "config", "agent"},
                                          {SHMID_TRACE, "trace", "trace"}};
    int last = MDFUNC_OK;
    for (const Target& t : kTargets) {
        const int semid = semget(t.key, 1, 0);
        // Remembers whether the lock was really taken, as the removal goes on without it and only
        // a lock that was taken may be given back.
        bool locked = false;
        if (semid < 0) {
            const int e = errno;
            MDF_TRACE(kSrcShm, kLevelError, "%s sem  get error! errno<%d> msg<%s> semkey<%d>",
                      t.sem_name, e, strerror(e), t.key);
            last = MDFUNC_ERR_RM_NO_SEM;
        } else if (lock_op(semid, -1) != 0) {
            const int e = errno;
            MDF_TRACE(kSrcShm, kLevelError, "semop  error. errno<%d> msg<%s> semkey<%d>", e,
                      strerror(e), t.key);
            last = MDFUNC_ERR_SEM_OP;
        } else {
            locked = true;
            MDF_TRACE(kSrcShm, kLevelDetail, "semop succeed");
        }
        // Looked up even when the set was missing or could not be locked, so that a segment
        // without its lock is removed too. After IPC_RMID, processes that still have it mapped
        // keep their mapping until they detach.
        const int shmid = shmget(t.key, 0, 0);
        if (shmid < 0) {
            const int e = errno;
            MDF_TRACE(kSrcShm, kLevelError, "%s shm  get error! errno<%d> msg<%s> shmkey<%d>",
                      t.shm_name, e, strerror(e), t.key);
            last = MDFUNC_ERR_RM_NO_SHM;
        } else if (shmctl(shmid, IPC_RMID, nullptr) != 0) {
            const int e = errno;
            MDF_TRACE(kSrcShm, kLevelError, "rm %s share memory error<%d> msg<%s> shmkey<%d>",
                      t.shm_name, e, strerror(e), t.key);
            last = MDFUNC_ERR_RM_SHM;
        }
        if (locked && lock_op(semid, 1) != 0) {
            const int e = errno;
            MDF_TRACE(kSrcShm, kLevelError, "semop  error. errno<%d> msg<%s> semkey<%d>", e,
                      strerror(e), t.key);
            last = MDFUNC_ERR_SEM_OP;
        }
        // The set goes last, after the release that needs it. A process still waiting on it gets
        // EIDRM, which lock_op does not retry, so its attach fails and does not hang.
        if (semid >= 0) semctl(semid, 0, IPC_RMID);
    }
    set_code(lpErrCode, last);
    return TRUE;
}

}  // extern "C"
