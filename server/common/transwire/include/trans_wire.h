// The gate every transaction header passes, in one place for the server, the client
// library and the remote-execution client: which magic word it carries, whether its
// version is the receiver's, and the payload cap. Receivers differ in one rule only, kept
// as each always had it: the server reads the magic field as text of at most seven
// characters (its eighth byte ends the word), the clients read all eight. What a refusal
// logs stays with each receiver; the verdict carries what the lines print.
#pragma once

#include <cstddef>

#include "trans_protocol.h"

enum class TransMagic { Plain, Extended, Windows, Unknown };

struct TransHeaderRule {
    size_t magic_chars;     // characters of the magic field that form the word
    bool version_as_bytes;  // the 16-byte field compared whole, else as text up to its NUL
};

inline constexpr TransHeaderRule kTransServerRule{TRANS_MAGIC_LEN - 1, true};
inline constexpr TransHeaderRule kTransClientRule{TRANS_MAGIC_LEN, false};

struct TransHeaderVerdict {
    TransMagic magic = TransMagic::Unknown;
    char word[TRANS_MAGIC_LEN + 1] = {};  // the magic as the rule reads it
    bool version_differs = false;         // a warning only; never for "w_trnsv"
    bool size_ok = false;
    bool accepted() const { return magic != TransMagic::Unknown && size_ok; }
};

// The magic field read as text of at most `chars` characters.
TransMagic trans_magic_of(const char* field, size_t chars);
// Integers of h in host order; own_version is the receiver's 16-byte version field.
TransHeaderVerdict trans_check_header(const TRANS_PACKET_HEADER_INFO& h, const char* own_version,
                                      const TransHeaderRule& rule);
