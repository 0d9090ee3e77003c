// The web manager's reads: the newest records, pages of them, and the filtered search
// whose ordered result is kept between calls so that paging does not search again.
//
// A search intersects per-field match lists taken from the index files, starting from the
// field with the fewest matches, and orders the matches newest first by server time. The
// kept result is reused while the condition is the same and bit 0x80 of the log header
// says no record was written since; one search runs at a time per process. Each read holds
// the view lock shared, so the flags the writer sets during an append never make it
// remove indexes that are only being brought up to date.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "alert_internal.h"

using namespace alertlog;

int check_string(const char* str) {
    if (str == nullptr) return -1;
    for (const char* p = str; *p != '\0'; ++p)
        if (*p != ' ') return 0;
    return -1;
}

int check_alert_record_info(ALERT_RECORD_INFO r) {
    // Members from a peer need not be terminated.
    r.szEventID[sizeof r.szEventID - 1] = '\0';
    r.szLevel[sizeof r.szLevel - 1] = '\0';
    r.szModType[sizeof r.szModType - 1] = '\0';
    r.szServer[sizeof r.szServer - 1] = '\0';
    r.szServerTime[sizeof r.szServerTime - 1] = '\0';
    r.szAlertMessage[sizeof r.szAlertMessage - 1] = '\0';
    if (check_string(r.szEventID) == 0 && check_string(r.szLevel) == 0 &&
        check_string(r.szModType) == 0 && check_string(r.szServer) == 0 &&
        check_string(r.szServerTime) == 0 && check_string(r.szAlertMessage) == 0)
        return 0;
    ALT_LOG(kError, "<---------alert record error info ---------->");
    ALT_LOG(kError, "alert id = %d", r.alert_id);
    ALT_LOG(kError, "event id = (%s)", r.szEventID);
    ALT_LOG(kError, "level = (%s)", r.szLevel);
    ALT_LOG(kError, "type = (%s)", r.szModType);
    ALT_LOG(kError, "server = (%s)", r.szServer);
    ALT_LOG(kError, "server time = (%s)", r.szServerTime);
    ALT_LOG(kError, "message = (%s)", r.szAlertMessage);
    return -1;
}

int get_alert_line(int idxfd, int* nbuf, int start, int end) {
    if (nbuf == nullptr) return -1;
    for (int pos = start; pos <= end; ++pos) {
        INDEX_RECORD_INFO e{};
        if (read_index_record(idxfd, pos, &e) != 0) {
            ALT_LOG(kError, "read index record(No. %d) failed", pos);
            return -1;
        }
        nbuf[pos - start] = static_cast<int>(e.nLine);
    }
    return 0;
}

int get_nounique_field_line(int fd, int idxtype, const char* szkey, int maxc, int* ret,
                            int** pmemory) {
    if (szkey == nullptr || ret == nullptr || pmemory == nullptr) {
        ALT_LOG(kError, "parameter error");
        return -1;
    }
    *pmemory = nullptr;
    if (szkey[0] == '\0') {
        *ret = maxc;
        return 0;
    }
    int begin = -1;
    int end = -1;
    int firl = -1;
    if (search_by_nounique_key(fd, idxtype, szkey, &begin, &end, &firl) != 0) {
        ALT_LOG(kError, "call search_by_nounique_key failed");
        return -1;
    }
    *ret = begin < 0 ? 0 : end - begin + 1;
    if (*ret > 0 && *ret < maxc) {
        *pmemory = static_cast<int*>(std::malloc(sizeof(int) * static_cast<size_t>(*ret)));
        if (*pmemory == nullptr) {
            ALT_LOG(kError, "call malloc failed");
            return -1;
        }
        if (get_alert_line(fd, *pmemory, begin, end) != 0) {
            ALT_LOG(kError, "get alert line number failed");
            std::free(*pmemory);
            *pmemory = nullptr;
            return -1;
        }
    }
    return 0;
}

namespace {

// The time index, open for reading, and its header; closed (and logged) on failure.
Fd open_time_index(INDEX_HEADER* head) {
    Fd idx(open_file(idx_name[kTimeIdx], O_RDONLY));
    if (!idx.ok()) {
        ALT_LOG(kError, "open index file(%s) failed", idx_name[kTimeIdx]);
        return idx;
    }
    if (read_index_header(idx.get(), head) != 0) {
        ALT_LOG(kError, "read index file header failed");
        return Fd();
    }
    return idx;
}

}  // namespace

