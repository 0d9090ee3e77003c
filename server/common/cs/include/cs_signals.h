// The signal disposition every cluster daemon starts with, and the one thread that takes
// its signals.
//
// A threaded daemon blocks the signals it acts on before it starts its first thread, so
// every thread inherits the block, and one thread takes them and runs their handlers: a
// handler may then log, lock and wake others, which an asynchronous handler must not.
// A taken signal without a handler is dropped, as an ignored one is (a readiness signal
// counts only while a start waits for it). Children started by cs::Child get the default
// dispositions and an empty mask back.
#pragma once

#include <sys/types.h>

#include <functional>
#include <initializer_list>

namespace cs {

// The signals a daemon leaves at their default action: those that must end or stop it
// (ILL, ABRT, FPE, KILL, SEGV, TERM, STOP) and SIGCHLD, whose default keeps children
// waitable.
bool keeps_default_action(int sig);

// Ignores signals 1-30 except those of `keeps_default_action`. With `unblock`, a mask
// inherited from the starter is cleared first.
void ignore_daemon_signals(bool unblock);

// Blocks `signals` in the calling thread and starts the thread that takes them, each
// dropped until it has a handler. 0, or the error of the start (EINVAL when the thread
// already runs or a signal cannot be taken); after a failed start they are unblocked again
// and dropped.
int take_signals_in_one_thread(std::initializer_list<int> signals);

// Sets the handler of a taken signal, run on the signal thread; an empty one drops it.
void on_signal(int sig, std::function<void(int sig)> handler);

// As on_signal, with the process that sent the signal (0 when the kernel did): for a
// signal that counts only from one process, such as a started child's readiness.
void on_signal_from(int sig, std::function<void(int sig, pid_t sender)> handler);

// Stops and joins the signal thread; the signals stay blocked.
void stop_signal_thread();

// For a short-lived program that runs tools in process groups of their own (cs::run_piped):
// SIGTERM is blocked and taken by a thread that kills the group of every child of this
// process before the program dies of the signal, so a killed caller leaves no tool behind.
// Call before any other thread starts.
void end_child_groups_on_sigterm();

// Reaps every child of the process that has ended, without waiting, and returns how many:
// for the SIGCHLD handler of a daemon whose children are handed over by Child::detach().
// Async-signal-safe; errno is kept.
int reap_ended_children();
// The same, handing each reaped child's pid and wait status to `seen` (from a loop, not a
// signal handler), and stopping after `at_most` children.
int reap_ended_children(const std::function<void(pid_t pid, int wait_status)>& seen, int at_most);

}  // namespace cs
