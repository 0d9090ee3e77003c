// The load-percentage script and the recovery command, each run to its end or its
// time-out.
#pragma once

#include <string>
#include <string_view>

// Codes of a run: 0 done, 1 the script could not be started, 3 time-out, 5 no load
// percentage in its output, 6 the output without a load percentage, 7 the command ended
// by a signal or not started, 8 it exited non-zero, 99 the output could not be read.
enum {
    EXEC_OK = 0,
    EXEC_NOSTART = 1,
    EXEC_TIMEOUT = 3,
    EXEC_NORATIO = 6,
    EXEC_SIGNAL = 7,
    EXEC_EXIT = 8
};

// The number of the line "The percent of the load is \"N\"" in the script's output, read
// as lines of at most 1023 characters: 0 and *load set, 5 no such line or no closing
// quote, 99 a marker line too short to hold a number.
int parseRatio(std::string_view output, int* load);
// "<script> weight", time-out in seconds (0: none); the load percentage, 0 when none.
int setTargetRatio(const std::string& script, int timeout);
// The configured command line through the shell; the code of the run.
int recovery_Action(const std::string& cmdline, int timeout);