int alert_get_last(ALERT_RECORD_INFO* pAltInfo, int nAltCount) {
    ALT_TRACE();
    if (pAltInfo == nullptr || nAltCount < 0) {
        ALT_LOG(kError, "parameter error");
        return -1;
    }
    ViewLock view(false);
    if (!view.ok()) return -1;
    Fd log(open_file(alt_name_only, O_RDONLY));
    if (!log.ok()) {
        ALT_LOG(kError, "open alert file failed");
        return -1;
    }
    INDEX_HEADER head{};
    Fd idx(open_time_index(&head));
    if (!idx.ok()) return -1;
    if (head.nCurCount == 0) {
        ALT_LOG(kInfo, "there is no alert records now.");
        return 0;
    }
    std::vector<int> lines;
    for (int pos = static_cast<int>(head.nCurCount) - 1;
         pos >= 0 && static_cast<int>(lines.size()) < nAltCount; --pos) {
        INDEX_RECORD_INFO e{};
        if (read_index_record(idx.get(), pos, &e) != 0) {
            ALT_LOG(kError, "read index record failed");
            return -1;
        }
        lines.push_back(static_cast<int>(e.nLine));
    }
    for (size_t i = 0; i < lines.size(); ++i) {
        if (read_alert_record(log.get(), lines[i], &pAltInfo[i]) != 0) {
            ALT_LOG(kError, "read alert record failed");
            return -1;
        }
    }
    return static_cast<int>(lines.size());
}

namespace {

// Reads the records of time-index positions last down to first into out.
int read_by_time(int log, int idx, int first, int last, ALERT_RECORD_INFO* out) {
    for (int pos = last, k = 0; pos >= first; --pos, ++k) {
        INDEX_RECORD_INFO e{};
        if (read_index_record(idx, pos, &e) != 0) {
            ALT_LOG(kError, "read index record(line:%d) failure!", pos);
            return -1;
        }
        if (read_alert_record(log, static_cast<int>(e.nLine), &out[k]) != 0) {
            ALT_LOG(kError, "read alert record(No. %d) failed", static_cast<int>(e.nLine));
            return -1;
        }
    }
    return 0;
}

}  // namespace

int get_alert_by_count(int totalsize, int* psize, int* pageno, ALERT_RECORD_INFO* pAltInfo) {
    ALT_TRACE();
    if (psize == nullptr || pageno == nullptr || *psize < 1 || *pageno < 0 || pAltInfo == nullptr ||
        totalsize < 0) {
        ALT_LOG(kError, "parameter error");
        return -1;
    }
    const int p = *psize;
    ViewLock view(false);
    if (!view.ok()) return -1;
    Fd log(open_file(alt_name_only, O_RDONLY));
    if (!log.ok()) {
        ALT_LOG(kError, "open alert file failed");
        return -1;
    }
    ALERT_FILE_HEADER h{};
    bool destroyed = false;
    if (read_header_keep(log.get(), &h, &destroyed) != 0) {
        ALT_LOG(kError, "read alert file header failed");
        return -1;
    }
    auto empty = [&] {
        *psize = 0;
        *pageno = -1;
        return 0;
    };
    if (h.nCurCount == 0) {
        ALT_LOG(kInfo, "alert file is empty");
        return empty();
    }
    // No page of nothing: a total of 0 answers as for an empty log.
    if (totalsize == 0) return empty();
    INDEX_HEADER head{};
    Fd idx(open_time_index(&head));
    if (!idx.ok()) return -1;
    const int r = static_cast<int>(head.nCurCount);
    if (r == 0) {
        ALT_LOG(kError, "there is no alert now in time.idx,and not match with alertlog.alt");
        return empty();
    }
    const int n = totalsize >= r ? r : totalsize;
    const int pages = (n + p - 1) / p;
    if (*pageno >= pages - 1) {
        *pageno = pages - 1;
        if (n % p != 0) *psize = n % p;
    }
    const int last = r - *pageno * p - 1;
    const int first = last - *psize + 1;
    if (read_by_time(log.get(), idx.get(), first, last, pAltInfo) != 0) {
        ALT_LOG(kError, "read alert record(line:%d) failure!", last);
        return -1;
    }
    return n;
}

namespace {

struct SearchState {
    std::mutex mutex;
    ALERT_SEARCH_INFO search_info{};
    std::vector<int> result;
    bool have_result = false;
    int allrecds = 0;
    int realcount = 0;
    int fg = 1;

