// The trap listener: one listener thread per process, one detached thread per datagram in
// which the user's callback runs.
//
// The listener waits on its socket and on a wake-up descriptor, so that a stop ends it by a
// flag and a wake-up and joins it. Callback threads are counted under one mutex; the stop
// waits at most 30 s for them, and a callback thread that outlives that wait keeps the log
// it writes to alive through its own reference (the last holder closes it), so that a
// stop never frees what a running callback still uses. Datagrams are taken only from the
// BMC addresses of the configuration (snmpmgr_senders.cpp).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "cs_fd.h"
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

// The log of one start; callback threads hold a reference of their own.
using LogRef = std::shared_ptr<LOGLIB_OBJ>;

LogRef open_log(int level, int size, int* ret) {
    LOGLIB_OBJ* h = nullptr;
    *ret = log_init(kName, &h, level, size, nullptr);
    if (*ret != 0 || h == nullptr) return nullptr;
    return LogRef(h, [](LOGLIB_OBJ* p) { log_term(p); });
}

struct CALLBACK_INFO {
    char* buf;
    int size;
};

// Process-wide state. The mutexes and the condition live for the whole process: a callback
// thread may still take them after a stop has ended.
struct State {
    std::mutex mutex;  // callbacks counter, the log reference
    std::condition_variable callbacks_done;
    int g_snmp_callback_counter = 0;
    std::mutex start_mutex;  // start and stop against each other
    int g_snmpmgr_start_flag = 0;
    snmpmgr_callback_t g_snmp_callback = nullptr;
    pthread_t g_snmpmgr_thread{};
    bool thread_running = false;
    std::atomic<int> g_snmpmgr_stopping_flag{0};
    cs::UniqueFd wake;
    std::mutex init_wait_mutex;
    std::condition_variable init_wait_cond;
    int g_init_wait_value = -1;
    pthread_attr_t g_thread_attr{};
    LogRef log;
    int g_snmpmgr_initxml = 0;
    std::vector<uint32_t> senders;  // network byte order; empty: any sender
    std::mutex buff2str_mutex;
    int buff2str_slot = 0;
    char buff2str[100][1024]{};
};

