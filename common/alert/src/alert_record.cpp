// Record lines of the alert log: the ring writer, the reader and the resizing.
//
// The writer marks the header 255 before it overwrites a slot of a full ring, so that a
// crash between the overwrite and the header rewrite leaves the indexes flagged for a
// rebuild; an append cut off the same way only lengthens the file, which the daemon's
// open cuts back (file_check).
#include <sys/stat.h>
#include <sys/time.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "alert_internal.h"

using namespace alertlog;

namespace {

long slot_offset(int hlen, long line) {
    return hlen + ALERT_RECORD_LINE_LEN * line;
}

// The name under which this server's own alerts are stored.
std::string local_server_name() {
    if (local_svr != nullptr && local_svr->svr_name != nullptr) return local_svr->svr_name;
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    return host;
}

}  // namespace

int quick_compare(const void* a, const void* b) {
    // Wraps like the 32-bit subtraction it stands for, without signed overflow.
    return static_cast<int32_t>(static_cast<uint32_t>(*static_cast<const int32_t*>(a)) -
                                static_cast<uint32_t>(*static_cast<const int32_t*>(b)));
}

int read_alert_record(int fd, int line, ALERT_RECORD_INFO* record) {
    if (record == nullptr) return -1;
    const int hlen = get_header_length(fd);
    if (hlen < 0) {
        ALT_LOG(kError, "get alert file header length failed");
        return -1;
    }
    char buf[ALERT_RECORD_LINE_LEN] = {};
    if (read_local_disk(fd, slot_offset(hlen, line), buf, sizeof buf, ALERT_RECORD_LINE_LEN) < 0) {
        ALT_LOG(kError, "call read_local_disk failed");
        return -1;
    }
    return parse_record(buf, record);
}

int write_alert_record(int fd, int line, ALERT_RECORD_INFO record, ALERT_FILE_HEADER header,
                       int islocal, int caller) {
    ALT_TRACE();
    const uint32_t max = static_cast<uint32_t>(alt_max_count);
    if (line < 0 || line >= alt_max_count) {
        ALT_LOG(kError, "writing line error!<line = %d,max count = %d>", line, alt_max_count);
        return -1;
    }
    if (check_alert_record_info(record) != 0) return 1;
    if (islocal != 1) get_current_localtime(record.szWriteTime, sizeof record.szWriteTime);
    const int hlen = get_header_length(fd);
    if (hlen < 0) {
        ALT_LOG(kError, "get alert file header length error");
        return -1;
    }
    const std::string text = format_record(record);
    ALERT_RECORD_INFO old{};
    const bool full = header.nCurCount == max;
    if (full) {
        const int rc = read_alert_record(fd, line, &old);
        if (rc == ALERT_ERR_OVERFLOW) {
            // An unreadable slot is still overwritten; the index update then misses the
            // old entry and has the indexes built again.
            old = ALERT_RECORD_INFO{};
        } else if (rc != 0) {
            ALT_LOG(kError, "read alert record(No. %d) failed", header.nCurToWrite);
            return -1;
        }
    }
    const long offset = slot_offset(hlen, line);
    if (offset < hlen || offset > slot_offset(hlen, alt_max_count - 1)) {
        ALT_LOG(kError, "writing offset error!<off_set = %d,max count = %d,headerlen = %d>",
                static_cast<int>(offset), alt_max_count, hlen);
        return -1;
    }
    if (full && caller == 1 && update_header(fd, [](ALERT_FILE_HEADER& h) {
                                   h.isChanged = ALERT_CHANGED_ALL;
                                   return true;
                               }) != 0) {
        ALT_LOG(kError, "write alert file header failed");
        return -1;
    }
    if (write_local_disk(fd, offset, text.data(), ALERT_RECORD_LINE_LEN, ALERT_RECORD_LINE_LEN) !=
        0) {
        ALT_LOG(kError, "call write_local_disk failed");
        return -1;
    }
    ALT_LOG(kInfo, "alert record after write to local file ");
    ALT_LOG(kInfo, "alert_id = %d,szServer = %s, szServerTime = %s", record.alert_id,
            record.szServer, record.szServerTime);
    bool now_full = full;
    if (header.nCurCount < max) {
        header.nCurCount++;
        header.nCurToWrite++;
        if (header.nCurCount == max) {
            now_full = true;
            if (caller == 1) {
                const int next = get_nextto_write();
                if (next < 0) {
                    ALT_LOG(kError, "call get_nexto_write failed");
                    return -1;
                }
                header.nCurToWrite = static_cast<uint32_t>(next);
            }
        }
    }
    // The counts, the flags and the id go out in one rewrite.
    header.isChanged = ALERT_CHANGED_ALL;
    if (islocal == 1 && caller == 1)
        header.current_alert_id =
            record.alert_id == UINT32_MAX ? header.current_alert_id + 1 : record.alert_id;
    if (write_alert_header(fd, header, 1) != 0) {
        ALT_LOG(kError, "write alert file header failed");
        return -1;
    }
    if (caller != 1) return 0;
    if (modify_index_file(line, &record, old) != 0) ALT_LOG(kError, "modify index file failed");
    if (now_full) {
        const int next = get_nextto_write();
        if (next < 0) {
            ALT_LOG(kError, "call get_nexto_write failed");
            return -1;
        }
        if (update_header(fd, [&](ALERT_FILE_HEADER& h) {
                h.nCurToWrite = static_cast<uint32_t>(next);
                return true;
            }) != 0) {
            ALT_LOG(kError, "write alert file header failed");
            return -1;
        }
    }
    return 0;
}

