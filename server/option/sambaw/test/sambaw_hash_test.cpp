// The SMB monitor's password proofs against published LM and NTLMv1 vectors and against
// OpenSSL's legacy MD4 and DES (the openssl command), the EUC-JP share-name conversion,
// and the requests as the server receives them.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cs_run.h"
#include "moxcommon.h"
#include "sambaw.h"
#include "smbencrypt.h"

// Checks the hashes and request builders by comparing their bytes with fixed vectors, with the
// output of a child openssl process and with hand-written layouts. The hash tests call the
// functions directly, while the request tests share the global buffer and settings, which their
// fixture resets before each test. There the buffer plays both sides: a test writes a server reply
// into it, and the builder reads that reply and overwrites it with the next request. Values needed
// from a reply must therefore be in place before the builder is called.
SAMBA_MON_CFG gconfig;

extern "C" {
// ReadConfig, SetEnv and an otherwise empty DllFunc table stand in for the monitor's own hooks:
// both functions report 0, and the table holds just its closing null entry.
int ReadConfig(void) {
    return 0;
}
int SetEnv(void) {
    return 0;
}
DLLFUNC DllFunc[] = {{nullptr, ""}};
}

namespace {

using Bytes = std::vector<unsigned char>;
const auto* u(const char* s) {
    return reinterpret_cast<const unsigned char*>(s);
}

std::string hex(const unsigned char* p, std::size_t n) {
    std::string out;
    // Two digits and the terminating zero that snprintf writes for each byte.
    char two[3];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(two, sizeof two, "%02x", p[i]);
        out += two;
    }
    return out;
}

// What `openssl ARGS` prints for `input`, as hexadecimal.
std::string openssl(std::vector<std::string> args, const std::string& input) {
    cs::ChildSpec spec;
    spec.path = "/usr/bin/openssl";
    spec.argv = {"openssl"};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    // MD4 and DES live in OpenSSL 3's legacy provider. Naming a provider switches off the
    // automatic loading of the default one, so both are listed.
    spec.argv.insert(spec.argv.end(), {"-provider", "legacy", "-provider", "default"});
    cs::RunIo io;
    io.input = input;
    const cs::PipedRun run = cs::run_piped(spec, std::chrono::seconds(30), io);
    // An expectation does not stop the helper: if the child ended in some other way, the test
    // fails here with the child's error text and goes on with whatever output there was.
    EXPECT_EQ(run.result.end, cs::ChildEnd::exited) << run.err;
    return hex(reinterpret_cast<const unsigned char*>(run.out.data()), run.out.size());
}

std::string md4_of(const std::string& bytes) {
    return openssl({"dgst", "-md4", "-binary"}, bytes);
}

std::string nt_hash(const char* password) {
    unsigned char h[16];
    E_md4hash(u(password), h);
    return hex(h, 16);
}

std::string lm_hash(const char* password14) {
    // The zero fill is the padding of the LM password. The text must be at most 14 bytes and
    // already in upper case, because E_P16 is called directly and nothing here converts it.
    unsigned char p14[14] = {};
    std::memcpy(p14, password14, std::strlen(password14));
    unsigned char h[16];
    E_P16(p14, h);
    return hex(h, 16);
}

const unsigned char kChallenge[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};

TEST(Hashes, PublishedVectors) {
    // MS-NLMP's NTLMv1 example: password "Password", server challenge 0123456789abcdef.
    EXPECT_EQ(lm_hash("PASSWORD"), "e50ad92fe673450930a80f8c0a5b027b");
    EXPECT_EQ(nt_hash("Password"), "a46ecfd7d3e5be03630ec990b6f5164d");
    unsigned char lm[24];
    unsigned char nt[24];
    SMBencrypt(u("Password"), kChallenge, lm);
    SMBNTencrypt(u("Password"), kChallenge, nt);
    EXPECT_EQ(hex(lm, 24), "98def7b87f88aa5dafe2df779688a172def11c7d5ccdef13");
    EXPECT_EQ(hex(nt, 24), "67c43011f30298a2ad35ece64f16331c44bdbed927841f94");
    // The empty password: 14 zero bytes and no input at all.
    EXPECT_EQ(lm_hash(""), "aad3b435b51404eeaad3b435b51404ee");
    EXPECT_EQ(nt_hash(""), "31d6cfe0d16ae931b73c59d7e0c089c0");
    // RFC 1320's suite, the long cases crossing one and two blocks.
    const std::string digits = "1234567890";
    std::string eighty;
    for (int i = 0; i < 8; ++i) eighty += digits;
    // The lengths are chosen to reach each path of mdfour: 3 and 14 bytes pad within one block, 62
    // bytes push the length into a second block, and 80 bytes run the loop once and leave 16.
    const struct {
        std::string text;
        const char* hex;
    } md4[] = {{"abc", "a448017aaf21d8525fc10ae87aa6729d"},
               {"message digest", "d9130a8164549fe818874806e1c7014b"},
               {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
                "043f8582f241db351ce627e153e7f0e4"},
               {eighty, "e33b4ddc9c38f2199c3e7b164fcc0536"}};
    for (const auto& c : md4) {
        unsigned char h[16];
        mdfour(h, u(c.text.c_str()), static_cast<int>(c.text.size()));
        EXPECT_EQ(hex(h, 16), c.hex) << c.text;
    }
}

