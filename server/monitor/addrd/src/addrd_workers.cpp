// The workers and the two ways of running: one owned thread per work item, the one-cycle way that
// waits for each item's result, and the resident way whose report loop writes the monitor's row
// each interval while the workers cycle.
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "addrd_state.h"
#include "cs_text.h"
#include "moxxml.h"
#include "shmrm.h"

namespace addrd {

namespace {

// Workers that did not end in time may still use their records: those stay here for the
// process's life.
std::vector<std::unique_ptr<std::vector<Item>>> g_kept;
// Guards g_alert, which the worker threads fill and the report loop empties.
std::mutex g_altmtx;
// The values are text in the order the "siiii" format wants: monitor name, time-out, ticks per
// second, elapsed ticks, rate. alert_emit() turns the last four back into integers, so the order
// here and there must stay the same.
struct Alert {
    int msgid;
    std::vector<std::string> values;
};
// Null means the slot is free.
std::unique_ptr<Alert> g_alert;

void cleanup() {
    ADLOG(8, "monitor cleanup.");
}

// A tick of 0 means that no cycle is running, so the report loop never counts such an item as
// overdue.
unsigned get_starttick(Item* it) {
    if (it == nullptr) return 0;
    pthread_mutex_lock(&it->mutex);
    const unsigned tick = it->starttick;
    pthread_mutex_unlock(&it->mutex);
    return tick;
}

void set_starttick(Item* it, unsigned tick) {
    if (it == nullptr) return;
    pthread_mutex_lock(&it->mutex);
    it->starttick = tick;
    pthread_mutex_unlock(&it->mutex);
}

// Body of one item's thread. A failed set-up does not end the thread at once: it skips the cycles,
// leaves the set-up's result in the record, and still passes through close(), which is told
// whether set-up succeeded.
void worker(Item* it) {
    const Program& prog = *g_prog;
    set_result(it, 0);
    set_starttick(it, 0);
    it->bfirst = 1;
    const int setup = prog.setup(*it);
    if (setup != 0) set_result(it, setup);
    // With a time-out of 60, a margin of 5, a rate of 80 and 100 ticks per second, the span is 55
    // s, limit is 5500 ticks and delay 4400.
    const double span = g_conf.timeout - g_conf.margin;
    const unsigned limit = static_cast<unsigned>(span * static_cast<double>(clocktick()));
    const unsigned delay =
        static_cast<unsigned>(span * (g_conf.delayrate / 100.0) * static_cast<double>(clocktick()));
    unsigned slowest = 0;
    while (!stopping()) {
        // The one-cycle way ends here on the second pass, as bfirst is cleared after the first
        // cycle and also after a failed set-up.
        if (g_conf.startway == 0 && it->bfirst == 0) break;
        if (it->worker.stop_requested()) {
            cleanup();
            break;
        }
        // Cleared before the wait, so that the pause between cycles is not counted as cycle time.
        set_starttick(it, 0);
        if (monitor_interval(it, it->bfirst ? 0 : prog.interval()) == 91) {
            ADLOG(4, "interrupted.");
            break;
        }
        // monitor_interval() returns 0 both when the time is over and when the process is
        // stopping, so the flag has to be looked at again before a cycle starts.
        if (stopping()) break;
        if (setup != 0) {
            it->bfirst = 0;
            continue;
        }
        unsigned start = now_ticks();
        // 0 is reserved for "no cycle running", so a tick counter that happens to read 0 is
        // recorded as 1.
        if (start == 0) start = 1;
        set_starttick(it, start);
        const int res = prog.cycle(*it);
        it->bfirst = 0;
        set_result(it, res);
        // Unsigned subtraction stays right when the counter wraps: from 4294967290 to 10 is 16
        // ticks.
        const unsigned elapsed = now_ticks() - start;
        if (elapsed > slowest) {
            ADLOG(2, "slowest %d->%d %d", static_cast<int>(slowest), static_cast<int>(elapsed),
                  static_cast<int>(it->index));
            slowest = elapsed;
        }
        // Only a successful cycle of the resident way can raise the delay alert; with the numbers
        // above, one of 4400 to 5499 ticks. The status is in the low 16 bits of the result.
        if ((res & 0xffff) == 0 && g_conf.startway == 1 && delay <= elapsed && elapsed < limit) {
            ADLOG(2, "delay. (%d/%d)", static_cast<int>(elapsed), static_cast<int>(delay));
            alert_delay(g_conf.timeout, clocktick(), elapsed, g_conf.delayrate);
        }
    }
    if (term != 0) ADLOG(4, "end daemon. (%d)", term.load());
    prog.close(*it, setup == 0);
}

// Creates the records and threads; the first failure's result word (0 when all started).
int setup_workers(std::vector<Item>& items, const std::vector<std::string>& names, int initial,
                  size_t& started) {
    // Counts the items whose thread really runs. Callers wait for and release just the first
    // `started` records, also after a failure halfway.
    started = 0;
    for (size_t i = 0; i < names.size(); ++i) {
        Item& it = items[i];
        it.index = i;
        if (int r = pthread_mutex_init(&it.mutex, nullptr); r != 0) {
            ADLOG(1, "pthread_mutex_init() failed. (ret=%d)", r);
            // The error number goes in the upper half and the status in the lower: error 11 gives
            // 0xb0062, whose low half is 98.
            return r << 16 | 98;
        }
        // A cut name matches no protocol and is refused by the program's set-up.
        cs::copy_field(it.name, names[i]);
        it.result = initial;
        it.starttick = 0;
        // The thread keeps a reference to its record, so the vector must not be resized or freed
        // while the thread runs.
        auto body = [&it](cs::Worker&) {
            worker(&it);
            // Last step of the thread; the release store pairs with the acquire load in
            // wait_ended(), so whoever sees the flag also sees what the worker wrote.
            it.ended.store(true, std::memory_order_release);
        };
        if (int r = it.worker.start(body, g_tdopts); r != 0) {
            ADLOG(1, "pthread_create() failed. (ret=%d)", r);
            // This item is not counted in `started`, so no caller would destroy its mutex.
            pthread_mutex_destroy(&it.mutex);
            return r << 16 | 98;
        }
        ++started;
    }
    return 0;
}

// Up to `limit` for the worker's return, looked at every 10 ms; true when it returned.
bool wait_ended(Item& it, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // The flag is read before the clock, so a worker that has already returned is seen even
        // with a limit of 0.
        if (it.ended.load(std::memory_order_acquire)) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Once the worker has returned.
void release(Item& it) {
    // The join comes first because a mutex must not be destroyed while a thread may still use it.
    it.worker.join();
    if (int r = pthread_mutex_destroy(&it.mutex); r != 0)
        ADLOG(2, "pthread_mutex_destroy() failed. (ret=%d)", r);
}

// Up to `seconds` for the worker to end (a negative time counts as 0): 0, or 92.
int wait_monitor(Item& it, int seconds) {
    // Even with 0 seconds the worker gets one wait of up to a second before 92 is returned, since
    // the limit is compared only afterwards.
    if (seconds < 0) seconds = 0;
    const unsigned limit = static_cast<unsigned>(seconds) * static_cast<unsigned>(clocktick());
    unsigned elapsed = 0;
    unsigned before = now_ticks();
    for (;;) {
        if (wait_ended(it, std::chrono::seconds(1))) return 0;
        const unsigned now = now_ticks();
        elapsed += now - before;
        before = now;
        if (elapsed >= limit) return 92;
        sleep(1);
    }
}

// After a time-out the workers are told to give up what they run and get a few seconds
// for it; one still running then keeps the process from a normal exit.
bool give_up(std::vector<Item>& items, size_t started) {
    // Set once before the waits, so all workers can wind down at the same time. The waits
    // themselves follow one another: three stuck workers take about 15 s.
    abandon = 1;
    bool all = true;
    for (size_t i = 0; i < started; ++i) {
        if (!items[i].worker.joinable()) continue;
        if (wait_ended(items[i], std::chrono::seconds(5)))
            release(items[i]);
        else
            all = false;
    }
    return all;
}

// _exit() runs no static destructors, so the records in g_kept are not destroyed under threads
// that still use them. It skips the exit handlers too, which is why the log is closed by hand
// first.
[[noreturn]] void end_abandoned(int status) {
    ADLOG(1, "workers still running, end-(ret=%d)", status);
    log_term(log());
    _exit(status);
}

}  // namespace

void set_result(Item* it, int result) {
    if (it == nullptr) return;
    pthread_mutex_lock(&it->mutex);
    it->result = result;
    pthread_mutex_unlock(&it->mutex);
}

int get_result(Item* it) {
    // monitor_async() relies on this when there are no items: its remembered item is null and the
    // state reads as 0.
    if (it == nullptr) return 0;
    pthread_mutex_lock(&it->mutex);
    const int r = it->result;
    pthread_mutex_unlock(&it->mutex);
    return r;
}

// Returns 91 only when this worker was asked to stop. A null item is the report loop's case, which
// has no worker to ask and just sleeps. The wait goes in slices of a second, so that stopping() is
// looked at again in between.
int monitor_interval(Item* it, int seconds) {
    if (seconds <= 0) return 0;
    const unsigned start = now_ticks();
    const unsigned limit = static_cast<unsigned>(seconds) * static_cast<unsigned>(clocktick());
    for (;;) {
        if (stopping()) return 0;
        if (it != nullptr && it->worker.stop_requested()) {
            cleanup();
            return 91;
        }
        if (now_ticks() - start >= limit) return 0;
        if (it != nullptr) {
            it->worker.wait_stop(std::chrono::seconds(1));
        } else {
            sleep(1);
        }
    }
}

void alert_delay(int timeout, long tick, unsigned elapsed, int rate) {
    std::lock_guard<std::mutex> lock(g_altmtx);
    // A waiting alert is not replaced: later ones are dropped until the report loop has taken it.
    if (g_alert) {
        ADLOG(8, "reached max. (%d)", 1);
        return;
    }
    g_alert = std::make_unique<Alert>(
        Alert{1,
              {monitor_name(), std::to_string(timeout), std::to_string(tick),
               std::to_string(static_cast<int>(elapsed)), std::to_string(rate)}});
}

void alert_emit() {
    std::unique_ptr<Alert> a;
    {
        std::lock_guard<std::mutex> lock(g_altmtx);
        // Taken out under the lock and logged after it, so workers are not held up by the log
        // call.
        a = std::move(g_alert);
    }
    if (!a) return;
    if (a->msgid != 1) {
        ADLOG(1, "unknown message. (id=%d)", a->msgid);
        return;
    }
    log_event_args(log(), 1, __FILE__, __LINE__, __func__, "siiii", a->values[0].c_str(),
                   std::stoi(a->values[1]), std::stoi(a->values[2]), std::stoi(a->values[3]),
                   std::stoi(a->values[4]));
}

// Waits for the items in index order. The first failure is kept, a thread creation failure before
// any item's result; report() gets the whole word, the caller only its low half. A time-out
// overrides both with 92.
int monitor_sync() {
    const std::vector<std::string> names = g_prog->items();
    auto items = std::make_unique<std::vector<Item>>(names.size());
    size_t started = 0;
    int status = setup_workers(*items, names, 0, started);
    const int span = g_conf.timeout - g_conf.margin;
    bool timed_out = false;
    for (size_t i = 0; i < started; ++i) {
        Item& it = (*items)[i];
        if (wait_monitor(it, span) == 92) {
            ADLOG(1, "timeout. (%d-%d)", g_conf.timeout, g_conf.margin);
            status = 92;
            timed_out = true;
            break;
        }
        const int r = get_result(&it);
        if ((r & 0xffff) != 0 && status == 0) status = r;
        release(it);
    }
    if (timed_out) {
        const bool ended = give_up(*items, started);
        report(92);
        g_kept.push_back(std::move(items));
        if (!ended) end_abandoned(92);
        return 92;
    }
    report(status);
    return status & 0xffff;
}

int monitor_async() {
    const char* type = g_prog->type;
    int last = 0;
    // The last result stored for the monitor is the starting point, so a restart reports only a
    // state that differs from it.
    if (int r = shmrm_getmonret(type, monitor_name(), &last); r != 0) {
        ADLOG(1, "shmrm_getmonret() failed. (ret=%d)", r);
        set_resultmsg(1, "Initialize error.");
        return 1;
    }
    const std::vector<std::string> names = g_prog->items();
    auto items = std::make_unique<std::vector<Item>>(names.size());
    size_t started = 0;
    if (int r = setup_workers(*items, names, last, started); r != 0) {
        set_resultmsg(98, "Internal error. (status=%d)", (r >> 16) & 0xffff);
        give_up(*items, started);
        g_kept.push_back(std::move(items));
        return 98;
    }
    // The item last seen normal, whose result stands for the monitor once no item is normal.
    Item* remembered = items->empty() ? nullptr : &(*items)[0];
    bool first = true;
    const unsigned limit = static_cast<unsigned>((g_conf.timeout - g_conf.margin) * clocktick());
    int current = last;
    while (term == 0) {
        monitor_interval(nullptr, first ? 0 : g_conf.intv);
        first = false;
        if (int r = notify_health(); r != 0) ADLOG(1, "monitor health check failed.(ret=%d)", r);
        alert_emit();
        // The wait may have ended because of the stop, and then no further state is judged or
        // reported.
        if (term != 0) break;
        const unsigned now = now_ticks();
        auto overdue = [&](Item& it) {
            const unsigned st = get_starttick(&it);
            if (st == 0 || now - st < limit) return false;
            ADLOG(1, "timeout. (%u/%d)", now - st, static_cast<int>(limit));
            return true;
        };
        bool found = false;
        // With this flag only the first item is judged: the loop below, which alone changes
        // `remembered`, is skipped.
        if (g_prog->running_cycle_wins && remembered != nullptr) {
            current = overdue(*remembered) ? 92 : get_result(remembered);
            found = true;
        }
        // The first item whose result is 0 decides, so one normal item outweighs failed ones. With
        // results 5, 0, 0 the second item is judged: 92 if its cycle is overdue, otherwise 0.
        for (size_t i = 0; !found && i < items->size(); ++i) {
            Item& it = (*items)[i];
            if (get_result(&it) != 0) continue;
            found = true;
            if (overdue(it)) {
                current = 92;
            } else {
                current = 0;
                remembered = &it;
            }
        }
        if (!found) current = get_result(remembered);
        // Whole words are compared, so a new upper half with the same status is also reported.
        if (current != last) {
            if (last != 0 && current == 0)
                ADLOG(4, "changed normal. (%#x->%#x)", last, current);
            else
                ADLOG(1, "changed error. (%#x->%#x)", last, current);
            report(current);
            last = current;
        }
    }
    int status = last & 0xffff;
    bool timed_out = false;
    for (size_t i = 0; i < started; ++i) {
        Item& it = (*items)[i];
        if (wait_monitor(it, g_conf.timeout - g_conf.margin) == 92) {
            ADLOG(1, "timeout. (%d-%d)", g_conf.timeout, g_conf.margin);
            status = 92;
            timed_out = true;
            break;
        }
        release(it);
    }
    if (timed_out) {
        const bool ended = give_up(*items, started);
        g_kept.push_back(std::move(items));
        if (!ended) end_abandoned(92);
    }
    return status;
}

}  // namespace addrd
