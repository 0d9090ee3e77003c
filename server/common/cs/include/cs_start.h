// Starting a program when the machine may be short of processes or memory: a start that is
// tried again after a pause, and the environment block the resource scripts are given.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cs_child.h"

namespace cs {

// The strings of an environment block ("A=1\0B=2\0\0": strings ended by an empty one), in
// their order; an empty block holds none.
std::vector<std::string> env_from_block(const char* block);

struct StartRetry {
    int retries = 0;                           // further tries after the first failure
    std::chrono::milliseconds interval{1000};  // pause before each further try
    // Told of each failed try (0 the first), with its errno and whether the exec failed
    // rather than the process creation; false ends the tries. Unset: every failure is
    // tried again.
    std::function<bool(int attempt, int error, bool exec_failed)> on_failure;
};

// Child::start, tried up to 1 + `retries` times. On failure `error` and `exec_failed` tell
// of the last try.
std::optional<Child> start_retrying(const ChildSpec& spec, const StartRetry& retry,
                                    int* error = nullptr, bool* exec_failed = nullptr);

}  // namespace cs
