// The checks on a device, a file or a server: TEST UNIT READY in three variants, buffered
// read, direct read, write-read-compare, file write and ping. Each I/O check runs in a worker
// that marks its phases in `toflag`, so that the supervisor can name the phase that hung.
#include <fcntl.h>
#include <pthread.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "cs_child.h"
#include "cs_run.h"
#include "cs_text.h"
#include "diskw.h"

// The ping child runs as leader of its own process group, so its process ID is also the group's.
// exec_ping sets this after the start and clears it after the wait; main reads it from another
// thread, hence the atomic, and signals the group just when the value is above 0.
std::atomic<pid_t> diskw_ping_group{0};

namespace {

// The buffers come from malloc and posix_memalign, which must be paired with free; the default
// deleter would call delete.
struct FreeDeleter {
    void operator()(char* p) const { std::free(p); }
};
using Buffer = std::unique_ptr<char, FreeDeleter>;

// The worker's way out: phase -1 while it closes and frees, then finished.
void* worker_end(int& fd, int result) {
    // Phase -1 matches no entry in the supervisors' phase lists, so a slow close is not taken for
    // a hang in the last I/O step. The finished mark must come after the close, because it tells
    // the supervisor that the work is over.
    toflag.store(-1);
    if (fd >= 0) close(fd);
    fd = -1;
    toflag.store(kFinished);
    // The int is widened to pointer size before the cast, so the result travels in the thread's
    // return value without an allocation.
    return reinterpret_cast<void*>(static_cast<intptr_t>(result));
}

// For the exits where no descriptor is open yet; -1 makes the shared version skip the close.
void* worker_end(int result) {
    int fd = -1;
    return worker_end(fd, result);
}

// A size of 0 or less still gets one byte, because malloc(0) may return null and would look like a
// lack of memory. size_of then gives 0 as the length for the transfer, so that byte is not used.
Buffer alloc_size(const DISKW_INFO* p) {
    const size_t n = p->size > 0 ? static_cast<size_t>(p->size) : 1;
    return Buffer(static_cast<char*>(std::malloc(n)));
}

int size_of(const DISKW_INFO* p) {
    return p->size > 0 ? p->size : 0;
}

int seek0(int fd) {
    // A successful seek to the start returns offset 0, so any other value is a failure.
    const off_t r = lseek(fd, 0, SEEK_SET);
    if (r != 0) {
        TR(1, "lseek() failed. (errno=%d)", errno);
        diskw_status(40);
        return 40;
    }
    return 0;
}

// ---- TEST UNIT READY ------------------------------------------------------------

void* exec_tur(void* arg) {
    auto* p = static_cast<DISKW_INFO*>(arg);
    toflag.store(0);
    int fd = open(p->object, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // errno is saved at once, because the trace and message calls below may change it before
        // it is reported. The other workers do the same.
        const int e = errno;
        TR(1, "open(%s, RO) failed. (errno=%d)", p->object, e);
        diskw_msg("Open was failed. (err=%d)  Device=%s", e, p->object);
        return worker_end(14);
    }
    toflag.store(1);
    const int r = diskw_scsi().test_unit_ready(fd);
    const int e = errno;
    if (r != 0) {
        TR(1, "ioctl() failed. (ret=%d, errno=%d)", r, e);
        diskw_msg("Ioctl was failed. (err=%d)  Device=%s", e, p->object);
        return worker_end(fd, 12);
    }
    return worker_end(fd, 0);
}

// Makes up to three attempts on one descriptor. A failing ioctl ends the check at once with 12; a
// device that answers with an error status is asked again, and the outcome of the last attempt
// counts. Two bad answers followed by a good one give 0, and three bad ones give 41 unless the
// unit attention rule applies.
void* exec_tur_generic(void* arg) {
    auto* p = static_cast<DISKW_INFO*>(arg);
    toflag.store(0);
    int fd = open(p->object, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        TR(1, "Open error device is %s", p->object);
        diskw_msg("Option was invalid.");
        return worker_end(11);
    }
    toflag.store(1);
    int result = 0;
    for (int attempt = 0; attempt < 3; ++attempt) {
        // TEST UNIT READY is operation code 0 in a six-byte command, so the zeroed block is
        // already the complete request. Command, sense buffer and header are made anew in each
        // attempt, which keeps sense bytes of an earlier answer out of the test below.
        unsigned char cdb[6] = {};
        unsigned char sense[32] = {};
        sg_io_hdr_t io{};
        io.interface_id = 'S';
        // The command transfers no data, so the header needs no data buffer; the device's answer
        // comes back in the status and the sense bytes.
        io.dxfer_direction = SG_DXFER_NONE;
        io.cmd_len = sizeof cdb;
        io.mx_sb_len = sizeof sense;
        io.cmdp = cdb;
        io.sbp = sense;
        const int r = diskw_scsi().sg_io(fd, &io);
        const int e = errno;
        if (r != 0) {
            TR(1, "ioctl() failed. (ret=%d, errno=%d)", r, e);
            diskw_msg("Ioctl was failed. (err=%d)  Device=%s", e, p->object);
            return worker_end(fd, 12);
        }
        // A zero return from the ioctl says that the request was carried out, not that the unit is
        // ready. The device's verdict is in the info bits.
        if ((io.info & SG_INFO_OK_MASK) == 0) {
            result = 0;
            break;
        }
        // In fixed-format sense data byte 2 carries the sense key, and 6 is unit attention, which
        // a device reports after events such as a reset or a media change. With uacheck set this
        // counts as success, though the remaining attempts are still made.
        result = (p->uacheck != 0 && sense[2] == 6) ? 0 : 41;
        diskw_msg("SG_IO failed. (sg_io_hdr_t info:%d SG_INFO_OK_MASK: %d)",
                  static_cast<int>(io.info), SG_INFO_OK_MASK);
        TR(1, "TUR(generic) failed.");
        if (io.sb_len_wr > 0) {
            TR(4, "  TUR sense data:");
            // Bounded twice: by the bytes the driver says it wrote and by the buffer's 32.
            for (int i = 0; i < io.sb_len_wr && i < static_cast<int>(sizeof sense); ++i)
                TR(4, "    %02d - 0x%02x", i, sense[i]);
        }
    }
    return worker_end(fd, result);
}

// The phase numbers here must match what the two TUR workers store: 0 before the open and 1 before
// the ioctl. The subject points into the record, which therefore has to outlive the supervision.
Supervision tur_supervision(const DISKW_INFO* p, bool legacy) {
    return {legacy ? SuperKind::tur_legacy : SuperKind::tur_generic,
            {{0, "Timeout in open.", 15, "Open was failed by timeout.  Device="},
             {1, "Timeout in ioctl.", 13, "Ioctl was failed by timeout.  Device="}},
            p->object};
}

// ---- reads and writes -----------------------------------------------------------

Supervision io_supervision(const DISKW_INFO* p, std::vector<PhaseTimeout> phases) {
    return {SuperKind::io, std::move(phases), p->object};
}

// The I/O workers use phase 0 for getting their buffers, so their open is phase 1, unlike in the
// TUR workers. The buffered and the direct read number their steps alike, which lets them share
// both entries.
const PhaseTimeout kOpenTo{1, "Timeout in open.", 15, "Open was failed by timeout.  Device="};
const PhaseTimeout kReadTo3{3, "Timeout in read.", 17, "Read was failed by timeout.  Device="};

void* exec_read(void* arg) {
    auto* p = static_cast<DISKW_INFO*>(arg);
    toflag.store(0);
    Buffer buf = alloc_size(p);
    if (!buf) {
        TR(1, "malloc(%d) failed. (errno=%d)", p->size, errno);
        diskw_status(28);
        return worker_end(28);
    }
    // The phase is stored before the call it describes; stored afterwards, a hang in open would be
    // reported as the step before it.
    toflag.store(1);
    int fd = open(p->object, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        const int e = errno;
        TR(1, "open(%s, O_RDONLY) failed. (errno=%d)", p->object, e);
        diskw_msg("Open was failed. (err=%d)  Device=%s", e, p->object);
        return worker_end(14);
    }
    toflag.store(2);
    if (int r = seek0(fd); r != 0) return worker_end(fd, r);
    toflag.store(3);
    return worker_end(fd, diskw_read_buf(fd, buf.get(), size_of(p), p->object));
}

constexpr int kOdirectAlign = 512;

// Direct I/O bypasses the page cache, so the read has to be served by the device, but buffer,
// offset and length must then suit its block size. A regular file uses 4096 for alignment and
// length; a device uses its sector size when that can be found. Otherwise the alignment is 512 and
// the length is the configured one, which is also the case when stat fails, and the open below
// then reports the error.
void* exec_readodirect(void* arg) {
    auto* p = static_cast<DISKW_INFO*>(arg);
    int align = kOdirectAlign;
    int length = p->odsize;
    struct stat st {};
    if (stat(p->object, &st) == 0) {
        if (S_ISREG(st.st_mode)) {
            length = align = 4096;
        } else {
            const int sec = diskw_get_secsize(p->object);
            TR(4, "device(%s) sector size is %d.", p->object, sec);
            if (sec > 0) length = align = sec;
        }
    }
    // The length chosen is written back to the record, replacing the configured value.
    p->odsize = length;
    toflag.store(0);
    // Rounds up to whole 512-byte units, with the alignment as slack. Alignment 512 and length
    // 1000 give 1511 / 512 = 2 units, or 1024 bytes; 4096 and 4096 give 8191 / 512 = 15 units, or
    // 7680 bytes.
    const long bytes = ((static_cast<long>(align) + length - 1) / 512) * 512;
    void* mem = nullptr;
    // posix_memalign returns its error code and does not report it through errno, which is why r
    // is traced. A computed size of 0 or less, from a configured length that is not positive,
    // becomes 512.
    if (int r = posix_memalign(&mem, static_cast<size_t>(align),
                               static_cast<size_t>(bytes > 0 ? bytes : 512));
        r != 0) {
        TR(1, "posix_memalign(%d, %d) failed. (ret=%d)", align, static_cast<int>(bytes), r);
        diskw_status(28);
        return worker_end(28);
    }
    // The buffer is owned from here on, so each return below frees it.
    Buffer buf(static_cast<char*>(mem));
    toflag.store(1);
    int fd = open(p->object, O_RDONLY | O_DIRECT | O_CLOEXEC);
    if (fd < 0) {
        const int e = errno;
        TR(1, "open(%s, O_RDONLY|O_DIRECT) failed. (errno=%d)", p->object, e);
        diskw_msg("Open was failed. (err=%d)  Device=%s", e, p->object);
        return worker_end(14);
    }
    toflag.store(2);
    if (int r = seek0(fd); r != 0) return worker_end(fd, r);
    toflag.store(3);
    // Never beyond the buffer: a configured size larger than it is read in its size.
    const int64_t want = length <= bytes ? length : bytes;
    return worker_end(fd, diskw_read_buf(fd, buf.get(), want, p->object));
}

// Runs two passes of write, read back and compare at the start of the object. What was stored
// there is overwritten and not put back: after a successful run the second pattern remains.
void* exec_rw(void* arg) {
    auto* p = static_cast<DISKW_INFO*>(arg);
    toflag.store(0);
    Buffer rbuf = alloc_size(p);
    Buffer w1 = alloc_size(p);
    Buffer w2 = alloc_size(p);
    if (!rbuf || !w1 || !w2) {
        TR(1, "malloc(%d) failed. (errno=%d)", p->size, errno);
        diskw_status(28);
        return worker_end(28);
    }
    const int n = size_of(p);
    // Two patterns that differ everywhere, so a write that did not reach the device shows.
    std::memset(w1.get(), 0x5a, static_cast<size_t>(n));
    // 0xa5 is the bitwise complement of 0x5a. If the second write were lost, the second read would
    // return the first pattern and fail in the first byte.
    std::memset(w2.get(), 0xa5, static_cast<size_t>(n));
    toflag.store(1);
    int fd = open(p->object, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        const int e = errno;
        TR(1, "open(%s, RW) failed. (errno=%d)", p->object, e);
        diskw_msg("Open was failed. (err=%d)  Device=%s", e, p->object);
        return worker_end(14);
    }
    for (const char* w : {w1.get(), w2.get()}) {
        // The counter starts at 1 and rises by five in each pass: seek 2, write 3, seek 4, read 5,
        // compare 6, then 7 to 11. diskw_rw names 3 and 8 as writes and 5 and 10 as reads, so a
        // step added or removed here shifts those numbers too.
        toflag.fetch_add(1);
        if (int r = seek0(fd); r != 0) return worker_end(fd, r);
        toflag.fetch_add(1);
        if (int r = diskw_write_buf(fd, w, n, p->object); r != 0) return worker_end(fd, r);
        toflag.fetch_add(1);
        // The write moved the file offset, so without this seek the read would return the bytes
        // after the pattern.
        if (int r = seek0(fd); r != 0) return worker_end(fd, r);
        toflag.fetch_add(1);
        if (int r = diskw_read_buf(fd, rbuf.get(), n, p->object); r != 0) return worker_end(fd, r);
        toflag.fetch_add(1);
        if (int r = std::memcmp(rbuf.get(), w, static_cast<size_t>(n)); r != 0) {
            TR(1, "memcmp(%d) invalid. (ret=%d)", n, r);
            diskw_msg("Compared data was invalid.  Device=%s", p->object);
            return worker_end(fd, 20);
        }
    }
    return worker_end(fd, 0);
}

int open_fw(const char* path) {
    // O_NOFOLLOW: as root, a link planted at the path would otherwise truncate its target.
    return open(path, O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0755);
}

// Creates the file, fills it, flushes it and removes it again. Whatever regular file stood at the
// path is truncated and lost, so the object must be a path kept for this check.
void* exec_fw(void* arg) {
    auto* p = static_cast<DISKW_INFO*>(arg);
    toflag.store(0);
    Buffer buf = alloc_size(p);
    if (!buf) {
        TR(1, "malloc(%d) failed. (errno=%d)", p->size, errno);
        diskw_status(28);
        return worker_end(28);
    }
    std::memset(buf.get(), 0x5a, static_cast<size_t>(size_of(p)));
    toflag.store(1);
    int fd = open_fw(p->object);
    int e = errno;
    // An I/O error on open gets one second chance: the old file is removed and created anew, which
    // helps when just that file is damaged. Any other error, or a second failure, ends the check
    // with 14; a failed removal gives 22.
    if (fd < 0 && e == EIO) {
        if (unlink(p->object) != 0) {
            TR(1, "unlink failed.(errno=%d)", errno);
            diskw_status(22);
            return worker_end(22);
        }
        fd = open_fw(p->object);
        e = errno;
        if (fd < 0) {
            TR(1, "open retry NG");
            diskw_msg("Open was failed. (err=%d)  File=%s", e, p->object);
            return worker_end(14);
        }
    } else if (fd < 0) {
        TR(1, "open(%s, FW) failed. (errno=%d)", p->object, e);
        diskw_msg("Open was failed. (err=%d)  File=%s", e, p->object);
        return worker_end(14);
    }
    toflag.store(2);
    if (int r = seek0(fd); r != 0) return worker_end(fd, r);
    toflag.store(3);
    if (int r = diskw_filewrite_buf(fd, buf.get(), size_of(p), p->object); r != 0)
        return worker_end(fd, r);
    toflag.store(4);
    // A write may end in the page cache with no error. Forcing the data out makes a failing disk
    // show up in this run, as result 43.
    if (fdatasync(fd) != 0) {
        TR(2, "fdatasync() failed(err=%d)", errno);
        diskw_status(43);
        return worker_end(fd, 43);
    }
    toflag.store(5);
    // The name is removed while the descriptor is still open; the file system frees the blocks
    // once worker_end closes it.
    const int u = unlink(p->object);
    const int ue = errno;
    if (u != 0) {
        TR(1, "unlink() failed. (errno=%d)", ue);
        diskw_status(44);
        return worker_end(fd, 44);
    }
    return worker_end(fd, 0);
}

// ---- ping -----------------------------------------------------------------------

void* exec_ping(void* arg) {
    auto* p = static_cast<DISKW_INFO*>(arg);
    toflag.store(0);
    std::string path = std::string(inspath) + "/" + p->ping;
    struct stat st {};
    // Checked before anything is started, so that a missing program gives 39 and is not mistaken
    // for a target that does not answer. No descriptor is held here, so the worker marks itself
    // finished without worker_end.
    if (stat(path.c_str(), &st) != 0) {
        TR(1, "%s: Command not found.", path.c_str());
        diskw_status(39);
        toflag.store(kFinished);
        return reinterpret_cast<void*>(39);
    }
    // The count is twice the effective time-out: 119 seconds give "-c 238".
    const int count = 2 * p->timeout;
    TR(8, "\"%s\" -c %d %s > /dev/null 2>&1", path.c_str(), count, p->object);
    toflag.store(1);
    // Starting at 2 means that an object refused by diskw_host_ok falls through to the last branch
    // below and is reported as a failed ping, with no process started.
    int status = 2;  // the ping program's answer for a target it cannot use
    bool started = true;
    if (diskw_host_ok(p->object)) {
        cs::ChildSpec spec;
        spec.path = path;
        spec.argv = {path, "-c", std::to_string(count), p->object};
        const int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
        // This does what the redirection in the trace line describes. The program gets an argument
        // list and no shell is named, so the object stays a single argument.
        spec.stdio[0] = spec.stdio[1] = spec.stdio[2] = devnull;
        spec.own_process_group = true;
        std::optional<cs::Child> child = cs::Child::start(spec);
        // The parent's copy is no longer needed once the start has been tried, whether it worked
        // or not.
        if (devnull >= 0) close(devnull);
        if (!child) {
            started = false;
        } else {
            // Known to the main thread, which ends its group when it gives this worker up.
            diskw_ping_group.store(child->pid());
            const cs::ChildResult r = child->wait();
            // Cleared as soon as the child has been waited for, since its number may later belong
            // to another process group.
            diskw_ping_group.store(0);
            // Just a normal exit carries a usable status. A child ended in another way, such as by
            // a signal, is treated like one that never started and gives 22.
            if (r.end == cs::ChildEnd::exited)
                status = r.value;
            else
                started = false;
        }
    }
    int result = 0;
    if (!started) {
        TR(1, "ping to %s failed (before system()).", p->object);
        diskw_status(22);
        result = 22;
    } else if (status == 0) {
        // Exit status 0 is a reachable target and 1 an unreachable one; any other value is
        // reported as 2.
        TR(4, "%s is active.", p->object);
    } else if (status == 1) {
        TR(1, "%s is not active.", p->object);
        diskw_msg("Ping cannot reach. (ret=%d)  Server=%s", 1, p->object);
        result = 1;
    } else {
        TR(1, "ping to %s failed (after system()).", p->object);
        diskw_msg("Ping was failed. (ret=%d)  Server=%s", 2, p->object);
        result = 2;
    }
    toflag.store(kFinished);
    return reinterpret_cast<void*>(static_cast<intptr_t>(result));
}

// ---- supervisors ----------------------------------------------------------------

int diskw_read(DISKW_INFO* p) {
    return diskw_supervise(p, exec_read, io_supervision(p, {kOpenTo, kReadTo3}));
}

int diskw_read_odirect(DISKW_INFO* p) {
    return diskw_supervise(p, exec_readodirect, io_supervision(p, {kOpenTo, kReadTo3}));
}

int diskw_rw(DISKW_INFO* p) {
    const char* w = "Write was failed by timeout.  Device=";
    const char* r = "Read was failed by timeout.  Device=";
    // The numbers follow the counter in exec_rw, where each step occurs once per pass, so write
    // and read each need two entries with the same text.
    return diskw_supervise(p, exec_rw,
                           io_supervision(p, {kOpenTo,
                                              {3, "Timeout in write.", 19, w},
                                              {8, "Timeout in write.", 19, w},
                                              {5, "Timeout in read.", 17, r},
                                              {10, "Timeout in read.", 17, r}}));
}

// The phases are those stored by exec_fw, and the messages say File where the other I/O checks say
// Device.
int diskw_filewrite(DISKW_INFO* p) {
    return diskw_supervise(
        p, exec_fw,
        io_supervision(p, {{1, "Timeout in open.", 15, "Open was failed by timeout.  File="},
                           {3, "Timeout in write.", 19, "Write was failed by timeout.  File="},
                           {5, "Timeout in unlink.", 54, "Unlink was failed by timeout.  File="}}));
}

int diskw_ping(DISKW_INFO* p) {
    return diskw_supervise(p, exec_ping,
                           {SuperKind::ping,
                            {{1, "Timeout in ping.", 3, "Ping was failed by timeout.  Server="}},
                            p->object});
}

using Check = int (*)(DISKW_INFO*);

// One row ties a method name from the settings to its check. A new method needs just a row here,
// as long as its check takes the record and returns the run's result.
struct Method {
    const char* value;
    Check check;
    const char* trace;  // the information line; none: the device and time-out's own line
};

// Compared in this order; the information line is logged before the check.
constexpr Method kMethods[] = {
    {"TUR(legacy)", diskw_tur, nullptr},
    {"TUR(generic)", diskw_tur_generic, "TUR(generic)"},
    {"TUR", diskw_tur_auto, "TUR(AUTO)"},
    {"READ", diskw_read, "read"},
    {"RW", diskw_rw, "read&write"},
    {"PING", diskw_ping, "ping"},
    {"READ(O_DIRECT)", diskw_read_odirect, "read(o_direct)"},
    {"WRITE(FILE)", diskw_filewrite, "write(file)"},
    {"READ(raw)", diskw_read_raw, "read(raw)"},
    {"READ(vxvm)", diskw_read_vxvm, "read(vxvm)"},
};

void info_line(const DISKW_INFO* p, const Method& m) {
    if (m.trace != nullptr)
        TR(4, "%s", m.trace);
    else
        TR(4, "TUR(legacy)<dev=%s to=%d>", p->object, p->timeout);
}

}  // namespace

