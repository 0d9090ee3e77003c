// Start-up, the lines' open and close cycle with its re-open, the down frames and the end.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "comhb.h"
#include "comhb_frame.h"
#include "hbcore.h"
#include "moxipc.h"
#include "moxxml.h"
#include "shmnm.h"

// Clock ticks per second, used to turn tick counts into time. main replaces the 100 with the
// system's value before a manager starts.
int tckconf = 100;
int mlockflag = 0;
int brestart = 0;
// The gate that holds comhb_write_com back until SIGUSR2. comhb_open_com leaves it set on a
// re-open, so the next write manager sends without waiting for another signal.
std::atomic<int> bcomwrite{0};
// Set for the closing round: comhb_write_thread then builds down frames and comhb_write_com counts
// its rounds instead of running on.
std::atomic<int> bdown{0};
// The end flag the managers look at between steps. comhb_stop is its counterpart for managers that
// are asleep.
std::atomic<int> bsigrecv{0};
std::atomic<int> reopencomflag{0};
// Cuts the managers' sleeps short. It stays requested until reset, so it must be reset before new
// managers start.
hb::Stop comhb_stop;
pthread_t ptpwrite, ptpread, ptpwatch;
// True from a successful pthread_create until the join; the matching pthread_t may be used only
// while its flag is true.
std::atomic<bool> writerun{false}, readrun{false}, watchrun{false};
// Guards the marks bwth and brth, which say that a line or a node has a worker.
pthread_mutex_t g_workmtx = PTHREAD_MUTEX_INITIALIZER;
// Lets comhb_read_thread reach the whole list, as its argument is a single node.
comhb_list* g_plist = nullptr;

