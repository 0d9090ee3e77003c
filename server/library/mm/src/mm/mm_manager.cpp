// mm_init and mm_term, run by the resource monitor, and the parent thread that forks the
// message-receive child process, waits for its readiness signal, watches it and, when it
// dies later, restarts it within the retry budget or runs the configured process recovery.
//
// Flags shared with signal handlers and between threads are atomics; the handlers only set
// them (logging from a handler could take a lock the interrupted thread holds), and the
// thread that sees the change writes the line.
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>

#include "cs_child.h"
#include "cs_enum.h"
#include "mm.h"
#include "moxipc.h"
#include "moxmm.h"
#include "moxreg.h"
#include "moxxml.h"
#include "prcin.h"
#include "shmrm.h"

MM_POLICY_INFO gmmpol;
MM_MRWTYPE_INFO gvulotypeinfo;
MM_MRWTYPE_INFO gsnmptypeinfo;
std::vector<MOX_RESULT> gpgrplist;
int ggrpnum = 0;
char ghostname[256];
LOGLIB_OBJ* gpmmlog = nullptr;
// -1 until a child has proved ready, then 0. mm_init judges the start by this value, and a restart
// puts it back to -1.
std::atomic<int> gmmexecflag{-1};
// -1 in normal running; mm_term stores 0 before it signals the child, and stop_begun reads it so
// that the child's end is taken as wanted.
std::atomic<int> gprntendflag{-1};
// The stop flag that mm_tick and mm_waitmsgcondsig test: -1 means carry on, and mm_to_signal_recv
// stores 0.
std::atomic<int> gchldendflag{-1};
std::atomic<int> gmrwstrtflag{-1};
// Guards the report of the start's outcome: whoever moves it from -1 to 0 sends the event, and
// later attempts stay silent.
std::atomic<int> gmsgflag{-1};
// The process that mm_term signals and that the readiness handler checks senders against. 0 means
// that there is no child to signal.
std::atomic<pid_t> gpid{0};
pthread_t gparenttid;
// True while a thread exists that mm_term still has to join, whether or not the start succeeded.
bool gparentexists = false;
// Counts how far attach_ipc got, from 0 to 3, so that mm_term detaches just what was attached.
int gipcinitflag = 0;
int gapiclinitflag = 0;
int glibmoxbmcinitflag = 0;
std::atomic<int> gbmcinitflag{0};
bool gxmlinitflag = false;
bool greginitflag = false;

pthread_attr_t gmmparentattr;
pthread_attr_t gmmchildattr;
pthread_attr_t gmmsyncerractattr;
bool gattrinitflag = false;

pthread_mutex_t ginitmutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t ginitcond = PTHREAD_COND_INITIALIZER;
pthread_mutex_t gchldmutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t gchldcond = PTHREAD_COND_INITIALIZER;
pthread_mutex_t gmsgmutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t gmsgcond = PTHREAD_COND_INITIALIZER;
pthread_mutex_t gbmcwdtmut = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t gbmcwdtcond = PTHREAD_COND_INITIALIZER;
pthread_mutex_t gwaitqmutex = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t grsltqmutex = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t gvuloapimutex = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t gmutexgrplist = PTHREAD_MUTEX_INITIALIZER;

MM_VULO_FUNC_INFO gvulofunc;
MM_INTERNAL_QUEUE* gpwaitqueue = nullptr;
MM_QUEUE gtrapqueue;
// Predicate of ginitcond, set under ginitmutex. It tells a real wakeup from a spurious one and
// keeps a signal that came before the wait.
bool ginitsignalled = false;
bool gchldsignalled = false;
std::atomic<int> gchildsignal{0};

