// The start sequence (options, configuration access, log, segments, memory lock, settings,
// nice value and scheduling policy), the dispatch to the configured method and the exit
// steps every path takes: the result text stored as the monitor's description, the dummy
// file removed when it was kept between cycles, and everything released in reverse.
#include <sched.h>
#include <strings.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "cs_text.h"
#include "userw.h"

namespace {

// Owned by userw_main() and filled by start(), so that the exit steps can still read the settings
// whichever way start() returned. Both pointers stay null when it returns before the allocation.
struct Run {
    std::unique_ptr<USERW_INFO> info;
    std::unique_ptr<ADDR_LIST> paths;
};

int invalid_option() {
    userw_result_text("Option was invalid.");
    return 1;
}

// Matches the configured word exactly, case included, and passes the method's status through
// unchanged. Only the keepalive method takes the paths; the lambdas drop that argument for the
// others.
int dispatch(USERW_INFO* p, ADDR_LIST* paths) {
    struct Entry {
        const char* word;
        int (*op)(USERW_INFO*, ADDR_LIST*);
        const char* name;
    };
    static const Entry table[] = {
        {"softdog", [](USERW_INFO* i, ADDR_LIST*) { return userw_watchdog(i); },
         "userw_watchdog()"},
        {"ipmi", [](USERW_INFO* i, ADDR_LIST*) { return userw_ipmi(i); }, "userw_ipmi()"},
        {"ipmi(Tallmast Option)", [](USERW_INFO* i, ADDR_LIST*) { return userw_iofencing(i); },
         "userw_iofencing()"},
        {"keepalive", userw_keepalive, "userw_keepalive()"},
        {"none", [](USERW_INFO* i, ADDR_LIST*) { return userw_none(i); }, "userw_none()"},
    };
    for (const Entry& e : table) {
        if (std::strcmp(p->method, e.word) != 0) continue;
        const int r = e.op(p, paths);
        if (r != 0)
            UTR(1, "%s failed.", e.name);
        else
            UTR(8, "%s succeeded.", e.name);
        return r;
    }
    UTR(1, "Method is invalid.");
    return invalid_option();
}

// Options, settings, priorities and the method; the status for the exit steps.
int start(Run& run, int argc, char** argv) {
    // The configuration and log are opened here only so that the refusal can be traced.
    // invalid_option() comes last because a failed initialisation leaves its own result text,
    // which this one must replace.
    if (argc < 2) {
        if (userw_xml_init() == 0) {
            userw_log_init();
            UTR(1, "Invalid option. (argc=%d)", argc);
        }
        return invalid_option();
    }
    // The mode must be known before userw_xml_init(), which picks the policy type from watchflag.
    // An unknown word leaves it at -1, which counts as "userw" until the check below refuses it.
    if (strcasecmp(argv[1], "--monitor") == 0)
        watchflag = 0;
    else if (strcasecmp(argv[1], "--halt") == 0)
        watchflag = 1;
    if (userw_xml_init() != 0) return 1;
    if (watchflag == -1) {
        userw_log_init();
        UTR(1, "Invalid option. (argv[1]: %s)", argv[1]);
        return invalid_option();
    }
    if (userw_log_init() != 0) {
        userw_result_word("userw_log_init()");
        return 1;
    }
    UTR(8, "argc=%d", argc);
    UTR(4, watchflag == 1 ? "Watch shutdown stall. Starting..." : "Watch user space. Starting...");
    // A failed attach does not stop the run: both calls return 0 regardless, and their counters
    // make later users of the segment skip it.
    userw_shmrm_attach();
    userw_shmcm_attach();
    if (watchflag == 0) {
        if (userw_xml_get_mlock() != 0) {
            userw_result_word("userw_load_policy()");
            return 1;
        }
        // The lock is taken before the settings are allocated, and MCL_FUTURE extends it to memory
        // mapped later. On failure the run goes on unlocked, and clearing mlockflag keeps the exit
        // steps from calling munlockall().
        if (mlockflag != 0) {
            if (mlockall(MCL_CURRENT | MCL_FUTURE) != 0) {
                UTR(2, "mlockall(MCL_FUTURE) failed. (errno=%d)", errno);
                mlockflag = 0;
            } else {
                UTR(8, "mlockall(MCL_FUTURE) succeeded.");
            }
        }
    }
    run.info.reset(new (std::nothrow) USERW_INFO{});
    run.paths.reset(new (std::nothrow) ADDR_LIST{});
    if (!run.info || !run.paths) {
        UTR(1, "malloc(%d) failed. (errno=%d)", static_cast<int>(sizeof(USERW_INFO)), ENOMEM);
        userw_result_word("malloc()");
        return 1;
    }
    USERW_INFO* p = run.info.get();
    // Unknown words are logged and skipped, but a bad -n ends the start. For "--monitor -n abc", i
    // is 2 at "-n", the name is taken from index 3 and the loop ends. An empty name passes here
    // and is refused below in monitor mode.
    for (int i = 2; i < argc; ++i) {
        if (strcasecmp(argv[i], "-n") != 0) {
            UTR(1, "Invalid option. (argv[i]: %s)", argv[i]);
            continue;
        }
        if (i + 1 >= argc || argv[i + 1][0] == '-') {
            UTR(1, "Invalid option. (-n ?)");
            return invalid_option();
        }
        const char* name = argv[++i];
        // Longer than the field: refused, never cut to another monitor's name.
        if (!cs::copy_field(p->rscname, std::string_view(name))) {
            UTR(1, "Invalid option. (-n ?)");
            return invalid_option();
        }
    }
    if (watchflag == 0) {
        if (p->rscname[0] == '\0') {
            UTR(1, "Invalid option.");
            return invalid_option();
        }
        UTR(4, "rscname: %s", p->rscname);
    }
    if (geteuid() != 0) {
        UTR(8, "Not root. (uid=%d)", static_cast<int>(geteuid()));
        userw_result_text("User was not superuser.");
        return 1;
    }
    UTR(8, "user: root");
    // Halt mode reads its settings through its own routine and needs no monitor name, so rscname
    // may be empty from here on.
    if (watchflag == 1) {
        if (int r = haltp_xml_get_config(p); r != 0) {
            UTR(1, "haltp_xml_get_config(%p) failed. (ret=%d)", static_cast<void*>(p), r);
            return r;
        }
    } else if (int r = userw_xml_get_config(p); r != 0) {
        UTR(1, "userw_xml_get_config(%p) failed. (ret=%d)", static_cast<void*>(p), r);
        return r;
    }
    UTR(8, "userw_xml_get_config(%p) succeeded.", static_cast<void*>(p));
    // Only these two methods depend on the kernel release. It is resolved before the priority is
    // raised, so a failure returns without touching the scheduling.
    if (std::strcmp(p->method, "softdog") == 0) {
        std::string release;
        if (int r = userw_kernel_release(p->method, &release); r != 0) return r;
        if (int r = userw_find_softdog(p, release); r != 0) return r;
    } else if (std::strcmp(p->method, "keepalive") == 0) {
        // The paths are built from a release that was read, even when "uname -r" then
        // turns out to have failed.
        std::string release;
        const int r = userw_kernel_release(p->method, &release);
        if (r != 0 && release.empty()) return r;
        userw_ka_paths(p, run.paths.get(), release);
        if (r != 0) return r;
    }
    // Neither a refused nice value nor a refused policy ends the run; the method then works at the
    // priority it has. A schedule of 0 leaves the scheduling policy as it was inherited.
    if (setpriority(PRIO_PROCESS, 0, p->nice) != 0)
        UTR(2, "setpriority(%d) failed. (errno=%d)", p->nice, errno);
    else
        UTR(8, "setpriority(%d) succeeded.", p->nice);
    if (p->schedule != 0) {
        sched_param param{};
        param.sched_priority = p->p;
        if (sched_setscheduler(0, p->schedule, &param) != 0)
            UTR(2, "sched_setscheduler(%d, %d, %p) failed. (errno=%d)", static_cast<int>(getpid()),
                p->schedule, static_cast<void*>(&param), errno);
        else
            UTR(8, "sched_setscheduler(%d, %d, %p) succeeded.", static_cast<int>(getpid()),
                p->schedule, static_cast<void*>(&param));
    }
    return dispatch(p, run.paths.get());
}

}  // namespace

