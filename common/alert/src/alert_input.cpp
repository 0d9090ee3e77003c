// How records enter the alert log (the input file of the producers, udp_write_disk of the
// daemon), the check of the log on every open, and the per-server id queries over
// "srv_alt_id.idx" that the synchronisation between servers is built on.
#include <sys/stat.h>
#include <sys/time.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "alert_internal.h"
#include "alert_msg_internal.h"

ty_svrlist* local_svr = nullptr;
ty_svrlist* server_list_head = nullptr;
ty_svrlist* new_server_list = nullptr;
ty_svrlist* servers_not_reply = nullptr;
int get_maxalertid_localserver_now = 0;
int start_write_local_logfile = 0;
int start_count_time_for_maxalertid_localserver = 0;

using namespace alertlog;

namespace alertlog {
int read_header_keep(int fd, ALERT_FILE_HEADER* h, bool* destroyed);
int region_lock(int fd, short type, off_t offset, off_t len);
}  // namespace alertlog

int get_current_localtime(char* s, int size) {
    if (s == nullptr || size <= 0) return 0;
    std::memset(s, 0, static_cast<size_t>(size));
    timeval tv{};
    gettimeofday(&tv, nullptr);
    tm local{};
    if (localtime_r(&tv.tv_sec, &local) == nullptr) return 0;
    char text[64];
    const size_t n = strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S", &local);
    if (n == 0) return 0;
    std::snprintf(text + n, sizeof text - n, ".%03d", static_cast<int>(tv.tv_usec / 1000));
    copy_text(s, static_cast<size_t>(size), text);
    return static_cast<int>(strlen(s));
}

void set_file_flag(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0) {
        ALT_LOG(kWarn, "fcntl(F_GETFL) failed");
        return;
    }
    if ((flags & O_SYNC) == O_SYNC) return;
    if (fcntl(fd, F_SETFL, flags | O_SYNC) != 0) ALT_LOG(kWarn, "fcntl(F_SETFL) failed");
}

int alert_log_lib_write(ALERT_RECORD_INFO* paltrecd) {
    ALT_TRACE();
    if (paltrecd == nullptr) {
        ALT_LOG(kError, "parameter error.");
        return -1;
    }
    ALERT_RECORD_INFO& r = *paltrecd;
    r.szAlertMessage[511] = '\0';
    const int level =
        std::atoi(std::string(r.szLevel, strnlen(r.szLevel, sizeof r.szLevel)).c_str());
    copy_text(r.szLevel, sizeof r.szLevel, level == 1 ? "1" : level == 2 ? "2" : "3");
    int rc = -1;
    {
        Fd fd(open_file(alt_name_temp, O_RDWR));
        struct stat st {};
        if (!fd.ok()) {
            ALT_LOG(kError, "open alert temporary file failed");
        } else if (fstat(fd.get(), &st) != 0) {
            ALT_LOG(kError, "fstat failed: %d", errno);
        } else if (st.st_size > ALERT_TEMP_FILE_LIMIT) {
            ALT_LOG(kError, "temporary file's size is too large,alert can not be wrote");
        } else {
            get_current_localtime(r.szWriteTime, sizeof r.szWriteTime);
            const std::string line = format_record(r);
            // Whole-file lock against the daemon's read-and-empty and other producers; the
            // mutex does the same for this process's threads.
            std::lock_guard guard(input_mutex());
            if (const int e = region_lock(fd.get(), F_WRLCK, 0, 0); e != 0) {
                ALT_LOG(kError, "call writew_lock failed: %d", e);
            } else {
                if (lseek(fd.get(), 0, SEEK_END) < 0) {
                    ALT_LOG(kError, "lseek failed: %d", errno);
                } else if (write_line(fd.get(), line.data(), ALERT_RECORD_LINE_LEN) !=
                           ALERT_RECORD_LINE_LEN) {
                    ALT_LOG(kError, "write data disk failed");
                } else {
                    rc = 0;
                }
                if (const int u = region_lock(fd.get(), F_UNLCK, 0, 0); u != 0) {
                    ALT_LOG(kError, "call un_lock failed: %d", u);
                    rc = -1;
                }
            }
        }
    }
    ALT_LOG(kInfo, "save alert to local file:%.24s,%.32s,%.8s,%.8s,%.100s ", r.szServerTime,
            r.szModType, r.szEventID, r.szLevel, r.szAlertMessage);
    return rc;
}

