// State shared by the resolution and the callbacks: the process's tables, `gDown` and the
// node manager's log.
#pragma once

#include <atomic>

#include "npres.h"

namespace npres {

NpProcess& proc();
// gDown: tested and set in one step, so that of two callers only one orders the action.
extern std::atomic<bool> gDown;

// The network-partition action, replaced by a shutdown for good when it is not valid.
int nprecover();
// Posts an action to the process manager; false when a step failed (logged).
bool post_action(int code, const char* what);

}  // namespace npres

#define NPLOG(level, ...) \
    log_write(::npres::proc().phnmlog, level, 0, __FILE__, __LINE__, __func__, __VA_ARGS__)
#define NPEVENT(id, ...)                                                                  \
    log_write(::npres::proc().phnmlog, 0x8000, id, __FILE__, __LINE__, __func__, nullptr, \
              __VA_ARGS__)
