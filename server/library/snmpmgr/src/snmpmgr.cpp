// The trap listener: one listener thread that receives, a fixed set of callback workers
// behind a bounded queue of datagram slots, all owned by the process-wide state.
//
// The listener binds one socket per local address that faces a configured BMC (never every
// address of the server), refuses what no configured BMC sent (snmpmgr_senders.cpp) and puts
// the rest in the queue; when the queue is full the datagram is dropped and counted, one
// log line per burst, so that a flood costs a bounded amount of memory and never a thread.
// A stop ends the listener by a flag and a wake-up and joins it; the workers empty the queue
// and end, and the stop waits at most 30 s for them. A worker still inside its callback
// after that is joined at the next start; it keeps the log it writes to alive through its
// own reference, so that a stop never frees what a running callback still uses.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "cs_fd.h"
#include "cs_worker.h"
#include "moxlog.h"
#include "moxlog_event.h"
#include "moxsnmpmgr.h"
#include "moxxml.h"
#include "snmpmgr_event_ids.h"
#include "snmpmgr_senders.h"

namespace {

constexpr const char* kName = "snmpmgr";
constexpr int kRecvBuf = 512;
constexpr int kStartWaitSeconds = 30;
constexpr int kStopWaitSeconds = 30;
// Enough workers that one slow callback does not hold the others up; enough slots for a
// burst of a few thousand traps a second while a callback is busy, at 512 bytes each.
constexpr int kWorkers = 4;
constexpr int kQueueSlots = 1024;

// The log of one start; workers hold a reference of their own.
using LogRef = std::shared_ptr<LOGLIB_OBJ>;

LogRef open_log(int level, int size, int* ret) {
    LOGLIB_OBJ* h = nullptr;
    *ret = log_init(kName, &h, level, size, nullptr);
    if (*ret != 0 || h == nullptr) return nullptr;
    return LogRef(h, [](LOGLIB_OBJ* p) { log_term(p); });
}

struct Slot {
    int size = 0;
    std::array<char, kRecvBuf> bytes{};
};

// The datagrams between the listener and the workers: a ring of fixed slots allocated once.
struct TrapQueue {
    std::mutex mutex;
    std::condition_variable ready;  // a datagram or the close for the workers
    std::condition_variable ended;  // a worker has ended, for the stop
    std::vector<Slot> slots;
    int head = 0;
    int count = 0;
    bool closing = false;
    int alive = 0;  // workers whose body has not returned
    unsigned long dropped = 0;
    bool dropping = false;  // inside a burst of drops: it ends when the queue is empty
};

// Process-wide state. It lives for the whole process: a worker still in its callback after
// a stop takes the queue's lock when it ends.
struct State {
    std::mutex start_mutex;  // start and stop against each other
    std::mutex mutex;        // the log reference
    int g_snmpmgr_start_flag = 0;
    snmpmgr_callback_t g_snmp_callback = nullptr;
    cs::Worker listener;
    std::atomic<long> listener_id{0};  // for the log lines that name the listener
    std::array<cs::Worker, kWorkers> workers;
    TrapQueue queue;
    std::atomic<int> g_snmpmgr_stopping_flag{0};
    cs::UniqueFd wake;
    std::vector<cs::UniqueFd> sockets;
    uint16_t port = 0;
    std::mutex init_wait_mutex;
    std::condition_variable init_wait_cond;
    int g_init_wait_value = -1;
    LogRef log;
    int g_snmpmgr_initxml = 0;
    std::vector<SnmpSender> senders;
    std::mutex buff2str_mutex;
    int buff2str_slot = 0;
    char buff2str[100][1024]{};
};

State& st() {
    static State* s = new State;  // never destroyed: a worker may outlive a stop
    return *s;
}

LogRef current_log() {
    std::lock_guard<std::mutex> g(st().mutex);
    return st().log;
}

#define SMLOG(lg, level, ...) \
    log_write((lg).get(), (level), 0, __FILE__, __LINE__, __func__, __VA_ARGS__)
#define SMLOGF(lg, func, level, ...) \
    log_write((lg).get(), (level), 0, __FILE__, __LINE__, (func), __VA_ARGS__)

std::string ip_text(uint32_t addr) {
    char ip[INET_ADDRSTRLEN] = "?";
    in_addr a{addr};
    inet_ntop(AF_INET, &a, ip, sizeof ip);
    return ip;
}

void report_start(int value) {
    std::lock_guard<std::mutex> g(st().init_wait_mutex);
    st().g_init_wait_value = value;
    st().init_wait_cond.notify_all();
}

void worker_body(snmpmgr_callback_t callback, LogRef lg) {
    TrapQueue& q = st().queue;
    Slot mine;  // the callback may write into its buffer; the queue's slot is reused at once
    std::unique_lock<std::mutex> g(q.mutex);
    for (;;) {
        q.ready.wait(g, [&] { return q.count > 0 || q.closing; });
        if (q.count == 0) break;
        Slot& s = q.slots[static_cast<std::size_t>(q.head)];
        mine.size = s.size;
        std::memcpy(mine.bytes.data(), s.bytes.data(), static_cast<std::size_t>(s.size));
        q.head = (q.head + 1) % kQueueSlots;
        if (--q.count == 0) q.dropping = false;
        g.unlock();
        SMLOG(lg, 8, "buffer = %s", snmpmgr_buff2str(mine.bytes.data(), mine.size));
        SMLOG(lg, 8, "size = %d", mine.size);
        SMLOG(lg, 8, "Callback Function call.");
        callback(mine.bytes.data(), mine.size);
        SMLOG(lg, 8, "Callback Function return.");
        g.lock();
    }
    // The log reference goes before the count, so that the stop, once it sees no worker
    // left, is the last holder and closes the log itself.
    lg.reset();
    --q.alive;
    q.ended.notify_all();
}

// Takes a datagram into the queue, or drops and counts it when the queue is full.
void hand_over(const LogRef& lg, const char* bytes, int n) {
    TrapQueue& q = st().queue;
    std::unique_lock<std::mutex> g(q.mutex);
    if (q.count == kQueueSlots) {
        ++q.dropped;
        if (q.dropping) return;
        q.dropping = true;
        const unsigned long dropped = q.dropped;
        g.unlock();
        SMLOG(lg, 2,
              "bmcmon_monitor(%s) trap queue full (%d waiting): traps are dropped until it "
              "empties (%lu dropped since the start).",
              kName, kQueueSlots, dropped);
        return;
    }
    Slot& s = q.slots[static_cast<std::size_t>((q.head + q.count) % kQueueSlots)];
    s.size = n;
    std::memcpy(s.bytes.data(), bytes, static_cast<std::size_t>(n));
    ++q.count;
    g.unlock();
    q.ready.notify_one();
}

// One line for the first refused datagram and then at most one a second, with the count,
// so that a flood from outside does not turn into a flood of log lines.
struct RefusalLog {
    std::chrono::steady_clock::time_point next{};
    unsigned long refused = 0;
    void note(const LogRef& lg, uint32_t from, SnmpRefusal why, const char* bytes, int n) {
        ++refused;
        const auto now = std::chrono::steady_clock::now();
        if (now < next) return;
        next = now + std::chrono::seconds(1);
        // no text for an empty or oversized datagram
        const char* hex = snmpmgr_buff2str(bytes, n);
        SMLOG(lg, 2, "bmcmon_monitor(%s) trap from %s dropped, %s: %s (%lu refused)", kName,
              ip_text(from).c_str(),
              why == SnmpRefusal::community ? "not the BMC's community" : "not a BMC address",
              hex != nullptr ? hex : "", refused);
    }
};

void receive_one(const LogRef& lg, int fd, RefusalLog& refusals) {
    char buf[kRecvBuf] = {};
    sockaddr_in from{};
    socklen_t fromlen = sizeof from;
    // MSG_TRUNC: the datagram's own length, so that an oversized one is reported as what
    // was sent rather than as the buffer's size.
    const ssize_t n = recvfrom(fd, buf, sizeof buf, MSG_TRUNC | MSG_DONTWAIT,
                               reinterpret_cast<sockaddr*>(&from), &fromlen);
    if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) return;
        SMLOG(lg, 1, "bmcmon_monitor(%s) SNMP Trap recvfrom error. (errno=%d)", kName, errno);
        return;
    }
    // The sender first: what an outsider sends, whatever its size, costs one count.
    const std::size_t got = std::min(static_cast<std::size_t>(n), sizeof buf);
    const SnmpRefusal why = snmpmgr_sender_check(
        st().senders, from.sin_addr.s_addr, std::span(reinterpret_cast<const uint8_t*>(buf), got));
    if (why != SnmpRefusal::none) {
        refusals.note(lg, from.sin_addr.s_addr, why, buf, static_cast<int>(got));
    } else if (n == 0) {
        SMLOG(lg, 1, "bmcmon_monitor(%s) SNMP Trap receive size is 0. (%d)", kName, 0);
    } else if (n >= kRecvBuf) {
        SMLOG(lg, 1, "bmcmon_monitor(%s) SNMP Trap receive size is too big. (%d)", kName,
              static_cast<int>(n));
    } else {
        SMLOG(lg, 4, "bmcmon_monitor(%s) SNMP Trap receive size = %d", kName, static_cast<int>(n));
        hand_over(lg, buf, static_cast<int>(n));
    }
}

