// The APOP digest: MD5 against the RFC 1321 test suite and RFC 1939's APOP example, and
// the greeting's timestamp.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "md5.h"
#include "moxcommon.h"
#include "pop3w.h"

// Tests Md5en, Strlwr, Strupr and ApopTimestamp with tables of inputs, without a server or a
// socket. gconfig, ReadConfig, SetEnv and DllFunc are the symbols the monitor program defines;
// this program supplies its own, with empty bodies, in their place.
POP3_MON_CFG gconfig;

extern "C" {
int ReadConfig(void) {
    return 0;
}
int SetEnv(void) {
    return 0;
}
DLLFUNC DllFunc[] = {{nullptr, ""}};
}

namespace {

TEST(Digest, Rfc1321SuiteAndTheApopExample) {
    const std::string digits = "1234567890";
    // Eight times ten digits make 80 bytes, more than one 64-byte MD5 block, so this row covers a
    // digest carried on into a second block.
    std::string eighty;
    for (int i = 0; i < 8; ++i) eighty += digits;
    const struct {
        std::string text;
        const char* hex;
    } cases[] = {
        {"", "D41D8CD98F00B204E9800998ECF8427E"},
        {"a", "0CC175B9C0F1B6A831C399E269772661"},
        {"abc", "900150983CD24FB0D6963F7D28E17F72"},
        {"message digest", "F96B697D7CB7938D525A2F31AAF161D0"},
        {"abcdefghijklmnopqrstuvwxyz", "C3FCD3D76192E4007DFB496CCA67E13B"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "D174AB98D277D9F5A5611C2C9F419D9F"},
        {eighty, "57EDF4A22BE3C955AC49DA2E2107B67A"},
        {"<1896.697170952@dbc.mtview.ca.us>tanstaaf", "C4C9334BAC560ECC979E58001B3E22FB"},
    };
    for (const auto& c : cases) {
        char out[64] = {};
        EXPECT_EQ(Md5en(c.text.c_str(), out), 0);
        EXPECT_STREQ(out, c.hex) << c.text;
    }
    // The digit and the hyphen must come through both conversions unchanged.
    char text[] = "Ab1-zZ";
    Strlwr(text);
    EXPECT_STREQ(text, "ab1-zz");
    Strupr(text);
    EXPECT_STREQ(text, "AB1-ZZ");
}

TEST(Greeting, TimestampFromTheFirstAngleBracket) {
    // 253 characters and two brackets make 255, which with the ending NUL just fills the 256-byte
    // buffer below. The row with 254 is one too long and must be refused, not cut.
    const std::string long_stamp = "<" + std::string(253, 'x') + ">";
    const struct {
        std::string greeting;
        bool found;
        std::string stamp;
    } cases[] = {
        {"+OK POP3 ready <1896.697170952@dbc.mtview.ca.us>\r\n", true,
         "<1896.697170952@dbc.mtview.ca.us>"},
        {"+OK a>b <c> <d>\r\n", true, "<c>"},
        {"+OK no stamp\r\n", false, ""},
        {"+OK <unclosed\r\n", false, ""},
        {"+OK " + long_stamp + "\r\n", true, long_stamp},
        {"+OK <" + std::string(254, 'x') + ">\r\n", false, ""},
    };
    for (const auto& c : cases) {
        // Zeroed for each row, so a greeting without a usable stamp must leave it empty.
        char out[256] = {};
        EXPECT_EQ(ApopTimestamp(c.greeting.c_str(), out, sizeof out), c.found) << c.greeting;
        EXPECT_EQ(std::string(out), c.stamp);
    }
}

}  // namespace
