// Outside commands of a monitor (a status tool, a client, the library-cache tool), run to
// their end through moxcs with their output drained, and ended early, group and all, once
// the monitor has accepted a terminating signal (gsignalflag): the caller then cleans up
// and calls CheckSignal, which ends the run.
#pragma once

#include "cs_run.h"

// `merged`: standard error on the output's pipe. The monitor sets no time-out of its own
// (the resource monitor's stop ends it); a day bounds a command that never ends.
cs::PipedRun RunMonitorCommand(cs::ChildSpec spec, bool merged);
