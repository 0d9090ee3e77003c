// Realtime push: a connection that opens with "RealTimeRefresh" leaves HTTP and is handed
// to one realtime thread, which answers its heartbeats, drops it when it falls silent, and
// writes a notice line for every cluster event. The same thread runs the event and
// time-information watches whether or not anyone is connected, and raises the change
// counters other answers report. Only the realtime thread removes connections while it
// runs; the main thread only appends them.
#include <arpa/inet.h>
#include <strings.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>

#include "apicl.h"
#include "pages.h"
#include "realtime.h"
#include "registry.h"

// Keeps a list of push sockets and lets one thread serve them: it waits on the event watch, then
// on the time-information watch, then reads heartbeats and writes notice lines. A socket enters
// through create_realtime_update_connect(), which appends it under g_queue_mutex and starts the
// thread if none is recorded. It leaves when its heartbeat check or a send fails, after a failed
// watch start, or in realtime_stop(). The thread's loop ends on isService, which must therefore be
// false before realtime_stop() joins it.
std::atomic<int> event_alert_timeinfo_flag{0};

namespace {

struct REALTIME_UPDATE_QUEUE {
    int sockfd = -1;
    // In mox_times() units; 0 means that no check has seen the connection yet, and
    // check_heartbeats() then counts its silence from that first look.
    clock_t pre_heart_beat_time = 0;
    std::string client_ip;
};

std::mutex g_queue_mutex;
std::list<REALTIME_UPDATE_QUEUE> g_queue;  // guarded by g_queue_mutex
// Kept equal to the length of g_queue and changed under the same mutex.
int g_realtime_update_current_count = 0;
std::thread g_realtime_thread;
// True from a successful start_thread() until a failed watch start or realtime_stop(); a
// registration that finds it false starts the thread itself.
std::atomic<bool> g_thread_recorded{false};

// "HeartBeatRequest" has 16 characters, so a heartbeat carries two more bytes, which are counted
// but not compared.
constexpr int kHeartBeatLen = 18;

bool answer_line(int fd, int code) {
    char text[32];
    int n = std::snprintf(text, sizeof text, "ErrorCode=%d\n\n", code);
    if (send_message(fd, text, n, 0, 5) != n) {
        WLOG(1, "send_message() failed. ret=%d.", -1);
        return false;
    }
    return true;
}

// The result ends with a single newline; callers add the blank line that closes a notice. With a
// null event the numbers are 0 and the names empty.
std::string notice_line(const MOX_EVT_INFO* e, const char* type) {
    std::string line;
    if (e)
        appendf(line,
                "version=%d,size=%d,event=%d,seqno=%d,srcname=\"%s\",srcsrv=\"%s\",dstsrv=\"%s\","
                "EventType=\"%s\"\n",
                e->ver, e->size, static_cast<int>(e->event), static_cast<int>(e->seqno),
                fld(e->srcname).c_str(), fld(e->srcsrv).c_str(), fld(e->dstsrv).c_str(), type);
    else
        appendf(line,
                "version=0,size=0,event=0,seqno=0,srcname=\"\",srcsrv=\"\",dstsrv=\"\","
                "EventType=\"%s\"\n",
                type);
    return line;
}

// Walks the queue with the mutex held only to step and to unlink; `visit` returns false to
// remove the connection.
template <typename Visit>
void each_connection(Visit visit) {
    // The lock is released around visit() because a send may wait up to five seconds while
    // registrations need the mutex. The iterator survives that gap: appending to a std::list
    // invalidates none, and the erasing is done by this same thread.
    std::unique_lock lock(g_queue_mutex);
    auto it = g_queue.begin();
    while (it != g_queue.end() && isService) {
        REALTIME_UPDATE_QUEUE* q = &*it;
        lock.unlock();
        bool keep = visit(*q);
        lock.lock();
        if (keep) {
            ++it;
        } else {
            close(it->sockfd);
            it = g_queue.erase(it);
            --g_realtime_update_current_count;
        }
    }
}

void send_to_all(const std::string& text) {
    each_connection([&](REALTIME_UPDATE_QUEUE& q) {
        // The five seconds apply to one connection. A client that does not take the whole text is
        // dropped, since the next notice would otherwise follow a half-written line.
        if (send_message(q.sockfd, text.data(), static_cast<int>(text.size()), 0, 5) ==
            static_cast<int>(text.size()))
            return true;
        WLOG(2, "connection is reset. ");
        return false;
    });
}

bool check_heartbeats() {
    int ratio = 1, period = 0;
    if (vuvadi_shmcm_getratio(&ratio, &period) != 0) WLOG(2, "get timeout ratio  failed");
    // With a retry interval of 10 and a ratio of 2 the limit is (10 * 2 + 15) * 100 = 3500
    // mox_times() units.
    long limit = (static_cast<long>(g_conf.retry_interval) * ratio + 15) * 100;
    each_connection([&](REALTIME_UPDATE_QUEUE& q) {
        if (q.pre_heart_beat_time == 0) q.pre_heart_beat_time = mox_times();
        clock_t now = mox_times();
        if (now - q.pre_heart_beat_time > limit) {
            WLOG(32, "connecting is time out(%ld).(ip=%s) ",
                 static_cast<long>(now - q.pre_heart_beat_time), q.client_ip.c_str());
            return false;
        }
        // A result of 0 keeps the connection but does not restart its clock, so other traffic does
        // not keep it alive; -1 has it closed.
        int beats = read_push_heartbeats(q.sockfd, q.client_ip.c_str());
        if (beats > 0) q.pre_heart_beat_time = now;
        return beats >= 0;
    });
    return true;
}

void realtime_update_function() {
    int timeout = std::max(1, g_conf.watchtimeout);
    char host[256] = {};
    bool started = false;
    if (get_hostname(host, sizeof host) < 0) {
        WLOG(1, "get_hostname() failed.errno = %d", errno);
    } else if (api_client_init("vuvadi") != 0) {
        WLOG(1, "call api_client_init() failed.");
    } else if (int rc = apiclw_start_event_watch(host, 0); rc != 0) {
        WLOG(1, "apiclw_start_event_watch() failed,errcode = 0x%0x.", rc);
        // api_client_init() has succeeded on this branch alone among the failures, so only here
        // must it be undone.
        api_client_term("vuvadi");
    } else {
        started = true;
    }
    if (started) {
        {
            // The starter of this thread holds the mutex until g_thread_recorded is set, so this
            // waits for it. A client whose registration started the thread gets its ErrorCode=0
            // here.
            std::lock_guard lock(g_queue_mutex);
            for (REALTIME_UPDATE_QUEUE& q : g_queue) answer_line(q.sockfd, 0);
        }
        WLOG(4, "realtime thread created.");
        // Lives outside the loop so that an alert met while nobody is connected is kept and goes
        // out with the next change that finds a client.
        bool alert = false;
        while (isService) {
            int flag = 0, to = timeout;
            bool events = false, timeinfo = false;
            if (int rc = apiclw_wait_event_watch(host, &flag, &to); rc != 0) {
                WLOG(1, "Failed to call apiclw_wait_event_watch : (reault : 0x%0x)", rc);
                flag = 0;
            }
            if (flag == 0) WLOG(32, "not have new event.");
            if (flag == 1 || flag == 2 || flag == 3) {
                events = true;
                wm_cltsvr_raise_event();
                if (g_conf.update_method == 1) ++g_treestat_flag;
                if (flag == 2) alert = true;
            }
            // Cleared so that a 3 left by the event watch is not taken for a time-information
            // change.
            flag = 0;
            to = timeout;
            if (int rc = apiclw_wait_timeinfo_watch(host, &flag, &to); rc != 0) {
                WLOG(1, "Failed to call apiclw_wait_timeinfo_watch : (reault : %d)", rc);
                flag = 0;
            }
            if (flag == 3) {
                timeinfo = true;
                ++g_treestat_flag;
                ++event_alert_timeinfo_flag;
                wm_cltsvr_raise_event();
            }
            {
                std::lock_guard lock(g_queue_mutex);
                // The counters are already raised at this point, so other answers see the change
                // even without a push client.
                if (g_realtime_update_current_count == 0) continue;
            }
            check_heartbeats();
            if (!events && !timeinfo) continue;
            // One general line per cause replaces the event details, and the event queue is not
            // read in this round.
            if (alert || timeinfo) {
                std::string text;
                if (alert) text += notice_line(nullptr, "EVENT_ALL") + "\n";
                alert = false;
                if (timeinfo) text += notice_line(nullptr, "EVENT_ALERT_TIMEINFO") + "\n";
                send_to_all(text);
                continue;
            }
            int sent = 0;
            for (;;) {
                {
                    std::lock_guard lock(g_queue_mutex);
                    // Checked before each fetch, because the previous send may have dropped the
                    // last client.
                    if (g_realtime_update_current_count == 0 || !isService) break;
                }
                MOX_EVT_INFO e{};
                int rc = apiclw_get_event_info(host, &e);
                if (rc != 0) {
                    if (rc == 0x1000012)
                        WLOG(32, "event queue empty.");
                    else
                        WLOG(1, "apiclw_get_event_info() failed,errcode = 0x%0x.", rc);
                    // Closes the batch: two events go out as two lines and this blank line. If the
                    // first fetch already fails, a zero-filled line still tells the clients that
                    // something changed.
                    send_to_all(sent ? "\n" : notice_line(nullptr, "EVENT_ALL") + "\n");
                    break;
                }
                send_to_all(notice_line(&e, "EVENT_ALL"));
                ++sent;
            }
        }
        WLOG(4, "stop realtime.");
        if (int rc = apiclw_stop_event_watch(host); rc != 0)
            WLOG(1, "apiclw_stop_event_watch() failed,errcode = 0x%0x.", rc);
        api_client_term("vuvadi");
    }
    if (isService) {
        // A start failure: every waiting client hears of it, and the next registration
        // starts a new thread.
        std::lock_guard lock(g_queue_mutex);
        for (REALTIME_UPDATE_QUEUE& q : g_queue) answer_line(q.sockfd, -1);
        for (REALTIME_UPDATE_QUEUE& q : g_queue) close(q.sockfd);
        g_queue.clear();
        g_realtime_update_current_count = 0;
        // Cleared under the mutex that registrations hold, so a client is either in the list and
        // told of the failure, or finds false and starts a new thread.
        g_thread_recorded = false;
    }
}

bool start_thread() {
    // A thread that has ended is still joinable until joined, and assigning over a joinable
    // std::thread terminates the process.
    if (g_realtime_thread.joinable()) g_realtime_thread.join();
    try {
        g_realtime_thread = std::thread(realtime_update_function);
    } catch (const std::system_error&) {
        return false;
    }
    g_thread_recorded = true;
    return true;
}

}  // namespace