// Binds one socket per local address facing a BMC; 0, or the listener's start report.
int bind_sockets(const LogRef& lg, uint16_t port) {
    State& s = st();
    std::vector<uint32_t> unreachable;
    const std::vector<uint32_t> locals = snmpmgr_local_addresses(s.senders, &unreachable);
    for (uint32_t a : unreachable)
        SMLOG(lg, 2, "bmcmon_monitor(%s) no route to the BMC address %s: no trap from it.", kName,
              ip_text(a).c_str());
    if (locals.empty()) {
        SMLOG(lg, 1, "bmcmon_monitor(%s) bind error.", kName);
        return 4;
    }
    for (uint32_t local : locals) {
        cs::UniqueFd sock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        if (!sock) {
            SMLOG(lg, 1, "bmcmon_monitor(%s) socket error.(%d)", kName, errno);
            return 3;
        }
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = port;
        addr.sin_addr.s_addr = local;
        if (bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            SMLOG(lg, 1, "bmcmon_monitor(%s) bind error.", kName);
            return 4;
        }
        SMLOG(lg, 4, "bmcmon_monitor(%s) listening on %s.", kName, ip_text(local).c_str());
        s.sockets.push_back(std::move(sock));
    }
    return 0;
}

void bmcmon_monitor(uint16_t port) {
    State& s = st();
    const LogRef lg = current_log();
    s.listener_id.store(static_cast<long>(pthread_self()));
    const auto* pb = reinterpret_cast<const uint8_t*>(&port);
    SMLOG(lg, 8, "bmcmon_monitor(%s) Start.(Thread ID =%ld)", kName,
          static_cast<long>(pthread_self()));
    char ptext[8];
    std::snprintf(ptext, sizeof ptext, "%02x%02x", pb[0], pb[1]);
    SMLOG(lg, 8, "bmcmon_monitor(%s) Starting port number %s.", kName, ptext);
    if (const int ret = bind_sockets(lg, port); ret != 0) {
        s.sockets.clear();
        report_start(ret);
        return;
    }
    SMLOG(lg, 8, "bmcmon_monitor(%s) Start Trap.", kName);
    report_start(0);
    std::vector<pollfd> fds;
    for (const cs::UniqueFd& fd : s.sockets) fds.push_back({fd.get(), POLLIN, 0});
    fds.push_back({s.wake.get(), POLLIN, 0});
    RefusalLog refusals;
    for (;;) {
        SMLOG(lg, 4, "Waiting for SNMP data.(%s)", kName);
        while (poll(fds.data(), fds.size(), -1) < 0 && errno == EINTR) {
        }
        if (s.g_snmpmgr_stopping_flag.load() != 0 || (fds.back().revents & POLLIN) != 0) break;
        for (std::size_t i = 0; i + 1 < fds.size(); ++i)
            if ((fds[i].revents & POLLIN) != 0) receive_one(lg, fds[i].fd, refusals);
    }
    SMLOG(lg, 8, "bmcmon_monitor(%s) start stopping process.", kName);
    s.sockets.clear();
}

