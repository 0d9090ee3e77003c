// Start-up, the handshake with the node manager, the threads and the stop sequence.
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <mutex>

#include "cs_attach.h"
#include "cs_daemon.h"
#include "hbcore.h"
#include "lanhb.h"
#include "moxipc.h"
#include "moxxml.h"
#include "moxxml_settings.h"
#include "shmnm.h"

// Runs the heartbeat process from start-up to exit. main reads the configuration, attaches the
// shared objects, loads the list and publishes the settings, in that order, because each thread
// body gets the list and the thread start-up reads the published settings. It then blocks in
// run_threads until the threads have ended, which the USR1 callback asks for through lanhb_stop.
// Only afterwards does stop_sequence decide whether a down packet is sent, and the list is deleted
// last, when its users have been joined.
int tckconf = 100;
int bmlock = 0;
int brestart = 0;
std::atomic<int> bhbsend{0};
std::atomic<int> bsigrecv{0};
hb::Stop lanhb_stop;
pthread_t recvpth, sendpth, watchpth;
// Each flag says that the matching pthread_t holds a thread still to be joined; without it the
// handle must not be used.
std::atomic<bool> recvrun{false}, sendrun{false}, watchrun{false};
// rmutex and rcond carry the start-up signal of the recv thread, for which run_threads waits.
pthread_mutex_t rmutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t rcond = PTHREAD_COND_INITIALIZER;
pthread_mutex_t statmtx = PTHREAD_MUTEX_INITIALIZER;

namespace {

void usr2_recv() {
    bhbsend = 1;
    LHLOG(8, "get signal(USR2):start hbsend");
}

void usr1_recv() {
    LHLOG(8, "get signal(USR1):stop threads");
    // Also ends threads that start after it, at their first look.
    lanhb_stop.request();
    bsigrecv = 1;
}

constexpr cs::AttachStep ipc_steps[] = {{"sem", sem_attach, sem_detach},
                                        {"shmcm", shmcm_attach, shmcm_detach},
                                        {"shmnm", shmnm_attach, shmnm_detach}};

// 1, 2 or 3 for the object that could not be attached.
int attachipc() {
    int rc = 0;
    const int failed = cs::attach_all(ipc_steps, &rc);
    // The result counts from 1, so a failure of "shmcm" gives 2 and its name is found at index 1.
    if (failed != 0) LHLOG(1, "%s_attach() failed(ret:%d)", ipc_steps[failed - 1].name, rc);
    return failed;
}

int detachipc() {
    cs::detach_all(ipc_steps);
    return 0;
}

// Memory locking faults in every shadow page of AddressSanitizer, so such builds skip it.
void lock_memory() {
#if defined(__SANITIZE_ADDRESS__)
    LHLOG(2, "mlockall() failed(errno:%d)", ENOTSUP);
    bmlock = 0;
#else
    // MCL_FUTURE also covers memory mapped later, such as the stacks of the threads. On failure
    // bmlock is cleared, so that unlock_memory does not undo a lock that was never taken.
    if (mlockall(MCL_CURRENT | MCL_FUTURE) != 0) {
        LHLOG(2, "mlockall() failed(errno:%d)", errno);
        bmlock = 0;
    }
#endif
}

void unlock_memory() {
    if (bmlock) munlockall();
}

// Thread result texts: the thread bodies return pointers to these.
const char* thret_text(void* ret) {
    // PTHREAD_CANCELED is a marker and no pointer to text; printing it with %s would read an
    // invalid address.
    return ret == PTHREAD_CANCELED ? nullptr : static_cast<const char*>(ret);
}

// Blocks until the thread ends and then clears its flag, also after a failed join, so that the
// handle is not joined twice. The pthread calls return their error code and do not set errno,
// which is why rc is logged in both places.
void join_thread(pthread_t th, const char* name, std::atomic<bool>& running) {
    void* ret = nullptr;
    int rc = pthread_join(th, &ret);
    running = false;
    if (rc != 0)
        LHLOG(1, "pthread_join(%s) failed(ret:%d,errno:%d)", name, rc, rc);
    else if (ret == PTHREAD_CANCELED)
        LHLOG(4, "pthread_join(%s) success(ret:%d,canceled)", name, rc);
    else
        LHLOG(4, "pthread_join(%s) success(ret:%d,thret:%s)", name, rc,
              thret_text(ret) ? thret_text(ret) : "");
}

bool start_thread(pthread_t* th, void* (*body)(void*), lanhb_list* plist, const char* name) {
    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    if (rc != 0) {
        LHLOG(1, "pthread_attr_init(%s) failed(ret:%d,errno:%d)", name, rc, rc);
        return false;
    }
    // The result is not checked because setstacksz returns 0 in every case; a size that was
    // refused leaves the attribute as it was, and the thread still starts.
    setstacksz(&attr);
    rc = pthread_create(th, &attr, body, plist);
    // A created thread no longer depends on the attribute object, so it can go at once, whether or
    // not the creation succeeded.
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        LHLOG(1, "pthread_create(%s) failed(ret:%d,errno:%d)", name, rc, rc);
        return false;
    }
    return true;
}

