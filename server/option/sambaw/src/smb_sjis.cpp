// EUC-JP to Shift-JIS for share names: the standard JIS row and cell arithmetic, then the
// regularisation that moves the NEC and IBM extension codes to the places the servers use.
#include <array>
#include <cstdint>
#include <cstring>

#include "moxcommon.h"
#include "sambaw.h"
#include "smbencrypt.h"

namespace {

// Bit 0: the first byte of an EUC-JP two-byte character.
constexpr std::array<uint16_t, 256> make_kctype2() {
    std::array<uint16_t, 256> t{};
    // The single shift 0x8E lies outside this range, so euc_to_sj can test for it separately.
    for (int c = 0xA1; c <= 0xFE; ++c) t[c] |= 1;
    return t;
}
constexpr std::array<uint16_t, 256> kctype_table2 = make_kctype2();

// Two JIS rows share one Shift-JIS lead byte, hence the halving. Row 0x30 gives 0x18 + 0x70 =
// 0x88. Row 0x5E gives 0x9F and row 0x5F jumps to 0xE0, which leaves out the bytes of half-width
// katakana.
constexpr std::array<unsigned char, 128> make_table1() {
    std::array<unsigned char, 128> t{};
    for (int row = 0x21; row <= 0x7E; ++row)
        t[row] = static_cast<unsigned char>((row + 1) / 2 + (row <= 0x5E ? 0x70 : 0xB0));
    return t;
}
// Trail bytes for odd rows. Cell 0x21 gives 0x40 and 0x5F gives 0x7E; from 0x60 on the offset is
// one larger, so that 0x7F is skipped.
constexpr std::array<unsigned char, 128> make_table2() {
    std::array<unsigned char, 128> t{};
    for (int cell = 0x21; cell <= 0x7E; ++cell)
        t[cell] = static_cast<unsigned char>(cell + (cell <= 0x5F ? 0x1F : 0x20));
    return t;
}
constexpr std::array<unsigned char, 128> jis2sjis_table1 = make_table1();
constexpr std::array<unsigned char, 128> jis2sjis_table2 = make_table2();

struct Regular {
    uint16_t first, last, target;
};
// The ranges must stay in ascending order and must not overlap, because regularize_sjis searches
// them by halving. Its bounds 25 and 26 and its first probe 13 follow the number of rows here.
constexpr Regular sconv_reg[26] = {
    {0x8754, 0x875D, 0xFA4A}, {0x8782, 0x8782, 0xFA59}, {0x8784, 0x8784, 0xFA5A},
    {0x878A, 0x878A, 0xFA58}, {0x8790, 0x8790, 0x81E0}, {0x8791, 0x8791, 0x81DF},
    {0x8792, 0x8792, 0x81E7}, {0x8795, 0x8795, 0x81E3}, {0x8796, 0x8796, 0x81DB},
    {0x8797, 0x8797, 0x81DA}, {0x879A, 0x879A, 0x81E6}, {0x879B, 0x879B, 0x81BF},
    {0x879C, 0x879C, 0x81BE}, {0xED40, 0xED62, 0xFA5C}, {0xED63, 0xED7E, 0xFA80},
    {0xED80, 0xEDE0, 0xFA9C}, {0xEDE1, 0xEDFC, 0xFB40}, {0xEE40, 0xEE62, 0xFB5C},
    {0xEE63, 0xEE7E, 0xFB80}, {0xEE80, 0xEEE0, 0xFB9C}, {0xEEE1, 0xEEEC, 0xFC40},
    {0xEEEF, 0xEEF8, 0xFA40}, {0xEEF9, 0xEEF9, 0x81CA}, {0xEEFA, 0xEEFC, 0xFA55},
    {0xFA54, 0xFA54, 0x81CA}, {0xFA5B, 0xFA5B, 0x81E6}};

}  // namespace

uint16_t regularize_sjis(uint16_t code) {
    MONTRACE(32, "entry-func");
    uint16_t result = code;
    if (code >= sconv_reg[0].first && code <= sconv_reg[25].last) {
        // Both bounds are exclusive: the rows still in question lie strictly between lower and
        // upper. Once the bounds are neighbours the probe falls on one of them (4 and 5 give 4, -1
        // and 0 give 0), which ends the loop with the code unchanged.
        int lower = -1;
        int upper = 26;
        int probe = 13;
        while (probe != lower && probe != upper) {
            const Regular& row = sconv_reg[probe];
            if (code < row.first) {
                upper = probe;
            } else if (code > row.last) {
                lower = probe;
            } else {
                // The offset within the range is kept: 0xEEFC is 2 past 0xEEFA and becomes 0xFA55
                // + 2 = 0xFA57.
                result = static_cast<uint16_t>(row.target + (code - row.first));
                break;
            }
            probe = (lower + upper) / 2;
        }
    }
    MONTRACE(32, "exit-func(0x%04X)", result);
    return result;
}

uint16_t j2sj(int row, int cell) {
    MONTRACE(32, "entry-func");
    row &= 0x7F;
    cell &= 0x7F;
    const unsigned lead = jis2sjis_table1[static_cast<std::size_t>(row)];
    // Even rows take the upper half of the trail bytes, 0x9F to 0xFC. Row 0x30, cell 0x21 gives
    // lead 0x88 and trail 0x21 + 0x7E = 0x9F, so the code is 0x889F.
    const unsigned trail = (row & 1) != 0 ? jis2sjis_table2[static_cast<std::size_t>(cell)]
                                          : static_cast<unsigned>(cell + 0x7E);
    const uint16_t code = regularize_sjis(static_cast<uint16_t>((lead << 8) | (trail & 0xFF)));
    MONTRACE(32, "exit-func");
    return code;
}

void euc_to_sj(char* dst, const char* src) {
    MONTRACE(32, "entry-func");
    // The conversion may run in place: it reads from a copy, cut to what the share may hold.
    unsigned char work[256] = {};
    std::size_t n = 0;
    while (n < sizeof work - 1 && src[n] != '\0') {
        work[n] = static_cast<unsigned char>(src[n]);
        ++n;
    }
    const unsigned char* s = work;
    std::size_t out = 0;
    // A two-byte character that starts at 252 ends at 253 and puts the terminator at 254, so dst
    // needs room for 255 bytes.
    while (*s != 0 && out <= 252) {
        if ((kctype_table2[*s] & 1) != 0 && s[1] != 0) {
            const uint16_t code = j2sj(s[0] & 0x7F, s[1] & 0x7F);
            dst[out++] = static_cast<char>(code >> 8);
            dst[out++] = static_cast<char>(code & 0xFF);
            s += 2;
        } else if (*s == 0x8E && s[1] != 0) {
            // Half-width katakana is one byte in Shift-JIS: the shift byte is dropped and the byte
            // after it is kept, so 0x8E 0xB1 becomes 0xB1.
            dst[out++] = static_cast<char>(s[1]);
            s += 2;
        } else {
            // A lead byte right before the terminator is taken as a byte of its own.
            dst[out++] = static_cast<char>(*s++);
        }
    }
    dst[out] = '\0';
    dump("euc_to_sj", dst, static_cast<int>(out));
    MONTRACE(32, "exit-func");
}
