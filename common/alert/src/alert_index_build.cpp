// The read side of the index files and their repair: range searches by time and by key,
// the duplicate check, building an index from the log, and the check that removes every
// index the log header marks as lagging.
//
// A build writes into an unnamed file and links it into place only when complete, so no
// reader meets a header without its entries; EEXIST means another process built it first.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "alert_internal.h"

using namespace alertlog;

int search_by_date(int fd, const char* sdate, int compare) {
    if (sdate == nullptr) {
        ALT_LOG(kError, "parameter error");
        return -1;
    }
    INDEX_HEADER head{};
    if (read_index_header(fd, &head) != 0) {
        ALT_LOG(kError, "read index file header failed");
        return -1;
    }
    const int count = static_cast<int>(head.nCurCount);
    if (count == 0) {
        ALT_LOG(kError, "there is no alert now");
        return -1;
    }
    auto key_at = [&](int pos, INDEX_RECORD_INFO* e) {
        if (read_index_record(fd, pos, e) != 0) {
            ALT_LOG(kError, "read index record(No. %d) failed", pos);
            return false;
        }
        return true;
    };
    int low = 0;
    int high = count - 1;
    while (low <= high) {
        const int mid = (low + high) / 2;
        INDEX_RECORD_INFO e{};
        if (!key_at(mid, &e)) return -1;
        const int c = std::strcmp(sdate, e.szKeyVal);
        if (c == 0) {
            int pos = mid;
            const int step = compare == 0 ? -1 : 1;
            for (;;) {
                const int next = pos + step;
                if (next < 0 || next >= count) break;
                if (!key_at(next, &e)) return -1;
                if (std::strcmp(sdate, e.szKeyVal) != 0) break;
                pos = next;
            }
            return pos;
        }
        if (c > 0) {
            low = mid + 1;
        } else {
            high = mid - 1;
        }
    }
    if (compare == 0) return low == count ? -2 : low;
    return low == 0 ? -2 : low - 1;
}

int search_by_nounique_key(int fd, int idxtype, const char* strkey, int* begin, int* end,
                           int* firL) {
    if (strkey == nullptr || begin == nullptr || end == nullptr || firL == nullptr) {
        ALT_LOG(kError, "parameter error");
        return -1;
    }
    INDEX_HEADER head{};
    if (read_index_header(fd, &head) != 0) {
        ALT_LOG(kError, "read index file header failed");
        return -1;
    }
    const int count = static_cast<int>(head.nCurCount);
    // cmp(pos) < 0: key before the entry; the first position whose entry is not smaller
    // (or greater, when `upper`) than the key.
    auto bound = [&](int lo, int hi, bool upper, int* out) {
        while (lo < hi) {
            const int mid = lo + (hi - lo) / 2;
            INDEX_RECORD_INFO e{};
            if (read_index_record(fd, mid, &e) != 0) {
                ALT_LOG(kError, "read index record(No. %d) failed", mid);
                return false;
            }
            const int c = compare_key(idxtype, e.szKeyVal, strkey);
            if (c < 0 || (upper && c == 0)) {
                lo = mid + 1;
            } else {
                hi = mid;
            }
        }
        *out = lo;
        return true;
    };
    int first = 0;
    if (!bound(0, count, false, &first)) return -1;
    bool found = false;
    if (first < count) {
        INDEX_RECORD_INFO e{};
        if (read_index_record(fd, first, &e) != 0) {
            ALT_LOG(kError, "read index record(No. %d) failed", first);
            return -1;
        }
        found = compare_key(idxtype, e.szKeyVal, strkey) == 0;
    }
    if (!found) {
        *begin = -1;
        *end = -1;
        *firL = first - 1;
        return 0;
    }
    int after = 0;
    if (!bound(first, count, true, &after)) return -1;
    *begin = first;
    *end = after - 1;
    return 0;
}