namespace {

// Set by the handler when the readiness signal came from a process other than the child.
std::atomic<int> gstraysignal{0};
// Set by the handler when the child's signal arrived. Only the parent thread turns it into
// gmmexecflag: a signal that has reached the process may still wait for a thread to run
// its handler when the child's end is seen, and ignoring SIGUSR1 then drops it.
std::atomic<int> gchildsignalled{0};
// Set by the handler when the child's signal says that it ends without having got ready.
std::atomic<int> gchildending{0};

// Explicit scheduling makes a new thread take its policy from these attributes instead of
// inheriting it from its creator. A th_stacksize of 0 or less keeps the system's default stack.
int set_attr(pthread_attr_t* attr, int detach) {
    MMLOG(8, "start - (thattr=%p)", static_cast<void*>(attr));
    pthread_attr_init(attr);
    pthread_attr_setdetachstate(attr, detach);
    pthread_attr_setscope(attr, PTHREAD_SCOPE_SYSTEM);
    pthread_attr_setinheritsched(attr, PTHREAD_EXPLICIT_SCHED);
    if (gmmpol.th_stacksize > 0)
        pthread_attr_setstacksize(attr, static_cast<std::size_t>(gmmpol.th_stacksize));
    MMLOG(8, "end - ()");
    return 0;
}

// The flag changes while the mutex is held, so a waiter cannot test it, miss the signal and then
// go to sleep. Lock failures are logged and the result is 0 in every case.
int send_condsig(pthread_mutex_t* mutex, pthread_cond_t* cond, bool* signalled) {
    int ret = pthread_mutex_lock(mutex);
    if (ret != 0) MMLOG(1, "pthread_mutex_lock() failed(ret=%d,errno=%d)", ret, errno);
    // Null is passed for conditions that have no flag of their own; their waiters have to test
    // some other state.
    if (signalled != nullptr) *signalled = true;
    ret = pthread_cond_signal(cond);
    if (ret != 0) MMLOG(1, "pthread_cond_signal() failed(ret=%d,errno=%d)", ret, errno);
    ret = pthread_mutex_unlock(mutex);
    if (ret != 0) MMLOG(1, "pthread_mutex_unlock() failed(ret=%d,errno=%d)", ret, errno);
    return 0;
}

// Has to be in place before fork, because the default action of SIGUSR1 ends the process and a
// quick child may signal at once. SA_SIGINFO delivers the sender's pid and value, and SA_RESTART
// lets interrupted system calls resume.
void install_readiness_handler() {
    struct sigaction sa {};
    sa.sa_sigaction = mm_from_signal_recv;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGUSR1, &sa, nullptr);
}

// Used once the readiness wait is decided. Ignoring the signal, rather than restoring the default,
// keeps a late SIGUSR1 from ending the resource monitor.
void ignore_sigusr1() {
    signal(SIGUSR1, SIG_IGN);
}

bool stop_begun() {
    return gprntendflag.load() != -1;
}

// Several places can notice the same failed start; the exchange lets the first one name the
// reason. Once a start has been reported, a failing restart sends no start event from here.
void start_event_failed(const char* reason) {
    int expected = -1;
    if (gmsgflag.compare_exchange_strong(expected, 0)) MMEVENT(mm_ev::start_failed, MM_NG, reason);
}

