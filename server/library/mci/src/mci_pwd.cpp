// mci_pack_pwd / mci_unpack_pwd: the packed text is a header word (bit 31 set, addend, table
// row, password length) followed by one scrambled word per 4 bytes of the zero-padded
// password, each word as 8 hex digits. Row and addend come from the clock, so packing the same
// password twice gives different texts. Plain password bytes held here are wiped before return.
#include <strings.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <optional>
#include <string_view>

#include "mci_scramble.h"
#include "mci_setting.h"
#include "moxmci.h"

namespace {

// A full-length password packs to 8 header digits plus 64 groups of 8 digits, 520 in all, or 521
// bytes with the terminator.
constexpr size_t kMaxPassword = 256;
constexpr size_t kMaxPackedText = 526;
constexpr size_t kMaxGroups = kMaxPassword / 4;
// The packer's addend is seconds plus minutes, at most 60 + 59 = 119, so it fits the header's
// seven bits below bit 31.
constexpr unsigned kMaxAddend = 120;

// Scratch space for plain password bytes; cleared however the call ends.
struct Scratch {
    std::array<uint8_t, kMaxPassword + 4> bytes{};
    ~Scratch() { explicit_bzero(bytes.data(), bytes.size()); }
};

// Fills exactly 8 characters from the last digit back, keeping leading zeros, and writes no
// terminator; the packer adds one after the last group.
void put_hex(char* out, uint32_t v) {
    static constexpr char kDigits[] = "0123456789abcdef";
    for (int i = 7; i >= 0; --i) {
        out[i] = kDigits[v & 0xf];
        v >>= 4;
    }
}

// The whole text has to be hex digits: stopping early, as at the "g" in "12g4", yields nothing
// instead of the part read so far.
std::optional<uint32_t> get_hex(std::string_view text) {
    uint32_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 16);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return v;
}

}  // namespace

MOX_API int mci_pack_pwd(const char* pwd, char* buf, uint32_t* size, int32_t* packlen) {
    if (buf == nullptr || size == nullptr) return 1;
    // A null password counts as empty. The scan stops at 257 characters, enough to tell that a
    // password is too long.
    const size_t len = pwd == nullptr ? 0 : strnlen(pwd, kMaxPassword + 1);
    if (len == 0) {
        // The empty text still needs its terminator's byte.
        if (*size == 0) {
            *size = 1;
            return 2;
        }
        buf[0] = '\0';
        if (packlen != nullptr) *packlen = 1;
        return 0;
    }
    if (*size == 0) return 2;
    if (len > kMaxPassword) return 1;

    const time_t now = time(nullptr);
    struct tm local;
    if (now == 0 || now == static_cast<time_t>(-1) || localtime_r(&now, &local) == nullptr) {
        return 3;
    }
    const unsigned sec = static_cast<unsigned>(local.tm_sec);
    const unsigned row = sec % 16;
    const unsigned addend = sec + static_cast<unsigned>(local.tm_min);

    // Rounds up to whole groups: 5 characters pad to 8, which needs 8 + 16 digits and the
    // terminator, 25 bytes.
    const size_t padded = (len + 3) / 4 * 4;
    const uint32_t needed = static_cast<uint32_t>(2 * padded + 9);
    if (*size < needed) {
        *size = needed;
        return 2;
    }
    // Fetched only after the size check, so a caller asking for the needed size gets it even when
    // the setting is invalid.
    const std::optional<mci::Scramble>& scramble = mci::scramble_in_force();
    if (!scramble) return 3;

    Scratch plain;
    std::memcpy(plain.bytes.data(), pwd, len);
    // Five characters packed at minute 10, second 20 give row 4 and addend 30 (0x1e), so the
    // header reads 9e040005.
    const uint32_t header = 0x80000000u | (addend << 24) | (row << 16) | static_cast<uint32_t>(len);
    put_hex(buf, header);
    for (size_t g = 0; g < padded / 4; ++g) {
        // Bytes go in lowest first, so "abcd" becomes 0x64636261; past the password's end the
        // zeroed scratch supplies the padding.
        const uint8_t* b = &plain.bytes[4 * g];
        const uint32_t word =
            b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<uint32_t>(b[3]) << 24);
        put_hex(buf + 8 + 8 * g, mci::scramble_group(*scramble, word, row, addend));
    }
    buf[8 + 2 * padded] = '\0';
    if (packlen != nullptr) *packlen = static_cast<int32_t>(needed);
    return 0;
}

MOX_API int mci_unpack_pwd(const char* packed, char* buf, int32_t size) {
    if (buf == nullptr) return 1;
    if (size <= 0) return 2;
    if (packed == nullptr || packed[0] == '\0') {
        buf[0] = '\0';
        return 0;
    }
    const std::string_view text(packed, strnlen(packed, kMaxPackedText + 1));
    if (text.size() > kMaxPackedText) return 1;
    if (text.size() < 8 || (text.size() - 8) % 8 != 0) return 1;
    const size_t groups = (text.size() - 8) / 8;
    if (groups > kMaxGroups) return 1;

    const std::optional<uint32_t> header = get_hex(text.substr(0, 8));
    if (!header) return 1;
    // The mask leaves out the marker in bit 31.
    const unsigned addend = (*header >> 24) & 0x7f;
    const unsigned row = (*header >> 16) & 0xff;
    const size_t len = *header & 0xffff;
    if (row > 15) return 4;
    if (addend > kMaxAddend) return 5;
    // Equality is refused too, because the terminator needs a byte beyond the password.
    if (static_cast<size_t>(size) <= len) return 2;
    if (len > 4 * groups) return 1;

    const std::optional<mci::Scramble>& scramble = mci::scramble_in_force();
    if (!scramble) return 3;

    Scratch plain;
    for (size_t g = 0; g < groups; ++g) {
        const std::optional<uint32_t> word = get_hex(text.substr(8 + 8 * g, 8));
        if (!word) return 1;
        // The skip comes after the hex check, so a malformed digit in a padding group still fails
        // the call.
        if (4 * g >= len) continue;  // padding groups carry nothing of the password
        const uint32_t v = mci::unscramble_group(*scramble, *word, row, addend);
        for (size_t i = 0; i < 4; ++i) plain.bytes[4 * g + i] = static_cast<uint8_t>(v >> (8 * i));
    }
    // The output is written only once every group has been read, so a malformed group leaves the
    // caller's buffer as it was.
    std::memcpy(buf, plain.bytes.data(), len);
    buf[len] = '\0';
    return 0;
}
