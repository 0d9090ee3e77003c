// The scrambler of one 4-byte group: a word rotation, a rotation of each byte, a permutation
// of the bytes chosen by a table row, and an addend. Packer, unpacker and the configuration
// tool must use the same table and rotations, so they are a setting (see mci_setting.h).
#pragma once

#include <array>
#include <cstdint>

namespace mci {

struct Scramble {
    std::array<std::array<uint8_t, 4>, 16> rows;  // each row a permutation of positions 1-4
    uint8_t word_rotate;                          // 0-31
    std::array<uint8_t, 4> byte_rotate;           // 0-7 per byte position
};

const Scramble& default_scramble();
bool scramble_valid(const Scramble& s);

uint32_t scramble_group(const Scramble& s, uint32_t plain, unsigned row, unsigned addend);
uint32_t unscramble_group(const Scramble& s, uint32_t packed, unsigned row, unsigned addend);

}  // namespace mci
