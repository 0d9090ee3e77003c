// Reading and writing one value file. A write opens the file without truncating it, takes
// the exclusive flock, and only then truncates, writes and flushes, so a reader (who takes
// the same lock) sees the old value or the new one, never a mixture.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "cs_io.h"
#include "reg_state.h"

namespace {

// The helpers below take one of these tags as func, so a message from shared code is logged under
// the call that led to it.
constexpr const char* kSetName = "reg_set_value->";
constexpr const char* kGetName = "reg_get_value<-";

// Closes a value file, releasing its flock first when it was taken.
class ValueFile {
  public:
    // Takes ownership of fd and accepts the -1 of a failed open, so open() can be passed in
    // directly; callers test fd() before they lock.
    ValueFile(int fd, const std::string& path) : fd_(fd), path_(path) {}
    // Runs on every return path of the reader and the writer. The explicit LOCK_UN matters when
    // the process forked meanwhile: the child's copy of the descriptor shares the lock, and
    // close() here alone would leave it held until the child closed its copy too.
    ~ValueFile() {
        if (fd_ < 0) return;
        if (locked_) flock(fd_, LOCK_UN);
        close(fd_);
    }
    // A copy would close the same descriptor twice, and the second close could hit an unrelated
    // file that had been given the number since.
    ValueFile(const ValueFile&) = delete;
    ValueFile& operator=(const ValueFile&) = delete;
    int fd() const { return fd_; }
    // Waits until the lock is granted. A flock belongs to the open file, not to the process, so
    // two threads that each opened the value file exclude each other just as two processes do.
    void lock(const char* func) {
        if (flock(fd_, LOCK_EX) == 0) {
            locked_ = true;
        } else {
            REGLOG_AT(func, 1, "flock(%s) failed(errno:%d)", path_.c_str(), errno);
        }
    }

