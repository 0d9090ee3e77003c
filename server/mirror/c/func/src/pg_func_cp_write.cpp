// Writers of a cluster partition's user fields (mirror size, durations, current server)
// and their readers. Every writer holds TARVOS_CP_SEM from before it reads the leading
// piece until after it wrote it back, so two writers of different fields of one partition
// cannot lose each other's change.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>

#include "cs_fd.h"
#include "mdfunc_cp_int.h"
#include "mdfunc_shm_int.h"

namespace mdfunc {
namespace {

constexpr size_t kSizeAt = 1060;
constexpr size_t kUmountMaxAt = 1072;
constexpr size_t kFsckMaxAt = 1080;
constexpr size_t kCurrentAt = 1536;
constexpr size_t kCurrentWidth = 256;

// What one transfer of a partition needs: where, how much, and the texts of its failures.
struct Transfer {
    const char* path;
    size_t offset;  // of the piece; whole sectors
    size_t length;
    const char* field;  // "(PG_CP_...)", naming it in failure lines
};

// Reads the piece (and, with `change`, writes it back changed). MDFUNC_OK or a code.
int transfer(const Transfer& t, int sector, bool writable, bool read_first,
             const std::function<void(unsigned char*)>& use) {
    AlignedBuffer piece = aligned_buffer(sector, t.length);
    if (!piece) {
        const int e = errno;
        MDF_TRACE(kSrcCp, kLevelError, "malloc mem failed, errno<%d> msg<%s>", e, strerror(e));
        return MDFUNC_ERR_NOMEM;
    }
    const cs::UniqueFd fd(open(t.path, (writable ? O_RDWR : O_RDONLY) | O_DIRECT | O_CLOEXEC));
    if (!fd) {
        const int e = errno;
        MDF_TRACE(kSrcCp, kLevelError, "Open device <%s> error<%d> msg<%s>", t.path, e,
                  strerror(e));
        return MDFUNC_ERR_CP_OPEN;
    }
    int code = MDFUNC_OK;
    if (read_first && !TarvosReadFlag(fd.get(), static_cast<int>(t.offset),
                                      static_cast<int>(t.length), piece.get(), &code)) {
        MDF_TRACE(kSrcCp, kLevelError, "%sread data error<%s:%x>", t.field, t.path, code);
        return code;
    }
    use(piece.get());
    if (writable && !TarvosWriteFlag(fd.get(), static_cast<int>(t.offset),
                                     static_cast<int>(t.length), piece.get(), &code)) {
        MDF_TRACE(kSrcCp, kLevelError, "%swrite data error<%s:%x>", t.field, t.path, code);
        return code;
    }
    return MDFUNC_OK;
}

// A writer's transfer under TARVOS_CP_SEM; a failed give-back fails the call.
int locked_transfer(const Transfer& t, int sector, bool read_first,
                    const std::function<void(unsigned char*)>& change) {
    int code = MDFUNC_OK;
    if (!TarvosSemLock(TARVOS_CP_SEM, &code)) {
        MDF_TRACE(kSrcCp, kLevelError, "TarvosSemLock(TARVOS_CP_SEM, 0x%x)  error", code);
        return code;
    }
    const int done = transfer(t, sector, true, read_first, change);
    if (!TarvosSemUnLock(TARVOS_CP_SEM, &code)) {
        MDF_TRACE(kSrcCp, kLevelError, "TarvosSemUnLock(TARVOS_CP_SEM, 0x%x)  error. ", code);
        return MDFUNC_ERR_CPSEM_OP;
    }
    return done;
}

BOOL finish(int code, int* lpErrCode) {
    set_code(lpErrCode, code);
    return code == MDFUNC_OK ? TRUE : FALSE;
}

uint32_t word(const unsigned char* p, size_t at) {
    uint32_t v = 0;
    std::memcpy(&v, p + at, sizeof v);
    return v;
}

BOOL set_duration(const char* path, int value, size_t max_at, const char* field, int* lpErrCode) {
    if (path == nullptr) return finish(MDFUNC_ERR_PARAM, lpErrCode);
    const int sector = cp_sector(path);
    if (sector == 0) return finish(MDFUNC_ERR_CP_OPEN, lpErrCode);
    const Transfer t{path, 0, leading_piece(sector), field};
    return finish(locked_transfer(t, sector, true,
                                  [&](unsigned char* p) {
                                      const auto v = static_cast<uint32_t>(value);
                                      // 0 resets the longest.
                                      if (v == 0 || v >= word(p, max_at)) {
                                          std::memcpy(p + max_at, &v, sizeof v);
                                      }
                                      std::memcpy(p + max_at + 4, &v, sizeof v);
                                  }),
                  lpErrCode);
}

BOOL get_duration(const char* path, int* maxtime, int* curtime, size_t max_at, const char* field,
                  int* lpErrCode) {
    if (path == nullptr || maxtime == nullptr || curtime == nullptr) {
        return finish(MDFUNC_ERR_PARAM, lpErrCode);
    }
    const int sector = cp_sector(path);
    if (sector == 0) return finish(MDFUNC_ERR_CP_OPEN, lpErrCode);
    const Transfer t{path, 0, leading_piece(sector), field};
    return finish(transfer(t, sector, false, true,
                           [&](unsigned char* p) {
                               *maxtime = static_cast<int>(word(p, max_at));
                               *curtime = static_cast<int>(word(p, max_at + 4));
                           }),
                  lpErrCode);
}

// This server's paths of mirror nmpIndex, for the current-server operations.
int local_paths(int nmpIndex, const char* srvName, PG_PATH_INFO& paths) {
    if (srvName == nullptr) {
        MDF_TRACE(kSrcCp, kLevelError, "input is NULL");
        return MDFUNC_ERR_PARAM;
    }
    int code = MDFUNC_OK;
    if (!TarvosGetShmLocalDevPathInfo(nmpIndex, &paths, &code)) {
        MDF_TRACE(kSrcCp, kLevelError, "TarvosGetShmLocalDevPathInfo(%d, 0x%x) error. ", nmpIndex,
                  code);
    }
    return code;
}

}  // namespace
}  // namespace mdfunc