// The parent thread: forks, waits for readiness, watches, restarts.
void* mm_start_thread(void*) {
    int count = 0;
    int endflag = -1;
    int result = 0;
    install_readiness_handler();
    // mm_init may be asleep on ginitcond, so it is woken even though no child is forked; otherwise
    // it would sit out its whole deadline.
    if (stop_begun()) {
        MMLOG(1, "receive mm term before mm start.");
        mm_sendmaincondsig();
        return nullptr;
    }
    // One first start plus the retries: with retry 2 there are at most three forks, for count 0, 1
    // and 2.
    while (count < gmmpol.procinfo.retry + 1) {
        // Cleared before fork, since clearing them afterwards could erase the signal of a child
        // that got ready at once.
        gstraysignal.store(0);
        gchildending.store(0);
        gchildsignalled.store(0);
        const pid_t pid = fork();
        if (pid < 0) {
            result = MM_ERR_XML;
            MMLOG(1, "fork() failed.(errno=%d)", errno);
            // Needed for the first start alone; a failed fork during a restart is logged and ends
            // the thread.
            if (count == 0) start_event_failed("Failed to create process.");
            ignore_sigusr1();
            mm_sendmaincondsig();
            break;
        }
        if (pid == 0) {
            MMLOG(4, "child process start - ()");
            // The return value becomes the exit status, which the parent thread sorts below: 0 is
            // a clean end, 2 and 4 are initialization errors.
            const int ret = mm_child_main();
            MMLOG(4, "child process end - (%d)", ret);
            // _exit: the copy of the resource monitor must not run its exit handlers.
            _exit(ret);
        }
        // Until this store gpid is 0, and the handler then accepts a signal without comparing the
        // sender, so a child faster than this line is not mistaken for a stranger.
        gpid.store(pid);
        // Up to waitexit - 1 seconds, looked at finely so that the start is not held longer
        // than the signal takes.
        const auto deadline =
            std::chrono::steady_clock::now() +
            std::chrono::seconds(gmmpol.procinfo.waitexit > 1 ? gmmpol.procinfo.waitexit - 1 : 0);
        // Counts naps of 10 ms, so dividing by 100 gives rough seconds for the log: 250 naps are
        // logged as 2.
        int waited = 0;
        bool early = false;
        // A child that died meanwhile will never signal: the wait ends there, and the look
        // below takes its end as it was reaped here.
        int status = 0;
        pid_t r = 0;
        while (std::chrono::steady_clock::now() < deadline) {
            if (gchildsignalled.load() != 0) {
                early = true;
                break;
            }
            // 0 means that the child still runs. Its pid means that it was reaped and status is
            // filled, and -1 is an error; both of these end the wait.
            if ((r = waitpid(pid, &status, WNOHANG)) != 0) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            ++waited;
        }
        // The signal may have arrived after the last test in the loop, during the final nap or
        // just as waitpid saw the child's end.
        if (!early && gchildsignalled.load() != 0) early = true;
        if (gstraysignal.exchange(0) != 0) MMLOG(2, "signal SIGUSR1 from another process ignored.");
        if (early) {
            MMLOG(4, "recv signal from child(SIGUSR1)");
            MMLOG(8, "wait signal() OK.(time=%d)", waited / 100);
        } else {
            MMLOG(1, "wait signal() timeout(flag=%d,time=%d)", gmmexecflag.load(), waited / 100);
        }
        // A child that ends without readiness signals so as it goes: its end is waited for,
        // so that it is taken as a death during the readiness wait.
        if (r == 0 && gchildending.exchange(0) != 0) {
            // This wait blocks, because the child has announced its end. It is repeated on EINTR,
            // which would otherwise pass for a failed wait.
            while ((r = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
            }
        }
        // A last look that does not block, to tell a child that has died from one that is running.
        // It is skipped when r is already set, as a reaped pid cannot be waited for twice.
        if (r == 0) r = waitpid(pid, &status, WNOHANG);
        // A death during the readiness wait ends the thread without calling mm_pr_erract, on a
        // restart as well as on the first start.
        if (r == pid) {
            // During a stop the early end is expected, so the event is marked as sent and neither
            // this thread nor mm_init reports a start.
            if (stop_begun()) gmsgflag.store(0);
            MMLOG(4, "child process finished.(exit=%#x)", status);
            const cs::ChildResult end = cs::child_result_from_status(status);
            if (end.end == cs::ChildEnd::signalled) {
                result = MM_ERR_XML;
                MMLOG(1, "process(%d) aborted(%#x).", static_cast<int>(pid), status);
                start_event_failed("Process has been aborted.");
            } else if (end.value == 2 || end.value == 4) {
                // Codes 2 and 4 are kept as the thread's result; a death by signal or any other
                // nonzero code becomes MM_ERR_XML.
                result = end.value;
                MMLOG(1, "child process initialize error.(pid=%d)", static_cast<int>(pid));
                start_event_failed("Failed to start process.");
            } else if (end.value == 0) {
                result = 0;
                MMLOG(4, "child process finishes succeeded (pid=%d)", static_cast<int>(pid));
            } else {
                result = MM_ERR_XML;
                MMLOG(1, "child process unknown error.(pid=%d,ret=%d)", static_cast<int>(pid),
                      end.value);
            }
            // The pid has been reaped and the kernel may give it to another process, which mm_term
            // must not signal.
            gpid.store(0);
            // The end decides, not the signal: a child signals before every end (readiness,
            // or that it ends without), so one that ended cleanly had signalled, whether or
            // not the handler has run yet, and a start that ended in a failure must not
            // count as one that succeeded.
            gmmexecflag.store(result == 0 ? 0 : -1);
            ignore_sigusr1();
            mm_sendmaincondsig();
            break;
        }
        // A failed look does not end the thread: mm_parent_main waits for the same pid again and
        // settles the outcome.
        if (r < 0) MMLOG(1, "waitpid(%d) failed(%d).", static_cast<int>(pid), errno);
        // Stored before mm_init is woken, since mm_init reads it right after its wait. After a
        // timeout it stays -1, so mm_init reports a failed start although the child is still
        // watched here.
        if (early) gmmexecflag.store(0);
        ignore_sigusr1();
        mm_sendmaincondsig();
        // Blocks for as long as the child lives, which for a healthy child is until mm_term.
        result = mm_parent_main(pid);
        MMLOG(4, "parent process end.(ret=%d)", result);
        // 0 is a wanted end and 2 an initialization error that another start is not tried for;
        // other results go to recovery.
        if (result == 0 || result == 2) break;
        // Cleared before the recovery action, which may take time, so that a stop arriving
        // meanwhile does not signal a reaped pid.
        gpid.store(0);
        const int ret = mm_pr_erract(&gmmpol.procinfo, count, &endflag);
        if (ret != 0) {
            MMLOG(1, "mm_pr_erract() failed(ret=%d)", ret);
            result = ret;
        }
        // endflag is still -1 just when mm_pr_erract chose a restart.
        if (endflag != -1) break;
        // The next child has to prove readiness afresh, and the handler must be installed again
        // because SIGUSR1 has been ignored since the last wait.
        gmmexecflag.store(-1);
        install_readiness_handler();
        // A stop that came while gpid was 0 found no child to signal, so it is noticed here,
        // before another one is forked.
        if (stop_begun()) {
            MMLOG(4, "receive mm term during mm restart.");
            break;
        }
        ++count;
    }
    MMLOG(4, "end - (ret=%d)", result);
    // The number travels in the pointer itself, with nothing allocated; mm_term converts it back
    // and reads null as success.
    return reinterpret_cast<void*>(static_cast<intptr_t>(result));
}

}  // namespace

