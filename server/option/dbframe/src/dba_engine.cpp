// The resident engine: the launcher that forks the daemon and waits for its registration,
// the check thread, and the supervisor on the daemon's main thread that judges each check
// against the time-out, reconfirms failures and writes only settled results. A check
// given up has its connections shut down (dba_sockets.h), so that it comes back and is
// joined whatever its server does.
#include <fcntl.h>
#include <poll.h>
#include <sys/times.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <vector>

#include "dba_sockets.h"
#include "dbframe.h"
#include "moxxml.h"
#include "shmrm.h"

extern "C" {
volatile int gdbstatus = STS_REQUESTED;
volatile double gdbtime;
pthread_t gthreadid;
volatile int gtimeoutflag;
volatile int gmonitor_proc_stop_flg;
}

namespace {

// How long the supervisor waits for a given-up check to come back before it takes the
// thread as lost (the restart path): only a check stuck elsewhere than on a connection.
constexpr int kJoinGraceSeconds = 10;
constexpr int kShutDownAfterTenths = 10;

std::atomic<bool> abandon_flag{false};
// When the finished check ended: its duration is judged from it, not from the next poll.
volatile double check_end;
std::atomic<bool> end_request{false};
std::atomic<bool> thread_done{false};
bool thread_exists = false;
// Hands a check's end over: the check thread finishes a check and the supervisor gives
// one up only while the state is still "running" under this lock.
pthread_mutex_t state_mu = PTHREAD_MUTEX_INITIALIZER;
// The stream sockets the daemon held when the running check began (under state_mu).
std::vector<dba::SocketId> sockets_before_check;
bool check_began = false;

void stamp_alive(const char* who) {
    if (int r =
            shmrm_setmonalive(gmoxmodtype, gmonname, static_cast<uint32_t>(xmllib_times(nullptr)));
        r != 0)
        MONTRACE(1, "%s: shmrm_setmonalive api error ret=%d", who, r);
}

void* monitor_proc(void*);

int start_thread() {
    abandon_flag = false;
    thread_done = false;
    // The stop signals go to the main thread, whose sleeps they cut short.
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    sigaddset(&block, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &block, &old);
    const int r = pthread_create(&gthreadid, nullptr, monitor_proc, nullptr);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    thread_exists = r == 0;
    return r;
}

int shut_down_check_sockets() {
    pthread_mutex_lock(&state_mu);
    const int shut = check_began ? dba::shut_down_new_sockets(sockets_before_check) : 0;
    pthread_mutex_unlock(&state_mu);
    return shut;
}

// Waits for the check thread's end up to the grace and joins it; false when it did not
// come back (the thread is then left, and the daemon takes the restart path).
bool join_thread() {
    bool traced = false;
    for (int i = 0; i < kJoinGraceSeconds * 10 && !thread_done; ++i) {
        usleep(100000);
        // The program's own give-up (a cancel, a kill of the query) goes first, as it ends
        // the server's side too. A check not back a second later waits on a server that
        // does not answer: its connections are shut down, and so is every connection it
        // opens after (a library going on to its next address, a check connecting again).
        if (thread_done || i < kShutDownAfterTenths) continue;
        if (const int shut = shut_down_check_sockets(); shut > 0 && !traced) {
            MONTRACE(4, "connections of the given-up check shut down: %d", shut);
            traced = true;
        }
    }
    if (!thread_done) {
        MONTRACE(1, "pthread_join ret = %d", ETIMEDOUT);
        return false;
    }
    if (int r = pthread_join(gthreadid, nullptr); r != 0) {
        MONTRACE(1, "pthread_join ret = %d", r);
        return false;
    }
    thread_exists = false;
    return true;
}

void give_up_check() {
    abandon_flag = true;
    if (gdbmon->abandon != nullptr) gdbmon->abandon();
}

// Sleeps the interval in one-second steps; false when the engine is to end.
bool sleep_interval_in_thread() {
    for (int i = 0; i < gconfig.interval; ++i) {
        if (end_request || abandon_flag) return false;
        if (gsigterm_flg) gmonitor_proc_stop_flg = 1;
        sleep(1);
    }
    if (gsigterm_flg) gmonitor_proc_stop_flg = 1;
    return !(end_request || abandon_flag);
}

void* monitor_proc(void*) {
    const int limit = gconfig.interval > 0 ? gconfig.ignoretimeout / gconfig.interval + 1 : 0;
    gwarningcount = 0;
    bool first = true;
    while (!end_request && !abandon_flag) {
        if (gsigterm_flg) {
            gmonitor_proc_stop_flg = 1;
            sleep(1);
            continue;
        }
        if (gdbstatus != STS_REQUESTED) {
            sleep(1);
            continue;
        }
        std::vector<dba::SocketId> before = dba::stream_sockets();
        pthread_mutex_lock(&state_mu);
        sockets_before_check = std::move(before);
        check_began = true;
        pthread_mutex_unlock(&state_mu);
        gdbtime = get_time();
        gdbstatus = STS_RUNNING;
        stamp_alive("monitor_proc");
        if (first && gdbmon->first_check != nullptr) gdbmon->first_check();
        first = false;
        int ret = abandon_flag ? TIMEOUT_ERR : gdbmon->check();
        if (gdbmon->tolerance) {
            if (ret != SUCCESS && gignoreflag == 1) {
                if (limit != 0 && gwarningcount >= limit) {
                    ret = TIMEOUT_ERR;
                    std::snprintf(gshmbuf, sizeof gshmbuf, MSG_TIMEOUT);
                    MONTRACE(1, "timeout error ignore timeout=(%d)", gconfig.ignoretimeout);
                } else {
                    ret = SUCCESS;
                }
            } else if (ret != SUCCESS || !gdbmon->keep_count_on_success) {
                gwarningcount = 0;
            }
        }
        pthread_mutex_lock(&state_mu);
        const bool given_up = abandon_flag;
        if (!given_up) {
            check_end = get_time();
            gmonstatus = ret;
            gdbstatus = STS_FINISHED;
        }
        pthread_mutex_unlock(&state_mu);
        if (given_up) break;
        stamp_alive("monitor_proc");
        if (gdbmon->after_check != nullptr) gdbmon->after_check();
        if (!sleep_interval_in_thread()) break;
    }
    thread_done = true;
    return nullptr;
}

// Sleeps the interval in the supervisor; false when a stop came.
bool sleep_interval_in_main() {
    for (int i = 0; i < gconfig.interval; ++i) {
        if (gsigterm_flg) return false;
        sleep(1);
    }
    return !gsigterm_flg;
}

void delay_warning(double duration) {
    const double limit = static_cast<double>(gconfig.timeout) * gratio;
    const double warn = limit * gconfig.delaywarn / 100.0;
    if (!(duration > warn && duration < limit)) return;
    MONTRACE(2, "Reached %d percent of the timeout.", gconfig.delaywarn);
    MONTRACE(2, "timeout: %d, Progress time: %d", static_cast<int>(limit),
             static_cast<int>(duration));
    const long ticks = sysconf(_SC_CLK_TCK);
    char a1[32], a2[32], a3[32], a4[32];
    std::snprintf(a1, sizeof a1, "%d", static_cast<int>(limit));
    std::snprintf(a2, sizeof a2, "%ld", ticks);
    std::snprintf(a3, sizeof a3, "%ld", static_cast<long>(duration * static_cast<double>(ticks)));
    std::snprintf(a4, sizeof a4, "%d", gconfig.delaywarn);
    LogTrace(0x8000, __FILE__, __LINE__, __func__, reinterpret_cast<const char*>(intptr_t{71}),
             gmonname, a1, a2, a3, a4);
}

}  // namespace

