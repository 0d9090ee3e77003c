// What the source files of libmoxalertlog share: the trace macro, descriptor owners,
// the header's read-and-rewrite and the record line layout.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "moxalertlog.h"
#include "moxlog.h"

#define ALT_LOG(level, ...) \
    log_write(alt_log_handle, (level), eid, __FILE__, __LINE__, __func__, __VA_ARGS__)

namespace alertlog {

inline constexpr int kError = 1;
inline constexpr int kWarn = 2;
inline constexpr int kInfo = 4;
inline constexpr int kNote = 8;
inline constexpr int kTrace = 16;
inline constexpr int kDump = 32;

inline constexpr int kTimeIdx = 0;
inline constexpr int kSrvIdIdx = 5;
inline constexpr const char* kTmpLogName = "alertlog_tmp.alt";
inline constexpr const char* kBadLogName = "alertlog.alt.bad";

// Entry and exit trace of a function at level 16.
class FuncTrace {
  public:
    explicit FuncTrace(const char* func) : func_(func) {
        log_write(alt_log_handle, kTrace, eid, __FILE__, __LINE__, func_, "Enter function: %s",
                  func_);
    }
    ~FuncTrace() {
        log_write(alt_log_handle, kTrace, eid, __FILE__, __LINE__, func_, "Leave function: %s",
                  func_);
    }
    FuncTrace(const FuncTrace&) = delete;
    FuncTrace& operator=(const FuncTrace&) = delete;

  private:
    const char* func_;
};
#define ALT_TRACE() ::alertlog::FuncTrace alt_trace_(__func__)

// A descriptor that closes itself; release() hands it to a callee that closes it.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& o) noexcept : fd_(o.release()) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = o.release();
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    bool ok() const { return fd_ >= 0; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

  private:
    int fd_ = -1;
};

// A semaphore section; the semaphore is given back when the owner goes.
class SemSection {
  public:
    // Gets the semaphore of the marker file and locks it; ok() tells whether it is held.
    explicit SemSection(const std::string& marker);
    ~SemSection();
    SemSection(const SemSection&) = delete;
    SemSection& operator=(const SemSection&) = delete;
    bool ok() const { return held_; }
    // Gives the semaphore back now; false when the unlock failed.
    bool release();
    // Why ok() is false: 1 the semaphore could not be had, 2 not locked.
    int failure() const { return failure_; }

  private:
    int sem_ = -1;
    bool held_ = false;
    int failure_ = 0;
};

// The readers' consistent view of the log and its indexes: the web manager's reads hold it
// shared from their first header read to their last record, the writer's append and the
// resizing exclusively, so no reader meets a record half stored. ok() tells whether held.
class ViewLock {
  public:
    explicit ViewLock(bool exclusive);
    ViewLock(const ViewLock&) = delete;
    ViewLock& operator=(const ViewLock&) = delete;
    bool ok() const { return fd_.ok(); }

  private:
    Fd fd_;
};

// Serialises the header rewrites of the threads of this process (record locks do not).
std::mutex& header_mutex();

// Reads the header, lets change() alter it and rewrites bytes 0-331, holding one exclusive
// lock on bytes 0-1023 and the header mutex from the read to the write, so that no other
// process's or thread's header update falls in between. change() returns false to leave
// the file as it is. Result: 0, -1, or ALERT_ERR_FORMAT.
int update_header(int fd, const std::function<bool(ALERT_FILE_HEADER&)>& change);

// The 332 header bytes for h (six lines, title cut to end at byte 330, empty line).
std::string format_header(const ALERT_FILE_HEADER& h);
// Parses the six lines of the first bytes of the file into h.
int parse_header(std::string_view text, ALERT_FILE_HEADER* h);

// The 684-byte line of a record.
std::string format_record(const ALERT_RECORD_INFO& r);
// Splits a record line; 0 or ALERT_ERR_OVERFLOW.
int parse_record(const char* line, ALERT_RECORD_INFO* r);

// Paths in the log directory and the command directory.
std::string log_dir_path(const char* name);
std::string cmd_dir_path(const char* name);
bool is_index_name(const char* name, int* type);

// The key of a record for an index type.
const char* index_key(const ALERT_RECORD_INFO& r, int type);
// Comparison of two keys of an index type (event ids by value).
int compare_key(int type, const char* a, const char* b);
// The decimal value of an event id: leading blanks, sign, digits; anything else 0.
int event_value(const char* s);

// Copies at most size - 1 bytes of src and terminates.
void copy_text(char* dst, size_t size, std::string_view src);

// Index-creation flags of the calling thread's update (see alert_index.cpp).
int* index_create_flags();

// A new file in the log directory that no reader sees until link_into_place: unnamed where
// the file system has unnamed files, else under *named (which the caller removes).
Fd make_unnamed(std::string* named);
// Links it under path; 0, or the error number (EEXIST: another process was first).
int link_into_place(int fd, const std::string& named, const std::string& path);

// Removes a file; true also when it was missing.
bool remove_if_exists(const std::string& path);

// Serialises the whole-file appends of the threads of this process to the input file.
std::mutex& input_mutex();

}  // namespace alertlog

namespace alertlog {
// Binary search of (server, id) in "srv_alt_id.idx": *found the position or -1; the result
// is the insertion position, or -1 on a read failure.
int srv_id_search(int fd, int count, const ALERT_RECORD_INFO& rec, int* found);
int region_lock(int fd, short type, off_t offset, off_t len);
int read_header_keep(int fd, ALERT_FILE_HEADER* h, bool* destroyed);
int build_index(const char* idx, bool* placed);
// Whether the open descriptor still names the file at path. Asked inside update_header
// when an index bit is cleared or set, so that no index put in place meanwhile is missed.
bool still_linked(int fd, const std::string& path);
}  // namespace alertlog