    void reset() {
        search_info = ALERT_SEARCH_INFO{};
        result.clear();
        have_result = false;
        allrecds = 0;
        realcount = 0;
        fg = 1;
    }
};

SearchState& state() {
    static SearchState s;
    return s;
}

struct FieldMatch {
    int count = 0;
    int field = 0;
    std::vector<int> lines;  // empty when the field matches every record
};

void trace_condition(const ALERT_SEARCH_INFO& c) {
    ALT_LOG(kInfo, "=========== alert search parameter begin: ===========");
    ALT_LOG(kInfo, "start time: %.23s", c.startTime);
    ALT_LOG(kInfo, "end time: %.23s", c.stopTime);
    ALT_LOG(kInfo, "server: %.64s", c.szServer);
    ALT_LOG(kInfo, "module: %.31s", c.szModule);
    ALT_LOG(kInfo, "event id: %.7s", c.szEventId);
    ALT_LOG(kInfo, "level: %.7s", c.szLevel);
    ALT_LOG(kInfo, "sort: %.1s", c.szSort);
    ALT_LOG(kInfo, "=========== alert search parameter end: ===========");
}

// Terminated copies of the condition's fields.
struct Condition {
    std::string start, stop, server, module, event, level;
    explicit Condition(const ALERT_SEARCH_INFO& c)
        : start(c.startTime, strnlen(c.startTime, sizeof c.startTime)),
          stop(c.stopTime, strnlen(c.stopTime, sizeof c.stopTime)),
          server(c.szServer, strnlen(c.szServer, sizeof c.szServer)),
          module(c.szModule, strnlen(c.szModule, sizeof c.szModule)),
          event(c.szEventId, strnlen(c.szEventId, sizeof c.szEventId)),
          level(c.szLevel, strnlen(c.szLevel, sizeof c.szLevel)) {}
};

// Builds the kept result for the condition: 1 matched, 0 nothing, -1 failure.
int compute(SearchState& st, const Condition& c, int log, const int* idx, int r) {
    FieldMatch fields[5];
    // Field 0: the time range.
    {
        int s = 0;
        int e = r - 1;
        if (!c.start.empty()) s = search_by_date(idx[0], c.start.c_str(), 0);
        if (s >= 0 && !c.stop.empty()) e = search_by_date(idx[0], c.stop.c_str(), 1);
        if (s == -2 || e == -2) return 0;
        if (s < 0 || e < 0) {
            ALT_LOG(kError, "call search_by_date failed");
            return -1;
        }
        fields[0].count = e - s + 1;
        fields[0].field = 0;
        if (fields[0].count <= 0) return 0;  // the stop lies before the start
        if (fields[0].count < r) {
            fields[0].lines.resize(static_cast<size_t>(fields[0].count));
            if (get_alert_line(idx[0], fields[0].lines.data(), s, e) != 0) {
                ALT_LOG(kError, "get alert record line failed, index file: %s", idx_name[0]);
                return -1;
            }
        }
    }
    const std::string* keys[5] = {nullptr, &c.server, &c.module, &c.event, &c.level};
    for (int f = 1; f < 5; ++f) {
        int* list = nullptr;
        fields[f].field = f;
        if (get_nounique_field_line(idx[f], f, keys[f]->c_str(), r, &fields[f].count, &list) != 0) {
            ALT_LOG(kError, "get alert record line failed, index file: %s", idx_name[f]);
            return -1;
        }
        if (list != nullptr) {
            fields[f].lines.assign(list, list + fields[f].count);
            std::free(list);
        }
        if (fields[f].count == 0) {
            st.fg = 0;
            return 0;
        }
    }
    // Fewest matches first; among equal counts the lower field number.
    std::stable_sort(std::begin(fields), std::end(fields),
                     [](const FieldMatch& a, const FieldMatch& b) { return a.count < b.count; });
    if (fields[0].count >= r) {
        st.allrecds = 1;
        st.realcount = r;
        return 1;
    }
    std::vector<int> kept;
    for (int line : fields[0].lines) {
        bool all = true;
        for (int f = 1; f < 5 && all; ++f) {
            if (fields[f].count >= r) continue;
            all = std::find(fields[f].lines.begin(), fields[f].lines.end(), line) !=
                  fields[f].lines.end();
        }
        if (all) kept.push_back(line);
    }
    // Newest first by server time; equal times in the reverse of their list order.
    struct TimeIndex {
        std::string time;
        int line;
    };
    std::vector<TimeIndex> order;
    order.reserve(kept.size());
    for (int line : kept) {
        ALERT_RECORD_INFO rec{};
        if (read_alert_record(log, line, &rec) != 0) {
            ALT_LOG(kError, "read alert record(line:%d) failure!", line);
            return -1;
        }
        order.push_back(TimeIndex{rec.szServerTime, line});
    }
    std::stable_sort(order.begin(), order.end(),
                     [](const TimeIndex& a, const TimeIndex& b) { return a.time < b.time; });
    st.result.clear();
    for (auto it = order.rbegin(); it != order.rend(); ++it) st.result.push_back(it->line);
    st.have_result = true;
    st.realcount = static_cast<int>(st.result.size());
    return st.realcount > 0 ? 1 : 0;
}

}  // namespace