void run_threads(lanhb_list* plist) {
    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    if (rc != 0) {
        LHLOG(1, "pthread_attr_init(recv) failed(ret:%d,errno:%d)", rc, rc);
    } else {
        setstacksz(&attr);
        // Held across the creation: a recv thread that takes rmutex before it signals cannot do so
        // until the timed wait below has released the mutex. Otherwise the signal could come
        // before anyone waits and be lost.
        rc = pthread_mutex_lock(&rmutex);
        if (rc != 0) LHLOG(1, "pthread_mutex_lock() failed(ret:%d,errno:%d)", rc, rc);
        rc = pthread_create(&recvpth, &attr, hbrecv, plist);
        pthread_attr_destroy(&attr);
        if (rc != 0) {
            LHLOG(1, "pthread_create(recv) failed(ret:%d,errno:%d)", rc, rc);
        } else {
            recvrun = true;
            // Waits at most three times one second. After that the start goes on without the
            // signal, so a slow recv thread delays the sender but does not prevent it.
            for (int i = 0; i < 3; ++i) {
                timespec until{};
                // The timed wait takes an absolute time, and a condition variable with default
                // attributes measures it on CLOCK_REALTIME.
                clock_gettime(CLOCK_REALTIME, &until);
                until.tv_sec += 1;
                if (pthread_cond_timedwait(&rcond, &rmutex, &until) == 0) {
                    LHLOG(1, "recv thread initialized");
                    break;
                }
                LHLOG(1, "waiting recv thread initialize");
            }
        }
        rc = pthread_mutex_unlock(&rmutex);
        if (rc != 0) LHLOG(1, "pthread_mutex_unlock() failed(ret:%d,errno:%d)", rc, rc);
    }
    if (start_thread(&sendpth, hbsend, plist, "send")) sendrun = true;
    const int bwatchth = lanhb_settings()->bwatchth;
    LHLOG(1, "bwatchth: %d", bwatchth);
    if (bwatchth && start_thread(&watchpth, hbwatch, plist, "watch")) watchrun = true;
    cs::release_start_up_pages();
    // These joins hold the main thread for the whole working life of the process. A thread that
    // did not start has its flag unset and is passed over.
    if (watchrun) join_thread(watchpth, "watch", watchrun);
    if (sendrun) join_thread(sendpth, "send", sendrun);
    if (recvrun) join_thread(recvpth, "recv", recvrun);
}

void stop_sequence(lanhb_list* plist) {
    // A non-zero result means that no down packet is wanted, and the process ends without one.
    int rc = sem_wait_downnotify(0);
    if (rc != 0) {
        LHLOG(1, "send downpacket : NO");
        return;
    }
    LHLOG(1, "send downpacket : YES");
    rc = loadexit(plist);
    // A failed loadexit is only logged; the down packet is still tried with the list as it is.
    if (rc != 0) LHLOG(1, "IGNORE: loadexit(0x%08lx) failed(ret:%d)", (unsigned long)plist, rc);
    pthread_t th;
    // No other code looks at this flag; join_thread just needs one to clear.
    std::atomic<bool> running{false};
    if (start_thread(&th, dpsend, plist, "dpsend")) join_thread(th, "dpsend", running);
}

