// Single-word fields of shared-memory records (states, counts, pids). One program sets
// such a word while others and its own threads read it, without a lock; each access is
// one whole aligned word, and a reader that sees a new value also sees what its writer
// stored before it.
#pragma once

#include <atomic>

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

}  // namespace moxipc