int alert_search(ALERT_SEARCH_INFO info, int* psize, int* pageno, ALERT_RECORD_INFO* pAltInfo) {
    ALT_TRACE();
    if (psize == nullptr || *psize < 1 || pAltInfo == nullptr || pageno == nullptr || *pageno < 0) {
        ALT_LOG(kError, "parameter error");
        return -1;
    }
    trace_condition(info);
    SearchState& st = state();
    std::lock_guard guard(st.mutex);
    const int p = *psize;
    ViewLock view(false);
    if (!view.ok()) return -1;
    check_index_file_status();
    int result = 0;
    Fd log(open_file(alt_name_only, O_RDWR));
    Fd idx[5];
    ALERT_FILE_HEADER h{};
    bool destroyed = false;
    int r = 0;
    auto finish = [&](int rc) {
        if (rc == 0) {
            *psize = 0;
            *pageno = -1;
        }
        if (rc < 1) {
            st.reset();
        } else {
            st.search_info = info;
            ALT_LOG(kInfo, "set alert file  not changed flag");
            if (update_header(log.get(), [](ALERT_FILE_HEADER& hh) {
                    hh.isChanged &= ~ALERT_CHANGED_SEARCH;
                    return true;
                }) != 0)
                ALT_LOG(kError, "write alert file header failed");
        }
        ALT_LOG(kInfo, "Leave <== %s(). return %d", __func__, rc);
        return rc;
    };
    if (!log.ok()) {
        ALT_LOG(kError, "open alert file failed");
        return finish(-1);
    }
    if (read_header_keep(log.get(), &h, &destroyed) != 0) {
        ALT_LOG(kError, "read alert file header failed");
        return finish(-1);
    }
    r = static_cast<int>(h.nCurCount);
    if (r == 0) {
        ALT_LOG(kInfo, "alert file is empty");
        return finish(0);
    }
    int fds[5];
    for (int i = 0; i < 5; ++i) {
        idx[i] = Fd(open_file(idx_name[i], O_RDONLY));
        if (!idx[i].ok()) {
            ALT_LOG(kError, "open index file(%s) failed", idx_name[i]);
            return finish(-1);
        }
        fds[i] = idx[i].get();
    }
    bool reuse = false;
    if ((st.have_result || st.allrecds == 1) &&
        std::memcmp(&info, &st.search_info, sizeof info) == 0) {
        ALT_LOG(kInfo, "search condition not changed");
        if ((h.isChanged & ALERT_CHANGED_SEARCH) == 0) {
            ALT_LOG(kInfo, "alert file  not changed");
            reuse = st.have_result;
        }
    }
    if (!reuse) {
        st.reset();
        const int rc = compute(st, Condition(info), log.get(), fds, r);
        if (rc <= 0) return finish(rc);
    }
    const int n = st.realcount;
    if (n == 0) return finish(0);
    const int pages = (n + p - 1) / p;
    const bool all = st.allrecds == 1;
    int first = 0;
    int last = 0;
    if (pages == 1) {
        first = 0;
        last = n - 1;
        *psize = n;
        *pageno = 0;
        if (all) {
            first = r - n;
            last = r - 1;
        }
    } else if (*pageno >= pages - 1) {
        if (*pageno > pages - 1) {
            ALT_LOG(kWarn, "the specified page number is wrong");
            *pageno = pages - 1;
        }
        if (all) {
            *psize = r % p == 0 ? p : r % p;
            last = r - *pageno * p - 1;
            first = last - *psize + 1;
        } else {
            first = (pages - 1) * p;
            last = n - 1;
            *psize = n - first;
        }
    } else if (all) {
        last = r - *pageno * p - 1;
        first = last - p + 1;
    } else {
        first = *pageno * p;
        last = first + p - 1;
    }
    if (all) {
        if (read_by_time(log.get(), fds[0], first, last, pAltInfo) != 0) return finish(-1);
    } else {
        for (int i = first, k = 0; i <= last; ++i, ++k) {
            if (read_alert_record(log.get(), st.result[static_cast<size_t>(i)], &pAltInfo[k]) !=
                0) {
                ALT_LOG(kError, "read alert record(line:%d) failure!",
                        st.result[static_cast<size_t>(i)]);
                return finish(-1);
            }
        }
    }
    result = n;
    return finish(result);
}
