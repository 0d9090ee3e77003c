// The six index files: header and entry layout, moving entries, and the update that keeps
// every index in step after each record write.
//
// An index holds one fixed-size text entry per stored record, sorted by its key, so that a
// reader binary-searches it one entry per probe. The update is not atomic across the six
// files; the change flags of the log header carry each index from "may lag" back to "in
// step", and an index that cannot be brought in step is removed, to be built again from
// the log when it is next opened.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "alert_internal.h"
#include "cs_io.h"

const char* const idx_name[ALERT_INDEX_COUNT] = {"time.idx",  "server.idx", "module.idx",
                                                 "event.idx", "level.idx",  "srv_alt_id.idx"};

namespace alertlog {

int region_lock(int fd, short type, off_t offset, off_t len);
int read_header_keep(int fd, ALERT_FILE_HEADER* h, bool* destroyed);

int* index_create_flags() {
    // Per thread: a build by a reader thread must not make the writer thread skip its update.
    thread_local int flags[ALERT_INDEX_COUNT] = {};
    return flags;
}

int event_value(const char* s) {
    return std::atoi(s);
}

const char* index_key(const ALERT_RECORD_INFO& r, int type) {
    switch (type) {
        case 0:
            return r.szServerTime;
        case 1:
            return r.szServer;
        case 2:
            return r.szModType;
        case 3:
            return r.szEventID;
        case 4:
            return r.szLevel;
        default:
            return r.szServer;
    }
}

int compare_key(int type, const char* a, const char* b) {
    if (type == 3) {
        const long d = static_cast<long>(event_value(a)) - event_value(b);
        return d < 0 ? -1 : d > 0 ? 1 : 0;
    }
    return std::strcmp(a, b);
}

}  // namespace alertlog

using namespace alertlog;

namespace {

int entry_size(int type) {
    return type == kSrvIdIdx ? ALERT_INDEX_SRVID_ENTRY_LEN : ALERT_INDEX_ENTRY_LEN;
}

long entry_offset(int type, long pos) {
    return ALERT_INDEX_HEADER_LEN + entry_size(type) * pos;
}

// Text of a column without its trailing blanks (and NULs read past the end of the file).
std::string_view column(const char* buf, size_t from, size_t width) {
    std::string_view v(buf + from, width);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\0')) v.remove_suffix(1);
    return v;
}

uint32_t to_u32(std::string_view v) {
    return static_cast<uint32_t>(std::strtoul(std::string(v).c_str(), nullptr, 10));
}

}  // namespace

void init_index_header(INDEX_HEADER* header, const char* file) {
    if (header == nullptr || file == nullptr) return;
    header->nCurCount = 0;
    const size_t len = strlen(file);
    copy_text(header->idxname, sizeof header->idxname,
              std::string_view(file, len > 4 ? len - 4 : 0));
}

int write_index_header(int fd, INDEX_HEADER header, int type) {
    std::string one = std::string("Index field:") + header.idxname;
    std::string two = "Current count:" + std::to_string(header.nCurCount);
    one.resize(73, ' ');
    two.resize(73, ' ');
    const std::string text = one + "\n" + two + "\n";
    const int rc = type == 0 ? write_local_disk(fd, 0, text.data(), ALERT_INDEX_HEADER_LEN,
                                                ALERT_INDEX_HEADER_LEN)
                             : write_local_disk(fd, ALERT_INDEX_ENTRY_LEN, text.data() + 74,
                                                ALERT_INDEX_ENTRY_LEN, ALERT_INDEX_ENTRY_LEN);
    if (rc != 0) {
        ALT_LOG(kError, "call write_local_disk failed");
        return -1;
    }
    return 0;
}

