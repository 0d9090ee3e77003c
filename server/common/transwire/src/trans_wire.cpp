// The transaction header gate.
#include "trans_wire.h"

#include <cstring>

TransMagic trans_magic_of(const char* field, size_t chars) {
    char word[TRANS_MAGIC_LEN + 1] = {};
    std::memcpy(word, field, chars < TRANS_MAGIC_LEN ? chars : TRANS_MAGIC_LEN);
    if (std::strcmp(word, TRANS_MAGIC) == 0) return TransMagic::Plain;
    if (std::strcmp(word, TRANS_MAGIC_EX) == 0) return TransMagic::Extended;
    if (std::strcmp(word, TRANS_MAGIC_W) == 0) return TransMagic::Windows;
    return TransMagic::Unknown;
}

TransHeaderVerdict trans_check_header(const TRANS_PACKET_HEADER_INFO& h, const char* own_version,
                                      const TransHeaderRule& rule) {
    TransHeaderVerdict v;
    const size_t chars = rule.magic_chars < TRANS_MAGIC_LEN ? rule.magic_chars : TRANS_MAGIC_LEN;
    std::memcpy(v.word, h.magicwd, chars);
    v.magic = trans_magic_of(h.magicwd, chars);
    if (v.magic != TransMagic::Unknown && v.magic != TransMagic::Windows) {
        v.version_differs = rule.version_as_bytes
                                ? std::memcmp(h.version, own_version, TRANS_VERSION_LEN) != 0
                                : std::strncmp(h.version, own_version, TRANS_VERSION_LEN) != 0;
    }
    v.size_ok = h.size <= TRANS_MAX_PAYLOAD;
    return v;
}