int send_message(int s, const char* buf, int len, int flags, int timeout) {
    // Set once for the whole message: Linux select() leaves the remaining time in tv, so a first
    // wait of 2 seconds out of 5 leaves 3 for the rest.
    timeval tv{timeout, 0};
    int sent = 0;
    while (sent < len) {
        fd_set w;
        FD_ZERO(&w);
        FD_SET(s, &w);
        int rv = select(s + 1, nullptr, &w, nullptr, &tv);
        if (rv < 0) {
            if (errno == EINTR) {
                WLOG(2, "select failed:errno = %d.", errno);
                continue;
            }
            WLOG(1, "select failed: errno = %d.", errno);
            return -1;
        }
        if (rv == 0) {
            WLOG(2, "select timeout.");
            return -1;
        }
        // Without MSG_NOSIGNAL a peer that has closed would raise SIGPIPE, which by default ends
        // the process, instead of giving an error here.
        ssize_t n = send(s, buf + sent, static_cast<size_t>(len - sent), flags | MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) continue;
            WLOG(1, "send failed: errno = %d.", errno);
            return -1;
        }
        sent += static_cast<int>(n);
    }
    return sent;
}

int read_push_heartbeats(int fd, const char* ip) {
    int beats = 0;
    for (;;) {
        char buf[kHeartBeatLen];
        // At most one heartbeat is taken per pass: 36 waiting bytes give two answers and, once the
        // socket is empty, a return of 2.
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n == 0) {
            WLOG(2, "connection is reset.(ip=%s) ", ip);
            return -1;
        }
        if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? beats : -1;
        if (n != kHeartBeatLen || strncasecmp(buf, "HeartBeatRequest", 16) != 0) return beats;
        ++beats;
        static const char reply[] = "HeartBeatResponse\n";
        if (send_message(fd, reply, sizeof reply - 1, 0, 5) != sizeof reply - 1) {
            WLOG(2, "connection is reset. (ip=%s)", ip);
            return -1;
        }
    }
}

