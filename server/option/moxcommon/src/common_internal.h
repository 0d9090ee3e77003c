// What the layer's files share and the monitors do not see.
#pragma once

#include <signal.h>

namespace moxcommon {

// The signal the handler accepted, for CheckSignal to report (0: none, or reported).
extern volatile sig_atomic_t accepted_signal;
// Written by the handler so that a socket wait sees a signal that came just before it.
extern int signal_pipe[2];
#ifdef MOXCOMMON_DB
extern bool attached;  // segments attached by the start-up of a resident monitor
extern bool exited;
#endif

}  // namespace moxcommon