  private:
    int fd_;
    std::string path_;
    bool locked_ = false;
};

// Creates the file when missing ("already exists" is no error).
int create_file(const char* func, const std::string& path, int flags) {
    // O_EXCL tells a file made here from one that was there already. The descriptor is closed at
    // once; callers open the file again by name with the flags they need.
    const int fd = open(path.c_str(), flags | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
        REGLOG_AT(func, 8, "file(%s) is created", path.c_str());
        close(fd);
        return 0;
    }
    if (errno == EEXIST) {
        REGLOG_AT(func, 4, "file(%s) is exist", path.c_str());
        return 0;
    }
    REGLOG_AT(func, 1, "open(%s) failed(errno:%d)", path.c_str(), errno);
    return REG_ERR_CREATE;
}

// The argument checks shared by reads, writes and delayed resets.
int check_args(const char* func, const char* type, const char* rscname, const char* fname, int kind,
               int size, const void* value) {
    // Nulls and empty strings are refused first, because the name checks and the log line after
    // this one use type and fname as strings. rscname is not tested here: null stands for a value
    // without an object.
    if (type == nullptr || fname == nullptr || type[0] == '\0' || fname[0] == '\0' ||
        value == nullptr) {
        REGLOG_AT(func, 1, "invalid arg");
        return REG_ERR_INVALID_ARG;
    }
    if (!reg::valid_type(type) || !reg::valid_object(rscname) || !reg::valid_fname(fname)) {
        REGLOG_AT(func, 1, "invalid name(type:%s,rsc:%s,fname:%s)", type, reg::shown(rscname),
                  fname);
        return REG_ERR_INVALID_ARG;
    }
    // The lower bound is needed by the text code, which uses size - 1 as its limit; the upper
    // bound keeps a value within the content buffers.
    if (size < 1 || size > REG_VALUE_MAX) {
        REGLOG_AT(func, 1, "size(%d) is invalid", size);
        return REG_ERR_INVALID_ARG;
    }
    if (kind != REG_KIND_INT && kind != REG_KIND_TEXT) {
        REGLOG_AT(func, 1, "kind(%d) is invalid", kind);
        return REG_ERR_INVALID_ARG;
    }
    return 0;
}

// Reads the whole file under its lock, then converts it for the caller. Normally the file exists
// by now; if it was deleted since the caller looked, create_file makes an empty one, which reads
// as 0 or as an empty text.
int read_file(const char* type, const char* rscname, const char* fname, int kind, int size,
              void* value) {
    const std::string path = reg::value_path(type, rscname, fname);
    if (int rc = create_file(kGetName, path, O_RDONLY); rc != 0) return rc;
    ValueFile file(open(path.c_str(), O_RDONLY | O_CLOEXEC), path);
    if (file.fd() < 0) {
        REGLOG_AT(kGetName, 1, "open(%s) failed(errno:%d)", path.c_str(), errno);
        return REG_ERR_OPEN;
    }
    file.lock(kGetName);
    // One byte more than is ever read, and zeroed, so the content is terminated for strchr and
    // strtoll even when the file is full.
    char content[REG_VALUE_MAX + 1] = {};
    // A value shorter than the most a value holds ends at the end of the file.
    const cs::IoOutcome in = cs::read_exact(file.fd(), content, REG_VALUE_MAX);
    if (in.result == cs::IoResult::Failed) {
        REGLOG_AT(kGetName, 1, "read(%s) failed(errno:%d)", path.c_str(), in.error);
        return REG_ERR_READ;
    }
    const size_t got = in.done;
    if (kind == REG_KIND_INT) {
        if (char* nl = std::strchr(content, '\n')) *nl = '\0';
        // Starting end at content lets an empty file pass the check for trailing characters below
        // and count as 0.
        char* end = content;
        errno = 0;
        long long v = content[0] == '\0' ? 0 : std::strtoll(content, &end, 10);
        // strtoll stops at the limits of long long, so longer digit strings are clamped here too:
        // 99999999999 becomes INT32_MAX without an error.
        if (v > INT32_MAX) v = INT32_MAX;
        if (v < INT32_MIN) v = INT32_MIN;
        const int32_t number = static_cast<int32_t>(v);
        // Stored before the check for trailing characters, so "42x" returns REG_ERR_NOT_NUMBER and
        // still delivers 42. memcpy is used because value need not be aligned for an int32_t.
        std::memcpy(value, &number, sizeof number);
        if (*end != '\0') {
            REGLOG_AT(kGetName, 1, "strtol(%s) failed(errno:%d)", content, errno);
            return REG_ERR_NOT_NUMBER;
        }
        REGLOG_AT(kGetName, 8, "getdata:%d", number);
    } else {
        char* out = static_cast<char*>(value);
        // All size bytes are cleared and at most size - 1 copied, so the text is always
        // terminated. With size 8, "/dev/NMP1" is delivered as "/dev/NM".
        std::memset(out, 0, static_cast<size_t>(size));
        std::memcpy(out, content, std::min(got, static_cast<size_t>(size - 1)));
        REGLOG_AT(kGetName, 8, "getdata:%s", out);
    }
    return 0;
}

// A missing file comes into being already holding its initial value: written to a private
// file and linked to the name, which fails when the name exists. A writer may create and
// fill the file while the initial value is still being looked up; an initial value written
// into the file by name afterwards would overwrite what that writer stored.
int create_initial(const char* type, const char* fname, const std::string& path) {
    int kind = 0;
    std::string content;
    // Looked up before anything is created, so a value without an initial value returns the error
    // and leaves no file behind.
    if (int rc = reg::initial_content(kGetName, type, fname, &kind, &content); rc != 0) {
        REGLOG_AT(kGetName, 1, "no initial value(type:%s,fname:%s) (ret:%d)", type, fname, rc);
        return rc;
    }
    // The process id separates processes and the counter separates threads and repeated calls
    // within one. Only uniqueness is needed, hence the relaxed order. Since the name extends path,
    // the file lies in the same directory, and link() cannot cross file systems.
    static std::atomic<unsigned> serial{0};
    const std::string tmp = path + ".init." + std::to_string(getpid()) + "." +
                            std::to_string(serial.fetch_add(1, std::memory_order_relaxed));
    const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        REGLOG_AT(kGetName, 1, "open(%s) failed(errno:%d)", tmp.c_str(), errno);
        return REG_ERR_CREATE;
    }
    int rc = 0;
    if (const cs::IoOutcome out = cs::write_all(fd, content.data(), content.size()); !out.ok()) {
        REGLOG_AT(kGetName, 1, "write(%s) failed(errno:%d)", tmp.c_str(), out.error);
        rc = REG_ERR_WRITE;
    }
    // Flushed before the link, so that the name does not appear ahead of its content reaching the
    // disk.
    if (rc == 0) fsync(fd);
    close(fd);
    if (rc == 0 && link(tmp.c_str(), path.c_str()) != 0) {
        // Another reader or a writer got there first. That counts as success: rc stays 0, and the
        // caller goes on to read what the other one stored.
        if (errno == EEXIST) {
            REGLOG_AT(kGetName, 4, "file(%s) is exist", path.c_str());
        } else {
            REGLOG_AT(kGetName, 1, "link(%s) failed(errno:%d)", path.c_str(), errno);
            rc = REG_ERR_CREATE;
        }
    } else if (rc == 0) {
        REGLOG_AT(kGetName, 8, "file(%s) is created", path.c_str());
    }
    // Reached on success and on failure alike. After a successful link it removes only the second
    // name; the content lives on under path.
    unlink(tmp.c_str());
    return rc;
}

}  // namespace

