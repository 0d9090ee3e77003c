// The collector's building blocks: the list of local mirrors, one collection thread per
// mirror sampling the driver's counters into a CSV log, the watcher that ends the collector
// with the agent, and the statistics of one interval (also the status command's display).
//
// Collection threads are joinable workers that sleep in their stop wait, so the watcher
// ends them at a sleep or after a blocking counter call and always joins them; their clean-
// up (counting off, log closed) runs on both ends.
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>

#include "admn_log.h"
#include "admn_perf.h"
#include "cs_worker.h"
#include "mdadmn.h"

#include "cs_text.h"
namespace mdadmn {
namespace {

// Both busy codes make counting_on and sample try again after a pause, up to the ioctl_retry
// setting.
constexpr int kErrBusy = 0x800002;
constexpr int kErrBusy2 = 0x800003;
// Worth a retry in sample alone, which switches counting on again before the next attempt.
constexpr int kErrNotCounting = 0x800015;
// Pause between two looks of the watcher, so a dead agent or a failed thread is noticed up to ten
// seconds late. A requested end cuts the pause short.
constexpr int kWatchSeconds = 10;
constexpr std::uint64_t kWrap = 0x4000000000000ULL;  // 2^50: the driver's counters wrap there
// The union of the bits in kGroups, 0xF7F. Flags without one of them, such as 0x80 alone, open no
// log in collect. A new group has to be added here, in kGroups and in write_log.
constexpr unsigned kKnownGroups =
    0x1 | 0x2 | 0x4 | 0x8 | 0x10 | 0x20 | 0x40 | 0x100 | 0x200 | 0x400 | 0x800;

// The collection threads read this without a lock, so it has to be complete before
// NmpPerfCreateThreads starts them and stay unchanged while they run.
NMP_PERF_CONF g_perf_conf;
// Owns its entries, and through them their workers. While threads run, the watcher alone unlinks
// and frees entries.
NMP_PERF_INFO* g_perf_list = nullptr;
// 0 while the collector runs, 1 once its end is requested. It is atomic because the watcher's
// loops read it without the mutex.
std::atomic<int> gperfterm{0};
std::mutex g_term_mutex;
std::condition_variable g_term_wake;

// Sleeps up to `seconds`; true once the end was requested.
bool wait_term(int seconds) {
    std::unique_lock<std::mutex> lock(g_term_mutex);
    // The predicate is tested before sleeping and after each wake-up, so an earlier request
    // returns at once and a spurious wake-up does not count as one.
    return g_term_wake.wait_for(lock, std::chrono::seconds(seconds),
                                [] { return gperfterm.load() != 0; });
}

void request_term() {
    {
        // Storing under the mutex keeps the change from falling between a waiter's test and its
        // sleep. There the notification would be lost and the watcher would sleep out its full
        // time.
        std::lock_guard<std::mutex> lock(g_term_mutex);
        gperfterm.store(1);
    }
    g_term_wake.notify_all();
}

// The field is a plain int shared by a collection thread and the watcher, so both go through this
// reference. 1 means that the thread gave up by itself and waits to be joined; an end by stop
// request during the interval sleep leaves it 0.
std::atomic_ref<int> thret(NMP_PERF_INFO* e) {
    return std::atomic_ref<int>(e->thret);
}

// Null for an entry that was given no thread, as in the single entry NmpPerfCreateList copies out;
// callers that can meet such an entry test for it.
cs::Worker* worker_of(NMP_PERF_INFO* e) {
    return static_cast<cs::Worker*>(e->worker);
}

// A thread's sleep: false once its stop was requested.
bool nap(NMP_PERF_INFO* e, int seconds) {
    // With no time to sleep the stop request is still looked at, so a retry interval of 0 cannot
    // keep a thread from ending.
    if (seconds <= 0) return worker_of(e) == nullptr || !worker_of(e)->stop_requested();
    if (cs::Worker* w = worker_of(e)) return !w->wait_stop(std::chrono::seconds(seconds));
    // Without a worker nobody can ask for a stop, so this is a plain sleep that always lets the
    // caller go on.
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    return true;
}

// Cuts to two decimals towards the lower value and does not round to the nearest: 1.239 becomes
// 1.23 and 16.666 becomes 16.66.
double round2(double v) {
    return std::floor(v * 100.0) / 100.0;
}

// A flag bit with the column titles it switches on. Each title ends in a comma, so header_of can
// join the groups without separators. The number of titles must equal the number of cells that
// write_log adds for the same bit.
struct Group {
    unsigned bit;
    const char* header;
};

// The column groups in the order of a line.
constexpr Group kGroups[] = {
    {0x1,
     "\"Write, Total\",\"Write, Avg\",\"Read, Total\",\"Read, Avg\",\"Local Disk Write, "
     "Total\",\"Local Disk Write, Avg\",\"Local Disk Read, Total\",\"Local Disk Read, Avg\","},
    {0x4, "\"Send, Toatal\",\"Send, Avg\","},
    {0x8, "\"Compress Ratio\","},
    {0x40,
     "\"Sync Time, Max\",\"Sync Time, Avg\",\"Sync Ack Time, Max\",\"Sync Ack Time, "
     "Cur\",\"Recovery Ack Time, Max\",\"Recovery Ack Time Cur\","},
    {0x10, "\"SyncDiff, Max\",\"SyncDiff, Cur\","},
    {0x20, "\"Send Queue, Max\",\"Send Queue, Cur\","},
    {0x2, "\"Request Queue, Max\",\"Request Queue, Cur\","},
    {0x100, "\"MDC HB Time, Max\",\"MDC HB Time, Cur\","},
    {0x200,
     "\"Local-Write Waiting Recovery-Read Time, Total\",\"Recovery-Read Waiting Local-Write "
     "Time, Total\","},
    {0x400, "\"Unmount Time, Max\",\"Unmount Time, Last\","},
    {0x800, "\"Fsck Time, Max\",\"Fsck Time, Last\","},
};

std::string header_of(unsigned flags) {
    std::string h = "\"Date\",";
    for (const Group& g : kGroups)
        if (flags & g.bit) h += g.header;
    // Drops the last comma. One is always there, since the date title ends in one too: flags 0x8
    // give "Date","Compress Ratio" and flags 0 give "Date" alone.
    h.pop_back();
    return h;
}

// Fixed-size line builder: each value quoted and followed by a comma.
class Line {
  public:
    void u64(std::uint64_t v) {
        char t[32];
        std::snprintf(t, sizeof t, "%llu", static_cast<unsigned long long>(v));
        cell(t);
    }
    void u32(std::uint32_t v) {
        char t[16];
        std::snprintf(t, sizeof t, "%u", static_cast<unsigned>(v));
        cell(t);
    }
    void i32(int v) {
        char t[16];
        std::snprintf(t, sizeof t, "%d", v);
        cell(t);
    }
    void fixed2(double v) {
        char t[64];
        std::snprintf(t, sizeof t, "%.2f", v);
        cell(t);
    }
    // Removes the comma behind the last cell and so changes the buffer: call it once the line is
    // complete. The pointer is valid as long as the Line lives.
    const char* text() {
        if (used_ > 0 && buf_[used_ - 1] == ',') buf_[--used_] = '\0';
        return buf_;
    }

