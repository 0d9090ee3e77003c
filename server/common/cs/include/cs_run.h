// Running a program to its end beside `cs::Child`: with its output captured, and a
// configured command line through the shell.
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cs_child.h"

namespace cs {

struct CapturedRun {
    ChildResult result;
    std::string output;  // what the program wrote to its standard output
    // What it wrote to its standard error (nothing when merged into `output`). A helper's
    // complaints are its caller's to log: left on the caller's own standard error they
    // would reach an administrator's terminal as if the command had said them.
    std::string error;
    pid_t pid = -1;  // the child's process id while it ran (-1 when not started)
};

// Runs the program with its standard output and error on pipes that are read while the
// program runs, so output larger than a pipe can hold never stalls it. The program is
// killed once `timeout` has passed (the result then says timed_out). Output beyond
// `max_output` bytes per stream is read and dropped.
CapturedRun run_captured(ChildSpec spec, std::chrono::milliseconds timeout,
                         std::size_t max_output = 16 * 1024 * 1024);
// As run_captured, with the program's standard error on the same pipe as its output.
CapturedRun run_captured_merged(ChildSpec spec, std::chrono::milliseconds timeout,
                                std::size_t max_output = 16 * 1024 * 1024);

// Which output of the program a line came from (merged output counts as `out`).
enum class RunStream { out = 1, err = 2 };

// How `run_piped` talks to the program.
struct RunIo {
    // Written to the program's standard input while it runs, which is then closed; unset
    // leaves standard input as the spec gives it. A program that stops reading ends the feed.
    std::optional<std::string> input;
    // The input fed again and again, as "yes" would, until the program closes its standard
    // input or ends.
    bool repeat_input = false;
    // Standard error on the standard output's pipe, in the order written.
    bool merged = false;
    // Standard output and error stay as the spec gives them (a file, say): nothing is read.
    bool keep_output = false;
    // When set, output goes here line by line (without the newline; a last unterminated
    // piece too; a line longer than 64 KiB in pieces) instead of into the strings.
    std::function<void(RunStream, std::string_view)> on_line;
    // At the time-out the program's process group gets SIGTERM, and SIGKILL when any of it
    // is still there after this grace.
    std::chrono::milliseconds grace{1000};
    // Output beyond this many bytes per stream is read and dropped.
    std::size_t max_output = 16 * 1024 * 1024;
    // Output is read until every writer has closed it, descendants of the program included,
    // instead of until the program itself ends; a pipe still open at the time-out makes the
    // run timed_out, the program killed (with its group, when it has its own).
    bool to_end_of_file = false;
    // Asked on each turn of the wait (at least every 100 ms); once it answers true the
    // program's group is ended as at a time-out and the run returns timed_out. For a
    // caller that must give up a command when its daemon is asked to end.
    std::function<bool()> stop;
};

// As run_captured, with `io`'s merged, max_output and to_end_of_file (the rest of RunIo is
// for run_piped).
CapturedRun run_captured(ChildSpec spec, std::chrono::milliseconds timeout, const RunIo& io);

struct PipedRun {
    // At the time-out: timed_out, `value` the last signal the group was sent.
    ChildResult result;
    std::string out;
    std::string err;
    pid_t pid = -1;  // the child's process id while it ran (-1 when not started)
};

// Runs the program in a process group of its own, feeding its input and draining its
// standard output and error apart (or merged) while it runs, so that neither side stalls
// on a full pipe. Returns when the program has ended (a descendant still holding a pipe is
// left alone), or, at the time-out, once its whole group has been ended and the program
// reaped.
PipedRun run_piped(ChildSpec spec, std::chrono::milliseconds timeout, const RunIo& io = {});

// Each line of a captured text, without its newline (a last unterminated piece too), blank
// lines left out: for logging what a helper wrote.
void for_each_line(std::string_view text, const std::function<void(std::string_view)>& each);

// A configured program or option text as an unquoted shell line would split it: words
// separated by blanks, tabs and newlines; no quoting, no globbing.
std::vector<std::string> split_blanks(std::string_view text);

// The program as execvp would find it: a name without "/" is looked up along PATH (a
// default list when PATH is unset); nothing when no executable of that name is found.
std::optional<std::string> find_program(std::string_view name);

// A configured command line run by "/bin/sh -c": for a user's script or command, never
// for text from outside.
ChildSpec shell_spec(const std::string& cmdline);
ChildResult run_shell(const std::string& cmdline,
                      std::optional<std::chrono::milliseconds> timeout = std::nullopt);

// Process ids whose "/proc/<pid>/exe" is `program` (an absolute path), this process left
// out, as are the ids in `except`. Nothing when /proc cannot be read.
std::optional<std::vector<pid_t>> pids_running(std::string_view program,
                                               std::initializer_list<pid_t> except = {});

// The program a process runs, from "/proc/<pid>/exe"; empty when it cannot be read, errno
// then saying why.
std::string process_exe(pid_t pid);

// Whether a process has ended: no such pid, or only its exit status is left (a zombie
// whose parent has not reaped it yet has ended all the same).
bool process_gone(pid_t pid);

// When the process started, in clock ticks after boot ("/proc/<pid>/stat" field 22);
// nothing when it cannot be read.
std::optional<unsigned long long> process_start_ticks(pid_t pid);

// The fields of a "/proc/<pid>/stat" line that the process readers use. The command name is
// any user's text (blanks and ')' included): it runs from the first '(' to the last ')',
// and the numbered fields are counted after that last ')'.
struct ProcStat {
    pid_t pid = 0;
    std::string comm;
    char state = 0;
    pid_t ppid = 0;
    unsigned long long start_ticks = 0;  // field 22
    // Fields 3 to 22 as written (fields[0] is field 3), for readers that need more of them.
    std::array<std::string, 20> fields;
};
std::optional<ProcStat> parse_proc_stat(std::string_view line);
// The stat file below a process's directory ("/proc/<pid>"), at most `limit` bytes of it.
std::optional<ProcStat> read_proc_stat(const std::string& dir, std::size_t limit = 4096);

}  // namespace cs
