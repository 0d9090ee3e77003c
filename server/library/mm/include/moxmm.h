// libmoxmm: the message-receive monitors, linked into the resource monitor. mm_init reads
// the settings and the "mrw" monitors, attaches the cluster IPC objects and, when such
// monitors exist, starts the parent thread that forks and keeps the message-receive child
// process; mm_term stops the child and the thread and releases everything again.
#pragma once

#include "mox_export.h"

// 0 success; 1 general, 3 IPC attach, 5 settings, 7 thread, 12 configuration.
MOX_API int mm_init(void);
// 0, or 7 when the parent thread could not be joined.
MOX_API int mm_term(void);