  private:
    // Adds a cell as far as it fits; a line that is full ignores further cells.
    void cell(const char* text) {
        if (used_ >= sizeof buf_ - 1) return;
        const int n = std::snprintf(buf_ + used_, sizeof buf_ - used_, "\"%s\",", text);
        // snprintf returns the length it wanted to write, not what fitted, hence the cap. With
        // used_ at 1020 and a cell of 8 characters, 3 are stored and used_ becomes 1023, not 1028.
        if (n > 0) used_ = std::min(sizeof buf_ - 1, used_ + static_cast<size_t>(n));
    }

    // Zero-filled, so a line without cells reads as an empty string.
    char buf_[1024] = {};
    size_t used_ = 0;
};

// The two sync-time figures of the display and the log; nothing when it has no value.
std::optional<double> sync_max(const PG_PERF_INFO& cur) {
    if (cur.ack1_msec_delta_peak == 0) return std::nullopt;
    // From milliseconds to seconds, cut to two decimals: a peak of 1239 gives 1.23.
    return round2(cur.ack1_msec_delta_peak / 1000.0);
}

std::optional<double> sync_avg(const PG_PERF_INFO& prev, const PG_PERF_INFO& cur) {
    // No value without progress in both totals since the last sample; the test of the counts also
    // keeps the division below from dividing by zero.
    if (cur.ack1_msec_total == 0 || cur.ack1_cnt_total == 0 ||
        cur.ack1_msec_total == prev.ack1_msec_total || cur.ack1_cnt_total == prev.ack1_cnt_total)
        return std::nullopt;
    const double msec = static_cast<double>(cur.ack1_msec_total - prev.ack1_msec_total);
    const double count = static_cast<double>(cur.ack1_cnt_total - prev.ack1_cnt_total);
    // Mean seconds per acknowledgement within the interval: 4500 ms over 3 acknowledgements give
    // 1.5.
    return round2((msec / 1000.0) / count);
}

void display(const PG_PERF_INFO& prev, const PG_PERF_INFO& cur, unsigned interval) {
    // An interval of 0 counts as one second, which keeps the averages finite.
    const double secs = interval == 0 ? 1.0 : interval;
    // The first cell of read and send is one blank wider.
    auto pair = [&](bool moved, std::uint64_t diff, bool wide) {
        // Prints total and average together, or "None" twice, so the columns stay in place.
        if (moved) {
            // Bytes to MiB, and the average is taken from the total already cut: 5242880 bytes in
            // 10 seconds show as 5.00 and 0.50.
            const double total = round2(diff / 1048576.0);
            std::printf(wide ? "  %7.2f" : " %7.2f", total);
            std::printf(" %7.2f", round2(total / secs));
        } else {
            std::printf(wide ? "  %7s" : " %7s", "None");
            std::printf(" %7s", "None");
        }
    };
    pair(cur.nmp_writ_byte_total != 0 && cur.nmp_writ_byte_total != prev.nmp_writ_byte_total,
         cur.nmp_writ_byte_total - prev.nmp_writ_byte_total, false);
    pair(cur.nmp_read_byte_total != 0 && cur.nmp_read_byte_total != prev.nmp_read_byte_total,
         cur.nmp_read_byte_total - prev.nmp_read_byte_total, true);
    // Sent bytes are the sum of two counters. Movement in either one shows a figure, provided the
    // tcp total is not 0.
    pair(cur.tcp_send_byte_total != 0 && (cur.tcp_send_byte_total != prev.tcp_send_byte_total ||
                                          cur.eco_send_byte_total != prev.eco_send_byte_total),
         (cur.tcp_send_byte_total - prev.tcp_send_byte_total) +
             (cur.eco_send_byte_total - prev.eco_send_byte_total),
         true);
    if (auto m = sync_max(cur))
        std::printf(" %7.2f", *m);
    else
        std::printf(" %7s", "None");
    if (auto a = sync_avg(prev, cur))
        std::printf(" %7.2f", *a);
    else
        std::printf(" %7s", "None");
    // These two are states of the current sample, its peak and its present value, so they are not
    // set against the previous one.
    for (std::uint64_t v : {cur.send_req_byte_delta_peak, cur.send_req_byte}) {
        if (v == 0)
            std::printf(" %6s", "None");
        else
            std::printf(" %6.2f", round2(v / 1048576.0));
    }
    std::printf("\n");
    // Shows the row at once even when the output goes to a pipe or file, where stdio would hold it
    // back.
    std::fflush(stdout);
}

// Builds one CSV line from two neighbouring samples. It expects the pair as NmpPerfCalcAndOutput
// leaves it, with wrapped totals already corrected.
void write_log(NMP_PERF_INFO* e, const PG_PERF_INFO& prev, const PG_PERF_INFO& cur,
               unsigned interval) {
    const unsigned flags = g_perf_conf.collect_flags;
    const double secs = interval == 0 ? 1.0 : interval;
    int umount_max = 0, umount_last = 0, fsck_max = 0, fsck_last = 0, code = 0;
    if (!TarvosGetUmountTimeFromCP(e->cppath, &umount_max, &umount_last, &code)) {
        ADMN_LOG(MOXLOG_LEVEL_WARNING, "TarvosGetUmountTimeFromCP(%s) failed. error<0x%x>",
                 e->cppath, code);
        // A failed query may have left values behind; zeros keep the columns filled and the line
        // is still written.
        umount_max = umount_last = 0;
    }
    if (!TarvosGetFsckTimeFromCP(e->cppath, &fsck_max, &fsck_last, &code)) {
        ADMN_LOG(MOXLOG_LEVEL_WARNING, "TarvosGetFsckTimeFromCP(%s) failed. error<0x%x>", e->cppath,
                 code);
        fsck_max = fsck_last = 0;
    }
    // Unsigned, so a current value below the previous one would give a huge number. The wrap
    // correction in NmpPerfCalcAndOutput prevents that for the totals it lists.
    auto d = [](std::uint64_t c, std::uint64_t p) { return c - p; };
    Line line;
    // Two cells, the bytes of the interval and the bytes per second: 1000 bytes in 60 seconds give
    // "1000" and "16.66".
    auto total_avg = [&](std::uint64_t diff) {
        line.u64(diff);
        line.fixed2(round2(diff / secs));
    };
    // Walks the same table as header_of, so the cells come in the order of the titles whatever the
    // order of the cases below.
    for (const Group& g : kGroups) {
        if (!(flags & g.bit)) continue;
        switch (g.bit) {
            case 0x1:
                total_avg(d(cur.nmp_writ_byte_total, prev.nmp_writ_byte_total));
                total_avg(d(cur.nmp_read_byte_total, prev.nmp_read_byte_total));
                // The local disk figures add up three counters, each as its own difference; the
                // read figures below do the same.
                total_avg(d(cur.dpa_writ_byte_total, prev.dpa_writ_byte_total) +
                          d(cur.dps_writ_byte_total, prev.dps_writ_byte_total) +
                          d(cur.dpr_writ_byte_total, prev.dpr_writ_byte_total));
                total_avg(d(cur.dpa_read_byte_total, prev.dpa_read_byte_total) +
                          d(cur.dps_read_byte_total, prev.dps_read_byte_total) +
                          d(cur.dpr_read_byte_total, prev.dpr_read_byte_total));
                break;
            case 0x4:
                total_avg(d(cur.tcp_send_byte_total, prev.tcp_send_byte_total));
                break;
            case 0x8: {
                const std::uint64_t org = d(cur.org_sync_byte_total, prev.org_sync_byte_total);
                const std::uint64_t cmp = d(cur.cmp_sync_byte_total, prev.cmp_sync_byte_total);
                // Compressed size in percent of the original: 250 bytes sent for 1000 give 25.00.
                // An interval without synchronised bytes gives 0.00 instead of a division by zero.
                line.fixed2(org == 0 ? 0.0 : round2(static_cast<double>(cmp) / org * 100.0));
                break;
            }
            case 0x40:
                // The log needs a number in every cell, so a missing figure becomes 0.00 where the
                // display prints "None".
                line.fixed2(sync_max(cur).value_or(0.0));
                line.fixed2(sync_avg(prev, cur).value_or(0.0));
                line.u32(cur.ack1_msec_peak);
                line.u32(cur.ack1_msec);
                line.u32(cur.ack0_msec_peak);
                line.u32(cur.ack0_msec);
                break;
            case 0x10:
                line.u64(cur.send_req_byte_delta_peak);
                line.u64(cur.send_req_byte);
                break;
            case 0x20:
                line.u32(cur.send_req_cnt_peak);
                line.u32(cur.send_req_cnt);
                break;
            case 0x2:
                line.u32(cur.writ_req_cnt_peak);
                line.u32(cur.writ_req_cnt);
                break;
            case 0x100:
                line.fixed2(round2(cur.icmp_reply_msec_peak / 1000.0));
                line.fixed2(round2(cur.icmp_reply_msec / 1000.0));
                break;
            case 0x200:
                line.fixed2(round2(cur.sync_wait_rcvr_msec_total / 1000.0));
                line.fixed2(round2(cur.rcvr_wait_sync_msec_total / 1000.0));
                break;
            case 0x400:
                line.i32(umount_max);
                line.i32(umount_last);
                break;
            case 0x800:
                line.i32(fsck_max);
                line.i32(fsck_last);
                break;
        }
    }
    // The handle is null when the log could not be opened; the thread then goes on sampling and
    // the line is dropped.
    if (e->ploghandle != nullptr) log_util_write(e->ploghandle, "%s", line.text());
}

// Switches counting on, retrying while the driver is busy; false when the thread must end.
bool counting_on(NMP_PERF_INFO* e) {
    int code = 0;
    for (int attempt = 0;; ++attempt) {
        // Passes the global settings, whose enable is 1 since NmpPerfInitialize; NmpPerfCleanup
        // passes a zeroed record to switch counting off.
        if (TarvosSetPerfInfo(e->nmppath, &g_perf_conf, &code)) return true;
        if (code != kErrBusy && code != kErrBusy2) {
            ADMN_LOG(MOXLOG_LEVEL_ERROR,
                     "TarvosSetPerfInfo() failed.<error<0x%x> thread end.<id=0x%x>", code,
                     static_cast<unsigned>(e->tid));
            return false;
        }
        // The first call is not a retry: with ioctl_retry at 3 the driver is asked up to four
        // times, with three pauses between.
        if (attempt >= g_perf_conf.ioctl_retry) {
            ADMN_LOG(MOXLOG_LEVEL_ERROR, "retry over.thread end.<id=0x%x>",
                     static_cast<unsigned>(e->tid));
            return false;
        }
        ADMN_LOG(MOXLOG_LEVEL_WARNING,
                 "TarvosSetPerfInfo() failed.(error=0x%x) retry in %dsec later.(count=%d/%d).",
                 code, g_perf_conf.retry_interval, attempt + 1, g_perf_conf.ioctl_retry);
        // A stop request during the pause ends the attempts with the same false as a failure, and
        // collect marks the entry as ended in both cases.
        if (!nap(e, g_perf_conf.retry_interval)) return false;
    }
}

// One sample, with the retries of a busy driver or of counting found off; the time spent
// in them is added to `extra`. False when the thread must end.
bool sample(NMP_PERF_INFO* e, PG_PERF_INFO& out, unsigned& extra) {
    int code = 0;
    for (int attempt = 0;; ++attempt) {
        if (TarvosGetPerfInfo(e->nmppath, &out, &code)) return true;
        const bool busy = code == kErrBusy || code == kErrBusy2;
        // Other errors will not pass by waiting, so they end the thread at once.
        if (!busy && code != kErrNotCounting) {
            ADMN_LOG(MOXLOG_LEVEL_ERROR,
                     "TarvosGetPerfInfo() failed.(error=0x%x) not retry.thread end.<id=0x%x>", code,
                     static_cast<unsigned>(e->tid));
            return false;
        }
        if (attempt >= g_perf_conf.ioctl_retry) {
            ADMN_LOG(MOXLOG_LEVEL_ERROR,
                     busy ? "retry over.thread end.<id=0x%x>" : "retry over. thread end.<id=0x%x>",
                     static_cast<unsigned>(e->tid));
            return false;
        }
        ADMN_LOG(MOXLOG_LEVEL_WARNING,
                 "TarvosGetPerfInfo() failed.(error=0x%x) retry in %dsec later.(count=%d/%d).",
                 code, g_perf_conf.retry_interval, attempt + 1, g_perf_conf.ioctl_retry);
        if (!nap(e, g_perf_conf.retry_interval)) return false;
        // The pause lengthens the time between two samples, and averages over the bare interval
        // would come out too high. Two pauses of 5 seconds in an interval of 60 make it 70.
        extra += static_cast<unsigned>(std::max(0, g_perf_conf.retry_interval));
        // The driver reported counting as off, so it is switched on again before the next attempt.
        // A failure here is just logged, as the next sample shows whether it worked.
        if (!busy && !TarvosSetPerfInfo(e->nmppath, &g_perf_conf, &code))
            ADMN_LOG(MOXLOG_LEVEL_WARNING, "TarvosSetPerfInfo() failed.(error=0x%x)", code);
    }
}

// The life of one collection thread: counting on, log opened, then sample and sleep until a stop
// or an error. Its returns release nothing, because NmpPerfThreadMain calls NmpPerfCleanup after
// every one of them.
void collect(NMP_PERF_INFO* e) {
    e->tid = pthread_self();
    ADMN_LOG(MOXLOG_LEVEL_INFO, "Create perf thread success !thread id:0x%x, nmp:%s",
             static_cast<unsigned>(e->tid), e->nmppath);
    if (!counting_on(e)) {
        // Tells the watcher that this thread ended by itself, so that it is joined and its entry
        // removed at the next look.
        thret(e).store(1);
        return;
    }
    const char* slash = std::strrchr(e->nmppath, '/');
    if (slash == nullptr) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "invalid nmp name(%s)", e->nmppath);
        thret(e).store(1);
        return;
    }
    // The part behind the last slash, in lower case, names the log: a path ending in "/NMP1" logs
    // as "nmp1".
    std::string type = slash + 1;
    for (char& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const bool logging = (g_perf_conf.collect_flags & kKnownGroups) != 0;
    if (logging) {
        const std::string header = header_of(g_perf_conf.collect_flags);
        const int r = log_util_init(type.c_str(), &e->ploghandle, MOXLOG_LOGTYPE_PERF, 0,
                                    g_perf_conf.perf_logsize, g_perf_conf.perf_logrotation,
                                    static_cast<int>(header.size()), header.c_str(), nullptr);
        if (r != MOXLOG_SUCCESS) {
            ADMN_LOG(MOXLOG_LEVEL_ERROR, "log_util_init(%s) failed.(ret:%d)", type.c_str(), r);
            // A log that cannot be opened does not end the thread; the null handle tells write_log
            // and NmpPerfCleanup that there is none.
            e->ploghandle = nullptr;
        }
    } else {
        ADMN_LOG(MOXLOG_LEVEL_INFO, "not write log. <flag=0x%x>", g_perf_conf.collect_flags);
    }
    PG_PERF_INFO prev{}, cur{};
    // The first sample is just the base for the next one, since the figures of a line are mostly
    // differences; the first line follows one interval later.
    bool have_prev = false;
    unsigned extra = 0;
    const int interval = static_cast<int>(g_perf_conf.collect_interval);
    for (;;) {
        // Without a column group to log, the thread takes no samples: it keeps counting switched
        // on and sleeps until its stop.
        if (logging) {
            if (!sample(e, cur, extra)) {
                thret(e).store(1);
                return;
            }
            if (have_prev) {
                // Both samples are passed by value, so the wrap correction works on copies and
                // prev keeps the driver's raw counters for the next round.
                NmpPerfCalcAndOutput(e, prev, cur, g_perf_conf.collect_interval + extra, 1);
                extra = 0;
            }
            prev = cur;
            have_prev = true;
        }
        // At least one second, so an interval of 0 cannot turn the loop into a busy one. This
        // return is the ordinary stop and leaves thret at 0.
        if (!nap(e, interval > 0 ? interval : 1)) return;
    }
}

}  // namespace

