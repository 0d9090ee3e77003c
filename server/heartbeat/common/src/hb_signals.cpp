// A heartbeat daemon's signals are taken by the one signal thread of moxcs, so that logging,
// flag setting and thread cancellation never run inside an asynchronous handler.
#include <pthread.h>
#include <signal.h>

#include <atomic>

#include "cs_signals.h"
#include "hbcore.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace hb {

#if defined(__SANITIZE_ADDRESS__)
// The stack may still carry stale marks right here, and the interceptors check what they
// write: everything they are given lives outside the stack.
thread_local pthread_attr_t t_attr;
thread_local void* t_low;
thread_local size_t t_size;

__attribute__((no_sanitize_address, noinline)) void forget_unwound_frames(void* handler_frame) {
    if (pthread_getattr_np(pthread_self(), &t_attr) != 0) return;
    const int rc = pthread_attr_getstack(&t_attr, &t_low, &t_size);
    pthread_attr_destroy(&t_attr);
    // Up to the top of the handler's frame: the unwound frames lay where it runs now.
    char* here = static_cast<char*>(handler_frame);
    char* bottom = static_cast<char*>(t_low);
    if (rc == 0 && here > bottom && here <= bottom + t_size)
        __asan_unpoison_memory_region(bottom, static_cast<size_t>(here - bottom));
}
#else
void forget_unwound_frames(void*) {}
#endif

int start_signal_thread(void (*on_usr1)(), void (*on_usr2)()) {
    for (int sig = 1; sig <= 30; ++sig) {
        if (sig == SIGUSR1 || sig == SIGUSR2 || sig == SIGKILL || sig == SIGSTOP) continue;
        signal(sig, cs::keeps_default_action(sig) ? SIG_DFL : SIG_IGN);
    }
    cs::on_signal(SIGUSR1, [on_usr1](int) { on_usr1(); });
    // The handler is copied for each signal: what it keeps lives outside it.
    static std::atomic<bool> usr2_done{false};
    cs::on_signal(SIGUSR2, [on_usr2](int) {
        if (!usr2_done.exchange(true)) on_usr2();
    });
    return cs::take_signals_in_one_thread({SIGUSR1, SIGUSR2});
}

}  // namespace hb
