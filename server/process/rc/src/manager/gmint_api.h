// Group-manager services the talk channel answers from: the CPU-frequency level, the
// resource-usage data of the prediction client, emptying a time-information directory and
// the pending/failed check of this server's resources.
#pragma once

#include "moxrdl.h"

// The current level text into a 32-byte buffer ("-" when the control is not in use).
int rc_gmint_get_cpufreq(char* buf);
// The latest resource-usage data; RC_ERROR_OTHER when none is in use.
int rc_gmint_rscdata_get(RDL_RSC_DATA_SRV* data);
// Removes everything below the directory (links themselves, never what they name); 0,
// RC_ERROR_PARAM for a path that is no directory, RC_ERROR_OTHER when a removal fails.
int rc_gmint_emptydir(const char* dirpath);
// Whether any resource of this server is pending and whether any has failed.
int rc_gmint_checkrsc_stat(int* bpending, int* bfailure);
// Sets the level by request ("reset": back to automatic control); RC_ERROR_SOMEERROR when
// it cannot be set or the control is not in use.
int rc_gmint_set_cpufreq(const char* level);