// Hands out the global itself, not a copy, so a change through it reaches the collection threads.
NMP_PERF_CONF& perf_conf() {
    return g_perf_conf;
}

std::string perf_header(unsigned flags) {
    return header_of(flags);
}

}  // namespace mdadmn

using namespace mdadmn;

extern "C" {

// Deletes the entries from list onwards, null included. Each worker goes before its entry, because
// the thread body uses the entry to its end. An entry taken out of a list must have its next
// cleared first, or the rest is deleted with it.
void free_list(NMP_PERF_INFO* list) {
    while (list != nullptr) {
        NMP_PERF_INFO* next = list->next;
        delete worker_of(list);
        delete list;
        list = next;
    }
}

// Builds the list of the mirrors defined on this host that match the selection. With single given,
// the first match is copied there and the global list stays as it is; otherwise the new list
// replaces the global one. A failure frees the partial list and leaves the global one untouched.
BOOL NmpPerfCreateList(const char* selection, NMP_PERF_INFO* single, int* lpErrCode) {
    set_code(lpErrCode, MDADMN_OK);
    if (selection == nullptr) {
        set_code(lpErrCode, MDADMN_ERR_NULL);
        return FALSE;
    }
    char host[256] = {};
    int code = 0;
    if (!JupGetHostName(host, &code)) {
        set_code(lpErrCode, code);
        return FALSE;
    }
    int count = 0;
    if (!TarvosGetShmNmpNumber(&count, &code)) {
        set_code(lpErrCode, code);
        return FALSE;
    }
    const bool all = std::strcmp(selection, "all") == 0;
    NMP_PERF_INFO* head = nullptr;
    // Points at the link to be filled next, so entries are appended in the order of the shared
    // memory and the first needs no special case.
    NMP_PERF_INFO** tail = &head;
    for (int i = 0; i < count; ++i) {
        PG_SHM_NMP_INFO info{};
        if (!TarvosGetShmNmpInfo(i, &info, &code)) {
            free_list(head);
            set_code(lpErrCode, code);
            return FALSE;
        }
        // Mirrors not defined locally are passed over, and so are other aliases unless the
        // selection is "all".
        if (info.local_defined != 1 || (!all && std::strcmp(info.mdalias, selection) != 0))
            continue;
        auto* e = new (std::nothrow) NMP_PERF_INFO{};
        if (e == nullptr) {
            ADMN_LOG(MOXLOG_LEVEL_ERROR, "malloc() error!");
            free_list(head);
            set_code(lpErrCode, MDADMN_ERR_NOMEM);
            return FALSE;
        }
        // An end request from an earlier run is cleared, or the watcher would leave its loops at
        // once.
        gperfterm.store(0);
        e->nmpindex = i;
        cs::copy_field(e->nmppath, info.mdname);
        const PG_SHM_NMP_SERVER_INFO& srv = info.pg_server_config[0].pg_nmp_server_info;
        // Host and shared memory must agree on the server name, as the cppath taken below belongs
        // to that server.
        if (std::strcmp(srv.servername, host) != 0) {
            ADMN_LOG(MOXLOG_LEVEL_ERROR,
                     "can not find the server name in share memory(%s) error<0x%x>", host,
                     MDADMN_ERR_HOST_NOT_SERVER);
            // The entry is not linked yet, so free_list(head) would not reach it.
            delete e;
            free_list(head);
            set_code(lpErrCode, MDADMN_ERR_HOST_NOT_SERVER);
            return FALSE;
        }
        cs::copy_field(e->cppath, srv.cppath);
        *tail = e;
        tail = &e->next;
    }
    if (single != nullptr) {
        if (head == nullptr) {
            set_code(lpErrCode, MDADMN_ERR_PERF_NO_MIRROR);
            return FALSE;
        }
        *single = *head;
        // The copy still points to the second entry, which is deleted next.
        single->next = nullptr;
        free_list(head);
        return TRUE;
    }
    // The old entries go with their workers, so no code may still hold a pointer into the old
    // list.
    free_list(g_perf_list);
    // No match gives an empty list and still TRUE; MDADMN_ERR_PERF_NO_MIRROR is reported just for
    // the single form.
    g_perf_list = head;
    return TRUE;
}

// The first step of the collector: settings, then list. NmpPerfCreateThreads and
// NmpPerfWatchThread build on both.
BOOL NmpPerfInitialize(const char* selection, int* lpErrCode) {
    g_perf_conf = NMP_PERF_CONF{};
    if (selection != nullptr && std::strcmp(selection, "all") != 0)
        ADMN_LOG(MOXLOG_LEVEL_INFO, "Indivisual start(%s)", selection);
    int code = 0;
    if (!TarvosGetConfPerfInfo(&g_perf_conf, &code)) {
        set_code(lpErrCode, MDADMN_ERR_PERF_CONF);
        return FALSE;
    }
    ADMN_LOG(MOXLOG_LEVEL_INFO,
             "enable<%d> path<%s> kill_retry<%d> ioctl_retry<%d> retry_interval<%d> "
             "collect_flags<0x%x> collect_interval<%u> perf_logsize<%d> perf_logrotation<%d>",
             g_perf_conf.enable, g_perf_conf.path, g_perf_conf.kill_retry, g_perf_conf.ioctl_retry,
             g_perf_conf.retry_interval, g_perf_conf.collect_flags, g_perf_conf.collect_interval,
             g_perf_conf.perf_logsize, g_perf_conf.perf_logrotation);
    // Set whatever the configuration says, because NmpPerfStart also starts a disabled collector
    // for callers other than the agent, and these settings are what switches counting on in the
    // driver.
    g_perf_conf.enable = 1;
    if (!NmpPerfCreateList(selection, nullptr, &code)) {
        free_list(g_perf_list);
        g_perf_list = nullptr;
        // The caller gets this general code; the detailed one from the list is not passed on.
        set_code(lpErrCode, MDADMN_PERF_START_FAILED);
        return FALSE;
    }
    set_code(lpErrCode, MDADMN_OK);
    return TRUE;
}

BOOL NmpPerfCreateThreads(int* lpErrCode) {
    for (NMP_PERF_INFO* e = g_perf_list; e != nullptr; e = e->next) {
        auto* w = new (std::nothrow) cs::Worker;
        int error = w == nullptr ? ENOMEM : 0;
        if (w != nullptr) {
            // Stored before the start, because the thread looks up its worker in nap. Set
            // afterwards, it could find null there and fall into the sleep that no stop request
            // interrupts.
            e->worker = w;
            error = w->start([e](cs::Worker&) { NmpPerfThreadMain(e); });
        }
        if (error != 0) {
            ADMN_LOG(MOXLOG_LEVEL_ERROR, "Create perf thread failed !errno<%0x> msg<%s>", error,
                     std::strerror(error));
            // The collector ends here: the threads already running are ended with it.
            for (NMP_PERF_INFO* s = g_perf_list; s != e; s = s->next) worker_of(s)->request_stop();
            // The loop above stops before e, whose worker did not start. The requests go out to
            // the started threads first, so that they are already ending when their workers are
            // deleted here one after another.
            free_list(g_perf_list);
            g_perf_list = nullptr;
            set_code(lpErrCode, MDADMN_PERF_THREAD);
            return FALSE;
        }
    }
    set_code(lpErrCode, MDADMN_OK);
    return TRUE;
}

void* NmpPerfThreadMain(void* entry) {
    auto* e = static_cast<NMP_PERF_INFO*>(entry);
    // Reset before the work begins, so the watcher cannot take an old 1 for the end of this
    // thread.
    thret(e).store(0);
    collect(e);
    // Runs after a stop as well as after an error, still in the collection thread; a join
    // therefore also waits for the clean-up.
    NmpPerfCleanup(e);
    return nullptr;
}

void NmpPerfCleanup(void* entry) {
    auto* e = static_cast<NMP_PERF_INFO*>(entry);
    // A zeroed record has enable 0 and so switches counting off.
    NMP_PERF_CONF off{};
    int code = 0;
    if (!TarvosSetPerfInfo(e->nmppath, &off, &code))
        ADMN_LOG(MOXLOG_LEVEL_WARNING, "TarvosSetPerfInfo(%s) off failed. error<0x%x>", e->nmppath,
                 code);
    if (e->ploghandle != nullptr) {
        log_util_term(e->ploghandle);
        // Cleared after closing, so a second call does not close the log again.
        e->ploghandle = nullptr;
    }
}

// Runs until the agent is gone, the end is requested or no collection thread is left, and returns
// 1 in each case. On return the threads are joined and the list is empty.
int NmpPerfWatchThread(void) {
    const char* gone = "mdagent doesn't exist. now mdperf process is ending.";
    int agent = -1, type = -1;
    bool found = false;
    // Gives the agent time to come up: one look per second, kill_retry looks at most. With a
    // setting of 0 there is no look and the collector ends.
    for (int attempt = 1; attempt <= g_perf_conf.kill_retry && gperfterm.load() == 0; ++attempt) {
        if (NmpPerfIsProcessRun(&agent, &type) && type == MDADMN_MODULE_AGENT) {
            found = true;
            break;
        }
        ADMN_LOG(MOXLOG_LEVEL_WARNING, "mdagent doesn't exist. retry in 1sec later.<cnt=%d/%d>",
                 attempt, g_perf_conf.kill_retry);
        // The result is not needed, since the loop condition reads the flag itself.
        wait_term(1);
    }
    if (!found && gperfterm.load() == 0) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "%s", gone);
        request_term();
    }
    while (gperfterm.load() == 0) {
        if (wait_term(kWatchSeconds)) break;
        // Just ESRCH proves that the agent is gone; EPERM would mean that it exists under another
        // user.
        if (kill(agent, 0) != 0 && errno == ESRCH) {
            ADMN_LOG(MOXLOG_LEVEL_ERROR, "%s", gone);
            request_term();
            break;
        }
        // Walks by the address of the link, so an entry is taken out the same way at the head as
        // in the middle; after a removal the link already holds the next entry.
        for (NMP_PERF_INFO** at = &g_perf_list; *at != nullptr;) {
            NMP_PERF_INFO* e = *at;
            if (thret(e).load() != 1) {
                at = &e->next;
                continue;
            }
            ADMN_LOG(MOXLOG_LEVEL_INFO, "join thread.<id=0x%x>", static_cast<unsigned>(e->tid));
            // The mark is set before NmpPerfCleanup runs, so the thread may still be using the
            // entry; the join must come before it is freed.
            if (cs::Worker* w = worker_of(e)) w->join();
            *at = e->next;
            // Cuts the entry off, so that free_list deletes it alone and not the rest of the list.
            e->next = nullptr;
            free_list(e);
        }
        if (g_perf_list == nullptr) {
            ADMN_LOG(MOXLOG_LEVEL_ERROR,
                     "all threads are abnormal exited. now mdperf process is ending.");
            return 1;
        }
    }
    // Requests first and joins in a second pass, so the threads end side by side and the wait is
    // about that of the slowest, not the sum.
    for (NMP_PERF_INFO* e = g_perf_list; e != nullptr; e = e->next)
        if (cs::Worker* w = worker_of(e)) w->request_stop();
    for (NMP_PERF_INFO* e = g_perf_list; e != nullptr; e = e->next)
        if (cs::Worker* w = worker_of(e)) w->join();
    ADMN_LOG(MOXLOG_LEVEL_INFO, "all threads end.");
    free_list(g_perf_list);
    g_perf_list = nullptr;
    return 1;
}