// Runs in signal context, so it does nothing but read and store atomics. The parent thread polls
// them every 10 ms.
void mm_from_signal_recv(int, siginfo_t* info, void*) {
    const pid_t child = gpid.load();
    // si_pid names a sender just for signals sent by kill or sigqueue, so the sender is compared
    // for these two codes alone.
    const bool sent = info != nullptr && (info->si_code == SI_USER || info->si_code == SI_QUEUE);
    if (sent && child > 0 && info->si_pid != child) {
        gstraysignal.store(1);
        return;
    }
    // A value comes with sigqueue and not with plain kill, hence the check of si_code before
    // si_value is read.
    if (sent && info->si_code == SI_QUEUE && info->si_value.sival_int == MM_SIG_ENDING)
        gchildending.store(1);
    // Stored last: the parent thread leaves its loop on this flag and then reads gchildending,
    // which must already be set.
    gchildsignalled.store(1);
}

void mm_to_signal_recv(int) {
    gchildsignal.store(1);
    gchldendflag.store(0);
}

// Sleeps for us microseconds in slices of at most 10 ms and returns true, or returns false soon
// after a stop. For 25000 the slices are about 10, 10 and 5 ms. The flag is tested before the
// time, so even mm_tick(0) reports a stop.
bool mm_tick(long us) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(us);
    for (;;) {
        if (gchldendflag.load() != -1) return false;
        const auto now = std::chrono::steady_clock::now();
        if (now >= end) return true;
        const auto left = end - now;
        std::this_thread::sleep_for(
            left < std::chrono::milliseconds(10)
                ? left
                : std::chrono::steady_clock::duration(std::chrono::milliseconds(10)));
    }
}

// Clears the whole of gmmpol, so it has to run before anything else is stored there. The log is
// opened once; a missing policy or value leaves level 4 and size 2000000.
extern "C" int mm_loginit(void) {
    std::memset(&gmmpol, 0, sizeof gmmpol);
    if (gpmmlog == nullptr) {
        int level = 4;
        int size = 2000000;
        if (xmllib_load_policy("mm") == 0) {
            int v = 0;
            int sz = sizeof v;
            if (xmllib_get_value("/root/mm/log/level", MOXXML_VALUE_INT, &v, &sz) == 0) level = v;
            // The size is passed by pointer and may come back changed, so it is set again before
            // the second read.
            sz = sizeof v;
            if (xmllib_get_value("/root/mm/log/size", MOXXML_VALUE_INT, &v, &sz) == 0) size = v;
            xmllib_unload_policy("mm");
        }
        gmmpol.loglevel = level;
        gmmpol.logsize = size;
        std::snprintf(gmmpol.type, sizeof gmmpol.type, "%s", "mm");
        if (log_init("mm", &gpmmlog, level, size, nullptr) != 0) return 1;
    }
    // Repeated for a call that finds the log already open: the block above is skipped then, but
    // the memset has cleared type.
    std::snprintf(gmmpol.type, sizeof gmmpol.type, "%s", "mm");
    return 0;
}

// Joinable, because mm_term waits for the parent thread with pthread_join.
int mm_setparentthattr(pthread_attr_t* attr) {
    return set_attr(attr, PTHREAD_CREATE_JOINABLE);
}
int mm_setchildthattr(pthread_attr_t* attr) {
    return set_attr(attr, PTHREAD_CREATE_JOINABLE);
}
int mm_setsyncerractthattr(pthread_attr_t* attr) {
    return set_attr(attr, PTHREAD_CREATE_JOINABLE);
}

