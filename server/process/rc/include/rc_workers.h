// Threads of the daemon that outlive the call starting them: each a cs::Worker, joined once
// it has ended (at the next start) and asked to stop and joined at the end of the run,
// before the segments and the log it uses are released. Traces go through the utilities'
// hook (rc_util.h).
#pragma once

#include <functional>

#include "cs_worker.h"

class RcWorkers : public cs::WorkerSet {
  public:
    // Starts `body` with the daemon's thread stack size and its retries while threads are
    // short, each refusal traced as rc_pthread_create traces it; 0 or the last error.
    int start(std::function<void(cs::Worker&)> body);
    // Starts `body` with `options` as they are, tracing nothing.
    using cs::WorkerSet::start;
};