namespace {

int finish_adjust() {
    ALT_LOG(kInfo, "adjust log file succeed !!!!!");
    return 0;
}

// Copies the newest n of the k records, in time order, into a new log and puts it in place.
int rebuild_log(int logfd, uint32_t k, uint32_t n) {
    const std::string tmp = log_dir_path(kTmpLogName);
    // A file left by an interrupted resizing would leave its tail beyond the new records.
    Fd tfd(open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!tfd.ok()) {
        ALT_LOG(kError, "open alert temporary file failed");
        return -1;
    }
    auto fail = [&] {
        tfd.reset();
        unlink(tmp.c_str());
        return -1;
    };
    ALERT_FILE_HEADER fresh{};
    init_header_data(&fresh);
    prepare_header_field(&fresh);
    fresh.nMaxCount = n;
    if (write_alert_header(tfd.get(), fresh, 0) != 0) {
        ALT_LOG(kError, "write alert header failed");
        return fail();
    }
    Fd idx(open_file(idx_name[kTimeIdx], O_RDWR));
    if (!idx.ok()) {
        ALT_LOG(kError, "open index file(%s) failed", idx_name[kTimeIdx]);
        return fail();
    }
    const std::string me = local_server_name();
    uint32_t highest = 0;
    const uint32_t d = k - n;
    for (uint32_t i = d; i < k; ++i) {
        INDEX_RECORD_INFO entry{};
        if (read_index_record(idx.get(), static_cast<int>(i), &entry) != 0) {
            ALT_LOG(kError, "read index record (No. %d) failed", static_cast<int>(i));
            return fail();
        }
        ALERT_RECORD_INFO rec{};
        if (read_alert_record(logfd, static_cast<int>(entry.nLine), &rec) != 0) {
            ALT_LOG(kError, "read alert record(No. %d) failed", static_cast<int>(entry.nLine));
            return fail();
        }
        if (write_alert_record(tfd.get(), static_cast<int>(i - d), rec, fresh, 1, 2) != 0) {
            ALT_LOG(kError, "write alert record into tmp file (No. %d) failed",
                    static_cast<int>(i - d));
            return fail();
        }
        if (me == rec.szServer && rec.alert_id > highest) highest = rec.alert_id;
    }
    fresh.nCurCount = n;
    fresh.nCurToWrite = 0;
    fresh.isChanged = ALERT_CHANGED_ALL;
    fresh.current_alert_id = highest;
    if (write_alert_header(tfd.get(), fresh, 1) != 0) {
        ALT_LOG(kError, "write alert file header failed");
        return fail();
    }
    if (rename(tmp.c_str(), log_dir_path(alt_name_only).c_str()) != 0) {
        ALT_LOG(kError, "Rename alert file failed.%d", errno);
        return fail();
    }
    return 0;
}

}  // namespace

int adjust_alert_record(int newsize) {
    ALT_TRACE();
    if (newsize <= 0) return 0;
    const uint32_t n = static_cast<uint32_t>(newsize);
    ViewLock view(true);
    if (!view.ok()) return -1;
    Fd fd(open_file(alt_name_only, O_RDWR));
    if (!fd.ok()) {
        ALT_LOG(kError, "open alert file failed");
        return -1;
    }
    struct stat st {};
    if (fstat(fd.get(), &st) != 0) {
        ALT_LOG(kError, "fstat failed: %d", errno);
        return -1;
    }
    ALERT_FILE_HEADER h{};
    if (read_alert_header(fd.get(), &h) != 0) {
        ALT_LOG(kError, "read alert file header failed");
        return -1;
    }
    const uint32_t m = h.nMaxCount;
    const uint32_t k = h.nCurCount;
    if (n > m || k <= n) {
        int next = static_cast<int>(k);
        if (n < m && k == n) {
            next = get_nextto_write();
            if (next < 0) {
                ALT_LOG(kError, "call get_nexto_write failed");
                return -1;
            }
        } else if (n < m) {
            next = static_cast<int>(h.nCurToWrite);
        }
        if (update_header(fd.get(), [&](ALERT_FILE_HEADER& hh) {
                hh.nMaxCount = n;
                hh.nCurToWrite = static_cast<uint32_t>(next);
                return true;
            }) != 0) {
            ALT_LOG(kError, "write alert file header failed");
            return -1;
        }
        return finish_adjust();
    }
    if (rebuild_log(fd.get(), k, n) != 0) return -1;
    fd.reset();
    if (recreate_index_files() != 0) {
        ALT_LOG(kError, "recreate_index_files error.");
        return -1;
    }
    Fd nfd(open_file(alt_name_only, O_RDWR));
    if (!nfd.ok()) {
        ALT_LOG(kError, "open alert file failed");
        return -1;
    }
    const int next = get_nextto_write();
    if (next < 0) {
        ALT_LOG(kError, "call get_nexto_write failed");
        return -1;
    }
    if (update_header(nfd.get(), [&](ALERT_FILE_HEADER& hh) {
            hh.nCurToWrite = static_cast<uint32_t>(next);
            return true;
        }) != 0) {
        ALT_LOG(kError, "read alert file header failed");
        return -1;
    }
    return finish_adjust();
}