// Starts a thread and waits until it sets the flag under the same mutex. A null abstime waits
// without limit. The result tells just whether the thread was created, so after 0 the caller must
// check for itself whether the thread reported in time.
int mm_pthread_create_cond_timedwait(pthread_t* thread, pthread_attr_t* attr, void* (*start)(void*),
                                     void* arg, pthread_cond_t* cond, pthread_mutex_t* mutex,
                                     const struct timespec* abstime, bool* signalled) {
    // Held across pthread_create, so the new thread cannot set the flag before this one has
    // cleared it and gone to wait.
    pthread_mutex_lock(mutex);
    *signalled = false;
    const int ret = pthread_create(thread, attr, start, arg);
    if (ret != 0) {
        std::memset(thread, 0, sizeof *thread);
        MMLOG(1, "pthread_create(%#p) failed.(ret=%d,errno=%d)", reinterpret_cast<void*>(start),
              ret, errno);
        pthread_mutex_unlock(mutex);
        return ret;
    }
    int wret = 0;
    // Condition waits can return without a signal, so the flag decides; a timeout or an error ends
    // the loop as well.
    while (!*signalled && wret == 0) {
        wret = abstime != nullptr ? pthread_cond_timedwait(cond, mutex, abstime)
                                  : pthread_cond_wait(cond, mutex);
    }
    if (wret == ETIMEDOUT) {
        MMLOG(1, "pthread_cond_wait() timeout(ret=%d,func=%#p)", wret,
              reinterpret_cast<void*>(start));
    } else if (wret != 0) {
        MMLOG(1, "pthread_cond_wait() failed(ret=%d,func=%#p)", wret,
              reinterpret_cast<void*>(start));
    }
    pthread_mutex_unlock(mutex);
    // After a timeout this is still 0, since the thread exists and has to be joined.
    return 0;
}

int mm_sendmaincondsig(void) {
    return send_condsig(&ginitmutex, &ginitcond, &ginitsignalled);
}
int mm_sendchldcondsig(void) {
    return send_condsig(&gchldmutex, &gchldcond, &gchldsignalled);
}
int mm_sendmsgcondsig(void) {
    return send_condsig(&gmsgmutex, &gmsgcond, nullptr);
}
int mm_sendbmcwdtcondsig(void) {
    return send_condsig(&gbmcwdtmut, &gbmcwdtcond, nullptr);
}

// Waits once, with no loop, and does not wait if the stop flag is already set. A return therefore
// proves nothing by itself, and callers must look again at what they were waiting for.
int mm_waitmsgcondsig(void) {
    pthread_mutex_lock(&gmsgmutex);
    if (gchldendflag.load() == -1) pthread_cond_wait(&gmsgcond, &gmsgmutex);
    pthread_mutex_unlock(&gmsgmutex);
    return 0;
}

// Watches the child in waits of one second and turns its end into a verdict: 0 for a wanted end, 2
// for an initialization error, 8 for an abort, MM_ERR_XML when waiting fails.
int mm_parent_main(pid_t pid) {
    int status = 0;
    for (;;) {
        const std::optional<cs::ChildResult> end = cs::wait_pid(pid, std::chrono::seconds(1));
        if (!end) continue;
        if (end->end == cs::ChildEnd::wait_failed) {
            MMLOG(1, "waitpid(%d) failed(%d).", static_cast<int>(pid), end->value);
            return MM_ERR_XML;
        }
        status = end->wait_status;
        MMLOG(4, "child process finished.(exit=%#x)", status);
        const bool signalled = end->end == cs::ChildEnd::signalled;
        if (signalled) MMLOG(1, "process(%d) aborted(%#x).", static_cast<int>(pid), status);
        // Exit codes run from 0 to 255, so -1 keeps a death by signal apart from them.
        const int code = signalled ? -1 : end->value;
        // Tested before the exit code: during a stop even a child killed by a signal counts as a
        // normal end, and no recovery follows.
        if (stop_begun()) {
            MMLOG(4, "child process(%d) normal end.(exit=%d)", static_cast<int>(pid), code);
            return 0;
        }
        if (!signalled && code == 0) {
            MMLOG(4, "child process(%d) is disused.(exit=%d)", static_cast<int>(pid), code);
            return 0;
        }
        if (!signalled && code == 2) {
            MMLOG(1, "child process(%d) initialize error.", static_cast<int>(pid));
            return 2;
        }
        MMLOG(1, "child process(%d) aborted.(exit=%d)", static_cast<int>(pid), code);
        return 8;
    }
}