int read_index_header(int fd, INDEX_HEADER* header) {
    if (header == nullptr) {
        ALT_LOG(kError, "parameter error");
        return -1;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        ALT_LOG(kError, "fstat failed: %d", errno);
        return -1;
    }
    if (st.st_size < ALERT_INDEX_HEADER_LEN) {
        ALT_LOG(kError,
                "error for file was empty or file was destroyed. the bad file will be deleted.");
        remove_destroyed_file();
        return -1;
    }
    char buf[ALERT_INDEX_HEADER_LEN];
    if (read_local_disk(fd, 0, buf, sizeof buf, ALERT_INDEX_HEADER_LEN) != ALERT_INDEX_HEADER_LEN) {
        ALT_LOG(kError, "call read_local_disk failed");
        return -1;
    }
    std::string_view text(buf, sizeof buf);
    std::string values[2];
    for (int i = 0; i < 2; ++i) {
        const size_t nl = text.find('\n');
        if (nl == std::string_view::npos) {
            ALT_LOG(kError, " read index header with char (\\n)  failed");
            return ALERT_ERR_FORMAT;
        }
        std::string_view line = text.substr(0, nl);
        text.remove_prefix(nl + 1);
        while (!line.empty() && line.back() == ' ') line.remove_suffix(1);
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos) {
            ALT_LOG(kError, " read index header with char (:) failed");
            return ALERT_ERR_FORMAT;
        }
        const std::string_view value = line.substr(colon + 1);
        if (value.size() > 23) {
            ALT_LOG(kError, "format of index header is error");
            return ALERT_ERR_FORMAT;
        }
        values[i] = std::string(value);
    }
    copy_text(header->idxname, sizeof header->idxname, values[0]);
    const int count = std::atoi(values[1].c_str());
    header->nCurCount = count < 0 ? 0 : static_cast<uint32_t>(count);
    return 0;
}

int read_index_record(int fd, int line, INDEX_RECORD_INFO* record) {
    if (record == nullptr) {
        ALT_LOG(kError, "parameter error");
        return -1;
    }
    char buf[ALERT_INDEX_ENTRY_LEN] = {};
    if (read_local_disk(fd, entry_offset(0, line), buf, sizeof buf, ALERT_INDEX_ENTRY_LEN) < 0) {
        ALT_LOG(kError, "call read_local_disk failed");
        return -1;
    }
    const std::string_view lno = column(buf, 65, 8);
    if (lno.empty()) {
        ALT_LOG(kError, "access overflow!");
        return ALERT_ERR_OVERFLOW;
    }
    copy_text(record->szKeyVal, sizeof record->szKeyVal, column(buf, 0, 65));
    record->nLine = to_u32(lno);
    return 0;
}

int write_index_record(int fd, int line, INDEX_RECORD_INFO record) {
    char buf[ALERT_INDEX_ENTRY_LEN + 1];
    std::snprintf(buf, sizeof buf, "%-65.64s%-8d\n", record.szKeyVal,
                  static_cast<int>(record.nLine));
    if (write_local_disk(fd, entry_offset(0, line), buf, ALERT_INDEX_ENTRY_LEN,
                         ALERT_INDEX_ENTRY_LEN) != 0) {
        ALT_LOG(kError, "call write_local_disk failed");
        return -1;
    }
    return 0;
}

int read_index_srv_id_record(int fd, int line, INDEX_RECORD_INFO* record) {
    if (record == nullptr) {
        ALT_LOG(kError, "parameter error");
        return -1;
    }
    char buf[ALERT_INDEX_SRVID_ENTRY_LEN] = {};
    if (read_local_disk(fd, entry_offset(kSrvIdIdx, line), buf, sizeof buf,
                        ALERT_INDEX_SRVID_ENTRY_LEN) < 0) {
        ALT_LOG(kError, "call read_local_disk failed");
        return -1;
    }
    const std::string_view id = column(buf, 65, 10);
    const std::string_view lno = column(buf, 75, 8);
    if (id.empty() || lno.empty()) {
        ALT_LOG(kError, "access overflow!");
        return ALERT_ERR_OVERFLOW;
    }
    copy_text(record->szKeyVal, sizeof record->szKeyVal, column(buf, 0, 65));
    record->alert_id = to_u32(id);
    record->nLine = to_u32(lno);
    ALT_LOG(kDump, "Read alert id: Line=%d,Alert_id=%d", record->nLine, record->alert_id);
    return 0;
}

int write_index_srv_id_record(int fd, int line, INDEX_RECORD_INFO record) {
    char buf[ALERT_INDEX_SRVID_ENTRY_LEN + 1];
    std::snprintf(buf, sizeof buf, "%-65.64s%-10u%-8u\n", record.szKeyVal, record.alert_id,
                  record.nLine);
    ALT_LOG(kDump, "Write alert id: Line=%d,Alert_id=%d", record.nLine, record.alert_id);
    if (write_local_disk(fd, entry_offset(kSrvIdIdx, line), buf, ALERT_INDEX_SRVID_ENTRY_LEN,
                         ALERT_INDEX_SRVID_ENTRY_LEN) != 0) {
        ALT_LOG(kError, "call write_local_disk failed");
        return -1;
    }
    return 0;
}

