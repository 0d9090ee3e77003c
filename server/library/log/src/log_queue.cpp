// Records for the UNIX socket that the daemon has no room for. The daemon's socket takes
// only a few datagrams before a sender would wait (net.unix.max_dgram_qlen), and a stopped
// or busy moxevent must not hold up whoever logs. So a send never waits: a record the
// socket refuses goes into this process's queue, and one sender thread gives the queued
// records to the daemon as it takes them, in order. While the queue holds anything, every
// later record of the process joins it, so the daemon still sees them in the order written.
//
// The queue is bounded: a trace or event record that finds it full is dropped and counted,
// and the count is written to the log right after the last record before the gap, once the
// daemon takes records again. Open and close requests are never dropped: the daemon counts
// the users of each log by them, and a process makes few.
//
// At exit the queue is given to the daemon for as long as the daemon keeps taking records;
// once it has taken none for kExitStall, what is left is lost (a stopped daemon then holds
// the process that long at most). A forked child starts with an empty queue and a thread
// of its own when it needs one: the parent's thread and records stay with the parent.
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>

#include "log_internal.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kQueueMax = 1024;  // about 2.3 MB of records at most
constexpr auto kExitStall = std::chrono::milliseconds(100);
constexpr auto kExitMax = std::chrono::seconds(2);

struct Entry {
    sockaddr_un to;
    socklen_t tolen;
    int showyear;
    unsigned lost_after;  // records dropped right after this one
    EVENTC_LOG_INFO rec;  // as it travels (network order)
};

enum class Outcome { sent, dropped, given_up };

struct Queue {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Entry> q;
    std::atomic<size_t> pending{0};  // queued, including the one being sent
    bool running = false;
    bool closed = false;  // exit has begun: nothing is queued any more
    bool exit_registered = false;
    std::atomic<bool> exiting{false};
    std::atomic<Clock::rep> last_progress{0};
    Clock::time_point exit_started;
    pthread_t thread{};
    int wake = -1;  // eventfd: ends the sender's wait for room at exit
    // Used by the sender thread only.
    int sock = -1;
    sockaddr_un peer{};
    socklen_t peerlen = 0;
};

// Never destroyed: a thread may still log while static objects are destroyed at exit.
Queue& queue_state() {
    static Queue* q = new Queue;
    return *q;
}

bool droppable(const EVENTC_LOG_INFO& rec) {
    const auto dest = int32_t(ntohl(uint32_t(rec.dest)));
    return dest == EVENTC_REQ_LOCAL || dest == EVENTC_REQ_SYSLOG || dest == EVENTC_REQ_ALERT;
}

void note_progress(Queue& s) {
    s.last_progress.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
}

// Whether the sender may wait longer for room; at exit only while the daemon takes records.
bool may_wait(Queue& s, int& timeout_ms) {
    timeout_ms = -1;
    if (!s.exiting.load(std::memory_order_acquire)) return true;
    const Clock::time_point last{Clock::duration(s.last_progress.load(std::memory_order_relaxed))};
    const auto until = std::min(last + kExitStall, s.exit_started + kExitMax);
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return false;
    timeout_ms = int(left.count());
    return true;
}

bool connect_to(Queue& s, const sockaddr_un& to, socklen_t len) {
    if (s.sock >= 0 && s.peerlen == len && std::memcmp(&s.peer, &to, len) == 0) return true;
    if (s.sock >= 0) close(s.sock);
    s.sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s.sock < 0) return false;
    // Connected, so that poll reports when the daemon's queue has room again.
    if (connect(s.sock, reinterpret_cast<const sockaddr*>(&to), len) != 0) {
        close(s.sock);
        s.sock = -1;
        return false;
    }
    s.peer = to;
    s.peerlen = len;
    return true;
}

Outcome deliver(Queue& s, const Entry& e) {
    bool reconnected = false;
    for (;;) {
        if (!connect_to(s, e.to, e.tolen)) return Outcome::dropped;  // no daemon
        if (send(s.sock, &e.rec, sizeof e.rec, MSG_NOSIGNAL | MSG_DONTWAIT) ==
            ssize_t(sizeof e.rec))
            return Outcome::sent;
        if (errno == EINTR) continue;
        if (errno == EAGAIN) {
            int timeout_ms;
            if (!may_wait(s, timeout_ms)) return Outcome::given_up;
            // Woken once at exit; from then on the wait is bounded by its time-out.
            pollfd fds[2] = {{s.sock, POLLOUT, 0}, {s.wake, POLLIN, 0}};
            poll(fds, timeout_ms < 0 ? 2 : 1, timeout_ms);
            continue;
        }
        // A restarted daemon has a new socket under the same name.
        if ((errno == ECONNREFUSED || errno == ENOTCONN) && !reconnected) {
            reconnected = true;
            close(s.sock);
            s.sock = -1;
            continue;
        }
        return Outcome::dropped;
    }
}