TEST(Hashes, AgreeWithOpensslLegacyDesAndMd4) {
    // Keys are read as 7 bytes and blocks as 8, never up to a terminator, since some of them
    // contain zero bytes.
    const char* keys[] = {"\x13\x34\x57\x79\x9b\xbc\xdf", "\x00\x00\x00\x00\x00\x00\x00",
                          "\xff\xff\xff\xff\xff\xff\xff", "KGS!@#$"};
    const char* blocks[] = {"\x01\x23\x45\x67\x89\xab\xcd\xef", "KGS!@#$%",
                            "\xff\x00\xff\x00\x10\x20\x30\x40"};
    for (const char* key7 : keys) {
        unsigned char key8[8];
        // smbhash takes the 7-byte key, but openssl wants the 8-byte form, so the key is expanded
        // for the command line. This checks str_to_key along with the cipher.
        str_to_key(u(key7), key8);
        for (const char* block : blocks) {
            unsigned char out[8];
            smbhash(out, u(block), u(key7), 1);
            EXPECT_EQ(hex(out, 8), openssl({"enc", "-des-ecb", "-nopad", "-K", hex(key8, 8)},
                                           std::string(block, 8)))
                << hex(u(key7), 7);
        }
    }
    // The NT input is the password as 16-bit little-endian values; a Shift-JIS kanji is
    // its two-byte code, not a Unicode code point.
    const struct {
        const char* password;
        std::string wide;
    } nt[] = {{"abcdefghijklmnopqrst", std::string("a\0b\0c\0d\0e\0f\0g\0h\0i\0j\0k\0l\0m\0n\0"
                                                   "o\0p\0q\0r\0s\0t\0",
                                                   40)},
              {"\x88\x9f"
               "ab",
               std::string("\x9f\x88"
                           "a\0b\0",
                           6)},
              {"x\x88", std::string("x\0\x88\0", 4)}};
    for (const auto& c : nt) EXPECT_EQ(nt_hash(c.password), md4_of(c.wide)) << c.password;
}

// The LM response uses the first 14 characters in upper case, so 20 lower-case letters must match
// the first 14 capitals. The NT response must differ between the 20 letters and their first 14,
// which shows that the later ones still count.
TEST(Hashes, LongPasswordsAreCutWhereTheResponsesCutThem) {
    unsigned char full[24];
    unsigned char cut[24];
    SMBencrypt(u("abcdefghijklmnopqrst"), kChallenge, full);
    SMBencrypt(u("ABCDEFGHIJKLMN"), kChallenge, cut);
    EXPECT_EQ(hex(full, 24), hex(cut, 24));
    SMBNTencrypt(u("abcdefghijklmnopqrst"), kChallenge, full);
    SMBNTencrypt(u("abcdefghijklmn"), kChallenge, cut);
    EXPECT_NE(hex(full, 24), hex(cut, 24));
    // 200 characters: the NT hash takes the first 128.
    const std::string longer(200, 'p');
    EXPECT_EQ(nt_hash(longer.c_str()), nt_hash(std::string(128, 'p').c_str()));
}

