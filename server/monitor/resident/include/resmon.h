// The resident monitor daemon skeleton shared by moxosmw and moxbmcw.
//
// The resource monitor starts the program with "--monitor -n NAME"; the launcher forks the
// daemon and exits 0 once the daemon's process id is in the monitor's row of shm_rm. The
// daemon then runs cycles: aliveness value, request (timeout ratio), the program's check,
// the log of a changed result, the reconfirmation rule with its error stop, the report and
// the delay warning (event 1 of the program's catalogue), the interval wait. SIGUSR1 only
// sets the termination flag; the main thread sees it between steps. Every acquisition is a
// counted step undone newest first at the end, whatever happened before.
//
// A program derives from `Monitor`, fills in its hooks and calls `resmon::run`.
#pragma once

#include <pthread.h>
#include <time.h>

#include <cstdint>

#include "moxlog.h"

namespace resmon {

constexpr int kDescrLen = 128;

// One check's result (the programs' mon_res_t records).
struct MonRes {
    clock_t start_tick = 0;
    clock_t end_tick = 0;
    int result = 0;
    char descr[kDescrLen] = {};
};
// The code and a description formatted within the 128 bytes.
void set_res(MonRes& res, int code, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

struct Config {
    char inspath[1024];
    int loglevel;
    int logsize;
    int interval;
    int timeout;
    int delayrate;
    int retry;
    int stacksize;
};

// How a failing cycle that used up its reconfirmations ends the monitoring.
struct Verdict {
    bool terminal = true;
    // Shown by the program's own line for a result that does not end monitoring.
    bool skip = false;
    int code = 0;
    bool count_changed = false;
};

class Monitor {
  public:
    virtual ~Monitor() = default;
    // "osmw": log module, configuration caller, policy, key step and row type.
    virtual const char* type() const = 0;
    // The constant name the start and end lines give for the type ("MOX_TYPE_MON_OSMW").
    virtual const char* type_word() const = 0;

    // An option beyond "--monitor" and "-n", compared without regard to case.
    virtual bool take_option(const char* /*arg*/) { return false; }
    // Called once the command line is read; false when "--monitor" and "-n" are not needed.
    virtual bool monitor_option_required() { return true; }
    // No fork and no daemon registration.
    virtual bool foreground() const { return false; }
    // One pass of the loop, reported at once: the removal run.
    virtual bool single_pass() const { return false; }
    // Level of a failed write into shm_rm.
    virtual int shmrm_fail_level() const { return 1; }

    // Between loading the configuration and attaching the segments: non-zero ends the
    // start-up (the program has set the start-up result).
    virtual int after_config_loaded() { return 0; }
    // Counted steps after shm_rm (each through `count_step`); non-zero ends the start-up.
    virtual int own_steps() { return 0; }
    // Undoes own counted step `step` (9 and up); called newest first.
    virtual void undo_own_step(int step) = 0;
    // The program's steps once the configuration has been read; non-zero ends the start-up.
    virtual int after_config_read() = 0;
    // Before the thread attributes are destroyed, and after.
    virtual void term_before_attr() {}
    virtual void term_after_attr() {}

    // One cycle: the request from the ratio, the result cleared, the check run.
    virtual void cycle(int ratio, MonRes& res) = 0;
    // The result whose code the change log compares (the programs' rules may change it).
    virtual MonRes change_log_view(const MonRes& res) { return res; }
    // For a non-zero result: does it end monitoring once its reconfirmations are used up?
    virtual Verdict terminal(const MonRes& /*res*/) { return {}; }
    // Writes the result where the program reports it; its notification code.
    virtual int report(const MonRes& res) = 0;
    // The removal run's exit status from its notification code.
    virtual int single_pass_end(int notify_rc) { return notify_rc; }
};

// The whole program; its exit status.
int run(Monitor& m, int argc, char** argv);

// Services for the program's hooks.
void trace(int level, const char* file, int line, const char* func, const char* fmt, ...)
    __attribute__((format(printf, 5, 6)));
#define RESLOG(level, ...) ::resmon::trace(level, __FILE__, __LINE__, __func__, __VA_ARGS__)
LOGLIB_OBJ* log_handle();

const char* monitor_name();
const Config& config();
int clocktick();
// The clock-tick counter as an unsigned 32-bit value.
uint32_t ticks();
// The check threads' attributes: joinable, the configured stack size.
const pthread_attr_t* thread_attr();
int init_pthread_attr();
// The start-up result written into the row when the start-up fails.
void set_start_result(int code, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Counts one acquired step of the program's own (numbered from 9).
void count_step();
bool term_requested();
// Stores the result's code and description in the monitor's row.
void set_result_rm(const MonRes& res);

}  // namespace resmon