moxxml::Snapshot<lanhb_conf>& published_settings() {
    static moxxml::Snapshot<lanhb_conf> settings;
    static std::once_flag defaults;
    // Both accessors come through here, so the defaults are published before the first read and
    // before the first real publish. A reader that is early gets a default lanhb_conf, and the
    // defaults cannot overwrite settings published later.
    std::call_once(defaults, [] { settings.publish(lanhb_conf{}); });
    return settings;
}

}  // namespace

// Each call fetches the snapshot current at that moment. Code that needs several values to agree
// should keep one returned pointer, which also keeps that snapshot alive.
std::shared_ptr<const lanhb_conf> lanhb_settings() {
    return published_settings().get();
}

void lanhb_publish_settings(const lanhb_conf& conf) {
    published_settings().publish(conf);
}

int setstacksz(pthread_attr_t* ppattr) {
    size_t size = 0;
    int rc = pthread_attr_getstacksize(ppattr, &size);
    if (rc != 0)
        LHLOG(1, "pthread_attr_getstacksize() failed(ret:%d,errno:%d)", rc, rc);
    else
        LHLOG(8, "pthread_attr_getstacksize(%d)", static_cast<int>(size));
    // Zero keeps the default size of the thread library. A size the library refuses, such as one
    // below its minimum, is logged and the previous size stays.
    if (const int thstacksz = lanhb_settings()->thstacksz; thstacksz != 0) {
        rc = pthread_attr_setstacksize(ppattr, static_cast<size_t>(thstacksz));
        if (rc != 0)
            LHLOG(1, "pthread_attr_setstacksize(%d) failed(ret:%d,errno:%d)", thstacksz, rc, rc);
        else
            LHLOG(8, "pthread_attr_setstacksize(%d)", thstacksz);
    }
    return 0;
}

namespace {

using moxxml::at;
using moxxml::Type;

struct SchedConf {
    int nice;
    char mlock[16];
    int schedule, priority, watchth, realtime;
};

// clang-format off
constexpr moxxml::Setting<SchedConf> kSchedConf[] = {
    {"/root/lanhb/nice", Type::integer, -20, INT_MIN, INT_MAX, false, at<&SchedConf::nice>},
    {"/root/lanhb/mlock", Type::text, "", INT_MIN, INT_MAX, false, at<&SchedConf::mlock>},
    {"/root/lanhb/sched/schedule", Type::integer, 0, INT_MIN, INT_MAX, false,
     at<&SchedConf::schedule>},
    {"/root/lanhb/sched/priority", Type::integer, 0, INT_MIN, INT_MAX, false,
     at<&SchedConf::priority>},
    {"/root/lanhb/watchth", Type::integer, 1, INT_MIN, INT_MAX, false,
     at<&SchedConf::watchth>},
    {"/root/lanhb/sched/realtime", Type::integer, 0, INT_MIN, INT_MAX, false,
     at<&SchedConf::realtime>},
};
// clang-format on

}  // namespace