int udp_write_disk(const char* buf, int len, int islocal) {
    ALT_TRACE();
    if (buf == nullptr) {
        ALT_LOG(kError, "parameter error");
        return -1;
    }
    // One writer at a time within the process: the writer trusts its own header reading.
    static std::mutex writer;
    std::lock_guard guard(writer);
    ViewLock view(true);
    if (!view.ok()) return -1;
    Fd fd(open_file(alt_name_only, O_RDWR));
    if (!fd.ok()) {
        ALT_LOG(kError, "open alert file failed");
        return -1;
    }
    if (len < static_cast<int>(sizeof(ALERT_RECORD_INFO))) {
        ALT_LOG(kError, "the alert data length is wrong");
        return -1;
    }
    ALERT_RECORD_INFO rec;
    std::memcpy(&rec, buf, sizeof rec);
    ALERT_FILE_HEADER h{};
    bool destroyed = false;
    if (read_header_keep(fd.get(), &h, &destroyed) != 0) {
        ALT_LOG(kError, "read alert file header failed");
        return -1;
    }
    if (h.isChanged != 0 && h.isChanged != ALERT_CHANGED_POLL) {
        const int rc = check_index_file_status();
        if (rc != 0) return rc;
    }
    const int rc =
        write_alert_record(fd.get(), static_cast<int>(h.nCurToWrite), rec, h, islocal, 1);
    if (rc != 0) {
        ALT_LOG(kError, "write alert record failed");
        return rc < 0 ? -1 : rc;
    }
    return 0;
}

void add_to_new_serverlist_all(void) {
    ALT_TRACE();
    if (local_svr == nullptr) {
        ALT_LOG(kError, "local_svr is NULL");
        return;
    }
    StateLock lock;
    // Until this server's newest id is known again, no input record may be numbered.
    get_maxalertid_localserver_now = 0;
    start_write_local_logfile = 0;
    al_sync_data req{};
    copy_text(req.sync_svr, sizeof req.sync_svr, local_svr->svr_name);
    if (request_max_alertid_localserver(&req) != 0)
        ALT_LOG(kError, "send request all alert id message failed");
    start_count_time_for_maxalertid_localserver = 1;
    // The new log lacks everything: fetch it again from every other server.
    for (ty_svrlist* s = server_list_head; s != nullptr; s = s->next) {
        if (std::strcmp(s->svr_name, local_svr->svr_name) == 0) continue;
        if (add_to_server_list(&new_server_list, s) != 0)
            ALT_LOG(kError, "add server(%s) to new server list failed", s->svr_name);
    }
}

