// The message-receive child process: forked by the parent thread, it sets its signals, the
// API client and the BMC support level, creates the monitoring threads, reports readiness
// to the resource monitor with SIGUSR1, joins its threads and cleans up. Its result is its
// exit status, which tells the parent thread how it ended.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>

#include "apicl.h"
#include "cs_text.h"
#include "mm.h"
#include "moxbmc.h"

namespace {

// The signals listed here keep the system's default action in the child and set_signals() ignores
// the others. SIGCHLD must stay at the default: on Linux an ignored SIGCHLD makes the kernel reap
// ended children itself, and a later wait for one fails with ECHILD.
bool keeps_default(int sig) {
    switch (sig) {
        case SIGILL:
        case SIGABRT:
        case SIGFPE:
        case SIGKILL:
        case SIGSEGV:
        case SIGTERM:
        case SIGCHLD:
        case SIGSTOP:
            return true;
        default:
            return false;
    }
}

// A forked child inherits the parent thread's signal mask and its ignored signals, so both are set
// anew for 1 to 30. SIGHUP, for instance, ends up ignored, while SIGTERM gets its default action
// back and ends the process.
void set_signals() {
    sigset_t all;
    sigemptyset(&all);
    for (int s = 1; s <= 30; ++s) sigaddset(&all, s);
    pthread_sigmask(SIG_UNBLOCK, &all, nullptr);
    for (int s = 1; s <= 30; ++s) {
        // The system refuses to change the action of these two, so they are skipped.
        if (s == SIGKILL || s == SIGSTOP) continue;
        signal(s, keeps_default(s) ? SIG_DFL : SIG_IGN);
    }
    // This must come after the loop, which has just set SIGUSR1 to ignored. SA_RESTART lets
    // interrupted system calls that support it carry on instead of failing with EINTR.
    struct sigaction sa {};
    sa.sa_handler = mm_to_signal_recv;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGUSR1, &sa, nullptr);
}

// Neither failure stops the child: it is logged and the matching flag stays unset, so that later
// steps neither query nor close what was not opened. Model 1, the baseline, is set in all cases
// and is what remains unless bmc_capability() finds another.
void bmc_level() {
    int ret = libmoxbmc_init();
    if (ret != 0) {
        MMLOG(1, "libmoxbmc_init() failed.(ret=%d)", ret);
    } else {
        glibmoxbmcinitflag = 1;
        MMLOG(4, "libmoxbmc_init() succeed.(ret=%d)", ret);
    }
    ret = bmc_init();
    if (ret != 0) {
        MMLOG(1, "bmc_init() failed.(ret=%d)", ret);
    } else {
        gbmcinitflag = 1;
        MMLOG(4, "bmc_init() succeed.(ret=%d)", ret);
    }
    gmmpol.machinemodel = 1;
}

// -1 when the capability query failed.
int bmc_capability() {
    // Without an open BMC session there is nothing to ask. This counts as success, and the model
    // stays at 1.
    if (gbmcinitflag == 0) return 0;
    uint8_t code = 0, level = 0;
    const int ret = bmc_GetKestraVionCapability(BMC_SEL_GET_CAPABILITY, &code, &level);
    MMLOG(4, "bmc_GetKestraVionCapability(code=0x%02x,SupportLevel=0x%02x) executed.(ret=%d)", code,
          level, ret);
    // The code is looked at only when the call itself succeeded. Code 0 gives model 3 and 0xCC
    // gives model 2; 7, 0xC1 and unknown codes leave the baseline 1 from bmc_level().
    int result = 0;
    if (ret != 0) {
        result = -1;
    } else if (code == 0) {
        gmmpol.machinemodel = 3;
        MMLOG(4, "Rusa mode! (SupportLevel=0x%02x)", level);
    } else if (code == 7) {
        MMLOG(4, "Invalid Data Length. Use BaseLine mode");
    } else if (code == 0xC1) {
        MMLOG(4, "BaseLine mode! (SupportLevel=0x%02x)", level);
    } else if (code == 0xCC) {
        gmmpol.machinemodel = 2;
        MMLOG(4, "Doru mode! (SupportLevel=0x%02x)", level);
    } else {
        MMLOG(4, "Unknown machinemodel. Use BaseLine mode");
    }
    // The session is closed inside the log's argument, so dropping this line as mere logging would
    // also drop the close. It is reached after a failed query too.
    MMLOG(4, "bmc_term() executed.(ret=%d)", bmc_term());
    gbmcinitflag = 0;
    return result;
}