// Joins the workers of an earlier start; one still inside its callback is waited for.
void join_workers() {
    for (cs::Worker& w : st().workers) w.join();
}

int start_workers(const LogRef& lg, snmpmgr_callback_t callback) {
    State& s = st();
    join_workers();
    {
        std::lock_guard<std::mutex> g(s.queue.mutex);
        s.queue.slots.assign(kQueueSlots, Slot{});
        s.queue.head = s.queue.count = 0;
        s.queue.closing = false;
        s.queue.dropped = 0;
        s.queue.dropping = false;
    }
    for (cs::Worker& w : s.workers) {
        {
            std::lock_guard<std::mutex> g(s.queue.mutex);
            ++s.queue.alive;
        }
        const int ret =
            w.start([callback, lg](cs::Worker&) mutable { worker_body(callback, std::move(lg)); });
        if (ret != 0) {
            SMLOG(lg, 1, "Can't create thread.(%d)", ret);
            std::lock_guard<std::mutex> g(s.queue.mutex);
            --s.queue.alive;
            return ret;
        }
    }
    return 0;
}

// Closes the queue and waits up to 30 s for the workers to empty it; those that ended are
// joined, one still in its callback at the next start.
void end_workers(const LogRef& lg) {
    State& s = st();
    TrapQueue& q = s.queue;
    std::unique_lock<std::mutex> g(q.mutex);
    q.closing = true;
    q.ready.notify_all();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kStopWaitSeconds && q.alive > 0; ++i) {
        SMLOG(lg, 8, "snmpmgr_stop(%s) %d callback routine waitting.(%d)", kName, q.alive, i);
        q.ended.wait_until(g, start + std::chrono::seconds(i + 1), [&] { return q.alive == 0; });
    }
    if (q.alive > 0 && q.count > 0) {
        // No callback may start once the stop has returned: its user tears down what the
        // callback feeds. A worker still in its callback ends when it returns.
        q.dropped += static_cast<unsigned long>(q.count);
        q.count = 0;
    }
    if (q.dropped > 0)
        SMLOG(lg, 2, "snmpmgr_stop(%s) %lu traps were dropped since the start.", kName, q.dropped);
    const bool all_ended = q.alive == 0;
    g.unlock();
    if (all_ended) join_workers();
}

