// CPU frequency control: the governor of every CPU through the cpufreq files, lowered
// while no group runs here and raised when one is to run; a level set by hand stays
// until "reset". Results are the module's codes (0 done, 3 not initialised, 4 in use but
// not working, 5 not used, 6 already at that level, 7 bad argument, 8-16 failures).
#pragma once

#include <atomic>

#include "moxlog.h"

int cpuctrl_init(LOGLIB_OBJ* handle);
int cpuctrl_term(const char* type);
int cpuctrl_getuseflag(int* use);
int cpuctrl_getint(int* interval);
int cpuctrl_changelevel(const char* level);
int cpuctrl_getlevel(char* level);  // 32 bytes
int cpuctrl_changelevel_force(const char* level);
int cpuctrl_getlevel_force(char* level);
int cpuctrl_unloaddrv(void);

// Group-manager glue. rc_skip_cpuctrl is 1 while a level set by hand is in force.
extern std::atomic<int> rc_skip_cpuctrl;
// Changes the level in a thread of its own with the configured time-out: the module's
// result, 4 when the change did not end in time (the thread then finishes alone).
int rc_gmint_cpufreq(const char* level);
// Joins the change threads, waiting up to 5 s for each that still runs; before the log ends.
void rc_gmint_cpufreq_join(void);
// Automatic switching: "high" before a group starts here; the periodic check of the group
// check thread sets "high" while any group of this server is not offline, else "low".
void rc_gmint_cpufreq_grpstart(void);
void rc_gmint_cpufreq_check(void);