State& st() {
    static State* s = new State;  // never destroyed: detached threads may outlive main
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

void report_start(int value) {
    std::lock_guard<std::mutex> g(st().init_wait_mutex);
    st().g_init_wait_value = value;
    st().init_wait_cond.notify_all();
}

struct CallbackArg {
    CALLBACK_INFO info;
    snmpmgr_callback_t callback;
    LogRef log;
};

void* snmptrap_callback(void* p) {
    std::unique_ptr<CallbackArg> arg(static_cast<CallbackArg*>(p));
    const LogRef& lg = arg->log;
    SMLOG(lg, 8, "buffer = %s", snmpmgr_buff2str(arg->info.buf, arg->info.size));
    SMLOG(lg, 8, "size = %d", arg->info.size);
    SMLOG(lg, 8, "Callback Function call.");
    arg->callback(arg->info.buf, arg->info.size);
    SMLOG(lg, 8, "Callback Function return.");
    SMLOG(lg, 8, "Free allocation area.");
    delete[] arg->info.buf;
    {
        // The log reference goes before the count, so that the stop, once it sees no
        // callback left, is the last holder and closes the log itself.
        LogRef keep = std::move(arg->log);
        arg.reset();
        std::lock_guard<std::mutex> g(st().mutex);
        keep.reset();
        if (--st().g_snmp_callback_counter == 0) st().callbacks_done.notify_all();
    }
    return nullptr;
}

void hand_over(const LogRef& lg, const char* bytes, int n) {
    auto arg = std::unique_ptr<CallbackArg>(new (std::nothrow) CallbackArg{});
    char* copy = arg ? new (std::nothrow) char[static_cast<std::size_t>(n)] : nullptr;
    if (!arg) {
        SMLOG(lg, 1, "bmcmon_monitor(%s) malloc error.(infop)", kName);
    } else if (copy == nullptr) {
        SMLOG(lg, 1, "bmcmon_monitor(%s) malloc error.(infop->buf)", kName);
    } else {
        std::memcpy(copy, bytes, static_cast<std::size_t>(n));
        arg->info = CALLBACK_INFO{copy, n};
        arg->callback = st().g_snmp_callback;
        arg->log = lg;
        {
            std::lock_guard<std::mutex> g(st().mutex);
            ++st().g_snmp_callback_counter;
        }
        pthread_t tid{};
        const int ret = pthread_create(&tid, &st().g_thread_attr, snmptrap_callback, arg.get());
        if (ret == 0) {
            arg.release();
            SMLOG(lg, 8, "Create thread id = %ld", static_cast<long>(tid));
            return;
        }
        SMLOG(lg, 1, "Can't create thread.(%d)", ret);
        std::lock_guard<std::mutex> g(st().mutex);
        if (--st().g_snmp_callback_counter == 0) st().callbacks_done.notify_all();
    }
    SMLOG(lg, 1, "bmcmon_monitor(%s) received data(size = %d) = %s", kName, n,
          snmpmgr_buff2str(bytes, n));
    delete[] copy;
}

void snmpmgr_cleanup(const LogRef& lg) {
    SMLOG(lg, 8, "snmpmgr_cleanup(%s) start.(%ld)", kName, static_cast<long>(pthread_self()));
    if (pthread_attr_destroy(&st().g_thread_attr) != 0)
        SMLOG(lg, 1, "snmpmgr_cleanup(%s) pthread_attr_destroy failed.", kName);
    SMLOG(lg, 8, "snmpmgr_cleanup(%s) end.(%ld)", kName, static_cast<long>(pthread_self()));
}

void* bmcmon_monitor(void* p) {
    const uint16_t port = static_cast<uint16_t>(reinterpret_cast<uintptr_t>(p));
    const LogRef lg = current_log();
    const auto* pb = reinterpret_cast<const uint8_t*>(&port);
    SMLOG(lg, 8, "bmcmon_monitor(%s) Start.(Thread ID =%ld)", kName,
          static_cast<long>(pthread_self()));
    char ptext[8];
    std::snprintf(ptext, sizeof ptext, "%02x%02x", pb[0], pb[1]);
    SMLOG(lg, 8, "bmcmon_monitor(%s) Starting port number %s.", kName, ptext);
    if (pthread_attr_init(&st().g_thread_attr) != 0) {
        SMLOG(lg, 1, "bmcmon_monitor(%s) pthread_attr_init failed.", kName);
        report_start(1);
        return nullptr;
    }
    if (pthread_attr_setdetachstate(&st().g_thread_attr, PTHREAD_CREATE_DETACHED) != 0) {
        SMLOG(lg, 1, "bmcmon_monitor(%s) pthread_attr_setdetachstate failed.", kName);
        pthread_attr_destroy(&st().g_thread_attr);
        report_start(2);
        return nullptr;
    }
    cs::UniqueFd sock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!sock) {
        SMLOG(lg, 1, "bmcmon_monitor(%s) socket error.(%d)", kName, errno);
        snmpmgr_cleanup(lg);
        report_start(3);
        return nullptr;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = port;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        SMLOG(lg, 1, "bmcmon_monitor(%s) bind error.", kName);
        if (close(sock.release()) == 0) {
            SMLOG(lg, 8, "bmcmon_monitor(%s) SNMP Trap close socket.", kName);
        } else {
            SMLOG(lg, 1, "bmcmon_monitor(%s) close error. (%d)", kName, errno);
        }
        snmpmgr_cleanup(lg);
        report_start(4);
        return nullptr;
    }
    SMLOG(lg, 8, "bmcmon_monitor(%s) Start Trap.", kName);
    report_start(0);
    char buf[kRecvBuf];
    for (;;) {
        std::memset(buf, 0, sizeof buf);
        SMLOG(lg, 4, "Waiting for SNMP data.(%s)", kName);
        pollfd fds[2] = {{sock.get(), POLLIN, 0}, {st().wake.get(), POLLIN, 0}};
        while (poll(fds, 2, -1) < 0 && errno == EINTR) {
        }
        if (st().g_snmpmgr_stopping_flag.load() != 0 || (fds[1].revents & POLLIN) != 0) break;
        if ((fds[0].revents & POLLIN) == 0) continue;
        sockaddr_in from{};
        socklen_t fromlen = sizeof from;
        // MSG_TRUNC: the datagram's own length, so that an oversized one is reported as
        // what was sent rather than as the buffer's size.
        const ssize_t n = recvfrom(sock.get(), buf, sizeof buf, MSG_TRUNC,
                                   reinterpret_cast<sockaddr*>(&from), &fromlen);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            SMLOG(lg, 1, "bmcmon_monitor(%s) SNMP Trap recvfrom error. (errno=%d)", kName, errno);
        } else if (n == 0) {
            SMLOG(lg, 1, "bmcmon_monitor(%s) SNMP Trap receive size is 0. (%d)", kName, 0);
        } else if (n >= kRecvBuf) {
            SMLOG(lg, 1, "bmcmon_monitor(%s) SNMP Trap receive size is too big. (%d)", kName,
                  static_cast<int>(n));
        } else if (!snmpmgr_sender_allowed(st().senders, from.sin_addr.s_addr)) {
            char ip[INET_ADDRSTRLEN] = "?";
            inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
            SMLOG(lg, 2, "bmcmon_monitor(%s) trap from %s dropped, not a BMC address: %s", kName,
                  ip, snmpmgr_buff2str(buf, static_cast<int>(n)));
        } else {
            SMLOG(lg, 4, "bmcmon_monitor(%s) SNMP Trap receive size = %d", kName,
                  static_cast<int>(n));
            hand_over(lg, buf, static_cast<int>(n));
        }
    }
    SMLOG(lg, 8, "bmcmon_monitor(%s) start stopping process.", kName);
    sock.reset();
    snmpmgr_cleanup(lg);
    return nullptr;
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