// Waits for the listener's report until the deadline; 110 when none came.
int wait_report(const LogRef& lg, std::chrono::system_clock::time_point deadline) {
    std::unique_lock<std::mutex> g(st().init_wait_mutex);
    while (st().g_init_wait_value < 0) {
        if (st().init_wait_cond.wait_until(g, deadline) == std::cv_status::timeout &&
            st().g_init_wait_value < 0) {
            SMLOG(lg, 1, "SNMP Trap initialize time out.");
            return 110;
        }
    }
    const int v = st().g_init_wait_value;
    if (v == 0) {
        SMLOG(lg, 8, "SNMP Trap initialize success.");
    } else {
        SMLOG(lg, 1, "SNMP Trap initialize failed.(%d)", v);
    }
    return v;
}

// Ends the listener thread and joins it.
void end_listener() {
    State& s = st();
    if (!s.listener.joinable()) return;
    s.g_snmpmgr_stopping_flag.store(1);
    const uint64_t one = 1;
    if (write(s.wake.get(), &one, sizeof one) < 0) {
        // An eventfd write fails only on overflow; the flag alone then ends the wait.
    }
    s.listener.join();
    s.g_snmpmgr_stopping_flag.store(0);
    s.wake.reset();
}

int get_int(const LogRef& lg, const char* path, int* value) {
    int size = sizeof *value;
    const int ret = xmllib_get_value(path, MOXXML_VALUE_INT, value, &size);
    if (ret != 0)
        SMLOGF(lg, "libmoxsnmpmgr_init", 1, "xmllib_get_value(%s) failed.(code:%d)", path, ret);
    return ret;
}

}  // namespace

