// Operand checks of the mirror commands and their table rows, as an operator would type
// the operands and read the rows.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "cmd_capture.h"
#include "mdcmdcommon.h"

namespace {

// Runs the operand checks over tables of accepted and refused texts, then compares the row
// printers' output byte for byte. The printing tests pass a small function to printed(), which
// returns what reached standard output, and padded() builds the 80-column line that PrintSingleRow
// is expected to write.
TEST(MdCmdChecks, Operands) {
    const std::string alias31(31, 'a'), alias32(32, 'a');
    // "/dev/" is 5 characters, so 5 + 1018 gives 1023, the longest name accepted; one more
    // character must be refused.
    const std::string dev1023 = "/dev/" + std::string(1018, 'x');
    const std::string dev1024 = dev1023 + "x";
    const std::string server255(255, 's'), server256(256, 's');
    enum Check { kAlias, kDev, kServer, kReq };
    const struct {
        Check check;
        const char* text;
        int valid;
    } cases[] = {
        {kAlias, "md1", 1},
        {kAlias, "a", 1},
        {kAlias, "md 1", 1},
        {kAlias, "md-1", 1},
        {kAlias, "_", 1},
        {kAlias, alias31.c_str(), 1},
        {kAlias, "-md", 0},
        {kAlias, "md ", 0},
        {kAlias, "md.1", 0},
        {kAlias, "", 0},
        {kAlias, alias32.c_str(), 0},
        {kAlias, nullptr, 0},
        // The device name is only compared against the configuration: a prefix test.
        {kDev, "/dev/sdb1", 1},
        {kDev, "/DEV/sdb", 1},
        {kDev, "/dev/sd-z/../x", 1},
        {kDev, dev1023.c_str(), 1},
        {kDev, dev1024.c_str(), 0},
        {kDev, "/dev/", 0},
        {kDev, "/dev/-x", 0},
        {kDev, "dev/sdb", 0},
        {kDev, "/tmp/dev/sdb", 0},
        {kDev, nullptr, 0},
        {kServer, "srv-1", 1},
        {kServer, "1srv", 1},
        {kServer, "s", 1},
        {kServer, "7", 0},
        {kServer, "1234", 0},
        {kServer, "-srv", 0},
        {kServer, "srv-", 0},
        {kServer, "srv_1", 0},
        {kServer, "srv.example", 0},
        {kServer, server255.c_str(), 1},
        {kServer, server256.c_str(), 0},
        {kServer, nullptr, 0},
        {kReq, "0", 1},
        {kReq, "2048", 1},
        {kReq, "", 0},
        {kReq, "-1", 0},
        {kReq, "12a", 0},
        {kReq, " 12", 0},
        {kReq, nullptr, 0},
    };
    for (const auto& c : cases) {
        // Neither verdict is -1, so a case that reached no check would fail instead of passing by
        // chance.
        int got = -1;
        switch (c.check) {
            case kAlias:
                got = CheckResourceName(c.text);
                break;
            case kDev:
                got = CheckDEVName(c.text);
                break;
            case kServer:
                got = CheckServerName(c.text);
                break;
            case kReq:
                got = CheckReqCount(c.text);
                break;
        }
        // A null text cannot become a std::string, and the cut at 40 keeps the 1024-character
        // names from flooding a failure report.
        EXPECT_EQ(got, c.valid) << "check " << c.check << " of \""
                                << (c.text != nullptr ? std::string(c.text).substr(0, 40)
                                                      : "(null)")
                                << "\"";
    }
}

// Prefixes choose the base as in C: "010" is 8, and "08" is refused because 8 is no octal digit.
// "0" returns 0 like a refusal but is still stored, so the result alone does not tell the two
// apart. "12345" is refused although an int could hold it.
TEST(MdCmdChecks, Numbers) {
    const struct {
        const char* text;
        int result;
        int stored;  // -99: left as it was
    } cases[] = {
        {"1", 1, 1},      {"9999", 1, 9999}, {"0x10", 1, 16},   {"010", 1, 8}, {"0xff", 1, 255},
        {"0", 0, 0},      {"10s", 0, -99},   {"12345", 0, -99}, {"", 0, -99},  {"-1", 0, -99},
        {"-0x1", 0, -99}, {"08", 0, -99},    {nullptr, 0, -99},
    };
    for (const auto& c : cases) {
        int value = -99;
        EXPECT_EQ(mdcmd::cknum_int(c.text, &value), c.result) << (c.text ? c.text : "(null)");
        EXPECT_EQ(value, c.stored) << (c.text ? c.text : "(null)");
    }
}

// Flag 1 inverts the verdict, and flag 2 gives 0 even for a match. A pattern that does not compile
// gives 0 under flag 1 too, so the inversion never turns an error into a success.
TEST(MdCmdChecks, RegularExpressionFlags) {
    EXPECT_EQ(checkRegular("^a+$", "aaa", 0), 1);
    EXPECT_EQ(checkRegular("^a+$", "aab", 0), 0);
    EXPECT_EQ(checkRegular("^a+$", "aab", 1), 1);
    EXPECT_EQ(checkRegular("^a+$", "aaa", 1), 0);
    EXPECT_EQ(checkRegular("^a+$", "aaa", 2), 0);
    EXPECT_EQ(checkRegular("(", "(", 0), 0) << "a pattern that does not compile";
    EXPECT_EQ(checkRegular("(", "(", 1), 0);
}

// The parameter is a plain function pointer, so only lambdas without captures can be passed.
std::string printed(void (*print)()) {
    mdcmdtest::Capture cap;
    print();
    return cap.take().first;
}

// resize also cuts, so an expected text longer than 80 characters would lose its end here.
std::string padded(std::string text) {
    text.resize(80, ' ');
    return text + "\n";
}

TEST(MdCmdRows, SingleRowColumnsAndWrapping) {
    // Column two starts at the indent of 2 plus the width of 40: "  md1" takes 5 places and 37
    // blanks reach 42.
    EXPECT_EQ(printed([] { PrintSingleRow(2, 40, "md1", "GREEN"); }),
              padded("  md1" + std::string(37, ' ') + "GREEN"));
    // Pieces of width - 1: the long first column wraps under itself, the second stays.
    EXPECT_EQ(printed([] {
                  // The 43 characters split at width 20 into pieces of 19, 19 and 5. The null
                  // column stays blank, so "xy" starts at 2 + 2 * 20 = 42.
                  PrintSingleRow(3, 20, "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFG", nullptr,
                                 "xy");
              }),
              padded("  abcdefghijklmnopqrs" + std::string(21, ' ') + "xy") +
                  padded("  tuvwxyz0123456789AB") + padded("  CDEFG"));
    // A text running past the line is cut at its end, never written beyond.
    EXPECT_EQ(printed([] { PrintSingleRow(2, 74, "a", "bcdefghijk"); }),
              padded("  a" + std::string(73, ' ') + "bcde"));
    // A count of zero prints nothing at all, not even a padded blank line.
    EXPECT_EQ(printed([] { PrintSingleRow(0, 20); }), "");
}

TEST(MdCmdRows, OneRowLayout) {
    // Each column is two blanks plus its width, here 7 places. A null text shows as "--", and with
    // 0 as first argument the wrapped row is followed by an empty line.
    EXPECT_EQ(printed([] { PrintOneRow(0, 2, 5, "abcdefghij", nullptr); }),
              "  abcde  --   \n  fghij       \n\n");
    EXPECT_EQ(printed([] { PrintOneRow(1, 2, 5, "abcdefghij", "x"); }),
              "  abcde  x    \n  fghij       \n");
    // A row that fits on one line gets no empty line after it, even with 0 as first argument.
    EXPECT_EQ(printed([] { PrintOneRow(0, 1, 4, "ab"); }), "  ab  \n");
}

TEST(MdCmdRows, SubLine) {
    char buf[8];
    std::memset(buf, 'x', sizeof buf);
    // The return value points at the terminator, so a caller can go on appending there.
    EXPECT_EQ(GetSubLine(buf, 5), buf + 5);
    EXPECT_STREQ(buf, "-----");
    EXPECT_EQ(buf[6], 'x');
}

}  // namespace