int move_line(int fd, long dest, long src, char* buf, int n) {
    if (buf == nullptr || n <= 0) {
        ALT_LOG(kError, "parameter (%d, %d, %d, %d) error.", fd, static_cast<int>(dest),
                static_cast<int>(src), n);
        return -1;
    }
    std::memset(buf, 0, static_cast<size_t>(n));
    if (const int e = region_lock(fd, F_RDLCK, src, n); e != 0) {
        ALT_LOG(kError, "readw_lock(%d, %d, %d) error.", fd, static_cast<int>(src), n);
        return -1;
    }
    const cs::IoOutcome moved = cs::pread_exact(fd, buf, static_cast<size_t>(n), src);
    const ssize_t got =
        moved.result == cs::IoResult::Failed ? -1 : static_cast<ssize_t>(moved.done);
    region_lock(fd, F_UNLCK, src, n);
    if (got <= 0) return static_cast<int>(got);
    set_file_flag(fd);
    if (region_lock(fd, F_WRLCK, dest, got) != 0) {
        ALT_LOG(kError, "writew_lock(%d, %d, %d) error.", fd, static_cast<int>(dest),
                static_cast<int>(got));
        return -1;
    }
    int rc = static_cast<int>(got);
    if (!cs::pwrite_all(fd, buf, static_cast<size_t>(got), dest).ok()) {
        ALT_LOG(kError, "write_line(%d, buf, %d) error.", fd, static_cast<int>(got));
        rc = -1;
    }
    region_lock(fd, F_UNLCK, dest, got);
    return rc;
}

int move_index_record(int fd, int idxtype, int start, int end, int direction) {
    const int u = entry_size(idxtype);
    const int n = end - start + 1;
    if (n <= 0 || (direction != 0 && direction != 1)) return 0;
    // Direction 1 moves start..end up by one; direction 0 moves start+1..end down by one.
    const int first = direction == 1 ? start : start + 1;
    const int entries = direction == 1 ? n : n - 1;
    if (entries <= 0) return 0;
    int chunk = entries;
    char* buf = nullptr;
    while ((buf = static_cast<char*>(std::malloc(static_cast<size_t>(chunk) * u))) == nullptr) {
        if (chunk == 1) {
            ALT_LOG(kError, "malloc(%d) failed(%d).", u, errno);
            return -1;
        }
        chunk /= 2;
    }
    int rc = 0;
    for (int done = 0; done < entries && rc == 0;) {
        const int take = std::min(chunk, entries - done);
        // Upward moves go from the end of the range so nothing is overwritten before it moved.
        const int from = direction == 1 ? first + entries - done - take : first + done;
        const long src = entry_offset(idxtype, from);
        const long dest = entry_offset(idxtype, direction == 1 ? from + 1 : from - 1);
        if (move_line(fd, dest, src, buf, take * u) < 0) {
            ALT_LOG(kError, "move_line(%d, %d, %d, buf, %d). failed", fd, static_cast<int>(dest),
                    static_cast<int>(src), take * u);
            rc = -1;
        }
        done += take;
    }
    std::free(buf);
    return rc;
}

namespace alertlog {

// Binary search of (server, id) in "srv_alt_id.idx": *found the position or -1; the result
// is the insertion position, or -1 on a read failure.
int srv_id_search(int fd, int count, const ALERT_RECORD_INFO& rec, int* found) {
    *found = -1;
    int low = 0;
    int high = count - 1;
    while (low <= high) {
        const int mid = (low + high) / 2;
        INDEX_RECORD_INFO e{};
        if (read_index_srv_id_record(fd, mid, &e) != 0) {
            ALT_LOG(kError, "read_index_srv_id_record(No. %d) failed", mid);
            return -1;
        }
        int c = std::strcmp(rec.szServer, e.szKeyVal);
        if (c == 0) c = rec.alert_id < e.alert_id ? -1 : rec.alert_id > e.alert_id ? 1 : 0;
        if (c == 0) {
            *found = mid;
            return mid;
        }
        if (c > 0) {
            low = mid + 1;
        } else {
            high = mid - 1;
        }
    }
    return low;
}

}  // namespace alertlog