int file_check(const char* name, int fd) {
    if (name == nullptr || std::strcmp(name, alt_name_only) != 0) return 0;
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        ALT_LOG(kError, "fstat failed: %d", errno);
        close(fd);
        return -1;
    }
    ALERT_FILE_HEADER h{};
    bool destroyed = false;
    int rc = 0;
    long expected = 0;
    if (read_header_keep(fd, &h, &destroyed) != 0) {
        ALT_LOG(kError, "read alert file header failed");
        rc = -1;
    } else if (const int hlen = get_header_length(fd); hlen < 0) {
        ALT_LOG(kError, "get alert file header length error");
        rc = -1;
    } else {
        expected = hlen + static_cast<long>(h.nCurCount) * ALERT_RECORD_LINE_LEN;
        if (st.st_size == expected) return 0;
        rc = 1;
        if (local_svr == nullptr) {
            ALT_LOG(kError, "alert log file is not normal (size = %d):althead.nCurCount = %d",
                    static_cast<int>(st.st_size), h.nCurCount);
            close(fd);
            return 1;
        }
        // An append cut off before its header rewrite: the counted records are whole.
        if (st.st_size > expected && st.st_size <= expected + ALERT_RECORD_LINE_LEN) {
            ALT_LOG(kError,
                    "alert log file is longer than its records (size = %d):althead.nCurCount = %d, "
                    "cut back",
                    static_cast<int>(st.st_size), h.nCurCount);
            // By path: the opener may hold the log read-only.
            if (truncate(log_dir_path(alt_name_only).c_str(), expected) == 0) return 0;
            ALT_LOG(kError, "truncate failed: %d", errno);
        }
        ALT_LOG(kError,
                "alert log file is not normal so delete it(size = %d):althead.nCurCount = %d",
                static_cast<int>(st.st_size), h.nCurCount);
    }
    close(fd);
    if (destroyed) {
        // read_header_keep already removed the empty log and the indexes.
        add_to_new_serverlist_all();
        return rc;
    }
    // Kept aside rather than deleted: a log damaged by a crash still holds its records.
    const std::string log = log_dir_path(alt_name_only);
    if (rename(log.c_str(), log_dir_path(kBadLogName).c_str()) != 0 && errno != ENOENT)
        ALT_LOG(kError, "remove file(%s) failed.", log.c_str());
    for (const char* idx : idx_name) {
        const std::string path = log_dir_path(idx);
        if (!remove_if_exists(path)) ALT_LOG(kError, "remove file(%s) failed.", path.c_str());
    }
    add_to_new_serverlist_all();
    return rc;
}

