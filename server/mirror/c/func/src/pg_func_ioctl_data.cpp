// Control calls about a mirror's data rather than its state: the transfer of bitmap ranges
// on the caller's descriptor, compression, the file system's blocks, the performance
// counters; and the driver's port flags read from its status file.
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>

#include "mdfunc_driver.h"
#include "mdfunc_ioctl_int.h"
#include "mdfunc_status.h"

// The callers' records are the driver's, byte for byte.
static_assert(sizeof(PG_PERF_INFO) == sizeof(drv::PG_PERF_INFO) &&
              offsetof(PG_PERF_INFO, ack2_timeout_cnt_total) ==
                  offsetof(drv::PG_PERF_INFO, ack2_timeout_cnt_total));
// TarvosGetPerfInfo copies the driver's counters into the caller's record with one memcpy, so a
// field added on one side only has to stop the build here.
static_assert(sizeof(PG_DRIVER_INFO) == sizeof(drv::PG_DRIVER_INFO));

namespace mdfunc {
namespace {

// ext2, ext3 and ext4 share this magic in statfs, so a test against it cannot tell the three
// apart.
constexpr int32_t kExtMagic = 0xEF53;

// Builds a text maker that is run later, not a text. The two numbers are held by reference, so a
// text made after the driver has answered shows what the driver wrote into the record. The record
// must therefore outlive the returned function; here it is a local of the calling function.
std::function<std::string()> shows2(const char* a, const int32_t& x, const char* b,
                                    const int32_t& y) {
    return [=, &x, &y] { return shows(a, x)() + shows(b, y)(); };
}

}  // namespace
}  // namespace mdfunc

using namespace mdfunc;

