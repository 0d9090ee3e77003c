// Control calls on an NMP node: every wrapper opens the node, makes its one call with a
// zeroed record, maps the driver's answer to its own code and closes the node again, so
// no descriptor of the library's outlives a call; the sync word's calls on a node the caller
// keeps open are the exception. The node is reached through the driver seam.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "mdfunc_driver.h"
#include "mdfunc_ioctl_int.h"
#include "mdfunc_shm_int.h"
#include "mdfunc_status.h"

namespace mdfunc {

// The record must start with the 32-bit answer, so size is at least 4. With fd at 0 or above the
// call goes to that descriptor and path is just a name for the log lines, though it still must not
// be null; with a negative fd the node at path is opened for this one call.
int driver_call(const char* func, const char* path, const DriverCall& call, void* record,
                size_t size, const std::function<std::string()>& details, int fd) {
// The lines carry the wrapper's name, not this function's.
#define CALL_LINE(level, ...) trace(level, kSrcIoctlCtl, __LINE__, func, __VA_ARGS__)
    // Each return below goes through here, so every "enter" line in the trace gets its "exit"
    // line.
    auto done = [&](int code) {
        if (code == MDFUNC_OK) {
            CALL_LINE(kLevelTrace, "===exit<0x%x>", code);
        } else {
            CALL_LINE(kLevelTrace, "===exit==<0x%x>", code);
        }
        return code;
    };
    CALL_LINE(kLevelTrace, "===enter===");
    // Many of the wrappers pass their path on unchecked and rely on this test.
    if (path == nullptr) return done(MDFUNC_ERR_PARAM);
    int result = -1;
    if (fd >= 0) {
        result = driver::control_fd(fd, call.cmd, record, size);
    } else {
        driver::Device device;
        if (!driver::open_device(path, device)) {
            // errno is saved first, because the logging that follows may change it.
            const int e = errno;
            CALL_LINE(kLevelError, "Open device <%s> error, ErrNo <%d> msg<%s>", path, e,
                      strerror(e));
            return done(MDFUNC_ERR_DEV_OPEN);
        }
        CALL_LINE(kLevelTrace, "Open device <%s> success", path);
        result = driver::control(device, call.cmd, record, size);
    }
    const int e = errno;
    int32_t answer = 0;
    // The type of the record differs from call to call, so its first four bytes are copied out
    // instead of being read through a cast.
    std::memcpy(&answer, record, sizeof answer);
    // The driver fails some calls (79, 80) itself when it refuses them; its answer is in the
    // record then. The library sends no answer of that form, so one there is the driver's.
    const bool refusal = e == EPERM && answer != PG_DRV_OK && (answer & 0xFF0000) == 0x800000;
    // An answer of 0x800005 masked with 0xFF0000 gives 0x800000, so together with EPERM it is a
    // refusal and goes on to the answer handling below. The same -1 with another errno, or with an
    // answer not of that form, is a failed ioctl and gives call.failed.
    if (result == -1 && !refusal) {
        CALL_LINE(kLevelError, "%s ioctl of device <%s> error, ErrNo <%d> msg<%s>", call.name, path,
                  e, strerror(e));
        return done(call.failed);
    }
    // The details are asked for after the call, so that they can show words the driver has
    // written.
    const std::string values = details ? details() : std::string();
    // For a call that is not judged, any answer counts as success as long as the ioctl itself did
    // not return -1.
    if (answer == PG_DRV_OK || (!call.judged && result != -1)) {
        CALL_LINE(kLevelTrace, "%s OK <%s> ErrNo <0x%x>%s", call.name, path, answer,
                  values.c_str());
        return done(MDFUNC_OK);
    }
    CALL_LINE(kLevelError, "%s Error <%s> ErrNo <0x%x>%s", call.name, path, answer, values.c_str());
    // A wrapper that sets refused gets that one code for every refusal. With 0 there the driver's
    // own answer is returned, and the caller has to be ready for it, as TarvosNmpMdcSwitch is.
    return done(call.refused != 0 ? call.refused : answer);
#undef CALL_LINE
}

}  // namespace mdfunc

using namespace mdfunc;