namespace reg {

// The lock is let go before the message is logged, so logging does not happen while the shared
// state is held.
bool initialised(const char* func) {
    reg::Lock lock;
    if (regref > 0) return true;
    lock.release();
    REGLOG_AT(func, 1, "not initialize");
    return false;
}

// Stores a value without checking its arguments or looking at the lock list; reg_set_value does
// both beforehand. size must be at least 1, because the text branch subtracts one from it.
int set_value_in(const char* type, const char* rscname, const char* fname, int kind, int size,
                 const void* value) {
    if (int rc = make_dirs(type, rscname); rc != 0) return rc;
    const std::string path = value_path(type, rscname, fname);
    if (int rc = create_file(kSetName, path, O_RDWR); rc != 0) return rc;
    ValueFile file(open(path.c_str(), O_WRONLY | O_CLOEXEC), path);
    if (file.fd() < 0) {
        REGLOG_AT(kSetName, 1, "open(%s) failed(errno:%d)", path.c_str(), errno);
        return REG_ERR_OPEN;
    }
    file.lock(kSetName);
    char content[REG_VALUE_MAX] = {};
    size_t len = 0;
    if (kind == REG_KIND_INT) {
        int32_t number;
        std::memcpy(&number, value, sizeof number);
        len = static_cast<size_t>(std::snprintf(content, sizeof content, "%d", number));
        REGLOG_AT(kSetName, 8, "setdata:%d", number);
    } else {
        // Stops at the terminator or after size - 1 bytes, whichever comes first, so size 1 stores
        // an empty file. As len stays below the size of the zeroed buffer, content is also
        // terminated for the log.
        len = strnlen(static_cast<const char*>(value), static_cast<size_t>(size - 1));
        std::memcpy(content, value, len);
        REGLOG_AT(kSetName, 8, "setdata:%s", content);
    }
    // Without this a shorter value would keep the tail of the old one: "-7" written over "12345"
    // would read "-7345". The content is prepared beforehand, so the file is empty only briefly.
    if (ftruncate(file.fd(), 0) != 0) {
        REGLOG_AT(kSetName, 1, "write(%s) failed(errno:%d)", path.c_str(), errno);
        return REG_ERR_WRITE;
    }
    if (const cs::IoOutcome out = cs::write_all(file.fd(), content, len); !out.ok()) {
        REGLOG_AT(kSetName, 1, "write(%s) failed(errno:%d)", path.c_str(), out.error);
        return REG_ERR_WRITE;
    }
    // Flushed while the lock is still held; the destructor of file releases it on return.
    fsync(file.fd());
    return 0;
}

}  // namespace reg

// Works in two stages: under the library's lock it settles the lock list and pending resets, then
// it writes the file with that lock released. A refused lock request leaves both the file and a
// pending reset as they were.
MOX_API int reg_set_value(const char* type, const char* rscname, const char* fname, int kind,
                          int size, const void* value, int lock) {
    REG_ENTER(kSetName, 8);
    int rc = 0;
    if (!reg::initialised(kSetName)) {
        rc = REG_ERR_NOT_INIT;
    } else if ((rc = check_args(kSetName, type, rscname, fname, kind, size, value)) == 0) {
        reg::Lock guard;
        // Finding and adding happen under one hold of guard, so two threads cannot both claim the
        // value. With lock 0 the list is not consulted, and a locked value can still be written.
        if (lock != 0) {
            if (reg::find_lockq(type, rscname, fname) != nullptr) {
                guard.release();
                REGLOG_AT(kSetName, 1, "** already locked(type:%s,rsc:%s,fname:%s)", type,
                          reg::shown(rscname), fname);
                rc = REG_ERR_LOCKED;
            } else {
                REGLOG_AT(kSetName, 4, "** locked(type:%s,rsc:%s,fname:%s)", type,
                          reg::shown(rscname), fname);
                if ((rc = reg::add_lockq(type, rscname, fname)) != 0) {
                    guard.release();
                    REGLOG_AT(kSetName, 1, "reg_add_lockq(type:%s,rsc:%s,fname:%s) failed(ret:%d)",
                              type, reg::shown(rscname), fname, rc);
                    rc = REG_ERR_LOCK_NOMEM;
                }
            }
        }
        if (rc == 0) {
            // A reset queued earlier would otherwise fire later and overwrite the value being
            // stored now. Having none to cancel is normal, so the result is ignored.
            reg::cancel_resetq(type, rscname, fname);
            // The file write may wait for another process's flock and for the disk; other users of
            // the shared state must not wait with it.
            guard.release();
            const int shownvalue = kind == REG_KIND_INT ? *static_cast<const int32_t*>(value) : 0;
            REGLOG_AT(kSetName, 8, "type:%s,rsc:%s,fname:%s,kind:%d,size:%d,value:0x%x,lock:%d",
                      type, reg::shown(rscname), fname, kind, size, shownvalue, lock);
            rc = reg::set_value_in(type, rscname, fname, kind, size, value);
        }
    }
    REG_EXIT(kSetName, rc == 0 ? 8 : 4, rc);
    return rc;
}