// Reads the scheduling settings and applies them to the caller. On Linux both the nice value and
// the scheduler belong to the calling thread and are inherited by threads it creates later, so
// this has to run before run_threads. If the policy cannot be loaded, it returns 9 with conf and
// bmlock unchanged, and main carries on.
int setsched(lanhb_conf& conf) {
    int rc = xmllib_load_policy("lanhb");
    if (rc != 0) {
        LHLOG(1, "xmllib_load_policy(lanhb) failed(ret:%d)", rc);
        return 9;
    }
    SchedConf c{};
    moxxml::read(kSchedConf, c, lanhb_setting_failed);
    // An unread switch is off, as an empty one is.
    bmlock = hb::mlock_on(c.mlock, false) ? 1 : 0;
    const int nice = c.nice;
    const int schedule = c.schedule;
    int priority = c.priority;
    conf.bwatchth = c.watchth;
    const int realtime = c.realtime;
    rc = xmllib_unload_policy("lanhb");
    if (rc != 0) LHLOG(1, "xmllib_unload_policy(lanhb) failed(ret:%d)", rc);
    if (setpriority(PRIO_PROCESS, 0, nice) != 0)
        LHLOG(2, "setpriority(%d) failed(errno:%d)", nice, errno);
    if (realtime == 1) {
        // The real-time classes of Linux start at priority 1, so 0 would be refused. With realtime
        // 1, schedule 1 and priority 0 the call asks for class 1 at priority 1; with schedule 0
        // the scheduler is left alone.
        if (priority == 0) priority = 1;
        if (schedule != 0) {
            sched_param p{};
            p.sched_priority = priority;
            if (sched_setscheduler(0, schedule, &p) == 0)
                LHLOG(1, "sched_setscheduler(sched:%d,pri:%d)", schedule, priority);
            else
                LHLOG(1, "sched_setscheduler(sched:%d,pri:%d) failed(errno:%d)", schedule, priority,
                      errno);
        }
    }
    return 0;
}

int main() {
    hb::start_signal_thread(usr1_recv, usr2_recv);
    if (xmllib_init("lanhb") != 0) return 4;
    if (xmllib_load_config() != 0) {
        xmllib_term();
        return 12;
    }
    // The log opens only here, so the exits with 4 and 12 above leave no log line. Its result is
    // not needed: without a handle the writers do nothing.
    lanhb_loginit();
    LHLOG(4, "lanhb starting");
    LHLOG(1, "%s %s", "moxlanhb", "1.0");
    LHLOG(1, "MAKE: %s %s", __DATE__, __TIME__);
    // Sent before the shared objects are attached and the list is loaded, so the signal does not
    // tell the parent that those steps succeeded.
    kill(getppid(), SIGUSR1);

    // sysconf can return -1 without setting errno, and the log line below must not show an older
    // error.
    errno = 0;
    long tck = sysconf(_SC_CLK_TCK);
    if (tck <= 0) {
        LHLOG(1, "sysconf(_SC_CLK_TCK) failed(errno:%d) -> use %d", errno, 100);
        tck = 100;
    }
    tckconf = static_cast<int>(tck);
    LHLOG(4, "clock:%d per sec", tckconf);

    lanhb_conf conf;
    if (int rc = setsched(conf); rc != 0) LHLOG(1, "setsched() failed(ret:%d)", rc);
    if (bmlock) lock_memory();

    if (int rc = attachipc(); rc != 0) {
        LHLOG(1, "attachipc() failed(ret:%d)", rc);
        LHLOG(4, "lanhb shutting down");
        lanhb_logterm();
        xmllib_unload_config();
        xmllib_term();
        unlock_memory();
        return 1;
    }
    // The node manager wrote every status before it started this process: the segment holds
    // its first OFFLINE at a first start and what the process before saw after a restart,
    // in the boot wait as after it, so the statuses are always taken over. Writing OFFLINE
    // over a peer seen ONLINE would make the node manager report it lost at once, long
    // before its heartbeat time-out, and a booting server take over its groups.
    brestart = 1;

    lanhb_list* plist = nullptr;
    if (int rc = loadinfo(&plist, conf); rc != 0) {
        LHLOG(1, "loadinfo() failed(ret:%d)", rc);
        LHLOG(4, "lanhb shutting down");
        lanhb_logterm();
        detachipc();
        xmllib_unload_config();
        xmllib_term();
        unlock_memory();
        return 13;
    }
    if (int rc = xmllib_unload_config(); rc != 0)
        LHLOG(1, "xmllib_unload_config() failed(ret:%d)", rc);
    // Has to come before run_threads, which reads bwatchth, and thstacksz through setstacksz, from
    // the published snapshot and would otherwise see the defaults.
    lanhb_publish_settings(conf);

    run_threads(plist);
    stop_sequence(plist);

    detachipc();
    LHLOG(4, "lanhb shutting down");
    lanhb_logterm();
    xmllib_term();
    delete plist;
    unlock_memory();
    return 0;
}
