// Laying out a mirror's cluster partition: the size check against the bitmap, the bitmap
// cleared, then every field of the layout written one by one in a fixed order, so that an
// initialisation that stops names the field it could not write. Bytes the layout does not
// name are left as they were. Also the check that a partition can be used at all.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "admn_log.h"
#include "cp_io.h"
#include "cp_layout.h"
#include "cs_fd.h"
#include "mdadmn.h"
#include "moxlog_event.h"

namespace mdadmn {
namespace {

// Prepares a mirror's cluster partition and reports failures through a stored code plus a log
// line. CPInitialize drives the work: layout_of turns the sector size into a table of places,
// BitmapInitialize zeroes the bitmap area, and init_fields builds the list of writes that is then
// carried out in order and synced. The first step that fails ends the run, and whatever was
// written before it stays on the partition. CheckNmpPartition stands apart from that path and
// writes nothing to the partition it tests.
constexpr int kEventPartitionUnusable = 29;

// One field as the initialisation writes it. `spaced` picks the log line with blanks
// after its commas, which the later fields use.
struct Field {
    const char* what;
    // Handed to the caller when this field's write fails, so the code identifies the field as
    // `what` does in the log.
    int code;
    off_t at;
    // The record owns its bytes, because the list is written after the locals of init_fields are
    // gone.
    std::vector<uint8_t> bytes;
    bool spaced = false;
};

// Goes through put_le32, so the stored order is little-endian whatever the host's is: 1 becomes 01
// 00 00 00.
std::vector<uint8_t> u32(uint32_t v) {
    std::vector<uint8_t> b(4);
    cp::put_le32(b.data(), v);
    return b;
}

// Pads with zeros to the full width, which also overwrites the tail of a longer text left there
// earlier. At most width - 1 characters are taken, so a NUL remains: "4.0" in 4 bytes is three
// characters and the NUL. The width must be at least 1, or the subtraction wraps.
std::vector<uint8_t> text(const char* s, size_t width) {
    std::vector<uint8_t> b(width, 0);
    std::memcpy(b.data(), s, std::min(std::strlen(s), width - 1));
    return b;
}

// Builds the writes without touching the device. The order of the list is the order on the
// partition, and places that differ between the two layouts come from `p`, the others from the
// shared constants.
std::vector<Field> init_fields(const cp::Places& p, MR_DEV_SIZE dpKB) {
    char created[cp::kCreatedSize] = {};
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    // Local time, not UTC. The text is 19 characters long and with its NUL fills the 20 bytes of
    // kCreatedSize exactly, so a longer format would not fit.
    std::strftime(created, sizeof created, "%Y/%m/%d %H:%M:%S", &local);
    std::vector<uint8_t> size(8);
    cp::put_le64(size.data(), dpKB);
    std::vector<Field> fields = {
        {"init flag", MDADMN_ERR_CP_INIT, cp::kInit, u32(0)},
        {"magic word", MDADMN_ERR_CP_MAGIC, cp::kMagic, text(cp::kMagicWord, cp::kMagicSize)},
        {"version flag", MDADMN_ERR_CP_VERSION, cp::kVersion, text(p.version, cp::kVersionSize)},
        {"time flag", MDADMN_ERR_CP_CREATED, cp::kCreated, text(created, cp::kCreatedSize)},
        {"dirty flag", MDADMN_ERR_CP_DIRTY, cp::kDirty, u32(0)},
        {"active flag", MDADMN_ERR_CP_ACTIVE, cp::kActive, u32(0)},
        {"abnormal flag", MDADMN_ERR_CP_ABNORMAL, cp::kAbnormal, u32(0)},
        {"diff flag", MDADMN_ERR_CP_DIFF, cp::kDiff, u32(0)},
        {"disk error flag", MDADMN_ERR_CP_DISK_ERROR, cp::kDiskError, u32(0)},
        {"shutdown flag", MDADMN_ERR_CP_SHUTDOWN, cp::kShutdown, u32(0)},
        {"random flag", MDADMN_ERR_CP_RANDOM, cp::kRandom, u32(1)},
        {"mount flag", MDADMN_ERR_CP_MOUNT, cp::kMount, u32(0)},
        {"disconnecttime flag", MDADMN_ERR_CP_DISCONNECT, p.disconnect, u32(0)},
        {"lastupdate flag", MDADMN_ERR_CP_LASTUPDATE, p.lastupdate, u32(0)},
        {"mirrorbreak flag", MDADMN_ERR_CP_BREAK, p.mirrorbreak, u32(0)},
        {"nmp size flag", MDADMN_ERR_CP_NMP_SIZE, cp::kNmpSize, size},
        {"isolate flag", MDADMN_ERR_CP_ISOLATE, cp::kIsolate, u32(0)},
        {"umount-max-time", MDADMN_ERR_CP_UMOUNT_MAX, cp::kUmountMax, u32(0), true},
        {"umount-cur-time", MDADMN_ERR_CP_UMOUNT_LAST, cp::kUmountLast, u32(0), true},
        {"fsck-max-time", MDADMN_ERR_CP_FSCK_MAX, cp::kFsckMax, u32(0), true},
        {"fsck-cur-time", MDADMN_ERR_CP_FSCK_LAST, cp::kFsckLast, u32(0), true},
        {"ownpriorCurSv flag", MDADMN_ERR_CP_CURRENT, cp::kCurrent,
         std::vector<uint8_t>(cp::kCurrentSize, 0)},
    };
    // A slot is written over its whole length: the initial value 2 in the first four bytes, zeros
    // behind it. With 512-byte sectors slot 1 starts 1024 bytes after slot 0, with 4096-byte
    // sectors 8192 bytes after it.
    std::vector<uint8_t> slot(p.slot, 0);
    cp::put_le32(slot.data(), cp::kSlotInitial);
    for (int i = 0; i < cp::kSlots; ++i) {
        fields.push_back({"hdHeartBeat flag", MDADMN_ERR_CP_HEARTBEAT,
                          p.heartbeat + static_cast<off_t>(i * p.slot), slot, true});
    }
    return fields;
}

// The sector size of the CP as a layout; the failure code otherwise.
const cp::Places* layout_of(const char* cpPath, const char* dpPath, int* lpErrCode) {
    int code = 0;
    const int sector = TarvosGetSectorSize(cpPath, &code);
    // The pointer refers to one of the two constant tables in cp_layout.h, so the caller has
    // nothing to free.
    if (const cp::Places* p = cp::places_for(sector)) return p;
    // No layout matched, and the value tells why: negative is reported as a failed open, zero as a
    // partition that may not exist, anything else as an unsupported sector size, which shares the
    // code of the failed open.
    if (sector < 0) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "Open cp failed, CP:%s, DP:%s, error:%0x", cpPath, dpPath,
                 MDADMN_ERR_CP_OPEN);
        set_code(lpErrCode, MDADMN_ERR_CP_OPEN);
    } else if (sector == 0) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "CP maybe not exist, CP:%s, DP:%s, error:%0x", cpPath, dpPath,
                 MDADMN_ERR_CP_NO_SECTOR);
        set_code(lpErrCode, MDADMN_ERR_CP_NO_SECTOR);
    } else {
        ADMN_LOG(MOXLOG_LEVEL_ERROR,
                 "Invalid size of a sector (=%d) (neither 512 or 4096), CP:%s,DP:%s", sector,
                 cpPath, dpPath);
        set_code(lpErrCode, MDADMN_ERR_CP_OPEN);
    }
    return nullptr;
}

}  // namespace
}  // namespace mdadmn

