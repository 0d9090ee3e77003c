// What every cluster daemon does around its own work: leave the terminal that started it,
// check who runs it, read the facts of the machine once, and end through one path.
//
// A daemon's main reads as: ignore_daemon_signals, take_signals_in_one_thread (cs_signals.h)
// before the first thread, its own start-up with an `at_finish` step for each thing it
// acquires, its workers as cs::Worker, and `finish(code)` wherever the run ends.
#pragma once

#include <cstddef>
#include <functional>
#include <span>

namespace cs {

// Standard input, output and error on /dev/null: a caller reading the starter's output to
// its end must not wait for the daemon, and nothing the daemon prints lands anywhere.
void detach_standard_streams();

// Daemons and commands act on the whole server: only the super user may run them.
bool running_as_root();

// sysconf(_SC_CLK_TCK), asked once per process; 0 or less when the system refused it, and
// then errno is that refusal's on every call, so each caller logs it in its own words.
long tick_rate();

// The host name up to its first dot in `out`, which is zero-filled first and keeps its
// last byte as the terminator; false (errno set, `out` empty) when the system refuses it.
bool short_host_name(std::span<char> out);

// The last component of a program's path: the name it goes by in argv[0] and in logs.
const char* program_name(const char* path);

// Once start-up is over: lets go of the mapped pages of the program's and its libraries'
// code and constants, and gives the heap's free pages back to the system. Reading
// the configuration and the policies runs far more code than an idle daemon does, and a
// page of a library counts in the resident size of each daemon that touched it; the pages
// stay in the page cache, and what runs later maps them again on first use. A mapping
// holding private copies of its pages (relocated data, a debugger's breakpoint) or locked
// in memory is left as it is. The settings parser is loaded first, so that a later parse
// maps nothing new. Call from one thread, once start-up's threads are running.
void release_start_up_pages();

// The end of a run. Each step is registered when its resource is acquired and may change
// the exit code (a failed release turns a success into a failure); `finish` runs the steps
// still registered, newest first and each once, then exits with the code they leave.
using FinishStep = std::function<void(int& code)>;
// An id for `cancel_finish`.
std::size_t at_finish(FinishStep step);
// Takes back a step whose resource the normal path released itself.
void cancel_finish(std::size_t id);
// Runs the registered steps as `finish` does, for a main that returns its code.
int run_finish_steps(int code);
[[noreturn]] void finish(int code);

}  // namespace cs