void fill_lost_note(Entry& note, const Entry& after, unsigned lost) {
    note.to = after.to;
    note.tolen = after.tolen;
    note.showyear = after.showyear;
    note.lost_after = 0;
    std::memset(&note.rec, 0, sizeof note.rec);
    char type[sizeof note.rec.type];
    std::memcpy(type, after.rec.type, sizeof type);
    type[sizeof type - 1] = '\0';
    log_fill_header(&note.rec, EVENTC_REQ_LOCAL, type);
    note.rec.destinfo.local.loglevel = MOXLOG_LEVEL_ERROR;
    char text[160];
    std::snprintf(text, sizeof text,
                  "%u log records of this process could not be given to moxevent, which "
                  "took none for too long, and are lost",
                  lost);
    log_cre_localmsg(note.rec.destinfo.local.msg, after.showyear, MOXLOG_LEVEL_ERROR, __FILE__,
                     __LINE__, __func__, text);
    log_conv_byteorder(&note.rec, 0);
}

void* sender_main(void*) {
    Queue& s = queue_state();
    std::unique_lock lk(s.mu);
    unsigned carried = 0;  // dropped records whose count waits for a record that gets through
    for (;;) {
        s.cv.wait(lk, [&] { return !s.q.empty() || s.exiting.load(); });
        if (s.q.empty()) break;
        const Entry e = s.q.front();
        lk.unlock();
        const Outcome r = deliver(s, e);
        lk.lock();
        if (r == Outcome::given_up) break;
        carried += s.q.front().lost_after + (r == Outcome::dropped ? 1 : 0);
        s.q.pop_front();
        s.pending.fetch_sub(1, std::memory_order_release);
        if (r == Outcome::sent) {
            note_progress(s);
            if (carried != 0) {
                Entry& note = s.q.emplace_front();
                fill_lost_note(note, e, carried);
                s.pending.fetch_add(1, std::memory_order_relaxed);
                carried = 0;
            }
        }
    }
    s.q.clear();
    s.pending.store(0, std::memory_order_release);
    return nullptr;
}

void flush_at_exit() {
    Queue& s = queue_state();
    pthread_t thread;
    {
        std::lock_guard lk(s.mu);
        s.closed = true;
        if (!s.running) return;
        thread = s.thread;
        s.exit_started = Clock::now();
        s.exiting.store(true, std::memory_order_release);
        s.cv.notify_all();
    }
    const uint64_t one = 1;
    ssize_t n = write(s.wake, &one, sizeof one);
    (void)n;
    pthread_join(thread, nullptr);
    std::lock_guard lk(s.mu);
    s.running = false;
    if (s.sock >= 0) close(s.sock);
    close(s.wake);
    s.sock = s.wake = -1;
}

// Under s.mu. The thread takes no signal: the process's own threads wait for those.
bool start_sender(Queue& s) {
    s.wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (s.wake < 0) return false;
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    const bool started = pthread_create(&s.thread, nullptr, sender_main, nullptr) == 0;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (!started) {
        close(s.wake);
        s.wake = -1;
        return false;
    }
    s.running = true;
    if (!s.exit_registered) s.exit_registered = std::atexit(flush_at_exit) == 0;
    return true;
}

ssize_t send_now(int fd, const sockaddr_un& to, socklen_t len, const EVENTC_LOG_INFO& rec) {
    return sendto(fd, &rec, sizeof rec, MSG_NOSIGNAL | MSG_DONTWAIT,
                  reinterpret_cast<const sockaddr*>(&to), len);
}

}  // namespace

ssize_t log_queue_send(int fd, const sockaddr_un& to, socklen_t len, const EVENTC_LOG_INFO& rec,
                       int showyear) {
    Queue& s = queue_state();
    if (s.pending.load(std::memory_order_acquire) == 0) {
        const ssize_t n = send_now(fd, to, len, rec);
        if (n >= 0 || errno != EAGAIN) return n;
    }
    std::lock_guard lk(s.mu);
    if (s.closed) return send_now(fd, to, len, rec);
    const bool droppable_rec = droppable(rec);
    if ((droppable_rec && s.q.size() >= kQueueMax) || (!s.running && !start_sender(s))) {
        if (!s.q.empty()) ++s.q.back().lost_after;
        errno = EAGAIN;
        return -1;
    }
    if (s.q.empty()) note_progress(s);  // the daemon's time to take starts now
    Entry& e = s.q.emplace_back();
    e.to = to;
    e.tolen = len;
    e.showyear = showyear;
    e.lost_after = 0;
    e.rec = rec;
    s.pending.fetch_add(1, std::memory_order_release);
    s.cv.notify_one();
    return ssize_t(sizeof rec);
}

void log_queue_fork_lock() {
    queue_state().mu.lock();
}

void log_queue_fork_parent() {
    queue_state().mu.unlock();
}

void log_queue_fork_child() {
    Queue& s = queue_state();
    s.q.clear();
    s.pending.store(0);
    s.running = false;
    s.exiting.store(false);
    if (s.sock >= 0) close(s.sock);
    if (s.wake >= 0) close(s.wake);
    s.sock = s.wake = -1;
    s.peerlen = 0;
    // The parent's sender may have been waiting on it: a waiter that does not exist here.
    new (&s.cv) std::condition_variable;
    s.mu.unlock();
}