using namespace mdadmn;

extern "C" {

// Destroys the previous bitmap and field contents. The checks up to the size comparison leave the
// partition as it was; from BitmapInitialize on, a failure leaves it partly rewritten.
BOOL CPInitialize(const char* cpPath, const char* dpPath, int bitmapMB, int* lpErrCode) {
    if (cpPath == nullptr || dpPath == nullptr) {
        set_code(lpErrCode, MDADMN_ERR_CP_OPEN);
        return FALSE;
    }
    ADMN_LOG(MOXLOG_LEVEL_INFO, "CPInitialize(CP:%s, dpPath:%s) : Start", cpPath, dpPath);
    const cp::Places* places = layout_of(cpPath, dpPath, lpErrCode);
    // layout_of has already logged the reason and stored the code.
    if (places == nullptr) return FALSE;

    MR_DEV_SIZE cpKB = 0;
    int code = 0;
    if (!JupGetDevSize(cpPath, &cpKB, &code) || cpKB == 0) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "Open cp failed, CP:%s, DP:%s, error:%0x", cpPath, dpPath,
                 MDADMN_ERR_CP_OPEN);
        set_code(lpErrCode, MDADMN_ERR_CP_OPEN);
        return FALSE;
    }
    // A negative bitmap size fits no partition.
    const uint64_t needKB =
        (static_cast<uint64_t>(bitmapMB) * 1048576u + static_cast<uint64_t>(places->bitmap)) / 1024;
    // Example: a 1 MB bitmap behind offset 10240 needs (1048576 + 10240) / 1024 = 1034 KB, behind
    // offset 20480 it needs 1044 KB. A negative size wraps to a huge unsigned number in needKB,
    // which does no harm because the sign is tested here before the result counts.
    if (bitmapMB < 0 || cpKB < needKB) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "CP size is too small,CP:%s,DP:%s,error:%0x", cpPath, dpPath,
                 MDADMN_ERR_CP_SMALL);
        set_code(lpErrCode, MDADMN_ERR_CP_SMALL);
        return FALSE;
    }

    // The cast loses nothing, as the bitmap offsets of the two layouts are 10240 and 20480.
    if (!BitmapInitialize(bitmapMB, cpPath, static_cast<int>(places->bitmap), &code)) {
        // Lets through the two codes that have a meaning for the caller of an initialisation and
        // folds any other into the general one.
        if (code != MDADMN_ERR_CP_OPEN && code != MDADMN_ERR_CP_BITMAP) code = MDADMN_ERR_CP_OTHER;
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "Open cp failed or bitmap write failed,CP:%s,DP:%s,error:%0x",
                 cpPath, dpPath, code);
        set_code(lpErrCode, code);
        return FALSE;
    }

    MR_DEV_SIZE dpKB = 0;
    // The data partition's size in KB becomes the NMP size field, so it has to be known before the
    // list of fields is built.
    if (!JupGetDevSize(dpPath, &dpKB, &code)) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "Open dp failed,CP:%s,DP:%s,error:%0x", cpPath, dpPath,
                 MDADMN_ERR_CP_DP);
        set_code(lpErrCode, MDADMN_ERR_CP_DP);
        return FALSE;
    }

    const cs::UniqueFd fd(open(cpPath, O_RDWR | O_CLOEXEC));
    if (!fd) {
        const int e = errno;
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "Open cp failed,CP:%s,DP:%s,errno<%d>,message<%s>", cpPath,
                 dpPath, e, strerror(e));
        set_code(lpErrCode, MDADMN_ERR_CP_OPEN);
        return FALSE;
    }
    // Stops at the first failure; fields earlier in the list are already written by then.
    for (const Field& f : init_fields(*places, dpKB)) {
        const int e = cp::write_at(fd.get(), f.at, f.bytes.data(), f.bytes.size());
        if (e == 0) continue;
        if (f.spaced) {
            ADMN_LOG(MOXLOG_LEVEL_ERROR,
                     "Write cp %s failed, CP:%s, DP:%s, fd:%d, errno<%d>, message<%s>", f.what,
                     cpPath, dpPath, fd.get(), e, strerror(e));
        } else {
            ADMN_LOG(MOXLOG_LEVEL_ERROR,
                     "Write cp %s failed,CP:%s,DP:%s,fd:%d,errno<%d>,message<%s>", f.what, cpPath,
                     dpPath, fd.get(), e, strerror(e));
        }
        set_code(lpErrCode, f.code);
        return FALSE;
    }
    // The driver reads the partition past the page cache.
    if (fsync(fd.get()) != 0) {
        const int e = errno;
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "Sync cp failed,CP:%s,DP:%s,errno<%d>,message<%s>", cpPath,
                 dpPath, e, strerror(e));
        set_code(lpErrCode, MDADMN_ERR_CP_OTHER);
        return FALSE;
    }
    ADMN_LOG(MOXLOG_LEVEL_INFO, "CPInitialize(CP:%s, bmpSize:%d) : Successfully", cpPath, bitmapMB);
    set_code(lpErrCode, MDADMN_CP_OK);
    return TRUE;
}