// Applies the configured recovery after a death. endflag is set to 0 in each case that gives up
// and left untouched for a restart, which the caller's loop then makes. The return value is the
// failed action's code, or 0.
int mm_pr_erract(const MM_PROCESS_INFO* info, int count, int* endflag) {
    MM_MRWCONF_INFO mon{};
    mon.act.type = 3;
    int (*action)(MM_MRWCONF_INFO*) = nullptr;
    switch (info->recover) {
        case 0:
            MMEVENT(mm_ev::process_recovery);
            MMLOG(4, "none.");
            *endflag = 0;
            break;
        case 1:
            MMEVENT(mm_ev::process_recovery);
            MMEVENT(mm_ev::process_cluster_stop);
            MMLOG(4, "cluster stop.");
            *endflag = 0;
            mon.act.action = 3;
            action = mm_act_cls_stop;
            break;
        case 2:
            MMEVENT(mm_ev::process_recovery);
            MMEVENT(mm_ev::process_halt);
            MMLOG(4, "halt.");
            *endflag = 0;
            mon.act.action = 4;
            action = mm_act_sys_stdn;
            break;
        case 3:
            MMEVENT(mm_ev::process_recovery);
            MMEVENT(mm_ev::process_reboot);
            MMLOG(4, "reboot.");
            *endflag = 0;
            mon.act.action = 5;
            action = mm_act_sys_reboot;
            break;
        case 4:
            // With retry 2, count 0 logs restart 1/2 and count 1 logs 2/2; at count 2 the budget
            // is spent and the caller's loop ends.
            if (count < info->retry) {
                MMEVENT(mm_ev::process_restart);
                MMLOG(4, "process restart(%d/%d).", count + 1, info->retry);
            } else {
                MMEVENT(mm_ev::process_recovery);
                MMLOG(1, "process restart retry count over(%d).", info->retry);
                *endflag = 0;
            }
            break;
        // An unknown setting ends the watch as type 0 does, but is logged as an error.
        default:
            MMEVENT(mm_ev::process_recovery);
            MMLOG(1, "invalid recover type.(val=%d)", info->recover);
            *endflag = 0;
            break;
    }
    if (action == nullptr) return 0;
    const int ret = action(&mon);
    if (ret != 0) {
        MMLOG(1, "final action failed.(act=%d,ret=%d)", mon.act.action, ret);
        return ret;
    }
    return 0;
}

namespace {

// gprntendflag is left alone here, so that a stop already begun is still seen by term_first.
void reset_state() {
    gmmexecflag.store(-1);
    gmsgflag.store(-1);
    gipcinitflag = 0;
    gapiclinitflag = 0;
    gvulofunc = MM_VULO_FUNC_INFO{};
    gpgrplist.clear();
    ggrpnum = 0;
    std::memset(ghostname, 0, sizeof ghostname);
}

// Lets mm_init leave between its steps with 0, as a stop is not a failed start. What was acquired
// so far stays for mm_term.
bool term_first() {
    if (!stop_begun()) return false;
    MMLOG(4, "receive mm term before mm start.");
    return true;
}

// Nothing is undone on failure. If shmrm_attach fails, gipcinitflag stays 2 and mm_term detaches
// shmcm and then sem.
int attach_ipc() {
    int ret = sem_attach();
    if (ret != 0) {
        MMLOG(1, "sem_attach() failed.(ret=%d)", ret);
        return ret;
    }
    gipcinitflag = 1;
    if ((ret = shmcm_attach()) != 0) {
        MMLOG(1, "shmcm_attach() failed.(ret=%d)", ret);
        return ret;
    }
    gipcinitflag = 2;
    if ((ret = shmrm_attach()) != 0) {
        MMLOG(1, "shmrm_attach() failed.(ret=%d)", ret);
        return ret;
    }
    gipcinitflag = 3;
    return 0;
}

// Fills gpgrplist from the configuration. Having no groups is no error: the list stays empty and
// the result is 0.
int read_groups() {
    int ret = xmllib_load_config();
    if (ret != 0) {
        MMLOG(1, "xmllib_load_config() failed.(ret=%#x)", ret);
        return MM_ERR_XML;
    }
    int size = 0;
    // With no buffer the call yields just the size, which shows whether there is anything to read.
    ret = xmllib_enum_value("/root/group", nullptr, &size);
    if (ret != 0 && ret != 3) MMLOG(1, "xmllib_enum_value(grpsize) failed.(ret=%d)", ret);
    int result = 0;
    int count = size > 0 ? size / MOXXML_ENUM_ENTRY_LEN : 0;
    if (count > 0) {
        std::vector<char> names;
        try {
            ret = cs::read_enumeration("/root/group", &names, &size);
            if (ret != 0) {
                MMLOG(1, "xmllib_enum_value(grp) failed.(ret=%d)", ret);
                MMEVENT(mm_ev::start_failed, MM_NG, "Failed to get group list.");
                result = MM_NG;
            }
            // Counted again, because the read sets size anew and the list may differ from the
            // first look.
            count = size / MOXXML_ENUM_ENTRY_LEN;
        } catch (const std::bad_alloc&) {
            MMLOG(1, "malloc() failed.(size=%d errno=%d)", size, errno);
            MMEVENT(mm_ev::start_failed, MM_NG, "Failed memory allocation.");
            result = MM_NG;
        }
        if (result == 0) {
            // The names lie in slots of MOXXML_ENUM_ENTRY_LEN bytes, so entry i starts at i times
            // that length. A copied name is cut at 255 characters.
            gpgrplist.assign(static_cast<std::size_t>(count), MOX_RESULT{});
            for (int i = 0; i < count; ++i) {
                std::snprintf(gpgrplist[i].name, sizeof gpgrplist[i].name, "%.255s",
                              &names[static_cast<std::size_t>(i) * MOXXML_ENUM_ENTRY_LEN]);
            }
            ggrpnum = count;
        }
    }
    // Reached after failed reads too, so a loaded configuration is unloaded on each path. A
    // failure here is logged without changing the result.
    if ((ret = xmllib_unload_config()) != 0)
        MMLOG(1, "xmllib_unload_config() failed.(ret=%#x)", ret);
    return result;
}

}  // namespace