namespace {

// The calls whose record is the answer and at most one input or output word after it.
struct WordCall {
    DriverCall call;
    const char* word;  // its name in the result lines; null: no word
};

// Sends 8 bytes, answer and word, when the call has a named word, and just the 4 of the answer
// when it has none. The value in is placed in the word before the call. The default fd of -1 makes
// driver_call open the node at path.
int word_call(const char* func, const char* path, const WordCall& c, int32_t in, int32_t* out,
              int fd = -1) {
    // The answer has to come first, since driver_call reads it from the start of the record.
    struct {
        int32_t error;
        int32_t word;
    } r{0, in};
    const int code =
        driver_call(func, path, c.call, &r, c.word != nullptr ? sizeof r : 4,
                    c.word != nullptr ? shows(c.word, r.word) : std::function<std::string()>(), fd);
    // On failure out keeps what the caller had there, so a wrapper can preset a value that means
    // "not read".
    if (code == MDFUNC_OK && out != nullptr) *out = r.word;
    return code;
}

// The port calls' record carries the ports' states after the flag: the driver reads and
// writes all of it.
int port_call(const char* func, const char* path, const DriverCall& call, int32_t flag) {
    // The zeroing matters beyond the flag: the port states are sent too, and would otherwise be
    // stack contents.
    drv::PG_DRIVE_PORT_OPERATE r{};
    r.flag = flag;
    return driver_call(func, path, call, &r, sizeof r, shows("flag", r.flag));
}

// These tables hold what is fixed about each call: the command, its name for the log lines and the
// library's codes. The wrappers below add the path and the value.
const DriverCall kOpenPort{MIRKERN_OPEN_DRV_PORT, "MIRKERN_OPEN_DRV_PORT", 0x320012};
const DriverCall kClosePort{MIRKERN_CLOSE_DRV_PORT, "MIRKERN_CLOSE_DRV_PORT", 0x320025};
const WordCall kGetBlkSize{{MIRKERN_GET_BLOCK_SIZE, "MIRKERN_GET_BLOCK_SIZE", 0x320015},
                           "block_size"};
const WordCall kSetBlkSize{{MIRKERN_SET_BLOCK_SIZE, "MIRKERN_SET_BLOCK_SIZE", 0x320016},
                           "block_size"};
const WordCall kGetDiffNum{{MIRKERN_BITMAP_GET_DIFF_SIZE, "MIRKERN_BITMAP_GET_DIFF_SIZE", 0x320017},
                           "diffsize"};
const WordCall kBitMapMaxNum{
    {MIRKERN_GET_BITMAP_VALID_NUM, "MIRKERN_GET_BITMAP_VALID_NUM", 0x320018}, "bitmapnum"};
// This call and the next take the same word: TarvosClearBitmap sends 0 in it and TarvosSetBitmap
// sends 1.
const WordCall kClearBitmap{{MIRKERN_BITMAP_CLEAR, "MIRKERN_BITMAP_CLEAR", 0x32001A}, "init_value"};
const WordCall kSetBitmap{{MIRKERN_SET_NMP_BITMAP, "MIRKERN_SET_NMP_BITMAP", 0x32001A},
                          "init_value"};
// With no word named, the record is the bare 4-byte answer.
const WordCall kWaitBitmapQueue{{MIRKERN_WAIT_BITMAP_QUEUE, "MIRKERN_WAIT_BITMAP_QUEUE", 0x320027},
                                nullptr};
const WordCall kSetReqCount{
    {MIRKERN_SET_MAKE_REQUEST_COUNT, "MIRKERN_SET_MAKE_REQUEST_COUNT", 0x320028}, "count"};
const WordCall kGetReqCount{
    {MIRKERN_GET_MAKE_REQUEST_COUNT, "MIRKERN_GET_MAKE_REQUEST_COUNT", 0x320029}, "count"};
// Two codes, so that a caller can tell a refusal by the driver from an ioctl that failed.
const WordCall kGetBmpBlkSize{
    {MIRKERN_GET_BMP_BLK_SIZE, "MIRKERN_GET_BMP_BLK_SIZE", 0x320034, 0x320033}, "bmp_blksize"};
const WordCall kGetSyncMode{
    {MIRKERN_GET_NMP_SYNC_MODE_FLAG, "MIRKERN_GET_NMP_SYNC_MODE_FLAG", 0x320046, 0x320045}, "flag"};
const WordCall kSetTORatio{{MIRKERN_SET_TORATIO, "MIRKERN_SET_TORATIO", 0x32002F}, "ratio"};
// The false makes this call unjudged: once the ioctl returns without -1 the wait counts as done,
// whatever answer stands in the record.
const WordCall kWaitSendQueue{
    {MIRKERN_WAIT_SEND_QUEUE_EMPTY, "MIRKERN_WAIT_SEND_QUEUE_EMPTY", 0, MDFUNC_ERR_DEV_CALL, false},
    nullptr};
const WordCall kRecoveryCancel{
    {MIRKERN_NMP_RECOVERY_CANCEL, "MIRKERN_NMP_RECOVERY_CANCEL", 0x390006}, nullptr};

// These two serve both ways to the sync word: by mirror index, with the node looked up and opened,
// and by a descriptor the caller holds.
const WordCall kGetSync{
    {MIRKERN_GET_NMP_SYNC_FLAG, "MIRKERN_GET_NMP_SYNC_FLAG", 0x320041, 0x320040}, "flag"};
const WordCall kSetSync{
    {MIRKERN_SET_NMP_SYNC_FLAG, "MIRKERN_SET_NMP_SYNC_FLAG", 0x320043, 0x320042}, "flag"};

// The sync word of mirror nmpIndex (call 66), its node found among all mirrors.
int sync_word(const char* func, int nmpIndex, char (&path)[1024], int32_t& word) {
    int code = MDFUNC_OK;
    // The path lands in the caller's array, which lets TarvosSetDriverNMPSyncFlag write to the
    // same node without a second lookup. The lookup's own code goes to the log; the caller gets
    // MDFUNC_ERR_INCONSISTENT.
    if (!TarvosGetShmNmpPath(0, nmpIndex, path, &code)) {
        trace(kLevelError, kSrcIoctlCtl, __LINE__, func,
              "TarvosGetShmNmpPath(ALL, %d) error! errno<%0x>", nmpIndex, code);
        return MDFUNC_ERR_INCONSISTENT;
    }
    return word_call(func, path, kGetSync, 0, &word);
}

// The trace entry of the mirror whose node is `path` (attached writable, its lock held), for
// the operations that keep the entry's copy of the driver's state.
int with_trace_entry(const char* func, const char* path,
                     const std::function<int(PG_SHM_TRACE_INFO&)>& use) {
    AttachedShm traces(SHMID_TRACE, true);
    if (!traces.ok()) {
        // An absent trace segment leaves the attach's code at success.
        const int code = traces.code() != MDFUNC_OK ? traces.code() : MDFUNC_ERR_SHM_EXISTS;
        trace(kLevelError, kSrcIoctlCtl, __LINE__, func,
              "attach shm error. semkey<%d> shmkey<%d> error<%x>", SHMID_TRACE, SHMID_TRACE, code);
        return code;
    }
    // This code stands if no record has the path.
    int code = MDFUNC_ERR_CP_UNKNOWN;
    PG_SHM_TRACE_INFO* entry = nullptr;
    // Stops at the first matching record; null records are passed over.
    for (int i = 0; i < traces.nmp_count() && entry == nullptr; ++i) {
        PG_SHM_TRACE_INFO* t = traces.trace_record(i);
        if (t != nullptr && text_equals(t->path.nmppath, path)) entry = t;
    }
    if (entry == nullptr) {
        trace(kLevelError, kSrcIoctlCtl, __LINE__, func, "nmp not exist  nmppath<%s> error<%x>",
              path, code);
    } else {
        // The entry lies in the attached segment, so use must not keep a pointer or reference to
        // it: the detach follows at once.
        code = use(*entry);
    }
    const int detached = traces.detach();
    // A failed detach replaces the code from use, even a success. The changes that use made to the
    // entry have been stored by then.
    if (detached != MDFUNC_OK) {
        trace(kLevelError, kSrcIoctlCtl, __LINE__, func, "detach shm error. semkey<%d> error<%x>",
              SHMID_TRACE, detached);
        return detached;
    }
    return code;
}

// Stores `now` in the entry's copy, logging a change once (times in decimal, the status
// words in hexadecimal).
void follow(const char* func, const char* path, const char* what, int32_t& kept, int32_t now,
            bool hex = false) {
    // An unchanged value is neither written nor logged, so repeated polling does not fill the log.
    if (kept == now) return;
    if (hex) {
        trace(kLevelInfo, kSrcIoctlCtl, __LINE__, func, "<%s> %s changed : old<0x%x> new <0x%x>",
              path, what, kept, now);
    } else {
        trace(kLevelInfo, kSrcIoctlCtl, __LINE__, func, "<%s> %s changed : old<%d> new <%d>", path,
              what, kept, now);
    }
    // Stored after the trace lines, which still need the old value.
    kept = now;
}

}  // namespace