// Writes bitmapMB times 1048576 zero bytes from `offset` on. A size of 0 writes none and still
// succeeds, provided the partition can be opened, positioned and synced.
BOOL BitmapInitialize(int bitmapMB, const char* cpPath, int offset, int* lpErrCode) {
    if (cpPath == nullptr || bitmapMB < 0 || offset < 0) {
        set_code(lpErrCode, MDADMN_ERR_CP_OPEN);
        return FALSE;
    }
    // Byte writes through a stream: its buffer turns them into few device writes.
    std::vector<char> buffer(64 * 1024);
    // "r+" requires an existing path and does not truncate it; "e" sets close-on-exec.
    FILE* stream = std::fopen(cpPath, "r+e");
    if (stream == nullptr) {
        const int e = errno;
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "fopen(%s) failed,errno<%d>,message<%s>", cpPath, e,
                 strerror(e));
        set_code(lpErrCode, MDADMN_ERR_CP_OPEN);
        return FALSE;
    }
    // Must come before any other operation on the stream. The buffer is declared ahead of it and
    // has to live until fclose.
    std::setvbuf(stream, buffer.data(), _IOFBF, buffer.size());
    const uint64_t bytes = static_cast<uint64_t>(bitmapMB) * 1048576u;
    bool ok = fseeko(stream, offset, SEEK_SET) == 0;
    for (uint64_t i = 0; ok && i < bytes; ++i) ok = putc_unlocked(0, stream) != EOF;
    // The order matters: fsync covers what the kernel has received, so the stream's own buffer
    // must be flushed first.
    ok = ok && std::fflush(stream) == 0 && fsync(fileno(stream)) == 0;
    // Taken before fclose, which could replace the errno of the failed write.
    const int e = errno;
    // fclose stands on the left so that it runs even when `ok` is already false; otherwise the
    // stream would leak.
    ok = std::fclose(stream) == 0 && ok;
    if (!ok) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "Write bitmap failed,CP:%s,offset=%d,errno<%d>,message<%s>",
                 cpPath, offset, e, strerror(e));
        set_code(lpErrCode, MDADMN_ERR_CP_BITMAP);
        return FALSE;
    }
    ADMN_LOG(MOXLOG_LEVEL_INFO,
             "BitmapInitialize(CP:%s, offset=%d, bmpSize:%dMB), bitmap has been cleared", cpPath,
             offset, bitmapMB);
    set_code(lpErrCode, MDADMN_CP_OK);
    return TRUE;
}

