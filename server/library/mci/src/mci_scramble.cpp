// Group scrambling for password packing.
#include "mci_scramble.h"

#include <algorithm>
#include <bit>

namespace mci {

namespace {

constexpr Scramble kDefault = {
    .rows = {{{2, 4, 1, 3},
              {3, 1, 4, 2},
              {4, 3, 2, 1},
              {1, 3, 4, 2},
              {2, 1, 4, 3},
              {3, 4, 2, 1},
              {4, 1, 3, 2},
              {1, 4, 2, 3},
              {2, 3, 4, 1},
              {3, 2, 1, 4},
              {4, 2, 1, 3},
              {1, 2, 4, 3},
              {2, 4, 3, 1},
              {3, 1, 2, 4},
              {4, 3, 1, 2},
              {1, 4, 3, 2}}},
    .word_rotate = 13,
    .byte_rotate = {3, 5, 2, 7},
};

uint8_t rotl8(uint8_t v, unsigned n) {
    return std::rotl(v, static_cast<int>(n & 7));
}
uint8_t rotr8(uint8_t v, unsigned n) {
    return std::rotr(v, static_cast<int>(n & 7));
}

}  // namespace

const Scramble& default_scramble() {
    return kDefault;
}

// Sorting exposes a repeated or out-of-range position: {2,2,1,3} sorts to {1,2,2,3} and is
// refused. Such a row would lose a byte or index outside the group.
bool scramble_valid(const Scramble& s) {
    for (const auto& row : s.rows) {
        auto sorted = row;
        std::sort(sorted.begin(), sorted.end());
        if (sorted != std::array<uint8_t, 4>{1, 2, 3, 4}) return false;
    }
    if (s.word_rotate > 31) return false;
    return std::all_of(s.byte_rotate.begin(), s.byte_rotate.end(),
                       [](uint8_t r) { return r <= 7; });
}

// Needs a row below 16 and a valid scramble. With the defaults, row 0 and addend 30, plain 1
// rotates to 0x2000, its byte 0x20 rotates to 0x04, and the result is 0x1e1e1e22.
uint32_t scramble_group(const Scramble& s, uint32_t plain, unsigned row, unsigned addend) {
    const uint32_t word = std::rotl(plain, s.word_rotate);
    std::array<uint8_t, 4> rotated;
    for (unsigned i = 0; i < 4; ++i) {
        rotated[i] = rotl8(static_cast<uint8_t>(word >> (8 * i)), s.byte_rotate[i]);
    }
    uint32_t out = 0;
    for (unsigned j = 0; j < 4; ++j) {
        // Table positions count from 1, hence the subtraction; the sum wraps modulo 256.
        const uint8_t b = static_cast<uint8_t>(rotated[s.rows[row][j] - 1] + addend);
        out |= static_cast<uint32_t>(b) << (8 * j);
    }
    return out;
}

// Undoes the steps of scramble_group in reverse order, so it needs the same row, addend and
// scramble.
uint32_t unscramble_group(const Scramble& s, uint32_t packed, unsigned row, unsigned addend) {
    std::array<uint8_t, 4> rotated{};
    for (unsigned j = 0; j < 4; ++j) {
        // The cast makes the subtraction wrap as the addition did: 0x05 less 30 gives 0xe7.
        rotated[s.rows[row][j] - 1] = static_cast<uint8_t>((packed >> (8 * j)) - addend);
    }
    uint32_t word = 0;
    for (unsigned i = 0; i < 4; ++i) {
        word |= static_cast<uint32_t>(rotr8(rotated[i], s.byte_rotate[i])) << (8 * i);
    }
    return std::rotr(word, s.word_rotate);
}

}  // namespace mci
