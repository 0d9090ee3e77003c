// CPU frequency control switched off: initialisation succeeds and every level request is
// answered with "not used", which the callers log and ignore.
#include "cpuctrl.h"

int cpuctrl_init(LOGLIB_OBJ*) {
    return 0;
}

int cpuctrl_term(const char*) {
    return 0;
}

int rc_gmint_cpufreq(const char*) {
    return 3;
}