extern "C" MOX_API int libmoxsnmpmgr_init(void) {
    State& s = st();
    LogRef lg = current_log();
    SMLOG(lg, 8, "<<<ENTER>>>");
    int result = 0;
    int ret = xmllib_init(kName);
    if (ret != 0) {
        SMLOG(lg, 1, "xmllib_init(%s) failed.(code:%d)", kName, ret);
        result = ret;
    } else {
        s.g_snmpmgr_initxml = 1;
        if ((ret = xmllib_load_config()) != 0) {
            SMLOG(lg, 1, "xmllib_load_config() failed.(code:%d)", ret);
            result = ret;
        }
        if ((ret = xmllib_load_policy(kName)) != 0) {
            SMLOG(lg, 1, "xmllib_load_policy(%s) failed.(code:%d)", kName, ret);
            result = ret;
        }
    }
    int size = 100000, level = 4;
    if (s.g_snmpmgr_initxml != 0) {
        int v = 0;
        if (get_int(lg, "/root/snmpmgr/log/size", &v) == 0) size = v;
        if (get_int(lg, "/root/snmpmgr/log/level", &v) == 0) level = v;
    }
    {
        std::lock_guard<std::mutex> g(s.mutex);
        s.log.reset();
    }
    lg.reset();
    int lret = 0;
    lg = open_log(level, size, &lret);
    if (!lg) return lret;
    {
        std::lock_guard<std::mutex> g(s.mutex);
        s.log = lg;
    }
    SMLOG(lg, 4, "Initialize log size : %d, log level : %d", size, level);
    s.senders = snmpmgr_read_senders();
    SMLOG(lg, 8, "<<<EXIT>>>");
    return result;
}

extern "C" MOX_API int libmoxsnmpmgr_term(void) {
    State& s = st();
    LogRef lg = current_log();
    int result = 0;
    if (s.g_snmpmgr_initxml != 0) {
        int ret = 0, failed = 0;
        if ((ret = xmllib_unload_policy(kName)) != 0) {
            SMLOG(lg, 1, "unload_policy failed.(code:%d)", ret);
            result = ret;
            ++failed;
        }
        if ((ret = xmllib_unload_config()) != 0) {
            SMLOG(lg, 1, "unload_config failed.(code:%d)", ret);
            result = ret;
            ++failed;
        }
        if ((ret = xmllib_term()) != 0) {
            SMLOG(lg, 1, "xmllib_term failed.(code:%d)", ret);
            result = ret;
            ++failed;
        }
        if (failed == 0) s.g_snmpmgr_initxml = 0;
    }
    s.senders.clear();
    SMLOG(lg, 8, "<<<EXIT>>>");
    std::lock_guard<std::mutex> g(s.mutex);
    s.log.reset();  // a callback thread still running holds the log until it ends
    return result;
}

