// Linked into every cluster daemon (mox_daemon): one malloc arena for the whole process.
// A daemon's threads spend their time waiting, not allocating, yet glibc gives each thread
// that allocates its own arena, and each of them kept 260-400 KiB resident in an idle
// control daemon. One arena serialises allocations of threads that seldom allocate at once.

#include <malloc.h>

namespace {

[[gnu::constructor]] void one_malloc_arena() {
    // Refused only by an allocator that replaces glibc's (a sanitizer's): nothing to tune.
    (void)mallopt(M_ARENA_MAX, 1);
}

}  // namespace