extern "C" int dba_abandoned(void) {
    return abandon_flag ? 1 : 0;
}

extern "C" int dba_sleep(int seconds) {
    for (int i = 0; i < seconds * 10; ++i) {
        if (abandon_flag) return 1;
        usleep(100000);
    }
    return abandon_flag ? 1 : 0;
}

extern "C" int dba_wait_fd(int fd, short events) {
    for (;;) {
        if (abandon_flag) return 0;
        struct pollfd p {
            fd, events, 0
        };
        const int r = poll(&p, 1, 100);
        if (r > 0) return 1;
        if (r < 0 && errno != EINTR) return -1;
    }
}

extern "C" int dba_daemon(void) {
    const pid_t pid = fork();
    if (pid < 0) {
        const int e = errno;
        std::snprintf(gshmbuf, sizeof gshmbuf, MSG_FUNC, "fork", e);
        MONTRACE(1, "fork error");
        gmonstatus = API_ERR;
        WriteShmrm();
        return API_ERR;
    }
    if (pid == 0) {
        setsid();
        // The daemon keeps none of its starter's descriptors: a starter reading its output
        // would otherwise wait for the daemon's end.
        if (int fd = open("/dev/null", O_RDWR); fd >= 0) {
            dup2(fd, 0);
            dup2(fd, 1);
            dup2(fd, 2);
            if (fd > 2) close(fd);
        }
        return SUCCESS;
    }
    for (int poll_no = 0; poll_no < 25; ++poll_no) {
        if (poll_no > 0) sleep(1);
        pid_t registered = 0;
        if (int r = shmrm_getmonpid(nullptr, gmonname, &registered); r != 0) {
            MONTRACE(1, "shmrm_getmonpid() failed(ret:%d).", r);
            continue;
        }
        if (registered > 0) std::exit(SUCCESS);
    }
    MONTRACE(1, "shmrm_getmonpid() timeout(%d).", 25);
    PrcKill(gdbmon->program, pid);
    gmonstatus = API_ERR;
    std::snprintf(gshmbuf, sizeof gshmbuf, MSG_FUNC,
                  gdbmon->daemon_wait != nullptr ? gdbmon->daemon_wait : "child wait", 0);
    WriteShmrm();
    return API_ERR;
}

