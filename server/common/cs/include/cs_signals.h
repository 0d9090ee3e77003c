// The signal disposition every cluster daemon starts with.
#pragma once

namespace cs {

// The signals a daemon leaves at their default action: those that must end or stop it
// (ILL, ABRT, FPE, KILL, SEGV, TERM, STOP) and SIGCHLD, whose default keeps children
// waitable.
bool keeps_default_action(int sig);

// Ignores signals 1-30 except those of `keeps_default_action`. With `unblock`, a mask
// inherited from the starter is cleared first.
void ignore_daemon_signals(bool unblock);

// For a short-lived program that runs tools in process groups of their own (cs::run_piped):
// SIGTERM is blocked and taken by a thread that kills the group of every child of this
// process before the program dies of the signal, so a killed caller leaves no tool behind.
// Call before any other thread starts.
void end_child_groups_on_sigterm();

}  // namespace cs
