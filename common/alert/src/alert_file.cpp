// The alert log file: header and record line layout, region reads and writes under record
// locks, opening (with creation under a semaphore) and the two header checks.
//
// Record locks are open-file-description locks: they conflict between processes exactly
// like classic fcntl locks, and also between the threads of the web manager, which classic
// locks do not separate. Every header rewrite writes bytes 0-331 whole, so slot 0 stays at
// byte 332 whatever the width of the values.
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "alert_internal.h"
#include "cs.h"
#include "cs_io.h"

namespace alertlog {
namespace {

constexpr int kHeaderReadLen = 1024;
constexpr int kWriteChunk = 524288;
constexpr int kTitleEnd = 330;

constexpr const char* kFieldNames[ALERT_FIELD_COUNT] = {"AlertID", "Write Time",   "Date & Time",
                                                        "Server",  "Module",       "EventId",
                                                        "Level",   "Alert Message"};
constexpr int kFieldWidths[ALERT_FIELD_COUNT] = {10, 24, 24, 65, 32, 8, 8, 512};

constexpr const char* kHeaderLabels[6] = {
    "Max count:",       "Current count:", "Current to write:",
    "Max record size:", "Is changed:",    "Current alert Id:"};

}  // namespace

std::mutex& header_mutex() {
    static std::mutex m;
    return m;
}

std::mutex& input_mutex() {
    static std::mutex m;
    return m;
}

// Waits for a lock of the region (or releases it with F_UNLCK); 0 or the error number.
int region_lock(int fd, short type, off_t offset, off_t len) {
    struct flock lk {};
    lk.l_type = type;
    lk.l_whence = SEEK_SET;
    lk.l_start = offset;
    lk.l_len = len;
    const int cmd = type == F_UNLCK ? F_OFD_SETLK : F_OFD_SETLKW;
    while (fcntl(fd, cmd, &lk) != 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

void copy_text(char* dst, size_t size, std::string_view src) {
    if (size == 0) return;
    const size_t n = std::min(size - 1, src.size());
    std::memcpy(dst, src.data(), n);
    dst[n] = '\0';
}

std::string log_dir_path(const char* name) {
    return std::string(alt_path_only) + name;
}

std::string cmd_dir_path(const char* name) {
    std::string dir = alt_cmd_path != nullptr ? alt_cmd_path : "";
    if (!dir.empty() && dir.back() != '/') dir += '/';
    return dir + name;
}

bool is_index_name(const char* name, int* type) {
    for (int i = 0; i < ALERT_INDEX_COUNT; ++i) {
        if (std::strcmp(name, idx_name[i]) == 0) {
            if (type != nullptr) *type = i;
            return true;
        }
    }
    return false;
}

Fd make_unnamed(std::string* named) {
    named->clear();
    Fd fd(open(alt_path_only, O_TMPFILE | O_RDWR | O_CLOEXEC, 0644));
    if (fd.ok() || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
    static std::atomic<unsigned> serial{0};
    *named = log_dir_path(
        (".alert-new." + std::to_string(getpid()) + "." + std::to_string(serial.fetch_add(1)))
            .c_str());
    return Fd(open(named->c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
}

int link_into_place(int fd, const std::string& named, const std::string& path) {
    const std::string from = named.empty() ? "/proc/self/fd/" + std::to_string(fd) : named;
    return linkat(AT_FDCWD, from.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0
                                                                                          : errno;
}

bool remove_if_exists(const std::string& path) {
    return unlink(path.c_str()) == 0 || errno == ENOENT;
}

std::string format_header(const ALERT_FILE_HEADER& h) {
    char six[400];
    const int n = std::snprintf(six, sizeof six,
                                "Max count:%8u\nCurrent count:%8u\nCurrent to write:%8u\n"
                                "Max record size:%8u\nIs changed:%8d\nCurrent alert Id:%8u\n",
                                h.nMaxCount, h.nCurCount, h.nCurToWrite, h.nMaxRecordSize,
                                h.isChanged, h.current_alert_id);
    std::string text(six, static_cast<size_t>(n));
    char title[256];
    std::snprintf(title, sizeof title, "%-10s%-24s%-24s%-65s%-32s%-8s%-8s%-20s", kFieldNames[0],
                  kFieldNames[1], kFieldNames[2], kFieldNames[3], kFieldNames[4], kFieldNames[5],
                  kFieldNames[6], kFieldNames[7]);
    // The title gives way to wide values so that the empty line stays at byte 331.
    text.append(title, static_cast<size_t>(kTitleEnd) - text.size());
    text += "\n\n";
    return text;
}

int parse_header(std::string_view text, ALERT_FILE_HEADER* h) {
    int64_t values[6] = {};
    size_t at = 0;
    for (int i = 0; i < 6; ++i) {
        const size_t nl = text.find('\n', at);
        if (nl == std::string_view::npos) {
            ALT_LOG(kError, " read alert header with char (\\n) failed");
            return ALERT_ERR_FORMAT;
        }
        const std::string_view line = text.substr(at, nl - at);
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos) {
            ALT_LOG(kError, " read alert header with char (:) failed");
            return ALERT_ERR_FORMAT;
        }
        size_t v = colon + 1;
        while (v < line.size() && line[v] == ' ') ++v;
        const char* first = line.data() + v;
        if (v < line.size() && line[v] == '+') ++first;
        std::from_chars(first, line.data() + line.size(), values[i]);
        at = nl + 1;
    }
    h->nMaxCount = static_cast<uint32_t>(values[0]);
    h->nCurCount = static_cast<uint32_t>(values[1]);
    h->nCurToWrite = static_cast<uint32_t>(values[2]);
    h->nMaxRecordSize = static_cast<uint32_t>(values[3]);
    h->isChanged = static_cast<int32_t>(values[4]);
    h->current_alert_id = static_cast<uint32_t>(values[5]);
    return 0;
}

namespace {

// One text column, left-aligned and padded; at most `limit` bytes of the member.
void put_column(std::string& out, const char* member, size_t limit, int width) {
    const size_t n = strnlen(member, limit);
    out.append(member, n);
    out.append(static_cast<size_t>(width) - n, ' ');
}

}  // namespace

std::string format_record(const ALERT_RECORD_INFO& r) {
    std::string out;
    out.reserve(ALERT_RECORD_LINE_LEN);
    char id[16];
    std::snprintf(id, sizeof id, "%-10u", r.alert_id);
    out += id;
    put_column(out, r.szWriteTime, sizeof r.szWriteTime - 1, 24);
    put_column(out, r.szServerTime, sizeof r.szServerTime - 1, 24);
    put_column(out, r.szServer, sizeof r.szServer - 1, 65);
    put_column(out, r.szModType, sizeof r.szModType - 1, 32);
    put_column(out, r.szEventID, sizeof r.szEventID - 1, 8);
    put_column(out, r.szLevel, sizeof r.szLevel - 1, 8);
    put_column(out, r.szAlertMessage, sizeof r.szAlertMessage - 1, 512);
    out += '\n';
    return out;
}

int parse_record(const char* line, ALERT_RECORD_INFO* r) {
    struct Target {
        char* dst;
        size_t size;
    };
    const Target targets[ALERT_FIELD_COUNT] = {{nullptr, 0},
                                               {r->szWriteTime, sizeof r->szWriteTime},
                                               {r->szServerTime, sizeof r->szServerTime},
                                               {r->szServer, sizeof r->szServer},
                                               {r->szModType, sizeof r->szModType},
                                               {r->szEventID, sizeof r->szEventID},
                                               {r->szLevel, sizeof r->szLevel},
                                               {r->szAlertMessage, sizeof r->szAlertMessage}};
    size_t at = 0;
    for (int col = 0; col < ALERT_FIELD_COUNT; ++col) {
        std::string_view text(line + at, static_cast<size_t>(kFieldWidths[col]));
        at += static_cast<size_t>(kFieldWidths[col]);
        while (!text.empty() && (text.back() == ' ' || text.back() == '\0')) text.remove_suffix(1);
        if (text.empty()) {
            ALT_LOG(kError, "access overflow!");
            return ALERT_ERR_OVERFLOW;
        }
        if (col == 0) {
            uint32_t id = 0;
            std::from_chars(text.data(), text.data() + text.size(), id);
            r->alert_id = id;
        } else {
            copy_text(targets[col].dst, targets[col].size, text);
        }
    }
    return 0;
}

// Header of the file without taking the descriptor away on a destroyed file: 0, -1 (with
// *destroyed set when the file was empty and has been removed), or ALERT_ERR_FORMAT.
int read_header_keep(int fd, ALERT_FILE_HEADER* h, bool* destroyed) {
    *destroyed = false;
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        ALT_LOG(kError, "fstat failed: %d", errno);
        return -1;
    }
    if (st.st_size == 0) {
        ALT_LOG(kError,
                "error for file was empty or file was destroyed. the bad file will be deleted.");
        *destroyed = true;
        remove_destroyed_file();
        return -1;
    }
    char buf[kHeaderReadLen];
    const int n = read_local_disk(fd, 0, buf, sizeof buf, kHeaderReadLen);
    if (n < 0) {
        ALT_LOG(kError, "call read_local_disk failed");
        return -1;
    }
    return parse_header(std::string_view(buf, static_cast<size_t>(n)), h);
}

int update_header(int fd, const std::function<bool(ALERT_FILE_HEADER&)>& change) {
    std::lock_guard guard(header_mutex());
    if (region_lock(fd, F_WRLCK, 0, kHeaderReadLen) != 0) {
        ALT_LOG(kError, "call writew_lock failed: %d", errno);
        return -1;
    }
    int rc = 0;
    char buf[kHeaderReadLen];
    const ssize_t n = pread(fd, buf, sizeof buf, 0);
    ALERT_FILE_HEADER h{};
    if (n <= 0) {
        ALT_LOG(kError, "read data failed");
        rc = -1;
    } else {
        rc = parse_header(std::string_view(buf, static_cast<size_t>(n)), &h);
    }
    if (rc == 0 && change(h)) {
        set_file_flag(fd);
        const std::string text = format_header(h);
        if (pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
            ALT_LOG(kError, "write data to disk failed");
            rc = -1;
        }
    }
    region_lock(fd, F_UNLCK, 0, kHeaderReadLen);
    return rc;
}

}  // namespace alertlog

using namespace alertlog;

void init_header_data(ALERT_FILE_HEADER* header) {
    if (header == nullptr) return;
    header->nMaxCount = static_cast<uint32_t>(alt_max_count);
    header->nCurCount = 0;
    header->nCurToWrite = 0;
    header->nMaxRecordSize = ALERT_MAX_RECORD_SIZE;
    header->isChanged = 0;
    header->current_alert_id = 0;
}

void prepare_header_field(ALERT_FILE_HEADER* header) {
    if (header == nullptr) return;
    for (int i = 0; i < ALERT_FIELD_COUNT; ++i) {
        copy_text(header->alertField[i].szFieldName, sizeof header->alertField[i].szFieldName,
                  kFieldNames[i]);
        header->alertField[i].nFieldLen = kFieldWidths[i];
        header->alertField[i].nFieldType = 0;
        header->alertField[i].bIndex = 0;
    }
}

int mkdir_path(const char* path) {
    if (path == nullptr || path[0] != '/') return -1;
    std::string dir = path;
    dir.erase(dir.rfind('/') + 1);
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    if (dir.size() <= 1) return 0;
    // 0755: the value the directories were once created with (0x777) gave group and
    // others write access to the alert files' directory.
    if (cs_mkdir_mode(dir.c_str(), 0755, nullptr) == CS_NG) {
        ALT_LOG(kError, "mkdir(%s) failed", dir.c_str());
        return -1;
    }
    return 0;
}

int read_line(int fd, void* buf, int n) {
    if (buf == nullptr) {
        ALT_LOG(kError, "parameter error");
        return -1;
    }
    // The end of the file ends the line early: what was there is returned.
    const cs::IoOutcome in = cs::read_exact(fd, buf, static_cast<size_t>(n > 0 ? n : 0));
    if (in.result == cs::IoResult::Failed) {
        ALT_LOG(kError, "read failed");
        return -1;
    }
    return static_cast<int>(in.done);
}

int write_line(int fd, const void* buf, int n) {
    if (buf == nullptr) {
        ALT_LOG(kError, "parameter error");
        return -1;
    }
    ALT_LOG(kDump, "write:%.80s", static_cast<const char*>(buf));
    ALT_LOG(kDump, "string len: %d", n);
    cs::IoLimits limits;
    limits.piece = static_cast<size_t>(kWriteChunk);
    if (!cs::write_all(fd, buf, static_cast<size_t>(n > 0 ? n : 0), limits).ok()) {
        ALT_LOG(kError, "call write failed");
        return -1;
    }
    return n;
}

int read_local_disk(int fd, long offset, void* buf, int len, int locklen) {
    if (buf == nullptr) {
        ALT_LOG(kError, "parameter error");
        return -1;
    }
    if (lseek(fd, offset, SEEK_SET) < 0) {
        ALT_LOG(kError, "lseek failed: %d", errno);
        return -1;
    }
    if (const int e = region_lock(fd, F_RDLCK, offset, locklen); e != 0) {
        ALT_LOG(kError, "lock file failed: %d", e);
        return -1;
    }
    int n = read_line(fd, buf, len);
    if (n < 0) ALT_LOG(kError, "call read_line failed");
    if (const int e = region_lock(fd, F_UNLCK, offset, locklen); e != 0) {
        ALT_LOG(kError, "unlock file failed: %d", e);
        n = -1;
    }
    return n;
}

int write_local_disk(int fd, long offset, const void* buf, int len, int locklen) {
    if (buf == nullptr) {
        ALT_LOG(kError, "parameter error");
        return -1;
    }
    set_file_flag(fd);
    if (lseek(fd, offset, SEEK_SET) < 0) {
        ALT_LOG(kError, "call lseek failed: %d", errno);
        return -1;
    }
    if (const int e = region_lock(fd, F_WRLCK, offset, locklen); e != 0) {
        ALT_LOG(kError, "call writew_lock failed: %d", e);
        return -1;
    }
    int rc = 0;
    if (write_line(fd, buf, len) != len) {
        ALT_LOG(kError, "write data to disk failed");
        rc = -1;
    }
    if (const int e = region_lock(fd, F_UNLCK, offset, locklen); e != 0) {
        ALT_LOG(kError, "call un_lock failed: %d", e);
        rc = -1;
    }
    return rc;
}

int write_alert_header(int fd, ALERT_FILE_HEADER header, int type) {
    (void)type;  // every rewrite writes the whole 332 bytes (see format_header)
    const std::string text = format_header(header);
    std::lock_guard guard(header_mutex());
    if (write_local_disk(fd, 0, text.data(), static_cast<int>(text.size()),
                         static_cast<int>(text.size())) != 0) {
        ALT_LOG(kError, "call write_local_disk failed");
        return -1;
    }
    return 0;
}

int read_alert_header(int fd, ALERT_FILE_HEADER* header) {
    if (header == nullptr) {
        ALT_LOG(kError, "parameter error");
        return -1;
    }
    // The descriptor stays the caller's even for a destroyed log: closed here, its number
    // could be handed to another thread's open before the caller could tell.
    bool destroyed = false;
    return read_header_keep(fd, header, &destroyed);
}

int get_header_length(int fd) {
    char buf[kHeaderReadLen];
    const int n = read_local_disk(fd, 0, buf, sizeof buf, kHeaderReadLen);
    if (n < 0) {
        ALT_LOG(kError, "read data failed");
        return -1;
    }
    const std::string_view text(buf, static_cast<size_t>(n));
    const size_t at = text.find("\n\n");
    return at == std::string_view::npos ? n + 1 : static_cast<int>(at + 2);
}

namespace alertlog {

// create_file for kinds 0 and 2; *made tells whether this process made the file.
int create_plain_file(int kind, const char* name, bool* made) {
    *made = false;
    const std::string path = log_dir_path(name);
    if (mkdir_path(path.c_str()) != 0) {
        ALT_LOG(kError, "call mkdir_path(%s) failed", path.c_str());
        return -1;
    }
    const std::string marker = cmd_dir_path(kind == 0 ? "semcreate" : "semtemp");
    if (mkdir_path(marker.c_str()) != 0) {
        ALT_LOG(kError, "call mkdir_path(%s) failed", marker.c_str());
        return -1;
    }
    // The log is written whole in an unnamed file and linked into place, so no reader
    // ever meets it empty (an empty log counts as destroyed and is removed).
    Fd fresh;
    std::string named;
    struct DropNamed {
        std::string& name;
        ~DropNamed() {
            if (!name.empty()) unlink(name.c_str());
        }
    } drop{named};
    if (kind == 0) {
        fresh = make_unnamed(&named);
        if (!fresh.ok()) {
            ALT_LOG(kError, "create file(%s) failed", path.c_str());
            return -1;
        }
        ALERT_FILE_HEADER h{};
        init_header_data(&h);
        prepare_header_field(&h);
        if (write_alert_header(fresh.get(), h, 0) != 0) {
            ALT_LOG(kError, "write alert header failed");
            return -1;
        }
    }
    SemSection sem(marker);
    if (!sem.ok()) {
        ALT_LOG(kError, sem.failure() == 1 ? "get semaphore failed" : "call lock_semaphore failed");
        return -1;
    }
    if (access(path.c_str(), F_OK) == 0) return 0;  // made by another process meanwhile
    if (kind == 0) {
        for (const char* idx : idx_name) {
            const std::string ipath = log_dir_path(idx);
            if (!remove_if_exists(ipath)) {
                ALT_LOG(kError, "remove file(%s) failed.", ipath.c_str());
                return -1;
            }
        }
        if (const int e = link_into_place(fresh.get(), named, path); e != 0) {
            if (e == EEXIST) return 0;
            ALT_LOG(kError, "create file(%s) failed", path.c_str());
            return -1;
        }
    } else {
        Fd fd(open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
        if (!fd.ok()) {
            if (errno == EEXIST) return 0;
            ALT_LOG(kError, "create file(%s) failed", path.c_str());
            return -1;
        }
    }
    if (!sem.release()) {
        ALT_LOG(kError, "unlock semaphore failed");
        if (unlink(path.c_str()) != 0) ALT_LOG(kError, "remove file(%s) failed", path.c_str());
        return -1;
    }
    *made = true;
    return 0;
}

// create_index_content with the knowledge whether this process's build was put in place.
int build_index(const char* idx, bool* placed);

}  // namespace alertlog

int create_file(int kind, const char* name) {
    ALT_TRACE();
    if (name == nullptr) return -1;
    if (kind == 1) {
        bool placed = false;
        if (build_index(name, &placed) != 0) {
            ALT_LOG(kError, "create index file failed");
            return -1;
        }
        return 0;
    }
    bool made = false;
    return create_plain_file(kind, name, &made);
}

int open_file(const char* name, int flags) {
    if (name == nullptr) return -1;
    const std::string path = log_dir_path(name);
    if (mkdir_path(cmd_dir_path("semindex").c_str()) != 0) {
        ALT_LOG(kError, "mkdir_path(%.80s) failed", alt_cmd_path);
        return -1;
    }
    Fd fd(open(path.c_str(), flags | O_CLOEXEC));
    if (!fd.ok()) {
        if (errno != ENOENT) {
            ALT_LOG(kError, "open file(%.80s) failed,errcode = %d", path.c_str(), errno);
            return -1;
        }
        ALT_LOG(kInfo, "file(%.80s) not exist, now create it.", path.c_str());
        int type = -1;
        bool made = false;
        int rc;
        if (is_index_name(name, &type)) {
            rc = build_index(name, &made);
        } else {
            rc = create_plain_file(std::strcmp(name, alt_name_temp) == 0 ? 2 : 0, name, &made);
            if (rc == 0 && made && std::strcmp(name, alt_name_temp) != 0) {
                get_maxalertid_localserver_now = 1;
                add_to_new_serverlist_all();
            }
        }
        if (rc != 0) {
            ALT_LOG(kError, "create file(%.80s) failed", path.c_str());
            return -1;
        }
        fd = Fd(open(path.c_str(), flags | O_CLOEXEC));
        if (!fd.ok()) {
            ALT_LOG(kError, "open file(%.80s) failed, errcode = %d", path.c_str(), errno);
            return -1;
        }
        if (type >= 0 && made) {
            SemSection sem(cmd_dir_path("semindex"));
            if (!sem.ok()) {
                ALT_LOG(kError,
                        sem.failure() == 1 ? "call get_semaphore(%.80s) failed"
                                           : "call lock_semaphore failed",
                        cmd_dir_path("semindex").c_str());
                return -1;
            }
            index_create_flags()[type] = 1;
            if (!sem.release()) {
                ALT_LOG(kError, "call unlock_semaphore failed");
                return -1;
            }
        }
    }
    if (file_check(name, fd.get()) != 0) {
        fd.release();  // file_check closed it
        return -1;
    }
    return fd.release();
}

int check_file_size(void) {
    ALT_TRACE();
    Fd fd(open_file(alt_name_only, O_RDONLY));
    if (!fd.ok()) {
        ALT_LOG(kError, "open alert file(%s) failed", alt_name_only);
        return -1;
    }
    ALERT_FILE_HEADER h{};
    bool destroyed = false;
    if (read_header_keep(fd.get(), &h, &destroyed) != 0) {
        ALT_LOG(kError, "read alert file header failed");
        return -1;
    }
    return h.nMaxCount != static_cast<uint32_t>(alt_max_count) ? 1 : 0;
}

int check_is_update(void) {
    ALT_TRACE();
    const std::string path = log_dir_path(alt_name_only);
    Fd fd(open(path.c_str(), O_RDWR | O_CLOEXEC));
    if (!fd.ok()) {
        if (errno == ENOENT) {
            ALT_LOG(kWarn, "open alert file failed, file was not exist.");
        } else {
            ALT_LOG(kError, "open alert file failed.");
        }
        return -1;
    }
    bool was_set = false;
    const int rc = update_header(fd.get(), [&](ALERT_FILE_HEADER& h) {
        was_set = (h.isChanged & ALERT_CHANGED_POLL) != 0;
        h.isChanged &= ~ALERT_CHANGED_POLL;
        return was_set;
    });
    if (rc != 0) {
        ALT_LOG(kError, "read alert file header failed");
        return -1;
    }
    return was_set ? 1 : 0;
}