int diskw_tur(DISKW_INFO* p) {
    return diskw_supervise(p, exec_tur, tur_supervision(p, true));
}

int diskw_tur_generic(DISKW_INFO* p) {
    return diskw_supervise(p, exec_tur_generic, tur_supervision(p, false));
}

// Asks the driver for its SCSI generic version and picks the request to match. The header used by
// the generic check belongs to version 3, numbered from 30000, so 29999 or a failed query selects
// the legacy check. An object that cannot be opened gives 11 before either is tried.
int diskw_tur_auto(DISKW_INFO* p) {
    const int fd = open(p->object, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        TR(1, "Invalid option. (object=%s)", p->object);
        diskw_msg("Option was invalid.");
        return 11;
    }
    int version = 0;
    bool generic = false;
    if (diskw_scsi().get_version(fd, &version) < 0)
        TR(2, "ioctl(sg_get_ver) failed.");
    else if (version <= 29999)
        TR(2, "not available version(%d).", version);
    else
        generic = true;
    // The probe's descriptor is closed first, because the chosen check opens the device itself in
    // its worker.
    close(fd);
    const int r = generic ? diskw_tur_generic(p) : diskw_tur(p);
    if (r != 0) TR(1, generic ? "TUR(generic) NG" : "TUR NG");
    return r;
}