int check_dup_alert(const char* buf) {
    ALT_TRACE();
    int result = -1;
    if (buf == nullptr) {
        ALT_LOG(kError, "parameter error");
    } else {
        ALERT_RECORD_INFO rec;
        std::memcpy(&rec, buf, sizeof rec);
        rec.szServer[sizeof rec.szServer - 1] = '\0';
        Fd fd(open_file(idx_name[kSrvIdIdx], O_RDONLY));
        INDEX_HEADER head{};
        if (!fd.ok()) {
            ALT_LOG(kError, "open index file(%s) failed", idx_name[kSrvIdIdx]);
        } else if (read_index_header(fd.get(), &head) != 0) {
            ALT_LOG(kError, "read srv_alt_id index file header failed");
        } else {
            int found = -1;
            if (srv_id_search(fd.get(), static_cast<int>(head.nCurCount), rec, &found) < 0) {
                ALT_LOG(kError, "search_special_alt_id_record failed");
            } else {
                result = found >= 0 ? 1 : 0;
            }
        }
    }
    ALT_LOG(kNote, "check duplicate finished, duplicate = %d[0-not duplicated, 1-duplicated]",
            result);
    return result;
}

namespace {

struct Node {
    int32_t line;
    std::string key;
    std::string server;  // tie-breaker of the time index
    uint32_t number;     // tie-breaker of the others: the line, or the alert id
};

bool node_less(int type, const Node& a, const Node& b) {
    const int c = compare_key(type, a.key.c_str(), b.key.c_str());
    if (c != 0) return c < 0;
    if (type == kTimeIdx) {
        const int s = std::strcmp(a.server.c_str(), b.server.c_str());
        if (s != 0) return s < 0;
        return a.line < b.line;
    }
    return a.number < b.number;
}

std::string entries_text(int type, const std::vector<Node>& nodes) {
    std::string out;
    out.reserve(nodes.size() * static_cast<size_t>(type == kSrvIdIdx ? 84 : 74));
    char buf[128];
    for (const Node& n : nodes) {
        if (type == kSrvIdIdx) {
            std::snprintf(buf, sizeof buf, "%-65.64s%-10u%-8u\n", n.key.c_str(), n.number,
                          static_cast<uint32_t>(n.line));
        } else {
            std::snprintf(buf, sizeof buf, "%-65.64s%-8d\n", n.key.c_str(), n.line);
        }
        out += buf;
    }
    return out;
}

}  // namespace

