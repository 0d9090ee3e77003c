// Outside commands that stop with the monitor: the stop check looks at the flag the
// SIGTERM handler raises, so a signal during a long command ends the command's group.
#include <chrono>

#include "moxcommon.h"
#include "moxcommon_run.h"

cs::PipedRun RunMonitorCommand(cs::ChildSpec spec, bool merged) {
    cs::RunIo io;
    io.merged = merged;
    io.stop = [] { return gsignalflag != 0; };
    return cs::run_piped(std::move(spec), std::chrono::hours(24), io);
}
