// What the fuzz targets share: fuzzed bytes handed to a parser through a real stream
// socket, as a peer would send them, with the end of the input seen as the peer's close;
// settings files below the install path; the selector byte.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>

namespace fuzz {

// A socket pair: the input is written into `peer` and its sending side shut, so the
// parser reading `sock` gets every byte and then the end of the stream. `peer` stays
// readable, so replies the code under test sends never fail; drain() empties it.
class SocketFeed {
  public:
    explicit SocketFeed(std::span<const uint8_t> input) {
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_) != 0) return;
        int size = 1 << 20;
        setsockopt(fds_[1], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        setsockopt(fds_[0], SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        setsockopt(fds_[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        setsockopt(fds_[1], SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        fcntl(fds_[1], F_SETFL, O_NONBLOCK);
        // What does not fit into the socket's buffer is cut off: the parser sees a
        // peer that closed early, which is an input of its own.
        size_t at = 0;
        while (at < input.size()) {
            ssize_t n = write(fds_[1], input.data() + at, input.size() - at);
            if (n <= 0) break;
            at += static_cast<size_t>(n);
        }
        shutdown(fds_[1], SHUT_WR);
    }
    ~SocketFeed() {
        for (int fd : fds_)
            if (fd >= 0) close(fd);
    }
    SocketFeed(const SocketFeed&) = delete;
    SocketFeed& operator=(const SocketFeed&) = delete;

    bool ok() const { return fds_[0] >= 0; }
    int sock() const { return fds_[0]; }
    void drain() {
        char buf[65536];
        while (read(fds_[1], buf, sizeof buf) > 0) {
        }
    }

  private:
    int fds_[2] = {-1, -1};
};

// Writes a file below the sandbox's install path (settings the code under test reads).
inline void install_file(const std::string& rel, const std::string& text) {
    std::filesystem::path p = "/opt/vek/kestravion/" + rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::trunc) << text;
}

// For code that starts and ends a thread per input: under the sanitizer each thread's end
// unmaps memory, and the unmap flushes the TLB of every CPU the process ran on, by
// interrupts that are slow on a virtual machine. Kept on the CPU it starts on, the process
// ran the same inputs two to three times faster here; its threads still interleave.
inline void stay_on_one_cpu() {
    const int cpu = sched_getcpu();
    if (cpu < 0) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    sched_setaffinity(0, sizeof set, &set);
}

// Takes the first byte of the input as a selector.
inline uint8_t take_byte(std::span<const uint8_t>& in) {
    if (in.empty()) return 0;
    uint8_t b = in[0];
    in = in.subspan(1);
    return b;
}

}  // namespace fuzz
