// CPU frequency control as the group manager calls it. Its use flag is off until the
// control is built: the level requests answer "not used" (3).
#pragma once

#include "moxlog.h"

int cpuctrl_init(LOGLIB_OBJ* handle);
int cpuctrl_term(const char* type);
int rc_gmint_cpufreq(const char* level);
