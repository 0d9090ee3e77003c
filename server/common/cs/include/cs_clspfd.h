// Closing inherited descriptors in a freshly forked child before it executes another
// program, so the program does not inherit the caller's sockets, files and devices.
#pragma once

#include "cs.h"

#ifdef __cplusplus
extern "C" {
#endif

// Closes the regular files, devices and sockets listed in "/proc/<npid>/fd" (callers pass
// their own process id); directories and FIFOs stay open. With `bstd` 0 the descriptors
// 0 to 2 stay open too. 0, or 6 (`CS_NG`) on any failure. Uses only async-signal-safe
// calls, so a child may call it between fork and exec with a null `plog` (a non-null one
// logs failure lines, which is not safe there).
int cs_clspfd(int npid, int bstd, LOGLIB_OBJ* plog);

#ifdef __cplusplus
}
#endif