extern "C" {

// Sends the three times with the flag. Without a time record the flag goes out with all times
// zero.
BOOL TarvosSetTimeToDriver(const char* lpNmpPath, int actionFlag,
                           const PG_NMP_TIME_INFO* lpNmpTimeInfo, int* lpErrCode) {
    drv::PG_CP_TIME_OPERATE r{};
    r.flag = actionFlag;
    if (lpNmpTimeInfo != nullptr) {
        // The casts keep the bit pattern, so a time of -1 reaches the driver as 4294967295.
        r.cp_time = {static_cast<uint32_t>(lpNmpTimeInfo->disconnectTime),
                     static_cast<uint32_t>(lpNmpTimeInfo->lastupdateTime),
                     static_cast<uint32_t>(lpNmpTimeInfo->mirrorbreakTime)};
    }
    const int code = driver_call(
        __func__, lpNmpPath, {MIRKERN_CLEAR_CP_TIME, "MIRKERN_CLEAR_CP_TIME", MDFUNC_ERR_DRV_TIME},
        &r, sizeof r, [&] {
            // The longest text is 8 characters up to "0x", 8 hexadecimal digits and the closing
            // bracket, 18 bytes with the terminator, so 32 is enough.
            char v[32];
            std::snprintf(v, sizeof v, " flag<0x%x>", actionFlag);
            return std::string(v);
        });
    set_code(lpErrCode, code);
    return code == MDFUNC_OK ? TRUE : FALSE;
}

BOOL TarvosOpenPort(const char* lpNmpPath, int actionFlag, int* lpErrCode) {
    return finish(port_call(__func__, lpNmpPath, kOpenPort, actionFlag), lpErrCode);
}

BOOL TarvosClosePort(const char* lpNmpPath, int actionFlag, int* lpErrCode) {
    return finish(port_call(__func__, lpNmpPath, kClosePort, actionFlag), lpErrCode);
}

// As with the other getters that go straight through word_call, a null output pointer is accepted
// and the value is dropped; on failure the caller's variable is not touched.
BOOL TarvosGetBlkSize(const char* lpNmpPath, int* lpBlockSize, int* lpErrCode) {
    return finish(word_call(__func__, lpNmpPath, kGetBlkSize, 0, lpBlockSize), lpErrCode);
}

BOOL TarvosSetBlkSize(const char* lpNmpPath, int blockSize, int* lpErrCode) {
    return finish(word_call(__func__, lpNmpPath, kSetBlkSize, blockSize, nullptr), lpErrCode);
}

BOOL TarvosGetDiffNum(const char* lpNmpPath, int* lpDiffNum, int* lpErrCode) {
    return finish(word_call(__func__, lpNmpPath, kGetDiffNum, 0, lpDiffNum), lpErrCode);
}

BOOL TarvosBitMapMaxNum(const char* lpNmpPath, int* lpBitmapNum, int* lpErrCode) {
    return finish(word_call(__func__, lpNmpPath, kBitMapMaxNum, 0, lpBitmapNum), lpErrCode);
}

BOOL TarvosClearBitmap(const char* lpNmpPath, int* lpErrCode) {
    return finish(word_call(__func__, lpNmpPath, kClearBitmap, 0, nullptr), lpErrCode);
}

BOOL TarvosSetBitmap(const char* lpNmpPath, int* lpErrCode) {
    return finish(word_call(__func__, lpNmpPath, kSetBitmap, 1, nullptr), lpErrCode);
}

BOOL TarvosWaitBitmapQueue(const char* lpNmpPath, int* lpErrCode) {
    return finish(word_call(__func__, lpNmpPath, kWaitBitmapQueue, 0, nullptr), lpErrCode);
}

BOOL TarvosSetReqCount(const char* lpNmpPath, int reqCount, int* lpErrCode) {
    return finish(word_call(__func__, lpNmpPath, kSetReqCount, reqCount, nullptr), lpErrCode);
}

BOOL TarvosGetReqCount(const char* lpNmpPath, int* reqCount, int* lpErrCode) {
    return finish(word_call(__func__, lpNmpPath, kGetReqCount, 0, reqCount), lpErrCode);
}

BOOL TarvosGetBmpBlkSize(const char* lpNmpPath, int* bmpBlkSize, int* lpErrCode) {
    return finish(word_call(__func__, lpNmpPath, kGetBmpBlkSize, 0, bmpBlkSize), lpErrCode);
}

BOOL TarvosGetDriverNMPSyncModeFlag(const char* lpNmpPath, int* nmpSyncModeFlag, int* lpErrCode) {
    // word_call writes the flag on success alone, so -1 remains after a failure and cannot be
    // taken for a flag of 0.
    if (nmpSyncModeFlag != nullptr) *nmpSyncModeFlag = -1;
    return finish(word_call(__func__, lpNmpPath, kGetSyncMode, 0, nmpSyncModeFlag), lpErrCode);
}

BOOL TarvosSetDrvTORatio(const char* lpNmpPath, int ratio, int* lpErrCode) {
    return finish(word_call(__func__, lpNmpPath, kSetTORatio, ratio, nullptr), lpErrCode);
}

BOOL TarvosWaitNmpSendQueueEmpty(const char* lpNmpPath, int* lpErrCode) {
    return finish(word_call(__func__, lpNmpPath, kWaitSendQueue, 0, nullptr), lpErrCode);
}

BOOL TarvosRecoveryCancel(const char* lpNmpPath, int* lpErrCode) {
    return finish(word_call(__func__, lpNmpPath, kRecoveryCancel, 0, nullptr), lpErrCode);
}

BOOL TarvosInitReqCount(const char* lpNmpPath, int reqMax, int reqMin, int reqCount,
                        int* lpErrCode) {
    // Mind the order: the record takes the minimum before the maximum, the reverse of this
    // function's parameters. The leading 0 is the place of the answer.
    drv::PG_REQ_COUNT_INIT r{0, reqMin, reqMax, reqCount};
    return finish(
        driver_call(__func__, lpNmpPath,
                    {MIRKERN_INIT_MAKE_REQUEST_COUNT, "MIRKERN_INIT_MAKE_REQUEST_COUNT", 0x32002A},
                    &r, sizeof r, shows("count", r.reqdef)),
        lpErrCode);
}

BOOL TarvosSetDiskErrAction(const char* lpNmpPath, const PG_DRIVER_CONF* lpDriverConf,
                            int* lpErrCode) {
    // Must come before the record is built, which reads from lpDriverConf.
    if (lpDriverConf == nullptr) return finish(MDFUNC_ERR_PARAM, lpErrCode);
    drv::PG_DISK_ERROR_ACTION r{0, lpDriverConf->disk_error_action,
                                static_cast<int32_t>(lpDriverConf->disk_error_action_cp),
                                static_cast<int32_t>(lpDriverConf->disk_error_action_dp)};
    return finish(driver_call(__func__, lpNmpPath,
                              {MIRKERN_DISK_ERROR_ACTION, "MIRKERN_DISK_ERROR_ACTION", 0x32002B},
                              &r, sizeof r, shows("action_flg", r.action_flg)),
                  lpErrCode);
}

// The driver writes into a local record, and the caller's buffer is filled from it after a
// success; a failed read leaves the buffer as it was.
BOOL TarvosReadBitmap(const char* lpNmpPath, int startKB, int KBNum, unsigned char* buffer,
                      int* lpErrCode) {
    MDF_TRACE(kSrcIoctlCtl, kLevelTrace, "===enter start<%d> num<%d>", startKB, KBNum);
    if (buffer == nullptr) return finish(MDFUNC_ERR_PARAM, lpErrCode);
    drv::PG_BITMAP_OPERATE r{};
    r.startKB = startKB;
    r.KBnumber = KBNum;
    const int code =
        driver_call(__func__, lpNmpPath, {MIRKERN_BITMAP_READ, "MIRKERN_BITMAP_READ", 0x320019}, &r,
                    sizeof r, shows("startKB", r.startKB));
    // The caller's buffer holds the record's whole 1024 bytes, whatever KBNum asked for.
    if (code == MDFUNC_OK) std::memcpy(buffer, r.buffer, sizeof r.buffer);
    return finish(code, lpErrCode);
}

// Gives the number of 512-byte sectors one bitmap bit has to cover, rounded up to a multiple of 8.
// Example: nmp_size 104857600 and bitmap_size 1 give 209715200 sectors over 8388608 bits, exactly
// 25 per bit; 25 / 8 rounds up to 4 and the result is 32. The device name serves the log alone,
// and on success lpErrCode is not written.
BOOL TarvosCalculateBitmapSize(const char* lpDeviceName, MR_DEV_SIZE nmp_size, int bitmap_size,
                               int* lpBitmapSize, int* lpErrCode) {
    // Also protects the division below: with bitmap_size at 1 or more, bits cannot be zero, and no
    // negative number is turned into a huge unsigned one.
    if (bitmap_size <= 0) {
        MDF_TRACE(kSrcIoctlCtl, kLevelError, "bitmap size == 0");
        return finish(MDFUNC_ERR_BITMAP_SIZE, lpErrCode);
    }
    if (lpBitmapSize == nullptr) return finish(MDFUNC_ERR_PARAM, lpErrCode);
    const uint64_t sec_cnt = static_cast<uint64_t>(nmp_size) * 2;  // 1024-byte units
    const uint64_t bits = static_cast<uint64_t>(bitmap_size) * 8388608ull;
    // Rounds up. With fewer sectors per bit the bitmap would not reach the end of the device:
    // 20000000 sectors over 8388608 bits need 3 per bit, not 2.
    const uint64_t per_bit = sec_cnt / bits + (sec_cnt % bits != 0 ? 1 : 0);
    MDF_TRACE(kSrcIoctlCtl, kLevelTrace,
              "bitmapblksize<%d> sec_cnt<%llu> sec_size<%d> nmp size<%llu>",
              static_cast<int>(per_bit), static_cast<unsigned long long>(sec_cnt), 512,
              static_cast<unsigned long long>(nmp_size));
    // Whole 4 KB blocks: a multiple of eight sectors.
    const uint64_t relative = per_bit / 8 + (per_bit % 8 != 0 ? 1 : 0);
    MDF_TRACE(kSrcIoctlCtl, kLevelTrace, "relative<%d>", static_cast<int>(relative));
    *lpBitmapSize = static_cast<int>(relative * 8);
    MDF_TRACE(kSrcIoctlCtl, kLevelTrace, "===exit <%s> *lpBitmapSize<%d>",
              lpDeviceName != nullptr ? lpDeviceName : "", *lpBitmapSize);
    return TRUE;
}

// "/dev/NMP12" gives 12 and "/dev/NMP7p1" gives 7. "/dev/sda1" has the right form but the wrong
// name and gives MDFUNC_ERR_PARAM; "/dev/NMP" has no digits and gives MDFUNC_ERR_SYSCALL. On
// success lpErrCode stays as it was.
BOOL TarvosGetNMPMinorFromPath(const char* lpNmpPath, int* pMinor, int* lpErrCode) {
    if (lpNmpPath == nullptr || pMinor == nullptr) {
        MDF_TRACE(kSrcIoctlCtl, kLevelError, "parameter nmpPath<%s> is invalid",
                  lpNmpPath != nullptr ? lpNmpPath : "");
        return finish(MDFUNC_ERR_PARAM, lpErrCode);
    }
    // A run of "/" and letters, then a run of digits; what follows the digits is ignored.
    const std::string_view path(lpNmpPath);
    // head becomes the length of the name part, 8 for "/dev/NMP12". The cast to unsigned char is
    // needed because isalpha is undefined for negative values other than EOF, which a plain char
    // can hold.
    size_t head = 0;
    while (head < path.size() && head < 1023 &&
           (path[head] == '/' || std::isalpha(static_cast<unsigned char>(path[head])))) {
        ++head;
    }
    size_t digits = head;
    while (digits < path.size() && digits - head < 1023 &&
           std::isdigit(static_cast<unsigned char>(path[digits]))) {
        ++digits;
    }
    // Both runs must have at least one character; an empty path stops here too.
    if (head == 0 || digits == head) {
        MDF_TRACE(kSrcIoctlCtl, kLevelError, " system call sscanf  error");
        return finish(MDFUNC_ERR_SYSCALL, lpErrCode);
    }
    if (path.substr(0, head) != "/dev/NMP") {
        MDF_TRACE(kSrcIoctlCtl, kLevelError, " input parameter  <%s> not match /dev/NMP ",
                  lpNmpPath);
        return finish(MDFUNC_ERR_PARAM, lpErrCode);
    }
    int minor = 0;
    const auto [end, ec] = std::from_chars(path.data() + head, path.data() + digits, minor);
    // The characters are known to be digits, so what can fail here is the range: 2147483648 does
    // not fit a 32-bit int. pMinor is left alone then.
    if (ec != std::errc()) return finish(MDFUNC_ERR_SYSCALL, lpErrCode);
    *pMinor = minor;
    return TRUE;
}

// Reads one bit of the sync word, or the whole word. The caller's flag is set to 0 before the
// driver is asked, so after a failure a 0 says nothing about the mirror; the return value has to
// be checked.
BOOL TarvosGetDriverNMPSyncFlag(int iBit, int nmpIndex, int* nmpSyncFlag, int* lpErrCode) {
    if (nmpSyncFlag == nullptr) return finish(MDFUNC_ERR_PARAM, lpErrCode);
    *nmpSyncFlag = 0;
    char path[1024] = "";
    int32_t word = 0;
    const int code = sync_word(__func__, nmpIndex, path, word);
    if (code != MDFUNC_OK) return finish(code, lpErrCode);
    // With a word of 0x5, iBit 0 gives 0 because the bit is set, 1 gives 0, 2 gives 1, and an iBit
    // not listed, such as 7, gives the whole 0x5.
    switch (iBit) {
        case 0:  // 1: synchronisation on, which bit 0 clear means
            *nmpSyncFlag = (word & 1) == 0 ? 1 : 0;
            break;
        case 1:
        case 2:
        case 3:
        case 8:
            *nmpSyncFlag = (word >> iBit) & 1;
            break;
        default:
            *nmpSyncFlag = word;
    }
    MDF_TRACE(kSrcIoctlCtl, kLevelTrace, "nmpSyncFlag=0x%x", *nmpSyncFlag);
    return finish(MDFUNC_OK, lpErrCode);
}

// Changes one bit of the sync word, or with iBit 7 replaces the whole word. Bit 3 can be read by
// TarvosGetDriverNMPSyncFlag but is not accepted here.
BOOL TarvosSetDriverNMPSyncFlag(int iBit, int nmpIndex, int nmpSyncFlag, int actionFlag,
                                int* lpErrCode) {
    // A non-zero actionFlag asks for the recovery check. Recovery information that cannot be read
    // then stops the change just as a running recovery does.
    if (actionFlag != 0) {
        PG_SHM_RECOVERY_INFO recovery{};
        int code = MDFUNC_OK;
        if (!TarvosGetShmRecoveryInfo(nmpIndex, &recovery, &code)) {
            MDF_TRACE(kSrcIoctlCtl, kLevelError, "get local recovery info error: %0x", code);
            return finish(0x36000D, lpErrCode);
        }
        // Statuses 1, 2 and 3 count as recovering; 0, or 4 and above, lets the change go on.
        if (recovery.recovery_status >= 1 && recovery.recovery_status <= 3) {
            MDF_TRACE(kSrcIoctlCtl, kLevelError, "NMP%d is recovering", nmpIndex);
            return finish(0x320044, lpErrCode);
        }
    } else {
        MDF_TRACE(kSrcIoctlCtl, kLevelTrace, "not check recovery status");
    }
    // Refused before the driver is asked at all: nothing would be written.
    if (iBit != 0 && iBit != 1 && iBit != 2 && iBit != 7 && iBit != 8) {
        MDF_TRACE(kSrcIoctlCtl, kLevelError, "TARVOS_INPUT_FLAG_ERR, ErrNo <%d> ", iBit);
        return finish(0x330001, lpErrCode);
    }
    char path[1024] = "";
    int32_t word = 0;
    // Needed for iBit 7 too, although the word read is then thrown away: this call also finds the
    // path for the write below.
    int code = sync_word(__func__, nmpIndex, path, word);
    if (code != MDFUNC_OK) return finish(code, lpErrCode);
    if (iBit == 7) {
        word = nmpSyncFlag;
    } else {
        // The other bits go back as they were read. With a word of 0x5, switching synchronisation
        // on through iBit 0 clears that bit and writes 0x4; setting iBit 1 writes 0x7.
        const int32_t bit = 1 << iBit;
        // Bit 0 set means synchronisation off: NMP_SYNC_ON clears it.
        const bool set = iBit == 0 ? nmpSyncFlag == 0 : nmpSyncFlag != 0;
        word = set ? (word | bit) : (word & ~bit);
    }
    code = word_call(__func__, path, kSetSync, word, nullptr);
    return finish(code, lpErrCode);
}

// The descriptor stays the caller's and is not closed here. A negative one must be refused,
// because further down it would mean "open the node by its path", and the path here is just a
// label.
BOOL TarvosGetDriverNMPSyncWordOfFd(int nodeFd, int* nmpSyncWord, int* lpErrCode) {
    if (nodeFd < 0 || nmpSyncWord == nullptr) return finish(MDFUNC_ERR_PARAM, lpErrCode);
    *nmpSyncWord = 0;
    // driver_call insists on a path and prints it, so the descriptor's number is made into a name.
    const std::string name = "fd " + std::to_string(nodeFd);
    return finish(word_call(__func__, name.c_str(), kGetSync, 0, nmpSyncWord, nodeFd), lpErrCode);
}

// Writes the whole word as given, with no read before it and no recovery check; keeping the other
// bits is up to the caller.
BOOL TarvosSetDriverNMPSyncWordOfFd(int nodeFd, int nmpSyncWord, int* lpErrCode) {
    if (nodeFd < 0) return finish(MDFUNC_ERR_PARAM, lpErrCode);
    const std::string name = "fd " + std::to_string(nodeFd);
    return finish(word_call(__func__, name.c_str(), kSetSync, nmpSyncWord, nullptr, nodeFd),
                  lpErrCode);
}

// Reads the times from the driver's status file and brings the copy in the trace segment up to
// date with them. The trace entry is looked up first, so a mirror without one fails before the
// status file is read.
BOOL TarvosGetTimeFromDriver(const char* lpNmpPath, int actionFlag, PG_NMP_TIME_INFO* lpNmpTimeInfo,
                             int* lpErrCode) {
    if (lpNmpPath == nullptr || lpNmpTimeInfo == nullptr)
        return finish(MDFUNC_ERR_PARAM, lpErrCode);
    return finish(
        with_trace_entry(
            __func__, lpNmpPath,
            [&](PG_SHM_TRACE_INFO& entry) {
                PROC_NMP_STATUS status{};
                int code = MDFUNC_OK;
                // This timed read happens inside with_trace_entry, that is, with the trace segment
                // attached and its lock held.
                if (!TarvosGetProcInfo(lpNmpPath, &status, &code)) {
                    MDF_TRACE(kSrcIoctlCtl, kLevelError,
                              "Failed to get driver info from proc file. nmpPath<%s> error<0x%x>",
                              lpNmpPath, code);
                    // The code from the status read is in the log line; the caller gets this one
                    // for all of its failures.
                    return 0x320013;
                }
                // The caller's record is filled before the detach, so it can hold new times even
                // if the function then returns a detach error.
                lpNmpTimeInfo->disconnectTime = status.disconnectTime;
                lpNmpTimeInfo->lastupdateTime = status.lastupdateTime;
                lpNmpTimeInfo->mirrorbreakTime = status.mirrorbreakTime;
                follow(__func__, lpNmpPath, "disconnectTime ", entry.cpTime.disconnectTime,
                       status.disconnectTime);
                follow(__func__, lpNmpPath, "lastupdateTime", entry.cpTime.lastupdateTime,
                       status.lastupdateTime);
                follow(__func__, lpNmpPath, "mirrorbreakTime", entry.cpTime.mirrorbreakTime,
                       status.mirrorbreakTime);
                // actionFlag has no effect on the result; this log line is its one use.
                MDF_TRACE(kSrcIoctlCtl, kLevelDetail,
                          "MIRKERN_READ_CP_TIME OK <%s> flag<0x%x> dc<%d> lu<%d> mb<%d>", lpNmpPath,
                          actionFlag, status.disconnectTime, status.lastupdateTime,
                          status.mirrorbreakTime);
                return MDFUNC_OK;
            }),
        lpErrCode);
}

// Makes no driver call: status and colour are changed in the shared trace entry, both under one
// attach, so they are stored under the same lock.
BOOL TarvosSetColor(const char* lpNmpPath, int status, int color, int* lpErrCode) {
    if (lpNmpPath == nullptr) return finish(MDFUNC_ERR_PARAM, lpErrCode);
    const int code = with_trace_entry(__func__, lpNmpPath, [&](PG_SHM_TRACE_INFO& entry) {
        follow(__func__, lpNmpPath, "mirror status", entry.status.status, status, true);
        follow(__func__, lpNmpPath, "mirror color", entry.status.color, color, true);
        return MDFUNC_OK;
    });
    if (code != MDFUNC_OK) return finish(code, lpErrCode);
    return TRUE;  // the code stays as the caller had it
}

// Asks the driver how many holders the node has, up to conf->retry more times after the first.
// Repeats serve two ends: to replace a count out of range, and, with check_mode set, to wait until
// the count falls below holders_old.
BOOL TarvosCheckNmpHolders(const char* lpNmpPath, const char* timing, int check_mode,
                           const PG_NMP_HOLDERS_CONF* conf, int holders_old, int* lpHolders,
                           int* lpErrCode) {
    set_code(lpErrCode, MDFUNC_OK);
    // -1 stands for "not known" and stays on each path where no count was accepted, including the
    // one where the check is switched off and TRUE is returned.
    if (lpHolders != nullptr) *lpHolders = -1;
    if (lpNmpPath == nullptr || conf == nullptr) return finish(MDFUNC_ERR_PARAM, lpErrCode);
    if (conf->check == 0) return TRUE;
    drv::PG_NMP_CHECK_HOLDERS asked{};
    if (timing != nullptr) {
        // Copies at most one byte less than the field holds; the record was zeroed, so the text
        // stays terminated.
        std::memcpy(asked.timing, timing, strnlen(timing, sizeof asked.timing - 1));
    }
    asked.log = conf->log;
    // Without an earlier count above zero there is nothing to compare with, so the first accepted
    // count ends the loop.
    if (holders_old <= 0) check_mode = 0;
    // One open serves all attempts, which is why this does not go through driver_call.
    driver::Device device;
    if (!driver::open_device(lpNmpPath, device)) {
        const int e = errno;
        MDF_TRACE(kSrcIoctlCtl, kLevelError, "Open device <%s> error, ErrNo <%d> msg<%s>",
                  lpNmpPath, e, strerror(e));
        MDF_TRACE(kSrcIoctlCtl, kLevelTrace, "===exit==<0x%x>", MDFUNC_ERR_DEV_OPEN);
        return finish(MDFUNC_ERR_DEV_OPEN, lpErrCode);
    }
    BOOL result = FALSE;
    int code = MDFUNC_OK;
    // With retry at 3 there are up to four attempts, 0 to 3.
    for (int attempt = 0; attempt <= conf->retry; ++attempt) {
        // Each attempt starts from a fresh copy, since the driver writes its answer into the
        // record it is given.
        drv::PG_NMP_CHECK_HOLDERS r = asked;
        if (driver::control(device, MIRKERN_NMP_CHECK_HOLDERS, &r, sizeof r) == -1) {
            const int e = errno;
            MDF_TRACE(kSrcIoctlCtl, kLevelError,
                      "MIRKERN_NMP_CHECK_HOLDERS ioctl of device <%s> error, ErrNo <%d> msg<%s>",
                      lpNmpPath, e, strerror(e));
            code = MDFUNC_ERR_DEV_CALL;
            break;
        }
        if (r.error != PG_DRV_OK) {
            MDF_TRACE(kSrcIoctlCtl, kLevelError,
                      "MIRKERN_NMP_CHECK_HOLDERS Error <%s> ErrNo <0x%x>", lpNmpPath, r.error);
            code = r.error;
            break;
        }
        MDF_TRACE(kSrcIoctlCtl, kLevelInfo, "%s Holder=%d Opener=%d Check=%d Retry=%d/%d (%s)",
                  lpNmpPath, r.holders, r.openers, check_mode, attempt,
                  check_mode != 0 ? conf->retry : 0, asked.timing);
        // A count from 0 to conf->max is accepted at once, and on the last attempt any count is.
        // With max 10 and retry 2, a count of 50 is asked for again after attempts 0 and 1 and
        // reported after attempt 2.
        if ((r.holders >= 0 && r.holders <= conf->max) || attempt >= conf->retry) {
            result = TRUE;
            if (lpHolders != nullptr) *lpHolders = r.holders;
            // Waiting for holders to go: only while their number has not dropped.
            if (check_mode == 0 || r.holders < holders_old || r.holders == 0) break;
            // Reached while the number has not dropped: with holders_old at 3, a count of 3 or
            // more waits here and asks again, while 2 has already ended the loop.
            std::this_thread::sleep_for(std::chrono::seconds(conf->wait));
            continue;
        }
        // A count out of range is asked for again straight away, without the wait.
        MDF_TRACE(kSrcIoctlCtl, kLevelError, "Invalid holders may be gotten. retry.");
    }
    MDF_TRACE(kSrcIoctlCtl, kLevelTrace, "===exit==<0x%x>", code);
    set_code(lpErrCode, code);
    return result;
}

BOOL TarvosHdThreadInit(const char* lpNmpPath, int* lpErrCode) {
    drv::PG_NMP_THREAD_INIT r{};
    return finish(
        driver_call(__func__, lpNmpPath,
                    {MIRKERN_NMP_THREAD_INIT, "MIRKERN_NMP_THREAD_INIT", 0x390003}, &r, sizeof r),
        lpErrCode);
}

BOOL TarvosHdRelease(const char* lpNmpPath, int* lpErrCode) {
    drv::PG_DRIVER_NMP_FREE r{};
    return finish(
        driver_call(__func__, lpNmpPath,
                    {MIRKERN_SET_NMP_TO_RESERVE, "MIRKERN_SET_NMP_TO_RESERVE", 0}, &r, sizeof r),
        lpErrCode);
}

// Size and bitmap block size travel in one record, so the driver gets both in a single call.
BOOL TarvosSetNmpSizeToDriver(const char* lpNmpPath, MR_DEV_SIZE nmpSize, int bmpBlkSize,
                              int* lpErrCode) {
    drv::PG_DRIVER_NMP_SIZE r{};
    r.nmp_size = nmpSize;
    r.bmp_blksize = bmpBlkSize;
    return finish(driver_call(__func__, lpNmpPath,
                              {MIRKERN_SET_NMP_SIZE, "MIRKERN_SET_NMP_SIZE", 0x320031, 0x320032},
                              &r, sizeof r, shows("bmp_blksize", bmpBlkSize)),
                  lpErrCode);
}

// priority works both ways: it brings the wanted MDC in and, on success, takes back the one the
// driver now uses. On failure it is unchanged.
BOOL TarvosNmpMdcSwitch(const char* nmppath, int* priority, int* lpErrCode) {
    if (priority == nullptr) return finish(MDFUNC_ERR_PARAM, lpErrCode);
    drv::PG_NMP_MDC_SWITCH r{0, *priority};
    // No code of the library's is set for a refusal, so driver_call returns the driver's raw
    // answer, which is translated below.
    int code = driver_call(__func__, nmppath, {MIRKERN_NMP_MDC_SWITCH, "MIRKERN_NMP_MDC_SWITCH", 0},
                           &r, sizeof r, shows("mdc_priority", r.mdc_priority));
    if (code == MDFUNC_OK) {
        MDF_TRACE(kSrcIoctlCtl, kLevelInfo, "MIRKERN_NMP_MDC_SWITCH OK, now using MDC %d",
                  r.mdc_priority);
        *priority = r.mdc_priority;
    } else if ((code & 0xFF0000) == 0x800000) {  // the driver's answer, not ours
        // The mask tells the two kinds of code apart: 0x800005 gives 0x800000 and is translated,
        // while a library code such as 0x329998 gives 0x320000 and passes unchanged. Driver
        // answers not listed here become 0x329998.
        code = code == PG_DRV_INVALID         ? MDFUNC_ERR_PARAM
               : code == PG_DRV_MDC_ERROR     ? 0x329997
               : code == PG_DRV_ALL_MDC_ERROR ? 0x329996
               : code == PG_DRV_MDC_IN_USE    ? 0x329995
                                              : 0x329998;
    }
    return finish(code, lpErrCode);
}

// Sends the stored settings in three steps: network values, request counts, disk error action. The
// first failure ends it, and the steps already taken are not undone.
BOOL TarvosNetworkInitialize(int* lpErrCode) {
    const auto fail = MDF_FAILURE_EXIT(kSrcIoctlCtl, lpErrCode);
    char path[1024] = "";
    int code = MDFUNC_OK;
    // The settings are the whole driver's: they go through the first local mirror's node.
    if (!TarvosGetShmNmpPath(1, 0, path, &code)) {
        MDF_TRACE(kSrcIoctlCtl, kLevelError, "Get Nmp info error<0x%x>", code);
        return fail(MDFUNC_ERR_INCONSISTENT);
    }
    // Keep room alive until the last use of conf: that pointer comes from a call which was given
    // this storage.
    std::vector<uint64_t> room;
    const PG_DRIVER_CONF* conf = read_driver_conf(room, code);
    if (conf == nullptr) {
        MDF_TRACE(kSrcIoctlCtl, kLevelError, "Get Driver configuartion error<0x%x>", code);
        // The code of the failed read is logged; the caller gets this one instead.
        return fail(0x320010);
    }
    drv::PG_DRIVER_NETWORK_INFO r{};
    r.magic = PG_DRIVER_MAGIC;
    r.remote_bitmap_write_timeout = conf->mirkern_remote_bitmap_write_timeout;
    r.max_cachenum = conf->mirkern_max_cache_number;
    // The settings and the driver's record declare this block separately and it is copied as raw
    // bytes, so the build must stop if their sizes differ. The order of the fields inside is not
    // checked.
    static_assert(sizeof r.driver_adj == sizeof conf->driver_adj);
    std::memcpy(&r.driver_adj, &conf->driver_adj, sizeof r.driver_adj);
    code = driver_call(__func__, path, {MIRKERN_NETWORK_INIT, "MIRKERN_NETWORK_INIT", 0x320011}, &r,
                       sizeof r);
    if (code != MDFUNC_OK) return fail(code);
    // This call and the next open the node again for themselves and report through code, which is
    // passed on to the caller as it is.
    if (!TarvosInitReqCount(path, conf->request_max, conf->request_min, conf->request_value,
                            &code)) {
        MDF_TRACE(kSrcIoctlCtl, kLevelError, "init request count error! error<0x%x>", code);
        return fail(code);
    }
    if (!TarvosSetDiskErrAction(path, conf, &code)) {
        MDF_TRACE(kSrcIoctlCtl, kLevelError, "set disk error action error! error<0x%x>", code);
        return fail(code);
    }
    MDF_TRACE(kSrcIoctlCtl, kLevelTrace, "===exit<0x%x>", MDFUNC_OK);
    return finish(MDFUNC_OK, lpErrCode);
}

// Hands the caller's own record to the driver, not a copy, so what the driver writes appears there
// directly.
BOOL TarvosHdUpdate(const char* lpNmpPath, PG_NETCARD_STATUS* lpNetInfo, int* lpErrCode) {
    if (lpNetInfo == nullptr) return finish(MDFUNC_ERR_PARAM, lpErrCode);
    // The caller's record is the driver's header and its entries; no more than it can hold.
    static_assert(offsetof(PG_NETCARD_STATUS, netdetail) == sizeof(drv::PG_NETCARD_STATUS));
    // The clamped count limits both the address conversion and the size below. A negative
    // netcardnum becomes 0, and just the header is sent.
    const int count = std::clamp(lpNetInfo->netcardnum, 0, PG_MDC_MAX);
    // driver_call takes its answer from the record, so a value left from an earlier use must not
    // remain.
    lpNetInfo->error = 0;
    // Has to come before the call, which sends these same entries to the driver.
    to_driver_addresses(lpNetInfo->netdetail, count, lpNetInfo->ip_version);
    return finish(
        driver_call(__func__, lpNmpPath,
                    {MIRKERN_NMP_MDC_UPDATE, "MIRKERN_NMP_MDC_UPDATE", 0x390004}, lpNetInfo,
                    sizeof(drv::PG_NETCARD_STATUS) + sizeof(PG_NETCARD_DETAIL) * count),
        lpErrCode);
}

BOOL TarvosGetNetworkStatus(const char* lpNmpPath, PG_NETCARD_STATUS* lpNetCardInfo,
                            int* lpErrCode) {
    if (lpNetCardInfo == nullptr) return finish(MDFUNC_ERR_PARAM, lpErrCode);
    // The record holds two entries at most, whatever count the caller set.
    const int count = std::clamp(lpNetCardInfo->netcardnum, 0, PG_MDC_MAX);
    // The clamped count is written back so that the number in the record agrees with the size
    // passed to the driver; with a larger number the record would promise entries that lie outside
    // it.
    lpNetCardInfo->netcardnum = count;
    lpNetCardInfo->error = 0;
    return finish(
        driver_call(__func__, lpNmpPath,
                    {MIRKERN_GET_ALL_NETCARD, "MIRKERN_GET_ALL_NETCARD", 0x32001D}, lpNetCardInfo,
                    sizeof(drv::PG_NMP_NETSTATUS) + sizeof(PG_NETCARD_DETAIL) * count),
        lpErrCode);
}

// Stubs kept for their callers: fixed answers, nothing written, not even a log line.
BOOL TarvosGetDriverNetStatus(const void*, int*) {
    return TRUE;
}

BOOL TarvosSetDriverNMPSyncModeFlag(int, int, int, int*) {
    return TRUE;
}

BOOL TarvosGetDriverSyncFlag(int*, int*) {
    // The error code is not set, so a caller that logs it after this FALSE sees its own earlier
    // value.
    return FALSE;
}

BOOL TarvosSetDriverSyncFlag(int, int, int*) {
    return FALSE;
}

}  // extern "C"