// A pthread_t has no portable value for "no thread", so each id has a flag beside it that is set
// only after a successful create. join_one() must not join an id whose flag is false.
struct Threads {
    pthread_t snmptid{};
    bool snmp = false;
    pthread_t vulotid[2]{};
    bool vulo[2] = {false, false};
    std::unique_ptr<pthread_t[]> polltid;
    std::unique_ptr<bool[]> poll;
    int npoll = 0;
};

// Returns only the error of the join itself. The thread's own end status goes to *result, where a
// later failure overwrites an earlier one and a 0 changes nothing: if one thread ends with 5 and
// the next with 0, the result stays 5.
int join_one(pthread_t tid, bool exists, const char* name, int index, int* result) {
    char label[32];
    // A negative index marks a thread that exists once and is logged by its bare name; otherwise
    // the label looks like "polltid[3]".
    if (index < 0) {
        cs::copy_field(label, std::string_view(name));
    } else {
        std::snprintf(label, sizeof label, "%s[%d]", name, index);
    }
    if (!exists) {
        MMLOG(2, "%s thread did not create", label);
        return 0;
    }
    void* tret = nullptr;
    const int ret = pthread_join(tid, &tret);
    if (ret != 0) {
        MMLOG(1, "pthread_join(%s) failed.(ret=%d)", label, ret);
        return ret;
    }
    // The threads return their status as a number packed into the pointer, so it must not be
    // dereferenced or freed.
    const int code = static_cast<int>(reinterpret_cast<intptr_t>(tret));
    // Out of memory in a thread is reported as 2, the same result as a thread that could not be
    // created.
    if (code == MM_ERR_NOMEM) {
        *result = 2;
        MMLOG(1, "thread(%s) end status initialize error.(ret=%d)", label, code);
    } else if (code != 0) {
        *result = code;
        MMLOG(1, "thread(%s) end status error.(ret=%d)", label, code);
    } else {
        MMLOG(8, "stop %s thread success.(ret=%d)", label, code);
    }
    return 0;
}

}  // namespace

