// Cluster-partition flags as the mirror's programs read them: the leading piece of the
// partition in one direct read (three sectors of 512 bytes, or one of 4096), the flag
// words at their offsets, and the trace segment's copy of the flags kept current so that
// every change is logged once, by the reader that sees it first.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "cs_fd.h"
#include "mdfunc_cp_int.h"
#include "mdfunc_ioctl.h"
#include "mdfunc_shm_int.h"
#include "mdfunc_status.h"

namespace mdfunc {
namespace {

// Moves flag words between callers, the partition and the trace segment by way of one aligned
// piece in memory. Flag reads and writes begin alike: arguments and sector size are checked, the
// piece is loaded, and a loop picks the words whose bits are set in actionFlag. A read copies them
// out and refreshes the trace entry; a write patches the piece and puts it back under a semaphore.
// The disk error takes a side route through the driver, which needs the mirror's NMP path from the
// trace segment.
int32_t word_at(const unsigned char* piece, size_t at) {
    int32_t v = 0;
    std::memcpy(&v, piece + at, sizeof v);  // little-endian on disk and here
    return v;
}

struct FlagWord {
    int bit;
    int32_t PG_CP_FLAG_INFO::*member;
    // Counted in bytes from the partition's start, which is also the index into the piece because
    // the piece is read from offset 0. The highest entry, 1068, ends at 1072, inside the 1536
    // bytes of three 512-byte sectors.
    size_t offset;
    const char* name;   // in the log line of a change
    const char* macro;  // in the writer's failure line
};

// In bit order, the disk error (from the driver) and the magic word apart.
constexpr FlagWord kWords[] = {
    {PG_CP_INIT_FLAG, &PG_CP_FLAG_INFO::isInit, 1024, "init", "PG_CP_INIT_FLAG"},
    {PG_CP_DIRTY_FLAG, &PG_CP_FLAG_INFO::isDirty, 1028, "dirty", "PG_CP_DIRTY_FLAG"},
    {PG_CP_ACTIVE_FLAG, &PG_CP_FLAG_INFO::isActive, 1032, "Active", "PG_CP_ACTIVE_FLAG"},
    {PG_CP_ABNORMAL_SHUTDOWN_FLAG, &PG_CP_FLAG_INFO::isAbnormalShutdown, 1036, "AbnormalShutdown",
     "PG_CP_ABNORMAL_SHUTDOWN_FLAG"},
    {PG_CP_DIFF_ENABLE_FLAG, &PG_CP_FLAG_INFO::isDiffEnable, 1040, "DiffEnable",
     "PG_CP_DIFF_ENABLE_FLAG"},
    {PG_CP_SHUTDOWN_FLAG, &PG_CP_FLAG_INFO::shutdownFlag, 1048, "shutdownFlag",
     "PG_CP_SHUTDOWN_FLAG"},
    {PG_CP_RANDOM_FLAG, &PG_CP_FLAG_INFO::randomFlag, 1052, "random", "PG_CP_RANDOM_FLAG"},
    {PG_CP_MOUNT_FLAG, &PG_CP_FLAG_INFO::mountFlag, 1056, "mount", "PG_CP_MOUNT_FLAG"},
    {PG_CP_ISOLATE_FLAG, &PG_CP_FLAG_INFO::isIsolate, 1068, "isIsolate", "PG_CP_ISOLATE_FLAG"},
};

// The writer's steps: each selected bit in bit order, the piece written back after each.
constexpr int kWriteOrder[] = {PG_CP_INIT_FLAG,        PG_CP_DIRTY_FLAG,
                               PG_CP_ACTIVE_FLAG,      PG_CP_ABNORMAL_SHUTDOWN_FLAG,
                               PG_CP_DIFF_ENABLE_FLAG, PG_CP_DISK_ERROR_FLAG,
                               PG_CP_SHUTDOWN_FLAG,    PG_CP_RANDOM_FLAG,
                               PG_CP_MAGIC_WORD,       PG_CP_MOUNT_FLAG,
                               PG_CP_ISOLATE_FLAG};

// Returns nullptr for the disk error and the magic word, which have no table entry, so a caller
// must sort those two out before using the result.
const FlagWord* word_of(int bit) {
    for (const FlagWord& w : kWords) {
        if (w.bit == bit) return &w;
    }
    return nullptr;
}

// The checks both flag operations begin with: the partition's sector size, or 0 with the
// failure's code set.
int flag_call_sector(const char* path, const PG_CP_FLAG_INFO* info, int actionFlag,
                     int* lpErrCode) {
    if (path == nullptr || info == nullptr) {
        MDF_TRACE(kSrcCp, kLevelError, "input is NULL");
        set_code(lpErrCode, MDFUNC_ERR_PARAM);
        return 0;
    }
    MDF_TRACE(kSrcCp, kLevelTrace, "device<%s> actionFlag<%d>", path, actionFlag);
    const int sector = cp_sector(path);
    if (sector == 0) set_code(lpErrCode, MDFUNC_ERR_CP_OPEN);
    return sector;
}

// The leading piece of the partition read into an aligned buffer, the partition left open
// (read-only or read-write) for a writer. MDFUNC_OK or the failure's code.
int open_piece(const char* path, int sector, int mode, AlignedBuffer& piece, cs::UniqueFd& fd) {
    // Length and buffer both follow the sector size because O_DIRECT wants buffer address, file
    // offset and transfer length aligned; an unaligned buffer could make the read fail with
    // EINVAL.
    const size_t length = leading_piece(sector);
    piece = aligned_buffer(sector, length);
    if (!piece) {
        // errno is saved first, since the logging that follows may itself change it; the other
        // failure paths do the same.
        const int e = errno;
        MDF_TRACE(kSrcCp, kLevelError, "malloc mem failed, errno<%d> msg<%s>", e, strerror(e));
        return MDFUNC_ERR_NOMEM;
    }
    fd.reset(open(path, mode | O_DIRECT | O_CLOEXEC));
    if (!fd) {
        const int e = errno;
        MDF_TRACE(kSrcCp, kLevelError, "Open device <%s> error<%d> msg<%s>", path, e, strerror(e));
        return MDFUNC_ERR_CP_OPEN;
    }
    MDF_TRACE(kSrcCp, kLevelTrace, "Open CP device <%s> success", path);
    int code = MDFUNC_OK;
    // TarvosReadFlag treats a short read as failure, so MDFUNC_OK from here means that the whole
    // piece was loaded.
    if (!TarvosReadFlag(fd.get(), 0, static_cast<int>(length), piece.get(), &code)) {
        MDF_TRACE(kSrcCp, kLevelError, "read data error<%s:%x>", path, code);
    }
    return code;
}

// The disk-error state is the driver's: a write of it clears it there.
int clear_disk_error(const char* cppath) {
    // Sized like the nmppath member, because TarvosSearchNmpFromCp can write that many bytes,
    // terminator included, and is told no buffer size.
    char nmp[sizeof(PG_PATH_INFO::nmppath)] = {};
    int code = MDFUNC_OK;
    if (!TarvosSearchNmpFromCp(cppath, nmp, &code)) return code;
    const PG_NMP_TIME_INFO none{};
    TarvosSetTimeToDriver(nmp, PG_IOCTL_DISK_ERROR, &none, &code);
    return code;
}

// Mirror entry by path in an attached trace segment, trusting its count no further than
// the segment's room.
bool search(const PG_SHM_NMP_TRACE* traces, const char* path, int flag, int* index) {
    // flag picks the path compared: 0 the cppath, 1 the nmppath; any other value finds nothing.
    // The clamp makes a negative count scan no entries and a too large one stop at
    // MDFUNC_SHM_MAX_NMP. index is written only on a match.
    if (traces == nullptr || path == nullptr || (flag != 0 && flag != 1)) return false;
    const int count = std::clamp(traces->nmp_count, 0, MDFUNC_SHM_MAX_NMP);
    for (int i = 0; i < count; ++i) {
        const PG_PATH_INFO& p = traces->trace[i].path;
        if (text_equals(flag == 0 ? p.cppath : p.nmppath, path)) {
            if (index != nullptr) *index = i;
            return true;
        }
    }
    return false;
}

}  // namespace
}  // namespace mdfunc