int userw_main(int argc, char** argv) {
    const long tck = sysconf(_SC_CLK_TCK);
    // sysconf() returns -1 on failure, so 100 ticks per second stands in and tckconf is never zero
    // or negative.
    tckconf = tck > 0 ? tck : 100;
    struct sigaction sa {};
    sa.sa_handler = userw_chk_signal;
    sigemptyset(&sa.sa_mask);
    // Installed before start(), since the default action of SIGUSR1 would end the process without
    // the exit steps. Without SA_RESTART, the signal also cuts a sleep short.
    sigaction(SIGUSR1, &sa, nullptr);

    Run run;
    const int status = start(run, argc, argv);

    const USERW_INFO* p = run.info.get();
    // Must come while the segment is still attached and before info is released, because the name
    // is read from it.
    userw_shmrm_setdescript(p != nullptr ? p->rscname : "");
    // With truncate set, the per-cycle check leaves its file in place for reuse, so it is removed
    // once here. The path must be built the same way as in dummy_file_step().
    if (p != nullptr && p->repopen != 0 && p->truncate != 0) {
        char path[2048];
        std::snprintf(path, sizeof path, "%s/%s", p->optdev, p->rscname);
        if (unlink(path) != 0) UTR(2, "removing dummy file failed.(%d)", errno);
    }
    // p dangles after this line; nothing below may use it.
    run.info.reset();
    run.paths.reset();
    if (mlockflag != 0) {
        if (munlockall() != 0)
            UTR(2, "munlockall() failed. (errno=%d)", errno);
        else
            UTR(8, "munlockall() succeeded.");
    }
    UTR(4, "return(%d)", status);
    // The log closes last so that the other releases can still write their trace lines.
    userw_shmcm_detach();
    userw_shmrm_detach();
    userw_xml_term();
    userw_log_term();
    // An exit status holds one byte: 99 stays 99, and -1 becomes 255.
    return status & 0xff;
}
