// The node manager's signals are taken by one thread with sigwait, so that logging, flag
// setting and thread cancellation never run inside an asynchronous handler.
#include <pthread.h>
#include <signal.h>

#include "cs_signals.h"
#include "hbcore.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace hb {
namespace {

void (*g_usr1)() = nullptr;
void (*g_usr2)() = nullptr;

void* signal_thread(void*) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    sigaddset(&set, SIGUSR2);
    bool usr2_done = false;
    for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0) continue;
        if (sig == SIGUSR1) {
            g_usr1();
        } else if (sig == SIGUSR2 && !usr2_done) {
            usr2_done = true;
            g_usr2();
        }
    }
    return nullptr;
}

}  // namespace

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
    g_usr1 = on_usr1;
    g_usr2 = on_usr2;
    for (int sig = 1; sig <= 30; ++sig) {
        if (sig == SIGUSR1 || sig == SIGUSR2 || sig == SIGKILL || sig == SIGSTOP) continue;
        signal(sig, cs::keeps_default_action(sig) ? SIG_DFL : SIG_IGN);
    }
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    sigaddset(&set, SIGUSR2);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    pthread_t th;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    const int rc = pthread_create(&th, &attr, signal_thread, nullptr);
    pthread_attr_destroy(&attr);
    return rc;
}

}  // namespace hb
