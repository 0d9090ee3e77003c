// Work that may block on the driver (a status file, another process's /proc entry) runs
// on a thread of its own that the caller gives up on after a time-out. The body and the
// caller share its state by reference count, so a body that ends after its caller gave up
// writes only into state nobody reads any more, and frees it.
#pragma once

#include <functional>

namespace mdfunc {

inline constexpr int kThreadStartFailed = 0x240100;
inline constexpr int kThreadTimeout = 0x240101;

// Runs `body` on a new thread and waits, once the body is running, at most `timeout`
// seconds (-1: the configured status-read time-out) for it to end. MDFUNC_OK when it
// ended, kThreadTimeout or kThreadStartFailed otherwise. `body` must own (or share by
// shared_ptr) everything it touches.
int run_timed(int timeout, std::function<void()> body);

}  // namespace mdfunc
