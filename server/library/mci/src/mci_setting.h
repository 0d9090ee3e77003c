// The scramble setting of the policy "mci": "/root/mci/scramble/table" holds the 16 rows as
// 64 digits 1-4 (blanks and commas may separate them) and "/root/mci/scramble/rotate" the word
// rotation and the four byte rotations ("13,3,5,2,7"). Without the policy or the keys the
// built-in default applies; a present but malformed setting is refused rather than guessed,
// because a wrong table would silently turn every stored password into garbage.
#pragma once

#include <optional>
#include <string_view>

#include "mci_scramble.h"

namespace mci {

// The scramble in force, or nothing when the setting is malformed or unreadable.
std::optional<Scramble> load_scramble();

// load_scramble's result, read at the first call of the process and kept for its life.
const std::optional<Scramble>& scramble_in_force();

// Parsers of the two keys (exposed for the loader only).
bool parse_table(std::string_view text, Scramble& out);
bool parse_rotate(std::string_view text, Scramble& out);

}  // namespace mci
