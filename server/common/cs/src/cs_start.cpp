// Retried program starts and environment blocks.
#include "cs_start.h"

#include <time.h>

#include <cerrno>
#include <cstring>

namespace cs {

// Unpacks an environment block, null-terminated strings in a row closed by an empty one, into a
// vector, and starts a child with repeated attempts and pauses between them.
std::vector<std::string> env_from_block(const char* block) {
    std::vector<std::string> env;
    if (block == nullptr) return env;
    for (const char* p = block; *p != '\0'; p += std::strlen(p) + 1) env.emplace_back(p);
    return env;
}

std::optional<Child> start_retrying(const ChildSpec& spec, const StartRetry& retry, int* error,
                                    bool* exec_failed) {
    for (int attempt = 0;; ++attempt) {
        int err = 0;
        bool in_exec = false;
        std::optional<Child> child = Child::start(spec, &err, &in_exec);
        if (error != nullptr) *error = err;
        if (exec_failed != nullptr) *exec_failed = in_exec;
        if (child) return child;
        if (retry.on_failure && !retry.on_failure(attempt, err, in_exec)) return std::nullopt;
        // retries counts the attempts after the first: with 2, attempts 0, 1 and 2 run, and the
        // third failure returns without a pause.
        if (attempt >= retry.retries) return std::nullopt;
        const long long ms = retry.interval.count();
        if (ms > 0) {
            timespec pause{static_cast<time_t>(ms / 1000),
                           static_cast<long>(ms % 1000) * 1'000'000};
            // nanosleep writes the time left back into pause, so a signal does not shorten the
            // interval.
            while (::nanosleep(&pause, &pause) != 0 && errno == EINTR) {
            }
        }
    }
}

}  // namespace cs