TEST(ShareName, EucJpToShiftJis) {
    // The two regularised cases go through both steps. 0xF9 0xA1 is row 0x79, cell 0x21, which
    // gives 0xED40 and then 0xFA5C. 0xAD 0xF0 is row 0x2D, cell 0x70, which gives 0x8790 and then
    // 0x81E0.
    const struct {
        std::string euc;
        std::string sjis;
    } cases[] = {
        {"\xb0\xa1", "\x88\x9f"},                        // a kanji of an even row
        {"\x8e\xb1", "\xb1"},                            // half-width katakana
        {"\xf9\xa1", "\xfa\x5c"},                        // 0xED40 regularised
        {"\xad\xf0", "\x81\xe0"},                        // 0x8790 regularised
        {"share$", "share$"},                            // ASCII passes through
        {"ab\xb0", "ab\xb0"},                            // a lead byte right before the end
        {"\x8e", "\x8e"},                                // a single shift right before the end
        {std::string(300, 'x'), std::string(253, 'x')},  // cut at the working copy's bound
    };
    for (const auto& c : cases) {
        // Zeroed and larger than the longest case, so the copied text is terminated without a byte
        // being added.
        char buf[1024] = {};
        std::memcpy(buf, c.euc.data(), c.euc.size());
        // Source and destination are the same buffer on purpose, to cover conversion in place.
        euc_to_sj(buf, buf);
        EXPECT_EQ(std::string(buf), c.sjis) << hex(u(c.euc.c_str()), c.euc.size());
    }
    // The edges of the table: one below its first code stays as it is, then come the first code,
    // the last code and the end of a range in the middle.
    EXPECT_EQ(regularize_sjis(0x8753), 0x8753);
    EXPECT_EQ(regularize_sjis(0x8754), 0xFA4A);
    EXPECT_EQ(regularize_sjis(0xFA5B), 0x81E6);
    EXPECT_EQ(regularize_sjis(0xEEFC), 0xFA57);
}

class Requests : public ::testing::Test {
  protected:
    // The host name has 25 characters, so the session request has to cut it to 15. Everything not
    // set here is zero, which makes the password empty.
    void SetUp() override {
        std::memset(&gconfig, 0, sizeof gconfig);
        std::memset(gbuff, 0, sizeof gbuff);
        std::snprintf(gstrhostname, sizeof gstrhostname, "averyveryverylonghostname");
        std::snprintf(gconfig.strusername, sizeof gconfig.strusername, "mon");
        std::snprintf(gconfig.strdomain, sizeof gconfig.strdomain, "WG");
        std::snprintf(gconfig.stripaddress, sizeof gconfig.stripaddress, "127.0.0.1");
        std::snprintf(gconfig.strsharename, sizeof gconfig.strsharename, "disk");
    }
    // A reply in the buffer: its header fields and its parameter words.
    void reply(uint16_t error, uint16_t tid, uint16_t uid, uint16_t mid, const Bytes& words) {
        std::memset(gbuff, 0, sizeof gbuff);
        smb_head h{};
        h.Error = error;
        h.Tid = tid;
        h.Uid = uid;
        h.Mid = mid;
        // The count is in 16-bit words, so the byte vector needs an even length. The byte count
        // that follows the words on the wire is not part of the vector.
        h.WordCount = static_cast<uint8_t>(words.size() / 2);
        std::memcpy(gbuff + 4, &h, sizeof h);
        std::memcpy(gbuff + kSmbWords, words.data(), words.size());
    }
    std::string bytes(int at, int n) const {
        return std::string(reinterpret_cast<const char*>(gbuff) + at, n);
    }
    // SMB fields are little-endian, unlike the length in the 4-byte session header, which the
    // tests compare as hexadecimal text.
    uint16_t word(int at) const { return static_cast<uint16_t>(gbuff[at] | (gbuff[at + 1] << 8)); }
};

TEST_F(Requests, SessionNegotiateAndDisconnectLayouts) {
    // The session header counts what follows it: 72 - 4 = 68 = 0x44. The same holds below for 137
    // (0x85) and 39 (0x23).
    ASSERT_EQ(ver_set(gbuff), 72);
    EXPECT_EQ(hex(gbuff, 4), "81000044");
    // "averyveryverylo" and a blank (called) or a zero (calling), first-level encoded.
    char called[33] = {};
    uncompact(called, "averyveryverylo", true);
    EXPECT_EQ(bytes(5, 32), std::string(called));
    // The 16th name byte sits 30 characters into the encoded name, as each byte takes two letters
    // counted from 'A'. A blank, 0x20, gives "CA" and a zero gives "AA".
    EXPECT_EQ(bytes(5 + 30, 2), "CA");
    EXPECT_EQ(bytes(39 + 30, 2), "AA");
    EXPECT_EQ(bytes(5, 2), "GB");  // 'a' = 0x61

    ASSERT_EQ(neg_set(gbuff), 137);
    EXPECT_EQ(hex(gbuff, 8), "00000085ff534d42");
    EXPECT_EQ(gbuff[8], 0x72);
    EXPECT_EQ(word(kSmbWords), 98);
    EXPECT_EQ(bytes(kSmbWords + 2 + 98 - 12, 12), std::string("\2NT LM 0.12\0", 12));

    // disconnect_set has to carry over Tid, Uid and Mid from the reply in the buffer, so the three
    // are given different values.
    reply(0, 0x1234, 0x0801, 0x0041, {6, 0, 0, 0, 0, 0});
    ASSERT_EQ(disconnect_set(gbuff), 39);
    EXPECT_EQ(hex(gbuff, 4), "00000023");
    EXPECT_EQ(gbuff[8], 0x71);
    EXPECT_EQ(word(4 + 24), 0x1234);  // Tid
    EXPECT_EQ(word(4 + 28), 0x0801);  // Uid
    EXPECT_EQ(word(4 + 30), 0x0041);  // Mid
    EXPECT_EQ(word(4 + 26), 0xFEFF);  // Pid
}

