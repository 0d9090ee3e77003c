// The signal disposition every cluster daemon starts with.
#include "cs_signals.h"

#include <signal.h>

namespace cs {

bool keeps_default_action(int sig) {
    switch (sig) {
        case SIGILL:
        case SIGABRT:
        case SIGFPE:
        case SIGKILL:
        case SIGSEGV:
        case SIGTERM:
        case SIGCHLD:
        case SIGSTOP:
            return true;
        default:
            return false;
    }
}

void ignore_daemon_signals(bool unblock) {
    if (unblock) {
        sigset_t all;
        sigemptyset(&all);
        for (int sig = 1; sig <= 30; ++sig) sigaddset(&all, sig);
        sigprocmask(SIG_UNBLOCK, &all, nullptr);
    }
    for (int sig = 1; sig <= 30; ++sig)
        if (!keeps_default_action(sig)) signal(sig, SIG_IGN);
}

}  // namespace cs