namespace {

// Count the steps that succeeded, so that the clean-up undoes only those.
int xmliniflag = 0, xmlconflag = 0, shmcmflag = 0, shmnmflag = 0, semflag = 0;
pthread_mutex_t g_managermtx = PTHREAD_MUTEX_INITIALIZER;  // the manager handles

// Ends the managers that run, and those that start before the next reset.
void cancel_managers() {
    comhb_stop.request();
}

void comhb_chk_sigusr2() {
    bcomwrite = 1;
    CHLOG(8, "get signal(USR2) : start comwrite");
}

// Only asks for the end. The joining, the down frames and the closing of the lines follow in
// comhb_open_com, on the main thread.
void comhb_chk_sigusr1() {
    CHLOG(8, "get signal(USR1) : stop threads");
    cancel_managers();
    bsigrecv = 1;
}

// Returns 9 or 10 according to the step that failed. After a 10 the library is initialised but has
// no configuration, which main handles by calling xmllib_term alone.
int comhb_xml_init() {
    if (xmllib_init("comhb") != 0) return 9;
    ++xmliniflag;
    if (xmllib_load_config() != 0) return 10;
    ++xmlconflag;
    return 0;
}

// Undoes comhb_xml_init in reverse order. Failures are logged but do not change the result, which
// is 0.
int comhb_xml_term() {
    CHLOG(8, "comhb_xml_term()  ENTRY...");
    if (xmlconflag > 0) {
        int rc = xmllib_unload_config();
        if (rc == 0)
            CHLOG(8, "xmllib_unload_config() succeeded.");
        else
            CHLOG(2, "xmllib_unload_config() failed. (ret=%d)", rc);
    } else {
        CHLOG(2, "Not executed xmllib_load_config()");
    }
    if (xmliniflag > 0) {
        int rc = xmllib_term();
        if (rc == 0)
            CHLOG(8, "xmllib_term() succeeded.");
        else
            CHLOG(2, "xmllib_term() failed. (ret=%d)", rc);
    } else {
        CHLOG(2, "Not executed xmllib_init()");
    }
    return 0;
}

// A failed attach does not stop the daemon: it is logged, and the flag stays at 0 so that detach
// skips the call.
void attach(const char* what, int (*fn)(), int* flag) {
    CHLOG(8, "comhb_%s_attach()  ENTRY...", what);
    int rc = fn();
    if (rc == 0) {
        CHLOG(8, "%s_attach() succeeded.", what);
        ++*flag;
    } else {
        CHLOG(2, "%s_attach() failed. (ret=%d)", what, rc);
    }
}

void detach(const char* what, int (*fn)(), int* flag) {
    CHLOG(8, "comhb_%s_detach()  ENTRY...", what);
    if (*flag <= 0) return;
    int rc = fn();
    if (rc == 0) {
        CHLOG(8, "%s_detach() succeeded.", what);
        --*flag;
    } else {
        CHLOG(2, "%s_detach() failed. (ret=%d)", what, rc);
    }
}

void flush_line(int fd) {
    if (fd >= 0) tcflush(fd, TCIOFLUSH);
}

// Opens every line; returns 5 when a line's settings cannot be applied.
int open_lines(comhb_list* plist, COMHB_INFO* pinfo) {
    // comhb_speed needs a place for the rate it chose; only the speed code is used here.
    int taken = 9600;
    const speed_t speed = comhb_speed(pinfo->baudrate, &taken);
    for (int ri = 0; ri < plist->head.currsc; ++ri) {
        COMHB_LIST_RSC& r = plist->rsc[ri];
        // Set before any check, so that every path that skips the line leaves it marked as closed.
        // The managers start no worker on a line whose fd is negative.
        r.fd = -1;
        if (r.device[0] == '\0') {
            CHLOG(1, "rsc(%s) is null -> unused", r.name);
            continue;
        }
        struct stat st;
        // Checked apart from open() so that a missing device gets its own event.
        if (stat(r.device, &st) != 0) {
            CHLOG(1, "Device(%s) is not exist.", r.device);
            comhb_event(comhb_ev::device_missing, r.device);
            continue;
        }
        CHLOG(1, "open(%s, O_RDWR)...", r.device);
        const int fd = open(r.device, O_RDWR);
        if (fd < 0) {
            // Kept at once, because the calls before the log line may change errno.
            const int err = errno;
            comhb_event(comhb_ev::device_open_failed, r.device);
            CHLOG(1, "open(%s, O_RDWR) failed. (errno=%d)", r.device, err);
            CHLOG(1, "Failed to activate. [rsc: %s]", r.name);
            continue;
        }
        CHLOG(4, "open(%s, O_RDWR) succeeded. [fd: %d]", r.device, fd);
        termios t{};
        if (tcgetattr(fd, &t) != 0) {
            CHLOG(1, "tcgetattr() failed. (errno=%d)", errno);
            close(fd);
            continue;
        }
        CHLOG(4, "tcgetattr() succeeded.");
        comhb_line_settings(&t, speed);
        // Unlike the failures above, this one ends the whole opening. Lines opened earlier are
        // still closed, because comhb_open_com calls close_lines whatever the result.
        if (tcsetattr(fd, TCSAFLUSH, &t) != 0) {
            CHLOG(1, "tcsetattr() failed. (errno=%d)", errno);
            close(fd);
            return 5;
        }
        CHLOG(4, "tcsetattr() succeeded.");
        flush_line(fd);
        // Stored only once the line is fully set up, so a half-configured descriptor never gets
        // into the list.
        r.fd = fd;
    }
    return 0;
}

// The pause of waitdp seconds is taken for each line, including those that are not open: with
// waitdp 2 and three lines, closing takes at least 6 s.
void close_lines(comhb_list* plist) {
    const int waitdp = comhb_settings()->waitdp;
    for (int ri = 0; ri < plist->head.currsc; ++ri) {
        COMHB_LIST_RSC& r = plist->rsc[ri];
        flush_line(r.fd);
        if (waitdp > 0) sleep(static_cast<unsigned>(waitdp));
        if (r.fd >= 0) {
            CHLOG(4, "close()... [fd: %d, device: %s]", r.fd, r.device);
            close(r.fd);
            r.fd = -1;
        }
    }
}

// The flag is cleared even when the join fails, so the same handle is not joined twice.
void join_manager(pthread_t th, std::atomic<bool>& running, const char* name) {
    int rc = pthread_join(th, nullptr);
    pthread_mutex_lock(&g_managermtx);
    running = false;
    pthread_mutex_unlock(&g_managermtx);
    if (rc != 0)
        CHLOG(1, "pthread_join(%s) failed. (ret=%d)", name, rc);
    else
        CHLOG(8, "pthread_join(%s) succeeded.", name);
}

// Thread creation and the flag change happen under one lock, so whoever holds g_managermtx sees
// them agree. On failure the flag keeps its value and the caller must not join.
bool start_manager(pthread_t* th, pthread_attr_t* attr, void* (*body)(void*), void* arg,
                   std::atomic<bool>& running, const char* name) {
    pthread_mutex_lock(&g_managermtx);
    int rc = pthread_create(th, attr, body, arg);
    if (rc == 0) running = true;
    pthread_mutex_unlock(&g_managermtx);
    if (rc != 0) {
        CHLOG(1, "pthread_create(%s) failed. (ret=%d)", name, rc);
        return false;
    }
    CHLOG(8, "pthread_create(%s) succeeded.", name);
    return true;
}

}  // namespace

