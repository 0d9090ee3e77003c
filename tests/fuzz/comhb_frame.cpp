// The serial heartbeat frame as the read manager collects it from a line, byte by byte,
// with and without the validity check, and the frame check applied to what it took.
// The line is a pipe; its end (a read of 0 bytes, where the daemon waits) ends the run.
#include <unistd.h>

#include "comhb_frame.h"
#include "fuzz_support.h"

namespace {

struct LineEnded {};

void collect(std::span<const uint8_t> line, bool valchk) {
    int fds[2];
    if (pipe(fds) != 0) return;
    // Inputs beyond the pipe's buffer are cut (the fuzzer's inputs are far smaller).
    if (!line.empty()) {
        ssize_t n = write(fds[1], line.data(), line.size());
        (void)n;
    }
    close(fds[1]);
    ComhbReadHooks hooks;
    hooks.zero_read = [] { throw LineEnded{}; };
    hooks.invalid = [](int, int) {};
    try {
        for (;;) {
            comhb_frame frame{};
            if (comhb_collect_frame(fds[0], valchk, COMHB_DEFAULT_PASSWORD, hooks, &frame) != 0)
                break;
            comhb_check_message(comhb_check_frame(frame, COMHB_DEFAULT_PASSWORD));
        }
    } catch (const LineEnded&) {
    }
    close(fds[0]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) return 0;
    collect({data, size}, false);
    collect({data, size}, true);
    return 0;
}
