// The start command and the daemon it forks: the command waits, within a bound, for the
// daemon's word on its start (ready, or why not) and ends with it, so that a start that
// fails is told where the administrator typed the command instead of only in a log.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace cs {

struct LaunchWord {
    char kind = 0;       // 'R' ready, 'F' the daemon ended first, or a caller's own kind
    int32_t code = 0;    // the daemon's exit code, or the caller's detail
    int32_t status = 0;  // the caller's detail
    char what[32] = {};  // the caller's detail (a daemon type)
};
static_assert(sizeof(LaunchWord) == 44);

// One start: open() before the fork; the command then wait()s, the daemon tell()s once.
class Launch {
  public:
    Launch() = default;
    Launch(const Launch&) = delete;
    Launch& operator=(const Launch&) = delete;
    ~Launch();

    // The pipe (close-on-exec: the daemon's own children must not hold it); false when it
    // cannot be made, and the command then does not wait.
    bool open();
    // In the command, after the fork: the word, or none when the bound passed or the daemon
    // ended without one (`ended` then tells which).
    std::optional<LaunchWord> wait(std::chrono::milliseconds bound, bool* ended = nullptr);
    // In the daemon, after the fork: drops the command's end.
    void become_daemon();
    // In the daemon: tells the word once; later calls do nothing.
    void tell(const LaunchWord& word);
    bool told() const { return write_fd_ < 0; }

  private:
    int read_fd_ = -1;
    int write_fd_ = -1;
};

}  // namespace cs