extern "C" MOX_API int snmpmgr_start(uint16_t port, snmpmgr_callback_t callback) {
    State& s = st();
    std::lock_guard<std::mutex> serial(s.start_mutex);
    if (s.g_snmpmgr_start_flag != 0) {
        SMLOG(current_log(), 1, "SNMP Manager already started.");
        return 6;
    }
    int ret = 0;
    LogRef lg = open_log(0, 0, &ret);
    if (!lg) return ret;
    {
        std::lock_guard<std::mutex> g(s.mutex);
        s.log = lg;
    }
    s.g_snmpmgr_start_flag = 1;
    s.g_snmp_callback = callback;
    bool refusing = false;
    int result = 0;
    if (getuid() != 0) {
        result = 1;
    } else if ((result = libmoxsnmpmgr_init()) == 0 && s.senders.empty()) {
        // Without a BMC address there is no sender to trust: a trap from anywhere would
        // otherwise fail monitors and time servers out, so nothing is listened to.
        lg = current_log();
        refusing = true;
    } else if (result == 0) {
        lg = current_log();
        const auto deadline =
            std::chrono::system_clock::now() + std::chrono::seconds(kStartWaitSeconds);
        s.wake.reset(eventfd(0, EFD_CLOEXEC));
        {
            std::lock_guard<std::mutex> g(s.init_wait_mutex);
            s.g_init_wait_value = -1;
        }
        if ((ret = start_workers(lg, callback)) != 0) {
            result = ret;
        } else if ((ret = s.listener.start([port](cs::Worker&) { bmcmon_monitor(port); })) != 0) {
            SMLOG(lg, 1, "Can't create thread.(%d)", ret);
            result = ret;
        } else {
            result = wait_report(lg, deadline);
        }
    }
    lg = current_log();
    if (result == 0) {
        SMLOG(lg, 4, "snmpmgr_start(%s) snmpmgr started.(%ld)", kName, s.listener_id.load());
        moxlog::event(lg.get(), snmpmgr_ev::started, __FILE__, __LINE__, __func__, kName, 0);
        if (refusing) {
            SMLOG(lg, 2, "snmpmgr_start(%s) no BMC address configured: SNMP traps are refused.",
                  kName);
            moxlog::event(lg.get(), snmpmgr_ev::no_sender, __FILE__, __LINE__, __func__, kName);
        }
    } else {
        SMLOG(lg, 1, "snmpmgr_start(%s) not started.(%d)", kName, result);
        end_listener();
        end_workers(lg);
        s.wake.reset();
        libmoxsnmpmgr_term();
        s.g_snmpmgr_start_flag = 0;
    }
    std::lock_guard<std::mutex> g(s.init_wait_mutex);
    s.g_init_wait_value = -1;
    return result;
}

extern "C" MOX_API int snmpmgr_stop(void) {
    State& s = st();
    std::lock_guard<std::mutex> serial(s.start_mutex);
    LogRef lg = current_log();
    SMLOG(lg, 8, "<<<ENTER>>>");
    const long tid = s.listener_id.exchange(0);
    // The listener goes first, so that nothing is queued behind the workers' last look.
    end_listener();
    end_workers(lg);
    SMLOG(lg, 4, "snmpmgr_stop(%s) snmpmgr was stopped.(thread id = %ld).", kName, tid);
    moxlog::event(lg.get(), snmpmgr_ev::stopped, __FILE__, __LINE__, __func__, kName);
    SMLOG(lg, 8, "<<<EXIT>>>");
    lg.reset();
    libmoxsnmpmgr_term();
    s.g_snmpmgr_start_flag = 0;
    return 0;
}

extern "C" MOX_API const char* snmpmgr_buff2str(const void* bytes, int length) {
    if (bytes == nullptr || length < 1 || length > 511) return nullptr;
    State& s = st();
    int slot = 0;
    {
        std::lock_guard<std::mutex> g(s.buff2str_mutex);
        slot = s.buff2str_slot;
        s.buff2str_slot = (s.buff2str_slot + 1) % 100;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    const auto* b = static_cast<const uint8_t*>(bytes);
    char* out = s.buff2str[slot];
    for (int i = 0; i < length; ++i) {
        out[2 * i] = kHex[b[i] >> 4];
        out[2 * i + 1] = kHex[b[i] & 0x0f];
    }
    out[2 * length] = '\0';
    return out;
}