TEST_F(Requests, SessionSetupWithAndWithoutChallenge) {
    // A negotiate reply: session key at word offset 13, challenge length at 33, bytes at 36.
    Bytes words(34, 0);
    // The first and last byte of the session key are marked, so the check for "aa0000dd" below
    // covers the whole field and its byte order.
    words[13] = 0xAA;
    words[16] = 0xDD;
    words[33] = 8;
    reply(0, 0, 0, 0, words);
    std::memcpy(gbuff + kSmbWords + 36, kChallenge, 8);
    const int n = login_set(gbuff);
    EXPECT_EQ(n, login_length());
    EXPECT_EQ(word(kSmbWords + 14), 24);
    EXPECT_EQ(word(kSmbWords + 16), 24);
    EXPECT_EQ(hex(gbuff + kSmbWords + 4, 4), "ffff3200");
    EXPECT_EQ(hex(gbuff + kSmbWords + 10, 4), "aa0000dd");
    unsigned char lm[24];
    unsigned char nt[24];
    SMBencrypt(u(""), kChallenge, lm);
    SMBNTencrypt(u(""), kChallenge, nt);
    // The data begins after 13 parameter words (26 bytes) and the 2-byte byte count. The two
    // responses take 24 bytes each, so the user name starts at 48 and the system name at 48 + 7 =
    // 55.
    const int at = kSmbWords + 28;
    EXPECT_EQ(hex(gbuff + at, 24), hex(lm, 24));
    EXPECT_EQ(hex(gbuff + at + 24, 24), hex(nt, 24));
    EXPECT_EQ(bytes(at + 48, 7), std::string("mon\0WG\0", 7));
    EXPECT_EQ(bytes(at + 55, 18), std::string("Windows 2000 2195\0", 18));

    reply(0, 0, 0, 0, Bytes(34, 0));  // no challenge: anonymous whatever is configured
    login_set(gbuff);
    EXPECT_EQ(word(kSmbWords + 14), 1);
    EXPECT_EQ(bytes(at, 4 + 18), std::string("\0\0\0\0Windows 2000 2195\0", 22));
}

TEST_F(Requests, TreeConnectAndTheServiceRead) {
    reply(0, 0, 0x0805, 0, Bytes(6, 0));
    const int n = tree_set(gbuff);
    EXPECT_EQ(n, tree_length());
    EXPECT_EQ(word(4 + 28), 0x0805);
    EXPECT_EQ(word(4 + 24), 0xFFFF);
    // This offset counts from the SMB header, not from the start of the buffer, hence the 4 bytes
    // less.
    EXPECT_EQ(word(kSmbWords + 2), n - 4);
    EXPECT_EQ(bytes(kSmbWords + 10, 24), std::string("\0\\\\127.0.0.1\\disk\0?????\0", 24));

    // The service after the words and the byte count; a server's text without an end stays
    // inside the buffer.
    reply(0, 1, 1, 1, Bytes(14, 0));
    std::memcpy(gbuff + kSmbWords + 14 + 2, "LPT1:\0", 6);
    EXPECT_EQ(tree_service(gbuff), "LPT1:");
    // 510 bytes are 255 words, the most an 8-bit word count can express, which puts the service
    // text as far into the buffer as a reply can.
    reply(0, 1, 1, 1, Bytes(510, 0));
    // One byte at the end of the buffer stays zero from reply(), and the service text has to stop
    // there.
    std::memset(gbuff + kSmbWords + 512, 'A', sizeof gbuff - kSmbWords - 512 - 1);
    EXPECT_EQ(tree_service(gbuff).size(), sizeof gbuff - kSmbWords - 512 - 1);
}

}  // namespace
