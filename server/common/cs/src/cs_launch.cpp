// The start command's wait for its daemon's word, over a pipe the daemon writes once.
#include "cs_launch.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace cs {

// Carries one fixed-size LaunchWord over a close-on-exec pipe: open makes both ends, the starting
// side calls wait, and the daemon side calls become_daemon and later tell. Each side closes the
// end it does not use, and a descriptor is set to -1 once closed, so the destructor never closes
// it twice.
Launch::~Launch() {
    if (read_fd_ >= 0) close(read_fd_);
    if (write_fd_ >= 0) close(write_fd_);
}

bool Launch::open() {
    int fds[2] = {-1, -1};
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    read_fd_ = fds[0];
    write_fd_ = fds[1];
    return true;
}

std::optional<LaunchWord> Launch::wait(std::chrono::milliseconds bound, bool* ended) {
    if (ended != nullptr) *ended = false;
    // While this process holds a write end itself, read could never report end of file, and a
    // daemon that died silently would look like one that is merely slow.
    if (write_fd_ >= 0) {
        close(write_fd_);
        write_fd_ = -1;
    }
    if (read_fd_ < 0) return std::nullopt;
    const auto until = std::chrono::steady_clock::now() + bound;
    LaunchWord word;
    size_t got = 0;
    while (got < sizeof word) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        struct pollfd p {
            read_fd_, POLLIN, 0
        };
        const int ready = poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return std::nullopt;
        const ssize_t n = read(read_fd_, reinterpret_cast<char*>(&word) + got, sizeof word - got);
        if (n < 0 && errno == EINTR) continue;
        // End of file before a whole word means that no writer is left; the flag lets the caller
        // tell this from a timeout, which leaves it false.
        if (n <= 0) {
            if (ended != nullptr) *ended = true;
            return std::nullopt;
        }
        got += static_cast<size_t>(n);
    }
    word.what[sizeof word.what - 1] = '\0';
    return word;
}

void Launch::become_daemon() {
    if (read_fd_ >= 0) close(read_fd_);
    read_fd_ = -1;
}

void Launch::tell(const LaunchWord& word) {
    if (write_fd_ < 0) return;
    // A command that has gone leaves nobody to tell: its SIGPIPE is taken here, not by the
    // daemon's own disposition.
    sigset_t pipe_signal;
    sigset_t before;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, &before);
    // The signal must be blocked before the write, so that it stays pending on this thread, and
    // collected before the old mask returns, or it would be delivered then.
    if (write(write_fd_, &word, sizeof word) < 0 && errno == EPIPE) {
        const struct timespec now = {0, 0};
        sigtimedwait(&pipe_signal, nullptr, &now);
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    close(write_fd_);
    write_fd_ = -1;
}

}  // namespace cs
