// The ratio watcher, the disk-error watcher and the watcher of held writes (agt_hold.h),
// each a process of its own.
#pragma once

#include "agt_conn.h"

namespace agt {

// Starts the watchers (a failed start is logged; the agent serves without that watcher).
// `listen_fd` is closed in them.
void start_watchers(int listen_fd, int ratio_interval_s);

}  // namespace agt
