// alertlog-tool: drives libmoxalertlog the way the web manager, the alert producers and
// the daemon's storing do, for tests. One command per run, or several on threads at once:
//
//   alertlog-tool [--daemon] put SERVER MODULE EVENT LEVEL TIME MESSAGE [COUNT]
//   alertlog-tool [--daemon] store local|received SERVER FIRST-ID COUNT [TIME-BASE] [--check]
//                                  [--message TEXT]   (every record's message, as given)
//   alertlog-tool last N | page TOTAL SIZE PAGE | ids SERVER FROM FLAG | back SERVER FROM
//   alertlog-tool search START STOP SERVER MODULE EVENT LEVEL SIZE PAGE   ("-" = empty)
//   alertlog-tool servers | resize | update | check
//   alertlog-tool loop update-search|reopen|read STOPFILE
//       (read: the web manager's views; prints "reads N failures F", fails on any failure)
//   alertlog-tool threads "CMD ARGS" "CMD ARGS" ...
//
// --daemon makes the process the daemon for the log's open check (a wrong size is cut back
// or set aside). Records print as id|write time|server time|server|module|event|level|message.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "moxalertlog.h"
#include "moxlog.h"
#include "moxxml.h"

namespace {

using Args = std::vector<std::string>;

// A lone dash stands for an empty value. This lets a search given inside a threads command, where
// words are split at blanks, still leave a criterion empty.
std::string field(const std::string& s) {
    return s == "-" ? "" : s;
}

// A value longer than its field is cut to fit.
void set(char* dst, size_t size, const std::string& v) {
    // The size must be at least 1, as size - 1 would wrap around at 0. With a field of 4 bytes,
    // "abcdef" is stored as "abc" and a closing zero. Bytes behind that zero keep what they held,
    // so callers start from a zeroed struct.
    const size_t n = std::min(v.size(), size - 1);
    std::memcpy(dst, v.data(), n);
    dst[n] = '\0';
}

// The whole record goes out in one printf call. Since stdio locks the stream per call, records
// printed by commands on several threads do not mix within a line.
void print(const ALERT_RECORD_INFO& r) {
    std::printf("%u|%s|%s|%s|%s|%s|%s|%s\n", r.alert_id, r.szWriteTime, r.szServerTime, r.szServer,
                r.szModType, r.szEventID, r.szLevel, r.szAlertMessage);
}

// "2026/01/01 00:00:00.000" plus i seconds from the base.
std::string server_time(long base, long i) {
    // UTC keeps the text the same in any time zone: base 1767225600 with i = 61 gives "2026/01/01
    // 00:01:01.000". gmtime_r fills the local g, so store commands on several threads do not share
    // a result buffer.
    time_t t = static_cast<time_t>(base + i);
    tm g{};
    gmtime_r(&t, &g);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S.000", &g);
    return buf;
}

// The two parts are joined without a separator, so alt_path_only has to end with a slash.
std::string log_path() {
    return std::string(alt_path_only) + alt_name_only;
}

// After a write the counted records fill the file exactly.
bool counts_match() {
    struct stat st {};
    if (stat(log_path().c_str(), &st) != 0) {
        std::printf("log missing\n");
        return false;
    }
    // The size was taken before the header is read, so nothing else may write to the log between
    // the two steps; a record appended there would show up as a mismatch. If the open or the
    // header read fails, rc is not 0 and the function reports false as well.
    const int fd = open(log_path().c_str(), O_RDONLY);
    ALERT_FILE_HEADER h{};
    const int rc = fd >= 0 ? read_alert_header(fd, &h) : -1;
    if (fd >= 0) close(fd);
    // Three counted records, for example, must give exactly ALERT_HEADER_LEN + 3 *
    // ALERT_RECORD_LINE_LEN bytes; a single byte more or less fails.
    if (rc != 0 ||
        st.st_size != ALERT_HEADER_LEN + static_cast<long>(h.nCurCount) * ALERT_RECORD_LINE_LEN) {
        std::printf("count %u, size %ld\n", h.nCurCount, static_cast<long>(st.st_size));
        return false;
    }
    return true;
}

int cmd_store(const Args& a) {
    // a[0] is the command word itself, so five entries mean four arguments. The commands return 2
    // for a call with too few arguments, apart from 1 for a failed operation.
    if (a.size() < 5) return 2;
    const int islocal = a[1] == "local" ? 1 : 0;
    const uint32_t first = static_cast<uint32_t>(std::strtoul(a[3].c_str(), nullptr, 10));
    const long count = std::atol(a[4].c_str());
    // The time base may be left out, so a fifth argument that starts with "--" is taken as an
    // option and the default base stays in force.
    const long base =
        a.size() > 5 && a[5].rfind("--", 0) != 0 ? std::atol(a[5].c_str()) : 1767225600;
    bool check = false;
    std::string message;
    // The scan starts where the time base may stand; a number there matches no option and is
    // passed over. --message also consumes the word behind it, so a text that reads "--check" does
    // not switch the check on.
    for (size_t k = 5; k < a.size(); ++k) {
        if (a[k] == "--check") check = true;
        if (a[k] == "--message" && k + 1 < a.size()) message = a[++k];
    }
    for (long i = 0; i < count; ++i) {
        ALERT_RECORD_INFO r{};
        // The fields follow from i alone, so a test can work out what a search must find. Record i
        // = 7 gets module "mod1", event "3" and level "2". Module and level both come from i % 3
        // and therefore change together: "mod1" always goes with level "2".
        r.alert_id = first + static_cast<uint32_t>(i);
        set(r.szServer, sizeof r.szServer, a[2]);
        set(r.szModType, sizeof r.szModType, "mod" + std::to_string(i % 3));
        set(r.szEventID, sizeof r.szEventID, std::to_string(i % 5 + 1));
        set(r.szLevel, sizeof r.szLevel, std::to_string(i % 3 + 1));
        set(r.szServerTime, sizeof r.szServerTime, server_time(base, i));
        get_current_localtime(r.szWriteTime, sizeof r.szWriteTime);
        set(r.szAlertMessage, sizeof r.szAlertMessage,
            message.empty() ? "message " + std::to_string(r.alert_id) : message);
        // The record is passed as the raw bytes of the struct, so the tool and the library must be
        // built with the same layout of ALERT_RECORD_INFO.
        const int rc = udp_write_disk(reinterpret_cast<const char*>(&r), sizeof r, islocal);
        if (rc != 0) {
            std::printf("store %ld: %d\n", i, rc);
            return 1;
        }
        // Checking after each record stops at the first write that leaves count and size apart,
        // instead of finding it only after the whole run.
        if (check && !counts_match()) return 1;
    }
    return 0;
}

int cmd_put(const Args& a) {
    if (a.size() < 7) return 2;
    const long count = a.size() > 7 ? std::atol(a[7].c_str()) : 1;
    for (long i = 0; i < count; ++i) {
        // The id and the write time stay zero here, unlike in cmd_store, which fills in both
        // before it hands the record over. With a COUNT above 1 the messages are told apart by a
        // suffix: "disk" with COUNT 3 gives "disk 0", "disk 1" and "disk 2".
        ALERT_RECORD_INFO r{};
        set(r.szServer, sizeof r.szServer, a[1]);
        set(r.szModType, sizeof r.szModType, a[2]);
        set(r.szEventID, sizeof r.szEventID, a[3]);
        set(r.szLevel, sizeof r.szLevel, a[4]);
        set(r.szServerTime, sizeof r.szServerTime, a[5]);
        set(r.szAlertMessage, sizeof r.szAlertMessage,
            count > 1 ? a[6] + " " + std::to_string(i) : a[6]);
        if (alert_log_lib_write(&r) != 0) return 1;
    }
    return 0;
}

int cmd_search(const Args& a) {
    if (a.size() < 9) return 2;
    ALERT_SEARCH_INFO c{};
    set(c.startTime, sizeof c.startTime, field(a[1]));
    set(c.stopTime, sizeof c.stopTime, field(a[2]));
    set(c.szServer, sizeof c.szServer, field(a[3]));
    set(c.szModule, sizeof c.szModule, field(a[4]));
    set(c.szEventId, sizeof c.szEventId, field(a[5]));
    set(c.szLevel, sizeof c.szLevel, field(a[6]));
    int size = std::atoi(a[7].c_str());
    int page = std::atoi(a[8].c_str());
    // The buffer is sized from the requested page size before the call, because alert_search gets
    // size by pointer and may change it. At least one element is kept, so that out.data() points
    // to real storage even for a size of 0.
    std::vector<ALERT_RECORD_INFO> out(static_cast<size_t>(size > 0 ? size : 1));
    const int rc = alert_search(c, &size, &page, out.data());
    std::printf("%d %d %d\n", rc, size, page);
    // The loop runs to the size the call left behind, which must not exceed the requested one. A
    // result of 0 prints no records but still counts as success for the exit code.
    for (int i = 0; rc > 0 && i < size; ++i) print(out[static_cast<size_t>(i)]);
    return rc < 0 ? 1 : 0;
}

// Index files agree with the log: counts, order, and each entry names its record.
int cmd_check() {
    check_index_file_status();
    const int log = open_file(alt_name_only, O_RDONLY);
    ALERT_FILE_HEADER h{};
    if (log < 0 || read_alert_header(log, &h) != 0) {
        std::printf("log unreadable %d\n", log);
        if (log >= 0) close(log);
        return 1;
    }
    // The whole log is held in memory, indexed by line number, so that each index entry can be
    // compared directly with the record its nLine points to.
    std::vector<ALERT_RECORD_INFO> recs(h.nCurCount);
    for (uint32_t i = 0; i < h.nCurCount; ++i)
        if (read_alert_record(log, static_cast<int>(i), &recs[i]) != 0) {
            std::printf("record %u unreadable\n", i);
            close(log);
            return 1;
        }
    close(log);
    for (int t = 0; t < ALERT_INDEX_COUNT; ++t) {
        const int fd = open_file(idx_name[t], O_RDONLY);
        INDEX_HEADER ih{};
        // Equal counts are the first half of the proof. Together with the seen test below, which
        // refuses a line out of range or named twice, they ensure that each log record is named
        // exactly once by each index.
        if (fd < 0 || read_index_header(fd, &ih) != 0 || ih.nCurCount != h.nCurCount) {
            std::printf("%s: count %u, log %u\n", idx_name[t], ih.nCurCount, h.nCurCount);
            return 1;
        }
        std::vector<bool> seen(h.nCurCount);
        std::string prev;
        for (uint32_t p = 0; p < ih.nCurCount; ++p) {
            INDEX_RECORD_INFO e{};
            // Index 5 is keyed by server and alert id together, so its entries have their own
            // reader and carry an alert_id to compare.
            const int rc = t == 5 ? read_index_srv_id_record(fd, static_cast<int>(p), &e)
                                  : read_index_record(fd, static_cast<int>(p), &e);
            if (rc != 0 || e.nLine >= h.nCurCount || seen[e.nLine]) {
                std::printf("%s: entry %u bad\n", idx_name[t], p);
                return 1;
            }
            seen[e.nLine] = true;
            const ALERT_RECORD_INFO& r = recs[e.nLine];
            // The position in this array is the index number, so it must follow the order of
            // idx_name. The server appears twice: alone at 1, and at 5 as the text part of the
            // server and id key.
            const char* key[] = {r.szServerTime, r.szServer, r.szModType,
                                 r.szEventID,    r.szLevel,  r.szServer};
            std::string k = e.szKeyVal;
            if (k != key[t] || (t == 5 && e.alert_id != r.alert_id)) {
                std::printf("%s: entry %u names %s, record has %s\n", idx_name[t], p, e.szKeyVal,
                            key[t]);
                return 1;
            }
            // Event ids are ordered as numbers, not as text: "10" sorts before "9" as text, but
            // 1000010 comes after 1000009. The offset gives ids from 0 to 8999999 the same number
            // of digits, so the string comparison below orders them by value.
            if (t == 3) k = std::to_string(1000000 + std::atoi(k.c_str()));
            // The largest 32-bit id has ten digits, so adding 10000000000 always yields eleven.
            // Within one server, id 9 (10000000009) thus sorts before id 10 (10000000010).
            if (t == 5) k += std::to_string(10000000000ULL + e.alert_id);
            // Only a smaller key is an error; equal keys may follow each other, as many records
            // share a level or a module.
            if (p > 0 && k < prev) {
                std::printf("%s: entry %u out of order\n", idx_name[t], p);
                return 1;
            }
            prev = k;
        }
        close(fd);
    }
    std::printf("consistent %u\n", h.nCurCount);
    return 0;
}

int run(const Args& a);

// One round of the web manager's alert views, each checked for a whole answer: the newest
// records without a gap and newest first, a page of them, a filtered search. false on a
// refused read or a wrong answer.
bool read_views(long n) {
    ALERT_RECORD_INFO out[20];
    const int last = alert_get_last(out, 20);
    if (last < 0) return false;
    // Ids must fall by exactly one from row to row, as in 9, 8, 7. The server is not compared, so
    // the newest 20 records need to come from one unbroken run of ids.
    for (int i = 1; i < last; ++i)
        if (out[i].alert_id + 1 != out[i - 1].alert_id) return false;
    int size = 20;
    int page = static_cast<int>(n % 3);
    if (get_alert_by_count(100, &size, &page, out) < 0) return false;
    ALERT_SEARCH_INFO c{};
    set(c.szLevel, sizeof c.szLevel, "2");
    // Both values are set again because the call before received them by pointer and may have
    // changed them.
    size = 20;
    page = static_cast<int>(n % 2);
    const int found = alert_search(c, &size, &page, out);
    if (found < 0) return false;
    for (int i = 0; found > 0 && i < size; ++i)
        if (out[i].szLevel[0] != '2') return false;
    return true;
}

int cmd_loop(const Args& a) {
    if (a.size() < 3) return 2;
    struct stat st {};
    if (a[1] == "read") {
        long reads = 0;
        long failures = 0;
        // The stop file is looked for before each round, so a round in progress is finished first.
        // If the file exists from the start, the result is 0 reads, 0 failures and success.
        for (; stat(a[2].c_str(), &st) != 0; ++reads)
            if (!read_views(reads)) ++failures;
        std::printf("reads %ld failures %ld\n", reads, failures);
        return failures == 0 ? 0 : 1;
    }
    for (long n = 0; stat(a[2].c_str(), &st) != 0; ++n) {
        if (a[1] == "update-search") {
            check_is_update();
            ALERT_SEARCH_INFO c{};
            set(c.szLevel, sizeof c.szLevel, "2");
            int size = 20;
            int page = static_cast<int>(n % 3);
            ALERT_RECORD_INFO out[20];
            alert_search(c, &size, &page, out);
        } else {
            // Any word other than read and update-search ends up here. Each round removes one
            // index file and opens it again through the library, going through the indexes in turn
            // by n % ALERT_INDEX_COUNT.
            const std::string path = std::string(alt_path_only) + idx_name[n % ALERT_INDEX_COUNT];
            unlink(path.c_str());
            const int fd = open_file(idx_name[n % ALERT_INDEX_COUNT], O_RDONLY);
            if (fd >= 0) close(fd);
        }
    }
    return 0;
}

int run(const Args& a) {
    if (a.empty()) return 2;
    const std::string& c = a[0];
    if (c == "put") return cmd_put(a);
    if (c == "store") return cmd_store(a);
    if (c == "search") return cmd_search(a);
    if (c == "check") return cmd_check();
    if (c == "loop") return cmd_loop(a);
    if (c == "update") {
        std::printf("%d\n", check_is_update());
        return 0;
    }
    if (c == "resize") {
        const int rc = check_file_size();
        // A result of 1 from check_file_size leads to the adjustment to alt_max_count, 0 needs no
        // action, and any other value is reported as a failure.
        if (rc == 1) return adjust_alert_record(alt_max_count) == 0 ? 0 : 1;
        return rc == 0 ? 0 : 1;
    }
    if (c == "last" && a.size() > 1) {
        // The extra element keeps the buffer non-empty when 0 records are asked for.
        std::vector<ALERT_RECORD_INFO> out(static_cast<size_t>(std::atoi(a[1].c_str())) + 1);
        const int rc = alert_get_last(out.data(), std::atoi(a[1].c_str()));
        std::printf("%d\n", rc);
        for (int i = 0; i < rc; ++i) print(out[static_cast<size_t>(i)]);
        return rc < 0 ? 1 : 0;
    }
    if (c == "page" && a.size() > 3) {
        int size = std::atoi(a[2].c_str());
        int page = std::atoi(a[3].c_str());
        std::vector<ALERT_RECORD_INFO> out(static_cast<size_t>(size > 0 ? size : 1));
        const int rc = get_alert_by_count(std::atoi(a[1].c_str()), &size, &page, out.data());
        std::printf("%d %d %d\n", rc, size, page);
        for (int i = 0; rc > 0 && i < size; ++i) print(out[static_cast<size_t>(i)]);
        return rc < 0 ? 1 : 0;
    }
    if (c == "ids" && a.size() > 3) {
        uint32_t id = 0;
        const int rc = get_alert_id(a[1].c_str(),
                                    static_cast<uint32_t>(std::strtoul(a[2].c_str(), nullptr, 10)),
                                    &id, std::atoi(a[3].c_str()));
        std::printf("%d %u\n", rc, id);
        return rc < 0 ? 1 : 0;
    }
    if (c == "back" && a.size() > 2) {
        uint32_t id = 0;
        const int rc = get_back_notcont_alert_id(
            a[1].c_str(), static_cast<uint32_t>(std::strtoul(a[2].c_str(), nullptr, 10)), &id);
        std::printf("%d %u\n", rc, id);
        return rc < 0 ? 1 : 0;
    }
    if (c == "servers") {
        char names[ALERT_SERVER_LIST_MAX][ALERT_SERVER_NAME_LEN] = {};
        const int rc = get_server_name(names);
        std::printf("%d\n", rc);
        // The array starts zeroed, so the first empty name marks the end of the list; the bound
        // covers a list that fills every slot.
        for (int i = 0; rc == 0 && i < ALERT_SERVER_LIST_MAX && names[i][0] != '\0'; ++i)
            std::printf("%s\n", names[i]);
        return rc < 0 ? 1 : 0;
    }
    if (c == "threads") {
        std::vector<std::thread> threads;
        // The results get their full size before a thread starts. Each thread then writes only its
        // own element, so no lock is needed and the vector never moves.
        std::vector<int> results(a.size() - 1);
        for (size_t i = 1; i < a.size(); ++i) {
            // i is captured by value because the loop goes on changing it; the rest may be
            // captured by reference since all threads are joined before the function returns.
            // Words are split at whitespace without quoting, so a message inside a threads command
            // is a single word.
            threads.emplace_back([&, i] {
                std::istringstream words(a[i]);
                Args sub;
                for (std::string w; words >> w;) sub.push_back(w);
                results[i - 1] = run(sub);
            });
        }
        for (auto& t : threads) t.join();
        // The first failure in the order of the commands is returned, whichever thread finished
        // first.
        for (int r : results)
            if (r != 0) return r;
        return 0;
    }
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    Args args(argv + 1, argv + argc);
    ty_svrlist me{};
    char host[256] = {};
    // The option counts only as the first argument. It is removed so that run finds the command at
    // position 0.
    if (!args.empty() && args[0] == "--daemon") {
        args.erase(args.begin());
        gethostname(host, sizeof host - 1);
        me.svr_name = host;
        // local_svr points to an object on this stack frame, which is why it is cleared again
        // before main returns.
        local_svr = &me;
    }
    // The log transport is named by the configuration, as in the web manager.
    xmllib_init("webalert");
    xmllib_load_config();
    LOGLIB_OBJ* handle = nullptr;
    tckconf = 100;
    // Without an event daemon the tool runs without a log.
    int init = 0;
    // The library is set up once, before any command, so commands on several threads share one
    // initialised state. Without a log handle the globals are set first and the configuration is
    // read after them.
    if (log_init("webalert", &handle, 0, 0, nullptr) == 0 && handle != nullptr) {
        init = alert_log_lib_init(handle);
    } else {
        init_global_var();
        init = config_alert();
    }
    if (init != 0) {
        std::printf("init %d\n", init);
        // 3 keeps a failed start apart from a failed command (1) and a wrong call (2).
        return 3;
    }
    const int rc = run(args);
    std::fflush(stdout);
    if (handle != nullptr) log_term(handle);
    local_svr = nullptr;
    return rc;
}