namespace {

// Position after the last entry not greater than (key, line), types 1 to 4.
int search_by_nounique_line_key(int fd, int idxtype, const char* key, uint32_t line) {
    INDEX_HEADER head{};
    if (read_index_header(fd, &head) != 0) {
        ALT_LOG(kError, "read index file header failed");
        return -1;
    }
    int low = 0;
    int high = static_cast<int>(head.nCurCount) - 1;
    while (low <= high) {
        const int mid = (low + high) / 2;
        INDEX_RECORD_INFO e{};
        if (read_index_record(fd, mid, &e) != 0) {
            ALT_LOG(kError, "read index record(No. %d) failed", mid);
            return -1;
        }
        int c = compare_key(idxtype, key, e.szKeyVal);
        if (c == 0) c = line < e.nLine ? -1 : line > e.nLine ? 1 : 0;
        if (c == 0) return mid + 1;
        if (c > 0) {
            low = mid + 1;
        } else {
            high = mid - 1;
        }
    }
    return low;
}

int search_index_write_location(int fd, int idx_type, int count, const ALERT_RECORD_INFO& rec,
                                int line) {
    if (count <= 0) return 0;
    if (idx_type != kTimeIdx) {
        const int pos = search_by_nounique_line_key(fd, idx_type, index_key(rec, idx_type),
                                                    static_cast<uint32_t>(line));
        if (pos < 0) ALT_LOG(kError, "call search_by_nounique_line_key failed");
        return pos;
    }
    INDEX_RECORD_INFO first{};
    INDEX_RECORD_INFO last{};
    if (read_index_record(fd, 0, &first) != 0) {
        ALT_LOG(kError, "read index record(No. %d) failed", 0);
        return -1;
    }
    if (read_index_record(fd, count - 1, &last) != 0) {
        ALT_LOG(kError, "read index record(No. %d) failed", count - 1);
        return -1;
    }
    const char* key = rec.szServerTime;
    if (std::strcmp(key, last.szKeyVal) >= 0) return count;
    if (std::strcmp(key, first.szKeyVal) <= 0) return 0;
    for (int pos = count - 2; pos >= 0; --pos) {
        INDEX_RECORD_INFO e{};
        if (read_index_record(fd, pos, &e) != 0) {
            ALT_LOG(kError, "read index record(No. %d) failed", pos);
            return -1;
        }
        if (std::strcmp(e.szKeyVal, key) <= 0) return pos + 1;
    }
    return 0;
}

// Position of the entry of a stored record (types 0 to 4), or -1.
int search_special_record(int fd, int idxtype, const ALERT_RECORD_INFO& rec, int oldline) {
    INDEX_HEADER head{};
    if (read_index_header(fd, &head) != 0) {
        ALT_LOG(kError, "read index file header(%s) failed", idx_name[idxtype]);
        return -1;
    }
    if (idxtype == kTimeIdx) {
        INDEX_RECORD_INFO e{};
        if (read_index_record(fd, 0, &e) != 0) {
            ALT_LOG(kError, "read index record(No. 0) failed");
            return -1;
        }
        if (std::strcmp(e.szKeyVal, rec.szServerTime) == 0 &&
            e.nLine == static_cast<uint32_t>(oldline))
            return 0;
        ALT_LOG(kError, "the time.idx file was destroyed !");
        return -1;
    }
    const int after = search_by_nounique_line_key(fd, idxtype, index_key(rec, idxtype),
                                                  static_cast<uint32_t>(oldline));
    if (after > 0) {
        INDEX_RECORD_INFO e{};
        if (read_index_record(fd, after - 1, &e) != 0) {
            ALT_LOG(kError, "read index record(No. %d) failed", after - 1);
            return -1;
        }
        if (compare_key(idxtype, e.szKeyVal, index_key(rec, idxtype)) == 0 &&
            e.nLine == static_cast<uint32_t>(oldline))
            return after - 1;
    }
    ALT_LOG(kError, "specified index record  not found in file:%s ,oldline = %d", idx_name[idxtype],
            oldline);
    ALT_LOG(kError, "altinfo:alert_id = %d,szServer = %s,szServerTime = %s", rec.alert_id,
            rec.szServer, rec.szServerTime);
    return -1;
}

// Removes an index that could not be brought in step; false when the removal failed.
bool drop_index(int type) {
    ALT_LOG(kError, "Because the index file [%s] is error,will recreate the index file ...!",
            idx_name[type]);
    const std::string path = log_dir_path(idx_name[type]);
    if (!remove_if_exists(path)) {
        ALT_LOG(kError, "remove alert index file(%s) failed", path.c_str());
        return false;
    }
    return true;
}

// Inserts the entry of the new record into one open index; false when it is out of step.
bool update_one(int fd, int type, int line, const ALERT_RECORD_INFO& rec,
                const ALERT_RECORD_INFO& old, uint32_t log_count) {
    INDEX_HEADER head{};
    if (read_index_header(fd, &head) != 0) {
        ALT_LOG(kError, "read index file(%s) header failed", idx_name[type]);
        return false;
    }
    const int count = static_cast<int>(head.nCurCount);
    int found = -1;
    int loc = type == kSrvIdIdx ? srv_id_search(fd, count, rec, &found)
                                : search_index_write_location(fd, type, count, rec, line);
    if (loc < 0) {
        ALT_LOG(kError, "search index(%s) location failed", idx_name[type]);
        return false;
    }
    if (count == alt_max_count) {
        int oldpos = -1;
        if (type == kSrvIdIdx) {
            srv_id_search(fd, count, old, &oldpos);
            if (oldpos < 0) {
                ALT_LOG(kError, "call search_special_alt_id_record failed ,line = %d", line);
                return false;
            }
        } else {
            oldpos = search_special_record(fd, type, old, line);
            if (oldpos < 0) {
                ALT_LOG(kError, "call search_special_record failed");
                return false;
            }
        }
        int rc = 0;
        if (loc < oldpos) {
            rc = move_index_record(fd, type, loc, oldpos - 1, 1);
        } else if (loc > oldpos) {
            rc = move_index_record(fd, type, oldpos, loc - 1, 0);
            --loc;
        }
        if (rc != 0) {
            ALT_LOG(kError, "move index record failed");
            return false;
        }
    } else {
        // Built meanwhile by another process from a log that already held the record.
        if (head.nCurCount == log_count) return true;
        if (head.nCurCount > log_count) {
            ALT_LOG(kError, "index file(%s) holds more entries than the log", idx_name[type]);
            return false;
        }
        // Built from a log older than the last record before this one: adding this record
        // would leave the index short of the ones between.
        if (head.nCurCount + 1 < log_count) {
            ALT_LOG(kError, "index file(%s) lags the log by %u entries", idx_name[type],
                    log_count - head.nCurCount);
            return false;
        }
        if (move_index_record(fd, type, loc, count - 1, 1) != 0) {
            ALT_LOG(kError, "move index record failed");
            return false;
        }
        head.nCurCount++;
        if (write_index_header(fd, head, 1) != 0) {
            ALT_LOG(kError, "write index file(%s) header failed", idx_name[type]);
            return false;
        }
    }
    INDEX_RECORD_INFO entry{};
    entry.nLine = static_cast<uint32_t>(line);
    entry.alert_id = rec.alert_id;
    copy_text(entry.szKeyVal, sizeof entry.szKeyVal, index_key(rec, type));
    const int rc = type == kSrvIdIdx ? write_index_srv_id_record(fd, loc, entry)
                                     : write_index_record(fd, loc, entry);
    if (rc != 0) {
        ALT_LOG(kError, "write index record(No. %d) failed", loc);
        return false;
    }
    return true;
}

}  // namespace