namespace alertlog {

namespace {

// One build from the log as it is now; *replaced when a new log was put in place (with its
// indexes removed) while this one was read, so that nothing built from it may be placed.
int build_from_log(const char* idx, int type, bool* placed, bool* replaced) {
    Fd log(open_file(alt_name_only, O_RDWR));
    if (!log.ok()) {
        ALT_LOG(kError, "open alert file failed");
        return -1;
    }
    ALERT_FILE_HEADER start{};
    bool destroyed = false;
    if (const int rc = read_header_keep(log.get(), &start, &destroyed); rc != 0) {
        ALT_LOG(kError, "read alert file header failed");
        return rc;
    }
    const uint32_t count = start.nCurCount;
    std::vector<Node> nodes;
    nodes.reserve(count);
    for (uint32_t line = 0; line < count; ++line) {
        ALERT_RECORD_INFO rec{};
        if (read_alert_record(log.get(), static_cast<int>(line), &rec) != 0) {
            ALT_LOG(kError, "read alert record(No. %d) failed", static_cast<int>(line));
            return -1;
        }
        nodes.push_back(Node{static_cast<int32_t>(line), index_key(rec, type), rec.szServer,
                             type == kSrvIdIdx ? rec.alert_id : line});
    }
    std::stable_sort(nodes.begin(), nodes.end(),
                     [type](const Node& a, const Node& b) { return node_less(type, a, b); });
    const std::string path = log_dir_path(idx);
    if (mkdir_path(path.c_str()) != 0) {
        ALT_LOG(kError, "call mkdir_path(%s) failed", path.c_str());
        return -1;
    }
    std::string named;
    Fd tmp = make_unnamed(&named);
    if (!tmp.ok()) {
        ALT_LOG(kError, "create file(%s) failed", path.c_str());
        return -1;
    }
    auto drop_named = [&] {
        if (!named.empty()) unlink(named.c_str());
    };
    INDEX_HEADER head{};
    init_index_header(&head, idx);
    head.nCurCount = count;
    const std::string body = entries_text(type, nodes);
    if (write_index_header(tmp.get(), head, 0) != 0) {
        ALT_LOG(kError, "write index file(%s) header failed", idx);
        drop_named();
        return -1;
    }
    if (!body.empty() &&
        write_local_disk(tmp.get(), ALERT_INDEX_HEADER_LEN, body.data(),
                         static_cast<int>(body.size()), static_cast<int>(body.size())) != 0) {
        ALT_LOG(kError, "call output_index_file failed");
        drop_named();
        return -1;
    }
    const std::string marker = cmd_dir_path("semcreate");
    if (mkdir_path(marker.c_str()) != 0) {
        ALT_LOG(kError, "call mkdir_path(%s) failed", marker.c_str());
        drop_named();
        return -1;
    }
    int rc = 0;
    {
        SemSection sem(marker);
        if (!sem.ok()) {
            ALT_LOG(kError,
                    sem.failure() == 1 ? "get semaphore failed" : "call lock_semaphore failed");
            drop_named();
            return -1;
        }
        // A new log is linked under the same semaphore, so this look holds until released.
        if (!still_linked(log.get(), log_dir_path(alt_name_only))) {
            ALT_LOG(kInfo, "alert file replaced while index file(%s) was built", idx);
            *replaced = true;
            rc = -1;
        } else if (const int e = link_into_place(tmp.get(), named, path); e == 0) {
            *placed = true;
        } else if (e != EEXIST) {
            ALT_LOG(kError, "create file(%s) failed", path.c_str());
            rc = -1;
        }
        if (!sem.release()) {
            ALT_LOG(kError, "unlock semaphore failed");
            rc = -1;
        }
    }
    drop_named();
    if (!*placed) return rc;
    // The bit is cleared only when no record was written while the build read the log.
    // Otherwise it is set, even if the writer cleared it meanwhile for an index this build
    // replaced, so the next check rebuilds this one from the newer log.
    const int bit = 1 << type;
    if (update_header(log.get(), [&](ALERT_FILE_HEADER& h) {
            if (!still_linked(tmp.get(), path)) return false;
            if (h.nCurCount != start.nCurCount || h.nCurToWrite != start.nCurToWrite ||
                h.current_alert_id != start.current_alert_id) {
                h.isChanged |= bit;
            } else {
                h.isChanged &= ~bit;
            }
            return true;
        }) != 0)
        ALT_LOG(kError, "write alert file header failed");
    return rc;
}

}  // namespace

int build_index(const char* idx, bool* placed) {
    ALT_TRACE();
    *placed = false;
    int type = -1;
    if (idx == nullptr || !is_index_name(idx, &type)) {
        ALT_LOG(kError, "parameter error");
        return -1;
    }
    for (int attempt = 1;; ++attempt) {
        bool replaced = false;
        const int rc = build_from_log(idx, type, placed, &replaced);
        if (!replaced || attempt == 3) return rc;
    }
}

}  // namespace alertlog

int create_index_content(const char* idx) {
    bool placed = false;
    return build_index(idx, &placed);
}

int recreate_index_files(void) {
    ALT_TRACE();
    for (const char* idx : idx_name) {
        const std::string path = log_dir_path(idx);
        if (!remove_if_exists(path))
            ALT_LOG(kInfo, "remove old index file(%s) error, but this is never mind.",
                    path.c_str());
        if (create_file(1, idx) != 0) {
            ALT_LOG(kInfo, "recreate index file(%s) error!", idx);
            return -1;
        }
    }
    return 0;
}

int check_index_file_status(void) {
    ALT_TRACE();
    Fd log(open_file(alt_name_only, O_RDWR));
    if (!log.ok()) {
        ALT_LOG(kError, "open alert file(%s) failed", alt_name_only);
        return -1;
    }
    ALERT_FILE_HEADER h{};
    bool destroyed = false;
    if (read_header_keep(log.get(), &h, &destroyed) != 0) {
        ALT_LOG(kError, "read alert file header failed");
        return -1;
    }
    if (h.isChanged == 0 || h.isChanged == ALERT_CHANGED_POLL) return 0;
    for (int i = 0; i < ALERT_INDEX_COUNT; ++i) {
        if ((h.isChanged & (1 << i)) == 0) continue;
        ALT_LOG(kError, "Because the index file [%s] is error,will recreate the index file ...!",
                idx_name[i]);
        const std::string path = log_dir_path(idx_name[i]);
        if (!remove_if_exists(path)) {
            ALT_LOG(kError, "remove alert index file(%s) failed", path.c_str());
            return -1;
        }
    }
    return 0;
}