// Each pass opens the lines, runs the managers until they end, sends down frames if asked to, and
// closes the lines. A requested re-open starts the next pass. The result is 0 or the 5 from
// open_lines; a manager that cannot be started is logged and the others run without it.
int comhb_open_com(comhb_list* plist, COMHB_INFO* pinfo) {
    CHLOG(8, "comhb_open_com()  ENTRY...");
    int result = 0;
    for (;;) {
        result = open_lines(plist, pinfo);
        if (result == 0) {
            pthread_attr_t aw, ar, ah;
            const char* names[] = {"pwrite", "pread", "pwatch"};
            pthread_attr_t* attrs[] = {&aw, &ar, &ah};
            for (int i = 0; i < 3; ++i) {
                int rc = pthread_attr_init(attrs[i]);
                if (rc != 0)
                    CHLOG(1, "pthread_attr_init(%s) failed. (ret=%d)", names[i], rc);
                else
                    CHLOG(8, "pthread_attr_init(%s) succeeded.", names[i]);
            }
            // Applies to the read and watch managers only; the write manager keeps the default
            // stack, and so do all three when the value is 0 or below.
            if (pinfo->tdstacksize > 0) {
                pthread_attr_setstacksize(&ar, static_cast<size_t>(pinfo->tdstacksize));
                pthread_attr_setstacksize(&ah, static_cast<size_t>(pinfo->tdstacksize));
            }
            start_manager(&ptpwrite, &aw, comhb_write_com, plist, writerun, "pwrite");
            start_manager(&ptpread, &ar, comhb_read_com, plist, readrun, "pread");
            const int bwatchth = comhb_settings()->bwatchth;
            CHLOG(1, "bwatchth: %d", bwatchth);
            // Without a watch manager, comhb_read_com runs the time-out check itself.
            if (bwatchth) start_manager(&ptpwatch, &ah, comhb_watch_com, plist, watchrun, "pwatch");
            // The main thread spends the life of the daemon in these joins; they return once a
            // signal or the re-open trigger has ended the managers.
            if (watchrun) join_manager(ptpwatch, watchrun, "pwatch");
            if (writerun) join_manager(ptpwrite, writerun, "pwrite");
            if (readrun) join_manager(ptpread, readrun, "pread");
            // The trigger cancels managers and logs: it is gone before a re-open or the end.
            comhb_join_reopen();

            // A re-open sends no down frames, since a peer would set this server OFFLINE on
            // receiving one.
            if (!reopencomflag && sem_wait_downnotify(0) == 0) {
                bdown = 1;
                bcomwrite = 1;
                // The request that ended the managers is still standing. Unless it and bsigrecv
                // are cleared, the new write manager would leave before sending a frame.
                comhb_stop.reset();
                bsigrecv = 0;
                // Only the write manager runs this time. It ends by itself, by setting bsigrecv
                // after its last round.
                if (start_manager(&ptpwrite, &aw, comhb_write_com, plist, writerun, "pwrite"))
                    join_manager(ptpwrite, writerun, "pwrite");
            }
            for (int i = 0; i < 3; ++i) {
                int rc = pthread_attr_destroy(attrs[i]);
                if (rc != 0) CHLOG(2, "pthread_attr_destroy(%s) failed. (ret=%d)", names[i], rc);
            }
        }
        close_lines(plist);
        // comhb_reopen_com sets both flags, while SIGUSR1 sets only bsigrecv and so leads out of
        // the loop.
        if (result == 0 && reopencomflag && bsigrecv) {
            // All three are cleared before the next pass, or its managers would end as soon as
            // they start.
            reopencomflag = 0;
            comhb_stop.reset();
            bsigrecv = 0;
            continue;
        }
        break;
    }
    CHLOG(4, "return(%d)", result);
    return result;
}

// Runs on a thread of its own, started by comhb_chk_time. If an end or another re-open is already
// under way it changes nothing.
void* comhb_reopen_com(void*) {
    CHLOG(4, "comhb_reopen_com()  ENTRY...");
    if (reopencomflag || bsigrecv) {
        CHLOG(2, "END(DOWNNOTIFY): comhb_reopen_com");
        return nullptr;
    }
    reopencomflag = 1;
    cancel_managers();
    bsigrecv = 1;
    CHLOG(4, "comhb_reopen_com() exit");
    CHLOG(32, "return(%d)", 0);
    return nullptr;
}