bool alertlog::still_linked(int fd, const std::string& path) {
    struct stat a {};
    struct stat b {};
    return fstat(fd, &a) == 0 && stat(path.c_str(), &b) == 0 && a.st_ino == b.st_ino &&
           a.st_dev == b.st_dev;
}

int modify_index_file(int line, ALERT_RECORD_INFO* paltrecd, ALERT_RECORD_INFO oldalt) {
    ALT_TRACE();
    if (paltrecd == nullptr) return -1;
    Fd log(open_file(alt_name_only, O_RDWR));
    if (!log.ok()) {
        ALT_LOG(kError, "open alert file(%s) failed", alt_name_only);
        return -1;
    }
    const std::string marker = cmd_dir_path("semindex");
    if (mkdir_path(marker.c_str()) != 0) {
        ALT_LOG(kError, "call mkdir_path(%s) failed", marker.c_str());
        return -1;
    }
    ALERT_FILE_HEADER lh{};
    bool destroyed = false;
    if (read_header_keep(log.get(), &lh, &destroyed) != 0) {
        ALT_LOG(kError, "read alert file header failed");
        return -1;
    }
    int* created = index_create_flags();
    for (int i = 0; i < ALERT_INDEX_COUNT; ++i) created[i] = 0;
    int result = 0;
    for (int i = 0; i < ALERT_INDEX_COUNT; ++i) {
        Fd idx(open_file(idx_name[i], O_RDWR));
        bool in_step = false;
        if (!idx.ok()) {
            ALT_LOG(kError, "open index file(%s) failed", idx_name[i]);
        } else if (created[i] == 1) {
            SemSection sem(marker);
            if (!sem.ok()) {
                ALT_LOG(kError,
                        sem.failure() == 1 ? "get_smaphore(%s) failed" : "lock semaphore failed",
                        marker.c_str());
                result = -1;
            } else {
                created[i] = 0;
                if (!sem.release()) {
                    ALT_LOG(kError, "unlock semaphore failed");
                    result = -1;
                }
            }
            if (result != 0) {
                idx.reset();
                drop_index(i);
                break;
            }
            continue;  // the build cleared the bit already
        } else {
            in_step = update_one(idx.get(), i, line, *paltrecd, oldalt, lh.nCurCount);
        }
        if (in_step) {
            const std::string path = log_dir_path(idx_name[i]);
            // An index removed and built again while this update ran is left to its build,
            // which clears or sets the bit itself; the bit stays for the unlinked copy.
            const int bit = 1 << i;
            if (update_header(log.get(), [&](ALERT_FILE_HEADER& h) {
                    if (!still_linked(idx.get(), path)) return false;
                    h.isChanged &= ~bit;
                    return true;
                }) != 0)
                ALT_LOG(kError, "write alert file header failed");
            continue;
        }
        idx.reset();
        if (!drop_index(i)) {
            result = -1;
            break;
        }
    }
    return result;
}