// A read may change the disk: it makes the directories, and the file with its initial value when
// there is none. For a value the policy does not describe the directories remain although the call
// fails.
MOX_API int reg_get_value(const char* type, const char* rscname, const char* fname, int kind,
                          int size, void* value) {
    REG_ENTER(kGetName, 8);
    int rc = 0;
    if (!reg::initialised(kGetName)) {
        rc = REG_ERR_NOT_INIT;
    } else if ((rc = check_args(kGetName, type, rscname, fname, kind, size, value)) == 0) {
        REGLOG_AT(kGetName, 8, "type:%s,rsc:%s,fname:%s,kind:%d,size:%d", type, reg::shown(rscname),
                  fname, kind, size);
        rc = reg::make_dirs(type, rscname);
        if (rc == 0) {
            const std::string path = reg::value_path(type, rscname, fname);
            struct stat st;
            // The file may still appear between this test and the creation; create_initial copes
            // with that, since its link never replaces an existing name.
            if (lstat(path.c_str(), &st) != 0 && errno == ENOENT) {
                REGLOG_AT(kGetName, 8, "file(%s) not found", path.c_str());
                REGLOG_AT(kGetName, 8, "create file and set initial value");
                rc = create_initial(type, fname, path);
            }
            if (rc == 0) rc = read_file(type, rscname, fname, kind, size, value);
        }
    }
    REG_EXIT(kGetName, rc == 0 ? 8 : 4, rc);
    return rc;
}

// A null object name places the file directly in the type's directory, as in rc/halt.
MOX_API int reg_set(const char* type, const char* fname, int kind, int size, const void* value,
                    int lock) {
    return reg_set_value(type, nullptr, fname, kind, size, value, lock);
}

MOX_API int reg_get(const char* type, const char* fname, int kind, int size, void* value) {
    return reg_get_value(type, nullptr, fname, kind, size, value);
}

// With evttimeflag 0 nothing is stored and the call reports success.
MOX_API int reg_set_localtime(const char* ttype, const char* tname, const char* fname, int lock) {
    REG_ENTER("reg_set_localtime  ->", 8);
    if (evttimeflag == 0) return 0;
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm local;
    localtime_r(&tv.tv_sec, &local);
    char zone[16] = {};
    strftime(zone, sizeof zone, "%Z", &local);
    char text[REG_TIME_SIZE] = {};
    // tm_year counts from 1900 and tm_mon from 0, hence the additions. Microseconds are cut to
    // milliseconds, not rounded: 42999 gives "042".
    std::snprintf(text, sizeof text, "%04d/%02d/%02d %02d:%02d:%02d.%03d (%s)",
                  local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                  local.tm_min, local.tm_sec, static_cast<int>(tv.tv_usec / 1000), zone);
    const int rc = reg_set_value(ttype, tname, fname, REG_KIND_TEXT, REG_TIME_SIZE, text, lock);
    REG_EXIT("reg_set_localtime  ->", 8, rc);
    return rc;
}

// value must have room for REG_TIME_SIZE bytes, as the read clears them all. With evttimeflag 0
// the call returns 0 and leaves value untouched, so callers should initialise it.
MOX_API int reg_get_localtime(const char* ttype, const char* tname, const char* fname,
                              char* value) {
    REG_ENTER("reg_get_localtime  ->", 8);
    if (evttimeflag == 0) return 0;
    const int rc = reg_get_value(ttype, tname, fname, REG_KIND_TEXT, REG_TIME_SIZE, value);
    REG_EXIT("reg_get_localtime  ->", 8, rc);
    return rc;
}