// The result is 9 or 10 for the configuration library, 11 for the log, 1 when not root, 3 when out
// of memory, and otherwise what comhb_xml_get_config or comhb_open_com returned. After the
// attaches, each failure falls through to the same clean-up at the end.
int main() {
    const pid_t pid = getpid();
    hb::start_signal_thread(comhb_chk_sigusr1, comhb_chk_sigusr2);
    if (int rc = comhb_xml_init(); rc != 0) {
        if (xmliniflag) xmllib_term();
        return rc;
    }
    if (comhb_log_init() != 0) {
        comhb_xml_term();
        return 11;
    }
    // Sent once configuration and log are ready; the early returns above leave without it.
    kill(getppid(), SIGUSR1);
    attach("shmcm", shmcm_attach, &shmcmflag);
    attach("shmnm", shmnm_attach, &shmnmflag);
    attach("sem", sem_attach, &semflag);

    int result = 0;
    COMHB_INFO* pinfo = nullptr;
    comhb_list* plist = nullptr;
    if (geteuid() != 0) {
        CHLOG(1, "Not root. (uid=%d)", static_cast<int>(geteuid()));
        result = 1;
    } else {
        CHLOG(8, "user: root");
        // sysconf can return -1 without touching errno, so a stale value would otherwise be
        // logged.
        errno = 0;
        long tck = sysconf(_SC_CLK_TCK);
        if (tck <= 0) {
            CHLOG(1, "sysconf(_SC_CLK_TCK) failed(errno:%d) -> use %d", errno, 100);
            tck = 100;
        }
        tckconf = static_cast<int>(tck);
        CHLOG(4, "clock: %d", tckconf);
        // As in the LAN heartbeat: the statuses are taken over from the segment, in the boot
        // wait as after it, so a restart never writes a peer seen ONLINE OFFLINE.
        brestart = 1;
        // With nothrow, a lack of memory arrives as null and becomes result 3 after the normal
        // clean-up, not as an exception.
        pinfo = new (std::nothrow) COMHB_INFO{};
        if (pinfo == nullptr) {
            CHLOG(1, "malloc(%d) failed. (errno=%d)", static_cast<int>(sizeof(COMHB_INFO)), ENOMEM);
            result = 3;
        } else {
            CHLOG(8, "malloc(%d) succeeded.", static_cast<int>(sizeof(COMHB_INFO)));
            result = comhb_xml_get_config(pinfo, &plist);
            if (result != 0) {
                CHLOG(1, "comhb_xml_get_config(%p) failed. (ret=%d)", static_cast<void*>(pinfo),
                      result);
            } else {
                CHLOG(8, "comhb_xml_get_config(%p) succeeded.", static_cast<void*>(pinfo));
                // Must be set before comhb_open_com, whose read workers use it.
                g_plist = plist;
                if (mlockflag) {
#if defined(__SANITIZE_ADDRESS__)
                    // Locking would fault in every shadow page of AddressSanitizer.
                    CHLOG(2, "mlockall(MCL_FUTURE) failed. (errno=%d)", ENOTSUP);
                    // Cleared so that the end does not undo a lock that was never taken.
                    mlockflag = 0;
#else
                    // MCL_FUTURE also covers memory mapped later, such as the stacks of the
                    // threads still to be started.
                    if (mlockall(MCL_CURRENT | MCL_FUTURE) == 0)
                        CHLOG(8, "mlockall(MCL_FUTURE) succeeded.");
                    else
                        CHLOG(2, "mlockall(MCL_FUTURE) failed. (errno=%d)", errno);
#endif
                }
                // On Linux, priority and scheduling policy belong to a thread and are inherited by
                // the threads it creates, so both must be set before comhb_open_com starts the
                // managers. A failure is logged and the daemon runs on.
                if (setpriority(PRIO_PROCESS, 0, pinfo->nice) == 0)
                    CHLOG(8, "setpriority(%d) succeeded.", pinfo->nice);
                else
                    CHLOG(2, "setpriority(%d) failed. (ret=%d, errno=%d)", pinfo->nice, -1, errno);
                if (pinfo->schedule != 0) {
                    if (sched_setscheduler(pid, pinfo->schedule, &pinfo->p) == 0)
                        CHLOG(8, "sched_setscheduler(%d, %d, %p) succeeded.", pid, pinfo->schedule,
                              static_cast<void*>(&pinfo->p));
                    else
                        CHLOG(2, "sched_setscheduler(%d, %d, %p) failed. (ret=%d, errno=%d)", pid,
                              pinfo->schedule, static_cast<void*>(&pinfo->p), -1, errno);
                }
                result = comhb_open_com(plist, pinfo);
                if (result == 0)
                    CHLOG(8, "comhb_open_com() succeeded.");
                else
                    CHLOG(1, "comhb_open_com() failed. (ret=%d)", result);
            }
        }
    }
    delete pinfo;
    if (mlockflag) {
        if (munlockall() == 0)
            CHLOG(8, "munlockall() succeeded.");
        else
            CHLOG(2, "munlockall() failed. (errno=%d)", errno);
    }
    CHLOG(4, "return(%d)", result);
    // Detached in the reverse order of attaching. The log is closed last so that the steps before
    // it can still write to it.
    detach("sem", sem_detach, &semflag);
    detach("shmnm", shmnm_detach, &shmnmflag);
    detach("shmcm", shmcm_detach, &shmcmflag);
    comhb_xml_term();
    comhb_log_term();
    // The workers were joined by their managers' ends.
    g_plist = nullptr;
    delete plist;
    return result;
}
