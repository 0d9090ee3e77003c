// The program flow of a resident monitor: start-up in its fixed order (log, start-up result,
// root, options, ticks, background start, counted steps, configuration, the program's own
// steps), the monitoring loop, and the termination that undoes exactly what was counted.
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "cs_daemon.h"
#include "moxipc.h"
#include "moxxml.h"
#include "resmon_state.h"
#include "shmrm.h"

namespace resmon {

// One instance for the process, built at first use. The fork copies it, so the launcher and the
// daemon each change their own from then on.
State& state() {
    static State s;
    return s;
}

// Text beyond 127 characters is cut and the terminating null kept. The tick fields are left alone.
void set_res(MonRes& res, int code, const char* fmt, ...) {
    res.result = code;
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(res.descr, sizeof res.descr, fmt, ap);
    va_end(ap);
}

// Without an open log the message is dropped, so callers may trace before the first init_log() and
// after term_log().
void trace(int level, const char* file, int line, const char* func, const char* fmt, ...) {
    if (state().log == nullptr) return;
    va_list ap;
    va_start(ap, fmt);
    log_vtrace(state().log, level, file, line, func, fmt, ap);
    va_end(ap);
}

LOGLIB_OBJ* log_handle() {
    return state().log;
}
const char* monitor_name() {
    return state().name;
}
const Config& config() {
    return state().config;
}
int clocktick() {
    return state().clocktick;
}
// Cut to 32 bits, so only unsigned differences between two values are meaningful. At 100 ticks a
// second the counter wraps after about 497 days.
uint32_t ticks() {
    return static_cast<uint32_t>(xmllib_times(nullptr));
}
// Relaxed order is enough because the flag stands alone: no other data is handed over through it.
bool term_requested() {
    return state().termsig.load(std::memory_order_relaxed);
}

// Only keeps the result in memory; write_start_result() copies it into the row. The last call
// wins, so a hook can replace the general text set at the beginning of init().
void set_start_result(int code, const char* fmt, ...) {
    MonRes& r = state().start_result;
    r.result = code;
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(r.descr, sizeof r.descr, fmt, ap);
    va_end(ap);
}

// Closes an open log first, which lets init() call it again with the configured level and size. On
// failure the handle stays null and tracing falls silent; init() carries on regardless.
int init_log(int level, int size) {
    State& s = state();
    term_log();
    if (log_init(s.m->type(), &s.log, level, size, nullptr) != 0 || s.log == nullptr) {
        s.log = nullptr;
        return 64;
    }
    return 0;
}

void term_log() {
    State& s = state();
    if (s.log != nullptr) log_term(s.log);
    s.log = nullptr;
}

// Null until init_pthread_attr() has succeeded and again after termination; pthread_create() takes
// null as the default attributes.
const pthread_attr_t* thread_attr() {
    return state().attr_present ? &state().attr : nullptr;
}

namespace {

// The flag keeps the attributes from being destroyed twice or without having been initialised.
void term_pthread_attr() {
    State& s = state();
    if (!s.attr_present) return;
    if (int rc = pthread_attr_destroy(&s.attr); rc != 0)
        RESLOG(2, "pthread_attr_destroy() failed. (ret=%d)", rc);
    s.attr_present = false;
}

}  // namespace

// May be called again, as older attributes are destroyed first. A configured size of 0 or less, or
// one the system refuses, leaves the default stack size; only a failed pthread_attr_init() is an
// error.
int init_pthread_attr() {
    State& s = state();
    term_pthread_attr();
    if (int rc = pthread_attr_init(&s.attr); rc != 0) {
        RESLOG(1, "pthread_attr_init() failed. (ret=%d)", rc);
        return 64;
    }
    s.attr_present = true;
    if (s.config.stacksize > 0) {
        if (int rc = pthread_attr_setstacksize(&s.attr, static_cast<size_t>(s.config.stacksize));
            rc != 0)
            RESLOG(2, "pthread_attr_setstacksize() failed. (ret=%d)", rc);
    }
    return 0;
}

// To be called right after a successful acquisition, since it registers the undo as well as
// counting. With the eight skeleton steps taken, the first call gets number 9, and undo_own_step()
// later receives that same number.
void count_step() {
    State& s = state();
    const int step = static_cast<int>(++s.initstep);
    cs::at_finish([step](int&) {
        state().m->undo_own_step(step);
        --state().initstep;
    });
}

// The code and the description are written separately, and a failure of the first does not hold
// back the second. Failures are logged at the program's own level and not returned.
void set_result_rm(const MonRes& res) {
    const int level = state().m->shmrm_fail_level();
    const char* type = state().m->type();
    if (int rc = shmrm_setmonret(type, state().name, res.result); rc != 0)
        RESLOG(level, "shmrm_setmonret() failed. (ret=%d %s/%s/%d)", rc, type, state().name,
               res.result);
    if (int rc = shmrm_setdescript(nullptr, type, state().name, res.descr, kDescrLen); rc != 0)
        RESLOG(level, "shmrm_setdescript() failed. (ret=%d %s/%s/%s/%d)", rc, type, state().name,
               res.descr, kDescrLen);
}

namespace {

// Both functions return 0 on success. The release is registered only after its acquire has
// succeeded.
struct Step {
    int (*acquire)();
    int (*release)();
    const char* acquire_fmt;  // %s: the type's constant name where the line has one
    const char* release_fmt;
};

int init_xml() {
    return xmllib_init(state().m->type());
}
int load_all() {
    return xmllib_load_policy("all");
}
int load_cluster() {
    return xmllib_load_policy("cluster");
}
int load_rm() {
    return xmllib_load_policy("rm");
}
// The type is looked up when the step runs, because the table is fixed before run() has stored the
// monitor.
int load_own() {
    return xmllib_load_policy(state().m->type());
}
int unload_all() {
    return xmllib_unload_policy("all");
}
int unload_cluster() {
    return xmllib_unload_policy("cluster");
}
int unload_rm() {
    return xmllib_unload_policy("rm");
}
int unload_own() {
    return xmllib_unload_policy(state().m->type());
}

// Steps 1 to 8, in the order they are taken.
const Step kSteps[] = {
    {
        init_xml,
        xmllib_term,
        "xmllib_init(%s) failed. (ret=%#x)",
        "xmllib_term() failed. (ret=%#x)",
    },
    {load_all, unload_all, "xmllib_load_policy(MOX_TYPE_ALL) failed. (ret=%#x)",
     "xmllib_unload_policy(MOX_TYPE_ALL) failed. (ret=%#x)"},
    {load_cluster, unload_cluster, "xmllib_load_policy(MOX_TYPE_CLUSTER) failed. (ret=%#x)",
     "xmllib_unload_policy(MOX_TYPE_CLUSTER) failed. (ret=%#x)"},
    {load_rm, unload_rm, "xmllib_load_policy(MOX_TYPE_RM) failed. (ret=%#x)",
     "xmllib_unload_policy(MOX_TYPE_RM) failed. (ret=%#x)"},
    {load_own, unload_own, "xmllib_load_policy(%s) failed. (ret=%#x)",
     "xmllib_unload_policy(%s) failed. (ret=%#x)"},
    {xmllib_load_config, xmllib_unload_config, "xmllib_load_config() failed. (ret=%#x)",
     "xmllib_unload_config() failed. (ret=%#x)"},
    {shmcm_attach, shmcm_detach, "shmcm_attach() failed. (ret=%d)",
     "shmcm_detach() failed. (ret=%d)"},
    {shmrm_attach, shmrm_detach, "shmrm_attach() failed. (ret=%d)",
     "shmrm_detach() failed. (ret=%d)"},
};
// Taken from the table, so an added entry is picked up by init(), but it also moves the first
// number count_step() hands out.
constexpr unsigned kSkeletonSteps = sizeof kSteps / sizeof kSteps[0];

// The formats are the fixed texts of the table above.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
void log_step(const char* fmt, int rc) {
    // The format's own "%s", when it has one, is the type's constant name.
    if (std::strstr(fmt, "%s") != nullptr)
        trace(1, __FILE__, __LINE__, __func__, fmt, state().m->type_word(), rc);
    else
        trace(1, __FILE__, __LINE__, __func__, fmt, rc);
}
#pragma GCC diagnostic pop

// A failed acquisition is neither counted nor given a release, so term() undoes just the steps
// before it.
int take_step(unsigned index) {
    const int rc = kSteps[index].acquire();
    if (rc != 0) {
        log_step(kSteps[index].acquire_fmt, rc);
        return rc;
    }
    ++state().initstep;
    // Undone newest first with the program's own steps, as the run's end steps are.
    cs::at_finish([index](int&) {
        if (int err = kSteps[index].release(); err != 0) log_step(kSteps[index].release_fmt, err);
        --state().initstep;
    });
    return 0;
}

// Returns 0 when monitoring can begin, kLauncherDone in a launcher whose daemon has registered,
// and another code on failure. It undoes nothing itself; run() calls term() for that.
int init(int argc, char** argv) {
    State& s = state();
    std::memset(&s.config, 0, sizeof s.config);
    // A provisional log with fixed settings, so that failures before the configuration is read can
    // be traced.
    if (init_log(4, 1000000) == 0)
        RESLOG(8, "first-init log succeeded. (level=0x%d size=%d)", 4, 1000000);
    set_start_result(1, "Initialize error.");
    if (getuid() != 0) {
        RESLOG(1, "permission denied. (%d)", static_cast<int>(getuid()));
        return 1;
    }
    if (int rc = get_option(argc, argv); rc != 0) {
        RESLOG(1, "invalid parameters. (ret=%d)", rc);
        return rc;
    }
    const long tick = cs::tick_rate();
    // Must be set before daemonize(): the launcher's time limit is 20 times this value, and with 0
    // it would expire in the first pass.
    s.clocktick = tick > 0 ? static_cast<int>(tick) : 100;
    RESLOG(4, "clocktick=%d", s.clocktick);
    if (!s.m->foreground()) {
        // Both processes come back here after the fork. The launcher leaves with kLauncherDone or
        // an error, and only the daemon goes on to the counted steps, so the resources taken below
        // belong to it alone.
        const int rc = daemonize();
        if (rc == kLauncherDone) return rc;
        if (rc != 0) {
            RESLOG(1, "daemonize failed. (ret=%d)", rc);
            return rc;
        }
    }
    // Indices 0 to 5 end with xmllib_load_config(), so the hook after them finds the configuration
    // loaded but no counted segment attached. Indices 6 and 7 attach the two segments. Reordering
    // the table would shift this split.
    for (unsigned i = 0; i < 6; ++i)
        if (int rc = take_step(i); rc != 0) return rc;
    if (int rc = s.m->after_config_loaded(); rc != 0) return rc;
    for (unsigned i = 6; i < kSkeletonSteps; ++i)
        if (int rc = take_step(i); rc != 0) return rc;
    if (int rc = s.m->own_steps(); rc != 0) return rc;
    get_config();
    if (init_log(s.config.loglevel, s.config.logsize) == 0)
        RESLOG(8, "re-init log succeeded. (level=0x%d size=%d)", s.config.loglevel,
               s.config.logsize);
    if (int rc = s.m->after_config_read(); rc != 0) return rc;
    RESLOG(4, "start-(argc=%d argv=%#lx)", argc,
           static_cast<unsigned long>(reinterpret_cast<uintptr_t>(argv)));
    return 0;
}

// Also serves a start-up that stopped halfway, since only registered steps are undone. The thread
// attributes go before those steps, with a hook on either side. The log is closed last so that
// failing releases can still be traced.
void term() {
    State& s = state();
    s.m->term_before_attr();
    term_pthread_attr();
    s.m->term_after_attr();
    if (s.initstep == 0)
        RESLOG(2, "already terminated.");
    else
        cs::run_finish_steps(0);  // a failed release never changes the exit status
    RESLOG(4, "end-(ret=0x%08x)", 0);
    term_log();
}

// A start-up that failed: the result goes into the monitor's row.
void write_start_result() {
    // Attaches for itself because the start-up may have failed before the counted attach of
    // shm_rm, and detaches again so that the counted release is not affected. If the attach fails,
    // the result is only missing from the row.
    State& s = state();
    if (int rc = shmrm_attach(); rc != 0) {
        RESLOG(1, "shmrm_attach() failed. (ret=%d)", rc);
        return;
    }
    set_result_rm(s.start_result);
    shmrm_detach();
}

}  // namespace

// The exit status is 0 for the launcher once the daemon has registered, 1 for a failed start-up,
// and otherwise the low byte of the loop's status.
int run(Monitor& m, int argc, char** argv) {
    State& s = state();
    s.m = &m;
    const int rc = init(argc, argv);
    // The launcher leaves the log handle it shares with the daemon open: ending it would
    // end the module's log registration under the daemon too.
    if (rc == kLauncherDone) return 0;
    RESLOG(4, "end-(ret=0x%08x)", static_cast<unsigned>(rc));
    if (rc != 0) {
        RESLOG(1, "%s_init() failed. (ret=0x%08x)", m.type(), static_cast<unsigned>(rc));
        // Written before term(), while the log is still open to take any failure.
        write_start_result();
        term();
        return 1;
    }
    const int status = monitor_loop();
    if (status != 0)
        RESLOG(1, "%s_monitor() failed. (ret=0x%08x)", m.type(), static_cast<unsigned>(status));
    term();
    // An exit status holds eight bits: 0x102 becomes 2 and -1 becomes 255.
    return status & 0xff;
}

}  // namespace resmon