// Ends a listener thread and joins it.
void end_listener() {
    State& s = st();
    if (!s.thread_running) return;
    s.g_snmpmgr_stopping_flag.store(1);
    const uint64_t one = 1;
    if (write(s.wake.get(), &one, sizeof one) < 0) {
        // An eventfd write fails only on overflow; the flag alone then ends the wait.
    }
    pthread_join(s.g_snmpmgr_thread, nullptr);
    s.thread_running = false;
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
    if (s.senders.empty())
        SMLOG(lg, 2, "no BMC address configured: traps are taken from any sender.");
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
    int result = 0;
    if (getuid() != 0) {
        result = 1;
    } else if ((result = libmoxsnmpmgr_init()) == 0) {
        lg = current_log();
        const auto deadline =
            std::chrono::system_clock::now() + std::chrono::seconds(kStartWaitSeconds);
        s.wake.reset(eventfd(0, EFD_CLOEXEC));
        {
            std::lock_guard<std::mutex> g(s.init_wait_mutex);
            s.g_init_wait_value = -1;
        }
        ret = pthread_create(&s.g_snmpmgr_thread, nullptr, bmcmon_monitor,
                             reinterpret_cast<void*>(static_cast<uintptr_t>(port)));
        if (ret != 0) {
            SMLOG(lg, 1, "Can't create thread.(%d)", ret);
            result = ret;
        } else {
            s.thread_running = true;
            SMLOG(lg, 8, "Create thread id = %ld", static_cast<long>(s.g_snmpmgr_thread));
            result = wait_report(lg, deadline);
        }
    }
    lg = current_log();
    if (result == 0) {
        SMLOG(lg, 4, "snmpmgr_start(%s) snmpmgr started.(%ld)", kName,
              static_cast<long>(s.g_snmpmgr_thread));
        moxlog::event(lg.get(), snmpmgr_ev::started, __FILE__, __LINE__, __func__, kName, 0);
    } else {
        SMLOG(lg, 1, "snmpmgr_start(%s) not started.(%d)", kName, result);
        end_listener();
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
    SMLOG(lg, 8, "snmpmgr_stop(%s) Call thread cancel.(Thread id =%ld)", kName,
          static_cast<long>(s.g_snmpmgr_thread));
    {
        std::unique_lock<std::mutex> g(s.mutex);
        for (int i = 0; i < kStopWaitSeconds && s.g_snmp_callback_counter > 0; ++i) {
            SMLOG(lg, 8, "snmpmgr_stop(%s) %d callback routine waitting.(%d)", kName,
                  s.g_snmp_callback_counter, i);
            s.callbacks_done.wait_for(g, std::chrono::seconds(1));
        }
    }
    SMLOG(lg, 8, "snmpmgr_stop(%s) snmpmgr threadid = %ld.", kName,
          static_cast<long>(s.g_snmpmgr_thread));
    const long tid = static_cast<long>(s.g_snmpmgr_thread);
    end_listener();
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