int diskw_check(DISKW_INFO* p) {
    for (const Method& m : kMethods) {
        // The whole name is compared without regard to case: "tur" finds TUR, and neither matches
        // TUR(legacy).
        if (strcasecmp(p->method, m.value) != 0) continue;
        info_line(p, m);
        return m.check(p);
    }
    TR(1, "method is invalid.");
    diskw_status(29);
    return 29;
}

bool diskw_host_ok(const char* host) {
    return cs::host_name_or_address(host);
}

// Splits at blanks and tabs with no quoting, so a quote mark stays part of its word. "vxdisk list"
// gives two words, the first replaced by its full path if one is found. An empty or blank command
// gives an empty list, so callers must check before using the first word.
std::vector<std::string> diskw_split_command(const char* command) {
    std::vector<std::string> words;
    std::string word;
    for (const char* c = command;; ++c) {
        // The terminator is handled like a blank, so the last word is stored before the loop ends.
        // Runs of blanks add no empty words.
        if (*c == ' ' || *c == '\t' || *c == '\0') {
            if (!word.empty()) words.push_back(std::move(word));
            word.clear();
            if (*c == '\0') break;
        } else {
            word += *c;
        }
    }
    if (!words.empty() && words[0].find('/') == std::string::npos) {
        // When the search finds nothing, the bare name stays in place.
        if (auto found = cs::find_program(words[0])) words[0] = *found;
    }
    return words;
}
