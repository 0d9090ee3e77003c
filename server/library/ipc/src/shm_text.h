// Fixed-width text fields of shared-memory records.
#pragma once

#include <cstddef>
#include <cstring>

namespace moxipc {

// Stores text cut to the field's width minus one, always terminated.
template <size_t N>
void store_text(char (&field)[N], const char* text) {
    size_t len = strnlen(text, N - 1);
    std::memcpy(field, text, len);
    field[len] = '\0';
}

// Copies the whole field width and terminates the copy in its last byte.
template <size_t N>
void load_text(char* out, const char (&field)[N]) {
    std::memcpy(out, field, N);
    out[N - 1] = '\0';
}

}  // namespace moxipc