// Returns at the first failing step without releasing anything; the flags set on the way tell
// mm_term what to undo. 0 is also returned when a stop came first or when there is nothing to
// monitor.
extern "C" MOX_EXPORT int mm_init(void) {
    reset_state();
    if (xmllib_init("mm") != 0) return MM_NG;
    gxmlinitflag = true;
    if (mm_loginit() != 0) return MM_NG;
    MMLOG(8, "start - ()");
    // A truncated host name may lack its terminator; the last byte, zeroed in reset_state and left
    // out of the size, supplies it.
    if (gethostname(ghostname, sizeof ghostname - 1) != 0) {
        MMLOG(1, "gethostname() failed.(errno=%d)", errno);
        return MM_ERR_CONF;
    }
    // Keeps the short name: "host1.lan" becomes "host1".
    if (char* dot = std::strchr(ghostname, '.')) *dot = '\0';
    int ret = mm_getconfig();
    if (ret != 0) {
        MMLOG(1, "mm_getconfig() failed.(ret=%d)", ret);
        MMEVENT(mm_ev::start_failed, MM_ERR_CONF, "Failed to get config.");
        return MM_ERR_CONF;
    }
    if ((ret = prcin_init(gpmmlog)) != 0) {
        MMLOG(1, "prcin_init() failed.(ret=%d)", ret);
        MMEVENT(mm_ev::start_failed, MM_NG, "Failed to get config.");
        return MM_NG;
    }
    if (term_first()) return 0;
    if (attach_ipc() != 0) {
        MMEVENT(mm_ev::start_failed, MM_ERR_IPC, "Failed to attach IPC resources");
        return MM_ERR_IPC;
    }
    // The start goes on without this library; greginitflag then stays false and mm_term leaves out
    // reg_term.
    if ((ret = reg_init("mm")) != 0) {
        MMLOG(1, "reg_init() failed(ret=%#x), ignore.", ret);
    } else {
        greginitflag = true;
    }
    if (term_first()) return 0;
    if ((ret = mm_getmrwconfig()) != 0) {
        MMLOG(1, "mm_getmrwconfig() failed.(ret=%d)", ret);
        MMEVENT(mm_ev::start_failed, MM_ERR_CONF, "Failed to get config.");
        return MM_ERR_CONF;
    }
    // Without entries of either type no thread or child is started, and mm_term finds nothing to
    // join.
    if (gvulotypeinfo.confnum == 0 && gsnmptypeinfo.confnum == 0) {
        MMLOG(4, "not start mm process.(not exist policy or mrw is zero)");
        return 0;
    }
    if ((ret = read_groups()) != 0) return ret;
    mm_setparentthattr(&gmmparentattr);
    mm_setchildthattr(&gmmchildattr);
    mm_setsyncerractthattr(&gmmsyncerractattr);
    gattrinitflag = true;
    if (term_first()) return 0;
    MMLOG(8, "mm process start");
    timespec deadline{};
    // A condition variable with default attributes measures its deadline on the realtime clock.
    // The elapsed time for the log uses the steady clock, which clock changes do not disturb.
    clock_gettime(CLOCK_REALTIME, &deadline);
    // With waitexit 10 the parent thread gives up after 9 seconds and this wait after 10, which
    // leaves the thread a second to report its verdict.
    deadline.tv_sec += gmmpol.procinfo.waitexit;
    const auto begun = std::chrono::steady_clock::now();
    if (mm_pthread_create_cond_timedwait(&gparenttid, &gmmparentattr, mm_start_thread, nullptr,
                                         &ginitcond, &ginitmutex, &deadline,
                                         &ginitsignalled) != 0) {
        MMLOG(1, "func(start) create failed.");
        MMEVENT(mm_ev::start_failed, MM_ERR_THREAD, "Failed to create thread.");
        return MM_ERR_THREAD;
    }
    // Set before the outcome is examined, so that mm_term joins the thread after a failed start
    // too.
    gparentexists = true;
    MMLOG(8, "func(start=%#p) create success.(tid=%#p)", reinterpret_cast<void*>(mm_start_thread),
          reinterpret_cast<void*>(gparenttid));
    // Being woken is not enough, since the parent thread also signals failures; the flag tells
    // which it was.
    if (gmmexecflag.load() != 0) {
        const int waited = static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(
                                                std::chrono::steady_clock::now() - begun)
                                                .count());
        MMLOG(1, "mm start failed.(flag=%d,time=%d)", gmmexecflag.load(), waited);
        // Adds an event just when the parent thread has not already reported a more exact reason.
        start_event_failed(ginitsignalled ? "Failed to create thread."
                                          : "Timeout to create thread.");
        return MM_NG;
    }
    MMLOG(4, "mm start success");
    int expected = -1;
    // Fails when a stop has already claimed the flag, and no event is sent then. Success also
    // keeps later restart failures from being reported as a failed start.
    if (gmsgflag.compare_exchange_strong(expected, 0)) MMEVENT(mm_ev::started);
    return 0;
}

