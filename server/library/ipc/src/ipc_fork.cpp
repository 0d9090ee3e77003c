// The library's locks across a fork. A process that forks without exec (the resource
// monitor's message-receive child) goes on with a copy of every lock; one that another
// thread held at the fork would never be released in the child. Before the fork every
// module's lock and log lock is taken, after it they are released in the parent and made
// anew in the child (a recursive lock cannot be released there: its owner is a thread
// the child does not have).
//
// Order across the libraries: ours are taken first, before the configuration and log
// libraries' handlers take theirs, as our code traces and reads settings while it holds a
// module's lock and those libraries never call us. The order of the pre-fork handlers is
// the reverse of their registration, and ours is registered after theirs, as a library's
// initialisers run after those of the libraries it links. Among our modules a caller may
// hold one lock (xxx_lock) while an accessor of another takes its own, in any order:
// the handler takes them all or none, and tries again until no thread holds one.
#include <pthread.h>
#include <time.h>

#include <array>
#include <cstddef>

#include "ipc_module.h"

namespace moxipc {
namespace {

struct Held {
    pthread_mutex_t* mutex;
    bool recursive;
};

struct Registry {
    pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
    std::array<Held, 64> locks{};
    std::size_t count = 0;
};

Registry& registry() {
    // Never destroyed: a fork may come while static objects are torn down at exit.
    static Registry* r = new Registry;
    return *r;
}

void init_mutex(const Held& h) {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    if (h.recursive) pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(h.mutex, &attr);
    pthread_mutexattr_destroy(&attr);
}

void fork_prepare() {
    Registry& r = registry();
    pthread_mutex_lock(&r.mu);
    for (;;) {
        std::size_t taken = 0;
        while (taken < r.count && pthread_mutex_trylock(r.locks[taken].mutex) == 0) ++taken;
        if (taken == r.count) return;
        while (taken > 0) pthread_mutex_unlock(r.locks[--taken].mutex);
        // A holder's section is short; one held across several accessors is not spun on.
        const timespec pause{0, 200'000};
        nanosleep(&pause, nullptr);
    }
}

void fork_parent() {
    Registry& r = registry();
    for (std::size_t i = r.count; i > 0; --i) pthread_mutex_unlock(r.locks[i - 1].mutex);
    pthread_mutex_unlock(&r.mu);
}

void fork_child() {
    Registry& r = registry();
    for (std::size_t i = 0; i < r.count; ++i) init_mutex(r.locks[i]);
    pthread_mutex_init(&r.mu, nullptr);
}

[[maybe_unused]] const int g_fork_handlers = pthread_atfork(fork_prepare, fork_parent, fork_child);

}  // namespace

void fork_register(pthread_mutex_t* mutex, bool recursive) {
    Registry& r = registry();
    pthread_mutex_lock(&r.mu);
    // The modules and their logs are a fixed set, far below the table's size.
    if (r.count < r.locks.size()) r.locks[r.count++] = {mutex, recursive};
    pthread_mutex_unlock(&r.mu);
}

void fork_unregister(pthread_mutex_t* mutex) {
    Registry& r = registry();
    pthread_mutex_lock(&r.mu);
    for (std::size_t i = 0; i < r.count; ++i) {
        if (r.locks[i].mutex != mutex) continue;
        r.locks[i] = r.locks[--r.count];
        break;
    }
    pthread_mutex_unlock(&r.mu);
}

}  // namespace moxipc
