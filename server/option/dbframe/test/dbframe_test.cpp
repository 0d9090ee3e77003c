// The frame's readers of settings and server values: the identifiers that may stand in
// SQL text, the ignore list, and the numbers a server sends back.
#include <gtest/gtest.h>

#include <string>

#include "dbframe.h"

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

TEST(DbIdentifier, OnlyNamesThatCannotEndOrExtendAStatement) {
    struct Case {
        const char* text;
        int plain;
        int schema;
    } cases[] = {
        {"montbl", 1, 1},
        {"MonTbl_2$#", 1, 1},
        {"_x", 1, 1},
        {"public.montbl", 0, 1},
        {"a.b.c", 0, 0},
        {".montbl", 0, 0},
        {"montbl.", 0, 0},
        {"1abc", 0, 0},
        {"s.1abc", 0, 0},
        {"", 0, 0},
        {"t;drop table x", 0, 0},
        {"t x", 0, 0},
        {"t'x", 0, 0},
        {"t\"x", 0, 0},
        {"t-x", 0, 0},
        {"t\nx", 0, 0},
        {"t\xc3\xa9", 0, 0},
        {"InnoDB", 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(dba_is_identifier(c.text, 0), c.plain);
        EXPECT_EQ(dba_is_identifier(c.text, 1), c.schema);
    }
    EXPECT_EQ(dba_is_identifier(nullptr, 1), 0);
}

TEST(DbIgnoreList, LeadingNumbersOfCommaPiecesUpToAHundred) {
    int codes[DBA_IGNORE_CODES + 1];
    codes[DBA_IGNORE_CODES] = -7;
    dba_parse_ignore_codes("1017,abc,942", codes);
    EXPECT_EQ(codes[0], 1017);
    EXPECT_EQ(codes[1], 0);
    EXPECT_EQ(codes[2], 942);
    EXPECT_EQ(codes[3], 0);

    std::string many;
    for (int i = 1; i <= 101; ++i) many += std::to_string(i) + ",";
    dba_parse_ignore_codes(many.c_str(), codes);
    EXPECT_EQ(codes[0], 1);
    EXPECT_EQ(codes[99], 100);
    EXPECT_EQ(codes[DBA_IGNORE_CODES], -7);  // the 101st is not kept

    dba_parse_ignore_codes("12abc, 7", codes);
    EXPECT_EQ(codes[0], 12);
    EXPECT_EQ(codes[1], 7);
}

TEST(DbNumber, ServerValuesOutOfRangeOrWithoutDigitsAreZero) {
    EXPECT_EQ(dba_number("1735430400"), 1735430400);
    EXPECT_EQ(dba_number("-5"), -5);
    EXPECT_EQ(dba_number("42 rows"), 42);
    EXPECT_EQ(dba_number("abc"), 0);
    EXPECT_EQ(dba_number(""), 0);
    EXPECT_EQ(dba_number(nullptr), 0);
    EXPECT_EQ(dba_number("99999999999"), 0);
    EXPECT_EQ(dba_number("-99999999999"), 0);
}

}  // namespace