// Stops the child and joins the parent thread first, then releases what mm_init acquired. Each
// release depends on its own flag, so it also works after an mm_init that stopped halfway.
extern "C" MOX_EXPORT int mm_term(void) {
    int result = 0;
    MMLOG(8, "start - ()");
    if (gmmexecflag.load() != 0) MMLOG(4, "not execute mm process.(flag=%d)", gmmexecflag.load());
    // Must precede the signal: the parent thread could otherwise see the child die with no stop on
    // record and start its recovery.
    gprntendflag.store(0);
    const pid_t pid = gpid.load();
    if (pid > 0) {
        MMLOG(4, "send SIGUSR1.(pid=%d)", static_cast<int>(pid));
        kill(pid, SIGUSR1);
    } else {
        MMLOG(4, "not execute mm process.(pid=%d)", static_cast<int>(pid));
    }
    if (gparentexists) {
        void* tret = nullptr;
        // Returns after the parent thread has seen the child's end, so the tables and shared
        // memory below are released when that thread no longer runs.
        const int ret = pthread_join(gparenttid, &tret);
        if (ret != 0) {
            result = MM_ERR_THREAD;
            MMLOG(1, "pthread_join() failed.(ret=%d)", ret);
        } else if (tret != nullptr) {
            // A nonzero thread result is logged but does not change what mm_term returns; a failed
            // join does.
            MMLOG(1, "thread end status error.(ret=%d)",
                  static_cast<int>(reinterpret_cast<intptr_t>(tret)));
        } else {
            MMLOG(4, "stop mm process success(ret=%d)", 0);
        }
        gparentexists = false;
    }
    gpgrplist.clear();
    ggrpnum = 0;
    if (gattrinitflag) {
        pthread_attr_destroy(&gmmparentattr);
        pthread_attr_destroy(&gmmchildattr);
        pthread_attr_destroy(&gmmsyncerractattr);
        gattrinitflag = false;
    }
    int ret;
    if (greginitflag) {
        if ((ret = reg_term("mm")) != 0) MMLOG(1, "reg_term() failed(ret=%#x), ignore.", ret);
        greginitflag = false;
    }
    // Detached in the reverse order of attach_ipc, each step guarded by the level reached.
    if (gipcinitflag >= 3 && (ret = shmrm_detach()) != 0)
        MMLOG(1, "shmrm_detach() failed.(ret=%d)", ret);
    if (gipcinitflag >= 2 && (ret = shmcm_detach()) != 0)
        MMLOG(1, "shmcm_detach() failed.(ret=%d)", ret);
    if (gipcinitflag >= 1 && (ret = sem_detach()) != 0)
        MMLOG(1, "sem_detach() failed.(ret=%d)", ret);
    gipcinitflag = 0;
    mm_free_tables();
    prcin_term();
    MMLOG(8, "end - (ret=%d)", result);
    // Closed after the steps above because they write to the log; the pointer is cleared so that
    // the next mm_loginit opens it again.
    if (gpmmlog != nullptr) {
        log_term(gpmmlog);
        gpmmlog = nullptr;
    }
    if (gxmlinitflag) {
        xmllib_term();
        gxmlinitflag = false;
    }
    // Reset at the very end, as the parent thread needed the stop flag until it was joined. The
    // next mm_init would otherwise take the old stop for a new one.
    gprntendflag.store(-1);
    gchldendflag.store(-1);
    gpid.store(0);
    return result;
}