using namespace mdfunc;

extern "C" {

// Seeks to cpOff and then reads size bytes, setting the code on success as well as on failure. The
// two steps share the descriptor's file offset, so no other use of the same descriptor may come
// between them. With O_DIRECT the caller answers for the alignment of value, cpOff and size.
BOOL TarvosReadFlag(int fd, int cpOff, int size, void* value, int* lpErrCode) {
    if (value == nullptr || size < 0) {
        set_code(lpErrCode, MDFUNC_ERR_PARAM);
        return FALSE;
    }
    if (lseek(fd, cpOff, SEEK_SET) < 0) {
        const int e = errno;
        MDF_TRACE(kSrcCp, kLevelError, "lseek error<%d> msg<%s> fd<%d> cpOff<%d> size<%d>", e,
                  strerror(e), fd, cpOff, size);
        set_code(lpErrCode, MDFUNC_ERR_CP_SEEK);
        return FALSE;
    }
    const ssize_t n = read(fd, value, static_cast<size_t>(size));
    if (n < 0) {
        const int e = errno;
        MDF_TRACE(kSrcCp, kLevelError, "read error<%d> msg<%s> fd<%d> cpOff<%d> size<%d>", e,
                  strerror(e), fd, cpOff, size);
        set_code(lpErrCode, MDFUNC_ERR_CP_READ);
        return FALSE;
    }
    // Fewer bytes than asked, as at the end of the device, is an error and is not retried; value
    // may then be partly filled.
    if (n < size) {
        MDF_TRACE(kSrcCp, kLevelError,
                  "read data too small size<%d> readByte<%d> fd<%d> cpOff<%d> ", size,
                  static_cast<int>(n), fd, cpOff);
        set_code(lpErrCode, MDFUNC_ERR_CP_READ);
        return FALSE;
    }
    set_code(lpErrCode, MDFUNC_OK);
    return TRUE;
}

// Fills only the members whose bits are set in actionFlag; the others keep what the caller had
// there. When the trace segment is attached, the path must have an entry in it, or the call ends
// with MDFUNC_ERR_CP_UNKNOWN before any flag is read.
BOOL TarvosGetFlagFromCP(const char* lpCpPath, int actionFlag, PG_CP_FLAG_INFO* lpCpFlagInfo,
                         int* lpErrCode) {
    const int sector = flag_call_sector(lpCpPath, lpCpFlagInfo, actionFlag, lpErrCode);
    if (sector == 0) return FALSE;
    int code = MDFUNC_OK;
    // Without the trace segment (before the creation finished) the partition is only read.
    AttachedShm traces(SHMID_TRACE, true);
    // Points into the shared segment, so it and nmppath below may be used only until the detach.
    PG_SHM_TRACE_INFO* entry = nullptr;
    if (traces.ok()) {
        for (int i = 0; i < traces.nmp_count() && entry == nullptr; ++i) {
            PG_SHM_TRACE_INFO* t = traces.trace_record(i);
            if (t != nullptr && text_equals(t->path.cppath, lpCpPath)) entry = t;
        }
        if (entry == nullptr) {
            MDF_TRACE(kSrcCp, kLevelError, "cp not exist  cppath<%s> error<%x>", lpCpPath,
                      MDFUNC_ERR_CP_UNKNOWN);
            traces.detach();
            set_code(lpErrCode, MDFUNC_ERR_CP_UNKNOWN);
            return FALSE;
        }
    }
    // Common exit for failures after the lookup: the segment is detached first, and a detach error
    // takes precedence over the failure that led here.
    auto fail = [&](int failed) {
        const int detached = traces.detach();
        set_code(lpErrCode, detached != MDFUNC_OK ? detached : failed);
        return FALSE;
    };
    AlignedBuffer piece;
    cs::UniqueFd fd;
    code = open_piece(lpCpPath, sector, O_RDONLY, piece, fd);
    if (code != MDFUNC_OK) return fail(code);
    const char* nmppath = entry != nullptr ? entry->path.nmppath : "";
    if (actionFlag & PG_CP_DISK_ERROR_FLAG) {
        // The disk-error state is the driver's, found by the mirror's NMP path.
        if (entry == nullptr) return fail(MDFUNC_ERR_SHM_EXISTS);
        PROC_NMP_STATUS status{};
        // A private copy with a forced terminator, because the text in the shared segment might
        // fill its array without one.
        char path[sizeof entry->path.nmppath];
        std::memcpy(path, entry->path.nmppath, sizeof path);
        path[sizeof path - 1] = '\0';
        if (!TarvosGetProcInfo(path, &status, &code)) {
            MDF_TRACE(kSrcCp, kLevelError, "(PG_CP_DISK_ERROR_FLAG)read data error<%s:%x>",
                      lpCpPath, code);
            return fail(code);
        }
        lpCpFlagInfo->isDiskError = status.isDiskError;
        // Comparing before storing keeps repeated reads quiet: with 0 stored and 1 reported, this
        // call logs old 0, new 1 and stores 1, so the next one finds them equal.
        if (entry->cpFlag.isDiskError != status.isDiskError) {
            MDF_TRACE(kSrcCp, kLevelInfo, "<%s> DiskError flag changed : old<%d> new <%d>", path,
                      entry->cpFlag.isDiskError, status.isDiskError);
            entry->cpFlag.isDiskError = status.isDiskError;
        }
    }
    for (const FlagWord& w : kWords) {
        // Bit order, but for the two apart.
        if (actionFlag & w.bit) {
            // With PG_CP_MOUNT_FLAG selected, for example, the four bytes from 1056 become
            // mountFlag; 01 00 00 00 gives 1.
            const int32_t value = word_at(piece.get(), w.offset);
            lpCpFlagInfo->*w.member = value;
            if (entry != nullptr && entry->cpFlag.*w.member != value) {
                MDF_TRACE(kSrcCp, kLevelInfo, "<%s> %s flag changed : old<%d> new <%d>", nmppath,
                          w.name, entry->cpFlag.*w.member, value);
                entry->cpFlag.*w.member = value;
            }
        }
        // The magic word comes between the random and the mount flag, selected or not.
        if (w.bit == PG_CP_RANDOM_FLAG && (actionFlag & PG_CP_MAGIC_WORD)) {
            // The word is the partition's first 64 bytes and need not be terminated there; the
            // 65th byte of the member is added so that it can be handled as text.
            std::memcpy(lpCpFlagInfo->magicWord, piece.get(), 64);
            lpCpFlagInfo->magicWord[64] = '\0';
            // All 65 bytes are compared, so a stored copy lacking its terminator also counts as
            // changed and is set right by the copy below.
            if (entry != nullptr &&
                std::memcmp(entry->cpFlag.magicWord, lpCpFlagInfo->magicWord, 65) != 0) {
                char old[65];
                std::memcpy(old, entry->cpFlag.magicWord, 64);
                old[64] = '\0';
                MDF_TRACE(kSrcCp, kLevelInfo, "<%s> magicword changed : old<%s> new <%s>", nmppath,
                          old, lpCpFlagInfo->magicWord);
                std::memcpy(entry->cpFlag.magicWord, lpCpFlagInfo->magicWord, 65);
            }
        }
    }
    MDF_TRACE(kSrcCp, kLevelTrace, "===step1====");
    const PG_CP_FLAG_INFO& f = *lpCpFlagInfo;
    MDF_TRACE(kSrcCp, kLevelTrace,
              "device<%s> flagAction<%d> init<%d> dirty<%d> active<%d> abnormal<%d> "
              "diffEnable<%d> diskError<%d> shutdownFlag<%d> randomFlag<%d> magicWord<%.64s> "
              "mountFlag<%d> isolateFlag<%d>",
              lpCpPath, actionFlag, f.isInit, f.isDirty, f.isActive, f.isAbnormalShutdown,
              f.isDiffEnable, f.isDiskError, f.shutdownFlag, f.randomFlag, f.magicWord, f.mountFlag,
              f.isIsolate);
    const int detached = traces.detach();
    // A failed detach turns the call into FALSE even though the flags are already in lpCpFlagInfo.
    if (detached != MDFUNC_OK) {
        MDF_TRACE(kSrcCp, kLevelError, "detach shm error. semkey<%d> error<%x>", SHMID_TRACE,
                  detached);
        set_code(lpErrCode, detached);
        return FALSE;
    }
    set_code(lpErrCode, MDFUNC_OK);
    return TRUE;
}

// Reads one sector and copies out the name found in it. curSrvName must have room for
// MOX_HOSTNAME_LEN bytes: all of them are zeroed and at most one less is copied, so the result is
// terminated.
BOOL TarvosGetCurSrvFromCpByCppath(const char* cppath, char* curSrvName, int* lpErrCode) {
    if (cppath == nullptr || curSrvName == nullptr) {
        MDF_TRACE(kSrcCp, kLevelError, "input is NULL");
        set_code(lpErrCode, MDFUNC_ERR_PARAM);
        return FALSE;
    }
    int code = MDFUNC_OK;
    const int sector = cp_sector(cppath);
    if (sector == 0) {
        set_code(lpErrCode, MDFUNC_ERR_CP_OPEN);
        return FALSE;
    }
    // The name is at byte 1536: a sector of its own, or inside the first 4096-byte block.
    constexpr size_t kCurrentAt = 1536;
    const size_t length = static_cast<size_t>(sector);
    // Direct reads must start on a sector boundary. 1536 is three times 512, so a 512-byte sector
    // can be read right there, with the name at its byte 0; it is no multiple of 4096, so the
    // larger block is read from 0 and the name picked out at 1536.
    const size_t read_at = sector == 512 ? kCurrentAt : 0;
    AlignedBuffer block = aligned_buffer(sector, length);
    if (!block) {
        const int e = errno;
        MDF_TRACE(kSrcCp, kLevelError, "malloc mem failed, errno<%d> msg<%s>", e, strerror(e));
        set_code(lpErrCode, MDFUNC_ERR_NOMEM);
        return FALSE;
    }
    const cs::UniqueFd fd(open(cppath, O_RDONLY | O_DIRECT | O_CLOEXEC));
    if (!fd) {
        const int e = errno;
        MDF_TRACE(kSrcCp, kLevelError, "open(%s,  O_RDONLY|O_DIRECT) error<%d> msg<%s>", cppath, e,
                  strerror(e));
        set_code(lpErrCode, MDFUNC_ERR_CP_OPEN);
        return FALSE;
    }
    if (!TarvosReadFlag(fd.get(), static_cast<int>(read_at), static_cast<int>(length), block.get(),
                        &code)) {
        MDF_TRACE(kSrcCp, kLevelError, "TarvosReadFlag(PG_CP_CURRENT) error<0x%x>, cppath<%s>",
                  code, cppath);
        set_code(lpErrCode, code);
        return FALSE;
    }
    const char* name = reinterpret_cast<const char*>(block.get()) + (kCurrentAt - read_at);
    std::memset(curSrvName, 0, MOX_HOSTNAME_LEN);
    std::memcpy(curSrvName, name, strnlen(name, MOX_HOSTNAME_LEN - 1));
    set_code(lpErrCode, MDFUNC_OK);
    return TRUE;
}

// Loads the current piece, replaces the selected words and writes the whole piece back, so words
// not selected keep their value. Unselected members of lpCpFlagInfo are used only in the trace
// line.
BOOL TarvosSetFlagToCP(const char* lpCpPath, int actionFlag, const PG_CP_FLAG_INFO* lpCpFlagInfo,
                       int* lpErrCode) {
    const int sector = flag_call_sector(lpCpPath, lpCpFlagInfo, actionFlag, lpErrCode);
    if (sector == 0) return FALSE;
    int code = MDFUNC_OK;
    // Taken before the piece is read, not just before it is written: otherwise two writers could
    // load the same contents, and the later one would put back the old value of a word the earlier
    // one had changed.
    if (!TarvosSemLock(TARVOS_CP_SEM, &code)) {
        set_code(lpErrCode, code);
        return FALSE;
    }
    // The lambda lets each failure return early and still reach the unlock below.
    code = [&] {
        const size_t length = leading_piece(sector);
        AlignedBuffer piece;
        cs::UniqueFd fd;
        int step = open_piece(lpCpPath, sector, O_RDWR, piece, fd);
        if (step != MDFUNC_OK) return step;
        // Changes pile up in the piece. With init and mount selected, it is written once with the
        // new init word and again with both; if the second write fails, the first stays on the
        // partition.
        for (const int bit : kWriteOrder) {
            if (!(actionFlag & bit)) continue;
            // Null for the disk error and the magic word, so w is followed only where both have
            // been ruled out.
            const FlagWord* w = word_of(bit);
            if (bit == PG_CP_DISK_ERROR_FLAG) {
                // The piece is neither changed nor written in this step, and the value of
                // isDiskError plays no part.
                step = clear_disk_error(lpCpPath);
            } else {
                if (bit == PG_CP_MAGIC_WORD) {
                    // Only the word: the version behind it stays as the partition has it.
                    std::memcpy(piece.get(), lpCpFlagInfo->magicWord, 64);
                } else {
                    std::memcpy(piece.get() + w->offset, &(lpCpFlagInfo->*w->member), 4);
                }
                // The whole piece goes out even for one four-byte word, because O_DIRECT transfers
                // whole sectors.
                TarvosWriteFlag(fd.get(), 0, static_cast<int>(length), piece.get(), &step);
            }
            if (step != MDFUNC_OK) {
                const char* macro = bit == PG_CP_DISK_ERROR_FLAG ? "PG_CP_DISK_ERROR_FLAG"
                                    : bit == PG_CP_MAGIC_WORD    ? "PG_CP_MAGIC_WORD"
                                                                 : w->macro;
                MDF_TRACE(kSrcCp, kLevelError, "(%s)write data error<%s:%x>", macro, lpCpPath,
                          step);
                return step;
            }
        }
        const PG_CP_FLAG_INFO& f = *lpCpFlagInfo;
        MDF_TRACE(kSrcCp, kLevelTrace,
                  "device<%s> flagAction<%d> init<%d> dirty<%d> active<%d> abnormal<%d> "
                  "diffEnable<%d> diskError<%d> shutdownFlag<%d> randomFlag<%d> "
                  "magicWord<%.64s> mountFlag<%d> isolateFlag<%d>",
                  lpCpPath, actionFlag, f.isInit, f.isDirty, f.isActive, f.isAbnormalShutdown,
                  f.isDiffEnable, f.isDiskError, f.shutdownFlag, f.randomFlag, f.magicWord,
                  f.mountFlag, f.isIsolate);
        return MDFUNC_OK;
    }();
    int released = MDFUNC_OK;
    // A failed unlock replaces whatever code the work gave, so MDFUNC_ERR_CPSEM_OP can be returned
    // although the flags did reach the partition.
    if (!TarvosSemUnLock(TARVOS_CP_SEM, &released)) code = MDFUNC_ERR_CPSEM_OP;
    set_code(lpErrCode, code);
    return code == MDFUNC_OK ? TRUE : FALSE;
}

// Exported form of search for callers that hold the segment attached themselves; nmpIndex may be
// null when only presence matters.
BOOL TarvosSearchCp(const PG_SHM_NMP_TRACE* lptraceshm, const char* lpCpPath, int flag,
                    int* nmpIndex) {
    return search(lptraceshm, lpCpPath, flag, nmpIndex) ? TRUE : FALSE;
}

// Copies out the NMP path of the first entry whose cppath matches. nmp must be as large as the
// nmppath member. clear_disk_error calls this while TarvosSetFlagToCP holds TARVOS_CP_SEM, so
// taking that semaphore in here would risk a deadlock.
BOOL TarvosSearchNmpFromCp(const char* cp, char* nmp, int* lpErrCode) {
    if (cp == nullptr || nmp == nullptr) {
        MDF_TRACE(kSrcCp, kLevelError, "input is NULL");
        set_code(lpErrCode, MDFUNC_ERR_PARAM);
        return FALSE;
    }
    AttachedShm traces(SHMID_TRACE, false);
    if (!traces.ok()) {
        // An absent trace segment leaves the attach's code at success: a failure must not
        // read as one.
        const int code = traces.code() != MDFUNC_OK ? traces.code() : MDFUNC_ERR_SHM_EXISTS;
        MDF_TRACE(kSrcCp, kLevelError, "attach shm error. semkey<%d> shmkey<%d> error<%x>",
                  SHMID_TRACE, SHMID_TRACE, code);
        set_code(lpErrCode, code);
        return FALSE;
    }
    int code = MDFUNC_ERR_CP_UNKNOWN;
    for (int i = 0; i < traces.nmp_count(); ++i) {
        const PG_SHM_TRACE_INFO* t = traces.trace_record(i);
        if (t == nullptr || !text_equals(t->path.cppath, cp)) continue;
        const char* found = t->path.nmppath;
        // Capped one below the array size, leaving room for the terminator even if the shared text
        // has none.
        const size_t n = strnlen(found, sizeof t->path.nmppath - 1);
        std::memcpy(nmp, found, n);
        nmp[n] = '\0';
        code = MDFUNC_OK;
        break;
    }
    if (code != MDFUNC_OK) {
        MDF_TRACE(kSrcCp, kLevelError, "cp not exist  cppath<%s> error<%x>", cp, code);
    }
    const int detached = traces.detach();
    // Unlike in the flag reader, a detach error is reported only if the lookup succeeded, so it
    // cannot hide a not-found code.
    if (code == MDFUNC_OK && detached != MDFUNC_OK) code = detached;
    set_code(lpErrCode, code);
    return code == MDFUNC_OK ? TRUE : FALSE;
}

}  // extern "C"