extern "C" int dba_monitor(void) {
    gmut_start = 1;
    write_cfg_info();
    int ret = SUCCESS;
    if (int r = start_thread(); r != 0) {
        std::snprintf(gshmbuf, sizeof gshmbuf, MSG_FUNC, "pthread_create", r);
        gmonstatus = API_ERR;
        MONTRACE(1, "pthread_create error(%d)", r);
        ret = API_ERR;
    } else if (set_monpid(gmoxmodtype) != SUCCESS) {
        MONTRACE(1, "set_monpid error");
        ret = API_ERR;
    }
    if (ret != SUCCESS) WriteShmrm();
    return ret;
}

extern "C" int timeout_check(void) {
    double waiting_since = get_time();
    int errcnt = 0;
    int result = SUCCESS;
    const double limit = static_cast<double>(gconfig.timeout) * gratio;
    for (;;) {
        const double now = get_time();
        if (gdbstatus == STS_REQUESTED &&
            now - waiting_since >
                static_cast<double>(gconfig.timeout + gconfig.interval) * gratio) {
            MONTRACE(1, "timeout (STS_NONE) %f sec", now - waiting_since);
            gmonstatus = SUCCESS;
            std::snprintf(gshmbuf, sizeof gshmbuf, MSG_SUCCESS);
            WriteShmrm();
            result = SUCCESS;
            break;
        }
        if (gdbstatus == STS_RUNNING) {
            pthread_mutex_lock(&state_mu);
            const bool over = gdbstatus == STS_RUNNING && now - gdbtime > limit;
            if (over) abandon_flag = true;
            pthread_mutex_unlock(&state_mu);
            if (over) {
                MONTRACE(1, "timeout check error time=%f sec", now - gdbtime);
                stamp_alive("timeout_check");
                give_up_check();
                const bool joined = join_thread();
                gmonstatus = TIMEOUT_ERR;
                gtimeoutflag = 1;
                if (!joined) {
                    gmonstatus = SUCCESS;
                    std::snprintf(gshmbuf, sizeof gshmbuf, MSG_SUCCESS);
                    WriteShmrm();
                    result = SUCCESS;
                    break;
                }
                check_end = get_time();
                gdbstatus = STS_FINISHED;
            }
        }
        if (gdbstatus == STS_FINISHED) {
            const double duration = check_end - gdbtime;
            MONTRACE(4, "execute time=%f", duration);
            if (gmonstatus == SUCCESS) {
                std::snprintf(gshmbuf, sizeof gshmbuf, MSG_SUCCESS);
                WriteShmrm();
                errcnt = 0;
                glogdetail = 0;
                memlog_term(&glogqueue);
                init_memlog_queue(&glogqueue);
                write_cfg_info();
                delay_warning(duration);
                if (gtimeoutflag == 1) {
                    MONTRACE(4, "timeout_flg=1 and nomal end ");
                    sleep_interval_in_main();
                    result = SUCCESS;
                    break;
                }
            } else {
                ++errcnt;
                MONTRACE(1, "database check error :%d errcnt=%d", gmonstatus, errcnt);
                glogdetail = gmonstatus;
                if (gdbmon->errinfo_collect != nullptr && gconfig.infocollect_use == 1) {
                    const bool due =
                        (gconfig.errinfo_timing == 0 && errcnt == 1) ||
                        (gconfig.errinfo_timing == 1 && errcnt == gconfig.reconfirmation + 1) ||
                        gconfig.errinfo_timing == 2;
                    if (due) gdbmon->errinfo_collect();
                }
                if (errcnt > gconfig.reconfirmation) {
                    WriteShmrm();
                    result = gmonstatus;
                    break;
                }
                MONTRACE(4, "not-reconfirm set=%d use=%d", gconfig.notreconfirmation_set,
                         gconfig.notreconfirmation_use);
                if (gmonstatus == TIMEOUT_ERR && gconfig.notreconfirmation_set == 1 &&
                    gconfig.notreconfirmation_use == 1) {
                    MONTRACE(1, "timeout error without reconfirmation");
                    WriteShmrm();
                    result = TIMEOUT_ERR;
                    break;
                }
                if (!thread_exists) {
                    if (!sleep_interval_in_main()) {
                        result = SUCCESS;
                        break;
                    }
                    if (start_thread() != 0) {
                        MONTRACE(1, "pthread_create error");
                        std::snprintf(gshmbuf, sizeof gshmbuf, MSG_SUCCESS);
                        gmonstatus = SUCCESS;
                        WriteShmrm();
                        result = SUCCESS;
                        break;
                    }
                }
            }
            waiting_since = get_time();
            gdbstatus = STS_REQUESTED;
        }
        usleep(500000);
        if (gsigterm_flg) {
            for (int i = 0; i < 5 && !gmonitor_proc_stop_flg; ++i) sleep(1);
            result = SUCCESS;
            break;
        }
    }
    if (thread_exists) {
        MONTRACE(8, "call pthread_join");
        end_request = true;
        give_up_check();
        join_thread();
    }
    return result;
}