// Tests in turn that a path is given, that it opens read-write and that its size is known and not
// zero.
BOOL CheckNmpPartition(const char* path, int* lpErrCode) {
    auto unusable = [&](const char* why, int e) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "partition<%s> %s, errno<%d>, message<%s>",
                 path ? path : "(null)", why, e, strerror(e));
        moxlog::event(g_log, kEventPartitionUnusable, __FILE__, __LINE__, __func__,
                      path ? path : "(null)");
        set_code(lpErrCode, MDADMN_ERR_DEVICE);
        return FALSE;
    };
    if (path == nullptr) return unusable("is not given", EINVAL);
    {
        // Opened just to learn whether that works. The inner scope ends the handle's life before
        // the size is asked for.
        const cs::UniqueFd fd(open(path, O_RDWR | O_CLOEXEC));
        if (!fd) return unusable("cannot be opened read-write", errno);
    }
    MR_DEV_SIZE size = 0;
    int code = 0;
    // The size query reports a code of its own and no errno, so EIO and, below, ENOSPC are chosen
    // here to give the log a message.
    if (!TarvosGetDeviceSize(path, &size, &code)) return unusable("has no readable size", EIO);
    if (size == 0) return unusable("is empty", ENOSPC);
    set_code(lpErrCode, MDADMN_OK);
    return TRUE;
}

}  // extern "C"
