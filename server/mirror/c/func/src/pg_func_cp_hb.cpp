// The disk heartbeat's access to its slots in a hybrid disk's cluster partition: the
// heartbeat opens the partition itself and keeps it; these only position the descriptor
// and move whole slots, each failure logged once.
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "mdfunc_cp_int.h"
#include "mdfunc_shm.h"

using namespace mdfunc;

extern "C" {

// Seeks, reads or writes on a descriptor its caller owns, turning the result of each system call
// into a code. Reads and writes take no offset: they act where the descriptor stands and advance
// it by the bytes moved, so a particular slot is reached by seeking first. Nothing here locks, so
// callers sharing a descriptor must keep a seek and its transfer together.
BOOL TarvosLSeekHBInfo(int fd, int cpOff, int* lpErrCode) {
    if (lseek(fd, cpOff, SEEK_SET) < 0) {
        const int e = errno;
        MDF_TRACE(kSrcCp, kLevelError, "lseek(%d, %d, SEEK_SET) error<%d> msg<%s> ", fd, cpOff, e,
                  strerror(e));
        return Failure(lpErrCode)(MDFUNC_ERR_CP_SEEK);
    }
    set_code(lpErrCode, MDFUNC_OK);
    return TRUE;
}

BOOL TarvosReadHBInfo(int fd, int size, void* value, int* lpErrCode) {
    if (value == nullptr || size < 0) return Failure(lpErrCode)(MDFUNC_ERR_PARAM);
    const ssize_t n = read(fd, value, static_cast<size_t>(size));
    if (n < 0) {
        const int e = errno;
        MDF_TRACE(kSrcCp, kLevelError, "read(%d,..%d) error<%d> msg<%s> ", fd, size, e,
                  strerror(e));
        return Failure(lpErrCode)(MDFUNC_ERR_CP_READ);
    }
    // A short read is a failure rather than a cue to fetch the rest, and value may be partly
    // overwritten by then.
    if (n < size) {
        MDF_TRACE(kSrcCp, kLevelError, "read data too small size<%d> readByte<%d> fd<%d> ", size,
                  static_cast<int>(n), fd);
        return Failure(lpErrCode)(MDFUNC_ERR_CP_READ);
    }
    set_code(lpErrCode, MDFUNC_OK);
    return TRUE;
}

BOOL TarvosWriteHBInfo(int fd, int size, const void* value, int* lpErrCode) {
    if (value == nullptr || size < 0) return Failure(lpErrCode)(MDFUNC_ERR_PARAM);
    const ssize_t n = write(fd, value, static_cast<size_t>(size));
    if (n < 0) {
        const int e = errno;
        MDF_TRACE(kSrcCp, kLevelError, "write(%d, %d) error<%d> msg<%s> ", fd, size, e,
                  strerror(e));
        return Failure(lpErrCode)(MDFUNC_ERR_CP_WRITE);
    }
    // Part of the data may already be written when this is reported, and the descriptor has moved
    // by n, so a retry has to seek again.
    if (n < size) {
        MDF_TRACE(kSrcCp, kLevelError, "write invalid data size<%d> writeByte<%d> fd<%d>", size,
                  static_cast<int>(n), fd);
        return Failure(lpErrCode)(MDFUNC_ERR_CP_WRITE);
    }
    set_code(lpErrCode, MDFUNC_OK);
    return TRUE;
}

}  // extern "C"
