// The LM and NT hashes and their challenge responses, and the code-page conversion of a
// password into 16-bit characters. The code page is Shift-JIS and its map is the identity:
// a double-byte character enters the NT hash as its Shift-JIS code, as the servers this
// monitor was made for expect.
#include <array>
#include <cstdint>
#include <cstring>

#include "cs_text.h"
#include "moxcommon.h"
#include "smbencrypt.h"

int global_is_multibyte_codepage = 1;

namespace {

// Bit 0: a Shift-JIS lead byte; bit 2: a half-width katakana byte.
constexpr std::array<uint16_t, 256> make_kctype() {
    std::array<uint16_t, 256> t{};
    for (int c = 0x81; c <= 0x9F; ++c) t[c] |= 1;
    for (int c = 0xE0; c <= 0xFC; ++c) t[c] |= 1;
    for (int c = 0xA1; c <= 0xDF; ++c) t[c] |= 4;
    return t;
}
constexpr std::array<uint16_t, 256> kctype_table = make_kctype();

// One table serves both directions, so the twin pointer designates the same entries.
std::array<uint16_t, 65536> unicode_map;
uint16_t* doscp_to_ucs2;
uint16_t* ucs2_to_doscp;

}  // namespace

void free_maps() {
    // Both pointers designate one table: released once.
    doscp_to_ucs2 = nullptr;
    ucs2_to_doscp = nullptr;
}

void default_unicode_map() {
    free_maps();
    for (std::size_t i = 0; i < unicode_map.size(); ++i) unicode_map[i] = static_cast<uint16_t>(i);
    doscp_to_ucs2 = unicode_map.data();
    ucs2_to_doscp = unicode_map.data();
}

int skip_kanji_multibyte_char(int c) {
    MONTRACE(32, "entry-func");
    const uint16_t flags = kctype_table[static_cast<unsigned char>(c)];
    const int len = (flags & 1) != 0 ? 2 : (flags & 4) != 0 ? 1 : 0;
    MONTRACE(32, "exit-func(%d)", len);
    return len;
}

int skip_multibyte_char(int c) {
    MONTRACE(32, "entry-func");
    const int len = skip_kanji_multibyte_char(c);
    MONTRACE(32, "exit-func(%d)", len);
    return len;
}

int get_character_len(int c) {
    MONTRACE(32, "entry-func");
    const int len = global_is_multibyte_codepage ? skip_multibyte_char(c) : 0;
    MONTRACE(32, "exit-func(%d)", len);
    return len;
}

int dos_PutUniCode(char* dst, const char* src, std::ptrdiff_t len, bool null_terminate) {
    MONTRACE(32, "entry-func");
    default_unicode_map();
    int ret = 0;
    const auto* s = reinterpret_cast<const unsigned char*>(src);
    while (*s != 0 && len > 1) {
        int skip = get_character_len(*s);
        // A lead byte right before the terminator is taken as a byte of its own.
        if (skip == 2 && s[1] == 0) skip = 1;
        const unsigned int code = skip == 2 ? (s[0] << 8) | s[1] : s[0];
        const uint16_t value = doscp_to_ucs2[code];
        dst[ret] = static_cast<char>(value & 0xFF);
        dst[ret + 1] = static_cast<char>(value >> 8);
        ret += 2;
        len -= 2;
        s += skip != 0 ? skip : 1;
    }
    if (null_terminate) {
        dst[ret] = 0;
        dst[ret + 1] = 0;
        ret += 2;
    }
    MONTRACE(32, "exit-func(%d)", ret);
    return ret;
}

void E_md4hash(const unsigned char* passwd, unsigned char* p16) {
    MONTRACE(32, "entry-func");
    // 128 characters and the terminator at most.
    char wpwd[2 * 129] = {};
    const int len = dos_PutUniCode(wpwd, reinterpret_cast<const char*>(passwd), 256, true) - 2;
    mdfour(p16, reinterpret_cast<const unsigned char*>(wpwd), len);
    std::memset(wpwd, 0, sizeof wpwd);
    MONTRACE(32, "exit-func");
}

void SMBOWFencrypt(const unsigned char* passwd16, const unsigned char* c8, unsigned char* p24) {
    MONTRACE(32, "entry-func");
    unsigned char p21[21] = {};
    std::memcpy(p21, passwd16, 16);
    E_P24(p21, c8, p24);
    std::memset(p21, 0, sizeof p21);
    MONTRACE(32, "exit-func");
}

void SMBencrypt(const unsigned char* passwd, const unsigned char* c8, unsigned char* p24) {
    MONTRACE(32, "entry-func");
    unsigned char p14[15] = {};
    unsigned char p16[16];
    cs::copy_field(reinterpret_cast<char*>(p14), sizeof p14, reinterpret_cast<const char*>(passwd));
    for (int i = 0; i < 14 && p14[i] != 0; ++i)
        if (p14[i] >= 'a' && p14[i] <= 'z') p14[i] = static_cast<unsigned char>(p14[i] - 'a' + 'A');
    E_P16(p14, p16);
    SMBOWFencrypt(p16, c8, p24);
    std::memset(p14, 0, sizeof p14);
    std::memset(p16, 0, sizeof p16);
    MONTRACE(32, "exit-func");
}

void SMBNTencrypt(const unsigned char* passwd, const unsigned char* c8, unsigned char* p24) {
    MONTRACE(32, "entry-func");
    unsigned char p21[16];
    E_md4hash(passwd, p21);
    SMBOWFencrypt(p21, c8, p24);
    std::memset(p21, 0, sizeof p21);
    MONTRACE(32, "exit-func");
}