int create_realtime_update_connect(connection* cn, int sockfd) {
    char ip[INET6_ADDRSTRLEN] = {};
    sockaddr_storage peer{};
    socklen_t plen = sizeof peer;
    if (getpeername(sockfd, reinterpret_cast<sockaddr*>(&peer), &plen) != 0) {
        WLOG(1, "getpeername( %d, %X, %d ) failed, errcode = %d", sockfd, 0u,
             static_cast<int>(plen), errno);
    } else if (peer.ss_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&peer)->sin6_addr, ip, sizeof ip);
    } else if (peer.ss_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&peer)->sin_addr, ip, sizeof ip);
    } else {
        WLOG(1, "socket family invalid!");
    }
    char buf[1024];
    // Takes up to 1024 bytes that have already arrived and discards them, so that they are not
    // later read as a heartbeat. A failure is only logged.
    ssize_t n = recv(sockfd, buf, sizeof buf, 0);
    if (n == 0)
        WLOG(2, "current connection is reset.");
    else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
        WLOG(1, "recv() failed.(errno=%d)", errno);
    {
        std::lock_guard lock(g_queue_mutex);
        WLOG(4, "current connection count:%d", g_realtime_update_current_count);
    }
    WLOG(4, "max connection count:%d", g_conf.maxclient);
    // Push connections follow the address lists like any request.
    request probe;
    probe.cn = cn;
    if (address_check(&probe) != 0) {
        close(sockfd);
        return 0;
    }
    // Returns 0 like the other exits: the socket has been dealt with whatever the outcome.
    auto refuse = [&](int code) {
        answer_line(sockfd, code);
        close(sockfd);
        return 0;
    };
    if (g_conf.update_method == 0) return refuse(1);
    // Held from the limit check to the end, so two registrations cannot both take the last place.
    std::lock_guard lock(g_queue_mutex);
    if (g_realtime_update_current_count >= g_conf.maxclient) {
        WLOG(2, "reach the max connecting number.");
        return refuse(2);
    }
    g_queue.push_back({sockfd, 0, ip});
    ++g_realtime_update_current_count;
    if (g_thread_recorded) {
        WLOG(4, "create realtime update thread success.");
        answer_line(sockfd, 0);
        return 0;
    }
    if (!start_thread()) {
        WLOG(1, "realtime update:pthread_create() failed. ret=%d  errno=%d", -1, errno);
        // The last element is still this connection, as the mutex has been held since push_back().
        g_queue.pop_back();
        --g_realtime_update_current_count;
        return refuse(-1);
    }
    return 0;
}

int realtime_start() {
    std::lock_guard lock(g_queue_mutex);
    if (start_thread()) return 0;
    WLOG(1, "realtime update: pthread_create() failed.errno=%d", errno);
    return -1;
}

void realtime_stop() {
    // Joined before the mutex is taken, because the thread needs that mutex to finish its round.
    if (g_realtime_thread.joinable()) g_realtime_thread.join();
    g_thread_recorded = false;
    std::lock_guard lock(g_queue_mutex);
    for (REALTIME_UPDATE_QUEUE& q : g_queue) close(q.sockfd);
    g_queue.clear();
    g_realtime_update_current_count = 0;
}