void perf_signal_handler(int sig) {
    if (sig == SIGUSR1) {
        ADMN_LOG(MOXLOG_LEVEL_INFO, "end daemon. (%d)", static_cast<int>(getpid()));
        request_term();
    } else {
        ADMN_LOG(MOXLOG_LEVEL_INFO, "unknown signal. (%d)", sig);
    }
}

// Corrects counters that wrapped between the samples, then passes the pair to the display for
// action 0 or to the log otherwise. The samples are copies, so the caller's stay raw.
void NmpPerfCalcAndOutput(NMP_PERF_INFO* entry, PG_PERF_INFO prev, PG_PERF_INFO cur,
                          unsigned int interval, int action) {
    // The totals the driver wraps at 2^50; the packed record is read by offset.
    struct Wrapping {
        // The field's name as written in the record, for the overflow message.
        const char* name;
        std::size_t offset;
    };
#define MDADMN_WRAPPING(f) \
    { #f, offsetof(PG_PERF_INFO, f) }
    // Eight bytes are copied at each offset, so a field listed here must be 64 bits wide. A total
    // that is missing here gets no correction.
    static constexpr Wrapping kWrapping[] = {
        MDADMN_WRAPPING(nmp_writ_byte_total),
        MDADMN_WRAPPING(nmp_read_byte_total),
        MDADMN_WRAPPING(dpa_writ_byte_total),
        MDADMN_WRAPPING(dpa_read_byte_total),
        MDADMN_WRAPPING(dps_writ_byte_total),
        MDADMN_WRAPPING(dps_read_byte_total),
        MDADMN_WRAPPING(dpr_writ_byte_total),
        MDADMN_WRAPPING(dpr_read_byte_total),
        MDADMN_WRAPPING(tcp_send_byte_total),
        MDADMN_WRAPPING(eco_send_byte_total),
        MDADMN_WRAPPING(ack1_cnt_total),
        MDADMN_WRAPPING(ack1_msec_total),
        MDADMN_WRAPPING(sync_wait_rcvr_msec_total),
        MDADMN_WRAPPING(rcvr_wait_sync_msec_total),
    };
#undef MDADMN_WRAPPING
    const char* nmp = entry != nullptr ? entry->nmppath : "";
    auto* cb = reinterpret_cast<unsigned char*>(&cur);
    auto* pb = reinterpret_cast<unsigned char*>(&prev);
    for (const Wrapping& w : kWrapping) {
        std::uint64_t c, p;
        // Copied bytewise, because a field of a packed record may lie at an address not aligned
        // for 64 bits.
        std::memcpy(&c, cb + w.offset, sizeof c);
        std::memcpy(&p, pb + w.offset, sizeof p);
        if (c >= p) continue;
        ADMN_LOG(MOXLOG_LEVEL_WARNING, "%s overflow.<%s>", w.name, nmp);
        // The distance across the wrap: with p at 2^50 - 100 and c at 50 the result is 150. The
        // subtraction runs below zero in unsigned arithmetic and the addition brings it back.
        c = c - p + kWrap;
        // With p at 0 and c holding the distance, the later c - p gives the right difference
        // without knowing of the wrap.
        p = 0;
        std::memcpy(cb + w.offset, &c, sizeof c);
        std::memcpy(pb + w.offset, &p, sizeof p);
    }
    // The display needs no entry, so action 0 works with a null one; the log needs the entry for
    // its handle and path, and a null one writes nothing.
    if (action == 0)
        display(prev, cur, interval);
    else if (entry != nullptr)
        write_log(entry, prev, cur, interval);
}

}  // extern "C"
