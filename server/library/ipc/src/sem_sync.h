// Tells the thread sanitizer what System V semaphores order. It sees no
// synchronisation in semop(), so a record written under a critical section and read
// under the same section by another thread looked like a race. A post releases and a
// successful take acquires the semaphore (set, number); outside that sanitizer both
// are empty.
#pragma once

#if defined(__SANITIZE_THREAD__)
#define MOXIPC_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define MOXIPC_THREAD_SANITIZER 1
#endif
#endif

#ifdef MOXIPC_THREAD_SANITIZER
#include <sanitizer/tsan_interface.h>

#include <cstddef>
#include <cstdint>
#endif

namespace moxipc {

#ifdef MOXIPC_THREAD_SANITIZER
// One cell per (set, number), hashed: two semaphores sharing a cell only order more
// than they do, never less.
inline char sem_sync_cells[4096];

inline void* sem_sync_cell(int semid, int num) {
    const uint64_t key =
        (static_cast<uint64_t>(static_cast<uint32_t>(semid)) << 16) ^ static_cast<uint32_t>(num);
    return &sem_sync_cells[(key * 0x9E3779B97F4A7C15ULL) >> 52];
}

// Before a count is posted.
inline void sem_released(int semid, int num) {
    __tsan_release(sem_sync_cell(semid, num));
}
// After a count was taken.
inline void sem_acquired(int semid, int num) {
    __tsan_acquire(sem_sync_cell(semid, num));
}
#else
inline void sem_released(int, int) {}
inline void sem_acquired(int, int) {}
#endif

// An operation of `op` on semaphore `num`: a post releases before it runs, a take
// acquires after it succeeded.
inline void sem_before_op(int semid, int num, int op) {
    if (op > 0) sem_released(semid, num);
}
inline void sem_after_op(int semid, int num, int op) {
    if (op < 0) sem_acquired(semid, num);
}

}  // namespace moxipc
