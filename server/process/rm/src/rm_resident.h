// What the resident monitor thread and the virtual-machine monitor thread share: the
// program's start at thread start (a leftover process of the daemon's previous life),
// the per-cycle process check and start, and the liveness check on `checkcnt`.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "rm.h"

namespace rmres {

// Per-thread state of a resident-style monitor thread.
struct State {
    int last = 0;   // last result
    int lstat = 1;  // last status read from the segment
    char msg[128] = {};
    bool init_ok = true;
    bool may_start = true;
    bool may_recover = true;
    uint32_t alive = 0;  // last liveness value
};

// The program as the monitor-program contract runs it: path and argument vector.
struct Program {
    std::string path;
    std::string arg0;
    std::vector<char*> argv;
    void set(RM_MON_INFO* pmon, const std::string& file);
};

// Reads "/root/TYPE/path" (at most `size` - 1 bytes); the library's code or 0.
int read_path(RM_MON_INFO* pmon, int size, std::string* rel);

// Start instruction handling of a thread start: events 30 and 1, and the first thread of
// the daemon's life ends a process left in `monpid` (`killpath` is the program it runs).
void first_start(RM_MON_INFO* pmon, int start_inst, const std::string& killpath);

enum class Step {
    go_on,         // the process runs (or needs no start): judge its result
    next_cycle,    // the start was cut short by the end flag
    skip_or_fail,  // failure handling, unless skip-action mode
    fail,          // failure handling in any case
};

// Process check and start of one cycle. `always_alive` stores the liveness value after
// every start, not only with the liveness check on.
Step check_and_start(RM_MON_INFO* pmon, const Program& prog, State& s, bool always_alive);

// Liveness check; true when `checkcnt` stood still past the limit (result 202).
bool liveness_failed(RM_MON_INFO* pmon, State& s);

// Reads the segment's `monret`; false (result 99 with its message) when it cannot.
bool read_result(RM_MON_INFO* pmon, State& s);

// Reads the monitor's status into s.lstat (1 when it cannot be read).
void read_status(RM_MON_INFO* pmon, State& s);

void set_monpid0(RM_MON_INFO* pmon);

}  // namespace rmres