using namespace mdfunc;

extern "C" {

BOOL TarvosWriteFlag(int fd, int cpOff, int size, const void* value, int* lpErrCode) {
    if (value == nullptr || size < 0) return finish(MDFUNC_ERR_PARAM, lpErrCode);
    if (lseek(fd, cpOff, SEEK_SET) < 0) {
        const int e = errno;
        MDF_TRACE(kSrcCp, kLevelError, "lseek error<%d> msg<%s> fd<%d> cpOff<%d> size<%d>", e,
                  strerror(e), fd, cpOff, size);
        return finish(MDFUNC_ERR_CP_SEEK, lpErrCode);
    }
    const ssize_t n = write(fd, value, static_cast<size_t>(size));
    if (n < 0) {
        const int e = errno;
        MDF_TRACE(kSrcCp, kLevelError, "write error<%d> msg<%s> fd<%d> cpOff<%d> size<%d>", e,
                  strerror(e), fd, cpOff, size);
        return finish(MDFUNC_ERR_CP_WRITE, lpErrCode);
    }
    if (n < size) {
        MDF_TRACE(kSrcCp, kLevelError,
                  "write data too small size<%d> writeByte<%d> fd<%d> cpOff<%d>", size,
                  static_cast<int>(n), fd, cpOff);
        return finish(MDFUNC_ERR_CP_WRITE, lpErrCode);
    }
    return finish(MDFUNC_OK, lpErrCode);
}

BOOL TarvosGetNmpSizeFromCP(const char* lpCpPath, MR_DEV_SIZE* nmpSize, int* lpErrCode) {
    if (lpCpPath == nullptr || nmpSize == nullptr) return finish(MDFUNC_ERR_PARAM, lpErrCode);
    const int sector = cp_sector(lpCpPath);
    if (sector == 0) return finish(MDFUNC_ERR_CP_OPEN, lpErrCode);
    const Transfer t{lpCpPath, 0, leading_piece(sector), "(PG_CP_NMP_SIZE_FLAG)"};
    return finish(transfer(t, sector, false, true,
                           [&](unsigned char* p) { std::memcpy(nmpSize, p + kSizeAt, 8); }),
                  lpErrCode);
}

BOOL TarvosSetNmpSizeToCP(const char* lpCpPath, MR_DEV_SIZE nmpSize, int* lpErrCode) {
    if (lpCpPath == nullptr) return finish(MDFUNC_ERR_PARAM, lpErrCode);
    const int sector = cp_sector(lpCpPath);
    if (sector == 0) return finish(MDFUNC_ERR_CP_OPEN, lpErrCode);
    const Transfer t{lpCpPath, 0, leading_piece(sector), "(PG_CP_NMP_SIZE_FLAG)"};
    return finish(locked_transfer(t, sector, true,
                                  [&](unsigned char* p) { std::memcpy(p + kSizeAt, &nmpSize, 8); }),
                  lpErrCode);
}

BOOL TarvosSetUmountTimeToCP(const char* lpCpPath, int umounttime, int* lpErrCode) {
    return set_duration(lpCpPath, umounttime, kUmountMaxAt, "(PG_CP_UMOUNT_TIME_FLAG)", lpErrCode);
}

BOOL TarvosSetFsckTimeToCP(const char* lpCpPath, int fscktime, int* lpErrCode) {
    return set_duration(lpCpPath, fscktime, kFsckMaxAt, "(PG_CP_FSCK_TIME_FLAG)", lpErrCode);
}

BOOL TarvosGetUmountTimeFromCP(const char* lpCpPath, int* maxtime, int* curtime, int* lpErrCode) {
    return get_duration(lpCpPath, maxtime, curtime, kUmountMaxAt, "(PG_CP_UMOUNT_TIME_FLAG)",
                        lpErrCode);
}

BOOL TarvosGetFsckTimeFromCP(const char* lpCpPath, int* maxtime, int* curtime, int* lpErrCode) {
    return get_duration(lpCpPath, maxtime, curtime, kFsckMaxAt, "(PG_CP_FSCK_TIME_FLAG)",
                        lpErrCode);
}

BOOL TarvosGetCurrentFlagFromCP(int nmpIndex, char* srvName, int* lpErrCode) {
    auto paths = std::make_unique<PG_PATH_INFO>();
    int code = local_paths(nmpIndex, srvName, *paths);
    if (code != MDFUNC_OK) return finish(code, lpErrCode);
    if (!TarvosGetCurSrvFromCpByCppath(paths->cppath, srvName, &code)) {
        MDF_TRACE(kSrcCp, kLevelError, "TarvosGetCurSrvFromCpByCppath(%s) error. ", paths->cppath);
        return finish(code, lpErrCode);
    }
    MDF_TRACE(kSrcCp, kLevelDetail, "CurrentSrvName<%s>", srvName);
    return finish(MDFUNC_OK, lpErrCode);
}

BOOL TarvosSetCurrentFlagToCP(int nmpIndex, const char* srvName, int* lpErrCode) {
    auto paths = std::make_unique<PG_PATH_INFO>();
    int code = local_paths(nmpIndex, srvName, *paths);
    if (code != MDFUNC_OK) return finish(code, lpErrCode);
    const int sector = cp_sector(paths->cppath);
    if (sector == 0) return finish(MDFUNC_ERR_CP_OPEN, lpErrCode);
    // On 512-byte sectors the name has a sector of its own, written whole without a read.
    const bool own_sector = sector == 512;
    const Transfer t{paths->cppath, own_sector ? kCurrentAt : 0, own_sector ? 512u : 4096u,
                     "(PG_CP_CURRENT)"};
    const size_t at = own_sector ? 0 : kCurrentAt;
    return finish(locked_transfer(t, sector, !own_sector,
                                  [&](unsigned char* p) {
                                      std::memset(p + at, 0, kCurrentWidth);
                                      std::memcpy(p + at, srvName,
                                                  strnlen(srvName, kCurrentWidth - 1));
                                  }),
                  lpErrCode);
}

}  // extern "C"