int mm_child_main(void) {
    int result = 0;
    // Tells the cleanup whether readiness was already reported, so that the parent is sent either
    // READY or ENDING, not both.
    bool ready_sent = false;
    // Stays true on the early exits, where no thread has been started yet. Later it holds the
    // answer of mm_erract_join() and decides whether the libraries may be closed.
    bool actions_ended = true;
    set_signals();
    MMLOG(8, "start - ()");
    Threads th;
    timespec deadline{};
    int ret = apicl_init("mm");
    if (ret != 0) {
        result = 4;
        MMLOG(1, "apicl_init() failed.(%#x)", ret);
        MMEVENT(mm_ev::start_failed, ret, "Failed to initialize internal communication.");
        goto cleanup;
    }
    // Set before the timeout call, so that a failure there still closes the API client in the
    // cleanup.
    gapiclinitflag = 1;
    if ((ret = apicl_settout(86400)) != 0) {
        result = 4;
        MMLOG(1, "apicl_settout() failed.(%#x)", ret);
        MMEVENT(mm_ev::start_failed, ret, "Failed to initialize internal communication.");
        goto cleanup;
    }
    // -1 means that no stop was asked for. A stop that came first is no error: the result stays 0
    // and ENDING is sent.
    if (gprntendflag.load() != -1) {
        MMLOG(4, "receive mm term before mm start.");
        goto cleanup;
    }
    bmc_level();
    if (bmc_capability() != 0) {
        result = -1;
        goto cleanup;
    }
    // One absolute deadline is handed to all the creates, so waitexit limits the whole start and
    // not each thread: with 30 seconds, a thread whose turn comes after 25 has 5 left.
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += gmmpol.procinfo.waitexit;
    {
        bool vulo_ok = false;
        // The queue is registered last. Since each failure sets vulouse to -1, a positive value at
        // the end means that the queue is registered and has to be unregistered.
        if (gmmpol.vulouse <= 0) {
            MMLOG(2, "skipped to create vulo threads, it's disable.");
        } else if (gvulotypeinfo.confnum <= 0) {
            MMLOG(2, "skipped to create vulo threads, nothing vulo mrw.");
            gmmpol.vulouse = -1;
        } else if (mm_getvulofunction() != 0) {
            MMLOG(1, "skipped to create vulo threads, vulo functions are not found.");
            gmmpol.vulouse = -1;
        } else if (mm_vulo_queue_register() != 0) {
            MMLOG(1, "skipped to create vulo threads, vulo queue register failed.");
            gmmpol.vulouse = -1;
        } else {
            vulo_ok = true;
        }
        // Returns 0 for a running thread, 1 when a stop was asked for and -1 on failure. The
        // caller keeps this in made, and anything but 0 skips the remaining creates.
        auto create = [&](pthread_t* tid, void* (*fn)(void*), void* arg) {
            if (gchldendflag.load() != -1) {
                MMLOG(4, "child process end.(flag=%d)", gchldendflag.load());
                return 1;
            }
            if (mm_pthread_create_cond_timedwait(tid, &gmmchildattr, fn, arg, &gchldcond,
                                                 &gchldmutex, &deadline, &gchldsignalled) != 0) {
                // Threads already started watch this flag; without it the joins below would wait
                // for them without end.
                gchldendflag.store(1);
                result = 2;
                return -1;
            }
            return 0;
        };
        int made = 0;
        if (vulo_ok && gmmpol.disable_vulostat == 0) {
            th.npoll = gvulotypeinfo.confnum;
            th.polltid.reset(new (std::nothrow) pthread_t[th.npoll]());
            th.poll.reset(new (std::nothrow) bool[th.npoll]());
            if (!th.polltid || !th.poll) {
                MMLOG(1, "malloc() failed.(errno=%d)", errno);
                result = MM_ERR_NOMEM;
                th.npoll = 0;
                goto cleanup;
            }
            for (int i = 0; i < th.npoll && made == 0; ++i) {
                // The thread gets a pointer into the shared table, so the table must not be freed
                // or reloaded until the thread is joined.
                MM_MRWCONF_INFO* m = &gvulotypeinfo.pconf[i];
                made = create(&th.polltid[i], mm_pollingmon_thread, m);
                if (made < 0) {
                    MMLOG(1, "func(vulopoll) create failed.");
                } else if (made == 0) {
                    th.poll[i] = true;
                    MMLOG(8, "func(vulopoll=%#p) create success.(tg=%s,tid=%#p)",
                          reinterpret_cast<void*>(mm_pollingmon_thread), m->target,
                          reinterpret_cast<void*>(th.polltid[i]));
                }
            }
        } else if (vulo_ok) {
            MMLOG(2, "skipped to create a vulo status threads, it's disable.");
        }
        if (made == 0 && vulo_ok && gmmpol.disable_vulomsg == 0) {
            made = create(&th.vulotid[0], mm_msgqueuemon_thread, nullptr);
            if (made < 0) {
                MMLOG(1, "func(vulomsg) create failed.");
            } else if (made == 0) {
                th.vulo[0] = true;
                MMLOG(8, "func(vulomsg=%#p) create success.(tid=%#p)",
                      reinterpret_cast<void*>(mm_msgqueuemon_thread),
                      reinterpret_cast<void*>(th.vulotid[0]));
                made = create(&th.vulotid[1], mm_internalmon_thread, nullptr);
                if (made < 0) {
                    MMLOG(1, "func(vulointer) create failed.");
                } else if (made == 0) {
                    th.vulo[1] = true;
                    MMLOG(8, "func(vulointer=%#p) create success.(tid=%#p)",
                          reinterpret_cast<void*>(mm_internalmon_thread),
                          reinterpret_cast<void*>(th.vulotid[1]));
                }
            }
        } else if (made == 0 && vulo_ok) {
            MMLOG(2, "skipped to create vulo message threads, it's disable.");
        }
        if (made == 0) {
            if (gsnmptypeinfo.confnum <= 0) {
                MMLOG(2, "skipped to create snmp threads, nothing snmp mrw.");
            } else if (gmmpol.snmpuse <= 0) {
                MMLOG(2, "skipped to create recv snmptrap threads, it's disable.");
            } else {
                made = create(&th.snmptid, mm_snmp_thread, nullptr);
                if (made < 0) {
                    MMLOG(1, "func(snmp) create failed.");
                } else if (made == 0) {
                    th.snmp = true;
                    MMLOG(8, "func(snmp=%#p) create success.(tid=%#p)",
                          reinterpret_cast<void*>(mm_snmp_thread),
                          reinterpret_cast<void*>(th.snmptid));
                }
            }
        }
        if (made == 0) {
            MMLOG(4, "all pthread_create() success.");
            // A stop may have come while the last thread was being created. READY is then
            // withheld, and the cleanup sends ENDING instead.
            if (gchldendflag.load() == -1) {
                sigqueue(getppid(), SIGUSR1, sigval{MM_SIG_READY});
                ready_sent = true;
                gmrwstrtflag.store(0);
            } else {
                MMLOG(4, "child process end.(flag=%d)", gchldendflag.load());
            }
        }
        // The threads poll the flag; a stop that came meanwhile reaches them all, and so
        // does a failure of one thread's start.
        join_one(th.snmptid, th.snmp, "snmptid", -1, &result);
        // The created threads are joined before the recovery actions are waited for and the wait
        // queue is freed, so that none of them still runs during those steps.
        for (int i = 0; i < 2; ++i) join_one(th.vulotid[i], th.vulo[i], "vulotid", i, &result);
        for (int i = 0; i < th.npoll; ++i)
            join_one(th.polltid[i], th.poll[i], "polltid", i, &result);
        // Reading and clearing in one step cannot lose a signal that arrives between the two.
        if (gchildsignal.exchange(0) != 0) MMLOG(4, "recv signal from parent(SIGUSR1)");
        actions_ended = mm_erract_join();
        mm_waitq_free_all();
        if (gmmpol.vulouse > 0 && (ret = mm_vulo_queue_unregister()) != 0)
            MMLOG(1, "mm_vulo_queue_unregister() failed.(ret=%d)", ret);
    }
cleanup:
    if (!ready_sent) sigqueue(getppid(), SIGUSR1, sigval{MM_SIG_ENDING});
    th.polltid.reset();
    mm_closevulofunction();
    // While recovery actions have not ended, the API client and the BMC library stay open, because
    // an action could still be using them.
    if (gapiclinitflag != 0 && actions_ended) {
        if ((ret = apicl_term("mm")) != 0) MMLOG(1, "apicl_term() failed.(ret=%#x)", ret);
        gapiclinitflag = 0;
    }
    if (glibmoxbmcinitflag != 0 && actions_ended) {
        ret = libmoxbmc_term();
        if (ret != 0) {
            MMLOG(1, "libmoxbmc_term() failed.(ret=%d)", ret);
        } else {
            MMLOG(4, "libmoxbmc_term() succeed.(ret=%d)", ret);
        }
        glibmoxbmcinitflag = 0;
    }
    // Ignored rather than set to the default, which would kill the process: a late signal from the
    // parent must not replace the exit status.
    signal(SIGUSR1, SIG_IGN);
    MMLOG(8, "end - (ret=%d)", result);
    return result;
}