namespace {

// One of the index files opened for reading with its header.
struct OpenIndex {
    Fd fd;
    INDEX_HEADER head{};
    int rc = 0;  // 0, or the failure to return
};

OpenIndex open_index(int type) {
    OpenIndex ix;
    ix.fd = Fd(open_file(idx_name[type], O_RDONLY));
    if (!ix.fd.ok()) {
        ALT_LOG(kError, "open index file(%s) failed", idx_name[type]);
        ix.rc = -1;
    } else if (read_index_header(ix.fd.get(), &ix.head) != 0) {
        ALT_LOG(kError, "read index file(%s) header failed", idx_name[type]);
        ix.rc = -1;
    }
    return ix;
}

// (server, id) order of "srv_alt_id.idx".
int compare_srv_id(const char* server, uint32_t id, const INDEX_RECORD_INFO& e) {
    const int c = std::strcmp(server, e.szKeyVal);
    if (c != 0) return c;
    return id < e.alert_id ? -1 : id > e.alert_id ? 1 : 0;
}

// Reads the entry at pos; false after logging a failure.
bool srv_entry(int fd, int pos, INDEX_RECORD_INFO* e) {
    if (read_index_srv_id_record(fd, pos, e) != 0) {
        ALT_LOG(kError, "read index record(No. %d) failed", pos);
        return false;
    }
    return true;
}

// First position whose (server, id) is not less than the given one; -1 on a read failure.
int lower_bound(int fd, int count, const char* server, uint32_t id) {
    int lo = 0;
    int hi = count;
    while (lo < hi) {
        const int mid = lo + (hi - lo) / 2;
        INDEX_RECORD_INFO e{};
        if (!srv_entry(fd, mid, &e)) return -1;
        if (compare_srv_id(server, id, e) > 0) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return lo;
}

// Whether position pos holds (server, id); -1 on a read failure.
int holds(int fd, int count, int pos, const char* server, uint32_t id) {
    if (pos < 0 || pos >= count) return 0;
    INDEX_RECORD_INFO e{};
    if (!srv_entry(fd, pos, &e)) return -1;
    return compare_srv_id(server, id, e) == 0 ? 1 : 0;
}

// The last k >= 0 such that positions pos..pos+k hold ids id..id+k of the server, found by
// a binary search (ids of one server are distinct and ascending).
int run_end(int fd, int count, int pos, const char* server, uint32_t id, int step, int* k_out) {
    int lo = 0;
    int hi = step > 0 ? count - 1 - pos : pos;
    while (lo < hi) {
        const int mid = lo + (hi - lo + 1) / 2;
        const uint32_t want =
            step > 0 ? id + static_cast<uint32_t>(mid) : id - static_cast<uint32_t>(mid);
        if (step < 0 && static_cast<uint32_t>(mid) >= id) {
            hi = mid - 1;
            continue;
        }
        const int h = holds(fd, count, pos + step * mid, server, want);
        if (h < 0) return -1;
        if (h == 1) {
            lo = mid;
        } else {
            hi = mid - 1;
        }
    }
    *k_out = lo;
    return 0;
}

}  // namespace

int get_server_name(char (*server_name_list)[ALERT_SERVER_NAME_LEN]) {
    ALT_TRACE();
    if (server_name_list == nullptr) {
        ALT_LOG(kError, "parameter error");
        return -1;
    }
    OpenIndex ix = open_index(1);
    if (ix.rc != 0) return -1;
    if (ix.head.nCurCount == 0) {
        ALT_LOG(kInfo, "there is no alert log now");
        return 1;
    }
    INDEX_RECORD_INFO e{};
    if (read_index_record(ix.fd.get(), 0, &e) != 0) {
        ALT_LOG(kError, "read index record(No. 0) failed");
        return -1;
    }
    int slots = 0;
    copy_text(server_name_list[slots++], ALERT_SERVER_NAME_LEN, e.szKeyVal);
    for (int pos = 1; pos < static_cast<int>(ix.head.nCurCount); ++pos) {
        if (read_index_record(ix.fd.get(), pos, &e) != 0) {
            ALT_LOG(kError, "read index record(No. %d) failed", pos);
            return -1;
        }
        if (std::strcmp(e.szKeyVal, server_name_list[slots - 1]) == 0) continue;
        // The callers' lists hold ALERT_SERVER_LIST_MAX names.
        if (slots == ALERT_SERVER_LIST_MAX) break;
        copy_text(server_name_list[slots++], ALERT_SERVER_NAME_LEN, e.szKeyVal);
    }
    return 0;
}

int get_alert_id(const char* svrname, uint32_t from_id, uint32_t* id, int flag) {
    ALT_TRACE();
    if (svrname == nullptr || id == nullptr) {
        ALT_LOG(kError, "parameter error");
        return -1;
    }
    ALT_LOG(kTrace, "svrname = %s, from_id = %u, flag = %d", svrname, from_id, flag);
    OpenIndex ix = open_index(kSrvIdIdx);
    if (ix.rc != 0) return -1;
    const int fd = ix.fd.get();
    const int count = static_cast<int>(ix.head.nCurCount);
    auto none = [&] {
        *id = flag == 1 ? from_id : 0;
        return 1;
    };
    if (count == 0) {
        ALT_LOG(kInfo, "alert log file is empty");
        return none();
    }
    const int first = lower_bound(fd, count, svrname, 0);
    if (first < 0) return -1;
    INDEX_RECORD_INFO e{};
    if (first >= count || (srv_entry(fd, first, &e) && std::strcmp(e.szKeyVal, svrname) != 0)) {
        ALT_LOG(kInfo, "there is no alert log of server(%s) now", svrname);
        return none();
    }
    if (from_id == 0) {
        // The greatest id: the entry before the first of the next server.
        const int after = lower_bound(fd, count, svrname, UINT32_MAX);
        if (after < 0) return -1;
        int last = after;
        if (holds(fd, count, after, svrname, UINT32_MAX) != 1) last = after - 1;
        if (!srv_entry(fd, last, &e)) return -1;
        *id = e.alert_id;
        ALT_LOG(kInfo, "max alert id in get all alert id = %d", *id);
        return 0;
    }
    const int pos = lower_bound(fd, count, svrname, from_id);
    if (pos < 0) return -1;
    const int present = holds(fd, count, pos, svrname, from_id);
    if (present < 0) return -1;
    if (present == 1) {
        if (flag == 1) {
            int k = 0;
            if (run_end(fd, count, pos, svrname, from_id, -1, &k) != 0) return -1;
            const uint32_t low = from_id - static_cast<uint32_t>(k);
            *id = low > 1 ? low - 1 : 1;
        } else {
            *id = from_id;
        }
    } else if (flag == 1) {
        *id = from_id;
    } else {
        *id = 0;
        if (pos > 0) {
            if (!srv_entry(fd, pos - 1, &e)) return -1;
            if (std::strcmp(e.szKeyVal, svrname) == 0) *id = e.alert_id;
        }
    }
    ALT_LOG(kTrace, "the found alert id of server(%s) is %ld", svrname, static_cast<long>(*id));
    return 0;
}

int get_alert_log(const char* svrname, uint32_t from_id, int* alert_num, char* alert_buf) {
    ALT_TRACE();
    if (svrname == nullptr || alert_num == nullptr || alert_buf == nullptr) {
        ALT_LOG(kError, "parameter error");
        return -1;
    }
    OpenIndex ix = open_index(kSrvIdIdx);
    if (ix.rc != 0) return -1;
    const int fd = ix.fd.get();
    const int count = static_cast<int>(ix.head.nCurCount);
    ALT_LOG(kTrace, "current alert count is: %d", count);
    if (count == 0) {
        ALT_LOG(kInfo, "alert log file is empty");
        *alert_num = 0;
        return 1;
    }
    int pos = lower_bound(fd, count, svrname, from_id);
    if (pos < 0) return -1;
    INDEX_RECORD_INFO e{};
    if (pos >= count || !srv_entry(fd, pos, &e) || std::strcmp(e.szKeyVal, svrname) != 0) {
        *alert_num = 0;
        return 0;
    }
    Fd log(open_file(alt_name_only, O_RDONLY));
    if (!log.ok()) {
        ALT_LOG(kError, "open alert file(%s) failed", alt_name_only);
        return -1;
    }
    int copied = 0;
    for (; pos < count && copied < *alert_num; ++pos) {
        if (!srv_entry(fd, pos, &e)) return -1;
        if (std::strcmp(e.szKeyVal, svrname) != 0) break;
        ALERT_RECORD_INFO rec{};
        if (read_alert_record(log.get(), static_cast<int>(e.nLine), &rec) != 0) {
            ALT_LOG(kError, "read alert record(line:%d) failed", e.nLine);
            return -1;
        }
        std::memcpy(alert_buf + static_cast<size_t>(copied) * ALERT_LOG_BUF_STRIDE, &rec,
                    sizeof rec);
        ++copied;
    }
    *alert_num = copied;
    return 0;
}

int get_back_notcont_alert_id(const char* svrname, uint32_t from_id, uint32_t* id) {
    ALT_TRACE();
    if (svrname == nullptr || id == nullptr || from_id == 0) {
        ALT_LOG(kError, "parameter error");
        return -1;
    }
    *id = from_id;
    OpenIndex ix = open_index(kSrvIdIdx);
    if (ix.rc != 0) return -1;
    const int fd = ix.fd.get();
    const int count = static_cast<int>(ix.head.nCurCount);
    if (count == 0) {
        ALT_LOG(kInfo, "alert log file is empty");
        return 0;
    }
    const int pos = lower_bound(fd, count, svrname, from_id);
    if (pos < 0) return -1;
    const int present = holds(fd, count, pos, svrname, from_id);
    if (present < 0) return -1;
    if (present == 0) return 0;
    int k = 0;
    if (run_end(fd, count, pos, svrname, from_id, 1, &k) != 0) return -1;
    *id = from_id + static_cast<uint32_t>(k) + 1;
    return 0;
}
