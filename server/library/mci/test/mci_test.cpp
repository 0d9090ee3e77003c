// Password packing: round trips over lengths and characters, the stored format pinned by a
// known text, buffer sizing, refusal of corrupted texts, and the scramble setting.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "mci_scramble.h"
#include "mci_setting.h"
#include "moxmci.h"

namespace {

// Exercises password packing and unpacking and the scramble setting, built on three helpers. pack
// and unpack wrap the two C calls and fill their buffers with 'x' first, so a missing terminator
// would show up as a wrong text. make_packed builds a text without the packer, from a chosen row
// and addend, because mci_pack_pwd has no parameter for either. The packed length that pack checks
// counts the terminator.
std::string pack(const std::string& pwd) {
    std::vector<char> buf(600, 'x');
    uint32_t size = static_cast<uint32_t>(buf.size());
    int32_t packlen = -1;
    EXPECT_EQ(mci_pack_pwd(pwd.c_str(), buf.data(), &size, &packlen), 0) << pwd;
    std::string text(buf.data());
    EXPECT_EQ(static_cast<size_t>(packlen), text.size() + 1);
    return text;
}

// The default of 300 leaves room for the longest password, 256 characters, and its terminator. A
// refusal comes back as an empty string, just like an empty password, so callers tell the two
// apart by rc.
std::string unpack(const std::string& text, int* rc, int32_t size = 300) {
    std::vector<char> buf(static_cast<size_t>(size) + 1, 'x');
    *rc = mci_unpack_pwd(text.c_str(), buf.data(), size);
    return *rc == 0 ? std::string(buf.data()) : std::string();
}

// A packed text with a chosen row and addend, built with the default scramble.
std::string make_packed(const std::string& pwd, unsigned row, unsigned addend) {
    char hex[9];
    // Bit 31 is set, the addend starts at bit 24, the row at bit 16, and the length fills the low
    // half. For "admin", row 5 and addend 42, that is 80000000 + 2a000000 + 00050000 + 5, printed
    // as aa050005.
    std::snprintf(hex, sizeof hex, "%08x",
                  0x80000000u | (addend << 24) | (row << 16) | static_cast<unsigned>(pwd.size()));
    std::string text = hex;
    std::string padded = pwd;
    padded.resize((pwd.size() + 3) / 4 * 4, '\0');
    for (size_t g = 0; g < padded.size(); g += 4) {
        uint32_t w = 0;
        // The first character lands in the lowest byte, so "admi" gives 0x696d6461. The cast to
        // uint8_t keeps a character such as 0xe9 from spreading its sign over the higher bytes.
        for (int i = 0; i < 4; ++i)
            w |= static_cast<uint32_t>(static_cast<uint8_t>(padded[g + i])) << (8 * i);
        std::snprintf(hex, sizeof hex, "%08x",
                      mci::scramble_group(mci::default_scramble(), w, row, addend));
        text += hex;
    }
    return text;
}

TEST(MciPack, RoundTripOverLengthsAndCharacters) {
    const std::string alphabets[] = {
        "abcdefghijklmnopqrstuvwxyz", "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789",
        "!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~ ", "\x7f\x80\xfe\xff\x01\x1f\xc3\xa9"};
    for (const auto& chars : alphabets) {
        for (size_t len = 1; len <= 256; ++len) {
            std::string pwd;
            // The start moves with the length, and the step of 7 shares no factor with the 26
            // letters, so a long password takes in the whole alphabet.
            for (size_t i = 0; i < len; ++i) pwd += chars[(i * 7 + len) % chars.size()];
            const std::string text = pack(pwd);
            // 8 header digits and 2 for each padded byte: a length of 5 gives 8 + 2 * 8 = 24.
            ASSERT_EQ(text.size(), 8 + 2 * ((len + 3) / 4 * 4)) << len;
            int rc = -1;
            ASSERT_EQ(unpack(text, &rc), pwd) << "len " << len;
            ASSERT_EQ(rc, 0);
        }
    }
}

TEST(MciPack, EveryRowAndAddendUnpacks) {
    // 11 characters, so the last group carries one zero byte that must not come back; one
    // character lies above 0x7f.
    const std::string pwd = "s3cr\xe9t-P@ss";
    for (unsigned row = 0; row < 16; ++row) {
        for (unsigned addend = 0; addend <= 120; ++addend) {
            int rc = -1;
            ASSERT_EQ(unpack(make_packed(pwd, row, addend), &rc), pwd) << row << "/" << addend;
        }
    }
}

// Configurations in the field hold texts made by this table: it must never change silently.
TEST(MciPack, StoredFormatIsStable) {
    constexpr const char* kPinnedBody = "93cf805c2a422a5e";
    int rc = -1;
    EXPECT_EQ(make_packed("admin", 5, 42), "aa050005" + std::string(kPinnedBody));
    EXPECT_EQ(unpack("aa050005" + std::string(kPinnedBody), &rc), "admin");
    EXPECT_EQ(rc, 0);
}

TEST(MciPack, BufferSizing) {
    std::vector<char> buf(64);
    uint32_t size = 24;
    int32_t packlen = 0;
    // Five characters need 24 digits and a terminator. A size of 24 is refused with 2 and raised
    // to 25, which the next call uses as it stands.
    EXPECT_EQ(mci_pack_pwd("abcde", buf.data(), &size, &packlen), 2);
    EXPECT_EQ(size, 25u);
    EXPECT_EQ(mci_pack_pwd("abcde", buf.data(), &size, &packlen), 0);
    EXPECT_EQ(packlen, 25);
    EXPECT_EQ(std::strlen(buf.data()), 24u);

    size = 0;
    EXPECT_EQ(mci_pack_pwd("abcde", buf.data(), &size, &packlen), 2);
    EXPECT_EQ(mci_pack_pwd("abcde", nullptr, &size, &packlen), 1);
    size = 64;
    buf[0] = 'x';
    EXPECT_EQ(mci_pack_pwd("", buf.data(), &size, &packlen), 0);
    EXPECT_EQ(buf[0], '\0');
    EXPECT_EQ(mci_pack_pwd(nullptr, buf.data(), &size, &packlen), 0);
    std::vector<char> big(1024);
    size = 1024;
    // 1024 bytes would hold the packed text, so the refusal comes from the length limit of 256.
    EXPECT_EQ(mci_pack_pwd(std::string(257, 'a').c_str(), big.data(), &size, &packlen), 1);

    const std::string eight = pack("abcdefgh");
    EXPECT_EQ(eight.size(), 24u);
    int rc = -1;
    // Without room for the terminator, 8 bytes are too few for eight characters; 9 is the smallest
    // size that works.
    unpack(eight, &rc, 8);
    EXPECT_EQ(rc, 2);
    EXPECT_EQ(unpack(eight, &rc, 9), "abcdefgh");
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(unpack("", &rc), "");
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(mci_unpack_pwd(nullptr, buf.data(), 10), 0);
    EXPECT_EQ(buf[0], '\0');
    EXPECT_EQ(mci_unpack_pwd(eight.c_str(), nullptr, 10), 1);
    EXPECT_EQ(mci_unpack_pwd(eight.c_str(), buf.data(), 0), 2);
}

TEST(MciUnpack, CorruptedTextsRefused) {
    const std::string good = make_packed("password", 3, 17);  // 8 + 16 digits
    struct Case {
        const char* name;
        std::string text;
        int expected;
    };
    std::string upper_bit_clear = make_packed("pw", 1, 121);
    // The header starts with f9, since 0x80 + 121 is 0xf9. A first digit of 7 clears bit 31 and
    // leaves the addend at 121.
    upper_bit_clear[0] =
        static_cast<char>(upper_bit_clear[0] == 'f' ? '7' : upper_bit_clear[0] - 8);
    // Code 1 is expected for malformed texts, 4 for a row past 15 and 5 for an addend past 120.
    // The longest valid text has 8 + 2 * 256 = 520 digits.
    const Case cases[] = {
        {"too long", std::string(527, '0'), 1},
        {"header only cut", good.substr(0, 7), 1},
        {"half group", good.substr(0, 20), 1},
        {"odd length", good + "0", 1},
        {"non-hex in header", "8z" + good.substr(2), 1},
        {"non-hex in body", good.substr(0, 12) + "g" + good.substr(13), 1},
        {"sign in body", good.substr(0, 8) + "-" + good.substr(9), 1},
        {"blank in body", good.substr(0, 8) + " " + good.substr(9), 1},
        {"length beyond groups", make_packed("password", 3, 17).replace(4, 4, "0009"), 1},
        {"length beyond header", make_packed("pw", 0, 0).substr(0, 8).replace(4, 4, "0001"), 1},
        {"row 16", make_packed("pw", 0, 0).replace(2, 2, "10"), 4},
        {"addend 121", make_packed("pw", 1, 121), 5},
        {"addend 121 without bit 31", upper_bit_clear, 5},
    };
    for (const auto& c : cases) {
        int rc = -1;
        unpack(c.text, &rc);
        EXPECT_EQ(rc, c.expected) << c.name << ": " << c.text;
    }
    int rc = -1;
    EXPECT_EQ(unpack(make_packed("pw", 0, 120), &rc), "pw");
}

TEST(MciSetting, ParsesAndRefuses) {
    mci::Scramble s = mci::default_scramble();
    EXPECT_TRUE(
        mci::parse_table("1234 2341,3412 4123 1234 2341 3412 4123 1234 2341 3412 4123 "
                         "1234 2341 3412 4123",
                         s));
    EXPECT_TRUE(mci::scramble_valid(s));
    EXPECT_FALSE(mci::parse_table("1234", s));
    EXPECT_FALSE(mci::parse_table(std::string(64, '5'), s));
    mci::Scramble t = mci::default_scramble();
    // parse_table accepts repeated digits; that each row is a permutation is checked by
    // scramble_valid alone, so a caller needs both.
    ASSERT_TRUE(mci::parse_table(std::string(64, '1'), t));
    EXPECT_FALSE(mci::scramble_valid(t));  // rows must be permutations
    EXPECT_TRUE(mci::parse_rotate("9, 1,2,3,4", s));
    EXPECT_EQ(s.word_rotate, 9);
    // The first value must stay below 32 and the second below 8. The calls after these refuse a
    // wrong count and a trailing letter.
    EXPECT_FALSE(mci::parse_rotate("32,1,2,3,4", s));
    EXPECT_FALSE(mci::parse_rotate("1,8,2,3,4", s));
    EXPECT_FALSE(mci::parse_rotate("1,2,3,4", s));
    EXPECT_FALSE(mci::parse_rotate("1,2,3,4,5,6", s));
    EXPECT_FALSE(mci::parse_rotate("1,2x,3,4,5", s));
}

}  // namespace