extern "C" {

// The descriptor belongs to the caller: it is neither opened nor closed here. The bit numbers go
// to the driver as given, with no range check on this side.
BOOL TarvosTransData(int fd, int startBit, int endBit, int* lpErrCode) {
    MDF_TRACE(kSrcIoctlCtl, kLevelTrace, "===enter===");
    drv::PG_BLOCK_OPERATE r{0, startBit, endBit};
    int code = MDFUNC_OK;
    // Failure shows at two levels. A result of -1 means the call itself failed and errno says why;
    // otherwise the call went through and the driver's verdict is in r.error, which is why both
    // are tested.
    if (driver::control_fd(fd, MIRKERN_BLOCK_TRANS, &r, sizeof r) == -1) {
        // errno is saved first because the trace call may itself change it before the message is
        // put together.
        const int e = errno;
        MDF_TRACE(kSrcIoctlCtl, kLevelError, "MIRKERN_BLOCK_TRANS error, ErrNo <%d> msg<%s>", e,
                  strerror(e));
        code = MDFUNC_ERR_DEV_CALL;
    } else if (r.error != PG_DRV_OK) {
        MDF_TRACE(kSrcIoctlCtl, kLevelError,
                  "MIRKERN_BLOCK_TRANS Error <%d> ErrNo <0x%x> startbit<%d> endbit<%d>", fd,
                  r.error, startBit, endBit);
        code = 0x32001B;
    } else {
        MDF_TRACE(kSrcIoctlCtl, kLevelTrace,
                  "MIRKERN_BLOCK_TRANS OK <%d> ErrNo <0x%x> startbit<%d> endbit<%d>", fd, r.error,
                  startBit, endBit);
    }
    MDF_TRACE(kSrcIoctlCtl, kLevelTrace, code == MDFUNC_OK ? "===exit<0x%x>" : "===exit==<0x%x>",
              code);
    return finish(code, lpErrCode);
}

BOOL TarvosSetNmpCompressFlag(const char* lpNmpPath, int compress_flag, int compress_type,
                              int* lpErrCode) {
    drv::PG_NMP_COMPRESS_FLAG r{0, compress_flag, compress_type};
    return finish(
        driver_call(__func__, lpNmpPath,
                    {MIRKERN_SET_NMP_COMPRESS_FLAG, "MIRKERN_SET_NMP_COMPRESS_FLAG", 0x32004B}, &r,
                    sizeof r,
                    shows2("compress_flag", r.compress_flag, "compress_type", r.compress_type)),
        lpErrCode);
}

BOOL TarvosGetNmpCompressFlag(const char* lpNmpPath, int* compress_flag, int* compress_type,
                              int* lpErrCode) {
    if (compress_flag == nullptr || compress_type == nullptr)
        return finish(MDFUNC_ERR_PARAM, lpErrCode);
    // The record starts zeroed and the driver fills it. Since shows2 refers to its fields, a text
    // made before the call would show zeros and one made after it the driver's values.
    drv::PG_NMP_COMPRESS_FLAG r{};
    const int code = driver_call(
        __func__, lpNmpPath,
        {MIRKERN_GET_NMP_COMPRESS_FLAG, "MIRKERN_GET_NMP_COMPRESS_FLAG", 0x32004C}, &r, sizeof r,
        shows2("compress_flag", r.compress_flag, "compress_type", r.compress_type));
    // The outputs are written on success only, so after a failure the caller still has its earlier
    // values in both.
    if (code == MDFUNC_OK) {
        *compress_flag = r.compress_flag;
        *compress_type = r.compress_type;
    }
    return finish(code, lpErrCode);
}

BOOL TarvosNmpFsToBitmap(const char* lpNmpPath, PG_NMP_FS_TO_BITMAP* lppg_fs2bitmap,
                         int* lpErrCode) {
    if (lppg_fs2bitmap == nullptr) return finish(MDFUNC_ERR_PARAM, lpErrCode);
    // Sent exactly as the caller filled it, its error word included.
    return finish(driver_call(__func__, lpNmpPath,
                              {MIRKERN_NMP_FS_TO_BITMAP, "MIRKERN_NMP_FS_TO_BITMAP", 0x32004D},
                              lppg_fs2bitmap, sizeof *lppg_fs2bitmap,
                              [lppg_fs2bitmap] {
                                  // fs_type may fill its array with no terminating zero. The
                                  // buffer is one byte longer and starts zeroed, and the copy
                                  // leaves that last byte alone, so for an array of 16 bytes the
                                  // text would end at byte 16 at the latest.
                                  char fs[sizeof lppg_fs2bitmap->fs_type + 1] = "";
                                  std::memcpy(fs, lppg_fs2bitmap->fs_type, sizeof fs - 1);
                                  return std::string(" fs_type<") + fs + ">";
                              }),
                  lpErrCode);
}

BOOL TarvosNmpGetBlockData(const char* lpNmpPath, PG_NMP_BLOCK_DATA* lppg_blockdata,
                           int* lpErrCode) {
    if (lppg_blockdata == nullptr) return finish(MDFUNC_ERR_PARAM, lpErrCode);
    // The error word is cleared before sending, so a value left in the caller's record from an
    // earlier call cannot be taken for the driver's answer. TarvosNmpFsToBitmap leaves that word
    // as it finds it.
    lppg_blockdata->error = 0;
    const int code = driver_call(
        __func__, lpNmpPath, {MIRKERN_NMP_GET_BLOCK_DATA, "MIRKERN_NMP_GET_BLOCK_DATA", 0x32004E},
        lppg_blockdata, sizeof *lppg_blockdata);
    if (code == MDFUNC_OK) {
        MDF_TRACE(kSrcIoctlCtl, kLevelInfo, "NMP<%s>: block count<%llu>,used<%llu>.", lpNmpPath,
                  static_cast<unsigned long long>(lppg_blockdata->block_count),
                  static_cast<unsigned long long>(lppg_blockdata->used_block_count));
    }
    return finish(code, lpErrCode);
}

// Gives the same two counts as TarvosNmpGetBlockData, but asks the mounted file system through
// statfs64 and not the driver, so it takes a mount point and not a mirror path. The record's error
// word is left untouched; the result is in the return value and lpErrCode.
BOOL TarvosNmpGetBlockData2(const char* mountpoint, PG_NMP_BLOCK_DATA* lppg_blockdata,
                            int* lpErrCode) {
    if (mountpoint == nullptr || lppg_blockdata == nullptr)
        return finish(MDFUNC_ERR_PARAM, lpErrCode);
    struct statfs64 st {};
    if (statfs64(mountpoint, &st) != 0) {
        const int e = errno;
        MDF_TRACE(kSrcIoctlCtl, kLevelError, "statfs(%s) error, ErrNo<%d> msg<%s>", mountpoint, e,
                  strerror(e));
        return finish(MDFUNC_ERR_SYSCALL, lpErrCode);
    }
    // Other file systems are turned away before the record is written, so the caller's counts stay
    // as they were.
    if (st.f_type != kExtMagic) {
        MDF_TRACE(kSrcIoctlCtl, kLevelError, "file system type is not EXT2 or EXT3, fs type<0x%x>",
                  static_cast<unsigned>(st.f_type));
        return finish(0x330008, lpErrCode);
    }
    lppg_blockdata->block_count = st.f_blocks;
    // f_bfree also counts the free blocks reserved for root, so reserved blocks do not show as
    // used. With f_blocks 1000 and f_bfree 400 the used count is 600.
    lppg_blockdata->used_block_count = st.f_blocks - st.f_bfree;
    MDF_TRACE(kSrcIoctlCtl, kLevelInfo, "NMP<%s>:block count<%llu>,used<%llu>.", mountpoint,
              static_cast<unsigned long long>(lppg_blockdata->block_count),
              static_cast<unsigned long long>(lppg_blockdata->used_block_count));
    return finish(MDFUNC_OK, lpErrCode);
}

BOOL TarvosSetPerfInfo(const char* lpNmpPath, const NMP_PERF_CONF* conf, int* lpErrCode) {
    if (conf == nullptr) return finish(MDFUNC_ERR_PARAM, lpErrCode);
    drv::PG_NMP_SET_PERF r{};
    // The driver gets strictly 0 or 1: a caller's 5 or -1 goes out as 1. The flags and the
    // interval are passed on unchanged.
    r.enable = conf->enable != 0 ? 1 : 0;
    r.collect_flags = conf->collect_flags;
    r.collect_interval = conf->collect_interval;
    // The settings are sent with the calling process's pid, and TarvosGetPerfInfo sends its own
    // pid too, so both calls carry the same one when made from one process.
    r.pid = static_cast<int32_t>(getpid());
    return finish(
        driver_call(__func__, lpNmpPath, {MIRKERN_NMP_SET_PERF, "MIRKERN_NMP_SET_PERF", 0}, &r,
                    sizeof r, shows2("enable", r.enable, "pid", r.pid)),
        lpErrCode);
}

BOOL TarvosGetPerfInfo(const char* lpNmpPath, PG_PERF_INFO* perfdata, int* lpErrCode) {
    if (perfdata == nullptr) return finish(MDFUNC_ERR_PARAM, lpErrCode);
    drv::PG_NMP_GET_PERF r{};
    r.pid = static_cast<int32_t>(getpid());
    const int code =
        driver_call(__func__, lpNmpPath, {MIRKERN_NMP_GET_PERF, "MIRKERN_NMP_GET_PERF", 0}, &r,
                    sizeof r, [pid = r.pid] { return shows("pid", pid)(); });
    // Copies the whole record as bytes, which the size and offset checks at the top of the file
    // allow. On failure perfdata is not touched.
    if (code == MDFUNC_OK) std::memcpy(perfdata, &r.perf, sizeof *perfdata);
    return finish(code, lpErrCode);
}

BOOL TarvosGetDriverStatus(const char* lpNmpPath, PG_DRIVER_INFO* lpDriverInfo, int* lpErrCode) {
    if (lpNmpPath == nullptr || lpDriverInfo == nullptr) return finish(MDFUNC_ERR_PARAM, lpErrCode);
    PROC_NMP_STATUS status{};
    int code = MDFUNC_OK;
    // No driver call is made: the flags come from what TarvosGetProcInfo reads. Its own error code
    // goes to the trace only, and the caller gets one fixed code for any such failure.
    if (!TarvosGetProcInfo(lpNmpPath, &status, &code)) {
        MDF_TRACE(kSrcIoctlCtl, kLevelError,
                  "Failed to get driver info from proc file. nmpPath<%s> error<0x%x>", lpNmpPath,
                  code);
        // Only the error word is set on this path; the four flags keep what the caller had in them
        // and must not be read.
        lpDriverInfo->error = PG_DRV_FAILED;
        return finish(0x32001C, lpErrCode);
    }
    *lpDriverInfo = {PG_DRV_OK, status.isComPortOpen, status.isIoPortOpen, status.isMountPortOpen,
                     status.isDiskError};
    MDF_TRACE(kSrcIoctlCtl, kLevelDetail,
              "MIRKERN_GET_DRIVE_INFO OK <%s> ErrNo <0x%x> isComPortOpen<%d> isIoPortOpen<%d> "
              "isMountPortOpen<%d> isDiskError<%d>",
              lpNmpPath, lpDriverInfo->error, lpDriverInfo->isComPortOpen,
              lpDriverInfo->isIoPortOpen, lpDriverInfo->isMountPortOpen, lpDriverInfo->isDiskError);
    return finish(MDFUNC_OK, lpErrCode);
}

}  // extern "C"