int get_nextto_write(void) {
    Fd fd(open_file(idx_name[kTimeIdx], O_RDONLY));
    if (!fd.ok()) {
        ALT_LOG(kError, "open index file(%s) failed", idx_name[kTimeIdx]);
        return -1;
    }
    INDEX_RECORD_INFO e{};
    if (read_index_record(fd.get(), 0, &e) != 0) {
        ALT_LOG(kError, "read index record(No. 0) failed");
        return -1;
    }
    return static_cast<int>(e.nLine);
}

int delete_index_record(int oldline, int idxfd, int idxtype, ALERT_RECORD_INFO oldalert) {
    struct stat st {};
    if (fstat(idxfd, &st) != 0) {
        ALT_LOG(kError, "fstat failed: %d", errno);
        return -1;
    }
    if (idxtype < 0 || idxtype >= kSrvIdIdx) return -1;
    const int pos = search_special_record(idxfd, idxtype, oldalert, oldline);
    if (pos < 0) {
        ALT_LOG(kError, "call search_special_record failed");
        return pos;
    }
    if (move_index_record(idxfd, idxtype, pos, alt_max_count - 1, 0) != 0) {
        ALT_LOG(kError, "move index record failed");
        return -1;
    }
    if (ftruncate(idxfd, st.st_size - entry_size(idxtype)) != 0) {
        ALT_LOG(kError, "ftruncate failed: %d", errno);
        return -1;
    }
    return 0;
}

int remove_destroyed_file(void) {
    const std::string log = log_dir_path(alt_name_only);
    struct stat st {};
    if (stat(log.c_str(), &st) != 0) {
        ALT_LOG(kError, "stat failed - %d", errno);
    } else if (st.st_size == 0 && unlink(log.c_str()) != 0 && errno != ENOENT) {
        ALT_LOG(kError, "remove file(%s) failed - %d", log.c_str(), errno);
        return -1;
    }
    for (const char* idx : idx_name) {
        const std::string path = log_dir_path(idx);
        if (!remove_if_exists(path))
            ALT_LOG(kError, "remove file(%s) failed - %d", path.c_str(), errno);
    }
    return 0;
}
