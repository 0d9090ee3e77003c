// Single-word fields of shared-memory records (states, counts, pids). One program sets
// such a word while others and its own threads read it, without a lock; each access is
// one whole aligned word, and a reader that sees a new value also sees what its writer
// stored before it.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>

namespace moxipc {

template <typename T, typename V>
void put_word(T& field, V value) {
    static_assert(std::atomic_ref<T>::is_always_lock_free);
    std::atomic_ref<T>(field).store(static_cast<T>(value), std::memory_order_release);
}

template <typename T>
T get_word(const T& field) {
    return std::atomic_ref<T>(const_cast<T&>(field)).load(std::memory_order_acquire);
}

// Two adjacent 32-bit words that mean one thing together (a ratio and the period it holds
// for), stored and loaded as one aligned 64-bit word: a reader never pairs a new first word
// with an old second one. The record's static_asserts place them side by side on an
// 8-byte boundary.
inline void put_pair(int32_t& first, [[maybe_unused]] int32_t& second, int32_t a, int32_t b) {
    uint64_t both = 0;
    const int32_t words[2] = {a, b};
    std::memcpy(&both, words, sizeof both);
    __atomic_store_n(reinterpret_cast<uint64_t*>(&first), both, __ATOMIC_RELEASE);
}

inline void get_pair(const int32_t& first, [[maybe_unused]] const int32_t& second, int32_t* a,
                     int32_t* b) {
    const uint64_t both =
        __atomic_load_n(reinterpret_cast<const uint64_t*>(&first), __ATOMIC_ACQUIRE);
    int32_t words[2];
    std::memcpy(words, &both, sizeof both);
    *a = words[0];
    *b = words[1];
}

}  // namespace moxipc
